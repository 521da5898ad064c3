// The provider model-list and connection commands through the dispatcher,
// against a fake provider server, with the data folder in a temporary one.
#include "commands/llm_models.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "llm/provider_models_cache.h"
#include "src/dispatcher/harness.h"
#include "support/gguf_writer.h"
#include "support/http_server.h"

namespace fs = std::filesystem;

namespace {

using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

// ids_json is the text of a whole JSON array and is put in unchanged, so a test can give any list,
// even one with repeated ids.
HttpResponse model_list(const std::string& ids_json) {
    return HttpResponse{.headers = {{"Content-Type", "application/json"}}, .body = R"({"data":)" + ids_json + "}"};
}

// The server's handler reads reply anew for each request, so a test changes the answer by
// assigning to it between two commands. reply is declared above server because the handler depends
// on it.
class ModelCommandsTest : public ::testing::Test {
protected:
    // The model cache goes into the temporary folder. data_ is not created in advance, so its
    // existence later tells whether a command has written there.
    ModelCommandsTest() {
        app.context.app_data_dir = [this]() -> utils::Result<fs::path> { return data_; };
    }

    std::string answer(const std::string& name, const std::string& payload = "{}") {
        return app.answer_text(name, payload);
    }

    // Saves an instance of the row under its id, pointed at the fake server.
    void save_instance(const std::string& id, std::optional<std::string> key) {
        // A refresh takes its address and key from this entry in the settings, while fetching and
        // checking take them from their arguments.
        llm::config::LlmProviderInstance instance;
        instance.meta_id = id;
        instance.enabled = true;
        instance.base_url = server.url("/v1");
        instance.api_key = std::move(key);
        (**app.services.settings->lock()).llm_providers.insert_or_assign(id, instance);
    }

    // key_member is inserted as it stands after the address, so it must bring its own comma, as in
    // ,"apiKey":"k". When it is empty the member is absent, which is not the same text as a null
    // key.
    std::string connection_args(const std::string& id, const std::string& base, const std::string& key_member = "") {
        return R"({"providerId":")" + id + R"(","baseUrl":")" + base + "\"" + key_member + "}";
    }

    // The requests are copied into a member so that the returned reference outlives the call. It
    // holds until the next call, and at least one request must have been received, since back()
    // needs an element.
    const HttpRequest& last_request() {
        requests_ = server.requests();
        return requests_.back();
    }

    fs::path data_ = fs::path(test_support::temp_dir()) / "data";
    HttpResponse reply = model_list(R"([{"id":"gpt-4o"},{"id":"gpt-4o-mini"}])");
    HttpServer server{[this](const HttpRequest&) { return reply; }, 1000};
    std::vector<HttpRequest> requests_;
    test_support::DispatchHarness app;
};

TEST_F(ModelCommandsTest, RefreshStoresTheListAndAFailedRefreshKeepsIt) {
    save_instance("openai", "sk");
    // A configured provider that has not been refreshed gives an empty list, not an error.
    EXPECT_EQ(answer("get_cached_provider_models", R"({"providerId":"openai"})"), "[]");
    EXPECT_EQ(answer("refresh_provider_models", R"({"providerId":"openai"})"), R"(["gpt-4o","gpt-4o-mini"])");
    EXPECT_EQ(last_request().path, "/v1/models");
    // header() gives a null pointer for a header that was not sent, so it is checked before the
    // next line reads through it.
    ASSERT_NE(last_request().header("Authorization"), nullptr);
    EXPECT_EQ(*last_request().header("Authorization"), "Bearer sk");
    EXPECT_EQ(answer("get_cached_provider_models", R"({"providerId":"openai"})"), R"(["gpt-4o","gpt-4o-mini"])");
    EXPECT_TRUE(fs::exists(data_ / "tiloma" / "llm_provider_models.json"));

    // A refused key fails the refresh; the cached list stays.
    reply = HttpResponse{.status = 401, .reason = "Unauthorized", .body = R"({"error":"bad key"})"};
    EXPECT_EQ(answer("refresh_provider_models", R"({"providerId":"openai"})"),
              "error: 获取模型列表失败: HTTP 401 Unauthorized");
    // The cache is written only after a list has been received, so a refused key costs the user
    // nothing that was stored.
    EXPECT_EQ(answer("get_cached_provider_models", R"({"providerId":"openai"})"), R"(["gpt-4o","gpt-4o-mini"])");

    // Fetching lists with the given address and leaves the cache alone.
    reply = model_list(R"([{"id":"other"}])");
    EXPECT_EQ(answer("fetch_provider_models", connection_args("openai", server.url("/v1"))), R"(["other"])");
    EXPECT_EQ(answer("get_cached_provider_models", R"({"providerId":"openai"})"), R"(["gpt-4o","gpt-4o-mini"])");

    // A refresh of another provider keeps this one's entry.
    EXPECT_EQ(answer("refresh_provider_models", R"({"providerId":"tiloma"})"), R"(["tiloma-default"])");
    EXPECT_EQ(answer("get_cached_provider_models", R"({"providerId":"tiloma"})"), R"(["tiloma-default"])");
    EXPECT_EQ(answer("get_cached_provider_models", R"({"providerId":"openai"})"), R"(["gpt-4o","gpt-4o-mini"])");
}

TEST_F(ModelCommandsTest, TheCloudRowNeedsNoRequestAndUnknownIdsAreRefused) {
    EXPECT_EQ(answer("refresh_provider_models", R"({"providerId":"tiloma"})"), R"(["tiloma-default"])");
    // Nothing is expected to listen at this address, so a request would fail the call. The answer
    // comes without one, as the empty request list confirms.
    EXPECT_EQ(answer("fetch_provider_models", connection_args("tiloma", "http://127.0.0.1:1")), R"(["tiloma-default"])");
    EXPECT_TRUE(server.requests().empty());

    // A key of llmProviders that is no catalogue id is refused too.
    save_instance("custom-2", "k");
    // A model's name, an id that is only in the settings, and a real id in the wrong case: the
    // lookup is exact and goes to the catalogue.
    for (const char* id : {"tiloma-default", "custom-2", "OpenAI"}) {
        SCOPED_TRACE(id);
        const std::string error = "error: 未找到 Provider: " + std::string(id);
        EXPECT_EQ(answer("refresh_provider_models", R"({"providerId":")" + std::string(id) + "\"}"), error);
        EXPECT_EQ(answer("fetch_provider_models", connection_args(id, server.url("/v1"))), error);
        EXPECT_EQ(answer("check_provider_connection", connection_args(id, server.url("/v1"))), error);
        // The cache accepts any id.
        EXPECT_EQ(answer("get_cached_provider_models", R"({"providerId":")" + std::string(id) + "\"}"), "[]");
    }
    // The ids were refused before any request went out, although the address given was the working
    // server's.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModelCommandsTest, CheckConnectionAnswersByWhatTheServerSays) {
    struct Case {
        const char* what;
        HttpResponse reply;
        const char* answer;
    };
    // Repeated ids are passed on as they come. A refused key makes the provider unavailable with
    // an error text, while a body that is not JSON still counts as available, with no models.
    const Case cases[] = {
        {"healthy", model_list(R"([{"id":"a"},{"id":"a"}])"),
         R"({"available":true,"provider":"OpenAI","models":["a","a"],"error":null})"},
        {"refused key", HttpResponse{.status = 401, .reason = "Unauthorized"},
         R"({"available":false,"provider":"OpenAI","models":[],"error":"连接失败"})"},
        {"list not JSON", HttpResponse{.body = "<html>"},
         R"({"available":true,"provider":"OpenAI","models":[],"error":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reply = c.reply;
        EXPECT_EQ(answer("check_provider_connection", connection_args("openai", server.url("/v1"), R"(,"apiKey":"k")")),
                  c.answer);
    }
    // With no server at all the command itself fails, where the refused key above gave a normal
    // answer with "available" false.
    const std::string closed = test_support::closed_url("/v1");
    const std::string unreachable = answer("check_provider_connection", connection_args("openai", closed));
    EXPECT_TRUE(unreachable.starts_with("error: 连接失败: ")) << unreachable;
}

TEST_F(ModelCommandsTest, AnAbsentOrNullKeySendsNoHeader) {
    // A missing member and an explicit null must both mean no key. The call with a key after the
    // loop shows that the header is otherwise sent.
    for (const char* key : {"", R"(,"apiKey":null)"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(answer("fetch_provider_models", connection_args("openai", server.url("/v1"), key)),
                  R"(["gpt-4o","gpt-4o-mini"])");
        EXPECT_EQ(last_request().header("Authorization"), nullptr);
    }
    EXPECT_EQ(answer("fetch_provider_models", connection_args("openai", server.url("/v1"), R"(,"apiKey":"k")")),
              R"(["gpt-4o","gpt-4o-mini"])");
    ASSERT_NE(last_request().header("Authorization"), nullptr);
    EXPECT_EQ(answer("fetch_provider_models", R"({"providerId":"openai"})"),
              "error: invalid args `baseUrl` for command `fetch_provider_models`: command fetch_provider_models "
              "missing required key baseUrl");
}

TEST_F(ModelCommandsTest, WithoutADataFolderTheCacheCommandsFail) {
    app.context.app_data_dir = []() -> utils::Result<fs::path> { return utils::fail("no home"); };
    EXPECT_EQ(answer("get_cached_provider_models", R"({"providerId":"openai"})"), "error: 获取数据目录失败: no home");
    // This provider needs no request, so the failure can only come from the data folder.
    EXPECT_EQ(answer("refresh_provider_models", R"({"providerId":"tiloma"})"), "error: 获取数据目录失败: no home");

    // The cache's own save error is the refresh's error.
    app.context.app_data_dir = [this]() -> utils::Result<fs::path> { return data_; };
    fs::create_directories(data_);
    // An ordinary file takes the name of the folder the cache wants to create, so saving fails
    // although the data folder itself is fine.
    std::ofstream(data_ / "tiloma") << "x";
    EXPECT_EQ(answer("refresh_provider_models", R"({"providerId":"tiloma"})"),
              "error: 创建目录失败: Not a directory");
}

TEST_F(ModelCommandsTest, TheGlobalChoiceListsAndChecks) {
    // Without a global choice the list command fails, while the health check succeeds and puts the
    // same text in its "error" member.
    EXPECT_EQ(answer("llm_list_models"), "error: 全局 LLM 未配置");
    EXPECT_EQ(answer("llm_health_check"), R"({"available":false,"provider":"","models":[],"error":"全局 LLM 未配置"})");

    save_instance("openai", "sk");
    {
        // The guard lives to the end of this block. It has to be released before the next command,
        // which reads the same settings behind the same lock.
        auto settings = app.services.settings->lock();
        (*settings)->global_model_config.llm.provider_id = "openai";
        (*settings)->global_model_config.llm.model = "gpt-4o";
    }
    EXPECT_EQ(answer("llm_list_models"), R"(["gpt-4o","gpt-4o-mini"])");
    EXPECT_EQ(*last_request().header("Authorization"), "Bearer sk");
    EXPECT_EQ(answer("llm_health_check"),
              R"({"available":true,"provider":"OpenAI","models":["gpt-4o","gpt-4o-mini"],"error":null})");

    // Unlike the provider check, a provider that answers "no" is no error here.
    reply = HttpResponse{.status = 401, .reason = "Unauthorized"};
    EXPECT_EQ(answer("llm_health_check"), R"({"available":false,"provider":"OpenAI","models":[],"error":null})");
    EXPECT_EQ(answer("llm_list_models"), "error: 获取模型列表失败: HTTP 401 Unauthorized");

    (**app.services.settings->lock()).llm_providers.find("openai")->base_url = "http://127.0.0.1:1/v1";
    // The stored address now points at a port where no server is expected. The health check still
    // answers with an object, where the provider check returns a command error.
    const std::string unreachable = answer("llm_health_check");
    EXPECT_TRUE(unreachable.starts_with(R"({"available":false,"provider":"OpenAI","models":[],"error":"连接失败: )"))
        << unreachable;
    // None of them wrote the cache.
    EXPECT_FALSE(fs::exists(data_));
}

}  // namespace
