#include "utils/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/gguf_writer.h"

namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
}

TEST(ReplaceFilePrivate, CreatesAndReplacesOwnerOnly) {
    const fs::path file = fs::path(test_support::temp_dir()) / "settings.json";
    const mode_t old_mask = ::umask(0);
    ASSERT_TRUE(utils::replace_file_private(file, "first").ok());
    EXPECT_EQ(mode_of(file), 0600u);
    ::chmod(file.c_str(), 0666);
    ASSERT_TRUE(utils::replace_file_private(file, "").ok());
    ::umask(old_mask);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(utils::read_file(file).value(), "");
    ASSERT_TRUE(utils::replace_file_private(file, std::string("a\0b", 3)).ok());
    EXPECT_EQ(utils::read_file(file).value(), std::string("a\0b", 3));
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(ReplaceFilePrivate, FailuresGiveTheSystemText) {
    const fs::path folder = test_support::temp_dir();
    const auto no_folder = utils::replace_file_private(folder / "missing" / "f.json", "x");
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error(), "No such file or directory");
    // A folder in the way: the rename fails and the temporary file is removed.
    fs::create_directories(folder / "taken" / "inner");
    const auto taken = utils::replace_file_private(folder / "taken", "x");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error(), "Is a directory");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    const auto missing = utils::read_file(folder / "nothing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
