#pragma once
// Asking the update service for a newer version, and the small state file
// update_state.json (last check, last version offered, reminders per day).
// Log lines carry the target "updater" and the tag "[UpdaterV2]".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.h"
#include "utils/result.h"

namespace updater {

inline constexpr std::string_view kTarget = "updater";
inline constexpr std::string_view kUserAgent = "tiloma-Updater";
// What the service is asked for: this build's system and processor.
inline constexpr std::string_view kUpdateTarget = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
inline constexpr std::string_view kStateFile = "update_state.json";
// The longest answer a check reads.
inline constexpr std::size_t kMaxResponseBytes = std::size_t{1} << 20;

// An offered update, for the page.
struct UpdateInfo {
    std::string version;  // leading "v" characters removed
    std::string current_version;
    std::string date;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;  // passed on unchanged to the download
};

struct UpdateState {
    std::string last_check_date;  // "%Y-%m-%d"; the day remind_count_today belongs to
    std::string last_version_checked;
    std::uint32_t remind_count_today = 0;
    std::optional<std::string> downloaded_file;  // carried through unchanged
    bool download_complete = false;              // carried through unchanged
};

// TILOMA_API_BASE trimmed and without trailing "/" when not blank, else
// the built-in base.
std::string update_api_base();

// The URL a check asks: TILOMA_UPDATE_URL, else MURVANE_UPDATE_URL, used
// exactly as set when it holds anything but white space (a blank first
// variable skips the second), else "<base>/v1/updates/linux/x86_64/<version>".
std::string update_endpoint(std::string_view current_version);

// Whether offered is newer than current. Both are split at "."; pieces that
// are not plain unsigned 32-bit decimals are dropped. The numeric places
// are compared first (missing places count as 0); when they are equal, a
// version with a pre-release part ("-beta.2" after the numeric core) is
// older than the one without.
bool is_newer_version(std::string_view current, std::string_view offered);

// The offer in a service answer, nothing when it offers no newer version,
// or an error text ("update response has no version", "Platform
// linux-x86_64 not found in update response", "platform entry has no url",
// "platform entry has no signature").
utils::Result<std::optional<UpdateInfo>> parse_update_response(const json::Value& answer,
                                                               std::string_view current_version);

// The current local date as "%Y-%m-%d".
std::string get_today_date_string();

// Through paths::resolve_path: the defaults when there is no file;
// "Failed to read update state: …" or "Failed to parse update state: …".
utils::Result<UpdateState> load_update_state();
// Pretty-printed, written whole and crash-safely; "Failed to create
// directory: …", "Failed to serialize update state: …" or "Failed to write
// update state: …".
utils::Result<void> save_update_state(const UpdateState& state);

// The reminder counter: a first reminder on a day other than
// lastCheckDate moves the date to today and counts 1; a load error counts
// from the defaults. The new count, or the save error.
utils::Result<std::uint32_t> increment_remind_count(std::string_view today);
utils::Result<void> reset_remind_count();

// One check: a GET of the endpoint (15 s in all), the state saved with
// today's date (a new day also restarts the reminder count) and the offer,
// null (204 or nothing newer) or an error text; on error the state file is
// left as it was. language is only logged.
utils::Result<std::optional<UpdateInfo>> check_for_updates(const std::optional<std::string>& language,
                                                           std::string_view today);

}  // namespace updater

template <>
struct json::Record<updater::UpdateInfo> {
    using T = updater::UpdateInfo;
    static constexpr std::string_view expecting = "struct UpdateInfo";
    static constexpr auto fields = std::tuple{
        json::field("version", &T::version),
        json::field("currentVersion", &T::current_version),
        json::field("date", &T::date),
        json::field("notes", &T::notes),
        json::field("url", &T::url),
        json::field("signature", &T::signature),
    };
};

template <>
struct json::Record<updater::UpdateState> {
    using T = updater::UpdateState;
    static constexpr std::string_view expecting = "struct UpdateState";
    static constexpr bool positional = false;
    static constexpr auto fields = std::tuple{
        json::field("lastCheckDate", &T::last_check_date),
        json::field("lastVersionChecked", &T::last_version_checked),
        json::field("remindCountToday", &T::remind_count_today),
        json::field("downloadedFile", &T::downloaded_file),
        json::field("downloadComplete", &T::download_complete),
    };
};
