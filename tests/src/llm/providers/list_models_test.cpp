// list_models of the OpenAI-compatible provider against a fake server.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "llm/providers/openai_compatible.h"
#include "src/llm/providers/key_headers.h"
#include "support/http_server.h"
#include "support/spdlog_capture.h"

namespace {

using llm::config::LlmProviderInstance;
using llm::providers::openai_compatible::CheckTimeouts;
using llm::providers::openai_compatible::OpenAiCompatibleProvider;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;
using Names = std::vector<std::string>;

const llm::CloudCredentialsSlot& empty_slot() {
    static const llm::CloudCredentialsSlot slot;
    return slot;
}

HttpResponse json_reply(std::string body, int status = 200, std::string reason = "OK") {
    return HttpResponse{.status = status,
                        .reason = std::move(reason),
                        .headers = {{"Content-Type", "application/json"}},
                        .body = std::move(body)};
}

class ListModelsTest : public ::testing::Test {
protected:
    OpenAiCompatibleProvider provider(const std::string& id, const std::string& base,
                                      std::optional<std::string> key = std::nullopt,
                                      CheckTimeouts timeouts = {}) const {
        LlmProviderInstance instance;
        instance.meta_id = id;
        instance.enabled = true;
        instance.base_url = base;
        instance.api_key = std::move(key);
        auto row = llm::config::find_provider_meta(id);
        EXPECT_TRUE(row.has_value()) << id;
        return OpenAiCompatibleProvider(row.value_or(llm::config::ProviderMeta{}), std::move(instance), empty_slot(),
                                        timeouts);
    }

    utils::Result<Names> list(const std::string& id, const std::string& path,
                              std::optional<std::string> key = std::nullopt) const {
        return provider(id, server.url(path), std::move(key)).list_models({});
    }

    HttpResponse reply = json_reply(R"({"data":[{"id":"m"}],"models":[{"name":"m"}]})");
    HttpServer server{[this](const HttpRequest&) { return reply; }, 1000};
};

TEST_F(ListModelsTest, AsksTheListOfTheProviderKind) {
    struct Case {
        const char* id;
        const char* base;  // after the server's address
        const char* path;
    };
    const Case cases[] = {
        {"ollama", "/v1", "/api/tags"},
        {"ollama", "/v1/", "/api/tags"},
        {"ollama", "", "/api/tags"},
        {"ollama", "/", "/api/tags"},
        {"ollama", "/x/v1/v1//", "/x/api/tags"},
        {"ollama", "/v1x", "/v1x/api/tags"},
        {"openai", "/v1", "/v1/models"},
        {"openai", "/v1//", "/v1/models"},
        {"custom", "", "/models"},
        {"glm", "/api/paas/v4/", "/api/paas/v4/models"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " [" + c.base + "]");
        test_support::CapturedLogger log;
        const auto listed = list(c.id, c.base);
        ASSERT_TRUE(listed.ok()) << listed.error();
        EXPECT_EQ(*listed, Names{"m"});
        const HttpRequest request = server.requests().back();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, c.path);
        const std::string label = llm::config::find_provider_meta(c.id)->label;
        EXPECT_TRUE(log.has(spdlog::level::info, "[" + label + "] List models URL: " + server.url(c.path)));
        EXPECT_TRUE(log.has(spdlog::level::info, "[" + label + R"(] Parsed models: ["m"])"));
    }
}

TEST_F(ListModelsTest, SendsTheKeyAsTheRowSays) {
    struct Case {
        const char* id;
        std::optional<std::string> key;
        const char* header;  // the one key header expected, or null for none
        const char* value;
    };
    const Case cases[] = {
        {"openai", "sk", "Authorization", "Bearer sk"},
        {"claude", "ck", "x-api-key", "ck"},
        {"openai", std::nullopt, nullptr, nullptr},
        {"claude", std::nullopt, nullptr, nullptr},
        // A present but empty key still sends its header.
        {"openai", "", "Authorization", "Bearer"},
        {"claude", "", "x-api-key", ""},
        {"ollama", "k", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " key " + c.key.value_or("<none>"));
        ASSERT_TRUE(list(c.id, "/v1", c.key).ok());
        const HttpRequest request = server.requests().back();
        test_support::expect_key_header(request, c.header, c.value);
    }
}

TEST_F(ListModelsTest, ReadsTheNamesInOrderWithDuplicates) {
    struct Case {
        const char* id;
        const char* body;
        Names names;
    };
    const Case cases[] = {
        {"openai", R"({"data":[{"id":"a"},{"id":7},{"id":"b"},{"id":"a"}]})", {"a", "b", "a"}},
        {"openai", R"({"data":[{"name":"a"},"b",null]})", {}},
        {"openai", R"({"data":{"id":"a"}})", {}},
        {"openai", R"({"object":"list"})", {}},
        {"openai", R"([{"id":"a"}])", {}},
        {"ollama", R"({"models":[{"name":"qwen2.5:3b","size":1},{"model":"x"},{"name":"llama3"}]})",
         {"qwen2.5:3b", "llama3"}},
        {"ollama", R"({"models":null})", {}},
        {"ollama", R"("text")", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        reply = json_reply(c.body);
        const auto listed = list(c.id, "/v1");
        ASSERT_TRUE(listed.ok()) << listed.error();
        EXPECT_EQ(*listed, c.names);
    }
}

// An error status fails the listing (instead of an empty list that would
// replace a good cached one); a body that is not JSON fails to parse.
TEST_F(ListModelsTest, ErrorStatusesAndBadBodiesFail) {
    struct Case {
        const char* id;
        HttpResponse reply;
        const char* error;  // whole text, or the prefix when it ends in ": "
    };
    const Case cases[] = {
        {"openai", json_reply(R"({"error":{"message":"bad key"}})", 401, "Nope"),
         "获取模型列表失败: HTTP 401 Unauthorized"},
        {"claude", json_reply("", 500, "Oops"), "获取模型列表失败: HTTP 500 Internal Server Error"},
        {"ollama", json_reply(R"({"error":"not found"})", 404, "Not Found"), "获取模型列表失败: HTTP 404 Not Found"},
        {"ollama", json_reply("<html>404</html>", 404, "Not Found"), "获取模型列表失败: HTTP 404 Not Found"},
        {"ollama", json_reply("<html>ok</html>"), "解析响应失败: "},
        {"openai", json_reply("not json"), "解析响应失败: "},
        {"openai", json_reply(""), "解析响应失败: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.reply.status) + " " + c.reply.body);
        reply = c.reply;
        test_support::CapturedLogger log;
        const auto listed = list(c.id, "/v1", "sk-secret");
        ASSERT_FALSE(listed.ok());
        const std::string expected = c.error;
        if (expected.ends_with(": ")) {
            EXPECT_TRUE(listed.error().starts_with(expected)) << listed.error();
            EXPECT_GT(listed.error().size(), expected.size());
        } else {
            EXPECT_EQ(listed.error(), expected);
            const std::string label = llm::config::find_provider_meta(c.id)->label;
            EXPECT_TRUE(log.has(spdlog::level::warn, "[" + label + "] List models error: " + c.reply.body));
        }
    }
}

TEST_F(ListModelsTest, TheCloudRowAnswersWithoutARequest) {
    for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("tok")}) {
        test_support::CapturedLogger log;
        const auto listed = list("tiloma", "/v1", key);
        ASSERT_TRUE(listed.ok()) << listed.error();
        EXPECT_EQ(*listed, Names{"tiloma-default"});
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ListModelsTest, AnUnreachableServerFailsTheListing) {
    const std::string closed = test_support::closed_url("/v1");
    for (const char* id : {"openai", "ollama"}) {
        const auto listed = provider(id, closed).list_models({});
        ASSERT_FALSE(listed.ok()) << id;
        EXPECT_TRUE(listed.error().starts_with("获取模型列表失败: ")) << listed.error();
        EXPECT_GT(listed.error().size(), std::string_view("获取模型列表失败: ").size());
    }
}

// Neither the list nor the check waits for a server that never answers.
TEST_F(ListModelsTest, AStalledServerEndsAtTheTimeOut) {
    reply = HttpResponse{.stall = true};
    const CheckTimeouts quick{std::chrono::seconds(1), std::chrono::seconds(1)};
    for (const char* id : {"openai", "ollama"}) {
        SCOPED_TRACE(id);
        const OpenAiCompatibleProvider stalled = provider(id, server.url("/v1"), "k", quick);
        const auto listed = stalled.list_models({});
        ASSERT_FALSE(listed.ok());
        EXPECT_TRUE(listed.error().starts_with("获取模型列表失败: ")) << listed.error();
        EXPECT_NE(listed.error().find("timed out"), std::string::npos) << listed.error();
        const auto checked = stalled.health_check({});
        ASSERT_FALSE(checked.ok());
        EXPECT_TRUE(checked.error().starts_with("连接失败: ")) << checked.error();
        EXPECT_NE(checked.error().find("timed out"), std::string::npos) << checked.error();
    }
}

}  // namespace
