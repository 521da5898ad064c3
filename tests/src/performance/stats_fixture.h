// A statistics folder with a fixed clock and helpers to plant and read the
// trackers' files; header only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "performance/stats_file.h"
#include "support/gguf_writer.h"
#include "utils/file.h"

namespace test_support {

// Base for tracker tests. A derived fixture that overrides SetUp must call this one, or the folder
// will not exist.
class StatsFolderTest : public ::testing::Test {
protected:
    using path = std::filesystem::path;

    static constexpr std::uint64_t kNow = 1'700'000'000;

    // The count is signed so that a test can ask for a time before 1970; the returned clock gives
    // the same instant on each call.
    static performance::Clock fixed_clock(std::int64_t seconds = static_cast<std::int64_t>(kNow)) {
        return [seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
    }

    // Replaces any earlier file. Binary mode keeps line ends as given, and the temporary stream
    // closes before the call returns.
    void plant(const std::string& name, const std::string& text) { std::ofstream(folder_ / name, std::ios::binary) << text; }

    // A failed read becomes text, so a comparison fails with the reason shown.
    std::string contents(const std::string& name) {
        auto text = utils::read_file(folder_ / name);
        return text ? *text : "(unreadable: " + text.error() + ")";
    }

    bool exists(const std::string& name) { return std::filesystem::exists(folder_ / name); }

    // Changes when the file is replaced.
    ino_t inode(const std::string& name) {
        // 0 stands for a file that cannot be examined.
        struct stat info{};
        return ::stat((folder_ / name).c_str(), &info) == 0 ? info.st_ino : 0;
    }

    path folder_ = path(temp_dir()) / "tmp";

    void SetUp() override { std::filesystem::create_directories(folder_); }
};

}  // namespace test_support
