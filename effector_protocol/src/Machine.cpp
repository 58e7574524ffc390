/*
 * Packs and unpacks the three-byte entries of a function list, and connects a Machine to the
 * link's single device instance. Startup, StartupFromCOM and Cleanup act on that instance
 * directly. Open installs DispatchNotify as the link's notification callback before opening the
 * link, and the destructor closes and then cleans up. DispatchNotify accepts only system frames
 * and sends each known code to a virtual hook, mostly through Deliver, which reads a record only
 * when the payload is long enough; the default hooks do nothing.
 */
#include "effector_protocol/src/Machine.h"

#include <cstring>

#include "base_protocol/src/ProtocolDevice.h"

namespace TevDevice {

uint64_t NotifyQueryDeviceFunction::GetCount() const {
    uint64_t count;
    // The count sits at byte 8 of a byte array, so memcpy reads it without an aligned 64-bit load;
    // the value is in host byte order.
    std::memcpy(&count, header + scm_offset_count, sizeof(count));
    return count;
}

void NotifyQueryDeviceFunction::GetEntry(uint64_t index, unsigned short* deviceClass,
                                         unsigned short* function) const {
    // The index must be below GetCount(); entry i starts at 16 + 3i, so index 2 starts at byte 22.
    const unsigned char* entry = header + scm_offset_entries + scm_size_entry * index;
    // The bytes are combined as little-endian whatever the host order is. Example: bytes 0x05 0x21
    // 0x07 give w = 0x2105, class 0x105 and function (0x2 << 8) | 0x07 = 0x207.
    const unsigned short w = static_cast<unsigned short>(entry[0] | (entry[1] << 8));
    *deviceClass = w & 0x0FFF;
    *function = static_cast<unsigned short>(((w >> 12) << 8) | entry[2]);
}

void NotifyQueryDeviceFunction::Build(unsigned char* out, const unsigned short* classes,
                                      const unsigned short* functions, size_t count) {
    // Zeroing the whole block also clears the unused bytes 0-7 of the header.
    std::memset(out, 0, Size(count));
    const uint64_t n = count;
    std::memcpy(out + scm_offset_count, &n, sizeof(n));
    for (size_t i = 0; i < count; ++i) {
        unsigned char* entry = out + scm_offset_entries + scm_size_entry * i;
        // Only 12 bits of the class and the low 4 bits of the function's high byte fit into w. A
        // class and function round-trip through GetEntry only when both are at most 0xFFF.
        const unsigned short w =
            static_cast<unsigned short>((classes[i] & 0x0FFF) | ((functions[i] >> 8) << 12));
        entry[0] = static_cast<unsigned char>(w);
        entry[1] = static_cast<unsigned char>(w >> 8);
        entry[2] = static_cast<unsigned char>(functions[i]);
    }
}

bool Machine::Startup(TevDevProtocol::PortType type, unsigned short vendorId,
                      unsigned short productId) {
    // For HID the device id is made from vendor and product, and the port argument is 0.
    return TevDevProtocol::Device::Startup(
        type, TevDevProtocol::Device::HidMakeDeviceID(vendorId, productId), 0);
}

bool Machine::StartupFromCOM(unsigned long port) {
    // For COM the device id is 0 and the port number selects the line.
    return TevDevProtocol::Device::Startup(TevDevProtocol::COM, 0, port);
}

void Machine::Cleanup() {
    TevDevProtocol::Device::Cleanup();
}

Machine::~Machine() {
    // The qualified call runs Machine's own Close during destruction, which stops the link before
    // this object goes away.
    Machine::Close();
    Cleanup();
}

bool Machine::Open(TevDevProtocol::SerialPortRate rate) {
    TevDevProtocol::Device* link = TevDevProtocol::Device::GetInstance();
    if (link == nullptr)
        return false;
    // The callback captures `this`, so the link must not call it after this Machine is destroyed.
    // The destructor's Close serves that purpose.
    link->SetNotifyUser([this](const TevDevProtocol::Base::Command& command, const void* data,
                               size_t length, const TevDevProtocol::Base::AddressGroup* group) {
        return DispatchNotify(command, data, length, group);
    });
    // The receiver is installed before the link opens, so the first frames already reach
    // DispatchNotify.
    return link->Open(rate);
}

void Machine::Close() {
    TevDevProtocol::Device* link = TevDevProtocol::Device::GetInstance();
    if (link != nullptr)
        link->Close();
}

void Machine::NotifyHandshake(const TevDevProtocol::NotifyHandshake*) {}
void Machine::NotifyQueryDevice(const TevDevProtocol::NotifyQueryDevice*, unsigned short) {}
void Machine::NotifyQueryDeviceFunction(const TevDevice::NotifyQueryDeviceFunction*,
                                        unsigned short) {}
void Machine::NotifyQueryUPID(const TevDevProtocol::NotifyQueryUPID*) {}
void Machine::NotifySetTransPassword(const TevDevProtocol::NotifySetTransPassword*) {}
void Machine::NotifyQueryNode(const TevDevProtocol::NotifyQueryNode*) {}
void Machine::NotifyTransferError(const TevDevProtocol::NotifyTransferError*) {}
void Machine::NotifyUsbFunctionFS(const void*, size_t) {}

bool Machine::DispatchNotify(const TevDevProtocol::Base::Command& command, const void* data,
                             size_t length, const TevDevProtocol::Base::AddressGroup* group) {
    // A non-system frame returns false, which marks it as not consumed.
    if ((command.flags & TevDevProtocol::Base::System) == 0)
        return false;
    switch (command.code) {
        case TevDevProtocol::CodeHandshake:
            return Deliver(data, length, &Machine::NotifyHandshake);
        case TevDevProtocol::CodeQueryDevice:
            // This code is handled inline because its hook also takes an address: the group's
            // first address, or 0 when there is no group or it is empty.
            if (length >= sizeof(TevDevProtocol::NotifyQueryDevice) && data != nullptr)
                NotifyQueryDevice(static_cast<const TevDevProtocol::NotifyQueryDevice*>(data),
                                  group != nullptr && group->count > 0 ? group->At(0) : 0);
            return true;
        case TevDevProtocol::CodeQueryUPID:
            return Deliver(data, length, &Machine::NotifyQueryUPID);
        case TevDevProtocol::CodeTransferError:
            return Deliver(data, length, &Machine::NotifyTransferError);
        case TevDevProtocol::CodeSetTransPassword:
            return Deliver(data, length, &Machine::NotifySetTransPassword);
        case TevDevProtocol::CodeQueryNode:
            return Deliver(data, length, &Machine::NotifyQueryNode);
        // USB relay frames are shown to the hook but still reported as not consumed.
        case scm_code_usb_functionfs:
            NotifyUsbFunctionFS(data, length);
            return false;
        default:
            return false;
    }
}

}  // namespace TevDevice
