// Batch runs of the audio-LLM families: the one-by-one path, the padded
// prefill of several prompts (token rows × keep + audio rows, one position
// list and causal mask for every row, each row's last position gathered, the
// argmax on the device), the batched one-token step graph, the decode that
// drives both, and the per-utterance results.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/audio_llm/graphs.h"
#include "core/audio_llm/records.h"
#include "core/audio_llm/texts.h"
#include "core/blocks/causal_lm.h"
#include "core/model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::audio_llm {

// Threads for per-utterance front ends: n_threads, or default_n_threads(8)
// when it is below 1.
int batch_threads(int n_threads);

// For each utterance in order: the abort callback is asked (true: aborted
// flag, 13 at once; the results stored so far stay); a null pointer or fewer
// than 1 sample stores an empty result with status 1; otherwise the result
// is cleared and run_one runs: 0 stores the captured result, any other
// status (18 included) an empty result carrying it. Returns 0.
transcribe_status run_batch_serial(transcribe_session& session, const float* const* pcm, const int* n_samples, int n,
                                   const std::function<transcribe_status(const float*, int)>& run_one);

// The entry checks of a batch slot: a session with a model, both lists and
// at least one utterance.
bool batch_args_ok(const transcribe_session* session, const float* const* pcm, const int* n_samples, int n);

// Whether a batch goes one utterance after another: a decoder without flash
// attention, a single utterance, or tensor dumps on (debug::init() is made
// here).
bool batch_is_serial(const SessionBase& session, int n);

// A family's single run, the batch's fallback.
using RunFn = transcribe_status (*)(transcribe_session* session, const float* pcm, int n_samples,
                                    const transcribe_run_params* params);

// run_batch_serial with `run` for each utterance.
transcribe_status run_each(transcribe_session* session, const float* const* pcm, const int* n_samples, int n,
                           const transcribe_run_params* params, RunFn run);

// What a batched graph's preparation logs and returns when its compute
// context or its allocation fails.
struct GraphFailures {
    const char* context = nullptr;  // logged as it stands
    transcribe_status context_status = TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const char* alloc = nullptr;
    transcribe_status alloc_status = TRANSCRIBE_ERR_OUT_OF_MEMORY;
};

// Replaces *ctx by a metadata-only context of `bytes`, builds the graph in
// it (null: 4, the builder has logged why), resets the scheduler and
// allocates the graph. 0 or the failing step's status.
transcribe_status prepare_graph(ggml_context** ctx, size_t bytes, ggml_backend_sched_t sched,
                                const std::function<ggml_cgraph*(ggml_context*)>& build,
                                const GraphFailures& failures);

// The session's batched cache for n_seq sequences of n_ctx positions. Kept
// (cleared to zero) when it was made for n_seq and exactly n_ctx positions
// (at least n_ctx with `at_least`), otherwise made again with
// kv_init_batched. False when that fails (the cache is then empty).
bool ensure_batched_kv(causal_lm::KvCache& cache, ggml_backend_t backend, int32_t n_seq, int32_t n_ctx,
                       int32_t n_head_kv, int32_t head_dim, int32_t n_layer, ggml_type type, bool at_least = false,
                       bool* reused = nullptr);

// The session's batched cache for n utterances of n_kv positions of
// `shape`'s decoder (ensure_batched_kv), recorded in kv_batched_n and
// kv_batched_n_kv; 7 (both records then 0) after `failed` (n_kv, n) or, when
// it is empty, "<family> run_batch: batched KV cache allocation failed
// (n_ctx=%d x %d utterances) — out of memory. Lower
// transcribe_session_params.n_ctx or the batch size.".
transcribe_status ensure_run_batch_kv(SessionBase& session, ggml_backend_t backend, const DecoderShape& shape,
                                      int32_t n, int32_t n_kv, ggml_type type, const char* family,
                                      const Text<Arg::i, Arg::i>& failed = {});

// Each utterance's status and whether it is decoded (its `valid`), in
// batch order.
template <typename Utterance>
void batch_marks(const std::vector<Utterance>& u, std::vector<int32_t>& status, std::vector<uint8_t>& decoded) {
    status.assign(u.size(), 0);
    decoded.assign(u.size(), 0);
    for (size_t i = 0; i < u.size(); ++i) {
        status[i] = u[i].status;
        decoded[i] = u[i].valid ? 1 : 0;
    }
}

// The input embedding and output head of a decoder.
struct DecoderHead {
    ggml_tensor* token_embd = nullptr;   // [n_embd, n_vocab], the rows looked up
    ggml_tensor* output_norm = nullptr;  // [n_embd], RMS norm weight
    ggml_tensor* output = nullptr;       // [n_embd, n_vocab]: logits = output · h
    float rms_eps = 1e-6f;
    float embed_scale = 1.0f;  // multiplies the decoder input
    float logit_scale = 1.0f;  // multiplies the logits
};

// What one layer of a batched graph is built with. Prefill: n_tokens = T
// and n_kv = T, positions [T] shared, rows I64 [T, B], mask F16 [T, T].
// Step: n_tokens = 1, positions [B], rows I64 [1, B], mask F16 [n_kv, 1, 1, B].
struct LayerArgs {
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    int layer = 0;
    bool prefill = false;
    int n_tokens = 0;
    int n_batch = 0;
    int n_kv = 0;
    ggml_tensor* mask = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* rows = nullptr;
};

// x [n_embd, n_tokens, B] (step: [n_embd, B]) -> the layer's output of the
// same shape, or null after an error log.
using LayerFn = std::function<ggml_tensor*(ggml_tensor* x, const LayerArgs& args)>;

// The shared causal-LM layers over a batched cache (block_prefill_batched,
// block_step_batched; flash attention). The cache must outlive the function.
LayerFn causal_lm_layers(std::vector<causal_lm::BlockView> views, causal_lm::BlockParams params,
                         const causal_lm::KvCache& cache);

// The head (with the decoder's scales) and the shared causal-LM layers of a
// decoder.
DecoderHead decoder_head(const Decoder& decoder);
LayerFn causal_lm_layers(const Decoder& decoder, const causal_lm::KvCache& cache);

// Names of the batched prefill's tensors. A null keep means the graph has
// no keep input: the audio rows are added to every position's embedding.
struct BatchedPrefillNames {
    const char* input_ids = "prefill.input_ids";
    const char* audio = "prefill.audio_dense";
    const char* keep = "prefill.keep_mask";
    const char* positions = "prefill.positions";
    const char* mask = "prefill.mask";
    const char* kv_idx = "prefill.kv_idx";
    const char* last_idx = "prefill.last_idx";
    const char* logits = "prefill.logits";
    const char* argmax = "prefill.argmax";
};

struct BatchedPrefillIO {
    ggml_tensor* input_ids = nullptr;  // I32 [T, B]
    ggml_tensor* audio = nullptr;      // F32 [n_embd, T * B]
    ggml_tensor* keep = nullptr;       // F32 [1, T * B], or null
    ggml_tensor* positions = nullptr;  // I32 [T]
    ggml_tensor* mask = nullptr;       // F16 [T, T]
    ggml_tensor* kv_idx = nullptr;     // I64 [T, B]
    ggml_tensor* last_idx = nullptr;   // I32 [1, B]
    ggml_tensor* logits = nullptr;     // F32 [n_vocab, B], output
    ggml_tensor* argmax = nullptr;     // I32 [B], output
    ggml_cgraph* graph = nullptr;
};

// x = (token_embd rows of the ids × keep + audio) × embed_scale, seen as
// [n_embd, T, B]; n_layers layers; each row's position last_idx gathered;
// RMS norm × output_norm; logits and their argmax per row. A layer that
// fails logs "<family> prefill(batched): block %d failed"; no graph then.
BatchedPrefillIO build_batched_prefill(ggml_context* ctx, const DecoderHead& head, int n_layers, const LayerFn& layer,
                                       int T, int B, const BatchedPrefillNames& names, const char* family,
                                       int n_nodes = 16384);

// Names of the batched step graph's tensors; a null audio means no audio
// input (voxtral_realtime adds one embedding per row).
struct BatchedStepNames {
    const char* tokens = "step.input_ids";
    const char* positions = "step.position";
    const char* rows = "step.kv_idx";
    const char* mask = "step.mask";
    const char* logits = "step.logits";
    const char* argmax = "step.argmax";
    const char* audio = nullptr;
};

struct BatchedStepGraph {
    causal_lm::StepBatchedIO io;    // tokens I32 [B], positions I32 [B], rows I64 [1, B],
                                    // kq_mask F16 [n_kv, 1, 1, B], next_ids I32 [B]
    ggml_tensor* audio = nullptr;   // F32 [n_embd, B], or null
    ggml_tensor* logits = nullptr;  // F32 [n_vocab, B]
};

// One token per row: x = (token_embd rows (+ audio)) × embed_scale, the
// layers against n_kv cache positions, the head and the argmax per row. A
// layer that fails logs "<family> step(batched): block %d build failed".
BatchedStepGraph build_batched_step(ggml_context* ctx, const DecoderHead& head, int n_layers, const LayerFn& layer,
                                    int n_kv, int B, const BatchedStepNames& names, const char* family,
                                    int n_nodes = 8192);

// The batched prefill of `decoder` over the batched cache (T prompt
// positions, at most n_audio_max audio columns a row) and its batched step
// over n_kv positions, flash only. No graph after "<family>
// prefill(batched): invalid arg" or "<family> step(batched): invalid arg"
// when the arguments do not fit the cache.
BatchedPrefillIO decoder_prefill_batched(ggml_context* ctx, const Decoder& decoder, const causal_lm::KvCache& cache,
                                         int T, int n_audio_max, int n_batch, bool flash, const char* family,
                                         const BatchedPrefillNames& names = {});
BatchedStepGraph decoder_step_batched(ggml_context* ctx, const Decoder& decoder, const causal_lm::KvCache& cache,
                                      int n_kv, int n_batch, bool flash, const char* family,
                                      const BatchedStepNames& names = {});

// One row of the padded prefill. A row without ids is padding (an utterance
// that is not decoded).
struct PrefillRow {
    const int32_t* ids = nullptr;  // the prompt
    int n_ids = 0;
    const float* audio = nullptr;  // n_audio columns of n_embd floats
    int audio_start = 0;           // prompt position of the first column
    int n_audio = 0;
};

// Fills every prefill input from the rows: ids left-aligned and padded with
// 0; audio columns at audio_start ... where keep is 0 (1 elsewhere); positions
// and cache rows 0 .. T-1; one causal mask; last_idx = n_ids - 1 (0 for
// padding). Audio past T is cut.
void upload_batched_prefill(const BatchedPrefillIO& io, const std::vector<PrefillRow>& rows, int T, int64_t n_embd);

// A batched greedy decode over prompts of at most T tokens.
struct BatchedDecode {
    std::vector<PrefillRow> rows;  // one per cache sequence
    int T = 0;                     // the longest prompt
    int n_kv = 0;                  // the step graph's attended positions
    int32_t eos_id = -1;
    int budget = 256;  // tokens per row, the prefill's choice included
};

struct BatchedDecodeHooks {
    // Build and allocate the graph in a fresh compute context (and set the
    // compute threads); 0, or the status to end with, already logged.
    std::function<transcribe_status(BatchedPrefillIO& io)> prefill;
    std::function<transcribe_status(causal_lm::StepBatchedIO& io)> step;
};

// Hooks that prepare each graph with prepare_graph in *ctx (the session's
// compute context) and then call `configure` (the compute threads).
BatchedDecodeHooks prepared_hooks(ggml_context** ctx, ggml_backend_sched_t sched, size_t prefill_bytes,
                                  std::function<BatchedPrefillIO(ggml_context*)> prefill,
                                  const GraphFailures& prefill_failures, size_t step_bytes,
                                  std::function<causal_lm::StepBatchedIO(ggml_context*)> step,
                                  const GraphFailures& step_failures, std::function<void()> configure);

// A batched decode's graphs: each built in a new compute context of its
// bytes, with the failures it reports.
struct BatchGraphs {
    size_t prefill_bytes = size_t(32) << 20;
    GraphFailures prefill_failures;
    std::function<BatchedPrefillIO(ggml_context*)> prefill;
    size_t step_bytes = size_t(16) << 20;
    GraphFailures step_failures;
    std::function<causal_lm::StepBatchedIO(ggml_context*)> step;
};

struct BatchedDecodeResult {
    std::vector<std::vector<int32_t>> ids;  // per row: the prefill's choice, then the steps' (end id included)
    std::vector<uint8_t> truncated;         // a decoded row that stopped without the end id
    int64_t prefill_us = 0;
    causal_lm::StepLoopStats loop;
};

// The prefill, then run_batched_step_loop from each decoded row's choice at
// its prompt length (no step graph when every row ended at once). 0; the
// hooks' statuses; 4 after "<family> run_batch: prefill compute failed" or
// "<family> run_batch: step compute failed"; 13 on abort (aborted flag).
transcribe_status run_batched_decode(transcribe_session& session, ggml_backend_sched_t sched,
                                     const BatchedDecode& decode, const BatchedDecodeHooks& hooks,
                                     BatchedDecodeResult& out, const char* family);

// run_batched_decode with the graphs prepared in the session's compute
// context and scheduler, the session's threads set after each.
transcribe_status decode_batch(SessionBase& session, const BatchedDecode& decode, const BatchGraphs& graphs,
                               BatchedDecodeResult& out, const char* family);

// Batch totals shared by the decoded utterances.
struct BatchTimes {
    int64_t frontend_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
    int share = 1;  // each total is divided by this (at least 1)
};

// Fills a decoded utterance's text (and language, words ...) from its ids,
// a trailing end id already dropped.
using FinishFn = std::function<void(int index, const std::vector<int32_t>& ids, transcribe_session::ResultSet& out)>;

// The finish that stores the decoded ids as the text.
FinishFn decoded_text(const Tokenizer& tokenizer);

// Appends one result per utterance, in input order. A decoded one (ids[i]
// from the decode) gets finish(); when that left no segment, one segment of
// the text from 0 to n_samples[i] × 1000 / sample_rate ms; has-result;
// status 18 and the session's truncated flag when truncated[i], else 0; the
// batch times shared. Any other utterance gets an empty result with
// status[i].
void store_batch_results(transcribe_session& session, int n, const int* n_samples, int32_t sample_rate,
                         const std::vector<int32_t>& status, const std::vector<uint8_t>& decoded,
                         const std::vector<std::vector<int32_t>>& ids, const std::vector<uint8_t>& truncated,
                         int32_t eos_id, const BatchTimes& times, const FinishFn& finish);

}  // namespace transcribe::audio_llm
