/*
 * Runs an HTTP chat client against a local fake server and checks both directions: the exact
 * request that goes out and how each reply, refusal or failure comes back. A test picks a provider
 * row by id, builds an instance pointing at the fixture's server, sets the canned reply if the
 * default does not suit, makes the call and then reads the last recorded request. The server's
 * request list grows for the whole test, so a check that nothing was sent compares its size before
 * and after the call. Outcomes have two layers: a failed Result for transport, status and parse
 * failures, and an ok Result whose success flag is false when the text itself was refused or the
 * reply was unusable.
 */
#include "llm/providers/openai_compatible.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "llm/service.h"
#include "src/llm/providers/key_headers.h"
#include "support/http_server.h"
#include "support/spdlog_capture.h"

namespace {

using llm::CloudCredentials;
using llm::CloudCredentialsSlot;
using llm::config::LlmConfig;
using llm::config::LlmProviderInstance;
using llm::provider::LlmResponse;
using llm::providers::openai_compatible::OpenAiCompatibleProvider;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

// A function-local static, so the reference stays valid for the whole run and can serve as a
// default argument for any provider, however long that provider lives.
const CloudCredentialsSlot& empty_slot() {
    static const CloudCredentialsSlot slot;
    return slot;
}

// The defaults feed into expected values elsewhere. The two-character prompt, the two-character
// text "hi" and the 21 characters of wrapping make 25, from which the max_tokens values in the
// exact-bytes test follow. Changing the prompt's length here changes those numbers.
LlmConfig enabled_config(std::string system_prompt = "润色", float temperature = 0.3f) {
    LlmConfig config;
    config.enabled = true;
    config.provider.model = "m";
    config.provider.timeout_secs = 30;
    config.system_prompt = std::move(system_prompt);
    config.temperature = temperature;
    return config;
}

// A chat reply whose message content is the given JSON text.
HttpResponse chat_reply(std::string content_json, std::string extra_choice = R"("finish_reason":"stop")",
                        std::string usage = R"({"total_tokens":7})") {
    // The arguments are spliced in as raw JSON, so a string content must bring its own quotes:
    // passing "好" with its quotes yields "content":"好". A comma always precedes extra_choice, so
    // it has to be a complete member and cannot be empty.
    return HttpResponse{.headers = {{"Content-Type", "application/json"}},
                        .body = R"({"choices":[{"message":{"role":"assistant","content":)" + content_json + "}," +
                                extra_choice + R"(}],"usage":)" + usage + "}"};
}

// The count is in pieces, not bytes. Repeating a Chinese character 30 times gives 30 characters
// but 90 bytes in UTF-8, which lets the size tests tell a character count from a byte count.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A fake OpenAI-/Ollama-compatible server answering every request with `reply`.
class ClientTest : public ::testing::Test {
protected:
    // The path is appended to the fake server's address. A key of nullopt means that no key is
    // stored, which is distinct from an empty string. The meta_id stays "x" whichever row a test
    // uses, so the behaviour under test comes from the row looked up in provider().
    LlmProviderInstance instance_at(const std::string& path, std::optional<std::string> key = std::nullopt) const {
        LlmProviderInstance instance;
        instance.meta_id = "x";
        instance.enabled = true;
        instance.base_url = server.url(path);
        instance.api_key = std::move(key);
        return instance;
    }

    OpenAiCompatibleProvider provider(const std::string& id, LlmProviderInstance instance,
                                      const CloudCredentialsSlot& slot = empty_slot()) const {
        // The lookup is checked with EXPECT because gtest's ASSERT macros cannot be used in a
        // function that returns a value. An unknown id therefore marks the test as failed and
        // carries on with a default row instead of dereferencing an empty optional.
        auto row = llm::config::find_provider_meta(id);
        EXPECT_TRUE(row.has_value()) << id;
        return OpenAiCompatibleProvider(row.value_or(llm::config::ProviderMeta{}), std::move(instance), slot);
    }

    utils::Result<LlmResponse> polish(const std::string& id, LlmProviderInstance instance,
                                      const LlmConfig& config = enabled_config(), std::string_view text = "hi",
                                      const CloudCredentialsSlot& slot = empty_slot()) const {
        // The provider is a temporary that lives only for this one call, so nothing carries over
        // between two calls of polish except the server's request list. The last argument is the
        // cancel flag, left empty here; the cancellation test calls process_text directly to pass
        // one.
        return provider(id, std::move(instance), slot).process_text(text, config, {});
    }

    // The request the last call sent, read as JSON.
    json::Value last_body() const {
        const auto requests = server.requests();
        // With no request recorded, or a body that does not parse, the result is a JSON null
        // rather than a crash on back() or on a failed parse.
        if (requests.empty()) return nullptr;
        auto parsed = json::parse(requests.back().body);
        return parsed ? *parsed : json::Value();
    }

    std::uint64_t sent_max_tokens() const {
        const json::Value body = last_body();
        for (const json::Member& member : body.as_object()) {
            if (member.key == "max_tokens") return member.value.as_unsigned();
        }
        // Zero stands for a request without the max_tokens member. No case expects 0, so a member
        // that is not sent shows up as a mismatch.
        return 0;
    }

    // The handler captures this and reads the member anew for each request, so a test changes the
    // answer by assigning to it. No lock guards it, so assign only while no request is in flight.
    // It is declared before the server so that it is constructed first and destroyed last.
    HttpResponse reply = chat_reply(R"("好")");
    HttpServer server{[this](const HttpRequest&) { return reply; }, 1000};
};

// Bodies are compared as whole strings, so member order and number formatting count too. Members
// appear in alphabetical order at each level, for example content before role.
TEST_F(ClientTest, SendsExactBytesPerProviderKind) {
    struct Case {
        const char* id;
        float temperature;
        std::string body;
    };
    const std::string messages =
        R"("messages":[{"content":"润色","role":"system"},{"content":"<content>\nhi\n</content>","role":"user"}],)";
    // The token limit comes from 25 counted characters: five times that is 125, while the Ollama
    // row's smaller product is raised to 100. Temperatures are floats widened to double, hence
    // 0.3f printing as 0.30000001192092896. JSON has no NaN, so that value is sent as null.
    const Case cases[] = {
        {"openai", 0.3f,
         R"({"max_tokens":125,)" + messages + R"("model":"m","reasoning_effort":"none","temperature":0.30000001192092896})"},
        {"ollama", 0.3f,
         R"({"keep_alive":"5m","max_tokens":100,)" + messages +
             R"("model":"m","options":{"num_ctx":4096,"num_gpu":-1},"reasoning_effort":"none","temperature":0.30000001192092896})"},
        {"kimi", 0.7f,
         R"({"max_tokens":125,)" + messages + R"("model":"m","temperature":0.699999988079071,"thinking":{"type":"disabled"}})"},
        {"qwen", 1.0f,
         R"({"enable_thinking":false,"max_tokens":125,)" + messages + R"("model":"m","temperature":1.0})"},
        {"claude", std::numeric_limits<float>::quiet_NaN(),
         R"({"max_tokens":125,)" + messages + R"("model":"m","temperature":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Each row gets its own way of switching thinking off: reasoning_effort, a thinking
        // object, enable_thinking, or no member at all for the claude row.
        const auto result = polish(c.id, instance_at("/v1"), enabled_config("润色", c.temperature));
        ASSERT_TRUE(result.ok()) << result.error();
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().method, "POST");
        EXPECT_EQ(requests.back().body, c.body);
        // The header lookup returns a pointer that is null when the header is absent, so this
        // check has to stop the test before the next line dereferences it.
        ASSERT_NE(requests.back().header("Content-Type"), nullptr);
        EXPECT_EQ(*requests.back().header("Content-Type"), "application/json");
    }
}

TEST_F(ClientTest, LogsTheThinkingSwitchItAdds) {
    test_support::CapturedLogger log;
    ASSERT_TRUE(polish("kimi", instance_at("/v1")).ok());
    EXPECT_TRUE(log.has(spdlog::level::info,
                        R"(🔧 [Kimi] 禁用思考模式: protocol=ThinkingObject, 添加参数: [thinking={"type":"disabled"}])"));
    // This row has no thinking switch. The client says so at debug level and adds no member to the
    // body, which the count of four below confirms.
    ASSERT_TRUE(polish("gemini", instance_at("/v1")).ok());
    EXPECT_TRUE(log.has(spdlog::level::debug, "[Gemini] Provider gemini 不需要思考模式控制（使用不同 API）"));
    EXPECT_EQ(last_body().as_object().size(), 4u);  // max_tokens, messages, model, temperature
}

// Trailing slashes are dropped before the chat path is added. The ollama row also gets /v1 when
// the base does not already end in it, so "/api/" becomes /api/v1 while "/v1/" is not doubled. The
// custom row takes its base as given. The ollama row sends no key even when one is stored, and the
// claude row sends the bare key without "Bearer".
TEST_F(ClientTest, BuildsTheUrlAndTheKeyHeaderFromTheRow) {
    struct Case {
        const char* id;
        const char* base;  // after the server's address
        std::optional<std::string> key;
        const char* path;
        const char* header;  // the one key header expected, or null for none
        const char* value;
    };
    const Case cases[] = {
        {"ollama", "", "k", "/v1/chat/completions", nullptr, nullptr},
        {"ollama", "/v1/", std::nullopt, "/v1/chat/completions", nullptr, nullptr},
        {"ollama", "/api/", std::nullopt, "/api/v1/chat/completions", nullptr, nullptr},
        {"openai", "/v1//", "sk", "/v1/chat/completions", "Authorization", "Bearer sk"},
        {"custom", "/api", std::nullopt, "/api/chat/completions", nullptr, nullptr},
        {"custom", "", "c", "/chat/completions", "Authorization", "Bearer c"},
        {"claude", "/v1", "ck", "/v1/chat/completions", "x-api-key", "ck"},
        {"claude", "/v1", std::nullopt, "/v1/chat/completions", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + c.base);
        ASSERT_TRUE(polish(c.id, instance_at(c.base, c.key)).ok());
        const HttpRequest request = server.requests().back();
        EXPECT_EQ(request.path, c.path);
        test_support::expect_key_header(request, c.header, c.value);
    }
}

// The stored instance and the supplied credentials use different paths and tokens, so the request
// shows which source won. Credentials replace address and token as a pair: when they hold no
// token, the stored key is not used as a substitute. Only an unset slot or a supplier that returns
// nullopt falls back to the stored pair.
TEST_F(ClientTest, TheCloudRowTakesAddressAndTokenFromTheCredentials) {
    struct Case {
        const char* what;
        bool slot_set;
        std::optional<CloudCredentials> supplied;
        const char* path;
        const char* authorization;  // null: none sent
    };
    const std::string cloud = server.url("/cloud/v1/llm");
    const Case cases[] = {
        {"signed in", true, CloudCredentials{cloud, "tok"}, "/cloud/v1/llm/chat/completions", "Bearer tok"},
        {"signed out: the stored key goes too", true, CloudCredentials{cloud, std::nullopt},
         "/cloud/v1/llm/chat/completions", nullptr},
        {"supplier yields nothing", true, std::nullopt, "/stored/chat/completions", "Bearer stale"},
        {"slot empty", false, std::nullopt, "/stored/chat/completions", "Bearer stale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh slot per case keeps one case's supplier from leaking into the next. It is
        // declared ahead of the call and outlives it, which matters because the supplier captures
        // the loop's case by reference.
        CloudCredentialsSlot slot;
        if (c.slot_set) {
            ASSERT_TRUE(slot.set([&] { return c.supplied; }));
        }
        ASSERT_TRUE(polish("tiloma", instance_at("/stored", "stale"), enabled_config(), "hi", slot).ok());
        // The request is kept as a local copy because the header pointer taken from it below must
        // stay valid through the checks.
        const HttpRequest request = server.requests().back();
        EXPECT_EQ(request.path, c.path);
        const std::string* sent = request.header("Authorization");
        if (c.authorization == nullptr) {
            EXPECT_EQ(sent, nullptr);
        } else {
            ASSERT_NE(sent, nullptr);
            EXPECT_EQ(*sent, c.authorization);
        }
    }
}

TEST_F(ClientTest, SizesTheReplyFromTheInput) {
    struct Case {
        const char* what;
        const char* id;
        std::size_t prompt_chars;
        std::size_t text_chars;
        std::optional<std::uint32_t> max_tokens;
        std::optional<std::uint32_t> context_limit;
        std::uint64_t sent;
    };
    // n = prompt + text + 21 (the <content> wrapping)
    const Case cases[] = {
        {"n 61", "openai", 10, 30, std::nullopt, std::nullopt, 305},
        {"n 61, raised to 100", "ollama", 10, 30, std::nullopt, std::nullopt, 100},
        {"n 10000, cap 32000", "openai", 10, 9969, 32000, std::nullopt, 32000},
        {"n 10000, a configured cap below the rule is kept", "openai", 10, 9969, 2048, std::nullopt, 2048},
        {"n 10000, no cap", "openai", 10, 9969, std::nullopt, std::nullopt, 16384},
        {"n 1500, context 8192", "ollama", 500, 979, 4096, 8192, 2250},
        {"n 1500, capped by context 2048", "ollama", 500, 979, 4096, 2048, 2048},
        {"n 10000, Ollama defaults", "ollama", 10, 9969, std::nullopt, std::nullopt, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LlmProviderInstance instance = instance_at("/v1");
        instance.max_tokens = c.max_tokens;
        // The last case sends 9969 characters with no context limit and still succeeds. The
        // default num_ctx of 4096 thus does not take part in the length refusal, which applies to
        // a configured limit.
        instance.context_limit = c.context_limit;
        const std::string text = repeat("字", c.text_chars);
        const auto result = polish(c.id, instance, enabled_config(repeat("p", c.prompt_chars)), text);
        ASSERT_TRUE(result.ok()) << result.error();
        // A refused text also gives an ok Result but sends nothing. Without this check,
        // sent_max_tokens() would read the previous case's request and report a misleading number.
        ASSERT_TRUE(result->success) << result->error.value_or("");
        EXPECT_EQ(sent_max_tokens(), c.sent);
    }
}

TEST_F(ClientTest, OllamaOptionsFollowTheInstance) {
    struct Case {
        const char* keep_alive;
        std::optional<std::uint32_t> context_limit;
        const char* options;
    };
    // An empty keep_alive falls back to 5m and "-1" becomes 87600h, which is 3650 days; other
    // durations such as 30m pass through unchanged.
    const Case cases[] = {
        {"", std::nullopt, R"("keep_alive":"5m")"},
        {"-1", std::nullopt, R"("keep_alive":"87600h")"},
        {"30m", 8192, R"("keep_alive":"30m")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep_alive);
        LlmProviderInstance instance = instance_at("/v1");
        instance.keep_alive = c.keep_alive;
        instance.context_limit = c.context_limit;
        ASSERT_TRUE(polish("ollama", instance).ok());
        const std::string body = server.requests().back().body;
        EXPECT_NE(body.find(c.options), std::string::npos) << body;
        // num_ctx is the instance's context limit, or 4096 when none is set.
        const std::string num_ctx = "\"num_ctx\":" + std::to_string(c.context_limit.value_or(4096));
        EXPECT_NE(body.find(num_ctx), std::string::npos) << body;
    }
}

// The limit is halved with integer division and compared with the text's character count. For 8192
// the half is 4096, so 4096 characters pass and 4097 do not. For 1 the half is 0, so one character
// is refused but an empty text still goes out. The error carries count, half and limit, in that
// order.
TEST_F(ClientTest, ATextLongerThanHalfTheContextIsRefusedWithoutARequest) {
    struct Case {
        std::uint32_t limit;
        std::size_t chars;
        const char* prompt;
        std::optional<std::string> error;  // none: sent
    };
    const Case cases[] = {
        {8192, 4096, "润色", std::nullopt},
        {8192, 4097, "润色", "CONTEXT_TOO_LONG:4097:4096:8192"},
        {8192, 4097, "{text}", "CONTEXT_TOO_LONG:4097:4096:8192"},  // checked before the prompt
        {1, 1, "润色", "CONTEXT_TOO_LONG:1:0:1"},
        {1, 0, "润色", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.chars));
        LlmProviderInstance instance = instance_at("/v1");
        instance.context_limit = c.limit;
        const std::string text = repeat("文", c.chars);
        const std::size_t before = server.requests().size();
        // A new capture per case, so that a line logged by an earlier case cannot satisfy the
        // check. The length line is expected whether or not the text is then refused.
        test_support::CapturedLogger log;
        const auto result = polish("openai", instance, enabled_config(c.prompt), text);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_TRUE(log.has(spdlog::level::info,
                            "[OpenAI] 长度检查: char_count=" + std::to_string(c.chars) + ", context_limit=Some(" +
                                std::to_string(c.limit) + "), provider_id=openai"));
        if (c.error) {
            // The refusal hands the input text back unchanged with success set to false, so a
            // caller still has something to use.
            EXPECT_EQ(*result, (LlmResponse{false, text, c.error, std::nullopt}));
            EXPECT_EQ(server.requests().size(), before);
        } else {
            EXPECT_TRUE(result->success);
            EXPECT_EQ(server.requests().size(), before + 1);
        }
    }
}

TEST_F(ClientTest, AnEmptySystemPromptReturnsTheTextWithoutARequest) {
    struct Case {
        const char* prompt;
        bool sent;
    };
    // Once the {text} placeholder is removed, surrounding blanks no longer count, so "  {text} \n"
    // ends up empty and skips the request. A prompt without the placeholder is not trimmed, which
    // is why three blanks are sent.
    const Case cases[] = {{"", false}, {"{text}", false}, {"  {text} \n", false}, {"   ", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt);
        const std::size_t before = server.requests().size();
        const auto result = polish("openai", instance_at("/v1"), enabled_config(c.prompt), "原文");
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(server.requests().size(), before + (c.sent ? 1 : 0));
        if (!c.sent) {
            EXPECT_EQ(*result, (LlmResponse{true, "原文", std::nullopt, std::nullopt}));
        }
    }
    // A prompt of blanks goes out as it stands.
    EXPECT_NE(server.requests().back().body.find(R"({"content":"   ","role":"system"})"), std::string::npos);
}

TEST_F(ClientTest, ReadsTheReply) {
    struct Case {
        const char* what;
        HttpResponse reply;
        LlmResponse expected;
    };
    // Only line feeds at the end are removed: "  x \r\n" keeps its leading spaces and its carriage
    // return. A token count that is not a non-negative integer is dropped without failing the
    // reply. An empty or cut-off reply returns the input text rather than the partial one, yet
    // still reports its 7 tokens. A reply without finish_reason counts as complete.
    const Case cases[] = {
        {"trailing line feeds go", chat_reply(R"("好的\n\n")"), {true, "好的", std::nullopt, 7}},
        {"spaces and carriage returns stay", chat_reply(R"("  x \r\n")"), {true, "  x \r", std::nullopt, 7}},
        {"fractional tokens", chat_reply(R"("a")", R"("finish_reason":"stop")", R"({"total_tokens":12.5})"),
         {true, "a", std::nullopt, std::nullopt}},
        {"negative tokens", chat_reply(R"("a")", R"("finish_reason":"stop")", R"({"total_tokens":-3})"),
         {true, "a", std::nullopt, std::nullopt}},
        {"no usage", HttpResponse{.body = R"({"choices":[{"message":{"content":"a"}}]})"},
         {true, "a", std::nullopt, std::nullopt}},
        {"empty reply", chat_reply(R"("")"),
         {false, "原文", std::string(llm::providers::openai_compatible::kEmptyReply), 7}},
        {"only line feeds", chat_reply(R"("\n\n")"),
         {false, "原文", std::string(llm::providers::openai_compatible::kEmptyReply), 7}},
        {"cut off at max_tokens", chat_reply(R"("半句")", R"("finish_reason":"length")"),
         {false, "原文", std::string(llm::providers::openai_compatible::kTruncatedReply), 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reply = c.reply;
        const auto result = polish("openai", instance_at("/v1"), enabled_config(), "原文");
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(*result, c.expected);
    }
}

TEST_F(ClientTest, MapsEveryFailureToItsText) {
    struct Case {
        const char* what;
        const char* id;
        HttpResponse reply;
        std::string error;  // exact, or a prefix when it ends in ": "
    };
    using llm::providers::openai_compatible::kCloudLoginExpired;
    using llm::providers::openai_compatible::kCloudQuotaExhausted;
    // For the cloud row, quota_exceeded in the body outranks the status, so a 401 that carries it
    // reports the quota and not the login; it is recognised in JSON and in plain text alike. Other
    // rows put the body after a fixed prefix for the same statuses. After a 2xx head, a broken or
    // non-JSON body is a parse failure, and reasoning_content never stands in for null content.
    const Case cases[] = {
        {"cloud 401", "tiloma", HttpResponse{.status = 401, .reason = "Unauthorized", .body = "{}"},
         std::string(kCloudLoginExpired)},
        {"cloud 402", "tiloma", HttpResponse{.status = 402, .reason = "Payment Required"},
         std::string(kCloudQuotaExhausted)},
        {"cloud 401 with quota_exceeded", "tiloma",
         HttpResponse{.status = 401, .reason = "Unauthorized", .body = R"({"error":"quota_exceeded"})"},
         std::string(kCloudQuotaExhausted)},
        {"cloud 429 with quota_exceeded", "tiloma",
         HttpResponse{.status = 429, .reason = "Too Many Requests", .body = "quota_exceeded"},
         std::string(kCloudQuotaExhausted)},
        {"cloud 403", "tiloma", HttpResponse{.status = 403, .reason = "Forbidden", .body = "no"}, "API 错误: no"},
        {"other 401", "openai", HttpResponse{.status = 401, .reason = "Unauthorized", .body = "bad key"},
         "API 错误: bad key"},
        {"other 402", "openai", HttpResponse{.status = 402, .reason = "Payment Required", .body = "pay"},
         "API 错误: pay"},
        {"404 body", "openai",
         HttpResponse{.status = 404, .reason = "Not Found", .body = R"({"error":"model not found"})"},
         R"(API 错误: {"error":"model not found"})"},
        {"500 without body", "openai", HttpResponse{.status = 500, .reason = "Internal Server Error"}, "API 错误: "},
        {"non-JSON 2xx", "openai", HttpResponse{.body = "<html>busy</html>"}, "解析响应失败: "},
        {"content null with reasoning_content", "openai",
         HttpResponse{.body = R"({"choices":[{"message":{"content":null,"reasoning_content":"想一想"}}]})"},
         "无法提取响应文本"},
        {"no choices", "openai", HttpResponse{.body = R"({"choices":[]})"}, "无法提取响应文本"},
        {"numeric content", "openai", HttpResponse{.body = R"({"choices":[{"message":{"content":5}}]})"},
         "无法提取响应文本"},
        {"body cut off", "openai", HttpResponse{.body = std::string(50, ' '), .send_limit = 5}, "解析响应失败: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reply = c.reply;
        // The default slot is empty, so the cloud row uses the instance's own address and reaches
        // the fake server here too.
        const auto result = polish(c.id, instance_at("/v1"));
        ASSERT_FALSE(result.ok());
        // The API prefix is left out because a 500 without a body yields exactly "API 错误: ", which
        // ends like a prefix but must match in full. The other texts ending this way have to be
        // followed by some detail, hence the size check.
        if (c.error.ends_with(": ") && !c.error.starts_with("API")) {
            EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
            EXPECT_GT(result.error().size(), c.error.size());
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST_F(ClientTest, WarnsWhenTheModelStillThinks) {
    reply = HttpResponse{.body = R"({"choices":[{"message":{"content":"好","reasoning_content":"嗯"}}]})"};
    test_support::CapturedLogger log;
    ASSERT_TRUE(polish("deepseek", instance_at("/v1")).ok());
    // The logged length is in bytes: the single character 嗯 takes 3 bytes in UTF-8. The length
    // check before sending counts characters instead.
    EXPECT_TRUE(log.has(spdlog::level::warn,
                        "⚠️ [DeepSeek] 检测到思考内容! 禁用思考策略可能未生效。reasoning_content 长度: 3"));
}

TEST_F(ClientTest, TransportFailuresAreRequestFailures) {
    struct Case {
        const char* what;
        std::string base;
        const char* contains;
    };
    const std::string closed = test_support::closed_url("/v1");
    // The fragments leave out the first letter so that they match whether the transport's message
    // capitalises the word or not.
    const Case cases[] = {
        {"empty base", "", "URL"},
        {"nobody listening", closed, "onnect"},
        {"not http", "file:///tmp", "rotocol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LlmProviderInstance instance = instance_at("/v1");
        instance.base_url = c.base;
        const auto result = polish("custom", instance);
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().starts_with("请求失败: ")) << result.error();
        EXPECT_NE(result.error().find(c.contains), std::string::npos) << result.error();
    }
}

TEST_F(ClientTest, AServerThatNeverAnswersEndsAtTheTimeOut) {
    struct Case {
        const char* what;
        HttpResponse reply;
        const char* prefix;
    };
    // The point at which the server goes quiet decides the error text. Before the head arrives it
    // is a request failure; once the head is in, the unfinished body counts as a parse failure.
    // Both must still mention the time-out.
    const Case cases[] = {
        {"no head", HttpResponse{.stall = true}, "请求失败: "},
        {"head, then nothing", HttpResponse{.body = std::string(40, ' '), .send_limit = 4, .hold_after_body = true},
         "解析响应失败: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reply = c.reply;
        LlmConfig config = enabled_config();
        // One second keeps the test short, as each case has to wait out the full time-out.
        config.provider.timeout_secs = 1;
        const auto result = polish("openai", instance_at("/v1"), config);
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
        EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
    }
}

TEST_F(ClientTest, ASelfSignedServerIsRefused) {
    // The handler would give a valid reply, so the call can fail only because the certificate is
    // refused. The empty request list at the end shows that the connection ended before any HTTP
    // request, and with it the text, was sent.
    HttpServer tls([](const HttpRequest&) { return chat_reply(R"("好")"); }, 8, test_support::Transport::tls);
    LlmProviderInstance instance = instance_at("/v1");
    instance.base_url = tls.url("/v1");
    const auto result = polish("openai", instance);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("请求失败: ")) << result.error();
    EXPECT_NE(result.error().find("certificate"), std::string::npos) << result.error();
    EXPECT_TRUE(tls.requests().empty());
}

TEST_F(ClientTest, NoLogLineOrErrorHoldsTheKeyAndTextStaysInTheDebugLog) {
    const std::string key = "sk-secret-4711";
    const std::string text = "口述的机密内容";
    // The capture starts before the first call, so the lines of the three chat calls and the
    // health check are all searched below.
    test_support::CapturedLogger log;
    std::vector<std::string> errors;
    // Servers that echo the key back, in an error and in a reply.
    reply = HttpResponse{.status = 401, .reason = "Unauthorized", .body = "invalid key " + key};
    errors.push_back(polish("openai", instance_at("/v1", key), enabled_config(), text).error());
    reply = chat_reply("\"" + key + "\"");
    ASSERT_TRUE(polish("openai", instance_at("/v1", key), enabled_config(), text).ok());
    reply = HttpResponse{.body = "not json " + key};
    errors.push_back(polish("claude", instance_at("/v1", key), enabled_config(), text).error());
    (void)provider("openai", instance_at("/v1", key)).health_check({});

    // The server's message is kept, with only the key inside it replaced by ***.
    EXPECT_EQ(errors[0], "API 错误: invalid key ***");
    for (const std::string& error : errors) EXPECT_EQ(error.find(key), std::string::npos) << error;
    // Without this check the loop below would pass on an empty log and prove nothing.
    ASSERT_FALSE(log.lines().empty());
    for (const auto& [level, line] : log.lines()) {
        EXPECT_EQ(line.find(key), std::string::npos) << line;
        if (line.find(text) != std::string::npos) {
            EXPECT_EQ(level, spdlog::level::debug) << line;
        }
    }
}

TEST_F(ClientTest, HealthCheckByProviderKind) {
    struct Case {
        const char* what;
        const char* id;
        const char* base;
        std::optional<std::string> key;
        int status;
        bool reachable;
        const char* path;  // null: no request
        const char* header;
    };
    // The ollama row removes each trailing /v1 before adding /api/tags, so "/x/v1/v1" gives
    // /x/api/tags. Other rows list models with their usual key header. The cloud row sends nothing
    // and answers from the stored token alone, where an empty token counts as signed out. A 401 is
    // a valid answer of false, not an error.
    const Case cases[] = {
        {"ollama drops /v1", "ollama", "/v1/", "k", 200, true, "/api/tags", nullptr},
        {"ollama drops every /v1", "ollama", "/x/v1/v1", std::nullopt, 200, true, "/x/api/tags", nullptr},
        {"model list with the key", "openai", "/v1/", "k", 200, true, "/v1/models", "Authorization"},
        {"refused key", "openai", "/v1", "k", 401, false, "/v1/models", "Authorization"},
        {"x-api-key row", "claude", "/v1", "k", 200, true, "/v1/models", "x-api-key"},
        {"cloud with a token", "tiloma", "/v1", "tok", 200, true, nullptr, nullptr},
        {"cloud with an empty token", "tiloma", "/v1", "", 200, false, nullptr, nullptr},
        {"cloud signed out", "tiloma", "/v1", std::nullopt, 200, false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reply = HttpResponse{.status = c.status, .reason = "Whatever"};
        const std::size_t before = server.requests().size();
        test_support::CapturedLogger log;
        const auto reachable = provider(c.id, instance_at(c.base, c.key)).health_check({});
        ASSERT_TRUE(reachable.ok()) << reachable.error();
        EXPECT_EQ(*reachable, c.reachable);
        if (c.path == nullptr) {
            EXPECT_EQ(server.requests().size(), before);
            continue;
        }
        const HttpRequest request = server.requests().back();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, c.path);
        const std::string header = c.header != nullptr ? c.header : "";
        EXPECT_EQ(request.header("Authorization") != nullptr, header == "Authorization");
        EXPECT_EQ(request.header("x-api-key") != nullptr, header == "x-api-key");
        // The server sends the reason "Whatever", yet the log shows the standard phrase, so the
        // text is derived from the status code and not from the wire.
        const std::string status = c.status == 200 ? "200 OK" : "401 Unauthorized";
        const std::string label = llm::config::find_provider_meta(c.id)->label;
        EXPECT_TRUE(log.has(spdlog::level::info, "[" + label + "] Health check response status: " + status));
    }
}

TEST_F(ClientTest, HealthCheckOfAnUnreachableServerIsAConnectionFailure) {
    const std::string closed = test_support::closed_url("/v1");
    LlmProviderInstance instance = instance_at("/v1");
    instance.base_url = closed;
    const auto reachable = provider("openai", instance).health_check({});
    // A server that cannot be reached is an error, unlike a refused key, which gives an ok Result
    // holding false. The prefix also differs from the one that chat calls use.
    ASSERT_FALSE(reachable.ok());
    EXPECT_TRUE(reachable.error().starts_with("连接失败: ")) << reachable.error();
}

TEST_F(ClientTest, TheServiceSendsNothingWhenDisabledAndReleasesProgress) {
    struct Case {
        bool enabled;
        std::size_t requests;
    };
    for (const Case& c : {Case{false, 0}, Case{true, 1}}) {
        SCOPED_TRACE(c.enabled);
        LlmConfig config = enabled_config();
        config.enabled = c.enabled;
        const auto service = llm::LlmService::from_provider_instance(
            config, *llm::config::find_provider_meta("openai"), instance_at("/v1"), empty_slot());
        const std::size_t before = server.requests().size();
        auto [sender, receiver] = utils::channel::bounded<llm::progress::LlmProgressEvent>(16);
        // The sender is moved in, so the channel can close only when the service lets go of it.
        // The receive below depends on that in both cases, whether disabled or enabled.
        const auto result = service.process_text_with_progress("原文", std::move(sender));
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result->text, c.enabled ? "好" : "原文");
        EXPECT_EQ(server.requests().size(), before + c.requests);
        EXPECT_FALSE(receiver.recv().ok());  // closed, and no event was sent
        // This call sends a further request when the service is enabled, so it has to come after
        // the request count is checked.
        EXPECT_EQ(service.process_text("原文")->text, c.enabled ? "好" : "原文");
    }
}

TEST_F(ClientTest, ACancelledRequestEndsEarly) {
    reply = HttpResponse{.stall = true};
    const OpenAiCompatibleProvider client = provider("openai", instance_at("/v1"));
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::optional<utils::Result<LlmResponse>> result;
    LlmConfig config = enabled_config();
    // With an hour's time-out, a quick return can come only from the cancel flag.
    config.provider.timeout_secs = 3600;
    std::thread call([&] { result.emplace(client.process_text("hi", config, cancel)); });
    while (server.stalled() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The flag is set only after the server reports a stalled request, so the cancellation hits a
    // call in flight rather than one that has not started.
    cancel->store(true);
    // The worker writes result and uses locals by reference, so it must be joined before result is
    // read or anything it refers to goes out of scope.
    call.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error(), "请求失败: request cancelled");
}

}  // namespace
