// The M5Pro frame: exact bytes of encoded frames, and answer frames of every shape through the
// decoder (accepted, wrong shape, wrong check byte), with bounds on both buffers.

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "effector_protocol/src/M5ProProtocol.h"

namespace {

using TevDevice::M5ProCodec;
using TevDevice::M5ProInfo;
using Bytes = std::vector<unsigned char>;

// Spaced hex text, so a failing comparison prints both frames byte by byte; item holds two digits,
// the space and the terminating zero.
std::string Hex(const Bytes& bytes) {
    std::string text;
    char item[4];
    for (unsigned char b : bytes) {
        snprintf(item, sizeof(item), "%02X ", b);
        text += item;
    }
    return text;
}

Bytes Zeros(size_t n) {
    return Bytes(n, 0);
}

Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One expected encoding: the info and data given to Encode and the whole frame it must produce.
struct EncodeRow {
    const char* name;
    M5ProInfo info;
    Bytes data;
    Bytes frame;
};

TEST(M5ProCodec, EncodeGivesTheExactFrame) {
    // Every frame is FC C4, a length byte equal to the data length plus 4, the three info bytes,
    // the data and one check byte; two data bytes give length 0x06 and nine bytes in all, 22 give
    // 0x1A.
    const EncodeRow rows[] = {
        {"online",
         {0xA7, 0x0A, 0x30},
         {0x11, 0x00},
         {0xFC, 0xC4, 0x06, 0xA7, 0x0A, 0x30, 0x11, 0x00, 0x2A}},
        {"module data query",
         {0xA0, 0x0A, 0x10},
         {0x03, 0x00},
         {0xFC, 0xC4, 0x06, 0xA0, 0x0A, 0x10, 0x03, 0x00, 0x7D}},
        {"mode name, 22 data bytes",
         {0xA7, 0x0A, 0x00},
         Join({0x11, 0x0D, 0x21, 0x22}, Zeros(18)),
         Join(Join({0xFC, 0xC4, 0x1A, 0xA7, 0x0A, 0x00, 0x11, 0x0D, 0x21, 0x22}, Zeros(18)),
              {0xCA})},
        {"no data", {0xA0, 0x0A, 0x40}, {}, {0xFC, 0xC4, 0x04, 0xA0, 0x0A, 0x40, 0x22}},
        {"16-bit value low byte first (362)",
         {0xA7, 0x06, 17},
         {0x6A, 0x01},
         {0xFC, 0xC4, 0x06, 0xA7, 0x06, 0x11, 0x6A, 0x01, 0xE1}},
    };
    for (const EncodeRow& row : rows) {
        SCOPED_TRACE(row.name);
        // size goes in as the buffer's capacity and comes back as the frame length.
        unsigned char out[M5ProCodec::scm_size_encode_buffer];
        size_t size = sizeof(out);
        ASSERT_EQ(TevDevProtocol::Success,
                  M5ProCodec::Encode(row.info, row.data.data(), row.data.size(), out, size));
        EXPECT_EQ(Hex(row.frame), Hex(Bytes(out, out + size)));
    }
}

TEST(M5ProCodec, EncodeRefusesWhatDoesNotFitAndWritesNothing) {
    // A frame is n + 7 bytes: 249 fills 256 exactly and 250 needs 257; 251 gives the length byte
    // 255, and 252 would need 256, which does not fit in the byte, so it is refused whatever the
    // buffer.
    const Bytes data(260, 0x55);
    const M5ProInfo info = {0xA7, 0x0A, 15};
    struct Case {
        size_t n, capacity;
        const void* data;
        TevDevProtocol::ErrorCode result;
    } cases[] = {
        {249, 256, data.data(), TevDevProtocol::Success},  // 256-byte frame: the buffer exactly
        {250, 256, data.data(), TevDevProtocol::ErrorBufferTooSmall},
        {251, 300, data.data(), TevDevProtocol::Success},  // the longest frame there is
        {252, 300, data.data(), TevDevProtocol::ErrorInvalidParameter},  // L would wrap
        {2, 8, data.data(), TevDevProtocol::ErrorBufferTooSmall},
        {2, 9, data.data(), TevDevProtocol::Success},
        {2, 256, nullptr, TevDevProtocol::ErrorInvalidParameter},
        {0, 256, nullptr, TevDevProtocol::Success},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " capacity=" + std::to_string(c.capacity));
        // The byte at index capacity must stay 0xEE, showing Encode never writes past the capacity
        // it was given.
        Bytes out(c.capacity + 1, 0xEE);  // one guard byte beyond the capacity
        size_t size = c.capacity;
        EXPECT_EQ(c.result, M5ProCodec::Encode(info, c.data, c.n, out.data(), size));
        EXPECT_EQ(0xEE, out[c.capacity]);
        // Success sets size to n + 7 and out[2] to n + 4; any failure leaves out[0] unwritten and
        // size at the capacity.
        if (c.result == TevDevProtocol::Success) {
            EXPECT_EQ(c.n + 7, size);
            EXPECT_EQ(c.n + 4, out[2]);
        } else {
            EXPECT_EQ(0xEE, out[0]);
            EXPECT_EQ(c.capacity, size);
        }
    }
}

struct DecodeRow {
    const char* name;
    Bytes frame;
    TevDevProtocol::ErrorCode result;
    M5ProInfo info;
    Bytes data;
};

TEST(M5ProCodec, DecodeAcceptsOnlyWholeAnswerFramesWithTheirCheckByte) {
    // Answer frame: direction 0xA0, module 0x0A, command 0x07, data 2C 01, which is 300 low byte
    // first.
    const Bytes value = {0xFC, 0xC4, 0x06, 0xA0, 0x0A, 0x07, 0x2C, 0x01, 0x1E};
    Bytes badCheck = value;
    badCheck.back() ^= 0x01;
    Bytes longer = value;
    longer.push_back(0x00);  // a byte beyond the frame its length byte describes
    Bytes setDirection = {0xFC, 0xC4, 0x06, 0xA7, 0x0A, 0x30, 0x11, 0x00, 0x2A};
    // Only a check-byte mismatch gives ErrorCheckCode; every shape fault (size not equal to length
    // byte plus 3, no data byte, wrong sync byte, the 0xA7 set direction) gives ErrorBadLength.
    const DecodeRow rows[] = {
        {"system value 300", value, TevDevProtocol::Success, {0xA0, 0x0A, 0x07}, {0x2C, 0x01}},
        {"three data bytes",
         {0xFC, 0xC4, 0x07, 0xA0, 0x02, 0x10, 0xFF, 0xFF, 0xFF, 0x6F},
         TevDevProtocol::Success,
         {0xA0, 0x02, 0x10},
         {0xFF, 0xFF, 0xFF}},
        {"wrong check byte", badCheck, TevDevProtocol::ErrorCheckCode, {}, {}},
        {"one byte more than the length byte says", longer, TevDevProtocol::ErrorBadLength, {}, {}},
        {"cut short",
         Bytes(value.begin(), value.end() - 1),
         TevDevProtocol::ErrorBadLength,
         {},
         {}},
        {"no data bytes: 7 bytes",
         {0xFC, 0xC4, 0x04, 0xA0, 0x0A, 0x40, 0x22},
         TevDevProtocol::ErrorBadLength,
         {},
         {}},
        {"wrong first sync",
         Join({0xFD}, Bytes(value.begin() + 1, value.end())),
         TevDevProtocol::ErrorBadLength,
         {},
         {}},
        {"wrong second sync",
         Join({0xFC, 0xC5}, Bytes(value.begin() + 2, value.end())),
         TevDevProtocol::ErrorBadLength,
         {},
         {}},
        {"set direction", setDirection, TevDevProtocol::ErrorBadLength, {}, {}},
        {"length byte 0",
         {0xFC, 0xC4, 0x00, 0xA0, 0x0A, 0x07, 0x2C, 0x01},
         TevDevProtocol::ErrorBadLength,
         {},
         {}},
        {"length byte 255 in 8 bytes",
         {0xFC, 0xC4, 0xFF, 0xA0, 0x0A, 0x07, 0x2C, 0x01},
         TevDevProtocol::ErrorBadLength,
         {},
         {}},
        {"empty", {}, TevDevProtocol::ErrorBadLength, {}, {}},
    };
    for (const DecodeRow& row : rows) {
        SCOPED_TRACE(row.name);
        M5ProInfo info = {0, 0, 0};
        unsigned char data[M5ProCodec::scm_max_size_data];
        // n is the data buffer's capacity on entry and the count of decoded bytes on return.
        size_t n = sizeof(data);
        EXPECT_EQ(row.result,
                  M5ProCodec::Decode(row.frame.data(), row.frame.size(), info, data, n));
        if (row.result != TevDevProtocol::Success)
            continue;
        EXPECT_EQ(row.info.direction, info.direction);
        EXPECT_EQ(row.info.module, info.module);
        EXPECT_EQ(row.info.command, info.command);
        EXPECT_EQ(Hex(row.data), Hex(Bytes(data, data + n)));
    }
}

// Every data length from 1 to scm_max_size_data must round-trip, with a capacity of exactly n
// accepted and n - 1 refused.
TEST(M5ProCodec, DecodeRoundTripsEveryDataLengthAndRespectsTheDataCapacity) {
    for (size_t n = 1; n <= M5ProCodec::scm_max_size_data; ++n) {
        SCOPED_TRACE("n=" + std::to_string(n));
        Bytes data(n);
        for (size_t i = 0; i < n; ++i)
            data[i] = static_cast<unsigned char>(i * 7 + 1);
        // 300 bytes holds the longest frame, 251 data bytes plus 7.
        unsigned char frame[300];
        size_t size = sizeof(frame);
        ASSERT_EQ(TevDevProtocol::Success,
                  M5ProCodec::Encode({0xA0, 9, 16}, data.data(), n, frame, size));
        Bytes out(n + 1, 0xEE);
        M5ProInfo info = {};
        size_t capacity = n;
        ASSERT_EQ(TevDevProtocol::Success,
                  M5ProCodec::Decode(frame, size, info, out.data(), capacity));
        EXPECT_EQ(n, capacity);
        EXPECT_EQ(Hex(data), Hex(Bytes(out.begin(), out.begin() + static_cast<long>(n))));
        // The guard byte after n shows Decode writes no more than the data it returns.
        EXPECT_EQ(0xEE, out[n]);
        capacity = n - 1;
        EXPECT_EQ(TevDevProtocol::ErrorBufferTooSmall,
                  M5ProCodec::Decode(frame, size, info, out.data(), capacity));
    }
}

}  // namespace
