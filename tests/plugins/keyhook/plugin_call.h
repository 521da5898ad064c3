// Calls a command of the key-hook plugin as the dispatcher would; header only.
#pragma once

#include <string>
#include <string_view>

#include "plugins/keyhook/keyhook.h"

namespace test_support {

// The answer as compact JSON, "error: <text>", or "(not a command)".
inline std::string call_plugin(keyhook::Plugin& plugin, std::string_view command, std::string payload = "{}") {
    std::string answer = "(no answer)";
    dispatcher::CommandCall request{"plugin:keyhook|" + std::string(command), std::move(payload), nullptr,
                                    [&](dispatcher::Answer given) {
                                        answer = given ? json::write_compact(*given) : "error: " + given.error();
                                    }};
    if (!plugin.handler(command, request)) return "(not a command)";
    return answer;
}

}  // namespace test_support
