// The real service against the simulated modules when things go wrong: competing clients, lost
// and damaged replies, transfer errors, an unplugged module, a client that stalls inside a
// message and one that stops reading while the modules flood it with reports.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "NetNamespace.h"
#include "sim_product.h"

namespace {

using simsys::LineTime;
using simsys::SimSystemTest;

const char kGetEcho[] = R"({"module":"BP1048_master","command":"GetParameters","channel":137})";
// GetParameters of the master's echo as the module receives it.
const char kGetEchoFrame[] = R"(RX 09 55 AA 04 01 89 02 00 60 EE \|)";

std::chrono::milliseconds Deadline() {
    return std::chrono::milliseconds(simsys::kDeadlineMs);
}

TEST_F(SimSystemTest, ClientFromTheSameAddressTakesOverAndAnotherAddressIsRefusedWithin120s) {
    ASSERT_TRUE(product.Start());
    const int first = vdtest::ConnectTcp("127.0.0.1", 11087);
    ASSERT_GE(first, 0);
    vdtest::CommandClient second;  // also 127.0.0.1
    ASSERT_TRUE(second.Connect());
    ASSERT_TRUE(second.WaitFor("state", nullptr));

    // The first client got its state reply, then the end of its stream.
    std::string received;
    EXPECT_TRUE(vdtest::ReadToEnd(first, &received, Deadline()));
    EXPECT_NE(std::string::npos, received.find(R"("command":"state")"));
    close(first);

    // A client from another host, while the current one was active moments ago: closed
    // unanswered, not even a state reply.
    const simsys::VdctlRun refused = product.Vdctl(
        {"--bind", "127.0.0.2", "-t", "3000", R"({"module":"basic","command":"state"})"});
    EXPECT_TRUE(refused.lines.empty()) << refused.lines.front();

    // The current client is still the one served.
    ASSERT_TRUE(second.Send(kGetEcho));
    EXPECT_TRUE(second.WaitFor("NotifyEchoParameters", nullptr, nullptr, simsys::kDeadlineMs));
}

TEST_F(SimSystemTest, LostRepliesMeanFiveTransmissionsFiveSecondsApartThenTheFrameIsDropped) {
    ASSERT_TRUE(StartAndConnect());

    const size_t from = product.LineCount();
    ASSERT_EQ("ok", product.Ctl("drop all"));
    ASSERT_TRUE(client.Send(kGetEcho));
    // 4 resends, each 5 s after the previous transmission: about 20 s of real time.
    const std::vector<size_t> sent = product.WaitLines(kGetEchoFrame, 5, from, 60000);
    ASSERT_EQ(5u, sent.size());
    for (size_t i = 1; i < sent.size(); ++i) {
        const double gap = LineTime(product.Line(sent[i])) - LineTime(product.Line(sent[i - 1]));
        // Stamped when vdsim read each transmission: a busy machine shortens a gap a little.
        EXPECT_GE(gap, 4.5) << "transmission " << i + 1;
        EXPECT_LT(gap, 10.0) << "transmission " << i + 1;
    }
    ASSERT_EQ("ok", product.Ctl("drop off"));

    // A second frame for the same module leaves the queue only once the first is gone from the
    // table: when it reaches the module, the first must have been sent exactly five times.
    const size_t after = product.LineCount();
    ASSERT_TRUE(
        client.Send(R"({"module":"BP1048_master","command":"GetParameters","channel":138})"));
    ASSERT_GE(product.WaitLine(R"(RX 09 55 AA 04 01 8A 02 00 60 ED \|)", after), 0);
    EXPECT_TRUE(client.WaitFor("NotifyReverbParameters", nullptr, nullptr, simsys::kDeadlineMs));
    EXPECT_EQ(5u, product.WaitLines(kGetEchoFrame, 6, from, 0).size());
}

TEST_F(SimSystemTest, TransferErrorMakesTheServiceResendAfter500ms) {
    ASSERT_TRUE(StartAndConnect());

    const size_t from = product.LineCount();
    ASSERT_EQ("ok", product.Ctl("terror R 1"));
    ASSERT_TRUE(client.Send(kGetEcho));
    const std::vector<size_t> sent = product.WaitLines(kGetEchoFrame, 2, from);
    ASSERT_EQ(2u, sent.size());
    EXPECT_GE(product.WaitLine(R"(TX .* sys TransferError\(0xA6\) src 0x0060 data\[1\] 52)", from),
              0);
    // 500 ms after the transmission, far sooner than the 5 s of a lost reply.
    const double gap = LineTime(product.Line(sent[1])) - LineTime(product.Line(sent[0]));
    EXPECT_GE(gap, 0.35);
    EXPECT_LT(gap, 4.0);
    // The answer to the resend is the one report the client gets.
    std::string text;
    ASSERT_TRUE(client.WaitFor("NotifyEchoParameters", &text, nullptr, simsys::kDeadlineMs));
    EXPECT_NE(std::string::npos, text.find(R"("delay":120)"));
}

TEST_F(SimSystemTest, CorruptedAndTruncatedFramesAreDroppedAndTheServiceCarriesOn) {
    ASSERT_TRUE(StartAndConnect());

    struct Case {
        const char* fault;
        const char* block;  // "ADDR CHANNEL"
        const char* word;   // word changed between the damaged and the good report
        const char* notification;
        const char* key;
    } const cases[] = {
        {"corrupt 1", "96 137", "3", "NotifyEchoParameters", "delay"},
        {"truncate 1", "96 137", "3", "NotifyEchoParameters", "delay"},
        {"truncate 1 3", "96 172", "2", "NotifyGainParameters", "gain"},
        // the first of three fragments: the two after it are orphans and go too
        {"truncate 1", "97 164", "1", "NotifyEQParameters", "pregain"},
        {"corrupt 1", "97 164", "1", "NotifyEQParameters", "pregain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " on " + c.block);
        const std::string block = c.block;
        ASSERT_EQ("ok", product.Ctl("poke " + block + " " + c.word + " 256"));
        ASSERT_EQ("ok", product.Ctl(c.fault));
        ASSERT_EQ("ok", product.Ctl("report " + block));
        ASSERT_EQ("ok", product.Ctl("poke " + block + " " + c.word + " 512"));
        ASSERT_EQ("ok", product.Ctl("report " + block));
        // Only the intact report arrives; the damaged one came first and was dropped.
        Json::Value value;
        ASSERT_TRUE(client.WaitFor(c.notification, nullptr, &value, simsys::kDeadlineMs));
        if (value[c.key].type() == Json::realValue)
            EXPECT_EQ(value[c.key].asDouble(), c.key == std::string("gain") ? 512 / 4096.0 : 2.0);
        else
            EXPECT_EQ(512u, value[c.key].asUInt());
    }
    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"state"})"));
    EXPECT_TRUE(client.WaitFor("state", nullptr));
    EXPECT_TRUE(product.Healthy());
}

TEST_F(SimSystemTest, UnplugAndReplugBringTheLinkBackAndRequestsReachTheModuleAgain) {
    ASSERT_TRUE(StartAndConnect());

    const size_t from = product.LineCount();
    ASSERT_EQ("ok", product.Ctl("unplug"));
    // Sent while the module is away: the link keeps the frame until it can write it.
    ASSERT_TRUE(client.Send(
        R"({"module":"BP1048_master","command":"SetEchoDelay","channel":137,"delay":333})"));
    ASSERT_EQ("ok", product.Ctl("plug"));
    EXPECT_GE(product.WaitLine(R"(service connected \(connection 2\))", from), 0);
    EXPECT_GE(product.WaitLine(R"(RX 0C 55 AA 05 04 89 03 4D 01 02 00 60 A5 \|)", from), 0);

    Json::Value value;
    ASSERT_TRUE(client.Send(kGetEcho));
    ASSERT_TRUE(client.WaitFor("NotifyEchoParameters", nullptr, &value, simsys::kDeadlineMs));
    EXPECT_EQ(333u, value["delay"].asUInt());

    // A replug with the module gone for a while: the service finds it again by itself.
    const size_t again = product.LineCount();
    ASSERT_EQ("ok", product.Ctl("replug 2500"));
    EXPECT_GE(product.WaitLine(R"(service connected \(connection 3\))", again), 0);
    ASSERT_TRUE(client.Send(kGetEcho));
    EXPECT_TRUE(client.WaitFor("NotifyEchoParameters", nullptr, nullptr, simsys::kDeadlineMs));
}

TEST_F(SimSystemTest, ClientStallingInsideAMessageDoesNotStopTheNextClientBeingServed) {
    ASSERT_TRUE(product.Start());
    const int stalled = vdtest::ConnectTcp("127.0.0.1", 11087);
    ASSERT_GE(stalled, 0);
    // A prefix announcing 100 bytes, then ten of them, then silence.
    const std::string part = std::string("\0\0\0\x64", 4) + std::string(10, '\0');
    ASSERT_EQ(static_cast<ssize_t>(part.size()), send(stalled, part.data(), part.size(), 0));

    vdtest::CommandClient next;
    ASSERT_TRUE(next.Connect());
    ASSERT_TRUE(next.WaitFor("state", nullptr, nullptr, simsys::kDeadlineMs));
    ASSERT_TRUE(next.Send(kGetEcho));
    EXPECT_TRUE(next.WaitFor("NotifyEchoParameters", nullptr, nullptr, simsys::kDeadlineMs));
    ASSERT_EQ("ok", product.Ctl("report 97 174"));
    EXPECT_TRUE(next.WaitFor("NotifyGainParameters", nullptr, nullptr, simsys::kDeadlineMs));
    // The stalled client was taken over: its stream ends.
    EXPECT_TRUE(vdtest::ReadToEnd(stalled, nullptr, Deadline()));
    close(stalled);
}

TEST_F(SimSystemTest, ClientThatStopsReadingDuringAReportFloodLeavesServiceAndLinkResponsive) {
    ASSERT_TRUE(simsys::ShrinkTcpBuffers());
    ASSERT_TRUE(product.Start());
    // Connects, never reads: its few kilobytes of buffer fill with the first reports.
    const int deaf = vdtest::ConnectTcp("127.0.0.1", 11087);
    ASSERT_GE(deaf, 0);
    ASSERT_EQ("ok", product.Ctl("report 97 164 300"));

    // Its requests still reach the module while the service cannot write to it.
    const size_t from = product.LineCount();
    const std::string set = simsys::CommandMessage(
        R"({"module":"BP1048_master","command":"SetEchoDelay","channel":137,"delay":444})");
    ASSERT_EQ(static_cast<ssize_t>(set.size()), send(deaf, set.data(), set.size(), MSG_NOSIGNAL));
    EXPECT_GE(product.WaitLine(R"(RX 0C 55 AA 05 04 89 03 BC 01 02 00 60 54 \|)", from), 0);

    // A client from the same host takes over and is served: state at once, and the module's
    // answer after whatever of the flood is still on its way.
    vdtest::CommandClient next;
    ASSERT_TRUE(next.Connect());
    ASSERT_TRUE(next.WaitFor("state", nullptr, nullptr, simsys::kDeadlineMs));
    ASSERT_TRUE(next.Send(kGetEcho));
    Json::Value value;
    ASSERT_TRUE(next.WaitFor("NotifyEchoParameters", nullptr, &value, 60000));
    EXPECT_EQ(444u, value["delay"].asUInt());
    close(deaf);
}

}  // namespace
