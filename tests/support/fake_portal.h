// A private D-Bus session bus (a dbus-daemon the fake starts) with the
// fake GlobalShortcuts and RemoteDesktop portals of fake_portal.py on it;
// the test steers the fake and reads what was bound and the keys it got
// through gdbus. Header only.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace test_support {

// A child whose standard output the test reads; ended with SIGTERM.
class OutputChild {
public:
    explicit OutputChild(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment = environment_with({})) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        pid_ = spawn(argv, environment, &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        output_ = pipe_fds[0];
    }
    ~OutputChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    OutputChild(const OutputChild&) = delete;
    OutputChild& operator=(const OutputChild&) = delete;

    bool started() const { return pid_ > 0; }

    // The next line, without its line feed; empty after the time-out.
    std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (buffer_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{output_, POLLIN, 0};
            if (::poll(&readable, 1, 50) <= 0) continue;
            char chunk[4096];
            const auto got = ::read(output_, chunk, sizeof chunk);
            if (got <= 0) break;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
        const auto end = buffer_.find('\n');
        if (end == std::string::npos) return {};
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return out;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffer_;
};

// What a command printed on its standard output, once it ended.
inline std::string command_output(const std::vector<std::string>& argv) {
    OutputChild child(argv);
    std::string all;
    for (std::string got = child.line(); !got.empty(); got = child.line()) all += got + "\n";
    return all;
}

class FakePortal {
public:
    // version: the shortcuts portal's version property; remote_desktop_version
    // the remote desktop's (0: no RemoteDesktop interface).
    explicit FakePortal(unsigned version = 2, unsigned remote_desktop_version = 2)
        : portal_(portal_command(version, remote_desktop_version)) {
        address_ = portal_.line();
        ready_ = !address_.empty() && portal_.line() == "ready";
    }

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

    // Calls one of the fake's controls; gdbus's printed answer.
    std::string control(const std::string& method, const std::vector<std::string>& arguments = {}) const {
        std::vector<std::string> argv = {"gdbus",         "call",
                                         "--address",     address_,
                                         "--dest",        "org.freedesktop.portal.Desktop",
                                         "--object-path", "/org/freedesktop/portal/desktop",
                                         "--method",      "org.tiloma.test.FakePortal." + method};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return command_output(argv);
    }

    // Activated (down) or Deactivated of a bound shortcut; false when no
    // live session binds it.
    bool press(const std::string& id, bool down) const {
        return control("Press", {id, down ? "true" : "false"}).find("true") != std::string::npos;
    }
    bool press_twice(const std::string& id) const {
        return control("PressTwice", {id}).find("true") != std::string::npos;
    }
    // The response code of the requests from now on (0 success, 1 the user
    // cancelled, 2 refused).
    void set_answer(unsigned code) const { (void)control("SetAnswer", {std::to_string(code)}); }
    // "[('id', 'trigger'), …]" of the live sessions.
    std::string bound() const { return control("Bound"); }
    void close_sessions() const { (void)control("CloseSessions"); }

    // The response code of the remote-desktop Starts that show the dialog.
    void set_remote_answer(unsigned code) const { (void)control("SetRemoteAnswer", {std::to_string(code)}); }
    // "[(29, 1), (47, 1), …]": the keycodes received with 1 pressed, 0 released.
    std::string keys() const { return control("Keys"); }
    // "[(1, 2, 'token'), …]": device types, persist mode and restore token of each SelectDevices.
    std::string selects() const { return control("Selects"); }
    // How many remote-desktop Starts would have shown the desktop's dialog.
    unsigned dialogs() const {
        // gdbus prints "(uint32 N,)".
        const std::string answer = control("Dialogs");
        const auto at = answer.find("uint32 ");
        return at == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(answer.substr(at + 7)));
    }

    // Waits until bound() holds text (or stops holding it).
    bool wait_bound(const std::string& text, bool present = true,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if ((bound().find(text) != std::string::npos) == present) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    static std::vector<std::string> portal_command(unsigned version, unsigned remote_desktop_version) {
        const char* source = std::getenv("TILOMA_SOURCE_DIR");
        const std::string script = std::string(source != nullptr ? source : ".") + "/tests/support/fake_portal.py";
        return {"/usr/bin/python3", script, std::to_string(version), std::to_string(remote_desktop_version)};
    }

    // The fake starts the bus and prints its address, then "ready".
    OutputChild portal_;
    std::string address_;
    bool ready_ = false;
};

}  // namespace test_support
