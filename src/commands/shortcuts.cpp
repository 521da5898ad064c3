/*
 * Binds and releases global hot keys through the facility in ShortcutDeps and mirrors the outcome
 * in AppState: a list of normalised shortcuts and a flag for the Escape cancel key. The facility
 * is called first and the state changes only after it succeeded. Key presses do not come back
 * through these commands; they reach the handlers in ::shortcuts with what was captured at
 * registration. Scene shortcuts can be bound without a state, but the Escape commands need one for
 * their flag.
 */
#include "commands/shortcuts.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/app_state.h"
#include "logging/logging.h"

namespace commands::shortcuts {

namespace {

using ::shortcuts::HandlerContext;

constexpr std::string_view kTarget = "commands::shortcuts";
constexpr std::string_view kEscape = "Escape";
constexpr std::string_view kNoState = "AppState not available";

std::shared_ptr<spdlog::logger> log() { return logging::logger(kTarget); }

// Logs and answers the same text, so an error seen by the caller can be found word for word in the
// log.
utils::Result<void> failed(std::string text) {
    log()->error("{}", text);
    return utils::fail(std::move(text));
}

// Called before the facility in both scene commands, so a malformed text changes neither the
// bindings nor the list.
utils::Result<platform::Shortcut> parse(std::string_view text) {
    auto parsed = platform::parse_shortcut(text);
    if (!parsed) {
        log()->error("Failed to parse shortcut: {}", parsed.error());
        return utils::fail(fmt::format("Invalid shortcut format: {}", parsed.error()));
    }
    return parsed;
}

// Missing hot keys are reported here like a refusal by the facility, so callers put their own
// prefix before either. A scene shortcut then fails with "Failed to register shortcut: " followed
// by kNoHotKeys. release and release_all follow the same rule.
utils::Result<void> grab(const ShortcutDeps& deps, const platform::Shortcut& shortcut,
                         const platform::HotKeyPurpose& purpose, platform::HotKeyHandler handler) {
    if (deps.hotkeys == nullptr) return utils::fail(std::string(kNoHotKeys));
    return deps.hotkeys->facility.register_hotkey_for(shortcut, purpose, std::move(handler));
}

utils::Result<void> release(const ShortcutDeps& deps, const platform::Shortcut& shortcut) {
    if (deps.hotkeys == nullptr) return utils::fail(std::string(kNoHotKeys));
    return deps.hotkeys->facility.unregister_hotkey(shortcut);
}

utils::Result<void> release_all(const ShortcutDeps& deps) {
    if (deps.hotkeys == nullptr) return utils::fail(std::string(kNoHotKeys));
    return deps.hotkeys->facility.unregister_all();
}

// Sets the Escape-registered flag; fails with the lock's text.
utils::Result<void> mark_escape(app::AppState& state, bool registered) {
    auto flag = state.esc_registered.lock();
    if (!flag) return std::move(flag).take_error();
    **flag = registered;
    return {};
}

}  // namespace

utils::Result<json::Value> register_shortcut(const ShortcutDeps& deps, std::string_view shortcut,
                                             const std::string& scene_id) {
    log()->info("Registering shortcut: {} for scene: {}", shortcut, scene_id);
    auto parsed = parse(shortcut);
    if (!parsed) return std::move(parsed).take_error();
    // The list holds this form and not the text as given, because unregister_shortcut finds
    // entries by equality. Two spellings that normalise alike thus name the same entry.
    const std::string normal = platform::normalized(*parsed);
    log()->info("Parsed shortcut: {}", normal);

    platform::HotKeyHandler handler;
    // The context reads the timer from hotkeys, hence the null check. Without hotkeys the handler
    // stays empty and is not used, as grab fails before passing it on.
    if (deps.hotkeys != nullptr) {
        handler = [context = HandlerContext{deps.state, deps.events, deps.hotkeys->timer, deps.now},
                   scene_id](platform::HotKeyState state) {
            ::shortcuts::register_shortcut_handler(context, scene_id, state);
        };
    }
    if (auto bound = grab(deps, *parsed, {.scene_id = scene_id}, std::move(handler)); !bound) {
        return std::move(failed(fmt::format("Failed to register shortcut: {}", bound.error()))).take_error();
    }
    // The key is already bound at this point. Without a state, or when the lock fails, the command
    // still succeeds and the shortcut is just not listed.
    if (deps.state) {
        if (auto list = deps.state->registered_shortcuts.lock()) (*list)->push_back(normal);
    }
    // hotkeys cannot be null here, since grab would have failed above.
    const auto note = deps.hotkeys->facility.registration_note();
    log()->info("Shortcut registered successfully: {}{}", normal, note ? " (" + *note + ")" : std::string());
    return note ? json::Value(*note) : json::Value();
}

utils::Result<void> unregister_shortcut(const ShortcutDeps& deps, std::string_view shortcut) {
    log()->info("Unregistering shortcut: {}", shortcut);
    auto parsed = parse(shortcut);
    if (!parsed) return std::move(parsed).take_error();
    // The entry is erased only after the release succeeded, so a key that could not be released
    // stays listed.
    if (auto released = release(deps, *parsed); !released) {
        return failed(fmt::format("Failed to unregister shortcut: {}", released.error()));
    }
    const std::string normal = platform::normalized(*parsed);
    if (deps.state) {
        // Removes every equal entry, for instance both when the same shortcut was listed twice. A
        // text that is not in the list is no error.
        if (auto list = deps.state->registered_shortcuts.lock()) std::erase(**list, normal);
    }
    log()->info("Shortcut unregistered successfully: {}", normal);
    return {};
}

utils::Result<void> unregister_all_shortcuts(const ShortcutDeps& deps) {
    log()->info("Unregistering all shortcuts");
    if (auto released = release_all(deps); !released) {
        return failed(fmt::format("Failed to unregister all shortcuts: {}", released.error()));
    }
    if (deps.state) {
        if (auto list = deps.state->registered_shortcuts.lock()) (*list)->clear();
        // Escape went with the rest, so it can be bound again.
        locks::set_unless_poisoned(deps.state->esc_registered, false);
    }
    log()->info("All shortcuts unregistered successfully");
    return {};
}

std::vector<std::string> get_registered_shortcuts(const std::shared_ptr<app::AppState>& state) {
    if (!state) return {};
    // The caller gets its own vector, which later registrations do not change.
    return locks::read_or(state->registered_shortcuts, {});
}

utils::Result<void> register_esc_cancel(const ShortcutDeps& deps) {
    log()->info("[ESC] Registering ESC as cancel shortcut...");
    if (!deps.state) return utils::fail(std::string(kNoState));
    {
        // The guard must end with this block, because mark_escape locks the same flag again
        // further down.
        auto flag = deps.state->esc_registered.lock();
        if (!flag) return std::move(flag).take_error();
        if (**flag) {
            log()->info("[ESC] ESC cancel shortcut already registered, skipping");
            return {};
        }
    }
    // Captures the sink itself and not deps, which may be gone when the key is pressed. The sink
    // is held by reference, so it must outlive the binding.
    events::EventSink& events = deps.events;
    const platform::HotKeyHandler handler = [&events](platform::HotKeyState state) {
        ::shortcuts::esc_cancel_handler(events, state);
    };
    auto escape = platform::parse_shortcut(kEscape);
    // Escape carries no scene and is marked as a cancel key. It is not added to
    // registered_shortcuts. A failed parse and a failed grab both end in the error branch below.
    auto bound = escape ? grab(deps, *escape, {.scene_id = {}, .cancel = true}, handler)
                        : utils::Result<void>(std::move(escape).take_error());
    if (!bound) {
        log()->error("[ESC] Failed to register ESC shortcut: {}", bound.error());
        return utils::fail(fmt::format("Failed to register ESC shortcut: {}", bound.error()));
    }
    // Marked only after the key was bound, so a failed attempt can be repeated instead of being
    // skipped as already registered.
    if (auto marked = mark_escape(*deps.state, true); !marked) return marked;
    log()->info("[ESC] ESC cancel shortcut registered successfully");
    return {};
}

// A cleared flag ends the command as a success without calling the facility, so calling it twice
// does no harm.
utils::Result<void> unregister_esc_cancel(const ShortcutDeps& deps) {
    log()->info("[ESC] Unregistering ESC cancel shortcut...");
    if (!deps.state) return utils::fail(std::string(kNoState));
    {
        auto flag = deps.state->esc_registered.lock();
        if (!flag) return std::move(flag).take_error();
        if (!**flag) {
            log()->info("[ESC] ESC cancel shortcut not registered, skipping unregister");
            return {};
        }
    }
    auto escape = platform::parse_shortcut(kEscape);
    auto released = escape ? release(deps, *escape) : utils::Result<void>(std::move(escape).take_error());
    if (!released) {
        log()->error("[ESC] Failed to unregister ESC shortcut: {}", released.error());
        return utils::fail(fmt::format("Failed to unregister ESC shortcut: {}", released.error()));
    }
    // Cleared only after the release, so after a failure the next call tries again.
    if (auto marked = mark_escape(*deps.state, false); !marked) return marked;
    log()->info("[ESC] ESC cancel shortcut unregistered successfully");
    return {};
}

}  // namespace commands::shortcuts
