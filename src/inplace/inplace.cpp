#include "inplace/inplace.h"
#include "inplace/internal.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "correction_events/events.h"
#include "correction_events/frontmost.h"
#include "json/value.h"
#include "logging/logging.h"
#include "utils/text.h"

namespace commands::tiloma_inplace {

namespace {

std::mutex seams_mutex;
detail::Seams seams;

std::mutex app_mutex;
std::optional<Handle> APP;

std::mutex last_mutex;
std::optional<LastDictation> LAST;

std::atomic<bool> TAP_STARTED{false};

// The listener thread's own press point.
std::mutex press_mutex;
std::optional<std::pair<double, double>> press_point;

Clock::time_point now() {
    std::function<Clock::time_point()> clock;
    {
        std::lock_guard lock(seams_mutex);
        clock = seams.now;
    }
    return clock ? clock() : Clock::now();
}

void spawn(std::function<void()> task) {
    std::function<void(std::function<void()>)> start;
    {
        std::lock_guard lock(seams_mutex);
        start = seams.spawn;
    }
    if (start) return start(std::move(task));
    try {
        std::thread(std::move(task)).detach();
    } catch (const std::system_error& error) {
        logging::logger(detail::kTarget)->warn("[tiloma] a thread cannot start: {}", error.what());
    }
}

std::optional<Handle> app_handle() {
    std::lock_guard lock(app_mutex);
    return APP;
}

}  // namespace

void set_app(const Handle& app) {
    std::lock_guard lock(app_mutex);
    if (!APP) APP = app;
}

void arm(const Handle& app, std::string text, std::string raw, std::string scene_id, std::optional<std::int32_t> pid) {
    set_app(app);
    {
        std::lock_guard lock(last_mutex);
        LAST = LastDictation{std::move(text), std::move(raw), std::move(scene_id), pid, now()};
    }
    if (TAP_STARTED.exchange(true)) return;
    spawn(start_mouse_tap);
}

void start_mouse_tap() {
    {
        std::lock_guard lock(press_mutex);
        press_point.reset();
    }
    const auto app = app_handle();
    utils::Result<void> listened = utils::fail(std::string("no desktop"));
    if (app && app->desktop != nullptr) listened = app->desktop->listen_mouse(on_mouse_event);
    if (!listened) {
        const auto log = logging::logger(detail::kTarget);
        log->warn("[tiloma] mouse tap could not be created (Accessibility not granted?)");
        log->debug("[tiloma] the mouse listener: {}", listened.error());
        TAP_STARTED.store(false);
    }
}

bool is_selection_gesture(const std::optional<std::pair<double, double>>& press, double x, double y, int click_count) {
    if (press && std::hypot(x - press->first, y - press->second) >= kDragDistance) return true;
    return click_count >= 2;
}

void on_mouse_event(const platform::MouseEvent& event) {
    if (event.kind == platform::MouseEvent::Kind::down) {
        std::lock_guard lock(press_mutex);
        press_point = std::pair{event.x, event.y};
        return;
    }
    std::optional<std::pair<double, double>> press;
    {
        std::lock_guard lock(press_mutex);
        press = std::exchange(press_point, std::nullopt);
    }
    const auto app = app_handle();
    if (inside_pick(event.x, event.y) || !app) return;
    if (pick_rect()) {
        hide_pick(*app);
        log_dismiss();
    }
    if (!is_selection_gesture(press, event.x, event.y, event.click_count)) return;
    spawn([handle = *app, x = event.x, y = event.y, serial = event.selection_serial] {
        on_selection_gesture(handle, x, y, serial);
    });
}

std::optional<PickPayload> pick_payload(const std::string& selection, const std::string& text, const std::string& raw,
                                        const std::string& scene_id) {
    const std::string selected(utils::trim_whitespace(selection));
    if (selected.empty() || utils::char_count(selected) > kMaxSelectedChars) return std::nullopt;
    const auto at = text.find(selected);
    if (at == std::string::npos) {
        logging::logger(detail::kTarget)->info("[tiloma] selection not in last dictation, ignoring");
        return std::nullopt;
    }
    return PickPayload{selected, text.substr(0, at), text.substr(at + selected.size()), raw, scene_id, 0};
}

void on_selection_gesture(const Handle& app, double x, double y, std::uint64_t serial) {
    std::string text;
    std::string raw;
    std::string scene_id;
    {
        std::lock_guard lock(last_mutex);
        if (!LAST || now() - LAST->armed_at > kArmedFor) return;
        if (LAST->pid && commands::tiloma::frontmost_pid() != LAST->pid) return;
        text = LAST->text;
        raw = LAST->raw;
        scene_id = LAST->scene_id;
    }
    std::this_thread::sleep_for(kSelectionDelay);
    const auto selection = read_selection(app, serial);
    if (!selection) return;
    auto payload = pick_payload(*selection, text, raw, scene_id);
    if (!payload) return;
    payload->seq = now_seq();
    const std::size_t chars = utils::char_count(payload->selected);
    show_pick(app, std::move(*payload), x, y);
    commands::tiloma_events::mark_select();
    json::Object fields;
    fields.push_back({"selectionChars", json::Value::unsigned_integer(chars), {}});
    commands::tiloma_events::emit("select", json::Value(std::move(fields)));
}

namespace {

bool blank(const std::string& text) { return utils::trim_whitespace(text).empty(); }

// Ctrl+C into the focused application (main thread); no key when no
// keyboard can be made, and the single keys' errors are ignored.
void press_copy(platform::DesktopInput& desktop) {
    auto keyboard = desktop.create_keyboard();
    if (!keyboard) return;
    auto& keys = **keyboard;
    (void)keys.press(platform::Key::control);
    std::this_thread::sleep_for(kCopyKeyPause);
    (void)keys.click(platform::Key::c);
    std::this_thread::sleep_for(kCopyKeyPause);
    (void)keys.release(platform::Key::control);
}

// The copy fallback, under the clipboard lock from saving the clipboard to
// putting its whole content back.
std::optional<std::string> copy_selection(const Handle& app) {
    if (!app.state || app.main_thread == nullptr) return std::nullopt;
    auto lock = app.state->clipboard_lock.lock();
    if (!lock) return std::nullopt;
    auto clipboard = app.desktop->open_clipboard();
    if (!clipboard) return std::nullopt;
    auto saved = (*clipboard)->save();
    const platform::ClipboardContent earlier = saved ? std::move(*saved) : platform::ClipboardContent{};
    const std::int64_t before = app.desktop->clipboard_change_count();
    platform::run_and_wait(*app.main_thread, [&] { press_copy(*app.desktop); });
    bool changed = false;
    for (int poll = 0; poll < kCopyPolls && !changed; ++poll) {
        std::this_thread::sleep_for(kCopyPoll);
        changed = app.desktop->clipboard_change_count() != before;
    }
    if (!changed) return std::nullopt;
    auto copied = (*clipboard)->text();
    if (auto restored = (*clipboard)->restore(earlier); !restored) {
        logging::logger(detail::kTarget)->warn("[tiloma] the clipboard could not be put back: {}", restored.error());
    }
    if (!copied || blank(*copied)) return std::nullopt;
    return std::move(*copied);
}

}  // namespace

std::optional<std::string> read_selection(const Handle& app, std::uint64_t serial) {
    if (app.desktop == nullptr) return std::nullopt;
    if (auto selected = app.desktop->selected_text_since(serial)) {
        if (blank(*selected)) return std::nullopt;
        return selected;
    }
    return copy_selection(app);
}

namespace detail {

void set_seams(Seams replacement) {
    std::lock_guard lock(seams_mutex);
    seams = std::move(replacement);
}

void reset() {
    {
        std::lock_guard lock(app_mutex);
        APP.reset();
    }
    {
        std::lock_guard lock(last_mutex);
        LAST.reset();
    }
    {
        std::lock_guard lock(press_mutex);
        press_point.reset();
    }
    TAP_STARTED.store(false);
    reset_pick();
    set_seams({});
}

}  // namespace detail

std::optional<LastDictation> last_dictation() {
    std::lock_guard lock(last_mutex);
    return LAST;
}

namespace detail {

void edit_last(const std::string& original, const std::string& value) {
    std::lock_guard lock(last_mutex);
    if (!LAST) return;
    if (const auto at = LAST->text.find(original); at != std::string::npos) LAST->text.replace(at, original.size(), value);
    LAST->armed_at = now();
}

}  // namespace detail

}  // namespace commands::tiloma_inplace
