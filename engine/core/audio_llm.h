// Run pieces shared by the audio-LLM families (an audio encoder whose output
// replaces placeholder tokens of a decoder-only language model's prompt):
// the context limit and key/value cache sizing, the audio splice of the
// prefill graph, the host argmax and the greedy one-token step loop.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/blocks/causal_lm.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::audio_llm {

// The positions a run may use: the session's n_ctx when 0 < n_ctx <
// max_positions, else max_positions.
int32_t context_limit(int32_t session_n_ctx, int32_t max_positions);

// The smallest power of two from 1024 that is at least `need`.
int32_t kv_span(int32_t need);

// kv_span(need) capped at `limit`: the cache size a run asks for.
int32_t kv_target(int32_t need, int32_t limit);

// Makes `cache` hold at least `target` positions: a cache that large is
// reused with its buffer cleared to zero (true in *reused), otherwise it is
// replaced by one of exactly `target` positions. A cache never shrinks.
// False when the new cache cannot be allocated (the cache is then empty).
bool ensure_kv(causal_lm::KvCache& cache, ggml_backend_t backend, int32_t target, int32_t n_head_kv,
               int32_t head_dim, int32_t n_layer, ggml_type type, bool* reused = nullptr);

// The prefill input: the first prefix_len columns of the token embeddings
// emb [d, T_prompt], then audio [d, T_audio], then the last suffix_len
// columns of emb. The placeholders' embeddings in between are dropped.
// Null when the lengths do not add up to T_prompt or the widths differ.
ggml_tensor* splice_audio(ggml_context* ctx, ggml_tensor* emb, ggml_tensor* audio, int prefix_len, int suffix_len);

// Index of the first maximum of n values (a later value wins only when it
// is strictly greater); -1 for n < 1.
int32_t argmax_first(const float* values, int64_t n);

// The one-token step graph's tensors.
struct StepIO {
    ggml_tensor* token = nullptr;     // I32 [1], input
    ggml_tensor* position = nullptr;  // I32 [1], input
    ggml_tensor* kv_idx = nullptr;    // I64 [1], input: the cache row written
    ggml_tensor* mask = nullptr;      // F16 [n_kv, 1], input
    ggml_tensor* argmax = nullptr;    // I32 [1], output
    ggml_cgraph* graph = nullptr;
};

// When the loop stops.
struct StopRule {
    std::function<bool(int32_t id)> is_stop;  // an end id: the loop stops after appending it
    int max_tokens = 256;  // generated tokens, the prefill's first token included
    std::function<bool()> abort;  // asked before each step: true ends the loop with 13
    std::function<void(int position)> after_step;  // each step's input position, after its compute
};

struct StepTimes {
    int32_t steps = 0;
    int64_t tensor_set_us = 0;  // each step's start to its compute
    int64_t compute_us = 0;
    int64_t tensor_get_us = 0;  // each compute's end to the step's end
};

// Greedy decoding after a prefill of T_prompt tokens whose choice is the
// last id of `ids` (not empty). While that id is no end id, a step runs
// unless `ids` holds max_tokens ids or the position (T_prompt + steps so
// far) reached max(n_kv, T_prompt): it feeds the last id at its position
// and cache row, with the mask opening rows 0 .. position, computes and
// appends the argmax. 0, 1 for arguments that do not fit, 13 when the
// rule's abort answers true, or 4 after
// "<family> step: graph compute failed (%d)".
transcribe_status run_step_loop(ggml_backend_sched_t sched, const StepIO& io, int n_kv, int T_prompt,
                                const StopRule& rule, std::vector<int32_t>& ids, StepTimes* times,
                                const char* family);

}  // namespace transcribe::audio_llm
