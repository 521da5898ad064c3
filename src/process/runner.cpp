#include "process/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <system_error>
#include <thread>

extern char** environ;

namespace process {

namespace {

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

std::string error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

int exit_status(int outcome) { return WIFSIGNALED(outcome) ? 128 + WTERMSIG(outcome) : WEXITSTATUS(outcome); }

// posix_spawnp with the child's signal mask emptied and the stop signals
// at their default action (the program blocks them for its own threads).
int start(pid_t& child, const std::string& program, const std::vector<std::string>& arguments,
          const posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv = argv_of(program, arguments);
    posix_spawnattr_t attributes;
    if (const int status = posix_spawnattr_init(&attributes); status != 0) return status;
    sigset_t none;
    sigset_t stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&stops, signal);
    int status = posix_spawnattr_setsigmask(&attributes, &none);
    if (status == 0) status = posix_spawnattr_setsigdefault(&attributes, &stops);
    if (status == 0) status = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (status == 0) status = posix_spawnp(&child, program.c_str(), actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    return status;
}

int wait_child(pid_t child) {
    int outcome = 0;
    while (waitpid(child, &outcome, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return outcome;
}

}  // namespace

utils::Result<void> SystemProcessRunner::spawn(const std::string& program, const std::vector<std::string>& arguments) {
    pid_t child = 0;
    if (const int status = start(child, program, arguments, nullptr); status != 0) return utils::fail(error_text(status));
    std::thread([child] { wait_child(child); }).detach();
    return {};
}

utils::Result<std::optional<int>> SystemProcessRunner::spawn_and_wait_for(const std::string& program,
                                                                         const std::vector<std::string>& arguments,
                                                                         std::chrono::milliseconds wait) {
    pid_t child = 0;
    if (const int status = start(child, program, arguments, nullptr); status != 0) return utils::fail(error_text(status));
    auto ended = std::make_shared<std::promise<int>>();
    auto outcome = ended->get_future();
    std::thread([child, ended] { ended->set_value(wait_child(child)); }).detach();
    if (outcome.wait_for(wait) != std::future_status::ready) return std::optional<int>();
    const int raw = outcome.get();
    if (raw < 0) return utils::fail("the started program cannot be waited for");
    return std::optional<int>(exit_status(raw));
}

utils::Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    if (const int status = posix_spawn_file_actions_init(&actions); status != 0) return utils::fail(error_text(status));
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t child = 0;
    const int status = start(child, program, arguments, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) return utils::fail(error_text(status));
    const int outcome = wait_child(child);
    if (outcome < 0) return utils::fail(error_text(errno));
    return exit_status(outcome);
}

}  // namespace process
