/*
 * Checks that autostart is switched on and off by writing and removing a desktop entry in the
 * user's config folder. Each test gets its own temporary home through the fixture, and the entry
 * is read back from disk. The Exec line is the delicate part: it is compared with the expected
 * text, decoded again by unescape_exec and passed to desktop-file-validate.
 */
#include "autostart/autostart.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/gguf_writer.h"
#include "support/scoped_env.h"
#include "support/spdlog_capture.h"
#include "utils/file.h"

namespace fs = std::filesystem;

namespace {

// Undoes the two escape levels of an Exec value holding one argument:
// string-value escapes, then the quoting (when quoted) and the doubled %.
std::string unescape_exec(const std::string& value) {
    std::string unescaped;
    // First level: a backslash pair becomes one character, and an unknown escape yields its second
    // character. A single backslash at the very end is kept. For example \\"hi\\" becomes \"hi\",
    // which the quoting level below turns into "hi".
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            unescaped += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next == 's' ? ' ' : next;
        } else {
            unescaped += value[i];
        }
    }
    // Without surrounding quotes the value must be free of reserved characters, since nothing
    // would protect them.
    if (unescaped.size() < 2 || unescaped.front() != '"' || unescaped.back() != '"') {
        std::string argument;
        for (std::size_t i = 0; i < unescaped.size(); ++i) {
            const char c = unescaped[i];
            if (std::string_view(" \t\n\r\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) {
                // The bracketed markers take the place of a path, so the comparison in the test
                // fails and prints the reason.
                return "<reserved character not quoted>";
            }
            // A % must be followed by another. At the end of the string the index reaches the
            // terminating null, which also differs from %, so a lone trailing % is reported too.
            if (c == '%' && unescaped[++i] != '%') return "<field code>";
            argument += c;
        }
        return argument;
    }
    std::string argument;
    // Starts after the opening quote and stops before the closing one.
    for (std::size_t i = 1; i + 1 < unescaped.size(); ++i) {
        const char c = unescaped[i];
        if (c == '\\') {
            const char next = unescaped[++i];
            // Inside quotes a backslash may escape just these four characters.
            if (next != '"' && next != '`' && next != '$' && next != '\\') return "<bad escape>";
            argument += next;
        } else if (c == '%') {
            if (unescaped[++i] != '%') return "<field code>";
            argument += '%';
        } else if (c == '"' || c == '`' || c == '$') {
            return "<unescaped reserved character>";
        } else {
            argument += c;
        }
    }
    return argument;
}

std::string exec_line(const std::string& entry) {
    // The leading newline ties the match to the start of a line, so a key such as TryExec is not
    // taken for Exec.
    const std::size_t start = entry.find("\nExec=");
    if (start == std::string::npos) return "";
    const std::size_t end = entry.find('\n', start + 1);
    // Six is the length of the newline plus "Exec=". The search for the end starts one character
    // in, past the newline that was matched. If no newline follows, substr takes the rest of the
    // text.
    return entry.substr(start + 6, end - start - 6);
}

// desktop-file-validate's output, or "" when it passes.
std::string validate(const fs::path& file) {
    // Error output is merged into the pipe, because popen reads standard output alone.
    const std::string command = "desktop-file-validate '" + file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "cannot run desktop-file-validate";
    std::string output;
    char buffer[512];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A missing tool makes the shell exit with a nonzero status and lands here. Output from a run
    // that exits with 0 is returned as well, so expecting "" also rules out warnings.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed: " + output;
    return output;
}

// Members are initialised in the order of declaration, so home_ must stay first: the HOME value
// and entry_ are built from it. entry_ is right only while XDG_CONFIG_HOME does not point
// elsewhere.
class AutostartTest : public ::testing::Test {
protected:
    fs::path home_ = test_support::temp_dir();
    test_support::ScopedEnv xdg_{"XDG_CONFIG_HOME", nullptr};
    test_support::ScopedEnv env_home_{"HOME", home_.c_str()};
    fs::path entry_ = home_ / ".config" / "autostart" / "tiloma.desktop";
};

TEST_F(AutostartTest, EnableDetectDisable) {
    test_support::CapturedLogger lines;
    EXPECT_FALSE(*autostart::is_autostart_enabled());
    ASSERT_TRUE(autostart::enable_autostart(fs::path("/opt/tiloma/bin/tiloma")));
    EXPECT_TRUE(lines.has(spdlog::level::info, "Enabling autostart"));
    EXPECT_TRUE(lines.has(spdlog::level::info, "Autostart enabled successfully via autostart desktop file"));
    EXPECT_EQ(*utils::read_file(entry_),
              "[Desktop Entry]\nType=Application\nName=Tiloma\nExec=/opt/tiloma/bin/tiloma\n");
    EXPECT_TRUE(*autostart::is_autostart_enabled());
    ASSERT_TRUE(autostart::enable_autostart(fs::path("/opt/tiloma/bin/tiloma")));  // again: the same file
    EXPECT_EQ(exec_line(*utils::read_file(entry_)), "/opt/tiloma/bin/tiloma");

    ASSERT_TRUE(autostart::disable_autostart());
    EXPECT_TRUE(lines.has(spdlog::level::info, "Autostart disabled successfully via autostart desktop file removal"));
    EXPECT_FALSE(fs::exists(entry_));
    EXPECT_FALSE(*autostart::is_autostart_enabled());
    ASSERT_TRUE(autostart::disable_autostart());  // nothing there
    EXPECT_TRUE(lines.has(spdlog::level::info, "Autostart desktop file not found, nothing to disable"));
}

TEST_F(AutostartTest, TheRunningExecutableByDefault) {
    ASSERT_TRUE(autostart::enable_autostart());
    const auto executable = autostart::running_executable();
    ASSERT_TRUE(executable) << executable.error();
    // Decoded before comparing, because the build folder may hold characters that need quoting.
    EXPECT_EQ(unescape_exec(exec_line(*utils::read_file(entry_))), executable->string());
}

TEST_F(AutostartTest, AFolderAtThePathCounts) {
    // Creates a folder named tiloma.desktop itself, not just its parents.
    fs::create_directories(entry_);
    EXPECT_TRUE(*autostart::is_autostart_enabled());
    const auto disabled = autostart::disable_autostart();
    ASSERT_FALSE(disabled);
    // std::filesystem::remove would delete an empty folder, so this error depends on a removal
    // that refuses folders.
    EXPECT_EQ(disabled.error(), "删除 desktop 文件失败: Is a directory");
    const auto enabled = autostart::enable_autostart(fs::path("/x"));
    ASSERT_FALSE(enabled);
    // Calling rfind with position 0 tests for a prefix. The system's reason after it is left open.
    EXPECT_EQ(enabled.error().rfind("写入 desktop 文件失败: ", 0), 0u) << enabled.error();
    EXPECT_TRUE(fs::is_directory(entry_));
}

TEST_F(AutostartTest, FollowsXdgConfigHome) {
    // The folder does not exist yet, so enabling has to create it together with the autostart
    // folder inside.
    const fs::path config = home_ / "elsewhere";
    test_support::ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
    EXPECT_EQ(*autostart::entry_path(), config / "autostart" / "tiloma.desktop");
    ASSERT_TRUE(autostart::enable_autostart(fs::path("/x")));
    EXPECT_TRUE(fs::is_regular_file(config / "autostart" / "tiloma.desktop"));
}

TEST_F(AutostartTest, ExecutablePathsQuotedWhenTheyHoldReservedCharacters) {
    struct Case {
        std::string path;
        std::string exec;
    };
    // Quoting puts a backslash before a double quote, backtick, dollar or backslash, then the
    // string level doubles each backslash. So $ ends up as \\$ and one backslash as four. A
    // percent sign is doubled but does not call for quotes by itself, as /opt/50%% shows. A tab
    // calls for quotes and is written as \t.
    const Case cases[] = {
        {home_.string() + "/R&D apps/say \"hi\" 100%/tiloma",
         "\"" + home_.string() + R"(/R&D apps/say \\"hi\\" 100%%/tiloma")"},
        {"/opt/$HOME/`id`/back\\slash/tiloma", R"("/opt/\\$HOME/\\`id\\`/back\\\\slash/tiloma")"},
        {"/opt/50%/tiloma", "/opt/50%%/tiloma"},
        {"/opt/tiloma-1.0_x+y=z@h,k:l/tiloma", "/opt/tiloma-1.0_x+y=z@h,k:l/tiloma"},
        {"/opt/a~b;c/tiloma", R"("/opt/a~b;c/tiloma")"},
        {"/opt/tab\there/tiloma", R"("/opt/tab\there/tiloma")"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(autostart::enable_autostart(fs::path(c.path)));
        const std::string entry = *utils::read_file(entry_);
        EXPECT_EQ(exec_line(entry), c.exec);
        EXPECT_EQ(unescape_exec(exec_line(entry)), c.path);
        EXPECT_EQ(validate(entry_), "") << entry;
    }
}

TEST_F(AutostartTest, Failures) {
    const auto no_executable = autostart::enable_autostart(utils::fail("No such file or directory"));
    ASSERT_FALSE(no_executable);
    EXPECT_EQ(no_executable.error(), "获取可执行文件路径失败: No such file or directory");
    EXPECT_EQ(autostart::enable_autostart(fs::path("/opt/\xFF/tiloma")).error(),
              "获取可执行文件路径失败: the path is not valid UTF-8");
    EXPECT_EQ(autostart::enable_autostart(fs::path("/opt/\x01/tiloma")).error(),
              "获取可执行文件路径失败: the path holds a control character");
    // The three refusals above must come before any folder is made.
    EXPECT_FALSE(fs::exists(entry_.parent_path()));

    std::ofstream(home_ / ".config") << "x";  // no folder can be made under it
    const auto blocked = autostart::enable_autostart(fs::path("/x"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "创建 autostart 目录失败: Not a directory");
    // A path below a regular file counts as not enabled, not as an error.
    EXPECT_FALSE(*autostart::is_autostart_enabled());
}

}  // namespace
