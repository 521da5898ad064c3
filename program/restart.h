#pragma once
// Starting the program again once its run has ended (the restart the main
// window asks for). The new process is started only after the run has let
// go of the single-instance lock, its socket and bridge.json, so it becomes
// the running instance instead of handing its start to the ending one.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "headless.h"
#include "utils/result.h"

namespace program {

// This process's program file (/proc/self/exe); empty when unreadable.
std::filesystem::path own_program();

// The options a restart passes again: --headless and --bridge-port as
// given. The tiloma:// links of the first start were delivered then and
// are not repeated.
std::vector<std::string> restart_arguments(const Options& options);

class Restart {
public:
    // Remembers this process's program file: the one a restart starts,
    // also when an update has put a new file in its place since.
    explicit Restart(const Options& options);
    Restart(const Restart&) = delete;
    Restart& operator=(const Restart&) = delete;

    // False when the program file is unknown (/proc/self/exe unreadable).
    bool possible() const { return !program_.empty(); }
    // Any thread.
    void request() { requested_ = true; }
    bool requested() const { return requested_; }

    // Starts the program file with the arguments in this process's
    // environment and working folder, with its standard input, output and
    // error. Nothing else of this process reaches the new one: every other
    // descriptor is closed in it, its signal mask is empty and every signal
    // has its default action (the headless run blocks SIGINT and SIGTERM).
    // Gives the new process's id.
    utils::Result<pid_t> start() const;

private:
    std::filesystem::path program_;
    std::vector<std::string> arguments_;
    std::atomic<bool> requested_{false};
};

}  // namespace program
