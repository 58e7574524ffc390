// Port engine: queue order, pacing, reply tracking, resend timers and transfer errors, driven
// step by step on a link clock that moves only when the test moves it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "LinkClock.h"
#include "LinkLog.h"
#include "LinkSingletons.h"
#include "base_protocol/src/Port/Port.h"
#include "base_protocol/src/Protocol.h"
#include "base_protocol/src/TickCount.h"

namespace {

using namespace TevDevProtocol;
using Bytes = std::vector<unsigned char>;

// A transport that records what the engine writes, with the link time of each write.
class RecordingPort : public Port {
public:
    struct Written {
        Bytes bytes;
        uint64_t time;
        std::thread::id thread;
    };

    RecordingPort() : Port(50, 64) {}
    ~RecordingPort() override { Stop(); }

    PortType GetType() const override { return HID; }
    bool Initialize(unsigned int) override { return true; }
    void UnInitialize() override {}
    void ThreadRead() override {}
    bool WritePort(const Buffer* frame) override {
        if (before_write)
            before_write();
        if (fail)
            return false;
        std::lock_guard<std::mutex> lock(m_lock);
        m_written.push_back({Bytes(frame->mp_buffer, frame->mp_buffer + frame->m_length),
                             GetTickCount64(), std::this_thread::get_id()});
        m_cond.notify_all();
        return true;
    }

    std::vector<Written> Writes() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_written;
    }
    bool WaitWrites(size_t count, int ms = 10000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms),
                               [&] { return m_written.size() >= count; });
    }
    // Runs write passes until the engine would wait; returns the link time it waits for.
    uint64_t Pump() {
        for (int i = 0; i < 10000; ++i) {
            const uint64_t due = WriteStep();
            if (due)
                return due;
        }
        ADD_FAILURE() << "write loop never waits";
        return 0;
    }

    std::function<void()> before_write;
    std::atomic<bool> fail{false};

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::vector<Written> m_written;
};

class PortEngine : public ::testing::Test {
protected:
    // Queues one message of `length` data bytes with `code` to `address`.
    void Send(unsigned char code, unsigned short address, bool acknowledged, size_t length = 1,
              unsigned char flags = 0) {
        Bytes data(length, code);
        Base::AddressGroup group = {1, {address}};
        FrameList frames;
        ASSERT_EQ(Encode({flags, code}, data.data(), data.size(), 0xFFFF, &group, frames), Success);
        port.Write(std::move(frames), address, acknowledged);
    }
    // Code of the message a written frame belongs to.
    static unsigned char CodeOf(const RecordingPort::Written& w) { return w.bytes.at(5); }

    LinkClock clock;
    LinkLog log;
    LinkSingletons link{HID};
    RecordingPort port;
};

TEST_F(PortEngine, UnansweredFrameIsSentFiveTimesFiveSecondsApartThenDropped) {
    Send(0x21, 0x0012, true);
    EXPECT_EQ(port.Pump(), LinkClock::Now() + 50) << "waits for the end of the pacing";
    ASSERT_EQ(port.Writes().size(), 1u);
    EXPECT_EQ(port.CountWaiting(), 1u);
    clock.Advance(50);
    EXPECT_EQ(port.Pump(), port.Writes().back().time + 5000) << "then for the resend";
    for (size_t n = 2; n <= 5; ++n) {
        const uint64_t last = port.Writes().back().time;
        clock.Set(last + 4999);
        port.Pump();
        EXPECT_EQ(port.Writes().size(), n - 1) << "resent before 5000 ms";
        clock.Advance(1);
        port.Pump();
        ASSERT_EQ(port.Writes().size(), n);
        EXPECT_EQ(port.Writes().back().time, last + 5000);
    }
    // Dropped as soon as the fifth transmission ends.
    EXPECT_EQ(port.CountWaiting(), 0u);
    EXPECT_EQ(log.CountEnding(" timeout max resend erase!"), 1u);
    EXPECT_EQ(LinkSingletons::BuffersInUse(), 0u);
    clock.Advance(60000);
    port.Pump();
    EXPECT_EQ(port.Writes().size(), 5u);
    // A reply that comes after the drop retires nothing.
    EXPECT_EQ(port.RemoveMapReplyBlock(0x0012, {0, 0x21}), 0);
}

TEST_F(PortEngine, TransferErrorReportBringsTheResendForwardTo500Ms) {
    EXPECT_FALSE(port.DispatchTransferError(0x0012, 'R'));  // nothing waits yet
    Send(0x21, 0x0012, true);
    port.Pump();
    const uint64_t sent = port.Writes().back().time;
    EXPECT_TRUE(port.DispatchTransferError(0x0012, 'R'));
    clock.Set(sent + 499);
    EXPECT_EQ(port.Pump(), sent + 500);
    EXPECT_EQ(port.Writes().size(), 1u);
    clock.Advance(1);
    port.Pump();
    ASSERT_EQ(port.Writes().size(), 2u);
    EXPECT_EQ(port.Writes()[1].bytes, port.Writes()[0].bytes);
    // The reply retires the frame and hands back the recorded transfer error.
    EXPECT_EQ(port.RemoveMapReplyBlock(0x0012, {0, 0x21}), 'R');
    EXPECT_EQ(port.CountWaiting(), 0u);
    EXPECT_EQ(log.CountEnding(" erase!"), 1u);
}

TEST_F(PortEngine, ReplyDuringTheLastWriteDropsTheFrameWithoutResend) {
    Send(0x30, 0x0012, true, 106);  // two fragments on HID
    int calls = 0;
    port.before_write = [&] {
        if (++calls == 2) {
            EXPECT_EQ(port.RemoveMapReplyBlock(0x0012, {0, 0x30}), 0);
        }
    };
    port.Pump();
    ASSERT_EQ(port.Writes().size(), 1u);
    clock.Advance(50);
    port.Pump();
    ASSERT_EQ(port.Writes().size(), 2u);
    EXPECT_EQ(log.CountEnding(" flag!"), 1u);
    EXPECT_EQ(log.CountEnding(" replied erase!"), 1u);
    EXPECT_EQ(port.CountWaiting(), 0u);
    clock.Advance(60000);
    port.Pump();
    EXPECT_EQ(port.Writes().size(), 2u);
    EXPECT_EQ(LinkSingletons::BuffersInUse(), 0u);
}

TEST_F(PortEngine, WaitingFrameBlocksTheNextFrameForTheSameModule) {
    Send(0x10, 0x000A, true);
    Send(0x11, 0x000A, true);
    port.Pump();
    // Every pass sends the waiting frame again while the second one blocks the queue.
    for (int pass = 0; pass < 4; ++pass) {
        clock.Advance(50);
        port.Pump();
    }
    std::vector<RecordingPort::Written> writes = port.Writes();
    ASSERT_EQ(writes.size(), 5u);
    for (const auto& w : writes)
        EXPECT_EQ(CodeOf(w), 0x10);
    EXPECT_EQ(log.CountEnding(" timeout max resend erase!"), 1u);
    clock.Advance(50);
    port.Pump();
    writes = port.Writes();
    ASSERT_EQ(writes.size(), 6u);
    EXPECT_EQ(CodeOf(writes[5]), 0x11);
}

TEST_F(PortEngine, ReplyToTheWaitingFrameUnblocksTheQueue) {
    Send(0x10, 0x000A, true);
    Send(0x11, 0x000A, true);
    Send(0x12, 0x000B, true);
    port.Pump();
    clock.Advance(50);
    port.Pump();  // resent once while 0x11 blocks
    EXPECT_EQ(port.RemoveMapReplyBlock(0x000A, {0, 0x10}), 0);
    port.Pump();  // the reply ends the pacing wait: no time needs to pass
    clock.Advance(50);
    port.Pump();
    std::vector<unsigned char> codes;
    for (const auto& w : port.Writes())
        codes.push_back(CodeOf(w));
    EXPECT_EQ(codes, (std::vector<unsigned char>{0x10, 0x10, 0x11, 0x12}));
    EXPECT_EQ(port.CountWaiting(), 2u);
}

TEST_F(PortEngine, UntrackedFramesGoOutInOrderOnceAndAreReleased) {
    Send(0x01, 0x0012, false);
    Send(0x02, 0x0000, true);  // acknowledged, but to no single module: never tracked
    Send(0x03, 0x0013, false, 106);
    for (int pass = 0; pass < 10; ++pass) {
        port.Pump();
        clock.Advance(50);
    }
    std::vector<unsigned char> codes;
    for (const auto& w : port.Writes())
        codes.push_back(CodeOf(w));
    EXPECT_EQ(codes, (std::vector<unsigned char>{0x01, 0x02, 0x03, 0x03}));
    EXPECT_EQ(port.CountQueued(), 0u);
    EXPECT_EQ(port.CountWaiting(), 0u);
    EXPECT_EQ(LinkSingletons::BuffersInUse(), 0u);
    clock.Advance(60000);
    port.Pump();
    EXPECT_EQ(port.Writes().size(), 4u);
}

TEST_F(PortEngine, PacingKeepsTheLineQuiet50MsUnlessAReplyComes) {
    Send(0x01, 0x0012, false);
    Send(0x02, 0x0012, false);
    const uint64_t start = LinkClock::Now();
    EXPECT_EQ(port.Pump(), start + 50);
    clock.Advance(49);
    EXPECT_EQ(port.Pump(), start + 50);
    EXPECT_EQ(port.Writes().size(), 1u);
    clock.Advance(1);
    port.Pump();
    ASSERT_EQ(port.Writes().size(), 2u);
    EXPECT_EQ(port.Writes()[1].time - port.Writes()[0].time, 50u);
    clock.Advance(50);
    EXPECT_EQ(port.Pump(), Port::scm_no_deadline) << "nothing left: only an event wakes it";
}

TEST_F(PortEngine, FailingWritesRetryTheSameBufferAndHoldBackTheRest) {
    Send(0x01, 0x0012, false);
    Send(0x02, 0x0012, false);
    port.fail = true;
    for (int pass = 0; pass < 5; ++pass)
        EXPECT_EQ(port.WriteStep(), LinkClock::Now() + Port::scm_retry_write);
    EXPECT_EQ(log.Count("WritePort failed!"), 5u);
    EXPECT_EQ(port.CountQueued(), 2u);
    port.fail = false;
    port.Pump();
    clock.Advance(50);
    port.Pump();
    ASSERT_EQ(port.Writes().size(), 2u);
    EXPECT_EQ(CodeOf(port.Writes()[0]), 0x01);
    EXPECT_EQ(CodeOf(port.Writes()[1]), 0x02);
}

TEST_F(PortEngine, EmptyFrameListIsLoggedAndQueuesNothing) {
    port.Write({}, 0x0012, true);
    EXPECT_EQ(log.Count("list_frame empty!"), 1u);
    EXPECT_EQ(port.CountQueued(), 0u);
    EXPECT_EQ(port.WriteStep(), Port::scm_no_deadline);
    // The queue still works behind it.
    Send(0x05, 0x0012, false);
    port.Pump();
    EXPECT_EQ(port.Writes().size(), 1u);
}

TEST_F(PortEngine, ReplyMatchingComparesSystemBitAndCodeOnly) {
    Send(0x51, 0x0012, true, 1, Base::Set);
    port.Pump();
    EXPECT_EQ(port.RemoveMapReplyBlock(0x0013, {0, 0x51}), 0);             // other module
    EXPECT_EQ(port.RemoveMapReplyBlock(0x0012, {Base::System, 0x51}), 0);  // System differs
    EXPECT_EQ(port.RemoveMapReplyBlock(0x0012, {0, 0x52}), 0);             // code differs
    EXPECT_EQ(port.CountWaiting(), 1u);
    EXPECT_EQ(port.RemoveMapReplyBlock(0x0012, {Base::Fragment, 0x51}), 0);  // Set not compared
    EXPECT_EQ(port.CountWaiting(), 0u);
}

TEST_F(PortEngine, KeepAliveTimerRunsWhenIdleAndCanBeBroughtForwardOnce) {
    int cycles = 0;
    port.SetKeepAlive(10000, [&] { ++cycles; });
    EXPECT_EQ(port.WriteStep(), 0u);  // last firing at 0: due at once
    EXPECT_EQ(cycles, 1);
    EXPECT_EQ(port.WriteStep(), LinkClock::Now() + 10000);
    port.EarlyKeepAliveOnce(3000);
    EXPECT_EQ(port.WriteStep(), LinkClock::Now() + 3000);
    clock.Advance(2999);
    port.WriteStep();
    EXPECT_EQ(cycles, 1);
    clock.Advance(1);
    port.WriteStep();
    EXPECT_EQ(cycles, 2);
    clock.Advance(3000);  // the early period was used once
    port.WriteStep();
    EXPECT_EQ(cycles, 2);
    clock.Advance(7000);
    port.WriteStep();
    EXPECT_EQ(cycles, 3);
}

// The write thread runs on the same link clock: moving the clock is all a resend needs.
TEST_F(PortEngine, WriteThreadResendsWhenTheLinkClockMoves) {
    ASSERT_TRUE(port.Start(0));
    Send(0x21, 0x0012, true);
    ASSERT_TRUE(port.WaitWrites(1));
    // Moved in steps: the engine stamps the transmission's end after the write returns.
    for (int step = 0; step < 100 && port.Writes().size() < 2; ++step) {
        clock.Advance(250);
        port.WakeWrite();  // the clock wakes the link's own port; this one is a test double
        port.WaitWrites(2, 20);
    }
    ASSERT_TRUE(port.WaitWrites(2));
    const uint64_t gap = port.Writes()[1].time - port.Writes()[0].time;
    EXPECT_GE(gap, Port::scm_resend_timeout);
    EXPECT_LT(gap, 2 * Port::scm_resend_timeout);
    port.Stop();
}

// A frame to an idle line leaves before Write returns, on the writer's own thread; the pacing
// still holds: the next frame waits for the interval and goes out on the write thread.
TEST_F(PortEngine, FrameToAnIdleLineLeavesAtOnceAndPacingStillHolds) {
    ASSERT_TRUE(port.Start(0));
    Send(0x21, 0x0012, false);
    ASSERT_EQ(port.Writes().size(), 1u);
    EXPECT_EQ(port.Writes()[0].thread, std::this_thread::get_id());
    Send(0x22, 0x0012, false);
    EXPECT_EQ(port.Writes().size(), 1u) << "the line is quiet for 50 ms after a write";
    clock.Advance(49);
    port.WakeWrite();
    EXPECT_EQ(port.Writes().size(), 1u);
    clock.Advance(1);
    port.WakeWrite();
    ASSERT_TRUE(port.WaitWrites(2));
    EXPECT_NE(port.Writes()[1].thread, std::this_thread::get_id());
    EXPECT_EQ(port.Writes()[1].time - port.Writes()[0].time, 50u);
    port.Stop();
}

// While the module is away the queue fills up to its bound; beyond it writes are refused (the
// link reports busy), logged once per episode, and nothing already queued is lost or reordered.
TEST_F(PortEngine, FullSendQueueRefusesNewMessagesAndKeepsWhatItHolds) {
    port.fail = true;
    auto write = [&](unsigned char code) {
        Base::AddressGroup group = {1, {0x0012}};
        FrameList frames;
        EXPECT_EQ(Encode({0, code}, &code, 1, 0xFFFF, &group, frames), Success);
        return port.Write(std::move(frames), 0x0012, false);
    };
    for (size_t i = 0; i < Port::scm_max_queued; ++i)
        ASSERT_TRUE(write(static_cast<unsigned char>(i)));
    port.WriteStep();  // the first one is being tried
    EXPECT_FALSE(write(0xF0));
    EXPECT_FALSE(write(0xF1));
    EXPECT_EQ(log.Count("send queue full (1024 frames), refusing writes!"), 1u);
    EXPECT_EQ(port.CountQueued(), Port::scm_max_queued);
    EXPECT_EQ(LinkSingletons::BuffersInUse(), Port::scm_max_queued) << "refused frames released";

    port.fail = false;
    for (size_t i = 0; i < Port::scm_max_queued; ++i) {
        port.Pump();
        clock.Advance(50);
    }
    const auto writes = port.Writes();
    ASSERT_EQ(writes.size(), Port::scm_max_queued);
    for (size_t i = 0; i < writes.size(); ++i)
        ASSERT_EQ(CodeOf(writes[i]), static_cast<unsigned char>(i));
    EXPECT_TRUE(write(0x01));
    EXPECT_EQ(log.Count("send queue accepts writes again"), 1u);
    EXPECT_FALSE(port.Write({}, 0x0012, false)) << "an empty list is refused too";
}

// The write thread sleeps on the resend deadline; a step of the clock (the board sets its clock
// after boot) must not leave the due resend waiting on the stale deadline.
TEST_F(PortEngine, ClockStepWakesTheWriteThreadForADueResend) {
    ASSERT_TRUE(port.Start(0));
    Send(0x21, 0x0012, true);
    ASSERT_TRUE(port.WaitWrites(1));
    // The clock jumps an hour ahead; jumped again until the resend shows, because the thread
    // stamps the end of the first transmission only after the write returns.
    auto jump_until = [&](size_t writes, int64_t ms) {
        for (int i = 0; i < 40 && port.Writes().size() < writes; ++i) {
            clock.Set(LinkClock::Now() + ms);
            port.WakeWrite();  // what the kernel's timer cancellation does for the wall clock
            port.WaitWrites(writes, 50);
        }
        return port.WaitWrites(writes, 10);
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(port.Writes().size(), 1u);
    ASSERT_TRUE(jump_until(2, 3600 * 1000)) << "the resend waited on the stale deadline";
    // And set back: every waiting frame counts as due rather than none.
    ASSERT_TRUE(jump_until(3, -7200 * 1000));
    port.Stop();
}

}  // namespace
