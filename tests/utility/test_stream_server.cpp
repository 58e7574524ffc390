/*
 * Exercises StreamServer over loopback TCP and Unix socket pairs. A fixture listens on a fixed
 * port. A Recorder hands the server its three callbacks and keeps, under one mutex, every socket
 * and message they report, because they run on the server's thread while the test thread reads
 * them. Clients frame each body with a 4-byte big-endian length that counts itself, and WaitUntil
 * polls the Recorder until the expected callbacks have happened. Tests compare delivered bodies,
 * reported socket numbers and the body address passed to Read. The static Write, Shutdown and
 * Listen paths are also called directly.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "NetNamespace.h"
#include "UtilityTool/StreamServer.h"

namespace {

using UtilityTool::StreamServer;
using vdtest::ConnectTcp;
using vdtest::ReadExact;
using vdtest::ReadToEnd;
using vdtest::WaitUntil;

// Fixed port of every fixture server; ListenFailures holds the next port up with its own socket.
constexpr unsigned short kPort = 11087;

// Four bytes of length in network order: Prefix(7) is 00 00 00 07.
std::string Prefix(uint32_t length) {
    uint32_t network = htonl(length);
    return std::string(reinterpret_cast<const char*>(&network), 4);
}

// The prefix counts itself, so a 3-byte body gets prefix 7 and an n-byte body goes out as n + 4
// bytes.
std::string Framed(const std::string& body) {
    return Prefix(body.size() + 4) + body;
}

// True only when one send call takes every byte; MSG_NOSIGNAL turns a closed peer into a failed
// send rather than a SIGPIPE that would end the test process.
bool SendAll(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What the server reported through its callbacks, in order.
class Recorder {
public:
    // One Read call: the server socket, a copy of the body, and the address the server passed,
    // kept only to compare whether two calls used the same buffer.
    struct Message {
        int socket;
        std::string body;
        const void* where;
    };

    // Each lambda captures this; the fixture declares m_recorder before m_server, so the recorder
    // is built before the server and destroyed after it. The value returned decides whether the
    // new connection is kept.
    StreamServer::Established Established() {
        return [this](int socket, unsigned int) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_established.push_back(socket);
            return m_accept;
        };
    }
    StreamServer::Closed Closed() {
        return [this](int socket) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_closed.push_back(socket);
        };
    }
    // The body is copied because the server reuses its buffer for later messages; returning false
    // drops the connection after this message.
    StreamServer::Read Read() {
        return [this](int socket, const void* body, size_t size) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_messages.push_back({socket, std::string(static_cast<const char*>(body), size), body});
            return m_keep;
        };
    }

    void SetAccept(bool accept) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_accept = accept;
    }
    void SetKeep(bool keep) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_keep = keep;
    }
    // Returns a copy so the test thread can inspect it without holding the lock while the server
    // thread appends.
    std::vector<int> EstablishedSockets() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_established;
    }
    std::vector<int> ClosedSockets() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_closed;
    }
    std::vector<Message> Messages() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_messages;
    }
    size_t CountMessages() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_messages.size();
    }

private:
    // Guards every field below against the server thread writing while the test thread reads.
    std::mutex m_lock;
    bool m_accept = true;
    bool m_keep = true;
    std::vector<int> m_established;
    std::vector<int> m_closed;
    std::vector<Message> m_messages;
};

class StreamServerTest : public ::testing::Test {
protected:
    // The test stops before its body if the namespace cannot be entered or Listen on kPort with
    // backlog 10 does not return 0.
    void SetUp() override {
        ASSERT_TRUE(vdtest::EnterPrivateNetNamespace());
        ASSERT_EQ(m_server.Listen(kPort, 10), 0);
    }
    void TearDown() override {
        m_server.Close();
        for (int fd : m_clients)
            close(fd);
    }

    // Connects a client and returns it with the server's socket for it.
    int Connect(int* server_socket = nullptr) {
        // Counting before connecting lets the wait notice this connection; back() then names it
        // only because connections are made one at a time.
        size_t before = m_recorder.EstablishedSockets().size();
        int fd = ConnectTcp("127.0.0.1", kPort);
        // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_GE(fd, 0);
        m_clients.push_back(fd);
        EXPECT_TRUE(WaitUntil([&] { return m_recorder.EstablishedSockets().size() > before; }));
        if (server_socket)
            *server_socket = m_recorder.EstablishedSockets().back();
        return fd;
    }

    Recorder m_recorder;
    StreamServer m_server{m_recorder.Established(), m_recorder.Closed(), m_recorder.Read()};
    std::vector<int> m_clients;
};

// Sends the bytes and waits until the server thread has taken them out of its socket, so that
// every piece is received on its own.
void SendAndDrain(int client, int server_socket, const std::string& bytes) {
    // The server socket number works here because server and test share one process and descriptor
    // table; SIOCOUTQ gives bytes still queued on the client, FIONREAD bytes waiting on the server
    // socket, and both zero means the server has read everything.
    ASSERT_TRUE(SendAll(client, bytes));
    ASSERT_TRUE(WaitUntil([&] {
        int unsent = 0, unread = 0;
        ioctl(client, SIOCOUTQ, &unsent);
        ioctl(server_socket, FIONREAD, &unread);
        return unsent == 0 && unread == 0;
    }));
}

TEST_F(StreamServerTest, StreamFramingByteForByte) {
    int server_socket;
    int client = Connect(&server_socket);
    // Prefix 7 is 4 for itself plus 3 for abc.
    ASSERT_TRUE(SendAll(client, std::string("\x00\x00\x00\x07"
                                            "abc",
                                            7)));
    ASSERT_TRUE(WaitUntil([&] { return m_recorder.CountMessages() == 1; }));
    EXPECT_EQ(m_recorder.Messages()[0].body, "abc");
    EXPECT_EQ(m_recorder.Messages()[0].socket, server_socket);

    // Write frames what it is given: 3 body bytes go out as 7, and an empty write still sends a
    // bare prefix of 4, so the client reads 11 bytes in all.
    EXPECT_EQ(StreamServer::Write(server_socket, "xyz", 3), 3);
    EXPECT_EQ(StreamServer::Write(server_socket, nullptr, 0), 0);
    char received[11];
    ASSERT_TRUE(ReadExact(client, received, sizeof(received)));
    EXPECT_EQ(std::string(received, sizeof(received)), std::string("\x00\x00\x00\x07xyz"
                                                                   "\x00\x00\x00\x04",
                                                                   11));
}

TEST_F(StreamServerTest, MessageAssembledFromSingleBytesAndPieces) {
    int server_socket;
    int client = Connect(&server_socket);
    // 17 bytes: a prefix of 00 00 00 11 and 13 body bytes.
    const std::string message = Framed("hello, module");
    // The prefix arrives one byte per read, then 5 body bytes; each piece is drained before the
    // next, and no message may appear until the last 8 bytes arrive.
    for (size_t i = 0; i < 4; ++i)
        SendAndDrain(client, server_socket, message.substr(i, 1));
    SendAndDrain(client, server_socket, message.substr(4, 5));
    EXPECT_EQ(m_recorder.CountMessages(), 0u);
    SendAndDrain(client, server_socket, message.substr(9));
    ASSERT_TRUE(WaitUntil([&] { return m_recorder.CountMessages() == 1; }));
    EXPECT_EQ(m_recorder.Messages()[0].body, "hello, module");
}

TEST_F(StreamServerTest, TwoMessagesInOneSegmentAreBothDelivered) {
    int client = Connect();
    // Both frames leave in one send, so the server has to split them at the prefix boundary.
    ASSERT_TRUE(SendAll(client, Framed("first") + Framed("second")));
    ASSERT_TRUE(WaitUntil([&] { return m_recorder.CountMessages() == 2; }));
    EXPECT_EQ(m_recorder.Messages()[0].body, "first");
    EXPECT_EQ(m_recorder.Messages()[1].body, "second");
}

// The buffer grows to the largest message and is kept for smaller ones.
TEST_F(StreamServerTest, BufferGrowsAndIsReused) {
    int client = Connect();
    // Framed sizes are 10, 100, 10, 304 and 64.
    const std::vector<std::string> bodies = {std::string(6, 'a'), std::string(96, 'b'),
                                             std::string(6, 'c'), std::string(300, 'd'),
                                             std::string(60, 'e')};
    for (const std::string& body : bodies)
        ASSERT_TRUE(SendAll(client, Framed(body)));
    ASSERT_TRUE(WaitUntil([&] { return m_recorder.CountMessages() == bodies.size(); }));
    std::vector<Recorder::Message> messages = m_recorder.Messages();
    for (size_t i = 0; i < bodies.size(); ++i)
        EXPECT_EQ(messages[i].body, bodies[i]) << i;
    EXPECT_EQ(messages[2].where, messages[1].where);  // 10 after 100: no new buffer
    // The fifth message, 64 bytes framed, is smaller than the 304 before it, so the same address
    // is expected again.
    EXPECT_EQ(messages[4].where, messages[3].where);
}

// A prefix that cannot count itself, announces an empty body or more than the largest message
// closes the connection as a peer close does; nothing is delivered.
TEST_F(StreamServerTest, PrefixOutOfRangeClosesTheConnection) {
    // 0 and 3 are smaller than the prefix itself, 4 announces an empty body, and the last two
    // exceed scm_max_size_message.
    const uint32_t prefixes[] = {0, 3, 4, StreamServer::scm_max_size_message + 1, 0xFFFFFFFF};
    for (uint32_t prefix : prefixes) {
        const size_t closed_before = m_recorder.ClosedSockets().size();
        int server_socket;
        // Each prefix gets a fresh connection, since the one before it has been closed.
        int client = Connect(&server_socket);
        ASSERT_TRUE(SendAll(client, Prefix(prefix) + "body"));
        EXPECT_TRUE(ReadToEnd(client, nullptr)) << prefix;
        ASSERT_TRUE(WaitUntil([&] { return m_recorder.ClosedSockets().size() > closed_before; }))
            << prefix;
        EXPECT_EQ(m_recorder.ClosedSockets().back(), server_socket);
    }
    // Checked once after all five prefixes: none of them may reach Read.
    EXPECT_EQ(m_recorder.CountMessages(), 0u);
}

TEST_F(StreamServerTest, LargestMessageIsDelivered) {
    int client = Connect();
    // Body of the maximum minus 4, so the framed message is exactly scm_max_size_message bytes; i
    // * 7 varies the bytes so a shifted or repeated chunk would not compare equal.
    std::string body(StreamServer::scm_max_size_message - 4, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(SendAll(client, Framed(body)));
    ASSERT_TRUE(WaitUntil([&] { return m_recorder.CountMessages() == 1; }));
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing the whole body.
    EXPECT_TRUE(m_recorder.Messages()[0].body == body);
}

// Clients that stop inside a message (right after the prefix, or inside the body) hold up
// neither other connections nor new clients.
TEST_F(StreamServerTest, StalledPartialClientsDoNotStallTheServer) {
    // 104 bytes: 4 of prefix, so the 14 bytes sent below stop 10 bytes into the body.
    const std::string slow = Framed(std::string(100, 's'));
    int after_prefix = Connect();
    ASSERT_TRUE(SendAll(after_prefix, slow.substr(0, 4)));
    int inside_body = Connect();
    ASSERT_TRUE(SendAll(inside_body, slow.substr(0, 14)));

    int other = Connect();
    ASSERT_TRUE(SendAll(other, Framed("other")));
    ASSERT_TRUE(WaitUntil([&] { return m_recorder.CountMessages() == 1; }));
    EXPECT_EQ(m_recorder.Messages()[0].body, "other");
    Connect();  // a new client is still accepted

    // Completing both stalled messages delivers them; both bodies are equal, so their order does
    // not matter.
    ASSERT_TRUE(SendAll(after_prefix, slow.substr(4)));
    ASSERT_TRUE(SendAll(inside_body, slow.substr(14)));
    ASSERT_TRUE(WaitUntil([&] { return m_recorder.CountMessages() == 3; }));
    EXPECT_EQ(m_recorder.Messages()[1].body, std::string(100, 's'));
    EXPECT_EQ(m_recorder.Messages()[2].body, std::string(100, 's'));
}

TEST_F(StreamServerTest, RefusedConnectionIsClosedWithoutClosedCallback) {
    // Set before connecting, so Established returns false for this connection.
    m_recorder.SetAccept(false);
    int client = ConnectTcp("127.0.0.1", kPort);
    ASSERT_GE(client, 0);
    m_clients.push_back(client);
    // The result is ignored because the server may already have dropped the connection.
    SendAll(client, Framed("ignored"));
    std::string received;
    // The client must see end of stream with no bytes; Established ran once, Closed never, and
    // nothing reached Read.
    EXPECT_TRUE(ReadToEnd(client, &received));
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(m_recorder.EstablishedSockets().size(), 1u);
    EXPECT_TRUE(m_recorder.ClosedSockets().empty());
    EXPECT_EQ(m_recorder.CountMessages(), 0u);
}

TEST_F(StreamServerTest, ReadCallbackRefusalClosesWithoutClosedCallback) {
    m_recorder.SetKeep(false);
    int client = Connect();
    ASSERT_TRUE(SendAll(client, Framed("last") + Framed("never")));
    // Waiting for end of stream first means the server is done with the connection before the
    // counts are read; the second frame, sent in the same call, must never be delivered.
    EXPECT_TRUE(ReadToEnd(client, nullptr));
    ASSERT_EQ(m_recorder.CountMessages(), 1u);
    EXPECT_EQ(m_recorder.Messages()[0].body, "last");
    EXPECT_TRUE(m_recorder.ClosedSockets().empty());
}

TEST_F(StreamServerTest, ReadingSideShutdownEndsTheConnection) {
    int server_socket;
    int client = Connect(&server_socket);
    // Called from the test thread on the server's socket; the client then sees end of stream, and
    // the server thread reports Closed once for that socket.
    StreamServer::Shutdown(server_socket);
    EXPECT_TRUE(ReadToEnd(client, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return m_recorder.ClosedSockets().size() == 1; }));
    EXPECT_EQ(m_recorder.ClosedSockets()[0], server_socket);
}

// Close tells every connection closed, and the port can be listened on again at once.
TEST_F(StreamServerTest, CloseAndListenAgain) {
    // A second Listen on a listening server is expected to return -997, and the first listener
    // keeps accepting below.
    EXPECT_EQ(m_server.Listen(kPort, 10), -997);
    int server_socket;
    int client = Connect(&server_socket);
    m_server.Close();
    // Checked without waiting: Close must have run Closed for the open connection before
    // returning.
    EXPECT_EQ(m_recorder.ClosedSockets(), std::vector<int>{server_socket});
    EXPECT_TRUE(ReadToEnd(client, nullptr));

    ASSERT_EQ(m_server.Listen(kPort, 10), 0);
    Connect();
    EXPECT_EQ(m_recorder.EstablishedSockets().size(), 2u);
}

TEST_F(StreamServerTest, ListenFailures) {
    // A plain socket bound to kPort + 1 on every local address holds the port.
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort + 1);
    ASSERT_EQ(bind(taken, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    // Null callbacks suffice because this server never gets a connection.
    StreamServer other(nullptr, nullptr, nullptr);
    // Expected to return -999 while the port is held; after close the same object listens.
    EXPECT_EQ(other.Listen(kPort + 1, 10), -999);
    close(taken);
    EXPECT_EQ(other.Listen(kPort + 1, 10), 0);
}

// Writes to a peer that has gone away fail; they never raise SIGPIPE.
TEST(StreamServerWrite, VanishedPeerFailsWithoutSignal) {
    // A socket pair with one end closed gives a vanished peer without any TCP setup.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    // -5 is the expected result, and the test process survives because no SIGPIPE is raised.
    EXPECT_EQ(StreamServer::Write(pair[0], "abc", 3), -5);
    close(pair[0]);
}

// A peer that stops reading cannot hold a writer beyond the time limit; the message that could
// not leave whole ends the connection, so the peer never sees a cut message followed by others.
TEST(StreamServerWrite, PeerThatStopsReadingIsCutOff) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // 4 << 20 bytes with nothing reading pair[1]; the fourth argument, 50, is the time limit.
    const std::string body(4 << 20, 'x');
    ssize_t sent = StreamServer::Write(pair[0], body.data(), body.size(), 50);
    EXPECT_LT(sent, static_cast<ssize_t>(body.size()));
    EXPECT_EQ(StreamServer::Write(pair[0], "abc", 3), -5);  // shut down
    std::string received;
    EXPECT_TRUE(ReadToEnd(pair[1], &received));
    // The reader gets the 4-byte prefix plus exactly the body bytes Write reported, then end of
    // stream.
    EXPECT_EQ(received.size(), static_cast<size_t>(sent + 4));
    close(pair[0]);
    close(pair[1]);
}

}  // namespace

// A peer whose receive side is already full takes nothing: the timed-out write still ends the
// connection, so later writers are not held for the full time again while queues grow.
TEST(StreamServerWrite, PeerThatTakesNothingIsCutOffToo) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const std::string filler(4096, 'f');
    size_t stuffed = 0;
    // Non-blocking 4096-byte sends until one fails fill the peer's receive side before Write
    // starts.
    for (;;) {
        ssize_t n = send(pair[0], filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        stuffed += static_cast<size_t>(n);
    }
    ASSERT_GT(stuffed, 0u);
    // Time limit 20; none of the 7 bytes can get in, and Write must still return -5.
    EXPECT_EQ(StreamServer::Write(pair[0], "abc", 3, 20), -5);
    std::string received;
    EXPECT_TRUE(ReadToEnd(pair[1], &received));  // the end of the stream follows the filler
    // Exactly the filler: not even the new prefix reached the peer.
    EXPECT_EQ(received.size(), stuffed);
    close(pair[0]);
    close(pair[1]);
}
