#pragma once
// The one provider implementation: an OpenAI-compatible chat-completion
// client over HTTP, with the Ollama server's extras and the thinking-off
// switches of the policy table.

#include <optional>
#include <string_view>

#include "llm/cloud_credentials.h"
#include "llm/config/catalogue.h"
#include "llm/config/provider.h"
#include "llm/provider.h"

namespace llm::providers::openai_compatible {

// Error texts of a cloud reply that the caller shows as they stand.
inline constexpr std::string_view kCloudQuotaExhausted = "Tiloma Cloud 额度已用完，请在「账户」里查看用量";
inline constexpr std::string_view kCloudLoginExpired = "Tiloma Cloud 登录已失效，请在「账户」里重新登录";
// Errors of failed responses (the input comes back unchanged).
inline constexpr std::string_view kEmptyReply = "LLM 返回了空文本";
inline constexpr std::string_view kTruncatedReply = "LLM 输出被截断（finish_reason=length）";

class OpenAiCompatibleProvider final : public provider::LlmProvider {
public:
    // For the cloud row ("tiloma") a set credentials slot supplies the base
    // address and the session token in place of the instance's own (no token:
    // no key at all). Never fails.
    OpenAiCompatibleProvider(config::ProviderMeta meta, config::LlmProviderInstance instance,
                             const CloudCredentialsSlot& credentials = CLOUD_CREDENTIALS);

    const config::ProviderMeta& meta() const { return meta_; }
    const config::LlmProviderInstance& instance() const { return instance_; }

    // The cloud row: true when a session token is present, without a request.
    // Ollama: GET <base without "/v1">/api/tags; others: GET <base>/models
    // with the key. 5 s to connect, 20 s in all; any reply status in 200–299
    // is true, any other false; no reply is "连接失败: …".
    ::utils::Result<bool> health_check(const http::CancelFlag& cancel) const override;

    // Texts longer than half the instance's context limit come back as the
    // failed response "CONTEXT_TOO_LONG:<chars>:<max chars>:<limit>" without
    // a request; an empty system prompt returns the text unchanged. The
    // request's time-out is the configuration's timeoutSecs (0: at once).
    ::utils::Result<provider::LlmResponse> process_text(std::string_view text, const config::LlmConfig& config,
                                                        const http::CancelFlag& cancel) const override;

    // Sends no progress record of its own.
    ::utils::Result<provider::LlmResponse> process_text_with_progress(
        std::string_view text, const config::LlmConfig& config, std::optional<progress::ProgressSender> progress,
        const http::CancelFlag& cancel) const override;

private:
    bool is_ollama() const { return meta_.id == "ollama"; }
    bool is_cloud() const { return meta_.id == "tiloma"; }
    std::vector<http::Header> auth_headers() const;
    // The text with every copy of the key masked.
    std::string masked(std::string text) const;

    config::ProviderMeta meta_;
    config::LlmProviderInstance instance_;
};

}  // namespace llm::providers::openai_compatible
