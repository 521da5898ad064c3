// The desktop shell on a test display of its own: the windows of the
// table, a page served through the page scheme, the page hook's calls and
// events, and the timers of hidden pages.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bridge/page_source.h"
#include "dispatcher/context.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/grants.h"
#include "json/value.h"
#include "json/write.h"
#include "models/model_locations.h"
#include "platform/task_pool.h"
#include "services/app_services.h"
#include "shell/desktop.h"
#include "shell/glib_main_thread.h"
#include "desktop_ready.h"
#include "x_screen.h"
#include "support/display_session.h"
#include "support/gguf_writer.h"
#include "support/recording_runner.h"
#include "support/recording_sink.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// The pages' build in miniature: a module script with crossorigin, as the
// bundler writes it, and a style sheet.
void write_pages(const fs::path& root) {
    fs::create_directories(root / "assets");
    const std::string head = "<!doctype html><html><head><meta charset=\"utf-8\">"
                             "<script type=\"module\" crossorigin src=\"./assets/main.js\"></script>"
                             "<link rel=\"stylesheet\" href=\"./assets/main.css\"></head>";
    ASSERT_TRUE(write_text(root / "index.html", head + "<body><h1 id=\"title\">Tiloma 主窗口</h1></body></html>"));
    ASSERT_TRUE(write_text(root / "float.html", head + "<body><p>float</p></body></html>"));
    ASSERT_TRUE(write_text(root / "preview.html", head + "<body><p>preview</p></body></html>"));
    ASSERT_TRUE(write_text(root / "assets" / "main.js",
                                  "document.getElementById('title')?.setAttribute('data-module', 'ran');\n"
                                  "globalThis.moduleRan = true;\n"));
    ASSERT_TRUE(write_text(root / "assets" / "main.css",
                                  "body { background: #2050b0; color: #fff; font: 32px sans-serif; }\n"));
}

// The value, or none for an error.
template <class T>
std::optional<T> value_of(utils::Result<T> result) {
    if (!result) return std::nullopt;
    return *result;
}

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(shell_test::desktop_ready()) << test_support::shared_display_session().error();
        main_thread_ = std::make_unique<shell::GlibMainThread>();
        write_pages(root_ / "pages");
        pages_ = make_pages(root_ / "pages");
        auto made = shell::Desktop::create({.data_dir = root_ / "webview", .pages = pages_.get(), .main_thread = main_thread_.get()});
        ASSERT_TRUE(made) << made.error();
        desktop_ = std::move(*made);
        context_ = std::make_unique<dispatcher::Context>(services_, *desktop_, *main_thread_, tasks_, *desktop_, runner_,
                                                         locations_, plugins_);
        desktop_->attach(*context_, page_emits_);
        plugins_.add("echo", [](std::string_view command, dispatcher::CommandCall& call) {
            if (command != "say") return false;
            auto args = json::parse(std::get<std::string>(call.payload));
            call.respond(std::move(*args));
            return true;
        });
    }

    virtual std::unique_ptr<bridge::PageSource> make_pages(const fs::path& root) {
        return std::make_unique<bridge::DirectoryPageSource>(root);
    }

    void TearDown() override {
        desktop_.reset();
        spin_until([] { return false; }, 50ms);
    }

    // Runs the GLib loop until ready() or the timeout; ready()'s last answer.
    static bool spin_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (ready()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return ready();
    }

    // The JSON of the script's value in the window's page.
    utils::Result<std::string> eval(std::string_view label, const std::string& script) {
        std::optional<utils::Result<std::string>> result;
        desktop_->run_script(label, script, [&](utils::Result<std::string> given) { result = std::move(given); });
        if (!spin_until([&] { return result.has_value(); })) return utils::fail("the script did not finish");
        return std::move(*result);
    }

    // Waits until the script's value is not null and gives it.
    std::string wait_value(std::string_view label, const std::string& script, std::chrono::milliseconds timeout = 20s) {
        std::string value = "null";
        spin_until(
            [&] {
                auto got = eval(label, script);
                if (got) value = *got;
                return got && *got != "null";
            },
            timeout);
        return value;
    }

    void open_table() {
        for (const auto& spec : startup::window_table()) ASSERT_TRUE(desktop_->open(spec));
        for (const auto& spec : startup::window_table()) {
            EXPECT_EQ(wait_value(spec.label, "globalThis.moduleRan ?? null"), "true") << spec.label;
        }
    }

    static GtkWindow* toplevel_titled(const std::string& title) {
        GList* all = gtk_window_list_toplevels();
        GtkWindow* found = nullptr;
        for (GList* item = all; item != nullptr; item = item->next) {
            auto* window = GTK_WINDOW(item->data);
            if (gtk_window_get_title(window) != nullptr && title == gtk_window_get_title(window)) found = window;
        }
        g_list_free(all);
        return found;
    }

    fs::path root_ = fs::path(test_support::temp_dir());
    std::unique_ptr<shell::GlibMainThread> main_thread_;
    std::unique_ptr<bridge::PageSource> pages_;
    config::AppServices services_;
    test_support::RecordingSink page_emits_;
    test_support::RecordingRunner runner_;
    utils::downloader::CachedModelLocations locations_{services_.asr_models_cache};
    dispatcher::PluginTable plugins_;
    std::unique_ptr<shell::Desktop> desktop_;
    std::unique_ptr<dispatcher::Context> context_;
    platform::TaskPool tasks_;
};

TEST_F(DesktopTest, TheTablesWindowsExistHiddenWithTheirSizesAndFlags) {
    open_table();
    struct Expected {
        std::string label;
        std::string title;
        int width, height;
        bool resizable, focusable;
    };
    const Expected table[] = {
        {"main", "Tiloma", 1200, 820, true, true},
        {"float-panel", "Tiloma 悬浮窗", 480, 40, false, false},
        {"preview", "Tiloma 预览窗", 300, 80, false, false},
    };
    for (const auto& expected : table) {
        SCOPED_TRACE(expected.label);
        const auto window = desktop_->find(expected.label);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(value_of(window->is_visible()), std::optional<bool>(false));
        GtkWindow* gtk = toplevel_titled(expected.title);
        ASSERT_NE(gtk, nullptr);
        EXPECT_FALSE(gtk_window_get_decorated(gtk));
        EXPECT_EQ(gtk_window_get_accept_focus(gtk), expected.focusable);
        EXPECT_TRUE(gtk_widget_get_app_paintable(GTK_WIDGET(gtk)));
        GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(gtk)));
        if (rgba != nullptr) {
            EXPECT_EQ(gtk_widget_get_visual(GTK_WIDGET(gtk)), rgba);
        }

        ASSERT_TRUE(window->show());
        ASSERT_TRUE(spin_until([&] {
            const auto size = window->outer_size();
            return size && size->width == static_cast<std::uint32_t>(expected.width) &&
                   size->height == static_cast<std::uint32_t>(expected.height);
        })) << window->outer_size()->width << "x" << window->outer_size()->height;
        EXPECT_EQ(value_of(window->is_visible()), std::optional<bool>(true));
        // Only the main window follows a resize.
        gtk_window_resize(gtk, expected.width + 100, expected.height + 100);
        const auto wanted = static_cast<std::uint32_t>(expected.width + (expected.resizable ? 100 : 0));
        spin_until([&] { return expected.resizable && value_of(window->outer_size())->width == wanted; }, 2s);
        EXPECT_EQ(value_of(window->outer_size())->width, wanted);
        ASSERT_TRUE(window->set_size({static_cast<double>(expected.width), static_cast<double>(expected.height)}));
    }
    // Centred on the 1920×1080 test screen; the panels at the corner.
    EXPECT_TRUE(spin_until([&] { return value_of(desktop_->find("main")->outer_position()) == std::optional<platform::PhysicalPosition>({360, 130}); }));
    EXPECT_EQ(value_of(desktop_->find("float-panel")->outer_position()), std::optional<platform::PhysicalPosition>({0, 0}));

    const auto monitor = desktop_->find("main")->primary_monitor();
    ASSERT_TRUE(monitor && *monitor);
    EXPECT_EQ((*monitor)->size, (platform::PhysicalSize{1920, 1080}));
    EXPECT_EQ((*monitor)->scale_factor, 1.0);

    ASSERT_TRUE(desktop_->find("preview")->hide());
    EXPECT_EQ(value_of(desktop_->find("preview")->is_visible()), std::optional<bool>(false));
    EXPECT_EQ(desktop_->find("review"), nullptr);
}

TEST_F(DesktopTest, TheMainPageRendersAndIsKeptAsAScreenshot) {
    open_table();
    EXPECT_EQ(wait_value("main", "document.getElementById('title').dataset.module ?? null"), "\"ran\"");
    EXPECT_EQ(*eval("main", "getComputedStyle(document.body).backgroundColor"), "\"rgb(32, 80, 176)\"");
    ASSERT_TRUE(desktop_->find("main")->show());
    spin_until([] { return false; }, 500ms);

    const fs::path dir = TILOMA_SHELL_ARTIFACTS_DIR;
    fs::create_directories(dir);
    std::optional<utils::Result<void>> saved;
    desktop_->snapshot("main", dir / "main-window.png", [&](utils::Result<void> done) { saved = std::move(done); });
    ASSERT_TRUE(spin_until([&] { return saved.has_value(); }));
    ASSERT_TRUE(*saved) << saved->error();
    EXPECT_GT(fs::file_size(dir / "main-window.png"), 1000u);
}

TEST_F(DesktopTest, PageCallsReachTheDispatcherAndTheirAnswersComeBack) {
    open_table();
    ASSERT_TRUE(eval("main", R"(
        globalThis.out = {};
        const shell = globalThis.__TILOMA_SHELL__;
        shell.invoke('plugin:echo|say', { text: '你好' }).then((v) => { out.echo = v; });
        shell.invoke('no_such_command').catch((e) => { out.missing = e; });
        shell.invoke('show_window').then((v) => { out.shown = v; }, (e) => { out.shown = e; });
        shell.window.scaleFactor().then((v) => { out.scale = v; });
        null)"));
    EXPECT_EQ(wait_value("main", "out.echo ?? null"), R"({"text":"你好"})");
    EXPECT_EQ(wait_value("main", "out.missing ?? null"), R"("Command no_such_command not found")");
    // An asynchronous command that shows its caller's window.
    EXPECT_TRUE(spin_until([&] { return *eval("main", "'shown' in out") == "true"; }));
    EXPECT_EQ(value_of(desktop_->find("main")->is_visible()), std::optional<bool>(true));
    EXPECT_EQ(wait_value("main", "out.scale ?? null"), "1");
    EXPECT_EQ(*eval("main", "__TILOMA_SHELL__.window.label"), "\"main\"");
}

TEST_F(DesktopTest, PageCallsAndWindowOperationsFollowTheWindowsGrants) {
    context_->grants = dispatcher::application_grant_check();
    open_table();
    const std::string calls = R"(
        globalThis.out = {};
        const shell = globalThis.__TILOMA_SHELL__;
        shell.window.setPosition({ x: 10, y: 10 }).then(() => { out.moved = 'moved'; }, (e) => { out.moved = e; });
        shell.window.scaleFactor().then((v) => { out.scale = v; }, (e) => { out.scale = e; });
        shell.invoke('plugin:echo|say', {}).then((v) => { out.echo = v; }, (e) => { out.echo = e; });
        null)";
    ASSERT_TRUE(eval("preview", calls));
    EXPECT_EQ(wait_value("preview", "out.moved ?? null"), R"("Command plugin:window|set_position not allowed by ACL")");
    EXPECT_EQ(wait_value("preview", "out.scale ?? null"), "1");
    EXPECT_EQ(wait_value("preview", "out.echo ?? null"), R"("Command plugin:echo|say not allowed by ACL")");
    ASSERT_TRUE(eval("float-panel", calls));
    EXPECT_EQ(wait_value("float-panel", "out.moved ?? null"), R"("moved")");
    EXPECT_EQ(wait_value("float-panel", "out.scale ?? null"), "1");
}

// Pages served with a content policy that admits their own scripts only.
class PolicyOnDesktop : public DesktopTest {
protected:
    class WithPolicy final : public bridge::PageSource {
    public:
        explicit WithPolicy(const fs::path& root) : files_(root) {}
        std::optional<bridge::PageFile> find(std::string_view path) const override {
            auto file = files_.find(path);
            if (file && file->content_type.starts_with("text/html")) file->content_security_policy = "script-src 'self'";
            return file;
        }

    private:
        bridge::DirectoryPageSource files_;
    };
    std::unique_ptr<bridge::PageSource> make_pages(const fs::path& root) override { return std::make_unique<WithPolicy>(root); }
};

constexpr const char* kInlineScript = R"(
    const script = document.createElement('script');
    script.textContent = 'globalThis.inlineRan = true;';
    document.head.append(script);
    null)";

TEST_F(PolicyOnDesktop, TheShellAppliesThePagesContentPolicy) {
    open_table();  // the module scripts ran
    ASSERT_TRUE(eval("main", kInlineScript));
    spin_until([] { return false; }, 200ms);
    EXPECT_EQ(*eval("main", "globalThis.inlineRan ?? false"), "false");
}

TEST_F(DesktopTest, WithoutAPolicyAnInlineScriptRuns) {
    open_table();
    ASSERT_TRUE(eval("main", kInlineScript));
    EXPECT_EQ(wait_value("main", "globalThis.inlineRan ?? null"), "true");
}

TEST_F(DesktopTest, EventsReachTheListenersOfTheirScopeAndPageEmissionsTheSink) {
    open_table();
    for (const std::string label : {"main", "float-panel"}) {
        ASSERT_TRUE(eval(label, R"(
            globalThis.heard = [];
            const shell = globalThis.__TILOMA_SHELL__;
            shell.listen('ping', (e) => heard.push(['all', e.event, e.payload]), { scope: 'all' });
            shell.listen('ping', (e) => heard.push(['window', e.event, e.payload]), { scope: 'window' })
                .then((stop) => { globalThis.stop = stop; });
            null)"));
    }
    ASSERT_TRUE(desktop_->emit_to("float-panel", "ping", json::Value("to the panel")));
    ASSERT_TRUE(desktop_->emit("ping", json::Value()));
    std::thread([&] {
        json::Object from;
        from.push_back({"from", json::Value("a worker"), {}});
        (void)desktop_->emit("ping", json::Value(std::move(from)));
    }).join();

    EXPECT_EQ(wait_value("main", "heard.length === 5 ? heard : null"),
              R"([["all","ping","to the panel"],["all","ping",null],["window","ping",null],)"
              R"(["all","ping",{"from":"a worker"}],["window","ping",{"from":"a worker"}]])");
    const auto main_heard = *eval("main", "heard");
    EXPECT_EQ(main_heard.find("window\",\"ping\",\"to the panel"), std::string::npos) << main_heard;
    EXPECT_EQ(wait_value("float-panel", "heard.length === 6 ? heard.filter((h) => h[0] === 'window').length : null"), "3");

    // Unsubscribed: later emissions are not heard.
    ASSERT_TRUE(eval("main", "stop(); heard = []; null"));
    ASSERT_TRUE(desktop_->emit("ping", json::Value::integer(1)));
    EXPECT_EQ(wait_value("main", "heard.length ? heard : null"), R"([["all","ping",1]])");

    ASSERT_TRUE(eval("preview", R"(
        globalThis.sent = [];
        __TILOMA_SHELL__.emit('app-ready', { ok: true }).then((v) => sent.push(v ?? 'done'));
        __TILOMA_SHELL__.emit('llm-error', 'x', 'main').then((v) => sent.push(v ?? 'done'));
        __TILOMA_SHELL__.emit('bad', 1, 5).catch((e) => sent.push(e));
        null)"));
    EXPECT_EQ(wait_value("preview", "sent.length === 3 ? sent.slice().sort() : null"),
              R"(["done","done","the target must be a window label"])");
    const auto emitted = page_emits_.events();
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].name, "app-ready");
    EXPECT_EQ(emitted[0].payload, R"({"ok":true})");
    EXPECT_EQ(emitted[0].window, "");
    EXPECT_EQ(emitted[1].name, "llm-error");
    EXPECT_EQ(emitted[1].window, "main");
}

TEST_F(DesktopTest, AHiddenPagesTimersFireOnTime) {
    open_table();
    ASSERT_EQ(value_of(desktop_->find("main")->is_visible()), std::optional<bool>(false));
    // Long enough hidden for any hidden-page throttling to have begun.
    spin_until([] { return false; }, 1500ms);
    // Throttled, each 100 ms timer would wait for the next whole second:
    // twenty of them about 11 s, against 2 s when they fire on time. Their
    // sum keeps a busy machine's late timer from deciding the verdict.
    double total = 0;
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(eval("main", R"({
            globalThis.fired = null;
            const start = performance.now();
            setTimeout(() => { globalThis.fired = performance.now() - start; }, 100);
            null;
        })"));
        const auto fired = wait_value("main", "globalThis.fired", 5s);
        ASSERT_NE(fired, "null");
        total += std::stod(fired);
    }
    EXPECT_LE(total, 8000.0);
}

TEST_F(DesktopTest, ClosingTheMainWindowHidesIt) {
    open_table();
    int loads = 0;
    desktop_->on_main_page_load([&] { ++loads; });
    ASSERT_TRUE(eval("main", "location.reload(); null"));
    EXPECT_TRUE(spin_until([&] { return loads >= 2; }));  // its start and its end

    const auto main = desktop_->find("main");
    ASSERT_TRUE(main->show());
    spin_until([] { return false; }, 200ms);
    gtk_window_close(toplevel_titled("Tiloma"));
    EXPECT_TRUE(spin_until([&] { return value_of(main->is_visible()) == std::optional<bool>(false); }));
    EXPECT_NE(toplevel_titled("Tiloma"), nullptr);
    EXPECT_EQ(desktop_->find("main"), main);
}

TEST_F(DesktopTest, PagesStayOnThePageScheme) {
    open_table();
    ASSERT_TRUE(eval("main", "location.href = 'data:text/html,<p>elsewhere</p>'; null"));
    spin_until([] { return false; }, 500ms);
    EXPECT_EQ(*eval("main", "location.href"), "\"" + shell::page_uri("index.html") + "\"");
    // A file that is not among the pages is not found.
    EXPECT_EQ(wait_value("main", R"(
        globalThis.missing ??= fetch('./nowhere.js').then(() => 'found', () => 'not found')
            .then((v) => { globalThis.missingResult = v; });
        globalThis.missingResult ?? null)"),
              "\"not found\"");
}

}  // namespace

namespace {

// The float panel driven through the dispatcher, as the pages drive it: the
// async commands on the task pool, the sync ones on this main loop.
class FloatPanelOnDesktop : public DesktopTest {
protected:
    std::string call(std::string name, std::string payload = "{}") {
        auto answer = std::make_shared<std::promise<dispatcher::Answer>>();
        auto future = answer->get_future();
        dispatcher::handle_call(*context_, {std::move(name), std::move(payload), nullptr,
                                            [answer](dispatcher::Answer given) { answer->set_value(std::move(given)); }});
        if (!spin_until([&] { return future.wait_for(0s) == std::future_status::ready; })) return "no answer";
        auto given = future.get();
        return given ? json::write_compact(*given) : "error: " + given.error();
    }

    // The outer frame once the window manager has settled it.
    std::optional<std::pair<platform::PhysicalPosition, platform::PhysicalSize>> frame_when(
        const std::function<bool(platform::PhysicalPosition, platform::PhysicalSize)>& wanted) {
        const auto panel = desktop_->find("float-panel");
        std::optional<std::pair<platform::PhysicalPosition, platform::PhysicalSize>> frame;
        spin_until([&] {
            auto position = panel->outer_position();
            auto size = panel->outer_size();
            if (!position || !size) return false;
            frame = {*position, *size};
            return wanted(*position, *size);
        }, 10s);
        return frame;
    }

    fs::path home_ = root_ / "home";
    test_support::ScopedEnv xdg_{"XDG_CONFIG_HOME", nullptr};
    test_support::ScopedEnv env_home_{"HOME", home_.c_str()};
};

TEST_F(FloatPanelOnDesktop, TheShownPanelSitsAboveTheBottomEdgeAndGrowsUpward) {
    open_table();
    // 1920×1080 at scale 1: centred for 480, bottom edge at 1080 − 80.
    const auto at_rest = [](platform::PhysicalPosition position, platform::PhysicalSize size) {
        return position.x == 720 && size.width == 480 && static_cast<int>(position.y + size.height) == 1000 &&
               size.height == 40;
    };
    EXPECT_EQ(call("show_float_panel", R"({"state":{"visible":true,"status":"recording"}})"), "null");
    auto frame = frame_when(at_rest);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(at_rest(frame->first, frame->second)) << frame->first.x << "," << frame->first.y << " "
                                                      << frame->second.width << "x" << frame->second.height;
    EXPECT_EQ(value_of(desktop_->find("float-panel")->is_visible()), std::optional<bool>(true));

    EXPECT_EQ(call("set_float_panel_height", R"({"expanded":true,"previewHeight":"medium"})"), "null");
    const auto expanded = [](platform::PhysicalPosition position, platform::PhysicalSize size) {
        return position.x == 720 && size.height == 160 && static_cast<int>(position.y + size.height) == 1000;
    };
    frame = frame_when(expanded);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(expanded(frame->first, frame->second)) << frame->first.x << "," << frame->first.y << " "
                                                       << frame->second.width << "x" << frame->second.height;
    EXPECT_EQ(call("save_float_panel_position"), "null");
    EXPECT_EQ(call("get_float_panel_position"), "[720,840]");

    EXPECT_EQ(call("hide_float_panel", R"({"reason":"workflow-complete"})"), "null");
    EXPECT_TRUE(spin_until([&] { return value_of(desktop_->find("float-panel")->is_visible()) == false; }));
    // Shown again: collapsed on the stored bottom line.
    EXPECT_EQ(call("show_float_panel", R"({"state":{"visible":true,"status":"recording"}})"), "null");
    frame = frame_when(at_rest);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(at_rest(frame->first, frame->second)) << frame->first.x << "," << frame->first.y << " "
                                                      << frame->second.width << "x" << frame->second.height;
}

}  // namespace

namespace {

// A float page as the real one draws: one opaque box on a clear page.
class ShapedPanelOnDesktop : public DesktopTest {
protected:
    std::unique_ptr<bridge::PageSource> make_pages(const fs::path& root) override {
        EXPECT_TRUE(write_text(root / "float.html",
                               "<!doctype html><html><head><meta charset=\"utf-8\">"
                               "<script type=\"module\" crossorigin src=\"./assets/main.js\"></script></head>"
                               "<body style=\"margin:0;background:transparent\"><div style=\"position:absolute;"
                               "left:140px;top:5px;width:200px;height:30px;background:rgb(200,40,40)\"></div></body></html>"));
        return DesktopTest::make_pages(root);
    }
};

// Without a compositing manager the clear part of the panel's window shows
// the desktop behind it, not black; with one the window is not cut.
TEST_F(ShapedPanelOnDesktop, WithoutACompositorOnlyThePanelIsDrawn) {
    test_support::XScreen screen(test_support::shared_display_session().display());
    ASSERT_TRUE(screen.ok());
    const test_support::Rgb desktop{30, 160, 60};
    const test_support::Rgb box{200, 40, 40};
    const test_support::Rgb black{0, 0, 0};
    screen.paint_root(desktop);
    open_table();
    const auto panel = desktop_->find("float-panel");
    ASSERT_TRUE(panel->show());
    ASSERT_TRUE(panel->set_position({100, 100}));
    ASSERT_TRUE(spin_until([&] { return value_of(panel->outer_position()) == std::optional<platform::PhysicalPosition>({100, 100}); }));
    // Inside the box, and in the window's clear strip left of it.
    const auto inside = [&] { return screen.pixel(100 + 240, 100 + 20); };
    const auto outside = [&] { return screen.pixel(100 + 20, 100 + 20); };
    const auto shows = [&](const test_support::Rgb& in, const test_support::Rgb& out) {
        return spin_until([&] {
            const auto a = inside();
            const auto b = outside();
            return a && b && test_support::near(*a, in) && test_support::near(*b, out);
        }, 10s);
    };
    EXPECT_TRUE(shows(box, desktop)) << "inside " << test_support::describe(inside()) << ", outside "
                                     << test_support::describe(outside());

    // A compositor blends the clear part itself: the cut goes (and, with
    // no real compositor here, the clear part is black again).
    screen.claim_compositing(true);
    EXPECT_TRUE(shows(box, black)) << "outside " << test_support::describe(outside());
    screen.claim_compositing(false);
    EXPECT_TRUE(shows(box, desktop)) << "outside " << test_support::describe(outside());
    ASSERT_TRUE(panel->hide());
}

}  // namespace
