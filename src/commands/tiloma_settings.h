#pragma once
// The cloud-feature settings commands of the main page.

#include <string>

#include "cloud_settings/settings.h"
#include "events/event_sink.h"
#include "utils/result.h"

namespace commands::tiloma_settings {

inline constexpr std::string_view kSettingsChanged = "tiloma-settings-changed";

// The current settings.
TilomaSettings tiloma_get_settings();

// The built-in cloud API base (the build's TILOMA_CLOUD_API_BASE), which
// the page shows in an empty address field and stores when it is cleared.
std::string tiloma_get_default_api_base();

// Stores the page's record with the stored installId (a new one when none
// is stored) and reviewLongThreshold kept within 20..100000, then sends
// "tiloma-settings-changed" with it to every window and returns it. A failed
// save is the error; nothing is sent then and the old record stays.
utils::Result<TilomaSettings> tiloma_set_settings(events::EventSink& events, TilomaSettings settings);

}  // namespace commands::tiloma_settings
