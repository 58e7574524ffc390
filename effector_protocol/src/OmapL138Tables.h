#pragma once

// The OMAP-L138 board's setting packets, one row per operation and range: the target bytes the
// operation accepts, its function code, sub-function and selector, whether the value is a byte or
// a little-endian word, its scaling (tenths of a decibel for gains and levels) and the range of
// the value on the wire. An operation whose range depends on the source has one row per range;
// the first row of the operation's name that accepts the target is used. Operations with an
// index (EQ band, delay channel, send, microphone) add it to the row's sub-function or selector.

#include <stddef.h>

#include "effector_protocol/src/Description.h"

namespace TevDevice {
namespace OmapL138 {

// The link command codes of the board.
constexpr unsigned char kCodeSystem = 81;  // 'Q': settings, reports, file transfer
constexpr unsigned char kCodeBoard = 80;   // 'P': board functions
constexpr unsigned char kCodeKey = 83;     // 'S': key presses
constexpr unsigned char kCodeLight = 130;  // panel light

// Target bytes of the sources: input k is 17 + k, output k is 32 + k, the global target '0'.
constexpr unsigned char kTargetInput = 17;
constexpr unsigned char kTargetOutput = 32;
constexpr unsigned char kTargetGlobal = '0';

// The setter rows; `count` gets their number.
const Description::PacketSetter* Setters(size_t* count);

// The first row named `name` that accepts `target`; null when none does.
const Description::PacketSetter* FindSetter(const char* name, unsigned char target);

// Compandor families: their function codes, and the rows of their operations are named
// "<operation>" with the family's function (e.g. "CompandorGain" rows of functions 20, 23, 24).
constexpr unsigned char kFunctionMixing = 27;
constexpr unsigned char kMixingSub[4] = {'D', 'F', 'E', 'G'};  // by matrix kind
constexpr unsigned char kMixingSelectorBase = 23;              // input index + 23, kinds 0 and 1

// The first compandor row of operation `operation` ("Switch", "Gain", ...) for `function` that
// accepts `target`, or null.
const Description::PacketSetter* FindCompandorSetter(const char* operation, unsigned char function,
                                                     unsigned char target);

// Most points of a compandor curve packet (5 + 4 x points bytes).
constexpr unsigned char kMaxCurvePoints = 62;

// Level keys of the board's level reports, in report order.
constexpr size_t kInputLevelCount = 22;
constexpr size_t kOutputLevelCount = 26;
extern const char* const kInputLevelNames[kInputLevelCount];
extern const char* const kOutputLevelNames[kOutputLevelCount];

}  // namespace OmapL138
}  // namespace TevDevice
