#include "autostart/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <spdlog/spdlog.h>

#include "paths/paths.h"
#include "utils/file.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace autostart {
namespace {

constexpr std::string_view kNoHome = "无法获取用户主目录";

bool anything_at(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

std::string system_error_text(int code) { return std::system_category().message(code); }

// The characters that an argument of an Exec line may hold only quoted.
constexpr std::string_view kReservedExecCharacters = " \t\n\r\"'\\><~|&;$*?#()`";

// One argument of an Exec line, inside double quotes.
std::string quoted_argument(std::string_view argument) {
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// A value of type string in a desktop entry.
std::string string_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

utils::Result<fs::path> entry_path() {
    const auto config = paths::config_home();
    if (!config) return utils::fail(std::string(kNoHome));
    return *config / "autostart" / kEntryFileName;
}

utils::Result<fs::path> running_executable() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) return utils::fail(error.message());
    return path;
}

utils::Result<std::string> exec_value(std::string_view executable) {
    if (!utils::is_valid_utf8(executable)) return utils::fail("the path is not valid UTF-8");
    for (char c : executable) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F) {
            return utils::fail("the path holds a control character");
        }
    }
    // Quoted only when it must be: openers that read the entry themselves
    // (xdg-open without a desktop environment) take the first word as it is.
    if (executable.find_first_of(kReservedExecCharacters) != std::string_view::npos) {
        return string_value(quoted_argument(executable));
    }
    std::string plain;
    for (char c : executable) {
        plain += c;
        if (c == '%') plain += '%';
    }
    return string_value(plain);
}

std::string desktop_entry(std::string_view exec) {
    std::string entry = "[Desktop Entry]\nType=Application\nName=Tiloma\nExec=";
    entry += exec;
    entry += "\n";
    return entry;
}

utils::Result<void> enable_autostart(const utils::Result<fs::path>& executable) {
    spdlog::info("Enabling autostart");
    auto path = entry_path();
    if (!path) return std::move(path).take_error();
    if (!executable) return utils::fail("获取可执行文件路径失败: " + executable.error());
    auto exec = exec_value(executable->native());
    if (!exec) return utils::fail("获取可执行文件路径失败: " + exec.error());
    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) return utils::fail("创建 autostart 目录失败: " + error.message());
    if (auto written = utils::replace_file_private(*path, desktop_entry(*exec)); !written) {
        return utils::fail("写入 desktop 文件失败: " + written.error());
    }
    spdlog::info("Autostart enabled successfully via autostart desktop file");
    return {};
}

utils::Result<void> enable_autostart() { return enable_autostart(running_executable()); }

utils::Result<void> disable_autostart() {
    spdlog::info("Disabling autostart");
    auto path = entry_path();
    if (!path) return std::move(path).take_error();
    if (!anything_at(*path)) {
        spdlog::info("Autostart desktop file not found, nothing to disable");
        return {};
    }
    if (::unlink(path->c_str()) != 0) return utils::fail("删除 desktop 文件失败: " + system_error_text(errno));
    spdlog::info("Autostart disabled successfully via autostart desktop file removal");
    return {};
}

utils::Result<bool> is_autostart_enabled() {
    auto path = entry_path();
    if (!path) return std::move(path).take_error();
    return anything_at(*path);
}

}  // namespace autostart
