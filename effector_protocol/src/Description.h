#pragma once

// The description core that every module family uses: how a value becomes a wire word and back,
// how a decoded record is laid out (its fields, their storage and their wire widths), decoding a
// reply into such a record, and the setter rows of the families whose commands are single values
// (a byte-addressed setter with a maximum, a packet setter with target, function, sub-function,
// selector, width, scaling, allowed targets and range). A family keeps only its rows.

#include <stddef.h>
#include <stdint.h>

#include "base_protocol/src/Protocol.h"

namespace TevDevice {
namespace Description {

// How a value becomes one 16-bit wire word and how a word comes back. The fixed-point formats
// convert to words unsigned (a negative product becomes 0) except Q8.8, SignedHundredths and
// Tenths; back from words Q3.12, Q8.8, SignedHundredths and Tenths read the word as signed.
enum class Conversion : unsigned char {
    AsIs,              // the value's low 16 bits; back zero-extended
    Switch,            // 1 for true, 0 for false; back non-zero is true
    Q312,              // x 4096
    Q412,              // x 4096
    Q610,              // x 1024
    Q88,               // x 256, signed
    Q115,              // x 32768
    Hundredths,        // x 100, unsigned
    SignedHundredths,  // x 100, signed
    AGCLevel,          // word = -3 - level; back level = -3 - word
    Skip,              // a wire field that no record field holds
    Tenths,            // x 10, signed (levels in tenths of a decibel)
};

constexpr bool IsFixedPoint(Conversion conversion) {
    return conversion != Conversion::AsIs && conversion != Conversion::Switch &&
           conversion != Conversion::AGCLevel && conversion != Conversion::Skip;
}

// How a record field is stored in its C++ record.
enum class Storage : unsigned char {
    Bool,
    Float,
    Int32,
    UInt32,
    UInt16,  // unsigned short or a 16-bit enumeration
    UInt8,
    Group,  // an array of nested records
};

// One field of a record, in wire order. `count` is the number of elements of an array field
// (1 for a plain field). A group field holds `count` nested records of `stride` bytes each,
// described by `group`. `wire` is the width of one element on the wire: 2 (a word) or 1 (a byte).
struct RecordField {
    const char* name;  // record member name, also the key of its JSON report
    size_t offset;
    Storage storage;
    Conversion conversion;
    unsigned char count;
    bool unsigned_report;  // an integer field reported as an unsigned number
    const RecordField* group;
    unsigned char group_size;
    size_t stride;
    unsigned char wire = 2;
};

enum class ByteOrder : unsigned char { Little, Big };

// Bytes one element of `storage` takes in a record (0 for a group).
size_t StorageSize(Storage storage);

// Number of wire elements (words or bytes) a reply of these fields carries.
size_t CountWords(const RecordField* fields, size_t count);
// Number of bytes a reply of these fields carries.
size_t WireLength(const RecordField* fields, size_t count);

// Decodes `length` bytes into `record`. False, with `record` untouched, when `length` differs from
// the fields' wire length.
bool DecodeRecord(const RecordField* fields, size_t count, const void* data, size_t length,
                  ByteOrder order, void* record);

// Word conversions of both directions.
unsigned short ToWord(Conversion conversion, long long value);
unsigned short ToWord(Conversion conversion, float value);
// A word back as an integer (AsIs zero-extended, Switch 0/1, AGCLevel signed).
long long WordToInteger(Conversion conversion, unsigned short word);
// A word back as a float (the fixed-point formats).
float WordToFloat(Conversion conversion, unsigned short word);

// A setter addressed by module and command bytes whose value may not exceed a maximum; the value
// travels as one byte or as a little-endian 16-bit word.
struct ByteSetter {
    const char* name;
    unsigned char module;
    unsigned char command;
    unsigned short maximum;
    bool word;  // a 16-bit value
};

// The value bytes of a byte-addressed setter (value, 0 or low, high). ErrorInvalidParameter,
// with nothing written, above the maximum.
TevDevProtocol::ErrorCode EncodeByteSetter(const ByteSetter& setter, unsigned value,
                                           unsigned char out[2]);

// A setter that sends one packet: target byte, function, sub-function, selector, then a byte or
// a little-endian 16-bit word. The value is converted with `scaling` (Tenths for gains in
// tenths of a decibel) and the resulting word must lie in [minimum, maximum]. `targets` lists
// the target bytes the setter accepts.
struct PacketSetter {
    const char* name;
    unsigned char function;
    unsigned char sub_function;
    unsigned char selector;
    bool word;  // a 16-bit value, else one byte
    Conversion scaling;
    const unsigned char* targets;
    size_t target_count;
    int minimum;
    int maximum;
};

constexpr size_t kPacketHeader = 4;
constexpr size_t kPacketMaxLength = kPacketHeader + 2;

// Lays out the packet in `out` and its length in *length. ErrorInvalidParameter, with nothing
// written, for a target the setter does not accept or a value outside its range.
TevDevProtocol::ErrorCode EncodePacket(const PacketSetter& setter, unsigned char target,
                                       float value, unsigned char out[kPacketMaxLength],
                                       size_t* length);
TevDevProtocol::ErrorCode EncodePacket(const PacketSetter& setter, unsigned char target,
                                       long long value, unsigned char out[kPacketMaxLength],
                                       size_t* length);

}  // namespace Description
}  // namespace TevDevice
