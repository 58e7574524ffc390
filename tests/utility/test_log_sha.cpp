/*
 * Tests the dated log writer with a fixed clock installed through Log::SetClock, so each line's
 * time and the UTC date that names its file come from g_now. Each LogTest gets a fresh temporary
 * directory, and TearDown removes it. The tests cover the line layout, level filtering, literal
 * source names, a missing directory, and per-thread holds. A separate test checks Sha256 against
 * known digests and rejects a null input.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "UtilityTool/Log4Date/log.h"
#include "UtilityTool/Sha256.h"

namespace {

using UtilityTool::Log;

// Every log call reads this value while FixedClock is installed, so each test sets it before each
// PushMessage.
struct timeval g_now;
void FixedClock(struct timeval* now) { *now = g_now; }

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/vdlogXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = std::string(dir) + "/";
        // The clock must be installed before any message is pushed, or lines would carry the real
        // time and land in today's file.
        Log::SetClock(FixedClock);
    }
    void TearDown() override {
        // Puts the real clock back so that later tests in the same process do not see a frozen
        // time.
        Log::SetClock(nullptr);
        std::string cmd = "rm -rf '" + m_dir + "'";
        (void)!system(cmd.c_str());
    }
    std::string Read(const char* name) {
        std::ifstream in(m_dir + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string m_dir;
};

TEST_F(LogTest, LineLayoutAndMidnightRollover) {
    Log* log = Log::Create(m_dir.c_str(), Log::DEBUG);
    ASSERT_NE(log, nullptr);
    g_now = {1796515199, 999000};  // 2026-12-05 23:59:59.999 UTC
    log->PushMessage(Log::INFO, "a.cpp", 12, "value %d", 7);
    g_now = {1796515200, 7000};  // 2026-12-06 00:00:00.007 UTC
    log->PushMessage(Log::ERROR, "b.cpp", 3, "next %s", "day");
    log->Release();

    // The files are read only after Release, so the checks expect every line to be on disk by
    // then.
    std::string first = Read("2026-12-05.log");
    std::string second = Read("2026-12-06.log");
    // The 30 characters are a 10-character date, a space, the 12-character time with milliseconds
    // (999000 µs / 1000 = .999), a space and the 6-character "[INFO]".
    EXPECT_EQ(first.substr(0, 30), "2026-12-05 23:59:59.999 [INFO]");
    // Whatever lies between the level and "] [" is not checked; only the source, line and
    // formatted message after it are.
    EXPECT_NE(first.find("] [a.cpp : 12] value 7\n"), std::string::npos) << first;
    EXPECT_EQ(second.substr(0, 31), "2026-12-06 00:00:00.007 [ERROR]");
    EXPECT_NE(second.find("] [b.cpp : 3] next day\n"), std::string::npos) << second;
}

TEST_F(LogTest, MinimumLevelFiltersLowerLevels) {
    Log* log = Log::Create(m_dir.c_str(), Log::WARNING);
    g_now = {1796515200, 0};
    const Log::LogLevel levels[] = {Log::DEBUG, Log::INFO, Log::WARNING, Log::ERROR, Log::FATAL};
    for (Log::LogLevel level : levels) log->PushMessage(level, "f.cpp", 1, "m");
    log->Release();
    std::string text = Read("2026-12-06.log");
    EXPECT_EQ(text.find("[DEBUG]"), std::string::npos);
    EXPECT_EQ(text.find("[INFO]"), std::string::npos);
    EXPECT_NE(text.find("[WARNING]"), std::string::npos);
    EXPECT_NE(text.find("[ERROR]"), std::string::npos);
    EXPECT_NE(text.find("[FATAL]"), std::string::npos);
}

TEST_F(LogTest, PercentInSourceNameIsWrittenLiterally) {
    Log* log = Log::Create(m_dir.c_str(), Log::DEBUG);
    g_now = {1796515200, 0};
    // Only the message is a format string: the %s and %n in the source name must come out as plain
    // text.
    log->PushMessage(Log::INFO, "odd%s%n.cpp", 5, "x=%d", 1);
    log->Release();
    EXPECT_NE(Read("2026-12-06.log").find("[odd%s%n.cpp : 5] x=1"), std::string::npos);
}

TEST_F(LogTest, MissingDirectoryDropsMessagesSilently) {
    std::string missing = m_dir + "nope/";
    // The test calls through the returned pointer, so Create is expected to give an object even
    // here; the failing stat shows it made no directory.
    Log* log = Log::Create(missing.c_str(), Log::DEBUG);
    log->PushMessage(Log::INFO, "f.cpp", 1, "lost");
    log->Release();
    struct stat st;
    EXPECT_NE(stat(missing.c_str(), &st), 0);
}

// A hold keeps its thread's lines until it ends, then writes them in order with the times they
// were logged (across midnight too); other threads' lines are not held; a line too long for the
// hold's room is written after the lines held before it.
TEST_F(LogTest, HeldLinesAreWrittenInOrderWhenTheHoldEnds) {
    Log* log = Log::Create(m_dir.c_str(), Log::DEBUG);
    ASSERT_NE(log, nullptr);
    // At 3000 characters, this line is too long for the hold's room.
    const std::string longest(3000, 'x');
    {
        Log::Hold hold;
        Log::Hold inner;  // changes nothing
        g_now = {1796515199, 998000};  // 2026-12-05 23:59:59.998 UTC
        log->PushMessage(Log::WARNING, "r.cpp", 1, "first");
        g_now = {1796515200, 1000};  // 2026-12-06 00:00:00.001 UTC
        log->PushMessage(Log::DEBUG, "r.cpp", 2, "second %d", 2);
        // The line from another thread must reach the file at once, while this thread's lines stay
        // held.
        std::thread([&] { log->PushMessage(Log::INFO, "o.cpp", 3, "other thread"); }).join();
        EXPECT_EQ(Read("2026-12-05.log"), "");
        EXPECT_NE(Read("2026-12-06.log").find("other thread"), std::string::npos);
        EXPECT_EQ(Read("2026-12-06.log").find("second"), std::string::npos);
        // Pushed while two lines are still held, this line must still come out after them, as the
        // ordering checks below require.
        log->PushMessage(Log::DEBUG, "r.cpp", 4, "%s", longest.c_str());
        log->PushMessage(Log::DEBUG, "r.cpp", 5, "fourth");
        EXPECT_EQ(Read("2026-12-06.log").find("fourth"), std::string::npos);
    }
    log->Release();

    const std::string first = Read("2026-12-05.log");
    const std::string second = Read("2026-12-06.log");
    EXPECT_EQ(first.substr(0, 33), "2026-12-05 23:59:59.998 [WARNING]");
    EXPECT_NE(first.find("[r.cpp : 1] first\n"), std::string::npos) << first;
    const size_t other = second.find("other thread");
    // Finding this timestamp shows the held line kept the time it was logged at, not the time the
    // hold ended.
    const size_t held = second.find("00:00:00.001 [DEBUG]");
    const size_t at_second = second.find("[r.cpp : 2] second 2\n");
    const size_t at_long = second.find("[r.cpp : 4] " + longest + "\n");
    const size_t at_fourth = second.find("[r.cpp : 5] fourth\n");
    ASSERT_NE(other, std::string::npos);
    ASSERT_NE(held, std::string::npos);
    ASSERT_NE(at_second, std::string::npos);
    ASSERT_NE(at_long, std::string::npos);
    ASSERT_NE(at_fourth, std::string::npos);
    EXPECT_LT(other, at_second);
    EXPECT_LT(at_second, at_long);
    EXPECT_LT(at_long, at_fourth);
}

TEST(Sha256, KnownDigests) {
    struct Row {
        std::string input;
        const char* hex;
    } rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Row& row : rows) {
        unsigned char digest[32];
        ASSERT_TRUE(UtilityTool::Sha256(row.input.data(), row.input.size(), digest));
        char hex[65];
        // With size 3, each snprintf writes two hex digits and a NUL that the next pair
        // overwrites, so the last NUL ends up at hex[64].
        for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_STREQ(hex, row.hex);
    }
    unsigned char digest[32];
    // A null input with a non-zero length must report failure rather than hash anything.
    EXPECT_FALSE(UtilityTool::Sha256(nullptr, 3, digest));
}

}  // namespace
