/*
 * Builds the ggml graphs for the model; nothing is computed here. The encoder graph is laid out op
 * by op: PCM goes through three convolutions, then the transformer blocks, then a final norm. The
 * decoder graphs come from the shared attn_decoder builders, which are handed a view of the
 * weights and a parameter set derived from the hyperparameters. The caller fills the named input
 * tensors, runs the graph and reads the output tensors. A null graph in the result means the build
 * failed.
 */
#include <cmath>
#include <cstdio>

#include "core/blocks/conformer.h"
#include "core/debug.h"
#include "core/log.h"
#include "models/moonshine/moonshine.h"

namespace transcribe::moonshine {

namespace {

constexpr const char* k_family = "moonshine";
// Fixed node capacity of the encoder graph. ggml does not grow a graph, so deeper encoders or
// extra ops per block must still fit.
constexpr int k_encoder_nodes = 8192;

ggml_tensor* named(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    return t;
}

ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_input(t);
    return named(t, name);
}

// A dump point: named, and kept after the compute while dumping is on.
ggml_tensor* dump_point(ggml_tensor* t, const char* name) { return debug::mark_tensor_for_dump(named(t, name)); }

// Channel-major [T, C] as rows of a per-channel vector [C].
ggml_tensor* per_channel(ggml_context* ctx, ggml_tensor* v) { return ggml_reshape_2d(ctx, v, 1, v->ne[0]); }

// Unpadded convolution of a time-major [T, in] input, kernel [k, in, out] -> [T', out].
ggml_tensor* conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, int stride) {
    // The third dimension is a batch of one, dropped again below. Padding 0 and dilation 1 must
    // stay in step with stem_lengths, which computes T' from the same assumption.
    ggml_tensor* y = conformer::conv_1d_f32(ctx, kernel, ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1), stride, 0, 1);
    return ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
}

// The view borrows the storage of w.dec_views, so the weights must outlive it and the vector must
// not be resized while a builder uses it.
attn_decoder::DecoderView decoder_view(const MoonshineWeights& w) {
    attn_decoder::DecoderView view;
    view.token_embd = w.token_embd;
    view.layers = w.dec_views.data();
    view.n_layers = static_cast<int32_t>(w.dec_views.size());
    view.out_norm_w = w.dec_final_norm;
    view.head_w = nullptr;  // tied to the token embedding
    return view;
}

bool no_layer(int32_t, int32_t) { return false; }

// Block outputs are tapped on the first step only, while dumping.
attn_decoder::DecoderParams decoder_params(const MoonshineHParams& h, bool taps = false) {
    attn_decoder::DecoderParams params;
    params.family = k_family;
    params.n_heads = h.dec_n_heads;
    params.activation = attn_decoder::Activation::silu;
    params.log_softmax = true;
    params.taps = attn_decoder::Taps::layer_outputs;
    params.n_rot = rotary_dims(h, h.dec_d_model / h.dec_n_heads);
    params.rope_theta = h.rope_theta;
    params.rope_n_ctx = h.max_position_embeddings;
    params.packed_swiglu = true;
    params.head_pad_multiple = h.pad_head_dim_to_multiple_of;
    // A null filter lets the builder tap its layers, while no_layer turns each one down. Calls
    // that leave taps at false thus get no tapped layers even while dumping.
    params.tap_layer = taps && debug::enabled() ? nullptr : no_layer;
    return params;
}

}  // namespace

// With kernels {127, 7, 3}, strides {64, 3, 2} and n = 16000: T1 = 15873 / 64 + 1 = 249, T2 = 242
// / 3 + 1 = 81, T_enc = 78 / 2 + 1 = 40.
StemLengths stem_lengths(const MoonshineHParams& h, int64_t n) {
    StemLengths r;
    const auto& k = h.conv_kernel_sizes;
    const auto& s = h.conv_strides;
    if (k.size() < 3 || s.size() < 3 || k[0] < 1 || k[1] < 1 || k[2] < 1 || s[0] < 1 || s[1] < 1 || s[2] < 1) {
        return r;
    }
    // Each length is tested before its subtraction because integer division truncates toward zero:
    // with n one short of k[0] and a stride of 64, -1 / 64 + 1 would claim one frame.
    if (n < k[0]) return r;
    const int64_t T1 = (n - k[0]) / s[0] + 1;
    if (T1 < k[1]) return r;
    const int64_t T2 = (T1 - k[1]) / s[1] + 1;
    if (T2 < k[2]) return r;
    // Stored only once all three stages fit, so a short input never leaves a partly filled result.
    r.T1 = T1;
    r.T2 = T2;
    r.T_enc = (T2 - k[2]) / s[2] + 1;
    return r;
}

// With a factor of 0.9 and hd = 48, 43.2 floors to 43 and becomes 42, because rotation works on
// pairs of dimensions.
int32_t rotary_dims(const MoonshineHParams& h, int32_t hd) {
    const auto n = static_cast<int32_t>(std::floor(h.partial_rotary_factor * static_cast<float>(hd)));
    return n - n % 2;
}

// Doubles from 64, so 10 gives 64, 64 stays 64 and 65 gives 128.
int32_t pow2_window(int32_t n) {
    int32_t w = 64;
    while (w < n) w *= 2;
    return w;
}

EncoderBuild build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& h,
                                 int32_t n_samples, bool flash) {
    EncoderBuild b;
    if (ctx == nullptr || n_samples <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void*>(ctx),
                n_samples);
        return b;
    }
    // The length is checked before any tensor is created, since T_enc sizes the position input
    // below.
    const StemLengths L = stem_lengths(h, n_samples);
    if (L.T_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)",
                n_samples);
        return b;
    }
    b.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    if (b.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine encoder: ggml_new_graph_custom failed");
        return b;
    }
    b.T_enc = static_cast<int32_t>(L.T_enc);
    b.audio_in = input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples), "enc.audio.in");
    debug::mark_tensor_for_dump(b.audio_in);
    // One position per encoder frame, filled by the caller; all blocks share this tensor.
    b.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, b.T_enc), "enc.pos_ids");

    // Stem, time-major [T, C] throughout.
    ggml_tensor* x = ggml_reshape_2d(ctx, b.audio_in, n_samples, 1);
    x = b.conv1 = dump_point(ggml_tanh(ctx, conv(ctx, x, w.conv0_w, h.conv_strides[0])), "enc.conv1.out");
    // One group: mean and variance over every value of every channel.
    ggml_tensor* flat = ggml_norm(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, x), ggml_nelements(x)), h.groupnorm_eps);
    x = ggml_reshape_2d(ctx, flat, x->ne[0], x->ne[1]);
    x = ggml_add(ctx, ggml_mul(ctx, x, per_channel(ctx, w.conv_norm_w)), per_channel(ctx, w.conv_norm_b));
    x = b.groupnorm = dump_point(x, "enc.groupnorm.out");
    x = ggml_add(ctx, conv(ctx, x, w.conv1_w, h.conv_strides[1]), per_channel(ctx, w.conv1_b));
    x = b.conv2 = dump_point(ggml_gelu_erf(ctx, x), "enc.conv2.out");
    x = ggml_add(ctx, conv(ctx, x, w.conv2_w, h.conv_strides[2]), per_channel(ctx, w.conv2_b));
    x = b.conv3 = dump_point(ggml_gelu_erf(ctx, x), "enc.conv3.out");
    // The blocks take features first, and ggml_transpose only swaps strides, so ggml_cont lays the
    // values out contiguously again.
    x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [d, T_enc]

    char name[GGML_MAX_NAME];
    for (size_t l = 0; l < w.enc_blocks.size(); ++l) {
        moonshine_streaming::EncoderLayerParams p;
        p.n_heads = h.enc_n_heads;
        p.hd = h.enc_d_model / h.enc_n_heads;
        p.head_pad_multiple = h.pad_head_dim_to_multiple_of;
        p.pos = b.pos_ids;
        p.n_rot = rotary_dims(h, p.hd);
        p.rope_theta = h.rope_theta;
        p.rope_n_ctx = h.max_position_embeddings;
        p.flash = flash;
        x = moonshine_streaming::encoder_layer(ctx, x, w.enc_blocks[l], p);
        // ggml_set_name copies the text into the tensor, which is why one buffer can serve all
        // blocks.
        std::snprintf(name, sizeof(name), "enc.block.%zu.out", l);
        b.block_out.push_back(dump_point(x, name));
    }
    b.output = named(conformer::layer_norm(ctx, x, w.enc_final_norm, nullptr), "enc.final");
    // Marking the output keeps the allocator from reusing its memory, so it can still be read
    // after the compute.
    ggml_set_output(b.output);
    // Expanding from the output pulls in everything it depends on, including the stem and block
    // tensors recorded in b.
    ggml_build_forward_expand(b.graph, b.output);
    return b;
}

attn_decoder::DecoderGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w,
                                                const MoonshineHParams& h, const MoonshineKvCache& cache,
                                                int32_t T_enc) {
    return attn_decoder::build_cross_kv_graph(ctx, decoder_view(w), decoder_params(h), cache, T_enc);
}

attn_decoder::DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const MoonshineWeights& w,
                                                  const MoonshineHParams& h, const MoonshineKvCache& cache,
                                                  int32_t n_tokens, int32_t n_past, int32_t T_enc, bool argmax,
                                                  bool flash) {
    // n_past == 0 identifies the first step, the only one whose parameters ask for taps.
    attn_decoder::DecoderGraph g = attn_decoder::build_decoder_graph_kv(
        ctx, decoder_view(w), decoder_params(h, n_past == 0), cache, n_tokens, n_past, T_enc, argmax, flash);
    // out_before_head is touched only when the build succeeded.
    if (g.graph != nullptr && n_past == 0) debug::mark_tensor_for_dump(g.out_before_head);
    return g;
}

attn_decoder::StepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& h,
                                         const MoonshineKvCache& cache, int32_t max_n_kv, int32_t T_enc, bool flash) {
    return attn_decoder::build_step_graph(ctx, decoder_view(w), decoder_params(h), cache, max_n_kv, T_enc, flash);
}

attn_decoder::DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                        const MoonshineHParams& h, const MoonshineKvCache& cache,
                                                        int32_t T_max, int32_t n_seq) {
    return attn_decoder::build_cross_kv_graph_batched(ctx, decoder_view(w), decoder_params(h), cache, T_max, n_seq);
}

attn_decoder::BatchStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                      const MoonshineHParams& h, const MoonshineKvCache& cache,
                                                      int32_t window, int32_t T_max, int32_t n_seq, bool flash) {
    return attn_decoder::build_step_graph_batched(ctx, decoder_view(w), decoder_params(h), cache, window, T_max,
                                                  n_seq, flash);
}

}  // namespace transcribe::moonshine
