// The adapter frame's key kinds beyond the BP1048's: strings, arrays of any length passed as
// pointer and count, arrays of objects with their own error lines in a custom command, and the
// literal kind rule for integers too large for 64 bits (also for the request's "address").
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "VirtualDevice/src/AdapterFrame.h"
#include "VirtualDevice/src/CommandService.h"

namespace {

// A model of a kind that takes names, level lists and curves.
class ListModel {
public:
    // Each method records its call as text and returns 0, so a case can compare the exact
    // arguments the frame passed and can see that a faulty request reached no method.
    int SetName(unsigned char slot, const char* name) {
        calls.push_back("SetName(" + std::to_string(slot) + ", " + name + ")");
        return 0;
    }
    // The frame hands the levels array over as pointer and count. The entries are joined with
    // single spaces, so an empty array records "SetLevels()".
    int SetLevels(const int* levels, size_t count) {
        std::string call = "SetLevels(";
        for (size_t i = 0; i < count; ++i)
            call += (i ? " " : "") + std::to_string(levels[i]);
        calls.push_back(call + ")");
        return 0;
    }
    // Gains are scaled by ten and truncated to int before they are recorded: 0.5 becomes 5 and
    // -1.5 becomes -15. This keeps float formatting out of the expected strings.
    int SetGains(unsigned char slot, const float* gains, size_t count) {
        std::string call = "SetGains(" + std::to_string(slot) + ",";
        for (size_t i = 0; i < count; ++i)
            call += " " + std::to_string(static_cast<int>(gains[i] * 10));
        calls.push_back(call + ")");
        return 0;
    }
    // The count is the narrowed point count, and x and y are parallel arrays of that length,
    // truncated to int. Source 1 with the points (-10,-5) and (0,0) records "SetCurve(1, 2 -10/-5
    // 0/0)".
    int SetCurve(int source, unsigned char count, const float* x, const float* y) {
        std::string call = "SetCurve(" + std::to_string(source) + ", " + std::to_string(count);
        for (size_t i = 0; i < count; ++i)
            call += " " + std::to_string(static_cast<int>(x[i])) + "/" +
                    std::to_string(static_cast<int>(y[i]));
        calls.push_back(call + ")");
        return 0;
    }
    // The recorded calls in order; each case compares the whole list against its expected calls.
    std::vector<std::string> calls;
};

// A curve: a point count that the array must match, then points with x and y reals, each fault
// with its own line.
void HandleCurve(ListModel& model, const Json::Value& request, const void*, size_t) {
    // The source is read before the point count, so a request missing the source reports only the
    // source. ReadKey's failure has already printed its line, and the handler just returns without
    // calling the model.
    int source = 0;
    int count = 0;
    if (!AdapterFrame::ReadKey(request, "source", &source) ||
        !AdapterFrame::ReadKey(request, "point_count", &count))
        return;
    // The count is narrowed to 8 bits, as SetCurve takes it. A point_count of 258 becomes 2, which
    // the two points given then match.
    const auto points = AdapterFrame::Narrow<unsigned char>(count);
    // A zero count is refused before the array is read, so point_count 0 with "points":[] prints
    // the zero line rather than an array error.
    if (points == 0) {
        puts("error: point_count is zero");
        return;
    }
    std::vector<std::vector<float>> columns;
    // Following the order of its messages, ReadObjects checks that points is an array, that its
    // length equals the count, that each element is an object, and that each named field is a
    // real. An integer such as "x":1 fails with the x line. On success it fills one column per
    // field, in the listed order.
    if (!AdapterFrame::ReadObjects<float>(
            request, "points", "error: points is null", points, "error: point_count is error",
            "error: parse point",
            {{"x", "error: parse x-coordinate"}, {"y", "error: parse y-coordinate"}}, &columns))
        return;
    // The columns follow the field list, so columns[0] holds the x values and columns[1] the y
    // values.
    model.SetCurve(source, points, columns[0].data(), columns[1].data());
}

// The table is built once, on first use, and every case shares it. Bind pairs request keys with
// the method's parameters in order; for SetLevels the one key "levels" fills both the pointer and
// the count.
const AdapterFrame::CommandTable<ListModel>& Table() {
    using AdapterFrame::Bind;
    static const AdapterFrame::CommandTable<ListModel> table({
        Bind("SetName", &ListModel::SetName, "slot", "file_name"),
        Bind("SetLevels", &ListModel::SetLevels, "levels"),
        Bind("SetGains", &ListModel::SetGains, "slot", "gains"),
        AdapterFrame::Custom<ListModel>("SetCurve", &HandleCurve),
    });
    return table;
}

// Each case runs one request through DispatchRequest against the table above, then compares what
// was printed and which model calls were made.
TEST(AdapterFrameKinds, StringsListsAndObjectArrays) {
    struct Case {
        const char* request;
        // Exactly what the request prints to standard output, including the trailing newline of an
        // error line.
        std::string output;
        // Empty when the request must not reach the model.
        std::vector<std::string> calls;
    } const cases[] = {
        {R"({"command":"SetName","slot":2,"file_name":"a.cfg"})", "", {"SetName(2, a.cfg)"}},
        {R"({"command":"SetName","slot":2,"file_name":5})", "error: file_name is null\n", {}},
        {R"({"command":"SetLevels","levels":[1,-2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18]})",
         "",
         {"SetLevels(1 -2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18)"}},
        {R"({"command":"SetLevels","levels":[]})", "", {"SetLevels()"}},
        {R"({"command":"SetLevels","levels":[1,2.5,true]})", "", {"SetLevels(1 0 0)"}},
        {R"({"command":"SetLevels","levels":7})", "error: levels is null\n", {}},
        {R"({"command":"SetGains","slot":1,"gains":[0.5,-1.5]})", "", {"SetGains(1, 5 -15)"}},
        {R"({"command":"SetCurve","source":1,"point_count":2,)"
         R"("points":[{"x":-10.0,"y":-5.0},{"x":0.0,"y":0.0}]})",
         "",
         {"SetCurve(1, 2 -10/-5 0/0)"}},
        {R"({"command":"SetCurve","source":1,"point_count":258,)"
         R"("points":[{"x":-10.0,"y":-5.0},{"x":0.0,"y":0.0}]})",
         "",
         {"SetCurve(1, 2 -10/-5 0/0)"}},
        {R"({"command":"SetCurve","source":1,"point_count":3,"points":[{"x":1.0,"y":1.0}]})",
         "error: point_count is error\n",
         {}},
        {R"({"command":"SetCurve","source":1,"point_count":0,"points":[]})",
         "error: point_count is zero\n",
         {}},
        {R"({"command":"SetCurve","source":1,"point_count":1,"points":{}})",
         "error: points is null\n",
         {}},
        {R"({"command":"SetCurve","source":1,"point_count":1,"points":[5]})",
         "error: parse point\n",
         {}},
        {R"({"command":"SetCurve","source":1,"point_count":1,"points":[{"x":1,"y":1.0}]})",
         "error: parse x-coordinate\n",
         {}},
        {R"({"command":"SetCurve","source":1,"point_count":1,"points":[{"x":1.0}]})",
         "error: parse y-coordinate\n",
         {}},
        {R"({"command":"SetCurve","point_count":1,"points":[]})", "error: source is null\n", {}},
    };
    // Each case gets its own model, so calls from an earlier case never show up in a later one.
    // Among the cases, non-integer entries of an integer array, such as 2.5 and true, are passed
    // on as 0 instead of refusing the request.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Json::Value request;
        ASSERT_TRUE(CommandService::ParseRequest(c.request, strlen(c.request), &request));
        ListModel model;
        testing::internal::CaptureStdout();
        // Every case expects true, including those with a faulty key. The command belongs to the
        // frame, and the fault shows only as a printed line and an untouched model.
        EXPECT_TRUE(AdapterFrame::DispatchRequest(model, "List", "List", &request, nullptr, 0,
                                                  Table()));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        EXPECT_EQ(model.calls, c.calls);
    }
}

// A literal with a fraction or an exponent is a real at any size. An integer literal outside the
// int kind is neither int nor real.
TEST(AdapterFrameKinds, AnIntegerLiteralBeyond64BitsIsNeitherIntNorReal) {
    struct Case {
        const char* literal;
        bool is_int;
        bool is_real;
    } const cases[] = {
        {"100000000000000000000", false, false},
        {"-100000000000000000000", false, false},
        {"18446744073709551615", false, false},  // fits 64 bits, not 32: no int either
        {"100000000000000000000.0", false, true},
        {"1e20", false, true},
        {"1E20", false, true},
        {"5", true, false},
        {"5.0", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.literal);
        // Each literal is placed both as the value of a key and as the only element of an array,
        // so the rule is checked in both places.
        const std::string text = std::string(R"({"volume":)") + c.literal + ",\"list\":[" +
                                 c.literal + "]}";
        Json::Value request;
        ASSERT_TRUE(CommandService::ParseRequest(text.data(), text.size(), &request));
        // Plus or minus 1e20 written without a fraction or exponent is neither int nor real, and
        // "5" is the only int among the cases.
        EXPECT_EQ(AdapterFrame::IsInt(request["volume"]), c.is_int);
        EXPECT_EQ(AdapterFrame::IsReal(request["volume"]), c.is_real);
        // The array element follows the same real rule as the key's value.
        EXPECT_EQ(AdapterFrame::IsReal(request["list"][0]), c.is_real);
    }
    Json::Value request;
    const std::string broken = R"({"volume":)";
    // ParseRequest returns false for a request that is cut off after its first key's name.
    EXPECT_FALSE(CommandService::ParseRequest(broken.data(), broken.size(), &request));
}

}  // namespace
