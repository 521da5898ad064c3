#pragma once
// What the updater's commands work with besides the event sink: where the
// signing key and today's date come from, the installed program, the
// wait and the unpacking limits. The defaults are the running
// application's; tests set their own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "downloads/extract.h"

namespace updater {

// Asks the application to end with the exit code (the shell's orderly
// exit); returns at once.
using ExitApplication = std::function<void(int exit_code)>;

// The same orderly exit, after which the program file is started again
// once the run has let go of the instance lock; returns at once.
using RestartApplication = std::function<void()>;

struct UpdaterSettings {
    // The signing key, read at every signature check; none: not configured.
    std::function<std::optional<std::string>()> pubkey;
    // Today's local date, "%Y-%m-%d".
    std::function<std::string()> today;
    // The program an installation replaces; none: the running executable.
    std::optional<std::filesystem::path> executable;
    std::chrono::seconds download_timeout{600};
    // After the models are released, before the application ends.
    std::chrono::milliseconds release_wait{100};
    utils::downloader::ExtractLimits extract_limits{};
    // The largest archive a download takes; it is held in memory whole.
    std::uint64_t max_download_bytes = std::uint64_t{1} << 30;
};

// configured_pubkey, get_today_date_string and the running executable.
UpdaterSettings default_settings();

}  // namespace updater
