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

// The hold of this thread, if one is active.
thread_local Log::Hold* tg_hold = nullptr;

// Appends one line to the file at `path`: open, write, close.
void AppendLine(const char* path, const char* line, size_t length) {
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (size_t done = 0; done < length;) {
        const ssize_t n = write(fd, line + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace

Log::Hold::Hold() : m_active(tg_hold == nullptr) {
    if (m_active) tg_hold = this;
}

Log::Hold::~Hold() {
    if (!m_active) return;
    tg_hold = nullptr;
    WriteAll();
}

bool Log::Hold::Keep(const char* path, const char* line, size_t length) {
    const size_t size_path = strlen(path) + 1;
    const size_t size = size_path + sizeof(length) + length;
    if (size > scm_room - m_fill) {
        WriteAll();
        if (size > scm_room) return false;
    }
    memcpy(m_lines + m_fill, path, size_path);
    memcpy(m_lines + m_fill + size_path, &length, sizeof(length));
    memcpy(m_lines + m_fill + size_path + sizeof(length), line, length);
    m_fill += size;
    return true;
}

void Log::Hold::WriteAll() {
    for (size_t at = 0; at < m_fill;) {
        const char* path = m_lines + at;
        at += strlen(path) + 1;
        size_t length;
        memcpy(&length, m_lines + at, sizeof(length));
        at += sizeof(length);
        AppendLine(path, m_lines + at, length);
        at += length;
    }
    m_fill = 0;
}

Log::Log(const char* directory, LogLevel minimum)
    : m_directory(directory ? directory : ""), m_minimum(minimum) {}

Log* Log::Create(const char* directory, LogLevel minimum) {
    return new (std::nothrow) Log(directory, minimum);
}

void Log::Release() { delete this; }

void Log::SetClock(Clock clock) { sg_clock = clock ? clock : SystemClock; }

namespace {

// Writes `value` as exactly `width` decimal digits (zero-padded).
char* PutDigits(char* at, unsigned long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + width;
}

// Writes `value` in decimal without padding.
char* PutNumber(char* at, unsigned long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        *at++ = digits[--n];
    return at;
}

// Copies at most `room` bytes of a string; returns the end of what was written.
char* PutText(char* at, const char* text, size_t room) {
    const size_t size = strnlen(text, room);
    memcpy(at, text, size);
    return at + size;
}

}  // namespace

void Log::PushMessage(LogLevel level, const char* file, int line, const char* format, ...) {
    if (level < m_minimum) return;
    const char* level_name = (level >= DEBUG && level <= FATAL) ? scg_level_names[level] : "?";

    struct timeval now = {};
    sg_clock(&now);
    time_t seconds = now.tv_sec;
    struct tm utc = {};
    gmtime_r(&seconds, &utc);

    // The line is composed on the stack and appended in one write: no stream, no allocation,
    // and lines of concurrent writers never interleave. The head
    // "YYYY-MM-DD hh:mm:ss.mmm [LEVEL][thread] [file : line] " is put together digit by digit:
    // a formatted print of it would cost more than everything else a line needs.
    char text[scg_size_line];
    char* at = text;
    char date[16];  // YYYY-MM-DD, also the file's name
    size_t size_date;
    {
        const unsigned long year = static_cast<unsigned long>(utc.tm_year + 1900);
        char* d = year > 9999 ? PutNumber(date, year) : PutDigits(date, year, 4);
        *d++ = '-';
        d = PutDigits(d, static_cast<unsigned long>(utc.tm_mon + 1), 2);
        *d++ = '-';
        d = PutDigits(d, static_cast<unsigned long>(utc.tm_mday), 2);
        size_date = static_cast<size_t>(d - date);
    }
    memcpy(at, date, size_date);
    at += size_date;
    *at++ = ' ';
    at = PutDigits(at, static_cast<unsigned long>(utc.tm_hour), 2);
    *at++ = ':';
    at = PutDigits(at, static_cast<unsigned long>(utc.tm_min), 2);
    *at++ = ':';
    at = PutDigits(at, static_cast<unsigned long>(utc.tm_sec), 2);
    *at++ = '.';
    at = PutDigits(at, static_cast<unsigned long>(now.tv_usec / 1000) % 1000, 3);
    *at++ = ' ';
    *at++ = '[';
    at = PutText(at, level_name, 16);
    *at++ = ']';
    *at++ = '[';
    at = PutNumber(at, static_cast<unsigned long>(pthread_self()));
    *at++ = ']';
    *at++ = ' ';
    *at++ = '[';
    // The source path takes at most what leaves room for the rest of the head.
    at = PutText(at, file ? file : "", sizeof(text) - 128);
    memcpy(at, " : ", 3);
    at += 3;
    if (line < 0) {
        *at++ = '-';
        at = PutNumber(at, static_cast<unsigned long>(-static_cast<long>(line)));
    } else {
        at = PutNumber(at, static_cast<unsigned long>(line));
    }
    *at++ = ']';
    *at++ = ' ';
    const size_t head = static_cast<size_t>(at - text);
    const size_t room = sizeof(text) - head;

    std::unique_ptr<char[]> large;  // a message longer than the line buffer is kept whole
    const char* out = text;
    size_t length = head;
    if (format && !strchr(format, '%')) {
        // A message without conversions is its own text.
        const size_t size = strlen(format);
        if (size < room - 1) {
            memcpy(text + head, format, size);
            length += size;
        } else {
            large.reset(new (std::nothrow) char[head + size + 2]);
            if (large) {
                memcpy(large.get(), text, head);
                memcpy(large.get() + head, format, size);
                out = large.get();
                length = head + size;
            } else {
                memcpy(text + head, format, room - 2);
                length = sizeof(text) - 2;
            }
        }
    } else if (format) {
        va_list args;
        va_start(args, format);
        va_list again;
        va_copy(again, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        const int body = vsnprintf(text + head, room - 1, format, args);
        if (body > 0 && static_cast<size_t>(body) < room - 1) {
            length += static_cast<size_t>(body);
        } else if (body > 0) {
            const size_t size = head + static_cast<size_t>(body) + 2;
            large.reset(new (std::nothrow) char[size]);
            if (large) {
                memcpy(large.get(), text, head);
                vsnprintf(large.get() + head, size - head, format, again);
                out = large.get();
                length = size - 2;
            } else {
                length = sizeof(text) - 2;
            }
        }
#pragma GCC diagnostic pop
        va_end(again);
        va_end(args);
    }
    char* tail = large ? large.get() : text;
    tail[length++] = '\n';

    // The whole path is limited to scg_size_path - 1 characters; a longer one is cut there.
    char path[scg_size_path];
    {
        char* p = PutText(path, m_directory.c_str(), sizeof(path) - 1);
        const size_t left = sizeof(path) - 1 - static_cast<size_t>(p - path);
        char name[sizeof(date) + 4];
        memcpy(name, date, size_date);
        memcpy(name + size_date, ".log", 4);
        const size_t size_name = size_date + 4;
        memcpy(p, name, size_name < left ? size_name : left);
        p[size_name < left ? size_name : left] = '\0';
    }
    if (tg_hold && tg_hold->Keep(path, out, length)) return;
    AppendLine(path, out, length);
}

}  // namespace UtilityTool
