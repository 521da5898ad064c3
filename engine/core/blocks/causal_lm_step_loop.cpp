/*
 * Runs greedy decoding for a batch of sequences by computing one prepared step graph again and
 * again, each compute giving one token per row. The arguments are checked once, then host-side
 * copies of the four graph inputs are kept, uploaded in full before each compute and advanced from
 * the ids read back. Rows finish at different times, but the graph has a fixed width B, so
 * finished rows go on being fed and their results are ignored. The loop ends when no row is live,
 * on an abort request or on a failed compute. The cache must already hold each active row's
 * prompt.
 */
#include <algorithm>
#include <chrono>
#include <limits>

#include "core/blocks/causal_lm.h"
#include "core/log.h"
#include "core/model.h"

namespace transcribe::causal_lm {

namespace {

// Counts elements rather than comparing shapes, so [B] and [1, B] both pass. Contiguity matters
// because the loop copies plain host arrays over the whole tensor from offset 0.
bool is_vector_of(const ggml_tensor* t, ggml_type type, int64_t n) {
    return t != nullptr && t->type == type && ggml_nelements(t) == n && ggml_is_contiguous(t);
}

// Everything the loop uploads or reads must fit B and n_kv, since a
// mismatched upload is an assertion of the tensor library.
bool check_loop_args(ggml_backend_sched_t sched, const StepBatchedIO& io, int B, int n_kv,
                     const StepBatchedState& state) {
    const char* what = nullptr;
    if (sched == nullptr || io.graph == nullptr || B < 1 || n_kv < 1) {
        what = "scheduler, graph, B and n_kv";
    } else if (!is_vector_of(io.tokens, GGML_TYPE_I32, B) || !is_vector_of(io.positions, GGML_TYPE_I32, B) ||
               !is_vector_of(io.rows, GGML_TYPE_I64, B) || !is_vector_of(io.next_ids, GGML_TYPE_I32, B)) {
        what = "tokens, positions, rows and next_ids (I32, I32, I64, I32 of B entries)";
    } else if (!is_vector_of(io.kq_mask, GGML_TYPE_F16, static_cast<int64_t>(n_kv) * B) ||
               io.kq_mask->ne[0] != n_kv) {
        what = "kq_mask (F16 [n_kv, B])";
    } else if (state.active.size() < static_cast<size_t>(B) || state.last_tokens.size() < static_cast<size_t>(B) ||
               state.n_past.size() < static_cast<size_t>(B)) {
        what = "state (B rows)";
    }
    if (what != nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm step loop: %s do not fit (B=%d n_kv=%d)", what, B, n_kv);
        return false;
    }
    // Every row is written to its cache row, active or not.
    for (int i = 0; i < B; ++i) {
        const int32_t p = state.n_past[static_cast<size_t>(i)];
        if (p < 0 || p >= n_kv) {
            log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm step loop: row %d starts at position %d outside [0, n_kv=%d)", i,
                    p, n_kv);
            return false;
        }
    }
    return true;
}

}  // namespace

transcribe_status run_batched_step_loop(transcribe_session& session, ggml_backend_sched_t sched,
                                        const StepBatchedIO& io, int B, int n_kv, int32_t eos_id, int max_new,
                                        const StepBatchedState& state, std::vector<std::vector<int32_t>>& generated,
                                        StepLoopStats* stats, std::vector<uint8_t>* hit_cap) {
    // On this exit neither generated, stats nor hit_cap has been touched.
    if (!check_loop_args(sched, io, B, n_kv, state)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const size_t rows = static_cast<size_t>(B);
    if (generated.size() < rows) generated.resize(rows);

    // The inputs each row is fed; a row that stopped keeps its last ones.
    std::vector<int32_t> tokens(state.last_tokens.begin(), state.last_tokens.begin() + B);
    std::vector<int32_t> positions(state.n_past.begin(), state.n_past.begin() + B);
    // Starts as the input token, so a row whose prefill already chose eos_id ends with hit_cap 0
    // although it generates nothing here.
    std::vector<int32_t> last = tokens;
    std::vector<int32_t> n_new(rows, 0);
    // Rows begin as done; only an active row whose first token is not the end token is opened
    // below. An inactive row therefore never appends to generated.
    std::vector<uint8_t> done(rows, 1);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(rows * static_cast<size_t>(n_kv),
                                  ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    for (size_t i = 0; i < rows; ++i) {
        if (state.active[i] == 0) continue;
        done[i] = tokens[i] == eos_id;
        // The slot about to be written must be visible as well, hence the + 1: with n_past 5,
        // columns 0 to 5 are opened, five for the past and one for the token itself.
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(i * n_kv), positions[i] + 1, open);
    }

    const auto start = std::chrono::steady_clock::now();
    int32_t steps = 0;
    auto finish = [&](transcribe_status status) {
        if (stats != nullptr) {
            stats->steps = steps;
            stats->time_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                   start)
                                 .count();
        }
        return status;
    };

    std::vector<int64_t> cache_rows(rows);
    std::vector<int32_t> next(rows);
    while (true) {
        // Polled before each compute, so an abort takes effect between steps; tokens appended so
        // far stay in generated.
        if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
            session.aborted = 1;
            return finish(TRANSCRIBE_ERR_ABORTED);
        }
        // A token's cache row equals its position; the copy only widens it to the I64 the graph
        // expects.
        std::copy(positions.begin(), positions.end(), cache_rows.begin());
        ggml_backend_tensor_set(io.tokens, tokens.data(), 0, rows * sizeof(int32_t));
        ggml_backend_tensor_set(io.positions, positions.data(), 0, rows * sizeof(int32_t));
        ggml_backend_tensor_set(io.rows, cache_rows.data(), 0, rows * sizeof(int64_t));
        ggml_backend_tensor_set(io.kq_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (ggml_backend_sched_graph_compute(sched, io.graph) != GGML_STATUS_SUCCESS) {
            return finish(TRANSCRIBE_ERR_GGUF_LOAD);
        }
        ggml_backend_tensor_get(io.next_ids, next.data(), 0, rows * sizeof(int32_t));
        ++steps;

        bool all_done = true;
        for (size_t i = 0; i < rows; ++i) {
            if (done[i]) continue;
            const int32_t t = next[i];
            generated[i].push_back(t);
            last[i] = t;
            ++n_new[i];
            const int32_t p = positions[i];
            // The token just chosen is kept in any case; this decides whether it is also fed back.
            // With n_kv 8, a row at p = 6 goes on to position 7, while at p = 7 the next position
            // would be 8 and the row stops.
            if (t != eos_id && p + 1 < n_kv && n_new[i] < max_new) {
                tokens[i] = t;
                positions[i] = p + 1;
                // One new column per step is enough, since the earlier ones stay open from
                // previous steps.
                mask[i * static_cast<size_t>(n_kv) + static_cast<size_t>(p + 1)] = open;
                all_done = false;
            } else {
                done[i] = 1;
            }
        }
        if (all_done) break;
    }

    if (hit_cap != nullptr) {
        hit_cap->assign(rows, 0);
        // Looks at the last token, not at the reason for stopping: an end token that arrives
        // exactly on the max_new-th step counts as a normal end.
        for (size_t i = 0; i < rows; ++i) (*hit_cap)[i] = state.active[i] != 0 && last[i] != eos_id;
    }
    return finish(TRANSCRIBE_OK);
}

}  // namespace transcribe::causal_lm
