/*
 * Polls a condition with growing sleeps until it holds or the deadline passes.
 */
#include "WaitUntil.h"

#include <algorithm>
#include <thread>

namespace vdtest {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + deadline;
    std::chrono::microseconds pause(250);
    while (!condition()) {
        // A final look counts a condition that became true during the last pause.
        if (Clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(pause);
        // Pauses go 250, 500, 1000 µs and so on, capped at 10 ms from the seventh on.
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace vdtest
