// The voxtral_realtime graphs: the causal embedder and encoder layers (whole
// utterance, and chunk by chunk over a ring of cached keys and values), the
// stacking projector, the time-conditioning scales, and the decoder's
// prefill, one-token step and multi-token verify graphs.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/blocks/conformer.h"
#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/voxtral_realtime/voxtral_realtime.h"

namespace transcribe::voxtral_realtime {

namespace {

// Node capacity fixed when a graph is created; ggml asserts when expansion runs past it, so adding
// operations per encoder block has to be weighed against the block count.
constexpr int k_encoder_nodes = 8192;
constexpr int k_embedder_nodes = 2048;

// The input flag makes the graph allocator give the tensor its memory up front, so values can be
// uploaded once the graph is allocated and before it is computed.
ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* dumped(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    return debug::mark_tensor_for_dump(t);
}

// Scales by the root mean square only: no mean is subtracted and no bias added. The weight is one
// value per channel and broadcasts over time and batch.
ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

ggml_tensor* project(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    // Half-precision weights can lead a backend to accumulate in 16 bits, where large activations
    // lose accuracy or overflow, so 32-bit arithmetic is requested for them.
    if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return y;
}

ggml_tensor* project_bias(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    return ggml_add(ctx, project(ctx, w, x), b);
}

// One causal convolution over time-major x [T, in, B] plus bias, GELU -> [T', out, B].
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int stride) {
    // Padding is 0 on purpose: the caller prepends the left context, as zeros or as cached frames.
    // Symmetric padding here would let a frame see later ones.
    ggml_tensor* y = conformer::conv_1d_f32(ctx, w, x, stride, 0, 1);  // [T', out, B]
    y = ggml_reshape_3d(ctx, y, y->ne[0], y->ne[1], x->ne[2]);
    // The bias becomes [1, out], so it lines up with the channel axis and repeats over time and
    // batch.
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
    return ggml_gelu_erf(ctx, y);
}

// Swaps the first two axes, so the same call goes from channel-major to time-major and back. The
// transpose alone is a strided view; the copy makes it contiguous for the convolutions and
// reshapes that follow.
ggml_tensor* time_major(ggml_context* ctx, ggml_tensor* x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

// Attention of q [Dh, Hh, T, B] over K, V [Dh, Tk, Hh, B] with the additive
// mask [Tk, T] (shared by the B sequences) -> [Hh * Dh, T, B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* V, ggml_tensor* mask, int Dh,
                    int Hh, int T, bool flash) {
    // Keeps the spread of the dot products independent of the head width; with Dh = 64 the factor
    // is 1 / 8 = 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(Dh));
    ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [Dh, T, Hh, B]
    // This branch keeps the batch axis through q->ne[3]. The explicit branch below ends in a
    // two-dimensional reshape and therefore handles a single sequence only, so callers with B > 1
    // must pass flash = true.
    if (flash) {
        ggml_tensor* out = ggml_flash_attn_ext(ctx, ggml_cont(ctx, qp), K, V, mask, scale, 0.0f, 0.0f);
        return ggml_reshape_3d(ctx, out, int64_t(Hh) * Dh, T, q->ne[3]);  // out is [Dh, Hh, T, B]
    }
    // The product runs over Dh and leaves one score per key and query in each head. K may arrive
    // as a permuted or strided view, hence the copy first.
    ggml_tensor* scores = ggml_mul_mat(ctx, ggml_cont(ctx, K), qp);  // [Tk, T, Hh]
    // The scale is applied to the scores before the mask is added, so a mask entry of minus
    // infinity gives a weight of exactly zero.
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // ggml_mul_mat sums over the first axis of both operands, so the values are turned to put Tk
    // there, matching the probabilities.
    ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, V, 1, 0, 2, 3));  // [Tk, Dh, Hh]
    ggml_tensor* out = ggml_mul_mat(ctx, v_t, probs);                     // [Dh, T, Hh]
    // Moves the heads back beside Dh; without it the reshape would join time steps of one head
    // instead of the heads of one time step.
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // [Dh, Hh, T]
    return ggml_reshape_2d(ctx, out, int64_t(Hh) * Dh, T);
}

// Heads come before time here, so all heads of one frame lie together. The chunk graph depends on
// that to store a frame as one ring row; the whole-utterance graphs permute time ahead of heads
// instead.
struct EncQkv {
    ggml_tensor* q;  // [Dh, Hh, T, B], rotated
    ggml_tensor* k;  // [Dh, Hh, T, B], rotated
    ggml_tensor* v;  // [Dh, Hh, T, B]
};

// x [D, T, B]; the positions [T] are shared by the B sequences.
EncQkv enc_qkv(ggml_context* ctx, ggml_tensor* x, const EncBlock& b, const HParams& h, ggml_tensor* positions) {
    const int Dh = h.enc_head_dim, Hh = h.enc_n_heads;
    const int64_t T = x->ne[1], B = x->ne[2];
    // Only the normalised copy feeds the projections. The caller keeps the plain x, which
    // enc_finish needs for the residual sum.
    ggml_tensor* n = rms_norm(ctx, x, b.norm_attn, h.enc_rms_norm_eps);
    ggml_tensor* q = ggml_reshape_4d(ctx, project_bias(ctx, b.q_w, b.q_b, n), Dh, Hh, T, B);
    // Keys are projected without a bias, unlike queries and values.
    ggml_tensor* k = ggml_reshape_4d(ctx, project(ctx, b.k_w, n), Dh, Hh, T, B);
    ggml_tensor* v = ggml_reshape_4d(ctx, project_bias(ctx, b.v_w, b.v_b, n), Dh, Hh, T, B);
    // Rotation happens before any caching, so a stored key already carries its own position and is
    // never rotated again. Values stay unrotated.
    q = causal_lm::rope_neox(ctx, q, positions, Dh, h.enc_max_position_embeddings, h.enc_rope_theta);
    k = causal_lm::rope_neox(ctx, k, positions, Dh, h.enc_max_position_embeddings, h.enc_rope_theta);
    return {q, k, v};
}

// Output projection, residual, and the SwiGLU feed-forward with its residual.
ggml_tensor* enc_finish(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attn, const EncBlock& b, const HParams& h) {
    // The attention result is added to the unnormalised x, and the second normalisation reads that
    // sum, so the two halves of the block cannot be reordered.
    x = ggml_add(ctx, x, project_bias(ctx, b.out_w, b.out_b, attn));
    ggml_tensor* n = rms_norm(ctx, x, b.norm_ffn, h.enc_rms_norm_eps);
    // The first argument passes through SiLU and multiplies the second, so exchanging gate and up
    // would change the result.
    ggml_tensor* f = ggml_swiglu_split(ctx, project(ctx, b.gate, n), project(ctx, b.up, n));
    return ggml_add(ctx, x, project_bias(ctx, b.down_w, b.down_b, f));
}

// ds consecutive frames of enc [D, T, B] stacked into one column, then the
// two projector matrices -> [H, T / ds, B].
ggml_tensor* project_audio(ggml_context* ctx, ggml_tensor* enc, const Weights& w, const HParams& h, int32_t n_embed) {
    const int64_t D = h.enc_d_model;
    ggml_tensor* x = ggml_cont(ctx, enc);
    const int64_t used = int64_t(n_embed) * h.downsample_factor, B = x->ne[2];
    // Frames that do not fill a whole group are cut from the end. With T = 103 and a factor of 4,
    // n_embed is 25, used is 100 and the last 3 frames are dropped.
    if (used < x->ne[1]) x = ggml_view_3d(ctx, x, D, used, B, x->nb[1], x->nb[2], 0);
    // After the cut a batch has gaps between its sequences, so it is copied before reshaping. The
    // element counts only agree if proj_input_dim equals D times the downsample factor;
    // consecutive frames then fall into one column.
    x = ggml_reshape_3d(ctx, ggml_cont(ctx, x), h.proj_input_dim, n_embed, B);
    return project(ctx, w.proj_2, ggml_gelu_erf(ctx, project(ctx, w.proj_1, x)));
}

}  // namespace

// Output length of the stride-2 convolution after its one frame of left context: n = 100 gives 98
// / 2 + 1 = 50, and n = 9 gives 4. The guard matters for n = 1, where integer division would
// truncate -1 / 2 to 0 and report one position.
int32_t enc_positions_of(int32_t n) { return n < 2 ? 0 : (n - 2) / 2 + 1; }

// Rounds down, so an incomplete last group yields no embedding; 50 positions at a factor of 4 give
// 12. A factor below 1 returns 0 instead of dividing by zero.
int32_t embeddings_of(int32_t T_enc, int32_t ds) { return ds < 1 || T_enc < 1 ? 0 : T_enc / ds; }

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& h, int32_t n, bool flash) {
    EncoderGraph g;
    if (ctx == nullptr || n <= 4) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n);
        return g;
    }
    const int32_t T_enc = enc_positions_of(n);
    const int32_t n_embed = embeddings_of(T_enc, h.downsample_factor);
    if (n_embed < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: T_enc=%d too small", T_enc);
        return g;
    }
    const int64_t M = h.enc_num_mel_bins;
    // One frame's mel bins are contiguous in this input, which is the order to upload; the graph
    // does the transpose itself.
    g.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, n), "enc.mel.in");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_enc), "enc.positions");
    // Nothing else in the attention layers limits which frames are seen, so causality there rests
    // on the values uploaded to this mask: one row of T_enc entries per query frame.
    g.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T_enc, T_enc), "enc.attn_mask");

    // Time is the first axis at this point, and all the padding goes in front. Two zero frames let
    // the first convolution return as many frames as it was given: 100 become 102, then 100 again.
    ggml_tensor* x = ggml_pad_ext(ctx, time_major(ctx, g.mel_in), 2, 0, 0, 0, 0, 0, 0, 0);  // [n + 2, M]
    x = conv_gelu(ctx, w.conv0_w, w.conv0_b, x, 1);                                          // [n, D]
    // One leading zero frame fixes the phase of the stride-2 convolution: 101 frames in give the
    // 50 that enc_positions_of(100) promises, which the positions and mask were sized for.
    x = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);                                        // [n + 1, D]
    x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x, 2);                                          // [T_enc, D]
    g.embedder_out = dumped(time_major(ctx, x), "enc.embedder.out");                         // [D, T_enc]

    x = g.embedder_out;
    char name[GGML_MAX_NAME];
    for (size_t l = 0; l < w.enc_blocks.size(); ++l) {
        const EncBlock& b = w.enc_blocks[l];
        const EncQkv qkv = enc_qkv(ctx, x, b, h, g.positions);
        ggml_tensor* K = ggml_permute(ctx, qkv.k, 0, 2, 1, 3);  // [Dh, T, Hh]
        ggml_tensor* V = ggml_permute(ctx, qkv.v, 0, 2, 1, 3);
        // The fused attention gets contiguous keys and values; on the other path attend makes its
        // own copies, so copying here as well would be wasted work.
        if (flash) {
            K = ggml_cont(ctx, K);
            V = ggml_cont(ctx, V);
        }
        ggml_tensor* a = attend(ctx, qkv.q, K, V, g.attn_mask, h.enc_head_dim, h.enc_n_heads, T_enc, flash);
        x = enc_finish(ctx, x, a, b, h);
        // ggml_set_name copies the text into the tensor, so one buffer can serve every block.
        std::snprintf(name, sizeof(name), "enc.block.%zu.out", l);
        g.blocks.push_back(dumped(x, name));
    }
    g.enc_out = dumped(rms_norm(ctx, x, w.enc_final_norm, h.enc_rms_norm_eps), "enc.out");
    g.proj_out = project_audio(ctx, g.enc_out, w, h, n_embed);
    ggml_set_name(g.proj_out, "proj.out");
    // Marked as an output so the allocator does not hand its memory to a later node before the
    // result is read.
    ggml_set_output(g.proj_out);

    g.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: ggml_new_graph_custom failed");
        // An empty result is returned rather than g, whose tensor fields are already filled
        // although there is no graph to run them.
        return {};
    }
    ggml_build_forward_expand(g.graph, g.proj_out);
    ggml_build_forward_expand(g.graph, g.embedder_out);
    ggml_build_forward_expand(g.graph, g.enc_out);
    // The chain continues from x, not from the tensor dumped returned, so the stored block tensors
    // are expanded explicitly. Nodes already in the graph are not added twice.
    for (ggml_tensor* b : g.blocks) ggml_build_forward_expand(g.graph, b);
    g.T_enc = T_enc;
    g.n_embed = n_embed;
    return g;
}

EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& h,
                                              int32_t n_new) {
    EmbedderChunkGraph g;
    // The count must be even to keep the stride-2 phase across chunks. Eight new frames plus one
    // cached make 9 and give 4 outputs with the next window starting on the last frame; with
    // seven, the next window would start one frame late.
    if (ctx == nullptr || n_new < 2 || n_new % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new);
        return g;
    }
    const int64_t M = h.enc_num_mel_bins, D = h.enc_d_model;
    g.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, n_new), "enc.mel.chunk.in");
    // Left context for the first convolution: the two mel frames before this chunk. Zeros
    // reproduce the padding of the whole-utterance graph at the start. The graph returns no
    // successor for it, so the caller keeps the last two mel frames itself.
    g.conv0_cache = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, 2), "enc.conv0.cache");
    g.conv1_cache = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 1), "enc.conv1.cache");

    ggml_tensor* x = time_major(ctx, ggml_concat(ctx, g.conv0_cache, g.mel_in, 1));  // [n_new + 2, M]
    ggml_tensor* y = ggml_cont(ctx, ggml_transpose(ctx, conv_gelu(ctx, w.conv0_w, w.conv0_b, x, 1)));  // [D, n_new]
    // The last frame of the first convolution becomes conv1_cache for the next chunk. For n_new =
    // 8 that is frame 7. The copy gives it memory of its own instead of a view into y, which may
    // be reused.
    g.conv1_next = ggml_cont(ctx, ggml_view_2d(ctx, y, D, 1, y->nb[1], size_t(n_new - 1) * y->nb[1]));
    ggml_set_name(g.conv1_next, "enc.conv1.cache.next");
    ggml_set_output(g.conv1_next);
    x = time_major(ctx, ggml_concat(ctx, g.conv1_cache, y, 1));  // [n_new + 1, D]
    g.out = time_major(ctx, conv_gelu(ctx, w.conv1_w, w.conv1_b, x, 2));  // [D, n_new / 2]
    ggml_set_name(g.out, "enc.embedder.chunk.out");
    ggml_set_output(g.out);

    g.graph = ggml_new_graph_custom(ctx, k_embedder_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
        return {};
    }
    ggml_build_forward_expand(g.graph, g.out);
    // Nothing on the way to g.out uses this copy, so it needs its own expansion or it would never
    // be computed.
    ggml_build_forward_expand(g.graph, g.conv1_next);
    return g;
}

EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& h,
                                            const causal_lm::KvCache& ring, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool flash) {
    EncoderChunkGraph g;
    const int32_t ds = h.downsample_factor;
    // Neither the write range nor the read range may run past the end of the ring, as the graph
    // does not wrap: with n_ctx = 100 and n_new = 4, slot 96 is accepted and 97 is refused. The
    // sums are 64-bit so large arguments cannot overflow into acceptance.
    const bool fits = ctx != nullptr && n_new > 0 && read_len > 0 && write_slot >= 0 && read_start >= 0 && ds > 0 &&
                      n_new % ds == 0 && int64_t(ring.n_ctx) >= int64_t(read_start) + read_len &&
                      int64_t(ring.n_ctx) >= int64_t(write_slot) + n_new && ring.k != nullptr && ring.v != nullptr;
    if (!fits) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
                n_new, write_slot, read_start, read_len, ring.n_ctx);
        return g;
    }
    const int Dh = h.enc_head_dim, Hh = h.enc_n_heads;
    const int64_t D = h.enc_d_model, Q = int64_t(Hh) * Dh;
    g.embed_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, n_new), "enc.chunk.embed_in");
    // These number the frames, not the ring slots. They have to continue the numbering used for
    // the cached keys, since the rotary encoding works on distances between positions.
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_new), "enc.chunk.positions");
    // Mask entries follow slot order starting at read_start, which need not be time order in a
    // ring that has been overwritten.
    g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, read_len, n_new), "enc.chunk.mask");
    g.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
        return {};
    }
    ggml_tensor* x = g.embed_in;
    for (size_t l = 0; l < w.enc_blocks.size(); ++l) {
        const EncBlock& b = w.enc_blocks[l];
        const EncQkv qkv = enc_qkv(ctx, x, b, h, g.positions);
        ggml_tensor* rows[2] = {qkv.k, qkv.v};
        ggml_tensor* heads[2] = {nullptr, nullptr};
        ggml_tensor* const targets[2] = {ring.k, ring.v};
        for (int i = 0; i < 2; ++i) {
            const size_t es = ggml_element_size(targets[i]);
            const size_t row = size_t(Q) * es;
            // Each layer owns n_ctx consecutive rows of Q values. With n_ctx = 100, layer 2 and
            // write_slot 10, the write starts at row 210. These offsets are fixed in the graph, so
            // other slots need another graph.
            const size_t layer_off = l * size_t(ring.n_ctx) * row;
            ggml_tensor* dst = ggml_view_1d(ctx, targets[i], int64_t(n_new) * Q, layer_off + size_t(write_slot) * row);
            // The writes come first in the graph, so the reads below see them.
            ggml_build_forward_expand(g.graph, ggml_cpy(ctx, ggml_reshape_2d(ctx, rows[i], Q, n_new), dst));
            // The strides do the permuting: stepping one row moves in time and stepping Dh
            // elements moves to the next head, giving [Dh, read_len, Hh] without a copy. The
            // window must include the slots just written if new frames are to attend to
            // themselves.
            heads[i] = ggml_view_3d(ctx, targets[i], Dh, read_len, Hh, row, size_t(Dh) * es,
                                    layer_off + size_t(read_start) * row);
        }
        ggml_tensor* a = attend(ctx, qkv.q, heads[0], heads[1], g.mask, Dh, Hh, n_new, flash);
        x = enc_finish(ctx, x, a, b, h);
    }
    g.enc_out = rms_norm(ctx, x, w.enc_final_norm, h.enc_rms_norm_eps);
    ggml_set_name(g.enc_out, "enc.chunk.enc_out");
    // Exact, because n_new was checked to be a multiple of ds; project_audio therefore drops no
    // frame and chunks join without loss.
    g.n_embed = n_new / ds;
    g.proj_out = project_audio(ctx, g.enc_out, w, h, g.n_embed);
    ggml_set_name(g.proj_out, "enc.chunk.proj_out");
    ggml_set_output(g.proj_out);
    ggml_build_forward_expand(g.graph, g.proj_out);
    ggml_build_forward_expand(g.graph, g.enc_out);
    g.n_new = n_new;
    g.read_len = read_len;
    return g;
}

// ---- time conditioning ----

std::vector<float> time_embedding(const std::vector<float>& inv_freq, int32_t delay) {
    // All cosines come first, then all sines, not interleaved. Two frequencies {1, 0.5} at delay 6
    // give {cos 6, cos 3, sin 6, sin 3}; delay 0 gives ones followed by zeros.
    const size_t half = inv_freq.size();
    std::vector<float> out(2 * half);
    const double t = double(delay);
    for (size_t i = 0; i < half; ++i) {
        const double angle = t * double(inv_freq[i]);
        out[i] = static_cast<float>(std::cos(angle));
        out[half + i] = static_cast<float>(std::sin(angle));
    }
    return out;
}

transcribe_status compute_ada_scales(Session& s, const Model& model, int32_t delay) {
    // The scales depend only on the model and the delay, so a session reuses them until the delay
    // changes.
    if (s.ada_scale != nullptr && s.ada_delay == delay) return TRANSCRIBE_OK;
    const HParams& h = model.hparams;
    const Weights& w = model.weights;
    const int64_t H = h.dec_hidden, L = h.dec_n_layers;
    std::vector<float> inv_freq(size_t(h.embed_dim / 2));
    ggml_backend_tensor_get(w.time_inv_freq, inv_freq.data(), 0, inv_freq.size() * sizeof(float));
    std::vector<float> temb = time_embedding(inv_freq, delay);
    temb.resize(static_cast<size_t>(H), 0.0f);  // an odd width leaves one value over

    // The old scales are released and marked absent before anything can fail, so an error further
    // down leads to a fresh computation on the next call, not a stale hit. Graphs whose layers
    // view the old tensor must not be run after this point.
    safe_buffer_free(s.ada_buf);
    s.ada_buf = nullptr;
    if (s.ada_ctx != nullptr) ggml_free(s.ada_ctx);
    s.ada_scale = nullptr;
    s.ada_delay = -1;
    // Only tensor descriptions live in this context; the data goes into ada_buf, which outlives
    // the temporary graph below.
    ggml_init_params scale_params = {4 * ggml_tensor_overhead(), nullptr, true};
    s.ada_ctx = ggml_init(scale_params);
    if (s.ada_ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: ada-scale context allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_tensor* scale = ggml_new_tensor_2d(s.ada_ctx, GGML_TYPE_F32, H, L);
    ggml_set_name(scale, "ada.scale_all");
    s.ada_buf = ggml_backend_alloc_ctx_tensors(s.ada_ctx, model.plan.primary);
    if (s.ada_buf == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: ada-scale buffer allocation failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }

    ggml_init_params graph_params = {16u << 20, nullptr, true};
    ggml_context* gctx = ggml_init(graph_params);
    if (gctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: ada-scale compute context allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Releases the compute context on every return path from here on. The computed values are
    // copied out of the graph before the function ends.
    struct Freer {
        ggml_context* c;
        ~Freer() { ggml_free(c); }
    } freer{gctx};
    ggml_tensor* in = input(ggml_new_tensor_1d(gctx, GGML_TYPE_F32, H), "ada.time_embed");
    ggml_tensor* all = nullptr;
    for (const DecBlock& b : w.dec_blocks) {
        // Each decoder layer has its own pair of matrices over the same time embedding. Joining
        // the results along the second axis makes column l belong to layer l, the order
        // scale_column relies on.
        ggml_tensor* col = project(gctx, b.ada_2, ggml_gelu_erf(gctx, project(gctx, b.ada_1, in)));
        col = ggml_reshape_2d(gctx, col, H, 1);
        all = all == nullptr ? col : ggml_concat(gctx, all, col, 1);
    }
    ggml_set_output(all);
    ggml_cgraph* graph = ggml_new_graph_custom(gctx, 4 * k_embedder_nodes, false);
    if (graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_build_forward_expand(graph, all);
    if (!s.ensure_sched(model.plan)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: scheduler creation failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Drops the allocation of whatever graph the scheduler held before, so results of an earlier
    // graph must have been read by now.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: ada-scale graph allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The input has memory only once the graph is allocated, so the upload cannot move above that
    // step.
    ggml_backend_tensor_set(in, temb.data(), 0, temb.size() * sizeof(float));
    s.cpu.configure(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: ada-scale compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::vector<float> values(static_cast<size_t>(H * L));
    ggml_backend_tensor_get(all, values.data(), 0, values.size() * sizeof(float));
    std::vector<float> norm(static_cast<size_t>(H));
    for (int64_t l = 0; l < L; ++l) {
        ggml_backend_tensor_get(w.dec_blocks[size_t(l)].norm_ffn, norm.data(), 0, norm.size() * sizeof(float));
        for (int64_t i = 0; i < H; ++i) {
            float& v = values[size_t(l * H + i)];
            // Folds the time scale into the layer's own normalisation weight: with v = 0.25 and a
            // norm of 0.8 the stored value is 1.25 * 0.8 = 1.0, and v = 0 leaves the norm
            // unchanged. The decoder then needs no extra multiplication.
            v = (1.0f + v) * norm[size_t(i)];
        }
    }
    ggml_backend_tensor_set(scale, values.data(), 0, values.size() * sizeof(float));
    // Published only after the upload; together with the delay this is what the check at the top
    // accepts as valid.
    s.ada_scale = scale;
    s.ada_delay = delay;
    ++s.ada_computes;
    return TRANSCRIBE_OK;
}

// ---- decoder ----

namespace {

// Column l of the scales, or null.
ggml_tensor* scale_column(ggml_context* ctx, ggml_tensor* scales, size_t l) {
    if (scales == nullptr) return nullptr;
    // A view, not a copy: the graph reads the session's scale tensor directly, so that tensor has
    // to stay alive as long as the graph is used.
    return ggml_view_1d(ctx, scales, scales->ne[0], l * scales->nb[1]);
}

}  // namespace

audio_llm::Decoder decoder_of(ggml_context* ctx, const Weights& w, const HParams& h, ggml_tensor* scales) {
    // The embedding matrix is passed twice because the output head shares it with the token
    // lookup.
    audio_llm::Decoder d =
        audio_llm::describe_decoder(decoder_shape(h), w.token_embd, w.output_norm, w.token_embd, w.dec_blocks);
    d.head_prec_f32 = true;
    if (scales == nullptr) return d;
    // Replaces each layer's feed-forward norm by its column, which already contains the original
    // norm times the time scale. Without scales the plain norms remain and the decoder runs
    // unconditioned. The scales need one column per layer.
    for (size_t l = 0; l < d.layers.size(); ++l) d.layers[l].ffn_norm = scale_column(ctx, scales, l);
    return d;
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& h, const causal_lm::KvCache& cache,
                                 ggml_tensor* scales, int T, bool flash, bool all_logits) {
    audio_llm::PrefillShape shape;
    shape.T_prompt = T;
    // The audio spans the whole prompt, because each prompt position gets an audio embedding added
    // to its token embedding instead of having audio replace some tokens.
    shape.n_audio = T;
    shape.entry = audio_llm::AudioEntry::add;
    shape.flash = flash;
    shape.all_logits = all_logits;
    audio_llm::PrefillNames names;
    names.audio_input = "dec.audio_in";
    // The two variants carry different names, so a lookup by name has to match the all_logits
    // setting.
    names.logits = all_logits ? "dec.logits_all" : "dec.logits_raw";
    names.token_emb_stage = "dec";
    names.audio_injected_stage = "dec";
    names.blocks = {{audio_llm::PrefillNames::Block::first, "dec"},
                    {audio_llm::PrefillNames::Block::mid, "dec"},
                    {audio_llm::PrefillNames::Block::last, "dec"}};
    names.distinct_blocks = true;
    names.out_before_head_stage = "dec";
    audio_llm::PrefillTexts texts;
    // The messages are printf formats with a single integer; a reworded one must keep exactly that
    // conversion.
    texts.invalid = "voxtral_realtime prefill: invalid arg (T=%d)";
    texts.no_cache = "voxtral_realtime prefill: invalid arg (T=%d)";
    texts.too_long = "voxtral_realtime prefill: invalid arg (T=%d)";
    texts.no_graph = "voxtral_realtime prefill: graph alloc failed";
    return audio_llm::build_prefill(ctx, decoder_of(ctx, w, h, scales), cache, shape, names, texts);
}

StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& h, const causal_lm::KvCache& cache,
                           ggml_tensor* scales, int n_kv, bool flash) {
    audio_llm::StepTexts texts;
    texts.no_cache = "voxtral_realtime step: invalid arg (max_n_kv=%d)";
    texts.too_long = "voxtral_realtime step: invalid arg (max_n_kv=%d)";
    texts.no_graph = "voxtral_realtime step: graph alloc failed";
    // The extra input name gives the one-token step an audio tensor too, as audio goes on being
    // added to tokens after the prompt.
    return audio_llm::build_step(ctx, decoder_of(ctx, w, h, scales), cache, n_kv, flash, "voxtral_realtime", texts,
                                 "step.audio_in");
}

VerifyGraph build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& h, const causal_lm::KvCache& cache,
                               ggml_tensor* scales, int T, int n_kv, bool flash) {
    // The first message takes two integers, the token count and then n_kv, so their order in the
    // text matters.
    return audio_llm::build_verify(ctx, decoder_of(ctx, w, h, scales), cache, T, n_kv, flash,
                                   {"voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)",
                                    "voxtral_realtime verify: graph alloc failed"});
}

}  // namespace transcribe::voxtral_realtime

// ---- batched graphs ----

namespace transcribe::voxtral_realtime {

EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& h, int32_t n,
                                         int32_t n_batch) {
    EncoderGraph g;
    if (ctx == nullptr || n <= 4 || n_batch < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)", n,
                n_batch);
        return g;
    }
    const int32_t T_enc = enc_positions_of(n);
    const int32_t n_embed = embeddings_of(T_enc, h.downsample_factor);
    if (n_embed < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small", T_enc);
        return g;
    }
    // The length n is shared by the whole batch, so shorter utterances are filled up to it by the
    // caller.
    g.mel_in = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, h.enc_num_mel_bins, n, n_batch), "enc.mel.in.batched");
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_enc), "enc.positions.batched");
    // There is no batch axis: one mask and one set of positions serve all sequences, which works
    // because they all start at position 0.
    g.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T_enc, T_enc), "enc.attn_mask.batched");

    // Every layer is causal, so an utterance's own positions never see the
    // zero frames padding it to the longest.
    ggml_tensor* x = ggml_pad_ext(ctx, time_major(ctx, g.mel_in), 2, 0, 0, 0, 0, 0, 0, 0);  // [n + 2, M, B]
    x = conv_gelu(ctx, w.conv0_w, w.conv0_b, x, 1);
    x = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);
    x = time_major(ctx, conv_gelu(ctx, w.conv1_w, w.conv1_b, x, 2));  // [D, T_enc, B]
    for (const EncBlock& b : w.enc_blocks) {
        const EncQkv qkv = enc_qkv(ctx, x, b, h, g.positions);
        ggml_tensor* K = ggml_cont(ctx, ggml_permute(ctx, qkv.k, 0, 2, 1, 3));  // [Dh, T, Hh, B]
        ggml_tensor* V = ggml_cont(ctx, ggml_permute(ctx, qkv.v, 0, 2, 1, 3));
        // The fused path is fixed here, as it is the branch of attend that keeps the batch axis.
        x = enc_finish(ctx, x, attend(ctx, qkv.q, K, V, g.attn_mask, h.enc_head_dim, h.enc_n_heads, T_enc, true), b,
                       h);
    }
    g.enc_out = rms_norm(ctx, x, w.enc_final_norm, h.enc_rms_norm_eps);
    g.proj_out = project_audio(ctx, g.enc_out, w, h, n_embed);  // [H, n_embed, B]
    ggml_set_name(g.proj_out, "proj.out.batched");
    ggml_set_output(g.proj_out);
    g.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
        return {};
    }
    ggml_build_forward_expand(g.graph, g.proj_out);
    g.T_enc = T_enc;
    // This counts embeddings for the padded length. A 60-frame utterance in a batch of n = 100 has
    // 30 positions of its own against 50, so at a factor of 4 only its first 7 of 12 embeddings
    // belong to it.
    g.n_embed = n_embed;
    return g;
}

audio_llm::BatchedPrefillIO build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& h,
                                                        const causal_lm::KvCache& cache, ggml_tensor* scales,
                                                        int T_prompt, int n_batch) {
    // The cache must have been made for exactly this batch size, not merely a larger one, and must
    // hold the whole prompt.
    if (ctx == nullptr || T_prompt < 1 || n_batch < 1 || cache.k == nullptr || cache.v == nullptr ||
        cache.n_ctx < T_prompt || cache.n_seq != n_batch) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)",
                T_prompt, n_batch);
        return {};
    }
    audio_llm::BatchedPrefillNames names;
    names.input_ids = "dec.batched.input_ids";
    names.audio = "dec.batched.audio_dense";
    names.keep = nullptr;  // the audio is added at every position
    names.positions = "dec.batched.positions";
    names.mask = "dec.batched.mask";
    names.kv_idx = "dec.batched.kv_idx";
    names.last_idx = "dec.batched.last_idx";
    names.logits = "dec.batched.logits";
    names.argmax = "dec.batched.argmax";
    // The head and the layers are both taken from this one description, so the time-scaled norms
    // apply to the batched prefill as they do to the single one.
    const audio_llm::Decoder d = decoder_of(ctx, w, h, scales);
    return audio_llm::build_batched_prefill(ctx, audio_llm::decoder_head(d), static_cast<int>(d.layers.size()),
                                            audio_llm::causal_lm_layers(d, cache), T_prompt, n_batch, names,
                                            "voxtral_realtime", audio_llm::k_prefill_nodes);
}

audio_llm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& h,
                                                     const causal_lm::KvCache& cache, ggml_tensor* scales, int n_kv,
                                                     int n_batch) {
    // n_kv is the number of cache positions the step may attend to, so it cannot exceed the cache
    // length.
    if (ctx == nullptr || n_kv < 1 || n_batch < 1 || cache.k == nullptr || cache.v == nullptr || cache.n_ctx < n_kv ||
        cache.n_seq != n_batch) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv,
                n_batch);
        return {};
    }
    audio_llm::BatchedStepNames names;
    names.tokens = "step.batched.input_ids";
    names.positions = "step.batched.position";
    names.rows = "step.batched.kv_idx";
    names.mask = "step.batched.mask";
    names.logits = "step.batched.logits";
    names.argmax = "step.batched.argmax";
    // Audio is an input of every batched step as well, matching the single-sequence step graph.
    names.audio = "step.batched.audio_in";
    const audio_llm::Decoder d = decoder_of(ctx, w, h, scales);
    return audio_llm::build_batched_step(ctx, audio_llm::decoder_head(d), static_cast<int>(d.layers.size()),
                                         audio_llm::causal_lm_layers(d, cache), n_kv, n_batch, names,
                                         "voxtral_realtime", audio_llm::k_step_nodes);
}

}  // namespace transcribe::voxtral_realtime
