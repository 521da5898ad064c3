#pragma once
// The one provider implementation: an OpenAI-compatible chat-completion
// client over HTTP, with the Ollama server's extras and the thinking-off
// switches of the policy table.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The model name the cloud row lists without asking the server.
inline constexpr std::string_view kCloudDefaultModel = "tiloma-default";

// Limits of the reachability check and the model list, which carry no
// configured time-out of their own.
struct CheckTimeouts {
    std::chrono::milliseconds connect = std::chrono::seconds(5);
    std::chrono::milliseconds total = std::chrono::seconds(20);
};

class OpenAiCompatibleProvider final : public provider::LlmProvider {
public:
    // For the cloud row ("tiloma") a set credentials slot supplies the base
    // address and the session token in place of the instance's own (no token:
    // no key at all). Never fails.
    OpenAiCompatibleProvider(config::ProviderMeta meta, config::LlmProviderInstance instance,
                             const CloudCredentialsSlot& credentials = CLOUD_CREDENTIALS,
                             CheckTimeouts check_timeouts = {});

    const config::ProviderMeta& meta() const { return meta_; }
    const config::LlmProviderInstance& instance() const { return instance_; }

    // The cloud row: true when a session token is present, without a request.
    // Ollama: GET <base without "/v1">/api/tags; others: GET <base>/models
    // with the key. Within the check time-outs; any reply status in 200–299
    // is true, any other false; no reply is "连接失败: …".
    ::utils::Result<bool> health_check(const http::CancelFlag& cancel) const override;

    // The cloud row: ["tiloma-default"] without a request. Ollama: the
    // "name" of every element of "models" at <base without "/v1">/api/tags;
    // others: the "id" of every element of "data" at <base>/models, with the
    // key (a present but empty key still sends its header). Elements
    // without a text name are skipped. Within the check time-outs. Fails
    // with "获取模型列表失败: …" when no reply or a status outside 200–299
    // arrives ("获取模型列表失败: HTTP 401 Unauthorized"), and with
    // "解析响应失败: …" when the body is not JSON.
    ::utils::Result<std::vector<std::string>> list_models(const http::CancelFlag& cancel) const override;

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
    // A GET of the tag list (Ollama) or the model list (with the key).
    http::Request listing_request(const http::CancelFlag& cancel) const;
    // The text with every copy of the key masked.
    std::string masked(std::string text) const;

    config::ProviderMeta meta_;
    config::LlmProviderInstance instance_;
    CheckTimeouts check_timeouts_;
};

}  // namespace llm::providers::openai_compatible
