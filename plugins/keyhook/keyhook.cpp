#include "plugins/keyhook/keyhook.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "dispatcher/arguments.h"
#include "logging/logging.h"
#include "plugins/keyhook/block_rule.h"
#include "plugins/keyhook/desktop_tap.h"
#include "plugins/keyhook/tap.h"
#include "plugins/keyhook/x11.h"

namespace keyhook {

namespace {

constexpr std::string_view kTarget = "keyhook";

std::mutex app_handle_mutex;
std::optional<app::AppHandle> APP_HANDLE;
std::atomic<bool> IS_LISTENING{false};
std::atomic<bool> SHOULD_STOP{false};

// The route of the key events; set before the first start_listen.
enum class Route { x11, desktop, none };
std::mutex route_mutex;
Route ROUTE = Route::x11;
platform::DesktopShortcuts* DESKTOP_SHORTCUTS = nullptr;
std::string NO_TAP_REASON;

json::Value reason_payload(const std::string& reason) { return json::Object{{"reason", reason, {}}}; }

utils::Result<void> emit_to_every_window(const app::AppHandle& handle, std::string_view name,
                                         const json::Value& payload) {
    if (!handle.events) return utils::fail("no event sink");
    return handle.events->emit(name, payload);
}

void answer(dispatcher::CommandCall& call, dispatcher::Answer value) {
    if (call.respond) call.respond(std::move(value));
}

// Held by every copy of a plugin's handler; the last one stops the listener.
struct ListenerOwner {
    ListenerOwner() = default;
    ListenerOwner(const ListenerOwner&) = delete;
    ListenerOwner& operator=(const ListenerOwner&) = delete;
    ~ListenerOwner() {
        stop_listen();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (IS_LISTENING && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

}  // namespace

void use_x11_tap() {
    std::lock_guard lock(route_mutex);
    ROUTE = Route::x11;
}

void use_desktop_shortcuts(platform::DesktopShortcuts& desktop) {
    std::lock_guard lock(route_mutex);
    ROUTE = Route::desktop;
    DESKTOP_SHORTCUTS = &desktop;
}

void forget_desktop_shortcuts() {
    std::lock_guard lock(route_mutex);
    if (ROUTE != Route::desktop) return;
    desktop_tap::detach();
    ROUTE = Route::x11;
    DESKTOP_SHORTCUTS = nullptr;
}

void use_no_tap(std::string reason) {
    std::lock_guard lock(route_mutex);
    ROUTE = Route::none;
    NO_TAP_REASON = std::move(reason);
}

void start_listen(app::AppHandle handle) {
    if (IS_LISTENING.exchange(true)) {
        logging::logger(kTarget)->info("[Keyhook] Already listening, skipping");
        return;
    }
    SHOULD_STOP = false;
    {
        std::lock_guard lock(app_handle_mutex);
        APP_HANDLE = handle;
    }
    std::unique_lock route(route_mutex);
    switch (ROUTE) {
        case Route::x11:
            route.unlock();
            x11::start_hook_thread();
            return;
        case Route::desktop: {
            auto& desktop = *DESKTOP_SHORTCUTS;
            route.unlock();
            desktop_tap::start(desktop, handle);
            return;
        }
        case Route::none: {
            const std::string reason = NO_TAP_REASON;
            route.unlock();
            logging::logger(kTarget)->warn("[Keyhook] no key listener: {}", reason);
            tap::report_listen_failed(reason);
            tap::ended();
            return;
        }
    }
}

void stop_listen() {
    if (!IS_LISTENING) {
        // A listener that ended on its own (no route) still held the handle.
        std::lock_guard lock(app_handle_mutex);
        APP_HANDLE.reset();
        return;
    }
    SHOULD_STOP = true;
    bool desktop = false;
    {
        std::lock_guard route(route_mutex);
        desktop = ROUTE == Route::desktop;
    }
    if (desktop) {
        desktop_tap::stop();
    } else {
        x11::stop_hook_thread();
    }
    std::lock_guard lock(app_handle_mutex);
    APP_HANDLE.reset();
}

bool is_listening() { return IS_LISTENING; }

void emit_key_event(const app::AppHandle& handle, const KeyEventPayload& payload) {
    if (auto sent = emit_to_every_window(handle, kKeyEvent, to_json(payload)); !sent) {
        logging::logger(kTarget)->error("Failed to emit key event: {}", sent.error());
    }
}

void emit_listen_state(const app::AppHandle& handle, bool started) {
    const std::string_view name = started ? kListenStarted : kListenFailed;
    if (auto sent = emit_to_every_window(handle, name, json::Value()); !sent) {
        logging::logger(kTarget)->error("Failed to emit {}: {}", name, sent.error());
    }
}

namespace tap {

bool should_stop() { return SHOULD_STOP; }

void deliver(const KeyEventPayload& payload) {
    if (SHOULD_STOP) return;
    std::lock_guard lock(app_handle_mutex);
    if (APP_HANDLE) emit_key_event(*APP_HANDLE, payload);
}

void report_listen_state(bool started) {
    std::lock_guard lock(app_handle_mutex);
    if (APP_HANDLE) emit_listen_state(*APP_HANDLE, started);
}

void report_listen_failed(const std::string& reason) {
    std::lock_guard lock(app_handle_mutex);
    if (!APP_HANDLE) return;
    if (auto sent = emit_to_every_window(*APP_HANDLE, kListenFailed, reason_payload(reason)); !sent) {
        logging::logger(kTarget)->error("Failed to emit {}: {}", kListenFailed, sent.error());
    }
}

void ended() { IS_LISTENING = false; }

}  // namespace tap

Plugin init(app::AppHandle handle) {
    auto handler = [handle = std::move(handle), owner = std::make_shared<ListenerOwner>()](
                       std::string_view command, dispatcher::CommandCall& call) {
        if (command == "start_listen") {
            start_listen(handle);
            answer(call, json::Value());
        } else if (command == "stop_listen") {
            stop_listen();
            answer(call, json::Value());
        } else if (command == "is_listening") {
            answer(call, json::Value(is_listening()));
        } else if (command == "set_shortcut_block") {
            const dispatcher::Arguments arguments(call.payload);
            auto shortcuts = dispatcher::read_argument<std::vector<std::string>>(arguments, command, "shortcuts");
            if (!shortcuts) {
                answer(call, utils::fail(shortcuts.error()));
                return true;
            }
            set_shortcut_block(*shortcuts);
            desktop_tap::set_shortcuts(*shortcuts);
            answer(call, json::Value());
        } else if (command == "clear_block_rule") {
            clear_block_rule();
            desktop_tap::set_shortcuts({});
            answer(call, json::Value());
        } else {
            return false;
        }
        return true;
    };
    return Plugin{std::string(kPluginName), std::move(handler)};
}

}  // namespace keyhook
