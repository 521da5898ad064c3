#pragma once
// The log settings commands: the file log's level, the pages' own log
// lines, and showing or opening the logs and models folders. Each runs on
// the main thread; log lines carry the target "log_settings".

#include <string>
#include <string_view>

#include "json/codec.h"
#include "process/runner.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace log_settings {

inline constexpr std::string_view kTarget = "log_settings";

struct LogFromFrontendArgs {
    std::string level;
    std::string message;
};

struct SetLogLevelArgs {
    std::string level;
};

// At level when it is exactly "trace", "debug", "info", "warn" or "error";
// otherwise at Info as "[<level>] <message>".
void log_from_frontend(std::string_view level, std::string_view message);

// Sets FILE_LOG_LEVEL and stores level, as given, as logLevel in the shared
// settings and, when config.json exists, in that file: under the settings
// lock, every other key kept, keys sorted, replaced crash-safely. Fails with
// "Invalid log level: …" (nothing changed), the User Data folder's error,
// "Failed to lock config: …", "Failed to read config: …" (also for a file
// that is not a JSON object, which is left as it is) or "Failed to write
// config: …"; the level stays changed after any failure but the first.
utils::Result<void> set_log_level(config::AppServices& services, std::string_view level);

// The lower-case name of FILE_LOG_LEVEL.
std::string get_log_level();

// Start the folder opener on the folder (created when missing) without
// waiting for it. Fail with the folder's error or "Failed to open models
// directory: …" / "Failed to open log directory: …".
utils::Result<void> open_models_dir(process::ProcessRunner& runner);
utils::Result<void> open_log_dir(process::ProcessRunner& runner);

// The folder's path as text (invalid UTF-8 replaced), created when missing.
utils::Result<std::string> get_models_dir_path();
utils::Result<std::string> get_log_dir_path();

}  // namespace log_settings

template <>
struct json::Record<log_settings::LogFromFrontendArgs> {
    using T = log_settings::LogFromFrontendArgs;
    static constexpr std::string_view expecting = "struct LogFromFrontendArgs";
    static constexpr auto fields = std::tuple{
        json::field("level", &T::level),
        json::field("message", &T::message),
    };
};

template <>
struct json::Record<log_settings::SetLogLevelArgs> {
    using T = log_settings::SetLogLevelArgs;
    static constexpr std::string_view expecting = "struct SetLogLevelArgs";
    static constexpr auto fields = std::tuple{
        json::field("level", &T::level),
    };
};
