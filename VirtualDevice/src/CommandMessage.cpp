/*
 * Splits a received command message into its text and attachment, and builds one from those parts.
 * Both follow the header layout of four reserved bytes and then a little-endian text length at
 * offset 4, where the all-ones length marks a message whose whole body is text.
 */
#include "VirtualDevice/src/CommandMessage.h"

#include <string.h>

#include <new>

namespace {

uint32_t ReadLittle32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void WriteLittle32(unsigned char* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

// On success every field of parts is set again; the pointers point into message, so it must
// outlive them.
bool CommandMessage::Split(const void* message, size_t size, Parts* parts) {
    if (!message || size < scm_size_header)
        return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(message);
    const uint32_t length_text = ReadLittle32(bytes + 4);
    const size_t size_body = size - scm_size_header;
    const unsigned char* body = bytes + scm_size_header;
    *parts = Parts();
    // An all-text message: data stays null and its size stays 0.
    if (length_text == scm_length_text_all) {
        parts->text = reinterpret_cast<const char*>(body);
        parts->length_text = size_body;
        return true;
    }
    // A header that promises more text than the message holds would read past the message.
    if (length_text > size_body)
        return false;
    // A message of 20 bytes with text length 5 gives a 12-byte body: 5 bytes of text and a 7-byte
    // attachment. When the text fills the whole body, data points at the end and its size is 0.
    parts->text = reinterpret_cast<const char*>(body);
    parts->length_text = length_text;
    parts->data = body + length_text;
    parts->size = size_body - length_text;
    return true;
}

bool CommandMessage::Build(const std::string& text, const void* data, size_t size,
                                  std::unique_ptr<unsigned char[]>* message, size_t* length) {
    if (!data)
        size = 0;
    // A text this long could not be told apart from the all-text marker, so it is refused.
    if (text.size() >= scm_length_text_all)
        return false;
    *length = scm_size_header + text.size() + size;
    // With nothrow, a failed allocation returns false instead of throwing.
    message->reset(new (std::nothrow) unsigned char[*length]);
    if (!*message)
        return false;
    unsigned char* bytes = message->get();
    memset(bytes, 0, 4);
    WriteLittle32(bytes + 4, data ? static_cast<uint32_t>(text.size()) : scm_length_text_all);
    memcpy(bytes + scm_size_header, text.data(), text.size());
    if (size > 0)
        memcpy(bytes + scm_size_header + text.size(), data, size);
    return true;
}
