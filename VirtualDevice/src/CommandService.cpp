/*
 * Runs the TCP command server as a singleton, with one active client at a time. A new connection
 * from another address is refused while the current client has been active within the timeout;
 * otherwise the new connection replaces the old one and shuts it down. Each message is split, its
 * JSON text parsed, and the request passed to the sink's DispatchModule while the sink lock is
 * held. Write sends only to descriptors that are still in the live set, under the write lock that
 * NotifyClosed also takes, so no send reaches a descriptor once its close has been handled.
 */
#include "VirtualDevice/src/CommandService.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "UtilityTool/Log4Date/log.h"
#include "UtilityTool/Platform.h"

UtilityTool::Log* gp_logger = nullptr;

namespace {

time_t SystemClock() {
    return time(nullptr);
}

}  // namespace

// A function-local static, created on first use and closed by its destructor at exit.
CommandService* CommandService::GetInstance() {
    static CommandService s_instance;
    return &s_instance;
}

CommandService::CommandService()
    : m_server(
          [this](int socket, unsigned int address) { return NotifyEstablished(socket, address); },
          [this](int socket) { NotifyClosed(socket); },
          [this](int socket, const void* message, size_t size) {
              return NotifyRead(socket, message, size);
          }),
      m_clock(SystemClock),
      m_timeout_write(UtilityTool::StreamServer::scm_timeout_write) {}

CommandService::~CommandService() {
    Close();
}

// Returns 1 when already open, 0 once listening, and -1 when Listen fails (logged).
int CommandService::Open() {
    if (m_opened)
        return 1;
    int result = m_server.Listen(scm_port, scm_backlog);
    if (result != 0) {
        VD_LOG(gp_logger, UtilityTool::Log::DEBUG, "CommandService::Open failed: %d\n", result);
        return -1;
    }
    m_opened = true;
    return 0;
}

void CommandService::Close() {
    if (!m_opened)
        return;
    m_server.Close();
    m_opened = false;
}

void CommandService::SetSink(CommandSink* sink) {
    std::lock_guard<std::mutex> guard(m_lock_sink);
    mp_sink = sink;
}

// A null clock falls back to the system clock, so Now can always call what it loads.
void CommandService::SetClock(Clock clock) {
    m_clock.store(clock ? clock : SystemClock);
}

void CommandService::SetWriteTimeout(int milliseconds) {
    m_timeout_write.store(milliseconds);
}

time_t CommandService::Now() const {
    return m_clock.load()();
}

// Example: if the current client last sent a request at t = 100, a different address connecting
// before 100 plus the timeout is refused; the same address, or any address after the timeout,
// replaces the old connection. Returning false refuses the connection.
bool CommandService::NotifyEstablished(int socket, unsigned int address) {
    VD_LOG(gp_logger, UtilityTool::Log::DEBUG, "NotifyEstablished %jd\n",
           static_cast<intmax_t>(socket));
    printf("NotifyEstablished %jd\n", static_cast<intmax_t>(socket));
    const time_t now = Now();

    if (m_socket == -1) {
        m_socket = socket;
        m_address = address;
        m_time_active = now;
    } else if (socket != m_socket) {
        if (now - m_time_active < scm_timeout_client && address != m_address) {
            VD_LOG(gp_logger, UtilityTool::Log::DEBUG, "error: device service is in used\n");
            puts("error: device service is in used");
            return false;
        }
        VD_LOG(gp_logger, UtilityTool::Log::DEBUG, "Be preempted\n");
        puts("Be preempted");
        // The old socket's close comes back later through NotifyClosed, which removes it from the
        // live set but leaves m_socket, now the new one, as it is.
        UtilityTool::StreamServer::Shutdown(m_socket);
        m_socket = socket;
        m_address = address;
        m_time_active = now;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock_write);
        // The socket is marked live before the sink receives it, so the state reply sent just
        // below can be written.
        m_sockets_live.insert(socket);
    }
    std::lock_guard<std::mutex> guard(m_lock_sink);
    if (mp_sink)
        mp_sink->SetSocket(socket);

    puts("ResponseState");
    if (mp_sink)
        mp_sink->ResponseState(nullptr);
    return true;
}

void CommandService::NotifyClosed(int socket) {
    VD_LOG(gp_logger, UtilityTool::Log::DEBUG, "NotifyClosed %jd\n", static_cast<intmax_t>(socket));
    printf("NotifyClosed %jd\n", static_cast<intmax_t>(socket));
    {
        // Waits for a send in progress; after this no send reaches the descriptor.
        std::lock_guard<std::mutex> guard(m_lock_write);
        m_sockets_live.erase(socket);
    }
    // Only the active socket's close clears m_socket; a replaced socket closing late leaves its
    // successor in place.
    if (socket == m_socket) {
        m_socket = -1;
        std::lock_guard<std::mutex> guard(m_lock_sink);
        if (mp_sink)
            mp_sink->SetSocket(-1);
    }
}

bool CommandService::SplitMessage(const void* message, size_t size, Parts* parts) {
    return CommandMessage::Split(message, size, parts);
}

bool CommandService::BuildMessage(const std::string& text, const void* data, size_t size,
                                  std::unique_ptr<unsigned char[]>* message, size_t* length) {
    return CommandMessage::Build(text, data, size, message, length);
}

// Returns true on every path, including malformed messages and requests that are dropped.
bool CommandService::NotifyRead(int socket, const void* message, size_t size) {
    (void)socket;
    // The log line (a file opened, written and closed) is written once the request has been
    // handed on, so it stays off the path from the client to the module.
    auto log_read = [size] {
        VD_LOG(gp_logger, UtilityTool::Log::DEBUG, "NotifyRead %d", static_cast<int>(size));
    };
    Parts parts;
    if (!SplitMessage(message, size, &parts)) {
        puts("Protocol error");
        log_read();
        return true;
    }
    // A message without text carries no request, so an attachment alone is ignored.
    if (parts.length_text == 0) {
        log_read();
        return true;
    }
    // Printed in one write, without a formatted print, when the request is of a usual size.
    static constexpr char scs_head[] = "NotifyRead ";
    char line[4096];
    // The head takes 12 bytes with its NUL, so text up to 4083 bytes fits the buffer; longer text
    // goes through printf.
    if (parts.length_text + sizeof(scs_head) + 1 <= sizeof(line)) {
        const size_t printed = strnlen(parts.text, parts.length_text);  // as %.*s: up to a NUL
        memcpy(line, scs_head, sizeof(scs_head) - 1);
        memcpy(line + sizeof(scs_head) - 1, parts.text, printed);
        const size_t size = sizeof(scs_head) - 1 + printed;
        line[size] = '\n';
        UtilityTool::Platform::PrintOut(line, size + 1);
    } else {
        printf("NotifyRead %.*s\n", static_cast<int>(parts.length_text), parts.text);
    }

    Json::Value request;
    if (!ParseRequest(parts.text, parts.length_text, &request)) {
        puts("json parse failed");
        log_read();
        return true;
    }
    // Only requests that parse count as activity, and NotifyEstablished compares against this
    // time.
    m_time_active = Now();

    std::lock_guard<std::mutex> guard(m_lock_sink);
    if (!mp_sink) {
        log_read();
        return true;
    }
    // A request of an unexpected shape (an array, a number out of range) makes the JSON library
    // throw where a handler converts it; that request is dropped, the service goes on.
    try {
        // The sink sees a null pointer, not an end pointer, when there is no attachment.
        mp_sink->DispatchModule(&request, parts.size > 0 ? parts.data : nullptr, parts.size);
        log_read();
    } catch (const std::exception& error) {
        log_read();
        VD_LOG(gp_logger, UtilityTool::Log::DEBUG, "NotifyRead dropped: %s\n", error.what());
    }
    return true;
}

// Returns scm_error_nothing when there is neither JSON nor data. With JSON but no data, the whole
// body is text; with data but no JSON, the text length is 0.
int CommandService::Write(int socket, const void* json, const void* data, size_t size) {
    if (!json && !data)
        return scm_error_nothing;
    std::string text;
    if (json) {
        Json::FastWriter writer;
        text = writer.write(*static_cast<const Json::Value*>(json));
    }
    UtilityTool::Platform::PrintOut(text.data(), text.size());

    std::unique_ptr<unsigned char[]> message;
    size_t length = 0;
    if (!BuildMessage(text, data, size, &message, &length))
        return scm_error_send;

    // The lock is held through the send, so a close handled in NotifyClosed waits for the send to
    // finish.
    std::lock_guard<std::mutex> guard(m_lock_write);
    // A descriptor that has been closed is not written, even if its number has been reused since.
    if (m_sockets_live.count(socket) == 0)
        return scm_error_send;
    ssize_t sent =
        UtilityTool::StreamServer::Write(socket, message.get(), length, m_timeout_write.load());
    return (sent >= 0 && static_cast<size_t>(sent) == length) ? 0 : scm_error_send;
}

// Returns false when the text does not parse; the walk after parsing sets integer literals too
// large for 64 bits to null.
bool CommandService::ParseRequest(const char* text, size_t length, Json::Value* request) {
    try {
        Json::Reader reader;  // comments allowed
        if (!reader.parse(text, text + length, *request, false))
            return false;
    } catch (const std::exception&) {
        return false;  // nesting beyond the reader's limit
    }
    // Walk the document without recursion; the reader recorded where each value's text is.
    std::vector<Json::Value*> pending{request};
    while (!pending.empty()) {
        Json::Value* value = pending.back();
        pending.pop_back();
        if (value->isArray() || value->isObject()) {
            for (auto it = value->begin(); it != value->end(); ++it)
                pending.push_back(&*it);
            continue;
        }
        if (value->type() != Json::realValue)
            continue;
        const ptrdiff_t start = value->getOffsetStart();
        const ptrdiff_t limit = value->getOffsetLimit();
        // Values whose recorded offsets fall outside the text are left unchanged.
        if (start < 0 || limit <= start || static_cast<size_t>(limit) > length)
            continue;
        const std::string literal(text + start, text + limit);
        // An integer too large for 64 bits is stored as a real value by the reader. For example,
        // 18446744073709551616 has no '.', 'e' or 'E' in its text, so it becomes null.
        if (literal.find_first_of(".eE") == std::string::npos)
            *value = Json::Value();  // an integer literal beyond 64 bits
    }
    return true;
}
