/*
 * Builds the grant checks that the dispatcher asks before a call runs. The authority is shared by
 * the returned closure, which keeps it alive, and the path variables are looked up by name through
 * a second closure that gives nothing for an unknown name or a folder that cannot be found.
 */
#include "dispatcher/grants.h"

#include <system_error>
#include <utility>

#include "paths/paths.h"
#include "platform/app_data_dir.h"

namespace dispatcher {

app_context::PathVariables shell_path_variables() {
    return [](std::string_view name) -> std::optional<std::filesystem::path> {
        if (name == "APPDATA" || name == "APPLOCALDATA") {
            auto dir = platform::app_data_dir();
            return dir ? std::optional(*dir) : std::nullopt;
        }
        if (name == "RESOURCE") {
            auto dir = paths::resolve_resource_path("resources");
            return dir ? std::optional(*dir) : std::nullopt;
        }
        if (name == "TEMP") {
            // The error-code form reports a missing temporary folder without throwing.
            std::error_code error;
            auto dir = std::filesystem::temp_directory_path(error);
            return error ? std::nullopt : std::optional(dir);
        }
        return std::nullopt;
    };
}

GrantCheck window_grant_check(std::shared_ptr<const app_context::CommandAuthority> authority) {
    return [authority = std::move(authority)](std::string_view label, std::string_view command,
                                              const Payload& payload) -> utils::Result<void> {
        // Stays null for the program's own commands, for raw bytes and for text that does not
        // parse; the authority is asked all the same. Only plugin calls pay for parsing here.
        json::Value args;
        if (command.starts_with("plugin:")) {
            if (const auto* text = std::get_if<std::string>(&payload)) {
                if (auto parsed = json::parse(*text)) args = std::move(*parsed);
            }
        }
        return authority->check(label, command, args);
    };
}

GrantCheck application_grant_check() {
    return window_grant_check(
        std::make_shared<const app_context::CommandAuthority>(app_context::window_grants(), shell_path_variables()));
}

utils::Result<void> check_grant(const Context& context, std::string_view window_label, std::string_view command,
                                const Payload& payload) {
    if (!context.grants) return {};
    return context.grants(window_label, command, payload);
}

}  // namespace dispatcher
