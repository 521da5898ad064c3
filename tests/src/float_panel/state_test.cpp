// The float panel's display record as JSON: both forms read, refusals, and
// every key written.
#include "float_panel/state.h"

#include <gtest/gtest.h>

#include <string>

#include "json/write.h"

namespace {

using float_panel::FloatPanelState;

// Folds both outcomes into one string, so a test can compare either the rewritten JSON or the
// refusal. The "error: " prefix keeps the two apart.
std::string read_back(const std::string& text) {
    auto state = json::from_text<FloatPanelState>(text);
    if (!state) return "error: " + state.error();
    return json::to_compact(*state);
}

TEST(FloatPanelStateJson, ReadsTheObjectAndArrayFormsAndWritesAllThirteenKeys) {
    const std::string full =
        R"({"visible":true,"status":"transcribing","sceneName":"默认","text":"t","modelId":"sensevoice",)"
        R"("device":"GPU","audioDuration":2.5,"isTranscribing":true,"llmModelId":"qwen","hasLlmProfile":false,)"
        R"("textLen":12,"skipLlm":true,"segmentTranscribe":false})";
    // The text already has the key order and spacing of the writer, so it must come back byte for
    // byte.
    EXPECT_EQ(read_back(full), full);
    // In the array form the position alone decides the field, so the order of the thirteen values
    // is part of the format.
    EXPECT_EQ(read_back(R"([true,"transcribing","默认","t","sensevoice","GPU",2.5,true,"qwen",false,12,true,false])"),
              full);
    // Only visible and status are required. Unknown keys are dropped, left-out ones are written as
    // null, and the output keeps its fixed order although status came first here.
    EXPECT_EQ(read_back(R"({"status":"idle","visible":false,"sceneName":null,"unknown":[1,{}]})"),
              R"({"visible":false,"status":"idle","sceneName":null,"text":null,"modelId":null,"device":null,)"
              R"("audioDuration":null,"isTranscribing":null,"llmModelId":null,"hasLlmProfile":null,"textLen":null,)"
              R"("skipLlm":null,"segmentTranscribe":null})");
}

TEST(FloatPanelStateJson, AnIntegerDurationReadsAsAFloat) {
    auto state = json::from_text<FloatPanelState>(R"({"visible":true,"status":"recording","audioDuration":3})");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->audio_duration, 3.0);
    // The writer keeps the decimal point of a float: 3 goes in and 3.0 comes out, so this text
    // does not round-trip byte for byte.
    EXPECT_NE(json::to_compact(*state).find(R"("audioDuration":3.0)"), std::string::npos);
}

// Each message is compared by its beginning only, so what follows the quoted part may change
// freely.
TEST(FloatPanelStateJson, RefusesWhatTheRecordCannotHold) {
    struct Case {
        const char* text;
        const char* error_start;
    };
    // The array form is stricter than the object form: two values are too few even though both
    // required fields are there, and more than thirteen are refused as trailing characters.
    // Optional fields may be null, but visible may not. Numbers are not taken for booleans, nor
    // strings for numbers.
    const Case cases[] = {
        {R"({"status":"idle"})", "error: missing field `visible`"},
        {R"({"visible":true})", "error: missing field `status`"},
        {R"({"visible":null,"status":"idle"})", "error: invalid type: null"},
        {R"({"visible":"yes","status":"idle"})", "error: invalid type: string \"yes\""},
        {R"({"visible":true,"status":"idle","status":"recording"})", "error: duplicate field `status`"},
        {R"({"visible":true,"status":"idle","skipLlm":1})", "error: invalid type: integer `1`"},
        {R"({"visible":true,"status":"idle","audioDuration":"3"})", "error: invalid type: string \"3\""},
        {R"({"visible":true,"status":"idle","textLen":-1})", "error: invalid value: integer `-1`"},
        {R"({"visible":true,"status":"idle","textLen":1.5})", "error: invalid type: floating point `1.5`"},
        {R"({"visible":true,"status":"idle","textLen":4294967296})", "error: invalid value: integer `4294967296`"},
        {R"([true,"idle"])", "error: invalid length 2"},
        {R"([true,"idle",null,null,null,null,null,null,null,null,null,null,null,null])", "error: trailing characters"},
        {R"("idle")", "error: invalid type: string \"idle\", expected struct FloatPanelState"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(read_back(c.text).starts_with(c.error_start)) << c.text << " → " << read_back(c.text);
    }
    // The largest 32-bit value is still accepted; 4294967296 in the table above is the first that
    // is not.
    EXPECT_EQ(read_back(R"({"visible":true,"status":"idle","textLen":4294967295})").find("error"), std::string::npos);
}

}  // namespace
