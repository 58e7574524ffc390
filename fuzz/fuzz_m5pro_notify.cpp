// What the M5Pro mixer sends: the payload of a link code-3 message, as the M5Pro decoder reads
// it. A frame the decoder accepts must encode back to exactly the same bytes, and the decoder
// must never report more data than the frame holds or than the caller's buffer takes.
//
// Input: the code-3 payload.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "FuzzCheck.h"
#include "effector_protocol/src/M5ProProtocol.h"

using TevDevice::M5ProCodec;
using TevDevice::M5ProInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    // Exactly the payload's bytes on the heap, so a read one past them is caught.
    std::vector<unsigned char> payload(input, input + size);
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
    return 0;
}
