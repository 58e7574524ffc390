// The USB gadget relay in-process, its endpoints and the effector's node as socket nodes below a
// sandbox root: blocks on ep0, control events, service frames, frame cutting, the relay both
// ways, retry waits and Close.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/aio_abi.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GadgetHost.h"
#include "FileText.h"
#include "UtilityTool/Log4Date/log.h"
#include "VirtualDevice/src/CommandService.h"
#include "VirtualDevice/src/UsbService.h"
#include "VirtualDevice/src/usb/EndpointIo.h"
#include "VirtualDevice/src/usb/Functionfs.h"

namespace {

using vdtest::Bytes;
using vdtest::FromHex;
using vdtest::ToHex;

constexpr int kMs = 10000;  // deadline of every wait for an event; never a measure of speed

const char kStateClosed[] = "08 55 AA 80 03 99 00 00 1A";
const char kStateOpen[] = "08 55 AA 80 03 99 00 01 1B";
const char kQueryState[] = "08 55 AA 80 03 99 00 00 1A";
const char kOpenRelay[] = "08 55 AA 80 03 99 01 00 1B";
const char kCloseRelay[] = "08 55 AA 80 03 99 02 00 18";

// The system log as the gadget writes it.
std::mutex g_syslog_lock;
std::vector<std::pair<int, std::string>> g_syslog;
void CaptureSystemLog(int priority, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_syslog_lock);
    g_syslog.emplace_back(priority, text);
}

class UsbServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vdusb.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        root = pattern;
        setenv("VD_ROOT", root.c_str(), 1);
        std::filesystem::create_directories(root + "/log");
        gp_logger = UtilityTool::Log::Create((root + "/log/").c_str(), UtilityTool::Log::DEBUG);
        ASSERT_NE(nullptr, gp_logger);
        std::filesystem::create_directories(root + "/sys/bus/hid/devices");
        Usb::gp_system_log = &CaptureSystemLog;
        std::lock_guard<std::mutex> lock(g_syslog_lock);
        g_syslog.clear();
    }
    void TearDown() override {
        service.Close();
        Usb::gp_system_log = &syslog;
        gp_logger->Release();
        gp_logger = nullptr;
        unsetenv("VD_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // The service open on the host's endpoints, the descriptor and string blocks read off ep0.
    void OpenGadget() {
        ASSERT_TRUE(host.Listening());
        ASSERT_EQ(0, service.Open());
        ASSERT_TRUE(host.Accept(kMs));
        Bytes descriptors, strings;
        ASSERT_TRUE(vdtest::RecvPacket(host.ep[0], &descriptors, kMs));
        ASSERT_TRUE(vdtest::RecvPacket(host.ep[0], &strings, kMs));
        EXPECT_EQ(Bytes(Usb::scg_descriptors_v2, Usb::scg_descriptors_v2 + 105), descriptors);
        EXPECT_EQ(Bytes(Usb::scg_strings, Usb::scg_strings + 30), strings);
    }

    // Host to board on ep1.
    void ToBoard(const std::string& hex) { ASSERT_TRUE(vdtest::SendPacket(host.ep[1], FromHex(hex))); }
    // The next transfer on ep2 ("" when none came within `ms`).
    std::string FromBoard(int ms = kMs) {
        Bytes packet;
        return vdtest::RecvPacket(host.ep[2], &packet, ms) ? ToHex(packet) : "";
    }

    std::string LogText() { return vdtest::DirectoryText(root + "/log"); }
    // Waits until the application log holds `text`.
    bool WaitLog(const std::string& text, int ms = kMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (LogText().find(text) != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string root;
    vdtest::GadgetHost host;
    UsbService service;
};

// The host's endpoints, made once the sandbox root exists.
class UsbGadgetTest : public UsbServiceTest {
protected:
    void SetUp() override {
        UsbServiceTest::SetUp();
        ASSERT_TRUE(host.Listen(root));
    }
};

TEST(UsbBlocks, DescriptorAndStringBlocksByteForByte) {
    const Bytes v2 = FromHex(
        "03000000 69000000 07000000 03000000 03000000 05000000"
        "090400000 2FF5801 01 07050102 400000 07058202 400000"
        "090400000 2FF5801 01 07050102 000200 07058202 000200"
        "090400000 2FF5801 01 07050102 000400 063000000000 07058202 000400 063000000000");
    const Bytes v1 = FromHex(
        "01000000 3E000000 03000000 03000000"
        "090400000 2FF5801 01 07050102 400000 07058202 400000"
        "090400000 2FF5801 01 07050102 000200 07058202 000200");
    const Bytes strings = FromHex("02000000 1E000000 01000000 01000000 0904"
                                  "536F757263652F53696E6B00");  // "Source/Sink"
    EXPECT_EQ(v2, Bytes(Usb::scg_descriptors_v2, Usb::scg_descriptors_v2 + 105));
    EXPECT_EQ(v1, Bytes(Usb::scg_descriptors_v1, Usb::scg_descriptors_v1 + 62));
    EXPECT_EQ(strings, Bytes(Usb::scg_strings, Usb::scg_strings + 30));

    // Each writer puts its block whole into the control endpoint.
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair));
    EXPECT_EQ(105, Usb::WriteDescriptorV2(pair[0]));
    EXPECT_EQ(62, Usb::WriteDescriptorV1(pair[0]));
    EXPECT_EQ(30, Usb::WriteFunctionfsStrings(pair[0]));
    for (const Bytes* expected : {&v2, &v1, &strings}) {
        Bytes packet;
        ASSERT_TRUE(vdtest::RecvPacket(pair[1], &packet, kMs));
        EXPECT_EQ(*expected, packet);
    }
    close(pair[0]);
    close(pair[1]);

    const unsigned char state[] = {0x80, 0x03, 0x99, 0x00, 0x01};
    EXPECT_EQ(0x1B, Usb::GenerateCheckCode(state, sizeof(state)));
    EXPECT_EQ(0, Usb::GenerateCheckCode(state, 0));
}

TEST_F(UsbServiceTest, RefusedDescriptorsGoToTheSystemLogAndOpenFails) {
    struct Case {
        const char* ep0;  // what the control endpoint is
        std::vector<std::pair<int, std::string>> expected;
    };
    const std::string ep0 = root + "/dev/usb-ffs/effector/ep0";
    const std::vector<Case> cases = {
        // A full device refuses every write (ENOSPC).
        {"/dev/full", {{LOG_ERR, ep0 + ": write: descriptors: No space left on device"}}},
        // A file that takes only a number refuses the block as invalid (EINVAL), the refusal a
        // kernel without format 2 gives.
        {"/proc/self/oom_score_adj",
         {{LOG_ERR, ep0 + ": write: descriptors: Invalid argument"},
          {LOG_WARNING, "You can think about descriptorsV1"}}},
    };
    std::filesystem::create_directories(root + "/dev/usb-ffs/effector");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ep0);
        {
            std::lock_guard<std::mutex> lock(g_syslog_lock);
            g_syslog.clear();
        }
        unlink(ep0.c_str());
        ASSERT_EQ(0, symlink(c.ep0, ep0.c_str()));
        EXPECT_EQ(-1, service.Open());
        std::lock_guard<std::mutex> lock(g_syslog_lock);
        EXPECT_EQ(c.expected, g_syslog);
    }
    EXPECT_TRUE(WaitLog("OpenFunctionfs: -1"));

    // No gadget at all.
    unlink(ep0.c_str());
    EXPECT_EQ(-1, service.Open());
}

TEST_F(UsbGadgetTest, EveryControlEventIsLoggedAndSetupsAreAnswered) {
    OpenGadget();
    const std::vector<std::pair<unsigned char, const char*>> events = {
        {0, "event: FUNCTIONFS_BIND"},    {1, "event: FUNCTIONFS_UNBIND"},
        {2, "event: FUNCTIONFS_ENABLE"},  {3, "event: FUNCTIONFS_DISABLE"},
        {5, "event: FUNCTIONFS_SUSPEND"}, {6, "event: FUNCTIONFS_RESUME"},
        {7, "event: unknown, 07"},        {0xA5, "event: unknown, A5"},
    };
    for (const auto& event : events) {
        ASSERT_TRUE(host.Event(event.first));
        EXPECT_TRUE(WaitLog(event.second)) << event.second;
    }

    // Device to host: acknowledged with an empty packet.
    ASSERT_TRUE(host.Event(4, FromHex("80 06 00 01 00 00 12 00")));
    Bytes ack = {1};
    ASSERT_TRUE(vdtest::RecvPacket(host.ep[0], &ack, kMs));
    EXPECT_TRUE(ack.empty());
    EXPECT_TRUE(WaitLog("acking device-to-host control transfer"));

    // Host to device: the data stage is read and logged; a short one is reported.
    ASSERT_TRUE(host.Event(4, FromHex("41 01 00 00 00 00 05 00")));
    ASSERT_TRUE(vdtest::SendPacket(host.ep[0], FromHex("68 65 6C 6C 6F")));
    EXPECT_TRUE(WaitLog("control request contents: hello"));
    ASSERT_TRUE(host.Event(4, FromHex("41 01 00 00 00 00 08 00")));
    ASSERT_TRUE(vdtest::SendPacket(host.ep[0], FromHex("61 62 63")));
    EXPECT_TRUE(WaitLog("read 3 bytes when trying to read control request, expected 8"));
    EXPECT_TRUE(WaitLog("control request contents: abc"));

    // A packet that is not a whole event is not taken for one; the next event still is.
    ASSERT_TRUE(vdtest::SendPacket(host.ep[0], FromHex("00 00 00")));
    ASSERT_TRUE(host.Event(6));
    EXPECT_TRUE(WaitLog("ep0 Read: 3 bytes, not an event"));
}

TEST_F(UsbGadgetTest, ServiceFramesAnswerTheRelayState) {
    OpenGadget();
    // No HID device of the effector: opening fails and the state stays 0.
    ToBoard(kQueryState);
    EXPECT_EQ(kStateClosed, FromBoard());
    ToBoard(kOpenRelay);
    EXPECT_EQ(kStateClosed, FromBoard());

    vdtest::FakeEffector effector(root);
    ToBoard(kOpenRelay);
    EXPECT_EQ(kStateOpen, FromBoard());
    ASSERT_TRUE(effector.Accept(kMs));
    EXPECT_TRUE(service.IsRelayOpen());
    ToBoard(kOpenRelay);  // already open: only the answer
    EXPECT_EQ(kStateOpen, FromBoard());
    ToBoard(kQueryState);
    EXPECT_EQ(kStateOpen, FromBoard());

    // Sub-command 3 and a service frame without a sub-command: no answer, nothing relayed.
    ToBoard("08 55 AA 80 03 99 03 00 19");
    ToBoard("05 55 AA 80 03 99");
    ToBoard(kCloseRelay);
    EXPECT_EQ(kStateClosed, FromBoard());
    Bytes relayed;
    EXPECT_FALSE(vdtest::RecvPacket(effector.conn, &relayed, 200)) << ToHex(relayed);
    EXPECT_FALSE(service.IsRelayOpen());
    EXPECT_EQ("", FromBoard(200));
}

TEST_F(UsbGadgetTest, FramesAreCutFromTheStreamAndShortOnesDropped) {
    OpenGadget();
    struct Case {
        const char* name;
        std::vector<std::string> packets;  // transfers from the host
        std::vector<std::string> answers;  // what ep2 carries back
        unsigned long dropped;
    };
    const std::vector<Case> cases = {
        {"two frames in one transfer", {std::string(kQueryState) + kQueryState}, {kStateClosed, kStateClosed}, 0},
        {"a frame split over two transfers", {"08 55 AA 80", "03 99 00 00 1A"}, {kStateClosed}, 0},
        {"byte by byte", {"08", "55", "AA", "80", "03", "99", "00", "00", "1A"}, {kStateClosed}, 0},
        // Frames without a command code; a stale 0x99 of the frame before must not count.
        {"short frames dropped", {std::string("04 55 AA 80 03") + "00" + kQueryState}, {kStateClosed}, 2},
        {"a 4-byte frame after a service frame", {std::string(kQueryState) + "03 55 AA 80" + kQueryState},
         {kStateClosed, kStateClosed}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned long before = service.CountDroppedFrames();
        for (const std::string& packet : c.packets)
            ToBoard(packet);
        for (const std::string& answer : c.answers)
            EXPECT_EQ(answer, FromBoard());
        EXPECT_EQ("", FromBoard(100));
        EXPECT_EQ(c.dropped, service.CountDroppedFrames() - before);
    }
    EXPECT_TRUE(WaitLog("frame of 5 bytes dropped: no command code"));
}

TEST_F(UsbGadgetTest, RelayCarriesFramesUnchangedBothWays) {
    OpenGadget();
    vdtest::FakeEffector effector(root);
    // While the relay is closed a frame for the effector is lost, and only that frame.
    ToBoard("09 55 AA 04 01 89 02 00 60 EE");
    ToBoard(kOpenRelay);
    EXPECT_EQ(kStateOpen, FromBoard());
    ASSERT_TRUE(effector.Accept(kMs));

    struct Case {
        const char* name;
        std::string frame;
    };
    std::string longest = "FF";  // length byte 255: a 256-byte frame
    for (int i = 1; i < 256; ++i)
        longest += " 11";
    const std::vector<Case> cases = {
        {"a get request", "09 55 AA 04 01 89 02 00 60 EE"},
        {"odd sync bytes are not the relay's business", "07 00 00 04 01 89 02 00"},
        {"the shortest frame with a command code", "05 55 AA 04 00 89"},
        {"a 256-byte frame", longest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToBoard(c.frame);
        Bytes relayed;
        ASSERT_TRUE(vdtest::RecvPacket(effector.conn, &relayed, kMs));
        EXPECT_EQ(c.frame.size() == longest.size() ? longest : c.frame, ToHex(relayed));
    }

    // Reports of the effector reach the host unchanged, one transfer each.
    Bytes report = FromHex("16 55 AA 08 0E 89 FF 01 00 40 1F 00 40 FA 00 01 00 F4 01 02 00 60 02");
    report.resize(64, 0);
    for (int i = 0; i < 3; ++i) {
        report[63] = static_cast<unsigned char>(i);
        ASSERT_TRUE(vdtest::SendPacket(effector.conn, report));
        EXPECT_EQ(ToHex(report), FromBoard());
    }

    // The relay closes: the effector node is let go, later frames are lost.
    ToBoard(kCloseRelay);
    EXPECT_EQ(kStateClosed, FromBoard());
    Bytes end;
    EXPECT_FALSE(vdtest::RecvPacket(effector.conn, &end, kMs));  // its connection ended
    ToBoard("09 55 AA 04 01 89 02 00 60 EE");
    ToBoard(kQueryState);
    EXPECT_EQ(kStateClosed, FromBoard());
}

TEST_F(UsbGadgetTest, CloseEndsEveryThreadWhileFramesFlow) {
    OpenGadget();
    vdtest::FakeEffector effector(root);
    ToBoard(kOpenRelay);
    EXPECT_EQ(kStateOpen, FromBoard());
    ASSERT_TRUE(effector.Accept(kMs));

    // The host floods ep1 and never reads ep2; the effector floods its reports and never reads
    // what it is sent. Close must still return.
    std::atomic<bool> flooding{true};
    std::thread host_side([&] {
        const Bytes frame = FromHex("09 55 AA 04 01 89 02 00 60 EE");
        while (flooding.load())
            send(host.ep[1], frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    std::thread effector_side([&] {
        Bytes report(64, 0x42);
        while (flooding.load())
            send(effector.conn, report.data(), report.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the buffers fill
    auto closed = std::async(std::launch::async, [&] { service.Close(); });
    const bool returned = closed.wait_for(std::chrono::milliseconds(kMs)) == std::future_status::ready;
    flooding.store(false);
    host_side.join();
    effector_side.join();
    ASSERT_TRUE(returned) << "Close hangs";
    EXPECT_FALSE(service.IsRelayOpen());
}

TEST_F(UsbGadgetTest, FailedReadsWaitBeforeTheNextRead) {
    // Every retry wait is seen here instead of slept: a read that fails again at once (the host
    // gone) must be followed by one wait of 100 ms each time, never by another read.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> waits;
    service.SetRetryPause([&](int ms) {
        {
            std::lock_guard<std::mutex> hold(lock);
            waits.push_back(ms);
            changed.notify_all();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // keeps the log short
    });
    OpenGadget();
    // The host side goes away: ep0 and ep1 read as failed from now on.
    for (int i = 0; i < 3; ++i) {
        close(host.ep[i]);
        host.ep[i] = -1;
    }
    {
        std::unique_lock<std::mutex> hold(lock);
        // Both threads failed (each its own endpoint), several times.
        ASSERT_TRUE(changed.wait_for(hold, std::chrono::milliseconds(kMs), [&] {
            return waits.size() >= 20 && service.CountEp0Failures() > 2 &&
                   service.CountEp1Failures() > 2;
        }));
    }
    service.Close();
    std::lock_guard<std::mutex> hold(lock);
    for (int ms : waits)
        EXPECT_EQ(100, ms);
    EXPECT_GT(service.CountEp0Failures(), 0u);
    EXPECT_GT(service.CountEp1Failures(), 0u);
    // One wait per failed read; the relay was never opened.
    EXPECT_EQ(waits.size(), service.CountEp0Failures() + service.CountEp1Failures());
    EXPECT_TRUE(WaitLog("ep in Read: -1, No such device"));
}

TEST_F(UsbGadgetTest, RetryWaitIsEndedByClose) {
    OpenGadget();
    close(host.ep[1]);
    host.ep[1] = -1;
    // The real 100 ms wait: Close interrupts it rather than waiting it out, and never hangs.
    ASSERT_TRUE(WaitLog("ep in Read"));
    auto closed = std::async(std::launch::async, [&] { service.Close(); });
    EXPECT_EQ(std::future_status::ready, closed.wait_for(std::chrono::milliseconds(kMs)));
}

TEST(UsbEndpointIo, AsynchronousTransfersOnAFileComplete) {
    // Off the board no endpoint completes asynchronously, but a plain file goes the same way:
    // submission, completion through the eventfd, the result.
    aio_context_t probe = 0;
    if (syscall(SYS_io_setup, 1, &probe) != 0)
        GTEST_SKIP() << "no kernel asynchronous I/O here (an emulator): " << strerror(errno);
    syscall(SYS_io_destroy, probe);
    char path[] = "/tmp/vdusb-aio.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    UtilityTool::Poller poller;
    std::atomic<uint32_t> running{1};
    Usb::EndpointIo io;
    const Bytes frame = FromHex(kQueryState);
    EXPECT_EQ(9, io.Write(fd, frame.data(), frame.size(), poller, running));
    EXPECT_TRUE(io.UsedAsync());
    unsigned char back[16] = {};
    EXPECT_EQ(9, io.Read(fd, back, sizeof(back), poller, running));
    EXPECT_EQ(frame, Bytes(back, back + 9));
    close(fd);
    errno = 0;
    EXPECT_EQ(-1, io.Read(-1, back, sizeof(back), poller, running));
    EXPECT_EQ(EBADF, errno);
}

}  // namespace
