#pragma once
// The cached scan of the model folders behind the model list.
//
// Held by AppServices behind its own lock. Lock order: the model manager's
// lock may be held while this one is taken, never the reverse.
//
// Namespace config: the services record holds it as config::AsrModelsCache.

#include <atomic>
#include <vector>

#include "catalog/presets.h"

namespace config {

struct AsrModelsCache {
    // In scan order; may be stale while the flag is clear.
    std::vector<presets::ModelPreset> models;
    // False at start-up and after every invalidation. Read and written with
    // the record's lock held.
    std::atomic<bool> valid{false};

    // Stores a new scan and marks it valid.
    void update(std::vector<presets::ModelPreset> scanned);
    bool is_valid() const { return valid.load(std::memory_order_acquire); }
    // Clears only the flag; the stale list stays until the next update.
    void invalidate() { valid.store(false); }
};

}  // namespace config
