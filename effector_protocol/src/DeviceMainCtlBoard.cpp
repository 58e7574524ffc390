/*
 * Sends the main control board's commands as link commands through Device::Write and turns its
 * reports into hooks. Volume reports carry a knob position in percent, which is converted to
 * decibels along the effector board's gain range for that channel, fetched from
 * DeviceEffectorOmapL138::GetGainRange. PercentToDB does this in integer tenths of a decibel
 * before the float hook gets the value.
 */
#include "effector_protocol/src/DeviceMainCtlBoard.h"

#include "effector_protocol/src/DeviceEffectorOmapL138.h"

using TevDevProtocol::ErrorCode;

namespace TevDevice {

namespace {

// The effector board's range command of each panel channel.
constexpr OmapL138BoardCommand scg_panel_ranges[] = {
    BoardRangeHeadsetMusic, BoardRangeHeadsetMic, BoardRangeHeadsetEffect, BoardRangeBoxMusic,
    BoardRangeBoxMic};

}  // namespace

ErrorCode DeviceMainCtlBoard::Reset() const {
    return Write(scm_code_reset, true, nullptr, 0, false, false);
}

ErrorCode DeviceMainCtlBoard::QueryStatus() const {
    return Write(scm_code_status, false, nullptr, 0, true, false);
}

ErrorCode DeviceMainCtlBoard::TakePhoto(bool on) const {
    const unsigned char payload[] = {static_cast<unsigned char>(on ? 1 : 0)};
    return Write(scm_code_photo, false, payload, sizeof(payload), false, false);
}

ErrorCode DeviceMainCtlBoard::GetVolume(PanelChannel channel) const {
    const unsigned char payload[] = {channel};
    return Write(scm_code_volume, false, payload, sizeof(payload), false, false);
}

ErrorCode DeviceMainCtlBoard::SetLight(unsigned int rgb, LightMode mode,
                                       unsigned char value) const {
    // Red first: 0xFF8000 sends FF 80 00, then mode and value; bits above 23 are dropped.
    const unsigned char payload[] = {static_cast<unsigned char>(rgb >> 16),
                                     static_cast<unsigned char>(rgb >> 8),
                                     static_cast<unsigned char>(rgb), mode, value};
    return Write(scm_code_light, false, payload, sizeof(payload), false, false);
}

bool DeviceMainCtlBoard::DispatchNotify(const TevDevProtocol::Base::Command& command,
                                        const void* data, size_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // Null data counts as empty, so every length test below fails and no byte is read.
    if (bytes == nullptr)
        length = 0;
    // Answers to status, reset and photo are consumed with no hook; unknown codes return false.
    switch (command.code) {
        case scm_code_status:
        case scm_code_reset:
        case scm_code_photo:
            return true;
        case scm_code_volume:
            // Channel 5 passes this test but has no range entry, so the percent overload drops it.
            if (length == 2 && bytes[0] < scm_count_panel_channels && bytes[1] <= scm_max_percent)
                NotifyGetVolume(static_cast<PanelChannel>(bytes[0]), bytes[1]);
            return true;
        case scm_code_key:
            if (length == 2 && bytes[0] < scm_count_panel_channels)
                NotifyPressKey(bytes[0], bytes[1]);
            return true;
        default:
            return false;
    }
}

void DeviceMainCtlBoard::NotifyGetVolume(PanelChannel channel, unsigned char percent) {
    if (channel >= sizeof(scg_panel_ranges) / sizeof(scg_panel_ranges[0]))
        return;
    signed char min = 0, mid = 0, max = 0;
    DeviceEffectorOmapL138::GetGainRange(scg_panel_ranges[channel], &min, &mid, &max);
    // Both ends zero means no range yet, and no value is reported.
    if (min == 0 && max == 0)
        return;  // the board has not reported this range yet
    const short tenths =
        PercentToDB(static_cast<signed char>(percent), scm_floor_db, min, mid, max);
    // The float argument selects the decibel overload, e.g. 96 tenths reports 9.6.
    NotifyGetVolume(channel, static_cast<float>(tenths / 10.0));
}

void DeviceMainCtlBoard::NotifyGetVolume(PanelChannel, float) {}

void DeviceMainCtlBoard::NotifyPressKey(unsigned char, unsigned char) {}

short DeviceMainCtlBoard::PercentToDB(signed char percent, signed char floor, signed char min,
                                      signed char mid, signed char max) {
    // Exact: the value of each branch as a fraction of whole tenths, truncated toward zero by
    // the integer division. Binary floating point would put values such as 9.4 dB (at 99 %) or
    // -5.0 dB (at 75 %) a hair below their tenth and truncate them to the one beneath.
    constexpr int lower_steps = 49;  // 1 % to 50 %
    constexpr int upper_steps = 50;  // 50 % to 100 %
    // With min -30, mid -10, max 10: 25 % gives (-14700 + 4800) / 49 = -202, truncated toward
    // zero, so -20.2 dB; 99 % gives (-5000 + 9800) / 50 = 96, so 9.6 dB. The lower branch reaches
    // mid only at 50 %.
    if (percent == 0)
        return static_cast<short>(floor * 10);
    if (percent == 1)
        return static_cast<short>(min * 10);
    if (percent >= 2 && percent <= 49)
        return static_cast<short>((min * 10 * lower_steps + (mid - min) * (percent - 1) * 10) /
                                  lower_steps);
    if (percent >= 50 && percent <= 100)
        return static_cast<short>((mid * 10 * upper_steps + (max - mid) * (percent - 50) * 10) /
                                  upper_steps);
    // Negative positions and 101 to 127 fall through to 0.
    return 0;
}

}  // namespace TevDevice
