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

// Standard output stays in its buffer while a thread works and leaves when the thread is about to
// wait: a check that does not wait (timeout 0) keeps it, a wait sends it.
TEST(Poller, AWaitSendsOutWhatStandardOutputHolds) {
    if (__flbf(stdout))
        GTEST_SKIP() << "standard output is not fully buffered here (a terminal)";
    fflush(stdout);
    int pipe_out[2];
    ASSERT_EQ(pipe2(pipe_out, O_NONBLOCK), 0);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(pipe_out[1], STDOUT_FILENO), STDOUT_FILENO);

    auto taken = [&] {
        char text[256];
        const ssize_t n = read(pipe_out[0], text, sizeof(text));
        return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
    };
    fputs("printed while working\n", stdout);
    Poller poller;
    const std::string before = taken();
    poller.Wait(0);
    const std::string after_check = taken();
    poller.Wait(1);
    const std::string after_wait = taken();

    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(pipe_out[0]);
    close(pipe_out[1]);
    EXPECT_EQ(before, "");
    EXPECT_EQ(after_check, "");
    EXPECT_EQ(after_wait, "printed while working\n");
}

}  // namespace
