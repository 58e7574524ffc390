/*
 * Keeps the link's millisecond clock behind one atomic function pointer, so a test can swap the
 * source while other threads read it, and a null source restores the wall clock.
 */
#include "base_protocol/src/TickCount.h"

#include <sys/time.h>

#include <atomic>

namespace {

unsigned long long WallClock() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<unsigned long long>(now.tv_sec) * 1000ULL +
           static_cast<unsigned long long>(now.tv_usec) / 1000ULL;
}

std::atomic<TevDevProtocol::TickSource> sg_source{WallClock};

}  // namespace

unsigned long long GetTickCount64() {
    // The relaxed load only fetches the pointer; the installed source then runs on the caller's
    // thread.
    return sg_source.load(std::memory_order_relaxed)();
}

namespace TevDevProtocol {

void SetTickSource(TickSource source) {
    sg_source = source ? source : WallClock;
}

bool IsWallClock() {
    return sg_source.load(std::memory_order_relaxed) == WallClock;
}

}  // namespace TevDevProtocol
