/*
 * Appends ggml nodes for multi-head attention and for one encoder layer; nothing is computed until
 * the caller runs the graph. build_layer projects one normalised input to queries, keys and
 * values, passes them to attention and adds each branch back onto its input. attention takes
 * either the fused ggml node or explicit scores and softmax, and both routes end in the same [d,
 * T_q, B] shape.
 */
#include "core/blocks/attn_encoder.h"

#include <cmath>

#include "core/blocks/conformer.h"

namespace transcribe::attn_encoder {

namespace {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* activate(ggml_context* ctx, ggml_tensor* x, Activation activation) {
    switch (activation) {
        case Activation::gelu:
            return ggml_gelu(ctx, x);
        case Activation::silu:
            return ggml_silu(ctx, x);
        case Activation::gelu_erf:
        default:
            return ggml_gelu_erf(ctx, x);
    }
}

// [d, T, B] as contiguous heads [hd, T, H, B].
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* t, int32_t n_heads) {
    // The width must divide evenly by the head count, since the reshape needs the same number of
    // elements: d = 512 with 8 heads gives hd = 64.
    const int64_t hd = t->ne[0] / n_heads;
    t = ggml_reshape_4d(ctx, t, hd, n_heads, t->ne[1], t->ne[2]);
    // permute only changes strides, so the copy is what makes the heads contiguous.
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
}

}  // namespace

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                       ggml_tensor* mask, bool flash) {
    const int64_t d = q->ne[0], n_q = q->ne[1], n_b = q->ne[2];
    // With d = 512 and 8 heads this is 1 / sqrt(64) = 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(d / n_heads));
    ggml_tensor* Q = heads(ctx, q, n_heads);
    ggml_tensor* K = heads(ctx, k, n_heads);
    if (flash) {
        ggml_tensor* V = heads(ctx, v, n_heads);
        ggml_tensor* out = ggml_flash_attn_ext(ctx, Q, K, V, mask, scale, 0.0f, 0.0f);  // [hd, H, T_q, B]
        return ggml_reshape_3d(ctx, out, d, n_q, n_b);
    }
    ggml_tensor* scores = ggml_mul_mat(ctx, K, Q);  // [T_kv, T_q, H, B]
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // V as [T_kv, hd, H, B], contiguous.
    ggml_tensor* Vt = ggml_reshape_4d(ctx, v, d / n_heads, n_heads, v->ne[1], v->ne[2]);
    // ggml_mul_mat sums over ne0 of both operands, so the T_kv axis moves to the front to meet the
    // T_kv axis of probs.
    Vt = ggml_cont(ctx, ggml_permute(ctx, Vt, 1, 2, 0, 3));
    ggml_tensor* out = ggml_mul_mat(ctx, Vt, probs);           // [hd, T_q, H, B]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [hd, H, T_q, B]
    return ggml_reshape_3d(ctx, out, d, n_q, n_b);
}

ggml_tensor* build_layer(ggml_context* ctx, ggml_tensor* x, const LayerView& L, const LayerParams& params,
                         ggml_tensor* mask) {
    ggml_tensor* h = conformer::layer_norm(ctx, x, L.norm_attn_w, L.norm_attn_b);
    ggml_tensor* q = linear(ctx, h, L.q_w, L.q_b);
    ggml_tensor* k = linear(ctx, h, L.k_w, L.k_b);
    ggml_tensor* v = linear(ctx, h, L.v_w, L.v_b);
    ggml_tensor* attn = linear(ctx, attention(ctx, q, k, v, params.n_heads, mask, params.flash), L.out_w, L.out_b);
    x = ggml_add(ctx, x, attn);
    h = conformer::layer_norm(ctx, x, L.norm_ffn_w, L.norm_ffn_b);
    h = activate(ctx, linear(ctx, h, L.fc1_w, L.fc1_b), params.activation);
    return ggml_add(ctx, x, linear(ctx, h, L.fc2_w, L.fc2_b));
}

}  // namespace transcribe::attn_encoder
