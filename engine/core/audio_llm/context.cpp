/*
 * Works out how many positions a run may use and keeps a key/value cache large enough for them.
 * The limit caps a power-of-two size, and the cache is replaced only when it is missing or too
 * small for that size. Rounding up lets runs of similar length share one allocation.
 */
#include "core/audio_llm/context.h"

#include <algorithm>
#include <limits>

namespace transcribe::audio_llm {

int32_t context_limit(int32_t session_n_ctx, int32_t max_positions) {
    return session_n_ctx > 0 && session_n_ctx < max_positions ? session_n_ctx : max_positions;
}

int32_t kv_span(int32_t need) {
    // Doubling in 64 bits cannot overflow for a 32-bit need: 1500 gives 2048, and a need above
    // 2^30 reaches 2^31, which the return clamps to INT32_MAX.
    int64_t p = 1024;
    while (p < need) p *= 2;
    return static_cast<int32_t>(std::min<int64_t>(p, std::numeric_limits<int32_t>::max()));
}

int32_t kv_target(int32_t need, int32_t limit) { return std::min(kv_span(need), limit); }

ggml_type kv_cache_type(int32_t precision) { return precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

bool ensure_kv(causal_lm::KvCache& cache, ggml_backend_t backend, int32_t target, int32_t n_head_kv,
               int32_t head_dim, int32_t n_layer, ggml_type type, bool* reused) {
    if (reused != nullptr) *reused = false;
    if (cache.k != nullptr && cache.buf != nullptr && cache.n_ctx >= target) {
        ggml_backend_buffer_clear(cache.buf, 0);
        if (reused != nullptr) *reused = true;
        return true;
    }
    // The old buffer goes before the new one is allocated, so both need not fit in memory at once.
    cache.free();
    return causal_lm::kv_init(cache, backend, target, n_head_kv, head_dim, n_layer, type);
}

transcribe_status ensure_run_kv(causal_lm::KvCache& cache, ggml_backend_t backend, const DecoderShape& shape,
                                int32_t target, ggml_type type, const Text<Arg::i, Arg::i, Arg::i, Arg::i>& failed) {
    if (ensure_kv(cache, backend, target, shape.n_kv_heads, shape.head_dim, shape.n_layers, type)) {
        return TRANSCRIBE_OK;
    }
    log_text(TRANSCRIBE_LOG_ERROR, failed, int(target), int(shape.n_kv_heads), int(shape.head_dim),
             int(shape.n_layers));
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

}  // namespace transcribe::audio_llm
