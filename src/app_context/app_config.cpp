/*
 * Serves the values fixed at build time and joins some of them into one JSON configuration, built
 * on first use and shared afterwards. updater_pubkey reads the key back out of such a
 * configuration, its own or one the caller passes.
 */
#include "app_context/app_config.h"

#include "app_context/build_values.h"

namespace app_context {

namespace {

// Gives the first entry with the key, or null when there is none or the value is no object. The
// pointer leads into object and lasts no longer than it.
const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    for (const auto& entry : object.as_object()) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

json::Value make_plugin_config() {
    json::Object deep_link_desktop{{"schemes", json::Array{json::Value(kDeepLinkScheme)}, {}}};
    json::Object deep_link{{"desktop", json::Value(std::move(deep_link_desktop)), {}}};
    // The base ends without a "/" and the template starts with one, so they join with exactly one.
    const std::string endpoint = std::string(update_service_base()) + std::string(kUpdaterPathTemplate);
    json::Object updater{{"endpoints", json::Array{json::Value(endpoint)}, {}},
                         {"pubkey", json::Value(build_values::updater_pubkey()), {}}};
    return json::Value(json::Object{{"deep-link", json::Value(std::move(deep_link)), {}},
                                    {"updater", json::Value(std::move(updater)), {}}});
}

}  // namespace

std::string_view version() { return build_values::version(); }

std::string_view update_service_base() { return build_values::update_service_base(); }

const json::Value& plugin_config() {
    // Initialised once, even when several threads make the first call.
    static const json::Value config = make_plugin_config();
    return config;
}

std::optional<std::string> updater_pubkey(const json::Value& config) {
    const json::Value* updater = member(config, "updater");
    const json::Value* pubkey = updater ? member(*updater, "pubkey") : nullptr;
    if (pubkey == nullptr || !pubkey->is_string() || pubkey->as_string().empty()) return std::nullopt;
    return pubkey->as_string();
}

}  // namespace app_context
