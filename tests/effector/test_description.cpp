// The family-neutral description core: decoding records of mixed widths in either byte order,
// and the setter rows of the byte-addressed and packet families.
#include <gtest/gtest.h>
#include <stddef.h>

#include <vector>

#include "effector_protocol/src/Description.h"

namespace {

using namespace TevDevice::Description;

// Host-side destination for the kSample decode; its member layout is unrelated to the wire layout,
// which kSample alone defines through the offsets.
struct Sample {
    unsigned short level;
    bool on;
    float gain;
};

// Wire layout 2 + 1 + 1 + 2 = 6 bytes: level as a two-byte word, on as one byte, one byte with no
// name or destination that is read past, and gain as a two-byte word that Tenths divides by ten;
// the rows' order is the order on the wire.
constexpr RecordField kSample[] = {
    {"level", offsetof(Sample, level), Storage::UInt16, Conversion::AsIs, 1, true, nullptr, 0, 0},
    {"on", offsetof(Sample, on), Storage::Bool, Conversion::Switch, 1, false, nullptr, 0, 0, 1},
    {nullptr, 0, Storage::UInt8, Conversion::Skip, 1, false, nullptr, 0, 0, 1},
    {"gain", offsetof(Sample, gain), Storage::Float, Conversion::Tenths, 1, false, nullptr, 0, 0},
};

TEST(DescriptionCore, RecordsOfBytesAndWordsInEitherByteOrder) {
    EXPECT_EQ(WireLength(kSample, 4), 6u);
    // Little order: level is 0x0201, 0x05 is nonzero so on is true, 0xEE falls on the skipped
    // byte, and gain is the signed word 0x9CFF over ten.
    const unsigned char bytes[] = {0x01, 0x02, 0x05, 0xEE, 0xFF, 0x9C};
    Sample little{};
    ASSERT_TRUE(DecodeRecord(kSample, 4, bytes, sizeof(bytes), ByteOrder::Little, &little));
    EXPECT_EQ(little.level, 0x0201);
    EXPECT_TRUE(little.on);
    EXPECT_FLOAT_EQ(little.gain, static_cast<short>(0x9CFF) / 10.0f);
    Sample big{};
    ASSERT_TRUE(DecodeRecord(kSample, 4, bytes, sizeof(bytes), ByteOrder::Big, &big));
    EXPECT_EQ(big.level, 0x0102);
    EXPECT_FLOAT_EQ(big.gain, -10.0f);  // 0xFF9C = -100 tenths
    // One byte more or less: the record stays untouched.
    Sample untouched{7, false, 1.0f};
    // The length must equal WireLength exactly: 5 is one short and 7 one long, both fail, and
    // level still being 7 shows nothing was written.
    EXPECT_FALSE(DecodeRecord(kSample, 4, bytes, 5, ByteOrder::Little, &untouched));
    EXPECT_FALSE(DecodeRecord(kSample, 4, bytes, 7, ByteOrder::Little, &untouched));
    EXPECT_EQ(untouched.level, 7);
}

TEST(DescriptionCore, ByteSettersStopAtTheirMaximum) {
    // The fourth field acts as the largest accepted value: 100 passes and 101 is refused, as 1000
    // and 1001 are for delay.
    const ByteSetter level{"EchoEffectSetLevel", 4, 1, 100, false};
    const ByteSetter delay{"Delay", 2, 9, 1000, true};
    struct Case {
        const ByteSetter& setter;
        unsigned value;
        int result;
        unsigned char out[2];
    } const cases[] = {
        {level, 100, 0, {100, 0}},
        {level, 101, -9999, {0xAA, 0xAA}},
        {delay, 1000, 0, {0xE8, 0x03}},
        {delay, 1001, -9999, {0xAA, 0xAA}},
    };
    // On success the value goes out low byte first in two bytes (1000 = 0x03E8 gives E8 03, 100
    // gives 64 00); a refused value returns -9999 and leaves the 0xAA fill as it was.
    for (const Case& c : cases) {
        unsigned char out[2] = {0xAA, 0xAA};
        EXPECT_EQ(EncodeByteSetter(c.setter, c.value, out), c.result) << c.value;
        EXPECT_EQ(std::vector<unsigned char>(out, out + 2),
                  std::vector<unsigned char>(c.out, c.out + 2))
            << c.value;
    }
}

TEST(DescriptionCore, PacketSettersCheckTargetAndRangeInTheirUnit) {
    static const unsigned char kOutputs[] = {32, 33, 34};
    // The range -900..0 is in the converted unit: -12.34 becomes -123 tenths, sent as FF85 low
    // byte first, and -90.2 becomes -902, below the range.
    const PacketSetter limiter{"SetLimiterLevel", 26, 'C', 0, true, Conversion::Tenths,
                               kOutputs, 3, -900, 0};
    const PacketSetter mute{"SetMute", 18, '0', 0, false, Conversion::Switch, kOutputs, 3, 0, 1};
    struct Case {
        const char* what;
        const PacketSetter& setter;
        unsigned char target;
        bool real;
        double value;
        int result;
        std::vector<unsigned char> packet;
    } const cases[] = {
        {"-12.34 dB is -123 tenths", limiter, 33, true, -12.34, 0, {33, 26, 'C', 0, 0x85, 0xFF}},
        {"the range's ends", limiter, 32, true, -90.0, 0, {32, 26, 'C', 0, 0x7C, 0xFC}},
        {"above the range", limiter, 32, true, 0.1, -9999, {}},
        {"below the range", limiter, 32, true, -90.2, -9999, {}},
        {"not a number", limiter, 32, true, 0.0 / 0.0, -9999, {}},
        {"a target not allowed", limiter, 35, true, -1.0, -9999, {}},
        {"a switch byte", mute, 34, false, 5, 0, {34, 18, '0', 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Refused cases expect length to stay 0, so the compared packet is empty.
        unsigned char out[kPacketMaxLength] = {};
        size_t length = 0;
        // Real values take the float overload and switch values the integer one; mute passes 5 and
        // Switch turns it into the byte 1.
        const int result =
            c.real ? EncodePacket(c.setter, c.target, static_cast<float>(c.value), out, &length)
                   : EncodePacket(c.setter, c.target, static_cast<long long>(c.value), out,
                                  &length);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(std::vector<unsigned char>(out, out + length), c.packet);
    }
}

}  // namespace
