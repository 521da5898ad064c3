#pragma once
// Start at login: a desktop entry in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart/tiloma.desktop, by default under ~/.config)
// that runs the application's executable when the user logs in. The file is
// the only state. These are the bodies of the enable_autostart,
// disable_autostart and is_autostart_enabled commands; their info lines
// carry the root target.

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace autostart {

inline constexpr std::string_view kEntryFileName = "tiloma.desktop";

// The autostart file's path. Fails with "无法获取用户主目录".
utils::Result<std::filesystem::path> entry_path();

// The running executable's path. Fails with the system's error text.
utils::Result<std::filesystem::path> running_executable();

// The Exec value that runs executable with no arguments: the path, % doubled;
// quoted when it holds a character reserved there (blanks, quotes, \, $, `,
// ;, & and the like), with ", `, $ and \ escaped by a backslash; then escaped as
// a string value (\ as \\, tab, line feed and carriage return as \t, \n,
// \r). Fails for a path that is not UTF-8 or holds another control
// character, which no desktop entry can carry.
utils::Result<std::string> exec_value(std::string_view executable);

// The whole desktop entry for an Exec value.
std::string desktop_entry(std::string_view exec);

// Writes the entry for executable (replacing an existing one whole),
// creating the autostart folder when missing. Fails with
// "无法获取用户主目录", "获取可执行文件路径失败: …", "创建 autostart 目录失败: …"
// or "写入 desktop 文件失败: …".
utils::Result<void> enable_autostart(const utils::Result<std::filesystem::path>& executable);
utils::Result<void> enable_autostart();  // for the running executable

// Removes the entry; nothing to do when nothing is there. Fails with
// "无法获取用户主目录" or "删除 desktop 文件失败: …".
utils::Result<void> disable_autostart();

// Whether anything (a file, a folder) stands at the entry's path.
utils::Result<bool> is_autostart_enabled();

}  // namespace autostart
