#pragma once

// The M5Pro's own small frame, which travels as the payload of link command code 3:
//
//   FC C4 L direction module command data[n] check      (L = n + 4, n + 7 bytes in all)
//
// The check byte starts from 0xFC, adds direction, module, command and every data byte modulo
// 256 and is XORed with 0xC4. Pure functions on byte buffers: nothing here touches the link.

#include <stddef.h>

#include "base_protocol/src/Protocol.h"

namespace TevDevice {

#pragma pack(push, 1)
// Direction, module and command of one M5Pro frame.
struct M5ProInfo {
    unsigned char direction;
    unsigned char module;
    unsigned char command;
};

// The fixed head of an M5Pro frame; the data and the check byte follow it.
struct M5ProProtocol {
    unsigned char sync[2];  // FC C4
    unsigned char length;   // L = data bytes + 4
    M5ProInfo info;
};
#pragma pack(pop)
static_assert(sizeof(M5ProInfo) == 3, "direction, module, command");
static_assert(sizeof(M5ProProtocol) == 6, "head of an M5Pro frame");

class M5ProCodec {
public:
    enum : unsigned char {
        SyncFirst = 0xFC,
        SyncSecond = 0xC4,
        DirectionSet = 0xA7,
        DirectionQuery = 0xA0,  // also the direction of every answer from the module
    };
    // Head (FC C4 L direction module command) plus the check byte.
    static constexpr size_t scm_size_overhead = 7;
    // The length byte counts data + 4, so one frame holds at most 251 data bytes.
    static constexpr size_t scm_max_size_data = 255 - 4;
    // The model builds every frame in a buffer of this size.
    static constexpr size_t scm_size_encode_buffer = 256;

    // One frame of `n` data bytes into `out`. `size` is the capacity of `out` on entry and the
    // frame's length on success. -9999 (ErrorInvalidParameter) for null data with n > 0 or more
    // data than the length byte can count; -9998 (ErrorBufferTooSmall) when the frame does not
    // fit `out`. Nothing is written to `out` on failure.
    static TevDevProtocol::ErrorCode Encode(const M5ProInfo& info, const void* data, size_t n,
                                            void* out, size_t& size);

    // One answer frame (direction 0xA0) of exactly `length` bytes. `n` is the capacity of `data`
    // on entry and the number of data bytes copied on success. -9990 (ErrorBadLength) when the
    // frame is shorter than 8 bytes, lacks FC C4, its length byte disagrees with `length`, or its
    // direction is not 0xA0; -9989 (ErrorCheckCode) for a wrong check byte; -9998 when the data
    // do not fit `data`.
    static TevDevProtocol::ErrorCode Decode(const void* frame, size_t length, M5ProInfo& info,
                                            void* data, size_t& n);

    // The check byte of a frame whose length byte is already known to lie within the buffer.
    static unsigned char GetCheckCodeData(const M5ProProtocol* frame);
    // Whether such a frame's last byte is its check byte.
    static bool CheckData(const M5ProProtocol* frame);
};

}  // namespace TevDevice
