/*
 * Maps a provider id to one of three thinking-off protocols, and a protocol to the request keys
 * that carry it out. The lookup's result, when there is one, is the argument for the key builder;
 * nothing is kept between calls.
 */
#include "llm/providers/policy.h"

#include <array>

namespace llm::providers::policy {

std::string_view protocol_name(ThinkingControlProtocol protocol) {
    static constexpr std::array<std::string_view, 3> names = {"ReasoningEffort", "ThinkingObject", "EnableThinking"};
    // Indexes by enumerator value, so the names must stay in the order in which
    // ThinkingControlProtocol declares them.
    return names[static_cast<std::size_t>(protocol)];
}

std::optional<ThinkingControlProtocol> get_thinking_control_protocol(std::string_view provider_id) {
    struct Row {
        std::string_view id;
        std::optional<ThinkingControlProtocol> protocol;
    };
    static const Row rows[] = {
        {"kimi", ThinkingControlProtocol::ThinkingObject},    {"doubao", ThinkingControlProtocol::ThinkingObject},
        {"minimax", ThinkingControlProtocol::ThinkingObject}, {"deepseek", ThinkingControlProtocol::ThinkingObject},
        {"glm", ThinkingControlProtocol::ThinkingObject},     {"qwen", ThinkingControlProtocol::EnableThinking},
        {"gemini", std::nullopt},                             {"claude", std::nullopt},
    };
    for (const Row& row : rows) {
        // Returns even when the row holds none, so "claude" does not reach the fallback below.
        if (row.id == provider_id) return row.protocol;
    }
    return ThinkingControlProtocol::ReasoningEffort;
}

json::Object get_disabled_thinking_options(ThinkingControlProtocol protocol) {
    switch (protocol) {
        case ThinkingControlProtocol::ThinkingObject:
            return {{"thinking", json::Object{{"type", "disabled", {}}}, {}}};
        case ThinkingControlProtocol::EnableThinking:
            return {{"enable_thinking", false, {}}};
        case ThinkingControlProtocol::ReasoningEffort:
            // Leaves the switch rather than returning, so the function ends in a return on every
            // path.
            break;
    }
    return {{"reasoning_effort", "none", {}}};
}

}  // namespace llm::providers::policy
