#pragma once
// Starting system commands (the desktop's folder opener and the like)
// behind one interface, so tests can see the exact program and arguments.

#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace process {

// The program that opens a folder in the desktop's file manager.
inline constexpr std::string_view kFolderOpener = "xdg-open";

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    // Starts program (looked up on PATH) with the arguments, without a
    // shell, and does not wait for it. Fails with the system's error text
    // when it cannot be started.
    virtual utils::Result<void> spawn(const std::string& program, const std::vector<std::string>& arguments) = 0;
};

// The real runner: posix_spawnp; the child is reaped in the background.
class SystemProcessRunner : public ProcessRunner {
public:
    utils::Result<void> spawn(const std::string& program, const std::vector<std::string>& arguments) override;
};

// Runs program (looked up on PATH) with the arguments, without a shell,
// its input and output on /dev/null, and waits for it to end. Gives its exit
// status (128 + the signal's number when a signal ended it), or the
// system's error text when it cannot be started.
utils::Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace process
