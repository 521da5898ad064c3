// The encoder's dumped taps of a tiny random canary model against the plain
// loop references of the pre-encoder and the conformer block, and the
// projection to the decoder width.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/debug.h"
#include "engine/blocks/graph_harness.h"
#include "engine/blocks/reference.h"
#include "engine/canary/planted.h"
#include "engine/parakeet/reference_weights.h"
#include "models/canary/canary.h"
#include "support/canary_fixture.h"
#include "support/engine_threads.h"
#include "support/scoped_env.h"
#include "support/sensevoice_planted.h"
#include "transcribe.h"

namespace {

using block_ref::Vec;
using canary_test::ModelFree;
using canary_test::SessionFree;
using parakeet_test::RefBlock;
using parakeet_test::RefPre;
using parakeet_test::read;
using parakeet_test::read_dump;
using namespace transcribe::canary;

// The first convolution runs through ggml's F16 im2col, so F16 rounding of
// the features enters every tap.
constexpr float k_tol = 1e-3f;

// Writes a small model file, runs one clip with dumping on, then recomputes the encoder stage by
// stage from the loaded weights and compares each stage with its dump. The loaded weights feed
// both sides, so a difference points at the graph and not at the file.
TEST(CanaryTaps, EncoderTapsMatchTheReference) {
    test_support::CanaryShape shape;
    shape.enc_layers = 3;  // block 1 is the middle tap, block 2 the last
    shape.dec_d_model = 12;
    shape.proj = true;
    test_support::GgufWriter w;
    test_support::add_canary_keys(w, shape);
    test_support::add_canary_tensors(w, shape, 21, parakeet_test::lively_weights);
    const std::string path = test_support::temp_path("canary_taps.gguf");
    ASSERT_TRUE(w.write(path));
    transcribe_model* raw_model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw_model), TRANSCRIBE_OK);
    std::unique_ptr<transcribe_model, ModelFree> model(raw_model);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = test_support::engine_threads();
    transcribe_session* raw_session = nullptr;
    ASSERT_EQ(transcribe_session_init(model.get(), &sp, &raw_session), TRANSCRIBE_OK);
    std::unique_ptr<transcribe_session, SessionFree> session(raw_session);

    const std::string dir = test_support::temp_path("canary-taps");
    // Dumps left by an earlier run would otherwise be read as this run's taps.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::vector<float> pcm =
        test_support::concat(test_support::tone(500.0f, 0.3f), test_support::tone(2500.0f, 0.25f));
    {
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
        // The debug state is reset once the variable is set, and again after the scope has
        // restored it, so neither this run nor later tests work with a stale dump setting.
        transcribe::debug::reset_state();
        const transcribe_status status = transcribe_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
        // The weights are random, so the decoder may run to its limit without an end token. The
        // encoder taps are complete by then, which makes truncation as good as success here.
        EXPECT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << status;
    }
    transcribe::debug::reset_state();

    const auto& m = *static_cast<const CanaryModel*>(model.get());
    const CanaryHParams& h = m.hparams;
    const int d = h.enc_d_model;
    const Vec mel = read_dump(dir, "enc.mel.in");
    ASSERT_FALSE(mel.empty());
    // The reference takes its input from the dumped features, so the front end is outside the
    // comparison. The dump is flat with 128 values per frame, hence the division.
    const int frames = static_cast<int>(mel.size()) / 128;
    const Vec* no_masks[3] = {nullptr, nullptr, nullptr};
    const Vec pre = block_ref::ref_pre_encode(RefPre(m.weights.pre_encode), mel, frames, 128,
                                              h.enc_subsampling_channels, d, false, no_masks);
    const int T = static_cast<int>(pre.size()) / d;
    // The reference's own output length must agree with the model's prediction for a subsampling
    // factor of 8. A mismatch stops the test, since T sizes everything below.
    ASSERT_EQ(T, canary_predict_t_enc(frames, 8));
    block_test::expect_close(read_dump(dir, "enc.pre_encode.out"), pre, k_tol, "pre_encode");

    Vec table, inv_freq;
    fill_pos_emb(T, d, table, inv_freq);
    // Compared without a tolerance, because the expected table comes from the model's own
    // function. This shows that the right table is dumped for T; PositionalTable checks its
    // values.
    EXPECT_EQ(read_dump(dir, "enc.pos_emb"), table);
    block_ref::RefPositions pos;
    pos.table = &table;
    // Relative offsets run from T-1 down to -(T-1), so T = 3 gives 5 rows, for 2 to -2.
    pos.n_pos = 2 * T - 1;
    pos.r_max = T - 1;
    const block_ref::RefConv conv;
    Vec x = pre;
    const char* taps[] = {"enc.block.0.out", "enc.block.1.out", "enc.block.2.out"};
    for (size_t b = 0; b < m.weights.blocks.size(); ++b) {
        const RefBlock rb(m.weights.blocks[b].view(), d, h.enc_n_heads, h.enc_d_ff, h.enc_conv_kernel, true);
        // The reference feeds on its own previous output and not on the dump, so errors add up
        // over the blocks and must still stay within k_tol. The list of tap names has to keep pace
        // with enc_layers, as b indexes it.
        x = block_ref::ref_block(rb, x, T, pos, conv);
        block_test::expect_close(read_dump(dir, taps[b]), x, k_tol, taps[b]);
    }
    // After the loop x is the last block's output, so this tap must be the encoder's result before
    // the projection.
    block_test::expect_close(read_dump(dir, "enc.native"), x, k_tol, "native");
    const Vec proj_w = read(m.weights.proj_w).v, proj_b = read(m.weights.proj_b).v;
    const Vec projected = block_ref::linear(proj_w, &proj_b, x, d, h.dec_d_model, T);
    block_test::expect_close(read_dump(dir, "enc.final"), projected, k_tol, "final");
    // The decoder's taps are checked for presence alone; no reference is computed for them here.
    EXPECT_TRUE(std::filesystem::exists(dir + "/dec.layer.0.self_attn.out.f32"));
    std::filesystem::remove_all(dir);
}

TEST(CanaryTaps, PositionalTable) {
    std::vector<float> table, inv_freq;
    fill_pos_emb(3, 4, table, inv_freq);
    ASSERT_EQ(table.size(), 5u * 4u);
    ASSERT_EQ(inv_freq.size(), 2u);
    // The constant is ln(10000), so this is 10000^(-2/4) = 0.01, the rate of the second sine and
    // cosine pair.
    EXPECT_FLOAT_EQ(inv_freq[1], std::exp(2.0f * -9.2103405f / 4.0f));
    // Row 0 is position 2, row 2 position 0, row 4 position -2.
    EXPECT_FLOAT_EQ(table[0], std::sin(2.0f));
    EXPECT_FLOAT_EQ(table[1], std::cos(2.0f));
    EXPECT_FLOAT_EQ(table[2 * 4 + 0], 0.0f);
    EXPECT_FLOAT_EQ(table[2 * 4 + 1], 1.0f);
    EXPECT_FLOAT_EQ(table[4 * 4 + 2], std::sin(-2.0f * inv_freq[1]));
    // Width 1 has no room for a sine and cosine pair, so the 5 rows hold zeros. The vectors still
    // carry the first call's 20 values, so the function must also resize and clear them.
    fill_pos_emb(3, 1, table, inv_freq);
    EXPECT_EQ(table, std::vector<float>(5, 0.0f));
}

}  // namespace
