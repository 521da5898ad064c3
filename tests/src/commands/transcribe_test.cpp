#include "commands/transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/tonvera_backend.h"
#include "support/gguf_writer.h"
#include "support/recording_sink.h"
#include "support/sensevoice_planted.h"
#include "support/spdlog_capture.h"
#include "support/wav_writer.h"

namespace {

using namespace commands::transcribe;
using backends::TranscribeParams;
using backends::TranscribeResult;

// Answers scripted results in turn and records what it was asked.
class FakeBackend : public backends::SpeechBackend {
public:
    std::vector<utils::Result<TranscribeResult>> answers;
    std::vector<TranscribeParams> params;
    std::vector<size_t> sample_counts;

    utils::Result<TranscribeResult> transcribe(std::span<const float> samples, const TranscribeParams& p) override {
        params.push_back(p);
        sample_counts.push_back(samples.size());
        if (answers.empty()) return TranscribeResult{"text", {}, std::nullopt};
        utils::Result<TranscribeResult> next = answers.front();
        answers.erase(answers.begin());
        return next;
    }
};

class FakeSource : public ModelSource {
public:
    explicit FakeSource(std::shared_ptr<backends::SpeechBackend> backend) : backend_(std::move(backend)) {}
    utils::Result<ModelShare> get_or_load_model(std::string_view scene_id) override {
        scenes.emplace_back(scene_id);
        if (error) return utils::fail(*error);
        return ModelShare{backend_, last_used};
    }
    std::size_t loaded_model_count() const override { return 1; }

    std::vector<std::string> scenes;
    std::optional<std::string> error;
    std::shared_ptr<std::atomic<std::uint64_t>> last_used = std::make_shared<std::atomic<std::uint64_t>>(0);

private:
    std::shared_ptr<backends::SpeechBackend> backend_;
};

// Marks converted texts so the tests see the conversion applied.
TranscribeResponse mark(const TranscribeResult& result, const dictionary::config::UserDictionary&,
                        const std::string& script) {
    TranscribeResponse response{script + ":" + result.text, result.language, {}};
    for (const auto& s : result.segments) response.segments.push_back({script + ":" + s.text, s.start, s.end});
    return response;
}

struct Harness {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    FakeSource* source = nullptr;
    std::shared_ptr<test_support::RecordingSink> sink = std::make_shared<test_support::RecordingSink>();
    Services services;

    explicit Harness(std::shared_ptr<backends::SpeechBackend> engine = nullptr) {
        auto owned = std::make_unique<FakeSource>(engine ? engine : backend);
        source = owned.get();
        services.settings = std::make_shared<locks::Mutex<config::AppConfig>>();
        services.model_manager = std::make_shared<ModelManagerSlot>(std::move(owned));
        services.convert_result = mark;
        services.events = sink;
        auto settings = services.settings->lock();
        (**settings).global_model_config.asr_model.model_id = "m";
        (**settings).output_script = "zh-CN";
    }
};

std::string wav_file(const std::string& name, const std::vector<float>& samples, uint32_t rate = 16000) {
    std::vector<int16_t> pcm(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) pcm[i] = int16_t(std::lround(samples[i] * 32767.0f));
    const std::string path = test_support::temp_path(name);
    test_support::write_bytes(path, test_support::wav_bytes({1, 1, rate, 16}, test_support::pcm16(pcm)));
    return path;
}

template <class T>
void poison(locks::Mutex<T>& mutex) {
    try {
        auto guard = mutex.lock();
        throw std::runtime_error("fail inside");
    } catch (const std::runtime_error&) {
    }
}

TEST(TranscribeRecords, Json) {
    auto request = json::from_text<TranscribeRequest>(
        R"({"sceneId":"s","audioPath":"/a.wav","language":null,"translate":true,"initialPrompt":"p","x":1})");
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_EQ(request->scene_id, "s");
    EXPECT_FALSE(request->language);
    EXPECT_EQ(request->translate, true);
    EXPECT_EQ(request->initial_prompt, "p");
    const struct {
        const char* text;
        const char* error;
    } refused[] = {
        {R"({"audioPath":"/a.wav"})", "missing field `sceneId`"},
        {R"({"sceneId":"s"})", "missing field `audioPath`"},
        {R"({"sceneId":"s","sceneId":"t","audioPath":"a"})", "duplicate field `sceneId`"},
        {R"({"sceneId":"s","audioPath":"a","translate":"yes"})", "invalid type"},
    };
    for (const auto& c : refused) {
        auto bad = json::from_text<TranscribeRequest>(c.text);
        ASSERT_FALSE(bad.ok()) << c.text;
        EXPECT_NE(bad.error().find(c.error), std::string::npos) << bad.error();
    }
    const TranscribeResponse response{"t", std::nullopt, {{"x", 0.5f, 1.25f}}};
    EXPECT_EQ(json::to_compact(response), R"({"text":"t","language":null,"segments":[{"text":"x","start":0.5,"end":1.25}]})");
}

TEST(TranscribeAudio, LanguageAndParameters) {
    struct Case {
        const char* what;
        std::optional<std::string> language;
        std::optional<std::string> preference;  // stored under the global id "m"
        std::string expected;
    };
    const Case cases[] = {
        {"request language", "de", "fr", "de"},
        {"empty request language passed on", "", "fr", ""},
        {"preference", std::nullopt, "fr", "fr"},
        {"no preference", std::nullopt, std::nullopt, "auto"},
    };
    const std::string path = wav_file("lang.WAV", std::vector<float>(1600, 0.25f));
    for (const Case& c : cases) {
        Harness h;
        if (c.preference) (**h.services.settings->lock()).model_language_prefs["m"] = *c.preference;
        TranscribeRequest request{"scene-1", path, c.language, true, "prime"};
        auto response = transcribe_audio(h.services, request);
        ASSERT_TRUE(response.ok()) << c.what << ": " << response.error();
        EXPECT_EQ(response->text, "zh-CN:text") << c.what;
        ASSERT_EQ(h.backend->params.size(), 1u);
        EXPECT_EQ(h.backend->params[0].language, c.expected) << c.what;
        EXPECT_TRUE(h.backend->params[0].translate);
        EXPECT_EQ(h.backend->params[0].initial_prompt, "prime");
        EXPECT_EQ(h.backend->sample_counts[0], 1600u);
        EXPECT_EQ(h.source->scenes, std::vector<std::string>{"scene-1"});
        EXPECT_GT(h.source->last_used->load(), 0u);
    }
}

TEST(TranscribeAudio, Errors) {
    const std::string path = wav_file("errors.wav", std::vector<float>(160, 0.1f));
    {
        Harness h;
        auto response = transcribe_audio(h.services, {"s", test_support::temp_path("none.wav")});
        EXPECT_EQ(response.error(), "Audio file not found: " + test_support::temp_path("none.wav"));
    }
    {
        Harness h;
        h.source->error = "Model not found: m";
        EXPECT_EQ(transcribe_audio(h.services, {"s", path}).error(), "Failed to get model: Model not found: m");
    }
    {
        Harness h;
        h.backend->answers.push_back(utils::fail("GGUF transcription failed: x"));
        EXPECT_EQ(transcribe_audio(h.services, {"s", path}).error(), "Transcription failed: GGUF transcription failed: x");
    }
    {
        Harness h;
        poison(*h.services.settings);
        EXPECT_EQ(transcribe_audio(h.services, {"s", path}).error(),
                  "Failed to lock config: poisoned lock: another task failed inside");
    }
}

TEST(TranscribeAudio, EightBitFileIsRead) {
    Harness h;
    const std::string path = test_support::temp_path("eight.wav");
    test_support::write_bytes(path, test_support::wav_bytes({1, 1, 16000, 8}, std::vector<uint8_t>(800, 160)));
    h.backend->answers.push_back(TranscribeResult{});
    auto response = transcribe_audio(h.services, {"s", path});
    ASSERT_TRUE(response.ok()) << response.error();
    // 8-bit samples are read, not dropped as an empty success.
    EXPECT_EQ(h.backend->sample_counts[0], 800u);
}

TEST(TranscribeAudio, PlantedSenseVoice) {
    test_support::PlantedModel planted;
    const std::string model_path = planted.write("transcribe-planted.gguf");
    auto created = backends::tonvera::TonveraBackend::new_with_config(model_path, nullptr,
                                                                      tonvera::types::Backend::Cpu, 0);
    ASSERT_TRUE(created.ok()) << created.error();
    std::shared_ptr<backends::tonvera::TonveraBackend> engine = std::move(*created);
    Harness h(engine);
    const std::string path =
        wav_file("tones.wav", test_support::concat(test_support::tone(400.0f, 0.5f), test_support::tone(2500.0f, 0.5f)));

    auto response = transcribe_audio(h.services, {"s", path});
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->text, "zh-CN:a b");
    EXPECT_FALSE(response->language);
    EXPECT_TRUE(response->segments.empty());

    // A prompt is not something this model takes; it is not an error.
    EXPECT_TRUE(transcribe_audio(h.services, {"s", path, std::nullopt, false, "context"}).ok());
    // The model cannot translate: that is refused, not a plain transcription.
    EXPECT_EQ(transcribe_audio(h.services, {"s", path, std::nullopt, true}).error(),
              "Transcription failed: Translation is not supported by this model");
}

TEST(TranscribeStreaming, JoinsOffsetsAndProgress) {
    Harness h;
    // 65 s of audio: three pieces.
    const std::string path = wav_file("long.wav", std::vector<float>(65 * 16000, 0.1f));
    h.backend->answers = {
        TranscribeResult{"hello", {{"h", 0.0f, 1.0f}}, "en"},
        TranscribeResult{"", {}, "de"},
        TranscribeResult{"world", {{"w", 0.5f, 2.0f}}, std::nullopt},
    };
    (**h.services.settings->lock()).model_language_prefs["m"] = "en";
    auto response = transcribe_audio_streaming(h.services, {"s", path, std::nullopt, true, "ignored"});
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->text, "zh-CN:hello world");
    EXPECT_EQ(response->language, "en");
    const auto& counts = h.backend->sample_counts;
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 65u * 16000u);
    EXPECT_GE(counts[0], 30u * 16000u);
    for (const TranscribeParams& p : h.backend->params) {
        EXPECT_EQ(p.language, "en");
        EXPECT_FALSE(p.translate);
        EXPECT_FALSE(p.initial_prompt);
    }
    ASSERT_EQ(response->segments.size(), 2u);
    const float offset = float(counts[0]) / 16000.0f + float(counts[1]) / 16000.0f;
    EXPECT_EQ(response->segments[0], (TranscribeSegment{"zh-CN:h", 0.0f, 1.0f}));
    EXPECT_FLOAT_EQ(response->segments[1].start, offset + 0.5f);
    EXPECT_FLOAT_EQ(response->segments[1].end, offset + 2.0f);

    const auto events = h.sink->named("transcribe-streaming-progress");
    ASSERT_EQ(events.size(), 3u);
    size_t done = 0;
    for (size_t i = 0; i < 3; ++i) {
        done += counts[i];
        const std::string expected = "{\"current\":" + std::to_string(i + 1) +
                                     ",\"percent\":" + std::to_string(progress_percent(done, 65.0)) + "}";
        EXPECT_EQ(events[i].payload, expected);
    }
    EXPECT_EQ(events[2].payload, R"({"current":3,"percent":100})");
}

TEST(TranscribeStreaming, LanguageOfFirstPieceDecidesJoins) {
    const std::string path = wav_file("two.wav", std::vector<float>(40 * 16000, 0.1f));
    struct Case {
        std::optional<std::string> first_language;
        std::string expected;
    };
    const Case cases[] = {{std::nullopt, "ab"}, {"zh", "ab"}, {"ko", "ab"}, {"fr", "a b"}};
    for (const Case& c : cases) {
        Harness h;
        h.backend->answers = {TranscribeResult{"a", {}, c.first_language}, TranscribeResult{"b", {}, "en"}};
        auto response = transcribe_audio_streaming(h.services, {"s", path});
        ASSERT_TRUE(response.ok()) << response.error();
        EXPECT_EQ(response->text, "zh-CN:" + c.expected);
        EXPECT_EQ(response->language, c.first_language);
    }
}

TEST(TranscribeStreaming, Errors) {
    const std::string path = wav_file("fail.wav", std::vector<float>(40 * 16000, 0.1f));
    {
        Harness h;
        h.backend->answers = {TranscribeResult{"a", {}, "en"}, utils::fail("boom")};
        EXPECT_EQ(transcribe_audio_streaming(h.services, {"s", path}).error(), "Transcription failed: boom");
    }
    {
        Harness h;
        auto response = transcribe_audio_streaming(h.services, {"s", test_support::temp_path("absent.mp3")});
        EXPECT_EQ(response.error(), "Failed to create streaming decoder: Failed to open audio file: No such file or directory");
    }
    {
        Harness h;
        h.source->error = "x";
        EXPECT_EQ(transcribe_audio_streaming(h.services, {"s", path}).error(), "Failed to get model: x");
    }
    {
        Harness h;
        h.sink->fail_every_emit();
        EXPECT_TRUE(transcribe_audio_streaming(h.services, {"s", path}).ok());
    }
}

TEST(TranscribeStreaming, JoinSeparatorAndPercent) {
    const std::pair<std::optional<std::string>, std::string> joins[] = {
        {std::nullopt, ""}, {"zh", ""}, {"zh-TW", ""}, {"ja", ""}, {"ko", ""},
        {"en", " "},        {"z", " "}, {"", " "},     {"jav", " "}, {"kor", " "},
    };
    for (const auto& [language, separator] : joins) {
        EXPECT_EQ(join_separator(language), separator) << language.value_or("none");
    }
    EXPECT_EQ(progress_percent(0, 0.0), 0u);
    EXPECT_EQ(progress_percent(16000, 0.0), 0u);
    EXPECT_EQ(progress_percent(16000, 3.0), 33u);
    EXPECT_EQ(progress_percent(32000, 3.0), 66u);
    EXPECT_EQ(progress_percent(160000, 3.0), 100u);
}

TEST(AudioDuration, RoundsUp) {
    EXPECT_EQ(*get_audio_duration(wav_file("d25.wav", std::vector<float>(40000, 0.0f))), 3u);
    EXPECT_EQ(*get_audio_duration(wav_file("d2.wav", std::vector<float>(32000, 0.0f))), 2u);
    EXPECT_EQ(get_audio_duration(test_support::temp_path("none.wav")).error(),
              "Failed to get audio info: Failed to open audio file: No such file or directory");
}

TEST(Cleanup, TwiceThenTranscriptionFails) {
    Harness h;
    const std::string path = wav_file("clean.wav", std::vector<float>(160, 0.1f));
    test_support::CapturedLogger log;
    ASSERT_TRUE(cleanup_all_resources(*h.services.model_manager).ok());
    EXPECT_TRUE(log.has(spdlog::level::info, "[Cleanup] 清理 1 个已加载模型"));
    EXPECT_TRUE(log.has(spdlog::level::info, "[Cleanup] ModelManager 已清理"));
    ASSERT_TRUE(cleanup_all_resources(*h.services.model_manager).ok());
    EXPECT_TRUE(log.has(spdlog::level::info, "[Cleanup] ModelManager 未初始化，跳过清理"));
    EXPECT_TRUE(log.has(spdlog::level::info, "[Cleanup] 所有资源清理完成"));
    EXPECT_EQ(transcribe_audio(h.services, {"s", path}).error(), "Model manager not initialized");
    EXPECT_EQ(transcribe_audio_streaming(h.services, {"s", path}).error(), "Model manager not initialized");
}

TEST(Cleanup, PoisonedLock) {
    ModelManagerSlot slot;
    poison(slot);
    EXPECT_EQ(cleanup_all_resources(slot).error(),
              "Failed to lock model manager: poisoned lock: another task failed inside");
}

}  // namespace
