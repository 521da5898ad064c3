/*
 * Shows the program's pages in GTK windows with WebKit views and carries messages between them and
 * the dispatcher. Desktop::open builds a window and loads its page through serve_page. Messages
 * from the page reach take_message, which passes them to the dispatcher, the event sink or
 * window_request; answers go back as scripts posted to the main thread. Window methods reach GTK
 * through on_main and wait for it, while events and answers are posted without waiting. The map of
 * windows is shared under a mutex, and attach has to come before pages can call commands or emit
 * events.
 */
#include "shell/desktop.h"

#include <gtk/gtk.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <utility>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "dispatcher/context.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/grants.h"
#include "json/value.h"
#include "json/write.h"
#include "logging/logging.h"
#include "platform/xft_scale.h"
#include "shell/page_hook.h"
#include "shell/x_desktop_input.h"
#include "shell/x_resources.h"

namespace shell {

namespace {

constexpr std::string_view kTarget = "tiloma";
constexpr std::string_view kPageHost = "pages";
// Also the detail of the script-message-received signal connected in open: the two must stay the
// same, or messages from the pages no longer reach on_script_message.
constexpr char kMessageHandler[] = "tiloma";

// WebKit's features that slow the timers of a page that is not on screen.
// The main page matches shortcuts with short timers while hidden in the tray.
constexpr std::string_view kHiddenThrottling[] = {"HiddenPageDOMTimerThrottling"};

// The closing slash is part of the test in is_our_page: without it an address whose host merely
// begins with "pages" would pass as ours.
std::string page_prefix() { return fmt::format("{}://{}/", kPageScheme, kPageHost); }

// The one test behind page messages, microphone permission, navigation and served requests. A null
// address is not ours.
bool is_our_page(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(page_prefix()); }

// Null stands both for a missing key and for a value that is not an object, so callers need one
// test. The pointer goes into the object and is good only while that object lives unchanged.
const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    for (const auto& entry : object.as_object()) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

// Takes the error over and frees it, so the message is copied out first. Callers must not use or
// free the error afterwards; a null one gives the fixed text.
std::string error_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// The primary monitor (the first when none is marked primary) in physical
// pixels, with the desktop's scale: X resources carry a fractional one
// (Xft.dpi 144 is 1.5) where GDK has only an integer.
std::optional<platform::Monitor> primary_monitor_of(GdkDisplay* display) {
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int gdk_scale = gdk_monitor_get_scale_factor(monitor);
    platform::Monitor result;
    // GDK measures in its own units, so a monitor of 1920 by 1080 units at GDK scale 2 becomes
    // 3840 by 2160 physical pixels.
    result.position = {area.x * gdk_scale, area.y * gdk_scale};
    result.size = {static_cast<std::uint32_t>(area.width * gdk_scale), static_cast<std::uint32_t>(area.height * gdk_scale)};
    result.scale_factor = gdk_scale;
    // Replaces the scale factor alone. Position and size stay multiplied by GDK's integer scale:
    // at GDK scale 1 with Xft.dpi 144 a monitor 1920 wide is still reported as 1920, with a scale
    // factor of 1.5.
    if (const auto resources = x_resources(display)) {
        if (const auto scale = platform::xft_scale(*resources)) result.scale_factor = *scale;
    }
    return result;
}

// A logical length on the desktop as physical pixels, truncated toward zero.
int physical_of(double logical, double scale) { return static_cast<int>(std::trunc(logical * scale)); }

}  // namespace

// The name is joined on unescaped, while serve_page unescapes the path it gets, so a name holding
// a percent sign must come here escaped already.
std::string page_uri(std::string_view page) { return page_prefix() + std::string(page); }

bool layer_shell_supported() {
#ifdef GDK_WINDOWING_WAYLAND
    // Without a default display, as before GTK is initialised, the answer is no. The tests run
    // from left to right, so layer-shell support is asked about on a Wayland display alone.
    GdkDisplay* display = gdk_display_get_default();
    return display != nullptr && GDK_IS_WAYLAND_DISPLAY(display) && gtk_layer_is_supported();
#else
    return false;
#endif
}

// Starts from the defaults of ClickRules and replaces just what the desktop gives as a positive
// number. Without settings, or with a zero in one of them, the default stays.
platform::ClickRules desktop_click_rules() {
    platform::ClickRules rules;
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return rules;
    gint time = 0;
    gint distance = 0;
    g_object_get(settings, "gtk-double-click-time", &time, "gtk-double-click-distance", &distance, nullptr);
    if (time > 0) rules.time = std::chrono::milliseconds(time);
    if (distance > 0) rules.distance = distance;
    return rules;
}

// One window and its view. Its GTK side is touched on the main thread only;
// requests from other threads are carried there and waited for.
class GtkPageWindow final : public platform::Window, public std::enable_shared_from_this<GtkPageWindow> {
public:
    // Makes no GTK object yet. Desktop::open fills in window and view and then sets open; until
    // that has happened, requests through on_main fail as for a closed window.
    GtkPageWindow(Desktop::Impl& desktop, platform::MainThread& main_thread, WindowSpec spec)
        : desktop_(desktop), main_thread_(main_thread), spec_(std::move(spec)) {}

    const std::string& label() const override { return spec_.label; }

    utils::Result<void> show() override {
        return on_main([this] {
            gtk_widget_show_all(GTK_WIDGET(window));
            gtk_window_present(window);
            // A window shown before comes back where it was hidden unless
            // the place asked for meanwhile is asked for again once mapped.
            if (place_while_hidden) {
                move_to(*place_while_hidden);
                place_while_hidden.reset();
            }
        });
    }
    utils::Result<void> hide() override { return on_main([this] { gtk_widget_hide(GTK_WIDGET(window)); }); }
    utils::Result<void> set_focus() override {
        // Two steps are needed: presenting raises the window, and the grab then puts the keyboard
        // focus on the view inside it, so that key presses reach the page.
        return on_main([this] {
            gtk_window_present(window);
            gtk_widget_grab_focus(GTK_WIDGET(view));
        });
    }
    utils::Result<void> unminimize() override { return on_main([this] { gtk_window_deiconify(window); }); }
    utils::Result<void> minimize() override { return on_main([this] { gtk_window_iconify(window); }); }
    utils::Result<void> maximize() override { return on_main([this] { gtk_window_maximize(window); }); }
    utils::Result<void> unmaximize() override { return on_main([this] { gtk_window_unmaximize(window); }); }
    utils::Result<bool> is_maximized() override {
        bool maximized = false;
        // Capturing locals by reference works here and in the getters below because on_main waits
        // until the task has run or has been passed over.
        auto done = on_main([&] { maximized = gtk_window_is_maximized(window); });
        if (!done) return std::move(done).take_error();
        return maximized;
    }
    // Hidden, never destroyed: the shell keeps its windows open.
    utils::Result<void> close() override { return hide(); }
    utils::Result<void> start_dragging() override {
        // The caller gives no coordinates, so the pointer's present place is asked of GDK in root
        // coordinates, as the move drag expects. A seat without a pointer makes this a success
        // that does nothing.
        return on_main([this] {
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
            GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
            if (pointer == nullptr) return;
            int x = 0;
            int y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
        });
    }
    utils::Result<bool> is_visible() override {
        bool visible = false;
        // This is the widget's own show flag: a minimised window, or one covered by others, still
        // counts as visible.
        auto done = on_main([&] { visible = gtk_widget_get_visible(GTK_WIDGET(window)); });
        if (!done) return std::move(done).take_error();
        return visible;
    }

    utils::Result<platform::PhysicalPosition> outer_position() override {
        platform::PhysicalPosition position;
        auto done = on_main([&] {
            const auto [area, scale] = frame();
            // From GDK units back to physical pixels: x 100 at GDK scale 2 is reported as 200.
            position = {area.x * scale, area.y * scale};
        });
        if (!done) return std::move(done).take_error();
        return position;
    }

    utils::Result<platform::PhysicalSize> outer_size() override {
        platform::PhysicalSize size;
        auto done = on_main([&] {
            const auto [area, scale] = frame();
            // Negative extents are raised to zero before the cast, since an unsigned conversion
            // would turn -1 into a size of about four thousand million.
            size = {static_cast<std::uint32_t>(std::max(area.width, 0) * scale),
                    static_cast<std::uint32_t>(std::max(area.height, 0) * scale)};
        });
        if (!done) return std::move(done).take_error();
        return size;
    }

    // Main thread: the outer frame in GDK units, with GDK's scale: the
    // window manager's frame while on screen, else where GTK will put it.
    std::pair<GdkRectangle, int> frame() const {
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
        GdkRectangle area{};
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
        if (layered) {
            // A layer's place is the one it was given; the compositor tells none.
            gtk_window_get_size(window, &area.width, &area.height);
            GdkRectangle monitor = layer_monitor_area();
            // layer_place holds physical pixels, so it is divided back to GDK units. Before the
            // first placing the compositor centres the layer, and the same centre is worked out
            // here: on a monitor at x 0 that is 1920 wide, a window 400 wide is taken to be at x
            // 760.
            if (layer_place) {
                area.x = layer_place->x / scale;
                area.y = layer_place->y / scale;
            } else {
                area.x = monitor.x + (monitor.width - area.width) / 2;
                area.y = monitor.y + (monitor.height - area.height) / 2;
            }
        } else if (gdk_window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window))) {
            gdk_window_get_frame_extents(gdk_window, &area);
        } else {
            gtk_window_get_position(window, &area.x, &area.y);
            gtk_window_get_size(window, &area.width, &area.height);
        }
        return {area, scale};
    }

    utils::Result<void> set_size(platform::LogicalSize size) override {
        // Written as a negated "all in range" because NaN fails every comparison and is refused
        // this way too. The upper bound keeps the scaled length within int for ordinary monitor
        // scales.
        if (!(size.width >= 0 && size.height >= 0 && size.width <= 1e6 && size.height <= 1e6)) {
            return utils::fail("invalid window size");
        }
        return on_main([this, size] { apply_size(size); });
    }

    utils::Result<void> set_position(platform::PhysicalPosition position) override {
        return on_main([this, position] {
            // Moved at once in both cases. While the window is hidden the place is kept as well,
            // so that show can ask for it again; a move of a visible window drops an older kept
            // place, which would otherwise come back at the next show.
            move_to(position);
            if (gtk_widget_get_visible(GTK_WIDGET(window))) {
                place_while_hidden.reset();
            } else {
                place_while_hidden = position;
            }
        });
    }

    // Main thread.
    void move_to(platform::PhysicalPosition position) {
        // Integer division drops what GDK's scale cannot express: physical x 301 at scale 2
        // becomes 150 units, which an ordinary window then reports as 300.
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
        if (layered) {
            // Margins from the top-left corner of the layer's monitor.
            const GdkRectangle monitor = layer_monitor_area();
            gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
            gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
            // Margins count from the monitor's own corner, not from the desktop's: at scale 1, x
            // 2000 on a monitor that begins at 1920 gives a left margin of 80. Both anchors are
            // set first, since a margin has an effect only on an anchored edge.
            gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, position.x / scale - monitor.x);
            gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, position.y / scale - monitor.y);
            // Kept in physical pixels for frame, where its presence also ends the centred case.
            layer_place = position;
            return;
        }
        gtk_window_move(window, position.x / scale, position.y / scale);
    }

    // Main thread: a window that stays on top without the focus as an
    // overlay layer on the primary monitor, centred until it is placed.
    void make_layer() {
        // Has to come before the window is realised, which is why open calls this while it is
        // still building the window. The other layer settings apply to a window prepared this way.
        gtk_layer_init_for_window(window);
        gtk_layer_set_namespace(window, "tiloma");
        gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
        // A layer takes no keyboard input, so open makes layers just of windows whose spec says
        // they are not focusable.
        gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        // With no monitor found none is set, and the compositor chooses where the layer goes.
        if (monitor != nullptr) gtk_layer_set_monitor(window, monitor);
        layered = true;
    }

    // Main thread: the layer's monitor in GDK units.
    GdkRectangle layer_monitor_area() const {
        // Stays all zero when no monitor is found; the margins in move_to are then the position
        // itself, in GDK units.
        GdkRectangle area{};
        GdkMonitor* monitor = gtk_layer_get_monitor(window);
        if (monitor == nullptr) {
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
            monitor = gdk_display_get_primary_monitor(display);
            if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        }
        if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &area);
        return area;
    }

    utils::Result<std::optional<platform::Monitor>> primary_monitor() override {
        // Two kinds of "none" for the caller: an error means that the window is closed, a success
        // with an empty optional that the display has no monitor.
        std::optional<platform::Monitor> monitor;
        auto done = on_main([&] { monitor = primary_monitor_of(gtk_widget_get_display(GTK_WIDGET(window))); });
        if (!done) return std::move(done).take_error();
        return monitor;
    }

    // The monitor under the window's place (the one it was last moved to
    // while hidden, else where it is).
    utils::Result<std::optional<platform::Monitor>> current_monitor() override {
        std::optional<platform::Monitor> monitor;
        auto done = on_main([&] {
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
            // Begins with the primary monitor for the sake of its scale factor, which may come
            // from the X resources and holds for the whole desktop. Further down just position and
            // size are replaced by those of the monitor under the window, so the scale is kept;
            // when no monitor is found there, the primary one is the answer.
            monitor = primary_monitor_of(display);
            const auto [area, scale] = frame();
            // frame gives GDK units, which is what this lookup takes; the physical pixels of
            // outer_position would point to the wrong place at a GDK scale above 1.
            GdkMonitor* under = gdk_display_get_monitor_at_point(display, area.x, area.y);
            if (under == nullptr || !monitor) return;
            GdkRectangle geometry;
            gdk_monitor_get_geometry(under, &geometry);
            const int gdk_scale = gdk_monitor_get_scale_factor(under);
            monitor->position = {geometry.x * gdk_scale, geometry.y * gdk_scale};
            monitor->size = {static_cast<std::uint32_t>(geometry.width * gdk_scale),
                             static_cast<std::uint32_t>(geometry.height * gdk_scale)};
        });
        if (!done) return std::move(done).take_error();
        return monitor;
    }

    // Main thread: the inner size from a logical one, through the primary
    // monitor's scale and GDK's own integer scale.
    void apply_size(platform::LogicalSize size) {
        const auto monitor = primary_monitor_of(gtk_widget_get_display(GTK_WIDGET(window)));
        const double scale = monitor ? monitor->scale_factor : 1.0;
        const int gdk_scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
        // A width of 400 at desktop scale 1.5 and GDK scale 1 is 600 units; at desktop scale 2 and
        // GDK scale 2 it is 800 pixels, again 400 units. At least 1 is kept because GTK refuses to
        // resize a window to zero.
        const int width = std::max(1, physical_of(size.width, scale) / gdk_scale);
        const int height = std::max(1, physical_of(size.height, scale) / gdk_scale);
        if (!spec_.resizable) {
            // Fixed through the size hints: GTK gives a window it may not
            // resize the view's natural height, which follows the page.
            GdkGeometry hints{};
            hints.min_width = hints.max_width = width;
            hints.min_height = hints.max_height = height;
            gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        }
        gtk_window_set_default_size(window, width, height);
        gtk_window_resize(window, width, height);
    }

    utils::Result<void> on_main(const std::function<void()>& task);

    const WindowSpec& spec() const { return spec_; }

    Desktop::Impl& desktop_;  // used only while the window is open
    platform::MainThread& main_thread_;  // outlives every window, open or not
    // Without a compositing manager the clear parts of a transparent
    // window show black: a shaped window is cut (bounding and input shape)
    // to what its page draws at least half opaque, from snapshots taken
    // while it is on screen. With a compositor it keeps its transparency.
    // Main thread.
    void start_shaping();
    void follow_compositing();
    void stop_shaping();
    void take_shape_snapshot();
    void apply_shape(cairo_region_t* region);  // takes the region

    const WindowSpec spec_;
    // Set by open on the main thread. The desktop's destructor destroys the widgets but leaves
    // both pointers as they are, so code that can run later has to test open before it uses them.
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool open = false;  // main thread
    std::optional<platform::PhysicalPosition> place_while_hidden;  // main thread
    struct Shaping {
        gulong composited_handler = 0;
        // Non-zero exactly while the window is being cut by snapshots. The snapshot's callback
        // reads it to learn whether its result is still wanted.
        guint timer = 0;
        // Holds the snapshots to one at a time, so that a page slower than the timer does not pile
        // them up.
        bool snapshot_pending = false;
        cairo_region_t* applied = nullptr;  // none: the window is not cut
    };
    std::optional<Shaping> shaping;  // main thread; set for shaped windows
    bool layered = false;  // an overlay layer (main thread)
    std::optional<platform::PhysicalPosition> layer_place;  // where the layer was put (main thread)
};

// The state that the windows and the WebKit callbacks share. They hold bare pointers and
// references to it, so it must stay at one address for as long as views exist: Desktop owns it
// through a unique_ptr, and moving that pointer does not move the object.
struct Desktop::Impl {
    Options options;
    WebKitWebContext* context = nullptr;
    // Null until attach, as is page_emits. take_message tests both and answers that the
    // application is starting.
    dispatcher::Context* dispatch = nullptr;
    events::EventSink* page_emits = nullptr;
    bool overlay_layers = false;
    std::function<void()> main_page_load;

    std::mutex mutex;  // windows may be looked up from any thread
    std::map<std::string, std::shared_ptr<GtkPageWindow>, std::less<>> windows;

    platform::MainThread& main_thread() const { return *options.main_thread; }

    // Gives back a shared pointer taken under the lock, so the window object stays alive for the
    // caller even when the map is cleared right afterwards.
    std::shared_ptr<GtkPageWindow> window_of(std::string_view label) {
        std::lock_guard lock(mutex);
        const auto found = windows.find(label);
        return found == windows.end() ? nullptr : found->second;
    }

    // A copy, so that callers go through the windows without holding the mutex; a callback that
    // looks up a window meanwhile does not lock up.
    std::vector<std::shared_ptr<GtkPageWindow>> all_windows() {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<GtkPageWindow>> all;
        for (const auto& [label, window] : windows) all.push_back(window);
        return all;
    }

    // Main thread.
    static void run_in(GtkPageWindow& window, const std::string& script) {
        // After the desktop's destructor the view is gone while the object may still be held
        // elsewhere, so open is tested before view is used. No callback is given: what the script
        // returns or throws is not reported.
        if (!window.open) return;
        webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    // Every page gets every emission with its target: a listener of all
    // events hears those sent to other windows too; the page's hook keeps
    // the rest to the listeners of its own window. Posted with the windows
    // of the moment, held weakly: a task that runs after the desktop is gone
    // finds none.
    void deliver(const std::string* target, std::string_view name, const json::Value& payload) {
        std::vector<std::weak_ptr<GtkPageWindow>> hearing;
        for (const auto& window : all_windows()) hearing.push_back(window);
        // The script is built here, on the caller's thread, when the task is made. Name, payload
        // and target therefore need to live no longer than this call, and the text is written once
        // for all windows.
        main_thread().post([hearing = std::move(hearing), script = event_script(name, payload, target)] {
            for (const auto& weak : hearing) {
                if (const auto window = weak.lock()) run_in(*window, script);
            }
        });
    }

    // Static, and given the main thread instead of the Impl, because a command may answer after
    // the desktop is gone. The task then finds no window, or a closed one, and the answer is
    // dropped. The main thread object itself has to exist still.
    static void answer(platform::MainThread& main, const std::weak_ptr<GtkPageWindow>& target, std::uint64_t id,
                       const utils::Result<json::Value>& answer) {
        main.post([target, script = answer_script(id, answer)] {
            if (const auto window = target.lock()) run_in(*window, script);
        });
    }
    void answer(const std::weak_ptr<GtkPageWindow>& target, std::uint64_t id, const utils::Result<json::Value>& given) {
        answer(main_thread(), target, id, given);
    }

    void take_message(GtkPageWindow& window, WebKitJavascriptResult* result);
    void window_request(GtkPageWindow& window, std::uint64_t id, const json::Value& message);
    static void serve_page(WebKitURISchemeRequest* request, gpointer self);
};

// open is read on the main thread, in the same task that does the work, so the window cannot be
// closed between the test and the use. A closed window skips the task and becomes the error; what
// the task itself finds out comes back through the variables it captured.
utils::Result<void> GtkPageWindow::on_main(const std::function<void()>& task) {
    bool was_open = false;
    platform::run_and_wait(main_thread_, [&] {
        was_open = open;
        if (open) task();
    });
    if (!was_open) return utils::fail(fmt::format("window {} is closed", spec_.label));
    return {};
}

namespace {

// Windows whose page draws a small shape on a clear background.
constexpr std::string_view kShapedWindows[] = {"float-panel"};
// How often a shaped window's outline is taken again while on screen.
constexpr guint kShapeInterval = 150;

bool is_shaped(std::string_view label) {
    return std::find(std::begin(kShapedWindows), std::end(kShapedWindows), label) != std::end(kShapedWindows);
}

// The handler holds a bare pointer to the window, so stop_shaping has to disconnect it before the
// window goes away.
void on_composited_changed(GdkScreen*, gpointer data) { static_cast<GtkPageWindow*>(data)->follow_compositing(); }

gboolean on_shape_tick(gpointer data) {
    static_cast<GtkPageWindow*>(data)->take_shape_snapshot();
    // The timer goes on until follow_compositing or stop_shaping removes it; a tick on a hidden
    // window returns early in take_shape_snapshot.
    return G_SOURCE_CONTINUE;
}

// What a snapshot under way carries to its callback. The pointer is weak, so a snapshot that
// finishes late neither keeps the window alive nor touches one that is gone.
struct ShapeSnapshot {
    std::weak_ptr<GtkPageWindow> window;
};

}  // namespace

// The signal tells of changes only, so the present state is handled by a call of its own at the
// end. shaping must be set before that call, which does nothing without it.
void GtkPageWindow::start_shaping() {
    shaping.emplace();
    shaping->composited_handler =
        g_signal_connect(gtk_widget_get_screen(GTK_WIDGET(window)), "composited-changed", G_CALLBACK(on_composited_changed), this);
    follow_compositing();
}

// Brings the window in line with the screen. With a compositor the timer stops and the cut is
// undone; without one the window is first cut to nothing and the timer starts. The timer and the
// applied region are tested before each step, so a repeated signal neither adds a second timer nor
// logs again.
void GtkPageWindow::follow_compositing() {
    if (!shaping) return;
    GtkWidget* widget = GTK_WIDGET(window);
    const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(widget));
    const auto log = logging::logger(kTarget);
    if (composited) {
        if (shaping->timer != 0) g_source_remove(shaping->timer);
        shaping->timer = 0;
        if (shaping->applied != nullptr) {
            log->info("[Shell] a compositing manager runs: window {} keeps its transparency", spec_.label);
            cairo_region_destroy(shaping->applied);
            shaping->applied = nullptr;
            // A null region takes the shape away: the whole window is drawn again, and the second
            // call lets it take clicks everywhere again.
            gtk_widget_shape_combine_region(widget, nullptr);
            gtk_widget_input_shape_combine_region(widget, nullptr);
        }
        return;
    }
    if (shaping->applied == nullptr) {
        log->info("[Shell] no compositing manager: window {} is cut to its page's outline", spec_.label);
        // Nothing shows until the first snapshot: no black box meanwhile.
        apply_shape(cairo_region_create());
    }
    if (shaping->timer == 0) shaping->timer = g_timeout_add(kShapeInterval, on_shape_tick, this);
}

// Has to run before the widget is destroyed, because the handler is disconnected through the
// widget's screen. The signal and the timer both hold a bare pointer to this window, so neither
// may outlast it. Calling it again, or on a window that is not shaped, does nothing.
void GtkPageWindow::stop_shaping() {
    if (!shaping) return;
    if (shaping->composited_handler != 0) {
        g_signal_handler_disconnect(gtk_widget_get_screen(GTK_WIDGET(window)), shaping->composited_handler);
    }
    if (shaping->timer != 0) g_source_remove(shaping->timer);
    if (shaping->applied != nullptr) cairo_region_destroy(shaping->applied);
    shaping.reset();
}

void GtkPageWindow::take_shape_snapshot() {
    // Skipped while an earlier snapshot is still under way, and for a closed or hidden window,
    // where there is no outline to follow.
    if (!shaping || shaping->snapshot_pending || !open || !gtk_widget_get_visible(GTK_WIDGET(window))) return;
    shaping->snapshot_pending = true;
    // Owned by the callback from here on: its unique_ptr frees this on success and on failure
    // alike.
    auto* pending = new ShapeSnapshot{weak_from_this()};
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<ShapeSnapshot> taken(static_cast<ShapeSnapshot*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error != nullptr) g_error_free(error);
            const auto self = taken->window.lock();
            if (self && self->shaping) {
                // Cleared when the snapshot failed too; otherwise one failure would stop all later
                // ones, and the outline would stay as it is.
                self->shaping->snapshot_pending = false;
                // A timer of 0 means that a compositor came up while the snapshot was being taken.
                // Applying the result then would cut a window that has just got its transparency
                // back.
                if (surface != nullptr && self->open && self->shaping->timer != 0) {
                    self->apply_shape(gdk_cairo_region_create_from_surface(surface));
                }
            }
            // The surface is the callback's to free even when nobody wants it any more, so this
            // stands outside the test for the window.
            if (surface != nullptr) cairo_surface_destroy(surface);
        },
        pending);
}

// Needs shaping to be set, and owns the region whatever happens. An unchanged outline is freed and
// nothing else is done, which spares the window a new shape at each tick while its page stands
// still. A new one becomes applied, in place of the old one, and is freed by the next change, by a
// compositor or by stop_shaping.
void GtkPageWindow::apply_shape(cairo_region_t* region) {
    if (shaping->applied != nullptr && cairo_region_equal(shaping->applied, region)) {
        cairo_region_destroy(region);
        return;
    }
    GtkWidget* widget = GTK_WIDGET(window);
    gtk_widget_shape_combine_region(widget, region);
    gtk_widget_input_shape_combine_region(widget, region);
    if (shaping->applied != nullptr) cairo_region_destroy(shaping->applied);
    shaping->applied = region;
}

namespace {

// Gives back an fmt pattern, not finished text: window_request fills the one {} with the cause at
// run time, so each pattern must keep exactly that placeholder.
std::string_view operation_failure(std::string_view op) {
    if (op == "outerPosition") return "Failed to get window position: {}";
    if (op == "scaleFactor") return "Failed to get scale factor: {}";
    return "Failed to set window position: {}";
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* window = static_cast<GtkPageWindow*>(data);
    window->desktop_.take_message(*window, result);
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* window = static_cast<GtkPageWindow*>(data);
    // Both must hold: the request is for microphone or camera, and the view shows one of our pages
    // at this moment. Other requests are denied; TRUE tells WebKit that the request is dealt with.
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && is_our_page(webkit_web_view_get_uri(view))) {
        webkit_permission_request_allow(request);
        return TRUE;
    }
    logging::logger(kTarget)->warn("[Shell] permission request of window {} denied", window->label());
    webkit_permission_request_deny(request);
    return TRUE;
}

// Our pages never leave the page scheme: other addresses are not loaded in
// the window (the hook would give them the commands).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves the decision to WebKit's default, which goes on with the load. Just navigations
    // and new windows are judged here. A new window is refused even for one of our own pages,
    // because windows are made by Desktop::open, with the hook and the handlers in place.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_our_page(uri) || std::string_view(uri) == "about:blank")) {
        return FALSE;
    }
    logging::logger(kTarget)->warn("[Shell] navigation to {} refused", uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Desktop::Impl*>(data);
    // A load that runs through calls the handler twice, at its start and at its end, and a reload
    // does so again, so the handler must bear repeated calls.
    if ((event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED) && impl->main_page_load) impl->main_page_load();
}

gboolean on_main_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_widget_hide(widget);
    logging::logger(kTarget)->debug("Window hidden to tray on close request");
    // TRUE stops GTK's default for a close request, which would destroy the widget while the
    // GtkPageWindow still points to it.
    return TRUE;
}

// Features are looked up by name while the program runs, so a WebKit that lacks one of them is no
// error: nothing matches and nothing is switched. The entries belong to the list, which is
// released after the last use.
void turn_off_hidden_throttling(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const char* identifier = webkit_feature_get_identifier(feature);
        for (const auto name : kHiddenThrottling) {
            if (identifier != nullptr && name == identifier) webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
    }
    webkit_feature_list_unref(features);
}

}  // namespace

void Desktop::Impl::take_message(GtkPageWindow& window, WebKitJavascriptResult* result) {
    const auto log = logging::logger(kTarget);
    // Tests the address the view shows now, not the one it was opened with, since the handler
    // stays registered whatever the view loads.
    if (!is_our_page(webkit_web_view_get_uri(window.view))) {
        log->warn("[Shell] message from a page outside the page scheme in window {} dropped", window.label());
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    auto message = json::parse(text);
    // The text is a copy that belongs to the caller, so it is freed here, once for all the ways
    // out below.
    g_free(text);
    if (!message || !message->is_object()) return;
    const json::Value* id_value = member(*message, "id");
    const json::Value* kind = member(*message, "kind");
    // Without a numeric id there is nothing an answer could be matched to, so such a message is
    // dropped in silence. The failures below have an id and are answered.
    if (id_value == nullptr || !id_value->is_unsigned() || kind == nullptr || !kind->is_string()) return;
    const std::uint64_t id = id_value->as_unsigned();
    const std::weak_ptr<GtkPageWindow> target = window.weak_from_this();

    if (kind->as_string() == "invoke") {
        const json::Value* command = member(*message, "command");
        const json::Value* args = member(*message, "args");
        if (command == nullptr || !command->is_string()) return answer(target, id, utils::fail("the command must be a name"));
        if (args != nullptr && !args->is_object()) return answer(target, id, utils::fail("the arguments must be a JSON object"));
        if (dispatch == nullptr) return answer(target, id, utils::fail("the application is starting"));
        // Missing arguments are passed on as "{}". The reply holds the weak target, the id and the
        // main thread but not this Impl, so a command can call it late and from another thread.
        dispatcher::CommandCall call{command->as_string(), args ? json::write_compact(*args) : std::string("{}"),
                                     window.shared_from_this(),
                                     [&main = main_thread(), target, id](dispatcher::Answer given) { answer(main, target, id, given); }};
        dispatcher::handle_call(*dispatch, std::move(call));
        return;
    }
    if (kind->as_string() == "emit") {
        const json::Value* name = member(*message, "name");
        const json::Value* payload = member(*message, "payload");
        const json::Value* to = member(*message, "target");
        const json::Value none;
        utils::Result<void> sent;
        if (name == nullptr || !name->is_string()) {
            sent = utils::fail("the event must be a name");
        } else if (to != nullptr && !to->is_null() && !to->is_string()) {
            sent = utils::fail("the target must be a window label");
        } else if (page_emits == nullptr) {
            sent = utils::fail("the application is starting");
        } else if (to != nullptr && to->is_string()) {
            sent = page_emits->emit_to(to->as_string(), name->as_string(), payload ? *payload : none);
        } else {
            sent = page_emits->emit(name->as_string(), payload ? *payload : none);
        }
        if (!sent) return answer(target, id, std::move(sent).take_error());
        return answer(target, id, json::Value());
    }
    if (kind->as_string() == "window") return window_request(window, id, *message);
}

// The page's own window: outer position (physical), scale factor, and a
// position given in logical points.
void Desktop::Impl::window_request(GtkPageWindow& window, std::uint64_t id, const json::Value& message) {
    // Runs on the main thread, where script messages arrive. The window methods used below reach
    // run_and_wait from the very thread that it hands tasks to, so it must be able to run them in
    // place.
    const auto target = window.weak_from_this();
    const json::Value* op_value = member(message, "op");
    const std::string op = op_value && op_value->is_string() ? op_value->as_string() : "";
    // For the three known operations the cause is wrapped in the operation's own sentence: a
    // closed window gives "Failed to get window position: window main is closed".
    const auto fail = [&](const std::string& why) { answer(target, id, utils::fail(fmt::format(fmt::runtime(operation_failure(op)), why))); };
    // The window module's grants hold for these as for any plugin call.
    const std::string_view command = op == "outerPosition" ? "plugin:window|outer_position"
                                     : op == "scaleFactor" ? "plugin:window|scale_factor"
                                     : op == "setPosition" ? "plugin:window|set_position"
                                                           : "";
    // An unknown operation has no command to check and goes on to the refusal at the end.
    if (!command.empty() && dispatch != nullptr) {
        if (auto allowed = dispatcher::check_grant(*dispatch, window.label(), command); !allowed) {
            return answer(target, id, std::move(allowed).take_error());
        }
    }
    // Answered before the monitor is looked up: the position is in physical pixels already and
    // needs no scale.
    if (op == "outerPosition") {
        auto position = window.outer_position();
        if (!position) return fail(position.error());
        json::Object point;
        point.push_back({"x", json::Value::integer(position->x), {}});
        point.push_back({"y", json::Value::integer(position->y), {}});
        return answer(target, id, json::Value(std::move(point)));
    }
    auto monitor = window.primary_monitor();
    if (!monitor) return fail(monitor.error());
    // With no monitor known, logical and physical lengths are taken to be the same.
    const double scale = *monitor ? (*monitor)->scale_factor : 1.0;
    if (op == "scaleFactor") return answer(target, id, json::Value(json::Float{scale}));
    if (op == "setPosition") {
        const json::Value* x = member(message, "x");
        const json::Value* y = member(message, "y");
        // Guards as_number: a missing member, a value that is no number, and an infinite or
        // undefined one all fail here.
        const auto finite = [](const json::Value* v) { return v && (v->is_unsigned() || v->is_signed() || v->is_float()) && std::isfinite(v->as_number()); };
        if (!finite(x) || !finite(y)) return fail("the position must be two numbers");
        // Truncated toward zero like physical_of: x 100.5 at scale 1.5 is 150.75 and becomes 150,
        // while -0.5 becomes 0.
        const double px = std::trunc(x->as_number() * scale);
        const double py = std::trunc(y->as_number() * scale);
        // Tested on the doubles, before the casts: ten million is far within a 32-bit integer,
        // whereas converting a double that does not fit would be undefined.
        if (std::abs(px) > 1e7 || std::abs(py) > 1e7) return fail("the position is off every desktop");
        auto moved = window.set_position({static_cast<std::int32_t>(px), static_cast<std::int32_t>(py)});
        if (!moved) return fail(moved.error());
        return answer(target, id, json::Value());
    }
    answer(target, id, utils::fail(fmt::format("unknown window operation \"{}\"", op)));
}

void Desktop::Impl::serve_page(WebKitURISchemeRequest* request, gpointer self) {
    auto* impl = static_cast<Desktop::Impl*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<bridge::PageFile> file;
    if (is_our_page(uri)) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        // Unescaping gives null for a malformed escape, which then ends as a page that is not
        // found. For a path "/a%20b.html" the lookup below gets "a b.html", with the leading
        // slashes taken off.
        char* decoded = path ? g_uri_unescape_string(path, nullptr) : nullptr;
        if (decoded != nullptr) {
            std::string_view relative(decoded);
            while (relative.starts_with('/')) relative.remove_prefix(1);
            // relative points into decoded, so the text may be freed only after the lookup.
            file = impl->options.pages->find(relative);
            g_free(decoded);
        }
    }
    // A foreign address, a malformed path and an unknown page all end here, so the request is
    // finished in each case.
    if (!file) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page at %s", uri ? uri : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // WebKit may read the stream after this function has returned, so the body moves to the heap
    // and belongs to the GBytes, whose free function deletes it when the last reference goes. The
    // bytes point into that string, not at a copy.
    auto* body = new std::string(std::move(file->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    if (!file->content_security_policy.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", file->content_security_policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Gives up this function's own references; the response keeps the stream, and the stream keeps
    // the bytes, until WebKit has finished with them.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

utils::Result<std::unique_ptr<Desktop>> Desktop::create(Options options) {
    if (options.pages == nullptr || options.main_thread == nullptr) return utils::fail("the desktop needs pages and a main thread");
    std::error_code error;
    // Both folders are made before any WebKit object, so a failure here leaves nothing to undo.
    // The second is tried only when the first worked, which keeps the first error for the message.
    std::filesystem::create_directories(options.data_dir / "data", error);
    if (!error) std::filesystem::create_directories(options.data_dir / "cache", error);
    if (error) return utils::fail(fmt::format("Failed to create WebView directory: {}", error.message()));

    auto impl = std::make_unique<Impl>();
    // The parameter is empty after this move, so the paths below are read from impl.
    impl->options = std::move(options);
    const std::string data = (impl->options.data_dir / "data").string();
    const std::string cache = (impl->options.data_dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                         "base-cache-directory", cache.c_str(), nullptr);
    impl->context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    const std::string scheme(kPageScheme);
    // Takes the bare address of the Impl. It stays good when the unique_ptr moves into the Desktop
    // below, because the object itself does not move.
    webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), &Impl::serve_page, impl.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    // Both belong to the web context that the views share, so they are set once here, before the
    // first window exists.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return std::unique_ptr<Desktop>(new Desktop(std::move(impl)));
}

Desktop::Desktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Desktop::~Desktop() {
    // The order matters. Shaping stops while the widget still has its screen, and open turns false
    // before the widget is destroyed, so that tasks already posted find a closed window. The
    // context goes last, after the views made from it. Somebody may still hold a window object
    // then: its requests fail as closed, and it must not use desktop_ any more.
    for (const auto& window : impl_->all_windows()) {
        window->stop_shaping();
        window->open = false;
        gtk_widget_destroy(GTK_WIDGET(window->window));
    }
    {
        std::lock_guard lock(impl_->mutex);
        impl_->windows.clear();
    }
    g_object_unref(impl_->context);
}

// Keeps bare pointers, so both objects must stay alive for as long as pages can send messages.
void Desktop::attach(dispatcher::Context& context, events::EventSink& page_emits) {
    impl_->dispatch = &context;
    impl_->page_emits = &page_emits;
}

// open starts the first load itself, so a handler set after the main window is opened may miss the
// start of that load.
void Desktop::on_main_page_load(std::function<void()> handler) { impl_->main_page_load = std::move(handler); }

// Read when a window is opened; windows that are open already stay as they are.
void Desktop::use_overlay_layers(bool overlay) { impl_->overlay_layers = overlay; }

// For the main thread. Builds the view, then the window around it, and starts the load last, so
// that hook, handlers and map entry are in place before the page's first script runs. The window
// stays hidden until somebody calls show.
utils::Result<void> Desktop::open(const WindowSpec& spec) {
    if (impl_->window_of(spec.label)) return utils::fail(fmt::format("a window labelled {} is open already", spec.label));
    auto window = std::make_shared<GtkPageWindow>(*impl_, impl_->main_thread(), spec);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string hook = page_hook_script(spec.label);
    // Injected at document start, so the hook is there before the page's own scripts, and in the
    // top frame alone, so an embedded frame does not get it.
    WebKitUserScript* script = webkit_user_script_new(hook.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so no message can come in unheard. The callback
    // data is a bare pointer: the map's shared pointer keeps the window alive until the desktop's
    // destructor has destroyed the view.
    g_signal_connect(content, "script-message-received::tiloma", G_CALLBACK(on_script_message), window.get());
    webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

    WebKitSettings* settings = webkit_settings_new();
    // Only makes capture possible in the page; whether it is allowed is still decided in
    // on_permission_request.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    turn_off_hidden_throttling(settings);

    // Built with g_object_new because the context and the content manager can be given only at
    // construction. The view takes references of its own, so ours are dropped right after.
    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                                "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(window->view, &clear);
    g_signal_connect(window->view, "permission-request", G_CALLBACK(on_permission_request), window.get());
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

    window->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWidget* widget = GTK_WIDGET(window->window);
    gtk_window_set_title(window->window, spec.title.c_str());
    gtk_window_set_decorated(window->window, FALSE);
    gtk_window_set_keep_above(window->window, spec.always_on_top);
    gtk_window_set_accept_focus(window->window, spec.focusable);
    gtk_window_set_focus_on_map(window->window, spec.focusable);
    // Decided before the window is realised, as layers need. A window that wants the focus stays
    // an ordinary one, since a layer gets no keyboard input.
    if (impl_->overlay_layers && spec.always_on_top && !spec.focusable) window->make_layer();
    gtk_widget_set_app_paintable(widget, TRUE);
    // Transparency needs three things together: the view's clear background, a window that GTK
    // does not paint, and a visual with an alpha channel. The visual has to be set before the
    // window is realised; a screen without one leaves the default.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) gtk_widget_set_visual(widget, visual);
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    window->open = true;
    window->apply_size(spec.size);
    if (spec.min_size) {
        const auto monitor = primary_monitor_of(gtk_widget_get_display(widget));
        const double scale = monitor ? monitor->scale_factor : 1.0;
        const int gdk_scale = gtk_widget_get_scale_factor(widget);
        GdkGeometry hints{};
        hints.min_width = physical_of(spec.min_size->width, scale) / gdk_scale;
        hints.min_height = physical_of(spec.min_size->height, scale) / gdk_scale;
        gtk_window_set_geometry_hints(window->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (spec.position) {
        window->move_to(*spec.position);
    } else if (!window->layered) {
        // A layer without anchors is centred already.
        gtk_window_set_position(window->window, GTK_WIN_POS_CENTER);
    }
    if (is_shaped(spec.label)) window->start_shaping();
    // The main window alone is hidden on a close request by on_main_delete, and its loads alone
    // are reported to the handler from on_main_page_load.
    if (spec.label == "main") {
        g_signal_connect(widget, "delete-event", G_CALLBACK(on_main_delete), nullptr);
        g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), impl_.get());
    }
    {
        // The label was tested at the top and the lock let go since. Nothing can take the label in
        // between as long as open is called on the main thread only.
        std::lock_guard lock(impl_->mutex);
        impl_->windows.emplace(spec.label, window);
    }
    webkit_web_view_load_uri(window->view, page_uri(spec.page).c_str());
    return {};
}

std::shared_ptr<platform::Window> Desktop::find(std::string_view label) { return impl_->window_of(label); }

// On the main thread. Every view shares the desktop's web context, so a
// window asking for another data folder is refused.
utils::Result<std::shared_ptr<platform::Window>> Desktop::create(const WindowSpec& spec,
                                                                 const std::filesystem::path& data_dir) {
    std::error_code error;
    // Compares the folders themselves, not their spelling, so a relative path or a link to the
    // same folder passes. A folder that does not exist sets the error and counts as another one.
    if (!std::filesystem::equivalent(data_dir, impl_->options.data_dir, error)) {
        return utils::fail(fmt::format("the web-view data folder {} is not the shell's", data_dir.string()));
    }
    utils::Result<void> opened;
    platform::run_and_wait(impl_->main_thread(), [&] { opened = open(spec); });
    if (!opened) return std::move(opened).take_error();
    return find(spec.label);
}

// Success means that the script was posted, not that a page has heard it; the same goes for
// emit_to, where a label without a window is no error either.
utils::Result<void> Desktop::emit(std::string_view name, const json::Value& payload) {
    impl_->deliver(nullptr, name, payload);
    return {};
}

utils::Result<void> Desktop::emit_to(std::string_view window, std::string_view name, const json::Value& payload) {
    // deliver takes a pointer so that null can mean "no target". A local copy is enough, since the
    // script is built before deliver returns.
    const std::string target(window);
    impl_->deliver(&target, name, payload);
    return {};
}

namespace {

// Carries the caller's function through WebKit's C callback, which takes it over in a unique_ptr
// and so frees it on each way out. SnapshotRun does the same and brings the file's path along.
struct ScriptRun {
    std::function<void(utils::Result<std::string>)> done;
};

struct SnapshotRun {
    std::filesystem::path file;
    std::function<void(utils::Result<void>)> done;
};

}  // namespace

// For the main thread. done is called once: at once, before this returns, when there is no such
// open window, else later from WebKit's callback with the result as JSON text.
void Desktop::run_script(std::string_view label, const std::string& script,
                         std::function<void(utils::Result<std::string>)> done) {
    const auto window = impl_->window_of(label);
    if (!window || !window->open) return done(utils::fail(fmt::format("no window {}", label)));
    auto* run = new ScriptRun{std::move(done)};
    webkit_web_view_evaluate_javascript(
        window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<ScriptRun> run(static_cast<ScriptRun*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // A null value means failure, a script that threw included; error_text then frees the
            // error.
            if (value == nullptr) return run->done(utils::fail(error_text(error)));
            // A result that has no JSON form, such as undefined, gives no text and is reported as
            // "null", so the caller still gets valid JSON.
            char* json = jsc_value_to_json(value, 0);
            std::string text = json ? json : "null";
            g_free(json);
            g_object_unref(value);
            run->done(std::move(text));
        },
        run);
}

// Reports through done in the same way as run_script, once and perhaps before it returns. Unlike
// the shaping snapshots it does not ask for a transparent background, and it writes a PNG to the
// given path.
void Desktop::snapshot(std::string_view label, std::filesystem::path file, std::function<void(utils::Result<void>)> done) {
    const auto window = impl_->window_of(label);
    if (!window || !window->open) return done(utils::fail(fmt::format("no window {}", label)));
    auto* run = new SnapshotRun{std::move(file), std::move(done)};
    webkit_web_view_get_snapshot(
        window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<SnapshotRun> run(static_cast<SnapshotRun*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (surface == nullptr) return run->done(utils::fail(error_text(error)));
            const cairo_status_t written = cairo_surface_write_to_png(surface, run->file.c_str());
            // Freed before the status is looked at, so a failed write does not leak the surface;
            // the status text does not depend on it.
            cairo_surface_destroy(surface);
            if (written != CAIRO_STATUS_SUCCESS) return run->done(utils::fail(cairo_status_to_string(written)));
            run->done({});
        },
        run);
}

}  // namespace shell
