/*
 * Reads and writes the cloud-feature settings; a write first corrects the page's record, then
 * saves it and only then announces it.
 */
#include "commands/tiloma_settings.h"

#include <algorithm>

namespace commands::tiloma_settings {

TilomaSettings tiloma_get_settings() { return get(); }

std::string tiloma_get_default_api_base() { return std::string(default_api_base()); }

utils::Result<TilomaSettings> tiloma_set_settings(events::EventSink& events, TilomaSettings settings) {
    // Replaces whatever installId the page sent, so a page cannot change the stored one.
    settings.install_id = get().install_id;
    if (settings.install_id.empty()) settings.install_id = new_id();
    // A threshold of 5 is stored as 20.
    settings.review_long_threshold =
        std::clamp(settings.review_long_threshold, kMinReviewLongThreshold, kMaxReviewLongThreshold);
    if (auto saved = save(settings); !saved) return std::move(saved).take_error();
    (void)events.emit(kSettingsChanged, json::to_value(settings));
    return settings;
}

}  // namespace commands::tiloma_settings
