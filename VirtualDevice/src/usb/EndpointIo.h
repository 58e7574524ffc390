#pragma once

// One thread's transfers on the gadget's endpoint files, each waited for on that thread's poller,
// so another thread can always end the wait (Wake) and the thread can leave.
//
// On the board the bulk endpoints of the gadget file system cannot be polled and a plain read or
// write blocks until the host moves data, which may be never. Transfers there are submitted as
// kernel asynchronous I/O whose completion signals an eventfd: the poller waits on that eventfd
// and on its wake-up, and a transfer that is no longer wanted is cancelled.
//
// Off the target an endpoint is a socket node (one USB transfer per packet); it can be polled, so
// the poller waits on the socket itself.

#include <linux/aio_abi.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include "UtilityTool/Poller.h"

namespace Usb {

class EndpointIo {
public:
    // Result of a transfer that ended because the thread was asked to stop.
    static constexpr ssize_t scm_stopped = -2;

    EndpointIo() = default;
    ~EndpointIo();
    EndpointIo(const EndpointIo&) = delete;
    EndpointIo& operator=(const EndpointIo&) = delete;

    // Reads up to `size` bytes of one transfer from `fd`, waiting on `poller` until the data
    // arrived or `running` is 0 after a wake-up. Returns the count (0 included), -1 with errno
    // set, or scm_stopped.
    ssize_t Read(int fd, void* buffer, size_t size, UtilityTool::Poller& poller,
                 const std::atomic<uint32_t>& running);
    // Writes `size` bytes as one transfer to `fd`; same waiting and results.
    ssize_t Write(int fd, const void* data, size_t size, UtilityTool::Poller& poller,
                  const std::atomic<uint32_t>& running);

    // Writes `size` bytes to a descriptor that can be polled (a hidraw node, a socket node) once
    // it takes them, waiting on `poller` like the transfers above; same results.
    ssize_t WriteWhenReady(int fd, const void* data, size_t size, UtilityTool::Poller& poller,
                           const std::atomic<uint32_t>& running);

    // How the last transfer was carried: true when by asynchronous I/O (the endpoint was not a
    // socket node).
    bool UsedAsync() const { return m_used_async; }

private:
    ssize_t Transfer(bool read, int fd, void* buffer, size_t size, UtilityTool::Poller& poller,
                     const std::atomic<uint32_t>& running);
    ssize_t TransferPolled(bool read, int fd, void* buffer, size_t size,
                           UtilityTool::Poller& poller, const std::atomic<uint32_t>& running);
    ssize_t TransferAsync(bool read, int fd, void* buffer, size_t size,
                          UtilityTool::Poller& poller, const std::atomic<uint32_t>& running);
    bool SetUpAsync();
    // Cancels the submitted transfer and waits until the kernel gave it back.
    void CancelAsync(int fd);

    aio_context_t m_context = 0;
    int m_fd_done = -1;  // eventfd signalled by each completion
    struct iocb m_request = {};
    bool m_used_async = false;
};

}  // namespace Usb
