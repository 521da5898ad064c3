/*
 * Remembers the visibility, position, size and maximised state last asked for and answers queries
 * from them, with no desktop behind. Each window guards its state with its own mutex. The map of
 * windows is filled once in the constructor and only read afterwards, so lookups take no lock.
 */
#include "bridge/page_windows.h"

#include <cmath>

namespace bridge {

utils::Result<void> PageWindow::show() {
    std::lock_guard lock(mutex_);
    visible_ = true;
    return {};
}

utils::Result<void> PageWindow::hide() {
    std::lock_guard lock(mutex_);
    visible_ = false;
    return {};
}

// Focus is not recorded: the call succeeds without effect.
utils::Result<void> PageWindow::set_focus() { return {}; }

utils::Result<void> PageWindow::unminimize() { return {}; }

utils::Result<bool> PageWindow::is_visible() {
    std::lock_guard lock(mutex_);
    return visible_;
}

utils::Result<platform::PhysicalPosition> PageWindow::outer_position() {
    std::lock_guard lock(mutex_);
    return position_;
}

// Without a monitor the scale factor is 1: physical and logical agree.
utils::Result<platform::PhysicalSize> PageWindow::outer_size() {
    // Fractions are cut off, so a width of 800.9 is reported as 800.
    std::lock_guard lock(mutex_);
    return platform::PhysicalSize{static_cast<std::uint32_t>(std::trunc(size_.width)),
                                  static_cast<std::uint32_t>(std::trunc(size_.height))};
}

utils::Result<void> PageWindow::set_size(platform::LogicalSize size) {
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    // The upper bound keeps the cast in outer_size within 32 bits.
    if (!(size.width >= 0 && size.height >= 0 && size.width <= 1e6 && size.height <= 1e6)) {
        return utils::fail("invalid window size");
    }
    std::lock_guard lock(mutex_);
    size_ = size;
    return {};
}

utils::Result<void> PageWindow::set_position(platform::PhysicalPosition position) {
    std::lock_guard lock(mutex_);
    position_ = position;
    return {};
}

// A tab cannot be minimised; maximised is only remembered.
utils::Result<void> PageWindow::minimize() { return {}; }

utils::Result<void> PageWindow::maximize() {
    std::lock_guard lock(mutex_);
    maximized_ = true;
    return {};
}

utils::Result<void> PageWindow::unmaximize() {
    std::lock_guard lock(mutex_);
    maximized_ = false;
    return {};
}

utils::Result<bool> PageWindow::is_maximized() {
    std::lock_guard lock(mutex_);
    return maximized_;
}

// The window stays in the map and can be shown again.
utils::Result<void> PageWindow::close() { return hide(); }

// A browser tab is moved by its browser, not by the page.
utils::Result<void> PageWindow::start_dragging() { return {}; }

// Having no monitor is a successful answer holding an empty optional, not an error.
utils::Result<std::optional<platform::Monitor>> PageWindow::primary_monitor() {
    return std::optional<platform::Monitor>();
}

PageWindows::PageWindows() {
    for (const auto& window : kWindowPages) {
        windows_.emplace(std::string(window.label), std::make_shared<PageWindow>(std::string(window.label)));
    }
}

std::shared_ptr<platform::Window> PageWindows::find(std::string_view label) {
    // The map's std::less<> lets the view be looked up without building a string.
    const auto found = windows_.find(label);
    if (found == windows_.end()) return nullptr;
    return found->second;
}

}  // namespace bridge
