/*
 * Converts values to and from 16-bit wire words, decodes replies into C++ records described by
 * RecordField tables, and builds the value bytes of single-value setters. DecodeRecord checks the
 * byte count against WireLength, then DecodeFields walks the table recursively with one shared
 * cursor, builds each element from one byte or two ordered bytes, and passes it to StoreWord,
 * which converts it through WordToInteger or WordToFloat and copies it to the record offset.
 * ScaleOf gives the factor and signedness that both directions use. EncodePacket goes the other
 * way through Lay, which checks the target and range before laying out the header and one or two
 * value bytes.
 */
#include "effector_protocol/src/Description.h"

#include <math.h>
#include <string.h>

namespace TevDevice {
namespace Description {
namespace {

template <class T>
void Put(unsigned char* at, T value) {
    // memcpy stores the value without needing `at` to be aligned for T, since the offsets come
    // from the field table.
    memcpy(at, &value, sizeof(value));
}

void StoreWord(const RecordField& field, unsigned char* at, unsigned short word) {
    switch (field.storage) {
        case Storage::Bool:
            Put(at, word != 0);
            break;
        case Storage::Float:
            Put(at, WordToFloat(field.conversion, word));
            break;
        case Storage::Int32:
            Put(at, static_cast<int>(WordToInteger(field.conversion, word)));
            break;
        case Storage::UInt32:
            Put(at, static_cast<unsigned>(WordToInteger(field.conversion, word)));
            break;
        case Storage::UInt16:
            Put(at, static_cast<unsigned short>(WordToInteger(field.conversion, word)));
            break;
        case Storage::UInt8:
            Put(at, static_cast<unsigned char>(WordToInteger(field.conversion, word)));
            break;
        // A group has no value of its own; DecodeFields recurses into it and never calls here for
        // one.
        case Storage::Group:
            break;
    }
}

// Elements from `*cursor`; the caller has checked the length.
void DecodeFields(const RecordField* fields, size_t count, ByteOrder order,
                  const unsigned char** cursor, unsigned char* record) {
    for (size_t i = 0; i < count; ++i) {
        const RecordField& field = fields[i];
        for (size_t k = 0; k < field.count; ++k) {
            if (field.storage == Storage::Group) {
                // Nested records sit `stride` bytes apart from the group's offset. The shared
                // cursor carries on from where the previous field stopped, so wire order is table
                // order.
                DecodeFields(field.group, field.group_size, order, cursor,
                             record + field.offset + k * field.stride);
                continue;
            }
            const unsigned char* at = *cursor;
            // A one-byte field keeps this byte as its word. For a two-byte field the bytes 0x34
            // 0x12 give 0x1234 little-endian and 0x3412 big-endian.
            unsigned short word = at[0];
            if (field.wire == 2) {
                word = order == ByteOrder::Little
                           ? static_cast<unsigned short>(at[0] | (at[1] << 8))
                           : static_cast<unsigned short>((at[0] << 8) | at[1]);
            }
            *cursor += field.wire;
            if (field.conversion != Conversion::Skip) {
                // Elements of a plain array field are packed at StorageSize intervals; for example
                // the third Float element (k = 2) lands at offset + 8.
                StoreWord(field, record + field.offset + k * StorageSize(field.storage), word);
            }
        }
    }
}

struct Scale {
    float factor;
    bool is_signed;
};

// Q312 and Q412 share the factor 4096 and both convert to words unsigned here, but WordToFloat
// still reads a Q312 word as signed. Every non-fixed-point conversion scales by 1.
Scale ScaleOf(Conversion conversion) {
    switch (conversion) {
        case Conversion::Q312:
        case Conversion::Q412:
            return {4096.0f, false};
        case Conversion::Q610:
            return {1024.0f, false};
        case Conversion::Q88:
            return {256.0f, true};
        case Conversion::Q115:
            return {32768.0f, false};
        case Conversion::Hundredths:
            return {100.0f, false};
        case Conversion::SignedHundredths:
            return {100.0f, true};
        case Conversion::Tenths:
            return {10.0f, true};
        default:
            return {1.0f, false};
    }
}

// The low 16 bits of the product truncated toward zero. A product that is not a finite number
// has no such bits and becomes 0, as does a negative product for the unsigned formats.
unsigned short LowBits(float product, bool is_signed) {
    if (!isfinite(product) || (!is_signed && product < 0.0f)) {
        return 0;
    }
    // fmod keeps the sign of the truncated product, so a negative signed product is wrapped by
    // adding 65536. For example Q88 -1.5 gives -384, which becomes 65152 (0xFE80).
    double bits = fmod(trunc(static_cast<double>(product)), 65536.0);
    if (bits < 0.0) {
        bits += 65536.0;
    }
    return static_cast<unsigned short>(bits);
}

bool Accepts(const PacketSetter& setter, unsigned char target) {
    for (size_t i = 0; i < setter.target_count; ++i) {
        if (setter.targets[i] == target) {
            return true;
        }
    }
    return false;
}

// `scaled` is the value in the setter's unit, already checked against nothing.
TevDevProtocol::ErrorCode Lay(const PacketSetter& setter, unsigned char target, double scaled,
                              unsigned char out[kPacketMaxLength], size_t* length) {
    // The negated comparison also rejects NaN, because every comparison with NaN is false.
    if (!Accepts(setter, target) || !(scaled >= setter.minimum && scaled <= setter.maximum)) {
        return TevDevProtocol::ErrorInvalidParameter;
    }
    // Going through long long keeps the two's-complement low bits, so -5 becomes 0xFFFB. A
    // one-byte setter sends only 0xFB.
    const unsigned short word =
        static_cast<unsigned short>(static_cast<long long>(scaled) & 0xFFFF);
    out[0] = target;
    out[1] = setter.function;
    out[2] = setter.sub_function;
    out[3] = setter.selector;
    out[4] = static_cast<unsigned char>(word & 0xFF);
    if (setter.word) {
        out[5] = static_cast<unsigned char>(word >> 8);
    }
    *length = kPacketHeader + (setter.word ? 2 : 1);
    return TevDevProtocol::Success;
}

}  // namespace

size_t StorageSize(Storage storage) {
    switch (storage) {
        case Storage::Bool:
            return sizeof(bool);
        case Storage::Float:
            return sizeof(float);
        case Storage::Int32:
            return sizeof(int);
        case Storage::UInt32:
            return sizeof(unsigned);
        case Storage::UInt16:
            return sizeof(unsigned short);
        case Storage::UInt8:
            return sizeof(unsigned char);
        case Storage::Group:
            break;
    }
    // Group, and any value outside the enumeration, gives 0.
    return 0;
}

size_t CountWords(const RecordField* fields, size_t count) {
    size_t words = 0;
    for (size_t i = 0; i < count; ++i) {
        // A group adds count times its nested word count. For example, a group of count 3 whose
        // table has two single fields adds 6.
        words += fields[i].storage == Storage::Group
                     ? fields[i].count * CountWords(fields[i].group, fields[i].group_size)
                     : fields[i].count;
    }
    return words;
}

size_t WireLength(const RecordField* fields, size_t count) {
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        bytes += fields[i].storage == Storage::Group
                     ? fields[i].count * WireLength(fields[i].group, fields[i].group_size)
                     : fields[i].count * fields[i].wire;
    }
    return bytes;
}

bool DecodeRecord(const RecordField* fields, size_t count, const void* data, size_t length,
                  ByteOrder order, void* record) {
    // DecodeFields does no bounds checks, so the exact length match is what keeps it inside
    // `data`. An empty table accepts only length 0.
    if (data == nullptr || record == nullptr || length != WireLength(fields, count)) {
        return false;
    }
    const unsigned char* cursor = static_cast<const unsigned char*>(data);
    DecodeFields(fields, count, order, &cursor, static_cast<unsigned char*>(record));
    return true;
}

unsigned short ToWord(Conversion conversion, long long value) {
    switch (conversion) {
        case Conversion::Switch:
            return value != 0 ? 1 : 0;
        case Conversion::AGCLevel:
            // Level -10 becomes word 7, and WordToInteger gives back -3 - 7 = -10. Level 0 gives
            // -3, which wraps to 65533.
            return static_cast<unsigned short>(static_cast<unsigned long long>(-3 - value));
        default:
            return static_cast<unsigned short>(static_cast<unsigned long long>(value));
    }
}

unsigned short ToWord(Conversion conversion, float value) {
    const Scale scale = ScaleOf(conversion);
    // Hundredths 1.234 gives 123.4, then 123. AsIs scales by 1, so 70000.0 wraps to 4464.
    return LowBits(value * scale.factor, scale.is_signed);
}

long long WordToInteger(Conversion conversion, unsigned short word) {
    switch (conversion) {
        case Conversion::Switch:
            return word != 0 ? 1 : 0;
        case Conversion::AGCLevel:
            return -3 - static_cast<long long>(word);
        default:
            return word;
    }
}

float WordToFloat(Conversion conversion, unsigned short word) {
    const Scale scale = ScaleOf(conversion);
    // The Q312 word 0xF000 reads as -4096, giving -1.0. The same word under Q412 gives 61440 /
    // 4096 = 15.0.
    const float value = scale.is_signed || conversion == Conversion::Q312
                            ? static_cast<float>(static_cast<short>(word))
                            : static_cast<float>(word);
    return value / scale.factor;
}

TevDevProtocol::ErrorCode EncodeByteSetter(const ByteSetter& setter, unsigned value,
                                           unsigned char out[2]) {
    if (value > setter.maximum) {
        return TevDevProtocol::ErrorInvalidParameter;
    }
    out[0] = static_cast<unsigned char>(value & 0xFF);
    // The value is at most the 16-bit maximum, so the high byte holds all of its remaining bits. A
    // one-byte setter gets 0 there, so both bytes are always defined.
    out[1] = setter.word ? static_cast<unsigned char>((value >> 8) & 0xFF) : 0;
    return TevDevProtocol::Success;
}

TevDevProtocol::ErrorCode EncodePacket(const PacketSetter& setter, unsigned char target,
                                       float value, unsigned char out[kPacketMaxLength],
                                       size_t* length) {
    // Truncated toward zero in the setter's unit; not a number is out of every range.
    const double scaled = trunc(static_cast<double>(value) * ScaleOf(setter.scaling).factor);
    // For example, a Tenths setter given 3.75 dB gets 37.5, truncated to 37, before Lay checks the
    // range.
    return Lay(setter, target, scaled, out, length);
}

TevDevProtocol::ErrorCode EncodePacket(const PacketSetter& setter, unsigned char target,
                                       long long value, unsigned char out[kPacketMaxLength],
                                       size_t* length) {
    // Switch collapses any non-zero value to 1 before the range check. Other scalings pass the
    // integer unscaled, because ScaleOf is not applied in this overload.
    if (setter.scaling == Conversion::Switch) {
        value = value != 0 ? 1 : 0;
    }
    return Lay(setter, target, static_cast<double>(value), out, length);
}

}  // namespace Description
}  // namespace TevDevice
