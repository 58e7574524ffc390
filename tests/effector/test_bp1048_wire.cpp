// BP1048 model on the real device link: the frames its operations put on the HID transport, as
// the module peer receives them, and a module's reports decoded back into the model's hooks.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkLog.h"
#include "LinkOnPeer.h"
#include "ModulePeer.h"
#include "base_protocol/src/ProtocolDevice.h"
#include "effector_protocol/src/DeviceBP1048.h"

namespace {

using TevDevice::DeviceBP1048;
using Bytes = std::vector<unsigned char>;
using Channel = DeviceBP1048::ChannelType;

constexpr unsigned short kMaster = 96;
constexpr unsigned char kControlSet = TevDevProtocol::Base::ControlSet;
constexpr unsigned char kControlSupplement = TevDevProtocol::Base::ControlSupplement;

// Counts the hooks that a report reaches.
class CountingModel : public DeviceBP1048 {
public:
    // The model is bound to kMaster, the single destination that every outgoing frame in these
    // tests must carry.
    CountingModel() : DeviceBP1048(kMaster, TevDevice::Device::BP1048Master) {}

    void NotifySytemStatus(const SytemStatus&, unsigned short) override { Add("status"); }
// Expands to one override per family in TEV_BP1048_FAMILIES. Each override hands its record to
// Keep and records the stringized family name, so WaitFor("EQ") waits for the EQ family.
#define COUNT_HOOK(family)                                                                   \
    void Notify##family##Parameters(ChannelType, const family##Parameter& p, unsigned short) \
        override {                                                                           \
        Keep(p);                                                                             \
        Add(#family);                                                                        \
    }
    TEV_BP1048_FAMILIES(COUNT_HOOK)
#undef COUNT_HOOK
    void NotifySystemAudioSource(SystemAudioSource, unsigned short) override {
        Add("source");
    }
    void NotifySingSwitch(SingSwitch value, unsigned short) override {
        // The value goes into the hook name, so a test can wait for one value, e.g. "sing 1",
        // rather than any call.
        Add("sing " + std::to_string(value));
    }
    void NotifyLiveSwitch(LiveSwitch, unsigned short) override {
        Add("live");
    }
    void NotifyMicMuteState(MicMuteState, unsigned short) override {
        Add("mute");
    }

    // Hooks run on the link's thread, hence the lock and condition variable. A hook recorded at
    // any earlier time also counts. Returns false after 10 seconds without a match.
    bool WaitFor(const std::string& hook) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cond.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const std::string& seen : m_hooks) {
                if (seen == hook)
                    return true;
            }
            return false;
        });
    }
    EQParameter LastEQ() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_eq;
    }

private:
    // The exact-match overload for EQParameter wins over this template, so only EQ records are
    // kept and all other records are dropped.
    template <class Record>
    void Keep(const Record&) {}
    void Keep(const EQParameter& eq) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_eq = eq;
    }
    void Add(const std::string& hook) {
        std::lock_guard<std::mutex> lock(m_lock);
        // The push happens under the same lock the waiter's predicate takes, so the notify never
        // lands between a check and a wait.
        m_hooks.push_back(hook);
        m_cond.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_cond;
    std::vector<std::string> m_hooks;
    EQParameter m_eq{};
};

class BP1048Wire : public testing::Test {
protected:
    // The sandbox member is declared before log and peer and so is built before them, because both
    // are built from its paths; reordering the members would hand them an unbuilt sandbox.
    BP1048Wire()
        : log(sandbox.Path(TevDevProtocol::Device::scm_path_log)),
          peer(ModulePeer::HID, sandbox.Root()) {}

    void SetUp() override {
        // The module answers every tracked frame (block reads and writes, supplement commands)
        // so that the next frame to it is not held back behind a frame waiting for its reply.
        peer.SetResponder([](const ModuleFrame& frame, ModulePeer& module) {
            // Invalid and system frames are never answered. A fragmented write is answered only at
            // its fragment with index 0, which the fragment test also treats as the last one, so
            // one write gets one reply.
            if (!frame.valid || frame.IsSystem() || frame.index > 0)
                return;
            // A leading 0xFF marks a whole-block frame, as in the block write row below.
            const bool block = !frame.data.empty() && frame.data[0] == 0xFF;
            // Supplement commands, block writes, final fragments and data-less reads get a reply.
            // Plain single-parameter sets get none. The reply is an empty message on the same
            // code.
            const bool tracked = (frame.control & kControlSupplement) != 0 ||
                                 (frame.IsSet() && (block || frame.index == 0)) ||
                                 (!frame.IsSet() && frame.data.empty());
            if (tracked)
                module.SendMessage(kMaster, {0, frame.code}, {});
        });
        // Every command coming off the link goes to DispatchNotify, which decodes it into the
        // CountingModel hooks. A failed open aborts the test before its body runs.
        ASSERT_TRUE(LinkOnPeer::Open(
            peer, [this](const TevDevProtocol::Base::Command& command, const void* data,
                         size_t length, const TevDevProtocol::Base::AddressGroup*) {
                return model.DispatchNotify(command, data, length);
            }));
    }
    // Closing the link after each test lets the next test's SetUp open it again.
    void TearDown() override { LinkOnPeer::Close(); }

    LinkSandbox sandbox;
    LinkLog log;
    ModulePeer peer;
    CountingModel model;
};

// Each row runs one operation and checks the first frame it produced. Index -1 means unfragmented.
// The two high control bits must be clear. There must be one destination and no sources.
TEST_F(BP1048Wire, OperationsPutTheirExactFramesOnTheLink) {
    const float q[2] = {1.5f, 0.25f};
    // Mixed signs and zero: in the expected bytes, 1.5 becomes 0x0096 (150) and -2.0 becomes
    // 0xFF38 (-200), little-endian two's complement.
    const float threshold[3] = {1.5f, -2.0f, 0.0f};
    // 65535 checks the top of the unsigned short range, which goes out as FF FF.
    const unsigned short ratio[3] = {1, 2, 65535};
    const unsigned char image[] = {1, 2, 3};
    struct Row {
        const char* what;
        std::function<int()> operation;
        unsigned char code;
        unsigned char flags;  // Set and Supplement bits of the control byte
        Bytes data;
    } rows[] = {
        {"echo attenuation",
         [&] { return model.SetEchoAttenuation(Channel(137), 0.5f); },
         137,
         kControlSet,
         {0x02, 0x00, 0x40}},
        {"AGC max level",
         [&] { return model.SetAGCMaxLevel(Channel(5), -34); },
         5,
         kControlSet,
         {0x01, 0x1F, 0x00}},
        {"AGC target level",
         [&] { return model.SetAGCTargetLevel(Channel(8), -3); },
         8,
         kControlSet,
         {0x02, 0x00, 0x00}},
        {"EQ filter 9 freq",
         [&] { return model.SetEQFilterFreq(Channel(164), 9, 1000); },
         164,
         kControlSet,
         {50, 0xE8, 0x03}},
        {"EQ filter 0 boost",
         [&] { return model.SetEQFilterBoost(Channel(171), 0, -1.0f); },
         171,
         kControlSet,
         {7, 0x00, 0xFF}},
        {"negative gain",
         [&] { return model.SetGain(Channel(172), -1.0f); },
         172,
         kControlSet,
         {0x02, 0x00, 0x00}},
        {"right ADC volume",
         [&] { return model.SetADCVolume(Channel(7), 1, 0.5f); },
         7,
         kControlSet,
         {0x03, 0x00, 0x08}},
        {"ADC fade time",
         [&] { return model.SetADCFadeTime(Channel(4), 200); },
         4,
         kControlSet,
         {0x07, 200, 0x00}},
        {"reverb pro dry",
         [&] { return model.SetReverbProDry(Channel(140), -10); },
         140,
         kControlSet,
         {0x01, 0xF6, 0xFF}},
        {"plate damping",
         [&] { return model.SetReverbPlateDamping(Channel(139), 0.5f); },
         139,
         kControlSet,
         {0x06, 50, 0x00}},
        {"stereo shaping",
         [&] { return model.SetStereoWidenerShaping(Channel(152), true); },
         152,
         kControlSet,
         {0x01, 0x01, 0x00}},
        {"DRC q",
         [&] { return model.SetDRCQ(Channel(157), q); },
         157,
         kControlSet,
         {0x03, 0x00, 0x06, 0x00, 0x01}},
        {"DRC threshold",
         [&] { return model.SetDRCThreshold(Channel(156), threshold); },
         156,
         kControlSet,
         {0x04, 0x96, 0x00, 0x38, 0xFF, 0x00, 0x00}},
        {"DRC ratio",
         [&] { return model.SetDRCRatio(Channel(158), ratio); },
         158,
         kControlSet,
         {0x05, 0x01, 0x00, 0x02, 0x00, 0xFF, 0xFF}},
        {"DRC pregain 2",
         [&] { return model.SetDRCPregain2(Channel(163), 1.5f); },
         163,
         kControlSet,
         {0x09, 0x00, 0x18}},
        {"block write",
         [&] { return model.SetParameters(Channel(137), image, 3); },
         137,
         kControlSet,
         {0xFF, 1, 2, 3}},
        {"block read", [&] { return model.GetParameters(Channel(164)); }, 164, 0, {}},
        {"sing switch",
         [&] { return model.SetSingSwitch(DeviceBP1048::SingSwitch(1)); },
         17,
         kControlSet | kControlSupplement,
         {0x01}},
        {"mute state query", [&] { return model.GetMicMuteState(); }, 19, kControlSupplement, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Clearing first makes Frames()[0] this row's frame, not a leftover from the previous row.
        peer.ClearFrames();
        ASSERT_EQ(row.operation(), TevDevProtocol::Success);
        ASSERT_TRUE(peer.WaitFrames(1));
        const ModuleFrame frame = peer.Frames()[0];
        EXPECT_TRUE(frame.valid);
        EXPECT_EQ(frame.code, row.code);
        // The mask keeps the Set and Supplement bits plus the two top bits, so a stray high bit
        // fails the comparison.
        EXPECT_EQ(frame.control & (kControlSet | kControlSupplement | 0x80 | 0x40), row.flags);
        EXPECT_EQ(frame.index, -1);
        EXPECT_EQ(frame.data, row.data);
        EXPECT_EQ(frame.destinations, std::vector<unsigned short>{kMaster});
        EXPECT_TRUE(frame.sources.empty());
    }
    // The whole frame of a single-parameter set (Echo attenuation 0.5), byte for byte.
    peer.ClearFrames();
    // Repeats the first row to compare the complete raw frame, framing and trailing bytes
    // included, against a fixed byte sequence.
    ASSERT_EQ(model.SetEchoAttenuation(Channel(137), 0.5f), TevDevProtocol::Success);
    ASSERT_TRUE(peer.WaitFrames(1));
    EXPECT_EQ(peer.Frames()[0].raw, (Bytes{0x0C, 0x55, 0xAA, 0x05, 0x04, 0x89, 0x02, 0x00, 0x40,
                                           0x02, 0x00, 0x60, 0xA8}));
}

// Each pair of limits is shown by a near value that is accepted elsewhere: level -34 passes but -2
// fails, and filter 9 passes but 10 fails. Echo enable is accepted on channel 137 but not on 138.
TEST_F(BP1048Wire, RefusedOperationsSendNothing) {
    EXPECT_EQ(model.SetAGCMaxLevel(Channel(5), -2), TevDevProtocol::ErrorInvalidParameter);
    EXPECT_EQ(model.SetAGCMaxGain(Channel(8), 40), TevDevProtocol::ErrorInvalidParameter);
    EXPECT_EQ(model.SetEQFilterFreq(Channel(164), 10, 1000), TevDevProtocol::ErrorInvalidParameter);
    EXPECT_EQ(model.SetEchoEnable(Channel(138), true), TevDevProtocol::ErrorInvalidParameter);
    // A frame sent afterwards is the first one the module sees.
    ASSERT_EQ(model.SetEchoEnable(Channel(137), true), TevDevProtocol::Success);
    ASSERT_TRUE(peer.WaitFrames(1));
    EXPECT_EQ(peer.Frames()[0].code, 137);
    // A count of one proves the four refused calls put nothing on the link.
    EXPECT_EQ(peer.CountFrames(), 1u);
}

TEST_F(BP1048Wire, ALongBlockWriteTravelsAsFragments) {
    // 106 bytes plus the 0xFF block marker make 107 bytes of payload, enough to need several
    // frames.
    Bytes image(106);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(i);
    ASSERT_EQ(model.SetParameters(Channel(164), image.data(), image.size()),
              TevDevProtocol::Success);
    // Waits for the index-0 fragment, which ends the write in this transport.
    ASSERT_TRUE(peer.WaitFrame([](const ModuleFrame& f) { return f.index == 0; }));
    Bytes joined;
    for (const ModuleFrame& frame : peer.Frames()) {
        EXPECT_EQ(frame.code, 164);
        joined.insert(joined.end(), frame.data.begin(), frame.data.end());
    }
    Bytes expected{0xFF};
    expected.insert(expected.end(), image.begin(), image.end());
    // Concatenating data in arrival order must give back marker plus image exactly. So fragment
    // payloads carry no extra per-fragment bytes and arrive in order.
    EXPECT_EQ(joined, expected);
    EXPECT_GE(peer.CountFrames(), 3u);
}

TEST_F(BP1048Wire, AFragmentedEQReportAndAStateReportReachTheHooks) {
    // Seven header bytes precede the filters. Ten filters of five little-endian words each add 100
    // bytes, giving the 107 asserted below.
    Bytes report{0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00};  // marker, enable, pregain 1.0, skip
    for (unsigned short n = 0; n < 10; ++n) {
        // Filter n's frequency word is 100 + n, so filter 9 must decode to 109. The boost word
        // 0x0200 is expected to decode to 2.0.
        const unsigned short words[5] = {1, n, static_cast<unsigned short>(100 + n), 1024, 0x0200};
        for (unsigned short word : words) {
            report.push_back(static_cast<unsigned char>(word & 0xFF));
            report.push_back(static_cast<unsigned char>(word >> 8));
        }
    }
    ASSERT_EQ(report.size(), 107u);
    // The report goes out in pieces of at most 40 bytes. The EQ hook can only fire after the model
    // has reassembled all of them.
    ASSERT_TRUE(peer.SendFragmented(kMaster, {0, 164}, report, 40));
    ASSERT_TRUE(model.WaitFor("EQ"));
    const DeviceBP1048::EQParameter eq = model.LastEQ();
    EXPECT_TRUE(eq.enable);
    EXPECT_FLOAT_EQ(eq.pregain, 1.0f);
    EXPECT_EQ(eq.filter[9].freq, 109u);
    EXPECT_FLOAT_EQ(eq.filter[9].boost, 2.0f);

    // A one-byte report on code 17, the code the sing switch set uses, must reach NotifySingSwitch
    // with value 1.
    ASSERT_TRUE(peer.SendMessage(kMaster, {0, 17}, {1}));
    EXPECT_TRUE(model.WaitFor("sing 1"));
}

}  // namespace
