/*
 * Simulates the module's connector below a sandbox root, either as a hidraw-like Unix
 * SOCK_SEQPACKET socket with its sysfs entry or as a pty reached through a symlink. Plug creates
 * the node and Unplug removes it along with every connection, queue and partial stream. Outgoing
 * frames wait in per-connection queues (HID) or one byte queue (serial) and are written without
 * blocking, and whatever cannot be written waits for POLLOUT. The caller's loop calls PollFds,
 * polls, then Service, which accepts handles, passes readable input to the frame handler and
 * resumes pending writes.
 */
#include "SimLink.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace vdsim {

namespace {

const char kSysfsEntry[] = "/sys/bus/hid/devices/0003:0483:5762.0001";
const char kHidraw[] = "hidraw0";
const char kSerialNode[] = "/dev/ttyUSB0";

}  // namespace

bool SimLink::MakeDirectories(const std::string& path) {
    // Calls mkdir on each prefix that ends at a slash and on the whole path: for "/a/b" that is
    // "/a" then "/a/b". Starting at 1 skips the empty prefix of an absolute path.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        // EEXIST is tolerated because it also comes back for a file that is not a directory; the
        // stat below catches that case.
        if (mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

SimLink::SimLink(const std::string& root, bool serial, FrameHandler onFrame,
                 ConnectHandler onConnect, Logger logger)
    : m_root(root),
      m_serial(serial),
      m_on_frame(std::move(onFrame)),
      m_on_connect(std::move(onConnect)),
      m_logger(std::move(logger)) {}

SimLink::~SimLink() {
    // Unplug removes the node and the sysfs entry, so they do not outlive the object.
    Unplug();
}

std::string SimLink::NodePath() const {
    return m_root + (m_serial ? std::string(kSerialNode) : std::string("/dev/") + kHidraw);
}

bool SimLink::Plug() {
    if (m_plugged)
        return true;
    const std::string node = NodePath();
    if (!MakeDirectories(m_root + "/dev"))
        return false;
    // A node left by an earlier run would make symlink or bind fail with EEXIST.
    unlink(node.c_str());
    if (m_serial) {
        // Nonblocking, so ReadSerial and Flush never wait on the pty.
        m_fd_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        char name[128] = {};
        if (m_fd_master < 0 || grantpt(m_fd_master) != 0 || unlockpt(m_fd_master) != 0 ||
            ptsname_r(m_fd_master, name, sizeof(name)) != 0) {
            Unplug();
            return false;
        }
        // Raw from the start, so nothing the modules send is echoed back before the service
        // sets the line up.
        m_fd_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios raw;
        if (m_fd_slave >= 0 && tcgetattr(m_fd_slave, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(m_fd_slave, TCSANOW, &raw);
        }
        if (symlink(name, node.c_str()) != 0) {
            Unplug();
            return false;
        }
        m_plugged = true;
        // The serial line has no accept, so the plug itself counts as a connection and fires the
        // connect handler.
        ++m_connections;
        m_logger("-- plugged: " + node + " -> " + name);
        if (m_on_connect)
            m_on_connect();
        return true;
    }

    const std::string sysfs = m_root + kSysfsEntry;
    if (!MakeDirectories(sysfs + "/hidraw/" + kHidraw))
        return false;
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, hence >= rather than >.
    if (node.size() >= sizeof(address.sun_path)) {
        m_logger("-- node path too long for a socket: " + node);
        return false;
    }
    memcpy(address.sun_path, node.c_str(), node.size() + 1);
    m_fd_listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd_listen < 0 ||
        bind(m_fd_listen, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(m_fd_listen, 4) != 0) {
        m_logger(std::string("-- cannot create ") + node + ": " + strerror(errno));
        Unplug();
        return false;
    }
    // The connect handler is not called here; Service calls it when the first handle is accepted.
    m_plugged = true;
    m_logger("-- plugged: " + sysfs + " and " + node);
    return true;
}

size_t SimLink::Queued() const {
    // Only one kind is ever filled: m_queue in serial mode, the connection queues in HID mode,
    // since connections come only from the HID listening socket.
    size_t queued = m_queue.size();
    for (const Connection& conn : m_conns)
        queued += conn.queue.size();
    return queued;
}

void SimLink::Unplug() {
    // Can run on an already unplugged link: descriptors at -1 are skipped, unlink and rmdir of
    // missing paths just fail, and the log line depends on the earlier state.
    const bool was = m_plugged;
    CloseConnections(nullptr);
    for (int* fd : {&m_fd_listen, &m_fd_master, &m_fd_slave}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    unlink(NodePath().c_str());
    if (!m_serial) {
        const std::string sysfs = m_root + kSysfsEntry;
        // Innermost first, as rmdir removes only empty directories; the parents of the sysfs entry
        // stay.
        rmdir((sysfs + "/hidraw/" + kHidraw).c_str());
        rmdir((sysfs + "/hidraw").c_str());
        rmdir(sysfs.c_str());
    }
    m_queue.clear();
    m_stream.clear();
    m_plugged = false;
    if (was)
        m_logger("-- unplugged");
}

void SimLink::CloseConnections(const char* why) {
    // Closing from the back keeps the remaining indices valid while the vector shrinks; a null why
    // closes without logging.
    while (!m_conns.empty())
        CloseConnection(m_conns.size() - 1, why);
}

void SimLink::CloseConnection(size_t index, const char* why) {
    close(m_conns[index].fd);  // a report in flight is lost with the connection
    const unsigned long number = m_conns[index].number;
    // Erasing shifts every later connection down one index, so callers holding an index must check
    // it again.
    m_conns.erase(m_conns.begin() + static_cast<std::ptrdiff_t>(index));
    if (why)
        m_logger(std::string("-- service disconnected: ") + why + " (connection " +
                 std::to_string(number) + ")");
}

void SimLink::Send(const Bytes& frame) {
    // In serial mode this is true whenever plugged; in HID mode it needs at least one open handle.
    if (!IsConnected())
        return;  // nobody listens: the frame is lost, as on an unplugged line
    Bytes packet = frame;
    if (m_serial) {
        m_queue.push_back(std::move(packet));
        Flush();
        return;
    }
    // Every open handle of a hidraw node receives every input report.
    packet.resize(kReportSize > packet.size() ? kReportSize : packet.size(), 0);
    for (Connection& conn : m_conns)
        conn.queue.push_back(packet);
    Flush();
}

void SimLink::Flush() {
    if (!m_serial) {
        // Backwards because FlushConnection may close and erase connection i, which shifts only
        // the connections already flushed.
        for (size_t i = m_conns.size(); i-- > 0;)
            FlushConnection(i);
        return;
    }
    const int fd = m_fd_master;
    // A partial write trims the sent bytes and retries the rest; any other error drops the whole
    // serial queue.
    while (fd >= 0 && !m_queue.empty()) {
        Bytes& packet = m_queue.front();
        ssize_t n = write(fd, packet.data(), packet.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;  // the reader is behind; POLLOUT resumes
        if (n < 0) {
            m_queue.clear();
            return;
        }
        if (static_cast<size_t>(n) < packet.size()) {
            packet.erase(packet.begin(), packet.begin() + n);
            continue;
        }
        m_queue.pop_front();
    }
}

void SimLink::FlushConnection(size_t index) {
    Connection& conn = m_conns[index];
    while (!conn.queue.empty()) {
        const Bytes& packet = conn.queue.front();
        // Each send on SOCK_SEQPACKET is one packet; MSG_NOSIGNAL turns a vanished peer into an
        // error return instead of SIGPIPE.
        const ssize_t n =
            send(conn.fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;  // the reader is behind; POLLOUT resumes
        if (n < 0) {
            // CloseConnection erases conn, so the reference must not be used after this.
            CloseConnection(index, strerror(errno));
            return;
        }
        conn.queue.pop_front();
    }
}

void SimLink::PollFds(std::vector<struct pollfd>* fds) const {
    // POLLOUT is asked for only when something waits to be written; otherwise a writable
    // descriptor would wake poll at once every time.
    const short out = m_queue.empty() ? 0 : POLLOUT;
    if (m_fd_listen >= 0)
        fds->push_back({m_fd_listen, POLLIN, 0});
    for (const Connection& conn : m_conns)
        fds->push_back({conn.fd, static_cast<short>(POLLIN | (conn.queue.empty() ? 0 : POLLOUT)), 0});
    if (m_fd_master >= 0)
        fds->push_back({m_fd_master, static_cast<short>(POLLIN | out), 0});
}

void SimLink::Service(const std::vector<struct pollfd>& fds) {
    // fds may hold descriptors of other components; each entry is matched against this link's own
    // descriptors and ignored otherwise.
    for (const struct pollfd& p : fds) {
        if (!p.revents)
            continue;
        if (p.fd == m_fd_listen && m_fd_listen >= 0) {
            const int conn = accept4(m_fd_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (conn < 0)
                continue;
            ++m_connections;
            // Numbered with the same counter that serial plugs advance, so numbers keep growing
            // across reconnects.
            m_conns.push_back({conn, m_connections, {}});
            if (m_conns.size() > 1) {
                // Another handle beside the service's link (the USB relay): the modules notice
                // nothing of it.
                m_logger("-- another handle opened (connection " + std::to_string(m_connections) +
                         ", " + std::to_string(m_conns.size()) + " open)");
                continue;
            }
            m_logger("-- service connected (connection " + std::to_string(m_connections) + ")");
            if (m_on_connect)
                m_on_connect();
        } else if (p.fd == m_fd_master && m_fd_master >= 0) {
            if (p.revents & POLLIN)
                ReadSerial();
            if (p.revents & POLLOUT)
                Flush();
        } else {
            for (size_t i = 0; i < m_conns.size(); ++i) {
                if (m_conns[i].fd != p.fd)
                    continue;
                // Flushing can close the connection, so index and descriptor are checked again
                // before reading; POLLHUP and POLLERR also go to ReadConnection, whose recv then
                // reports the end or the error and closes the connection.
                if (p.revents & POLLOUT)
                    FlushConnection(i);
                if (i < m_conns.size() && m_conns[i].fd == p.fd &&
                    (p.revents & (POLLIN | POLLHUP | POLLERR)))
                    ReadConnection(i);
                break;
            }
        }
    }
}

void SimLink::ReadConnection(size_t index) {
    const int fd = m_conns[index].fd;
    // Drains every waiting packet until recv would block; a return of 0 means the peer closed.
    for (;;) {
        unsigned char packet[512];
        const ssize_t n = recv(fd, packet, sizeof(packet), MSG_DONTWAIT);
        if (n > 0) {
            // Report identifier 0, then the report; the frame's own length byte says where it
            // ends inside the report. Any other first byte: no identifier, the frame itself.
            if (packet[0] != 0)
                m_on_frame(packet, static_cast<size_t>(n));
            else if (n >= 2)
                m_on_frame(packet + 1, static_cast<size_t>(n - 1));
            else
                m_logger("-- packet of " + std::to_string(n) + " byte(s) ignored");
            // The handler may have unplugged the node.
            if (index >= m_conns.size() || m_conns[index].fd != fd)
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        CloseConnection(index, n == 0 ? "closed by the service" : strerror(errno));
        return;
    }
}

void SimLink::ReadSerial() {
    unsigned char bytes[1024];
    const ssize_t n = read(m_fd_master, bytes, sizeof(bytes));
    // Errors and zero-length reads are ignored here; the master stays in the poll set.
    if (n <= 0)
        return;
    // m_stream accumulates across reads and goes to CutStream by reference together with a counter
    // of skipped bytes, which is then logged.
    m_stream.insert(m_stream.end(), bytes, bytes + n);
    size_t skipped = 0;
    for (const Bytes& frame : CutStream(m_stream, &skipped))
        m_on_frame(frame.data(), frame.size());
    if (skipped)
        m_logger("-- " + std::to_string(skipped) + " byte(s) of garbage on the line skipped");
}

}  // namespace vdsim
