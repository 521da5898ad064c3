#pragma once
// The windows of a run without a desktop shell: each is a page that a
// browser opens through the loopback bridge. A browser tab cannot be shown,
// moved or sized by the back end, so each window keeps what it was last
// asked for and answers from it; it has no monitor.

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/window.h"

namespace bridge {

struct WindowPage {
    std::string_view label;
    std::string_view page;  // the file below /ui/
};

inline constexpr std::array<WindowPage, 5> kWindowPages{{
    {"main", "index.html"},
    {"float-panel", "float.html"},
    {"preview", "preview.html"},
    {"review", "review.html"},
    {"pick", "pick.html"},
}};

class PageWindow final : public platform::Window {
public:
    explicit PageWindow(std::string label) : label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    utils::Result<void> show() override;
    utils::Result<void> hide() override;
    utils::Result<void> set_focus() override;
    utils::Result<void> unminimize() override;
    utils::Result<bool> is_visible() override;
    utils::Result<platform::PhysicalPosition> outer_position() override;
    utils::Result<platform::PhysicalSize> outer_size() override;
    utils::Result<void> set_size(platform::LogicalSize size) override;
    utils::Result<void> set_position(platform::PhysicalPosition position) override;
    utils::Result<void> minimize() override;
    utils::Result<void> maximize() override;
    utils::Result<void> unmaximize() override;
    utils::Result<bool> is_maximized() override;
    utils::Result<void> close() override;
    utils::Result<void> start_dragging() override;
    utils::Result<std::optional<platform::Monitor>> primary_monitor() override;

private:
    const std::string label_;
    std::mutex mutex_;
    bool visible_ = false;
    bool maximized_ = false;
    platform::PhysicalPosition position_;
    platform::LogicalSize size_;
};

// One PageWindow for each label of kWindowPages.
class PageWindows final : public platform::Windows {
public:
    PageWindows();
    std::shared_ptr<platform::Window> find(std::string_view label) override;

private:
    std::map<std::string, std::shared_ptr<PageWindow>, std::less<>> windows_;
};

}  // namespace bridge
