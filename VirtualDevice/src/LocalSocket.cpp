/*
 * Listen binds the datagram socket to the resolved local path and starts a reader thread on a copy
 * of the descriptor. Write sends under a shared lock. Close stops the reader, then closes and
 * unlinks the socket under the exclusive lock. The reader never takes the lock; it relies on Close
 * joining it before the descriptor is closed. The peer address is resolved and stored once per
 * Listen.
 */
#include "VirtualDevice/src/LocalSocket.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "UtilityTool/Log4Date/log.h"
#include "UtilityTool/Platform.h"
#include "VirtualDevice/src/CommandService.h"  // the application log

namespace {

// Fills `address` with `path`; false when the path does not fit (it would name another file).
bool MakeAddress(const std::string& path, sockaddr_un* address) {
    // Zero-filling first keeps sun_path NUL-terminated, and the >= test leaves room for that NUL,
    // so a path as long as sun_path itself is refused.
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address->sun_path))
        return false;
    memcpy(address->sun_path, path.data(), path.size());
    return true;
}

}  // namespace

LocalSocket::LocalSocket(const char* localPath, const char* peerPath, Callback callback)
    : m_callback(std::move(callback)),
      m_product_local(localPath != nullptr ? localPath : ""),
      m_product_peer(peerPath != nullptr ? peerPath : "") {
    memset(&m_addr_peer, 0, sizeof(m_addr_peer));
}

LocalSocket::~LocalSocket() {
    Close();
}

std::string LocalSocket::LocalPath() const {
    std::shared_lock<std::shared_mutex> guard(m_lock_socket);
    return m_path_local;
}

bool LocalSocket::Listen() {
    std::unique_lock<std::shared_mutex> guard(m_lock_socket);
    if (m_socket >= 0)
        return false;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    m_path_local = UtilityTool::Platform::ResolvePath(m_product_local);
    sockaddr_un local;
    if (!MakeAddress(m_path_local, &local)) {
        errno = ENAMETOOLONG;
        perror("bind failed");
        close(fd);
        return false;
    }
    unlink(m_path_local.c_str());  // a file left by an earlier run
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        perror("bind failed");
        close(fd);
        return false;
    }
    // A peer path that is empty or does not fit does not fail Listen; a Write without an address
    // then fails with EDESTADDRREQ.
    m_has_peer = !m_product_peer.empty() &&
                 MakeAddress(UtilityTool::Platform::ResolvePath(m_product_peer), &m_addr_peer);
    m_socket = fd;
    m_running.store(1);
    // The descriptor is stored and the flag set before the thread starts, so the loop runs at once
    // and Write can already use the socket.
    m_thread_read = std::thread(&LocalSocket::ThreadRead, this, fd);
    return true;
}

void LocalSocket::Close() {
    m_running.store(0);
    // The flag is cleared before the wake so the woken reader sees it and leaves; the descriptor
    // is closed only after the join.
    m_poller.Wake();
    if (m_thread_read.joinable())
        m_thread_read.join();
    m_poller.UnwatchAll();
    std::unique_lock<std::shared_mutex> guard(m_lock_socket);
    if (m_socket >= 0) {
        close(m_socket);
        m_socket = -1;
        unlink(m_path_local.c_str());
    }
}

void LocalSocket::ThreadRead(int fd) {
    // `fd` stays open until this thread is joined.
    m_poller.Watch(fd, POLLIN);
    while (m_running.load() == 1) {
        if (m_poller.Wait(UtilityTool::Poller::scm_forever) <= 0)
            continue;  // woken (Close), or an interrupted wait
        unsigned char buffer[scm_max_size_read];
        sockaddr_un sender;
        memset(&sender, 0, sizeof(sender));
        socklen_t size = sizeof(sender);
        // With MSG_DONTWAIT, a readiness report with nothing to read returns EAGAIN instead of
        // blocking past a Close.
        const ssize_t length = recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&sender), &size);
        if (length < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;  // nothing after all
            VD_LOG(gp_logger, UtilityTool::Log::WARNING, "un socket read failed: %s",
                   strerror(errno));
            perror("recvfrom error");
            continue;
        }
        VD_LOG(gp_logger, UtilityTool::Log::WARNING, "un socket read : %zd", length);
        // The callback runs on this reader thread, so a slow callback delays the next datagram.
        if (m_callback)
            m_callback(buffer, static_cast<size_t>(length), reinterpret_cast<sockaddr*>(&sender));
    }
}

ssize_t LocalSocket::Write(const void* data, size_t length, const sockaddr* address) const {
    std::shared_lock<std::shared_mutex> guard(m_lock_socket);
    if (m_socket < 0) {
        errno = ENOTCONN;
        return -1;
    }
    if (address == nullptr) {
        if (!m_has_peer) {
            errno = EDESTADDRREQ;
            return -1;
        }
        address = reinterpret_cast<const sockaddr*>(&m_addr_peer);
    }
    // The address length is always that of sockaddr_un, so a caller's address must be a full
    // sockaddr_un.
    return sendto(m_socket, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, address,
                  sizeof(sockaddr_un));
}
