#pragma once
// Running downloads by model id, each with its own cancel flag. Shared
// without an outer lock: every operation takes the map's own mutex only for
// the map operation.
//
// Namespace config: the services record holds it as
// config::DownloadCancelManager.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace config {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class DownloadCancelManager {
public:
    // A fresh flag (false) stored under the id, replacing any earlier one.
    // The download keeps its own reference, so a later removal never
    // invalidates it.
    CancelFlag register_download(std::string_view model_id);

    // Sets the id's flag; false when the id is not registered.
    bool cancel_download(std::string_view model_id);

    // Forgets the id (its flag stays valid for its holders).
    void finish_download(std::string_view model_id);

    // The registered ids, in no particular order.
    std::vector<std::string> get_downloading_models() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, CancelFlag, std::less<>> flags_;
};

}  // namespace config
