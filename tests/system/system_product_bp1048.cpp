// The real service against the simulated modules: start-up (discovery, adapters, configuration
// upload), and BP1048 requests and notifications checked on the wire and at the client.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "sim_product.h"

namespace {

using simsys::SimSystemTest;

void PutLittle(std::string* bytes, unsigned long value, size_t width) {
    for (size_t i = 0; i < width; ++i)
        bytes->push_back(static_cast<char>(value >> 8 * i));
}

// A BP1048 configuration record: length, type (channel in the low byte), block image.
std::string ConfigRecord(unsigned short type, const std::string& image) {
    std::string record;
    PutLittle(&record, image.size() + 4, 2);
    PutLittle(&record, type, 2);
    return record + image;
}

std::string Domain(unsigned short deviceClass, const std::vector<std::string>& records) {
    std::string body;
    for (const std::string& record : records)
        body += record;
    std::string domain;
    PutLittle(&domain, body.size() + 8, 4);
    PutLittle(&domain, 0, 2);
    PutLittle(&domain, deviceClass, 2);
    return domain + body;
}

// A stored configuration file: magic, version 0, descriptor, then the domains.
std::string ConfigFile(const std::vector<std::string>& domains) {
    std::string file("vorndev\0\0\0\0", 11);
    for (const std::string& domain : domains)
        file += domain;
    return file;
}

// The words of an equaliser block: enable, pregain (Q8.8), a skipped word, then ten filters of
// enable, type, freq, q (Q6.10), boost (Q8.8); little-endian.
std::string EQImage() {
    std::vector<unsigned short> words = {1, 0x0180, 0xBEEF};
    for (unsigned short n = 0; n < 10; ++n) {
        words.insert(words.end(), {static_cast<unsigned short>(n % 2), n,
                                   static_cast<unsigned short>(1000 + 100 * n), 1536,
                                   static_cast<unsigned short>(0x10000 - 0x0080 * n)});
    }
    std::string image;
    for (unsigned short word : words)
        PutLittle(&image, word, 2);
    return image;
}

// The notification the client must receive for EQImage() on `channel`.
std::string EQNotification(const char* module, int channel) {
    std::string filters;
    for (int n = 0; n < 10; ++n) {
        char text[128];
        snprintf(text, sizeof(text), R"(%s{"boost":%s,"enable":%s,"freq":%d,"q":1.5,"type":%d})",
                 n ? "," : "",
                 n == 0 ? "0.0" : ("-" + std::to_string(n / 2) + (n % 2 ? ".5" : ".0")).c_str(),
                 n % 2 ? "true" : "false", 1000 + 100 * n, n);
        filters += text;
    }
    return std::string(R"({"channel":)") + std::to_string(channel) +
           R"(,"command":"NotifyEQParameters","enable":true,"filter":[)" + filters +
           R"(],"module":")" + module + R"(","pregain":1.5})" + "\n";
}

TEST_F(SimSystemTest, StartupDiscoversMasterAndSlaveAndUploadsEachDomainToItsOwnModule) {
    ASSERT_TRUE(product.Start());

    // Discovery: one query to every module, both modules answer with their product strings, the
    // service grants both the addresses they ask for.
    EXPECT_GE(product.WaitLine(R"(RX 06 55 AA 80 01 A1 20 \| sys QueryDevice\(0xA1\) dst all)"), 0);
    EXPECT_GE(product.WaitLine(R"(TX .*QueryDevice\(0xA1\) src 0x0060 "SIM-1048-MASTER")"), 0);
    EXPECT_GE(product.WaitLine(R"(TX .*QueryDevice\(0xA1\) src 0x0061 "SIM-1048-SLAVE")"), 0);
    EXPECT_GE(product.WaitLine("0x0060 address granted"), 0);
    EXPECT_GE(product.WaitLine("0x0061 address granted"), 0);

    // Configuration: the class-4 domain reaches the master only, the class-5 domain (an EQ
    // block the link must send in fragments) the slave only.
    ASSERT_GE(product.WaitLine(R"(0x0061 Gain\(174\) block set)"), 0);
    EXPECT_GE(product.WaitLine("message of 107 bytes reassembled"), 0);
    struct Block {
        const char* words;
        const char* expected;
    } const blocks[] = {
        {"words 96 137", "ok 0001 1F40 4000 0078 0001 01F4"},
        {"words 96 138", "ok 0001 0050 0023 0064 003C 0028 0000"},
        {"words 96 172", "ok 0001 0000 0C00"},
        {"words 96 173", "ok 0001 0000 1000"},
        {"words 97 174", "ok 0001 0000 0800"},
        // untouched: the other module's records never crossed over
        {"words 97 137", "ok 0000 0000 0000 0000 0000 0000"},
        {"words 96 174", "ok 0001 0000 1000"},
    };
    for (const Block& b : blocks)
        EXPECT_EQ(b.expected, product.Ctl(b.words)) << b.words;
    const std::string eq = product.Ctl("words 97 164");
    EXPECT_EQ(0u, eq.find("ok 0001 0000 0000 0001 0001 003C 02D4 0300 0001 0001 00FA 02D4 FF00"))
        << eq;

    // The adapters exist: each module name reaches its own module.
    const simsys::VdctlRun run =
        product.Vdctl({"-t", "3000", "-n", "3", R"({"module":"basic","command":"QueryDevice"})"});
    ASSERT_EQ(3u, run.lines.size());
    EXPECT_EQ(R"({"command":"state","module":"basic","state":1})", run.lines[0]);
    EXPECT_EQ(R"({"command":"QueryDevice","date":"2026-01-15","module":"basic",)"
              R"("product_id":"SIM-1048-MASTER","src_address":96,"status":0,"version":"V1.0.3"})",
              run.lines[1]);
    EXPECT_EQ(R"({"command":"QueryDevice","date":"2026-01-15","module":"basic",)"
              R"("product_id":"SIM-1048-SLAVE","src_address":97,"status":0,"version":"V1.0.3"})",
              run.lines[2]);
}

TEST_F(SimSystemTest, Bp1048SetRequestArrivesAtTheModuleAsTheExactFrame) {
    ASSERT_TRUE(StartAndConnect());

    struct Case {
        const char* request;
        const char* frame;  // as the module receives it: set flag, destination, check code
    } const cases[] = {
        {R"({"module":"BP1048_master","command":"SetEchoAttenuation","channel":137,"attenuation":0.5})",
         "0C 55 AA 05 04 89 02 00 40 02 00 60 A8"},
        // negative products become 0 in the unsigned Q3.12 conversion
        {R"({"module":"BP1048_master","command":"SetGain","channel":172,"gain":-1.0})",
         "0C 55 AA 05 04 AC 02 00 00 02 00 60 CD"},
        {R"({"module":"BP1048_master","command":"SetAGCMaxLevel","channel":5,"level":-34})",
         "0C 55 AA 05 04 05 01 1F 00 02 00 60 78"},
        // filter 9 of the slave's EQ: parameter 5 x 9 + 5
        {R"({"module":"BP1048_slave","command":"SetEQFilterFreq","channel":164,"filter_no":9,"freq":1000})",
         "0C 55 AA 05 04 A4 32 E8 03 02 00 61 1F"},
        // a one-element threshold array: 1.5, 0, 0
        {R"({"module":"BP1048_master","command":"SetDRCThreshold","channel":156,"threshold":[1.5]})",
         "10 55 AA 05 08 9C 04 96 00 00 00 00 00 02 00 60 61"},
        // channel 260 keeps its low 8 bits: the ADC on channel 4
        {R"({"module":"BP1048_master","command":"SetADCMute","channel":260,"mute":1})",
         "0C 55 AA 05 04 04 01 01 00 02 00 60 67"},
    };
    for (const Case& c : cases) {
        const size_t from = product.LineCount();
        ASSERT_TRUE(client.Send(c.request));
        EXPECT_GE(product.WaitLine(std::string("RX ") + c.frame + " \\|", from), 0) << c.request;
    }
    // The module kept them: the echo's attenuation word and the ADC's mute word.
    EXPECT_EQ("ok 0001 1F40 4000 0078 0001 01F4", product.Ctl("words 96 137"));
    EXPECT_EQ("ok 0000 0001 1000 1000 0000 0000 0000 0000 0000 0000", product.Ctl("words 96 4"));
}

TEST_F(SimSystemTest, Bp1048GetParametersComesBackAsTheExactNotification) {
    ASSERT_TRUE(StartAndConnect());

    struct Case {
        const char* poke;  // module state set without traffic, or empty
        const char* request;
        const char* command;
        const char* notification;
    } const cases[] = {
        // from the stored configuration
        {"", R"({"module":"BP1048_master","command":"GetParameters","channel":137})",
         "NotifyEchoParameters",
         R"({"attenuation":0.5,"channel":137,"command":"NotifyEchoParameters","cutoff_freq":8000,)"
         R"("delay":120,"direct":true,"enable":true,"max_delay":500,"module":"BP1048_master"})"},
        // AGC level word 31 is -34 dB
        {"poke 96 5 1 31", R"({"module":"BP1048_master","command":"GetParameters","channel":5})",
         "NotifyAGCParameters",
         R"({"attack_time":0,"channel":5,"command":"NotifyAGCParameters","decay_time":0,)"
         R"("frame_time":0,"gain_offset":0,"hold_n_frame_time":0,"max_gain":0,"max_level":-34,)"
         R"("min_gain":0,"mode":0,"module":"BP1048_master","noise_gate_enable":false,)"
         R"("noise_gate_mode":0,"noise_gate_threshold":0,"noise_hold_n_frame_time":0,)"
         R"("target_level":-3})"},
        // a word is zero-extended: 0xFFF6 is 65526
        {"poke 96 140 1 65526",
         R"({"module":"BP1048_master","command":"GetParameters","channel":140})",
         "NotifyReverbProParameters",
         R"({"bass_b":0,"bass_lpf":0,"channel":140,"command":"NotifyReverbProParameters",)"
         R"("damp_lpf":0,"delay":0,"dry":65526,"enable":false,"er_factor":0,"er_tolate":0,)"
         R"("er_wet":0,"er_width":0,"input_lpf":0,"module":"BP1048_master","output_lpf":0,)"
         R"("rt60":0,"spin":0,"wander":0,"wet":0,"width":0})"},
        // the configuration changed blocks since start: extern_change once, then not
        {"", R"({"module":"BP1048_master","command":"GetParameters","channel":2})",
         "NotifySytemStatus",
         R"({"command":"NotifySytemStatus","cpu_max_freq":288,"cpu_usage":21,"extern_change":true,)"
         R"("memory_max_usage":64,"memory_usage":38,"module":"BP1048_master"})"},
        {"", R"({"module":"BP1048_master","command":"GetParameters","channel":2})",
         "NotifySytemStatus",
         R"({"command":"NotifySytemStatus","cpu_max_freq":288,"cpu_usage":21,)"
         R"("extern_change":false,"memory_max_usage":64,"memory_usage":38,"module":"BP1048_master"})"},
        // 107 bytes: the module answers in three fragments, the link reassembles them
        {"", R"({"module":"BP1048_slave","command":"GetParameters","channel":164})",
         "NotifyEQParameters",
         R"({"channel":164,"command":"NotifyEQParameters","enable":true,"filter":[)"
         R"({"boost":3.0,"enable":true,"freq":60,"q":0.70703125,"type":1},)"
         R"({"boost":-1.0,"enable":true,"freq":250,"q":0.70703125,"type":1},)"
         R"({"boost":1.0,"enable":true,"freq":4000,"q":0.70703125,"type":1},)"
         R"({"boost":2.0,"enable":true,"freq":12000,"q":0.70703125,"type":1},)"
         R"({"boost":0.0,"enable":false,"freq":1000,"q":0.70703125,"type":1},)"
         R"({"boost":0.0,"enable":false,"freq":1000,"q":0.70703125,"type":1},)"
         R"({"boost":0.0,"enable":false,"freq":1000,"q":0.70703125,"type":1},)"
         R"({"boost":0.0,"enable":false,"freq":1000,"q":0.70703125,"type":1},)"
         R"({"boost":0.0,"enable":false,"freq":1000,"q":0.70703125,"type":1},)"
         R"({"boost":0.0,"enable":false,"freq":1000,"q":0.70703125,"type":1}],)"
         R"("module":"BP1048_slave","pregain":0.0})"},
    };
    for (const Case& c : cases) {
        if (*c.poke) {
            ASSERT_EQ("ok", product.Ctl(c.poke));
        }
        ASSERT_TRUE(client.Send(c.request));
        std::string text;
        ASSERT_TRUE(client.WaitFor(c.command, &text, nullptr, simsys::kDeadlineMs)) << c.request;
        EXPECT_EQ(std::string(c.notification) + "\n", text) << c.request;
    }
    // The module's reports need no request: a spontaneous one reaches the client the same way.
    ASSERT_EQ("ok", product.Ctl("report 97 174"));
    std::string text;
    ASSERT_TRUE(client.WaitFor("NotifyGainParameters", &text, nullptr, simsys::kDeadlineMs));
    EXPECT_EQ(R"({"channel":174,"command":"NotifyGainParameters","enable":true,"gain":0.5,)"
              R"("module":"BP1048_slave","mute":false})"
              "\n",
              text);
}

TEST_F(SimSystemTest, Bp1048SetParametersAttachmentReplacesTheWholeBlock) {
    ASSERT_TRUE(product.Start());
    // enable, mute, gain 0.5 (Q3.12), each little-endian
    const std::string image("\x01\x00\x01\x00\x00\x08", 6);
    const std::string file = product.Root() + "/gain175.bin";
    std::ofstream(file, std::ios::binary) << image;

    const size_t from = product.LineCount();
    const simsys::VdctlRun set =
        product.Vdctl({"-t", "1000", "-n", "1", "-a", file,
                       R"({"module":"BP1048_slave","command":"SetParameters","channel":175})"});
    EXPECT_EQ(0, set.status);
    // Marker 0xFF, then the image; tracked, so the module acknowledges it.
    EXPECT_GE(product.WaitLine(R"(RX 10 55 AA 05 08 AF FF 01 00 01 00 00 08 02 00 61 36 \|)", from),
              0);
    EXPECT_GE(product.WaitLine(R"(0x0061 Gain\(175\) block set)", from), 0);
    EXPECT_EQ("ok 0001 0001 0800", product.Ctl("words 97 175"));

    const simsys::VdctlRun get =
        product.Vdctl({"-t", "5000", "-n", "2",
                       R"({"module":"BP1048_slave","command":"GetParameters","channel":175})"});
    ASSERT_EQ(2u, get.lines.size());
    EXPECT_EQ(R"({"channel":175,"command":"NotifyGainParameters","enable":true,"gain":0.5,)"
              R"("module":"BP1048_slave","mute":true})",
              get.lines[1]);
}

TEST_F(SimSystemTest, Bp1048StoredConfigurationReachesOnlyTheMasterAndOnlyTheSlave) {
    // The effector board too: start-up waits for its gain ranges before the command service.
    ASSERT_TRUE(product.StartModules({"--module", "96:VORN-1048-MASTER:1.0.0:2024-05-01",
                                      "--module", "97:VORN-1048-SLAVE:1.0.0:2024-05-01",
                                      "--module", "160:Riredi-RE-000-000"}));
    // Class 4 is the master's, class 5 the slave's, class 1 belongs to no module here; a record
    // whose type has a high byte (0x0100) is skipped.
    ASSERT_TRUE(product.WriteConfig(ConfigFile(
        {Domain(4,
                {ConfigRecord(137, std::string("\x01\0\0\x40", 4)), ConfigRecord(0x0100, "\x09")}),
         Domain(5, {ConfigRecord(164, "\x01\x02\x03")}), Domain(1, {ConfigRecord(138, "\x07")})})));
    ASSERT_TRUE(product.StartService());
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.WaitFor("state", nullptr));
    const char kMasterBlock[] = R"(RX .* \| set Echo\(137\) dst 0x0060 data\[5\] FF 01 00 00 40$)";
    const char kSlaveBlock[] = R"(RX .* \| set EQ\(164\) dst 0x0061 data\[4\] FF 01 02 03$)";
    ASSERT_GE(product.WaitLine(kMasterBlock), 0);
    ASSERT_GE(product.WaitLine(kSlaveBlock), 0);
    // A request queued after the upload arrives after every upload frame.
    ASSERT_TRUE(client.Send(
        R"({"module":"BP1048_slave","command":"SetEchoEnable","channel":137,"enable":true})"));
    const long request = product.WaitLine(R"(RX .* \| set Echo\(137\) dst 0x0061 data)");
    ASSERT_GE(request, 0);

    // Every whole-block frame (marker 0xFF) the modules received, in order.
    const std::regex block(R"(RX .* \| set \S+ dst \S+ data\[\d+\] FF)");
    std::vector<std::string> blocks;
    for (size_t i = 0; i < static_cast<size_t>(request); ++i)
        if (std::regex_search(product.Line(i), block))
            blocks.push_back(product.Line(i));
    ASSERT_EQ(2u, blocks.size());
    EXPECT_TRUE(std::regex_search(blocks[0], std::regex(kMasterBlock))) << blocks[0];
    EXPECT_TRUE(std::regex_search(blocks[1], std::regex(kSlaveBlock))) << blocks[1];
    EXPECT_EQ(0u, product.CountLines(R"(RX .* \| set \S+ dst \S+ data\[\d+\] FF)", request));
}

TEST_F(SimSystemTest, Bp1048RefusedRequestReachesNoModuleAndAFragmentedReportItsNotification) {
    ASSERT_TRUE(product.StartModules({}));
    ASSERT_TRUE(product.WriteConfig(ConfigFile({Domain(5, {ConfigRecord(164, EQImage())})})));
    ASSERT_TRUE(product.StartService());
    ASSERT_GE(product.WaitLine(R"(0x0061 EQ\(164\) block set)"), 0);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.WaitFor("state", nullptr));

    // A request with a mistyped key reaches no module; the next one does, and the module's
    // 107-byte report comes back in fragments.
    const size_t from = product.LineCount();
    ASSERT_TRUE(client.Send(R"({"module":"BP1048_master","command":"SetADCVolume","channel":4,)"
                            R"("left_right":0,"volume":5})"));
    ASSERT_TRUE(
        client.Send(R"({"module":"BP1048_slave","command":"GetParameters","channel":164})"));
    std::string text;
    Json::Value value;
    ASSERT_TRUE(client.WaitFor("NotifyEQParameters", &text, &value, simsys::kDeadlineMs));
    EXPECT_EQ(EQNotification("BP1048_slave", 164), text);
    EXPECT_EQ(10u, value["filter"].size());
    // vdsim's log feed may reach the test after the notification: wait for the lines.
    EXPECT_EQ(2u, product.WaitLines(R"(TX .* \| report EQ\(164\) frag)", 2, from).size());
    EXPECT_EQ(0u, product.CountLines(R"(RX .* \| (set|get) \S+\(4\) dst 0x0060)", from))
        << "a refused request reached the module";
}

}  // namespace
