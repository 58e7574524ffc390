// The TCP side as a whole: the command service listens on its port (11087, in a private network
// namespace), a client connects and sends the input as its byte stream, and everything that
// follows runs as in the service: the one-client rule, the stream server's cutting by length
// prefix (prefixes of 0, 3, 4, 2^32 - 1 included), the command message split, the JSON parse and
// the dispatch through the application machine to the BP1048 adapters, with the replies written
// back to the client. The input is done when the server closed the connection after the client's
// end of stream.
//
// Input: byte 0 is the size of the pieces the client sends (0: all at once), the rest is the
// stream: messages of a 4-byte big-endian length (counting itself) and a command message.

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "FuzzCheck.h"
#include "FuzzSupport.h"
#include "VirtualDevice/src/CommandService.h"

namespace {

// Longest a well-behaved server may take to finish one input; beyond it the input is a hang.
constexpr int scg_deadline_ms = 30000;
// A client that reads every reply at once never makes a send wait; keep stalls short anyway.
constexpr int scg_timeout_write_ms = 100;

// Port 11087 of a private network namespace, so nothing else on the machine is touched.
void EnterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        perror("unshare(CLONE_NEWNET) (the stream fuzzer needs root)");
        exit(1);
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq request = {};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    FUZZ_CHECK(fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0);
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    FUZZ_CHECK(ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    close(fd);
}

int64_t NowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(CommandService::scm_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSupport::QuietStdout();
    EnterPrivateNetwork();  // before any thread starts: threads inherit the namespace
    FuzzSupport::Machine();
    CommandService* service = CommandService::GetInstance();
    service->SetWriteTimeout(scg_timeout_write_ms);
    FUZZ_CHECK(service->Open() == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size == 0)
        return 0;
    // The previous connection is closed and the server thread idle: no request is in flight.
    FuzzSupport::ResetAdapters();
    const size_t piece = input[0] == 0 ? size : input[0];
    const uint8_t* stream = input + 1;
    const size_t length = size - 1;

    const int fd = Connect();
    size_t sent = 0;
    bool closed_write = false;
    const int64_t deadline = NowMs() + scg_deadline_ms;
    for (;;) {
        if (sent == length && !closed_write) {
            shutdown(fd, SHUT_WR);
            closed_write = true;
        }
        struct pollfd ready = {fd, static_cast<short>(POLLIN | (closed_write ? 0 : POLLOUT)), 0};
        const int64_t left = deadline - NowMs();
        FUZZ_CHECK(left > 0);  // the server never finished the stream: a hang
        if (poll(&ready, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
            unsigned char replies[65536];
            const ssize_t n = recv(fd, replies, sizeof(replies), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break;  // the server closed the connection: the whole stream was handled
        }
        if (!closed_write && (ready.revents & POLLOUT)) {
            const size_t count = length - sent < piece ? length - sent : piece;
            const ssize_t n = send(fd, stream + sent, count, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                closed_write = true;  // the server already closed (a prefix it refused)
        }
    }
    close(fd);
    return 0;
}
