// The pre-LN transformer decoder with cross attention shared by the attention
// encoder-decoder families: the self and cross key/value caches, the cross
// K/V graph, the decoder graph over the caches, the fixed-window one-token
// step graph and their batched counterparts.
//
// Shapes are ggml order [ne0, ne1, ...]. Dd = d_model, Hd = heads,
// hd = Dd / Hd, V = vocabulary. A layer is: x1 = x + SelfAttn(LN1(x)),
// x2 = x1 + CrossAttn(LN2(x1)), x = x2 + FFN(LN3(x2)); LN has eps 1e-5 and
// every linear adds its bias when the bias tensor is present (a null norm
// bias gives a bias-free LayerNorm). Builders create
// their inputs in the caller's no_alloc context, check every size against the
// cache before adding a node (a tensor-library assertion would abort the
// process) and return a record whose graph is null after an error log
// "<family> <stage>: ...".
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::attn_decoder {

// Self K/V of layer l, sequence b, position p, component c at element
// ((l * n_batch + b) * n_ctx + p) * Dd + c; cross K/V at
// ((l * n_batch + b) * t_enc + t) * Dd + c. Heads are contiguous slices of
// hd inside a row. Owns ctx and buf.
struct KvCache {
    ggml_tensor* self_k = nullptr;   // "kv_self_k"
    ggml_tensor* self_v = nullptr;   // "kv_self_v"
    ggml_tensor* cross_k = nullptr;  // "kv_cross_k"
    ggml_tensor* cross_v = nullptr;  // "kv_cross_v"
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    int32_t n_ctx = 0;    // self positions per layer and sequence
    int32_t n_past = 0;   // positions filled, kept by the family
    int32_t t_enc = 0;    // cross rows per layer and sequence
    int32_t d_model = 0;  // Dd
    int32_t n_layers = 0;
    int32_t n_batch = 1;
    bool cross_ready = false;

    KvCache() = default;
    ~KvCache() { free(); }
    KvCache(const KvCache&) = delete;
    KvCache& operator=(const KvCache&) = delete;

    // Frees the buffer and the context and empties the record (n_batch 1,
    // cross_ready false). Safe on an empty cache.
    void free();
};

// How a family's cache messages read: "<family> kv_cache: ...";
// list_types adds " (only F16/F32)" to the bad-type message.
struct CacheLabel {
    const char* family = "decoder";
    bool list_types = true;
};

// Allocates the four tensors (self n_layers * d_model * n_ctx elements,
// cross n_layers * d_model * T_enc) in one buffer on the backend, cleared to
// zero, and logs their size at info level; type F32 or F16. Whatever the
// cache held is freed first. False after an error log.
bool kv_cache_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                   int32_t n_layers, ggml_type type, CacheLabel label);
// The same for n_batch sequences (n_batch <= 1 is kv_cache_init with
// n_batch 1), without the info line.
bool kv_cache_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                           int32_t n_layers, int32_t n_batch, ggml_type type, CacheLabel label);

// One decoder layer; biases may be null.
struct LayerView {
    ggml_tensor* norm1_w = nullptr;  // [Dd], before self attention
    ggml_tensor* norm1_b = nullptr;
    ggml_tensor* self_q_w = nullptr;  // [Dd, Dd]
    ggml_tensor* self_q_b = nullptr;  // [Dd]
    ggml_tensor* self_k_w = nullptr;
    ggml_tensor* self_k_b = nullptr;
    ggml_tensor* self_v_w = nullptr;
    ggml_tensor* self_v_b = nullptr;
    ggml_tensor* self_o_w = nullptr;
    ggml_tensor* self_o_b = nullptr;
    ggml_tensor* norm2_w = nullptr;  // before cross attention
    ggml_tensor* norm2_b = nullptr;
    ggml_tensor* cross_q_w = nullptr;
    ggml_tensor* cross_q_b = nullptr;
    ggml_tensor* cross_k_w = nullptr;  // [De, Dd]: reads the encoder output
    ggml_tensor* cross_k_b = nullptr;
    ggml_tensor* cross_v_w = nullptr;
    ggml_tensor* cross_v_b = nullptr;
    ggml_tensor* cross_o_w = nullptr;
    ggml_tensor* cross_o_b = nullptr;
    ggml_tensor* norm3_w = nullptr;  // before the feed-forward
    ggml_tensor* norm3_b = nullptr;
    ggml_tensor* ffn_up_w = nullptr;  // [Dd, d_ff]
    ggml_tensor* ffn_up_b = nullptr;
    ggml_tensor* ffn_down_w = nullptr;  // [d_ff, Dd]
    ggml_tensor* ffn_down_b = nullptr;
};

// The layer's matrix weights, null ones left out: the graphs use each only
// as the first operand of ggml_mul_mat, so a loader may have them repacked
// (load_common::place_weights).
std::vector<ggml_tensor*> product_weights(const LayerView& layer);
// Those of every layer of `layers`, in order.
std::vector<ggml_tensor*> product_weights(const std::vector<LayerView>& layers);

// The whole decoder. embed_norm may be null (no norm after the embedding);
// a null head_w ties the head to token_embd.
struct DecoderView {
    ggml_tensor* token_embd = nullptr;  // [Dd, V], any type get_rows takes
    ggml_tensor* pos_embd = nullptr;    // [Dd, n_positions] learned absolute positions, or null (none)
    ggml_tensor* embed_norm_w = nullptr;
    ggml_tensor* embed_norm_b = nullptr;
    const LayerView* layers = nullptr;
    int32_t n_layers = 0;
    ggml_tensor* out_norm_w = nullptr;  // [Dd]
    ggml_tensor* out_norm_b = nullptr;
    ggml_tensor* head_w = nullptr;  // [Dd, V] or null (tied)
    ggml_tensor* head_b = nullptr;  // [V] or null
};

enum class Activation : uint8_t {
    relu,
    silu,  // also "swish"
    gelu,
    gelu_erf,  // the exact erf form
};

enum class Taps : uint8_t {
    // "dec.layer.%d.self_attn.out", ".cross_attn.out", ".ffn.out" of layers
    // 0, n_layers / 2 and n_layers - 1.
    sub_layers,
    // "dec.block.%d.out", the output of every layer.
    layer_outputs,
};

// Taps are kept for layers 0 .. kMaxTaps - 1 only.
constexpr int kMaxTaps = 64;

struct DecoderParams {
    const char* family = "decoder";  // message prefix
    int32_t n_heads = 0;             // Hd; d_model comes from the cache
    Activation activation = Activation::relu;
    bool log_softmax = true;  // scores of the non-argmax decoder graph
    Taps taps = Taps::sub_layers;
    // Rotary positions on the self-attention q and k: ggml rope mode 0
    // (adjacent pairs) over the first n_rot dimensions of each head, base
    // rope_theta, positions from pos_ids; 0 rotates nothing.
    int32_t n_rot = 0;
    float rope_theta = 10000.0f;
    int32_t rope_n_ctx = 0;  // the positions the model was trained on
    // ffn_up_w is [Dd, 2 d_ff]: rows 0 .. d_ff - 1 the linear half a, the rest
    // the gate g; FFN = down(SiLU(g) * a).
    bool packed_swiglu = false;
    // Attention kernels see heads zero-padded to a multiple of this (0 or a
    // multiple already: no padding); the scale stays 1 / sqrt(hd).
    int32_t head_pad_multiple = 0;
    // With Taps::layer_outputs, the layers whose output is tapped (null: all).
    bool (*tap_layer)(int32_t layer, int32_t n_layers) = nullptr;
    // Self rows the cached decoder attends: n_past + n_tokens rounded up to
    // a multiple of kv_pad (at least kv_pad, at most n_ctx) when kv_pad >= 2,
    // the padding hidden by the causal mask.
    int32_t kv_pad = 1;
    // Attend all t_enc cross rows of the cache, the rows at or beyond T_enc
    // hidden by a "dec.cross_mask" / "step.cross_mask" input (F32 [t_enc, n],
    // 0 visible, a large negative value hidden) when T_enc < t_enc.
    bool cross_mask = false;
};

// The head width attention kernels use: hd rounded up to a multiple of
// `multiple` (hd itself for multiple <= 0).
int32_t padded_head_dim(int32_t hd, int32_t multiple);

// Scaled dot-product attention of q [hd, n_q, Hd] over K, V [hd, n_kv, Hd]
// (views allowed) with an F16 mask [n_kv, n_q] or null, heads padded to
// `padded_hd` (>= hd) for the kernel; the fused kernel when `flash`.
// Returns the merged heads [hd * Hd, n_q].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* V, ggml_tensor* mask, float scale,
                    int32_t padded_hd, bool flash);

// The cross-K/V builder and the decoder builder both return this; handles a
// graph does not have stay null.
struct DecoderGraph {
    ggml_tensor* token_ids = nullptr;    // "dec.token_ids", I32 [n_tokens]
    ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids", I32 [n_tokens]
    ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask", F32 [attended rows, n_tokens] (2 tokens or more, or padded rows)
    ggml_tensor* cross_mask = nullptr;   // "dec.cross_mask", F32 [t_enc, n_tokens] (params.cross_mask, T_enc < t_enc)
    ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out", F32 [De, T_enc] (batched [De, T_enc, B])
    ggml_tensor* logits = nullptr;       // "dec.logits" [V, n_tokens]
    ggml_tensor* argmax = nullptr;       // "dec.argmax", I32 [1] (argmax-only graphs)
    ggml_tensor* token_emb = nullptr;    // "dec.token_emb"
    ggml_tensor* pos_emb = nullptr;      // "dec.pos_emb"
    ggml_tensor* embed_norm = nullptr;   // "dec.embed_norm"
    ggml_tensor* embed_sum = nullptr;    // "dec.embed_sum", token plus position rows
    std::array<ggml_tensor*, kMaxTaps> self_attn_taps{};
    std::array<ggml_tensor*, kMaxTaps> cross_attn_taps{};
    std::array<ggml_tensor*, kMaxTaps> ffn_taps{};
    std::array<ggml_tensor*, kMaxTaps> block_taps{};
    ggml_tensor* out_before_head = nullptr;  // "dec.out_before_head"
    ggml_tensor* logits_raw = nullptr;       // "dec.logits_raw"
    ggml_cgraph* graph = nullptr;
};

struct StepGraph {
    ggml_tensor* token_id = nullptr;  // "step.token_id", I32 [1]
    ggml_tensor* pos_id = nullptr;    // "step.pos_id", I32 [1]
    ggml_tensor* kv_idx = nullptr;    // "step.kv_idx", I64 [1]: the self-cache row written
    ggml_tensor* mask = nullptr;      // "step.mask", F16 [n_kv, 1]: 0 live, -inf elsewhere
    ggml_tensor* cross_mask = nullptr;  // "step.cross_mask", F32 [t_enc, 1] (params.cross_mask, T_enc < t_enc)
    ggml_tensor* logits = nullptr;    // "step.logits_raw", F32 [V, 1]
    ggml_tensor* argmax = nullptr;    // "step.argmax", I32 [1]
    int32_t n_kv = 0;
    ggml_cgraph* graph = nullptr;
};

struct BatchStepGraph {
    ggml_tensor* token_ids = nullptr;   // "step.token_ids", I32 [B]
    ggml_tensor* pos_ids = nullptr;     // "step.pos_ids", I32 [B]
    ggml_tensor* kv_idx = nullptr;      // "step.kv_idx", I64 [1, B]
    ggml_tensor* self_mask = nullptr;   // "step.self_mask", F16 [n_kv, 1, 1, B]
    ggml_tensor* cross_mask = nullptr;  // "step.cross_mask", F16 [T_enc, 1, 1, B]
    ggml_tensor* logits = nullptr;      // "step.logits_raw", F32 [V, B]
    ggml_tensor* argmax = nullptr;      // "step.argmax", I32 [B]
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
    int32_t B = 0;
};

// Writes every layer's cross keys and values of the encoder output
// [De, T_enc] into rows 0 .. T_enc - 1 of the cross caches. 4096 nodes.
// A given encoder_out (F32, at least De x T_enc, contiguous) is read in place
// of a new "dec.encoder_out" input.
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const DecoderView& view, const DecoderParams& params,
                                  const KvCache& cache, int32_t T_enc, ggml_tensor* encoder_out = nullptr);

// Without a cache: n_tokens tokens at positions 0 .. n_tokens - 1 over the
// encoder output input "dec.encoder_out" [De, T_enc], whose cross keys and
// values are projected inside the graph. Causal mask input for 2 tokens or
// more. d_model is Dd. Learned positions only: n_rot is not applied here.
// 8192 nodes.
DecoderGraph build_decoder_prefill_graph(ggml_context* ctx, const DecoderView& view, const DecoderParams& params,
                                         int32_t d_model, int32_t n_tokens, int32_t T_enc, bool flash);

// n_tokens new tokens at positions n_past .. n_past + n_tokens - 1: writes
// their self keys and values into the cache and attends the cache rows
// 0 .. n_past + n_tokens - 1 and the T_enc cross rows. The caller fills
// causal_mask (0 or a large negative value). argmax_only ends in the argmax
// of the last token's raw logits; otherwise the logits are the log-softmax
// scores (raw when params.log_softmax is false). 8192 nodes.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const DecoderView& view, const DecoderParams& params,
                                    const KvCache& cache, int32_t n_tokens, int32_t n_past, int32_t T_enc,
                                    bool argmax_only, bool flash);

// Cross attention of x [Dd, n] over the cached rows 0 .. T_enc - 1 of layer
// `layer`, without a mask; with an F16 mask [t_enc, n] over all the cache's
// t_enc rows. Null after an error log when the sizes do not fit the cache.
ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* x, const KvCache& cache, ggml_tensor* Wq,
                              ggml_tensor* bq, ggml_tensor* Wo, ggml_tensor* bo, int32_t Hd, int32_t Dd,
                              int32_t layer, int32_t T_enc, bool flash, const char* family = "decoder",
                              int32_t head_pad_multiple = 0, ggml_tensor* mask = nullptr);

// One token over a fixed window of max_n_kv self rows: built once, then
// recomputed with new inputs; ggml_set_rows writes row kv_idx. 8192 nodes.
StepGraph build_step_graph(ggml_context* ctx, const DecoderView& view, const DecoderParams& params,
                           const KvCache& cache, int32_t max_n_kv, int32_t T_enc, bool flash);

// Batched cache only: the encoder outputs [De, T_enc_max, B] (zero padded)
// into every sequence's cross rows. 8192 nodes.
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const DecoderView& view, const DecoderParams& params,
                                          const KvCache& cache, int32_t T_enc_max, int32_t B);

// One token for each of B sequences of a batched cache, each at its own
// kv_idx row, masked per sequence; fused attention only. 16384 nodes.
BatchStepGraph build_step_graph_batched(ggml_context* ctx, const DecoderView& view, const DecoderParams& params,
                                        const KvCache& cache, int32_t n_kv, int32_t T_enc_max, int32_t B, bool flash);

}  // namespace transcribe::attn_decoder
