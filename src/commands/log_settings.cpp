#include "commands/log_settings.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/settings.h"
#include "json/value.h"
#include "json/write.h"
#include "logging/log_settings.h"
#include "logging/logging.h"
#include "paths/paths.h"
#include "tonvera/text.h"
#include "utils/file.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace log_settings {
namespace {

std::shared_ptr<spdlog::logger> target_logger() { return logging::logger(kTarget); }

// config.json with logLevel set to level; every other member kept.
utils::Result<std::string> with_log_level(std::string_view text, std::string_view level) {
    if (!utils::is_valid_utf8(text)) return utils::fail("stream did not contain valid UTF-8");
    auto document = json::parse(text);
    if (!document) return std::move(document).take_error();
    if (!document->is_object()) return json::invalid_type(*document, "a JSON object");
    // Appended last: of repeated keys sort_keys keeps the last.
    document->as_object().push_back(json::Member{"logLevel", json::Value(level), {}});
    return json::write_pretty(json::sort_keys(std::move(*document)));
}

utils::Result<void> open_folder(process::ProcessRunner& runner, const utils::Result<fs::path>& folder,
                                std::string_view failure) {
    if (!folder) return utils::fail(folder.error());
    if (auto started = runner.spawn(std::string(process::kFolderOpener), {folder->string()}); !started) {
        return utils::fail(fmt::format("{}: {}", failure, started.error()));
    }
    return {};
}

utils::Result<std::string> folder_text(const utils::Result<fs::path>& folder) {
    if (!folder) return utils::fail(folder.error());
    return tonvera::text::from_utf8_lossy(folder->native());
}

}  // namespace

void log_from_frontend(std::string_view level, std::string_view message) {
    const std::optional<LogLevel> parsed = LogLevel::from_str(level);
    if (parsed && parsed->name() == level) {
        target_logger()->log(logging::spdlog_level(*parsed), spdlog::string_view_t(message.data(), message.size()));
        return;
    }
    target_logger()->info("[{}] {}", level, message);
}

utils::Result<void> set_log_level(config::AppServices& services, std::string_view level) {
    const std::optional<LogLevel> parsed = LogLevel::from_str(level);
    if (!parsed) return utils::fail(fmt::format("Invalid log level: {}", level));
    FILE_LOG_LEVEL.store(*parsed, std::memory_order_relaxed);
    target_logger()->info("[set_log_level] Log level changed to: {}", parsed->display_name());

    auto file = config::config_path();
    if (!file) return std::move(file).take_error();
    // Held across the file's rewrite, as save_config holds it, so the two
    // never interleave.
    auto settings = services.settings->lock("config");
    if (!settings) return std::move(settings).take_error();
    (*settings)->log_level = std::string(level);

    struct stat info{};
    if (::stat(file->c_str(), &info) != 0) return {};
    auto text = utils::read_file(*file);
    if (!text) return utils::fail("Failed to read config: " + text.error());
    auto rewritten = with_log_level(*text, level);
    if (!rewritten) return utils::fail("Failed to read config: " + rewritten.error());
    if (auto written = utils::replace_file_private(*file, *rewritten); !written) {
        return utils::fail("Failed to write config: " + written.error());
    }
    return {};
}

std::string get_log_level() { return std::string(FILE_LOG_LEVEL.load(std::memory_order_relaxed).name()); }

utils::Result<void> open_models_dir(process::ProcessRunner& runner) {
    return open_folder(runner, paths::models_dir(), "Failed to open models directory");
}

utils::Result<void> open_log_dir(process::ProcessRunner& runner) {
    return open_folder(runner, paths::logs_dir(), "Failed to open log directory");
}

utils::Result<std::string> get_models_dir_path() { return folder_text(paths::models_dir()); }

utils::Result<std::string> get_log_dir_path() { return folder_text(paths::logs_dir()); }

}  // namespace log_settings
