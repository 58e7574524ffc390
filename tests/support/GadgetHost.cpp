/*
 * Stands in for the host side of the USB gadget and for the effector's hidraw device: each
 * endpoint is a Unix SEQPACKET socket node, so one send or recv moves exactly one transfer.
 * GadgetHost listens on three endpoint nodes and then accepts one connection per node, and Event
 * writes control events on the ep0 connection. FakeEffector does the same with a single node next
 * to a sysfs directory. Every wait goes through poll with a millisecond deadline, and -1 marks a
 * descriptor that is not open.
 */
#include "GadgetHost.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

namespace vdtest {

// Non-hex characters are dropped first, so any separator works; the digits are then taken in pairs
// and an odd last digit is ignored, e.g. "0A B" gives {0x0A}.
Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    std::string digits;
    for (char c : hex)
        if (isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string ToHex(const Bytes& bytes) {
    std::string text;
    char item[4];
    for (unsigned char b : bytes) {
        // The item holds at most a space, two digits and the terminator, so four bytes suffice; a
        // space precedes every byte but the first, as in "0A FF".
        snprintf(item, sizeof(item), "%s%02X", text.empty() ? "" : " ", b);
        text += item;
    }
    return text;
}

int ListenNode(const std::string& path) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    // A node left by an earlier run would make bind fail, so it is removed first.
    unlink(path.c_str());
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path also needs room for the terminating zero, so a path of its full size or longer is
    // refused.
    if (path.size() >= sizeof(address.sun_path))
        return -1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int AcceptNode(int listener, int ms) {
    struct pollfd p = {listener, POLLIN, 0};
    if (listener < 0 || poll(&p, 1, ms) <= 0)
        return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool RecvPacket(int fd, Bytes* packet, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    if (fd < 0 || poll(&p, 1, ms) <= 0)
        return false;
    unsigned char bytes[65536];
    const ssize_t n = recv(fd, bytes, sizeof(bytes), MSG_DONTWAIT);
    if (n < 0)
        return false;
    // Zero bytes: an empty packet, unless the peer is gone.
    if (n == 0 && (p.revents & POLLHUP))
        return false;
    packet->assign(bytes, bytes + n);
    return true;
}

bool SendPacket(int fd, const Bytes& packet) {
    return fd >= 0 &&
           send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
}

bool GadgetHost::Listen(const std::string& root) {
    for (int i = 0; i < 3; ++i)
        listener[i] = ListenNode(root + "/dev/usb-ffs/effector/ep" + std::to_string(i));
    return Listening();
}

GadgetHost::~GadgetHost() {
    for (int i = 0; i < 3; ++i) {
        if (ep[i] >= 0)
            close(ep[i]);
        if (listener[i] >= 0)
            close(listener[i]);
    }
}

bool GadgetHost::Listening() const {
    return listener[0] >= 0 && listener[1] >= 0 && listener[2] >= 0;
}

bool GadgetHost::Accept(int ms) {
    // Endpoints already accepted are kept, so a repeated call waits only for the missing ones;
    // each node gets its own ms, so the total wait can reach three times ms.
    for (int i = 0; i < 3; ++i)
        if (ep[i] < 0 && (ep[i] = AcceptNode(listener[i], ms)) < 0)
            return false;
    return true;
}

bool GadgetHost::Event(unsigned char type, const Bytes& setup) {
    // The event is always 12 bytes: the setup bytes padded or cut to 8, the type at offset 8, then
    // three zeros.
    Bytes event = setup;
    event.resize(8, 0);
    event.push_back(type);
    event.resize(12, 0);
    return SendPacket(ep[0], event);
}

// If the node cannot be made, listener stays -1 and Accept returns false at once.
FakeEffector::FakeEffector(const std::string& root) {
    std::error_code ignored;
    std::filesystem::create_directories(
        root + "/sys/bus/hid/devices/0003:0483:5762.0001/hidraw/hidraw0", ignored);
    listener = ListenNode(root + "/dev/hidraw0");
}

FakeEffector::~FakeEffector() {
    if (conn >= 0)
        close(conn);
    if (listener >= 0)
        close(listener);
}

bool FakeEffector::Accept(int ms) {
    conn = AcceptNode(listener, ms);
    return conn >= 0;
}

}  // namespace vdtest
