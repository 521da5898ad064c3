#include "commands/llm.h"

#include <spdlog/spdlog.h>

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
    if (!response.success || output_script != "zh-TW" || !commands::transcribe::contains_chinese(response.text))
        return;
    spdlog::info("[LLM] 执行简体转繁体转换（output_script=zh-TW）");
    response.text = commands::transcribe::to_traditional_chinese(response.text);
}

LlmOutcome llm_process_file_text(const ::config::AppServices& services,
                                 commands::performance::LlmPerformanceState& statistics, const std::string& text,
                                 const std::string& prompt, std::uint64_t timeout_secs) {
    if (::utils::trim_whitespace(prompt).empty()) return ::utils::fail("Prompt must not be empty");
    std::string output_script;
    {
        auto settings = services.settings->lock("config");
        if (!settings) return std::move(settings).take_error();
        output_script = (*settings)->output_script;
    }
    auto outcome = process_text_with_shared_config(services, statistics, std::nullopt, text, prompt, timeout_secs);
    if (outcome) convert_output_script(*outcome, output_script);
    return outcome;
}

}  // namespace commands::llm
