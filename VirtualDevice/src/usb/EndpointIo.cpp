/*
 * Carries one transfer at a time on an endpoint descriptor for one thread. Each call picks one of
 * two paths: waiting on the descriptor itself (socket nodes, and always for WriteWhenReady), or
 * kernel asynchronous I/O whose completion raises an eventfd. Both paths wait on the caller's
 * poller. The running flag is looked at only when a wait returns with nothing ready, which is how
 * a wake-up ends a transfer with scm_stopped. The asynchronous context and eventfd are made on
 * first use and kept, and m_request holds the single request in flight, so each transfer is
 * finished or cancelled before the next one reuses it.
 */
#include "VirtualDevice/src/usb/EndpointIo.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "UtilityTool/Platform.h"

namespace Usb {

namespace {

// The kernel's asynchronous I/O calls; the C library has no wrappers for them.
int IoSetup(unsigned count, aio_context_t* context) {
    return static_cast<int>(syscall(SYS_io_setup, count, context));
}
int IoDestroy(aio_context_t context) {
    return static_cast<int>(syscall(SYS_io_destroy, context));
}
int IoSubmit(aio_context_t context, long count, struct iocb** requests) {
    return static_cast<int>(syscall(SYS_io_submit, context, count, requests));
}
int IoCancel(aio_context_t context, struct iocb* request, struct io_event* result) {
    return static_cast<int>(syscall(SYS_io_cancel, context, request, result));
}
int IoGetEvents(aio_context_t context, long least, long most, struct io_event* events,
                struct timespec* timeout) {
    return static_cast<int>(syscall(SYS_io_getevents, context, least, most, events, timeout));
}

// How long a cancelled transfer may take to come back before it is given up; the gadget file
// system returns a cancelled request at once.
constexpr long scg_cancel_wait_ms = 1000;

}  // namespace

// The context goes first: its destruction waits for outstanding requests, which signal m_fd_done,
// so the eventfd is closed only after that.
EndpointIo::~EndpointIo() {
    // Destroying the context cancels whatever is still submitted and waits for it.
    if (m_context)
        IoDestroy(m_context);
    if (m_fd_done != -1)
        close(m_fd_done);
}

ssize_t EndpointIo::Read(int fd, void* buffer, size_t size, UtilityTool::Poller& poller,
                         const std::atomic<uint32_t>& running) {
    return Transfer(true, fd, buffer, size, poller, running);
}

ssize_t EndpointIo::Write(int fd, const void* data, size_t size, UtilityTool::Poller& poller,
                          const std::atomic<uint32_t>& running) {
    // The write paths only hand the buffer to send, write or an IOCB_CMD_PWRITE request; the cast
    // just lets both directions share one signature.
    return Transfer(false, fd, const_cast<void*>(data), size, poller, running);
}

ssize_t EndpointIo::Transfer(bool read, int fd, void* buffer, size_t size,
                             UtilityTool::Poller& poller, const std::atomic<uint32_t>& running) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // The path is chosen per call, so m_used_async describes only the most recent Read or Write,
    // not the endpoint in general.
    if (UtilityTool::Platform::IsSocket(fd)) {
        m_used_async = false;
        return TransferPolled(read, fd, buffer, size, poller, running);
    }
    m_used_async = true;
    return TransferAsync(read, fd, buffer, size, poller, running);
}

ssize_t EndpointIo::WriteWhenReady(int fd, const void* data, size_t size,
                                   UtilityTool::Poller& poller,
                                   const std::atomic<uint32_t>& running) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return TransferPolled(false, fd, const_cast<void*>(data), size, poller, running);
}

ssize_t EndpointIo::TransferPolled(bool read, int fd, void* buffer, size_t size,
                                   UtilityTool::Poller& poller,
                                   const std::atomic<uint32_t>& running) {
    // The watch set is rebuilt each time because an earlier transfer may have left this poller
    // watching the eventfd or another descriptor.
    poller.UnwatchAll();
    poller.Watch(fd, read ? POLLIN : POLLOUT);
    for (;;) {
        const int ready = poller.Wait(UtilityTool::Poller::scm_forever);
        if (ready < 0)
            return -1;
        // Nothing ready means the wait ended without data, as after a wake-up; the transfer ends
        // with scm_stopped only when running is 0, otherwise it waits again.
        if (ready == 0) {
            if (!running.load())
                return scm_stopped;
            continue;
        }
        const short events = poller.Ready(fd);
        // Sockets use MSG_DONTWAIT, so readiness that vanished between wait and call gives EAGAIN
        // and loops instead of blocking; MSG_NOSIGNAL keeps a gone peer from raising SIGPIPE.
        const bool socket = UtilityTool::Platform::IsSocket(fd);
        ssize_t n;
        if (socket)
            n = read ? recv(fd, buffer, size, MSG_DONTWAIT)
                     : send(fd, buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        else
            n = read ? ::read(fd, buffer, size) : ::write(fd, buffer, size);
        // Any other failure, and any count including a short one, is returned unchanged.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        // End of the stream: the host side went away, as a vanished device does.
        if (socket && read && n == 0 && size > 0 && (events & (POLLHUP | POLLRDHUP))) {
            errno = ENODEV;
            return -1;
        }
        return n;
    }
}

// Once the context exists, later calls return at once. If IoSetup fails, the eventfd is kept, so a
// retry only repeats the context setup; one slot fits the single request in flight.
bool EndpointIo::SetUpAsync() {
    if (m_context)
        return true;
    if (m_fd_done == -1)
        m_fd_done = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd_done == -1)
        return false;
    aio_context_t context = 0;
    if (IoSetup(1, &context) != 0)
        return false;
    m_context = context;
    return true;
}

ssize_t EndpointIo::TransferAsync(bool read, int fd, void* buffer, size_t size,
                                  UtilityTool::Poller& poller,
                                  const std::atomic<uint32_t>& running) {
    if (!SetUpAsync())
        return -1;
    // Zeroing clears every field of the previous request (offset, flags); IOCB_FLAG_RESFD makes
    // the completion add to m_fd_done, the descriptor the poller waits on.
    m_request = {};
    m_request.aio_fildes = static_cast<uint32_t>(fd);
    m_request.aio_lio_opcode = read ? IOCB_CMD_PREAD : IOCB_CMD_PWRITE;
    m_request.aio_buf = reinterpret_cast<uintptr_t>(buffer);
    m_request.aio_nbytes = size;
    m_request.aio_flags = IOCB_FLAG_RESFD;
    m_request.aio_resfd = static_cast<uint32_t>(m_fd_done);
    struct iocb* requests[1] = {&m_request};
    // Unless exactly one request was queued, the call fails with errno from the system call and
    // nothing is left to cancel.
    if (IoSubmit(m_context, 1, requests) != 1)
        return -1;

    poller.UnwatchAll();
    poller.Watch(m_fd_done, POLLIN);
    for (;;) {
        struct io_event done = {};
        struct timespec now = {0, 0};
        // The completion may already be there (a submission that failed at once completes
        // before io_submit returns).
        const int got = IoGetEvents(m_context, 0, 1, &done, &now);
        if (got == 1) {
            uint64_t count;
            // Resetting the eventfd counter keeps the next transfer's wait from returning at once
            // on this signal; EAGAIN from the non-blocking eventfd is harmless.
            if (::read(m_fd_done, &count, sizeof(count)) < 0) { /* already drained */
            }
            // A res of -N becomes errno N with result -1; a non-negative res is the byte count, 0
            // included.
            if (done.res < 0) {
                errno = static_cast<int>(-done.res);
                return -1;
            }
            return static_cast<ssize_t>(done.res);
        }
        // errno is saved before CancelAsync, whose own system calls may overwrite it.
        if (got < 0 && errno != EINTR) {
            const int error = errno;
            CancelAsync(fd);
            errno = error;
            return -1;
        }
        const int ready = poller.Wait(UtilityTool::Poller::scm_forever);
        if (ready < 0) {
            const int error = errno;
            CancelAsync(fd);
            errno = error;
            return -1;
        }
        // A positive result (the eventfd fired), or 0 while running is still set, goes round to
        // collect the completion or wait again.
        if (ready == 0 && !running.load()) {
            CancelAsync(fd);
            return scm_stopped;
        }
    }
}

void EndpointIo::CancelAsync(int) {
    struct io_event done = {};
    if (IoCancel(m_context, &m_request, &done) == 0)
        return;  // older kernels hand the cancelled request back right here
    // Newer kernels deliver it as an ordinary completion; it must be back before the buffer
    // may be used again.
    struct timespec wait = {scg_cancel_wait_ms / 1000, (scg_cancel_wait_ms % 1000) * 1000000};
    IoGetEvents(m_context, 1, 1, &done, &wait);
    uint64_t count;
    // The completion just collected also signalled the eventfd; draining it keeps the next
    // transfer from waking on a stale count.
    if (::read(m_fd_done, &count, sizeof(count)) < 0) { /* already drained */
    }
}

}  // namespace Usb
