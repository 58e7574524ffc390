#pragma once

#include <json/json.h>
#include <stdint.h>

#include <string>

namespace vdtest {

// Moves this process's test thread into a private network namespace and opens the command
// service there, once per process: the service's listener stays in the namespace where it was
// opened, so every later test of the process must reach it from the same one. Call it before
// the test starts threads. True when the service listens.
bool OpenCommandServiceInPrivateNamespace();

// A control client of the command service for tests: stream prefix (4-byte big-endian length
// that counts itself) around command messages (two reserved 16-bit words, 32-bit little-endian
// text length, JSON text, attachment). Every wait has a deadline; nothing sleeps a fixed time.
class CommandClient {
public:
    CommandClient() = default;
    ~CommandClient() { Close(); }
    CommandClient(const CommandClient&) = delete;
    CommandClient& operator=(const CommandClient&) = delete;

    // Connects to 127.0.0.1:port, retrying until the deadline (the service may still start).
    bool Connect(uint16_t port = 11087, int timeoutMs = 20000);
    void Close();
    bool IsConnected() const { return m_socket >= 0; }

    // Sends a request; without attachment the text length is 0xFFFFFFFF.
    bool Send(const std::string& json, const std::string& attachment = std::string());

    // Reads the next message's JSON text as the service wrote it (newline included), and its
    // binary attachment when asked for (empty without one); false on timeout or end of stream.
    bool Read(std::string* text, int timeoutMs = 10000, std::string* attachment = nullptr);
    // Reads messages until one whose "command" is `command` arrives; its raw text, parsed value
    // and attachment are returned. False on timeout or end of stream.
    bool WaitFor(const std::string& command, std::string* text, Json::Value* value = nullptr,
                 int timeoutMs = 10000, std::string* attachment = nullptr);

private:
    bool ReadExact(void* buffer, size_t size, int timeoutMs);

    int m_socket = -1;
};

}  // namespace vdtest
