// A command runner that records every command with its input and answers
// from the test's table; header only.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "process/runner.h"

namespace test_support {

class FakeCommands : public process::CommandRunner {
public:
    struct Call {
        std::vector<std::string> argv;  // program and arguments
        std::string input;
    };
    // The answer to a command (its argv); unset: status 0 and no output.
    std::function<utils::Result<process::CommandOutput>(const std::vector<std::string>& argv, const std::string& input)>
        answer;

    utils::Result<process::CommandOutput> run(const std::string& program, const std::vector<std::string>& arguments,
                                              const process::CommandInput& input) override {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({argv, input.input});
        }
        if (answer) return answer(argv, input.input);
        return process::CommandOutput{};
    }

    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Each call's argv joined with spaces.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& call : calls()) {
            std::string line;
            for (const auto& part : call.argv) line += (line.empty() ? "" : " ") + part;
            out.push_back(line);
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace test_support
