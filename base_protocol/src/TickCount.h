#pragma once

// The link's time base: milliseconds of the wall clock (seconds x 1000 + microseconds / 1000).
// Tests replace the source to drive resend and pacing timers without waiting real seconds.
unsigned long long GetTickCount64();

namespace TevDevProtocol {

typedef unsigned long long (*TickSource)();
// Replaces the source of GetTickCount64(); null restores the wall clock.
void SetTickSource(TickSource source);
// True while the link runs on the wall clock (no test source installed): waits for link time
// can then be kept by the kernel on the real-time clock.
bool IsWallClock();

}  // namespace TevDevProtocol
