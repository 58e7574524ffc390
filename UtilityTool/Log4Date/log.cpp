#include "UtilityTool/Log4Date/log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <new>

namespace UtilityTool {

namespace {

constexpr size_t scg_size_line = 4080;
constexpr size_t scg_size_path = 100;  // whole path limited to 99 characters

const char* const scg_level_names[] = {"DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};

void SystemClock(struct timeval* now) { gettimeofday(now, nullptr); }

Log::Clock sg_clock = SystemClock;

// The composed line becomes a format string: a '%' in the source name must print as itself.
void EscapePercent(const char* in, char* out, size_t size) {
    size_t n = 0;
    for (; in && *in && n + 2 < size; ++in) {
        if (*in == '%') out[n++] = '%';
        out[n++] = *in;
    }
    out[n] = '\0';
}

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

    char source[512];
    EscapePercent(file, source, sizeof(source));

    char pattern[scg_size_line];
    snprintf(pattern, sizeof(pattern), "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%s][%lu] [%s : %d] %s\n",
             utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
             static_cast<long>(now.tv_usec / 1000), level_name,
             static_cast<unsigned long>(pthread_self()), source, line, format ? format : "");

    char path[scg_size_path];
    snprintf(path, sizeof(path), "%s%04d-%02d-%02d.log", m_directory.c_str(), utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday);

    FILE* out = fopen(path, "ab");
    if (!out) return;
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vfprintf(out, pattern, args);
#pragma GCC diagnostic pop
    va_end(args);
    fflush(out);
    fclose(out);
}

}  // namespace UtilityTool
