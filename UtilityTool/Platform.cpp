/*
 * Places the service's fixed paths under an optional root, opens device nodes that may be
 * Unix-domain sockets, and makes a socket behave like the device it stands for. For sockets, a
 * peer hang-up reads as ENODEV and a send never raises SIGPIPE. Standard output is flushed on a
 * delay: FlushOutDue keeps one atomic timestamp, shared by all threads, of when pending output was
 * first seen, and the first caller to find the delay over flushes it.
 */
#include "UtilityTool/Platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace UtilityTool {
namespace Platform {

std::string ResolvePath(const std::string& product_path) {
    const char* root = getenv("VD_ROOT");
    if (!root || !*root) return product_path;
    std::string resolved(root);
    while (!resolved.empty() && resolved.back() == '/') resolved.pop_back();
    if (product_path.empty() || product_path[0] != '/') resolved += '/';
    return resolved + product_path;
}

bool IsSocket(int fd) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

int OpenNode(const std::string& path, int flags) {
    struct stat st;
    // A path that cannot be stat'ed also goes to open, which then sets errno itself.
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return open(path.c_str(), flags);

    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path as long as sun_path is refused.
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int type = SOCK_SEQPACKET;
    if (flags & O_NONBLOCK) type |= SOCK_NONBLOCK;
    if (flags & O_CLOEXEC) type |= SOCK_CLOEXEC;
    int fd = socket(AF_UNIX, type, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    // A non-blocking connect still under way keeps its descriptor. Otherwise the socket is closed
    // with errno kept from connect.
    if (rc != 0 && !(errno == EINPROGRESS && (flags & O_NONBLOCK))) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

ssize_t ReadNode(int fd, void* buffer, size_t size) {
    ssize_t n = read(fd, buffer, size);
    // A zero-size read stays 0. Only a socket pays the fstat, and only when a read returns 0.
    if (n == 0 && size > 0 && IsSocket(fd)) {
        errno = ENODEV;
        return -1;
    }
    return n;
}

void PrintOut(const char* text, size_t size) {
    flockfile(stdout);
    const bool lines = __flbf(stdout) != 0;
    // A fully buffered stream just takes the bytes under its lock.
    if (!lines) {
        fwrite_unlocked(text, 1, size, stdout);
        funlockfile(stdout);
        return;
    }
    // Held bytes are flushed first so the direct write keeps their order. A failed or zero write
    // drops the rest.
    fflush_unlocked(stdout);
    funlockfile(stdout);
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(STDOUT_FILENO, text + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void FlushOut() {
    // Looked at without the stream's lock: a stale count only means one flush more or less, and
    // an idle process never takes the lock.
    if (__fpending(stdout) > 0)
        fflush(stdout);
}

namespace {

// When a waiting thread first saw standard output holding something (monotonic ms; 0: not seen).
std::atomic<int64_t> sg_out_pending_since{0};

}  // namespace

int64_t MonotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int FlushOutDue() {
    if (__fpending(stdout) == 0)
        return -1;
    const int64_t now = MonotonicMs() + 1;  // never 0, which means not seen
    int64_t since = 0;
    // Only the first thread to see output pending stores its time. A failed exchange loads the
    // stored time into since. Example: first seen at 100 and asked at 105, this returns 5; at 110
    // it flushes.
    if (sg_out_pending_since.compare_exchange_strong(since, now))
        since = now;
    const int64_t waited = now - since;
    if (waited < scg_delay_flush_out_ms)
        return static_cast<int>(scg_delay_flush_out_ms - waited);
    // Cleared first: what another thread prints while this one flushes is seen anew.
    sg_out_pending_since.store(0);
    fflush(stdout);
    return -1;
}

ssize_t ReadNodeNow(int fd, void* buffer, size_t size, bool socket) {
    if (!socket) return read(fd, buffer, size);
    // Sockets use MSG_DONTWAIT, so the descriptor's own blocking mode does not matter.
    ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
    if (n == 0 && size > 0) {
        errno = ENODEV;
        return -1;
    }
    return n;
}

ssize_t WriteNode(int fd, const void* buffer, size_t size) {
    return WriteNode(fd, buffer, size, IsSocket(fd));
}

ssize_t WriteNode(int fd, const void* buffer, size_t size, bool socket) {
    if (socket) return send(fd, buffer, size, MSG_NOSIGNAL);
    return write(fd, buffer, size);
}

}  // namespace Platform
}  // namespace UtilityTool
