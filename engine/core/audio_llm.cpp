/*
 * Prepares and drives greedy decoding for a language model whose prompt contains audio. The sizing
 * helpers turn the positions a run needs into a cache length, ensure_kv supplies a cleared cache
 * of that length, and splice_audio builds the prompt embeddings for the prefill graph. The prefill
 * must have been computed, and its chosen token stored in `ids`, before run_step_loop starts,
 * because the loop feeds that token first and relies on the cache rows below T_prompt. Caches,
 * graphs and ids belong to the caller; nothing is kept here between calls.
 */
#include "core/audio_llm.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/audio_llm_session.h"
#include "core/family.h"
#include "core/log.h"

namespace transcribe::audio_llm {

int32_t context_limit(int32_t session_n_ctx, int32_t max_positions) {
    return session_n_ctx > 0 && session_n_ctx < max_positions ? session_n_ctx : max_positions;
}

int32_t kv_span(int32_t need) {
    // Doubles in 64 bits because the next power may not fit an int32: a need of 1500000000 reaches
    // 2147483648 and is then capped at 2147483647.
    int64_t p = 1024;
    while (p < need) p *= 2;
    return static_cast<int32_t>(std::min<int64_t>(p, std::numeric_limits<int32_t>::max()));
}

// A need of 1500 under a limit of 1800 spans 2048 and is cut to 1800. A need above the limit also
// returns the limit, so the caller has to compare the two itself.
int32_t kv_target(int32_t need, int32_t limit) { return std::min(kv_span(need), limit); }

bool ensure_kv(causal_lm::KvCache& cache, ggml_backend_t backend, int32_t target, int32_t n_head_kv,
               int32_t head_dim, int32_t n_layer, ggml_type type, bool* reused) {
    if (reused != nullptr) *reused = false;
    // Only the length is compared, so one cache must stay with one decoder shape and type.
    if (cache.k != nullptr && cache.buf != nullptr && cache.n_ctx >= target) {
        ggml_backend_buffer_clear(cache.buf, 0);
        if (reused != nullptr) *reused = true;
        return true;
    }
    // The old buffer is released before the new one is requested, so both are never held together.
    cache.free();
    return causal_lm::kv_init(cache, backend, target, n_head_kv, head_dim, n_layer, type);
}

ggml_tensor* splice_audio(ggml_context* ctx, ggml_tensor* emb, ggml_tensor* audio, int prefix_len, int suffix_len) {
    if (ctx == nullptr || emb == nullptr || audio == nullptr || prefix_len < 0 || suffix_len < 0 ||
        emb->ne[0] != audio->ne[0] || prefix_len + audio->ne[1] + suffix_len != emb->ne[1]) {
        return nullptr;
    }
    const int64_t d = emb->ne[0], T = emb->ne[1];
    ggml_tensor* x = audio;
    // Empty parts are skipped, so no zero-width view is created.
    if (prefix_len > 0) {
        ggml_tensor* head = ggml_view_2d(ctx, emb, d, prefix_len, emb->nb[1], 0);
        x = ggml_concat(ctx, head, x, 1);
    }
    if (suffix_len > 0) {
        // The offset is in bytes: with T = 100 and a suffix of 10, the view starts at column 90,
        // that is 90 * nb[1].
        ggml_tensor* tail =
            ggml_view_2d(ctx, emb, d, suffix_len, emb->nb[1], static_cast<size_t>(T - suffix_len) * emb->nb[1]);
        x = ggml_concat(ctx, x, tail, 1);
    }
    return x;
}

int32_t argmax_first(const float* values, int64_t n) {
    if (values == nullptr || n < 1) return -1;
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i) {
        if (values[i] > values[best]) best = i;
    }
    return static_cast<int32_t>(best);
}

namespace {

bool is_input(const ggml_tensor* t, ggml_type type, int64_t n) {
    return t != nullptr && t->type == type && ggml_nelements(t) == n;
}

}  // namespace

transcribe_status run_step_loop(ggml_backend_sched_t sched, const StepIO& io, int n_kv, int T_prompt,
                                const StopRule& rule, std::vector<int32_t>& ids, StepTimes* times,
                                const char* family) {
    if (sched == nullptr || io.graph == nullptr || n_kv < 1 || T_prompt < 0 || ids.empty() ||
        !is_input(io.token, GGML_TYPE_I32, 1) || !is_input(io.position, GGML_TYPE_I32, 1) ||
        !is_input(io.kv_idx, GGML_TYPE_I64, 1) || !is_input(io.mask, GGML_TYPE_F16, n_kv) ||
        !is_input(io.argmax, GGML_TYPE_I32, 1)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: step loop arguments do not fit (n_kv=%d)", family, n_kv);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), closed);
    // Cache rows bound the loop: T_prompt = 100 with n_kv = 103 allows steps at 100, 101 and 102,
    // while a prompt that already fills the cache allows none.
    const int end = std::max(n_kv, T_prompt);
    int position = T_prompt;
    StepTimes local;
    auto stops = [&](int32_t id) { return rule.is_stop && rule.is_stop(id); };
    while (!stops(ids.back())) {
        if (static_cast<int>(ids.size()) >= rule.max_tokens || position >= end) break;
        if (rule.abort && rule.abort()) return TRANSCRIBE_ERR_ABORTED;
        const int64_t t0 = steady_now_us();
        // The mask vector persists across steps, so the first step opens the prompt's rows plus
        // its own and each later step adds a single row.
        if (position == T_prompt) {
            std::fill(mask.begin(), mask.begin() + std::min(n_kv, T_prompt + 1), open);
        } else if (position < n_kv) {
            mask[static_cast<size_t>(position)] = open;
        }
        const int32_t token = ids.back();
        const int32_t pos = position;
        const int64_t row = position;
        ggml_backend_tensor_set(io.token, &token, 0, sizeof(token));
        ggml_backend_tensor_set(io.position, &pos, 0, sizeof(pos));
        ggml_backend_tensor_set(io.kv_idx, &row, 0, sizeof(row));
        ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const int64_t t1 = steady_now_us();
        const ggml_status status = ggml_backend_sched_graph_compute(sched, io.graph);
        const int64_t t2 = steady_now_us();
        if (status != GGML_STATUS_SUCCESS) {
            // The caller's text is used as a format string and receives the status as its one int
            // argument.
            if (rule.compute_failed != nullptr) {
                log_msg(TRANSCRIBE_LOG_ERROR, rule.compute_failed, static_cast<int>(status));
            } else {
                log_msg(TRANSCRIBE_LOG_ERROR, "%s step: graph compute failed (%d)", family, static_cast<int>(status));
            }
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (rule.after_step) rule.after_step(position);
        int32_t next = 0;
        ggml_backend_tensor_get(io.argmax, &next, 0, sizeof(next));
        // Appended before the loop condition looks at it, so an end id stays in `ids`.
        ids.push_back(next);
        ++position;
        local.steps += 1;
        local.tensor_set_us += t1 - t0;
        local.compute_us += t2 - t1;
        local.tensor_get_us += steady_now_us() - t2;
    }
    if (times != nullptr) *times = local;
    return TRANSCRIBE_OK;
}

transcribe_status init_session_kv(causal_lm::KvCache& kv, ggml_backend_t backend, int32_t n_kv, int32_t n_head_kv,
                                  int32_t head_dim, int32_t n_layer, ggml_type type, const char* family) {
    if (causal_lm::kv_init(kv, backend, n_kv, n_head_kv, head_dim, n_layer, type)) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR,
            "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
            "\xE2\x80\x94 out of memory.",
            family, n_kv, n_head_kv, head_dim, n_layer);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

}  // namespace transcribe::audio_llm
