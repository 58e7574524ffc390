#pragma once

#include <mutex>

#include "base_protocol/src/Port/Port.h"
#include "base_protocol/src/Port/posix/SerialPort.h"

// Transport over the serial line: frames are written as they are, received bytes are a stream
// that the device link cuts into frames.
class PortCOM : public Port {
public:
    static constexpr const char* scm_path_line = "/dev/ttyUSB0";
    static constexpr size_t scm_interval = 20;  // ms of quiet after each frame
    static constexpr size_t scm_size_read = 263;
    // A failing line is read again after this pause instead of at once.
    static constexpr uint64_t scm_retry_delay = 100;

    explicit PortCOM(size_t maxSizeFrame);
    ~PortCOM() override;

    TevDevProtocol::PortType GetType() const override { return TevDevProtocol::COM; }
    void SetRate(TevDevProtocol::SerialPortRate rate) { m_rate = rate; }
    bool Initialize(unsigned int deviceId) override;
    void UnInitialize() override;
    bool WritePort(const Buffer* frame) override;
    void ThreadRead() override;

    // Successful reads of the line since creation (diagnostics and tests).
    size_t CountReads() const { return m_count_read; }

private:
    void CloseLine();
    // Waits until the line is readable (true) or a wake-up ends the wait (false).
    bool WaitReadable();

    SerialPort m_serial;
    TevDevProtocol::SerialPortRate m_rate = TevDevProtocol::Rate57600;
    // The line is closed only under this lock, and every write holds it (see PortHID).
    std::mutex m_lock_device;
    std::atomic<size_t> m_count_read{0};
};
