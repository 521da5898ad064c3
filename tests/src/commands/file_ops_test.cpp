// The page file helpers through the dispatcher under a temporary HOME.
#include "commands/file_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/write.h"
#include "src/dispatcher/harness.h"
#include "support/file_modes.h"
#include "support/gguf_writer.h"
#include "support/scoped_env.h"
#include "utils/file.h"

namespace fs = std::filesystem;

namespace {

// In order, these refuse a parent directory reference, an absolute path, and deleting or
// overwriting the User Data folder itself. They carry the "error: " prefix with which the harness
// prints a failed command, and PathsAreRelativeToUserDataWithoutParentReferences tells refusals
// from paths by it.
constexpr const char* kParent = "error: 路径不允许包含父目录引用";
constexpr const char* kAbsolute = "error: 不允许使用绝对路径";
constexpr const char* kUserDataItself = "error: 不允许删除或覆盖 User Data 目录本身";

class FileOpsCommandsTest : public ::testing::Test {
protected:
    std::string answer(const std::string& name, const std::string& payload = "{}") {
        return app.answer_text(name, payload);
    }
    // The extra text is inserted as it is before the closing brace, so it has to begin with a
    // comma: "a" with ,"data":[1] gives {"relativePath":"a","data":[1]}. The path itself is quoted
    // as JSON, which lets cases use backslashes and other special characters.
    static std::string path_arg(const std::string& relative, const std::string& more = "") {
        return R"({"relativePath":)" + json::quote(relative) + more + "}";
    }
    std::string on(const std::string& name, const std::string& relative) { return answer(name, path_arg(relative)); }

    // Writes straight to the disk, not through a command, so a test's starting state does not
    // depend on the code it checks. The parent folders come first because opening a file for
    // writing does not create them.
    void plant(const std::string& relative, const std::string& bytes) {
        fs::create_directories((user_data_ / relative).parent_path());
        std::ofstream(user_data_ / relative, std::ios::binary) << bytes;
    }
    // A failed read becomes part of the text, so a comparison fails with the reason shown instead
    // of dereferencing an empty result.
    std::string contents(const std::string& relative) {
        auto text = utils::read_file(user_data_ / relative);
        return text ? *text : "(unreadable: " + text.error() + ")";
    }

    // The order of these members matters. home_ must exist before HOME is set from it, and the
    // harness comes last, so it is built with the variables in place and destroyed before they are
    // restored. XDG_CONFIG_HOME is overridden because the expected app root lies in .config under
    // HOME.
    fs::path home_ = fs::path(test_support::temp_dir()) / "home";
    test_support::ScopedEnv xdg_{"XDG_CONFIG_HOME", nullptr};
    test_support::ScopedEnv env_home_{"HOME", home_.c_str()};
    fs::path app_root_ = home_ / ".config" / "tiloma";
    fs::path user_data_ = app_root_ / "User Data";
    test_support::DispatchHarness app;
};

TEST_F(FileOpsCommandsTest, PathsAreRelativeToUserDataWithoutParentReferences) {
    struct Case {
        const char* relative;
        const char* full;  // the answer of get_full_path
    };
    // Two dots in a row are refused anywhere, even in "a..b". A colon as the second character
    // counts as a drive letter: "C:x" and "é:x" are refused, "ab:c" is not. Since é takes two
    // bytes in UTF-8, the position is counted in characters. "~" is not expanded, and a "." part
    // stays in the answer.
    const Case cases[] = {
        {"../x", kParent},  {"a/../b", kParent},   {"a..b", kParent},  {"...", kParent},
        {"/etc/hosts", kAbsolute}, {"\\x", kAbsolute}, {"C:x", kAbsolute}, {"é:x", kAbsolute},
        {"ab:c", "ab:c"},   {".hidden", ".hidden"}, {"a/./b", "a/./b"}, {"~/x", "~/x"}, {"", nullptr},
    };
    const char* commands[] = {"read_text_file", "read_binary_file", "file_exists", "delete_file", "create_dir",
                              "delete_dir",     "list_dir",         "get_full_path"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        // A null entry stands for the User Data folder itself and must be tested first, before its
        // first character is read. An entry beginning with "e" is taken for an error text, so a
        // new accepted path in the table must not begin with that letter.
        const std::string full = c.full == nullptr ? json::quote(user_data_.string())
                                 : c.full[0] == 'e' ? c.full
                                                    : json::quote((user_data_ / c.full).string());
        EXPECT_EQ(on("get_full_path", c.relative), full);
        if (full.starts_with("error: ")) {
            // The refusal is the same whichever command gets the path. The two write commands are
            // called separately because they need a second argument.
            for (const char* command : commands) EXPECT_EQ(on(command, c.relative), full) << command;
            EXPECT_EQ(answer("write_text_file", path_arg(c.relative, R"(,"content":"x")")), full);
            EXPECT_EQ(answer("write_binary_file", path_arg(c.relative, R"(,"data":[1])")), full);
        }
    }
    EXPECT_EQ(answer("get_app_root"), json::quote(app_root_.string()));
    EXPECT_EQ(on("get_full_path", "a/b.txt"), json::quote(user_data_.string() + "/a/b.txt"));
    // Resolving creates the User Data folder, even for a refused path.
    EXPECT_TRUE(fs::is_directory(user_data_));
}

TEST_F(FileOpsCommandsTest, WritesAndReadsTextAndBytes) {
    // The folders notes and today do not exist yet; the write creates them. A command with nothing
    // to return answers null.
    EXPECT_EQ(answer("write_text_file", path_arg("notes/today/x.txt", R"(,"content":"héllo")")), "null");
    EXPECT_EQ(contents("notes/today/x.txt"), "héllo");
    EXPECT_EQ(on("read_text_file", "notes/today/x.txt"), R"("héllo")");
    // Bytes come back as decimal numbers. The é takes two of them, 195 and 169, so five characters
    // give six numbers.
    EXPECT_EQ(on("read_binary_file", "notes/today/x.txt"), "[104,195,169,108,108,111]");

    EXPECT_EQ(answer("write_binary_file", path_arg("bin/b", R"(,"data":[0,255,10])")), "null");
    // The length is given because the first byte is zero and would otherwise end the string at
    // once.
    EXPECT_EQ(contents("bin/b"), std::string("\0\xff\n", 3));
    EXPECT_EQ(on("read_binary_file", "bin/b"), "[0,255,10]");
    // The byte 255 cannot occur in UTF-8, so the text command refuses a file that the binary
    // command returns in full.
    EXPECT_EQ(on("read_text_file", "bin/b"), "error: 读取文件失败: stream did not contain valid UTF-8");

    // A write truncates; an empty list writes an empty file.
    EXPECT_EQ(answer("write_text_file", path_arg("notes/today/x.txt", R"(,"content":"h")")), "null");
    EXPECT_EQ(contents("notes/today/x.txt"), "h");
    EXPECT_EQ(answer("write_binary_file", path_arg("bin/b", R"(,"data":[])")), "null");
    EXPECT_EQ(on("read_binary_file", "bin/b"), "[]");

    // The numbers must fit into a byte, 0 to 255. 256 is rejected while the arguments are read,
    // and the message names the argument and the command.
    EXPECT_EQ(answer("write_binary_file", path_arg("bin/b", R"(,"data":[256])")),
              "error: invalid args `data` for command `write_binary_file`: invalid value: integer `256`, expected u8");
    EXPECT_EQ(answer("write_text_file", path_arg("bin/b")),
              "error: invalid args `content` for command `write_text_file`: command write_text_file missing required "
              "key content");
}

TEST_F(FileOpsCommandsTest, ReadErrors) {
    plant("f.txt", "x");
    fs::create_directories(user_data_ / "folder");
    struct Case {
        const char* command;
        const char* relative;
        const char* answer;
    };
    // The message repeats the path as it was given, including a leading "./". A folder exists but
    // cannot be read, so it gets the system's reason instead of "not there".
    const Case cases[] = {
        {"read_text_file", "missing.txt", "error: 文件不存在: missing.txt"},
        {"read_binary_file", "./missing.txt", "error: 文件不存在: ./missing.txt"},
        {"read_text_file", "folder", "error: 读取文件失败: Is a directory"},
        {"read_binary_file", "folder", "error: 读取文件失败: Is a directory"},
        {"read_text_file", "f.txt/x", "error: 文件不存在: f.txt/x"},  // ENOTDIR: not there
    };
    for (const Case& c : cases) EXPECT_EQ(on(c.command, c.relative), c.answer) << c.command << " " << c.relative;
}

TEST_F(FileOpsCommandsTest, AFileWhereAFolderIsExpected) {
    plant("f.txt", "x");
    // The parent of f.txt/x is f.txt, which exists, so it is the write that fails. For f.txt/y/z
    // the folder f.txt/y would have to be created first, and the error comes from that step.
    EXPECT_EQ(answer("write_text_file", path_arg("f.txt/x", R"(,"content":"y")")), "error: 写入文件失败: Not a directory");
    EXPECT_EQ(answer("write_binary_file", path_arg("f.txt/y/z", R"(,"data":[1])")),
              "error: 创建目录失败: Not a directory");
    EXPECT_EQ(on("create_dir", "f.txt/sub"), "error: 创建目录失败: Not a directory");
    EXPECT_EQ(on("list_dir", "f.txt"), "error: 不是目录: f.txt");
    // For the existence check and the deletes, a path below a plain file is simply absent: the
    // answer is false, or null as for any missing target. The planted file must come through all
    // of these calls unchanged.
    EXPECT_EQ(on("file_exists", "f.txt/x"), "false");
    EXPECT_EQ(on("delete_file", "f.txt/x"), "null");
    EXPECT_EQ(on("delete_dir", "f.txt/x"), "null");
    EXPECT_EQ(contents("f.txt"), "x");
}

TEST_F(FileOpsCommandsTest, ExistsCreatesAndDeletes) {
    plant("f.txt", "x");
    plant("tree/a/b.txt", "b");
    struct Case {
        const char* command;
        const char* relative;
        const char* answer;
    };
    // The rows run in order on one tree and build on each other. made/x/y is created twice to show
    // that an existing folder is no error, and tree has to survive delete_file before delete_dir
    // removes it with its contents.
    const Case cases[] = {
        {"file_exists", "f.txt", "true"},
        {"file_exists", "tree", "true"},
        {"file_exists", "", "true"},
        {"file_exists", "none", "false"},
        {"create_dir", "made/x/y", "null"},
        {"create_dir", "made/x/y", "null"},
        {"create_dir", "f.txt", "null"},  // an existing file stays as it is
        {"create_dir", "", "null"},
        {"delete_file", "none", "null"},
        {"delete_file", "tree", "error: 删除文件失败: Is a directory"},
        {"delete_dir", "none", "null"},
        {"delete_dir", "f.txt", "null"},  // not a folder: left alone
        {"delete_dir", "tree", "null"},
        {"delete_file", "f.txt", "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(on(c.command, c.relative), c.answer) << c.command << " " << c.relative;
    EXPECT_TRUE(fs::is_directory(user_data_ / "made/x/y"));
    EXPECT_FALSE(fs::exists(user_data_ / "tree"));
    EXPECT_FALSE(fs::exists(user_data_ / "f.txt"));
}

TEST_F(FileOpsCommandsTest, ListsBareNames) {
    // A folder that does not exist lists as empty and is not an error.
    EXPECT_EQ(on("list_dir", "none"), "[]");
    plant("d/.hidden", "");
    plant("d/a.txt", "");
    plant("d/sub/inner.txt", "");
    // A file name that is not valid UTF-8, which a JSON string cannot carry as it is. The listing
    // shows the byte as the replacement character U+FFFD, encoded as EF BF BD.
    plant(std::string("d/\xff.bin"), "");
    const auto listed = app.call("list_dir", path_arg("d"));
    ASSERT_TRUE(listed.ok()) << listed.error();
    std::vector<std::string> names;
    for (const json::Value& name : listed->as_array()) names.push_back(name.as_string());
    // A directory is read in no fixed order, so the names are sorted by byte before comparing.
    // Hidden files are included, and a subfolder appears by name only, without its contents.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a.txt", "sub", "\xEF\xBF\xBD.bin"}));
    EXPECT_EQ(on("list_dir", "d/sub"), R"(["inner.txt"])");
}

TEST_F(FileOpsCommandsTest, LinksThatLeadOutOfUserDataAreRefused) {
    const fs::path outside = home_ / "outside";
    fs::create_directories(outside / "folder");
    std::ofstream(outside / "secret.txt") << "secret";
    plant("keep.txt", "k");
    // Three ways out of User Data: a link to a folder, a link to an existing file, and a link
    // whose target does not exist. The first two are refused in the table; the third is handled
    // after it.
    fs::create_directory_symlink(outside, user_data_ / "out");
    fs::create_symlink(outside / "secret.txt", user_data_ / "link.txt");
    fs::create_symlink(outside / "new.txt", user_data_ / "dangling.txt");
    struct Case {
        const char* command;
        const char* relative;
        const char* more;
    };
    // Checking existence and building a full path are refused as well, so the answers reveal
    // nothing about what lies outside. A link in the middle of a path counts as much as one at its
    // end, and deleting link.txt is refused although the link itself lies inside.
    const Case cases[] = {
        {"read_text_file", "out/secret.txt", ""},  {"read_binary_file", "link.txt", ""},
        {"write_text_file", "out/new.txt", R"(,"content":"x")"},
        {"write_binary_file", "out/folder/new.bin", R"(,"data":[1])"},
        {"write_text_file", "link.txt", R"(,"content":"x")"},
        {"file_exists", "out/secret.txt", ""},     {"list_dir", "out", ""},
        {"list_dir", "out/folder/.", ""},          {"create_dir", "out/made", ""},
        {"delete_file", "out/secret.txt", ""},     {"delete_dir", "out/folder", ""},
        {"delete_file", "link.txt", ""},           {"get_full_path", "out/x", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answer(c.command, path_arg(c.relative, c.more)),
                  std::string("error: 路径不允许指向 User Data 目录之外: ") + c.relative)
            << c.command << " " << c.relative;
    }
    // Read through the link by the test itself, not by a command. This and the next checks show
    // that the refused calls changed neither the files outside nor the link.
    EXPECT_EQ(contents("out/secret.txt"), "secret");
    EXPECT_EQ(fs::read_symlink(user_data_ / "link.txt"), outside / "secret.txt");
    EXPECT_TRUE(fs::is_directory(outside / "folder"));
    EXPECT_FALSE(fs::exists(outside / "made"));
    EXPECT_FALSE(fs::exists(outside / "new.txt"));

    // A dangling link is replaced by the write, never followed out.
    EXPECT_EQ(answer("write_text_file", path_arg("dangling.txt", R"(,"content":"in")")), "null");
    // Checked again because this write was accepted: the text must be in User Data and not at the
    // place the link named.
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    EXPECT_EQ(contents("dangling.txt"), "in");
    EXPECT_FALSE(fs::is_symlink(user_data_ / "dangling.txt"));
    // Paths without links are served as before.
    EXPECT_EQ(on("read_text_file", "keep.txt"), R"("k")");
}

TEST_F(FileOpsCommandsTest, LinksInsideUserDataAreNotFollowedAsTheLastPart) {
    plant("real/x.txt", "x");
    fs::create_directory_symlink(user_data_ / "real", user_data_ / "alias");
    fs::create_symlink(user_data_ / "real" / "x.txt", user_data_ / "x-link.txt");
    EXPECT_EQ(on("read_text_file", "alias/x.txt"), R"("x")");  // a link before the last part, staying inside
    // This is the system's text for ELOOP, which opening a path without following links gives when
    // the last part is a link; there is no loop here. Listing a linked folder fails for the same
    // reason, with a different text.
    EXPECT_EQ(on("read_text_file", "x-link.txt"), "error: 读取文件失败: Too many levels of symbolic links");
    EXPECT_EQ(on("list_dir", "alias"), "error: 读取目录失败: Not a directory");
    // A write replaces the link with a file; what it pointed at stays.
    EXPECT_EQ(answer("write_text_file", path_arg("x-link.txt", R"(,"content":"y")")), "null");
    EXPECT_FALSE(fs::is_symlink(user_data_ / "x-link.txt"));
    EXPECT_EQ(contents("x-link.txt"), "y");
    EXPECT_EQ(contents("real/x.txt"), "x");
}

TEST_F(FileOpsCommandsTest, WritesReplaceTheFileWholeAndOwnerOnly) {
    // With a mask of 0 the system takes no permission bits away, so the 0600 found below has to
    // come from the command itself.
    const test_support::ScopedUmask open_umask(0);
    plant("notes.txt", "old text");
    const fs::path file = user_data_ / "notes.txt";
    // Opens the old file to everyone, to show that the new file does not take over the mode of the
    // one it replaces.
    fs::permissions(file, fs::perms(0666));
    // The open stream stays bound to the old file. If the command rewrote that file in place, the
    // read further down would not return "old text".
    std::ifstream reader(file, std::ios::binary);  // opened before the write
    EXPECT_EQ(answer("write_text_file", path_arg("notes.txt", R"(,"content":"new")")), "null");
    EXPECT_EQ(contents("notes.txt"), "new");
    EXPECT_EQ(test_support::permission_bits(file), 0600);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "old text");  // a new file, not rewritten in place
    EXPECT_EQ(answer("write_binary_file", path_arg("fresh.bin", R"(,"data":[7])")), "null");
    EXPECT_EQ(test_support::permission_bits(user_data_ / "fresh.bin"), 0600);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(user_data_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fresh.bin", "notes.txt"}));  // no temporary file left
}

// Removing or overwriting the User Data folder itself is refused; it holds the
// settings, the history and the models.
TEST_F(FileOpsCommandsTest, TheUserDataFolderItselfIsNeverRemovedOrOverwritten) {
    plant("config.json", "{}");
    // Different spellings of the folder itself, which a comparison with the empty string or "."
    // alone would not catch. Deletes and writes refuse them, while listing "." still works.
    for (const char* relative : {"", ".", "./.", "./", ".//"}) {
        SCOPED_TRACE(relative);
        EXPECT_EQ(on("delete_dir", relative), kUserDataItself);
        EXPECT_EQ(on("delete_file", relative), kUserDataItself);
        EXPECT_EQ(answer("write_text_file", path_arg(relative, R"(,"content":"x")")), kUserDataItself);
        EXPECT_EQ(answer("write_binary_file", path_arg(relative, R"(,"data":[1])")), kUserDataItself);
    }
    EXPECT_EQ(contents("config.json"), "{}");
    EXPECT_EQ(on("list_dir", "."), R"(["config.json"])");
    EXPECT_EQ(on("delete_dir", "./sub/."), "null");  // a folder inside is fine
}

TEST_F(FileOpsCommandsTest, WithoutAUserDataFolderEveryPathCommandFails) {
    fs::create_directories(app_root_.parent_path());
    // Puts a plain file where the app root folder should be, so User Data cannot be created below
    // it. Commands that take a path fail at that step, before they look at their own target.
    std::ofstream(app_root_) << "x";
    for (const char* command : {"read_text_file", "file_exists", "list_dir", "get_full_path", "create_dir"}) {
        EXPECT_EQ(on(command, "a"), "error: 创建目录失败: Not a directory") << command;
    }
    // Only the path is asked for here, so the answer does not depend on the folder being usable.
    EXPECT_EQ(answer("get_app_root"), json::quote(app_root_.string()));
}

}  // namespace
