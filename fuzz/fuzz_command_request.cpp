// One command message as the stream server hands it to the command service: the header, text
// and attachment split, the JSON parse, and the dispatch through the application machine to its
// "basic" commands or to the BP1048 adapters (every command name, every key kind), down to the
// model's checks and conversions.
//
// Input: the command message (two reserved 16-bit words, the 32-bit little-endian text length,
// the text, the attachment). Seeds use the text length 0xFFFFFFFF (all text) or an exact one.

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "FuzzSupport.h"
#include "VirtualDevice/src/CommandService.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSupport::QuietStdout();
    FuzzSupport::Machine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    FuzzSupport::ResetAdapters();
    // Exactly the message's bytes on the heap, so a read one past them is caught.
    std::vector<uint8_t> message(input, input + size);
    // No client is connected: replies are built and then refused for want of a live socket.
    CommandService::GetInstance()->NotifyRead(-1, message.data(), message.size());
    return 0;
}
