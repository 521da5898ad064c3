// The dumped stages of a run on a tiny random model against a plain loop
// reference of the encoder (pre-encode, blocks, final state, projection)
// and the decoder (audio splice, layers, head); the position table and the
// encoder's taps; and, on the graphs themselves, cached decoding against
// full recomputation, the last-row prefill against the full one and the
// builders' refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/audio_llm/decode.h"
#include "core/backend.h"
#include "core/debug.h"
#include "engine/blocks/graph_harness.h"
#include "engine/blocks/reference.h"
#include "engine/canary_qwen/fixture.h"
#include "engine/parakeet/reference_weights.h"
#include "ggml-backend.h"
#include "support/causal_prefill.h"
#include "support/engine_threads.h"
#include "support/causal_reference.h"
#include "support/scoped_env.h"

// A named namespace: batched builds put other families' tests beside this file.
namespace canary_qwen_reference_test {

using block_ref::Vec;
using block_test::backend_values;
using block_test::expect_close;
using parakeet_test::read_dump;
using transcribe::canary_qwen::CanaryQwenHParams;
using transcribe::canary_qwen::CanaryQwenModel;
using transcribe::canary_qwen::DecBlockSlots;
using transcribe::canary_qwen::EncoderGraph;
using transcribe::canary_qwen::PrefillGraph;
using transcribe::canary_qwen::StepGraph;
using transcribe::canary_qwen::build_encoder_graph;
using transcribe::canary_qwen::build_prefill_graph;
using transcribe::canary_qwen::build_relpos_emb_host;
using transcribe::canary_qwen::build_prompt_ids;
using transcribe::canary_qwen::build_step_graph;
namespace lm = transcribe::causal_lm;

// The first convolution runs through ggml's F16 im2col.
constexpr float k_tol = 1e-3f;

Vec values(const ggml_tensor* t) { return backend_values(t); }

Vec transpose(const Vec& x, int d, int T) {
    Vec out(x.size());
    for (int t = 0; t < T; ++t)
        for (int i = 0; i < d; ++i) out[size_t(i) * T + t] = x[size_t(t) * d + i];
    return out;
}

TEST(CanaryQwenReference, DumpedStagesMatchThePlainReference) {
    canary_qwen_test::ModelFile file;
    file.shape.enc.layers = 3;  // block 1 is the middle tap, block 2 the last
    file.fill = parakeet_test::lively_weights;
    const canary_qwen_test::Loaded l = file.load("cq_reference.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    // An F32 cache and plain attention keep the graphs at float precision.
    test_support::ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
    canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get(), 0, 1);
    const std::string dir = test_support::temp_path("canary-qwen-dumps");
    std::filesystem::create_directories(dir);
    const std::vector<float> pcm = canary_qwen_test::tone(6400);
    {
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
        transcribe::debug::reset_state();
        const transcribe_status status = transcribe_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
        EXPECT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << status;
    }
    transcribe::debug::reset_state();

    const CanaryQwenModel& m = l.cq();
    const CanaryQwenHParams& h = m.hparams;
    const int d = h.enc_d_model;
    const Vec mel = read_dump(dir, "enc.mel.in");
    ASSERT_FALSE(mel.empty());
    const int frames = static_cast<int>(mel.size()) / 128;
    const Vec* no_masks[3] = {nullptr, nullptr, nullptr};
    const Vec pre = block_ref::ref_pre_encode(parakeet_test::RefPre(m.weights.pre_encode), mel, frames, 128,
                                              h.enc_subsampling_channels, d, false, no_masks);
    const int T = static_cast<int>(pre.size()) / d;
    expect_close(read_dump(dir, "enc.pre_encode.out"), pre, k_tol, "pre_encode");
    Vec table, freq;
    build_relpos_emb_host(table, freq, d, T);
    EXPECT_EQ(read_dump(dir, "enc.pos_emb"), table);
    block_ref::RefPositions pos;
    pos.table = &table;
    pos.n_pos = 2 * T - 1;
    pos.r_max = T - 1;
    const block_ref::RefConv conv;
    Vec x = pre;
    const char* taps[] = {"enc.block.0.out", "enc.block.1.out", "enc.block.2.out"};
    for (size_t b = 0; b < m.weights.enc_blocks.size(); ++b) {
        const parakeet_test::RefBlock rb(m.weights.enc_blocks[b].view(), d, h.enc_n_heads, h.enc_d_ff,
                                         h.enc_conv_kernel, true);
        x = block_ref::ref_block(rb, x, T, pos, conv);
        expect_close(read_dump(dir, taps[b]), x, k_tol, taps[b]);
    }
    expect_close(read_dump(dir, "enc.final"), transpose(x, d, T), k_tol, "final");
    const Vec proj_w = values(m.weights.proj_w), proj_b = values(m.weights.proj_b);
    const Vec projected = block_ref::linear(proj_w, &proj_b, x, d, h.dec_hidden, T);
    expect_close(read_dump(dir, "perception.proj.out"), projected, k_tol, "projection");

    const std::vector<int32_t> prompt = build_prompt_ids(m, T);
    const int E = h.dec_hidden, N = static_cast<int>(prompt.size());
    const Vec injected = test_support::spliced(test_support::embedding_rows(m.weights.token_embd, prompt, E),
                                               projected, static_cast<int>(m.prompt_prefix.size()), E);
    const test_support::CausalReference dec = test_support::causal_reference(
        decoder_shape(h), m.weights.dec_blocks, m.weights.output_norm, m.weights.token_embd, injected);
    expect_close(read_dump(dir, "dec.audio_injected"), injected, k_tol, "audio_injected");
    expect_close(read_dump(dir, "dec.block.0.out"), dec.blocks[0], k_tol, "dec block 0");
    expect_close(read_dump(dir, "dec.block.1.out"), dec.blocks[1], k_tol, "dec block 1");
    expect_close(read_dump(dir, "dec.out_before_head"), dec.normed, k_tol, "out_before_head");
    expect_close(read_dump(dir, "dec.logits_raw.gen0"), dec.logits_of(N - 1, h.dec_vocab_size), k_tol, "logits");
    std::filesystem::remove_all(dir);
}

TEST(CanaryQwenReference, PositionTableRows) {
    Vec table, freq;
    build_relpos_emb_host(table, freq, 4, 3);
    ASSERT_EQ(table.size(), 20u);
    ASSERT_EQ(freq.size(), 2u);
    const Vec middle(table.begin() + 8, table.begin() + 12);
    EXPECT_EQ(middle, (Vec{0.0f, 1.0f, 0.0f, 1.0f}));
    EXPECT_FLOAT_EQ(table[0], std::sin(2.0f));  // row 0 is position +2
    EXPECT_FLOAT_EQ(table[16], std::sin(-2.0f));
    build_relpos_emb_host(table, freq, 1, 3);
    EXPECT_EQ(table, Vec(5, 0.0f));
}

TEST(CanaryQwenReference, EncoderTapsFollowTheBlockCount) {
    struct Case {
        int blocks;
        std::vector<std::string> mid_last;  // names of the middle and last taps, empty when not made
    };
    const Case cases[] = {{4, {"enc.block.2.out", "enc.block.3.out"}},
                          {1, {"", ""}},
                          {2, {"enc.block.1.out", "enc.block.1.out"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocks);
        canary_qwen_test::ModelFile file;
        file.shape.enc.layers = c.blocks;
        const canary_qwen_test::Loaded l = file.load("cq_taps.gguf");
        ASSERT_EQ(l.status, TRANSCRIBE_OK);
        ggml_init_params params = {32u << 20, nullptr, true};
        ggml_context* ctx = ggml_init(params);
        const EncoderGraph g = build_encoder_graph(ctx, l.cq().weights, l.cq().hparams, 40,
                                                   transcribe::conformer::kFlashKvAuto, false, "CPU");
        ASSERT_NE(g.graph, nullptr);
        EXPECT_STREQ(ggml_get_name(g.block0_out), "enc.block.0.out");
        const ggml_tensor* taps[2] = {g.mid_block_out, g.last_block_out};
        for (int i = 0; i < 2; ++i) {
            if (c.mid_last[size_t(i)].empty()) {
                EXPECT_EQ(taps[i], nullptr);
            } else {
                ASSERT_NE(taps[i], nullptr);
                EXPECT_EQ(ggml_get_name(taps[i]), c.mid_last[size_t(i)]);
            }
        }
        EXPECT_EQ(g.enc_final->ne[0], g.output->ne[1]);
        ggml_free(ctx);
    }
    const canary_qwen_test::Loaded l = canary_qwen_test::ModelFile{}.load("cq_taps0.gguf");
    test_support::LogCapture log;
    ggml_init_params params = {1u << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    EXPECT_EQ(build_encoder_graph(ctx, l.cq().weights, l.cq().hparams, 0, 42, false, "CPU").graph, nullptr);
    char expected[128];
    std::snprintf(expected, sizeof(expected), "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=0)",
                  static_cast<void*>(ctx));
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, expected));
    ggml_free(ctx);
}

// The family's decoder graphs on a scheduler over the model's back ends.
class CanaryQwenGraphs : public test_support::CausalGraphsTest<CanaryQwenModel> {
protected:
    void SetUp() override {
        loaded_ = canary_qwen_test::ModelFile{}.load("cq_graphs.gguf");
        ASSERT_EQ(loaded_.status, TRANSCRIBE_OK);
        const CanaryQwenModel& m = loaded_.cq();
        open(m, 64, m.hparams.dec_hidden);
        prompt_ = build_prompt_ids(m, k_audio);
        prefix_ = static_cast<int>(m.prompt_prefix.size());
    }

    canary_qwen_test::Loaded loaded_;
};

TEST_F(CanaryQwenGraphs, CachedStepsEqualFullRecomputation) { expect_cached_steps_equal_recomputation(48); }

TEST_F(CanaryQwenGraphs, LastRowPrefillEqualsTheFullOne) { expect_last_row_equals_the_full_prefill(); }

TEST_F(CanaryQwenGraphs, BuildersRefuseWhatDoesNotFit) {
    const CanaryQwenModel& m = loaded_.cq();
    test_support::LogCapture log;
    // No audio: a prefill of text alone, without the audio input.
    const PrefillGraph text = build_prefill_graph(fresh_ctx(), m.weights, m.hparams, cache_, 10, 0, 4, 6, true, true);
    EXPECT_NE(text.graph, nullptr);
    EXPECT_EQ(text.audio, nullptr);
    EXPECT_EQ(build_prefill_graph(fresh_ctx(), m.weights, m.hparams, cache_, 18, 3, 9, 5, true, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "canary_qwen decoder: prefix_len(9) + T_audio(3) + suffix_len(5) != T_prompt(18)"));
    EXPECT_EQ(build_prefill_graph(fresh_ctx(), m.weights, m.hparams, cache_, 65, 3, 9, 53, true, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: T_prompt=65 exceeds kv_cache.n_ctx=64"));
    EXPECT_EQ(build_prefill_graph(fresh_ctx(), m.weights, m.hparams, cache_, 0, 3, 9, 5, true, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: invalid arg (T_prompt=0, T_audio=3)"));
    EXPECT_EQ(build_step_graph(fresh_ctx(), m.weights, m.hparams, cache_, 128, true).io.graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "canary_qwen step: max_n_kv=128 exceeds kv_cache.n_ctx=64"));
    lm::KvCache empty;
    EXPECT_EQ(build_step_graph(fresh_ctx(), m.weights, m.hparams, empty, 8, true).io.graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "canary_qwen step: kv_cache not initialized"));
}

}  // namespace canary_qwen_reference_test
