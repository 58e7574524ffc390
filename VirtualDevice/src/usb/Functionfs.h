#pragma once

// The board's USB device port as a gadget-file-system function ("effector"): one vendor-specific
// interface with a bulk OUT endpoint (ep1, host to board) and a bulk IN endpoint (ep2, board to
// host), and the control endpoint (ep0) that carries the descriptors and the bus events.
//
// Off the target the endpoint files are socket nodes below VD_ROOT (see UtilityTool/Platform.h):
// ep0 carries the descriptor and string blocks and the 12-byte events as packets, ep1 and ep2 one
// transfer per packet.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <thread>

#include "UtilityTool/Poller.h"

namespace Usb {

// Endpoint files of the gadget instance.
extern const char* const scg_path_ep0;
extern const char* const scg_path_ep1;
extern const char* const scg_path_ep2;

// Interface identity and the bulk endpoints' largest packet per bus speed.
constexpr unsigned char scg_sub_class = 0x58;
constexpr unsigned char scg_protocol = 0x01;
constexpr unsigned short scg_max_packet_size_fs = 64;
constexpr unsigned short scg_max_packet_size_hs = 512;
constexpr unsigned short scg_max_packet_size_ss = 1024;

// The blocks written to ep0: descriptors (format 2: full, high and super speed; format 1: full and
// high speed only, for kernels that refuse format 2) and the one string.
constexpr size_t scg_size_descriptors_v2 = 105;
constexpr size_t scg_size_descriptors_v1 = 62;
constexpr size_t scg_size_strings = 30;
extern const unsigned char scg_descriptors_v2[scg_size_descriptors_v2];
extern const unsigned char scg_descriptors_v1[scg_size_descriptors_v1];
extern const unsigned char scg_strings[scg_size_strings];

// Where the gadget's plain diagnostics go: the system log. A test may point it elsewhere before
// anything opens.
typedef void (*SystemLog)(int priority, const char* format, ...);
extern SystemLog gp_system_log;

// Opens the three endpoint files and hands ep0 the descriptors and strings. 0, or -1 with the
// reason in the system log.
int OpenFunctionfs(int* ep0, int* ep1, int* ep2);
ssize_t WriteDescriptorV2(int ep0);
ssize_t WriteDescriptorV1(int ep0);
ssize_t WriteFunctionfsStrings(int ep0);
// XOR of `length` bytes.
unsigned char GenerateCheckCode(const unsigned char* data, size_t length);

class Functionfs {
public:
    // One event read from ep0: the USB setup packet, then the event type and padding.
    static constexpr size_t scm_size_event = 12;
    // After a failed or empty read of an endpoint the thread waits this long before it reads
    // again (a host that went away must not make it spin).
    static constexpr int scm_retry_wait_ms = 100;

    Functionfs();
    virtual ~Functionfs();
    Functionfs(const Functionfs&) = delete;
    Functionfs& operator=(const Functionfs&) = delete;

    // Opens the endpoints and starts the control and data threads. 0, or OpenFunctionfs's result.
    virtual int Open();
    // Stops and joins both threads, closes the endpoint files. Safe when not open.
    virtual void Close();
    // One read of the OUT endpoint and what follows from it (the data thread's step).
    virtual void Read() = 0;

    // Waits for, reads and handles one control event (the control thread's step).
    void EP0Read();
    // Calls `step` while the running flag is 1.
    void ThreadMain(std::function<void()> step);

    // Replaces the retry wait by `pause(ms)`; set before Open. Tests see every wait this way.
    void SetRetryPause(std::function<void(int ms)> pause) { m_pause = std::move(pause); }
    // Failed or empty reads of ep0 and ep1 so far.
    unsigned long CountEp0Failures() const { return m_count_ep0_failures.load(); }
    unsigned long CountEp1Failures() const { return m_count_ep1_failures.load(); }

protected:
    // Close in two halves, so a derived service can stop its own threads that write to ep2
    // before the endpoint files go.
    void StopThreads();
    void CloseEndpoints();
    // The wait after a failed read, on the calling thread's poller (Close ends it early).
    void PauseAfterFailure(UtilityTool::Poller& poller);
    // Called on the control thread when the host enabled the function.
    virtual void OnEnable() {}

    int m_ep0 = -1;
    int m_ep1 = -1;
    int m_ep2 = -1;
    // The control-endpoint thread, the data-endpoint thread and one spare.
    std::thread m_threads[3];
    std::atomic<uint32_t> m_running{0};

    // Each thread's waits; Close wakes them.
    UtilityTool::Poller m_poller_control;
    UtilityTool::Poller m_poller_data;
    std::function<void(int)> m_pause;
    std::atomic<unsigned long> m_count_ep0_failures{0};
    std::atomic<unsigned long> m_count_ep1_failures{0};

private:
    void HandleSetup(const unsigned char* setup);
};

}  // namespace Usb
