// The granite chat prompt (variants, plain and role forms, the translation
// and timestamp instructions) and the word-timestamp parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/granite/harness.h"
#include "models/granite/granite.h"
#include "support/engine_handles.h"
#include "support/granite_fixture.h"
#include "support/log_capture.h"
#include "transcribe.h"

namespace granite_prompt_test {

using test_support::GraniteShape;
using transcribe::granite::GraniteModel;
namespace gr = transcribe::granite;
using granite_harness::run_params;

// Returns an owning pointer, so a test frees its model on every way out. The check is an EXPECT
// because gtest's ASSERT macros need a function that returns void; after a failed load the tests
// would go on with whatever `raw` holds.
test_support::ModelPtr load(const GraniteShape& shape) {
    const std::string path = test_support::write_granite_model(test_support::temp_path("prompt.gguf"), shape, 5);
    transcribe_model* raw = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_OK);
    return test_support::ModelPtr(raw);
}

// The reference lives no longer than the ModelPtr, so callers keep the pointer in a named local.
const GraniteModel& granite(const test_support::ModelPtr& m) { return *static_cast<const GraniteModel*>(m.get()); }

// Expected ids come from the model's own tokenizer, so the tests compare how the prompt is put
// together and don't depend on the fixture's vocabulary.
std::vector<int32_t> encoded(const GraniteModel& m, const std::string& text) {
    std::vector<int32_t> ids;
    EXPECT_EQ(m.text_tokenizer.encode(text, ids), TRANSCRIBE_OK);
    return ids;
}

// Token ids and texts, in order.
struct Part {
    // Read when `text` is empty; the rows that give a text set it to 0 as a filler. An empty text
    // therefore can't stand for "no tokens".
    int32_t id;
    std::string text;
};

// Each text is encoded by itself and the ids are then appended. Encoding one long string could
// merge characters across a boundary and give other ids than a prompt built part by part around
// the special tokens.
std::vector<int32_t> joined(const GraniteModel& m, const std::vector<Part>& parts) {
    std::vector<int32_t> ids;
    for (const Part& p : parts) {
        if (p.text.empty()) {
            ids.push_back(p.id);
        } else {
            const std::vector<int32_t> e = encoded(m, p.text);
            ids.insert(ids.end(), e.begin(), e.end());
        }
    }
    return ids;
}

const std::string k_plain_instruction = "can you transcribe the speech into a written format?";
const std::string k_system =
    "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
const std::string k_system_plus =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You are a "
    "helpful AI assistant";
// Stands for a template with role markers. The rows below show that a template without them, or an
// empty one, leads to the plain form.
const std::string k_template = "{% for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>{% endfor %}";

// The variant picks the instruction and the system text, while the chat template picks the form.
// The rows cross the two, with an empty variant as the fallback.
TEST(GranitePrompt, VariantsInBothForms) {
    struct Case {
        const char* variant;
        const char* chat_template;
        const std::string instruction;
        const std::string* system;  // null: the plain form
    };
    // The name of the plus variant begins with the full name of the other 4.1 variant, so a prefix
    // match in the wrong order would give it the wrong instruction. Its instruction also starts
    // with a space, which changes the ids and has to be kept.
    const Case cases[] = {
        {"granite-speech-4.1-2b", "", "transcribe the speech with proper punctuation and capitalization.", nullptr},
        {"granite-speech-4.1-2b-plus", "", " can you transcribe the speech into a written format?", nullptr},
        {"", "", k_plain_instruction, nullptr},
        {"granite-speech-3.3", "a template without roles", k_plain_instruction, nullptr},
        {"granite-speech-4.1-2b", k_template.c_str(),
         "transcribe the speech with proper punctuation and capitalization.", &k_system},
        {"granite-speech-4.1-2b-plus", k_template.c_str(), " can you transcribe the speech into a written format?",
         &k_system_plus},
        {"", k_template.c_str(), k_plain_instruction, &k_system},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + (c.system != nullptr ? ", roles" : ", plain"));
        GraniteShape shape;
        shape.variant = c.variant;
        shape.chat_template = c.chat_template;
        const test_support::ModelPtr model = load(shape);
        const GraniteModel& m = granite(model);
        std::vector<int32_t> prefix, suffix;
        // Null run params ask for the variant's default instruction.
        ASSERT_EQ(gr::build_granite_affixes(m, nullptr, prefix, suffix), TRANSCRIBE_OK);
        if (c.system == nullptr) {
            EXPECT_EQ(prefix, encoded(m, "USER: "));
            // The instruction and the closing text are joined before encoding, unlike the parts of
            // the role form, so merges across the join count as they do in the builder.
            EXPECT_EQ(suffix, encoded(m, c.instruction + "\n ASSISTANT:"));
            continue;
        }
        const gr::ChatTokens& t = m.chat;
        // The prefix closes the system turn with end_of_text and a newline, then opens the user
        // turn and stops. What goes between prefix and suffix thus falls inside the user turn,
        // ahead of the instruction.
        EXPECT_EQ(prefix, joined(m, {{t.start_of_role, ""},
                                     {0, "system"},
                                     {t.end_of_role, ""},
                                     {0, *c.system},
                                     {t.end_of_text, ""},
                                     {0, "\n"},
                                     {t.start_of_role, ""},
                                     {0, "user"},
                                     {t.end_of_role, ""}}));
        // Ends with an opened assistant turn and no end_of_text, so that the generated text
        // becomes the reply.
        EXPECT_EQ(suffix, joined(m, {{0, c.instruction},
                                     {t.end_of_text, ""},
                                     {0, "\n"},
                                     {t.start_of_role, ""},
                                     {0, "assistant"},
                                     {t.end_of_role, ""}}));
    }
}

// Runs on the default shape, which gives the plain form, so the task instruction is the one thing
// that changes between rows.
TEST(GranitePrompt, TaskInstructions) {
    const test_support::ModelPtr model = load(GraniteShape{});
    const GraniteModel& m = granite(model);
    const std::string timestamps =
        " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
        "centiseconds, e.g. hello [T:45] world [T:82]";
    struct Case {
        const char* label;
        transcribe_run_params p;
        transcribe_status status;
        // Holds the instruction when the status is OK and the error text otherwise; the loop below
        // chooses by status.
        std::string instruction_or_message;
    };
    // A target may be a short code, a three-letter code or an English name, in any of the letter
    // cases shown: "ZH-CN" and "chinese" both give Mandarin. A null and an empty target fail
    // alike, while an unknown one is quoted in its own message. Translation takes precedence when
    // word timestamps are requested too.
    const Case cases[] = {
        {"ZH-CN", run_params(TRANSCRIBE_TASK_TRANSLATE, 0, "ZH-CN"), TRANSCRIBE_OK,
         "can you translate the speech into Mandarin?"},
        {"chinese", run_params(TRANSCRIBE_TASK_TRANSLATE, 0, "chinese"), TRANSCRIBE_OK,
         "can you translate the speech into Mandarin?"},
        {"Ger", run_params(TRANSCRIBE_TASK_TRANSLATE, 0, "Ger"), TRANSCRIBE_OK, "can you translate the speech into German?"},
        {"fre", run_params(TRANSCRIBE_TASK_TRANSLATE, 0, "fre"), TRANSCRIBE_OK, "can you translate the speech into French?"},
        {"spa", run_params(TRANSCRIBE_TASK_TRANSLATE, 0, "spa"), TRANSCRIBE_OK,
         "can you translate the speech into Spanish?"},
        {"POR", run_params(TRANSCRIBE_TASK_TRANSLATE, 0, "POR"), TRANSCRIBE_OK,
         "can you translate the speech into Portuguese?"},
        {"jpn", run_params(TRANSCRIBE_TASK_TRANSLATE, 0, "jpn"), TRANSCRIBE_OK,
         "can you translate the speech into Japanese?"},
        {"it", run_params(TRANSCRIBE_TASK_TRANSLATE, 0, "it"), TRANSCRIBE_OK, "can you translate the speech into Italian?"},
        {"English", run_params(TRANSCRIBE_TASK_TRANSLATE, 0, "English"), TRANSCRIBE_OK,
         "can you translate the speech into English?"},
        {"translation wins over timestamps", run_params(TRANSCRIBE_TASK_TRANSLATE, TRANSCRIBE_TIMESTAMPS_WORD, "de"),
         TRANSCRIBE_OK, "can you translate the speech into German?"},
        {"word timestamps", run_params(TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TIMESTAMPS_WORD, nullptr), TRANSCRIBE_OK,
         timestamps},
        {"segment timestamps keep the plain instruction",
         run_params(TRANSCRIBE_TASK_TRANSCRIBE, TRANSCRIBE_TIMESTAMPS_SEGMENT, nullptr), TRANSCRIBE_OK,
         k_plain_instruction},
        {"unknown target", run_params(TRANSCRIBE_TASK_TRANSLATE, 0, "Klingon"), TRANSCRIBE_ERR_INVALID_ARGUMENT,
         "granite: target_language 'Klingon' is not advertised"},
        {"no target", run_params(TRANSCRIBE_TASK_TRANSLATE, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT,
         "granite: translate task requires --target-language"},
        {"empty target", run_params(TRANSCRIBE_TASK_TRANSLATE, 0, ""), TRANSCRIBE_ERR_INVALID_ARGUMENT,
         "granite: translate task requires --target-language"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<int32_t> prefix, suffix;
        test_support::LogCapture log;
        ASSERT_EQ(gr::build_granite_affixes(m, &c.p, prefix, suffix), c.status);
        if (c.status != TRANSCRIBE_OK) {
            // Checks the level as well as the text: a refused request has to be logged as an
            // error. The affixes are not looked at after a failure.
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.instruction_or_message));
            continue;
        }
        EXPECT_EQ(prefix, encoded(m, "USER: "));
        EXPECT_EQ(suffix, encoded(m, c.instruction_or_message + "\n ASSISTANT:"));
    }
}

// ---- word timestamps ----

std::string words_of(const std::vector<transcribe_session::WordEntry>& words) {
    // Writes the list as one string, such as "hello@0-450|world@450-820", so a row can state
    // texts, times and count together. An empty list gives an empty string.
    std::string out;
    for (const auto& w : words) {
        out += (out.empty() ? "" : "|") + w.text + "@" + std::to_string(w.t0_ms) + "-" + std::to_string(w.t1_ms);
    }
    return out;
}

// A tag gives the end of the text before it in centiseconds, so [T:45] means 450 ms, and the next
// text starts there. Entries are the stretches between tags, not split at spaces: "two words
// [T:45]" is a single entry.
TEST(GraniteWordTimestamps, TagGrammarAndTimes) {
    struct Case {
        const char* text;
        // Used as the end of text that has no tag after it. It is raised to the start if it lies
        // before it: with 100 ms of audio, "there" after [T:45] becomes 450-450.
        int64_t audio_ms;
        const char* words;  // text@start-end, '|' between words
        const char* clean;
    };
    // Tag values wrap at 1000. After 950, a 20 is smaller and so means 1020, or 10200 ms, and the
    // 40 that follows keeps the offset and gives 10400. Empty text and a lone "_" make no entry
    // but still move the clock, so in "a [T:10] [T:20] b" the second word starts at 200. Anything
    // that does not match the tag form exactly, such as [t:45], [T:] or an unclosed tag, stays in
    // the text.
    const Case cases[] = {
        {"hello [T:45] world [T:82]", 2000, "hello@0-450|world@450-820", "hello world"},
        {"a [T:950] b [T:20] c [T:40]", 12000, "a@0-9500|b@9500-10200|c@10200-10400", "a b c"},
        {"x [T: 45 ] y", 1000, "x@0-450|y@450-1000", "x y"},
        {"[ T:45] a", 300, "[ T:45] a@0-300", "[ T:45] a"},
        {"[t:45] a", 300, "[t:45] a@0-300", "[t:45] a"},
        {"a [T:] b", 300, "a [T:] b@0-300", "a [T:] b"},
        {"a [T:4x] b", 300, "a [T:4x] b@0-300", "a [T:4x] b"},
        {"a [T:45", 300, "a [T:45@0-300", "a [T:45"},
        {"a [T:", 300, "a [T:@0-300", "a [T:"},
        {"hello [T:45] there", 2000, "hello@0-450|there@450-2000", "hello there"},
        {"hello [T:45] there", 100, "hello@0-450|there@450-450", "hello there"},
        {"a [T:10] [T:20] b", 900, "a@0-100|b@200-900", "a b"},
        {"two words [T:45]", 900, "two words@0-450", "two words"},
        {"_ [T:30] a [T:50]", 900, "a@300-500", "a"},
        {"a [T:30] [T:40]", 900, "a@0-300", "a"},
        {"  no tag at all \n", 700, "no tag at all@0-700", "no tag at all"},
        {"", 700, "", ""},
        {" \t\r\n ", 700, "", ""},
        {"_", 700, "", ""},
        {" _ ", 700, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<transcribe_session::WordEntry> words;
        std::vector<transcribe_session::SegmentEntry> segments;
        EXPECT_EQ(gr::parse_granite_word_timestamps(c.text, c.audio_ms, words, segments), c.clean);
        EXPECT_EQ(words_of(words), c.words);
        // Silence yields no segment at all, not an empty one.
        if (words.empty()) {
            EXPECT_TRUE(segments.empty());
            continue;
        }
        // However many words there are, they share one segment, which runs from the first word's
        // start to the last word's end.
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].text, c.clean);
        EXPECT_EQ(segments[0].t0_ms, words.front().t0_ms);
        EXPECT_EQ(segments[0].t1_ms, words.back().t1_ms);
        EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(words.size()));
    }
}

// Words go after what the lists held.
TEST(GraniteWordTimestamps, AppendsToTheResult) {
    // One entry in each list beforehand, as if an earlier part of the result were already there.
    std::vector<transcribe_session::WordEntry> words(1);
    std::vector<transcribe_session::SegmentEntry> segments(1);
    words[0].text = "before";
    EXPECT_EQ(gr::parse_granite_word_timestamps("a [T:20] b [T:30]", 500, words, segments), "a b");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[1].text, "a");
    ASSERT_EQ(segments.size(), 2u);
    // The new segment takes its times and count from the two words just added, not from the entry
    // that was there: 0 to 300 ms, two words.
    EXPECT_EQ(segments[1].t0_ms, 0);
    EXPECT_EQ(segments[1].t1_ms, 300);
    EXPECT_EQ(segments[1].n_words, 2);
}

}  // namespace granite_prompt_test
