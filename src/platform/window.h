#pragma once
// The shell's windows as the back end sees them. Positions are physical
// pixels of the desktop (the outer top-left corner); sizes are set in
// logical pixels and read in physical ones.
//
// Every request may be made from any thread: the shell carries it out on
// the main thread, in the order the requests were made. A request fails
// only when the shell refuses it, with the shell's error text.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace platform {

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

struct Monitor {
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;  // physical pixels per logical pixel
};

class Window {
public:
    virtual ~Window() = default;

    // "main", "float-panel", "preview", "review", "pick".
    virtual const std::string& label() const = 0;

    // Brings it on screen and in front.
    virtual utils::Result<void> show() = 0;
    // Takes it off screen without closing it.
    virtual utils::Result<void> hide() = 0;
    // Gives it the keyboard focus.
    virtual utils::Result<void> set_focus() = 0;
    // Restores it when it is minimised.
    virtual utils::Result<void> unminimize() = 0;
    virtual utils::Result<bool> is_visible() = 0;

    virtual utils::Result<PhysicalPosition> outer_position() = 0;
    virtual utils::Result<PhysicalSize> outer_size() = 0;
    virtual utils::Result<void> set_size(LogicalSize size) = 0;
    virtual utils::Result<void> set_position(PhysicalPosition position) = 0;

    // The title bar's operations. Closing takes it off screen; the shell
    // keeps every window for the life of the process.
    virtual utils::Result<void> minimize() = 0;
    virtual utils::Result<void> maximize() = 0;
    virtual utils::Result<void> unmaximize() = 0;
    virtual utils::Result<bool> is_maximized() = 0;
    virtual utils::Result<void> close() = 0;
    // Moves the window with the pointer while its primary button is held.
    virtual utils::Result<void> start_dragging() = 0;

    // The primary monitor as seen from this window; none when the desktop
    // reports none.
    virtual utils::Result<std::optional<Monitor>> primary_monitor() = 0;
    // The monitor the window lies on now (the primary one where the shell
    // cannot tell).
    virtual utils::Result<std::optional<Monitor>> current_monitor() { return primary_monitor(); }
};

// A window to make: hidden, transparent and without decorations, its page
// loading at once.
struct WindowSpec {
    std::string label;
    std::string page;   // below the page scheme's root: "index.html"
    std::string title;
    LogicalSize size = {};                          // inner size
    std::optional<LogicalSize> min_size = {};
    std::optional<PhysicalPosition> position = {};  // none: centred
    bool resizable = true;
    bool always_on_top = false;
    bool focusable = true;

    bool operator==(const WindowSpec&) const = default;
};

class Windows {
public:
    virtual ~Windows() = default;

    // The open window of that label; null when there is none.
    virtual std::shared_ptr<Window> find(std::string_view label) = 0;

    // Makes the window `spec` describes, its web view keeping its storage in
    // data_dir. Fails with the shell's text, also where windows cannot be
    // made after start-up.
    virtual utils::Result<std::shared_ptr<Window>> create(const WindowSpec& spec, const std::filesystem::path& data_dir) {
        (void)spec;
        (void)data_dir;
        return utils::fail(std::string("windows cannot be made here"));
    }
};

}  // namespace platform
