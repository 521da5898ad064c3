// The pick window, its payload and the pick commands.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "correction_events/events.h"
#include "correction_events/frontmost.h"
#include "inplace/inplace.h"
#include "inplace/internal.h"
#include "logging/logging.h"
#include "memory/terms.h"
#include "paths/paths.h"
#include "text_insertion/text_insertion.h"
#include "utils/text.h"

namespace commands::tiloma_inplace {

namespace {

constexpr double kEdgeGap = 4;
constexpr double kLeftOfPointer = 20;
constexpr double kBelowPointer = 18;
constexpr double kAbovePointer = 12;

std::mutex rect_mutex;
std::optional<Rect> PICK_RECT;

std::mutex pending_mutex;
std::optional<PickPayload> PENDING_PICK;

std::mutex seq_mutex;
std::uint64_t SEQ = 0;

utils::Result<std::filesystem::path> product_folder(const Handle& app) {
    return app.app_root ? app.app_root() : paths::app_root();
}

// The window "pick", made hidden on first use; null when it cannot be.
std::shared_ptr<platform::Window> pick_window(const Handle& app) {
    if (app.windows == nullptr) return nullptr;
    if (auto found = app.windows->find(kPickLabel)) return found;
    const auto log = logging::logger(detail::kTarget);
    auto root = product_folder(app);
    if (!root) {
        log->warn("[tiloma] {}", root.error());
        return nullptr;
    }
    auto built = app.windows->create(pick_window_spec(), *root / "Application" / "WebView");
    if (!built) {
        log->warn("[tiloma] Failed to create pick window: {}", built.error());
        return nullptr;
    }
    return *built;
}

}  // namespace

platform::WindowSpec pick_window_spec() {
    return {.label = std::string(kPickLabel),
            .page = "pick.html",
            .title = "tiloma",
            .size = {kPickWidth, kPickHeight},
            .position = platform::PhysicalPosition{0, 0},
            .resizable = false,
            .always_on_top = true,
            .focusable = false};
}

std::uint64_t now_seq() {
    std::lock_guard lock(seq_mutex);
    return ++SEQ;
}

std::pair<double, double> pick_position(double x, double y, const std::optional<platform::Monitor>& monitor) {
    double left = x - kLeftOfPointer;
    double top = y + kBelowPointer;
    if (!monitor || !(monitor->scale_factor > 0)) return {left, top};
    const double scale = monitor->scale_factor;
    const double monitor_left = monitor->position.x / scale;
    const double monitor_top = monitor->position.y / scale;
    const double width = monitor->size.width / scale;
    const double height = monitor->size.height / scale;
    const double lowest = monitor_left + kEdgeGap;
    const double highest = monitor_left + width - kPickWidth - kEdgeGap;
    // A monitor narrower than the window and its two gaps: the left gap holds.
    left = highest < lowest ? lowest : std::clamp(left, lowest, highest);
    if (top + kPickHeight > monitor_top + height - kEdgeGap) top = y - kPickHeight - kAbovePointer;
    return {left, top};
}

void show_pick(const Handle& app, PickPayload payload, double x, double y) {
    const auto window = pick_window(app);
    if (!window) return;
    std::optional<platform::Monitor> monitor;
    if (auto current = window->current_monitor()) monitor = *current;
    const auto [left, top] = pick_position(x, y, monitor);
    const double scale = monitor && monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
    (void)window->set_position({static_cast<std::int32_t>(std::lround(left * scale)),
                                static_cast<std::int32_t>(std::lround(top * scale))});
    {
        std::lock_guard lock(rect_mutex);
        PICK_RECT = Rect{left, top, kPickWidth, kPickHeight};
    }
    {
        std::lock_guard lock(pending_mutex);
        PENDING_PICK = payload;
    }
    (void)window->show();
    if (app.events != nullptr) (void)app.events->emit_to(kPickLabel, "tiloma-pick-open", json::to_value(payload));
}

bool inside_pick(double x, double y) {
    std::lock_guard lock(rect_mutex);
    if (!PICK_RECT) return false;
    const Rect& r = *PICK_RECT;
    return r.x <= x && x <= r.x + r.width && r.y <= y && y <= r.y + r.height;
}

void hide_pick(const Handle& app) {
    {
        std::lock_guard lock(rect_mutex);
        PICK_RECT.reset();
    }
    {
        std::lock_guard lock(pending_mutex);
        PENDING_PICK.reset();
    }
    if (app.windows == nullptr) return;
    if (const auto window = app.windows->find(kPickLabel)) (void)window->hide();
}

void log_dismiss() {
    if (!commands::tiloma_events::has_open_select()) return;
    const auto fix = commands::tiloma_events::take_fix_ms();
    json::Object fields;
    fields.push_back({"fixMs", fix ? json::Value::unsigned_integer(*fix) : json::Value(), {}});
    commands::tiloma_events::emit("dismiss", json::Value(std::move(fields)));
}

std::optional<PickPayload> pending_pick() {
    std::lock_guard lock(pending_mutex);
    return PENDING_PICK;
}

std::optional<Rect> pick_rect() {
    std::lock_guard lock(rect_mutex);
    return PICK_RECT;
}

namespace {

// One Backspace into the focused application (main thread).
void press_backspace(platform::DesktopInput& desktop) {
    auto keyboard = desktop.create_keyboard();
    if (keyboard) (void)(*keyboard)->click(platform::Key::backspace);
}

std::string_view event_kind(const PickApply& pick) {
    if (pick.value.empty()) return "delete";
    if (pick.kind == "describe") return "describe";
    if (pick.kind == "respeak") return "respeak";
    return "candidate_pick";
}

}  // namespace

utils::Result<void> tiloma_pick_apply(const Handle& app, const PickApply& pick) {
    namespace events = commands::tiloma_events;
    hide_pick(app);
    const auto fix = events::take_fix_ms();
    events::mark_synthetic(kSyntheticMs);
    if (pick.value.empty()) {
        if (app.desktop != nullptr && app.main_thread != nullptr) {
            platform::run_and_wait(*app.main_thread, [&] { press_backspace(*app.desktop); });
        }
    } else {
        if (auto pasted = paste(app, pick.value); !pasted) return pasted;
    }
    detail::edit_last(pick.original, pick.value);
    const std::string_view kind = event_kind(pick);
    events::touch_session();
    json::Object fields;
    fields.push_back({"selectionChars", json::Value::unsigned_integer(utils::char_count(pick.original)), {}});
    fields.push_back({"candidateRank", kind == "delete" ? json::Value() : json::Value::integer(pick.rank.value_or(-1)), {}});
    fields.push_back({"candidatesShown", pick.shown ? json::Value::unsigned_integer(*pick.shown) : json::Value(), {}});
    fields.push_back({"latencyMs", pick.latency_ms ? json::Value::unsigned_integer(*pick.latency_ms) : json::Value(), {}});
    fields.push_back({"fixMs", fix ? json::Value::unsigned_integer(*fix) : json::Value(), {}});
    events::emit(kind, json::Value(std::move(fields)));
    if (!pick.value.empty() && app.services != nullptr && app.events != nullptr) {
        const auto pid = commands::tiloma::frontmost_pid();
        auto bundle = pid ? events::bundle_for_pid(*pid) : std::nullopt;
        auto learned = commands::tiloma_memory::learn_term(*app.services, *app.events, pick.original, pick.value,
                                                           std::move(bundle));
        if (!learned) logging::logger(detail::kTarget)->warn("[tiloma] learn failed: {}", learned.error());
    }
    return {};
}

utils::Result<void> paste(const Handle& app, const std::string& text) {
    if (!app.state) return utils::fail("Failed to acquire clipboard lock: the application state is not registered");
    if (app.desktop == nullptr || app.main_thread == nullptr) {
        return utils::fail(std::string(::text_insertion::kAccessibilityDenied));
    }
    return ::text_insertion::simulate_input(*app.desktop, *app.main_thread, app.state->clipboard_lock, text);
}

void tiloma_pick_close(const Handle& app) {
    hide_pick(app);
    log_dismiss();
}

std::optional<PickPayload> tiloma_get_pick() { return pending_pick(); }

namespace detail {

void reset_pick() {
    {
        std::lock_guard lock(rect_mutex);
        PICK_RECT.reset();
    }
    {
        std::lock_guard lock(pending_mutex);
        PENDING_PICK.reset();
    }
    std::lock_guard lock(seq_mutex);
    SEQ = 0;
}

}  // namespace detail

}  // namespace commands::tiloma_inplace
