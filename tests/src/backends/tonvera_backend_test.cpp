/*
 * Exercises TonveraBackend from creation to teardown, mostly against a fake model family whose
 * control block sets engine statuses and records what reached the engine. The fake family has to
 * be registered before a model file is opened and has to outlive the back end. Tests then
 * transcribe silent or constant samples and check three outlets: the returned result, the captured
 * log lines, and the accumulated audio counter that decides when the session is replaced. Table
 * tests cover the pure rules for language, threads and number formatting. One test runs a planted
 * SenseVoice model instead, and another lists the engine's devices.
 */
#include "backends/tonvera_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_family.h"
#include "support/gguf_writer.h"
#include "support/sensevoice_planted.h"
#include "support/spdlog_capture.h"
#include "tonvera/backend.h"
#include "tonvera/error.h"

namespace {

using backends::TranscribeParams;
using backends::gguf_capabilities::GgufCapabilities;
using backends::tonvera::TonveraBackend;
using test_support::CapturedLogger;
using test_support::FakeFamily;
using Itn = tonvera::types::Itn;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

// Lock error text expected once a job has thrown while holding the session. The tests compare it
// in full, both in returned errors and in the log.
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// A fake-family model file, loaded through the engine's real loader.
std::string fake_model(const std::string& name, const std::vector<std::string>& languages = {}) {
    test_support::GgufWriter w;
    w.set_string("general.architecture", "test_fake");
    // An empty list leaves the key out of the file altogether, so the model states no languages
    // instead of stating none.
    if (!languages.empty()) w.set_strings("general.languages", languages);
    const std::string path = test_support::temp_path(name);
    // EXPECT is needed here because the ASSERT macros return void and cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(w.write(path));
    return path;
}

// Gives null after recording a failure, so a caller has to check the pointer with ASSERT_NE before
// using it. The CPU is requested explicitly, which keeps the tests independent of a GPU.
std::unique_ptr<TonveraBackend> open(const std::string& path, backends::tonvera::Clock clock = {}) {
    auto created = TonveraBackend::new_with_config(path, nullptr, tonvera::types::Backend::Cpu, 0, std::move(clock));
    EXPECT_TRUE(created.ok()) << created.error();
    return created.ok() ? std::move(*created) : nullptr;
}

// Times handed out call by call: each call moves the clock on by the next step.
class FakeClock {
public:
    // Steps are differences, not absolute times: {0, 11, 20} yields 0, 11 and 31 ms. Once the
    // steps run out the time stands still.
    explicit FakeClock(std::vector<int> steps_ms) : steps_(steps_ms.begin(), steps_ms.end()) {}
    backends::tonvera::Clock clock() {
        // The callable keeps a pointer to this object, so the FakeClock must outlive the back end
        // using it. The tests declare the clock first, and it is therefore destroyed last.
        return [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!steps_.empty()) {
                now_ += std::chrono::milliseconds(steps_.front());
                steps_.pop_front();
            }
            return now_;
        };
    }

private:
    std::mutex mutex_;
    std::deque<int> steps_;
    std::chrono::steady_clock::time_point now_{};
};

// A back end on a fake-family model, with the family registered around it.
class FakeBackend : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests on this fixture
    // can use the pointer unchecked.
    void SetUp() override {
        backend = open(fake_model("m.gguf"));
        ASSERT_NE(backend, nullptr);
    }

    // Declared before the back end on purpose. Members are built in order and destroyed in
    // reverse, so the family is registered before SetUp loads the model and is still there when
    // the back end lets go of it.
    FakeFamily family;
    std::unique_ptr<TonveraBackend> backend;
};

// The empty string and "auto" give the engine no language, and the two Chinese script tags shrink
// to "zh". Matching is case-sensitive, so "Auto" and "zh-hant" pass through unchanged even though
// the list of five lacks them. A model listing a single language gets no language, while an absent
// or empty list leaves the request as it is.
TEST(TonveraBackend, EngineLanguageRules) {
    struct Case {
        const char* language;
        std::optional<std::vector<std::string>> probed;
        std::optional<std::string> engine;
    };
    const std::vector<std::string> five = {"zh", "en", "yue", "ja", "ko"};
    const Case cases[] = {
        {"", five, std::nullopt},
        {"auto", five, std::nullopt},
        {"Auto", five, "Auto"},
        {"zh-Hant", five, "zh"},
        {"zh-Hans", five, "zh"},
        {"zh-hant", five, "zh-hant"},
        {"en", five, "en"},
        {"zh", std::vector<std::string>{"en"}, std::nullopt},
        {"zh-Hant", std::vector<std::string>{"en"}, std::nullopt},
        {"ja", std::nullopt, "ja"},
        {"ja", std::vector<std::string>{}, "ja"},
        {"ja", std::vector<std::string>{"en", "ja"}, "ja"},
    };
    for (const Case& c : cases) {
        GgufCapabilities caps;
        caps.languages = c.probed;
        EXPECT_EQ(backends::tonvera::engine_language(c.language, caps), c.engine) << c.language;
    }
}

// One hardware thread is held back and the result is capped at 8, so 4 gives 3 while both 9 and 64
// give 8. An unknown count of 0 must not wrap around when one is subtracted; it gives 0, as does
// 1.
TEST(TonveraBackend, RecognitionLeavesACoreToTheCapture) {
    struct Case {
        unsigned hardware;
        int threads;
    };
    const Case cases[] = {{0, 0}, {1, 0}, {2, 1}, {4, 3}, {8, 7}, {9, 8}, {64, 8}};
    for (const Case& c : cases) EXPECT_EQ(backends::tonvera::recognition_threads(c.hardware), c.threads) << c.hardware;
}

// A forced value counts only if the whole text is a positive number, and it may then exceed the
// hardware: "3" on 2 threads gives 3. Zero, negative, empty or partly numeric text falls back to
// the recognition count, so "2x" on 4 threads gives 3, not 2.
TEST(TonveraBackend, SessionThreadsTakeTheTestRunsCount) {
    struct Case {
        const char* forced;
        unsigned hardware;
        int threads;
    };
    const Case cases[] = {{nullptr, 8, 7}, {"1", 8, 1}, {"3", 2, 3},   {"0", 8, 7},
                          {"-2", 8, 7},    {"x", 4, 3}, {"2x", 4, 3}, {"", 1, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(backends::tonvera::session_threads(c.forced, c.hardware), c.threads)
            << (c.forced != nullptr ? c.forced : "(unset)") << " " << c.hardware;
    }
}

// Only the exact lower-case name turns ITN on. Another spelling, another family or an unknown
// architecture keeps the engine's default.
TEST(TonveraBackend, EngineItnRules) {
    struct Case {
        std::optional<std::string> architecture;
        Itn itn;
    };
    const Case cases[] = {
        {"sensevoice", Itn::On},
        {"SenseVoice", Itn::Default},
        {"whisper", Itn::Default},
        {std::nullopt, Itn::Default},
    };
    for (const Case& c : cases) {
        GgufCapabilities caps;
        caps.architecture = c.architecture;
        EXPECT_EQ(backends::tonvera::engine_itn(caps), c.itn) << c.architecture.value_or("none");
    }
}

TEST(TonveraBackend, MissingFileFailsBeforeProbing) {
    CapturedLogger log;
    const std::string path = test_support::temp_path("absent.gguf");
    auto created = TonveraBackend::new_with_config(path, nullptr, tonvera::types::Backend::Auto, 0);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), "Model file not found: " + path);
    EXPECT_TRUE(log.has(warn, "[TonveraBackend] Model file not found: " + path));
    // The creation line is present although the call fails, so the log still shows which path and
    // device were asked for.
    EXPECT_TRUE(log.has(info, "[TonveraBackend] Creating with config, model_path: " + path +
                                  ", backend: Auto, gpu_device: 0"));
    // No line naming GGUF shows that the missing file was never probed. The search is
    // case-sensitive, so the lower-case extension in the logged path does not count.
    for (const auto& line : log.lines()) EXPECT_THAT(line.second, ::testing::Not(::testing::HasSubstr("GGUF")));
}

TEST(TonveraBackend, LoadFailureText) {
    CapturedLogger log;
    const std::string path = test_support::temp_path("broken.gguf");
    // These bytes do not begin with the GGUF magic, so the file exists and passes the path check
    // but fails in the loader.
    test_support::write_bytes(path, {'n', 'o', 't', ' ', 'g', 'g', 'u', 'f'});
    // Loading the same file directly yields the engine's own reason, which spares the test a copy
    // of that wording and ties the back end's message to it.
    const auto direct = tonvera::model::Model::load_with(path, {});
    ASSERT_FALSE(direct.ok());
    const std::string reason = direct.error().display();

    auto created = TonveraBackend::new_with_config(path, nullptr, tonvera::types::Backend::Cpu, 0);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), "Failed to load GGUF model: " + reason);
    EXPECT_TRUE(log.has(warn, "[TonveraBackend] Model load failed: " + reason));
    EXPECT_TRUE(log.has(info, "[TonveraBackend] Loading model with options: backend=Cpu, gpu_device=0"));
}

TEST(TonveraBackend, SessionFailureReleasesTheModel) {
    FakeFamily family;
    // Makes session creation fail after the model has already loaded, which is the case where a
    // model could be left behind.
    FakeFamily::control().init_status = 7;
    CapturedLogger log;
    auto created = TonveraBackend::new_with_config(fake_model("m.gguf"), nullptr, tonvera::types::Backend::Cpu, 0);
    ASSERT_FALSE(created.ok());
    const std::string reason = tonvera::error::error_for_status(7, "session init").display();
    EXPECT_EQ(created.error(), "Failed to create session: " + reason);
    EXPECT_TRUE(log.has(warn, "[TonveraBackend] Session creation failed: " + reason));
    // Both counts must return to zero: the failed creation hands out no back end, so nobody else
    // could release the model.
    EXPECT_EQ(FakeFamily::models_alive().load(), 0);
    EXPECT_EQ(FakeFamily::sessions_alive().load(), 0);
}

TEST(TonveraBackend, CreationLogsAndEstimate) {
    FakeFamily family;
    test_support::GgufWriter w;
    w.set_string("general.architecture", "test_fake");
    // 10 * 1024 * 256 values of four bytes are 10,485,760 bytes. That is large enough for the file
    // size and the estimate to show as different whole megabytes, 10 and 11.
    w.add_tensor_fill("pad", GGML_TYPE_F32, {10 * 1024 * 256}, [](int64_t) { return 0.0f; });  // 10 MiB
    const std::string path = test_support::temp_path("padded.gguf");
    ASSERT_TRUE(w.write(path));
    // Installed outside the inner block so that it is still capturing when the back end's
    // destructor writes its line.
    CapturedLogger log;
    {
        // The block ends the back end's life before the counts of living models and sessions are
        // checked.
        auto backend = open(path);
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(backend->estimated_memory_mb(), 11u);
        EXPECT_EQ(backend->accumulated_audio_ms.load(), 0u);
        EXPECT_EQ(backend->capabilities().architecture, "test_fake");
        EXPECT_TRUE(log.has(debug, "[TonveraBackend] Estimated memory: 11 MB (file size: 10 MB)"));
        EXPECT_TRUE(log.has(info, "[TonveraBackend] Estimated memory usage: 11 MB"));
        EXPECT_TRUE(log.has(info, "[TonveraBackend] Detected architecture: test_fake, streaming: false, translation: "
                                  "false"));
        EXPECT_TRUE(log.has(info, "[TonveraBackend] Backend initialized successfully"));
        EXPECT_EQ(FakeFamily::sessions_alive().load(), 1);
    }
    EXPECT_TRUE(log.has(info, "[TonveraBackend] Dropping backend, releasing resources"));
    EXPECT_EQ(FakeFamily::models_alive().load(), 0);
    EXPECT_EQ(FakeFamily::sessions_alive().load(), 0);
}

TEST_F(FakeBackend, RunOptionsAndResult) {
    CapturedLogger log;
    // At 16 samples per millisecond, 1600 samples are the 100 ms expected in the counter and the
    // log below.
    const std::vector<float> samples(1600, 0.1f);
    // The model lists no languages, so "en" goes through. The prompt is given to show that a
    // family without prompt support receives no extension, which the null ext below confirms.
    auto result = backend->transcribe(samples, {.language = "en", .initial_prompt = "ignored", .translate = false});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->text, "hello");
    EXPECT_TRUE(result->segments.empty());
    EXPECT_EQ(result->language, std::nullopt);

    const transcribe_run_params& seen = FakeFamily::control().last_params;
    EXPECT_EQ(FakeFamily::control().last_n_samples, 1600);
    EXPECT_EQ(seen.task, 0);
    EXPECT_EQ(seen.timestamps, 1);
    EXPECT_EQ(seen.pnc, 0);
    EXPECT_EQ(seen.itn, 0);
    EXPECT_EQ(seen.target_language, nullptr);
    EXPECT_EQ(seen.keep_specials, 0);
    EXPECT_EQ(seen.ext, nullptr);
    EXPECT_EQ(seen.draft_tokens, -1);
    EXPECT_TRUE(log.has(debug, "[TonveraBackend] Transcribing 1600 audio samples"));
    EXPECT_TRUE(log.has(debug, "[TonveraBackend] Running transcription with language: en, itn: Default"));
    EXPECT_TRUE(log.has(debug, "[TonveraBackend] Transcription complete: 5 chars"));
    // The limit of 18,000,000 ms is five hours of audio.
    EXPECT_TRUE(log.has(debug, "[TonveraBackend] Accumulated duration: 100ms / 18000000ms (this audio: 100ms)"));
    EXPECT_EQ(backend->accumulated_audio_ms.load(), 100u);

    // This model cannot translate: the request is refused before the engine runs.
    auto translated = backend->transcribe(samples, {.language = "en", .initial_prompt = {}, .translate = true});
    EXPECT_EQ(translated.error(), "Translation is not supported by this model");
    // Still 100: a refused request adds no duration.
    EXPECT_EQ(backend->accumulated_audio_ms.load(), 100u);
}

TEST(TonveraBackend, SingleLanguageModelGetsNoLanguage) {
    FakeFamily family;
    auto backend = open(fake_model("en.gguf", {"en"}));
    ASSERT_NE(backend, nullptr);
    CapturedLogger log;
    // Asking a model that lists just English for Chinese succeeds. The language is left out of the
    // run instead of being passed on or rejected, which the log shows as "none".
    ASSERT_TRUE(backend->transcribe(std::vector<float>(160, 0.0f), {.language = "zh"}).ok());
    EXPECT_TRUE(log.has(debug, "[TonveraBackend] Running transcription with language: none, itn: Default"));
}

TEST_F(FakeBackend, EmptyAudioTouchesNothing) {
    // A value other than zero makes both a reset and an addition visible.
    backend->accumulated_audio_ms = 42;
    CapturedLogger log;
    auto result = backend->transcribe({}, {.language = "en"});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->text, "");
    EXPECT_EQ(FakeFamily::control().runs, 0);
    EXPECT_EQ(backend->accumulated_audio_ms.load(), 42u);
    EXPECT_TRUE(log.has(debug, "[TonveraBackend] Empty audio, returning empty result"));
}

TEST_F(FakeBackend, RunFailureKeepsCounterAndSession) {
    backend->accumulated_audio_ms = 500;
    FakeFamily::control().run_status = 13;  // aborted, with a partial transcript
    CapturedLogger log;
    // The 16,000 samples would add 1000 ms on success; the counter must stay at 500 because
    // duration is counted after a run that worked.
    auto result = backend->transcribe(std::vector<float>(16000, 0.0f), {});
    ASSERT_FALSE(result.ok());
    const std::string reason = tonvera::error::error_for_status(13, "run").display();
    EXPECT_EQ(result.error(), "GGUF transcription failed: " + reason);
    EXPECT_TRUE(log.has(warn, "[TonveraBackend] Transcription failed: " + reason));
    EXPECT_EQ(backend->accumulated_audio_ms.load(), 500u);

    // The same back end must work again at once, which shows that an engine error, unlike an
    // exception thrown in a stream job, does not block the session.
    FakeFamily::control().run_status = 0;
    EXPECT_TRUE(backend->transcribe(std::vector<float>(16000, 0.0f), {}).ok());
}

// Duration is samples / 16 rounded down, added after the run. A total of 18,000,000 ms or more
// replaces the session and sets the counter to 0.
TEST(TonveraBackend, RecreationThreshold) {
    struct Case {
        std::uint64_t before;
        std::size_t samples;
        bool recreated;
        std::uint64_t after;
    };
    // The first row lands exactly on the limit: 17,999,000 + 1000 = 18,000,000. With 15,984
    // samples the sum is 17,999,999, one short, and 15 samples add nothing at all. The last row
    // starts beyond the limit, so the comparison cannot be a test for equality.
    const Case cases[] = {
        {17'999'000, 16000, true, 0},
        {17'999'000, 15984, false, 17'999'999},  // 999 ms
        {17'999'999, 16, true, 0},
        {17'999'999, 15, false, 17'999'999},  // under one millisecond counts as 0
        {0, 16000, false, 1000},
        {20'000'000, 16, true, 0},
    };
    for (const Case& c : cases) {
        // Each row gets its own family and back end, so neither a replaced session nor a counter
        // carries over to the next one.
        FakeFamily family;
        auto backend = open(fake_model("m.gguf"));
        ASSERT_NE(backend, nullptr);
        backend->accumulated_audio_ms = c.before;
        CapturedLogger log;
        ASSERT_TRUE(backend->transcribe(std::vector<float>(c.samples, 0.0f), {}).ok());
        EXPECT_EQ(backend->accumulated_audio_ms.load(), c.after) << c.before << " + " << c.samples;
        EXPECT_EQ(log.has(info, "[TonveraBackend] *** SESSION RECREATION TRIGGERED *** threshold reached"),
                  c.recreated);
        EXPECT_EQ(log.has(info, "[TonveraBackend] *** SESSION RECREATED SUCCESSFULLY ***"), c.recreated);
        // One session is alive whether or not it was replaced, so the old one is released when the
        // new one takes over.
        EXPECT_EQ(FakeFamily::sessions_alive().load(), 1);
    }
}

TEST_F(FakeBackend, FailedRecreationRetriesOnTheNextRun) {
    backend->accumulated_audio_ms = 17'999'000;
    // Set after SetUp has opened the first session, so the failure hits just the replacement.
    FakeFamily::control().init_status = 7;
    CapturedLogger log;
    auto result = backend->transcribe(std::vector<float>(16000, 0.0f), {});
    // The transcript is still returned, since the recognition had finished before the replacement
    // was tried.
    ASSERT_TRUE(result.ok()) << result.error();
    // The counter keeps the full total instead of being reset. That is what makes the next run
    // cross the limit again and retry.
    EXPECT_EQ(backend->accumulated_audio_ms.load(), 18'000'000u);
    const std::string reason = tonvera::error::error_for_status(7, "session init").display();
    EXPECT_TRUE(log.has(warn, "[TonveraBackend] Failed to create new session: " + reason));
    EXPECT_FALSE(log.has(info, "[TonveraBackend] *** SESSION RECREATED SUCCESSFULLY ***"));

    FakeFamily::control().init_status = 0;
    // Another 10 ms brings the total to 18,000,010. The replacement now succeeds and clears the
    // counter.
    ASSERT_TRUE(backend->transcribe(std::vector<float>(160, 0.0f), {}).ok());
    EXPECT_EQ(backend->accumulated_audio_ms.load(), 0u);
    EXPECT_TRUE(log.has(info, "[TonveraBackend] *** SESSION RECREATED SUCCESSFULLY ***"));
}

TEST_F(FakeBackend, RecreateSession) {
    backend->accumulated_audio_ms = 1234;
    CapturedLogger log;
    ASSERT_TRUE(backend->recreate_session().ok());
    EXPECT_EQ(backend->accumulated_audio_ms.load(), 0u);
    EXPECT_TRUE(log.has(info, "[TonveraBackend] Recreating session..."));
    EXPECT_TRUE(log.has(info, "[TonveraBackend] Session recreated successfully"));
    EXPECT_EQ(FakeFamily::sessions_alive().load(), 1);

    backend->accumulated_audio_ms = 77;
    // A failed replacement must change nothing, so the counter stays at 77 and the session in use
    // is kept.
    FakeFamily::control().init_status = 8;
    auto failed = backend->recreate_session();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(),
              "Failed to create session: " + tonvera::error::error_for_status(8, "session init").display());
    EXPECT_EQ(backend->accumulated_audio_ms.load(), 77u);
    EXPECT_TRUE(backend->transcribe(std::vector<float>(160, 0.0f), {}).ok());  // the old session stays
}

TEST(TonveraBackend, LockWaitAndSpeedLines) {
    struct Case {
        int wait_ms;
        bool reported;
    };
    // The wait is reported above 10 ms, not at it, so 11 and 10 mark the two sides of the limit.
    const Case cases[] = {{11, true}, {10, false}, {0, false}, {250, true}};
    for (const Case& c : cases) {
        FakeFamily family;
        // The clock reads 0, then the wait, then the wait plus 20. The differences give the lock
        // wait and the run time separately, so the run stays 20 ms in every row. For 1000 ms of
        // audio that is a ratio of 0.02.
        FakeClock clock({0, c.wait_ms, 20});  // before the lock, once it is held, after the run
        auto backend = open(fake_model("m.gguf"), clock.clock());
        ASSERT_NE(backend, nullptr);
        CapturedLogger log;
        ASSERT_TRUE(backend->transcribe(std::vector<float>(16000, 0.0f), {}).ok());
        EXPECT_EQ(log.has(info, "[Tonvera] 🔴 Session 锁等待: " + std::to_string(c.wait_ms) + "ms (可能有并发竞争)"),
                  c.reported)
            << c.wait_ms;
        EXPECT_TRUE(log.has(debug, "[Tonvera] 🔷 Session.run: 20ms (音频 1000ms, 实时比 0.02x)"));
    }
}

TEST(TonveraBackend, SpeedLineForAudioUnderOneMillisecond) {
    FakeFamily family;
    // Eight samples are half a millisecond and round down to 0. The ratio is still finite: 3 ms
    // shows as 3.00x, as if divided by 1.
    FakeClock clock({0, 0, 3});
    auto backend = open(fake_model("m.gguf"), clock.clock());
    ASSERT_NE(backend, nullptr);
    CapturedLogger log;
    ASSERT_TRUE(backend->transcribe(std::vector<float>(8, 0.0f), {}).ok());
    EXPECT_TRUE(log.has(debug, "[Tonvera] 🔷 Session.run: 3ms (音频 0ms, 实时比 3.00x)"));
}

TEST(TonveraBackend, StreamHoldsTheSessionLock) {
    FakeFamily family;
    FakeFamily::control().hypotheses = {"he", "hello"};
    // Lets the stream job wait until the second thread is about to take the lock, without relying
    // on sleeps. It is declared before the back end, whose clock refers to it.
    std::promise<void> at_lock;
    std::atomic<bool> signalled{false};
    auto backend = open(fake_model("m.gguf"), [&] {
        // The first clock call of a transcribe comes just before it takes the lock.
        if (!signalled.exchange(true)) at_lock.set_value();
        return std::chrono::steady_clock::now();
    });
    ASSERT_NE(backend, nullptr);
    std::future<void> waiting;
    // Kept outside the job because the future from std::async blocks in its destructor until the
    // task ends. Inside the job it would wait for a recognition that is itself waiting for the
    // lock the job holds.
    std::future<utils::Result<backends::TranscribeResult>> other;
    std::string seen_text;
    const bool ran = backend->with_stream([&](tonvera::session::Stream& stream) {
        EXPECT_TRUE(stream.feed(std::vector<float>(1600, 0.0f)).ok());
        // One feed brings the first hypothesis, so the text is "he" and the stream is left
        // unfinished.
        seen_text = stream.text().text;
        waiting = at_lock.get_future();
        other = std::async(std::launch::async, [&] { return backend->transcribe(std::vector<float>(160, 0.0f), {}); });
        waiting.wait();
        EXPECT_EQ(FakeFamily::control().runs, 0);  // the recognition waits for the stream
        EXPECT_EQ(FakeFamily::control().resets, 0);
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(FakeFamily::control().resets, 1);  // the unfinished stream was ended on the way out
    EXPECT_EQ(seen_text, "he");
    // Collected after with_stream has returned, when the lock is free and the recognition can
    // finish.
    ASSERT_TRUE(other.get().ok());
    EXPECT_EQ(FakeFamily::control().runs, 1);
    // A stream begins with the same settings as a plain run of this model: default ITN, timestamps
    // 1, draft tokens -1 and no extension. It passes no language.
    const transcribe_run_params& begin = FakeFamily::control().begin_params;
    EXPECT_EQ(FakeFamily::control().begin_language, "(null)");
    EXPECT_EQ(begin.itn, 0);
    EXPECT_EQ(begin.timestamps, 1);
    EXPECT_EQ(begin.draft_tokens, -1);
    EXPECT_EQ(begin.ext, nullptr);
}

TEST_F(FakeBackend, StreamThatCannotOpen) {
    // A status other than zero makes the engine refuse the stream before the job is called.
    FakeFamily::control().stream_validate_status = 2;
    CapturedLogger log;
    bool job_ran = false;
    EXPECT_FALSE(backend->with_stream([&](tonvera::session::Stream&) { job_ran = true; }));
    EXPECT_FALSE(job_ran);
    bool warned = false;
    for (const auto& line : log.lines()) {
        // Just the start of the line is compared, because the rest is the engine's own reason.
        warned |= line.first == warn && line.second.starts_with("[TonveraBackend] Failed to create stream: ");
    }
    EXPECT_TRUE(warned);
    // A stream that fails to open must leave the lock usable, unlike a job that throws.
    EXPECT_TRUE(backend->transcribe(std::vector<float>(160, 0.0f), {}).ok());
}

TEST_F(FakeBackend, FailedStreamJobPoisonsTheSession) {
    // The exception reaches the caller unchanged, but because it passed through while the session
    // was locked, the lock counts as poisoned from then on.
    EXPECT_THROW(backend->with_stream([](tonvera::session::Stream&) { throw std::runtime_error("job failed"); }),
                 std::runtime_error);
    CapturedLogger log;
    auto result = backend->transcribe(std::vector<float>(160, 0.0f), {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), std::string("Failed to lock session: ") + kPoisoned);
    EXPECT_TRUE(log.has(warn, std::string("[TonveraBackend] Failed to lock session: ") + kPoisoned));
    EXPECT_EQ(FakeFamily::control().runs, 0);

    // Recreating does not clear the poisoning. It needs the same lock to put the new session in
    // place, so it fails with the same text.
    auto recreated = backend->recreate_session();
    ASSERT_FALSE(recreated.ok());
    EXPECT_EQ(recreated.error(), std::string("Failed to lock session: ") + kPoisoned);
    EXPECT_EQ(FakeFamily::sessions_alive().load(), 1);  // the new session was dropped
    // An unusable lock is reported as false, the same answer as for a stream that cannot open.
    EXPECT_FALSE(backend->with_stream([](tonvera::session::Stream&) {}));
}

TEST(TonveraBackend, PlantedSenseVoiceEndToEnd) {
    test_support::PlantedModel planted;
    const std::string path = planted.write("sensevoice-planted.gguf");
    auto backend = open(path);
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->capabilities().architecture, "sensevoice");
    // Two half-second tones make one second of audio, and the planted model turns them into the
    // tokens of "a b".
    const std::vector<float> pcm = test_support::concat(test_support::tone(400.0f, 0.5f),
                                                        test_support::tone(2500.0f, 0.5f));
    struct Case {
        const char* language;
        const char* logged;
    };
    // The transcript is the same in each row, so the log is what shows how the requested language
    // was mapped.
    const Case cases[] = {{"auto", "none"}, {"zh-Hant", "zh"}, {"en", "en"}};
    for (const Case& c : cases) {
        CapturedLogger log;
        auto result = backend->transcribe(pcm, {.language = c.language});
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result->text, "a b") << c.language;
        EXPECT_TRUE(log.has(info, "[TonveraBackend] Enabling ITN for SenseVoice architecture"));
        EXPECT_TRUE(log.has(debug, std::string("[TonveraBackend] Running transcription with language: ") + c.logged +
                                       ", itn: On"));
    }
    // Three runs of 1000 ms each on one back end.
    EXPECT_EQ(backend->accumulated_audio_ms.load(), 3000u);
}

TEST(TonveraBackend, EngineStartUpListsDevices) {
    CapturedLogger log;
    backends::tonvera::init_tonvera_backend();
    EXPECT_TRUE(log.has(info, "[Tonvera] Initializing native backend..."));
    // The expected lines are built from the engine's own device list, so the test holds on any
    // machine. With no devices the brackets are empty and the loop below checks nothing.
    const std::vector<tonvera::backend::Device> devices = tonvera::backend::devices();
    std::string described;
    for (const auto& device : devices) {
        described += (described.empty() ? "" : ", ") + device.name + " (" + device.kind + ")";
    }
    EXPECT_TRUE(log.has(info, "[Tonvera] Backend initialized with " + std::to_string(devices.size()) +
                                  " compute device(s): [" + described + "]"));
    for (const auto& device : devices) {
        // A device without an index shows "-", and one without a description repeats its name. The
        // shift by 20 turns bytes into whole megabytes.
        EXPECT_TRUE(log.has(debug, "[Tonvera] Device " + device.name + ": index=" +
                                       (device.index ? std::to_string(*device.index) : "-") + " kind=" + device.kind +
                                       " name=" + (device.description.empty() ? device.name : device.description) +
                                       " vram=" + std::to_string(device.memory_total >> 20) + "MB"));
    }
}

}  // namespace

namespace {

TEST(TonveraBackend, RunOptionsForTranslateAndPrompt) {
    using backends::tonvera::engine_run_options;
    GgufCapabilities whisper;
    whisper.architecture = "whisper";
    whisper.supports_translation = true;
    GgufCapabilities sensevoice;
    sensevoice.architecture = "sensevoice";
    sensevoice.supports_translation = false;

    // The braces fill language, prompt and translate in that order. Translating selects task 1,
    // and the prompt travels in the Whisper extension.
    auto translated = engine_run_options({"en", "context", true}, whisper);
    ASSERT_TRUE(translated.ok()) << translated.error();
    EXPECT_EQ(translated->task, 1);
    ASSERT_TRUE(translated->extension);
    EXPECT_EQ(std::get<tonvera::family::Whisper>(*translated->extension).initial_prompt, "context");

    auto plain = engine_run_options({"en", std::nullopt, false}, whisper);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->task, 0);
    // Without a prompt there is no extension, even for a family that has one.
    EXPECT_FALSE(plain->extension);

    // A prompt is not passed to a family that takes none; translating there is refused.
    auto prompted = engine_run_options({"auto", "context", false}, sensevoice);
    ASSERT_TRUE(prompted.ok());
    EXPECT_FALSE(prompted->extension);
    EXPECT_EQ(engine_run_options({"auto", std::nullopt, true}, sensevoice).error(),
              "Translation is not supported by this model");
    // Capabilities that were never filled in count as unable to translate, so an unknown model is
    // refused too.
    EXPECT_EQ(engine_run_options({"auto", std::nullopt, true}, GgufCapabilities{}).error(),
              "Translation is not supported by this model");
}

}  // namespace
