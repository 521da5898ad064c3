#include "updater/check.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "http/request.h"
#include "json/write.h"
#include "paths/paths.h"
#include "updater/build_settings.h"
#include "utils/file.h"
#include "utils/log_target.h"
#include "utils/text.h"

namespace updater {

namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::log_target(kTarget); }

bool is_blank(std::string_view text) { return utils::trim_whitespace(text).empty(); }

// The value of the last member of that key (a repeated key keeps its last
// value), or null.
const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const json::Value* found = nullptr;
    for (const json::Member& entry : object.as_object()) {
        if (entry.key == key) found = &entry.value;
    }
    return found;
}

const std::string* text_member(const json::Value& object, std::string_view key) {
    const json::Value* value = member(object, key);
    return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// A piece of the numeric core: an optional "+" and decimal digits that fit
// in 32 bits.
std::optional<std::uint32_t> version_number(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return number;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

struct ParsedVersion {
    std::vector<std::uint32_t> core;
    // The identifiers after the first "-" (build metadata after "+" left
    // out); empty for a release.
    std::vector<std::string_view> pre_release;
};

ParsedVersion parse_version(std::string_view text) {
    ParsedVersion parsed;
    const std::size_t dash = text.find('-');
    for (const std::string_view piece : split(text.substr(0, dash), '.')) {
        if (const auto number = version_number(piece)) parsed.core.push_back(*number);
    }
    if (dash != std::string_view::npos) {
        std::string_view pre = text.substr(dash + 1);
        pre = pre.substr(0, pre.find('+'));
        parsed.pre_release = split(pre, '.');
    }
    return parsed;
}

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Pre-release precedence: identifier by identifier, numbers numerically and
// below words, words in byte order; a shorter list that is a prefix is older.
int compare_pre_release(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool a_number = all_digits(a[i]);
        const bool b_number = all_digits(b[i]);
        if (a_number && b_number) {
            const std::string_view x = a[i].substr(std::min(a[i].find_first_not_of('0'), a[i].size() - 1));
            const std::string_view y = b[i].substr(std::min(b[i].find_first_not_of('0'), b[i].size() - 1));
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (x != y) return x < y ? -1 : 1;
        } else if (a_number != b_number) {
            return a_number ? -1 : 1;
        } else if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

utils::Result<std::filesystem::path> state_path() { return paths::resolve_path(kStateFile); }

}  // namespace

std::string update_api_base() {
    if (const char* variable = std::getenv("TILOMA_API_BASE"); variable != nullptr && !is_blank(variable)) {
        std::string_view base = utils::trim_whitespace(variable);
        while (base.ends_with('/')) base.remove_suffix(1);
        return std::string(base);
    }
    return std::string(builtin_update_api_base());
}

std::string update_endpoint(std::string_view current_version) {
    const char* candidate = std::getenv("TILOMA_UPDATE_URL");
    if (candidate == nullptr) candidate = std::getenv("MURVANE_UPDATE_URL");
    if (candidate != nullptr && !is_blank(candidate)) return candidate;
    return fmt::format("{}/v1/updates/{}/{}/{}", update_api_base(), kUpdateTarget, kUpdateArch, current_version);
}

bool is_newer_version(std::string_view current, std::string_view offered) {
    const ParsedVersion a = parse_version(current);
    const ParsedVersion b = parse_version(offered);
    const std::size_t places = std::max(a.core.size(), b.core.size());
    for (std::size_t i = 0; i < places; ++i) {
        const std::uint32_t x = i < a.core.size() ? a.core[i] : 0;
        const std::uint32_t y = i < b.core.size() ? b.core[i] : 0;
        if (x != y) return y > x;
    }
    // Same numeric core: a release is newer than its pre-releases.
    if (a.pre_release.empty() || b.pre_release.empty()) return !a.pre_release.empty() && b.pre_release.empty();
    return compare_pre_release(a.pre_release, b.pre_release) < 0;
}

utils::Result<std::optional<UpdateInfo>> parse_update_response(const json::Value& answer,
                                                               std::string_view current_version) {
    const std::string* raw_version = text_member(answer, "version");
    if (raw_version == nullptr) return utils::fail("update response has no version");
    std::string_view version = *raw_version;
    while (version.starts_with('v')) version.remove_prefix(1);
    if (!is_newer_version(current_version, version)) return std::optional<UpdateInfo>();

    UpdateInfo info;
    info.version = std::string(version);
    info.current_version = std::string(current_version);
    const json::Value* date = member(answer, "pub_date");
    if (date == nullptr) date = member(answer, "date");
    info.date = date != nullptr && date->is_string() ? date->as_string() : std::string();
    if (const std::string* notes = text_member(answer, "notes")) info.notes = *notes;

    const std::string* url = text_member(answer, "url");
    const std::string* signature = text_member(answer, "signature");
    if (url == nullptr || signature == nullptr) {
        const json::Value* platforms = member(answer, "platforms");
        const json::Value* entry = platforms != nullptr ? member(*platforms, kPlatformKey) : nullptr;
        if (entry == nullptr) return utils::fail(fmt::format("Platform {} not found in update response", kPlatformKey));
        url = text_member(*entry, "url");
        if (url == nullptr) return utils::fail("platform entry has no url");
        signature = text_member(*entry, "signature");
        if (signature == nullptr) return utils::fail("platform entry has no signature");
    }
    info.url = *url;
    info.signature = *signature;
    return std::optional<UpdateInfo>(std::move(info));
}

std::string get_today_date_string() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[16] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

utils::Result<UpdateState> load_update_state() {
    auto path = state_path();
    if (!path) return std::move(path).take_error();
    std::error_code error;
    if (!std::filesystem::exists(*path, error) && !error) return UpdateState{};
    auto text = utils::read_file(*path);
    if (!text) return utils::fail(fmt::format("Failed to read update state: {}", text.error()));
    auto state = json::from_text<UpdateState>(*text);
    if (!state) return utils::fail(fmt::format("Failed to parse update state: {}", state.error()));
    return state;
}

utils::Result<void> save_update_state(const UpdateState& state) {
    auto path = state_path();
    if (!path) return std::move(path).take_error();
    std::error_code error;
    std::filesystem::create_directories(path->parent_path(), error);
    if (error) return utils::fail(fmt::format("Failed to create directory: {}", error.message()));
    const std::string text = json::to_pretty(state);
    if (auto written = utils::replace_file_private(*path, text); !written) {
        return utils::fail(fmt::format("Failed to write update state: {}", written.error()));
    }
    return {};
}

utils::Result<std::uint32_t> increment_remind_count(std::string_view today) {
    auto loaded = load_update_state();
    UpdateState state = loaded ? std::move(*loaded) : UpdateState{};
    if (state.last_check_date != today) {
        state.last_check_date = std::string(today);
        state.remind_count_today = 1;
    } else if (state.remind_count_today < UINT32_MAX) {
        ++state.remind_count_today;
    }
    if (auto saved = save_update_state(state); !saved) return std::move(saved).take_error();
    return state.remind_count_today;
}

utils::Result<void> reset_remind_count() {
    auto loaded = load_update_state();
    UpdateState state = loaded ? std::move(*loaded) : UpdateState{};
    state.remind_count_today = 0;
    return save_update_state(state);
}

utils::Result<std::optional<UpdateInfo>> check_for_updates(const std::optional<std::string>& language,
                                                           std::string_view today) {
    const auto log = logger();
    log->info("[UpdaterV2] Checking for updates... language={}", language ? *language : std::string("None"));
    const std::string current(app_version());
    const std::string url = update_endpoint(current);
    log->info("[UpdaterV2] Update endpoint: {}", url);

    http::Request request{.url = url,
                          .headers = {{"User-Agent", std::string(kUserAgent)}},
                          .timeout = std::chrono::seconds(15),
                          .follow_redirects = true,
                          .max_body_bytes = kMaxResponseBytes};
    auto response = http::send(request);
    if (!response) return utils::fail(fmt::format("Failed to reach update server: {}", response.error()));

    auto loaded = load_update_state();
    UpdateState state = loaded ? std::move(*loaded) : UpdateState{};
    // The reminder count belongs to the day in lastCheckDate.
    if (state.last_check_date != today) state.remind_count_today = 0;
    state.last_check_date = std::string(today);

    std::optional<UpdateInfo> offer;
    if (response->status == 204) {
        log->info("[UpdaterV2] Already on latest version");
    } else if (response->success()) {
        if (response->body_error) {
            return utils::fail(fmt::format("Failed to parse update response: {}", *response->body_error));
        }
        auto answer = json::parse(response->body);
        if (!answer) return utils::fail(fmt::format("Failed to parse update response: {}", answer.error()));
        auto parsed = parse_update_response(*answer, current);
        if (!parsed) return std::move(parsed).take_error();
        offer = std::move(*parsed);
        if (offer) {
            state.last_version_checked = offer->version;
            log->info("[UpdaterV2] Update available: {} -> {} ({})", current, offer->version, offer->url);
        } else {
            log->info("[UpdaterV2] Already on latest version");
        }
    } else {
        return utils::fail(fmt::format("HTTP error from update server: {}", response->status_text()));
    }
    if (auto saved = save_update_state(state); !saved) return std::move(saved).take_error();
    return offer;
}

}  // namespace updater
