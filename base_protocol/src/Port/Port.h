#pragma once

// The transport under the device link: a paced send queue, the table of frames waiting for a
// module's reply, and their resend timers. The concrete transports (PortHID, PortCOM) add how
// bytes reach the device and a read thread.

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base_protocol/src/Buffer.h"
#include "base_protocol/src/Protocol.h"
#include "UtilityTool/Poller.h"

class Port {
public:
    typedef TevDevProtocol::TransferError TransferError;
    typedef std::function<size_t(const unsigned char*, size_t)> FunHandleRead;
    typedef std::function<void(TevDevProtocol::ErrorCode)> FunHandleError;

    // Resend rules, written once: a frame waiting for its reply is sent again 5000 ms after
    // its last transmission ended (500 ms once its module reported a transfer error), and is
    // dropped when its fifth transmission ends.
    static constexpr uint64_t scm_resend_timeout = 5000;
    static constexpr uint64_t scm_resend_timeout_transfer_error = 500;
    static constexpr unsigned int scm_max_transmissions = 5;
    // A write that failed is tried again after this pause.
    static constexpr uint64_t scm_retry_write = 5;
    // Logical frames the send queue holds at most; beyond it Write refuses new messages (while
    // the module is unplugged or its writes keep failing) instead of growing without limit.
    static constexpr size_t scm_max_queued = 1024;
    // WriteStep result when only an event (a queued frame, a reply, a stop) can make work.
    static constexpr uint64_t scm_no_deadline = UINT64_MAX;

    class LogicalFrame {
    public:
        enum : unsigned char {
            WaitReply = 0x01,  // waits for a reply from m_address
            Sending = 0x02,    // a transmission is under way
            Sent = 0x04,       // selected for transmission at least once
            Replied = 0x08,    // its reply came while it was being sent
        };
        static constexpr unsigned char scm_count_shift = 4;  // bits 4-7: transmissions done

        unsigned int GetTransmissions() const { return m_flags >> scm_count_shift; }
        void Free();

        uint64_t m_id = 0;
        unsigned char m_flags = 0;
        TransferError m_transfer_error = 0;
        unsigned short m_address = 0;
        uint64_t m_time = 0;
        FrameList m_list_frame;
    };

    static bool Startup(TevDevProtocol::PortType type, size_t maxSizeFrame);
    static void Cleanup();
    static Port* GetInstance() { return smp_this; }

    virtual ~Port();
    virtual TevDevProtocol::PortType GetType() const = 0;
    virtual bool Initialize(unsigned int deviceId) = 0;
    virtual void UnInitialize() = 0;
    virtual bool WritePort(const Buffer* frame) = 0;
    virtual void ThreadRead() = 0;

    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    size_t GetMaxSizeFrame() const { return cm_max_size_frame; }
    bool Start(unsigned int deviceId);
    void Stop();
    // Queues the frames of one message; the port owns them from now on. While the port runs and
    // the write thread is not in a pass, the caller makes one pass itself, so a frame to an idle
    // line leaves at once. False when the queue is full (the frames are released then) or the
    // list is empty.
    bool Write(FrameList frames, unsigned short address, bool acknowledged);
    TransferError RemoveMapReplyBlock(unsigned short address,
                                      const TevDevProtocol::Base::Command& command);
    bool DispatchTransferError(unsigned short address, TransferError code);
    // Callbacks are installed before Start and replaced only while the port is stopped.
    void SetFunHandleRead(FunHandleRead function) { m_fun_handle_read = std::move(function); }
    void SetFunHandleError(FunHandleError function) { m_fun_handle_error = std::move(function); }
    // Runs on the read thread whenever it is about to wait (for the transport or a pause), so
    // that what its reads handed on can be passed along once per burst. Installed before Start.
    void SetFunReadIdle(std::function<void()> function) { m_fun_read_idle = std::move(function); }
    // Whether the calling thread is a port's read thread, which runs the read-idle action
    // before every wait.
    static bool OnReadThread() { return st_read_thread; }
    void EarlyKeepAliveOnce(size_t ms);
    // Keep-alive timer: `action` runs on the write thread every `period` ms while idle (0: off).
    // Installed before Start; the device link of this system leaves it off.
    void SetKeepAlive(size_t period, std::function<void()> action);

    // One pass of the write thread's loop (pacing, resend scan, queue, send one buffer).
    // Returns the link time (GetTickCount64) at which the next pass is due: 0 for at once,
    // scm_no_deadline when only an event can bring work. Tests drive it directly on a port whose
    // threads are not running.
    uint64_t WriteStep();
    // Makes the write thread recompute its wait at once (new frame, reply, transfer error, a
    // moved test clock); also ends a read-thread pause so it looks at the link clock again.
    void WakeWrite();

    uint32_t GetErrorCount() const { return m_error_count; }
    size_t CountQueued();
    size_t CountWaiting();

protected:
    Port(size_t interval, size_t maxSizeFrame);

    // Calls the error callback when one is installed.
    void HandleError(TevDevProtocol::ErrorCode code);
    // Runs the read-idle action when one is installed; the read thread calls it before it waits.
    void ReadIdle() {
        if (m_fun_read_idle)
            m_fun_read_idle();
    }
    // Waits until the link time (GetTickCount64) reaches `deadline`, ended early by Stop; false
    // when the read thread is to stop. Deadlines count from the event that caused the wait, so
    // a test clock moved after the event is never missed.
    bool SleepReadUntil(uint64_t deadline);
    // Waits on `poller` until the link time reaches `deadline` (or an event ends the wait).
    static void WaitLinkTime(UtilityTool::Poller& poller, uint64_t deadline);
    bool IsReadThread() const { return std::this_thread::get_id() == m_thread_read.get_id(); }
    bool HasReadThread() const { return m_thread_read.joinable(); }

    const size_t cm_max_size_frame;
    const size_t m_interval;
    std::atomic<uint32_t> m_error_count{0};
    std::atomic<bool> m_running_write{false};
    std::atomic<bool> m_running_read{false};
    std::thread m_thread_write;
    std::thread m_thread_read;
    FunHandleRead m_fun_handle_read;
    FunHandleError m_fun_handle_error;
    std::function<void()> m_fun_read_idle;
    // The read thread's waits: the transport's descriptor, pauses, and the wake-up of Stop.
    UtilityTool::Poller m_poller_read;

private:
    enum class WriteState { Idle, Plain, Tracked };

    void ThreadWrite();
    // Body of the read thread: marks the thread, then runs the transport's ThreadRead.
    void RunRead();
    static thread_local bool st_read_thread;
    // One pass of the write loop. The keep-alive action runs only on the write thread's passes:
    // it writes through the device link, whose lock a direct pass from Write already holds.
    uint64_t Pass(bool keepalive);
    bool SelectResend(uint64_t now);
    bool SelectQueue();
    bool RunKeepAlive(uint64_t now);
    // Link time at which the next resend or keep-alive is due when the thread is idle.
    uint64_t NextDue(uint64_t now);
    void EndFrame(uint64_t now);

    static Port* smp_this;
    static std::atomic<uint64_t> sm_id;

    std::mutex m_lock_list;
    // Nodes of both are recycled: the steady state of the queue allocates nothing.
    typedef std::list<LogicalFrame, UtilityTool::RecyclingAllocator<LogicalFrame>> LogicalList;
    typedef std::map<unsigned short, LogicalList, std::less<unsigned short>,
                     UtilityTool::RecyclingAllocator<std::pair<const unsigned short, LogicalList>>>
        ReplyMap;

    LogicalList m_list_logical_frame;
    std::mutex m_lock_reply;
    ReplyMap m_map_reply_block;

    std::atomic<size_t> m_keepalive_period{0};
    std::atomic<size_t> m_keepalive_early{SIZE_MAX};
    std::atomic<uint64_t> m_keepalive_last{0};
    std::function<void()> m_fun_keepalive;
    std::atomic<bool> m_replied{true};

    // One pass of the write loop at a time: the write thread's, or the direct one of a Write
    // that finds the line idle. Guards the write state below.
    std::mutex m_lock_step;
    // Write thread state: the frame being sent and the cursor on its next buffer.
    WriteState m_state = WriteState::Idle;
    LogicalFrame* mp_current = nullptr;
    FrameList::iterator m_cursor;
    uint64_t m_time_write = 0;  // time of the last successful port write

    bool m_queue_full = false;  // under m_lock_list: the refusal of this episode is logged

    UtilityTool::Poller m_poller_write;
    std::atomic<bool> m_read_pausing{false};
};
