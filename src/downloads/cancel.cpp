/*
 * Maps each model id to a shared atomic flag through which one thread asks another to stop a
 * download. register_download hands the flag out, cancel_download sets it and finish_download
 * drops the entry; the stopping itself is left to whoever polls the flag.
 */
#include "downloads/cancel.h"

#include <spdlog/spdlog.h>

namespace config {

CancelFlag DownloadCancelManager::register_download(std::string_view model_id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(mutex_);
        // After a second registration of the same id, cancel_download no longer reaches holders of
        // the earlier flag.
        flags_.insert_or_assign(std::string(model_id), flag);
    }
    spdlog::info("[DownloadCancel] Registered download task: {}", model_id);
    return flag;
}

bool DownloadCancelManager::cancel_download(std::string_view model_id) {
    std::lock_guard lock(mutex_);
    const auto found = flags_.find(model_id);
    if (found == flags_.end()) {
        spdlog::warn("[DownloadCancel] No download task found for: {}", model_id);
        return false;
    }
    // The entry stays in the map, so a cancelled id is still listed until finish_download runs.
    found->second->store(true, std::memory_order_seq_cst);
    spdlog::info("[DownloadCancel] Cancel signal set for: {}", model_id);
    return true;
}

void DownloadCancelManager::finish_download(std::string_view model_id) {
    {
        std::lock_guard lock(mutex_);
        const auto found = flags_.find(model_id);
        if (found != flags_.end()) flags_.erase(found);
    }
    spdlog::info("[DownloadCancel] Cleaned up download task: {}", model_id);
}

std::vector<std::string> DownloadCancelManager::get_downloading_models() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    ids.reserve(flags_.size());
    for (const auto& [id, flag] : flags_) ids.push_back(id);
    return ids;
}

}  // namespace config
