// The service's M5Pro codec against the simulator's own reading of the frame (vdsim is written
// from the wire format alone): frames the service encodes are understood by the simulated mixer,
// which keeps what they set, and its answers decode in the service with the sizes each module's
// block must have. Also the description tables' shape: the vocabulary, the block rules.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "SimM5Pro.h"
#include "effector_protocol/src/M5ProProtocol.h"
#include "effector_protocol/src/M5ProTables.h"

namespace {

using TevDevice::M5ProCodec;
using TevDevice::M5ProInfo;
using Bytes = std::vector<unsigned char>;
namespace M5Pro = TevDevice::M5Pro;

Bytes Encode(unsigned char direction, unsigned char module, unsigned char command,
             const Bytes& data) {
    unsigned char out[M5ProCodec::scm_size_encode_buffer];
    size_t size = sizeof(out);
    EXPECT_EQ(TevDevProtocol::Success, M5ProCodec::Encode({direction, module, command}, data.data(),
                                                          data.size(), out, size));
    return Bytes(out, out + size);
}

struct Answer {
    M5ProInfo info;
    Bytes data;
};

std::vector<Answer> Ask(vdsim::M5ProState& sim, const Bytes& frame, std::string* note = nullptr) {
    std::string text;
    std::vector<Answer> answers;
    for (const Bytes& a : sim.Handle(frame, &text)) {
        Answer answer;
        unsigned char data[M5ProCodec::scm_max_size_data];
        size_t n = sizeof(data);
        EXPECT_EQ(TevDevProtocol::Success,
                  M5ProCodec::Decode(a.data(), a.size(), answer.info, data, n));
        answer.data.assign(data, data + n);
        answers.push_back(answer);
    }
    if (note)
        *note = text;
    return answers;
}

TEST(M5ProSimulator, EveryModuleBlockAnswersWithTheSizeItsRuleTakes) {
    vdsim::M5ProState sim;
    for (unsigned char module = 0; module < M5Pro::ModSystemManager; ++module) {
        SCOPED_TRACE("module " + std::to_string(module));
        const std::vector<Answer> answers = Ask(sim, Encode(0xA0, 10, 16, {module, 0}));
        ASSERT_EQ(1u, answers.size());
        EXPECT_EQ(module, answers[0].info.module);
        EXPECT_TRUE(M5Pro::kBlockRules[module].Accepts(answers[0].data.size()));
        // One byte less is refused by every rule; one more by the exact ones.
        EXPECT_FALSE(M5Pro::kBlockRules[module].Accepts(answers[0].data.size() - 1));
        EXPECT_EQ(!M5Pro::kBlockRules[module].exact,
                  M5Pro::kBlockRules[module].Accepts(answers[0].data.size() + 1));
    }
}

TEST(M5ProSimulator, KeepsWhatSetsWriteAndAnswersSystemValuesInTwoBytes) {
    vdsim::M5ProState sim;
    std::string note;
    EXPECT_TRUE(Ask(sim, Encode(0xA7, 10, 0x20, {77, 0}), &note).empty()) << note;
    std::vector<Answer> answers = Ask(sim, Encode(0xA0, 10, 0x20, {0, 0}));
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(0x20, answers[0].info.command);
    EXPECT_EQ((Bytes{77, 0}), answers[0].data);

    // A set of the echo level lands in the echo block that a later module query reports.
    Ask(sim, Encode(0xA7, 4, 1, {55, 0}));
    answers = Ask(sim, Encode(0xA0, 10, 16, {4, 0}));
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(55, answers[0].data[1]);

    // A download overwrites the block from its start.
    Ask(sim, Encode(0xA7, 10, 15, {2, 0, 9, 8, 7}));
    answers = Ask(sim, Encode(0xA0, 10, 16, {2, 0}));
    ASSERT_EQ(1u, answers.size());
    ASSERT_EQ(74u, answers[0].data.size());
    EXPECT_EQ((Bytes{9, 8, 7}), Bytes(answers[0].data.begin(), answers[0].data.begin() + 3));

    // The system manager's module query reports every value the service turns into a report.
    answers = Ask(sim, Encode(0xA0, 10, 16, {10, 0}));
    EXPECT_EQ(11u, answers.size());
    for (const Answer& a : answers)
        EXPECT_EQ(2u, a.data.size());
}

TEST(M5ProSimulator, NameAndDeviceIdAnswersCarryNoTerminatingZero) {
    vdsim::M5ProState sim;
    // "1-AB" lowered by 0x20 and padded to 22 bytes: the mode name of store 0.
    Bytes name = {0x11, 0x0D, 0x21, 0x22};
    name.resize(22, 0);
    std::string note;
    Ask(sim, Encode(0xA7, 10, 0, name), &note);
    EXPECT_EQ("M5Pro mode 0 named \"AB\"", note);
    std::vector<Answer> answers = Ask(sim, Encode(0xA0, 10, 0, {0, 0}));
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ((Bytes{'A', 'B'}), answers[0].data);
    answers = Ask(sim, Encode(0xA0, 10, 0x40, {0, 0}));
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(8u, answers[0].data.size());
    EXPECT_NE(0, answers[0].data.back());
}

TEST(M5ProSimulator, RefusesFramesWithAWrongCheckByte) {
    vdsim::M5ProState sim;
    Bytes frame = Encode(0xA7, 10, 0x20, {90, 0});
    frame.back() ^= 1;
    std::string note;
    EXPECT_TRUE(Ask(sim, frame, &note).empty());
    EXPECT_NE(std::string::npos, note.find("wrong check byte")) << note;
    uint16_t value = 0;
    ASSERT_TRUE(sim.SystemValue(0x20, &value));
    EXPECT_NE(90, value);
}

TEST(M5ProTables, TheAdapterVocabularyHas108DistinctCommandsEachAModelOperation) {
    std::vector<std::string> commands;
#define M5PRO_NAME(name, ...) commands.push_back(#name);
    TEV_M5PRO_COMMANDS(M5PRO_NAME)
    TEV_M5PRO_GETTER_COMMANDS(M5PRO_NAME)
#undef M5PRO_NAME
    std::set<std::string> operations = {"SysMgrDownloadSetting2Dev"};
#define M5PRO_OPERATION(shape, name, ...) operations.insert(#name);
    TEV_M5PRO_OPERATIONS(M5PRO_OPERATION)
#undef M5PRO_OPERATION
    EXPECT_EQ(108u, commands.size());
    EXPECT_EQ(commands.size(), std::set<std::string>(commands.begin(), commands.end()).size());
    for (const std::string& c : commands)
        EXPECT_TRUE(operations.count(c)) << c;
}

}  // namespace
