#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "WaitUntil.h"

namespace vdtest {

// Moves the calling thread (and every thread it starts afterwards) into a new, private network
// namespace whose loopback interface is up (127.0.0.0/8 and ::1). Fixed ports such as 11087 and
// 5353 are then free whatever the host runs, and nothing leaves the namespace. Call it at the
// start of a test, before the test starts any thread. Needs CAP_SYS_ADMIN (root).
//
//     ASSERT_TRUE(vdtest::EnterPrivateNetNamespace());
::testing::AssertionResult EnterPrivateNetNamespace();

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
