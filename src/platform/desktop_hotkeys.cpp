/*
 * Keeps a map of hot keys and hands the whole map to the desktop whenever one is added or removed,
 * then blocks until the answer comes. The registration lock spans the change and its bind, while
 * the bindings lock covers just the accesses to the map, so a press can be looked up while a
 * registration waits. A press or release goes from the desktop's thread through a lookup by id to
 * a task on the main thread, which runs the handler.
 */
#include "platform/desktop_hotkeys.h"

#include <algorithm>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.h"
#include "platform/trigger_keys.h"

namespace platform {

namespace {

// A cancel purpose wins over a scene id; with neither, the text names the combination, as in
// "Tiloma: shift+KeyA".
std::string description_for(const Shortcut& shortcut, const HotKeyPurpose& purpose) {
    if (purpose.cancel) return "Tiloma: cancel the dictation";
    if (!purpose.scene_id.empty()) return fmt::format("Tiloma: start or stop a dictation (scene {})", purpose.scene_id);
    return fmt::format("Tiloma: {}", normalized(shortcut));
}

}  // namespace

DesktopHotKeys::DesktopHotKeys(DesktopShortcuts& desktop, MainThread& main_thread)
    : desktop_(desktop), main_thread_(main_thread) {}

// Callbacks the desktop still holds then find an empty map or an expired weak pointer and do
// nothing.
DesktopHotKeys::~DesktopHotKeys() {
    std::lock_guard lock(*bindings_mutex_);
    bindings_->clear();
}

DesktopShortcuts::Owner DesktopHotKeys::callbacks() {
    // The lambda shares the mutex and holds the map weakly instead of capturing this, so it may
    // outlive the object; the main thread object is held by reference and must outlive it.
    auto on_activity = [mutex = bindings_mutex_, bindings = std::weak_ptr<Bindings>(bindings_),
                        &main_thread = main_thread_](const std::string& id, HotKeyState state) {
        // The handler is copied out under the lock and posted after it is released; the shared
        // pointer keeps it alive if the key is unregistered before the task runs.
        std::shared_ptr<HotKeyHandler> handler;
        {
            std::lock_guard lock(*mutex);
            const auto held = bindings.lock();
            if (!held) return;
            const auto found = held->find(id);
            if (found == held->end()) return;
            handler = found->second.handler;
        }
        main_thread.post([handler, state] {
            if (*handler) (*handler)(state);
        });
    };
    return {std::move(on_activity), [](const std::string& reason) {
                logging::logger("platform::desktop_hotkeys")
                    ->warn("[HotKeys] {}: the global shortcuts are unbound until the next registration", reason);
            }};
}

utils::Result<std::vector<std::string>> DesktopHotKeys::bind(const Bindings& bindings) {
    std::vector<DesktopShortcut> shortcuts;
    for (const auto& [id, binding] : bindings) shortcuts.push_back(binding.shortcut);
    // The promise is shared because std::function needs a copyable callable and a promise can only
    // be moved.
    auto answered = std::make_shared<std::promise<utils::Result<std::vector<std::string>>>>();
    auto answer = answered->get_future();
    desktop_.bind(std::string(kOwner), std::move(shortcuts), callbacks(),
                  [answered](utils::Result<std::vector<std::string>> bound) { answered->set_value(std::move(bound)); });
    return answer.get();
}

utils::Result<void> DesktopHotKeys::register_hotkey(const Shortcut& shortcut, HotKeyHandler handler) {
    return register_hotkey_for(shortcut, {}, std::move(handler));
}

utils::Result<void> DesktopHotKeys::register_hotkey_for(const Shortcut& shortcut, const HotKeyPurpose& purpose,
                                                        HotKeyHandler handler) {
    std::lock_guard registration(registration_mutex_);
    const std::string id = "hotkey:" + normalized(shortcut);
    Bindings before;
    Bindings after;
    {
        std::lock_guard lock(*bindings_mutex_);
        // The id comes from the normalised text, so "ctrl+a" and "Control+KeyA" count as the same
        // hot key.
        if (bindings_->contains(id)) return utils::fail(fmt::format("{} is already registered", normalized(shortcut)));
        // The new binding enters the map before the desktop is asked, so a press reported right
        // after the bind finds its handler.
        before = *bindings_;
        (*bindings_)[id] = Binding{{id, description_for(shortcut, purpose), portal_trigger(shortcut)},
                                   std::make_shared<HotKeyHandler>(std::move(handler))};
        after = *bindings_;
    }
    auto bound = bind(after);
    // The desktop may bind fewer shortcuts than asked, so success needs this id in the answer, not
    // just an answer.
    if (bound && std::find(bound->begin(), bound->end(), id) != bound->end()) return {};
    const std::string why = bound ? fmt::format("the desktop did not bind {}", portal_trigger(shortcut)) : bound.error();
    {
        std::lock_guard lock(*bindings_mutex_);
        bindings_->erase(id);
    }
    // A refused round bound nothing: bind the others again on their own.
    if (!bound && !before.empty()) (void)bind(before);
    return utils::fail(why);
}

utils::Result<void> DesktopHotKeys::unregister_hotkey(const Shortcut& shortcut) {
    std::lock_guard registration(registration_mutex_);
    const std::string id = "hotkey:" + normalized(shortcut);
    Bindings after;
    {
        std::lock_guard lock(*bindings_mutex_);
        // An unknown combination counts as success and costs no new bind.
        if (bindings_->erase(id) == 0) return {};
        after = *bindings_;
    }
    // Whatever the answer, the combination is no longer bound.
    (void)bind(after);
    return {};
}

utils::Result<void> DesktopHotKeys::unregister_all() {
    std::lock_guard registration(registration_mutex_);
    {
        std::lock_guard lock(*bindings_mutex_);
        if (bindings_->empty()) return {};
        bindings_->clear();
    }
    (void)bind({});
    return {};
}

}  // namespace platform
