// Receive-side limits of the device link that bound what a sender can make the service hold.

#include <gtest/gtest.h>

#include <vector>

#include "LinkLog.h"
#include "LinkNotifications.h"
#include "LinkSingletons.h"
#include "ModulePeer.h"
#include "base_protocol/src/ProtocolDevice.h"

namespace {

using namespace TevDevProtocol;
using Bytes = std::vector<unsigned char>;

// Senders that begin messages and never finish them hold at most scm_max_assemblies receive
// buffers: each further sender drops the assembly that began longest ago, and every message
// that is still assembling is delivered whole when it ends.
TEST(LinkReceiveLimits, OpenAssembliesAreBoundedOldestDroppedFirst) {
    LinkLog log;
    LinkSingletons link(HID);
    Device device(0, scg_address_none);
    LinkNotifications notes;
    device.SetNotifyUser(notes.Receiver());
    auto feed = [&device](const Bytes& frame) {
        Bytes report(frame);
        report.resize(64, 0);
        device.FuncHandleRead(report.data(), report.size());
    };

    const size_t senders = Device::scm_max_assemblies + 1;
    std::vector<std::vector<Bytes>> messages;
    for (size_t i = 0; i < senders; ++i) {
        const unsigned short sender = static_cast<unsigned short>(0x0100 + i);
        messages.push_back(ModulePeer::FragmentFrames(
            sender, {Base::Set, 0x6A}, Bytes(60, static_cast<unsigned char>(i)), 40));
        ASSERT_EQ(messages.back().size(), 2u);
        feed(messages.back()[0]);
    }
    EXPECT_EQ(log.Count("too many assemblies, dropped 100!"), 1u);
    for (size_t i = 0; i < senders; ++i)
        feed(messages[i][1]);
    while (device.DispatchOne()) {
    }

    const std::vector<LinkNotification> all = notes.All();
    ASSERT_EQ(all.size(), senders - 1);
    for (size_t i = 1; i < senders; ++i) {
        const LinkNotification& n = all[i - 1];
        EXPECT_EQ(n.sources,
                  (std::vector<unsigned short>{static_cast<unsigned short>(0x0100 + i)}));
        EXPECT_EQ(n.data, Bytes(60, static_cast<unsigned char>(i)));
    }
    EXPECT_EQ(log.Count("missing packet!"), 1u);  // the dropped sender's last fragment
}

}  // namespace
