#include "llm/providers/openai_compatible.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "json/write.h"
#include "llm/providers/policy.h"
#include "llm/utils.h"
#include "utils/text.h"

namespace llm::providers::openai_compatible {

namespace {

using provider::LlmResponse;

constexpr std::uint32_t kDefaultTokenCap = 1024;
// Without a configured maxTokens, other providers may answer up to this.
constexpr std::uint32_t kDefaultReplyLimit = 16384;
constexpr std::uint32_t kOllamaMinTokens = 100;
constexpr std::uint32_t kOllamaDefaultContext = 4096;
constexpr std::size_t kPreviewChars = 100;

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

const std::string& double_rule() {
    static const std::string rule = repeated("═", 63);
    return rule;
}

const std::string& single_rule() {
    static const std::string rule = repeated("─", 63);
    return rule;
}

std::string optional_text(const std::optional<std::uint32_t>& value) {
    return value ? fmt::format("Some({})", *value) : "None";
}

std::string_view without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

LlmResponse failed(std::string_view text, std::string error, std::optional<std::uint32_t> tokens = std::nullopt) {
    return {false, std::string(text), std::move(error), tokens};
}

// The last member of that name, or null (also when value is no object).
const json::Value* member(const json::Value* value, std::string_view key) {
    if (value == nullptr || !value->is_object()) return nullptr;
    const json::Value* found = nullptr;
    for (const json::Member& entry : value->as_object()) {
        if (entry.key == key) found = &entry.value;
    }
    return found;
}

const json::Value* first_element(const json::Value* value) {
    if (value == nullptr || !value->is_array() || value->as_array().empty()) return nullptr;
    return &value->as_array().front();
}

// Every object's members in ascending byte order of their keys.
json::Value sorted(json::Value value) {
    if (value.is_array()) {
        for (json::Value& element : value.as_array()) element = sorted(std::move(element));
    } else if (value.is_object()) {
        json::Object& members = value.as_object();
        for (json::Member& entry : members) entry.value = sorted(std::move(entry.value));
        std::stable_sort(members.begin(), members.end(),
                         [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    }
    return value;
}

json::Value message(std::string_view role, std::string content) {
    return json::Object{{"content", std::move(content), {}}, {"role", std::string(role), {}}};
}

std::chrono::milliseconds request_timeout(std::uint64_t seconds) {
    constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(seconds, kMaxSeconds)) *
                                     1000);
}

std::string ollama_keep_alive(const std::string& stored) {
    if (stored.empty()) return "5m";
    if (stored == "-1") return "87600h";
    return stored;
}

}  // namespace

OpenAiCompatibleProvider::OpenAiCompatibleProvider(config::ProviderMeta meta, config::LlmProviderInstance instance,
                                                   const CloudCredentialsSlot& credentials,
                                                   CheckTimeouts check_timeouts)
    : meta_(std::move(meta)), instance_(std::move(instance)), check_timeouts_(check_timeouts) {
    if (!is_cloud()) return;
    const CloudCredentialsSupplier* supplier = credentials.get();
    if (supplier == nullptr || !*supplier) return;
    if (std::optional<CloudCredentials> supplied = (*supplier)()) {
        instance_.base_url = std::move(supplied->base_url);
        instance_.api_key = std::move(supplied->token);
    }
}

std::vector<http::Header> OpenAiCompatibleProvider::auth_headers() const {
    if (!instance_.api_key) return {};
    switch (meta_.auth_type) {
        case config::AuthType::Bearer:
            return {{"Authorization", "Bearer " + *instance_.api_key}};
        case config::AuthType::XApiKey:
            return {{"x-api-key", *instance_.api_key}};
        case config::AuthType::None:
            break;
    }
    return {};
}

std::string OpenAiCompatibleProvider::masked(std::string text) const {
    if (!instance_.api_key || instance_.api_key->empty()) return text;
    const std::string& key = *instance_.api_key;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
        text.replace(at, key.size(), "***");
    }
    return text;
}

http::Request OpenAiCompatibleProvider::listing_request(const http::CancelFlag& cancel) const {
    http::Request request;
    std::string_view base = without_trailing_slashes(instance_.base_url);
    if (is_ollama()) {
        while (base.ends_with("/v1")) base.remove_suffix(3);
        request.url = std::string(base) + "/api/tags";
    } else {
        request.url = std::string(base) + "/models";
        request.headers = auth_headers();
    }
    request.connect_timeout = check_timeouts_.connect;
    request.timeout = check_timeouts_.total;
    request.cancel = cancel;
    return request;
}

::utils::Result<bool> OpenAiCompatibleProvider::health_check(const http::CancelFlag& cancel) const {
    if (is_cloud()) return instance_.api_key.has_value() && !instance_.api_key->empty();

    const http::Request request = listing_request(cancel);
    spdlog::info("[{}] Health check URL: {}", meta_.label, request.url);
    auto reply = http::send(request);
    if (!reply) return ::utils::fail(masked("连接失败: " + reply.error()));
    spdlog::info("[{}] Health check response status: {}", meta_.label, reply->status_text());
    return reply->success();
}

::utils::Result<std::vector<std::string>> OpenAiCompatibleProvider::list_models(const http::CancelFlag& cancel) const {
    if (is_cloud()) return std::vector<std::string>{std::string(kCloudDefaultModel)};

    const std::string& label = meta_.label;
    const http::Request request = listing_request(cancel);
    spdlog::info("[{}] List models URL: {}", label, request.url);
    auto sent = http::send(request);
    if (!sent) return ::utils::fail(masked("获取模型列表失败: " + sent.error()));
    const http::Response& reply = *sent;
    spdlog::info("[{}] List models response status: {}", label, reply.status_text());
    // An error status is a failure, so a refresh keeps the list it had.
    if (!reply.success()) {
        spdlog::warn("[{}] List models error: {}", label, masked(reply.body_error ? std::string() : reply.body));
        return ::utils::fail("获取模型列表失败: HTTP " + reply.status_text());
    }
    if (reply.body_error) return ::utils::fail(masked("解析响应失败: " + *reply.body_error));
    auto parsed = json::parse(reply.body);
    if (!parsed) return ::utils::fail("解析响应失败: " + parsed.error());

    const bool ollama = is_ollama();
    const json::Value* entries = member(&*parsed, ollama ? "models" : "data");
    std::vector<std::string> models;
    if (entries != nullptr && entries->is_array()) {
        for (const json::Value& entry : entries->as_array()) {
            const json::Value* name = member(&entry, ollama ? "name" : "id");
            if (name != nullptr && name->is_string()) models.push_back(name->as_string());
        }
    }
    spdlog::info("[{}] Parsed models: {}", label, utils::debug_list(models));
    return models;
}

::utils::Result<LlmResponse> OpenAiCompatibleProvider::process_text_with_progress(
    std::string_view text, const config::LlmConfig& config, std::optional<progress::ProgressSender> progress,
    const http::CancelFlag& cancel) const {
    auto result = process_text(text, config, cancel);
    progress.reset();
    return result;
}

::utils::Result<LlmResponse> OpenAiCompatibleProvider::process_text(std::string_view text,
                                                                    const config::LlmConfig& config,
                                                                    const http::CancelFlag& cancel) const {
    const std::string& label = meta_.label;
    const bool ollama = is_ollama();

    const std::size_t chars = ::utils::char_count(text);
    spdlog::info("[{}] 长度检查: char_count={}, context_limit={}, provider_id={}", label, chars,
                 optional_text(instance_.context_limit), meta_.id);
    if (!instance_.context_limit) {
        spdlog::info("[{}] context_limit 未设置，跳过长度检查", label);
    } else {
        const std::uint32_t limit = *instance_.context_limit;
        const std::uint32_t max_chars = limit / 2;
        spdlog::info("[{}] 长度判断: {} chars vs {} max_chars (limit={} tokens)", label, chars, max_chars, limit);
        if (chars > max_chars) {
            spdlog::warn("[{}] 文本过长 ({} chars > {} max_chars), 跳过 LLM 处理", label, chars, max_chars);
            return failed(text, fmt::format("CONTEXT_TOO_LONG:{}:{}:{}", chars, max_chars, limit));
        }
        spdlog::info("[{}] 长度检查通过，继续处理", label);
    }

    const std::string_view base = without_trailing_slashes(instance_.base_url);
    const std::string url = !ollama              ? std::string(base) + "/chat/completions"
                            : base.ends_with("/v1") ? std::string(base) + "/chat/completions"
                                                    : std::string(base) + "/v1/chat/completions";
    spdlog::info("[{}] Process text URL: {}", label, url);

    const std::string system_prompt = utils::migrate_prompt(config.system_prompt);
    if (system_prompt.empty()) {
        spdlog::info("[{}] No system prompt configured, returning original text", label);
        return LlmResponse{true, std::string(text), std::nullopt, std::nullopt};
    }
    std::string user_message = fmt::format("<content>\n{}\n</content>", text);
    // Prompts and dictated text go to the debug log only.
    spdlog::debug("{}", double_rule());
    spdlog::debug("[{}] 最终发送给LLM的提示词:", label);
    spdlog::debug("{}", single_rule());
    spdlog::debug("[System Prompt]:\n{}", system_prompt);
    spdlog::debug("{}", single_rule());
    spdlog::debug("[User Content]:\n{}", user_message);
    spdlog::debug("{}", double_rule());

    // Reply length: from the input size, within the configured bound.
    const std::uint64_t n = ::utils::char_count(system_prompt) + ::utils::char_count(user_message);
    const std::uint64_t computed = 5 * n;
    std::uint64_t max_tokens = 0;
    if (ollama) {
        const std::uint64_t wanted = std::max<std::uint64_t>(3 * n / 2, kOllamaMinTokens);
        max_tokens = std::min({wanted, std::uint64_t{instance_.context_limit.value_or(kOllamaDefaultContext)},
                               std::uint64_t{instance_.max_tokens.value_or(kDefaultTokenCap)}});
    } else {
        // A configured bound is kept even when it is small.
        max_tokens = std::min<std::uint64_t>(computed, instance_.max_tokens.value_or(kDefaultReplyLimit));
    }
    spdlog::info("[{}] 动态 max_tokens: input_chars={}, computed={}, final={}", label, n, computed, max_tokens);

    std::map<std::string, json::Value> body;
    body["model"] = config.provider.model;
    body["messages"] = json::Array{message("system", system_prompt), message("user", std::move(user_message))};
    body["max_tokens"] = json::Value::unsigned_integer(max_tokens);
    // Widened from 32 bits: a stored 0.3 goes out as 0.30000001192092896.
    body["temperature"] = std::isfinite(config.temperature)
                              ? json::Value(json::Float{static_cast<double>(config.temperature), false})
                              : json::Value(nullptr);
    if (ollama) {
        const std::uint32_t num_ctx = instance_.context_limit.value_or(kOllamaDefaultContext);
        const std::string keep_alive = ollama_keep_alive(instance_.keep_alive);
        spdlog::info("[{}] Ollama options: num_ctx={}, num_gpu={}, keep_alive={}", label, num_ctx, -1, keep_alive);
        body["options"] = json::Object{{"num_ctx", json::Value::unsigned_integer(num_ctx), {}},
                                       {"num_gpu", json::Value::integer(-1), {}}};
        body["keep_alive"] = keep_alive;
    }

    if (const auto protocol = policy::get_thinking_control_protocol(meta_.id)) {
        std::string added;
        for (json::Member& entry : policy::get_disabled_thinking_options(*protocol)) {
            if (!added.empty()) added += ", ";
            added += fmt::format("{}={}", entry.key, json::write_compact(entry.value));
            body.insert_or_assign(entry.key, std::move(entry.value));
        }
        spdlog::info("🔧 [{}] 禁用思考模式: protocol={}, 添加参数: [{}]", label, policy::protocol_name(*protocol),
                     added);
    } else {
        spdlog::debug("[{}] Provider {} 不需要思考模式控制（使用不同 API）", label, meta_.id);
    }

    json::Object members;
    for (auto& [key, value] : body) members.push_back({key, std::move(value), {}});
    const json::Value request_body = sorted(json::Value(std::move(members)));
    spdlog::debug("[{}] Full request body: {}", label, json::write_pretty(request_body));

    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    for (http::Header& header : auth_headers()) request.headers.push_back(std::move(header));
    request.body = json::write_compact(request_body);
    request.timeout = request_timeout(config.provider.timeout_secs);
    request.cancel = cancel;

    auto sent = http::send(request);
    if (!sent) return ::utils::fail(masked("请求失败: " + sent.error()));
    const http::Response& reply = *sent;
    if (!reply.success()) {
        const std::string error_body = reply.body_error ? std::string() : reply.body;
        if (is_cloud() && (reply.status == 402 || error_body.find("quota_exceeded") != std::string::npos)) {
            return ::utils::fail(std::string(kCloudQuotaExhausted));
        }
        if (is_cloud() && reply.status == 401) return ::utils::fail(std::string(kCloudLoginExpired));
        return ::utils::fail(masked("API 错误: " + error_body));
    }
    if (reply.body_error) return ::utils::fail(masked("解析响应失败: " + *reply.body_error));
    auto parsed = json::parse(reply.body);
    if (!parsed) return ::utils::fail(masked("解析响应失败: " + parsed.error()));
    spdlog::debug("[{}] API response JSON: {}", label, masked(json::write_pretty(*parsed)));

    const json::Value* choice = first_element(member(&*parsed, "choices"));
    const json::Value* reply_message = member(choice, "message");
    const json::Value* reasoning = member(reply_message, "reasoning_content");
    if (reasoning != nullptr && reasoning->is_string() && !reasoning->as_string().empty()) {
        const std::string& thinking = reasoning->as_string();
        spdlog::warn("⚠️ [{}] 检测到思考内容! 禁用思考策略可能未生效。reasoning_content 长度: {}", label,
                     thinking.size());
        spdlog::debug("[{}] reasoning_content 预览: {}", label,
                      std::string(::utils::first_chars(masked(thinking), kPreviewChars)));
    } else {
        spdlog::debug("✓ [{}] 未检测到思考内容，禁用思考策略可能已生效", label);
    }

    const json::Value* content = member(reply_message, "content");
    if (content == nullptr || !content->is_string()) return ::utils::fail("无法提取响应文本");
    std::string_view result_text = content->as_string();
    spdlog::info("[{}] Extracted result_text length: {}", label, result_text.size());
    spdlog::debug("[{}] content preview: {}", label,
                  std::string(::utils::first_chars(masked(std::string(result_text)), kPreviewChars)));
    while (result_text.ends_with('\n')) result_text.remove_suffix(1);
    spdlog::info("[{}] Final trimmed_text length: {}", label, result_text.size());

    std::optional<std::uint32_t> tokens_used;
    const json::Value* total_tokens = member(member(&*parsed, "usage"), "total_tokens");
    if (total_tokens != nullptr && total_tokens->is_unsigned()) {
        tokens_used = static_cast<std::uint32_t>(total_tokens->as_unsigned());
    }

    // A cut-off or empty answer never replaces the dictation.
    const json::Value* finish_reason = member(choice, "finish_reason");
    if (finish_reason != nullptr && finish_reason->is_string() && finish_reason->as_string() == "length") {
        spdlog::warn("[{}] 回复达到 max_tokens={} 被截断，保留原文", label, max_tokens);
        return failed(text, std::string(kTruncatedReply), tokens_used);
    }
    if (result_text.empty()) {
        spdlog::warn("[{}] 回复为空，保留原文", label);
        return failed(text, std::string(kEmptyReply), tokens_used);
    }
    return LlmResponse{true, std::string(result_text), std::nullopt, tokens_used};
}

}  // namespace llm::providers::openai_compatible
