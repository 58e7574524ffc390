#pragma once

// The multicast DNS responder: control applications on the local network ask for
// _virtual-device._tcp.local and the board answers with one pointer record, unicast to the
// questioner. This class reads the questions of each received query and hands every question
// name to the callback, which decides what to answer (Answer).
//
// Names are in DNS wire form throughout: length-prefixed labels ending with a zero byte. The
// parser trusts nothing in a received message: its position never passes the received length, a
// decoded name never passes its buffer, and compression pointers must point backwards and are
// followed at most scm_max_pointers times per name. A message breaking one of these stops being
// parsed; the questions before it still count.

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "VirtualDevice/src/SocketMulticast.h"

class MulticastDNS : public SocketMulticast {
public:
    // Question name (wire form), questioner's address and port (both network byte order).
    using QuestionCallback = std::function<void(const char* name, unsigned int address,
                                                unsigned short port)>;

    static constexpr const char* scm_ip = "224.0.0.251";
    static constexpr unsigned short scm_port = 5353;
    static constexpr unsigned char scm_ttl = 3;
    // A decoded name, with its terminating zero byte.
    static constexpr size_t scm_size_name = 200;
    static constexpr size_t scm_max_pointers = 16;
    static constexpr size_t scm_size_header = 12;
    static constexpr size_t scm_size_answer = 512;
    // The answer record: PTR, class IN, one hour.
    static constexpr uint16_t scm_type_ptr = 12;
    static constexpr uint16_t scm_class_in = 1;
    static constexpr uint32_t scm_ttl_record = 3600;
    static constexpr uint16_t scm_flags_answer = 0x8400;  // response, authoritative
    static constexpr uint16_t scm_flag_response = 0x8000;

    explicit MulticastDNS(QuestionCallback callback);
    ~MulticastDNS() override;

    // Open("224.0.0.251", 5353, 3).
    int Open();
    // Questions from sources off the link of every interface are dropped: an answer goes unicast
    // to the source, so answering them would let anyone reflect traffic off the board.
    void NotifyRead(void* data, size_t length, const sockaddr_in* sender) override;

    // The questions of one received message, each reported to the callback. False when the
    // message is no query with questions (too short, a response, no question).
    bool ParseProtocol(const unsigned char* message, size_t length, unsigned int address,
                       unsigned short port);
    // The questions from `cursor` on; returns how many were reported.
    size_t ParseProtocolQuestion(const unsigned char* message, size_t length, size_t cursor,
                                 size_t count, unsigned int address, unsigned short port);
    // One name at `*cursor` into `name` (scm_size_name bytes); `*cursor` moves past the name
    // as it sits in the message. False when the name breaks a bound.
    static bool ParseName(const unsigned char* message, size_t length, char* name,
                          size_t* cursor);
    // A wire-form name from plain labels ("-", "-" gives 01 2D 01 2D 00). Returns its length
    // with the terminating zero, 0 when a label is empty or longer than 63 bytes or the name
    // does not fit `capacity`.
    static size_t GenName(const char** labels, size_t count, char* name,
                          size_t capacity = scm_size_name);
    // The answer: a PTR record from `service` to `instance` (both wire form), sent to
    // address:port (network byte order). True when it was sent.
    bool Answer(const char* service, const char* instance, unsigned int address,
                unsigned short port);
    // The answer message as Answer sends it; its length, 0 when a name is malformed or the
    // message would not fit `capacity`.
    static size_t BuildAnswer(const char* service, const char* instance, unsigned char* message,
                              size_t capacity);
    // Length of a wire-form name with its terminating zero; 0 when it is not one within
    // scm_size_name bytes.
    static size_t NameLength(const char* name);

private:
    QuestionCallback m_callback;
};
