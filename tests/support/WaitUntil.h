#pragma once

#include <chrono>
#include <functional>

namespace vdtest {

// Generous deadline for events a test waits for; never a measure of speed.
constexpr std::chrono::milliseconds kEventDeadline{10000};

// The one "poll until" of the tests, for conditions that have no event to wait on (a file that
// grows, a child that ends, a listener that appears): looks at the condition until it holds or
// the deadline passes, and returns its last value. The first looks follow each other closely,
// later ones back off to a few milliseconds apart, so a slow condition costs little CPU.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = kEventDeadline);

}  // namespace vdtest
