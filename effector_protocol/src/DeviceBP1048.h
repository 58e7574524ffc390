#pragma once

#include <stddef.h>

#include "effector_protocol/src/BP1048Tables.h"
#include "effector_protocol/src/Device.h"

namespace TevDevice {

// One BP1048 audio effect processor (master or slave) on the device link. Each effect block
// instance has its own command code, its channel. A setter sends one numbered 16-bit parameter
// word of a block; GetParameters asks for a whole block, whose reply is decoded into the family's
// record and handed to the family's notification hook. The hooks are pure: the JSON adapter
// implements them.
//
// The setters, the records' layouts and the decoders come from the description tables in
// BP1048Tables.h; every setter keeps its own name (SetEchoAttenuation, SetAGCMaxLevel, ...).
// The model keeps no mutable state: setters may run on any thread, decoders and hooks run on the
// link's receive thread.
class DeviceBP1048 : public Device {
public:
    // Link command code of one block instance.
    enum ChannelType : unsigned char {
        ChannelSystemStatus = 2,
        ChannelADC0 = 4,
        ChannelAGC0 = 5,
        ChannelADC1 = 7,
        ChannelAGC1 = 8,
        ChannelSystemAudioSource = 16,
        ChannelSingSwitch = 17,
        ChannelLiveSwitch = 18,
        ChannelMicMuteState = 19,
        ChannelNoiseSuppressor0 = 129,
        ChannelNoiseSuppressor1 = 130,
        ChannelFreqShifter = 131,
        ChannelHowlingCtrl = 132,
        ChannelPitchShifter = 133,
        ChannelAutoTune = 134,
        ChannelVoiceChanger = 135,
        ChannelVoiceChangerPro = 136,
        ChannelEcho = 137,
        ChannelReverb = 138,
        ChannelReverbPlate = 139,
        ChannelReverbPro = 140,
        ChannelPingPong = 141,
        ChannelChorus = 142,
        ChannelAutoWah = 143,
        ChannelSilenceDetector = 144,
        ChannelPitchShifterPro = 145,
        ChannelVocalCut = 146,
        ChannelVocalRemover = 147,
        ChannelMV3D = 148,
        ChannelMV3DPlus = 149,
        ChannelMVBass = 150,
        ChannelMVBassClassic = 151,
        ChannelStereoWidener = 152,
        ChannelPCMDelay = 153,
        ChannelHarmonicExciter = 154,
        ChannelPhaseCtrl = 155,
        ChannelDRCFirst = 156,
        ChannelDRCLast = 163,
        ChannelEQFirst = 164,
        ChannelEQLast = 171,
        ChannelGainFirst = 172,
        ChannelGainLast = 193,
    };

    // Enumerated parameters: the module defines their values; the model passes them unchanged
    // as one parameter word (16-bit types) or one byte (the supplement states).
    enum ADCMode : unsigned short {};
    enum ADCMute : unsigned short {};
    enum SampleRate : unsigned short {};
    enum ADCDCBlockerCoefficient : unsigned short {};
    enum ADCMCLKSource : unsigned short {};
    enum AGCMode : unsigned short {};
    enum AGCNoiseGateMode : unsigned short {};
    enum AutoTuneKey : unsigned short {};
    enum AutoTuneSnap : unsigned short {};
    enum AutoTunePitchAccuracy : unsigned short {};
    enum FreqShifterDelta : unsigned short {};
    enum HowlingCtrlMode : unsigned short {};
    enum PhaseDifference : unsigned short {};
    enum DRCMode : unsigned short {};
    enum EQFilterType : unsigned short {};
    enum SystemAudioSource : unsigned char {};
    enum SingSwitch : unsigned char {};
    enum LiveSwitch : unsigned char {};
    enum MicMuteState : unsigned char {};

    // Decoded records, fields in reply word order. An integer field holds its word zero-extended
    // (a negative `int` or `short` setting comes back as its 16-bit pattern).
    struct SytemStatus {
        unsigned memory_usage;
        unsigned cpu_usage;
        bool extern_change;
        unsigned cpu_max_freq;
        unsigned memory_max_usage;
    };
    struct ADCParameter {
        ADCMode mode;
        ADCMute mute;
        float left_volume;
        float right_volume;
        SampleRate sample_rate;
        bool lr_swap;
        ADCDCBlockerCoefficient dc_blocker_coefficient;
        unsigned char fade_time;
        ADCMCLKSource mclk_source;
        bool dc_blocker_enable;
    };
    struct AGCParameter {
        AGCMode mode;
        int max_level;  // -3 - word
        int target_level;
        unsigned short max_gain;
        unsigned short min_gain;
        unsigned short gain_offset;
        unsigned short frame_time;
        unsigned short hold_n_frame_time;
        unsigned short attack_time;
        unsigned short decay_time;
        bool noise_gate_enable;
        unsigned short noise_gate_threshold;
        AGCNoiseGateMode noise_gate_mode;
        unsigned short noise_hold_n_frame_time;
    };
    struct AutoTuneParameter {
        bool enable;
        AutoTuneKey key;
        AutoTuneSnap snap;
        AutoTunePitchAccuracy accuracy;
    };
    struct EchoParameter {
        bool enable;
        unsigned cutoff_freq;
        float attenuation;
        unsigned delay;
        bool direct;
        unsigned max_delay;
    };
    struct NoiseSuppressorParameter {
        bool enable;
        int threshold;
        unsigned short ratio;
        unsigned short attack;
        unsigned short release;
    };
    struct FreqShifterParameter {
        bool enable;
        FreqShifterDelta delta;
    };
    struct HowlingCtrlParameter {
        bool enable;
        HowlingCtrlMode mode;
    };
    struct PitchShifterParameter {
        bool enable;
        int key;
    };
    struct ReverbParameter {
        bool enable;
        unsigned dry;
        unsigned wet;
        unsigned width;
        unsigned room;
        unsigned damping;
        bool mono;
    };
    struct SilenceDetectorParameter {
        bool enable;
        unsigned pcm_amplitude;
    };
    struct MV3DParameter {
        bool enable;
        unsigned intensity;
    };
    struct MVBassParameter {
        bool enable;
        unsigned cutoff_freq;
        unsigned intensity;
        bool enhanced;
    };
    struct VoiceChangerParameter {
        bool enable;
        unsigned pitch;
        unsigned formant;
    };
    struct VocalCutParameter {
        bool enable;
        unsigned wet_dry_mix;
    };
    struct ReverbPlateParameter {
        bool enable;
        unsigned high_cutoff_freq;
        bool modulation;
        unsigned predelay;
        unsigned diffusion;
        unsigned decay;
        float damping;  // word / 100
        unsigned wet_dry_mix;
    };
    struct ReverbProParameter {
        bool enable;
        int dry;
        int wet;
        int er_wet;
        unsigned er_factor;
        int er_width;
        unsigned er_tolate;
        unsigned rt60;
        unsigned delay;
        unsigned width;
        unsigned wander;
        unsigned spin;
        unsigned input_lpf;
        unsigned damp_lpf;
        unsigned bass_lpf;
        unsigned bass_b;
        unsigned output_lpf;
    };
    struct VoiceChangerProParameter {
        bool enable;
        unsigned pitch;
        unsigned formant;
    };
    struct PhaseCtrlParameter {
        bool enable;
        PhaseDifference phase_difference;
    };
    struct VocalRemoverParameter {
        bool enable;
        unsigned lower_freq;
        unsigned higher_freq;
    };
    struct PitchShifterProParameter {
        bool enable;
        int key;
    };
    struct MVBassClassicParameter {
        bool enable;
        unsigned cutoff_freq;
        unsigned intensity;
    };
    struct PCMDelayParameter {
        bool enable;
        unsigned delay;
        unsigned max_delay;
        bool high_quality_enable;
    };
    struct HarmonicExciterParameter {
        bool enable;
        unsigned cutoff_freq;
        unsigned dry;
        unsigned wet;
    };
    struct ChorusParameter {
        bool enable;
        unsigned delay;
        unsigned modulation_depth;
        unsigned modulation_rate;
        unsigned feedback;
        unsigned dry;
        unsigned wet;
    };
    struct AutoWahParameter {
        bool enable;
        unsigned modulation_rate;
        unsigned min_freq;
        unsigned max_freq;
        unsigned depth;
        unsigned dry;
        unsigned wet;
    };
    struct StereoWidenerParameter {
        bool enable;
        bool shaping;
    };
    struct PingPongParameter {
        bool enable;
        float attenuation;
        unsigned delay;
        bool high_quality_enable;
        unsigned wet_dry_mix;
        unsigned max_delay;
    };
    struct MV3DPlusParameter {
        bool enable;
        unsigned intensity;
    };
    struct GainParameter {
        bool enable;
        bool mute;
        float gain;
    };
    struct DRCParameter {
        bool enable;
        unsigned crossover_freq;
        DRCMode mode;
        float q[2];
        float threshold[3];  // signed word / 100
        unsigned short ratio[3];
        unsigned short attack[3];
        unsigned short release[3];
        float pregain1;
        float pregain2;
    };
    struct EQFilterParameter {
        bool enable;
        EQFilterType type;
        unsigned freq;
        float q;
        float boost;
    };
    struct EQParameter {
        bool enable;
        float pregain;
        EQFilterParameter filter[BP1048::kEQFilterCount];
    };

    DeviceBP1048(unsigned short address, DeviceClass deviceClass);

    DeviceClass GetClass() const override { return m_class; }
    bool DispatchNotify(const TevDevProtocol::Base::Command& command, const void* data,
                        size_t length) override;

    // Fixed-point conversions. To a word: multiply, truncate toward zero, keep the low 16 bits;
    // the unsigned formats turn a negative product into 0.
    static unsigned short FloatToQ312(float value);
    static float Q312ToFloat(unsigned short word);  // word read as signed
    static unsigned short FloatToQ412(float value);
    static float Q412ToFloat(unsigned short word);
    static unsigned short FloatToQ610(float value);
    static float Q610ToFloat(unsigned short word);
    static unsigned short FloatToQ88(float value);  // signed
    static float Q88ToFloat(unsigned short word);   // word read as signed
    static unsigned short FloatToQ115(float value);
    static float Q115ToFloat(unsigned short word);

    // A whole block: 0xFF followed by `length` bytes of `data`; acknowledged. An image longer
    // than the link can carry is refused with -9992 before it is copied.
    virtual TevDevProtocol::ErrorCode SetParameters(ChannelType channel, const void* data,
                                                    size_t length) const;
    // Asks for a whole block; the module answers with a parameter reply.
    virtual TevDevProtocol::ErrorCode GetParameters(ChannelType channel) const;

    // Single-parameter setters: -9999 without sending when the channel is not of the setter's
    // family or the value fails its check.
#define TEV_BP1048_DECLARE_WORD_SETTER(name, family, index, type, key, conversion, check) \
    virtual TevDevProtocol::ErrorCode name(ChannelType channel, type key) const;
    TEV_BP1048_WORD_SETTERS(TEV_BP1048_DECLARE_WORD_SETTER)
#undef TEV_BP1048_DECLARE_WORD_SETTER

    // Left (volumeIndex 0, parameter 2) or right (1, parameter 3) ADC volume, Q3.12.
    virtual TevDevProtocol::ErrorCode SetADCVolume(ChannelType channel, unsigned left_right,
                                                   float volume) const;

#define TEV_BP1048_DECLARE_DRC_ARRAY_SETTER(name, index, type, key, count, conversion) \
    virtual TevDevProtocol::ErrorCode name(ChannelType channel, const type key[count]) const;
    TEV_BP1048_DRC_ARRAY_SETTERS(TEV_BP1048_DECLARE_DRC_ARRAY_SETTER)
#undef TEV_BP1048_DECLARE_DRC_ARRAY_SETTER

    // Equaliser filter `filter_no` (0 to 9) of an EQ channel.
#define TEV_BP1048_DECLARE_EQ_FILTER_SETTER(name, offset, type, key, conversion)                   \
    virtual TevDevProtocol::ErrorCode name(ChannelType channel, unsigned char filter_no, type key) \
        const;
    TEV_BP1048_EQ_FILTER_SETTERS(TEV_BP1048_DECLARE_EQ_FILTER_SETTER)
#undef TEV_BP1048_DECLARE_EQ_FILTER_SETTER

    // Supplement commands (codes 16 to 19): acknowledged, flag Supplement set.
    virtual TevDevProtocol::ErrorCode GetSystemAudioSource() const;
    virtual TevDevProtocol::ErrorCode SetSystemAudioSource(SystemAudioSource source) const;
    virtual TevDevProtocol::ErrorCode GetSingSwitch() const;
    virtual TevDevProtocol::ErrorCode SetSingSwitch(SingSwitch state) const;
    virtual TevDevProtocol::ErrorCode GetLiveSwitch() const;
    virtual TevDevProtocol::ErrorCode SetLiveSwitch(LiveSwitch state) const;
    virtual TevDevProtocol::ErrorCode GetMicMuteState() const;
    virtual TevDevProtocol::ErrorCode SetMicMuteState(MicMuteState state) const;

    // Notification hooks; each record is valid only during the call.
    virtual void NotifySytemStatus(const SytemStatus& status, unsigned short address) = 0;
#define TEV_BP1048_DECLARE_HOOK(family)      \
    virtual void Notify##family##Parameters( \
        ChannelType channel, const family##Parameter& parameter, unsigned short address) = 0;
    TEV_BP1048_FAMILIES(TEV_BP1048_DECLARE_HOOK)
#undef TEV_BP1048_DECLARE_HOOK
    virtual void NotifySystemAudioSource(SystemAudioSource source, unsigned short address) = 0;
    virtual void NotifySingSwitch(SingSwitch state, unsigned short address) = 0;
    virtual void NotifyLiveSwitch(LiveSwitch state, unsigned short address) = 0;
    virtual void NotifyMicMuteState(MicMuteState state, unsigned short address) = 0;

private:
    // One parameter word: payload index, word little-endian; not acknowledged.
    TevDevProtocol::ErrorCode WriteEffect(unsigned char channel, unsigned char index,
                                          unsigned short value) const;
    // Index followed by several words (the multi-word DRC parameters).
    TevDevProtocol::ErrorCode WriteEffectWords(unsigned char channel, unsigned char index,
                                               const unsigned short* words, size_t count) const;
    TevDevProtocol::ErrorCode WriteForSupplement(unsigned char command, bool set, const void* data,
                                                 size_t length, bool acknowledged) const;
    // The path of every table setter: channel check, value check, conversion, WriteEffect.
    TevDevProtocol::ErrorCode WriteSetter(const BP1048::SetterDescription& setter,
                                          ChannelType channel, long long value) const;
    TevDevProtocol::ErrorCode WriteSetter(const BP1048::SetterDescription& setter,
                                          ChannelType channel, float value) const;
    TevDevProtocol::ErrorCode WriteFilter(unsigned char offset, ChannelType channel,
                                          unsigned char filter_no, unsigned short word) const;

    void TransNotifySytemStatus(const void* data, size_t length);
#define TEV_BP1048_DECLARE_DECODER(family) \
    void TransNotify##family##Parameters(ChannelType channel, const void* data, size_t length);
    TEV_BP1048_FAMILIES(TEV_BP1048_DECLARE_DECODER)
#undef TEV_BP1048_DECLARE_DECODER

    const DeviceClass m_class;
};

}  // namespace TevDevice
