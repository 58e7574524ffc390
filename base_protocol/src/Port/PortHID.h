#pragma once

#include <mutex>

#include "base_protocol/src/Port/Hid2Core.h"
#include "base_protocol/src/Port/Port.h"

// Transport over a USB HID device: every frame is one 64-byte report.
class PortHID : public Port {
public:
    static constexpr size_t scm_size_report = 64;
    static constexpr size_t scm_interval = 50;  // ms of quiet after each report
    // After a read failure the device is searched again this long after closing it.
    static constexpr uint64_t scm_reopen_delay = 1000;

    static unsigned int MakeDeviceID(unsigned short vendor, unsigned short product);
    static void SeparateDeviceID(unsigned int id, unsigned short& vendor, unsigned short& product);

    PortHID();
    ~PortHID() override;

    TevDevProtocol::PortType GetType() const override { return TevDevProtocol::HID; }
    bool Initialize(unsigned int deviceId) override;
    void UnInitialize() override;
    bool WritePort(const Buffer* frame) override;
    void ThreadRead() override;

private:
    // Search and open, under m_lock_device.
    bool OpenDevice();
    void CloseDevice();

    unsigned int m_device_id = 0;
    Hid2Core m_hid;
    // The descriptor changes only under this lock, and every write holds it: a write never
    // reaches a descriptor number that the read thread closed and the system handed out again.
    // Only the read thread closes or reopens while it runs, so it reads without the lock.
    std::mutex m_lock_device;
};
