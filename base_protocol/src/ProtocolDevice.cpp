/*
 * Connects the port's read and write callbacks to the user. Outgoing commands are encoded into
 * frames and handed to the port. Each incoming frame is decoded, reassembled per sender when it is
 * fragmented, checked against the port's pending replies and appended to a fixed ring of messages.
 * A dispatch thread pops the ring, rewrites link-management replies into their records in place
 * and calls the user's notify function. The read thread (Queue) and the dispatcher (DispatchOne)
 * share the ring under m_lock_notify; when it is full, the reader waits a bounded time for room
 * and then drops the oldest message. Startup comes before Open, and Cleanup comes after.
 */
#include "base_protocol/src/ProtocolDevice.h"

#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <new>

#include "base_protocol/src/HexDump.h"
#include "base_protocol/src/Port/Hid2Core.h"
#include "base_protocol/src/Port/Port.h"
#include "base_protocol/src/Port/PortHID.h"
#include "base_protocol/src/Port/posix/PortCOM.h"
#include "base_protocol/src/TickCount.h"
#include "UtilityTool/Log4Date/log.h"
#include "UtilityTool/Platform.h"

namespace TevDevProtocol {

using UtilityTool::Log;

namespace {

// The HID module of the product.
constexpr unsigned short scg_hid_vendor = 0x0483;
constexpr unsigned short scg_hid_product = 0x5762;

// Releases a received message together with its sender's group.
void ReleaseMessage(BufferMsg* message) {
    // The group pointer is cleared before Free so that the buffer does not keep pointing at the
    // released group.
    Base::AddressGroup::Release(message->mp_address_group);
    message->mp_address_group = nullptr;
    message->Free();
}

// Time of the reader's wait for room, in milliseconds: monotonic, so that the board setting its
// clock neither ends nor stretches the wait; the link clock when a test has replaced it.
uint64_t RoomClock() {
    // With a test clock the link tick is used, so the deadline follows the test. Otherwise the
    // monotonic clock is used: tv_sec 12 and tv_nsec 345678901 give 12345 ms.
    if (!IsWallClock())
        return GetTickCount64();
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Real time between two looks at a test clock while waiting for room.
constexpr uint64_t scg_step_test_clock_ms = 2;

// Covers 0xE0..0xE3 and 0xE6..0xE8, so 0xE4 and 0xE5 fall outside. HandleSystem uses it to keep
// update replies that have no handler from reaching the user.
bool IsUpdateReply(unsigned char code) {
    return (code >= CodeUpdateFirst && code <= 0xE3) || (code >= 0xE6 && code <= CodeUpdateLast);
}

}  // namespace

// Set by Startup and deleted by Cleanup.
Device* Device::smp_this = nullptr;

// The steps run in order: logger, port, buffer pool, device. A failing step returns false without
// undoing the earlier ones. A second call keeps the existing logger and device. HID gets no source
// address; the serial line uses scg_address_serial.
bool Device::Startup(PortType type, unsigned int deviceId, size_t maxSizeFrame) {
    if (!gp_logger) {
        gp_logger =
            Log::Create(UtilityTool::Platform::ResolvePath(scm_path_log).c_str(), Log::DEBUG);
        if (!gp_logger)
            return false;
    }
    if (!Port::Startup(type, maxSizeFrame))
        return false;
    const size_t size = Port::GetInstance()->GetMaxSizeFrame();
    // Buffers are never smaller than scg_size_record_buffer, so reply handlers can rewrite any
    // pool message in place. A port maximum of 64 gives 80-byte buffers; 512 gives 512.
    if (!BufferMsgPool::Startup(size > scg_size_record_buffer ? size : scg_size_record_buffer,
                                scm_count_buffer))
        return false;
    // A type other than HID or COM leaves smp_this null, so Startup returns false.
    if (!smp_this) {
        switch (type) {
            case HID:
                smp_this = new (std::nothrow) Device(deviceId, scg_address_none);
                break;
            case COM:
                smp_this = new (std::nothrow) Device(deviceId, scg_address_serial);
                break;
        }
    }
    return smp_this != nullptr;
}

// The device is deleted first, and its destructor closes the link. Only then are the pool, the
// port and the log torn down, in that order.
void Device::Cleanup() {
    delete smp_this;
    smp_this = nullptr;
    // The device's Close stopped the port threads; frames still queued are pool buffers that
    // the pool deletes, and the port discards them without touching them.
    BufferMsgPool::Cleanup();
    Port::Cleanup();
    if (gp_logger)
        gp_logger->Release();
    gp_logger = nullptr;
}

// Checks for the device without opening the link. HID enumerates the product's vendor and product
// pair; the serial line tries to open its path and closes it at once.
bool Device::IsExistDevice(PortType type) {
    switch (type) {
        case HID: {
            Hid2Core hid;
            return hid.HID_FindDevices(scg_hid_vendor, scg_hid_product);
        }
        case COM: {
            const std::string path = UtilityTool::Platform::ResolvePath(PortCOM::scm_path_line);
            // O_NOCTTY keeps the line from becoming a controlling terminal, and O_CLOEXEC keeps
            // the descriptor out of child processes.
            int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (fd < 0)
                return false;
            close(fd);
            return true;
        }
    }
    return false;
}

unsigned int Device::HidMakeDeviceID(unsigned short vendor, unsigned short product) {
    return PortHID::MakeDeviceID(vendor, product);
}

Device::Device(unsigned int deviceId, unsigned short address)
    : m_device_id(deviceId), m_address(address) {}

// Close runs first so the port's read thread has stopped before the partial messages are deleted.
Device::~Device() {
    Close();
    for (auto& entry : m_map_assembly)
        delete entry.second.message;
    m_map_assembly.clear();
}

// Holds m_lock. Calling it while open returns true and leaves the rate unchanged. HID delivers
// whole frames to FuncHandleRead; the serial line delivers a byte stream to FuncHandleStreamRead,
// which locates the frames in it. The idle callback lets the read thread wake the dispatcher
// before it waits on the transport.
bool Device::Open(SerialPortRate rate) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_opened)
        return true;
    Port* port = Port::GetInstance();
    if (!port)
        return false;
    if (port->GetType() == HID) {
        port->SetFunHandleRead([this](const unsigned char* data, size_t length) {
            return FuncHandleRead(data, length);
        });
    } else {
        port->SetFunHandleRead([this](const unsigned char* data, size_t length) {
            return FuncHandleStreamRead(data, length);
        });
        // Relies on any port that is not HID being a PortCOM.
        static_cast<PortCOM*>(port)->SetRate(rate);
    }
    port->SetFunReadIdle([this] { WakeDispatcher(); });
    if (!port->Start(m_device_id))
        return false;
    // Set before the thread starts, because ThreadDispatchNotify loops only while it is true. An
    // earlier dispatch thread is joined first, since assigning to a joinable std::thread
    // terminates.
    m_opened = true;
    if (m_thread_dispatch.joinable())
        m_thread_dispatch.join();
    m_thread_dispatch = std::thread(&Device::ThreadDispatchNotify, this);
    return true;
}

// Clears m_opened under m_lock so Write refuses, then wakes a reader waiting in Queue and the
// dispatcher. It then stops the port threads, joins the dispatcher and drains the ring. Leftover
// messages are gathered under m_lock_notify and released outside it. The drop counters reset so
// the next open counts afresh. A second call returns at once.
void Device::Close() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_opened)
            return;
        m_opened = false;
    }
    {
        // A reader waiting for room stops waiting before the port's threads are stopped.
        std::lock_guard<std::mutex> lock_notify(m_lock_notify);
        m_poller_room.Wake();
    }
    // Given after m_opened is false, so the dispatcher's loop exits. If it has not started waiting
    // yet, the wake-up is kept.
    m_poller_dispatch.Wake();
    if (Port* port = Port::GetInstance())
        port->Stop();
    if (m_thread_dispatch.joinable())
        m_thread_dispatch.join();
    // m_lock is held while draining, so a concurrent Open cannot start a dispatcher on a
    // half-drained ring.
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<BufferMsg*> left;
    {
        std::lock_guard<std::mutex> lock_notify(m_lock_notify);
        for (; m_count_notify > 0; --m_count_notify) {
            left.push_back(m_ring_notify[m_head_notify]);
            m_head_notify = (m_head_notify + 1) % scm_max_notify;
        }
        m_count_dropped = 0;
        m_count_dropped_episode = 0;
    }
    for (BufferMsg* message : left)
        ReleaseMessage(message);
}

// The whole message is encoded before anything is sent. An encoding failure returns its code with
// nothing queued. m_address becomes the source field, which is none on HID.
ErrorCode Device::Write(const Base::Command& command, const void* data, size_t length,
                        const Base::AddressGroup* destination, bool acknowledged) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_opened)
        return ErrorNotOpen;
    Port* port = Port::GetInstance();
    if (!port)
        return ErrorNotOpen;
    FrameList frames;
    ErrorCode code = Encode(command, data, length, m_address, destination, frames);
    if (code != Success)
        return code;
    // A frame to no or several modules is never tracked.
    const unsigned short address =
        (destination && destination->count == 1) ? destination->At(0) : 0;
    // A full send queue (module away, writes failing) refuses the message; nothing queued is
    // dropped for it.
    if (!port->Write(std::move(frames), address, acknowledged))
        return ErrorBusy;
    return Success;
}

// Builds the flags byte from set and fragment only; System is never set here. For example, set and
// fragment together give flags 0x09.
ErrorCode Device::Write(unsigned char code, bool set, const void* data, size_t length,
                        const Base::AddressGroup* destination, bool acknowledged, bool fragment) {
    Base::Command command = {0, code};
    if (set)
        command.flags |= Base::Set;
    if (fragment)
        command.flags |= Base::Fragment;
    return Write(command, data, length, destination, acknowledged);
}

// Forwarded only when a port exists; before Port::Startup the function is dropped.
void Device::SetFuncHandleError(std::function<void(ErrorCode)> function) {
    if (Port* port = Port::GetInstance())
        port->SetFunHandleError(std::move(function));
}

// On a full ring, when no drop episode is running, the reader first waits up to scm_wait_room_ms
// for the dispatcher to bring the count down to scm_room_notify. Once an episode has begun, later
// messages drop the oldest without waiting, so the reader keeps pace. Wake-ups are issued outside
// the lock.
void Device::Queue(BufferMsg* message) {
    BufferMsg* dropped = nullptr;
    bool wake;
    uint64_t episode = 0;
    {
        std::unique_lock<std::mutex> lock(m_lock_notify);
        // The episode test makes the reader wait only once per episode of drops.
        if (m_count_notify == scm_max_notify && m_opened && m_count_dropped_episode == 0) {
            if (m_dispatch_sleeping) {
                // Nothing else would make room.
                m_dispatch_sleeping = false;
                m_count_unwoken = 0;
                m_poller_dispatch.Wake();
            }
            m_reader_waiting = true;
            const uint64_t deadline = RoomClock() + scm_wait_room_ms;
            // The wait ends when DispatchOne has brought the count down to scm_room_notify and
            // woken m_poller_room, at the deadline, or when Close clears m_opened.
            while (m_count_notify > scm_room_notify && m_opened) {
                const uint64_t now = RoomClock();
                if (now >= deadline)
                    break;
                uint64_t left = deadline - now;
                // A test clock moves without notice: it is looked at again in short real steps.
                if (!IsWallClock() && left > scg_step_test_clock_ms)
                    left = scg_step_test_clock_ms;
                // The lock is released during the wait so DispatchOne can take messages.
                lock.unlock();
                m_poller_room.Wait(static_cast<int>(left));
                lock.lock();
            }
            m_reader_waiting = false;
        }
        // Still full means the wait timed out or the link is closing. During an episode this is
        // reached without any wait.
        if (m_count_notify == scm_max_notify) {
            // The oldest goes: the newest state of a module is worth more to the user.
            dropped = m_ring_notify[m_head_notify];
            m_head_notify = (m_head_notify + 1) % scm_max_notify;
            --m_count_notify;
            ++m_count_dropped;
            // Counts drops since the ring last drained; a value of 1 marks the start of an episode
            // and triggers the single log line.
            episode = ++m_count_dropped_episode;
        }
        // Appends at the tail, found as (head + count) modulo scm_max_notify. With head 5 and
        // count 3 in a ring of 8, the message goes into slot 0.
        m_ring_notify[(m_head_notify + m_count_notify) % scm_max_notify] = message;
        ++m_count_notify;
        // The first message after a quiet spell wakes the dispatcher at once: a lone report
        // reaches its client without waiting for the read thread's next look at the transport.
        // Further messages of a burst wake it once the read thread is about to wait for the
        // transport (WakeDispatcher) or after scm_batch_wake messages; any other thread wakes
        // it at once.
        wake = m_dispatch_sleeping && (!Port::OnReadThread() || m_count_notify == 1 ||
                                       ++m_count_unwoken >= scm_batch_wake);
        // Clearing m_dispatch_sleeping under the lock means one thread issues the wake-up for each
        // sleep. m_count_unwoken restarts the batch count.
        if (wake) {
            m_dispatch_sleeping = false;
            m_count_unwoken = 0;
        }
    }
    if (wake)
        m_poller_dispatch.Wake();
    // The dropped message is logged and freed after the lock is released, so the dispatcher is not
    // held up.
    if (dropped) {
        // Logged once when an episode begins; its total is logged when the queue drains.
        if (episode == 1)
            VD_LOG(gp_logger, Log::ERROR, "notify queue full, dropping the oldest messages!");
        ReleaseMessage(dropped);
    }
}

// Frees a sender's partial message, if it has one, and forgets it. Called when a fragment sequence
// breaks or when room is needed.
void Device::ReleaseAssembly(unsigned short address) {
    auto it = m_map_assembly.find(address);
    if (it == m_map_assembly.end())
        return;
    it->second.message->Free();
    m_map_assembly.erase(it);
}

// At scm_max_assemblies entries, drops the assembly started earliest, meaning the lowest order
// stamp taken from m_count_assembly. A scan is needed because the map is keyed by address, not
// age. With orders 4, 2 and 7, the entry stamped 2 goes.
void Device::LimitAssemblies() {
    if (m_map_assembly.size() < scm_max_assemblies)
        return;
    auto oldest = m_map_assembly.begin();
    for (auto it = m_map_assembly.begin(); it != m_map_assembly.end(); ++it) {
        if (it->second.order < oldest->second.order)
            oldest = it;
    }
    VD_LOG(gp_logger, Log::ERROR, "too many assemblies, dropped %x!", oldest->first);
    ReleaseAssembly(oldest->first);
}

// Turns one whole frame into a queued message and always returns length, so a bad frame is
// consumed rather than retried. Fragments are joined per sender address: the first one allocates
// room for the whole message, and the one with index 0 completes it. Afterwards, transfer errors
// and pending-reply bookkeeping go through the port.
size_t Device::FuncHandleRead(const unsigned char* data, size_t length) {
    // The frame's log lines go to disk once it is queued: the dispatcher, woken by the queue,
    // starts on it meanwhile.
    UtilityTool::Log::Hold hold_log;
    Base::Command command = {0, 0};
    void* payload = nullptr;
    size_t size = 0;
    Base::AddressGroup* source = nullptr;
    PacketNo packet = {0, 0};
    ErrorCode code = Decode(data, length, command, &payload, size, &source, packet);
    if (code != Success) {
        char head[64];
        snprintf(head, sizeof(head), "*****Decode error: %d\n", static_cast<int>(code));
        DumpBytes(head, data, length, "%02X ", 0);
        return length;
    }
    VD_LOG(gp_logger, Log::WARNING, "Decode success");
    DumpBytes("Decode success:", data, length, "%02X ", 16);

    const unsigned char* bytes = static_cast<const unsigned char*>(payload);
    BufferMsg* message = nullptr;

    if (packet.flags & PacketNo::IsFragment) {
        // A group of no address (source field of one byte) names no sender either.
        if (!source || source->count == 0) {
            VD_LOG(gp_logger, Log::ERROR, "fragment packet no address!");
            Base::AddressGroup::Release(source);
            return length;
        }
        const unsigned short sender = source->At(0);
        auto it = m_map_assembly.find(sender);
        // A first fragment from a sender with an unfinished message means that message lost its
        // tail. The old message is dropped and the new one is started.
        if (!(packet.flags & PacketNo::NotFirst)) {
            if (it != m_map_assembly.end()) {
                VD_LOG(gp_logger, Log::ERROR, "previous missing packet!");
                ReleaseAssembly(sender);
            }
            LimitAssemblies();
            // Leaves room for index+1 fragments of the largest size: a maximum fragment size of 50
            // with index 3 gives 200 bytes. The floor of scg_size_record_buffer lets a system
            // reply be rewritten in place.
            size_t capacity = GetMaxFragmentSize(source->count) * (packet.index + 1u);
            if (capacity < scg_size_record_buffer)
                capacity = scg_size_record_buffer;
            BufferMsg* assembly = nullptr;
            // A first fragment larger than the computed room is refused in the same way as a
            // failed allocation.
            if (size <= capacity) {
                assembly = new (std::nothrow) BufferMsg(nullptr, capacity);
                // A null mp_buffer after construction means the buffer could not be allocated.
                if (assembly && !assembly->mp_buffer) {
                    delete assembly;
                    assembly = nullptr;
                }
            }
            if (!assembly) {
                VD_LOG(gp_logger, Log::ERROR, "missing packet!");
                Base::AddressGroup::Release(source);
                return length;
            }
            VD_LOG(gp_logger, Log::DEBUG, "assembling first packet %d!", packet.index);
            memcpy(assembly->mp_buffer, bytes, size);
            assembly->m_length = size;
            // The message keeps the flags of its first fragment: a reassembled message is
            // marked Fragment, never Supplement.
            assembly->m_command = command;
            // The order stamp lets LimitAssemblies find the oldest entry.
            it =
                m_map_assembly.emplace(sender, Assembly{assembly, packet.index, m_count_assembly++})
                    .first;
        } else {
            if (it == m_map_assembly.end()) {
                VD_LOG(gp_logger, Log::ERROR, "missing packet!");
                Base::AddressGroup::Release(source);
                return length;
            }
            BufferMsg* assembly = it->second.message;
            // The index must step down by exactly one, so after 3 only 2 is accepted. A gap, a
            // repeat or an overflow of the buffer abandons the whole message.
            if (it->second.index != packet.index + 1 ||
                size > assembly->m_capacity - assembly->m_length) {
                VD_LOG(gp_logger, Log::ERROR, "missing packet!");
                ReleaseAssembly(sender);
                Base::AddressGroup::Release(source);
                return length;
            }
            VD_LOG(gp_logger, Log::DEBUG, "assembling packet %d!", packet.index);
            memcpy(assembly->mp_buffer + assembly->m_length, bytes, size);
            assembly->m_length += size;
            it->second.index = packet.index;
        }
        // Not the last fragment, so nothing is queued yet. This fragment's group is released,
        // since each frame brings its own.
        if (packet.index != 0) {
            Base::AddressGroup::Release(source);
            return length;
        }
        // The message is complete and leaves the map. The flags come from the first fragment, the
        // code from this last one, and the assembled buffer becomes the payload.
        message = it->second.message;
        m_map_assembly.erase(it);
        command.flags = message->m_command.flags;
        bytes = message->mp_buffer;
        size = message->m_length;
    }

    Port* port = Port::GetInstance();
    const bool transfer_error = (command.flags & Base::System) && command.code == CodeTransferError;
    if (transfer_error) {
        // The port gets the first chance at a transfer-error report, using the sender address and
        // the error byte. If it accepts, the report is consumed and not queued.
        if (port && source && source->count >= 1 && size >= 1 &&
            port->DispatchTransferError(source->At(0), bytes[0])) {
            Base::AddressGroup::Release(source);
            if (message)
                message->Free();
            return length;
        }
    } else if (port && source && source->count == 1) {
        const TransferError error = port->RemoveMapReplyBlock(source->At(0), command);
        if (error != 0) {
            VD_LOG(gp_logger, Log::DEBUG, "transfer error %x!", error);
            BufferMsgPool* pool = BufferMsgPool::GetInstance();
            BufferMsg* report = pool ? pool->AllocMsg() : nullptr;
            // The report needs its own group because the reply's source group travels with the
            // reply message.
            Base::AddressGroup* group = Base::AddressGroup::Create(1);
            if (report && group) {
                group->Put(0, source->At(0));
                report->mp_buffer[0] = error;
                report->m_length = 1;
                report->m_command = command;
                report->mp_address_group = group;
                Queue(report);
            } else {
                if (report)
                    report->Free();
                Base::AddressGroup::Release(group);
            }
        }
    }

    // A frame that is not fragmented is copied into a pool message, because the payload points
    // into the port's buffer. A payload larger than a pool buffer is dropped.
    if (!message) {
        BufferMsgPool* pool = BufferMsgPool::GetInstance();
        message = pool ? pool->AllocMsg() : nullptr;
        if (message && size > message->m_capacity) {
            message->Free();
            message = nullptr;
        }
        if (!message) {
            VD_LOG(gp_logger, Log::ERROR, "message dropped: no buffer for %zu bytes!", size);
            Base::AddressGroup::Release(source);
            return length;
        }
        if (size)
            memcpy(message->mp_buffer, bytes, size);
        message->m_length = size;
    }
    // Ownership of source passes to the message, and ReleaseMessage gives it back after dispatch.
    message->m_command = command;
    message->mp_address_group = source;
    Queue(message);
    return length;
}

// Feeds the byte stream through PositionFrame, which returns the bytes it used and sets frame when
// a complete frame is found. Each frame goes to FuncHandleRead. The loop stops at the first call
// that finds no frame, and the count returned includes what that call used up.
size_t Device::FuncHandleStreamRead(const unsigned char* data, size_t length) {
    size_t consumed = 0;
    while (consumed < length) {
        void* frame = nullptr;
        size_t size = 0;
        const size_t rest = length - consumed;
        consumed += Base::PositionFrame(data + consumed, rest, &frame, &size);
        printf("PositionFrame: %zu\n", rest);
        if (!frame)
            break;
        printf("FuncHandleRead: %zu\n", size);
        FuncHandleRead(static_cast<const unsigned char*>(frame), size);
    }
    return consumed;
}

// Decides whether a system message reaches the user. Address-allocation requests are answered here
// and never handed on. Keepalive and the table's replies are rewritten into their records when the
// buffer can hold the largest record. Update replies without a handler are held back, and any
// other system code passes unchanged.
bool Device::HandleSystem(BufferMsg* message) {
    // Replies rewritten in place into their records, by code.
    struct Rewrite {
        unsigned char code;
        void (*handler)(void* data, size_t& length);
    };
    static const Rewrite scs_rewrites[] = {
        {CodeHandshake, HandleReplyHandshake},
        {CodeQueryDevice, HandleReplyQueryDevice},
        {CodeQueryUPID, HandleReplyQueryUPID},
        {CodeTransferError, HandleReplyTransferError},
        {CodeSetTransPassword, HandleReplySetTransPassword},
        {CodeQueryNode, HandleReplyQueryNode},
        {CodeQueryDeviceUpdate, HandleReplyQueryDeviceUpdate},
    };
    const unsigned char code = message->m_command.code;
    void* data = message->mp_buffer;
    size_t& length = message->m_length;
    if (code == CodeAddressAlloc)
        return HandleAddressAlloc(data, length);
    // A handler needs room for the largest record; a message without it is not handed on.
    const bool room = message->m_capacity >= scg_size_record_buffer;
    if (code == CodeKeepalive)
        return room && HandleReplyKeepalive(data, length);
    for (const Rewrite& rewrite : scs_rewrites) {
        if (rewrite.code != code)
            continue;
        if (room)
            rewrite.handler(data, length);
        return room;
    }
    return !IsUpdateReply(code);
}

// Drains messages one at a time while open. Before marking itself asleep, it re-checks the count
// under the lock, so a message queued after DispatchOne returned false is not missed. It then
// shrinks the pool and sleeps until woken.
void Device::ThreadDispatchNotify() {
    while (m_opened) {
        if (DispatchOne())
            continue;
        {
            std::lock_guard<std::mutex> lock(m_lock_notify);
            if (m_count_notify > 0)
                continue;
            m_dispatch_sleeping = true;
        }
        // The backlog has drained: what a burst made beyond the spare buffers goes back, and the
        // allocator returns the freed pages.
        BufferMsgPool* pool = BufferMsgPool::GetInstance();
        // malloc_trim runs only when Shrink reports that it freed buffers.
        if (pool && pool->Shrink(scm_pool_spare) > 0)
            malloc_trim(0);
        // Queue and Close wake it; a wake-up given before the wait begins is kept.
        if (m_opened)
            m_poller_dispatch.Wait(UtilityTool::Poller::scm_forever);
    }
}

// Called by the read thread before it waits on the transport. It wakes the dispatcher for burst
// messages that had no wake-up of their own, and restarts the batch count either way.
void Device::WakeDispatcher() {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(m_lock_notify);
        wake = m_dispatch_sleeping && m_count_notify > 0;
        if (wake)
            m_dispatch_sleeping = false;
        m_count_unwoken = 0;
    }
    if (wake)
        m_poller_dispatch.Wake();
}

// A snapshot only; the count may change as soon as the lock is released.
size_t Device::CountNotify() {
    std::lock_guard<std::mutex> lock(m_lock_notify);
    return m_count_notify;
}

// True only while a reader is inside Queue's wait for room.
bool Device::IsWaitingForRoom() {
    std::lock_guard<std::mutex> lock(m_lock_notify);
    return m_reader_waiting;
}

// Pops the head under m_lock_notify and handles it outside the lock, so the reader can keep
// queueing while the user callback runs. Returns false only when the ring is empty.
bool Device::DispatchOne() {
    BufferMsg* message = nullptr;
    uint64_t dropped = 0, total = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock_notify);
        if (m_count_notify == 0)
            return false;
        message = m_ring_notify[m_head_notify];
        m_head_notify = (m_head_notify + 1) % scm_max_notify;
        if (--m_count_notify <= scm_room_notify && m_reader_waiting)
            m_poller_room.Wake();
        // The ring drained after an episode of drops. Its count goes into one summary line and the
        // episode ends, so the next full ring waits and logs again.
        if (m_count_notify == 0 && m_count_dropped_episode) {
            dropped = m_count_dropped_episode;
            total = m_count_dropped;
            m_count_dropped_episode = 0;
        }
    }
    if (dropped)
        VD_LOG(gp_logger, Log::ERROR, "notify queue: %llu messages dropped (%llu since open)!",
               static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(total));
    bool hand_on = true;
    if (message->m_command.flags & Base::System)
        hand_on = HandleSystem(message);
    // The message and its group are released once the callback returns.
    if (hand_on && m_fun_notify_user)
        m_fun_notify_user(message->m_command, message->mp_buffer, message->m_length,
                          message->mp_address_group);
    ReleaseMessage(message);
    return true;
}

// Reads the two payload bytes as a big-endian address (0x12 0x34 gives 0x1234) and passes it to
// SendReplyAddressAlloc. Any other length is ignored. Returns false so the request never reaches
// the user.
bool Device::HandleAddressAlloc(const void* data, size_t length) {
    if (length == 2) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        SendReplyAddressAlloc(static_cast<unsigned short>((p[0] << 8) | p[1]));
    }
    return false;
}

// Counts keepalive answers per address within one cycle. The first answer records the address, and
// a repeat marks it as a suspect. If the address was already a suspect last cycle, an address
// conflict is sent. An entry of 1 stops further handling this cycle. Each repeat found at 0 asks
// the port for an early keepalive. Always returns true.
bool Device::HandleReplyKeepalive(void* data, size_t& length) {
    NotifyKeepalive record = {};
    if (length != 2) {
        record.status = 1;
        // A payload that is not 2 bytes long becomes a record with status 1. HandleSystem has
        // already checked that the buffer can hold it.
        memcpy(data, &record, sizeof(record));
        length = sizeof(record);
        return true;
    }
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Big-endian, so bytes 0x00 0x21 give 0x21.
    const unsigned short address = static_cast<unsigned short>((p[0] << 8) | p[1]);
    VD_LOG(gp_logger, Log::DEBUG, "keep alive: %x", address);
    {
        std::lock_guard<std::mutex> lock(m_lock_keepalive);
        auto it = m_map_keepalive.find(address);
        if (it == m_map_keepalive.end()) {
            m_map_keepalive.emplace(address, 0);
        } else if (it->second == 0) {
            // Second answer from one address in this cycle: two modules may share it.
            if (m_set_suspect_last.count(address) == 0) {
                VD_LOG(gp_logger, Log::DEBUG, "Maybe address conflict!");
                it->second = 1;
                m_set_suspect.insert(address);
            } else {
                VD_LOG(gp_logger, Log::DEBUG, "Address conflict!");
                ErrorCode code = SendAddressConflict(address);
                if (code == Success)
                    it->second = 1;
                else
                    VD_LOG(gp_logger, Log::ERROR, "Send address conflict error: %d!", code);
            }
            if (Port* port = Port::GetInstance())
                port->EarlyKeepAliveOnce(scm_keepalive_early);
        }
    }
    record.status = 0;
    record.address = address;
    memcpy(data, &record, sizeof(record));
    length = sizeof(record);
    return true;
}

// Each tick starts a new cycle: answers are forgotten, and this cycle's suspects become last
// cycle's. An address must therefore repeat in two consecutive cycles before a conflict is sent.
// The next keepalive is sent outside the lock.
void Device::FuncKeepAliveTimeout() {
    {
        std::lock_guard<std::mutex> lock(m_lock_keepalive);
        m_map_keepalive.clear();
        m_set_suspect_last = m_set_suspect;
        m_set_suspect.clear();
    }
    ErrorCode code = SendKeepalive();
    if (code != Success)
        VD_LOG(gp_logger, Log::ERROR, "Send keep alive error %d!", code);
}

}  // namespace TevDevProtocol
