/*
 * Keeps a connection to the desktop portal on a dedicated thread and turns its signals and replies
 * into callbacks there. open starts the thread and blocks until connect has reached the bus and
 * read the version; after that the thread runs a GLib loop, and invoke brings work to it. Because
 * requests and sessions are handled on that one thread, they need no lock. A request can end by
 * signal, time-out or failed call, and the first of these takes the handler out of the shared
 * pending record, so the others find nothing to answer. Destruction queues shut_down, which ends
 * the loop.
 */
#include "shell/portal_link.h"

#include <atomic>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace shell {

namespace {

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// The sender part of the request and session paths: the unique name
// without its ":" and with "." as "_".
std::string sender_element(GDBusConnection* connection) {
    // A connection named :1.42 gives 1_42. The portal builds its request paths from the same form,
    // so a difference here would leave the subscription on a path that gets no signal.
    const char* unique = g_dbus_connection_get_unique_name(connection);
    std::string sender = unique != nullptr ? unique : "";
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return sender;
}

}  // namespace

// Copies the message before freeing the error, so the caller must not touch the error afterwards.
// A null error or message gives "unknown error".
std::string take_gerror(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// The link's state behind the header. Apart from the atomic version, it belongs to the link's
// thread once that runs.
struct PortalLink::Impl {
    // The request the link waits on.
    struct Pending {
        // Tells a late failure which request is waiting now; empty when none is.
        std::string token;
        guint subscription = 0;
        // Holds a reference of its own besides the context's, so it has to be both destroyed and
        // unreferenced.
        GSource* timeout = nullptr;
        Response on_response;
    };

    struct Watch {
        guint subscription = 0;
        std::function<void()> on_closed;
    };

    // Declared before loop, whose initializer uses it.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;
    // Atomic because version() may be read from other threads. Stays 0 when the portal's property
    // is not a uint32.
    std::atomic<std::uint32_t> version{0};
    std::string interface;
    std::string sender;
    Hooks hooks;
    Pending pending;
    // Keyed by the session's object path, which is also the handle callers hold.
    std::map<std::string, Watch> sessions;

    // Runs after the thread has been joined, so nothing iterates the context any more.
    ~Impl() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

std::string PortalLink::new_token() {
    // The counter makes tokens differ within the process, the random part makes them hard to
    // guess. A first token with random value 255 reads tiloma_0_000000ff: letters, digits and
    // underscores, as an object path element requires.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    return fmt::format("tiloma_{}_{:08x}", counter.fetch_add(1), random());
}

PortalLink::PortalLink(const PortalOptions& options, PortalTexts texts)
    : options_(options), texts_(std::move(texts)), impl_(std::make_unique<Impl>()) {}

utils::Result<std::unique_ptr<PortalLink>> PortalLink::open(const PortalOptions& options, const char* interface,
                                                           PortalTexts texts, Hooks hooks) {
    std::unique_ptr<PortalLink> link(new PortalLink(options, std::move(texts)));
    std::promise<utils::Result<void>> connected;
    auto ready = connected.get_future();
    PortalLink* raw = link.get();
    // The lambda borrows hooks and the promise from open's stack. That holds because open waits
    // below for the result, and hooks is used before the result is set.
    raw->impl_->thread = std::thread([raw, interface, &hooks, &connected] {
        // Must come before connect: GDBus delivers signals and async replies to the context that
        // was the thread's default when they were asked for.
        g_main_context_push_thread_default(raw->impl_->context);
        auto made = raw->connect(interface, hooks);
        // Read before made is moved into the promise.
        const bool ok = made.ok();
        connected.set_value(std::move(made));
        if (ok) {
            g_main_loop_run(raw->impl_->loop);
        } else if (raw->connection_ != nullptr) {
            // connect can fail after the connection was made, when the version probe gets no
            // answer; no shut_down follows to release it.
            g_object_unref(raw->connection_);
            raw->connection_ = nullptr;
        }
        // Sources still attached (finished calls) go with the context.
        while (g_main_context_iteration(raw->impl_->context, FALSE)) {
        }
        g_main_context_pop_thread_default(raw->impl_->context);
    });
    auto made = ready.get();
    if (!made) {
        // The thread has left its loop and is ending. Once it is joined, the destructor of link
        // finds nothing joinable and skips shut_down.
        raw->impl_->thread.join();
        raw->stopping_ = true;
        return std::move(made).take_error();
    }
    return link;
}

// Runs on the link's thread before its loop, so the blocking calls hold up open but no callbacks.
// Hooks are taken over at the very end, so a failed open runs neither of them.
utils::Result<void> PortalLink::connect(const char* interface, Hooks& hooks) {
    impl_->interface = interface;
    GError* error = nullptr;
    std::string address = options_.bus_address;
    if (address.empty()) {
        gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (session_address == nullptr) return utils::fail("no session bus: " + take_gerror(error));
        address = session_address;
        g_free(session_address);
    }
    // Makes a connection of its own instead of sharing the process-wide one, so shut_down can
    // close it without cutting off other users of the bus. The message bus flag performs the
    // greeting that assigns the unique name sender_element needs.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) return utils::fail("the session bus cannot be reached: " + take_gerror(error));
    // Losing the bus must not end the whole program.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    impl_->sender = sender_element(connection_);

    // Doubles as the probe: a missing portal or interface shows up as a failed read, after
    // probe_timeout at the latest.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kPortalBusName, kPortalObjectPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(options_.probe_timeout.count()), nullptr, &error);
    if (reply == nullptr) {
        return utils::fail(fmt::format("no {} portal answers: {}", texts_.interface_name, take_gerror(error)));
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32)) impl_->version = g_variant_get_uint32(boxed);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    impl_->hooks = std::move(hooks);
    // Runs with the version known and before open returns, so signals the hook subscribes to are
    // in place before the caller gets the link.
    if (impl_->hooks.connected) impl_->hooks.connected(*this);
    return {};
}

// Must run on another thread than the link's, since a thread cannot join itself. A link whose open
// failed is already joined and leaves at once.
PortalLink::~PortalLink() {
    if (!impl_->thread.joinable()) return;
    invoke([this] { shut_down(); });
    impl_->thread.join();
}

std::uint32_t PortalLink::version() const { return impl_->version; }

void PortalLink::invoke(std::function<void()> work) {
    auto* task = new std::function<void()>(std::move(work));
    // From another thread the work is queued and invoke returns without waiting; on the link's own
    // thread it runs before invoke returns. The last argument frees the task once its source is
    // done with.
    g_main_context_invoke_full(
        impl_->context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Blocks the link's thread for up to probe_timeout, holding up other callbacks meanwhile. The
// caller owns the returned value and has to unreference it.
GVariant* PortalLink::property(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kPortalBusName, kPortalObjectPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", impl_->interface.c_str(), name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(options_.probe_timeout.count()), nullptr, nullptr);
    if (reply == nullptr) return nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    return boxed;
}

namespace {

// Ends the wait of the link's request and gives its handler.
PortalLink::Response take_pending(GDBusConnection* connection, PortalLink::Impl& impl) {
    // Clears the whole record before the handler is handed out, so the handler may start the next
    // request from inside its own call. A second taker gets an empty function.
    auto& pending = impl.pending;
    if (pending.subscription != 0) g_dbus_connection_signal_unsubscribe(connection, pending.subscription);
    pending.subscription = 0;
    if (pending.timeout != nullptr) {
        g_source_destroy(pending.timeout);
        g_source_unref(pending.timeout);
        pending.timeout = nullptr;
    }
    pending.token.clear();
    // exchange leaves a definitely empty function behind, which a plain move does not promise.
    return std::exchange(pending.on_response, nullptr);
}

struct RequestTarget {
    PortalLink* link;
    PortalLink::Impl* impl;
};

// Carries a copy of the token, because pending may hold another request by the time the method's
// reply arrives.
struct CallTarget {
    PortalLink* link;
    PortalLink::Impl* impl;
    std::string token;
    std::string what;
};

}  // namespace

void PortalLink::call_with_response(const char* method, GVariant* parameters, const std::string& token,
                                    std::string what, Response on_response) {
    // Subscribed before the call, so no answer is missed.
    const std::string path = fmt::format("{}/request/{}/{}", kPortalObjectPath, impl_->sender, token);
    // With sender 1_42 and token tiloma_0_000000ff the path ends in
    // /request/1_42/tiloma_0_000000ff. The record holds one request, so a follow-up is started
    // from the answer of the one before.
    auto& pending = impl_->pending;
    pending.token = token;
    pending.on_response = std::move(on_response);
    auto* target = new RequestTarget{this, impl_.get()};
    pending.subscription = g_dbus_connection_signal_subscribe(
        connection_, kPortalBusName, kRequestInterface, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            const auto* target = static_cast<RequestTarget*>(data);
            // A signal of another shape is ignored and the request keeps waiting, at worst until
            // its time-out.
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
            guint32 code = 0;
            GVariant* results = nullptr;
            g_variant_get(parameters, "(u@a{sv})", &code, &results);
            auto answer = take_pending(target->link->connection(), *target->impl);
            const auto& texts = target->link->texts();
            if (answer) {
                if (code == 0) {
                    // The handler borrows results, which are released below; one that keeps them
                    // must take its own reference.
                    answer(utils::Result<GVariant*>(results));
                } else if (code == 1) {
                    answer(utils::fail(texts.cancelled));
                } else if (code == 2) {
                    answer(utils::fail(texts.refused));
                } else {
                    answer(utils::fail(fmt::format("the desktop answered with response code {}", code)));
                }
            }
            g_variant_unref(results);
        },
        target, [](gpointer data) { delete static_cast<RequestTarget*>(data); });
    pending.timeout = g_timeout_source_new(static_cast<guint>(options_.response_timeout.count()));
    g_source_set_callback(
        pending.timeout,
        [](gpointer data) -> gboolean {
            auto* link = static_cast<PortalLink*>(data);
            auto& impl = *link->impl_;
            // Seconds for the message: 120000 ms reads as 120 s, 1500 ms as 1.5 s.
            const auto seconds = std::chrono::duration<double>(link->options_.response_timeout).count();
            // Taken before the call: the answer may start a new request.
            g_source_unref(impl.pending.timeout);
            // With the pointer null, take_pending leaves the timer alone; returning
            // G_SOURCE_REMOVE takes it off the context.
            impl.pending.timeout = nullptr;
            auto answer = take_pending(link->connection_, impl);
            if (answer) {
                answer(utils::fail(
                    fmt::format("the desktop's {} portal did not answer within {:g} s", link->texts_.noun, seconds)));
            }
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // Attached to the link's own context so that the time-out fires on the same thread as the
    // signal and cannot race with it.
    g_source_attach(pending.timeout, impl_->context);

    g_dbus_connection_call(
        connection_, kPortalBusName, kPortalObjectPath, impl_->interface.c_str(), method, parameters, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<CallTarget> target(static_cast<CallTarget*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            // A reply means just that the portal accepted the request. The outcome comes with the
            // Response signal, so the wait goes on.
            if (reply != nullptr) {
                g_variant_unref(reply);
                return;
            }
            const std::string text = take_gerror(error);
            // A late failure of a request that was already answered.
            if (target->link->stopping() || target->impl->pending.token != target->token) return;
            auto answer = take_pending(target->link->connection(), *target->impl);
            if (answer) {
                answer(utils::fail(
                    fmt::format("the {} portal refused to {}: {}", target->link->texts().noun, target->what, text)));
            }
        },
        new CallTarget{this, impl_.get(), token, std::move(what)});
}

// Uses two tokens: one names the request object, the other the session. The first must be the same
// in the options and in call_with_response, which derives the subscribed path from it.
void PortalLink::create_session(std::function<void()> on_closed,
                                std::function<void(utils::Result<std::string>)> done) {
    const std::string token = new_token();
    const std::string session_token = new_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    call_with_response(
        "CreateSession", g_variant_new("(a{sv})", &options), token, "make a session",
        [this, on_closed = std::move(on_closed), done = std::move(done)](utils::Result<GVariant*> created) mutable {
            if (!created) return done(std::move(created).take_error());
            GVariant* handle = g_variant_lookup_value(*created, "session_handle", nullptr);
            // Accepts the handle as a string or as an object path; g_variant_get_string reads
            // both.
            const bool usable = handle != nullptr && (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
                                                      g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH));
            std::string path = usable ? g_variant_get_string(handle, nullptr) : "";
            if (handle != nullptr) g_variant_unref(handle);
            if (!usable) return done(utils::fail(fmt::format("the {} portal made a session without a handle", texts_.noun)));
            // Watched before done hears of it, so done may already call close_session with the
            // path.
            watch_session(path, std::move(on_closed));
            done(std::move(path));
        });
}

// Any reply counts as success and its content is dropped. Each call has its own heap-held done,
// which may be empty, so several calls can be under way at once, unlike requests.
void PortalLink::call(const char* method, GVariant* parameters, std::function<void(utils::Result<void>)> done) {
    using Done = std::function<void(utils::Result<void>)>;
    g_dbus_connection_call(
        connection_, kPortalBusName, kPortalObjectPath, impl_->interface.c_str(), method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply != nullptr) {
                g_variant_unref(reply);
                if (*done) (*done)({});
                return;
            }
            const std::string text = take_gerror(error);
            if (*done) (*done)(utils::fail(text));
        },
        new Done(std::move(done)));
}

void PortalLink::watch_session(const std::string& path, std::function<void()> on_closed) {
    struct ClosedTarget {
        PortalLink* link;
        std::string path;
    };
    auto& watch = impl_->sessions[path];
    watch.on_closed = std::move(on_closed);
    watch.subscription = g_dbus_connection_signal_subscribe(
        connection_, kPortalBusName, kSessionInterface, "Closed", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
            const auto* target = static_cast<ClosedTarget*>(data);
            PortalLink* link = target->link;
            // Looked up by path because close_session may have dropped the watch while this signal
            // was on its way.
            const auto found = link->impl_->sessions.find(target->path);
            if (found == link->impl_->sessions.end()) return;
            // Moved out first, as the erase destroys the entry that holds it.
            auto on_closed = std::move(found->second.on_closed);
            // The watch goes first: this target with it.
            g_dbus_connection_signal_unsubscribe(link->connection_, found->second.subscription);
            link->impl_->sessions.erase(found);
            // Runs last, when the map no longer has the entry, so the callback may create or watch
            // another session.
            if (on_closed) on_closed();
        },
        new ClosedTarget{this, path}, [](gpointer data) { delete static_cast<ClosedTarget*>(data); });
}

// Ends the watch before asking, so on_closed does not run for a close the program wanted. A path
// that is not watched is still sent to the portal. The call has no callback, so its failure goes
// unnoticed.
void PortalLink::close_session(const std::string& path) {
    if (const auto found = impl_->sessions.find(path); found != impl_->sessions.end()) {
        g_dbus_connection_signal_unsubscribe(connection_, found->second.subscription);
        impl_->sessions.erase(found);
    }
    g_dbus_connection_call(connection_, kPortalBusName, path.c_str(), kSessionInterface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// The order matters: the flag first, so callbacks see that the link stops; then the waiting
// request's answer and the stopping hook, both while the connection still works; then the sessions
// and the connection itself.
void PortalLink::shut_down() {
    stopping_ = true;
    // No handler when nothing was ever asked.
    if (connection_ != nullptr) {
        if (auto answer = take_pending(connection_, *impl_)) answer(utils::fail(std::string("the program is stopping")));
    }
    if (impl_->hooks.stopping) impl_->hooks.stopping(*this);
    if (connection_ != nullptr) {
        for (auto& [path, watch] : impl_->sessions) {
            g_dbus_connection_signal_unsubscribe(connection_, watch.subscription);
            // Waits for the reply, but at most 1000 ms a session: three silent ones delay the
            // destructor by up to 3 seconds.
            GVariant* reply =
                g_dbus_connection_call_sync(connection_, kPortalBusName, path.c_str(), kSessionInterface, "Close",
                                            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
            if (reply != nullptr) g_variant_unref(reply);
        }
        impl_->sessions.clear();
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        // Work still queued behind this one finds a null connection.
        connection_ = nullptr;
    }
    // The loop returns after this callback; the thread then runs what is ready and ends, which
    // lets the destructor's join finish.
    g_main_loop_quit(impl_->loop);
}

}  // namespace shell
