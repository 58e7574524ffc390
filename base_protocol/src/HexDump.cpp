#include "base_protocol/src/HexDump.h"

#include <stdio.h>

namespace TevDevProtocol {

void DumpBytes(const char* head, const unsigned char* data, size_t length, const char* item,
               size_t perLine) {
    // One stream lock around the whole dump keeps other threads' lines out of it.
    flockfile(stdout);
    if (head)
        fputs(head, stdout);
    for (size_t i = 0; data && i < length; ++i) {
        if (perLine != 0 && i % perLine == 0)
            putc_unlocked('\n', stdout);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        printf(item, data[i]);
#pragma GCC diagnostic pop
    }
    putc_unlocked('\n', stdout);
    fflush(stdout);
    funlockfile(stdout);
}

}  // namespace TevDevProtocol
