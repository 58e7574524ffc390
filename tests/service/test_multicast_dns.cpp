// The multicast DNS responder: the question parser on tables of messages (bounds, compression
// pointers, counts), the names and the answer's bytes; then on sockets in a private network
// namespace with veth pairs: open without an interface, memberships following interfaces,
// answers unicast to on-link questioners only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "NetNamespace.h"
#include "VirtualDevice/src/MulticastDNS.h"
#include "VirtualDevice/src/Startup.h"

namespace {

using Bytes = std::string;

const Bytes kService("\x0F_virtual-device\x04_tcp\x05local", 28);  // with its zero byte
const Bytes kTypeClass("\x00\x0C\x00\x01", 4);                      // PTR, IN

Bytes Header(uint16_t flags, uint16_t questions) {
    Bytes h(12, '\0');
    h[2] = static_cast<char>(flags >> 8);
    h[3] = static_cast<char>(flags);
    h[4] = static_cast<char>(questions >> 8);
    h[5] = static_cast<char>(questions);
    return h;
}

Bytes Pointer(size_t offset) {
    return Bytes{static_cast<char>(0xC0 | (offset >> 8)), static_cast<char>(offset & 0xFF)};
}

// A name of `labels` labels of 63 bytes each.
Bytes LongName(size_t labels) {
    Bytes n;
    for (size_t i = 0; i < labels; ++i)
        n += static_cast<char>(63) + Bytes(63, 'a');
    return n + Bytes(1, '\0');
}

// A message whose second question is a label that hides `count` - 1 pointers, each pointing to
// the one before it and the first to question one's name, then a pointer to the last of them:
// `count` pointers to follow. Decoded: the label, then the service name.
Bytes PointerChain(size_t count, Bytes* second = nullptr) {
    const Bytes m = Header(0, 2) + kService + kTypeClass;
    Bytes links;
    size_t previous = 12;
    for (size_t i = 0; i + 1 < count; ++i) {
        links += Pointer(previous);
        previous = m.size() + 1 + 2 * i;
    }
    const Bytes label = static_cast<char>(links.size()) + links;
    if (second)
        *second = label + kService;
    return m + label + Pointer(previous) + kTypeClass;
}

struct ParseCase {
    const char* what;
    Bytes message;
    bool parsed;                     // ParseProtocol's result
    std::vector<Bytes> names;        // the questions reported, in order
};

std::vector<ParseCase> ParseCases() {
    const Bytes q = Header(0, 1) + kService + kTypeClass;
    Bytes chained;
    PointerChain(16, &chained);
    return {
        {"one question", q, true, {kService}},
        {"two questions for the name", Header(0, 2) + kService + kTypeClass + kService + kTypeClass,
         true, {kService, kService}},
        {"second question by compression pointer",
         Header(0, 2) + kService + kTypeClass + Pointer(12) + kTypeClass, true,
         {kService, kService}},
        {"label then pointer",
         Header(0, 2) + kService + kTypeClass + Bytes("\x01x", 2) + Pointer(12) + kTypeClass, true,
         {kService, Bytes("\x01x", 2) + kService}},
        {"pointer to the second label",
         Header(0, 2) + kService + kTypeClass + Pointer(12 + 16) + kTypeClass, true,
         {kService, kService.substr(16)}},
        {"response", Header(0x8400, 1) + kService + kTypeClass, false, {}},
        {"no question", Header(0, 0) + kService + kTypeClass, false, {}},
        {"shorter than the header", Header(0, 1).substr(0, 11), false, {}},
        {"count larger than the questions", Header(0, 5) + kService + kTypeClass, true,
         {kService}},
        {"count 65535, one question", Header(0, 0xFFFF) + kService + kTypeClass, true, {kService}},
        {"label past the end", Header(0, 1) + kService.substr(0, 10), true, {}},
        {"no terminating zero", Header(0, 1) + kService.substr(0, 27), true, {}},
        {"type and class cut", Header(0, 1) + kService + kTypeClass.substr(0, 3), true, {}},
        {"pointer cut after its first byte", q + Bytes("\xC0", 1), true, {kService}},
        {"forward pointer", Header(0, 2) + kService + kTypeClass + Pointer(100) + kTypeClass +
                                Bytes(80, '\0'),
         true, {kService}},
        {"pointer to itself", Header(0, 2) + kService + kTypeClass + Pointer(44) + kTypeClass, true,
         {kService}},
        {"two pointers in a loop",
         Header(0, 2) + kService + kTypeClass + Pointer(46) + Pointer(44) + kTypeClass, true,
         {kService}},
        {"label type 0x40", Header(0, 2) + kService + kTypeClass + Bytes("\x41x", 2) + kTypeClass,
         true, {kService}},
        {"16 pointers", PointerChain(16), true, {kService, chained}},
        {"17 pointers", PointerChain(17), true, {kService}},
        {"name of 193 bytes + zero fits", q + LongName(3) .substr(0, 192) + Bytes("\x00", 1) +
                                              kTypeClass,
         true, {kService}},
        {"name of 256 bytes", Header(0, 2) + kService + kTypeClass + LongName(4) + kTypeClass, true,
         {kService}},
        {"200 bytes through pointers",
         // 3 labels of 63 (192 bytes) at offset 12, then a question of a 10-byte label and a
         // pointer to them: 11 + 192 + 1 = 204 bytes decoded.
         Header(0, 2) + LongName(3) + kTypeClass + Bytes("\x0A", 1) + Bytes(10, 'b') + Pointer(12) +
             kTypeClass,
         true, {LongName(3)}},
    };
}

TEST(MulticastDnsParser, QuestionsReportedUntilTheMessageBreaksABound) {
    for (const ParseCase& c : ParseCases()) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> names;
        MulticastDNS mdns([&](const char* name, unsigned int address, unsigned short port) {
            EXPECT_EQ(0x0A57000Au, address);
            EXPECT_EQ(htons(5353), port);
            names.emplace_back(name, strlen(name) + 1);
        });
        EXPECT_EQ(c.parsed, mdns.ParseProtocol(reinterpret_cast<const unsigned char*>(
                                                   c.message.data()),
                                               c.message.size(), 0x0A57000Au, htons(5353)));
        EXPECT_EQ(c.names, names);
    }
}

TEST(MulticastDnsParser, NameFitsOnlyWithItsZeroInTheBuffer) {
    // 199 bytes + zero: the longest name that fits (3 labels of 63, one of 6).
    const Bytes fits = LongName(3).substr(0, 192) + static_cast<char>(6) + Bytes(6, 'c') +
                       Bytes(1, '\0');
    const Bytes too_long = LongName(3).substr(0, 192) + static_cast<char>(7) + Bytes(7, 'c') +
                           Bytes(1, '\0');
    ASSERT_EQ(200u, fits.size());
    char name[MulticastDNS::scm_size_name + 8];
    memset(name, 0x55, sizeof(name));
    size_t cursor = 0;
    ASSERT_TRUE(MulticastDNS::ParseName(reinterpret_cast<const unsigned char*>(fits.data()),
                                        fits.size(), name, &cursor));
    EXPECT_EQ(200u, cursor);
    EXPECT_EQ(fits, Bytes(name, 200));
    EXPECT_EQ(0x55, name[200]);  // nothing written past the buffer
    cursor = 0;
    EXPECT_FALSE(MulticastDNS::ParseName(reinterpret_cast<const unsigned char*>(too_long.data()),
                                         too_long.size(), name, &cursor));
    EXPECT_EQ(0x55, name[200]);
}

TEST(MulticastDnsNames, GenNameAndTheAnswerBytes) {
    char name[MulticastDNS::scm_size_name];
    const char* dashes[] = {"-", "-"};
    ASSERT_EQ(5u, MulticastDNS::GenName(dashes, 2, name));
    EXPECT_EQ(Bytes("\x01-\x01-\x00", 5), Bytes(name, 5));

    const Bytes label64(64, 'x');
    const char* bad[][1] = {{""}, {label64.c_str()}};
    for (auto& labels : bad)
        EXPECT_EQ(0u, MulticastDNS::GenName(labels, 1, name));
    EXPECT_EQ(0u, MulticastDNS::GenName(dashes, 2, name, 4));  // needs 5

    unsigned char message[MulticastDNS::scm_size_answer];
    const size_t length = MulticastDNS::BuildAnswer(kService.c_str(), "\x01-\x01-", message,
                                                    sizeof(message));
    const Bytes expected = Bytes("\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12) +
                           kService + Bytes("\x00\x0C\x00\x01\x00\x00\x0E\x10\x00\x05", 10) +
                           Bytes("\x01-\x01-\x00", 5);
    ASSERT_EQ(22u + 28u + 5u, length);
    EXPECT_EQ(expected, Bytes(reinterpret_cast<char*>(message), length));
    // A name that is no wire-form name is not sent.
    EXPECT_EQ(0u, MulticastDNS::BuildAnswer("\x50oops", "\x01-\x01-", message, sizeof(message)));
}

// ---------------------------------------------------------------------------------------------
// On sockets, in a private network namespace.

// A UDP socket bound to address:port (0: any) in the test's namespace.
int Bound(const char* address, unsigned short port = 0) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, address, &local.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendTo(int fd, const Bytes& message, const char* address, unsigned short port) {
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    return sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof(to)) == static_cast<ssize_t>(message.size());
}

// The next datagram, waiting up to `ms`; empty when none came.
Bytes Receive(int fd, int ms = 10000) {
    struct pollfd readable = {fd, POLLIN, 0};
    if (poll(&readable, 1, ms) <= 0)
        return Bytes();
    char buffer[1500];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    return n > 0 ? Bytes(buffer, static_cast<size_t>(n)) : Bytes();
}

bool Pending(int fd) {
    struct pollfd readable = {fd, POLLIN, 0};
    return poll(&readable, 1, 0) > 0;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class MulticastDnsSocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vdtest::EnterPrivateNetNamespace()); }
    void TearDown() override { SetDNSResponder(nullptr); }
};

TEST_F(MulticastDnsSocketTest, OpenWithoutAnInterfaceFailsThenMembershipsFollowInterfaces) {
    MulticastDNS mdns(NotifyDNSQuestion);
    EXPECT_EQ(-1000, mdns.Open());
    EXPECT_EQ(0u, mdns.Running());
    EXPECT_TRUE(vdtest::GroupInterfaces("224.0.0.251").empty());

    ASSERT_TRUE(vdtest::AddVethPair("mdns0", "10.87.1.1/24", "mdns1", ""));
    ASSERT_EQ(0, mdns.Open());
    EXPECT_EQ(MulticastDNS::scm_running, mdns.Running());
    EXPECT_EQ(std::vector<std::string>{"mdns0"}, vdtest::GroupInterfaces("224.0.0.251"));

    // An interface that comes up is joined, one that goes is left.
    ASSERT_TRUE(vdtest::AddVethPair("mdns2", "10.87.2.1/24", "mdns3", "10.87.3.1/24"));
    EXPECT_TRUE(vdtest::WaitUntil([] {
        const auto joined = vdtest::GroupInterfaces("224.0.0.251");
        return Has(joined, "mdns0") && Has(joined, "mdns2") && Has(joined, "mdns3");
    }));
    ASSERT_TRUE(vdtest::DeleteLink("mdns2"));
    EXPECT_TRUE(vdtest::WaitUntil([] {
        return vdtest::GroupInterfaces("224.0.0.251") == std::vector<std::string>{"mdns0"};
    }));

    mdns.Close();
    EXPECT_EQ(0u, mdns.Running());
    EXPECT_TRUE(vdtest::GroupInterfaces("224.0.0.251").empty());
}

TEST_F(MulticastDnsSocketTest, AnswersGoUnicastToOnLinkQuestionersOnly) {
    ASSERT_TRUE(vdtest::AddVethPair("mdns0", "10.87.1.1/24", "mdns1", "10.87.1.2/24"));
    MulticastDNS mdns(NotifyDNSQuestion);
    SetDNSResponder(&mdns);
    ASSERT_EQ(0, mdns.Open());

    const int app = Bound("10.87.1.2");
    const int off_link = Bound("127.0.0.1");
    ASSERT_GE(app, 0);
    ASSERT_GE(off_link, 0);
    const Bytes answer = Bytes("\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12) + kService +
                         Bytes("\x00\x0C\x00\x01\x00\x00\x0E\x10\x00\x05\x01-\x01-\x00", 15);
    const Bytes question = Header(0, 1) + kService + kTypeClass;
    Bytes upper = question;
    upper[12 + 1] = '_';
    upper[12 + 2] = 'V';  // _Virtual-device: another name

    // Off-link source and a name in other letter case: no answer; the on-link question sent
    // after them is answered, so both were read before.
    ASSERT_TRUE(SendTo(off_link, question, "10.87.1.1", 5353));
    ASSERT_TRUE(SendTo(app, upper, "10.87.1.1", 5353));
    ASSERT_TRUE(SendTo(app, Header(0, 2) + kService + kTypeClass + Pointer(12) + kTypeClass,
                       "10.87.1.1", 5353));
    EXPECT_EQ(answer, Receive(app));
    EXPECT_EQ(answer, Receive(app));  // two questions, two answers
    ASSERT_TRUE(SendTo(app, question, "10.87.1.1", 5353));
    EXPECT_EQ(answer, Receive(app));
    EXPECT_FALSE(Pending(app));
    EXPECT_FALSE(Pending(off_link));

    // A question to the group, from the other end of the pair, is answered to its sender.
    const unsigned char ttl = 1;
    struct in_addr out = {};
    inet_pton(AF_INET, "10.87.1.2", &out);
    setsockopt(app, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out));
    setsockopt(app, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    ASSERT_TRUE(SendTo(app, question, "224.0.0.251", 5353));
    EXPECT_EQ(answer, Receive(app));
    close(app);
    close(off_link);
}

}  // namespace
