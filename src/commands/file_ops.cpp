/*
 * Works on files and folders named by a path relative to User Data. A command that takes a path
 * resolves and checks it first, through resolve_inside, or through resolve_for_change when it
 * overwrites or deletes, and touches the disk only with the path that comes back. read_whole and
 * write_whole carry the steps shared by the text and binary commands. Failures come back as text,
 * often an operation's prefix followed by the cause.
 */
#include "commands/file_ops.h"

#include <filesystem>
#include <string_view>

#include "file_ops/file_ops.h"
#include "paths/paths.h"
#include "tonvera/text.h"
#include "utils/file.h"
#include "utils/text.h"

namespace commands::file_ops {
namespace fs = std::filesystem;
namespace ops = ::file_ops;
namespace {

constexpr std::string_view kUserDataItself = "不允许删除或覆盖 User Data 目录本身";
constexpr std::string_view kOutsideUserData = "路径不允许指向 User Data 目录之外: ";

// The relative path resolved against User Data, refused when a symbolic
// link in it leads out of the folder.
utils::Result<fs::path> resolve_inside(const std::string& relative_path) {
    auto path = paths::resolve_path(relative_path);
    if (!path) return path;
    auto user_data = paths::user_data_dir();
    if (!user_data) return user_data;
    auto inside = ops::stays_inside(*user_data, *path);
    // A check that can't be completed refuses the path, so no command goes on with an undecided
    // one.
    if (!inside) return utils::fail("无法解析路径: " + inside.error());
    if (!*inside) return utils::fail(std::string(kOutsideUserData) + relative_path);
    return path;
}

// The resolved path of a step that removes or overwrites what it names.
utils::Result<fs::path> resolve_for_change(const std::string& relative_path) {
    auto path = resolve_inside(relative_path);
    if (!path) return path;
    // Without this test, delete_dir on a path that names User Data itself would remove everything
    // in it.
    if (ops::names_base_folder(relative_path)) return utils::fail(std::string(kUserDataItself));
    return path;
}

utils::Result<std::string> read_whole(const std::string& relative_path) {
    auto path = resolve_inside(relative_path);
    if (!path) return std::move(path).take_error();
    if (ops::inspect(*path) == ops::Entry::none) return utils::fail("文件不存在: " + relative_path);
    auto bytes = ops::read_whole_file(*path);
    if (!bytes) return utils::fail("读取文件失败: " + bytes.error());
    return bytes;
}

// The folder that holds the path's last name: "a/b/" and "a/b/." are b in a.
fs::path parent_folder(fs::path path) {
    while ((path.filename().empty() || path.filename() == ".") && path.has_relative_path()) path = path.parent_path();
    // A plain parent_path of "a/b/" is "a/b", which write_whole would then create as a folder; the
    // loop first cuts it to "a/b", so the answer is "a". It stops at a root, which has no relative
    // part.
    return path.parent_path();
}

utils::Result<void> write_whole(const std::string& relative_path, std::string_view bytes) {
    auto path = resolve_for_change(relative_path);
    if (!path) return std::move(path).take_error();
    if (const fs::path parent = parent_folder(*path); !parent.empty()) {
        if (auto ensured = paths::ensure_dir(parent); !ensured) return ensured;
    }
    if (auto written = ops::write_whole_file(*path, bytes); !written) {
        return utils::fail("写入文件失败: " + written.error());
    }
    return {};
}

std::string path_text(const fs::path& path) { return tonvera::text::from_utf8_lossy(path.string()); }

}  // namespace

utils::Result<std::string> read_text_file(const std::string& relative_path) {
    auto text = read_whole(relative_path);
    // Bad bytes are refused, not replaced, so text that was read can be written back unchanged.
    if (text && !utils::is_valid_utf8(*text)) return utils::fail("读取文件失败: stream did not contain valid UTF-8");
    return text;
}

utils::Result<void> write_text_file(const std::string& relative_path, const std::string& content) {
    return write_whole(relative_path, content);
}

utils::Result<std::vector<std::uint8_t>> read_binary_file(const std::string& relative_path) {
    auto bytes = read_whole(relative_path);
    if (!bytes) return std::move(bytes).take_error();
    // Each char becomes its unsigned byte: -1 turns into 255.
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

utils::Result<void> write_binary_file(const std::string& relative_path, const std::vector<std::uint8_t>& data) {
    // The length goes along, so zero bytes inside the data don't end it; the view borrows data for
    // the call only.
    return write_whole(relative_path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

utils::Result<bool> file_exists(const std::string& relative_path) {
    auto path = resolve_inside(relative_path);
    if (!path) return std::move(path).take_error();
    // A folder counts as existing too; a path that leads outside gives an error, not false.
    return ops::inspect(*path) != ops::Entry::none;
}

utils::Result<void> delete_file(const std::string& relative_path) {
    auto path = resolve_for_change(relative_path);
    if (!path) return std::move(path).take_error();
    // Already gone is a success, so a delete can be repeated.
    if (ops::inspect(*path) == ops::Entry::none) return {};
    if (auto removed = ops::remove_file(*path); !removed) return utils::fail("删除文件失败: " + removed.error());
    return {};
}

utils::Result<void> create_dir(const std::string& relative_path) {
    // Creating removes nothing, so the test for a path naming User Data itself is not made here.
    auto path = resolve_inside(relative_path);
    if (!path) return std::move(path).take_error();
    return paths::ensure_dir(*path);
}

utils::Result<void> delete_dir(const std::string& relative_path) {
    auto path = resolve_for_change(relative_path);
    if (!path) return std::move(path).take_error();
    // A missing path and one that is not a folder are both left alone and reported as success.
    if (ops::inspect(*path) != ops::Entry::folder) return {};
    if (auto removed = ops::remove_tree(*path); !removed) return utils::fail("删除目录失败: " + removed.error());
    return {};
}

utils::Result<std::vector<std::string>> list_dir(const std::string& relative_path) {
    auto path = resolve_inside(relative_path);
    if (!path) return std::move(path).take_error();
    const ops::Entry entry = ops::inspect(*path);
    // A missing folder lists as empty, while an existing entry of another kind is an error.
    if (entry == ops::Entry::none) return std::vector<std::string>{};
    if (entry != ops::Entry::folder) return utils::fail("不是目录: " + relative_path);
    auto names = ops::list_names(*path);
    if (!names) return utils::fail("读取目录失败: " + names.error());
    for (std::string& name : *names) name = tonvera::text::from_utf8_lossy(name);
    return names;
}

utils::Result<std::string> get_full_path(const std::string& relative_path) {
    auto path = resolve_inside(relative_path);
    if (!path) return std::move(path).take_error();
    // No test is made here that anything exists at the path.
    return path_text(*path);
}

utils::Result<std::string> get_app_root() {
    // Takes no path from the caller, so there is nothing to check against User Data.
    auto root = paths::app_root();
    if (!root) return std::move(root).take_error();
    return path_text(*root);
}

}  // namespace commands::file_ops
