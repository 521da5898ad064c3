/*
 * Answers a page's window command in two steps: the handler first decides whether it knows the
 * operation, then runs it on the calling window and passes the outcome to the call's respond
 * callback. The boolean it returns says only whether the operation was recognised, so a failed
 * operation still returns true and its error travels in the answer.
 */
#include "dispatcher/window_plugin.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace dispatcher {

namespace {

struct WindowOperation {
    std::string_view name;
    utils::Result<void> (platform::Window::*run)();
};

// These operations yield no value and are answered with JSON null. is_maximized has a result to
// send back, so it is matched by name in both run_operation and the handler.
constexpr std::array<WindowOperation, 5> kOperations{{
    {"minimize", &platform::Window::minimize},
    {"maximize", &platform::Window::maximize},
    {"unmaximize", &platform::Window::unmaximize},
    {"close", &platform::Window::close},
    {"start_dragging", &platform::Window::start_dragging},
}};

void answer(CommandCall& call, Answer value) {
    if (call.respond) call.respond(std::move(value));
}

// The window's answer: null for the other operations, the flag for is_maximized.
Answer run_operation(platform::Window& window, std::string_view command) {
    if (command == "is_maximized") {
        auto maximized = window.is_maximized();
        if (!maximized) return std::move(maximized).take_error();
        return json::Value(*maximized);
    }
    for (const auto& row : kOperations) {
        if (row.name != command) continue;
        auto done = (window.*(row.run))();
        if (!done) return std::move(done).take_error();
        return json::Value();
    }
    return utils::fail(fmt::format("unknown window operation \"{}\"", command));
}

}  // namespace

PluginTable::Handler window_plugin() {
    return [](std::string_view command, CommandCall& call) {
        const bool known = command == "is_maximized" ||
                           std::any_of(kOperations.begin(), kOperations.end(), [&](const auto& row) { return row.name == command; });
        if (!known) return false;
        if (!call.window) {
            answer(call, utils::fail(fmt::format("plugin:window|{}: the call comes from no window", command)));
        } else {
            answer(call, run_operation(*call.window, command));
        }
        return true;
    };
}

}  // namespace dispatcher
