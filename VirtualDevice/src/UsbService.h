#pragma once

// The USB relay: a host computer on the board's device port writes device-link frames to the OUT
// endpoint; they go unchanged to the effector's HID device, and whatever that device reports goes
// unchanged to the IN endpoint. Frames with command code 0x99 are for the relay itself: they open
// and close it and ask its state, answered by a 9-byte state frame.
//
// The relay opens the effector's hidraw node a second time, beside the device link: each open
// handle receives every input report, so the host sees the answers to the link's traffic too and
// the link sees those to the host's. Both sides take what is theirs by address and command.

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <thread>

#include "UtilityTool/Poller.h"
#include "VirtualDevice/src/usb/EndpointIo.h"
#include "VirtualDevice/src/usb/Functionfs.h"

class UsbService : public Usb::Functionfs {
public:
    // Vendor and product of the effector's HID device (the device link's module).
    static constexpr unsigned short scm_vendor = 0x0483;
    static constexpr unsigned short scm_product = 0x5762;
    // Receive buffer: a frame is at most 256 bytes (length byte 255).
    static constexpr size_t scm_size_buffer = 256;
    // One read of ep1: a whole packet of the fastest bus, so the kernel never has to cut one.
    static constexpr size_t scm_size_read = 1024;
    // One HID input report.
    static constexpr size_t scm_size_report = 64;
    // Service frames: command code and sub-commands; the state frame.
    static constexpr unsigned char scm_code_service = 0x99;
    static constexpr unsigned char scm_sub_state = 0;
    static constexpr unsigned char scm_sub_open = 1;
    static constexpr unsigned char scm_sub_close = 2;
    static constexpr size_t scm_size_state = 9;
    // The shortest frame with a command code: length, two sync bytes, control, payload length,
    // command code.
    static constexpr size_t scm_min_frame = 6;
    // While the host has not enabled the function the data thread waits for the enable event, or
    // at most this long, before it reads again.
    static constexpr int scm_wait_enable_ms = 1000;

    UsbService();
    ~UsbService() override;

    int Open() override;
    void Close() override;
    void Read() override;

    // The effector's hidraw node, opened read-write; -1 when none was found or it did not open.
    int OpenEffector();
    // Waits for one report of the effector and hands it to the host.
    void EffectorRead();
    // The relay thread: EffectorRead while the relay runs.
    void ThreadEffector();
    // Writes the state frame to ep2.
    void ReplyState();

    // The bytes taken from the host: handled frame by frame as they complete. Called by Read;
    // public so the stream can be driven without endpoints.
    void Receive(const unsigned char* data, size_t size);

    bool IsRelayOpen() const { return m_effector.load() >= 0; }
    // Frames dropped for being shorter than a command code.
    unsigned long CountDroppedFrames() const { return m_count_dropped.load(); }

protected:
    void OnEnable() override;

private:
    void HandleFrame(const unsigned char* frame, size_t size);
    void OpenRelay();
    void CloseRelay();

    std::atomic<int> m_effector{-1};
    std::thread m_thread_effector;
    std::atomic<uint32_t> m_running_effector{0};
    unsigned char m_buffer[scm_size_buffer] = {};
    size_t m_pending = 0;

    unsigned char m_read[scm_size_read] = {};
    Usb::EndpointIo m_io_data;   // data thread: ep1 reads, state frames to ep2
    Usb::EndpointIo m_io_relay;  // relay thread: reports to ep2
    UtilityTool::Poller m_poller_relay;
    std::atomic<unsigned long> m_count_dropped{0};
};
