#pragma once

// The simulated hardware below a sandbox root:
//
// HID: the sysfs entry "<root>/sys/bus/hid/devices/0003:0483:5762.0001/hidraw/hidraw0" through
// which the service finds the module, and the node "<root>/dev/hidraw0", a listening Unix
// SOCK_SEQPACKET socket: the service connects to it, writes each report as one packet (report
// identifier 0, then 64 bytes) and reads 64-byte packets. Like a hidraw node, the node may be open
// several times at once (the device link and the USB relay): every input report goes to every
// open connection. A packet whose first byte is not 0 has no report identifier: it is the frame
// itself, as a writer that passes the frame unchanged (the relay) sends it. Unplugging drops the
// connections and removes the node and the sysfs entry, as the kernel does when the module goes
// away.
//
// Serial: a pty whose slave "<root>/dev/ttyUSB0" links to; frames travel as a byte stream.
//
// Driven by the caller's poll loop: PollFds() lists what to wait for, Service() acts on it.
// Nothing here blocks.

#include <poll.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "SimWire.h"

namespace vdsim {

class SimLink {
public:
    typedef std::function<void(const unsigned char* frame, size_t length)> FrameHandler;
    typedef std::function<void()> ConnectHandler;
    typedef std::function<void(const std::string& line)> Logger;

    static constexpr unsigned short kVendor = 0x0483;
    static constexpr unsigned short kProduct = 0x5762;
    static constexpr size_t kReportSize = 64;

    SimLink(const std::string& root, bool serial, FrameHandler onFrame, ConnectHandler onConnect,
            Logger logger);
    ~SimLink();
    SimLink(const SimLink&) = delete;
    SimLink& operator=(const SimLink&) = delete;

    // Creates every directory of `path`; true when it exists afterwards.
    static bool MakeDirectories(const std::string& path);

    bool Plug();
    void Unplug();
    bool IsPlugged() const { return m_plugged; }
    bool IsConnected() const { return m_serial ? m_plugged : !m_conns.empty(); }
    unsigned long Connections() const { return m_connections; }
    size_t OpenConnections() const { return m_conns.size(); }
    size_t Queued() const;
    // The path the service opens: the hidraw node or "/dev/ttyUSB0".
    std::string NodePath() const;

    // HID: one report (padded to 64 bytes). Serial: the frame's bytes.
    void Send(const Bytes& frame);

    void PollFds(std::vector<struct pollfd>* fds) const;
    void Service(const std::vector<struct pollfd>& fds);

private:
    struct Connection {
        int fd;
        unsigned long number;
        std::deque<Bytes> queue;
    };

    void CloseConnections(const char* why);
    void CloseConnection(size_t index, const char* why);
    void ReadConnection(size_t index);
    void ReadSerial();
    void Flush();
    void FlushConnection(size_t index);

    const std::string m_root;
    const bool m_serial;
    FrameHandler m_on_frame;
    ConnectHandler m_on_connect;
    Logger m_logger;

    bool m_plugged = false;
    int m_fd_listen = -1;
    std::vector<Connection> m_conns;  // HID: every open handle of the node
    int m_fd_master = -1;  // serial
    int m_fd_slave = -1;   // held open so the master stays readable while the service is away
    unsigned long m_connections = 0;
    std::deque<Bytes> m_queue;
    Bytes m_stream;
};

}  // namespace vdsim
