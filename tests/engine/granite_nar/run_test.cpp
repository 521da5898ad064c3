// The non-autoregressive granite run through the C interface on planted
// models: the CTC heads fix the first hypothesis, the text model maps its
// slot to a chosen id.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "models/granite_nar/granite_nar.h"
#include "support/engine_run.h"
#include "support/granite_nar_fixture.h"
#include "support/log_capture.h"

namespace granite_nar_run_test {

using test_support::GraniteNarShape;

// Seeded noise plus a sine of amplitude 0.4, so the same n and seed give the same audio. A step of
// 0.05 radians per sample is about 127 Hz at 16 kHz. n must not be negative, as it is converted to
// a size.
std::vector<float> speech(int n, uint32_t seed) {
    std::vector<float> pcm = test_support::random_values(size_t(n), seed, 0.3f);
    for (int i = 0; i < n; ++i) pcm[size_t(i)] += 0.4f * std::sin(0.05f * float(i));
    return pcm;
}

// The settings of one planted model. The table below fills it with designated initialisers, which
// must follow the order of these fields, so moving a field breaks those rows.
struct Planted {
    GraniteNarShape shape = test_support::planted_nar_shape();
    // Class 0 is the blank and class k stands for token id k - 1, which is why the rows pass h + 1
    // to get h. The row without a BPE head leaves it at -1.
    int bpe_class = -1;  // the class every frame's BPE head picks
    // Maps the token id in a slot to the id that the text model answers with.
    std::map<int32_t, int32_t> successor;
    bool silent = false;
    int32_t n_ctx = 0;
};

// Each row plants a model whose answer is known, runs the same audio through it and checks how far
// the run went as well as its text.
TEST(GraniteNarRun, PlantedModels) {
    const test_support::PlantedVocab vocab = test_support::planted_nar_shape().vocab();
    const int32_t h = vocab.id("h"), hello = vocab.id("hello"), eos = vocab.eos_id;
    // Were the word absent and its id -1, h + 1 would be 0, the blank class, and the rows would
    // test something else without a sign of it.
    ASSERT_GE(h, 0);
    ASSERT_GE(hello, 0);
    GraniteNarShape no_bpe = test_support::planted_nar_shape();
    no_bpe.bpe_classes = 0;
    struct Case {
        const char* what;
        Planted planted;
        transcribe_status status;
        std::string text;
        bool text_pass;  // the projector and the text model ran
        std::string message = "";
    };
    // First row traced: the BPE head picks class h + 1, the hypothesis is h, the text model maps h
    // to hello, and the text is "hello". With eos as the successor the text model still runs but
    // the text is empty. When the first hypothesis is empty, the run succeeds without the text
    // model. The last row needs 62 + 8 = 70 tokens, more than its context of 40.
    const Case cases[] = {
        {"the slot is edited into a known text", {.bpe_class = h + 1, .successor = {{h, hello}}}, TRANSCRIBE_OK,
         "hello", true},
        {"eos in every slot", {.bpe_class = h + 1, .successor = {{h, eos}}}, TRANSCRIBE_OK, "", true},
        {"every group silent", {.bpe_class = h + 1, .successor = {{h, hello}}, .silent = true}, TRANSCRIBE_OK, "",
         false},
        {"every group blank", {.bpe_class = 0, .successor = {{h, hello}}}, TRANSCRIBE_OK, "", false},
        {"no BPE head", {.shape = no_bpe, .successor = {{h, hello}}}, TRANSCRIBE_OK, "", false},
        {"audio and slots over the context", {.bpe_class = h + 1, .successor = {{h, hello}}, .n_ctx = 40},
         TRANSCRIBE_ERR_INPUT_TOO_LONG, "", true,
         "granite_nar run: input too long \xE2\x80\x94 62 audio + 8 text tokens exceed the 40-token context. "
         "Shorten audio or see transcribe_capabilities.max_audio_ms."},
    };
    // 8000 samples are 500 ms at 16 kHz, the segment end expected below.
    const std::vector<float> pcm = speech(8000, 4);
    for (const Case& c : cases) {
        const Planted& p = c.planted;
        const std::string path = test_support::write_granite_nar_model(
            test_support::temp_path("planted.gguf"), p.shape, 5,
            test_support::planted_nar_fill(p.shape, p.bpe_class, p.successor, p.silent));
        transcribe_model* raw = nullptr;
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_OK) << c.what;
        // Declared before the session, so the session is destroyed first and the model after it.
        // Wrapping the raw pointer at once also frees it if a later fatal check leaves the test.
        const test_support::ModelPtr model(raw);
        const test_support::SessionPtr session = test_support::session_of(model.get(), p.n_ctx);
        ASSERT_NE(session, nullptr) << c.what;
        // Starts after the load and the session setup, so the message looked for must come from
        // the run itself.
        test_support::LogCapture log;
        const test_support::RunOutcome out = test_support::run_once(session.get(), pcm);
        EXPECT_EQ(out.status, c.status) << c.what;
        if (!c.message.empty()) {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.what;
        }
        const auto& s = *static_cast<const transcribe::granite_nar::GraniteNarSession*>(session.get());
        // A positive audio token count stands as proof that the projector ran. It is checked
        // before the failed row is skipped, because that row is refused after its audio tokens
        // have been counted.
        EXPECT_EQ(s.n_audio > 0, c.text_pass) << c.what;
        if (c.status != TRANSCRIBE_OK) continue;
        EXPECT_EQ(out.text, c.text) << c.what;
        EXPECT_EQ(s.decode_us > 0, c.text_pass) << c.what;
        // One segment is expected even when the text is empty.
        ASSERT_EQ(out.segments, 1) << c.what;
        transcribe_segment segment;
        transcribe_segment_init(&segment);
        ASSERT_EQ(transcribe_get_segment(session.get(), 0, &segment), TRANSCRIBE_OK);
        EXPECT_EQ(segment.t0_ms, 0);
        // The segment covers the whole input, not the part where text was found.
        EXPECT_EQ(segment.t1_ms, 500) << c.what;
        // This family reports no timestamps, so there are no words to list.
        EXPECT_EQ(transcribe_n_words(session.get()), 0);
    }
}

// Refusals: an unsupported task at both levels, a null buffer, and audio too short to process. One
// session serves all of them, so a refused run must not stop the next call from being answered.
TEST(GraniteNarRun, TranslationAndBadInput) {
    const GraniteNarShape shape = test_support::planted_nar_shape();
    const std::string path = test_support::write_granite_nar_model(test_support::temp_path("planted.gguf"), shape, 5);
    transcribe_model* raw = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_OK);
    const test_support::ModelPtr model(raw);
    const test_support::SessionPtr session = test_support::session_of(model.get());
    const std::vector<float> pcm = speech(4000, 2);
    transcribe_run_params params = test_support::run_params();
    params.task = TRANSCRIBE_TASK_TRANSLATE;
    params.target_language = "en";
    // Goes through the test helper with the task set to translation; the call after it repeats the
    // request directly on the family's run.
    EXPECT_EQ(test_support::run_once(session.get(), pcm, &params).status, TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    // The run refuses translation itself, for callers that skip the interface's checks.
    EXPECT_EQ(transcribe::granite_nar::run(session.get(), pcm.data(), int(pcm.size()), &params),
              TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    // A null buffer with a count of 10 must be refused before any sample is read, and null
    // parameters must not be dereferenced on the way.
    EXPECT_EQ(transcribe::granite_nar::run(session.get(), nullptr, 10, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // Too short for two stacked frames.
    EXPECT_EQ(test_support::run_once(session.get(), std::vector<float>(40, 0.1f)).status,
              TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace granite_nar_run_test
