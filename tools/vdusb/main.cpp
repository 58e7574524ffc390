// vdusb: the host computer at the other end of the board's USB cable, off the target.
//
// `vdusb serve` creates the gadget's endpoint nodes below a sandbox root (the service's VD_ROOT):
// DIR/dev/usb-ffs/effector/ep0, ep1 and ep2, listening SOCK_SEQPACKET sockets that the service
// connects to as it opens the gadget (one USB transfer per packet). It shows what the service
// writes (the descriptor and string blocks and acknowledgements on ep0, frames and reports on
// ep2) and takes commands on a control socket (DIR/vdusb.sock): frames for ep1 as hex, the relay's
// service frames by name, control events for ep0. `vdusb COMMAND...` sends one command to a
// running server and prints its answer: what came back on ep2.

#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

const char kUsage[] =
    "Usage: vdusb [options] serve          play the host on the gadget's endpoints below the root\n"
    "       vdusb [options] COMMAND...     send one command to a running server, print the answer\n"
    "\n"
    "Options:\n"
    "  -r, --root DIR      sandbox root (default: $VD_ROOT); the service must run with VD_ROOT=DIR\n"
    "  -c, --control PATH  control socket (default: DIR/vdusb.sock)\n"
    "  -w, --wait MS       serve: how long a command collects what ep2 returns (default 500)\n"
    "  -q, --quiet         serve: no log lines on standard output\n"
    "  -h, --help          this text\n"
    "\n"
    "Commands:\n"
    "  state | open | close            the relay's service frames (query, open, close)\n"
    "  send HEX                        one transfer to ep1, e.g. send 09 55 AA 04 01 89 02 00 60 EE\n"
    "  event bind|unbind|enable|disable|suspend|resume|N\n"
    "                                  one control event on ep0\n"
    "  setup HEX8 [DATA_HEX]           a setup event (the 8-byte setup packet), then the data stage\n"
    "  status                          which endpoints the service holds\n"
    "  watch                           every log line of the server from now on\n";

// Each name maps to a fixed frame kept as text and turned into bytes with FromHex when used;
// Execute sends it on ep1 and waits until a state frame comes back on ep2.
const std::map<std::string, std::string> kServiceFrames = {
    {"state", "08 55 AA 80 03 99 00 00 1A"},
    {"open", "08 55 AA 80 03 99 01 00 1B"},
    {"close", "08 55 AA 80 03 99 02 00 18"},
};
// The number becomes byte 8 of the 12-byte ep0 event packet that Execute builds; "setup" maps to
// 4, the same type byte the setup command writes.
const std::map<std::string, int> kEvents = {
    {"bind", 0}, {"unbind", 1}, {"enable", 2}, {"disable", 3}, {"setup", 4}, {"suspend", 5},
    {"resume", 6},
};

// Keeps only hex digits and skips whitespace, ':' and ','; any other character fails, and so does
// an odd digit count. Digits pair up across separators, so "12 3 4" gives 0x12 0x34 and "1 23"
// fails. The output is cleared only after the text passes, so a failure leaves it untouched. Empty
// text succeeds with no bytes, which is why callers also check for an empty result.
bool FromHex(const std::string& text, Bytes* bytes) {
    std::string digits;
    for (char c : text) {
        if (isxdigit(static_cast<unsigned char>(c)))
            digits += c;
        else if (!isspace(static_cast<unsigned char>(c)) && c != ':' && c != ',')
            return false;
    }
    if (digits.size() % 2)
        return false;
    bytes->clear();
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes->push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

// Writes upper-case pairs with one space between them and none at the end, so {0x08, 0xAB} gives
// "08 AB". The 4-byte item holds the space, two digits and the terminator.
std::string ToHex(const unsigned char* bytes, size_t size) {
    std::string text;
    char item[4];
    for (size_t i = 0; i < size; ++i) {
        snprintf(item, sizeof(item), "%s%02X", i ? " " : "", bytes[i]);
        text += item;
    }
    return text;
}

// Uses the monotonic clock so that pending deadlines and log stamps do not jump when the wall
// clock is set.
long NowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Calls mkdir for each prefix that ends at a '/' or at the end of the path, and treats EEXIST as
// success. For "a/b/c" that is "a", "a/b", then "a/b/c". Starting at 1 skips the empty prefix of
// an absolute path.
bool MakeDirectories(const std::string& path) {
    for (size_t at = 1; at <= path.size(); ++at)
        if ((at == path.size() || path[at] == '/') && mkdir(path.substr(0, at).c_str(), 0755) != 0 &&
            errno != EEXIST)
            return false;
    return true;
}

// Returns -1 if the path and its terminator do not fit in sun_path. The old socket file is
// unlinked first, so a socket left behind by an earlier run does not make bind fail. The socket is
// non-blocking, so accept4 in the poll loop never blocks.
int ListenAt(const std::string& path, int type) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return -1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 4) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// What the service wrote on ep0 or ep2, in words.
std::string Describe(int ep, const unsigned char* bytes, size_t size) {
    // On ep0, only blocks of at least 4 bytes are named, by their first byte. An empty packet is
    // the acknowledgement.
    if (ep == 0) {
        if (size == 0)
            return "empty packet (control transfer acknowledged)";
        if (size >= 4 && bytes[0] == 3)
            return "descriptors, format 2";
        if (size >= 4 && bytes[0] == 1)
            return "descriptors, format 1";
        if (size >= 4 && bytes[0] == 2)
            return "strings";
        return "";
    }
    // On ep2, only a 9-byte packet that matches at bytes 0, 5 and 6 counts as a state frame, and a
    // nonzero byte 7 means open. Any other packet gives "", and callers then add no " | " suffix.
    if (size == 9 && bytes[0] == 0x08 && bytes[5] == 0x99 && bytes[6] == 0x00)
        return bytes[7] ? "state: relay open" : "state: relay closed";
    return "";
}

// ---------------------------------------------------------------------------------------------
// Server

struct Pending {
    int fd;
    long deadline;
    bool until_state;  // a service frame: done with the state frame
};

// One poll loop in Run owns every descriptor: a listening socket and at most one accepted
// connection for each endpoint, the control listener and the control clients. A client's
// descriptor can be in m_clients, m_watchers and m_pending at the same time.
class Server {
public:
    Server(const std::string& root, const std::string& control, int wait_ms, bool quiet)
        : m_root(root), m_control(control), m_wait_ms(wait_ms), m_quiet(quiet) {}

    int Run();

private:
    void Log(const std::string& line);
    void AcceptService(int ep);
    void ReadEndpoint(int ep);
    void AcceptClient();
    void ReadClient(int fd);
    std::string Execute(int fd, const std::string& line, bool* keep, bool* until_state);
    void Answer(size_t index, const std::string& last);

    std::string m_root, m_control;
    int m_wait_ms;
    bool m_quiet;
    // Set when the server is built; Log stamps each line with the seconds since then.
    long m_start = NowMs();
    // Both arrays are indexed by endpoint number, and -1 means nothing is listening there or
    // connected yet.
    int m_listen[3] = {-1, -1, -1};
    int m_ep[3] = {-1, -1, -1};
    int m_listen_control = -1;
    std::vector<int> m_clients;
    std::vector<int> m_watchers;
    std::vector<Pending> m_pending;
    std::map<int, std::string> m_lines;  // control clients' partial lines
};

// The stamp is seconds with milliseconds, right-aligned in 10 columns, e.g. "[     1.234] ". Each
// line also goes to every watcher, and a watcher is dropped from the list when its send fails with
// anything but EAGAIN. The index does not move after an erase, so the next watcher is not skipped.
void Server::Log(const std::string& text) {
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "[%10.3f] ", static_cast<double>(NowMs() - m_start) / 1000.0);
    const std::string line = stamp + text + "\n";
    if (!m_quiet) {
        fputs(line.c_str(), stdout);
        fflush(stdout);
    }
    for (size_t i = 0; i < m_watchers.size();) {
        if (send(m_watchers[i], line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN) {
            close(m_watchers[i]);
            m_watchers.erase(m_watchers.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
}

void Server::AcceptService(int ep) {
    // Non-blocking, because ReadEndpoint drains its connection in a loop until EAGAIN.
    const int fd = accept4(m_listen[ep], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    if (m_ep[ep] >= 0)
        close(m_ep[ep]);  // the service opened the gadget again: the newest connection wins
    m_ep[ep] = fd;
    Log("-- service connected to ep" + std::to_string(ep));
}

// Reads every queued packet until EAGAIN. A 0-byte recv on a SOCK_SEQPACKET socket is either an
// empty packet (an ep0 acknowledgement) or the end of the connection. The zero-timeout poll
// fetches revents so that only a 0-byte read that comes with POLLHUP counts as the service
// leaving.
void Server::ReadEndpoint(int ep) {
    for (;;) {
        unsigned char packet[65536];
        struct pollfd p = {m_ep[ep], POLLIN, 0};
        poll(&p, 1, 0);
        const ssize_t n = recv(m_ep[ep], packet, sizeof(packet), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0 || (n == 0 && (p.revents & POLLHUP))) {
            Log("-- service left ep" + std::to_string(ep));
            close(m_ep[ep]);
            m_ep[ep] = -1;
            return;
        }
        const size_t size = static_cast<size_t>(n);
        const std::string what = Describe(ep, packet, size);
        std::string line = "ep" + std::to_string(ep) + " <- " + ToHex(packet, size);
        if (!what.empty())
            line += (size ? " | " : "") + what;
        Log(line);
        // ep0 and ep1 traffic is only logged; only ep2 packets go to clients that are waiting.
        if (ep != 2)
            continue;
        const std::string answer = ToHex(packet, size) + (what.empty() ? "" : " | " + what) + "\n";
        // Each waiting client gets every ep2 packet until its deadline passes. A failed send ends
        // its wait, and so does the first state frame for a service-frame request. Answer erases
        // the entry, so i is not advanced after it.
        for (size_t i = 0; i < m_pending.size();) {
            if (send(m_pending[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0 ||
                (m_pending[i].until_state && what.rfind("state:", 0) == 0)) {
                Answer(i, "");
                continue;
            }
            ++i;
        }
    }
}

// Sends the given text followed by the "end" line that the client stops on, then removes the
// entry. The connection stays open and can send more commands.
void Server::Answer(size_t index, const std::string& last) {
    const int fd = m_pending[index].fd;
    const std::string end = last + "end\n";
    send(fd, end.data(), end.size(), MSG_NOSIGNAL);
    m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(index));
}

void Server::AcceptClient() {
    // This socket is blocking, but ReadClient reads it with MSG_DONTWAIT.
    const int fd = accept4(m_listen_control, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        m_clients.push_back(fd);
}

// The returned text is sent to the client at once. keep asks ReadClient to add a Pending entry,
// and until_state makes that entry wait up to 2000 ms for a state frame. "watch" returns no "end",
// so the client keeps printing the log lines it is sent.
std::string Server::Execute(int fd, const std::string& text, bool* keep, bool* until_state) {
    std::istringstream words(text);
    std::string command;
    words >> command;
    std::string rest;
    std::getline(words, rest);
    *keep = false;
    *until_state = false;
    if (command == "watch") {
        m_watchers.push_back(fd);
        return "watching\n";
    }
    if (command == "status") {
        std::string s = "ok";
        for (int ep = 0; ep < 3; ++ep)
            s += " ep" + std::to_string(ep) + (m_ep[ep] >= 0 ? "=connected" : "=waiting");
        return s + "\nend\n";
    }
    Bytes packet;
    // ep1 is the target unless the command is an event or a setup.
    int ep = 1;
    if (kServiceFrames.count(command)) {
        FromHex(kServiceFrames.at(command), &packet);
        *until_state = true;
    } else if (command == "send") {
        if (!FromHex(rest, &packet) || packet.empty())
            return "error send HEX: bad hex\nend\n";
    } else if (command == "event") {
        std::istringstream arg(rest);
        std::string name;
        arg >> name;
        int type;
        if (kEvents.count(name))
            type = kEvents.at(name);
        else if (!name.empty() && isdigit(static_cast<unsigned char>(name[0])))
            type = static_cast<int>(strtol(name.c_str(), nullptr, 0)) & 0xFF;
        else
            return "error event: unknown name " + name + "\nend\n";
        // The event packet is 12 bytes: eight zeros, the type byte at index 8, then three zeros.
        packet.assign(8, 0);
        packet.push_back(static_cast<unsigned char>(type));
        packet.resize(12, 0);
        ep = 0;
    } else if (command == "setup") {
        // The first 8 bytes are the setup packet, the rest the data stage.
        Bytes all;
        // At least 8 bytes are needed. The setup packet takes the first 8 bytes and is sent as a
        // type-4 event; any remaining bytes follow as a separate data-stage transfer.
        if (!FromHex(rest, &all) || all.size() < 8)
            return "error setup HEX8 [DATA_HEX]: the setup packet is 8 bytes\nend\n";
        const Bytes setup(all.begin(), all.begin() + 8), data(all.begin() + 8, all.end());
        packet = setup;
        packet.push_back(4);
        packet.resize(12, 0);
        if (m_ep[0] < 0 || send(m_ep[0], packet.data(), packet.size(), MSG_NOSIGNAL) < 0)
            return "error ep0 not connected\nend\n";
        Log("ep0 -> " + ToHex(packet.data(), packet.size()) + " | setup");
        if (!data.empty()) {
            if (send(m_ep[0], data.data(), data.size(), MSG_NOSIGNAL) < 0)
                return "error ep0 not connected\nend\n";
            Log("ep0 -> " + ToHex(data.data(), data.size()) + " | data stage");
        }
        *keep = true;  // a device-to-host setup is acknowledged on ep0; show it in the log only
        return "";
    } else {
        return "error unknown command " + command + " (vdusb --help)\nend\n";
    }
    // Checked after parsing, so a bad argument is reported even when nothing is connected.
    if (m_ep[ep] < 0)
        return "error ep" + std::to_string(ep) + " not connected (is the service running?)\nend\n";
    if (send(m_ep[ep], packet.data(), packet.size(), MSG_NOSIGNAL) < 0)
        return std::string("error ep") + std::to_string(ep) + ": " + strerror(errno) + "\nend\n";
    Log("ep" + std::to_string(ep) + " -> " + ToHex(packet.data(), packet.size()) +
        (ep == 0 ? " | event " + std::to_string(packet[8]) : ""));
    *keep = ep != 0;
    return ep == 0 ? "ok\nend\n" : "";
}

// Makes one recv per wake-up. A zero or failed read (other than EAGAIN) removes the descriptor
// from every list and closes it.
void Server::ReadClient(int fd) {
    char bytes[4096];
    const ssize_t n = recv(fd, bytes, sizeof(bytes), MSG_DONTWAIT);
    if (n <= 0) {
        if (n < 0 && errno == EAGAIN)
            return;
        for (size_t i = 0; i < m_pending.size(); ++i)
            if (m_pending[i].fd == fd)
                m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(i--));
        for (size_t i = 0; i < m_watchers.size(); ++i)
            if (m_watchers[i] == fd)
                m_watchers.erase(m_watchers.begin() + static_cast<std::ptrdiff_t>(i--));
        for (size_t i = 0; i < m_clients.size(); ++i)
            if (m_clients[i] == fd)
                m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(i--));
        m_lines.erase(fd);
        close(fd);
        return;
    }
    // A partial line waits in m_lines until its newline arrives. Several complete lines in one
    // read run in order, and each may add its own Pending entry.
    std::string& buffer = m_lines[fd];
    buffer.append(bytes, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        bool keep = false, until_state = false;
        const std::string reply = Execute(fd, line, &keep, &until_state);
        if (!reply.empty())
            send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (keep)
            m_pending.push_back({fd, NowMs() + (until_state ? 2000 : m_wait_ms), until_state});
    }
}

// Set only by the signal handler and checked once per pass of Run's loop.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

int Server::Run() {
    // Creates the endpoint directory, then the three endpoint listeners, then the control socket.
    // Any failure returns 1 before the loop starts.
    const std::string dir = m_root + "/dev/usb-ffs/effector";
    if (!MakeDirectories(dir)) {
        fprintf(stderr, "vdusb: cannot create %s: %s\n", dir.c_str(), strerror(errno));
        return 1;
    }
    for (int ep = 0; ep < 3; ++ep) {
        const std::string path = dir + "/ep" + std::to_string(ep);
        if ((m_listen[ep] = ListenAt(path, SOCK_SEQPACKET)) < 0) {
            fprintf(stderr, "vdusb: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
            return 1;
        }
    }
    if ((m_listen_control = ListenAt(m_control, SOCK_STREAM)) < 0) {
        fprintf(stderr, "vdusb: cannot listen on %s: %s\n", m_control.c_str(), strerror(errno));
        return 1;
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    // A client that goes away would otherwise kill the server on the next send; the sends also
    // pass MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);
    Log("-- vdusb: endpoints " + dir + "/ep0, ep1, ep2; control " + m_control);
    while (!g_stop) {
        // The poll set is rebuilt on every pass because endpoint connections and clients come and
        // go inside the handlers.
        std::vector<struct pollfd> fds;
        for (int ep = 0; ep < 3; ++ep) {
            fds.push_back({m_listen[ep], POLLIN, 0});
            if (m_ep[ep] >= 0)
                fds.push_back({m_ep[ep], POLLIN, 0});
        }
        fds.push_back({m_listen_control, POLLIN, 0});
        for (int fd : m_clients)
            fds.push_back({fd, POLLIN, 0});
        // The timeout is the smallest time left before any pending deadline, clamped at 0, or -1
        // (block) when nothing is pending. With deadlines 300 and 120 ms away it is 120.
        long timeout = -1;
        for (const Pending& p : m_pending) {
            const long left = p.deadline - NowMs();
            timeout = timeout < 0 || left < timeout ? (left > 0 ? left : 0) : timeout;
        }
        // EINTR from SIGINT or SIGTERM falls through, and the while condition then sees g_stop.
        if (poll(fds.data(), fds.size(), static_cast<int>(timeout)) < 0 && errno != EINTR)
            break;
        for (const struct pollfd& p : fds) {
            if (!p.revents)
                continue;
            for (int ep = 0; ep < 3; ++ep) {
                if (p.fd == m_listen[ep])
                    AcceptService(ep);
                else if (p.fd == m_ep[ep])
                    ReadEndpoint(ep);
            }
            if (p.fd == m_listen_control)
                AcceptClient();
            // Membership is checked against the current list, so a client removed earlier in this
            // pass is not read.
            for (size_t i = 0; i < m_clients.size(); ++i)
                if (m_clients[i] == p.fd) {
                    ReadClient(p.fd);
                    break;
                }
        }
        // Expired waits are ended after the events are handled. A service-frame wait that saw no
        // state frame gets an error line before "end".
        const long now = NowMs();
        for (size_t i = 0; i < m_pending.size();) {
            if (m_pending[i].deadline <= now) {
                Answer(i, m_pending[i].until_state ? "error no state frame on ep2\n" : "");
                continue;
            }
            ++i;
        }
    }
    // Removes the socket files so that the next serve and the service start from a clean
    // directory.
    for (int ep = 0; ep < 3; ++ep) {
        unlink((dir + "/ep" + std::to_string(ep)).c_str());
        close(m_listen[ep]);
        if (m_ep[ep] >= 0)
            close(m_ep[ep]);
    }
    unlink(m_control.c_str());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Client

int Client(const std::string& control, const std::string& command) {
    // snprintf cuts a path that is too long for sun_path, so connect then fails and reports that
    // there is no server.
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", control.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
        fprintf(stderr, "vdusb: no server at %s (start: vdusb --root DIR serve)\n", control.c_str());
        return 1;
    }
    const std::string line = command + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return 1;
    std::string buffer;
    int status = 0;
    // Prints each line until "end". The exit status is 3 if any line began with "error". If the
    // server closes the connection first, the status so far is returned; "watch" only ends that
    // way.
    for (;;) {
        char bytes[4096];
        const ssize_t n = recv(fd, bytes, sizeof(bytes), 0);
        if (n <= 0)
            break;
        buffer.append(bytes, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            const std::string text = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (text == "end") {
                close(fd);
                return status;
            }
            if (text.rfind("error", 0) == 0)
                status = 3;
            puts(text.c_str());
            fflush(stdout);
        }
    }
    close(fd);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const char* env_root = getenv("VD_ROOT");
    std::string root = env_root ? env_root : "";
    std::string control;
    int wait_ms = 500;
    bool quiet = false;
    static const struct option options[] = {
        {"root", required_argument, nullptr, 'r'}, {"control", required_argument, nullptr, 'c'},
        {"wait", required_argument, nullptr, 'w'}, {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},       {nullptr, 0, nullptr, 0},
    };
    int option;
    // The leading '+' stops option parsing at the first non-option, so the command words that
    // follow are not read as options.
    while ((option = getopt_long(argc, argv, "+r:c:w:qh", options, nullptr)) != -1) {
        switch (option) {
            case 'r': root = optarg; break;
            case 'c': control = optarg; break;
            // atoi gives 0 for text that is not a number, which means a command collects ep2
            // output only until the next pass of the loop.
            case 'w': wait_ms = atoi(optarg); break;
            case 'q': quiet = true; break;
            case 'h': fputs(kUsage, stdout); return 0;
            default: fputs(kUsage, stderr); return 2;
        }
    }
    if (optind >= argc) {
        fputs(kUsage, stderr);
        return 2;
    }
    // A client needs only the control path; serve also needs the root, which is checked below.
    if (root.empty() && control.empty()) {
        fprintf(stderr, "vdusb: give --root, --control or VD_ROOT\n");
        return 2;
    }
    if (control.empty())
        control = root + "/vdusb.sock";
    std::string command;
    // The remaining arguments are joined with single spaces into one command line; exactly "serve"
    // starts the server, and anything else is sent to a running one.
    for (int i = optind; i < argc; ++i)
        command += (i > optind ? " " : "") + std::string(argv[i]);
    if (command == "serve") {
        if (root.empty()) {
            fprintf(stderr, "vdusb: serve needs --root or VD_ROOT\n");
            return 2;
        }
        return Server(root, control, wait_ms, quiet).Run();
    }
    return Client(control, command);
}
