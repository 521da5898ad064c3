// The dumped stages of a run on a tiny random model against a plain loop
// reference: the causal embedder, the sliding-window rotary encoder layers,
// the stacking projector, and the teacher-forced decoder (token and audio
// input, layers with the time-conditioned FFN norm, head).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/debug.h"
#include "engine/blocks/graph_harness.h"
#include "engine/blocks/reference.h"
#include "engine/parakeet/reference_weights.h"
#include "engine/voxtral_realtime/fixture.h"
#include "support/causal_reference.h"
#include "support/scoped_env.h"

namespace {

using block_ref::Vec;
using block_test::backend_values;
using block_test::expect_close;
using parakeet_test::read_dump;
using namespace transcribe::voxtral_realtime;

// Runs a clip through the public run call with stage dumps on, recomputes the dumped stages with
// plain loops from the same weights, and compares the two. The reference starts from the dumped
// mel, so the mel front end itself is not checked. Its encoder output goes through the projector,
// is added to the dumped token embeddings and enters a second reference for the decoder. That one
// takes the whole sequence at once, while the run works through a cache.
constexpr float k_tol = 2e-3f;

float gelu_erf(float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); }
Vec values(const ggml_tensor* t) { return backend_values(t); }

// Causal convolution of kernel 3 over time-major rows x [T][in] with `left`
// zero frames in front, stride s, bias and GELU -> [T'][out].
Vec conv(const Vec& x, int T, int in, const Vec& w, const Vec& b, int out, int left, int stride) {
    // Ten rows with left 2 and stride 1 give (10 + 2 - 3) / 1 + 1 = 10, so the length is kept;
    // with left 1 and stride 2 they give 8 / 2 + 1 = 5. Nothing is padded at the end, which keeps
    // the convolution causal.
    const int T_out = (T + left - 3) / stride + 1;
    Vec y(size_t(T_out) * out);
    for (int t = 0; t < T_out; ++t)
        for (int o = 0; o < out; ++o) {
            double acc = b[size_t(o)];
            for (int i = 0; i < in; ++i)
                for (int j = 0; j < 3; ++j) {
                    // The zero frames are never stored: with left 2 the first output row has src
                    // -2, -1 and 0, and only the last tap adds anything.
                    const int src = t * stride + j - left;
                    if (src >= 0) acc += double(w[(size_t(o) * in + i) * 3 + j]) * x[size_t(src) * in + i];
                }
            y[size_t(t) * out + o] = gelu_erf(float(acc));
        }
    return y;
}

struct EncoderRef {
    Vec embedder, out, proj;
    std::vector<Vec> blocks;
    int n_embed = 0;
};

EncoderRef reference_encoder(const Model& m, const Vec& mel, int frames) {
    const HParams& h = m.hparams;
    const Weights& w = m.weights;
    const int M = h.enc_num_mel_bins, D = h.enc_d_model, Hh = h.enc_n_heads, Dh = h.enc_head_dim, Q = Hh * Dh;
    const int F = h.enc_ffn_dim, W = h.enc_sliding_window, ds = h.downsample_factor, H = h.dec_hidden;
    Vec x(size_t(frames) * M);
    // The dump runs through all frames of one bin before the next, while conv wants whole frames,
    // hence the transpose.
    for (int f = 0; f < frames; ++f)
        for (int b = 0; b < M; ++b) x[size_t(f) * M + b] = mel[size_t(b) * frames + f];
    const Vec c0 = conv(x, frames, M, values(w.conv0_w), values(w.conv0_b), D, 2, 1);
    EncoderRef r;
    r.embedder = conv(c0, frames, D, values(w.conv1_w), values(w.conv1_b), D, 1, 2);
    const int T = int(r.embedder.size()) / D;
    std::vector<int> pos(static_cast<size_t>(T));
    for (int t = 0; t < T; ++t) pos[size_t(t)] = t;
    Vec cur = r.embedder;
    const double eps = h.enc_rms_norm_eps;
    for (const EncBlock& b : w.enc_blocks) {
        const Vec n = block_ref::rms_norm(cur, values(b.norm_attn), D, T, eps);
        const Vec qb = values(b.q_b), vb = values(b.v_b);
        Vec q = block_ref::linear(values(b.q_w), &qb, n, D, Q, T);
        Vec k = block_ref::linear(values(b.k_w), nullptr, n, D, Q, T);
        const Vec v = block_ref::linear(values(b.v_w), &vb, n, D, Q, T);
        block_ref::rope_neox(q, Dh, Hh, T, pos, h.enc_rope_theta);
        block_ref::rope_neox(k, Dh, Hh, T, pos, h.enc_rope_theta);
        // The window counts the position itself: with W = 4, row 10 sees keys 7 to 10. Minus
        // infinity bars every other key.
        const Vec a = block_ref::attention(q, k, v, Q, Hh, T, T, 1.0f / std::sqrt(float(Dh)), [W](int, int i, int j) {
            return j <= i && i - j < W ? 0.0 : -std::numeric_limits<double>::infinity();
        });
        const Vec ob = values(b.out_b), db = values(b.down_b);
        cur = block_ref::add(cur, block_ref::linear(values(b.out_w), &ob, a, Q, D, T));
        const Vec f = block_ref::rms_norm(cur, values(b.norm_ffn), D, T, eps);
        const Vec g = block_ref::linear(values(b.gate), nullptr, f, D, F, T);
        const Vec u = block_ref::linear(values(b.up), nullptr, f, D, F, T);
        Vec s(g.size());
        for (size_t i = 0; i < s.size(); ++i) s[i] = block_ref::silu(g[i]) * u[i];
        cur = block_ref::add(cur, block_ref::linear(values(b.down_w), &db, s, F, D, T));
        r.blocks.push_back(cur);
    }
    r.out = block_ref::rms_norm(cur, values(w.enc_final_norm), D, T, eps);
    // Positions that do not fill a group are dropped: T = 10 with ds = 4 gives 2 embeddings from
    // the first 8 rows.
    r.n_embed = T / ds;
    // Neighbouring rows are contiguous, so ds rows of width D already read as one row of D * ds;
    // stacking needs only the cut to length.
    Vec stacked(r.out.begin(), r.out.begin() + size_t(r.n_embed) * ds * D);
    Vec hidden = block_ref::linear(values(w.proj_1), nullptr, stacked, D * ds, H, r.n_embed);
    for (float& v : hidden) v = gelu_erf(v);
    r.proj = block_ref::linear(values(w.proj_2), nullptr, hidden, H, H, r.n_embed);
    return r;
}

// The token whose embedding row is `row`.
int32_t token_of(const Vec& emb, const float* row, int H) {
    const int V = int(emb.size()) / H;
    for (int id = 0; id < V; ++id) {
        bool same = true;
        // Exact equality holds only while the dumped rows are unchanged copies of table rows. Of
        // duplicate rows the lowest id wins.
        for (int i = 0; i < H && same; ++i) same = emb[size_t(id) * H + i] == row[i];
        if (same) return id;
    }
    return -1;
}

TEST(VoxtralRealtimeReference, DumpedStagesMatchThePlainReference) {
    vxr_test::ModelFile file;
    file.shape.default_delay = 2;
    const vxr_test::Loaded l = file.load("vxr_reference.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const Model& m = l.vx();
    const HParams& h = m.hparams;
    // An F32 cache and plain attention keep the graphs at float precision.
    test_support::ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
    vxr_test::SessionPtr s = vxr_test::session(l.model.get(), 1);
    const std::string dir = test_support::temp_path("vxr-dumps");
    // A failed ASSERT returns before the removal at the end, so dumps of an earlier run may still
    // be here and would be read as this one's.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::vector<float> pcm = vxr_test::tone(6000);
    {
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
        transcribe::debug::reset_state();
        const transcribe_run_params p = vxr_test::run_params();
        ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_OK);
    }
    transcribe::debug::reset_state();

    const Vec mel = read_dump(dir, "enc.mel.in");
    const int frames = int(mel.size()) / h.enc_num_mel_bins;
    const EncoderRef enc = reference_encoder(m, mel, frames);
    expect_close(read_dump(dir, "enc.embedder.out"), enc.embedder, k_tol, "enc.embedder.out");
    for (size_t i = 0; i < enc.blocks.size(); ++i) {
        const std::string name = "enc.block." + std::to_string(i) + ".out";
        expect_close(read_dump(dir, name), enc.blocks[i], k_tol, name);
    }
    expect_close(read_dump(dir, "enc.out"), enc.out, k_tol, "enc.out");
    expect_close(read_dump(dir, "proj.out"), enc.proj, k_tol, "proj.out");

    // The teacher-forced decoder over the prompt, the answer and filler.
    const int H = h.dec_hidden, V = h.dec_vocab_size, N = enc.n_embed, T = 32 + 2 + 1;
    const Vec emb = values(m.weights.token_embd);
    const Vec token_emb = read_dump(dir, "dec.token_emb");
    ASSERT_EQ(token_emb.size(), size_t(H) * N);
    std::vector<int> ids(static_cast<size_t>(N));
    for (int p = 0; p < N; ++p) ids[size_t(p)] = token_of(emb, token_emb.data() + size_t(p) * H, H);
    EXPECT_EQ(ids[0], m.bos_id);
    for (int p = 1; p < T; ++p) EXPECT_EQ(ids[size_t(p)], m.stream_pad_id) << p;
    // The reference follows the tokens the run chose, so a differing choice cannot spread into the
    // later positions.
    const Vec x = block_ref::add(token_emb, enc.proj);
    expect_close(read_dump(dir, "dec.audio_injected"), x, k_tol, "dec.audio_injected");
    // Each layer's FFN norm is its time-conditioned scale.
    const Vec scales = values(vxr_test::vx_session(s.get()).ada_scale);
    const test_support::CausalReference dec = test_support::causal_reference(
        decoder_shape(h), m.weights.dec_blocks, m.weights.output_norm, m.weights.token_embd, x,
        [&](int l) { return block_ref::frames_of(scales, H, l, 1); });
    for (int l = 0; l < h.dec_n_layers; ++l) {
        const std::string name = "dec.block." + std::to_string(l) + ".out";
        expect_close(read_dump(dir, name), dec.blocks[size_t(l)], k_tol, name);
    }
    expect_close(read_dump(dir, "dec.out_before_head"), dec.normed, k_tol, "dec.out_before_head");
    expect_close(read_dump(dir, "dec.logits_raw"), dec.logits_of(T - 1, V), k_tol, "dec.logits_raw");
    // The prompt's last row, index 34, makes the first choice, and eight steps on is 42 = T + 7.
    // The clip must therefore give more than 42 embeddings.
    expect_close(read_dump(dir, "dec.logits_raw.gen8"), dec.logits_of(T + 7, V), k_tol, "dec.logits_raw.gen8");
    std::filesystem::remove_all(dir);
}

}  // namespace
