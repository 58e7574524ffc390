#pragma once

#include <stddef.h>

namespace TevDevProtocol {

// Prints `head`, then every byte with `item` (a printf conversion of one unsigned char),
// starting a new line before each group of `perLine` items (0: one line), and a line end. The
// stream stays locked for the whole dump, so lines of other threads do not cut into it.
void DumpBytes(const char* head, const unsigned char* data, size_t length, const char* item,
               size_t perLine);

// Turns the hex dumps of the whole process off (or on again; on by default). Fuzzing turns them
// off unless its output is wanted: printing would cost more than the code under test.
void EnableDumps(bool on);

}  // namespace TevDevProtocol
