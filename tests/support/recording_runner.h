// A process runner that records every program it is asked to start and
// starts none; header only.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "process/runner.h"

namespace test_support {

class RecordingRunner : public process::ProcessRunner {
public:
    utils::Result<void> spawn(const std::string& program, const std::vector<std::string>& arguments) override {
        std::vector<std::string> call{program};
        call.insert(call.end(), arguments.begin(), arguments.end());
        std::lock_guard lock(mutex_);
        calls.push_back(call);
        if (failure) return utils::fail(*failure);
        return {};
    }
    // Program and arguments of each start, in order.
    std::vector<std::vector<std::string>> calls;
    // Set: every start fails with this text.
    std::optional<std::string> failure;

private:
    std::mutex mutex_;
};

}  // namespace test_support
