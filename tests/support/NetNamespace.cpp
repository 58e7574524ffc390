/*
 * Test helpers for network isolation and plain socket I/O: moving the thread into a fresh network
 * namespace with loopback up, shaping links and addresses there through ip(8), reading which
 * interfaces joined an IPv4 group from /proc/net/igmp, and a TCP client with exact and to-the-end
 * reads. Both reads fix one deadline at entry and give each poll only the milliseconds left, then
 * recv without blocking, so a spurious wakeup loops instead of hanging. Setup failures come back
 * as gtest assertion results that carry the command or the errno text.
 */
#include "NetNamespace.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vdtest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps at zero, because a negative timeout would make poll wait forever instead of returning at
// once after the deadline.
int MillisecondsLeft(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The port goes in network byte order; false when text is not a dotted IPv4 address, such as
// "localhost".
bool FillAddress(const char* text, unsigned short port, struct sockaddr_in* address) {
    *address = {};
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    return inet_pton(AF_INET, text, &address->sin_addr) == 1;
}

}  // namespace

::testing::AssertionResult EnterPrivateNetNamespace() {
    if (unshare(CLONE_NEWNET) != 0) {
        return ::testing::AssertionFailure()
               << "unshare(CLONE_NEWNET): " << strerror(errno) << " (tests need root)";
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ::testing::AssertionFailure() << "socket: " << strerror(errno);
    struct ifreq request = {};
    // A new namespace's loopback starts down; its flags are read first and written back with UP
    // and RUNNING added, so the other flags stay as they were.
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    // errno is kept before close, which may change it, so the message names the ioctl's error.
    int saved = errno;
    close(fd);
    if (!up)
        return ::testing::AssertionFailure() << "bringing lo up: " << strerror(saved);
    return ::testing::AssertionSuccess();
}

namespace {

::testing::AssertionResult Ip(const std::string& arguments) {
    // Output is discarded and only the exit status counts; the arguments are pasted into a shell
    // command as they are.
    const std::string command = "ip " + arguments + " >/dev/null 2>&1";
    if (system(command.c_str()) != 0)
        return ::testing::AssertionFailure() << "failed: " << command;
    return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult AddVethPair(const std::string& a, const std::string& a_cidr,
                                       const std::string& b, const std::string& b_cidr) {
    ::testing::AssertionResult r = Ip("link add " + a + " type veth peer name " + b);
    // Each step runs only when the previous one succeeded, so r carries the first failing command;
    // an empty cidr skips that address.
    if (r && !a_cidr.empty())
        r = Ip("addr add " + a_cidr + " dev " + a);
    if (r && !b_cidr.empty())
        r = Ip("addr add " + b_cidr + " dev " + b);
    if (r)
        r = Ip("link set " + a + " up");
    if (r)
        r = Ip("link set " + b + " up");
    return r;
}

::testing::AssertionResult DeleteLink(const std::string& name) {
    return Ip("link del " + name);
}

::testing::AssertionResult AddAddress(const std::string& link, const std::string& cidr) {
    return Ip("addr add " + cidr + " dev " + link);
}

std::vector<std::string> GroupInterfaces(const std::string& group) {
    struct in_addr parsed = {};
    inet_pton(AF_INET, group.c_str(), &parsed);
    char hex[16];
    snprintf(hex, sizeof(hex), "%08X", parsed.s_addr);  // as the kernel prints it
    std::ifstream igmp("/proc/net/igmp");
    std::vector<std::string> found;
    std::string line, device;
    // A line starting with a digit heads an interface ("1 lo : ..."), and the group lines under it
    // belong to it, so a match is credited to the last device read.
    while (std::getline(igmp, line)) {
        if (!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) {
            std::istringstream fields(line);
            std::string index;
            fields >> index >> device;
            if (!device.empty() && device.back() == ':')
                device.pop_back();
        } else if (line.find(hex) != std::string::npos) {
            found.push_back(device);
        }
    }
    return found;
}

int ConnectTcp(const char* address, unsigned short port, const char* bind_address) {
    struct sockaddr_in remote, local;
    if (!FillAddress(address, port, &remote))
        return -1;
    if (bind_address && !FillAddress(bind_address, 0, &local))
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // The local port is 0 so the kernel picks it while the source address is fixed; on any failure
    // the socket is closed before returning -1.
    if ((bind_address &&
         bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) ||
        connect(fd, reinterpret_cast<struct sockaddr*>(&remote), sizeof(remote)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool ReadExact(int fd, void* buffer, size_t size, std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    size_t got = 0;
    while (got < size) {
        struct pollfd readable = {fd, POLLIN, 0};
        // A timeout or poll error fails the read; bytes already stored in buffer stay there.
        if (poll(&readable, 1, MillisecondsLeft(end)) <= 0)
            return false;
        ssize_t n = recv(fd, static_cast<char*>(buffer) + got, size - got, MSG_DONTWAIT);
        // The peer closed the stream before size bytes arrived.
        if (n == 0)
            return false;
        if (n < 0) {
            // EAGAIN despite a readable poll, or an interrupted call, retries against the same end
            // time.
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

bool ReadToEnd(int fd, std::string* received, std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    for (;;) {
        struct pollfd readable = {fd, POLLIN, 0};
        // Reaching the deadline returns false even though received may already hold data.
        if (poll(&readable, 1, MillisecondsLeft(end)) <= 0)
            return false;
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return true;  // reset: the stream has ended as well
        }
        if (received)
            received->append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace vdtest
