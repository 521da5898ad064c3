/*
 * Allocates the key/value cache of a transformer decoder and builds the ggml graphs that fill and
 * read it. Nothing is computed here: a builder checks its arguments, creates input tensors for the
 * caller to fill, and chains one block per layer up to the logits. A cross graph must run first,
 * since the cached pass and the step graphs read the cross rows it stores. The cached pass then
 * writes a run of self rows at n_past and the step graphs write one row per sequence, while the
 * prefill builder works without a cache. A failed argument check logs a line and returns before a
 * graph is set.
 */
#include "core/blocks/attn_decoder.h"

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "core/backend.h"
#include "core/debug.h"
#include "core/log.h"

namespace transcribe::attn_decoder {

// Releases the backend buffer before the context whose tensors live in it, then zeroes the extents
// so that the builders' checks reject the cache until it is initialised again. init_cache calls
// this first, which is why a cache can be initialised repeatedly without leaking.
void KvCache::free() {
    safe_buffer_free(buf);
    buf = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    self_k = self_v = cross_k = cross_v = nullptr;
    n_ctx = n_past = t_enc = d_model = n_layers = 0;
    // n_batch is a factor in the block offsets, so its empty value is 1 and not 0.
    n_batch = 1;
    cross_ready = false;
}

// ---- cache ----

namespace {

// Product of the factors when every one is positive and it stays well inside
// the byte range; else -1.
int64_t element_count(std::initializer_list<int32_t> factors) {
    // Multiplies in 64 bits and stops at the first factor below 1 or at an overflow. For 32
    // layers, d_model 1280, n_ctx 448 and batch 1 the result is 18,350,080.
    int64_t count = 1;
    for (int32_t factor : factors) {
        if (factor < 1 || __builtin_mul_overflow(count, static_cast<int64_t>(factor), &count)) return -1;
    }
    // The margin of 16 lets a later multiplication by the element size (4 bytes for F32, 2 for
    // F16) stay within int64_t.
    return count <= INT64_MAX / 16 ? count : -1;
}

// Shared body of the two public initialisers. The old contents are dropped before the first check,
// so a failed call leaves the cache empty and not in its earlier state. The extents are written
// after the allocation has succeeded, so nonzero extents imply allocated tensors.
bool init_cache(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                int32_t n_layers, int32_t n_batch, ggml_type type, CacheLabel label) {
    const bool batched = n_batch > 1;
    const char* family = label.family != nullptr ? label.family : "decoder";
    cache.free();
    // The graphs address cache rows by element size times element offset, which works for plain
    // element types but not for block-quantised ones.
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        if (batched) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", family);
        } else {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d%s", family, static_cast<int>(type),
                    label.list_types ? " (only F16/F32)" : "");
        }
        return false;
    }
    // Each tensor is one flat run of elements, ordered by layer, then sequence, then row, with
    // d_model values per row. self_block and cross_block rely on this order.
    const int64_t n_self = element_count({n_layers, d_model, n_ctx, n_batch});
    const int64_t n_cross = element_count({n_layers, d_model, T_enc, n_batch});
    if (backend == nullptr || n_self < 0 || n_cross < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s kv_cache%s: invalid arguments (backend=%p n_ctx=%d T_enc=%d d_model=%d n_layers=%d n_batch=%d)",
                family, batched ? "(batched)" : "", static_cast<void*>(backend), n_ctx, T_enc, d_model, n_layers,
                n_batch);
        return false;
    }
    // The context holds just the headers of the four tensors. The last field is no_alloc, so their
    // data comes from the backend buffer allocated further down. A fifth tensor would need a
    // larger factor here.
    ggml_init_params params{4 * ggml_tensor_overhead() + 256, nullptr, true};
    cache.ctx = ggml_init(params);
    if (cache.ctx == nullptr) {
        if (!batched) log_msg(TRANSCRIBE_LOG_ERROR, "%s kv_cache: ggml_init failed", family);
        return false;
    }
    cache.self_k = ggml_new_tensor_1d(cache.ctx, type, n_self);
    cache.self_v = ggml_new_tensor_1d(cache.ctx, type, n_self);
    cache.cross_k = ggml_new_tensor_1d(cache.ctx, type, n_cross);
    cache.cross_v = ggml_new_tensor_1d(cache.ctx, type, n_cross);
    ggml_set_name(cache.self_k, "kv_self_k");
    ggml_set_name(cache.self_v, "kv_self_v");
    ggml_set_name(cache.cross_k, "kv_cross_k");
    ggml_set_name(cache.cross_v, "kv_cross_v");
    cache.buf = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
    if (cache.buf == nullptr) {
        if (!batched) log_msg(TRANSCRIBE_LOG_ERROR, "%s kv_cache: buffer alloc failed", family);
        // The context already exists at this point, so free() is needed to release it and to clear
        // the tensor pointers that refer to it.
        cache.free();
        return false;
    }
    // Padded passes can take in rows that no graph has written yet. A mask hides them, but the
    // plain attention path still multiplies by them, and a stray NaN would survive both the mask
    // and a zero weight.
    ggml_backend_buffer_clear(cache.buf, 0);
    cache.n_ctx = n_ctx;
    cache.t_enc = T_enc;
    cache.d_model = d_model;
    cache.n_layers = n_layers;
    cache.n_batch = batched ? n_batch : 1;
    if (!batched) {
        // For F16, n_ctx 448, T_enc 1500, d_model 1280 and 32 layers, the self pair takes 70.0 MB
        // and the cross pair 234.4 MB, logged as 304.4 MB.
        const size_t bytes = ggml_nbytes(cache.self_k) + ggml_nbytes(cache.self_v) + ggml_nbytes(cache.cross_k) +
                             ggml_nbytes(cache.cross_v);
        log_msg(TRANSCRIBE_LOG_INFO,
                "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
                family, static_cast<double>(bytes) / (1024.0 * 1024.0), ggml_type_name(type), n_ctx, n_layers,
                T_enc, n_layers);
    }
    return true;
}

}  // namespace

// Cache for one sequence, the layout that build_decoder_graph_kv and build_step_graph address.
bool kv_cache_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                   int32_t n_layers, ggml_type type, CacheLabel label) {
    return init_cache(cache, backend, n_ctx, T_enc, d_model, n_layers, 1, type, label);
}

// A batch of 1 or less, zero and negative values included, becomes a single-sequence cache and not
// an error. It then logs with the unbatched wording as well.
bool kv_cache_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                           int32_t n_layers, int32_t n_batch, ggml_type type, CacheLabel label) {
    return init_cache(cache, backend, n_ctx, T_enc, d_model, n_layers, n_batch > 1 ? n_batch : 1, type, label);
}

// ---- graph pieces ----

namespace {

// Added to the variance under the square root, so a row of equal values does not divide by zero.
constexpr float kNormEps = 1e-5f;

// The log prefix. A null family falls back to the same word that init_cache uses.
const char* family_of(const DecoderParams& params) { return params.family != nullptr ? params.family : "decoder"; }

// Normalises along ne[0], the feature axis, then applies scale and shift where the model has them.
// Both are vectors that broadcast over the tokens.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    x = ggml_norm(ctx, x, kNormEps);
    if (w != nullptr) x = ggml_mul(ctx, x, w);
    if (b != nullptr) x = ggml_add(ctx, x, b);
    return x;
}

// ggml_mul_mat takes the weight first: w [in, out] times x [in, n] gives [out, n]. Swapping the
// operands changes the result's shape. A null bias is skipped, a null weight is not allowed.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// gelu is ggml's approximation and gelu_erf the exact form, so the choice has to match what the
// weights were trained with. A value outside the enum falls through to silu.
ggml_tensor* activate(ggml_context* ctx, ggml_tensor* x, Activation activation) {
    switch (activation) {
        case Activation::relu:
            return ggml_relu(ctx, x);
        case Activation::gelu:
            return ggml_gelu(ctx, x);
        case Activation::gelu_erf:
            return ggml_gelu_erf(ctx, x);
        case Activation::silu:
        default:
            return ggml_silu(ctx, x);
    }
}

// The output flag keeps the graph allocator from reusing the tensor's memory, so its values can
// still be read after the run. Tensors named without the flag may be overwritten by later nodes. A
// second call on the same tensor replaces its name.
ggml_tensor* named(ggml_tensor* t, const char* name, bool output = false) {
    ggml_set_name(t, name);
    if (output) ggml_set_output(t);
    return t;
}

// The input flag makes the allocator reserve the tensor up front, so that the caller can write it
// before the graph runs.
ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// A head tensor as contiguous F32 with its rows zero-padded by `pad`
// (the pad kernel reads F32 only).
ggml_tensor* padded_rows(ggml_context* ctx, ggml_tensor* t, int pad) {
    // Both branches give a contiguous tensor: ggml_cont packs a strided F32 view, and the cast of
    // an F16 cache view writes a fresh packed F32 copy.
    t = t->type == GGML_TYPE_F32 ? ggml_cont(ctx, t) : ggml_cast(ctx, t, GGML_TYPE_F32);
    return ggml_pad(ctx, t, pad, 0, 0, 0);
}

// x [Dd, n] as heads [hd, Hd, n], rotated by pos when the params ask.
ggml_tensor* rotated_heads(ggml_context* ctx, ggml_tensor* x, int32_t Hd, ggml_tensor* pos,
                           const DecoderParams& params) {
    // With d_model 1280, 20 heads and 3 tokens the shape is [64, 20, 3]. ggml_rope_ext takes one
    // position per entry of ne[2], so the rotation has to happen in this order, before heads_of
    // swaps heads and tokens.
    ggml_tensor* h = ggml_reshape_3d(ctx, x, x->ne[0] / Hd, Hd, x->ne[1]);
    if (params.n_rot <= 0) return h;
    return ggml_rope_ext(ctx, h, pos, nullptr, params.n_rot, GGML_ROPE_TYPE_NORMAL, params.rope_n_ctx,
                         params.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// q of x [Dd, n] as [hd, n, Hd], rotated when pos is given.
ggml_tensor* heads_of(ggml_context* ctx, ggml_tensor* q, int32_t Hd, int64_t n, ggml_tensor* pos = nullptr,
                      const DecoderParams* params = nullptr) {
    // Without pos the heads are merely split, as for cross-attention queries. The width comes from
    // q itself, that is, from the projection's output.
    q = pos != nullptr && params != nullptr ? rotated_heads(ctx, q, Hd, pos, *params)
                                            : ggml_reshape_3d(ctx, q, q->ne[0] / Hd, Hd, n);
    // Swaps the head and token axes by strides alone, so the result is not contiguous.
    return ggml_permute(ctx, q, 0, 2, 1, 3);
}

// k of x [Dd, n] rotated like q, back as [Dd, n].
ggml_tensor* rotated_keys(ggml_context* ctx, ggml_tensor* k, int32_t Hd, ggml_tensor* pos,
                          const DecoderParams& params) {
    // Keys are rotated before they are stored, so a cached row carries its own position and later
    // passes need not touch it. The result returns to flat rows because that is the cache's
    // layout. The batched step also sends its queries through here.
    if (params.n_rot <= 0) return k;
    return ggml_reshape_2d(ctx, rotated_heads(ctx, k, Hd, pos, params), k->ne[0], k->ne[1]);
}

// Uses the unpadded head width: 1280 / 20 = 64 gives 0.125. Zero padding adds nothing to a dot
// product, so the scale must not grow with it. The division needs Hd >= 1, which the callers check
// first.
float head_scale(int32_t Dd, int32_t Hd) { return 1.0f / std::sqrt(static_cast<float>(Dd / Hd)); }

// Row block of layer l (sequence 0) in elements.
int64_t self_block(const KvCache& cache, int32_t layer) {
    // The stride uses the cache's own capacity and not the extents of the current graph, so graphs
    // of different lengths agree on where a layer starts. Layer 3 with n_batch 2, n_ctx 448 and
    // d_model 1280 starts at element 3,440,640. The cast comes first so that the product is formed
    // in 64 bits.
    return static_cast<int64_t>(layer) * cache.n_batch * cache.n_ctx * cache.d_model;
}
int64_t cross_block(const KvCache& cache, int32_t layer) {
    // Strides by t_enc and not by the T_enc in use, so a shorter clip leaves a gap at the end of
    // each block and does not shift the following layers.
    return static_cast<int64_t>(layer) * cache.n_batch * cache.t_enc * cache.d_model;
}

// Layer l's cache rows 0 .. n - 1 of sequence 0 as [hd, n, Hd].
ggml_tensor* head_view(ggml_context* ctx, ggml_tensor* cache_tensor, int64_t block, int32_t Dd, int32_t Hd,
                       int64_t n) {
    const size_t es = ggml_element_size(cache_tensor);
    // The strides do the head split and the axis swap together, so no reshape or copy node is
    // needed. With F16, d_model 1280 and 20 heads, the next row is 2560 bytes on and the next head
    // 128 bytes on.
    return ggml_view_3d(ctx, cache_tensor, Dd / Hd, n, Hd, Dd * es, (Dd / Hd) * es, block * es);
}

// Checks shared by every builder; logs "<family> <stage>: ..." and returns
// false on the first failure.
bool check_common(const DecoderView& view, const DecoderParams& params, const KvCache& cache, const char* stage) {
    const char* family = family_of(params);
    // init_cache creates the four tensors together, so one self and one cross pointer stand for
    // the whole set.
    if (cache.self_k == nullptr || cache.cross_k == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: kv_cache is not allocated", family, stage);
        return false;
    }
    // The test for n_heads < 1 must come first, as it guards the remainder against a division by
    // zero.
    if (params.n_heads < 1 || cache.d_model % params.n_heads != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: d_model (%d) not divisible by n_heads (%d)", family, stage,
                cache.d_model, params.n_heads);
        return false;
    }
    // Fewer layers than the cache holds are accepted and leave the remaining blocks unused. More
    // would address elements past the end of the tensors.
    if (view.layers == nullptr || view.n_layers < 1 || view.n_layers > cache.n_layers) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: %d decoder layers do not fit the kv_cache's %d", family, stage,
                view.n_layers, cache.n_layers);
        return false;
    }
    return true;
}

// T_enc cross rows within the cache's.
bool fits_cross(const KvCache& cache, int32_t T_enc, const char* family, const char* stage) {
    // A T_enc below the capacity is fine. Its lower bound of 1 is checked separately by the
    // builders.
    if (T_enc <= cache.t_enc) return true;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: T_enc=%d exceeds kv_cache.t_enc=%d", family, stage, T_enc, cache.t_enc);
    return false;
}

// The tap slots of DecoderGraph are indexed by layer, so layers from kMaxTaps on go untapped. In
// layer_outputs mode a null tap_layer selects every layer below that limit.
bool tapped(const DecoderParams& params, int32_t layer, int32_t n_layers) {
    if (layer >= kMaxTaps) return false;
    if (params.taps == Taps::layer_outputs) return params.tap_layer == nullptr || params.tap_layer(layer, n_layers);
    // Sub-layer taps cover the first, middle and last layer: 0, 16 and 31 of 32.
    return layer == 0 || layer == n_layers - 1 || layer == n_layers / 2;
}

// format must hold exactly one %d. ggml_set_name copies the text into the tensor, so the local
// buffer may go out of scope, and snprintf cuts a name that is too long.
ggml_tensor* tap(ggml_tensor* t, const char* format, int32_t layer) {
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof(name), format, layer);
    return named(t, name, true);
}

// Embedding of token_ids and pos_ids, then the optional norm.
struct Embedded {
    ggml_tensor* token = nullptr;
    // Stays null when the model has no position table.
    ggml_tensor* pos = nullptr;
    ggml_tensor* x = nullptr;
};

// Adds a position row per token when a table exists. Otherwise x starts as the token embedding
// itself, and position can enter through the rotation of queries and keys.
Embedded embed(ggml_context* ctx, const DecoderView& view, ggml_tensor* token_ids, ggml_tensor* pos_ids) {
    Embedded e;
    e.token = ggml_get_rows(ctx, view.token_embd, token_ids);
    // Without a table and a norm, x and token are one tensor, so naming one names the other.
    e.x = e.token;
    if (view.pos_embd != nullptr) {
        e.pos = ggml_get_rows(ctx, view.pos_embd, pos_ids);
        e.x = debug::mark_tensor_for_dump(named(ggml_add(ctx, e.token, e.pos), "dec.embed_sum"));
    }
    if (view.embed_norm_w != nullptr) e.x = layer_norm(ctx, e.x, view.embed_norm_w, view.embed_norm_b);
    return e;
}

// The norm after the last layer, applied once before project().
ggml_tensor* out_norm(ggml_context* ctx, const DecoderView& view, ggml_tensor* x) {
    return layer_norm(ctx, x, view.out_norm_w, view.out_norm_b);
}

// A model without its own output matrix reuses the token embedding [d_model, n_vocab], which gives
// logits of shape [n_vocab, n]. The bias is optional in both cases.
ggml_tensor* project(ggml_context* ctx, const DecoderView& view, ggml_tensor* y) {
    return linear(ctx, y, view.head_w != nullptr ? view.head_w : view.token_embd, view.head_b);
}

// Norm, widening, nonlinearity, narrowing. The residual sum is left to the caller, which also lets
// cross_ffn_residual tap the bare output.
ggml_tensor* ffn(ggml_context* ctx, const LayerView& L, ggml_tensor* x, const DecoderParams& params) {
    // norm3 belongs to the feed-forward part. norm1 and norm2 serve self- and cross-attention.
    ggml_tensor* h = layer_norm(ctx, x, L.norm3_w, L.norm3_b);
    ggml_tensor* u = linear(ctx, h, L.ffn_up_w, L.ffn_up_b);
    // In the packed form ffn_up yields both gate and value, so its output is twice as wide as the
    // input of ffn_down. The fused node halves it again, while activate() keeps the width.
    if (params.packed_swiglu) {
        // One fused node: SiLU of the second half times the first.
        h = ggml_swiglu_swapped(ctx, u);
    } else {
        h = activate(ctx, u, params.activation);
    }
    return linear(ctx, h, L.ffn_down_w, L.ffn_down_b);
}

// The false argument asks for a graph without gradients.
ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* family, const char* stage) {
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
    if (graph == nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: ggml_new_graph_custom failed", family, stage);
    return graph;
}

// Nodes a layer adds at most, per graph kind.
constexpr int64_t kCrossNodesPerLayer = 8;
// Upper bounds for has_room. Whoever adds operations to a layer, or to the parts around the
// layers, must keep these at or above the number of tensors created there.
constexpr int64_t kLayerNodes = 64;
constexpr int64_t kFixedNodes = 32;

// The graph of `nodes` slots holds n_layers layers, and the context has room
// for it and its tensors; a full context or graph would be an assertion.
bool has_room(ggml_context* ctx, int32_t n_layers, int64_t per_layer, size_t nodes, const char* family,
              const char* stage) {
    // 32 layers at 64 nodes plus 32 fixed ones want 2080 slots, well within 8192, which has room
    // for up to 127 layers.
    const int64_t wanted = per_layer * n_layers + kFixedNodes;
    if (wanted > static_cast<int64_t>(nodes)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: %d layers need more than the graph's %zu nodes", family, stage,
                n_layers, nodes);
        return false;
    }
    // Counts a tensor header for each wanted node on top of the graph itself. The builders
    // therefore call this before they create their first tensor, since tensors made earlier would
    // already have eaten into the remaining space.
    const size_t need = ggml_graph_overhead_custom(nodes, false) + static_cast<size_t>(wanted) * ggml_tensor_overhead();
    if (ggml_get_mem_size(ctx) - ggml_used_mem(ctx) >= need) return true;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: ggml_new_graph_custom failed", family, stage);
    return false;
}

// Self rows a cached pass attends: n_kv, or n_kv rounded up to the pad
// (at most n_ctx) when params.kv_pad >= 2.
int64_t attended_rows(const DecoderParams& params, const KvCache& cache, int64_t n_kv) {
    // Rounding keeps the graph's shape the same over several calls. With a pad of 32, 5 rows
    // become 32 and 33 become 64, and rows beyond n_kv must then be masked.
    if (params.kv_pad < 2) return n_kv;
    const int64_t pad = params.kv_pad;
    const int64_t rows = (n_kv + pad - 1) / pad * pad;
    // With n_ctx 448 and a pad of 100, 410 rows round up to 500 and are cut to 448. The caller has
    // already checked n_kv <= n_ctx, so the cut cannot drop a valid row.
    return std::min<int64_t>(std::max<int64_t>(rows, pad), cache.n_ctx);
}

// The cross mask input when the family pads cross rows and T_enc leaves
// some hidden; its F16 form for the attention, else null.
ggml_tensor* cross_mask_input(ggml_context* ctx, const DecoderParams& params, const KvCache& cache, int32_t T_enc,
                              int64_t n_tokens, const char* name, ggml_tensor*& input_out) {
    // Cleared first, so a null input tells the caller that there is no cross mask to fill.
    input_out = nullptr;
    if (!params.cross_mask || T_enc >= cache.t_enc) return nullptr;
    // Spans the cache's full t_enc and not T_enc. That keeps the attention's shape independent of
    // the clip length, and the caller hides the rows from T_enc on.
    input_out = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cache.t_enc, n_tokens), name);
    return ggml_cast(ctx, input_out, GGML_TYPE_F16);
}

// x + the self-attention output, tapped for sub-layer taps.
ggml_tensor* self_residual(ggml_context* ctx, DecoderGraph& g, const DecoderParams& params, ggml_tensor* x,
                           ggml_tensor* self_out, int32_t layer, bool taps) {
    // The tap records the attention output before the residual sum.
    if (taps && params.taps == Taps::sub_layers) g.self_attn_taps[layer] = tap(self_out, "dec.layer.%d.self_attn.out", layer);
    return ggml_add(ctx, x, self_out);
}

// x1 + the cross-attention output, then the feed-forward residual, with
// their taps: the layer's output.
ggml_tensor* cross_ffn_residual(ggml_context* ctx, DecoderGraph& g, const DecoderParams& params, const LayerView& L,
                                ggml_tensor* x1, ggml_tensor* cross_out, int32_t layer, bool taps) {
    // The order is fixed by the residual chain: the feed-forward part must see x2, which already
    // includes the cross-attention output. Block taps record the finished layer, sub-layer taps
    // the bare contributions.
    const bool sub = taps && params.taps == Taps::sub_layers;
    if (sub) g.cross_attn_taps[layer] = tap(cross_out, "dec.layer.%d.cross_attn.out", layer);
    ggml_tensor* x2 = ggml_add(ctx, x1, cross_out);
    ggml_tensor* ffn_out = ffn(ctx, L, x2, params);
    if (sub) g.ffn_taps[layer] = tap(ffn_out, "dec.layer.%d.ffn.out", layer);
    ggml_tensor* x = ggml_add(ctx, x2, ffn_out);
    if (taps && params.taps == Taps::layer_outputs) g.block_taps[layer] = tap(x, "dec.block.%d.out", layer);
    return x;
}

}  // namespace

// Rounds up to the next multiple: 80 with a multiple of 32 becomes 96, and 64 stays 64. A multiple
// of zero or less turns padding off.
int32_t padded_head_dim(int32_t hd, int32_t multiple) {
    if (multiple <= 0 || hd % multiple == 0) return hd;
    return (hd / multiple + 1) * multiple;
}

// Takes q as [hd, n_q, Hd, B] and K and V as [hd, n_kv, Hd, B], and returns [hd * Hd, n_q * B],
// ready for the output projection. A null mask means that all given rows are visible. The flash
// and plain paths differ in nodes but compute the same attention.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* V, ggml_tensor* mask, float scale,
                    int32_t padded_hd, bool flash) {
    // Read before padding, because q is replaced below and the true head width is needed to trim
    // the result.
    const int64_t hd = q->ne[0], n_q = q->ne[1], Hd = q->ne[2], B = q->ne[3];
    const int pad = padded_hd > hd ? static_cast<int>(padded_hd - hd) : 0;
    // Zeros appended to q and K leave the dot products unchanged, and those appended to V give
    // zero columns that are cut off again below. All three must be padded alike for their widths
    // to match.
    if (pad > 0) {
        q = padded_rows(ctx, q, pad);
        K = padded_rows(ctx, K, pad);
        V = padded_rows(ctx, V, pad);
    }
    ggml_tensor* out = nullptr;  // [hd + pad, Hd, n_q, B]
    if (flash) {
        // The fused node already returns its result as [hd, Hd, n_q, B], so the permute of the
        // plain path has no counterpart here.
        out = ggml_flash_attn_ext(ctx, q, K, V, mask, scale, 0.0f, 0.0f);
    } else {
        ggml_tensor* scores = ggml_mul_mat(ctx, K, q);  // [n_kv, n_q, Hd, B]
        // The scores are multiplied by scale first, then the mask is added, so a hidden row needs
        // -inf in the mask to get weight zero.
        ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
        // ggml_mul_mat does not accept a transposed first operand, hence the packed copy.
        ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, V));  // [n_kv, hd + pad, Hd, B]
        out = ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3);
    }
    // Keeps the first hd values per head but steps by the padded strides, which drops the zero
    // columns without moving data.
    if (pad > 0) out = ggml_view_4d(ctx, out, hd, Hd, n_q, B, out->nb[1], out->nb[2], out->nb[3], 0);
    // The reshape needs contiguous data. An unpadded flash result already is, while the trimmed
    // view and the permuted plain result are not.
    if (pad > 0 || !flash) out = ggml_cont(ctx, out);
    // Joins the heads again. In the batched step n_q is 1, so the result is [Dd, B] and lines up
    // with the residual stream.
    return ggml_reshape_2d(ctx, out, hd * Hd, n_q * B);
}

// Cross-attention of x [Dd, n] over the stored encoder rows of one layer of sequence 0. Returns
// null on a bad argument. The builders here pass the result straight into ggml_add, so their own
// checks must cover these conditions beforehand.
ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* x, const KvCache& cache, ggml_tensor* Wq,
                              ggml_tensor* bq, ggml_tensor* Wo, ggml_tensor* bo, int32_t Hd, int32_t Dd,
                              int32_t layer, int32_t T_enc, bool flash, const char* family, int32_t head_pad_multiple,
                              ggml_tensor* mask) {
    if (ctx == nullptr || x == nullptr || cache.cross_k == nullptr || Hd < 1 || Dd != cache.d_model ||
        Dd % Hd != 0 || layer < 0 || layer >= cache.n_layers || T_enc < 1 || T_enc > cache.t_enc) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s cross_attn: invalid arg (Dd=%d Hd=%d layer=%d T_enc=%d; kv_cache d_model=%d layers=%d "
                "T_enc=%d)",
                family != nullptr ? family : "decoder", Dd, Hd, layer, T_enc, cache.d_model, cache.n_layers,
                cache.t_enc);
        return nullptr;
    }
    const int64_t n = x->ne[1];
    // A mask covers every cache row; the rows past T_enc are hidden by it.
    const int64_t rows = mask != nullptr ? cache.t_enc : T_enc;
    if (mask != nullptr && (mask->ne[0] != rows || mask->ne[1] != n)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s cross_attn: mask [%lld, %lld] does not cover %lld rows x %lld tokens",
                family != nullptr ? family : "decoder", static_cast<long long>(mask->ne[0]),
                static_cast<long long>(mask->ne[1]), static_cast<long long>(rows), static_cast<long long>(n));
        return nullptr;
    }
    // No positions are passed, so cross-attention queries stay unrotated, in line with the cross
    // keys, which are stored unrotated too.
    ggml_tensor* q = heads_of(ctx, linear(ctx, x, Wq, bq), Hd, n);
    ggml_tensor* K = head_view(ctx, cache.cross_k, cross_block(cache, layer), Dd, Hd, rows);
    ggml_tensor* V = head_view(ctx, cache.cross_v, cross_block(cache, layer), Dd, Hd, rows);
    return linear(ctx,
                  attend(ctx, q, K, V, mask, head_scale(Dd, Hd), padded_head_dim(Dd / Hd, head_pad_multiple), flash),
                  Wo, bo);
}

// Projects the encoder output once per layer and stores the keys and values, so that decoding need
// not repeat that work for each token. Rows past T_enc keep whatever they held before, which is
// why a pass that spans them needs the cross mask.
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const DecoderView& view, const DecoderParams& params,
                                  const KvCache& cache, int32_t T_enc, ggml_tensor* encoder_out) {
    DecoderGraph g;
    const char* family = family_of(params);
    if (ctx == nullptr || T_enc < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", family,
                static_cast<void*>(ctx), T_enc);
        return g;
    }
    if (!check_common(view, params, cache, "cross_kv")) return g;
    if (!fits_cross(cache, T_enc, family, "cross_kv")) return g;
    if (!has_room(ctx, view.n_layers, kCrossNodesPerLayer, 4096, family, "cross_kv")) return g;
    // The encoder width, taken from the input side of the projection. It may differ from d_model.
    // All layers are assumed to share it.
    const int64_t De = view.layers[0].cross_k_w->ne[0];
    // A given tensor is used in place through a view, so there is nothing to upload. Without one
    // the graph gets an input that the caller must fill.
    if (encoder_out != nullptr) {
        // The view below assumes tightly packed F32 rows. A longer tensor is accepted, and its
        // first De * T_enc values are used.
        if (encoder_out->type != GGML_TYPE_F32 || !ggml_is_contiguous(encoder_out) ||
            ggml_nelements(encoder_out) < De * T_enc) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s cross_kv: encoder output does not hold %lld x %d F32 values", family,
                    static_cast<long long>(De), T_enc);
            return g;
        }
        g.encoder_out = named(ggml_view_2d(ctx, encoder_out, De, T_enc, De * sizeof(float), 0), "dec.encoder_out");
    } else {
        g.encoder_out = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, De, T_enc), "dec.encoder_out");
    }
    g.graph = new_graph(ctx, 4096, family, "cross_kv");
    if (g.graph == nullptr) return g;
    // Counts elements and not rows: 1280 * 1500 = 1,920,000. ggml_cpy compares element counts, so
    // the [Dd, T_enc] projection can go into a flat view, converted to the cache's type on the
    // way.
    const int64_t rows = static_cast<int64_t>(cache.d_model) * T_enc;
    for (int32_t l = 0; l < view.n_layers; ++l) {
        const LayerView& L = view.layers[l];
        const size_t es = ggml_element_size(cache.cross_k);
        // With biases, a layer makes two products, two sums, two views and two copies, exactly the
        // eight that kCrossNodesPerLayer allows.
        ggml_tensor* k = linear(ctx, g.encoder_out, L.cross_k_w, L.cross_k_b);
        ggml_tensor* v = linear(ctx, g.encoder_out, L.cross_v_w, L.cross_v_b);
        ggml_tensor* k_dst = ggml_view_1d(ctx, cache.cross_k, rows, cross_block(cache, l) * es);
        ggml_tensor* v_dst = ggml_view_1d(ctx, cache.cross_v, rows, cross_block(cache, l) * es);
        // Nothing in the graph reads the copies, so they have to be added as roots or they would
        // not run.
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, k_dst));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, v_dst));
    }
    return g;
}

// Runs n_tokens tokens at rows n_past onwards. The offset is baked into the graph, so a different
// n_past needs a new graph. The cache is const here: advancing its count after the run is the
// caller's task.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const DecoderView& view, const DecoderParams& params,
                                    const KvCache& cache, int32_t n_tokens, int32_t n_past, int32_t T_enc,
                                    bool argmax_only, bool flash) {
    DecoderGraph g;
    const char* family = family_of(params);
    if (ctx == nullptr || n_tokens < 1 || T_enc < 1 || n_past < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", family,
                static_cast<void*>(ctx), n_tokens, T_enc);
        return g;
    }
    if (!check_common(view, params, cache, "decoder_kv")) return g;
    // Summed in 64 bits, so large arguments cannot wrap around and slip past the capacity check.
    // With n_ctx 448, 440 past rows and 8 new ones just fit.
    const int64_t n_kv = static_cast<int64_t>(n_past) + n_tokens;
    if (n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: n_kv=%lld exceeds n_ctx=%d", family,
                static_cast<long long>(n_kv), cache.n_ctx);
        return g;
    }
    // The ids run up to n_kv - 1 when they continue from n_past, and each needs a row in the
    // table.
    if (view.pos_embd != nullptr && n_kv > view.pos_embd->ne[1]) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: n_kv=%lld exceeds the %lld positions", family,
                static_cast<long long>(n_kv), static_cast<long long>(view.pos_embd->ne[1]));
        return g;
    }
    if (!fits_cross(cache, T_enc, family, "decoder_kv")) return g;
    if (!has_room(ctx, view.n_layers, kLayerNodes, 8192, family, "decoder_kv")) return g;
    const int32_t Dd = cache.d_model, Hd = params.n_heads;
    const int32_t hp = padded_head_dim(Dd / Hd, params.head_pad_multiple);
    const float scale = head_scale(Dd, Hd);
    const size_t es = ggml_element_size(cache.self_k);

    g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    const Embedded e = embed(ctx, view, g.token_ids, g.pos_ids);
    g.token_emb = named(e.token, "dec.token_emb", true);
    if (e.pos != nullptr) g.pos_emb = named(e.pos, "dec.pos_emb", true);
    // With an embedding norm, e.x is the normalised tensor and not the sum, so the sum is reported
    // as null and embed_norm is set instead.
    g.embed_sum = view.embed_norm_w != nullptr ? nullptr : e.x;
    if (view.embed_norm_w != nullptr) g.embed_norm = named(e.x, "dec.embed_norm", true);
    const int64_t n_attend = attended_rows(params, cache, n_kv);
    ggml_tensor* mask = nullptr;
    // A single new token may see all rows up to its own, so it needs no mask unless padding adds
    // rows. With n_past 4 and one token, 5 rows go unmasked, but a pad of 32 brings in 27 rows to
    // hide. The caller fills the mask whenever causal_mask is set.
    if (n_tokens >= 2 || n_attend > n_kv) {
        g.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_attend, n_tokens), "dec.causal_mask");
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_tensor* cross_mask = cross_mask_input(ctx, params, cache, T_enc, n_tokens, "dec.cross_mask", g.cross_mask);
    g.graph = new_graph(ctx, 8192, family, "decoder_kv");
    if (g.graph == nullptr) return g;

    ggml_tensor* x = e.x;
    for (int32_t l = 0; l < view.n_layers; ++l) {
        const LayerView& L = view.layers[l];
        const bool taps = tapped(params, l, view.n_layers);
        ggml_tensor* h = layer_norm(ctx, x, L.norm1_w, L.norm1_b);
        ggml_tensor* q = heads_of(ctx, linear(ctx, h, L.self_q_w, L.self_q_b), Hd, n_tokens, g.pos_ids, &params);
        ggml_tensor* k = rotated_keys(ctx, linear(ctx, h, L.self_k_w, L.self_k_b), Hd, g.pos_ids, params);
        ggml_tensor* v = linear(ctx, h, L.self_v_w, L.self_v_b);
        // The first free row of this layer: for layer 0, n_past 4 and d_model 1280 that is element
        // 5120.
        const int64_t at = self_block(cache, l) + static_cast<int64_t>(n_past) * Dd;
        // The copies must enter the graph before the attention that reads them. K and V below are
        // views of the cache tensor and carry no dependency on these copies, so the order of
        // insertion alone makes the new rows visible in the same run.
        ggml_build_forward_expand(
            g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.self_k, static_cast<int64_t>(n_tokens) * Dd, at * es)));
        ggml_build_forward_expand(
            g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.self_v, static_cast<int64_t>(n_tokens) * Dd, at * es)));
        // Covers the old rows and those just written, plus padding when n_attend exceeds n_kv.
        ggml_tensor* K = head_view(ctx, cache.self_k, self_block(cache, l), Dd, Hd, n_attend);
        ggml_tensor* V = head_view(ctx, cache.self_v, self_block(cache, l), Dd, Hd, n_attend);
        ggml_tensor* self_out = linear(ctx, attend(ctx, q, K, V, mask, scale, hp, flash), L.self_o_w, L.self_o_b);
        ggml_tensor* x1 = self_residual(ctx, g, params, x, self_out, l, taps);
        ggml_tensor* cross_out = mha_cross_cached(ctx, layer_norm(ctx, x1, L.norm2_w, L.norm2_b), cache, L.cross_q_w,
                                                  L.cross_q_b, L.cross_o_w, L.cross_o_b, Hd, Dd, l, T_enc, flash,
                                                  family, params.head_pad_multiple, cross_mask);
        x = cross_ffn_residual(ctx, g, params, L, x1, cross_out, l, taps);
    }

    g.out_before_head = debug::mark_tensor_for_dump(named(out_norm(ctx, view, x), "dec.out_before_head"));
    g.logits_raw = named(project(ctx, view, g.out_before_head), "dec.logits_raw", true);
    // The scoring form keeps logits for each of the n_tokens positions. Without log_softmax,
    // logits and logits_raw are the same tensor and keep the name "dec.logits_raw".
    if (!argmax_only) {
        g.logits = params.log_softmax
                       ? named(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits", true)
                       : g.logits_raw;
        ggml_build_forward_expand(g.graph, g.logits);
        return g;
    }
    // Here too both fields share one tensor, and this call renames it, so a lookup of
    // "dec.logits_raw" by name finds nothing in this mode. Log-softmax is skipped because it does
    // not change which entry is largest.
    g.logits = named(g.logits_raw, "dec.logits", true);
    ggml_tensor* last = g.logits_raw;
    // Just the last position predicts the next token. For 4 tokens the view starts 3 columns in.
    if (n_tokens > 1) {
        last = ggml_view_2d(ctx, g.logits_raw, g.logits_raw->ne[0], 1, g.logits_raw->nb[1],
                            static_cast<size_t>(n_tokens - 1) * g.logits_raw->nb[1]);
    }
    g.argmax = named(ggml_argmax(ctx, last), "dec.argmax", true);
    ggml_build_forward_expand(g.graph, g.argmax);
    return g;
}

namespace {

// Attention of x_q's queries over the keys and values projected from x_kv
// (both [Dd, n]); out projection and biases as present.
ggml_tensor* mha_decoder(ggml_context* ctx, ggml_tensor* x_q, ggml_tensor* x_kv, ggml_tensor* Wq, ggml_tensor* bq,
                         ggml_tensor* Wk, ggml_tensor* bk, ggml_tensor* Wv, ggml_tensor* bv, ggml_tensor* Wo,
                         ggml_tensor* bo, int32_t Hd, ggml_tensor* mask, bool flash) {
    // The uncached counterpart of the attention above. Passing the same tensor twice gives
    // self-attention, passing the encoder output as x_kv gives cross-attention. The projection
    // sets the head width, so x_kv may be wider or narrower than x_q.
    const int64_t n_q = x_q->ne[1], n_k = x_kv->ne[1];
    ggml_tensor* q = heads_of(ctx, linear(ctx, x_q, Wq, bq), Hd, n_q);
    ggml_tensor* k = heads_of(ctx, linear(ctx, x_kv, Wk, bk), Hd, n_k);
    ggml_tensor* v = heads_of(ctx, linear(ctx, x_kv, Wv, bv), Hd, n_k);
    const int32_t hd = static_cast<int32_t>(q->ne[0]);
    // Passes hd as the padded width too, which means no padding on this path.
    return linear(ctx, attend(ctx, q, k, v, mask, 1.0f / std::sqrt(static_cast<float>(hd)), hd, flash), Wo, bo);
}

}  // namespace

// Runs a whole token sequence in one go and neither reads nor writes a cache, so keys and values
// of both attentions are computed inside the graph. Positions start at 0.
DecoderGraph build_decoder_prefill_graph(ggml_context* ctx, const DecoderView& view, const DecoderParams& params,
                                         int32_t d_model, int32_t n_tokens, int32_t T_enc, bool flash) {
    DecoderGraph g;
    const char* family = family_of(params);
    if (ctx == nullptr || n_tokens < 1 || T_enc < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)", family,
                static_cast<void*>(ctx), n_tokens, T_enc);
        return g;
    }
    // A position table is required, since this path applies no rotation and would otherwise have
    // no notion of order.
    if (view.pos_embd == nullptr || n_tokens > view.pos_embd->ne[1]) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder: seq_len=%d exceeds max_target_positions=%d", family, n_tokens,
                view.pos_embd != nullptr ? static_cast<int>(view.pos_embd->ne[1]) : 0);
        return g;
    }
    // d_model comes from the caller because there is no cache to supply it, so it is matched
    // against the table's width.
    if (params.n_heads < 1 || d_model < 1 || d_model % params.n_heads != 0 || view.layers == nullptr ||
        view.n_layers < 1 || view.pos_embd->ne[0] != d_model) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder: d_model (%d), n_heads (%d) or %d layers do not fit", family,
                d_model, params.n_heads, view.n_layers);
        return g;
    }
    if (!has_room(ctx, view.n_layers, kLayerNodes, 8192, family, "decoder")) return g;
    const int32_t Hd = params.n_heads;
    const int64_t De = view.layers[0].cross_k_w->ne[0];

    g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    g.encoder_out = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, De, T_enc), "dec.encoder_out");
    ggml_tensor* mask = nullptr;
    // A lone token has nothing after it to hide.
    if (n_tokens >= 2) {
        g.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_tokens, n_tokens), "dec.causal_mask");
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    g.graph = new_graph(ctx, 8192, family, "decoder");
    if (g.graph == nullptr) return g;

    g.token_emb = named(ggml_get_rows(ctx, view.token_embd, g.token_ids), "dec.token_emb", true);
    ggml_tensor* pos = view.pos_embd;
    // Positions are 0 to n_tokens - 1, so the table's leading rows serve directly and no id input
    // is needed.
    if (n_tokens < view.pos_embd->ne[1]) pos = ggml_view_2d(ctx, view.pos_embd, d_model, n_tokens, view.pos_embd->nb[1], 0);
    g.pos_emb = named(pos, "dec.pos_emb", true);
    ggml_tensor* x = debug::mark_tensor_for_dump(named(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum"));
    g.embed_sum = x;
    if (view.embed_norm_w != nullptr) {
        x = g.embed_norm = named(layer_norm(ctx, x, view.embed_norm_w, view.embed_norm_b), "dec.embed_norm", true);
        // Matches build_decoder_graph_kv: either embed_sum or embed_norm is reported, not both.
        g.embed_sum = nullptr;
    }
    for (int32_t l = 0; l < view.n_layers; ++l) {
        const LayerView& L = view.layers[l];
        const bool taps = tapped(params, l, view.n_layers);
        ggml_tensor* h = layer_norm(ctx, x, L.norm1_w, L.norm1_b);
        ggml_tensor* self_out = mha_decoder(ctx, h, h, L.self_q_w, L.self_q_b, L.self_k_w, L.self_k_b, L.self_v_w,
                                            L.self_v_b, L.self_o_w, L.self_o_b, Hd, mask, flash);
        ggml_tensor* x1 = self_residual(ctx, g, params, x, self_out, l, taps);
        // The null mask lets the tokens see all T_enc encoder frames, so the caller should pass
        // frames without padding.
        ggml_tensor* cross_out =
            mha_decoder(ctx, layer_norm(ctx, x1, L.norm2_w, L.norm2_b), g.encoder_out, L.cross_q_w, L.cross_q_b,
                        L.cross_k_w, L.cross_k_b, L.cross_v_w, L.cross_v_b, L.cross_o_w, L.cross_o_b, Hd, nullptr, flash);
        x = cross_ffn_residual(ctx, g, params, L, x1, cross_out, l, taps);
    }
    g.out_before_head = debug::mark_tensor_for_dump(named(out_norm(ctx, view, x), "dec.out_before_head"));
    g.logits_raw = named(project(ctx, view, g.out_before_head), "dec.logits_raw", true);
    g.logits = params.log_softmax ? named(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits", true)
                                  : g.logits_raw;
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

// Builds a one-token graph that can be run again for successive tokens. The cache row is an input
// and not an offset, and the shape stays at max_n_kv rows, so between runs the caller just
// rewrites the inputs.
StepGraph build_step_graph(ggml_context* ctx, const DecoderView& view, const DecoderParams& params,
                           const KvCache& cache, int32_t max_n_kv, int32_t T_enc, bool flash) {
    StepGraph g;
    const char* family = family_of(params);
    if (ctx == nullptr || max_n_kv < 1 || T_enc < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", family, max_n_kv, T_enc);
        return g;
    }
    if (!check_common(view, params, cache, "step")) return g;
    if (max_n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", family, max_n_kv,
                cache.n_ctx);
        return g;
    }
    if (view.pos_embd != nullptr && max_n_kv > view.pos_embd->ne[1]) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds the %lld positions", family, max_n_kv,
                static_cast<long long>(view.pos_embd->ne[1]));
        return g;
    }
    if (!fits_cross(cache, T_enc, family, "step")) return g;
    if (!has_room(ctx, view.n_layers, kLayerNodes, 8192, family, "step")) return g;
    const int32_t Dd = cache.d_model, Hd = params.n_heads;
    const int32_t hp = padded_head_dim(Dd / Hd, params.head_pad_multiple);
    const float scale = head_scale(Dd, Hd);
    const size_t es = ggml_element_size(cache.self_k);

    g.token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    g.pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    // Names the cache row to write. It has to lie below max_n_kv, or the token's own key and value
    // would fall outside the attended rows. ggml_set_rows takes I64 indices.
    g.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    // Already F16, so the caller writes half floats here, while the cross mask of this graph is
    // filled as F32 and cast. With max_n_kv 32 and kv_idx 5, rows 0 to 5 get 0 and rows 6 to 31
    // get -inf.
    g.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    ggml_tensor* cross_mask = cross_mask_input(ctx, params, cache, T_enc, 1, "step.cross_mask", g.cross_mask);
    g.n_kv = max_n_kv;
    g.graph = new_graph(ctx, 8192, family, "step");
    if (g.graph == nullptr) return g;

    ggml_tensor* x = embed(ctx, view, g.token_id, g.pos_id).x;
    for (int32_t l = 0; l < view.n_layers; ++l) {
        const LayerView& L = view.layers[l];
        ggml_tensor* h = layer_norm(ctx, x, L.norm1_w, L.norm1_b);
        ggml_tensor* q = heads_of(ctx, linear(ctx, h, L.self_q_w, L.self_q_b), Hd, 1, g.pos_id, &params);
        ggml_tensor* k = rotated_keys(ctx, linear(ctx, h, L.self_k_w, L.self_k_b), Hd, g.pos_id, params);
        ggml_tensor* v = linear(ctx, h, L.self_v_w, L.self_v_b);
        const size_t at = static_cast<size_t>(self_block(cache, l)) * es;
        // Spans the layer's full n_ctx rows, so that kv_idx counts from the start of the layer's
        // block.
        ggml_tensor* k_rows = ggml_view_2d(ctx, cache.self_k, Dd, cache.n_ctx, Dd * es, at);
        ggml_tensor* v_rows = ggml_view_2d(ctx, cache.self_v, Dd, cache.n_ctx, Dd * es, at);
        // As in the cached pass, the writes go in before the attention, because the views K and V
        // do not depend on them.
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, k_rows, k, g.kv_idx));
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, v_rows, v, g.kv_idx));
        ggml_tensor* K = head_view(ctx, cache.self_k, self_block(cache, l), Dd, Hd, max_n_kv);
        ggml_tensor* V = head_view(ctx, cache.self_v, self_block(cache, l), Dd, Hd, max_n_kv);
        ggml_tensor* x1 =
            ggml_add(ctx, x, linear(ctx, attend(ctx, q, K, V, g.mask, scale, hp, flash), L.self_o_w, L.self_o_b));
        // The mask, if there is one, has a single token column, which matches the one row of x1.
        ggml_tensor* x2 = ggml_add(
            ctx, x1,
            mha_cross_cached(ctx, layer_norm(ctx, x1, L.norm2_w, L.norm2_b), cache, L.cross_q_w, L.cross_q_b,
                             L.cross_o_w, L.cross_o_b, Hd, Dd, l, T_enc, flash, family, params.head_pad_multiple,
                             cross_mask));
        x = ggml_add(ctx, x2, ffn(ctx, L, x2, params));
    }
    g.logits = named(project(ctx, view, out_norm(ctx, view, x)), "step.logits_raw", true);
    // One token id, so a greedy loop can read a single integer and leave the logits where they
    // are.
    g.argmax = named(ggml_argmax(ctx, g.logits), "step.argmax", true);
    ggml_build_forward_expand(g.graph, g.argmax);
    return g;
}

// Batched form of the cross graph: B encoder outputs, brought to a common length T_enc_max, are
// stored in a single run. Shorter clips store their filler frames as well, which the step's cross
// mask has to hide.
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const DecoderView& view, const DecoderParams& params,
                                          const KvCache& cache, int32_t T_enc_max, int32_t B) {
    DecoderGraph g;
    const char* family = family_of(params);
    if (ctx == nullptr || T_enc_max < 1 || B < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s cross_kv(batched): invalid arg (ctx=%p, T_enc_max=%d, B=%d)", family,
                static_cast<void*>(ctx), T_enc_max, B);
        return g;
    }
    if (!check_common(view, params, cache, "cross_kv(batched)")) return g;
    // A batch smaller than the cache's is allowed. It fills the leading sequences of each layer.
    if (B > cache.n_batch || T_enc_max > cache.t_enc) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s cross_kv(batched): T_enc_max=%d x B=%d exceeds kv_cache t_enc=%d x n_batch=%d", family,
                T_enc_max, B, cache.t_enc, cache.n_batch);
        return g;
    }
    if (!has_room(ctx, view.n_layers, kCrossNodesPerLayer, 8192, family, "cross_kv(batched)")) return g;
    const int64_t De = view.layers[0].cross_k_w->ne[0];
    const int32_t Dd = cache.d_model;
    const size_t es = ggml_element_size(cache.cross_k);
    g.encoder_out = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, De, T_enc_max, B), "dec.encoder_out");
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) return g;
    for (int32_t l = 0; l < view.n_layers; ++l) {
        const LayerView& L = view.layers[l];
        const size_t at = static_cast<size_t>(cross_block(cache, l)) * es;
        ggml_tensor* k = linear(ctx, g.encoder_out, L.cross_k_w, L.cross_k_b);
        ggml_tensor* v = linear(ctx, g.encoder_out, L.cross_v_w, L.cross_v_b);
        // Sequences are spaced by the cache's t_enc. With t_enc 1500 and T_enc_max 1000, sequence
        // 1 begins at row 1500 and not at 1000, the same place where the batched step looks for
        // it.
        ggml_tensor* k_dst =
            ggml_view_3d(ctx, cache.cross_k, Dd, T_enc_max, B, Dd * es, static_cast<size_t>(cache.t_enc) * Dd * es, at);
        ggml_tensor* v_dst =
            ggml_view_3d(ctx, cache.cross_v, Dd, T_enc_max, B, Dd * es, static_cast<size_t>(cache.t_enc) * Dd * es, at);
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, k_dst));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, v_dst));
    }
    return g;
}

// One token for each of B sequences per run, with the same reuse as the single step. The sequences
// may stand at different positions, since token, position, cache row and both masks are given per
// sequence.
BatchStepGraph build_step_graph_batched(ggml_context* ctx, const DecoderView& view, const DecoderParams& params,
                                        const KvCache& cache, int32_t n_kv, int32_t T_enc_max, int32_t B, bool flash) {
    BatchStepGraph g;
    const char* family = family_of(params);
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): requires flash path", family);
        return g;
    }
    if (ctx == nullptr || n_kv < 1 || T_enc_max < 1 || B < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): invalid arg (n_kv=%d, T_enc_max=%d, B=%d)", family, n_kv,
                T_enc_max, B);
        return g;
    }
    if (!check_common(view, params, cache, "step(batched)")) return g;
    // Without a table there is no position limit, so n_ctx alone decides.
    const int64_t n_positions = view.pos_embd != nullptr ? view.pos_embd->ne[1] : INT32_MAX;
    if (n_kv > cache.n_ctx || n_kv > n_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): n_kv=%d exceeds kv_cache.n_ctx=%d or the %lld positions",
                family, n_kv, cache.n_ctx, static_cast<long long>(n_positions));
        return g;
    }
    if (B > cache.n_batch || T_enc_max > cache.t_enc) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): T_enc_max=%d x B=%d exceeds kv_cache t_enc=%d x n_batch=%d",
                family, T_enc_max, B, cache.t_enc, cache.n_batch);
        return g;
    }
    if (!has_room(ctx, view.n_layers, kLayerNodes, 16384, family, "step(batched)")) return g;
    const int32_t Dd = cache.d_model, Hd = params.n_heads, hd = Dd / Hd;
    const int32_t hp = padded_head_dim(hd, params.head_pad_multiple);
    const size_t es = ggml_element_size(cache.self_k);
    const float scale = head_scale(Dd, Hd);

    g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.token_ids");
    g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.pos_ids");
    // One row index per sequence: ggml_set_rows matches the second axis with the third axis of the
    // rows being written.
    g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.kv_idx");
    // The head axis is 1, so a sequence's mask is broadcast over its heads, while the last axis
    // keeps the sequences apart.
    g.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B), "step.self_mask");
    // Created unconditionally, unlike in the single step, so the caller must fill it even if no
    // frame is hidden.
    g.cross_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T_enc_max, 1, 1, B), "step.cross_mask");
    g.n_kv = n_kv;
    g.B = B;
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) return g;

    // q of [Dd, B] as [hd, 1, Hd, B]; the fused result [hd, Hd, 1, B] as [Dd, B].
    auto batched_heads = [&](ggml_tensor* t) {
        // Puts the batch on the fourth axis, where attend() expects it, with one query per
        // sequence.
        return ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, Hd, 1, B), 0, 2, 1, 3);
    };
    // rows is how many rows are attended, seq_rows how many the cache reserves per sequence.
    // Mixing them up would make sequences after the first read from the wrong place.
    auto view4 = [&](ggml_tensor* t, int64_t rows, int64_t seq_rows, int64_t block) {
        return ggml_view_4d(ctx, t, hd, rows, Hd, B, Dd * es, hd * es, static_cast<size_t>(seq_rows) * Dd * es,
                            static_cast<size_t>(block) * es);
    };
    ggml_tensor* x = embed(ctx, view, g.token_ids, g.pos_ids).x;
    for (int32_t l = 0; l < view.n_layers; ++l) {
        const LayerView& L = view.layers[l];
        ggml_tensor* h = layer_norm(ctx, x, L.norm1_w, L.norm1_b);
        // With one token per sequence, the B columns of h stand where tokens normally do, so the
        // rotation pairs column i with pos_ids[i].
        ggml_tensor* q = batched_heads(rotated_keys(ctx, linear(ctx, h, L.self_q_w, L.self_q_b), Hd, g.pos_ids, params));
        // Shaped as one row for each of B sequences, to match kv_idx.
        ggml_tensor* k =
            ggml_reshape_3d(ctx, rotated_keys(ctx, linear(ctx, h, L.self_k_w, L.self_k_b), Hd, g.pos_ids, params), Dd, 1, B);
        ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, h, L.self_v_w, L.self_v_b), Dd, 1, B);
        const size_t at = static_cast<size_t>(self_block(cache, l)) * es;
        // Based on n_ctx and not n_kv, so the sequence offsets stay the same when a graph with
        // another n_kv is built.
        const size_t seq_stride = static_cast<size_t>(cache.n_ctx) * Dd * es;
        ggml_tensor* k_rows = ggml_view_3d(ctx, cache.self_k, Dd, cache.n_ctx, B, Dd * es, seq_stride, at);
        ggml_tensor* v_rows = ggml_view_3d(ctx, cache.self_v, Dd, cache.n_ctx, B, Dd * es, seq_stride, at);
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, k_rows, k, g.kv_idx));
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, v_rows, v, g.kv_idx));
        ggml_tensor* K = view4(cache.self_k, n_kv, cache.n_ctx, self_block(cache, l));
        ggml_tensor* V = view4(cache.self_v, n_kv, cache.n_ctx, self_block(cache, l));
        ggml_tensor* self_attn = attend(ctx, q, K, V, g.self_mask, scale, hp, true);
        ggml_tensor* x1 = ggml_add(ctx, x, linear(ctx, self_attn, L.self_o_w, L.self_o_b));

        // attend() returned [Dd, B], so x1 is again one column per sequence and can be split into
        // heads in the same way.
        ggml_tensor* cq = batched_heads(linear(ctx, layer_norm(ctx, x1, L.norm2_w, L.norm2_b), L.cross_q_w, L.cross_q_b));
        ggml_tensor* CK = view4(cache.cross_k, T_enc_max, cache.t_enc, cross_block(cache, l));
        ggml_tensor* CV = view4(cache.cross_v, T_enc_max, cache.t_enc, cross_block(cache, l));
        ggml_tensor* cross_attn = attend(ctx, cq, CK, CV, g.cross_mask, scale, hp, true);
        ggml_tensor* x2 = ggml_add(ctx, x1, linear(ctx, cross_attn, L.cross_o_w, L.cross_o_b));
        x = ggml_add(ctx, x2, ffn(ctx, L, x2, params));
    }
    // Both results have one column or entry per sequence, in the order of token_ids.
    g.logits = named(project(ctx, view, out_norm(ctx, view, x)), "step.logits_raw", true);
    g.argmax = named(ggml_argmax(ctx, g.logits), "step.argmax", true);
    ggml_build_forward_expand(g.graph, g.argmax);
    return g;
}

// Collects the weights that linear() uses as the first operand of ggml_mul_mat. Norms, biases,
// embeddings and the output matrix are left out. Absent weights are skipped, so a position in the
// result does not identify a weight.
std::vector<ggml_tensor*> product_weights(const LayerView& layer) {
    std::vector<ggml_tensor*> out;
    for (ggml_tensor* w : {layer.self_q_w, layer.self_k_w, layer.self_v_w, layer.self_o_w, layer.cross_q_w,
                           layer.cross_k_w, layer.cross_v_w, layer.cross_o_w, layer.ffn_up_w, layer.ffn_down_w}) {
        if (w != nullptr) out.push_back(w);
    }
    return out;
}

// Joins the lists in layer order. A tensor shared by two layers appears twice.
std::vector<ggml_tensor*> product_weights(const std::vector<LayerView>& layers) {
    std::vector<ggml_tensor*> out;
    for (const LayerView& layer : layers) {
        const std::vector<ggml_tensor*> weights = product_weights(layer);
        out.insert(out.end(), weights.begin(), weights.end());
    }
    return out;
}

}  // namespace transcribe::attn_decoder
