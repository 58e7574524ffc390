// The IO DSP, main control board, microphone receiver and remote control models: the frames their
// operations put on the link (read back by the module peer), the checks that refuse a value
// before anything is sent, what their receive paths hand to the hooks for each shape of answer,
// the mixing crosspoint byte both ways, and the knob-to-decibel conversion.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "LinkLog.h"
#include "ModulePeer.h"
#include "base_protocol/src/ProtocolDevice.h"
#include "effector_protocol/src/DeviceEffectorOmapL138.h"
#include "effector_protocol/src/DeviceIoDsp.h"
#include "effector_protocol/src/DeviceMainCtlBoard.h"
#include "effector_protocol/src/DeviceMicrophoneUV2.h"
#include "effector_protocol/src/DeviceRemoteControl.h"

namespace {

using Bytes = std::vector<unsigned char>;
using TevDevice::DeviceIoDsp;
using TevDevice::DeviceMainCtlBoard;
using TevDevice::DeviceMicrophoneUV2;
using TevDevice::DeviceRemoteControl;
using TevDevProtocol::ErrorCode;

// These tests drive the device models in three ways. Objects are called directly with no link
// open, where ErrorNotOpen shows an argument passed its checks and ErrorInvalidParameter shows it
// was refused. Subclasses override the hooks to record each call as a line of text, and each
// DispatchNotify is expected to produce that one line or none. A fixture plugs a module peer,
// starts and opens the HID link, and reads back the first frame each operation sends. Gain ranges
// stored through DeviceEffectorOmapL138 persist between calls, so the main control board test
// clears them before and after use.
constexpr ErrorCode kSent = TevDevProtocol::ErrorNotOpen;  // passed the checks, no link
constexpr ErrorCode kRefused = TevDevProtocol::ErrorInvalidParameter;
// The IO DSP address, used both for unlinked checks and as the sole destination expected on the
// wire.
constexpr unsigned short kDsp = 0x30;

// The casts let tests pass out-of-range indexes such as 12 or 255 that no named enumerator covers.
TevDevice::MixingInput In(int i) {
    return static_cast<TevDevice::MixingInput>(i);
}
TevDevice::MixingOutput Out(int o) {
    return static_cast<TevDevice::MixingOutput>(o);
}

// The cases follow cell = output * 12 + input, for example (5,2) gives 2*12+5 = 29 and (3,21)
// gives 21*12+3 = 255. A pair is refused when the input is 12 or more, the output is 22 or more,
// or the cell would exceed one byte, as (4,21) would give 256.
TEST(IoDspModel, MixingCellBothWays) {
    struct Case {
        int input, output;
        bool valid;
        unsigned char cell;
    };
    const Case cases[] = {
        {0, 0, true, 0},   {5, 2, true, 29},    {11, 0, true, 11},
        {0, 1, true, 12},  {3, 21, true, 255},
        // An input of 12 would be output 1's input 0; cells above 255 would wrap.
        {12, 0, false, 0}, {255, 3, false, 0},  {0, 22, false, 0},
        {4, 21, false, 0}, {11, 21, false, 0},
    };
    for (const Case& c : cases) {
        // The 0xEE sentinel shows that a refused pair leaves the out-parameter untouched.
        unsigned char cell = 0xEE;
        EXPECT_EQ(c.valid, DeviceIoDsp::MixingCell(In(c.input), Out(c.output), &cell))
            << c.input << "," << c.output;
        if (!c.valid) {
            EXPECT_EQ(0xEE, cell);
            continue;
        }
        EXPECT_EQ(c.cell, cell);
        TevDevice::MixingInput input;
        TevDevice::MixingOutput output;
        // MixingPair is the inverse of MixingCell, so a valid cell must decode back to the
        // original pair.
        DeviceIoDsp::MixingPair(cell, &input, &output);
        EXPECT_EQ(c.input, input);
        EXPECT_EQ(c.output, output);
    }
}

// Wrapping each operation in a std::function lets one table hold operations with different
// signatures and argument types.
struct CheckRow {
    const char* name;
    std::function<ErrorCode()> call;
    ErrorCode result;
};

// Each row pins one boundary, read from the pairs of cases. Channel volume accepts 81 but not 82,
// and a mixing value accepts 92 but not 93. Mic analog volume is sent for mic 1 at 18 but refused
// for mic 0 at 19 and for mic index 2. The query for (3,21) and (4,21) repeats the cell's one-byte
// limit.
TEST(SmallModels, ChecksRefuseBeforeSending) {
    DeviceIoDsp dsp(kDsp);
    const CheckRow rows[] = {
        {"volume 81", [&] { return dsp.SetChannelVolume(TevDevice::IoDspChannel(1), 81); }, kSent},
        {"volume 82", [&] { return dsp.SetChannelVolume(TevDevice::IoDspChannel(1), 82); },
         kRefused},
        {"mixing 92", [&] { return dsp.SetMixingInputOutput(In(1), Out(1), 92); }, kSent},
        {"mixing 93", [&] { return dsp.SetMixingInputOutput(In(1), Out(1), 93); }, kRefused},
        {"query input 12", [&] { return dsp.QueryMixingInputOutput(In(12), Out(0)); }, kRefused},
        {"set input 12", [&] { return dsp.SetMixingInputOutput(In(12), Out(0), 1); }, kRefused},
        {"query cell 255", [&] { return dsp.QueryMixingInputOutput(In(3), Out(21)); }, kSent},
        {"query cell 256", [&] { return dsp.QueryMixingInputOutput(In(4), Out(21)); }, kRefused},
        {"set output 22", [&] { return dsp.SetMixingInputOutput(In(0), Out(22), 1); }, kRefused},
        {"mic 1 volume 18", [&] { return dsp.SetMicAnalogVolume(1, 18); }, kSent},
        {"mic 0 volume 19", [&] { return dsp.SetMicAnalogVolume(0, 19); }, kRefused},
        {"mic 2 volume", [&] { return dsp.SetMicAnalogVolume(2, 0); }, kRefused},
        {"query mic 2", [&] { return dsp.QueryMicAnalogVolume(2); }, kRefused},
        {"query mic 1", [&] { return dsp.QueryMicAnalogVolume(1); }, kSent},
    };
    for (const CheckRow& row : rows)
        EXPECT_EQ(row.result, row.call()) << row.name;
}

// Hooks as lines of text.
class RecordingDsp : public DeviceIoDsp {
public:
    RecordingDsp() : DeviceIoDsp(kDsp) {}
    // Hook calls are appended in arrival order, and tests compare the whole vector, so an extra or
    // repeated hook call fails a case.
    std::vector<std::string> calls;
    void NotifyQueryChannelVolume(TevDevice::IoDspChannel c, unsigned char v) override {
        calls.push_back("volume " + std::to_string(c) + " " + std::to_string(v));
    }
    void NotifyQueryMixingInputOutput(TevDevice::MixingInput i, TevDevice::MixingOutput o,
                                      unsigned char v) override {
        calls.push_back("mixing " + std::to_string(i) + " " + std::to_string(o) + " " +
                        std::to_string(v));
    }
    void NotifyQueryMonitorSignalSource(MonitorSignalSource s) override {
        calls.push_back("monitor " + std::to_string(s));
    }
    void NotifyQueryMicSignalSource(MicSignalSource s) override {
        calls.push_back("mic source " + std::to_string(s));
    }
    void NotifyQueryMicAnalogVolume(unsigned char mic, unsigned char v) override {
        calls.push_back("mic volume " + std::to_string(mic) + " " + std::to_string(v));
    }
    // Each level entry is printed as its two bytes joined by a colon, after the count the model
    // passed.
    void NotifyListenChannelLevel(const ChannelLevelInfo* levels, int count) override {
        std::string line = "levels " + std::to_string(count);
        for (int i = 0; i < count; ++i)
            line += " " + std::to_string(levels[i].bytes[0]) + ":" +
                    std::to_string(levels[i].bytes[1]);
        calls.push_back(line);
    }
};

// consumed is the expected return of DispatchNotify, and call is the one expected hook line.
struct NotifyCase {
    unsigned char code;
    Bytes data;
    bool consumed;
    std::string call;  // empty: no hook
};

// Every known code is consumed even when its payload has the wrong length or a value out of range;
// in those cases only the hook is skipped. Unknown codes 57 and 128 return false. For code 99, the
// payload {1,2,3,4,5} yields two pairs, 1:2 and 3:4, with the trailing odd byte dropped, while {1}
// yields no hook. Code 56 does not check the received volume against a range: 200 reaches the hook
// for mic 1, but mic 2 does not.
TEST(IoDspModel, AnswersReachTheirHooks) {
    const NotifyCase cases[] = {
        {96, {3, 81}, true, "volume 3 81"},
        {96, {3, 82}, true, ""},
        {96, {3}, true, ""},
        {96, {3, 1, 0}, true, ""},
        {97, {29, 92}, true, "mixing 5 2 92"},
        {97, {255, 7}, true, "mixing 3 21 7"},
        {97, {29, 93}, true, ""},
        {98, {20}, true, "monitor 20"},
        {98, {21}, true, ""},
        {99, {1, 2, 3, 4, 5}, true, "levels 2 1:2 3:4"},
        {99, {1}, true, ""},
        {100, {2}, true, "mic source 2"},
        {100, {3}, true, ""},
        {56, {1, 200}, true, "mic volume 1 200"},
        {56, {2, 1}, true, ""},
        {57, {1, 1}, false, ""},
        {128, {1, 2, 3, 4}, false, ""},
    };
    for (const NotifyCase& c : cases) {
        // A fresh object per case keeps calls limited to this case's hooks.
        RecordingDsp dsp;
        const TevDevProtocol::Base::Command command{0, c.code};
        EXPECT_EQ(c.consumed, dsp.DispatchNotify(command, c.data.data(), c.data.size()))
            << int(c.code);
        EXPECT_EQ(c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call},
                  dsp.calls)
            << int(c.code) << " of " << c.data.size() << " bytes";
    }
}

// The answer to code 58 goes to stdout instead of a hook. It is printed as uppercase hex, each
// byte followed by a space, with a newline after every sixteenth byte and after the last, so 18
// bytes make lines of 16 and 2.
TEST(IoDspModel, SingModeAnswerIsPrintedSixteenBytesALine) {
    RecordingDsp dsp;
    Bytes data(18);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(0xA0 + i);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(dsp.DispatchNotify({0, 58}, data.data(), data.size()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF \n"
        "B0 B1 \n",
        out);
    EXPECT_TRUE(dsp.calls.empty());
}

// The results are in tenths of a decibel and truncate toward zero. Zero gives the floor. From 1 to
// 50 the value moves linearly from min to mid in steps of 400/49 tenths, so 2 gives -600+8.16 =
// -591 and 25 gives -600+24*8.16 = -404. From 50 to 100 it moves in steps of 6 tenths, so 99 gives
// -200+49*6 = 94. Percentages outside 0..100 give 0.
TEST(MainCtlBoardModel, PercentToDecibelTable) {
    struct Case {
        int percent;
        short tenths;
    };
    // floor -90, min -60, mid -20, max 10: linear on 1..49 and 50..100.
    const Case cases[] = {
        {0, -900}, {1, -600}, {2, -591}, {25, -404}, {49, -208}, {50, -200},
        {75, -50}, {99, 94},  {100, 100}, {101, 0},  {-1, 0},    {127, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.tenths, DeviceMainCtlBoard::PercentToDB(static_cast<signed char>(c.percent),
                                                            -90, -60, -20, 10))
            << c.percent;
    // Not the effector board's square-root curve: half way up the upper branch is half way.
    EXPECT_EQ(-50, DeviceMainCtlBoard::PercentToDB(75, -90, -60, -20, 10));
}

class RecordingBoard : public DeviceMainCtlBoard {
public:
    RecordingBoard() : DeviceMainCtlBoard(162) {}
    std::vector<std::string> calls;
    using DeviceMainCtlBoard::NotifyGetVolume;
    // The decibels arrive as a float and are printed to one decimal, so the expected strings carry
    // PercentToDB's tenths divided by ten.
    void NotifyGetVolume(PanelChannel channel, float decibels) override {
        char line[64];
        snprintf(line, sizeof(line), "volume %d %.1f", static_cast<int>(channel), decibels);
        calls.push_back(line);
    }
    void NotifyPressKey(unsigned char key, unsigned char action) override {
        calls.push_back("key " + std::to_string(key) + " " + std::to_string(action));
    }
};

// These five calls cover gain-range commands 1 through 5; after all are zeroed, the first loop of
// the board test expects no volume hook on any channel.
void ClearRanges() {
    for (unsigned char c = 1; c <= 5; ++c)
        TevDevice::DeviceEffectorOmapL138::StoreGainRange(c, 0, 0, 0);
}

// After the range for command 3 is stored, panel channel 1 gives 10.0, -90.0 and -20.8 for 100, 0
// and 49, matching the table test's 100, -900 and -208 tenths. Knob payloads must be exactly two
// bytes with a percentage up to 100. Key reports must be exactly two bytes with a key up to 5.
// Codes 2, 3 and 6 are consumed without a hook, while 131 is not consumed.
TEST(MainCtlBoardModel, KnobNeedsItsRangeAndKeysPass) {
    ClearRanges();
    RecordingBoard board;
    // No range known: no decibel hook for any channel.
    for (unsigned char channel = 0; channel < 6; ++channel) {
        const Bytes knob = {channel, 50};
        EXPECT_TRUE(board.DispatchNotify({0, 102}, knob.data(), knob.size()));
    }
    EXPECT_TRUE(board.calls.empty());

    // The headset microphone range (board command 3) serves panel channel 1 only.
    TevDevice::DeviceEffectorOmapL138::StoreGainRange(3, -60, -20, 10);
    const NotifyCase cases[] = {
        {102, {1, 100}, true, "volume 1 10.0"},
        {102, {1, 0}, true, "volume 1 -90.0"},
        {102, {1, 49}, true, "volume 1 -20.8"},
        {102, {1, 101}, true, ""},
        {102, {0, 50}, true, ""},  // headset music: not known
        {102, {5, 50}, true, ""},  // no range for channel 5
        {102, {6, 50}, true, ""},
        {102, {1}, true, ""},
        {103, {5, 1}, true, "key 5 1"},
        {103, {6, 1}, true, ""},
        {103, {5, 1, 0}, true, ""},
        {2, {}, true, ""},
        {3, {1}, true, ""},
        {6, {}, true, ""},
        {131, {1, 2, 3, 4, 5}, false, ""},
    };
    for (const NotifyCase& c : cases) {
        // The board object is shared by all cases, so calls is cleared before each case.
        board.calls.clear();
        EXPECT_EQ(c.consumed, board.DispatchNotify({0, c.code}, c.data.data(), c.data.size()))
            << int(c.code);
        EXPECT_EQ(c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call},
                  board.calls)
            << int(c.code);
    }
    // Clearing again keeps the stored range from reaching later tests that build a main control
    // board.
    ClearRanges();
}

class RecordingMic : public DeviceMicrophoneUV2 {
public:
    std::vector<std::string> calls;
    // The bit flags come from the fifth byte of a channel report: 0x11 sets both flags, 0x10 sets
    // only bit 4, and 0xEE has neither bit set.
    void NotifyGetModuleChannel(unsigned char module, const NotifyChannel* c) override {
        calls.push_back("channel " + std::to_string(module) + " " + std::to_string(c->byte0Value) +
                        " " + std::to_string(c->byte1Value) + " " + std::to_string(c->bit4Flag) +
                        " " + std::to_string(c->bit0Flag));
    }
    void NotifyGetModuleSignalStrength(unsigned char module, unsigned char a,
                                       unsigned char b) override {
        calls.push_back("strength " + std::to_string(module) + " " + std::to_string(a) + " " +
                        std::to_string(b));
    }
};

class RecordingRemote : public DeviceRemoteControl {
public:
    std::vector<std::string> calls;
    // The code field is built from the first two payload bytes, high byte first: {1,2,...} gives
    // 0x0102 = 258. The action and key are the third and fourth bytes.
    void NotifyKeyPress(Action action, unsigned char key, unsigned short code) override {
        calls.push_back("key " + std::to_string(action) + " " + std::to_string(key) + " " +
                        std::to_string(code));
    }
};

// For code 129 the first byte is the module and the second selects the report. A report of 1 needs
// exactly five bytes, 2 needs exactly four, and 3 yields no hook. The remote accepts only exactly
// four bytes under code 128, and both models refuse each other's code.
TEST(MicrophoneAndRemoteModels, ReportsReachTheirHooks) {
    const NotifyCase mic_cases[] = {
        {129, {2, 1, 7, 9, 0x11}, true, "channel 2 7 9 1 1"},
        {129, {2, 1, 7, 9, 0x10}, true, "channel 2 7 9 1 0"},
        {129, {2, 1, 7, 9, 0xEE}, true, "channel 2 7 9 0 0"},
        {129, {2, 1, 7, 9}, true, ""},
        {129, {2, 1, 7, 9, 1, 0}, true, ""},
        {129, {2, 2, 40, 50}, true, "strength 2 40 50"},
        {129, {2, 2, 40}, true, ""},
        {129, {2, 3, 1, 1}, true, ""},
        {129, {2}, true, ""},
        {129, {}, true, ""},
        {128, {2, 2, 40, 50}, false, ""},
    };
    for (const NotifyCase& c : mic_cases) {
        RecordingMic mic;
        EXPECT_EQ(164, mic.GetAddress());
        EXPECT_EQ(c.consumed, mic.DispatchNotify({0, c.code}, c.data.data(), c.data.size()));
        EXPECT_EQ(c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call},
                  mic.calls);
    }
    const NotifyCase key_cases[] = {
        {128, {1, 2, 3, 4}, true, "key 3 4 258"},
        {128, {1, 2, 3}, true, ""},
        {128, {1, 2, 3, 4, 5}, true, ""},
        {83, {1, 2, 3, 4}, false, ""},
    };
    for (const NotifyCase& c : key_cases) {
        RecordingRemote remote;
        EXPECT_EQ(160, remote.GetAddress());
        EXPECT_EQ(c.consumed, remote.DispatchNotify({0, c.code}, c.data.data(), c.data.size()));
        EXPECT_EQ(c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call},
                  remote.calls);
    }
}

// The operations' frames as the module receives them.
class SmallModelsWire : public testing::Test {
protected:
    // Members are built in declaration order, so the sandbox exists before the log and the peer
    // take its paths.
    SmallModelsWire()
        : log(sandbox.Path(TevDevProtocol::Device::scm_path_log)),
          peer(ModulePeer::HID, sandbox.Root()) {}

    // The peer is plugged before Startup looks for the 0x0483:0x5762 HID device, and the test
    // waits for the peer to see the connection only after Open.
    void SetUp() override {
        // Every frame is answered with its own code, so tracked queries do not wait for resends.
        peer.SetResponder([](const ModuleFrame& frame, ModulePeer& module) {
            // System frames and frames with no destination get no answer; all others are echoed
            // with an empty payload back to their first destination.
            if (!frame.IsSystem() && !frame.destinations.empty())
                module.SendMessage(frame.destinations[0], {0, frame.code}, {});
        });
        ASSERT_TRUE(peer.Plug());
        ASSERT_TRUE(TevDevProtocol::Device::Startup(
            TevDevProtocol::HID, TevDevProtocol::Device::HidMakeDeviceID(0x0483, 0x5762), 0));
        ASSERT_TRUE(TevDevProtocol::Device::GetInstance()->Open(TevDevProtocol::Rate460800));
        ASSERT_TRUE(peer.WaitConnected());
    }
    // Cleanup runs even when no instance exists, so the next test's Startup begins from a fresh
    // link.
    void TearDown() override {
        if (TevDevProtocol::Device* link = TevDevProtocol::Device::GetInstance())
            link->Close();
        TevDevProtocol::Device::Cleanup();
    }

    LinkSandbox sandbox;
    LinkLog log;
    ModulePeer peer;
};

// Each row requires Success now that the link is open, waits for one frame, and checks only the
// first: its code, set flag, payload and sole destination. The mixing frames carry the packed
// cell, 29 for (5,2) and 255 for (3,21). Listen open and close add 1 or 0 after the level.
// SetLight splits 0x112233 high byte first, and the three microphone operations share code 129
// with the report number as their second byte.
TEST_F(SmallModelsWire, OperationsSendTheirFrames) {
    DeviceIoDsp dsp(kDsp);
    DeviceMainCtlBoard board(162);
    // The microphone model is built without an address and, like in the hook test, sends to 164.
    DeviceMicrophoneUV2 mic;
    struct Row {
        const char* name;
        std::function<ErrorCode()> call;
        unsigned short address;
        unsigned char code;
        bool set;
        Bytes data;
    };
    using TevDevice::IoDspChannel;
    const Row rows[] = {
        {"QuerySingMode", [&] { return dsp.QuerySingMode(); }, kDsp, 58, false, {}},
        {"SetSingMode", [&] { return dsp.SetSingMode(DeviceIoDsp::SingMode(2)); }, kDsp, 58, true,
         {2}},
        {"QueryChannelVolume", [&] { return dsp.QueryChannelVolume(IoDspChannel(4)); }, kDsp, 96,
         false, {4}},
        {"SetChannelVolume", [&] { return dsp.SetChannelVolume(IoDspChannel(4), 81); }, kDsp, 96,
         true, {4, 81}},
        {"QueryMixingInputOutput", [&] { return dsp.QueryMixingInputOutput(In(5), Out(2)); },
         kDsp, 97, false, {29}},
        {"SetMixingInputOutput", [&] { return dsp.SetMixingInputOutput(In(3), Out(21), 92); },
         kDsp, 97, true, {255, 92}},
        {"QueryMonitorSignalSource", [&] { return dsp.QueryMonitorSignalSource(); }, kDsp, 98,
         false, {}},
        {"SetMonitorSignalSource",
         [&] { return dsp.SetMonitorSignalSource(DeviceIoDsp::MonitorSignalSource(7)); }, kDsp, 98,
         true, {7}},
        {"OpenListenChannelLevel",
         [&] { return dsp.OpenListenChannelLevel(DeviceIoDsp::ChannelLevel(3)); }, kDsp, 99, true,
         {3, 1}},
        {"CloseListenChannelLevel",
         [&] { return dsp.CloseListenChannelLevel(DeviceIoDsp::ChannelLevel(3)); }, kDsp, 99,
         true, {3, 0}},
        {"QueryMicSignalSource", [&] { return dsp.QueryMicSignalSource(); }, kDsp, 100, false, {}},
        {"SetMicSignalSource",
         [&] { return dsp.SetMicSignalSource(DeviceIoDsp::MicSignalSource(2)); }, kDsp, 100, true,
         {2}},
        {"QueryMicAnalogVolume", [&] { return dsp.QueryMicAnalogVolume(1); }, kDsp, 56, false,
         {1}},
        {"SetMicAnalogVolume", [&] { return dsp.SetMicAnalogVolume(0, 18); }, kDsp, 56, true,
         {0, 18}},
        {"Reset", [&] { return board.Reset(); }, 162, 3, true, {}},
        {"QueryStatus", [&] { return board.QueryStatus(); }, 162, 2, false, {}},
        {"TakePhoto", [&] { return board.TakePhoto(true); }, 162, 6, false, {1}},
        {"GetVolume", [&] { return board.GetVolume(DeviceMainCtlBoard::PanelChannel(4)); }, 162,
         102, false, {4}},
        {"SetLight",
         [&] { return board.SetLight(0x112233, DeviceMainCtlBoard::LightMode(2), 9); }, 162, 131,
         false, {0x11, 0x22, 0x33, 2, 9}},
        {"GetModuleChannel", [&] { return mic.GetModuleChannel(3); }, 164, 129, false, {3, 1}},
        {"GetModuleSignalStrength", [&] { return mic.GetModuleSignalStrength(3); }, 164, 129,
         false, {3, 2}},
        {"Pair", [&] { return mic.Pair(3, true, false); }, 164, 129, true, {3, 3, 1, 0}},
    };
    for (const Row& row : rows) {
        // Clearing first makes Frames()[0] the frame sent by this row's operation, not by an
        // earlier row.
        peer.ClearFrames();
        ASSERT_EQ(TevDevProtocol::Success, row.call()) << row.name;
        ASSERT_TRUE(peer.WaitFrames(1)) << row.name;
        const ModuleFrame frame = peer.Frames()[0];
        EXPECT_TRUE(frame.valid) << row.name;
        EXPECT_EQ(row.code, frame.code) << row.name;
        EXPECT_EQ(row.set, frame.IsSet()) << row.name;
        EXPECT_EQ(row.data, frame.data) << row.name;
        EXPECT_EQ(std::vector<unsigned short>{row.address}, frame.destinations) << row.name;
    }
}

}  // namespace
