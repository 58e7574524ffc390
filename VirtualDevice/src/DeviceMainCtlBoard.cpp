#include "VirtualDevice/src/DeviceMainCtlBoard.h"

#include <math.h>

#include <utility>

#include "VirtualDevice/src/MachineDynamic.h"

DeviceMainCtlBoard::DeviceMainCtlBoard(AdapterFrame::Output output)
    : TevDevice::DeviceMainCtlBoard(scm_address), m_output(std::move(output)) {}

const char* DeviceMainCtlBoard::ModuleName() {
    return VDProtocol::Command::cg_module_options[VDProtocol::Command::ModuleCtrlBoard];
}

void DeviceMainCtlBoard::NotifyGetVolume(PanelChannel channel, float decibels) {
    Json::Value message = AdapterFrame::Notification(ModuleName(), "ChannelVolume");
    message["channel"] = static_cast<int>(channel);
    // The model works in tenths of a decibel: the real goes out as that, not as the nearest
    // single-precision number's digits.
    message["volume"] = round(static_cast<double>(decibels) * 10.0) / 10.0;
    m_output.Send(message, nullptr, 0);
}
