#pragma once

// The device link: the one entry point of the link for the rest of the service. It creates the
// transport, the message pool and the link's log, encodes and queues outgoing messages, and on
// the receive side decodes, reassembles and matches replies, then hands every received message
// to one user callback on its own dispatcher thread.

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base_protocol/src/Buffer.h"
#include "base_protocol/src/Protocol.h"
#include "UtilityTool/Poller.h"

namespace TevDevProtocol {

class Device {
public:
    typedef std::function<bool(const Base::Command&, const void*, size_t,
                               const Base::AddressGroup*)>
        FunNotifyUser;

    // Directory of the link's log.
    static constexpr const char* scm_path_log = "/userdata/vorn/logs/base_protocol/";
    // Message pool: buffers of max(maximum frame size, 80) bytes, 64 of them at start.
    static constexpr unsigned int scm_count_buffer = 64;
    // Received messages waiting for the dispatcher, at most. When a slow user lets more pile
    // up, the oldest is dropped and the drop counted in the log; a user that keeps up never
    // sees one.
    static constexpr size_t scm_max_notify = 1024;
    // A reader waiting for room is woken once the queue is down to this: it then refills in a
    // batch instead of trading places with the dispatcher on every message.
    static constexpr size_t scm_room_notify = scm_max_notify * 3 / 4;
    // Free message buffers the pool keeps once a backlog has drained; the rest of a burst's
    // buffers go back to the system, so a flood does not pin its peak memory for good.
    static constexpr size_t scm_pool_spare = 256;
    // How long the reader waits for room in a full queue before it drops the oldest message: a
    // dispatcher that is only slower than a burst of reports catches up within it, so nothing is
    // lost. Once a wait has run out (the user does not take messages), the reader drops without
    // waiting until the queue has drained.
    static constexpr int scm_wait_room_ms = 200;
    // Messages the read thread queues for a sleeping dispatcher before it wakes it even though
    // more reports are coming: the dispatcher starts on a long burst early, and a burst costs
    // one wake-up per this many messages instead of one per message.
    static constexpr unsigned int scm_batch_wake = 32;
    // A keep-alive cycle that saw a suspect address asks for the next cycle after 3 s.
    static constexpr size_t scm_keepalive_early = 3000;
    // Messages reassembled at once, one per sender. A first fragment from a further sender drops
    // the assembly that began longest ago: senders that never finish their messages cannot hold
    // more receive buffers than this (each sized for up to 256 fragments).
    static constexpr size_t scm_max_assemblies = 16;

    static bool Startup(PortType type, unsigned int deviceId, size_t maxSizeFrame);
    static void Cleanup();
    static Device* GetInstance() { return smp_this; }
    static bool IsExistDevice(PortType type);
    static unsigned int HidMakeDeviceID(unsigned short vendor, unsigned short product);

    Device(unsigned int deviceId, unsigned short address);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool Open(SerialPortRate rate);
    void Close();
    bool IsOpened() const { return m_opened; }
    unsigned short GetAddress() const { return m_address; }

    ErrorCode Write(const Base::Command& command, const void* data, size_t length,
                    const Base::AddressGroup* destination, bool acknowledged);
    ErrorCode Write(unsigned char code, bool set, const void* data, size_t length,
                    const Base::AddressGroup* destination, bool acknowledged, bool fragment);

    // Set before Open.
    void SetNotifyUser(FunNotifyUser function) { m_fun_notify_user = std::move(function); }
    void SetFuncHandleError(std::function<void(ErrorCode)> function);

    // Receive side, on the port's read thread.
    size_t FuncHandleRead(const unsigned char* data, size_t length);
    size_t FuncHandleStreamRead(const unsigned char* data, size_t length);

    // Dispatcher side.
    void ThreadDispatchNotify();
    // Hands the oldest received message on (the dispatcher's step); false when none waits.
    // Tests call it on a link that is not open.
    bool DispatchOne();
    void FuncKeepAliveTimeout();
    // Received messages waiting for the dispatcher, and whether the reader waits for room in the
    // full queue (diagnostics and tests).
    size_t CountNotify();
    bool IsWaitingForRoom();
    bool HandleReplyKeepalive(void* data, size_t& length);
    bool HandleAddressAlloc(const void* data, size_t length);

private:
    // A message being reassembled from fragments of one sender.
    struct Assembly {
        BufferMsg* message;   // free-standing; its m_command is the first fragment's
        unsigned char index;  // index of the last fragment appended
        uint64_t order;       // when it began, counted in first fragments
    };

    void Queue(BufferMsg* message);
    // Wakes a sleeping dispatcher for what the read thread queued (its read-idle action).
    void WakeDispatcher();
    void ReleaseAssembly(unsigned short address);
    // Makes room for one more assembly by dropping the one that began longest ago.
    void LimitAssemblies();
    // Rewrites a link-management message for the user; false when it is not handed on.
    bool HandleSystem(BufferMsg* message);

    static Device* smp_this;

    const unsigned int m_device_id;
    const unsigned short m_address;
    std::mutex m_lock;
    std::atomic<bool> m_opened{false};
    std::map<unsigned short, Assembly> m_map_assembly;
    uint64_t m_count_assembly = 0;  // first fragments taken so far
    std::thread m_thread_dispatch;
    FunNotifyUser m_fun_notify_user;
    std::mutex m_lock_notify;
    // Received messages waiting for the dispatcher, oldest at m_head_notify: a ring of
    // scm_max_notify slots made once, so queueing never allocates and a burst leaves nothing
    // behind in the heap.
    std::vector<BufferMsg*> m_ring_notify = std::vector<BufferMsg*>(scm_max_notify, nullptr);
    size_t m_head_notify = 0;
    size_t m_count_notify = 0;
    uint64_t m_count_dropped = 0;  // dropped because the queue was full, since Open
    uint64_t m_count_dropped_episode = 0;  // dropped since the queue was last empty
    bool m_dispatch_sleeping = false;  // under m_lock_notify: Queue must wake the dispatcher
    unsigned int m_count_unwoken = 0;  // under m_lock_notify: queued for it, not yet woken
    // The read thread's wait for room: woken when the queue is down to scm_room_notify, or by Close.
    UtilityTool::Poller m_poller_room;
    bool m_reader_waiting = false;  // under m_lock_notify: the reader waits on m_poller_room
    UtilityTool::Poller m_poller_dispatch;
    std::mutex m_lock_keepalive;
    std::map<unsigned short, uint32_t> m_map_keepalive;
    std::set<unsigned short> m_set_suspect;
    std::set<unsigned short> m_set_suspect_last;
};

}  // namespace TevDevProtocol
