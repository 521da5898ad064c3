// A temporary home for the memory features: the cloud data folder (set up
// as at start-up) and the User Data folder of config.json, with helpers to
// seed and read the memory store; header only.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud_settings/settings.h"
#include "dictionary/config.h"
#include "json/codec.h"
#include "memory/store.h"
#include "support/cloud_home.h"
#include "support/scoped_env.h"
#include "utils/file.h"

namespace test_support {

class MemoryHome {
public:
    MemoryHome() { cloud.init(); }

    std::filesystem::path user_data() const { return config_home_ / "tiloma" / "User Data"; }
    std::filesystem::path config_json() const { return user_data() / "config.json"; }

    // The user dictionary config.json holds; none when the file is missing
    // or not a settings record.
    std::optional<dictionary::config::UserDictionary> stored_dictionary() const {
        auto text = utils::read_file(config_json());
        if (!text) return std::nullopt;
        auto value = json::parse(*text);
        if (!value || !value->is_object()) return std::nullopt;
        for (const json::Member& member : value->as_object()) {
            if (member.key != "userDictionary") continue;
            auto dictionary = json::from_value<dictionary::config::UserDictionary>(member.value);
            if (dictionary) return *dictionary;
        }
        return std::nullopt;
    }

    unsigned config_mode() const {
        struct stat info{};
        if (::stat(config_json().c_str(), &info) != 0) return 0;
        return info.st_mode & 0777;
    }

    static void set_auto_approve(bool on) {
        auto settings = commands::tiloma_settings::get();
        settings.auto_approve_terms = on;
        (void)commands::tiloma_settings::save(settings);
    }

    // Replaces the store's items and saves them.
    static void seed(std::vector<commands::tiloma_memory::MemoryItem> items) {
        (void)commands::tiloma_memory::with_store([&](commands::tiloma_memory::MemoryStore& store) {
            store.items = std::move(items);
            return commands::tiloma_memory::save_to_disk(store);
        });
    }

    // The items held in memory now.
    static std::vector<commands::tiloma_memory::MemoryItem> items() {
        auto held = commands::tiloma_memory::with_store(
            [](commands::tiloma_memory::MemoryStore& store) -> utils::Result<std::vector<commands::tiloma_memory::MemoryItem>> {
                return store.items;
            });
        return held ? *held : std::vector<commands::tiloma_memory::MemoryItem>{};
    }

    // The items of tiloma-memory.json; none when it does not read.
    std::vector<commands::tiloma_memory::MemoryItem> saved_items() const {
        auto store = json::from_text<commands::tiloma_memory::MemoryStore>(cloud.read("tiloma-memory.json"));
        return store ? store->items : std::vector<commands::tiloma_memory::MemoryItem>{};
    }

    CloudHome cloud;

private:
    std::filesystem::path config_home_ = std::filesystem::path(temp_dir()) / "config";
    ScopedEnv xdg_config_{"XDG_CONFIG_HOME", config_home_.c_str()};
};

// text written times over.
inline std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// A term item of the store.
inline commands::tiloma_memory::MemoryItem term_item(std::string text, std::string status,
                                                      std::vector<std::string> aliases = {}, bool deleted = false) {
    return {.id = "id-" + text + "-" + status,
            .kind = "term",
            .text = std::move(text),
            .created_at = 1,
            .updated_at = 1,
            .status = std::move(status),
            .deleted = deleted,
            .aliases = std::move(aliases)};
}

}  // namespace test_support
