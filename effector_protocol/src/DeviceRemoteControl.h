#pragma once

#include <stddef.h>

#include "effector_protocol/src/Device.h"

namespace TevDevice {

// The remote control's key presses. They arrive from link address 160, the effector board's,
// on code 128, which the board leaves alone.
class DeviceRemoteControl : public Device {
public:
    enum Action : unsigned char {};

    static constexpr unsigned short scm_address = 160;
    static constexpr unsigned char scm_code_key = 128;

    DeviceRemoteControl() : Device(scm_address) {}
    ~DeviceRemoteControl() override = default;

    DeviceClass GetClass() const override { return Other; }
    // Code 128 is consumed; exactly four bytes are a key press: the code (big-endian), the
    // action and the key.
    bool DispatchNotify(const TevDevProtocol::Base::Command& command, const void* data,
                        size_t length) override;

    virtual void NotifyKeyPress(Action action, unsigned char key, unsigned short code);
};

}  // namespace TevDevice
