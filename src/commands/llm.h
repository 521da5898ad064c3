#pragma once
// Polishing commands over the shared flow.

#include <optional>
#include <string>

#include "performance/state.h"
#include "polish/flow.h"
#include "services/app_services.h"

namespace commands::llm {

// The argument "request" of llm_process_text; also read as the array
// [text, model, temperature].
struct LlmProcessRequest {
    std::string text;
    std::optional<std::string> model;  // none: the global model
    std::optional<float> temperature;  // none: the global temperature

    bool operator==(const LlmProcessRequest&) const = default;
};

// The shared flow with the scene; no script conversion.
LlmOutcome llm_process_text_for_scene(const ::config::AppServices& services,
                                      commands::performance::LlmPerformanceState& statistics,
                                      const std::string& scene_id, const std::string& text,
                                      const std::optional<std::string>& prompt);

// The shared flow without a scene, then the Traditional conversion of a
// successful Chinese result when outputScript is exactly "zh-TW". A blank
// prompt fails with "Prompt must not be empty".
LlmOutcome llm_process_file_text(const ::config::AppServices& services,
                                 commands::performance::LlmPerformanceState& statistics, const std::string& text,
                                 const std::string& prompt, std::uint64_t timeout_secs = kPolishTimeoutSecs);

// The global configuration with the request's overrides and an empty
// system prompt; no sample, no conversion.
LlmOutcome llm_process_text(const ::config::AppServices& services, const LlmProcessRequest& request,
                            std::uint64_t timeout_secs = kPolishTimeoutSecs);

// The response text in Traditional script when asked for and applicable.
void convert_output_script(::llm::provider::LlmResponse& response, const std::string& output_script);

}  // namespace commands::llm

template <>
struct json::Record<commands::llm::LlmProcessRequest> {
    using T = commands::llm::LlmProcessRequest;
    static constexpr std::string_view expecting = "struct LlmProcessRequest";
    static constexpr auto fields = std::tuple{
        json::field("text", &T::text),
        json::field("model", &T::model).or_default(),
        json::field("temperature", &T::temperature).or_default(),
    };
};
