/*
 * Answers multicast DNS queries from hosts on the local link and sends a one-record PTR answer.
 * NotifyRead drops senders that are off the link. ParseProtocol accepts only queries that carry at
 * least one question, and ParseProtocolQuestion reports each question name to the callback
 * together with the sender's address and port. Names stay in wire form, as length-prefixed labels
 * ending in a zero byte, both when parsed and when generated by GenName.
 */
#include "VirtualDevice/src/MulticastDNS.h"

#include <string.h>

#include <utility>

namespace {

constexpr unsigned char scg_mask_pointer = 0xC0;
constexpr size_t scg_max_label = 63;

// Fields are big-endian (network order): bytes 0x01 0x02 read as 258.
uint16_t Get16(const unsigned char* at) {
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

unsigned char* Put16(unsigned char* at, uint16_t value) {
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
    return at + 2;
}

}  // namespace

MulticastDNS::MulticastDNS(QuestionCallback callback) : m_callback(std::move(callback)) {}

MulticastDNS::~MulticastDNS() {
    Close();
}

int MulticastDNS::Open() {
    return SocketMulticast::Open(scm_ip, scm_port, scm_ttl);
}

void MulticastDNS::NotifyRead(void* data, size_t length, const sockaddr_in* sender) {
    if (!IsOnLink(sender->sin_addr.s_addr))
        return;
    ParseProtocol(static_cast<const unsigned char*>(data), length, sender->sin_addr.s_addr,
                  sender->sin_port);
}

bool MulticastDNS::ParseProtocol(const unsigned char* message, size_t length,
                                 unsigned int address, unsigned short port) {
    if (length < scm_size_header)
        return false;
    if (Get16(message + 2) & scm_flag_response)
        return false;
    const uint16_t questions = Get16(message + 4);
    if (questions == 0)
        return false;
    // The count of reported questions is dropped. A query whose first question is malformed still
    // returns true.
    ParseProtocolQuestion(message, length, scm_size_header, questions, address, port);
    return true;
}

size_t MulticastDNS::ParseProtocolQuestion(const unsigned char* message, size_t length,
                                           size_t cursor, size_t count, unsigned int address,
                                           unsigned short port) {
    size_t reported = 0;
    // The first malformed question ends the loop, because the start of the next question is then
    // unknown.
    for (size_t i = 0; i < count; ++i) {
        char name[scm_size_name];
        if (!ParseName(message, length, name, &cursor))
            break;
        // Type and class follow; a question cut before them is not a question.
        if (length - cursor < 4)
            break;
        cursor += 4;
        if (m_callback)
            m_callback(name, address, port);
        ++reported;
    }
    return reported;
}

// Copies the labels, length bytes included, and follows compression pointers. The cursor moves
// past the terminating zero, or past the first pointer when there is one, so the caller continues
// after the name as it appears in place.
bool MulticastDNS::ParseName(const unsigned char* message, size_t length, char* name,
                             size_t* cursor) {
    size_t at = *cursor;
    size_t out = 0;
    size_t pointers = 0;
    bool jumped = false;
    for (;;) {
        if (at >= length)
            return false;
        const unsigned char b = message[at];
        if (b == 0) {
            name[out] = 0;
            if (!jumped)
                *cursor = at + 1;
            return true;
        }
        if ((b & scg_mask_pointer) == 0) {
            // A label: its bytes must be in the message, and it plus the final zero in the name.
            if (length - at < 1u + b || out + 1u + b + 1u > scm_size_name)
                return false;
            memcpy(name + out, message + at, 1u + b);
            out += 1u + b;
            at += 1u + b;
            continue;
        }
        if ((b & scg_mask_pointer) != scg_mask_pointer || length - at < 2)
            return false;  // 0x40 and 0x80 are no label types of this protocol
        // The pointer is a 14-bit offset: bytes 0xC0 0x0C give target 12.
        const size_t target = static_cast<size_t>(((b & 0x3F) << 8) | message[at + 1]);
        // Backwards only, and a bounded number of them: no loop and no unbounded walk.
        if (target >= at || ++pointers > scm_max_pointers)
            return false;
        if (!jumped)
            *cursor = at + 2;
        jumped = true;
        at = target;
    }
}

// Builds a wire-form name and returns its length including the final zero, or 0 for an empty
// label, a label over 63 bytes, or a lack of room. {"_http","_tcp","local"} gives 6+5+6+1 = 18.
size_t MulticastDNS::GenName(const char** labels, size_t count, char* name, size_t capacity) {
    size_t out = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t n = strlen(labels[i]);
        if (n == 0 || n > scg_max_label || out + 1 + n + 1 > capacity)
            return 0;
        name[out++] = static_cast<char>(n);
        memcpy(name + out, labels[i], n);
        out += n;
    }
    if (out + 1 > capacity)
        return 0;
    name[out++] = 0;
    return out;
}

// Measures an uncompressed wire-form name including its terminator. It returns 0 when a length
// byte is over 63, which covers pointer bytes, or when no terminator comes within scm_size_name.
size_t MulticastDNS::NameLength(const char* name) {
    size_t at = 0;
    while (at < scm_size_name) {
        const unsigned char b = static_cast<unsigned char>(name[at]);
        if (b == 0)
            return at + 1;
        if (b > scg_max_label)
            return 0;
        at += 1u + b;
    }
    return 0;
}

size_t MulticastDNS::BuildAnswer(const char* service, const char* instance,
                                 unsigned char* message, size_t capacity) {
    const size_t s = NameLength(service);
    const size_t i = NameLength(instance);
    // The 10 bytes are type (2), class (2), TTL (4) and record-data length (2).
    const size_t total = scm_size_header + s + 10 + i;
    if (s == 0 || i == 0 || total > capacity)
        return 0;
    unsigned char* at = message;
    at = Put16(at, 0);  // identifier
    at = Put16(at, scm_flags_answer);
    at = Put16(at, 0);  // questions
    at = Put16(at, 1);  // answers
    at = Put16(at, 0);  // authority
    at = Put16(at, 0);  // additional
    memcpy(at, service, s);
    at += s;
    at = Put16(at, scm_type_ptr);
    at = Put16(at, scm_class_in);
    // The 32-bit TTL is written high half first to keep network order.
    at = Put16(at, static_cast<uint16_t>(scm_ttl_record >> 16));
    at = Put16(at, static_cast<uint16_t>(scm_ttl_record & 0xFFFF));
    at = Put16(at, static_cast<uint16_t>(i));
    memcpy(at, instance, i);
    return total;
}

bool MulticastDNS::Answer(const char* service, const char* instance, unsigned int address,
                          unsigned short port) {
    unsigned char message[scm_size_answer];
    const size_t length = BuildAnswer(service, instance, message, sizeof(message));
    if (length == 0)
        return false;
    // Only a positive result from Write counts as sent.
    return Write(message, length, address, port) > 0;
}
