// The link's steady state allocates no memory: once the pool, the queues and their recycled nodes
// hold what a steady flow needs, sending (encode, queue, write, reply matching) and receiving
// (decode, sender's address, dispatch) reuse them.

// The replaced operators below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include "LinkClock.h"
#include "LinkLog.h"
#include "LinkNotifications.h"
#include "LinkSingletons.h"
#include "ModulePeer.h"
#include "base_protocol/src/Port/Port.h"
#include "base_protocol/src/ProtocolDevice.h"

namespace {
std::atomic<size_t> sg_allocations{0};
}

// Every C++ allocation of this test program is counted.
__attribute__((noinline)) void* operator new(size_t size) {
    ++sg_allocations;
    if (void* p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new(size_t size, const std::nothrow_t&) noexcept {
    ++sg_allocations;
    return malloc(size ? size : 1);
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

// So is every C allocation (the C library's own included), except under a sanitizer, which
// brings its own allocator. The calls go on to the C library's allocator.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* p, size_t size) noexcept;
void __libc_free(void* p) noexcept;

void* malloc(size_t size) noexcept {
    ++sg_allocations;
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
    ++sg_allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) noexcept {
    ++sg_allocations;
    return __libc_realloc(p, size);
}
void free(void* p) noexcept { __libc_free(p); }
}
#endif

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
    const size_t before = sg_allocations.load();
    burst(100);
    burst(1);
    EXPECT_EQ(sg_allocations.load() - before, 0u);
    EXPECT_EQ(delivered, 201u);
}

// A transport that takes every buffer.
class NullPort : public Port {
public:
    NullPort() : Port(50, 64) {}
    ~NullPort() override { Stop(); }
    PortType GetType() const override { return HID; }
    bool Initialize(unsigned int) override { return true; }
    void UnInitialize() override {}
    void ThreadRead() override {}
    bool WritePort(const Buffer*) override {
        ++writes;
        return true;
    }
    size_t writes = 0;
};

TEST(LinkAllocation, SendingTrackedAndUntrackedMessagesAllocatesNothingOnceWarm) {
    LinkClock clock;
    LinkLog log;
    LinkSingletons link(HID, 64);
    NullPort port;
    const unsigned char data[100] = {1, 2, 3};  // two fragments on a 64-byte report
    auto exchange = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const unsigned short address = static_cast<unsigned short>(0x0060 + i % 2);
            Base::AddressGroup group = {1, {address}};
            for (size_t length : {size_t(3), sizeof(data)}) {
                FrameList frames;
                ASSERT_EQ(Encode({0, 0x89}, data, length, 0xFFFF, &group, frames), Success);
                ASSERT_TRUE(port.Write(std::move(frames), address, length == 3));
            }
            for (int guard = 0; guard < 100 && port.CountQueued() + port.CountWaiting() > 0; ++guard) {
                port.WriteStep();
                port.RemoveMapReplyBlock(address, {0, 0x89});  // the module's reply
                clock.Advance(50);                             // the pacing interval
            }
        }
    };
    exchange(20);  // warms the pool and the recycled nodes of the queue and the reply map
    const size_t before = sg_allocations.load();
    const size_t writes = port.writes;
    exchange(20);
    EXPECT_EQ(sg_allocations.load() - before, 0u);
    EXPECT_EQ(port.writes - writes, 20u * 3u) << "one frame and two fragments per round";
    EXPECT_EQ(LinkSingletons::BuffersInUse(), 0u);
}

}  // namespace
