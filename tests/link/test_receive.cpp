// Receive side of the device link without a transport: decoding, reassembly, reply matching and
// the dispatcher's handling of link-management frames, fed frame by frame and dispatched step by
// step.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "LinkLog.h"
#include "LinkNotifications.h"
#include "LinkSingletons.h"
#include "ModulePeer.h"
#include "base_protocol/src/Port/Port.h"
#include "base_protocol/src/ProtocolDevice.h"

namespace {

using namespace TevDevProtocol;
using Bytes = std::vector<unsigned char>;

Bytes Pattern(size_t length, unsigned char seed) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<unsigned char>(seed + i * 13);
    return data;
}

class LinkReceive : public ::testing::Test {
protected:
    explicit LinkReceive(PortType type = HID) : link(type, 255), device(0, 0xFFFF) {
        device.SetNotifyUser(notes.Receiver());
    }

    // Hands one frame to the link as its transport would: a 64-byte report on HID, the frame
    // itself on serial.
    void Feed(const Bytes& frame) {
        Bytes report = frame;
        if (Port::GetInstance()->GetType() == HID)
            report.resize(64, 0);
        // Exactly the received bytes on the heap, so any read past them is caught.
        std::vector<unsigned char>* heap = new std::vector<unsigned char>(report);
        EXPECT_EQ(device.FuncHandleRead(heap->data(), heap->size()), heap->size());
        delete heap;
    }
    void FeedAll(const std::vector<Bytes>& frames) {
        for (const Bytes& frame : frames)
            Feed(frame);
    }
    // Runs the dispatcher until the queue is empty.
    void Dispatch() {
        while (device.DispatchOne()) {
        }
    }

    LinkLog log;
    LinkSingletons link;
    Device device;
    LinkNotifications notes;
};

class LinkReceiveSerial : public LinkReceive {
protected:
    LinkReceiveSerial() : LinkReceive(COM) {}
};

TEST_F(LinkReceive, UnfragmentedFrameReachesTheUserWithItsSender) {
    Feed(ModulePeer::MessageFrame(0x0012, {Base::Set, 0x51}, {1, 2, 3}));
    Dispatch();
    ASSERT_EQ(notes.Count(), 1u);
    const LinkNotification n = notes.All()[0];
    EXPECT_EQ(n.command.flags, Base::Set);
    EXPECT_EQ(n.command.code, 0x51);
    EXPECT_EQ(n.data, (Bytes{1, 2, 3}));
    EXPECT_EQ(n.sources, (std::vector<unsigned short>{0x0012}));
    EXPECT_EQ(LinkSingletons::BuffersInUse(), 0u);
}

TEST_F(LinkReceive, UndecodableReportsAreDropped) {
    Feed({0x06, 0x55, 0xAA, 0x80, 0x01, 0xAE, 0x2E});       // bad check code
    Feed(ModulePeer::EncodeFrame(0x08, {}, {}, {0x0012}));  // no payload
    Dispatch();
    EXPECT_EQ(notes.Count(), 0u);
}

// A fragmented message is delivered once, whole, marked as the first fragment was: Fragment
// set and Supplement clear, so a model that ignores Supplement messages still gets it.
TEST_F(LinkReceive, ReassembledMessageCarriesTheFlagsOfItsFirstFragment) {
    const Bytes data = Pattern(107, 3);
    FeedAll(ModulePeer::FragmentFrames(0x0012, {Base::Set, 0x6A}, data, 53));
    Dispatch();
    ASSERT_EQ(notes.Count(), 1u);
    const LinkNotification n = notes.All()[0];
    EXPECT_EQ(n.data, data);
    EXPECT_EQ(n.command.code, 0x6A);
    EXPECT_EQ(n.command.flags, Base::Set | Base::Fragment);
    EXPECT_EQ(n.sources, (std::vector<unsigned short>{0x0012}));
    EXPECT_EQ(log.Count("assembling first packet 2!"), 1u);
    EXPECT_EQ(log.Count("assembling packet 0!"), 1u);
}

struct FragmentStep {
    int index;
    bool not_first;
    unsigned short source;  // 0: no source field
};

struct ReassemblyRow {
    const char* name;
    std::vector<FragmentStep> steps;
    std::vector<size_t> delivered;  // data lengths of the messages handed on, in order
    const char* logged;             // message that must appear, or null
};

TEST_F(LinkReceive, FragmentFaultsDropWhatCannotBeCompleted) {
    const ReassemblyRow rows[] = {
        {"three fragments", {{2, false, 0x12}, {1, true, 0x12}, {0, true, 0x12}}, {30}, nullptr},
        {"middle fragment lost",
         {{2, false, 0x12}, {0, true, 0x12}, {1, false, 0x12}, {0, true, 0x12}},
         {20},
         "missing packet!"},
        {"new first fragment replaces an open assembly",
         {{2, false, 0x12}, {1, false, 0x12}, {0, true, 0x12}},
         {20},
         "previous missing packet!"},
        {"later fragment without a first", {{0, true, 0x12}}, {}, "missing packet!"},
        {"fragment without a sender", {{0, false, 0}}, {}, "fragment packet no address!"},
        {"one-fragment message", {{0, false, 0x12}}, {10}, nullptr},
        {"senders assemble apart",
         {{1, false, 0x12}, {1, false, 0x13}, {0, true, 0x13}, {0, true, 0x12}},
         {20, 20},
         nullptr},
        {"repeated index",
         {{1, false, 0x12}, {1, true, 0x12}, {0, true, 0x12}},
         {},
         "missing packet!"},
    };
    for (const ReassemblyRow& row : rows) {
        SCOPED_TRACE(row.name);
        LinkNotifications seen;
        device.SetNotifyUser(seen.Receiver());
        const size_t logged_before = row.logged ? log.Count(row.logged) : 0;
        for (const FragmentStep& step : row.steps) {
            Bytes frame = step.source
                              ? ModulePeer::MessageFrame(step.source, {0, 0x40}, Pattern(10, 1),
                                                         step.index, step.not_first)
                              : ModulePeer::EncodeFrame(
                                    static_cast<unsigned char>(Base::ControlFragment),
                                    {0x40, static_cast<unsigned char>(step.index), 1}, {}, {});
            Feed(frame);
        }
        Dispatch();
        std::vector<size_t> lengths;
        for (const LinkNotification& n : seen.All())
            lengths.push_back(n.data.size());
        EXPECT_EQ(lengths, row.delivered);
        if (row.logged) {
            EXPECT_GT(log.Count(row.logged), logged_before);
        }
        // Leave no assembly behind for the next row.
        Feed(ModulePeer::MessageFrame(0x12, {0, 0x40}, {}, 0, false));
        Feed(ModulePeer::MessageFrame(0x13, {0, 0x40}, {}, 0, false));
        Dispatch();
    }
}

// Every first index from 0 to 255 assembles exactly its message.
TEST_F(LinkReceive, MessagesOfEveryFragmentCountAssemble) {
    for (int count = 1; count <= 256; count += (count < 8 ? 1 : 37)) {
        SCOPED_TRACE(count);
        const Bytes data = Pattern(53 * static_cast<size_t>(count) - (count > 1 ? 7 : 0), 9);
        LinkNotifications seen;
        device.SetNotifyUser(seen.Receiver());
        FeedAll(ModulePeer::FragmentFrames(0x0021, {0, 0x33}, data, 53));
        Dispatch();
        ASSERT_EQ(seen.Count(), 1u);
        EXPECT_EQ(seen.All()[0].data, data);
    }
    const Bytes data = Pattern(53 * 256, 5);
    LinkNotifications seen;
    device.SetNotifyUser(seen.Receiver());
    FeedAll(ModulePeer::FragmentFrames(0x0021, {0, 0x33}, data, 53));
    Dispatch();
    ASSERT_EQ(seen.Count(), 1u);
    EXPECT_EQ(seen.All()[0].data, data);
}

// Random fragment streams: whatever arrives, nothing is read or written outside its buffer and
// every delivered message fits what its first fragment announced.
TEST_F(LinkReceive, RandomFragmentStreamsStayInsideTheirAssemblies) {
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        const unsigned short source = static_cast<unsigned short>(0x10 + random() % 3);
        const int index = static_cast<int>(random() % 6 == 0 ? random() % 256 : random() % 4);
        const bool not_first = random() % 2;
        const size_t length = random() % 54;
        Feed(ModulePeer::MessageFrame(source, {0, 0x44}, Pattern(length, 1), index, not_first));
        if (round % 50 == 0)
            Dispatch();
    }
    Dispatch();
    for (const LinkNotification& n : notes.All())
        EXPECT_LE(n.data.size(), 53u * 256u);
}

TEST_F(LinkReceiveSerial, FragmentLongerThanItsAssemblyIsAMissingPacket) {
    // A serial frame may carry 245 data bytes (a 256-byte frame), one more than the assembly's
    // room per fragment.
    const size_t room = GetMaxFragmentSize(1);
    ASSERT_EQ(room, 244u);
    Feed(ModulePeer::MessageFrame(0x12, {0, 0x40}, Pattern(room + 1, 1), 0, false));
    Feed(ModulePeer::MessageFrame(0x12, {0, 0x40}, Pattern(room + 1, 1), 1, false));
    Feed(ModulePeer::MessageFrame(0x12, {0, 0x40}, Pattern(room + 1, 1), 0, true));
    Dispatch();
    EXPECT_EQ(notes.Count(), 0u);
    EXPECT_EQ(log.Count("missing packet!"), 2u);
    // Fragments that fit assemble.
    const Bytes data = Pattern(2 * room, 4);
    FeedAll(ModulePeer::FragmentFrames(0x12, {0, 0x40}, data, room));
    Dispatch();
    ASSERT_EQ(notes.Count(), 1u);
    EXPECT_EQ(notes.All()[0].data, data);
}

TEST_F(LinkReceiveSerial, StreamReadCutsFramesAndKeepsTheRest) {
    const Bytes a = ModulePeer::MessageFrame(0x12, {0, 0x01}, {1});
    const Bytes b = ModulePeer::MessageFrame(0x13, {0, 0x02}, {2, 2});
    Bytes stream = {0xEE, 0x55};
    stream.insert(stream.end(), a.begin(), a.end());
    stream.insert(stream.end(), b.begin(), b.end());
    stream.insert(stream.end(), a.begin(), a.begin() + 4);
    EXPECT_EQ(device.FuncHandleStreamRead(stream.data(), stream.size()), stream.size() - 4);
    Dispatch();
    ASSERT_EQ(notes.Count(), 2u);
    EXPECT_EQ(notes.All()[0].command.code, 0x01);
    EXPECT_EQ(notes.All()[1].command.code, 0x02);
}

struct SystemRow {
    const char* name;
    unsigned char code;
    Bytes data;
    bool handed_on;
    size_t length;  // of what the user gets
    uint32_t status;
};

TEST_F(LinkReceive, LinkManagementFramesBecomeRecordsOrAreDropped) {
    Bytes update(12, 0xAB);
    Bytes text = ModulePeer::DeviceDescription("BP1048_master", "1.0", "2024");
    update.insert(update.end(), text.begin(), text.end());
    const SystemRow rows[] = {
        {"device query", CodeQueryDevice, text, true, 68, 0},
        {"device query, update variant", CodeQueryDeviceUpdate, update, true, 68, 0},
        {"update variant, short", CodeQueryDeviceUpdate, Bytes(12, 1), true, 68, 1},
        {"handshake", CodeHandshake, {0, 7}, true, 8, 0},
        {"UPID", CodeQueryUPID, Bytes(12, 3), true, 16, 0},
        {"transfer error, nothing waits", CodeTransferError, {'R'}, true, 4, 2},
        {"password", CodeSetTransPassword, {1}, true, 4, 2},
        {"node", CodeQueryNode, {4}, true, 8, 0},
        {"keep-alive answer", CodeKeepalive, {0x00, 0x12}, true, 8, 0},
        {"address allocation", CodeAddressAlloc, {0x00, 0x21}, false, 0, 0},
        {"update exchange E0", 0xE0, {1}, false, 0, 0},
        {"update exchange E2", 0xE2, {1}, false, 0, 0},
        {"update exchange E3", 0xE3, {1}, false, 0, 0},
        {"update exchange E6", 0xE6, {1}, false, 0, 0},
        {"update exchange E7", 0xE7, {1}, false, 0, 0},
        {"update exchange E8", 0xE8, {1}, false, 0, 0},
        {"other code E4 unchanged", 0xE4, {9, 8}, true, 2, 0x0809},
    };
    for (const SystemRow& row : rows) {
        SCOPED_TRACE(row.name);
        LinkNotifications seen;
        device.SetNotifyUser(seen.Receiver());
        Feed(ModulePeer::MessageFrame(0x0012, {Base::System, row.code}, row.data));
        Dispatch();
        ASSERT_EQ(seen.Count(), row.handed_on ? 1u : 0u);
        if (!row.handed_on)
            continue;
        const LinkNotification n = seen.All()[0];
        EXPECT_EQ(n.command.code, row.code);
        EXPECT_EQ(n.command.flags, Base::System);
        EXPECT_EQ(n.data.size(), row.length);
        if (row.length >= 4) {
            uint32_t status = 0;
            memcpy(&status, n.data.data(), 4);
            EXPECT_EQ(status & 0xFFFF, row.status & 0xFFFF);
        }
    }
    LinkNotifications seen;
    device.SetNotifyUser(seen.Receiver());
    Feed(ModulePeer::MessageFrame(0x0012, {Base::System, CodeQueryDeviceUpdate}, update));
    Dispatch();
    ASSERT_EQ(seen.Count(), 1u);
    EXPECT_STREQ(seen.All()[0].As<NotifyQueryDevice>().product_id, "BP1048_master");
    EXPECT_EQ(LinkSingletons::BuffersInUse(), 0u);
}

// Two keep-alive answers from one address in one cycle make it a suspect; the same in the next
// cycle is an address conflict. No keep-alive cycle runs unless one is started.
TEST_F(LinkReceive, KeepAliveAnswersDetectTwoModulesOnOneAddress) {
    auto answer = [&](unsigned short address) {
        Bytes data = {static_cast<unsigned char>(address >> 8),
                      static_cast<unsigned char>(address)};
        size_t length = 2;
        Bytes buffer(80);
        memcpy(buffer.data(), data.data(), 2);
        EXPECT_TRUE(device.HandleReplyKeepalive(buffer.data(), length));
        EXPECT_EQ(length, 8u);
        NotifyKeepalive record;
        memcpy(&record, buffer.data(), sizeof(record));
        EXPECT_EQ(record.status, 0u);
        EXPECT_EQ(record.address, address);
    };
    answer(0x12);
    answer(0x12);
    answer(0x12);
    answer(0x13);
    EXPECT_EQ(log.Count("Maybe address conflict!"), 1u);
    EXPECT_EQ(log.Count("Address conflict!"), 0u);

    device.FuncKeepAliveTimeout();  // the link is not open: the keep-alive cannot go out
    EXPECT_EQ(log.Count("Send keep alive error -9994!"), 1u);
    answer(0x12);
    answer(0x12);
    EXPECT_EQ(log.Count("Address conflict!"), 1u);
    EXPECT_EQ(log.Count("Send address conflict error: -9994!"), 1u);

    Bytes buffer(80, 0);
    size_t length = 3;
    EXPECT_TRUE(device.HandleReplyKeepalive(buffer.data(), length));
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(buffer[0], 1);  // status 1: not a 2-byte answer
}

// A user that falls behind loses the oldest messages beyond the queue's bound, never silently:
// the drop episode is logged when it begins and counted when the queue drains.
TEST_F(LinkReceive, NotifyQueueKeepsTheNewestMessagesAndLogsTheDrops) {
    const size_t extra = 10;
    for (size_t i = 0; i < Device::scm_max_notify + extra; ++i)
        Feed(ModulePeer::MessageFrame(0x0012, {0, 0x51},
                                      {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8)}));
    EXPECT_EQ(log.Count("notify queue full, dropping the oldest messages!"), 1u);
    EXPECT_EQ(LinkSingletons::BuffersInUse(), Device::scm_max_notify);
    Dispatch();
    ASSERT_EQ(notes.Count(), Device::scm_max_notify);
    EXPECT_EQ(notes.All().front().data, (Bytes{static_cast<unsigned char>(extra), 0}));
    EXPECT_TRUE(log.Contains("notify queue: 10 messages dropped (10 since open)!"));
    EXPECT_EQ(LinkSingletons::BuffersInUse(), 0u);
    // A user that keeps up sees no drop.
    Feed(ModulePeer::MessageFrame(0x0012, {0, 0x52}, {1}));
    Dispatch();
    EXPECT_EQ(log.Count("notify queue full, dropping the oldest messages!"), 1u);
}

}  // namespace
