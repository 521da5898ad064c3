/*
 * Builds the ggml graphs of a Conformer speech encoder: a strided convolution stack that shortens
 * the mel input, and the repeated block of half-step feed-forward, relative-position attention,
 * convolution and second half-step feed-forward. Builders only add nodes, and nothing is computed
 * until the caller runs the graph. The attention, convolution, block and subsampling builders log
 * and return null when shapes do not fit, and the block passes such a null on to its caller. For
 * streaming, cached frames from the block parameters are joined in front of the new ones, and the
 * updated tails are copied out by nodes expanded into a separate cache graph. The checks at the
 * end apply the same shape rules to loaded weights.
 */
#include "core/blocks/conformer.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/blocks/shape_check.h"
#include "core/env.h"
#include "core/log.h"

namespace transcribe::conformer {
namespace {

constexpr float kNormEps = 1e-5f;

// Logs "conformer <builder>: <text>" and returns null.
ggml_tensor* fail(const char* builder, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Returning a null tensor lets a builder log and leave in one statement. Text beyond 511
// characters is cut off.
ggml_tensor* fail(const char* builder, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_msg(TRANSCRIBE_LOG_ERROR, "conformer %s: %s", builder, text);
    return nullptr;
}

ggml_tensor* add_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
    return b != nullptr ? ggml_add(ctx, x, b) : x;
}

// Reshapes assert contiguous input, and views or permutes usually are not; a copy node is added
// only in that case.
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* x) {
    return ggml_is_contiguous(x) ? x : ggml_cont(ctx, x);
}

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* x) {
    return x->type == GGML_TYPE_F32 ? x : ggml_cast(ctx, x, GGML_TYPE_F32);
}

// A matrix product accumulated in F32 when the weight is F16.
ggml_tensor* mul_mat_f32acc(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    ggml_tensor* r = ggml_mul_mat(ctx, w, x);
    // Either operand may be the F16 one, because conv_1d_f32 swaps weight and data in one of its
    // branches; testing only w would tie the precision to the argument order.
    if (w->type == GGML_TYPE_F16 || x->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(r, GGML_PREC_F32);
    return r;
}

// A per-channel vector [C] viewed for broadcasting over time-major [T, C, B].
ggml_tensor* per_channel(ggml_context* ctx, ggml_tensor* v) {
    return ggml_reshape_4d(ctx, v, 1, ggml_nelements(v), 1, 1);
}

// The last n frames (ne1) of a [d, L, B] tensor, copied into dst and
// expanded into graph.
void copy_last_frames(ggml_context* ctx, ggml_tensor* src, int64_t n, ggml_tensor* dst, ggml_cgraph* graph) {
    // The view starts n frames before the end: of 86 frames with n = 70 it covers frames 16 to 85.
    // n must not exceed the frame count, and dst must have as many elements as the view. The copy
    // is expanded explicitly because no output of the block depends on it, so it would otherwise
    // never run.
    ggml_tensor* tail =
        ggml_view_3d(ctx, src, src->ne[0], n, src->ne[2], src->nb[1], src->nb[2], (src->ne[1] - n) * src->nb[1]);
    ggml_build_forward_expand(graph, ggml_cpy(ctx, tail, dst));
}

// A block of -infinity [n, ne1, ne2, ne3], computed in the graph.
ggml_tensor* neg_inf_columns(ggml_context* ctx, int64_t n, const ggml_tensor* like) {
    // Filling inside the graph avoids an extra input that the caller would have to upload. Only
    // the shape of `like` beyond ne0 is used.
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, like->ne[1], like->ne[2], like->ne[3]);
    return ggml_fill_inplace(ctx, t, -INFINITY);
}

// Columns [first, first + n) of x along ne0.
ggml_tensor* column_range(ggml_context* ctx, ggml_tensor* x, int64_t first, int64_t n) {
    // A view that keeps the parent's strides, so the result is normally not contiguous, and the
    // range must lie inside x.
    return ggml_view_4d(ctx, x, n, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], first * x->nb[0]);
}

// Compares everything except ne1, the frame count, which is the axis along which caches and new
// frames are joined.
bool same_frames(const ggml_tensor* a, const ggml_tensor* b) {
    return a->ne[0] == b->ne[0] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}

// Returns the caller's buffer, so a message that prints several shapes needs a separate buffer for
// each.
const char* shape(const ggml_tensor* t, char* buffer, size_t size) {
    std::snprintf(buffer, size, "[%lld, %lld, %lld, %lld]", (long long)t->ne[0], (long long)t->ne[1],
                  (long long)t->ne[2], (long long)t->ne[3]);
    return buffer;
}

struct Pads {
    int left;
    int right;
};

// One negative side is enough to select symmetric padding. Kernel 9 gives 4 and 4. An even kernel
// such as 8 gives 3 and 3, which check_block rejects because the sum is not 7.
Pads conv_pads(const BlockParams& params) {
    if (params.conv_pad_left < 0 || params.conv_pad_right < 0) {
        const int half = (params.conv_kernel - 1) / 2;
        return {half, half};
    }
    return {params.conv_pad_left, params.conv_pad_right};
}

// The depthwise kernel [K, 1, C] through the direct operation on x [L, C, N].
ggml_tensor* dw_direct(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding, int dilation) {
    // Treats the 1-D convolution as a 2-D one of height 1: kernel [K, 1, 1, C] over x [L, 1, C,
    // N]. Stride, padding and dilation go to the first axis only, so the height stays 1 and the
    // result folds back to [L', C, N].
    const int64_t k = kernel->ne[0];
    const int64_t channels = ggml_nelements(kernel) / k;
    ggml_tensor* kv = ggml_reshape_4d(ctx, as_f32(ctx, kernel), k, 1, 1, channels);
    ggml_tensor* xv = ggml_reshape_4d(ctx, contiguous(ctx, x), x->ne[0], 1, x->ne[1], x->ne[2]);
    ggml_tensor* r = ggml_conv_2d_dw_direct(ctx, kv, xv, stride, 1, padding, 0, dilation, 1);
    return ggml_reshape_3d(ctx, r, r->ne[0], r->ne[2], r->ne[3]);
}

}  // namespace

// Accepts null, so it can wrap a builder's result directly.
ggml_tensor* named(ggml_tensor* tensor, const char* name) {
    if (tensor != nullptr) ggml_set_name(tensor, name);
    return tensor;
}

// The padding counts for both sides; callers with uneven padding add it to length themselves and
// pass 0. Example: length 100, kernel 3, stride 2, padding 1, dilation 1 gives (100 + 2 - 2 - 1) /
// 2 + 1 = 50.
int64_t conv_out_len(int64_t length, int64_t kernel, int stride, int padding, int dilation) {
    return (length + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1;
}

// Normalises along ne0, so the features must be the first axis; time-major data has to be permuted
// beforehand. w is required, b may be null.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    ggml_tensor* n = ggml_mul(ctx, ggml_norm(ctx, x, kNormEps), w);
    return add_bias(ctx, n, b);
}

// Normalises first, widens with w1, returns to the input width with w2, and adds half of the
// result to the input as it was before the norm. The half belongs to the Conformer layout, where
// two such layers enclose attention and convolution. Both biases may be null.
ggml_tensor* macaron_ff_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                 ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2) {
    ggml_tensor* h = layer_norm(ctx, x, norm_w, norm_b);
    h = ggml_silu(ctx, add_bias(ctx, ggml_mul_mat(ctx, w1, h), b1));
    h = add_bias(ctx, ggml_mul_mat(ctx, w2, h), b2);
    return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

// At inference a batch norm has fixed statistics, so it reduces to one multiplication and one
// addition per channel. x is time-major [T, C, B], which is why both vectors are viewed as [1, C,
// 1, 1].
ggml_tensor* fused_batch_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
    return ggml_add(ctx, ggml_mul(ctx, x, per_channel(ctx, scale)), per_channel(ctx, shift));
}

ggml_tensor* conv_1d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                         int dilation) {
    const int64_t k = kernel->ne[0], in_ch = kernel->ne[1], out_ch = kernel->ne[2];
    // Lays out every window as a column of K * in_ch values, [K * in_ch, L', B], so that the
    // convolution becomes one matrix product. The windows take the kernel's type, which is why an
    // F16 kernel makes both operands F16.
    ggml_tensor* im = ggml_im2col(ctx, kernel, x, stride, 0, padding, 0, dilation, 0, false, kernel->type);
    ggml_tensor* kmat = ggml_reshape_2d(ctx, kernel, k * in_ch, out_ch);
    // With one batch item the windows can be the first operand, and the product comes out
    // time-major at once as [L', out_ch]. ggml broadcasts only the first operand over the batch,
    // so with several items the kernel has to come first; that gives [out_ch, L', B] and costs a
    // permute and a copy.
    if (x->ne[2] == 1) {
        ggml_tensor* r = mul_mat_f32acc(ctx, ggml_reshape_2d(ctx, im, im->ne[0], im->ne[1]), kmat);
        return ggml_reshape_3d(ctx, r, im->ne[1], out_ch, 1);
    }
    ggml_tensor* r = mul_mat_f32acc(ctx, kmat, im);
    return ggml_cont(ctx, ggml_permute(ctx, r, 1, 0, 2, 3));
}

ggml_tensor* conv_1d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                            int dilation) {
    // The window path below puts the channels on the axis that im2col treats as the batch, which
    // leaves no room for a real batch; two or more items therefore use the direct operation.
    if (x->ne[2] >= 2) return dw_direct(ctx, kernel, x, stride, padding, dilation);
    const int64_t k = kernel->ne[0];
    const int64_t channels = ggml_nelements(kernel) / k;
    ggml_tensor* kv = ggml_reshape_3d(ctx, kernel, k, 1, channels);
    ggml_tensor* xv = ggml_reshape_4d(ctx, contiguous(ctx, x), x->ne[0], 1, x->ne[1], 1);
    ggml_tensor* im = ggml_im2col(ctx, kv, xv, stride, 0, padding, 0, dilation, 0, false, kernel->type);
    // Each channel on ne2 multiplies its own L' windows by its own K weights, so channels never
    // mix.
    ggml_tensor* r = ggml_mul_mat(ctx, im, kv);  // [L', 1, C]
    return ggml_reshape_3d(ctx, r, im->ne[1], channels, 1);
}

ggml_tensor* conv_2d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride0, int stride1,
                            int padding0, int padding1, int dilation0, int dilation1) {
    const int64_t kw = kernel->ne[0], kh = kernel->ne[1];
    const int64_t channels = ggml_nelements(kernel) / (kw * kh);
    const int64_t n = x->ne[3];
    ggml_tensor* kv = ggml_reshape_4d(ctx, kernel, kw, kh, 1, channels);
    // Folds channels and batch together, so that im2col sees C * N images of a single channel and
    // makes windows of KW * KH values, not windows spanning all channels.
    ggml_tensor* xv = ggml_reshape_4d(ctx, contiguous(ctx, x), x->ne[0], x->ne[1], 1, channels * n);
    ggml_tensor* im = ggml_im2col(ctx, kv, xv, stride0, stride1, padding0, padding1, dilation0, dilation1, true,
                                  kernel->type);  // [KW*KH, W', H', C*N]
    const int64_t out_w = im->ne[1], out_h = im->ne[2];
    im = ggml_reshape_4d(ctx, im, kw * kh, out_w * out_h, channels, n);
    // After the split back into C and N, the kernel [KW * KH, 1, C, 1] pairs with its channel on
    // ne2 and is broadcast over the batch on ne3. The two spatial axes are merged for the product
    // and restored by the last reshape.
    ggml_tensor* r = ggml_mul_mat(ctx, ggml_reshape_4d(ctx, kernel, kw * kh, 1, channels, 1), im);
    return ggml_reshape_4d(ctx, r, out_w, out_h, channels, n);
}

// The on variable wins when both are set; the off variable matters only where the default is true.
bool resolve_conv_direct(const char* on_variable, const char* off_variable, bool default_value) {
    if (env::flag(on_variable)) return true;
    return default_value && !env::flag(off_variable);
}

// The environment settings come first, the enabling one before the disabling one. Without them the
// direct product is used unless the backend name contains "Vulkan"; a null name counts as not
// Vulkan.
bool detect_direct_pw(const char* backend_name) {
    if (env::flag("TRANSCRIBE_CONV_DIRECT_PW")) return true;
    if (env::flag("TRANSCRIBE_CONV_NO_DIRECT_PW")) return false;
    return backend_name == nullptr || std::strstr(backend_name, "Vulkan") == nullptr;
}

// Turns scores indexed by relative distance into scores indexed by key. Row i moves left by T_q -
// 1 - i columns, so output (i, j) is input (i, j + T_q - 1 - i). With T_q = 2 and W = 3, row 0
// becomes its columns 1 and 2, and row 1 stays in place. Columns beyond the shifted data hold
// values from the following row, so the caller must keep only the leading ones.
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* scores) {
    const int64_t w = scores->ne[0], t_q = scores->ne[1];
    // One extra column at the front makes each row W + 1 long. Dropping the first T_q values and
    // reading on in rows of W then slips one column less for every further row, which gives the
    // whole shift without any indexing.
    ggml_tensor* padded = ggml_pad_ext(ctx, contiguous(ctx, scores), 1, 0, 0, 0, 0, 0, 0, 0);  // [W+1, T_q]
    // Read as [T_q, W+1] and drop its first row.
    ggml_tensor* rows = ggml_view_4d(ctx, padded, t_q, w, padded->ne[2], padded->ne[3], t_q * padded->nb[0],
                                     padded->nb[2], padded->nb[3], t_q * padded->nb[0]);
    return ggml_reshape_4d(ctx, ggml_cont(ctx, rows), w, t_q, scores->ne[2], scores->ne[3]);
}

// Computes softmax((q + u)k + shift((q + v)p)) v, where u and v are the two position biases and p
// the projected position table. All shape tests come before the first node is built, since a
// misfit later would be an assertion in ggml. The result is [d, T_q, B] after the output
// projection, without a residual.
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const BlockView& view,
                          const BlockParams& params, ggml_tensor* x_q, ggml_tensor* k_full, ggml_tensor* v_full) {
    const char* fn = "rel_pos_mhsa";
    char s1[64], s2[64], s3[64];
    const int64_t d = params.d_model, n_head = params.n_head;
    if (d < 1 || n_head < 1 || d % n_head != 0) {
        return fail(fn, "d_model %lld is not a positive multiple of n_head %lld", (long long)d, (long long)n_head);
    }
    const int64_t hd = d / n_head;
    // Three ways of calling: x alone attends to itself; x_q supplies the queries while x is the
    // longer key and value source; or ready-made k_full and v_full serve queries taken from x. The
    // last one wins and ignores x_q. The last two are rectangular, with separate query and key
    // counts.
    const bool kv_mode = k_full != nullptr && v_full != nullptr;
    ggml_tensor* xq = !kv_mode && x_q != nullptr && x_q != x ? x_q : x;
    const bool rectangular = kv_mode || xq != x;
    if (x->ne[0] != d || xq->ne[0] != d || xq->ne[3] != 1) {
        return fail(fn, "input %s does not have width %lld", shape(xq, s1, sizeof s1), (long long)d);
    }
    if (!kv_mode && (x->ne[2] != xq->ne[2] || x->ne[3] != 1)) {
        return fail(fn, "keys %s and queries %s differ in batch", shape(x, s1, sizeof s1), shape(xq, s2, sizeof s2));
    }
    if (kv_mode && (!same_frames(k_full, xq) || !same_frames(v_full, xq) || k_full->ne[1] != v_full->ne[1])) {
        return fail(fn, "key cache %s or value cache %s does not fit queries %s", shape(k_full, s1, sizeof s1),
                    shape(v_full, s2, sizeof s2), shape(xq, s3, sizeof s3));
    }
    if (view.pos_bias_u == nullptr || view.pos_bias_v == nullptr) return fail(fn, "position biases are missing");
    const int64_t t_q = xq->ne[1], batch = xq->ne[2];
    const int64_t t_kv = kv_mode ? k_full->ne[1] : x->ne[1];

    ggml_tensor* p = params.pos_proj;
    // A supplied pos_proj is the position table already projected and split by heads, so positions
    // and pos_w are then not read.
    if (p != nullptr) {
        if (p->ne[0] != hd || p->ne[2] != n_head || p->ne[3] != 1 || !ggml_is_contiguous(p)) {
            return fail(fn, "pos_proj %s is not [%lld, n_pos, %lld, 1]", shape(p, s1, sizeof s1), (long long)hd,
                        (long long)n_head);
        }
    } else if (positions == nullptr || positions->ne[0] != d || positions->ne[2] != 1 || view.pos_w == nullptr) {
        return fail(fn, "positions or pos_w missing or not %lld wide", (long long)d);
    }
    const int64_t n_pos = p != nullptr ? p->ne[1] : positions->ne[1];
    // A rectangular call needs one table row for each possible distance between a query and a key:
    // 4 queries over 12 keys need 4 + 12 - 1 = 15 rows.
    if (rectangular && n_pos != t_q + t_kv - 1) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                     (long long)n_pos, (long long)(t_q + t_kv - 1));
        return nullptr;
    }

    // Width of the positional scores after the band padding.
    const bool band = params.att_style != 1 && params.att_left >= 0 && params.att_right >= 0;
    // A limited context has a table of only att_left + att_right + 1 distances, and padding brings
    // it to the 2 * T_q - 1 that the shift needs. With T_q 10, left 3 and right 2 the table has 6
    // rows; 6 in front and 7 behind make 19. A negative value means the table reaches further than
    // the sequence, and that many rows are cropped instead.
    const int64_t pad_front = band ? t_q - params.att_left - 1 : 0;
    const int64_t pad_back = band ? t_q - params.att_right - 1 : 0;
    const int64_t width = n_pos + pad_front + pad_back;
    // The first test makes sure that cropping the front leaves at least one row; the second, that
    // the final cut to T_kv columns stays inside the scores.
    if (n_pos + pad_front < 1 || width < t_kv) {
        return fail(fn, "positional table of %lld rows is too short for %lld keys", (long long)n_pos, (long long)t_kv);
    }
    const int64_t bd_ne[4] = {t_kv, t_q, n_head, batch};
    // The chunk mask is looked at only in attention style 1, here and where it is added. ggml_add
    // repeats its second operand, so each mask axis must divide the matching score axis; a size of
    // 1 always does.
    for (ggml_tensor* mask : {params.att_style == 1 ? params.chunk_mask : nullptr, params.att_mask}) {
        if (mask == nullptr) continue;
        for (int i = 0; i < 4; ++i) {
            if (bd_ne[i] % mask->ne[i] != 0) {
                return fail(fn, "mask %s does not broadcast to the scores [%lld, %lld, %lld, %lld]",
                            shape(mask, s1, sizeof s1), (long long)t_kv, (long long)t_q, (long long)n_head,
                            (long long)batch);
            }
        }
    }

    ggml_tensor* q = add_bias(ctx, ggml_mul_mat(ctx, view.q_w, xq), view.q_b);
    ggml_tensor* k = kv_mode ? contiguous(ctx, k_full) : add_bias(ctx, ggml_mul_mat(ctx, view.k_w, x), view.k_b);
    ggml_tensor* v = kv_mode ? contiguous(ctx, v_full) : add_bias(ctx, ggml_mul_mat(ctx, view.v_w, x), view.v_b);
    if (p == nullptr) {
        p = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, view.pos_w, positions), hd, n_head, n_pos, 1);
        p = ggml_cont(ctx, ggml_permute(ctx, p, 0, 2, 1, 3));  // [hd, n_pos, H, 1]
    }

    // The biases are [hd, H], so they are added while heads are still on ne1 and frames on ne2;
    // after the permute they would no longer broadcast.
    ggml_tensor* q4 = ggml_reshape_4d(ctx, q, hd, n_head, t_q, batch);
    ggml_tensor* q_u = ggml_permute(ctx, ggml_add(ctx, q4, view.pos_bias_u), 0, 2, 1, 3);
    ggml_tensor* q_v = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q4, view.pos_bias_v), 0, 2, 1, 3));
    ggml_tensor* k4 = ggml_permute(ctx, ggml_reshape_4d(ctx, k, hd, n_head, t_kv, batch), 0, 2, 1, 3);
    ggml_tensor* v4 = ggml_reshape_4d(ctx, v, hd, n_head, t_kv, batch);

    ggml_tensor* bd = ggml_mul_mat(ctx, p, q_v);  // [n_pos, T_q, H, B]
    if (band) {
        if (pad_front < 0) bd = column_range(ctx, bd, -pad_front, bd->ne[0] + pad_front);
        if (pad_back < 0) bd = column_range(ctx, bd, 0, bd->ne[0] + pad_back);
        // Minus infinity in the padding gives distances outside the band a weight of exactly zero
        // after the softmax, so the band needs no mask of its own. In the example above, the 6
        // front columns hide keys more than 3 frames back.
        if (pad_front > 0) bd = ggml_concat(ctx, neg_inf_columns(ctx, pad_front, bd), contiguous(ctx, bd), 0);
        if (pad_back > 0) bd = ggml_concat(ctx, contiguous(ctx, bd), neg_inf_columns(ctx, pad_back, bd), 0);
    }
    // Only the first T_kv columns are real after the shift. The masks are added after this point
    // because their columns stand for keys, whereas before the shift a column stands for a
    // distance.
    bd = column_range(ctx, rel_shift(ctx, bd), 0, t_kv);  // [T_kv, T_q, H, B]
    if (params.att_style == 1 && params.chunk_mask != nullptr) bd = ggml_add(ctx, bd, params.chunk_mask);
    if (params.att_mask != nullptr) bd = ggml_add(ctx, bd, params.att_mask);

    const float scale = 1.0f / std::sqrt((float)hd);
    ggml_tensor* o = nullptr;
    if (params.use_flash && !rectangular) {
        // The fused operation knows no positional term, so the positional scores travel as its
        // additive mask. It scales only the q-k product, so the mask is scaled here in advance: s
        // * (a + b) = s * a + s * b. Minus infinity survives the scaling.
        ggml_tensor* mask = ggml_cast(ctx, ggml_scale(ctx, contiguous(ctx, bd), scale), GGML_TYPE_F16);
        ggml_type kv_type = (ggml_type)params.flash_kv_type;
        // The automatic choice keeps F32 keys and values for an F32 key weight and takes F16 for
        // any other weight type.
        if (params.flash_kv_type == kFlashKvAuto) {
            kv_type = view.k_w->type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        }
        ggml_tensor* kf = k4;
        ggml_tensor* vf = ggml_permute(ctx, v4, 0, 2, 1, 3);
        if (kv_type != GGML_TYPE_F32) {
            kf = ggml_cast(ctx, kf, kv_type);
            vf = ggml_cast(ctx, vf, kv_type);
        }
        o = ggml_flash_attn_ext(ctx, q_u, kf, vf, mask, scale, 0.0f, 0.0f);  // [hd, H, T_q, B]
    } else {
        ggml_tensor* scores = ggml_add(ctx, ggml_mul_mat(ctx, k4, q_u), bd);
        // Here the two score terms are summed unscaled, and the softmax applies the scale to the
        // sum, which matches the fused branch.
        ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        // ggml_mul_mat sums over ne0 of both operands, so the values need their key axis first to
        // be weighted by probs. The product [hd, T_q, H, B] is then permuted so that the heads of
        // one frame lie next to each other and can be merged to d.
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v4, 1, 2, 0, 3));  // [T_kv, hd, H, B]
        o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3));
    }
    o = ggml_reshape_3d(ctx, o, d, t_q, batch);
    return add_bias(ctx, ggml_mul_mat(ctx, view.o_w, o), view.o_b);
}

// Plain scaled dot-product attention over inputs already split as [hd, T, H, B], without position
// terms or projections; it returns [hd * H, T_q, B]. pad_mask is added to the raw scores before
// scaling and is read only when flash is off.
ggml_tensor* attend_heads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* pad_mask,
                          bool flash) {
    const int64_t hd = q->ne[0], t_q = q->ne[1], heads = q->ne[2], batch = q->ne[3];
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor* out = nullptr;  // [hd, H, T_q, B]
    if (flash) {
        out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    } else {
        ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T_kv, T_q, H, B]
        if (pad_mask != nullptr) scores = ggml_add(ctx, scores, pad_mask);
        ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_kv, hd, H, B]
        out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, v_t, probs), 0, 2, 1, 3));
    }
    return ggml_reshape_3d(ctx, ggml_cont(ctx, out), hd * heads, t_q, batch);
}

// Pointwise expansion with a gated linear unit, depthwise convolution over time, norm, SiLU and a
// pointwise projection back to d. Input and output are [d, T, B], while the middle works on
// time-major [T, d, B]. The norm before it and the residual after it belong to the caller.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params) {
    const char* fn = "conv_module";
    char s1[64], s2[64];
    const int64_t d = params.d_model;
    const int64_t frames = x->ne[1], batch = x->ne[2];
    if (x->ne[0] != d || x->ne[3] != 1) {
        return fail(fn, "input %s is not %lld wide", shape(x, s1, sizeof s1), (long long)d);
    }
    if (view.dw_w == nullptr || view.pw1_w == nullptr || view.pw2_w == nullptr) return fail(fn, "weights missing");
    const int64_t k = view.dw_w->ne[0];
    if (params.conv_mask != nullptr &&
        (params.conv_mask->ne[0] != frames || params.conv_mask->ne[1] != 1 || batch % params.conv_mask->ne[2] != 0)) {
        return fail(fn, "conv_mask %s does not fit [%lld, 1, %lld]", shape(params.conv_mask, s1, sizeof s1),
                    (long long)frames, (long long)batch);
    }
    const Pads pads = conv_pads(params);
    // Equal sides are left to the convolution's own padding argument. Unequal sides, as in causal
    // use, are added to the data beforehand, and only then can a cache stand in for the left side.
    const bool explicit_pad = pads.left != pads.right;
    ggml_tensor* cache = explicit_pad && pads.left > 0 ? params.conv_cache : nullptr;
    if (cache != nullptr && (cache->ne[1] != d || cache->ne[2] != batch || cache->ne[3] != 1)) {
        return fail(fn, "conv_cache %s does not fit input %s", shape(cache, s1, sizeof s1), shape(x, s2, sizeof s2));
    }
    // Without both a destination and a graph to expand into, the cache is still read but not
    // updated.
    const bool write_cache = cache != nullptr && params.conv_cache_out != nullptr && params.cache_graph != nullptr;
    if (write_cache && ggml_nelements(params.conv_cache_out) != pads.left * d * batch) {
        return fail(fn, "conv_cache_out %s does not hold %d frames", shape(params.conv_cache_out, s1, sizeof s1),
                    pads.left);
    }
    // The length after padding decides whether any output remains. Causal example: kernel 9 with 8
    // on the left and 16 frames gives 24, and 24 - 8 = 16 frames come out.
    const int64_t padded =
        frames + (cache != nullptr ? cache->ne[0] : (explicit_pad ? pads.left : 0)) + (explicit_pad ? pads.right : 0);
    const int conv_pad = explicit_pad ? 0 : pads.left;
    if (conv_out_len(padded, k, 1, conv_pad, 1) < 1) {
        return fail(fn, "%lld frames are too few for kernel %lld", (long long)frames, (long long)k);
    }

    // Pointwise 1 and GLU, to time-major t [T, d, B].
    ggml_tensor* t = nullptr;
    if (params.direct_pw) {
        // A convolution of kernel size 1 is a matrix product over channels, so the weight [1, d,
        // 2d] is used as [d, 2d] directly on the channels-first input.
        ggml_tensor* y = mul_mat_f32acc(ctx, ggml_reshape_2d(ctx, view.pw1_w, d, 2 * d), x);
        y = add_bias(ctx, y, view.pw1_b);  // [2d, T, B]
        ggml_tensor* a = ggml_view_3d(ctx, y, d, frames, batch, y->nb[1], y->nb[2], 0);
        ggml_tensor* g = ggml_view_3d(ctx, y, d, frames, batch, y->nb[1], y->nb[2], d * y->nb[0]);
        // The first d channels are the content, the last d pass through the sigmoid and act as its
        // gate. Both branches use this order; they differ only in which axis holds the channels.
        t = ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)));
        t = ggml_cont(ctx, ggml_permute(ctx, t, 1, 0, 2, 3));
    } else {
        ggml_tensor* xt = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
        ggml_tensor* kernel = ggml_reshape_3d(ctx, view.pw1_w, 1, d, 2 * d);
        ggml_tensor* y = conv_1d_f32(ctx, kernel, xt, 1, 0, 1);  // [T, 2d, B]
        if (view.pw1_b != nullptr) y = ggml_add(ctx, y, per_channel(ctx, view.pw1_b));
        ggml_tensor* a = ggml_view_3d(ctx, y, frames, d, batch, y->nb[1], y->nb[2], 0);
        ggml_tensor* g = ggml_view_3d(ctx, y, frames, d, batch, y->nb[1], y->nb[2], d * y->nb[1]);
        t = ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)));
    }
    // Must come before the depthwise step, which mixes neighbouring frames; otherwise values in
    // masked frames would leak into the frames beside them.
    if (params.conv_mask != nullptr) t = ggml_mul(ctx, t, params.conv_mask);

    if (explicit_pad) {
        if (cache != nullptr) {
            // The cache holds frames at exactly this stage: gated, masked and time-major. Putting
            // them in front replaces the zero padding used when there is no cache.
            t = ggml_concat(ctx, ggml_reshape_3d(ctx, contiguous(ctx, cache), cache->ne[0], d, batch), t, 0);
            if (write_cache) {
                // Taken from the joined tensor, not from the new frames alone, so chunks shorter
                // than the left context work too: with 8 cached and 4 new frames, columns 4 to 11
                // are kept, four old and four new. It is also taken before the right padding, so
                // no padding zeros enter the cache.
                ggml_tensor* tail =
                    ggml_view_3d(ctx, t, pads.left, d, batch, t->nb[1], t->nb[2], (t->ne[0] - pads.left) * t->nb[0]);
                ggml_build_forward_expand(params.cache_graph, ggml_cpy(ctx, tail, params.conv_cache_out));
            }
        } else if (pads.left > 0) {
            t = ggml_pad_ext(ctx, t, pads.left, 0, 0, 0, 0, 0, 0, 0);
        }
        if (pads.right > 0) t = ggml_pad_ext(ctx, t, 0, pads.right, 0, 0, 0, 0, 0, 0);
    }

    ggml_tensor* r = params.direct_dw ? dw_direct(ctx, view.dw_w, t, 1, conv_pad, 1)
                                      : conv_1d_dw_f32(ctx, view.dw_w, t, 1, conv_pad, 1);
    if (view.dw_b != nullptr) r = ggml_add(ctx, r, per_channel(ctx, view.dw_b));

    if (params.conv_norm == 1) {
        // The layer norm works along ne0, so channels are brought to the front and back again. The
        // fused batch norm in the other branch broadcasts over time-major data and needs no
        // permute.
        ggml_tensor* n = ggml_cont(ctx, ggml_permute(ctx, r, 1, 0, 2, 3));
        n = add_bias(ctx, ggml_mul(ctx, ggml_norm(ctx, n, kNormEps), view.conv_ln_w), view.conv_ln_b);
        r = ggml_cont(ctx, ggml_permute(ctx, n, 1, 0, 2, 3));
    } else {
        r = fused_batch_norm(ctx, r, view.bn_scale, view.bn_shift);
    }
    r = ggml_silu(ctx, r);

    if (params.direct_pw) {
        // The matrix product wants channels first, which is also the output layout, so one permute
        // is enough here; the convolution path below stays time-major and permutes at the end.
        ggml_tensor* n = ggml_cont(ctx, ggml_permute(ctx, r, 1, 0, 2, 3));
        return add_bias(ctx, mul_mat_f32acc(ctx, ggml_reshape_2d(ctx, view.pw2_w, d, d), n), view.pw2_b);
    }
    ggml_tensor* y = conv_1d_f32(ctx, ggml_reshape_3d(ctx, view.pw2_w, 1, d, d), r, 1, 0, 1);
    if (view.pw2_b != nullptr) y = ggml_add(ctx, y, per_channel(ctx, view.pw2_b));
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
}

// Runs the sublayers in a fixed order, each adding to the running sum, and closes with a norm over
// the result. The parameters choose between whole-sequence and cached attention. Null means that a
// sublayer rejected its shapes; nodes already added stay in the context.
ggml_tensor* build_conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const BlockView& view,
                                   const BlockParams& params, const BlockObserver* observer) {
    const char* fn = "block";
    char s1[64], s2[64];
    // The observer receives each intermediate tensor while the graph is being built, so it can
    // name or keep the node, but there are no values to read yet.
    auto tap = [&](const char* tag, ggml_tensor* t) {
        if (observer != nullptr && observer->fn != nullptr) observer->fn(observer->user, tag, t);
    };
    if (x->ne[0] != params.d_model || x->ne[3] != 1) {
        return fail(fn, "input %s is not %d wide", shape(x, s1, sizeof s1), params.d_model);
    }
    const int64_t frames = x->ne[1];

    ggml_tensor* x1 = macaron_ff_residual(ctx, x, view.ff1_norm_w, view.ff1_norm_b, view.ff1_w1, view.ff1_b1,
                                          view.ff1_w2, view.ff1_b2);
    tap("after_ff1", x1);
    ggml_tensor* n = layer_norm(ctx, x1, view.att_norm_w, view.att_norm_b);

    ggml_tensor* attention = nullptr;
    // x_cache selects the mode: when it is null, the key/value caches are not read even if they
    // are set. With it present, a complete key/value cache pair takes precedence over using
    // x_cache itself.
    if (params.x_cache == nullptr) {
        attention = rel_pos_mhsa(ctx, n, positions, view, params);
    } else if (params.k_cache != nullptr && params.v_cache != nullptr) {
        for (ggml_tensor* cache : {params.k_cache, params.v_cache}) {
            if (!same_frames(cache, n)) {
                return fail(fn, "key/value cache %s does not fit %s", shape(cache, s1, sizeof s1),
                            shape(n, s2, sizeof s2));
            }
        }
        // Only the new frames are projected; older keys and values come from the cache. Old frames
        // go first, so that the key order agrees with the relative position table.
        ggml_tensor* k_new = add_bias(ctx, ggml_mul_mat(ctx, view.k_w, n), view.k_b);
        ggml_tensor* v_new = add_bias(ctx, ggml_mul_mat(ctx, view.v_w, n), view.v_b);
        ggml_tensor* keys = ggml_concat(ctx, params.k_cache, k_new, 1);
        ggml_tensor* values = ggml_concat(ctx, params.v_cache, v_new, 1);
        if (params.k_cache_out != nullptr && params.v_cache_out != nullptr && params.cache_graph != nullptr) {
            if (ggml_nelements(params.k_cache_out) != ggml_nelements(params.k_cache) ||
                ggml_nelements(params.v_cache_out) != ggml_nelements(params.v_cache)) {
                return fail(fn, "key/value cache outputs differ in size from their caches");
            }
            // The outputs keep the size of the caches, so the window slides: 70 cached frames plus
            // 16 new ones make 86, and the last 70 are stored for the next chunk.
            copy_last_frames(ctx, keys, params.k_cache->ne[1], params.k_cache_out, params.cache_graph);
            copy_last_frames(ctx, values, params.v_cache->ne[1], params.v_cache_out, params.cache_graph);
        }
        attention = rel_pos_mhsa(ctx, n, positions, view, params, nullptr, keys, values);
    } else {
        if (!same_frames(params.x_cache, n)) {
            return fail(fn, "x_cache %s does not fit %s", shape(params.x_cache, s1, sizeof s1),
                        shape(n, s2, sizeof s2));
        }
        // This mode caches the normalised attention input instead of keys and values, so the whole
        // context is projected again for each chunk. The queries are the new frames n only, hence
        // the rectangular call below.
        ggml_tensor* context = ggml_concat(ctx, params.x_cache, n, 1);
        if (params.x_cache_out != nullptr && params.cache_graph != nullptr) {
            if (ggml_nelements(params.x_cache_out) != ggml_nelements(params.x_cache)) {
                return fail(fn, "x_cache_out differs in size from x_cache");
            }
            copy_last_frames(ctx, context, params.x_cache->ne[1], params.x_cache_out, params.cache_graph);
        }
        attention = rel_pos_mhsa(ctx, context, positions, view, params, n);
    }
    if (attention == nullptr) return nullptr;
    ggml_tensor* x2 = ggml_add(ctx, x1, attention);
    tap("after_attn", x2);

    ggml_tensor* conv = conv_module(ctx, layer_norm(ctx, x2, view.conv_norm_w, view.conv_norm_b), view, params);
    if (conv == nullptr) return nullptr;
    // The residual needs equal lengths. ggml_add would assert, or silently repeat a single-frame
    // result, so the length is compared here.
    if (conv->ne[1] != frames) {
        return fail(fn, "convolution module changes the length from %lld to %lld frames", (long long)frames,
                    (long long)conv->ne[1]);
    }
    ggml_tensor* x3 = ggml_add(ctx, x2, conv);
    tap("after_conv", x3);

    ggml_tensor* x4 = macaron_ff_residual(ctx, x3, view.ff2_norm_w, view.ff2_norm_b, view.ff2_w1, view.ff2_b1,
                                          view.ff2_w2, view.ff2_b2);
    tap("after_ff2", x4);
    ggml_tensor* out = layer_norm(ctx, x4, view.out_norm_w, view.out_norm_b);
    tap("out", out);
    return out;
}

namespace {

// A null prefix leaves tensors unnamed, so callers who do not look nodes up by name pay nothing.
// Names longer than 63 characters are cut.
struct StageNamer {
    const char* prefix;
    ggml_tensor* operator()(ggml_tensor* t, const char* stage) const {
        if (prefix == nullptr) return t;
        char name[64];
        std::snprintf(name, sizeof name, "%s.%s", prefix, stage);
        return named(t, name);
    }
};

ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
    return b != nullptr ? ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, ggml_nelements(b), 1)) : x;
}

// Zero padding of 2 before and 1 after along frequency and time.
ggml_tensor* causal_pad(ggml_context* ctx, ggml_tensor* x) {
    return ggml_pad_ext(ctx, x, 2, 1, 2, 1, 0, 0, 0, 0);
}

// Creates a graph input [1, T, 1, B], one factor per frame and batch item, broadcast over
// frequency and channels. The tensor is handed back through slot, and the caller must fill it
// before computing.
ggml_tensor* valid_mask(ggml_context* ctx, ggml_tensor* x, const char* name, ggml_tensor** slot) {
    ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, x->ne[1], 1, x->ne[3]);
    ggml_set_name(mask, name);
    ggml_set_input(mask);
    *slot = mask;
    return ggml_mul(ctx, x, mask);
}

// Output size of one stride-2 stage along an axis of the given kernel.
int64_t stride2_len(int64_t length, int64_t kernel, bool causal) {
    // The 3 is the 2 + 1 that causal_pad adds. For length 80 and kernel 3, the causal form gives
    // 41 and the symmetric one 40.
    return causal ? conv_out_len(length + 3, kernel, 2, 0, 1) : conv_out_len(length, kernel, 2, 1, 1);
}

}  // namespace

// Reduces time and frequency by three stride-2 stages, the second and third being depthwise
// followed by a 1x1 convolution, then flattens frequency and channels and projects each frame.
// With masks given, each stage is followed by its own mask, because the number of frames differs
// from stage to stage.
ggml_tensor* build_pre_encode(ggml_context* ctx, const PreEncodeView& view, ggml_tensor* mel, const ConvPolicy& policy,
                              const char* name_prefix, const char* family, PreEncodeValidMasks* masks) {
    const char* fn = "pre_encode";
    char s1[64];
    const bool causal = policy.causal_pre != 0;
    const int pad = causal ? 0 : 1;
    const StageNamer stage{name_prefix};
    if (mel->ne[2] != 1) return fail(fn, "mel input %s is not [T, n_mels, 1, B]", shape(mel, s1, sizeof s1));
    // Works the sizes out before any node exists, so that too short an input gives an error
    // instead of an assertion. Kernel ne0 runs along frequency and ne1 along time. With kernel 3,
    // 80 mel bins become 40, 20, 10, or 41, 21, 11 when causal.
    int64_t freq = mel->ne[1], time = mel->ne[0];
    for (const ggml_tensor* w : {view.conv0_w, view.conv2_w, view.conv5_w}) {
        freq = stride2_len(freq, w->ne[0], causal);
        time = stride2_len(time, w->ne[1], causal);
        if (freq < 1 || time < 1) {
            return fail(fn, "mel input %s is too small for the subsampling", shape(mel, s1, sizeof s1));
        }
    }

    // The mel input is time-major; swapping the axes puts frequency on ne0, which fixes the order
    // in which the features are flattened later.
    ggml_tensor* x = stage(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t");  // [n_mels, T, 1, B]
    auto depthwise = [&](ggml_tensor* w, ggml_tensor* in) {
        if (policy.direct_dw_pre) return ggml_conv_2d_dw_direct(ctx, as_f32(ctx, w), in, 2, 2, pad, pad, 1, 1);
        return conv_2d_dw_f32(ctx, w, in, 2, 2, pad, pad, 1, 1);
    };

    if (causal) x = causal_pad(ctx, x);
    x = stage(add_channel_bias(ctx, ggml_conv_2d(ctx, view.conv0_w, x, 2, 2, pad, pad, 1, 1), view.conv0_b), "conv0");
    x = stage(ggml_relu(ctx, x), "relu0");
    // Clears the frames beyond each item's length before the next convolution can spread them into
    // real ones.
    if (masks != nullptr) x = valid_mask(ctx, x, "pre_encode.valid_mask.s1", &masks->s1);

    if (causal) x = causal_pad(ctx, x);
    x = stage(add_channel_bias(ctx, depthwise(view.conv2_w, x), view.conv2_b), "conv2");
    x = stage(add_channel_bias(ctx, ggml_conv_2d(ctx, view.conv3_w, x, 1, 1, 0, 0, 1, 1), view.conv3_b), "conv3");
    x = stage(ggml_relu(ctx, x), "relu3");
    if (masks != nullptr) x = valid_mask(ctx, x, "pre_encode.valid_mask.s2", &masks->s2);

    if (causal) x = causal_pad(ctx, x);
    x = stage(add_channel_bias(ctx, depthwise(view.conv5_w, x), view.conv5_b), "conv5");
    x = stage(add_channel_bias(ctx, ggml_conv_2d(ctx, view.conv6_w, x, 1, 1, 0, 0, 1, 1), view.conv6_b), "conv6");
    x = stage(ggml_relu(ctx, x), "relu6");
    if (masks != nullptr) x = valid_mask(ctx, x, "pre_encode.valid_mask.s3", &masks->s3);

    const int64_t f3 = x->ne[0], channels = x->ne[2], t3 = x->ne[1], batch = x->ne[3];
    // The flattened width depends on the number of mel bins in this input, so it can be compared
    // with the projection only once the stages are laid out. Example: 10 bins times 256 channels
    // need a weight 2560 wide.
    if (view.linear_w != nullptr && f3 * channels != view.linear_w->ne[0]) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
                family != nullptr ? family : "conformer", (long long)(f3 * channels), (long long)view.linear_w->ne[0]);
        return nullptr;
    }
    // Brings channels next to frequency, so value f of channel c lands at c * F3 + f in each
    // frame. The projection weights assume exactly this order; the copy makes the reshape legal.
    x = stage(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted");  // [F3, C, T3, B]
    x = stage(ggml_cont(ctx, x), "flat_pre");
    x = stage(ggml_reshape_3d(ctx, x, f3 * channels, t3, batch), "flat");
    // Without a projection the flattened features [F3 * C, T3, B] are the result.
    if (view.linear_w == nullptr) return x;
    x = stage(ggml_mul_mat(ctx, view.linear_w, x), "linear");
    return stage(add_bias(ctx, x, view.linear_b), "out");
}

// Load-time checks.

transcribe_status check_conv_module(const BlockView& v, const BlockParams& p, const char* family) {
    using blocks::ShapeRule;
    using blocks::TypeRule;
    family = family != nullptr ? family : "conformer";
    const int64_t d = p.d_model, k = p.conv_kernel;
    if (d < 1 || k < 1) {
        return blocks::fail_check(family, "conv", "d_model %lld or kernel %lld is not positive", (long long)d,
                                  (long long)k);
    }
    // The direct path uses the pointwise weights in a matrix product, which takes any weight type;
    // the window path needs a float kernel.
    const TypeRule pw_types = p.direct_pw ? TypeRule::any : TypeRule::float_kernel;
    const bool ln = p.conv_norm == 1;
    // Which norm tensors are required follows conv_norm: the layer norm weight for 1, scale and
    // shift of the fused batch norm otherwise. The biases are optional, as in the builder.
    const ShapeRule rules[] = {
        {"pw1_w", v.pw1_w, 3, {1, d, 2 * d}, true, pw_types},
        {"pw1_b", v.pw1_b, 1, {2 * d}, false},
        {"dw_w", v.dw_w, 3, {k, 1, d}, true, TypeRule::float_kernel},
        {"dw_b", v.dw_b, 1, {d}, false},
        {"pw2_w", v.pw2_w, 3, {1, d, d}, true, pw_types},
        {"pw2_b", v.pw2_b, 1, {d}, false},
        {"bn_scale", v.bn_scale, 1, {d}, !ln},
        {"bn_shift", v.bn_shift, 1, {d}, !ln},
        {"conv_ln_w", v.conv_ln_w, 1, {d}, ln},
        {"conv_ln_b", v.conv_ln_b, 1, {d}, false},
    };
    return blocks::check_shapes(rules, sizeof rules / sizeof rules[0], family, "conv");
}

transcribe_status check_block(const BlockView& v, const BlockParams& p, const char* family) {
    using blocks::ShapeRule;
    family = family != nullptr ? family : "conformer";
    const int64_t d = p.d_model, h = p.n_head;
    if (d < 1 || h < 1 || d % h != 0) {
        return blocks::fail_check(family, "block", "d_model %lld is not a positive multiple of n_head %lld",
                                  (long long)d, (long long)h);
    }
    const Pads pads = conv_pads(p);
    // The convolution module must return as many frames as it gets, which holds when the padding
    // adds up to kernel - 1: for kernel 9, both 4 + 4 and 8 + 0 pass.
    if (pads.left + pads.right != p.conv_kernel - 1) {
        return blocks::fail_check(family, "block", "conv padding %d + %d does not keep the length for kernel %d",
                                  pads.left, pads.right, p.conv_kernel);
    }
    const int64_t hd = d / h;
    // The feed-forward width is not a parameter; it is read from the first weight, and the table
    // then holds the bias and second weight to it. The 1 only avoids reading a null tensor.
    const int64_t f1 = v.ff1_w1 != nullptr ? v.ff1_w1->ne[1] : 1;
    const int64_t f2 = v.ff2_w1 != nullptr ? v.ff2_w1->ne[1] : 1;
    // pos_w is required only when no projected position table was given, matching the condition in
    // rel_pos_mhsa. The position biases are always required, one hd-long row per head.
    const ShapeRule rules[] = {
        {"ff1_norm_w", v.ff1_norm_w, 1, {d}, true},
        {"ff1_norm_b", v.ff1_norm_b, 1, {d}, false},
        {"ff1_w1", v.ff1_w1, 2, {d, f1}, true},
        {"ff1_b1", v.ff1_b1, 1, {f1}, false},
        {"ff1_w2", v.ff1_w2, 2, {f1, d}, true},
        {"ff1_b2", v.ff1_b2, 1, {d}, false},
        {"att_norm_w", v.att_norm_w, 1, {d}, true},
        {"att_norm_b", v.att_norm_b, 1, {d}, false},
        {"q_w", v.q_w, 2, {d, d}, true},
        {"q_b", v.q_b, 1, {d}, false},
        {"k_w", v.k_w, 2, {d, d}, true},
        {"k_b", v.k_b, 1, {d}, false},
        {"v_w", v.v_w, 2, {d, d}, true},
        {"v_b", v.v_b, 1, {d}, false},
        {"o_w", v.o_w, 2, {d, d}, true},
        {"o_b", v.o_b, 1, {d}, false},
        {"pos_w", v.pos_w, 2, {d, d}, p.pos_proj == nullptr},
        {"pos_bias_u", v.pos_bias_u, 2, {hd, h}, true},
        {"pos_bias_v", v.pos_bias_v, 2, {hd, h}, true},
        {"conv_norm_w", v.conv_norm_w, 1, {d}, true},
        {"conv_norm_b", v.conv_norm_b, 1, {d}, false},
        {"ff2_norm_w", v.ff2_norm_w, 1, {d}, true},
        {"ff2_norm_b", v.ff2_norm_b, 1, {d}, false},
        {"ff2_w1", v.ff2_w1, 2, {d, f2}, true},
        {"ff2_b1", v.ff2_b1, 1, {f2}, false},
        {"ff2_w2", v.ff2_w2, 2, {f2, d}, true},
        {"ff2_b2", v.ff2_b2, 1, {d}, false},
        {"out_norm_w", v.out_norm_w, 1, {d}, true},
        {"out_norm_b", v.out_norm_b, 1, {d}, false},
    };
    const transcribe_status status = blocks::check_shapes(rules, sizeof rules / sizeof rules[0], family, "block");
    return status != TRANSCRIBE_OK ? status : check_conv_module(v, p, family);
}

transcribe_status check_pre_encode(const PreEncodeView& v, int64_t n_mels, int64_t d_model, bool causal,
                                   const char* family) {
    using blocks::ShapeRule;
    using blocks::TypeRule;
    family = family != nullptr ? family : "conformer";
    // Tested ahead of the table because the channel count and the first kernel size are read from
    // this tensor.
    if (v.conv0_w == nullptr) return blocks::fail_check(family, "pre_encode", "conv0_w is missing");
    const int64_t c = v.conv0_w->ne[3];
    const int64_t kw = v.conv0_w->ne[0], kh = v.conv0_w->ne[1];
    const int64_t kw2 = v.conv2_w != nullptr ? v.conv2_w->ne[0] : 1, kh2 = v.conv2_w != nullptr ? v.conv2_w->ne[1] : 1;
    const int64_t kw5 = v.conv5_w != nullptr ? v.conv5_w->ne[0] : 1, kh5 = v.conv5_w != nullptr ? v.conv5_w->ne[1] : 1;
    // Repeats the builder's frequency calculation, so that linear_w is held to the width the
    // flattened features will have: 80 bins, kernels of 3 and symmetric padding leave 10, times c
    // channels. Time is not checked, as it depends on the audio.
    int64_t freq = n_mels;
    for (int64_t kernel : {kw, kw2, kw5}) freq = stride2_len(freq, kernel, causal);
    if (freq < 1) {
        return blocks::fail_check(family, "pre_encode", "%lld mel bins are too few for the subsampling",
                                  (long long)n_mels);
    }
    // The projection and its bias may be absent, since the builder then returns the flattened
    // features.
    const ShapeRule rules[] = {
        {"conv0_w", v.conv0_w, 4, {kw, kh, 1, c}, true, TypeRule::float_kernel},
        {"conv0_b", v.conv0_b, 1, {c}, false},
        {"conv2_w", v.conv2_w, 4, {kw2, kh2, 1, c}, true, TypeRule::float_kernel},
        {"conv2_b", v.conv2_b, 1, {c}, false},
        {"conv3_w", v.conv3_w, 4, {1, 1, c, c}, true, TypeRule::float_kernel},
        {"conv3_b", v.conv3_b, 1, {c}, false},
        {"conv5_w", v.conv5_w, 4, {kw5, kh5, 1, c}, true, TypeRule::float_kernel},
        {"conv5_b", v.conv5_b, 1, {c}, false},
        {"conv6_w", v.conv6_w, 4, {1, 1, c, c}, true, TypeRule::float_kernel},
        {"conv6_b", v.conv6_b, 1, {c}, false},
        {"linear_w", v.linear_w, 2, {freq * c, d_model}, false},
        {"linear_b", v.linear_b, 1, {d_model}, false},
    };
    return blocks::check_shapes(rules, sizeof rules / sizeof rules[0], family, "pre_encode");
}

}  // namespace transcribe::conformer
