#include "commands/llm.h"

#include <gtest/gtest.h>

#include "src/dispatcher/harness.h"
#include "src/polish/polish_fixture.h"

namespace {

using test_support::chat_reply;
using test_support::HttpResponse;
using test_support::PolishFlowTest;
using test_support::samples;
namespace cl = commands::llm;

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
        edit([&](config::AppConfig& app) {
            app.output_script = c.script;
            app.llm_providers.find("openai")->context_limit = c.context_limit;
        });
        auto outcome = cl::llm_process_file_text(services, statistics, c.success ? "你好" : "这是简体", "润色");
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->success, c.success) << c.script << " " << c.reply;
        EXPECT_EQ(outcome->text, c.text) << c.script << " " << c.reply;
    }
}

TEST(PolishRows, AnswerThroughTheDispatcher) {
    test_support::DispatchHarness app;
    EXPECT_EQ(app.answer_text("llm_process_text_for_scene", R"({"sceneId":"x","text":"hi","prompt":null})"),
              "error: state not registered: LlmPerformanceState");
    app.context.llm_performance = commands::performance::init_llm_performance_tracker(test_support::temp_dir());
    EXPECT_EQ(app.answer_text("llm_process_text_for_scene", R"({"sceneId":"x","text":"hi","prompt":null})"),
              R"({"success":false,"text":"hi","error":"Scene not found","tokensUsed":null})");
    EXPECT_EQ(app.answer_text("llm_process_file_text", R"({"text":"hi","prompt":"p"})"),
              R"({"success":false,"text":"hi","error":"Global LLM not configured","tokensUsed":null})");
    EXPECT_EQ(app.answer_text("llm_process_file_text", R"({"text":"hi","prompt":" "})"),
              "error: Prompt must not be empty");
}

}  // namespace
