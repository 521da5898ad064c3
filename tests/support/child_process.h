// Starting helper programs from tests (servers, tools); header only.
#pragma once

#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>  // environ

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// This process's environment with the "NAME=value" entries of extra in
// place of (or beside) its own.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> all = extra;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable = *entry;
        bool replaced = false;
        for (const auto& set : extra) {
            if (variable.substr(0, variable.find('=') + 1) == std::string_view(set).substr(0, set.find('=') + 1)) replaced = true;
        }
        if (!replaced) all.emplace_back(variable);
    }
    return all;
}

// Starts argv[0] from the PATH; -1 when it cannot start.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                   posix_spawn_file_actions_t* actions) {
    std::vector<char*> args;
    for (const auto& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), envp.data()) != 0) return -1;
    return pid;
}

}  // namespace test_support
