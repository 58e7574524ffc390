#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

namespace UtilityTool {

// The one way a thread of the service waits: for watched descriptors, for a wake-up from another
// thread, or for a deadline, whichever comes first. Between events the thread sleeps in the
// kernel; nothing polls on a fixed tick.
//
// Deadlines on the wall clock are kept by a timer that the kernel cancels when the clock is set,
// so a clock step (the board sets its clock after boot) ends the wait and the caller recomputes
// what is due instead of sleeping on a stale deadline.
class Poller {
public:
    static constexpr int scm_forever = -1;

    // The timer behind WaitUntilWall. The system's is a timerfd on the wall clock that a clock
    // step cancels; tests put in one they cancel themselves, so a step is tested without setting
    // the machine's clock.
    class WallTimer {
    public:
        virtual ~WallTimer() = default;
        // The descriptor that turns readable when the timer expires or is cancelled (-1: none).
        virtual int Fd() const = 0;
        // Arms the timer for `deadline_ms` (milliseconds since the epoch); false on failure.
        virtual bool Arm(uint64_t deadline_ms) = 0;
        // After Fd() was reported readable: consumes the event; true when a clock step
        // cancelled the timer rather than the deadline being reached.
        virtual bool Acknowledge() = 0;
    };

    // `timer` null: the system's wall-clock timer.
    explicit Poller(WallTimer* timer = nullptr);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Watches `fd` for `events` (POLLIN by default) from the next Wait on. Watching a descriptor
    // again replaces its events. Only the waiting thread changes the watched set.
    void Watch(int fd, short events = POLLIN);
    void Unwatch(int fd);
    void UnwatchAll();

    // Ends a Wait in progress, or the next one, at once. Any thread; async-signal-safe.
    void Wake();

    // Waits at most `timeout_ms` (scm_forever: no limit). Returns the number of watched
    // descriptors that are ready (0: timeout or woken), -1 on a failure of the wait itself.
    int Wait(int timeout_ms);
    // Waits until the wall clock (milliseconds since the epoch) reaches `deadline_ms`; a step of
    // the clock ends the wait early. Same results as Wait.
    int WaitUntilWall(uint64_t deadline_ms);

    // After a Wait: the events reported for `fd` (0 when none or not watched).
    short Ready(int fd) const;
    // After a Wait: the i-th watched descriptor and its reported events.
    size_t CountWatched() const { return m_fds.size() - scm_own; }
    int WatchedFd(size_t i) const { return m_fds[i + scm_own].fd; }
    short WatchedEvents(size_t i) const { return m_fds[i + scm_own].revents; }
    // Whether the last Wait ended because of Wake (cleared by the next Wait).
    bool WasWoken() const { return m_woken; }
    // Whether the last WaitUntilWall ended because the wall clock was set (cleared by the next
    // Wait): the deadline may not have come, the caller looks at the clock again.
    bool WasClockStepped() const { return m_stepped; }

private:
    // Slots 0 and 1 of m_fds: the wake-up event and the wall-clock timer.
    static constexpr size_t scm_own = 2;

    // How the owner sleeps, for Wake: a wait on nothing but a wake-up sleeps on a futex (one
    // system call to sleep, one to wake), a wait that watches descriptors or a timer in poll with
    // the wake-up event among them.
    enum Sleep : int { scm_awake = 0, scm_sleep_futex = 1, scm_sleep_poll = 2 };

    int WaitFor(int timeout_ms);
    // One sleep of at most `timeout_ms`; returns what poll returns (0 on a futex wake-up).
    int SleepOnce(int timeout_ms);
    // Takes a pending wake-up; true when there was one.
    bool TakeWake();

    std::vector<struct pollfd> m_fds;
    int m_fd_wake = -1;
    // Set by Wake, taken by the owner; also the futex word the owner sleeps on.
    std::atomic<uint32_t> m_wake_pending{0};
    std::atomic<int> m_sleep{scm_awake};
    WallTimer* mp_timer = nullptr;
    bool m_own_timer = false;
    bool m_woken = false;
    bool m_stepped = false;
};

}  // namespace UtilityTool
