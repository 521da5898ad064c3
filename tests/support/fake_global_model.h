// The global language model of a test: the settings' global choice (the
// "openai" row, model "m", enabled) pointed at a chat server on 127.0.0.1
// whose answer the test sets, and that can hold its answers back; header
// only.
#pragma once

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "json/write.h"
#include "services/app_services.h"
#include "support/http_server.h"

namespace test_support {

// The global choice set to the "openai" row with model "m", its instance
// (key "k") at base_url.
inline void choose_openai_at(config::AppConfig& app, const std::string& base_url) {
    app.global_model_config.llm.provider_id = "openai";
    app.global_model_config.llm.model = "m";
    llm::config::LlmProviderInstance instance;
    instance.meta_id = "openai";
    instance.enabled = true;
    instance.base_url = base_url;
    instance.api_key = "k";
    app.llm_providers.insert_or_assign("openai", instance);
}

// One chat request as the server received it.
struct SentChat {
    std::string system;
    std::string user;
    double temperature = 0;
};

class FakeGlobalModel {
public:
    explicit FakeGlobalModel(config::AppServices& services) {
        auto settings = services.settings->lock();
        choose_openai_at(**settings, server.url("/v1"));
        (**settings).global_model_config.llm.enabled = true;
    }
    ~FakeGlobalModel() { release(); }
    FakeGlobalModel(const FakeGlobalModel&) = delete;
    FakeGlobalModel& operator=(const FakeGlobalModel&) = delete;

    // Every later request is answered with this assistant text.
    void answer(const std::string& content) {
        respond({.headers = {{"Content-Type", "application/json"}},
                 .body = R"({"choices":[{"message":{"role":"assistant","content":)" + json::quote(content) +
                         R"(},"finish_reason":"stop"}],"usage":{"total_tokens":7}})"});
    }
    void respond(HttpResponse response) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(response);
    }

    // Requests wait for release() before they are answered.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = released_.get_future().share();
    }
    void release() {
        std::lock_guard lock(mutex_);
        if (!held_) return;
        released_.set_value();
        held_.reset();
    }

    std::vector<SentChat> chats() const {
        std::vector<SentChat> sent;
        for (const HttpRequest& request : server.requests()) {
            SentChat chat;
            auto body = json::parse(request.body);
            if (!body || !body->is_object()) continue;
            for (const json::Member& member : body->as_object()) {
                if (member.key == "temperature") chat.temperature = member.value.as_number();
                if (member.key != "messages") continue;
                const auto& messages = member.value.as_array();
                for (std::size_t i = 0; i < messages.size() && i < 2; ++i) {
                    for (const json::Member& field : messages[i].as_object()) {
                        if (field.key == "content") (i == 0 ? chat.system : chat.user) = field.value.as_string();
                    }
                }
            }
            sent.push_back(std::move(chat));
        }
        return sent;
    }

private:
    HttpResponse answer_request() {
        std::shared_future<void> wait;
        HttpResponse response;
        {
            std::lock_guard lock(mutex_);
            if (held_) wait = *held_;
            response = reply_;
        }
        if (wait.valid()) wait.wait();
        return response;
    }

    mutable std::mutex mutex_;
    HttpResponse reply_{.status = 500, .reason = "Internal Server Error", .body = "no answer set"};
    std::promise<void> released_;
    std::optional<std::shared_future<void>> held_;

public:
    HttpServer server{[this](const HttpRequest&) { return answer_request(); }, 1000};
};

}  // namespace test_support
