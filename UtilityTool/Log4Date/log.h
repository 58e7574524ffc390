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
