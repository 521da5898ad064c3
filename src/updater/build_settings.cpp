#include "updater/build_settings.h"

#include "app_context/app_config.h"

namespace updater {

std::string_view app_version() { return app_context::version(); }
std::string_view builtin_update_api_base() { return app_context::update_service_base(); }
std::optional<std::string> configured_pubkey() { return app_context::updater_pubkey(); }

}  // namespace updater
