// M5Pro model on the real device link: the M5Pro frames its operations put inside code-3
// fragments, as the module peer receives them, for the operations whose data are not one value
// (mode name, passwords, the download block, the fixed online bytes), and answers from the
// module decoded back into the hooks.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "LinkLog.h"
#include "LinkOnPeer.h"
#include "ModulePeer.h"
#include "base_protocol/src/ProtocolDevice.h"
#include "effector_protocol/src/DeviceM5Pro.h"

namespace {

using TevDevice::DeviceM5Pro;
using Bytes = std::vector<unsigned char>;

constexpr unsigned short kMixer = 0x30;

// Frame of `data` as the module expects it; the check byte as the mixer computes it.
Bytes Frame(unsigned char direction, unsigned char module, unsigned char command,
            const Bytes& data) {
    Bytes f = {0xFC, 0xC4, static_cast<unsigned char>(data.size() + 4), direction, module, command};
    f.insert(f.end(), data.begin(), data.end());
    unsigned sum = 0xFC;
    for (size_t i = 3; i < f.size(); ++i)
        sum += f[i];
    f.push_back(static_cast<unsigned char>((sum & 0xFF) ^ 0xC4));
    return f;
}

// Records the names and IDs the module reports.
class RecordingMixer : public DeviceM5Pro {
public:
    RecordingMixer() : DeviceM5Pro(kMixer) {}

    void NotifyGetDeviceModeName(const char* name) override { Add("name " + std::string(name)); }
    void NotifyGetDeviceID(const unsigned char* id) override {
        Add("id " + std::string(reinterpret_cast<const char*>(id), 9));
    }
    void NotifyGetModuleMicDeq(const ModuleMicDeq* block) override {
        Add("mic deq " + std::to_string(block->bytes[0]) + ".." +
            std::to_string(block->bytes[121]));
    }

    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cond.wait_for(lock, std::chrono::seconds(10),
                               [&] { return calls.size() >= count; });
    }
    std::vector<std::string> calls;

private:
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_lock);
        calls.push_back(call);
        m_cond.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_cond;
};

class M5ProWire : public testing::Test {
protected:
    M5ProWire()
        : log(sandbox.Path(TevDevProtocol::Device::scm_path_log)),
          peer(ModulePeer::HID, sandbox.Root()) {}

    void SetUp() override {
        ASSERT_TRUE(LinkOnPeer::Open(
            peer, [this](const TevDevProtocol::Base::Command& command, const void* data,
                         size_t length, const TevDevProtocol::Base::AddressGroup*) {
                return model.DispatchNotify(command, data, length);
            }));
    }
    void TearDown() override { LinkOnPeer::Close(); }

    // The M5Pro frame of the message that ends with the fragment of index 0, joined from its
    // fragments; every fragment is code 3, untracked, to the mixer.
    Bytes NextMessage() {
        EXPECT_TRUE(peer.WaitFrame([](const ModuleFrame& f) { return f.index == 0; }));
        Bytes joined;
        for (const ModuleFrame& frame : peer.Frames()) {
            EXPECT_TRUE(frame.valid);
            EXPECT_EQ(3, frame.code);
            EXPECT_GE(frame.index, 0);
            EXPECT_EQ(std::vector<unsigned short>{kMixer}, frame.destinations);
            joined.insert(joined.end(), frame.data.begin(), frame.data.end());
        }
        return joined;
    }

    LinkSandbox sandbox;
    LinkLog log;
    ModulePeer peer;
    RecordingMixer model;
};

TEST_F(M5ProWire, OperationsPutTheirExactFramesInCodeThreeFragments) {
    const unsigned char password[] = {'1', '2', '3', '4'};
    const char thirty[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";
    Bytes block(247);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<unsigned char>(i);
    Bytes download = {6, 0};
    download.insert(download.end(), block.begin(), block.end());
    // "1-Stage", each character 0x20 lower, zero-padded to 22 bytes.
    Bytes stage = {0x11, 0x0D, 0x33, 0x54, 0x41, 0x47, 0x45};
    stage.resize(22, 0);
    // "10-" and the first 19 characters of the name: 22 bytes, no room for a zero.
    Bytes cut = {0x11, 0x10, 0x0D};
    for (int i = 0; i < 19; ++i)
        cut.push_back(static_cast<unsigned char>(thirty[i] - 0x20));
    // The name ends at its first zero.
    Bytes shortName = {0x13, 0x0D, 0x21, 0x22};
    shortName.resize(22, 0);
    struct Row {
        const char* what;
        std::function<int()> operation;
        Bytes frame;
    } const rows[] = {
        {"online",
         [&] { return model.SysMgrOnline(); },
         {0xFC, 0xC4, 0x06, 0xA7, 0x0A, 0x30, 0x11, 0x00, 0x2A}},
        {"heartbeat", [&] { return model.SysMgrHeartBeat(); }, Frame(0xA7, 10, 0x30, {0x66, 0})},
        {"offline", [&] { return model.SysMgrOffline(); }, Frame(0xA7, 10, 0x30, {0xAA, 0})},
        {"mode name", [&] { return model.SysMgrSetDevModeName(0, "Stage", 5); },
         Frame(0xA7, 10, 0, stage)},
        {"mode name cut to 22 bytes", [&] { return model.SysMgrSetDevModeName(9, thirty, 30); },
         Frame(0xA7, 10, 0, cut)},
        {"mode name with a zero inside", [&] { return model.SysMgrSetDevModeName(2, "AB\0CD", 5); },
         Frame(0xA7, 10, 0, shortName)},
        {"system password", [&] { return model.SysMgrSetSysAuthPwd(password, 4); },
         Frame(0xA7, 10, 4, {'1', '2', '3', '4'})},
        {"keyboard password", [&] { return model.SysMgrSetKeyboardLockPwd(password, 2); },
         Frame(0xA7, 10, 5, {'1', '2'})},
        {"music DEQ band", [&] { return model.MusicDeqSetEqBand(1, 2, 0x1234, 4, 5, 6); },
         Frame(0xA7, 2, 0, {1, 0, 2, 0, 0x34, 0x12, 4, 0, 5, 0, 6, 0})},
        {"mode name query", [&] { return model.SysMgrGetDevModeName(9); },
         Frame(0xA0, 10, 0, {9, 0})},
        // 247 bytes: the largest block whose frame (256 bytes) fits the encode buffer
        {"download of 247 bytes",
         [&] { return model.SysMgrDownloadSetting2Dev(6, block.data(), block.size()); },
         Frame(0xA7, 10, 15, download)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        peer.ClearFrames();
        ASSERT_EQ(TevDevProtocol::Success, row.operation());
        EXPECT_EQ(row.frame, NextMessage());
    }
    EXPECT_EQ(256u, rows[sizeof(rows) / sizeof(rows[0]) - 1].frame.size());
}

TEST_F(M5ProWire, RefusedOperationsSendNothing) {
    const Bytes block(300, 0x5A);
    EXPECT_EQ(TevDevProtocol::ErrorBufferTooSmall,
              model.SysMgrDownloadSetting2Dev(6, block.data(), 248));
    EXPECT_EQ(TevDevProtocol::ErrorBufferTooSmall,
              model.SysMgrDownloadSetting2Dev(6, block.data(), 253));
    EXPECT_EQ(TevDevProtocol::ErrorInvalidParameter,
              model.SysMgrDownloadSetting2Dev(6, block.data(), 254));
    EXPECT_EQ(TevDevProtocol::ErrorInvalidParameter, model.SurOutSetMic4Volume(4464));
    EXPECT_EQ(TevDevProtocol::ErrorInvalidParameter, model.SysMgrSetDevModeName(10, "A", 1));
    EXPECT_EQ(TevDevProtocol::ErrorInvalidParameter,
              model.OutputSetHPFFreq(TevDevice::EfiSurOut, 100));
    // A frame sent afterwards is the first one the module sees.
    ASSERT_EQ(TevDevProtocol::Success, model.SysMgrOnline());
    EXPECT_EQ(Frame(0xA7, 10, 0x30, {0x11, 0}), NextMessage());
    EXPECT_EQ(1u, peer.CountFrames());
}

TEST_F(M5ProWire, FragmentedAnswersReachTheHooksReadWithinTheFrame) {
    Bytes deq(122);
    deq[0] = 7;
    deq[121] = 9;
    // Name and ID come without a terminating zero: the hooks get terminated copies.
    ASSERT_TRUE(peer.SendFragmented(kMixer, {0, 3}, Frame(0xA0, 3, 16, deq), 40));
    ASSERT_TRUE(peer.SendFragmented(kMixer, {0, 3},
                                    Frame(0xA0, 10, 0, Bytes{'M', 'o', 'd', 'e', ' ', '4'}), 40));
    ASSERT_TRUE(peer.SendFragmented(kMixer, {0, 3},
                                    Frame(0xA0, 10, 0x40, Bytes{'M', '5', '-', '0', '1'}), 40));
    ASSERT_TRUE(model.WaitFor(3));
    EXPECT_EQ((std::vector<std::string>{"mic deq 7..9", "name Mode 4",
                                        std::string("id M5-01\0\0\0\0", 12)}),
              model.calls);
}

}  // namespace
