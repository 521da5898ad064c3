#pragma once
// Polishing commands over the shared flow.

#include <functional>
#include <optional>
#include <string>

#include "events/event_sink.h"
#include "llm/service.h"
#include "performance/state.h"
#include "platform/task_pool.h"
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

// Builds the client of a call; empty: the OpenAI-compatible client of the
// catalogue row and instance.
using ServiceFactory = std::function<::llm::LlmService(::llm::config::LlmConfig, ::llm::config::ProviderMeta,
                                                       ::llm::config::LlmProviderInstance)>;

// Records a progress channel holds before a send waits.
inline constexpr std::size_t kProgressCapacity = 16;

// Where the progress command relays its records and how it calls.
struct ProgressCall {
    events::EventSink& events;  // receives "llm-progress"
    platform::TaskPool& tasks;  // runs the forwarder, which the command never waits for
    std::uint64_t timeout_secs = kPolishTimeoutSecs;
    ServiceFactory make_service = {};
};

// The shared flow's steps with a progress channel (capacity 16) whose
// records a forwarder emits as "llm-progress", then the Traditional
// conversion as for file text. A missing scene starts no forwarder.
LlmOutcome llm_process_text_for_scene_with_progress(const ::config::AppServices& services,
                                                    commands::performance::LlmPerformanceState& statistics,
                                                    const ProgressCall& call, const std::string& scene_id,
                                                    const std::string& text,
                                                    const std::optional<std::string>& prompt);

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
