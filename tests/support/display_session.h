// A desktop of its own for a test: Xvfb on a display it picks (-displayfd,
// so parallel tests never share one), the openbox window manager and a
// D-Bus session bus (dbus-run-session). The WebKit switches a root
// container needs and the leak suppressions for GTK, fontconfig and GLib
// are set here, for this process and the programs it starts.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

class DisplaySession {
public:
    // Starts the three; started() tells whether it worked, error() why not.
    DisplaySession();
    ~DisplaySession();
    DisplaySession(const DisplaySession&) = delete;
    DisplaySession& operator=(const DisplaySession&) = delete;

    bool started() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // ":N"
    const std::string& display() const { return display_; }
    const std::string& bus_address() const { return bus_address_; }

    // Sets the session's variables in this process's environment.
    void enter() const;

    // "NAME=value" entries for a child program.
    std::vector<std::string> variables() const;

private:
    std::string error_;
    std::string display_;
    std::string bus_address_;
    pid_t xvfb_ = -1;
    pid_t window_manager_ = -1;
    pid_t bus_ = -1;
    int bus_stdin_ = -1;  // the bus ends when this closes
};

// The session of this test program, made on first use (one GTK display
// per process).
const DisplaySession& shared_display_session();

}  // namespace test_support
