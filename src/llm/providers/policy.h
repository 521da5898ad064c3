#pragma once
// Which extra request keys switch a provider's thinking output off, by
// provider id.

#include <optional>
#include <string_view>

#include "json/value.h"

namespace llm::providers::policy {

enum class ThinkingControlProtocol {
    ReasoningEffort,  // "reasoning_effort": "none"
    ThinkingObject,   // "thinking": {"type": "disabled"}
    EnableThinking,   // "enable_thinking": false
};

// The member's name as it stands ("ReasoningEffort").
std::string_view protocol_name(ThinkingControlProtocol protocol);

// By whole id, case-sensitive; none for providers whose API takes no such
// switch ("gemini", "claude"); ReasoningEffort for every id not listed.
std::optional<ThinkingControlProtocol> get_thinking_control_protocol(std::string_view provider_id);

// The keys to add to a chat request body; a new object per call.
json::Object get_disabled_thinking_options(ThinkingControlProtocol protocol);

}  // namespace llm::providers::policy
