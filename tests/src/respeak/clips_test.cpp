/*
 * Checks that respeak clips are saved as private files under a name made of the time and a
 * counter, and that clip_dir picks the right parent folder. The fixture gives ClipFolder a folder
 * below a fresh temporary root and a clock that stands still, so file names are predictable and
 * name collisions certain. The tests plant links, loose permissions and aged files before a save
 * and then look at what the save left on disk.
 */
#include "respeak/clips.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "support/gguf_writer.h"
#include "support/scoped_env.h"
#include "utils/file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// With the clock fixed here, successive saves differ only in the counter at the end: -0.wav, then
// -1.wav.
constexpr std::uint64_t kMs = 1'700'000'000'123;

// Uses lstat, so a link would report its own mode and not that of its target; the mask keeps just
// the permission bits.
unsigned mode_of(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

class ClipFolderTest : public ::testing::Test {
protected:
    ClipFolderTest() : root_(fs::path(test_support::temp_dir()) / "clips") {
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~ClipFolderTest() override { fs::remove_all(root_); }

    fs::path folder() const { return root_ / "runtime" / "respeak"; }
    // The folder lambda reads root_, which is initialized after clips, so it must not be called
    // until the fixture is fully built.
    respeak::ClipFolder clips{[this]() -> utils::Result<fs::path> { return folder(); }, [] { return kMs; }};

    // An error comes back in angle brackets, so a failed read shows up in the comparison instead
    // of passing for an empty file.
    std::string read(const fs::path& path) {
        auto text = utils::read_file(path);
        return text ? *text : "<" + text.error() + ">";
    }

    fs::path root_;
};

TEST_F(ClipFolderTest, ClipsArePrivateAndTwoInOneMillisecondAreBothKept) {
    const std::vector<std::uint8_t> first{'R', 'I', 'F', 'F', 0, 255};
    auto a = clips.save(first);
    auto b = clips.save({});
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*a, folder() / "tiloma-respeak-1700000000123-0.wav");
    EXPECT_EQ(*b, folder() / "tiloma-respeak-1700000000123-1.wav");
    // The explicit length of 6 is needed because the text holds a zero byte, where a plain literal
    // would be cut to "RIFF".
    EXPECT_EQ(read(*a), std::string("RIFF\0\xff", 6));
    EXPECT_EQ(read(*b), "");
    EXPECT_EQ(mode_of(*a), 0600u);
    EXPECT_EQ(mode_of(folder()), 0700u);
}

TEST_F(ClipFolderTest, APlantedLinkIsNeitherFollowedNorReplaced) {
    const fs::path target = root_ / "victim.txt";
    ASSERT_TRUE(utils::write_file(target, "keep"));
    fs::create_directories(folder());
    // The link occupies the very name the first save would choose, so the save has to move on to
    // counter 1.
    fs::create_symlink(target, folder() / "tiloma-respeak-1700000000123-0.wav");

    auto saved = clips.save(std::vector<std::uint8_t>{1, 2, 3});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->filename(), "tiloma-respeak-1700000000123-1.wav");
    EXPECT_EQ(read(target), "keep");
    EXPECT_TRUE(fs::is_symlink(folder() / "tiloma-respeak-1700000000123-0.wav"));
}

TEST_F(ClipFolderTest, AFolderThatIsALinkOrOpenToOthers) {
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(folder().parent_path());
    fs::create_directory_symlink(elsewhere, folder());
    auto refused = clips.save(std::vector<std::uint8_t>{1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), folder().string() + " is not a private folder");
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // Removes only the link, not the directory it points to, which frees the path for a real
    // folder.
    fs::remove(folder());
    fs::create_directory(folder());
    ::chmod(folder().c_str(), 0755);
    ASSERT_TRUE(clips.save(std::vector<std::uint8_t>{1}));
    // A real folder with mode 0755 is accepted but tightened to 0700 by the save.
    EXPECT_EQ(mode_of(folder()), 0700u);
}

TEST_F(ClipFolderTest, ClipsOverAnHourOldGoAtTheNextSave) {
    fs::create_directories(folder());
    const auto now = fs::file_time_type::clock::now();
    struct Planted {
        const char* name;
        fs::file_time_type::duration age;
        bool stays;
    };
    // The limit is 60 minutes: 61 goes and 59 stays. other.wav stays despite its 5 hours because
    // its name lacks the clip prefix.
    const Planted planted[] = {
        {"tiloma-respeak-1-0.wav", 2h, false},
        {"tiloma-respeak-2-0.wav", 61min, false},
        {"tiloma-respeak-3-0.wav", 59min, true},
        {"other.wav", 5h, true},
    };
    for (const auto& p : planted) {
        ASSERT_TRUE(utils::write_file(folder() / p.name, "old"));
        fs::last_write_time(folder() / p.name, now - p.age);
    }
    ASSERT_TRUE(clips.save(std::vector<std::uint8_t>{1}));
    for (const auto& p : planted) EXPECT_EQ(fs::exists(folder() / p.name), p.stays) << p.name;
}

TEST(ClipDir, RuntimeFolderElseTheTemporaryFolder) {
    const fs::path home = fs::path(test_support::temp_dir()) / "clip-home";
    // Points the configuration home into the temporary folder, so the fallback path below can be
    // predicted.
    test_support::ScopedEnv config("XDG_CONFIG_HOME", home.c_str());
    {
        test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1234");
        EXPECT_EQ(*respeak::clip_dir(), fs::path("/run/user/1234/tiloma/respeak"));
    }
    // A null, an empty and a relative value all lead to the fallback. The cast is needed because a
    // bare nullptr beside string literals leaves the list without a single element type.
    for (const char* runtime : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
        test_support::ScopedEnv unset("XDG_RUNTIME_DIR", runtime);
        EXPECT_EQ(*respeak::clip_dir(), home / "tiloma" / "User Data" / "tmp" / "respeak");
    }
    fs::remove_all(home);
}

}  // namespace
