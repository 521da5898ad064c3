/*
 * Finds the folder the cloud files live in and keeps one cached copy of the settings in front of
 * their file. init has to come first: it resolves the folder data_file builds paths from, and a
 * get before it would cache the defaults without reaching the file. get then answers from the
 * cache, while save writes the file and replaces the cache after that. cells_mutex guards the
 * handle and folder, CACHE.mutex the settings, and no function here holds both.
 */
#include "cloud_settings/settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "cloud_settings/unreadable_file.h"
#include "llm/config/catalogue.h"
#include "utils/file.h"
#include "utils/text.h"

namespace commands::tiloma_settings {
namespace {

constexpr std::string_view kTarget = "commands::tiloma_settings";

// APP and DATA_DIR: written once by init, read by every data_file call.
std::mutex cells_mutex;
std::optional<AppLink> APP;
std::optional<std::filesystem::path> DATA_DIR;

struct Cache {
    std::mutex mutex;
    std::optional<TilomaSettings> settings;
    // The file that failed to read at load, set aside by the next save.
    UnreadableFile unreadable{std::string(kTarget), "settings"};
};
Cache CACHE;

// The loaded record, or none when the file is missing or unreadable;
// unreadable names a file that exists but could not be used.
std::optional<TilomaSettings> load(std::optional<std::filesystem::path>& unreadable) {
    auto path = data_file(kSettingsFile);
    if (!path) return std::nullopt;
    bool failed = false;
    auto text = read_existing(*path, failed);
    std::optional<TilomaSettings> settings;
    if (text) {
        auto read = json::from_text<TilomaSettings>(*text);
        if (read) settings = std::move(*read);
        // Text that does not parse counts as unreadable just like text that could not be read. A
        // missing file leaves failed false, so the next save has nothing to set aside.
        failed = !read;
    }
    if (failed) unreadable = *path;
    return settings;
}

// The data folder with its missing parents; the folder itself owner-only
// (the event log beside the settings holds dictated text).
void make_private_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    ::chmod(folder.c_str(), S_IRWXU);
}

}  // namespace

std::string_view default_api_base() { return llm::config::default_cloud_api_base(); }

// After init has resolved the folder this is a plain join. If the lookup failed there, each call
// asks the shell again and does not keep the answer.
utils::Result<std::filesystem::path> data_file(std::string_view name) {
    std::optional<AppLink> app;
    {
        const std::lock_guard lock(cells_mutex);
        if (DATA_DIR) return *DATA_DIR / name;
        // Copied so that the shell's lookup below runs without the lock.
        app = APP;
    }
    if (!app || !app->app_data_dir) return utils::fail(std::string(kNotInitialised));
    auto folder = app->app_data_dir();
    if (!folder) return std::move(folder).take_error();
    return *folder / name;
}

utils::Result<void> write_private(const std::filesystem::path& path, std::string_view bytes) {
    return utils::replace_file_private(path, bytes);
}

TilomaSettings get() {
    {
        const std::lock_guard lock(CACHE.mutex);
        if (CACHE.settings) return *CACHE.settings;
    }
    std::optional<std::filesystem::path> unreadable;
    TilomaSettings settings = load(unreadable).value_or(TilomaSettings{});
    const std::lock_guard lock(CACHE.mutex);
    CACHE.settings = settings;
    if (unreadable) CACHE.unreadable.mark(*unreadable);
    return settings;
}

utils::Result<void> save(const TilomaSettings& settings) {
    auto path = data_file(kSettingsFile);
    if (!path) return std::move(path).take_error();
    {
        const std::lock_guard lock(CACHE.mutex);
        // A failed rename ends the save here, before the write could replace content the user may
        // still want.
        if (auto aside = CACHE.unreadable.set_aside(*path); !aside) return aside;
    }
    if (auto written = utils::write_file(*path, json::to_pretty(settings)); !written) return written;
    const std::lock_guard lock(CACHE.mutex);
    CACHE.settings = settings;
    return {};
}

void init(AppLink app) {
    std::optional<std::filesystem::path> folder;
    {
        const std::lock_guard lock(cells_mutex);
        // A later call keeps the first handle. It looks the folder up again only if none was
        // resolved before, so folder stays empty, and the creation below is skipped, once DATA_DIR
        // is set.
        if (!APP) APP = app;
        if (!DATA_DIR && APP->app_data_dir) {
            if (auto resolved = APP->app_data_dir()) folder = *resolved;
            if (folder) DATA_DIR = *folder;
        }
    }
    // Done before the settings are loaded and saved, so that the folder is set up by the time the
    // install id is written.
    if (folder) make_private_folder(*folder);
    TilomaSettings settings = get();
    if (settings.install_id.empty()) {
        // Saved at once so that the next start reads the same id back. If the save fails the cache
        // keeps the empty id, and the next init generates another.
        settings.install_id = new_id();
        (void)save(settings);
    }
}

std::optional<AppLink> app() {
    const std::lock_guard lock(cells_mutex);
    return APP;
}

std::string api_base() {
    std::string_view base;
    const char* variable = std::getenv("TILOMA_API_BASE");
    // A value that is not valid UTF-8 is treated as if the variable were unset.
    if (variable != nullptr && utils::is_valid_utf8(variable)) base = utils::trim_whitespace(variable);
    // Declared outside the block because base is a view into it, and must stay valid until the
    // return copies the text.
    std::string stored;
    if (base.empty()) {
        stored = get().cloud.api_base;
        base = utils::trim_whitespace(stored);
    }
    // Reached with an empty base only when both the variable and the stored value are blank. The
    // loop below then strips every trailing slash: "host/v1//" becomes "host/v1".
    if (base.empty()) base = utils::trim_whitespace(default_api_base());
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base);
}

namespace detail {

void reset() {
    {
        const std::lock_guard lock(cells_mutex);
        APP.reset();
        DATA_DIR.reset();
    }
    const std::lock_guard lock(CACHE.mutex);
    CACHE.settings.reset();
    CACHE.unreadable.clear();
}

}  // namespace detail

}  // namespace commands::tiloma_settings
