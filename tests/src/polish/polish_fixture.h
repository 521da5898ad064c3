// A polishing fixture: settings whose global choice is the "openai" row,
// its instance pointed at a fake chat server, one scene "s1" with a custom
// prompt, and a statistics tracker in a fresh folder; header only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "json/value.h"
#include "performance/state.h"
#include "polish/flow.h"
#include "services/app_services.h"
#include "support/fake_global_model.h"
#include "support/gguf_writer.h"
#include "support/http_server.h"

namespace test_support {

inline HttpResponse chat_reply(const std::string& content_json) {
    return HttpResponse{.headers = {{"Content-Type", "application/json"}},
                        .body = R"({"choices":[{"message":{"role":"assistant","content":)" + content_json +
                                R"(},"finish_reason":"stop"}],"usage":{"total_tokens":7}})"};
}

inline std::uint32_t samples(const commands::performance::LlmPerformanceState& state) {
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
        choose_openai_at(app, server.url("/v1"));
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

    commands::llm::LlmOutcome polish(std::optional<std::string> scene, std::optional<std::string> prompt,
                          std::uint64_t timeout = 30) {
        return commands::llm::process_text_with_shared_config(services, statistics, scene, "你好", prompt, timeout);
    }

    std::filesystem::path folder_ = std::filesystem::path(test_support::temp_dir()) / "stats";
    commands::performance::LlmPerformanceState statistics{::performance::GlobalLlmPerformanceTracker(folder_)};
    HttpResponse reply = chat_reply(R"("您好")");
    HttpServer server{[this](const HttpRequest&) { return reply; }, 1000};
    config::AppServices services;
};

}  // namespace test_support
