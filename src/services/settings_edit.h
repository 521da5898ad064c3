#pragma once
// One change of the shared settings written straight to config.json, as the
// settings commands make it: both under the settings lock, and a failed
// write puts the changed member back, so memory and file never part.

#include <string_view>
#include <utility>

#include "config/settings.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace config {

// change(member) -> utils::Result<void>; its failure is returned before
// anything is written. Fails with "Failed to lock config: …", the change's
// error, or write_shared_config's error with write_failure as its prefix.
template <class T, class Change>
utils::Result<void> change_and_write(AppServices& services, T AppConfig::*member, Change&& change,
                                     std::string_view write_failure = "Failed to write config: ") {
    auto settings = services.settings->lock("config");
    if (!settings) return std::move(settings).take_error();
    T& stored = (**settings).*member;
    T previous = stored;
    if (utils::Result<void> changed = std::forward<Change>(change)(stored); !changed) return changed;
    if (auto written = write_shared_config(**settings, write_failure); !written) {
        stored = std::move(previous);
        return written;
    }
    return {};
}

// Writes the shared settings as they stand over config.json (owner-only,
// through a temporary file), the lock held while it writes: the save that
// follows a change the caller made and released, so another writer's change
// in between is written with it. Emits nothing.
inline utils::Result<void> persist_config(const AppServices& services) {
    auto settings = services.settings->lock("config");
    if (!settings) return std::move(settings).take_error();
    return write_shared_config(**settings);
}

}  // namespace config
