#include "plugins/keyhook/presses.h"

#include <fmt/format.h>

#include "logging/logging.h"
#include "plugins/keyhook/keyhook.h"
#include "plugins/keyhook/shortcut_keys.h"

namespace keyhook {

namespace {

constexpr std::string_view kPressTarget = "keyhook::presses";

// The scene's shortcut text, or why the press cannot go on.
utils::Result<std::string> scene_shortcut(const app::AppHandle& handle, const std::string& scene_id) {
    if (!handle.services) return utils::fail(std::string("the settings are not available"));
    auto settings = handle.services->settings->lock("config");
    if (!settings) return std::move(settings).take_error();
    for (const auto& scene : (*settings)->scenes) {
        if (scene.id != scene_id) continue;
        if (!scene.enabled) return utils::fail(fmt::format("the scene \"{}\" is turned off", scene_id));
        if (scene.shortcut.empty()) return utils::fail(fmt::format("the scene \"{}\" has no shortcut", scene_id));
        return scene.shortcut;
    }
    return utils::fail(fmt::format("the settings hold no scene \"{}\"", scene_id));
}

}  // namespace

utils::Result<void> take_press(const PressTarget& target, const bridge::Press& press) {
    const auto log = logging::logger(kPressTarget);
    if (!target.handle.events) return utils::fail(std::string("no event sink"));
    if (press.kind == bridge::Press::Kind::cancel) {
        log->info("[Trigger] Escape pressed through tiloma --cancel");
        target.main_thread.post([events = target.handle.events] {
            shortcuts::esc_cancel_handler(*events, platform::HotKeyState::pressed);
            shortcuts::esc_cancel_handler(*events, platform::HotKeyState::released);
        });
        return {};
    }
    auto shortcut = scene_shortcut(target.handle, press.scene_id);
    if (!shortcut) return std::move(shortcut).take_error();
    auto downs = shortcut_key_events(*shortcut, KeyAction::press);
    if (!downs) return std::move(downs).take_error();
    auto ups = shortcut_key_events(*shortcut, KeyAction::release);
    if (!ups) return std::move(ups).take_error();
    log->info("[Trigger] scene {} pressed through tiloma --trigger ({})", press.scene_id, *shortcut);
    const shortcuts::HandlerContext context{target.handle.state, *target.handle.events, target.timer};
    target.main_thread.post([handle = target.handle, context, scene_id = press.scene_id, downs = std::move(*downs),
                             ups = std::move(*ups)] {
        for (const auto& event : downs) emit_key_event(handle, event);
        shortcuts::register_shortcut_handler(context, scene_id, platform::HotKeyState::pressed);
        for (const auto& event : ups) emit_key_event(handle, event);
        shortcuts::register_shortcut_handler(context, scene_id, platform::HotKeyState::released);
    });
    return {};
}

}  // namespace keyhook
