#include "LinkClock.h"

#include <atomic>

#include "base_protocol/src/Port/Port.h"
#include "base_protocol/src/TickCount.h"

namespace {

std::atomic<uint64_t> sg_now{0};

unsigned long long ManualTicks() {
    return sg_now.load();
}

// Threads waiting on link time poll it in short real steps; waking the write thread makes it
// see the new time at once.
void Wake() {
    if (Port* port = Port::GetInstance())
        port->WakeWrite();
}

}  // namespace

LinkClock::LinkClock(uint64_t start) {
    sg_now = start ? start : GetTickCount64();
    TevDevProtocol::SetTickSource(ManualTicks);
}

LinkClock::~LinkClock() {
    TevDevProtocol::SetTickSource(nullptr);
}

uint64_t LinkClock::Now() {
    return sg_now.load();
}

void LinkClock::Advance(uint64_t ms) {
    sg_now += ms;
    Wake();
}

void LinkClock::Set(uint64_t ms) {
    sg_now = ms;
    Wake();
}
