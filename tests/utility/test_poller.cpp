// The waiting primitive: readiness, wake-ups that are never lost, deadlines on the wall clock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "UtilityTool/Platform.h"
#include "UtilityTool/Poller.h"

namespace {

using UtilityTool::Poller;
using Clock = std::chrono::steady_clock;

uint64_t WallMs() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
}

TEST(Poller, ReportsTheReadyDescriptorOnly) {
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    Poller poller;
    poller.Watch(a[0]);
    poller.Watch(b[0]);
    ASSERT_EQ(write(b[1], "x", 1), 1);
    EXPECT_EQ(poller.Wait(Poller::scm_forever), 1);
    EXPECT_EQ(poller.Ready(a[0]), 0);
    EXPECT_TRUE(poller.Ready(b[0]) & POLLIN);
    EXPECT_FALSE(poller.WasWoken());
    poller.Unwatch(b[0]);
    EXPECT_EQ(poller.Wait(0), 0) << "an unwatched descriptor no longer counts";
    for (int fd : {a[0], a[1], b[0], b[1]})
        close(fd);
}

// A wake-up given before the wait begins ends the next wait at once (no lost wake-up), and is
// used up by it.
TEST(Poller, WakeBeforeOrDuringAWaitEndsIt) {
    Poller poller;
    poller.Wake();
    poller.Wake();
    const auto start = Clock::now();
    EXPECT_EQ(poller.Wait(Poller::scm_forever), 0);
    EXPECT_TRUE(poller.WasWoken());
    EXPECT_EQ(poller.Wait(0), 0);
    EXPECT_FALSE(poller.WasWoken()) << "both wake-ups were used by one wait";

    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        poller.Wake();
    });
    EXPECT_EQ(poller.WaitUntilWall(WallMs() + 60000), 0);
    EXPECT_TRUE(poller.WasWoken());
    waker.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

// A wait on nothing but wake-ups sleeps differently from one that watches a descriptor; in both,
// wake-ups racing with the start of the waits are never lost: a ping-pong of many rounds, each
// side waking the other and waiting for its answer, finishes.
TEST(Poller, WakeUpsRacingWithWaitsAreNeverLost) {
    for (const bool watch : {false, true}) {
        SCOPED_TRACE(watch ? "watching a descriptor" : "wake-ups only");
        int unused[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, unused), 0);
        Poller ping, pong;
        if (watch) {
            ping.Watch(unused[0]);
            pong.Watch(unused[0]);
        }
        constexpr int scl_rounds = 5000;
        std::atomic<int> turn{0};
        std::thread other([&] {
            for (int i = 0; i < scl_rounds; ++i) {
                while (turn.load() % 2 == 0)
                    pong.Wait(Poller::scm_forever);
                turn.fetch_add(1);
                ping.Wake();
            }
        });
        for (int i = 0; i < scl_rounds; ++i) {
            turn.fetch_add(1);
            pong.Wake();
            while (turn.load() % 2 == 1)
                ping.Wait(Poller::scm_forever);
        }
        other.join();
        EXPECT_EQ(turn.load(), 2 * scl_rounds);
        close(unused[0]);
        close(unused[1]);
    }
}

TEST(Poller, WallDeadlineEndsTheWaitNotBefore) {
    Poller poller;
    const uint64_t deadline = WallMs() + 30;
    EXPECT_EQ(poller.WaitUntilWall(deadline), 0);
    EXPECT_GE(WallMs(), deadline);
    EXPECT_FALSE(poller.WasWoken());
    // A deadline in the past (or at 0) returns at once.
    EXPECT_EQ(poller.WaitUntilWall(WallMs() - 1000), 0);
    EXPECT_EQ(poller.WaitUntilWall(0), 0);
}

// A wall timer the test cancels as a clock step would: its descriptor turns readable and the
// event reads as a cancellation, while the armed deadline is still far ahead.
class StepTimer : public Poller::WallTimer {
public:
    StepTimer() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~StepTimer() override { close(m_fd); }
    int Fd() const override { return m_fd; }
    bool Arm(uint64_t deadline_ms) override {
        armed = deadline_ms;
        return true;
    }
    bool Acknowledge() override {
        uint64_t count;
        return read(m_fd, &count, sizeof(count)) == sizeof(count);
    }
    void Step() {
        const uint64_t one = 1;
        ASSERT_EQ(write(m_fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    }
    std::atomic<uint64_t> armed{0};

private:
    const int m_fd;
};

// A step of the wall clock ends a wait on a far deadline at once and says so; the next wait arms
// the timer again from the caller's recomputed deadline.
TEST(Poller, ClockStepEndsAWallWaitAndIsReported) {
    StepTimer timer;
    Poller poller(&timer);
    const uint64_t far = WallMs() + 3600 * 1000;
    std::thread stepper([&] {
        while (timer.armed.load() == 0)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        timer.Step();
    });
    const auto start = Clock::now();
    EXPECT_EQ(poller.WaitUntilWall(far), 0);
    stepper.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "waited on the stale deadline";
    EXPECT_EQ(timer.armed.load(), far);
    EXPECT_TRUE(poller.WasClockStepped());
    EXPECT_FALSE(poller.WasWoken());

    timer.armed = 0;
    poller.Wake();
    EXPECT_EQ(poller.WaitUntilWall(far + 1), 0);
    EXPECT_EQ(timer.armed.load(), far + 1);
    EXPECT_FALSE(poller.WasClockStepped()) << "a wake-up is not a step";
    EXPECT_TRUE(poller.WasWoken());
}

// The system's timer: a deadline that comes is not a step.
TEST(Poller, ReachedWallDeadlineIsNotAClockStep) {
    Poller poller;
    EXPECT_EQ(poller.WaitUntilWall(WallMs() + 5), 0);
    EXPECT_FALSE(poller.WasClockStepped());
}

// Standard output stays in its buffer while a thread works and leaves within its delay once
// threads wait: a check that does not wait (timeout 0) keeps it, a thread that sleeps for good
// still sends it on time, and a wait that is cut short for it goes on for the caller's time.
class StdoutToPipe {
public:
    StdoutToPipe() {
        fflush(stdout);
        m_ok = pipe2(m_pipe, O_NONBLOCK) == 0 && (m_saved = dup(STDOUT_FILENO)) >= 0 &&
               dup2(m_pipe[1], STDOUT_FILENO) == STDOUT_FILENO;
    }
    ~StdoutToPipe() {
        fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        close(m_pipe[0]);
        close(m_pipe[1]);
    }
    bool Ok() const { return m_ok; }
    // What arrives on the pipe within `timeout_ms` (empty when nothing does).
    std::string TakenWithin(int timeout_ms) {
        struct pollfd readable = {m_pipe[0], POLLIN, 0};
        return poll(&readable, 1, timeout_ms) > 0 ? Taken() : std::string();
    }
    std::string Taken() {
        char text[256];
        const ssize_t n = read(m_pipe[0], text, sizeof(text));
        return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
    }

private:
    int m_pipe[2] = {-1, -1};
    int m_saved = -1;
    bool m_ok = false;
};

TEST(Poller, WaitingThreadsSendStandardOutputWithinItsDelay) {
    if (__flbf(stdout))
        GTEST_SKIP() << "standard output is not fully buffered here (a terminal)";
    namespace Platform = UtilityTool::Platform;
    using std::chrono::milliseconds;
    // Looked at once standard output is back: a failure printed while it goes to the pipe
    // would be lost.
    std::string after_check, taken, second;
    Clock::duration to_send{}, timed_wait{};
    int timed_result = -1;
    {
        StdoutToPipe out;
        ASSERT_TRUE(out.Ok());
        fputs("printed while working\n", stdout);
        Poller checker;
        checker.Wait(0);
        after_check = out.Taken();

        // A thread that sleeps until woken sends it within the delay.
        Poller sleeper;
        std::thread thread([&] { sleeper.Wait(Poller::scm_forever); });
        const auto start = Clock::now();
        taken = out.TakenWithin(2000);
        to_send = Clock::now() - start;
        sleeper.Wake();
        thread.join();

        // A timed wait cut short for the output still lasts its whole time, and reports a
        // timeout.
        fputs("second\n", stdout);
        const auto begin = Clock::now();
        timed_result = checker.Wait(3 * Platform::scg_delay_flush_out_ms);
        timed_wait = Clock::now() - begin;
        second = out.Taken();
    }
    EXPECT_EQ(after_check, "");
    EXPECT_EQ(taken, "printed while working\n");
    EXPECT_LT(to_send, milliseconds(Platform::scg_delay_flush_out_ms * 50));
    EXPECT_EQ(timed_result, 0);
    EXPECT_GE(timed_wait, milliseconds(3 * Platform::scg_delay_flush_out_ms));
    EXPECT_EQ(second, "second\n");
}

}  // namespace
