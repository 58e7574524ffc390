// Discovery answers that arrive more than once for one module.

#include <gtest/gtest.h>
#include <string.h>

#include "ModulePeer.h"
#include "VirtualDevice/src/MachineDynamic.h"
#include "base_protocol/src/Protocol.h"

namespace {

TevDevProtocol::NotifyQueryDevice Answer(const char* product) {
    TevDevProtocol::NotifyQueryDevice record = {};
    strncpy(record.product_id, product, sizeof(record.product_id));
    strncpy(record.version, "1.0", sizeof(record.version));
    return record;
}

// A module that answers again (a repeated or late answer, a module that restarts) keeps one set
// of adapters: the device list does not grow with the number of answers.
TEST(DiscoveryRepeat, RepeatedAnswersKeepOneAdapterPerModule) {
    LinkSandbox sandbox;
    MachineDynamic machine;
    const TevDevProtocol::NotifyQueryDevice master = Answer("1048-MASTER");
    const TevDevProtocol::NotifyQueryDevice slave = Answer("1048-SLAVE");
    for (int i = 0; i < 50; ++i) {
        machine.NotifyQueryDevice(&master, 96);
        machine.NotifyQueryDevice(&slave, 97);
    }
    ASSERT_EQ(machine.GetDevices()->size(), 2u);
    EXPECT_EQ((*machine.GetDevices())[0]->GetAddress(), 96);
    EXPECT_EQ((*machine.GetDevices())[1]->GetAddress(), 97);

    // Another module of the same class is still a new device.
    machine.NotifyQueryDevice(&slave, 98);
    EXPECT_EQ(machine.GetDevices()->size(), 3u);
}

}  // namespace
