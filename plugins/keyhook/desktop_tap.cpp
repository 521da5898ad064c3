#include "plugins/keyhook/desktop_tap.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "logging/logging.h"
#include "platform/trigger_keys.h"
#include "plugins/keyhook/shortcut_keys.h"
#include "plugins/keyhook/tap.h"

namespace keyhook::desktop_tap {

namespace {

constexpr std::string_view kDesktopTapTarget = "keyhook::desktop_tap";
constexpr std::string_view kIdPrefix = "keys:";

// Lock order: this mutex, then the plugin's handle lock (inside tap::).
std::mutex tap_mutex;
platform::DesktopShortcuts* DESKTOP = nullptr;
std::optional<app::AppHandle> HANDLE;
std::vector<std::string> SHORTCUTS;
bool LISTENING = false;
bool STARTED_REPORTED = false;
// The latest bind; answers of earlier ones are stale.
unsigned GENERATION = 0;
// The release events of each shortcut held down.
std::map<std::string, std::vector<KeyEventPayload>> HELD;

void deliver_all(const std::vector<KeyEventPayload>& events) {
    for (const auto& event : events) tap::deliver(event);
}

void release_held() {
    for (const auto& [id, ups] : HELD) deliver_all(ups);
    HELD.clear();
}

// tap_mutex held.
void end_listening(const std::string& reason) {
    release_held();
    if (!LISTENING) return;
    LISTENING = false;
    logging::logger(kDesktopTapTarget)->error("[Keyhook] {}", reason);
    tap::report_listen_failed(reason);
    tap::ended();
}

std::string description_for(const std::string& shortcut) {
    if (HANDLE && HANDLE->services) {
        if (auto settings = HANDLE->services->settings->lock("config")) {
            for (const auto& scene : (*settings)->scenes) {
                if (scene.shortcut == shortcut && !scene.name.empty()) {
                    return fmt::format("Tiloma: start or stop a dictation ({})", scene.name);
                }
            }
        }
    }
    return fmt::format("Tiloma: start or stop a dictation ({})", shortcut);
}

void on_activity(const std::string& id, platform::HotKeyState state) {
    std::lock_guard lock(tap_mutex);
    if (!LISTENING || DESKTOP == nullptr || !id.starts_with(kIdPrefix)) return;
    const std::string shortcut = id.substr(kIdPrefix.size());
    if (state == platform::HotKeyState::released) {
        const auto held = HELD.find(id);
        if (held == HELD.end()) return;
        deliver_all(held->second);
        HELD.erase(held);
        return;
    }
    if (HELD.contains(id)) return;
    auto downs = shortcut_key_events(shortcut, KeyAction::press);
    auto ups = shortcut_key_events(shortcut, KeyAction::release);
    if (!downs || !ups) {
        logging::logger(kDesktopTapTarget)->warn("[Keyhook] a press of {} is not reported: {}", shortcut,
                                                 downs ? ups.error() : downs.error());
        return;
    }
    deliver_all(*downs);
    // Without release reports a press is a tap: the keys come up at once.
    if (DESKTOP != nullptr && DESKTOP->reports_releases()) {
        HELD[id] = std::move(*ups);
    } else {
        deliver_all(*ups);
    }
}

void on_lost(const std::string& reason) {
    std::lock_guard lock(tap_mutex);
    end_listening(reason + "; the scene shortcuts stay unbound until the key listener starts again");
}

// tap_mutex held.
void bind_current() {
    std::vector<platform::DesktopShortcut> shortcuts;
    for (const auto& text : SHORTCUTS) {
        const std::string id = std::string(kIdPrefix) + text;
        const bool seen = std::any_of(shortcuts.begin(), shortcuts.end(),
                                      [&](const platform::DesktopShortcut& shortcut) { return shortcut.id == id; });
        if (!seen) shortcuts.push_back({id, description_for(text), platform::portal_trigger_for_page(text)});
    }
    // A shortcut that leaves the set is let go.
    for (auto held = HELD.begin(); held != HELD.end();) {
        const bool kept = std::any_of(shortcuts.begin(), shortcuts.end(),
                                      [&](const platform::DesktopShortcut& shortcut) { return shortcut.id == held->first; });
        if (kept) {
            ++held;
            continue;
        }
        deliver_all(held->second);
        held = HELD.erase(held);
    }
    const unsigned generation = ++GENERATION;
    const std::size_t asked = shortcuts.size();
    DESKTOP->bind(std::string(kOwner), std::move(shortcuts), {on_activity, on_lost},
                  [generation, asked](utils::Result<std::vector<std::string>> bound) {
                      std::lock_guard lock(tap_mutex);
                      if (generation != GENERATION || !LISTENING) return;
                      if (!bound) {
                          end_listening("the desktop's shortcuts portal did not bind the scene shortcuts: " +
                                        bound.error());
                          return;
                      }
                      const auto ours = std::count_if(bound->begin(), bound->end(), [](const std::string& id) {
                          return id.starts_with(kIdPrefix);
                      });
                      const auto log = logging::logger(kDesktopTapTarget);
                      log->info("[Keyhook] the desktop binds {} of {} scene shortcuts", ours, asked);
                      if (!STARTED_REPORTED) {
                          STARTED_REPORTED = true;
                          tap::report_listen_state(true);
                      }
                  });
}

}  // namespace

void start(platform::DesktopShortcuts& desktop, const app::AppHandle& handle) {
    std::lock_guard lock(tap_mutex);
    DESKTOP = &desktop;
    HANDLE = handle;
    LISTENING = true;
    STARTED_REPORTED = false;
    bind_current();
}

void stop() {
    std::lock_guard lock(tap_mutex);
    release_held();
    if (!LISTENING) return;
    LISTENING = false;
    ++GENERATION;
    if (DESKTOP != nullptr) DESKTOP->bind(std::string(kOwner), {}, {}, nullptr);
    HANDLE.reset();
    tap::ended();
}

void detach() {
    std::lock_guard lock(tap_mutex);
    HELD.clear();
    DESKTOP = nullptr;
    HANDLE.reset();
    ++GENERATION;
    if (LISTENING) {
        LISTENING = false;
        tap::ended();
    }
}

void set_shortcuts(const std::vector<std::string>& shortcuts) {
    std::lock_guard lock(tap_mutex);
    SHORTCUTS = shortcuts;
    if (LISTENING && DESKTOP != nullptr) bind_current();
}

}  // namespace keyhook::desktop_tap
