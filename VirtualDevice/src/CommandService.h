#pragma once

#include <json/json.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "UtilityTool/StreamServer.h"
#include "VirtualDevice/src/CommandMessage.h"

namespace UtilityTool {
class Log;
}
// The application log ("/userdata/vorn/logs/virtual_device/"), created by main; null until then.
extern UtilityTool::Log* gp_logger;

// What the command service needs from the application machine; the machine registers itself.
class CommandSink {
public:
    virtual ~CommandSink() = default;
    virtual void SetSocket(int socket) = 0;  // reply socket; -1 = none
    virtual void ResponseState(
        const char* error) = 0;  // the "basic" state reply to the reply socket
    virtual void DispatchModule(const void* request, const void* data,
                                size_t size) = 0;  // request: const Json::Value*
};

// The TCP front door: one current control client on port 11087, command messages in and out.
//
// Command message (inside the stream prefix): two reserved 16-bit zeros, a 32-bit little-endian
// text length L, L bytes of JSON text, then the binary attachment. L = 0: no text, everything
// after the header is attachment; L = 0xFFFFFFFF: everything after the header is text.
class CommandService {
public:
    static constexpr unsigned short scm_port = CommandMessage::scm_port;
    static constexpr int scm_backlog = 10;
    static constexpr size_t scm_size_header = CommandMessage::scm_size_header;
    static constexpr uint32_t scm_length_text_all = CommandMessage::scm_length_text_all;
    // A client from another address may take over only after the current one was silent this long.
    static constexpr time_t scm_timeout_client = 120;

    // Results of Write.
    static constexpr int scm_error_nothing = -2000;
    static constexpr int scm_error_send = -1999;

    // Source of the current time in seconds; tests replace it to cross the 120 s rule.
    using Clock = time_t (*)();

    using Parts = CommandMessage::Parts;

    static CommandService* GetInstance();

    CommandService();
    virtual ~CommandService();
    CommandService(const CommandService&) = delete;
    CommandService& operator=(const CommandService&) = delete;

    int Open();
    void Close();
    int Write(int socket, const void* json, const void* data, size_t size);

    // Installs the machine that requests go to (null: none). Returns only when no call into the
    // previous sink is running, so a machine can unregister itself in its destructor. Not to be
    // called from inside a sink call, nor while holding a lock that the sink's calls take.
    void SetSink(CommandSink* sink);
    void SetClock(Clock clock);
    // How long a Write may wait for a client that does not read (milliseconds).
    void SetWriteTimeout(int milliseconds);

    bool NotifyEstablished(int socket, unsigned int address);
    void NotifyClosed(int socket);
    bool NotifyRead(int socket, const void* message, size_t size);

    // Splits a command message into text and attachment. False when the message is shorter than
    // the header or its text length runs past the end of the message.
    static bool SplitMessage(const void* message, size_t size, Parts* parts);
    // Parses a request's JSON text (comments allowed). A number written as an integer that does
    // not fit 64 bits, which the reader would keep as a real, becomes null: the kind rules are
    // about what the text wrote, and it is neither an int nor a real. False when the text is not
    // JSON or nests deeper than the reader allows.
    static bool ParseRequest(const char* text, size_t length, Json::Value* request);
    // Builds a command message: header, text, attachment. With data the text length is the
    // text's length (0 for no text); without data it is 0xFFFFFFFF. False when out of memory.
    static bool BuildMessage(const std::string& text, const void* data, size_t size,
                             std::unique_ptr<unsigned char[]>* message, size_t* length);

private:
    time_t Now() const;

    bool m_opened = false;
    UtilityTool::StreamServer m_server;
    // Client fields: touched only on the server thread.
    int m_socket = -1;
    unsigned int m_address = 0;
    time_t m_time_active = 0;

    // Every call into the sink happens under m_lock_sink (all on the server thread).
    std::mutex m_lock_sink;
    CommandSink* mp_sink = nullptr;
    std::atomic<Clock> m_clock;
    std::atomic<int> m_timeout_write;

    // Every send holds this lock and goes only to a connection that is still in m_sockets_live.
    // The server calls NotifyClosed before it closes a descriptor, and NotifyClosed removes the
    // socket under this lock, so no send ever reaches a descriptor that was closed and reused.
    std::mutex m_lock_write;
    std::set<int> m_sockets_live;
};
