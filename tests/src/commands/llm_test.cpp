/*
 * Exercises the plain-text, file-text and scene commands, first by direct calls on the polishing
 * fixture and then by name through the dispatcher. The fixture's fake server keeps the requests it
 * received, which shows when a command answered without asking the model. Refusals take two forms:
 * an error of the result, or a value with success false that hands the input text back. The last
 * test runs a dictionary save while a polish call is still waiting for its server.
 */
#include "commands/llm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "src/dispatcher/harness.h"
#include "src/polish/polish_fixture.h"
#include "support/scoped_env.h"

namespace {

using test_support::chat_reply;
using test_support::HttpResponse;
using test_support::PolishFlowTest;
using test_support::samples;
namespace cl = commands::llm;

// Spaces, tabs and line breaks alone count as blank. The refusal is an error, not an unsuccessful
// value, and comes before any request.
TEST_F(PolishFlowTest, FileTextRefusesABlankPrompt) {
    for (const char* prompt : {"", "   ", "\t\n"}) {
        auto outcome = cl::llm_process_file_text(services, statistics, "你好", prompt);
        ASSERT_FALSE(outcome) << "[" << prompt << "]";
        EXPECT_EQ(outcome.error(), "Prompt must not be empty");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(PolishFlowTest, FileTextConvertsOnlyASuccessfulResultForExactlyZhTw) {
    struct Case {
        const char* script;
        const char* reply;
        std::optional<std::uint32_t> context_limit;
        bool success;
        const char* text;
    };
    // Replies are JSON string literals, with their quotes. The second row shows that text without
    // Chinese characters passes through the conversion unchanged.
    const Case cases[] = {
        {"zh-TW", R"("简体中文")", std::nullopt, true, "簡體中文"},
        {"zh-TW", R"("plain text")", std::nullopt, true, "plain text"},
        {"ZH-TW", R"("简体中文")", std::nullopt, true, "简体中文"},
        {"zh-CN", R"("简体中文")", std::nullopt, true, "简体中文"},
        // A refused text comes back as given, unconverted.
        {"zh-TW", R"("x")", 2u, false, "这是简体"},
    };
    for (const auto& c : cases) {
        reply = chat_reply(c.reply);
        // Script and limit are both set on each pass, so the limit of 2 in the last row cannot
        // affect another case.
        edit([&](config::AppConfig& app) {
            app.output_script = c.script;
            app.llm_providers.find("openai")->context_limit = c.context_limit;
        });
        // The refused text is in simplified characters on purpose, since an unwanted conversion
        // would then show in the result.
        auto outcome = cl::llm_process_file_text(services, statistics, c.success ? "你好" : "这是简体", "润色");
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->success, c.success) << c.script << " " << c.reply;
        EXPECT_EQ(outcome->text, c.text) << c.script << " " << c.reply;
    }
}

TEST_F(PolishFlowTest, PlainTextGoesOutUnpolishedWithTheGlobalChoice) {
    // The empty system prompt returns the text without a request.
    auto outcome = cl::llm_process_text(services, {.text = "你好", .model = std::nullopt, .temperature = std::nullopt});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (llm::provider::LlmResponse{true, "你好", std::nullopt, std::nullopt}));
    EXPECT_TRUE(server.requests().empty());
    // This command is not given the statistics at all, so no sample can be added.
    EXPECT_EQ(samples(statistics), 0u);

    // Refused as too long before any request, with the request's model.
    edit([](config::AppConfig& app) { app.llm_providers.find("openai")->context_limit = 2; });
    auto refused = cl::llm_process_text(services, {.text = "你好你好", .model = "other", .temperature = 0.5f});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->success);
    // Only the prefix is checked; the rest of the message is left open.
    EXPECT_TRUE(refused->error.value_or("").starts_with("CONTEXT_TOO_LONG:"));

    // A model named in the request does not make up for a missing global one: with "m" given, the
    // call still fails.
    edit([](config::AppConfig& app) { app.global_model_config.llm.model.clear(); });
    EXPECT_EQ(cl::llm_process_text(services, {.text = "x", .model = "m", .temperature = std::nullopt}).error(),
              "全局 LLM 未配置");
}

TEST(PolishRows, ProcessRequestReadsObjectAndArrayForms) {
    using R = cl::LlmProcessRequest;
    // A missing member and an explicit null both read as no value, the integer 1 is accepted as
    // 1.0, and the unknown member "other" is ignored. In the array form, position decides: text,
    // model, temperature.
    const std::pair<const char*, R> cases[] = {
        {R"({"text":"a"})", {"a", std::nullopt, std::nullopt}},
        {R"({"text":"a","model":null,"temperature":1,"other":true})", {"a", std::nullopt, 1.0f}},
        {R"(["a","m",0.5])", {"a", "m", 0.5f}},
    };
    for (const auto& [text, expected] : cases) {
        auto read = json::from_text<R>(text);
        ASSERT_TRUE(read) << text << ": " << read.error();
        EXPECT_EQ(*read, expected) << text;
    }
}

TEST(PolishRows, AnswerThroughTheDispatcher) {
    test_support::DispatchHarness app;
    EXPECT_EQ(app.answer_text("llm_process_text_for_scene", R"({"sceneId":"x","text":"hi","prompt":null})"),
              "error: state not registered: LlmPerformanceState");
    // The scene command needs this tracker; without it, the same call above fails before the scene
    // is even looked up.
    app.context.llm_performance = commands::performance::init_llm_performance_tracker(test_support::temp_dir());
    EXPECT_EQ(app.answer_text("llm_process_text_for_scene", R"({"sceneId":"x","text":"hi","prompt":null})"),
              R"({"success":false,"text":"hi","error":"Scene not found","tokensUsed":null})");
    EXPECT_EQ(app.answer_text("llm_process_text_for_scene_with_progress", R"({"sceneId":"x","text":"hi","prompt":null})"),
              R"({"success":false,"text":"hi","error":"Scene not found","tokensUsed":null})");
    EXPECT_TRUE(app.events.events().empty());
    EXPECT_EQ(app.answer_text("llm_process_file_text", R"({"text":"hi","prompt":"p"})"),
              R"({"success":false,"text":"hi","error":"Global LLM not configured","tokensUsed":null})");
    // No model is configured here, yet the answer is about the prompt, so the blank check comes
    // first.
    EXPECT_EQ(app.answer_text("llm_process_file_text", R"({"text":"hi","prompt":" "})"),
              "error: Prompt must not be empty");
}

TEST(PolishRows, ADictionarySaveIsNotHeldUpByAStalledPolish) {
    const auto home = std::filesystem::path(test_support::temp_dir()) / "home";
    test_support::ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
    test_support::ScopedEnv env_home{"HOME", home.c_str()};
    test_support::DispatchHarness app;
    // Declared after the harness: going first, it lets the stalled call end.
    test_support::HttpServer server{[](const test_support::HttpRequest&) { return HttpResponse{.stall = true}; }};
    app.context.llm_performance = commands::performance::init_llm_performance_tracker(test_support::temp_dir());
    {
        // The block ends the lock before the polish call starts; otherwise that call would have to
        // wait for this thread.
        auto settings = app.services.settings->lock("config");
        (*settings)->global_model_config.llm.provider_id = "openai";
        (*settings)->global_model_config.llm.model = "m";
        llm::config::LlmProviderInstance instance;
        instance.meta_id = "openai";
        instance.base_url = server.url("/v1");
        (*settings)->llm_providers.insert_or_assign("openai", instance);
        config::Scene scene;
        scene.id = "s1";
        (*settings)->scenes.push_back(scene);
    }
    auto polish = app.start("llm_process_text_for_scene_with_progress", R"({"sceneId":"s1","text":"hi","prompt":"p"})");
    // Waits up to five seconds (500 times 10 ms) for the server to hold the request. From then on
    // the polish call is past reading its settings and is waiting on the network.
    for (int i = 0; i < 500 && server.stalled() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.stalled(), 1);
    // Saving needs the settings lock, so this would hang if the polish call kept it during its
    // request.
    EXPECT_EQ(app.answer_text("save_user_dictionary", R"({"dictionary":{"enabled":true,"entries":[{"word":"Go"}]}})"),
              "null");
    // A wait of zero seconds only polls. The timeout status shows that the polish call was still
    // running when the save had finished.
    EXPECT_EQ(polish.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

}  // namespace
