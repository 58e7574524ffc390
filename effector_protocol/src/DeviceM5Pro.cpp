/*
 * Builds one M5Pro frame per operation and sends it, then decodes the module's answers into the
 * hooks. The rows of TEV_M5PRO_OPERATIONS expand through the shape macros into small methods that
 * check or encode their arguments and pass data bytes to WriteData, which frames them with
 * M5ProCodec::Encode and writes them on link command scm_command. Incoming frames on that command
 * are decoded by DispatchNotify: system-manager answers go to TransNotifyGetSystemManager, and
 * other modules reach their hook only after kBlockRules accepts the block length. No state is kept
 * between calls.
 */
#include "effector_protocol/src/DeviceM5Pro.h"

#include <stdio.h>
#include <string.h>

namespace TevDevice {

using TevDevProtocol::ErrorCode;
using namespace M5Pro;

namespace {

// Direction bytes put first in every frame header: set for the operations that change a value,
// query for those that ask the module to report one.
constexpr unsigned char scg_set = M5ProCodec::DirectionSet;
constexpr unsigned char scg_query = M5ProCodec::DirectionQuery;

// System-manager commands that the hand-written operations and the answers use.
constexpr unsigned char scg_command_mode_name = 0;
constexpr unsigned char scg_command_sys_auth_pwd = 4;
constexpr unsigned char scg_command_keyboard_lock_pwd = 5;
constexpr unsigned char scg_command_download = 15;
constexpr unsigned char scg_command_device_id = 0x40;
// Answers of these commands are texts shorter than these many bytes.
constexpr size_t scg_limit_mode_name = 21;
// An answer must be shorter than its limit, so the zeroed copy in TransNotifyGetSystemManager
// always keeps at least one trailing zero; a longer answer is dropped.
constexpr size_t scg_limit_device_id = 9;
// The mode-name text "%d-%s" holds at most 33 characters.
constexpr size_t scg_max_mode_text = 33;
// The mode name's characters are sent 0x20 lower.
constexpr unsigned char scg_mode_name_shift = 0x20;

// Which system value each two-byte answer carries.
struct SystemAnswer {
    unsigned char command;
    DeviceM5Pro::SystemManager value;
};
// Looked up linearly by command in TransNotifyGetSystemManager; the commands are all distinct, so
// order does not matter, and a two-byte answer to an unlisted command is dropped.
constexpr SystemAnswer scg_system_answers[] = {
    {3, DeviceM5Pro::MusicInputGain},  {7, DeviceM5Pro::MainGuitarLevel},
    {8, DeviceM5Pro::Aux1GuitarLevel}, {9, DeviceM5Pro::Aux2GuitarLevel},
    {10, DeviceM5Pro::SurGuitarLevel}, {12, DeviceM5Pro::AuthorisationMode},
    {14, DeviceM5Pro::MusicInputPort}, {0x20, DeviceM5Pro::MusicVolume},
    {0x21, DeviceM5Pro::MicVolume},    {0x22, DeviceM5Pro::EffectVolume},
    {6, DeviceM5Pro::GuitarVolume},
};

}  // namespace

DeviceM5Pro::DeviceM5Pro(unsigned short address) : Device(address) {}

// ---------------------------------------------------------------------------------------------
// The operations of the rows

#define TEV_M5PRO_DEFINE(shape, ...) TEV_M5PRO_DEFINE_##shape(__VA_ARGS__)
// The row is a function-local constant per operation; its last field marks two-byte values by the
// parameter type, and the value is widened to unsigned so SetValue and EncodeByteSetter see one
// signature for every type.
#define TEV_M5PRO_DEFINE_Value(name, module, command, type, maximum)                     \
    ErrorCode DeviceM5Pro::name(type value) const {                                      \
        static constexpr Description::ByteSetter row = {#name, module, command, maximum, \
                                                        sizeof(type) == 2};              \
        return SetValue(row, static_cast<unsigned>(value));                              \
    }
// Numbered rows send the item number with the value, laid out by SetNumbered; a two-byte value is
// never used here, since the row's last field is false.
#define TEV_M5PRO_DEFINE_Numbered(name, module, command, maximum)                                \
    ErrorCode DeviceM5Pro::name(unsigned char number, unsigned char value) const {               \
        static constexpr Description::ByteSetter row = {#name, module, command, maximum, false}; \
        return SetNumbered(row, number, value);                                                  \
    }
#define TEV_M5PRO_DEFINE_EqRecord(name, module, command)                                   \
    ErrorCode DeviceM5Pro::name(unsigned char a, unsigned char b, unsigned short c,        \
                                unsigned char d, unsigned char e, unsigned char f) const { \
        return SetEqRecord(module, command, a, b, c, d, e, f);                             \
    }
// The row's module is 0 only as a placeholder: SetOutput replaces it with the chosen output and
// swaps in command78 for the auxiliary outputs.
#define TEV_M5PRO_DEFINE_Output(name, type, command69, command78, maximum, outputs) \
    ErrorCode DeviceM5Pro::name(M5ProEfiModule output, type value) const {          \
        static constexpr OutputSetter row = {                                       \
            {#name, 0, command69, maximum, sizeof(type) == 2}, command78, outputs}; \
        return SetOutput(row, output, static_cast<unsigned>(value));                \
    }
// Same mask check as SetOutput: output above 15 is refused before shifting the mask, and a clear
// bit refuses the output; the output itself becomes the frame's module.
#define TEV_M5PRO_DEFINE_OutputEq(name, command69, command78, outputs)                   \
    ErrorCode DeviceM5Pro::name(M5ProEfiModule output, unsigned char a, unsigned char b, \
                                unsigned short c, unsigned char d, unsigned char e,      \
                                unsigned char f) const {                                 \
        if (output > 15 || ((outputs >> output) & 1u) == 0)                              \
            return TevDevProtocol::ErrorInvalidParameter;                                \
        const bool aux = output == EfiAuxOut1 || output == EfiAuxOut2;                   \
        return SetEqRecord(output, aux ? command78 : command69, a, b, c, d, e, f);       \
    }
// A query carries two zero data bytes; the answer arrives later through DispatchNotify.
#define TEV_M5PRO_DEFINE_Query(name, module, command)                \
    ErrorCode DeviceM5Pro::name() const {                            \
        return WriteDataCommand({scg_query, module, command}, 0, 0); \
    }
// The argument is checked inclusively, so maximum itself is allowed, and goes out as the first
// data byte.
#define TEV_M5PRO_DEFINE_QueryArg(name, module, command, maximum)           \
    ErrorCode DeviceM5Pro::name(unsigned char argument) const {             \
        if (argument > maximum)                                             \
            return TevDevProtocol::ErrorInvalidParameter;                   \
        return WriteDataCommand({scg_query, module, command}, argument, 0); \
    }
// Sends a fixed set frame whose first data byte is the row's constant.
#define TEV_M5PRO_DEFINE_Fixed(name, module, command, byte)           \
    ErrorCode DeviceM5Pro::name() const {                             \
        return WriteDataCommand({scg_set, module, command}, byte, 0); \
    }
// Expands every row into a definition; the header expands the same table into declarations, so
// each shape's parameters here must match its declaration macro.
TEV_M5PRO_OPERATIONS(TEV_M5PRO_DEFINE)

ErrorCode DeviceM5Pro::SetValue(const Description::ByteSetter& setter, unsigned value) const {
    // Two data bytes are always sent, even for one-byte types; EncodeByteSetter fills both, and
    // any error it returns is passed back without sending.
    unsigned char data[2];
    const ErrorCode result = Description::EncodeByteSetter(setter, value, data);
    if (result != TevDevProtocol::Success)
        return result;
    return WriteData({scg_set, setter.module, setter.command}, data, sizeof(data));
}

ErrorCode DeviceM5Pro::SetOutput(const OutputSetter& row, M5ProEfiModule output,
                                 unsigned value) const {
    // The output > 15 test keeps the shift within the 16-bit mask, e.g. output 7 passes only if
    // bit 7 of outputs is set.
    if (output > 15 || ((row.outputs >> output) & 1u) == 0)
        return TevDevProtocol::ErrorInvalidParameter;
    // A copy, so the static row keeps its placeholder module for the next call.
    Description::ByteSetter setter = row.setter;
    setter.module = output;
    if (output == EfiAuxOut1 || output == EfiAuxOut2)
        setter.command = row.command_aux;
    return SetValue(setter, value);
}

ErrorCode DeviceM5Pro::SetNumbered(const Description::ByteSetter& setter, unsigned char number,
                                   unsigned value) const {
    unsigned char value_bytes[2];
    const ErrorCode result = Description::EncodeByteSetter(setter, value, value_bytes);
    if (result != TevDevProtocol::Success)
        return result;
    // Layout (number, 0, low byte, high byte): number 3 with an encoded value 0x0105 sends 03 00
    // 05 01.
    const unsigned char data[4] = {number, 0, value_bytes[0], value_bytes[1]};
    return WriteData({scg_set, setter.module, setter.command}, data, sizeof(data));
}

// Sends 12 data bytes; for example c = 0x1234 puts 0x34 then 0x12 at offsets 4 and 5, and the
// other five values each get a zero high byte.
ErrorCode DeviceM5Pro::SetEqRecord(unsigned char module, unsigned char command, unsigned char a,
                                   unsigned char b, unsigned short c, unsigned char d,
                                   unsigned char e, unsigned char f) const {
    // Six little-endian words; only c uses its high byte.
    const unsigned char data[12] = {
        a, 0, b, 0, static_cast<unsigned char>(c & 0xFF), static_cast<unsigned char>(c >> 8), d, 0,
        e, 0, f, 0};
    return WriteData({scg_set, module, command}, data, sizeof(data));
}

// ---------------------------------------------------------------------------------------------
// The system-manager operations whose data are not one value

ErrorCode DeviceM5Pro::SetPassword(unsigned char command, const unsigned char* password,
                                   size_t length) const {
    // Only null or empty input is refused here; the bytes go out as given, with no terminator, and
    // a password too long for a frame fails in Encode.
    if (password == nullptr || length == 0)
        return TevDevProtocol::ErrorInvalidParameter;
    return WriteData({scg_set, ModSystemManager, command}, password, length);
}

ErrorCode DeviceM5Pro::SysMgrSetSysAuthPwd(const unsigned char* password, size_t length) const {
    return SetPassword(scg_command_sys_auth_pwd, password, length);
}

ErrorCode DeviceM5Pro::SysMgrSetKeyboardLockPwd(const unsigned char* password,
                                                size_t length) const {
    return SetPassword(scg_command_keyboard_lock_pwd, password, length);
}

ErrorCode DeviceM5Pro::SysMgrSetDevModeName(unsigned char index, const char* name,
                                            size_t length) const {
    if (index > 9 || name == nullptr || length < 1 || length > scm_max_length_name)
        return TevDevProtocol::ErrorInvalidParameter;
    // The name ends at its first zero or after `length` bytes, whichever comes first; the text
    // is cut to its 33 characters.
    char text[scg_max_mode_text + 1];
    const int name_length = static_cast<int>(strnlen(name, length));
    // index + 1 prints as 1 to 10, so the prefix is at most "10-" and with 30 name characters the
    // text fills exactly 33; index 0 and "Pop" give "1-Pop".
    snprintf(text, sizeof(text), "%d-%.*s", index + 1, name_length, name);
    unsigned char data[scm_size_mode_name] = {};
    // Only the first 22 characters reach the data, so longer texts are cut there.
    const size_t used = strnlen(text, scm_size_mode_name);
    // Each character is lowered by 0x20 ('1', 0x31, becomes 0x11); the zero padding after the text
    // is left at zero, not shifted.
    for (size_t i = 0; i < used; ++i)
        data[i] =
            static_cast<unsigned char>(static_cast<unsigned char>(text[i]) - scg_mode_name_shift);
    // The full 22 bytes are sent whatever the text length.
    return WriteData({scg_set, ModSystemManager, scg_command_mode_name}, data, sizeof(data));
}

ErrorCode DeviceM5Pro::SysMgrDownloadSetting2Dev(unsigned char index, const void* data,
                                                 size_t n) const {
    // Null data is allowed only for an empty block, which still sends the index and its zero byte.
    if (n > scm_max_size_download || (data == nullptr && n != 0))
        return TevDevProtocol::ErrorInvalidParameter;
    unsigned char payload[2 + scm_max_size_download];
    payload[0] = index;
    payload[1] = 0;
    if (n != 0)
        memcpy(payload + 2, data, n);
    // The frame of n + 2 data bytes must fit the encode buffer: Encode refuses more than 247.
    return WriteData({scg_set, ModSystemManager, scg_command_download}, payload, n + 2);
}

// ---------------------------------------------------------------------------------------------
// Sending

ErrorCode DeviceM5Pro::WriteDataCommand(const M5ProInfo& info, unsigned char a,
                                        unsigned char b) const {
    const unsigned char data[2] = {a, b};
    return WriteData(info, data, sizeof(data));
}

ErrorCode DeviceM5Pro::WriteData(const M5ProInfo& info, const void* data, size_t n) const {
    // size goes in as the buffer's capacity and comes back as the encoded frame length that Write
    // sends.
    unsigned char frame[M5ProCodec::scm_size_encode_buffer];
    size_t size = sizeof(frame);
    const ErrorCode result = M5ProCodec::Encode(info, data, n, frame, size);
    if (result != TevDevProtocol::Success)
        return result;
    // Untracked, and always as indexed fragments.
    return Write(scm_command, false, frame, size, false, true);
}

// ---------------------------------------------------------------------------------------------
// Receiving

bool DeviceM5Pro::DispatchNotify(const TevDevProtocol::Base::Command& command, const void* data,
                                 size_t length) {
    // Frames on other link commands are left unconsumed (false) for the caller.
    if (command.code != scm_command)
        return false;
    M5ProInfo info;
    unsigned char block[M5ProCodec::scm_max_size_data];
    size_t n = sizeof(block);
    // A frame that fails to decode is also reported as not consumed.
    if (M5ProCodec::Decode(data, length, info, block, n) != TevDevProtocol::Success)
        return false;
    // The system manager is handled before the range check below, since modules from
    // ModSystemManager upward have no kBlockRules entry.
    if (info.module == ModSystemManager) {
        TransNotifyGetSystemManager(info.command, block, n);
        return true;
    }
    // Frames with an out-of-range module or a length the rule refuses are still consumed, but no
    // hook runs.
    if (info.module >= ModSystemManager || !kBlockRules[info.module].Accepts(n))
        return true;
    switch (info.module) {
        case ModMusic:
            NotifyGetModuleMusic(block, n);
            break;
        case ModMic:
            NotifyGetModuleMic(block, n);
            break;
        case ModMusicDeq: {
            ModuleMusicDeq record;
            // The copy reads a fixed 74 bytes whatever n is, so this module's length rule must
            // accept only blocks at least that long.
            memcpy(record.bytes, block, sizeof(record.bytes));
            NotifyGetModuleMusicDeq(&record);
            break;
        }
        case ModMicDeq: {
            ModuleMicDeq record;
            // Likewise a fixed 122 bytes, bounded only by the length rule above.
            memcpy(record.bytes, block, sizeof(record.bytes));
            NotifyGetModuleMicDeq(&record);
            break;
        }
        case ModEcho:
            NotifyGetModuleEchoEffect(block, n);
            break;
        case ModReverb:
            NotifyGetModuleReverbEffect(block, n);
            break;
        case ModMainOut:
            NotifyGetModuleMainOut(block, n);
            break;
        case ModAuxOut1:
        case ModAuxOut2:
            // Both auxiliary outputs share one hook; the module number tells the adapter which.
            NotifyGetModuleAuxOut(static_cast<M5ProEfiModule>(info.module), block, n);
            break;
        case ModSurOut:
            NotifyGetModuleSurOut(block, n);
            break;
        default:
            break;
    }
    return true;
}

void DeviceM5Pro::TransNotifyGetSystemManager(unsigned char command, const void* data, size_t n) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // The texts may come without a terminating zero: hand on a terminated copy of the frame's
    // data only.
    if (command == scg_command_mode_name && n < scg_limit_mode_name) {
        char name[scg_limit_mode_name] = {};
        memcpy(name, bytes, n);
        NotifyGetDeviceModeName(name);
        return;
    }
    if (command == scg_command_device_id && n < scg_limit_device_id) {
        unsigned char id[scg_limit_device_id] = {};
        memcpy(id, bytes, n);
        NotifyGetDeviceID(id);
        return;
    }
    // Every other answer is one little-endian word: bytes 0x34 0x12 give 0x1234; other lengths,
    // and mode-name or ID answers at or over their limit, are dropped.
    if (n != 2)
        return;
    for (const SystemAnswer& answer : scg_system_answers) {
        if (answer.command == command) {
            NotifyGetSystemManager(answer.value,
                                   static_cast<unsigned short>(bytes[0] | (bytes[1] << 8)));
            return;
        }
    }
}

}  // namespace TevDevice
