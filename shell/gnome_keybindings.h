#pragma once
// Global hot keys on a GNOME session without the shortcuts portal: each
// scene's combination becomes a custom keybinding of GNOME's keyboard
// settings (org.gnome.settings-daemon.plugins.media-keys) that runs
// `tiloma --trigger SCENE_ID`; the running instance takes the press from
// the single-instance socket. Our entries live under paths that name this
// application, so releasing them touches none of the user's own. Presses
// arrive through the trigger command, not through the handlers.

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/hotkeys.h"
#include "utils/result.h"

typedef struct _GSettingsBackend GSettingsBackend;

namespace shell {

struct GnomeKeybindingOptions {
    std::string program;                  // the executable the bindings run
    GSettingsBackend* backend = nullptr;  // null: the desktop's (dconf); not owned
};

// The folder of our entries, below media-keys/custom-keybindings/.
inline constexpr std::string_view kGnomeEntryPrefix = "tiloma-";

class GnomeKeybindings final : public platform::GlobalHotKeys {
public:
    // Fails when the media-keys schemas are not installed.
    static utils::Result<std::unique_ptr<GnomeKeybindings>> open(GnomeKeybindingOptions options);
    // Removes the entries this run wrote.
    ~GnomeKeybindings() override;
    GnomeKeybindings(const GnomeKeybindings&) = delete;
    GnomeKeybindings& operator=(const GnomeKeybindings&) = delete;

    // Without a scene there is no command to run: refused.
    utils::Result<void> register_hotkey(const platform::Shortcut& shortcut, platform::HotKeyHandler handler) override;
    // A scene's combination becomes an entry; Escape is refused (a GNOME
    // binding of Escape would hold the key for good, not only while a
    // dictation records), with what to bind instead.
    utils::Result<void> register_hotkey_for(const platform::Shortcut& shortcut, const platform::HotKeyPurpose& purpose,
                                            platform::HotKeyHandler handler) override;
    utils::Result<void> unregister_hotkey(const platform::Shortcut& shortcut) override;
    utils::Result<void> unregister_all() override;
    std::optional<std::string> registration_note() const override;

    // The settings path of the entry for a combination.
    static std::string entry_path(const platform::Shortcut& shortcut);

private:
    explicit GnomeKeybindings(GnomeKeybindingOptions options);
    utils::Result<void> remove_entries(const std::set<std::string>& paths);

    GnomeKeybindingOptions options_;
    std::mutex mutex_;
    std::set<std::string> written_;  // entry paths of this run; guarded by mutex_
};

}  // namespace shell
