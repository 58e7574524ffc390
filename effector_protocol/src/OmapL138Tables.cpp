/*
 * Holds the board's setter rows and its level-report names, and looks rows up by operation name
 * and target byte. Rows refer to shared target lists through TARGETS, which passes each list with
 * its byte count, and Accepts tests whether a target is in a row's list. FindSetter and
 * FindCompandorSetter both scan sg_setters in declaration order and stop at the first hit. That
 * order decides which range applies when a name has several rows. Setters hands out the whole
 * table for callers that walk it.
 */
#include "effector_protocol/src/OmapL138Tables.h"

#include <string.h>

namespace TevDevice {
namespace OmapL138 {
namespace {

using Description::Conversion;
using Description::PacketSetter;

// Target byte lists (inputs 17 + k, outputs 32 + k).
constexpr unsigned char sg_analog_inputs[] = {17, 18};
constexpr unsigned char sg_analog_outputs[] = {'%', '&'};  // outputs 5 and 6
constexpr unsigned char sg_digital_low[] = {17, 18, 19, 20};  // inputs 0 to 3
constexpr unsigned char sg_digital_mid[] = {21, 22, 23, 24, 25, 26, 27, 28,  // inputs 4 to 11
                                            32, 33, 34, 35, 36, 37, 38, 39,  // outputs 0 to 11
                                            40, 41, 42, 43, 46, 47};         // 14, 15
constexpr unsigned char sg_digital_high[] = {29};                            // input 12
constexpr unsigned char sg_mute[] = {17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                     30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43};
// Shared by the low-cut switch and frequency-point rows, so both operations accept the same
// targets.
constexpr unsigned char sg_low_cut[] = {17, 18, 19, 20, 23, 24, 25, 26, 27, 28};
// Targets of the function-20 compandor operations. That family's curve-module save and activate
// rows use the narrower sg_compandor_module instead.
constexpr unsigned char sg_compandor[] = {17, 18, 32, 36, 40, 41, 46, 47};
constexpr unsigned char sg_compandor_module[] = {17, 18};
// Serves as both the operation targets and the curve-module targets of functions 23 and 24, so
// those two families accept the same bytes.
constexpr unsigned char sg_compandor_side[] = {19, 20};
constexpr unsigned char sg_eq[] = {17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                                   32, 33, 34, 35, 36, 37, 38, 46, 47};
// Used by the delay and limiter rows. The phase-reversal row uses the shorter sg_outputs_0_4.
constexpr unsigned char sg_outputs_0_6[] = {32, 33, 34, 35, 36, 37, 38};
constexpr unsigned char sg_outputs_0_4[] = {32, 33, 34, 35, 36};
constexpr unsigned char sg_outputs_7_9[] = {39, 40, 41};
// Targets of the single MixingMatrix row. Its sub-function 'D' is the first entry of kMixingSub.
constexpr unsigned char sg_mixing[] = {32, 33, 34, 35, 36, 37, 38, 39, 40, 41, '*', '.', '/'};
constexpr unsigned char sg_spdif[] = {','};
constexpr unsigned char sg_dry[] = {'-'};
// The one-byte list of the global target, the same value as kTargetGlobal. The reverberator,
// exciter and monitor rows take no source and accept only this byte (or sg_spdif/sg_dry).
constexpr unsigned char sg_global[] = {'0'};

// Expands to the list and its sizeof. Every list holds unsigned char, so sizeof equals the byte
// count. This holds only for a real array, not for a pointer to one.
#define TARGETS(list) list, sizeof(list)
// A byte passed unchanged (switches, filter types, lines, models).
#define BYTE_ROW(name, function, sub, selector, targets) \
    {name, function, sub, selector, false, Conversion::AsIs, TARGETS(targets), 0, 255}

// Lookups take the first matching row, so for a shared name the earlier row wins on any target
// both lists hold. For example, FindSetter("CompandorGain", 19) returns the function-23 row. The
// function-24 rows carry the same names and targets, so they are reachable only through
// FindCompandorSetter.
const PacketSetter sg_setters[] = {
    {"SetAnalogGain", 16, 0, 0, false, Conversion::AsIs, TARGETS(sg_analog_inputs), 0, 30},
    {"SetAnalogGain", 16, 0, 0, false, Conversion::AsIs, TARGETS(sg_analog_outputs), -90, 30},
    {"SetDigitalGain", 17, 0, 0, true, Conversion::Tenths, TARGETS(sg_digital_low), -120, 120},
    {"SetDigitalGain", 17, 0, 0, true, Conversion::Tenths, TARGETS(sg_digital_mid), -900, 150},
    {"SetDigitalGain", 17, 0, 0, true, Conversion::Tenths, TARGETS(sg_digital_high), -900, 300},
    BYTE_ROW("SetMute", 18, '0', 0, sg_mute),
    BYTE_ROW("SetLowCutSwitch", 19, '0', 0, sg_low_cut),
    {"SetLowCutFreqPoint", 19, '1', 0, true, Conversion::AsIs, TARGETS(sg_low_cut), 40, 150},
// The compandor operations of one family.
#define COMPANDOR_ROWS(function, targets, module_targets)                                        \
    BYTE_ROW("CompandorSwitch", function, '0', 0, targets),                                      \
        {"CompandorGain", function, '2', 0, true, Conversion::Tenths, TARGETS(targets), -900, 0}, \
        {"CompandorAttack", function, '3', 0, false, Conversion::AsIs, TARGETS(targets), 1, 100}, \
        {"CompandorRelease", function, '4', 0, true, Conversion::AsIs, TARGETS(targets), 1,      \
         1000},                                                                                  \
        {"CompandorCurve", function, '5', 0, true, Conversion::Tenths, TARGETS(targets), -900, 0}, \
        {"CompandorSaveCurveModule", function, '6', 16, false, Conversion::AsIs,                 \
         TARGETS(module_targets), 1, 3},                                                         \
        {"CompandorActivateCurveModule", function, '6', 17, false, Conversion::AsIs,             \
         TARGETS(module_targets), 1, 4}
    COMPANDOR_ROWS(20, sg_compandor, sg_compandor_module),
    COMPANDOR_ROWS(23, sg_compandor_side, sg_compandor_side),
    COMPANDOR_ROWS(24, sg_compandor_side, sg_compandor_side),
#undef COMPANDOR_ROWS
    BYTE_ROW("SetEQSwitch", 21, '0', 0, sg_eq),
    // Band rows: the sub-function is '7' + band - 1.
    BYTE_ROW("SetEQBandSwitch", 21, '7', 18, sg_eq),
    BYTE_ROW("SetEQBandFilterType", 21, '7', 19, sg_eq),
    {"SetEQBandBoost", 21, '7', 20, true, Conversion::Tenths, TARGETS(sg_eq), -240, 200},
    {"SetEQBandFreq", 21, '7', 21, true, Conversion::AsIs, TARGETS(sg_eq), 20, 20000},
    // Q x 10, an unsigned word.
    {"SetEQBandQFactor", 21, '7', 22, true, Conversion::Tenths, TARGETS(sg_eq), 0, 65535},
    BYTE_ROW("SetDelaySwitch", 25, '0', 0, sg_outputs_0_6),
    // 'A' left, 'B' right.
    {"SetDelay", 25, 'A', 0, true, Conversion::AsIs, TARGETS(sg_outputs_0_6), 1, 2400},
    BYTE_ROW("SetLimiterSwitch", 26, '0', 0, sg_outputs_0_6),
    {"SetLimiterLevel", 26, 'C', 0, true, Conversion::Tenths, TARGETS(sg_outputs_0_6), -900, 0},
    // Sub-function by matrix kind; the value comes from the model's cache.
    {"MixingMatrix", kFunctionMixing, 'D', 0, true, Conversion::Tenths, TARGETS(sg_mixing), -900,
     150},
    {"SetSPDIFMonitorGain", 28, 0, 0, true, Conversion::Tenths, TARGETS(sg_spdif), -900, 150},
    BYTE_ROW("SetSPDIFMonitorLine", 29, 0, 0, sg_spdif),
    // Function 30 left, 31 right; sub-function 'H' + microphone.
    {"SetDryRecordingChannelGain", 30, 'H', 0, true, Conversion::Tenths, TARGETS(sg_dry), -900,
     150},
    BYTE_ROW("SetAudioOutputSwitch", 35, 0, 0, sg_outputs_7_9),
    BYTE_ROW("SetPhaseReversalSwitch", 37, '0', 0, sg_outputs_0_4),
    BYTE_ROW("SetReverberatorSwitch", 32, '0', 0, sg_global),
    BYTE_ROW("SetReverberatorModel", 32, 'P', 0, sg_global),
    {"SetReverberatorPreDelay", 32, 'Q', 0, false, Conversion::AsIs, TARGETS(sg_global), 0, 50},
    {"SetReverberatorTime", 32, 'R', 0, true, Conversion::AsIs, TARGETS(sg_global), 300, 3000},
    // Selector '0' + send.
    {"SetReverberatorSend", 32, 'S', '0', true, Conversion::Tenths, TARGETS(sg_global), -900, 0},
    BYTE_ROW("SetExciterSwitch", 33, '0', 0, sg_global),
    // Selector '0' + microphone.
    {"SetExciterSend", 33, 'U', '0', true, Conversion::Tenths, TARGETS(sg_global), -900, 0},
    // The packets "0!V6" and "0!V7" followed by the module.
    {"SaveExciterCoefficientModule", 33, 'V', '6', false, Conversion::AsIs, TARGETS(sg_global), 1,
     5},
    {"ActivateExciterCoefficientModule", 33, 'V', '7', false, Conversion::AsIs,
     TARGETS(sg_global), 0, 5},
};

#undef BYTE_ROW
#undef TARGETS

// memchr searches exactly target_count bytes and needs no terminator, so every byte value, zero
// included, is matched like any other.
bool Accepts(const PacketSetter& row, unsigned char target) {
    return memchr(row.targets, target, row.target_count) != nullptr;
}

}  // namespace

// Sized by kInputLevelCount. Fewer names would leave trailing null pointers; more would not
// compile.
const char* const kInputLevelNames[kInputLevelCount] = {
    "MIC_1",          "MIC_2",          "ACCOMPANYING_LEFT",       "ACCOMPANYING_RIGHT",
    "ORIGINAL_LEFT",  "ORIGINAL_RIGHT", "NETWORK_WET_SOUND_LEFT",  "NETWORK_WET_SOUND_RIGHT",
    "DT_MIX_LEFT",    "DT_MIX_RIGHT",   "DT_WET_SOUND_LEFT",       "DT_WET_SOUND_RIGHT",
    "SPDIF_LEFT",     "SPDIF_RIGHT",    "DIGITAL_MIC_LEFT",        "DIGITAL_MIC_RIGHT",
    "LINE_1",         "LINE_2",         "LINE_3",                  "LINE_4",
    "LINE_5",         "LINE_6"};

// The same sizing rule applies here with kOutputLevelCount.
const char* const kOutputLevelNames[kOutputLevelCount] = {
    "MAIN_LEFT",         "MAIN_RIGHT",         "SURROUND_LEFT",        "SURROUND_RIGHT",
    "STAGE_FEED_BACK_LEFT", "STAGE_FEED_BACK_RIGHT", "SW_LEFT",          "SW_RIGHT",
    "SPDIF_LEFT",        "SPDIF_RIGHT",        "SPDIF_2_LEFT",         "SPDIF_2_RIGHT",
    "DRY_SOUND_LEFT",    "DRY_SOUND_RIGHT",    "USB_6_LEFT",           "USB_6_RIGHT",
    "TFA9894_LEFT",      "TFA9894_RIGHT",      "MIX_LEFT",             "MIX_RIGHT",
    "WET_SOUND_LEFT",    "WET_SOUND_RIGHT",    "DT_MIX_LEFT",          "DT_MIX_RIGHT",
    "DT_WET_SOUND_LEFT", "DT_WET_SOUND_RIGHT"};

// The count is fixed at compile time from the array size. It is written unconditionally, so count
// must point to writable storage.
const PacketSetter* Setters(size_t* count) {
    *count = sizeof(sg_setters) / sizeof(sg_setters[0]);
    return sg_setters;
}

// Requires both the name and a target the row accepts. FindSetter("SetDigitalGain", 29) passes the
// low and mid rows, whose lists lack 29, and returns the high row with range -900 to 300. An
// unknown name or an unlisted target gives null.
const PacketSetter* FindSetter(const char* name, unsigned char target) {
    for (const PacketSetter& row : sg_setters) {
        if (strcmp(row.name, name) == 0 && Accepts(row, target))
            return &row;
    }
    return nullptr;
}

const PacketSetter* FindCompandorSetter(const char* operation, unsigned char function,
                                        unsigned char target) {
    for (const PacketSetter& row : sg_setters) {
        // The prefix "Compandor" is nine characters, so only rows built by COMPANDOR_ROWS pass.
        // The rest of the name is then compared with operation, so FindCompandorSetter("Gain", 24,
        // 20) returns function 24's CompandorGain row. strncmp stops at a shorter name's
        // terminator, so shorter names simply fail.
        if (row.function == function && strncmp(row.name, "Compandor", 9) == 0 &&
            strcmp(row.name + 9, operation) == 0 && Accepts(row, target))
            return &row;
    }
    return nullptr;
}

}  // namespace OmapL138
}  // namespace TevDevice
