/*
 * Runs the vdctl tool as a child process against a CommandService opened in a private network
 * namespace. EchoMachine is the service's sink: it answers the state request and echoes each
 * dispatched request, so every request produces a line that vdctl prints. The tests check that
 * printed output, the attachments the machine received and vdctl's exit status.
 */
#include <gtest/gtest.h>
#include <json/json.h>
#include <limits.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "NetNamespace.h"
#include "VirtualDevice/src/CommandService.h"

namespace {

// Answers "state" with a reply and an attachment that tells what the request carried.
class EchoMachine : public CommandSink {
public:
    explicit EchoMachine(CommandService* service) : m_service(service) {}
    void SetSocket(int socket) override { m_socket = socket; }
    // The error text is ignored, so the reply never carries an error field.
    void ResponseState(const char*) override {
        Json::Value reply;
        reply["module"] = "basic";
        reply["command"] = "state";
        reply["state"] = 0;
        m_service->Write(m_socket, &reply, nullptr, 0);
    }
    void DispatchModule(const void* request, const void* data, size_t size) override {
        const Json::Value& value = *static_cast<const Json::Value*>(request);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // "-" marks a request that came without an attachment, so the recorded list shows
            // which request carried one.
            m_attachments.push_back(data ? std::string(static_cast<const char*>(data), size) : "-");
        }
        Json::Value reply;
        reply["module"] = "basic";
        // Copying the command from the request makes each printed reply show which request it
        // answers, e.g. "one" or "two".
        reply["command"] = value["command"];
        m_service->Write(m_socket, &reply, data ? data : nullptr, size);
    }
    std::vector<std::string> Attachments() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_attachments;
    }

private:
    CommandService* m_service;
    int m_socket = -1;  // server thread only
    std::mutex m_lock;
    std::vector<std::string> m_attachments;
};

// readlink does not add a terminating NUL, so only n bytes are kept. If readlink fails, n is -1
// and the path is empty; rfind then returns npos, npos + 1 wraps to 0, and the result is the bare
// name "vdctl".
std::string Vdctl() {
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + "vdctl";
}

// Runs vdctl with the arguments (already quoted for the shell); returns its exit status.
int RunVdctl(const std::string& arguments, std::string* output) {
    // Standard error is discarded, so only vdctl's standard output is compared.
    FILE* pipe = popen((Vdctl() + " " + arguments + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return -1;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        output->append(chunk, n);
    int status = pclose(pipe);
    // Returns -1 when popen fails or vdctl ends without a normal exit, so it cannot be confused
    // with the tool's own codes 0 to 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class VdctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vdtest::EnterPrivateNetNamespace());
        m_service.SetSink(&m_machine);
        // Open returns 0 on success; OpenCloseAndOpenAgain shows it returns 1 when the service is
        // already open.
        ASSERT_EQ(m_service.Open(), 0);
    }
    void TearDown() override { m_service.Close(); }  // before the machine goes
    CommandService m_service;
    EchoMachine m_machine{&m_service};
};

TEST_F(VdctlTest, SendsRequestsAndPrintsReplies) {
    // mkstemp replaces the six X characters in place, so path names the file it created.
    char path[] = "/tmp/vdctlXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "\x01\x02\x03", 3), 3);
    close(fd);

    std::string output;
    // With -n 3, vdctl waits for three messages: the state reply every client gets first, then one
    // echo for each request. The attachment travels with the second request only, as the expected
    // attachments show.
    EXPECT_EQ(RunVdctl(std::string("-n 3 -a ") + path +
                           " '{\"module\":\"basic\",\"command\":\"one\"}'"
                           " '{\"module\":\"basic\",\"command\":\"two\"}'",
                       &output),
              0);
    unlink(path);
    // The last line appears because the echoed reply to the second request carries the same three
    // bytes back.
    EXPECT_EQ(output,
              "{\"command\":\"state\",\"module\":\"basic\",\"state\":0}\n"
              "{\"command\":\"one\",\"module\":\"basic\"}\n"
              "{\"command\":\"two\",\"module\":\"basic\"}\n"
              "attachment 3 bytes\n");
    EXPECT_EQ(m_machine.Attachments(), (std::vector<std::string>{"-", "\x01\x02\x03"}));
}

TEST_F(VdctlTest, ExactTextLengthAndSecondHost) {
    std::string output;
    EXPECT_EQ(RunVdctl("-x -n 2 -b 127.0.0.2 '{\"module\":\"basic\",\"command\":\"x\"}'", &output),
              0);
    EXPECT_EQ(output,
              "{\"command\":\"state\",\"module\":\"basic\",\"state\":0}\n"
              "{\"command\":\"x\",\"module\":\"basic\"}\n");
}

TEST_F(VdctlTest, ExitStatusTellsWhatHappened) {
    std::string output;
    EXPECT_EQ(RunVdctl("-p 11088 '{}'", &output), 1);     // nothing listens there
    EXPECT_EQ(RunVdctl("-n 5 -t 100 '{}'", &output), 3);  // fewer messages than asked
    EXPECT_EQ(RunVdctl("--port 0 '{}'", &output), 2);     // bad usage
    EXPECT_EQ(RunVdctl("--help", &output), 0);
    EXPECT_NE(output.find("Usage: vdctl"), std::string::npos);
}

}  // namespace
