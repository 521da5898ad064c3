// The tray icon as a StatusNotifierItem on the test session bus.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "bridge/tray_menu.h"
#include "desktop_ready.h"
#include "shell/tray.h"
#include "support/fake_windows.h"
#include "support/recording_sink.h"

namespace {

// Global because the GLib log handler is a plain function; the test reads it after the handlers
// are gone.
int warnings = 0;

void count_warnings(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
    // The level is a set of bits that may carry extra flags, so it is tested with a mask and not
    // for equality.
    if ((level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0) {
        ++warnings;
        ADD_FAILURE() << message;
    }
}

TEST(IndicatorTray, IsCreatedOnTheSessionBusAndTakesMenus) {
    ASSERT_TRUE(shell_test::desktop_ready()) << test_support::shared_display_session().error();
    const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL);
    std::vector<guint> handlers;
    // The ids are stored in the order of these domains. The list in the removal loop must keep the
    // same order, since GLib finds a handler by domain and id together.
    for (const char* domain : {"libayatana-appindicator", "Gtk", "GLib", "GLib-GObject", "Gdk", "GLib-GIO"}) {
        handlers.push_back(g_log_set_handler(domain, levels, count_warnings, nullptr));
    }
    {
        shell::IndicatorTray tray("tiloma-test", "audio-input-microphone");
        test_support::FakeWindows windows;
        test_support::RecordingSink events;
        config::AppServices services;
        ASSERT_TRUE(bridge::install_tray(tray, {windows, events, services, [] {}}));
        ASSERT_TRUE(tray.set_menu({{.id = "show", .text = "显示主窗口"},
                                   {.text = "场景快捷键", .submenu = {{.id = "scene_a", .text = "A (快捷键: F1)"}}},
                                   {.id = "quit", .text = "退出"}}));
        // FALSE makes each step return at once when nothing is pending, so the loop handles
        // waiting events without blocking.
        for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    }
    // The tray is gone by now, but the handlers are still set, so warnings from its clean-up count
    // too.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    const char* domains[] = {"libayatana-appindicator", "Gtk", "GLib", "GLib-GObject", "Gdk", "GLib-GIO"};
    for (std::size_t i = 0; i < handlers.size(); ++i) g_log_remove_handler(domains[i], handlers[i]);
    EXPECT_EQ(warnings, 0);
}

}  // namespace
