/*
 * Pairs a request configuration with a provider and forwards calls to it. The two text calls first
 * consult the configuration's enabled flag and answer locally when it is off; the health check and
 * the model list go straight to the provider.
 */
#include "llm/service.h"

#include "llm/providers/openai_compatible.h"

namespace llm {

namespace {

// Builds the answer for a disabled configuration; the text is copied because the view does not own
// it.
provider::LlmResponse unchanged(std::string_view text) { return {true, std::string(text), std::nullopt, std::nullopt}; }

}  // namespace

LlmService LlmService::from_provider_instance(config::LlmConfig config, config::ProviderMeta meta,
                                              config::LlmProviderInstance instance,
                                              const CloudCredentialsSlot& credentials) {
    return {std::move(config), std::make_shared<providers::openai_compatible::OpenAiCompatibleProvider>(
                                   std::move(meta), std::move(instance), credentials)};
}

::utils::Result<provider::LlmResponse> LlmService::process_text(std::string_view text,
                                                                const http::CancelFlag& cancel) const {
    if (!config.enabled) return unchanged(text);
    return provider->process_text(text, config, cancel);
}

::utils::Result<provider::LlmResponse> LlmService::process_text_with_progress(
    std::string_view text, std::optional<progress::ProgressSender> progress, const http::CancelFlag& cancel) const {
    if (!config.enabled) {
        // Drops the sender before the answer is built, rather than leaving that to the parameter's
        // own end of life.
        progress.reset();
        return unchanged(text);
    }
    return provider->process_text_with_progress(text, config, std::move(progress), cancel);
}

::utils::Result<bool> LlmService::health_check(const http::CancelFlag& cancel) const {
    return provider->health_check(cancel);
}

::utils::Result<std::vector<std::string>> LlmService::list_models(const http::CancelFlag& cancel) const {
    return provider->list_models(cancel);
}

}  // namespace llm
