#pragma once
// The application's fixed configuration values, set when it is built.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace app_context {

inline constexpr std::string_view kProductName = "Tiloma";
inline constexpr std::string_view kMainBinaryName = "tiloma";
// Reverse-DNS identifier: names the per-application data folders.
inline constexpr std::string_view kIdentifier = "com.tiloma.desktop";
// URL scheme of the deep links (the browser sign-in returns through it).
inline constexpr std::string_view kDeepLinkScheme = "tiloma";
// Appended to the update service's base address.
inline constexpr std::string_view kUpdaterPathTemplate = "/v1/updates/{{target}}/{{arch}}/{{current_version}}";

// "0.1.0".
std::string_view version();

// The update service's base address: an https origin without a trailing "/".
std::string_view update_service_base();

// The plugin configuration, exactly two entries in this order:
// "deep-link" {"desktop": {"schemes": ["tiloma"]}} and "updater"
// {"endpoints": [base + template], "pubkey": base64 of a minisign
// public-key file}.
const json::Value& plugin_config();

// The "pubkey" text of the "updater" entry of config; none when it is
// missing, not a text or empty.
std::optional<std::string> updater_pubkey(const json::Value& config = plugin_config());

}  // namespace app_context
