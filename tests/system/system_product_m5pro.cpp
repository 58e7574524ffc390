// The real service against a simulated "Dirod-Erer_E02" module playing the M5Pro mixer: requests
// checked as the exact M5Pro frames inside code-3 fragments, and the mixer's answers as the
// "SysMgrGetModuleDatas" reports the client receives (blocks as attachments, system values as
// type and value).
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "sim_product.h"

namespace {

using simsys::kDeadlineMs;

// The mixer's address on the link; the BP1048 pair stays, as the product's start-up waits for
// its configuration.
constexpr const char* kM5Pro = "48";

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char b : bytes) {
        if (!text.empty())
            text += ' ';
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

struct Report {
    Json::Value message;
    std::string attachment;
};

class M5ProSystemTest : public simsys::SimSystemTest {
protected:
    ::testing::AssertionResult StartWithMixer() {
        ::testing::AssertionResult started =
            product.Start({"-m", "96:SIM-1048-MASTER", "-m", "97:SIM-1048-SLAVE", "-m",
                           std::string(kM5Pro) + ":Dirod-Erer_E02", "-m",
                           "160:Riredi-RE-000-000"});
        if (!started)
            return started;
        if (product.WaitLine("0x0030 address granted") < 0)
            return ::testing::AssertionFailure() << "the mixer was never granted its address";
        if (!client.Connect() || !client.WaitFor("state", nullptr, nullptr, kDeadlineMs))
            return ::testing::AssertionFailure() << "no state reply to the first client";
        return ::testing::AssertionSuccess();
    }

    // The next report of the mixer.
    bool NextReport(Report* report) {
        return client.WaitFor("SysMgrGetModuleDatas", nullptr, &report->message, kDeadlineMs,
                              &report->attachment);
    }

    // An M5Pro frame that reached the mixer whole, in one fragment (code 3, index 0), from log
    // line `from` on.
    long WaitFrame(const std::string& frame, size_t from) {
        return product.WaitLine("RX [0-9A-F ]* 03 00 " + frame + " [0-9A-F ]*\\| .* M5Pro ", from);
    }

    // The mixer's block `module` as it keeps it, as the bytes of an attachment.
    std::string Block(int module) {
        const std::string answer =
            product.Ctl("m5pro " + std::string(kM5Pro) + " block " + std::to_string(module));
        EXPECT_EQ(0u, answer.rfind("ok ", 0)) << answer;
        std::string bytes;
        for (size_t at = 3; at + 1 < answer.size(); at += 3)
            bytes += static_cast<char>(std::stoi(answer.substr(at, 2), nullptr, 16));
        return bytes;
    }

    std::string Ctl(const std::string& command) {
        return product.Ctl("m5pro " + std::string(kM5Pro) + " " + command);
    }
};

TEST_F(M5ProSystemTest, RequestsReachTheMixerAsTheirExactFrames) {
    ASSERT_TRUE(StartWithMixer());
    struct Case {
        const char* request;
        const char* frame;  // FC C4 L direction module command data check
    } const cases[] = {
        {R"({"module":"M5Pro","command":"EchoEffectSetLevel","level":50})",
         "FC C4 06 A7 04 01 32 00 1E"},
        // 16-bit: low and high byte; the auxiliary output's own command
        {R"({"module":"M5Pro","command":"OutputSetHPFFreq","module_id":7,"frep":300})",
         "FC C4 06 A7 07 11 2C 01 2C"},
        // module_id keeps its low 8 bits: the main output
        {R"({"module":"M5Pro","command":"OutputSetHPFFreq","module_id":262,"frep":362})",
         "FC C4 06 A7 06 11 6A 01 E1"},
        {R"({"module":"M5Pro","command":"MusicDeqSetAttack","id":1,"attack":5})",
         "FC C4 08 A7 02 08 01 00 05 00 77"},
        // the equaliser record on an auxiliary output (command 29); type and gain narrowed
        {R"({"module":"M5Pro","command":"OutputSetEqInfo","module_id":8,"id":1,"type":258,)"
         R"("freq":1000,"gain":-1,"peq":4,"seq":5})",
         "FC C4 10 A7 08 1D 01 00 02 00 E8 03 FF 00 04 00 05 00 7A"},
        {R"({"module":"M5Pro","command":"OutputSetLeftChannelDelay","module_id":9,"delay":500})",
         "FC C4 06 A7 09 1B F4 01 78"},
        {R"({"module":"M5Pro","command":"OutputSetMute","module_id":8,"mode":1})",
         "FC C4 06 A7 08 1C 01 00 0C"},
        {R"({"module":"M5Pro","command":"SurOutSetMic4Volume","volume":80})",
         "FC C4 06 A7 09 11 50 00 C9"},
        // 300 narrowed to 8 bits
        {R"({"module":"M5Pro","command":"SysMgrSetMusicVolume","volume":300})",
         "FC C4 06 A7 0A 20 2C 00 3D"},
        {R"({"module":"M5Pro","command":"SysMgrSetDevModeSave","store_id":3})",
         "FC C4 06 A7 0A 01 03 00 75"},
        // queries: direction A0
        {R"({"module":"M5Pro","command":"SysMgrGetEffectVolume"})", "FC C4 06 A0 0A 22 00 00 0C"},
        {R"({"module":"M5Pro","command":"SysMgrGetModuleDatas","module_id":3})",
         "FC C4 06 A0 0A 10 03 00 7D"},
        // the attachment is the block: module, 0, bytes
        {R"({"module":"M5Pro","command":"SysMgrDownloadSetting2Dev","module_id":4})",
         "FC C4 09 A7 0A 0F 04 00 09 08 07 1C"},
    };
    for (const Case& c : cases) {
        const size_t from = product.LineCount();
        const std::string attachment =
            std::string(c.request).find("Download") != std::string::npos ? "\x09\x08\x07" : "";
        ASSERT_TRUE(client.Send(c.request, attachment));
        EXPECT_GE(WaitFrame(c.frame, from), 0) << c.request;
    }
    // The mixer kept what they wrote.
    EXPECT_EQ("ok 44", Ctl("value 32"));
    EXPECT_EQ(0u, Ctl("block 4").find("ok 09 08 07 43 ")) << Ctl("block 4");
}

TEST_F(M5ProSystemTest, RefusedRequestsSendNothing) {
    ASSERT_TRUE(StartWithMixer());
    const std::string big(260, '\x5A');
    struct Case {
        const char* request;
        std::string attachment;
    } const cases[] = {
        // 70000 narrows to 4464, which the surround volume's maximum (82) refuses
        {R"({"module":"M5Pro","command":"SurOutSetMic4Volume","volume":70000})", ""},
        {R"({"module":"M5Pro","command":"EchoEffectSetLevel","level":101})", ""},
        // no high-pass frequency on the surround output
        {R"({"module":"M5Pro","command":"OutputSetHPFFreq","module_id":9,"frep":100})", ""},
        {R"({"module":"M5Pro","command":"OutputSetHPFFreq","module_id":6,"freq":100})", ""},
        // index, 0 and 248 bytes make a frame the 256-byte encode buffer cannot hold
        {R"({"module":"M5Pro","command":"SysMgrDownloadSetting2Dev","module_id":6})",
         big.substr(0, 248)},
        {R"({"module":"M5Pro","command":"SysMgrDownloadSetting2Dev","module_id":6})",
         big.substr(0, 253)},
        {R"({"module":"M5Pro","command":"SysMgrDownloadSetting2Dev","module_id":6})",
         big.substr(0, 254)},
    };
    const size_t from = product.LineCount();
    for (const Case& c : cases)
        ASSERT_TRUE(client.Send(c.request, c.attachment));
    // Requests are handled in order: once this one arrived, every earlier one had its turn.
    ASSERT_TRUE(client.Send(R"({"module":"M5Pro","command":"EchoEffectSetLevel","level":7})"));
    const long marker = WaitFrame("FC C4 06 A7 04 01 07 00 6B", from);
    ASSERT_GE(marker, 0);
    for (size_t i = from; i < static_cast<size_t>(marker); ++i)
        EXPECT_EQ(std::string::npos, product.Line(i).find("M5Pro")) << product.Line(i);
    EXPECT_EQ(0u, Ctl("block 6").find("ok 60 61 62 ")) << "the main output was overwritten";

    // 247 bytes still fit: several fragments, and the mixer takes the first 212 of them.
    std::string block;
    for (int i = 0; i < 247; ++i)
        block += static_cast<char>(0xFF - i);
    const size_t before = product.LineCount();
    ASSERT_TRUE(client.Send(
        R"({"module":"M5Pro","command":"SysMgrDownloadSetting2Dev","module_id":6})", block));
    EXPECT_GE(product.WaitLine("0x0030 M5Pro MainOut\\(6\\) block downloaded, 247 bytes", before),
              0);
    EXPECT_EQ(block.substr(0, 212), Block(6));
}

TEST_F(M5ProSystemTest, EveryModuleBlockComesBackAsItsReportWithTheBlockAttached) {
    ASSERT_TRUE(StartWithMixer());
    for (int module = 0; module < 10; ++module) {
        SCOPED_TRACE(module);
        ASSERT_TRUE(
            client.Send(R"({"module":"M5Pro","command":"SysMgrGetModuleDatas","module_id":)" +
                        std::to_string(module) + "}"));
        Report report;
        ASSERT_TRUE(NextReport(&report));
        EXPECT_EQ("M5Pro", report.message["module"].asString());
        EXPECT_EQ(module, report.message["module_id"].asInt());
        EXPECT_FALSE(report.message.isMember("type"));
        EXPECT_EQ(Hex(Block(module)), Hex(report.attachment));
    }

    // Blocks of other sizes, sent by the mixer on its own: a size outside the module's rule
    // makes no report (the reverb block after each shows what came through).
    struct Case {
        int module;
        size_t size;
        bool reported;
    } const cases[] = {
        {0, 97, false},  {0, 99, true},   {1, 161, false}, {2, 73, false},
        {2, 75, false},  {3, 121, false}, {3, 123, false}, {4, 41, false},
        {6, 211, false}, {8, 251, true},  {9, 231, false}, {9, 233, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.module) + " of " + std::to_string(c.size) + " bytes");
        ASSERT_EQ("ok", Ctl("module " + std::to_string(c.module) + " " + std::to_string(c.size)));
        ASSERT_EQ("ok", Ctl("module 5"));
        Report report;
        if (c.reported) {
            ASSERT_TRUE(NextReport(&report));
            EXPECT_EQ(c.module, report.message["module_id"].asInt());
            std::string expected = Block(c.module);
            expected.resize(c.size, '\0');
            EXPECT_EQ(Hex(expected), Hex(report.attachment));
        }
        ASSERT_TRUE(NextReport(&report));
        EXPECT_EQ(5, report.message["module_id"].asInt());
        EXPECT_EQ(28u, report.attachment.size());
    }
}

TEST_F(M5ProSystemTest, SystemValuesComeBackAsTypeAndValue) {
    ASSERT_TRUE(StartWithMixer());
    struct Case {
        const char* command;
        int type;
        int value;  // the mixer's initial value
    } const cases[] = {
        {"SysMgrGetMainGuitarLevel", 1, 40}, {"SysMgrGetAux1GuitarLevel", 2, 41},
        {"SysMgrGetAux2GuitarLevel", 3, 42}, {"SysMgrGetSurGuitarLevel", 4, 43},
        {"SysMgrGetMusicVolume", 7, 70},     {"SysMgrGetMicVolume", 8, 71},
        {"SysMgrGetEffectVolume", 9, 72},    {"SysMgrGetGuitarVolume", 10, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(
            client.Send(std::string(R"({"module":"M5Pro","command":")") + c.command + "\"}"));
        std::string text, attachment;
        ASSERT_TRUE(
            client.WaitFor("SysMgrGetModuleDatas", &text, nullptr, kDeadlineMs, &attachment));
        EXPECT_EQ(R"({"command":"SysMgrGetModuleDatas","module":"M5Pro","module_id":10,"type":)" +
                      std::to_string(c.type) + R"(,"value":)" + std::to_string(c.value) + "}\n",
                  text);
        EXPECT_TRUE(attachment.empty());
    }

    // A value set is what the next query answers.
    ASSERT_TRUE(client.Send(R"({"module":"M5Pro","command":"SysMgrSetMicVolume","volume":81})"));
    ASSERT_TRUE(client.Send(R"({"module":"M5Pro","command":"SysMgrGetMicVolume"})"));
    Report report;
    ASSERT_TRUE(NextReport(&report));
    EXPECT_EQ(8, report.message["type"].asInt());
    EXPECT_EQ(81, report.message["value"].asInt());

    // Module 10's data: one report for every system value, in the order the mixer sends them.
    ASSERT_TRUE(
        client.Send(R"({"module":"M5Pro","command":"SysMgrGetModuleDatas","module_id":10})"));
    const int values[][2] = {{0, 1}, {1, 40}, {2, 41}, {3, 42}, {4, 43}, {5, 0},
                             {6, 0}, {7, 70}, {8, 81}, {9, 72}, {10, 60}};
    for (const auto& value : values) {
        SCOPED_TRACE(value[0]);
        ASSERT_TRUE(NextReport(&report));
        EXPECT_EQ(10, report.message["module_id"].asInt());
        EXPECT_EQ(value[0], report.message["type"].asInt());
        EXPECT_EQ(value[1], report.message["value"].asInt());
    }
    // Two-byte values are read little-endian.
    ASSERT_EQ("ok", Ctl("send FC C4 06 A0 0A 22 2C 01 31"));
    ASSERT_TRUE(NextReport(&report));
    EXPECT_EQ(9, report.message["type"].asInt());
    EXPECT_EQ(300, report.message["value"].asInt());
}

TEST_F(M5ProSystemTest, AnswersWithAWrongCheckByteAreDropped) {
    ASSERT_TRUE(StartWithMixer());
    // The mixer's next two answers leave with a wrong check byte: a system value and a block.
    ASSERT_EQ("ok", Ctl("corrupt 2"));
    size_t from = product.LineCount();
    ASSERT_TRUE(client.Send(R"({"module":"M5Pro","command":"SysMgrGetEffectVolume"})"));
    ASSERT_TRUE(
        client.Send(R"({"module":"M5Pro","command":"SysMgrGetModuleDatas","module_id":2})"));
    EXPECT_GE(
        product.WaitLine(R"(TX .* M5Pro get/answer SysMgr\(10\) command 34 .*wrong check)", from),
        0);
    EXPECT_GE(product.WaitLine(R"(TX .* M5Pro get/answer MusicDeq\(2\) command 16 )", from), 0);
    // The first report the client sees answers the query after them.
    ASSERT_TRUE(client.Send(R"({"module":"M5Pro","command":"SysMgrGetMicVolume"})"));
    Report report;
    ASSERT_TRUE(NextReport(&report));
    EXPECT_EQ(8, report.message["type"].asInt());
    EXPECT_EQ(71, report.message["value"].asInt());

    // The same for an answer sent as raw bytes: a value frame whose check byte is off by one.
    ASSERT_EQ("ok", Ctl("send FC C4 06 A0 0A 22 2C 01 32"));
    ASSERT_EQ("ok", Ctl("send FC C4 06 A0 0A 22 2C 01 31"));
    ASSERT_TRUE(NextReport(&report));
    EXPECT_EQ(300, report.message["value"].asInt());
    EXPECT_TRUE(product.Healthy());
}

}  // namespace
