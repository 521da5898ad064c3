// A helper program run with pipes on its input and output, until the object
// goes away (its input closes, then it gets 2 s before SIGKILL); header only.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace test_support {

class PipedChild {
public:
    PipedChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0) return;
        if (::pipe(from_child) != 0) {
            ::close(to_child[0]);
            ::close(to_child[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        pid_ = spawn(argv, environment, &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = to_child[1];
        output_ = from_child[0];
    }
    ~PipedChild() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            for (int i = 0; i < 200 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    pid_t pid() const { return pid_; }

    void write(std::string_view text) { (void)!::write(input_, text.data(), text.size()); }

    // The next line without its line feed; empty after the time-out or at
    // the end of the output.
    std::string line(std::chrono::steady_clock::duration timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string out = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return out;
            }
            if (std::chrono::steady_clock::now() >= deadline || !fill()) return {};
        }
    }

    // The next count bytes, fewer after the time-out or at the end.
    std::string take(std::size_t count, std::chrono::steady_clock::duration timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (buffer_.size() < count && std::chrono::steady_clock::now() < deadline && fill()) {
        }
        std::string out = buffer_.substr(0, std::min(count, buffer_.size()));
        buffer_.erase(0, out.size());
        return out;
    }

private:
    // Waits up to 50 ms for output; false at its end.
    bool fill() {
        pollfd readable{output_, POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) return true;
        char chunk[65536];
        const auto got = ::read(output_, chunk, sizeof chunk);
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

}  // namespace test_support
