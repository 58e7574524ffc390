/*
 * Connects the OMAP-L138 effector model to the JSON command path. A static table maps request
 * names and keys to model operations; the compandor families are expanded from one macro, and
 * their curves are parsed by HandleCurve. UploadConfig splits a configuration body into settings
 * and a file image. SetChannelVolume turns a percentage into dB through the board's gain ranges
 * and writes it across the mixing matrix. The Notify hooks wrap the model's answers as
 * notifications on m_output.
 */
#include "VirtualDevice/src/DeviceEffectorOmapL138.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <utility>
#include <vector>

#include "VirtualDevice/src/MachineDynamic.h"
#include "effector_protocol/src/OmapL138Tables.h"

using TevDevProtocol::ErrorCode;
using TevDevice::OmapL138BoardCommand;

namespace {

// Configuration body: flags byte, header length (4 bytes), header, image length (4 bytes).
constexpr unsigned char scg_flag_header = 0x80;
// The header starts after the flags byte and the 4-byte header length: 1 + 4 = 5.
constexpr size_t scg_offset_header = 5;
constexpr size_t scg_size_length = 4;
// Settings header of version 0, offsets in the body.
constexpr size_t scg_offset_pga = 5;
// The PGA gain is the header's first byte (body offset 5) and the standby state its second; body
// byte 7 is not read.
constexpr size_t scg_offset_standby = 6;
// Five ranges of three signed bytes each (min, mid, max) start at body offset 8.
constexpr size_t scg_offset_ranges = 8;
constexpr size_t scg_count_ranges = 5;
// 8 + 3 * 5 - 5 = 18, so a version 0 header must reach the last range byte at body offset 22.
constexpr size_t scg_size_header_v0 = scg_offset_ranges + 3 * scg_count_ranges - scg_offset_header;

// The curve between 50 % and 100 %: sqrt(2) - 1 in single precision.
constexpr float scg_upper_span = 0.41421354f;

// Most significant byte first: 00 00 01 02 gives 258.
uint32_t ReadBig32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

// The compandor curve requests: source, point count, points of x and y reals.
template <TevDevProtocol::ErrorCode (TevDevice::DeviceEffectorOmapL138::*Curve)(
    TevDevice::VirtualEffector::Source, unsigned char, float*, float*)>
void HandleCurve(TevDevice::DeviceEffectorOmapL138& model, const Json::Value& request,
                 const void*, size_t) {
    // One handler serves every compandor family: the template parameter picks that family's curve
    // setter. A missing or unreadable source or point_count drops the request without calling the
    // model, and the attachment is ignored.
    TevDevice::VirtualEffector::Source source;
    unsigned char count = 0;
    if (!AdapterFrame::ReadKey(request, "source", &source) ||
        !AdapterFrame::ReadKey(request, "point_count", &count))
        return;
    // A zero count is refused before any point is read.
    if (count == 0) {
        puts("error: point_count is zero");
        return;
    }
    // The columns follow the order of the field list, so columns[0] holds the x values and
    // columns[1] the y values.
    std::vector<std::vector<float>> columns;
    if (!AdapterFrame::ReadObjects<float>(
            request, "points", "error: points is null", count, "error: point_count is error",
            "error: parse point",
            {{"x", "error: parse x-coordinate"}, {"y", "error: parse y-coordinate"}}, &columns))
        return;
    (model.*Curve)(source, count, columns[0].data(), columns[1].data());
}

// Pairs the board gain range that scales a volume channel's percentage with the mixing matrix
// element that receives the dB value. The table below is indexed by VolumeChannel, so its order
// must follow that enum.
struct VolumePath {
    OmapL138BoardCommand range;
    uint32_t element;
};
// By VolumeChannel.
constexpr VolumePath sg_volume_paths[] = {
    {TevDevice::BoardRangeHeadsetMusic, 0x300}, {TevDevice::BoardRangeHeadsetMic, 0x200},
    {TevDevice::BoardRangeHeadsetEffect, 4},    {TevDevice::BoardRangeBoxMusic, 0x300},
    {TevDevice::BoardRangeBoxMic, 0x200}};

}  // namespace

// Asks the board for each gain range from BoardRangeBoxMic to BoardRangeHeadsetEffect, relying on
// those values being consecutive. Until a range is reported with a nonzero min or max,
// SetChannelVolume refuses its channel.
DeviceEffectorOmapL138::DeviceEffectorOmapL138(AdapterFrame::Output output)
    : m_output(std::move(output)) {
    for (unsigned char range = TevDevice::BoardRangeBoxMic;
         range <= TevDevice::BoardRangeHeadsetEffect; ++range)
        GetOutputGainRange(static_cast<OmapL138BoardCommand>(TevDevice::BoardGet | range));
}

const char* DeviceEffectorOmapL138::ModuleName() {
    return VDProtocol::Command::cg_module_options[VDProtocol::Command::ModuleOmapL138];
}

const AdapterFrame::CommandTable<DeviceEffectorOmapL138::Model>&
DeviceEffectorOmapL138::Commands() {
    using AdapterFrame::Bind;
    using AdapterFrame::Custom;
    // Built once, on the first call. Each compandor family adds seven requests: switch, gain,
    // attack, release, the curve through HandleCurve, and saving and activating a curve module.
    // Entries with no key, such as GetIP, take nothing from the request.
    static const AdapterFrame::CommandTable<Model> table({
        Bind("GetSoftVersion", &Model::GetSoftVersion),
        Bind("GetIP", &Model::GetIP),
        Bind("SetAnalogGain", &Model::SetAnalogGain, "source", "gain"),
        Bind("SetDigitalGain", &Model::SetDigitalGain, "source", "gain"),
        Bind("SetMute", &Model::SetMute, "source", "on_off"),
        Bind("SetLowCutSwitch", &Model::SetLowCutSwitch, "source", "on_off"),
        Bind("SetLowCutFreqPoint", &Model::SetLowCutFreqPoint, "source", "freq"),
#define TEV_COMPANDOR_COMMANDS(family, function)                                          \
    Bind("Set" #family "Switch", &Model::Set##family##Switch, "source", "on_off"),        \
        Bind("Set" #family "Gain", &Model::Set##family##Gain, "source", "gain"),          \
        Bind("Set" #family "Attack", &Model::Set##family##Attack, "source", "attack"),    \
        Bind("Set" #family "Release", &Model::Set##family##Release, "source", "release"), \
        Custom<Model>("Set" #family "Curve", &HandleCurve<&Model::Set##family##Curve>),   \
        Bind("Save" #family "CurveModule", &Model::Save##family##CurveModule, "source",   \
             "module_id"),                                                                \
        Bind("Activate" #family "CurveModule", &Model::Activate##family##CurveModule,     \
             "source", "module_id"),
        TEV_EFFECTOR_COMPANDORS(TEV_COMPANDOR_COMMANDS)
#undef TEV_COMPANDOR_COMMANDS
        Bind("SetEQSwitch", &Model::SetEQSwitch, "source", "on_off"),
        Bind("SetEQBandSwitch", &Model::SetEQBandSwitch, "source", "band_id", "on_off"),
        Bind("SetEQBandFilterType", &Model::SetEQBandFilterType, "source", "band_id",
             "filter_type"),
        Bind("SetEQBandBoost", &Model::SetEQBandBoost, "source", "band_id", "boost"),
        Bind("SetEQBandFreq", &Model::SetEQBandFreq, "source", "band_id", "freq"),
        Bind("SetEQBandQFactor", &Model::SetEQBandQFactor, "source", "band_id", "q_factor"),
        Bind("SetDelaySwitch", &Model::SetDelaySwitch, "source", "on_off"),
        Bind("SetDelay", &Model::SetDelay, "source", "channel", "samples"),
        Bind("SetLimiterSwitch", &Model::SetLimiterSwitch, "source", "on_off"),
        Bind("SetLimiterLevel", &Model::SetLimiterLevel, "source", "level"),
        Bind("SetMixingMatrix", &Model::SetMixingMatrix, "source", "element", "signal"),
        Bind("SetSPDIFMonitorGain", &Model::SetSPDIFMonitorGain, "gain"),
        Bind("SetSPDIFMonitorLine", &Model::SetSPDIFMonitorLine, "line"),
        Bind("SetDryRecordingChannelGain", &Model::SetDryRecordingChannelGain, "channel", "mic",
             "gain"),
        Bind("SetAudioOutputSwitch", &Model::SetAudioOutputSwitch, "source", "on_off"),
        Bind("SetPhaseReversalSwitch", &Model::SetPhaseReversalSwitch, "source", "on_off"),
        Bind("SetReverberatorSwitch", &Model::SetReverberatorSwitch, "on_off"),
        Bind("SetReverberatorModel", &Model::SetReverberatorModel, "reverb_model"),
        Bind("SetReverberatorPreDelay", &Model::SetReverberatorPreDelay, "time"),
        Bind("SetReverberatorTime", &Model::SetReverberatorTime, "time"),
        Bind("SetReverberatorSend", &Model::SetReverberatorSend, "input_send", "quantity"),
        Bind("SetExciterSwitch", &Model::SetExciterSwitch, "on_off"),
        Bind("SetExciterSend", &Model::SetExciterSend, "mic", "quantity"),
        Bind("SaveExciterCoefficientModule", &Model::SaveExciterCoefficientModule, "module_id"),
        Bind("ActivateExciterCoefficientModule", &Model::ActivateExciterCoefficientModule,
             "module_id"),
        Bind("DownloadFile", &Model::DownloadFile, "file_name"),
        // The request's attachment is the file.
        Bind("UploadFile", &Model::UploadFile),
        Bind("SetPGA2505Gain", &Model::SetPGA2505Gain, "gain"),
        Bind("GetPGA2505Gain", &Model::GetPGA2505Gain),
        Bind("SetOutputGainRange", &Model::SetOutputGainRange, "gain_type", "min_value",
             "mid_value", "max_value"),
        Bind("GetOutputGainRange", &Model::GetOutputGainRange, "gain_type"),
        Bind("SetPowerStandbyState", &Model::SetPowerStandbyState, "state"),
        Bind("GetPowerStandbyState", &Model::GetPowerStandbyState),
        Bind("SetOpticalInputOption", &Model::SetOpticalInputOption, "option"),
        Bind("GetOpticalInputOption", &Model::GetOpticalInputOption),
        Bind("PowerOff", &Model::PowerOff, "target"),
        Bind("GetVersion", &Model::GetVersion, "target"),
    });
    return table;
}

bool DeviceEffectorOmapL138::DispatchCommand(const char* module, const void* request,
                                             const void* data, size_t size) {
    return AdapterFrame::DispatchRequest<Model>(*this, ModuleName(), module, request, data, size,
                                                Commands());
}

ErrorCode DeviceEffectorOmapL138::UploadConfig(const void* data, size_t length) {
    const unsigned char* body = static_cast<const unsigned char*>(data);
    if (body == nullptr || length < 1)
        return TevDevProtocol::ErrorInvalidParameter;
    if ((body[0] & scg_flag_header) == 0)
        return UploadFile(body, length);
    // Every stated length is checked against the body before anything is applied or sent.
    if (length < scg_offset_header + scg_size_length)
        return TevDevProtocol::ErrorInvalidParameter;
    // The body is at least 9 bytes here, so the subtraction cannot wrap. H must leave room for the
    // image length after the header.
    const uint64_t header = ReadBig32(body + 1);
    if (header > length - scg_offset_header - scg_size_length)
        return TevDevProtocol::ErrorInvalidParameter;
    // For example, H = 18 puts the image length at body offset 23 and the image at 27.
    const size_t image_at = scg_offset_header + static_cast<size_t>(header) + scg_size_length;
    const uint64_t image = ReadBig32(body + image_at - scg_size_length);
    if (image > length - image_at)
        return TevDevProtocol::ErrorInvalidParameter;
    const unsigned version = body[0] & 0x7F;
    if (version == 0) {
        // A short version 0 header is refused before any setting is sent.
        if (header < scg_size_header_v0)
            return TevDevProtocol::ErrorInvalidParameter;
        // The settings go out before the image, and their results are not checked.
        SetPGA2505Gain(body[scg_offset_pga]);
        SetPowerStandbyState(body[scg_offset_standby]);
        for (size_t i = 0; i < scg_count_ranges; ++i) {
            const unsigned char* range = body + scg_offset_ranges + 3 * i;
            // Ranges are numbered 1 to 5 in header order. Bytes are taken as signed, so 0xF6 gives
            // -10.
            SetOutputGainRange(static_cast<OmapL138BoardCommand>(i + 1),
                               static_cast<signed char>(range[0]),
                               static_cast<signed char>(range[1]),
                               static_cast<signed char>(range[2]));
        }
    } else {
        // Any other version skips the settings but still uploads its image.
        printf("unsupport config file version %d\n", static_cast<int>(version));
    }
    return UploadFile(body + image_at, static_cast<size_t>(image));
}

// Maps a percentage to tenths of a dB on a square-root curve: mid at 50 %, max at 100 %, and
// approaching min near 0 %. Exactly 0 gives zero * 10. Example with min -40, mid -10, max 0: 25 %
// gives -40 + 30 * 0.707 = -18.79 dB, returned as -187. 75 % gives -10 + 10 / 0.4142 * 0.2247 =
// -4.57 dB, returned as -45.
short DeviceEffectorOmapL138::PercentToDB(signed char percent, signed char zero, signed char min,
                                          signed char mid, signed char max) {
    // Out-of-range input is clamped, so -5 acts as 0 and 120 as 100.
    const int p = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    if (p == 0)
        return static_cast<short>(zero * 10);
    const float s = sqrtf(static_cast<float>(p) / 50.0f);
    float level;
    if (p <= 50)
        level = static_cast<float>(min) + static_cast<float>(mid - min) * s;
    else
        level = static_cast<float>(mid) +
                static_cast<float>(max - mid) / scg_upper_span * (s - 1.0f);
    // The cast truncates toward zero rather than rounding: -187.9 becomes -187.
    return static_cast<short>(static_cast<int>(level * 10.0f));
}

// Converts a percentage to dB through the channel's board gain range. That one value is then
// written to the channel's mixing matrix element on several outputs.
int DeviceEffectorOmapL138::SetChannelVolume(VolumeChannel channel, unsigned char percent) {
    if (channel > BoxMicrophone)
        return TevDevProtocol::ErrorInvalidParameter;
    const VolumePath& path = sg_volume_paths[channel];
    signed char min = 0, mid = 0, max = 0;
    GetGainRange(path.range, &min, &mid, &max);
    if (min == 0 && max == 0)
        return TevDevProtocol::ErrorInvalidParameter;  // the board has not reported it yet
    const signed char clamped = static_cast<signed char>(percent > 100 ? 100 : percent);
    // PercentToDB works in tenths, so 0 % always gives -90.0 dB, and -45 becomes -4.5.
    const float db = PercentToDB(clamped, -90, min, mid, max) / 10.0f;
    // Output offsets from Output0. HeadsetEffect takes only the first five, leaving offset 3
    // untouched.
    static const uint32_t outputs[] = {0, 1, 2, 5, 6, 3};
    const size_t count = channel == HeadsetEffect ? 5 : 6;
    for (size_t i = 0; i < count; ++i) {
        const int result = SetMixingMatrix(static_cast<Source>(Output0 + outputs[i]),
                                           static_cast<MixingMatrix>(path.element), db);
        // The first failing write ends the loop, and outputs already written keep the new level.
        if (result != TevDevProtocol::Success)
            return result;
    }
    return TevDevProtocol::Success;
}

// Every notification below is sent through here to m_output.
void DeviceEffectorOmapL138::Send(const Json::Value& message, const void* data,
                                  size_t size) const {
    m_output.Send(message, data, size);
}

// Each answer carries the name of the request it answers, here GetSoftVersion, so a client can
// pair them.
void DeviceEffectorOmapL138::NotifySoftwareVersion(const char* version) {
    Json::Value message = AdapterFrame::Notification(ModuleName(), "GetSoftVersion");
    message["version"] = version;
    Send(message);
}

void DeviceEffectorOmapL138::NotifyGetIP(const char* ip) {
    Json::Value message = AdapterFrame::Notification(ModuleName(), "GetIP");
    message["ip"] = ip;
    Send(message);
}

void DeviceEffectorOmapL138::NotifyDspVersion(const char* version) {
    Json::Value message = AdapterFrame::Notification(ModuleName(), "DspVersion");
    message["version"] = version;
    Send(message);
}

// Writes one key per input level, named by the OmapL138 table, so levels must hold
// kInputLevelCount bytes.
void DeviceEffectorOmapL138::NotifyDspInputLevel(const unsigned char* levels) {
    Json::Value message = AdapterFrame::Notification(ModuleName(), "DspInputLevel");
    for (size_t i = 0; i < TevDevice::OmapL138::kInputLevelCount; ++i)
        message[TevDevice::OmapL138::kInputLevelNames[i]] = levels[i];
    Send(message);
}

// The same layout for the output levels, with kOutputLevelCount bytes.
void DeviceEffectorOmapL138::NotifyDspOutputLevel(const unsigned char* levels) {
    Json::Value message = AdapterFrame::Notification(ModuleName(), "DspOutputLevel");
    for (size_t i = 0; i < TevDevice::OmapL138::kOutputLevelCount; ++i)
        message[TevDevice::OmapL138::kOutputLevelNames[i]] = levels[i];
    Send(message);
}

void DeviceEffectorOmapL138::NotifyDownloadFile(DownloadStatus status, const void* data,
                                                size_t size) {
    Json::Value message = AdapterFrame::Notification(ModuleName(), "DownloadFile");
    message["status"] = static_cast<Json::Int>(status);
    // A null data pointer sends no attachment, whatever size says.
    Send(message, data, data != nullptr ? size : 0);
}

void DeviceEffectorOmapL138::NotifyUploadFile(DownloadStatus status) const {
    Json::Value message = AdapterFrame::Notification(ModuleName(), "UploadFile");
    // The upload status value goes out under the key percent.
    message["percent"] = static_cast<Json::Int>(status);
    Send(message);
}

void DeviceEffectorOmapL138::NotifyUploadFileResult(DownloadStatus status) const {
    Json::Value message = AdapterFrame::Notification(ModuleName(), "UploadFileResult");
    message["result"] = static_cast<Json::Int>(status);
    Send(message);
}

void DeviceEffectorOmapL138::NotifyPGA2505Gain(unsigned char gain) {
    Json::Value message = AdapterFrame::Notification(ModuleName(), "GetPGA2505Gain");
    message["gain"] = gain;
    Send(message);
}

void DeviceEffectorOmapL138::NotifyOutputGainRange(OmapL138BoardCommand command,
                                                   signed char min, signed char mid,
                                                   signed char max) {
    Json::Value message = AdapterFrame::Notification(ModuleName(), "GetOutputGainRange");
    // The range command goes out as its number. The bounds are signed, so negative limits stay
    // negative.
    message["gain_type"] = static_cast<unsigned>(command);
    message["min_value"] = min;
    message["mid_value"] = mid;
    message["max_value"] = max;
    Send(message);
}

void DeviceEffectorOmapL138::NotifyPowerStandbyState(unsigned char state) {
    Json::Value message = AdapterFrame::Notification(ModuleName(), "GetPowerStandbyState");
    message["state"] = state;
    Send(message);
}

void DeviceEffectorOmapL138::NotifyOpticalInputOption(unsigned char option) {
    Json::Value message = AdapterFrame::Notification(ModuleName(), "GetOpticalInputOption");
    message["option"] = option;
    Send(message);
}

// Sends the version answer first. FPGA, ARM and DSP versions are then also passed on as a
// query-device record.
void DeviceEffectorOmapL138::NotifyGetVersion(Version version, const char* text) {
    Json::Value message = AdapterFrame::Notification(ModuleName(), "GetVersion");
    message["target"] = static_cast<Json::UInt>(version);
    message["version"] = text;
    Send(message);
    // Versions 1 to 3 also answer the call service's discovery, as a query-device record.
    static const char* const names[] = {nullptr, "FPGA", "ARM", "DSP"};
    // Any other version stops here, which also keeps the null names[0] from being used.
    if (version < VersionFPGA || version > VersionDSP)
        return;
    VDProtocol::Command::QueryDevice record;
    // Zeroing first leaves product terminated after strncpy's size - 1 bytes and pads a short
    // version with zeros.
    memset(&record, 0, sizeof(record));
    strncpy(record.product, names[version], sizeof(record.product) - 1);
    // At most 32 bytes: a text that fills the field carries no NUL.
    memcpy(record.version, text, strnlen(text, sizeof(record.version)));
    // The call payload is two zero bytes followed by the raw record.
    unsigned char call[MachineDynamic::scm_size_call_query_device] = {0, 0};
    memcpy(call + 2, &record, sizeof(record));
    m_output.Call(call, sizeof(call));
}
