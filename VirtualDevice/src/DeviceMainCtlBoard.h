#pragma once

#include "VirtualDevice/src/AdapterFrame.h"
#include "effector_protocol/src/DeviceMainCtlBoard.h"

// Adapter of the main control board at address 162. It takes no requests; a panel knob's volume,
// once in decibels, goes to the JSON client as "ChannelVolume" of module "CTRL_BOARD". Key
// presses stay with the model.
class DeviceMainCtlBoard : public TevDevice::DeviceMainCtlBoard {
public:
    using Model = TevDevice::DeviceMainCtlBoard;
    static constexpr unsigned short scm_address = 162;

    explicit DeviceMainCtlBoard(AdapterFrame::Output output = {});
    ~DeviceMainCtlBoard() override = default;

    static const char* ModuleName();

    using Model::NotifyGetVolume;  // the knob position, turned into decibels by the model
    void NotifyGetVolume(PanelChannel channel, float decibels) override;

private:
    const AdapterFrame::Output m_output;
};
