// The M5Pro model without a link: what its checks refuse (-9999, -9998) before anything is sent
// (with no link, an operation that passed its checks ends in ErrorNotOpen), and what its receive
// path hands to the hooks for every shape of answer.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "effector_protocol/src/DeviceM5Pro.h"

namespace {

using TevDevice::DeviceM5Pro;
using TevDevice::M5ProCodec;
using Bytes = std::vector<unsigned char>;
using TevDevProtocol::ErrorCode;

// With no link, an operation that passed every check fails only at sending, with ErrorNotOpen, so
// this code stands for "passed the checks".
constexpr ErrorCode kSent = TevDevProtocol::ErrorNotOpen;  // passed the checks
constexpr ErrorCode kRefused = TevDevProtocol::ErrorInvalidParameter;
// Refusals come in two kinds: an argument out of its range, or a frame that would not fit the
// encode buffer.
constexpr ErrorCode kTooBig = TevDevProtocol::ErrorBufferTooSmall;

// call runs one operation on a const model, so every operation tested here is callable on a const
// object.
struct CheckRow {
    const char* name;
    std::function<ErrorCode(const DeviceM5Pro&)> call;
    ErrorCode result;
};

TEST(M5ProModel, ChecksValuesOutputsAndSizesBeforeSending) {
    const DeviceM5Pro m(0x30);
    const Bytes block(260, 0x5A);
    const char* const longName = "a name of more than thirty characters";
    const unsigned char password[] = {1, 2, 3};
    const CheckRow rows[] = {
        {"music band 8", [](const DeviceM5Pro& d) { return d.MusicSetCurEqBandID(8); }, kSent},
        {"music band 9", [](const DeviceM5Pro& d) { return d.MusicSetCurEqBandID(9); }, kRefused},
        {"echo pre-delay 250", [](const DeviceM5Pro& d) { return d.EchoEffectSetPreDelay(250); },
         kSent},
        {"echo pre-delay 251", [](const DeviceM5Pro& d) { return d.EchoEffectSetPreDelay(251); },
         kRefused},
        {"music DEQ id 2", [](const DeviceM5Pro& d) { return d.MusicDeqSetCurEqID(2); }, kSent},
        {"mic DEQ id 4, music refuses it",
         [](const DeviceM5Pro& d) {
             // Music is asked only after mic accepts ID 4; had mic refused, the lambda returns
             // kSent and the row fails, so the row shows that the two DEQs accept different
             // ranges.
             return d.MicDeqSetCurEqID(4) == kSent ? d.MusicDeqSetCurEqID(4) : kSent;
         },
         kRefused},
        {"DEQ start level 51", [](const DeviceM5Pro& d) { return d.MicDeqSetStartLevel(3, 51); },
         kRefused},
        {"DEQ number is not checked",
         [](const DeviceM5Pro& d) { return d.MusicDeqSetAttack(200, 15); }, kSent},
        {"DEQ band record, no check",
         [](const DeviceM5Pro& d) { return d.MusicDeqSetEqBand(255, 255, 65535, 255, 255, 255); },
         kSent},
        {"HPF freq 362 on output 8",
         [](const DeviceM5Pro& d) { return d.OutputSetHPFFreq(TevDevice::EfiAuxOut2, 362); },
         kSent},
        {"HPF freq 363",
         [](const DeviceM5Pro& d) { return d.OutputSetHPFFreq(TevDevice::EfiMainOut, 363); },
         kRefused},
        {"HPF freq on output 9",
         [](const DeviceM5Pro& d) { return d.OutputSetHPFFreq(TevDevice::EfiSurOut, 100); },
         kRefused},
        {"LPF Q on output 9",
         [](const DeviceM5Pro& d) { return d.OutputSetLPFQ(TevDevice::EfiSurOut, 1); }, kRefused},
        {"HPF Q on output 9",
         [](const DeviceM5Pro& d) { return d.OutputSetHPFQ(TevDevice::EfiSurOut, 23); }, kSent},
        {"music level on output 5",
         [](const DeviceM5Pro& d) { return d.OutputSetMusicLevelSing(TevDevice::EfiReverb, 1); },
         kRefused},
        {"output 200",
         [](const DeviceM5Pro& d) {
             // 200 is not one of the named outputs, yet cast into the enumeration it is refused
             // like any output not allowed for the operation.
             return d.OutputSetMusicLevelSing(static_cast<TevDevice::M5ProEfiModule>(200), 1);
         },
         kRefused},
        {"left delay on output 7",
         [](const DeviceM5Pro& d) {
             // AuxOut1 refuses the left channel delay while the plain delay in the next row is
             // accepted on it, so each output has its own set of allowed operations.
             return d.OutputSetLeftChannelDelay(TevDevice::EfiAuxOut1, 10);
         },
         kRefused},
        {"delay on output 7",
         [](const DeviceM5Pro& d) { return d.OutputSetDelay(TevDevice::EfiAuxOut1, 500); }, kSent},
        {"mute on output 6",
         [](const DeviceM5Pro& d) {
             // The model's own ChannalMute value does not help: mute is refused on the main
             // output.
             return d.OutputSetMute(TevDevice::EfiMainOut, DeviceM5Pro::ChannalMute);
         },
         kRefused},
        {"EQ info on output 9",
         [](const DeviceM5Pro& d) {
             // The surround output accepts EQ info although it refuses HPF frequency and LPF Q
             // above, so the allowed outputs are kept per operation.
             return d.OutputSetEqInfo(TevDevice::EfiSurOut, 1, 2, 1000, 3, 4, 5);
         },
         kSent},
        {"EQ info on output 4",
         [](const DeviceM5Pro& d) {
             // EfiEcho is refused as an output for EQ info.
             return d.OutputSetEqInfo(TevDevice::EfiEcho, 1, 2, 1000, 3, 4, 5);
         },
         kRefused},
        {"surround mic volume 4464",
         [](const DeviceM5Pro& d) { return d.SurOutSetMic4Volume(4464); }, kRefused},
        {"aux 1 guitar level 83",
         [](const DeviceM5Pro& d) { return d.SysMgrSetAux1GuitarLevel(83); }, kRefused},
        {"main guitar level 255 (no maximum)",
         [](const DeviceM5Pro& d) { return d.SysMgrSetMainGuitarLevel(255); }, kSent},
        {"auto-lock flag 2", [](const DeviceM5Pro& d) { return d.SysMgrSetKeybdAutoLockFlag(2); },
         kRefused},
        {"mode name of store 10", [](const DeviceM5Pro& d) { return d.SysMgrGetDevModeName(10); },
         kRefused},
        {"password null", [](const DeviceM5Pro& d) { return d.SysMgrSetSysAuthPwd(nullptr, 3); },
         kRefused},
        {"password empty",
         [&](const DeviceM5Pro& d) { return d.SysMgrSetKeyboardLockPwd(password, 0); }, kRefused},
        {"password", [&](const DeviceM5Pro& d) { return d.SysMgrSetKeyboardLockPwd(password, 3); },
         kSent},
        {"name length 0", [](const DeviceM5Pro& d) { return d.SysMgrSetDevModeName(0, "AB", 0); },
         kRefused},
        {"name length 31",
         [&](const DeviceM5Pro& d) { return d.SysMgrSetDevModeName(0, longName, 31); }, kRefused},
        {"name length 30 of a longer text",
         [&](const DeviceM5Pro& d) { return d.SysMgrSetDevModeName(9, longName, 30); }, kSent},
        {"name index 10", [](const DeviceM5Pro& d) { return d.SysMgrSetDevModeName(10, "AB", 2); },
         kRefused},
        {"name null", [](const DeviceM5Pro& d) { return d.SysMgrSetDevModeName(0, nullptr, 2); },
         kRefused},
        // The download frame carries index, 0 and the block in the 256-byte encode buffer.
        {"download 247 bytes",
         [&](const DeviceM5Pro& d) { return d.SysMgrDownloadSetting2Dev(3, block.data(), 247); },
         kSent},
        {"download 248 bytes",
         [&](const DeviceM5Pro& d) { return d.SysMgrDownloadSetting2Dev(3, block.data(), 248); },
         kTooBig},
        {"download 253 bytes",
         [&](const DeviceM5Pro& d) { return d.SysMgrDownloadSetting2Dev(3, block.data(), 253); },
         kTooBig},
        {"download 254 bytes",
         [&](const DeviceM5Pro& d) { return d.SysMgrDownloadSetting2Dev(3, block.data(), 254); },
         kRefused},
        {"download empty",
         [](const DeviceM5Pro& d) { return d.SysMgrDownloadSetting2Dev(3, nullptr, 0); }, kSent},
        {"download null with bytes",
         [](const DeviceM5Pro& d) { return d.SysMgrDownloadSetting2Dev(3, nullptr, 4); }, kRefused},
        {"online", [](const DeviceM5Pro& d) { return d.SysMgrOnline(); }, kSent},
    };
    // Only the return codes are compared: kRefused or kTooBig means a check answered before the
    // send was tried, kSent that every check passed.
    for (const CheckRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.result, row.call(m));
    }
}

// Records every hook call as text.
class Hooks : public DeviceM5Pro {
public:
    // Same constructor argument as the model under check above, so both exercise one
    // configuration.
    Hooks() : DeviceM5Pro(0x30) {}
    // One text entry per hook call, in call order, compared as a whole against a row's expected
    // list.
    std::vector<std::string> calls;

    void NotifyGetModuleMusic(const ModuleMusic*, size_t n) override { Add("music", n); }
    void NotifyGetModuleMic(const ModuleMic*, size_t n) override { Add("mic", n); }
    // The DEQ hooks get no count, so the fixed size of the block's bytes array is logged; rows
    // expect 74 for music and 122 for mic, which match the only lengths accepted.
    void NotifyGetModuleMusicDeq(const ModuleMusicDeq* b) override {
        Add("music deq", sizeof(b->bytes));
    }
    void NotifyGetModuleMicDeq(const ModuleMicDeq* b) override { Add("mic deq", sizeof(b->bytes)); }
    void NotifyGetModuleEchoEffect(const ModuleEchoEffect*, size_t n) override { Add("echo", n); }
    void NotifyGetModuleReverbEffect(const ModuleReverbEffect*, size_t n) override {
        Add("reverb", n);
    }
    void NotifyGetModuleMainOut(const ModuleMainOut*, size_t n) override { Add("main", n); }
    // The output arrives as an enumerator and is logged by number, giving "aux7" and "aux8".
    void NotifyGetModuleAuxOut(TevDevice::M5ProEfiModule o, const ModuleAuxOut*,
                               size_t n) override {
        Add("aux" + std::to_string(o), n);
    }
    void NotifyGetModuleSurOut(const ModuleSurOut*, size_t n) override { Add("sur", n); }
    // name is read up to its first zero, so a 20-byte name sent without one must still reach the
    // hook terminated.
    void NotifyGetDeviceModeName(const char* name) override {
        calls.push_back(std::string("name ") + name);
    }
    // Item and value are logged as numbers, so a row shows which item a command became, such as
    // command 12 becoming item 5.
    void NotifyGetSystemManager(SystemManager item, unsigned short value) override {
        calls.push_back("value " + std::to_string(item) + " " + std::to_string(value));
    }
    // The id is read as zero-terminated; the eight-byte answer must come out as exactly
    // "ABCDEFGH".
    void NotifyGetDeviceID(const unsigned char* id) override {
        calls.push_back(std::string("id ") + reinterpret_cast<const char*>(id));
    }

private:
    void Add(const std::string& what, size_t n) { calls.push_back(what + " " + std::to_string(n)); }
};

// Encodes an answer as the device sends it, with direction 0xA0; a failed encode fails the calling
// test through EXPECT_EQ, and 300 bytes holds the longest frame.
Bytes Answer(unsigned char module, unsigned char command, const Bytes& data) {
    unsigned char out[300];
    size_t size = sizeof(out);
    EXPECT_EQ(TevDevProtocol::Success,
              M5ProCodec::Encode({0xA0, module, command}, data.data(), data.size(), out, size));
    return Bytes(out, out + size);
}

// code is the second byte of the link header passed to DispatchNotify, and consumed its expected
// return value.
struct NotifyRow {
    const char* name;
    unsigned char code;
    Bytes payload;
    bool consumed;
    std::vector<std::string> calls;
};

TEST(M5ProModel, DispatchNotifyHandsEachAnswerToItsHookByTheModuleLengthRules) {
    Bytes badCheck = Answer(10, 7, {0x2C, 0x01});
    badCheck.back() ^= 1;
    const Bytes text = {'M', 'o', 'd', 'e', ' ', '1', 'x', 'x', 'x', 'x',
                        'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};  // 20, no zero
    // A frame that decodes is consumed even when no hook runs: music 97, DEQ 73 or 75, module 11,
    // a three-byte or unknown value, a 21-byte name or a 9-byte id are dropped silently; aux 8
    // takes 132 and 251 but not 131. A wrong check byte, code 4 or an empty payload return false.
    const NotifyRow rows[] = {
        {"music 98", 3, Answer(0, 16, Bytes(98)), true, {"music 98"}},
        {"music 97", 3, Answer(0, 16, Bytes(97)), true, {}},
        {"mic 162", 3, Answer(1, 16, Bytes(162)), true, {"mic 162"}},
        {"mic 161", 3, Answer(1, 16, Bytes(161)), true, {}},
        {"music deq 74", 3, Answer(2, 16, Bytes(74)), true, {"music deq 74"}},
        {"music deq 73", 3, Answer(2, 16, Bytes(73)), true, {}},
        {"music deq 75", 3, Answer(2, 16, Bytes(75)), true, {}},
        {"mic deq 122", 3, Answer(3, 16, Bytes(122)), true, {"mic deq 122"}},
        {"mic deq 121", 3, Answer(3, 16, Bytes(121)), true, {}},
        {"echo 42", 3, Answer(4, 16, Bytes(42)), true, {"echo 42"}},
        {"echo 41", 3, Answer(4, 16, Bytes(41)), true, {}},
        {"reverb 28", 3, Answer(5, 16, Bytes(28)), true, {"reverb 28"}},
        {"main 212", 3, Answer(6, 16, Bytes(212)), true, {"main 212"}},
        {"main 211", 3, Answer(6, 16, Bytes(211)), true, {}},
        {"aux 7 132", 3, Answer(7, 16, Bytes(132)), true, {"aux7 132"}},
        {"aux 8 251", 3, Answer(8, 16, Bytes(251)), true, {"aux8 251"}},
        {"aux 8 131", 3, Answer(8, 16, Bytes(131)), true, {}},
        {"surround 232", 3, Answer(9, 16, Bytes(232)), true, {"sur 232"}},
        {"surround 231", 3, Answer(9, 16, Bytes(231)), true, {}},
        {"module 11", 3, Answer(11, 16, Bytes(250)), true, {}},
        {"value 300 of item 5", 3, Answer(10, 12, {0x2C, 0x01}), true, {"value 5 300"}},
        {"guitar volume", 3, Answer(10, 6, {0xFF, 0xFF}), true, {"value 10 65535"}},
        {"value of three bytes", 3, Answer(10, 12, {1, 2, 3}), true, {}},
        {"unknown value", 3, Answer(10, 13, {1, 0}), true, {}},
        {"mode name without zero", 3, Answer(10, 0, text), true, {"name Mode 1xxxxxxxxxxxxxx"}},
        {"mode name of 21 bytes", 3, Answer(10, 0, Bytes(21, 'a')), true, {}},
        {"device id of 8 bytes",
         3,
         Answer(10, 0x40, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}),
         true,
         {"id ABCDEFGH"}},
        {"device id of 9 bytes", 3, Answer(10, 0x40, Bytes(9, 'A')), true, {}},
        {"wrong check byte", 3, badCheck, false, {}},
        {"other link command", 4, Answer(10, 7, {1, 0}), false, {}},
        {"nothing", 3, {}, false, {}},
    };
    for (const NotifyRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh model per row, so calls holds only that row's hooks.
        Hooks m;
        // Exactly the payload on the heap, so a read past it is caught by the sanitizers.
        std::vector<unsigned char> payload(row.payload);
        // The payload vector is exactly the frame's size, so any read past it by DispatchNotify is
        // a heap overflow the sanitizers report.
        EXPECT_EQ(row.consumed, m.DispatchNotify({0x08, row.code}, payload.data(), payload.size()));
        EXPECT_EQ(row.calls, m.calls);
    }
}

}  // namespace
