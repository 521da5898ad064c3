/*
 * Drives the shortcut commands through shortcuts::HotKeys and shell::GnomeKeybindings against a
 * GSettings memory backend, then reads that backend directly to see what was stored. The fixture
 * seeds one shortcut belonging to the user, and the tests check that registering, refusing,
 * unregistering and shutting down leave it alone. The objects are layered, each pointing at the
 * one before, so they are built from the backend up and released in reverse.
 */
#include <gtest/gtest.h>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/shortcuts.h"
#include "shell/gnome_keybindings.h"
#include "support/recording_sink.h"

namespace {

using Texts = std::vector<std::string>;

constexpr const char* kGnomeListSchema = "org.gnome.settings-daemon.plugins.media-keys";
// A relocatable schema: it has no path of its own, so each custom shortcut is an instance opened
// at its own path, and the list schema names those paths.
constexpr const char* kGnomeEntrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
// GSettings paths must begin and end with a slash, hence the trailing one here and after each
// entry name.
const std::string kGnomeBase = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

// GNOME's keyboard settings in memory, with one custom shortcut of the user's.
class GnomeKeybindingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = g_memory_settings_backend_new();
        // The user's entry is in place before the facility opens, as it would be on a desktop
        // already in use.
        set_entry(kGnomeBase + "custom0/", "Files", "nautilus", "<Super>e");
        set_list({kGnomeBase + "custom0/"});
        auto opened = shell::GnomeKeybindings::open({.program = "/opt/tiloma dir/tiloma", .backend = backend_});
        ASSERT_TRUE(opened) << opened.error();
        facility_ = std::move(*opened);
        hotkeys_.emplace(shortcuts::HotKeys{*facility_, timer_});
        // Takes the address of the object inside hotkeys_, so hotkeys_ must be filled first and
        // not emplaced again while deps_ lives.
        deps_.emplace(commands::shortcuts::ShortcutDeps{&*hotkeys_, state_, events_});
    }
    // Also runs after a test that has already reset these members; a second reset does nothing.
    // The backend reference goes last, after its users.
    void TearDown() override {
        deps_.reset();
        hotkeys_.reset();
        facility_.reset();
        g_object_unref(backend_);
    }

    Texts list() {
        // A fresh GSettings on the shared backend sees what the facility wrote. GLib aborts the
        // program if the schema is not installed.
        GSettings* settings = g_settings_new_with_backend(kGnomeListSchema, backend_);
        gchar** paths = g_settings_get_strv(settings, "custom-keybindings");
        Texts out;
        for (gchar** path = paths; *path != nullptr; ++path) out.emplace_back(*path);
        g_strfreev(paths);
        g_object_unref(settings);
        return out;
    }
    void set_list(const Texts& paths) {
        std::vector<const gchar*> raw;
        for (const auto& path : paths) raw.push_back(path.c_str());
        // g_settings_set_strv expects a null-terminated array. The other pointers borrow from
        // paths, which outlives the call.
        raw.push_back(nullptr);
        GSettings* settings = g_settings_new_with_backend(kGnomeListSchema, backend_);
        g_settings_set_strv(settings, "custom-keybindings", raw.data());
        g_object_unref(settings);
    }
    // name, command, binding of an entry.
    Texts entry(const std::string& path) {
        GSettings* settings = g_settings_new_with_backend_and_path(kGnomeEntrySchema, backend_, path.c_str());
        Texts out;
        for (const char* key : {"name", "command", "binding"}) {
            gchar* value = g_settings_get_string(settings, key);
            out.emplace_back(value);
            g_free(value);
        }
        g_object_unref(settings);
        return out;
    }
    void set_entry(const std::string& path, const char* name, const char* command, const char* binding) {
        GSettings* settings = g_settings_new_with_backend_and_path(kGnomeEntrySchema, backend_, path.c_str());
        g_settings_set_string(settings, "name", name);
        g_settings_set_string(settings, "command", command);
        g_settings_set_string(settings, "binding", binding);
        g_object_unref(settings);
    }

    GSettingsBackend* backend_ = nullptr;
    std::unique_ptr<shell::GnomeKeybindings> facility_;
    std::shared_ptr<app::AppState> state_ = std::make_shared<app::AppState>();
    test_support::RecordingSink events_;
    shortcuts::ThreadTapTimer timer_;
    std::optional<shortcuts::HotKeys> hotkeys_;
    std::optional<commands::shortcuts::ShortcutDeps> deps_;
};

TEST_F(GnomeKeybindingsTest, WritesAndRemovesOnlyItsOwnEntries) {
    auto registered = commands::shortcuts::register_shortcut(*deps_, "ctrl+alt+d", "1");
    ASSERT_TRUE(registered) << registered.error();
    EXPECT_EQ(registered->as_string(), "registered through the desktop's keyboard settings");
    ASSERT_TRUE(commands::shortcuts::register_shortcut(*deps_, "F9", "notes & more"));

    const std::string dictate = kGnomeBase + "tiloma-control-alt-KeyD/";
    const std::string notes = kGnomeBase + "tiloma-F9/";
    // New paths follow the user's, in order of registration.
    EXPECT_EQ(list(), (Texts{kGnomeBase + "custom0/", dictate, notes}));
    // The program path contains a space, so the stored command must quote it; the scene id is
    // quoted as well, which keeps the & of the next entry from acting as a shell operator.
    EXPECT_EQ(entry(dictate), (Texts{"Tiloma: scene 1", "'/opt/tiloma dir/tiloma' --trigger '1'", "<Control><Alt>d"}));
    EXPECT_EQ(entry(notes), (Texts{"Tiloma: scene notes & more", "'/opt/tiloma dir/tiloma' --trigger 'notes & more'", "F9"}));

    // Spelled differently from the "ctrl+alt+d" registered above, yet it must reach the same
    // entry.
    ASSERT_TRUE(commands::shortcuts::unregister_shortcut(*deps_, "Control+Alt+KeyD"));
    EXPECT_EQ(list(), (Texts{kGnomeBase + "custom0/", notes}));
    // Empty strings show that the entry's own keys were cleared too, not just its path taken off
    // the list.
    EXPECT_EQ(entry(dictate), (Texts{"", "", ""}));

    // The end of the run takes the rest; the user's shortcut stays as it was.
    deps_.reset();
    hotkeys_.reset();
    facility_.reset();
    EXPECT_EQ(list(), Texts{kGnomeBase + "custom0/"});
    EXPECT_EQ(entry(kGnomeBase + "custom0/"), (Texts{"Files", "nautilus", "<Super>e"}));
}

TEST_F(GnomeKeybindingsTest, RefusesTheUsersKeysAndEscape) {
    auto taken = commands::shortcuts::register_shortcut(*deps_, "super+e", "1");
    ASSERT_FALSE(taken);
    // The request super+e matches custom0's binding <Super>e, and the message quotes that entry's
    // name.
    EXPECT_EQ(taken.error(), "Failed to register shortcut: GNOME already binds <Super>e to \"Files\"");

    auto escape = commands::shortcuts::register_esc_cancel(*deps_);
    ASSERT_FALSE(escape);
    // Escape is refused as well, but the error carries the full command line with --cancel.
    EXPECT_NE(escape.error().find("'/opt/tiloma dir/tiloma' --cancel"), std::string::npos) << escape.error();
    // Neither refusal may leave a path behind in the list.
    EXPECT_EQ(list(), Texts{kGnomeBase + "custom0/"});
}

TEST_F(GnomeKeybindingsTest, UnregisterAllRemovesEveryEntryOfTheRun) {
    ASSERT_TRUE(commands::shortcuts::register_shortcut(*deps_, "ctrl+alt+d", "1"));
    ASSERT_TRUE(commands::shortcuts::register_shortcut(*deps_, "shift+F2", "2"));
    ASSERT_TRUE(commands::shortcuts::unregister_all_shortcuts(*deps_));
    EXPECT_EQ(list(), Texts{kGnomeBase + "custom0/"});
    // The registrations kept in the application state must go along with the desktop entries.
    EXPECT_TRUE(commands::shortcuts::get_registered_shortcuts(state_).empty());
}

}  // namespace
