/*
 * Connects the BP1048 model to the JSON command path. The constructor looks up the module name for
 * its address. DispatchCommand matches requests against a command table that is built once and
 * shared. UploadConfig feeds configuration records to SetParameters. The model's report hooks
 * become notifications through each family's field list. With no module name, Report and
 * NotifySytemStatus return before building anything.
 */
#include "VirtualDevice/src/DeviceBP1048.h"

#include <string.h>

#include <utility>

#include "UtilityTool/Log4Date/log.h"
#include "VirtualDevice/src/CommandService.h"
#include "VirtualDevice/src/ModuleKinds.h"

using TevDevProtocol::ErrorCode;
using namespace TevDevice::BP1048;

namespace {

// Header of one configuration record: length (header included) and type, little-endian.
constexpr size_t scg_size_record_header = 4;

// Low byte first: the bytes 0x18 0x00 give 24, and 0x03 0x01 give 0x0103.
unsigned short ReadLittle16(const unsigned char* bytes) {
    return static_cast<unsigned short>(bytes[0] | (bytes[1] << 8));
}

}  // namespace

// m_module is set in the initializer list, so the check below sees the name that was looked up.
// The warning is written once per adapter.
DeviceBP1048::DeviceBP1048(unsigned short address, TevDevice::Device::DeviceClass deviceClass,
                           AdapterFrame::Output output)
    : TevDevice::DeviceBP1048(address, deviceClass),
      m_module(ModuleKinds::Default().ModuleName("DeviceBP1048", address)),
      m_output(std::move(output)) {
    if (GetModuleOption() == nullptr) {
        VD_LOG(gp_logger, UtilityTool::Log::WARNING,
               "BP1048 at address %u has no module name: its requests and reports are dropped",
               static_cast<unsigned>(address));
    }
}

const char* DeviceBP1048::GetModuleOption() const {
    return m_module;
}

const AdapterFrame::CommandTable<DeviceBP1048::Model>& DeviceBP1048::Commands() {
    using AdapterFrame::Bind;
    using AdapterFrame::Key;
    // A function-local static, built on the first call and reused by every adapter. Word setters
    // take channel plus their key. DRC array setters take channel plus an array key of their
    // count. EQ filter setters take channel, filter_no and their key.
    static const AdapterFrame::CommandTable<Model> table(
        {// The attachment is the channel's parameter image.
         Bind("SetParameters", &Model::SetParameters, "channel"),
         Bind("GetParameters", &Model::GetParameters, "channel"),
         Bind("SetADCVolume", &Model::SetADCVolume, "channel", "left_right", "volume"),
#define TEV_WORD_COMMAND(name, family, index, type, key, conversion, check) \
    Bind(#name, &Model::name, "channel", #key),
         TEV_BP1048_WORD_SETTERS(TEV_WORD_COMMAND)
#undef TEV_WORD_COMMAND
#define TEV_DRC_ARRAY_COMMAND(name, index, type, key, count, conversion) \
    Bind(#name, &Model::name, "channel", Key(#key, count)),
             TEV_BP1048_DRC_ARRAY_SETTERS(TEV_DRC_ARRAY_COMMAND)
#undef TEV_DRC_ARRAY_COMMAND
#define TEV_EQ_FILTER_COMMAND(name, offset, type, key, conversion) \
    Bind(#name, &Model::name, "channel", "filter_no", #key),
                 TEV_BP1048_EQ_FILTER_SETTERS(TEV_EQ_FILTER_COMMAND)
#undef TEV_EQ_FILTER_COMMAND
        });
    return table;
}

bool DeviceBP1048::DispatchCommand(const char* module, const void* request, const void* data,
                                   size_t size) {
    // The adapter's own name is passed beside the request's module. With the table shared, that
    // name is what tells the master and slave adapters apart.
    return AdapterFrame::DispatchRequest<Model>(*this, GetModuleOption(), module, request, data,
                                                size, Commands());
}

ErrorCode DeviceBP1048::UploadConfig(const void* data, size_t length) {
    // A null body is accepted only when its length is 0: the loop is skipped and Success is
    // returned.
    if (data == nullptr && length > 0) {
        return TevDevProtocol::ErrorInvalidParameter;
    }
    const unsigned char* record = static_cast<const unsigned char*>(data);
    size_t remaining = length;
    while (remaining > 0) {
        // A record needs its whole header, and its length must cover the header and stay
        // inside the body; anything else is malformed and stops the upload.
        if (remaining < scg_size_record_header) {
            return TevDevProtocol::ErrorInvalidParameter;
        }
        // The length includes the header, so a record with a 20-byte image reads 24.
        const size_t size = ReadLittle16(record);
        // Below 4 the header would not fit, and at 0 the loop would never advance. Above
        // remaining, the record would run past the body.
        if (size < scg_size_record_header || size > remaining) {
            return TevDevProtocol::ErrorInvalidParameter;
        }
        const unsigned short type = ReadLittle16(record + 2);
        // The low byte is the channel: 0x0003 sets channel 3. A type like 0x0103 is stepped over
        // by its length.
        if ((type >> 8) == 0) {
            const ErrorCode result =
                SetParameters(static_cast<ChannelType>(type & 0xFF),
                              record + scg_size_record_header, size - scg_size_record_header);
            // The first failure ends the upload, and earlier records stay applied.
            if (result != TevDevProtocol::Success) {
                return result;
            }
        }
        record += size;
        remaining -= size;
    }
    return TevDevProtocol::Success;
}

// Describe supplies the notification name and the field list that AppendRecord reads from the raw
// record. The channel is added as an int key.
void DeviceBP1048::Report(Family family, ChannelType channel, const void* record) const {
    const char* module = GetModuleOption();
    if (module == nullptr) {
        return;
    }
    const FamilyDescription& description = Describe(family);
    Json::Value message = AdapterFrame::Notification(module, description.notification);
    message["channel"] = static_cast<Json::Int>(channel);
    AdapterFrame::AppendRecord(&message, description.fields, description.field_count, record);
    m_output.Send(message, nullptr, 0);
}

void DeviceBP1048::NotifySytemStatus(const SytemStatus& status, unsigned short) {
    const char* module = GetModuleOption();
    if (module == nullptr) {
        return;
    }
    size_t count = 0;
    const RecordField* fields = SystemStatusFields(&count);
    Json::Value message = AdapterFrame::Notification(module, "NotifySytemStatus");
    AdapterFrame::AppendRecord(&message, fields, count, &status);
    m_output.Send(message, nullptr, 0);
}

// Defines one override per family the model lists. Each forwards to Report with its Family value
// and ignores the address.
#define TEV_BP1048_DEFINE_ADAPTER_HOOK(family)                                     \
    void DeviceBP1048::Notify##family##Parameters(                                 \
        ChannelType channel, const family##Parameter& parameter, unsigned short) { \
        Report(Family::family, channel, &parameter);                               \
    }
TEV_BP1048_FAMILIES(TEV_BP1048_DEFINE_ADAPTER_HOOK)
#undef TEV_BP1048_DEFINE_ADAPTER_HOOK
