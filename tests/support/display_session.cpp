#include "support/display_session.h"

#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace test_support {

namespace {

using namespace std::chrono_literals;

// Reads one line from fd within the timeout; empty when none came.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char c = 0;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return {};
}

// Waits up to 2 s for it to end (after SIGTERM unless asked not to), then
// kills it.
void end(pid_t& pid, bool terminate = true) {
    if (pid <= 0) return;
    if (terminate) ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace

DisplaySession::DisplaySession() {
    int display_pipe[2];
    if (::pipe(display_pipe) != 0) {
        error_ = "no pipe";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, display_pipe[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(display_pipe[1]), "-screen", "0", "1920x1080x24", "-nolisten",
                   "tcp", "-noreset"},
                  environment_with({}), &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(display_pipe[1]);
    const std::string number = xvfb_ > 0 ? read_line(display_pipe[0], 30s) : "";
    ::close(display_pipe[0]);
    if (number.empty()) {
        error_ = "Xvfb did not start";
        return;
    }
    display_ = ":" + number;

    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    window_manager_ = spawn({"openbox", "--sm-disable"}, environment_with({"DISPLAY=" + display_}), &actions);
    posix_spawn_file_actions_destroy(&actions);

    // dbus-run-session keeps the bus while its child runs: the child prints
    // the address and waits for its input to close.
    int to_bus[2];
    int from_bus[2];
    if (::pipe(to_bus) != 0 || ::pipe(from_bus) != 0) {
        error_ = "no pipe";
        return;
    }
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_bus[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_bus[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_bus[1]);
    posix_spawn_file_actions_addclose(&actions, from_bus[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    bus_ = spawn({"dbus-run-session", "--", "sh", "-c", "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null"},
                 environment_with({"DISPLAY=" + display_}), &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_bus[0]);
    ::close(from_bus[1]);
    ::fcntl(to_bus[1], F_SETFD, FD_CLOEXEC);
    bus_stdin_ = to_bus[1];
    bus_address_ = bus_ > 0 ? read_line(from_bus[0], 30s) : "";
    ::close(from_bus[0]);
    if (bus_address_.empty()) {
        error_ = "dbus-run-session did not start";
        return;
    }
    // Give openbox a moment to take the screen before windows are mapped.
    std::this_thread::sleep_for(300ms);
}

DisplaySession::~DisplaySession() {
    // Its child ends with its input; dbus-run-session then stops the bus
    // and whatever the bus started.
    if (bus_stdin_ >= 0) ::close(bus_stdin_);
    end(bus_, false);
    end(window_manager_);
    end(xvfb_);
}

std::vector<std::string> DisplaySession::variables() const {
    std::vector<std::string> variables{
        "DISPLAY=" + display_,
        "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        // A container has no user namespaces for WebKit's sandbox, and no
        // GPU buffers to share.
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
        "WEBKIT_DISABLE_DMABUF_RENDERER=1",
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "LIBGL_ALWAYS_SOFTWARE=1",
    };
#ifdef TILOMA_DESKTOP_LSAN_SUPPRESSIONS
    variables.emplace_back("LSAN_OPTIONS=suppressions=" TILOMA_DESKTOP_LSAN_SUPPRESSIONS);
#endif
    return variables;
}

void DisplaySession::enter() const {
    for (const auto& variable : variables()) {
        const auto equals = variable.find('=');
        ::setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
    }
}

const DisplaySession& shared_display_session() {
    static const DisplaySession session;
    return session;
}

}  // namespace test_support
