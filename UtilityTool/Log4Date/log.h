#pragma once

#include <sys/time.h>

#include <string>

namespace UtilityTool {

// Dated text log: one file per UTC day in a directory, one line per message.
// Each message opens, appends and closes the file, so nothing stays open between messages.
class Log {
public:
    enum LogLevel { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3, FATAL = 4 };

    // Source of the current time; tests replace it to cross midnight without waiting.
    using Clock = void (*)(struct timeval* now);

    static Log* Create(const char* directory, LogLevel minimum);
    void Release();

    void PushMessage(LogLevel level, const char* file, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    static void SetClock(Clock clock);

    // While a Hold lives, the lines its thread logs (to any log) are kept and written when it
    // ends, in the order they were logged, each stamped with the time it was logged and each
    // still appended with its own open, write and close. The link's read thread holds the lines
    // of a frame until it has handed the frame on, so the dispatcher works on it while they go
    // to disk. Lines that do not fit the hold's room are written at once, after those held
    // before them. A Hold inside another changes nothing.
    class Hold {
    public:
        Hold();
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // Keeps a line for `path`; false when it does not fit (what was held is written first).
        bool Keep(const char* path, const char* line, size_t length);

    private:
        void WriteAll();

        static constexpr size_t scm_room = 2048;  // a frame's lines, a few of about 130 bytes
        bool m_active;
        size_t m_fill = 0;
        char m_lines[scm_room];  // entries: path, '\0', length (size_t), the line
    };

private:
    Log(const char* directory, LogLevel minimum);
    ~Log() = default;

    std::string m_directory;
    LogLevel m_minimum;
};

}  // namespace UtilityTool

// Every log call tests the log pointer first and passes its own source position.
#define VD_LOG(logger, level, ...)                                                \
    do {                                                                          \
        if (logger) (logger)->PushMessage((level), __FILE__, __LINE__, __VA_ARGS__); \
    } while (0)
