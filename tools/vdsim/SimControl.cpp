/*
 * Runs a line-based control server on a Unix stream socket, driven by an outside poll loop.
 * PollFds lists the listening socket and every client, asking for POLLOUT only while a client has
 * queued output. Service then accepts, reads, splits lines, passes each line to the handler and
 * queues its answer. A client that sends "watch" also receives every line given to Publish. Output
 * only leaves through Flush, which runs in Service or Close. Request is the blocking client side.
 */
#include "SimControl.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vdsim {

namespace {

// Rejects an empty path and any path that leaves no room for the terminating NUL, which the copy
// includes.
bool MakeAddress(const std::string& path, struct sockaddr_un* address) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address->sun_path))
        return false;
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

SimControl::~SimControl() {
    Close();
}

bool SimControl::Listen(const std::string& path, Handler handler) {
    struct sockaddr_un address;
    if (!MakeAddress(path, &address)) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Removes a leftover socket file so that bind does not find the path taken. A failure here is
    // ignored.
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 8) != 0) {
        // close may change errno, so the bind or listen error is saved and restored for the
        // caller.
        const int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    m_fd_listen = fd;
    m_path = path;
    m_handler = std::move(handler);
    return true;
}

void SimControl::Close() {
    // Last answers (such as the one to "quit") leave if the socket takes them at once.
    std::vector<int> fds;
    // The fds are collected first because Flush can Drop a client and erase it from the map while
    // it is being walked.
    for (const auto& entry : m_clients)
        fds.push_back(entry.first);
    for (int fd : fds) {
        auto it = m_clients.find(fd);
        if (it != m_clients.end())
            Flush(fd, it->second);
    }
    // Drop erases the entry, so this loop ends once every client is closed.
    while (!m_clients.empty())
        Drop(m_clients.begin()->first);
    if (m_fd_listen >= 0) {
        close(m_fd_listen);
        unlink(m_path.c_str());
    }
    m_fd_listen = -1;
}

void SimControl::Drop(int fd) {
    close(fd);
    m_clients.erase(fd);
}

void SimControl::Publish(const std::string& line) {
    std::vector<int> gone;
    for (auto& entry : m_clients) {
        Client& c = entry.second;
        if (!c.watch)
            continue;
        // A watcher whose backlog is past kMaxBacklog is dropped instead of queued. The check
        // comes before appending, so a backlog can exceed the limit by one line.
        if (c.out.size() > kMaxBacklog) {
            gone.push_back(entry.first);
            continue;
        }
        c.out += line;
        c.out += '\n';
    }
    // Dropping after the loop keeps the map from being erased while it is iterated.
    for (int fd : gone)
        Drop(fd);
    // Sent at the next pass of the poll loop, never from inside a module's handling.
}

void SimControl::Flush(int fd, Client& c) {
    while (!c.out.empty()) {
        // With MSG_NOSIGNAL a closed peer gives an error instead of SIGPIPE. A partial send erases
        // only the sent prefix and tries again.
        const ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Any other error, or a zero return, closes the client. The reference c is invalid after
        // this.
        Drop(fd);
        return;
    }
}

void SimControl::PollFds(std::vector<struct pollfd>* fds) const {
    if (m_fd_listen >= 0)
        fds->push_back({m_fd_listen, POLLIN, 0});
    for (const auto& entry : m_clients)
        fds->push_back({entry.first,
                        static_cast<short>(POLLIN | (entry.second.out.empty() ? 0 : POLLOUT)), 0});
}

void SimControl::Service(const std::vector<struct pollfd>& fds) {
    for (const struct pollfd& p : fds) {
        if (!p.revents)
            continue;
        if (p.fd == m_fd_listen) {
            // A failed accept is ignored; the listening socket is polled again next pass.
            const int fd = accept4(m_fd_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0)
                m_clients[fd] = Client();
            continue;
        }
        auto it = m_clients.find(p.fd);
        if (it == m_clients.end())
            continue;
        // Hangups and errors also go through recv, which then returns 0 or an error and drops the
        // client.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char bytes[4096];
            const ssize_t n = recv(p.fd, bytes, sizeof(bytes), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                Drop(p.fd);
                continue;
            }
            if (n > 0)
                it->second.in.append(bytes, static_cast<size_t>(n));
            // All buffered input, including complete lines not yet split, counts toward kMaxLine.
            if (it->second.in.size() > kMaxLine) {
                Drop(p.fd);
                continue;
            }
            size_t end;
            while ((end = it->second.in.find('\n')) != std::string::npos) {
                std::string line = it->second.in.substr(0, end);
                it->second.in.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (line == "watch") {
                    it->second.watch = true;
                    it->second.out += "ok watching\n";
                    continue;
                }
                // The handler may publish lines, which lands in this client's backlog too.
                const std::string answer = m_handler(line);
                // The handler may Publish, and Publish can drop clients, including this one, so
                // the iterator is looked up again.
                it = m_clients.find(p.fd);
                if (it == m_clients.end())
                    break;
                it->second.out += answer + "\n";
            }
            if (it == m_clients.end())
                continue;
        }
        Flush(p.fd, it->second);
    }
}

bool SimControl::Request(const std::string& path, const std::string& command, std::string* answer,
                         const std::function<void(const std::string&)>& out) {
    struct sockaddr_un address;
    if (!MakeAddress(path, &address))
        return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return false;
    }
    const std::string line = command + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        close(fd);
        return false;
    }
    // For "watch", the connection stays open after the first line, and later lines go to the
    // callback.
    const bool watch = command == "watch";
    std::string buffer;
    bool answered = false;
    for (;;) {
        char bytes[4096];
        const ssize_t n = recv(fd, bytes, sizeof(bytes), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream or an error ends the loop. If no full line arrived, Request returns false.
        if (n <= 0)
            break;
        buffer.append(bytes, static_cast<size_t>(n));
        size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
            const std::string got = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            // The first full line is the answer. Without watch, any further buffered text is
            // discarded.
            if (!answered) {
                answered = true;
                *answer = got;
                if (!watch)
                    break;
            } else if (out) {
                out(got);
            }
        }
        if (answered && !watch)
            break;
    }
    close(fd);
    return answered;
}

}  // namespace vdsim
