/*
 * Checks the file helpers against a real folder: private replacement, plain writing, and moving a
 * file aside. Results are read back with read_file and stat, and counting the folder's entries
 * shows whether a temporary file was left behind. Failures are compared with the system's English
 * error texts.
 */
#include "utils/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "support/gguf_writer.h"

namespace {

namespace fs = std::filesystem;

// Only the permission bits are kept, so the result compares directly with values such as 0600.
unsigned mode_of(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
}

TEST(ReplaceFilePrivate, CreatesAndReplacesOwnerOnly) {
    const fs::path file = fs::path(test_support::temp_dir()) / "settings.json";
    // With mask 0 the process removes no bits, so a result of 0600 must come from the function
    // itself.
    const mode_t old_mask = ::umask(0);
    ASSERT_TRUE(utils::replace_file_private(file, "first").ok());
    EXPECT_EQ(mode_of(file), 0600u);
    ::chmod(file.c_str(), 0666);
    // The file was just opened up to 0666; replacing it must bring back 0600 and not carry the old
    // mode over.
    ASSERT_TRUE(utils::replace_file_private(file, "").ok());
    ::umask(old_mask);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(utils::read_file(file).value(), "");
    // The explicit length keeps the NUL; without it the string would end after "a".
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
    // Only "taken" may remain, which shows that both failed calls left nothing in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    const auto missing = utils::read_file(folder / "nothing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(WriteFile, TruncatesAndTakesTheCreationMask) {
    const fs::path file = fs::path(test_support::temp_dir()) / "plain.json";
    // Mask 022 turns a requested 0666 into the 0644 expected below. The old mask is restored
    // afterwards because it belongs to the whole process.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(utils::write_file(file, "a longer first text").ok());
    ASSERT_TRUE(utils::write_file(file, "short").ok());
    ::umask(old_mask);
    EXPECT_EQ(utils::read_file(file).value(), "short");
    EXPECT_EQ(mode_of(file), 0644u);
    EXPECT_EQ(utils::write_file(fs::path(test_support::temp_dir()) / "no" / "f", "x").error(),
              "No such file or directory");
}

TEST(RenameAside, KeepsTheContentUnderANewNameThatTakesNoOtherFile) {
    const fs::path folder = test_support::temp_dir();
    std::vector<fs::path> asides;
    for (const char* text : {"one", "two", "three"}) {
        ASSERT_TRUE(utils::write_file(folder / "f.json", text).ok());
        auto aside = utils::rename_aside(folder / "f.json", "unreadable");
        ASSERT_TRUE(aside.ok()) << aside.error();
        EXPECT_TRUE(aside->filename().string().starts_with("f.json.unreadable-")) << *aside;
        EXPECT_EQ(utils::read_file(*aside).value(), text);
        asides.push_back(*aside);
    }
    EXPECT_FALSE(fs::exists(folder / "f.json"));
    // Three files for three rounds: had two asides shared a name, one text would have been
    // overwritten and the count would be lower.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
    EXPECT_EQ(utils::rename_aside(folder / "gone", "unreadable").error(), "No such file or directory");
}

}  // namespace
