/*
 * Tests the two background jobs: the start-up sequence, which waits for the front end, prepares
 * audio and engine and preloads the global model, and the idle checker, which unloads models left
 * unused. The fixture builds a handle from fake models, an event sink and a captured log, and the
 * tests judge a job by its events, log lines and loaded models. Time for the idle timeout comes
 * from the fake models' clock, so a test moves it forward instead of waiting. Tests with real
 * threads stop and join them before reading results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/background.h"
#include "services/install.h"
#include "support/fake_models.h"
#include "support/poison.h"
#include "support/recording_sink.h"
#include "support/spdlog_capture.h"
#include "utils/thread.h"

namespace {

using namespace std::chrono_literals;
using test_support::FakeModels;

class BackgroundTest : public ::testing::Test {
protected:
    // Installs a manager into whatever services the fixture holds at that moment, so a test can
    // call it again after replacing them.
    void SetUp() override {
        models.scanned = {FakeModels::preset("m", {}, models.file("m.gguf"))};
        model_manager::install_model_manager(*services, models.options());
    }

    // Built anew on each call from the current members, so a test that swaps services or events
    // gets them in its next handle. The two null pointers are the trackers.
    app::AppHandle handle() { return {state, services, nullptr, nullptr, events}; }

    // AsyncInit with the fakes; "app-ready" comes when ready is true.
    void run_async_init(bool ready, utils::Result<void> audio = {}) {
        // The fakes note their order in calls and the requested wait in waited, and return at
        // once. The receiver passed below is empty because wait_app_ready answers in its place.
        app::AsyncInitOptions options{
            .preinit_audio_capture = [this, audio](const app::AppHandle&) {
                calls.push_back("audio");
                return audio;
            },
            .init_engine = [this] { calls.push_back("engine"); },
            .wait_app_ready = [this, ready](std::chrono::milliseconds wait) {
                waited = wait;
                return ready;
            },
            .now = {},
            .keep_going = {},
        };
        app::async_init(handle(), {}, std::move(options));
    }

    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& event : events->events()) names.push_back(event.name);
        return names;
    }

    // Needs the exact level but just a part of the text, so a test can leave out elapsed times,
    // which differ from run to run.
    bool logged(spdlog::level::level_enum level, const std::string& text) {
        const auto lines = log.lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const auto& line) { return line.first == level && line.second.find(text) != std::string::npos; });
    }

    // Loads through the manager directly, which leaves the event sink empty for the idle tests.
    // The guard on the slot ends with this function, so the lock is free again when a cycle runs.
    // A failed assertion here leaves this helper, not the calling test.
    void load_global() {
        test_support::set_global_model(*services, "m");
        auto slot = services->model_manager->lock();
        ASSERT_TRUE((**slot)->load_model("m"));
    }

    FakeModels models;
    std::shared_ptr<config::AppServices> services = std::make_shared<config::AppServices>();
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    std::shared_ptr<test_support::RecordingSink> events = std::make_shared<test_support::RecordingSink>();
    test_support::CapturedLogger log{"tiloma"};
    std::vector<std::string> calls;
    std::chrono::milliseconds waited{0};
};

TEST_F(BackgroundTest, AsyncInitPreloadsTheGlobalModelAfterAppReady) {
    test_support::set_global_model(*services, "m");
    run_async_init(true);
    // The limit async_init asked for; the fake did not spend that time.
    EXPECT_EQ(waited, 5000ms);
    EXPECT_EQ(calls, (std::vector<std::string>{"audio", "engine"}));
    EXPECT_TRUE(logged(spdlog::level::info, "[AsyncInit] 前端已就绪，开始预加载，等待耗时: "));
    EXPECT_TRUE(logged(spdlog::level::info, "[AsyncInit] 预加载成功: m"));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"asr-model-loading", "asr-model-loaded", "models-preloaded"}));
    // The payload is compared as JSON text, so this is the word null and not a missing value.
    EXPECT_EQ(events->named("models-preloaded")[0].payload, "null");
    EXPECT_TRUE((*services->model_manager->lock())->value().contains("m"));
}

TEST_F(BackgroundTest, AsyncInitGoesOnWithoutAppReadyOrAudio) {
    // Both early steps fail here, and each must leave a warning without stopping the ones after
    // it.
    run_async_init(false, utils::fail("no input device"));
    EXPECT_TRUE(logged(spdlog::level::warn, "[AsyncInit] 未收到前端就绪事件（超时 5 秒），仍然开始预加载"));
    EXPECT_TRUE(logged(spdlog::level::warn, "[AsyncInit] 预初始化音频捕获失败: no input device"));
    EXPECT_EQ(calls, (std::vector<std::string>{"audio", "engine"}));
    // No global model: no success line, still the done line and the event.
    EXPECT_FALSE(logged(spdlog::level::info, "预加载成功"));
    EXPECT_TRUE(logged(spdlog::level::info, "[AsyncInit] 预加载完成, 耗时: "));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"models-preloaded"}));
}

TEST_F(BackgroundTest, AsyncInitReportsAFailedPreloadAndStillSendsModelsPreloaded) {
    test_support::set_global_model(*services, "m");
    *models.load_error = "bad weights";
    // The error is set after SetUp installed the manager and still reaches it, since the options
    // share it with the fake.
    run_async_init(true);
    EXPECT_TRUE(logged(spdlog::level::warn, "[AsyncInit] 预加载失败: "));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"asr-model-loading", "asr-model-load-failed", "models-preloaded"}));
}

TEST_F(BackgroundTest, AsyncInitWithoutAManagerPreloadsNothing) {
    // The cases differ in how the manager is lost: an empty slot or a lock that can no longer be
    // taken. The lambdas capture nothing, which lets them convert to plain function pointers.
    struct Case {
        const char* name;
        void (*prepare)(config::AppServices&);
    };
    const Case cases[] = {
        {"taken out", [](config::AppServices& s) { (*s.model_manager->lock())->reset(); }},
        {"poisoned", [](config::AppServices& s) { test_support::poison(*s.model_manager); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.prepare(*services);
        // A fresh sink for each case, so the check below sees this round's events alone.
        events = std::make_shared<test_support::RecordingSink>();
        run_async_init(true);
        // Without a manager even models-preloaded stays away, unlike after a failed load, yet the
        // closing log line is still written.
        EXPECT_TRUE(event_names().empty());
        EXPECT_TRUE(logged(spdlog::level::info, "[AsyncInit] ===== 后台初始化线程完成, 总耗时: "));
        // The next case needs services that this one has not touched; SetUp then installs a
        // manager into them.
        services = std::make_shared<config::AppServices>();
    }
}

TEST_F(BackgroundTest, AnAppReadySentBeforeTheWaitIsSeenAtOnce) {
    auto [sender, receiver] = utils::channel::make<std::monostate>(0);
    ASSERT_TRUE(sender.send({}));
    const auto started = std::chrono::steady_clock::now();
    // wait_app_ready is left empty here, so the wait runs on the receiver itself, where the
    // message already lies.
    app::async_init(handle(), std::move(receiver), {.preinit_audio_capture = {}, .init_engine = [] {}, .wait_app_ready = {}, .now = {}, .keep_going = {}});
    // Four seconds is below the five-second limit, so passing shows that the message ended the
    // wait, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_TRUE(logged(spdlog::level::info, "[AsyncInit] 前端已就绪"));
    // Without the audio step built, its failure is a warning.
    EXPECT_TRUE(logged(spdlog::level::warn, "[AsyncInit] 预初始化音频捕获失败: audio capture is not built"));
}

TEST_F(BackgroundTest, AsyncInitStopsAtTheNextStepOnceTheProgramStops) {
    test_support::set_global_model(*services, "m");
    // keep_going turns false during the step named; the steps after it do not run.
    for (const std::string stop_in : {"wait", "audio", "engine"}) {
        SCOPED_TRACE(stop_in);
        calls.clear();
        // Set anew for each round, as the round before ended with it false.
        bool going = true;
        app::AsyncInitOptions options{
            .preinit_audio_capture = [&](const app::AppHandle&) {
                calls.push_back("audio");
                if (stop_in == "audio") going = false;
                return utils::Result<void>{};
            },
            .init_engine = [&] {
                calls.push_back("engine");
                if (stop_in == "engine") going = false;
            },
            .wait_app_ready = [&](std::chrono::milliseconds) {
                if (stop_in == "wait") going = false;
                return true;
            },
            .now = {},
            .keep_going = [&] { return going; },
        };
        app::async_init(handle(), {}, std::move(options));
        // The step during which the stop comes still finishes: a stop in the wait leaves no calls,
        // one in audio leaves just audio, and one in engine leaves both.
        const std::vector<std::string> expected =
            stop_in == "wait" ? std::vector<std::string>{} : stop_in == "audio" ? std::vector<std::string>{"audio"}
                                                                               : std::vector<std::string>{"audio", "engine"};
        EXPECT_EQ(calls, expected);
        EXPECT_TRUE(logged(spdlog::level::info, "[AsyncInit] 程序正在退出，停止后台初始化"));
        EXPECT_TRUE(event_names().empty());
        // A global model is set, so its absence shows that the preload was skipped, also when the
        // stop came as late as the engine step.
        EXPECT_FALSE((*services->model_manager->lock())->value().contains("m"));
    }
}

TEST_F(BackgroundTest, AStopEndsTheWaitForAppReady) {
    // Without the stop this wait would last its full five seconds.
    utils::BackgroundThreads threads;
    // The sender lives until the test ends and sends nothing, so neither a message nor a closed
    // channel can end the wait.
    auto [sender, receiver] = utils::channel::make<std::monostate>(0);
    // The receiver is moved out of a shared pointer inside the task; capturing the pointer keeps
    // the lambda copyable.
    auto waiting = std::make_shared<app::AppReadyReceiver>(std::move(receiver));
    threads.spawn("async-init", [&, waiting] {
        app::async_init(handle(), std::move(*waiting),
                        {.preinit_audio_capture = [this](const app::AppHandle&) {
                             calls.push_back("audio");
                             return utils::Result<void>{};
                         },
                         .init_engine = [] {},
                         .wait_app_ready = {},
                         .now = {},
                         .keep_going = [&threads] { return !threads.stopping(); }});
    });
    // The stop may come before the wait begins or during it; the expected result is the same.
    // After the join, calls can be read without a lock.
    threads.stop_and_join();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(logged(spdlog::level::info, "[AsyncInit] 程序正在退出，停止后台初始化"));
}

TEST_F(BackgroundTest, IdleCheckerEndsWithoutACycleWhenStoppedInItsSleep) {
    load_global();
    // Far beyond the 300 s timeout, so a single cycle would unload the model; that it stays loaded
    // shows that none ran.
    models.advance(3600s);
    utils::BackgroundThreads threads;
    threads.spawn("idle-checker", [&] {
        // The sleep is a wait on the thread group, which a stop cuts short, so the test does not
        // last the full period.
        app::idle_checker(
            handle(), [&threads](std::chrono::seconds period) { (void)threads.wait_for(period); },
            [&threads] { return !threads.stopping(); });
    });
    threads.stop_and_join();
    EXPECT_TRUE(events->named("asr-models-unloaded").empty());
    EXPECT_TRUE((*services->model_manager->lock())->value().contains("m"));
}

TEST_F(BackgroundTest, IdleCheckerUnloadsAfterTheTimeoutOnly) {
    load_global();
    models.advance(290s);
    app::idle_check_cycle(handle());
    EXPECT_TRUE(events->events().empty());
    EXPECT_TRUE(logged(spdlog::level::debug, "[IdleChecker] ⏱️ 配置超时: 300秒 (5分钟), 已加载模型: 1, 状态: [(\"m\", 290)]"));
    // 290 s were below the 300 s limit; 60 more make 350, which is above it.
    models.advance(60s);
    app::idle_check_cycle(handle());
    const auto unloaded = events->named("asr-models-unloaded");
    ASSERT_EQ(unloaded.size(), 1u);
    EXPECT_EQ(unloaded[0].payload, R"(["m"])");
    EXPECT_EQ((*services->model_manager->lock())->value().size(), 0u);
}

TEST_F(BackgroundTest, IdleCheckerReadsTheTimeoutEachCycle) {
    load_global();
    (*services->settings->lock())->asr_idle_timeout_seconds = 0;
    // Long past the usual 300 s, so the zero timeout alone keeps the model loaded.
    models.advance(1000s);
    app::idle_check_cycle(handle());
    EXPECT_TRUE(logged(spdlog::level::debug, "[IdleChecker] 自动清理已禁用，跳过"));
    EXPECT_TRUE((*services->model_manager->lock())->value().contains("m"));
    (*services->settings->lock())->asr_idle_timeout_seconds = 300;
    // The clock has not moved since the last cycle; the changed setting by itself makes the model
    // due.
    app::idle_check_cycle(handle());
    EXPECT_EQ(events->named("asr-models-unloaded").size(), 1u);
}

TEST_F(BackgroundTest, IdleCheckerSparesAHeldModel) {
    load_global();
    // This reference lives to the end of the test, so the model is in use during the cycle
    // although its idle time is long over.
    auto held = (*services->model_manager->lock())->value().load_model("m");
    ASSERT_TRUE(held);
    models.advance(1000s);
    app::idle_check_cycle(handle());
    EXPECT_TRUE(events->events().empty());
    EXPECT_TRUE((*services->model_manager->lock())->value().contains("m"));
}

TEST_F(BackgroundTest, IdleCheckerWithoutAManagerOrSettingsUnloadsNothing) {
    load_global();
    models.advance(1000s);
    test_support::poison(*services->settings);
    app::idle_check_cycle(handle());
    // No status line means that the cycle ended at the settings it could not read, before it
    // looked at the models.
    EXPECT_FALSE(logged(spdlog::level::debug, "[IdleChecker] ⏱️"));

    // Readable settings again, so that the missing manager is the one thing left to test; it
    // counts as no loaded models.
    services->settings = std::make_shared<locks::Mutex<config::AppConfig>>();
    (*services->model_manager->lock())->reset();
    app::idle_check_cycle(handle());
    EXPECT_TRUE(logged(spdlog::level::debug, "已加载模型: 0, 状态: []"));
    EXPECT_TRUE(events->events().empty());
}

TEST_F(BackgroundTest, IdleCheckerSleepsAMinuteBeforeEachCycle) {
    load_global();
    std::vector<std::chrono::seconds> sleeps;
    bool stopped = false;
    // The fake sleep moves the models' clock by the period it is given, so the cycle after the
    // n-th sleep sees 60 times n seconds of idle time and the test takes no real minutes.
    app::idle_checker(
        handle(),
        [&](std::chrono::seconds period) {
            // The program stops during the seventh sleep.
            if (sleeps.size() == 6) {
                // This sleep is not recorded and does not move the clock, so the list holds just
                // the six periods that were followed by a cycle.
                stopped = true;
                return;
            }
            sleeps.push_back(period);
            models.advance(period);
        },
        [&] { return !stopped; });
    EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>(6, 60s));
    // 360 s after the last use: the fifth cycle (300 s) keeps it, the sixth unloads.
    EXPECT_EQ(events->named("asr-models-unloaded").size(), 1u);
}

}  // namespace
