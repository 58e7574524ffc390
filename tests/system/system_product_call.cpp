// The real service's call service against the simulated product, with call clients bound in the
// sandbox: registration and discovery records (one per module, then the effector board's
// versions), power-off, lights and channel volume reaching the modules as exact frames, the
// microphone receiver's answers and the remote control's keys at the default peer, the IO DSP's
// requests and answers, the control board's knob in decibels, and bad datagrams.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim_product.h"

namespace {

using Bytes = std::vector<unsigned char>;
using simsys::CallClient;
using simsys::CallRequest;
using simsys::SimSystemTest;

const std::vector<std::string> kModules = {"--module", "96:SIM-1048-MASTER",
                                           "--module", "97:SIM-1048-SLAVE",
                                           "--module", "160:Riredi-RE-000-000",
                                           "--module", "48:Dirod-Erer_E02"};

std::string Text(const Bytes& d, size_t at, size_t size) {
    std::string text(reinterpret_cast<const char*>(d.data() + at), size);
    return text.substr(0, text.find('\0'));
}

class CallSystemTest : public SimSystemTest {
protected:
    ::testing::AssertionResult StartAll() {
        ::testing::AssertionResult started = product.Start(kModules);
        if (!started)
            return started;
        if (!client.Connect() || !client.WaitFor("state", nullptr, nullptr, simsys::kDeadlineMs))
            return ::testing::AssertionFailure() << "no state reply to the first client";
        return ::testing::AssertionSuccess();
    }
    bool Call(CallClient& from, const Bytes& payload) {
        return from.Send(CallRequest(payload), product.CallServicePath());
    }
};

TEST_F(CallSystemTest, RegistrationBringsDiscoveryRecordsAndVersions) {
    ASSERT_TRUE(StartAll());
    CallClient caller(product.Root() + "/tmp/caller.sys");
    ASSERT_TRUE(caller.Bound());
    ASSERT_TRUE(Call(caller, {0, 0}));
    std::set<std::string> products;
    std::set<std::string> versions;
    for (Bytes d = caller.Receive(); !d.empty(); d = caller.Receive(3000)) {
        ASSERT_EQ(8u + 102u, d.size());
        EXPECT_EQ(Bytes(10, 0), Bytes(d.begin(), d.begin() + 10));  // header, code 0
        EXPECT_EQ(0u, d[10] | d[11] | d[12] | d[13]);                 // status
        const std::string name = Text(d, 14, 32);
        if (name == "FPGA" || name == "ARM" || name == "DSP")
            versions.insert(name);
        else
            products.insert(name + " " + Text(d, 46, 32) + " " + Text(d, 78, 32));
        if (products.size() == 4 && versions.size() == 3)
            break;
    }
    EXPECT_EQ((std::set<std::string>{"Dirod-Erer_E02 V1.0.3 2026-01-15",
                                     "Riredi-RE-000-000 V1.0.3 2026-01-15",
                                     "SIM-1048-MASTER V1.0.3 2026-01-15",
                                     "SIM-1048-SLAVE V1.0.3 2026-01-15"}),
              products);
    EXPECT_EQ((std::set<std::string>{"ARM", "DSP", "FPGA"}), versions);
    // The JSON client sees the same discovery.
    EXPECT_TRUE(client.WaitFor("QueryDevice", nullptr, nullptr, simsys::kDeadlineMs));
    EXPECT_TRUE(product.Healthy());
}

TEST_F(CallSystemTest, RequestsReachTheModulesAsExactFrames) {
    ASSERT_TRUE(StartAll());
    ASSERT_GE(product.WaitLine("-- board: upload of 60 bytes verified"), 0);
    CallClient caller(product.Root() + "/tmp/caller.sys");
    struct Case {
        const char* name;
        Bytes payload;
        std::string line;  // vdsim's log line (regular expression)
    } const cases[] = {
        {"power-off", {102, 0, 1}, "RX 0B 55 AA 05 03 50 08 01 02 00 A0 FD "},
        {"light", {103, 0, 0x33, 0x22, 0x11, 0, 2, 9},
         "RX 0E 55 AA 04 06 83 11 22 33 02 09 02 00 A2 2A "},
        {"panel light", {104, 0, 3, 1}, "RX 0B 55 AA 05 03 82 03 01 02 00 A0 24 "},
        // Box music at 50 %: the mixing matrix outputs 0, 1, 2, 5, 6 and 3 of its path.
        {"channel volume", {0x26, 0x02, 3, 0, 0, 0, 50},
         "RX 0F 55 AA 05 07 51 23 1B 47 00 6A FF 02 00 A0 1B "},
    };
    for (const Case& c : cases) {
        const size_t from = product.LineCount();
        ASSERT_TRUE(Call(caller, c.payload));
        EXPECT_GE(product.WaitLine(c.line, from), 0) << c.name;
    }
    EXPECT_EQ("ok light 112233 mode 2 value 9 resets 0 photos 0", product.Ctl("panel state"));
}

TEST_F(CallSystemTest, MicrophoneAnswersAndKeysReachTheDefaultPeer) {
    ASSERT_TRUE(StartAll());
    CallClient caller(product.Root() + "/tmp/caller.sys");
    auto peer_socket = std::make_unique<CallClient>(product.CallPeerPath());
    CallClient& peer = *peer_socket;
    ASSERT_TRUE(peer.Bound());
    ASSERT_EQ("ok", product.Ctl("mic 2 channel 7 9 17"));  // sent now: the first answer
    EXPECT_EQ(CallRequest({0xD0, 0x07, 2, 7, 0, 0, 0, 9, 0, 0, 0, 1, 1}), peer.Receive());
    ASSERT_EQ("ok", product.Ctl("mic 2 strength 40 50"));
    EXPECT_EQ(CallRequest({0xD1, 0x07, 2, 40, 50}), peer.Receive());

    // Requests: the receiver answers what it keeps.
    size_t from = product.LineCount();
    ASSERT_TRUE(Call(caller, {0xD0, 0x07, 2}));
    EXPECT_GE(product.WaitLine("RX 0B 55 AA 04 03 81 02 01 02 00 A4 23 ", from), 0);
    EXPECT_EQ(CallRequest({0xD0, 0x07, 2, 7, 0, 0, 0, 9, 0, 0, 0, 1, 1}), peer.Receive());
    ASSERT_TRUE(Call(caller, {0xD1, 0x07, 2}));
    EXPECT_EQ(CallRequest({0xD1, 0x07, 2, 40, 50}), peer.Receive());
    from = product.LineCount();
    ASSERT_TRUE(Call(caller, {0xD2, 0x07, 2, 1, 0}));
    EXPECT_GE(product.WaitLine("-- microphone module 2 pairing 1 0", from), 0);

    // A remote-control key from 160: the effector board leaves it to the remote control.
    ASSERT_EQ("ok", product.Ctl("key 1 5 0x0102"));
    EXPECT_EQ(CallRequest({0xF4, 0x01, 1, 5, 0x02, 0x01}), peer.Receive());
    // None of it went to the other client.
    EXPECT_TRUE(caller.Receive(500).empty());

    // vdcall shows the same on the peer path.
    peer_socket.reset();
    const simsys::VdctlRun run = product.Vdcall({"--peer", "-n", "1", "mic-strength", "2"});
    EXPECT_EQ(0, run.status);
    ASSERT_EQ(1u, run.lines.size());
    EXPECT_EQ("00 00 00 00 00 00 00 00 D1 07 02 28 32 | MicSignalStrength module 2 strength 40 50",
              run.lines[0]);
}

TEST_F(CallSystemTest, IoDspAndControlBoardThroughJson) {
    ASSERT_TRUE(StartAll());
    ASSERT_GE(product.WaitLine("-- board: upload of 60 bytes verified"), 0);
    size_t from = product.LineCount();
    ASSERT_TRUE(client.Send(
        R"({"module":"DSP1467","command":"SetMixingInputOutput","input":5,"output":2,"volume":80})"));
    EXPECT_GE(product.WaitLine("RX .* dst 0x0030 data\\[2\\] 1D 50$", from), 0);
    ASSERT_TRUE(client.Send(
        R"({"module":"DSP1467","command":"QueryMixingInputOutput","input":5,"output":2})"));
    std::string text;
    ASSERT_TRUE(client.WaitFor("QueryMixingInputOutput", &text, nullptr, simsys::kDeadlineMs));
    EXPECT_NE(std::string::npos, text.find(R"("input":5,"module":"DSP1467","output":2,"volume":80)"))
        << text;
    ASSERT_TRUE(client.Send(
        R"({"module":"DSP1467","command":"SetChannelVolume","channel":3,"volume":300})"));
    ASSERT_TRUE(client.Send(R"({"module":"DSP1467","command":"QueryChannelVolume","channel":3})"));
    ASSERT_TRUE(client.WaitFor("QueryChannelVolume", &text, nullptr, simsys::kDeadlineMs));
    EXPECT_NE(std::string::npos, text.find(R"("channel":3,"command":"QueryChannelVolume","module":"DSP1467","volume":44)"))
        << text;
    // A knob of the panel, once the effector board reported its ranges.
    ASSERT_EQ("ok", product.Ctl("panel knob 3 100"));
    ASSERT_TRUE(client.WaitFor("ChannelVolume", &text, nullptr, simsys::kDeadlineMs));
    EXPECT_NE(std::string::npos, text.find(R"("channel":3,"command":"ChannelVolume","module":"CTRL_BOARD")"))
        << text;
}

TEST_F(CallSystemTest, BadDatagramsAreRefusedAndTheServiceGoesOn) {
    ASSERT_TRUE(StartAll());
    CallClient caller(product.Root() + "/tmp/caller.sys");
    ASSERT_TRUE(caller.Send(Bytes(7, 0), product.CallServicePath()));
    EXPECT_TRUE(product.WaitServiceOutput("Protocol error"));
    ASSERT_TRUE(caller.Send(CallRequest({102}), product.CallServicePath()));
    ASSERT_TRUE(caller.Send(CallRequest({102, 0, 1}, 0xFFFFFFFF), product.CallServicePath()));
    ASSERT_TRUE(caller.Send(CallRequest({102, 0, 1}, 100), product.CallServicePath()));
    ASSERT_TRUE(caller.Send(CallRequest({102, 0}), product.CallServicePath()));
    ASSERT_TRUE(caller.Send(CallRequest({0xE7, 0x03, 1}), product.CallServicePath()));
    ASSERT_TRUE(vdtest::WaitUntil([&] {
        return product.ServiceLog().find("code 102 needs 1 argument bytes, got 0") !=
               std::string::npos;
    }));
    const std::string log = product.ServiceLog();
    EXPECT_NE(std::string::npos, log.find("CallService::NotifyRead length error"));
    EXPECT_NE(std::string::npos, log.find("payload of 1 bytes holds no code"));
    EXPECT_NE(std::string::npos, log.find("text length 100 past the datagram of 11 bytes"));
    EXPECT_EQ(0u, product.CountLines("-- board: power off"));  // none of them powered off
    // Still serving.
    const size_t from = product.LineCount();
    ASSERT_TRUE(caller.Send(CallRequest({104, 0, 1, 1}), product.CallServicePath()));
    EXPECT_GE(product.WaitLine("-- board: panel light 1 = 1", from), 0);
}

TEST_F(SimSystemTest, CallServiceWithoutTheEffectorBoard) {
    ASSERT_TRUE(product.StartModules({"--module", "96:SIM-1048-MASTER"}));
    // Without the board start-up waits for its gain ranges before the command service listens;
    // the call service runs from before that wait.
    ASSERT_TRUE(product.LaunchService());
    ASSERT_TRUE(vdtest::WaitUntil(
        [&] { return std::filesystem::exists(product.CallServicePath()); }));
    CallClient caller(product.Root() + "/tmp/caller.sys");
    ASSERT_TRUE(caller.Send(CallRequest({0x26, 0x02, 3, 0, 0, 0, 50}), product.CallServicePath()));
    EXPECT_TRUE(vdtest::WaitUntil(
        [&] { return product.ServiceLog().find("] device null") != std::string::npos; }));
    // Keys and answers to a default peer nobody listens on fail without stopping anything.
    EXPECT_TRUE(product.Healthy());
}

}  // namespace

namespace {

TEST_F(SimSystemTest, WithoutItsCallServiceTheServiceEnds) {
    ASSERT_TRUE(product.StartModules({"--module", "96:SIM-1048-MASTER"}));
    // No directory for the service socket: it cannot bind.
    std::error_code ignored;
    std::filesystem::remove_all(product.Root() + "/tmp", ignored);
    ASSERT_TRUE(product.LaunchService());
    EXPECT_EQ(-1, product.WaitServiceExit());
    EXPECT_NE(std::string::npos, product.ServiceLog().find("CallService run failed"));
    EXPECT_NE(std::string::npos, product.ServiceOutput().find("bind failed: "));
}

}  // namespace
