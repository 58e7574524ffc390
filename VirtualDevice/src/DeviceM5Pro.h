#pragma once

#include <stddef.h>

#include "VirtualDevice/src/AdapterFrame.h"
#include "effector_protocol/src/DeviceM5Pro.h"

// JSON adapter of the M5Pro mixer, module "M5Pro". Its 108 commands each call the model
// operation of the same name; every report of the module goes out as "SysMgrGetModuleDatas"
// with its "module_id": a data block as the message's binary attachment, a system-manager value
// as "type" and "value". It holds no state beyond the model.
class DeviceM5Pro : public TevDevice::DeviceM5Pro {
public:
    using Model = TevDevice::DeviceM5Pro;

    // `output` is what its reports are written to (nothing without one).
    explicit DeviceM5Pro(unsigned short address, AdapterFrame::Output output = {});
    ~DeviceM5Pro() override = default;

    bool DispatchCommand(const char* module, const void* request, const void* data,
                         size_t size) override;

    // The request vocabulary, shared by every M5Pro adapter.
    static const AdapterFrame::CommandTable<Model>& Commands();

    void NotifyGetModuleMusic(const ModuleMusic* block, size_t size) override;
    void NotifyGetModuleMic(const ModuleMic* block, size_t size) override;
    void NotifyGetModuleMusicDeq(const ModuleMusicDeq* block) override;
    void NotifyGetModuleMicDeq(const ModuleMicDeq* block) override;
    void NotifyGetModuleEchoEffect(const ModuleEchoEffect* block, size_t size) override;
    void NotifyGetModuleReverbEffect(const ModuleReverbEffect* block, size_t size) override;
    void NotifyGetModuleMainOut(const ModuleMainOut* block, size_t size) override;
    void NotifyGetModuleAuxOut(TevDevice::M5ProEfiModule output, const ModuleAuxOut* block,
                               size_t size) override;
    void NotifyGetModuleSurOut(const ModuleSurOut* block, size_t size) override;
    void NotifyGetSystemManager(SystemManager item, unsigned short value) override;

private:
    void Report(unsigned moduleId, const void* block, size_t size) const;

    const char* const m_module;
    const AdapterFrame::Output m_output;
};
