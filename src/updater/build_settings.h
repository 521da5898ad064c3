#pragma once
// Values fixed when the application is built.

#include <optional>
#include <string>
#include <string_view>

namespace updater {

// The running application's version ("0.1.0").
std::string_view app_version();

// The update service's base address: an https origin without a trailing "/".
std::string_view builtin_update_api_base();

// The update signing key: standard base64 of a minisign public-key file;
// none when the application has none configured.
std::optional<std::string> configured_pubkey();

}  // namespace updater
