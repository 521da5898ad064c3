// The funasr_nano prompt: its exact bytes for each language and ITN choice,
// the chat markers as single ids, the audio positions, and the audio count.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/funasr_nano/fixture.h"

namespace {

using namespace transcribe::funasr_nano;

const std::string k_system = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
const std::string k_assistant = "<|im_end|>\n<|im_start|>assistant\n";

// googletest builds a new fixture for each test, so every test here loads its own model.
class FunAsrNanoPrompt : public ::testing::Test {
protected:
    void SetUp() override {
        loaded_ = nano_test::ModelFile{}.load("funasr_nano_prompt.gguf");
        // A fatal failure in SetUp keeps the test body from running, so tok() and chat() are not
        // reached without a model.
        ASSERT_EQ(loaded_.status, TRANSCRIBE_OK);
    }
    const transcribe::Tokenizer& tok() const { return loaded_.nano().text_tokenizer; }
    const ChatTokens& chat() const { return loaded_.nano().chat; }
    // Decodes the half-open range from `from` up to but not including `to`.
    std::string text_of(const std::vector<int32_t>& ids, size_t from, size_t to) const {
        return tok().decode(ids.data() + from, static_cast<int32_t>(to - from));
    }
    nano_test::Loaded loaded_;
};

TEST_F(FunAsrNanoPrompt, BytesForEachLanguageAndItnChoice) {
    // The lengths pin the two constants themselves: a slip in the expected text would show here
    // first, not as a puzzling prompt mismatch.
    EXPECT_EQ(k_system.size(), 75u);
    EXPECT_EQ(k_assistant.size(), 33u);
    struct Case {
        const char* language;
        bool itn;
        std::string instruction;
    };
    // Without ITN the instruction gains a clause asking for no text normalisation. A language is
    // inserted as written, and an empty one counts as none, just like null.
    const Case cases[] = {
        {nullptr, false, "语音转写，不进行文本规整："},
        {nullptr, true, "语音转写："},
        {"zh", false, "语音转写成zh，不进行文本规整："},
        {"", false, "语音转写，不进行文本规整："},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instruction);
        // The leading 99 must be gone afterwards: the builder replaces the vector's contents,
        // whereas encode_with_chat_specials appends.
        std::vector<int32_t> ids = {99};
        int32_t offset = -1;
        ASSERT_EQ(build_funasr_nano_prompt(tok(), chat(), c.language, c.itn, 3, ids, &offset), TRANSCRIBE_OK);
        ASSERT_GT(offset, 0);
        // Checked fatally because the iterator ranges below would otherwise run past the end.
        ASSERT_LE(size_t(offset) + 3, ids.size());
        EXPECT_EQ(text_of(ids, 0, size_t(offset)), k_system + c.instruction);
        EXPECT_EQ(std::vector<int32_t>(ids.begin() + offset, ids.begin() + offset + 3), (std::vector<int32_t>{0, 0, 0}));
        EXPECT_EQ(text_of(ids, size_t(offset) + 3, ids.size()), k_assistant);
        // Markers are single ids: three starts, two ends, the first id a start, no begin id.
        EXPECT_EQ(ids.front(), chat().im_start_id);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), chat().im_start_id), 3);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), chat().im_end_id), 2);
        EXPECT_EQ(ids[size_t(offset) + 3], chat().im_end_id);
        // The audio zeros are the only zeros.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 0), 3);
    }
}

TEST_F(FunAsrNanoPrompt, NoAudioPositions) {
    std::vector<int32_t> ids;
    int32_t offset = -1;
    // With no audio the offset is still set: it is the index where audio would have gone, now held
    // by the end marker that follows the instruction.
    ASSERT_EQ(build_funasr_nano_prompt(tok(), chat(), "zh", true, 0, ids, &offset), TRANSCRIBE_OK);
    EXPECT_EQ(text_of(ids, 0, ids.size()), k_system + "语音转写成zh：" + k_assistant);
    EXPECT_EQ(ids[size_t(offset)], chat().im_end_id);
}

TEST_F(FunAsrNanoPrompt, ChatMarkersAppendSingleIds) {
    struct Case {
        std::string text;
        int starts, ends;
    };
    // Markers are tried back to back, at the end, around plain text and not at all. The counts
    // show they became single ids, and the decoded text shows nothing was lost around them.
    const Case cases[] = {
        {"", 0, 0},
        {"<|im_end|><|im_start|>", 1, 1},
        {"user<|im_end|>", 0, 1},
        {"<|im_start|>system\nYou<|im_end|>\n", 1, 1},
        {"assistant", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<int32_t> ids = {7};
        ASSERT_EQ(encode_with_chat_specials(tok(), chat(), c.text, ids), TRANSCRIBE_OK);
        EXPECT_EQ(ids[0], 7);  // appended, not replaced
        EXPECT_EQ(text_of(ids, 1, ids.size()), c.text);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), chat().im_start_id), c.starts);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), chat().im_end_id), c.ends);
    }
}

TEST(FunAsrNanoAudio, PositionsPerFeatureRows) {
    struct Case {
        int32_t T;
        int32_t low, plain;
    };
    // At the low frame rate the count is the rows over 8, rounded up: 8 rows give 1, 9 give 2, 17
    // give 3. Zero rows still take one position there, but none at the plain rate.
    const Case cases[] = {{0, 1, 0}, {1, 1, 1}, {8, 1, 8}, {9, 2, 9}, {16, 2, 16}, {17, 3, 17}};
    for (const Case& c : cases) {
        EXPECT_EQ(compute_fake_token_len(c.T, true), c.low) << c.T;
        EXPECT_EQ(compute_fake_token_len(c.T, false), c.plain) << c.T;
    }
}

}  // namespace
