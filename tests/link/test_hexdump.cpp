// Hex dumps on standard output: the hand-written formatting gives exactly what a formatted print
// of every byte gives.

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base_protocol/src/HexDump.h"

namespace {

// Runs `dump` with standard output sent to a temporary file and returns what it printed.
template <typename F>
std::string Captured(F dump) {
    // Flush first so text printed before the redirection is not caught in the capture.
    fflush(stdout);
    FILE* file = tmpfile();
    // Keep a copy of the real stdout descriptor so it can be restored once dump has run.
    const int saved = dup(fileno(stdout));
    dup2(fileno(file), fileno(stdout));
    dump();
    // Flush before restoring; otherwise bytes still in stdio's buffer would go to the real stdout
    // instead of the file.
    fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    std::string text;
    // The writes left the file position at the end, so rewind before reading.
    rewind(file);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0)
        text.append(chunk, n);
    fclose(file);
    return text;
}

// Builds the expected text: head, each byte formatted with item, a newline before every perLine-th
// byte starting with the first, and a final newline. For example, perLine 4 and 10 bytes put
// newlines before bytes 0, 4 and 8.
std::string Reference(const char* head, const std::vector<unsigned char>& data, const char* item,
                      size_t perLine) {
    std::string text = head;
    char one[64];
    for (size_t i = 0; i < data.size(); ++i) {
        // A perLine of 0 puts every byte on one line after head.
        if (perLine && i % perLine == 0)
            text += '\n';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        snprintf(one, sizeof(one), item, data[i]);
#pragma GCC diagnostic pop
        text += one;
    }
    return text + '\n';
}

TEST(HexDump, SameTextAsAFormattedPrintOfEveryByte) {
    struct Case {
        const char* item;
        size_t per_line;
        size_t length;
    };
    // Lengths 37 and 17 leave a short last line, and length 0 leaves only head and the final
    // newline.
    const Case cases[] = {
        {"%02X ", 16, 64}, {" %02hhX", 16, 37}, {"%02X ", 0, 9},   {"%02x", 8, 17},
        {"%02X ", 16, 0},  {"%3u|", 4, 10},     {"%02X ", 16, 3000},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> data(c.length);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i * 37 + 5);
        const std::string printed = Captured(
            [&] { TevDevProtocol::DumpBytes("head:", data.data(), data.size(), c.item, c.per_line); });
        EXPECT_EQ(printed, Reference("head:", data, c.item, c.per_line))
            << c.item << " per line " << c.per_line << " length " << c.length;
    }
}

}  // namespace
