#pragma once
// The cloud features' switches (tiloma-settings.json) and the helpers every
// cloud and memory module shares: the data folder and its files, the
// owner-only write, identifiers and the cloud API base.
//
// Process-wide state, created once: APP and DATA_DIR (set by init, at most
// once each) and CACHE (the settings, loaded by the first get). init runs
// on the main thread during setup; get, data_file, api_base and new_id may
// be called from any thread; save only from the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "events/event_sink.h"
#include "json/codec.h"
#include "utils/result.h"

namespace commands::tiloma_settings {

inline constexpr std::string_view kSettingsFile = "tiloma-settings.json";
inline constexpr std::string_view kNotInitialised = "app data dir not initialised";
inline constexpr std::uint32_t kMinReviewLongThreshold = 20;
inline constexpr std::uint32_t kMaxReviewLongThreshold = 100000;

// The built-in cloud API base: https, host only, no trailing "/".
std::string_view default_api_base();

struct CloudSettings {
    std::string api_base = std::string(default_api_base());

    bool operator==(const CloudSettings&) const = default;
};

struct TilomaSettings {
    bool review_before_paste = false;
    bool review_long_enabled = false;
    std::uint32_t review_long_threshold = 200;  // characters
    bool auto_approve_terms = false;
    bool classify_memory = true;
    bool telemetry_enabled = true;
    bool memory_sync_enabled = false;
    CloudSettings cloud = {};
    std::string install_id = {};  // empty until init gives one

    bool operator==(const TilomaSettings&) const = default;
};

// What the settings keep of the application handle.
struct AppLink {
    // Where events go; null: they are dropped.
    std::shared_ptr<events::EventSink> events;
    // The shell's per-application data folder; not created by the lookup.
    std::function<utils::Result<std::filesystem::path>()> app_data_dir;
};

// The path of a file in the data folder (which need not exist yet); fails
// with kNotInitialised before init, or with the shell's lookup error.
utils::Result<std::filesystem::path> data_file(std::string_view name);

// Replaces the file whole with an owner-only (0600) one: a temporary file
// renamed over it, so a failed write leaves the old content.
utils::Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);

// The current settings (a copy). The first call reads the file; a missing or
// unreadable file gives the defaults with an empty installId.
TilomaSettings get();

// Writes the file (pretty JSON, every key) and then the cache; on failure
// the cache keeps the old record. A file that failed to read is first
// renamed aside (".unreadable-<ms>") with a warning.
utils::Result<void> save(const TilomaSettings& settings);

// Setup step: keeps the handle, creates the data folder (mode 0700), loads
// the settings and gives them an installId when they have none.
void init(AppLink app);

// The handle kept by init; none before it.
std::optional<AppLink> app();

// A random version-4 UUID in lower-case text (36 characters), from the
// system's cryptographic random source.
std::string new_id();

// TILOMA_API_BASE when not blank, else the stored cloud.apiBase when not
// blank, else the built-in base; trimmed and without trailing "/".
std::string api_base();

namespace detail {
// Forgets the handle, the folder and the cache, as at process start (tests).
void reset();
}  // namespace detail

}  // namespace commands::tiloma_settings

template <>
struct json::Record<commands::tiloma_settings::CloudSettings> {
    using T = commands::tiloma_settings::CloudSettings;
    static constexpr std::string_view expecting = "struct CloudSettings";
    static constexpr bool positional = false;
    static constexpr auto fields = std::tuple{
        json::field("apiBase", &T::api_base).or_else([] { return std::string(commands::tiloma_settings::default_api_base()); }),
    };
};

// Every key optional with its own default; every key written, in this order.
template <>
struct json::Record<commands::tiloma_settings::TilomaSettings> {
    using T = commands::tiloma_settings::TilomaSettings;
    static constexpr std::string_view expecting = "struct TilomaSettings";
    static constexpr bool positional = false;
    static constexpr auto fields = std::tuple{
        json::field("reviewBeforePaste", &T::review_before_paste).or_default(),
        json::field("reviewLongEnabled", &T::review_long_enabled).or_default(),
        json::field("reviewLongThreshold", &T::review_long_threshold).or_else([] { return std::uint32_t{200}; }),
        json::field("autoApproveTerms", &T::auto_approve_terms).or_default(),
        json::field("classifyMemory", &T::classify_memory).or_else([] { return true; }),
        json::field("telemetryEnabled", &T::telemetry_enabled).or_else([] { return true; }),
        json::field("memorySyncEnabled", &T::memory_sync_enabled).or_default(),
        json::field("cloud", &T::cloud).or_default(),
        json::field("installId", &T::install_id).or_default(),
    };
};
