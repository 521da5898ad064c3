#pragma once
// One connection to one interface of the desktop portal
// (org.freedesktop.portal.Desktop on the session bus) on a thread of its
// own with its own GLib context: the Request/Response round of the
// portal's methods with a time-out, unguessable tokens, and the sessions'
// Closed signal and Close call. Everything but open, invoke and the
// destructor runs on the link's thread.

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "utils/result.h"

namespace shell {

// The desktop portal's bus name and object.
inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";

struct PortalOptions {
    std::string bus_address = {};  // empty: the session bus
    // How long a request may wait for the portal's answer (the user may be
    // looking at its dialog).
    std::chrono::milliseconds response_timeout{std::chrono::minutes(2)};
    // How long the portal may take to tell its version.
    std::chrono::milliseconds probe_timeout{std::chrono::seconds(3)};
};

// The texts of a portal's answers other than success.
struct PortalTexts {
    std::string interface_name;  // "GlobalShortcuts"
    std::string noun;            // "shortcuts": "the desktop's shortcuts portal …"
    std::string cancelled;       // response 1: the user cancelled the dialog
    std::string refused;         // response 2: the desktop refused
};

class PortalLink {
public:
    // Answers a request: its results (borrowed for the call), or why not.
    using Response = std::function<void(utils::Result<GVariant*>)>;

    struct Hooks {
        // After connecting, on the link's thread (signal subscriptions).
        std::function<void(PortalLink&)> connected;
        // The last work on the link's thread, before the connection closes.
        std::function<void(PortalLink&)> stopping;
    };

    // Connects to the bus and reads the interface's version property; fails
    // with why when no portal answers.
    static utils::Result<std::unique_ptr<PortalLink>> open(const PortalOptions& options, const char* interface,
                                                           PortalTexts texts, Hooks hooks);
    // Fails the waiting request, runs the stopping hook, closes the sessions
    // still open and the connection, and waits for the thread.
    ~PortalLink();
    PortalLink(const PortalLink&) = delete;
    PortalLink& operator=(const PortalLink&) = delete;

    std::uint32_t version() const;
    const PortalOptions& options() const { return options_; }
    const PortalTexts& texts() const { return texts_; }

    // Runs work on the link's thread; work that comes once the link is
    // stopping finds stopping() true and no connection.
    void invoke(std::function<void()> work);

    // Link thread: the connection (null once stopping) and whether the link stops.
    GDBusConnection* connection() const { return connection_; }
    bool stopping() const { return stopping_; }

    // Link thread: a property of the interface; none when it cannot be read.
    GVariant* property(const char* name);

    // Link thread: calls a method of the interface whose answer comes as a
    // Response on the request object of token (given in the call's options
    // as "handle_token"). One request at a time; a failed call, a code other
    // than 0 or the time-out answers with the text.
    void call_with_response(const char* method, GVariant* parameters, const std::string& token, std::string what,
                            Response on_response);
    // Link thread: CreateSession with fresh tokens; answers the session's
    // handle (watched, see watch_session) or why not.
    void create_session(std::function<void()> on_closed, std::function<void(utils::Result<std::string>)> done);
    // Link thread: calls a method that answers at once; its error text.
    void call(const char* method, GVariant* parameters, std::function<void(utils::Result<void>)> done);

    // Link thread: watches the session at path for the portal's Closed and
    // closes it (asking the portal) when the link stops; forget_session or
    // close_session ends the watch.
    void watch_session(const std::string& path, std::function<void()> on_closed);
    // Link thread: asks the portal to close the session and forgets it.
    void close_session(const std::string& path);

    // A token that is a valid object path element, unique in this process
    // and not guessable from outside.
    static std::string new_token();

    struct Impl;

private:
    PortalLink(const PortalOptions& options, PortalTexts texts);
    utils::Result<void> connect(const char* interface, Hooks& hooks);
    void shut_down();

    PortalOptions options_;
    PortalTexts texts_;
    std::unique_ptr<Impl> impl_;
    GDBusConnection* connection_ = nullptr;
    bool stopping_ = false;
};

// A GError's text; frees it.
std::string take_gerror(GError* error);

}  // namespace shell
