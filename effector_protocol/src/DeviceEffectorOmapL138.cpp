/*
 * Drives the OMAP-L138 effector board on three link codes: parameter and transfer packets on
 * kCodeSystem, board management on kCodeBoard, and panel lights on kCodeLight. Most setters find a
 * description row by name and target, encode the value through it and send it acknowledged,
 * shifting the sub-function or selector byte for bands, channels and sends. Mixing cells are
 * cached under m_lock_mixing and sent as m_mixing_ready allows; later changes wait until the board
 * echoes a mixing packet. Downloads and uploads are packet chains numbered down to 0, whose packet
 * carries a SHA-256 digest. Their state sits under m_lock_transfer, and reports are delivered
 * after the lock is released.
 */
#include "effector_protocol/src/DeviceEffectorOmapL138.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "UtilityTool/Sha256.h"
#include "effector_protocol/src/GzipTar.h"
#include "base_protocol/src/TickCount.h"
#include "effector_protocol/src/OmapL138Tables.h"

namespace TevDevice {

using TevDevProtocol::ErrorCode;
using namespace OmapL138;

namespace {

// A SHA-256 digest is 32 bytes, so a digest packet is 35 bytes with its 3-byte header.
constexpr size_t scg_size_digest = UtilityTool::scg_size_sha256;
// 'A' packet: kind, packet number (big-endian), data or, for packet 0, the digest.
constexpr size_t scg_size_transfer_header = 3;
// Result packets 'D' and 'E' carry their result in byte 4.
constexpr size_t scg_offset_result = 4;
// Level reports: kind '1', selector, two bytes, then the levels.
constexpr size_t scg_offset_levels = 4;
constexpr unsigned char scg_levels_input = 0x22;
constexpr unsigned char scg_levels_output = 0x24;

// A text of the payload from `offset`, read only within the payload: it may lack its NUL.
std::string TextAt(const unsigned char* data, size_t length, size_t offset) {
    // An offset at or past the end yields an empty string, so a one-byte reply gives an empty text
    // instead of a read past the payload.
    if (offset >= length)
        return std::string();
    const char* text = reinterpret_cast<const char*>(data + offset);
    // strnlen stops at the payload's end: with length 6 and offset 1, a text without a NUL gives
    // at most 5 characters.
    return std::string(text, strnlen(text, length - offset));
}

template <class Value>
ErrorCode Encode(const Description::PacketSetter& row, unsigned char target, Value value,
                 unsigned char out[Description::kPacketMaxLength], size_t* length) {
    // Resolved at compile time: floats use the float overload of EncodePacket, and any integer,
    // bool or enumeration widens to long long, so Switch On is encoded from 1.
    if constexpr (std::is_floating_point<Value>::value)
        return Description::EncodePacket(row, target, static_cast<float>(value), out, length);
    else
        return Description::EncodePacket(row, target, static_cast<long long>(value), out, length);
}

unsigned short ReadBig16(const unsigned char* at) {
    // High byte first: bytes 01 02 give 258.
    return static_cast<unsigned short>((at[0] << 8) | at[1]);
}

}  // namespace

// These fifteen atomics are static, so every instance shares one cache. Each starts at 0 until a
// successful set or a board report stores a range, and readers on any thread need no lock.
std::atomic<signed char> DeviceEffectorOmapL138::sm_min_box_mic{0};
std::atomic<signed char> DeviceEffectorOmapL138::sm_mid_box_mic{0};
std::atomic<signed char> DeviceEffectorOmapL138::sm_max_box_mic{0};
std::atomic<signed char> DeviceEffectorOmapL138::sm_min_box_music{0};
std::atomic<signed char> DeviceEffectorOmapL138::sm_mid_box_music{0};
std::atomic<signed char> DeviceEffectorOmapL138::sm_max_box_music{0};
std::atomic<signed char> DeviceEffectorOmapL138::sm_min_headset_mic{0};
std::atomic<signed char> DeviceEffectorOmapL138::sm_mid_headset_mic{0};
std::atomic<signed char> DeviceEffectorOmapL138::sm_max_headset_mic{0};
std::atomic<signed char> DeviceEffectorOmapL138::sm_min_headset_music{0};
std::atomic<signed char> DeviceEffectorOmapL138::sm_mid_headset_music{0};
std::atomic<signed char> DeviceEffectorOmapL138::sm_max_headset_music{0};
std::atomic<signed char> DeviceEffectorOmapL138::sm_min_headset_effect{0};
std::atomic<signed char> DeviceEffectorOmapL138::sm_mid_headset_effect{0};
std::atomic<signed char> DeviceEffectorOmapL138::sm_max_headset_effect{0};

namespace {
struct RangeSlots {
    std::atomic<signed char>* min;
    std::atomic<signed char>* mid;
    std::atomic<signed char>* max;
};
// By board command 1 to 5 (box microphone, box music, headset microphone, music, effect).
bool Slots(unsigned char command, RangeSlots* slots) {
    using D = DeviceEffectorOmapL138;
    // Function-local static built once on first use; it holds only the addresses of the atomics,
    // never their values.
    static const RangeSlots table[5] = {
        {&D::sm_min_box_mic, &D::sm_mid_box_mic, &D::sm_max_box_mic},
        {&D::sm_min_box_music, &D::sm_mid_box_music, &D::sm_max_box_music},
        {&D::sm_min_headset_mic, &D::sm_mid_headset_mic, &D::sm_max_headset_mic},
        {&D::sm_min_headset_music, &D::sm_mid_headset_music, &D::sm_max_headset_music},
        {&D::sm_min_headset_effect, &D::sm_mid_headset_effect, &D::sm_max_headset_effect}};
    // Masking bit 7 lets a board report share the set command's slots: 0x83 and 3 both give index
    // 3, the headset microphone slots. 0, and 6 to 127, return false with slots untouched.
    const unsigned char index = static_cast<unsigned char>(command & 0x7F);
    if (index < 1 || index > 5)
        return false;
    *slots = table[index - 1];
    return true;
}
}  // namespace

// A command outside 1 to 5 after masking returns false and leaves the outputs untouched.
bool DeviceEffectorOmapL138::GetGainRange(unsigned char command, signed char* min,
                                          signed char* mid, signed char* max) {
    RangeSlots slots;
    if (!Slots(command, &slots))
        return false;
    *min = slots.min->load();
    *mid = slots.mid->load();
    *max = slots.max->load();
    return true;
}

// Called both after a successful set and on a board report, so the cache holds whichever came
// last.
bool DeviceEffectorOmapL138::StoreGainRange(unsigned char command, signed char min,
                                            signed char mid, signed char max) {
    RangeSlots slots;
    if (!Slots(command, &slots))
        return false;
    slots.min->store(min);
    slots.mid->store(mid);
    slots.max->store(max);
    return true;
}

// The address is the fixed scm_address, so every instance addresses the same module.
DeviceEffectorOmapL138::DeviceEffectorOmapL138() : VirtualEffector(scm_address) {}

// Either buffer may already be null after a finished or abandoned transfer; free ignores null.
DeviceEffectorOmapL138::~DeviceEffectorOmapL138() {
    free(mp_download_buffer);
    free(mp_upload_buffer);
}

// Every packet of this model goes out unfragmented; callers differ only in the code, the Set flag
// and acknowledgement.
ErrorCode DeviceEffectorOmapL138::SendPacket(unsigned char code, bool set, const void* data,
                                             size_t length, bool acknowledged) {
    return Write(code, set, data, length, acknowledged, false);
}

// Inputs 0 to 14 map to consecutive bytes from kTargetInput, outputs Output0 to Output0 + 15 to
// sixteen bytes from kTargetOutput, and Global to kTargetGlobal. For example, Output0 + 3 gives
// kTargetOutput + 3; any other value is refused and target is left unchanged.
bool DeviceEffectorOmapL138::TargetOf(Source source, unsigned char* target) {
    const uint32_t value = source;
    // Input 15 would take the byte of output 0, so inputs stop at 14.
    if (value < 15) {
        *target = static_cast<unsigned char>(kTargetInput + value);
    } else if (value >= Output0 && value < Output0 + 16) {
        *target = static_cast<unsigned char>(kTargetOutput + (value - Output0));
    } else if (value == Global) {
        *target = kTargetGlobal;
    } else {
        return false;
    }
    return true;
}

// The encoded packet is target, function, sub-function, selector, then the value bytes. The two
// offsets are added to bytes 2 and 3 after encoding, which lets one table row serve several bands,
// channels or sends. A name with no row for this target is refused with ErrorInvalidParameter.
template <class Value>
ErrorCode DeviceEffectorOmapL138::WriteRow(const char* name, unsigned char target, Value value,
                                           unsigned char sub_offset,
                                           unsigned char selector_offset) {
    const Description::PacketSetter* row = FindSetter(name, target);
    if (row == nullptr)
        return TevDevProtocol::ErrorInvalidParameter;
    unsigned char packet[Description::kPacketMaxLength];
    size_t length = 0;
    const ErrorCode encoded = Encode(*row, target, value, packet, &length);
    if (encoded != TevDevProtocol::Success)
        return encoded;
    // The additions wrap in unsigned char; the callers pass small offsets: band 0 to 4, channel,
    // or send 0 to 5.
    packet[2] = static_cast<unsigned char>(packet[2] + sub_offset);
    packet[3] = static_cast<unsigned char>(packet[3] + selector_offset);
    // Every table write is an acknowledged set on kCodeSystem.
    return SendPacket(kCodeSystem, true, packet, length, true);
}

template <class Value>
ErrorCode DeviceEffectorOmapL138::WriteSource(const char* name, Source source, Value value) {
    // Fails before any table lookup when the source has no target byte.
    unsigned char target = 0;
    if (!TargetOf(source, &target))
        return TevDevProtocol::ErrorInvalidParameter;
    return WriteRow(name, target, value);
}

// The stringised setter name is the table key, so a generated setter works only if a row of
// exactly that name exists for the target.
#define TEV_DEFINE_SOURCE(name, type)                                            \
    ErrorCode DeviceEffectorOmapL138::name(Source source, type value) {          \
        return WriteSource(#name, source, value);                                \
    }
TEV_EFFECTOR_SOURCE_SETTERS(TEV_DEFINE_SOURCE)
#undef TEV_DEFINE_SOURCE

template <class Value>
ErrorCode DeviceEffectorOmapL138::WriteCompandor(const char* operation, unsigned char function,
                                                 Source source, Value value) {
    // Compandor rows are looked up by operation name and compandor function as well as target, so
    // one set of operation names serves every compandor family; no byte offsets are applied.
    unsigned char target = 0;
    if (!TargetOf(source, &target))
        return TevDevProtocol::ErrorInvalidParameter;
    const Description::PacketSetter* row = FindCompandorSetter(operation, function, target);
    if (row == nullptr)
        return TevDevProtocol::ErrorInvalidParameter;
    unsigned char packet[Description::kPacketMaxLength];
    size_t length = 0;
    const ErrorCode encoded = Encode(*row, target, value, packet, &length);
    if (encoded != TevDevProtocol::Success)
        return encoded;
    return SendPacket(kCodeSystem, true, packet, length, true);
}

// The packet is a 5-byte header (target, function, sub-function, selector 0 and point count), then
// four bytes per point: input word then output word, each low byte first. Two points make a
// 13-byte packet; count 0 sends only the header.
ErrorCode DeviceEffectorOmapL138::WriteCurve(unsigned char function, Source source,
                                             unsigned char count, const float* inputs,
                                             const float* outputs) {
    unsigned char target = 0;
    // Null arrays are accepted only with count 0, and more than kMaxCurvePoints points are refused
    // so the packet cannot be overrun.
    if (!TargetOf(source, &target) || count > kMaxCurvePoints ||
        (count > 0 && (inputs == nullptr || outputs == nullptr)))
        return TevDevProtocol::ErrorInvalidParameter;
    const Description::PacketSetter* row = FindCompandorSetter("Curve", function, target);
    if (row == nullptr)
        return TevDevProtocol::ErrorInvalidParameter;
    unsigned char packet[5 + 4 * kMaxCurvePoints];
    packet[0] = target;
    packet[1] = row->function;
    packet[2] = row->sub_function;
    packet[3] = 0;
    packet[4] = count;
    // The row's range checks every input level; output levels are any word.
    static const Description::PacketSetter outputs_row = {
        "CompandorCurveOutput", 0, 0, 0, true, Description::Conversion::Tenths,
        nullptr, 0, -32768, 32767};
    for (unsigned char i = 0; i < count; ++i) {
        unsigned char in[Description::kPacketMaxLength];
        unsigned char out[Description::kPacketMaxLength];
        size_t length = 0;
        if (Encode(*row, target, inputs[i], in, &length) != TevDevProtocol::Success)
            return TevDevProtocol::ErrorInvalidParameter;
        // outputs_row accepts any value that fits a signed word. The local copy points its targets
        // at the current target so Encode accepts it, while the static row stays unchanged.
        Description::PacketSetter any = outputs_row;
        any.targets = &target;
        any.target_count = 1;
        if (Encode(any, target, outputs[i], out, &length) != TevDevProtocol::Success)
            return TevDevProtocol::ErrorInvalidParameter;
        // Only bytes 4 and 5, the encoded value, are taken from each scratch packet; the scratch
        // headers are discarded.
        packet[5 + 4 * i] = in[4];
        packet[6 + 4 * i] = in[5];
        packet[7 + 4 * i] = out[4];
        packet[8 + 4 * i] = out[5];
    }
    return SendPacket(kCodeSystem, true, packet, 5 + 4 * static_cast<size_t>(count), true);
}

// Each compandor family gets seven operations that differ only in the operation name and the
// family's function number; the curve goes through WriteCurve because it carries several points.
#define TEV_DEFINE_COMPANDOR(family, function)                                                  \
    ErrorCode DeviceEffectorOmapL138::Set##family##Switch(Source source, Switch value) {        \
        return WriteCompandor("Switch", function, source, value);                               \
    }                                                                                           \
    ErrorCode DeviceEffectorOmapL138::Set##family##Gain(Source source, float gain) {            \
        return WriteCompandor("Gain", function, source, gain);                                  \
    }                                                                                           \
    ErrorCode DeviceEffectorOmapL138::Set##family##Attack(Source source, unsigned char attack) { \
        return WriteCompandor("Attack", function, source, attack);                              \
    }                                                                                           \
    ErrorCode DeviceEffectorOmapL138::Set##family##Release(Source source,                       \
                                                           unsigned short release) {            \
        return WriteCompandor("Release", function, source, release);                            \
    }                                                                                           \
    ErrorCode DeviceEffectorOmapL138::Set##family##Curve(Source source, unsigned char count,    \
                                                         float* inputs, float* outputs) {       \
        return WriteCurve(function, source, count, inputs, outputs);                            \
    }                                                                                           \
    ErrorCode DeviceEffectorOmapL138::Save##family##CurveModule(Source source,                  \
                                                                unsigned char module) {         \
        return WriteCompandor("SaveCurveModule", function, source, module);                     \
    }                                                                                           \
    ErrorCode DeviceEffectorOmapL138::Activate##family##CurveModule(Source source,              \
                                                                    unsigned char module) {     \
        return WriteCompandor("ActivateCurveModule", function, source, module);                 \
    }
TEV_EFFECTOR_COMPANDORS(TEV_DEFINE_COMPANDOR)
#undef TEV_DEFINE_COMPANDOR

template <class Value>
ErrorCode DeviceEffectorOmapL138::WriteBand(const char* name, Source source, unsigned char band,
                                            Value value) {
    unsigned char target = 0;
    if (!TargetOf(source, &target))
        return TevDevProtocol::ErrorInvalidParameter;
    // Band 5 exists only on outputs 0 to 6.
    const bool five_bands = target >= kTargetOutput && target <= kTargetOutput + 6;
    // Bands count from 1: band 3 becomes sub-function offset 2. Band 0 is refused, and so is band
    // 5 on an input, the global target or outputs 7 to 15.
    if (band < 1 || band > (five_bands ? 5 : 4))
        return TevDevProtocol::ErrorInvalidParameter;
    return WriteRow(name, target, value, static_cast<unsigned char>(band - 1));
}

#define TEV_DEFINE_BAND(name, type)                                                         \
    ErrorCode DeviceEffectorOmapL138::name(Source source, unsigned char band, type value) { \
        return WriteBand(#name, source, band, value);                                       \
    }
TEV_EFFECTOR_BAND_SETTERS(TEV_DEFINE_BAND)
#undef TEV_DEFINE_BAND

ErrorCode DeviceEffectorOmapL138::SetDelay(Source source, Channel channel,
                                           unsigned short samples) {
    unsigned char target = 0;
    // The channel is added to the sub-function byte, so left and right share one table row.
    if (!TargetOf(source, &target) || channel > Right)
        return TevDevProtocol::ErrorInvalidParameter;
    return WriteRow("SetDelay", target, samples, static_cast<unsigned char>(channel));
}

ErrorCode DeviceEffectorOmapL138::SetDryRecordingChannelGain(Channel channel,
                                                             Microphone microphone, float gain) {
    // The channel is added to the function byte, and the microphone (0 to 3) to the sub-function
    // byte, of the '-' row.
    if (channel > Right || microphone > 3)
        return TevDevProtocol::ErrorInvalidParameter;
    const Description::PacketSetter* row = FindSetter("SetDryRecordingChannelGain", '-');
    unsigned char packet[Description::kPacketMaxLength];
    size_t length = 0;
    const ErrorCode encoded = Encode(*row, '-', gain, packet, &length);
    if (encoded != TevDevProtocol::Success)
        return encoded;
    packet[1] = static_cast<unsigned char>(packet[1] + channel);  // 30 left, 31 right
    packet[2] = static_cast<unsigned char>(packet[2] + microphone);
    return SendPacket(kCodeSystem, true, packet, length, true);
}

ErrorCode DeviceEffectorOmapL138::SetReverberatorSend(InputSend send, float quantity) {
    if (send > 5)
        return TevDevProtocol::ErrorInvalidParameter;
    // The send number, 0 to 5, is added to the selector byte of the global row.
    return WriteRow("SetReverberatorSend", kTargetGlobal, quantity, 0,
                    static_cast<unsigned char>(send));
}

ErrorCode DeviceEffectorOmapL138::SetExciterSend(Microphone microphone, float quantity) {
    if (microphone > 3)
        return TevDevProtocol::ErrorInvalidParameter;
    return WriteRow("SetExciterSend", kTargetGlobal, quantity, 0,
                    static_cast<unsigned char>(microphone));
}

// Both monitor settings use rows of target ','.
ErrorCode DeviceEffectorOmapL138::SetSPDIFMonitorGain(float value) {
    return WriteRow("SetSPDIFMonitorGain", ',', value);
}
ErrorCode DeviceEffectorOmapL138::SetSPDIFMonitorLine(SPDIFLine value) {
    return WriteRow("SetSPDIFMonitorLine", ',', value);
}
#define TEV_DEFINE_REVERB_EXCITER(name, type)                 \
    ErrorCode DeviceEffectorOmapL138::name(type value) {      \
        return WriteRow(#name, kTargetGlobal, value);         \
    }
// Reverberator and exciter settings all address the global target, with no offsets.
TEV_DEFINE_REVERB_EXCITER(SetReverberatorSwitch, Switch)
TEV_DEFINE_REVERB_EXCITER(SetReverberatorModel, ReverbModel)
TEV_DEFINE_REVERB_EXCITER(SetReverberatorPreDelay, unsigned char)
TEV_DEFINE_REVERB_EXCITER(SetReverberatorTime, unsigned short)
TEV_DEFINE_REVERB_EXCITER(SetExciterSwitch, Switch)
TEV_DEFINE_REVERB_EXCITER(SaveExciterCoefficientModule, unsigned char)
TEV_DEFINE_REVERB_EXCITER(ActivateExciterCoefficientModule, unsigned char)
#undef TEV_DEFINE_REVERB_EXCITER

// Mixing matrix.

int16_t* DeviceEffectorOmapL138::MixingCell(unsigned char target, uint32_t matrix) {
    // The matrix value keeps the kind in bits 8 to 15 and the index in bits 0 to 7. Kinds 0 and 1
    // address one cell per index in an output's row; kinds 2 and 3 address one cell per output. So
    // 0x0105 gives m_mixing_cells[row][5], and 0x0200 gives m_mixing_rows[0][row].
    const unsigned kind = (matrix >> 8) & 0xFF;
    const unsigned index = matrix & 0xFF;
    // target must already be an output byte; both callers derive it from an output number that
    // SetMixingMatrix has checked.
    const unsigned row = target - kTargetOutput;
    if (kind <= 1)
        return &m_mixing_cells[row][index];
    return &m_mixing_rows[kind - 2][row];
}

ErrorCode DeviceEffectorOmapL138::SendMixingLocked(unsigned char target, uint32_t matrix) {
    const unsigned kind = (matrix >> 8) & 0xFF;
    const unsigned index = matrix & 0xFF;
    // Built from the cached cell, so a queued change sends the latest gain stored for that cell,
    // not the value it had when queued.
    const uint16_t word = static_cast<uint16_t>(*MixingCell(target, matrix));
    // Kinds 0 and 1 put index + kMixingSelectorBase in the selector byte; kinds 2 and 3 send
    // selector 0.
    const unsigned char packet[6] = {
        target,
        kFunctionMixing,
        kMixingSub[kind],
        static_cast<unsigned char>(kind <= 1 ? index + kMixingSelectorBase : 0),
        static_cast<unsigned char>(word & 0xFF),
        static_cast<unsigned char>(word >> 8)};
    return SendPacket(kCodeSystem, true, packet, sizeof(packet), true);
}

ErrorCode DeviceEffectorOmapL138::SetMixingMatrix(Source source, MixingMatrix matrix, float gain) {
    const uint32_t value = matrix;
    const unsigned kind = (value >> 8) & 0xFF;
    const unsigned index = value & 0xFF;
    const uint32_t output = static_cast<uint32_t>(source) - Output0;
    // Refused: values above 0xFFFF, kinds above 3, and index 14 or more for kinds 0 and 1.
    if (value > 0xFFFF || kind > 3 || (kind <= 1 && index >= 14))
        return TevDevProtocol::ErrorInvalidParameter;
    // Only outputs 0 to 10, 14 and 15 take a matrix; the first test also catches sources below
    // Output0, whose unsigned difference would wrap.
    if (static_cast<uint32_t>(source) < Output0 || !(output <= 10 || output == 14 || output == 15))
        return TevDevProtocol::ErrorInvalidParameter;
    if (output == 10 && kind != 1)  // '*' carries only matrix kind 1
        return TevDevProtocol::ErrorInvalidParameter;
    const unsigned char target = static_cast<unsigned char>(kTargetOutput + output);
    const Description::PacketSetter* row = FindSetter("MixingMatrix", target);
    unsigned char packet[Description::kPacketMaxLength];
    size_t length = 0;
    if (row == nullptr || Encode(*row, target, gain, packet, &length) != TevDevProtocol::Success)
        return TevDevProtocol::ErrorInvalidParameter;
    // The encoded gain is read back from bytes 4 and 5 as a signed word and cached.
    const int16_t word = static_cast<int16_t>(packet[4] | (packet[5] << 8));

    std::lock_guard<std::mutex> guard(m_lock_mixing);
    *MixingCell(target, value) = word;
    // A packet is sent at once only while m_mixing_ready is set; sending here clears the flag
    // until NotifyMixingMatrix sets it again.
    if (m_mixing_ready) {
        m_mixing_ready = false;
        const ErrorCode result = SendMixingLocked(target, value);
        // A packet that never left gets no acknowledgement: stay ready.
        if (result != TevDevProtocol::Success)
            m_mixing_ready = true;
        return result;
    }
    // Not acknowledged yet: the cell waits, merged with every later change of it.
    const uint32_t key = static_cast<uint32_t>(target) << 16 | value;
    // The key puts the target in bits 16 and up and the matrix in the low 16 bits. A cell already
    // pending is not queued twice, since its cache already holds the newest value.
    if (m_mixing_pending.insert(key).second)
        m_mixing_queue.push_back(TaskMixing{key, static_cast<time_t>(GetTickCount64() / 1000)});
    return TevDevProtocol::Success;
}

// Runs on the receive thread when the board echoes a mixing packet. It sets m_mixing_ready and
// sends at most one queued cell, removing the cell from queue and pending set only once its packet
// was written.
void DeviceEffectorOmapL138::NotifyMixingMatrix(Source, unsigned char) {
    std::lock_guard<std::mutex> guard(m_lock_mixing);
    m_mixing_ready = true;
    if (m_mixing_queue.empty())
        return;
    const TaskMixing task = m_mixing_queue.front();
    // A task whose packet could not be written stays first and is tried on the next
    // acknowledgement.
    if (SendMixingLocked(static_cast<unsigned char>(task.key >> 16), task.key & 0xFFFF) !=
        TevDevProtocol::Success)
        return;
    m_mixing_pending.erase(task.key);
    m_mixing_queue.pop_front();
}

// Board packets.

ErrorCode DeviceEffectorOmapL138::WriteBoard(const unsigned char* payload, size_t length, bool set,
                                             bool acknowledged) {
    return SendPacket(kCodeBoard, set, payload, length, acknowledged);
}

ErrorCode DeviceEffectorOmapL138::WriteRequest(unsigned char request) {
    // A request is its number and three zero bytes with Set cleared; DispatchSystem recognises the
    // reply by that number in byte 0.
    const unsigned char payload[4] = {request, 0, 0, 0};
    return SendPacket(kCodeSystem, false, payload, sizeof(payload), true);
}

ErrorCode DeviceEffectorOmapL138::GetSoftVersion() {
    // Request 1; the reply text from byte 1 goes to NotifySoftwareVersion.
    return WriteRequest(1);
}

ErrorCode DeviceEffectorOmapL138::GetIP() {
    // Request 2; the reply text goes to NotifyGetIP.
    return WriteRequest(2);
}

ErrorCode DeviceEffectorOmapL138::SetPGA2505Gain(unsigned char gain) {
    // Gains 0 to 10 are accepted.
    if (gain > 10)
        return TevDevProtocol::ErrorInvalidParameter;
    const unsigned char payload[2] = {BoardPGA2505Gain, gain};
    return WriteBoard(payload, sizeof(payload), true, true);
}

ErrorCode DeviceEffectorOmapL138::GetPGA2505Gain() {
    // BoardGet is OR-ed into the command byte; DispatchBoard recognises the reply by the same
    // combined value.
    const unsigned char payload[2] = {BoardGet | BoardPGA2505Gain, 0};
    return WriteBoard(payload, sizeof(payload), false, true);
}

ErrorCode DeviceEffectorOmapL138::SetOutputGainRange(OmapL138BoardCommand command,
                                                     signed char min, signed char mid,
                                                     signed char max) {
    // Each bound must lie in -90 to 15, and the three must be ordered: -90, -20, 10 passes; -10,
    // -20, 0 fails on min > mid.
    auto in_range = [](signed char value) { return value >= -90 && value <= 15; };
    if (!in_range(min) || !in_range(mid) || !in_range(max) || min > mid || mid > max)
        return TevDevProtocol::ErrorInvalidParameter;
    const unsigned char payload[4] = {command, static_cast<unsigned char>(min),
                                      static_cast<unsigned char>(mid),
                                      static_cast<unsigned char>(max)};
    const ErrorCode result = WriteBoard(payload, sizeof(payload), true, true);
    // The cache is written only after a successful send, and only for commands 1 to 5. A board
    // report with 0x81 to 0x85 overwrites the same slots.
    if (result == TevDevProtocol::Success && command >= 1 && command <= 5)
        StoreGainRange(command, min, mid, max);
    return result;
}

ErrorCode DeviceEffectorOmapL138::GetOutputGainRange(OmapL138BoardCommand command) {
    // DispatchBoard caches and notifies 4-byte board frames with codes 0x81 to 0x85.
    const unsigned char payload[4] = {command, 0, 0, 0};
    return WriteBoard(payload, sizeof(payload), false, true);
}

ErrorCode DeviceEffectorOmapL138::SetPowerStandbyState(unsigned char state) {
    // States 0 to 2 are accepted.
    if (state > 2)
        return TevDevProtocol::ErrorInvalidParameter;
    const unsigned char payload[2] = {BoardPowerStandby, state};
    return WriteBoard(payload, sizeof(payload), true, true);
}

ErrorCode DeviceEffectorOmapL138::GetPowerStandbyState() {
    const unsigned char payload[2] = {BoardGet | BoardPowerStandby, 0};
    return WriteBoard(payload, sizeof(payload), false, true);
}

ErrorCode DeviceEffectorOmapL138::SetOpticalInputOption(unsigned char option) {
    // Options 0 to 3 are accepted.
    if (option > 3)
        return TevDevProtocol::ErrorInvalidParameter;
    const unsigned char payload[2] = {BoardOpticalInput, option};
    return WriteBoard(payload, sizeof(payload), true, true);
}

ErrorCode DeviceEffectorOmapL138::GetOpticalInputOption() {
    const unsigned char payload[2] = {BoardGet | BoardOpticalInput, 0};
    return WriteBoard(payload, sizeof(payload), false, true);
}

ErrorCode DeviceEffectorOmapL138::PowerOff(unsigned char value) {
    // Not acknowledged; the value is passed through unchecked.
    const unsigned char payload[2] = {BoardPowerOff, value};
    return WriteBoard(payload, sizeof(payload), true, false);
}

ErrorCode DeviceEffectorOmapL138::GetVersion(Version version) {
    // The command byte is 0x90 plus the version number; DispatchBoard maps codes 0x90 to 0x93 back
    // to a Version with the text from byte 1.
    if (version > VersionDSP)
        return TevDevProtocol::ErrorInvalidParameter;
    const unsigned char payload[1] = {static_cast<unsigned char>(0x90 + version)};
    return WriteBoard(payload, sizeof(payload), false, true);
}

ErrorCode DeviceEffectorOmapL138::SetPanelLight(OmapL138LightCommand command,
                                                unsigned char value) {
    const unsigned char payload[2] = {command, value};
    // Light packets travel on their own code and are not acknowledged.
    return SendPacket(kCodeLight, true, payload, sizeof(payload), false);
}

// File transfer.

void DeviceEffectorOmapL138::Deliver(const Report& report) {
    // A report still of kind None delivers nothing, so callers call Deliver unconditionally once
    // m_lock_transfer is released.
    switch (report.kind) {
        case Report::Download:
            // Download reports here carry no data; only a matching final digest hands data to
            // NotifyDownloadFile.
            NotifyDownloadFile(report.status, nullptr, 0);
            break;
        case Report::Upload:
            NotifyUploadFile(report.status);
            break;
        case Report::Program:
            NotifyUpdateProgram(report.status);
            break;
        case Report::None:
            break;
    }
}

void DeviceEffectorOmapL138::AbandonDownloadLocked(Report* report) {
    // All receive state is cleared; m_download_total and m_download_progress are reset when the
    // next transfer starts.
    free(mp_download_buffer);
    mp_download_buffer = nullptr;
    m_download_capacity = 0;
    m_download_received = 0;
    m_download_active = false;
    m_download_time = 0;
    m_download_last = 0;
    report->kind = Report::Download;
    report->status = DownloadSequenceBroken;
}

void DeviceEffectorOmapL138::AbandonUploadLocked(Report* report) {
    // The kind is read before m_upload_kind is cleared below; the status is DownloadSequenceBroken
    // in every case.
    report->kind = m_upload_kind == 'C' ? Report::Program : Report::Upload;
    report->status = DownloadSequenceBroken;
    free(mp_upload_buffer);
    mp_upload_buffer = nullptr;
    m_upload_kind = 0;
    m_upload_counter = 0;
    m_upload_total = 0;
    m_upload_size = 0;
    m_upload_sent = 0;
    m_upload_progress = 0;
}

ErrorCode DeviceEffectorOmapL138::DownloadFile(const char* name) {
    // The request is 'A', the name and its NUL: name "cfg" gives the 5 bytes A c f g 0, sent as a
    // get without acknowledgement.
    if (name == nullptr || name[0] == '\0')
        return TevDevProtocol::ErrorInvalidParameter;
    Report report;
    ErrorCode result;
    {
        std::lock_guard<std::mutex> guard(m_lock_transfer);
        // A download that stopped half-way would make the board's new packets look out of
        // order: it is discarded, and said so.
        if (m_download_active)
            AbandonDownloadLocked(&report);
        // Reset and send happen under m_lock_transfer, so the board's first packet, handled under
        // the same lock, finds the old state already cleared.
        const size_t size = strlen(name);
        std::string payload(1, 'A');
        payload.append(name, size);
        payload.push_back('\0');
        result = SendPacket(kCodeSystem, false, payload.data(), payload.size(), false);
    }
    // Delivered outside the lock, so the hook never runs while m_lock_transfer is held.
    Deliver(report);
    return result;
}

// Board packets count down: the first carries N, then N-1 down to 1, and packet 0 carries the
// digest of everything received. The first packet sizes the buffer for N + 1 packets and sets
// m_download_total to N + 1. With N = 4, packets 4, 3, 2 and 1 report 20, 40, 60 and 80 percent.
void DeviceEffectorOmapL138::HandleNotifyDownloadFile(const unsigned char* data, size_t length) {
    // A packet too short for its kind and number is ignored.
    if (length < scg_size_transfer_header)
        return;
    const uint16_t number = ReadBig16(data + 1);
    Report report;
    unsigned char* finished = nullptr;
    size_t finished_size = 0;
    bool digest_ok = false;
    bool ended = false;
    int32_t progress = -1;
    {
        std::lock_guard<std::mutex> guard(m_lock_transfer);
        // Refreshed by every packet that reaches the lock, even one ignored below.
        m_download_time = time(nullptr);
        if (!m_download_active) {
            free(mp_download_buffer);
            m_download_capacity = (static_cast<size_t>(number) + 1) * scm_size_download_packet;
            mp_download_buffer = static_cast<unsigned char*>(malloc(m_download_capacity));
            m_download_total = static_cast<uint32_t>(number) + 1;
            m_download_progress = 0;
            m_download_received = 0;
            if (mp_download_buffer == nullptr) {
                AbandonDownloadLocked(&report);
            } else {
                m_download_active = true;
            }
        } else if (number != static_cast<uint16_t>(m_download_last - 1)) {
            // After a data packet, the next must be m_download_last - 1. Any other non-zero number
            // is dropped without notice, while an early 0 ends the transfer as broken.
            if (number != 0)
                return;  // out of order: ignored
            AbandonDownloadLocked(&report);  // the end of a transfer that lost packets
        }
        if (report.kind == Report::None) {
            if (number == 0) {
                // The digest of everything received; a short digest packet cannot match.
                unsigned char digest[scg_size_digest];
                // A digest packet shorter than 35 bytes fails the check, as does a failure of
                // Sha256 itself.
                digest_ok = length >= scg_size_transfer_header + scg_size_digest &&
                            UtilityTool::Sha256(mp_download_buffer, m_download_received, digest) &&
                            memcmp(digest, data + scg_size_transfer_header, scg_size_digest) == 0;
                // Ownership of the buffer moves to finished, which is freed after the hook
                // returns, so the hook's data lives only during the call.
                finished = mp_download_buffer;
                finished_size = m_download_received;
                mp_download_buffer = nullptr;
                m_download_capacity = 0;
                m_download_received = 0;
                m_download_active = false;
                m_download_time = 0;
                m_download_last = 0;
                ended = true;
            } else {
                const size_t size = length - scg_size_transfer_header;
                // m_download_received never exceeds m_download_capacity, so the subtraction cannot
                // wrap; a payload beyond the remaining room breaks the transfer.
                if (size > m_download_capacity - m_download_received) {
                    AbandonDownloadLocked(&report);  // would not fit: the transfer is broken
                } else {
                    memcpy(mp_download_buffer + m_download_received,
                           data + scg_size_transfer_header, size);
                    m_download_received += size;
                    m_download_last = number;
                    const int32_t now =
                        static_cast<int32_t>((m_download_total - number) * 100 / m_download_total);
                    // Progress is reported only when the integer percentage changes.
                    if (now != m_download_progress) {
                        m_download_progress = now;
                        progress = now;
                    }
                }
            }
        }
    }
    // The hooks run after the lock is released; a digest mismatch reports DownloadChecksumError
    // without data.
    if (ended) {
        if (digest_ok)
            NotifyDownloadFile(DownloadStatus(0), finished, finished_size);
        else
            NotifyDownloadFile(DownloadChecksumError, nullptr, 0);
        free(finished);
    }
    if (progress >= 0)
        NotifyDownloadFile(DownloadStatus(progress), nullptr, 0);
    Deliver(report);
}

// Extracts the member mixer_conf.txt through GzipTar::ReadMember, within the scm_max_size_member
// and scm_max_size_unpacked limits. On success, text points at a malloc'd copy with a NUL
// appended, length excludes the NUL, and the caller releases text with free. Otherwise text stays
// null and the GzipTar result, -5 for an empty member, or ErrorNoMemory is returned.
int DeviceEffectorOmapL138::Decompress(const void* data, size_t size, void*& text,
                                       size_t& length) {
    text = nullptr;
    length = 0;
    std::vector<unsigned char> member;
    const int result = GzipTar::ReadMember(data, size, "mixer_conf.txt", scm_max_size_member,
                                           scm_max_size_unpacked, &member);
    if (result != GzipTar::Found)
        return result;
    if (member.empty())
        return -5;
    char* buffer = static_cast<char*>(malloc(member.size() + 1));
    if (buffer == nullptr)
        return TevDevProtocol::ErrorNoMemory;
    memcpy(buffer, member.data(), member.size());
    buffer[member.size()] = '\0';
    text = buffer;
    length = member.size();
    return 0;
}

ErrorCode DeviceEffectorOmapL138::UploadFile(const void* data, size_t size) {
    // Kind 'B', a file upload; its completion is reported with status 0.
    return StartUpload('B', data, size);
}

ErrorCode DeviceEffectorOmapL138::UpdateProgram(const void* data, size_t size) {
    // Kind 'C', a program update; its completion is reported with status 100.
    return StartUpload('C', data, size);
}

// Packets go out numbered from total down to 1, then 0 with the digest. m_upload_counter starts at
// total + 1 because UploadFileNext decrements before sending: 2.5 packets of data give total 3,
// counter 4, and packets 3, 2, 1 and 0.
ErrorCode DeviceEffectorOmapL138::StartUpload(unsigned char kind, const void* data, size_t size) {
    // Null data is allowed only with size 0; the packet limit below keeps total + 1 within 16
    // bits, so 0xFFFE packets are the most accepted.
    if (data == nullptr && size > 0)
        return TevDevProtocol::ErrorInvalidParameter;
    // Packets are numbered with 16 bits, the digest packet being 0.
    if ((size + scm_size_upload_packet - 1) / scm_size_upload_packet >= 0xFFFF)
        return TevDevProtocol::ErrorInvalidParameter;
    Report stale;
    Report failed;
    ErrorCode result;
    {
        std::lock_guard<std::mutex> guard(m_lock_transfer);
        // A transfer in progress makes the call return ErrorBusy, unless its last packet is older
        // than scm_upload_stall_ms; then it is abandoned and reported.
        if (m_upload_kind != 0) {
            // A transfer that has had no acknowledgement for longer than the link resends is
            // dead: the board will never answer it.
            if (GetTickCount64() - m_upload_time <= scm_upload_stall_ms)
                return TevDevProtocol::ErrorBusy;
            AbandonUploadLocked(&stale);
        }
        // At least one byte is allocated so an empty upload still has a non-null buffer: a null
        // buffer is what marks the digest as sent when the last acknowledgement arrives.
        unsigned char* buffer = static_cast<unsigned char*>(malloc(size > 0 ? size : 1));
        if (buffer == nullptr)
            return TevDevProtocol::ErrorNoMemory;
        if (size > 0)
            memcpy(buffer, data, size);
        mp_upload_buffer = buffer;
        m_upload_kind = kind;
        m_upload_size = size;
        m_upload_total =
            static_cast<uint16_t>((size + scm_size_upload_packet - 1) / scm_size_upload_packet);
        m_upload_counter = static_cast<uint16_t>(m_upload_total + 1);
        m_upload_sent = 0;
        m_upload_progress = 0;
        // The first packet is sent under the lock; a send failure abandons the transfer and fills
        // failed.
        result = UploadFileNext(&failed);
    }
    // Both reports go out after the lock is released; stale is a Program or Upload report
    // depending on the abandoned kind.
    Deliver(stale);
    Deliver(failed);
    return result;
}

ErrorCode DeviceEffectorOmapL138::UploadFileNext(Report* report) {
    // Called with m_lock_transfer held. Packet number c starts at (total - c) times the packet
    // size: with total 3, packet 3 starts at 0 and packet 1 at twice the packet size, its length
    // being whatever remains.
    --m_upload_counter;
    m_upload_time = GetTickCount64();
    ErrorCode result;
    if (m_upload_counter != 0) {
        unsigned char packet[scg_size_transfer_header + scm_size_upload_packet];
        const uint64_t offset = static_cast<uint64_t>(m_upload_total - m_upload_counter) *
                                scm_size_upload_packet;
        const size_t size = static_cast<size_t>(
            m_upload_size - offset < scm_size_upload_packet ? m_upload_size - offset
                                                            : scm_size_upload_packet);
        packet[0] = m_upload_kind;
        // The number goes out big-endian, as ReadBig16 reads it back from the acknowledgement.
        packet[1] = static_cast<unsigned char>(m_upload_counter >> 8);
        packet[2] = static_cast<unsigned char>(m_upload_counter & 0xFF);
        memcpy(packet + scg_size_transfer_header, mp_upload_buffer + offset, size);
        result = SendPacket(kCodeSystem, true, packet, scg_size_transfer_header + size, true);
        if (result == TevDevProtocol::Success)
            m_upload_sent = offset + size;
    } else {
        unsigned char packet[scg_size_transfer_header + scg_size_digest];
        packet[0] = m_upload_kind;
        packet[1] = 0;
        packet[2] = 0;
        // The digest covers all m_upload_size bytes; if Sha256 fails, the transfer is abandoned
        // and ErrorNoMemory returned.
        if (!UtilityTool::Sha256(mp_upload_buffer, static_cast<size_t>(m_upload_size),
                                 packet + scg_size_transfer_header)) {
            AbandonUploadLocked(report);
            return TevDevProtocol::ErrorNoMemory;
        }
        result = SendPacket(kCodeSystem, true, packet, sizeof(packet), true);
        // Freed whether or not the send worked; the null buffer tells HandleNotifyUploadFile that
        // the digest has gone out.
        free(mp_upload_buffer);
        mp_upload_buffer = nullptr;
    }
    // A packet that could not be written is never acknowledged: the transfer ends here, rather
    // than blocking every later upload.
    if (result != TevDevProtocol::Success)
        AbandonUploadLocked(report);
    return result;
}

// The board acknowledges each packet with its kind and number. A match with m_upload_counter sends
// the next packet, and number 0 after the digest ends the transfer. With total 4, acknowledgements
// of 3, 2 and 1 report 25, 50 and 75 percent.
void DeviceEffectorOmapL138::HandleNotifyUploadFile(const unsigned char* data, size_t length) {
    if (length < scg_size_transfer_header)
        return;
    const uint16_t number = ReadBig16(data + 1);
    Report report;
    {
        std::lock_guard<std::mutex> guard(m_lock_transfer);
        // Idle, or another kind of transfer: a late acknowledgement of an abandoned one.
        if (m_upload_kind != data[0])
            return;
        const Report::Kind kind = m_upload_kind == 'C' ? Report::Program : Report::Upload;
        // A wrong number reports DownloadOutOfSequence and leaves the transfer state unchanged.
        if (number != m_upload_counter) {
            report.kind = Report::Upload;
            report.status = DownloadOutOfSequence;
        } else if (mp_upload_buffer == nullptr && number == 0) {
            report.kind = kind;
            report.status = kind == Report::Program ? DownloadStatus(100) : DownloadStatus(0);
            // Only kind and counter need clearing; the buffer was freed when the digest went out.
            m_upload_kind = 0;
            m_upload_counter = 0;
        } else {
            Report failed;
            // Copied first because a failing UploadFileNext abandons the transfer and zeroes
            // m_upload_total.
            const uint16_t total = m_upload_total;
            if (UploadFileNext(&failed) != TevDevProtocol::Success) {
                report = failed;
            } else if (total > 0) {
                const int32_t now = static_cast<int32_t>((total - number) * 100 / total);
                if (now != m_upload_progress) {
                    m_upload_progress = now;
                    report.kind = kind;
                    report.status = DownloadStatus(now);
                }
            }
        }
    }
    Deliver(report);
}

void DeviceEffectorOmapL138::HandleNotifyUploadFileResult(const unsigned char* data,
                                                          size_t length) {
    // Without byte 4 the packet is empty.
    if (length <= scg_offset_result) {
        NotifyUploadFileResult(DownloadFailed);
        return;
    }
    // Byte 4 maps 0 to success, 1 to DownloadChecksumError, 2 and 3 to their own codes, and
    // anything else to DownloadFailed.
    switch (data[scg_offset_result]) {
        case 0:
            NotifyUploadFileResult(DownloadStatus(0));
            break;
        case 1:
            NotifyUploadFileResult(DownloadChecksumError);
            break;
        case 2:
            NotifyUploadFileResult(DownloadResultCode2);
            break;
        case 3:
            NotifyUploadFileResult(DownloadResultCode3);
            break;
        default:
            NotifyUploadFileResult(DownloadFailed);
            break;
    }
}

void DeviceEffectorOmapL138::HandleNotifyUpdateProgram(const unsigned char* data, size_t length) {
    if (length <= scg_offset_result) {
        NotifyUpdateProgram(DownloadFailed);
        return;
    }
    // 0 reports UpdateRejected and 1 success; any other value produces no notification.
    if (data[scg_offset_result] == 0)
        NotifyUpdateProgram(UpdateRejected);
    else if (data[scg_offset_result] == 1)
        NotifyUpdateProgram(DownloadStatus(0));
}

// Receiving.

bool DeviceEffectorOmapL138::DispatchSystem(const unsigned char* data, size_t length) {
    // Every system frame is reported as consumed, even an empty or unrecognised one.
    if (length < 1)
        return true;
    // Byte 0 first selects transfer packets 'A' to 'E', replies to requests 1 and 2, level reports
    // '1' and the DSP version '2'.
    switch (data[0]) {
        case 'A':
            HandleNotifyDownloadFile(data, length);
            return true;
        case 'B':
        case 'C':
            HandleNotifyUploadFile(data, length);
            return true;
        case 'D':
            HandleNotifyUpdateProgram(data, length);
            return true;
        case 'E':
            HandleNotifyUploadFileResult(data, length);
            return true;
        case 1:
            NotifySoftwareVersion(TextAt(data, length, 1).c_str());
            return true;
        case 2:
            NotifyGetIP(TextAt(data, length, 1).c_str());
            return true;
        case '1':
            // Levels are passed on only when byte 1 names input or output levels and the frame
            // holds that many level bytes from offset 4.
            if (length >= 2 && data[1] == scg_levels_input &&
                length >= scg_offset_levels + kInputLevelCount)
                NotifyDspInputLevel(data + scg_offset_levels);
            else if (length >= 2 && data[1] == scg_levels_output &&
                     length >= scg_offset_levels + kOutputLevelCount)
                NotifyDspOutputLevel(data + scg_offset_levels);
            return true;
        case '2':
            // The DSP version text starts at byte 4.
            if (length >= scg_offset_levels)
                NotifyDspVersion(TextAt(data, length, 4).c_str());
            return true;
        default:
            break;
    }
    // Anything else is read as a parameter echo (target, function, sub-function, zero selector);
    // shorter frames and a non-zero selector are dropped.
    if (length < 4 || data[3] != 0)
        return true;
    Source source;
    const unsigned char target = data[0];
    // Reverses TargetOf: input bytes give Source values from 0, output bytes give Output0 onwards,
    // and other bytes are dropped.
    if (target >= kTargetInput && target < kTargetOutput)
        source = static_cast<Source>(target - kTargetInput);
    else if (target >= kTargetOutput && target < kTargetGlobal)
        source = static_cast<Source>(Output0 + (target - kTargetOutput));
    else if (target == kTargetGlobal)
        source = Global;
    else
        return true;
    // Byte 1 is the function. Only the mixing echo passes its sub-function, and that echo also
    // releases the next queued mixing cell.
    switch (data[1]) {
        case 16: NotifyAnalogGain(source); break;
        case 17: NotifyDigitalGain(source); break;
        case 18: NotifyMute(source); break;
        case 19: NotifyLowCut(source); break;
        case 20: NotifyCompandor(source); break;
        case 21: NotifyEQ(source); break;
        case 23: NotifyCompandorLeft(source); break;
        case 24: NotifyCompandorRight(source); break;
        case 25: NotifyDelay(source); break;
        case 26: NotifyLimiter(source); break;
        case kFunctionMixing: NotifyMixingMatrix(source, data[2]); break;
        case 28: NotifyMonitorGain(); break;
        case 29: NotifyMonitorLine(); break;
        case 30: NotifyLeftChannelSetting(); break;
        case 31: NotifyRightChannelSetting(); break;
        case 32: NotifyReverberator(); break;
        case 33: NotifyExciter(); break;
        case 35: NotifyNetworkAudioOutputSwitch(); break;
        default: break;
    }
    return true;
}

void DeviceEffectorOmapL138::DispatchBoard(const unsigned char* data, size_t length) {
    if (length < 1)
        return;
    const unsigned char command = data[0];
    // Codes 0x81 to 0x85 are gain range reports and must be exactly 4 bytes; the range is cached
    // before the hook is called.
    if (command >= 0x81 && command <= 0x85) {
        if (length != 4) {
            puts("system manage packet format error");
            return;
        }
        const signed char min = static_cast<signed char>(data[1]);
        const signed char mid = static_cast<signed char>(data[2]);
        const signed char max = static_cast<signed char>(data[3]);
        StoreGainRange(command, min, mid, max);
        NotifyOutputGainRange(static_cast<OmapL138BoardCommand>(command), min, mid, max);
        return;
    }
    if (command >= 0x90 && command <= 0x93) {
        // Codes 0x90 to 0x93 carry version text from byte 1, the Version being the code minus
        // 0x90.
        NotifyGetVersion(static_cast<Version>(command - 0x90), TextAt(data, length, 1).c_str());
        return;
    }
    // The remaining get replies need their value in byte 1.
    if (length < 2)
        return;
    switch (command) {
        case BoardGet | BoardPGA2505Gain:
            NotifyPGA2505Gain(data[1]);
            break;
        case BoardGet | BoardPowerStandby:
            NotifyPowerStandbyState(data[1]);
            break;
        case BoardGet | BoardOpticalInput:
            NotifyOpticalInputOption(data[1]);
            break;
        default:
            break;
    }
}

bool DeviceEffectorOmapL138::DispatchNotify(const TevDevProtocol::Base::Command& command,
                                            const void* data, size_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // A null payload is treated as empty, so the handlers' length checks cover it as well.
    if (bytes == nullptr)
        length = 0;
    // System frames return DispatchSystem's result; key and board frames, and any other code,
    // return false.
    switch (command.code) {
        case kCodeSystem:
            return DispatchSystem(bytes, length);
        case kCodeKey:
            if (length >= 1)
                NotifyKeyPress(static_cast<KeyCode>(bytes[0]));
            return false;
        case kCodeBoard:
            DispatchBoard(bytes, length);
            return false;
        default:
            return false;
    }
}

}  // namespace TevDevice
