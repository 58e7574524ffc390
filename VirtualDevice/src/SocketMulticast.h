#pragma once

// A UDP socket joined to one multicast group on every IPv4 interface of the board but loopback,
// with a reader thread that hands every received datagram to NotifyRead and follows interfaces
// as they come and go (an address added or removed changes the memberships).
//
// The reader waits on the service's one waiting primitive: the socket, a netlink socket that the
// kernel tells of address changes, and Close's wake-up. Without netlink (refused by the kernel)
// it looks at the interfaces every scm_interval_network_ms instead.

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <thread>

#include "UtilityTool/Poller.h"

// Fills `addresses` (and `masks`, when given) with the IPv4 addresses and netmasks, network byte
// order, of the interfaces whose name is not "lo", in the order the system lists them, at most
// `capacity`. Returns how many; a failed enumeration counts as none.
int GetLocalIP(uint32_t* addresses, size_t capacity, uint32_t* masks = nullptr);

class SocketMulticast {
public:
    // Result codes of Open.
    static constexpr int scm_error_socket = -1000;  // no local IPv4 address, or no socket
    static constexpr int scm_error_option = -999;   // an option or a group membership refused
    static constexpr int scm_error_bind = -998;
    // Interfaces followed at most this many.
    static constexpr size_t scm_max_local = 5;
    // Largest datagram taken.
    static constexpr size_t scm_size_datagram = 1500;
    // Without netlink notifications the interfaces are looked at this often.
    static constexpr int scm_interval_network_ms = 4000;
    // Running flag: reader running, reader stopped on a failed wait.
    static constexpr uint32_t scm_running = 1;
    static constexpr uint32_t scm_failed = 3;

    SocketMulticast() = default;
    virtual ~SocketMulticast();
    SocketMulticast(const SocketMulticast&) = delete;
    SocketMulticast& operator=(const SocketMulticast&) = delete;

    // One received datagram; runs on the reader thread.
    virtual void NotifyRead(void* data, size_t length, const sockaddr_in* sender) = 0;

    // `group` dotted, `port` host order. 0 or one of the result codes above.
    int Open(const char* group, unsigned short port, unsigned char ttl);
    void Close();

    // One datagram to address:port (both network byte order); bytes sent or -1.
    ssize_t Write(const void* data, size_t length, unsigned int address, unsigned short port);

    bool AddMembership(int socket, unsigned int localAddress);
    bool DropMembership(unsigned int localAddress);
    // Looks at the interfaces again; true when the set of addresses changed.
    bool UpdateNetwork();

    // Whether `address` (network byte order) lies in the subnet of one of the followed
    // interfaces. Reader thread (or before the reader runs).
    bool IsOnLink(unsigned int address) const;

    uint32_t Running() const { return m_running.load(); }
    // The followed addresses; reader thread, or while no reader runs.
    size_t CountLocal() const { return m_count_local; }
    uint32_t Local(size_t i) const { return m_local[i]; }

protected:
    // Creates, binds and sets up the socket (the second step of Open).
    int Open();
    void CloseSocket();
    void ThreadRead();

private:
    // Opens the netlink socket for IPv4 address changes; -1 when refused.
    static int OpenNetlink();
    // Reads every pending netlink message; true when one said an address changed or the kernel
    // dropped notifications (so the interfaces must be looked at anyway).
    bool DrainNetlink();

    uint32_t m_group = 0;  // network byte order
    uint16_t m_port = 0;   // network byte order
    unsigned char m_ttl = 0;
    int m_socket = -1;
    std::thread m_thread;
    uint32_t m_local[scm_max_local] = {};
    uint32_t m_mask[scm_max_local] = {};
    uint64_t m_count_local = 0;
    std::atomic<uint32_t> m_running{0};

    int m_netlink = -1;
    UtilityTool::Poller m_poller;
    unsigned char m_datagram[scm_size_datagram] = {};
};
