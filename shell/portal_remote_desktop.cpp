#include "shell/portal_remote_desktop.h"

#include <gio/gio.h>
#include <linux/input-event-codes.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.h"
#include "utils/file.h"

namespace shell {

namespace {

constexpr std::string_view kRemoteDesktopTarget = "shell::portal_remote_desktop";
constexpr const char* kRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";

// Device types of SelectDevices and of the Start answer.
constexpr guint32 kKeyboardDevice = 1;
// Persist mode "until revoked" (version 2 and later).
constexpr guint32 kPersistUntilRevoked = 2;
// The version that has restore tokens and persist modes.
constexpr std::uint32_t kPersistVersion = 2;
// How long one key event may take the portal.
constexpr int kKeyTimeoutMs = 2000;

PortalTexts remote_desktop_texts() {
    return {.interface_name = "RemoteDesktop",
            .noun = "remote-desktop",
            .cancelled = "the user cancelled the desktop's remote-desktop dialog (keyboard control for pasting)",
            .refused = "the desktop refused keyboard control for pasting"};
}

std::string read_token(const std::filesystem::path& file) {
    if (file.empty()) return {};
    auto text = utils::read_file(file);
    if (!text) return {};
    std::string token = *text;
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
    return token;
}

}  // namespace

int evdev_keycode(platform::Key key) {
    switch (key) {
        case platform::Key::control: return KEY_LEFTCTRL;
        case platform::Key::shift: return KEY_LEFTSHIFT;
        case platform::Key::v: return KEY_V;
        case platform::Key::c: return KEY_C;
        case platform::Key::backspace: return KEY_BACKSPACE;
    }
    return KEY_RESERVED;
}

struct PortalRemoteDesktop::Impl {
    RemoteDesktopOptions options;
    std::unique_ptr<PortalLink> link;

    // Shared with the callers' threads.
    mutable std::mutex mutex;
    std::condition_variable settled;
    State state = State::idle;
    std::string reason;   // why not active
    std::string session;  // the active session's path
    GDBusConnection* connection = nullptr;  // the link's, while it lives

    // Link thread only.
    PortalLink* on_thread = nullptr;
    std::string pending_session;  // the session being started

    void set_state(State next, std::string why, std::string path = {}) {
        {
            std::lock_guard lock(mutex);
            state = next;
            reason = std::move(why);
            session = std::move(path);
        }
        settled.notify_all();
    }

    // Link thread: CreateSession, SelectDevices (with the kept token), Start.
    void begin() {
        if (on_thread->stopping()) return;
        on_thread->create_session([this] { session_closed(); }, [this](utils::Result<std::string> created) {
            if (!created) return fail(created.error());
            pending_session = std::move(*created);
            select_devices();
        });
    }

    void select_devices() {
        const std::string token = PortalLink::new_token();
        GVariantBuilder select_options;
        g_variant_builder_init(&select_options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&select_options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&select_options, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
        bool restoring = false;
        if (on_thread->version() >= kPersistVersion) {
            g_variant_builder_add(&select_options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
            const std::string kept = read_token(options.token_file);
            if (!kept.empty()) {
                g_variant_builder_add(&select_options, "{sv}", "restore_token", g_variant_new_string(kept.c_str()));
                restoring = true;
            }
        }
        logging::logger(kRemoteDesktopTarget)->info("[Portal] asking the desktop for keyboard control ({})",
                                       restoring ? "with the kept restore token"
                                       : on_thread->version() >= kPersistVersion
                                           ? "kept until revoked once approved"
                                           : "approved for this run only: the portal's version has no restore token");
        on_thread->call_with_response(
            "SelectDevices", g_variant_new("(oa{sv})", pending_session.c_str(), &select_options), token,
            "select the keyboard", [this, restoring](utils::Result<GVariant*> selected) {
                if (!selected) return fail(selected.error());
                start_session(restoring);
            });
    }

    void start_session(bool restoring) {
        const std::string token = PortalLink::new_token();
        GVariantBuilder start_options;
        g_variant_builder_init(&start_options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&start_options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        on_thread->call_with_response(
            "Start", g_variant_new("(osa{sv})", pending_session.c_str(), "", &start_options), token,
            "start the session", [this, restoring](utils::Result<GVariant*> started) {
                if (!started) return fail(started.error());
                guint32 devices = 0;
                if (!g_variant_lookup(*started, "devices", "u", &devices) || (devices & kKeyboardDevice) == 0) {
                    return fail("the desktop gave no keyboard to the remote-desktop session");
                }
                const gchar* restore = nullptr;
                const bool has_token = g_variant_lookup(*started, "restore_token", "&s", &restore) &&
                                       restore != nullptr && *restore != '\0';
                keep_token(has_token ? std::string(restore) : std::string(), restoring);
                logging::logger(kRemoteDesktopTarget)->info("[Portal] keyboard control granted for the run");
                set_state(State::active, {}, pending_session);
            });
    }

    // A restore token is good once: the new one replaces it; none given
    // leaves no token behind.
    void keep_token(const std::string& token, bool restoring) {
        if (options.token_file.empty()) return;
        const auto log = logging::logger(kRemoteDesktopTarget);
        if (token.empty()) {
            std::error_code error;
            if (restoring) std::filesystem::remove(options.token_file, error);
            return;
        }
        std::error_code error;
        std::filesystem::create_directories(options.token_file.parent_path(), error);
        if (auto written = utils::replace_file_private(options.token_file, token); !written) {
            log->warn("[Portal] the restore token cannot be kept in {}: {}", options.token_file.string(),
                      written.error());
        }
    }

    void fail(const std::string& why) {
        logging::logger(kRemoteDesktopTarget)->warn("[Portal] no keyboard control for pasting: {}", why);
        if (!pending_session.empty() && !on_thread->stopping()) on_thread->close_session(pending_session);
        pending_session.clear();
        set_state(State::refused, why);
    }

    void session_closed() {
        logging::logger(kRemoteDesktopTarget)->warn("[Portal] the desktop ended the remote-desktop session");
        pending_session.clear();
        set_state(State::refused, "the desktop ended the remote-desktop session");
    }

    void stopping(PortalLink&) {
        std::lock_guard lock(mutex);
        connection = nullptr;
        session.clear();
        if (state == State::asking || state == State::idle) {
            state = State::refused;
            reason = "the program is stopping";
        }
        settled.notify_all();
    }
};

namespace {

// Keys of the active session; each waits for the portal's reply.
class PortalKeyboard final : public platform::Keyboard {
public:
    PortalKeyboard(std::shared_ptr<PortalRemoteDesktop::Impl> impl, GDBusConnection* connection, std::string session)
        : impl_(std::move(impl)), connection_(connection), session_(std::move(session)) {
        g_object_ref(connection_);
    }
    ~PortalKeyboard() override {
        for (std::size_t i = 0; i < held_.size(); ++i) {
            if (held_[i]) (void)notify(static_cast<platform::Key>(i), false);
        }
        g_object_unref(connection_);
    }

    utils::Result<void> press(platform::Key key) override { return notify(key, true); }
    utils::Result<void> release(platform::Key key) override { return notify(key, false); }
    utils::Result<void> click(platform::Key key) override {
        if (auto down = notify(key, true); !down) return down;
        return notify(key, false);
    }

private:
    utils::Result<void> notify(platform::Key key, bool down) {
        GVariantBuilder notify_options;
        g_variant_builder_init(&notify_options, G_VARIANT_TYPE_VARDICT);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, kPortalBusName, kPortalObjectPath, kRemoteDesktopInterface, "NotifyKeyboardKeycode",
            g_variant_new("(oa{sv}iu)", session_.c_str(), &notify_options, evdev_keycode(key), down ? 1U : 0U),
            nullptr, G_DBUS_CALL_FLAGS_NONE, kKeyTimeoutMs, nullptr, &error);
        if (reply == nullptr) return utils::fail(fmt::format("the remote-desktop portal: {}", take_gerror(error)));
        g_variant_unref(reply);
        held_[static_cast<std::size_t>(key)] = down;
        return {};
    }

    std::shared_ptr<PortalRemoteDesktop::Impl> impl_;  // keeps the state the keys came from
    GDBusConnection* connection_;
    std::string session_;
    std::array<bool, 5> held_{};
};

}  // namespace

utils::Result<std::unique_ptr<PortalRemoteDesktop>> PortalRemoteDesktop::open(const RemoteDesktopOptions& options) {
    auto impl = std::make_shared<Impl>();
    impl->options = options;
    Impl* raw = impl.get();
    auto link = PortalLink::open(options.portal, kRemoteDesktopInterface, remote_desktop_texts(),
                                 {.connected = [raw](PortalLink& portal) { raw->on_thread = &portal; },
                                  .stopping = [raw](PortalLink& portal) { raw->stopping(portal); }});
    if (!link) return std::move(link).take_error();
    // The device types are read on the link's thread, which owns the connection.
    std::mutex probed_mutex;
    std::condition_variable probed;
    std::optional<guint32> types;
    bool done = false;
    (*link)->invoke([&] {
        GVariant* value = raw->on_thread->property("AvailableDeviceTypes");
        std::lock_guard lock(probed_mutex);
        if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) types = g_variant_get_uint32(value);
        if (value != nullptr) g_variant_unref(value);
        raw->connection = raw->on_thread->connection();
        done = true;
        probed.notify_all();
    });
    {
        std::unique_lock lock(probed_mutex);
        probed.wait(lock, [&] { return done; });
    }
    if (types && (*types & kKeyboardDevice) == 0) {
        return utils::fail("the RemoteDesktop portal offers no keyboard");
    }
    impl->link = std::move(*link);
    return std::unique_ptr<PortalRemoteDesktop>(new PortalRemoteDesktop(std::move(impl)));
}

PortalRemoteDesktop::PortalRemoteDesktop(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The link goes first: its thread still runs the stopping hook on the state.
PortalRemoteDesktop::~PortalRemoteDesktop() { impl_->link.reset(); }

std::uint32_t PortalRemoteDesktop::version() const { return impl_->link->version(); }

void PortalRemoteDesktop::start() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->state == State::asking || impl_->state == State::active) return;
        impl_->state = State::asking;
        impl_->reason = "the desktop has not yet answered its remote-desktop dialog";
    }
    impl_->link->invoke([impl = impl_.get()] { impl->begin(); });
}

PortalRemoteDesktop::State PortalRemoteDesktop::wait_settled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    impl_->settled.wait_for(lock, timeout, [&] {
        return impl_->state == State::active || impl_->state == State::refused;
    });
    return impl_->state;
}

PortalRemoteDesktop::State PortalRemoteDesktop::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

bool PortalRemoteDesktop::can_synthesize_keys() { return state() == State::active; }

bool PortalRemoteDesktop::keys_trusted() { return state() != State::refused; }

void PortalRemoteDesktop::request_keys() {
    if (state() == State::refused) start();
}

std::string PortalRemoteDesktop::keys_denial() {
    std::lock_guard lock(impl_->mutex);
    return impl_->state == State::active ? std::string() : impl_->reason;
}

utils::Result<std::unique_ptr<platform::Keyboard>> PortalRemoteDesktop::create_keyboard() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != State::active || impl_->connection == nullptr) {
        return utils::fail(impl_->reason.empty() ? std::string("no remote-desktop session") : impl_->reason);
    }
    return std::unique_ptr<platform::Keyboard>(
        std::make_unique<PortalKeyboard>(impl_, impl_->connection, impl_->session));
}

}  // namespace shell
