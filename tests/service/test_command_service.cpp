#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "VirtualDevice/src/CommandService.h"

namespace {

using vdtest::ConnectTcp;
using vdtest::ReadExact;
using vdtest::ReadToEnd;
using vdtest::WaitUntil;

constexpr unsigned short kPort = CommandService::scm_port;
constexpr uint32_t kAll = CommandService::scm_length_text_all;

std::string Little32(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// A command message: reserved words, text length, text, attachment.
std::string Command(uint32_t length_text, const std::string& body) {
    return std::string(4, '\0') + Little32(length_text) + body;
}

// The command message inside its stream prefix.
std::string Framed(const std::string& message) {
    uint32_t prefix = htonl(static_cast<uint32_t>(message.size() + 4));
    return std::string(reinterpret_cast<const char*>(&prefix), 4) + message;
}

bool SendAll(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

uint32_t BigEndian32(const void* bytes) {
    uint32_t value;
    memcpy(&value, bytes, sizeof(value));
    return ntohl(value);
}

// Reads one framed message from a client socket and returns the command message inside it.
bool ReadMessage(int fd, std::string* message) {
    unsigned char prefix[4];
    if (!ReadExact(fd, prefix, 4))
        return false;
    uint32_t length = BigEndian32(prefix);
    if (length < 4)
        return false;
    message->assign(length - 4, '\0');
    return ReadExact(fd, &(*message)[0], message->size());
}

std::string Compact(const Json::Value& value) {
    return Json::FastWriter().write(value);
}

std::atomic<time_t> g_now{1000000};
time_t FakeNow() {
    return g_now.load();
}

// Stands for the application machine: records what the service asks of it and answers the
// state request as the machine does, to its reply socket.
class FakeMachine : public CommandSink {
public:
    explicit FakeMachine(CommandService* service) : m_service(service) {}

    void SetSocket(int socket) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_socket = socket;
        m_sockets.push_back(socket);
    }
    void ResponseState(const char* error) override {
        Json::Value reply;
        reply["module"] = "basic";
        reply["command"] = "state";
        reply["state"] = 0;
        if (error)
            reply["error"] = error;
        m_service->Write(Socket(), &reply, nullptr, 0);
    }
    void DispatchModule(const void* request, const void* data, size_t size) override {
        const Json::Value& value = *static_cast<const Json::Value*>(request);
        // Reads the envelope the way the machine does; requests of other shapes throw here.
        std::string module = value["module"].asString();
        std::lock_guard<std::mutex> guard(m_lock);
        m_requests.push_back(module + " " + Compact(value));
        m_attachments.push_back(data ? std::string(static_cast<const char*>(data), size) : "-");
    }

    int Socket() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_socket;
    }
    std::vector<int> Sockets() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sockets;
    }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }
    std::vector<std::string> Attachments() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_attachments;
    }

private:
    CommandService* m_service;
    std::mutex m_lock;
    int m_socket = -1;
    std::vector<int> m_sockets;
    std::vector<std::string> m_requests;
    std::vector<std::string> m_attachments;
};

const std::string kStateRequest = R"({"module":"basic","command":"state"})";
const std::string kStateReply = "{\"command\":\"state\",\"module\":\"basic\",\"state\":0}\n";

class CommandServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vdtest::EnterPrivateNetNamespace());
        g_now = 1000000;
        m_service.SetClock(FakeNow);
        m_service.SetSink(&m_machine);
        ASSERT_EQ(m_service.Open(), 0);
    }
    void TearDown() override {
        m_service.Close();
        for (int fd : m_clients)
            close(fd);
    }

    // Connects from the given local address and reads the state reply every accepted client
    // gets first. Returns the client descriptor.
    int ConnectAccepted(const char* local = "127.0.0.1") {
        int fd = ConnectTcp("127.0.0.1", kPort, local);
        EXPECT_GE(fd, 0);
        m_clients.push_back(fd);
        std::string message;
        EXPECT_TRUE(ReadMessage(fd, &message));
        EXPECT_EQ(message, Command(kAll, kStateReply));
        return fd;
    }

    // Sends messages and waits until the machine has seen the given number of requests in all.
    void SendRequests(int fd, const std::string& messages, size_t total) {
        ASSERT_TRUE(SendAll(fd, messages));
        ASSERT_TRUE(WaitUntil([&] { return m_machine.Requests().size() >= total; }));
        EXPECT_EQ(m_machine.Requests().size(), total);
    }

    CommandService m_service;
    FakeMachine m_machine{&m_service};
    std::vector<int> m_clients;
};

TEST(CommandServiceMessage, SplitByTextLength) {
    struct Row {
        const char* name;
        std::string message;
        bool valid;
        std::string text;
        const char* attachment;  // null: the message has no attachment
    } rows[] = {
        {"all text", Command(kAll, "{}"), true, "{}", nullptr},
        {"all text, empty", Command(kAll, ""), true, "", nullptr},
        {"no text", Command(0, "abc"), true, "", "abc"},
        {"no text, nothing", Command(0, ""), true, "", ""},
        {"exact, 3 attached", Command(2, "{}xyz"), true, "{}", "xyz"},
        {"exact, nothing attached", Command(5, "{\"a\"}"), true, "{\"a\"}", ""},
        {"text past the end", Command(6, "{}xyz"), false, "", nullptr},
        {"text far past the end", Command(0xFFFFFFFE, "{}"), false, "", nullptr},
        {"header cut short", std::string(7, '\0'), false, "", nullptr},
    };
    for (const Row& row : rows) {
        CommandService::Parts parts;
        ASSERT_EQ(CommandService::SplitMessage(row.message.data(), row.message.size(), &parts),
                  row.valid)
            << row.name;
        if (!row.valid)
            continue;
        EXPECT_EQ(std::string(parts.text, parts.length_text), row.text) << row.name;
        if (!row.attachment) {
            EXPECT_EQ(parts.data, nullptr) << row.name;
            EXPECT_EQ(parts.size, 0u) << row.name;
        } else {
            ASSERT_NE(parts.data, nullptr) << row.name;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(parts.data), parts.size),
                      row.attachment)
                << row.name;
        }
    }
}

TEST_F(CommandServiceTest, WriteFramesJsonAndAttachment) {
    int client = ConnectAccepted();
    const int socket = m_machine.Socket();
    Json::Value json;
    json["module"] = "basic";
    json["command"] = "state";
    json["state"] = 1;
    const std::string text = "{\"command\":\"state\",\"module\":\"basic\",\"state\":1}\n";

    EXPECT_EQ(m_service.Write(socket, &json, nullptr, 0), 0);
    EXPECT_EQ(m_service.Write(socket, &json, "\x01\x02\x03", 3), 0);
    EXPECT_EQ(m_service.Write(socket, nullptr, "\xAA\xBB", 2), 0);
    EXPECT_EQ(m_service.Write(socket, nullptr, nullptr, 0), CommandService::scm_error_nothing);
    EXPECT_EQ(m_service.Write(socket, &json, "", 0), 0);

    const std::string expected =
        Framed(Command(kAll, text)) + Framed(Command(text.size(), text + "\x01\x02\x03")) +
        Framed(Command(0, "\xAA\xBB")) + Framed(Command(text.size(), text));
    std::string received(expected.size(), '\0');
    ASSERT_TRUE(ReadExact(client, &received[0], received.size()));
    EXPECT_EQ(received, expected);
}

TEST_F(CommandServiceTest, RequestsReachTheMachineWithTheirAttachment) {
    int client = ConnectAccepted();
    const std::string commented =
        "/* state */ {\"module\":\"basic\", // which\n \"command\":\"x\"}";
    SendRequests(
        client,
        Framed(Command(kAll, kStateRequest)) +
            Framed(Command(kStateRequest.size(), kStateRequest + std::string("\x00\x01\x02", 3))) +
            Framed(Command(kStateRequest.size(), kStateRequest)) + Framed(Command(kAll, commented)),
        4);
    const std::string state = "basic {\"command\":\"state\",\"module\":\"basic\"}\n";
    EXPECT_EQ(m_machine.Requests(),
              (std::vector<std::string>{state, state, state,
                                        "basic {\"command\":\"x\",\"module\":\"basic\"}\n"}));
    EXPECT_EQ(m_machine.Attachments(),
              (std::vector<std::string>{"-", std::string("\x00\x01\x02", 3), "-", "-"}));
}

// Bad messages are dropped one by one; the connection stays and the next request is served.
TEST_F(CommandServiceTest, BadMessagesAreDroppedAndTheConnectionKept) {
    int client = ConnectAccepted();
    const std::string rows[] = {
        Framed(Command(0, "")),                                    // header alone, no text
        Framed(Command(kAll, "")),                                 // header alone, all text
        Framed(Command(0, kStateRequest)),                         // attachment only
        Framed(std::string(7, '\0')),                              // shorter than a header
        Framed(Command(kStateRequest.size() + 1, kStateRequest)),  // text past the end
        Framed(Command(kAll, "{\"module\":")),                     // does not parse
        Framed(Command(kAll, std::string(5000, '[') + std::string(5000, ']'))),  // too deep
        Framed(Command(kAll, "[1,2]")),                                          // not an object
        Framed(Command(kAll, "7")),                                              // a scalar
        Framed(Command(kAll, "{\"module\":{\"a\":1e999999}}")),  // module not a string
    };
    std::string all;
    for (const std::string& row : rows)
        all += row;
    SendRequests(client, all + Framed(Command(kAll, kStateRequest)), 1);
    EXPECT_EQ(m_machine.Requests()[0], "basic {\"command\":\"state\",\"module\":\"basic\"}\n");

    std::string nothing;
    EXPECT_FALSE(ReadToEnd(client, &nothing, std::chrono::milliseconds(50)));
    EXPECT_TRUE(nothing.empty());  // no replies invented for dropped messages
}

// Joins writer threads however a test ends; on an early end the client's stream is cut first so
// that no writer waits for a reader that has stopped.
struct WritersJoiner {
    int client;
    std::vector<std::thread>& writers;
    void Join() {
        for (std::thread& writer : writers) {
            if (writer.joinable())
                writer.join();
        }
    }
    ~WritersJoiner() {
        shutdown(client, SHUT_RDWR);
        Join();
    }
};

// Messages written at the same time from several threads each reach the stream whole.
TEST_F(CommandServiceTest, ConcurrentWritersSendWholeUnmixedMessages) {
    int client = ConnectAccepted();
    const int socket = m_machine.Socket();
    // A send buffer smaller than most messages: they leave in several pieces.
    int small = 16384;
    ASSERT_EQ(setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    constexpr int kThreads = 4, kMessages = 50;
    auto attachment = [](int thread, int n) {
        return std::string(static_cast<size_t>((n * 7919) % 70000),
                           static_cast<char>('a' + thread));
    };

    std::vector<std::thread> writers;
    WritersJoiner joiner{client, writers};
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int n = 0; n < kMessages; ++n) {
                Json::Value json;
                json["thread"] = t;
                json["n"] = n;
                const std::string data = attachment(t, n);
                if (m_service.Write(socket, &json, data.data(), data.size()) != 0)
                    ++failures;
            }
        });
    }
    std::vector<int> next(kThreads, 0);
    for (int i = 0; i < kThreads * kMessages; ++i) {
        std::string message;
        ASSERT_TRUE(ReadMessage(client, &message)) << i;
        CommandService::Parts parts;
        ASSERT_TRUE(CommandService::SplitMessage(message.data(), message.size(), &parts));
        Json::Value json;
        ASSERT_TRUE(Json::Reader().parse(parts.text, parts.text + parts.length_text, json));
        const int t = json["thread"].asInt(), n = json["n"].asInt();
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(n, next[t]++);  // each thread's messages in its own order
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(parts.data), parts.size) ==
                    attachment(t, n))
            << "thread " << t << " message " << n;
    }
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(failures.load(), 0);
}

// A client that stops reading holds no writer for longer than the write time limit; the message
// that could not leave whole ends the connection.
TEST_F(CommandServiceTest, ClientThatStopsReadingIsCutOff) {
    m_service.SetWriteTimeout(100);
    int client = ConnectAccepted();
    const int socket = m_machine.Socket();
    const std::string data(1 << 20, 'z');
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&] {
            Json::Value json;
            json["module"] = "M5Pro";
            while (m_service.Write(socket, &json, data.data(), data.size()) == 0) {
            }
            ++failed;
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(failed.load(), 3);
    ASSERT_TRUE(WaitUntil([&] { return m_machine.Socket() == -1; }));  // closed by the server
    Json::Value json;
    EXPECT_EQ(m_service.Write(socket, &json, nullptr, 0), CommandService::scm_error_send);

    // Whatever reached the client is whole messages followed by the end of the stream.
    std::string received;
    EXPECT_TRUE(ReadToEnd(client, &received));
    size_t at = 0;
    while (received.size() - at >= 4) {
        uint32_t length = BigEndian32(received.data() + at);
        if (received.size() - at < length)
            break;
        at += length;
    }
    EXPECT_LT(received.size() - at, 4 + 8 + data.size() + 20);  // at most one cut message
}

// After a client is gone its descriptor number may be reused by anything in the process;
// nothing written for the old client may reach it.
TEST_F(CommandServiceTest, NoWriteReachesAReusedDescriptor) {
    int client = ConnectAccepted();
    const int socket = m_machine.Socket();
    close(client);
    m_clients.clear();
    ASSERT_TRUE(WaitUntil([&] { return m_machine.Socket() == -1; }));

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    ASSERT_EQ(dup2(pair[1], socket), socket);  // the number now names another connection
    Json::Value json;
    json["module"] = "basic";
    EXPECT_EQ(m_service.Write(socket, &json, nullptr, 0), CommandService::scm_error_send);
    char byte;
    EXPECT_EQ(recv(pair[0], &byte, 1, 0), -1);  // nothing arrived
    close(socket);
    close(pair[0]);
    close(pair[1]);
}

TEST_F(CommandServiceTest, OpenCloseAndOpenAgain) {
    EXPECT_EQ(m_service.Open(), 1);
    int client = ConnectAccepted();
    m_service.Close();
    EXPECT_EQ(m_machine.Socket(), -1);  // the reply socket does not outlive the server
    EXPECT_TRUE(ReadToEnd(client, nullptr));
    EXPECT_EQ(m_service.Open(), 0);
    ConnectAccepted();

    CommandService other;  // the port is taken
    EXPECT_EQ(other.Open(), -1);
}

TEST(CommandServiceNoMachine, NothingIsInventedWithoutAMachine) {
    ASSERT_TRUE(vdtest::EnterPrivateNetNamespace());
    CommandService service;
    ASSERT_EQ(service.Open(), 0);
    int client = ConnectTcp("127.0.0.1", kPort);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(SendAll(client, Framed(Command(kAll, kStateRequest))));
    std::string received;
    EXPECT_FALSE(ReadToEnd(client, &received, std::chrono::milliseconds(100)));
    EXPECT_TRUE(received.empty());
    service.Close();
    close(client);
}

// The one-client rule: a client from the address of the current client takes over at once;
// one from another address only after 120 s without connection or parsed request.
struct ClientRuleRow {
    const char* name;
    const char* request;  // sent by the first client 50 s after it connected, or null
    time_t after;         // seconds after the first client connected
    const char* address;  // of the second client
    bool takes_over;
};

class CommandServiceClientRule : public CommandServiceTest,
                                 public ::testing::WithParamInterface<ClientRuleRow> {};

TEST_P(CommandServiceClientRule, SecondClient) {
    const ClientRuleRow& row = GetParam();
    const time_t start = g_now.load();
    int first = ConnectAccepted();
    const int first_socket = m_machine.Socket();
    if (row.request) {
        g_now = start + 50;
        ASSERT_TRUE(SendAll(first, Framed(Command(kAll, row.request))));
        if (row.request != kStateRequest) {
            // Not dispatched: a good request at the connection time shows it was read.
            g_now = start;
            ASSERT_TRUE(SendAll(first, Framed(Command(kAll, kStateRequest))));
        }
        ASSERT_TRUE(WaitUntil([&] { return m_machine.Requests().size() == 1; }));
    }
    g_now = start + row.after;

    int second = ConnectTcp("127.0.0.1", kPort, row.address);
    ASSERT_GE(second, 0);
    m_clients.push_back(second);
    if (row.takes_over) {
        std::string message;
        ASSERT_TRUE(ReadMessage(second, &message));
        EXPECT_EQ(message, Command(kAll, kStateReply));  // the state reply comes first
        EXPECT_TRUE(ReadToEnd(first, nullptr));          // the first client sees the end
        ASSERT_EQ(m_machine.Sockets().size(), 2u);
        EXPECT_NE(m_machine.Sockets()[1], first_socket);
        EXPECT_EQ(m_machine.Socket(), m_machine.Sockets()[1]);  // not reset by the old close
    } else {
        std::string received;
        EXPECT_TRUE(ReadToEnd(second, &received));
        EXPECT_TRUE(received.empty());  // a refused client receives nothing
        EXPECT_EQ(m_machine.Sockets(), std::vector<int>{first_socket});
        // The first client is still served.
        g_now = start + row.after + 1;
        const size_t seen = m_machine.Requests().size();
        SendRequests(first, Framed(Command(kAll, kStateRequest)), seen + 1);
    }
}

const char* const kBadRequest = "{\"module\":";

INSTANTIATE_TEST_SUITE_P(
    Rows, CommandServiceClientRule,
    ::testing::Values(
        ClientRuleRow{"SameAddressAtOnce", nullptr, 0, "127.0.0.1", true},
        ClientRuleRow{"OtherAddressAtOnce", nullptr, 0, "127.0.0.2", false},
        ClientRuleRow{"OtherAddressAt119s", nullptr, 119, "127.0.0.2", false},
        ClientRuleRow{"OtherAddressAt120s", nullptr, 120, "127.0.0.2", true},
        ClientRuleRow{"At119sAfterARequest", kStateRequest.c_str(), 50 + 119, "127.0.0.2", false},
        ClientRuleRow{"At120sAfterARequest", kStateRequest.c_str(), 50 + 120, "127.0.0.2", true},
        ClientRuleRow{"BadRequestDoesNotCount", kBadRequest, 120, "127.0.0.2", true}),
    [](const ::testing::TestParamInfo<ClientRuleRow>& info) { return info.param.name; });

}  // namespace
