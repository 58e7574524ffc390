// The BP1048 path through the real service binary: the stored configuration reaching the master
// and the slave at start-up, a client's set request arriving at the module as its exact frame,
// and a module's fragmented parameter report coming back to the client as its exact JSON.
// Each test runs the service in a private network namespace against the module peer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "CommandClient.h"
#include "ModulePeer.h"
#include "NetNamespace.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned short kMaster = 96;
constexpr unsigned short kSlave = 97;

// The service binary next to this test binary, run with the sandbox's VD_ROOT; its output goes
// to a file in the sandbox.
class ServiceProcess {
public:
    bool Start(const std::string& output) {
        char self[4096] = {};
        const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (length <= 0)
            return false;
        std::string binary(self, static_cast<size_t>(length));
        binary = binary.substr(0, binary.rfind('/') + 1) + "virtual_device";
        char* const argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execv(argv[0], argv);
            _exit(127);
        }
        return m_pid > 0;
    }
    ~ServiceProcess() { Stop(); }
    void Stop() {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(m_pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

void PutLittle(Bytes* bytes, unsigned long value, size_t width) {
    for (size_t i = 0; i < width; ++i)
        bytes->push_back(static_cast<unsigned char>(value >> 8 * i));
}

// A BP1048 configuration record: length, type (channel in the low byte), block image.
Bytes ConfigRecord(unsigned short type, const Bytes& image) {
    Bytes record;
    PutLittle(&record, image.size() + 4, 2);
    PutLittle(&record, type, 2);
    record.insert(record.end(), image.begin(), image.end());
    return record;
}

Bytes Domain(unsigned short deviceClass, const std::vector<Bytes>& records) {
    Bytes body;
    for (const Bytes& record : records)
        body.insert(body.end(), record.begin(), record.end());
    Bytes domain;
    PutLittle(&domain, body.size() + 8, 4);
    PutLittle(&domain, 0, 2);
    PutLittle(&domain, deviceClass, 2);
    domain.insert(domain.end(), body.begin(), body.end());
    return domain;
}

bool WriteConfigFile(const LinkSandbox& sandbox, const std::vector<Bytes>& domains) {
    const std::string directory = sandbox.Path("/userdata/vorn/apps/virtual_device");
    if (!LinkSandbox::MakeDirectories(directory))
        return false;
    Bytes file = {'v', 'o', 'r', 'n', 'd', 'e', 'v', 0, 0, 0, 0};  // magic, version 0, descriptor
    for (const Bytes& domain : domains)
        file.insert(file.end(), domain.begin(), domain.end());
    std::ofstream out(directory + "/default.tvcfg", std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
    return out.good();
}

// The parameter report of an equaliser block: marker, enable, pregain (Q8.8), a skipped word,
// then ten filters of enable, type, freq, q (Q6.10), boost (Q8.8); words little-endian.
Bytes EQReport() {
    Bytes report = {0x00};
    std::vector<unsigned short> words = {1, 0x0180, 0xBEEF};
    for (unsigned short n = 0; n < 10; ++n) {
        words.insert(words.end(), {static_cast<unsigned short>(n % 2), n,
                                   static_cast<unsigned short>(1000 + 100 * n), 1536,
                                   static_cast<unsigned short>(0x10000 - 0x0080 * n)});
    }
    for (unsigned short word : words)
        PutLittle(&report, word, 2);
    return report;
}

// The notification the client must receive for EQReport() on `channel`.
std::string EQNotification(const char* module, int channel) {
    std::string filters;
    for (int n = 0; n < 10; ++n) {
        char text[128];
        snprintf(text, sizeof(text), R"(%s{"boost":%s,"enable":%s,"freq":%d,"q":1.5,"type":%d})",
                 n ? "," : "",
                 n == 0 ? "0.0" : ("-" + std::to_string(n / 2) + (n % 2 ? ".5" : ".0")).c_str(),
                 n % 2 ? "true" : "false", 1000 + 100 * n, n);
        filters += text;
    }
    return std::string(R"({"channel":)") + std::to_string(channel) +
           R"(,"command":"NotifyEQParameters","enable":true,"filter":[)" + filters +
           R"(],"module":")" + module + R"(","pregain":1.5})" + "\n";
}

class BP1048System : public testing::Test {
protected:
    BP1048System() : peer(ModulePeer::HID, sandbox.Root()) {}

    void SetUp() override {
        ASSERT_TRUE(vdtest::EnterPrivateNetNamespace());
        ASSERT_TRUE(
            LinkSandbox::MakeDirectories(sandbox.Path("/userdata/vorn/logs/virtual_device")));
        peer.AddModule(kMaster, "VORN-1048-MASTER", "1.0.0", "2024-05-01");
        peer.AddModule(kSlave, "VORN-1048-SLAVE", "1.0.0", "2024-05-01");
        // Block writes and reads are tracked until the module answers: a write is answered with
        // an empty frame of its code, a read of EQ channel 164 with its report in fragments.
        peer.SetResponder([](const ModuleFrame& frame, ModulePeer& module) {
            if (!frame.valid || frame.IsSystem() || frame.destinations.size() != 1)
                return;
            const unsigned short address = frame.destinations[0];
            if (frame.IsSet() && !frame.data.empty() && frame.data[0] == 0xFF) {
                module.SendMessage(address, {0, frame.code}, {});
            } else if (!frame.IsSet() && frame.data.empty() && frame.code == 164) {
                module.SendFragmented(address, {0, frame.code}, EQReport(), 40);
            }
        });
    }

    // A sanitizer build of the service reports on its output; a report fails the test.
    void TearDown() override {
        service.Stop();
        std::ifstream in(sandbox.Path("/service.out"));
        const std::string output((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
        EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
    }

    bool StartService() {
        return peer.Plug() && service.Start(sandbox.Path("/service.out")) &&
               client.Connect(11087, 20000) && client.WaitFor("state", &text);
    }

    static bool Is(const ModuleFrame& frame, unsigned char code, unsigned short address) {
        return frame.valid && frame.code == code && frame.destinations.size() == 1 &&
               frame.destinations[0] == address;
    }

    LinkSandbox sandbox;
    ModulePeer peer;
    ServiceProcess service;
    vdtest::CommandClient client;
    std::string text;
};

TEST_F(BP1048System, StoredConfigurationReachesOnlyTheMasterAndOnlyTheSlave) {
    ASSERT_TRUE(WriteConfigFile(
        sandbox, {Domain(4, {ConfigRecord(137, {1, 0, 0, 0x40}), ConfigRecord(0x0100, {9})}),
                  Domain(5, {ConfigRecord(164, {1, 2, 3})}), Domain(1, {ConfigRecord(138, {7})})}));
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(peer.WaitFrame([](const ModuleFrame& f) { return Is(f, 137, kMaster); }));
    ASSERT_TRUE(peer.WaitFrame([](const ModuleFrame& f) { return Is(f, 164, kSlave); }));
    // A request queued after the upload arrives after every upload frame.
    ASSERT_TRUE(client.Send(
        R"({"module":"BP1048_slave","command":"SetEchoEnable","channel":137,"enable":true})"));
    ASSERT_TRUE(peer.WaitFrame([](const ModuleFrame& f) { return Is(f, 137, kSlave); }));

    std::vector<ModuleFrame> blocks;
    for (const ModuleFrame& frame : peer.Frames()) {
        if (frame.valid && !frame.IsSystem() && !frame.data.empty() && frame.data[0] == 0xFF) {
            blocks.push_back(frame);
        }
    }
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_TRUE(Is(blocks[0], 137, kMaster));
    EXPECT_EQ(blocks[0].data, (Bytes{0xFF, 1, 0, 0, 0x40}));
    EXPECT_TRUE(blocks[0].IsSet());
    EXPECT_TRUE(Is(blocks[1], 164, kSlave));
    EXPECT_EQ(blocks[1].data, (Bytes{0xFF, 1, 2, 3}));
}

TEST_F(BP1048System, SetRequestBecomesItsFrameAndAFragmentedReportItsNotification) {
    ASSERT_TRUE(StartService());

    ASSERT_TRUE(client.Send(R"({"module":"BP1048_master","command":"SetEchoAttenuation",)"
                            R"("channel":137,"attenuation":0.5})"));
    ASSERT_TRUE(peer.WaitFrame([](const ModuleFrame& f) { return Is(f, 137, kMaster); }));
    for (const ModuleFrame& frame : peer.Frames()) {
        if (Is(frame, 137, kMaster)) {
            EXPECT_EQ(frame.raw, (Bytes{0x0C, 0x55, 0xAA, 0x05, 0x04, 0x89, 0x02, 0x00, 0x40, 0x02,
                                        0x00, 0x60, 0xA8}));
        }
    }

    // A request with a mistyped key reaches no module; the next one does.
    ASSERT_TRUE(client.Send(R"({"module":"BP1048_master","command":"SetADCVolume","channel":4,)"
                            R"("left_right":0,"volume":5})"));
    ASSERT_TRUE(
        client.Send(R"({"module":"BP1048_slave","command":"GetParameters","channel":164})"));
    Json::Value value;
    ASSERT_TRUE(client.WaitFor("NotifyEQParameters", &text, &value));
    EXPECT_EQ(text, EQNotification("BP1048_slave", 164));
    EXPECT_EQ(value["filter"].size(), 10u);
    for (const ModuleFrame& frame : peer.Frames()) {
        EXPECT_FALSE(Is(frame, 4, kMaster)) << "a refused request reached the module";
    }
}

}  // namespace
