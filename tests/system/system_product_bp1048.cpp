// The real service against the simulated modules: start-up (discovery, adapters, configuration
// upload), and BP1048 requests and notifications checked on the wire and at the client.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim_product.h"

namespace {

using simsys::SimSystemTest;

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

}  // namespace
