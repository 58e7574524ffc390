#pragma once

#include <cstddef>
#include <cstdint>

#include "base_protocol/src/Protocol.h"
#include "effector_protocol/src/Device.h"

namespace TevDevice {

// A module's function list, built by the machine itself from a known product string.
// Bytes 0-7 are unused, bytes 8-15 hold the number of entries n (host order), and entry i takes
// the 3 bytes at 16 + 3i: a little-endian word w and a byte b, with the device class in w & 0xFFF
// and the function identifier ((w >> 12) << 8) | b (0 stands for the whole module).
struct NotifyQueryDeviceFunction {
    static constexpr size_t scm_offset_count = 8;
    static constexpr size_t scm_offset_entries = 16;
    static constexpr size_t scm_size_entry = 3;

    unsigned char header[scm_offset_entries];  // entries follow in the same block

    uint64_t GetCount() const;
    void GetEntry(uint64_t index, unsigned short* deviceClass, unsigned short* function) const;

    // Size of a list of `count` entries.
    static constexpr size_t Size(size_t count) {
        return scm_offset_entries + scm_size_entry * count;
    }
    // Writes a list into `out` (Size(count) bytes): `classes` and `functions` give entry i.
    static void Build(unsigned char* out, const unsigned short* classes,
                      const unsigned short* functions, size_t count);
};

// Connects the device models to the device link: starts and stops the link, installs itself as
// the link's single notification receiver and turns link-management replies into hooks.
class Machine {
public:
    // Frames of the USB relay service (handed to NotifyUsbFunctionFS, never consumed).
    static constexpr unsigned char scm_code_usb_functionfs = 0x99;

    // Act on the link's single instance.
    static bool Startup(TevDevProtocol::PortType type, unsigned short vendorId,
                        unsigned short productId);
    static bool StartupFromCOM(unsigned long port);
    static void Cleanup();

    Machine() = default;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Virtual operations, in declaration order (subclasses override them). The destructor closes and cleans up the link.
    virtual ~Machine();
    virtual bool Open(TevDevProtocol::SerialPortRate rate);
    virtual void Close();
    virtual void NotifyHandshake(const TevDevProtocol::NotifyHandshake* record);
    virtual void NotifyQueryDevice(const TevDevProtocol::NotifyQueryDevice* record,
                                   unsigned short address);
    virtual void NotifyQueryDeviceFunction(const TevDevice::NotifyQueryDeviceFunction* list,
                                           unsigned short address);
    virtual void NotifyQueryUPID(const TevDevProtocol::NotifyQueryUPID* record);
    virtual void NotifySetTransPassword(const TevDevProtocol::NotifySetTransPassword* record);
    virtual void NotifyQueryNode(const TevDevProtocol::NotifyQueryNode* record);
    virtual void NotifyTransferError(const TevDevProtocol::NotifyTransferError* record);
    virtual void NotifyUsbFunctionFS(const void* data, size_t length);
    // The link's notification receiver; handles only system frames.
    virtual bool DispatchNotify(const TevDevProtocol::Base::Command& command, const void* data,
                                size_t length, const TevDevProtocol::Base::AddressGroup* group);

private:
    // Hands a link-management record to its hook; a payload too short to hold the record (the
    // link always delivers whole records) is not read. The frame counts as consumed either way.
    template <class Record>
    bool Deliver(const void* data, size_t length, void (Machine::*hook)(const Record*)) {
        if (data != nullptr && length >= sizeof(Record))
            (this->*hook)(static_cast<const Record*>(data));
        return true;
    }
};

}  // namespace TevDevice
