// The dumped stages of a run on a tiny random model against a plain loop
// reference of the encoder (scaled features plus positions, SAN-M blocks,
// norms), the adaptor and the decoder (embeddings, audio splice, layers,
// head); and, on the graphs themselves, cached decoding against full
// recomputation.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/debug.h"
#include "engine/blocks/graph_harness.h"
#include "engine/blocks/reference.h"
#include "engine/funasr_nano/fixture.h"
#include "engine/parakeet/reference_weights.h"
#include "ggml-backend.h"
#include "support/causal_prefill.h"
#include "support/engine_threads.h"
#include "support/causal_reference.h"
#include "support/scoped_env.h"

namespace {

using block_ref::Vec;
using block_test::backend_values;
using block_test::expect_close;
using parakeet_test::read_dump;
using namespace transcribe::funasr_nano;
namespace lm = transcribe::causal_lm;

constexpr float k_tol = 1e-3f;

Vec values(const ggml_tensor* t) { return backend_values(t); }
// Takes its argument by value, so the caller's vector keeps the values from before the ReLU; the
// adaptor reference relies on this for its linear1 stage.
Vec relu(Vec v) {
    for (float& x : v) x = std::max(x, 0.0f);
    return v;
}

// Row t for position t + 1: sines of the first half, cosines of the second.
Vec positions(int d, int T) {
    Vec pe(size_t(d) * T);
    const int half = d / 2;
    for (int t = 0; t < T; ++t)
        for (int i = 0; i < half; ++i) {
            // The rate falls from 1 at i = 0 to 1/10000 at i = half - 1. Dividing by half - 1
            // needs d to be at least 4. The angle is computed in double and narrowed only when
            // stored.
            const double angle = (t + 1) * std::exp(-std::log(10000.0) * i / (half - 1));
            pe[size_t(t) * d + i] = float(std::sin(angle));
            pe[size_t(t) * d + half + i] = float(std::cos(angle));
        }
    return pe;
}

// One SAN-M block over x [d_in, T]: attention whose value path also feeds a
// centred depthwise memory, a residual unless it is the projection block,
// then the ReLU feed-forward with its residual.
Vec sanm_block(const EncBlock& b, const FunAsrNanoHParams& h, const Vec& x, int d_in, int T, bool residual) {
    const int d = h.enc_d_model, k = h.enc_kernel_size;
    const Vec nb = values(b.norm_attn_b), qkv_b = values(b.qkv_b), ob = values(b.out_b);
    const Vec fb = values(b.norm_ffn_b), b1 = values(b.fc1_b), b2 = values(b.fc2_b);
    // The first norm runs over the input width d_in; from the projection below onwards the width
    // is d.
    const Vec a_in = block_ref::layer_norm(x, values(b.norm_attn_w), &nb, d_in, T, 1e-12);
    const Vec qkv = block_ref::linear(values(b.qkv_w), &qkv_b, a_in, d_in, 3 * d, T);
    Vec q, kk, v;
    // One matrix yields all three projections. For d = 16 a row of 48 values splits into query 0
    // to 15, key 16 to 31 and value 32 to 47.
    for (int t = 0; t < T; ++t) {
        const auto row = qkv.begin() + size_t(t) * 3 * d;
        q.insert(q.end(), row, row + d);
        kk.insert(kk.end(), row + d, row + 2 * d);
        v.insert(v.end(), row + 2 * d, row + 3 * d);
    }
    // Padding of (k - 1) / 2 on both sides, 2 for a kernel of 5, keeps the memory T rows long.
    // That holds for odd kernels, which is why the loader refuses even ones. The values themselves
    // are then added to the filtered ones.
    const Vec memory = block_ref::add(block_ref::depthwise_time(v, values(b.fsmn_w), d, T, k, (k - 1) / 2, (k - 1) / 2), v);
    // The constant 0 bias masks nothing: every row attends to rows before and after it. The scale
    // uses the width of one head.
    const Vec o = block_ref::attention(q, kk, v, d, h.enc_n_heads, T, T, 1.0f / std::sqrt(float(d / h.enc_n_heads)),
                                       [](int, int, int) { return 0.0; });
    // The memory joins after the output projection, so it is not multiplied by the output weights.
    Vec a = block_ref::add(block_ref::linear(values(b.out_w), &ob, o, d, d, T), memory);
    // The projection block may change the width from d_in to d, so its input cannot be added in
    // general. It is left out even in this fixture, where both widths are 16.
    if (residual) a = block_ref::add(x, a);
    const Vec f_in = block_ref::layer_norm(a, values(b.norm_ffn_w), &fb, d, T, 1e-12);
    const Vec f = relu(block_ref::linear(values(b.fc1_w), &b1, f_in, d, h.enc_d_ff, T));
    return block_ref::add(a, block_ref::linear(values(b.fc2_w), &b2, f, h.enc_d_ff, d, T));
}

// The stages to be compared with the dumps. tp_first and tp_last stay empty when there are no TP
// blocks.
struct EncoderRef {
    Vec embed, block0, encoders_first, encoders_last, after_norm, tp_first, tp_last, tp_norm;
};

EncoderRef reference_encoder(const FunAsrNanoModel& m, const Vec& features, int T) {
    const FunAsrNanoHParams& h = m.hparams;
    const FunAsrNanoWeights& w = m.weights;
    const int din = h.enc_d_input, d = h.enc_d_model;
    EncoderRef r;
    // The scale is the root of the model width, not of the input width: 4 for a d_model of 16.
    r.embed = block_ref::add(positions(din, T), features, std::sqrt(float(d)));
    Vec x = r.block0 = sanm_block(w.encoders0, h, r.embed, din, T, false);
    for (size_t i = 0; i < w.encoders.size(); ++i) {
        x = sanm_block(w.encoders[i], h, x, d, T, true);
        // The first block also counts as the last until another follows, so with a single block
        // both stages hold the same values.
        if (i == 0) r.encoders_first = x;
        r.encoders_last = x;
    }
    const Vec ab = values(w.after_norm_b), tb = values(w.tp_norm_b);
    x = r.after_norm = block_ref::layer_norm(x, values(w.after_norm_w), &ab, d, T, 1e-12);
    for (size_t i = 0; i < w.tp_encoders.size(); ++i) {
        x = sanm_block(w.tp_encoders[i], h, x, d, T, true);
        if (i == 0) r.tp_first = x;
        r.tp_last = x;
    }
    // Runs without TP blocks too; x is then the after_norm output and is normalised a second time.
    r.tp_norm = block_ref::layer_norm(x, values(w.tp_norm_w), &tb, d, T, 1e-12);
    return r;
}

struct AdaptorRef {
    Vec linear1, linear2, block0, out;
};

AdaptorRef reference_adaptor(const FunAsrNanoModel& m, const Vec& x_in, int T) {
    const FunAsrNanoHParams& h = m.hparams;
    const FunAsrNanoWeights& w = m.weights;
    // The widths go from E through the hidden P to L, the decoder's embedding width, and stay at L
    // through the blocks.
    const int E = h.adaptor_encoder_dim, P = h.adaptor_pre_ffn_dim, L = h.adaptor_llm_dim;
    const double eps = h.adaptor_layer_norm_eps;
    AdaptorRef r;
    const Vec b1 = values(w.linear1_b), b2 = values(w.linear2_b);
    r.linear1 = block_ref::linear(values(w.linear1_w), &b1, x_in, E, P, T);
    // The ReLU acts between the two linear layers, while the linear1 stage is kept as it was
    // before it.
    Vec x = r.linear2 = block_ref::linear(values(w.linear2_w), &b2, relu(r.linear1), P, L, T);
    for (size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
        const AdaptorBlock& b = w.adaptor_blocks[i];
        // Unlike the encoder's joined matrix, the adaptor has separate query, key and value
        // weights.
        const Vec nb = values(b.norm_attn_b), qb = values(b.q_b), kb = values(b.k_b), vb = values(b.v_b);
        const Vec ob = values(b.out_b), fb = values(b.norm_ffn_b), f1 = values(b.fc1_b), f2 = values(b.fc2_b);
        const Vec a = block_ref::layer_norm(x, values(b.norm_attn_w), &nb, L, T, eps);
        const Vec q = block_ref::linear(values(b.q_w), &qb, a, L, L, T);
        const Vec k = block_ref::linear(values(b.k_w), &kb, a, L, L, T);
        const Vec v = block_ref::linear(values(b.v_w), &vb, a, L, L, T);
        const Vec o = block_ref::attention(q, k, v, L, h.adaptor_n_heads, T, T,
                                           1.0f / std::sqrt(float(h.adaptor_d_head)), [](int, int, int) { return 0.0; });
        // The width does not change within the adaptor, so every block adds its input back, unlike
        // the encoder's first.
        x = block_ref::add(x, block_ref::linear(values(b.out_w), &ob, o, L, L, T));
        const Vec f_in = block_ref::layer_norm(x, values(b.norm_ffn_w), &fb, L, T, eps);
        const Vec f = relu(block_ref::linear(values(b.fc1_w), &f1, f_in, L, h.adaptor_block_ffn_dim, T));
        x = block_ref::add(x, block_ref::linear(values(b.fc2_w), &f2, f, h.adaptor_block_ffn_dim, L, T));
        if (i == 0) r.block0 = x;
    }
    // With no adaptor blocks this is simply the linear2 output, and block0 stays empty.
    r.out = x;
    return r;
}

struct ReferenceCase {
    const char* what;
    int n_blocks, tp_blocks, adaptor_blocks;
};

class FunAsrNanoReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(FunAsrNanoReference, DumpedStagesMatchThePlainReference) {
    const ReferenceCase& c = GetParam();
    nano_test::ModelFile file;
    file.shape.n_blocks = c.n_blocks;
    file.shape.tp_blocks = c.tp_blocks;
    file.shape.adaptor_blocks = c.adaptor_blocks;
    const nano_test::Loaded l = file.load("funasr_nano_reference.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    // An F32 cache and plain decoder attention keep the decoder at float precision.
    test_support::ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
    nano_test::SessionPtr s = nano_test::session(l.model.get(), 0, TRANSCRIBE_PRECISION_F32);
    const std::string dir = test_support::temp_path("funasr-nano-dumps");
    std::filesystem::create_directories(dir);
    const std::vector<float> pcm = nano_test::tone(4000);
    {
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
        // The dump state is reset once the variable is set and again after the block, so this run
        // does not work from earlier state and later tests do not inherit its state.
        transcribe::debug::reset_state();
        const transcribe_run_params p = nano_test::run_params();
        const transcribe_status status = transcribe_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p);
        // Random weights need not produce the end marker, so running into the length limit is
        // accepted as well.
        EXPECT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << status;
    }
    transcribe::debug::reset_state();

    const FunAsrNanoModel& m = l.nano();
    const FunAsrNanoHParams& h = m.hparams;
    // The reference starts from the features the run itself dumped, so these comparisons cover the
    // network and not the audio frontend.
    const Vec features = read_dump(dir, "frontend.fbank.lfr.cmvn.out");
    ASSERT_FALSE(features.empty());
    const int T = static_cast<int>(features.size()) / h.enc_d_input;
    ASSERT_GT(T, 8);  // more than one audio position
    const EncoderRef enc = reference_encoder(m, features, T);
    expect_close(read_dump(dir, "enc.embed.out"), enc.embed, k_tol, "embed");
    expect_close(read_dump(dir, "enc.encoders0.0.out"), enc.block0, k_tol, "encoders0");
    expect_close(read_dump(dir, "enc.encoders.0.out"), enc.encoders_first, k_tol, "encoders.0");
    // encoders0 is not part of this numbering: 4 blocks give a count of 3 and a last index of 2.
    // With 2 blocks the last is index 0, the stage already compared above.
    const int count = c.n_blocks - 1;
    expect_close(read_dump(dir, "enc.encoders." + std::to_string(count - 1) + ".out"), enc.encoders_last, k_tol,
                 "encoders.last");
    expect_close(read_dump(dir, "enc.after_norm.out"), enc.after_norm, k_tol, "after_norm");
    // Without TP blocks there is no such stage to compare, and the last index would come out as
    // -1.
    if (c.tp_blocks > 0) {
        expect_close(read_dump(dir, "enc.tp_encoders.0.out"), enc.tp_first, k_tol, "tp.0");
        expect_close(read_dump(dir, "enc.tp_encoders." + std::to_string(c.tp_blocks - 1) + ".out"), enc.tp_last, k_tol,
                     "tp.last");
    }
    expect_close(read_dump(dir, "enc.tp_norm.out"), enc.tp_norm, k_tol, "tp_norm");

    const AdaptorRef ad = reference_adaptor(m, enc.tp_norm, T);
    expect_close(read_dump(dir, "adaptor.linear1.out"), ad.linear1, k_tol, "linear1");
    expect_close(read_dump(dir, "adaptor.linear2.out"), ad.linear2, k_tol, "linear2");
    if (c.adaptor_blocks > 0) expect_close(read_dump(dir, "adaptor.blocks.0.out"), ad.block0, k_tol, "adaptor block 0");
    expect_close(read_dump(dir, "adaptor.out"), ad.out, k_tol, "adaptor out");

    // The adaptor returns T rows, but the prompt has room for only N of them; 9 rows, for example,
    // take 2 positions.
    const int N = compute_fake_token_len(T, true);
    std::vector<int32_t> prompt;
    int32_t offset = 0;
    // The language and ITN arguments must match the defaults of run_params(), or the reference
    // would decode a different prompt from the run's.
    ASSERT_EQ(build_funasr_nano_prompt(m.text_tokenizer, m.chat, nullptr, false, N, prompt, &offset), TRANSCRIBE_OK);
    // The decoder over the prompt ids with the first N audio rows at `offset`.
    const int E = h.dec_hidden_size;
    const Vec token_emb = test_support::embedding_rows(m.weights.token_embd, prompt, E);
    // The audio rows replace the embeddings of the placeholder ids. N is T over 8 rounded up, so
    // it cannot exceed the T rows available.
    const Vec injected =
        test_support::spliced(token_emb, Vec(ad.out.begin(), ad.out.begin() + long(N) * E), offset, E);
    // token_embd is passed again as the output head because the decoder ties the two.
    const test_support::CausalReference dec = test_support::causal_reference(
        decoder_shape(h), m.weights.dec_blocks, m.weights.output_norm, m.weights.token_embd, injected);
    expect_close(read_dump(dir, "dec.token_emb"), token_emb, k_tol, "token_emb");
    expect_close(read_dump(dir, "dec.inputs_embeds.with_audio"), injected, k_tol, "with_audio");
    expect_close(read_dump(dir, "dec.block.0.out"), dec.blocks[0], k_tol, "dec block 0");
    expect_close(read_dump(dir, "dec.block.1.out"), dec.blocks.back(), k_tol, "dec block 1");
    // The prefill logits are those of the last prompt position, from which the first piece is
    // chosen.
    expect_close(read_dump(dir, "dec.logits_raw.prefill"),
                 dec.logits_of(static_cast<int>(prompt.size()) - 1, h.dec_vocab_size), k_tol, "logits");
    // Only the length is checked here; the values of cached steps are covered by the graph tests
    // below.
    EXPECT_EQ(read_dump(dir, "dec.logits_raw.gen8").size(), size_t(h.dec_vocab_size));  // the eighth step's
    std::filesystem::remove_all(dir);
}

// Four blocks tap encoders 0, 1 (middle) and 2 (last); two TP blocks tap 0
// and 1 (middle and last at once); without TP or adaptor blocks the norms
// and the second linear carry straight on.
INSTANTIATE_TEST_SUITE_P(Shapes, FunAsrNanoReference,
                         ::testing::Values(ReferenceCase{"full", 4, 2, 1}, ReferenceCase{"bare", 2, 0, 0}),
                         [](const ::testing::TestParamInfo<ReferenceCase>& info) { return info.param.what; });

// The family's decoder graphs on a scheduler over the model's back ends.
class FunAsrNanoGraphs : public test_support::CausalGraphsTest<FunAsrNanoModel> {
protected:
    void SetUp() override {
        loaded_ = nano_test::ModelFile{}.load("funasr_nano_graphs.gguf");
        ASSERT_EQ(loaded_.status, TRANSCRIBE_OK);
        const FunAsrNanoModel& m = loaded_.nano();
        // The cache gets 128 positions, the number the limits in the tests below are built around.
        open(m, 128, m.hparams.dec_hidden_size);
        int32_t offset = 0;
        ASSERT_EQ(build_funasr_nano_prompt(m.text_tokenizer, m.chat, nullptr, false, k_audio, prompt_, &offset),
                  TRANSCRIBE_OK);
        // The audio offset equals the number of prompt ids before the audio.
        prefix_ = offset;
    }

    nano_test::Loaded loaded_;
};

TEST_F(FunAsrNanoGraphs, CachedStepsEqualFullRecomputation) { expect_cached_steps_equal_recomputation(128); }

TEST_F(FunAsrNanoGraphs, BuildersRefuseWhatDoesNotFit) {
    const FunAsrNanoModel& m = loaded_.nano();
    const FunAsrNanoWeights& w = m.weights;
    const FunAsrNanoHParams& h = m.hparams;
    test_support::LogCapture log;
    // 9 + 3 + 5 is 17, one short of the 18 given. No graph is returned, and the log names the
    // numbers.
    EXPECT_EQ(build_prefill_graph(fresh_ctx(), w, h, cache_, 18, 3, 9, 5, true, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: prefix_len(9) + T_audio(3) + suffix_len(5) != T_prompt(18)"));
    // Here 9 + 3 + 118 does add up to 130, so the sum check passes and the cache size is what
    // refuses it.
    EXPECT_EQ(build_prefill_graph(fresh_ctx(), w, h, cache_, 130, 3, 9, 118, true, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: T_prompt=130 exceeds kv_cache.n_ctx=128"));
    EXPECT_EQ(build_prefill_graph(fresh_ctx(), w, h, cache_, 0, 3, 9, 5, true, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: invalid arg (T_prompt=0, T_audio=3)"));
    lm::KvCache empty;
    // The lengths agree, 4 + 0 + 4 = 8, and no audio is allowed, so the uninitialised cache is the
    // reason for the refusal.
    EXPECT_EQ(build_prefill_graph(fresh_ctx(), w, h, empty, 8, 0, 4, 4, true, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: kv_cache not initialized"));
    // One position more than the cache holds, to test the exact limit.
    EXPECT_EQ(build_step_graph(fresh_ctx(), w, h, cache_, 129, true).io.graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano step: max_n_kv=129 exceeds kv_cache.n_ctx=128"));
    EXPECT_EQ(build_step_graph(fresh_ctx(), w, h, empty, 8, true).io.graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano step: kv_cache not initialized"));
    EXPECT_EQ(build_encoder_graph(fresh_ctx(), w, h, 0).graph, nullptr);
    EXPECT_EQ(build_adaptor_graph(fresh_ctx(), w, h, 0).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=0)"));
    // One feature row builds both graphs.
    EXPECT_NE(build_encoder_graph(fresh_ctx(), w, h, 1).graph, nullptr);
    EXPECT_NE(build_adaptor_graph(fresh_ctx(), w, h, 1).graph, nullptr);
}

}  // namespace
