/*
 * Transcribes whole utterances, one at a time or as a batch. Audio passes through the encoder into
 * s.enc_out, a second graph turns those frames into cross-attention keys and values in s.kv, and a
 * greedy loop then feeds one token at a time until end-of-stream or the position cap. Graphs
 * follow a fixed order: new context, build, allocate, upload inputs, compute, read back. The
 * stages share the session's context, scheduler and cache, so encoder frames and chosen tokens are
 * kept in host memory between graphs. A batch encodes its items serially and decodes them
 * together.
 */
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/batching.h"
#include "core/debug.h"
#include "core/encoder_run.h"
#include "core/env.h"
#include "core/family.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/moonshine/moonshine.h"

namespace transcribe::moonshine {

namespace {

constexpr size_t k_mib = size_t(1) << 20;
constexpr const char* k_oom = " \xE2\x80\x94 out of memory.";

// Yields null for a null session, for a model of another family (the dynamic_cast fails) and for a
// model without back ends. The public entry points rely on this check before they cast the session
// to MoonshineSession.
const MoonshineModel* model_of(const transcribe_session* session) {
    if (session == nullptr) return nullptr;
    const auto* model = dynamic_cast<const MoonshineModel*>(session->model);
    if (model == nullptr || model->plan.backends.empty()) return nullptr;
    return model;
}

// Per-step graphs on CPU-class back ends and whenever tensors are dumped.
bool per_step(BackendKind kind) {
    // Besides the dump case, an unknown back end also takes this path; run_batch uses the same
    // answer to decide against batching.
    return kind == BackendKind::unknown || kind == BackendKind::cpu || kind == BackendKind::accel ||
           debug::enabled();
}

using moonshine_streaming::alloc_graph;
using moonshine_streaming::compute;
using moonshine_streaming::ensure_sched;
using moonshine_streaming::new_context;

// Stage tensors that the graph builder left null are skipped, so callers can pass them unchecked.
void dump(const char* name, const ggml_tensor* t, const char* stage) {
    if (t != nullptr) debug::dump_tensor(name, t, stage);
}

// Precision 2 selects half floats for the cache; any other value falls back to F32.
ggml_type kv_type(const MoonshineSession& s) { return s.precision == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

// Encodes n samples into s.enc_out (d floats per frame); `stage` names the messages.
transcribe_status encode(MoonshineSession& s, const MoonshineModel& model, const float* pcm, int n, const char* stage,
                         int32_t& T_enc) {
    const MoonshineHParams& h = model.hparams;
    // The stage text also picks the message suffix: run_one passes "run" and gets " (encoder)",
    // while run_batched passes "encode" and gets none.
    if (transcribe_status st = new_context(s, 8 * k_mib, stage, std::strcmp(stage, "run") == 0 ? " (encoder)" : "");
        st != TRANSCRIBE_OK) {
        return st;
    }
    // The tensors in g live in s.compute_ctx, so they can be used only until the next new_context
    // call.
    EncoderBuild g = build_encoder_graph(s.compute_ctx, model.weights, h, n, s.flash_enc);
    if (g.audio_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    char who[32];
    std::snprintf(who, sizeof(who), "moonshine %s", stage);
    // The scheduler must exist before alloc_graph. The later graphs of a run do not call
    // ensure_sched themselves; they depend on this call having come first.
    if (transcribe_status st = ensure_sched(s, model.plan.backends, who); st != TRANSCRIBE_OK) return st;
    if (transcribe_status st = alloc_graph(s, g.graph, stage, "encoder graph"); st != TRANSCRIBE_OK) return st;
    // Inputs can be written only now, because a tensor built in the context has no back-end memory
    // until the graph is allocated.
    ggml_backend_tensor_set(g.audio_in, pcm, 0, size_t(n) * sizeof(float));
    // Frame positions count up from 0: with T_enc = 3 the upload is 0, 1, 2.
    std::vector<int32_t> positions(static_cast<size_t>(g.T_enc));
    for (int32_t i = 0; i < g.T_enc; ++i) positions[size_t(i)] = i;
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    char failure[64];
    std::snprintf(failure, sizeof(failure), "moonshine %s: encoder compute failed", stage);
    if (transcribe_status st = compute(s, g.graph, failure); st != TRANSCRIBE_OK) return st;
    dump("enc.audio.in", g.audio_in, "encoder.audio.in");
    dump("enc.conv1.out", g.conv1, "encoder.conv1");
    dump("enc.groupnorm.out", g.groupnorm, "encoder.groupnorm");
    dump("enc.conv2.out", g.conv2, "encoder.conv2");
    dump("enc.conv3.out", g.conv3, "encoder.conv3");
    moonshine_streaming::dump_encoder_blocks(g.block_out);
    dump("enc.final", g.output, "encoder.final");
    // Frames are copied out to the session because the cross-attention graph is built in a fresh
    // context. The vector is resized for each utterance, so it holds exactly this output and
    // nothing of a longer earlier one.
    s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    // Set only on success; on the error returns the caller's value stays as it was.
    T_enc = g.T_enc;
    return TRANSCRIBE_OK;
}

// The decoder state of one run.
struct Decode {
    // The position the next token will occupy, which is also the number of tokens already in the
    // cache.
    int32_t position = 0;
    // The newest token, still to be fed to the decoder; -1 means that no step has run yet.
    int32_t last = -1;
    // Holds neither the start token nor end-of-stream, so it can go straight to the tokenizer.
    std::vector<int32_t> generated;
};

// One decoder graph for token t at position p over T frames; the next token into d.
transcribe_status step(MoonshineSession& s, const MoonshineModel& model, Decode& d, int32_t p, int32_t t, int32_t T,
                       bool full, const char* dump_name) {
    if (transcribe_status st = new_context(s, 4 * k_mib, "run", " (step)"); st != TRANSCRIBE_OK) return st;
    // Builds for one token with p tokens of history. Unless full is set, the graph itself ends in
    // an argmax, so a single id comes back in place of a row of logits.
    const attn_decoder::DecoderGraph g =
        build_decoder_graph_kv(s.compute_ctx, model.weights, model.hparams, s.kv, 1, p, T, !full, s.flash_dec);
    if (transcribe_status st = moonshine_streaming::run_decoder_step(s, g, "run", p, t, full, dump_name, true, d.last);
        st != TRANSCRIBE_OK) {
        return st;
    }
    // Advanced only after a successful step, so position keeps matching what the cache holds.
    d.position = p + 1;
    return TRANSCRIBE_OK;
}

// Builds a new graph for each token, with the history length p fixed into it. It continues from
// the state that the start-token step left in d.
transcribe_status decode_per_step(MoonshineSession& s, const MoonshineModel& model, Decode& d, int32_t T) {
    const MoonshineHParams& h = model.hparams;
    while (d.last != h.eos_token_id) {
        // Leaves with d.last still not end-of-stream, which is how run_one recognises truncation.
        // With a cap of 4, the start token uses position 0 and this loop uses 1, 2 and 3, giving
        // at most 4 generated tokens.
        if (d.position >= h.max_position_embeddings) break;
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        // Position 20 feeds generated[19] and yields generated[20], counted from 0; only that step
        // gets a dump name.
        const char* name = d.position == 20 ? "dec.logits_raw.gen20" : nullptr;
        if (transcribe_status st = step(s, model, d, d.position, d.last, T, false, name); st != TRANSCRIBE_OK) {
            return st;
        }
        if (d.last != h.eos_token_id) d.generated.push_back(d.last);
    }
    return TRANSCRIBE_OK;
}

void set_i32(ggml_tensor* t, int32_t v) { ggml_backend_tensor_set(t, &v, 0, sizeof(v)); }

// The step graph's mask input takes half floats. Both values used in the mask, 0 and negative
// infinity, survive the conversion exactly.
std::vector<ggml_fp16_t> to_f16(const std::vector<float>& v) {
    std::vector<ggml_fp16_t> half(v.size());
    ggml_fp32_to_fp16_row(v.data(), half.data(), static_cast<int64_t>(v.size()));
    return half;
}

// One step graph over a fixed window, allocated once; each token changes only its inputs.
transcribe_status decode_step_graph(MoonshineSession& s, const MoonshineModel& model, Decode& d, int32_t T) {
    const MoonshineHParams& h = model.hparams;
    const int32_t P = h.max_position_embeddings;
    // The window must not reach past the rows the cache has. If pow2_window rounded 200 up to 256
    // while n_ctx is 200, the window would be 200.
    const int32_t max_n_kv = std::min(pow2_window(P), s.kv.n_ctx);
    if (transcribe_status st = new_context(s, 8 * k_mib, "run", " (step)"); st != TRANSCRIBE_OK) return st;
    const attn_decoder::StepGraph g = build_step_graph(s.compute_ctx, model.weights, h, s.kv, max_n_kv, T, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine run: build_step_graph failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Allocation happens once, ahead of the loop. This works because the graph's shape does not
    // depend on the position: history is selected by the mask and the write row by kv_idx.
    if (transcribe_status st = alloc_graph(s, g.graph, "run", "step graph"); st != TRANSCRIBE_OK) return st;
    // Slots start closed at negative infinity, then those already filled are opened. After the
    // start-token step d.position is 1, so only slot 0 is open here.
    std::vector<float> mask(size_t(max_n_kv), -std::numeric_limits<float>::infinity());
    std::fill_n(mask.begin(), std::min(d.position, max_n_kv), 0.0f);
    while (d.last != h.eos_token_id && d.position < P) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const int32_t p = d.position;
        // A window smaller than the position cap ends decoding here. The last token is then not
        // end-of-stream, so run_one reports truncation.
        if (p >= max_n_kv) {
            log_msg(TRANSCRIBE_LOG_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", max_n_kv, p);
            break;
        }
        set_i32(g.token_id, d.last);
        set_i32(g.pos_id, p);
        // The row index is uploaded as 64 bits wide, unlike the token and position ids, which are
        // 32-bit.
        const int64_t row = p;
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
        // Opens the current token's own slot before the compute, since the token must be able to
        // attend to itself. Slots opened earlier stay open, so at p = 3 slots 0 to 3 are visible.
        mask[size_t(p)] = 0.0f;
        const std::vector<ggml_fp16_t> half = to_f16(mask);
        ggml_backend_tensor_set(g.mask, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
        char failure[64];
        std::snprintf(failure, sizeof(failure), "moonshine run: step compute failed (n_past=%d)", p);
        if (transcribe_status st = compute(s, g.graph, failure); st != TRANSCRIBE_OK) return st;
        // The cache counters move only once the compute has succeeded and row p really holds this
        // token.
        s.kv.n_past = s.kv.n_used = p + 1;
        d.position = p + 1;
        ggml_backend_tensor_get(g.argmax, &d.last, 0, sizeof(int32_t));
        if (d.last == h.eos_token_id) break;
        d.generated.push_back(d.last);
    }
    return TRANSCRIBE_OK;
}

// The generated ids as the session's result: text without its leading space, one segment.
void store_text(MoonshineSession& s, const MoonshineModel& model, const std::vector<int32_t>& ids) {
    // With no tokens the session keeps its cleared result: no segment is added and has_result is
    // not set.
    if (ids.empty()) return;
    std::string text = model.text_tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
    // Removes one space only: " Hello world" becomes "Hello world", while a second leading space
    // would stay.
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    transcribe_session::SegmentEntry segment;
    // Copied, not moved, because the same string is moved into s.text two statements later.
    segment.text = text;
    s.segments.push_back(std::move(segment));
    s.text = std::move(text);
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = 1;
}

void warn_truncated(int generated, int cap) {
    log_msg(TRANSCRIBE_LOG_WARN,
            "moonshine run: output truncated at %d tokens \xE2\x80\x94 decode reached the position cap (%d) before "
            "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
            "transcribe_capabilities.max_audio_ms.",
            generated, cap);
}

// Runs the full pipeline for one utterance. An abort seen at entry returns before clear_result, so
// the session's earlier result is left alone; later failures leave it cleared.
transcribe_status run_one(MoonshineSession& s, const MoonshineModel& model, const float* pcm, int n) {
    const MoonshineHParams& h = model.hparams;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    // Must come before per_step is asked below, as that consults debug::enabled().
    debug::init();
    s.clear_result();
    s.frontend_us = s.encode_us = s.decode_us = 0;
    const int64_t start = steady_now_us();

    int32_t T = 0;
    if (transcribe_status st = encode(s, model, pcm, n, "run", T); st != TRANSCRIBE_OK) return st;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    // A cache with the same frame count and a batch size of 1 is reused, which saves an
    // allocation. Resetting the counters is enough for self-attention, and cross_ready drops
    // because the cross entries still belong to the previous utterance.
    if (s.kv.buf != nullptr && s.kv.n_cross() == T && s.kv.n_batch == 1) {
        s.kv.n_past = s.kv.n_used = 0;
        s.kv.cross_ready = false;
    } else {
        s.kv.free();
        // A model without a positive position limit gets 512 rows.
        const int32_t n_ctx = h.max_position_embeddings > 0 ? h.max_position_embeddings : 512;
        if (!moonshine::kv_cache_init(s.kv, model.plan.primary, n_ctx, T, h.dec_d_model, h.dec_n_layers, kv_type(s))) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moonshine run: KV cache allocation failed%s", k_oom);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    if (transcribe_status st = new_context(s, 4 * k_mib, "run", " (cross_kv)"); st != TRANSCRIBE_OK) return st;
    attn_decoder::DecoderGraph cross = build_cross_kv_graph(s.compute_ctx, model.weights, h, s.kv, T);
    if (cross.graph == nullptr || cross.encoder_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = alloc_graph(s, cross.graph, "run", "cross_kv graph"); st != TRANSCRIBE_OK) return st;
    // The byte count comes from the graph's input tensor, so enc_out must hold at least that many
    // bytes: decoder width times T floats.
    ggml_backend_tensor_set(cross.encoder_out, s.enc_out.data(), 0, ggml_nbytes(cross.encoder_out));
    if (transcribe_status st = compute(s, cross.graph, "moonshine run: cross_kv compute failed"); st != TRANSCRIBE_OK) {
        return st;
    }
    s.kv.cross_ready = true;
    // The encode time therefore includes the cross-attention projection as well as the cache
    // setup.
    s.encode_us = steady_now_us() - start;

    const int64_t decode_start = steady_now_us();
    Decode d;
    // The start token goes in at position 0 with full logits requested; this step gives both
    // decode loops their first token.
    if (transcribe_status st = step(s, model, d, 0, h.decoder_start_token_id, T, true, nullptr); st != TRANSCRIBE_OK) {
        return st;
    }
    // If the very first token is end-of-stream, nothing is stored, both loops exit at once and the
    // result stays empty.
    if (d.last != h.eos_token_id) d.generated.push_back(d.last);
    const transcribe_status st = per_step(model.plan.primary_kind) ? decode_per_step(s, model, d, T)
                                                                    : decode_step_graph(s, model, d, T);
    if (st != TRANSCRIBE_OK) return st;
    if (d.last != h.eos_token_id) {
        s.truncated = 1;
        warn_truncated(static_cast<int>(d.generated.size()), h.max_position_embeddings);
    }
    s.decode_us = steady_now_us() - decode_start;
    store_text(s, model, d.generated);
    // Truncation is returned as an error status even though the partial text has already been
    // stored in the session.
    return s.truncated != 0 ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

// ---- batched ----

transcribe_status run_batched(MoonshineSession& s, const MoonshineModel& model, const float* const* pcm,
                              const int* n_samples, int n_items) {
    // Items are encoded one after another, then handed to decode_batch with callbacks that supply
    // the model-specific graphs, cache and text storage.
    const MoonshineHParams& h = model.hparams;
    std::vector<moonshine_streaming::BatchItem> items(static_cast<size_t>(n_items));
    const int64_t start = steady_now_us();
    int32_t T_max = 0;
    int usable = 0;
    for (int i = 0; i < n_items; ++i) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        moonshine_streaming::BatchItem& it = items[size_t(i)];
        // An unusable input is skipped without failing the batch; its item keeps the default
        // status.
        if (pcm[i] == nullptr || n_samples[i] < 1) continue;
        it.status = encode(s, model, pcm[i], n_samples[i], "encode", it.T_enc);
        it.usable = it.status == TRANSCRIBE_OK;
        if (!it.usable) continue;
        // Copied because the next encode call overwrites s.enc_out.
        it.frames = s.enc_out;
        T_max = std::max(T_max, it.T_enc);
        ++usable;
    }
    const int64_t encode_us = steady_now_us() - start;

    // The callbacks capture locals by reference, which holds because decode_batch runs before this
    // function returns.
    moonshine_streaming::BatchDecode plan;
    plan.cross_graph = [&](ggml_context* ctx, int32_t T, int32_t n) {
        return build_cross_kv_graph_batched(ctx, model.weights, h, s.kv, T, n);
    };
    plan.step_graph = [&](ggml_context* ctx, int32_t window, int32_t T, int32_t n) {
        return build_step_graph_batched(ctx, model.weights, h, s.kv, window, T, n, s.flash_dec);
    };
    plan.init_cache = [&](MoonshineKvCache& kv, int32_t n_ctx, int32_t T, int32_t n, ggml_type type) {
        return moonshine::kv_cache_init_batched(kv, model.plan.primary, n_ctx, T, h.dec_d_model, h.dec_n_layers, n,
                                                type);
    };
    plan.d_model = h.dec_d_model;
    // The first window already spans the entire cache, so it has no room to grow during decoding.
    plan.n_ctx = plan.first_window = pow2_window(h.max_position_embeddings);
    plan.max_new_tokens = plan.position_cap = h.max_position_embeddings;
    plan.start_token = h.decoder_start_token_id;
    plan.eos_token = h.eos_token_id;
    plan.store = [&](const std::vector<int32_t>& ids) { store_text(s, model, ids); };
    int64_t decode_us = 0;
    if (transcribe_status st = moonshine_streaming::decode_batch(s, items, plan, encode_us, decode_us);
        st != TRANSCRIBE_OK) {
        return st;
    }
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms "
                "(batched)",
                n_items, T_max, plan.n_ctx, double(encode_us) / 1000.0, usable, double(decode_us) / 1000.0);
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params) {
    if (session == nullptr || pcm == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Also covers sessions whose model is of another family or has no back ends.
    const MoonshineModel* model = model_of(session);
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The decoder has no task tokens: it only transcribes.
    if (params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine run: translation is not supported");
        return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    }
    return run_one(*static_cast<MoonshineSession*>(session), *model, pcm, n_samples);
}

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n_items,
                            const transcribe_run_params* params) {
    if (pcm == nullptr || n_samples == nullptr || n_items < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const MoonshineModel* model = model_of(session);
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    auto& s = *static_cast<MoonshineSession*>(session);
    // Comes before the per_step test so that dumping can force the item-by-item path.
    debug::init();
    // The batched step graph needs the fused attention: without it the batch runs item by item.
    if (n_items == 1 || per_step(model->plan.primary_kind) || !s.flash_dec) {
        // The truncation flag is reset before each item; otherwise one truncated item would make
        // run_one report the following ones as truncated too.
        return run_items_one_by_one(s, pcm, n_samples, n_items, [&](const float* one, int n) {
            s.truncated = 0;
            return run_one(s, *model, one, n);
        });
    }
    s.truncated = 0;
    return run_batched(s, *model, pcm, n_samples, n_items);
}

}  // namespace transcribe::moonshine
