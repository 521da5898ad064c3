#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "startup/app_setup.h"
#include "support/fake_tray.h"
#include "support/fake_windows.h"
#include "support/gguf_writer.h"
#include "support/recording_sink.h"
#include "support/scoped_env.h"

namespace {

// Records the setup's shell requests in order; windows are fake ones.
class FakeSetupShell final : public startup::SetupShell {
public:
    platform::Windows& windows() override { return fake_windows; }
    utils::Result<void> create_window(const startup::WindowSpec& spec, const std::filesystem::path& dir) override {
        steps.push_back("window " + spec.label);
        specs.push_back(spec);
        data_dir = dir;
        if (spec.label == refused_window) return utils::fail("no " + spec.label);
        fake_windows.add(spec.label);
        return {};
    }
    void on_main_page_load(std::function<void()> handler) override {
        steps.push_back("page load handler");
        page_load = std::move(handler);
    }
    void hide_main_on_close() override { steps.push_back("close handler"); }
    utils::Result<std::shared_ptr<platform::Tray>> create_tray() override {
        steps.push_back("tray");
        return std::shared_ptr<platform::Tray>(tray);
    }

    test_support::FakeWindows fake_windows;
    std::shared_ptr<test_support::FakeTray> tray = std::make_shared<test_support::FakeTray>();
    std::vector<std::string> steps;
    std::vector<startup::WindowSpec> specs;
    std::filesystem::path data_dir;
    std::function<void()> page_load;
    std::string refused_window;
};

class AppSetupTest : public ::testing::Test {
protected:
    // Hooks that note their step; threads are kept, not started.
    startup::SetupHooks hooks() {
        auto note = [this](const char* step) { return [this, step] { fake->steps.push_back(step); }; };
        return {
            .init_cloud_settings = note("cloud settings"),
            .set_cloud_credentials = note("cloud credentials"),
            .register_keyboard_listener = note("keyboard listener"),
            .start_cloud_background = note("cloud background"),
            .handle_deep_link = [this](const std::string& url) { fake->steps.push_back("link " + url); },
            .register_single_instance =
                [this](std::function<void()> handler) {
                    fake->steps.push_back("single instance");
                    second_instance = std::move(handler);
                },
            .spawn = [this](std::string name, std::function<void()> body) {
                fake->steps.push_back("thread " + name);
                threads.push_back(std::move(body));
            },
            .idle_sleep = {},
            .keep_going = {},
            .async_init = {},
        };
    }

    utils::Result<void> setup(bool start_minimised) {
        return startup::app_setup(*fake,
                                  {.app = {state, services, nullptr, nullptr, events},
                                   .listeners = listeners,
                                   .tray = {fake->fake_windows, *events, *services, [] {}},
                                   .start_minimised = start_minimised,
                                   .start_urls = {"tiloma://a", "tiloma://b"}},
                                  hooks());
    }

    std::filesystem::path root = test_support::temp_dir();
    test_support::ScopedEnv config_home{"XDG_CONFIG_HOME", root.c_str()};
    std::unique_ptr<FakeSetupShell> fake = std::make_unique<FakeSetupShell>();
    events::EventListeners listeners;
    std::shared_ptr<test_support::RecordingSink> events = std::make_shared<test_support::RecordingSink>();
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    std::shared_ptr<config::AppServices> services = std::make_shared<config::AppServices>();
    std::function<void()> second_instance;
    std::vector<std::function<void()>> threads;
};

TEST_F(AppSetupTest, StepsRunInOrder) {
    ASSERT_TRUE(setup(false));
    EXPECT_EQ(fake->steps, (std::vector<std::string>{"cloud settings", "cloud credentials", "keyboard listener",
                                                     "cloud background", "link tiloma://a", "link tiloma://b",
                                                     "single instance", "page load handler", "window main",
                                                     "window float-panel", "window preview", "tray", "close handler",
                                                     "thread async-init", "thread idle-checker"}));
    EXPECT_EQ(fake->data_dir, root / "tiloma" / "Application" / "WebView");
    EXPECT_TRUE(std::filesystem::is_directory(fake->data_dir));
    // The initial tray menu is on the icon kept in the state.
    EXPECT_EQ(**state->tray.lock(), fake->tray);
    ASSERT_EQ(fake->tray->menus.size(), 1u);
    EXPECT_EQ(fake->tray->menus[0].size(), 4u);
}

TEST_F(AppSetupTest, WindowAttributes) {
    ASSERT_TRUE(setup(false));
    ASSERT_EQ(fake->specs.size(), 3u);
    const auto& main = fake->specs[0];
    EXPECT_EQ(main, (startup::WindowSpec{.label = "main", .page = "index.html", .title = "Tiloma", .size = {1200, 820},
                                         .min_size = platform::LogicalSize{800, 600}}));
    for (const auto& [spec, label, page, title, width, height] :
         {std::tuple{fake->specs[1], "float-panel", "float.html", "Tiloma 悬浮窗", 480.0, 40.0},
          std::tuple{fake->specs[2], "preview", "preview.html", "Tiloma 预览窗", 300.0, 80.0}}) {
        EXPECT_EQ(spec.label, label);
        EXPECT_EQ(spec.page, page);
        EXPECT_EQ(spec.title, title);
        EXPECT_EQ(spec.size, (platform::LogicalSize{width, height}));
        EXPECT_EQ(spec.position, (platform::PhysicalPosition{0, 0}));
        EXPECT_FALSE(spec.resizable);
        EXPECT_TRUE(spec.always_on_top);
        EXPECT_FALSE(spec.focusable);
    }
}

TEST_F(AppSetupTest, PageLoadShowsMainUnlessStartedMinimised) {
    for (const bool minimised : {false, true}) {
        SCOPED_TRACE(minimised);
        fake = std::make_unique<FakeSetupShell>();
        ASSERT_TRUE(setup(minimised));
        const auto main = fake->fake_windows.find("main");
        fake->page_load();
        fake->page_load();  // a reload too
        const auto requests = std::static_pointer_cast<test_support::FakeWindow>(main)->requests();
        const std::vector<std::string> expected =
            minimised ? std::vector<std::string>{} : std::vector<std::string>{"show", "focus", "show", "focus"};
        EXPECT_EQ(requests, expected);
    }
}

TEST_F(AppSetupTest, StartMinimisedFlagFromTheSettings) {
    EXPECT_FALSE(startup::start_minimised(false));
    EXPECT_TRUE(startup::start_minimised(true));
    EXPECT_TRUE(startup::start_minimised(std::nullopt));  // the key missing from config.json
}

TEST_F(AppSetupTest, SecondInstanceAndLaterDeepLinks) {
    ASSERT_TRUE(setup(true));
    fake->steps.clear();
    second_instance();
    const auto main = std::static_pointer_cast<test_support::FakeWindow>(fake->fake_windows.find("main"));
    EXPECT_EQ(main->requests(), (std::vector<std::string>{"show", "focus", "unminimize"}));

    (void)listeners.emit("deep-link://new-url", json::Value(json::Array{json::Value("tiloma://c")}));
    (void)listeners.emit("deep-link://new-url", json::Value("tiloma://not-a-list"));
    (void)listeners.emit("deep-link://new-url", json::Value(json::Array{json::Value(1)}));
    EXPECT_EQ(fake->steps, std::vector<std::string>{"link tiloma://c"});
}

TEST_F(AppSetupTest, AppReadyReachesAsyncInit) {
    startup::SetupHooks given = hooks();
    given.async_init = {.preinit_audio_capture = {}, .init_engine = [] {}, .wait_app_ready = {}, .now = {}, .keep_going = {}};
    ASSERT_TRUE(startup::app_setup(*fake,
                                   {.app = {state, services, nullptr, nullptr, events},
                                    .listeners = listeners,
                                    .tray = {fake->fake_windows, *events, *services, [] {}},
                                    .start_minimised = false,
                                    .start_urls = {}},
                                   given));
    ASSERT_EQ(threads.size(), 2u);
    (void)listeners.emit("app-ready", json::Value(nullptr));
    (void)listeners.emit("app-ready", json::Value(nullptr));
    const auto started = std::chrono::steady_clock::now();
    threads[0]();  // AsyncInit: the first app-ready ends its wait at once
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST_F(AppSetupTest, Failures) {
    fake->refused_window = "float-panel";
    auto failed = setup(false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no float-panel");
    EXPECT_TRUE(threads.empty());

    fake = std::make_unique<FakeSetupShell>();
    std::filesystem::remove_all(root / "tiloma");
    std::filesystem::create_directories(root / "tiloma");
    std::ofstream(root / "tiloma" / "Application") << "a file";
    failed = setup(false);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to create WebView directory: ")) << failed.error();
    EXPECT_TRUE(fake->specs.empty());
}

}  // namespace
