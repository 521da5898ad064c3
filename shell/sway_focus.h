#pragma once
// The application in front on sway, through its IPC (swaymsg, run without
// a shell): the focused node of `swaymsg -t get_tree`, with its process and
// its application id (a Wayland window's app_id, an XWayland window's
// class); `swaymsg [pid=N] focus` raises a process's window.

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.h"
#include "platform/desktop_input.h"
#include "process/runner.h"

namespace shell {

// One window of the tree.
struct SwayView {
    std::int32_t pid = 0;
    platform::WindowClass window_class;  // app_id in both fields for a Wayland window
};

// The focused window of a get_tree answer; none when a workspace or
// nothing has the focus.
std::optional<SwayView> focused_sway_view(const json::Value& tree);
// The first window of the process.
std::optional<SwayView> sway_view_of(const json::Value& tree, std::int32_t pid);

class SwayFocus final : public platform::FocusedApplication {
public:
    // The runner outlives the lookups.
    explicit SwayFocus(process::CommandRunner& runner) : runner_(runner) {}

    // Whether swaymsg reaches a running sway.
    static bool probe(process::CommandRunner& runner);

    utils::Result<std::optional<platform::WindowClass>> active_window_class() override;
    std::optional<std::int32_t> active_window_pid() override;
    std::optional<std::string> application_id(std::int32_t pid) override;
    bool activate_application(std::int32_t pid) override;

private:
    utils::Result<json::Value> tree();

    process::CommandRunner& runner_;
};

}  // namespace shell
