#pragma once

#include <stddef.h>

#include "VirtualDevice/src/AdapterFrame.h"
#include "effector_protocol/src/DeviceMicrophoneUV2.h"

// Adapter of the wireless microphone receiver at address 164. It takes no requests (the call
// service drives the model); its answers go to the call service's default peer as messages 2000
// (a module's channel, 13 bytes) and 2001 (its signal strength, 5 bytes), little-endian.
class DeviceMicrophoneUV2 : public TevDevice::DeviceMicrophoneUV2 {
public:
    static constexpr unsigned short scm_message_channel = 2000;
    static constexpr unsigned short scm_message_signal_strength = 2001;
    static constexpr size_t scm_size_channel = 13;
    static constexpr size_t scm_size_signal_strength = 5;

    explicit DeviceMicrophoneUV2(AdapterFrame::Output output = {});
    ~DeviceMicrophoneUV2() override = default;

    void NotifyGetModuleChannel(unsigned char module, const NotifyChannel* channel) override;
    void NotifyGetModuleSignalStrength(unsigned char module, unsigned char first,
                                       unsigned char second) override;

private:
    const AdapterFrame::Output m_output;
};
