/*
 * Runs polishing requests in four forms: with a scene, for file text, plain from the global
 * configuration, and with a scene plus progress events. The first two hand over to the shared
 * flow, while the other two build a client themselves and run it under a time limit. Conversion to
 * Traditional script is a last step for file text and for the progress form, applied to a response
 * that has already come back.
 */
#include "commands/llm.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>

#include "llm/service.h"
#include "polish/progress_forward.h"
#include "script_conversion/script_conversion.h"
#include "utils/text.h"

namespace commands::llm {

LlmOutcome llm_process_text_for_scene(const ::config::AppServices& services,
                                      commands::performance::LlmPerformanceState& statistics,
                                      const std::string& scene_id, const std::string& text,
                                      const std::optional<std::string>& prompt) {
    return process_text_with_shared_config(services, statistics, scene_id, text, prompt);
}

void convert_output_script(::llm::provider::LlmResponse& response, const std::string& output_script) {
    // All three conditions must hold: a failed response keeps its text, the setting is compared
    // exactly (so "zh-tw" converts nothing), and text without Chinese is left alone.
    if (!response.success || output_script != "zh-TW" || !commands::transcribe::contains_chinese(response.text))
        return;
    spdlog::info("[LLM] 执行简体转繁体转换（output_script=zh-TW）");
    response.text = commands::transcribe::to_traditional_chinese(response.text);
}

LlmOutcome llm_process_file_text(const ::config::AppServices& services,
                                 commands::performance::LlmPerformanceState& statistics, const std::string& text,
                                 const std::string& prompt, std::uint64_t timeout_secs) {
    // Checked on a trimmed copy, so a prompt of spaces alone is refused before settings are read;
    // the prompt itself is passed on untrimmed.
    if (::utils::trim_whitespace(prompt).empty()) return ::utils::fail("Prompt must not be empty");
    std::string output_script;
    {
        // The setting is copied out and the lock released before the model call, which could
        // otherwise keep the settings locked for as long as the timeout allows.
        auto settings = services.settings->lock("config");
        if (!settings) return std::move(settings).take_error();
        output_script = (*settings)->output_script;
    }
    auto outcome = process_text_with_shared_config(services, statistics, std::nullopt, text, prompt, timeout_secs);
    if (outcome) convert_output_script(*outcome, output_script);
    return outcome;
}

LlmOutcome llm_process_text(const ::config::AppServices& services, const LlmProcessRequest& request,
                            std::uint64_t timeout_secs) {
    spdlog::info("[LLM] Processing text: {} chars", ::utils::char_count(request.text));
    auto built = build_llm_config_from_global(services);
    if (!built) return std::move(built).take_error();
    // These names refer to the parts of `built`, so the overrides below change the very
    // configuration the client is built from.
    auto& [config, meta, instance] = *built;
    if (request.model) config.provider.model = *request.model;
    if (request.temperature) config.temperature = *request.temperature;
    config.provider.timeout_secs = timeout_secs;
    // Shared with the task, which keeps the client alive even if the time limit ends this call
    // while the request is still running.
    auto service = std::make_shared<const ::llm::LlmService>(
        ::llm::LlmService::from_provider_instance(config, meta, instance));
    // The null statistics and the count 0 go together: this request leaves no performance sample.
    return run_timed(
        [service, text = request.text](const http::CancelFlag& cancel) { return service->process_text(text, cancel); },
        timeout_secs, nullptr, config.provider.model, 0);
}

LlmOutcome llm_process_text_for_scene_with_progress(const ::config::AppServices& services,
                                                    commands::performance::LlmPerformanceState& statistics,
                                                    const ProgressCall& call, const std::string& scene_id,
                                                    const std::string& text,
                                                    const std::optional<std::string>& prompt) {
    const std::size_t chars = ::utils::char_count(text);
    spdlog::info("[LLM] Processing text for scene with progress: {}, {} chars", scene_id, chars);
    auto prepared = prepare_polish(services, scene_id, text, prompt, true, call.timeout_secs);
    // Preparation may already hold the final outcome; it is returned here, before a channel or
    // forwarder exists.
    if (auto* early = std::get_if<LlmOutcome>(&prepared)) return std::move(*early);
    auto& polish = std::get<PreparedPolish>(prepared);

    auto service = std::make_shared<const ::llm::LlmService>(
        call.make_service ? call.make_service(polish.config, polish.meta, polish.instance)
                          : ::llm::LlmService::from_provider_instance(polish.config, polish.meta, polish.instance));

    auto [sender, receiver] = ::utils::channel::bounded<::llm::progress::LlmProgressEvent>(kProgressCapacity);
    spdlog::info("[LLM] 创建进度 channel，开始处理文本，provider_id={}", polish.meta.id);
    // The receiver is move-only; the task holds it through a shared handle.
    auto relay = std::make_shared<::polish::ProgressReceiver>(std::move(receiver));
    // The forwarder holds the sink by reference and is not waited for, so the sink must outlive
    // the task and not merely this command.
    events::EventSink& sink = call.events;
    call.tasks.spawn([relay, &sink] { ::polish::forward_progress(std::move(*relay), sink); });

    // The call owns the only sender: when it ends or is abandoned the
    // channel closes and the forwarder finishes on its own.
    auto outcome = run_timed(
        [service, text, sender = std::move(sender)](const http::CancelFlag& cancel) mutable {
            // Moving the sender out needs the `mutable` lambda and leaves it empty, so the task
            // can do its work once.
            return service->process_text_with_progress(text, std::move(sender), cancel);
        },
        call.timeout_secs, &statistics, polish.config.provider.model, chars);
    if (outcome) convert_output_script(*outcome, polish.output_script);
    return outcome;
}

}  // namespace commands::llm
