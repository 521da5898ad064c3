#pragma once
// The language-model provider interface and the result of a polishing call.
//
// Every operation blocks its calling thread until the exchange ends; the
// caller puts its own time-out around it and may abandon the request
// through the cancel flag. Providers are immutable once built and are
// shared between threads through std::shared_ptr.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "json/codec.h"
#include "llm/config/provider.h"
#include "llm/progress.h"
#include "utils/result.h"

namespace llm::provider {

struct LlmResponse {
    bool success = false;  // false: the text was not polished
    std::string text;      // the polished text; the input unchanged when not
    std::optional<std::string> error;
    std::optional<std::uint32_t> tokens_used;  // total tokens the provider reported

    bool operator==(const LlmResponse&) const = default;
};

class LlmProvider {
public:
    virtual ~LlmProvider() = default;

    // Whether the provider answers; an error text when it cannot be reached.
    virtual ::utils::Result<bool> health_check(const http::CancelFlag& cancel) const = 0;

    // The provider's model names in the server's order (duplicates kept), or
    // an error text.
    virtual ::utils::Result<std::vector<std::string>> list_models(const http::CancelFlag& cancel) const = 0;

    // A polished text, a failed response (text unchanged), or an error text.
    virtual ::utils::Result<LlmResponse> process_text(std::string_view text, const config::LlmConfig& config,
                                                      const http::CancelFlag& cancel) const = 0;

    // As process_text; progress, when given, is released once the request
    // has finished, so its receiver sees the channel close.
    virtual ::utils::Result<LlmResponse> process_text_with_progress(
        std::string_view text, const config::LlmConfig& config, std::optional<progress::ProgressSender> progress,
        const http::CancelFlag& cancel) const = 0;
};

}  // namespace llm::provider

template <>
struct json::Record<llm::provider::LlmResponse> {
    using T = llm::provider::LlmResponse;
    static constexpr std::string_view expecting = "struct LlmResponse";
    static constexpr auto fields = std::tuple{
        json::field("success", &T::success),
        json::field("text", &T::text),
        json::field("error", &T::error),
        json::field("tokensUsed", &T::tokens_used),
    };
};
