#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <thread>

#include "UtilityTool/Poller.h"
#include "UtilityTool/SpinLock.h"

namespace UtilityTool {

// TCP server that cuts each connection's byte stream into messages. Every message on the stream
// is a 4-byte big-endian total length (counting itself) followed by the body. One thread accepts,
// reads and calls the callbacks; Write and Shutdown may be called from any thread.
class StreamServer {
public:
    using Established = std::function<bool(int socket, unsigned int address)>;
    using Closed = std::function<void(int socket)>;
    using Read = std::function<bool(int socket, const void* body, size_t size)>;

    // Largest message (prefix included) a peer may announce; a larger prefix closes the
    // connection before anything is allocated for it.
    static constexpr uint64_t scm_max_size_message = 16 * 1024 * 1024;
    // Longest time one Write may wait for a peer that does not read. A message that cannot leave
    // whole within it (partly sent or not at all) shuts its connection down: a partial message
    // would corrupt the stream for everything after it, and a peer that takes nothing would
    // hold every later writer for the full time again.
    static constexpr int scm_timeout_write = 5000;  // milliseconds
    static constexpr uint64_t scm_size_buffer_first = 64;

    StreamServer(Established established, Closed closed, Read read);
    virtual ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    // 0, or -997 already open, -1000 no socket, -999 bind failed, -998 listen failed.
    int Listen(unsigned short port, int backlog);
    // Sends one message (prefix + body) to a connection; returns the number of body bytes sent
    // (size on success; -5 when nothing could be sent). Never raises SIGPIPE. Any shortfall
    // shuts the connection down.
    static ssize_t Write(int socket, const void* body, size_t size,
                         int timeout_ms = scm_timeout_write);
    // Shuts down the reading side: the server then sees the end of the stream and closes it.
    static void Shutdown(int socket);
    void Close();
    void CloseNoJoin();

private:
    struct Session {
        explicit Session(int socket) : socket(socket) {}
        int socket;
        unsigned char* buffer = nullptr;
        uint64_t capacity = 0;
        uint64_t received = 0;  // bytes of the current message so far, prefix included
    };

    void Run();
    // Reads what the connection has; false when the session was removed.
    bool ReadSession(std::list<Session>::iterator session);
    void Accept();
    // Removes and closes a connection; the closed callback runs before the descriptor closes.
    void RemoveSession(std::list<Session>::iterator session, bool notify);

    std::list<Session> m_sessions;  // first entry: the listening socket
    SpinLock m_lock;
    std::atomic<uint32_t> m_state{0};  // 0 closed, 1 listening, 3 stopped after a wait failure
    std::thread m_thread;
    Established m_established;
    Closed m_closed;
    Read m_read;
    Poller m_poller;  // the listener and every connection; Close wakes it
};

}  // namespace UtilityTool
