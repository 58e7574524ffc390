#include "VirtualDevice/src/UsbService.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "UtilityTool/Log4Date/log.h"
#include "UtilityTool/Platform.h"
#include "base_protocol/src/Port/Hid2Core.h"
#include "VirtualDevice/src/CommandService.h"  // gp_logger

using UtilityTool::Log;

UsbService::UsbService() = default;

UsbService::~UsbService() {
    UsbService::Close();
}

int UsbService::Open() {
    return Usb::Functionfs::Open();
}

void UsbService::Close() {
    m_running_effector.store(0);
    m_poller_relay.Wake();
    StopThreads();
    // The data thread may have opened the relay after the flag above was cleared; it has ended
    // now, so this is the last word. The relay thread writes to ep2: it ends before the endpoint
    // files close, so it never writes to a descriptor number that was meanwhile reused.
    m_running_effector.store(0);
    m_poller_relay.Wake();
    if (m_thread_effector.joinable())
        m_thread_effector.join();
    CloseEndpoints();
    const int effector = m_effector.exchange(-1);
    if (effector >= 0)
        close(effector);
}

void UsbService::OnEnable() {
    m_poller_data.Wake();  // a read that found the function disabled may go again now
}

void UsbService::Read() {
    const ssize_t n = m_io_data.Read(m_ep1, m_read, sizeof(m_read), m_poller_data, m_running);
    if (n == Usb::EndpointIo::scm_stopped)
        return;
    if (n < 0 && errno == EAGAIN) {
        // The host has not enabled the function yet (board only): wait for its enable event.
        m_poller_data.UnwatchAll();
        m_poller_data.Wait(scm_wait_enable_ms);
        return;
    }
    if (n <= 0) {
        VD_LOG(gp_logger, Log::ERROR, "ep in Read: %zd, %s", n, n < 0 ? strerror(errno) : "");
        ++m_count_ep1_failures;
        PauseAfterFailure(m_poller_data);
        return;
    }
    Receive(m_read, static_cast<size_t>(n));
}

void UsbService::Receive(const unsigned char* data, size_t size) {
    while (size > 0) {
        const size_t take = std::min(size, scm_size_buffer - m_pending);
        memcpy(m_buffer + m_pending, data, take);
        m_pending += take;
        data += take;
        size -= take;
        // A full buffer always holds a whole frame (at most 256 bytes), so this always makes
        // room for the rest.
        size_t used = 0;
        while (m_pending - used > 0) {
            const size_t frame = static_cast<size_t>(m_buffer[used]) + 1;
            if (m_pending - used < frame)
                break;
            HandleFrame(m_buffer + used, frame);
            used += frame;
        }
        if (used > 0) {
            memmove(m_buffer, m_buffer + used, m_pending - used);
            m_pending -= used;
        }
    }
}

void UsbService::HandleFrame(const unsigned char* frame, size_t size) {
    if (size < scm_min_frame) {
        // No command code: reading one would take a stale byte of an earlier frame for it.
        ++m_count_dropped;
        VD_LOG(gp_logger, Log::ERROR, "frame of %zu bytes dropped: no command code", size);
        return;
    }
    unsigned char head[8] = {};
    memcpy(head, frame, std::min(size, sizeof(head)));
    VD_LOG(gp_logger, Log::DEBUG, "write hid: %02X %02X %02X %02X %02X %02X %02X %02X ", head[0],
           head[1], head[2], head[3], head[4], head[5], head[6], head[7]);
    if (frame[5] != scm_code_service) {
        const int effector = m_effector.load();
        // While the relay is closed the write fails and the frame is lost.
        // The effector may be slow to take it; Close still ends the wait.
        const ssize_t written =
            effector >= 0
                ? m_io_data.WriteWhenReady(effector, frame, size, m_poller_data, m_running)
                : -1;
        if (written == Usb::EndpointIo::scm_stopped)
            return;
        if (effector >= 0 && written != static_cast<ssize_t>(size))
            VD_LOG(gp_logger, Log::ERROR, "write hid failed: %zd, %s", written, strerror(errno));
        return;
    }
    if (size == scm_min_frame)
        return;  // a service frame without a sub-command
    switch (frame[6]) {
        case scm_sub_open:
            OpenRelay();
            ReplyState();
            break;
        case scm_sub_state:
            ReplyState();
            break;
        case scm_sub_close:
            CloseRelay();
            ReplyState();
            break;
        default:
            break;
    }
}

void UsbService::OpenRelay() {
    if (m_effector.load() >= 0)
        return;
    const int effector = OpenEffector();
    if (effector < 0)
        return;
    // A relay thread that ended with an earlier close has been joined there.
    m_effector.store(effector);
    m_running_effector.store(1);
    m_thread_effector = std::thread(&UsbService::ThreadEffector, this);
}

void UsbService::CloseRelay() {
    m_running_effector.store(0);
    m_poller_relay.Wake();
    if (m_thread_effector.joinable())
        m_thread_effector.join();
    const int effector = m_effector.exchange(-1);
    if (effector >= 0)
        close(effector);
}

int UsbService::OpenEffector() {
    const std::string path = Hid2Core::FindNode(scm_vendor, scm_product, true);
    if (path.empty())
        return -1;
    VD_LOG(gp_logger, Log::DEBUG, "%04hx:%04hx\t%s\n", scm_vendor, scm_product, path.c_str());
    return UtilityTool::Platform::OpenNode(path, O_RDWR | O_CLOEXEC);
}

void UsbService::ThreadEffector() {
    VD_LOG(gp_logger, Log::DEBUG, "ThreadEffector enter");
    while (m_running_effector.load() == 1)
        EffectorRead();
    VD_LOG(gp_logger, Log::DEBUG, "ThreadEffector exit");
}

void UsbService::EffectorRead() {
    const int effector = m_effector.load();
    m_poller_relay.UnwatchAll();
    m_poller_relay.Watch(effector, POLLIN);
    if (m_poller_relay.Wait(UtilityTool::Poller::scm_forever) <= 0)
        return;  // woken: the relay closes
    unsigned char report[scm_size_report];
    const ssize_t n = UtilityTool::Platform::ReadNode(effector, report, sizeof(report));
    VD_LOG(gp_logger, Log::DEBUG, "Notify EffectorRead %d, %d", effector, static_cast<int>(n));
    if (n >= 1) {
        const ssize_t written = m_io_relay.Write(m_ep2, report, static_cast<size_t>(n),
                                                 m_poller_relay, m_running_effector);
        if (written <= 0 && written != Usb::EndpointIo::scm_stopped)
            VD_LOG(gp_logger, Log::DEBUG, "Write: %zd", written);
        return;
    }
    VD_LOG(gp_logger, Log::DEBUG, "EffectorRead: %d", static_cast<int>(n));
    // An unplugged effector stays readable (as an error): no spinning on it.
    PauseAfterFailure(m_poller_relay);
}

void UsbService::ReplyState() {
    unsigned char state[scm_size_state] = {0x08, 0x55, 0xAA, 0x80, 0x03, scm_code_service, 0x00,
                                           static_cast<unsigned char>(IsRelayOpen() ? 1 : 0), 0};
    state[8] = Usb::GenerateCheckCode(state + 3, 5);
    const ssize_t written =
        m_io_data.Write(m_ep2, state, sizeof(state), m_poller_data, m_running);
    if (written <= 0 && written != Usb::EndpointIo::scm_stopped)
        VD_LOG(gp_logger, Log::DEBUG, "Write: %zd", written);
}
