#pragma once
// Texts built into the program at build time (see embed.cmake).

#include <string_view>

namespace catalog::resource {

// The catalogue resource catalog.json, hub addresses filled in.
std::string_view catalog_text();

// Base addresses of the two model hubs (scheme and host, ending in "/").
std::string_view china_hub_base();
std::string_view global_hub_base();

}  // namespace catalog::resource
