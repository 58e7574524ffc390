#pragma once

// A link clock that moves only when a test moves it. While installed, GetTickCount64() returns
// its time, so resend, pacing and reopen timers run without waiting real seconds.

#include <stdint.h>

class LinkClock {
public:
    // Starts at `start`, or at the wall-clock time when 0, so times taken before the clock was
    // installed stay in the past.
    explicit LinkClock(uint64_t start = 0);
    ~LinkClock();
    LinkClock(const LinkClock&) = delete;
    LinkClock& operator=(const LinkClock&) = delete;

    static uint64_t Now();
    static void Advance(uint64_t ms);
    static void Set(uint64_t ms);
};
