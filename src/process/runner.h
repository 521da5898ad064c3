#pragma once
// Starting system commands (the desktop's folder opener and the like)
// behind one interface, so tests can see the exact program and arguments.
// Children start with no signal blocked and default dispositions, whatever
// the program blocks for itself.

#include <chrono>
#include <optional>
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

    // Starts it as spawn does and waits at most wait for it to end: its
    // exit status (128 + the signal's number when a signal ended it), or
    // none while it still runs. This default waits for nothing.
    virtual utils::Result<std::optional<int>> spawn_and_wait_for(const std::string& program,
                                                                 const std::vector<std::string>& arguments,
                                                                 std::chrono::milliseconds wait) {
        (void)wait;
        auto started = spawn(program, arguments);
        if (!started) return std::move(started).take_error();
        return std::optional<int>();
    }
};

// The real runner: posix_spawnp; the child is reaped in the background.
class SystemProcessRunner : public ProcessRunner {
public:
    utils::Result<void> spawn(const std::string& program, const std::vector<std::string>& arguments) override;
    utils::Result<std::optional<int>> spawn_and_wait_for(const std::string& program,
                                                         const std::vector<std::string>& arguments,
                                                         std::chrono::milliseconds wait) override;
};

// Runs program (looked up on PATH) with the arguments, without a shell,
// its input and output on /dev/null, and waits for it to end. Gives its exit
// status (128 + the signal's number when a signal ended it), or the
// system's error text when it cannot be started.
utils::Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace process
