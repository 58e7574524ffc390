// Frame codec of the device link: the frame decoder, the stream scanner, the message decoder,
// the device description splitter and the reply handlers on bytes as a module (or anything on
// the line) may send them; and the message encoder, whose every output must decode back into
// the message it came from.
//
// Input: byte 0 selects the transport (bit 0: serial, 255-byte frames; else HID, 64) and the
// encoder's addressing (bits 1-2: destination count 0-3, bit 3: a source address); bytes 1-2
// are the command of the encoded message, bytes 3-10 its addresses; everything from byte 1 on
// is also the received byte stream, and everything from byte 11 on the message data.

#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <list>
#include <vector>

#include "base_protocol/src/Buffer.h"
#include "FuzzCheck.h"
#include "FuzzSupport.h"
#include "base_protocol/src/Port/Port.h"
#include "base_protocol/src/Protocol.h"

using namespace TevDevProtocol;

namespace {

constexpr size_t scg_max_serial_frame = 255;

// The port (for the maximum frame size) and the message pool of the chosen transport.
void UseTransport(PortType type) {
    static bool started = false;
    static PortType current = HID;
    if (started && current == type)
        return;
    BufferMsgPool::Cleanup();
    Port::Cleanup();
    FUZZ_CHECK(Port::Startup(type, scg_max_serial_frame));
    const size_t size = Port::GetInstance()->GetMaxSizeFrame();
    FUZZ_CHECK(
        BufferMsgPool::Startup(size > scg_size_record_buffer ? size : scg_size_record_buffer, 64));
    started = true;
    current = type;
}

bool Inside(const void* pointer, size_t length, const uint8_t* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(pointer);
    return p >= data && length <= size && p - data <= static_cast<ptrdiff_t>(size - length);
}

// Base::Decode and the message decoder on one received frame, with and without the sender's
// group; whatever they return lies inside the frame.
void DecodeFrame(const uint8_t* frame, size_t length) {
    void* payload = nullptr;
    size_t n = 0;
    Base::ControlCode control = 0;
    Base::AddressGroup* source = nullptr;
    if (Base::Decode(frame, length, &payload, n, control, &source) == Success) {
        FUZZ_CHECK(Inside(payload, n, frame, length));
        if (source) {
            unsigned short sum = 0;
            for (uint32_t i = 0; i < source->count; ++i)
                sum = static_cast<unsigned short>(sum + source->At(i));
            (void)sum;
        }
    } else {
        FUZZ_CHECK(source == nullptr);
    }
    free(source);
    Base::Decode(frame, length, &payload, n, control, nullptr);

    Base::Command command = {0, 0};
    void* data = nullptr;
    size_t size = 0;
    PacketNo packet = {0, 0};
    source = nullptr;
    if (Decode(frame, length, command, &data, size, &source, packet) == Success) {
        FUZZ_CHECK(Inside(data, size, frame, length));
        FUZZ_CHECK((command.flags & 0xF0) == 0);
        FUZZ_CHECK(((packet.flags & PacketNo::IsFragment) != 0) ==
                   ((command.flags & Base::Fragment) != 0));
    } else {
        FUZZ_CHECK(source == nullptr);
    }
    free(source);
}

// Scans the stream as the serial link does: every frame found lies inside the rest it was found
// in, and the scan always moves on or stops.
void ScanStream(const uint8_t* stream, size_t length) {
    size_t consumed = 0;
    while (consumed < length) {
        void* frame = nullptr;
        size_t size = 0;
        const size_t rest = length - consumed;
        const size_t skip = Base::PositionFrame(stream + consumed, rest, &frame, &size);
        FUZZ_CHECK(skip <= rest);
        if (!frame)
            break;
        FUZZ_CHECK(Inside(frame, size, stream + consumed, skip));
        FUZZ_CHECK(size >= 6 && size == static_cast<size_t>(*static_cast<uint8_t*>(frame)) + 1);
        DecodeFrame(static_cast<const uint8_t*>(frame), size);
        consumed += skip;
    }
}

// The reply handlers rewrite a payload in place into its record, in a buffer of the size the
// link guarantees (at least 80 bytes, and never less than the payload).
void RunReplyHandlers(const uint8_t* payload, size_t length) {
    typedef void (*Handler)(void*, size_t&);
    static const Handler handlers[] = {HandleReplyHandshake,        HandleReplyQueryDevice,
                                       HandleReplyQueryUPID,        HandleReplyTransferError,
                                       HandleReplySetTransPassword, HandleReplyQueryNode,
                                       HandleReplyQueryDeviceUpdate};
    const size_t capacity = length > scg_size_record_buffer ? length : scg_size_record_buffer;
    for (Handler handler : handlers) {
        std::vector<uint8_t> buffer(capacity);
        if (length)
            memcpy(buffer.data(), payload, length);
        size_t size = length;
        handler(buffer.data(), size);
        FUZZ_CHECK(size <= 68);
    }
    const char* first = nullptr;
    const char* second = nullptr;
    const char* third = nullptr;
    const char* text = reinterpret_cast<const char*>(payload);
    if (ParseDeviceInfo(text, length, &first, &second, &third)) {
        FUZZ_CHECK(Inside(first, 1, payload, length) && Inside(second, 1, payload, length) &&
                   Inside(third, 1, payload, length));
        FUZZ_CHECK(first < second && second < third);
    }
}

// Encodes one message and decodes its frames back: the frames fit the port, count their
// indices down to 0 and carry exactly the message's command and data.
void RoundTrip(uint8_t mode, const uint8_t* head, size_t head_size, const uint8_t* data,
               size_t length) {
    uint8_t fields[10] = {};
    if (head_size)
        memcpy(fields, head, head_size < sizeof(fields) ? head_size : sizeof(fields));
    const Base::Command command = {static_cast<Base::ControlBit>(fields[0]), fields[1]};
    const uint32_t count = (mode >> 1) & 0x03;
    const unsigned short source =
        (mode & 0x08) ? static_cast<unsigned short>(fields[2] << 8 | fields[3]) : scg_address_none;
    unsigned char group_bytes[Base::AddressGroup::Size(3)];
    Base::AddressGroup* destination = reinterpret_cast<Base::AddressGroup*>(group_bytes);
    destination->count = count;
    for (uint32_t i = 0; i < count; ++i)
        destination->Put(i,
                         static_cast<unsigned short>(fields[4 + 2 * i] << 8 | fields[5 + 2 * i]));

    FrameList frames;
    const ErrorCode code =
        Encode(command, length ? data : nullptr, length, source, destination, frames);
    if (code != Success) {
        FUZZ_CHECK(frames.empty());
        return;
    }
    FUZZ_CHECK(!frames.empty());
    size_t chunk = GetMaxFragmentSize(count);
    if (source != scg_address_none)
        chunk = chunk > 3 ? chunk - 3 : 0;
    // Asked to fragment where no fragment has room, the one frame keeps the flag it cannot honour
    // (the message is a bare command code); nothing else may differ.
    const bool flag_only = chunk == 0 && (command.flags & Base::Fragment);

    std::vector<uint8_t> joined;
    int expected_index = -1;
    bool first = true;
    for (BufferMsg* frame : frames) {
        FUZZ_CHECK(frame->m_length <= Port::GetInstance()->GetMaxSizeFrame());
        FUZZ_CHECK(frame->m_command.code == command.code &&
                   frame->m_command.flags == command.flags);
        Base::Command decoded = {0, 0};
        void* bytes = nullptr;
        size_t size = 0;
        Base::AddressGroup* sender = nullptr;
        PacketNo packet = {0, 0};
        const ErrorCode result =
            Decode(frame->mp_buffer, frame->m_length, decoded, &bytes, size, &sender, packet);
        if (flag_only) {
            FUZZ_CHECK(result == ErrorBadLength && frames.size() == 1);
            free(sender);
            break;
        }
        FUZZ_CHECK(result == Success);
        FUZZ_CHECK(decoded.code == command.code);
        FUZZ_CHECK((decoded.flags & (Base::Set | Base::System)) ==
                   (command.flags & (Base::Set | Base::System)));
        if (source == scg_address_none) {
            FUZZ_CHECK(sender == nullptr);
        } else {
            FUZZ_CHECK(sender != nullptr && sender->count == 1 && sender->At(0) == source);
        }
        free(sender);
        if (packet.flags & PacketNo::IsFragment) {
            FUZZ_CHECK(first != ((packet.flags & PacketNo::NotFirst) != 0));
            if (first)
                expected_index = packet.index;
            FUZZ_CHECK(packet.index == expected_index);
            --expected_index;
        } else {
            FUZZ_CHECK(frames.size() == 1);
            FUZZ_CHECK((decoded.flags & Base::Supplement) == (command.flags & Base::Supplement));
        }
        const uint8_t* from = static_cast<const uint8_t*>(bytes);
        joined.insert(joined.end(), from, from + size);
        first = false;
    }
    if (!flag_only) {
        FUZZ_CHECK(expected_index == -1);
        FUZZ_CHECK(joined.size() == length &&
                   (length == 0 || memcmp(joined.data(), data, length) == 0));
    }
    for (BufferMsg* frame : frames)
        frame->Free();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSupport::QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t mode = input[0];
    UseTransport((mode & 0x01) ? COM : HID);
    // Exactly the received bytes on the heap, so a read one past them is caught.
    std::vector<uint8_t> bytes(input + 1, input + size);
    const uint8_t* stream = bytes.data();
    const size_t length = bytes.size();

    DecodeFrame(stream, length);
    ScanStream(stream, length);
    RunReplyHandlers(stream, length);
    const size_t head = length < 10 ? length : 10;
    RoundTrip(mode, stream, head, stream + head, length - head);
    FUZZ_CHECK(BufferMsgPool::GetInstance()->CountUsed() == 0);
    return 0;
}
