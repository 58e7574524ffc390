/*
 * Builds the gadget function's descriptor and string blocks as little-endian byte tables and opens
 * the three endpoint files, writing those blocks to ep0 first. It then runs the Functionfs base:
 * one thread reads and handles control events from ep0, and one calls the derived class's Read for
 * the OUT endpoint. Both threads loop while m_running is 1. Close clears the flag, wakes both
 * pollers and joins every started thread before closing the descriptors. Failed reads are counted
 * and pause through PauseAfterFailure, which a test may replace.
 */
#include "VirtualDevice/src/usb/Functionfs.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "UtilityTool/Log4Date/log.h"
#include "UtilityTool/Platform.h"

namespace UtilityTool {
class Log;
}
extern UtilityTool::Log* gp_logger;

namespace Usb {

const char* const scg_path_ep0 = "/dev/usb-ffs/effector/ep0";
const char* const scg_path_ep1 = "/dev/usb-ffs/effector/ep1";
const char* const scg_path_ep2 = "/dev/usb-ffs/effector/ep2";

SystemLog gp_system_log = &syslog;

namespace {

// Splits a 32-bit value into four bytes, lowest first: LE32(105) gives 105, 0, 0, 0. The argument
// is expanded once per byte, so it must be a constant without side effects.
#define LE32(v)                                                                        \
    static_cast<unsigned char>((v)&0xFF), static_cast<unsigned char>(((v) >> 8) & 0xFF), \
        static_cast<unsigned char>(((v) >> 16) & 0xFF), static_cast<unsigned char>(((v) >> 24) & 0xFF)
#define LE16(v) static_cast<unsigned char>((v)&0xFF), static_cast<unsigned char>(((v) >> 8) & 0xFF)

// Interface: length 9, type interface, number 0, alternate 0, two endpoints, vendor class,
// string 1.
#define INTERFACE 9, 4, 0, 0, 2, 0xFF, scg_sub_class, scg_protocol, 1
// Bulk endpoint: length 7, type endpoint, address, bulk, largest packet, no interval.
#define ENDPOINT(address, packet) 7, 5, (address), 2, LE16(packet), 0
// Super-speed companion: length 6, type 0x30, no bursts, no streams, no interval bytes.
#define COMPANION 6, 0x30, 0, 0, 0, 0

constexpr unsigned char scg_ep_out = 0x01;
constexpr unsigned char scg_ep_in = 0x82;

// Block magics and the flags of format 2 (full, high and super speed present).
constexpr uint32_t scg_magic_descriptors_v2 = 3;
constexpr uint32_t scg_magic_descriptors_v1 = 1;
constexpr uint32_t scg_magic_strings = 2;
constexpr uint32_t scg_flags_all_speeds = 7;

}  // namespace

// Magic, total length and flags, then the descriptor count per speed: 3 for full speed (interface
// and two endpoints), 3 for high speed, and 5 for super speed, where each endpoint is followed by
// its companion. Size: 24 header bytes + 23 + 23 + (9+7+6+7+6 = 35) = 105, which must match
// scg_size_descriptors_v2, the length the block states about itself.
const unsigned char scg_descriptors_v2[scg_size_descriptors_v2] = {
    LE32(scg_magic_descriptors_v2), LE32(scg_size_descriptors_v2), LE32(scg_flags_all_speeds),
    LE32(3), LE32(3), LE32(5),
    INTERFACE, ENDPOINT(scg_ep_out, scg_max_packet_size_fs), ENDPOINT(scg_ep_in, scg_max_packet_size_fs),
    INTERFACE, ENDPOINT(scg_ep_out, scg_max_packet_size_hs), ENDPOINT(scg_ep_in, scg_max_packet_size_hs),
    INTERFACE, ENDPOINT(scg_ep_out, scg_max_packet_size_ss), COMPANION,
    ENDPOINT(scg_ep_in, scg_max_packet_size_ss), COMPANION,
};

// Format 1 has no flags word: 16 header bytes plus 23 for full speed and 23 for high speed gives
// 62.
const unsigned char scg_descriptors_v1[scg_size_descriptors_v1] = {
    LE32(scg_magic_descriptors_v1), LE32(scg_size_descriptors_v1), LE32(3), LE32(3),
    INTERFACE, ENDPOINT(scg_ep_out, scg_max_packet_size_fs), ENDPOINT(scg_ep_in, scg_max_packet_size_fs),
    INTERFACE, ENDPOINT(scg_ep_out, scg_max_packet_size_hs), ENDPOINT(scg_ep_in, scg_max_packet_size_hs),
};

// One string ("Source/Sink") in one language (US English).
const unsigned char scg_strings[scg_size_strings] = {
    LE32(scg_magic_strings), LE32(scg_size_strings), LE32(1), LE32(1), LE16(0x0409),
    'S', 'o', 'u', 'r', 'c', 'e', '/', 'S', 'i', 'n', 'k', 0,
};

#undef LE32
#undef LE16
#undef INTERFACE
#undef ENDPOINT
#undef COMPANION

ssize_t WriteDescriptorV2(int ep0) {
    return UtilityTool::Platform::WriteNode(ep0, scg_descriptors_v2, sizeof(scg_descriptors_v2));
}

ssize_t WriteDescriptorV1(int ep0) {
    return UtilityTool::Platform::WriteNode(ep0, scg_descriptors_v1, sizeof(scg_descriptors_v1));
}

ssize_t WriteFunctionfsStrings(int ep0) {
    return UtilityTool::Platform::WriteNode(ep0, scg_strings, sizeof(scg_strings));
}

// For the bytes 0x12 and 0x34 the result is 0x26; an empty range gives 0.
unsigned char GenerateCheckCode(const unsigned char* data, size_t length) {
    unsigned char code = 0;
    for (size_t i = 0; i < length; ++i)
        code ^= data[i];
    return code;
}

// The data endpoint files are opened only after ep0 has taken both blocks. The out-parameters are
// written only on success, so on any failure the caller's values stay as they were and every
// descriptor this call opened is closed.
int OpenFunctionfs(int* ep0, int* ep1, int* ep2) {
    using UtilityTool::Platform::OpenNode;
    using UtilityTool::Platform::ResolvePath;
    const std::string path0 = ResolvePath(scg_path_ep0);
    const int fd0 = OpenNode(path0, O_RDWR | O_CLOEXEC);
    if (fd0 < 0) {
        gp_system_log(LOG_ERR, "%s: open: %s", path0.c_str(), strerror(errno));
        return -1;
    }
    if (WriteDescriptorV2(fd0) < 0) {
        // errno is saved before the first log call, which could change it.
        const int error = errno;
        gp_system_log(LOG_ERR, "%s: write: descriptors: %s", path0.c_str(), strerror(error));
        if (error == EINVAL)
            gp_system_log(LOG_WARNING, "You can think about descriptorsV1");
        close(fd0);
        return -1;
    }
    if (WriteFunctionfsStrings(fd0) < 0) {
        gp_system_log(LOG_ERR, "%s: write strings failed: %s", path0.c_str(), strerror(errno));
        close(fd0);
        return -1;
    }
    // ep1 without blocking: on the board a read before the host enabled the function then fails
    // at once (EAGAIN) instead of waiting where nothing can end the wait.
    const int fd1 = OpenNode(ResolvePath(scg_path_ep1), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    const int fd2 = OpenNode(ResolvePath(scg_path_ep2), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd1 < 0 || fd2 < 0) {
        gp_system_log(LOG_ERR, "%s: open data endpoints: %s", path0.c_str(), strerror(errno));
        // Whichever of the three opened is closed, so a half-opened set does not leak.
        for (int fd : {fd0, fd1, fd2})
            if (fd >= 0)
                close(fd);
        return -1;
    }
    *ep0 = fd0;
    *ep1 = fd1;
    *ep2 = fd2;
    return 0;
}

namespace {

// Control events, by type; the setup event has its own handling.
constexpr unsigned char scg_event_setup = 4;
// Indexed by the event type byte, so the order follows the event numbering: index 2 is ENABLE
// (scg_event_enable) and index 4 is SETUP (scg_event_setup).
const char* const scg_event_names[] = {
    "event: FUNCTIONFS_BIND",    "event: FUNCTIONFS_UNBIND",  "event: FUNCTIONFS_ENABLE",
    "event: FUNCTIONFS_DISABLE", "event: FUNCTIONFS_SETUP",   "event: FUNCTIONFS_SUSPEND",
    "event: FUNCTIONFS_RESUME",
};
constexpr unsigned char scg_event_enable = 2;
// Bit 7 of the setup packet's first byte is the direction bit defined by the USB standard.
constexpr unsigned char scg_dir_device_to_host = 0x80;

}  // namespace

Functionfs::Functionfs() = default;

Functionfs::~Functionfs() {
    // The qualified call runs the base version: it stops the threads before the descriptors are
    // closed.
    Functionfs::Close();
}

int Functionfs::Open() {
    // A second Open while running neither reopens the files nor starts the threads twice.
    if (m_running.load())
        return 0;
    const int result = OpenFunctionfs(&m_ep0, &m_ep1, &m_ep2);
    if (result != 0) {
        VD_LOG(gp_logger, UtilityTool::Log::ERROR, "OpenFunctionfs: %d", result);
        return result;
    }
    // The flag is set before the threads start, so their first loop test sees 1.
    m_running.store(1);
    // Both threads go through ThreadMain, which holds the shared loop and running check; the third
    // slot is left empty here.
    m_threads[0] = std::thread(&Functionfs::ThreadMain, this, [this] { EP0Read(); });
    m_threads[1] = std::thread(&Functionfs::ThreadMain, this, [this] { Read(); });
    return 0;
}

void Functionfs::Close() {
    StopThreads();
    CloseEndpoints();
}

void Functionfs::StopThreads() {
    // Order matters: clear the flag, then wake, then join. A thread woken before the store could
    // see running still at 1 and wait again with no wake-up left.
    m_running.store(0);
    m_poller_control.Wake();
    m_poller_data.Wake();
    for (std::thread& thread : m_threads)
        if (thread.joinable())
            thread.join();
}

void Functionfs::CloseEndpoints() {
    // Each descriptor is reset to -1, so a later Close or the destructor does not close the same
    // number again.
    for (int* fd : {&m_ep0, &m_ep1, &m_ep2}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void Functionfs::ThreadMain(std::function<void()> step) {
    // Compared with exactly 1, so any other value ends the loop.
    while (m_running.load() == 1)
        step();
}

void Functionfs::PauseAfterFailure(UtilityTool::Poller& poller) {
    // A test's pause replaces the poller wait entirely, and the poller's watch set is left as it
    // was.
    if (m_pause) {
        m_pause(scm_retry_wait_ms);
        return;
    }
    // Nothing watched: only the time or Close ends this wait.
    poller.UnwatchAll();
    poller.Wait(scm_retry_wait_ms);
}

void Functionfs::EP0Read() {
    m_poller_control.UnwatchAll();
    m_poller_control.Watch(m_ep0, POLLIN);
    // Without a ready event the step returns to ThreadMain, which runs it again while running is
    // 1.
    if (m_poller_control.Wait(UtilityTool::Poller::scm_forever) <= 0)
        return;  // woken (Close) or interrupted: the loop looks at the running flag

    unsigned char event[scm_size_event] = {};
    const ssize_t n = UtilityTool::Platform::ReadNode(m_ep0, event, sizeof(event));
    // Only a failed or empty read is counted and pauses; a short read below is logged and dropped
    // without a pause.
    if (n <= 0) {
        VD_LOG(gp_logger, UtilityTool::Log::ERROR, "ep0 Read: %zd, %s", n,
               n < 0 ? strerror(errno) : "no event");
        ++m_count_ep0_failures;
        PauseAfterFailure(m_poller_control);
        return;
    }
    // Fewer than scm_size_event bytes cannot hold the type byte at offset 8.
    if (static_cast<size_t>(n) < sizeof(event)) {
        VD_LOG(gp_logger, UtilityTool::Log::ERROR, "ep0 Read: %zd bytes, not an event", n);
        return;
    }
    // Offset 8 is the first byte after the 8-byte setup packet, as in the event layout.
    const unsigned char type = event[8];
    if (type == scg_event_setup) {
        VD_LOG(gp_logger, UtilityTool::Log::DEBUG, "%s", scg_event_names[type]);
        HandleSetup(event);
        return;
    }
    // Types past the seven named ones are logged in hex instead of indexing beyond the table.
    if (type < sizeof(scg_event_names) / sizeof(scg_event_names[0])) {
        VD_LOG(gp_logger, UtilityTool::Log::DEBUG, "%s", scg_event_names[type]);
        // Only ENABLE reaches the derived class; the other named events are only logged.
        if (type == scg_event_enable)
            OnEnable();
        return;
    }
    VD_LOG(gp_logger, UtilityTool::Log::DEBUG, "event: unknown, %02X", type);
}

void Functionfs::HandleSetup(const unsigned char* setup) {
    if (setup[0] & scg_dir_device_to_host) {
        VD_LOG(gp_logger, UtilityTool::Log::DEBUG, "acking device-to-host control transfer");
        // A zero-length write on ep0 answers the request without data.
        if (UtilityTool::Platform::WriteNode(m_ep0, nullptr, 0) != 0)
            VD_LOG(gp_logger, UtilityTool::Log::DEBUG, "failed to write empty packet to host");
        return;
    }
    // wLength comes from bytes 6 and 7, low byte first: 0x10, 0x00 gives 16. The vector has one
    // extra zero byte, so the contents can be logged with %s.
    const size_t length = static_cast<size_t>(setup[6]) | static_cast<size_t>(setup[7]) << 8;
    std::vector<char> contents(length + 1, 0);
    ssize_t n = 0;
    // With a length of 0, the wait is skipped and ReadNode is asked for 0 bytes.
    if (length > 0) {
        // Off the target the data stage is a packet of its own that may still be on its way.
        m_poller_control.UnwatchAll();
        m_poller_control.Watch(m_ep0, POLLIN);
        // Waits that end with nothing ready repeat until data arrives; only a stop (running 0)
        // leaves the request unread.
        while (m_poller_control.Wait(UtilityTool::Poller::scm_forever) <= 0)
            if (!m_running.load())
                return;
    }
    n = UtilityTool::Platform::ReadNode(m_ep0, contents.data(), length);
    // A short or failed read is only logged; the zeroed tail of the vector still ends the string
    // that is logged next.
    if (n < static_cast<ssize_t>(length))
        VD_LOG(gp_logger, UtilityTool::Log::ERROR,
               "read %d bytes when trying to read control request, expected %d",
               static_cast<int>(n), static_cast<int>(length));
    VD_LOG(gp_logger, UtilityTool::Log::INFO, "control request contents: %s", contents.data());
}

}  // namespace Usb
