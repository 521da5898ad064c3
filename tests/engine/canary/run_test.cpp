// Whole runs of planted canary models through the C interface: both prompt
// formats on the per-token CPU path and, on a GPU-kind plan, the window
// path; the batch path against single runs; the language, length, context
// and cache rules.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/backend.h"
#include "ggml-cpu.h"
#include "engine/canary/planted.h"
#include "models/canary/canary.h"
#include "support/log_capture.h"
#include "support/sensevoice_planted.h"
#include "support/stand_in_devices.h"
#include "transcribe.h"

namespace {

using canary_test::ModelFree;
using canary_test::Planted;
using canary_test::SessionFree;
using test_support::LogCapture;
using transcribe::BackendKind;
using transcribe::canary::CanarySession;

using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

// Prompt lengths in tokens, without the extra leading token of single_sp. The schedules and
// context limits below are counted from them, so a change to a prompt format must be followed
// here.
constexpr int k_prompt_canary = 5;
constexpr int k_prompt_canary2 = 9;

std::vector<float> audio(float seconds = 0.5f) { return test_support::tone(600.0f, seconds); }

using test_support::run_once;
using test_support::run_params;
using test_support::session_of;
using Outcome = test_support::RunOutcome;

// The schedule is tied to decoder positions, so it must start at the last prompt token. For
// "canary" the length is 5: position 4 predicts "the", 5 "cat" and 6 "s", and position 7 has no
// entry, so the end id follows. A single_sp prompt is one longer and moves all of this up by one;
// with a wrong length the words would come at the wrong steps.
ModelPtr planted_model(const std::string& format, bool single_sp, const std::string& name) {
    Planted p;
    p.shape.prompt_format = format;
    p.shape.single_sp = single_sp;
    p.the_cats((format == "canary" ? k_prompt_canary : k_prompt_canary2) + (single_sp ? 1 : 0));
    return ModelPtr(p.load(name));
}

TEST(CanaryRun, BothPromptFormatsOnTheCpuAndTheWindowPaths) {
    struct Case {
        const char* format;
        bool single_sp;
    };
    for (const Case& c : {Case{"canary", false}, Case{"canary2", false}, Case{"canary2", true}}) {
        for (BackendKind kind : {BackendKind::cpu, BackendKind::vulkan}) {
            SCOPED_TRACE(testing::Message() << c.format << " single_sp " << c.single_sp << " "
                                            << transcribe::kind_name(kind));
            ModelPtr model;
            if (kind == BackendKind::cpu) {
                model = planted_model(c.format, c.single_sp, "canary_run.gguf");
            } else {
                test_support::ScopedStandInDevices devices(kind);
                model = planted_model(c.format, c.single_sp, "canary_run.gguf");
            }
            ASSERT_NE(model, nullptr);
            // Without this check a load that fell back to the CPU would run the per-token path
            // twice and still pass.
            EXPECT_EQ(static_cast<const transcribe::canary::CanaryModel*>(model.get())->plan.primary_kind, kind);
            SessionPtr s = session_of(model.get());
            const Outcome out = run_once(s.get(), audio());
            EXPECT_EQ(out.status, TRANSCRIBE_OK);
            EXPECT_EQ(out.text, "the cats");
            EXPECT_EQ(out.segments, 1);
            // The cache holds the prompt and the three tokens fed back, "the", "cat" and "s". The
            // end id is predicted from the last of them and is not fed itself. That makes 5 + 3 =
            // 8 for "canary" and 9 + 1 + 3 = 13 for "canary2" with single_sp. The format is a char
            // pointer, so it is wrapped in a string to compare the text and not the address.
            EXPECT_EQ(static_cast<CanarySession*>(s.get())->kv.n_past, (c.format == std::string("canary") ? 5 : 9) +
                                                                            (c.single_sp ? 1 : 0) + 3);
            if (c.format == std::string("canary")) {  // precision 1: an F32 cache
                SessionPtr f32 = session_of(model.get(), 0, 1);
                EXPECT_EQ(run_once(f32.get(), audio()).text, "the cats");
                const auto& kv = static_cast<CanarySession*>(f32.get())->kv;
                // The cache is made during the run, so the tensor types can be read only after it.
                ASSERT_NE(kv.self_k, nullptr);
                EXPECT_EQ(kv.self_k->type, GGML_TYPE_F32);
                EXPECT_EQ(kv.cross_k->type, GGML_TYPE_F32);
            }
        }
    }
}

// The single runs give the reference for the batch. On the CPU plan the batch handles its items
// one by one, on the GPU kind it decodes them together, and the results must not show the
// difference.
TEST(CanaryRun, BatchEqualsSingleRunsOnBothPaths) {
    for (BackendKind kind : {BackendKind::cpu, BackendKind::cuda}) {
        SCOPED_TRACE(transcribe::kind_name(kind));
        ModelPtr model;
        if (kind == BackendKind::cpu) {
            model = planted_model("canary", false, "canary_batch.gguf");
        } else {
            test_support::ScopedStandInDevices devices(kind);
            model = planted_model("canary", false, "canary_batch.gguf");
        }
        ASSERT_NE(model, nullptr);
        // Clips of different length give different encoder lengths, so the batch cannot rely on
        // items of one size.
        const std::vector<float> a = audio(0.5f), b = audio(1.1f);
        SessionPtr single = session_of(model.get());
        const Outcome one = run_once(single.get(), a), two = run_once(single.get(), b);

        SessionPtr batch = session_of(model.get());
        // The null clip sits between two good ones to show that a bad item fails alone: the call
        // still returns OK, the item gets its own error status and empty text, and the results
        // around it keep their places.
        const float* pcm[3] = {a.data(), nullptr, b.data()};
        const int n[3] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size())};
        ASSERT_EQ(transcribe::canary::run_batch(batch.get(), pcm, n, 3, nullptr), TRANSCRIBE_OK);
        const auto& results = batch->results;
        ASSERT_EQ(results.size(), 3u);
        EXPECT_EQ(results[0].status, one.status);
        EXPECT_EQ(results[0].text, one.text);
        EXPECT_EQ(results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(results[1].text, "");
        EXPECT_EQ(results[2].status, two.status);
        EXPECT_EQ(results[2].text, two.text);
        EXPECT_EQ(results[2].segments.size(), 1u);
        // This anchors the comparisons above, which would also hold if both sides were equally
        // wrong.
        EXPECT_EQ(one.text, "the cats");
    }
}

TEST(CanaryRun, FirstTokenEndGivesNoSegment) {
    Planted p;  // nothing scheduled: the head bias picks the end id at once
    ModelPtr model(p.load("canary_empty.gguf"));
    ASSERT_NE(model, nullptr);
    SessionPtr s = session_of(model.get());
    const Outcome out = run_once(s.get(), audio());
    EXPECT_EQ(out.status, TRANSCRIBE_OK);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(out.segments, 0);
    // Ending on the first token is a complete run with nothing said, not a truncated one.
    EXPECT_EQ(s->truncated, 0);
}

ModelPtr planted_on(BackendKind kind, const std::string& name) {
    if (kind == BackendKind::cpu) return planted_model("canary", false, name);
    test_support::ScopedStandInDevices devices(kind);
    return planted_model("canary", false, name);
}

TEST(CanaryRun, ContextLimits) {
    struct Case {
        int32_t n_ctx;
        transcribe_status status;
        const char* text;
    };
    // The number of tokens kept is n_ctx minus the prompt length: 6 - 5 leaves "the" and 7 - 5
    // leaves "the cat". At n_ctx 5 the difference is 0, yet "the" still comes out, because the
    // prompt pass itself predicts it without needing another position. At 4 the prompt cannot be
    // stored and the run is refused. A value of 0 sets no limit that these three tokens could
    // reach.
    const Case cases[] = {
        {k_prompt_canary + 1, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "the"},  // room for the first token only
        {k_prompt_canary + 2, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "the cat"},
        {k_prompt_canary, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "the"},
        {k_prompt_canary - 1, TRANSCRIBE_ERR_INPUT_TOO_LONG, ""},  // the prompt itself does not fit
        {0, TRANSCRIBE_OK, "the cats"},
    };
    // The per-token CPU path and the window path of a GPU-kind plan.
    for (BackendKind kind : {BackendKind::cpu, BackendKind::vulkan}) {
        ModelPtr model = planted_on(kind, "canary_ctx.gguf");
        ASSERT_NE(model, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << transcribe::kind_name(kind) << " n_ctx " << c.n_ctx);
            // Each case takes a new session, because the limit is set when the session is made and
            // the check for a missing cache needs one that has not run yet.
            SessionPtr s = session_of(model.get(), c.n_ctx);
            LogCapture log;
            const Outcome out = run_once(s.get(), audio());
            EXPECT_EQ(out.status, c.status);
            EXPECT_EQ(out.text, c.text);
            if (c.status == TRANSCRIBE_ERR_INPUT_TOO_LONG) {
                EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                                    "canary run: session n_ctx (4) is below the prompt length (5); raise "
                                    "transcribe_session_params.n_ctx"));
                EXPECT_EQ(static_cast<CanarySession*>(s.get())->kv.ctx, nullptr);  // the cache was never made
            }
            // The flag belongs to truncated output only; input that is refused leaves it at 0.
            EXPECT_EQ(s->truncated, c.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED ? 1 : 0);
        }
    }
}

// A short session context through run_batch, one by one (CPU) and batched
// (GPU kind): every item stops where a single run stops.
TEST(CanaryRun, BatchUnderAShortContextMatchesSingleRuns) {
    for (BackendKind kind : {BackendKind::cpu, BackendKind::cuda}) {
        SCOPED_TRACE(transcribe::kind_name(kind));
        ModelPtr model = planted_on(kind, "canary_batch_ctx.gguf");
        ASSERT_NE(model, nullptr);
        const std::vector<float> a = audio(0.5f), b = audio(1.1f);
        const float* pcm[2] = {a.data(), b.data()};
        const int n[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};

        // A context of 7 leaves two tokens after the prompt of 5, so both clips stop at "the cat"
        // before the "s".
        SessionPtr single = session_of(model.get(), k_prompt_canary + 2);
        const Outcome one = run_once(single.get(), a);
        EXPECT_EQ(one.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(one.text, "the cat");
        SessionPtr batch = session_of(model.get(), k_prompt_canary + 2);
        // Truncation is reported for each item and in the session's flag, while the call as a
        // whole still returns OK.
        ASSERT_EQ(transcribe::canary::run_batch(batch.get(), pcm, n, 2, nullptr), TRANSCRIBE_OK);
        ASSERT_EQ(batch->results.size(), 2u);
        for (const auto& r : batch->results) {
            EXPECT_EQ(r.status, one.status);
            EXPECT_EQ(r.text, one.text);  // the text is kept
        }
        EXPECT_EQ(batch->truncated, 1);

        // The prompt itself does not fit: refused before any cache is made.
        SessionPtr tight = session_of(model.get(), k_prompt_canary - 1);
        LogCapture log;
        const transcribe_status st = transcribe::canary::run_batch(tight.get(), pcm, n, 2, nullptr);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                            "canary run: session n_ctx (4) is below the prompt length (5); raise "
                            "transcribe_session_params.n_ctx"));
        EXPECT_EQ(static_cast<CanarySession*>(tight.get())->kv.ctx, nullptr);
        // The plans refuse at different levels. One by one, each item fails by itself, so the call
        // returns OK with two failed results. The batched path checks the shared prompt once and
        // returns the error for the whole call, so only its status is tested.
        if (kind == BackendKind::cpu) {
            EXPECT_EQ(st, TRANSCRIBE_OK);
            ASSERT_EQ(tight->results.size(), 2u);
            for (const auto& r : tight->results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
        } else {
            EXPECT_EQ(st, TRANSCRIBE_ERR_INPUT_TOO_LONG);
        }
    }
}

TEST(CanaryRun, TooLongAudio) {
    Planted p;
    // Ten encoder positions at 80 ms each give the 800 ms expected below.
    p.shape.pos_emb_max_len = 10;
    p.the_cats(k_prompt_canary);
    ModelPtr model(p.load("canary_long.gguf"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->caps.max_audio_ms, 800);
    SessionPtr s = session_of(model.get());
    LogCapture log;
    EXPECT_EQ(run_once(s.get(), audio(0.75f)).status, TRANSCRIBE_OK);  // 76 frames, 10 encoder frames
    // One second gives 101 frames, and at eight frames to an encoder frame that rounds up to 13,
    // over the limit of 10. The 76 frames of the run before round up from 9.5 to exactly 10, so
    // the two runs lie on either side of the limit. The same session serves both.
    EXPECT_EQ(run_once(s.get(), audio(1.0f)).status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "canary run: input too long \xE2\x80\x94 13 encoder frames exceed the 10 the model supports "
                        "(~1 s max). See transcribe_capabilities.max_audio_ms."));
}

TEST(CanaryRun, LanguagesAndPairs) {
    struct Case {
        const char* language;
        const char* target;
        int32_t task;
        std::vector<std::string> pairs;
        transcribe_status status;
        const char* message;
    };
    // A null message means that no log line is checked, either because the run succeeds or because
    // the refusal comes from outside the canary run. An empty pair list leaves the key out of the
    // file, so the language look-up alone decides. The "fr" rows fail there, since the fixture
    // knows only two languages.
    const Case cases[] = {
        {"de", nullptr, TRANSCRIBE_TASK_TRANSCRIBE, {}, TRANSCRIBE_OK, nullptr},
        {"fr", nullptr, TRANSCRIBE_TASK_TRANSCRIBE, {}, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
         "canary run: source language 'fr' has no token id (model supports 2 langs)"},
        {"en", "fr", TRANSCRIBE_TASK_TRANSLATE, {}, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
         "canary run: target language 'fr' has no token id (model supports 2 langs)"},
        {"en", "de", TRANSCRIBE_TASK_TRANSLATE, {"en>de"}, TRANSCRIBE_OK, nullptr},
        // Refused by the core's check of the advertised pairs before the run.
        {"en", "de", TRANSCRIBE_TASK_TRANSLATE, {"de>en"}, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, nullptr},
        // Without a target the source is paired with itself.
        {"en", nullptr, TRANSCRIBE_TASK_TRANSLATE, {"en>de"}, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
         "canary run: translation pair 'en>en' is not advertised"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.language << ">" << (c.target ? c.target : "-"));
        Planted p;
        p.the_cats(k_prompt_canary);
        const std::vector<std::string> pairs = c.pairs;
        // The lambda keeps its own copy of the list, as it is stored in the fixture and called
        // later, when load writes the file.
        if (!pairs.empty()) p.extra_keys = [pairs](test_support::GgufWriter& w) { w.set_strings("stt.translation.pairs", pairs); };
        ModelPtr model(p.load("canary_lang.gguf"));
        ASSERT_NE(model, nullptr);
        SessionPtr s = session_of(model.get());
        transcribe_run_params params = run_params();
        params.language = c.language;
        params.target_language = c.target;
        params.task = c.task;
        LogCapture log;
        const Outcome out = run_once(s.get(), audio(), &params);
        EXPECT_EQ(out.status, c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
        }
        if (c.status == TRANSCRIBE_OK) {
            // The text is the same for any accepted language: the prompt stays five tokens long,
            // and the schedule depends on position, not on which tokens the prompt holds.
            EXPECT_EQ(out.text, "the cats");
        }
    }
}

TEST(CanaryRun, CacheKeptForAnEqualEncoderLength) {
    Planted p;
    p.the_cats(k_prompt_canary);
    ModelPtr model(p.load("canary_cache.gguf"));
    ASSERT_NE(model, nullptr);
    SessionPtr s = session_of(model.get());
    auto& canary = *static_cast<CanarySession*>(s.get());
    ASSERT_EQ(run_once(s.get(), audio(0.5f)).text, "the cats");
    // Taken between the runs, so that the second run of equal length can be shown to use the same
    // buffer. A run of another length needs a cache of another size.
    const ggml_backend_buffer_t first = canary.kv.buf;
    const int32_t t_enc = canary.kv.t_enc;
    ASSERT_EQ(run_once(s.get(), audio(0.5f)).text, "the cats");
    EXPECT_EQ(canary.kv.buf, first);
    EXPECT_TRUE(canary.kv.cross_ready);
    ASSERT_EQ(run_once(s.get(), audio(1.0f)).text, "the cats");
    // The stored length is compared here and not the buffer, because an allocator may hand out a
    // freed address again.
    EXPECT_NE(canary.kv.t_enc, t_enc);
}

TEST(CanaryRun, KeepSpecialsKeepsControlTokens) {
    Planted p;
    // Position 4 predicts "dog" and position 5 the control piece; position 6 is unscheduled and
    // ends the run. The control token is decoded in both runs, and keep_specials only decides
    // whether it reaches the text.
    p.schedule = {{k_prompt_canary - 1, canary_test::k_dog}, {k_prompt_canary, canary_test::k_control}};
    ModelPtr model(p.load("canary_specials.gguf"));
    ASSERT_NE(model, nullptr);
    SessionPtr s = session_of(model.get());
    EXPECT_EQ(run_once(s.get(), audio()).text, "dog");
    transcribe_run_params params = run_params();
    params.keep_specials = 1;
    EXPECT_EQ(run_once(s.get(), audio(), &params).text, "dog<|nodiarize|>");
}

// A failed window step (every compute after the prompt pass of a fresh
// session aborted by its CPU back end) stops decoding quietly: the first
// token is kept and the run ends truncated.
TEST(CanaryRun, FailedWindowStepTruncates) {
    ModelPtr model = planted_on(BackendKind::vulkan, "canary_step.gguf");
    ASSERT_NE(model, nullptr);
    SessionPtr s = session_of(model.get());
    auto* canary = static_cast<CanarySession*>(s.get());
    // Sets up the session's CPU back end before the run, so that there is something to attach the
    // callback to.
    canary->cpu.backends(static_cast<const transcribe::canary::CanaryModel*>(model.get())->plan.backends);
    ASSERT_NE(canary->cpu.backend(), nullptr);
    // ggml stops a compute when this callback returns true. In a fresh session n_past is 0 through
    // the encoder and the prompt pass, so both complete and "the" is predicted. After that n_past
    // is 5 and the next step is aborted. A session that had already run could start with a higher
    // count and be stopped too early. The lambda captures nothing, as a C callback requires, and
    // gets the session through the data pointer.
    ggml_backend_cpu_set_abort_callback(
        canary->cpu.backend(), [](void* data) { return static_cast<CanarySession*>(data)->kv.n_past >= k_prompt_canary; },
        canary);
    LogCapture log;
    const Outcome out = run_once(s.get(), audio());
    EXPECT_EQ(out.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(out.text, "the");
    // The failed step must show in the status alone, so any line at error level fails the test.
    for (const auto& [level, text] : log.lines()) EXPECT_NE(level, TRANSCRIBE_LOG_ERROR) << text;
    // The callback holds a raw pointer to the session, so it is detached while both the session
    // and the back end still exist.
    ggml_backend_cpu_set_abort_callback(canary->cpu.backend(), nullptr, nullptr);
}

TEST(CanaryRun, AbortBeforeAnything) {
    Planted p;
    ModelPtr model(p.load("canary_abort.gguf"));
    ASSERT_NE(model, nullptr);
    SessionPtr s = session_of(model.get());
    // Asks to stop at the first poll. No schedule is needed, as the run ends before it has any
    // text.
    s->abort_callback = [](void*) { return 1; };
    EXPECT_EQ(run_once(s.get(), audio()).status, TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(s->aborted, 1);
}

}  // namespace

namespace {

// Random decoder layers over the planted schedule: every attention path
// carries numbers (self and cross attention, the caches, the masks), so the
// per-token graphs, the window step graph and the batched steps must agree;
// the schedule wins every step by a clear margin, so their rounding cannot
// part them.
TEST(CanaryRun, AttendingDecoderAgreesAcrossPaths) {
    // Writes and loads one model with random decoder layers. It builds the file itself because
    // Planted::write takes no other fill function. It is called once for each back end and must
    // produce equal weights both times.
    auto load_random = [](const char* name) {
        Planted p;
        p.shape.dec_layers = 2;
        p.the_cats(k_prompt_canary);
        const test_support::TensorFill planted = test_support::canary_planted_fill(p.shape, p.schedule);
        // The end id gets a scheduled position of its own (on channel 6), as
        // the final norm would raise the layers' small output above the head
        // bias that picks it after the schedule.
        const int64_t d = p.shape.dec_d_model, end_at = k_prompt_canary + 2, end_channel = 6;
        // Local to the call, so the second model starts from the same seed and gets the same
        // numbers as the first. Within a call it goes up with each random tensor, which keeps the
        // layers different from each other.
        uint32_t seed = 31;
        auto fill = [&](const std::string& tensor, const std::vector<int64_t>& ne) {
            if (tensor.rfind("dec.layer.", 0) != 0) {
                std::vector<float> v = planted(tensor, ne);
                // Tables are stored row by row with d values each, so this is channel 6 of row 7.
                // The head weight below uses the same channel in the row of the end id, and the
                // two multiply to lift that id at this position alone.
                if (tensor == "dec.embed.pos_enc") v[size_t(end_at * d + end_channel)] = 1.0f;
                if (tensor == "dec.head.weight") v[size_t(canary_test::k_eos * d + end_channel)] = 10.0f;
                return v;
            }
            std::vector<float> v = test_support::random_values(size_t(test_support::element_count(ne)), seed++, 0.05f);
            // Norm weights are scales, so they are moved to around 1; near 0 they would wipe out
            // the signal. Norm biases keep their small random values.
            if (tensor.find("norm") != std::string::npos && tensor.ends_with(".weight")) {
                for (float& x : v) x += 1.0f;
            }
            return v;
        };
        test_support::GgufWriter w;
        test_support::add_canary_keys(w, p.shape);
        test_support::add_canary_tensors(w, p.shape, 31, fill);
        const std::string path = test_support::temp_path(name);
        EXPECT_TRUE(w.write(path));
        transcribe_model* raw = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_OK);
        return ModelPtr(raw);
    };
    // The clips differ in pitch and length, so cross attention sees different audio while the
    // schedule still expects the same words.
    const std::vector<float> a = test_support::concat(test_support::tone(500.0f, 0.3f), test_support::tone(2500.0f, 0.3f));
    const std::vector<float> b = test_support::tone(900.0f, 0.8f);
    ModelPtr cpu = load_random("canary_random.gguf");
    ModelPtr gpu;
    {
        test_support::ScopedStandInDevices devices(BackendKind::vulkan);
        gpu = load_random("canary_random.gguf");
    }
    ASSERT_NE(cpu, nullptr);
    ASSERT_NE(gpu, nullptr);
    std::vector<Outcome> want;
    SessionPtr sc = session_of(cpu.get());
    // The per-token CPU runs are the reference for both the window path and the batch below.
    for (const auto* pcm : {&a, &b}) want.push_back(run_once(sc.get(), *pcm));
    EXPECT_EQ(want[0].text, "the cats");
    EXPECT_EQ(want[1].text, "the cats");
    EXPECT_EQ(want[0].status, TRANSCRIBE_OK);  // ends at the end id, inside the budget

    SessionPtr sg = session_of(gpu.get());
    for (size_t i = 0; i < 2; ++i) {
        const Outcome got = run_once(sg.get(), i == 0 ? a : b);
        EXPECT_EQ(got.status, want[i].status);
        EXPECT_EQ(got.text, want[i].text);
    }
    // A fresh session, so the batch cannot draw on a cache left by the single runs.
    SessionPtr batch = session_of(gpu.get());
    const float* pcm[2] = {a.data(), b.data()};
    const int n[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    ASSERT_EQ(transcribe::canary::run_batch(batch.get(), pcm, n, 2, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(batch->results.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(batch->results[i].status, want[i].status);
        EXPECT_EQ(batch->results[i].text, want[i].text);
    }
}

}  // namespace
