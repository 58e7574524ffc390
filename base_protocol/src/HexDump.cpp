/*
 * Writes hex dumps of byte ranges to standard output while the process-wide flag set by
 * EnableDumps is on. An item of the form before%02X after is expanded by hand from a digit table;
 * any other item goes through snprintf once per byte. A dump with a head that fits 4096 bytes is
 * built whole and printed in one PrintOut call. Otherwise it goes out in chunks of up to 1024
 * bytes under the stream lock.
 */
#include "base_protocol/src/HexDump.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "UtilityTool/Platform.h"

namespace TevDevProtocol {

namespace {

// An item of the form <before>%02X<after> (also %02hhX, %02x, %02hhx) is written by hand: a
// formatted print per byte costs more than everything else done for a frame.
struct HexItem {
    const char* before;
    size_t size_before;
    const char* after;
    size_t size_after;
    const char* digits;
};

// Succeeds only for one conversion among the four forms and no further percent sign. For example,
// "0x%02x," gives before "0x" (2 bytes), after "," (1 byte) and lowercase digits.
bool ParseHexItem(const char* item, HexItem* out) {
    const char* percent = strchr(item, '%');
    if (!percent)
        return false;
    const char* conversion = percent + 1;
    static const char* const forms[] = {"02hhX", "02X", "02hhx", "02x"};
    for (const char* form : forms) {
        const size_t size = strlen(form);
        if (strncmp(conversion, form, size) != 0)
            continue;
        const char* after = conversion + size;
        if (strchr(after, '%'))
            return false;
        out->before = item;
        out->size_before = static_cast<size_t>(percent - item);
        out->after = after;
        out->size_after = strlen(after);
        out->digits = form[size - 1] == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        return true;
    }
    return false;
}

// Relaxed order suffices because the flag publishes no other data.
std::atomic<bool> sg_dumps{true};

}  // namespace

void EnableDumps(bool on) { sg_dumps.store(on, std::memory_order_relaxed); }

void DumpBytes(const char* head, const unsigned char* data, size_t length, const char* item,
               size_t perLine) {
    if (!sg_dumps.load(std::memory_order_relaxed))
        return;
    HexItem hex;
    // Capping before plus after at 15 bytes keeps a fast item and its line break within 18 bytes,
    // inside the 64 bytes that the chunk loop keeps free.
    const bool fast = item && ParseHexItem(item, &hex) && hex.size_before + hex.size_after < 16;
    if (fast && head) {
        // The usual dump (a frame) is put together whole and printed in one piece.
        char whole[4096];
        const size_t size_head = strlen(head);
        const size_t per_item = hex.size_before + 2 + hex.size_after + 1;  // with its line break
        // Example: a 10-byte head and item "%02X " (4 bytes each, counting a break) with 64 bytes
        // need 10 + 256 + 2 = 268. Null data takes the chunk path, which prints only the head and
        // a line end.
        if (data && size_head + length * per_item + 2 <= sizeof(whole)) {
            memcpy(whole, head, size_head);
            size_t fill = size_head;
            for (size_t i = 0; i < length; ++i) {
                if (perLine != 0 && i % perLine == 0)
                    whole[fill++] = '\n';
                memcpy(whole + fill, hex.before, hex.size_before);
                fill += hex.size_before;
                // High nibble first: 0x3A becomes '3' then 'A'.
                whole[fill++] = hex.digits[data[i] >> 4];
                whole[fill++] = hex.digits[data[i] & 0x0F];
                memcpy(whole + fill, hex.after, hex.size_after);
                fill += hex.size_after;
            }
            whole[fill++] = '\n';
            UtilityTool::Platform::PrintOut(whole, fill);
            return;
        }
    }
    // One stream lock around the whole dump keeps other threads' lines out of it.
    flockfile(stdout);
    if (head)
        fputs_unlocked(head, stdout);
    char chunk[1024];
    size_t fill = 0;
    for (size_t i = 0; data && i < length; ++i) {
        // Flushes once fewer than 64 bytes are left for the next item.
        if (fill > sizeof(chunk) - 64) {
            fwrite_unlocked(chunk, 1, fill, stdout);
            fill = 0;
        }
        if (perLine != 0 && i % perLine == 0)
            chunk[fill++] = '\n';
        if (fast) {
            memcpy(chunk + fill, hex.before, hex.size_before);
            fill += hex.size_before;
            chunk[fill++] = hex.digits[data[i] >> 4];
            chunk[fill++] = hex.digits[data[i] & 0x0F];
            memcpy(chunk + fill, hex.after, hex.size_after);
            fill += hex.size_after;
        } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            const int n = snprintf(chunk + fill, sizeof(chunk) - fill, item, data[i]);
#pragma GCC diagnostic pop
            // snprintf returns the length it wanted. On truncation, fill stops before the
            // terminating null: with 10 bytes left and 15 wanted, fill grows by 9.
            if (n > 0)
                fill += static_cast<size_t>(n) < sizeof(chunk) - fill ? static_cast<size_t>(n)
                                                                       : sizeof(chunk) - fill - 1;
        }
    }
    chunk[fill++] = '\n';
    fwrite_unlocked(chunk, 1, fill, stdout);
    funlockfile(stdout);
}

}  // namespace TevDevProtocol
