#include "polish/flow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/polish/polish_fixture.h"
#include "support/spdlog_capture.h"

namespace {

using llm::provider::LlmResponse;
using test_support::HttpResponse;
using test_support::PolishFlowTest;
using test_support::samples;
namespace cl = commands::llm;

TEST_F(PolishFlowTest, PolishesWithTheChosenPromptAndDictionaryAndRecordsOneSample) {
    edit([](config::AppConfig& app) {
        app.user_dictionary.enabled = true;
        app.user_dictionary.entries = {{"Kafka", {"卡夫卡"}}};
    });
    auto outcome = polish("s1", std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (LlmResponse{true, "您好", std::nullopt, 7}));
    EXPECT_EQ(sent_system_prompt(), "整理\n\n[用户词典 - 请确保以下词汇被正确识别和使用]\nKafka (别名: 卡夫卡)");
    EXPECT_EQ(samples(statistics), 1u);
}

TEST_F(PolishFlowTest, TextAndPromptsAreLoggedAtDebugOnly) {
    test_support::CapturedLogger log;
    ASSERT_TRUE(polish("s1", std::nullopt));
    ASSERT_TRUE(polish(std::nullopt, "润色一下"));
    bool seen = false;
    for (const auto& [level, line] : log.lines()) {
        for (const char* secret : {"你好", "整理", "润色一下"}) {
            if (line.find(secret) == std::string::npos) continue;
            seen = true;
            EXPECT_EQ(level, spdlog::level::debug) << line;
        }
    }
    EXPECT_TRUE(seen);
}

TEST_F(PolishFlowTest, EarlyFailuresAreResponsesOrErrorsWithoutASample) {
    auto missing = polish("nope", std::nullopt);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, (LlmResponse{false, "你好", "Scene not found", std::nullopt}));

    edit([](config::AppConfig& app) { app.global_model_config.llm.model.clear(); });
    auto unset = polish(std::nullopt, "p");
    ASSERT_TRUE(unset);
    EXPECT_EQ(*unset, (LlmResponse{false, "你好", "Global LLM not configured", std::nullopt}));

    edit([](config::AppConfig& app) {
        app.global_model_config.llm.provider_id = "x";
        app.global_model_config.llm.model = "m";
    });
    auto unknown = polish(std::nullopt, "p");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "未找到 Provider: x");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(samples(statistics), 0u);
}

TEST_F(PolishFlowTest, ATextTooLongForTheContextStillAddsASample) {
    edit([](config::AppConfig& app) { app.llm_providers.find("openai")->context_limit = 2; });
    auto outcome = polish(std::nullopt, "p");
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->success);
    EXPECT_TRUE(outcome->error.value_or("").starts_with("CONTEXT_TOO_LONG:"));
    EXPECT_EQ(samples(statistics), 1u);
}

TEST_F(PolishFlowTest, ATimeOutAbandonsTheRequestAndRecordsNothing) {
    reply = HttpResponse{.stall = true};
    auto outcome = polish(std::nullopt, "p", 1);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "LLM 请求超时（1秒）");
    EXPECT_EQ(samples(statistics), 0u);
    // The cancel flag makes the client leave the stalled connection.
    for (int i = 0; i < 100 && server.stalled() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server.stalled(), 0);
}

TEST_F(PolishFlowTest, GlobalConfigurationFromTheSettings) {
    auto built = cl::build_llm_config_from_global(services);
    ASSERT_TRUE(built) << built.error();
    const auto& [config, meta, instance] = *built;
    EXPECT_EQ(meta.id, "openai");
    EXPECT_EQ(config.provider.base_url, server.url("/v1"));
    EXPECT_EQ(config.provider.api_key, "k");
    EXPECT_EQ(config.system_prompt, "");

    // An instance is found by its map key, whatever its metaId says.
    edit([](config::AppConfig& app) { app.llm_providers.find("openai")->meta_id = "deepseek"; });
    auto keyed = cl::build_llm_config_from_global(services);
    ASSERT_TRUE(keyed);
    EXPECT_EQ(std::get<2>(*keyed).meta_id, "deepseek");
    EXPECT_EQ(std::get<0>(*keyed).provider.base_url, server.url("/v1"));

    edit([](config::AppConfig& app) { app.global_model_config.llm.provider_id = "deepseek"; });
    auto fallback = cl::build_llm_config_from_global(services);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(std::get<2>(*fallback), cl::default_instance("deepseek", std::get<1>(*fallback)));
    EXPECT_FALSE(std::get<0>(*fallback).provider.api_key);

    edit([](config::AppConfig& app) { app.global_model_config.llm.provider_id = "x"; });
    EXPECT_EQ(cl::build_llm_config_from_global(services).error(), "未找到 Provider 元数据: x");
    edit([](config::AppConfig& app) { app.global_model_config.llm.provider_id.clear(); });
    EXPECT_EQ(cl::build_llm_config_from_global(services).error(), "全局 LLM 未配置");
}

}  // namespace
