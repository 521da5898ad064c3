#include "shell/portal_shortcuts.h"

#include <gio/gio.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/logging.h"

namespace shell {

namespace {

constexpr std::string_view kPortalTarget = "shell::portal_shortcuts";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

PortalTexts shortcut_texts() {
    return {.interface_name = "GlobalShortcuts",
            .noun = "shortcuts",
            .cancelled = "the user cancelled the desktop's shortcuts dialog",
            .refused = "the desktop refused the shortcuts"};
}

}  // namespace

struct PortalShortcuts::Impl {
    struct OwnerState {
        std::vector<platform::DesktopShortcut> shortcuts;
        Owner callbacks;
    };

    std::unique_ptr<PortalLink> link;

    // Touched on the link's thread only.
    PortalLink* on_thread = nullptr;
    guint activated = 0;
    guint deactivated = 0;
    std::map<std::string, OwnerState> owners;
    std::vector<OnBound> waiting;   // answered by the next round
    std::vector<OnBound> in_round;  // answered by the running round
    bool busy = false;
    std::string session;  // the session's path; empty when there is none
    std::set<std::string> pressed;  // ids of the session held down

    void connected(PortalLink& portal) {
        on_thread = &portal;
        activated = subscribe_activity("Activated", platform::HotKeyState::pressed);
        deactivated = subscribe_activity("Deactivated", platform::HotKeyState::released);
    }

    struct ActivityTarget {
        Impl* impl;
        platform::HotKeyState state;
    };

    guint subscribe_activity(const char* signal, platform::HotKeyState state) {
        return g_dbus_connection_signal_subscribe(
            on_thread->connection(), kPortalBusName, kShortcutsInterface, signal, kPortalObjectPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                const auto* target = static_cast<ActivityTarget*>(data);
                target->impl->on_activity(parameters, target->state);
            },
            new ActivityTarget{this, state}, [](gpointer data) { delete static_cast<ActivityTarget*>(data); });
    }

    void on_activity(GVariant* parameters, platform::HotKeyState state) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
        const gchar* session_path = nullptr;
        const gchar* id = nullptr;
        guint64 timestamp = 0;
        GVariant* details = nullptr;
        g_variant_get(parameters, "(&o&st@a{sv})", &session_path, &id, &timestamp, &details);
        g_variant_unref(details);
        if (session.empty() || session != session_path) return;
        if (state == platform::HotKeyState::pressed) {
            pressed.insert(id);
        } else {
            pressed.erase(id);
        }
        report(id, state);
    }

    void report(const std::string& id, platform::HotKeyState state) {
        for (const auto& [name, owner] : owners) {
            for (const auto& shortcut : owner.shortcuts) {
                if (shortcut.id != id) continue;
                if (owner.callbacks.on_activity) owner.callbacks.on_activity(shortcut.id, state);
                return;
            }
        }
    }

    // A session that ends ends its presses: the portal sends no release
    // for them any more.
    void release_pressed() {
        const auto held = std::move(pressed);
        pressed.clear();
        for (const auto& id : held) report(id, platform::HotKeyState::released);
    }

    void close_session() {
        release_pressed();
        if (session.empty()) return;
        on_thread->close_session(session);
        session.clear();
    }

    void start_round() {
        busy = true;
        in_round = std::move(waiting);
        waiting.clear();
        close_session();
        std::vector<platform::DesktopShortcut> all;
        for (const auto& [name, owner] : owners) all.insert(all.end(), owner.shortcuts.begin(), owner.shortcuts.end());
        if (all.empty()) {
            finish_round(std::vector<std::string>{});
            return;
        }
        on_thread->create_session([this] { session_closed(); },
                                  [this, all = std::move(all)](utils::Result<std::string> created) mutable {
                                      if (!created) {
                                          finish_round(std::move(created).take_error());
                                          return;
                                      }
                                      session = std::move(*created);
                                      bind_shortcuts(all);
                                  });
    }

    void session_closed() {
        release_pressed();
        session.clear();
        logging::logger(kPortalTarget)->warn("[Portal] the desktop closed the shortcuts session");
        for (const auto& [name, owner] : owners) {
            if (owner.callbacks.on_lost) owner.callbacks.on_lost("the desktop closed the shortcuts session");
        }
    }

    void bind_shortcuts(const std::vector<platform::DesktopShortcut>& all) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& shortcut : all) {
            GVariantBuilder details;
            g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string(shortcut.description.c_str()));
            if (shortcut.trigger) {
                g_variant_builder_add(&details, "{sv}", "preferred_trigger",
                                      g_variant_new_string(shortcut.trigger->c_str()));
            }
            g_variant_builder_add(&list, "(sa{sv})", shortcut.id.c_str(), &details);
        }
        const std::string token = PortalLink::new_token();
        GVariantBuilder bind_options;
        g_variant_builder_init(&bind_options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&bind_options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        on_thread->call_with_response("BindShortcuts",
                                      g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &list, "", &bind_options),
                                      token, "bind the shortcuts", [this](utils::Result<GVariant*> answered) {
                                          if (!answered) {
                                              finish_round(std::move(answered).take_error());
                                              return;
                                          }
                                          finish_round(bound_ids(*answered));
                                      });
    }

    std::vector<std::string> bound_ids(GVariant* results) {
        std::vector<std::string> ids;
        GVariant* shortcuts = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
        if (shortcuts == nullptr) return ids;
        const auto log = logging::logger(kPortalTarget);
        GVariantIter iter;
        g_variant_iter_init(&iter, shortcuts);
        const gchar* id = nullptr;
        GVariant* details = nullptr;
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
            const gchar* trigger = nullptr;
            if (!g_variant_lookup(details, "trigger_description", "&s", &trigger)) trigger = "(no trigger yet)";
            log->info("[Portal] bound {} as {}", id, trigger);
            ids.emplace_back(id);
            g_variant_unref(details);
        }
        g_variant_unref(shortcuts);
        return ids;
    }

    void finish_round(utils::Result<std::vector<std::string>> result) {
        if (!result) logging::logger(kPortalTarget)->error("[Portal] the shortcuts are not bound: {}", result.error());
        auto answered = std::move(in_round);
        in_round.clear();
        busy = false;
        for (auto& on_bound : answered) {
            if (on_bound) on_bound(result);
        }
        if (!waiting.empty() && !on_thread->stopping()) start_round();
    }

    // The last work on the link's thread; the link closes the session.
    void stopping(PortalLink& portal) {
        for (auto& on_bound : waiting) {
            if (on_bound) on_bound(utils::fail(std::string("the program is stopping")));
        }
        waiting.clear();
        if (activated != 0) g_dbus_connection_signal_unsubscribe(portal.connection(), activated);
        if (deactivated != 0) g_dbus_connection_signal_unsubscribe(portal.connection(), deactivated);
        activated = deactivated = 0;
        session.clear();
        owners.clear();
    }
};

utils::Result<std::unique_ptr<PortalShortcuts>> PortalShortcuts::open(const PortalOptions& options) {
    auto impl = std::make_unique<Impl>();
    Impl* raw = impl.get();
    auto link = PortalLink::open(options, kShortcutsInterface, shortcut_texts(),
                                 {.connected = [raw](PortalLink& portal) { raw->connected(portal); },
                                  .stopping = [raw](PortalLink& portal) { raw->stopping(portal); }});
    if (!link) return std::move(link).take_error();
    impl->link = std::move(*link);
    return std::unique_ptr<PortalShortcuts>(new PortalShortcuts(std::move(impl)));
}

PortalShortcuts::PortalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The link goes first: its thread still runs the stopping hook on the state.
PortalShortcuts::~PortalShortcuts() { impl_->link.reset(); }

std::uint32_t PortalShortcuts::version() const { return impl_->link->version(); }

bool PortalShortcuts::reports_releases() const { return impl_->link->version() >= 2; }

void PortalShortcuts::bind(const std::string& owner, std::vector<platform::DesktopShortcut> shortcuts,
                           Owner callbacks, OnBound on_bound) {
    impl_->link->invoke([impl = impl_.get(), owner, shortcuts = std::move(shortcuts), callbacks = std::move(callbacks),
                         on_bound = std::move(on_bound)]() mutable {
        if (impl->on_thread->stopping()) {
            if (on_bound) on_bound(utils::fail(std::string("the program is stopping")));
            return;
        }
        impl->owners[owner] = Impl::OwnerState{std::move(shortcuts), std::move(callbacks)};
        impl->waiting.push_back(std::move(on_bound));
        if (!impl->busy) impl->start_round();
    });
}

}  // namespace shell
