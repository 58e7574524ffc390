#pragma once

#include <stddef.h>

#include "VirtualDevice/src/AdapterFrame.h"
#include "effector_protocol/src/DeviceRemoteControl.h"

// Adapter of the remote control (address 160). It takes no requests; each key press goes to the
// call service's default peer as message 500: action, key and the 16-bit code little-endian.
class DeviceRemoteControl : public TevDevice::DeviceRemoteControl {
public:
    static constexpr unsigned short scm_message_key = 500;
    static constexpr size_t scm_size_key = 6;

    explicit DeviceRemoteControl(AdapterFrame::Output output = {});
    ~DeviceRemoteControl() override = default;

    void NotifyKeyPress(Action action, unsigned char key, unsigned short code) override;

private:
    const AdapterFrame::Output m_output;
};
