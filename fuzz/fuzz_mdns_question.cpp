// One datagram as the multicast DNS responder receives it on port 5353: the header, the
// questions with their names (labels and compression pointers), anything after them.
//
// Input: the datagram's bytes, as they are (at most 1500 are ever received). Properties: every
// reported name is a wire-form name that fits the 200-byte buffer, no more questions are reported
// than the header counts, and an answer built for a reported name is laid out as sent.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "FuzzCheck.h"
#include "VirtualDevice/src/MulticastDNS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > MulticastDNS::scm_size_datagram)
        return 0;
    // A copy of exactly the received length, so reading past it is caught.
    std::vector<unsigned char> message(data, data + size);
    size_t reported = 0;
    MulticastDNS mdns([&](const char* name, unsigned int, unsigned short) {
        const size_t length = MulticastDNS::NameLength(name);
        FUZZ_CHECK(length > 0 && length <= MulticastDNS::scm_size_name);
        unsigned char answer[MulticastDNS::scm_size_answer];
        const size_t total = MulticastDNS::BuildAnswer(name, "\x01-\x01-", answer, sizeof(answer));
        FUZZ_CHECK(total == 22 + length + 5);
        FUZZ_CHECK(memcmp(answer + 12, name, length) == 0);
        ++reported;
    });
    const bool parsed = mdns.ParseProtocol(message.data(), message.size(), 0x0100000Au, 0xE914);
    if (size >= MulticastDNS::scm_size_header) {
        const size_t count = static_cast<size_t>((message[4] << 8) | message[5]);
        FUZZ_CHECK(reported <= count);
    }
    FUZZ_CHECK(parsed || reported == 0);
    return 0;
}
