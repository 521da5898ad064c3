#pragma once
// The language-model client as the commands use it: one provider paired
// with a request configuration, built per command and dropped at its end.
// It puts no time-out of its own around a call.

#include <memory>
#include <optional>
#include <string_view>

#include "llm/cloud_credentials.h"
#include "llm/config/catalogue.h"
#include "llm/config/provider.h"
#include "llm/provider.h"

namespace llm {

struct LlmService {
    config::LlmConfig config;
    std::shared_ptr<const provider::LlmProvider> provider;

    // An OpenAI-compatible provider built from the row and the instance.
    static LlmService from_provider_instance(config::LlmConfig config, config::ProviderMeta meta,
                                             config::LlmProviderInstance instance,
                                             const CloudCredentialsSlot& credentials = CLOUD_CREDENTIALS);

    // A disabled configuration returns the text unchanged (success, no
    // request); otherwise the provider's answer.
    ::utils::Result<provider::LlmResponse> process_text(std::string_view text,
                                                        const http::CancelFlag& cancel = {}) const;
    // As process_text; progress is released before the answer returns.
    ::utils::Result<provider::LlmResponse> process_text_with_progress(
        std::string_view text, std::optional<progress::ProgressSender> progress,
        const http::CancelFlag& cancel = {}) const;
    // The provider's check, whether or not the configuration is enabled.
    ::utils::Result<bool> health_check(const http::CancelFlag& cancel = {}) const;
    // The provider's model list, whether or not the configuration is enabled.
    ::utils::Result<std::vector<std::string>> list_models(const http::CancelFlag& cancel = {}) const;
};

}  // namespace llm
