#pragma once

#include <gtest/gtest.h>

namespace vdtest {

// Moves the calling thread (and every thread it starts afterwards) into a new, private network
// namespace whose loopback interface is up (127.0.0.0/8 and ::1). Fixed ports such as 11087 and
// 5353 are then free whatever the host runs, and nothing leaves the namespace. Call it at the
// start of a test, before the test starts any thread. Needs CAP_SYS_ADMIN (root).
//
//     ASSERT_TRUE(vdtest::EnterPrivateNetNamespace());
::testing::AssertionResult EnterPrivateNetNamespace();

}  // namespace vdtest
