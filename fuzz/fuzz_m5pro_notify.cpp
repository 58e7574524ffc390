// What the M5Pro mixer sends: the payload of a link code-3 message, read first by the M5Pro
// decoder and then by the M5Pro adapter's receive path (the model's DispatchNotify and the hooks
// that turn each answer into a "SysMgrGetModuleDatas" report).
//
// Decoder: a frame it accepts must encode back to exactly the same bytes, and it must never
// report more data than the frame holds or than the caller's buffer takes.
// Receive path: it consumes exactly the payloads the decoder accepts; each makes at most one
// report; a block report carries a block of the size its module's rule takes, a system-value
// report no attachment; another link code is never consumed.
//
// Input: the code-3 payload.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzSupport.h"
#include "VirtualDevice/src/DeviceM5Pro.h"
#include "effector_protocol/src/M5ProProtocol.h"

using TevDevice::M5ProCodec;
using TevDevice::M5ProInfo;

namespace {

struct Report {
    Json::Value message;
    size_t size;
};

std::vector<Report>& Reports() {
    static std::vector<Report> reports;
    return reports;
}

::DeviceM5Pro& Adapter() {
    static ::DeviceM5Pro adapter(
        0x30, AdapterFrame::Output{[](const Json::Value& message, const void* data, size_t size) {
                                       // Every byte of the attachment must be readable.
                                       std::vector<unsigned char> copy(size);
                                       if (size > 0)
                                           memcpy(copy.data(), data, size);
                                       Reports().push_back({message, size});
                                       return 0;
                                   },
                                   nullptr});
    return adapter;
}

void CheckReports(const M5ProInfo& info, size_t n) {
    FUZZ_CHECK(Reports().size() <= 1);
    if (Reports().empty())
        return;
    const Report& report = Reports().front();
    FUZZ_CHECK(report.message["module"].asString() == "M5Pro");
    FUZZ_CHECK(report.message["command"].asString() == "SysMgrGetModuleDatas");
    const unsigned module = report.message["module_id"].asUInt();
    FUZZ_CHECK(module == info.module || (module == TevDevice::EfiSystemManager &&
                                         info.module == TevDevice::M5Pro::ModSystemManager));
    if (module == TevDevice::EfiSystemManager) {
        FUZZ_CHECK(report.size == 0 && n == 2);
        FUZZ_CHECK(report.message["type"].isInt() && report.message["value"].isInt());
        FUZZ_CHECK(report.message["value"].asInt() >= 0 &&
                   report.message["value"].asInt() <= 65535);
    } else {
        FUZZ_CHECK(module < TevDevice::M5Pro::ModSystemManager);
        FUZZ_CHECK(report.size == n && TevDevice::M5Pro::kBlockRules[module].Accepts(n));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSupport::QuietStdout();
    Adapter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    // Exactly the payload's bytes on the heap, so a read one past them is caught.
    std::vector<unsigned char> payload(input, input + size);
    payload.reserve(1);  // the link always hands a buffer, even for an empty payload
    M5ProInfo info = {};
    unsigned char data[M5ProCodec::scm_max_size_data];
    size_t n = sizeof(data);
    const TevDevProtocol::ErrorCode result =
        M5ProCodec::Decode(payload.data(), payload.size(), info, data, n);
    if (result == TevDevProtocol::Success) {
        FUZZ_CHECK(n + M5ProCodec::scm_size_overhead == size);
        unsigned char again[M5ProCodec::scm_size_encode_buffer + 8];
        size_t length = sizeof(again);
        FUZZ_CHECK(M5ProCodec::Encode(info, data, n, again, length) == TevDevProtocol::Success);
        FUZZ_CHECK(length == size && memcmp(again, payload.data(), size) == 0);
        // A smaller data buffer is refused, never overrun.
        if (n > 0) {
            std::vector<unsigned char> small(n - 1);
            size_t capacity = small.size();
            FUZZ_CHECK(M5ProCodec::Decode(payload.data(), payload.size(), info, small.data(),
                                          capacity) == TevDevProtocol::ErrorBufferTooSmall);
        }
    } else {
        FUZZ_CHECK(result == TevDevProtocol::ErrorBadLength ||
                   result == TevDevProtocol::ErrorCheckCode);
    }

    Reports().clear();
    const TevDevProtocol::Base::Command other = {TevDevProtocol::Base::ControlBit(0), 4};
    FUZZ_CHECK(!Adapter().DispatchNotify(other, payload.data(), payload.size()));
    FUZZ_CHECK(Reports().empty());
    const TevDevProtocol::Base::Command code3 = {TevDevProtocol::Base::ControlBit(0),
                                                 ::DeviceM5Pro::scm_command};
    const bool consumed = Adapter().DispatchNotify(code3, payload.data(), payload.size());
    FUZZ_CHECK(consumed == (result == TevDevProtocol::Success));
    CheckReports(info, n);
    return 0;
}
