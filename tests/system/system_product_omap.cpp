// The real service against the simulated effector board at address 160: its creation (the five
// range queries), its configuration domain with the settings header, requests as the board
// receives them, reports to JSON, a download of several packets returned as the attachment, an
// upload of a 120-byte attachment, and mixing changes merged while the board has not answered.
#include <gtest/gtest.h>
#include <stdint.h>
#include <json/json.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim_product.h"

namespace {

using simsys::SimSystemTest;

// The board's setting log line for a packet (its first four bytes, then the value bytes).
std::string Setting(const std::string& header, const std::string& value) {
    return "-- board: setting " + header + " = " + value + "$";
}

TEST_F(SimSystemTest, OmapStartupAsksForRangesAndAppliesItsConfigurationDomain) {
    ASSERT_TRUE(product.Start());
    EXPECT_GE(product.WaitLine(R"(TX .*QueryDevice\(0xA1\) src 0x00A0 "Riredi-RE-000-000")"), 0);
    // Creation: the five range queries (code 80, get) and their answers.
    for (const char* range : {"81", "82", "83", "84", "85"}) {
        EXPECT_GE(product.WaitLine(std::string(R"(RX .*get Command\(80\) dst 0x00A0 data\[4\] )") +
                                   range),
                  0)
            << range;
    }
    // The settings header: PGA 4, standby 0, five ranges; then the image with a good digest.
    EXPECT_GE(product.WaitLine("-- board: PGA2505 gain 4"), 0);
    EXPECT_GE(product.WaitLine("-- board: standby 0"), 0);
    EXPECT_GE(product.WaitLine("-- board: gain range 5 set"), 0);
    EXPECT_GE(product.WaitLine("-- board: upload of 60 bytes verified"), 0);
    EXPECT_EQ("ok settings=0 pga=4 standby=0 optical=0 uploads=1", product.Ctl("omap state"));
}

TEST_F(SimSystemTest, OmapConfigurationDomainWithoutSettingsHeaderIsTheImageAlone) {
    // Stored configuration: one class-1 domain whose first byte has bit 7 clear, so the whole
    // body is the effector image (60 bytes: two packets and the digest).
    std::string image;
    for (int i = 0; i < 60; ++i)
        image += static_cast<char>(0x10 + i % 16);
    std::string file("vorndev\0", 8);
    file += std::string("\0\0\0", 3);  // version 0, descriptor byte
    const uint32_t length = static_cast<uint32_t>(8 + image.size());
    for (int shift = 0; shift < 32; shift += 8)
        file += static_cast<char>(length >> shift);
    file += std::string("\0\0\x01\0", 4);  // unread word, class 1
    file += image;
    ASSERT_TRUE(product.StartModules({}));
    ASSERT_TRUE(product.WriteConfig(file));
    ASSERT_TRUE(product.StartService());
    EXPECT_GE(product.WaitLine("-- board: upload of 60 bytes verified"), 0);
    // No settings header: neither the PGA2505 gain nor the standby state nor a range was set.
    EXPECT_EQ(0u, product.CountLines("-- board: PGA2505 gain"));
    EXPECT_EQ(0u, product.CountLines("-- board: standby"));
    EXPECT_EQ(0u, product.CountLines("-- board: gain range . set"));
    EXPECT_EQ("ok settings=0 pga=0 standby=0 optical=0 uploads=1", product.Ctl("omap state"));
}

TEST_F(SimSystemTest, OmapRequestsReachTheBoardAndItsAnswersTheClient) {
    ASSERT_TRUE(StartAndConnect());
    ASSERT_GE(product.WaitLine("-- board: upload of 60 bytes verified"), 0);
    struct Case {
        const char* request;
        std::string line;  // what the board logs (regular expression)
    } const cases[] = {
        {R"({"module":"OmapL138","command":"SetDigitalGain","source":2,"gain":12.0})",
         Setting("13110000", "78 00")},
        {R"({"module":"OmapL138","command":"SetEQBandSwitch","source":65539,"band_id":5,"on_off":1})",
         Setting("23153B12", "01")},
        {R"({"module":"OmapL138","command":"SetCompandorCurve","source":0,"point_count":2,"points":[{"x":-10.0,"y":-5.0},{"x":0.0,"y":0.0}]})",
         Setting("11143500", "02 9C FF CE FF 00 00 00 00")},
        {R"({"module":"OmapL138","command":"SaveExciterCoefficientModule","module_id":5})",
         Setting("30215636", "05")},
        {R"({"module":"OmapL138","command":"SetPGA2505Gain","gain":7})", "-- board: PGA2505 gain 7"},
        {R"({"module":"OmapL138","command":"SetOpticalInputOption","option":3})",
         "-- board: optical input 3"},
        {R"({"module":"OmapL138","command":"SetPowerStandbyState","state":2})",
         "-- board: standby 2"},
    };
    for (const Case& c : cases) {
        const size_t from = product.LineCount();
        ASSERT_TRUE(client.Send(c.request));
        EXPECT_GE(product.WaitLine(R"(RX .* \| set Command\((80|81)\) dst 0x00A0)", from), 0)
            << c.request;
        EXPECT_GE(product.WaitLine(c.line, from), 0) << c.request;
    }
    // A refused value never reaches the board.
    const size_t before = product.LineCount();
    ASSERT_TRUE(client.Send(R"({"module":"OmapL138","command":"SetDigitalGain","source":2,"gain":12.1})"));
    ASSERT_TRUE(client.Send(R"({"module":"OmapL138","command":"GetPGA2505Gain"})"));
    std::string text;
    ASSERT_TRUE(client.WaitFor("GetPGA2505Gain", &text));
    EXPECT_EQ("{\"command\":\"GetPGA2505Gain\",\"gain\":7,\"module\":\"OmapL138\"}\n", text);
    EXPECT_LT(product.WaitLine("setting 13110000 = 79 00", before, 500), 0);

    struct Answer {
        const char* request;
        const char* command;
        const char* text;
    } const answers[] = {
        {R"({"module":"OmapL138","command":"GetSoftVersion"})", "GetSoftVersion",
         R"({"command":"GetSoftVersion","module":"OmapL138","version":"SIM-OMAP-1.0.0"})"},
        {R"({"module":"OmapL138","command":"GetIP"})", "GetIP",
         R"({"command":"GetIP","ip":"10.87.0.1","module":"OmapL138"})"},
        {R"({"module":"OmapL138","command":"GetVersion","target":3})", "GetVersion",
         R"({"command":"GetVersion","module":"OmapL138","target":3,"version":"SIM-DSP-4"})"},
        {R"({"module":"OmapL138","command":"GetOutputGainRange","gain_type":133})",
         "GetOutputGainRange",
         R"({"command":"GetOutputGainRange","gain_type":133,"max_value":0,"mid_value":-10,"min_value":-40,"module":"OmapL138"})"},
        {R"({"module":"OmapL138","command":"GetPowerStandbyState"})", "GetPowerStandbyState",
         R"({"command":"GetPowerStandbyState","module":"OmapL138","state":2})"},
        {R"({"module":"OmapL138","command":"GetOpticalInputOption"})", "GetOpticalInputOption",
         R"({"command":"GetOpticalInputOption","module":"OmapL138","option":3})"},
    };
    for (const Answer& a : answers) {
        ASSERT_TRUE(client.Send(a.request));
        ASSERT_TRUE(client.WaitFor(a.command, &text)) << a.request;
        EXPECT_EQ(std::string(a.text) + "\n", text);
    }
    // Level reports on the board's own initiative.
    EXPECT_EQ("ok", product.Ctl("omap levels"));
    Json::Value levels;
    ASSERT_TRUE(client.WaitFor("DspInputLevel", nullptr, &levels));
    EXPECT_EQ(1, levels["MIC_1"].asInt());
    EXPECT_EQ(22, levels["LINE_6"].asInt());
    ASSERT_TRUE(client.WaitFor("DspOutputLevel", nullptr, &levels));
    EXPECT_EQ(101, levels["MAIN_LEFT"].asInt());
    EXPECT_EQ(126, levels["DT_WET_SOUND_RIGHT"].asInt());
}

TEST_F(SimSystemTest, OmapDownloadReturnsTheFileAsAttachmentAndUploadSendsOne) {
    ASSERT_TRUE(product.Start());
    ASSERT_GE(product.WaitLine("-- board: upload of 60 bytes verified"), 0);
    // 130 bytes: packets 3, 2, 1 and the digest.
    ASSERT_EQ("ok", product.Ctl("omap file mix.bin fill:130"));
    ASSERT_EQ("ok", product.Ctl("omap file bad.bin fill:60 broken"));
    simsys::VdctlRun run = product.Vdctl(
        {"-t", "3000", R"({"module":"OmapL138","command":"DownloadFile","file_name":"mix.bin"})"});
    std::vector<std::string> downloads;
    for (size_t i = 0; i < run.lines.size(); ++i) {
        if (run.lines[i].find("DownloadFile") != std::string::npos)
            downloads.push_back(run.lines[i]);
        if (run.lines[i].find("attachment") != std::string::npos)
            downloads.push_back(run.lines[i]);
    }
    EXPECT_EQ((std::vector<std::string>{
                  R"({"command":"DownloadFile","module":"OmapL138","status":25})",
                  R"({"command":"DownloadFile","module":"OmapL138","status":50})",
                  R"({"command":"DownloadFile","module":"OmapL138","status":75})",
                  R"({"command":"DownloadFile","module":"OmapL138","status":0})",
                  "attachment 130 bytes"}),
              downloads);
    run = product.Vdctl(
        {"-t", "3000", R"({"module":"OmapL138","command":"DownloadFile","file_name":"bad.bin"})"});
    bool mismatch = false;
    for (const std::string& line : run.lines)
        mismatch |= line == R"({"command":"DownloadFile","module":"OmapL138","status":-10})";
    EXPECT_TRUE(mismatch);

    // Upload: a 120-byte attachment as packets 3, 2, 1 and the digest, verified by the board.
    const std::string path = product.Root() + "/upload.bin";
    {
        std::ofstream file(path, std::ios::binary);
        for (int i = 0; i < 120; ++i)
            file.put(static_cast<char>(i));
    }
    const size_t from = product.LineCount();
    run = product.Vdctl(
        {"-t", "3000", "-a", path, R"({"module":"OmapL138","command":"UploadFile"})"});
    EXPECT_EQ(4u, product.WaitLines(R"(RX .* \| set Command\(81\) dst 0x00A0 data\[(53|23|35)\])",
                                    4, from)
                      .size());
    EXPECT_GE(product.WaitLine("-- board: upload of 120 bytes verified", from), 0);
    std::vector<std::string> uploads;
    for (const std::string& line : run.lines) {
        if (line.find("UploadFile") != std::string::npos)
            uploads.push_back(line);
    }
    EXPECT_EQ((std::vector<std::string>{
                  R"({"command":"UploadFile","module":"OmapL138","percent":33})",
                  R"({"command":"UploadFile","module":"OmapL138","percent":66})",
                  R"({"command":"UploadFile","module":"OmapL138","percent":0})",
                  R"({"command":"UploadFileResult","module":"OmapL138","result":0})"}),
              uploads);
}

TEST_F(SimSystemTest, OmapMixingChangesMergeWhileTheBoardHasNotAnswered) {
    ASSERT_TRUE(StartAndConnect());
    ASSERT_GE(product.WaitLine("-- board: upload of 60 bytes verified"), 0);
    // The board's answer to the first change is lost: the service resends it after 5 s, and
    // meanwhile the next two changes of the same cell become one packet with the last value.
    ASSERT_EQ("ok", product.Ctl("drop 1"));
    const size_t from = product.LineCount();
    const char* const requests[] = {
        R"({"module":"OmapL138","command":"SetMixingMatrix","source":65536,"element":768,"signal":-1.0})",
        R"({"module":"OmapL138","command":"SetMixingMatrix","source":65536,"element":768,"signal":-2.0})",
        R"({"module":"OmapL138","command":"SetMixingMatrix","source":65536,"element":768,"signal":-3.0})",
    };
    for (const char* request : requests)
        ASSERT_TRUE(client.Send(request));
    ASSERT_GE(product.WaitLine(Setting("201B4700", "E2 FF"), from), 0);
    EXPECT_EQ(2u, product.WaitLines(Setting("201B4700", "F6 FF"), 2, from, 1000).size());
    EXPECT_LT(product.WaitLine(Setting("201B4700", "EC FF"), from, 1000), 0);
}

}  // namespace
