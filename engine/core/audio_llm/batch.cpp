/*
 * Decodes several utterances at once with one padded prefill graph followed by a step graph that
 * advances the sequences together, or one after another where batching does not apply. Callers
 * size the batched cache, wrap their graph builders into hooks and pass both to the decode loop;
 * the finished ids then become one result per utterance. Prefill and step graphs share a single
 * context pointer and scheduler, so preparing the step destroys the prefill graph and its outputs
 * have to be read first. Position i in the result list stands for utterance i, which is why failed
 * utterances get an entry too.
 */
#include "core/audio_llm/batch.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "core/backend.h"
#include "core/debug.h"
#include "core/log.h"

namespace transcribe::audio_llm {

namespace {

// The input flag makes ggml allocate the tensor up front, ready for host data before compute. A
// null name leaves the tensor unnamed.
ggml_tensor* batch_input(ggml_tensor* t, const char* name) {
    if (name != nullptr) ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// The output flag keeps ggml from reusing this memory for later nodes, so the values can still be
// read after compute.
ggml_tensor* batch_output(ggml_tensor* t, const char* name) {
    if (name != nullptr) ggml_set_name(t, name);
    ggml_set_output(t);
    return t;
}

// h [n_embd, B] -> logits [n_vocab, B].
ggml_tensor* head_logits(ggml_context* ctx, const DecoderHead& head, ggml_tensor* h) {
    h = ggml_mul(ctx, ggml_rms_norm(ctx, h, head.rms_eps), head.output_norm);
    ggml_tensor* logits = ggml_mul_mat(ctx, head.output, h);
    // A scale of exactly 1 would change nothing, so no node is added for it.
    if (head.logit_scale != 1.0f) logits = ggml_scale(ctx, logits, head.logit_scale);
    return logits;
}

// Without a callback nothing ever aborts. A nonzero answer is also recorded on the session, so the
// caller can see why the batch ended early.
bool abort_asked(transcribe_session& session) {
    if (session.abort_callback == nullptr || session.abort_callback(session.abort_user_data) == 0) return false;
    session.aborted = 1;
    return true;
}

transcribe_session::ResultSet empty_result_with(int32_t status) {
    transcribe_session::ResultSet r;
    r.status = status;
    return r;
}

}  // namespace

int batch_threads(int n_threads) { return n_threads >= 1 ? n_threads : default_n_threads(8); }

// Pushes one result per utterance, in order. A bad or failing utterance only marks its own entry
// and the batch still returns OK; an abort stops at once and keeps the entries gathered so far.
transcribe_status run_batch_serial(transcribe_session& session, const float* const* pcm, const int* n_samples, int n,
                                   const std::function<transcribe_status(const float*, int)>& run_one) {
    for (int i = 0; i < n; ++i) {
        if (abort_asked(session)) return TRANSCRIBE_ERR_ABORTED;
        if (pcm[i] == nullptr || n_samples[i] < 1) {
            session.results.push_back(empty_result_with(TRANSCRIBE_ERR_INVALID_ARGUMENT));
            continue;
        }
        // Clears what the previous utterance left, since capture_result below takes its content
        // from the session.
        session.clear_result();
        const transcribe_status status = run_one(pcm[i], n_samples[i]);
        session.results.push_back(status == TRANSCRIBE_OK ? session.capture_result(TRANSCRIBE_OK)
                                                          : empty_result_with(status));
    }
    return TRANSCRIBE_OK;
}

// Covers the arrays themselves, not their elements; run_batch_serial checks each clip for null or
// empty audio.
bool batch_args_ok(const transcribe_session* session, const float* const* pcm, const int* n_samples, int n) {
    return session != nullptr && session->model != nullptr && pcm != nullptr && n_samples != nullptr && n >= 1;
}

FinishFn decoded_text(const Tokenizer& tokenizer) {
    // Captures the tokenizer by reference, so it has to outlive the returned function.
    return [&tokenizer](int, const std::vector<int32_t>& ids, transcribe_session::ResultSet& r) {
        r.text = tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
    };
}

// One clip gains nothing from batching, and the batched decoder graphs refuse to build without
// flash attention. An enabled debug mode also forces the serial path, and debug::init has to come
// before that question.
bool batch_is_serial(const SessionBase& session, int n) {
    debug::init();
    return !session.dec_use_flash || n == 1 || debug::enabled();
}

transcribe_status run_each(transcribe_session* session, const float* const* pcm, const int* n_samples, int n,
                           const transcribe_run_params* params, RunFn run) {
    return run_batch_serial(*session, pcm, n_samples, n,
                            [&](const float* samples, int count) { return run(session, samples, count, params); });
}

// Replaces the context behind `ctx` and gives the new graph its memory. Every tensor of the graph
// built there before is invalid afterwards. If building or allocation fails, the new context stays
// in *ctx and is freed by the next call.
transcribe_status prepare_graph(ggml_context** ctx, size_t bytes, ggml_backend_sched_t sched,
                                const std::function<ggml_cgraph*(ggml_context*)>& build,
                                const GraphFailures& failures) {
    if (*ctx != nullptr) ggml_free(*ctx);
    // With no_alloc the context holds only tensor and graph descriptions, so `bytes` need not
    // cover tensor data; the scheduler provides that below.
    ggml_init_params params = {bytes, nullptr, /*no_alloc=*/true};
    *ctx = ggml_init(params);
    if (*ctx == nullptr) {
        if (failures.context != nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s", failures.context);
        return failures.context_status;
    }
    ggml_cgraph* graph = build(*ctx);
    if (graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Drops the previous graph's assignments, which ggml requires before a different graph is
    // allocated.
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, graph)) {
        if (failures.alloc != nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s", failures.alloc);
        return failures.alloc_status;
    }
    return TRANSCRIBE_OK;
}

// Reuses the cache when sequence count, element type and length match, and otherwise frees it and
// builds a new one. Head and layer counts are not compared, so a cache must stay with one decoder
// shape.
bool ensure_batched_kv(causal_lm::KvCache& cache, ggml_backend_t backend, int32_t n_seq, int32_t n_ctx,
                       int32_t n_head_kv, int32_t head_dim, int32_t n_layer, ggml_type type, bool at_least,
                       bool* reused) {
    if (reused != nullptr) *reused = false;
    // A longer cache is good enough only when the caller says so with at_least; otherwise 2048
    // rows do not serve a request for 1024.
    const bool fits = at_least ? cache.n_ctx >= n_ctx : cache.n_ctx == n_ctx;
    if (cache.k != nullptr && cache.buf != nullptr && cache.n_seq == std::max(n_seq, 1) && fits &&
        cache.k->type == type) {
        // Zeroed so that no rows from an earlier batch remain.
        ggml_backend_buffer_clear(cache.buf, 0);
        if (reused != nullptr) *reused = true;
        return true;
    }
    cache.free();
    return causal_lm::kv_init_batched(cache, backend, n_ctx, n_head_kv, head_dim, n_layer, n_seq, type);
}

transcribe_status ensure_run_batch_kv(SessionBase& s, ggml_backend_t backend, const DecoderShape& shape, int32_t n,
                                      int32_t n_kv, ggml_type type, const char* family,
                                      const Text<Arg::i, Arg::i>& failed) {
    if (ensure_batched_kv(s.kv_batched, backend, n, n_kv, shape.n_kv_heads, shape.head_dim, shape.n_layers, type)) {
        // These two fields describe the cache now held. The failure path sets both to 0, so they
        // never describe a cache that has been freed.
        s.kv_batched_n = n;
        s.kv_batched_n_kv = n_kv;
        return TRANSCRIBE_OK;
    }
    s.kv_batched_n = s.kv_batched_n_kv = 0;
    // A family's own text takes the row count first and the utterance count second.
    if (failed) {
        log_text(TRANSCRIBE_LOG_ERROR, failed, int(n_kv), int(n));
    } else {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 out of "
                "memory. Lower transcribe_session_params.n_ctx or the batch size.",
                family, n_kv, n);
    }
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// The returned function owns its block views but refers to the cache, which therefore has to
// outlive it. One function serves both graph kinds, choosing by a.prefill.
LayerFn causal_lm_layers(std::vector<causal_lm::BlockView> views, causal_lm::BlockParams params,
                         const causal_lm::KvCache& cache) {
    return [views = std::move(views), params, &cache](ggml_tensor* x, const LayerArgs& a) -> ggml_tensor* {
        // A null return is the error signal: the graph builders log the block number and give up.
        if (a.layer < 0 || static_cast<size_t>(a.layer) >= views.size()) return nullptr;
        const causal_lm::BlockView& view = views[static_cast<size_t>(a.layer)];
        // A prefill block is sized by the prompt length n_tokens, a step block by the n_kv cache
        // rows it may look at.
        if (a.prefill) {
            return causal_lm::block_prefill_batched(a.ctx, a.graph, x, view, params, cache, a.layer, a.n_tokens,
                                                    a.n_batch, a.mask, a.positions, a.rows, true);
        }
        return causal_lm::block_step_batched(a.ctx, a.graph, x, view, params, cache, a.layer, a.n_kv, a.n_batch,
                                             a.mask, a.positions, a.rows, true);
    };
}

// Copies tensor pointers and scales only, so the tensors remain the decoder's.
DecoderHead decoder_head(const Decoder& decoder) {
    DecoderHead head;
    head.token_embd = decoder.token_embd;
    head.output_norm = decoder.output_norm;
    head.output = decoder.head;
    head.rms_eps = decoder.shape.rms_norm_eps;
    head.embed_scale = decoder.shape.embedding_scale;
    head.logit_scale = decoder.shape.logits_scale;
    return head;
}

LayerFn causal_lm_layers(const Decoder& decoder, const causal_lm::KvCache& cache) {
    return causal_lm_layers(decoder.layers, block_params(decoder.shape), cache);
}

// Builds a graph that runs B prompts padded to T tokens and picks a first token for each. A null
// io.graph in the return value means failure, and prepare_graph tests for exactly that.
BatchedPrefillIO build_batched_prefill(ggml_context* ctx, const DecoderHead& head, int n_layers, const LayerFn& layer,
                                       int T, int B, const BatchedPrefillNames& names, const char* family,
                                       int n_nodes) {
    BatchedPrefillIO io;
    if (ctx == nullptr || T < 1 || B < 1 || n_layers < 0 || !layer || head.token_embd == nullptr ||
        head.output_norm == nullptr || head.output == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", family, T, B);
        return io;
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, n_nodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s prefill(batched): ggml_new_graph_custom failed", family);
        return io;
    }
    const int64_t d = head.token_embd->ne[0];
    // The sequences lie end to end while embeddings are mixed: T = 50 and B = 4 give 200 columns,
    // and token p of sequence b is column b * 50 + p.
    const int64_t rows = int64_t(T) * B;
    io.input_ids = batch_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, B), names.input_ids);
    io.audio = batch_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, rows), names.audio);
    // Created only when the caller names it. Without it, audio is added on top of the token
    // embeddings instead of replacing them.
    if (names.keep != nullptr) io.keep = batch_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, rows), names.keep);
    io.positions = batch_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), names.positions);
    // One causal mask serves all sequences. Padding needs no mask of its own: it sits to the right
    // of the real tokens, which cannot look ahead.
    io.mask = batch_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), names.mask);
    io.kv_idx = batch_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, B), names.kv_idx);
    io.last_idx = batch_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B), names.last_idx);

    ggml_tensor* x = ggml_get_rows(ctx, head.token_embd, ggml_reshape_1d(ctx, io.input_ids, rows));  // [d, T * B]
    // keep is 0 where audio goes and 1 elsewhere, while audio is 0 outside its span, so the sum
    // below selects one of the two per column.
    if (io.keep != nullptr) x = ggml_mul(ctx, x, io.keep);
    x = ggml_add(ctx, x, io.audio);
    // Applied after the sum, so the audio embeddings are scaled along with the token embeddings.
    if (head.embed_scale != 1.0f) x = ggml_scale(ctx, x, head.embed_scale);
    x = ggml_reshape_3d(ctx, x, d, T, B);
    LayerArgs args;
    args.ctx = ctx;
    args.graph = graph;
    args.prefill = true;
    args.n_tokens = T;
    args.n_batch = B;
    args.n_kv = T;
    args.mask = io.mask;
    args.positions = io.positions;
    args.rows = io.kv_idx;
    for (int i = 0; i < n_layers; ++i) {
        args.layer = i;
        x = layer(x, args);
        if (x == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s prefill(batched): block %d failed", family, i);
            return {};
        }
    }
    // Row last_idx[b] of sequence b: [d, 1, B] -> [d, B].
    ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, io.last_idx), d, B);
    io.logits = batch_output(head_logits(ctx, head, last), names.logits);
    io.argmax = batch_output(ggml_argmax(ctx, io.logits), names.argmax);
    ggml_build_forward_expand(graph, io.argmax);
    // Set last, so the early returns above hand back a null graph.
    io.graph = graph;
    return io;
}

// Builds the graph that feeds one token per sequence. Prompts differ in length, so every sequence
// has its own position, cache row and mask, unlike the prefill, where positions and mask are
// shared.
BatchedStepGraph build_batched_step(ggml_context* ctx, const DecoderHead& head, int n_layers, const LayerFn& layer,
                                    int n_kv, int B, const BatchedStepNames& names, const char* family, int n_nodes) {
    BatchedStepGraph g;
    if (ctx == nullptr || n_kv < 1 || B < 1 || n_layers < 0 || !layer || head.token_embd == nullptr ||
        head.output_norm == nullptr || head.output == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", family, n_kv, B);
        return g;
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, n_nodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): ggml_new_graph_custom failed", family);
        return g;
    }
    const int64_t d = head.token_embd->ne[0];
    causal_lm::StepBatchedIO& io = g.io;
    io.tokens = batch_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), names.tokens);
    io.positions = batch_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), names.positions);
    io.rows = batch_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), names.rows);
    // The last dimension is the sequence, each with n_kv entries of its own.
    io.kq_mask = batch_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B), names.mask);
    ggml_tensor* x = ggml_get_rows(ctx, head.token_embd, io.tokens);  // [d, B]
    // Optional per-step audio, present only when named. It is added to the token embedding, with
    // no keep factor to blank the token.
    if (names.audio != nullptr) {
        g.audio = batch_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, B), names.audio);
        x = ggml_add(ctx, x, g.audio);
    }
    if (head.embed_scale != 1.0f) x = ggml_scale(ctx, x, head.embed_scale);
    LayerArgs args;
    args.ctx = ctx;
    args.graph = graph;
    args.prefill = false;
    args.n_tokens = 1;
    args.n_batch = B;
    args.n_kv = n_kv;
    args.mask = io.kq_mask;
    args.positions = io.positions;
    args.rows = io.rows;
    for (int i = 0; i < n_layers; ++i) {
        args.layer = i;
        x = layer(x, args);
        if (x == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): block %d build failed", family, i);
            return {};
        }
    }
    g.logits = batch_output(head_logits(ctx, head, x), names.logits);
    io.next_ids = batch_output(ggml_argmax(ctx, g.logits), names.argmax);
    ggml_build_forward_expand(graph, io.next_ids);
    io.graph = graph;
    return g;
}

// Checks the cache against the batch before building: one cache sequence per utterance and at
// least T rows. n_audio_max is only validated and does not shape the graph.
BatchedPrefillIO decoder_prefill_batched(ggml_context* ctx, const Decoder& d, const causal_lm::KvCache& cache,
                                         int T, int n_audio_max, int n_batch, bool flash, const char* family,
                                         const BatchedPrefillNames& names) {
    if (!flash || ctx == nullptr || T < 1 || n_audio_max < 1 || n_batch < 1 || cache.k == nullptr ||
        cache.n_seq != n_batch || cache.n_ctx < T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s prefill(batched): invalid arg", family);
        return {};
    }
    return build_batched_prefill(ctx, decoder_head(d), static_cast<int>(d.layers.size()), causal_lm_layers(d, cache),
                                 T, n_batch, names, family, k_prefill_nodes);
}

BatchedStepGraph decoder_step_batched(ggml_context* ctx, const Decoder& d, const causal_lm::KvCache& cache, int n_kv,
                                      int n_batch, bool flash, const char* family, const BatchedStepNames& names) {
    // The cache needs at least n_kv rows, since the step mask spans that many.
    if (!flash || ctx == nullptr || n_kv < 1 || n_batch < 1 || cache.k == nullptr || cache.n_seq != n_batch ||
        cache.n_ctx < n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): invalid arg", family);
        return {};
    }
    return build_batched_step(ctx, decoder_head(d), static_cast<int>(d.layers.size()), causal_lm_layers(d, cache),
                              n_kv, n_batch, names, family, k_step_nodes);
}

// Pads every row to T on the host, then copies it all to the allocated graph inputs. For T = 6,
// four ids and two audio frames starting at 1, the ids end in two zeros, keep is 1 0 0 1 1 1 and
// last is 3.
void upload_batched_prefill(const BatchedPrefillIO& io, const std::vector<PrefillRow>& rows, int T, int64_t n_embd) {
    const size_t B = rows.size();
    const size_t t = static_cast<size_t>(T);
    const size_t d = static_cast<size_t>(n_embd);
    // Padding uses id 0, which the graph still looks up in the embedding table like any other id.
    std::vector<int32_t> ids(B * t, 0);
    std::vector<float> audio(B * t * d, 0.0f);
    std::vector<float> keep(B * t, 1.0f);
    std::vector<int64_t> kv_idx(B * t);
    std::vector<int32_t> last(B, 0);
    for (size_t b = 0; b < B; ++b) {
        const PrefillRow& r = rows[b];
        // Ids beyond T are cut off, and a negative count is treated as none.
        const size_t n_ids = static_cast<size_t>(std::clamp(r.n_ids, 0, T));
        if (r.ids != nullptr) std::copy_n(r.ids, n_ids, ids.begin() + static_cast<ptrdiff_t>(b * t));
        // An empty row keeps index 0, so the graph still has a valid row to pick;
        // run_batched_decode ignores the token that comes out.
        if (n_ids > 0) last[b] = static_cast<int32_t>(n_ids) - 1;
        const int start = std::max(r.audio_start, 0);
        // Audio is cut to the space left: T = 6, start 5 and three frames leave one, and a start
        // at or past T leaves none.
        const int count = r.audio != nullptr ? std::clamp(r.n_audio, 0, std::max(T - start, 0)) : 0;
        for (int j = 0; j < count; ++j) {
            const size_t at = b * t + static_cast<size_t>(start + j);
            std::memcpy(audio.data() + at * d, r.audio + static_cast<size_t>(j) * d, d * sizeof(float));
            keep[at] = 0.0f;
        }
        // Prompt token p goes to cache row p in every sequence, padding included.
        for (size_t p = 0; p < t; ++p) kv_idx[b * t + p] = static_cast<int64_t>(p);
    }
    std::vector<int32_t> positions(t);
    for (size_t p = 0; p < t; ++p) positions[p] = static_cast<int32_t>(p);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    std::vector<ggml_fp16_t> mask(t * t);
    for (size_t q = 0; q < t; ++q) {
        // Row q is the querying token: for T = 3, token 0 sees itself, token 1 sees 0 and 1, and
        // token 2 sees all three.
        for (size_t k = 0; k < t; ++k) mask[q * t + k] = k <= q ? open : closed;
    }
    ggml_backend_tensor_set(io.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(io.audio, audio.data(), 0, audio.size() * sizeof(float));
    // The tensor exists only when the builder was given a name for it.
    if (io.keep != nullptr) ggml_backend_tensor_set(io.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(io.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(io.kv_idx, kv_idx.data(), 0, kv_idx.size() * sizeof(int64_t));
    ggml_backend_tensor_set(io.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
}

// Wraps two graph builders so that each hook prepares its graph when called. Both use the same
// context slot, so running the step hook frees the prefill graph. The arguments are copied into
// the hooks, but `ctx` and `sched` are pointers and must stay valid as long as the hooks are used.
BatchedDecodeHooks prepared_hooks(ggml_context** ctx, ggml_backend_sched_t sched, size_t prefill_bytes,
                                  std::function<BatchedPrefillIO(ggml_context*)> prefill,
                                  const GraphFailures& prefill_failures, size_t step_bytes,
                                  std::function<causal_lm::StepBatchedIO(ggml_context*)> step,
                                  const GraphFailures& step_failures, std::function<void()> configure) {
    BatchedDecodeHooks hooks;
    hooks.prefill = [=](BatchedPrefillIO& io) {
        const transcribe_status st = prepare_graph(
            ctx, prefill_bytes, sched,
            [&](ggml_context* c) {
                // Fills the caller's io as a side effect; prepare_graph itself only needs the
                // graph pointer.
                io = prefill(c);
                return io.graph;
            },
            prefill_failures);
        // Runs once per prepared graph, and only after its allocation has succeeded.
        if (st == TRANSCRIBE_OK && configure) configure();
        return st;
    };
    hooks.step = [=](causal_lm::StepBatchedIO& io) {
        const transcribe_status st = prepare_graph(
            ctx, step_bytes, sched,
            [&](ggml_context* c) {
                io = step(c);
                return io.graph;
            },
            step_failures);
        if (st == TRANSCRIBE_OK && configure) configure();
        return st;
    };
    return hooks;
}

// Prefills the whole batch, takes the first token of every row, then steps until the shared loop
// ends. `out` is reset first, so it never holds data of an earlier batch, but on an error it may
// be partly filled.
transcribe_status run_batched_decode(transcribe_session& session, ggml_backend_sched_t sched,
                                     const BatchedDecode& decode, const BatchedDecodeHooks& hooks,
                                     BatchedDecodeResult& out, const char* family) {
    const int B = static_cast<int>(decode.rows.size());
    out = BatchedDecodeResult{};
    out.ids.assign(static_cast<size_t>(B), {});
    out.truncated.assign(static_cast<size_t>(B), 0);
    if (sched == nullptr || B < 1 || decode.T < 1 || decode.n_kv < 1 || decode.budget < 1 || !hooks.prefill ||
        !hooks.step) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run_batch: batched decode arguments do not fit (B=%d T=%d n_kv=%d)", family,
                B, decode.T, decode.n_kv);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const auto start = std::chrono::steady_clock::now();
    BatchedPrefillIO prefill;
    if (transcribe_status s = hooks.prefill(prefill); s != TRANSCRIBE_OK) return s;
    // Has to follow the hook, because the input tensors have no memory until the graph is
    // allocated. The embedding width is read from the audio tensor.
    upload_batched_prefill(prefill, decode.rows, decode.T, prefill.audio->ne[0]);
    if (ggml_backend_sched_graph_compute(sched, prefill.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run_batch: prefill compute failed", family);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::vector<int32_t> first(static_cast<size_t>(B), 0);
    // Copied to the host now, since preparing the step graph may free the prefill tensors.
    ggml_backend_tensor_get(prefill.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    out.prefill_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();

    causal_lm::StepBatchedState state;
    state.active.assign(static_cast<size_t>(B), 0);
    state.last_tokens.assign(static_cast<size_t>(B), 0);
    state.n_past.assign(static_cast<size_t>(B), 0);
    bool any_running = false;
    for (int b = 0; b < B; ++b) {
        const PrefillRow& r = decode.rows[static_cast<size_t>(b)];
        // An empty prompt still takes a slot in the graphs, but it stays inactive and ends with no
        // ids.
        if (r.n_ids < 1) continue;
        const size_t i = static_cast<size_t>(b);
        out.ids[i].push_back(first[i]);
        state.active[i] = 1;
        state.last_tokens[i] = first[i];
        // Counts the prompt's real tokens, not the padded T, so a 4-token prompt in a batch padded
        // to 6 continues from 4.
        state.n_past[i] = r.n_ids;
        any_running = any_running || first[i] != decode.eos_id;
    }
    // The step graph is not built at all when every first token already is the end id or the
    // budget allows just one token.
    if (any_running && decode.budget > 1) {
        causal_lm::StepBatchedIO step;
        if (transcribe_status s = hooks.step(step); s != TRANSCRIBE_OK) return s;
        std::vector<std::vector<int32_t>> generated;
        const transcribe_status s =
            causal_lm::run_batched_step_loop(session, sched, step, B, decode.n_kv, decode.eos_id, decode.budget - 1,
                                             state, generated, &out.loop, nullptr);
        if (s == TRANSCRIBE_ERR_GGUF_LOAD) log_msg(TRANSCRIBE_LOG_ERROR, "%s run_batch: step compute failed", family);
        if (s != TRANSCRIBE_OK) return s;
        for (int b = 0; b < B; ++b) {
            if (state.active[static_cast<size_t>(b)] == 0) continue;
            std::vector<int32_t>& ids = out.ids[static_cast<size_t>(b)];
            // `generated` holds only the loop's tokens, so they go after the first one stored
            // above.
            ids.insert(ids.end(), generated[static_cast<size_t>(b)].begin(), generated[static_cast<size_t>(b)].end());
        }
    }
    for (int b = 0; b < B; ++b) {
        const std::vector<int32_t>& ids = out.ids[static_cast<size_t>(b)];
        // A sequence counts as truncated when it has tokens and the last is not the end id. An
        // empty one does not.
        out.truncated[static_cast<size_t>(b)] = !ids.empty() && ids.back() != decode.eos_id;
    }
    return TRANSCRIBE_OK;
}

transcribe_status decode_batch(SessionBase& s, const BatchedDecode& decode, const BatchGraphs& graphs,
                               BatchedDecodeResult& out, const char* family) {
    // The hooks point into the session and are used only within this call. The CPU setup is
    // repeated for each graph, with the session's thread count.
    const BatchedDecodeHooks hooks =
        prepared_hooks(&s.compute_ctx, s.sched, graphs.prefill_bytes, graphs.prefill, graphs.prefill_failures,
                       graphs.step_bytes, graphs.step, graphs.step_failures,
                       [&s] { s.cpu.configure(s.sched, s.n_threads); });
    return run_batched_decode(s, s.sched, decode, hooks, out, family);
}

// Appends one result for each of the n utterances, decoded or not. The per-utterance vectors may
// be shorter than n: a missing entry counts as not decoded, and a missing status becomes an
// invalid argument error.
void store_batch_results(transcribe_session& session, int n, const int* n_samples, int32_t sample_rate,
                         const std::vector<int32_t>& status, const std::vector<uint8_t>& decoded,
                         const std::vector<std::vector<int32_t>>& ids, const std::vector<uint8_t>& truncated,
                         int32_t eos_id, const BatchTimes& times, const FinishFn& finish) {
    // The batch was timed as a whole, so each result gets an equal part: 9000 us shared by 3 gives
    // 3000 each. The minimum of 1 prevents a division by zero.
    const int64_t share = std::max(times.share, 1);
    for (int i = 0; i < n; ++i) {
        const size_t u = static_cast<size_t>(i);
        const bool done = u < decoded.size() && decoded[u] != 0 && u < ids.size();
        if (!done) {
            const int32_t st = u < status.size() ? status[u] : TRANSCRIBE_ERR_INVALID_ARGUMENT;
            session.results.push_back(empty_result_with(st));
            continue;
        }
        std::vector<int32_t> kept = ids[u];
        // Only a trailing end id is removed, so `finish` sees the content tokens alone.
        if (!kept.empty() && kept.back() == eos_id) kept.pop_back();
        transcribe_session::ResultSet r;
        if (finish) finish(i, kept, r);
        // When `finish` supplies no segments, the whole text becomes one segment that starts at 0
        // and spans the clip.
        if (r.segments.empty()) {
            transcribe_session::SegmentEntry segment;
            segment.text = r.text;
            // 32000 samples at 16000 Hz give 2000 ms. Widening before the multiplication matters,
            // because an int would overflow beyond about 2.1 million samples.
            segment.t1_ms = sample_rate > 0 && n_samples != nullptr ? int64_t(n_samples[i]) * 1000 / sample_rate : 0;
            r.segments.push_back(std::move(segment));
        }
        r.has_result = 1;
        const bool cut = u < truncated.size() && truncated[u] != 0;
        // The session flag is only ever raised here, so one cut utterance marks the whole batch.
        if (cut) session.truncated = 1;
        // A truncated utterance reports an error status but keeps has_result and its text, so the
        // partial output stays usable.
        r.status = cut ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
        r.frontend_us = times.frontend_us / share;
        r.encode_us = times.encode_us / share;
        r.decode_us = times.decode_us / share;
        session.results.push_back(std::move(r));
    }
}

}  // namespace transcribe::audio_llm
