#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "WaitUntil.h"

namespace vdtest {

// Moves the calling thread (and every thread it starts afterwards) into a new, private network
// namespace whose loopback interface is up (127.0.0.0/8 and ::1). Fixed ports such as 11087 and
// 5353 are then free whatever the host runs, and nothing leaves the namespace. Call it at the
// start of a test, before the test starts any thread. Needs CAP_SYS_ADMIN (root).
//
//     ASSERT_TRUE(vdtest::EnterPrivateNetNamespace());
::testing::AssertionResult EnterPrivateNetNamespace();

// A veth pair in the calling thread's network namespace, both ends up: `a` with the address
// `a_cidr` ("10.87.1.1/24"), `b` with `b_cidr` (empty: none). Uses ip(8).
::testing::AssertionResult AddVethPair(const std::string& a, const std::string& a_cidr,
                                       const std::string& b, const std::string& b_cidr);
// Removes a link (and with a veth end, its peer).
::testing::AssertionResult DeleteLink(const std::string& name);
// Adds an IPv4 address to a link.
::testing::AssertionResult AddAddress(const std::string& link, const std::string& cidr);

// The interfaces of the calling thread's namespace on which the IPv4 group `group` ("224.0.0.251")
// is joined, from /proc/net/igmp.
std::vector<std::string> GroupInterfaces(const std::string& group);

// A TCP client of a server in the namespace: connects to address:port, first binding the local
// side to bind_address when given (127.0.0.2 plays a second host). TCP_NODELAY is on.
// Returns the descriptor or -1.
int ConnectTcp(const char* address, unsigned short port, const char* bind_address = nullptr);

// Reads exactly size bytes; false on end of stream, error or deadline.
bool ReadExact(int fd, void* buffer, size_t size,
               std::chrono::milliseconds deadline = kEventDeadline);

// Reads until the peer ends the stream (or resets it); what arrived before goes to *received.
// False when the stream is still open at the deadline.
bool ReadToEnd(int fd, std::string* received, std::chrono::milliseconds deadline = kEventDeadline);

}  // namespace vdtest
