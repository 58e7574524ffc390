#pragma once

#include <stddef.h>

#include "effector_protocol/src/Device.h"

namespace TevDevice {

// IO DSP values; each one byte, sent unchanged.
enum IoDspChannel : unsigned char {};
enum MixingInput : unsigned char {};
enum MixingOutput : unsigned char {};

// The IO DSP of a combined audio module: channel volumes, the mixing matrix, monitor and
// microphone signal sources, sing mode, microphone analog volumes and level metering. Every
// operation writes one link command; answers come back through DispatchNotify to the hooks.
class DeviceIoDsp : public Device {
public:
    enum SingMode : unsigned char {};
    enum MonitorSignalSource : unsigned char {};
    enum MicSignalSource : unsigned char {};
    enum ChannelLevel : unsigned char {};

    // One channel's level, the two bytes as the module sends them.
    struct ChannelLevelInfo {
        unsigned char bytes[2];
    };

    // Link command codes.
    static constexpr unsigned char scm_code_mic_analog_volume = 56;
    static constexpr unsigned char scm_code_sing_mode = 58;
    static constexpr unsigned char scm_code_channel_volume = 96;
    static constexpr unsigned char scm_code_mixing = 97;
    static constexpr unsigned char scm_code_monitor_source = 98;
    static constexpr unsigned char scm_code_channel_level = 99;
    static constexpr unsigned char scm_code_mic_source = 100;

    // Value limits of the operations and of the answers.
    static constexpr unsigned char scm_max_channel_volume = 81;
    static constexpr unsigned char scm_max_mixing_volume = 92;
    static constexpr unsigned char scm_max_mic_analog_volume = 18;
    static constexpr unsigned char scm_count_mics = 2;
    static constexpr unsigned char scm_count_monitor_sources = 21;
    static constexpr unsigned char scm_count_mic_sources = 3;
    // The mixing matrix: one byte addresses a crosspoint as 12 x output + input.
    static constexpr unsigned char scm_count_mixing_inputs = 12;
    static constexpr unsigned char scm_max_mixing_output = 21;

    // The crosspoint byte of input `i` and output `o`. False when the pair has no byte of its
    // own: an input of 12 or more would address another output's crosspoint, and an output
    // above 21 (a cell above 255) would wrap onto a low one.
    static bool MixingCell(MixingInput i, MixingOutput o, unsigned char* cell);
    // The pair a crosspoint byte addresses.
    static void MixingPair(unsigned char cell, MixingInput* i, MixingOutput* o);

    explicit DeviceIoDsp(unsigned short address) : Device(address) {}
    ~DeviceIoDsp() override = default;

    DeviceClass GetClass() const override { return IoDsp; }
    bool DispatchNotify(const TevDevProtocol::Base::Command& command, const void* data,
                        size_t length) override;

    virtual TevDevProtocol::ErrorCode QuerySingMode();
    virtual TevDevProtocol::ErrorCode SetSingMode(SingMode mode);
    virtual TevDevProtocol::ErrorCode QueryChannelVolume(IoDspChannel channel);
    virtual TevDevProtocol::ErrorCode SetChannelVolume(IoDspChannel channel, unsigned char volume);
    virtual TevDevProtocol::ErrorCode QueryMixingInputOutput(MixingInput input,
                                                             MixingOutput output);
    virtual TevDevProtocol::ErrorCode SetMixingInputOutput(MixingInput input, MixingOutput output,
                                                           unsigned char volume);
    virtual TevDevProtocol::ErrorCode QueryMonitorSignalSource();
    virtual TevDevProtocol::ErrorCode SetMonitorSignalSource(MonitorSignalSource source);
    virtual TevDevProtocol::ErrorCode OpenListenChannelLevel(ChannelLevel level);
    virtual TevDevProtocol::ErrorCode CloseListenChannelLevel(ChannelLevel level);
    virtual TevDevProtocol::ErrorCode QueryMicSignalSource();
    virtual TevDevProtocol::ErrorCode SetMicSignalSource(MicSignalSource source);
    virtual TevDevProtocol::ErrorCode QueryMicAnalogVolume(unsigned char mic);
    virtual TevDevProtocol::ErrorCode SetMicAnalogVolume(unsigned char mic, unsigned char volume);

    // Hooks, called on the link's receive thread; empty here.
    virtual void NotifyQueryChannelVolume(IoDspChannel channel, unsigned char volume);
    virtual void NotifyQueryMixingInputOutput(MixingInput input, MixingOutput output,
                                              unsigned char volume);
    virtual void NotifyQueryMonitorSignalSource(MonitorSignalSource source);
    virtual void NotifyQueryMicSignalSource(MicSignalSource source);
    virtual void NotifyQueryMicAnalogVolume(unsigned char mic, unsigned char volume);
    virtual void NotifyListenChannelLevel(const ChannelLevelInfo* levels, int count);
};

}  // namespace TevDevice
