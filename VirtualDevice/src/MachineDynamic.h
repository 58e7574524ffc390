#pragma once

#include <sys/un.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "VirtualDevice/src/CommandService.h"
#include "VirtualDevice/src/ModuleKinds.h"
#include "effector_protocol/src/MachineDynamic.h"
#include "effector_protocol/src/TEVConfigFile.h"

// The JSON adapters (global namespace, each named after the model it derives from).
class DeviceEffectorOmapL138;
class DeviceBP1048;
class DeviceMainCtlBoard;
class DeviceMicrophoneUV2;

namespace VDProtocol {
namespace Command {

// Module names of the JSON envelope, by index; "basic" is the service itself.
extern const char* const cg_module_options[7];
enum ModuleIndex {
    ModuleBasic = 0,
    ModuleOmapL138 = 1,
    ModuleM5Pro = 2,
    ModuleDSP1467 = 3,
    ModuleCtrlBoard = 4,
    ModuleBP1048Master = 5,
    ModuleBP1048Slave = 6,
};

#pragma pack(push, 1)
// Call-service discovery record; travels behind the 16-bit message code 0 (102 bytes in all).
struct QueryDevice {
    uint32_t status;  // little-endian; 0 = valid
    char product[32];
    char version[32];
    char date[32];
};
#pragma pack(pop)
static_assert(sizeof(QueryDevice) == 100, "call-service discovery record");

}  // namespace Command
}  // namespace VDProtocol

// The application machine: joins the client side (JSON over TCP, the call service) to the module
// side. It owns the link and the adapters (through the base's device list), routes each JSON
// request to its "basic" commands or to the adapter of the named module, creates the adapters when
// discovery finds modules, answers discovery to the clients and uploads the stored configuration.
//
// Shared state and its protection:
//  - The device list is the base's copy-on-write snapshot: walking it keeps its adapters alive.
//  - The typed adapter slots are weak references set together with the registration under
//    m_lock_fields, and cleared together with the list on rediscovery: a field never yields a
//    deleted adapter, nor one that a rediscovery already dropped. Getters hand out shared
//    ownership, so the caller's adapter stays valid while it is used.
//  - The reply socket is an atomic number written by the command service's thread. The command
//    service sends only to connections that are still live and drops a connection from that set
//    (and resets the reply socket) before it closes the descriptor, so a send never reaches a
//    descriptor that was closed and reused.
//  - The call client address is guarded by m_lock_call.
// No lock of this class is held while calling into an adapter, the link or the command service.
class MachineDynamic : public TevDevice::MachineDynamic, public CommandSink {
public:
    static constexpr const char* scm_default_config_file =
        "/userdata/vorn/apps/virtual_device/default.tvcfg";
    // The error texts of the state reply.
    static constexpr const char* scm_error_startup = "启动环境失败";
    static constexpr const char* scm_error_open = "连接设备失败";
    // Size of a call-service discovery message: the 16-bit code 0 and the record.
    static constexpr size_t scm_size_call_query_device =
        2 + sizeof(VDProtocol::Command::QueryDevice);

    // How call-service messages leave (the call service's Write): discovery answers to the
    // registered client's address, the adapters' messages with a null address to the default
    // peer. None by default. Returns 0 when sent, negative otherwise.
    using CallWriter = int (*)(const void* message, size_t length, const sockaddr_un* address);
    static void SetCallWriter(CallWriter writer);

    static MachineDynamic* Get();

    // Opens the link and starts discovery (no reply: no client exists yet). `kinds` tells which
    // modules exist and what they create; it must outlive the machine.
    explicit MachineDynamic(const ModuleKinds& kinds = ModuleKinds::Default());
    ~MachineDynamic() override;

    // CommandSink
    void SetSocket(int socket) override;
    void ResponseState(const char* error) override;
    void DispatchModule(const void* request, const void* data, size_t size) override;

    void DispatchCommand(const void* request);
    void HandleOpen(bool reply);
    void HandleClose();
    void HandleState();
    void HandleQueryDevice();
    void ResponseNotifyQueryDevice(const TevDevProtocol::NotifyQueryDevice* record,
                                   unsigned short address);
    // Sends a JSON message (`json` is a const Json::Value*) and optional attachment to the reply
    // socket; the result is that of CommandService::Write.
    int Write(const void* json, const void* data, size_t size);
    void ReplyCallQueryDevice(const VDProtocol::Command::QueryDevice* record) const;
    void SetAddrCall(const sockaddr_un* address);

    std::shared_ptr<DeviceEffectorOmapL138> GetOmapl138();
    std::shared_ptr<DeviceMainCtlBoard> GetConsole() const;
    std::shared_ptr<DeviceMicrophoneUV2> GetMicU() const;
    std::shared_ptr<DeviceBP1048> GetBP1048Master() const;
    std::shared_ptr<DeviceBP1048> GetBP1048Slave() const;

    // What the adapters created by this machine write to: its Write and the call client.
    AdapterFrame::Output AdapterOutput();

    void UploadConfig();
    int UploadFile(const void* data, size_t size) const;
    static int DispatchDeviceUpload(const void* context, const TEVConfigFile::DomainHeader* domain);

    void NotifyQueryDevice(const TevDevProtocol::NotifyQueryDevice* record,
                           unsigned short address) override;
    void NotifyNewDevice(TevDevice::Device::DeviceClass deviceClass,
                         const std::vector<unsigned short>* functions,
                         unsigned short address) override;
    // Clears the adapter fields together with the device list, then asks the modules again.
    TevDevProtocol::ErrorCode QueryDevices() override;

private:
    // The adapter of a typed slot, as the type the slot was filled with (null when empty).
    template <class Adapter>
    std::shared_ptr<Adapter> Slot(AdapterSlot slot) const {
        std::lock_guard<std::mutex> guard(m_lock_fields);
        const std::shared_ptr<void> held = m_slots[static_cast<size_t>(slot)].lock();
        return std::shared_ptr<Adapter>(held, static_cast<Adapter*>(held.get()));
    }
    // Sends a call-service message to the registered client; -1 when there is none.
    int WriteCall(const void* message, size_t length) const;

    bool IsCallClientRegistered(sockaddr_un* address) const;

    static std::atomic<MachineDynamic*> smp_this;
    static std::atomic<CallWriter> sm_call_writer;

    const ModuleKinds& m_kinds;
    mutable std::mutex m_lock_fields;
    // Typed slots: each holds the adapter as its own type (so no complete type is needed here)
    // and shares ownership with the device list's entry.
    std::array<std::weak_ptr<void>, static_cast<size_t>(AdapterSlot::Count)> m_slots;
    std::atomic<int> m_socket{-1};
    mutable std::mutex m_lock_call;
    sockaddr_un m_addr_call;
};
