/*
 * Runs transcribe_samples_internal end to end against a small planted model: settings name the
 * model, the manager loads it on demand and the sink records the load events. SetUp writes the
 * model file, selects it in the settings and installs a manager whose scan finds just that preset.
 * The tests then vary one thing each, such as a second call, a null sink, an unknown quantization,
 * an emptied manager or a poisoned lock. Settings and manager sit behind locks that the tested
 * function takes itself, so a test must let go of its own guard before calling it.
 */
#include "recognition/transcribe_samples.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "services/install.h"
#include "support/poison.h"
#include "support/recording_sink.h"
#include "support/sensevoice_planted.h"
#include "support/spdlog_capture.h"

namespace {

using commands::transcribe::transcribe_samples_internal;

// The planted sensevoice model as the scanned model "planted" (Q8_0); the
// real engine loads it.
class TranscribeSamples : public ::testing::Test {
protected:
    void SetUp() override {
        auto preset = presets::ModelPreset::asr_preset({.id = "planted", .name = "planted"});
        preset.quant_paths = {{"Q8_0", planted.write("planted-Q8_0.gguf")}};
        auto settings = services.settings->lock();
        (*settings)->global_model_config.asr_model = {"planted", "Q8_0"};
        model_manager::install_model_manager(services, {.loader = {}, .clock = {}, .sources = {
            .scan = [preset] { return std::vector<presets::ModelPreset>{preset}; },
            .catalogue = [] { return std::vector<presets::ModelPreset>{}; },
            .model_path = {}}});
    }

    test_support::PlantedModel planted;
    config::AppServices services;
    test_support::RecordingSink sink;
    // Half a second at 400 Hz followed by half a second at 2500 Hz; the planted model reads the
    // pair as "a b", and 0.5 s + 0.5 s gives the 1000 ms expected in audio_ms.
    const std::vector<float> pcm =
        test_support::concat(test_support::tone(400.0f, 0.5f), test_support::tone(2500.0f, 0.5f));
};

TEST_F(TranscribeSamples, LoadsOnDemandWithEventsOnce) {
    auto first = transcribe_samples_internal(services, pcm, "scene-1", &sink);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->text, "a b");
    EXPECT_EQ(first->model_id, "planted");
    EXPECT_EQ(first->device, "Auto");
    EXPECT_EQ(first->audio_ms, 1000u);
    auto events = sink.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "asr-model-loading");
    // The payload joins model and quantization as "planted-Q8_0", whereas model_id in the result
    // is the bare "planted".
    EXPECT_EQ(events[0].payload, R"({"modelId":"planted-Q8_0"})");
    EXPECT_EQ(events[1].name, "asr-model-loaded");

    auto second = transcribe_samples_internal(services, pcm, "scene-1", &sink);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(sink.events().size(), 2u);  // already loaded: no event

    // This guard is held to the end of the test, so no further transcription may be started below
    // it.
    auto slot = services.model_manager->lock();
    model_manager::ModelManager& manager = (*slot)->value();
    EXPECT_TRUE(manager.contains("planted-Q8_0"));
    EXPECT_TRUE(manager.recreate_session("planted-Q8_0"));
    // The manager's key includes the quantization, so the bare model id finds no session.
    EXPECT_FALSE(manager.recreate_session("planted"));
}

TEST_F(TranscribeSamples, NoSinkAndTheLanguagePreference) {
    {
        // The inner block ends the guard before the transcription, which has to lock the settings
        // too.
        auto settings = services.settings->lock();
        (*settings)->model_language_prefs = {{"planted", "en"}};
        (*settings)->output_script = "zh-TW";
    }
    test_support::CapturedLogger log;
    auto result = transcribe_samples_internal(services, pcm, "s", nullptr);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->text, "a b");
    EXPECT_TRUE(log.has(spdlog::level::debug, "[Transcribe] 使用语言: en for 全局 ASR 模型 planted"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "[TonveraBackend] Running transcription with language: en, itn: On"));
}

TEST_F(TranscribeSamples, FailedLoadSendsItsEventOnce) {
    {
        // The scan offers only Q8_0, so asking for F16 makes the key "planted-F16", which no model
        // has.
        auto settings = services.settings->lock();
        (*settings)->global_model_config.asr_model = {"planted", "F16"};
    }
    auto result = transcribe_samples_internal(services, pcm, "s", &sink);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to get model: Model not found: planted-F16");
    auto events = sink.events();
    // A failed load still announces itself first: loading, then load-failed, and no loaded event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "asr-model-loading");
    EXPECT_EQ(events[1].name, "asr-model-load-failed");
    EXPECT_EQ(events[1].payload, R"({"error":"Model not found: planted-F16","modelId":"planted-F16"})");
}

TEST_F(TranscribeSamples, LockAndManagerErrors) {
    // One good call first shows that the errors below come from the changed manager and not from
    // the setup.
    ASSERT_TRUE(transcribe_samples_internal(services, pcm, "s", nullptr).ok());
    const std::string poisoned(locks::kPoisonedText);
    (*services.model_manager->lock())->reset();
    EXPECT_EQ(transcribe_samples_internal(services, pcm, "s", nullptr).error(), "Model manager not initialized");
    // Poisoning comes last because the emptied slot must still be lockable for the check above.
    test_support::poison(*services.model_manager);
    EXPECT_EQ(transcribe_samples_internal(services, pcm, "s", nullptr).error(),
              "Failed to lock model manager: " + poisoned);
}

TEST_F(TranscribeSamples, PoisonedSettingsFailTheGlobalId) {
    test_support::poison(*services.settings);
    EXPECT_EQ(transcribe_samples_internal(services, pcm, "s", &sink).error(), locks::kPoisonedText);
    // The model id comes from the settings, so the failure happens before a load could be
    // announced.
    EXPECT_TRUE(sink.events().empty());
}

}  // namespace
