/*
 * Builds ggml graphs for decoder layers with rotary positions, grouped key/value heads and a gated
 * feed-forward network, and manages the key/value cache they share. The public builders describe
 * their call in a Shape, check the arguments, project and rotate, attend, and finish with the
 * feed-forward part; on a bad argument they log and return null. The cached ones also add cache
 * writes to the graph and read the keys and values back through those writes. The cache must be
 * initialised before a cached builder runs. pack_gate_up separately merges two feed-forward
 * weights into one tensor per layer.
 */
#include "core/blocks/causal_lm.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "core/backend.h"
#include "core/blocks/shape_check.h"
#include "core/log.h"
#include "ggml-alloc.h"

namespace transcribe::causal_lm {

// ---- records ----

KvCache::KvCache(KvCache&& other) noexcept { *this = std::move(other); }

// Frees what this cache already owns before taking over the other's handles, so the old buffer is
// not leaked. Each exchange leaves the source null or zero, which keeps two objects from releasing
// the same buffer and context. The self-check matters because free() would otherwise destroy the
// very handles about to be moved.
KvCache& KvCache::operator=(KvCache&& other) noexcept {
    if (this != &other) {
        free();
        k = std::exchange(other.k, nullptr);
        v = std::exchange(other.v, nullptr);
        ctx = std::exchange(other.ctx, nullptr);
        buf = std::exchange(other.buf, nullptr);
        n_ctx = std::exchange(other.n_ctx, 0);
        pos0 = std::exchange(other.pos0, 0);
        pos1 = std::exchange(other.pos1, 0);
        n_seq = std::exchange(other.n_seq, 0);
    }
    return *this;
}

void KvCache::free() {
    safe_buffer_free(buf);
    buf = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    // The k and v headers live inside ctx, so they dangle once it is freed and must be cleared
    // along with it.
    k = v = nullptr;
    n_ctx = pos0 = pos1 = n_seq = 0;
}

void PackedGateUpHandles::free() {
    safe_buffer_free(buf);
    buf = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
}

// ---- cache ----

namespace {

// Allocates one flat tensor for keys and one for values, each holding n_ctx * n_head_kv * head_dim
// * n_layer * n_seq elements. The builders later cut them into blocks of n_ctx rows, one per layer
// and sequence. Any earlier contents are released first, even when the new arguments turn out to
// be invalid.
bool init_cache(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
                int32_t n_layer, int32_t n_seq, ggml_type type, bool batched) {
    const char* stage = batched ? "kv_init_batched" : "kv_init";
    cache.free();
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm %s: unsupported kv_type=%d", stage, static_cast<int>(type));
        return false;
    }
    // The product is built with an overflow check, and a failed factor stops further
    // multiplication. For n_ctx = 1024, 2 heads of width 64, 4 layers and 1 sequence the count is
    // 1024 * 2 * 64 * 4 = 524288 elements per tensor.
    int64_t count = 1;
    bool fits = backend != nullptr;
    for (int32_t factor : {n_ctx, n_head_kv, head_dim, n_layer, n_seq}) {
        fits = fits && factor >= 1 && !__builtin_mul_overflow(count, static_cast<int64_t>(factor), &count);
    }
    // The margin of 8 keeps the byte size in range too, as an F32 element takes 4 bytes.
    if (!fits || count > INT64_MAX / 8) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "causal_lm %s: invalid arguments (backend=%p n_ctx=%d n_head_kv=%d head_dim=%d n_layer=%d n_seq=%d)",
                stage, static_cast<void*>(backend), n_ctx, n_head_kv, head_dim, n_layer, n_seq);
        return false;
    }
    // The final true is no_alloc: this context holds only the two tensor headers, and their data
    // comes from the backend buffer allocated below.
    ggml_init_params params{2 * ggml_tensor_overhead() + 256, nullptr, true};
    cache.ctx = ggml_init(params);
    if (cache.ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm %s: ggml_init failed", stage);
        return false;
    }
    cache.k = ggml_new_tensor_1d(cache.ctx, type, count);
    cache.v = ggml_new_tensor_1d(cache.ctx, type, count);
    ggml_set_name(cache.k, batched ? "kv_self_k_batched" : "kv_self_k");
    ggml_set_name(cache.v, batched ? "kv_self_v_batched" : "kv_self_v");
    cache.buf = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
    if (cache.buf == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm %s: buffer alloc failed", stage);
        cache.free();
        return false;
    }
    // Rows that no graph has written yet then read as zeros instead of leftover memory.
    ggml_backend_buffer_clear(cache.buf, 0);
    cache.n_ctx = n_ctx;
    cache.pos0 = cache.pos1 = 0;
    cache.n_seq = n_seq;
    return true;
}

}  // namespace

bool kv_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
             int32_t n_layer, ggml_type type) {
    return init_cache(cache, backend, n_ctx, n_head_kv, head_dim, n_layer, 1, type, false);
}

bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
                     int32_t n_layer, int32_t n_seq, ggml_type type) {
    // Zero or negative sequence counts also take the single-sequence route, so the cache ends up
    // with n_seq = 1.
    if (n_seq <= 1) return kv_init(cache, backend, n_ctx, n_head_kv, head_dim, n_layer, type);
    return init_cache(cache, backend, n_ctx, n_head_kv, head_dim, n_layer, n_seq, type, true);
}

// ---- load-time check ----

transcribe_status check_block(const BlockView& v, const BlockParams& p, int64_t n_embd, int64_t n_ff, int layer,
                              const char* family) {
    using blocks::ShapeRule;
    family = family != nullptr ? family : "causal_lm";
    char block[32];
    std::snprintf(block, sizeof block, "layer %d", layer);
    // The order counts: n_head_kv is known to be at least 1 before it is used as a divisor. 16
    // query heads over 8 key/value heads pass, with 2 query heads sharing each; 16 over 6 fail.
    if (p.n_head < 1 || p.n_head_kv < 1 || p.head_dim < 1 || p.n_head % p.n_head_kv != 0) {
        return blocks::fail_check_in(family, "decoder", block,
                                     "n_head %d is not a positive multiple of n_head_kv %d (head_dim %d)", p.n_head,
                                     p.n_head_kv, p.head_dim);
    }
    if (n_embd < 1 || n_ff < 1) {
        return blocks::fail_check_in(family, "decoder", block, "n_embd %lld and n_ff %lld must be positive",
                                     static_cast<long long>(n_embd), static_cast<long long>(n_ff));
    }
    const int64_t hd = p.head_dim;
    const int64_t q_dim = static_cast<int64_t>(p.n_head) * hd;
    const int64_t kv_dim = static_cast<int64_t>(p.n_head_kv) * hd;
    // The last column says whether a weight must exist. The feed-forward gate comes either packed
    // in ffn_gate_up or split in ffn_gate and ffn_up. A packed weight makes the split pair
    // optional; with no packed weight both halves are required, so a layer holding only ffn_gate
    // is reported for its absent ffn_up. An optional tensor is listed so that its shape can still
    // be checked when present.
    const ShapeRule rules[] = {
        {"attn_norm", v.attn_norm, 1, {n_embd}, true},
        {"ffn_norm", v.ffn_norm, 1, {n_embd}, true},
        {"wq", v.wq, 2, {n_embd, q_dim}, true},
        {"wk", v.wk, 2, {n_embd, kv_dim}, true},
        {"wv", v.wv, 2, {n_embd, kv_dim}, true},
        {"wo", v.wo, 2, {q_dim, n_embd}, true},
        {"q_norm", v.q_norm, 1, {hd}, false},
        {"k_norm", v.k_norm, 1, {hd}, false},
        {"ffn_gate_up", v.ffn_gate_up, 2, {n_embd, 2 * n_ff}, v.ffn_gate == nullptr && v.ffn_up == nullptr},
        {"ffn_gate", v.ffn_gate, 2, {n_embd, n_ff}, v.ffn_gate_up == nullptr},
        {"ffn_up", v.ffn_up, 2, {n_embd, n_ff}, v.ffn_gate_up == nullptr},
        {"ffn_down", v.ffn_down, 2, {n_ff, n_embd}, true},
        {"ffn_in_scale", v.ffn_in_scale, 1, {n_embd}, false},
    };
    return blocks::check_shapes_in(rules, sizeof rules / sizeof rules[0], family, "decoder", block);
}

// ---- graph builders ----

ggml_tensor* rope_neox(ggml_context* ctx, ggml_tensor* t, ggml_tensor* positions, int n_dims, int n_ctx_orig,
                       float theta) {
    // The null argument means no per-dimension frequency factors. A frequency scale of 1 and an
    // extension factor of 0 leave plain rotary embedding, so theta alone sets the frequencies.
    return ggml_rope_ext(ctx, t, positions, nullptr, n_dims, GGML_ROPE_TYPE_NEOX, n_ctx_orig, theta, 1.0f, 0.0f,
                         1.0f, 32.0f, 1.0f);
}

namespace {

// What one builder call attends: n_q queries in each of n_b sequences.
struct Shape {
    const char* name;  // builder, for messages
    int n_q;
    int n_b;
    int n_kv;
    bool shared_positions;  // one position list for every sequence
};

// The format attribute lets the compiler check the arguments against the format string, as it does
// for printf.
bool fail(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Returns false in every case, so a check can log and fail in one return statement. Messages
// longer than 383 characters are cut by vsnprintf.
bool fail(const char* name, const char* format, ...) {
    char text[384];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm %s: %s", name, text);
    return false;
}

int64_t n_embd_kv_of(const BlockParams& p) { return static_cast<int64_t>(p.n_head_kv) * p.head_dim; }

// The layer, its input and positions, as every builder takes them.
bool check_input(const Shape& s, ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockView& view,
                 const BlockParams& p, ggml_tensor* positions) {
    // These null checks come first because the tests below dereference x and positions.
    if (ctx == nullptr || graph == nullptr || x == nullptr || positions == nullptr) {
        return fail(s.name, "missing context, graph, input or positions");
    }
    if (view.attn_norm == nullptr || view.ffn_norm == nullptr || view.wq == nullptr || view.wk == nullptr ||
        view.wv == nullptr || view.wo == nullptr || view.ffn_down == nullptr ||
        (view.ffn_gate_up == nullptr && (view.ffn_gate == nullptr || view.ffn_up == nullptr))) {
        return fail(s.name, "layer weights missing");
    }
    if (p.n_head < 1 || p.n_head_kv < 1 || p.head_dim < 1 || p.n_head % p.n_head_kv != 0) {
        return fail(s.name, "n_head=%d n_head_kv=%d head_dim=%d do not fit", p.n_head, p.n_head_kv, p.head_dim);
    }
    // Only the total token count is compared, so the caller may pass the tokens flat or split by
    // sequence: for n_q = 5 and n_b = 3 both [d, 15] and [d, 5, 3] hold the needed 15.
    if (x->ne[0] != view.attn_norm->ne[0] || x->ne[1] * x->ne[2] * x->ne[3] != static_cast<int64_t>(s.n_q) * s.n_b) {
        return fail(s.name, "input [%lld, %lld, %lld] does not hold %d x %d tokens of width %lld",
                    static_cast<long long>(x->ne[0]), static_cast<long long>(x->ne[1]),
                    static_cast<long long>(x->ne[2]), s.n_q, s.n_b, static_cast<long long>(view.attn_norm->ne[0]));
    }
    // One shared list needs n_q entries; otherwise each token of each sequence has its own, so 5
    // queries in 3 sequences need 15.
    const int64_t want_positions = s.shared_positions ? s.n_q : static_cast<int64_t>(s.n_q) * s.n_b;
    if (positions->type != GGML_TYPE_I32 || ggml_nelements(positions) != want_positions) {
        return fail(s.name, "positions must be I32 with %lld entries (have %lld of type %s)",
                    static_cast<long long>(want_positions), static_cast<long long>(ggml_nelements(positions)),
                    ggml_type_name(positions->type));
    }
    return true;
}

// Arguments every cached builder shares; the cache block [first, first +
// n_blocks) of n_ctx rows each must lie inside the cache.
bool check_common(const Shape& s, ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockView& view,
                  const BlockParams& p, const KvCache& cache, int64_t first_block, int64_t n_blocks,
                  ggml_tensor* positions) {
    if (!check_input(s, ctx, graph, x, view, p, positions)) return false;
    if (cache.k == nullptr || cache.v == nullptr || cache.n_ctx < 1 || cache.n_seq < 1) {
        return fail(s.name, "cache not initialised");
    }
    // n_kv is the number of leading rows attention reads from a block, so it can't exceed the
    // n_ctx rows a block has.
    if (s.n_kv < 1 || s.n_kv > cache.n_ctx) {
        return fail(s.name, "n_kv=%d outside [1, n_ctx=%d]", s.n_kv, cache.n_ctx);
    }
    // The range test counts in elements of the flat tensor. With n_ctx = 1024 and a key/value
    // width of 128 a block is 131072 elements, so a cache of 524288 elements has blocks 0 to 3,
    // and first_block = 3 with n_blocks = 2 is refused. It also catches a layer index past the
    // end, because the builders turn the layer into a block number.
    const int64_t block_elems = static_cast<int64_t>(cache.n_ctx) * n_embd_kv_of(p);
    if (first_block < 0 || (first_block + n_blocks) * block_elems > ggml_nelements(cache.k) ||
        ggml_nelements(cache.v) != ggml_nelements(cache.k)) {
        return fail(s.name, "cache block %lld (of %lld) outside the cache", static_cast<long long>(first_block),
                    static_cast<long long>(n_blocks));
    }
    return true;
}

// Wants one destination row for each token of each sequence. The tensor must be contiguous because
// write_rows_and_read reshapes it to [n_q, n_b].
bool check_rows(const Shape& s, ggml_tensor* row_index) {
    const int64_t want = static_cast<int64_t>(s.n_q) * s.n_b;
    if (row_index == nullptr || (row_index->type != GGML_TYPE_I64 && row_index->type != GGML_TYPE_I32) ||
        ggml_nelements(row_index) != want || !ggml_is_contiguous(row_index)) {
        return fail(s.name, "row_index must be I64 with %lld entries", static_cast<long long>(want));
    }
    return true;
}

// The mask rows: ne0 = n_kv, at least n_q rows, one plane, and 1 or n_b
// sequences (per_sequence: exactly n_b).
bool check_mask(const Shape& s, ggml_tensor* mask, bool flash, bool per_sequence) {
    if (mask == nullptr || !ggml_is_contiguous(mask)) return fail(s.name, "missing or non-contiguous kq_mask");
    // The fused attention node takes an F16 mask, while the explicit softmax path accepts F32 as
    // well.
    if (mask->type != GGML_TYPE_F16 && (flash || mask->type != GGML_TYPE_F32)) {
        return fail(s.name, "kq_mask type %s unsupported%s", ggml_type_name(mask->type), flash ? " (flash: F16)" : "");
    }
    const int64_t planes = mask->ne[3];
    // Extra mask rows are allowed, so a mask built for a larger query count can be reused. A
    // single plane in ne3 serves every sequence by broadcast.
    const bool fits = mask->ne[0] == s.n_kv && mask->ne[1] >= s.n_q && mask->ne[2] == 1 &&
                      (per_sequence ? planes == s.n_b : (planes == 1 || planes == s.n_b));
    if (!fits) {
        return fail(s.name, "kq_mask [%lld, %lld, %lld, %lld] does not fit n_kv=%d, %d queries, %d sequences",
                    static_cast<long long>(mask->ne[0]), static_cast<long long>(mask->ne[1]),
                    static_cast<long long>(mask->ne[2]), static_cast<long long>(mask->ne[3]), s.n_kv, s.n_q, s.n_b);
    }
    return true;
}

// w . x, accumulated in F32 when the weight is F16.
ggml_tensor* project(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    // F32 precision is requested on the product because accumulating in half precision can
    // overflow or lose accuracy on some backends.
    if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return y;
}

// ggml_rms_norm normalises along ne0 and has no learned weight, so the scale is multiplied in
// afterwards and broadcasts over the remaining axes.
ggml_tensor* rms_scaled(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), scale);
}

// Per-head norm and NEOX rotary of a projection viewed as [hd, heads, n_q, n_b].
ggml_tensor* norm_and_rotate(ggml_context* ctx, ggml_tensor* t, int heads, ggml_tensor* norm, ggml_tensor* positions,
                             const BlockParams& p, const Shape& s) {
    const int hd = p.head_dim;
    t = ggml_reshape_4d(ctx, t, hd, heads, s.n_q, s.n_b);
    // The norm runs after the split into heads, so each head is normalised over its own hd values
    // and one weight of length hd serves them all.
    if (norm != nullptr) t = rms_scaled(ctx, t, norm, p.rms_eps);
    // ggml's rope takes one position per ne2 entry, shared along ne3.
    if (!s.shared_positions) t = ggml_reshape_3d(ctx, t, hd, heads, static_cast<int64_t>(s.n_q) * s.n_b);
    // With separate positions the sequences have been folded into one token axis: 3 tokens in 2
    // sequences become 6 entries matching 6 positions. The reshape after the rotation restores the
    // sequence axis.
    t = rope_neox(ctx, t, positions, hd, p.rope_n_ctx_orig, p.rope_theta);
    return ggml_reshape_4d(ctx, t, hd, heads, s.n_q, s.n_b);
}

// The queries keep their head axis for attention, while keys and values are flattened to one row
// per token, the form in which the cache stores them.
struct Projected {
    ggml_tensor* q;  // [hd, H, n_q, n_b], rotated
    ggml_tensor* k;  // [n_embd_kv, n_q, n_b], rotated
    ggml_tensor* v;  // [n_embd_kv, n_q, n_b]
};

// One normalised input feeds all three projections. Only queries and keys are rotated, since
// positions act through their dot product. Because the keys are rotated before they are cached,
// later steps can reuse them without knowing their positions.
Projected project_qkv(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& p, const Shape& s,
                      ggml_tensor* positions) {
    ggml_tensor* h = rms_scaled(ctx, x, view.attn_norm, p.rms_eps);
    ggml_tensor* q = norm_and_rotate(ctx, project(ctx, view.wq, h), p.n_head, view.q_norm, positions, p, s);
    ggml_tensor* k = norm_and_rotate(ctx, project(ctx, view.wk, h), p.n_head_kv, view.k_norm, positions, p, s);
    const int64_t kv = n_embd_kv_of(p);
    return {q, ggml_reshape_3d(ctx, k, kv, s.n_q, s.n_b), ggml_reshape_3d(ctx, project(ctx, view.wv, h), kv, s.n_q,
                                                                           s.n_b)};
}

// Keys or values [hd, n_kv, H_kv, n_b] read from `rows`, a view of n_b
// consecutive sequence blocks of n_ctx rows each (or of the prompt rows).
ggml_tensor* read_heads(ggml_context* ctx, ggml_tensor* rows, const BlockParams& p, int64_t n_kv, int64_t n_b,
                        int64_t seq_stride_rows) {
    const size_t es = ggml_element_size(rows);
    const size_t row = static_cast<size_t>(n_embd_kv_of(p)) * es;
    // Swaps the token and head axes purely through strides, without a copy. A row holds all heads
    // of one token, so stepping ne1 moves a whole row and stepping ne2 moves one head. With 2
    // heads of width 64 in F16 a row is 256 bytes and the head step is 128. The result is
    // therefore not contiguous along tokens.
    return ggml_view_4d(ctx, rows, p.head_dim, n_kv, p.n_head_kv, n_b, row, static_cast<size_t>(p.head_dim) * es,
                        static_cast<size_t>(seq_stride_rows) * row, 0);
}

// Attention of q [hd, H, n_q, n_b] over K, V [hd, n_kv, H_kv, n_b] -> [H * hd, n_q * n_b].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* V, ggml_tensor* mask,
                    const BlockParams& p, const Shape& s, bool flash) {
    // An attn_scale of zero or less selects the usual 1 / sqrt(head_dim), which is 0.125 for a
    // width of 64.
    const float scale = p.attn_scale > 0.0f ? p.attn_scale : 1.0f / std::sqrt(static_cast<float>(p.head_dim));
    const int64_t width = static_cast<int64_t>(p.n_head) * p.head_dim;
    ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, n_q, H, n_b]
    if (flash) {
        // K and V go in as strided views of the rows, and only the permuted queries are copied.
        // The two zeros turn off the position bias and the logit clamp.
        ggml_tensor* out = ggml_flash_attn_ext(ctx, ggml_cont(ctx, qp), K, V, mask, scale, 0.0f, 0.0f);
        return ggml_reshape_2d(ctx, out, width, static_cast<int64_t>(s.n_q) * s.n_b);  // out is [hd, H, n_q, n_b]
    }
    // The products broadcast over heads: query head j reads KV head j / (H / H_kv).
    ggml_tensor* scores = ggml_mul_mat(ctx, ggml_cont(ctx, K), qp);  // [n_kv, n_q, H, n_b]
    // The scale is applied to the scores before the mask is added, and a null mask adds nothing.
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // The token axis is brought to ne0 so that the next product sums over it, and the copy gives
    // ggml_mul_mat a first operand that is not transposed.
    ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, V, 1, 0, 2, 3));  // [n_kv, hd, H_kv, n_b]
    ggml_tensor* out = ggml_mul_mat(ctx, v_t, probs);                     // [hd, n_q, H, n_b]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // [hd, H, n_q, n_b]
    return ggml_reshape_2d(ctx, out, width, static_cast<int64_t>(s.n_q) * s.n_b);
}

// x + residual_scale * branch.
ggml_tensor* add_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* branch, const BlockParams& p) {
    // A scale of exactly 1 adds no node to the graph.
    if (p.residual_scale != 1.0f) branch = ggml_scale(ctx, branch, p.residual_scale);
    return ggml_add(ctx, x, branch);
}

// Output projection, residual and the feed-forward network.
ggml_tensor* finish_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attn, const BlockView& view,
                          const BlockParams& p, bool last_only) {
    // Attention returns all tokens in one flat axis, so the result is given the trailing axes of x
    // again; the residual addition then lines up for flat and per-sequence inputs alike.
    attn = ggml_reshape_4d(ctx, attn, attn->ne[0], x->ne[1], x->ne[2], x->ne[3]);
    ggml_tensor* a = add_residual(ctx, x, project(ctx, view.wo, attn), p);
    // Keeps only the final token, for callers that need just its output. With 10 tokens the view
    // starts at row 9. The cut comes after attention, so the cache still receives the rows of
    // every token while the feed-forward part runs on one.
    if (last_only) a = ggml_view_2d(ctx, a, a->ne[0], 1, a->nb[1], static_cast<size_t>(a->ne[1] - 1) * a->nb[1]);
    ggml_tensor* f = rms_scaled(ctx, a, view.ffn_norm, p.rms_eps);
    if (view.ffn_in_scale != nullptr) f = ggml_mul(ctx, f, view.ffn_in_scale);
    // ggml_swiglu splits its input in half along ne0, applies SiLU to the first half and
    // multiplies by the second. The packed weight must therefore hold the gate rows before the up
    // rows, which is the order pack_gate_up writes.
    ggml_tensor* s = view.ffn_gate_up != nullptr
                         ? ggml_swiglu(ctx, project(ctx, view.ffn_gate_up, f))
                         : ggml_swiglu_split(ctx, project(ctx, view.ffn_gate, f), project(ctx, view.ffn_up, f));
    return add_residual(ctx, a, project(ctx, view.ffn_down, s), p);
}

// Rows written through set_rows at row_index into n_b sequence blocks of the
// layer (first block `block`), then read back as positions 0 .. n_kv-1.
struct CacheAccess {
    ggml_tensor* K;
    ggml_tensor* V;
};

// Scatters the new keys and values into the cache, then returns views of the first n_kv rows of
// each sequence. Tokens attend to themselves only if their row_index lies below n_kv, as rows at
// or above it are written but not read.
CacheAccess write_rows_and_read(ggml_context* ctx, ggml_cgraph* graph, const Projected& qkv, const KvCache& cache,
                                const BlockParams& p, const Shape& s, int64_t block, ggml_tensor* row_index) {
    const int64_t kv = n_embd_kv_of(p);
    // Each sequence has its own list of rows, counted from the start of its own block and not from
    // the start of the cache.
    ggml_tensor* idx = ggml_reshape_2d(ctx, row_index, s.n_q, s.n_b);
    CacheAccess out{};
    ggml_tensor* const sources[2] = {qkv.k, qkv.v};
    ggml_tensor* const targets[2] = {cache.k, cache.v};
    for (int i = 0; i < 2; ++i) {
        ggml_tensor* target = targets[i];
        const size_t row = static_cast<size_t>(kv) * ggml_element_size(target);
        // Covers n_b neighbouring blocks as [kv, n_ctx, n_b], starting at the given block. In a
        // cache with n_seq = 4, layer 2 begins at block 8, and a batch of 3 covers blocks 8, 9 and
        // 10.
        ggml_tensor* dst = ggml_view_3d(ctx, target, kv, cache.n_ctx, s.n_b, row, row * cache.n_ctx,
                                        static_cast<size_t>(block) * cache.n_ctx * row);
        ggml_tensor* written = ggml_set_rows(ctx, dst, sources[i], idx);
        ggml_build_forward_expand(graph, written);
        // The view is taken from the result of the write and not from the cache tensor. That makes
        // the read depend on the write in the graph, so attention can't run on the old rows.
        ggml_tensor* heads = read_heads(ctx, written, p, s.n_kv, s.n_b, cache.n_ctx);
        (i == 0 ? out.K : out.V) = heads;
    }
    return out;
}

}  // namespace

// Runs a whole prompt of T tokens through one layer for a single sequence. The prompt fills rows 0
// to T-1 of its cache block and attention reads exactly those rows, so no row index is needed.
// Anything stored there earlier is overwritten.
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockView& view,
                           const BlockParams& params, const KvCache& cache, int layer, int T, ggml_tensor* kq_mask,
                           ggml_tensor* positions, BlockOpts opts) {
    const Shape s{"block_prefill", T, 1, T, false};
    if (cache.k == nullptr || cache.v == nullptr) {
        fail(s.name, "cache not initialised");
        return nullptr;
    }
    if (T < 1 || T > cache.n_ctx) {
        fail(s.name, "T=%d outside [1, n_ctx=%d]", T, cache.n_ctx);
        return nullptr;
    }
    // The caller's sequence count has to match the cache, because it is the factor that separates
    // the layers in the block numbering below. A different value would land in the block of
    // another layer or sequence.
    if (opts.kv_n_seq != std::max(cache.n_seq, 1) || opts.kv_seq < 0 || opts.kv_seq >= opts.kv_n_seq) {
        fail(s.name, "kv_seq=%d kv_n_seq=%d do not fit a cache of %d sequences", opts.kv_seq, opts.kv_n_seq,
             cache.n_seq);
        return nullptr;
    }
    // Sequences of one layer sit next to each other: with kv_n_seq = 4, layer 2 and kv_seq = 1
    // this is block 4 * 2 + 1 = 9.
    const int64_t block = static_cast<int64_t>(opts.kv_n_seq) * layer + opts.kv_seq;
    if (layer < 0 || !check_common(s, ctx, graph, x, view, params, cache, block, 1, positions) ||
        !check_mask(s, kq_mask, opts.flash != 0, false)) {
        if (layer < 0) fail(s.name, "layer %d is negative", layer);
        return nullptr;
    }
    const Projected qkv = project_qkv(ctx, x, view, params, s, positions);
    const int64_t kv = n_embd_kv_of(params);
    ggml_tensor* K = nullptr;
    ggml_tensor* V = nullptr;
    ggml_tensor* const sources[2] = {qkv.k, qkv.v};
    ggml_tensor* const targets[2] = {cache.k, cache.v};
    for (int i = 0; i < 2; ++i) {
        ggml_tensor* target = targets[i];
        const size_t offset = static_cast<size_t>(block) * cache.n_ctx * kv * ggml_element_size(target);
        ggml_tensor* dst = ggml_view_1d(ctx, target, static_cast<int64_t>(T) * kv, offset);
        // The copy also converts the F32 projections to the cache type when that is F16. Reading K
        // and V through its result orders attention after the write.
        ggml_tensor* written = ggml_cpy(ctx, sources[i], dst);
        ggml_build_forward_expand(graph, written);
        (i == 0 ? K : V) = read_heads(ctx, written, params, T, 1, T);
    }
    ggml_tensor* attn = attend(ctx, qkv.q, K, V, kq_mask, params, s, opts.flash != 0);
    return finish_layer(ctx, x, attn, view, params, opts.last_only != 0);
}

// Works like a prefill, but attends straight over the fresh projections and stores nothing. The
// mask may be null, in which case every token sees all T tokens. It uses the explicit softmax
// path, so an F32 mask is accepted too.
ggml_tensor* block_uncached(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockView& view,
                            const BlockParams& params, int T, ggml_tensor* kq_mask, ggml_tensor* positions) {
    const Shape s{"block_uncached", T, 1, T, false};
    if (T < 1) {
        fail(s.name, "T=%d is not positive", T);
        return nullptr;
    }
    if (!check_input(s, ctx, graph, x, view, params, positions) ||
        (kq_mask != nullptr && !check_mask(s, kq_mask, false, false))) {
        return nullptr;
    }
    const Projected qkv = project_qkv(ctx, x, view, params, s, positions);
    ggml_tensor* K = read_heads(ctx, qkv.k, params, T, 1, T);
    ggml_tensor* V = read_heads(ctx, qkv.v, params, T, 1, T);
    ggml_tensor* attn = attend(ctx, qkv.q, K, V, kq_mask, params, s, false);
    return finish_layer(ctx, x, attn, view, params, false);
}

namespace {

// Shared body of the step builders and the batched prefill. The scalar limits are checked first,
// then the tensors, and graph nodes that write the cache are added only once all checks have
// passed. The batched flag turns on the limit on B and the reshaping of a flat mask.
ggml_tensor* step_common(const Shape& s, ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockView& view,
                         const BlockParams& params, const KvCache& cache, int layer, ggml_tensor* kq_mask,
                         ggml_tensor* positions, ggml_tensor* row_index, bool flash, bool batched) {
    if (cache.k == nullptr || cache.v == nullptr) {
        fail(s.name, "cache not initialised");
        return nullptr;
    }
    if (s.n_q < 1 || s.n_q > cache.n_ctx) {
        fail(s.name, "%d tokens outside [1, n_ctx=%d]", s.n_q, cache.n_ctx);
        return nullptr;
    }
    if (batched && (s.n_b < 1 || s.n_b > cache.n_seq)) {
        fail(s.name, "B=%d outside [1, n_seq=%d]", s.n_b, cache.n_seq);
        return nullptr;
    }
    if (layer < 0) {
        fail(s.name, "layer %d is negative", layer);
        return nullptr;
    }
    // The first block of the layer belongs to sequence 0, so a call with one sequence on a batched
    // cache works on sequence 0, and a batch of B uses sequences 0 to B-1.
    const int64_t block = static_cast<int64_t>(layer) * std::max(cache.n_seq, 1);
    if (!check_common(s, ctx, graph, x, view, params, cache, block, s.n_b, positions) || !check_rows(s, row_index)) {
        return nullptr;
    }
    ggml_tensor* mask = kq_mask;
    // With a single query per sequence the caller may pass the mask as [n_kv, B]. Its second axis
    // would otherwise be taken for query rows, so it is moved to ne3: 100 keys and 4 sequences
    // turn [100, 4] into [100, 1, 1, 4]. This has to happen before check_mask sees the shape.
    if (batched && s.n_q == 1 && mask != nullptr && ggml_is_contiguous(mask) && mask->ne[0] == s.n_kv &&
        ggml_nelements(mask) == static_cast<int64_t>(s.n_kv) * s.n_b) {
        mask = ggml_reshape_4d(ctx, mask, s.n_kv, 1, 1, s.n_b);  // one row per sequence
    }
    if (!check_mask(s, mask, flash, false)) return nullptr;
    const Projected qkv = project_qkv(ctx, x, view, params, s, positions);
    const CacheAccess cache_rows = write_rows_and_read(ctx, graph, qkv, cache, params, s, block, row_index);
    ggml_tensor* attn = attend(ctx, qkv.q, cache_rows.K, cache_rows.V, mask, params, s, flash);
    return finish_layer(ctx, x, attn, view, params, false);
}

}  // namespace

// Decodes one token of one sequence: the token goes to the row named by row_index and attends to
// rows 0 to n_kv-1.
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockView& view,
                        const BlockParams& params, const KvCache& cache, int layer, int n_kv, ggml_tensor* kq_mask,
                        ggml_tensor* positions, ggml_tensor* row_index, bool flash) {
    const Shape s{"block_step", 1, 1, n_kv, false};
    return step_common(s, ctx, graph, x, view, params, cache, layer, kq_mask, positions, row_index, flash, false);
}

// Like block_step but for t tokens at once, which need t positions, t row indices and a mask with
// at least t rows.
ggml_tensor* block_step_n(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockView& view,
                          const BlockParams& params, const KvCache& cache, int layer, int t, int n_kv,
                          ggml_tensor* kq_mask, ggml_tensor* positions, ggml_tensor* row_index, bool flash) {
    const Shape s{"block_step_n", t, 1, n_kv, false};
    return step_common(s, ctx, graph, x, view, params, cache, layer, kq_mask, positions, row_index, flash, false);
}

// Decodes one token in each of B sequences in a single graph, with a separate position and cache
// row for each sequence.
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockView& view,
                                const BlockParams& params, const KvCache& cache, int layer, int n_kv, int B,
                                ggml_tensor* kq_mask, ggml_tensor* positions, ggml_tensor* row_index, bool flash) {
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm block_step_batched: non-flash path unsupported");
        return nullptr;
    }
    const Shape s{"block_step_batched", 1, B, n_kv, false};
    return step_common(s, ctx, graph, x, view, params, cache, layer, kq_mask, positions, row_index, true, true);
}

ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockView& view,
                                   const BlockParams& params, const KvCache& cache, int layer, int T, int B,
                                   ggml_tensor* kq_mask, ggml_tensor* positions, ggml_tensor* row_index, bool flash) {
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm block_prefill_batched: non-flash unsupported");
        return nullptr;
    }
    // Accepts either one list of T positions for the whole batch or a list of B * T. For B = 1 the
    // two counts are equal, so the separate form covers it. A null positions tensor is let through
    // here and reported by check_input.
    const bool shared = positions != nullptr && B > 1 && ggml_nelements(positions) == T;
    // n_kv equals T, so attention reads rows 0 to T-1 of each sequence's block; row_index should
    // place the prompts there.
    const Shape s{"block_prefill_batched", T, B, T, shared};
    return step_common(s, ctx, graph, x, view, params, cache, layer, kq_mask, positions, row_index, true, true);
}

// ---- packed gate and up projections ----

bool pack_gate_up(ggml_backend_t backend, int32_t n_embd, int32_t n_ff, const std::vector<GateUpEntry>& entries,
                  PackedGateUpHandles& handles, const char* name) {
    return pack_gate_up(backend, n_embd, n_ff, entries, handles, name, nullptr);
}

// Joins each gate and up weight into one [n_embd, 2 * n_ff] tensor, so a layer needs one matrix
// product instead of two. The handles own the new tensors and must outlive every graph that uses
// them. A null buft places them in the backend's default buffer.
bool pack_gate_up(ggml_backend_t backend, int32_t n_embd, int32_t n_ff, const std::vector<GateUpEntry>& entries,
                  PackedGateUpHandles& handles, const char* name, ggml_backend_buffer_type_t buft) {
    name = name != nullptr ? name : "causal_lm";
    if (backend == nullptr || n_embd <= 0 || n_ff <= 0 || entries.empty()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", name, n_embd,
                n_ff, entries.size());
        return false;
    }
    // Releases an earlier pack held by the same handles, so tensors handed out from it are no
    // longer valid.
    handles.free();
    ggml_init_params params{1024 + entries.size() * ggml_tensor_overhead(), nullptr, true};
    handles.ctx = ggml_init(params);
    if (handles.ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up ggml_init failed", name);
        return false;
    }
    std::vector<ggml_tensor*> packed(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry& e = entries[i];
        if (e.gate == nullptr || e.up == nullptr || e.out == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu has null member", name, i);
            return false;
        }
        // The bytes are copied without conversion into a tensor that has one type, so both halves
        // must already share it.
        if (e.gate->type != e.up->type) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", name, i,
                    static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
            return false;
        }
        packed[i] = ggml_new_tensor_2d(handles.ctx, e.gate->type, n_embd, 2 * static_cast<int64_t>(n_ff));
        if (packed[i] == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
            return false;
        }
        *e.out = packed[i];
    }
    // Allocation waits until all headers exist, because one call places every tensor of the
    // context in a single buffer.
    handles.buf = buft != nullptr ? ggml_backend_alloc_ctx_tensors_from_buft(handles.ctx, buft)
                                  : ggml_backend_alloc_ctx_tensors(handles.ctx, backend);
    if (handles.buf == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", name);
        return false;
    }
    ggml_backend_buffer_set_usage(handles.buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<uint8_t> scratch;
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t gate_bytes = ggml_nbytes(entries[i].gate);
        const size_t up_bytes = ggml_nbytes(entries[i].up);
        // Compares the source sizes with the planned shape before any copy. In F16 with n_embd =
        // 1024 and n_ff = 4096 each source is 8 MiB and the packed tensor 16 MiB; a source of
        // another shape normally breaks the sum.
        if (ggml_nbytes(packed[i]) != gate_bytes + up_bytes) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", name,
                    ggml_nbytes(packed[i]), gate_bytes, up_bytes);
            return false;
        }
        if (buft != nullptr) {
            // A repacking buffer takes each tensor in one piece.
            scratch.resize(std::max(scratch.size(), gate_bytes + up_bytes));
            ggml_backend_tensor_get(entries[i].gate, scratch.data(), 0, gate_bytes);
            ggml_backend_tensor_get(entries[i].up, scratch.data() + gate_bytes, 0, up_bytes);
            ggml_backend_tensor_set(packed[i], scratch.data(), 0, gate_bytes + up_bytes);
            continue;
        }
        // Here the halves are copied one after the other, so the scratch buffer needs only the
        // size of the larger one, and it is reused across entries.
        scratch.resize(std::max({scratch.size(), gate_bytes, up_bytes}));
        ggml_backend_tensor_get(entries[i].gate, scratch.data(), 0, gate_bytes);
        ggml_backend_tensor_set(packed[i], scratch.data(), 0, gate_bytes);
        ggml_backend_tensor_get(entries[i].up, scratch.data(), 0, up_bytes);
        // The up rows start right after the last gate byte. ggml stores ne1 rows one after
        // another, so appending the bytes is the same as joining the matrices along ne1.
        ggml_backend_tensor_set(packed[i], scratch.data(), gate_bytes, up_bytes);
    }
    return true;
}

}  // namespace transcribe::causal_lm
