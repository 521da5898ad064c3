#pragma once
// The fixed catalogue of the fifteen language-model providers the
// application knows: how each is shown, where a new instance of it points
// and how its key is sent.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.h"

namespace llm::config {

enum class AuthType {
    Bearer,  // "Authorization: Bearer <key>"
    XApiKey,  // "x-api-key: <key>"
    None,
};

// One catalogue row.
struct ProviderMeta {
    std::string id;     // what instances refer to (metaId)
    std::string label;  // display name; also the client's log-line tag
    std::string icon;   // one emoji
    std::string base_url;  // default base of its OpenAI-compatible API; empty for "custom"
    bool allow_base_url_edit = false;
    bool requires_api_key = false;
    AuthType auth_type = AuthType::Bearer;
    bool popular = false;
    std::string description;

    bool operator==(const ProviderMeta&) const = default;
};

// The cloud service's built-in API base: an https address without path or
// trailing "/", fixed when the back end is built (TILOMA_CLOUD_API_BASE).
std::string_view default_cloud_api_base();

// The cloud service's public web site (the browser sign-in page), of the
// same form, fixed when the back end is built (TILOMA_CLOUD_WEB_BASE).
std::string_view default_cloud_web_base();

// The fifteen rows in catalogue order, "tiloma" first and "custom" last;
// a new list on every call.
std::vector<ProviderMeta> get_provider_meta_list();

// The row whose id equals the text exactly, or none.
std::optional<ProviderMeta> find_provider_meta(std::string_view id);

}  // namespace llm::config

template <>
struct json::Variants<llm::config::AuthType> {
    static constexpr std::string_view expecting = "enum AuthType";
    static constexpr std::array<std::string_view, 3> names = {"bearer", "x_api_key", "none"};
};

// Written only (inside the provider list the pages read).
template <>
struct json::Record<llm::config::ProviderMeta> {
    using T = llm::config::ProviderMeta;
    static constexpr std::string_view expecting = "struct ProviderMeta";
    static constexpr auto fields = std::tuple{
        json::field("id", &T::id),
        json::field("label", &T::label),
        json::field("icon", &T::icon),
        json::field("baseUrl", &T::base_url),
        json::field("allowBaseUrlEdit", &T::allow_base_url_edit),
        json::field("requiresApiKey", &T::requires_api_key),
        json::field("authType", &T::auth_type),
        json::field("popular", &T::popular),
        json::field("description", &T::description),
    };
};
