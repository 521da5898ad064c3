/*
 * Loads and saves the one shared memory store and keeps a record of a file that could not be read.
 * Loading marks such a file, and the next save sets it aside before writing, so its contents are
 * not overwritten by the store that began empty.
 */
#include "memory/store.h"

#include <chrono>
#include <mutex>

#include "cloud_settings/settings.h"
#include "cloud_settings/unreadable_file.h"
#include "utils/clock.h"

namespace commands::tiloma_memory {
namespace {

namespace settings = commands::tiloma_settings;

// The file that failed to read at load, until a save sets it aside. Taken
// inside STORE only.
std::mutex unreadable_mutex;
settings::UnreadableFile unreadable{std::string(kMemoryLogTarget), "memory"};

json::Value text_or_null(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

locks::Mutex<std::optional<MemoryStore>> STORE;

json::Value MemoryItem::to_contract() const {
    json::Object members;
    const auto add = [&](std::string_view key, json::Value value) {
        members.push_back(json::Member{std::string(key), std::move(value), {}});
    };
    add("id", json::Value(id));
    add("kind", json::Value(kind));
    add("text", json::Value(text));
    add("note", text_or_null(note));
    add("sourceApp", text_or_null(source_app));
    add("createdAt", json::Value::unsigned_integer(created_at));
    add("updatedAt", json::Value::unsigned_integer(updated_at));
    add("status", json::Value(status));
    add("deleted", json::Value(deleted));
    // Sorting puts createdAt first and updatedAt last, whatever the order of the calls above.
    return json::sort_keys(json::Value(std::move(members)));
}

MemoryStore load_from_disk() {
    auto path = settings::data_file(kMemoryFile);
    if (!path) return {};
    bool failed = false;
    auto text = settings::read_existing(*path, failed);
    std::optional<MemoryStore> store;
    if (text) {
        auto read = json::from_text<MemoryStore>(*text);
        if (read) store = std::move(*read);
        // Text that was read but is not a valid store counts as a failure too; a missing file does
        // not.
        failed = !read;
    }
    if (failed) {
        const std::lock_guard lock(unreadable_mutex);
        unreadable.mark(*path);
    }
    return store.value_or(MemoryStore{});
}

utils::Result<void> save_to_disk(const MemoryStore& store) {
    auto path = settings::data_file(kMemoryFile);
    if (!path) return std::move(path).take_error();
    {
        const std::lock_guard lock(unreadable_mutex);
        // When setting aside fails, the save stops here and the old file stays in place.
        if (auto aside = unreadable.set_aside(*path); !aside) return aside;
    }
    return settings::write_private(*path, json::to_pretty(store));
}

void notify(events::EventSink& events) { (void)events.emit(kMemoryChanged, json::Value(nullptr)); }

std::uint64_t now_ms() { return utils::epoch_ms(); }

namespace detail {

void reset() {
    // The guard ends with this statement, so the two locks are taken one after the other. The next
    // with_store loads from disk again.
    if (auto guard = STORE.lock()) (**guard).reset();
    const std::lock_guard lock(unreadable_mutex);
    unreadable.clear();
}

}  // namespace detail

}  // namespace commands::tiloma_memory
