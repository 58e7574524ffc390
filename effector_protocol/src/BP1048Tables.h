/*
 * Declares the BP1048 description layer: the X-macro lists, the Family enum generated from the
 * family list, the structs that describe families and setters, and lookups whose tables are built
 * in the implementation file. Family values index the family table, so the family list and that
 * table must keep the same order. A setter line names a family and a parameter index. That index
 * is the row's position in the family's field table; for EQ filters it is 5n plus the listed
 * offset. FindFamily leads from a channel code to a family, and DecodeParameters then fills the
 * record type that record_size measures.
 */
#pragma once

// Description tables of the BP1048 effect processor: the parameter families (channels, reply
// records), the single-parameter setters and their value checks. The model's named operations,
// its decoders and the JSON adapter's vocabulary are all generated from the lists below, so one
// line describes one setter (its name, family, parameter index, argument type, argument name,
// word conversion and value check).

#include <stddef.h>

#include "effector_protocol/src/Description.h"

namespace TevDevice {
namespace BP1048 {

// Parameter families in the order of the model's notification hooks (the order of its virtual
// operations, which the adapters override).
#define TEV_BP1048_FAMILIES(X)                                                              \
    X(ADC)                                                                                  \
    X(AGC)                                                                                  \
    X(AutoTune)                                                                             \
    X(Echo) X(NoiseSuppressor) X(FreqShifter) X(HowlingCtrl) X(PitchShifter) X(Reverb)      \
        X(SilenceDetector) X(MV3D) X(MVBass) X(VoiceChanger) X(VocalCut) X(ReverbPlate)     \
            X(ReverbPro) X(VoiceChangerPro) X(PhaseCtrl) X(VocalRemover) X(PitchShifterPro) \
                X(MVBassClassic) X(PCMDelay) X(HarmonicExciter) X(Chorus) X(AutoWah)        \
                    X(StereoWidener) X(PingPong) X(MV3DPlus) X(Gain) X(DRC) X(EQ)

// The underlying type is unsigned char. The 31 families take values 0 to 30 and Count is 31; each
// value is a row number in the family table.
enum class Family : unsigned char {
// Turns each name of the family list into one enumerator, in list order. The macro is undefined
// right after, so it serves only this enum.
#define TEV_BP1048_ENUMERATE(name) name,
    TEV_BP1048_FAMILIES(TEV_BP1048_ENUMERATE)
#undef TEV_BP1048_ENUMERATE
        Count
};
// 31; the implementation asserts that its family table has exactly this many rows.
constexpr size_t kFamilyCount = static_cast<size_t>(Family::Count);

// The family-neutral description core; the BP1048 keeps only its rows.
using Description::Conversion;
using Description::CountWords;
using Description::IsFixedPoint;
using Description::RecordField;
using Description::Storage;
using Description::StorageSize;
using Description::ToWord;
using Description::WordToFloat;
using Description::WordToInteger;

// Value checks of the single-parameter setters (besides the channel check every setter makes).
enum class ValueCheck : unsigned char {
    // Makes CheckValue accept any value. Every word setter with another check belongs to the AGC
    // family.
    None,
    // Used by SetAGCMaxLevel and SetAGCTargetLevel. Both ends are inclusive, so -3 passes and -2
    // fails.
    Level,       // -34 to -3
    // Used by the AGC max and min gain. CheckValue applies the smaller limit when the channel is
    // the model's ChannelAGC1.
    Gain,        // below 64 on channel 5, below 32 on channel 8
    // Used only by SetAGCGainOffset; 0 to 15 inclusive.
    GainOffset,  // at most 15
    // Used by the AGC frame, attack and decay times; zero is rejected, 4096 accepted.
    Time,        // 1 to 4096
    // Used by both AGC hold-frame setters; 0 to 31 inclusive.
    Frames,      // at most 31
};

// X(name, family, parameter index, argument type, argument name, conversion, check). The argument
// name is also the JSON key of the request that sets the parameter.
#define TEV_BP1048_WORD_SETTERS(X)                                                              \
    X(SetADCMode, ADC, 0, ADCMode, mode, AsIs, None)                                            \
    X(SetADCMute, ADC, 1, ADCMute, mute, AsIs, None)                                            \
    X(SetADCSampleRate, ADC, 4, SampleRate, sample_rate, AsIs, None)                            \
    X(SetADCLRSwap, ADC, 5, bool, lr_swap, Switch, None)                                        \
    X(SetADCDCBlockerCoefficient, ADC, 6, ADCDCBlockerCoefficient, coefficient, AsIs, None)     \
    X(SetADCFadeTime, ADC, 7, unsigned char, fade_time, AsIs, None)                             \
    X(SetADCMCLKSource, ADC, 8, ADCMCLKSource, mclk, AsIs, None)                                \
    X(SetADCDCBlockerEnable, ADC, 9, bool, enable, Switch, None)                                \
    X(SetAGCMode, AGC, 0, AGCMode, mode, AsIs, None)                                            \
    X(SetAGCMaxLevel, AGC, 1, short, level, AGCLevel, Level)                                    \
    X(SetAGCTargetLevel, AGC, 2, short, level, AGCLevel, Level)                                 \
    X(SetAGCMaxGain, AGC, 3, unsigned short, scale, AsIs, Gain)                                 \
    X(SetAGCMinGain, AGC, 4, unsigned short, scale, AsIs, Gain)                                 \
    X(SetAGCGainOffset, AGC, 5, unsigned short, scale, AsIs, GainOffset)                        \
    X(SetAGCFrameTime, AGC, 6, unsigned short, time, AsIs, Time)                                \
    X(SetAGCHoldNFrameTime, AGC, 7, unsigned short, n, AsIs, Frames)                            \
    X(SetAGCAttackTime, AGC, 8, unsigned short, time, AsIs, Time)                               \
    X(SetAGCDecayTime, AGC, 9, unsigned short, time, AsIs, Time)                                \
    X(SetAGCNoiseGateEnable, AGC, 10, bool, enable, Switch, None)                               \
    X(SetAGCNoiseGateThreshold, AGC, 11, unsigned short, scale, AsIs, None)                     \
    X(SetAGCNoiseGateMode, AGC, 12, AGCNoiseGateMode, mode, AsIs, None)                         \
    X(SetAGCNoiseHoldNFrameTime, AGC, 13, unsigned short, n, AsIs, Frames)                      \
    X(SetAutoTuneEnable, AutoTune, 0, bool, enable, Switch, None)                               \
    X(SetAutoTuneKey, AutoTune, 1, AutoTuneKey, key, AsIs, None)                                \
    X(SetAutoTuneSnap, AutoTune, 2, AutoTuneSnap, snap, AsIs, None)                             \
    X(SetAutoTunePitchAccuracy, AutoTune, 3, AutoTunePitchAccuracy, accuracy, AsIs, None)       \
    X(SetEchoEnable, Echo, 0, bool, enable, Switch, None)                                       \
    X(SetEchoCutoffFreq, Echo, 1, unsigned, freq, AsIs, None)                                   \
    X(SetEchoAttenuation, Echo, 2, float, attenuation, Q115, None)                              \
    X(SetEchoDelay, Echo, 3, unsigned, delay, AsIs, None)                                       \
    X(SetEchoDirect, Echo, 4, bool, direct, Switch, None)                                       \
    X(SetEchoMaxDelay, Echo, 5, unsigned, max_delay, AsIs, None)                                \
    X(SetNoiseSuppressorEnable, NoiseSuppressor, 0, bool, enable, Switch, None)                 \
    X(SetNoiseSuppressorThreshold, NoiseSuppressor, 1, short, threshold, AsIs, None)            \
    X(SetNoiseSuppressorRatio, NoiseSuppressor, 2, unsigned short, ratio, AsIs, None)           \
    X(SetNoiseSuppressorAttack, NoiseSuppressor, 3, unsigned short, attack, AsIs, None)         \
    X(SetNoiseSuppressorRelease, NoiseSuppressor, 4, unsigned short, release, AsIs, None)       \
    X(SetHowlingCtrlEnable, HowlingCtrl, 0, bool, enable, Switch, None)                         \
    X(SetHowlingCtrlMode, HowlingCtrl, 1, HowlingCtrlMode, mode, AsIs, None)                    \
    X(SetSilenceDetectorEnable, SilenceDetector, 0, bool, enable, Switch, None)                 \
    X(SetSilenceDetectorAmplitude, SilenceDetector, 1, unsigned, amplitude, AsIs, None)         \
    X(SetFreqShifterEnable, FreqShifter, 0, bool, enable, Switch, None)                         \
    X(SetFreqShifterDelta, FreqShifter, 1, FreqShifterDelta, delta, AsIs, None)                 \
    X(SetPitchShifterEnable, PitchShifter, 0, bool, enable, Switch, None)                       \
    X(SetPitchShifterKey, PitchShifter, 1, short, key, AsIs, None)                              \
    X(SetPitchShifterProEnable, PitchShifterPro, 0, bool, enable, Switch, None)                 \
    X(SetPitchShifterProKey, PitchShifterPro, 1, short, key, AsIs, None)                        \
    X(SetReverbEnable, Reverb, 0, bool, enable, Switch, None)                                   \
    X(SetReverbDry, Reverb, 1, unsigned, percent, AsIs, None)                                   \
    X(SetReverbWet, Reverb, 2, unsigned, percent, AsIs, None)                                   \
    X(SetReverbWidth, Reverb, 3, unsigned, percent, AsIs, None)                                 \
    X(SetReverbRoom, Reverb, 4, unsigned, percent, AsIs, None)                                  \
    X(SetReverbDamping, Reverb, 5, unsigned, percent, AsIs, None)                               \
    X(SetReverbMono, Reverb, 6, bool, mono, Switch, None)                                       \
    X(SetReverbPlateEnable, ReverbPlate, 0, bool, enable, Switch, None)                         \
    X(SetReverbPlateFreq, ReverbPlate, 1, unsigned, freq, AsIs, None)                           \
    X(SetReverbPlateModulation, ReverbPlate, 2, bool, modulation, Switch, None)                 \
    X(SetReverbPlatePredelay, ReverbPlate, 3, unsigned, predelay, AsIs, None)                   \
    X(SetReverbPlateDiffusion, ReverbPlate, 4, unsigned, percent, AsIs, None)                   \
    X(SetReverbPlateDecay, ReverbPlate, 5, unsigned, percent, AsIs, None)                       \
    X(SetReverbPlateDamping, ReverbPlate, 6, float, percent, Hundredths, None)                  \
    X(SetReverbPlateWetDryMix, ReverbPlate, 7, unsigned, percent, AsIs, None)                   \
    X(SetReverbProEnable, ReverbPro, 0, bool, enable, Switch, None)                             \
    X(SetReverbProDry, ReverbPro, 1, int, dry, AsIs, None)                                      \
    X(SetReverbProWet, ReverbPro, 2, int, wet, AsIs, None)                                      \
    X(SetReverbProErWet, ReverbPro, 3, int, er_wet, AsIs, None)                                 \
    X(SetReverbProErFactor, ReverbPro, 4, unsigned, er_factor, AsIs, None)                      \
    X(SetReverbProErWidth, ReverbPro, 5, int, er_width, AsIs, None)                             \
    X(SetReverbProErTolate, ReverbPro, 6, unsigned, er_tolate, AsIs, None)                      \
    X(SetReverbProRt60, ReverbPro, 7, unsigned, rt60, AsIs, None)                               \
    X(SetReverbProDelay, ReverbPro, 8, unsigned, delay, AsIs, None)                             \
    X(SetReverbProWidth, ReverbPro, 9, unsigned, width, AsIs, None)                             \
    X(SetReverbProWander, ReverbPro, 10, unsigned, wander, AsIs, None)                          \
    X(SetReverbProSpin, ReverbPro, 11, unsigned, spin, AsIs, None)                              \
    X(SetReverbProInputLPF, ReverbPro, 12, unsigned, lpf, AsIs, None)                           \
    X(SetReverbProDampLPF, ReverbPro, 13, unsigned, lpf, AsIs, None)                            \
    X(SetReverbProBassLPF, ReverbPro, 14, unsigned, lpf, AsIs, None)                            \
    X(SetReverbProBassB, ReverbPro, 15, unsigned, bass_b, AsIs, None)                           \
    X(SetReverbProOutputLPF, ReverbPro, 16, unsigned, lpf, AsIs, None)                          \
    X(SetMV3DEnable, MV3D, 0, bool, enable, Switch, None)                                       \
    X(SetMV3DIntensity, MV3D, 1, unsigned, percent, AsIs, None)                                 \
    X(SetMV3DPlusEnable, MV3DPlus, 0, bool, enable, Switch, None)                               \
    X(SetMV3DPlusIntensity, MV3DPlus, 1, unsigned, percent, AsIs, None)                         \
    X(SetMVBassEnable, MVBass, 0, bool, enable, Switch, None)                                   \
    X(SetMVBassCutoffFreq, MVBass, 1, unsigned, freq, AsIs, None)                               \
    X(SetMVBassIntensity, MVBass, 2, unsigned, percent, AsIs, None)                             \
    X(SetMVBassEnhanced, MVBass, 3, bool, enhanced, Switch, None)                               \
    X(SetMVBassClassicEnable, MVBassClassic, 0, bool, enable, Switch, None)                     \
    X(SetMVBassClassicCutoffFreq, MVBassClassic, 1, unsigned, freq, AsIs, None)                 \
    X(SetMVBassClassicIntensity, MVBassClassic, 2, unsigned, percent, AsIs, None)               \
    X(SetVoiceChangerEnable, VoiceChanger, 0, bool, enable, Switch, None)                       \
    X(SetVoiceChangerPitch, VoiceChanger, 1, unsigned, percent, AsIs, None)                     \
    X(SetVoiceChangerFormant, VoiceChanger, 2, unsigned, percent, AsIs, None)                   \
    X(SetVoiceChangerProEnable, VoiceChangerPro, 0, bool, enable, Switch, None)                 \
    X(SetVoiceChangerProPitch, VoiceChangerPro, 1, unsigned, pitch, AsIs, None)                 \
    X(SetVoiceChangerProFormant, VoiceChangerPro, 2, unsigned, formant, AsIs, None)             \
    X(SetVocalCutEnable, VocalCut, 0, bool, enable, Switch, None)                               \
    X(SetVocalCutWetDryMix, VocalCut, 1, unsigned, mix, AsIs, None)                             \
    X(SetVocalRemoverEnable, VocalRemover, 0, bool, enable, Switch, None)                       \
    X(SetVocalRemoverLowerFreq, VocalRemover, 1, unsigned, freq, AsIs, None)                    \
    X(SetVocalRemoverHigherFreq, VocalRemover, 2, unsigned, freq, AsIs, None)                   \
    X(SetPhaseCtrlEnable, PhaseCtrl, 0, bool, enable, Switch, None)                             \
    X(SetPhaseCtrlPhaseDifference, PhaseCtrl, 1, PhaseDifference, phase_difference, AsIs, None) \
    X(SetPCMDelayEnable, PCMDelay, 0, bool, enable, Switch, None)                               \
    X(SetPCMDelayTime, PCMDelay, 1, unsigned, delay, AsIs, None)                                \
    X(SetPCMDelayMaxDelay, PCMDelay, 2, unsigned, max_delay, AsIs, None)                        \
    X(SetPCMDelayHighQualityEnable, PCMDelay, 3, bool, high_quality_enable, Switch, None)       \
    X(SetHarmonicExciterEnable, HarmonicExciter, 0, bool, enable, Switch, None)                 \
    X(SetHarmonicExciterCutoffFreq, HarmonicExciter, 1, unsigned, freq, AsIs, None)             \
    X(SetHarmonicExciterDry, HarmonicExciter, 2, unsigned, dry, AsIs, None)                     \
    X(SetHarmonicExciterWet, HarmonicExciter, 3, unsigned, wet, AsIs, None)                     \
    X(SetPingPongEnable, PingPong, 0, bool, enable, Switch, None)                               \
    X(SetPingPongAttenuation, PingPong, 1, float, attenuation, Q115, None)                      \
    X(SetPingPongDelay, PingPong, 2, unsigned, delay, AsIs, None)                               \
    X(SetPingPongHighQualityEnable, PingPong, 3, bool, high_quality_enable, Switch, None)       \
    X(SetPingPongWetDryMix, PingPong, 4, unsigned, wet_dry_mix, AsIs, None)                     \
    X(SetPingPongMaxDelay, PingPong, 5, unsigned, max_delay, AsIs, None)                        \
    X(SetChorusEnable, Chorus, 0, bool, enable, Switch, None)                                   \
    X(SetChorusDelay, Chorus, 1, unsigned, delay, AsIs, None)                                   \
    X(SetChorusModulationDepth, Chorus, 2, unsigned, modulation_depth, AsIs, None)              \
    X(SetChorusModulationRate, Chorus, 3, unsigned, modulation_rate, AsIs, None)                \
    X(SetChorusFeedback, Chorus, 4, unsigned, feedback, AsIs, None)                             \
    X(SetChorusDry, Chorus, 5, unsigned, dry, AsIs, None)                                       \
    X(SetChorusWet, Chorus, 6, unsigned, wet, AsIs, None)                                       \
    X(SetAutoWahEnable, AutoWah, 0, bool, enable, Switch, None)                                 \
    X(SetAutoWahModulationRate, AutoWah, 1, unsigned, modulation_rate, AsIs, None)              \
    X(SetAutoWahMinFreq, AutoWah, 2, unsigned, freq, AsIs, None)                                \
    X(SetAutoWahMaxFreq, AutoWah, 3, unsigned, freq, AsIs, None)                                \
    X(SetAutoWahDepth, AutoWah, 4, unsigned, depth, AsIs, None)                                 \
    X(SetAutoWahDry, AutoWah, 5, unsigned, dry, AsIs, None)                                     \
    X(SetAutoWahWet, AutoWah, 6, unsigned, wet, AsIs, None)                                     \
    X(SetStereoWidenerEnable, StereoWidener, 0, bool, enable, Switch, None)                     \
    X(SetStereoWidenerShaping, StereoWidener, 1, bool, shaping, Switch, None)                   \
    X(SetGainEnable, Gain, 0, bool, enable, Switch, None)                                       \
    X(SetGainMute, Gain, 1, bool, mute, Switch, None)                                           \
    X(SetGain, Gain, 2, float, gain, Q312, None)                                                \
    X(SetDRCEnable, DRC, 0, bool, enable, Switch, None)                                         \
    X(SetDRCCrossoverFreq, DRC, 1, unsigned, freq, AsIs, None)                                  \
    X(SetDRCMode, DRC, 2, DRCMode, mode, AsIs, None)                                            \
    X(SetDRCPregain1, DRC, 8, float, gain, Q412, None)                                          \
    X(SetDRCPregain2, DRC, 9, float, gain, Q412, None)                                          \
    X(SetEQEnable, EQ, 0, bool, enable, Switch, None)                                           \
    X(SetEQPregain, EQ, 1, float, gain, Q88, None)

// Multi-word DRC parameters on the DRC channels: X(name, parameter index, element type, argument
// name, element count, conversion). The payload is the index followed by the words.
#define TEV_BP1048_DRC_ARRAY_SETTERS(X)                          \
    X(SetDRCQ, 3, float, q, 2, Q610)                             \
    X(SetDRCThreshold, 4, float, threshold, 3, SignedHundredths) \
    X(SetDRCRatio, 5, unsigned short, ratio, 3, AsIs)            \
    X(SetDRCAttack, 6, unsigned short, attack, 3, AsIs)          \
    X(SetDRCRelease, 7, unsigned short, release, 3, AsIs)

// Equaliser filter parameters on the EQ channels: X(name, index offset, argument type, argument
// name, conversion). Filter n (0 to 9) uses parameter index 5n + offset.
#define TEV_BP1048_EQ_FILTER_SETTERS(X)             \
    X(SetEQFilterEnable, 3, bool, enable, Switch)   \
    X(SetEQFilterType, 4, EQFilterType, type, AsIs) \
    X(SetEQFilterFreq, 5, unsigned, freq, AsIs)     \
    X(SetEQFilterQ, 6, float, q, Q610)              \
    X(SetEQFilterBoost, 7, float, boost, Q88)

// The repeat count of the EQ filter group. With filters 0 to 9, the highest filter index is 5 × 9
// + 7 = 52, which is SetEQFilterBoost on filter 9.
constexpr unsigned char kEQFilterCount = 10;
// Must equal the number of rows in one filter's table, and the implementation asserts it. The 5n +
// offset arithmetic of the EQ filter setters depends on it.
constexpr unsigned char kEQFilterStride = 5;
// The ADC word setters skip indices 2 and 3, so the volumes have no line in the word setter list;
// this constant names their indices.
constexpr unsigned char kADCVolumeIndex = 2;  // index 2 for the left volume, 3 for the right

// An inclusive range of channel codes; first > last makes it empty, and FindFamily then never
// matches it.
struct ChannelRange {
    unsigned char first;
    unsigned char last;
};

// One per family, built at compile time by TEV_FAMILY: reply_length is computed from the field
// rows and record_size from the record type, neither by hand.
struct FamilyDescription {
    // Equal to the description's position in the family table, which Describe relies on when it
    // indexes by this value.
    Family family;
    const char* name;          // as in the setter names ("Echo")
    const char* notification;  // name of the notification hook ("NotifyEchoParameters")
    ChannelRange channels[2];  // the family's channel codes; an unused range is {1, 0}
    // Rows in parameter-index order, static for the program's lifetime; a group row stands for
    // repeated sub-records.
    const RecordField* fields;
    // Counts rows, not words: EQ has four rows, one of them a ten-filter group.
    size_t field_count;
    // sizeof the family's Parameter struct in DeviceBP1048; the record passed to DecodeParameters
    // must be of that type.
    size_t record_size;
    size_t reply_length;  // 1 marker byte + 2 bytes per parameter word
};

// One per single-word setter: its list line without the argument type and argument name.
struct SetterDescription {
    // The setter name as written in the list, for example "SetEchoDelay".
    const char* name;
    Family family;
    // The row position in the family's field table, for example 3 for SetEchoDelay and 5n + 7 for
    // no setter here, since filter setters are not in this list.
    unsigned char index;
    // Matches the conversion of the family table row at index, as Q115 does for
    // SetEchoAttenuation.
    Conversion conversion;
    // None for every setter outside the AGC family.
    ValueCheck check;
};

// The family table, indexed by Family.
const FamilyDescription& Describe(Family family);
// The family whose channels include `code`, or null (codes 2 and 16 to 19 belong to none).
const FamilyDescription* FindFamily(unsigned char code);
// True only when FindFamily maps channel to family; a code no family owns gives false.
bool BelongsTo(Family family, unsigned char channel);

// Every single-word setter of TEV_BP1048_WORD_SETTERS, in list order.
const SetterDescription* Setters(size_t* count);

// Fields of the system status record (code 2), in reply order: the reply mixes bytes and words.
const RecordField* SystemStatusFields(size_t* count);
// No family range covers this code, so FindFamily returns null for it; its reply is described by
// SystemStatusFields instead.
constexpr unsigned char kSystemStatusCode = 2;
// Bytes in a system status reply, which mixes one-byte and two-byte fields. The implementation
// checks that the field rows add up to this number.
constexpr size_t kSystemStatusLength = 10;

// Decodes a parameter reply of `family` into `record` (a record of the family's type). False,
// with `record` untouched, when `length` differs from the family's reply length.
bool DecodeParameters(Family family, const void* data, size_t length, void* record);

// Gain is the only check that depends on the channel. A ValueCheck outside the enum yields false.
bool CheckValue(ValueCheck check, unsigned char channel, long long value);

}  // namespace BP1048
}  // namespace TevDevice
