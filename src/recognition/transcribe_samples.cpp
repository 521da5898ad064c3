/*
 * Turns a span of audio samples into text in three stages: get the model, copy the settings, then
 * run the engine and convert its result. The first two stages each take their own lock and release
 * it before the next begins, so the two locks are never held together here. What the engine stage
 * needs is carried out of them in local copies and a shared pointer. Failures return early as
 * error texts, and timings are logged along the way.
 */
#include "recognition/transcribe_samples.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "script_conversion/script_conversion.h"

namespace commands::transcribe {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(SteadyClock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count());
}

}  // namespace

utils::Result<TranscribeResultInternal> transcribe_samples_internal(config::AppServices& services,
                                                                    std::span<const float> samples,
                                                                    const std::string& scene_id,
                                                                    events::EventSink* sink) {
    const auto started = SteadyClock::now();
    // At 16 samples per millisecond, 48000 samples give 3000 ms; fewer than 16 give 0.
    const std::uint64_t audio_ms = samples.size() / 16;
    spdlog::debug("[Transcribe] 🔵 开始识别: {} 样本, 时长 {}ms, 场景 {}", samples.size(), audio_ms, scene_id);

    // Shared ownership keeps the model alive for the engine run after the manager's lock is
    // released.
    std::shared_ptr<model_manager::LoadedModel> model;
    {
        const auto wait_started = SteadyClock::now();
        auto slot = services.model_manager->lock("model manager");
        if (!slot) return std::move(slot).take_error();
        if (const auto waited = elapsed_ms(wait_started); waited > 5) {
            spdlog::info("[Transcribe] 🟡 ModelManager 锁等待: {}ms", waited);
        }
        if (!(*slot)->has_value()) return utils::fail("Model manager not initialized");
        model_manager::ModelManager& manager = (*slot)->value();

        auto global = manager.get_global_asr_model();
        if (!global) return std::move(global).take_error();
        // Asked before the load, since afterwards the answer could no longer tell whether this
        // call did the loading. It decides whether events are sent at all.
        const bool was_loaded = manager.contains(*global);
        if (!was_loaded) {
            spdlog::info("[Transcribe] Model {} not loaded, sending loading event", *global);
            model_manager::send_model_event(sink, "asr-model-loading", *global);
        }
        auto loaded = manager.get_or_load_model(scene_id);
        if (!loaded) {
            // Sent only when the loading event went out, so a listener sees each loading event
            // followed by either a failed or a loaded one.
            if (!was_loaded) model_manager::send_model_event(sink, "asr-model-load-failed", *global, loaded.error());
            return utils::fail("Failed to get model: " + loaded.error());
        }
        if (!was_loaded) {
            spdlog::info("[Transcribe] Model {} loaded successfully", *global);
            model_manager::send_model_event(sink, "asr-model-loaded", *global);
        }
        model = *loaded;
        // Stamped while the manager is still locked, using the manager's own clock.
        model->last_used_ms.store(manager.now_ms());
    }

    std::string model_id;
    std::string language;
    dictionary::config::UserDictionary dictionary;
    std::string output_script;
    {
        auto settings = services.settings->lock("config");
        if (!settings) return std::move(settings).take_error();
        const config::AppConfig& config = **settings;
        // The id is read from the settings now, separately from the model fetched above; it
        // selects the language and is reported in the result.
        model_id = config.global_model_config.asr_model.model_id;
        if (auto pref = config.model_language_prefs.find(model_id); pref != config.model_language_prefs.end()) {
            language = pref->second;
        } else {
            spdlog::debug("[Transcribe] 模型 {} 没有语言偏好，使用 auto", model_id);
            language = "auto";
        }
        dictionary = config.user_dictionary;
        output_script = config.output_script;
    }
    spdlog::debug("[Transcribe] 使用语言: {} for 全局 ASR 模型 {}", language, model_id);

    // The model must hold the Tonvera alternative, as std::get throws for any other.
    const auto& backend = std::get<model_manager::BackendEnum::Tonvera>(model->backend.value).backend;
    const auto run_started = SteadyClock::now();
    auto result = backend->transcribe(samples, {.language = language, .initial_prompt = std::nullopt,
                                                .translate = false});
    const std::uint64_t transcribe_ms = elapsed_ms(run_started);
    if (!result) return utils::fail("Transcription failed: " + result.error());

    std::string text = convert_result(*result, dictionary, output_script).text;
    const std::uint64_t total_ms = elapsed_ms(started);
    // The divisor is at least 1, so clips shorter than a millisecond do not divide by zero. A
    // total of 600 ms for 3000 ms of audio logs 0.20x.
    spdlog::debug("[Transcribe] 🟢 识别完成: 转录 {}ms, 总计 {}ms (音频 {}ms, 比值 {:.2f}x)", transcribe_ms, total_ms,
                  audio_ms, static_cast<double>(total_ms) / static_cast<double>(std::max<std::uint64_t>(audio_ms, 1)));
    return TranscribeResultInternal{std::move(text), std::move(model_id), "Auto", transcribe_ms, audio_ms};
}

}  // namespace commands::transcribe
