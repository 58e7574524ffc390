// Application machine: request routing, "basic" commands over TCP, discovery answers to both kinds
// of client, configuration upload by device class.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CommandClient.h"
#include "ModulePeer.h"
#include "OpenMachine.h"
#include "VirtualDevice/src/CommandService.h"
#include "VirtualDevice/src/MachineDynamic.h"
#include "base_protocol/src/Protocol.h"

namespace {

using TevDevice::Device;
using TevDevProtocol::Base;

// Every request and domain an adapter saw, in order, across all adapters.
struct Journal {
    // Add takes the lock. The tests read and clear entries directly between calls, when no adapter
    // is running.
    std::mutex lock;
    std::vector<std::string> entries;
    void Add(const std::string& entry) {
        std::lock_guard<std::mutex> guard(lock);
        entries.push_back(entry);
    }
};

// An adapter that answers to one module name.
class FakeAdapter : public Device {
public:
    // The address goes to Device, so GetAddress reports it in each journal entry. The journal is
    // borrowed and must outlive the adapter.
    FakeAdapter(const char* name, unsigned short address, DeviceClass deviceClass, Journal* journal)
        : Device(address), m_name(name), m_class(deviceClass), m_journal(journal) {}
    DeviceClass GetClass() const override { return m_class; }
    // Never claims a notification.
    bool DispatchNotify(const Base::Command&, const void*, size_t) override { return false; }
    // Records an entry such as "M5Pro@32<M5Pro>abc", which is the adapter name, its decimal
    // address, the module asked for and the attachment. It claims the request only when the module
    // matches its own name.
    bool DispatchCommand(const char* module, const void*, const void* data, size_t size) override {
        m_journal->Add(m_name + "@" + std::to_string(GetAddress()) + "<" + module + ">" +
                       std::string(static_cast<const char*>(data), size));
        return m_name == module;
    }
    // Each byte is written in decimal followed by a space, so {1, 2} gives "1 2 " and an empty
    // body gives nothing after "upload ". The upload always reports success.
    TevDevProtocol::ErrorCode UploadConfig(const void* data, size_t length) override {
        const auto* bytes = static_cast<const unsigned char*>(data);
        std::string body;
        for (size_t i = 0; i < length; ++i)
            body += std::to_string(bytes[i]) + " ";
        m_journal->Add(m_name + "@" + std::to_string(GetAddress()) + " upload " + body);
        return TevDevProtocol::Success;
    }

private:
    std::string m_name;
    DeviceClass m_class;
    Journal* m_journal;
};


// The flush pushes buffered stdio output into the capture before it is read; without it, printed
// errors could be missed.
std::string Captured(const std::function<void()>& action) {
    testing::internal::CaptureStdout();
    action();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// As the command service parses a request.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    // A text that fails to parse is recorded as a test failure, and the returned value stays null.
    EXPECT_TRUE(CommandService::ParseRequest(text.data(), text.size(), &value)) << text;
    return value;
}

// A VD_ROOT sandbox with the configuration directory.
class MachineDynamicTest : public testing::Test {
protected:
    void SetUp() override {
        // sandbox.Path maps the absolute path into the sandbox.
        ASSERT_TRUE(
            LinkSandbox::MakeDirectories(sandbox.Path("/userdata/vorn/apps/virtual_device")));
    }
    void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) const {
        // Binary mode writes the bytes unchanged.
        std::ofstream out(sandbox.Path(path), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    LinkSandbox sandbox;
    Journal journal;
};

TEST_F(MachineDynamicTest, RequestsReachAdaptersByModuleAndAddress) {
    OpenMachine machine;
    machine.RegisterDevice(new FakeAdapter("M5Pro", 0x20, Device::M5Pro, &journal));
    machine.RegisterDevice(new FakeAdapter("BP1048_master", 0x30, Device::BP1048Master, &journal));
    machine.RegisterDevice(new FakeAdapter("BP1048_slave", 0x31, Device::BP1048Slave, &journal));
    machine.RegisterDevice(new FakeAdapter("BP1048_slave", 0x32, Device::BP1048Slave, &journal));

    struct Case {
        const char* request;
        bool opened;
        const char* printed;
        std::vector<std::string> visits;
    };
    // Without a valid address, adapters are asked in registration order until one claims the
    // request. "BP1048_slave" stops at address 49 and never reaches 50, and address 0 behaves the
    // same way. A string or real address prints "address is null" and is then treated as absent.
    // Address 33 matches no adapter, so nothing is visited and nothing is printed. "DSP1467" is
    // claimed by no adapter, so all four are visited silently.
    const Case cases[] = {
        {R"(["module"])", true, "error: module is null\n", {}},
        {R"({"command":"x"})", true, "error: module is null\n", {}},
        {R"({"module":5})", true, "error: module is null\n", {}},
        {R"({"module":"M5Pro"})", false, "error: device is not opened\n", {}},
        {R"({"module":"basic"})", true, "error: command is null\n", {}},
        {R"({"module":"BP1048_slave"})",
         true,
         "",
         {"M5Pro@32<BP1048_slave>", "BP1048_master@48<BP1048_slave>",
          "BP1048_slave@49<BP1048_slave>"}},
        {R"({"module":"BP1048_slave","address":0})",
         true,
         "",
         {"M5Pro@32<BP1048_slave>", "BP1048_master@48<BP1048_slave>",
          "BP1048_slave@49<BP1048_slave>"}},
        {R"({"module":"BP1048_slave","address":50})", true, "", {"BP1048_slave@50<BP1048_slave>"}},
        {R"({"module":"BP1048_slave","address":65586})",  // 0x10032: taken as 16 bits
         true,
         "",
         {"BP1048_slave@50<BP1048_slave>"}},
        {R"({"module":"M5Pro","address":"32"})",
         true,
         "error: address is null\n",
         {"M5Pro@32<M5Pro>"}},
        {R"({"module":"M5Pro","address":33})", true, "", {}},
        // The adapters' int rule: a real is no address, even when it is whole.
        {R"({"module":"M5Pro","address":33.0})",
         true,
         "error: address is null\n",
         {"M5Pro@32<M5Pro>"}},
        {R"({"module":"M5Pro","address":100000000000000000033})",
         true,
         "error: address is null\n",
         {"M5Pro@32<M5Pro>"}},
        {R"({"module":"DSP1467"})",
         true,
         "",
         {"M5Pro@32<DSP1467>", "BP1048_master@48<DSP1467>", "BP1048_slave@49<DSP1467>",
          "BP1048_slave@50<DSP1467>"}},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty journal and sets its own opened flag, so no case depends
        // on the one before it.
        journal.entries.clear();
        machine.opened = c.opened;
        const Json::Value request = Parse(c.request);
        EXPECT_EQ(c.printed, Captured([&] { machine.DispatchModule(&request, nullptr, 0); }))
            << c.request;
        EXPECT_EQ(c.visits, journal.entries) << c.request;
    }

    // The attachment reaches the adapter unchanged.
    journal.entries.clear();
    const Json::Value request = Parse(R"({"module":"M5Pro"})");
    machine.DispatchModule(&request, "abc", 3);
    EXPECT_EQ(std::vector<std::string>{"M5Pro@32<M5Pro>abc"}, journal.entries);
}

// One configuration domain: length, reserved word, class, body.
std::vector<unsigned char> Domain(uint16_t deviceClass, const std::vector<unsigned char>& body) {
    // The length counts the 8-byte header plus the body and is stored little-endian. For example,
    // Domain(5, {1, 2}) gives 0A 00 00 00, 00 00, 05 00, 01 02.
    const uint32_t length = static_cast<uint32_t>(8 + body.size());
    std::vector<unsigned char> out;
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(length >> (8 * i)));
    out.push_back(0);
    out.push_back(0);
    out.push_back(static_cast<unsigned char>(deviceClass));
    out.push_back(static_cast<unsigned char>(deviceClass >> 8));
    for (unsigned char b : body)
        out.push_back(b);
    return out;
}

std::vector<unsigned char> ConfigFile(const std::vector<std::vector<unsigned char>>& domains) {
    // The header is 11 bytes: the seven letters, then four zero bytes. Domains follow it back to
    // back.
    std::vector<unsigned char> out = {'v', 'o', 'r', 'n', 'd', 'e', 'v', 0, 0, 0, 0};
    for (const auto& d : domains)
        out.insert(out.end(), d.begin(), d.end());
    return out;
}

TEST_F(MachineDynamicTest, ConfigurationDomainsReachDevicesOfTheirClass) {
    OpenMachine machine;
    machine.RegisterDevice(new FakeAdapter("master", 0x30, Device::BP1048Master, &journal));
    machine.RegisterDevice(new FakeAdapter("slave", 0x31, Device::BP1048Slave, &journal));
    machine.RegisterDevice(new FakeAdapter("omap", 0x40, Device::EffectorOmapL138, &journal));
    machine.RegisterDevice(new FakeAdapter("master2", 0x33, Device::BP1048Master, &journal));
    const char* path = "/userdata/vorn/apps/virtual_device/default.tvcfg";

    // No file: nothing happens.
    machine.UploadConfig();
    EXPECT_TRUE(journal.entries.empty());

    // Class 5 reaches the slave and class 4 reaches both masters, in registration order. Class 2
    // matches no registered adapter and is skipped. The empty class-1 domain still reaches omap,
    // which uploads zero bytes.
    WriteFile(path, ConfigFile({Domain(5, {1, 2}), Domain(4, {3}), Domain(2, {9}), Domain(1, {})}));
    machine.UploadConfig();
    EXPECT_EQ((std::vector<std::string>{"slave@49 upload 1 2 ", "master@48 upload 3 ",
                                        "master2@51 upload 3 ", "omap@64 upload "}),
              journal.entries);

    // A damaged file (second domain runs one byte past the end) applies nothing.
    journal.entries.clear();
    auto damaged = ConfigFile({Domain(4, {1}), Domain(5, {2})});
    // Removing the last byte leaves the second domain's declared length of 9 larger than the 8
    // bytes that remain. The intact first domain is not uploaded either, so the file is checked
    // whole before any domain is applied.
    damaged.pop_back();
    WriteFile(path, damaged);
    machine.UploadConfig();
    EXPECT_TRUE(journal.entries.empty());
}

// The call service's Write, as the machine reaches it.
std::vector<std::vector<unsigned char>> g_call_messages;
std::string g_call_path;
// Stands in for the call writer. It keeps a copy of each message and the destination path, and
// reports the whole length as sent.
int CaptureCall(const void* message, size_t length, const sockaddr_un* address) {
    const auto* bytes = static_cast<const unsigned char*>(message);
    g_call_messages.emplace_back(bytes, bytes + length);
    g_call_path = address->sun_path;
    return static_cast<int>(length);
}

TEST_F(MachineDynamicTest, DiscoveryAnswersReachARegisteredCallClient) {
    OpenMachine machine;
    g_call_messages.clear();
    // The writer is reset to nullptr at the end of the test, so the capture does not outlive it.
    MachineDynamic::SetCallWriter(CaptureCall);

    // Every text field filled to its end, without a terminating NUL.
    TevDevProtocol::NotifyQueryDevice record;
    record.status = 0;
    std::memset(record.product_id, 'P', sizeof(record.product_id));
    std::memset(record.version, 'V', sizeof(record.version));
    std::memset(record.date, 'D', sizeof(record.date));

    // No call client registered yet: nothing goes to the call service.
    machine.NotifyQueryDevice(&record, 0x12);
    EXPECT_TRUE(g_call_messages.empty());

    sockaddr_un client = {};
    client.sun_family = AF_UNIX;
    std::strcpy(client.sun_path, "/tmp/caller.test");
    machine.SetAddrCall(&client);
    record.status = 3;
    machine.NotifyQueryDevice(&record, 0x12);
    MachineDynamic::SetCallWriter(nullptr);

    ASSERT_EQ(1u, g_call_messages.size());
    const auto& m = g_call_messages[0];
    // 102 bytes are 2 for the message code, 4 for the status and 3 text fields of 32 bytes each.
    ASSERT_EQ(102u, m.size());
    EXPECT_EQ("/tmp/caller.test", g_call_path);
    EXPECT_EQ(0, m[0] | m[1]);  // message code 0
    // Status 3 is sent as four little-endian bytes.
    EXPECT_EQ((std::vector<unsigned char>{3, 0, 0, 0}),
              std::vector<unsigned char>(m.begin() + 2, m.begin() + 6));
    const std::string text(m.begin() + 6, m.end());
    // All 32 product bytes arrive. Version and date each carry 16 filled bytes followed by 16 zero
    // bytes.
    EXPECT_EQ(std::string(32, 'P'), text.substr(0, 32));
    EXPECT_EQ(std::string(16, 'V') + std::string(16, '\0'), text.substr(32, 32));
    EXPECT_EQ(std::string(16, 'D') + std::string(16, '\0'), text.substr(64, 32));
}

// The JSON client of the service, in a private network namespace of this process (entered once:
// the command service's listener stays in the namespace where it was opened).
class MachineDynamicTcpTest : public MachineDynamicTest {
protected:
    // Runs once for the whole suite, before any test in it.
    static void SetUpTestSuite() { ASSERT_TRUE(vdtest::OpenCommandServiceInPrivateNamespace()); }
};

TEST_F(MachineDynamicTcpTest, BasicCommandsWithoutHidDevice) {
    MachineDynamic machine;  // no HID module in the sandbox: the start-up open fails
    EXPECT_FALSE(machine.IsOpened());
    vdtest::CommandClient client;
    ASSERT_TRUE(client.Connect());
    std::string text;
    ASSERT_TRUE(client.WaitFor("state", &text));  // every accepted client gets the state first
    EXPECT_EQ("{\"command\":\"state\",\"module\":\"basic\",\"state\":0}\n", text);

    struct Case {
        const char* request;
        const char* reply;
    };
    // Without a HID device, "open" fails and its state reply carries an error text. "close" and
    // "state" report state 0 with no error.
    const Case cases[] = {
        {R"({"module":"basic","command":"state"})",
         "{\"command\":\"state\",\"module\":\"basic\",\"state\":0}\n"},
        {R"({"module":"basic","command":"open"})",
         "{\"command\":\"state\",\"error\":\"\\u8fde\\u63a5\\u8bbe\\u5907\\u5931\\u8d25\","
         "\"module\":\"basic\",\"state\":0}\n"},
        {R"({"module":"basic","command":"close"})",
         "{\"command\":\"state\",\"module\":\"basic\",\"state\":0}\n"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(client.Send(c.request));
        // Each request is answered by a message whose command is "state", and the loop waits for
        // it before sending the next request.
        ASSERT_TRUE(client.WaitFor("state", &text)) << c.request;
        EXPECT_EQ(c.reply, text) << c.request;
    }
    EXPECT_EQ("连接设备失败", Parse(cases[1].reply)["error"].asString());
}

}  // namespace
