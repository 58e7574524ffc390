/*
 * Simulates a module on the far end of the link for tests. LinkSandbox points VD_ROOT at a
 * temporary tree with log, sysfs and dev directories; ModulePeer then offers either a HID node (a
 * listening SEQPACKET socket plus a sysfs entry) or a serial line (a pseudo-terminal linked as
 * dev/ttyUSB0). A background thread polls a wake pipe, the listener, the connection and the
 * terminal master, splits incoming bytes into frames, records each with its tick, answers device
 * queries for registered modules and calls an optional responder. Tests wait on the recorded
 * frames under the shared mutex and send frames built by EncodeFrame and its helpers.
 */
#include "ModulePeer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base_protocol/src/TickCount.h"

using TevDevProtocol::Base;

namespace {

// An empty path counts as done, since Unplug passes the cleared sysfs path when nothing is
// plugged.
bool RemoveTree(const std::string& path) {
    if (path.empty())
        return true;
    std::string command = "rm -rf '" + path + "'";
    return system(command.c_str()) == 0;
}

// EncodeFrame appends the XOR of the bytes before the check byte, so an intact frame gives zero
// over control byte through check byte.
unsigned char Xor(const unsigned char* bytes, size_t length) {
    unsigned char code = 0;
    for (size_t i = 0; i < length; ++i)
        code ^= bytes[i];
    return code;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// LinkSandbox

LinkSandbox::LinkSandbox() {
    char pattern[] = "/tmp/vdlink.XXXXXX";
    if (mkdtemp(pattern))
        m_root = pattern;
    // Both the old value and whether it was set at all are kept, so the destructor restores it or
    // unsets it.
    const char* previous = getenv("VD_ROOT");
    if (previous) {
        m_previous = previous;
        m_had_previous = true;
    }
    setenv("VD_ROOT", m_root.c_str(), 1);
    MakeDirectories(Path("/userdata/vorn/logs/base_protocol"));
    MakeDirectories(Path("/sys/bus/hid/devices"));
    MakeDirectories(Path("/dev"));
}

LinkSandbox::~LinkSandbox() {
    if (m_had_previous)
        setenv("VD_ROOT", m_previous.c_str(), 1);
    else
        unsetenv("VD_ROOT");
    RemoveTree(m_root);
}

bool LinkSandbox::MakeDirectories(const std::string& path) {
    // Creates each prefix that ends before a slash and then the whole path; starting at 1 skips
    // the empty prefix of a leading slash. For "/a/b" it tries "/a" and then "/a/b", an existing
    // one is accepted, and the final stat confirms a directory.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------------------------
// ModulePeer: set-up and transport

ModulePeer::ModulePeer(Transport transport, const std::string& root)
    : m_transport(transport), m_root(root) {
    // The pipe wakes the thread's poll when descriptors change or the peer stops; it is
    // nonblocking so the thread can drain it and writers never block.
    if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        m_pipe[0] = m_pipe[1] = -1;
    if (m_transport == Serial) {
        m_fd_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (m_fd_master >= 0 && grantpt(m_fd_master) == 0 && unlockpt(m_fd_master) == 0 &&
            ptsname_r(m_fd_master, name, sizeof(name)) == 0) {
            // Holding the slave open keeps the master readable while the service has the line
            // closed; raw mode keeps the line from echoing before the service sets it up.
            m_fd_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
            struct termios raw;
            if (m_fd_slave >= 0 && tcgetattr(m_fd_slave, &raw) == 0) {
                cfmakeraw(&raw);
                tcsetattr(m_fd_slave, TCSANOW, &raw);
            }
            // symlink does not overwrite, so any earlier link at this path is removed first; the
            // link points at the slave side opened above.
            const std::string link = m_root + "/dev/ttyUSB0";
            LinkSandbox::MakeDirectories(m_root + "/dev");
            unlink(link.c_str());
            if (symlink(name, link.c_str()) != 0) { /* the line cannot be opened: tests fail */
            }
        }
    }
    // The thread starts last, after every descriptor it reads is in place.
    m_thread = std::thread(&ModulePeer::Run, this);
}

ModulePeer::~ModulePeer() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Clearing the flag under the lock and then writing the pipe makes the poll return at once
        // instead of after its 50 ms timeout.
        m_running = false;
    }
    Wake();
    if (m_thread.joinable())
        m_thread.join();
    // The thread is joined before Unplug, so it no longer polls the descriptors being closed.
    Unplug();
    for (int* fd : {&m_fd_master, &m_fd_slave, &m_pipe[0], &m_pipe[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    if (m_transport == Serial)
        unlink((m_root + "/dev/ttyUSB0").c_str());
}

bool ModulePeer::Plug(int hidraw) {
    if (m_transport != HID)
        return true;
    // Replugging removes any earlier node, sysfs entry and connection, so each Plug gives a fresh
    // listener.
    Unplug();
    const std::string name = "hidraw" + std::to_string(hidraw);
    const std::string sysfs = m_root + "/sys/bus/hid/devices/0003:0483:5762.0001";
    if (!LinkSandbox::MakeDirectories(sysfs + "/hidraw/" + name))
        return false;
    LinkSandbox::MakeDirectories(m_root + "/dev");
    const std::string node = m_root + "/dev/" + name;
    unlink(node.c_str());

    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (fd < 0 || node.size() >= sizeof(address.sun_path)) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    memcpy(address.sun_path, node.c_str(), node.size() + 1);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 4) != 0) {
        close(fd);
        return false;
    }
    {
        // The listener is published under the lock and the thread woken, so its next poll includes
        // the new descriptor.
        std::lock_guard<std::mutex> lock(m_lock);
        m_fd_listen = fd;
        m_node = node;
        m_sysfs = sysfs;
    }
    Wake();
    return true;
}

void ModulePeer::Unplug() {
    if (m_transport != HID)
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    // Closing the connection also notifies waiters, so WaitConnected and the frame waits recheck
    // their conditions.
    CloseConnection();
    if (m_fd_listen >= 0)
        close(m_fd_listen);
    m_fd_listen = -1;
    if (!m_node.empty())
        unlink(m_node.c_str());
    RemoveTree(m_sysfs);
    m_node.clear();
    m_sysfs.clear();
}

void ModulePeer::CloseConnection() {
    if (m_fd_conn >= 0)
        close(m_fd_conn);
    m_fd_conn = -1;
    m_cond.notify_all();
}

bool ModulePeer::WaitConnected(int ms) {
    std::unique_lock<std::mutex> lock(m_lock);
    // A serial line has no connection step, so it counts as connected at once.
    return m_cond.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return m_transport == Serial || m_fd_conn >= 0; });
}

size_t ModulePeer::CountConnections() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_connections;
}

void ModulePeer::Wake() {
    const char one = 1;
    if (m_pipe[1] >= 0 && write(m_pipe[1], &one, 1) < 0) { /* a wake is pending */
    }
}

void ModulePeer::Run() {
    std::vector<Bytes> packets;
    for (;;) {
        // Descriptors are copied under the lock and polled without it, so other threads may
        // replace them meanwhile; the checks below therefore compare each ready descriptor with
        // both the copy and the current value.
        int listen_fd, conn_fd, master_fd;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_running)
                return;
            listen_fd = m_fd_listen;
            conn_fd = m_fd_conn;
            master_fd = m_fd_master;
        }
        struct pollfd fds[4];
        nfds_t count = 0;
        // Slot 0 is always the wake pipe, and the others hold only open descriptors, so at most
        // four slots are used.
        fds[count++] = {m_pipe[0], POLLIN, 0};
        for (int fd : {listen_fd, conn_fd, master_fd})
            if (fd >= 0)
                fds[count++] = {fd, POLLIN, 0};
        // The 50 ms timeout lets the loop see m_running even when no wake arrives.
        if (poll(fds, count, 50) <= 0)
            continue;
        char drain[64];
        // The pipe is drained fully so that a wake already consumed does not make the next poll
        // return at once.
        while (read(m_pipe[0], drain, sizeof(drain)) > 0) {
        }
        packets.clear();
        {
            // Descriptors are acted on only while they are still the current ones.
            std::lock_guard<std::mutex> lock(m_lock);
            for (nfds_t i = 1; i < count; ++i) {
                if (!fds[i].revents)
                    continue;
                const int fd = fds[i].fd;
                if (fd == m_fd_listen && fd == listen_fd) {
                    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (conn < 0)
                        continue;
                    // A new connection replaces the current one; the five-second send timeout
                    // bounds how long SendBytes, which holds the lock, can block on a full
                    // connection.
                    struct timeval limit = {5, 0};
                    setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
                    CloseConnection();
                    m_fd_conn = conn;
                    ++m_connections;
                    m_cond.notify_all();
                } else if (fd == m_fd_conn && fd == conn_fd) {
                    // Every queued packet is read without blocking; end of stream or an error
                    // other than EAGAIN or EINTR closes the connection, while EAGAIN just ends
                    // this round.
                    for (;;) {
                        unsigned char packet[512];
                        ssize_t n = recv(fd, packet, sizeof(packet), MSG_DONTWAIT);
                        if (n > 0) {
                            packets.emplace_back(packet, packet + n);
                            continue;
                        }
                        if (n == 0 || (errno != EAGAIN && errno != EINTR))
                            CloseConnection();
                        break;
                    }
                } else if (fd == m_fd_master && fd == master_fd) {
                    unsigned char bytes[512];
                    ssize_t n = read(fd, bytes, sizeof(bytes));
                    if (n > 0)
                        packets.emplace_back(bytes, bytes + n);
                }
            }
        }
        // Frames are handled after the lock is released, since Handle, the answers and the
        // responder take it again.
        for (const Bytes& packet : packets)
            Receive(packet.data(), packet.size());
    }
}

void ModulePeer::Receive(const unsigned char* bytes, size_t length) {
    if (m_transport == HID) {
        // Report identifier, then the report; the frame's length byte says where it ends.
        ModuleFrame frame;
        if (length >= 2) {
            // The length byte counts the bytes after it, so the frame spans length + 1 bytes from
            // the report's second byte, cut to what arrived; e.g. bytes[1] = 9 in a 64-byte report
            // gives a 10-byte frame and drops the padding.
            const size_t size = std::min<size_t>(bytes[1] + 1u, length - 1);
            frame = Parse(bytes + 1, size);
        }
        // packet keeps the whole report with its identifier and padding, while raw holds only the
        // frame; a report that does not parse is still recorded, with valid false.
        frame.packet.assign(bytes, bytes + length);
        Handle(std::move(frame));
        return;
    }
    // Serial bytes arrive in arbitrary pieces, so they are buffered and scanned for a length byte
    // followed by 0x55 and 0xAA.
    m_stream.insert(m_stream.end(), bytes, bytes + length);
    size_t i = 0;
    while (m_stream.size() >= i + 6) {
        const size_t size = m_stream[i] + 1u;
        // A position without the marker, or one giving a frame shorter than six bytes, is skipped
        // one byte at a time until the scan finds a frame start again.
        if (m_stream[i + 1] != 0x55 || m_stream[i + 2] != 0xAA || size < 6) {
            ++i;
            continue;
        }
        // An incomplete frame waits for more bytes; everything from i on is kept.
        if (m_stream.size() < i + size)
            break;
        // A failed check also advances only one byte, since the marker may have been a false start
        // inside other data.
        if (Xor(m_stream.data() + i + 3, size - 3) != 0) {
            ++i;
            continue;
        }
        ModuleFrame frame = Parse(m_stream.data() + i, size);
        frame.packet = frame.raw;
        Handle(std::move(frame));
        i += size;
    }
    // Consumed and skipped bytes are dropped, so m_stream keeps only an incomplete frame or fewer
    // than six bytes.
    m_stream.erase(m_stream.begin(), m_stream.begin() + static_cast<long>(i));
}

// The layout is length, 0x55, 0xAA, control, payload length n, n payload bytes (code, then the
// index when fragmented, then data), optional destination and source fields (a byte count, then
// big-endian pairs) and the check byte. On any mismatch the frame is returned with valid false and
// only raw, plus whatever was parsed so far, filled in.
ModuleFrame ModulePeer::Parse(const unsigned char* b, size_t length) {
    ModuleFrame frame;
    frame.raw.assign(b, b + length);
    if (length < 6 || b[1] != 0x55 || b[2] != 0xAA)
        return frame;
    frame.control = b[3];
    const size_t n = b[4];
    size_t p = 5 + n;
    auto addresses = [&](std::vector<unsigned short>& out) {
        if (p >= length)
            return false;
        const size_t size = b[p++];
        if (p + size > length)
            return false;
        // An odd last byte in an address field is skipped.
        for (size_t k = 0; k + 1 < size; k += 2)
            out.push_back(static_cast<unsigned short>((b[p + k] << 8) | b[p + k + 1]));
        p += size;
        return true;
    };
    if ((frame.control & Base::ControlDestination) && !addresses(frame.destinations))
        return frame;
    if ((frame.control & Base::ControlSource) && !addresses(frame.sources))
        return frame;
    // The check byte must be the very last byte, so extra bytes make the frame invalid; the
    // payload must hold at least the code.
    if (p + 1 != length || Xor(b + 3, length - 3) != 0 || n < 1)
        return frame;
    frame.code = b[5];
    if (frame.control & Base::ControlFragment) {
        if (n < 2)
            return frame;
        frame.index = b[6];
        frame.data.assign(b + 7, b + 5 + n);
    } else {
        frame.data.assign(b + 6, b + 5 + n);
    }
    frame.valid = true;
    return frame;
}

void ModulePeer::Handle(ModuleFrame frame) {
    // The tick comes from GetTickCount64, so while a LinkClock is installed it is link time, not
    // wall time.
    frame.tick = GetTickCount64();
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_frames.push_back(frame);
        // The responder is copied under the lock and called outside it, so it may send frames or
        // replace the responder itself.
        responder = m_responder;
        m_cond.notify_all();
    }
    // Registered modules answer before the responder runs.
    AnswerQueries(frame);
    if (responder)
        responder(frame, *this);
}

void ModulePeer::AnswerQueries(const ModuleFrame& frame) {
    using namespace TevDevProtocol;
    // Only valid system frames carrying one of the two query codes get answers.
    if (!frame.valid || !frame.IsSystem() ||
        (frame.code != CodeQueryDevice && frame.code != CodeQueryDeviceUpdate))
        return;
    std::map<unsigned short, Module> modules;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The map is copied so that the answers are sent without the lock, which SendBytes takes.
        modules = m_modules;
    }
    for (const auto& entry : modules) {
        const auto& d = frame.destinations;
        // An empty destination list addresses every module; otherwise only the listed addresses
        // answer.
        if (!d.empty() && std::find(d.begin(), d.end(), entry.first) == d.end())
            continue;
        SendDeviceAnswer(entry.first, entry.second.product, entry.second.version, entry.second.date,
                         frame.code == CodeQueryDeviceUpdate);
    }
}

// ---------------------------------------------------------------------------------------------
// ModulePeer: received frames

bool ModulePeer::WaitFrames(size_t count, int ms) {
    // Counts every frame recorded since the last ClearFrames, invalid ones included.
    std::unique_lock<std::mutex> lock(m_lock);
    return m_cond.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return m_frames.size() >= count; });
}

// match is applied to every recorded frame at each wake, so a frame received before the call also
// satisfies it.
bool ModulePeer::WaitFrame(const std::function<bool(const ModuleFrame&)>& match, int ms) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_cond.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return std::any_of(m_frames.begin(), m_frames.end(), match); });
}

std::vector<ModuleFrame> ModulePeer::Frames() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_frames;
}

size_t ModulePeer::CountFrames() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_frames.size();
}

void ModulePeer::ClearFrames() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_frames.clear();
}

void ModulePeer::AddModule(unsigned short address, const std::string& product,
                           const std::string& version, const std::string& date) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_modules[address] = Module{product, version, date};
}

void ModulePeer::SetResponder(Responder responder) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_responder = std::move(responder);
}

// ---------------------------------------------------------------------------------------------
// ModulePeer: frames to the service

ModulePeer::Bytes ModulePeer::EncodeFrame(unsigned char control, const Bytes& payload,
                                          const std::vector<unsigned short>& destinations,
                                          const std::vector<unsigned short>& sources) {
    // f[0] starts at zero and is filled in last; the payload precedes the address fields, the same
    // order Parse expects.
    Bytes f = {0, 0x55, 0xAA, control, static_cast<unsigned char>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    auto field = [&](const std::vector<unsigned short>& addresses) {
        f.push_back(static_cast<unsigned char>(2 * addresses.size()));
        for (unsigned short a : addresses) {
            f.push_back(static_cast<unsigned char>(a >> 8));
            f.push_back(static_cast<unsigned char>(a));
        }
    };
    if (!destinations.empty()) {
        f[3] |= Base::ControlDestination;
        field(destinations);
    }
    if (!sources.empty()) {
        f[3] |= Base::ControlSource;
        field(sources);
    }
    // The check byte covers the control byte through the last address byte, not the length byte or
    // the marker.
    f.push_back(Xor(f.data() + 3, f.size() - 3));
    // The length counts the bytes after it: a 1-byte payload with one source gives 5 + 1 + 3 + 1 =
    // 10 bytes, so f[0] is 9.
    f[0] = static_cast<unsigned char>(f.size() - 1);
    return f;
}

ModulePeer::Bytes ModulePeer::MessageFrame(unsigned short source, const Base::Command& command,
                                           const Bytes& data, int index, bool notFirst) {
    unsigned char control = 0;
    if (command.flags & Base::Set)
        control |= Base::ControlSet;
    if (command.flags & Base::System)
        control |= Base::ControlSystem;
    if (command.flags & Base::Supplement)
        control |= Base::ControlSupplement;
    Bytes payload = {command.code};
    // A fragment carries its index after the code; the supplement bit is set on every fragment
    // after the first and cleared on the first, even when the command asked for it.
    if (index >= 0) {
        control |= Base::ControlFragment;
        control = notFirst ? (control | Base::ControlSupplement)
                           : (control & static_cast<unsigned char>(~Base::ControlSupplement));
        payload.push_back(static_cast<unsigned char>(index));
    }
    payload.insert(payload.end(), data.begin(), data.end());
    return EncodeFrame(control, payload, {}, {source});
}

std::vector<ModulePeer::Bytes> ModulePeer::FragmentFrames(unsigned short source,
                                                          const Base::Command& command,
                                                          const Bytes& data, size_t chunk) {
    std::vector<Bytes> frames;
    // Empty data still gives one frame, and indices count down to 0 on the last frame: 10 bytes in
    // chunks of 4 give three frames with indices 2, 1, 0 carrying 4, 4 and 2 bytes.
    const size_t count = data.empty() ? 1 : (data.size() + chunk - 1) / chunk;
    for (size_t k = 0; k < count; ++k) {
        const size_t from = k * chunk;
        const size_t to = std::min(data.size(), from + chunk);
        frames.push_back(MessageFrame(source, command,
                                      Bytes(data.begin() + from, data.begin() + to),
                                      static_cast<int>(count - 1 - k), k > 0));
    }
    return frames;
}

ModulePeer::Bytes ModulePeer::DeviceDescription(const std::string& product,
                                                const std::string& version,
                                                const std::string& date) {
    Bytes text;
    // Each of the three strings is followed by a zero byte.
    for (const std::string* s : {&product, &version, &date}) {
        text.insert(text.end(), s->begin(), s->end());
        text.push_back(0);
    }
    return text;
}

bool ModulePeer::SendBytes(const Bytes& bytes) {
    // Held while sending: the peer's thread cannot close the descriptor under the send.
    std::lock_guard<std::mutex> lock(m_lock);
    // HID sends on the accepted connection and serial writes to the terminal master; with no HID
    // connection yet the send fails.
    const int fd = m_transport == HID ? m_fd_conn : m_fd_master;
    if (fd < 0)
        return false;
    ssize_t n = m_transport == HID ? send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                   : write(fd, bytes.data(), bytes.size());
    return n == static_cast<ssize_t>(bytes.size());
}

bool ModulePeer::SendFrame(const Bytes& frame) {
    if (m_transport == Serial)
        return SendBytes(frame);
    Bytes report = frame;
    // HID frames are zero-padded to the report size, one report per packet; longer frames go out
    // as they are.
    report.resize(std::max(report.size(), scm_size_report), 0);
    return SendBytes(report);
}

bool ModulePeer::SendMessage(unsigned short source, const Base::Command& command,
                             const Bytes& data) {
    return SendFrame(MessageFrame(source, command, data));
}

bool ModulePeer::SendFragmented(unsigned short source, const Base::Command& command,
                                const Bytes& data, size_t chunk) {
    // Sending stops at the first failed frame; the frames before it have already been sent.
    for (const Bytes& frame : FragmentFrames(source, command, data, chunk))
        if (!SendFrame(frame))
            return false;
    return true;
}

bool ModulePeer::SendTransferError(unsigned short source, unsigned char code) {
    return SendMessage(source, {Base::System, TevDevProtocol::CodeTransferError}, {code});
}

bool ModulePeer::SendAddressAllocRequest(unsigned short source, unsigned short requested) {
    // The requested address goes big-endian in two data bytes.
    return SendMessage(
        source, {Base::System, TevDevProtocol::CodeAddressAlloc},
        {static_cast<unsigned char>(requested >> 8), static_cast<unsigned char>(requested)});
}

bool ModulePeer::SendKeepaliveAnswer(unsigned short address) {
    // The answer comes from the address and carries the same address as its data.
    return SendMessage(
        address, {Base::System, TevDevProtocol::CodeKeepalive},
        {static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address)});
}

bool ModulePeer::SendDeviceAnswer(unsigned short address, const std::string& product,
                                  const std::string& version, const std::string& date,
                                  bool update) {
    Bytes data;
    if (update)
        data.assign(12, 0);  // prefix of the firmware-update variant
    Bytes text = DeviceDescription(product, version, date);
    data.insert(data.end(), text.begin(), text.end());
    // With update, the text follows 12 zero bytes.
    return SendMessage(address,
                       {Base::System, update ? TevDevProtocol::CodeQueryDeviceUpdate
                                             : TevDevProtocol::CodeQueryDevice},
                       data);
}
