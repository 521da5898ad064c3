#include "shell/portal_shortcuts.h"

#include <gio/gio.h>

#include <atomic>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/logging.h"

namespace shell {

namespace {

constexpr std::string_view kPortalTarget = "shell::portal_shortcuts";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

std::string take_error(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// The text of a Request's response code other than success.
std::string response_text(guint32 code) {
    switch (code) {
        case 1: return "the user cancelled the desktop's shortcuts dialog";
        case 2: return "the desktop refused the shortcuts";
        default: break;
    }
    return fmt::format("the desktop answered with response code {}", code);
}

// A token that is a valid object path element, unique in this process and
// not guessable from outside.
std::string new_token() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    return fmt::format("tiloma_{}_{:08x}", counter.fetch_add(1), random());
}

// The sender part of the request and session paths: the unique name
// without its ":" and with "." as "_".
std::string sender_element(GDBusConnection* connection) {
    const char* unique = g_dbus_connection_get_unique_name(connection);
    std::string sender = unique != nullptr ? unique : "";
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return sender;
}

}  // namespace

struct PortalShortcuts::Impl {
    using Response = std::function<void(utils::Result<GVariant*>)>;

    struct OwnerState {
        std::vector<platform::DesktopShortcut> shortcuts;
        Owner callbacks;
    };

    // The request the running round waits on.
    struct Pending {
        std::string token;
        guint subscription = 0;
        GSource* timeout = nullptr;
        Response on_response;
    };

    PortalOptions options;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;
    std::atomic<std::uint32_t> portal_version{0};

    // Touched on the portal thread only.
    GDBusConnection* connection = nullptr;
    std::string sender;
    guint activated = 0;
    guint deactivated = 0;
    std::map<std::string, OwnerState> owners;
    std::vector<OnBound> waiting;   // answered by the next round
    std::vector<OnBound> in_round;  // answered by the running round
    bool busy = false;
    bool stopping = false;
    std::string session;  // the session's path; empty when there is none
    guint session_closed = 0;
    std::set<std::string> pressed;  // ids of the session held down
    Pending pending;

    ~Impl() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Runs work on the portal thread.
    void invoke(std::function<void()> work) {
        auto* task = new std::function<void()>(std::move(work));
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    utils::Result<void> connect() {
        GError* error = nullptr;
        std::string address = options.bus_address;
        if (address.empty()) {
            gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (session_address == nullptr) return utils::fail("no session bus: " + take_error(error));
            address = session_address;
            g_free(session_address);
        }
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection == nullptr) return utils::fail("the session bus cannot be reached: " + take_error(error));
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        sender = sender_element(connection);

        GVariant* reply = g_dbus_connection_call_sync(
            connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            static_cast<int>(options.probe_timeout.count()), nullptr, &error);
        if (reply == nullptr) return utils::fail("no GlobalShortcuts portal answers: " + take_error(error));
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32)) portal_version = g_variant_get_uint32(boxed);
        g_variant_unref(boxed);
        g_variant_unref(reply);

        activated = subscribe_activity("Activated", platform::HotKeyState::pressed);
        deactivated = subscribe_activity("Deactivated", platform::HotKeyState::released);
        return {};
    }

    struct ActivityTarget {
        Impl* impl;
        platform::HotKeyState state;
    };

    guint subscribe_activity(const char* signal, platform::HotKeyState state) {
        return g_dbus_connection_signal_subscribe(
            connection, kPortalName, kShortcutsInterface, signal, kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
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

    // Waits for the Response of the request at the path the portal will use
    // for this token; subscribed before the call, so no answer is missed.
    void await_response(const std::string& token, Response on_response) {
        const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
        pending.token = token;
        pending.on_response = std::move(on_response);
        pending.subscription = g_dbus_connection_signal_subscribe(
            connection, kPortalName, kRequestInterface, "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                auto* impl = static_cast<Impl*>(data);
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
                guint32 code = 0;
                GVariant* results = nullptr;
                g_variant_get(parameters, "(u@a{sv})", &code, &results);
                auto answer = impl->take_pending();
                if (code == 0) {
                    answer(utils::Result<GVariant*>(results));
                } else {
                    answer(utils::fail(response_text(code)));
                }
                g_variant_unref(results);
            },
            this, nullptr);
        pending.timeout = g_timeout_source_new(static_cast<guint>(options.response_timeout.count()));
        g_source_set_callback(
            pending.timeout,
            [](gpointer data) -> gboolean {
                auto* impl = static_cast<Impl*>(data);
                const auto seconds = std::chrono::duration<double>(impl->options.response_timeout).count();
                // Taken before the call: the answer may start a new request.
                g_source_unref(impl->pending.timeout);
                impl->pending.timeout = nullptr;
                auto answer = impl->take_pending();
                answer(utils::fail(fmt::format("the desktop's shortcuts portal did not answer within {:g} s", seconds)));
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(pending.timeout, context);
    }

    // Ends the wait of the running request and gives its handler.
    Response take_pending() {
        if (pending.subscription != 0) g_dbus_connection_signal_unsubscribe(connection, pending.subscription);
        pending.subscription = 0;
        if (pending.timeout != nullptr) {
            g_source_destroy(pending.timeout);
            g_source_unref(pending.timeout);
            pending.timeout = nullptr;
        }
        pending.token.clear();
        return std::exchange(pending.on_response, [](utils::Result<GVariant*>) {});
    }

    struct CallTarget {
        Impl* impl;
        std::string token;
        std::string what;
    };

    // Calls a portal method whose answer comes as a Response; a failed call
    // answers at once.
    void call_with_response(const char* method, GVariant* parameters, const std::string& token, std::string what,
                            Response on_response) {
        await_response(token, std::move(on_response));
        g_dbus_connection_call(
            connection, kPortalName, kPortalPath, kShortcutsInterface, method, parameters, G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<CallTarget> target(static_cast<CallTarget*>(data));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply != nullptr) {
                    g_variant_unref(reply);
                    return;
                }
                const std::string text = take_error(error);
                // A late failure of a request that was already answered.
                if (target->impl->pending.token != target->token) return;
                auto answer = target->impl->take_pending();
                answer(utils::fail(fmt::format("the shortcuts portal refused to {}: {}", target->what, text)));
            },
            new CallTarget{this, token, std::move(what)});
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
        if (session_closed != 0) g_dbus_connection_signal_unsubscribe(connection, session_closed);
        session_closed = 0;
        g_dbus_connection_call(connection, kPortalName, session.c_str(), kSessionInterface, "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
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
        const std::string token = new_token();
        const std::string session_token = new_token();
        GVariantBuilder create_options;
        g_variant_builder_init(&create_options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&create_options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&create_options, "{sv}", "session_handle_token",
                              g_variant_new_string(session_token.c_str()));
        call_with_response(
            "CreateSession", g_variant_new("(a{sv})", &create_options), token, "make a session",
            [this, all = std::move(all)](utils::Result<GVariant*> created) mutable {
                if (!created) {
                    finish_round(std::move(created).take_error());
                    return;
                }
                GVariant* handle = g_variant_lookup_value(*created, "session_handle", nullptr);
                if (handle == nullptr || (!g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) &&
                                          !g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH))) {
                    if (handle != nullptr) g_variant_unref(handle);
                    finish_round(utils::fail(std::string("the shortcuts portal made a session without a handle")));
                    return;
                }
                session = g_variant_get_string(handle, nullptr);
                g_variant_unref(handle);
                watch_session();
                bind_shortcuts(all);
            });
    }

    void watch_session() {
        session_closed = g_dbus_connection_signal_subscribe(
            connection, kPortalName, kSessionInterface, "Closed", session.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
               gpointer data) {
                auto* impl = static_cast<Impl*>(data);
                if (impl->session != path) return;
                g_dbus_connection_signal_unsubscribe(impl->connection, impl->session_closed);
                impl->session_closed = 0;
                impl->release_pressed();
                impl->session.clear();
                logging::logger(kPortalTarget)->warn("[Portal] the desktop closed the shortcuts session");
                for (const auto& [name, owner] : impl->owners) {
                    if (owner.callbacks.on_lost) owner.callbacks.on_lost("the desktop closed the shortcuts session");
                }
            },
            this, nullptr);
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
        const std::string token = new_token();
        GVariantBuilder bind_options;
        g_variant_builder_init(&bind_options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&bind_options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        call_with_response("BindShortcuts",
                           g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &list, "", &bind_options), token,
                           "bind the shortcuts", [this](utils::Result<GVariant*> answered) {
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
        if (!waiting.empty() && !stopping) start_round();
    }

    // The last work on the portal thread: everything unbound and closed.
    void shut_down() {
        stopping = true;
        // No handler when nothing was ever asked.
        if (auto answer = take_pending()) answer(utils::fail(std::string("the program is stopping")));
        for (auto& on_bound : waiting) {
            if (on_bound) on_bound(utils::fail(std::string("the program is stopping")));
        }
        waiting.clear();
        if (connection != nullptr) {
            if (!session.empty()) {
                if (session_closed != 0) g_dbus_connection_signal_unsubscribe(connection, session_closed);
                GVariant* reply =
                    g_dbus_connection_call_sync(connection, kPortalName, session.c_str(), kSessionInterface, "Close",
                                                nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
                if (reply != nullptr) g_variant_unref(reply);
                session.clear();
            }
            if (activated != 0) g_dbus_connection_signal_unsubscribe(connection, activated);
            if (deactivated != 0) g_dbus_connection_signal_unsubscribe(connection, deactivated);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
            connection = nullptr;
        }
        owners.clear();
        g_main_loop_quit(loop);
    }
};

utils::Result<std::unique_ptr<PortalShortcuts>> PortalShortcuts::open(const PortalOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    std::promise<utils::Result<void>> connected;
    auto ready = connected.get_future();
    Impl* raw = impl.get();
    impl->thread = std::thread([raw, &connected] {
        g_main_context_push_thread_default(raw->context);
        auto made = raw->connect();
        const bool ok = made.ok();
        connected.set_value(std::move(made));
        if (ok) {
            g_main_loop_run(raw->loop);
        } else if (raw->connection != nullptr) {
            g_object_unref(raw->connection);
            raw->connection = nullptr;
        }
        // Sources still attached (finished calls) go with the context.
        while (g_main_context_iteration(raw->context, FALSE)) {
        }
        g_main_context_pop_thread_default(raw->context);
    });
    auto made = ready.get();
    if (!made) {
        impl->thread.join();
        return std::move(made).take_error();
    }
    return std::unique_ptr<PortalShortcuts>(new PortalShortcuts(std::move(impl)));
}

PortalShortcuts::PortalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PortalShortcuts::~PortalShortcuts() {
    impl_->invoke([impl = impl_.get()] { impl->shut_down(); });
    impl_->thread.join();
}

std::uint32_t PortalShortcuts::version() const { return impl_->portal_version; }

bool PortalShortcuts::reports_releases() const { return impl_->portal_version >= 2; }

void PortalShortcuts::bind(const std::string& owner, std::vector<platform::DesktopShortcut> shortcuts,
                           Owner callbacks, OnBound on_bound) {
    impl_->invoke([impl = impl_.get(), owner, shortcuts = std::move(shortcuts), callbacks = std::move(callbacks),
                   on_bound = std::move(on_bound)]() mutable {
        if (impl->connection == nullptr) {
            if (on_bound) on_bound(utils::fail(std::string("the program is stopping")));
            return;
        }
        impl->owners[owner] = Impl::OwnerState{std::move(shortcuts), std::move(callbacks)};
        impl->waiting.push_back(std::move(on_bound));
        if (!impl->busy) impl->start_round();
    });
}

}  // namespace shell
