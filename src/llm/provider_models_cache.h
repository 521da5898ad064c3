#pragma once
// The last model list fetched from each language-model provider, kept in
// <per-application data folder>/tiloma/llm_provider_models.json:
//   {"openai": {"models": ["gpt-4o"], "updated_at": "2025-03-01T08:15:42.123Z"}}
// Entries never expire; only a new refresh of a provider replaces its list.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.h"
#include "utils/result.h"

namespace llm::provider_models_cache {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC with "Z" and 0, 3, 6 or 9 fraction digits, as few as
// the value needs: 2025-03-01T08:15:42Z, 2025-03-01T08:15:42.120Z.
std::string format_rfc3339(UtcTime time);

// Any RFC 3339 date and time ("T" or "t", "Z", "z" or an offset ±hh:mm,
// up to 9 fraction digits) as a UTC time; none when the text is not one.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

struct ProviderModelsCacheEntry {
    std::vector<std::string> models;
    UtcTime updated_at{};

    bool operator==(const ProviderModelsCacheEntry&) const = default;
};

// The file name under <data folder>/tiloma.
inline constexpr std::string_view kCacheFileName = "llm_provider_models.json";

struct ProviderModelsCache {
    std::map<std::string, ProviderModelsCacheEntry> entries;  // by provider id

    // <data_dir>/tiloma/llm_provider_models.json
    static std::filesystem::path file_in(const std::filesystem::path& data_dir);

    // The cache stored under data_dir; empty when the file is missing,
    // unreadable or not wholly of the cache's form. Never fails.
    static ProviderModelsCache load(const std::filesystem::path& data_dir);

    // Sets the provider's entry to models, stamped with now.
    void update(const std::string& provider_id, std::vector<std::string> models,
                UtcTime now = std::chrono::system_clock::now());

    // Replaces the file whole (owner-only, through a temporary file), creating
    // its folder first. Fails with "创建目录失败: …" or "写入文件失败: …";
    // the earlier file then stays as it was.
    ::utils::Result<void> save(const std::filesystem::path& data_dir) const;

    // A copy of the provider's list (exact id), or none.
    std::optional<std::vector<std::string>> get_models(std::string_view provider_id) const;
};

// Load, update and save of one provider's entry under a process-wide lock,
// so refreshes that overlap keep each other's entries. Fails as save does.
::utils::Result<void> store_models(const std::filesystem::path& data_dir, const std::string& provider_id,
                                   std::vector<std::string> models, UtcTime now = std::chrono::system_clock::now());

}  // namespace llm::provider_models_cache

template <>
struct json::Codec<llm::provider_models_cache::UtcTime> {
    static utils::Result<llm::provider_models_cache::UtcTime> read(const Value& value);
    static Value write(llm::provider_models_cache::UtcTime time);
};

template <>
struct json::Record<llm::provider_models_cache::ProviderModelsCacheEntry> {
    using T = llm::provider_models_cache::ProviderModelsCacheEntry;
    static constexpr std::string_view expecting = "struct ProviderModelsCacheEntry";
    static constexpr auto fields = std::tuple{
        json::field("models", &T::models),
        json::field("updated_at", &T::updated_at),
    };
};

// Written flattened: the provider ids are the top-level keys.
template <>
struct json::Codec<llm::provider_models_cache::ProviderModelsCache> {
    using Cache = llm::provider_models_cache::ProviderModelsCache;
    static utils::Result<Cache> read(const Value& value) {
        auto entries = Codec<decltype(Cache::entries)>::read(value);
        if (!entries) return std::move(entries).take_error();
        return Cache{std::move(*entries)};
    }
    static Value write(const Cache& cache) { return Codec<decltype(Cache::entries)>::write(cache.entries); }
};
