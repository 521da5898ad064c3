#include "models/sensevoice/sanm.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/blocks/shape_check.h"

namespace transcribe::sanm {
namespace {

constexpr float kNormEps = 1e-12f;

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return ggml_add(ctx, y, b);
}

// Heads of the fused projection qkv [3 n_feat, T, B] at part 0 (q), 1 (k) or
// 2 (v), as a strided view [head_dim, T, n_head, B]: rows stay contiguous, so
// attention reads them in place.
ggml_tensor* head_view(ggml_context* ctx, ggml_tensor* qkv, int64_t n_feat, int64_t n_head, int part) {
    const int64_t head_dim = n_feat / n_head;
    const size_t row = ggml_element_size(qkv);
    ggml_tensor* r = ggml_view_4d(ctx, qkv, head_dim, n_head, qkv->ne[1], qkv->ne[2], head_dim * row, qkv->nb[1],
                                  qkv->nb[2], static_cast<size_t>(part) * static_cast<size_t>(n_feat) * row);
    return ggml_permute(ctx, r, 0, 2, 1, 3);
}

// The FSMN memory in one pass: out[c, t] = v[c, t] + sum over j of
// w[j, c] * u[c, t + j - pad], u = v times the frame mask (when given) and 0
// outside the sequence. src: v [n_feat, T, B] (rows may be strided), the taps
// [kernel, n_feat] F32, the mask [1, T, B] or none. Frames are split in
// contiguous ranges over the threads; channels run innermost.
void fsmn_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* v = dst->src[0];
    const ggml_tensor* taps = dst->src[1];
    const ggml_tensor* mask = dst->src[2];
    const int64_t n_feat = v->ne[0], frames = v->ne[1], rows = frames * v->ne[2];
    const int64_t kernel = taps->ne[0], pad = (kernel - 1) / 2;
    const int64_t per_thread = (rows + nth - 1) / nth;
    const int64_t first = per_thread * ith, last = std::min(rows, first + per_thread);
    if (first >= last) return;
    // Taps tap-major, so the channel loop reads them in order.
    std::vector<float> w(static_cast<size_t>(kernel * n_feat));
    for (int64_t c = 0; c < n_feat; ++c) {
        const auto* col = reinterpret_cast<const float*>(static_cast<const char*>(taps->data) + c * taps->nb[1]);
        for (int64_t j = 0; j < kernel; ++j) w[static_cast<size_t>(j * n_feat + c)] = col[j];
    }
    std::vector<float> acc(static_cast<size_t>(n_feat));
    auto row_of = [](const ggml_tensor* t, int64_t i1, int64_t i2) {
        return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2]);
    };
    for (int64_t r = first; r < last; ++r) {
        const int64_t t = r % frames, b = r / frames;
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (int64_t j = 0; j < kernel; ++j) {
            const int64_t s = t + j - pad;
            if (s < 0 || s >= frames) continue;
            const float* in = row_of(v, s, b);
            const float* wj = w.data() + j * n_feat;
            if (mask != nullptr) {
                const float m = *row_of(mask, s, b);
                for (int64_t c = 0; c < n_feat; ++c) acc[static_cast<size_t>(c)] += wj[c] * (in[c] * m);
            } else {
                for (int64_t c = 0; c < n_feat; ++c) acc[static_cast<size_t>(c)] += wj[c] * in[c];
            }
        }
        const float* own = row_of(v, t, b);
        auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1] + b * dst->nb[2]);
        for (int64_t c = 0; c < n_feat; ++c) out[c] = acc[static_cast<size_t>(c)] + own[c];
    }
}

ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view, const SanmBlockParams& params,
                   bool residual) {
    ggml_tensor* a = sanm_attention(ctx, sv_layer_norm(ctx, x, view.norm_attn_w, view.norm_attn_b), view, params);
    if (residual) a = ggml_add(ctx, x, a);
    return ggml_add(ctx, a, sanm_ffn(ctx, sv_layer_norm(ctx, a, view.norm_ffn_w, view.norm_ffn_b), view));
}

}  // namespace

ggml_tensor* sv_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    ggml_tensor* n = ggml_mul(ctx, ggml_norm(ctx, x, kNormEps), w);
    return b != nullptr ? ggml_add(ctx, n, b) : n;
}

ggml_tensor* fsmn_branch(ggml_context* ctx, ggml_tensor* v, ggml_tensor* w, int kernel_size, ggml_tensor* mask) {
    const int64_t n_feat = v->ne[0];
    // One op reads v where it lies (a strided view is fine) and writes the
    // sum [n_feat, T, B]: no padded or transposed copy in between.
    ggml_tensor* taps = ggml_reshape_2d(ctx, w, kernel_size, n_feat);
    if (taps->type != GGML_TYPE_F32) taps = ggml_cast(ctx, taps, GGML_TYPE_F32);
    ggml_tensor* args[] = {v, taps, mask};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, n_feat, v->ne[1], v->ne[2], 1, args, mask != nullptr ? 3 : 2, fsmn_op,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                            const SanmBlockParams& params) {
    const int64_t n_feat = params.n_feat, n_head = params.n_head;
    const int64_t frames = x->ne[1], batch = x->ne[2];
    ggml_tensor* qkv = linear(ctx, view.qkv_w, x, view.qkv_b);  // [3 n_feat, T, B]
    ggml_tensor* v = ggml_view_3d(ctx, qkv, n_feat, frames, batch, qkv->nb[1], qkv->nb[2],
                                  2 * static_cast<size_t>(n_feat) * ggml_element_size(qkv));
    ggml_tensor* memory = fsmn_branch(ctx, v, view.fsmn_w, params.kernel_size, params.fsmn_mask);

    ggml_tensor* qh = head_view(ctx, qkv, n_feat, n_head, 0);
    ggml_tensor* kh = head_view(ctx, qkv, n_feat, n_head, 1);
    ggml_tensor* vh = head_view(ctx, qkv, n_feat, n_head, 2);
    const float scale = 1.0f / std::sqrt((float)(n_feat / n_head));

    ggml_tensor* o = nullptr;
    if (params.use_flash && params.attn_mask == nullptr) {
        o = ggml_flash_attn_ext(ctx, qh, kh, vh, nullptr, scale, 0.0f, 0.0f);  // [hd, H, T, B], contiguous
    } else {
        ggml_tensor* scores = ggml_mul_mat(ctx, kh, qh);  // [T_keys, T_queries, H, B]
        if (params.attn_mask != nullptr) scores = ggml_add(ctx, scores, params.attn_mask);
        ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));  // [T, hd, H, B]
        o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3));
    }
    o = ggml_reshape_3d(ctx, o, n_feat, frames, batch);
    return ggml_add(ctx, linear(ctx, view.out_w, o, view.out_b), memory);
}

ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view) {
    ggml_tensor* h = ggml_relu(ctx, linear(ctx, view.fc1_w, x, view.fc1_b));
    return linear(ctx, view.fc2_w, h, view.fc2_b);
}

ggml_tensor* sanm_block_residual(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                 const SanmBlockParams& params) {
    return block(ctx, x, view, params, true);
}

ggml_tensor* sanm_block_projection(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                   const SanmBlockParams& params) {
    return block(ctx, x, view, params, false);
}

void build_sinusoidal_pe(std::vector<float>& out, int d, int n) {
    out.assign((size_t)n * (size_t)d, 0.0f);
    if (d < 4) return;
    const int half = d / 2;
    const double log_step = -9.210340371976184 / (double)(half - 1);  // -ln(10000) / (half - 1)
    for (int r = 0; r < n; ++r) {
        const double pos = (double)(r + 1);
        float* row = out.data() + (size_t)r * (size_t)d;
        for (int i = 0; i < half; ++i) {
            const double angle = pos * std::exp(log_step * (double)i);
            row[i] = (float)std::sin(angle);
            row[half + i] = (float)std::cos(angle);
        }
    }
}

transcribe_status check_block(const SanmBlockView& v, const SanmBlockParams& p, int64_t d_in, const char* family) {
    using blocks::ShapeRule;
    using blocks::TypeRule;
    family = family != nullptr ? family : "sanm";
    const int64_t nf = p.n_feat, h = p.n_head, ks = p.kernel_size;
    if (nf < 1 || h < 1 || nf % h != 0 || ks < 1 || ks % 2 == 0 || d_in < 1) {
        return blocks::fail_check(family, "block",
                                  "settings invalid (n_feat=%lld n_head=%lld kernel=%lld d_in=%lld): heads must "
                                  "divide n_feat, the kernel must be positive and odd",
                                  (long long)nf, (long long)h, (long long)ks, (long long)d_in);
    }
    const int64_t d_ff = v.fc1_w != nullptr ? v.fc1_w->ne[1] : 1;
    const ShapeRule rules[] = {
        {"norm_attn_w", v.norm_attn_w, 1, {d_in}, true},
        {"norm_attn_b", v.norm_attn_b, 1, {d_in}, false},
        {"qkv_w", v.qkv_w, 2, {d_in, 3 * nf}, true},
        {"qkv_b", v.qkv_b, 1, {3 * nf}, true},
        {"out_w", v.out_w, 2, {nf, nf}, true},
        {"out_b", v.out_b, 1, {nf}, true},
        {"fsmn_w", v.fsmn_w, 3, {ks, 1, nf}, true, TypeRule::float_kernel},
        {"norm_ffn_w", v.norm_ffn_w, 1, {nf}, true},
        {"norm_ffn_b", v.norm_ffn_b, 1, {nf}, false},
        {"fc1_w", v.fc1_w, 2, {nf, d_ff}, true},
        {"fc1_b", v.fc1_b, 1, {d_ff}, true},
        {"fc2_w", v.fc2_w, 2, {d_ff, nf}, true},
        {"fc2_b", v.fc2_b, 1, {nf}, true},
    };
    return blocks::check_shapes(rules, sizeof rules / sizeof rules[0], family, "block");
}

}  // namespace transcribe::sanm
