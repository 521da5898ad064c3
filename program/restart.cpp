#include "restart.h"

#include <signal.h>
#include <spawn.h>

#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace program {

std::filesystem::path own_program() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

namespace {

std::string error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

std::vector<std::string> restart_arguments(const Options& options) {
    std::vector<std::string> arguments;
    if (options.headless) arguments.emplace_back("--headless");
    if (options.bridge) {
        arguments.emplace_back("--bridge-port");
        arguments.push_back(std::to_string(options.bridge_port));
    }
    return arguments;
}

Restart::Restart(const Options& options) : program_(own_program()), arguments_(restart_arguments(options)) {}

utils::Result<pid_t> Restart::start() const {
    if (program_.empty()) return utils::fail("the program file is unknown");
    std::vector<char*> argv{const_cast<char*>(program_.c_str())};
    for (const auto& argument : arguments_) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (const int status = posix_spawn_file_actions_init(&actions); status != 0) return utils::fail(error_text(status));
    if (const int status = posix_spawnattr_init(&attributes); status != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return utils::fail(error_text(status));
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int status = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (status == 0) status = posix_spawnattr_setsigmask(&attributes, &none);
    if (status == 0) status = posix_spawnattr_setsigdefault(&attributes, &all);
    if (status == 0) status = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (status == 0) status = posix_spawn(&pid, program_.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) return utils::fail(fmt::format("{}: {}", program_.string(), error_text(status)));
    return pid;
}

}  // namespace program
