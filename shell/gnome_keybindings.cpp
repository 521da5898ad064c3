/*
 * Binds global keys by writing GNOME custom keybinding entries, each of which makes GNOME run this
 * program with a scene id. An entry has two parts: its own settings at a path derived from the
 * shortcut, and that path in a shared list that may also hold the user's own entries. written_
 * records the paths this object registered, and removal touches only those. mutex_ covers written_
 * and the read, change and write of the list.
 */
#include "shell/gnome_keybindings.h"

#include <gio/gio.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/logging.h"
#include "platform/trigger_keys.h"

namespace shell {

namespace {

constexpr std::string_view kGnomeTarget = "shell::gnome_keybindings";
constexpr const char* kMediaKeysSchema = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kEntrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kListKey = "custom-keybindings";
constexpr std::string_view kEntryBase = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

// GLib aborts the process when g_settings_new() is given a schema that isn't installed, so open()
// asks here first. TRUE searches the parent schema sources too.
bool schema_installed(const char* id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
    if (schema == nullptr) return false;
    g_settings_schema_unref(schema);
    return true;
}

// Owned GSettings.
struct Settings {
    // Holds one reference, dropped in the destructor. A copy would drop it twice, so the helpers
    // below return the object directly from braces, which builds it in the caller's variable.
    GSettings* settings;
    ~Settings() { g_object_unref(settings); }
};

Settings list_settings(GSettingsBackend* backend) {
    return {backend != nullptr ? g_settings_new_with_backend(kMediaKeysSchema, backend) : g_settings_new(kMediaKeysSchema)};
}

// The entry schema has no fixed path, so one must be given; GSettings wants it to begin and end
// with a slash.
Settings entry_settings(GSettingsBackend* backend, const std::string& path) {
    return {backend != nullptr ? g_settings_new_with_backend_and_path(kEntrySchema, backend, path.c_str())
                               : g_settings_new_with_path(kEntrySchema, path.c_str())};
}

std::vector<std::string> read_list(GSettings* settings) {
    std::vector<std::string> list;
    gchar** paths = g_settings_get_strv(settings, kListKey);
    for (gchar** path = paths; path != nullptr && *path != nullptr; ++path) list.emplace_back(*path);
    g_strfreev(paths);
    return list;
}

bool write_list(GSettings* settings, const std::vector<std::string>& list) {
    // These pointers borrow from list, and the null at the end marks where the array stops. An
    // empty list is written as an empty array.
    std::vector<const gchar*> paths;
    for (const auto& path : list) paths.push_back(path.c_str());
    paths.push_back(nullptr);
    return g_settings_set_strv(settings, kListKey, paths.data()) != FALSE;
}

std::string read_string(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string text = value != nullptr ? value : "";
    g_free(value);
    return text;
}

// GNOME gets the command as one line, so each word is quoted to stay one argument: my scene
// becomes 'my scene'.
std::string shell_quoted(const std::string& word) {
    gchar* quoted = g_shell_quote(word.c_str());
    std::string text = quoted;
    g_free(quoted);
    return text;
}

}  // namespace

utils::Result<std::unique_ptr<GnomeKeybindings>> GnomeKeybindings::open(GnomeKeybindingOptions options) {
    if (!schema_installed(kMediaKeysSchema) || !schema_installed(kEntrySchema)) {
        return utils::fail(fmt::format("GNOME's keyboard settings schema ({}) is not installed", kMediaKeysSchema));
    }
    if (options.program.empty()) return utils::fail(std::string("the program's own path is unknown"));
    return std::unique_ptr<GnomeKeybindings>(new GnomeKeybindings(std::move(options)));
}

GnomeKeybindings::GnomeKeybindings(GnomeKeybindingOptions options) : options_(std::move(options)) {}

GnomeKeybindings::~GnomeKeybindings() { (void)unregister_all(); }

// Turns each character other than an ASCII letter or digit into a dash, so the name stays one path
// segment: a normalized text of ctrl+k ends the path in ctrl-k/. The same shortcut gives the same
// path each time, which is how unregister_hotkey() finds the entry again.
std::string GnomeKeybindings::entry_path(const platform::Shortcut& shortcut) {
    std::string name = platform::normalized(shortcut);
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain) c = '-';
    }
    return fmt::format("{}{}{}/", kEntryBase, kGnomeEntryPrefix, name);
}

std::optional<std::string> GnomeKeybindings::registration_note() const {
    return std::string("registered through the desktop's keyboard settings");
}

utils::Result<void> GnomeKeybindings::register_hotkey(const platform::Shortcut& shortcut,
                                                      platform::HotKeyHandler handler) {
    return register_hotkey_for(shortcut, {}, std::move(handler));
}

// The handler is left unnamed and dropped: a key press starts the command stored in the entry and
// calls nothing in this process.
utils::Result<void> GnomeKeybindings::register_hotkey_for(const platform::Shortcut& shortcut,
                                                          const platform::HotKeyPurpose& purpose,
                                                          platform::HotKeyHandler) {
    if (purpose.cancel) {
        return utils::fail(fmt::format(
            "GNOME without the shortcuts portal can bind Escape only for good; add a custom shortcut that runs "
            "{} --cancel in Settings, Keyboard, Custom Shortcuts",
            shell_quoted(options_.program)));
    }
    if (purpose.scene_id.empty()) {
        return utils::fail(std::string("GNOME's keyboard settings run a command for a key; this one names no scene"));
    }
    const std::string accelerator = platform::gnome_accelerator(shortcut);
    const std::string path = entry_path(shortcut);
    // Held to the end of the method, so the duplicate check, the list update and the insert into
    // written_ act as one step.
    std::lock_guard lock(mutex_);
    if (written_.contains(path)) return utils::fail(fmt::format("{} is already registered", platform::normalized(shortcut)));
    const auto list = list_settings(options_.backend);
    auto paths = read_list(list.settings);
    // A binding of the user's own on the same keys would fight ours.
    for (const auto& other : paths) {
        // An entry already listed at this path, but not in written_, is reused and overwritten
        // below. Without this skip its own binding would count as a conflict.
        if (other == path) continue;
        const auto entry = entry_settings(options_.backend, other);
        if (read_string(entry.settings, "binding") == accelerator) {
            return utils::fail(fmt::format("GNOME already binds {} to \"{}\"", accelerator,
                                           read_string(entry.settings, "name")));
        }
    }
    {
        // The entry is filled in before its path joins the list, so a newly listed path already
        // has its name, command and binding. Scene s1 with program /usr/bin/app gives
        // '/usr/bin/app' --trigger 's1'.
        const auto entry = entry_settings(options_.backend, path);
        const std::string command = shell_quoted(options_.program) + " --trigger " + shell_quoted(purpose.scene_id);
        const bool written =
            g_settings_set_string(entry.settings, "name", fmt::format("Tiloma: scene {}", purpose.scene_id).c_str()) &&
            g_settings_set_string(entry.settings, "command", command.c_str()) &&
            g_settings_set_string(entry.settings, "binding", accelerator.c_str());
        if (!written) return utils::fail(std::string("GNOME's keyboard settings cannot be written"));
    }
    // A reused path is already listed, and adding it again would list it twice.
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    if (!write_list(list.settings, paths)) return utils::fail(std::string("GNOME's keyboard settings cannot be written"));
    // Writes are queued by GSettings; this waits until they have been handed to the backend.
    g_settings_sync();
    // Recorded only after both writes were accepted, so a failed call doesn't block another try as
    // already registered.
    written_.insert(path);
    logging::logger(kGnomeTarget)->info("[HotKeys] GNOME custom keybinding {} runs {} for scene {}", accelerator,
                                        options_.program, purpose.scene_id);
    return {};
}

// Both callers already hold mutex_, so no lock is taken here. Listed paths outside the given set
// keep their place and order.
utils::Result<void> GnomeKeybindings::remove_entries(const std::set<std::string>& paths) {
    // With nothing registered, the destructor ends here and no settings are opened.
    if (paths.empty()) return {};
    const auto list = list_settings(options_.backend);
    auto listed = read_list(list.settings);
    std::erase_if(listed, [&](const std::string& path) { return paths.contains(path); });
    for (const auto& path : paths) {
        const auto entry = entry_settings(options_.backend, path);
        for (const char* key : {"name", "command", "binding"}) g_settings_reset(entry.settings, key);
    }
    const bool written = write_list(list.settings, listed);
    g_settings_sync();
    if (!written) return utils::fail(std::string("GNOME's keyboard settings cannot be written"));
    return {};
}

utils::Result<void> GnomeKeybindings::unregister_hotkey(const platform::Shortcut& shortcut) {
    const std::string path = entry_path(shortcut);
    std::lock_guard lock(mutex_);
    // A shortcut this object hasn't registered counts as success and leaves the settings alone.
    if (!written_.contains(path)) return {};
    auto removed = remove_entries({path});
    // The path stays in written_ when removal fails, so a later call, or the destructor, tries
    // again.
    if (removed) written_.erase(path);
    return removed;
}

utils::Result<void> GnomeKeybindings::unregister_all() {
    std::lock_guard lock(mutex_);
    auto removed = remove_entries(written_);
    if (removed) written_.clear();
    return removed;
}

}  // namespace shell
