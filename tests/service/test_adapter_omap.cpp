// Effector board adapter: requests to packets, the key errors of the curve requests, answers and
// reports as JSON (with the download's attachment and the call-service version record), the
// percent volume curve, the volume paths, the configuration domain, and the board's place in
// discovery (fixed address, one set per board, version requests for a call client).

#include <gtest/gtest.h>
#include <json/json.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OpenMachine.h"
#include "VirtualDevice/src/CommandService.h"
#include "VirtualDevice/src/DeviceEffectorOmapL138.h"
#include "VirtualDevice/src/MachineDynamic.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Model = TevDevice::DeviceEffectorOmapL138;

// One JSON message sent by the adapter, with a copy of its attachment that is empty when none was
// given.
struct Sent {
    Json::Value message;
    Bytes attachment;
};

// The adapter with its packets and output captured.
class Adapter : public ::DeviceEffectorOmapL138 {
public:
    // The adapter's output gets two recorders. The first keeps each JSON message with its
    // attachment; the second keeps each raw record meant for the call service and reports the
    // whole length as written.
    Adapter()
        : ::DeviceEffectorOmapL138(AdapterFrame::Output{
              [this](const Json::Value& message, const void* data, size_t size) {
                  const auto* bytes = static_cast<const unsigned char*>(data);
                  // A null data pointer yields an empty attachment instead of a range built from
                  // null, as for status reports that carry no file.
                  sent.push_back({message, bytes ? Bytes(bytes, bytes + size) : Bytes()});
                  return 0;
              },
              [this](const void* message, size_t length) {
                  const auto* bytes = static_cast<const unsigned char*>(message);
                  calls.emplace_back(bytes, bytes + length);
                  return static_cast<int>(length);
              }}) {}

    // A packet as SendPacket received it: its code and a copy of its payload.
    struct Packet {
        unsigned char code;
        Bytes data;
    };
    std::vector<Packet> packets;
    std::vector<Sent> sent;
    std::vector<Bytes> calls;

    // Replaces the board's transport: each packet is recorded with its code and payload and
    // reported as a success, and both flags are ignored. Since nothing reaches a device,
    // acknowledgements come only from DispatchNotify in the tests.
    TevDevProtocol::ErrorCode SendPacket(unsigned char code, bool, const void* data,
                                         size_t length, bool) override {
        const auto* bytes = static_cast<const unsigned char*>(data);
        packets.push_back({code, Bytes(bytes, bytes + length)});
        return TevDevProtocol::Success;
    }

    // Parses the text, dispatches it as an OmapL138 request with the optional attachment, and
    // returns what it printed. EXPECT is used rather than ASSERT because gtest's fatal assertions
    // work only in functions that return void.
    std::string Request(const std::string& text, const Bytes& attachment = {}) {
        Json::Value request;
        EXPECT_TRUE(CommandService::ParseRequest(text.data(), text.size(), &request)) << text;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(DispatchCommand("OmapL138", &request, attachment.data(), attachment.size()));
        return testing::internal::GetCapturedStdout();
    }
};

// FastWriter ends its output with a newline, which is dropped so results compare against one-line
// literals. Members come out in key order, which is how the expected strings are written.
std::string Json(const Json::Value& value) {
    Json::FastWriter writer;
    std::string text = writer.write(value);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The gain ranges live in the model's shared store for channels 1 to 5, not in one adapter, so a
// test that sets them resets them to zeros at its end.
void SetRanges(signed char min, signed char mid, signed char max) {
    for (unsigned char c = 1; c <= 5; ++c)
        Model::StoreGainRange(c, min, mid, max);
}

TEST(OmapAdapter, RequestsBecomeTheirPackets) {
    struct Case {
        std::string request;
        unsigned char code;
        Bytes packet;  // empty: nothing sent
        std::string printed;
    };
    // Each case holds the command with its keys, the expected packet code and payload, and the
    // printed line. Reals go as tenths in 16-bit little-endian: gain 12.0 is 120, 0, gain -3.5 is
    // -35, which is 0xDD 0xFF, and curve x -10.0 is -100, which is 0x9C 0xFF. Integers are
    // narrowed to their field: point_count 258 becomes 2 and PGA gain 266 becomes 10, while freq
    // 1000 fills two bytes as 0xE8 0x03. An integer literal where a real is expected, or the
    // reverse, prints the key as null.
    const std::vector<Case> cases = {
        {R"("GetSoftVersion")", 81, {1, 0, 0, 0}, ""},
        {R"("GetIP")", 81, {2, 0, 0, 0}, ""},
        {R"("SetAnalogGain","source":0,"gain":30)", 81, {17, 16, 0, 0, 30}, ""},
        {R"("SetAnalogGain","source":0,"gain":30.0)", 0, {}, "error: gain is null\n"},
        {R"("SetDigitalGain","source":2,"gain":12.0)", 81, {19, 17, 0, 0, 120, 0}, ""},
        {R"("SetDigitalGain","source":2,"gain":12)", 0, {}, "error: gain is null\n"},
        {R"("SetMute","source":65537,"on_off":1)", 81, {33, 18, '0', 0, 1}, ""},
        {R"("SetMute","on_off":1)", 0, {}, "error: source is null\n"},
        {R"("SetLowCutFreqPoint","source":1,"freq":100)", 81, {18, 19, '1', 0, 100, 0}, ""},
        {R"("SetCompandorLeftGain","source":2,"gain":-3.5)", 81, {19, 23, '2', 0, 0xDD, 0xFF},
         ""},
        {R"("ActivateCompandorRightCurveModule","source":3,"module_id":2)", 81,
         {20, 24, '6', 17, 2}, ""},
        {R"("SetCompandorCurve","source":0,"point_count":2,"points":[{"x":-10.0,"y":-5.0},{"x":0.0,"y":0.0}])",
         81, {17, 20, '5', 0, 2, 0x9C, 0xFF, 0xCE, 0xFF, 0, 0, 0, 0}, ""},
        {R"("SetCompandorCurve","source":0,"point_count":258,"points":[{"x":-1.0,"y":-1.0},{"x":0.0,"y":0.0}])",
         81, {17, 20, '5', 0, 2, 0xF6, 0xFF, 0xF6, 0xFF, 0, 0, 0, 0}, ""},
        {R"("SetCompandorCurve","source":0,"point_count":3,"points":[{"x":-1.0,"y":-1.0},{"x":0.0,"y":0.0}])",
         0, {}, "error: point_count is error\n"},
        {R"("SetCompandorCurve","source":0,"point_count":0,"points":[])", 0, {},
         "error: point_count is zero\n"},
        {R"("SetCompandorCurve","source":0,"point_count":1)", 0, {}, "error: points is null\n"},
        {R"("SetCompandorCurve","source":0,"point_count":1,"points":[5])", 0, {},
         "error: parse point\n"},
        {R"("SetCompandorCurve","source":0,"point_count":1,"points":[{"x":1,"y":0.0}])", 0, {},
         "error: parse x-coordinate\n"},
        {R"("SetCompandorCurve","source":0,"point_count":1,"points":[{"x":-1.0}])", 0, {},
         "error: parse y-coordinate\n"},
        {R"("SetCompandorCurve","point_count":1)", 0, {}, "error: source is null\n"},
        {R"("SetEQBandFreq","source":65539,"band_id":5,"freq":1000)", 81,
         {35, 21, '7' + 4, 21, 0xE8, 0x03}, ""},
        {R"("SetEQBandFilterType","source":0,"band_id":1,"filter_type":2)", 81,
         {17, 21, '7', 19, 2}, ""},
        {R"("SetDelay","source":65536,"channel":1,"samples":48)", 81, {32, 25, 'B', 0, 48, 0},
         ""},
        {R"("SetMixingMatrix","source":65536,"element":768,"signal":-6.0)", 81,
         {32, 27, 'G', 0, 0xC4, 0xFF}, ""},
        {R"("SetSPDIFMonitorLine","line":3)", 81, {',', 29, 0, 0, 3}, ""},
        {R"("SetDryRecordingChannelGain","channel":0,"mic":1,"gain":-1.0)", 81,
         {'-', 30, 'I', 0, 0xF6, 0xFF}, ""},
        {R"("SetReverberatorModel","reverb_model":4)", 81, {'0', 32, 'P', 0, 4}, ""},
        {R"("SetReverberatorSend","input_send":2,"quantity":-2.0)", 81,
         {'0', 32, 'S', '2', 0xEC, 0xFF}, ""},
        {R"("SetExciterSend","mic":0,"quantity":0.0)", 81, {'0', 33, 'U', '0', 0, 0}, ""},
        {R"("ActivateExciterCoefficientModule","module_id":3)", 81, {'0', '!', 'V', '7', 3}, ""},
        {R"("DownloadFile","file_name":"a.bin")", 81, {'A', 'a', '.', 'b', 'i', 'n', 0}, ""},
        {R"("DownloadFile","file_name":5)", 0, {}, "error: file_name is null\n"},
        {R"("SetPGA2505Gain","gain":266)", 80, {0, 10}, ""},
        {R"("GetPGA2505Gain")", 80, {0x80, 0}, ""},
        {R"("SetOutputGainRange","gain_type":1,"min_value":-60,"mid_value":-20,"max_value":6)",
         80, {1, 0xC4, 0xEC, 6}, ""},
        {R"("GetOutputGainRange","gain_type":133)", 80, {0x85, 0, 0, 0}, ""},
        {R"("SetPowerStandbyState","state":1)", 80, {6, 1}, ""},
        {R"("GetPowerStandbyState")", 80, {0x86, 0}, ""},
        {R"("SetOpticalInputOption","option":2)", 80, {7, 2}, ""},
        {R"("GetOpticalInputOption")", 80, {0x87, 0}, ""},
        {R"("PowerOff","target":1)", 80, {8, 1}, ""},
        {R"("GetVersion","target":2)", 80, {0x92}, ""},
        {R"("NoSuchCommand")", 0, {}, ""},
    };
    for (const Case& c : cases) {
        Adapter adapter;
        adapter.packets.clear();  // the range requests of its creation
        const std::string printed =
            adapter.Request(R"({"module":"OmapL138","command":)" + c.request + "}");
        EXPECT_EQ(c.printed, printed) << c.request;
        // An empty expected packet covers key errors and the unknown command, for which nothing
        // may be sent.
        if (c.packet.empty()) {
            EXPECT_TRUE(adapter.packets.empty()) << c.request;
            continue;
        }
        // Each accepted request sends exactly one packet.
        ASSERT_EQ(1u, adapter.packets.size()) << c.request;
        EXPECT_EQ(c.code, adapter.packets[0].code) << c.request;
        EXPECT_EQ(c.packet, adapter.packets[0].data) << c.request;
    }
    // Another module's request is not taken.
    Adapter adapter;
    Json::Value request;
    request["module"] = "M5Pro";
    request["command"] = "GetIP";
    // Dispatch under another module name is refused, even though GetIP is one of the board's
    // commands.
    EXPECT_FALSE(adapter.DispatchCommand("M5Pro", &request, nullptr, 0));
}

TEST(OmapAdapter, UploadFileSendsTheAttachment) {
    Adapter adapter;
    adapter.packets.clear();
    const Bytes file(120, 0x5A);
    adapter.Request(R"({"module":"OmapL138","command":"UploadFile"})", file);
    ASSERT_EQ(1u, adapter.packets.size());
    // The first packet is a 3-byte header followed by the first 50 bytes of the 120-byte file.
    EXPECT_EQ(53u, adapter.packets[0].data.size());
    EXPECT_EQ((Bytes{'B', 0, 3}), Bytes(adapter.packets[0].data.begin(),
                                        adapter.packets[0].data.begin() + 3));
    adapter.DispatchNotify({0, 81}, Bytes{'B', 0, 3}.data(), 3);  // progress still 0
    // An acknowledgement carrying 2 is the first to produce a progress report, of 33 percent; the
    // one carrying 3 before it sent nothing.
    adapter.DispatchNotify({0, 81}, Bytes{'B', 0, 2}.data(), 3);
    ASSERT_EQ(1u, adapter.sent.size());
    EXPECT_EQ(R"({"command":"UploadFile","module":"OmapL138","percent":33})",
              Json(adapter.sent[0].message));
}

TEST(OmapAdapter, AnswersAndReports) {
    Adapter adapter;
    // Feeds a received payload to the adapter as if it had arrived under the given code.
    const auto receive = [&adapter](unsigned char code, const Bytes& payload) {
        TevDevProtocol::Base::Command command{0, code};
        adapter.DispatchNotify(command, payload.data(), payload.size());
    };
    // Each level payload is a 4-byte head followed by one byte per level: 22 inputs counting 0 to
    // 21 and 26 outputs counting 200 to 225, so each key's value shows its position.
    Bytes in = {'1', 0x22, 0, 0};
    for (int i = 0; i < 22; ++i)
        in.push_back(static_cast<unsigned char>(i));
    Bytes out = {'1', 0x24, 0, 0};
    for (int i = 0; i < 26; ++i)
        out.push_back(static_cast<unsigned char>(200 + i));
    receive(81, {1, 'v', '2'});
    receive(81, {2, '1', '9', '2', 0});
    receive(81, {'2', 0, 0, 0, 'd'});
    receive(81, in);
    receive(81, out);
    receive(81, {'E', 0, 0, 0, 1});
    receive(80, {0x80, 7});
    // The range answer's signed bytes 0xC4 and 0xEC come back as -60 and -20, and its kind byte
    // 0x83 comes back as gain_type 131.
    receive(80, {0x83, 0xC4, 0xEC, 6});
    receive(80, {0x86, 1});
    receive(80, {0x87, 2});
    receive(81, {'D', 0, 0, 0, 1});  // the program update's verdict: no JSON
    const std::vector<std::string> expected = {
        R"({"command":"GetSoftVersion","module":"OmapL138","version":"v2"})",
        R"({"command":"GetIP","ip":"192","module":"OmapL138"})",
        R"({"command":"DspVersion","module":"OmapL138","version":"d"})",
        "", "",
        R"({"command":"UploadFileResult","module":"OmapL138","result":-10})",
        R"({"command":"GetPGA2505Gain","gain":7,"module":"OmapL138"})",
        R"({"command":"GetOutputGainRange","gain_type":131,"max_value":6,"mid_value":-20,"min_value":-60,"module":"OmapL138"})",
        R"({"command":"GetPowerStandbyState","module":"OmapL138","state":1})",
        R"({"command":"GetOpticalInputOption","module":"OmapL138","option":2})",
    };
    // Eleven answers give ten messages, because the program update's verdict produces none; this
    // count would catch a stray message.
    ASSERT_EQ(expected.size(), adapter.sent.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // The two empty entries are the level reports, which are checked key by key below.
        if (!expected[i].empty()) {
            EXPECT_EQ(expected[i], Json(adapter.sent[i].message));
        }
    }
    // The level keys, in order.
    const Json::Value& inputs = adapter.sent[3].message;
    EXPECT_EQ("DspInputLevel", inputs["command"].asString());
    // 24 members: the command, the module and the 22 input levels.
    EXPECT_EQ(24u, inputs.size());
    EXPECT_EQ(0, inputs["MIC_1"].asInt());
    // The thirteenth input is SPDIF_LEFT, so it carries 12; the last input, LINE_6, carries 21.
    EXPECT_EQ(12, inputs["SPDIF_LEFT"].asInt());
    EXPECT_EQ(21, inputs["LINE_6"].asInt());
    const Json::Value& outputs = adapter.sent[4].message;
    EXPECT_EQ("DspOutputLevel", outputs["command"].asString());
    // 28 members: the command, the module and 26 output levels, ending with DT_WET_SOUND_RIGHT at
    // 225.
    EXPECT_EQ(28u, outputs.size());
    EXPECT_EQ(200, outputs["MAIN_LEFT"].asInt());
    EXPECT_EQ(216, outputs["TFA9894_LEFT"].asInt());
    EXPECT_EQ(225, outputs["DT_WET_SOUND_RIGHT"].asInt());
}

// A download is reported as a status: progress 40 with no data, 0 with the downloaded file as its
// attachment, and a checksum error as -10.
TEST(OmapAdapter, DownloadedFileIsTheAttachment) {
    Adapter adapter;
    adapter.NotifyDownloadFile(TevDevice::Device::DownloadStatus(40), nullptr, 0);
    const Bytes file = {1, 2, 3};
    adapter.NotifyDownloadFile(TevDevice::Device::DownloadStatus(0), file.data(), file.size());
    adapter.NotifyDownloadFile(TevDevice::Device::DownloadChecksumError, nullptr, 0);
    ASSERT_EQ(3u, adapter.sent.size());
    EXPECT_EQ(R"({"command":"DownloadFile","module":"OmapL138","status":40})",
              Json(adapter.sent[0].message));
    EXPECT_TRUE(adapter.sent[0].attachment.empty());
    EXPECT_EQ(0, adapter.sent[1].message["status"].asInt());
    EXPECT_EQ(file, adapter.sent[1].attachment);
    EXPECT_EQ(-10, adapter.sent[2].message["status"].asInt());
}

// Every version answer becomes a JSON message, but only FPGA and DSP also go to the call service.
// The board's target 0 and target 4 do not.
TEST(OmapAdapter, VersionAnswersReachTheCallServiceForTargetsOneToThree) {
    Adapter adapter;
    const std::string full(40, 'x');  // longer than the record's field
    adapter.NotifyGetVersion(Model::VersionBoard, "board");
    adapter.NotifyGetVersion(Model::VersionFPGA, "F1");
    adapter.NotifyGetVersion(Model::VersionDSP, full.c_str());
    adapter.NotifyGetVersion(static_cast<Model::Version>(4), "x");
    ASSERT_EQ(4u, adapter.sent.size());
    EXPECT_EQ(R"({"command":"GetVersion","module":"OmapL138","target":0,"version":"board"})",
              Json(adapter.sent[0].message));
    ASSERT_EQ(2u, adapter.calls.size());
    for (const Bytes& call : adapter.calls) {
        // Each call record is 102 bytes: six zero bytes, a 32-byte name, a 32-byte version and a
        // 32-byte date left at zero.
        ASSERT_EQ(102u, call.size());
        EXPECT_EQ(Bytes(6, 0), Bytes(call.begin(), call.begin() + 6));  // code 0, status 0
        EXPECT_EQ(Bytes(32, 0), Bytes(call.begin() + 70, call.end()));  // date
    }
    const std::string first(adapter.calls[0].begin() + 6, adapter.calls[0].begin() + 70);
    // The name and the version are each zero-padded to 32 bytes.
    EXPECT_EQ(std::string("FPGA") + std::string(28, '\0') + "F1" + std::string(30, '\0'), first);
    const std::string second(adapter.calls[1].begin() + 6, adapter.calls[1].begin() + 70);
    // The 40-character DSP version is cut to its first 32 characters and fills the field with no
    // terminator.
    EXPECT_EQ(std::string("DSP") + std::string(29, '\0') + std::string(32, 'x'), second);
}

// Converts a percent to tenths of a decibel with the limits -90, -60, -20 and 6. 0 % gives -900,
// 50 % gives -200, 100 % gives 60, and anything above 100 stays at 60.
TEST(OmapAdapter, PercentToDecibelsInSinglePrecision) {
    struct Case {
        int percent;
        short tenths;
    };
    const std::vector<Case> cases = {{0, -900},  {1, -543},  {25, -317}, {50, -200},
                                     {51, -193}, {75, -58},  {100, 60},  {101, 60},
                                     {127, 60}};
    for (const Case& c : cases) {
        // The percent is passed as a signed char, so 127 is the largest value the function can
        // receive.
        EXPECT_EQ(c.tenths, ::DeviceEffectorOmapL138::PercentToDB(
                                static_cast<signed char>(c.percent), -90, -60, -20, 6))
            << c.percent;
    }
}

TEST(OmapAdapter, ChannelVolumeSetsTheMatrixOfItsPath) {
    // With every range at zero, the volume is refused with -9999 and nothing is sent. With real
    // ranges, channel number 5 is refused the same way.
    SetRanges(0, 0, 0);
    Adapter adapter;
    adapter.packets.clear();
    EXPECT_EQ(-9999, adapter.SetChannelVolume(::DeviceEffectorOmapL138::HeadsetMusic, 50));
    EXPECT_TRUE(adapter.packets.empty());
    SetRanges(-60, -20, 6);
    EXPECT_EQ(-9999, adapter.SetChannelVolume(
                         static_cast<::DeviceEffectorOmapL138::VolumeChannel>(5), 50));

    // The first packet goes at once, the others wait for acknowledgements (each a cell).
    const auto drain = [&adapter] {
        for (int i = 0; i < 8; ++i)
            adapter.DispatchNotify({0, 81}, Bytes{32, 27, 'G', 0}.data(), 4);
    };
    // A volume above 100 ends at the same 60 tenths as 100, sent here to each of the five targets
    // of the effect path.
    ASSERT_EQ(0, adapter.SetChannelVolume(::DeviceEffectorOmapL138::HeadsetEffect, 200));
    drain();
    ASSERT_EQ(5u, adapter.packets.size());
    const unsigned char targets_effect[] = {32, 33, 34, 37, 38};
    for (size_t i = 0; i < 5; ++i) {
        // Matrix element 4: kind 0, input 4; 60 tenths (100 %).
        EXPECT_EQ((Bytes{targets_effect[i], 27, 'D', 27, 60, 0}), adapter.packets[i].data);
    }
    adapter.packets.clear();
    // The music path reaches one more target, 35. A volume of 0 sends -900 tenths, which is 0x7C
    // 0xFC in little-endian, under the 'G' cell.
    ASSERT_EQ(0, adapter.SetChannelVolume(::DeviceEffectorOmapL138::BoxMusic, 0));
    drain();
    ASSERT_EQ(6u, adapter.packets.size());
    const unsigned char targets[] = {32, 33, 34, 37, 38, 35};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ((Bytes{targets[i], 27, 'G', 0, 0x7C, 0xFC}), adapter.packets[i].data);
    // Resets the shared ranges for later tests.
    SetRanges(0, 0, 0);
}

// A configuration body: flags, then (with a header) its length, the header, image length, image.
Bytes Body(unsigned char flags, const Bytes& header, const Bytes& image) {
    Bytes body = {flags};
    const auto put = [&body](uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            body.push_back(static_cast<unsigned char>(value >> shift));
    };
    put(static_cast<uint32_t>(header.size()));
    body.insert(body.end(), header.begin(), header.end());
    put(static_cast<uint32_t>(image.size()));
    body.insert(body.end(), image.begin(), image.end());
    return body;
}

TEST(OmapAdapter, ConfigurationDomainWithAndWithoutItsSettingsHeader) {
    const Bytes image(60, 0x11);
    // PGA 4, standby 1, one byte not read, five ranges.
    const Bytes header = {4, 1, 0xEE, 0xC4, 0xEC, 6, 0xC5, 0xED, 5, 0xC6, 0xEE, 4,
                          0xC7, 0xEF, 3, 0xC8, 0xF0, 2};
    {
        Adapter adapter;
        adapter.packets.clear();
        // A plain image is uploaded directly as one packet that starts with 'B' and holds the
        // first 50 image bytes.
        EXPECT_EQ(0, adapter.UploadConfig(image.data(), image.size()));
        ASSERT_EQ(1u, adapter.packets.size());
        EXPECT_EQ('B', adapter.packets[0].data[0]);
        EXPECT_EQ(Bytes(image.begin(), image.begin() + 50),
                  Bytes(adapter.packets[0].data.begin() + 3, adapter.packets[0].data.end()));
    }
    {
        Adapter adapter;
        adapter.packets.clear();
        const Bytes body = Body(0x80, header, image);
        EXPECT_EQ(0, adapter.UploadConfig(body.data(), body.size()));
        // Flags 0x80 apply the header first: PGA gain, standby state and one range for each
        // gain_type from 1 to 5, then the upload's first packet, eight packets in all.
        ASSERT_EQ(8u, adapter.packets.size());
        EXPECT_EQ((Bytes{0, 4}), adapter.packets[0].data);
        EXPECT_EQ((Bytes{6, 1}), adapter.packets[1].data);
        EXPECT_EQ((Bytes{1, 0xC4, 0xEC, 6}), adapter.packets[2].data);
        EXPECT_EQ((Bytes{5, 0xC8, 0xF0, 2}), adapter.packets[6].data);
        EXPECT_EQ((Bytes{'B', 0, 2}), Bytes(adapter.packets[7].data.begin(),
                                            adapter.packets[7].data.begin() + 3));
        // Resets the shared ranges so later tests start from zeros, whatever this body left in the
        // store.
        SetRanges(0, 0, 0);
    }
    {
        Adapter adapter;
        adapter.packets.clear();
        const Bytes body = Body(0x81, header, image);
        testing::internal::CaptureStdout();
        // Flags 0x81 print version 1 as unsupported. The settings header is not applied, only the
        // upload's first packet is sent, and the call still returns 0.
        EXPECT_EQ(0, adapter.UploadConfig(body.data(), body.size()));
        EXPECT_EQ("unsupport config file version 1\n", testing::internal::GetCapturedStdout());
        ASSERT_EQ(1u, adapter.packets.size());
        EXPECT_EQ('B', adapter.packets[0].data[0]);
    }
    // Bodies shorter than what they state: refused before anything is sent.
    Bytes long_header = Body(0x80, header, image);
    // Byte 4 is the low byte of the header length, so the body now states 200 header bytes that it
    // does not have.
    long_header[4] = 200;
    Bytes long_image = Body(0x80, header, image);
    // This is the low byte of the image length, raised from 60 to 61, one byte more than the body
    // holds.
    long_image[long_image.size() - image.size() - 1] = 61;
    // Also refused: an empty body, a flags byte followed by a cut-off length, a 17-byte header,
    // one byte short of the 18 that the full header has, and a header length of 0xFFFFFFFF.
    const std::vector<Bytes> refused = {
        {},
        {0x80, 0, 0, 0},
        Body(0x80, Bytes(header.begin(), header.begin() + 17), image),  // header too short
        long_header,
        long_image,
        {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
    };
    for (const Bytes& body : refused) {
        Adapter adapter;
        adapter.packets.clear();
        EXPECT_EQ(-9999, adapter.UploadConfig(body.data(), body.size())) << body.size();
        EXPECT_TRUE(adapter.packets.empty());
    }
}

// The board's place in discovery: a machine whose class-1 row creates a recording adapter.
std::vector<std::string> g_versions;
std::vector<Bytes> g_call;
// Matches the call writer's signature; the destination address is ignored and every record is
// stored whole.
int CaptureCall(const void* message, size_t length, const sockaddr_un*) {
    const auto* bytes = static_cast<const unsigned char*>(message);
    g_call.emplace_back(bytes, bytes + length);
    return static_cast<int>(length);
}

// A board adapter that records each version request by number and sends no packets.
class VersionRecorder : public ::DeviceEffectorOmapL138 {
public:
    explicit VersionRecorder(const AdapterFrame::Output& output)
        : ::DeviceEffectorOmapL138(output) {}
    TevDevProtocol::ErrorCode GetVersion(Version version) override {
        g_versions.push_back("GetVersion " + std::to_string(version));
        return TevDevProtocol::Success;
    }
    TevDevProtocol::ErrorCode SendPacket(unsigned char, bool, const void*, size_t,
                                         bool) override {
        return TevDevProtocol::Success;
    }
};


TEST(OmapDiscovery, OneSetAtTheFixedAddressAndVersionsForACallClient) {
    ModuleKinds kinds = ModuleKinds::Default();
    ClassRow row = *kinds.FindClass(TevDevice::Device::EffectorOmapL138);
    ASSERT_NE(nullptr, row.adapters[0].create);  // the registry creates the real adapter
    // Only the adapter factory of the board's class is swapped, and the machine is then built from
    // that single row.
    row.adapters[0].create = [](unsigned short, TevDevice::Device::DeviceClass,
                                const AdapterFrame::Output& output) {
        return Created(new VersionRecorder(output));
    };
    ModuleKinds test_kinds(kinds.Products(), {row});
    OpenMachine machine(test_kinds);
    g_versions.clear();
    g_call.clear();
    MachineDynamic::SetCallWriter(CaptureCall);

    TevDevProtocol::NotifyQueryDevice record;
    memset(&record, 0, sizeof(record));
    strcpy(record.product_id, "Riredi-RE-000-000");
    machine.NotifyQueryDevice(&record, 0x33);  // no call client: no version requests
    EXPECT_TRUE(g_versions.empty());
    std::shared_ptr<::DeviceEffectorOmapL138> effector = machine.GetOmapl138();
    ASSERT_TRUE(effector);
    // The board sits at address 160, whatever address its answer came from.
    EXPECT_EQ(160, effector->GetAddress());

    sockaddr_un client = {};
    client.sun_family = AF_UNIX;
    strcpy(client.sun_path, "/tmp/caller.omap");
    // Once a call client is set, a later discovery answer requests the versions of targets 1 to 3.
    machine.SetAddrCall(&client);
    machine.NotifyQueryDevice(&record, 0x34);  // a second answer, another address
    EXPECT_EQ((std::vector<std::string>{"GetVersion 1", "GetVersion 2", "GetVersion 3"}),
              g_versions);
    // The second answer reuses the board that the first one created.
    EXPECT_EQ(effector, machine.GetOmapl138());
    EXPECT_EQ(4u, machine.GetDevices()->size());  // one set: board, console, remote, receiver
    // The board's answer goes to the call client as its own record.
    g_call.clear();
    effector->NotifyGetVersion(::DeviceEffectorOmapL138::VersionARM, "A7");
    ASSERT_EQ(1u, g_call.size());
    // Byte 6 is where the name field starts, so this record is the board's own version answer.
    EXPECT_EQ('A', g_call[0][6]);
    // The writer is global, so it is cleared before later tests run.
    MachineDynamic::SetCallWriter(nullptr);
}

}  // namespace
