#pragma once
// One request to the global language model from the memory features: the
// global configuration with the caller's prompt, temperature and limit, the
// answer waited for under that limit; past it the request is abandoned and
// its answer, should one come, is dropped.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.h"
#include "llm/service.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace commands::tiloma_memory {

using ModelOutcome = utils::Result<::llm::provider::LlmResponse>;

// The global model's service with this system prompt, temperature and
// provider time-out (limit). Fails with build_llm_config_from_global's error.
utils::Result<::llm::LlmService> global_model_service(const config::AppServices& services, std::string_view prompt,
                                                    float temperature, std::chrono::seconds limit);

// The service's answer to text, or none once limit has passed first.
// Blocks the calling thread.
std::optional<ModelOutcome> ask_model(::llm::LlmService service, std::string text, std::chrono::seconds limit);

namespace detail {
// Tests: every limit of ask_model becomes shorten(limit); empty restores
// the limits as given.
void set_wait_limits(std::function<std::chrono::milliseconds(std::chrono::seconds)> shorten);
}  // namespace detail

}  // namespace commands::tiloma_memory
