// The real service's USB gadget against the host's end of the cable (the endpoint socket nodes,
// listened on here) and the simulated modules: the blocks on ep0, control events, the relay's
// service frames, frames relayed to the module and its answers back, the link and the relay
// beside each other on one hidraw node, and the relay closed while frames flow.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "GadgetHost.h"
#include "sim_product.h"

namespace {

using simsys::kDeadlineMs;
using vdtest::Bytes;
using vdtest::FromHex;
using vdtest::ToHex;

const char kStateClosed[] = "08 55 AA 80 03 99 00 00 1A";
const char kStateOpen[] = "08 55 AA 80 03 99 00 01 1B";
const char kOpenRelay[] = "08 55 AA 80 03 99 01 00 1B";
const char kCloseRelay[] = "08 55 AA 80 03 99 02 00 18";
// GetParameters of the master's echo block, and the start of the module's report.
const char kGetEcho[] = "09 55 AA 04 01 89 02 00 60 EE";
// Reports of the echo and reverb blocks, whoever asked (the link's answers carry its address).
const char kEchoReport[] = "[0-9A-F]{2} 55 AA [0-9A-F]{2} [0-9A-F]{2} 89 FF";
const char kReverbReport[] = "[0-9A-F]{2} 55 AA [0-9A-F]{2} [0-9A-F]{2} 8A FF";

class UsbRelaySystemTest : public simsys::SimSystemTest {
protected:
    // The product with the gadget's endpoints in its sandbox; the blocks read off ep0.
    void StartWithGadget(bool connectClient) {
        ASSERT_TRUE(product.Start({}, [&](const std::string& root) { host.Listen(root); }));
        ASSERT_TRUE(host.Accept(kDeadlineMs));
        ASSERT_TRUE(vdtest::RecvPacket(host.ep[0], &descriptors, kDeadlineMs));
        ASSERT_TRUE(vdtest::RecvPacket(host.ep[0], &strings, kDeadlineMs));
        if (connectClient) {
            ASSERT_TRUE(client.Connect());
            ASSERT_TRUE(client.WaitFor("state", nullptr, nullptr, kDeadlineMs));
        }
    }
    void ToBoard(const std::string& hex) { ASSERT_TRUE(vdtest::SendPacket(host.ep[1], FromHex(hex))); }
    // The next transfer on ep2 that starts with `prefix`, a regular expression (others are
    // skipped).
    std::string FromBoard(const std::string& prefix, int ms = kDeadlineMs) {
        const std::regex start("^" + prefix);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            Bytes packet;
            if (left.count() <= 0 ||
                !vdtest::RecvPacket(host.ep[2], &packet, static_cast<int>(left.count())))
                return "";
            const std::string hex = ToHex(packet);
            if (std::regex_search(hex, start))
                return hex;
        }
    }
    bool WaitServiceLog(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (product.ServiceLog().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    vdtest::GadgetHost host;
    Bytes descriptors, strings;
};

TEST_F(UsbRelaySystemTest, GadgetWritesItsBlocksAndLogsEveryControlEvent) {
    StartWithGadget(false);
    EXPECT_EQ(
        "03 00 00 00 69 00 00 00 07 00 00 00 03 00 00 00 03 00 00 00 05 00 00 00 "
        "09 04 00 00 02 FF 58 01 01 07 05 01 02 40 00 00 07 05 82 02 40 00 00 "
        "09 04 00 00 02 FF 58 01 01 07 05 01 02 00 02 00 07 05 82 02 00 02 00 "
        "09 04 00 00 02 FF 58 01 01 07 05 01 02 00 04 00 06 30 00 00 00 00 "
        "07 05 82 02 00 04 00 06 30 00 00 00 00",
        ToHex(descriptors));
    EXPECT_EQ(
        "02 00 00 00 1E 00 00 00 01 00 00 00 01 00 00 00 09 04 "
        "53 6F 75 72 63 65 2F 53 69 6E 6B 00",
        ToHex(strings));
    EXPECT_EQ(std::string::npos, product.ServiceLog().find("USB Functionfs open failed"));

    const std::vector<std::pair<unsigned char, const char*>> events = {
        {0, "event: FUNCTIONFS_BIND"},    {1, "event: FUNCTIONFS_UNBIND"},
        {2, "event: FUNCTIONFS_ENABLE"},  {3, "event: FUNCTIONFS_DISABLE"},
        {5, "event: FUNCTIONFS_SUSPEND"}, {6, "event: FUNCTIONFS_RESUME"},
        {9, "event: unknown, 09"},
    };
    for (const auto& event : events) {
        ASSERT_TRUE(host.Event(event.first));
        EXPECT_TRUE(WaitServiceLog(event.second)) << event.second;
    }
    ASSERT_TRUE(host.Event(4, FromHex("C0 01 00 00 00 00 04 00")));
    Bytes ack = {1};
    ASSERT_TRUE(vdtest::RecvPacket(host.ep[0], &ack, kDeadlineMs));
    EXPECT_TRUE(ack.empty()) << ToHex(ack);
    ASSERT_TRUE(host.Event(4, FromHex("40 01 00 00 00 00 02 00")));
    ASSERT_TRUE(vdtest::SendPacket(host.ep[0], FromHex("4F 4B")));
    EXPECT_TRUE(WaitServiceLog("control request contents: OK"));
    EXPECT_TRUE(WaitServiceLog("acking device-to-host control transfer"));
}

TEST_F(UsbRelaySystemTest, WithoutGadgetStartUpGoesOn) {
    ASSERT_TRUE(product.Start());  // the service listens: nothing stopped it
    EXPECT_TRUE(WaitServiceLog("====================== USB Functionfs open failed ======================"));
    EXPECT_TRUE(WaitServiceLog("OpenFunctionfs: -1"));
}

TEST_F(UsbRelaySystemTest, ServiceFramesAndAFrameRelayedToTheModuleAndBack) {
    StartWithGadget(false);
    const size_t from = product.LineCount();
    ToBoard(kStateClosed);  // the query is the closed state frame itself
    EXPECT_EQ(kStateClosed, FromBoard("08 55 AA 80 03 99"));
    ToBoard(kGetEcho);  // relay closed: lost
    ToBoard(kOpenRelay);
    EXPECT_EQ(kStateOpen, FromBoard("08 55 AA 80 03 99"));
    // The relay is a second handle on the module's node; the modules notice nothing of it.
    EXPECT_GE(product.WaitLine(R"(-- another handle opened \(connection 2, 2 open\))", from), 0);

    const size_t sent = product.LineCount();
    ToBoard(kGetEcho);
    EXPECT_GE(product.WaitLine(std::string("RX ") + kGetEcho + R"( \| get Echo\(137\) dst 0x0060)", sent), 0);
    const std::string report = FromBoard(kEchoReport);
    EXPECT_EQ(64u * 3 - 1, report.size()) << report;  // one whole 64-byte report
    EXPECT_GE(product.WaitLine(std::string("RX ") + kGetEcho, from, 0), static_cast<long>(sent))
        << "the frame sent while the relay was closed reached the module";

    ToBoard(kCloseRelay);
    EXPECT_EQ(kStateClosed, FromBoard("08 55 AA 80 03 99"));
    EXPECT_GE(product.WaitLine(R"(service disconnected: closed by the service \(connection 2\))", from), 0);
    EXPECT_TRUE(product.Healthy());
}

TEST_F(UsbRelaySystemTest, LinkAndRelayTolerateEachOthersAnswers) {
    StartWithGadget(true);
    ToBoard(kOpenRelay);
    ASSERT_EQ(kStateOpen, FromBoard("08 55 AA 80 03 99"));

    // The relay's request: its report reaches the host, and the link too, which takes it for a
    // report of the module and passes it on.
    ToBoard(kGetEcho);
    EXPECT_NE("", FromBoard(kEchoReport));

    // The link's request: answered to the client as ever, and the host sees that report too.
    ASSERT_TRUE(client.Send(R"({"module":"BP1048_master","command":"GetParameters","channel":138})"));
    EXPECT_TRUE(client.WaitFor("NotifyReverbParameters", nullptr, nullptr, kDeadlineMs));
    EXPECT_NE("", FromBoard(kReverbReport));

    // Both go on working.
    ToBoard(kStateClosed);
    EXPECT_EQ(kStateOpen, FromBoard("08 55 AA 80 03 99"));
    ASSERT_TRUE(client.Send(R"({"module":"BP1048_master","command":"GetParameters","channel":137})"));
    EXPECT_TRUE(client.WaitFor("NotifyEchoParameters", nullptr, nullptr, kDeadlineMs));
    EXPECT_TRUE(product.Healthy());
}

TEST_F(UsbRelaySystemTest, RelayClosedWhileFramesFlow) {
    StartWithGadget(true);
    ToBoard(kOpenRelay);
    ASSERT_EQ(kStateOpen, FromBoard("08 55 AA 80 03 99"));

    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const Bytes frame = FromHex(kGetEcho);
        while (flooding.load()) {
            send(host.ep[1], frame.data(), frame.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ToBoard(kCloseRelay);
    const std::string closed = FromBoard(kStateClosed);
    flooding.store(false);
    flood.join();
    EXPECT_EQ(kStateClosed, closed);

    ToBoard(kStateClosed);
    EXPECT_EQ(kStateClosed, FromBoard("08 55 AA 80 03 99"));
    // The link was never held up.
    ASSERT_TRUE(client.Send(R"({"module":"BP1048_master","command":"GetParameters","channel":138})"));
    EXPECT_TRUE(client.WaitFor("NotifyReverbParameters", nullptr, nullptr, kDeadlineMs));
    EXPECT_TRUE(product.Healthy());
}

}  // namespace
