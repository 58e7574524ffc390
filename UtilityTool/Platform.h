#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace UtilityTool {

// The one place that knows how the service runs off the product board.
//
// VD_ROOT: when the environment variable names a directory (set and not empty), every fixed
// absolute path of the service ("/sys/bus/hid/devices/", "/dev/...", "/userdata/vorn/...",
// "/tmp/tev.virtual_device.*") is looked up below it. Unset or empty, paths are the product's.
//
// Device nodes: a node that is a Unix-domain socket is connected as SOCK_SEQPACKET instead of
// opened; the descriptor is then read, written, selected and closed like the real node.
namespace Platform {

// "$VD_ROOT" + product_path, or product_path unchanged.
std::string ResolvePath(const std::string& product_path);

// Opens an already resolved device node with open(2) flags (O_RDWR, O_NONBLOCK, O_CLOEXEC, ...).
// A socket node is connected instead. Returns the descriptor or -1 with errno set.
int OpenNode(const std::string& path, int flags);

// read(2) on a node. On a socket node the peer going away reads as an error (errno ENODEV),
// exactly like an unplugged hidraw device, never as an endless end-of-file.
ssize_t ReadNode(int fd, void* buffer, size_t size);
// The same without waiting: -1 with errno EAGAIN when nothing is there yet. A device node must
// have been opened non-blocking; a socket node is read with MSG_DONTWAIT.
ssize_t ReadNodeNow(int fd, void* buffer, size_t size, bool socket);

// write(2) on a node; on a socket node sent with MSG_NOSIGNAL so a vanished peer never raises
// SIGPIPE: the write simply fails.
ssize_t WriteNode(int fd, const void* buffer, size_t size);
// The same for a node whose kind the caller learnt when it opened it (IsSocket): no look-up of
// the descriptor on every write.
ssize_t WriteNode(int fd, const void* buffer, size_t size, bool socket);

bool IsSocket(int fd);

// Prints `size` bytes of text on standard output, as fwrite would. When the stream sends lines
// out as they end (line-buffered or unbuffered), whatever it still holds goes first and the text
// then leaves in one write made outside the stream's lock: two threads that print (the link's
// hex dumps, the service's notifications) do not hold each other up for the length of a system
// call. A fully buffered stream takes the text into its buffer (see FlushOutDue).
void PrintOut(const char* text, size_t size);

// Milliseconds on the monotonic clock: for time-outs that a step of the wall clock must not move.
int64_t MonotonicMs();

// Sends out whatever standard output holds. A thread that may block outside a poller calls it
// first.
void FlushOut();

// The service keeps standard output fully buffered. Every thread about to wait asks this (the
// poller does it for it): what standard output holds is sent once it has waited
// scg_delay_flush_out_ms, and until then the wait ends early enough to send it. Lines leave at
// most that late, and a busy stretch costs one write per interval instead of one per line (a
// hex dump and a notification per report in a flood).
// Returns -1 when nothing is left to send (sent now, or nothing held), otherwise the
// milliseconds until it is due (the longest the caller may wait).
constexpr int scg_delay_flush_out_ms = 10;
int FlushOutDue();

}  // namespace Platform
}  // namespace UtilityTool
