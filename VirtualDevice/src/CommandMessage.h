#pragma once

// The framing of one command message, shared by the command service and its clients (vdctl):
// two reserved 16-bit zeros, a 32-bit little-endian text length L, L bytes of JSON text, then
// the binary attachment. L = 0: no text, everything after the header is attachment;
// L = 0xFFFFFFFF: everything after the header is text.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

class CommandMessage {
public:
    static constexpr unsigned short scm_port = 11087;  // the command service's TCP port
    static constexpr size_t scm_size_header = 8;
    static constexpr uint32_t scm_length_text_all = 0xFFFFFFFF;

    // The parts of one received command message; text and data point into the message.
    struct Parts {
        const char* text = nullptr;  // JSON text, not terminated
        size_t length_text = 0;
        const unsigned char* data = nullptr;  // attachment, null when the message has none
        size_t size = 0;
    };

    // False for a message shorter than its header or whose text length runs past its end.
    static bool Split(const void* message, size_t size, Parts* parts);
    // A message of `text` and the attachment (none when `data` is null: the whole body is text).
    static bool Build(const std::string& text, const void* data, size_t size,
                      std::unique_ptr<unsigned char[]>* message, size_t* length);
};
