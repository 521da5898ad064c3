#include "models/sensevoice/sanm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/blocks/shape_check.h"

namespace transcribe::sanm {
namespace {

constexpr float kNormEps = 1e-12f;
constexpr int kLanes = 16;

ggml_tensor* sanm_matmul(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return y;
}

// Heads of plane 0 (q), 1 (k) or 2 (v) of the projection's planes
// [n_feat, T, B, 4] as a strided view [head_dim, T, n_head, B]: rows stay
// contiguous, so attention reads them in place.
ggml_tensor* head_view(ggml_context* ctx, ggml_tensor* planes, int64_t n_feat, int64_t n_head, int part) {
    const int64_t head_dim = n_feat / n_head;
    ggml_tensor* r = ggml_view_4d(ctx, planes, head_dim, n_head, planes->ne[1], planes->ne[2],
                                  head_dim * ggml_element_size(planes), planes->nb[1], planes->nb[2],
                                  static_cast<size_t>(part) * planes->nb[3]);
    return ggml_permute(ctx, r, 0, 2, 1, 3);
}

// ---- row kernels ----

SANM_ROW_KERNEL void bias_relu_row(float* out, const float* x, const float* __restrict bias, int64_t n) {
    for (int64_t c = 0; c < n; ++c) out[c] = std::max(x[c] + bias[c], 0.0f);
}

SANM_ROW_KERNEL void add_bias_row(float* __restrict out, const float* __restrict x, const float* __restrict bias,
                                  int64_t n) {
    for (int64_t c = 0; c < n; ++c) out[c] = x[c] + bias[c];
}

// out = residual + ((product + bias) + memory), the terms that are given.
SANM_ROW_KERNEL void sum_row(float* __restrict out, const float* __restrict product, const float* __restrict bias,
                             const float* __restrict memory, const float* __restrict residual, int64_t n) {
    for (int64_t c = 0; c < n; ++c) {
        float s = product[c] + bias[c];
        if (memory != nullptr) s += memory[c];
        out[c] = residual != nullptr ? residual[c] + s : s;
    }
}

// Layer norm of one row: the mean summed in double lanes, the variance of
// the centred values in 16 float lanes then in double; (x - mean) /
// sqrt(variance + eps) times w, plus b when given.
SANM_ROW_KERNEL void norm_row(float* __restrict out, const float* __restrict x, const float* __restrict w,
                              const float* __restrict b, int64_t n) {
    constexpr int k_double_lanes = 8;
    double lanes[k_double_lanes] = {};
    int64_t i = 0;
    for (; i + k_double_lanes <= n; i += k_double_lanes)
        for (int k = 0; k < k_double_lanes; ++k) lanes[k] += x[i + k];
    double sum = 0.0;
    for (int k = 0; k < k_double_lanes; ++k) sum += lanes[k];
    for (; i < n; ++i) sum += x[i];
    const float mean = static_cast<float>(sum / static_cast<double>(n));

    float sq[kLanes] = {};
    i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (int k = 0; k < kLanes; ++k) {
            const float d = x[i + k] - mean;
            sq[k] += d * d;
        }
    double var = 0.0;
    for (int k = 0; k < kLanes; ++k) var += sq[k];
    for (; i < n; ++i) var += static_cast<double>(x[i] - mean) * (x[i] - mean);
    const float inv = 1.0f / std::sqrt(static_cast<float>(var / static_cast<double>(n)) + kNormEps);
    if (b != nullptr) {
        for (int64_t c = 0; c < n; ++c) out[c] = ((x[c] - mean) * inv) * w[c] + b[c];
    } else {
        for (int64_t c = 0; c < n; ++c) out[c] = ((x[c] - mean) * inv) * w[c];
    }
}

using f32x16 = float __attribute__((vector_size(64)));
constexpr int64_t k_lanes = 16;

// kSums blocks of 16 channels from c of one frame of the FSMN memory, the
// taps' sums in registers (independent sums hide the adds' latency):
// out[c] = sum over j of w[j, c] * ((in_j[c] + bias[c]) * m_j) + (own[c] +
// bias[c]). in[j] is null for a tap outside the sequence.
template <int kSums, bool kMasked>
__attribute__((always_inline)) inline void fsmn_lanes(float* __restrict out, const float* const* in, const float* m,
                                                      const float* __restrict taps_by_tap, const float* bias,
                                                      const float* __restrict own, int64_t kernel, int64_t n,
                                                      int64_t c) {
    f32x16 b[kSums], acc[kSums];
    for (int q = 0; q < kSums; ++q) {
        std::memcpy(&b[q], bias + c + q * k_lanes, sizeof b[q]);
        acc[q] = f32x16{};
    }
    for (int64_t j = 0; j < kernel; ++j) {
        const float* x_row = in[j];
        if (x_row == nullptr) continue;
        const float* w_row = taps_by_tap + j * n + c;
        for (int q = 0; q < kSums; ++q) {
            f32x16 x, w;
            std::memcpy(&x, x_row + c + q * k_lanes, sizeof x);
            std::memcpy(&w, w_row + q * k_lanes, sizeof w);
            if constexpr (kMasked) {
                acc[q] += w * ((x + b[q]) * m[j]);
            } else {
                acc[q] += w * (x + b[q]);
            }
        }
    }
    for (int q = 0; q < kSums; ++q) {
        f32x16 self;
        std::memcpy(&self, own + c + q * k_lanes, sizeof self);
        acc[q] += self + b[q];
        std::memcpy(out + c + q * k_lanes, &acc[q], sizeof acc[q]);
    }
}

// One frame of the FSMN memory over n channels (see fsmn_lanes); bias
// holds n values (zeros for none), m null: no mask.
template <bool kMasked>
__attribute__((always_inline)) inline void fsmn_frame_lanes(float* __restrict out, const float* const* in,
                                                            const float* m, const float* __restrict taps_by_tap,
                                                            const float* __restrict bias, const float* __restrict own,
                                                            int64_t kernel, int64_t n) {
    int64_t c = 0;
    for (; c + 4 * k_lanes <= n; c += 4 * k_lanes)
        fsmn_lanes<4, kMasked>(out, in, m, taps_by_tap, bias, own, kernel, n, c);
    for (; c + k_lanes <= n; c += k_lanes) fsmn_lanes<1, kMasked>(out, in, m, taps_by_tap, bias, own, kernel, n, c);
    for (; c < n; ++c) {
        float acc = 0.0f;
        for (int64_t j = 0; j < kernel; ++j) {
            if (in[j] != nullptr) acc += taps_by_tap[j * n + c] * ((in[j][c] + bias[c]) * (kMasked ? m[j] : 1.0f));
        }
        out[c] = acc + (own[c] + bias[c]);
    }
}

SANM_ROW_KERNEL void fsmn_frame_row(float* out, const float* const* in, const float* m, const float* taps_by_tap,
                                    const float* bias, const float* own, int64_t kernel, int64_t n) {
    if (m != nullptr) {
        fsmn_frame_lanes<true>(out, in, m, taps_by_tap, bias, own, kernel, n);
    } else {
        fsmn_frame_lanes<false>(out, in, m, taps_by_tap, bias, own, kernel, n);
    }
}

// ---- ops ----

struct RowRange {
    int64_t first = 0, last = 0;
};

// Rows [0, rows) cut in contiguous ranges, one per thread.
RowRange thread_rows(int64_t rows, int ith, int nth) {
    const int64_t per_thread = (rows + nth - 1) / nth;
    const int64_t first = std::min(rows, per_thread * ith);
    return {first, std::min(rows, first + per_thread)};
}

const float* row_of(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3 = 0) {
    if (t == nullptr) return nullptr;
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                          i3 * t->nb[3]);
}

float* out_row(ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3 = 0) {
    return reinterpret_cast<float*>(static_cast<char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

const float* data_of(const ggml_tensor* t) { return t != nullptr ? static_cast<const float*>(t->data) : nullptr; }

// The FSMN memory of frame t of sequence b into out: the taps over the
// neighbouring rows of v (plus bias, times the frame mask) and the frame's
// own row plus bias. v_part: the element offset of v in each row of src;
// in and m: room for one pointer and one mask value per tap.
void fsmn_frame(float* out, std::vector<const float*>& in, std::vector<float>& m, const std::vector<float>& taps_by_tap,
                const ggml_tensor* src, int64_t n_feat, int64_t v_part, const float* bias, const ggml_tensor* mask,
                int64_t t, int64_t b) {
    const int64_t kernel = static_cast<int64_t>(in.size()), frames = src->ne[1], pad = (kernel - 1) / 2;
    for (int64_t j = 0; j < kernel; ++j) {
        const int64_t s = t + j - pad;
        const bool inside = s >= 0 && s < frames;
        in[static_cast<size_t>(j)] = inside ? row_of(src, s, b) + v_part : nullptr;
        m[static_cast<size_t>(j)] = inside && mask != nullptr ? *row_of(mask, s, b) : 1.0f;
    }
    fsmn_frame_row(out, in.data(), mask != nullptr ? m.data() : nullptr, taps_by_tap.data(), bias,
                   row_of(src, t, b) + v_part, kernel, n_feat);
}

// Taps [kernel, n_feat] F32 tap-major, so a tap's loop over channels reads
// them in order.
std::vector<float> taps_by_tap(const ggml_tensor* taps, int64_t n_feat) {
    const int64_t kernel = taps->ne[0];
    std::vector<float> w(static_cast<size_t>(kernel * n_feat));
    for (int64_t c = 0; c < n_feat; ++c) {
        const float* col = row_of(taps, c, 0);
        for (int64_t j = 0; j < kernel; ++j) w[static_cast<size_t>(j * n_feat + c)] = col[j];
    }
    return w;
}

// The FSMN memory: out[c, t] = v[c, t] + sum over j of w[j, c] *
// u[c, t + j - pad], u = v times the frame mask (when given), 0 outside the
// sequence. src: v [n_feat, T, B] (rows may be strided), the taps
// [kernel, n_feat] F32, the mask [1, T, B] or none.
void fsmn_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* v = dst->src[0];
    const int64_t n_feat = v->ne[0], frames = v->ne[1];
    const RowRange range = thread_rows(frames * v->ne[2], ith, nth);
    if (range.first >= range.last) return;
    const std::vector<float> w = taps_by_tap(dst->src[1], n_feat);
    const auto kernel = static_cast<size_t>(dst->src[1]->ne[0]);
    std::vector<const float*> in(kernel);
    std::vector<float> m(kernel);
    const std::vector<float> no_bias(static_cast<size_t>(n_feat), 0.0f);
    for (int64_t r = range.first; r < range.last; ++r) {
        const int64_t t = r % frames, b = r / frames;
        fsmn_frame(out_row(dst, t, b), in, m, w, v, n_feat, 0, no_bias.data(), dst->src[2], t, b);
    }
}

// The fused projection's bias and the FSMN memory in one pass. src: the
// product qkv [3 n_feat, T, B] without its bias, the bias [3 n_feat], the taps
// [kernel, n_feat] F32, the frame mask [1, T, B] or none. dst: four planes
// [n_feat, T, B, 4], q, k and v with the bias, then the memory of v. (Planes
// keep each part's rows close, which attention reads faster at long inputs
// than rows strided by the whole projection.)
void qkv_memory_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* qkv = dst->src[0];
    const float* bias = data_of(dst->src[1]);
    const int64_t n_feat = qkv->ne[0] / 3, frames = qkv->ne[1];
    const RowRange range = thread_rows(frames * qkv->ne[2], ith, nth);
    if (range.first >= range.last) return;
    const std::vector<float> w = taps_by_tap(dst->src[2], n_feat);
    const auto kernel = static_cast<size_t>(dst->src[2]->ne[0]);
    std::vector<const float*> in(kernel);
    std::vector<float> m(kernel);
    for (int64_t r = range.first; r < range.last; ++r) {
        const int64_t t = r % frames, b = r / frames;
        const float* product = row_of(qkv, t, b);
        for (int part = 0; part < 3; ++part) {
            add_bias_row(out_row(dst, t, b, part), product + part * n_feat, bias + part * n_feat, n_feat);
        }
        fsmn_frame(out_row(dst, t, b, 3), in, m, w, qkv, n_feat, 2 * n_feat, bias + 2 * n_feat, dst->src[3], t, b);
    }
}

// The sum ending an attention or feed-forward part, and the layer norm of
// it. src: the product [n, T, B] without its bias, the bias [n], the memory
// (rows may be strided) or none, the residual or none, the norm's scale and
// shift or none. dst [n, T, B, 1] holds the sum; [n, T, B, 2] also its norm.
void sum_norm_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* product = dst->src[0];
    const int64_t n = product->ne[0], frames = product->ne[1];
    const float* bias = data_of(dst->src[1]);
    const float* norm_w = data_of(dst->src[4]);
    const float* norm_b = data_of(dst->src[5]);
    const RowRange range = thread_rows(frames * product->ne[2], ith, nth);
    for (int64_t r = range.first; r < range.last; ++r) {
        const int64_t t = r % frames, b = r / frames;
        float* sum = out_row(dst, t, b);
        sum_row(sum, row_of(product, t, b), bias, row_of(dst->src[2], t, b), row_of(dst->src[3], t, b), n);
        if (norm_w != nullptr) norm_row(out_row(dst, t, b, 1), sum, norm_w, norm_b, n);
    }
}

// src: x [n, T, B], the scale [n], the shift [n] or none.
void norm_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int64_t frames = x->ne[1];
    const RowRange range = thread_rows(frames * x->ne[2], ith, nth);
    for (int64_t r = range.first; r < range.last; ++r) {
        const int64_t t = r % frames, b = r / frames;
        norm_row(out_row(dst, t, b), row_of(x, t, b), data_of(dst->src[1]), data_of(dst->src[2]), x->ne[0]);
    }
}

// In place on the product [n, T, B]: relu(product + bias).
void bias_relu_op(ggml_tensor* dst, int ith, int nth, void*) {
    const int64_t frames = dst->ne[1];
    const RowRange range = thread_rows(frames * dst->ne[2], ith, nth);
    for (int64_t r = range.first; r < range.last; ++r) {
        const int64_t t = r % frames, b = r / frames;
        float* row = out_row(dst, t, b);
        bias_relu_row(row, row, data_of(dst->src[1]), dst->ne[0]);
    }
}

ggml_tensor* f32_taps(ggml_context* ctx, ggml_tensor* w, int kernel_size, int64_t n_feat) {
    ggml_tensor* taps = ggml_reshape_2d(ctx, w, kernel_size, n_feat);
    return taps->type != GGML_TYPE_F32 ? ggml_cast(ctx, taps, GGML_TYPE_F32) : taps;
}

// Plane p of a result of planes [n, T, B, planes]: [n, T, B], contiguous.
ggml_tensor* plane(ggml_context* ctx, ggml_tensor* t, int p) {
    return ggml_view_3d(ctx, t, t->ne[0], t->ne[1], t->ne[2], t->nb[1], t->nb[2], static_cast<size_t>(p) * t->nb[3]);
}

// (residual +) ((product + bias) + memory), and with norm_w its layer norm:
// the sum, and the norm or null.
struct SumNorm {
    ggml_tensor* sum = nullptr;
    ggml_tensor* norm = nullptr;
};

SumNorm sum_norm(ggml_context* ctx, ggml_tensor* product, ggml_tensor* bias, ggml_tensor* memory, ggml_tensor* residual,
                 ggml_tensor* norm_w, ggml_tensor* norm_b) {
    ggml_tensor* args[] = {product, bias, memory, residual, norm_w, norm_b};
    const int n_args = norm_w != nullptr ? 6 : 4;
    ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, product->ne[0], product->ne[1], product->ne[2],
                                      norm_w != nullptr ? 2 : 1, args, n_args, sum_norm_op, GGML_N_TASKS_MAX, nullptr);
    if (norm_w == nullptr) return {ggml_reshape_3d(ctx, out, out->ne[0], out->ne[1], out->ne[2]), nullptr};
    return {plane(ctx, out, 0), plane(ctx, out, 1)};
}

// The attention's two products around ggml's attention: its output
// projection without the bias and the memory, from a normalised x.
struct AttentionParts {
    ggml_tensor* projection = nullptr;  // out_w . heads, [n_feat, T, B]
    ggml_tensor* memory = nullptr;      // FSMN memory, [n_feat, T, B]
};

AttentionParts attention_parts(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                               const SanmBlockParams& params) {
    const int64_t n_feat = params.n_feat, n_head = params.n_head;
    const int64_t frames = x->ne[1], batch = x->ne[2];
    ggml_tensor* taps = f32_taps(ctx, view.fsmn_w, params.kernel_size, n_feat);
    ggml_tensor* args[] = {sanm_matmul(ctx, view.qkv_w, x), view.qkv_b, taps, params.fsmn_mask};
    // q, k, v with their bias, then the memory: [n_feat, T, B, 4].
    ggml_tensor* qkvm = ggml_custom_4d(ctx, GGML_TYPE_F32, n_feat, frames, batch, 4, args,
                                       params.fsmn_mask != nullptr ? 4 : 3, qkv_memory_op, GGML_N_TASKS_MAX, nullptr);
    ggml_tensor* memory = plane(ctx, qkvm, 3);

    ggml_tensor* qh = head_view(ctx, qkvm, n_feat, n_head, 0);
    ggml_tensor* kh = head_view(ctx, qkvm, n_feat, n_head, 1);
    ggml_tensor* vh = head_view(ctx, qkvm, n_feat, n_head, 2);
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
    return {sanm_matmul(ctx, view.out_w, o), memory};
}

// relu(fc1 . x + fc1_b), in place on the product.
ggml_tensor* ffn_hidden(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view) {
    ggml_tensor* args[] = {view.fc1_b};
    return ggml_custom_inplace(ctx, sanm_matmul(ctx, view.fc1_w, x), args, 1, bias_relu_op, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace

ggml_tensor* sv_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    ggml_tensor* args[] = {x, w, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, b != nullptr ? 3 : 2,
                          norm_op, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* fsmn_branch(ggml_context* ctx, ggml_tensor* v, ggml_tensor* w, int kernel_size, ggml_tensor* mask) {
    const int64_t n_feat = v->ne[0];
    // One op reads v where it lies (a strided view is fine) and writes the
    // sum [n_feat, T, B]: no padded or transposed copy in between.
    ggml_tensor* args[] = {v, f32_taps(ctx, w, kernel_size, n_feat), mask};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, n_feat, v->ne[1], v->ne[2], 1, args, mask != nullptr ? 3 : 2, fsmn_op,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                            const SanmBlockParams& params) {
    const AttentionParts parts = attention_parts(ctx, x, view, params);
    return sum_norm(ctx, parts.projection, view.out_b, parts.memory, nullptr, nullptr, nullptr).sum;
}

ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view) {
    ggml_tensor* f = sanm_matmul(ctx, view.fc2_w, ffn_hidden(ctx, x, view));
    return sum_norm(ctx, f, view.fc2_b, nullptr, nullptr, nullptr, nullptr).sum;
}

SanmBlockOut sanm_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* x_norm, const SanmBlockView& view,
                        const SanmBlockParams& params, bool residual, ggml_tensor* next_norm_w,
                        ggml_tensor* next_norm_b) {
    if (x_norm == nullptr) x_norm = sv_layer_norm(ctx, x, view.norm_attn_w, view.norm_attn_b);
    const AttentionParts parts = attention_parts(ctx, x_norm, view, params);
    const SumNorm a = sum_norm(ctx, parts.projection, view.out_b, parts.memory, residual ? x : nullptr, view.norm_ffn_w,
                               view.norm_ffn_b);
    ggml_tensor* f = sanm_matmul(ctx, view.fc2_w, ffn_hidden(ctx, a.norm, view));
    const SumNorm y = sum_norm(ctx, f, view.fc2_b, nullptr, a.sum, next_norm_w, next_norm_b);
    return {y.sum, y.norm};
}

ggml_tensor* sanm_block_residual(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                 const SanmBlockParams& params) {
    return sanm_block(ctx, x, nullptr, view, params, true, nullptr, nullptr).out;
}

ggml_tensor* sanm_block_projection(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                   const SanmBlockParams& params) {
    return sanm_block(ctx, x, nullptr, view, params, false, nullptr, nullptr).out;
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
                                  "settings invalid (n_feat=%lld n_head=%lld kernel=%lld d_in=%lld): "
                                  "heads must "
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
