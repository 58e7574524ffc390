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
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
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
    unlink(node.c_str());
    if (m_serial) {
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
    m_plugged = true;
    m_logger("-- plugged: " + sysfs + " and " + node);
    return true;
}

void SimLink::Unplug() {
    const bool was = m_plugged;
    CloseConnection(nullptr);
    for (int* fd : {&m_fd_listen, &m_fd_master, &m_fd_slave}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    unlink(NodePath().c_str());
    if (!m_serial) {
        const std::string sysfs = m_root + kSysfsEntry;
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

void SimLink::CloseConnection(const char* why) {
    if (m_fd_conn < 0)
        return;
    close(m_fd_conn);
    m_fd_conn = -1;
    m_queue.clear();  // a report in flight is lost with the connection
    if (why)
        m_logger(std::string("-- service disconnected: ") + why);
}

void SimLink::Send(const Bytes& frame) {
    if (!IsConnected())
        return;  // nobody listens: the frame is lost, as on an unplugged line
    Bytes packet = frame;
    if (!m_serial)
        packet.resize(kReportSize > packet.size() ? kReportSize : packet.size(), 0);
    m_queue.push_back(std::move(packet));
    Flush();
}

void SimLink::Flush() {
    const int fd = m_serial ? m_fd_master : m_fd_conn;
    while (fd >= 0 && !m_queue.empty()) {
        Bytes& packet = m_queue.front();
        ssize_t n = m_serial ? write(fd, packet.data(), packet.size())
                             : send(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;  // the reader is behind; POLLOUT resumes
        if (n < 0) {
            if (!m_serial)
                CloseConnection(strerror(errno));
            else
                m_queue.clear();
            return;
        }
        if (m_serial && static_cast<size_t>(n) < packet.size()) {
            packet.erase(packet.begin(), packet.begin() + n);
            continue;
        }
        m_queue.pop_front();
    }
}

void SimLink::PollFds(std::vector<struct pollfd>* fds) const {
    const short out = m_queue.empty() ? 0 : POLLOUT;
    if (m_fd_listen >= 0)
        fds->push_back({m_fd_listen, POLLIN, 0});
    if (m_fd_conn >= 0)
        fds->push_back({m_fd_conn, static_cast<short>(POLLIN | out), 0});
    if (m_fd_master >= 0)
        fds->push_back({m_fd_master, static_cast<short>(POLLIN | out), 0});
}

void SimLink::Service(const std::vector<struct pollfd>& fds) {
    for (const struct pollfd& p : fds) {
        if (!p.revents)
            continue;
        if (p.fd == m_fd_listen && m_fd_listen >= 0) {
            const int conn = accept4(m_fd_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (conn < 0)
                continue;
            // The service reopens the node after a read failure: the newest connection wins.
            CloseConnection("replaced by a new connection");
            m_fd_conn = conn;
            ++m_connections;
            m_logger("-- service connected (connection " + std::to_string(m_connections) + ")");
            if (m_on_connect)
                m_on_connect();
        } else if (p.fd == m_fd_conn && m_fd_conn >= 0) {
            if (p.revents & (POLLIN | POLLHUP | POLLERR))
                ReadConnection();
            if (m_fd_conn >= 0 && (p.revents & POLLOUT))
                Flush();
        } else if (p.fd == m_fd_master && m_fd_master >= 0) {
            if (p.revents & POLLIN)
                ReadSerial();
            if (p.revents & POLLOUT)
                Flush();
        }
    }
}

void SimLink::ReadConnection() {
    for (;;) {
        unsigned char packet[512];
        const ssize_t n = recv(m_fd_conn, packet, sizeof(packet), MSG_DONTWAIT);
        if (n > 0) {
            // Report identifier, then the report; the frame's own length byte says where it
            // ends inside the report.
            if (n >= 2)
                m_on_frame(packet + 1, static_cast<size_t>(n - 1));
            else
                m_logger("-- packet of " + std::to_string(n) + " byte(s) ignored");
            if (m_fd_conn < 0)
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        CloseConnection(n == 0 ? "closed by the service" : strerror(errno));
        return;
    }
}

void SimLink::ReadSerial() {
    unsigned char bytes[1024];
    const ssize_t n = read(m_fd_master, bytes, sizeof(bytes));
    if (n <= 0)
        return;
    m_stream.insert(m_stream.end(), bytes, bytes + n);
    size_t skipped = 0;
    for (const Bytes& frame : CutStream(m_stream, &skipped))
        m_on_frame(frame.data(), frame.size());
    if (skipped)
        m_logger("-- " + std::to_string(skipped) + " byte(s) of garbage on the line skipped");
}

}  // namespace vdsim
