#pragma once

#include <stddef.h>
#include <stdint.h>

#include "effector_protocol/src/Device.h"

namespace TevDevice {

// The wireless microphone receiver at link address 164: channel and signal strength of each of
// its microphone modules, and pairing. Everything travels on link command 129, the module number
// first and a sub-command second.
class DeviceMicrophoneUV2 : public Device {
public:
    static constexpr unsigned short scm_address = 164;
    static constexpr unsigned char scm_code = 129;
    // Sub-commands.
    static constexpr unsigned char scm_channel = 1;
    static constexpr unsigned char scm_signal_strength = 2;
    static constexpr unsigned char scm_pair = 3;

    // A module's channel report: its first and second byte and two flags of the third.
    struct NotifyChannel {
        uint32_t byte0Value;
        uint32_t byte1Value;
        bool bit4Flag;
        bool bit0Flag;
    };

    DeviceMicrophoneUV2() : Device(scm_address) {}
    ~DeviceMicrophoneUV2() override = default;

    DeviceClass GetClass() const override { return Other; }
    bool DispatchNotify(const TevDevProtocol::Base::Command& command, const void* data,
                        size_t length) override;

    TevDevProtocol::ErrorCode GetModuleChannel(unsigned char module) const;
    TevDevProtocol::ErrorCode GetModuleSignalStrength(unsigned char module) const;
    TevDevProtocol::ErrorCode Pair(unsigned char module, bool a, bool b) const;

    virtual void NotifyGetModuleChannel(unsigned char module, const NotifyChannel* channel);
    virtual void NotifyGetModuleSignalStrength(unsigned char module, unsigned char first,
                                               unsigned char second);
};

}  // namespace TevDevice
