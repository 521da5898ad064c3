/*
 * Builds the ggml graph that turns a batch of log-mel frames into CTC logits. The build declares
 * tensors and operations without computing anything, so the mel input, positions, optional padding
 * masks and folded batch-norm vectors have to be filled before the graph runs. Data goes through
 * dense and convolution subsampling, then the conformer blocks, a final norm and the CTC
 * projection. Small helpers build the repeated pieces, and intermediate tensors are named and
 * marked for dumping along the way. A failed build leaves the graph pointer null in the returned
 * struct.
 */
#include <cstdio>

#include "core/blocks/causal_lm.h"
#include "core/blocks/conformer.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/log.h"
#include "models/medasr/medasr.h"

namespace transcribe::medasr {

namespace {

constexpr int k_graph_nodes = 8192;

// Returns the same tensor, so a dump point can wrap an expression without adding a node.
ggml_tensor* tap(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

// Passes null through, which lets callers wrap the allocation directly and test the result once.
ggml_tensor* input(ggml_tensor* t, const char* name) {
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// w . x, accumulated in F32 when the weight is F16.
ggml_tensor* project(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return y;
}

// ggml_norm over the channels, times w; no shift.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    // ggml_norm works along the first dimension, so x must have its channels there: [hidden, T,
    // B].
    return ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
}

// w . y, leaving the graph alone when w is exactly 1.
ggml_tensor* weighted(ggml_context* ctx, ggml_tensor* y, float w) { return w == 1.0f ? y : ggml_scale(ctx, y, w); }

// Computes w0 * x + w1 * down(silu(up(norm(x)))). The residual takes x before the norm; with
// weights 1 and 0.5, x is added unscaled and the branch is halved.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* up, ggml_tensor* down,
                          const MedAsrHParams& h) {
    ggml_tensor* f = project(ctx, down, ggml_silu(ctx, project(ctx, up, norm(ctx, x, norm_w, h.layer_norm_eps))));
    return ggml_add(ctx, weighted(ctx, x, h.ff_residual_w0), weighted(ctx, f, h.ff_residual_w1));
}

// Unpadded convolution over time [L, C_in, B] -> [(L - K) / stride + 1, C_out, B], bias, ReLU.
ggml_tensor* subsample(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride) {
    ggml_tensor* y = conformer::conv_1d_f32(ctx, w, x, stride, 0, 1);
    // The bias becomes [1, C_out, 1], so that it broadcasts over time and batch.
    return ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1)));
}

// Rotary self-attention of a [hidden, T, B] -> [hidden, T, B], before the output projection.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* a, ggml_tensor* positions, const MedAsrBlock& blk,
                       const MedAsrHParams& h, ggml_tensor* pad_mask, bool flash) {
    // The reshape below needs hd * heads == hidden, which read_medasr_hparams enforces. For
    // example, hidden 512 with 8 heads gives hd 64.
    const int64_t heads = h.n_heads, hd = h.hidden / h.n_heads, T = a->ne[1], B = a->ne[2];
    auto heads_major = [&](ggml_tensor* t, bool rotate) {  // [hidden, T, B] -> [hd, T, heads, B]
        t = ggml_reshape_4d(ctx, t, hd, heads, T, B);
        // Rotation comes before the permute because ggml's rope matches positions against the
        // third dimension, which holds T only at this point. Values are not rotated, only queries
        // and keys.
        if (rotate) t = causal_lm::rope_neox(ctx, t, positions, static_cast<int>(hd), h.max_pos_emb, h.rope_theta);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
    };
    ggml_tensor* q = heads_major(project(ctx, blk.attn_q, a), true);
    ggml_tensor* k = heads_major(project(ctx, blk.attn_k, a), true);
    ggml_tensor* v = heads_major(project(ctx, blk.attn_v, a), false);
    return conformer::attend_heads(ctx, q, k, v, pad_mask, flash);
}

}  // namespace

EncoderBuild build_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHParams& h, int n,
                                 const char* backend_name, int batch, bool masks) {
    EncoderBuild g;
    // Every early return leaves g.graph null, so callers must test it before use.
    if (ctx == nullptr || n < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
                n);
        return g;
    }
    const int64_t B = batch > 1 ? batch : 1;
    const float eps = h.layer_norm_eps;
    g.mel_in = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, h.num_mels, n, 1, B), "mel.in");
    if (g.mel_in == nullptr) return g;
    debug::mark_tensor_for_dump(g.mel_in);
    ggml_tensor* x = ggml_reshape_3d(ctx, g.mel_in, h.num_mels, n, B);

    const bool direct_pw = conformer::detect_direct_pw(backend_name);

    x = ggml_relu(ctx, ggml_add(ctx, project(ctx, w.dense_0_w, x), w.dense_0_b));
    g.sub_dense_0 = tap(x, "enc.subsampling.dense_0");
    // The convolutions run over the first dimension, so time moves there; ggml_cont turns the
    // permuted view into contiguous memory.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [n, hidden, B]
    g.sub_conv_0 = tap(subsample(ctx, x, w.conv_0_w, w.conv_0_b, h.sub_stride), "enc.subsampling.conv_0");
    g.sub_conv_1 = tap(subsample(ctx, g.sub_conv_0, w.conv_1_w, w.conv_1_b, h.sub_stride), "enc.subsampling.conv_1");
    // T follows from the two convolutions and must agree with encoder_frames. With kernel 5 and
    // stride 2, 100 mel frames give 48, then 22.
    const int64_t T = g.sub_conv_1->ne[0];
    x = ggml_cont(ctx, ggml_permute(ctx, g.sub_conv_1, 1, 0, 2, 3));  // [sub_channels, T, B]
    ggml_tensor* dense_1 = w.dense_1_w;
    // Quantised and BF16 weights are expanded to F32 inside the graph; F32 and F16 go to project
    // as they are.
    if (dense_1->type != GGML_TYPE_F32 && dense_1->type != GGML_TYPE_F16) {
        dense_1 = ggml_cast(ctx, dense_1, GGML_TYPE_F32);
    }
    x = ggml_add(ctx, project(ctx, dense_1, x), w.dense_1_b);
    g.subsampling_out = tap(x, "enc.subsampling.out");

    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "enc.positions");
    if (g.positions == nullptr) return g;
    // A single sequence gets no masks even when they are requested. The two masks hold the same T
    // by B extent but place B differently, to broadcast in attention and in the convolution
    // module.
    if (B > 1 && masks) {
        g.attn_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, 1, B), "enc.attn_pad_mask");
        g.conv_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, B, 1), "enc.conv_pad_mask");
        if (g.attn_pad_mask == nullptr || g.conv_pad_mask == nullptr) return g;
    }
    const size_t n_layers = w.blocks.size();
    // The folded batch norm enters as graph inputs, since it lives in host vectors and not in
    // weight tensors.
    for (size_t i = 0; i < n_layers; ++i) {
        char name[GGML_MAX_NAME];
        std::snprintf(name, sizeof(name), "enc.block.%zu.conv_bn.scale", i);
        g.bn_scale.push_back(input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, h.hidden), name));
        std::snprintf(name, sizeof(name), "enc.block.%zu.conv_bn.bias", i);
        g.bn_shift.push_back(input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, h.hidden), name));
        if (g.bn_scale.back() == nullptr || g.bn_shift.back() == nullptr) return g;
    }

    bool flash = true, unused = true;
    flash::apply_env_overrides(flash, unused);
    // A padding mask rules out flash attention, whatever the environment asks for.
    flash = flash && g.attn_pad_mask == nullptr;

    conformer::BlockParams conv;
    conv.d_model = h.hidden;
    conv.n_head = 0;
    conv.conv_kernel = h.conv_kernel;
    conv.flash_kv_type = 0;
    conv.use_flash = 0;
    conv.direct_pw = direct_pw ? 1 : 0;
    conv.direct_dw = 1;
    conv.att_left = -1;
    conv.att_right = -1;
    conv.att_style = 0;
    // Both pads sum to conv_kernel - 1, which keeps T unchanged so the residual can be added.
    // Kernel 32 pads 15 left and 16 right; kernel 31 pads 15 on each side.
    conv.conv_pad_left = (h.conv_kernel - 1) / 2;
    conv.conv_pad_right = h.conv_kernel - 1 - (h.conv_kernel - 1) / 2;
    conv.conv_mask = g.conv_pad_mask;
    conv.conv_norm = 0;

    for (size_t i = 0; i < n_layers; ++i) {
        const MedAsrBlock& blk = w.blocks[i];
        ggml_tensor* x1 = feed_forward(ctx, x, blk.norm_ff1, blk.ff1_up, blk.ff1_down, h);
        if (i == 0) g.block0_post_ff1 = tap(x1, "enc.block.0.post_ff1");

        ggml_tensor* att =
            attention(ctx, norm(ctx, x1, blk.norm_attn, eps), g.positions, blk, h, g.attn_pad_mask, flash);
        ggml_tensor* x2 = ggml_add(ctx, x1, project(ctx, blk.attn_o, att));
        if (i == 0) g.block0_post_attn = tap(x2, "enc.block.0.post_attn");

        conformer::BlockView view;
        view.pw1_w = blk.conv_pointwise1;
        view.dw_w = blk.conv_depthwise;
        view.pw2_w = blk.conv_pointwise2;
        view.bn_scale = g.bn_scale[i];
        view.bn_shift = g.bn_shift[i];
        ggml_tensor* c = conformer::conv_module(ctx, norm(ctx, x2, blk.norm_conv, eps), view, conv);
        if (c == nullptr) return g;
        ggml_tensor* x3 = ggml_add(ctx, weighted(ctx, x2, h.conv_residual_w0), weighted(ctx, c, h.conv_residual_w1));
        if (i == 0) g.block0_post_conv = tap(x3, "enc.block.0.post_conv");

        ggml_tensor* x4 = feed_forward(ctx, x3, blk.norm_ff2, blk.ff2_up, blk.ff2_down, h);
        if (i == 0) g.block0_post_ff2 = tap(x4, "enc.block.0.post_ff2");

        char name[GGML_MAX_NAME];
        std::snprintf(name, sizeof(name), "enc.block.%zu.out", i);
        // The post norm covers the whole residual sum, and its result is the next block's input.
        x = tap(norm(ctx, x4, blk.norm_post, eps), name);
        g.block_outputs.push_back(x);
    }

    g.out_norm = tap(norm(ctx, x, w.out_norm, eps), "enc.out_norm.out");
    // The CTC weight is stored as a width-1 convolution kernel [1, hidden, vocab_size]; dropping
    // the leading 1 makes it a plain matrix for ggml_mul_mat.
    ggml_tensor* ctc_w = ggml_reshape_2d(ctx, w.ctc_w, h.hidden, h.vocab_size);
    g.ctc_logits_raw = ggml_add(ctx, project(ctx, ctc_w, g.out_norm), w.ctc_b);
    ggml_set_name(g.ctc_logits_raw, "enc.ctc_logits.raw");
    ggml_set_output(g.ctc_logits_raw);
    g.ctc_logits = tap(ggml_cont(ctx, ggml_permute(ctx, g.ctc_logits_raw, 1, 0, 2, 3)), "enc.ctc_logits");
    ggml_set_output(g.ctc_logits);
    g.output = g.ctc_logits_raw;

    g.graph = ggml_new_graph_custom(ctx, k_graph_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.ctc_logits_raw);
    // Nodes shared with the raw logits are already in the graph, so this adds just the transposed
    // copy.
    ggml_build_forward_expand(g.graph, g.ctc_logits);
    return g;
}

}  // namespace transcribe::medasr
