/*
 * Routes JSON requests for one M5Pro mixer to the model through a command table built once and
 * shared by every instance. It also turns each of the model's block and system-manager
 * notifications into a "SysMgrGetModuleDatas" notification. Every data report goes through Report;
 * the reports differ only in module id and attached block.
 */
#include "VirtualDevice/src/DeviceM5Pro.h"

#include <utility>

#include "VirtualDevice/src/ModuleKinds.h"

namespace {

// The one command name of every report.
const char scg_report[] = "SysMgrGetModuleDatas";

}  // namespace

// The module name is chosen by ModuleKinds from the class name and this mixer's address. Only the
// pointer is kept, so that text must outlive the adapter.
DeviceM5Pro::DeviceM5Pro(unsigned short address, AdapterFrame::Output output)
    : TevDevice::DeviceM5Pro(address),
      m_module(ModuleKinds::Default().ModuleName("DeviceM5Pro", address)),
      m_output(std::move(output)) {}

// Built on the first call as a function-local static, so it is initialised once even with
// concurrent callers, then shared by every M5Pro adapter.
const AdapterFrame::CommandTable<DeviceM5Pro::Model>& DeviceM5Pro::Commands() {
    using AdapterFrame::Bind;
    // The argument types of each operation narrow its ints: 16 bits for the frequencies, delays
    // and the two surround volumes, 8 bits for the rest. "SysMgrDownloadSetting2Dev" takes the
    // request's attachment as the block.
    static const AdapterFrame::CommandTable<Model> table({
#define TEV_M5PRO_COMMAND(name, ...) Bind(#name, &Model::name, __VA_ARGS__),
        TEV_M5PRO_COMMANDS(TEV_M5PRO_COMMAND)
#undef TEV_M5PRO_COMMAND
#define TEV_M5PRO_GETTER(name) Bind(#name, &Model::name),
            TEV_M5PRO_GETTER_COMMANDS(TEV_M5PRO_GETTER)
#undef TEV_M5PRO_GETTER
    });
    return table;
}

bool DeviceM5Pro::DispatchCommand(const char* module, const void* request, const void* data,
                                  size_t size) {
    // The machine stops at the first adapter that returns true, so a false return lets the request
    // go on to the other devices.
    return AdapterFrame::DispatchRequest<Model>(*this, m_module, module, request, data, size,
                                                Commands());
}

void DeviceM5Pro::Report(unsigned moduleId, const void* block, size_t size) const {
    Json::Value message = AdapterFrame::Notification(m_module, scg_report);
    message["module_id"] = moduleId;
    m_output.Send(message, block, size);
}

void DeviceM5Pro::NotifyGetModuleMusic(const ModuleMusic* block, size_t size) {
    Report(TevDevice::EfiMusic, block, size);
}

void DeviceM5Pro::NotifyGetModuleMic(const ModuleMic* block, size_t size) {
    Report(TevDevice::EfiMic, block, size);
}

void DeviceM5Pro::NotifyGetModuleMusicDeq(const ModuleMusicDeq* block) {
    // These blocks come without a size, so the whole fixed bytes array is attached.
    Report(TevDevice::EfiMusicDeq, block->bytes, sizeof(block->bytes));
}

void DeviceM5Pro::NotifyGetModuleMicDeq(const ModuleMicDeq* block) {
    Report(TevDevice::EfiMicDeq, block->bytes, sizeof(block->bytes));
}

void DeviceM5Pro::NotifyGetModuleEchoEffect(const ModuleEchoEffect* block, size_t size) {
    Report(TevDevice::EfiEcho, block, size);
}

void DeviceM5Pro::NotifyGetModuleReverbEffect(const ModuleReverbEffect* block, size_t size) {
    Report(TevDevice::EfiReverb, block, size);
}

void DeviceM5Pro::NotifyGetModuleMainOut(const ModuleMainOut* block, size_t size) {
    Report(TevDevice::EfiMainOut, block, size);
}

void DeviceM5Pro::NotifyGetModuleAuxOut(TevDevice::M5ProEfiModule output, const ModuleAuxOut* block,
                                        size_t size) {
    // The caller's module id is sent as it is, so this one handler serves each aux output.
    Report(output, block, size);
}

void DeviceM5Pro::NotifyGetModuleSurOut(const ModuleSurOut* block, size_t size) {
    Report(TevDevice::EfiSurOut, block, size);
}

void DeviceM5Pro::NotifyGetSystemManager(SystemManager item, unsigned short value) {
    Json::Value message = AdapterFrame::Notification(m_module, scg_report);
    // A system-manager value has no block: type and value go as JSON ints and nothing is attached.
    message["module_id"] = static_cast<unsigned>(TevDevice::EfiSystemManager);
    message["type"] = static_cast<int>(item);
    message["value"] = static_cast<int>(value);
    m_output.Send(message, nullptr, 0);
}
