// The M5Pro adapter: requests to model calls with their narrowing (8 bits, 16 bits where the
// operation takes 16), the spelling of its keys, the attachment of a download, and the reports
// of every block and system value.

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "VirtualDevice/src/DeviceM5Pro.h"

namespace {

using TevDevProtocol::ErrorCode;

// One JSON message written by the adapter, with a copy of the bytes sent alongside it.
struct Written {
    Json::Value message;
    std::vector<unsigned char> attachment;
};

// The adapter with the operations under test replaced by recorders; reports are kept.
class RecordingM5Pro : public ::DeviceM5Pro {
public:
    // The adapter's output writer is replaced by a lambda that stores each message with its
    // attachment. The second output callback is left null.
    RecordingM5Pro()
        : ::DeviceM5Pro(0x30, AdapterFrame::Output{
                                  [this](const Json::Value& m, const void* d, size_t n) {
                                      const unsigned char* b = static_cast<const unsigned char*>(d);
                                      // The bytes are copied into the record, so the record keeps
                                      // them after the call returns, whatever the caller then does
                                      // with its buffer.
                                      written.push_back({m, {b, b + n}});
                                      return 0;
                                  },
                                  nullptr}) {}
    // Mutable because the overridden operations are const and still have to record.
    mutable std::vector<std::string> calls;
    std::vector<Written> written;

    // This operation takes the volume as 16 bits, so 70000 becomes 70000 - 65536 = 4464.
    ErrorCode SurOutSetMic4Volume(unsigned short v) const override {
        return Call("SurOutSetMic4Volume " + std::to_string(v));
    }
    // Here the volume is 8 bits, so 300 becomes 300 - 256 = 44.
    ErrorCode SysMgrSetMusicVolume(unsigned char v) const override {
        return Call("SysMgrSetMusicVolume " + std::to_string(v));
    }
    // For this operation the adapter reads the frequency under the key "frep"; a request that
    // spells it "freq" prints the missing-key line.
    ErrorCode OutputSetHPFFreq(TevDevice::M5ProEfiModule o, unsigned short v) const override {
        return Call("OutputSetHPFFreq " + std::to_string(o) + " " + std::to_string(v));
    }
    // Both arguments are narrowed: module_id 263 becomes 7 and freq 70000 becomes 4464. This
    // operation reads the key spelled "freq".
    ErrorCode OutputSetLPFFreq(TevDevice::M5ProEfiModule o, unsigned short v) const override {
        return Call("OutputSetLPFFreq " + std::to_string(o) + " " + std::to_string(v));
    }
    // Five of the values after the module are 8 bits and freq is 16 bits, so type 258 becomes 2
    // and gain -1 becomes 255.
    ErrorCode OutputSetEqInfo(TevDevice::M5ProEfiModule o, unsigned char a, unsigned char b,
                              unsigned short c, unsigned char d, unsigned char e,
                              unsigned char f) const override {
        return Call("OutputSetEqInfo " + std::to_string(o) + " " + std::to_string(a) + " " +
                    std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d) + " " +
                    std::to_string(e) + " " + std::to_string(f));
    }
    // The attack must be an integer literal; 5.0 is refused with the missing-key line.
    ErrorCode MicDeqSetAttack(unsigned char n, unsigned char v) const override {
        return Call("MicDeqSetAttack " + std::to_string(n) + " " + std::to_string(v));
    }
    ErrorCode SysMgrGetEffectVolume() const override { return Call("SysMgrGetEffectVolume"); }
    ErrorCode SysMgrGetModuleDatas(unsigned char m) const override {
        return Call("SysMgrGetModuleDatas " + std::to_string(m));
    }
    // Records the module index, the byte count and every byte, so a download without an attachment
    // records a count of 0.
    ErrorCode SysMgrDownloadSetting2Dev(unsigned char i, const void* d, size_t n) const override {
        const unsigned char* b = static_cast<const unsigned char*>(d);
        std::string text =
            "SysMgrDownloadSetting2Dev " + std::to_string(i) + " " + std::to_string(n);
        for (size_t k = 0; k < n; ++k)
            text += " " + std::to_string(b[k]);
        return Call(text);
    }

private:
    // Every recorded operation reports Success, so the dispatch goes on as if the device had
    // accepted it.
    ErrorCode Call(const std::string& text) const {
        calls.push_back(text);
        return TevDevProtocol::Success;
    }
};

struct RequestRow {
    const char* request;
    std::string call;    // empty: the model is not called
    std::string output;  // standard output
};

// Each row checks one request: the single call it should make, or none, and what it prints. An
// unknown command prints nothing and calls nothing, while a request without a command prints the
// missing-key line.
TEST(M5ProAdapter, RequestsCallTheModelWithTheirKeysNarrowed) {
    const RequestRow rows[] = {
        {R"({"module":"M5Pro","command":"SurOutSetMic4Volume","volume":70000})",
         "SurOutSetMic4Volume 4464", ""},
        {R"({"module":"M5Pro","command":"SysMgrSetMusicVolume","volume":300})",
         "SysMgrSetMusicVolume 44", ""},
        {R"({"module":"M5Pro","command":"OutputSetHPFFreq","module_id":6,"frep":362})",
         "OutputSetHPFFreq 6 362", ""},
        {R"({"module":"M5Pro","command":"OutputSetHPFFreq","module_id":6,"freq":362})", "",
         "error: frep is null\n"},
        {R"({"module":"M5Pro","command":"OutputSetLPFFreq","module_id":263,"freq":70000})",
         "OutputSetLPFFreq 7 4464", ""},
        {R"({"module":"M5Pro","command":"OutputSetEqInfo","module_id":9,"id":1,"type":258,"freq":1000,"gain":-1,"peq":4,"seq":5})",
         "OutputSetEqInfo 9 1 2 1000 255 4 5", ""},
        {R"({"module":"M5Pro","command":"OutputSetEqInfo","module_id":9,"id":1,"type":2,"freq":1000,"gain":3,"seq":5})",
         "", "error: peq is null\n"},
        {R"({"module":"M5Pro","command":"MicDeqSetAttack","id":2,"attack":5.0})", "",
         "error: attack is null\n"},
        {R"({"module":"M5Pro","command":"MicDeqSetAttack","id":2,"attack":5})",
         "MicDeqSetAttack 2 5", ""},
        {R"({"module":"M5Pro","command":"SysMgrGetEffectVolume"})", "SysMgrGetEffectVolume", ""},
        {R"({"module":"M5Pro","command":"SysMgrGetModuleDatas","module_id":3})",
         "SysMgrGetModuleDatas 3", ""},
        {R"({"module":"M5Pro","command":"SysMgrGetModuleDatas"})", "",
         "error: module_id is null\n"},
        {R"({"module":"M5Pro","command":"SysMgrDownloadSetting2Dev","module_id":2})",
         "SysMgrDownloadSetting2Dev 2 0", ""},
        {R"({"module":"M5Pro","command":"NoSuchCommand"})", "", ""},
        {R"({"module":"M5Pro"})", "", "error: command is null\n"},
    };
    for (const RequestRow& row : rows) {
        SCOPED_TRACE(row.request);
        // A new adapter per row keeps the recorded calls to that row alone.
        RecordingM5Pro adapter;
        Json::Value request;
        ASSERT_TRUE(Json::Reader().parse(row.request, request));
        testing::internal::CaptureStdout();
        // Every row, faulty or unknown, is taken as the M5Pro's own, so DispatchCommand returns
        // true.
        EXPECT_TRUE(adapter.DispatchCommand("M5Pro", &request, nullptr, 0));
        EXPECT_EQ(row.output, testing::internal::GetCapturedStdout());
        EXPECT_EQ(
            row.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.call},
            adapter.calls);
    }
}

TEST(M5ProAdapter, DownloadTakesTheAttachmentAndOtherModulesAreNotItsOwn) {
    RecordingM5Pro adapter;
    Json::Value request;
    ASSERT_TRUE(Json::Reader().parse(
        R"({"module":"M5Pro","command":"SysMgrDownloadSetting2Dev","module_id":4})", request));
    const unsigned char block[] = {9, 8, 7};
    // The attachment reaches the download unchanged: module 4 with the three bytes 9, 8 and 7.
    EXPECT_TRUE(adapter.DispatchCommand("M5Pro", &request, block, sizeof(block)));
    // The same request under another module name is refused and calls nothing, which the single
    // recorded call below confirms.
    EXPECT_FALSE(adapter.DispatchCommand("DSP1467", &request, block, sizeof(block)));
    EXPECT_EQ(std::vector<std::string>{"SysMgrDownloadSetting2Dev 4 3 9 8 7"}, adapter.calls);
    // The command table holds 108 commands, so adding or dropping one changes this count.
    EXPECT_EQ(108u, ::DeviceM5Pro::Commands().Commands().size());
}

TEST(M5ProAdapter, ReportsEveryBlockWithItsModuleAndTheBlockAsAttachment) {
    RecordingM5Pro adapter;
    // One buffer longer than any block; the length given with each report decides the size of its
    // attachment.
    const std::vector<unsigned char> bytes(251, 0x42);
    // The MicDeq block is passed as a whole structure, and its report carries it as a 122-byte
    // attachment under module_id 3.
    TevDevice::DeviceM5Pro::ModuleMicDeq micDeq;
    micDeq.bytes[0] = 0x42;
    adapter.NotifyGetModuleMicDeq(&micDeq);
    adapter.NotifyGetModuleAuxOut(TevDevice::EfiAuxOut2, bytes.data(), 132);
    adapter.NotifyGetModuleMusic(bytes.data(), 98);
    // A system value is reported with module_id 10, its kind as type (5 here) and the value
    // unnarrowed (300), and it carries no attachment.
    adapter.NotifyGetSystemManager(TevDevice::DeviceM5Pro::AuthorisationMode, 300);
    ASSERT_EQ(4u, adapter.written.size());
    const struct {
        unsigned module_id;
        size_t attachment;
    } expected[] = {{3, 122}, {8, 132}, {0, 98}, {10, 0}};
    // Every report, whether a block or a system value, uses the same module and the command
    // SysMgrGetModuleDatas, and module_id tells them apart.
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Json::Value& m = adapter.written[i].message;
        EXPECT_EQ("M5Pro", m["module"].asString());
        EXPECT_EQ("SysMgrGetModuleDatas", m["command"].asString());
        EXPECT_EQ(expected[i].module_id, m["module_id"].asUInt());
        EXPECT_EQ(expected[i].attachment, adapter.written[i].attachment.size());
    }
    EXPECT_EQ(5, adapter.written[3].message["type"].asInt());
    EXPECT_EQ(300, adapter.written[3].message["value"].asInt());
    // Block reports have no type key; only the system value report sets it.
    EXPECT_FALSE(adapter.written[0].message.isMember("type"));
}

}  // namespace
