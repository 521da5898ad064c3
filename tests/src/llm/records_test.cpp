/*
 * Checks the JSON text of two LLM records that treat absent values in opposite ways. A response
 * writes all four keys and uses null for a missing value, while a progress event omits the key
 * altogether.
 */
#include <gtest/gtest.h>

#include "llm/progress.h"
#include "llm/provider.h"

namespace {

using llm::progress::LlmProgressEvent;
using llm::progress::LlmStage;
using llm::provider::LlmResponse;

// The two responses swap which optional is absent, so both error and tokensUsed are seen once as
// null and once with a value.
TEST(LlmResponse, WritesEveryKeyWithNullForAbsentValues) {
    EXPECT_EQ(json::to_compact(LlmResponse{false, "原文", "CONTEXT_TOO_LONG:3:2:4", std::nullopt}),
              R"({"success":false,"text":"原文","error":"CONTEXT_TOO_LONG:3:2:4","tokensUsed":null})");
    EXPECT_EQ(json::to_compact(LlmResponse{true, "t", std::nullopt, 42}),
              R"({"success":true,"text":"t","error":null,"tokensUsed":42})");
}

TEST(LlmProgressEvent, LeavesAbsentOptionsOut) {
    struct Case {
        // The three trailing optionals are, in order, tokensPerSec, estimatedRemainingSecs and
        // elapsedSecs; 12.5, empty, 0.25 therefore writes the first and the last.
        LlmProgressEvent event;
        const char* json;
        const char* log_name;
    };
    const Case cases[] = {
        {{LlmStage::Complete, 3, 4, 75, std::nullopt, std::nullopt, std::nullopt},
         R"({"stage":"complete","current":3,"total":4,"percentage":75})", "Complete"},
        {{LlmStage::Generating, 1, 2, 50, 12.5, std::nullopt, 0.25},
         R"({"stage":"generating","current":1,"total":2,"percentage":50,"tokensPerSec":12.5,"elapsedSecs":0.25})",
         "Generating"},
        {{LlmStage::Loading, 0, 0, 0, std::nullopt, 3.0, std::nullopt},
         R"({"stage":"loading","current":0,"total":0,"percentage":0,"estimatedRemainingSecs":3.0})", "Loading"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::to_compact(c.event), c.json);
        EXPECT_EQ(llm::progress::stage_log_name(c.event.stage), c.log_name);
    }
    // These two stages have no row above, so only their log names are checked.
    EXPECT_EQ(llm::progress::stage_log_name(LlmStage::Tokenizing), "Tokenizing");
    EXPECT_EQ(llm::progress::stage_log_name(LlmStage::Decoding), "Decoding");
}

}  // namespace
