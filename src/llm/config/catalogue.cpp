/*
 * Builds the provider table afresh on each call and looks rows up in it by id. Callers own what
 * they receive, so changing a returned row does not affect later calls.
 */
#include "llm/config/catalogue.h"

#include "llm/config/provider.h"

namespace llm::config {

namespace {

// The base has no trailing "/", so the path brings its own; a base ending in one would give a
// double slash.
std::string cloud_base_url() { return std::string(default_cloud_api_base()) + "/v1/llm"; }

}  // namespace

std::vector<ProviderMeta> get_provider_meta_list() {
    // Rows are filled by position in ProviderMeta's field order. The two flags after the address
    // are allow_base_url_edit and requires_api_key; swapping them still compiles. "custom" has an
    // empty address and demands no key, yet its auth type is Bearer.
    return {
        {"tiloma", "Tiloma Cloud", "☁️", cloud_base_url(), false, false, AuthType::Bearer, true,
         "Sign in to Tiloma to use the built-in cloud model (no API key needed)"},
        {"ollama", "Ollama", "🦙", std::string(kOllamaBaseUrl), true, false, AuthType::None, true,
         "Local LLM, no API key required, supports many open-source models"},
        {"openai", "OpenAI", "🟢", "https://api.openai.com/v1", false, true, AuthType::Bearer, true,
         "GPT-4, GPT-3.5 and other cloud models"},
        {"deepseek", "DeepSeek", "🔮", "https://api.deepseek.com/v1", false, true, AuthType::Bearer, true,
         "High-performance model with excellent Chinese support"},
        {"gemini", "Gemini", "💎", "https://generativelanguage.googleapis.com/v1beta/openai", false, true, AuthType::Bearer, true,
         "Google multimodal models"},
        {"glm", "GLM", "🧠", "https://open.bigmodel.cn/api/paas/v4", false, true, AuthType::Bearer, true,
         "Zhipu AI GLM series models"},
        {"minimax", "Minimax", "🚀", "https://api.minimaxi.com/v1", false, true, AuthType::Bearer, true,
         "Hailuo AI large language models"},
        {"kimi", "Kimi", "🌙", "https://api.moonshot.cn/v1", false, true, AuthType::Bearer, true,
         "Moonshot AI with long context window"},
        {"qwen", "Qwen", "🤖", "https://dashscope.aliyuncs.com/compatible-mode/v1", false, true, AuthType::Bearer, true,
         "Alibaba Cloud Qwen series models"},
        {"claude", "Claude", "🟣", "https://api.anthropic.com/v1", false, true, AuthType::XApiKey, true,
         "Anthropic Claude models"},
        {"groq", "Groq", "⚡", "https://api.groq.com/openai/v1", false, true, AuthType::Bearer, true,
         "High-speed inference platform"},
        {"openrouter", "OpenRouter", "🔀", "https://openrouter.ai/api/v1", false, true, AuthType::Bearer, false,
         "Multi-model aggregation platform"},
        {"cerebras", "Cerebras", "🎯", "https://api.cerebras.ai/v1", false, true, AuthType::Bearer, false,
         "Ultra-fast inference"},
        {"yi", "Yi", "🌟", "https://api.lingyiwanwu.com/v1", false, true, AuthType::Bearer, false,
         "01.AI Yi series models"},
        {"custom", "Custom", "⚙️", "", true, false, AuthType::Bearer, false,
         "Custom API endpoint"},
    };
}

std::optional<ProviderMeta> find_provider_meta(std::string_view id) {
    for (ProviderMeta& row : get_provider_meta_list()) {
        // The list is a temporary that lives until the loop ends, so the row can be moved out
        // instead of copied. The match is case-sensitive: "openai" is found, "OpenAI" is not.
        if (row.id == id) return std::move(row);
    }
    return std::nullopt;
}

}  // namespace llm::config
