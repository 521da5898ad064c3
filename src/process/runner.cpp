#include "process/runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

utils::Result<void> SystemProcessRunner::spawn(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv = argv_of(program, arguments);
    pid_t child = 0;
    const int status = posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (status != 0) return utils::fail(error_text(status));
    std::thread([child] {
        int ignored = 0;
        while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

utils::Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv = argv_of(program, arguments);
    posix_spawn_file_actions_t actions;
    if (const int status = posix_spawn_file_actions_init(&actions); status != 0) return utils::fail(error_text(status));
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t child = 0;
    const int status = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) return utils::fail(error_text(status));
    int outcome = 0;
    while (waitpid(child, &outcome, 0) < 0) {
        if (errno != EINTR) return utils::fail(error_text(errno));
    }
    if (WIFSIGNALED(outcome)) return 128 + WTERMSIG(outcome);
    return WEXITSTATUS(outcome);
}

}  // namespace process
