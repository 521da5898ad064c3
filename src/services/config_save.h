#pragma once
// Saving the settings: config.json and the shared copy, then the model
// clean-up. In namespace config with the rest of the settings code; it lives
// here because it works on the services record.

#include "config/app_config.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace config {

// Stores settings the pages send: an empty customAsrModelDirs keeps the
// in-memory list, an absent logLevel the in-memory level. Then
// save_config_internal.
utils::Result<void> save_config(AppConfig incoming, AppServices& services);

// Stamps version 3, writes config.json and replaces the shared settings
// (both under the settings lock), then has the model manager drop every
// model but the global one. Call without the settings lock held.
utils::Result<void> save_config_internal(AppConfig config, AppServices& services);

}  // namespace config
