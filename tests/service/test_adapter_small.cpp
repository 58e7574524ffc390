// The IO DSP, control board, microphone and remote control adapters: the DSP's requests reaching
// the model (keys narrowed to their bytes) and its answers as JSON, the control board's knob
// report in decibels, and the binary call-service messages of the receiver and the remote.

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "VirtualDevice/src/CommandService.h"
#include "VirtualDevice/src/DeviceDSP1467.h"
#include "VirtualDevice/src/DeviceMainCtlBoard.h"
#include "VirtualDevice/src/DeviceMicrophoneUV2.h"
#include "VirtualDevice/src/DeviceRemoteControl.h"
#include "effector_protocol/src/DeviceEffectorOmapL138.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string Text(const Json::Value& value) {
    Json::FastWriter writer;
    std::string text = writer.write(value);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Everything an adapter writes: JSON texts, messages to the call client and to the peer.
struct Captured {
    std::vector<std::string> json;
    std::vector<Bytes> peer;
    AdapterFrame::Output Output() {
        return AdapterFrame::Output{
            [this](const Json::Value& message, const void*, size_t) {
                json.push_back(Text(message));
                return 0;
            },
            nullptr,
            [this](const void* message, size_t length) {
                const auto* bytes = static_cast<const unsigned char*>(message);
                peer.emplace_back(bytes, bytes + length);
                return 0;
            }};
    }
};

// The DSP adapter with its model operations recorded instead of sent.
class Dsp : public DeviceDSP1467 {
public:
    explicit Dsp(Captured* out) : DeviceDSP1467(0x30, out->Output()) {}
    std::vector<std::string> calls;
    TevDevProtocol::ErrorCode QueryChannelVolume(TevDevice::IoDspChannel c) override {
        calls.push_back("QueryChannelVolume " + std::to_string(c));
        return TevDevProtocol::Success;
    }
    TevDevProtocol::ErrorCode SetChannelVolume(TevDevice::IoDspChannel c,
                                               unsigned char v) override {
        calls.push_back("SetChannelVolume " + std::to_string(c) + " " + std::to_string(v));
        return TevDevProtocol::Success;
    }
    TevDevProtocol::ErrorCode QueryMixingInputOutput(TevDevice::MixingInput i,
                                                     TevDevice::MixingOutput o) override {
        calls.push_back("QueryMixingInputOutput " + std::to_string(i) + " " + std::to_string(o));
        return TevDevProtocol::Success;
    }
    TevDevProtocol::ErrorCode SetMixingInputOutput(TevDevice::MixingInput i,
                                                   TevDevice::MixingOutput o,
                                                   unsigned char v) override {
        calls.push_back("SetMixingInputOutput " + std::to_string(i) + " " + std::to_string(o) +
                        " " + std::to_string(v));
        return TevDevProtocol::Success;
    }
};

// Each case runs on a fresh adapter and output, so the calls and printed errors of one request
// cannot leak into the next.
TEST(DspAdapter, RequestsReachTheModelNarrowedToBytes) {
    struct Case {
        std::string request;
        // The expected DispatchCommand result: true for every request addressed to DSP1467, even
        // one that is rejected or ignored, and false for the CTRL_BOARD request.
        bool taken;
        std::string call;  // empty: none
        // Text the adapter is expected to print on stdout for a rejected field; empty when it
        // prints nothing.
        std::string printed;
    };
    // Worked narrowing: a volume of 300 reaches the model as 300 mod 256 = 44. A volume of 1.0 is
    // rejected as null rather than converted. An unknown command such as SetSingMode is taken with
    // no call and nothing printed.
    const std::vector<Case> cases = {
        {R"({"module":"DSP1467","command":"QueryChannelVolume","channel":3})", true,
         "QueryChannelVolume 3", ""},
        {R"({"module":"DSP1467","command":"SetChannelVolume","channel":3,"volume":300})", true,
         "SetChannelVolume 3 44", ""},
        {R"({"module":"DSP1467","command":"SetChannelVolume","channel":3,"volume":1.0})", true, "",
         "error: volume is null\n"},
        {R"({"module":"DSP1467","command":"SetChannelVolume","volume":1})", true, "",
         "error: channel is null\n"},
        {R"({"module":"DSP1467","command":"QueryMixingInputOutput","input":5,"output":2})", true,
         "QueryMixingInputOutput 5 2", ""},
        {R"({"module":"DSP1467","command":"QueryMixingInputOutput","output":2})", true, "",
         "error: input is null\n"},
        {R"({"module":"DSP1467","command":"SetMixingInputOutput","input":5,"volume":2})", true,
         "", "error: output is null\n"},
        {R"({"module":"DSP1467","command":"SetMixingInputOutput","input":1,"output":2,"volume":92})",
         true, "SetMixingInputOutput 1 2 92", ""},
        {R"({"module":"DSP1467","command":"SetSingMode","mode":1})", true, "", ""},
        {R"({"module":"DSP1467","command":5})", true, "", "error: command is null\n"},
        {R"({"module":"CTRL_BOARD","command":"QueryChannelVolume","channel":3})", false, "", ""},
    };
    for (const Case& c : cases) {
        Captured out;
        Dsp dsp(&out);
        Json::Value request;
        // Every case text must parse, so a failure here points at the case itself and not at the
        // adapter.
        ASSERT_TRUE(CommandService::ParseRequest(c.request.data(), c.request.size(), &request));
        // Stdout is captured around this one dispatch only, so the compared text is what this
        // request alone printed.
        testing::internal::CaptureStdout();
        // The module name is read from the request itself, so the CTRL_BOARD case checks that the
        // DSP adapter declines a request for another module.
        EXPECT_EQ(c.taken, dsp.DispatchCommand(request["module"].asCString(), &request, nullptr, 0))
            << c.request;
        EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout()) << c.request;
        // A case with an empty call expects no model operation at all, rather than one with an
        // empty name.
        EXPECT_EQ(c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call},
                  dsp.calls)
            << c.request;
    }
}

// Each notification arrives as a raw payload keyed by a pair and comes back out as one JSON
// answer, written in the order it arrived.
TEST(DspAdapter, AnswersAsJson) {
    Captured out;
    Dsp dsp(&out);
    const Bytes volume = {4, 81};
    const Bytes mixing = {29, 92};
    dsp.DispatchNotify({0, 96}, volume.data(), volume.size());
    dsp.DispatchNotify({0, 97}, mixing.data(), mixing.size());
    // Keys appear in sorted order because a Json::Value object keeps its members in key order. The
    // single mixing byte 29 yields both input 5 and output 2.
    EXPECT_EQ((std::vector<std::string>{
                  R"({"channel":4,"command":"QueryChannelVolume","module":"DSP1467","volume":81})",
                  R"({"command":"QueryMixingInputOutput","input":5,"module":"DSP1467","output":2,"volume":92})"}),
              out.json);
}

// The gain ranges live in a static store that outlives each test, so ranges 1 to 5 are zeroed
// first to keep earlier values out.
TEST(ControlBoardAdapter, KnobReportInDecibelsAndNoRequests) {
    for (unsigned char c = 1; c <= 5; ++c)
        TevDevice::DeviceEffectorOmapL138::StoreGainRange(c, 0, 0, 0);
    Captured out;
    DeviceMainCtlBoard board(out.Output());
    // The board's address comes from the class itself, since none is passed to the constructor.
    EXPECT_EQ(162, board.GetAddress());
    const Bytes knob = {3, 75};
    board.DispatchNotify({0, 102}, knob.data(), knob.size());
    EXPECT_TRUE(out.json.empty());  // the box music range is not known yet

    // With the box music range set to -60, -20 and 10, the same knob byte 75 on channel 3 now
    // produces a report of -5.0 dB.
    TevDevice::DeviceEffectorOmapL138::StoreGainRange(TevDevice::BoardRangeBoxMusic, -60, -20, 10);
    board.DispatchNotify({0, 102}, knob.data(), knob.size());
    const Bytes key = {2, 1};
    board.DispatchNotify({0, 103}, key.data(), key.size());  // key presses send nothing
    EXPECT_EQ((std::vector<std::string>{
                  R"({"channel":3,"command":"ChannelVolume","module":"CTRL_BOARD","volume":-5.0})"}),
              out.json);

    Json::Value request;
    request["module"] = "CTRL_BOARD";
    request["command"] = "GetVolume";
    // Returns false: the board declines requests even when they carry its own module name.
    EXPECT_FALSE(board.DispatchCommand("CTRL_BOARD", &request, nullptr, 0));
    // Puts the shared range back to zero, so later tests start from the same state this one did.
    TevDevice::DeviceEffectorOmapL138::StoreGainRange(TevDevice::BoardRangeBoxMusic, 0, 0, 0);
}

// Both adapters write to one Captured, so their peer messages land in a single list in send order.
TEST(CallAdapters, MicrophoneAndKeyMessagesToThePeer) {
    Captured out;
    DeviceMicrophoneUV2 mic(out.Output());
    DeviceRemoteControl remote(out.Output());
    const Bytes channel = {7, 1, 0x21, 0x42, 0x11};
    const Bytes strength = {2, 2, 40, 50};
    const Bytes key = {0x01, 0x02, 1, 5};
    mic.DispatchNotify({0, 129}, channel.data(), channel.size());
    mic.DispatchNotify({0, 129}, strength.data(), strength.size());
    remote.DispatchNotify({0, 128}, key.data(), key.size());
    // Each report becomes exactly one binary message. The microphone's 0x21 and 0x42 are widened
    // to four bytes each, and the remote's two leading bytes 0x01, 0x02 come last in swapped
    // order.
    EXPECT_EQ((std::vector<Bytes>{{0xD0, 0x07, 7, 0x21, 0, 0, 0, 0x42, 0, 0, 0, 1, 1},
                                  {0xD1, 0x07, 2, 40, 50},
                                  {0xF4, 0x01, 1, 5, 0x02, 0x01}}),
              out.peer);
    EXPECT_TRUE(out.json.empty());
}

}  // namespace
