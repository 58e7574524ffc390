// Device link codec and buffers: encode and decode of one 64-byte frame, of a 106-byte
// two-fragment message and of a 256-fragment serial message; the receive path of a fragmented
// message; and the message pool's steady state, which must allocate nothing.
//
//   build/bin/vd_benchmarks --benchmark_filter=Link

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <new>
#include <vector>

#include "base_protocol/src/Buffer.h"
#include "base_protocol/src/Port/Port.h"
#include "base_protocol/src/Protocol.h"
#include "base_protocol/src/ProtocolDevice.h"

// Every operator new of the process is counted, so a benchmark can show how many allocations
// one operation makes. (The replacements pair malloc with free; the compiler cannot see that
// through inlined standard allocators.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<unsigned long long> sg_allocations{0};
}

void* operator new(size_t size) {
    sg_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    sg_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    sg_allocations.fetch_add(1, std::memory_order_relaxed);
    return malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    sg_allocations.fetch_add(1, std::memory_order_relaxed);
    return malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace {

using namespace TevDevProtocol;
using Bytes = std::vector<unsigned char>;

// The port and pool of one transport, as the link creates them.
class LinkScope {
public:
    explicit LinkScope(PortType type) {
        Port::Startup(type, 255);
        const size_t size = Port::GetInstance()->GetMaxSizeFrame();
        BufferMsgPool::Startup(size > scg_size_record_buffer ? size : scg_size_record_buffer,
                               Device::scm_count_buffer);
    }
    ~LinkScope() {
        BufferMsgPool::Cleanup();
        Port::Cleanup();
    }
};

// The receive path prints every frame; standard output goes to /dev/null while it is timed.
class QuietStdout {
public:
    QuietStdout() {
        fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
    }

private:
    int m_saved;
};

void FreeAll(FrameList& frames) {
    for (BufferMsg* frame : frames) frame->Free();
    frames.clear();
}

void CountAllocations(benchmark::State& state, unsigned long long before) {
    state.counters["allocs_per_op"] = benchmark::Counter(
        static_cast<double>(sg_allocations.load() - before) /
        static_cast<double>(state.iterations() ? state.iterations() : 1));
}

void Encode(benchmark::State& state, PortType type, size_t length, Base::ControlBit flags,
            unsigned short source, size_t expectFrames) {
    LinkScope link(type);
    Bytes data(length, 0x5A);
    Base::AddressGroup group = {1, {0x0012}};
    FrameList frames;
    const unsigned long long before = sg_allocations.load();
    for (auto _ : state) {
        ErrorCode code = TevDevProtocol::Encode({flags, 0x51}, data.data(), data.size(), source,
                                                &group, frames);
        if (code != Success || frames.size() != expectFrames) {
            state.SkipWithError("encode failed");
            break;
        }
        benchmark::DoNotOptimize(frames.back()->mp_buffer);
        FreeAll(frames);
    }
    CountAllocations(state, before);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

// Frames of a message, encoded once, decoded again and again.
void Decode(benchmark::State& state, PortType type, size_t length, Base::ControlBit flags,
            unsigned short source) {
    LinkScope link(type);
    Bytes data(length, 0x5A);
    Base::AddressGroup group = {1, {0x0012}};
    FrameList encoded;
    TevDevProtocol::Encode({flags, 0x51}, data.data(), data.size(), source, &group, encoded);
    std::vector<Bytes> frames;
    for (BufferMsg* frame : encoded)
        frames.emplace_back(frame->mp_buffer, frame->mp_buffer + frame->m_length);
    FreeAll(encoded);
    const unsigned long long before = sg_allocations.load();
    for (auto _ : state) {
        size_t total = 0;
        for (const Bytes& frame : frames) {
            Base::Command command;
            void* out = nullptr;
            size_t outLength = 0;
            Base::AddressGroup* sender = nullptr;
            PacketNo packet;
            if (TevDevProtocol::Decode(frame.data(), frame.size(), command, &out, outLength,
                                       &sender, packet) != Success) {
                state.SkipWithError("decode failed");
                return;
            }
            total += outLength;
            free(sender);
        }
        benchmark::DoNotOptimize(total);
    }
    CountAllocations(state, before);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

// One 64-byte HID frame: 53 data bytes sent as a single fragment to one module.
void BM_LinkEncodeFrame64(benchmark::State& state) {
    Encode(state, HID, 53, Base::Fragment, scg_address_none, 1);
}
void BM_LinkDecodeFrame64(benchmark::State& state) {
    Decode(state, HID, 53, Base::Fragment, scg_address_none);
}
// 106 bytes on HID: two fragments.
void BM_LinkEncodeTwoFragments(benchmark::State& state) {
    Encode(state, HID, 106, 0, scg_address_none, 2);
}
void BM_LinkDecodeTwoFragments(benchmark::State& state) {
    Decode(state, HID, 106, 0, scg_address_none);
}
// The largest serial message: 256 fragments of 241 bytes (255-byte frames with source 0x0050).
void BM_LinkEncode256FragmentsSerial(benchmark::State& state) {
    Encode(state, COM, 256 * 241, 0, scg_address_serial, 256);
}
void BM_LinkDecode256FragmentsSerial(benchmark::State& state) {
    Decode(state, COM, 256 * 241, 0, scg_address_serial);
}

// Receive path of a two-fragment report from a module: decode, reassemble, queue, dispatch.
void BM_LinkReceiveTwoFragmentMessage(benchmark::State& state) {
    LinkScope link(HID);
    Device device(0, scg_address_none);
    size_t delivered = 0;
    device.SetNotifyUser([&](const Base::Command&, const void*, size_t length,
                             const Base::AddressGroup*) {
        delivered += length;
        return true;
    });
    // Module frames: source 0x0012, fragments 1 and 0 of a 106-byte message, as 64-byte reports.
    Bytes data(106, 0x33);
    Base::AddressGroup group = {1, {0x0012}};
    FrameList encoded;
    // Encoded by the service's codec with a destination field standing in for the source one;
    // the control byte then says "source" so the link reads it as the sender.
    TevDevProtocol::Encode({0, 0x6A}, data.data(), data.size(), scg_address_none, &group,
                           encoded);
    std::vector<Bytes> reports;
    for (BufferMsg* frame : encoded) {
        Bytes report(frame->mp_buffer, frame->mp_buffer + frame->m_length);
        report[3] = static_cast<unsigned char>((report[3] & ~Base::ControlDestination) |
                                               Base::ControlSource);
        report.back() = Base::GenerateCheckCode(report.data() + 3, report.size() - 4);
        report.resize(64, 0);
        reports.push_back(report);
    }
    FreeAll(encoded);
    QuietStdout quiet;
    const unsigned long long before = sg_allocations.load();
    for (auto _ : state) {
        for (const Bytes& report : reports) device.FuncHandleRead(report.data(), report.size());
        while (device.DispatchOne()) {
        }
    }
    CountAllocations(state, before);
    if (delivered != state.iterations() * data.size()) state.SkipWithError("message lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// With at most 64 buffers in use at once, the pool hands out and takes back buffers without
// allocating anything.
void BM_LinkPoolSteadyState(benchmark::State& state) {
    LinkScope link(HID);
    BufferMsgPool* pool = BufferMsgPool::GetInstance();
    BufferMsg* taken[Device::scm_count_buffer];
    const unsigned long long before = sg_allocations.load();
    for (auto _ : state) {
        for (BufferMsg*& buffer : taken) buffer = pool->AllocMsg();
        for (BufferMsg* buffer : taken) buffer->Free();
    }
    const unsigned long long allocations = sg_allocations.load() - before;
    CountAllocations(state, before);
    if (allocations != 0) state.SkipWithError("steady state allocated memory");
    if (pool->CountFree() != Device::scm_count_buffer) state.SkipWithError("pool grew");
}

BENCHMARK(BM_LinkEncodeFrame64);
BENCHMARK(BM_LinkDecodeFrame64);
BENCHMARK(BM_LinkEncodeTwoFragments);
BENCHMARK(BM_LinkDecodeTwoFragments);
BENCHMARK(BM_LinkEncode256FragmentsSerial);
BENCHMARK(BM_LinkDecode256FragmentsSerial);
BENCHMARK(BM_LinkReceiveTwoFragmentMessage);
BENCHMARK(BM_LinkPoolSteadyState);

}  // namespace
