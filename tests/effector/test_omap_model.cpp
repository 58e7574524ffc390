// OMAP-L138 effector model: the packets of its operations (targets, functions, words, range
// checks by source), the compandor curve, the mixing queue, file download and upload with their
// digests and failure paths, the receive decoders and the in-memory archive reader. Packets are
// observed at the model's send seam; no link runs.

#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "UtilityTool/Sha256.h"
#include "base_protocol/src/TickCount.h"
#include "effector_protocol/src/DeviceEffectorOmapL138.h"

namespace {

using TevDevice::DeviceEffectorOmapL138;
using TevDevProtocol::ErrorCode;
using Bytes = std::vector<unsigned char>;
using Source = TevDevice::VirtualEffector::Source;

// The code every refused operation returns; a refused operation also records no packet.
constexpr int kRefused = TevDevProtocol::ErrorInvalidParameter;

// Inputs are the bare index and outputs add 0x10000, so Out(15) prints as 65551 in the hooks.
Source In(unsigned k) {
    return static_cast<Source>(k);
}
Source Out(unsigned k) {
    return static_cast<Source>(0x10000 + k);
}

struct Packet {
    unsigned char code;
    bool set;
    Bytes data;
    bool acknowledged;
};

// Records every packet and every hook.
class Model : public DeviceEffectorOmapL138 {
public:
    std::vector<Packet> packets;
    std::vector<std::string> hooks;
    Bytes downloaded;
    // Returned by every SendPacket call, so a test can make writes fail while each attempted
    // packet is still recorded.
    ErrorCode send_result = TevDevProtocol::Success;

    // The model's send seam: each packet is copied in full and recorded, even when send_result
    // reports a failure.
    ErrorCode SendPacket(unsigned char code, bool set, const void* data, size_t length,
                         bool acknowledged) override {
        const auto* bytes = static_cast<const unsigned char*>(data);
        packets.push_back({code, set, Bytes(bytes, bytes + length), acknowledged});
        return send_result;
    }
    // Empty when nothing was sent, otherwise the data of the most recent packet.
    Bytes Last() const { return packets.empty() ? Bytes() : packets.back().data; }

    void Add(const std::string& hook) { hooks.push_back(hook); }
    void NotifyDownloadFile(DownloadStatus status, const void* data, size_t size) override {
        Add("download " + std::to_string(status) + " " + std::to_string(size));
        if (data != nullptr)
            downloaded.assign(static_cast<const unsigned char*>(data),
                              static_cast<const unsigned char*>(data) + size);
    }
    void NotifyUploadFile(DownloadStatus status) const override {
        // The const hooks still append, through const_cast, so all hooks share the one hooks list.
        const_cast<Model*>(this)->Add("upload " + std::to_string(status));
    }
    void NotifyUploadFileResult(DownloadStatus status) const override {
        const_cast<Model*>(this)->Add("result " + std::to_string(status));
    }
    void NotifyUpdateProgram(DownloadStatus status) const override {
        const_cast<Model*>(this)->Add("program " + std::to_string(status));
    }
    void NotifySoftwareVersion(const char* text) override { Add(std::string("soft ") + text); }
    void NotifyGetIP(const char* text) override { Add(std::string("ip ") + text); }
    void NotifyDspVersion(const char* text) override { Add(std::string("dsp ") + text); }
    void NotifyDspInputLevel(const unsigned char* l) override {
        Add("in " + std::to_string(l[0]) + " " + std::to_string(l[21]));
    }
    void NotifyDspOutputLevel(const unsigned char* l) override {
        Add("out " + std::to_string(l[0]) + " " + std::to_string(l[25]));
    }
    void NotifyDigitalGain(Source s) override { Add("digital " + std::to_string(s)); }
    void NotifyReverberator() override { Add("reverb"); }
    void NotifyKeyPress(KeyCode key) override { Add("key " + std::to_string(key)); }
    void NotifyPGA2505Gain(unsigned char g) override { Add("pga " + std::to_string(g)); }
    void NotifyOutputGainRange(TevDevice::OmapL138BoardCommand c, signed char a, signed char b,
                               signed char d) override {
        Add("range " + std::to_string(c) + " " + std::to_string(a) + " " + std::to_string(b) +
            " " + std::to_string(d));
    }
    void NotifyPowerStandbyState(unsigned char s) override { Add("standby " + std::to_string(s)); }
    void NotifyOpticalInputOption(unsigned char o) override { Add("optical " + std::to_string(o)); }
    void NotifyGetVersion(Version v, const char* text) override {
        Add("version " + std::to_string(v) + " " + text);
    }
    void NotifyMixingMatrix(Source source, unsigned char sub) override {
        Add("mixing");
        // Calls the base after recording, so the model's own handling of a mixing report still
        // runs.
        DeviceEffectorOmapL138::NotifyMixingMatrix(source, sub);
    }

    bool Receive(unsigned char code, const Bytes& payload) {
        // Builds a command with 0 as its first field and the given code, and returns whether
        // DispatchNotify consumed the payload.
        TevDevProtocol::Base::Command command{0, code};
        return DispatchNotify(command, payload.data(), payload.size());
    }
};

TEST(OmapModel, OperationsLayOutTheirPacketsAndCheckRangesBySource) {
    using D = DeviceEffectorOmapL138;
    struct Case {
        const char* what;
        std::function<ErrorCode(D&)> op;
        Bytes packet;  // empty: refused with -9999
    };
    // Bytes are target, function, sub-function, a fourth byte, then the value in tenths,
    // little-endian. Input k is target 17+k and output k is 32+k: input 12 at 30.0 gives 29 and
    // 300 = 0x012C; output 15 at -90 gives 47 and -900 = 0xFC7C. Analog gain sends one signed
    // byte, -90 = 0xA6. Q 0.75 becomes 7. The 12.0 against 12.1 and input 12 against input 5 cases
    // show that limits depend on the source.
    const std::vector<Case> cases = {
        {"digital gain input 2 12.0", [](D& m) { return m.SetDigitalGain(In(2), 12.0f); },
         {19, 17, 0, 0, 120, 0}},
        {"digital gain input 2 12.1", [](D& m) { return m.SetDigitalGain(In(2), 12.1f); }, {}},
        {"digital gain input 12 30.0", [](D& m) { return m.SetDigitalGain(In(12), 30.0f); },
         {29, 17, 0, 0, 0x2C, 0x01}},
        {"digital gain input 5 30.0", [](D& m) { return m.SetDigitalGain(In(5), 30.0f); }, {}},
        {"digital gain output 15 -90", [](D& m) { return m.SetDigitalGain(Out(15), -90.0f); },
         {47, 17, 0, 0, 0x7C, 0xFC}},
        {"digital gain output 12", [](D& m) { return m.SetDigitalGain(Out(12), 0.0f); }, {}},
        {"analog gain output 5 -90", [](D& m) { return m.SetAnalogGain(Out(5), -90); },
         {'%', 16, 0, 0, 0xA6}},
        {"analog gain input 1 -1", [](D& m) { return m.SetAnalogGain(In(1), -1); }, {}},
        {"analog gain input 2", [](D& m) { return m.SetAnalogGain(In(2), 3); }, {}},
        {"mute output 11", [](D& m) { return m.SetMute(Out(11), TevDevice::Device::On); },
         {43, 18, '0', 0, 1}},
        {"mute output 12", [](D& m) { return m.SetMute(Out(12), TevDevice::Device::On); }, {}},
        {"low cut input 4", [](D& m) { return m.SetLowCutSwitch(In(4), TevDevice::Device::On); },
         {}},
        {"low cut freq 150", [](D& m) { return m.SetLowCutFreqPoint(In(6), 150); },
         {23, 19, '1', 0, 150, 0}},
        {"low cut freq 151", [](D& m) { return m.SetLowCutFreqPoint(In(6), 151); }, {}},
        {"EQ band 5 output 3",
         [](D& m) { return m.SetEQBandSwitch(Out(3), 5, TevDevice::Device::On); },
         {35, 21, '7' + 4, 18, 1}},
        {"EQ band 5 input 3",
         [](D& m) { return m.SetEQBandSwitch(In(3), 5, TevDevice::Device::On); }, {}},
        {"EQ band 4 output 14 boost -24",
         [](D& m) { return m.SetEQBandBoost(Out(14), 4, -24.0f); },
         {46, 21, '7' + 3, 20, 0x10, 0xFF}},
        {"EQ band 5 output 14", [](D& m) { return m.SetEQBandBoost(Out(14), 5, 0.0f); }, {}},
        {"EQ band 0", [](D& m) { return m.SetEQBandFreq(Out(0), 0, 1000); }, {}},
        {"EQ Q 0.7", [](D& m) { return m.SetEQBandQFactor(In(0), 1, 0.75f); },
         {17, 21, '7', 22, 7, 0}},
        {"compandor gain output 8",
         [](D& m) { return m.SetCompandorGain(Out(8), -10.0f); },
         {40, 20, '2', 0, 0x9C, 0xFF}},
        {"compandor gain input 2", [](D& m) { return m.SetCompandorGain(In(2), -1.0f); }, {}},
        {"compandor save output 0",
         [](D& m) { return m.SaveCompandorCurveModule(Out(0), 1); }, {}},
        {"compandor activate input 1",
         [](D& m) { return m.ActivateCompandorCurveModule(In(1), 4); },
         {18, 20, '6', 17, 4}},
        {"left compandor attack input 2",
         [](D& m) { return m.SetCompandorLeftAttack(In(2), 100); }, {19, 23, '3', 0, 100}},
        {"right compandor release input 3",
         [](D& m) { return m.SetCompandorRightRelease(In(3), 1000); },
         {20, 24, '4', 0, 0xE8, 0x03}},
        {"left compandor input 0",
         [](D& m) { return m.SetCompandorLeftSwitch(In(0), TevDevice::Device::On); }, {}},
        {"delay right", [](D& m) { return m.SetDelay(Out(6), D::Right, 2400); },
         {38, 25, 'B', 0, 0x60, 0x09}},
        {"delay output 7", [](D& m) { return m.SetDelay(Out(7), D::Left, 1); }, {}},
        {"limiter level", [](D& m) { return m.SetLimiterLevel(Out(0), -90.0f); },
         {32, 26, 'C', 0, 0x7C, 0xFC}},
        {"dry recording right mic 2",
         [](D& m) {
             return m.SetDryRecordingChannelGain(D::Right, static_cast<D::Microphone>(2), 1.5f);
         },
         {'-', 31, 'H' + 2, 0, 15, 0}},
        {"dry recording mic 4",
         [](D& m) {
             return m.SetDryRecordingChannelGain(D::Left, static_cast<D::Microphone>(4), 0.0f);
         },
         {}},
        {"monitor gain", [](D& m) { return m.SetSPDIFMonitorGain(15.0f); },
         {',', 28, 0, 0, 150, 0}},
        {"output switch 9",
         [](D& m) { return m.SetAudioOutputSwitch(Out(9), TevDevice::Device::On); },
         {41, 35, 0, 0, 1}},
        {"phase reversal 5",
         [](D& m) { return m.SetPhaseReversalSwitch(Out(5), TevDevice::Device::On); }, {}},
        {"reverb predelay 51", [](D& m) { return m.SetReverberatorPreDelay(51); }, {}},
        {"reverb time 3000", [](D& m) { return m.SetReverberatorTime(3000); },
         {'0', 32, 'R', 0, 0xB8, 0x0B}},
        {"reverb send 5",
         [](D& m) { return m.SetReverberatorSend(static_cast<D::InputSend>(5), -1.0f); },
         {'0', 32, 'S', '5', 0xF6, 0xFF}},
        {"reverb send 6",
         [](D& m) { return m.SetReverberatorSend(static_cast<D::InputSend>(6), -1.0f); }, {}},
        {"exciter send mic 3",
         [](D& m) { return m.SetExciterSend(static_cast<D::Microphone>(3), 0.0f); },
         {'0', 33, 'U', '3', 0, 0}},
        {"save exciter module 5", [](D& m) { return m.SaveExciterCoefficientModule(5); },
         {'0', '!', 'V', '6', 5}},
        {"save exciter module 0", [](D& m) { return m.SaveExciterCoefficientModule(0); }, {}},
        {"activate exciter module 0",
         [](D& m) { return m.ActivateExciterCoefficientModule(0); }, {'0', '!', 'V', '7', 0}},
        {"unknown source", [](D& m) { return m.SetMute(static_cast<Source>(0x30000), D::On); },
         {}},
    };
    // Every case gets a fresh model: a refused case must send nothing, and an accepted one exactly
    // one acknowledged set packet with code 81.
    for (const Case& c : cases) {
        Model model;
        const ErrorCode result = c.op(model);
        if (c.packet.empty()) {
            EXPECT_EQ(kRefused, result) << c.what;
            EXPECT_TRUE(model.packets.empty()) << c.what;
            continue;
        }
        EXPECT_EQ(0, result) << c.what;
        ASSERT_EQ(1u, model.packets.size()) << c.what;
        EXPECT_EQ(81, model.packets[0].code) << c.what;
        EXPECT_TRUE(model.packets[0].set && model.packets[0].acknowledged) << c.what;
        EXPECT_EQ(c.packet, model.packets[0].data) << c.what;
    }
}

TEST(OmapModel, BoardPacketsAndTheGainRangesTheyStore) {
    using D = DeviceEffectorOmapL138;
    struct Case {
        const char* what;
        std::function<ErrorCode(D&)> op;
        unsigned char code;
        bool set;
        bool acknowledged;
        Bytes packet;  // empty: refused
    };
    // Board packets start with a command byte whose 0x80 bit marks a query; range 3 sends -60, -20
    // and 6 as the bytes 0xC4, 0xEC, 0x06. The range is refused when min exceeds mid or max is 16.
    // Power off and panel light are sent without acknowledgement.
    const std::vector<Case> cases = {
        {"pga 10", [](D& m) { return m.SetPGA2505Gain(10); }, 80, true, true, {0, 10}},
        {"pga 11", [](D& m) { return m.SetPGA2505Gain(11); }, 80, true, true, {}},
        {"get pga", [](D& m) { return m.GetPGA2505Gain(); }, 80, false, true, {0x80, 0}},
        {"range 3", [](D& m) { return m.SetOutputGainRange(TevDevice::BoardRangeHeadsetMic, -60, -20, 6); },
         80, true, true, {3, 0xC4, 0xEC, 6}},
        {"range min > mid",
         [](D& m) { return m.SetOutputGainRange(TevDevice::BoardRangeHeadsetMic, -10, -20, 0); },
         80, true, true, {}},
        {"range max 16",
         [](D& m) { return m.SetOutputGainRange(TevDevice::BoardRangeBoxMic, 0, 0, 16); }, 80,
         true, true, {}},
        {"get range", [](D& m) { return m.GetOutputGainRange(static_cast<TevDevice::OmapL138BoardCommand>(0x83)); },
         80, false, true, {0x83, 0, 0, 0}},
        {"standby 2", [](D& m) { return m.SetPowerStandbyState(2); }, 80, true, true, {6, 2}},
        {"standby 3", [](D& m) { return m.SetPowerStandbyState(3); }, 80, true, true, {}},
        {"get standby", [](D& m) { return m.GetPowerStandbyState(); }, 80, false, true, {0x86, 0}},
        {"optical 3", [](D& m) { return m.SetOpticalInputOption(3); }, 80, true, true, {7, 3}},
        {"optical 4", [](D& m) { return m.SetOpticalInputOption(4); }, 80, true, true, {}},
        {"get optical", [](D& m) { return m.GetOpticalInputOption(); }, 80, false, true, {0x87, 0}},
        {"power off", [](D& m) { return m.PowerOff(1); }, 80, true, false, {8, 1}},
        {"version 3", [](D& m) { return m.GetVersion(D::VersionDSP); }, 80, false, true, {0x93}},
        {"version 4", [](D& m) { return m.GetVersion(static_cast<D::Version>(4)); }, 80, false,
         true, {}},
        {"panel light",
         [](D& m) { return m.SetPanelLight(static_cast<TevDevice::OmapL138LightCommand>(5), 9); },
         130, true, false, {5, 9}},
        {"software version", [](D& m) { return m.GetSoftVersion(); }, 81, false, true, {1, 0, 0, 0}},
        {"ip", [](D& m) { return m.GetIP(); }, 81, false, true, {2, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Model model;
        const ErrorCode result = c.op(model);
        if (c.packet.empty()) {
            EXPECT_EQ(kRefused, result) << c.what;
            EXPECT_TRUE(model.packets.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(1u, model.packets.size()) << c.what;
        EXPECT_EQ(c.code, model.packets[0].code) << c.what;
        EXPECT_EQ(c.set, model.packets[0].set) << c.what;
        EXPECT_EQ(c.acknowledged, model.packets[0].acknowledged) << c.what;
        EXPECT_EQ(c.packet, model.packets[0].data) << c.what;
    }
    // The accepted range 3 above was stored; a failed write stores nothing.
    EXPECT_EQ(-60, D::sm_min_headset_mic.load());
    EXPECT_EQ(6, D::sm_max_headset_mic.load());
    Model failing;
    failing.send_result = TevDevProtocol::ErrorNotOpen;
    // The write fails, and the earlier minimum of -60 stays in place rather than -1.
    EXPECT_EQ(TevDevProtocol::ErrorNotOpen,
              failing.SetOutputGainRange(TevDevice::BoardRangeHeadsetMic, -1, 0, 1));
    EXPECT_EQ(-60, D::sm_min_headset_mic.load());
}

TEST(OmapModel, CompandorCurvePacket) {
    Model model;
    float in[2] = {-90.0f, 0.0f};
    float out[2] = {-100.5f, 12.0f};  // outputs are not checked
    // Output 4 is target 36 and the count is 2, then one input and output pair per point in
    // tenths: -900 = 0xFC7C, -1005 = 0xFC13, 0, and 120.
    ASSERT_EQ(0, model.SetCompandorCurve(Out(4), 2, in, out));
    EXPECT_EQ((Bytes{36, 20, '5', 0, 2, 0x7C, 0xFC, 0x13, 0xFC, 0, 0, 120, 0}), model.Last());

    float many_in[63] = {};
    float many_out[63] = {};
    // 62 points give 5 + 4 * 62 bytes, and the left curve uses function 23; 63 points are refused.
    EXPECT_EQ(0, model.SetCompandorLeftCurve(In(2), 62, many_in, many_out));
    EXPECT_EQ(5u + 4 * 62, model.Last().size());
    EXPECT_EQ(23, model.Last()[1]);
    model.packets.clear();
    EXPECT_EQ(kRefused, model.SetCompandorCurve(In(0), 63, many_in, many_out));
    float bad_in[2] = {-10.0f, 0.5f};  // the second input level lies above 0 dB
    EXPECT_EQ(kRefused, model.SetCompandorCurve(In(0), 2, bad_in, out));
    float low_in[1] = {-90.5f};
    // The right curve refuses an input below -90 dB and also refuses source In(0).
    EXPECT_EQ(kRefused, model.SetCompandorRightCurve(In(3), 1, low_in, out));
    EXPECT_EQ(kRefused, model.SetCompandorRightCurve(In(0), 1, in, out));  // wrong source
    EXPECT_TRUE(model.packets.empty());
}

TEST(OmapModel, MixingUpdatesWaitForTheAcknowledgementAndMerge) {
    Model model;
    const auto kind = [](unsigned k, unsigned index) {
        // A matrix kind packs k into the high byte and the cell index into the low byte: kind(3,
        // 0) is 0x300.
        return static_cast<TevDevice::VirtualEffector::MixingMatrix>(k << 8 | index);
    };
    // Ready: sent at once.
    ASSERT_EQ(0, model.SetMixingMatrix(Out(1), kind(0, 2), -1.0f));
    EXPECT_EQ((Bytes{33, 27, 'D', 25, 0xF6, 0xFF}), model.Last());
    // Not acknowledged yet: the same cell twice and another cell wait, merged.
    EXPECT_EQ(0, model.SetMixingMatrix(Out(2), kind(3, 0), -2.0f));
    EXPECT_EQ(0, model.SetMixingMatrix(Out(2), kind(3, 0), -3.0f));
    EXPECT_EQ(0, model.SetMixingMatrix(Out(14), kind(2, 0), 15.0f));
    EXPECT_EQ(1u, model.packets.size());
    // Each acknowledgement sends the next waiting cell with its latest value.
    model.Receive(81, {33, 27, 'D', 0});
    // The merged cell sends only its latest value, -3.0, that is -30 = 0xFFE2; the acknowledgement
    // echoes the target, function and sub-function bytes.
    EXPECT_EQ((Bytes{34, 27, 'G', 0, 0xE2, 0xFF}), model.Last());
    model.Receive(81, {34, 27, 'G', 0});
    EXPECT_EQ((Bytes{46, 27, 'E', 0, 150, 0}), model.Last());
    model.Receive(81, {46, 27, 'E', 0});
    EXPECT_EQ(3u, model.packets.size());
    // Kinds 0 and 1 share a cell: kind 1 sends what kind 0 stored last.
    EXPECT_EQ(0, model.SetMixingMatrix(Out(1), kind(1, 2), -4.0f));
    // After the third acknowledgement the queue is empty, so this change is sent at once: -4.0 is
    // -40 = 0xFFD8.
    EXPECT_EQ((Bytes{33, 27, 'F', 25, 0xD8, 0xFF}), model.Last());

    Model refused;
    EXPECT_EQ(kRefused, refused.SetMixingMatrix(Out(10), kind(0, 0), 0.0f));  // '*' kind 1 only
    // Output 10 is target '*' (42) and accepts only kind 1; output 11 with kind 2, index 14, kind
    // 4, values above 15.0 and input sources are all refused.
    EXPECT_EQ(0, refused.SetMixingMatrix(Out(10), kind(1, 13), 0.0f));
    EXPECT_EQ('*', refused.Last()[0]);
    EXPECT_EQ(kRefused, refused.SetMixingMatrix(Out(11), kind(2, 0), 0.0f));
    EXPECT_EQ(kRefused, refused.SetMixingMatrix(Out(0), kind(0, 14), 0.0f));
    EXPECT_EQ(kRefused, refused.SetMixingMatrix(Out(0), kind(4, 0), 0.0f));
    EXPECT_EQ(kRefused, refused.SetMixingMatrix(Out(0), kind(2, 0), 15.1f));
    EXPECT_EQ(kRefused, refused.SetMixingMatrix(In(0), kind(2, 0), 0.0f));

    // A packet that could not be written leaves the matrix ready for the next change.
    Model failing;
    failing.send_result = TevDevProtocol::ErrorNotOpen;
    // The failed write leaves nothing awaiting acknowledgement, so the next change goes out at
    // once as a second packet.
    EXPECT_EQ(TevDevProtocol::ErrorNotOpen, failing.SetMixingMatrix(Out(0), kind(2, 0), 0.0f));
    failing.send_result = TevDevProtocol::Success;
    EXPECT_EQ(0, failing.SetMixingMatrix(Out(0), kind(2, 0), 1.0f));
    EXPECT_EQ(2u, failing.packets.size());
}

Bytes Pattern(size_t size) {
    Bytes data(size);
    // Byte i is i*7+3, wrapping at 256, so chunk borders are easy to tell apart.
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    return data;
}

Bytes Digest(const Bytes& data) {
    Bytes digest(32);
    // A 32-byte SHA-256 of the data, the same digest the model sends after the last data packet.
    EXPECT_TRUE(UtilityTool::Sha256(data.data(), data.size(), digest.data()));
    return digest;
}

// A fake clock that the upload fixture installs as the tick source; tests only ever advance it,
// and TearDown restores the default source.
unsigned long long g_ticks = 1000000;
unsigned long long Ticks() {
    return g_ticks;
}

class OmapUpload : public testing::Test {
protected:
    void SetUp() override { TevDevProtocol::SetTickSource(Ticks); }
    void TearDown() override { TevDevProtocol::SetTickSource(nullptr); }
};

TEST_F(OmapUpload, PacketsCountDownThenTheDigest) {
    Model model;
    const Bytes data = Pattern(120);
    // The first data packet is sent at once, and a second upload is refused with ErrorBusy while
    // this one runs.
    ASSERT_EQ(0, model.UploadFile(data.data(), data.size()));
    EXPECT_EQ(TevDevProtocol::ErrorBusy, model.UploadFile(data.data(), data.size()));
    for (unsigned short number : {3, 2, 1}) {
        // Each acknowledgement echoes a packet number and releases the next one: 120 bytes become
        // packets 3, 2 and 1 of 50, 50 and 20 bytes, then packet 0.
        model.Receive(81, {'B', 0, static_cast<unsigned char>(number)});
    }
    ASSERT_EQ(4u, model.packets.size());
    const size_t sizes[] = {50, 50, 20};
    for (size_t i = 0; i < 3; ++i) {
        const Bytes& p = model.packets[i].data;
        ASSERT_EQ(3 + sizes[i], p.size());
        EXPECT_EQ((Bytes{'B', 0, static_cast<unsigned char>(3 - i)}), Bytes(p.begin(), p.begin() + 3));
        EXPECT_EQ(Bytes(data.begin() + 50 * i, data.begin() + 50 * i + sizes[i]),
                  Bytes(p.begin() + 3, p.end()));
        EXPECT_TRUE(model.packets[i].set && model.packets[i].acknowledged);
    }
    // Packet 0 carries the 32-byte digest of the whole file in place of data.
    Bytes last = {'B', 0, 0};
    const Bytes digest = Digest(data);
    last.insert(last.end(), digest.begin(), digest.end());
    EXPECT_EQ(last, model.packets[3].data);
    model.Receive(81, {'B', 0, 0});
    // Four acknowledgements yield three hooks: 33 and 66 as progress, then 0 once packet 0 is
    // acknowledged.
    EXPECT_EQ((std::vector<std::string>{"upload 33", "upload 66", "upload 0"}), model.hooks);
    // Done: a late acknowledgement is ignored and a new upload starts.
    model.Receive(81, {'B', 0, 0});
    EXPECT_EQ(3u, model.hooks.size());
    EXPECT_EQ(0, model.UploadFile(data.data(), 10));
}

TEST_F(OmapUpload, ProgramUpdateReportsThroughItsHook) {
    Model model;
    const Bytes data = Pattern(50);
    // 50 bytes fit one 'C' packet numbered 1, followed by the digest packet.
    ASSERT_EQ(0, model.UpdateProgram(data.data(), data.size()));
    const Bytes first = model.Last();
    EXPECT_EQ((Bytes{'C', 0, 1}), Bytes(first.begin(), first.begin() + 3));
    // A 'B' acknowledgement belongs to file upload, so the program transfer ignores it and sends
    // nothing further.
    model.Receive(81, {'B', 0, 1});  // another kind: not this transfer's
    EXPECT_EQ(1u, model.packets.size());
    model.Receive(81, {'C', 0, 1});
    model.Receive(81, {'C', 0, 0});
    EXPECT_EQ((std::vector<std::string>{"program 100"}), model.hooks);
}

TEST_F(OmapUpload, WrongNumbersFailedWritesAndStalledTransfers) {
    const Bytes data = Pattern(120);
    {
        Model model;
        ASSERT_EQ(0, model.UploadFile(data.data(), data.size()));
        // Acknowledging 2 while 3 is outstanding ends the upload with -8, and nothing more is
        // sent.
        model.Receive(81, {'B', 0, 2});
        EXPECT_EQ((std::vector<std::string>{"upload -8"}), model.hooks);
        model.Receive(81, {'B', 0});  // too short for a number: dropped
        EXPECT_EQ(1u, model.packets.size());
    }
    {
        // A packet that cannot be written ends the transfer at once.
        Model model;
        ASSERT_EQ(0, model.UploadFile(data.data(), data.size()));
        model.send_result = TevDevProtocol::ErrorNotOpen;
        // This acknowledgement tries to send packet 2; the failed write reports -9 and ends the
        // transfer.
        model.Receive(81, {'B', 0, 3});
        EXPECT_EQ((std::vector<std::string>{"upload -9"}), model.hooks);
        model.Receive(81, {'B', 0, 2});  // late: ignored
        EXPECT_EQ(1u, model.hooks.size());
        model.hooks.clear();
        // A program update whose first write fails returns the error and also reports -9 through
        // its hook.
        EXPECT_EQ(TevDevProtocol::ErrorNotOpen, model.UpdateProgram(data.data(), data.size()));
        EXPECT_EQ((std::vector<std::string>{"program -9"}), model.hooks);
        model.send_result = TevDevProtocol::Success;
        EXPECT_EQ(0, model.UploadFile(data.data(), data.size()));
    }
    {
        // No acknowledgement for longer than the link resends: the next request abandons it.
        Model model;
        ASSERT_EQ(0, model.UploadFile(data.data(), data.size()));
        // Exactly scm_upload_stall_ms without an acknowledgement still counts as busy; one more
        // tick abandons the upload with -9.
        g_ticks += DeviceEffectorOmapL138::scm_upload_stall_ms;
        EXPECT_EQ(TevDevProtocol::ErrorBusy, model.UpdateProgram(data.data(), data.size()));
        g_ticks += 1;
        EXPECT_EQ(0, model.UpdateProgram(data.data(), data.size()));
        EXPECT_EQ((std::vector<std::string>{"upload -9"}), model.hooks);
        model.Receive(81, {'B', 0, 3});  // the abandoned upload's late acknowledgement
        EXPECT_EQ(2u, model.packets.size());
        EXPECT_EQ('C', model.Last()[0]);
    }
}

Bytes DownloadPacket(unsigned short number, const Bytes& data) {
    // Download packets carry 'A' and a big-endian 16-bit number before their data.
    Bytes packet = {'A', static_cast<unsigned char>(number >> 8),
                    static_cast<unsigned char>(number & 0xFF)};
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

TEST(OmapDownload, PacketsAreCollectedAndCheckedAgainstTheDigest) {
    const Bytes file = Pattern(130);
    const Bytes chunks[3] = {Bytes(file.begin(), file.begin() + 52),
                             Bytes(file.begin() + 52, file.begin() + 104),
                             Bytes(file.begin() + 104, file.end())};
    {
        Model model;
        ASSERT_EQ(0, model.DownloadFile("mixer.tar.gz"));
        // The request is 'A', the file name and a terminating zero, sent without the set flag or
        // an acknowledgement.
        Bytes request = {'A'};
        for (char c : std::string("mixer.tar.gz"))
            request.push_back(static_cast<unsigned char>(c));
        request.push_back(0);
        EXPECT_EQ(request, model.Last());
        EXPECT_FALSE(model.packets[0].set || model.packets[0].acknowledged);
        // A first packet numbered 3 means four packets in all, so each reports 25 percent more;
        // the digest packet ends with status 0 and the 130-byte file.
        for (unsigned short n = 3; n >= 1; --n)
            model.Receive(81, DownloadPacket(n, chunks[3 - n]));
        model.Receive(81, DownloadPacket(0, Digest(file)));
        EXPECT_EQ((std::vector<std::string>{"download 25 0", "download 50 0", "download 75 0",
                                            "download 0 130"}),
                  model.hooks);
        EXPECT_EQ(file, model.downloaded);
    }
    struct Case {
        const char* what;
        std::vector<Bytes> packets;
        std::vector<std::string> hooks;
    };
    Bytes wrong = Digest(file);
    wrong[31] ^= 1;
    Bytes short_digest = Digest(file);
    short_digest.pop_back();
    // Status -10 marks a digest mismatch or a digest packet under 35 bytes, that is 3 header bytes
    // and 32 digest bytes; -9 marks a broken transfer.
    const std::vector<Case> cases = {
        {"wrong digest",
         {DownloadPacket(1, chunks[0]), DownloadPacket(0, wrong)},
         {"download 50 0", "download -10 0"}},
        {"digest packet shorter than 35 bytes",
         {DownloadPacket(1, Bytes()), DownloadPacket(0, short_digest)},
         {"download 50 0", "download -10 0"}},
        {"a packet lost: the others are ignored, packet 0 breaks it",
         {DownloadPacket(3, chunks[0]), DownloadPacket(1, chunks[2]), DownloadPacket(0, wrong)},
         {"download 25 0", "download -9 0"}},
        {"data beyond the receive buffer",
         {DownloadPacket(1, Bytes(52, 1)), DownloadPacket(0, Bytes()),
          DownloadPacket(0, Bytes(32, 0))},
         {"download 50 0", "download -10 0", "download -10 0"}},
        {"a data packet longer than the buffer",
         {DownloadPacket(1, Bytes(105, 1))},
         {"download -9 0"}},
        {"too short for a number", {Bytes{'A', 0}}, {}},
        // The largest first number: 65536 packets in all, no 16-bit wrap to zero.
        {"first packet 65535", {DownloadPacket(65535, Bytes(52, 1)), DownloadPacket(65534, Bytes(52, 2))}, {}},
    };
    for (const Case& c : cases) {
        Model model;
        for (const Bytes& packet : c.packets)
            model.Receive(81, packet);
        EXPECT_EQ(c.hooks, model.hooks) << c.what;
    }
}

TEST(OmapDownload, ANewRequestDiscardsAnUnfinishedTransfer) {
    Model model;
    const Bytes file = Pattern(10);
    // An unrequested packet 2 still starts a transfer of three packets and reports 33.
    model.Receive(81, DownloadPacket(2, Bytes(52, 1)));
    // The new request ends that transfer with -9 before the fresh packets 1 and 0 arrive.
    ASSERT_EQ(0, model.DownloadFile("again"));
    model.Receive(81, DownloadPacket(1, file));
    model.Receive(81, DownloadPacket(0, Digest(file)));
    EXPECT_EQ((std::vector<std::string>{"download 33 0", "download -9 0", "download 50 0",
                                        "download 0 10"}),
              model.hooks);
    // An empty name and a null name are both refused.
    EXPECT_EQ(kRefused, model.DownloadFile(""));
    EXPECT_EQ(kRefused, model.DownloadFile(nullptr));
}

TEST(OmapReceive, ReportsAreReadAtFixedOffsetsWithinThePayload) {
    struct Case {
        const char* what;
        unsigned char code;
        Bytes payload;
        std::vector<std::string> hooks;
        bool consumed;
    };
    Bytes levels_in = {'1', 0x22, 0, 0};
    for (int i = 0; i < 22; ++i)
        levels_in.push_back(static_cast<unsigned char>(i + 1));
    Bytes levels_out = {'1', 0x24, 0, 0};
    for (int i = 0; i < 26; ++i)
        levels_out.push_back(static_cast<unsigned char>(100 + i));
    // Code 81 payloads are always consumed, even when too short for a hook; codes 80 and 83 return
    // false even when a hook fires. 'E' maps 0, 1, 2 and 3 to 0, -10, -6 and -5, and any other
    // value or a missing byte to -4. Text hooks get a terminated copy that stops at the first
    // zero, and level reports need all 22 or 26 bytes after the 4-byte header.
    const std::vector<Case> cases = {
        {"'E' ok", 81, {'E', 0, 0, 0, 0}, {"result 0"}, true},
        {"'E' 1", 81, {'E', 0, 0, 0, 1}, {"result -10"}, true},
        {"'E' 2", 81, {'E', 0, 0, 0, 2}, {"result -6"}, true},
        {"'E' 3", 81, {'E', 0, 0, 0, 3}, {"result -5"}, true},
        {"'E' 9", 81, {'E', 0, 0, 0, 9}, {"result -4"}, true},
        {"'E' without byte 4", 81, {'E', 0, 0, 0}, {"result -4"}, true},
        {"'D' 0", 81, {'D', 0, 0, 0, 0}, {"program -7"}, true},
        {"'D' 1", 81, {'D', 0, 0, 0, 1}, {"program 0"}, true},
        {"'D' 2", 81, {'D', 0, 0, 0, 2}, {}, true},
        {"'D' empty", 81, {'D'}, {"program -4"}, true},
        {"software version without NUL", 81, {1, 'V', '1'}, {"soft V1"}, true},
        {"ip", 81, {2, '1', '0', 0, 'x'}, {"ip 10"}, true},
        {"dsp version", 81, {'2', 0, 0, 0, 'D', 'S'}, {"dsp DS"}, true},
        {"dsp version too short", 81, {'2', 0, 0}, {}, true},
        {"input levels", 81, levels_in, {"in 1 22"}, true},
        {"input levels short", 81, Bytes(levels_in.begin(), levels_in.end() - 1), {}, true},
        {"output levels", 81, levels_out, {"out 100 125"}, true},
        {"output levels short", 81, Bytes(levels_out.begin(), levels_out.end() - 1), {}, true},
        {"digital gain report input 12", 81, {29, 17, 0, 0}, {"digital 12"}, true},
        {"digital gain report output 15", 81, {47, 17, 0, 0}, {"digital 65551"}, true},
        {"reverberator", 81, {'0', 32, 'P', 0}, {"reverb"}, true},
        {"byte 3 not 0", 81, {'0', 32, 'P', 1}, {}, true},
        {"target 16", 81, {16, 17, 0, 0}, {}, true},
        {"empty system packet", 81, {}, {}, true},
        {"key", 83, {7}, {"key 7"}, false},
        {"key empty", 83, {}, {}, false},
        {"pga", 80, {0x80, 5}, {"pga 5"}, false},
        {"pga short", 80, {0x80}, {}, false},
        {"range", 80, {0x85, 0xF6, 0, 5}, {"range 133 -10 0 5"}, false},
        {"standby", 80, {0x86, 2}, {"standby 2"}, false},
        {"optical", 80, {0x87, 1}, {"optical 1"}, false},
        {"version", 80, {0x92, 'A', 'R', 'M'}, {"version 2 ARM"}, false},
        {"other code", 82, {0x80, 5}, {}, false},
    };
    for (const Case& c : cases) {
        Model model;
        EXPECT_EQ(c.consumed, model.Receive(c.code, c.payload)) << c.what;
        EXPECT_EQ(c.hooks, model.hooks) << c.what;
    }
    // A range packet of another length changes nothing.
    Model model;
    // A four-byte 0x84 packet stores the headset music minimum 1 and maximum 3; the three-byte
    // packet only prints the error.
    model.Receive(80, {0x84, 1, 2, 3});
    testing::internal::CaptureStdout();
    model.Receive(80, {0x84, 9, 9});
    EXPECT_EQ("system manage packet format error\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(1, DeviceEffectorOmapL138::sm_min_headset_music.load());
    EXPECT_EQ(3, DeviceEffectorOmapL138::sm_max_headset_music.load());
}

// A tar archive of (name, content) members, gzip-compressed.
Bytes TarGz(const std::vector<std::pair<std::string, Bytes>>& members, bool bad_checksum = false) {
    Bytes tar;
    for (const auto& member : members) {
        unsigned char header[512] = {};
        memcpy(header, member.first.data(), member.first.size());
        // The name sits at offset 0, the octal mode at 100, the octal size at 124, the type '0' at
        // 156 and the "ustar" magic at 257.
        snprintf(reinterpret_cast<char*>(header + 100), 8, "%07o", 0644);
        snprintf(reinterpret_cast<char*>(header + 124), 12, "%011zo", member.second.size());
        header[156] = '0';
        memcpy(header + 257, "ustar", 6);
        // The checksum is summed with its own field set to spaces, as tar requires, and then
        // written as octal.
        memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char b : header)
            sum += b;
        snprintf(reinterpret_cast<char*>(header + 148), 8, "%06o", sum);
        // The flipped mode bit comes after the checksum is written, so the header no longer
        // matches its checksum.
        if (bad_checksum)
            header[101] ^= 1;
        tar.insert(tar.end(), header, header + 512);
        tar.insert(tar.end(), member.second.begin(), member.second.end());
        // Content is padded to a 512-byte boundary, and two zero blocks end the archive.
        tar.resize((tar.size() + 511) / 512 * 512, 0);
    }
    tar.resize(tar.size() + 1024, 0);
    z_stream z = {};
    // Adding 16 to the window bits makes zlib write a gzip wrapper; the output buffer is large
    // enough for one Z_FINISH call.
    deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, tar.size()) + 64);
    z.next_in = tar.data();
    z.avail_in = static_cast<uInt>(tar.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(OmapArchive, TheMixerConfigurationIsReadInMemory) {
    constexpr int kDamaged = 1000;  // any positive code
    const Bytes text = {'g', 'a', 'i', 'n', '=', '1'};
    struct Case {
        const char* what;
        Bytes archive;
        int result;
    };
    Bytes damaged = TarGz({{"mixer_conf.txt", text}});
    damaged[damaged.size() / 2] ^= 0xFF;
    Bytes cut = TarGz({{"other", Bytes(2000, 'x')}, {"mixer_conf.txt", text}});
    cut.resize(cut.size() / 2);
    // Decompress returns 0 on success, -4 when mixer_conf.txt is missing, -5 for an empty member,
    // 1 for input that is not gzip, cut or empty, 2 for a bad header checksum and 3 for a member
    // over scm_max_size_member.
    const std::vector<Case> cases = {
        {"member after another", TarGz({{"a.txt", Bytes(600, 'a')}, {"mixer_conf.txt", text}}), 0},
        {"member as ./name", TarGz({{"./mixer_conf.txt", text}}), 0},
        {"no such member", TarGz({{"a.txt", text}}), -4},
        {"empty member", TarGz({{"mixer_conf.txt", {}}}), -5},
        {"not gzip", Bytes(100, 'x'), 1},
        {"damaged stream (a header or the stream breaks)", damaged, kDamaged},
        {"cut stream", cut, 1},
        {"member beyond the bound",
         TarGz({{"mixer_conf.txt", Bytes(DeviceEffectorOmapL138::scm_max_size_member + 1, 'z')}}),
         3},
        {"empty input", Bytes(), 1},
        {"header checksum", TarGz({{"mixer_conf.txt", text}}, true), 2},
    };
    for (const Case& c : cases) {
        void* out = nullptr;
        size_t length = 99;
        const int result =
            DeviceEffectorOmapL138::Decompress(c.archive.data(), c.archive.size(), out, length);
        if (c.result == kDamaged)
            EXPECT_GT(result, 0) << c.what;
        else
            EXPECT_EQ(c.result, result) << c.what;
        if (c.result == 0) {
            ASSERT_NE(nullptr, out) << c.what;
            EXPECT_EQ(text.size(), length);
            // Reading the result as a C string requires a terminating zero right after the six
            // bytes.
            EXPECT_EQ(std::string("gain=1"), static_cast<const char*>(out));
        } else {
            // On every failure the output pointer stays null, so the free that follows is
            // harmless.
            EXPECT_EQ(nullptr, out) << c.what;
        }
        free(out);
    }
}

}  // namespace
