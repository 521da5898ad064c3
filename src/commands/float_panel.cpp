/*
 * Drives the float panel window: sends it state and hide events, places it by its bottom edge, and
 * shows, resizes or hides it through the shell. Showing and hiding share a mutex and a show
 * counter, so a hide that has waited out its pause can tell that a newer show came in and leave
 * the panel alone. Placing works in physical pixels with x and bottom as the kept values, while
 * sizes are set in logical pixels; the top edge is derived each time from the bottom and the
 * height. The two visible marks in AppState decide whether a show must place the window or just
 * update its contents.
 */
#include "commands/float_panel.h"

#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "float_panel/geometry.h"
#include "float_panel/position.h"
#include "json/write.h"
#include "locks/mutex.h"
#include "utils/log_target.h"

namespace commands::float_panel {

namespace panel = ::float_panel;

namespace {

constexpr std::string_view kLabel = events::kFloatPanelWindow;

std::shared_ptr<spdlog::logger> logger() { return utils::log_target("commands::float_panel"); }

// An optional value as the log shows it: its JSON, null when absent.
template <class T>
std::string shown(const std::optional<T>& value) {
    return json::write_compact(json::to_value(value));
}

// Puts the shell's error text into a message. The format arrives as a run-time value, hence
// `fmt::runtime`, which gives up the compile-time check: a caller's text must have one `{}` and no
// other placeholder, or fmt throws.
std::string failed(std::string_view format, const std::string& shell_error) {
    return fmt::format(fmt::runtime(format), shell_error);
}

// Reports the pre-initialisation's outcome; nobody waits for it.
void run_preinit(const std::function<utils::Result<void>()>& preinit) {
    // A failure ends here as a warning. The show that started this task may already have returned,
    // so there is no caller left to take the error.
    auto done = preinit();
    if (done) {
        logger()->info("[show_float_panel] 预初始化音频捕获完成");
    } else {
        logger()->warn("[show_float_panel] 预初始化音频捕获失败: {}", done.error());
    }
}

}  // namespace

utils::Result<void> show_float_panel(const PanelContext& context, const panel::FloatPanelState& state) {
    const auto log = logger();
    log->info("[show_float_panel] ===== START =====");
    log->info("[show_float_panel] Received state: {}", json::to_compact(state));
    log->info("[show_float_panel] STATUS: {}", state.status);
    log->info("[show_float_panel] model_id: {}, device: {}, audio_duration: {}, is_transcribing: {}",
              shown(state.model_id), shown(state.device), shown(state.audio_duration), shown(state.is_transcribing));

    const auto window = context.windows.find(kLabel);
    if (!window) return utils::fail(std::string(kWindowNotFound));
    log->info("[show_float_panel] Float panel window found");

    // Held until the function returns, so sending the event, counting the show and showing the
    // window form one step as seen by a hide, which takes the same mutex for its own two parts.
    std::lock_guard order(context.order.mutex);
    if (auto sent = context.events.emit_to(kLabel, "float-panel-update", json::to_value(state)); !sent) {
        return utils::fail(failed("Failed to emit float panel update: {}", sent.error()));
    }
    // Counted once the event has gone out and before the early return for a visible panel, so a
    // mere state update also cancels a hide that is in its pause. A failed send returns above and
    // counts nothing.
    ++context.order.shows;
    log->info("[show_float_panel] Event emitted to float-panel window");

    // The inner block releases the capture lock before the task is spawned, as the
    // pre-initialisation is there to create that capture and may need the lock itself. The first
    // `*` opens the result, the second the guard, leaving the pointer to compare.
    bool capture_missing = false;
    {
        auto capture = context.state.audio_capture.lock();
        if (!capture) return std::move(capture).take_error();
        capture_missing = **capture == nullptr;
    }
    if (capture_missing && context.preinit_audio_capture && context.spawn) {
        log->info("[show_float_panel] 首次显示浮动面板，异步预初始化音频捕获...");
        // The function is copied into the task, which may still run after this call and its
        // context are gone.
        context.spawn([preinit = context.preinit_audio_capture] { run_preinit(preinit); });
    }

    // With the fallback `false`, a mark that cannot be read leads to the full path of placing and
    // showing. A visible panel keeps the height that set_float_panel_height may have given it.
    if (locks::read_or(context.state.float_panel_visible, false)) {
        log->info("Float panel already visible, keeping current height, only updating state");
        log->info("Float panel shown successfully");
        return {};
    }

    auto monitor = window->primary_monitor();
    // Without a known primary monitor there is no scale factor or default place, so the window is
    // shown with the size and position it already has.
    if (monitor && *monitor) {
        const double scale = (*monitor)->scale_factor;
        const auto stored = panel::load_float_panel_position();
        const auto fallback = panel::default_place(**monitor);
        const std::int32_t x = stored ? stored->x : fallback.x;
        const std::int32_t bottom = stored ? stored->bottom : fallback.bottom;
        // The bottom edge is what is stored, so the top follows from the collapsed height in
        // physical pixels: with bottom 1000 and a physical height of 60, y is 940.
        const std::int32_t y = bottom - panel::physical_of(scale, panel::kCollapsedHeight);
        (void)window->set_size({panel::kPanelWidth, panel::kCollapsedHeight});
        (void)window->set_position({x, y});
        log->info("Float panel positioned at: x={}, y={}, height={}px (logical), scale_factor={}", x, y,
                  panel::kCollapsedHeight, scale);
    }

    // Size and position are requested before this, so the panel does not first appear at its old
    // place. Their results are dropped: a panel in the wrong spot is still shown, while a failure
    // here ends the command.
    if (auto shown_now = window->show(); !shown_now) {
        return utils::fail(failed("Failed to show float panel: {}", shown_now.error()));
    }
    log->info("[show_float_panel] Float panel shown successfully");
    // Marked after the show succeeded. If it fails, the marks stay as they were and the next call
    // goes through placing and showing again.
    locks::set_unless_poisoned(context.state.float_panel_visible, true);
    locks::set_unless_poisoned(context.state.preview_visible, true);
    log->info("Float panel shown successfully");
    return {};
}

utils::Result<void> hide_float_panel(const PanelContext& context, const std::optional<std::string>& reason) {
    const auto log = logger();
    const std::string caller = reason.value_or("unknown");
    log->info("[HIDE] hide_float_panel called by: {}", caller);

    // The counter is read under the same lock that covers both hide events, so any show counted
    // later came after them. The block then ends to free the mutex for the pause.
    std::uint64_t shows_before = 0;
    {
        std::lock_guard order(context.order.mutex);
        if (auto sent = context.events.emit_to(kLabel, "float-panel-hide", json::Value(nullptr)); !sent) {
            return utils::fail(failed("Failed to emit float panel hide: {}", sent.error()));
        }
        if (auto sent = context.events.emit_to(kLabel, "preview-window-hide", json::Value(nullptr)); !sent) {
            return utils::fail(failed("Failed to emit preview window hide: {}", sent.error()));
        }
        shows_before = context.order.shows;
    }

    // Runs without the mutex. Were it held here, a show would block for the whole pause and the
    // counter could not change, which would make the check below pointless.
    context.pause(kHidePause);

    std::lock_guard order(context.order.mutex);
    // If the counter was 4 when the events went out and one show arrived during the pause, it is
    // now 5 and the window stays up with its marks untouched. With the counter still 4 the hide
    // goes ahead, and holding the mutex keeps a new show out until it is done.
    if (context.order.shows != shows_before) {
        log->info("[HIDE] Float panel shown again during the pause, left shown (caller: {})", caller);
        return {};
    }
    // A window that cannot be found is no error here, unlike in show_float_panel: there is nothing
    // to hide, and the marks are still cleared.
    if (const auto window = context.windows.find(kLabel)) {
        (void)window->set_size({1, 1});
        if (auto hidden = window->hide(); !hidden) {
            return utils::fail(failed("Failed to hide float panel: {}", hidden.error()));
        }
    }
    locks::set_unless_poisoned(context.state.float_panel_visible, false);
    locks::set_unless_poisoned(context.state.preview_visible, false);
    log->info("[HIDE] Float panel and preview window hidden successfully (caller: {})", caller);
    return {};
}

utils::Result<void> set_float_panel_height(platform::Windows& windows, bool expanded,
                                           const std::optional<std::string>& preview_height) {
    const auto log = logger();
    log->info("Setting float panel height: expanded={}, preview_height={}", expanded, shown(preview_height));
    const auto window = windows.find(kLabel);
    if (!window) return utils::fail(std::string(kWindowNotFound));
    auto monitor = window->primary_monitor();
    // Succeeds without any change when the monitor is unknown, because the new height cannot be
    // converted to physical pixels.
    if (!monitor || !*monitor) return {};

    const double scale = (*monitor)->scale_factor;
    std::optional<std::string_view> name;
    // A view into the caller's string, which outlives its use in this function.
    if (preview_height) name = *preview_height;
    const double height = panel::panel_height(expanded, name);
    const std::int32_t physical = panel::physical_of(scale, height);

    // The bottom edge must be read before the resize, since it is the old top plus the old height.
    // A window at y 800 and 200 high has its bottom at 1000; a new physical height of 300 then
    // puts the top at 700. If either reading fails, the default place stands in.
    panel::Place place;
    auto position = window->outer_position();
    auto size = window->outer_size();
    if (position && size) {
        place = {position->x, position->y + static_cast<std::int32_t>(size->height)};
    } else {
        place = panel::default_place(**monitor);
    }
    (void)window->set_size({panel::kPanelWidth, height});
    (void)window->set_position({place.x, place.bottom - physical});
    log->info("Float panel height set to: {}px logical ({}px physical at scale_factor={}), expanded={}, preview_height={}",
              height, physical, scale, expanded, shown(preview_height));
    return {};
}

utils::Result<void> save_float_panel_position(platform::Windows& windows) {
    const auto window = windows.find(kLabel);
    if (!window) return utils::fail(std::string(kWindowNotFound));
    auto position = window->outer_position();
    if (!position) return std::move(position).take_error();
    auto size = window->outer_size();
    if (!size) return std::move(size).take_error();
    // Top plus outer height gives the bottom edge, the form that show_float_panel reads back, so
    // the stored place does not depend on whether the panel was expanded when it was saved.
    return panel::store_float_panel_position({position->x, position->y + static_cast<std::int32_t>(size->height)});
}

utils::Result<void> reset_float_panel_position(platform::Windows& windows) {
    const auto window = windows.find(kLabel);
    if (!window) return utils::fail(std::string(kWindowNotFound));
    auto monitor = window->primary_monitor();
    if (!monitor) return std::move(monitor).take_error();
    if (!*monitor) return utils::fail("Primary monitor not found");
    auto size = window->outer_size();
    if (!size) return std::move(size).take_error();

    // Passes the window's actual outer width, so the default x suits the size it has now; the top
    // is then found from its actual height.
    const auto place = panel::default_place(**monitor, static_cast<std::int32_t>(size->width));
    const std::int32_t y = place.bottom - static_cast<std::int32_t>(size->height);
    if (auto moved = window->set_position({place.x, y}); !moved) return moved;
    // Reads the place back from the window instead of storing the computed one, so the file holds
    // what the shell reports after the move.
    return save_float_panel_position(windows);
}

utils::Result<std::vector<std::int32_t>> get_float_panel_position(platform::Windows& windows) {
    const auto window = windows.find(kLabel);
    if (!window) return utils::fail(std::string(kWindowNotFound));
    auto position = window->outer_position();
    if (!position) return utils::fail(failed("Failed to get position: {}", position.error()));
    return std::vector<std::int32_t>{position->x, position->y};
}

}  // namespace commands::float_panel
