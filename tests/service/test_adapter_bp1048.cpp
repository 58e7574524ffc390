// BP1048 JSON adapter and the adapter frame: module names, request dispatch, the kind rules and
// their error lines, narrowing, array keys, notifications and the configuration upload. Model
// operations are observed by overriding them (the adapter calls them virtually), notifications
// by replacing the frame's writer.

#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "UtilityTool/Log4Date/log.h"
#include "OpenMachine.h"
#include "VirtualDevice/src/AdapterFrame.h"
#include "VirtualDevice/src/CommandService.h"
#include "VirtualDevice/src/DeviceBP1048.h"
#include "VirtualDevice/src/MachineDynamic.h"

namespace {

using TevDevProtocol::ErrorCode;
using Kind = AdapterFrame::Kind;

// Renders a recorded argument as text; this overload shows a flag as "true" or "false" rather than
// as 1 or 0.
std::string Format(bool value) {
    return value ? "true" : "false";
}
// Prints with %g, so 5.0f shows as "5" and -0.25f as "-0.25". A request value of 1e308, narrowed
// to float, is infinite and prints "inf", as the kind rows expect.
std::string Format(float value) {
    char text[32];
    snprintf(text, sizeof(text), "%g", static_cast<double>(value));
    return text;
}
// Every other integer type goes through long long. An unsigned char channel therefore prints as a
// number (137), not as a character, and an unsigned value such as 4294967295 keeps its value.
template <class T>
std::string Format(T value) {
    return std::to_string(static_cast<long long>(value));
}
template <class T>
std::string FormatArray(const T* values, size_t count) {
    std::string text = "[";
    for (size_t i = 0; i < count; ++i) {
        text += (i ? " " : "") + Format(values[i]);
    }
    return text + "]";
}

// Every notification that the test adapters wrote, in order.
std::vector<Json::Value> g_written;

// What the test adapters write to: the journal above.
AdapterFrame::Output CapturingOutput() {
    // The writer checks that a notification carries no attachment, appends the message to
    // g_written, and returns 0 for success. The second member of Output is given as null.
    return AdapterFrame::Output{[](const Json::Value& message, const void* data, size_t size) {
                                    EXPECT_EQ(data, nullptr);
                                    EXPECT_EQ(size, 0u);
                                    g_written.push_back(message);
                                    return 0;
                                },
                                nullptr};
}

// The adapter with every operation the vocabulary calls replaced by a recorder.
class RecordingAdapter : public ::DeviceBP1048 {
public:
    // The default pair, address 96 with the master class, gives the module name "BP1048_master".
    // Every instance writes its notifications into the shared journal.
    explicit RecordingAdapter(unsigned short address = 96,
                              DeviceClass deviceClass = TevDevice::Device::BP1048Master)
        : ::DeviceBP1048(address, deviceClass, CapturingOutput()) {}

    // Keeps a copy of the attachment bytes in images so a test can compare them after dispatch.
    // Only the length goes into the call text.
    ErrorCode SetParameters(ChannelType channel, const void* data, size_t length) const override {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        images.emplace_back(bytes, bytes + length);
        return Record("SetParameters", {Format(channel), Format(length)});
    }
    ErrorCode GetParameters(ChannelType channel) const override {
        return Record("GetParameters", {Format(channel)});
    }
    ErrorCode SetADCVolume(ChannelType channel, unsigned left_right, float volume) const override {
        return Record("SetADCVolume", {Format(channel), Format(left_right), Format(volume)});
    }
// Each macro turns one row of a setter list into an override that records the call. Of the columns
// the list passes, only name, type and key are used here.
#define RECORD_WORD(name, family, index, type, key, conversion, check) \
    ErrorCode name(ChannelType channel, type key) const override {     \
        return Record(#name, {Format(channel), Format(key)});          \
    }
    // Expands to one recording override per word setter, so no model operation reached through a
    // request runs for real.
    TEV_BP1048_WORD_SETTERS(RECORD_WORD)
#undef RECORD_WORD
#define RECORD_ARRAY(name, index, type, key, count, conversion)                 \
    ErrorCode name(ChannelType channel, const type key[count]) const override { \
        return Record(#name, {Format(channel), FormatArray(key, count)});       \
    }
    TEV_BP1048_DRC_ARRAY_SETTERS(RECORD_ARRAY)
#undef RECORD_ARRAY
#define RECORD_FILTER(name, offset, type, key, conversion)                                  \
    ErrorCode name(ChannelType channel, unsigned char filter_no, type key) const override { \
        return Record(#name, {Format(channel), Format(filter_no), Format(key)});            \
    }
    TEV_BP1048_EQ_FILTER_SETTERS(RECORD_FILTER)
#undef RECORD_FILTER

    mutable std::vector<std::string> calls;
    // One entry per SetParameters call, in call order. Both vectors are mutable because the
    // overrides they are filled from are const.
    mutable std::vector<std::vector<unsigned char>> images;
    // Every recorded operation returns this value. Setting it to an error makes each model call
    // fail, which the upload tests use to stop an upload early.
    ErrorCode result = TevDevProtocol::Success;

private:
    // Builds "Name(a, b)" with ", " between the arguments, appends it to calls, and returns result
    // as the operation's outcome.
    ErrorCode Record(const char* name, const std::vector<std::string>& arguments) const {
        std::string call = std::string(name) + "(";
        for (size_t i = 0; i < arguments.size(); ++i) {
            call += (i ? ", " : "") + arguments[i];
        }
        calls.push_back(call + ")");
        return result;
    }
};

// As the command service parses a request.
Json::Value Parse(const std::string& text) {
    // If parsing fails, value stays null. EXPECT_TRUE reports the offending text, but the test
    // goes on with that null request.
    Json::Value value;
    EXPECT_TRUE(CommandService::ParseRequest(text.data(), text.size(), &value)) << text;
    return value;
}

// Whether the adapter took the request, plus whatever the dispatch printed.
struct Outcome {
    bool handled;
    std::string output;  // standard output of the dispatch
};

// Captures standard output because refusals such as "error: q is null" are printed there, not
// returned. handled says only whether the adapter claimed the module.
Outcome Dispatch(::DeviceBP1048& adapter, const char* module, const Json::Value* request,
                 const void* data = nullptr, size_t size = 0) {
    testing::internal::CaptureStdout();
    const bool handled = adapter.DispatchCommand(module, request, data, size);
    return {handled, testing::internal::GetCapturedStdout()};
}

// Always dispatches as "BP1048_master", whatever the request's own module field holds. This is why
// most rows leave module out.
Outcome Dispatch(::DeviceBP1048& adapter, const std::string& text) {
    const Json::Value request = Parse(text);
    return Dispatch(adapter, "BP1048_master", &request);
}

// A value of `kind` that the key accepts.
Json::Value Valid(const AdapterFrame::Key& key) {
    // channel gets 4, so every recorded call starts with "(4". Other integers get 1, and array
    // kinds get three elements.
    switch (key.kind) {
        case Kind::Int:
            return key.name == std::string("channel") ? 4 : 1;
        case Kind::Real:
            return 0.5;
        case Kind::Bool:
            return true;
        case Kind::IntArray:
            return Parse("[1, 2, 3]");
        case Kind::RealArray:
            return Parse("[0.5, 1.5, 2.5]");
        case Kind::String:
            return "name";
    }
    return Json::Value();
}

// A value that looks close to the wanted kind but is not it.
Json::Value Mistyped(const AdapterFrame::Key& key) {
    // Each value would convert to the wanted kind in JSON terms (1.0 to an int, 1 to a real or a
    // bool), but it carries a different kind. The vocabulary test expects every one of them to be
    // refused.
    switch (key.kind) {
        case Kind::Int:
            return 1.0;
        case Kind::Real:
            return 1;
        case Kind::Bool:
            return 1;
        case Kind::IntArray:
        case Kind::RealArray:
            return 1.5;
        case Kind::String:
            return 1;
    }
    return Json::Value();
}

Json::Value Request(const AdapterFrame::Command<::DeviceBP1048::Model>& command) {
    // Builds a request that names the command and holds a valid value for each of its keys. The
    // tests can then break one key at a time while the others stay acceptable.
    Json::Value request(Json::objectValue);
    request["module"] = "BP1048_master";
    request["command"] = command.name;
    for (const AdapterFrame::Key& key : command.keys) {
        request[key.name] = Valid(key);
    }
    return request;
}

// One request to a fresh master adapter: the model call it makes (null: none) and what it prints.
struct RequestRow {
    // request is the JSON text; call is the one expected call text; output is what the dispatch
    // must print, empty by default.
    const char* request;
    const char* call;
    const char* output = "";
};

template <size_t N>
void ExpectRequests(const RequestRow (&rows)[N]) {
    // Each row gets a fresh adapter, so its calls never count against the next row. A wrong call
    // count ends the whole walk over the rows, because ASSERT returns from this function.
    for (const RequestRow& row : rows) {
        SCOPED_TRACE(row.request);
        RecordingAdapter adapter;
        const Outcome outcome = Dispatch(adapter, row.request);
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.output, row.output);
        if (row.call == nullptr) {
            EXPECT_TRUE(adapter.calls.empty());
        } else {
            ASSERT_EQ(adapter.calls.size(), 1u);
            EXPECT_EQ(adapter.calls[0], row.call);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Vocabulary

TEST(BP1048Vocabulary, NamesAreUniqueAndEveryCommandStartsWithItsChannel) {
    // The command table itself. Its order is the order the other vocabulary tests walk.
    const auto& commands = ::DeviceBP1048::Commands().Commands();
    size_t words = 0;
    // Setters reports the number of word setters through its argument, so the expected table size
    // follows the setter list.
    TevDevice::BP1048::Setters(&words);
    EXPECT_EQ(commands.size(), 3 + words + 5 + 5);  // + SetParameters, GetParameters, SetADCVolume
    std::vector<std::string> names;
    // Each name is compared with all earlier ones, so any repeat is reported at its second
    // occurrence.
    for (const auto& command : commands) {
        SCOPED_TRACE(command.name);
        for (const std::string& other : names) {
            EXPECT_NE(other, command.name) << "duplicate command";
        }
        names.push_back(command.name);
        ASSERT_FALSE(command.keys.empty());
        EXPECT_STREQ(command.keys[0].name, "channel");
        for (const AdapterFrame::Key& key : command.keys) {
            // An array key must carry a positive count no larger than kMaxArray. A scalar key must
            // carry zero.
            const bool array = key.kind == Kind::IntArray || key.kind == Kind::RealArray;
            EXPECT_EQ(array, key.count > 0) << key.name;
            EXPECT_LE(key.count, AdapterFrame::kMaxArray);
        }
    }
}

TEST(BP1048Vocabulary, EveryCommandCallsItsOperationAndEveryKeyIsChecked) {
    for (const auto& command : ::DeviceBP1048::Commands().Commands()) {
        SCOPED_TRACE(command.name);
        RecordingAdapter adapter;
        Json::Value request = Request(command);
        Outcome outcome = Dispatch(adapter, "BP1048_master", &request);
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.output, "");
        ASSERT_EQ(adapter.calls.size(), 1u);
        // Compares only the prefix "Name(4", because the rest of the call text depends on each
        // key's kind.
        EXPECT_EQ(adapter.calls[0].substr(0, strlen(command.name) + 2),
                  std::string(command.name) + "(4");
        for (const AdapterFrame::Key& key : command.keys) {
            // Each key is broken twice, first mistyped and then removed. Both cases must give the
            // same "is null" line and no call.
            for (bool missing : {false, true}) {
                Json::Value broken = request;
                if (missing) {
                    broken.removeMember(key.name);
                } else {
                    broken[key.name] = Mistyped(key);
                }
                outcome = Dispatch(adapter, "BP1048_master", &broken);
                EXPECT_TRUE(outcome.handled);
                EXPECT_EQ(outcome.output, std::string("error: ") + key.name + " is null\n");
            }
        }
        // The valid request made the only call; none of the broken ones added another.
        EXPECT_EQ(adapter.calls.size(), 1u) << "a refused request called the model";
    }
}

TEST(BP1048Vocabulary, ReportsTheFirstFailingKeyInListedOrder) {
    RecordingAdapter adapter;
    // channel is missing here, and filter_no and q are mistyped too, yet only channel is reported.
    // So keys are checked in listed order, and the check stops at the first failure.
    Outcome outcome = Dispatch(
        adapter, R"({"module":"BP1048_master","command":"SetEQFilterQ","filter_no":1.0,"q":1})");
    EXPECT_EQ(outcome.output, "error: channel is null\n");
    // These requests have no module field; Dispatch supplies the module.
    outcome =
        Dispatch(adapter, R"({"command":"SetEQFilterQ","channel":164,"filter_no":1.0,"q":1})");
    EXPECT_EQ(outcome.output, "error: filter_no is null\n");
    outcome = Dispatch(adapter, R"({"command":"SetEQFilterQ","channel":164,"filter_no":1,"q":1})");
    EXPECT_EQ(outcome.output, "error: q is null\n");
    EXPECT_TRUE(adapter.calls.empty());
}

// ---------------------------------------------------------------------------------------------
// Kind rules and narrowing

TEST(BP1048Kinds, RecordedKindDecidesNotConvertibility) {
    // The recorded JSON kind decides, not convertibility. The integer 5 is refused as a real while
    // 5.0 passes, and a bool needs true or false, not 1 or "true". delay accepts -2147483648
    // through 2147483647; -2147483648 reaches the setter's unsigned argument as 2147483648. 1e2
    // parses as a real, so it is refused as an int.
    const RequestRow rows[] = {
        {R"({"command":"SetADCVolume","channel":4,"left_right":1,"volume":5})", nullptr,
         "error: volume is null\n"},
        {R"({"command":"SetADCVolume","channel":4,"left_right":1,"volume":5.0})",
         "SetADCVolume(4, 1, 5)", ""},
        // An integer literal beyond 64 bits is no real either.
        {R"({"command":"SetADCVolume","channel":4,"left_right":1,"volume":100000000000000000000})",
         nullptr, "error: volume is null\n"},
        {R"({"command":"SetADCVolume","channel":4,"left_right":1,"volume":-2.5e-1})",
         "SetADCVolume(4, 1, -0.25)", ""},
        {R"({"command":"SetADCVolume","channel":4,"left_right":1.0,"volume":5.0})", nullptr,
         "error: left_right is null\n"},
        {R"({"command":"SetEchoEnable","channel":137,"enable":1})", nullptr,
         "error: enable is null\n"},
        {R"({"command":"SetEchoEnable","channel":137,"enable":"true"})", nullptr,
         "error: enable is null\n"},
        {R"({"command":"SetEchoEnable","channel":137,"enable":false})", "SetEchoEnable(137, false)",
         ""},
        {R"({"command":"SetEchoDelay","channel":137,"delay":2147483647})",
         "SetEchoDelay(137, 2147483647)", ""},
        {R"({"command":"SetEchoDelay","channel":137,"delay":2147483648})", nullptr,
         "error: delay is null\n"},
        {R"({"command":"SetEchoDelay","channel":137,"delay":-2147483648})",
         "SetEchoDelay(137, 2147483648)", ""},
        {R"({"command":"SetEchoDelay","channel":137,"delay":-2147483649})", nullptr,
         "error: delay is null\n"},
        {R"({"command":"SetEchoDelay","channel":137,"delay":18446744073709551615})", nullptr,
         "error: delay is null\n"},
        {R"({"command":"SetEchoDelay","channel":137,"delay":1e2})", nullptr,
         "error: delay is null\n"},
        {R"({"command":"SetEchoDelay","channel":137,"delay":null})", nullptr,
         "error: delay is null\n"},
        {R"({"command":"SetEchoDelay","channel":137,"delay":[1]})", nullptr,
         "error: delay is null\n"},
        {R"({"command":"SetEchoDelay","channel":"137","delay":1})", nullptr,
         "error: channel is null\n"},
        {R"({"command":"SetEchoAttenuation","channel":137,"attenuation":1e308})",
         "SetEchoAttenuation(137, inf)", ""},
        {R"({"command":"SetEchoAttenuation","channel":137,"attenuation":-1e308})",
         "SetEchoAttenuation(137, -inf)", ""},
    };
    // Each row runs on its own adapter, so a refused row cannot hide a stray call.
    ExpectRequests(rows);
}

TEST(BP1048Kinds, IntegersAreNarrowedToTheArgumentWidth) {
    // Worked narrowing: channel 260 becomes 4 (260 - 256) and -1 becomes 255. A 16-bit level of
    // 65533 reads as -3, scale 65576 becomes 40 (65576 - 65536), fade_time 257 becomes 1, mode
    // 65537 becomes 1 and filter_no 266 becomes 10. A 32-bit unsigned -1 becomes 4294967295.
    const RequestRow rows[] = {
        {R"({"command":"GetParameters","channel":260})", "GetParameters(4)"},
        {R"({"command":"GetParameters","channel":-1})", "GetParameters(255)"},
        {R"({"command":"SetAGCMaxLevel","channel":5,"level":65533})", "SetAGCMaxLevel(5, -3)"},
        {R"({"command":"SetAGCMaxGain","channel":5,"scale":65576})", "SetAGCMaxGain(5, 40)"},
        {R"({"command":"SetNoiseSuppressorThreshold","channel":129,"threshold":-10})",
         "SetNoiseSuppressorThreshold(129, -10)"},
        {R"({"command":"SetADCFadeTime","channel":4,"fade_time":257})", "SetADCFadeTime(4, 1)"},
        {R"({"command":"SetADCMode","channel":4,"mode":65537})", "SetADCMode(4, 1)"},
        {R"({"command":"SetEQFilterFreq","channel":164,"filter_no":266,"freq":1000})",
         "SetEQFilterFreq(164, 10, 1000)"},
        {R"({"command":"SetEchoCutoffFreq","channel":137,"freq":-1})",
         "SetEchoCutoffFreq(137, 4294967295)"},
        {R"({"command":"SetReverbProDry","channel":140,"dry":-10})", "SetReverbProDry(140, -10)"},
        {R"({"command":"SetADCVolume","channel":4,"left_right":-1,"volume":1.0})",
         "SetADCVolume(4, 4294967295, 1)"},
    };
    ExpectRequests(rows);
}

TEST(BP1048Kinds, ArrayKeysReadAFixedCountWithZeroForMissingOrMistypedElements) {
    // threshold always yields three reals and q two: extra elements are dropped and missing ones
    // become 0. In a real array the integer 1 and true both become 0, while -0.5 survives. In an
    // int array, 65537 becomes 1, -1 becomes 65535, and the real 2.0 becomes 0. A non-array value
    // is refused as a whole.
    const RequestRow rows[] = {
        {R"({"command":"SetDRCThreshold","channel":156,"threshold":[1.5]})",
         "SetDRCThreshold(156, [1.5 0 0])", ""},
        {R"({"command":"SetDRCThreshold","channel":156,"threshold":[1.5,2.5,3.5,4.5,5.5]})",
         "SetDRCThreshold(156, [1.5 2.5 3.5])", ""},
        {R"({"command":"SetDRCThreshold","channel":156,"threshold":[1,true,-0.5]})",
         "SetDRCThreshold(156, [0 0 -0.5])", ""},
        {R"({"command":"SetDRCThreshold","channel":156,"threshold":[]})",
         "SetDRCThreshold(156, [0 0 0])", ""},
        {R"({"command":"SetDRCQ","channel":156,"q":[0.5,1.5,2.5]})", "SetDRCQ(156, [0.5 1.5])", ""},
        {R"({"command":"SetDRCRatio","channel":156,"ratio":[65537,-1,2.0]})",
         "SetDRCRatio(156, [1 65535 0])", ""},
        {R"({"command":"SetDRCAttack","channel":156,"attack":[[1],{"a":1},null]})",
         "SetDRCAttack(156, [0 0 0])", ""},
        {R"({"command":"SetDRCRelease","channel":156,"release":{"0":1}})", nullptr,
         "error: release is null\n"},
        {R"({"command":"SetDRCQ","channel":156,"q":1.5})", nullptr, "error: q is null\n"},
    };
    ExpectRequests(rows);
}

// ---------------------------------------------------------------------------------------------
// Dispatch

TEST(BP1048Dispatch, ModuleNamesFollowTheAddress) {
    // The name follows the address: 96 gives master and 97 with the slave class gives slave. 98
    // and 0 have no name.
    EXPECT_STREQ(RecordingAdapter(96).GetModuleOption(), "BP1048_master");
    EXPECT_STREQ(RecordingAdapter(97, TevDevice::Device::BP1048Slave).GetModuleOption(),
                 "BP1048_slave");
    EXPECT_EQ(RecordingAdapter(98).GetModuleOption(), nullptr);
    EXPECT_EQ(RecordingAdapter(0).GetModuleOption(), nullptr);

    const Json::Value request = Parse(R"({"command":"GetParameters","channel":4})");
    RecordingAdapter unnamed(98);
    // An adapter without a name claims nothing, not even a null module. A named one matches its
    // name exactly, case included, and never a null module.
    EXPECT_FALSE(Dispatch(unnamed, "BP1048_master", &request).handled);
    EXPECT_FALSE(Dispatch(unnamed, nullptr, &request).handled);
    RecordingAdapter master(96);
    EXPECT_FALSE(Dispatch(master, "BP1048_slave", &request).handled);
    EXPECT_FALSE(Dispatch(master, "bp1048_master", &request).handled);
    EXPECT_FALSE(Dispatch(master, nullptr, &request).handled);
    EXPECT_TRUE(unnamed.calls.empty());
    EXPECT_TRUE(master.calls.empty());
}

TEST(BP1048Dispatch, AnAdapterWithoutANameIsLoggedOnceWhenCreated) {
    // mkdtemp replaces the XXXXXX in place, so directory holds the real path afterwards.
    char directory[] = "/tmp/bp1048_log_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string prefix = std::string(directory) + "/";
    // The adapters are expected to log through the global gp_logger, so it is set before any
    // adapter is built. Its files go under the temporary directory.
    gp_logger = UtilityTool::Log::Create(prefix.c_str(), UtilityTool::Log::DEBUG);
    ASSERT_NE(gp_logger, nullptr);
    {
        // 0x62 is address 98, which has no module name. The master and slave built alongside must
        // not log that line, and dispatching to the unnamed adapter must not add another, so
        // exactly one occurrence is expected.
        RecordingAdapter unnamed(0x62);
        RecordingAdapter master(96);
        RecordingAdapter slave(97, TevDevice::Device::BP1048Slave);
        const Json::Value request = Parse(R"({"command":"GetParameters","channel":4})");
        Dispatch(unnamed, "BP1048_master", &request);
    }
    // The logger is released and reset before its files are read and the directory is removed.
    gp_logger->Release();
    gp_logger = nullptr;
    // Everything the log wrote (one file per day), then the directory is removed.
    std::string text;
    if (DIR* dir = opendir(directory)) {
        while (const dirent* entry = readdir(dir)) {
            const std::string path = prefix + entry->d_name;
            // Skips "." and ".." along with any other dot entry. Every other file is read and then
            // unlinked, so rmdir can remove the emptied directory.
            if (entry->d_name[0] != '.') {
                std::ifstream file(path);
                text.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
                unlink(path.c_str());
            }
        }
        closedir(dir);
    }
    rmdir(directory);
    size_t lines = 0;
    // Counts occurrences by restarting the search one character past each match.
    for (size_t at = text.find("no module name"); at != std::string::npos;
         at = text.find("no module name", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_NE(text.find("address 98"), std::string::npos) << text;
}

TEST(BP1048Dispatch, RequestsOfAnyShapeAreConsumedWithoutACrash) {
    // A request that is not an object, or whose command is not a string, gives "command is null".
    // Any unknown command name is consumed silently: handled, nothing printed, no call. That
    // includes a name differing only in case, one with an embedded NUL, and the empty name.
    const RequestRow rows[] = {
        {R"({"channel":4})", nullptr, "error: command is null\n"},
        {R"({"command":5,"channel":4})", nullptr, "error: command is null\n"},
        {R"({"command":["GetParameters"],"channel":4})", nullptr, "error: command is null\n"},
        {R"(["GetParameters"])", nullptr, "error: command is null\n"},
        {R"("GetParameters")", nullptr, "error: command is null\n"},
        {R"(17)", nullptr, "error: command is null\n"},
        {R"(null)", nullptr, "error: command is null\n"},
        {R"({"command":"getparameters","channel":4})", nullptr, ""},
        {R"({"command":"NoSuchCommand","channel":4})", nullptr, ""},
        {R"({"command":"GetParameters\u0000x","channel":4})", nullptr, ""},
        {R"({"command":"","channel":4})", nullptr, ""},
    };
    ExpectRequests(rows);
    RecordingAdapter adapter;
    // A null request pointer is treated like a request with no command.
    const Outcome outcome = Dispatch(adapter, "BP1048_master", nullptr);
    EXPECT_TRUE(outcome.handled);
    EXPECT_EQ(outcome.output, "error: command is null\n");
}

TEST(BP1048Dispatch, WeirdValuesForEveryKeyNeverCrash) {
    // Values at and beyond the 64-bit limits, nested and empty containers, a NUL string, false and
    // null. Only the bounds that every dispatch still returns handled and makes at most one call
    // are checked.
    const char* weird[] = {"{}",
                           "[[[]]]",
                           "1e308",
                           "-1e308",
                           "9223372036854775807",
                           "-9223372036854775808",
                           "18446744073709551615",
                           "123456789012345678901234567890",
                           "\"\\u0000\"",
                           "false",
                           "null"};
    for (const auto& command : ::DeviceBP1048::Commands().Commands()) {
        for (const AdapterFrame::Key& key : command.keys) {
            for (const char* value : weird) {
                Json::Value request = Request(command);
                // Replaces a single key, so the failure, if any, comes from that key alone.
                request[key.name] = Parse(value);
                RecordingAdapter adapter;
                const Outcome outcome = Dispatch(adapter, "BP1048_master", &request);
                EXPECT_TRUE(outcome.handled);
                EXPECT_LE(adapter.calls.size(), 1u);
            }
        }
    }
}

TEST(BP1048Dispatch, SetParametersCarriesTheAttachment) {
    RecordingAdapter adapter;
    const Json::Value request = Parse(R"({"command":"SetParameters","channel":137})");
    // The attachment's byte count, 5, is what reaches SetParameters as its length.
    const unsigned char image[] = {1, 0, 2, 0, 3};
    EXPECT_TRUE(Dispatch(adapter, "BP1048_master", &request, image, sizeof(image)).handled);
    ASSERT_EQ(adapter.calls.size(), 1u);
    EXPECT_EQ(adapter.calls[0], "SetParameters(137, 5)");
    EXPECT_EQ(adapter.images[0], std::vector<unsigned char>(image, image + sizeof(image)));
    // Without an attachment, SetParameters is still called, with length 0.
    EXPECT_TRUE(Dispatch(adapter, "BP1048_master", &request).handled);
    EXPECT_EQ(adapter.calls[1], "SetParameters(137, 0)");
}

// The application machine offers a request to each device in registration order until one
// takes it; the same walk over a master and a slave adapter.
TEST(BP1048Dispatch, SearchOverTwoAdaptersStopsAtTheFirstThatTakesTheRequest) {
    RecordingAdapter master(96, TevDevice::Device::BP1048Master);
    RecordingAdapter slave(97, TevDevice::Device::BP1048Slave);
    std::vector<RecordingAdapter*> devices = {&master, &slave};
    // Mirrors the machine's search: each device is offered the request until one returns handled.
    // Only the number of devices asked is returned.
    auto walk = [&](const char* module, const std::string& text) {
        const Json::Value request = Parse(text);
        std::vector<bool> asked;
        for (RecordingAdapter* device : devices) {
            asked.push_back(true);
            if (Dispatch(*device, module, &request).handled) {
                break;
            }
        }
        return asked.size();
    };
    // The master refuses a slave request and the slave takes it, so both are asked and only the
    // slave calls its model.
    EXPECT_EQ(walk("BP1048_slave", R"({"command":"GetParameters","channel":4})"), 2u);
    EXPECT_TRUE(master.calls.empty());
    ASSERT_EQ(slave.calls.size(), 1u);
    // An unknown command and a missing command are still handled by the master, so the walk stops
    // there without any model call.
    EXPECT_EQ(walk("BP1048_master", R"({"command":"Unknown","channel":4})"), 1u);
    EXPECT_EQ(walk("BP1048_master", R"({"channel":4})"), 1u);
    EXPECT_TRUE(master.calls.empty());
    EXPECT_EQ(slave.calls.size(), 1u);
}

// A request walks the application machine's devices in registration order; each BP1048 adapter
// here reports that it was asked before it answers.
class AskedAdapter : public ::DeviceBP1048 {
public:
    // Built without an Output, like the silent adapter in the writer test, so anything it reports
    // is dropped.
    AskedAdapter(unsigned short address, DeviceClass deviceClass, std::vector<std::string>* asked)
        : ::DeviceBP1048(address, deviceClass), m_asked(asked) {}
    bool DispatchCommand(const char* module, const void* request, const void* data,
                         size_t size) override {
        // Records the address in decimal before delegating, so the asking order is visible even
        // for an adapter that refuses.
        m_asked->push_back(std::to_string(GetAddress()));
        return ::DeviceBP1048::DispatchCommand(module, request, data, size);
    }

private:
    std::vector<std::string>* m_asked;
};


TEST(BP1048Discovery, ClassesFourAndFiveCreateTheMasterAndTheSlaveAdapter) {
    char root[] = "/tmp/bp1048_machine_XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    setenv("VD_ROOT", root, 1);  // the machine's start-up finds no HID module here
    {
        OpenMachine machine;
        // Announcing the two device classes is what creates the adapters. The second argument is
        // left null here.
        machine.NotifyNewDevice(TevDevice::Device::BP1048Master, nullptr, 96);
        machine.NotifyNewDevice(TevDevice::Device::BP1048Slave, nullptr, 97);
        const auto devices = machine.GetDevices();
        ASSERT_EQ(devices->size(), 2u);
        // dynamic_cast shows both devices are BP1048 adapters, kept in announcement order.
        const auto* master = dynamic_cast<const ::DeviceBP1048*>((*devices)[0].get());
        const auto* slave = dynamic_cast<const ::DeviceBP1048*>((*devices)[1].get());
        ASSERT_NE(master, nullptr);
        ASSERT_NE(slave, nullptr);
        EXPECT_EQ(master->GetClass(), TevDevice::Device::BP1048Master);
        EXPECT_STREQ(master->GetModuleOption(), "BP1048_master");
        EXPECT_EQ(slave->GetClass(), TevDevice::Device::BP1048Slave);
        EXPECT_STREQ(slave->GetModuleOption(), "BP1048_slave");

        // Without "address" every device is asked in order until one takes the request; an
        // unknown command for the master still ends the search there.
        std::vector<std::string> asked;
        machine.QueryDevices();  // drops the two adapters above
        // Two masters at 96 are registered, the second one last, to show whether the search goes
        // on after the first master answers.
        machine.RegisterDevice(new AskedAdapter(96, TevDevice::Device::BP1048Master, &asked));
        machine.RegisterDevice(new AskedAdapter(97, TevDevice::Device::BP1048Slave, &asked));
        machine.RegisterDevice(new AskedAdapter(96, TevDevice::Device::BP1048Master, &asked));
        const Json::Value slaveRequest =
            Parse(R"({"module":"BP1048_slave","command":"GetParameters","channel":164})");
        // 96 refuses the slave request and 97 takes it. The walk stops there, so the second master
        // is never asked.
        machine.DispatchModule(&slaveRequest, nullptr, 0);
        EXPECT_EQ(asked, (std::vector<std::string>{"96", "97"}));
        asked.clear();
        const Json::Value unknown = Parse(R"({"module":"BP1048_master","command":"Unknown"})");
        // The first master takes even an unknown command of its module, so it is the only one
        // asked.
        machine.DispatchModule(&unknown, nullptr, 0);
        EXPECT_EQ(asked, (std::vector<std::string>{"96"}));
    }
    unsetenv("VD_ROOT");
    // Removes everything start-up created under root. The path is quoted for the shell.
    const std::string command = std::string("rm -rf '") + root + "'";
    EXPECT_EQ(system(command.c_str()), 0);
}

// ---------------------------------------------------------------------------------------------
// Notifications

class BP1048Notifications : public testing::Test {
protected:
    // g_written outlives each test, so it is cleared here; every test then counts only its own
    // messages.
    void SetUp() override { sm_messages.clear(); }

    // Payload layout: one leading zero byte, then each word little-endian, e.g. 0x4000 becomes 00
    // 40. The code travels as the command's second field.
    static bool Report(::DeviceBP1048& adapter, unsigned char code,
                       const std::vector<unsigned short>& words) {
        std::vector<unsigned char> payload{0};
        for (unsigned short word : words) {
            payload.push_back(static_cast<unsigned char>(word & 0xFF));
            payload.push_back(static_cast<unsigned char>(word >> 8));
        }
        const TevDevProtocol::Base::Command command{0, code};
        return adapter.DispatchNotify(command, payload.data(), payload.size());
    }

    // Writes compactly with no indentation. jsoncpp keeps object members ordered by name, so the
    // expected strings list keys alphabetically.
    static std::string Text(const Json::Value& value) {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return Json::writeString(builder, value);
    }

    std::vector<Json::Value>& sm_messages = g_written;
};

TEST_F(BP1048Notifications, ARecordBecomesOneMessageWithTheRecordsKeys) {
    RecordingAdapter master(96);
    // Code 137 on the master: the words {1, 2, 0x4000, 4, 1, 6} are expected as enable true,
    // cutoff_freq 2, attenuation 0.5, delay 4, direct true and max_delay 6.
    Report(master, 137, {1, 2, 0x4000, 4, 1, 6});
    ASSERT_EQ(sm_messages.size(), 1u);
    EXPECT_EQ(Text(sm_messages[0]),
              R"({"attenuation":0.5,"channel":137,"command":"NotifyEchoParameters",)"
              R"("cutoff_freq":2,"delay":4,"direct":true,"enable":true,"max_delay":6,)"
              R"("module":"BP1048_master"})");
    // Unsigned fields keep an unsigned JSON kind rather than being widened to signed.
    EXPECT_EQ(sm_messages[0]["cutoff_freq"].type(), Json::uintValue);

    RecordingAdapter slave(97, TevDevice::Device::BP1048Slave);
    // 0xFFF6 is expected as threshold 65526 with a signed JSON kind, so the word is not
    // sign-extended here.
    Report(slave, 129, {0, 0xFFF6, 3, 4, 5});
    ASSERT_EQ(sm_messages.size(), 2u);
    EXPECT_EQ(Text(sm_messages[1]),
              R"({"attack":4,"channel":129,"command":"NotifyNoiseSuppressorParameters",)"
              R"("enable":false,"module":"BP1048_slave","ratio":3,"release":5,"threshold":65526})");
    EXPECT_EQ(sm_messages[1]["threshold"].type(), Json::intValue);
    EXPECT_EQ(sm_messages[1]["ratio"].type(), Json::uintValue);
}

TEST_F(BP1048Notifications, AGCAndDRCCarrySignedLevelsAndArrays) {
    RecordingAdapter master(96);
    // Fourteen words, all 1 except the second, which is 31. max_level is expected as -34 and
    // target_level as -4.
    std::vector<unsigned short> agc(14, 1);
    agc[1] = 31;
    Report(master, 5, agc);
    ASSERT_EQ(sm_messages.size(), 1u);
    EXPECT_EQ(sm_messages[0]["max_level"].asInt(), -34);
    EXPECT_EQ(sm_messages[0]["target_level"].asInt(), -4);
    EXPECT_EQ(sm_messages[0]["noise_gate_enable"].type(), Json::booleanValue);
    EXPECT_EQ(sm_messages[0].size(), 17u);  // module, command, channel and 14 fields

    // Nineteen words. Only the arrays, pregain2 and the channel are checked; the expected q shows
    // the words 1536 and 1024 coming out as 1.5 and 1.0.
    Report(master, 163,
           {1, 500, 2, 1536, 1024, 0xFF9C, 150, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x1000, 0x2000});
    ASSERT_EQ(sm_messages.size(), 2u);
    const Json::Value& drc = sm_messages[1];
    EXPECT_EQ(Text(drc["q"]), "[1.5,1.0]");
    EXPECT_EQ(Text(drc["threshold"]), "[-1.0,1.5,0.0]");
    EXPECT_EQ(Text(drc["ratio"]), "[1,2,3]");
    EXPECT_EQ(Text(drc["release"]), "[7,8,9]");
    EXPECT_EQ(drc["pregain2"].asDouble(), 2.0);
    EXPECT_EQ(drc["channel"].asInt(), 163);
}

TEST_F(BP1048Notifications, EQReportHoldsTenFilterObjects) {
    RecordingAdapter master(96);
    // Three header words, then ten filters of five words each. Filter 9's words {1, 9, 1009, 1536,
    // 0xFF00} are expected as enable true, type 9, freq 1009, q 1.5 and boost -1.0, and the header
    // word 0x0180 as pregain 1.5.
    std::vector<unsigned short> eq = {1, 0x0180, 0};
    for (unsigned short n = 0; n < 10; ++n) {
        eq.insert(eq.end(), {1, n, static_cast<unsigned short>(1000 + n), 1536, 0xFF00});
    }
    Report(master, 164, eq);
    ASSERT_EQ(sm_messages.size(), 1u);
    const Json::Value& message = sm_messages[0];
    EXPECT_EQ(message["command"].asString(), "NotifyEQParameters");
    EXPECT_EQ(message["pregain"].asDouble(), 1.5);
    ASSERT_TRUE(message["filter"].isArray());
    ASSERT_EQ(message["filter"].size(), 10u);
    // The third header word produces no key of its own.
    EXPECT_EQ(message.size(), 6u);  // module, command, channel, enable, pregain, filter
    EXPECT_EQ(Text(message["filter"][9]),
              R"({"boost":-1.0,"enable":true,"freq":1009,"q":1.5,"type":9})");
}

TEST_F(BP1048Notifications, StatusHasNoChannelAndStatesAndUnnamedAdaptersSendNothing) {
    RecordingAdapter master(96);
    // Status bytes: a leading 0, then the little-endian words 10, 20, 0, 0x2710 and 0x00FF. They
    // are expected as memory_usage 10, cpu_usage 20, extern_change false, cpu_max_freq 10000 and
    // memory_max_usage 255, with no channel key.
    const unsigned char status[] = {0, 10, 0, 20, 0, 0, 0x10, 0x27, 0xFF, 0};
    master.DispatchNotify({0, 2}, status, sizeof(status));
    ASSERT_EQ(sm_messages.size(), 1u);
    EXPECT_EQ(Text(sm_messages[0]),
              R"({"command":"NotifySytemStatus","cpu_max_freq":10000,"cpu_usage":20,)"
              R"("extern_change":false,"memory_max_usage":255,"memory_usage":10,)"
              R"("module":"BP1048_master"})");

    const unsigned char state = 1;
    // Codes 16 to 19 with a one-byte state are accepted but write nothing; the message count below
    // stays at 1.
    for (unsigned char code = 16; code <= 19; ++code) {
        EXPECT_TRUE(master.DispatchNotify({0, code}, &state, 1));
    }
    // The unnamed adapter writes neither its status nor an echo record.
    RecordingAdapter unnamed(98);
    unnamed.DispatchNotify({0, 2}, status, sizeof(status));
    Report(unnamed, 137, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(sm_messages.size(), 1u);
}

TEST_F(BP1048Notifications, WithoutAWriterSendingFails) {
    // A default Output has no writer: Send returns -1999 and Call returns -1.
    const AdapterFrame::Output none;
    EXPECT_EQ(none.Send(AdapterFrame::Notification("BP1048_master", "x"), nullptr, 0), -1999);
    EXPECT_EQ(none.Call("x", 1), -1);
    // An adapter built without a writer drops its reports.
    ::DeviceBP1048 silent(96, TevDevice::Device::BP1048Master);
    const unsigned char status[] = {0, 10, 0, 20, 0, 0, 0x10, 0x27, 0xFF, 0};
    silent.DispatchNotify({0, 2}, status, sizeof(status));
    EXPECT_TRUE(sm_messages.empty());
}

// ---------------------------------------------------------------------------------------------
// Configuration upload

std::vector<unsigned char> ConfigRecord(unsigned short type, std::vector<unsigned char> image,
                                        int length = -1) {
    // The header holds a little-endian length, by default the image size plus the four header
    // bytes, then a little-endian type. For example, ConfigRecord(137, {1, 0, 2, 0}) gives {8, 0,
    // 137, 0, 1, 0, 2, 0}. Passing length builds a record whose stated size disagrees with its
    // bytes.
    const unsigned short size =
        static_cast<unsigned short>(length >= 0 ? length : static_cast<int>(image.size()) + 4);
    std::vector<unsigned char> record(4 + image.size());
    record[0] = static_cast<unsigned char>(size & 0xFF);
    record[1] = static_cast<unsigned char>(size >> 8);
    record[2] = static_cast<unsigned char>(type & 0xFF);
    record[3] = static_cast<unsigned char>(type >> 8);
    for (size_t i = 0; i < image.size(); ++i) {
        record[4 + i] = image[i];
    }
    return record;
}

// Concatenates records, or raw bytes, into one upload body.
std::vector<unsigned char> Join(std::vector<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> body;
    for (const auto& part : parts) {
        body.insert(body.end(), part.begin(), part.end());
    }
    return body;
}

TEST(BP1048UploadConfig, RecordsBecomeSetParametersUntilTheFirstFault) {
    // A type with a nonzero high byte is skipped with success. A record claiming 7 bytes where 6
    // remain fails with -9999, after the good record before it was already sent. Lengths below 4,
    // including 0, fail before anything further is read, and fewer than four trailing bytes fail
    // too.
    struct Row {
        const char* what;
        std::vector<unsigned char> body;
        int result;
        std::vector<std::string> calls;
    } rows[] = {
        {"empty body", {}, 0, {}},
        {"two records",
         Join({ConfigRecord(137, {1, 0, 2, 0}), ConfigRecord(0x00A4, {9})}),
         0,
         {"SetParameters(137, 4)", "SetParameters(164, 1)"}},
        {"header-only record", ConfigRecord(4, {}), 0, {"SetParameters(4, 0)"}},
        {"type with a high byte is skipped", ConfigRecord(0x0100, {1, 2, 3}), 0, {}},
        {"overrun after a good record",
         Join({ConfigRecord(137, {1, 0}), ConfigRecord(138, {1, 2}, 7)}),
         -9999,
         {"SetParameters(137, 2)"}},
        {"length below the header", ConfigRecord(137, {1, 2, 3, 4}, 3), -9999, {}},
        {"length zero", Join({ConfigRecord(137, {}, 0), ConfigRecord(137, {})}), -9999, {}},
        {"trailing bytes shorter than a header",
         Join({ConfigRecord(137, {1}), {5, 0, 137}}),
         -9999,
         {"SetParameters(137, 1)"}},
        {"one stray byte", {4}, -9999, {}},
    };
    // A fresh adapter per row, so each call list holds only that body's SetParameters calls.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RecordingAdapter adapter;
        EXPECT_EQ(adapter.UploadConfig(row.body.data(), row.body.size()), row.result);
        EXPECT_EQ(adapter.calls, row.calls);
    }
    RecordingAdapter adapter;
    // A null body of size 0 uploads nothing and succeeds; a null body claiming 4 bytes fails with
    // -9999.
    EXPECT_EQ(adapter.UploadConfig(nullptr, 0), 0);
    EXPECT_EQ(adapter.UploadConfig(nullptr, 4), -9999);
}

TEST(BP1048UploadConfig, AFailingRecordStopsTheUploadWithItsResult) {
    RecordingAdapter adapter;
    // The first SetParameters returns ErrorNotOpen. The upload returns that result, and record 138
    // is never sent.
    adapter.result = TevDevProtocol::ErrorNotOpen;
    const auto body = Join({ConfigRecord(137, {1}), ConfigRecord(138, {2})});
    EXPECT_EQ(adapter.UploadConfig(body.data(), body.size()), TevDevProtocol::ErrorNotOpen);
    EXPECT_EQ(adapter.calls.size(), 1u);
    ASSERT_EQ(adapter.images.size(), 1u);
    EXPECT_EQ(adapter.images[0], std::vector<unsigned char>{1});
}

}  // namespace
