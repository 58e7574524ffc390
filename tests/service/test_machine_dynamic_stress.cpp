// Rediscovery under load: the device list is replaced while the receive thread routes frames to
// the models and registers new ones, a client's requests walk the list, and the reply socket
// changes as clients come and go. Run under ThreadSanitizer and AddressSanitizer: any use of a
// deleted model or an unguarded shared field is reported there.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CommandClient.h"
#include "ModulePeer.h"
#include "VirtualDevice/src/CommandService.h"
#include "VirtualDevice/src/MachineDynamic.h"
#include "base_protocol/src/Protocol.h"

namespace {

using TevDevice::Device;
using TevDevProtocol::Base;

constexpr uint32_t kAlive = 0xA11CE;
constexpr uint32_t kDead = 0xDEAD;

// A model whose every entry checks that it is still alive, touches its own state and writes to
// the client, as an adapter's hook does.
class LoudAdapter : public Device {
public:
    LoudAdapter(unsigned short address, DeviceClass deviceClass)
        : Device(address), m_class(deviceClass) {}
    ~LoudAdapter() override { m_magic = kDead; }
    DeviceClass GetClass() const override { return m_class; }
    bool DispatchNotify(const Base::Command& command, const void*, size_t) override {
        EXPECT_EQ(kAlive, m_magic);
        ++m_reports;
        Json::Value report(Json::objectValue);
        report["module"] = "BP1048_master";
        report["command"] = "Report";
        report["code"] = command.code;
        report["count"] = m_reports;
        MachineDynamic::Get()->Write(&report, nullptr, 0);
        return true;
    }
    bool DispatchCommand(const char*, const void*, const void*, size_t) override {
        EXPECT_EQ(kAlive, m_magic);
        ++m_requests;
        return false;
    }
    TevDevProtocol::ErrorCode UploadConfig(const void*, size_t) override {
        EXPECT_EQ(kAlive, m_magic);
        ++m_requests;
        return TevDevProtocol::Success;
    }

private:
    DeviceClass m_class;
    uint32_t m_magic = kAlive;
    int m_reports = 0;   // receive thread only
    int m_requests = 0;  // request threads, one at a time per test thread
};

// The application machine with the link state under the test's control and models created
// from discovery answers on the "receive thread".
class StressMachine : public MachineDynamic {
public:
    // Requests stop before this part of the object goes.
    ~StressMachine() override { CommandService::GetInstance()->SetSink(nullptr); }
    bool IsOpened() const override { return true; }
    void NotifyNewDevice(Device::DeviceClass deviceClass, const std::vector<unsigned short>*,
                         unsigned short address) override {
        RegisterDevice(new LoudAdapter(address, deviceClass));
    }
};

TEST(MachineDynamicStress, RediscoveryWhileRoutingRequestsAndClientChanges) {
    ASSERT_TRUE(vdtest::OpenCommandServiceInPrivateNamespace());
    LinkSandbox sandbox;
    StressMachine machine;

    std::atomic<bool> running{true};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);

    // Receive thread: discovery answers register models, reports are routed to them.
    std::thread receive([&] {
        TevDevProtocol::NotifyQueryDevice answer = {};
        std::strcpy(answer.product_id, "BP1048-MASTER");
        unsigned char payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        Base::Command query{Base::System, TevDevProtocol::CodeQueryDevice};
        Base::Command report{0, 0x51};
        Base::AddressGroup group;
        group.count = 1;
        for (unsigned n = 0; running.load(); ++n) {
            group.Put(0, static_cast<unsigned short>(0x10 + n % 4));
            machine.DispatchNotify(query, &answer, sizeof(answer), &group);
            for (int i = 0; i < 8; ++i)
                machine.DispatchNotify(report, payload, 8, &group);
        }
    });
    // Client requests: walk the list (dispatch, configuration upload) and rediscover.
    std::thread requests([&] {
        const Json::Value request = [] {
            Json::Value r(Json::objectValue);
            r["module"] = "BP1048_master";
            r["command"] = "GetAGC";
            return r;
        }();
        const unsigned char config[] = {'v', 'o', 'r', 'n', 'd', 'e', 'v', 0, 0, 0,
                                        0,   9,   0,   0,   0,   0,   0,   4, 0, 7};
        for (unsigned n = 0; running.load(); ++n) {
            machine.DispatchModule(&request, nullptr, 0);
            machine.UploadFile(config, sizeof(config));
            if (n % 4 == 0)
                machine.QueryDevices();
        }
    });
    // Clients come and go, so the reply socket changes under the writers.
    std::thread clients([&] {
        while (running.load()) {
            vdtest::CommandClient client;
            if (!client.Connect(CommandService::scm_port, 2000))
                continue;
            std::string text;
            for (int i = 0; i < 5 && client.Read(&text, 200); ++i) {
            }
        }
    });
    std::this_thread::sleep_until(deadline);  // the load runs for a fixed span, then stops
    running.store(false);
    receive.join();
    requests.join();
    clients.join();
    EXPECT_EQ(TevDevProtocol::ErrorNotOpen, machine.QueryDevices());  // no link: list emptied
    EXPECT_TRUE(machine.GetDevices()->empty());
}

}  // namespace

namespace {

// The same over the real link: the module peer floods the BP1048 adapters' reports while the
// client's requests rediscover the modules, close and reopen the link, and reach the adapters.
TEST(MachineDynamicStress, RealLinkFloodWhileClientRediscovers) {
    ASSERT_TRUE(vdtest::OpenCommandServiceInPrivateNamespace());
    LinkSandbox sandbox;
    ModulePeer peer(ModulePeer::HID, sandbox.Root());
    peer.AddModule(96, "BP1048-MASTER", "1.0", "2024-01-01");
    peer.AddModule(97, "BP1048-SLAVE", "1.0", "2024-01-01");
    ASSERT_TRUE(peer.Plug());
    MachineDynamic machine;
    ASSERT_TRUE(machine.IsOpened());

    vdtest::CommandClient client;
    ASSERT_TRUE(client.Connect(CommandService::scm_port));
    std::atomic<bool> running{true};
    std::atomic<int> reports{0};
    std::atomic<int> answers{0};
    std::thread reader([&] {
        std::string text;
        while (client.Read(&text, 5000)) {
            if (text.find("\"command\":\"QueryDevice\"") != std::string::npos)
                ++answers;
            if (text.find("\"module\":\"BP1048_") != std::string::npos)
                ++reports;
            if (!running.load() && text.find("\"command\":\"state\"") != std::string::npos &&
                text.find("\"state\":1") != std::string::npos)
                break;
        }
    });
    std::thread flood([&] {
        // System status reports (code 2, 10 bytes), which both adapters turn into JSON; paced
        // so the link's queue stays bounded.
        ModulePeer::Bytes status(10);
        for (unsigned n = 0; running.load(); ++n) {
            status[1] = static_cast<unsigned char>(n);
            peer.SendMessage(n % 2 ? 96 : 97, Base::Command{0, 2}, status);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const char* const requests[] = {
        R"({"module":"basic","command":"QueryDevice"})",
        R"({"module":"BP1048_master","command":"GetParameters","channel":81})",
        R"({"module":"BP1048_slave","command":"GetParameters","channel":82,"address":97})",
        R"({"module":"basic","command":"state"})",
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (unsigned n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
        ASSERT_TRUE(client.Send(requests[n % 4]));
        if (n % 16 == 15) {
            ASSERT_TRUE(client.Send(R"({"module":"basic","command":"close"})"));
            ASSERT_TRUE(client.Send(R"({"module":"basic","command":"open"})"));
        }
        const unsigned char config[] = {'v', 'o', 'r', 'n', 'd', 'e', 'v', 0, 0,  0, 0, 14, 0,
                                        0,   0,   0,   0,   4,   0,   6,   0, 81, 0, 1, 2};
        machine.UploadFile(config, sizeof(config));  // main's upload, on this thread
        // Paced so that the adapters live long enough between rediscoveries to get reports.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    running.store(false);
    flood.join();
    // The service still answers: no thread is stuck.
    ASSERT_TRUE(client.Send(R"({"module":"basic","command":"open"})"));
    reader.join();
    EXPECT_GT(answers.load(), 0);
    EXPECT_GT(reports.load(), 0);
}

}  // namespace
