/*
 * Turns the BP1048 model's typed operations into link writes, and its incoming frames into decoded
 * hook calls. Every table word setter passes through WriteSetter, which checks the channel's
 * family and the value, converts with the table's conversion and sends an index-plus-word payload
 * through WriteEffect. DRC array and EQ filter setters build their words themselves and join at
 * WriteEffectWords or WriteEffect. Whole-block images go out acknowledged through SetParameters,
 * and supplement states go out with the Supplement flag through WriteForSupplement. DispatchNotify
 * runs the other way: one-byte supplement replies go straight to their hooks, and block replies go
 * through the generated TransNotify decoders into each family's record.
 */
#include "effector_protocol/src/DeviceBP1048.h"

#include <string.h>

#include <new>
#include <type_traits>

namespace TevDevice {

using TevDevProtocol::ErrorCode;
using namespace BP1048;

namespace {

// Marks the payload as a whole block image rather than an indexed parameter; SetParameters puts it
// before the caller's bytes.
constexpr unsigned char scg_marker_parameters = 0xFF;  // first byte of a whole-block image
// The largest message the link carries: 256 fragments, none longer than a 255-byte frame. A
// longer block image is refused before it is copied.
constexpr size_t scg_max_size_message = 256 * 255;
// Index plus the longest multi-word parameter (three words).
constexpr size_t scg_size_effect_payload = 1 + 2 * 3;

// Setters hand integers and enumerations on as integers, floats as floats.
template <class T>
auto SetterValue(T value) {
    // Resolved at compile time: float and double both go out as float, so WriteSetter's float
    // overload is chosen. Everything else, bool and the enumerations included, widens to long
    // long, so true becomes 1.
    if constexpr (std::is_floating_point<T>::value) {
        return static_cast<float>(value);
    } else {
        return static_cast<long long>(value);
    }
}

}  // namespace

// The class comes from the caller rather than being fixed, so one model type serves both master
// and slave modules; GetClass returns it unchanged.
DeviceBP1048::DeviceBP1048(unsigned short address, DeviceClass deviceClass)
    : Device(address), m_class(deviceClass) {}

// FloatToQ312 / Q312ToFloat and their siblings: the table conversions of the same name.
#define TEV_DEFINE_FIXED_POINT(format)                          \
    unsigned short DeviceBP1048::FloatTo##format(float value) { \
        return ToWord(Conversion::format, value);               \
    }                                                           \
    float DeviceBP1048::format##ToFloat(unsigned short word) {  \
        return WordToFloat(Conversion::format, word);           \
    }
// Each expansion yields a pair of static functions that only forward to ToWord and WordToFloat
// with the conversion of the same name, so these helpers and the setters convert identically.
TEV_DEFINE_FIXED_POINT(Q312)
TEV_DEFINE_FIXED_POINT(Q412)
TEV_DEFINE_FIXED_POINT(Q610)
TEV_DEFINE_FIXED_POINT(Q88)
TEV_DEFINE_FIXED_POINT(Q115)
#undef TEV_DEFINE_FIXED_POINT

ErrorCode DeviceBP1048::SetParameters(ChannelType channel, const void* data, size_t length) const {
    // A null pointer is accepted with length zero, which sends the bare marker byte.
    if (data == nullptr && length > 0) {
        return TevDevProtocol::ErrorInvalidParameter;
    }
    // The limit is 256 fragments of 255 bytes, 65280 bytes; with the marker adding one byte, a
    // data length of 65279 is the largest accepted, and 65280 is refused before any allocation.
    if (length >= scg_max_size_message) {
        return TevDevProtocol::ErrorFrameTooLong;
    }
    // The marker must precede the data in one contiguous buffer, hence the copy; nothrow turns an
    // allocation failure into an error code instead of an exception.
    unsigned char* payload = new (std::nothrow) unsigned char[length + 1];
    if (payload == nullptr) {
        return TevDevProtocol::ErrorNoMemory;
    }
    payload[0] = scg_marker_parameters;
    if (length > 0) {
        memcpy(payload + 1, data, length);
    }
    const ErrorCode result = Write(channel, true, payload, length + 1, true, false);
    delete[] payload;
    return result;
}

// No payload and the Set flag cleared; the module's reply arrives later through DispatchNotify and
// the family's decoder.
ErrorCode DeviceBP1048::GetParameters(ChannelType channel) const {
    return Write(channel, false, nullptr, 0, true, false);
}

ErrorCode DeviceBP1048::WriteEffect(unsigned char channel, unsigned char index,
                                    unsigned short value) const {
    return WriteEffectWords(channel, index, &value, 1);
}

ErrorCode DeviceBP1048::WriteEffectWords(unsigned char channel, unsigned char index,
                                         const unsigned short* words, size_t count) const {
    // Sized for the index byte plus three words, seven bytes; count 4 would need nine and is
    // refused, as is count 0.
    unsigned char payload[scg_size_effect_payload];
    if (count == 0 || 1 + 2 * count > sizeof(payload)) {
        return TevDevProtocol::ErrorInvalidParameter;
    }
    payload[0] = index;
    for (size_t i = 0; i < count; ++i) {
        // Each word goes low byte first: 0x1234 at index 5 is sent as 05 34 12.
        payload[1 + 2 * i] = static_cast<unsigned char>(words[i] & 0xFF);
        payload[2 + 2 * i] = static_cast<unsigned char>(words[i] >> 8);
    }
    // Parameter words are not acknowledged, unlike whole-block writes and supplement commands.
    return Write(channel, true, payload, 1 + 2 * count, false, false);
}

ErrorCode DeviceBP1048::WriteForSupplement(unsigned char command, bool set, const void* data,
                                           size_t length, bool acknowledged) const {
    TevDevProtocol::Base::Command flagged;
    // The cast is needed because OR-ing the enumerators yields an int; a get sends Supplement
    // alone, a set adds Set.
    flagged.flags = static_cast<TevDevProtocol::Base::ControlBit>(
        TevDevProtocol::Base::Supplement | (set ? TevDevProtocol::Base::Set : 0));
    flagged.code = command;
    return WriteCommand(flagged, data, length, acknowledged);
}

ErrorCode DeviceBP1048::WriteSetter(const SetterDescription& setter, ChannelType channel,
                                    long long value) const {
    // A channel outside the setter's family is refused whatever the value, and CheckValue sees the
    // raw long long before ToWord reduces it to a word.
    if (!BelongsTo(setter.family, channel) || !CheckValue(setter.check, channel, value)) {
        return TevDevProtocol::ErrorInvalidParameter;
    }
    return WriteEffect(channel, setter.index, ToWord(setter.conversion, value));
}

ErrorCode DeviceBP1048::WriteSetter(const SetterDescription& setter, ChannelType channel,
                                    float value) const {
    // Float values get no CheckValue; they go straight to the table's fixed-point conversion.
    if (!BelongsTo(setter.family, channel)) {
        return TevDevProtocol::ErrorInvalidParameter;
    }
    return WriteEffect(channel, setter.index, ToWord(setter.conversion, value));
}

// The static_asserts reject at compile time a table row whose argument type disagrees with its
// conversion: a float needs a fixed-point conversion and a bool needs Switch. The constexpr
// description is built once per generated setter and carries the setter's own name.
#define TEV_DEFINE_WORD_SETTER(name, family, index, type, key, conversion, check)                  \
    ErrorCode DeviceBP1048::name(ChannelType channel, type key) const {                            \
        static_assert(IsFixedPoint(Conversion::conversion) == std::is_floating_point<type>::value, \
                      #name ": a float argument needs a fixed-point conversion");                  \
        static_assert(                                                                             \
            std::is_same<type, bool>::value == (Conversion::conversion == Conversion::Switch),     \
            #name ": a switch takes a bool");                                                      \
        static constexpr SetterDescription setter{#name, Family::family, index,                    \
                                                  Conversion::conversion, ValueCheck::check};      \
        return WriteSetter(setter, channel, SetterValue(key));                                     \
    }
TEV_BP1048_WORD_SETTERS(TEV_DEFINE_WORD_SETTER)
#undef TEV_DEFINE_WORD_SETTER

ErrorCode DeviceBP1048::SetADCVolume(ChannelType channel, unsigned left_right, float volume) const {
    // left_right is 0 or 1 and is added to kADCVolumeIndex, so the two volumes sit at consecutive
    // indices; 2 or more is refused.
    if (!BelongsTo(Family::ADC, channel) || left_right > 1) {
        return TevDevProtocol::ErrorInvalidParameter;
    }
    return WriteEffect(channel, static_cast<unsigned char>(kADCVolumeIndex + left_right),
                       FloatToQ312(volume));
}

// Every element is converted with one conversion and all count words go out in one payload, so
// WriteEffectWords accepts a count of at most three.
#define TEV_DEFINE_DRC_ARRAY_SETTER(name, index, type, key, count, conversion)       \
    ErrorCode DeviceBP1048::name(ChannelType channel, const type key[count]) const { \
        if (!BelongsTo(Family::DRC, channel) || key == nullptr) {                    \
            return TevDevProtocol::ErrorInvalidParameter;                            \
        }                                                                            \
        unsigned short words[count];                                                 \
        for (size_t i = 0; i < count; ++i) {                                         \
            words[i] = ToWord(Conversion::conversion, SetterValue(key[i]));          \
        }                                                                            \
        return WriteEffectWords(channel, index, words, count);                       \
    }
TEV_BP1048_DRC_ARRAY_SETTERS(TEV_DEFINE_DRC_ARRAY_SETTER)
#undef TEV_DEFINE_DRC_ARRAY_SETTER

ErrorCode DeviceBP1048::WriteFilter(unsigned char offset, ChannelType channel,
                                    unsigned char filter_no, unsigned short word) const {
    // The parameter index is kEQFilterStride * filter_no + offset, so filter 2 uses index 2 *
    // kEQFilterStride + offset; filter_no must be below kEQFilterCount.
    if (!BelongsTo(Family::EQ, channel) || filter_no >= kEQFilterCount) {
        return TevDevProtocol::ErrorInvalidParameter;
    }
    return WriteEffect(channel, static_cast<unsigned char>(kEQFilterStride * filter_no + offset),
                       word);
}

#define TEV_DEFINE_EQ_FILTER_SETTER(name, offset, type, key, conversion)                         \
    ErrorCode DeviceBP1048::name(ChannelType channel, unsigned char filter_no, type key) const { \
        return WriteFilter(offset, channel, filter_no,                                           \
                           ToWord(Conversion::conversion, SetterValue(key)));                    \
    }
TEV_BP1048_EQ_FILTER_SETTERS(TEV_DEFINE_EQ_FILTER_SETTER)
#undef TEV_DEFINE_EQ_FILTER_SETTER

ErrorCode DeviceBP1048::GetSystemAudioSource() const {
    return WriteForSupplement(ChannelSystemAudioSource, false, nullptr, 0, true);
}
ErrorCode DeviceBP1048::SetSystemAudioSource(SystemAudioSource source) const {
    // The enumeration is one byte wide, so the argument's address is exactly the one-byte payload.
    return WriteForSupplement(ChannelSystemAudioSource, true, &source, 1, true);
}
ErrorCode DeviceBP1048::GetSingSwitch() const {
    return WriteForSupplement(ChannelSingSwitch, false, nullptr, 0, true);
}
ErrorCode DeviceBP1048::SetSingSwitch(SingSwitch state) const {
    return WriteForSupplement(ChannelSingSwitch, true, &state, 1, true);
}
ErrorCode DeviceBP1048::GetLiveSwitch() const {
    return WriteForSupplement(ChannelLiveSwitch, false, nullptr, 0, true);
}
ErrorCode DeviceBP1048::SetLiveSwitch(LiveSwitch state) const {
    return WriteForSupplement(ChannelLiveSwitch, true, &state, 1, true);
}
ErrorCode DeviceBP1048::GetMicMuteState() const {
    return WriteForSupplement(ChannelMicMuteState, false, nullptr, 0, true);
}
ErrorCode DeviceBP1048::SetMicMuteState(MicMuteState state) const {
    return WriteForSupplement(ChannelMicMuteState, true, &state, 1, true);
}

// The record is zero-initialised and reaches the hook only when DecodeRecord accepts the
// little-endian payload; a short or malformed reply produces no notification.
void DeviceBP1048::TransNotifySytemStatus(const void* data, size_t length) {
    size_t count = 0;
    const RecordField* fields = SystemStatusFields(&count);
    SytemStatus status{};
    if (Description::DecodeRecord(fields, count, data, length, Description::ByteOrder::Little,
                                  &status)) {
        NotifySytemStatus(status, GetAddress());
    }
}

// Same pattern as the status decoder, but through DecodeParameters with the family's table, and
// with the channel passed on so the hook knows which block instance answered.
#define TEV_DEFINE_DECODER(family)                                                            \
    void DeviceBP1048::TransNotify##family##Parameters(ChannelType channel, const void* data, \
                                                       size_t length) {                       \
        family##Parameter parameter{};                                                        \
        if (DecodeParameters(Family::family, data, length, &parameter)) {                     \
            Notify##family##Parameters(channel, parameter, GetAddress());                     \
        }                                                                                     \
    }
TEV_BP1048_FAMILIES(TEV_DEFINE_DECODER)
#undef TEV_DEFINE_DECODER

bool DeviceBP1048::DispatchNotify(const TevDevProtocol::Base::Command& command, const void* data,
                                  size_t length) {
    const unsigned char code = command.code;
    const bool supplement_code = code >= ChannelSystemAudioSource && code <= ChannelMicMuteState;
    // Only a supplement code (16 to 19) may come as one byte: code 17 with byte 1 calls
    // NotifySingSwitch with 1 and is consumed, while a one-byte frame with any other code is left
    // unclaimed.
    if (length == 1) {
        if (!supplement_code || data == nullptr) {
            return false;
        }
        const unsigned char value = *static_cast<const unsigned char*>(data);
        switch (code) {
            case ChannelSystemAudioSource:
                NotifySystemAudioSource(static_cast<SystemAudioSource>(value), GetAddress());
                break;
            case ChannelSingSwitch:
                NotifySingSwitch(static_cast<SingSwitch>(value), GetAddress());
                break;
            case ChannelLiveSwitch:
                NotifyLiveSwitch(static_cast<LiveSwitch>(value), GetAddress());
                break;
            // ChannelMicMuteState is the only code left in the range.
            default:
                NotifyMicMuteState(static_cast<MicMuteState>(value), GetAddress());
                break;
        }
        return true;
    }
    // From here on, a frame carrying the Supplement flag has the wrong length and is not claimed.
    if ((command.flags & TevDevProtocol::Base::Supplement) != 0) {
        return false;
    }
    // Status and parameter replies are notified but still returned as not consumed, so the machine
    // may offer them to other models as well.
    if (code == kSystemStatusCode) {
        TransNotifySytemStatus(data, length);
        return false;
    }
    if (const FamilyDescription* family = FindFamily(code)) {
        const ChannelType channel = static_cast<ChannelType>(code);
        switch (family->family) {
#define TEV_DISPATCH_FAMILY(name)                             \
    case Family::name:                                        \
        TransNotify##name##Parameters(channel, data, length); \
        break;
            TEV_BP1048_FAMILIES(TEV_DISPATCH_FAMILY)
#undef TEV_DISPATCH_FAMILY
            case Family::Count:
                break;
        }
        return false;
    }
    // A supplement code of any length other than one is consumed without a hook; every other code
    // returns false.
    return supplement_code;
}

}  // namespace TevDevice
