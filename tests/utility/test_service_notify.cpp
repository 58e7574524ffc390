// Notifications to the service manager: sent through libsystemd when one listens, and the library
// does not stay mapped afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "UtilityTool/ServiceNotify.h"

namespace {

// Scans this process's memory map, so true means libsystemd is loaded right now.
bool LibsystemdMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libsystemd.so") != std::string::npos)
            return true;
    }
    return false;
}

// NOTIFY_SOCKET set for the test's lifetime, the previous value put back after.
class NotifySocketEnv {
public:
    // Sets or removes NOTIFY_SOCKET for the scope and remembers any earlier value so the
    // destructor can restore it.
    explicit NotifySocketEnv(const char* value) {
        if (const char* old = getenv("NOTIFY_SOCKET"))
            m_old = old, m_had = true;
        if (value)
            setenv("NOTIFY_SOCKET", value, 1);
        else
            unsetenv("NOTIFY_SOCKET");
    }
    ~NotifySocketEnv() {
        if (m_had)
            setenv("NOTIFY_SOCKET", m_old.c_str(), 1);
        else
            unsetenv("NOTIFY_SOCKET");
    }

private:
    std::string m_old;
    bool m_had = false;
};

TEST(ServiceNotify, WithoutServiceManagerNothingIsSentNorLoaded) {
    NotifySocketEnv env(nullptr);
    // With no NOTIFY_SOCKET, ServiceNotify returns 0 and never loads the library.
    EXPECT_EQ(UtilityTool::ServiceNotify("READY=1"), 0);
    EXPECT_FALSE(LibsystemdMapped());
}

TEST(ServiceNotify, ReachesTheManagerSocketAndUnloadsTheLibrary) {
    char dir[] = "/tmp/vd_notify.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/notify";
    // A datagram socket bound at a path plays the service manager; each notification should arrive
    // as one datagram.
    const int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(manager, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(manager, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);

    {
        NotifySocketEnv env(path.c_str());
        // A positive result means the message was sent; both messages are read back below in the
        // order they were sent.
        EXPECT_GT(UtilityTool::ServiceNotify("READY=1\nSTATUS=running"), 0);
        EXPECT_GT(UtilityTool::ServiceNotify("STOPPING=1"), 0);
    }
    // Checked after both calls, this shows the library was unloaded after each use instead of
    // staying mapped.
    EXPECT_FALSE(LibsystemdMapped());

    char text[256];
    // MSG_DONTWAIT makes the read fail instead of blocking if a datagram never arrived.
    ssize_t n = recv(manager, text, sizeof(text), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(text, static_cast<size_t>(n)), "READY=1\nSTATUS=running");
    n = recv(manager, text, sizeof(text), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(text, static_cast<size_t>(n)), "STOPPING=1");

    close(manager);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(ServiceNotify, AManagerThatIsGoneIsAFailureNotACrash) {
    // No socket is bound at this path, so sending to it must fail.
    NotifySocketEnv env("/tmp/vd_notify.nobody-listens-here");
    EXPECT_LT(UtilityTool::ServiceNotify("READY=1"), 0);
    // A null message is rejected with a negative error code without sending anything.
    EXPECT_EQ(UtilityTool::ServiceNotify(nullptr), -22);  // -EINVAL
    EXPECT_FALSE(LibsystemdMapped());
}

}  // namespace
