/*
 * Carries out show, hide and visibility requests on a page's window and turns shell errors into
 * one message format. The public commands reject a null window first, then share two helpers, and
 * a flag passed down decides whether a failure is also logged.
 */
#include "commands/window.h"

#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace commands::window {

namespace {

enum class Logged { yes, no };

// With what = "hide" and a shell error "gone" the answer is "Failed to hide window: gone". The
// text is logged before it is moved into the result.
utils::Result<void> failed(std::string_view what, const std::string& shell_error, Logged logged) {
    std::string text = fmt::format("Failed to {} window: {}", what, shell_error);
    if (logged == Logged::yes) spdlog::error("{}", text);
    return utils::fail(std::move(text));
}

// Focus is requested only once showing was accepted, so an error names the first step that failed.
utils::Result<void> show_and_focus(platform::Window& window, Logged logged) {
    if (auto shown = window.show(); !shown) return failed("show", shown.error(), logged);
    if (auto focused = window.set_focus(); !focused) return failed("focus", focused.error(), logged);
    return {};
}

utils::Result<void> hide(platform::Window& window, Logged logged) {
    if (auto hidden = window.hide(); !hidden) return failed("hide", hidden.error(), logged);
    return {};
}

}  // namespace

utils::Result<void> show_window(platform::Window* window) {
    if (window == nullptr) return utils::fail(std::string(kNotAWindow));
    spdlog::info("Showing window");
    return show_and_focus(*window, Logged::yes);
}

utils::Result<void> hide_window(platform::Window* window) {
    if (window == nullptr) return utils::fail(std::string(kNotAWindow));
    spdlog::info("Hiding window");
    return hide(*window, Logged::yes);
}

// The request itself is logged here too; Logged::no silences just the failure line.
utils::Result<void> set_window_visible(platform::Window* window, bool visible) {
    if (window == nullptr) return utils::fail(std::string(kNotAWindow));
    spdlog::info("Setting window visible: {}", visible);
    return visible ? show_and_focus(*window, Logged::no) : hide(*window, Logged::no);
}

}  // namespace commands::window
