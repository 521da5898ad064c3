/*
 * Checks the two table-driven halves of the thinking policy: which control protocol a provider id
 * selects, and which name and JSON options each protocol then yields. An id leads to a protocol,
 * and the protocol to the request options that switch thinking off, so the two tests together
 * follow that path. They share no state and can run in any order.
 */
#include "llm/providers/policy.h"

#include <gtest/gtest.h>

#include <optional>

#include "json/write.h"

namespace {

using llm::providers::policy::ThinkingControlProtocol;

// The id must match whole and in the same case: "Kimi" and "qwen2" fall to ReasoningEffort exactly
// like an unknown id.
TEST(ThinkingPolicy, ProtocolByWholeCaseSensitiveId) {
    struct Case {
        const char* id;
        // Empty means that no protocol applies at all, as for "gemini", which differs from the
        // ReasoningEffort fallback.
        std::optional<ThinkingControlProtocol> protocol;
    };
    const Case cases[] = {
        {"kimi", ThinkingControlProtocol::ThinkingObject},     {"doubao", ThinkingControlProtocol::ThinkingObject},
        {"minimax", ThinkingControlProtocol::ThinkingObject},  {"deepseek", ThinkingControlProtocol::ThinkingObject},
        {"glm", ThinkingControlProtocol::ThinkingObject},      {"qwen", ThinkingControlProtocol::EnableThinking},
        {"gemini", std::nullopt},                              {"claude", std::nullopt},
        {"Kimi", ThinkingControlProtocol::ReasoningEffort},    {"qwen2", ThinkingControlProtocol::ReasoningEffort},
        {"", ThinkingControlProtocol::ReasoningEffort},        {"tiloma", ThinkingControlProtocol::ReasoningEffort},
        {"ollama", ThinkingControlProtocol::ReasoningEffort},  {"custom", ThinkingControlProtocol::ReasoningEffort},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(llm::providers::policy::get_thinking_control_protocol(c.id), c.protocol) << c.id;
    }
}

TEST(ThinkingPolicy, DisabledOptionsAndNames) {
    struct Case {
        ThinkingControlProtocol protocol;
        const char* name;
        const char* options;
    };
    const Case cases[] = {
        {ThinkingControlProtocol::ReasoningEffort, "ReasoningEffort", R"({"reasoning_effort":"none"})"},
        {ThinkingControlProtocol::ThinkingObject, "ThinkingObject", R"({"thinking":{"type":"disabled"}})"},
        {ThinkingControlProtocol::EnableThinking, "EnableThinking", R"({"enable_thinking":false})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(llm::providers::policy::protocol_name(c.protocol), c.name);
        // Compared as compact text, so an additional key or another value type, such as "false" in
        // quotes, fails too.
        EXPECT_EQ(json::write_compact(llm::providers::policy::get_disabled_thinking_options(c.protocol)), c.options);
    }
}

}  // namespace
