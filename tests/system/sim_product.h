#pragma once

// The simulated product for system tests: the real virtual_device binary and the vdsim module
// simulator, both from this build (so the sanitized builds test the sanitized binaries), in a
// sandbox root of their own, inside the test process's private network namespace.
//
// vdsim's log feed ("watch" on its control socket) is collected from before the service starts,
// so a test can wait for any frame or event of the run with a deadline instead of sleeping.

#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/un.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommandClient.h"
#include "NetNamespace.h"
#include "WaitUntil.h"

namespace simsys {

// Deadline of every wait for an event; generous so a loaded machine or a sanitizer does not fail
// a test. Never a measure of speed.
constexpr int kDeadlineMs = 30000;

// A program of this build (next to the test executable).
std::string BinaryPath(const std::string& name);

// A child process whose standard output and error go to one file.
class Child {
public:
    ~Child() { Stop(); }
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::string& output);
    bool Alive();
    // SIGTERM, then SIGKILL after the deadline; returns the wait status, or -1 if none ran.
    int Stop();
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

struct VdctlRun {
    int status = -1;  // exit code, -1 when it did not end normally
    std::vector<std::string> lines;
};

// vdsim's log time of a line ("[    12.345] ..."), in seconds; -1 when it has none.
double LineTime(const std::string& line);

class SimulatedProduct {
public:
    SimulatedProduct() = default;
    ~SimulatedProduct();
    SimulatedProduct(const SimulatedProduct&) = delete;
    SimulatedProduct& operator=(const SimulatedProduct&) = delete;

    // Sandbox with the sample configuration (vdsim write-config), vdsim with `vdsimArgs`, its
    // log feed, then the service; returns once the command service listens and the modules
    // acknowledged the whole configuration.
    // `beforeService` runs once the sandbox root exists, before the service starts (to put more
    // of the product's nodes there, such as the USB gadget's endpoints).
    ::testing::AssertionResult Start(
        const std::vector<std::string>& vdsimArgs = {},
        const std::function<void(const std::string& root)>& beforeService = {});
    // The same without the service: the sandbox, vdsim and its log feed.
    ::testing::AssertionResult StartModules(const std::vector<std::string>& vdsimArgs);
    // After StartModules: the service, returning once its command service listens (no wait for
    // the configuration upload). LaunchService only starts the process.
    ::testing::AssertionResult StartService();
    ::testing::AssertionResult LaunchService();
    // After LaunchService: waits until the command service listens (fails when the service
    // ended or `ms` passed).
    ::testing::AssertionResult WaitCommandService(int ms = kDeadlineMs);
    // Whether port 11087 is listened on in this namespace now.
    static bool CommandServiceListens();
    // Waits for `text` in the service's application log.
    bool WaitServiceLog(const std::string& text, int ms = kDeadlineMs);
    // Waits for the service to end by itself: the code it returned from main (as the signed char
    // it was: exit(-1) is -1), kKilled when a signal ended it, or kStillRunning. A service that
    // ended here is not counted as a crash by Healthy().
    static constexpr int kStillRunning = -1000;
    static constexpr int kKilled = -1001;
    int WaitServiceExit(int ms = kDeadlineMs);

    const std::string& Root() const { return m_root; }
    // A file below the sandbox root by its product path ("/userdata/..."): read, or replaced.
    std::string ReadFile(const std::string& productPath);
    bool WriteFile(const std::string& productPath, const std::string& bytes);
    // Replaces the stored configuration (before StartService).
    bool WriteConfig(const std::string& bytes);
    // Today's file of a dated log directory ("/userdata/vorn/logs/virtual_device").
    std::string ReadDatedLog(const std::string& directory);
    // The service's standard output and error so far, and a wait for `text` to appear on them.
    std::string ServiceOutput();
    bool WaitServiceOutput(const std::string& text, int ms = kDeadlineMs);
    // The service's application log so far (all days).
    std::string ServiceLog();

    // One control command to vdsim; its answer line.
    std::string Ctl(const std::string& command);

    // Index of the first of vdsim's log lines from `from` on that the ECMAScript regular
    // expression finds, waiting up to `ms` for it; -1 when none came.
    long WaitLine(const std::string& pattern, size_t from = 0, int ms = kDeadlineMs);
    // Waits until `count` lines from `from` on match; their indices (fewer on timeout).
    std::vector<size_t> WaitLines(const std::string& pattern, size_t count, size_t from = 0,
                                  int ms = kDeadlineMs);
    size_t LineCount();
    std::string Line(size_t index);
    // How many of the lines so far, from `from` on, match; no waiting.
    size_t CountLines(const std::string& pattern, size_t from = 0);

    // The client program, in this namespace; output lines as printed.
    VdctlRun Vdctl(const std::vector<std::string>& args, int ms = kDeadlineMs);
    // The call-service client program on this sandbox (--root given); output lines as printed.
    VdctlRun Vdcall(const std::vector<std::string>& args, int ms = kDeadlineMs);
    // The call service's socket paths in this sandbox.
    std::string CallServicePath() const { return m_root + "/tmp/tev.virtual_device.caller.service"; }
    std::string CallPeerPath() const { return m_root + "/tmp/tev.virtual_device.caller.client"; }

    // Both processes still run and neither printed a sanitizer report.
    ::testing::AssertionResult Healthy();
    // Stops both; the service must still have been running (it never exits by itself).
    ::testing::AssertionResult Stop();
    // Sends `signal` to the service and waits for it to end: as WaitServiceExit.
    int SignalService(int signal, int ms = kDeadlineMs);
    pid_t ServicePid() const { return m_service.Pid(); }

private:
    VdctlRun RunTool(const std::string& name, const std::vector<std::string>& args, int ms);
    void Watch(int fd);
    std::string ReadOutput(const std::string& name);

    std::string m_root;
    Child m_vdsim;
    Child m_service;
    bool m_service_started = false;
    int m_watch_fd = -1;
    std::thread m_watcher;
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::vector<std::string> m_lines;
    bool m_stopped = false;
};

// The product's network in the test's namespace: a veth pair, the board's end kBoardLink with
// kBoardAddress/24 and the app's end kAppLink with kAppAddress/24, both up.
constexpr const char* kBoardLink = "vd-board";
constexpr const char* kAppLink = "vd-app";
constexpr const char* kBoardAddress = "10.87.9.1";
constexpr const char* kAppAddress = "10.87.9.2";
::testing::AssertionResult AddNetwork();

// Every system test: its own network namespace (the service binds 11087 there), its own
// simulated product, and a check at the end that neither process crashed or reported a
// sanitizer error.
class SimSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vdtest::EnterPrivateNetNamespace());
        if (WithNetwork()) {
            ASSERT_TRUE(AddNetwork());
        }
    }
    // The service's multicast DNS responder needs an IPv4 interface besides loopback before
    // the command service starts: every test has one unless it says otherwise.
    virtual bool WithNetwork() const { return true; }
    void TearDown() override { EXPECT_TRUE(product.Stop()); }

    // The product, and `client` connected with its state reply read.
    ::testing::AssertionResult StartAndConnect() {
        ::testing::AssertionResult started = product.Start();
        if (!started)
            return started;
        if (!client.Connect() || !client.WaitFor("state", nullptr, nullptr, kDeadlineMs))
            return ::testing::AssertionFailure() << "no state reply to the first client";
        return ::testing::AssertionSuccess();
    }

    SimulatedProduct product;
    vdtest::CommandClient client;
};

// A call-service client: a datagram socket bound to `path` (removed again at the end).
class CallClient {
public:
    explicit CallClient(const std::string& path);
    ~CallClient();
    CallClient(const CallClient&) = delete;
    CallClient& operator=(const CallClient&) = delete;
    bool Bound() const { return m_fd >= 0; }
    bool Send(const std::vector<unsigned char>& datagram, const std::string& to);
    // The next datagram within `ms`; empty when none came.
    std::vector<unsigned char> Receive(int ms = kDeadlineMs);
    static sockaddr_un Address(const std::string& path);

private:
    std::string m_path;
    int m_fd = -1;
};

// A call request: the header (text length `text`, no text) and `payload`.
std::vector<unsigned char> CallRequest(const std::vector<unsigned char>& payload,
                                       uint32_t text = 0);

// One command message in its stream prefix, as a client sends it (no attachment).
std::string CommandMessage(const std::string& json);

// Shrinks the TCP buffers of the calling process's network namespace, so a peer that stops
// reading fills them after a few kilobytes instead of megabytes.
bool ShrinkTcpBuffers();

}  // namespace simsys
