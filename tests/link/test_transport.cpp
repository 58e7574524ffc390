// The device link end to end over its real transports: the hidraw node (a socket playing the
// module) and the serial line (a pty), with the module peer on the other side.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkClock.h"
#include "LinkLog.h"
#include "LinkNotifications.h"
#include "ModulePeer.h"
#include "WaitUntil.h"
#include "base_protocol/src/Port/Hid2Core.h"
#include "base_protocol/src/Port/Port.h"
#include "base_protocol/src/Port/PortHID.h"
#include "base_protocol/src/Port/posix/PortCOM.h"
#include "base_protocol/src/Port/posix/SerialPort.h"
#include "base_protocol/src/ProtocolDevice.h"

namespace {

using namespace TevDevProtocol;
using Bytes = std::vector<unsigned char>;

// Waits for `condition`; `step` (advancing the link clock) runs before each look.
bool Eventually(const std::function<bool()>& condition, const std::function<void()>& step = {}) {
    return vdtest::WaitUntil([&] {
        if (step)
            step();
        return condition();
    });
}

bool IsCode(const ModuleFrame& f, unsigned char code) {
    return f.valid && f.code == code;
}

// A started link on a sandboxed transport with the module peer behind it.
class LinkOverTransport : public ::testing::Test {
protected:
    LinkOverTransport(ModulePeer::Transport transport)
        : log(sandbox.Path(Device::scm_path_log)), peer(transport, sandbox.Root()) {}

    void TearDown() override {
        if (Device* device = Device::GetInstance())
            device->Close();
        Device::Cleanup();
    }

    bool StartHid() {
        if (!Device::Startup(HID, Device::HidMakeDeviceID(0x0483, 0x5762), 0))
            return false;
        Device::GetInstance()->SetNotifyUser(notes.Receiver());
        return true;
    }
    bool StartSerial(SerialPortRate rate = Rate460800) {
        if (!Device::Startup(COM, 0, 255))
            return false;
        Device::GetInstance()->SetNotifyUser(notes.Receiver());
        return Device::GetInstance()->Open(rate);
    }
    static Device& Link() { return *Device::GetInstance(); }

    LinkSandbox sandbox;
    LinkLog log;
    ModulePeer peer;
    LinkNotifications notes;
};

class LinkHid : public LinkOverTransport {
protected:
    LinkHid() : LinkOverTransport(ModulePeer::HID) {}
    void SetUp() override {
        ASSERT_TRUE(peer.Plug());
        ASSERT_TRUE(StartHid());
        ASSERT_TRUE(Link().Open(Rate460800));
        ASSERT_TRUE(peer.WaitConnected());
    }
};

class LinkSerial : public LinkOverTransport {
protected:
    LinkSerial() : LinkOverTransport(ModulePeer::Serial) {}
};

TEST(LinkHidDiscovery, FindsTheHidrawNodeOfTheModuleInSysfs) {
    LinkSandbox sandbox;
    const std::string devices = sandbox.Path("/sys/bus/hid/devices/");
    Hid2Core hid;
    EXPECT_FALSE(hid.HID_FindDevices(0x0483, 0x5762));
    // Entries of other devices, one without a hidraw directory, and the module's.
    ASSERT_TRUE(LinkSandbox::MakeDirectories(devices + "0003:046D:C52B.0003/hidraw/hidraw0"));
    ASSERT_TRUE(LinkSandbox::MakeDirectories(devices + "garbage"));
    EXPECT_FALSE(hid.HID_FindDevices(0x0483, 0x5762));
    ASSERT_TRUE(LinkSandbox::MakeDirectories(devices + "0003:0483:5762.0001/hidraw/hidraw2"));
    ASSERT_TRUE(hid.HID_FindDevices(0x0483, 0x5762));
    EXPECT_EQ(std::string(hid.GetPath()), sandbox.Path("/dev/hidraw2"));
    EXPECT_FALSE(hid.HID_Open(0));  // no node behind it
    EXPECT_FALSE(Device::IsExistDevice(COM));
    EXPECT_TRUE(Device::IsExistDevice(HID));
}

TEST(LinkHidDiscovery, OpenFailsWithoutTheModuleAndWritesAreRefused) {
    LinkSandbox sandbox;
    LinkLog log(sandbox.Path(Device::scm_path_log));
    ASSERT_TRUE(Device::Startup(HID, Device::HidMakeDeviceID(0x0483, 0x5762), 0));
    const unsigned char byte = 1;
    EXPECT_EQ(Device::GetInstance()->Write(0x51, true, &byte, 1, nullptr, false, false),
              ErrorNotOpen);
    std::vector<ErrorCode> errors;
    Device::GetInstance()->SetFuncHandleError([&](ErrorCode code) { errors.push_back(code); });
    EXPECT_FALSE(Device::GetInstance()->Open(Rate460800));
    EXPECT_TRUE(log.Contains("HID device not found!"));
    EXPECT_EQ(errors, std::vector<ErrorCode>{ErrorDeviceNotFound});
    EXPECT_EQ(Port::GetInstance()->CountQueued(), 0u);
    Device::Cleanup();
    EXPECT_EQ(gp_logger, nullptr);
}

TEST_F(LinkHid, FramesGoOutAs65BytePacketsAndRepliesComeBack) {
    const unsigned char data[] = {1, 2, 3, 4};
    Base::AddressGroup group = {1, {0x00A0}};
    ASSERT_EQ(Link().Write(0x51, true, data, sizeof(data), &group, false, false), Success);
    ASSERT_TRUE(peer.WaitFrames(1));
    const ModuleFrame frame = peer.Frames()[0];
    Bytes packet = {0x00, 0x0D, 0x55, 0xAA, 0x05, 0x05, 0x51, 1, 2, 3, 4, 0x02, 0x00, 0xA0, 0xF7};
    packet.resize(65, 0);
    EXPECT_EQ(frame.packet, packet);
    EXPECT_TRUE(frame.sources.empty());  // the service has no address on HID

    ASSERT_TRUE(peer.SendMessage(0x00A0, {0, 0x52}, {9, 9}));
    ASSERT_TRUE(notes.Wait(1));
    EXPECT_EQ(notes.All()[0].command.code, 0x52);
    EXPECT_EQ(notes.All()[0].data, (Bytes{9, 9}));
    EXPECT_EQ(notes.All()[0].sources, std::vector<unsigned short>{0x00A0});
}

TEST_F(LinkHid, ShortReportsAreIgnored) {
    Bytes frame = ModulePeer::MessageFrame(0x12, {0, 0x01}, {1});
    ASSERT_TRUE(peer.SendBytes(frame));  // a report of frame length only
    ASSERT_TRUE(peer.SendMessage(0x12, {0, 0x02}, {2}));
    ASSERT_TRUE(notes.Wait(1));
    ASSERT_TRUE(peer.SendMessage(0x12, {0, 0x03}, {3}));
    ASSERT_TRUE(notes.Wait(2));
    EXPECT_EQ(notes.All()[0].command.code, 0x02);
    EXPECT_EQ(notes.All()[1].command.code, 0x03);
}

TEST_F(LinkHid, DeviceQueryIsAnsweredRecordedAndRetired) {
    peer.AddModule(0x0012, "BP1048_master", "V1.2", "20240101");
    Base::AddressGroup group = {1, {0x0012}};
    ASSERT_EQ(SendQueryDevice(&group, false), Success);
    ASSERT_TRUE(notes.Wait(1));
    const LinkNotification n = notes.All()[0];
    EXPECT_EQ(n.command.code, CodeQueryDevice);
    EXPECT_EQ(n.command.flags, Base::System);
    EXPECT_EQ(n.sources, std::vector<unsigned short>{0x0012});
    const NotifyQueryDevice& record = n.As<NotifyQueryDevice>();
    EXPECT_EQ(record.status, 0u);
    EXPECT_STREQ(record.product_id, "BP1048_master");
    EXPECT_STREQ(record.version, "V1.2");
    EXPECT_STREQ(record.date, "20240101");
    // The reply retired the waiting query.
    EXPECT_TRUE(Eventually([] { return Port::GetInstance()->CountWaiting() == 0; }));
    EXPECT_EQ(peer.Frames()[0].raw,
              (Bytes{0x09, 0x55, 0xAA, 0x84, 0x01, 0xA1, 0x02, 0x00, 0x12, 0x34}));
}

TEST_F(LinkHid, FragmentedMessageFromAModuleArrivesWhole) {
    const Bytes data(107, 0x5C);  // e.g. an EQ block's parameter report
    ASSERT_TRUE(peer.SendFragmented(0x0012, {0, 0x6A}, data, 53));
    ASSERT_TRUE(notes.Wait(1));
    EXPECT_EQ(notes.All()[0].data, data);
    EXPECT_EQ(notes.All()[0].command.flags, Base::Fragment);
}

TEST_F(LinkHid, LongMessageFromTheServiceIsSentAsPacedFragments) {
    LinkClock clock;
    Bytes data(106);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i);
    Base::AddressGroup group = {1, {0x0012}};
    ASSERT_EQ(Link().Write(0x30, true, data.data(), data.size(), &group, false, false), Success);
    ASSERT_TRUE(peer.WaitFrames(1));
    // The second report waits for 50 ms of link time after the first.
    ASSERT_TRUE(Eventually([&] { return peer.CountFrames() >= 2; }, [&] { clock.Advance(5); }));
    const std::vector<ModuleFrame> frames = peer.Frames();
    EXPECT_GE(frames[1].tick - frames[0].tick, PortHID::scm_interval);
    EXPECT_EQ(frames[0].index, 1);
    EXPECT_EQ(frames[1].index, 0);
    EXPECT_FALSE(frames[0].control & Base::ControlSupplement);
    EXPECT_TRUE(frames[1].control & Base::ControlSupplement);
    Bytes joined = frames[0].data;
    joined.insert(joined.end(), frames[1].data.begin(), frames[1].data.end());
    EXPECT_EQ(joined, data);
}

TEST_F(LinkHid, AddressAllocationRequestIsAnsweredAndNotHandedOn) {
    ASSERT_TRUE(peer.SendAddressAllocRequest(0xFFFE, 0x0021));
    ASSERT_TRUE(peer.WaitFrame([](const ModuleFrame& f) { return IsCode(f, CodeAddressAlloc); }));
    const ModuleFrame answer = peer.Frames()[0];
    EXPECT_TRUE(answer.IsSystem());
    EXPECT_EQ(answer.destinations, std::vector<unsigned short>{0x0021});
    EXPECT_EQ(answer.data, Bytes{0x00});
    // Nothing reached the user; a later message does.
    ASSERT_TRUE(peer.SendMessage(0x0021, {0, 0x01}, {}));
    ASSERT_TRUE(notes.Wait(1));
    EXPECT_EQ(notes.Count(), 1u);
    EXPECT_EQ(notes.All()[0].command.code, 0x01);
}

TEST_F(LinkHid, KeepAliveCyclesFindAnAddressConflict) {
    Link().FuncKeepAliveTimeout();
    ASSERT_TRUE(peer.WaitFrame([](const ModuleFrame& f) { return IsCode(f, CodeKeepalive); }));
    EXPECT_EQ(peer.Frames()[0].raw, (Bytes{0x06, 0x55, 0xAA, 0x80, 0x01, 0xAE, 0x2F}));
    for (int cycle = 0; cycle < 2; ++cycle) {
        if (cycle)
            Link().FuncKeepAliveTimeout();
        ASSERT_TRUE(peer.SendKeepaliveAnswer(0x0012));
        ASSERT_TRUE(peer.SendKeepaliveAnswer(0x0012));
        ASSERT_TRUE(notes.Wait(2 * (cycle + 1)));
    }
    EXPECT_EQ(log.Count("Maybe address conflict!"), 1u);
    EXPECT_EQ(log.Count("Address conflict!"), 1u);
    ASSERT_TRUE(
        peer.WaitFrame([](const ModuleFrame& f) { return IsCode(f, CodeAddressConflict); }));
    for (const ModuleFrame& f : peer.Frames()) {
        if (IsCode(f, CodeAddressConflict)) {
            EXPECT_EQ(f.destinations, std::vector<unsigned short>{0x0012});
        }
    }
    const LinkNotification n = notes.All()[0];
    EXPECT_EQ(n.As<NotifyKeepalive>().address, 0x0012);
}

// A link whose user holds the dispatcher in its first notification until the test lets go, so
// that the notify queue fills up behind it.
class LinkHidHeldUser : public LinkOverTransport {
protected:
    LinkHidHeldUser() : LinkOverTransport(ModulePeer::HID) {}
    void SetUp() override {
        ASSERT_TRUE(peer.Plug());
        ASSERT_TRUE(Device::Startup(HID, Device::HidMakeDeviceID(0x0483, 0x5762), 0));
        auto record = notes.Receiver();
        Link().SetNotifyUser([this, record](const Base::Command& command, const void* data,
                                            size_t length, const Base::AddressGroup* group) {
            held = true;
            {
                std::unique_lock<std::mutex> lock(m_lock_release);
                m_released.wait(lock, [this] { return released; });
            }
            return record(command, data, length, group);
        });
        ASSERT_TRUE(Link().Open(Rate460800));
        ASSERT_TRUE(peer.WaitConnected());
    }
    void TearDown() override {
        Release();
        LinkOverTransport::TearDown();
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(m_lock_release);
            released = true;
        }
        m_released.notify_all();
    }
    // Message `i` of the module: its number in the data.
    bool Send(size_t i) {
        return peer.SendMessage(0x12, {0, 0x51},
                                {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8)});
    }
    static size_t Number(const LinkNotification& n) { return n.data.at(0) | (n.data.at(1) << 8); }

    // Holds the dispatcher in message 0, fills the queue with 1 to scm_max_notify and leaves the
    // reader waiting for room with the next one.
    void FillAndWait() {
        ASSERT_TRUE(Send(0));
        ASSERT_TRUE(Eventually([&] { return held.load(); }));
        for (size_t i = 1; i <= Device::scm_max_notify; ++i)
            ASSERT_TRUE(Send(i));
        ASSERT_TRUE(Eventually([&] { return Link().CountNotify() == Device::scm_max_notify; }));
        ASSERT_TRUE(Send(Device::scm_max_notify + 1));
        ASSERT_TRUE(Eventually([&] { return Link().IsWaitingForRoom(); }));
    }

    std::atomic<bool> held{false};
    std::mutex m_lock_release;
    std::condition_variable m_released;
    bool released = false;  // under m_lock_release
};

// A dispatcher that is only slower than a burst loses nothing: the reader waits for room in the
// full queue, on the link clock, and goes on once the dispatcher has taken a share of it.
TEST_F(LinkHidHeldUser, ReaderWaitsForRoomInAFullNotifyQueue) {
    LinkClock clock;
    FillAndWait();
    clock.Advance(Device::scm_wait_room_ms - 1);
    EXPECT_TRUE(Link().IsWaitingForRoom());
    Release();
    const size_t total = Device::scm_max_notify + 2;
    ASSERT_TRUE(notes.Wait(total));
    const auto all = notes.All();
    for (size_t i = 0; i < total; ++i)
        ASSERT_EQ(Number(all[i]), i);
    EXPECT_EQ(log.CountEnding("dropping the oldest messages!"), 0u);
    EXPECT_FALSE(Link().IsWaitingForRoom());
}

// A user that takes nothing for the whole wait (200 ms of link time) costs the oldest messages:
// the reader drops them from then on without waiting again, logs the episode when it begins and
// counts it when the queue has drained.
TEST_F(LinkHidHeldUser, WaitForRoomRunsOutAndTheOldestAreDroppedAndLogged) {
    LinkClock clock;
    FillAndWait();
    clock.Advance(Device::scm_wait_room_ms);
    ASSERT_TRUE(Eventually([&] { return !Link().IsWaitingForRoom(); }));
    EXPECT_EQ(log.Count("notify queue full, dropping the oldest messages!"), 1u);
    const size_t more = 5;  // dropped at once: the episode does not wait again
    for (size_t i = 0; i < more; ++i)
        ASSERT_TRUE(Send(Device::scm_max_notify + 2 + i));
    const size_t newest = Device::scm_max_notify + 1 + more;
    // The reader has taken them all when its node is empty; the queue still holds its bound.
    ASSERT_TRUE(Eventually([&] { return Link().CountNotify() == Device::scm_max_notify; }));
    ASSERT_TRUE(Send(newest + 1));
    ASSERT_TRUE(Eventually([&] { return log.Count("Decode success") == newest + 2; }));
    EXPECT_FALSE(Link().IsWaitingForRoom());
    Release();
    ASSERT_TRUE(notes.Wait(1 + Device::scm_max_notify));
    ASSERT_TRUE(Eventually([&] {
        return log.Contains("notify queue: 7 messages dropped (7 since open)!");
    }));
    const auto all = notes.All();
    ASSERT_EQ(all.size(), 1 + Device::scm_max_notify);
    EXPECT_EQ(Number(all[0]), 0u);  // the one the user held
    EXPECT_EQ(Number(all[1]), 1 + more + 2) << "the oldest went";
    EXPECT_EQ(Number(all.back()), newest + 1);
}

// A lost module is picked up again: the read thread closes the node, searches once per second
// of link time and reopens it when it is back; a write made meanwhile is delivered afterwards.
TEST_F(LinkHid, UnplugAndReplugArePickedUpByTheReadThread) {
    LinkClock clock;
    peer.Unplug();
    ASSERT_TRUE(Eventually([&] { return log.Contains("HID read failed!"); }));
    const uint32_t failures = Port::GetInstance()->GetErrorCount();
    // While the module is away the thread retries once per second of link time, not in a loop.
    for (int second = 1; second <= 3; ++second) {
        clock.Advance(PortHID::scm_reopen_delay);
        ASSERT_TRUE(
            Eventually([&] { return Port::GetInstance()->GetErrorCount() >= failures + second; }));
    }
    EXPECT_LE(Port::GetInstance()->GetErrorCount(), failures + 4);

    const unsigned char data[] = {7};
    ASSERT_EQ(Link().Write(0x44, true, data, 1, nullptr, false, false), Success);
    ASSERT_TRUE(peer.Plug());
    ASSERT_TRUE(Eventually([&] { return peer.CountConnections() == 2; },
                           [&] { clock.Advance(PortHID::scm_reopen_delay); }));
    ASSERT_TRUE(peer.WaitFrame([](const ModuleFrame& f) { return IsCode(f, 0x44); }));
    ASSERT_TRUE(peer.SendMessage(0x12, {0, 0x45}, {}));
    ASSERT_TRUE(notes.Wait(1));
    EXPECT_TRUE(log.Contains("HID device open ok!"));
}

// While the module is away its descriptor number is free and the system hands it out again
// (here: to pipes). The write thread keeps writing meanwhile; none of its reports may reach such
// a reused descriptor.
TEST_F(LinkHid, WritesNeverReachADescriptorReusedWhileTheModuleIsAway) {
    LinkClock clock;
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        const unsigned char byte = 0x5A;
        while (sending) {
            if (Port::GetInstance()->CountQueued() < 4)
                Link().Write(0x44, true, &byte, 1, nullptr, false, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // throttle only
        }
    });
    for (int cycle = 0; cycle < 4; ++cycle) {
        SCOPED_TRACE(cycle);
        const size_t connections = peer.CountConnections();
        const size_t failures = log.Count("HID read failed!");
        peer.Unplug();
        ASSERT_TRUE(Eventually([&] { return log.Count("HID read failed!") > failures; }));
        std::vector<int> ends;
        for (int i = 0; i < 16; ++i) {
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
            ends.push_back(fds[0]);
            ends.push_back(fds[1]);
        }
        // Writes are attempted (and fail) while the pipes hold the free numbers.
        const size_t failed_writes = log.Count("HID write data failed!");
        ASSERT_TRUE(
            Eventually([&] { return log.Count("HID write data failed!") >= failed_writes + 3; },
                       [&] { clock.Advance(PortHID::scm_interval); }));
        for (size_t i = 0; i < ends.size(); i += 2) {
            unsigned char stray[128];
            EXPECT_LT(read(ends[i], stray, sizeof(stray)), 0) << "a report reached a pipe";
        }
        for (int fd : ends)
            close(fd);
        ASSERT_TRUE(peer.Plug());
        ASSERT_TRUE(Eventually([&] { return peer.CountConnections() > connections; },
                               [&] { clock.Advance(PortHID::scm_reopen_delay); }));
    }
    const size_t before = peer.CountFrames();
    ASSERT_TRUE(Eventually([&] { return peer.CountFrames() > before; },
                           [&] { clock.Advance(PortHID::scm_interval); }));
    sending = false;
    sender.join();
    for (const ModuleFrame& f : peer.Frames())
        EXPECT_TRUE(f.valid);
}

// A transfer error for a waiting frame is consumed and brings its resend forward; the reply's
// user first learns the transfer error, then gets the reply.
TEST_F(LinkHid, TransferErrorBringsTheResendForwardAndPrecedesTheReply) {
    LinkClock clock;
    Base::AddressGroup group = {1, {0x0012}};
    const unsigned char data[] = {1};
    ASSERT_EQ(Link().Write(0x30, false, data, 1, &group, true, false), Success);
    ASSERT_TRUE(peer.WaitFrames(1));
    ASSERT_TRUE(peer.SendTransferError(0x0012, 'R'));
    // A message from another module shows that the report before it was handled.
    ASSERT_TRUE(peer.SendMessage(0x0013, {0, 0x01}, {}));
    ASSERT_TRUE(notes.Wait(1));
    EXPECT_EQ(notes.All()[0].sources, std::vector<unsigned short>{0x0013});

    // Resent 500 ms after its transmission instead of 5000 ms.
    ASSERT_TRUE(Eventually([&] { return peer.CountFrames() >= 2; }, [&] { clock.Advance(50); }));
    const std::vector<ModuleFrame> frames = peer.Frames();
    EXPECT_EQ(frames[1].raw, frames[0].raw);
    EXPECT_GE(frames[1].tick - frames[0].tick, Port::scm_resend_timeout_transfer_error);
    EXPECT_LT(frames[1].tick - frames[0].tick, Port::scm_resend_timeout);

    ASSERT_TRUE(peer.SendMessage(0x0012, {0, 0x30}, {0x4F, 0x4B}));
    ASSERT_TRUE(notes.Wait(3));
    const std::vector<LinkNotification> all = notes.All();
    EXPECT_EQ(all[1].command.code, 0x30);
    EXPECT_EQ(all[1].data, Bytes{'R'});
    EXPECT_EQ(all[1].sources, std::vector<unsigned short>{0x0012});
    EXPECT_EQ(all[2].data, (Bytes{0x4F, 0x4B}));
    EXPECT_TRUE(Eventually([] { return Port::GetInstance()->CountWaiting() == 0; }));
}

TEST_F(LinkHid, CloseAndOpenAgain) {
    Link().Close();
    EXPECT_FALSE(Link().IsOpened());
    const unsigned char byte = 0;
    EXPECT_EQ(Link().Write(0x01, false, &byte, 1, nullptr, false, false), ErrorNotOpen);
    ASSERT_TRUE(Link().Open(Rate460800));
    ASSERT_TRUE(Eventually([&] { return peer.CountConnections() == 2; }));
    ASSERT_EQ(Link().Write(0x01, false, &byte, 1, nullptr, false, false), Success);
    ASSERT_TRUE(peer.WaitFrame([](const ModuleFrame& f) { return IsCode(f, 0x01); }));
}

TEST_F(LinkSerial, FramesGoOutAsTheyAreWithTheServiceAddress) {
    ASSERT_TRUE(StartSerial());
    Base::AddressGroup group = {1, {0x0012}};
    ASSERT_EQ(SendQueryDevice(&group, false), Success);
    ASSERT_TRUE(peer.WaitFrames(1));
    EXPECT_EQ(peer.Frames()[0].packet, (Bytes{0x0C, 0x55, 0xAA, 0x8C, 0x01, 0xA1, 0x02, 0x00, 0x12,
                                              0x02, 0x00, 0x50, 0x6E}));
}

TEST_F(LinkSerial, TwoFramesInOneReadAndOneFrameOverTwoReads) {
    ASSERT_TRUE(StartSerial());
    PortCOM* port = static_cast<PortCOM*>(Port::GetInstance());
    const Bytes a = ModulePeer::MessageFrame(0x0012, {0, 0x01}, {1, 1});
    const Bytes b = ModulePeer::MessageFrame(0x0013, {0, 0x02}, {2});
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    ASSERT_TRUE(peer.SendBytes(both));
    ASSERT_TRUE(notes.Wait(2));

    const size_t reads = port->CountReads();
    const Bytes c = ModulePeer::MessageFrame(0x0014, {0, 0x03}, {3, 3, 3});
    ASSERT_TRUE(peer.SendBytes(Bytes(c.begin(), c.begin() + 5)));
    ASSERT_TRUE(Eventually([&] { return port->CountReads() > reads; }));
    EXPECT_EQ(notes.Count(), 2u);
    ASSERT_TRUE(peer.SendBytes(Bytes(c.begin() + 5, c.end())));
    ASSERT_TRUE(notes.Wait(3));
    const std::vector<LinkNotification> all = notes.All();
    EXPECT_EQ(all[0].command.code, 0x01);
    EXPECT_EQ(all[1].command.code, 0x02);
    EXPECT_EQ(all[2].command.code, 0x03);
    EXPECT_EQ(all[2].data, (Bytes{3, 3, 3}));
}

TEST_F(LinkSerial, GarbageOnTheLineIsSkipped) {
    ASSERT_TRUE(StartSerial());
    Bytes stream = {0x00, 0xFF, 0x55, 0x12};
    const Bytes a = ModulePeer::MessageFrame(0x0012, {0, 0x01}, {1});
    stream.insert(stream.end(), a.begin(), a.end());
    ASSERT_TRUE(peer.SendBytes(stream));
    ASSERT_TRUE(notes.Wait(1));
    EXPECT_EQ(notes.All()[0].command.code, 0x01);
}

TEST_F(LinkSerial, RateMustBeSetBeforeTheLineOpens) {
    EXPECT_FALSE(StartSerial(Rate57600));
    EXPECT_TRUE(StartSerial(Rate115200));
}

TEST_F(LinkSerial, LineSettingsAreCheckedBeforeAnythingChanges) {
    SerialPort line;
    ASSERT_TRUE(line.Open(sandbox.Path("/dev/ttyUSB0").c_str()));
    struct termios before, after;
    memset(&before, 0, sizeof(before));  // padding compares equal
    memset(&after, 0, sizeof(after));
    ASSERT_EQ(tcgetattr(line.GetFd(), &before), 0);
    EXPECT_EQ(line.SetOption(B115200, 9, 'N', 1), -2);
    EXPECT_EQ(line.SetOption(B115200, 8, 'X', 1), -3);
    EXPECT_EQ(line.SetOption(B115200, 8, 'N', 3), -4);
    ASSERT_EQ(tcgetattr(line.GetFd(), &after), 0);
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
    // (A pty keeps no parity setting; the stop bits and the speed show the settings applied.)
    EXPECT_EQ(line.SetOption(B460800, 8, 'E', 2), 0);
    ASSERT_EQ(tcgetattr(line.GetFd(), &after), 0);
    EXPECT_TRUE(after.c_cflag & CSTOPB);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B460800));
    EXPECT_EQ(after.c_cc[VMIN], 1);
    EXPECT_TRUE(Device::IsExistDevice(COM));
}

}  // namespace
