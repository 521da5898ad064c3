/*
 * Builds encoder graphs and checks the tensors they declare, without computing anything. Refused
 * arguments come first, with empty weights and a captured log. The later graph tests write a small
 * random model through the fixture, load it with the public API and hand its weights and
 * hyperparameters to build_encoder_graph. Each graph lives in a ggml context the test owns, so
 * shapes and names are read before that context is freed. The last test covers the parser for
 * block index lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <memory>

#include "ggml.h"
#include "models/parakeet/graph.h"
#include "support/log_capture.h"
#include "support/parakeet_fixture.h"
#include "transcribe.h"

namespace {

using namespace transcribe::parakeet;
using test_support::LogCapture;

// Gives an empty string if no error was logged. The prefix check in the refusal test then fails,
// since a non-empty message cannot be found in it.
std::string first_error(const LogCapture& log) {
    for (const auto& [level, text] : log.lines()) {
        if (level == TRANSCRIBE_LOG_ERROR) return text;
    }
    return "";
}

TEST(ParakeetEncoderGraph, RefusesBeforeBuilding) {
    // The third field is no_alloc: tensors get metadata but no data, so 1 MiB is enough for the
    // context.
    ggml_init_params params = {1 << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    struct Case {
        int32_t subsampling, mels, frames;
        bool null_ctx;
        const char* message;
    };
    // Each row spoils one argument and keeps the rest valid, so the message shows which check
    // fired. Zero mels needs its own row because 0 % 8 is 0: a bare divisibility test would let it
    // through.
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
        // Holds no tensors, so every row has to be refused before the builder needs a weight.
        ParakeetWeights w;
        LogCapture log;
        const EncoderBuild r = build_encoder_graph(c.null_ctx ? nullptr : ctx, w, h, c.frames,
                                                   transcribe::conformer::kFlashKvAuto, nullptr, nullptr, 1, false);
        EXPECT_EQ(r.mel_in, nullptr);
        EXPECT_EQ(r.output, nullptr);
        EXPECT_EQ(r.graph, nullptr);
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // prefix test. The "ctx=" rows need it, as the text goes on with argument values that are
        // not fixed here.
        EXPECT_EQ(first_error(log).rfind(c.message, 0), 0u) << first_error(log);
    }
    ggml_free(ctx);
}

struct ModelFree {
    void operator()(transcribe_model* model) const { transcribe_model_free(model); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one. A failed load therefore comes back as a null pointer, which callers
// must check before using the model.
ModelPtr load_random(const std::string& name, const test_support::ParakeetShape& shape) {
    test_support::GgufWriter w;
    test_support::add_parakeet_keys(w, shape);
    // This style needs a right context of at least 0, and the fixture's default is -1. With 4 and
    // 1, a chunk is 1 + 1 = 2 frames.
    if (shape.style == "chunked_limited") {
        w.set_i32("stt.parakeet.encoder.att_context_left", 4);
        w.set_i32("stt.parakeet.encoder.att_context_right", 1);
    }
    test_support::add_parakeet_tensors(w, shape, 7);
    const std::string path = test_support::temp_path(name);
    EXPECT_TRUE(w.write(path));
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
    return ModelPtr(model);
}

// The inputs and outputs a run uploads and reads, for each attention style
// and with a prompt, over 64 mel frames.
TEST(ParakeetEncoderGraph, DeclaresInputsAndOutput) {
    struct Case {
        const char* style;
        int num_prompts;
    };
    const Case cases[] = {{"regular", 0}, {"chunked_limited", 0}, {"regular", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.style << " prompts " << c.num_prompts);
        test_support::ParakeetShape shape;
        shape.style = c.style;
        shape.num_prompts = c.num_prompts;
        ModelPtr model = load_random("parakeet_graph.gguf", shape);
        ASSERT_NE(model, nullptr);
        // The downcast holds because the file was written with the parakeet keys and tensors.
        const auto& m = *static_cast<const ParakeetModel*>(model.get());
        ggml_init_params params = {4 << 20, nullptr, true};
        ggml_context* ctx = ggml_init(params);
        const EncoderBuild r = build_encoder_graph(ctx, m.weights, m.hparams, 64,
                                                   transcribe::conformer::kFlashKvAuto, "CPU", nullptr, 1, false);
        ASSERT_NE(r.graph, nullptr);
        const bool chunked = std::string(c.style) == "chunked_limited";
        // 64 mel frames at a subsampling factor of 8 give 8 encoder frames, plus one in the causal
        // case.
        const int64_t T = r.pre_encode_out->ne[1], d = shape.d_model;
        EXPECT_EQ(T, chunked ? 9 : 8);  // the causal pre-encoder pads on the left only
        EXPECT_EQ(r.mel_in->ne[0], 64);
        EXPECT_EQ(r.mel_in->ne[1], shape.num_mels);
        ASSERT_NE(r.output, nullptr);
        EXPECT_EQ(r.output->ne[0], d);
        EXPECT_EQ(r.output->ne[1], T);
        ASSERT_NE(r.pos_emb, nullptr);
        EXPECT_EQ(r.pos_emb->ne[0], d);
        // Full attention needs an embedding for every relative offset from -(T - 1) to T - 1: 15
        // for T = 8. The chunked case also takes that form, 17 for T = 9, although its contexts 4
        // and 1 are both non-negative.
        const bool bounded = !chunked && m.hparams.att_context_left >= 0 && m.hparams.att_context_right >= 0;
        EXPECT_EQ(r.pos_emb->ne[1],
                  bounded ? m.hparams.att_context_left + m.hparams.att_context_right + 1 : 2 * T - 1);
        EXPECT_EQ(r.chunked_mask != nullptr, chunked);
        if (chunked) {
            EXPECT_EQ(r.chunked_mask->ne[0], T);
            EXPECT_EQ(r.chunked_mask->ne[1], T);
        }
        // A batch of one without padding has no frames to hide, so neither mask is declared.
        EXPECT_EQ(r.attn_pad_mask, nullptr);
        EXPECT_EQ(r.conv_pad_mask, nullptr);
        for (int i = 0; i < 5; ++i) EXPECT_NE(r.block0_taps[i], nullptr) << i;
        EXPECT_STREQ(ggml_get_name(r.block0_taps[2]), "enc.block.0.after_conv");
        EXPECT_STREQ(ggml_get_name(r.final), "enc.final");
        EXPECT_EQ(r.last_block_index, shape.n_layers - 1);
        EXPECT_EQ(r.prompt_one_hot != nullptr, c.num_prompts > 0);
        if (c.num_prompts > 0) {
            EXPECT_EQ(r.prompt_one_hot->ne[0], c.num_prompts);
            EXPECT_EQ(r.prompt_one_hot->ne[1], T);
            // Compares pointers: with a prompt the output is the prompted tensor itself, otherwise
            // it is the final encoder tensor.
            EXPECT_EQ(r.output, r.prompted);
            EXPECT_STREQ(ggml_get_name(r.prompted), "enc.prompted");
        } else {
            EXPECT_EQ(r.output, r.final);
        }
        ggml_free(ctx);
    }
}

// Both pre-encoders get valid-frame masks: the causal one's last frames
// also read past an item's end.
TEST(ParakeetEncoderGraph, PaddedBatchDeclaresMasks) {
    for (const char* style : {"regular", "chunked_limited"}) {
        SCOPED_TRACE(style);
        test_support::ParakeetShape shape;
        shape.style = style;
        ModelPtr model = load_random("parakeet_graph_batch.gguf", shape);
        ASSERT_NE(model, nullptr);
        const auto& m = *static_cast<const ParakeetModel*>(model.get());
        ggml_init_params params = {4 << 20, nullptr, true};
        ggml_context* ctx = ggml_init(params);
        const EncoderBuild r = build_encoder_graph(ctx, m.weights, m.hparams, 64,
                                                   transcribe::conformer::kFlashKvAuto, "CPU", nullptr, 3, true);
        ASSERT_NE(r.graph, nullptr);
        EXPECT_EQ(r.mel_in->ne[3], 3);
        // The batch sits on axis 3 of the mel input but on axis 2 of the output, whose first two
        // axes are width and frames.
        EXPECT_EQ(r.output->ne[2], 3);
        ASSERT_NE(r.attn_pad_mask, nullptr);
        EXPECT_EQ(r.attn_pad_mask->ne[3], 3);
        ASSERT_NE(r.conv_pad_mask, nullptr);
        EXPECT_STREQ(ggml_get_name(r.conv_pad_mask), "conv.pad_mask.batch.in");
        EXPECT_NE(r.valid_masks.s1, nullptr);
        EXPECT_NE(r.valid_masks.s3, nullptr);
        ggml_free(ctx);
    }
}

TEST(ParakeetEncoderGraph, SubBlockSelection) {
    struct Case {
        const char* text;
        std::vector<int32_t> expected;
    };
    // Commas, spaces and tabs all separate, and the result is sorted without duplicates: "3, 1\t1
    // 2" gives 1, 2, 3. A minus sign without a digit right after it ends the parse, so the 2 in "-
    // 2" is not reached. A number too large for an index selects nothing.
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
