// The service's start-up and stop through the real binary, in a network namespace with a veth
// pair: the order of the side services and their log lines, the wait for the effector's gain
// ranges, the multicast DNS responder without and then with an interface, its answers byte for
// byte and as a standard DNS library reads them, and SIGTERM/SIGINT ending it in order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim_product.h"

namespace {

using simsys::SimSystemTest;
using simsys::SimulatedProduct;

const std::string kService("\x0F_virtual-device\x04_tcp\x05local", 28);  // with its zero byte
const std::string kQuestion =
    std::string("\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + kService +
    std::string("\x00\x0C\x00\x01", 4);
const std::string kAnswer =
    std::string("\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12) + kService +
    std::string("\x00\x0C\x00\x01\x00\x00\x0E\x10\x00\x05\x01-\x01-\x00", 15);

// A UDP socket of the app's end of the veth pair.
int AppSocket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, simsys::kAppAddress, &local.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendTo(int fd, const std::string& message, const char* address) {
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, address, &to.sin_addr);
    return sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof(to)) == static_cast<ssize_t>(message.size());
}

// The next datagram; empty when none came in time.
std::string Receive(int fd) {
    struct pollfd readable = {fd, POLLIN, 0};
    if (poll(&readable, 1, simsys::kDeadlineMs) <= 0)
        return std::string();
    char buffer[1500];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Positions of `lines` in `text`, in their order; npos for a missing one.
std::vector<size_t> Positions(const std::string& text, const std::vector<std::string>& lines) {
    std::vector<size_t> at;
    for (const std::string& line : lines)
        at.push_back(text.find(line));
    return at;
}

void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
    const std::vector<size_t> at = Positions(text, lines);
    for (size_t i = 0; i < at.size(); ++i) {
        EXPECT_NE(std::string::npos, at[i]) << "missing: " << lines[i];
        if (i > 0 && at[i] != std::string::npos && at[i - 1] != std::string::npos) {
            EXPECT_LT(at[i - 1], at[i]) << lines[i - 1] << " before " << lines[i];
        }
    }
}

TEST_F(SimSystemTest, StartsInOrderAndAnswersTheServiceQuestion) {
    ASSERT_TRUE(product.Start());
    // No gadget in this sandbox: its failure is logged and start-up goes on.
    ExpectInOrder(product.ServiceLog(),
                  {"====================== Start virtual device ======================",
                   "====================== USB Functionfs open failed ======================",
                   "MulticastDNS open success"});
    // The gain ranges were asked before the command service listened: the board answered them.
    EXPECT_GE(product.WaitLine(R"(TX .* src 0x00A0 .*)"), 0);

    const int app = AppSocket();
    ASSERT_GE(app, 0);
    // Unicast to the board's port 5353, and to the group from the app's interface: both
    // answered to the questioner's own address and port.
    ASSERT_TRUE(SendTo(app, kQuestion, simsys::kBoardAddress));
    EXPECT_EQ(kAnswer, Receive(app));
    struct in_addr out = {};
    inet_pton(AF_INET, simsys::kAppAddress, &out);
    ASSERT_EQ(0, setsockopt(app, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out)));
    ASSERT_TRUE(SendTo(app, kQuestion, "224.0.0.251"));
    const std::string answer = Receive(app);
    EXPECT_EQ(kAnswer, answer);
    close(app);

    // A standard DNS library reads it as one PTR record of the service name.
    const std::string file = product.Root() + "/answer.bin";
    std::ofstream(file, std::ios::binary) << answer;
    const std::string script =
        "import dns.message, sys\n"
        "m = dns.message.from_wire(open(sys.argv[1], 'rb').read())\n"
        "rrs = [(rrset.name.to_text(), rrset.ttl, rr.to_text()) for rrset in m.answer for rr in "
        "rrset if rr.rdtype == 12]\n"
        "assert len(m.answer) == 1 and len(rrs) == 1, rrs\n"
        "assert rrs[0] == ('_virtual-device._tcp.local.', 3600, '-.-.'), rrs\n"
        "assert m.flags & 0x8000 and m.flags & 0x0400\n";
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" " + file;
    EXPECT_EQ(0, system(command.c_str())) << "dnspython refused the answer";
}

TEST_F(SimSystemTest, VdctlFindsTheBoardAndTalksToIt) {
    ASSERT_TRUE(product.Start());
    const simsys::VdctlRun found = product.Vdctl({"-i", simsys::kAppLink, "find"});
    EXPECT_EQ(0, found.status);
    // Both ends of the pair are in this namespace: the answer comes from an address of the
    // board's namespace, one line per board.
    ASSERT_EQ(1u, found.lines.size());
    EXPECT_NE(std::string::npos, found.lines[0].find(" -.-"));

    const simsys::VdctlRun talked =
        product.Vdctl({"-i", simsys::kAppLink, "-n", "1", "find",
                       R"({"module":"basic","command":"state"})"});
    EXPECT_EQ(0, talked.status);
    ASSERT_EQ(2u, talked.lines.size());
    EXPECT_EQ(R"({"command":"state","module":"basic","state":1})", talked.lines[1]);

    const simsys::VdctlRun nowhere = product.Vdctl({"-i", "lo", "-w", "200", "find"});
    EXPECT_EQ(1, nowhere.status);
    EXPECT_TRUE(nowhere.lines.empty());
}

TEST_F(SimSystemTest, StartUpWaitsForTheEffectorsGainRanges) {
    ASSERT_TRUE(product.StartModules({}));
    // A stored configuration with a block for the master only: the board's own domain would set
    // its ranges, and the acknowledgements tell the service the values.
    ASSERT_TRUE(product.WriteConfig(std::string("vorndev\0\0\0\0"       // magic, version, descriptor
                                                "\x0E\0\0\0\0\0\x04\0"  // domain: 14 bytes, class 4
                                                "\x06\0\x51\0\xAB\xCD",  // record: channel 0x51
                                                25)));
    ASSERT_EQ("ok", product.Ctl("omap ranges silent"));
    ASSERT_TRUE(product.LaunchService());
    // After the configuration upload the poll asks again every second while the board is
    // silent; nothing after it has started.
    const long uploaded = product.WaitLine(R"(RX .* \| set \S+\(81\) dst 0x0060 data\[3\] FF AB CD$)");
    ASSERT_GE(uploaded, 0);
    ASSERT_EQ(3u, product.WaitLines("-- board: range query 13[1-3] not answered", 3,
                                    static_cast<size_t>(uploaded))
                      .size());
    EXPECT_FALSE(SimulatedProduct::CommandServiceListens());
    EXPECT_EQ(std::string::npos, product.ServiceLog().find("MulticastDNS open"));

    ASSERT_EQ("ok", product.Ctl("omap ranges answer"));
    ASSERT_TRUE(product.WaitCommandService());
    EXPECT_NE(std::string::npos, product.ServiceLog().find("MulticastDNS open success"));
}

TEST_F(SimSystemTest, StopSignalsEndTheServiceInOrderWithZero) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        SimulatedProduct run;
        ASSERT_TRUE(run.Start());
        const std::string before = run.ServiceLog();
        EXPECT_EQ(0, run.SignalService(signal));
        EXPECT_FALSE(SimulatedProduct::CommandServiceListens());
        const std::string log = run.ServiceLog().substr(before.size());
        ExpectInOrder(log, {"====================== Stop virtual device ======================",
                            "CommandService closed", "MulticastDNS closed",
                            "USB Functionfs closed", "link closed"});
        EXPECT_TRUE(run.Stop());
    }
}

// Without any interface but loopback.
class NoNetworkSystemTest : public SimSystemTest {
protected:
    bool WithNetwork() const override { return false; }
};

TEST_F(NoNetworkSystemTest, MulticastDnsRetriedUntilAnInterfaceComesUp) {
    ASSERT_TRUE(product.StartModules({}));
    ASSERT_TRUE(product.LaunchService());
    ASSERT_TRUE(product.WaitServiceLog("MulticastDNS open failed: -1000"));
    EXPECT_FALSE(SimulatedProduct::CommandServiceListens());
    ASSERT_TRUE(simsys::AddNetwork());
    // The next attempt comes 20 s after the failed one.
    ASSERT_TRUE(product.WaitServiceLog("MulticastDNS open success", 20000 + simsys::kDeadlineMs));
    ASSERT_TRUE(product.WaitCommandService());
}

TEST_F(NoNetworkSystemTest, StopSignalDuringTheRetryWaitEndsStartUp) {
    ASSERT_TRUE(product.StartModules({}));
    ASSERT_TRUE(product.LaunchService());
    ASSERT_TRUE(product.WaitServiceLog("MulticastDNS open failed: -1000"));
    // Well before the next attempt 20 s later.
    EXPECT_EQ(0, product.SignalService(SIGTERM, 10000));
    EXPECT_NE(std::string::npos, product.ServiceLog().find("link closed"));
}

}  // namespace
