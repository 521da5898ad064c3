/*
 * Turns audio files into text with the global speech model, either whole or piece by piece, and
 * also reports a file's length and releases the models. Both transcription paths get the model
 * through a ModelGetter, settle the language, recognise the samples and pass the outcome with the
 * dictionary and script settings to convert_result. The overloads taking AppServices only build a
 * Services view and forward to the ones that do the work. Clean-up empties the same slot the
 * getter reads, so later requests for a model fail.
 */
#include "commands/transcribe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <spdlog/spdlog.h>

#include "audio/decoder.h"
#include "audio/streaming_decoder.h"
#include "json/value.h"
#include "utils/text.h"

namespace commands::transcribe {

namespace {

constexpr float kPieceSeconds = 30.0f;
constexpr float kSampleRate = 16000.0f;

// The request's language, else the global model's preference, else "auto".
// logged: whether to write the choice to the log.
utils::Result<std::string> choose_language(const Services& services, const TranscribeRequest& request, bool logged) {
    std::string language;
    if (request.language) {
        if (logged) spdlog::info("[Transcribe] 使用请求指定的语言: {}", *request.language);
        language = *request.language;
    } else {
        // The guard lives to the end of this branch, which keeps the two references below valid;
        // the language is copied out before it is released.
        auto settings = services.settings->lock("config");
        if (!settings) return std::move(settings).take_error();
        const std::string& model_id = (**settings).global_model_config.asr_model.model_id;
        const auto& prefs = (**settings).model_language_prefs;
        if (auto found = prefs.find(model_id); found != prefs.end()) {
            language = found->second;
        } else {
            if (logged) spdlog::info("[Transcribe] 模型 {} 没有语言偏好，使用 auto", model_id);
            language = "auto";
        }
    }
    if (logged) spdlog::info("[Transcribe] 最终使用语言: {}", language);
    return language;
}

struct OutputSettings {
    dictionary::config::UserDictionary dictionary;
    std::string script;
};

// Copies under the lock so that neither recognition nor conversion has to hold the settings.
utils::Result<OutputSettings> copy_output_settings(const Services& services) {
    auto settings = services.settings->lock("config");
    if (!settings) return std::move(settings).take_error();
    return OutputSettings{(**settings).user_dictionary, (**settings).output_script};
}

}  // namespace

ModelGetter global_model_getter(config::AppServices& services) {
    // The getter holds its own share of the slot instead of a reference to services, so it does
    // not depend on how long services lives.
    std::shared_ptr<config::ModelManagerSlot> handle = services.model_manager;
    return [handle](std::string_view scene_id) -> utils::Result<std::shared_ptr<backends::SpeechBackend>> {
        // Held until the lambda returns, so loading and stamping are one step for everyone else
        // who takes this lock. A slow load therefore keeps them waiting.
        auto slot = handle->lock("model manager");
        if (!slot) return std::move(slot).take_error();
        if (!(*slot)->has_value()) return utils::fail("Model manager not initialized");
        model_manager::ModelManager& manager = (*slot)->value();
        auto loaded = manager.get_or_load_model(std::string(scene_id));
        if (!loaded) return utils::fail("Failed to get model: " + loaded.error());
        std::shared_ptr<model_manager::LoadedModel> model = std::move(loaded).value();
        model->last_used_ms.store(manager.now_ms());
        // std::get throws if the back end is of another alternative, so a new kind of back end
        // needs its own case here.
        const auto& engine = std::get<model_manager::BackendEnum::Tonvera>(model->backend.value).backend;
        // Shares ownership of the loaded model, not only of its back end.
        return std::shared_ptr<backends::SpeechBackend>(model, engine.get());
    };
}

Services command_services(config::AppServices& services, events::EventSink* events) {
    return Services{services.settings, global_model_getter(services), events};
}

std::string join_separator(const std::optional<std::string>& language) {
    if (!language) return "";
    const std::string& code = *language;
    // "zh" is matched as a prefix, the other two exactly: "zh-CN" joins without a space, while
    // "ja-JP" gets one.
    if (code.size() >= 2 && (code.starts_with("zh") || code == "ja" || code == "ko")) return "";
    return " ";
}

std::uint32_t progress_percent(std::uint64_t samples_output, double duration) {
    if (duration == 0.0) return 0;
    const double share = std::min(static_cast<double>(samples_output) / 16000.0 / duration, 1.0);
    return static_cast<std::uint32_t>(static_cast<float>(share) * 100.0f);
}

utils::Result<TranscribeResponse> transcribe_audio(config::AppServices& services, const TranscribeRequest& request) {
    // No event sink is passed, so this path sends no progress.
    return transcribe_audio(command_services(services), request);
}

utils::Result<TranscribeResponse> transcribe_audio_streaming(config::AppServices& services,
                                                            const TranscribeRequest& request,
                                                            events::EventSink* events) {
    return transcribe_audio_streaming(command_services(services, events), request);
}

utils::Result<TranscribeResponse> transcribe_audio(const Services& services, const TranscribeRequest& request) {
    spdlog::info("Transcribing audio: {} for scene: {}", request.audio_path, request.scene_id);
    utils::Result<std::vector<float>> samples = decode_audio_to_samples(request.audio_path);
    if (!samples) return std::move(samples).take_error();
    spdlog::info("Audio decoded: {} samples", samples->size());

    // The share returned here lives to the end of the function and keeps the model loaded during
    // recognition.
    auto model = services.get_model(request.scene_id);
    if (!model) return std::move(model).take_error();
    utils::Result<std::string> language = choose_language(services, request, true);
    if (!language) return std::move(language).take_error();

    backends::TranscribeParams params;
    params.language = std::move(language).value();
    params.initial_prompt = request.initial_prompt;
    params.translate = request.translate.value_or(false);
    utils::Result<backends::TranscribeResult> result = (*model)->transcribe(*samples, params);
    if (!result) return utils::fail("Transcription failed: " + result.error());
    spdlog::info("Transcription complete: {} chars", utils::char_count(result->text));

    // Read after recognition, so a dictionary or script change made while the model was working
    // still applies to this text.
    utils::Result<OutputSettings> output = copy_output_settings(services);
    if (!output) return std::move(output).take_error();
    return convert_result(*result, output->dictionary, output->script);
}

utils::Result<TranscribeResponse> transcribe_audio_streaming(const Services& services,
                                                            const TranscribeRequest& request) {
    spdlog::info("Streaming transcription for file: {} with scene: {}", request.audio_path, request.scene_id);
    auto decoder = audio::streaming_decoder::StreamingDecoder::create(request.audio_path);
    if (!decoder) return utils::fail("Failed to create streaming decoder: " + decoder.error());
    spdlog::info("Audio info: {} Hz, {} channels, {}s", decoder->sample_rate(), decoder->channels(),
                 decoder->duration());

    auto model = services.get_model(request.scene_id);
    if (!model) return std::move(model).take_error();
    utils::Result<std::string> language = choose_language(services, request, false);
    if (!language) return std::move(language).take_error();
    backends::TranscribeParams params;
    params.language = std::move(language).value();
    // Copied before the first piece, so the whole file is converted with the settings in force at
    // the start, however long it takes.
    utils::Result<OutputSettings> output = copy_output_settings(services);
    if (!output) return std::move(output).take_error();

    backends::TranscribeResult whole;
    // Start of the current piece in seconds from the start of the file.
    float offset = 0.0f;
    std::uint64_t pieces = 0;
    while (true) {
        // Two levels of result: an error ends the command and discards the text gathered so far,
        // while an empty optional is the normal end of the file. A file without any piece still
        // reaches convert_result, with empty text.
        auto piece = decoder->next_chunk(kPieceSeconds);
        if (!piece) return utils::fail("Failed to decode chunk: " + piece.error());
        if (!*piece) break;
        const std::vector<float>& samples = **piece;
        ++pieces;
        spdlog::info("Processing chunk {} ({} samples, {}s)", pieces, samples.size(),
                     static_cast<float>(samples.size()) / kSampleRate);

        utils::Result<backends::TranscribeResult> result = (*model)->transcribe(samples, params);
        if (!result) return utils::fail("Transcription failed: " + result.error());
        // The first piece decides the language for the whole file, and with it the separator. It
        // must be set before the join below.
        if (pieces == 1) whole.language = result->language;
        // A separator goes in only between two non-empty texts, so a piece without speech adds no
        // stray space.
        if (!whole.text.empty() && !result->text.empty()) whole.text += join_separator(whole.language);
        whole.text += result->text;
        // The model times each piece from zero. Each segment is copied and shifted: one at 2.5 s
        // in the second piece, after a full first piece of 30 s, becomes 32.5 s.
        for (backends::TranscribeSegment segment : result->segments) {
            segment.start += offset;
            segment.end += offset;
            whole.segments.push_back(std::move(segment));
        }
        // Sent after the piece is recognised, but the percentage comes from the samples decoded so
        // far.
        if (services.events) {
            json::Object payload;
            payload.push_back({"current", json::Value::unsigned_integer(pieces), {}});
            payload.push_back({"percent",
                               json::Value::unsigned_integer(
                                   progress_percent(decoder->samples_output(), decoder->duration())),
                               {}});
            (void)services.events->emit("transcribe-streaming-progress", json::Value(std::move(payload)));
        }
        // Advances by the samples really received, not by kPieceSeconds, so a shorter piece does
        // not push later segments too far. It must follow the loop over the segments, which needs
        // this piece's own start.
        offset += static_cast<float>(samples.size()) / kSampleRate;
    }
    spdlog::info("Streaming transcription complete: {} chars, {} segments", utils::char_count(whole.text),
                 whole.segments.size());
    return convert_result(whole, output->dictionary, output->script);
}

utils::Result<std::uint32_t> get_audio_duration(const std::string& audio_path) {
    utils::Result<audio::decoder::AudioInfo> info = audio::decoder::get_audio_info(audio_path);
    if (!info) return utils::fail("Failed to get audio info: " + info.error());
    // Exactly zero is taken as a length missing from the metadata and reported as an error, not as
    // an empty file.
    if (info->duration == 0.0) {
        return utils::fail(
            "Audio duration could not be determined from metadata. The file may need to be fully decoded.");
    }
    const double seconds = std::ceil(info->duration);
    // Converting a double outside the target's range is undefined, so large values are capped
    // first. The negated comparison also catches NaN, which compares false with everything. A
    // length of 61.2 passes through as 62, and a negative one ends as 0.
    if (!(seconds < static_cast<double>(std::numeric_limits<std::uint32_t>::max()))) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(seconds < 0 ? 0 : seconds);
}

// Waits for the slot's lock, so a model load in progress finishes first. A second call finds the
// slot empty and succeeds too.
utils::Result<void> cleanup_all_resources(config::ModelManagerSlot& model_manager) {
    spdlog::info("[Cleanup] 开始显式清理所有资源...");
    {
        auto slot = model_manager.lock("model manager");
        if (!slot) return std::move(slot).take_error();
        if ((*slot)->has_value()) {
            // Moving from an optional leaves it engaged with a moved-from value, so the slot needs
            // its own reset. After that the getter answers "Model manager not initialized".
            std::optional<model_manager::ModelManager> manager = std::move(**slot);
            (*slot)->reset();
            spdlog::info("[Cleanup] 清理 {} 个已加载模型", manager->size());
            // Destroys the manager while the lock is still held. A model that a running command
            // still shares lives on until that command lets go of it.
            manager.reset();
            spdlog::info("[Cleanup] ModelManager 已清理");
        } else {
            spdlog::info("[Cleanup] ModelManager 未初始化，跳过清理");
        }
    }
    spdlog::info("[Cleanup] 等待 Metal 资源同步...");
    // The block above has ended, so the lock is free during this wait. The wait also happens when
    // there was no manager to release.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    spdlog::info("[Cleanup] Metal 资源同步完成");
    spdlog::info("[Cleanup] 所有资源清理完成");
    return {};
}

}  // namespace commands::transcribe
