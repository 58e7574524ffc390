/*
 * Serial-line transport on a fixed device path. The rate set with SetRate before Initialize picks
 * the line speed, and the line is 8N1. Writes send each frame unchanged under m_lock_device. The
 * read thread waits on its poller and appends what it reads to a 263-byte buffer. It hands the
 * whole buffered span to the read callback, which returns how many bytes it used, and moves the
 * rest to the front for the next read.
 */
#include "base_protocol/src/Port/posix/PortCOM.h"

#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "base_protocol/src/TickCount.h"
#include "UtilityTool/Log4Date/log.h"
#include "UtilityTool/Platform.h"

using TevDevProtocol::gp_logger;
using UtilityTool::Log;

PortCOM::PortCOM(size_t maxSizeFrame) : Port(scm_interval, maxSizeFrame) {}

PortCOM::~PortCOM() {
    Stop();
    CloseLine();
}

bool PortCOM::Initialize(unsigned int) {
    const std::string path = UtilityTool::Platform::ResolvePath(scm_path_line);
    std::lock_guard<std::mutex> lock(m_lock_device);
    if (!m_serial.Open(path.c_str())) {
        m_serial.Close();
        return false;
    }
    SerialPort::Baudrate speed;
    // Only 115200 and 460800 are accepted. The member's initial 57600 falls to the default case,
    // so Initialize fails unless SetRate chose one of these two first.
    switch (m_rate) {
        case TevDevProtocol::Rate115200:
            speed = B115200;
            break;
        case TevDevProtocol::Rate460800:
            speed = B460800;
            break;
        default:
            m_serial.Close();
            return false;
    }
    if (m_serial.SetOption(speed, 8, 'N', 1) != 0) {
        m_serial.Close();
        return false;
    }
    return true;
}

void PortCOM::CloseLine() {
    std::lock_guard<std::mutex> lock(m_lock_device);
    m_serial.Close();
}

void PortCOM::UnInitialize() {
    // A running read thread closes the line itself as it leaves (see PortHID::UnInitialize).
    if (HasReadThread() && !IsReadThread()) {
        // Waking the poller makes WaitReadable return false. The loop then checks m_running_read
        // again and, once stopping, closes the line itself.
        m_poller_read.Wake();
        return;
    }
    CloseLine();
}

bool PortCOM::WritePort(const Buffer* frame) {
    // Frames longer than the port's maximum frame size are refused before the device lock is
    // taken.
    if (!frame || !frame->mp_buffer || frame->m_length > GetMaxSizeFrame())
        return false;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(m_lock_device);
        ok = m_serial.Write(frame->mp_buffer, frame->m_length);
    }
    if (!ok) {
        VD_LOG(gp_logger, Log::ERROR, "COM write data failed!");
        ++m_error_count;
        HandleError(TevDevProtocol::ErrorPortWrite);
        return false;
    }
    return true;
}

bool PortCOM::WaitReadable() {
    const int fd = m_serial.GetFd();
    ReadIdle();
    // The watch set is rebuilt from the current descriptor before every wait.
    m_poller_read.UnwatchAll();
    m_poller_read.Watch(fd, POLLIN);
    const int ready = m_poller_read.Wait(UtilityTool::Poller::scm_forever);
    // Hang-up and errors count as readable: the read then reports the failure.
    return ready > 0 && m_poller_read.Ready(fd) != 0;
}

void PortCOM::ThreadRead() {
    unsigned char buffer[scm_size_read];
    size_t fill = 0;
    while (m_running_read) {
        if (!WaitReadable())
            continue;
        size_t count = 0;
        // A read of zero bytes is handled like a failure, because a hang-up shows as readable and
        // then returns nothing.
        if (!m_serial.Read(buffer + fill, scm_size_read - fill, &count) || count == 0) {
            // A line that fails (or hangs up) is retried after a pause, never in a hot loop.
            const uint64_t failed = GetTickCount64();
            ++m_error_count;
            HandleError(TevDevProtocol::ErrorPortRead);
            // The result is not checked here; a stop during the pause is caught by the loop
            // condition.
            SleepReadUntil(failed + scm_retry_delay);
            continue;
        }
        ++m_count_read;
        // With no callback, the bytes just read are dropped and the buffered span stays as it was.
        if (!m_fun_handle_read)
            continue;
        printf("\n\noffset: %zu, read: %zu\n", fill, count);
        fill += count;
        // The callback's count is clamped to the bytes buffered, so a larger return discards only
        // what is there.
        size_t handled = static_cast<uint32_t>(m_fun_handle_read(buffer, fill));
        if (handled > fill)
            handled = fill;
        // A full buffer always holds a complete frame candidate; never keep it all.
        if (handled == 0 && fill == scm_size_read)
            handled = 1;
        printf("offset: %zu, handle: %zu\n\n", fill, handled);
        // Example: with 40 bytes buffered and 30 handled, 10 bytes move to the front and the next
        // read appends at offset 10. With a full 263 bytes and none handled, one byte is dropped
        // and 262 remain.
        fill -= handled;
        if (fill)
            memmove(buffer, buffer + handled, fill);
    }
    CloseLine();
}
