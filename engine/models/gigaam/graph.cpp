/*
 * Builds the ggml graph of a conformer encoder; nothing is evaluated here. build_encoder_graph
 * declares the mel input with optional masks and positions, halves the time axis twice through
 * subsample, then sends the activations through the blocks. Data is time-first in the
 * convolutions, [d, T, B] inside the blocks, and time-first again in enc_out. Tensors marked as
 * inputs hold no values until the caller fills them, which has to happen before the graph runs.
 * The returned struct hands out those inputs together with the outputs and the tapped
 * intermediates.
 */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/debug.h"
#include "core/log.h"
#include "models/gigaam/gigaam.h"

namespace transcribe::gigaam {

namespace {

// Node capacity of the full encoder graph. ggml asserts when an expansion exceeds it, so deeper
// models or more nodes per block have to stay below this number.
constexpr int k_graph_nodes = 8192;
// Frequency base of the rotary angles. It is fixed here because read_gigaam_hparams reads no key
// for it.
constexpr float k_rope_base = 5000.0f;

ggml_tensor* tap(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

// With ggml's shape order w is [in, out], so the product maps ne[0] from in to out. Half-precision
// weights ask for 32-bit accumulation, since long dot products can overflow or lose digits in 16
// bits.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// One stride-2 convolution over time, [L, C_in, B] -> [(L - 1) / 2 + 1, d, B],
// with bias, ReLU and the valid-frame mask when given.
ggml_tensor* subsample(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, ggml_tensor* mask) {
    // This padding gives (L - 1) / 2 + 1 frames only for odd kernels, which check_sizes enforces.
    // With L = 100 and a kernel of 5, pad is 2 and the result is (100 + 4 - 5) / 2 + 1 = 50.
    const int pad = static_cast<int>((w->ne[0] - 1) / 2);
    ggml_tensor* y = conformer::conv_1d_f32(ctx, w, x, 2, pad, 1);
    // The bias becomes [1, d, 1] so that it broadcasts over time and batch.
    y = ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1));
    y = ggml_relu(ctx, y);
    return mask != nullptr ? ggml_mul(ctx, y, mask) : y;
}

// Rotary self-attention: queries and keys from the rotated input, values
// from the plain one. a [d, T, B] -> [d, T, B] before the output projection.
ggml_tensor* rotary_attention(ggml_context* ctx, ggml_tensor* a, ggml_tensor* positions, const GigaamBlock& blk,
                              const GigaamHParams& h, ggml_tensor* pad_mask, bool flash) {
    const int64_t d = h.d_model, heads = h.n_heads, hd = d / heads;
    const int64_t T = a->ne[1], B = a->ne[2];
    // ggml_rope_ext takes one position per index of ne[2], hence the [hd, heads, T, B] layout
    // before rotation. The rotation happens ahead of the q and k projections, so the heads are
    // merged back to width d afterwards.
    ggml_tensor* r = ggml_reshape_4d(ctx, a, hd, heads, T, B);
    r = ggml_rope_ext(ctx, r, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, k_rope_base, 1.0f,
                      0.0f, 1.0f, 32.0f, 1.0f);
    r = ggml_cont(ctx, ggml_reshape_3d(ctx, r, d, T, B));

    auto heads_major = [&](ggml_tensor* t) {  // [d, T, B] -> [hd, T, heads, B]
        // The permuted view is not contiguous; ggml_cont gives attend_heads a packed copy.
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, heads, T, B), 0, 2, 1, 3));
    };
    ggml_tensor* q = heads_major(linear(ctx, blk.q_w, blk.q_b, r));
    ggml_tensor* k = heads_major(linear(ctx, blk.k_w, blk.k_b, r));
    ggml_tensor* v = heads_major(linear(ctx, blk.v_w, blk.v_b, a));
    return conformer::attend_heads(ctx, q, k, v, pad_mask, flash);
}

bool contains_cpu(const char* name) { return name != nullptr && std::strstr(name, "CPU") != nullptr; }

}  // namespace

// An early failure returns g without a graph having been set. A batch below 1 counts as 1, and
// masks are built only for a batch above 1 with masks requested.
GigaamEncoderGraph build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& h, int n,
                                       ggml_type /*type*/, const char* backend_name, int batch, bool masks) {
    GigaamEncoderGraph g;
    if (ctx == nullptr || n < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
                n);
        return g;
    }
    const int64_t B = batch > 1 ? batch : 1;
    g.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n, h.num_mels, B);
    if (g.mel_in == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
        return g;
    }
    ggml_set_name(g.mel_in, "mel.in");
    ggml_set_input(g.mel_in);
    const bool masked = B > 1 && masks;
    if (masked) {
        // One value per frame and batch row, broadcast over channels. The lengths must equal what
        // the two subsample calls produce: for n = 100 they are 99 / 2 + 1 = 50 and 99 / 4 + 1 =
        // 25.
        g.mask_s1 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, (n - 1) / 2 + 1, 1, B);
        ggml_set_name(g.mask_s1, "enc.pre_encode.mask_s1");
        ggml_set_input(g.mask_s1);
        g.mask_s2 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, (n - 1) / 4 + 1, 1, B);
        ggml_set_name(g.mask_s2, "enc.pre_encode.mask_s2");
        ggml_set_input(g.mask_s2);
    }

    ggml_tensor* x = subsample(ctx, g.mel_in, w.conv0_w, w.conv0_b, g.mask_s1);
    x = subsample(ctx, x, w.conv2_w, w.conv2_b, g.mask_s2);  // [T, d, B]
    const int64_t T = x->ne[0];
    // The blocks work on features first, so [T, d, B] becomes [d, T, B].
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
    g.subsample_out = tap(x, "enc.subsample.out");

    // Without blocks the subsampled features are the result. Returning before the positions and
    // padding masks are made avoids inputs that nothing in the graph reads.
    if (w.blocks.empty()) {
        g.enc_out = tap(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.out");
        ggml_set_output(g.enc_out);
        g.graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(g.graph, g.enc_out);
        return g;
    }

    if (masked) {
        // Both masks carry one value per subsampled frame but differ in where B sits: the
        // attention mask broadcasts over heads and query rows, the convolution mask over channels.
        g.attn_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, 1, B);
        ggml_set_name(g.attn_pad_mask, "enc.attn_pad_mask");
        ggml_set_input(g.attn_pad_mask);
        g.conv_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, B, 1);
        ggml_set_name(g.conv_pad_mask, "enc.conv_pad_mask");
        ggml_set_input(g.conv_pad_mask);
    }
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
    ggml_set_name(g.positions, "enc.positions");
    ggml_set_input(g.positions);

    const bool direct_pw = conformer::detect_direct_pw(backend_name);
    // Flash attention needs a named backend without "CPU" in its name and no padding mask, so a
    // masked batch takes the other attention path on every backend.
    const bool flash = backend_name != nullptr && !contains_cpu(backend_name) && g.attn_pad_mask == nullptr;
    const int n_layers = static_cast<int>(w.blocks.size());
    // Sixteen layers give 7 and 15. A single layer gives -1 here, which no loop index matches, so
    // mid_out is then not assigned.
    g.mid_index = n_layers / 2 - 1;
    g.last_index = n_layers - 1;

    // These settings are the same for all blocks. The width, heads, kernel and norm choice repeat
    // what load_block passed to check_conv_module, so the two places must change together.
    conformer::BlockParams conv;
    conv.d_model = h.d_model;
    conv.n_head = h.n_heads;
    conv.conv_kernel = h.conv_kernel;
    conv.flash_kv_type = 0;
    conv.use_flash = flash ? 1 : 0;
    conv.direct_pw = direct_pw ? 1 : 0;
    conv.direct_dw = 1;
    conv.conv_mask = g.conv_pad_mask;
    conv.conv_norm = 1;

    for (int i = 0; i < n_layers; ++i) {
        const GigaamBlock& blk = w.blocks[static_cast<size_t>(i)];
        ggml_tensor* x1 = conformer::macaron_ff_residual(ctx, x, blk.norm_ff1_w, blk.norm_ff1_b, blk.ff1_linear1_w,
                                                         blk.ff1_linear1_b, blk.ff1_linear2_w, blk.ff1_linear2_b);
        ggml_tensor* a = conformer::layer_norm(ctx, x1, blk.norm_attn_w, blk.norm_attn_b);
        ggml_tensor* att = rotary_attention(ctx, a, g.positions, blk, h, g.attn_pad_mask, flash);
        // rotary_attention stops before the output projection, which is applied here. The residual
        // adds x1 rather than the normalised a.
        ggml_tensor* x2 = ggml_add(ctx, x1, linear(ctx, blk.out_w, blk.out_b, att));
        if (i == 0) g.block0_after_attn = tap(x2, "enc.block.0.after_attn");

        ggml_tensor* y = conformer::layer_norm(ctx, x2, blk.norm_conv_w, blk.norm_conv_b);
        ggml_tensor* x3 = ggml_add(ctx, x2, conformer::conv_module(ctx, y, blk.conv_view(), conv));
        if (i == 0) g.block0_after_conv = tap(x3, "enc.block.0.after_conv");

        ggml_tensor* x4 = conformer::macaron_ff_residual(ctx, x3, blk.norm_ff2_w, blk.norm_ff2_b, blk.ff2_linear1_w,
                                                         blk.ff2_linear1_b, blk.ff2_linear2_w, blk.ff2_linear2_b);
        x = conformer::layer_norm(ctx, x4, blk.norm_out_w, blk.norm_out_b);
        g.block_outputs.push_back(x);
        if (i == 0 || i == g.mid_index || i == g.last_index) {
            // A stack buffer is enough because ggml_set_name copies the text into the tensor.
            char name[GGML_MAX_NAME];
            std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
            tap(x, name);
        }
        if (i == 0) g.block0_out = x;
        if (i == g.mid_index) g.mid_out = x;
        if (i == g.last_index) g.last_out = x;
    }

    // This is the same tensor as last_out, in [d, T, B]. Marking it as an output keeps the
    // allocator from reusing its memory once enc_out has been derived from it.
    g.encoded = tap(x, "rnnt.encoded");
    ggml_set_output(g.encoded);
    g.enc_out = tap(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.out");
    ggml_set_output(g.enc_out);
    g.graph = ggml_new_graph_custom(ctx, k_graph_nodes, false);
    if (g.graph == nullptr) return g;
    // Expanding from enc_out alone also pulls in encoded and all block outputs, since they are its
    // ancestors.
    ggml_build_forward_expand(g.graph, g.enc_out);
    return g;
}

}  // namespace transcribe::gigaam
