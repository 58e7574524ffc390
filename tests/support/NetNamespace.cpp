#include "NetNamespace.h"

#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vdtest {

::testing::AssertionResult EnterPrivateNetNamespace() {
    if (unshare(CLONE_NEWNET) != 0) {
        return ::testing::AssertionFailure()
               << "unshare(CLONE_NEWNET): " << strerror(errno) << " (tests need root)";
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ::testing::AssertionFailure() << "socket: " << strerror(errno);
    struct ifreq request = {};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    int saved = errno;
    close(fd);
    if (!up)
        return ::testing::AssertionFailure() << "bringing lo up: " << strerror(saved);
    return ::testing::AssertionSuccess();
}

}  // namespace vdtest
