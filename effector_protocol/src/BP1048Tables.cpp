/*
 * Builds the BP1048 description tables declared in the header at compile time and answers lookups
 * on them. Each family's rows come from the model's record members through the field macros. These
 * take the type, array length and offset from the member itself. TEV_FAMILY then folds the rows
 * into a FamilyDescription whose reply length is computed from the rows. A row's position in a
 * family table is the parameter index the setter lists use, so reordering rows changes what each
 * setter index addresses. Static assertions keep the tables and the header constants in step.
 */
#include "effector_protocol/src/BP1048Tables.h"

#include <stddef.h>

#include <type_traits>

#include "effector_protocol/src/DeviceBP1048.h"

namespace TevDevice {
namespace BP1048 {
namespace {

using M = DeviceBP1048;

// Picks the storage kind from the member type alone. An enum takes the kind of its underlying
// type, so an enum over unsigned char becomes UInt8. A type outside the listed ones stops the
// build at the static_assert instead of getting a kind.
template <class T>
constexpr Storage StorageOf() {
    if constexpr (std::is_same<T, bool>::value) {
        return Storage::Bool;
    } else if constexpr (std::is_same<T, float>::value) {
        return Storage::Float;
    } else if constexpr (std::is_enum<T>::value) {
        // Recurses once: the underlying type of an enum is never itself an enum, so this lands in
        // one of the other branches.
        return StorageOf<std::underlying_type_t<T>>();
    } else if constexpr (std::is_same<T, int>::value) {
        return Storage::Int32;
    } else if constexpr (std::is_same<T, unsigned>::value) {
        return Storage::UInt32;
    } else if constexpr (std::is_same<T, unsigned short>::value) {
        return Storage::UInt16;
    } else {
        static_assert(std::is_same<T, unsigned char>::value, "no storage for this field type");
        return Storage::UInt8;
    }
}

// A field of type T (or an array of T) at `offset`; integers report signed unless told otherwise.
template <class T>
constexpr RecordField MakeField(const char* name, size_t offset, Conversion conversion,
                                bool unsigned_report) {
    using Element = std::remove_extent_t<T>;
    // A member declared as an array, say unsigned short x[3], gives count 3, so one row stands for
    // three consecutive words; a scalar gives 1. The count is narrowed to unsigned char, so an
    // extent must stay below 256.
    constexpr size_t count = std::is_array<T>::value ? std::extent<T>::value : 1;
    // UInt32 members are always reported unsigned, whatever the flag says. The last three values
    // are left null and zero; only a group row such as the EQ filter entry fills them.
    return RecordField{name,
                       offset,
                       StorageOf<Element>(),
                       conversion,
                       static_cast<unsigned char>(count),
                       unsigned_report || StorageOf<Element>() == Storage::UInt32,
                       nullptr,
                       0,
                       0};
}

// Stringifies the member name as the row's name and takes the offset and type from DeviceBP1048's
// record struct. Renaming a member therefore renames the row too.
#define TEV_FIELD(record, member, conversion)                                    \
    MakeField<decltype(M::record::member)>(#member, offsetof(M::record, member), \
                                           Conversion::conversion, false)
// An unsigned 16-bit field that is reported as an unsigned number.
#define TEV_UFIELD(record, member, conversion)                                   \
    MakeField<decltype(M::record::member)>(#member, offsetof(M::record, member), \
                                           Conversion::conversion, true)
// A nameless row with the Skip conversion and no member behind it, hence offset 0. It still takes
// a row position and counts as one word in CountWordsOf, so it lengthens the reply like a real
// parameter.
#define TEV_SKIP                                                               \
    RecordField {                                                              \
        nullptr, 0, Storage::UInt16, Conversion::Skip, 1, false, nullptr, 0, 0 \
    }
// Element count of a built-in array; it is applied only to the tables defined in this file.
#define TEV_COUNT(array) (sizeof(array) / sizeof((array)[0]))

// A byte-wide field of the reply.
constexpr RecordField Byte(RecordField field) {
    // Rows otherwise keep RecordField's default wire width. Only the two system status rows are
    // narrowed here, and WireOf is the code in this file that reads wire.
    field.wire = 1;
    return field;
}

// One ignored byte, then words and a byte flag.
constexpr RecordField kSystemStatus[] = {
    Byte(TEV_SKIP),
    TEV_FIELD(SytemStatus, memory_usage, AsIs),
    TEV_FIELD(SytemStatus, cpu_usage, AsIs),
    Byte(TEV_FIELD(SytemStatus, extern_change, Switch)),
    TEV_FIELD(SytemStatus, cpu_max_freq, AsIs),
    TEV_FIELD(SytemStatus, memory_max_usage, AsIs),
};

// Rows are in parameter-index order: SetADCMode writes index 0 (mode) and SetADCSampleRate index 4
// (sample_rate). The volumes sit at 2 and 3, the indices kADCVolumeIndex names.
constexpr RecordField kADC[] = {
    TEV_FIELD(ADCParameter, mode, AsIs),
    TEV_FIELD(ADCParameter, mute, AsIs),
    TEV_FIELD(ADCParameter, left_volume, Q312),
    TEV_FIELD(ADCParameter, right_volume, Q312),
    TEV_FIELD(ADCParameter, sample_rate, AsIs),
    TEV_FIELD(ADCParameter, lr_swap, Switch),
    TEV_FIELD(ADCParameter, dc_blocker_coefficient, AsIs),
    TEV_FIELD(ADCParameter, fade_time, AsIs),
    TEV_FIELD(ADCParameter, mclk_source, AsIs),
    TEV_FIELD(ADCParameter, dc_blocker_enable, Switch),
};
// Both level rows use the AGCLevel conversion, the same conversion SetAGCMaxLevel and
// SetAGCTargetLevel use at indices 1 and 2.
constexpr RecordField kAGC[] = {
    TEV_FIELD(AGCParameter, mode, AsIs),
    TEV_FIELD(AGCParameter, max_level, AGCLevel),
    TEV_FIELD(AGCParameter, target_level, AGCLevel),
    TEV_FIELD(AGCParameter, max_gain, AsIs),
    TEV_FIELD(AGCParameter, min_gain, AsIs),
    TEV_FIELD(AGCParameter, gain_offset, AsIs),
    TEV_FIELD(AGCParameter, frame_time, AsIs),
    TEV_FIELD(AGCParameter, hold_n_frame_time, AsIs),
    TEV_FIELD(AGCParameter, attack_time, AsIs),
    TEV_FIELD(AGCParameter, decay_time, AsIs),
    TEV_FIELD(AGCParameter, noise_gate_enable, Switch),
    TEV_FIELD(AGCParameter, noise_gate_threshold, AsIs),
    TEV_FIELD(AGCParameter, noise_gate_mode, AsIs),
    TEV_FIELD(AGCParameter, noise_hold_n_frame_time, AsIs),
};
constexpr RecordField kAutoTune[] = {
    TEV_FIELD(AutoTuneParameter, enable, Switch),
    TEV_FIELD(AutoTuneParameter, key, AsIs),
    TEV_FIELD(AutoTuneParameter, snap, AsIs),
    TEV_FIELD(AutoTuneParameter, accuracy, AsIs),
};
constexpr RecordField kEcho[] = {
    TEV_FIELD(EchoParameter, enable, Switch),    TEV_FIELD(EchoParameter, cutoff_freq, AsIs),
    TEV_FIELD(EchoParameter, attenuation, Q115), TEV_FIELD(EchoParameter, delay, AsIs),
    TEV_FIELD(EchoParameter, direct, Switch),    TEV_FIELD(EchoParameter, max_delay, AsIs),
};
// ratio, attack and release use TEV_UFIELD so their unsigned short values are reported unsigned.
// threshold stays signed, like the short argument of SetNoiseSuppressorThreshold.
constexpr RecordField kNoiseSuppressor[] = {
    TEV_FIELD(NoiseSuppressorParameter, enable, Switch),
    TEV_FIELD(NoiseSuppressorParameter, threshold, AsIs),
    TEV_UFIELD(NoiseSuppressorParameter, ratio, AsIs),
    TEV_UFIELD(NoiseSuppressorParameter, attack, AsIs),
    TEV_UFIELD(NoiseSuppressorParameter, release, AsIs),
};
constexpr RecordField kFreqShifter[] = {
    TEV_FIELD(FreqShifterParameter, enable, Switch),
    TEV_FIELD(FreqShifterParameter, delta, AsIs),
};
constexpr RecordField kHowlingCtrl[] = {
    TEV_FIELD(HowlingCtrlParameter, enable, Switch),
    TEV_FIELD(HowlingCtrlParameter, mode, AsIs),
};
constexpr RecordField kPitchShifter[] = {
    TEV_FIELD(PitchShifterParameter, enable, Switch),
    TEV_FIELD(PitchShifterParameter, key, AsIs),
};
constexpr RecordField kReverb[] = {
    TEV_FIELD(ReverbParameter, enable, Switch), TEV_FIELD(ReverbParameter, dry, AsIs),
    TEV_FIELD(ReverbParameter, wet, AsIs),      TEV_FIELD(ReverbParameter, width, AsIs),
    TEV_FIELD(ReverbParameter, room, AsIs),     TEV_FIELD(ReverbParameter, damping, AsIs),
    TEV_FIELD(ReverbParameter, mono, Switch),
};
constexpr RecordField kSilenceDetector[] = {
    TEV_FIELD(SilenceDetectorParameter, enable, Switch),
    TEV_FIELD(SilenceDetectorParameter, pcm_amplitude, AsIs),
};
constexpr RecordField kMV3D[] = {
    TEV_FIELD(MV3DParameter, enable, Switch),
    TEV_FIELD(MV3DParameter, intensity, AsIs),
};
constexpr RecordField kMVBass[] = {
    TEV_FIELD(MVBassParameter, enable, Switch),
    TEV_FIELD(MVBassParameter, cutoff_freq, AsIs),
    TEV_FIELD(MVBassParameter, intensity, AsIs),
    TEV_FIELD(MVBassParameter, enhanced, Switch),
};
constexpr RecordField kVoiceChanger[] = {
    TEV_FIELD(VoiceChangerParameter, enable, Switch),
    TEV_FIELD(VoiceChangerParameter, pitch, AsIs),
    TEV_FIELD(VoiceChangerParameter, formant, AsIs),
};
constexpr RecordField kVocalCut[] = {
    TEV_FIELD(VocalCutParameter, enable, Switch),
    TEV_FIELD(VocalCutParameter, wet_dry_mix, AsIs),
};
// damping is the only Hundredths row here, matching the float argument of SetReverbPlateDamping at
// index 6.
constexpr RecordField kReverbPlate[] = {
    TEV_FIELD(ReverbPlateParameter, enable, Switch),
    TEV_FIELD(ReverbPlateParameter, high_cutoff_freq, AsIs),
    TEV_FIELD(ReverbPlateParameter, modulation, Switch),
    TEV_FIELD(ReverbPlateParameter, predelay, AsIs),
    TEV_FIELD(ReverbPlateParameter, diffusion, AsIs),
    TEV_FIELD(ReverbPlateParameter, decay, AsIs),
    TEV_FIELD(ReverbPlateParameter, damping, Hundredths),
    TEV_FIELD(ReverbPlateParameter, wet_dry_mix, AsIs),
};
constexpr RecordField kReverbPro[] = {
    TEV_FIELD(ReverbProParameter, enable, Switch),   TEV_FIELD(ReverbProParameter, dry, AsIs),
    TEV_FIELD(ReverbProParameter, wet, AsIs),        TEV_FIELD(ReverbProParameter, er_wet, AsIs),
    TEV_FIELD(ReverbProParameter, er_factor, AsIs),  TEV_FIELD(ReverbProParameter, er_width, AsIs),
    TEV_FIELD(ReverbProParameter, er_tolate, AsIs),  TEV_FIELD(ReverbProParameter, rt60, AsIs),
    TEV_FIELD(ReverbProParameter, delay, AsIs),      TEV_FIELD(ReverbProParameter, width, AsIs),
    TEV_FIELD(ReverbProParameter, wander, AsIs),     TEV_FIELD(ReverbProParameter, spin, AsIs),
    TEV_FIELD(ReverbProParameter, input_lpf, AsIs),  TEV_FIELD(ReverbProParameter, damp_lpf, AsIs),
    TEV_FIELD(ReverbProParameter, bass_lpf, AsIs),   TEV_FIELD(ReverbProParameter, bass_b, AsIs),
    TEV_FIELD(ReverbProParameter, output_lpf, AsIs),
};
constexpr RecordField kVoiceChangerPro[] = {
    TEV_FIELD(VoiceChangerProParameter, enable, Switch),
    TEV_FIELD(VoiceChangerProParameter, pitch, AsIs),
    TEV_FIELD(VoiceChangerProParameter, formant, AsIs),
};
constexpr RecordField kPhaseCtrl[] = {
    TEV_FIELD(PhaseCtrlParameter, enable, Switch),
    TEV_FIELD(PhaseCtrlParameter, phase_difference, AsIs),
};
constexpr RecordField kVocalRemover[] = {
    TEV_FIELD(VocalRemoverParameter, enable, Switch),
    TEV_FIELD(VocalRemoverParameter, lower_freq, AsIs),
    TEV_FIELD(VocalRemoverParameter, higher_freq, AsIs),
};
constexpr RecordField kPitchShifterPro[] = {
    TEV_FIELD(PitchShifterProParameter, enable, Switch),
    TEV_FIELD(PitchShifterProParameter, key, AsIs),
};
constexpr RecordField kMVBassClassic[] = {
    TEV_FIELD(MVBassClassicParameter, enable, Switch),
    TEV_FIELD(MVBassClassicParameter, cutoff_freq, AsIs),
    TEV_FIELD(MVBassClassicParameter, intensity, AsIs),
};
constexpr RecordField kPCMDelay[] = {
    TEV_FIELD(PCMDelayParameter, enable, Switch),
    TEV_FIELD(PCMDelayParameter, delay, AsIs),
    TEV_FIELD(PCMDelayParameter, max_delay, AsIs),
    TEV_FIELD(PCMDelayParameter, high_quality_enable, Switch),
};
constexpr RecordField kHarmonicExciter[] = {
    TEV_FIELD(HarmonicExciterParameter, enable, Switch),
    TEV_FIELD(HarmonicExciterParameter, cutoff_freq, AsIs),
    TEV_FIELD(HarmonicExciterParameter, dry, AsIs),
    TEV_FIELD(HarmonicExciterParameter, wet, AsIs),
};
constexpr RecordField kChorus[] = {
    TEV_FIELD(ChorusParameter, enable, Switch),
    TEV_FIELD(ChorusParameter, delay, AsIs),
    TEV_FIELD(ChorusParameter, modulation_depth, AsIs),
    TEV_FIELD(ChorusParameter, modulation_rate, AsIs),
    TEV_FIELD(ChorusParameter, feedback, AsIs),
    TEV_FIELD(ChorusParameter, dry, AsIs),
    TEV_FIELD(ChorusParameter, wet, AsIs),
};
constexpr RecordField kAutoWah[] = {
    TEV_FIELD(AutoWahParameter, enable, Switch), TEV_FIELD(AutoWahParameter, modulation_rate, AsIs),
    TEV_FIELD(AutoWahParameter, min_freq, AsIs), TEV_FIELD(AutoWahParameter, max_freq, AsIs),
    TEV_FIELD(AutoWahParameter, depth, AsIs),    TEV_FIELD(AutoWahParameter, dry, AsIs),
    TEV_FIELD(AutoWahParameter, wet, AsIs),
};
constexpr RecordField kStereoWidener[] = {
    TEV_FIELD(StereoWidenerParameter, enable, Switch),
    TEV_FIELD(StereoWidenerParameter, shaping, Switch),
};
constexpr RecordField kPingPong[] = {
    TEV_FIELD(PingPongParameter, enable, Switch),
    TEV_FIELD(PingPongParameter, attenuation, Q115),
    TEV_FIELD(PingPongParameter, delay, AsIs),
    TEV_FIELD(PingPongParameter, high_quality_enable, Switch),
    TEV_FIELD(PingPongParameter, wet_dry_mix, AsIs),
    TEV_FIELD(PingPongParameter, max_delay, AsIs),
};
constexpr RecordField kMV3DPlus[] = {
    TEV_FIELD(MV3DPlusParameter, enable, Switch),
    TEV_FIELD(MV3DPlusParameter, intensity, AsIs),
};
constexpr RecordField kGain[] = {
    TEV_FIELD(GainParameter, enable, Switch),
    TEV_FIELD(GainParameter, mute, Switch),
    TEV_FIELD(GainParameter, gain, Q312),
};
// Rows 3 to 7 are the parameters written by the DRC array setters, whose word count per row comes
// from the member's array extent. A row's position, not its first word, is the parameter index, so
// pregain1 and pregain2 stay at 8 and 9.
constexpr RecordField kDRC[] = {
    TEV_FIELD(DRCParameter, enable, Switch),
    TEV_FIELD(DRCParameter, crossover_freq, AsIs),
    TEV_FIELD(DRCParameter, mode, AsIs),
    TEV_FIELD(DRCParameter, q, Q610),
    TEV_FIELD(DRCParameter, threshold, SignedHundredths),
    TEV_FIELD(DRCParameter, ratio, AsIs),
    TEV_FIELD(DRCParameter, attack, AsIs),
    TEV_FIELD(DRCParameter, release, AsIs),
    TEV_FIELD(DRCParameter, pregain1, Q412),
    TEV_FIELD(DRCParameter, pregain2, Q412),
};
// One filter's five rows. Once the three leading EQ rows are counted, their order gives offsets 3
// to 7 of the EQ filter setters.
constexpr RecordField kEQFilter[] = {
    TEV_FIELD(EQFilterParameter, enable, Switch), TEV_FIELD(EQFilterParameter, type, AsIs),
    TEV_FIELD(EQFilterParameter, freq, AsIs),     TEV_FIELD(EQFilterParameter, q, Q610),
    TEV_FIELD(EQFilterParameter, boost, Q88),
};
// Layout: enable at 0, pregain at 1, the skipped word at 2, then filter n at 3 + 5n through 7 +
// 5n. For example, filter 2's freq is at 15, which is 5n + 5 for SetEQFilterFreq. With one word
// per filter row this gives 3 + 10 × 5 = 53 words and a 1 + 2 × 53 = 107-byte reply.
constexpr RecordField kEQ[] = {
    TEV_FIELD(EQParameter, enable, Switch),
    TEV_FIELD(EQParameter, pregain, Q88),
    TEV_SKIP,  // a word that no setter writes
    RecordField{"filter", offsetof(M::EQParameter, filter), Storage::Group, Conversion::Skip,
                kEQFilterCount, false, kEQFilter, TEV_COUNT(kEQFilter),
                sizeof(M::EQFilterParameter)},
};

// Ties the setter arithmetic 5n + offset to the rows of kEQFilter: adding a filter row without
// raising kEQFilterStride fails the build.
static_assert(kEQFilterStride == TEV_COUNT(kEQFilter), "five words per equaliser filter");

// Recursive word count that feeds reply_length. A plain row adds its count (the array extent), and
// a group adds its count times the words of its sub-table. Byte-wide rows still count as whole
// words here; only WireOf honours wire.
constexpr size_t CountWordsOf(const RecordField* fields, size_t count) {
    size_t words = 0;
    for (size_t i = 0; i < count; ++i) {
        words += fields[i].storage == Storage::Group
                     ? fields[i].count * CountWordsOf(fields[i].group, fields[i].group_size)
                     : fields[i].count;
    }
    return words;
}

// The same walk in bytes: count × wire per plain row, and count × the sub-table's bytes per group.
constexpr size_t WireOf(const RecordField* fields, size_t count) {
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        bytes += fields[i].storage == Storage::Group
                     ? fields[i].count * WireOf(fields[i].group, fields[i].group_size)
                     : fields[i].count * fields[i].wire;
    }
    return bytes;
}
// Fails the build when the bytes WireOf sums over the status rows, two of them Byte rows, stop
// matching kSystemStatusLength.
static_assert(WireOf(kSystemStatus, TEV_COUNT(kSystemStatus)) == kSystemStatusLength,
              "the system status reply is ten bytes");

// Pastes the family name into its table k<family>, its record type <family>Parameter and its
// notification name, so all three must be spelled alike. The reply length is 1 + 2 × words: Echo's
// six rows, as single words, give 13 bytes.
#define TEV_FAMILY(family, first, last, second_first, second_last)                              \
    FamilyDescription {                                                                         \
        Family::family, #family, "Notify" #family "Parameters",                                 \
            {{first, last}, {second_first, second_last}}, k##family, TEV_COUNT(k##family),      \
            sizeof(M::family##Parameter), 1 + 2 * CountWordsOf(k##family, TEV_COUNT(k##family)) \
    }

// In the order of Family.
constexpr FamilyDescription g_families[] = {
    TEV_FAMILY(ADC, 4, 4, 7, 7),
    TEV_FAMILY(AGC, 5, 5, 8, 8),
    TEV_FAMILY(AutoTune, 134, 134, 1, 0),
    TEV_FAMILY(Echo, 137, 137, 1, 0),
    TEV_FAMILY(NoiseSuppressor, 129, 130, 1, 0),
    TEV_FAMILY(FreqShifter, 131, 131, 1, 0),
    TEV_FAMILY(HowlingCtrl, 132, 132, 1, 0),
    TEV_FAMILY(PitchShifter, 133, 133, 1, 0),
    TEV_FAMILY(Reverb, 138, 138, 1, 0),
    TEV_FAMILY(SilenceDetector, 144, 144, 1, 0),
    TEV_FAMILY(MV3D, 148, 148, 1, 0),
    TEV_FAMILY(MVBass, 150, 150, 1, 0),
    TEV_FAMILY(VoiceChanger, 135, 135, 1, 0),
    TEV_FAMILY(VocalCut, 146, 146, 1, 0),
    TEV_FAMILY(ReverbPlate, 139, 139, 1, 0),
    TEV_FAMILY(ReverbPro, 140, 140, 1, 0),
    TEV_FAMILY(VoiceChangerPro, 136, 136, 1, 0),
    TEV_FAMILY(PhaseCtrl, 155, 155, 1, 0),
    TEV_FAMILY(VocalRemover, 147, 147, 1, 0),
    TEV_FAMILY(PitchShifterPro, 145, 145, 1, 0),
    TEV_FAMILY(MVBassClassic, 151, 151, 1, 0),
    TEV_FAMILY(PCMDelay, 153, 153, 1, 0),
    TEV_FAMILY(HarmonicExciter, 154, 154, 1, 0),
    TEV_FAMILY(Chorus, 142, 142, 1, 0),
    TEV_FAMILY(AutoWah, 143, 143, 1, 0),
    TEV_FAMILY(StereoWidener, 152, 152, 1, 0),
    TEV_FAMILY(PingPong, 141, 141, 1, 0),
    TEV_FAMILY(MV3DPlus, 149, 149, 1, 0),
    TEV_FAMILY(Gain, 172, 193, 1, 0),
    TEV_FAMILY(DRC, 156, 163, 1, 0),
    TEV_FAMILY(EQ, 164, 171, 1, 0),
};
// Only the row count is checked. Describe indexes by the enum value, so the rows must also follow
// the TEV_BP1048_FAMILIES order, which the list above does.
static_assert(TEV_COUNT(g_families) == kFamilyCount, "one description per family");

// Expands each TEV_BP1048_WORD_SETTERS line into its name string, family, index, conversion and
// check. The argument type and key columns are dropped here.
const SetterDescription kSetters[] = {
#define TEV_DESCRIBE_SETTER(name, family, index, type, key, conversion, check) \
    {#name, Family::family, index, Conversion::conversion, ValueCheck::check},
    TEV_BP1048_WORD_SETTERS(TEV_DESCRIBE_SETTER)
#undef TEV_DESCRIBE_SETTER
};

}  // namespace

// Precondition: family is a real enumerator below Family::Count, because its value indexes the
// table directly.
const FamilyDescription& Describe(Family family) {
    return g_families[static_cast<size_t>(family)];
}

// Scans families in table order and both ranges of each; the first match wins. Unused ranges {1,
// 0} never match because first > last. Code 7 finds ADC through its second range, 160 finds DRC
// (156 to 163), and 2 or 16 find nothing.
const FamilyDescription* FindFamily(unsigned char code) {
    for (const FamilyDescription& family : g_families) {
        for (const ChannelRange& range : family.channels) {
            if (code >= range.first && code <= range.last) {
                return &family;
            }
        }
    }
    return nullptr;
}

// False both for codes no family owns and for codes another family owns; channel 8, for example,
// belongs to AGC, not ADC.
bool BelongsTo(Family family, unsigned char channel) {
    const FamilyDescription* found = FindFamily(channel);
    return found != nullptr && found->family == family;
}

// count must point to writable storage. The returned array is static, so the pointer stays valid
// for the whole program.
const SetterDescription* Setters(size_t* count) {
    *count = TEV_COUNT(kSetters);
    return kSetters;
}

// Same contract as Setters. These rows include the two Byte rows and the skipped first byte, so
// they are read by byte width rather than by words.
const RecordField* SystemStatusFields(size_t* count) {
    *count = TEV_COUNT(kSystemStatus);
    return kSystemStatus;
}

// Only the exact reply length is accepted, so a reply one byte short or long is refused before
// decoding. The marker byte is not inspected. The remaining length − 1 bytes go to DecodeRecord as
// little-endian words, and its result is returned.
bool DecodeParameters(Family family, const void* data, size_t length, void* record) {
    const FamilyDescription& description = Describe(family);
    if (data == nullptr || record == nullptr || length != description.reply_length) {
        return false;
    }
    // The marker byte, then the words.
    return Description::DecodeRecord(description.fields, description.field_count,
                                     static_cast<const unsigned char*>(data) + 1, length - 1,
                                     Description::ByteOrder::Little, record);
}

// Bounds are inclusive except Gain, which is strict at its limit: the largest accepted value is 31
// on ChannelAGC1 and 63 on any other channel.
bool CheckValue(ValueCheck check, unsigned char channel, long long value) {
    switch (check) {
        case ValueCheck::None:
            return true;
        case ValueCheck::Level:
            return value >= -34 && value <= -3;
        case ValueCheck::Gain:
            return value >= 0 && value < (channel == M::ChannelAGC1 ? 32 : 64);
        case ValueCheck::GainOffset:
            return value >= 0 && value <= 15;
        case ValueCheck::Time:
            return value >= 1 && value <= 4096;
        case ValueCheck::Frames:
            return value >= 0 && value <= 31;
    }
    // Reached only for a ValueCheck value outside the enum; such a value is rejected.
    return false;
}

}  // namespace BP1048
}  // namespace TevDevice
