// The two prompt formats, their failures as run statuses, and the language
// and pair look-ups.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/canary/planted.h"
#include "models/canary/canary.h"
#include "support/engine_threads.h"
#include "support/log_capture.h"
#include "support/sensevoice_planted.h"
#include "transcribe.h"

namespace {

using canary_test::ModelFree;
using canary_test::Planted;
using canary_test::SessionFree;
using namespace transcribe::canary;

// Hand-made token ids, so a prompt can be checked without reading them from a file. The values
// differ from each other, which makes a swapped token visible in the expected lists. With a
// vocabulary size of 20 the highest usable id is 19.
CanaryHParams ids() {
    CanaryHParams h;
    h.dec_vocab_size = 20;
    h.startoftranscript_id = 2;
    h.transcribe_id = 6;
    h.translate_id = 7;
    h.pnc_id = 8;
    h.nopnc_id = 9;
    h.startofcontext_id = 10;
    h.noitn_id = 12;
    h.notimestamp_id = 13;
    h.nodiarize_id = 14;
    return h;
}

TEST(CanaryPrompt, CanaryFormat) {
    struct Case {
        const char* name;
        int32_t src, tgt;
        const char* task;
        bool pnc;
        // A pointer to member lets a row name the field that the loop sets to -1, which marks an
        // id as absent.
        int32_t CanaryHParams::*unset;  // an id made negative, or null
        std::vector<int32_t> want;
    };
    // An empty list means that no prompt could be built. The order is start, source, task, target,
    // punctuation. Source 4 with target 5 selects task id 7 even for "asr", because differing
    // languages imply translation. Without a translate id the prompt falls back to 6 but keeps
    // target 5, whereas a lacking start or transcribe id gives no prompt. Language id 20 is
    // refused because it equals the vocabulary size.
    const Case cases[] = {
        {"transcribe", 4, 4, "asr", true, nullptr, {2, 4, 6, 4, 8}},
        {"translate task", 4, 4, "translate", true, nullptr, {2, 4, 7, 4, 8}},
        {"languages differ", 4, 5, "asr", true, nullptr, {2, 4, 7, 5, 8}},
        {"no translate id", 4, 5, "translate", true, &CanaryHParams::translate_id, {2, 4, 6, 5, 8}},
        {"punctuation off", 4, 4, "asr", false, nullptr, {2, 4, 6, 4, 9}},
        {"no nopnc id", 4, 4, "asr", false, &CanaryHParams::nopnc_id, {}},
        {"no start id", 4, 4, "asr", true, &CanaryHParams::startoftranscript_id, {}},
        {"no task id", 4, 4, "asr", true, &CanaryHParams::transcribe_id, {}},
        {"language id past the vocabulary", 20, 20, "asr", true, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanaryHParams h = ids();
        if (c.unset != nullptr) h.*c.unset = -1;
        EXPECT_EQ(build_prompt_canary(h, c.src, c.tgt, c.task, c.pnc), c.want);
    }
}

TEST(CanaryPrompt, Canary2Format) {
    Planted p;
    // Ids 11 and 15 in the lists below are not set by ids(); they are looked up among the model's
    // pieces, so this format needs a loaded model as well as the hyperparameters. No schedule is
    // set, as nothing is decoded.
    std::unique_ptr<transcribe_model, ModelFree> model(p.load("canary_prompt2.gguf"));
    ASSERT_NE(model, nullptr);
    const auto& m = *static_cast<const CanaryModel*>(model.get());
    CanaryHParams h = ids();
    EXPECT_EQ(build_prompt_canary2(m, h, 4, 5, true), (std::vector<int32_t>{10, 2, 11, 4, 5, 8, 12, 13, 14}));
    EXPECT_EQ(build_prompt_canary2(m, h, 4, 4, false), (std::vector<int32_t>{10, 2, 11, 4, 4, 9, 12, 13, 14}));
    // The flag puts token 15 in front and leaves the nine-token layout behind it as it was, so the
    // prompt grows to ten.
    h.single_sp = true;
    EXPECT_EQ(build_prompt_canary2(m, h, 4, 4, true), (std::vector<int32_t>{15, 10, 2, 11, 4, 4, 8, 12, 13, 14}));
    for (int32_t CanaryHParams::*id : {&CanaryHParams::startofcontext_id, &CanaryHParams::noitn_id,
                                       &CanaryHParams::notimestamp_id, &CanaryHParams::nodiarize_id}) {
        // Starting again from a full set leaves one id lacking at a time, and turns single_sp off
        // again.
        CanaryHParams missing = ids();
        missing.*id = -1;
        EXPECT_TRUE(build_prompt_canary2(m, missing, 4, 4, true).empty());
    }
}

TEST(CanaryPrompt, FailuresEndTheRunWithStatusOne) {
    struct Case {
        const char* name;
        const char* format;
        bool single_sp;
        const char* removed_special;  // key left out, or null
        const char* renamed_piece;    // piece renamed away, or null
        int32_t pnc;
    };
    // The first row passes pnc 1 so that the prompt asks for the nopnc id, which its file does not
    // have.
    const Case cases[] = {
        {"nopnc missing, punctuation off", "canary", false, "nopnc_id", nullptr, 1},
        {"no emotion piece", "canary2", false, nullptr, "<|emo:undefined|>", 0},
        {"no space piece for single_sp", "canary2", true, nullptr, "\xE2\x96\x81", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Planted p;
        p.shape.prompt_format = c.format;
        p.shape.single_sp = c.single_sp;
        if (c.removed_special != nullptr) {
            std::erase_if(p.shape.specials, [&](const auto& kv) { return kv.first == c.removed_special; });
        }
        if (c.renamed_piece != nullptr) {
            for (std::string& piece : p.shape.tokens) {
                // Renaming in place keeps the ids of the other pieces; erasing the entry would
                // shift those after it.
                if (piece == c.renamed_piece) piece = "<|renamed|>";
            }
        }
        // The load has to succeed without the key or piece: the lack only shows when a run builds
        // its prompt.
        std::unique_ptr<transcribe_model, ModelFree> model(p.load("canary_prompt_fail.gguf"));
        ASSERT_NE(model, nullptr);
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = test_support::engine_threads();
        transcribe_session* raw = nullptr;
        ASSERT_EQ(transcribe_session_init(model.get(), &sp, &raw), TRANSCRIBE_OK);
        // Declared after the model, so the session is freed before it, also when an assertion
        // leaves the loop body early.
        std::unique_ptr<transcribe_session, SessionFree> s(raw);
        transcribe_run_params params;
        transcribe_run_params_init(&params);
        params.pnc = c.pnc;
        const std::vector<float> pcm = test_support::tone(600.0f, 0.3f);
        test_support::LogCapture log;
        EXPECT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &params),
                  TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                            std::string("canary run: failed to build prompt for format='") + c.format + "'"));
    }
}

TEST(CanaryPrompt, LanguageAndPairLookUps) {
    CanaryHParams h;
    h.lang_codes = {"en", "de", "EN"};
    // Parallel to lang_codes: the code at an index has the id at the same index.
    h.lang_ids = {4, 5, 6};
    EXPECT_EQ(find_language_id(h, "en"), 4);
    EXPECT_EQ(find_language_id(h, "EN"), 6);  // byte comparison
    EXPECT_EQ(find_language_id(h, "fr"), -1);
    EXPECT_EQ(find_language_id(h, nullptr), -1);

    struct Case {
        std::vector<std::string> pairs;
        const char* src;
        const char* tgt;
        bool want;
    };
    // An empty list allows any pair, even an unknown target or a null source. A list with entries
    // is directional, so "en>de" does not admit de to en, and an empty source or a null target
    // matches nothing.
    const Case cases[] = {
        {{}, "en", "xx", true},  {{}, nullptr, "de", true},  {{"en>de"}, "en", "de", true},
        {{"en>de"}, "de", "en", false}, {{"en>de"}, "", "de", false}, {{"en>de"}, "en", nullptr, false},
    };
    for (const Case& c : cases) {
        h.translation_pairs = c.pairs;
        EXPECT_EQ(translation_pair_allowed(h, c.src, c.tgt), c.want)
            << (c.src ? c.src : "null") << ">" << (c.tgt ? c.tgt : "null");
    }
}

}  // namespace
