#pragma once

#include <stddef.h>

#include "VirtualDevice/src/AdapterFrame.h"
#include "effector_protocol/src/DeviceIoDsp.h"

// JSON adapter of the IO DSP, module "DSP1467": channel volumes and the mixing matrix, asked and
// set. The module's answers to the two queries go out as "QueryChannelVolume" and
// "QueryMixingInputOutput". The model's other operations have no JSON command.
class DeviceDSP1467 : public TevDevice::DeviceIoDsp {
public:
    using Model = TevDevice::DeviceIoDsp;

    explicit DeviceDSP1467(unsigned short address, AdapterFrame::Output output = {});
    ~DeviceDSP1467() override = default;

    static const char* ModuleName();
    static const AdapterFrame::CommandTable<Model>& Commands();

    bool DispatchCommand(const char* module, const void* request, const void* data,
                         size_t size) override;

    void NotifyQueryChannelVolume(TevDevice::IoDspChannel channel, unsigned char volume) override;
    void NotifyQueryMixingInputOutput(TevDevice::MixingInput input, TevDevice::MixingOutput output,
                                      unsigned char volume) override;

private:
    const AdapterFrame::Output m_output;
};
