#include "UtilityTool/Poller.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace UtilityTool {

Poller::Poller() {
    m_fd_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_fd_timer = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    m_fds.reserve(8);
    // A descriptor of -1 is skipped by poll: the wait works, less precisely, without them.
    m_fds.push_back({m_fd_wake, POLLIN, 0});
    m_fds.push_back({-1, POLLIN, 0});
}

Poller::~Poller() {
    if (m_fd_wake != -1)
        close(m_fd_wake);
    if (m_fd_timer != -1)
        close(m_fd_timer);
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
    const uint64_t one = 1;
    if (m_fd_wake != -1 && write(m_fd_wake, &one, sizeof(one)) < 0) { /* counter full: pending */
    }
}

int Poller::Wait(int timeout_ms) {
    m_fds[1].fd = -1;
    return WaitFor(timeout_ms);
}

int Poller::WaitUntilWall(uint64_t deadline_ms) {
    if (m_fd_timer == -1) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const uint64_t now_ms = static_cast<uint64_t>(now.tv_sec) * 1000 +
                                static_cast<uint64_t>(now.tv_nsec) / 1000000;
        const uint64_t left = deadline_ms > now_ms ? deadline_ms - now_ms : 0;
        return Wait(left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
    }
    struct itimerspec when = {};
    when.it_value.tv_sec = static_cast<time_t>(deadline_ms / 1000);
    when.it_value.tv_nsec = static_cast<long>(deadline_ms % 1000) * 1000000;
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
        when.it_value.tv_nsec = 1;  // zero would disarm the timer: the deadline is long past
    if (timerfd_settime(m_fd_timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) !=
        0)
        return -1;
    m_fds[1].fd = m_fd_timer;
    const int ready = WaitFor(scm_forever);
    // Expired or cancelled by a clock step (read fails with ECANCELED): either way the wait is
    // over and the caller looks at the clock again.
    uint64_t expirations;
    if (m_fds[1].revents && read(m_fd_timer, &expirations, sizeof(expirations)) < 0) {
    }
    return ready;
}

int Poller::WaitFor(int timeout_ms) {
    m_woken = false;
    for (struct pollfd& entry : m_fds)
        entry.revents = 0;
    int ready = poll(m_fds.data(), m_fds.size(), timeout_ms);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if (m_fds[0].revents) {
        uint64_t count;
        if (read(m_fd_wake, &count, sizeof(count)) < 0) { /* drained by an earlier wait */
        }
        m_woken = true;
        --ready;
    }
    if (m_fds[1].revents)
        --ready;
    return ready;
}

short Poller::Ready(int fd) const {
    for (size_t i = scm_own; i < m_fds.size(); ++i) {
        if (m_fds[i].fd == fd)
            return m_fds[i].revents;
    }
    return 0;
}

}  // namespace UtilityTool
