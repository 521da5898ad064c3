#pragma once
// The process's logging on spdlog: one logger per module path, all sharing
// two outputs, so every record carries its module as its target.
//
//   console (standard output): passes what the ConsoleFilter admits;
//   file (logs/tiloma.log):    passes records at least as severe as
//                              log_settings::FILE_LOG_LEVEL at that moment;
//                              before a write would take a non-empty file
//                              past kMaxLogFileBytes the file is deleted and
//                              begun anew, so only the current file exists.
//
// Records of the default logger carry the root target, "tiloma".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

#include "logging/console_filter.h"
#include "logging/log_settings.h"
#include "utils/result.h"

namespace logging {

inline constexpr std::string_view kRootTarget = "tiloma";
inline constexpr std::string_view kLogFileName = "tiloma.log";
inline constexpr std::uint64_t kMaxLogFileBytes = 500'000;

// The spdlog level of the same name.
spdlog::level::level_enum spdlog_level(log_settings::LogLevel level);

// The logger of a module path ("audio::capture"), made from the default
// logger's outputs the first time it is asked for.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// The file output, appending to path (created when missing). Fails with
// "Failed to open log file: …".
utils::Result<std::shared_ptr<spdlog::sinks::sink>> make_file_sink(const std::filesystem::path& path,
                                                                   std::uint64_t max_bytes = kMaxLogFileBytes);

// Passes the records that filter admits on to output.
std::shared_ptr<spdlog::sinks::sink> make_console_sink(ConsoleFilter filter,
                                                       std::shared_ptr<spdlog::sinks::sink> output);

// Makes the root logger over console and file the default logger, lets
// every record through to the outputs (level trace) and points every logger
// made so far at the same outputs. Call before other threads log.
void install(std::shared_ptr<spdlog::sinks::sink> console, std::shared_ptr<spdlog::sinks::sink> file);

// As above with standard output and tiloma.log in paths::logs_dir. Fails
// with "Failed to get logs directory: …" or the file output's error.
utils::Result<void> install(ConsoleFilter filter);

// As above without the file output (when no logs folder can be had).
void install_console_only(ConsoleFilter filter);

}  // namespace logging
