#pragma once

#include <stddef.h>

#include "effector_protocol/src/Device.h"

namespace TevDevice {

// The product's main control board with its panel: reset, status, photo, the panel's volume
// knobs, its keys and its light. A knob report (percent) becomes decibels along the effector
// board's output gain range of that panel channel.
class DeviceMainCtlBoard : public Device {
public:
    // Panel knobs: 0 headset music, 1 headset microphone, 2 headset effect, 3 box music, 4 box
    // microphone. One byte, sent unchanged.
    enum PanelChannel : unsigned char {};
    enum LightMode : unsigned char {};

    static constexpr unsigned char scm_code_status = 2;
    static constexpr unsigned char scm_code_reset = 3;
    static constexpr unsigned char scm_code_photo = 6;
    static constexpr unsigned char scm_code_volume = 102;
    static constexpr unsigned char scm_code_key = 103;
    static constexpr unsigned char scm_code_light = 131;
    // Panel channel numbers a report may carry, and the largest knob position.
    static constexpr unsigned char scm_count_panel_channels = 6;
    static constexpr unsigned char scm_max_percent = 100;
    // Decibels at knob position 0.
    static constexpr signed char scm_floor_db = -90;

    explicit DeviceMainCtlBoard(unsigned short address) : Device(address) {}
    ~DeviceMainCtlBoard() override = default;

    DeviceClass GetClass() const override { return Other; }
    bool DispatchNotify(const TevDevProtocol::Base::Command& command, const void* data,
                        size_t length) override;

    TevDevProtocol::ErrorCode Reset() const;
    TevDevProtocol::ErrorCode QueryStatus() const;
    TevDevProtocol::ErrorCode TakePhoto(bool on) const;
    TevDevProtocol::ErrorCode GetVolume(PanelChannel channel) const;
    // rgb: red in bits 16-23, green 8-15, blue 0-7.
    TevDevProtocol::ErrorCode SetLight(unsigned int rgb, LightMode mode, unsigned char value) const;

    // A knob position in percent: turned into decibels with the effector board's gain range of
    // the channel, then reported through the float hook. Nothing while that range is unknown.
    virtual void NotifyGetVolume(PanelChannel channel, unsigned char percent);
    virtual void NotifyGetVolume(PanelChannel channel, float decibels);
    virtual void NotifyPressKey(unsigned char key, unsigned char action);

    // A knob position to tenths of a decibel, linear on two branches: 0 % is `floor`, 1 % `min`,
    // 1 % to 49 % rise to `mid`, 50 % is `mid` and 100 % `max`. 0 for a position outside 0-100.
    static short PercentToDB(signed char percent, signed char floor, signed char min,
                             signed char mid, signed char max);
};

}  // namespace TevDevice
