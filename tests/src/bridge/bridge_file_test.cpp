/*
 * Checks where the bridge file is placed, who may read it, and how it is written, read back and
 * removed. The fixture points the home folder at a temporary one, so the folder lookup stays away
 * from the real user's files. The tests then follow a file from folder to write to read, and last
 * to removal by token.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/bridge_file.h"
#include "support/gguf_writer.h"
#include "support/scoped_env.h"
#include "utils/file.h"

namespace {

using std::filesystem::path;

class BridgeFileTest : public ::testing::Test {
protected:
    // The mask drops the file type bits, leaving permissions that compare directly with 0600 or
    // 0700.
    static unsigned mode_of(const path& file) {
        struct stat info{};
        EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
        return info.st_mode & 0777;
    }

    // Must come before home_, which is built from it. Clearing XDG_CONFIG_HOME makes the fallback
    // depend on HOME alone.
    path root_ = path(test_support::temp_dir());
    test_support::ScopedEnv home_{"HOME", (root_ / "home").c_str()};
    test_support::ScopedEnv config_{"XDG_CONFIG_HOME", nullptr};
};

TEST_F(BridgeFileTest, LivesInTheRuntimeFolderOwnerOnly) {
    std::filesystem::create_directories(root_ / "run");
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (root_ / "run").c_str());
    auto dir = bridge::bridge_file_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, root_ / "run" / "tiloma");
    EXPECT_EQ(mode_of(*dir), 0700u);

    // The file holds a token, so its owner alone may read it.
    auto written = bridge::write_bridge_file(*dir, {4321, "feedbeef"});
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, *dir / "bridge.json");
    EXPECT_EQ(mode_of(*written), 0600u);
    auto text = utils::read_file(*written);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\"port\":4321,\"token\":\"feedbeef\"}\n");
}

TEST_F(BridgeFileTest, FallsBackToTheAppRoot) {
    struct Case {
        const char* runtime;
    };
    // An unset, empty or relative runtime folder is unusable, and each leads to the folder under
    // HOME.
    const Case cases[] = {{nullptr}, {""}, {"relative/run"}};
    for (const auto& c : cases) {
        test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        auto dir = bridge::bridge_file_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, root_ / "home" / ".config" / "tiloma") << (c.runtime ? c.runtime : "unset");
        EXPECT_TRUE(std::filesystem::is_directory(*dir));
    }
}

TEST_F(BridgeFileTest, ReplacesAnOldFileAndRemovesOnlyItsOwn) {
    const path dir = root_ / "bridge";
    std::filesystem::create_directories(dir);
    // The old file is made readable to others first. Merely overwriting it would keep mode 0644,
    // because a creation mode applies to new files only.
    std::ofstream(dir / "bridge.json") << "stale";
    ::chmod((dir / "bridge.json").c_str(), 0644);
    auto written = bridge::write_bridge_file(dir, {1, "mine"});
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(mode_of(*written), 0600u);
    auto read = bridge::read_bridge_file(*written);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->port, 1);
    EXPECT_EQ(read->token, "mine");

    // A token that does not match leaves the file in place, so one run cannot delete the file of
    // another.
    bridge::remove_bridge_file(*written, "another run's");
    EXPECT_TRUE(std::filesystem::exists(*written));
    bridge::remove_bridge_file(*written, "mine");
    EXPECT_FALSE(std::filesystem::exists(*written));
}

TEST_F(BridgeFileTest, ReadRefusesWhatIsNotABridgeFile) {
    // Covers empty text, a wrong top-level type, a port above 65535, a missing field and a port
    // given as a string.
    const char* texts[] = {"", "[]", "{\"port\": 70000, \"token\": \"x\"}", "{\"port\": 1}", "{\"token\": \"x\"}",
                           "{\"port\": \"1\", \"token\": \"x\"}"};
    for (const char* text : texts) {
        const path file = root_ / "bad.json";
        std::ofstream(file, std::ios::trunc) << text;
        EXPECT_FALSE(bridge::read_bridge_file(file)) << text;
    }
    EXPECT_FALSE(bridge::read_bridge_file(root_ / "missing.json"));
}

}  // namespace
