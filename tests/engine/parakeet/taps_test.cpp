// The encoder's dumped taps of a tiny random model against the plain loop
// references of the pre-encoder, the conformer block and the prompt MLP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/debug.h"
#include "engine/blocks/graph_harness.h"
#include "engine/blocks/reference.h"
#include "ggml-backend.h"
#include "reference_weights.h"
#include "models/parakeet/parakeet.h"
#include "support/engine_threads.h"
#include "support/parakeet_fixture.h"
#include "support/scoped_env.h"
#include "support/sensevoice_planted.h"
#include "transcribe.h"

namespace {

using block_ref::Vec;
using namespace transcribe::parakeet;
using parakeet_test::RefBlock;
using parakeet_test::RefPre;
using parakeet_test::Values;
using parakeet_test::read;
using parakeet_test::read_dump;

// Deleters for the C handles. The session is declared after the model below and so is freed first,
// while its model still exists.
struct ModelFree {
    void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
struct SessionFree {
    void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};

// Relative tolerance against the references: the pre-encoder's first
// convolution goes through ggml's F16 im2col, so F16 rounding of the
// features enters every tap (seen: up to 1.3e-4).
constexpr float k_tol = 1e-3f;

TEST(ParakeetTaps, MatchTheReferenceForEachStyleAndThePrompt) {
    struct Case {
        const char* style;
        int num_prompts;
    };
    // Three runs: attention without a mask, the chunk mask together with the causal pre-encoder,
    // and the prompt MLP on top of the encoder.
    for (const Case& c : {Case{"regular", 0}, Case{"chunked_limited", 0}, Case{"regular", 3}}) {
        SCOPED_TRACE(testing::Message() << c.style << " prompts " << c.num_prompts);
        test_support::ParakeetShape shape;
        shape.head = "ctc";
        shape.d_model = 16;
        shape.d_ff = 32;
        shape.n_heads = 2;
        shape.n_layers = 2;
        shape.num_mels = 16;
        shape.use_bias = true;
        shape.style = c.style;
        shape.num_prompts = c.num_prompts;
        test_support::GgufWriter w;
        test_support::add_parakeet_keys(w, shape);
        const bool chunked = std::string(c.style) == "chunked_limited";
        if (chunked) {
            // A right context of 1 makes chunks of 2 frames, and 4 / 2 gives two left chunks,
            // small enough for the mask to matter on a short clip.
            w.set_i32("stt.parakeet.encoder.att_context_left", 4);
            w.set_i32("stt.parakeet.encoder.att_context_right", 1);
        }
        test_support::add_parakeet_tensors(w, shape, 11, parakeet_test::lively_weights);
        const std::string path = test_support::temp_path("parakeet_taps.gguf");
        ASSERT_TRUE(w.write(path));
        transcribe_model* raw_model = nullptr;
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw_model), 0);
        // Owned at once, so that a failed assertion further down, which returns from the test,
        // still frees it.
        std::unique_ptr<transcribe_model, ModelFree> model(raw_model);
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = test_support::engine_threads();
        transcribe_session* raw_session = nullptr;
        ASSERT_EQ(transcribe_session_init(model.get(), &sp, &raw_session), 0);
        std::unique_ptr<transcribe_session, SessionFree> session(raw_session);

        const std::string dir = test_support::temp_path("parakeet-taps");
        // Old dumps must go first: a leftover file could stand in for a tap this run didn't write,
        // and would upset the check that enc.prompted is absent.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::vector<float> pcm =
            test_support::concat(test_support::tone(500.0f, 0.4f), test_support::tone(2500.0f, 0.3f));
        {
            test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
            transcribe::debug::reset_state();
            ASSERT_EQ(transcribe_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
        }
        transcribe::debug::reset_state();

        // The file written above is a parakeet model, which makes this downcast valid. The
        // reference is borrowed, so the model must stay alive while its weights are read.
        const auto& m = *static_cast<const ParakeetModel*>(model.get());
        const ParakeetHParams& h = m.hparams;
        const int d = h.d_model;
        // The reference starts from the features the engine dumped, so an error in computing them
        // would not show up here.
        const Vec mel = read_dump(dir, "enc.mel.in");
        ASSERT_FALSE(mel.empty());
        const int frames = static_cast<int>(mel.size()) / h.num_mels;
        const Vec* no_masks[3] = {nullptr, nullptr, nullptr};
        const Vec pre = block_ref::ref_pre_encode(RefPre(m.weights.pre_encode), mel, frames, h.num_mels,
                                                  h.subsampling_channels, d, chunked, no_masks);
        // T comes from the reference's own output. More than 4 frames give at least three chunks
        // of 2, so the mask hides something: frame 0 sees frames 0 and 1 but not 2.
        const int T = static_cast<int>(pre.size()) / d;
        ASSERT_GT(T, 4);
        block_test::expect_close(read_dump(dir, "enc.pre_encode.out"), pre, k_tol, "pre_encode");

        // Positions 2T - 1 rows from T - 1 down; chunks of 2 with 2 left chunks.
        const int P = 2 * T - 1;
        Vec table, inv_freq, chunk_mask;
        fill_pos_emb(h, P, d, table, inv_freq);
        fill_chunked_mask(h, T, chunk_mask);
        block_ref::RefPositions pos;
        // pos keeps a pointer to table and its mask captures by reference, so table, chunk_mask
        // and T must outlive the reference calls. With T = 5 the table has 9 rows, from 4 down to
        // -4, and r_max = 4 is the position of row 0.
        pos.table = &table;
        pos.n_pos = P;
        pos.r_max = T - 1;
        if (chunked) pos.mask = [&](int i, int j) { return double(chunk_mask[size_t(i) * T + j]); };
        block_ref::RefConv conv;

        Vec x = pre;
        for (size_t b = 0; b < m.weights.blocks.size(); ++b) {
            const RefBlock rb(m.weights.blocks[b], h);
            // Block 0 is spelled out to get a value for each of its taps. Later blocks have no tap
            // compared here and are covered through enc.final.
            if (b == 0) {
                const Vec x1 = block_ref::ref_ff(rb, x, T, false);
                // Attention and convolution each work on a normalised copy, and the result is
                // added to the value before the norm. ref_ff brings its own residual, so x1 and x4
                // compare directly with their taps.
                const Vec n = block_ref::layer_norm(x1, rb.att_norm_w.v, rb.bias(rb.att_norm_b), d, T, 1e-5);
                const Vec x2 = block_ref::add(x1, block_ref::ref_attention(rb, n, T, n, T, pos));
                const Vec cn = block_ref::layer_norm(x2, rb.conv_norm_w.v, rb.bias(rb.conv_norm_b), d, T, 1e-5);
                const Vec x3 = block_ref::add(x2, block_ref::ref_conv_module(rb, cn, T, conv));
                const Vec x4 = block_ref::ref_ff(rb, x3, T, true);
                const Vec out = block_ref::layer_norm(x4, rb.out_norm_w.v, rb.bias(rb.out_norm_b), d, T, 1e-5);
                block_test::expect_close(read_dump(dir, "enc.block.0.ff1"), x1, k_tol, "block 0 ff1");
                block_test::expect_close(read_dump(dir, "enc.block.0.attn"), x2, k_tol, "block 0 attn");
                block_test::expect_close(read_dump(dir, "enc.block.0.conv"), x3, k_tol, "block 0 conv");
                block_test::expect_close(read_dump(dir, "enc.block.0.ff2"), x4, k_tol, "block 0 ff2");
                block_test::expect_close(read_dump(dir, "enc.block.0.out"), out, k_tol, "block 0 out");
                // Exact, not within k_tol, as both sides are reference arithmetic. It ties the
                // steps above to ref_block, which the remaining blocks rely on.
                EXPECT_EQ(block_ref::ref_block(rb, x, T, pos, conv), out);
                x = out;
            } else {
                x = block_ref::ref_block(rb, x, T, pos, conv);
            }
        }
        block_test::expect_close(read_dump(dir, "enc.final"), x, k_tol, "final");

        if (c.num_prompts > 0) {
            // Prompt 0 (no language, no auto id): one-hot after each frame.
            const int np = c.num_prompts, ph = shape.prompt_hidden;
            Vec joined;
            for (int t = 0; t < T; ++t) {
                // Each row is 16 encoder values followed by 1, 0, 0, which makes the first layer's
                // input d + np = 19 wide.
                joined.insert(joined.end(), x.begin() + size_t(t) * d, x.begin() + size_t(t + 1) * d);
                for (int k = 0; k < np; ++k) joined.push_back(k == 0 ? 1.0f : 0.0f);
            }
            const Values w0 = read(m.weights.prompt_mlp0_w), b0 = read(m.weights.prompt_mlp0_b);
            const Values w2 = read(m.weights.prompt_mlp2_w), b2 = read(m.weights.prompt_mlp2_b);
            Vec hidden = block_ref::linear(w0.v, &b0.v, joined, d + np, ph, T);
            // The ReLU between the two layers; the second one brings the width back to d.
            for (float& v : hidden) v = std::max(v, 0.0f);
            const Vec prompted = block_ref::linear(w2.v, &b2.v, hidden, ph, d, T);
            block_test::expect_close(read_dump(dir, "enc.prompted"), prompted, k_tol, "prompted");
        } else {
            EXPECT_FALSE(std::filesystem::exists(dir + "/enc.prompted.f32"));
        }
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
