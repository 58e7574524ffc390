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
#include "NetNamespace.h"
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
    bool IsOpened() const override { return true; }
    void NotifyNewDevice(Device::DeviceClass deviceClass, const std::vector<unsigned short>*,
                         unsigned short address) override {
        RegisterDevice(new LoudAdapter(address, deviceClass));
    }
};

class Sandbox {
public:
    Sandbox() {
        char pattern[] = "/tmp/vd_stress_XXXXXX";
        root = mkdtemp(pattern);
        setenv("VD_ROOT", root.c_str(), 1);
    }
    ~Sandbox() {
        unsetenv("VD_ROOT");
        if (system(("rm -rf '" + root + "'").c_str()) != 0)
            ADD_FAILURE();
    }
    std::string root;
};

TEST(MachineDynamicStress, RediscoveryWhileRoutingRequestsAndClientChanges) {
    ASSERT_TRUE(vdtest::EnterPrivateNetNamespace());
    Sandbox sandbox;
    StressMachine machine;
    ASSERT_GE(CommandService::GetInstance()->Open(), 0);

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
