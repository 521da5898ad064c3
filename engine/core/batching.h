// Helpers the families' batch runs are built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe {

// Calls fn(i) for every i in [0, n) on min(max_threads, n) threads, the
// calling thread included (max_threads <= 0: the hardware count). fn must be
// safe to call concurrently. True when every call returned true.
bool parallel_for_all(int n, int max_threads, const std::function<bool(int)>& fn);

// Item b holds `channels` rows of lengths[b] values, row after row. `out`
// becomes items x channels x padded_len, zero-filled, with item b row c at
// (b * channels + c) * padded_len. Rows longer than padded_len are cut.
void pack_pad_channel_major(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                            const std::vector<int32_t>& lengths, int channels, int padded_len);

// `batch` rows of `padded_len` floats into the F32 tensor (null is ignored):
// 0 / -inf (key padding) or 1 / 0 (valid frames) below / from the row's length.
void fill_keypad_mask(ggml_tensor* mask, const std::vector<int32_t>& lengths, int padded_len, int batch);
void fill_valid_frame_mask(ggml_tensor* mask, const std::vector<int32_t>& lengths, int padded_len, int batch);

// Decodes a batch item by item into the session's stored results: item i is
// data + i * stride floats. The totals are shared evenly among the items.
// 13 on abort, before an item or inside one (its decode returned 13 with
// the session's aborted flag set), else 0 (each item's status is in its
// stored result).
transcribe_status decode_batch_slices(transcribe_session& session, int n_items, const float* data, size_t stride,
                                      int64_t encode_us_total, int64_t frontend_us_total,
                                      const std::function<transcribe_status(int, const float*)>& decode_item);

// The fallback of a batch run: one `run_one(pcm, n)` per item, the result
// cleared before each and stored with its status; an item with a null
// pointer or no samples stores an empty result with status 1. 13 when an
// abort is asked for before an item or stops one, else 0.
transcribe_status run_items_one_by_one(transcribe_session& session, const float* const* pcm, const int* n_samples,
                                       int n_items, const std::function<transcribe_status(const float*, int)>& run_one);

// Inputs and outputs of one batched decoder step graph.
struct EncDecStepIO {
    ggml_tensor* token_ids = nullptr;    // I32 [batch]
    ggml_tensor* positions = nullptr;    // I32 [batch]
    ggml_tensor* kv_rows = nullptr;      // I64 [batch], the cache row written
    ggml_tensor* mask = nullptr;         // F16 [window, batch]
    ggml_tensor* next_tokens = nullptr;  // I32 [batch], argmax
    ggml_cgraph* graph = nullptr;
};

// Builds and allocates the step graph for a key/value window; false when it
// cannot be allocated.
using EncDecStepFn = std::function<bool(int window, EncDecStepIO& io)>;

// Greedy decoding of `batch` items sharing one prompt. Tokens other than
// `eot_id` are appended to out_tokens[b]; out_steps counts every step run;
// out_running[b] is set for active items that did not reach `eot_id`.
// 0, 1 bad arguments, 4 graph failure, 7 window growth failed, 13 abort.
transcribe_status run_batched_encdec_step_loop(transcribe_session& session, ggml_backend_sched_t sched,
                                               const EncDecStepFn& step_fn, const int32_t* prompt, int prompt_len,
                                               int initial_window, int max_new_tokens, int kv_capacity,
                                               int32_t eot_id, int batch, const std::vector<uint8_t>& active,
                                               std::vector<std::vector<int32_t>>& out_tokens, int& out_steps,
                                               std::vector<uint8_t>& out_running);

}  // namespace transcribe
