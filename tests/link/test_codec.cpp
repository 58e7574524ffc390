// Frame format and codec: worked frames, decoder bounds, fragmentation, stream positioning,
// device descriptions and the link-management records.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "base_protocol/src/Buffer.h"
#include "LinkSingletons.h"
#include "base_protocol/src/Protocol.h"

namespace {

using namespace TevDevProtocol;
using Bytes = std::vector<unsigned char>;

// Renders bytes as space-separated two-digit uppercase hex so a mismatch in the EXPECT_EQ below
// shows both frames byte by byte; item holds two digits, the space and the terminating NUL,
// exactly four chars.
std::string Hex(const Bytes& bytes) {
    std::string text;
    char item[4];
    for (unsigned char b : bytes) {
        snprintf(item, sizeof(item), "%02X ", b);
        text += item;
    }
    return text;
}

// Copies the frame's first m_length bytes, the whole frame from its length byte to its check code,
// so the test can compare and print it after the buffer has gone back to the pool.
Bytes FrameBytes(const BufferMsg* frame) {
    return Bytes(frame->mp_buffer, frame->mp_buffer + frame->m_length);
}

// Releases each encoded frame to its pool, then clears the list so the same FrameList can go to
// the next Encode call without dangling pointers.
void FreeAll(FrameList& frames) {
    for (BufferMsg* frame : frames)
        frame->Free();
    frames.clear();
}

// A frame built by hand: control, payload, optional destination and source fields, check code.
Bytes MakeFrame(unsigned char control, const Bytes& payload, const Bytes& destination = {},
                const Bytes& source = {}, bool withDestination = false, bool withSource = false) {
    // The length byte starts as 0 and is filled in last, once the size is known; the control byte
    // is copied as given, so its address bits must agree with withDestination and withSource or
    // the frame is inconsistent.
    Bytes f = {0, 0x55, 0xAA, control, static_cast<unsigned char>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    if (withDestination) {
        f.push_back(static_cast<unsigned char>(destination.size()));
        f.insert(f.end(), destination.begin(), destination.end());
    }
    if (withSource) {
        f.push_back(static_cast<unsigned char>(source.size()));
        f.insert(f.end(), source.begin(), source.end());
    }
    // The check code covers everything from the control byte on, so the placeholder length byte
    // does not affect it. Keep-alive example: control 0x80 and payload {0xAE} give over {80 01 AE}
    // the code 0x2F.
    f.push_back(Base::GenerateCheckCode(f.data() + 3, f.size() - 3));
    // The length byte counts every byte after itself, check code included: the 7-byte keep-alive
    // carries 0x06.
    f[0] = static_cast<unsigned char>(f.size() - 1);
    return f;
}

// One row per frame: the command and data handed to Encode and the exact bytes expected on the
// wire, which Decode must turn back into the same command, data and source.
struct WorkedFrame {
    const char* name;
    PortType port;
    Base::Command command;
    Bytes data;
    // 0xFFFF means no source: those rows expect no source field in the frame and a null source
    // group from Decode.
    unsigned short source;
    int destination;  // -1: none
    Bytes expected;
};

// Layout of the expected bytes, e.g. the HID device query 09 55 AA 84 01 A1 02 00 12 34: length 9,
// sync 55 AA, control 0x84, payload length 1 holding the code A1, destination field of length 2
// with address 0x0012 high byte first, check code 0x34. The set command's payload length 5 is the
// code plus four data bytes.
TEST(CodecWorkedFrames, EncodeGivesTheDocumentedBytesAndDecodesBack) {
    const WorkedFrame rows[] = {
        {"keep-alive",
         HID,
         {Base::System, 0xAE},
         {},
         0xFFFF,
         -1,
         {0x06, 0x55, 0xAA, 0x80, 0x01, 0xAE, 0x2F}},
        {"device query on HID",
         HID,
         {Base::System, 0xA1},
         {},
         0xFFFF,
         0x0012,
         {0x09, 0x55, 0xAA, 0x84, 0x01, 0xA1, 0x02, 0x00, 0x12, 0x34}},
        {"device query on serial",
         COM,
         {Base::System, 0xA1},
         {},
         0x0050,
         0x0012,
         {0x0C, 0x55, 0xAA, 0x8C, 0x01, 0xA1, 0x02, 0x00, 0x12, 0x02, 0x00, 0x50, 0x6E}},
        // A command without System has control 0x05 (Set + destination).
        {"set command",
         HID,
         {Base::Set, 0x51},
         {1, 2, 3, 4},
         0xFFFF,
         0x00A0,
         {0x0D, 0x55, 0xAA, 0x05, 0x05, 0x51, 1, 2, 3, 4, 0x02, 0x00, 0xA0, 0xF7}},
    };
    for (const WorkedFrame& row : rows) {
        SCOPED_TRACE(row.name);
        // A link per row, so each row encodes for its own port type; the serial row is the only
        // one whose frame carries a source field.
        LinkSingletons link(row.port);
        // Built even for destination -1, but then not passed: Encode gets nullptr and the frame
        // has no destination field.
        Base::AddressGroup group = {1, {static_cast<uint16_t>(row.destination)}};
        FrameList frames;
        ASSERT_EQ(Encode(row.command, row.data.empty() ? nullptr : row.data.data(), row.data.size(),
                         row.source, row.destination < 0 ? nullptr : &group, frames),
                  Success);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(Hex(FrameBytes(frames.front())), Hex(row.expected));
        EXPECT_EQ(frames.front()->m_command.code, row.command.code);
        EXPECT_EQ(frames.front()->m_command.flags, row.command.flags);

        // Sentinel values that Decode must overwrite, so the checks below prove it set command and
        // packet rather than leaving defaults that happen to match.
        Base::Command command = {0xFF, 0};
        void* data = nullptr;
        size_t length = 0;
        Base::AddressGroup* source = nullptr;
        PacketNo packet = {0xFF, 0xFF};
        ASSERT_EQ(Decode(row.expected.data(), row.expected.size(), command, &data, length, &source,
                         packet),
                  Success);
        EXPECT_EQ(command.flags, row.command.flags);
        EXPECT_EQ(command.code, row.command.code);
        EXPECT_EQ(
            Bytes(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + length),
            row.data);
        // An unfragmented message must come back with no fragment flags in the packet number.
        EXPECT_EQ(packet.flags, 0);
        if (row.source == 0xFFFF) {
            EXPECT_EQ(source, nullptr);
        } else {
            ASSERT_NE(source, nullptr);
            EXPECT_EQ(source->count, 1u);
            EXPECT_EQ(source->At(0), row.source);
        }
        // The decoded source group is allocated by Decode and released with free; it stays null
        // when the frame has none.
        free(source);
        FreeAll(frames);
        // Checked while the link still exists: encoding and freeing one row must return every
        // buffer it took.
        EXPECT_EQ(LinkSingletons::BuffersInUse(), 0u);
    }
}

// The keep-alive's check code: 0x2F over its three bytes from the control byte. Verify takes the
// check code as the last byte of the range, so on the first three bytes it treats 0xAE as the code
// and fails.
TEST(CodecCheckCode, GenerateAndVerify) {
    const unsigned char bytes[] = {0x80, 0x01, 0xAE, 0x2F};
    EXPECT_EQ(Base::GenerateCheckCode(bytes, 3), 0x2F);
    EXPECT_TRUE(Base::VerifyCheckCode(bytes, 4));
    EXPECT_FALSE(Base::VerifyCheckCode(bytes, 3));
}

// sources is the expected address count of the decoded source group, or -1 when Decode must leave
// the group null.
struct DecodeRow {
    const char* name;
    Bytes frame;
    ErrorCode expected;
    int sources;  // addresses in the decoded group, -1 none
};

TEST(CodecFrameDecode, ChecksEveryLengthFieldAgainstTheReceivedBytes) {
    const Bytes keepalive = {0x06, 0x55, 0xAA, 0x80, 0x01, 0xAE, 0x2F};
    Bytes report = keepalive;
    report.resize(64, 0);  // a HID report: the frame, then zero padding
    // Dropping the last two bytes removes the check code and the low byte of the source address,
    // so the source length byte claims more than was received.
    Bytes truncated_source = MakeFrame(0x88, {0xA1}, {}, {0x00, 0x12}, false, true);
    truncated_source.resize(truncated_source.size() - 2);
    Bytes destination_past_end = MakeFrame(0x84, {0xA1}, {0x00, 0x12}, {}, true);
    // Byte 6 is the destination length byte; 0x40 claims 64 address bytes on a 10-byte frame.
    destination_past_end[6] = 0x40;  // destination length pointing far past the frame
    const DecodeRow rows[] = {
        {"keep-alive", keepalive, Success, -1},
        {"HID report with padding", report, Success, -1},
        {"five bytes", {0x05, 0x55, 0xAA, 0x80, 0x00}, ErrorFrameTooShort, -1},
        {"bad sync", {0x06, 0x55, 0xAB, 0x80, 0x01, 0xAE, 0x2F}, ErrorBadSync, -1},
        {"bad check code", {0x06, 0x55, 0xAA, 0x80, 0x01, 0xAE, 0x2E}, ErrorCheckCode, -1},
        {"payload length past the end",
         {0x06, 0x55, 0xAA, 0x80, 0x09, 0xAE, 0x2F},
         ErrorBadLength,
         -1},
        {"destination length past the end", destination_past_end, ErrorBadLength, -1},
        {"destination field cut off", {0x06, 0x55, 0xAA, 0x84, 0x01, 0xA1}, ErrorBadLength, -1},
        {"source length 0", MakeFrame(0x88, {0xA1}, {}, {}, false, true), ErrorBadLength, -1},
        {"source cut off", truncated_source, ErrorBadLength, -1},
        {"source length 3 gives one address",
         MakeFrame(0x88, {0xA1}, {}, {0x00, 0x12, 0x77}, false, true), Success, 1},
        {"source length 1 gives no address", MakeFrame(0x88, {0xA1}, {}, {0x00}, false, true),
         Success, 0},
        {"two sources", MakeFrame(0x8C, {0xA1}, {0x00, 0x50}, {0x00, 0x12, 0x00, 0x13}, true, true),
         Success, 2},
    };
    // Rows mix failures in every length field with frames whose source field length is odd: the
    // address count is the field length divided by two, so length 3 gives one address with the
    // spare byte ignored, and length 1 gives an empty but non-null group.
    for (const DecodeRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A heap copy of exactly the received bytes lets the address sanitizer catch any read
        // past them.
        unsigned char* copy = static_cast<unsigned char*>(malloc(row.frame.size()));
        memcpy(copy, row.frame.data(), row.frame.size());
        void* payload = nullptr;
        size_t length = 0;
        Base::ControlCode control = 0;
        // A non-null sentinel, so rows that expect no source prove Decode wrote nullptr instead of
        // leaving the pointer alone.
        Base::AddressGroup* source = reinterpret_cast<Base::AddressGroup*>(1);
        EXPECT_EQ(Base::Decode(copy, row.frame.size(), &payload, length, control, &source),
                  row.expected);
        if (row.sources < 0) {
            EXPECT_EQ(source, nullptr);
        } else {
            ASSERT_NE(source, nullptr);
            EXPECT_EQ(source->count, static_cast<uint32_t>(row.sources));
            if (row.sources > 0) {
                EXPECT_EQ(source->At(0), 0x0012);
            }
            if (row.sources > 1) {
                EXPECT_EQ(source->At(1), 0x0013);
            }
        }
        free(source);
        free(copy);
    }
}

// A message payload starts with the command code; a fragment adds an index byte after it. So an
// unfragmented frame needs at least one payload byte and a fragment two, as the rows show.
TEST(CodecMessageDecode, RefusesPayloadsTooShortForTheirKind) {
    struct Row {
        const char* name;
        Bytes frame;
        ErrorCode expected;
    } rows[] = {
        {"unfragmented, no payload", MakeFrame(0x08, {}, {}, {0x00, 0x12}, false, true),
         ErrorBadLength},
        {"fragment of one byte", MakeFrame(0x48, {0x51}, {}, {0x00, 0x12}, false, true),
         ErrorBadLength},
        {"fragment with code and index",
         MakeFrame(0x48, {0x51, 0x00}, {}, {0x00, 0x12}, false, true), Success},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Base::Command command;
        void* data = nullptr;
        // Sentinel length; the test only checks the result code and the source.
        size_t length = 99;
        Base::AddressGroup* source = nullptr;
        PacketNo packet;
        EXPECT_EQ(
            Decode(row.frame.data(), row.frame.size(), command, &data, length, &source, packet),
            row.expected);
        if (row.expected != Success) {
            EXPECT_EQ(source, nullptr);  // nothing left to free
        }
        free(source);
    }
}

TEST(CodecMessageDecode, FragmentMarksAndFlags) {
    // Second fragment of a Set message: Fragment + Supplement + Set, index 0.
    Bytes frame = MakeFrame(0x69, {0x51, 0x00, 0xAB}, {}, {0x00, 0x12}, false, true);
    Base::Command command;
    void* data = nullptr;
    size_t length = 0;
    Base::AddressGroup* source = nullptr;
    PacketNo packet;
    // Payload {0x51, 0x00, 0xAB}: code 0x51, fragment index 0, then one data byte.
    ASSERT_EQ(Decode(frame.data(), frame.size(), command, &data, length, &source, packet), Success);
    // The Supplement control bit becomes NotFirst; index 0 marks the last fragment, because
    // indices count down.
    EXPECT_EQ(packet.flags, PacketNo::IsFragment | PacketNo::NotFirst);
    EXPECT_EQ(packet.index, 0);
    EXPECT_EQ(command.flags, Base::Set | Base::Fragment | Base::Supplement);
    EXPECT_EQ(command.code, 0x51);
    ASSERT_EQ(length, 1u);
    EXPECT_EQ(*static_cast<unsigned char*>(data), 0xAB);
    free(source);
}

// Decodes every frame of `frames` and concatenates the data, checking the fragment marks.
Bytes Reassemble(const FrameList& frames) {
    Bytes out;
    // Fragment indices count down to 0, so the first of n frames carries n-1: two fragments arrive
    // as 1 then 0.
    int expected_index = static_cast<int>(frames.size()) - 1;
    for (const BufferMsg* frame : frames) {
        Base::Command command;
        void* data = nullptr;
        size_t length = 0;
        PacketNo packet;
        EXPECT_EQ(
            Decode(frame->mp_buffer, frame->m_length, command, &data, length, nullptr, packet),
            Success);
        EXPECT_EQ(packet.index, expected_index--);
        out.insert(out.end(), static_cast<unsigned char*>(data),
                   static_cast<unsigned char*>(data) + length);
    }
    return out;
}

TEST(CodecFragmentation, SplitsOnTheFragmentSizeAndMarksLaterFragments) {
    LinkSingletons link(HID);
    Base::AddressGroup group = {1, {0x00A0}};
    // Consistent with the worked frames: on a 64-byte HID frame, five header bytes, a three-byte
    // field for one destination and the check code leave 55 payload bytes, and a fragment spends
    // two on code and index, leaving 53.
    EXPECT_EQ(GetMaxFragmentSize(1), 53u);

    struct Row {
        const char* name;
        size_t length;
        bool fragment;
        size_t frames;
    } rows[] = {
        {"106 bytes: two fragments", 106, false, 2},
        {"53 bytes: one frame", 53, false, 1},
        {"53 bytes with Fragment: one fragment", 53, true, 1},
        {"54 bytes: two fragments", 54, false, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes data(row.length);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i * 7);
        Base::Command command = {
            static_cast<Base::ControlBit>(Base::Set | (row.fragment ? Base::Fragment : 0)), 0x51};
        FrameList frames;
        // Source 0xFFFF adds no source field, so every frame has the same room as in the 53-byte
        // sum above.
        ASSERT_EQ(Encode(command, data.data(), data.size(), 0xFFFF, &group, frames), Success);
        ASSERT_EQ(frames.size(), row.frames);
        // Encode marks a frame as a fragment either when the data needs more than one frame or
        // when the caller passed Fragment; 53 bytes with Fragment still comes out as one fragment
        // frame.
        const bool fragmented = row.frames > 1 || row.fragment;
        bool first = true;
        for (const BufferMsg* frame : frames) {
            EXPECT_LE(frame->m_length, 64u);
            const unsigned char control = frame->mp_buffer[3];
            EXPECT_EQ((control & Base::ControlFragment) != 0, fragmented);
            // Only frames after the first carry Supplement: with two fragments, the first has
            // Fragment alone and the second has Fragment and Supplement.
            EXPECT_EQ((control & Base::ControlSupplement) != 0, fragmented && !first);
            EXPECT_EQ(frame->m_command.flags, command.flags);  // the caller's flags
            first = false;
        }
        if (fragmented) {
            EXPECT_EQ(Reassemble(frames), data);
        } else {
            // An unfragmented frame's data starts at offset 6, after the length byte, sync,
            // control, payload length and command code.
            EXPECT_EQ(
                Bytes(frames.front()->mp_buffer + 6, frames.front()->mp_buffer + 6 + row.length),
                data);
        }
        FreeAll(frames);
    }
    EXPECT_EQ(LinkSingletons::BuffersInUse(), 0u);
}

TEST(CodecFragmentation, ArgumentsAndLimits) {
    LinkSingletons link(COM, 255);
    Base::AddressGroup group = {1, {0x0012}};
    const Base::Command command = {0, 0x03};
    FrameList frames;
    const unsigned char byte = 1;

    // Data and length must agree: a pointer with length 0, or no pointer with length 5, is
    // refused; no pointer with length 0 is a valid code-only message.
    EXPECT_EQ(Encode(command, &byte, 0, 0x0050, &group, frames), ErrorInvalidParameter);
    EXPECT_EQ(Encode(command, nullptr, 5, 0x0050, &group, frames), ErrorInvalidParameter);
    ASSERT_EQ(Encode(command, nullptr, 0, 0x0050, &group, frames), Success);
    ASSERT_EQ(frames.size(), 1u);
    // Byte 4 is the payload length; 1 means only the command code was sent.
    EXPECT_EQ(frames.front()->mp_buffer[4], 1);  // payload: the command code alone
    FreeAll(frames);

    // 256 fragments is the most one message can have; one byte more is refused whole.
    const size_t chunk = GetMaxFragmentSize(1) - 3;
    // On serial the frame also carries the three-byte source field for 0x0050 (length byte plus
    // address), which GetMaxFragmentSize(1) does not count, hence the minus 3 per fragment.
    Bytes data(256 * chunk, 0x5A);
    ASSERT_EQ(Encode(command, data.data(), data.size(), 0x0050, &group, frames), Success);
    EXPECT_EQ(frames.size(), 256u);
    EXPECT_EQ(Reassemble(frames), data);
    FreeAll(frames);
    data.push_back(0);
    // One byte past 256 full fragments is refused before any frame is kept: the list stays empty
    // and no buffer stays in use.
    EXPECT_EQ(Encode(command, data.data(), data.size(), 0x0050, &group, frames), ErrorFrameTooLong);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(LinkSingletons::BuffersInUse(), 0u);
}

TEST(CodecFragmentation, FrameTooLongLeavesNothingBehind) {
    LinkSingletons link(HID);
    // 29 destinations: the address field alone leaves no room on a 64-byte frame.
    std::vector<unsigned char> block(Base::AddressGroup::Size(29));
    // The group is a count followed by addresses laid out in a raw block sized by
    // AddressGroup::Size, filled with Put.
    Base::AddressGroup* many = reinterpret_cast<Base::AddressGroup*>(block.data());
    many->count = 29;
    for (uint32_t i = 0; i < 29; ++i)
        many->Put(i, static_cast<unsigned short>(i + 1));
    // With 29 destinations the header's five bytes, a field of 1 + 58 bytes and the check code
    // already make 65, more than the 64 a frame may hold, so no data fits.
    EXPECT_EQ(GetMaxFragmentSize(29), 0u);
    FrameList frames;
    const unsigned char data[10] = {};
    // Refused with and without data, and in both cases no half-built frame list is left behind.
    EXPECT_EQ(Encode({0, 1}, data, sizeof(data), 0xFFFF, many, frames), ErrorFrameTooLong);
    EXPECT_EQ(Encode({0, 1}, nullptr, 0, 0xFFFF, many, frames), ErrorFrameTooLong);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(LinkSingletons::BuffersInUse(), 0u);

    BufferMsg* frame = nullptr;
    // The frame-level encoder refuses both of these argument combinations, whether or not an
    // output frame pointer is given.
    EXPECT_EQ(Base::Encode(0, nullptr, 0xFFFF, nullptr, &frame), ErrorInvalidParameter);
    EXPECT_EQ(Base::Encode(0, nullptr, 0xFFFF, nullptr, nullptr), ErrorInvalidParameter);
}

TEST(CodecWithoutLink, RefusesToEncodeWhenNoPortExists) {
    FrameList frames;
    // No LinkSingletons exists here, so encoding reports ErrorNotOpen and the fragment size is 0;
    // the other tests create a link first for that reason.
    EXPECT_EQ(Encode({0, 1}, nullptr, 0, 0xFFFF, nullptr, frames), ErrorNotOpen);
    EXPECT_EQ(GetMaxFragmentSize(0), 0u);
}

// consumed is how many leading bytes the caller may drop; frame_at is where the found frame
// starts, relative to the stream.
struct StreamRow {
    const char* name;
    Bytes stream;
    size_t consumed;
    long frame_at;  // -1: no frame reported
    size_t frame_length;
};

TEST(CodecPositionFrame, FindsFramesInSplitAndGarbageStreams) {
    const Bytes a = {0x06, 0x55, 0xAA, 0x80, 0x01, 0xAE, 0x2F};
    const Bytes b = MakeFrame(0x08, {0x51, 0x01, 0x02}, {}, {0x00, 0x12}, false, true);
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // The same keep-alive with a wrong check code.
    Bytes bad = a;
    bad.back() ^= 1;
    // The first five bytes of frame b: a header without the rest.
    const Bytes half_b(b.begin(), b.begin() + 5);
    const StreamRow rows[] = {
        {"one frame", a, a.size(), 0, a.size()},
        {"garbage before a frame", cat({{0x00, 0x13, 0x55, 0x37}, a}), 4 + a.size(), 4, a.size()},
        {"back-to-back: the first frame", cat({a, b}), a.size(), 0, a.size()},
        {"garbage, a frame, half of another", cat({{0xFF, 0xFE}, a, half_b}), 2 + a.size(), 2,
         a.size()},
        {"half a frame is kept", half_b, 0, -1, 0},
        {"truncated frame is kept", Bytes(b.begin(), b.end() - 1), 0, -1, 0},
        {"bad check code skipped, next frame found", cat({bad, b}), bad.size() + b.size(),
         static_cast<long>(bad.size()), b.size()},
        {"bad check code alone: garbage up to the tail", bad, bad.size() - 5, -1, 0},
        {"five bytes", Bytes(a.begin(), a.begin() + 5), 0, -1, 0},
        {"empty", {}, 0, -1, 0},
        {"length byte 4 is no candidate", cat({{0x04, 0x55, 0xAA, 0x80, 0x00}, a}), 5 + a.size(), 5,
         a.size()},
        {"header of a frame longer than the stream", cat({{0xFF, 0x55, 0xAA}, a}), 0, -1, 0},
    };
    // Traces from the rows: a frame with a bad check code is skipped, and a 7-byte stream holding
    // only that frame gives up 2 bytes and keeps its last five as a possible frame start; a header
    // claiming 0xFF bytes keeps the whole stream, even though a complete frame follows it.
    for (const StreamRow& row : rows) {
        SCOPED_TRACE(row.name);
        // One byte extra so an empty row still gets a real block to pass; only the row's bytes are
        // copied.
        unsigned char* copy = static_cast<unsigned char*>(malloc(row.stream.size() + 1));
        if (!row.stream.empty())
            memcpy(copy, row.stream.data(), row.stream.size());
        // A non-null sentinel, so rows without a frame prove PositionFrame set it to nullptr.
        void* frame = reinterpret_cast<void*>(1);
        size_t length = 0;
        EXPECT_EQ(Base::PositionFrame(copy, row.stream.size(), &frame, &length), row.consumed);
        if (row.frame_at < 0) {
            EXPECT_EQ(frame, nullptr);
        } else {
            EXPECT_EQ(frame, copy + row.frame_at);
            EXPECT_EQ(length, row.frame_length);
        }
        free(copy);
    }
}

TEST(CodecPositionFrame, RestAfterAFrameIsKeptForTheNextRead) {
    const Bytes a = {0x06, 0x55, 0xAA, 0x80, 0x01, 0xAE, 0x2F};
    Bytes stream = {0x13, 0x37};
    stream.insert(stream.end(), a.begin(), a.end());
    // The stream ends with the first four bytes of a second keep-alive, a frame still arriving.
    stream.insert(stream.end(), a.begin(), a.begin() + 4);
    void* frame = nullptr;
    size_t length = 0;
    const size_t consumed = Base::PositionFrame(stream.data(), stream.size(), &frame, &length);
    ASSERT_EQ(consumed, 2 + a.size());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(
        Base::PositionFrame(stream.data() + consumed, stream.size() - consumed, &frame, &length),
        0u);
    EXPECT_EQ(frame, nullptr);
}

// No byte sequence may make a decoder read outside what it was given, hang or leak.
TEST(CodecRobustness, RandomAndMutatedInputNeverEscapesTheReceivedBytes) {
    // A fixed seed makes every failing input reproducible.
    std::mt19937 random(20240611);
    // The seed frame carries a destination and a source field, with fragment payload code 0x51,
    // index 2 and data 1 2 3.
    const Bytes seed =
        MakeFrame(0x4C, {0x51, 0x02, 1, 2, 3}, {0x00, 0xA0}, {0x00, 0x12}, true, true);
    for (int round = 0; round < 20000; ++round) {
        Bytes input;
        // Odd rounds change one to four bytes of the valid frame and cut it to a random length
        // from 0 to its full size; even rounds use up to 79 random bytes.
        if (round % 2) {
            input = seed;
            const int flips = 1 + static_cast<int>(random() % 4);
            for (int k = 0; k < flips; ++k)
                input[random() % input.size()] = static_cast<unsigned char>(random());
            input.resize(random() % (input.size() + 1));
        } else {
            input.resize(random() % 80);
            for (unsigned char& b : input)
                b = static_cast<unsigned char>(random());
            // Setting the sync bytes on half of the random inputs lets them get past the sync
            // check and exercise the length checks after it.
            if (input.size() > 3 && random() % 2)
                input[1] = 0x55, input[2] = 0xAA;
        }
        // One byte extra keeps malloc away from a zero size; the checks below still bound
        // everything by input.size().
        unsigned char* copy = static_cast<unsigned char*>(malloc(input.size() + 1));
        if (!input.empty())
            memcpy(copy, input.data(), input.size());
        Base::Command command;
        void* data = nullptr;
        size_t length = 0;
        Base::AddressGroup* source = nullptr;
        PacketNo packet;
        if (Decode(copy, input.size(), command, &data, length, &source, packet) == Success) {
            const unsigned char* d = static_cast<unsigned char*>(data);
            // Any decoded data must lie inside the received bytes.
            ASSERT_GE(d, copy);
            ASSERT_LE(d + length, copy + input.size());
        }
        free(source);
        void* frame = nullptr;
        size_t frame_length = 0;
        // Whatever PositionFrame does, it may neither consume more than it was given nor report a
        // frame reaching past the end.
        const size_t consumed = Base::PositionFrame(copy, input.size(), &frame, &frame_length);
        ASSERT_LE(consumed, input.size());
        if (frame) {
            ASSERT_LE(static_cast<unsigned char*>(frame) + frame_length, copy + input.size());
        }
        free(copy);
    }
}

// Rows: three non-empty strings separated by single NULs parse, the third ending at the buffer's
// end; an empty string anywhere, a missing third string or no data at all is refused.
TEST(CodecDeviceInfo, SplitsThreeStrings) {
    struct Row {
        Bytes data;
        bool ok;
    } rows[] = {
        {{0x41, 0x00, 0x42, 0x00, 0x43}, true},
        {{0x41, 0x00, 0x00, 0x42, 0x00, 0x43}, false},
        {{0x00, 0x41, 0x00, 0x42, 0x00, 0x43}, false},
        {{0x41, 0x00, 0x42, 0x00}, false},
        {{}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Hex(row.data));
        const char* data = reinterpret_cast<const char*>(row.data.data());
        const char* first = nullptr;
        const char* second = nullptr;
        const char* third = nullptr;
        // On success the three pointers point into the given data, not into copies.
        EXPECT_EQ(ParseDeviceInfo(data, row.data.size(), &first, &second, &third), row.ok);
        if (row.ok) {
            EXPECT_EQ(first, data);
            EXPECT_EQ(second, data + 2);
            EXPECT_EQ(third, data + 4);
        }
    }
}

// A reply payload in a buffer of the size the link gives handlers (80 bytes).
struct RecordBuffer {
    // 0xCC fills the bytes the payload does not cover, so a handler that leaves a field unwritten
    // or unterminated can't pass by finding zeros there.
    explicit RecordBuffer(const Bytes& payload) : length(payload.size()) {
        memset(bytes, 0xCC, sizeof(bytes));
        if (!payload.empty())
            memcpy(bytes, payload.data(), payload.size());
    }
    // The handlers rewrite this buffer in place: they read the payload from it and write the
    // record over it.
    unsigned char bytes[scg_size_record_buffer];
    size_t length;
    template <typename T>
    const T& As() const {
        return *reinterpret_cast<const T*>(bytes);
    }
};

// Each handler turns the payload into a record whose first 32-bit word is a status and sets length
// to the record size (8, 16, 4, 8 or 68 bytes by kind). The rows map payloads to status: handshake
// needs two bytes, UPID twelve, node exactly one, device three strings; transfer error maps Q, R,
// S and other letters to 1 to 4, and the password reply maps 0, 1 and others to 1 to 3.
TEST(CodecReplyRecords, StatusAndFieldsOfEveryRecord) {
    struct Row {
        const char* name;
        void (*handler)(void*, size_t&);
        Bytes payload;
        size_t size;
        uint32_t status;
    } rows[] = {
        {"handshake", HandleReplyHandshake, {0x12, 0x34}, 8, 0},
        {"handshake, short", HandleReplyHandshake, {0x12}, 8, 1},
        {"UPID", HandleReplyQueryUPID, Bytes(12, 7), 16, 0},
        {"UPID, 11 bytes", HandleReplyQueryUPID, Bytes(11, 7), 16, 1},
        {"transfer error Q", HandleReplyTransferError, {'Q'}, 4, 1},
        {"transfer error R", HandleReplyTransferError, {'R'}, 4, 2},
        {"transfer error S", HandleReplyTransferError, {'S'}, 4, 3},
        {"transfer error other", HandleReplyTransferError, {'X'}, 4, 4},
        {"transfer error, 2 bytes", HandleReplyTransferError, {'Q', 'R'}, 4, 0},
        {"password 0", HandleReplySetTransPassword, {0}, 4, 1},
        {"password 1", HandleReplySetTransPassword, {1}, 4, 2},
        {"password other", HandleReplySetTransPassword, {9}, 4, 3},
        {"password, none", HandleReplySetTransPassword, {}, 4, 0},
        {"node", HandleReplyQueryNode, {5}, 8, 0},
        {"node, 2 bytes", HandleReplyQueryNode, {5, 6}, 8, 1},
        {"device", HandleReplyQueryDevice, {'A', 0, 'B', 0, 'C', 0}, 68, 0},
        {"device, two strings", HandleReplyQueryDevice, {'A', 0, 'B', 0}, 68, 1},
        {"device update, 12 bytes", HandleReplyQueryDeviceUpdate, Bytes(12, 'x'), 68, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordBuffer buffer(row.payload);
        row.handler(buffer.bytes, buffer.length);
        EXPECT_EQ(buffer.length, row.size);
        EXPECT_EQ(buffer.As<uint32_t>(), row.status);
    }
    RecordBuffer handshake({0x12, 0x34});
    HandleReplyHandshake(handshake.bytes, handshake.length);
    // The two payload bytes form the value high byte first: {0x12, 0x34} gives 0x1234.
    EXPECT_EQ(handshake.As<NotifyHandshake>().value, 0x1234);
    RecordBuffer node({0x5A});
    HandleReplyQueryNode(node.bytes, node.length);
    EXPECT_EQ(node.As<NotifyQueryNode>().node, 0x5A);
}

TEST(CodecReplyRecords, DeviceStringsStayInsideFieldAndPayload) {
    // A product string of 40 characters fills its 32-byte field without a NUL; the date is
    // cut by the end of the payload.
    std::string product(40, 'P');
    // Payload: 40 'P's and a NUL, "1.2.3" and a NUL, then "20" with no NUL, ending the payload.
    Bytes payload(product.begin(), product.end());
    payload.push_back(0);
    for (char c : std::string("1.2.3"))
        payload.push_back(static_cast<unsigned char>(c));
    payload.push_back(0);
    payload.push_back('2');
    payload.push_back('0');
    RecordBuffer buffer(payload);
    HandleReplyQueryDevice(buffer.bytes, buffer.length);
    const NotifyQueryDevice& record = buffer.As<NotifyQueryDevice>();
    EXPECT_EQ(record.status, 0u);
    // The product field takes the first 32 of the 40 characters and is compared as 32 bytes, since
    // it is not NUL-terminated.
    EXPECT_EQ(std::string(record.product_id, 32), std::string(32, 'P'));
    EXPECT_STREQ(record.version, "1.2.3");
    // The date field holds "20" and a NUL even though the payload ended without one.
    EXPECT_EQ(std::string(record.date, 3), std::string("20\0", 3));

    // The update reply starts with 12 bytes the handler skips; the strings "BP1048", "v1" and "d"
    // follow.
    Bytes update(12, 0xEE);
    for (char c : std::string("BP1048"))
        update.push_back(static_cast<unsigned char>(c));
    update.insert(update.end(), {0, 'v', '1', 0, 'd'});
    RecordBuffer prefixed(update);
    HandleReplyQueryDeviceUpdate(prefixed.bytes, prefixed.length);
    EXPECT_EQ(prefixed.As<NotifyQueryDevice>().status, 0u);
    // Read as C strings, these show the handler terminated both fields itself: the payload ends
    // right after 'd' and the buffer behind it holds 0xCC.
    EXPECT_STREQ(prefixed.As<NotifyQueryDevice>().product_id, "BP1048");
    EXPECT_STREQ(prefixed.As<NotifyQueryDevice>().date, "d");
}

}  // namespace
