/*
 * Keeps one UDP socket joined to a multicast group on each non-loopback IPv4 interface and runs a
 * reader thread that passes every datagram to NotifyRead. Open(group, port, ttl) records the
 * group, port, TTL and local addresses, builds the socket, then sets up the netlink socket and the
 * poller, and only then starts the reader. The reader handles socket input and address-change
 * notices, and UpdateNetwork reconciles memberships and netmasks. Close stops and joins the reader
 * before any descriptor is closed.
 */
#include "VirtualDevice/src/SocketMulticast.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

// The loop stops at `capacity`: with capacity 5 and six qualifying interfaces, the sixth is never
// seen.
int GetLocalIP(uint32_t* addresses, size_t capacity, uint32_t* masks) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    size_t count = 0;
    for (struct ifaddrs* it = list; it != nullptr && count < capacity; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET ||
            strcmp(it->ifa_name, "lo") == 0)
            continue;
        addresses[count] = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
        // A missing netmask becomes all ones, so IsOnLink then matches only that exact address.
        if (masks)
            masks[count] = it->ifa_netmask
                               ? reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)
                                     ->sin_addr.s_addr
                               : 0xFFFFFFFFu;
        ++count;
    }
    freeifaddrs(list);
    return static_cast<int>(count);
}

namespace {

bool Contains(const uint32_t* list, size_t count, uint32_t address) {
    for (size_t i = 0; i < count; ++i)
        if (list[i] == address)
            return true;
    return false;
}

}  // namespace

SocketMulticast::~SocketMulticast() {
    Close();
}

int SocketMulticast::Open(const char* group, unsigned short port, unsigned char ttl) {
    struct in_addr parsed = {};
    inet_pton(AF_INET, group, &parsed);
    m_group = parsed.s_addr;
    m_port = htons(port);
    m_ttl = ttl;
    // The addresses are read before any socket exists; none means Open fails without opening
    // anything.
    m_count_local =
        static_cast<uint64_t>(GetLocalIP(m_local, scm_max_local, m_mask));
    if (m_count_local == 0)
        return scm_error_socket;
    const int result = Open();
    if (result == 0) {
        // A refused netlink socket is not fatal: m_netlink stays -1 and ThreadRead falls back to
        // timed checks.
        m_netlink = OpenNetlink();
        // Clears descriptors watched by an earlier Open before the current ones are added.
        m_poller.UnwatchAll();
        m_poller.Watch(m_socket);
        if (m_netlink >= 0)
            m_poller.Watch(m_netlink);
        // Set before the thread starts, so the reader's loop condition already holds on its first
        // check.
        m_running.store(scm_running);
        m_thread = std::thread(&SocketMulticast::ThreadRead, this);
    } else {
        // Open() has already closed its own descriptor; Close only resets the rest, since no
        // thread was started.
        Close();
    }
    return result;
}

int SocketMulticast::Open() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return scm_error_socket;
    // Reuse before bind, so a second responder on the board (another program answering other
    // names) can share the port.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = m_port;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
        perror("bind:");
        close(fd);
        return scm_error_bind;
    }
    // With loop 0 the board does not receive its own multicast sends back.
    const unsigned char loop = 0;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &m_ttl, sizeof(m_ttl)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
        close(fd);
        return scm_error_option;
    }
    // Any refused join fails the whole Open.
    for (size_t i = 0; i < m_count_local; ++i) {
        if (!AddMembership(fd, m_local[i])) {
            close(fd);
            return scm_error_option;
        }
    }
    // Outgoing multicast leaves through the first listed address; Open returns before this when
    // the count is zero.
    struct in_addr first = {};
    first.s_addr = m_local[0];
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &first, sizeof(first));
    m_socket = fd;
    return 0;
}

void SocketMulticast::Close() {
    // The flag and the wake make the reader's Wait return. The join comes before the descriptors
    // close so the reader never uses a closed one. A second Close finds nothing to join or close.
    m_running.store(0);
    m_poller.Wake();
    if (m_thread.joinable())
        m_thread.join();
    CloseSocket();
    if (m_netlink >= 0)
        close(m_netlink);
    m_netlink = -1;
}

void SocketMulticast::CloseSocket() {
    if (m_socket < 0)
        return;
    // Memberships are dropped while the socket is still open.
    for (size_t i = 0; i < m_count_local; ++i)
        DropMembership(m_local[i]);
    shutdown(m_socket, SHUT_RDWR);
    close(m_socket);
    m_socket = -1;
}

ssize_t SocketMulticast::Write(const void* data, size_t length, unsigned int address,
                               unsigned short port) {
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = port;
    return sendto(m_socket, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                  sizeof(to));
}

bool SocketMulticast::AddMembership(int socket, unsigned int localAddress) {
    struct ip_mreq request = {};
    request.imr_multiaddr.s_addr = m_group;
    request.imr_interface.s_addr = localAddress;
    return setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == 0;
}

bool SocketMulticast::DropMembership(unsigned int localAddress) {
    struct ip_mreq request = {};
    request.imr_multiaddr.s_addr = m_group;
    request.imr_interface.s_addr = localAddress;
    return setsockopt(m_socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof(request)) == 0;
}

// Example: followed {A, B}, now {B, C}. A is dropped, C is joined, and the result is true.
bool SocketMulticast::UpdateNetwork() {
    uint32_t current[scm_max_local] = {};
    uint32_t masks[scm_max_local] = {};
    const size_t count = static_cast<size_t>(GetLocalIP(current, scm_max_local, masks));
    bool changed = false;
    for (size_t i = 0; i < m_count_local; ++i) {
        if (!Contains(current, count, m_local[i])) {
            // The address is gone; with its interface the kernel may have dropped the
            // membership already, and a failure here changes nothing.
            DropMembership(m_local[i]);
            changed = true;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        if (!Contains(m_local, m_count_local, current[i])) {
            AddMembership(m_socket, current[i]);
            changed = true;
        }
    }
    // Netmasks may change without the address: keep them current for IsOnLink.
    if (changed || memcmp(masks, m_mask, sizeof(masks)) != 0) {
        // Whole arrays are copied; `current` is zeroed beyond `count`, so no stale entries remain
        // past m_count_local.
        memcpy(m_local, current, sizeof(current));
        memcpy(m_mask, masks, sizeof(masks));
        m_count_local = count;
    }
    return changed;
}

bool SocketMulticast::IsOnLink(unsigned int address) const {
    for (size_t i = 0; i < m_count_local; ++i)
        if (((address ^ m_local[i]) & m_mask[i]) == 0)
            return true;
    return false;
}

int SocketMulticast::OpenNetlink() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    struct sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    // Subscribes to IPv4 address and link changes.
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until recv reports nothing more (or another error). The reads reuse m_datagram, like the
// socket reads on the same reader thread.
bool SocketMulticast::DrainNetlink() {
    bool changed = false;
    for (;;) {
        // Only the arrival matters, not the contents: the interfaces are read again afterwards.
        const ssize_t n = recv(m_netlink, m_datagram, sizeof(m_datagram), MSG_DONTWAIT);
        if (n > 0) {
            changed = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOBUFS) {  // notifications were lost
            changed = true;
            continue;
        }
        return changed;
    }
}

void SocketMulticast::ThreadRead() {
    using Clock = std::chrono::steady_clock;
    auto last_check = Clock::now();
    while (m_running.load() == scm_running) {
        // With netlink the wait has no limit. Without it, the wait lasts for the rest of the
        // interval: 1500 ms after the last check gives 2500.
        int timeout = UtilityTool::Poller::scm_forever;
        if (m_netlink < 0) {
            const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   Clock::now() - last_check)
                                   .count();
            timeout = since >= scm_interval_network_ms
                          ? 0
                          : scm_interval_network_ms - static_cast<int>(since);
        }
        const int ready = m_poller.Wait(timeout);
        if (ready < 0) {
            uint32_t expected = scm_running;
            // Marks scm_failed only if the flag is still scm_running, so a Close that already
            // stored 0 is not overwritten.
            m_running.compare_exchange_strong(expected, scm_failed);
            break;
        }
        if (m_poller.Ready(m_socket) & POLLIN) {
            struct sockaddr_in sender = {};
            socklen_t size = sizeof(sender);
            // Datagrams longer than m_datagram are cut to its size; an empty one is not passed on.
            const ssize_t n = recvfrom(m_socket, m_datagram, sizeof(m_datagram), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&sender), &size);
            if (n > 0)
                NotifyRead(m_datagram, static_cast<size_t>(n), &sender);
        }
        bool check = false;
        if (m_netlink >= 0)
            check = m_poller.Ready(m_netlink) != 0 && DrainNetlink();
        else
            check = Clock::now() - last_check >=
                    std::chrono::milliseconds(scm_interval_network_ms);
        if (check) {
            // The result is not used; the timer restarts after every check.
            UpdateNetwork();
            last_check = Clock::now();
        }
    }
}
