// The dumped stages of a run on a tiny random model against a plain loop
// reference of the encoder (stem, positions, blocks, final norm), the
// projector and the decoder (embeddings, audio splice, layers, head); and,
// on the graphs themselves, cached decoding against full recomputation and
// the last-row prefill against the full one.
#include "engine/blocks/reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/debug.h"
#include "engine/blocks/graph_harness.h"
#include "engine/parakeet/reference_weights.h"
#include "engine/voxtral/fixture.h"
#include "ggml-backend.h"
#include "support/causal_prefill.h"
#include "support/engine_threads.h"
#include "support/causal_reference.h"
#include "support/scoped_env.h"

// Named, not anonymous: a batched build joins this file with others.
namespace voxtral_reference_test {

using block_ref::Vec;
using block_test::backend_values;
using block_test::expect_close;
using parakeet_test::read_dump;
using namespace transcribe::voxtral;
namespace lm = transcribe::causal_lm;

// Allowed gap between a float graph and the loops below, which sum in double in places; the flash
// comparison further down needs the wider 5e-3.
constexpr float k_tol = 1e-3f;

// The exact form through the error function, not the tanh approximation: x = 1 gives 0.5 * (1 +
// erf(0.7071)) = 0.8413, and x = -1 gives -0.1587.
float gelu_erf(float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); }
Vec gelu(Vec v) {
    for (float& x : v) x = gelu_erf(x);
    return v;
}
Vec values(const ggml_tensor* t) { return backend_values(t); }

// x [frames][in] through a kernel [out][in][3] padded by one, plus bias, GELU -> [frames'][out].
Vec conv_gelu(const Vec& x, int frames, int in, const Vec& w, const Vec& b, int out, int stride) {
    // Padding adds one frame at each end and the kernel takes three: 16 frames give 15 / 1 + 1 =
    // 16 at stride 1 and 15 / 2 + 1 = 8 at stride 2.
    const int n = (frames + 2 - 3) / stride + 1;
    Vec y(size_t(n) * out);
    for (int t = 0; t < n; ++t)
        for (int o = 0; o < out; ++o) {
            // The sum starts from the bias and stays in double; it drops to float only on entering
            // GELU, so the reference adds little rounding of its own.
            double acc = b[size_t(o)];
            for (int i = 0; i < in; ++i)
                for (int k = 0; k < 3; ++k) {
                    // Tap k reads one frame back, the centre or one ahead. At t = 0 the first tap
                    // lands on -1 and is skipped, which amounts to zero padding; at stride 1 the
                    // last tap of the last frame is skipped the same way.
                    const int src = t * stride + k - 1;
                    if (src < 0 || src >= frames) continue;
                    acc += double(w[(size_t(o) * in + i) * 3 + k]) * x[size_t(src) * in + i];
                }
            y[size_t(t) * out + o] = gelu_erf(float(acc));
        }
    return y;
}

// blocks holds the state after both residuals of each block, before the final norm; enc_out is
// that last state normalised, and proj has one row per audio token.
struct EncoderRef {
    std::vector<Vec> blocks;
    Vec enc_out, proj;
};

// One chunk of the band-major mel [bands][frames].
EncoderRef reference_encoder(const VoxtralModel& m, const Vec& mel, int frames, int chunk) {
    const VoxtralHParams& h = m.hparams;
    const VoxtralWeights& w = m.weights;
    // F is twice P because the second convolution halves the frames: 8 positions take 16 mel
    // frames.
    const int M = h.enc_num_mel_bins, D = h.enc_d_model, P = h.enc_max_source_positions, F = 2 * P;
    // The mel lies band by band while the loops want frame by frame, so this transposes it and
    // cuts out one chunk. With F = 16, chunk 1 of band b starts at b * frames + 16; frames must
    // therefore be at least (chunk + 1) * F or the read runs past the band.
    Vec x(size_t(F) * M);
    for (int t = 0; t < F; ++t)
        for (int b = 0; b < M; ++b) x[size_t(t) * M + b] = mel[size_t(b) * frames + size_t(chunk) * F + t];
    x = conv_gelu(x, F, M, values(w.conv0_w), values(w.conv0_b), D, 1);
    x = conv_gelu(x, F, D, values(w.conv1_w), values(w.conv1_b), D, 2);
    // After the stride of two x has exactly P rows of D, so the position table is added whole,
    // with no slicing.
    x = block_ref::add(x, values(w.pos_emb));
    const int T = P, H = h.enc_n_heads;
    EncoderRef r;
    for (const VoxtralEncBlock& b : w.enc_blocks) {
        const Vec nb = values(b.norm_attn_b), qb = values(b.q_b), vb = values(b.v_b);
        const Vec ob = values(b.out_b), fb = values(b.norm_ffn_b), b1 = values(b.fc1_b), b2 = values(b.fc2_b);
        // Pre-norm order: attention reads the normalised copy, while the residual below adds to
        // the untouched x. Normalising x in place would change every later stage.
        const Vec hn = block_ref::layer_norm(x, values(b.norm_attn_w), &nb, D, T, 1e-5);
        const Vec q = block_ref::linear(values(b.q_w), &qb, hn, D, D, T);
        // The key projection is the only one of the four attention projections without a bias.
        const Vec k = block_ref::linear(values(b.k_w), nullptr, hn, D, D, T);
        const Vec v = block_ref::linear(values(b.v_w), &vb, hn, D, D, T);
        // Scores are scaled by the width of one head, D / H, and the mask term is 0 for every
        // pair, so each position sees all others, later ones included.
        const Vec a = block_ref::attention(q, k, v, D, H, T, T, 1.0f / std::sqrt(float(D / H)),
                                           [](int, int, int) { return 0.0; });
        x = block_ref::add(x, block_ref::linear(values(b.out_w), &ob, a, D, D, T));
        const Vec hf = block_ref::layer_norm(x, values(b.norm_ffn_w), &fb, D, T, 1e-5);
        const Vec f1 = gelu(block_ref::linear(values(b.fc1_w), &b1, hf, D, h.enc_ffn_dim, T));
        x = block_ref::add(x, block_ref::linear(values(b.fc2_w), &b2, f1, h.enc_ffn_dim, D, T));
        // Taken after the feed-forward residual, the point that the enc.block.N.out dumps are
        // compared at.
        r.blocks.push_back(x);
    }
    const Vec lb = values(w.ln_post_b);
    r.enc_out = block_ref::layer_norm(x, values(w.ln_post_w), &lb, D, T, 1e-5);
    // Frames laid end to end: every downsample of them is one column.
    const int tokens = T / h.proj_downsample_factor;
    // Reads enc_out as wider rows without moving data, which needs proj_input_dim to equal D times
    // the downsample factor. With 8 positions and a factor of 4 this gives 2 rows, each made of 4
    // neighbouring positions.
    const Vec y =
        gelu(block_ref::linear(values(w.proj1_w), nullptr, r.enc_out, h.proj_input_dim, h.dec_hidden, tokens));
    // No activation follows the second projection, and neither projection has a bias.
    r.proj = block_ref::linear(values(w.proj2_w), nullptr, y, h.dec_hidden, h.dec_hidden, tokens);
    return r;
}

TEST(VoxtralReference, DumpedStagesMatchThePlainReference) {
    const voxtral_test::Loaded l = voxtral_test::ModelFile{}.load("voxtral_reference.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    // An F32 cache and plain attention keep the graphs at float precision.
    test_support::ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
    voxtral_test::SessionPtr s = voxtral_test::session(l.model.get(), 0, 1);
    const std::string dir = test_support::temp_path("voxtral-dumps");
    // Emptied first, so a dump left by an earlier run cannot stand in for a stage that this run
    // failed to write.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const VoxtralModel& m = l.vox();
    const int chunk = test_support::small_voxtral_shape().chunk_samples();
    const std::vector<float> pcm = voxtral_test::tone(chunk + 100);  // two chunks
    {
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
        // Reset once the variable is set and again after its scope ends, so that dump state from
        // one setting is not carried into the other.
        transcribe::debug::reset_state();
        const transcribe_run_params p = voxtral_test::run_params();
        const transcribe_status status = transcribe_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p);
        // Random weights may or may not produce the end id within the budget, so both outcomes
        // count; the dumps are what matters here.
        EXPECT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << status;
        // The random decoder runs past its eighth token: that step's logits are kept.
        EXPECT_GE(voxtral_test::vox_session(s.get()).steps.steps, 8);
    }
    transcribe::debug::reset_state();

    const Vec mel = read_dump(dir, "enc.mel.in");
    ASSERT_FALSE(mel.empty());
    const int frames = static_cast<int>(mel.size()) / m.hparams.n_mels;
    // Two chunks of 16 frames each; the reference for chunk 1 indexes up to frame 31 of every
    // band.
    ASSERT_GE(frames, 2 * 16);
    const EncoderRef enc = reference_encoder(m, mel, frames, 0);
    for (size_t i = 0; i < enc.blocks.size(); ++i) {
        const std::string name = "enc.block." + std::to_string(i) + ".out";
        expect_close(read_dump(dir, name), enc.blocks[i], k_tol, name);
    }
    expect_close(read_dump(dir, "enc.out"), enc.enc_out, k_tol, "enc.out");  // chunk 0 only
    expect_close(read_dump(dir, "proj.out"), enc.proj, k_tol, "proj.out");

    std::vector<int32_t> prompt;
    int32_t prefix = 0, suffix = 0;
    // Two chunks of two embeddings make 4 audio tokens, and the prompt has to match the one the
    // run built for itself, or the decoder stages below would not line up.
    ASSERT_EQ(build_transcription_prompt(m, nullptr, 4, prompt, prefix, suffix), TRANSCRIBE_OK);
    // The session keeps the embeddings of all chunks back to back, so the size of one chunk's
    // projection is the split point between them.
    const Vec audio = voxtral_test::vox_session(s.get()).audio_emb;
    ASSERT_EQ(audio.size(), size_t(4) * m.hparams.dec_hidden);
    expect_close(Vec(audio.begin(), audio.begin() + long(enc.proj.size())), enc.proj, k_tol, "chunk 0 embeddings");
    // The second chunk reads its own frames.
    expect_close(Vec(audio.begin() + long(enc.proj.size()), audio.end()), reference_encoder(m, mel, frames, 1).proj,
                 k_tol, "chunk 1 embeddings");
    const int E = m.hparams.dec_hidden, N = static_cast<int>(prompt.size());
    const Vec token_emb = test_support::embedding_rows(m.weights.token_embd, prompt, E);
    // The audio rows replace the embeddings of the placeholder tokens. In a prompt of 3 + 4 + 2
    // tokens those are rows 3 to 6; the text rows around them stay as they were.
    const Vec injected = test_support::spliced(token_emb, audio, k_prefix_len, E);
    // The decoder reference starts from the session's own audio rows, already checked above, so
    // small encoder differences do not add up in the decoder comparison.
    const test_support::CausalReference dec = test_support::causal_reference(
        decoder_shape(m.hparams), m.weights.dec_blocks, m.weights.output_norm, m.weights.output, injected);
    expect_close(read_dump(dir, "dec.token_emb"), token_emb, k_tol, "token_emb");
    expect_close(read_dump(dir, "dec.audio_injected"), injected, k_tol, "audio_injected");
    for (size_t i = 0; i < dec.blocks.size(); ++i) {
        const std::string name = "dec.block." + std::to_string(i) + ".out";
        expect_close(read_dump(dir, name), dec.blocks[i], k_tol, name);
    }
    expect_close(read_dump(dir, "dec.out_before_head"), dec.normed, k_tol, "out_before_head");
    // Only the last prompt row, N - 1, predicts the first generated token, so the dump is held
    // against that row's logits alone.
    expect_close(read_dump(dir, "dec.logits_raw"), dec.logits_of(N - 1, m.hparams.dec_vocab_size), k_tol, "logits");
    // The reference covers the prompt pass only, so for the eighth step just the presence and
    // length of the logits are checked.
    EXPECT_EQ(read_dump(dir, "dec.logits_raw.gen8").size(), size_t(m.hparams.dec_vocab_size));
    std::filesystem::remove_all(dir);
}

// The family's decoder graphs on a scheduler over the model's back ends.
class VoxtralGraphs : public test_support::CausalGraphsTest<VoxtralModel> {
protected:
    // A fatal failure here keeps the test body from running. The cache gets 64 positions, the
    // bound that the refusal test steps over by one; prompt_ and prefix_ feed the checks inherited
    // from the base class.
    void SetUp() override {
        loaded_ = voxtral_test::ModelFile{}.load("voxtral_graphs.gguf");
        ASSERT_EQ(loaded_.status, TRANSCRIBE_OK);
        const VoxtralModel& m = loaded_.vox();
        open(m, 64, m.hparams.dec_hidden);
        int32_t prefix = 0, suffix = 0;
        ASSERT_EQ(build_transcription_prompt(m, nullptr, k_audio, prompt_, prefix, suffix), TRANSCRIBE_OK);
        prefix_ = k_prefix_len;
    }

    // Kept as a member because the graphs built in the test bodies read this model's weights and
    // hparams.
    voxtral_test::Loaded loaded_;
};

TEST_F(VoxtralGraphs, CachedStepsEqualFullRecomputation) { expect_cached_steps_equal_recomputation(32); }

TEST_F(VoxtralGraphs, FlashEncoderEqualsThePlainOne) {
    const VoxtralModel& m = loaded_.vox();
    const int frames = 2 * m.hparams.enc_max_source_positions;
    const Vec mel = test_support::random_values(size_t(frames) * m.hparams.enc_num_mel_bins, 9, 1.0f);
    std::vector<Vec> out;
    // The plain graph goes first, so out[0] is the expected side; weights and mel are the same for
    // both, and only the attention path differs.
    for (bool flash : {false, true}) {
        const EncoderGraph g = build_encoder_graph(fresh_ctx(), m.weights, m.hparams, frames, flash);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_EQ(g.blocks.size(), m.weights.enc_blocks.size());
        // The scheduler must let go of the previous graph's allocation before it takes another.
        ggml_backend_sched_reset(sched_);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched_, g.graph));
        // The input tensor has memory only after allocation, so the mel cannot be written any
        // earlier.
        ggml_backend_tensor_set(g.input, mel.data(), 0, mel.size() * sizeof(float));
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched_, g.graph), GGML_STATUS_SUCCESS);
        // Copied out at once, since the next pass reuses the scheduler's buffers.
        out.push_back(backend_values(g.output));
    }
    // One chunk of 16 frames becomes 8 positions and then 2 embeddings.
    ASSERT_EQ(out[0].size(), size_t(m.hparams.dec_hidden) * 2);
    expect_close(out[1], out[0], 5e-3f, "flash");
}

TEST_F(VoxtralGraphs, LastRowPrefillEqualsTheFullOne) { expect_last_row_equals_the_full_prefill(); }

// Each call breaks one rule and keeps the others, so the message shows which check fired. A
// refusal is a null graph plus an error line, and nothing is computed.
TEST_F(VoxtralGraphs, BuildersRefuseWhatDoesNotFit) {
    const VoxtralModel& m = loaded_.vox();
    test_support::LogCapture log;
    // The four numbers are T_prompt, T_enc, prefix and suffix: 3 + 3 + 2 = 8, one short of 9.
    EXPECT_EQ(build_prefill_graph(fresh_ctx(), m.weights, m.hparams, cache_, 9, 3, 3, 2, true, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral decoder: prefix(3)+T_enc(3)+suffix(2) != T_prompt(9)"));
    // Here the parts do add up, 3 + 3 + 64 = 70, which leaves the 64 positions of the cache as the
    // only reason to refuse.
    EXPECT_EQ(build_prefill_graph(fresh_ctx(), m.weights, m.hparams, cache_, 70, 3, 3, 64, true, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral decoder: T_prompt=70 exceeds kv_cache.n_ctx=64"));
    // The sum holds again, 0 + 3 + 5 = 8; a prompt without audio rows is refused in its own right.
    EXPECT_EQ(build_prefill_graph(fresh_ctx(), m.weights, m.hparams, cache_, 8, 0, 3, 5, true, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral decoder: invalid arg (T_prompt=8, T_enc=0)"));
    lm::KvCache empty;
    // The same shape as a valid call, 3 + 3 + 2 = 8, so only the uninitialised cache can be at
    // fault.
    EXPECT_EQ(build_prefill_graph(fresh_ctx(), m.weights, m.hparams, empty, 8, 3, 3, 2, true, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral decoder: kv_cache not initialized"));
    EXPECT_EQ(build_step_graph(fresh_ctx(), m.weights, m.hparams, cache_, 65, true).io.graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral step: max_n_kv=65 exceeds kv_cache.n_ctx=64"));
    EXPECT_EQ(build_step_graph(fresh_ctx(), m.weights, m.hparams, cache_, 0, true).io.graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral step: invalid arg (max_n_kv=0)"));
    EXPECT_EQ(build_step_graph(fresh_ctx(), m.weights, m.hparams, empty, 8, true).io.graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral step: kv_cache not initialized"));
    // An odd frame count cannot be halved by the second convolution, and this is tested before the
    // position count.
    EXPECT_EQ(build_encoder_graph(fresh_ctx(), m.weights, m.hparams, 15, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=15 (must be positive even)"));
    // 18 is even and passes that test, but gives 9 positions where the table has 8.
    EXPECT_EQ(build_encoder_graph(fresh_ctx(), m.weights, m.hparams, 18, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "voxtral encoder: T_enc=9 != max_source_positions=8 (mel must be padded to 16 frames)"));
}

}  // namespace voxtral_reference_test
