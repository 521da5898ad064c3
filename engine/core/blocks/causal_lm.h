// The decoder-only transformer layer of the audio-LLM families: a
// self-attention key/value cache (single-sequence and batched layouts), five
// graph builders for one layer, the packing of separate gate and up
// projections into one weight, and the batched greedy step loop.
//
// Shapes are ggml order [ne0, ne1, ...]. Activations are [n_embd, n_tokens]
// (batched [n_embd, n_tokens, n_batch] or [n_embd, n_batch]). H = query
// heads, H_kv = key/value heads, hd = head size, n_embd_kv = H_kv * hd.
// The layer: RMS norm, grouped-query attention with optional per-head q/k
// RMS norms and NEOX rotary positions, SwiGLU feed-forward; no biases. Two
// optional scalars give the scaled variants: the attention score scale and
// a multiplier on both residual branches.
// Builders add nodes to the caller's context and graph and own nothing; the
// cache writes are expanded into the caller's graph, so one compute attends
// and fills the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

struct transcribe_session;

namespace transcribe::causal_lm {

// k and v each hold, for layer l, sequence s, position p, KV head h, element
// e, the value at (((l * n_seq + s) * n_ctx + p) * H_kv + h) * hd + e
// (n_seq 1: ((l * n_ctx + p) * H_kv + h) * hd + e). Owns ctx and buf.
struct KvCache {
    ggml_tensor* k = nullptr;  // "kv_self_k" (batched: "kv_self_k_batched")
    ggml_tensor* v = nullptr;  // "kv_self_v" (batched: "kv_self_v_batched")
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    int32_t n_ctx = 0;  // positions per layer and sequence
    int32_t pos0 = 0;   // two position fields of the owning family
    int32_t pos1 = 0;
    int32_t n_seq = 0;  // 1 for a single-sequence cache

    KvCache() = default;
    ~KvCache() { free(); }
    KvCache(const KvCache&) = delete;
    KvCache& operator=(const KvCache&) = delete;
    KvCache(KvCache&& other) noexcept;
    KvCache& operator=(KvCache&& other) noexcept;

    // Frees buffer and context; zeroes pos0, pos1 and the tensor pointers.
    // Safe on an empty cache.
    void free();
};

// Weights of one layer. q_norm, k_norm and ffn_in_scale may be null; the
// feed-forward input is ffn_gate_up, or ffn_gate and ffn_up when that is null.
struct BlockView {
    ggml_tensor* attn_norm = nullptr;    // [n_embd]
    ggml_tensor* ffn_norm = nullptr;     // [n_embd]
    ggml_tensor* wq = nullptr;           // [n_embd, H * hd]
    ggml_tensor* wk = nullptr;           // [n_embd, n_embd_kv]
    ggml_tensor* wv = nullptr;           // [n_embd, n_embd_kv]
    ggml_tensor* wo = nullptr;           // [H * hd, n_embd]
    ggml_tensor* q_norm = nullptr;       // [hd]
    ggml_tensor* k_norm = nullptr;       // [hd]
    ggml_tensor* ffn_gate_up = nullptr;  // [n_embd, 2 * n_ff]: gate rows, then up rows
    ggml_tensor* ffn_down = nullptr;     // [n_ff, n_embd]
    ggml_tensor* ffn_in_scale = nullptr; // [n_embd], multiplies the normalised FFN input
    ggml_tensor* ffn_gate = nullptr;     // [n_embd, n_ff], with ffn_up in place of ffn_gate_up
    ggml_tensor* ffn_up = nullptr;       // [n_embd, n_ff]
};

struct BlockParams {
    int32_t n_head = 0;
    int32_t n_head_kv = 0;        // H is a multiple of it
    int32_t head_dim = 0;
    int32_t rope_n_ctx_orig = 0;  // the rotary operation's training-context argument
    float rms_eps = 1e-6f;
    float rope_theta = 10000.0f;
    float attn_scale = 0.0f;      // attention score scale; 0 or less: 1/sqrt(head_dim)
    float residual_scale = 1.0f;  // multiplies the attention and FFN branches before each residual add
};

// Prefill options. The layer's cache block is kv_n_seq * layer + kv_seq:
// 1 and 0 for a single-sequence cache; the batch size and the sequence for
// prefilling one sequence of a batched cache.
struct BlockOpts {
    uint8_t flash = 0;      // fused attention
    uint8_t last_only = 0;  // keep only the last token's row after attention
    int32_t kv_seq = 0;
    int32_t kv_n_seq = 1;
};

struct GateUpEntry {
    ggml_tensor* gate = nullptr;  // [n_embd, n_ff]
    ggml_tensor* up = nullptr;    // [n_embd, n_ff], same type as gate
    ggml_tensor** out = nullptr;  // receives the packed [n_embd, 2 * n_ff] tensor
};

// Owner of the packed tensors.
struct PackedGateUpHandles {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;

    PackedGateUpHandles() = default;
    ~PackedGateUpHandles() { free(); }
    PackedGateUpHandles(const PackedGateUpHandles&) = delete;
    PackedGateUpHandles& operator=(const PackedGateUpHandles&) = delete;

    // Safe on an empty record.
    void free();
};

// Allocates k and v of n_ctx * n_head_kv * head_dim * n_layer elements on
// the backend, cleared to zero; type F32 or F16. False with an error log.
// Whatever the cache held before is freed first.
bool kv_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
             int32_t n_layer, ggml_type type);
// The same for n_seq sequences; n_seq <= 1 is a plain kv_init.
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
                     int32_t n_layer, int32_t n_seq, ggml_type type);

// NEOX rotary positions over the first n_dims values of every head of
// t [hd, heads, n, ...], one I32 position per ne2 entry; no YaRN
// extrapolation. Shared by the decoder layers and rotary encoders.
ggml_tensor* rope_neox(ggml_context* ctx, ggml_tensor* t, ggml_tensor* positions, int n_dims, int n_ctx_orig,
                       float theta);

// Load-time check of one layer, so that a malformed model gives status 4
// ("<family> decoder: layer <n> ...") instead of an assertion in a builder:
// positive head counts and size, H a multiple of H_kv, every view shape.
transcribe_status check_block(const BlockView& view, const BlockParams& params, int64_t n_embd, int64_t n_ff,
                              int layer, const char* family);

// The builders below return null after an error log when an argument does
// not fit the cache or the layer (token counts, n_kv, positions, row
// indices, mask, cache block). Positions are I32, one per token (per row in
// batched graphs); row indices I64 name the cache positions written; the
// mask is the caller's additive mask [n_kv, n_queries] (F16 for flash).

// Prompt of T tokens written at positions 0 .. T-1 of the cache block;
// x [n_embd, T], mask [T, T] -> [n_embd, T] ([n_embd, 1] with last_only).
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockView& view,
                           const BlockParams& params, const KvCache& cache, int layer, int T, ggml_tensor* kq_mask,
                           ggml_tensor* positions, BlockOpts opts);

// T tokens attending to each other with no cache: x [n_embd, T], the
// additive mask [T, T] (null: every token sees every token, both ways)
// -> [n_embd, T]. Nothing is expanded into the graph.
ggml_tensor* block_uncached(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockView& view,
                            const BlockParams& params, int T, ggml_tensor* kq_mask, ggml_tensor* positions);

// One token written at row_index [1], attending positions 0 .. n_kv-1;
// x [n_embd, 1], mask [n_kv, 1] -> [n_embd, 1].
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockView& view,
                        const BlockParams& params, const KvCache& cache, int layer, int n_kv, ggml_tensor* kq_mask,
                        ggml_tensor* positions, ggml_tensor* row_index, bool flash);

// t tokens at once: x [n_embd, t], mask [n_kv, t], row_index [t] -> [n_embd, t].
ggml_tensor* block_step_n(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockView& view,
                          const BlockParams& params, const KvCache& cache, int layer, int t, int n_kv,
                          ggml_tensor* kq_mask, ggml_tensor* positions, ggml_tensor* row_index, bool flash);

// One token for each of B sequences of a batched cache: x [n_embd, B],
// positions [B], row_index [B], mask [n_kv, B] (one row per sequence)
// -> [n_embd, B]. Flash only.
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockView& view,
                                const BlockParams& params, const KvCache& cache, int layer, int n_kv, int B,
                                ggml_tensor* kq_mask, ggml_tensor* positions, ggml_tensor* row_index, bool flash);

// T right-padded tokens for each of B sequences: x [n_embd, T, B], row_index
// [T, B], positions [T] (shared) or [T * B] (per sequence), mask [T, T]
// (shared) or [T, T, 1, B] -> [n_embd, T, B]. Flash only.
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const BlockView& view,
                                   const BlockParams& params, const KvCache& cache, int layer, int T, int B,
                                   ggml_tensor* kq_mask, ggml_tensor* positions, ggml_tensor* row_index, bool flash);

// Packs each entry's gate and up weights into one [n_embd, 2 * n_ff] tensor
// of the gate's type (gate rows, then up rows) in a weights buffer on the
// backend, stored through entry.out. False after an error log starting with
// `name`; the caller then frees the handles.
bool pack_gate_up(ggml_backend_t backend, int32_t n_embd, int32_t n_ff, const std::vector<GateUpEntry>& entries,
                  PackedGateUpHandles& handles, const char* name);
// The same with the weights buffer of `buft` (null: the backend's own), e.g.
// the CPU back end's repacked type, which lays the weights out for its
// fastest product kernel on upload (each packed weight is then written in
// one piece).
bool pack_gate_up(ggml_backend_t backend, int32_t n_embd, int32_t n_ff, const std::vector<GateUpEntry>& entries,
                  PackedGateUpHandles& handles, const char* name, ggml_backend_buffer_type_t buft);

// ---- batched greedy step loop ----

// The batched step graph's tensors (built from block_step_batched with the
// argmax of every row inside the graph).
struct StepBatchedIO {
    ggml_tensor* tokens = nullptr;     // I32 [B], input
    ggml_tensor* positions = nullptr;  // I32 [B], input
    ggml_tensor* rows = nullptr;       // I64 [B], input: the cache row each sequence writes
    ggml_tensor* kq_mask = nullptr;    // F16 [n_kv, B], input: one mask row per sequence
    ggml_tensor* next_ids = nullptr;   // I32 [B], output: the chosen token of each row
    ggml_cgraph* graph = nullptr;
};

// The prefilled starting point.
struct StepBatchedState {
    std::vector<uint8_t> active;       // the row holds a real sequence
    std::vector<int32_t> last_tokens;  // each row's most recent token, the first step's input
    std::vector<int32_t> n_past;       // each row's next position
};

struct StepLoopStats {
    int32_t steps = 0;    // graph computes run
    int64_t time_us = 0;  // wall time of the loop
};

// Greedy decoding of B rows until each stops at eos_id, at the window's end
// (its next position would reach n_kv) or after max_new new tokens. Each
// row's new tokens (the end token included) are appended to generated[i]
// (resized to B when shorter). hit_cap[i] is 1 for an active row that
// stopped without the end token. A row that stopped is fed its last inputs
// again, so its cache row is rewritten with the same values.
// 0; 1 bad arguments (tensors that do not fit B and n_kv, short state, a
// start position outside [0, n_kv)); 4 a failed compute; 13 abort.
transcribe_status run_batched_step_loop(transcribe_session& session, ggml_backend_sched_t sched,
                                        const StepBatchedIO& io, int B, int n_kv, int32_t eos_id, int max_new,
                                        const StepBatchedState& state, std::vector<std::vector<int32_t>>& generated,
                                        StepLoopStats* stats, std::vector<uint8_t>* hit_cap);

}  // namespace transcribe::causal_lm
