// End-to-end: the real virtual_device binary as a child process, in this test's private network
// namespace and a VD_ROOT sandbox, against the module peer on its simulated HID node. A small
// control client talks to it over TCP port 11087.
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandClient.h"
#include "ModulePeer.h"
#include "NetNamespace.h"

namespace {

using TevDevProtocol::Base;

std::string BinaryPath() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return "virtual_device";
    const std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "virtual_device";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Today's dated log name (UTC), as the log names its files.
std::string TodayLog() {
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char name[32];
    strftime(name, sizeof(name), "%Y-%m-%d.log", &utc);
    return name;
}

// The service process; killed and reaped when the scope ends.
class ServiceProcess {
public:
    explicit ServiceProcess(const LinkSandbox& sandbox) : m_out(sandbox.Path("/service.out")) {
        m_pid = fork();
        if (m_pid == 0) {
            // The sandbox's VD_ROOT and the network namespace are inherited.
            FILE* out = freopen(m_out.c_str(), "w", stdout);
            if (out == nullptr || dup2(fileno(stdout), STDERR_FILENO) < 0)
                _exit(126);
            const std::string binary = BinaryPath();
            execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~ServiceProcess() {
        if (testing::Test::HasFailure())
            std::cerr << "service output:\n" << Output() << "\n";
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool Started() const { return m_pid > 0; }
    // Waits for the process to end; its exit status, or -1000 when it is still running.
    int WaitExit(int ms = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -1001;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the child
        }
        return -1000;
    }
    // The service's standard output and error so far.
    std::string Output() const { return ReadFile(m_out); }
    // Waits for `text` on the service's output.
    bool WaitOutput(const std::string& text, int ms = 10000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (Output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a file
        }
        return true;
    }

private:
    std::string m_out;
    pid_t m_pid = -1;
};

// Stored configuration: a BP1048 master domain with one parameter block for channel 0x51, and a
// slave domain that no module of this product takes.
const ModulePeer::Bytes kConfig = {'v',  'o', 'r', 'n', 'd', 'e', 'v', 0, 0, 0,    0, 14,
                                   0,    0,   0,   0,   0,   4,   0,   6, 0, 0x51, 0, 0xAB,
                                   0xCD, 9,   0,   0,   0,   0,   0,   5, 0, 0x77};

bool IsConfigBlock(const ModuleFrame& f) {
    return !f.IsSystem() && f.IsSet() && f.code == 0x51 &&
           f.destinations == std::vector<unsigned short>{0x0012} && f.data.size() >= 2 &&
           f.data[f.data.size() - 2] == 0xAB && f.data.back() == 0xCD;
}

// One sandbox and network namespace per test process; every TEST runs as its own process.
class VirtualDeviceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vdtest::EnterPrivateNetNamespace());
        for (const char* dir :
             {"/userdata/vorn/logs/virtual_device", "/userdata/vorn/logs/base_protocol",
              "/userdata/vorn/apps/virtual_device"})
            ASSERT_TRUE(LinkSandbox::MakeDirectories(sandbox.Path(dir)));
    }

    // Collects messages until every one of `commands` (a multiset of "command" values) arrived.
    std::vector<std::string> Collect(vdtest::CommandClient& client,
                                     std::multiset<std::string> commands) {
        std::vector<std::string> texts;
        std::string text;
        while (!commands.empty() && client.Read(&text)) {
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

    void WriteConfig() {
        std::ofstream(sandbox.Path("/userdata/vorn/apps/virtual_device/default.tvcfg"),
                      std::ios::binary)
            .write(reinterpret_cast<const char*>(kConfig.data()), kConfig.size());
    }

    LinkSandbox sandbox;
};

const char* const kState0 = "{\"command\":\"state\",\"module\":\"basic\",\"state\":0}\n";
const char* const kState1 = "{\"command\":\"state\",\"module\":\"basic\",\"state\":1}\n";

// Three modules answer discovery; the one at 0x0013 sends a description that does not parse, which
// the link turns into a record with status 1.
void PlayModules(ModulePeer& peer) {
    peer.AddModule(0x0012, "BP1048-MASTER", "1.2.3", "2024-05-06");
    peer.AddModule(0x0014, "Riredi-RE-000-000", "4.5", "2023-01-02");
    peer.SetResponder([](const ModuleFrame& frame, ModulePeer& module) {
        if (frame.IsSystem() && frame.code == TevDevProtocol::CodeQueryDevice)
            module.SendMessage(0x0013, Base::Command{Base::System, TevDevProtocol::CodeQueryDevice},
                               ModulePeer::Bytes{'x'});
    });
}

const std::vector<std::string> kAnswers = {
    "{\"command\":\"QueryDevice\",\"date\":\"2023-01-02\",\"module\":\"basic\",\"product_id\":"
    "\"Riredi-RE-000-000\",\"src_address\":20,\"status\":0,\"version\":\"4.5\"}\n",
    "{\"command\":\"QueryDevice\",\"date\":\"2024-05-06\",\"module\":\"basic\",\"product_id\":"
    "\"BP1048-MASTER\",\"src_address\":18,\"status\":0,\"version\":\"1.2.3\"}\n",
    "{\"command\":\"QueryDevice\",\"module\":\"basic\",\"src_address\":19,\"status\":1}\n",
};

TEST_F(VirtualDeviceTest, StartsWithoutHidDeviceAndOpensLater) {
    WriteConfig();
    ServiceProcess service(sandbox);
    ASSERT_TRUE(service.Started());
    vdtest::CommandClient client;
    ASSERT_TRUE(client.Connect());
    std::string text;
    ASSERT_TRUE(client.WaitFor("state", &text));
    EXPECT_EQ(kState0, text);
    EXPECT_TRUE(service.WaitOutput("open failed: "));
    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"state"})"));
    ASSERT_TRUE(client.WaitFor("state", &text));
    EXPECT_EQ(kState0, text);

    // The module appears; "open" opens the link and discovers it.
    ModulePeer peer(ModulePeer::HID, sandbox.Root());
    PlayModules(peer);
    ASSERT_TRUE(peer.Plug());
    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"open"})"));
    std::vector<std::string> messages =
        Collect(client, {"state", "QueryDevice", "QueryDevice", "QueryDevice"});
    std::vector<std::string> expected = kAnswers;
    expected.push_back(kState1);
    EXPECT_EQ(expected, messages);
    EXPECT_TRUE(service.WaitOutput("NotifyQueryDevice: BP1048-MASTER\n"));
    // Opened by a client, the link gets no configuration upload: that is a start-up step only.
    const auto opened = peer.Frames();
    EXPECT_EQ(0, std::count_if(opened.begin(), opened.end(), IsConfigBlock));

    // A second "open" answers at once and starts no discovery.
    peer.ClearFrames();
    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"open"})"));
    ASSERT_TRUE(client.WaitFor("state", &text));
    EXPECT_EQ(kState1, text);

    // "QueryDevice": one answer per module, as the modules answer.
    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"QueryDevice"})"));
    EXPECT_EQ(kAnswers, Collect(client, {"QueryDevice", "QueryDevice", "QueryDevice"}));
    const auto frames = peer.Frames();
    EXPECT_EQ(1, std::count_if(frames.begin(), frames.end(), [](const ModuleFrame& f) {
                  return f.IsSystem() && f.code == TevDevProtocol::CodeQueryDevice;
              }));

    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"close"})"));
    ASSERT_TRUE(client.WaitFor("state", &text));
    EXPECT_EQ(kState0, text);
    ASSERT_TRUE(client.Send(R"({"module":"BP1048_master","command":"GetAGC"})"));
    EXPECT_TRUE(service.WaitOutput("error: device is not opened\n"));
    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"close"})"));
    ASSERT_TRUE(client.WaitFor("state", &text));
    EXPECT_EQ(kState0, text);

    // Closed and opened again: the link comes back.
    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"open"})"));
    messages = Collect(client, {"state", "QueryDevice", "QueryDevice", "QueryDevice"});
    EXPECT_EQ(expected, messages);
}

TEST_F(VirtualDeviceTest, OpensTheLinkBeforeMainAndWritesBothLogs) {
    WriteConfig();
    ModulePeer peer(ModulePeer::HID, sandbox.Root());
    PlayModules(peer);
    ASSERT_TRUE(peer.Plug());
    ServiceProcess service(sandbox);
    ASSERT_TRUE(service.Started());
    // The start-up query reaches every module (no destination) before any client exists.
    ASSERT_TRUE(peer.WaitFrame([](const ModuleFrame& f) {
        return f.IsSystem() && f.code == TevDevProtocol::CodeQueryDevice && f.destinations.empty();
    }));

    // One second into main, the master's domain reaches the master at 0x0012.
    EXPECT_TRUE(peer.WaitFrame(IsConfigBlock));

    vdtest::CommandClient client;
    ASSERT_TRUE(client.Connect());
    std::string text;
    ASSERT_TRUE(client.WaitFor("state", &text));
    EXPECT_EQ(kState1, text);
    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"QueryDevice"})"));
    EXPECT_EQ(kAnswers, Collect(client, {"QueryDevice", "QueryDevice", "QueryDevice"}));

    const std::string appLog =
        ReadFile(sandbox.Path("/userdata/vorn/logs/virtual_device/") + TodayLog());
    EXPECT_NE(std::string::npos,
              appLog.find("====================== Start virtual device ======================"));
    EXPECT_NE(std::string::npos, appLog.find("NotifyNewDevice OMAPL138"));
    EXPECT_FALSE(ReadFile(sandbox.Path("/userdata/vorn/logs/base_protocol/") + TodayLog()).empty());
    EXPECT_TRUE(service.WaitOutput("NotifyQueryDevice: Riredi-RE-000-000\n"));
}

TEST_F(VirtualDeviceTest, EndsWhenTheCommandPortIsTaken) {
    // Another listener holds port 11087 in this namespace.
    const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(11087);
    ASSERT_EQ(0, bind(other, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(other, 1));

    ServiceProcess service(sandbox);
    ASSERT_TRUE(service.Started());
    EXPECT_EQ(-1, service.WaitExit());
    close(other);
    const std::string appLog =
        ReadFile(sandbox.Path("/userdata/vorn/logs/virtual_device/") + TodayLog());
    const std::string last = "CommandService open failed\n";
    ASSERT_GE(appLog.size(), last.size());
    EXPECT_EQ(last, appLog.substr(appLog.size() - last.size()));
}

}  // namespace
