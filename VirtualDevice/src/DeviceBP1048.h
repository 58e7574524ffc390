#pragma once

#include <stddef.h>

#include "VirtualDevice/src/AdapterFrame.h"
#include "effector_protocol/src/DeviceBP1048.h"

// JSON adapter of a BP1048 effect processor: module "BP1048_master" at address 96,
// "BP1048_slave" at address 97. It turns requests into the model's operations, the model's
// parameter reports into JSON notifications, and applies the processor's configuration domain.
// It holds no state beyond the model.
class DeviceBP1048 : public TevDevice::DeviceBP1048 {
public:
    using Model = TevDevice::DeviceBP1048;

    static constexpr unsigned short scm_address_master = 96;
    static constexpr unsigned short scm_address_slave = 97;

    // An address other than 96 or 97 leaves the adapter without a module name (logged once here):
    // it then accepts no request and sends no notification.
    // `output` is what its notifications are written to (nothing without one).
    DeviceBP1048(unsigned short address, TevDevice::Device::DeviceClass deviceClass,
                 AdapterFrame::Output output = {});
    ~DeviceBP1048() override = default;

    // "BP1048_master", "BP1048_slave" or null.
    const char* GetModuleOption() const;

    bool DispatchCommand(const char* module, const void* request, const void* data,
                         size_t size) override;
    // The domain body: records of 2-byte length (header included), 2-byte type (low byte the
    // channel, high byte 0; other types are skipped) and the channel's parameter image, all
    // little-endian. Returns 0, -9999 for a record that is malformed or overruns the body, or the
    // first failing SetParameters result (earlier records stay applied).
    TevDevProtocol::ErrorCode UploadConfig(const void* data, size_t length) override;

    // The request vocabulary, shared by every BP1048 adapter.
    static const AdapterFrame::CommandTable<Model>& Commands();

    void NotifySytemStatus(const SytemStatus& status, unsigned short address) override;
#define TEV_BP1048_ADAPTER_HOOK(family)                                                      \
    void Notify##family##Parameters(ChannelType channel, const family##Parameter& parameter, \
                                    unsigned short address) override;
    TEV_BP1048_FAMILIES(TEV_BP1048_ADAPTER_HOOK)
#undef TEV_BP1048_ADAPTER_HOOK
    // The one-byte state reports are not passed on.
    void NotifySystemAudioSource(SystemAudioSource, unsigned short) override {}
    void NotifySingSwitch(SingSwitch, unsigned short) override {}
    void NotifyLiveSwitch(LiveSwitch, unsigned short) override {}
    void NotifyMicMuteState(MicMuteState, unsigned short) override {}

private:
    void Report(TevDevice::BP1048::Family family, ChannelType channel, const void* record) const;

    const char* const m_module;  // from the module kinds, by address; null: no name
    const AdapterFrame::Output m_output;
};
