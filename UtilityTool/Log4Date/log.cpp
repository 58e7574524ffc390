#include "UtilityTool/Log4Date/log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include <new>

namespace UtilityTool {

namespace {

constexpr size_t scg_size_line = 4080;
constexpr size_t scg_size_path = 100;  // whole path limited to 99 characters

const char* const scg_level_names[] = {"DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};

void SystemClock(struct timeval* now) { gettimeofday(now, nullptr); }

Log::Clock sg_clock = SystemClock;

}  // namespace

Log::Log(const char* directory, LogLevel minimum)
    : m_directory(directory ? directory : ""), m_minimum(minimum) {}

Log* Log::Create(const char* directory, LogLevel minimum) {
    return new (std::nothrow) Log(directory, minimum);
}

void Log::Release() { delete this; }

void Log::SetClock(Clock clock) { sg_clock = clock ? clock : SystemClock; }

void Log::PushMessage(LogLevel level, const char* file, int line, const char* format, ...) {
    if (level < m_minimum) return;
    const char* level_name = (level >= DEBUG && level <= FATAL) ? scg_level_names[level] : "?";

    struct timeval now = {};
    sg_clock(&now);
    time_t seconds = now.tv_sec;
    struct tm utc = {};
    gmtime_r(&seconds, &utc);

    // The line is composed on the stack and appended in one write: no stream, no allocation,
    // and lines of concurrent writers never interleave.
    char text[scg_size_line];
    int head = snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%s][%lu] [%s : %d] ",
                        utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                        utc.tm_sec, static_cast<long>(now.tv_usec / 1000), level_name,
                        static_cast<unsigned long>(pthread_self()), file ? file : "", line);
    if (head < 0) return;
    if (static_cast<size_t>(head) >= sizeof(text) - 1) head = static_cast<int>(sizeof(text) - 2);
    const size_t room = sizeof(text) - static_cast<size_t>(head);
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int body = format ? vsnprintf(text + head, room - 1, format, args) : 0;
    std::unique_ptr<char[]> large;  // a message longer than the line buffer is kept whole
    const char* out = text;
    size_t length = static_cast<size_t>(head);
    if (body > 0 && static_cast<size_t>(body) < room - 1) {
        length += static_cast<size_t>(body);
    } else if (body > 0) {
        const size_t size = static_cast<size_t>(head) + static_cast<size_t>(body) + 2;
        large.reset(new (std::nothrow) char[size]);
        if (large) {
            memcpy(large.get(), text, static_cast<size_t>(head));
            vsnprintf(large.get() + head, size - static_cast<size_t>(head), format, again);
            out = large.get();
            length = size - 2;
        } else {
            length = sizeof(text) - 2;
        }
    }
#pragma GCC diagnostic pop
    va_end(again);
    va_end(args);
    char* tail = large ? large.get() : text;
    tail[length++] = '\n';

    char path[scg_size_path];
    snprintf(path, sizeof(path), "%s%04d-%02d-%02d.log", m_directory.c_str(), utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (size_t done = 0; done < length;) {
        const ssize_t n = write(fd, out + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace UtilityTool
