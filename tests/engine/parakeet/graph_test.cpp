#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ggml.h"
#include "models/parakeet/graph.h"
#include "support/log_capture.h"

namespace {

using namespace transcribe::parakeet;
using test_support::LogCapture;

std::string first_error(const LogCapture& log) {
    for (const auto& [level, text] : log.lines()) {
        if (level == TRANSCRIBE_LOG_ERROR) return text;
    }
    return "";
}

TEST(ParakeetEncoderGraph, RefusesBeforeBuilding) {
    ggml_init_params params = {1 << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    struct Case {
        int32_t subsampling, mels, frames;
        bool null_ctx;
        const char* message;
    };
    const Case cases[] = {
        {4, 80, 100, false, "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
        {8, 100, 100, false, "parakeet encoder: n_mels=100 not divisible by subsampling_factor=8"},
        {8, 0, 100, false, "parakeet encoder: n_mels=0 not divisible by subsampling_factor=8"},
        {8, 80, 0, false, "parakeet encoder: invalid arg (ctx="},
        {8, 80, 100, true, "parakeet encoder: invalid arg (ctx="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ParakeetHParams h;
        h.subsampling_factor = c.subsampling;
        h.num_mels = c.mels;
        h.d_model = 16;
        ParakeetWeights w;
        LogCapture log;
        const EncoderBuild r = build_encoder_graph(c.null_ctx ? nullptr : ctx, w, h, c.frames,
                                                   transcribe::conformer::kFlashKvAuto, nullptr, nullptr, 1, false);
        EXPECT_EQ(r.mel_in, nullptr);
        EXPECT_EQ(r.output, nullptr);
        EXPECT_EQ(r.graph, nullptr);
        EXPECT_EQ(first_error(log).rfind(c.message, 0), 0u) << first_error(log);
    }
    ggml_free(ctx);
}

TEST(ParakeetEncoderGraph, SubBlockSelection) {
    struct Case {
        const char* text;
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        {"3, 1\t1 2", {1, 2, 3}},
        {"0,5,4", {0, 4}},        // 5 is outside 5 layers
        {"2 x 3", {2}},           // stops at the first other character
        {"-1 2", {2}},            // negative indices are dropped
        {"- 2", {}},
        {"", {}},
        {nullptr, {}},
        {"99999999999999999999", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_block_selection(c.text, 5), c.expected) << (c.text ? c.text : "<null>");
    }
}

}  // namespace
