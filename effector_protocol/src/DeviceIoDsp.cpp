/*
 * Implements the IO DSP operations and answer parsing. Each operation checks its arguments against
 * the class limits, builds a payload of one or two bytes and writes it through Send, using a fixed
 * IoDspOp that sets the code, the direction and whether the command is tracked. Answers reach
 * DispatchNotify, which checks the length and value range for each code before calling the
 * matching hook. An answer that fails its check is dropped but still counts as handled. MixingCell
 * and MixingPair convert between an input/output pair and the one crosspoint byte used in both
 * directions.
 */
#include "effector_protocol/src/DeviceIoDsp.h"

#include <stdio.h>

using TevDevProtocol::ErrorCode;

namespace TevDevice {

namespace {

// The operations' commands: which code, set or query, tracked or not. Queries without an argument
// are tracked (the module answers them); the others are not.
struct IoDspOp {
    unsigned char code;
    bool set;
    bool acknowledged;
};
// Setting and querying the same value share one code and differ only in the set flag. The
// listen-level command exists only as a set, with open and close told apart by its second payload
// byte.
constexpr IoDspOp scg_query_sing{DeviceIoDsp::scm_code_sing_mode, false, true},
    scg_set_sing{DeviceIoDsp::scm_code_sing_mode, true, false},
    scg_query_volume{DeviceIoDsp::scm_code_channel_volume, false, false},
    scg_set_volume{DeviceIoDsp::scm_code_channel_volume, true, false},
    scg_query_mixing{DeviceIoDsp::scm_code_mixing, false, false},
    scg_set_mixing{DeviceIoDsp::scm_code_mixing, true, false},
    scg_query_monitor{DeviceIoDsp::scm_code_monitor_source, false, true},
    scg_set_monitor{DeviceIoDsp::scm_code_monitor_source, true, false},
    scg_listen_level{DeviceIoDsp::scm_code_channel_level, true, false},
    scg_query_mic_source{DeviceIoDsp::scm_code_mic_source, false, true},
    scg_set_mic_source{DeviceIoDsp::scm_code_mic_source, true, false},
    scg_query_mic_volume{DeviceIoDsp::scm_code_mic_analog_volume, false, false},
    scg_set_mic_volume{DeviceIoDsp::scm_code_mic_analog_volume, true, false};

constexpr size_t scg_bytes_per_line = 16;

// Forwards the op's code, set flag and tracking flag to Write together with the payload. The final
// argument is always false here.
ErrorCode Send(const DeviceIoDsp& dsp, const IoDspOp& op, const unsigned char* payload,
               size_t length) {
    return dsp.Write(op.code, op.set, payload, length, op.acknowledged, false);
}

}  // namespace

bool DeviceIoDsp::MixingCell(MixingInput i, MixingOutput o, unsigned char* cell) {
    // The sum is computed in int, so it cannot wrap before the third test. With o = 21, input 3
    // gives 12 × 21 + 3 = 255, which is accepted; input 4 gives 256, which is rejected. An output
    // of 21 therefore only reaches inputs 0 to 3.
    if (i >= scm_count_mixing_inputs || o > scm_max_mixing_output ||
        scm_count_mixing_inputs * o + i > 0xFF)
        return false;
    *cell = static_cast<unsigned char>(scm_count_mixing_inputs * o + i);
    return true;
}

// This is the inverse of MixingCell. Every byte maps to some pair and the output never exceeds 21:
// byte 255 gives input 3 and output 21, byte 13 gives input 1 and output 1.
void DeviceIoDsp::MixingPair(unsigned char cell, MixingInput* i, MixingOutput* o) {
    *i = static_cast<MixingInput>(cell % scm_count_mixing_inputs);
    *o = static_cast<MixingOutput>(cell / scm_count_mixing_inputs);
}


ErrorCode DeviceIoDsp::QuerySingMode() {
    return Send(*this, scg_query_sing, nullptr, 0);
}

ErrorCode DeviceIoDsp::SetSingMode(SingMode mode) {
    // The mode byte is sent without a range check, as are the monitor and mic source values below.
    const unsigned char payload[] = {mode};
    return Send(*this, scg_set_sing, payload, sizeof(payload));
}

ErrorCode DeviceIoDsp::QueryChannelVolume(IoDspChannel channel) {
    const unsigned char payload[] = {channel};
    return Send(*this, scg_query_volume, payload, sizeof(payload));
}

ErrorCode DeviceIoDsp::SetChannelVolume(IoDspChannel channel, unsigned char volume) {
    // Only the volume is bounded. The channel byte goes out unchanged.
    if (volume > scm_max_channel_volume)
        return TevDevProtocol::ErrorInvalidParameter;
    const unsigned char payload[] = {channel, volume};
    return Send(*this, scg_set_volume, payload, sizeof(payload));
}

ErrorCode DeviceIoDsp::QueryMixingInputOutput(MixingInput input, MixingOutput output) {
    unsigned char cell = 0;
    if (!MixingCell(input, output, &cell))
        return TevDevProtocol::ErrorInvalidParameter;
    const unsigned char payload[] = {cell};
    return Send(*this, scg_query_mixing, payload, sizeof(payload));
}

ErrorCode DeviceIoDsp::SetMixingInputOutput(MixingInput input, MixingOutput output,
                                            unsigned char volume) {
    unsigned char cell = 0;
    // The volume is tested first. MixingCell only writes `cell` when the pair is valid, so `cell`
    // is initialised to keep it defined on every path.
    if (volume > scm_max_mixing_volume || !MixingCell(input, output, &cell))
        return TevDevProtocol::ErrorInvalidParameter;
    const unsigned char payload[] = {cell, volume};
    return Send(*this, scg_set_mixing, payload, sizeof(payload));
}

ErrorCode DeviceIoDsp::QueryMonitorSignalSource() {
    return Send(*this, scg_query_monitor, nullptr, 0);
}

ErrorCode DeviceIoDsp::SetMonitorSignalSource(MonitorSignalSource source) {
    const unsigned char payload[] = {source};
    return Send(*this, scg_set_monitor, payload, sizeof(payload));
}

ErrorCode DeviceIoDsp::OpenListenChannelLevel(ChannelLevel level) {
    // The second byte 1 starts level reporting for `level`; CloseListenChannelLevel sends 0 on the
    // same code to stop it.
    const unsigned char payload[] = {level, 1};
    return Send(*this, scg_listen_level, payload, sizeof(payload));
}

ErrorCode DeviceIoDsp::CloseListenChannelLevel(ChannelLevel level) {
    const unsigned char payload[] = {level, 0};
    return Send(*this, scg_listen_level, payload, sizeof(payload));
}

ErrorCode DeviceIoDsp::QueryMicSignalSource() {
    return Send(*this, scg_query_mic_source, nullptr, 0);
}

ErrorCode DeviceIoDsp::SetMicSignalSource(MicSignalSource source) {
    const unsigned char payload[] = {source};
    return Send(*this, scg_set_mic_source, payload, sizeof(payload));
}

ErrorCode DeviceIoDsp::QueryMicAnalogVolume(unsigned char mic) {
    // Mic indexes 0 and 1 are valid; index 2 and above is rejected before anything is written.
    if (mic >= scm_count_mics)
        return TevDevProtocol::ErrorInvalidParameter;
    const unsigned char payload[] = {mic};
    return Send(*this, scg_query_mic_volume, payload, sizeof(payload));
}

ErrorCode DeviceIoDsp::SetMicAnalogVolume(unsigned char mic, unsigned char volume) {
    if (mic >= scm_count_mics || volume > scm_max_mic_analog_volume)
        return TevDevProtocol::ErrorInvalidParameter;
    const unsigned char payload[] = {mic, volume};
    return Send(*this, scg_set_mic_volume, payload, sizeof(payload));
}

bool DeviceIoDsp::DispatchNotify(const TevDevProtocol::Base::Command& command, const void* data,
                                 size_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // A null buffer is treated as empty. Sing mode then prints nothing, and every other case fails
    // its length test.
    if (bytes == nullptr)
        length = 0;
    switch (command.code) {
        case scm_code_sing_mode:
            // The sing mode answer has no hook: it is shown as it came.
            for (size_t i = 0; i < length; ++i) {
                // The bytes are printed as hex, sixteen per line. With 20 bytes, a newline follows
                // byte 16; the last four bytes then get the closing newline from the test below.
                // When the count is an exact multiple of 16, that test adds nothing more.
                printf("%02X ", bytes[i]);
                if ((i + 1) % scg_bytes_per_line == 0)
                    putchar('\n');
            }
            if (length % scg_bytes_per_line != 0)
                putchar('\n');
            return true;
        case scm_code_channel_volume:
            // An answer with the wrong length or an out-of-range value reaches no hook, yet the
            // function still returns true.
            if (length == 2 && bytes[1] <= scm_max_channel_volume)
                NotifyQueryChannelVolume(static_cast<IoDspChannel>(bytes[0]), bytes[1]);
            return true;
        case scm_code_mixing:
            if (length == 2 && bytes[1] <= scm_max_mixing_volume) {
                MixingInput input;
                MixingOutput output;
                // No check is needed on the crosspoint byte, because MixingPair maps any byte to a
                // pair.
                MixingPair(bytes[0], &input, &output);
                NotifyQueryMixingInputOutput(input, output, bytes[1]);
            }
            return true;
        case scm_code_monitor_source:
            if (length == 1 && bytes[0] < scm_count_monitor_sources)
                NotifyQueryMonitorSignalSource(static_cast<MonitorSignalSource>(bytes[0]));
            return true;
        case scm_code_channel_level:
            // The count is length / 2, so a trailing odd byte is ignored: 5 bytes yield 2 entries.
            // The hook reads the bytes in place through the two-byte struct.
            if (length >= 2)
                NotifyListenChannelLevel(reinterpret_cast<const ChannelLevelInfo*>(bytes),
                                         static_cast<int>(length / 2));
            return true;
        case scm_code_mic_source:
            if (length == 1 && bytes[0] < scm_count_mic_sources)
                NotifyQueryMicSignalSource(static_cast<MicSignalSource>(bytes[0]));
            return true;
        case scm_code_mic_analog_volume:
            // Only the mic index is checked here; the volume byte is passed to the hook as
            // received.
            if (length == 2 && bytes[0] < scm_count_mics)
                NotifyQueryMicAnalogVolume(bytes[0], bytes[1]);
            return true;
        default:
            // Codes not listed here are reported as not handled.
            return false;
    }
}

// The default hooks do nothing, so answers are discarded unless a subclass overrides them.
void DeviceIoDsp::NotifyQueryChannelVolume(IoDspChannel, unsigned char) {}
void DeviceIoDsp::NotifyQueryMixingInputOutput(MixingInput, MixingOutput, unsigned char) {}
void DeviceIoDsp::NotifyQueryMonitorSignalSource(MonitorSignalSource) {}
void DeviceIoDsp::NotifyQueryMicSignalSource(MicSignalSource) {}
void DeviceIoDsp::NotifyQueryMicAnalogVolume(unsigned char, unsigned char) {}
void DeviceIoDsp::NotifyListenChannelLevel(const ChannelLevelInfo*, int) {}

}  // namespace TevDevice
