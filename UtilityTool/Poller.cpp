#include "UtilityTool/Poller.h"

#include "UtilityTool/Platform.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

namespace UtilityTool {

namespace {

// The system's wall-clock timer: a timerfd on CLOCK_REALTIME, cancelled when the clock is set.
class SystemWallTimer : public Poller::WallTimer {
public:
    SystemWallTimer() : m_fd(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC)) {}
    ~SystemWallTimer() override {
        if (m_fd != -1)
            close(m_fd);
    }
    int Fd() const override { return m_fd; }
    bool Arm(uint64_t deadline_ms) override {
        struct itimerspec when = {};
        when.it_value.tv_sec = static_cast<time_t>(deadline_ms / 1000);
        when.it_value.tv_nsec = static_cast<long>(deadline_ms % 1000) * 1000000;
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
            when.it_value.tv_nsec = 1;  // zero would disarm the timer: the deadline is long past
        return timerfd_settime(m_fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when,
                               nullptr) == 0;
    }
    bool Acknowledge() override {
        uint64_t expirations;
        return read(m_fd, &expirations, sizeof(expirations)) < 0 && errno == ECANCELED;
    }

private:
    const int m_fd;
};

}  // namespace

Poller::Poller(WallTimer* timer) : mp_timer(timer) {
    m_fd_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!mp_timer) {
        mp_timer = new SystemWallTimer();
        m_own_timer = true;
    }
    m_fds.reserve(8);
    // A descriptor of -1 is skipped by poll: the wait works, less precisely, without them.
    m_fds.push_back({m_fd_wake, POLLIN, 0});
    m_fds.push_back({-1, POLLIN, 0});
}

Poller::~Poller() {
    if (m_fd_wake != -1)
        close(m_fd_wake);
    if (m_own_timer)
        delete mp_timer;
}

void Poller::Watch(int fd, short events) {
    for (size_t i = scm_own; i < m_fds.size(); ++i) {
        if (m_fds[i].fd == fd) {
            m_fds[i].events = events;
            return;
        }
    }
    m_fds.push_back({fd, events, 0});
}

void Poller::Unwatch(int fd) {
    for (size_t i = scm_own; i < m_fds.size(); ++i) {
        if (m_fds[i].fd == fd) {
            m_fds.erase(m_fds.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

void Poller::UnwatchAll() {
    m_fds.resize(scm_own);
}

void Poller::Wake() {
    // The flag first, then how the owner sleeps: either the owner sees the flag before it
    // sleeps, or this sees it asleep and wakes it (both sides use sequentially consistent order).
    m_wake_pending.store(1);
    switch (m_sleep.load()) {
        case scm_sleep_futex:
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_wake_pending), FUTEX_WAKE_PRIVATE, 1,
                    nullptr, nullptr, 0);
            break;
        case scm_sleep_poll: {
            const uint64_t one = 1;
            if (m_fd_wake != -1 && write(m_fd_wake, &one, sizeof(one)) < 0) { /* counter full */
            }
            break;
        }
        default:
            break;  // awake: it takes the flag before it next sleeps
    }
}

bool Poller::TakeWake() {
    return m_wake_pending.exchange(0) != 0;
}

int Poller::Wait(int timeout_ms) {
    m_fds[1].fd = -1;
    return WaitFor(timeout_ms);
}

int Poller::WaitUntilWall(uint64_t deadline_ms) {
    if (mp_timer->Fd() == -1) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const uint64_t now_ms = static_cast<uint64_t>(now.tv_sec) * 1000 +
                                static_cast<uint64_t>(now.tv_nsec) / 1000000;
        const uint64_t left = deadline_ms > now_ms ? deadline_ms - now_ms : 0;
        return Wait(left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
    }
    if (!mp_timer->Arm(deadline_ms))
        return -1;
    m_fds[1].fd = mp_timer->Fd();
    const int ready = WaitFor(scm_forever);
    // Expired, or cancelled by a clock step: either way the wait is over and the caller looks
    // at the clock again.
    if (m_fds[1].revents)
        m_stepped = mp_timer->Acknowledge();
    return ready;
}

int Poller::SleepOnce(int timeout_ms) {
    const bool only_wake = m_fds.size() == scm_own && m_fds[1].fd == -1;
    m_sleep.store(only_wake ? scm_sleep_futex : scm_sleep_poll);
    int ready = 0;
    if (TakeWake()) {
        m_woken = true;
    } else if (only_wake) {
        struct timespec limit;
        if (timeout_ms >= 0) {
            limit.tv_sec = timeout_ms / 1000;
            limit.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000;
        }
        // Sleeps only while no wake-up is pending; a wake-up, the time running out or a signal
        // all end it the same way.
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_wake_pending), FUTEX_WAIT_PRIVATE, 0,
                timeout_ms >= 0 ? &limit : nullptr, nullptr, 0);
    } else {
        ready = poll(m_fds.data(), m_fds.size(), timeout_ms);
    }
    m_sleep.store(scm_awake);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if (ready > 0 && m_fds[0].revents) {
        uint64_t count;  // the event only wakes poll; the flag says whether a wake-up is pending
        if (read(m_fd_wake, &count, sizeof(count)) < 0) { /* drained by an earlier wait */
        }
        --ready;
    }
    if (ready > 0 && m_fds[1].revents)
        --ready;
    if (TakeWake())
        m_woken = true;
    return ready;
}

int Poller::WaitFor(int timeout_ms) {
    m_woken = false;
    m_stepped = false;
    // Kept finer than milliseconds: the rest of a wait cut short for the output is rounded up,
    // so the whole wait never ends before the caller's time.
    using SteadyClock = std::chrono::steady_clock;
    const SteadyClock::time_point deadline =
        SteadyClock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        for (struct pollfd& entry : m_fds)
            entry.revents = 0;
        // Standard output is sent before a sleep would keep it longer than its delay.
        int wait = timeout_ms;
        if (timeout_ms != 0) {
            const int due = Platform::FlushOutDue();
            if (due >= 0 && (wait < 0 || due < wait))
                wait = due;
        }
        const int ready = SleepOnce(wait);
        if (ready != 0 || m_woken || m_fds[1].revents || timeout_ms == 0)
            return ready;
        // Nothing for the caller yet (the output was due, a stale wake-up event, a signal): the
        // wait goes on for what is left of the caller's time.
        if (timeout_ms > 0) {
            const int64_t left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            if (left <= 0) {
                // A sleep cut short for the output may end past the caller's time on a busy
                // machine: the output, due by now, still leaves before the wait returns.
                Platform::FlushOutDue();
                return 0;
            }
            timeout_ms = static_cast<int>(left);
        }
    }
}

short Poller::Ready(int fd) const {
    for (size_t i = scm_own; i < m_fds.size(); ++i) {
        if (m_fds[i].fd == fd)
            return m_fds[i].revents;
    }
    return 0;
}

}  // namespace UtilityTool
