// Runs a piece of a test in a forked child, for code that ends the process
// (crashes, aborts); header only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace test_support {

struct ChildOutcome {
    int exit_code = -1;  // -1 unless the child exited
    int signal = 0;      // the signal that ended the child, 0 if none
    std::string stderr_text;
};

// The child runs body with its standard error captured and leaves by
// _exit(0) when body returns, so no exit handler of the test runs twice. An
// exception that leaves body ends the child through std::terminate.
template <class Body>
ChildOutcome run_in_child(Body&& body) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        ::dup2(pipe_ends[1], STDERR_FILENO);
        ::close(pipe_ends[1]);
        [&]() noexcept { body(); }();
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    ChildOutcome outcome;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (n > 0) {
            outcome.stderr_text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe_ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    return outcome;
}

}  // namespace test_support
