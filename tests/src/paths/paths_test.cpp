/*
 * Checks where the program looks for its configuration, user data and bundled resources, which
 * folders it creates on the way, and which relative paths it accepts. The fixtures point
 * XDG_CONFIG_HOME at a temporary folder, so the real functions run without touching the user's own
 * files, while the search rules themselves are tested as plain functions of their arguments.
 * Folders are created when asked for, and a later call repairs one that was removed or opened to
 * others. The resource tests also change the process's working folder and must put it back.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/file_modes.h"
#include "support/gguf_writer.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// A fresh configuration folder for the test, through XDG_CONFIG_HOME.
class PathsTest : public ::testing::Test {
protected:
    // The order of these fields matters: config_ must exist before its text is handed to the
    // environment variable and before user_data_ is derived from it.
    fs::path config_ = fs::path(test_support::temp_dir()) / "config";
    ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.c_str()};
    fs::path user_data_ = config_ / "tiloma" / "User Data";
};

// Creates the parent folders too and writes exactly one byte, a size one of the tests checks.
void write_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// A relative XDG value is passed over: "relative/config" with home "/home/u" gives
// "/home/u/.config". The account's folder is the last resort, and without it there is no answer.
TEST(PathsConfigHome, FollowsXdgThenHomeThenTheAccount) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<fs::path> account;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"/x/config", "/home/u", "/acct", "/x/config"},
        {"relative/config", "/home/u", "/acct", "/home/u/.config"},
        {"", "/home/u", "/acct", "/home/u/.config"},
        {nullptr, "/home/u", std::nullopt, "/home/u/.config"},
        {nullptr, "", "/acct", "/acct/.config"},
        {nullptr, nullptr, "/acct", "/acct/.config"},
        {nullptr, nullptr, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // A null pointer must be replaced before it reaches std::string, which cannot be built
        // from one.
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        EXPECT_EQ(paths::detail::config_home(c.xdg, c.home, c.account), c.expected);
    }
}

// app_root only computes the path and creates nothing, unlike the folder functions tested next.
TEST_F(PathsTest, AppRootIsTheConfigFolderJoinedWithTiloma) {
    EXPECT_EQ(paths::app_root().value(), config_ / "tiloma");
    EXPECT_FALSE(fs::exists(config_ / "tiloma"));
    ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(paths::app_root().value(), fs::path("/home/someone/.config/tiloma"));
}

TEST_F(PathsTest, UserDataFoldersAreCreatedAndRecreated) {
    struct Case {
        utils::Result<fs::path> (*dir)();
        const char* name;
    };
    const Case cases[] = {
        {paths::models_dir, "models"}, {paths::llm_models_dir, "llm_models"}, {paths::logs_dir, "logs"},
        {paths::tmp_dir, "tmp"},       {paths::crash_reports_dir, "crash_reports"},
    };
    EXPECT_EQ(paths::user_data_dir().value(), user_data_);
    EXPECT_TRUE(fs::is_directory(user_data_));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.dir().value(), user_data_ / c.name);
        EXPECT_TRUE(fs::is_directory(user_data_ / c.name));
    }
    // Removing a folder after its first use shows that its existence is checked on each call, not
    // remembered.
    fs::remove_all(user_data_ / "models");
    EXPECT_EQ(paths::models_dir().value(), user_data_ / "models");
    EXPECT_TRUE(fs::is_directory(user_data_ / "models"));
}

TEST_F(PathsTest, UserDataIsOwnerOnlyAndAnOpenOneIsClosed) {
    // A fixed umask makes the expected modes independent of the machine: 0777 without 022 is 0755.
    const test_support::ScopedUmask umask(022);
    ASSERT_TRUE(paths::models_dir());
    EXPECT_EQ(test_support::permission_bits(user_data_), 0700);
    EXPECT_EQ(test_support::permission_bits(config_ / "tiloma"), 0755);  // the folders around it keep the usual mode
    EXPECT_EQ(test_support::permission_bits(user_data_ / "models"), 0755);

    // The folder already exists with a wider mode, so the next call has to tighten it and not only
    // set the mode at creation.
    fs::permissions(user_data_, fs::perms(0775));
    ASSERT_TRUE(paths::user_data_dir());
    EXPECT_EQ(test_support::permission_bits(user_data_), 0700);
}

// An existing entry counts as success even when it is a regular file, which is left as it was. A
// caller that needs a folder can't conclude from success that it has one.
TEST_F(PathsTest, EnsureDirAcceptsAnyExistingEntryAndReportsFailures) {
    const fs::path file = config_ / "plain-file";
    write_file(file);
    EXPECT_TRUE(paths::ensure_dir(file).ok());
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 1u);

    EXPECT_EQ(paths::ensure_dir(file / "below").error(), "创建目录失败: Not a directory");
    EXPECT_TRUE(paths::ensure_dir(config_ / "a" / "b" / "c").ok());
    EXPECT_TRUE(fs::is_directory(config_ / "a" / "b" / "c"));
}

// A path is absolute if it starts with a slash or backslash, or if its second character is a
// colon: "a:b" is refused, "ab:c" is not. Characters count, not bytes, so "é:x" is refused as
// well. The absolute check comes first, which decides the message for "/..", and ".." is refused
// even inside a name.
TEST_F(PathsTest, ResolvePathRefusesAbsolutePathsAndParentSteps) {
    const std::string absolute = "不允许使用绝对路径";
    const std::string parent = "路径不允许包含父目录引用";
    struct Case {
        const char* path;
        std::optional<std::string> error;
        // Null where an error is expected, and read only on the success branch.
        const char* under_user_data;
    };
    const Case cases[] = {
        {"", std::nullopt, ""},
        {"update_state.json", std::nullopt, "update_state.json"},
        {"folder/file.json", std::nullopt, "folder/file.json"},
        {":", std::nullopt, ":"},
        {"ab:c", std::nullopt, "ab:c"},
        {"a.b.c", std::nullopt, "a.b.c"},
        {"/etc/passwd", absolute, nullptr},
        {"\\windows", absolute, nullptr},
        {"C:\\x", absolute, nullptr},
        {"C:", absolute, nullptr},
        {"a:b", absolute, nullptr},
        {"é:x", absolute, nullptr},
        {"/..", absolute, nullptr},
        {"../x", parent, nullptr},
        {"..", parent, nullptr},
        {"a/../../b", parent, nullptr},
        {"a/b/..", parent, nullptr},
        {"name..txt", parent, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto resolved = paths::resolve_path(c.path);
        if (c.error) {
            ASSERT_FALSE(resolved.ok());
            EXPECT_EQ(resolved.error(), *c.error);
        } else {
            ASSERT_TRUE(resolved.ok()) << resolved.error();
            // Joining an empty path would add a trailing separator, and the result would no longer
            // equal user_data_.
            EXPECT_EQ(*resolved, std::string(c.under_user_data).empty() ? user_data_ : user_data_ / c.under_user_data);
        }
    }
}

TEST_F(PathsTest, ResolvePathReportsTheUserDataErrorFirst) {
    write_file(config_ / "tiloma");  // a file where the app root should be
    // The path itself would be refused too, but the user data folder is prepared first, so its
    // error is the one returned.
    EXPECT_EQ(paths::resolve_path("/etc/passwd").error(), "创建目录失败: Not a directory");
}

// The working folder comes first, then the share folder beside the executable's own, then
// Application under the root, then the executable's folder. "/tiloma" has no folder above its own
// and yields no share entry, and an absent executable or root drops its entries.
TEST(PathsResources, CandidatesInSearchOrder) {
    struct Case {
        std::optional<fs::path> executable;
        std::optional<fs::path> root;
        std::vector<fs::path> expected;
    };
    const Case cases[] = {
        {"/usr/bin/tiloma", "/r",
         {"res/a.onnx", "/usr/share/tiloma/res/a.onnx", "/r/Application/res/a.onnx", "/usr/bin/res/a.onnx"}},
        {"/tiloma", "/r", {"res/a.onnx", "/r/Application/res/a.onnx", "/res/a.onnx"}},
        {std::nullopt, "/r", {"res/a.onnx", "/r/Application/res/a.onnx"}},
        {"/opt/t/bin/tiloma", std::nullopt, {"res/a.onnx", "/opt/t/share/tiloma/res/a.onnx", "/opt/t/bin/res/a.onnx"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable ? c.executable->string() : "(no executable)");
        EXPECT_EQ(paths::detail::resource_candidates("res/a.onnx", c.executable, c.root), c.expected);
    }
}

// Runs the test body in a fresh working folder.
class ResourcesTest : public PathsTest {
protected:
    void SetUp() override {
        // The old folder must be saved before the switch, and the new one created first, since
        // current_path fails on a missing folder.
        previous_ = fs::current_path();
        fs::create_directories(work_);
        fs::current_path(work_);
    }
    // The working folder belongs to the whole process, so tests that run later would inherit this
    // one.
    void TearDown() override { fs::current_path(previous_); }

    fs::path work_ = fs::path(test_support::temp_dir()) / "work";
    fs::path previous_;
};

// Both copies exist, and the result stays relative, so it is valid only while the working folder
// does not change.
TEST_F(ResourcesTest, TheWorkingFolderCopyWins) {
    write_file(work_ / "resources/models/silero.onnx");
    write_file(config_ / "tiloma/Application/resources/models/silero.onnx");
    EXPECT_EQ(paths::resolve_resource_path("resources/models/silero.onnx").value(),
              fs::path("resources/models/silero.onnx"));
    EXPECT_EQ(paths::bundled_models_dir(), fs::path("resources/models"));
}

// A missing resource still gives a path, which the caller has to check. bundled_models_dir does
// check and gives no value until the folder exists, then finds it on the next call.
TEST_F(ResourcesTest, AMissingResourceFallsBackToTheApplicationFolder) {
    const fs::path fallback = config_ / "tiloma/Application/resources/models/silero.onnx";
    EXPECT_EQ(paths::resolve_resource_path("resources/models/silero.onnx").value(), fallback);
    EXPECT_FALSE(fs::exists(fallback));
    EXPECT_EQ(paths::bundled_models_dir(), std::nullopt);

    fs::create_directories(config_ / "tiloma/Application/resources/models");
    EXPECT_EQ(paths::bundled_models_dir(), config_ / "tiloma/Application/resources/models");
}

// resolve_resource_path accepts whatever exists under the name, so bundled_models_dir must test
// for a folder itself.
TEST_F(ResourcesTest, AResourceThatIsAFileIsNoModelsFolder) {
    write_file(work_ / "resources/models");
    EXPECT_EQ(paths::resolve_resource_path("resources/models").value(), fs::path("resources/models"));
    EXPECT_EQ(paths::bundled_models_dir(), std::nullopt);
}

}  // namespace
