/*
 * Shared pieces of a batch run: spreading work over threads, padding features and length masks,
 * decoding items one after another, and greedy decoding of a whole batch in lockstep. The two item
 * loops poll for an abort, clear the session's result, decode, then capture what the session holds
 * into session.results. In the lockstep decoder, run_batched_encdec_step_loop keeps the tokens and
 * finished flags, while StepLoop keeps the graph, its window and the host copy of the mask. That
 * mask opens one position a step, so positions must run upward from 0 without gaps.
 */
#include "core/batching.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/backend.h"
#include "core/log.h"

namespace transcribe {

namespace {

// Starts with every value at `outside` and overwrites the head of each row. With padded_len 4 and
// lengths {2, 9}, row 0 gets two inside values and row 1, clamped to 4, gets four; a row without a
// length counts as 0 and stays outside throughout.
void fill_length_mask(ggml_tensor* mask, const std::vector<int32_t>& lengths, int padded_len, int batch, float inside,
                      float outside) {
    if (mask == nullptr || padded_len < 1 || batch < 1) return;
    std::vector<float> rows(static_cast<size_t>(batch) * static_cast<size_t>(padded_len), outside);
    for (int b = 0; b < batch; ++b) {
        const int length = b < static_cast<int>(lengths.size()) ? std::clamp(lengths[b], 0, padded_len) : 0;
        std::fill_n(rows.begin() + static_cast<ptrdiff_t>(b) * padded_len, length, inside);
    }
    // The byte count is capped by the tensor's own size, so a tensor smaller than batch x
    // padded_len is not written past its end.
    ggml_backend_tensor_set(mask, rows.data(), 0, std::min(ggml_nbytes(mask), rows.size() * sizeof(float)));
}

}  // namespace

// Workers draw indices from one shared counter, so a slow item does not hold up the rest, and the
// order of calls is not fixed. A false result or an exception does not stop the remaining indices.
// With n = 5 and max_threads = 8, four threads are started and the caller is the fifth.
bool parallel_for_all(int n, int max_threads, const std::function<bool(int)>& fn) {
    if (n <= 0) return true;
    if (max_threads <= 0) max_threads = hardware_threads();
    const int n_threads = std::min(max_threads, n);

    std::atomic<int> next_index{0};
    std::atomic<bool> all_ok{true};
    std::mutex error_mutex;
    std::exception_ptr first_error;
    auto worker = [&] {
        for (int i = next_index.fetch_add(1); i < n; i = next_index.fetch_add(1)) {
            // An exception leaving a std::thread's function would end the process, so it is caught
            // here; the first one is kept and rethrown on the calling thread.
            try {
                if (!fn(i)) all_ok.store(false);
            } catch (...) {
                all_ok.store(false);
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!first_error) first_error = std::current_exception();
            }
        }
    };
    std::vector<std::thread> threads;
    // Reserved before a thread starts: emplace_back then never has to grow the vector, and a
    // failed growth would destroy joinable threads, which terminates the process.
    threads.reserve(static_cast<size_t>(n_threads - 1));
    for (int t = 1; t < n_threads; ++t) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // fewer threads; the ones running take every index
        }
    }
    // The caller works too, so each index is still run when no thread could be started.
    worker();
    // The joins come before first_error is read without its lock, and before the locals the
    // workers hold by reference go away.
    for (std::thread& thread : threads) thread.join();
    if (first_error) std::rethrow_exception(first_error);
    return all_ok.load();
}

// The source rows are lengths[b] apart and the output rows padded_len apart. With 2 channels,
// length 3 and padded_len 4, row 1 of item 1 is read from offset 3 of its item and written at (1 *
// 2 + 1) * 4 = 12.
void pack_pad_channel_major(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                            const std::vector<int32_t>& lengths, int channels, int padded_len) {
    const size_t n_items = features.size();
    const size_t rows = static_cast<size_t>(std::max(channels, 0));
    const size_t width = static_cast<size_t>(std::max(padded_len, 0));
    out.assign(n_items * rows * width, 0.0f);
    for (size_t b = 0; b < n_items && b < lengths.size(); ++b) {
        const size_t length = static_cast<size_t>(std::max(lengths[b], 0));
        const size_t copied = std::min(length, width);
        const std::vector<float>& item = features[b];
        // The row stride stays the full length even when the copy is cut: length 5 and width 3
        // read row 1 from offset 5. Rows that the item is too short to supply remain zero, as do
        // items without a length.
        for (size_t c = 0; c < rows && c * length + copied <= item.size(); ++c) {
            std::copy_n(item.begin() + static_cast<ptrdiff_t>(c * length), copied,
                        out.begin() + static_cast<ptrdiff_t>((b * rows + c) * width));
        }
    }
}

void fill_keypad_mask(ggml_tensor* mask, const std::vector<int32_t>& lengths, int padded_len, int batch) {
    fill_length_mask(mask, lengths, padded_len, batch, 0.0f, -std::numeric_limits<float>::infinity());
}

void fill_valid_frame_mask(ggml_tensor* mask, const std::vector<int32_t>& lengths, int padded_len, int batch) {
    fill_length_mask(mask, lengths, padded_len, batch, 1.0f, 0.0f);
}

transcribe_status decode_batch_slices(transcribe_session& session, int n_items, const float* data, size_t stride,
                                      int64_t encode_us_total, int64_t frontend_us_total,
                                      const std::function<transcribe_status(int, const float*)>& decode_item) {
    // At least 1, so it is a valid divisor. The division drops the remainder: 100 us over 3 items
    // is stored as 33 each.
    const int64_t share = std::max(n_items, 1);
    for (int i = 0; i < n_items; ++i) {
        if (session.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        session.clear_result();
        const float* slice = data != nullptr ? data + static_cast<size_t>(i) * stride : nullptr;
        const transcribe_status status = decode_item(i, slice);
        // A stop asked for inside an item stops the batch.
        if (status == TRANSCRIBE_ERR_ABORTED && session.aborted != 0) return TRANSCRIBE_ERR_ABORTED;
        // Reached after the abort check, so an item cut off by a stop stores nothing and the
        // results hold just the items before it. Other failures are stored with their status and
        // the batch goes on, including an aborted status that comes without the session's flag.
        transcribe_session::ResultSet result = session.capture_result(status);
        result.frontend_us = frontend_us_total / share;
        result.encode_us = encode_us_total / share;
        session.results.push_back(std::move(result));
    }
    return TRANSCRIBE_OK;
}

transcribe_status run_items_one_by_one(transcribe_session& session, const float* const* pcm, const int* n_samples,
                                       int n_items, const std::function<transcribe_status(const float*, int)>& run_one) {
    for (int i = 0; i < n_items; ++i) {
        if (session.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        // Cleared before the arguments are checked; otherwise a rejected item would capture the
        // text of the item before it.
        session.clear_result();
        if (pcm[i] == nullptr || n_samples[i] < 1) {
            session.results.push_back(session.capture_result(TRANSCRIBE_ERR_INVALID_ARGUMENT));
            continue;
        }
        const transcribe_status status = run_one(pcm[i], n_samples[i]);
        if (status == TRANSCRIBE_ERR_ABORTED && session.aborted != 0) return TRANSCRIBE_ERR_ABORTED;
        session.results.push_back(session.capture_result(status));
    }
    return TRANSCRIBE_OK;
}

namespace {

// State of one batched greedy decode.
class StepLoop {
public:
    // step_fn is kept by reference, so the caller's function has to outlive this object.
    StepLoop(ggml_backend_sched_t sched, const EncDecStepFn& step_fn, int window, int kv_capacity, int batch)
        : sched_(sched), step_fn_(step_fn), window_(window), kv_capacity_(kv_capacity), batch_(batch) {}

    // No cache row is written yet, so the mask starts fully closed; step() opens one column at a
    // time.
    bool build() {
        if (!step_fn_(window_, io_)) return false;
        mask_.assign(static_cast<size_t>(batch_) * static_cast<size_t>(window_), kMasked);
        return true;
    }

    // Grows the window (doubling, capped at the capacity) once p reaches it.
    transcribe_status make_room(int p) {
        // Positions count from 0, so a window of 64 has room for 0 to 63 and p = 64 is the first
        // to need growth. With a capacity of 448 the window then goes 64, 128, 256, 448; p = 448
        // is refused.
        if (p < window_) return TRANSCRIBE_OK;
        int window = window_;
        while (window <= p && window < kv_capacity_) window = std::min(window * 2, kv_capacity_);
        if (window <= p) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        std::vector<float> mask(static_cast<size_t>(batch_) * static_cast<size_t>(window), kMasked);
        // The row stride has changed, so the mask is rebuilt rather than extended. Opening columns
        // 0 to p - 1 presumes that the cache still holds those rows, so step_fn must preserve them
        // when it builds the larger graph.
        for (int b = 0; b < batch_; ++b) std::fill_n(mask.begin() + static_cast<ptrdiff_t>(b) * window, p, 0.0f);
        window_ = window;
        mask_ = std::move(mask);
        if (!step_fn_(window_, io_)) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "batched decode: step graph allocation failed — out of memory. Lower "
                    "transcribe_session_params.n_ctx or the batch size.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        return TRANSCRIBE_OK;
    }

    // One step at position p with the given tokens; the argmax lands in next.
    transcribe_status step(int p, const std::vector<int32_t>& tokens, std::vector<int32_t>& next) {
        // The items share one prompt and advance together, so each has the same position and
        // writes the same cache row.
        const std::vector<int32_t> positions(static_cast<size_t>(batch_), p);
        const std::vector<int64_t> rows(static_cast<size_t>(batch_), p);
        // Opened before the upload so that the current token can attend to itself. With a window
        // of 4 and p = 1, items 0 and 1 open entries 1 and 5.
        for (int b = 0; b < batch_; ++b) mask_[static_cast<size_t>(b) * window_ + p] = 0.0f;
        ggml_backend_tensor_set(io_.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
        ggml_backend_tensor_set(io_.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(io_.kv_rows, rows.data(), 0, rows.size() * sizeof(int64_t));
        // A mask that is not F32 is written as F16; 0 and -inf both convert exactly.
        if (io_.mask->type == GGML_TYPE_F32) {
            ggml_backend_tensor_set(io_.mask, mask_.data(), 0, mask_.size() * sizeof(float));
        } else {
            std::vector<ggml_fp16_t> half(mask_.size());
            ggml_fp32_to_fp16_row(mask_.data(), half.data(), static_cast<int64_t>(mask_.size()));
            ggml_backend_tensor_set(io_.mask, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
        }
        if (ggml_backend_sched_graph_compute(sched_, io_.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
        next.resize(static_cast<size_t>(batch_));
        ggml_backend_tensor_get(io_.next_tokens, next.data(), 0, next.size() * sizeof(int32_t));
        return TRANSCRIBE_OK;
    }

private:
    static constexpr float kMasked = -std::numeric_limits<float>::infinity();

    ggml_backend_sched_t sched_;
    const EncDecStepFn& step_fn_;
    int window_;
    int kv_capacity_;
    int batch_;
    EncDecStepIO io_;
    std::vector<float> mask_;  // [batch][window]
};

}  // namespace

transcribe_status run_batched_encdec_step_loop(transcribe_session& session, ggml_backend_sched_t sched,
                                               const EncDecStepFn& step_fn, const int32_t* prompt, int prompt_len,
                                               int initial_window, int max_new_tokens, int kv_capacity,
                                               int32_t eot_id, int batch, const std::vector<uint8_t>& active,
                                               std::vector<std::vector<int32_t>>& out_tokens, int& out_steps,
                                               std::vector<uint8_t>& out_running) {
    out_steps = 0;
    // These checks come before the output vectors are reset, so on bad arguments only out_steps
    // has changed.
    if (sched == nullptr || !step_fn || prompt == nullptr || prompt_len < 1 || initial_window < 1 || batch < 1 ||
        prompt_len > kv_capacity || active.size() < static_cast<size_t>(batch)) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    out_tokens.assign(static_cast<size_t>(batch), {});
    out_running.assign(static_cast<size_t>(batch), 0);

    StepLoop loop(sched, step_fn, initial_window, kv_capacity, batch);
    if (!loop.build()) return TRANSCRIBE_ERR_GGUF_LOAD;

    std::vector<uint8_t> done(static_cast<size_t>(batch));
    // Inactive items start as done: they keep their place in the batch, but their predictions are
    // ignored.
    for (int b = 0; b < batch; ++b) done[b] = active[b] == 0;
    std::vector<int32_t> tokens(static_cast<size_t>(batch));
    std::vector<int32_t> next;

    auto run_step = [&](int p) -> transcribe_status {
        if (transcribe_status status = loop.make_room(p); status != TRANSCRIBE_OK) return status;
        if (transcribe_status status = loop.step(p, tokens, next); status != TRANSCRIBE_OK) return status;
        ++out_steps;
        return TRANSCRIBE_OK;
    };
    // The argmax of the last step becomes each running item's last token.
    auto take_next_tokens = [&] {
        for (int b = 0; b < batch; ++b) {
            if (done[b]) continue;
            tokens[b] = next[b];
            if (next[b] == eot_id) {
                done[b] = 1;
            } else {
                out_tokens[b].push_back(next[b]);
            }
        }
    };
    auto finish = [&](transcribe_status status) {
        // Used for each exit once the first graph stands, so after an abort or a failure the
        // tokens gathered so far stay valid and the flags show which items were cut short.
        for (int b = 0; b < batch; ++b) out_running[b] = active[b] != 0 && !done[b];
        return status;
    };

    // The prompt goes through the same one-token graph as the generated tokens, so a prompt of 4
    // costs 4 steps. Predictions made before its last token are dropped.
    for (int i = 0; i < prompt_len; ++i) {
        if (session.abort_requested()) return finish(TRANSCRIBE_ERR_ABORTED);
        std::fill(tokens.begin(), tokens.end(), prompt[i]);
        if (transcribe_status status = run_step(i); status != TRANSCRIBE_OK) return finish(status);
    }
    take_next_tokens();

    if (max_new_tokens >= 2) {
        // The last prompt step has already given the first new token. With prompt_len 4 and
        // max_new_tokens 3 the bound is 6, so positions 4 and 5 run and yield the other two. The
        // sum is 64-bit so that a huge limit cannot overflow.
        const int64_t last_position = static_cast<int64_t>(prompt_len) + max_new_tokens - 1;
        for (int p = prompt_len;; ++p) {
            if (session.abort_requested()) return finish(TRANSCRIBE_ERR_ABORTED);
            const bool all_done = std::all_of(done.begin(), done.end(), [](uint8_t d) { return d != 0; });
            // Stopping at the capacity here keeps make_room from refusing a position: a full cache
            // ends the decode normally, with the unfinished items flagged as running.
            if (all_done || p >= kv_capacity || p >= last_position) break;
            // The graph has a fixed batch size, so finished items still need an input token; their
            // output is skipped.
            for (int b = 0; b < batch; ++b) {
                if (done[b]) tokens[b] = eot_id;
            }
            if (transcribe_status status = run_step(p); status != TRANSCRIBE_OK) return finish(status);
            take_next_tokens();
        }
    }
    return finish(TRANSCRIBE_OK);
}

}  // namespace transcribe
