// BP1048 model: description tables, fixed-point conversions, value checks, reply decoders and
// the order of DispatchNotify. Writes are observed only by their result here (no link runs:
// an accepted setting reaches the link and fails with -9994, a refused one stops with -9999);
// the frames themselves are checked against a module peer in test_bp1048_wire.cpp.

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "effector_protocol/src/DeviceBP1048.h"

namespace {

using TevDevice::DeviceBP1048;
using namespace TevDevice::BP1048;
using Channel = DeviceBP1048::ChannelType;

// A setter's result shows how far it got: a failed value check returns the invalid-parameter code,
// and a passed one goes on to the closed link and gets its not-open code.
constexpr int kRefused = TevDevProtocol::ErrorInvalidParameter;
constexpr int kAccepted = TevDevProtocol::ErrorNotOpen;  // reached the (closed) link

// Records every hook call with a copy of its record.
class RecordingModel : public DeviceBP1048 {
public:
    // One hook call: its name, the channel (-1 for the status hook, the value itself for one-value
    // hooks), the record's bytes (empty for one-value hooks) and the address passed.
    struct Call {
        std::string hook;
        int channel;
        std::vector<unsigned char> record;
        unsigned short address;
    };

    // Defaults to address 96 and the master class; the dispatch-order test passes 97 to show the
    // hooks get the model's own address.
    explicit RecordingModel(unsigned short address = 96,
                            DeviceClass deviceClass = TevDevice::Device::BP1048Master)
        : DeviceBP1048(address, deviceClass) {}

    void NotifySytemStatus(const SytemStatus& status, unsigned short address) override {
        Add("NotifySytemStatus", -1, &status, sizeof(status), address);
    }
// Expands, for each family that TEV_BP1048_FAMILIES lists, into an override of that family's
// Notify…Parameters hook recording the whole record, so every family hook is captured under its
// own name.
#define TEST_HOOK(family)                                                                    \
    void Notify##family##Parameters(ChannelType channel, const family##Parameter& parameter, \
                                    unsigned short address) override {                       \
        Add("Notify" #family "Parameters", channel, &parameter, sizeof(parameter), address); \
    }
    TEV_BP1048_FAMILIES(TEST_HOOK)
#undef TEST_HOOK
    void NotifySystemAudioSource(SystemAudioSource value, unsigned short address) override {
        // A one-value hook stores its value in the channel slot and no record bytes; the
        // dispatch-order test compares it with the payload's one byte.
        Add("NotifySystemAudioSource", value, nullptr, 0, address);
    }
    void NotifySingSwitch(SingSwitch value, unsigned short address) override {
        Add("NotifySingSwitch", value, nullptr, 0, address);
    }
    void NotifyLiveSwitch(LiveSwitch value, unsigned short address) override {
        Add("NotifyLiveSwitch", value, nullptr, 0, address);
    }
    void NotifyMicMuteState(MicMuteState value, unsigned short address) override {
        Add("NotifyMicMuteState", value, nullptr, 0, address);
    }

    // Reinterprets the newest call's bytes as Record; the size expectation flags a call of another
    // hook. At least one call must have been recorded first.
    template <class Record>
    Record Last() const {
        Record record;
        EXPECT_EQ(calls.back().record.size(), sizeof(record));
        memcpy(&record, calls.back().record.data(), sizeof(record));
        return record;
    }

    // Wraps DispatchNotify: builds the command from flags and code and returns whether the model
    // consumed the frame.
    bool Dispatch(unsigned char code, const std::vector<unsigned char>& payload,
                  unsigned char flags = 0) {
        TevDevProtocol::Base::Command command{flags, code};
        return DispatchNotify(command, payload.data(), payload.size());
    }

    std::vector<Call> calls;

private:
    void Add(const char* hook, int channel, const void* record, size_t size,
             unsigned short address) {
        const unsigned char* bytes = static_cast<const unsigned char*>(record);
        calls.push_back({hook, channel, std::vector<unsigned char>(bytes, bytes + size), address});
    }
};

// A parameter reply: marker byte, then the words little-endian.
std::vector<unsigned char> Reply(const std::vector<unsigned short>& words) {
    // For example Reply({0x1234}) gives 5A 34 12, so a reply of w words is 1 + 2w bytes.
    std::vector<unsigned char> payload{0x5A};
    for (unsigned short word : words) {
        payload.push_back(static_cast<unsigned char>(word & 0xFF));
        payload.push_back(static_cast<unsigned char>(word >> 8));
    }
    return payload;
}

// Consecutive values, so a field read from the wrong word shows up: Words(3) is {1, 2, 3},
// Words(2, 7) is {7, 8}.
std::vector<unsigned short> Words(size_t count, unsigned short first = 1) {
    std::vector<unsigned short> words(count);
    for (size_t i = 0; i < count; ++i) {
        words[i] = static_cast<unsigned short>(first + i);
    }
    return words;
}

// ---------------------------------------------------------------------------------------------
// Description tables

TEST(BP1048Tables, FamiliesDescribeTheirRepliesAndChannels) {
    // Expected reply length in bytes and a few channels that must belong to each family.
    struct Row {
        Family family;
        size_t reply;
        std::vector<int> channels;
    } rows[] = {
        {Family::ADC, 21, {4, 7}},
        {Family::AGC, 29, {5, 8}},
        {Family::AutoTune, 9, {134}},
        {Family::Echo, 13, {137}},
        {Family::NoiseSuppressor, 11, {129, 130}},
        {Family::FreqShifter, 5, {131}},
        {Family::HowlingCtrl, 5, {132}},
        {Family::PitchShifter, 5, {133}},
        {Family::Reverb, 15, {138}},
        {Family::SilenceDetector, 5, {144}},
        {Family::MV3D, 5, {148}},
        {Family::MVBass, 9, {150}},
        {Family::VoiceChanger, 7, {135}},
        {Family::VocalCut, 5, {146}},
        {Family::ReverbPlate, 17, {139}},
        {Family::ReverbPro, 35, {140}},
        {Family::VoiceChangerPro, 7, {136}},
        {Family::PhaseCtrl, 5, {155}},
        {Family::VocalRemover, 7, {147}},
        {Family::PitchShifterPro, 5, {145}},
        {Family::MVBassClassic, 7, {151}},
        {Family::PCMDelay, 9, {153}},
        {Family::HarmonicExciter, 9, {154}},
        {Family::Chorus, 15, {142}},
        {Family::AutoWah, 15, {143}},
        {Family::StereoWidener, 5, {152}},
        {Family::PingPong, 13, {141}},
        {Family::MV3DPlus, 5, {149}},
        {Family::Gain, 7, {172, 173, 180, 193}},
        {Family::DRC, 39, {156, 160, 163}},
        {Family::EQ, 107, {164, 167, 171}},
    };
    // One row per family, in the enumeration's order, which the loop checks against each
    // description.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), kFamilyCount);
    std::set<std::string> notifications;
    for (size_t i = 0; i < kFamilyCount; ++i) {
        const Row& row = rows[i];
        const FamilyDescription& description = Describe(row.family);
        SCOPED_TRACE(description.name);
        EXPECT_EQ(static_cast<size_t>(description.family), i) << "table out of family order";
        EXPECT_EQ(description.reply_length, row.reply);
        // The field table must account for every byte: ADC's 21 bytes are the marker plus 10
        // words.
        EXPECT_EQ(1 + 2 * CountWords(description.fields, description.field_count), row.reply);
        EXPECT_EQ(std::string("Notify") + description.name + "Parameters",
                  description.notification);
        // A second family with the same notification name would make insert report no insertion.
        EXPECT_TRUE(notifications.insert(description.notification).second);
        for (int channel : row.channels) {
            EXPECT_TRUE(BelongsTo(row.family, static_cast<unsigned char>(channel))) << channel;
        }
    }
}

TEST(BP1048Tables, EveryCodeHasAtMostOneFamilyAndOnlyTheListedCodesHaveOne) {
    // Only codes 4, 5, 7, 8 and 129 to 193 have a family, each exactly one, and FindFamily must
    // agree with BelongsTo on all 256 codes.
    for (int code = 0; code < 256; ++code) {
        const FamilyDescription* family = FindFamily(static_cast<unsigned char>(code));
        const bool expected =
            code == 4 || code == 5 || code == 7 || code == 8 || (code >= 129 && code <= 193);
        EXPECT_EQ(family != nullptr, expected) << code;
        int owners = 0;
        for (size_t f = 0; f < kFamilyCount; ++f) {
            owners += BelongsTo(static_cast<Family>(f), static_cast<unsigned char>(code)) ? 1 : 0;
        }
        EXPECT_EQ(owners, expected ? 1 : 0) << code;
    }
}

// Each field's storage fits its conversion and lies inside its record.
void CheckFields(const RecordField* fields, size_t count, size_t record_size) {
    for (size_t i = 0; i < count; ++i) {
        const RecordField& field = fields[i];
        SCOPED_TRACE(field.name ? field.name : "(skipped word)");
        ASSERT_GE(field.count, 1);
        // A skipped word occupies a reply word but no named record field.
        if (field.conversion == Conversion::Skip && field.storage != Storage::Group) {
            EXPECT_EQ(field.name, nullptr);
            continue;
        }
        ASSERT_NE(field.name, nullptr);
        if (field.storage == Storage::Group) {
            ASSERT_NE(field.group, nullptr);
            // count elements of stride bytes, starting at offset, must end inside the record.
            EXPECT_LE(field.offset + field.count * field.stride, record_size);
            CheckFields(field.group, field.group_size, field.stride);
            continue;
        }
        EXPECT_LE(field.offset + field.count * StorageSize(field.storage), record_size);
        // The storage type limits the conversion: Bool only takes Switch, Float only a fixed-point
        // format, any other storage AsIs or AGCLevel.
        switch (field.storage) {
            case Storage::Bool:
                EXPECT_EQ(field.conversion, Conversion::Switch);
                break;
            case Storage::Float:
                EXPECT_TRUE(IsFixedPoint(field.conversion));
                break;
            default:
                EXPECT_TRUE(field.conversion == Conversion::AsIs ||
                            field.conversion == Conversion::AGCLevel);
                break;
        }
    }
}

TEST(BP1048Tables, RecordFieldsFitTheirRecordsAndConversions) {
    for (size_t f = 0; f < kFamilyCount; ++f) {
        const FamilyDescription& description = Describe(static_cast<Family>(f));
        SCOPED_TRACE(description.name);
        CheckFields(description.fields, description.field_count, description.record_size);
    }
    size_t count = 0;
    const RecordField* status = SystemStatusFields(&count);
    CheckFields(status, count, sizeof(DeviceBP1048::SytemStatus));
}

// The reply field that parameter `index` of a family occupies: parameters count fields, an
// array field is one parameter, a group is flattened.
const RecordField* ParameterField(const FamilyDescription& family, size_t index) {
    size_t parameter = 0;
    for (size_t i = 0; i < family.field_count; ++i) {
        const RecordField& field = family.fields[i];
        if (field.storage == Storage::Group) {
            const size_t inside = index - parameter;
            if (inside < field.count * field.group_size) {
                return &field.group[inside % field.group_size];
            }
            parameter += field.count * field.group_size;
        } else if (parameter++ == index) {
            return &field;
        }
    }
    return nullptr;
}

// Each table setter must have a unique name starting with "Set" and its family's name, and its
// index must land on a reply field with the same conversion.
TEST(BP1048Tables, SettersAreUniqueAndWriteTheWordTheirReplyReturns) {
    size_t count = 0;
    const SetterDescription* setters = Setters(&count);
    std::set<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        const SetterDescription& setter = setters[i];
        SCOPED_TRACE(setter.name);
        EXPECT_TRUE(names.insert(setter.name).second) << "duplicate setter";
        const std::string prefix = std::string("Set") + Describe(setter.family).name;
        EXPECT_EQ(std::string(setter.name).compare(0, prefix.size(), prefix), 0);
        const RecordField* field = ParameterField(Describe(setter.family), setter.index);
        ASSERT_NE(field, nullptr) << "index beyond the family's parameters";
        EXPECT_EQ(field->conversion, setter.conversion);
    }
// The macro-generated setters and SetADCVolume go into the same name set, so none may collide with
// a table setter or each other.
#define TEST_NAME(name, ...) EXPECT_TRUE(names.insert(#name).second) << #name;
    TEV_BP1048_DRC_ARRAY_SETTERS(TEST_NAME)
    TEV_BP1048_EQ_FILTER_SETTERS(TEST_NAME)
#undef TEST_NAME
    EXPECT_TRUE(names.insert("SetADCVolume").second);
    // The multi-word and filter setters land where their reply fields are.
    const FamilyDescription& drc = Describe(Family::DRC);
// Each DRC array setter's index must reach a field with its conversion and its element count.
#define TEST_DRC(name, index, type, key, elements, conv)                          \
    ASSERT_NE(ParameterField(drc, index), nullptr);                               \
    EXPECT_EQ(ParameterField(drc, index)->conversion, Conversion::conv) << #name; \
    EXPECT_EQ(ParameterField(drc, index)->count, elements) << #name;
    TEV_BP1048_DRC_ARRAY_SETTERS(TEST_DRC)
#undef TEST_DRC
    const FamilyDescription& eq = Describe(Family::EQ);
    for (unsigned n = 0; n < kEQFilterCount; ++n) {
// Filter n's setter for a field at offset writes parameter kEQFilterStride × n + offset, checked
// for every filter.
#define TEST_FILTER(name, offset, type, key, conv)                                           \
    ASSERT_NE(ParameterField(eq, kEQFilterStride* n + offset), nullptr);                     \
    EXPECT_EQ(ParameterField(eq, kEQFilterStride* n + offset)->conversion, Conversion::conv) \
        << #name << n;
        TEV_BP1048_EQ_FILTER_SETTERS(TEST_FILTER)
#undef TEST_FILTER
    }
}

// ---------------------------------------------------------------------------------------------
// Conversions

TEST(BP1048Conversions, ToWordTruncatesKeepsLowBitsAndClampsUnsignedNegatives) {
    // A word is the value times two to the number of fraction bits, truncated toward zero and kept
    // to its low 16 bits. FloatToQ312(16.5) is 67584 = 0x10800, leaving 0x0800 = 2048;
    // FloatToQ88(-0.999) is -255.74, truncated to -255, stored as 0xFF01; NaN and infinities give
    // 0.
    struct Row {
        unsigned short (*to)(float);
        float value;
        unsigned short word;
    } rows[] = {
        {DeviceBP1048::FloatToQ115, 0.5f, 0x4000},
        {DeviceBP1048::FloatToQ115, 1.0f, 0x8000},
        {DeviceBP1048::FloatToQ115, 2.0f, 0x0000},  // 65536: low 16 bits
        {DeviceBP1048::FloatToQ115, -0.5f, 0x0000},
        {DeviceBP1048::FloatToQ312, 0.5f, 2048},
        {DeviceBP1048::FloatToQ312, -1.0f, 0},     // unsigned: a negative product becomes 0
        {DeviceBP1048::FloatToQ312, 16.5f, 2048},  // 67584 keeps its low bits
        {DeviceBP1048::FloatToQ312, 0.00048828125f * 1.5f, 3},  // 3.0 exactly
        {DeviceBP1048::FloatToQ412, 1.9999f, 8191},             // 8191.59 truncated
        {DeviceBP1048::FloatToQ610, 1.5f, 1536},
        {DeviceBP1048::FloatToQ88, -1.0f, 0xFF00},    // signed
        {DeviceBP1048::FloatToQ88, -0.999f, 0xFF01},  // -255.74 truncated toward zero
        {DeviceBP1048::FloatToQ88, 127.5f, 0x7F80},
        {DeviceBP1048::FloatToQ88, NAN, 0},
        {DeviceBP1048::FloatToQ312, INFINITY, 0},
        {DeviceBP1048::FloatToQ88, -INFINITY, 0},
        {DeviceBP1048::FloatToQ610, 1e30f, 0},  // a huge integer: its low 16 bits are 0
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.to(row.value), row.word) << row.value;
    }
}

// Q3.12 and Q8.8 words are signed: 0xF000 is -4096 / 4096 = -1.0. Q4.12 and Q6.10 are not: 0xF000
// is 61440 / 4096 = 15.0 and 0xFC00 is 64512 / 1024 = 63.0. Hundredths reads 0xFFF6 as 65526 /
// 100, its signed form as -10 / 100.
TEST(BP1048Conversions, FromWordReadsSignedFormatsAsSigned) {
    EXPECT_FLOAT_EQ(DeviceBP1048::Q312ToFloat(0xF000), -1.0f);
    EXPECT_FLOAT_EQ(DeviceBP1048::Q312ToFloat(0x0800), 0.5f);
    EXPECT_FLOAT_EQ(DeviceBP1048::Q412ToFloat(0xF000), 15.0f);
    EXPECT_FLOAT_EQ(DeviceBP1048::Q610ToFloat(0xFC00), 63.0f);
    EXPECT_FLOAT_EQ(DeviceBP1048::Q88ToFloat(0xFF00), -1.0f);
    EXPECT_FLOAT_EQ(DeviceBP1048::Q115ToFloat(0x8000), 1.0f);
    EXPECT_FLOAT_EQ(WordToFloat(Conversion::Hundredths, 0xFFF6), 655.26f);
    EXPECT_FLOAT_EQ(WordToFloat(Conversion::SignedHundredths, 0xFFF6), -0.1f);
}

// ---------------------------------------------------------------------------------------------
// Setter checks (a refused setting never reaches the link)

TEST(BP1048Setters, ChannelsOutsideTheFamilyAreRefused) {
    // The temporary lives as long as the reference, and setters are called through it as const.
    // Each pair sets a channel inside the family, then a neighbour outside it.
    const DeviceBP1048& model = RecordingModel();
    EXPECT_EQ(model.SetEchoAttenuation(Channel(137), 0.5f), kAccepted);
    EXPECT_EQ(model.SetEchoAttenuation(Channel(138), 0.5f), kRefused);
    EXPECT_EQ(model.SetADCMode(Channel(7), DeviceBP1048::ADCMode(1)), kAccepted);
    EXPECT_EQ(model.SetADCMode(Channel(5), DeviceBP1048::ADCMode(1)), kRefused);
    EXPECT_EQ(model.SetAGCMode(Channel(8), DeviceBP1048::AGCMode(1)), kAccepted);
    EXPECT_EQ(model.SetAGCMode(Channel(7), DeviceBP1048::AGCMode(1)), kRefused);
    EXPECT_EQ(model.SetNoiseSuppressorEnable(Channel(130), true), kAccepted);
    EXPECT_EQ(model.SetNoiseSuppressorEnable(Channel(131), true), kRefused);
    EXPECT_EQ(model.SetGain(Channel(193), 1.0f), kAccepted);
    EXPECT_EQ(model.SetGain(Channel(194), 1.0f), kRefused);
    EXPECT_EQ(model.SetGainEnable(Channel(171), true), kRefused);
    EXPECT_EQ(model.SetDRCMode(Channel(156), DeviceBP1048::DRCMode(0)), kAccepted);
    EXPECT_EQ(model.SetDRCMode(Channel(164), DeviceBP1048::DRCMode(0)), kRefused);
    EXPECT_EQ(model.SetEQEnable(Channel(171), true), kAccepted);
    EXPECT_EQ(model.SetEQEnable(Channel(163), true), kRefused);
    EXPECT_EQ(model.SetPhaseCtrlEnable(Channel(155), true), kAccepted);
    EXPECT_EQ(model.SetPhaseCtrlEnable(Channel(2), true), kRefused);
    const float q[2] = {1.0f, 2.0f};
    // A null array is refused even on a DRC channel.
    EXPECT_EQ(model.SetDRCQ(Channel(163), q), kAccepted);
    EXPECT_EQ(model.SetDRCQ(Channel(172), q), kRefused);
    EXPECT_EQ(model.SetDRCQ(Channel(163), nullptr), kRefused);
}

// 256 × 255 = 65280 bytes is refused as too long and 65279 accepted; a null image is refused
// unless its size is zero.
TEST(BP1048Setters, BlockImagesMustFitTheLink) {
    const DeviceBP1048& model = RecordingModel();
    std::vector<unsigned char> image(256 * 255);
    EXPECT_EQ(model.SetParameters(Channel(164), image.data(), image.size()),
              TevDevProtocol::ErrorFrameTooLong);
    EXPECT_EQ(model.SetParameters(Channel(164), image.data(), image.size() - 1), kAccepted);
    EXPECT_EQ(model.SetParameters(Channel(164), nullptr, 1), kRefused);
    EXPECT_EQ(model.SetParameters(Channel(164), nullptr, 0), kAccepted);
}

TEST(BP1048Setters, ValueChecksOfTheAGCAndTheIndexedParameters) {
    const DeviceBP1048& model = RecordingModel();
    // All results are taken while the array is initialised. Bounds shown: max level -3 to -34, max
    // gain 40 allowed on channel 5 but not on 8, frame times 1 to 4096, hold counts up to 31, ADC
    // volume index 0 to 1, EQ filter index 0 to 9.
    struct Row {
        const char* what;
        int result;
        int expected;
    } rows[] = {
        {"MaxLevel -3", model.SetAGCMaxLevel(Channel(5), -3), kAccepted},
        {"MaxLevel -34", model.SetAGCMaxLevel(Channel(5), -34), kAccepted},
        {"MaxLevel -2", model.SetAGCMaxLevel(Channel(5), -2), kRefused},
        {"MaxLevel -35", model.SetAGCMaxLevel(Channel(5), -35), kRefused},
        {"TargetLevel -35", model.SetAGCTargetLevel(Channel(8), -35), kRefused},
        {"MaxGain 40 on 5", model.SetAGCMaxGain(Channel(5), 40), kAccepted},
        {"MaxGain 40 on 8", model.SetAGCMaxGain(Channel(8), 40), kRefused},
        {"MaxGain 63 on 5", model.SetAGCMaxGain(Channel(5), 63), kAccepted},
        {"MaxGain 64 on 5", model.SetAGCMaxGain(Channel(5), 64), kRefused},
        {"MinGain 31 on 8", model.SetAGCMinGain(Channel(8), 31), kAccepted},
        {"MinGain 32 on 8", model.SetAGCMinGain(Channel(8), 32), kRefused},
        {"GainOffset 15", model.SetAGCGainOffset(Channel(5), 15), kAccepted},
        {"GainOffset 16", model.SetAGCGainOffset(Channel(5), 16), kRefused},
        {"FrameTime 0", model.SetAGCFrameTime(Channel(5), 0), kRefused},
        {"FrameTime 4096", model.SetAGCFrameTime(Channel(5), 4096), kAccepted},
        {"AttackTime 4097", model.SetAGCAttackTime(Channel(5), 4097), kRefused},
        {"DecayTime 1", model.SetAGCDecayTime(Channel(5), 1), kAccepted},
        {"HoldN 31", model.SetAGCHoldNFrameTime(Channel(5), 31), kAccepted},
        {"HoldN 32", model.SetAGCHoldNFrameTime(Channel(5), 32), kRefused},
        {"NoiseHoldN 32", model.SetAGCNoiseHoldNFrameTime(Channel(8), 32), kRefused},
        {"NoiseGateThreshold any", model.SetAGCNoiseGateThreshold(Channel(8), 65535), kAccepted},
        {"ADC volume index 1", model.SetADCVolume(Channel(4), 1, 0.5f), kAccepted},
        {"ADC volume index 2", model.SetADCVolume(Channel(4), 2, 0.5f), kRefused},
        {"ADC volume on AGC", model.SetADCVolume(Channel(5), 0, 0.5f), kRefused},
        {"EQ filter 9", model.SetEQFilterFreq(Channel(164), 9, 1000), kAccepted},
        {"EQ filter 10", model.SetEQFilterFreq(Channel(164), 10, 1000), kRefused},
        {"EQ filter 255", model.SetEQFilterBoost(Channel(171), 255, 1.0f), kRefused},
        {"EQ filter on DRC", model.SetEQFilterQ(Channel(163), 0, 1.0f), kRefused},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.result, row.expected) << row.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Receiving

TEST(BP1048Notify, EveryFamilyDecodesExactlyItsReplyLength) {
    for (size_t f = 0; f < kFamilyCount; ++f) {
        const FamilyDescription& description = Describe(static_cast<Family>(f));
        SCOPED_TRACE(description.name);
        // The last channel of the family's first range.
        const unsigned char channel = description.channels[0].last;
        // Words of the reply without the marker: ADC's 21 bytes give 10.
        const size_t words = (description.reply_length - 1) / 2;
        RecordingModel model;
        std::vector<unsigned char> reply = Reply(Words(words));
        std::vector<unsigned char> shorter(reply.begin(), reply.end() - 1);
        std::vector<unsigned char> longer = reply;
        longer.push_back(0);
        // One byte short or one byte long: neither is decoded, so no hook runs.
        EXPECT_FALSE(model.Dispatch(channel, shorter));
        EXPECT_FALSE(model.Dispatch(channel, longer));
        EXPECT_TRUE(model.calls.empty());
        EXPECT_FALSE(model.Dispatch(channel, reply));  // decoded, yet never consumed
        ASSERT_EQ(model.calls.size(), 1u);
        EXPECT_EQ(model.calls[0].hook, description.notification);
        EXPECT_EQ(model.calls[0].channel, channel);
        EXPECT_EQ(model.calls[0].address, 96);
    }
}

TEST(BP1048Notify, AGCLevelsComeBackSignedAndIntegersZeroExtended) {
    RecordingModel model;
    // The words are 1 to 14; word 1 set to 31 reads back as max level -34 and word 2 set to 0 as
    // target level -3, so these levels come out as -3 minus the word, while plain integers such as
    // max gain 4 pass unchanged.
    std::vector<unsigned short> agc = Words(14);
    agc[1] = 31;
    agc[2] = 0;
    model.Dispatch(8, Reply(agc));
    const auto record = model.Last<DeviceBP1048::AGCParameter>();
    EXPECT_EQ(record.max_level, -34);
    EXPECT_EQ(record.target_level, -3);
    EXPECT_EQ(record.max_gain, 4);
    EXPECT_EQ(record.noise_hold_n_frame_time, 14);

    std::vector<unsigned short> pro = Words(17);
    // 0xFFF6 in an integer field stays 65526: zero-extended, not signed.
    pro[1] = 0xFFF6;
    model.Dispatch(140, Reply(pro));
    EXPECT_EQ(model.Last<DeviceBP1048::ReverbProParameter>().dry, 65526);

    // Five words, an 11-byte reply, for the noise suppressor on channel 129.
    model.Dispatch(129, Reply({1, 0xFFF6, 0xFFFF, 2, 3}));
    const auto suppressor = model.Last<DeviceBP1048::NoiseSuppressorParameter>();
    EXPECT_TRUE(suppressor.enable);
    EXPECT_EQ(suppressor.threshold, 65526);
    EXPECT_EQ(suppressor.ratio, 65535);
}

TEST(BP1048Notify, FixedPointArraysAndSkippedWordsOfDRCAndEQ) {
    RecordingModel model;
    // Nineteen words, a 39-byte reply: q 1536 / 1024 = 1.5; thresholds as signed hundredths,
    // 0xFF9C = -100 giving -1.0 and 150 giving 1.5; pregain1 0x1800 = 6144 / 4096 = 1.5 in Q4.12.
    std::vector<unsigned short> drc = {1,      500,  2,  // enable, freq, mode
                                       1536,   1024,     // q: 1.5, 1.0
                                       0xFF9C, 150,  0,  // thresholds
                                       1,      2,    3, 4,      5,     6,
                                       7,      8,    9, 0x1800, 0xF000};  // pregains
    model.Dispatch(160, Reply(drc));
    const auto record = model.Last<DeviceBP1048::DRCParameter>();
    EXPECT_EQ(model.calls.back().channel, 160);
    EXPECT_FLOAT_EQ(record.q[0], 1.5f);
    EXPECT_FLOAT_EQ(record.q[1], 1.0f);
    EXPECT_FLOAT_EQ(record.threshold[0], -1.0f);
    EXPECT_FLOAT_EQ(record.threshold[1], 1.5f);
    EXPECT_EQ(record.ratio[2], 3);
    EXPECT_EQ(record.attack[0], 4);
    EXPECT_EQ(record.release[2], 9);
    EXPECT_FLOAT_EQ(record.pregain1, 1.5f);
    EXPECT_FLOAT_EQ(record.pregain2, 15.0f);  // Q4.12 is unsigned

    // Three words, then five per filter for ten filters: 53 words, the 107-byte EQ reply. Q is
    // 1024 in Q6.10 = 1.0, boost 0x0100 × n in Q8.8 = n.
    std::vector<unsigned short> eq = {1, 0xFF00, 0xBEEF};  // enable, pregain -1.0, skipped
    for (unsigned short n = 0; n < 10; ++n) {
        eq.insert(eq.end(), {static_cast<unsigned short>(n % 2), static_cast<unsigned short>(n),
                             static_cast<unsigned short>(100 * n), 1024,
                             static_cast<unsigned short>(0x0100 * n)});
    }
    model.Dispatch(171, Reply(eq));
    const auto equaliser = model.Last<DeviceBP1048::EQParameter>();
    EXPECT_TRUE(equaliser.enable);
    EXPECT_FLOAT_EQ(equaliser.pregain, -1.0f);
    for (unsigned n = 0; n < 10; ++n) {
        EXPECT_EQ(equaliser.filter[n].enable, n % 2 == 1) << n;
        EXPECT_EQ(equaliser.filter[n].type, n);
        EXPECT_EQ(equaliser.filter[n].freq, 100 * n);
        EXPECT_FLOAT_EQ(equaliser.filter[n].q, 1.0f);
        EXPECT_FLOAT_EQ(equaliser.filter[n].boost, static_cast<float>(n));
    }
}

TEST(BP1048Notify, SystemStatusIsReadBytewise) {
    RecordingModel model;
    // A 10-byte status: little-endian pairs from byte 1 on, 0x02 as a set flag. The hook runs, yet
    // the frame is not consumed.
    EXPECT_FALSE(model.Dispatch(2, {0, 0x34, 0x12, 0x78, 0x56, 0x02, 0xBC, 0x9A, 0xFF, 0xFF}));
    ASSERT_EQ(model.calls.size(), 1u);
    const auto status = model.Last<DeviceBP1048::SytemStatus>();
    EXPECT_EQ(status.memory_usage, 0x1234u);
    EXPECT_EQ(status.cpu_usage, 0x5678u);
    EXPECT_TRUE(status.extern_change);
    EXPECT_EQ(status.cpu_max_freq, 0x9ABCu);
    EXPECT_EQ(status.memory_max_usage, 0xFFFFu);
    // Nine or eleven bytes give no status call.
    EXPECT_FALSE(model.Dispatch(2, std::vector<unsigned char>(9)));
    EXPECT_FALSE(model.Dispatch(2, std::vector<unsigned char>(11)));
    EXPECT_EQ(model.calls.size(), 1u);
}

// One byte on codes 16 to 19 is consumed with its hook; a state code with another length is
// consumed without a hook; other codes with one byte, and frames with Supplement longer than one
// byte, are left unconsumed and decoded by nobody.
TEST(BP1048Notify, DispatchOrderOfOneByteSupplementAndUnknownFrames) {
    const unsigned char kSupplement = TevDevProtocol::Base::Supplement;
    struct Row {
        unsigned char code;
        std::vector<unsigned char> payload;
        unsigned char flags;
        bool consumed;
        const char* hook;  // null: no hook
    } rows[] = {
        {16, {3}, 0, true, "NotifySystemAudioSource"},
        {17, {1}, 0, true, "NotifySingSwitch"},
        {18, {0}, kSupplement, true, "NotifyLiveSwitch"},
        {19, {2}, 0, true, "NotifyMicMuteState"},
        {20, {1}, 0, false, nullptr},    // one byte for another code
        {137, {1}, 0, false, nullptr},   // one byte for a block
        {17, {1, 2}, 0, true, nullptr},  // a state code with a wrong length
        {17, {}, 0, true, nullptr},
        {17, {1, 2}, kSupplement, false, nullptr},  // Supplement set, more than one byte
        {137, Reply(Words(6)), kSupplement, false, nullptr},
        {200, Reply(Words(6)), 0, false, nullptr},
        {3, {}, 0, false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.code));
        // Address 97, so each hook's address can be told from the default 96.
        RecordingModel model(97);
        EXPECT_EQ(model.Dispatch(row.code, row.payload, row.flags), row.consumed);
        if (row.hook == nullptr) {
            EXPECT_TRUE(model.calls.empty());
        } else {
            ASSERT_EQ(model.calls.size(), 1u);
            EXPECT_EQ(model.calls[0].hook, row.hook);
            EXPECT_EQ(model.calls[0].channel, row.payload[0]);
            EXPECT_EQ(model.calls[0].address, 97);
        }
    }
}

// GetClass returns the class given to the constructor, for master and slave alike.
TEST(BP1048Model, ClassIsTheOneItWasCreatedWith) {
    EXPECT_EQ(RecordingModel(96, TevDevice::Device::BP1048Master).GetClass(),
              TevDevice::Device::BP1048Master);
    EXPECT_EQ(RecordingModel(97, TevDevice::Device::BP1048Slave).GetClass(),
              TevDevice::Device::BP1048Slave);
}

}  // namespace
