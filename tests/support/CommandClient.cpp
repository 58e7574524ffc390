/*
 * Test client for the command service over loopback TCP. Connect retries until the listener
 * accepts and stores the socket in m_socket, which Send, Read and WaitFor all use, so Connect must
 * come first. A message is a 4-byte big-endian total length that counts itself, four zero bytes, a
 * 4-byte little-endian text length (0xFFFFFFFF when there is no attachment), then the JSON text
 * and the attachment bytes. Read splits incoming messages in that layout, and WaitFor skips
 * messages until one names the wanted command.
 */
#include "CommandClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "NetNamespace.h"
#include "VirtualDevice/src/CommandService.h"

namespace vdtest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll treats a negative timeout as waiting forever; once past the deadline,
// poll just checks and returns.
int Remaining(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

bool OpenCommandServiceInPrivateNamespace() {
    // A function-local static, so the namespace switch and Open run once per process; later calls
    // get the first result even if it was false.
    static const bool open =
        vdtest::EnterPrivateNetNamespace() && CommandService::GetInstance()->Open() >= 0;
    return open;
}

bool CommandClient::Connect(uint16_t port, int timeoutMs) {
    // Closes an earlier connection so a second Connect does not leak its socket.
    Close();
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The service may still be starting: retried until its listener takes the connection.
    return WaitUntil(
        [&] {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0)
                return false;
            if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                m_socket = s;
                return true;
            }
            close(s);
            return false;
        },
        std::chrono::milliseconds(timeoutMs));
}

void CommandClient::Close() {
    if (m_socket >= 0)
        close(m_socket);
    m_socket = -1;
}

bool CommandClient::Send(const std::string& json, const std::string& attachment) {
    // For json "{}" with attachment "ab": total 4 + 8 + 2 + 2 = 16, giving bytes 00 00 00 10, 00
    // 00 00 00, 02 00 00 00, then the text and the attachment.
    const uint32_t textLength =
        attachment.empty() ? 0xFFFFFFFFu : static_cast<uint32_t>(json.size());
    const uint32_t total = static_cast<uint32_t>(4 + 8 + json.size() + attachment.size());
    std::vector<unsigned char> message = {static_cast<unsigned char>(total >> 24),
                                          static_cast<unsigned char>(total >> 16),
                                          static_cast<unsigned char>(total >> 8),
                                          static_cast<unsigned char>(total),
                                          0,
                                          0,
                                          0,
                                          0,
                                          static_cast<unsigned char>(textLength),
                                          static_cast<unsigned char>(textLength >> 8),
                                          static_cast<unsigned char>(textLength >> 16),
                                          static_cast<unsigned char>(textLength >> 24)};
    message.insert(message.end(), json.begin(), json.end());
    message.insert(message.end(), attachment.begin(), attachment.end());
    // send may take only part of the buffer, so it loops. MSG_NOSIGNAL turns a closed peer into an
    // error instead of SIGPIPE, and a result of 0 also counts as failure.
    size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t n =
            send(m_socket, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool CommandClient::ReadExact(void* buffer, size_t size, int timeoutMs) {
    // One deadline covers every chunk of this read. A timeout or a closed peer returns false, and
    // the bytes already taken are lost, so the stream is out of step afterwards.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t got = 0;
    while (got < size) {
        pollfd p = {m_socket, POLLIN, 0};
        if (poll(&p, 1, Remaining(deadline)) <= 0)
            return false;
        const ssize_t n = recv(m_socket, bytes + got, size - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool CommandClient::Read(std::string* text, int timeoutMs, std::string* attachment) {
    if (m_socket < 0)
        return false;
    unsigned char prefix[4];
    if (!ReadExact(prefix, sizeof(prefix), timeoutMs))
        return false;
    const uint32_t total = (uint32_t(prefix[0]) << 24) | (uint32_t(prefix[1]) << 16) |
                           (uint32_t(prefix[2]) << 8) | prefix[3];
    if (total < 12)
        return false;
    // The buffer leaves out the prefix, so bytes 0..3 are the zero field and 4..7 the text length.
    std::vector<unsigned char> message(total - 4);
    if (!ReadExact(message.data(), message.size(), timeoutMs))
        return false;
    const uint32_t textLength = uint32_t(message[4]) | (uint32_t(message[5]) << 8) |
                                (uint32_t(message[6]) << 16) | (uint32_t(message[7]) << 24);
    const size_t body = message.size() - 8;
    // The length is capped at the body size. With total 16 the body is 4 bytes; a text length of 2
    // gives 2 bytes of text and 2 of attachment.
    const size_t length = textLength == 0xFFFFFFFFu ? body : std::min<size_t>(textLength, body);
    text->assign(reinterpret_cast<const char*>(message.data() + 8), length);
    if (attachment)
        attachment->assign(reinterpret_cast<const char*>(message.data() + 8 + length),
                           body - length);
    return true;
}

bool CommandClient::WaitFor(const std::string& command, std::string* text, Json::Value* value,
                            int timeoutMs, std::string* attachment) {
    // The deadline is shared by every Read. Messages that do not parse or name another command are
    // dropped. The outputs are written only on a match, and the result is false on timeout or a
    // closed connection.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string raw;
    std::string bytes;
    while (Read(&raw, Remaining(deadline), &bytes)) {
        Json::Value parsed;
        Json::Reader reader;
        if (reader.parse(raw, parsed) && parsed.isObject() && parsed["command"] == command) {
            if (text)
                *text = raw;
            if (value)
                *value = parsed;
            if (attachment)
                *attachment = bytes;
            return true;
        }
    }
    return false;
}

}  // namespace vdtest
