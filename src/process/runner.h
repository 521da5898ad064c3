#pragma once
// Starting system commands (the desktop's folder opener and the like)
// behind one interface, so tests can see the exact program and arguments.
// Children start with no signal blocked and default dispositions, whatever
// the program blocks for itself.

#include <chrono>
#include <optional>
#include <cstddef>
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

// What a command is given and how long it may take.
struct CommandInput {
    std::string input = {};  // its standard input, whole
    std::chrono::milliseconds timeout{std::chrono::seconds(5)};
    // Output past this is dropped (and the run fails).
    std::size_t max_output = std::size_t{32} << 20;
};

// How a command ended: its exit status (128 + the signal's number when a
// signal ended it) and what it wrote.
struct CommandOutput {
    int status = 0;
    std::string output = {};
    std::string errors = {};
};

// Commands whose output is read (the desktop's helper tools), behind one
// interface so tests can see the exact program, arguments and input.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    // Runs program (looked up on PATH) with the arguments, without a shell,
    // and waits for it to end. Fails with the reason when it cannot be
    // started, outlives its time-out (it is then killed) or writes more than
    // max_output. Its output is read when it has ended, so a helper it leaves
    // running in the background (wl-copy's) may keep the files open.
    virtual utils::Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& arguments,
                                             const CommandInput& input) = 0;
};

class SystemCommandRunner final : public CommandRunner {
public:
    utils::Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& arguments,
                                     const CommandInput& input) override;
};

}  // namespace process
