#include "llm/provider_models_cache.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "utils/file.h"

namespace llm::provider_models_cache {
namespace {

namespace chr = std::chrono;

// The digits of text[at, at + count) as a number; none unless all are digits.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool is_at(std::string_view text, std::size_t at, char wanted) { return at < text.size() && text[at] == wanted; }

std::mutex& store_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string format_rfc3339(UtcTime time) {
    const auto day = chr::floor<chr::days>(time);
    const chr::year_month_day date{day};
    const chr::hh_mm_ss clock{chr::floor<chr::seconds>(time - day)};
    const auto nanos = (time - chr::floor<chr::seconds>(time)).count();
    std::string fraction;
    if (nanos % 1'000'000 == 0) {
        if (nanos != 0) fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        fraction = fmt::format(".{:06}", nanos / 1'000);
    } else {
        fraction = fmt::format(".{:09}", nanos);
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), fraction);
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (!is_at(text, 4, '-') || !is_at(text, 7, '-') || !(is_at(text, 10, 'T') || is_at(text, 10, 't')) ||
        !is_at(text, 13, ':') || !is_at(text, 16, ':')) {
        return std::nullopt;
    }
    const chr::year_month_day date{chr::year{*year}, chr::month{static_cast<unsigned>(*month)},
                                   chr::day{static_cast<unsigned>(*day)}};
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (is_at(text, at, '.')) {
        ++at;
        std::size_t count = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++count) {
            if (count < 9) nanos = nanos * 10 + (text[at] - '0');
        }
        if (count == 0) return std::nullopt;
        for (; count < 9; ++count) nanos *= 10;
    }

    chr::minutes offset{0};
    if (is_at(text, at, 'Z') || is_at(text, at, 'z')) {
        ++at;
    } else if (is_at(text, at, '+') || is_at(text, at, '-')) {
        const auto offset_hours = digits(text, at + 1, 2);
        const auto offset_minutes = digits(text, at + 4, 2);
        if (!offset_hours || !offset_minutes || !is_at(text, at + 3, ':') || *offset_hours > 23 ||
            *offset_minutes > 59) {
            return std::nullopt;
        }
        offset = chr::hours{*offset_hours} + chr::minutes{*offset_minutes};
        if (text[at] == '-') offset = -offset;
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;

    return chr::sys_days{date} + chr::hours{*hour} + chr::minutes{*minute} + chr::seconds{*second} +
           chr::nanoseconds{nanos} - offset;
}

std::filesystem::path ProviderModelsCache::file_in(const std::filesystem::path& data_dir) {
    return data_dir / "tiloma" / kCacheFileName;
}

ProviderModelsCache ProviderModelsCache::load(const std::filesystem::path& data_dir) {
    auto text = ::utils::read_file(file_in(data_dir));
    if (!text) return {};
    auto cache = json::from_text<ProviderModelsCache>(*text);
    if (!cache) return {};
    return std::move(*cache);
}

void ProviderModelsCache::update(const std::string& provider_id, std::vector<std::string> models, UtcTime now) {
    entries.insert_or_assign(provider_id, ProviderModelsCacheEntry{std::move(models), now});
}

::utils::Result<void> ProviderModelsCache::save(const std::filesystem::path& data_dir) const {
    const std::filesystem::path file = file_in(data_dir);
    const std::string text = json::to_pretty(*this);
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return ::utils::fail("创建目录失败: " + error.message());
    if (auto written = ::utils::replace_file_private(file, text); !written) {
        return ::utils::fail("写入文件失败: " + written.error());
    }
    return {};
}

std::optional<std::vector<std::string>> ProviderModelsCache::get_models(std::string_view provider_id) const {
    const auto found = entries.find(std::string(provider_id));
    if (found == entries.end()) return std::nullopt;
    return found->second.models;
}

::utils::Result<void> store_models(const std::filesystem::path& data_dir, const std::string& provider_id,
                                   std::vector<std::string> models, UtcTime now) {
    std::lock_guard lock(store_mutex());
    ProviderModelsCache cache = ProviderModelsCache::load(data_dir);
    cache.update(provider_id, std::move(models), now);
    return cache.save(data_dir);
}

}  // namespace llm::provider_models_cache

utils::Result<llm::provider_models_cache::UtcTime> json::Codec<llm::provider_models_cache::UtcTime>::read(
    const Value& value) {
    constexpr std::string_view kExpected = "an RFC 3339 formatted date and time string";
    if (!value.is_string()) return invalid_type(value, kExpected);
    auto time = llm::provider_models_cache::parse_rfc3339(value.as_string());
    if (!time) return invalid_value(value, kExpected);
    return *time;
}

json::Value json::Codec<llm::provider_models_cache::UtcTime>::write(llm::provider_models_cache::UtcTime time) {
    return Value(llm::provider_models_cache::format_rfc3339(time));
}
