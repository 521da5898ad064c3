// The cloud loop's schedule and steps on a fake clock, against the fake
// cloud server over real libcurl.
#include "cloud_sync/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cloud/session.h"
#include "support/cloud_account.h"
#include "support/spdlog_capture.h"

namespace {

namespace tc = commands::tiloma_cloud;
using test_support::CloudReply;
using std::chrono::milliseconds;
using Times = std::vector<long long>;  // seconds on the fake clock

constexpr std::string_view kLoopPullPath = "/v1/memory/items";

// Waits that only move a clock; the loop ends after the given number of cycles.
struct FakeClock {
    std::atomic<long long> now_ms{0};
    std::vector<long long> waits_s;
    int cycles_left = 0;

    bool wait(milliseconds period) {
        waits_s.push_back(period.count() / 1000);
        now_ms += period.count();
        return cycles_left-- > 0;
    }
};

class CloudLoop : public test_support::CloudAccountTest {
protected:
    CloudLoop() {
        auto settings = commands::tiloma_settings::get();
        settings.memory_sync_enabled = true;
        EXPECT_TRUE(commands::tiloma_settings::save(settings).ok());
        script_pulls();
    }

    // Each pull takes 5 s of the fake clock; its start is kept.
    void script_pulls() {
        cloud.script(std::string(kLoopPullPath), CloudReply{.body = R"({"items":[]})", .on_request = [this] {
                                                               pulls_at_s.push_back(clock.now_ms / 1000);
                                                               clock.now_ms += 5000;
                                                           }});
    }

    // Runs the loop for that many cycles.
    void run(int cycles) {
        clock.cycles_left = cycles;
        tc::run_background(handle(), [this](milliseconds period) { return clock.wait(period); });
    }

    app::AppHandle handle() {
        return {nullptr, std::shared_ptr<config::AppServices>(&services, [](config::AppServices*) {}), nullptr,
                nullptr, std::shared_ptr<events::EventSink>(&events, [](events::EventSink*) {})};
    }

    FakeClock clock;
    Times pulls_at_s;  // written on the server's thread while the loop waits for the answer
};

TEST_F(CloudLoop, FirstCycleAfter20sThenEach240sAfterTheEndOfTheLast) {
    sign_in();
    run(3);
    EXPECT_EQ(clock.waits_s, (Times{20, 240, 240, 240}));
    // Cycles of 5 s: each starts 240 s after the previous one ended.
    EXPECT_EQ(pulls_at_s, (Times{20, 265, 510}));
}

TEST_F(CloudLoop, RefreshesEveryEighthCycleOrWhileNoAccountIsCached) {
    sign_in();
    std::vector<std::size_t> refreshed_in;
    cloud.script("/v1/me", CloudReply{.body = R"({"user":{"email":"a@example.com"}})",
                                      .on_request = [&] { refreshed_in.push_back(pulls_at_s.size()); }});
    run(17);
    EXPECT_EQ(refreshed_in, (std::vector<std::size_t>{0, 8, 16}));

    // While no account is cached, every cycle asks.
    tc::set_me(std::nullopt);
    refreshed_in.clear();
    pulls_at_s.clear();
    cloud.clear_scripts();
    script_pulls();
    cloud.script("/v1/me", CloudReply{.status = 500, .body = R"({"error":"down"})",
                                      .on_request = [&] { refreshed_in.push_back(pulls_at_s.size()); }});
    test_support::CapturedLogger log("commands::tiloma_cloud");
    run(3);
    EXPECT_EQ(refreshed_in, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(cloud.requests("/v1/me").size(), 6u);
    EXPECT_TRUE(log.has(spdlog::level::info, "[tiloma] /me refresh failed: 服务器返回 500：down"));
}

TEST_F(CloudLoop, SignedOutNoRefreshAndTheOtherStepsStillRun) {
    run(2);
    EXPECT_TRUE(cloud.requests("/v1/me").empty());
    EXPECT_TRUE(pulls_at_s.empty());  // the sync pass skips itself signed out
}

TEST_F(CloudLoop, AFailingStepStillRunsTheNextOnes) {
    sign_in();
    std::filesystem::create_directories(home.folder());
    std::ofstream(home.file("tiloma-events.jsonl")) << R"({"id":"a","kind":"dictation"})" "\n";
    cloud.script("/v1/me", CloudReply{.status = 500, .body = R"({"error":"down"})"});
    cloud.script("/v1/telemetry/corrections", CloudReply{.status = 503, .body = R"({"error":"busy"})"});
    test_support::CapturedLogger log("commands::tiloma_cloud");
    run(2);
    EXPECT_EQ(cloud.requests("/v1/me").size(), 2u);
    EXPECT_EQ(cloud.requests("/v1/telemetry/corrections").size(), 2u);
    EXPECT_EQ(pulls_at_s.size(), 2u);
    EXPECT_TRUE(log.has(spdlog::level::info, "[tiloma] telemetry: telemetry upload failed: 503 Service Unavailable"));

    cloud.clear_scripts();
    cloud.script("/v1/memory/items", CloudReply{.status = 500, .body = R"({"error":"down"})"});
    run(1);
    EXPECT_TRUE(log.has(spdlog::level::info, "[tiloma] memory sync: 服务器返回 500：down"));
    EXPECT_EQ(cloud.requests("/v1/telemetry/corrections").size(), 3u);
}

TEST_F(CloudLoop, StartReturnsAtOnceWithTheLoopOnItsOwnThread) {
    std::string name;
    std::function<void()> body;
    tc::start_background(handle(), {[&](std::string given, std::function<void()> loop) {
                                        name = std::move(given);
                                        body = std::move(loop);
                                    },
                                    [this](milliseconds period) { return clock.wait(period); }});
    EXPECT_EQ(name, "tiloma-cloud");
    EXPECT_TRUE(clock.waits_s.empty());
    clock.cycles_left = 0;  // stopping during the first wait: no cycle
    body();
    EXPECT_EQ(clock.waits_s, Times{20});
    EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
