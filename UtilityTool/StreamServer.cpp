#include "UtilityTool/StreamServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "UtilityTool/Platform.h"

namespace UtilityTool {

namespace {

constexpr uint64_t scg_size_prefix = 4;

// Sends the prefix and the body, as one message where the socket allows, unless the peer fails
// or does not take them before the deadline. Returns the number of bytes that left, or -1 when
// not a single one did.
ssize_t SendAll(int socket, const unsigned char* prefix, const void* body, size_t size,
                int timeout_ms) {
    const size_t length = scg_size_prefix + size;
    int64_t deadline = -1;
    size_t sent = 0;
    while (sent < length) {
        struct iovec parts[2];
        int count = 0;
        if (sent < scg_size_prefix)
            parts[count++] = {const_cast<unsigned char*>(prefix) + sent, scg_size_prefix - sent};
        const size_t body_sent = sent > scg_size_prefix ? sent - scg_size_prefix : 0;
        if (size > body_sent)
            parts[count++] = {static_cast<unsigned char*>(const_cast<void*>(body)) + body_sent,
                              size - body_sent};
        struct msghdr message = {};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (deadline < 0)
                deadline = Platform::MonotonicMs() + timeout_ms;
            int64_t left = deadline - Platform::MonotonicMs();
            if (left <= 0)
                break;
            struct pollfd writable = {socket, POLLOUT, 0};
            Platform::FlushOut();  // this thread may wait long: its output goes first
            if (poll(&writable, 1, static_cast<int>(left)) < 0 && errno != EINTR)
                break;
            continue;
        }
        break;
    }
    return (sent == 0 && length > 0) ? -1 : static_cast<ssize_t>(sent);
}

}  // namespace

StreamServer::StreamServer(Established established, Closed closed, Read read)
    : m_established(std::move(established)), m_closed(std::move(closed)), m_read(std::move(read)) {
}

StreamServer::~StreamServer() {
    Close();
}

int StreamServer::Listen(unsigned short port, int backlog) {
    if (m_state.load() != 0)
        return -997;

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return -1000;
    // Descriptors stay below FD_SETSIZE, as users of the sockets may keep them in fd_sets.
    if (listener >= FD_SETSIZE) {
        close(listener);
        return -1000;
    }
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));

    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
        perror("bind:");
        close(listener);
        return -999;
    }
    if (listen(listener, backlog) != 0) {
        close(listener);
        return -998;
    }

    {
        std::lock_guard<SpinLock> guard(m_lock);
        m_sessions.emplace_back(listener);
    }
    m_poller.UnwatchAll();
    m_poller.Watch(listener, POLLIN);
    m_state.store(1);
    m_thread = std::thread(&StreamServer::Run, this);
    return 0;
}

ssize_t StreamServer::Write(int socket, const void* body, size_t size, int timeout_ms) {
    if (size > UINT32_MAX - scg_size_prefix || (size > 0 && !body))
        return -5;
    const size_t length = size + scg_size_prefix;
    unsigned char prefix[scg_size_prefix];
    const uint32_t value = htonl(static_cast<uint32_t>(length));
    memcpy(prefix, &value, sizeof(value));

    ssize_t sent = SendAll(socket, prefix, body, size, timeout_ms);
    // Part of a message would make the peer read everything after it out of step; a peer that
    // took nothing within the time would stall every later message the same way. Either way the
    // connection ends here (the server then sees it closed).
    if (sent < static_cast<ssize_t>(length))
        shutdown(socket, SHUT_RDWR);
    return sent - static_cast<ssize_t>(scg_size_prefix);
}

void StreamServer::Shutdown(int socket) {
    shutdown(socket, SHUT_RD);
}

void StreamServer::Close() {
    if (m_state.load() == 0)
        return;
    m_state.store(0);
    puts("StreamServer::Close() 1");
    CloseNoJoin();
    m_poller.Wake();
    puts("StreamServer::Close() 2");
    if (m_thread.joinable())
        m_thread.join();
}

void StreamServer::CloseNoJoin() {
    std::lock_guard<SpinLock> guard(m_lock);
    for (const Session& session : m_sessions) {
        printf("CloseNoJoin socket = %d\n", session.socket);
        shutdown(session.socket, SHUT_RDWR);
    }
}

void StreamServer::Run() {
    while (m_state.load() == 1) {
        puts("begin select");
        const int ready = m_poller.Wait(Poller::scm_forever);
        puts("end select");
        if (ready < 0) {
            uint32_t listening = 1;
            m_state.compare_exchange_strong(listening, 3);
            CloseNoJoin();
            break;
        }
        if (m_state.load() != 1)
            break;
        if (ready == 0)
            continue;  // woken or interrupted

        auto session = m_sessions.begin();
        if (m_poller.Ready(session->socket))
            Accept();
        for (++session; session != m_sessions.end();) {
            auto next = std::next(session);
            if (m_poller.Ready(session->socket))
                ReadSession(session);
            session = next;
        }
    }

    // Every connection is told closed before its descriptor goes, as on a peer close, so that
    // nobody keeps writing to a number the system may hand out again.
    while (m_sessions.size() > 1) {
        auto session = std::next(m_sessions.begin());
        printf("close socket = %d\n", session->socket);
        RemoveSession(session, true);
    }
    int listener = -1;
    {
        std::lock_guard<SpinLock> guard(m_lock);
        if (!m_sessions.empty())
            listener = m_sessions.front().socket;
        m_sessions.clear();
    }
    m_poller.UnwatchAll();
    if (listener >= 0) {
        printf("close socket = %d\n", listener);
        close(listener);
    }
}

void StreamServer::Accept() {
    struct sockaddr_in peer = {};
    socklen_t size_peer = sizeof(peer);
    int socket = accept4(m_sessions.front().socket, reinterpret_cast<struct sockaddr*>(&peer),
                         &size_peer, SOCK_CLOEXEC);
    puts("accept");
    if (socket < 0)
        return;
    // Descriptors stay below FD_SETSIZE (see Listen): such a connection is turned away.
    if (socket >= FD_SETSIZE) {
        shutdown(socket, SHUT_RDWR);
        close(socket);
        return;
    }
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (m_established && !m_established(socket, peer.sin_addr.s_addr)) {
        shutdown(socket, SHUT_RDWR);
        close(socket);
        return;
    }
    {
        std::lock_guard<SpinLock> guard(m_lock);
        m_sessions.emplace_back(socket);
    }
    m_poller.Watch(socket, POLLIN);
    printf("adding client on fd %jd\n", static_cast<intmax_t>(socket));
}

bool StreamServer::ReadSession(std::list<Session>::iterator session) {
    for (;;) {
        uint64_t wanted;
        if (session->received < scg_size_prefix) {
            if (!session->buffer) {
                session->buffer = static_cast<unsigned char*>(malloc(scm_size_buffer_first));
                if (!session->buffer) {
                    RemoveSession(session, true);
                    return false;
                }
                session->capacity = scm_size_buffer_first;
            }
            wanted = scg_size_prefix - session->received;
        } else {
            uint32_t length;
            memcpy(&length, session->buffer, sizeof(length));
            wanted = length - session->received;
        }

        // Never wait for bytes that are not there: a peer that stalls inside a message must not
        // hold up the other connections. The read resumes on the next readiness.
        ssize_t n = wanted == 0 ? 0
                                : recv(session->socket, session->buffer + session->received, wanted,
                                       MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        if (n <= 0) {
            RemoveSession(session, true);
            return false;
        }
        session->received += static_cast<uint64_t>(n);
        if (static_cast<uint64_t>(n) < wanted)
            return true;

        if (session->received == scg_size_prefix) {
            uint32_t length;
            memcpy(&length, session->buffer, sizeof(length));
            length = ntohl(length);
            // Below 4 the prefix cannot even count itself; 4 announces an empty body, which has
            // always read as the end of the stream. Both close the connection as the peer would.
            // Beyond the largest message nothing is allocated.
            if (length <= scg_size_prefix || length > scm_max_size_message) {
                RemoveSession(session, true);
                return false;
            }
            if (length > session->capacity) {
                unsigned char* grown =
                    static_cast<unsigned char*>(realloc(session->buffer, length));
                if (!grown) {
                    RemoveSession(session, true);
                    return false;
                }
                session->buffer = grown;
                session->capacity = length;
            }
            memcpy(session->buffer, &length, sizeof(length));
            continue;  // the body may be there already
        }

        uint32_t length;
        memcpy(&length, session->buffer, sizeof(length));
        if (m_read &&
            !m_read(session->socket, session->buffer + scg_size_prefix, length - scg_size_prefix)) {
            RemoveSession(session, false);
            return false;
        }
        session->received = 0;
        return true;
    }
}

void StreamServer::RemoveSession(std::list<Session>::iterator session, bool notify) {
    const int socket = session->socket;
    free(session->buffer);
    {
        std::lock_guard<SpinLock> guard(m_lock);
        m_sessions.erase(session);
    }
    m_poller.Unwatch(socket);
    if (notify) {
        if (m_closed)
            m_closed(socket);
    } else {
        shutdown(socket, SHUT_RDWR);
    }
    close(socket);
}

}  // namespace UtilityTool
