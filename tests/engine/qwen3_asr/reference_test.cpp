// The dumped stages of a run on a tiny random model against a plain loop
// reference of the encoder (stem, positions, blocks, projection) and the
// decoder (embeddings, audio splice, layers, head); and, on the graphs
// themselves, cached decoding against full recomputation and the last-row
// prefill against the full one.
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
#include "engine/parakeet/reference_weights.h"
#include "engine/qwen3_asr/fixture.h"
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
using namespace transcribe::qwen3_asr;
namespace lm = transcribe::causal_lm;

// This one tolerance is used for every dumped stage, so rounding gathered in the early stages has
// to stay within it up to the logits.
constexpr float k_tol = 1e-3f;

// This is the exact form with the error function, not the tanh approximation, so that the
// reference adds no error of its own from the activation.
float gelu_erf(float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); }
// The vector is taken by value, so it can be changed in place without touching the caller's copy.
Vec gelu(Vec v) {
    for (float& x : v) x = gelu_erf(x);
    return v;
}
Vec values(const ggml_tensor* t) { return backend_values(t); }

// ggml's 2-D convolution of maps [C][F][T] (time innermost) with a kernel
// [out][in][3 bands][3 frames], stride 2, one zero each side.
struct Maps {
    // The value at channel c, band f and frame t is at (c * F + f) * T + t, where F and T are the
    // map's own sizes.
    int c, f, t;
    Vec v;
};
Maps conv(const Maps& in, const Vec& w, const Vec& b, int out_c) {
    // With a kernel of 3, stride 2 and one zero each side, a length n becomes (n + 1) / 2 in whole
    // numbers: 16 gives 8 and 13 gives 7.
    Maps out{out_c, (in.f + 1) / 2, (in.t + 1) / 2, {}};
    out.v.assign(size_t(out.c) * out.f * out.t, 0.0f);
    for (int o = 0; o < out.c; ++o)
        for (int fy = 0; fy < out.f; ++fy)
            for (int tx = 0; tx < out.t; ++tx) {
                // The sum starts from the channel's bias and runs in double, so its rounding stays
                // well below the tolerance.
                double acc = b[size_t(o)];
                for (int i = 0; i < in.c; ++i)
                    for (int kh = 0; kh < 3; ++kh)
                        for (int kw = 0; kw < 3; ++kw) {
                            const int sf = fy * 2 + kh - 1, st = tx * 2 + kw - 1;
                            // Skipping positions outside the map has the effect of the zero
                            // padding. For output 0 the kernel covers -1, 0 and 1, and the first
                            // of these adds nothing.
                            if (sf < 0 || sf >= in.f || st < 0 || st >= in.t) continue;
                            acc += double(w[((size_t(o) * in.c + i) * 3 + kh) * 3 + kw]) *
                                   in.v[(size_t(i) * in.f + sf) * in.t + st];
                        }
                // The activation is applied here, so each call to conv stands for a convolution
                // and its GELU together.
                out.v[(size_t(o) * out.f + fy) * out.t + tx] = gelu_erf(float(acc));
            }
    return out;
}

// The stages are kept apart so that a mismatch points at the first one that differs. subsample
// still has the padded tokens of the last chunk; the later stages hold T_enc tokens.
struct EncoderRef {
    Vec subsample, pos_add, block0, last_block, ln_post, proj;
    int T_enc = 0;
};

EncoderRef reference_encoder(const QwenAsrModel& m, const Vec& mel, int frames) {
    const QwenAsrHParams& h = m.hparams;
    const QwenAsrWeights& w = m.weights;
    // The timing and the sine table come from the engine's own functions, so this reference does
    // not check them independently; the encoder timing tests do that against written-out values.
    const EncoderTiming t = compute_encoder_timing(frames, h);
    const int M = h.enc_num_mel_bins, C = h.enc_downsample_hidden, D = h.enc_d_model;
    Vec flat;
    int W = 0, F3 = 0;
    for (int chunk = 0; chunk < t.n_chunks; ++chunk) {
        // The chunk is filled with zeros first and only frames that exist are copied in, which
        // pads the last chunk to full length as the engine's packing does.
        Maps x{1, M, t.chunk_frames, Vec(size_t(M) * t.chunk_frames, 0.0f)};
        for (int f = 0; f < M; ++f)
            for (int i = 0; i < t.chunk_frames; ++i) {
                const int frame = chunk * t.chunk_frames + i;
                if (frame < frames) x.v[size_t(f) * t.chunk_frames + i] = mel[size_t(f) * frames + frame];
            }
        x = conv(x, values(w.conv0_w), values(w.conv0_b), C);
        x = conv(x, values(w.conv1_w), values(w.conv1_b), C);
        x = conv(x, values(w.conv2_w), values(w.conv2_b), C);
        W = x.t;
        F3 = x.f;
        // A token's features run over channels first and then bands, giving C * F3 values.
        // conv_out was built for this order: exchanging the two loops would keep the size but mix
        // up the weights.
        for (int tok = 0; tok < W; ++tok)
            for (int c = 0; c < C; ++c)
                for (int f = 0; f < F3; ++f) flat.push_back(x.v[(size_t(c) * F3 + f) * W + tok]);
    }
    EncoderRef r;
    r.T_enc = t.T_enc;
    // The null pointer means that this projection has no bias.
    r.subsample = block_ref::linear(values(w.conv_out_w), nullptr, flat, C * F3, D, t.n_chunks * W);
    const Vec pe = build_sinusoid_pe(D, W, 10000.0f);
    Vec x(size_t(D) * t.T_enc);
    // Positions restart in each chunk through tok % W: with two tokens per chunk, token 2 uses row
    // 0 again. Stopping at T_enc drops the padding tokens, which works because only the last chunk
    // can be short, so they all lie at the end.
    for (int tok = 0; tok < t.T_enc; ++tok)
        for (int d = 0; d < D; ++d) x[size_t(tok) * D + d] = r.subsample[size_t(tok) * D + d] + pe[size_t(tok % W) * D + d];
    r.pos_add = x;
    const int T = t.T_enc, H = h.enc_n_heads;
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        const QwenAsrEncBlock& b = w.enc_blocks[i];
        const Vec nb = values(b.norm_attn_b), qb = values(b.q_b), kb = values(b.k_b), vb = values(b.v_b);
        const Vec ob = values(b.out_b), fb = values(b.norm_ffn_b), b1 = values(b.fc1_b), b2 = values(b.fc2_b);
        // Normalisation comes before the attention and again before the feed-forward part, and
        // each result is added to the unnormalised input. Normalising after the addition would
        // give different values.
        const Vec hn = block_ref::layer_norm(x, values(b.norm_attn_w), &nb, D, T, 1e-5);
        const Vec q = block_ref::linear(values(b.q_w), &qb, hn, D, D, T);
        const Vec k = block_ref::linear(values(b.k_w), &kb, hn, D, D, T);
        const Vec v = block_ref::linear(values(b.v_w), &vb, hn, D, D, T);
        // Scores are scaled by one over the square root of the head width. D / H is an exact
        // integer division, since the loader refuses a width that the heads do not divide.
        const Vec a = block_ref::attention(q, k, v, D, H, T, T, 1.0f / std::sqrt(float(D / H)),
                                           [](int, int, int) { return 0.0; });
        x = block_ref::add(x, block_ref::linear(values(b.out_w), &ob, a, D, D, T));
        const Vec hf = block_ref::layer_norm(x, values(b.norm_ffn_w), &fb, D, T, 1e-5);
        const Vec f1 = gelu(block_ref::linear(values(b.fc1_w), &b1, hf, D, h.enc_ffn_dim, T));
        x = block_ref::add(x, block_ref::linear(values(b.fc2_w), &b2, f1, h.enc_ffn_dim, D, T));
        if (i == 0) r.block0 = x;
        // This is overwritten in each pass, so after the loop it holds the output of the final
        // block.
        r.last_block = x;
    }
    const Vec lb = values(w.ln_post_b), p1 = values(w.proj1_b), p2 = values(w.proj2_b);
    r.ln_post = block_ref::layer_norm(x, values(w.ln_post_w), &lb, D, T, 1e-5);
    const Vec y = gelu(block_ref::linear(values(w.proj1_w), &p1, r.ln_post, D, D, T));
    // The second projection ends at the encoder's output width, which the loader requires to equal
    // the decoder's, so these rows can take the place of token embeddings.
    r.proj = block_ref::linear(values(w.proj2_w), &p2, y, D, h.enc_output_dim, T);
    return r;
}

TEST(Qwen3AsrReference, DumpedStagesMatchThePlainReference) {
    const qwen3_test::Loaded l = qwen3_test::ModelFile{}.load("qwen3_reference.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    // An F32 cache and plain attention keep the graphs at float precision.
    test_support::ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
    qwen3_test::SessionPtr s = qwen3_test::session(l.model.get(), 0, 1);
    const std::string dir = test_support::temp_path("qwen3-dumps");
    std::filesystem::create_directories(dir);
    // At 160 samples per hop, 8360 samples give 52 whole frames. Three chunks of 16 take 48 and
    // leave 4, so the token count is 3 * 2 + 1 = 7.
    const std::vector<float> pcm = qwen3_test::tone(8360);  // 52 frames: four chunks, the last of 4 (one token of two)
    {
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
        // The state is reset once the directory variable is set and again after the scope has
        // removed it, so that dumping starts for this run and does not carry on into later tests.
        transcribe::debug::reset_state();
        const transcribe_run_params p = qwen3_test::run_params();
        const transcribe_status status = transcribe_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p);
        // Random weights need not produce the end token before the output limit, so a truncated
        // transcript is as good as a full one here; only the dumped stages matter.
        EXPECT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << status;
    }
    transcribe::debug::reset_state();

    const QwenAsrModel& m = l.qwen();
    // The reference starts from the mel values that the engine dumped, so a difference further on
    // belongs to the encoder or decoder and not to the audio front end.
    const Vec mel = read_dump(dir, "enc.mel.in");
    ASSERT_FALSE(mel.empty());
    const int frames = static_cast<int>(mel.size()) / m.hparams.n_mels;
    // The hand-worked frame and token counts are asserted first, so a change in the framing fails
    // here, before whole tensors of unequal size are compared.
    ASSERT_EQ(frames, 52);
    const EncoderRef enc = reference_encoder(m, mel, frames);
    ASSERT_EQ(enc.T_enc, 7);
    expect_close(read_dump(dir, "enc.subsample.out"), enc.subsample, k_tol, "subsample");
    expect_close(read_dump(dir, "enc.pos_add.out"), enc.pos_add, k_tol, "pos_add");
    expect_close(read_dump(dir, "enc.block.0.out"), enc.block0, k_tol, "block 0");
    expect_close(read_dump(dir, "enc.block.1.out"), enc.last_block, k_tol, "block 1");
    expect_close(read_dump(dir, "enc.ln_post.out"), enc.ln_post, k_tol, "ln_post");
    expect_close(read_dump(dir, "enc.proj.out"), enc.proj, k_tol, "proj");

    std::vector<int32_t> prompt;
    std::vector<int64_t> audio_positions;
    // The prompt is rebuilt with the reference's token count and no language hint, as the run's
    // parameters are expected to give: 15 + 7 = 22 tokens.
    build_prompt_tokens(m.hparams, m.chat, enc.T_enc, nullptr, prompt, audio_positions);
    // The decoder over the prompt ids with the audio rows at 9 ..
    const int E = m.hparams.dec_hidden, N = static_cast<int>(prompt.size());
    const Vec token_emb = test_support::embedding_rows(m.weights.token_embd, prompt, E);
    // The seven projected rows replace the placeholder embeddings at positions 9 to 15, and the
    // text rows around them stay as they are.
    const Vec injected = test_support::spliced(token_emb, enc.proj, k_prefix_len, E);
    const test_support::CausalReference dec = test_support::causal_reference(
        decoder_shape(m.hparams), m.weights.dec_blocks, m.weights.output_norm, m.weights.token_embd, injected);
    expect_close(read_dump(dir, "dec.token_emb"), token_emb, k_tol, "token_emb");
    expect_close(read_dump(dir, "dec.audio_injected"), injected, k_tol, "audio_injected");
    expect_close(read_dump(dir, "dec.block.0.out"), dec.blocks[0], k_tol, "dec block 0");
    expect_close(read_dump(dir, "dec.block.1.out"), dec.blocks.back(), k_tol, "dec block 1");
    expect_close(read_dump(dir, "dec.out_before_head"), dec.normed, k_tol, "out_before_head");
    // Only the row of the last prompt token is compared, because that row alone decides the first
    // generated token.
    expect_close(read_dump(dir, "dec.logits_raw"), dec.logits_of(N - 1, m.hparams.dec_vocab_size), k_tol, "logits");
    std::filesystem::remove_all(dir);
}

// The family's decoder graphs on a scheduler over the model's back ends.
class Qwen3AsrGraphs : public test_support::CausalGraphsTest<QwenAsrModel> {
protected:
    // Unlike the prompt suite, this fixture loads a model for each test. A failed ASSERT here ends
    // the set-up, and gtest then skips the test body.
    void SetUp() override {
        loaded_ = qwen3_test::ModelFile{}.load("qwen3_graphs.gguf");
        ASSERT_EQ(loaded_.status, TRANSCRIBE_OK);
        const QwenAsrModel& m = loaded_.qwen();
        // The cache is opened with 64 positions, the limit that the refusal test below exceeds
        // with 65 and 70.
        open(m, 64, m.hparams.enc_output_dim);
        std::vector<int64_t> positions;
        build_prompt_tokens(m.hparams, m.chat, k_audio, nullptr, prompt_, positions);
        prefix_ = k_prefix_len;
    }

    qwen3_test::Loaded loaded_;
};

TEST_F(Qwen3AsrGraphs, CachedStepsEqualFullRecomputation) { expect_cached_steps_equal_recomputation(32); }

TEST_F(Qwen3AsrGraphs, LastRowPrefillEqualsTheFullOne) { expect_last_row_equals_the_full_prefill(); }

TEST_F(Qwen3AsrGraphs, BuildersRefuseWhatDoesNotFit) {
    const QwenAsrModel& m = loaded_.qwen();
    test_support::LogCapture log;
    // The parts add up to 9 + 3 + 5 = 17 and not 18. A refused build is reported as a null graph
    // with a logged reason, so callers must check the pointer.
    EXPECT_EQ(build_prefill_graph(fresh_ctx(), m.weights, m.hparams, cache_, 18, 3, 9, 5, true, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: prefix_len(9) + T_enc(3) + suffix_len(5) != T_prompt(18)"));
    // Here the parts do add up, 9 + 3 + 58 = 70, so the cache limit is the only rule broken.
    EXPECT_EQ(build_prefill_graph(fresh_ctx(), m.weights, m.hparams, cache_, 70, 3, 9, 58, true, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: T_prompt=70 exceeds kv_cache.n_ctx=64"));
    // An empty prompt also fails the sum, yet the message names the invalid argument, which shows
    // that this check comes first.
    EXPECT_EQ(build_prefill_graph(fresh_ctx(), m.weights, m.hparams, cache_, 0, 3, 9, 5, true, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=0, T_enc=3)"));
    // One position past the cache's 64 is enough to be refused.
    EXPECT_EQ(build_step_graph(fresh_ctx(), m.weights, m.hparams, cache_, 65, true).io.graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: max_n_kv=65 exceeds kv_cache.n_ctx=64"));
    // This cache was never opened, so it has no tensors for a step graph to read or write.
    lm::KvCache empty;
    EXPECT_EQ(build_step_graph(fresh_ctx(), m.weights, m.hparams, empty, 8, true).io.graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: kv_cache not initialized"));
    EncoderTiming none;
    // A timing that was never computed describes no chunks, and the encoder builder also answers
    // with a null graph.
    EXPECT_EQ(build_encoder_graph(fresh_ctx(), m.weights, m.hparams, none, false).graph, nullptr);
}

}  // namespace
