#include "base_protocol/src/Port/Port.h"

#include <new>

#include "base_protocol/src/Port/PortHID.h"
#include "base_protocol/src/Port/posix/PortCOM.h"
#include "base_protocol/src/TickCount.h"
#include "UtilityTool/Log4Date/log.h"

using TevDevProtocol::gp_logger;
using UtilityTool::Log;

Port* Port::smp_this = nullptr;
std::atomic<uint64_t> Port::sm_id{0};
thread_local bool Port::st_read_thread = false;

void Port::LogicalFrame::Free() {
    VD_LOG(gp_logger, Log::DEBUG, "frame free %llu!", static_cast<unsigned long long>(m_id));
    for (BufferMsg* frame : m_list_frame)
        frame->Free();
    m_list_frame.clear();
}

bool Port::Startup(TevDevProtocol::PortType type, size_t maxSizeFrame) {
    if (!smp_this) {
        switch (type) {
            case TevDevProtocol::HID:
                smp_this = new (std::nothrow) PortHID();
                break;
            case TevDevProtocol::COM:
                smp_this = new (std::nothrow) PortCOM(maxSizeFrame);
                break;
        }
    }
    return smp_this != nullptr;
}

void Port::Cleanup() {
    delete smp_this;
    smp_this = nullptr;
}

Port::Port(size_t interval, size_t maxSizeFrame)
    : cm_max_size_frame(maxSizeFrame), m_interval(interval) {}

// Queued and waiting frames are discarded with the port without touching their buffers: the
// message pool owns them and may already be gone.
Port::~Port() = default;

bool Port::Start(unsigned int deviceId) {
    if (!Initialize(deviceId))
        return false;
    m_error_count = 0;
    if (!m_running_write) {
        if (m_thread_write.joinable())
            m_thread_write.join();
        m_running_write = true;
        m_thread_write = std::thread(&Port::ThreadWrite, this);
    }
    if (!m_running_read) {
        if (m_thread_read.joinable())
            m_thread_read.join();
        m_running_read = true;
        m_thread_read = std::thread(&Port::RunRead, this);
    }
    return true;
}

void Port::Stop() {
    if (!m_running_write)
        return;
    m_running_write = false;
    m_running_read = false;
    m_poller_write.Wake();
    m_poller_read.Wake();
    UnInitialize();
    if (m_thread_write.joinable())
        m_thread_write.join();
    if (m_thread_read.joinable())
        m_thread_read.join();
}

bool Port::Write(FrameList frames, unsigned short address, bool acknowledged) {
    if (frames.empty()) {
        // Nothing to send: queueing an empty logical frame would stall the write thread.
        VD_LOG(gp_logger, Log::ERROR, "list_frame empty!");
        return false;
    }
    LogicalFrame logical;
    logical.m_id = sm_id++;
    const unsigned long long id = logical.m_id;
    if (acknowledged && address != 0) {
        logical.m_flags = LogicalFrame::WaitReply;
        logical.m_address = address;
    }
    logical.m_list_frame.splice(logical.m_list_frame.end(), frames);
    {
        std::lock_guard<std::mutex> lock(m_lock_list);
        if (m_list_logical_frame.size() >= scm_max_queued) {
            // Refused, not dropped: what is queued keeps its order, the caller learns it is busy.
            VD_LOG(gp_logger, Log::DEBUG, "Write %llu", id);
            if (!m_queue_full)
                VD_LOG(gp_logger, Log::ERROR, "send queue full (%zu frames), refusing writes!",
                       m_list_logical_frame.size());
            m_queue_full = true;
            logical.Free();
            return false;
        }
        if (m_queue_full)
            VD_LOG(gp_logger, Log::WARNING, "send queue accepts writes again");
        m_queue_full = false;
        m_list_logical_frame.push_back(std::move(logical));
    }
    // A line that is idle takes the frame at once, on this thread: handing it to the write
    // thread would put a wake-up of that thread on the path of every request. This is one pass
    // of the write thread's own loop (pacing, resends and the queue order apply as there), made
    // only while the write thread is not in a pass itself. The write thread is then woken to
    // recompute its wait.
    if (m_running_write && m_lock_step.try_lock()) {
        std::lock_guard<std::mutex> step(m_lock_step, std::adopt_lock);
        Pass(false);
    }
    WakeWrite();
    // Logged once the frame is on its way: the log stays off the path to the module.
    VD_LOG(gp_logger, Log::DEBUG, "Write %llu", id);
    return true;
}

Port::TransferError Port::RemoveMapReplyBlock(unsigned short address,
                                              const TevDevProtocol::Base::Command& command) {
    using TevDevProtocol::Base;
    TransferError result = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock_reply);
        auto entry = m_map_reply_block.find(address);
        if (entry == m_map_reply_block.end())
            return 0;
        LogicalList& frames = entry->second;
        for (auto it = frames.begin(); it != frames.end(); ++it) {
            if (it->m_list_frame.empty())
                continue;
            const Base::Command& sent = it->m_list_frame.front()->m_command;
            if ((sent.flags & Base::System) != (command.flags & Base::System) ||
                sent.code != command.code)
                continue;
            const unsigned long long id = it->m_id;
            result = it->m_transfer_error;
            if (it->m_flags & LogicalFrame::Sending) {
                VD_LOG(gp_logger, Log::DEBUG, "m_map_reply_block %llu flag!", id);
                it->m_flags |= LogicalFrame::Replied;
            } else if (it->m_flags & LogicalFrame::Sent) {
                VD_LOG(gp_logger, Log::DEBUG, "m_map_reply_block %llu erase!", id);
                it->Free();
                frames.erase(it);
                if (frames.empty())
                    m_map_reply_block.erase(entry);
            } else {
                VD_LOG(gp_logger, Log::ERROR, "%llu reply logical frame no flag!", id);
            }
            m_replied = true;
            break;
        }
    }
    WakeWrite();
    return result;
}

bool Port::DispatchTransferError(unsigned short address, TransferError code) {
    {
        std::lock_guard<std::mutex> lock(m_lock_reply);
        auto entry = m_map_reply_block.find(address);
        if (entry == m_map_reply_block.end() || entry->second.empty())
            return false;
        entry->second.front().m_transfer_error = code;
    }
    // The frame's resend is now due earlier than the write thread's current wait.
    WakeWrite();
    return true;
}

void Port::EarlyKeepAliveOnce(size_t ms) {
    m_keepalive_early = ms;
    WakeWrite();
}

void Port::SetKeepAlive(size_t period, std::function<void()> action) {
    m_fun_keepalive = std::move(action);
    m_keepalive_period = period;
}

size_t Port::CountQueued() {
    std::lock_guard<std::mutex> lock(m_lock_list);
    return m_list_logical_frame.size();
}

size_t Port::CountWaiting() {
    std::lock_guard<std::mutex> lock(m_lock_reply);
    size_t count = 0;
    for (const auto& entry : m_map_reply_block)
        count += entry.second.size();
    return count;
}

void Port::HandleError(TevDevProtocol::ErrorCode code) {
    if (m_fun_handle_error)
        m_fun_handle_error(code);
}

void Port::WakeWrite() {
    m_poller_write.Wake();
    if (m_read_pausing)
        m_poller_read.Wake();
}

void Port::WaitLinkTime(UtilityTool::Poller& poller, uint64_t deadline) {
    if (deadline == scm_no_deadline) {
        poller.Wait(UtilityTool::Poller::scm_forever);
    } else if (TevDevProtocol::IsWallClock()) {
        // Kept by the kernel on the real-time clock: a clock step ends the wait.
        poller.WaitUntilWall(deadline);
    } else {
        // A test clock: wait real time for the distance; moving the clock wakes the thread.
        const uint64_t now = GetTickCount64();
        const uint64_t left = deadline > now ? deadline - now : 0;
        poller.Wait(left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
    }
}

void Port::RunRead() {
    st_read_thread = true;
    ThreadRead();
}

bool Port::SleepReadUntil(uint64_t deadline) {
    ReadIdle();
    // Only the pause's end (or a wake-up) counts here, not the transport's descriptor.
    m_poller_read.UnwatchAll();
    m_read_pausing = true;
    while (m_running_read && GetTickCount64() < deadline)
        WaitLinkTime(m_poller_read, deadline);
    m_read_pausing = false;
    return m_running_read;
}

void Port::ThreadWrite() {
    while (m_running_write) {
        uint64_t due;
        {
            std::lock_guard<std::mutex> step(m_lock_step);
            due = WriteStep();
        }
        if (due != 0 && m_running_write)
            WaitLinkTime(m_poller_write, due);
    }
}

uint64_t Port::WriteStep() {
    return Pass(true);
}

uint64_t Port::Pass(bool keepalive) {
    // 1. Pacing: the line stays quiet after a write unless a reply ended the wait.
    if (m_interval != 0 && !m_replied && GetTickCount64() - m_time_write < m_interval)
        return m_time_write + m_interval;
    m_replied = true;

    if (m_state == WriteState::Idle) {
        const uint64_t now = GetTickCount64();
        if (!SelectResend(now) && !SelectQueue()) {
            if (keepalive && RunKeepAlive(now))
                return 0;
            return NextDue(now);
        }
    }

    // 5. Send the buffer at the cursor, outside the locks: only this thread removes frames from
    // the queue, and a tracked frame is only removed by a reply while it is not Sending.
    // Logged after the write: the log's open, write and close stay off the path to the module.
    const bool written = WritePort(*m_cursor);
    VD_LOG(gp_logger, Log::DEBUG, "%llu out, size: %zu!",
           static_cast<unsigned long long>(mp_current->m_id), mp_current->m_list_frame.size());
    if (!written) {
        VD_LOG(gp_logger, Log::DEBUG, "WritePort failed!");
        return GetTickCount64() + scm_retry_write;
    }
    m_replied = false;
    ++m_cursor;
    const uint64_t now = GetTickCount64();
    if (m_interval != 0)
        m_time_write = now;
    if (m_cursor == mp_current->m_list_frame.end())
        EndFrame(now);
    return 0;
}

bool Port::SelectResend(uint64_t now) {
    std::lock_guard<std::mutex> lock(m_lock_reply);
    for (auto& entry : m_map_reply_block) {
        for (LogicalFrame& frame : entry.second) {
            const uint64_t due =
                frame.m_transfer_error ? scm_resend_timeout_transfer_error : scm_resend_timeout;
            // A wall clock set back makes every frame due rather than none.
            if (now - frame.m_time < due)
                continue;
            frame.m_flags |= LogicalFrame::Sending | LogicalFrame::Sent;
            mp_current = &frame;
            m_cursor = frame.m_list_frame.begin();
            m_state = WriteState::Tracked;
            return true;
        }
    }
    return false;
}

bool Port::SelectQueue() {
    std::lock_guard<std::mutex> lock(m_lock_list);
    while (!m_list_logical_frame.empty() && m_list_logical_frame.front().m_list_frame.empty())
        m_list_logical_frame.pop_front();  // never queued by Write; defensive
    if (m_list_logical_frame.empty())
        return false;
    LogicalFrame& front = m_list_logical_frame.front();
    if (!(front.m_flags & LogicalFrame::WaitReply)) {
        mp_current = &front;
        m_cursor = front.m_list_frame.begin();
        m_state = WriteState::Plain;
        return true;
    }
    std::lock_guard<std::mutex> lock_reply(m_lock_reply);
    auto entry = m_map_reply_block.find(front.m_address);
    if (entry == m_map_reply_block.end()) {
        entry = m_map_reply_block.emplace(front.m_address, LogicalList()).first;
        entry->second.splice(entry->second.end(), m_list_logical_frame,
                             m_list_logical_frame.begin());
    }
    // While an earlier frame for this module still waits, it is sent again instead and the
    // new frame blocks the queue.
    LogicalFrame& frame = entry->second.front();
    frame.m_flags |= LogicalFrame::Sending | LogicalFrame::Sent;
    mp_current = &frame;
    m_cursor = frame.m_list_frame.begin();
    m_state = WriteState::Tracked;
    return true;
}

bool Port::RunKeepAlive(uint64_t now) {
    const size_t period = m_keepalive_period;
    if (period == 0 || !m_fun_keepalive)
        return false;
    const size_t early = m_keepalive_early;
    const size_t due = early < period ? early : period;
    if (now - m_keepalive_last < due)
        return false;
    m_keepalive_early = SIZE_MAX;
    m_fun_keepalive();
    m_keepalive_last = now;
    return true;
}

uint64_t Port::NextDue(uint64_t now) {
    uint64_t due = scm_no_deadline;
    {
        std::lock_guard<std::mutex> lock(m_lock_reply);
        for (const auto& entry : m_map_reply_block) {
            for (const LogicalFrame& frame : entry.second) {
                if (frame.m_flags & LogicalFrame::Sending)
                    continue;
                const uint64_t at = frame.m_time + (frame.m_transfer_error
                                                        ? scm_resend_timeout_transfer_error
                                                        : scm_resend_timeout);
                if (at < due)
                    due = at;
            }
        }
    }
    const size_t period = m_keepalive_period;
    if (period != 0 && m_fun_keepalive) {
        const size_t early = m_keepalive_early;
        const uint64_t at = m_keepalive_last + (early < period ? early : period);
        if (at < due)
            due = at;
    }
    // A deadline already reached (the clock moved meanwhile) means another pass at once.
    return due <= now ? 0 : due;
}

void Port::EndFrame(uint64_t now) {
    LogicalFrame* frame = mp_current;
    const WriteState state = m_state;
    m_state = WriteState::Idle;
    mp_current = nullptr;
    if (state == WriteState::Plain) {
        frame->Free();
        std::lock_guard<std::mutex> lock(m_lock_list);
        m_list_logical_frame.pop_front();
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock_reply);
    auto entry = m_map_reply_block.find(frame->m_address);
    if (entry == m_map_reply_block.end())
        return;
    LogicalList& frames = entry->second;
    auto it = frames.begin();
    while (it != frames.end() && &*it != frame)
        ++it;
    if (it == frames.end())
        return;
    const unsigned long long id = frame->m_id;
    if (frame->m_flags & LogicalFrame::Replied) {
        VD_LOG(gp_logger, Log::DEBUG, "%llu replied erase!", id);
    } else {
        const unsigned int count = frame->GetTransmissions() + 1;
        frame->m_flags = static_cast<unsigned char>((frame->m_flags & 0x0F) |
                                                    (count << LogicalFrame::scm_count_shift));
        if (count < scm_max_transmissions) {
            frame->m_time = now;
            frame->m_flags &= static_cast<unsigned char>(~LogicalFrame::Sending);
            return;
        }
        VD_LOG(gp_logger, Log::DEBUG, "%llu timeout max resend erase!", id);
    }
    frame->Free();
    frames.erase(it);
    if (frames.empty())
        m_map_reply_block.erase(entry);
}
