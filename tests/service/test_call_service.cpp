// Call service on its datagram socket in a sandbox: the header and the argument lengths (short
// datagrams, a text length past the end, no payload), request codes reaching the effector
// board, unknown codes, missing adapters, discovery answers to the registered client while key
// presses go to the default peer, failed and never-blocking sends, the socket file at start and
// at Close, and Close ending a reader that waits.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "FileText.h"
#include "OpenMachine.h"
#include "UtilityTool/Log4Date/log.h"
#include "VirtualDevice/src/CallService.h"
#include "VirtualDevice/src/CommandService.h"
#include "VirtualDevice/src/DeviceRemoteControl.h"
#include "VirtualDevice/src/MachineDynamic.h"
#include "WaitUntil.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The effector board adapter with its board operations recorded.
std::mutex g_lock;
// Effector calls may be recorded on the service's reader thread while the test thread reads them,
// so every access takes g_lock.
std::vector<std::string> g_board;
void Record(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_board.push_back(line);
}
// Returns a copy taken under the lock, giving the caller a stable snapshot while the reader thread
// may still append.
std::vector<std::string> Board() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_board;
}

// PowerOff and SetPanelLight record their arguments. GetVersion and SendPacket only return
// Success, so no packet is sent.
class RecordingEffector : public ::DeviceEffectorOmapL138 {
public:
    explicit RecordingEffector(const AdapterFrame::Output& output)
        : ::DeviceEffectorOmapL138(output) {}
    TevDevProtocol::ErrorCode PowerOff(unsigned char value) override {
        Record("PowerOff " + std::to_string(value));
        return TevDevProtocol::Success;
    }
    TevDevProtocol::ErrorCode SetPanelLight(TevDevice::OmapL138LightCommand command,
                                            unsigned char value) override {
        Record("SetPanelLight " + std::to_string(command) + " " + std::to_string(value));
        return TevDevProtocol::Success;
    }
    TevDevProtocol::ErrorCode GetVersion(Version) override { return TevDevProtocol::Success; }
    TevDevProtocol::ErrorCode SendPacket(unsigned char, bool, const void*, size_t,
                                         bool) override {
        return TevDevProtocol::Success;
    }
};


// A machine whose effector board records; the other class-1 adapters are the real ones.
const ModuleKinds& RecordingKinds() {
    // Built once, on the first call, and shared by every test. It copies the default effector
    // class row, replaces the factory of its first adapter, and keeps the default product table.
    static const ModuleKinds kinds = [] {
        // FindClass is dereferenced directly, so the default kinds must contain an
        // EffectorOmapL138 class.
        ClassRow row = *ModuleKinds::Default().FindClass(TevDevice::Device::EffectorOmapL138);
        row.adapters[0].create = [](unsigned short, TevDevice::Device::DeviceClass,
                                    const AdapterFrame::Output& output) {
            return Created(new RecordingEffector(output));
        };
        // The resulting kinds hold this single class row.
        return ModuleKinds(ModuleKinds::Default().Products(), {row});
    }();
    return kinds;
}

// A datagram socket bound to a path: a call client.
class Client {
public:
    // Any leftover file at the path is unlinked before binding, because bind fails on a path that
    // already exists.
    explicit Client(const std::string& path) : m_path(path) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = Address(path);
        unlink(path.c_str());
        EXPECT_EQ(0, bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    }
    // Closes the socket and removes its file, so the next Client can bind the same path.
    ~Client() {
        close(m_fd);
        unlink(m_path.c_str());
    }
    // Copies at most sizeof(sun_path)-1 bytes, and the zeroed struct keeps the terminator, so a
    // longer path is cut short rather than overrunning the buffer.
    static sockaddr_un Address(const std::string& path) {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        return address;
    }
    // True only when the whole datagram went out in a single call.
    bool Send(const Bytes& datagram, const std::string& to) {
        const sockaddr_un address = Address(to);
        return sendto(m_fd, datagram.data(), datagram.size(), 0,
                      reinterpret_cast<const sockaddr*>(&address),
                      sizeof(address)) == static_cast<ssize_t>(datagram.size());
    }
    // The next datagram within `ms`; empty when none came.
    Bytes Receive(int ms = 5000) {
        // Worked example: 5000 ms gives 5 s and 0 µs, and 100 ms gives 0 s and 100000 µs. The
        // timeout is set again on each call, so it governs this receive only.
        timeval timeout = {ms / 1000, (ms % 1000) * 1000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        unsigned char buffer[512];
        // A timeout or an error returns -1, which yields an empty result; a zero-length datagram
        // also comes back empty. Datagrams longer than 512 bytes are truncated.
        const ssize_t length = recv(m_fd, buffer, sizeof(buffer), 0);
        return length > 0 ? Bytes(buffer, buffer + length) : Bytes();
    }

private:
    std::string m_path;
    int m_fd = -1;
};

// The 8-byte header has zero in bytes 0 to 3 and the text length in bytes 4 to 7, low byte first.
// For example, a text length of 2 writes 2,0,0,0, so Request({'a','b',102,0,8},2) carries two text
// bytes ahead of code 102.
Bytes Request(const Bytes& payload, uint32_t text = 0) {
    Bytes datagram(8 + payload.size(), 0);
    for (int i = 0; i < 4; ++i)
        datagram[4 + i] = static_cast<unsigned char>(text >> (8 * i));
    for (size_t i = 0; i < payload.size(); ++i)
        datagram[8 + i] = payload[i];
    return datagram;
}

class CallServiceTest : public ::testing::Test {
protected:
    // Each test gets its own directory, exported as VD_ROOT and holding log and tmp
    // subdirectories. The logger writes into root/log, which LinesFor reads back.
    void SetUp() override {
        char pattern[] = "/tmp/vdcall.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        root = pattern;
        setenv("VD_ROOT", root.c_str(), 1);
        std::filesystem::create_directories(root + "/log");
        std::filesystem::create_directories(root + "/tmp");
        gp_logger = UtilityTool::Log::Create((root + "/log/").c_str(), UtilityTool::Log::DEBUG);
        ASSERT_NE(nullptr, gp_logger);
        // Both socket paths are joined to the root, so the service's socket files land inside the
        // sandbox.
        service_path = root + CallService::scm_path_service;
        peer_path = root + CallService::scm_path_client;
        // Clears the board record left by earlier tests, under the lock.
        std::lock_guard<std::mutex> guard(g_lock);
        g_board.clear();
    }
    // The service is closed before its logger is released and the sandbox removed. Errors from the
    // removal are ignored.
    void TearDown() override {
        CallService::Get().Close();
        gp_logger->Release();
        gp_logger = nullptr;
        unsetenv("VD_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string LogText() { return vdtest::DirectoryText(root + "/log"); }
    // The log lines (messages only) written while the service took `datagram`: a silent marker
    // datagram of 99 bytes follows it, and the reader takes datagrams in order.
    std::vector<std::string> LinesFor(Client& client, const Bytes& datagram) {
        // Only log text written after this offset is examined, so lines from earlier requests are
        // not counted.
        const size_t before = LogText().size();
        EXPECT_TRUE(client.Send(datagram, service_path));
        Bytes marker(99, 0xEE);
        // A text length of 0xFFFFFFFF makes the service skip the payload and log nothing beyond
        // the read line. The size of 99 makes that read line distinct from the request's own.
        marker[4] = marker[5] = marker[6] = marker[7] = 0xFF;
        EXPECT_TRUE(client.Send(marker, service_path));
        std::vector<std::string> lines;
        // Waits for the marker's read line. Since datagrams are read in order, everything logged
        // for the datagram under test is in the file by then.
        EXPECT_TRUE(vdtest::WaitUntil(
            [&] { return LogText().find("un socket read : 99", before) != std::string::npos; }));
        std::istringstream text(LogText().substr(before));
        std::string line;
        while (std::getline(text, line)) {
            // From a line of the form "[file.cpp : line] message" only the message is kept; a line
            // without that prefix is kept whole.
            const size_t source = line.find(".cpp : ");  // "[file : line] message"
            const size_t at = source == std::string::npos ? source : line.find("] ", source);
            const std::string message = at == std::string::npos ? line : line.substr(at + 2);
            // Read lines are dropped, leaving only what the service logged about the datagrams'
            // contents.
            if (message.rfind("un socket read : ", 0) != 0)
                lines.push_back(message);
        }
        return lines;
    }

    std::string root, service_path, peer_path;
};

TEST_F(CallServiceTest, HeaderAndArgumentLengths) {
    // The effector must be discovered before requests can reach it. The record at address 160 is
    // what makes GetOmapl138 non-null.
    OpenMachine machine(RecordingKinds());
    TevDevProtocol::NotifyQueryDevice record = {};
    strcpy(record.product_id, "Riredi-RE-000-000");
    machine.NotifyQueryDevice(&record, 160);
    ASSERT_TRUE(machine.GetOmapl138());
    ASSERT_TRUE(CallService::Get().Run());
    Client client(root + "/tmp/caller.test");

    struct Case {
        const char* name;
        Bytes datagram;
        std::vector<std::string> lines;
        std::string board;  // the effector's call, or empty
        std::string printed;
    };
    // The first two payload bytes form the code, low byte first. So 102,0 gives 102, and 0x26,0x02
    // gives 0x0226, which is 550.
    const std::string need = "CallService::DispatchCommand code 102 needs 1 argument bytes, got 0";
    // A datagram shorter than the header prints "Protocol error". A text length of 0xFFFFFFFF
    // skips the payload silently, while lengths of 4 and 0x80000000 exceed the 11-byte datagram
    // and are logged. Argument bytes beyond what a code needs are ignored.
    const std::vector<Case> cases = {
        {"power-off", Request({102, 0, 7}), {}, "PowerOff 7", ""},
        {"panel light", Request({104, 0, 3, 9}), {}, "SetPanelLight 3 9", ""},
        {"text skipped", Request({'a', 'b', 102, 0, 8}, 2), {}, "PowerOff 8", ""},
        {"arguments beyond the code's are ignored", Request({102, 0, 9, 1, 2}), {}, "PowerOff 9",
         ""},
        {"7 bytes", Bytes(7, 0), {"CallService::NotifyRead length error"}, "", "Protocol error\n"},
        {"header alone", Request({}), {"CallService::DispatchCommand payload of 0 bytes holds no code"},
         "", ""},
        {"9 bytes", Request({102}), {"CallService::DispatchCommand payload of 1 bytes holds no code"},
         "", ""},
        {"no payload", Request({102, 0, 7}, 0xFFFFFFFF), {}, "", ""},
        {"text past the end", Request({102, 0, 7}, 4),
         {"CallService::NotifyRead text length 4 past the datagram of 11 bytes"}, "", ""},
        {"text of 0x80000000", Request({102, 0, 7}, 0x80000000),
         {"CallService::NotifyRead text length 2147483648 past the datagram of 11 bytes"}, "", ""},
        {"argument missing", Request({102, 0}), {need}, "", ""},
        {"light argument short", Request({104, 0, 3}),
         {"CallService::DispatchCommand code 104 needs 2 argument bytes, got 1"}, "", ""},
        {"unknown code", Request({0xE7, 0x03, 1, 2, 3}), {}, "", ""},
        {"channel volume short", Request({0x26, 0x02, 0, 0, 0, 0}),
         {"CallService::DispatchCommand code 550 needs 5 argument bytes, got 4"}, "", ""},
    };
    // Each case starts from an empty board record and its own captured stdout, so its call and
    // printed text are checked in isolation.
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_board.clear();
        }
        testing::internal::CaptureStdout();
        const std::vector<std::string> lines = LinesFor(client, c.datagram);
        EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout()) << c.name;
        EXPECT_EQ(c.lines, lines) << c.name;
        EXPECT_EQ(c.board.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.board},
                  Board())
            << c.name;
    }
}

// With nothing discovered, the volume and microphone codes log "device null", while codes 102, 103
// and 104 log nothing.
TEST_F(CallServiceTest, MissingAdaptersAreLoggedForVolumeAndMicrophoneOnly) {
    OpenMachine machine(RecordingKinds());  // nothing discovered
    ASSERT_TRUE(CallService::Get().Run());
    Client client(root + "/tmp/caller.test");
    const std::vector<std::string> device_null = {"device null"};
    EXPECT_EQ(device_null, LinesFor(client, Request({0x26, 0x02, 1, 0, 0, 0, 50})));
    EXPECT_EQ(device_null, LinesFor(client, Request({0xD0, 0x07, 1})));
    EXPECT_EQ(device_null, LinesFor(client, Request({0xD1, 0x07, 1})));
    EXPECT_EQ(device_null, LinesFor(client, Request({0xD2, 0x07, 1, 1, 0})));
    EXPECT_TRUE(LinesFor(client, Request({102, 0, 1})).empty());
    EXPECT_TRUE(LinesFor(client, Request({103, 0, 1, 2, 3, 4, 5, 6})).empty());
    EXPECT_TRUE(LinesFor(client, Request({104, 0, 1, 2})).empty());
}

TEST_F(CallServiceTest, DiscoveryToTheClientKeysToTheDefaultPeer) {
    OpenMachine machine(RecordingKinds());
    ASSERT_TRUE(CallService::Get().Run());
    Client client(root + "/tmp/caller.test");
    Client peer(peer_path);

    // Code 0 registers the sender; each discovery answer then reaches it as 102 bytes.
    LinesFor(client, Request({0, 0}));
    TevDevProtocol::NotifyQueryDevice record = {};
    strcpy(record.product_id, "Riredi-RE-000-000");
    strcpy(record.version, "V2.1");
    strcpy(record.date, "2026-02-01");
    machine.NotifyQueryDevice(&record, 160);
    // The answer is 110 bytes: a zeroed header, six zero bytes, then zero-terminated strings
    // starting at offsets 14, 46 and 78.
    const Bytes answer = client.Receive();
    ASSERT_EQ(8u + 102u, answer.size());
    EXPECT_EQ(Bytes(8, 0), Bytes(answer.begin(), answer.begin() + 8));
    EXPECT_EQ(Bytes({0, 0, 0, 0, 0, 0}), Bytes(answer.begin() + 8, answer.begin() + 14));
    EXPECT_EQ("Riredi-RE-000-000", std::string(reinterpret_cast<const char*>(&answer[14])));
    EXPECT_EQ("V2.1", std::string(reinterpret_cast<const char*>(&answer[46])));
    EXPECT_EQ("2026-02-01", std::string(reinterpret_cast<const char*>(&answer[78])));
    // The board's version answers follow as records of their own.
    machine.GetOmapl138()->NotifyGetVersion(::DeviceEffectorOmapL138::VersionDSP, "D3");
    const Bytes version = client.Receive();
    ASSERT_EQ(8u + 102u, version.size());
    EXPECT_EQ("DSP", std::string(reinterpret_cast<const char*>(&version[14])));
    EXPECT_EQ("D3", std::string(reinterpret_cast<const char*>(&version[46])));

    // A key press goes to the default peer, not to the registered client.
    const Bytes key = {0x01, 0x02, 1, 5};
    // The remote is found by its type among the machine's devices, so the test does not depend on
    // where it sits in the list.
    std::shared_ptr<TevDevice::Device> remote;
    for (const auto& device : *machine.GetDevices())
        if (dynamic_cast<::DeviceRemoteControl*>(device.get()) != nullptr)
            remote = device;
    ASSERT_TRUE(remote);
    remote->DispatchNotify({0, 128}, key.data(), key.size());
    // The key message arrives wrapped in a header with a text length of zero, and it goes to
    // peer_path rather than to the client registered by code 0.
    EXPECT_EQ(Request({0xF4, 0x01, 1, 5, 0x02, 0x01}), peer.Receive());
    // A short wait confirms that nothing further reached the registered client.
    EXPECT_TRUE(client.Receive(100).empty());
}

TEST_F(CallServiceTest, SendsFailWithoutAListenerAndNeverBlock) {
    ASSERT_TRUE(CallService::Get().Run());
    const unsigned char key[] = {0xF4, 0x01, 1, 5, 2, 1};
    testing::internal::CaptureStderr();
    // With no socket at the peer path, the write returns -1999 and reports the failure both on
    // stderr and in the log.
    EXPECT_EQ(-1999, CallService::Get().Write(key, sizeof(key), nullptr));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("un socket write failed: "));
    EXPECT_NE(std::string::npos, LogText().find("un socket write failed: "));
    // A null message returns -2000, a code distinct from that of a failed send.
    EXPECT_EQ(-2000, CallService::Get().Write(nullptr, 6, nullptr));

    // A peer that never reads: once its queue is full, sends fail at once instead of waiting.
    Client peer(peer_path);
    testing::internal::CaptureStderr();
    int result = 0;
    // Keeps writing until a send fails. Since the peer never reads, its queue fills and the next
    // send returns -1999 at once instead of blocking; the 100000 cap ends the loop if that never
    // happens.
    for (int i = 0; i < 100000 && result == 0; ++i)
        result = CallService::Get().Write(key, sizeof(key), nullptr);
    // The captured stderr is discarded here; only the result code is checked.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1999, result);
}

TEST_F(CallServiceTest, SocketFileAtStartAndClose) {
    // A stale file from an earlier run does not stop the start.
    { std::ofstream stale(service_path); }
    ASSERT_TRUE(CallService::Get().Run());
    struct stat info;
    ASSERT_EQ(0, stat(service_path.c_str(), &info));
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_FALSE(CallService::Get().Run());  // already listening
    // Close wakes the waiting reader and removes the file; the service starts again.
    CallService::Get().Close();
    // A failing stat shows that Close removed the socket file.
    EXPECT_NE(0, stat(service_path.c_str(), &info));
    ASSERT_TRUE(CallService::Get().Run());
    Client client(root + "/tmp/caller.test");
    // After the restart, code 0xE7,0x03 (999) logs nothing, and the marker's read line shows the
    // new reader is taking datagrams.
    EXPECT_TRUE(LinesFor(client, Request({0xE7, 0x03})).empty());
    CallService::Get().Close();
    EXPECT_NE(0, stat(service_path.c_str(), &info));
}

TEST_F(CallServiceTest, BindFailureIsReported) {
    // Removing root/tmp leaves no directory for the socket path, so bind fails.
    std::filesystem::remove_all(root + "/tmp");  // no directory for the socket
    testing::internal::CaptureStderr();
    EXPECT_FALSE(CallService::Get().Run());
    // An rfind at position 0 checks that stderr begins with this text.
    EXPECT_EQ(0u, testing::internal::GetCapturedStderr().rfind("bind failed: ", 0));
}

}  // namespace
