/*
 * Maps the four DSP1467 requests onto the IO DSP model and sends its two query answers back as
 * notifications. The module name is fixed by the DSP1467 index of the module option table, not by
 * address, so every instance answers to the same name.
 */
#include "VirtualDevice/src/DeviceDSP1467.h"

#include <utility>

#include "VirtualDevice/src/MachineDynamic.h"

DeviceDSP1467::DeviceDSP1467(unsigned short address, AdapterFrame::Output output)
    : TevDevice::DeviceIoDsp(address), m_output(std::move(output)) {}

const char* DeviceDSP1467::ModuleName() {
    return VDProtocol::Command::cg_module_options[VDProtocol::Command::ModuleDSP1467];
}

// Built on the first call and shared by every instance.
const AdapterFrame::CommandTable<DeviceDSP1467::Model>& DeviceDSP1467::Commands() {
    using AdapterFrame::Bind;
    // Every key is an int narrowed to the operation's byte (a volume of 300 becomes 44).
    static const AdapterFrame::CommandTable<Model> table({
        Bind("QueryChannelVolume", &Model::QueryChannelVolume, "channel"),
        Bind("SetChannelVolume", &Model::SetChannelVolume, "channel", "volume"),
        Bind("QueryMixingInputOutput", &Model::QueryMixingInputOutput, "input", "output"),
        Bind("SetMixingInputOutput", &Model::SetMixingInputOutput, "input", "output", "volume"),
    });
    return table;
}

bool DeviceDSP1467::DispatchCommand(const char* module, const void* request, const void* data,
                                    size_t size) {
    // Goes through the same AdapterFrame dispatch as the other adapters, with this module's fixed
    // name.
    return AdapterFrame::DispatchRequest<Model>(*this, ModuleName(), module, request, data, size,
                                                Commands());
}

void DeviceDSP1467::NotifyQueryChannelVolume(TevDevice::IoDspChannel channel,
                                             unsigned char volume) {
    // The answer reuses the request's key names, channel and volume, so a client reads it back
    // with the keys it sent.
    Json::Value message = AdapterFrame::Notification(ModuleName(), "QueryChannelVolume");
    message["channel"] = static_cast<int>(channel);
    message["volume"] = volume;
    m_output.Send(message, nullptr, 0);
}

void DeviceDSP1467::NotifyQueryMixingInputOutput(TevDevice::MixingInput input,
                                                 TevDevice::MixingOutput output,
                                                 unsigned char volume) {
    // The same pattern for the mixing matrix: input and output as enum ints, and volume as the
    // byte the module reported.
    Json::Value message = AdapterFrame::Notification(ModuleName(), "QueryMixingInputOutput");
    message["input"] = static_cast<int>(input);
    message["output"] = static_cast<int>(output);
    message["volume"] = volume;
    m_output.Send(message, nullptr, 0);
}
