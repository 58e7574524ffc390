// The real service's own life against the simulated modules: started before its module exists
// and opened later by a client, the link opened before main with both dated logs written, the
// client's open/close commands, and the end of the process when the command port is taken.
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sim_product.h"

namespace {

using simsys::SimSystemTest;

// Stored configuration: a BP1048 master domain (class 4) with one parameter block for channel
// 0x51, and a class-5 domain whose record no module of this product takes.
const std::string kConfig(
    "vorndev\0\0\0\0"            // magic, version, descriptor
    "\x0E\0\0\0\0\0\x04\0"       // domain: 14 bytes, class 4
    "\x06\0\x51\0\xAB\xCD"       // record: channel 0x51, image
    "\x09\0\0\0\0\0\x05\0\x77",  // domain: 9 bytes, class 5
    34);

// The master's block for channel 0x51 as the module receives it.
const char kConfigBlock[] = R"(RX .* \| set \S+\(81\) dst 0x0012 data\[3\] FF AB CD$)";
const char kQueryAll[] = R"(RX .* \| sys QueryDevice\(0xA1\) dst all$)";

// Three modules answer discovery; the one at 0x0013 sends a description that does not parse,
// which the link turns into a record with status 1. They do not ask for addresses. The effector
// board sits at its own address 160, where start-up asks for its gain ranges before the command
// service listens.
const std::vector<std::string> kModules = {
    "--no-alloc", "--module", "0x12:BP1048-MASTER:1.2.3:2024-05-06",  "--garbled",
    "0x13",       "--module", "0xA0:Riredi-RE-000-000:4.5:2023-01-02"};

const std::vector<std::string> kAnswers = {
    "{\"command\":\"QueryDevice\",\"date\":\"2023-01-02\",\"module\":\"basic\",\"product_id\":"
    "\"Riredi-RE-000-000\",\"src_address\":160,\"status\":0,\"version\":\"4.5\"}\n",
    "{\"command\":\"QueryDevice\",\"date\":\"2024-05-06\",\"module\":\"basic\",\"product_id\":"
    "\"BP1048-MASTER\",\"src_address\":18,\"status\":0,\"version\":\"1.2.3\"}\n",
    "{\"command\":\"QueryDevice\",\"module\":\"basic\",\"src_address\":19,\"status\":1}\n",
};

const char kState0[] = "{\"command\":\"state\",\"module\":\"basic\",\"state\":0}\n";
const char kState1[] = "{\"command\":\"state\",\"module\":\"basic\",\"state\":1}\n";

// Collects messages until every one of `commands` (a multiset of "command" values) arrived;
// their texts, sorted.
std::vector<std::string> Collect(vdtest::CommandClient& client,
                                 std::multiset<std::string> commands) {
    std::vector<std::string> texts;
    std::string text;
    while (!commands.empty() && client.Read(&text, simsys::kDeadlineMs)) {
        Json::Value value;
        Json::Reader().parse(text, value);
        auto it = commands.find(value["command"].asString());
        if (it == commands.end())
            continue;
        commands.erase(it);
        texts.push_back(text);
    }
    EXPECT_TRUE(commands.empty()) << "messages missing";
    std::sort(texts.begin(), texts.end());
    return texts;
}

TEST_F(SimSystemTest, ServiceStartsWithoutItsModuleAndAClientOpensTheLinkLater) {
    std::vector<std::string> args = kModules;
    args.push_back("--unplugged");
    ASSERT_TRUE(product.StartModules(args));
    ASSERT_TRUE(product.WriteConfig(kConfig));
    ASSERT_TRUE(product.StartService());
    ASSERT_TRUE(client.Connect());
    std::string text;
    ASSERT_TRUE(client.WaitFor("state", &text));
    EXPECT_EQ(kState0, text);
    EXPECT_TRUE(product.WaitServiceOutput("open failed: "));
    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"state"})"));
    ASSERT_TRUE(client.WaitFor("state", &text));
    EXPECT_EQ(kState0, text);

    // The module appears; "open" opens the link and discovers it.
    ASSERT_EQ("ok", product.Ctl("plug"));
    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"open"})"));
    std::vector<std::string> messages =
        Collect(client, {"state", "QueryDevice", "QueryDevice", "QueryDevice"});
    std::vector<std::string> expected = kAnswers;
    expected.push_back(kState1);
    EXPECT_EQ(expected, messages);
    EXPECT_TRUE(product.WaitServiceOutput("NotifyQueryDevice: BP1048-MASTER\n"));
    // Opened by a client, the link gets no configuration upload: that is a start-up step only.
    EXPECT_EQ(0u, product.CountLines(kConfigBlock));

    // A second "open" answers at once and starts no discovery. The modules' log is read on its
    // own thread: count from after the first discovery's query, not from what was read so far.
    const long first = product.WaitLine(kQueryAll);
    ASSERT_GE(first, 0);
    const size_t from = static_cast<size_t>(first) + 1;
    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"open"})"));
    ASSERT_TRUE(client.WaitFor("state", &text));
    EXPECT_EQ(kState1, text);

    // "QueryDevice": one answer per module, as the modules answer.
    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"QueryDevice"})"));
    EXPECT_EQ(kAnswers, Collect(client, {"QueryDevice", "QueryDevice", "QueryDevice"}));
    EXPECT_EQ(1u, product.CountLines(kQueryAll, from));

    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"close"})"));
    ASSERT_TRUE(client.WaitFor("state", &text));
    EXPECT_EQ(kState0, text);
    ASSERT_TRUE(client.Send(R"({"module":"BP1048_master","command":"GetAGC"})"));
    EXPECT_TRUE(product.WaitServiceOutput("error: device is not opened\n"));
    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"close"})"));
    ASSERT_TRUE(client.WaitFor("state", &text));
    EXPECT_EQ(kState0, text);

    // Closed and opened again: the link comes back.
    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"open"})"));
    messages = Collect(client, {"state", "QueryDevice", "QueryDevice", "QueryDevice"});
    EXPECT_EQ(expected, messages);
}

TEST_F(SimSystemTest, ServiceOpensTheLinkBeforeMainAndWritesBothLogs) {
    ASSERT_TRUE(product.StartModules(kModules));
    ASSERT_TRUE(product.WriteConfig(kConfig));
    ASSERT_TRUE(product.LaunchService());
    // The start-up query reaches every module (no destination) before any client exists.
    ASSERT_GE(product.WaitLine(kQueryAll), 0);
    // One second into main, the master's domain reaches the master at 0x0012.
    EXPECT_GE(product.WaitLine(kConfigBlock), 0);

    ASSERT_TRUE(product.WaitCommandService());
    ASSERT_TRUE(client.Connect());
    std::string text;
    ASSERT_TRUE(client.WaitFor("state", &text));
    EXPECT_EQ(kState1, text);
    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"QueryDevice"})"));
    EXPECT_EQ(kAnswers, Collect(client, {"QueryDevice", "QueryDevice", "QueryDevice"}));

    const std::string appLog = product.ReadDatedLog("/userdata/vorn/logs/virtual_device");
    EXPECT_NE(std::string::npos,
              appLog.find("====================== Start virtual device ======================"));
    EXPECT_NE(std::string::npos, appLog.find("NotifyNewDevice OMAPL138"));
    EXPECT_FALSE(product.ReadDatedLog("/userdata/vorn/logs/base_protocol").empty());
    EXPECT_TRUE(product.WaitServiceOutput("NotifyQueryDevice: Riredi-RE-000-000\n"));
}

TEST_F(SimSystemTest, ServiceEndsWhenTheCommandPortIsTaken) {
    // Another listener holds port 11087 in this namespace.
    const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(11087);
    ASSERT_EQ(0, bind(other, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(other, 1));

    ASSERT_TRUE(product.StartModules({"--unplugged"}));
    ASSERT_TRUE(product.LaunchService());
    EXPECT_EQ(-1, product.WaitServiceExit());
    close(other);
    const std::string appLog = product.ReadDatedLog("/userdata/vorn/logs/virtual_device");
    const std::string last = "CommandService open failed\n";
    ASSERT_GE(appLog.size(), last.size());
    EXPECT_EQ(last, appLog.substr(appLog.size() - last.size()));
}

}  // namespace
