// The positions a run may use and the key/value caches sized for them.
#pragma once

#include <cstdint>

#include "core/audio_llm/decoder.h"
#include "core/audio_llm/texts.h"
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

// The key/value cache type of a session precision: F32 for 1, else F16.
ggml_type kv_cache_type(int32_t precision);

// Makes `cache` hold at least `target` positions: a cache that large is
// reused with its buffer cleared to zero (true in *reused), otherwise it is
// replaced by one of exactly `target` positions. A cache never shrinks.
// False when the new cache cannot be allocated (the cache is then empty).
bool ensure_kv(causal_lm::KvCache& cache, ggml_backend_t backend, int32_t target, int32_t n_head_kv,
               int32_t head_dim, int32_t n_layer, ggml_type type, bool* reused = nullptr);

// ensure_kv for a run over `shape`'s decoder: 0, or 7 after `failed`
// (target, kv heads, head dim, layers).
transcribe_status ensure_run_kv(causal_lm::KvCache& cache, ggml_backend_t backend, const DecoderShape& shape,
                                int32_t target, ggml_type type, const Text<Arg::i, Arg::i, Arg::i, Arg::i>& failed);

}  // namespace transcribe::audio_llm
