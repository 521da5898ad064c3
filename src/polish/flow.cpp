/*
 * Runs one polishing call of the language model, from the stored settings to the answer.
 * prepare_polish copies what it needs while it holds the settings lock, then picks the provider
 * and builds the prompt, and returns either a ready call or an early outcome.
 * process_text_with_shared_config turns a ready call into a service and hands it to run_timed,
 * which applies the time limit and records the duration. build_llm_config_from_global gives the
 * same global model without any scene or prompt.
 */
#include "polish/flow.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>

#include "llm/service.h"
#include "polish/timed_call.h"
#include "utils/text.h"

namespace commands::llm {
namespace {

namespace cfg = ::llm::config;
using ::llm::provider::LlmResponse;

// Carries the input text along with the error, so the caller still has the words to use when
// polishing did not take place.
LlmResponse failed(const std::string& text, std::string error) {
    return LlmResponse{.success = false, .text = text, .error = std::move(error), .tokens_used = std::nullopt};
}

// What one call takes from the settings.
struct Snapshot {
    // This and custom_prompt keep their empty defaults when the call names no scene.
    std::string prompt_type;
    std::optional<std::string> custom_prompt;
    ::config::GlobalLlmConfig global;
    // Empty when the settings hold nothing for the provider; default_instance then fills the gap
    // once the lock is released.
    std::optional<cfg::LlmProviderInstance> instance;
    std::optional<cfg::UserPromptPresets> presets;
    ::dictionary::config::UserDictionary dictionary;
    std::string output_script;
};

std::string debug_form(const std::optional<std::string>& value) {
    return value ? "Some(\"" + *value + "\")" : std::string("None");
}

}  // namespace

std::string timeout_text(std::uint64_t seconds) { return "LLM 请求超时（" + std::to_string(seconds) + "秒）"; }

// An empty outcome and one that arrives at or past the limit give the same error. With a limit of
// 30 seconds an answer after 29999 ms is returned and one after 30000 ms is a time-out; a limit of
// 0 always ends as one.
LlmOutcome run_timed(std::function<LlmOutcome(const http::CancelFlag&)> call, std::uint64_t timeout_secs,
                     commands::performance::LlmPerformanceState* statistics, const std::string& model,
                     std::size_t chars) {
    // The steady clock keeps the measure right when the system time is changed during the call.
    const auto start = std::chrono::steady_clock::now();
    auto outcome = polish::call_with_timeout(std::move(call), std::chrono::seconds(timeout_secs));
    // The request carries the same limit, so the client's own time-out can
    // answer first: an answer at or past the limit is the time-out too.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!outcome || elapsed >= std::chrono::seconds(timeout_secs)) return ::utils::fail(timeout_text(timeout_secs));
    // Time-outs have returned by now, so they never enter the statistics. A null pointer skips
    // both the record and the log line.
    if (statistics) {
        statistics->tracker.record(model, static_cast<std::uint32_t>(chars), static_cast<double>(elapsed.count()));
        spdlog::info("[LLM] Process completed in {}ms for {} chars", elapsed.count(), chars);
    }
    return std::move(*outcome);
}

::utils::Result<std::tuple<cfg::LlmConfig, cfg::ProviderMeta, cfg::LlmProviderInstance>> build_llm_config_from_global(
    const ::config::AppServices& services) {
    // The lock object lives to the end of the function, since global and stored point into the
    // settings it guards.
    auto settings = services.settings->lock("config");
    if (!settings) return std::move(settings).take_error();
    const ::config::GlobalLlmConfig& global = (*settings)->global_model_config.llm;
    if (global.provider_id.empty() || global.model.empty()) return ::utils::fail("全局 LLM 未配置");
    auto meta = cfg::find_provider_meta(global.provider_id);
    if (!meta) return ::utils::fail("未找到 Provider 元数据: " + global.provider_id);
    const auto* stored = (*settings)->llm_providers.find(global.provider_id);
    // Copied, because the instance is returned and must outlive the lock.
    cfg::LlmProviderInstance instance = stored ? *stored : default_instance(global.provider_id, *meta);
    // The last argument is the system prompt, left empty here.
    cfg::LlmConfig config = polish_config(*meta, instance, global.model, global.max_tokens, global.temperature, {});
    return std::tuple{std::move(config), std::move(*meta), std::move(instance)};
}

// An early outcome comes in two kinds. A failed lock or an unknown provider is an error result,
// while a missing scene or an unset global model is a response with success false that still holds
// the input text. for_progress changes only what is logged, not what is prepared.
std::variant<LlmOutcome, PreparedPolish> prepare_polish(const ::config::AppServices& services,
                                                        const std::optional<std::string>& scene_id,
                                                        const std::string& text,
                                                        const std::optional<std::string>& prompt, bool for_progress,
                                                        std::uint64_t timeout_secs) {
    const std::string scene_log = for_progress ? scene_id.value_or("") : debug_form(scene_id);
    Snapshot snap;
    {
        // The lock is confined to this block: the values are copied into snap, and the provider
        // lookup, prompt building and logging below run without holding it.
        auto settings = services.settings->lock("config");
        if (!settings) return LlmOutcome(std::move(settings).take_error());
        const ::config::AppConfig& app = **settings;
        if (scene_id) {
            const ::config::Scene* scene = nullptr;
            for (const auto& s : app.scenes) {
                if (s.id == *scene_id) {
                    scene = &s;
                    break;
                }
            }
            if (!scene) {
                if (for_progress) spdlog::info("[LLM] Scene {} not found", scene_log);
                // A scene id that was given but is not found ends the call; it does not fall back
                // to a call without a scene.
                return LlmOutcome(failed(text, "Scene not found"));
            }
            snap.prompt_type = scene->prompt_type;
            snap.custom_prompt = scene->custom_prompt;
        }
        snap.global = app.global_model_config.llm;
        if (snap.global.provider_id.empty() || snap.global.model.empty()) {
            spdlog::info("[LLM] Global LLM not configured for scene {}", scene_log);
            return LlmOutcome(failed(text, "Global LLM not configured"));
        }
        if (const auto* stored = app.llm_providers.find(snap.global.provider_id)) snap.instance = *stored;
        snap.presets = app.llm_prompt_presets;
        snap.dictionary = app.user_dictionary;
        snap.output_script = app.output_script;
    }

    // Refers to the copy in snap, so it stays valid after the lock is gone.
    const ::config::GlobalLlmConfig& global = snap.global;
    spdlog::debug("[LLM] Global LLM config: provider_id={}, model={}, max_tokens={}, temperature={}",
                  global.provider_id, global.model, global.max_tokens, global.temperature);
    spdlog::debug("[LLM] Scene prompt_type: \"{}\", custom_prompt: {}", snap.prompt_type,
                  debug_form(snap.custom_prompt
                                 ? std::optional<std::string>(::utils::first_chars(*snap.custom_prompt, 50))
                                 : std::nullopt));

    spdlog::info("[LLM] Using provider_id: {}", global.provider_id);
    auto meta = cfg::find_provider_meta(global.provider_id);
    if (!meta) return LlmOutcome(::utils::fail("未找到 Provider: " + global.provider_id));
    cfg::LlmProviderInstance instance = snap.instance ? *snap.instance : default_instance(global.provider_id, *meta);

    // These branches only log; the choice itself is made by choose_prompt, which gets all the
    // candidates.
    if (prompt) {
        spdlog::info("[LLM] Using prompt from frontend");
    } else if (snap.custom_prompt) {
        spdlog::info("[LLM] Using scene custom_prompt");
    }
    std::string system_prompt = choose_prompt(prompt, snap.custom_prompt, snap.prompt_type, snap.presets);
    if (snap.dictionary.enabled && !snap.dictionary.entries.empty())
        spdlog::info("[LLM] Injecting dictionary with {} entries", snap.dictionary.entries.size());
    // Comes after the choice of prompt, so the dictionary is applied to whichever prompt was
    // taken.
    system_prompt = with_dictionary_block(std::move(system_prompt), snap.dictionary);

    // Dictated text and prompts stay out of the log above debug level.
    spdlog::info("[LLM] User prompt type: {}", snap.custom_prompt ? std::string("custom") : snap.prompt_type);
    spdlog::debug("[LLM] User prompt template (with placeholder): {}", system_prompt);
    if (!for_progress) spdlog::debug("[LLM] Input text (recognized speech): {}", text);

    cfg::LlmConfig config =
        polish_config(*meta, instance, global.model, global.max_tokens, global.temperature, std::move(system_prompt));
    // Set to the limit the caller also gives to run_timed, so that the request does not go on
    // under a different one.
    config.provider.timeout_secs = timeout_secs;
    spdlog::info("[LLM] Using provider: {}, model: {}", meta->label, config.provider.model);
    return PreparedPolish{std::move(config), std::move(*meta), std::move(instance), std::move(snap.output_script)};
}

LlmOutcome process_text_with_shared_config(const ::config::AppServices& services,
                                           commands::performance::LlmPerformanceState& statistics,
                                           const std::optional<std::string>& scene_id, const std::string& text,
                                           const std::optional<std::string>& prompt, std::uint64_t timeout_secs) {
    // Counted on the input text, before polishing, and used for the log and the statistics.
    const std::size_t chars = ::utils::char_count(text);
    spdlog::info("[LLM] Processing text for scene: {}, {} chars", debug_form(scene_id), chars);
    auto prepared = prepare_polish(services, scene_id, text, prompt, false, timeout_secs);
    // No service is built and no statistics are recorded for a call that ended during preparation.
    if (auto* early = std::get_if<LlmOutcome>(&prepared)) return std::move(*early);
    auto& call = std::get<PreparedPolish>(prepared);

    // Shared ownership lets the closure below be copied, as std::function requires, without
    // copying the service.
    auto service = std::make_shared<const ::llm::LlmService>(
        ::llm::LlmService::from_provider_instance(call.config, call.meta, call.instance));
    // The closure holds the service and its own copy of the text, so it refers to no local of this
    // function and does not depend on how long this call lasts.
    return run_timed([service, text](const http::CancelFlag& cancel) { return service->process_text(text, cancel); },
                     timeout_secs, &statistics, call.config.provider.model, chars);
}

}  // namespace commands::llm
