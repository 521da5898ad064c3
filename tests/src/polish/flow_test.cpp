#include "polish/flow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "json/value.h"
#include "support/gguf_writer.h"
#include "support/http_server.h"

namespace {

using llm::provider::LlmResponse;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;
namespace cl = commands::llm;

HttpResponse chat_reply(const std::string& content_json) {
    return HttpResponse{.headers = {{"Content-Type", "application/json"}},
                        .body = R"({"choices":[{"message":{"role":"assistant","content":)" + content_json +
                                R"(},"finish_reason":"stop"}],"usage":{"total_tokens":7}})"};
}

std::uint32_t samples(const commands::performance::LlmPerformanceState& state) {
    std::uint32_t n = 0;
    for (const auto& [model, stats] : state.tracker.get_all_stats())
        n += stats.short_interval.samples + stats.medium_interval.samples + stats.long_samples;
    return n;
}

class PolishFlowTest : public ::testing::Test {
protected:
    PolishFlowTest() {
        std::filesystem::create_directories(folder_);
        auto settings = services.settings->lock("config");
        config::AppConfig& app = **settings;
        app.global_model_config.llm.provider_id = "openai";
        app.global_model_config.llm.model = "m";
        llm::config::LlmProviderInstance instance;
        instance.meta_id = "openai";
        instance.enabled = true;
        instance.base_url = server.url("/v1");
        instance.api_key = "k";
        app.llm_providers.insert_or_assign("openai", instance);
        config::Scene scene;
        scene.id = "s1";
        scene.custom_prompt = "整理";
        app.scenes.push_back(scene);
    }

    template <class F>
    void edit(F change) {
        auto settings = services.settings->lock("config");
        change(**settings);
    }

    // The system message of the last request.
    std::string sent_system_prompt() const {
        const auto requests = server.requests();
        if (requests.empty()) return "<no request>";
        auto body = json::parse(requests.back().body);
        if (!body) return "<bad body>";
        for (const json::Member& member : body->as_object()) {
            if (member.key != "messages") continue;
            for (const json::Member& field : member.value.as_array().front().as_object())
                if (field.key == "content") return field.value.as_string();
        }
        return "<no system message>";
    }

    cl::LlmOutcome polish(std::optional<std::string> scene, std::optional<std::string> prompt,
                          std::uint64_t timeout = 30) {
        return cl::process_text_with_shared_config(services, statistics, scene, "你好", prompt, timeout);
    }

    std::filesystem::path folder_ = std::filesystem::path(test_support::temp_dir()) / "stats";
    commands::performance::LlmPerformanceState statistics{::performance::GlobalLlmPerformanceTracker(folder_)};
    HttpResponse reply = chat_reply(R"("您好")");
    HttpServer server{[this](const HttpRequest&) { return reply; }, 1000};
    config::AppServices services;
};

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
