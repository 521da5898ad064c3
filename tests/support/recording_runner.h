// A process runner that records each call instead of starting anything;
// header only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "process/runner.h"

namespace test_support {

class RecordingRunner : public process::ProcessRunner {
public:
    // Each call as the program followed by its arguments; fails with failure when set.
    utils::Result<void> spawn(const std::string& program, const std::vector<std::string>& arguments) override {
        std::vector<std::string> call{program};
        call.insert(call.end(), arguments.begin(), arguments.end());
        calls.push_back(call);
        if (failure) return utils::fail(*failure);
        return {};
    }
    std::vector<std::vector<std::string>> calls;
    std::optional<std::string> failure;
};

}  // namespace test_support
