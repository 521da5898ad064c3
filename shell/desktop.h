#pragma once
// The desktop shell's windows: GTK windows, each hosting one web view of a
// page served by a PageSource through the "tiloma-ui" URI scheme. A page
// calls commands and sends and hears events through a hook the shell puts
// on it before its scripts run; answers and events go back by script.
//
// Made, used and destroyed on the GLib main thread (after gtk_init); the
// Windows and EventSink sides may be called from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/page_source.h"
#include "events/event_sink.h"
#include "platform/main_thread.h"
#include "platform/window.h"
#include "startup/windows.h"

namespace dispatcher {
struct Context;
}

namespace shell {

inline constexpr std::string_view kPageScheme = "tiloma-ui";

using WindowSpec = startup::WindowSpec;

// The address of a page: "tiloma-ui://pages/<page>".
std::string page_uri(std::string_view page);

// Whether GTK runs on Wayland and the compositor has the layer-shell
// protocol (main thread, after GTK is up).
bool layer_shell_supported();

class Desktop final : public platform::Windows, public events::EventSink {
public:
    struct Options {
        // The web views' data and cache live below it (created when missing).
        std::filesystem::path data_dir;
        const bridge::PageSource* pages = nullptr;
        platform::MainThread* main_thread = nullptr;  // outlives the desktop and its windows
    };

    static utils::Result<std::unique_ptr<Desktop>> create(Options options);
    ~Desktop() override;
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Where the pages' calls go, and where their emissions go (the
    // program's sink, which fans out to these views among others). Set
    // before any page loads; both outlive the desktop.
    void attach(dispatcher::Context& context, events::EventSink& page_emits);

    // Windows opened from now on that stay on top without the focus (the
    // float panel) become overlay layers (layer-shell) at their place.
    void use_overlay_layers(bool overlay);

    // Makes the window hidden and starts loading its page.
    utils::Result<void> open(const WindowSpec& spec);

    // Called on the main thread when the main window's page starts and
    // when it finishes loading (every reload too).
    void on_main_page_load(std::function<void()> handler);

    std::shared_ptr<platform::Window> find(std::string_view label) override;
    // Any thread: open() on the main thread, with the desktop's data folder.
    utils::Result<std::shared_ptr<platform::Window>> create(const WindowSpec& spec,
                                                            const std::filesystem::path& data_dir) override;

    // Every open view hears both, with the target label; the page's
    // window-scoped listeners hear only those for every window or its own.
    utils::Result<void> emit(std::string_view name, const json::Value& payload) override;
    utils::Result<void> emit_to(std::string_view window, std::string_view name, const json::Value& payload) override;

    // Runs script in the window's page (main thread) and gives the JSON
    // text of its value, or its error, to done.
    void run_script(std::string_view label, const std::string& script,
                    std::function<void(utils::Result<std::string>)> done);

    // Saves what the window shows as a PNG (main thread).
    void snapshot(std::string_view label, std::filesystem::path file, std::function<void(utils::Result<void>)> done);

    struct Impl;

private:
    explicit Desktop(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace shell
