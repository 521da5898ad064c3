#pragma once
// The polishing flow: settings copied under a short lock, the prompt and
// the provider resolved, the client called under a time-out, the call
// recorded in the polishing statistics.
//
// Namespace commands::llm: named with the commands that use it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "http/request.h"
#include "llm/config/catalogue.h"
#include "llm/config/provider.h"
#include "llm/provider.h"
#include "performance/state.h"
#include "polish/prompt.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace commands::llm {

using LlmOutcome = ::utils::Result<::llm::provider::LlmResponse>;

// "LLM 请求超时（{}秒）" with the seconds.
std::string timeout_text(std::uint64_t seconds);

// Runs call under the time-out and gives its outcome, or the time-out text
// once the call is abandoned through its cancel flag. With statistics, a
// call that does not time out adds one sample (model, chars, whole ms).
LlmOutcome run_timed(std::function<LlmOutcome(const http::CancelFlag&)> call, std::uint64_t timeout_secs,
                     commands::performance::LlmPerformanceState* statistics, const std::string& model,
                     std::size_t chars);

// The global choice resolved into a configuration with an empty system
// prompt, with its catalogue row and instance (the default one when
// llmProviders has none under the id). Fails with "全局 LLM 未配置" or
// "未找到 Provider 元数据: {id}".
::utils::Result<std::tuple<::llm::config::LlmConfig, ::llm::config::ProviderMeta, ::llm::config::LlmProviderInstance>>
build_llm_config_from_global(const ::config::AppServices& services);

// A polishing call ready to run, with the outputScript copied with it.
struct PreparedPolish {
    ::llm::config::LlmConfig config;
    ::llm::config::ProviderMeta meta;
    ::llm::config::LlmProviderInstance instance;
    std::string output_script;
};

// The settings part of the flow: scene, global choice, provider, prompt and
// dictionary block, copied under one short settings lock. An early outcome
// (failed response or error text) or the prepared call. for_progress
// selects the progress command's log lines.
std::variant<LlmOutcome, PreparedPolish> prepare_polish(const ::config::AppServices& services,
                                                        const std::optional<std::string>& scene_id,
                                                        const std::string& text,
                                                        const std::optional<std::string>& prompt, bool for_progress,
                                                        std::uint64_t timeout_secs);

// Polishes text with the scene's (or no scene's) prompt. Failed responses
// "Scene not found" and "Global LLM not configured"; error texts
// "未找到 Provider: {id}" and the time-out text. Every call that does not
// time out adds one sample to the statistics.
LlmOutcome process_text_with_shared_config(const ::config::AppServices& services,
                                           commands::performance::LlmPerformanceState& statistics,
                                           const std::optional<std::string>& scene_id, const std::string& text,
                                           const std::optional<std::string>& prompt,
                                           std::uint64_t timeout_secs = kPolishTimeoutSecs);

}  // namespace commands::llm
