// The link's steady state allocates no memory: once the pool and the queues hold what a steady
// flow needs, receiving and dispatching messages reuses them.

// The replaced operators below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include "LinkLog.h"
#include "LinkNotifications.h"
#include "LinkSingletons.h"
#include "ModulePeer.h"
#include "ProtocolDevice.h"

namespace {
std::atomic<size_t> sg_news{0};
}

// Every C++ allocation of this test program is counted.
__attribute__((noinline)) void* operator new(size_t size) {
    ++sg_news;
    if (void* p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

using namespace TevDevProtocol;

TEST(LinkAllocation, ReceivingAndDispatchingAllocateNothingOnceWarm) {
    LinkLog log;
    LinkSingletons link(HID, 255);
    Device device(0, 0xFFFF);
    size_t delivered = 0;
    device.SetNotifyUser([&](const Base::Command&, const void*, size_t, const Base::AddressGroup*) {
        ++delivered;
        return true;
    });
    std::vector<unsigned char> report = ModulePeer::MessageFrame(0x0012, {0, 0x51}, {1, 2, 3});
    report.resize(64, 0);
    auto burst = [&](size_t count) {
        for (size_t i = 0; i < count; ++i)
            device.FuncHandleRead(report.data(), report.size());
        while (device.DispatchOne()) {
        }
    };
    burst(100);  // warms the pool and the queue's nodes
    const size_t before = sg_news.load();
    burst(100);
    burst(1);
    EXPECT_EQ(sg_news.load() - before, 0u);
    EXPECT_EQ(delivered, 201u);
}

}  // namespace
