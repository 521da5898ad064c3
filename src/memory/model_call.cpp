/*
 * Builds a model service from the global configuration and runs one request on it under a time
 * limit. The limit acts twice: as the provider's own time-out and as the wait in ask_model, where
 * the tests' hook can change it.
 */
#include "memory/model_call.h"

#include <mutex>
#include <utility>

#include "polish/flow.h"
#include "polish/timed_call.h"

namespace commands::tiloma_memory {
namespace {

// Guards SHORTEN, which may be replaced while another thread asks.
std::mutex limits_mutex;
std::function<std::chrono::milliseconds(std::chrono::seconds)> SHORTEN;

std::chrono::milliseconds wait_limit(std::chrono::seconds limit) {
    const std::lock_guard lock(limits_mutex);
    // The hook runs under the lock, so it must not call set_wait_limits.
    return SHORTEN ? SHORTEN(limit) : std::chrono::milliseconds(limit);
}

}  // namespace

utils::Result<::llm::LlmService> global_model_service(const config::AppServices& services, std::string_view prompt,
                                                    float temperature, std::chrono::seconds limit) {
    auto built = commands::llm::build_llm_config_from_global(services);
    if (!built) return std::move(built).take_error();
    // These names refer into built, so the edits below reach the parts that are moved out.
    auto& [config, meta, instance] = *built;
    config.system_prompt = std::string(prompt);
    config.temperature = temperature;
    config.provider.timeout_secs = static_cast<std::uint64_t>(limit.count());
    return ::llm::LlmService::from_provider_instance(std::move(config), std::move(meta), std::move(instance));
}

std::optional<ModelOutcome> ask_model(::llm::LlmService service, std::string text, std::chrono::seconds limit) {
    return polish::call_with_timeout(
        [service = std::move(service), text = std::move(text)](const http::CancelFlag& cancel) {
            return service.process_text(text, cancel);
        },
        wait_limit(limit));
}

namespace detail {

void set_wait_limits(std::function<std::chrono::milliseconds(std::chrono::seconds)> shorten) {
    const std::lock_guard lock(limits_mutex);
    SHORTEN = std::move(shorten);
}

}  // namespace detail

}  // namespace commands::tiloma_memory
