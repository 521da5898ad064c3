/*
 * Builds the ggml graphs of the streaming model: audio encoder, adapter, cross-attention cache
 * fill and decoder steps. Builders only describe the computation; the caller allocates the graph,
 * fills the input tensors returned in the build struct, computes, and reads the outputs. Encoder
 * frames pass through the adapter and then reach the cross cache either in one graph or in two, a
 * projection whose results are read out and a commit that writes them. Decoder graphs are
 * delegated to attn_decoder through a view of the weights and a parameter set. A null graph in the
 * returned struct signals failure, even when other tensors are set.
 */
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/blocks/conformer.h"
#include "core/debug.h"
#include "core/log.h"
#include "models/moonshine_streaming/moonshine_streaming.h"

namespace transcribe::moonshine_streaming {

namespace {

constexpr const char* k_family = "moonshine_streaming";
constexpr int k_encoder_nodes = 8192;
constexpr int k_small_nodes = 4096;
// Zero frames before each stride-2 convolution: kernel 5 sees no future frame.
constexpr int k_causal_pad = 4;

// The input flag tells the allocator to give the tensor memory up front, so the caller can write
// it before the compute.
ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Without the output flag the allocator may hand this memory to a later node, and reading it after
// the compute would give other data.
ggml_tensor* output(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_output(t);
    return t;
}

// The format needs exactly one %d. Names longer than GGML_MAX_NAME are cut off by snprintf.
ggml_tensor* indexed(ggml_tensor* t, const char* format, int index) {
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof(name), format, index);
    ggml_set_name(t, name);
    return t;
}

// A dump point: named, and kept after the compute while dumping is on.
ggml_tensor* dump_point(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    return debug::mark_tensor_for_dump(t);
}

// The tap filter for graphs whose layer outputs are not wanted.
bool no_layer(int32_t, int32_t) { return false; }

ggml_cgraph* new_graph(ggml_context* ctx, int nodes, const char* stage) {
    // The node count is a hard capacity, so deeper models may need larger constants. The last
    // argument turns gradients off.
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
    if (graph == nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming %s: ggml_new_graph_custom failed", stage);
    return graph;
}

// ln(y + sqrt(y^2 + 1)).
ggml_tensor* asinh(ggml_context* ctx, ggml_tensor* y) {
    // scale_bias supplies the + 1 without a constant tensor. For y = 0.75 the root is sqrt(1.5625)
    // = 1.25, and ln(2) is about 0.693.
    ggml_tensor* root = ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, y), 1.0f, 1.0f));
    return ggml_log(ctx, ggml_add(ctx, y, root));
}

// Causal stride-2 convolution of a time-major [T, in] input: k_causal_pad
// zero frames first, kernel [5, in, out], bias per output channel -> [T', out].
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias) {
    // Padding goes on the left of the time axis only, so output t depends on inputs 2t - 4 to 2t.
    // T frames become (T + 1) / 2, rounded down: 5 are padded to 9 and give 3. encoder_frames
    // repeats this arithmetic, so the two must change together.
    x = ggml_pad_ext(ctx, x, k_causal_pad, 0, 0, 0, 0, 0, 0, 0);
    ggml_tensor* y = conformer::conv_1d_f32(ctx, kernel, x, 2, 0, 1);
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    // Shaped [1, out], the bias broadcasts along time and adds one value per channel.
    return ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
}

// The view borrows the layer array from w, so the weights must outlive it and dec_views must not
// be resized while it is in use.
attn_decoder::DecoderView decoder_view(const MoonshineStreamingWeights& w) {
    attn_decoder::DecoderView view;
    view.token_embd = w.token_embd;
    view.layers = w.dec_views.data();
    view.n_layers = static_cast<int32_t>(w.dec_views.size());
    view.out_norm_w = w.dec_final_norm;
    view.head_w = w.lm_head;
    return view;
}

// Block outputs are tapped on the first step only, while dumping.
attn_decoder::DecoderParams decoder_params(const MoonshineStreamingHParams& h, bool taps = false) {
    attn_decoder::DecoderParams params;
    params.family = k_family;
    params.n_heads = h.dec_n_heads;
    params.activation = attn_decoder::Activation::silu;
    params.log_softmax = true;
    params.taps = attn_decoder::Taps::layer_outputs;
    // Only this part of each head is rotated; the remaining dimensions carry no position.
    params.n_rot = rotary_dims(h);
    params.rope_theta = h.rope_theta;
    params.rope_n_ctx = h.max_position_embeddings;
    params.packed_swiglu = true;
    params.head_pad_multiple = h.pad_head_dim_to_multiple_of;
    // Falls back to the filter that rejects each layer, so normal runs keep no layer outputs
    // alive.
    params.tap_layer = taps && debug::enabled() ? dump_block_index : no_layer;
    return params;
}

}  // namespace

ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const MoonshineStreamingEncBlock& b,
                           const EncoderLayerParams& p) {
    // A pre-norm block: attention, then feed-forward, each reading a normalised copy and adding
    // its result to the unnormalised x. The shape [E, T] is kept, so blocks can be chained.
    const int64_t T = x->ne[1];
    // [hd * H, T] as heads [hd, T, H], q and k rotated when positions are given.
    auto heads = [&](ggml_tensor* y, bool rotate) {
        // Rotation has to come before the permute, because ggml_rope_ext matches the positions
        // against the third dimension, which is time only at this point.
        ggml_tensor* t = ggml_reshape_3d(ctx, y, p.hd, p.n_heads, T);
        if (rotate && p.pos != nullptr && p.n_rot > 0) {
            t = ggml_rope_ext(ctx, t, p.pos, nullptr, p.n_rot, GGML_ROPE_TYPE_NORMAL, p.rope_n_ctx, p.rope_theta, 1.0f,
                              0.0f, 1.0f, 32.0f, 1.0f);
        }
        return ggml_permute(ctx, t, 0, 2, 1, 3);
    };
    ggml_tensor* n = conformer::layer_norm(ctx, x, b.norm_attn, nullptr);
    // Queries and keys are rotated but values are not, since position should affect the attention
    // weights and not the content they mix.
    ggml_tensor* q = heads(ggml_mul_mat(ctx, b.attn_q, n), true);
    ggml_tensor* k = heads(ggml_mul_mat(ctx, b.attn_k, n), true);
    ggml_tensor* v = heads(ggml_mul_mat(ctx, b.attn_v, n), false);
    // The scale uses the real head width, not the padded one passed alongside it. A width of 64
    // gives 1 / 8.
    const float scale = 1.0f / std::sqrt(static_cast<float>(p.hd));
    ggml_tensor* merged = attn_decoder::attend(ctx, q, k, v, p.mask, scale,
                                               attn_decoder::padded_head_dim(p.hd, p.head_pad_multiple), p.flash);
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.attn_out, merged));
    n = conformer::layer_norm(ctx, x, b.norm_ffn, nullptr);
    // Uses the exact erf form of GELU, not the tanh approximation, which would give slightly
    // different values.
    ggml_tensor* f = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_mul_mat(ctx, b.fc1_w, n), b.fc1_b));
    return ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, b.fc2_w, f), b.fc2_b));
}

// Fills T x T floats owned by the caller; row i is the attending frame and column j the frame it
// looks at. Both bounds are exclusive: with left = 3 and right = 2, frame 5 sees frames 3, 4, 5
// and 6. Allowed entries are 0 and the others negative infinity, as the mask is added before the
// softmax.
void build_sliding_window_mask(int32_t T, int32_t left, int32_t right, float* out) {
    if (T <= 0 || out == nullptr) return;
    const float neg_inf = -std::numeric_limits<float>::infinity();
    // 64-bit counters keep i * T + j from overflowing for long inputs.
    for (int64_t i = 0; i < T; ++i) {
        for (int64_t j = 0; j < T; ++j) out[i * T + j] = (i - left < j && j < i + right) ? 0.0f : neg_inf;
    }
}

// Predicts the encoder's output length without building a graph. With frame_len 80, 800 samples
// make 10 frames, the first convolution leaves 5 and the second 3. Samples beyond the last whole
// frame are not counted, and input shorter than one frame gives 0.
int32_t encoder_frames(const MoonshineStreamingHParams& h, int64_t n_samples) {
    if (h.frame_len < 1 || n_samples < h.frame_len) return 0;
    const int64_t n = n_samples / h.frame_len;
    const int64_t n1 = (n + 1) / 2;
    const int64_t t = (n1 + 1) / 2;
    // Clamped, not wrapped, when the count does not fit in 32 bits.
    return t > INT32_MAX ? INT32_MAX : static_cast<int32_t>(t);
}

int32_t rotary_dims(const MoonshineStreamingHParams& h) {
    // Rotation works on pairs of dimensions, so an odd count is lowered by one: a factor of 0.75
    // with a head width of 42 gives 31.5, then 31, then 30. A product below 2 ends up as 0.
    const int32_t n = static_cast<int32_t>(std::floor(static_cast<double>(h.partial_rotary_factor) * h.dec_head_dim));
    return n > 0 ? n & ~1 : 0;
}

// Picks which layers to dump: each one in models of up to 8 layers, otherwise the first, the last
// and those at the quartiles. For n = 12 that is 0, 3, 6, 8 and 11.
bool dump_block_index(int32_t i, int32_t n) {
    if (n <= 8 || i == 0 || i == n - 1) return true;
    for (double f : {0.25, 0.5, 0.75}) {
        // nearbyint rounds halves to even by default: 5.5 becomes 6, but 6.5 also becomes 6.
        if (i == static_cast<int32_t>(std::nearbyint((n - 1) * f))) return true;
    }
    return false;
}

EncoderBuild build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& h, int32_t n_samples, bool flash) {
    EncoderBuild b;
    if (ctx == nullptr || n_samples <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                static_cast<void*>(ctx), n_samples);
        return b;
    }
    if (h.frame_len < 1 || n_samples < h.frame_len) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d \xE2\x86\x92 T_enc=0)",
                n_samples);
        return b;
    }
    // The reshape into frames below needs the sample count to divide exactly; ggml would assert
    // otherwise.
    if (n_samples % h.frame_len != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
                "before calling)",
                n_samples, h.frame_len);
        return b;
    }
    const int64_t L = h.frame_len, N = n_samples / L;
    b.audio_in = debug::mark_tensor_for_dump(input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples), "enc.audio.in"));
    // One column per frame, L samples each; this is a view, so no audio is copied.
    ggml_tensor* frames = ggml_reshape_2d(ctx, b.audio_in, L, N);
    // ggml_norm works along the first dimension, so each frame is normalised from its own samples
    // alone and does not depend on what follows it.
    b.cmvn = dump_point(ggml_norm(ctx, frames, h.cmvn_eps), "enc.embedder.cmvn.out");
    // The gain is stored as a logarithm; exp makes it positive whatever the stored value.
    ggml_tensor* scaled = ggml_mul(ctx, b.cmvn, ggml_exp(ctx, w.comp_log_k));
    b.comp = dump_point(asinh(ctx, scaled), "enc.embedder.comp.out");
    b.linear = dump_point(ggml_silu(ctx, ggml_mul_mat(ctx, w.embed_linear, b.comp)), "enc.embedder.linear.out");
    // The convolutions run along the first dimension, so time has to move there. ggml_cont is
    // needed because a transpose is only a view with swapped strides.
    ggml_tensor* time_major = ggml_cont(ctx, ggml_transpose(ctx, b.linear));  // [N, E]
    b.conv1 = dump_point(ggml_silu(ctx, causal_conv(ctx, time_major, w.conv1_w, w.conv1_b)), "enc.embedder.conv1.out");
    // Unlike the first convolution, this one has no activation after it.
    b.conv2 = dump_point(causal_conv(ctx, b.conv1, w.conv2_w, w.conv2_b), "enc.embedder.conv2.out");
    // Taken from the tensor itself, so the masks below match the real length; 10 input frames give
    // 5 and then 3.
    const int32_t T = static_cast<int32_t>(b.conv2->ne[0]);
    b.T_enc = T;
    ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, b.conv2));  // [E, T]

    b.graph = new_graph(ctx, k_encoder_nodes, "encoder");
    // By now b already has tensors set, so callers have to test b.graph and not the other members.
    if (b.graph == nullptr) return b;
    const int32_t n_layers = static_cast<int32_t>(w.enc_blocks.size());
    // Indexed by layer number, with null where a layer is not dumped.
    b.block_out.assign(size_t(n_layers), nullptr);
    for (int32_t l = 0; l < n_layers; ++l) {
        // Each layer gets a mask input of its own, so windows can differ between layers. The
        // caller has to fill b.masks[l] before the compute, for instance with
        // build_sliding_window_mask; the name "m" is replaced at once.
        ggml_tensor* mask = indexed(input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, T, T), "m"), "enc.swa_mask.%d", l);
        b.masks.push_back(mask);
        EncoderLayerParams p;
        p.n_heads = h.enc_n_heads;
        p.hd = h.enc_head_dim;
        p.head_pad_multiple = h.pad_head_dim_to_multiple_of;
        // The caller uploads plain F32 and the graph converts it, so no half-float conversion is
        // needed on the host.
        p.mask = ggml_cast(ctx, mask, GGML_TYPE_F16);
        p.flash = flash;
        x = encoder_layer(ctx, x, w.enc_blocks[size_t(l)], p);
        if (dump_block_index(l, n_layers)) {
            b.block_out[size_t(l)] = debug::mark_tensor_for_dump(indexed(x, "enc.block.%d.out", l));
        }
    }
    b.output = output(conformer::layer_norm(ctx, x, w.enc_final_norm, nullptr), "enc.final");
    // Expanding from the final output also pulls in the dumped tensors, since they lie on the path
    // to it.
    ggml_build_forward_expand(b.graph, b.output);
    return b;
}

AdapterBuild build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& h, int32_t T_enc) {
    AdapterBuild b;
    if (ctx == nullptr || T_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
                static_cast<void*>(ctx), T_enc);
        return b;
    }
    // Without a projection the sum goes to the decoder as it is, so the encoder and decoder widths
    // must agree.
    if (w.adapter_proj == nullptr && h.enc_d_model != h.dec_d_model) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
                h.enc_d_model, h.dec_d_model);
        return b;
    }
    b.encoder_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.enc_d_model, T_enc), "adapter.encoder_in");
    // The positions come from the caller, so frames need not start at 0. Each id must be a valid
    // row of adapter_pos_emb, because ggml_get_rows looks it up directly.
    b.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_enc), "adapter.pos_ids");
    b.pos_emb = dump_point(ggml_get_rows(ctx, w.adapter_pos_emb, b.pos_ids), "adapter.pos_emb");
    ggml_tensor* sum = ggml_add(ctx, b.encoder_in, b.pos_emb);
    // Positions are added at encoder width, before any projection. With no projection, the sum
    // itself takes the output name.
    b.output = output(w.adapter_proj != nullptr ? ggml_mul_mat(ctx, w.adapter_proj, sum) : sum, "adapter.out");
    b.graph = new_graph(ctx, k_small_nodes, "adapter");
    if (b.graph == nullptr) return b;
    ggml_build_forward_expand(b.graph, b.pos_emb);
    ggml_build_forward_expand(b.graph, b.output);
    return b;
}

CrossKVBuild build_cross_kv_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                  const MoonshineStreamingHParams& h, const MoonshineStreamingKvCache& cache,
                                  int32_t T_enc) {
    attn_decoder::DecoderGraph g =
        attn_decoder::build_cross_kv_graph(ctx, decoder_view(w), decoder_params(h), cache, T_enc);
    CrossKVBuild b;
    // Checked before the input is renamed, as a failed build has no tensor to name.
    if (g.graph == nullptr) return b;
    b.input = g.encoder_out;
    ggml_set_name(b.input, "dec.encoder_in_adapted");
    b.graph = g.graph;
    return b;
}

// Computes cross keys and values for a group of frames without touching the cache. Each is a plain
// matrix product per frame, so frames projected in separate groups give the same rows as one pass,
// and earlier results can be kept and joined.
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                       const MoonshineStreamingHParams& h, int32_t n_frames) {
    CrossKVProjectionBuild b;
    if (ctx == nullptr || n_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                static_cast<void*>(ctx), n_frames);
        return b;
    }
    b.input = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.dec_d_model, n_frames), "dec.encoder_in_adapted.proj");
    b.graph = new_graph(ctx, k_small_nodes, "cross_kv_proj");
    if (b.graph == nullptr) return b;
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        ggml_tensor* k = indexed(ggml_mul_mat(ctx, w.dec_blocks[l].cross_k, b.input), "xkv.proj.k.%d", int(l));
        ggml_tensor* v = indexed(ggml_mul_mat(ctx, w.dec_blocks[l].cross_v, b.input), "xkv.proj.v.%d", int(l));
        // Marked as outputs because nothing later in the graph uses them and the caller reads them
        // after the compute.
        ggml_set_output(k);
        ggml_set_output(v);
        // Keys and values share no final node, so each must be added to the graph separately.
        ggml_build_forward_expand(b.graph, k);
        ggml_build_forward_expand(b.graph, v);
        b.k.push_back(k);
        b.v.push_back(v);
    }
    return b;
}

// Writes keys and values supplied by the caller into the cache for frames 0 to T_enc - 1. The
// cache is taken as const: its ready flag and counters are not updated here, so that remains with
// the caller.
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHParams& h,
                                               const MoonshineStreamingKvCache& cache, int32_t T_enc) {
    CrossKVCommitBuild b;
    const bool cache_ok = cache.cross_k != nullptr && cache.cross_v != nullptr;
    if (ctx == nullptr || T_enc <= 0 || !cache_ok) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
                static_cast<void*>(ctx), T_enc, cache_ok ? "ok" : "null");
        return b;
    }
    const int32_t D = h.dec_d_model;
    // Fewer frames or layers than the cache holds are accepted, but the width must match exactly,
    // because the offsets below are computed from it.
    if (T_enc > cache.n_cross() || D != cache.d_model || h.dec_n_layers > cache.n_layers) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "moonshine_streaming cross_kv_commit: T_enc=%d x d_model=%d x %d layers exceed the cache's %d x %d x %d",
                T_enc, D, h.dec_n_layers, cache.n_cross(), cache.d_model, cache.n_layers);
        return b;
    }
    b.graph = new_graph(ctx, k_small_nodes, "cross_kv_commit");
    if (b.graph == nullptr) return b;
    // The element size is that of the cache, which may be F16 while the inputs are F32; ggml_cpy
    // converts on the way. The same offset serves both tensors, so cross_k and cross_v need equal
    // element sizes.
    const size_t es = ggml_element_size(cache.cross_k);
    const int64_t rows = int64_t(T_enc) * D;
    for (int32_t l = 0; l < h.dec_n_layers; ++l) {
        ggml_tensor* k = indexed(input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T_enc), "k"), "xkv.commit.k_in.%d", l);
        ggml_tensor* v = indexed(input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T_enc), "v"), "xkv.commit.v_in.%d", l);
        // The stride uses the cache's full frame capacity, not T_enc, so a layer's start does not
        // move as T_enc grows. With layer 2, capacity 100, width 320 and 2-byte elements, the
        // offset is 2 * 100 * 320 * 2 = 128000 bytes.
        const size_t at = static_cast<size_t>(int64_t(l) * cache.n_cross() * D) * es;
        ggml_build_forward_expand(b.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, rows, at)));
        ggml_build_forward_expand(b.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, rows, at)));
        // Pushed in layer order, so k_in[l] pairs with k[l] of the projection build.
        b.k_in.push_back(k);
        b.v_in.push_back(v);
    }
    return b;
}

attn_decoder::DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                  const MoonshineStreamingHParams& h,
                                                  const MoonshineStreamingKvCache& cache, int32_t n_tokens,
                                                  int32_t n_past, int32_t T_enc, bool argmax, bool flash) {
    attn_decoder::DecoderGraph g = attn_decoder::build_decoder_graph_kv(
        ctx, decoder_view(w), decoder_params(h, n_past == 0), cache, n_tokens, n_past, T_enc, argmax, flash);
    // Only the step that starts a sequence is kept for dumping; the null check comes first because
    // a failed build has no out_before_head to mark.
    if (g.graph != nullptr && n_past == 0) debug::mark_tensor_for_dump(g.out_before_head);
    return g;
}

attn_decoder::DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                        const MoonshineStreamingHParams& h,
                                                        const MoonshineStreamingKvCache& cache, int32_t T_max,
                                                        int32_t n_seq) {
    // Uses default parameters, so layer taps stay off for batches even while dumping is on.
    return attn_decoder::build_cross_kv_graph_batched(ctx, decoder_view(w), decoder_params(h), cache, T_max, n_seq);
}

attn_decoder::BatchStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                      const MoonshineStreamingHParams& h,
                                                      const MoonshineStreamingKvCache& cache, int32_t window,
                                                      int32_t T_max, int32_t n_seq, bool flash) {
    // The window and sequence count are fixed when the graph is built, so changing either one
    // needs a new graph.
    return attn_decoder::build_step_graph_batched(ctx, decoder_view(w), decoder_params(h), cache, window, T_max,
                                                  n_seq, flash);
}

}  // namespace transcribe::moonshine_streaming
