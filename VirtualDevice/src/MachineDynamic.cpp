#include "VirtualDevice/src/MachineDynamic.h"

#include <json/json.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "UtilityTool/Log4Date/log.h"
#include "UtilityTool/Platform.h"
#include "VirtualDevice/src/DeviceBP1048.h"
#include "VirtualDevice/src/DeviceEffectorOmapL138.h"
#include "base_protocol/src/ProtocolDevice.h"

namespace VDProtocol {
namespace Command {
const char* const cg_module_options[7] = {"basic",      "OmapL138",      "M5Pro",       "DSP1467",
                                          "CTRL_BOARD", "BP1048_master", "BP1048_slave"};
}  // namespace Command
}  // namespace VDProtocol

std::atomic<MachineDynamic*> MachineDynamic::smp_this{nullptr};
std::atomic<MachineDynamic::CallWriter> MachineDynamic::sm_call_writer{nullptr};

namespace {

// A text field of a link record, read only within the field: a string that fills its field
// carries no terminating NUL.
std::string FieldString(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// Copies a text field into a wider, NUL-padded one without reading past the source field.
template <size_t N, size_t M>
void CopyField(char (&to)[N], const char (&from)[M]) {
    static_assert(N >= M, "target field is at least as wide");
    std::memset(to, 0, N);
    std::memcpy(to, from, strnlen(from, M));
}

}  // namespace

void MachineDynamic::SetCallWriter(CallWriter writer) {
    sm_call_writer.store(writer);
}

MachineDynamic* MachineDynamic::Get() {
    return smp_this.load();
}

MachineDynamic::MachineDynamic(const ModuleKinds& kinds)
    : TevDevice::MachineDynamic(kinds.Products()), m_kinds(kinds) {
    std::memset(&m_addr_call, 0, sizeof(m_addr_call));
    smp_this.store(this);
    HandleOpen(false);
    // Requests are taken once the machine is complete.
    CommandService::GetInstance()->SetSink(this);
}

MachineDynamic::~MachineDynamic() {
    // Nothing of this object may go away while another thread still calls into it. Unregistering
    // waits for a request in progress and lets no further one in; closing then stops the link's
    // threads, which run the hooks and adapters. A request cannot reopen the link after that.
    CommandService::GetInstance()->SetSink(nullptr);
    TevDevice::MachineDynamic::Close();
    MachineDynamic* self = this;
    smp_this.compare_exchange_strong(self, nullptr);
}

void MachineDynamic::SetSocket(int socket) {
    m_socket.store(socket);
}

int MachineDynamic::Write(const void* json, const void* data, size_t size) {
    return CommandService::GetInstance()->Write(m_socket.load(), json, data, size);
}

void MachineDynamic::ResponseState(const char* error) {
    Json::Value reply(Json::objectValue);
    reply["module"] = VDProtocol::Command::cg_module_options[VDProtocol::Command::ModuleBasic];
    reply["command"] = "state";
    reply["state"] = IsOpened() ? 1 : 0;
    if (error != nullptr)
        reply["error"] = error;
    Write(&reply, nullptr, 0);
}

void MachineDynamic::DispatchModule(const void* request, const void* data, size_t size) {
    const auto& json = *static_cast<const Json::Value*>(request);
    if (!json.isObject() || !json["module"].isString()) {
        puts("error: module is null");
        return;
    }
    const std::string module = json["module"].asString();
    if (module == VDProtocol::Command::cg_module_options[VDProtocol::Command::ModuleBasic]) {
        DispatchCommand(request);
        return;
    }
    if (!IsOpened()) {
        puts("error: device is not opened");
        return;
    }
    unsigned short filter = 0;
    if (json.isMember("address")) {
        // The adapters' int rule: 96.0 is a real, not an address.
        if (AdapterFrame::IsInt(json["address"]))
            filter = static_cast<unsigned short>(json["address"].asInt());
        else
            puts("error: address is null");
    }
    const DeviceSnapshot snapshot = GetDevices();
    for (const auto& device : *snapshot) {
        if (filter != 0 && filter != device->GetAddress())
            continue;
        if (device->DispatchCommand(module.c_str(), request, data, size))
            return;
    }
}

void MachineDynamic::DispatchCommand(const void* request) {
    const auto& json = *static_cast<const Json::Value*>(request);
    if (!json["command"].isString()) {
        puts("error: command is null");
        return;
    }
    const std::string command = json["command"].asString();
    if (command == "open")
        HandleOpen(true);
    else if (command == "close")
        HandleClose();
    else if (command == "state")
        HandleState();
    else if (command == "QueryDevice")
        HandleQueryDevice();
}

void MachineDynamic::HandleOpen(bool reply) {
    const char* error = nullptr;
    if (!IsOpened()) {
        // The link object outlives "close" (see HandleClose), so it is started only once.
        if (TevDevProtocol::Device::GetInstance() == nullptr &&
            !TevDevice::MachineDynamic::Startup(TevDevProtocol::HID)) {
            puts("Startup failed");
            error = scm_error_startup;
        } else if (!Open(TevDevProtocol::Rate460800)) {
            perror("open failed");
            error = scm_error_open;
        } else {
            QueryDevices();
        }
    }
    if (reply)
        ResponseState(error);
}

void MachineDynamic::HandleClose() {
    // Closing stops the link's threads; the link object itself stays until the process ends.
    // Other threads (call service, start-up poll, adapters) may be inside a model operation that
    // reaches the link at this moment, and destroying the link under them would leave them with
    // a dangling link. A closed link refuses every write (not open), and "open" reopens it.
    if (IsOpened())
        Close();
    ResponseState(nullptr);
}

void MachineDynamic::HandleState() {
    ResponseState(nullptr);
}

void MachineDynamic::HandleQueryDevice() {
    QueryDevices();
}

TevDevProtocol::ErrorCode MachineDynamic::QueryDevices() {
    DeviceSnapshot old;
    {
        std::lock_guard<std::mutex> guard(m_lock_fields);
        for (auto& slot : m_slots)
            slot.reset();
        old = TakeDevices();
    }
    old.reset();  // may delete the adapters: outside the lock
    return TevDevice::MachineDynamic::QueryDevices();
}

void MachineDynamic::ResponseNotifyQueryDevice(const TevDevProtocol::NotifyQueryDevice* record,
                                               unsigned short address) {
    Json::Value reply(Json::objectValue);
    reply["module"] = VDProtocol::Command::cg_module_options[VDProtocol::Command::ModuleBasic];
    reply["command"] = "QueryDevice";
    reply["status"] = static_cast<Json::UInt>(record->status);
    reply["src_address"] = address;
    if (record->status == 0) {
        reply["product_id"] = FieldString(record->product_id, sizeof(record->product_id));
        reply["version"] = FieldString(record->version, sizeof(record->version));
        reply["date"] = FieldString(record->date, sizeof(record->date));
    }
    Write(&reply, nullptr, 0);
}

void MachineDynamic::NotifyQueryDevice(const TevDevProtocol::NotifyQueryDevice* record,
                                       unsigned short address) {
    ResponseNotifyQueryDevice(record, address);
    TevDevice::MachineDynamic::NotifyQueryDevice(record, address);

    sockaddr_un client;
    if (!IsCallClientRegistered(&client))
        return;
    // The effector board, when present, is asked for its versions 1, 2 and 3; its answers reach
    // the call client as query-device records of their own.
    if (const std::shared_ptr<DeviceEffectorOmapL138> effector = GetOmapl138()) {
        effector->GetVersion(DeviceEffectorOmapL138::VersionFPGA);
        effector->GetVersion(DeviceEffectorOmapL138::VersionARM);
        effector->GetVersion(DeviceEffectorOmapL138::VersionDSP);
    }
    VDProtocol::Command::QueryDevice answer;
    answer.status = record->status;
    CopyField(answer.product, record->product_id);
    CopyField(answer.version, record->version);
    CopyField(answer.date, record->date);
    ReplyCallQueryDevice(&answer);
}

void MachineDynamic::SetAddrCall(const sockaddr_un* address) {
    std::lock_guard<std::mutex> guard(m_lock_call);
    std::memcpy(&m_addr_call, address, sizeof(m_addr_call));
}

bool MachineDynamic::IsCallClientRegistered(sockaddr_un* address) const {
    std::lock_guard<std::mutex> guard(m_lock_call);
    *address = m_addr_call;
    return address->sun_path[0] != '\0';
}

void MachineDynamic::ReplyCallQueryDevice(const VDProtocol::Command::QueryDevice* record) const {
    unsigned char message[scm_size_call_query_device];
    message[0] = 0;  // message code 0, little-endian
    message[1] = 0;
    std::memcpy(message + 2, record, sizeof(*record));
    WriteCall(message, sizeof(message));
}

int MachineDynamic::WriteCall(const void* message, size_t length) const {
    sockaddr_un client;
    if (!IsCallClientRegistered(&client))
        return -1;
    // Seam to the call service: its Write is installed with SetCallWriter.
    const CallWriter writer = sm_call_writer.load();
    return writer != nullptr ? writer(message, length, &client) : -1;
}

AdapterFrame::Output MachineDynamic::AdapterOutput() {
    // The machine outlives its adapters: it deletes them, after its link threads have stopped.
    return AdapterFrame::Output{
        [this](const Json::Value& message, const void* data, size_t size) {
            return Write(&message, data, size);
        },
        [this](const void* message, size_t length) { return WriteCall(message, length); },
        [](const void* message, size_t length) {
            // No address: the call service's default peer.
            const CallWriter writer = sm_call_writer.load();
            return writer != nullptr ? writer(message, length, nullptr) : -1;
        }};
}

std::shared_ptr<DeviceEffectorOmapL138> MachineDynamic::GetOmapl138() {
    return Slot<DeviceEffectorOmapL138>(AdapterSlot::OmapL138);
}

std::shared_ptr<DeviceMainCtlBoard> MachineDynamic::GetConsole() const {
    return Slot<DeviceMainCtlBoard>(AdapterSlot::Console);
}

std::shared_ptr<DeviceMicrophoneUV2> MachineDynamic::GetMicU() const {
    return Slot<DeviceMicrophoneUV2>(AdapterSlot::MicU);
}

std::shared_ptr<DeviceBP1048> MachineDynamic::GetBP1048Master() const {
    return Slot<DeviceBP1048>(AdapterSlot::BP1048Master);
}

std::shared_ptr<DeviceBP1048> MachineDynamic::GetBP1048Slave() const {
    return Slot<DeviceBP1048>(AdapterSlot::BP1048Slave);
}

void MachineDynamic::NotifyNewDevice(TevDevice::Device::DeviceClass deviceClass,
                                     const std::vector<unsigned short>*, unsigned short address) {
    const ClassRow* row = m_kinds.FindClass(deviceClass);
    if (row == nullptr)
        return;
    if (row->log != nullptr)
        VD_LOG(gp_logger, UtilityTool::Log::WARNING, "%s", row->log);
    // A module that answers discovery more than once keeps the adapters of its first answer:
    // every repeated answer would otherwise add another set to the device list.
    if (row->adapters.empty() ||
        GetDevice(deviceClass, row->adapters.front().address.Resolve(address)) != nullptr)
        return;
    const AdapterFrame::Output output = AdapterOutput();
    for (const AdapterRow& adapter : row->adapters) {
        if (adapter.create == nullptr)
            continue;
        const CreatedAdapter created =
            adapter.create(adapter.address.Resolve(address), deviceClass, output);
        // Registration and the slot change together, so no reader sees one without the other.
        std::lock_guard<std::mutex> guard(m_lock_fields);
        const std::shared_ptr<TevDevice::Device> handle = RegisterDevice(created.device);
        if (handle && adapter.slot != AdapterSlot::None)
            m_slots[static_cast<size_t>(adapter.slot)] =
                std::shared_ptr<void>(handle, created.typed);
    }
}

void MachineDynamic::UploadConfig() {
    const std::string path = UtilityTool::Platform::ResolvePath(scm_default_config_file);
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return;
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0)
        size = ftell(file);
    if (size <= 0 || fseek(file, 0, SEEK_SET) != 0) {
        fclose(file);
        return;
    }
    auto* buffer = new (std::nothrow) unsigned char[static_cast<size_t>(size)];
    if (buffer == nullptr) {
        fclose(file);
        return;
    }
    // Only the bytes actually read are parsed: a file that shrank meanwhile reads short.
    const size_t read = fread(buffer, 1, static_cast<size_t>(size), file);
    fclose(file);
    UploadFile(buffer, read);
    delete[] buffer;
}

int MachineDynamic::UploadFile(const void* data, size_t size) const {
    TEVConfigFile::Parse(static_cast<const TEVConfigFile::FileHeader*>(data), size,
                         DispatchDeviceUpload, this);
    return 0;
}

int MachineDynamic::DispatchDeviceUpload(const void* context,
                                         const TEVConfigFile::DomainHeader* domain) {
    const auto* machine = static_cast<const MachineDynamic*>(context);
    const auto deviceClass = TEVConfigFile::GetDomainClass(domain);
    const DeviceSnapshot snapshot = machine->GetDevices();
    for (const auto& device : *snapshot) {
        if (machine->m_kinds.TakesDomain(device->GetClass(), deviceClass))
            device->UploadConfig(TEVConfigFile::GetDomainBody(domain),
                                 TEVConfigFile::GetDomainBodyLength(domain));
    }
    return 0;
}
