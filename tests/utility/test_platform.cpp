/*
 * Tests path resolution under the VD_ROOT environment variable, and the node helpers that treat a
 * Unix socket like a device node. ScopedRoot sets or clears VD_ROOT for one row and then restores
 * it. The socket test stands up a listening SOCK_SEQPACKET socket, opens it through OpenNode and
 * exchanges whole reports. It then checks that losing the peer turns into an error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "UtilityTool/Platform.h"

namespace {

using UtilityTool::Platform::ResolvePath;

// Sets or removes VD_ROOT for its scope, and restores the earlier value, or its absence, on
// destruction.
class ScopedRoot {
public:
    explicit ScopedRoot(const char* value) {
        const char* old = getenv("VD_ROOT");
        if (old) m_old = old, m_had = true;
        if (value) setenv("VD_ROOT", value, 1); else unsetenv("VD_ROOT");
    }
    ~ScopedRoot() {
        if (m_had) setenv("VD_ROOT", m_old.c_str(), 1); else unsetenv("VD_ROOT");
    }

private:
    std::string m_old;
    bool m_had = false;
};

TEST(PlatformResolvePath, ProductPathsUnchangedWithoutRootAndPrefixedWithRoot) {
    struct Row {
        const char* root;
        const char* path;
        const char* expected;
    } rows[] = {
        {nullptr, "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"", "/sys/bus/hid/devices/", "/sys/bus/hid/devices/"},
        {"/tmp/sb", "/dev/hidraw0", "/tmp/sb/dev/hidraw0"},
        {"/tmp/sb/", "/userdata/vorn/logs/virtual_device/", "/tmp/sb/userdata/vorn/logs/virtual_device/"},
        {"/tmp/sb", "/tmp/tev.virtual_device.caller.service", "/tmp/sb/tmp/tev.virtual_device.caller.service"},
    };
    // Each iteration builds its own ScopedRoot, so the environment is restored before the next row
    // runs.
    for (const Row& row : rows) {
        ScopedRoot root(row.root);
        EXPECT_EQ(ResolvePath(row.path), row.expected) << (row.root ? row.root : "(unset)");
    }
}

// A socket node plays a device: one report per packet, and the peer leaving reads as an error.
TEST(PlatformNode, SocketNodeIsConnectedAndPeerLossIsAnError) {
    char dir[] = "/tmp/vdplatXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/hidraw0";
    // SOCK_SEQPACKET keeps message boundaries, so one write is one report, as it is on a HID node.
    int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    int fd = UtilityTool::Platform::OpenNode(path, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(UtilityTool::Platform::IsSocket(fd));
    // Accept succeeding shows that OpenNode connected to the socket rather than failing to open it
    // as a file.
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    unsigned char report[65] = {0, 1, 2, 3};
    EXPECT_EQ(UtilityTool::Platform::WriteNode(fd, report, sizeof(report)), 65);
    unsigned char got[128];
    EXPECT_EQ(read(peer, got, sizeof(got)), 65);  // one packet, boundaries kept
    ASSERT_EQ(write(peer, report + 1, 64), 64);
    EXPECT_EQ(UtilityTool::Platform::ReadNode(fd, got, 64), 64);

    close(peer);
    // errno is cleared first, so the check sees only what ReadNode set; a closed peer must read as
    // ENODEV, not as a zero-length read.
    errno = 0;
    EXPECT_EQ(UtilityTool::Platform::ReadNode(fd, got, 64), -1);
    EXPECT_EQ(errno, ENODEV);
    // Writing to a vanished peer fails without SIGPIPE ending the test process.
    EXPECT_EQ(UtilityTool::Platform::WriteNode(fd, report, sizeof(report)), -1);
    close(fd);
    close(listener);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(PlatformNode, MissingNodeFailsLikeOpen) {
    errno = 0;
    // Expects the same -1 and ENOENT that open gives for a path that does not exist.
    EXPECT_EQ(UtilityTool::Platform::OpenNode("/nonexistent/hidraw9", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
