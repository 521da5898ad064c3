/*
 * Runs speech through a chain of short-lived ggml graphs: encoder, adapter, cross-attention keys
 * and values, then greedy decoding one token at a time. The graphs share one compute context and
 * one scheduler in the session, so starting a stage invalidates the previous stage's tensors, and
 * results pass between stages as host vectors or in the session's KV cache. Within a stage the
 * order is fixed: build, allocate, write inputs, compute, read outputs. A single utterance takes
 * run, while run_batch either repeats run per item or encodes the items in turn and decodes them
 * together in decode_batch. Decoding relies on cross_ready, which is set once the cross rows have
 * been computed.
 */
#include <algorithm>
#include <cstddef>
#include <cstdio>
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
#include "models/moonshine_streaming/moonshine_streaming.h"

namespace transcribe::moonshine_streaming {

namespace {

constexpr const char* k_family = "moonshine_streaming";
// The context sizes cover tensor and graph descriptions alone, because the contexts are created
// with no_alloc; tensor data lives in buffers the scheduler allocates. A graph with more nodes
// needs a larger value here.
constexpr size_t k_encoder_ctx_bytes = size_t(16) << 20;
constexpr size_t k_cross_proj_ctx_bytes = size_t(8) << 20;
constexpr size_t k_small_ctx_bytes = size_t(4) << 20;
constexpr int k_sched_nodes = 16384;
constexpr const char* k_oom = " \xE2\x80\x94 out of memory.";

}  // namespace

// The scheduler is created once per session and kept, so on later calls the backend list is
// ignored. s.cpu turns the model's plan into the list the scheduler gets, which is why the
// session's CPU state has to outlive the scheduler.
transcribe_status ensure_sched(GraphSession& s, const std::vector<ggml_backend_t>& plan, const char* who) {
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    std::vector<ggml_backend_t> backends = s.cpu.backends(plan);
    s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), k_sched_nodes, false,
                                     true);
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_sched_new failed", who);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

// Replaces the session's compute context, which makes every tensor pointer from an earlier graph
// build dangle. Read or copy whatever is still needed before calling it.
transcribe_status new_context(GraphSession& s, size_t bytes, const char* stage, const char* what) {
    if (ensure_compute_ctx(s, bytes)) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: compute context allocation failed%s%s", s.family, stage, what, k_oom);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// The reset drops the previous graph's allocation, as one scheduler serves all stages. Input
// tensors have no memory before this succeeds, so they are written after it, and outputs must be
// read before the next call.
transcribe_status alloc_graph(GraphSession& s, ggml_cgraph* graph, const char* stage, const char* what) {
    ggml_backend_sched_reset(s.sched);
    if (ggml_backend_sched_alloc_graph(s.sched, graph)) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: %s allocation failed%s", s.family, stage, what, k_oom);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

transcribe_status compute(GraphSession& s, ggml_cgraph* graph, const char* failure) {
    return compute_on_scheduler(s.sched, s.cpu, s.n_threads, graph, s.family, failure);
}

// The old context is freed first, so at most one exists per session. If ggml_init fails,
// compute_ctx is left null and the next call neither frees it twice nor sees a stale context.
bool ensure_compute_ctx(GraphSession& s, size_t bytes) {
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    ggml_init_params params = {bytes, nullptr, /*no_alloc=*/true};
    s.compute_ctx = ggml_init(params);
    return s.compute_ctx != nullptr;
}

void dump_encoder_blocks(const std::vector<ggml_tensor*>& blocks) {
    char name[64], stage[64];
    for (size_t l = 0; l < blocks.size(); ++l) {
        // Gaps are skipped without renumbering: l stays the layer index, so dump names still match
        // the layer when only some layers were kept.
        if (blocks[l] == nullptr) continue;
        std::snprintf(name, sizeof(name), "enc.block.%zu.out", l);
        std::snprintf(stage, sizeof(stage), "encoder.block%zu.out", l);
        debug::dump_tensor(name, blocks[l], stage);
    }
}

// Shared single-step path: allocate, write one token and its position, compute, dump, then pick
// the next token. On failure `next` and the cache counters keep their old values, so the cache
// never claims a position that was not computed.
transcribe_status run_decoder_step(GraphSession& s, const attn_decoder::DecoderGraph& g, const char* stage, int32_t p,
                                   int32_t t, bool full, const char* dump_name, bool dumping, int32_t& next) {
    // A graph builder reports failure through null members, so they are tested before the
    // scheduler touches the graph.
    if (g.token_ids == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = alloc_graph(s, g.graph, stage, "step graph"); st != TRANSCRIBE_OK) return st;
    ggml_backend_tensor_set(g.token_ids, &t, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, &p, 0, sizeof(int32_t));
    char failure[96];
    std::snprintf(failure, sizeof(failure), "%s %s: decoder compute failed (n_past=%d)", s.family, stage, p);
    if (transcribe_status st = compute(s, g.graph, failure); st != TRANSCRIBE_OK) return st;
    auto dump = [](const char* name, const ggml_tensor* tensor, const char* label) {
        if (tensor != nullptr) debug::dump_tensor(name, tensor, label);
    };
    if (full) {
        dump("dec.token_emb", g.token_emb, "decoder.embedding");
        // The same tensor is dumped under both names; this step adds nothing to the token
        // embedding in between.
        dump("dec.embed_sum", g.token_emb, "decoder.embed_sum");
        char name[64], label[64];
        for (size_t l = 0; l < g.block_taps.size(); ++l) {
            if (g.block_taps[l] == nullptr) continue;
            std::snprintf(name, sizeof(name), "dec.block.%zu.out", l);
            std::snprintf(label, sizeof(label), "decoder.block%zu.out", l);
            dump(name, g.block_taps[l], label);
        }
        dump("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
        dump("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
        dump("dec.logits", g.logits, "decoder.logits");
    } else if (dump_name != nullptr && dumping) {
        dump(dump_name, g.logits, "decoder.logits_raw.gen");
    }
    // In argmax mode the graph has already chosen the token and a single integer crosses back from
    // the device. Otherwise the whole score tensor is copied and searched on the host.
    if (g.argmax != nullptr) {
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(int32_t));
    } else {
        std::vector<float> scores(static_cast<size_t>(ggml_nelements(g.logits)));
        ggml_backend_tensor_get(g.logits, scores.data(), 0, scores.size() * sizeof(float));
        // ne[0] is the number of scores per token, so the last token's row starts that far before
        // the end. With 2 rows of 5 scores, 10 values are read and the search covers indices 5 to
        // 9; the subtraction then gives an id from 0 to 4.
        const auto last = scores.end() - static_cast<ptrdiff_t>(g.logits->ne[0]);
        next = static_cast<int32_t>(std::max_element(last, scores.end()) - last);  // first maximum wins
    }
    // Position p now holds its self-attention row, so the next token belongs at p + 1. Both
    // counters move together to keep n_used equal to n_past.
    s.kv.n_past = s.kv.n_used = p + 1;
    return TRANSCRIBE_OK;
}

// Needs a scheduler already in the session, since it does not create one; in run_batched any
// usable item has passed through encode_window_to_host, which does. Item i, sequence i of the
// cache and result set i correspond throughout, so unusable items keep their slot instead of being
// compacted away.
transcribe_status decode_batch(GraphSession& s, const std::vector<BatchItem>& items, const BatchDecode& plan,
                               int64_t encode_us, int64_t& decode_us) {
    decode_us = 0;
    const auto n = static_cast<int32_t>(items.size());
    int32_t T_max = 0;
    for (const BatchItem& it : items) {
        if (it.usable) T_max = std::max(T_max, it.T_enc);
    }
    const auto usable =
        static_cast<int>(std::count_if(items.begin(), items.end(), [](const BatchItem& it) { return it.usable; }));
    // The result is cleared before capture so that a failed item does not carry the text of the
    // item stored before it. An item that is unusable but still says OK is reported as an invalid
    // argument.
    auto store_failed = [&](const BatchItem& it) {
        s.clear_result();
        s.results.push_back(s.capture_result(it.status != TRANSCRIBE_OK ? it.status : TRANSCRIBE_ERR_INVALID_ARGUMENT));
    };
    // Without a usable item T_max is 0, so there is nothing to size the cache by, and the time
    // sharing at the end would divide by zero. The call itself succeeds; each item's failure is in
    // its result set.
    if (usable == 0) {
        for (const BatchItem& it : items) store_failed(it);
        return TRANSCRIBE_OK;
    }

    const int32_t D = plan.d_model;
    const ggml_type type = s.precision == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // The cache is reused only if batch size, cross length, capacity and element type all match,
    // because its layout depends on them. The reused buffer is zeroed and cross_ready withdrawn,
    // so nothing from the previous batch counts as valid.
    if (s.kv.buf != nullptr && s.kv.n_batch == n && s.kv.n_cross() == T_max && s.kv.n_ctx == plan.n_ctx &&
        s.kv.self_k->type == type) {
        ggml_backend_buffer_clear(s.kv.buf, 0);
        s.kv.n_past = s.kv.n_used = 0;
        s.kv.cross_ready = false;
    } else {
        const bool made = plan.init_cache(s.kv, plan.n_ctx, T_max, n, type);
        if (!made) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s run_batch: batched KV cache allocation failed%s", s.family, k_oom);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    // The clock starts after the cache is ready, so cache allocation is not charged to decoding,
    // while computing the cross keys and values is.
    const int64_t decode_start = steady_now_us();
    if (transcribe_status st = new_context(s, 8u << 20, "run_batch", " (cross_kv)"); st != TRANSCRIBE_OK) return st;
    const attn_decoder::DecoderGraph cross = plan.cross_graph(s.compute_ctx, T_max, n);
    if (cross.graph == nullptr || cross.encoder_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = alloc_graph(s, cross.graph, "run_batch", "cross_kv graph"); st != TRANSCRIBE_OK) {
        return st;
    }
    // Frames are packed as [D, T_max, n] with zero padding behind shorter items. With D = 2, T_max
    // = 3 and n = 2 there are 12 floats and item 1 starts at 1 x 2 x 3 = 6; if it has 2 frames it
    // fills 6 to 9, and 10 and 11 stay zero.
    std::vector<float> packed(size_t(D) * size_t(T_max) * size_t(n), 0.0f);
    std::vector<float> cross_mask(size_t(T_max) * size_t(n), -std::numeric_limits<float>::infinity());
    for (int32_t i = 0; i < n; ++i) {
        const BatchItem& it = items[size_t(i)];
        if (it.usable) std::copy(it.frames.begin(), it.frames.end(), packed.begin() + ptrdiff_t(size_t(i) * D * T_max));
        // Opens the columns of an item's real frames and leaves its padding at -inf. For T_max = 3
        // an item of 2 frames gets 0, 0, -inf. An unusable item still gets one open column,
        // because a softmax over nothing but -inf yields NaN.
        std::fill_n(cross_mask.begin() + ptrdiff_t(size_t(i) * T_max), it.usable ? it.T_enc : 1, 0.0f);
    }
    ggml_backend_tensor_set(cross.encoder_out, packed.data(), 0, packed.size() * sizeof(float));
    char failure[64];
    std::snprintf(failure, sizeof(failure), "%s run_batch: cross_kv compute failed", s.family);
    if (transcribe_status st = compute(s, cross.graph, failure); st != TRANSCRIBE_OK) return st;
    // Set only after the compute succeeded, so a failed cross graph leaves the cache marked as not
    // ready.
    s.kv.cross_ready = true;
    // The mask is converted to half floats once, outside the step builder, as its content depends
    // on the items and not on the self-attention window.
    std::vector<ggml_fp16_t> cross_mask_f16(cross_mask.size());
    ggml_fp32_to_fp16_row(cross_mask.data(), cross_mask_f16.data(), static_cast<int64_t>(cross_mask.size()));

    // Builds the step graph for one window size; the loop asks again when the window grows. Each
    // call replaces the compute context, so the tensors handed out through `io` by an earlier call
    // are no longer valid. The cache has its own buffer and keeps its rows across rebuilds.
    const EncDecStepFn step_fn = [&](int window, EncDecStepIO& io) {
        if (new_context(s, 16u << 20, "run_batch", " (step)") != TRANSCRIBE_OK) return false;
        const attn_decoder::BatchStepGraph g = plan.step_graph(s.compute_ctx, window, T_max, n);
        if (g.graph == nullptr) return false;
        ggml_set_output(g.cross_mask);  // written once: kept out of the allocator's reuse
        if (alloc_graph(s, g.graph, "run_batch", "step graph") != TRANSCRIBE_OK) return false;
        // Every allocation gives the mask tensor fresh memory, so it is uploaded again for each
        // new graph. Its byte size has to match the T_max x n half floats prepared above.
        ggml_backend_tensor_set(g.cross_mask, cross_mask_f16.data(), 0, ggml_nbytes(g.cross_mask));
        // The fields are filled by position, so this order has to follow the declaration of
        // EncDecStepIO.
        io = {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
        return true;
    };
    std::vector<uint8_t> active(items.size());
    // Unusable items enter the loop as inactive: they occupy a sequence but take no part in
    // generation.
    for (size_t i = 0; i < items.size(); ++i) active[i] = items[i].usable ? 1 : 0;
    std::vector<std::vector<int32_t>> tokens;
    std::vector<uint8_t> running;
    int steps = 0;
    // The loop is handed the scheduler directly instead of going through compute(), so the
    // session's thread count is applied here beforehand.
    s.cpu.configure(s.sched, s.n_threads);
    if (transcribe_status st =
            run_batched_encdec_step_loop(s, s.sched, step_fn, &plan.start_token, 1, plan.first_window,
                                         plan.max_new_tokens, plan.n_ctx, plan.eos_token, n, active, tokens, steps,
                                         running);
        st != TRANSCRIBE_OK) {
        return st;
    }
    decode_us = steady_now_us() - decode_start;
    // A sequence still marked as running when the loop ends did not produce the end token, so it
    // counts as truncated. The same marks choose each item's status below.
    const auto truncated = static_cast<int>(std::count(running.begin(), running.end(), uint8_t(1)));
    if (truncated > 0) {
        s.truncated = 1;
        log_msg(TRANSCRIBE_LOG_WARN,
                "moonshine run_batch: %d of %d utterances truncated \xE2\x80\x94 decode reached the position cap (%d) "
                "before end-of-stream; those transcripts may be incomplete. This model is intended for short "
                "utterances. See transcribe_capabilities.max_audio_ms.",
                truncated, n, plan.position_cap);
    }
    for (int32_t i = 0; i < n; ++i) {
        const BatchItem& it = items[size_t(i)];
        if (!it.usable) {
            store_failed(it);
            continue;
        }
        // Each item is built in the session's result fields, then captured as its own set. Without
        // the clear, tokens and segments of successive items would pile up, as the store callback
        // appends to them.
        s.clear_result();
        plan.store(tokens[size_t(i)]);
        transcribe_session::ResultSet r =
            s.capture_result(running[size_t(i)] != 0 ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK);
        // Times are split evenly over the usable items by integer division: 1000 us over 3 items
        // gives 333 each and the remainder is dropped. Failed items are charged nothing.
        r.encode_us = encode_us / usable;
        r.decode_us = decode_us / usable;
        s.results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
}

namespace {

// Copies a computed F32 tensor to the host, so the values survive the next graph build. Another
// element type would not match the byte count used here.
std::vector<float> read_f32(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

void dump(const char* name, const ggml_tensor* t, const char* stage) {
    if (t != nullptr) debug::dump_tensor(name, t, stage);
}

// Frames first_pos .. first_pos + n - 1 each have a learned position.
transcribe_status check_positions(const MoonshineStreamingModel& model, int64_t first_pos, int64_t n) {
    const int32_t P = model.hparams.max_position_embeddings;
    // The sum is formed in 64 bits, so large indices do not wrap. With P = 4096 and first_pos =
    // 4090, n = 6 ends exactly at the limit and passes, while n = 7 is refused and reported as
    // frames 4090 .. 4096. Zero frames at position 0 pass too, so callers test for an empty
    // encoder output themselves.
    if (first_pos >= 0 && first_pos + n <= P) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR,
            "moonshine_streaming: encoder frames %lld .. %lld lie beyond the model's %d learned positions; audio is "
            "limited to %lld ms (transcribe_capabilities.max_audio_ms)",
            static_cast<long long>(first_pos), static_cast<long long>(first_pos + n - 1), P,
            static_cast<long long>(model.caps.max_audio_ms));
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
}

// Outcome of one decoder step; `next` is meaningful only with an OK status and stays -1 when the
// step fails before choosing a token.
struct StepResult {
    transcribe_status status = TRANSCRIBE_OK;
    int32_t next = -1;
};

// One decoder token at position p over T cross frames.
StepResult decoder_step(MoonshineStreamingSession& s, const MoonshineStreamingModel& model, int32_t p, int32_t token,
                        int32_t T, bool full, const char* dump_name, bool dumping) {
    StepResult r;
    // A fresh graph is built for every token because the position p is part of its construction.
    // Earlier tokens are not lost with the old context, as their keys and values sit in the cache
    // buffer.
    if ((r.status = new_context(s, k_small_ctx_bytes, "decode", " (step)")) != TRANSCRIBE_OK) return r;
    // A full step asks for the scores instead of the argmax, since its taps include them;
    // run_decoder_step then picks the token on the host.
    const attn_decoder::DecoderGraph g =
        build_decoder_graph_kv(s.compute_ctx, model.weights, model.hparams, s.kv, 1, p, T, !full, s.flash_dec);
    r.status = run_decoder_step(s, g, "decode", p, token, full, dump_name, dumping, r.next);
    return r;
}

// The generated ids as the session's result: text, one entry per token and one segment.
void store_result(MoonshineStreamingSession& s, const MoonshineStreamingModel& model,
                  const std::vector<int32_t>& ids) {
    // Expects a cleared result, as entries are appended. With no ids it stays cleared and
    // has_result is not set, which is how an utterance that ends at once is represented.
    if (ids.empty()) return;
    const Tokenizer& tokenizer = model.text_tokenizer;
    // The text is decoded from all ids together rather than joined from the per-token strings.
    // Only this joint text loses one leading space; the token entries keep theirs.
    std::string text = tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    for (int32_t id : ids) {
        transcribe_session::TokenEntry token;
        token.id = id;
        token.text = tokenizer.decode(&id, 1);
        s.tokens.push_back(std::move(token));
    }
    transcribe_session::SegmentEntry segment;
    // Copied here, because the string is moved into the session's text further down.
    segment.text = text;
    segment.first_token = 0;
    segment.n_tokens = static_cast<int32_t>(ids.size());
    s.segments.push_back(std::move(segment));
    s.text = std::move(text);
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = 1;
}

}  // namespace

// Extends the audio with zeros to a whole number of frames. For frame_len = 80 and n = 200, 200 /
// 80 = 2, so the size becomes 3 x 80 = 240 with 40 zeros; 240 samples would be left as they are. A
// frame length of 0 or less skips the padding and with it a division by zero.
std::vector<float> right_pad_pcm(const float* pcm, int n, int frame_len) {
    std::vector<float> out(pcm, pcm + std::max(n, 0));
    if (frame_len > 0 && out.size() % size_t(frame_len) != 0) {
        out.resize((out.size() / size_t(frame_len) + 1) * size_t(frame_len), 0.0f);
    }
    return out;
}

// Encodes one window and returns the frames on the host. Positions are not involved yet: they are
// added by apply_adapter_window, so the range check against the learned positions is up to that
// step or the caller.
transcribe_status encode_window_to_host(MoonshineStreamingSession& s, const MoonshineStreamingModel& model,
                                        const float* pcm, int n, bool dumping, std::vector<float>& frames,
                                        int32_t& T_enc) {
    const MoonshineStreamingHParams& h = model.hparams;
    // A partial frame is rejected rather than padded; callers run right_pad_pcm first.
    if (pcm == nullptr || n <= 0 || h.frame_len <= 0 || n % h.frame_len != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n,
                h.frame_len);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const int64_t start = steady_now_us();
    if (transcribe_status st = new_context(s, k_encoder_ctx_bytes, "encode_window"); st != TRANSCRIBE_OK) return st;
    EncoderBuild g = build_encoder_graph(s.compute_ctx, model.weights, h, n, s.flash_enc);
    if (g.audio_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = ensure_sched(s, model.plan.backends, k_family); st != TRANSCRIBE_OK) return st;
    if (transcribe_status st = alloc_graph(s, g.graph, "encode_window", "encoder graph"); st != TRANSCRIBE_OK) {
        return st;
    }
    ggml_backend_tensor_set(g.audio_in, pcm, 0, size_t(n) * sizeof(float));
    const int32_t T = g.T_enc;
    // One host buffer serves all layers: it is rewritten with the layer's own (left, right) pair
    // and uploaded before the next layer reuses it. With left = 3 and right = 2, frame 5 may
    // attend to frames 3 to 6, since both bounds are exclusive.
    std::vector<float> mask(size_t(T) * size_t(T));
    for (size_t l = 0; l < g.masks.size(); ++l) {
        build_sliding_window_mask(T, h.sliding_windows[2 * l], h.sliding_windows[2 * l + 1], mask.data());
        ggml_backend_tensor_set(g.masks[l], mask.data(), 0, mask.size() * sizeof(float));
    }
    if (transcribe_status st = compute(s, g.graph, "moonshine_streaming encode_window: encoder compute failed");
        st != TRANSCRIBE_OK) {
        return st;
    }
    if (dumping) {
        dump("enc.audio.in", g.audio_in, "encoder.audio.in");
        dump("enc.embedder.cmvn.out", g.cmvn, "encoder.embedder.cmvn");
        dump("enc.embedder.comp.out", g.comp, "encoder.embedder.comp");
        dump("enc.embedder.linear.out", g.linear, "encoder.embedder.linear");
        dump("enc.embedder.conv1.out", g.conv1, "encoder.embedder.conv1");
        dump("enc.embedder.conv2.out", g.conv2, "encoder.embedder.conv2");
        dump_encoder_blocks(g.block_out);
        dump("enc.final", g.output, "encoder.final");
    }
    // Copied out before returning, since the next stage resets the scheduler and replaces the
    // context that owns g.output.
    frames = read_f32(g.output);
    T_enc = T;
    // Added rather than assigned, so several windows accumulate. Failed calls return earlier and
    // add nothing.
    s.encode_us += steady_now_us() - start;
    return TRANSCRIBE_OK;
}

// Gives n encoder frames their absolute positions and the decoder's width. `frames` has to hold n
// rows of the encoder width. The time counts as decoding, not encoding.
transcribe_status apply_adapter_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& model,
                                       const float* frames, int n, int first_pos, bool dumping,
                                       std::vector<float>& adapted) {
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (frames == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (transcribe_status st = check_positions(model, first_pos, n); st != TRANSCRIBE_OK) return st;
    const int64_t start = steady_now_us();
    if (transcribe_status st = ensure_sched(s, model.plan.backends, k_family); st != TRANSCRIBE_OK) return st;
    if (transcribe_status st = new_context(s, k_small_ctx_bytes, "adapter"); st != TRANSCRIBE_OK) return st;
    AdapterBuild g = build_adapter_graph(s.compute_ctx, model.weights, model.hparams, n);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = alloc_graph(s, g.graph, "adapter", "graph"); st != TRANSCRIBE_OK) return st;
    ggml_backend_tensor_set(g.encoder_in, frames, 0, ggml_nbytes(g.encoder_in));
    std::vector<int32_t> positions(static_cast<size_t>(n));
    // Positions continue from the window's place in the whole audio: first_pos = 10 and n = 3 give
    // 10, 11, 12. Restarting at 0 for a later window would attach the wrong embeddings.
    for (int i = 0; i < n; ++i) positions[size_t(i)] = first_pos + i;
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    if (transcribe_status st = compute(s, g.graph, "moonshine_streaming adapter: compute failed"); st != TRANSCRIBE_OK) {
        return st;
    }
    if (dumping) {
        dump("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
        dump("adapter.out", g.output, "adapter.out");
    }
    adapted = read_f32(g.output);
    s.decode_us += steady_now_us() - start;
    return TRANSCRIBE_OK;
}

// Computes the cross-attention keys and values of n frames without touching the KV cache, and
// appends them to host lists. Windows must therefore be projected in frame order, because the
// position in a list is what identifies the frame.
transcribe_status project_cross_kv_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& model,
                                          const float* adapted, int n, std::vector<std::vector<float>>& k,
                                          std::vector<std::vector<float>>& v) {
    const MoonshineStreamingHParams& h = model.hparams;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (adapted == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The outer vectors must already hold one list per decoder layer, empty ones included; they
    // are not resized here.
    if (k.size() != size_t(h.dec_n_layers) || v.size() != size_t(h.dec_n_layers)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
                k.size(), v.size(), h.dec_n_layers);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const int64_t start = steady_now_us();
    if (transcribe_status st = ensure_sched(s, model.plan.backends, k_family); st != TRANSCRIBE_OK) return st;
    if (transcribe_status st = new_context(s, k_cross_proj_ctx_bytes, "cross_kv_proj"); st != TRANSCRIBE_OK) return st;
    CrossKVProjectionBuild g = build_cross_kv_projection_graph(s.compute_ctx, model.weights, h, n);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = alloc_graph(s, g.graph, "cross_kv_proj", "graph"); st != TRANSCRIBE_OK) return st;
    ggml_backend_tensor_set(g.input, adapted, 0, ggml_nbytes(g.input));
    if (transcribe_status st = compute(s, g.graph, "moonshine_streaming cross_kv_proj: compute failed");
        st != TRANSCRIBE_OK) {
        return st;
    }
    // Appending starts only after the graph has succeeded, so a graph failure leaves every layer's
    // list at its old, equal length.
    for (size_t l = 0; l < g.k.size(); ++l) {
        const std::vector<float> kl = read_f32(g.k[l]), vl = read_f32(g.v[l]);
        k[l].insert(k[l].end(), kl.begin(), kl.end());
        v[l].insert(v[l].end(), vl.begin(), vl.end());
    }
    s.decode_us += steady_now_us() - start;
    return TRANSCRIBE_OK;
}

// Leaves an unbatched cache with exactly T cross rows and cross_ready false, so the caller has to
// fill the cross rows before decoding.
transcribe_status ensure_kv_cache_for_T(MoonshineStreamingSession& s, const MoonshineStreamingModel& model,
                                        int32_t T) {
    const MoonshineStreamingHParams& h = model.hparams;
    // A cache left behind by a batched run has another n_batch unless it held one sequence, and is
    // rebuilt. On reuse only the counters and the ready mark are reset; the buffer is not cleared.
    if (s.kv.buf != nullptr && s.kv.n_cross() == T && s.kv.n_batch == 1) {
        s.kv.n_past = s.kv.n_used = 0;
        s.kv.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    // The old cache is released before the new one is allocated, so both never occupy memory at
    // once.
    s.kv.free();
    // One self-attention row per position the model supports, with 512 as the fallback when the
    // model gives no limit.
    const int32_t n_ctx = h.max_position_embeddings > 0 ? h.max_position_embeddings : 512;
    const ggml_type type = s.precision == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    if (!kv_cache_init(s.kv, model.plan.primary, n_ctx, T, h.dec_d_model, h.dec_n_layers, type)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming: KV cache allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

// Limits generation by audio length, so a decoder that keeps repeating itself stops early. With T
// = 100 and frame_len = 80 the audio is 100 x 4 x 80 = 32000 samples, which gives 13 + 24 = 37
// tokens. One such frame gives 4160 / 32000 = 0, hence 24. The 64-bit product avoids overflow, and
// a budget that reaches P is cut to P.
int32_t token_budget(const MoonshineStreamingHParams& h, int32_t T) {
    const int32_t P = h.max_position_embeddings;
    if (h.frame_len < 1) return P;
    const int64_t budget = int64_t(T) * 4 * h.frame_len * 13 / 32000 + 24;
    if (budget < 1 || (P > 0 && budget >= P)) return P;
    return static_cast<int32_t>(budget);
}

// Decodes greedily from cross rows that are already in the cache. Tokens are gathered locally and
// stored at the end, so an abort or a failed step leaves no partial result. Reaching the budget is
// no error here: the text is stored, s.truncated is set and the status is OK.
transcribe_status decode_from_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& model, int32_t T,
                                       bool dumping) {
    const MoonshineStreamingHParams& h = model.hparams;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (!s.kv.cross_ready) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (transcribe_status st = ensure_sched(s, model.plan.backends, k_family); st != TRANSCRIBE_OK) return st;
    const int64_t start = steady_now_us();
    const int32_t budget = token_budget(h, T);

    std::vector<int32_t> generated;
    StepResult r = decoder_step(s, model, 0, h.decoder_start_token_id, T, dumping, nullptr, dumping);
    if (r.status != TRANSCRIBE_OK) return r.status;
    // Position of the next token to feed; the start token took position 0. After each push below
    // it equals the number of generated ids.
    int32_t position = 1;
    bool at_budget = false;
    while (r.next != h.eos_token_id) {
        generated.push_back(r.next);
        // The budget is tested after the token is kept but before it is fed. With a budget of 24,
        // 24 ids are stored and the last position decoded is 23, so the loop does not run past a
        // cache sized to the model's positions.
        if (position >= budget) {
            at_budget = true;
            break;
        }
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        r = decoder_step(s, model, position, r.next, T, false, position == 20 ? "dec.logits_raw.gen20" : nullptr,
                         dumping);
        if (r.status != TRANSCRIBE_OK) return r.status;
        ++position;
    }
    if (at_budget) {
        s.truncated = 1;
        // Selects the wording of the warning: a budget below the position limit came from the
        // audio length, otherwise the model's own limit stopped the decode.
        const bool generation = h.max_position_embeddings < 1 || budget < h.max_position_embeddings;
        log_msg(TRANSCRIBE_LOG_WARN,
                "moonshine run: output truncated at %d tokens \xE2\x80\x94 decode reached the %s (%d) before "
                "end-of-stream; the transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
                static_cast<int>(generated.size()), generation ? "generation budget" : "position cap", budget);
    }
    s.decode_us += steady_now_us() - start;
    store_result(s, model, generated);
    return TRANSCRIBE_OK;
}

// Takes one utterance through all stages in sequence, each starting only if the previous one
// succeeded. A truncated decode returns its own status although the text is stored, so callers
// should not treat every non-OK status as an empty result.
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params) {
    if (session == nullptr || pcm == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The model's type is checked at run time and the session's is inferred from it, so the static
    // cast below relies on this family's model being paired with this family's session.
    const auto* model = dynamic_cast<const MoonshineStreamingModel*>(session->model);
    if (model == nullptr || model->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<MoonshineStreamingSession*>(session);
    const MoonshineStreamingHParams& h = model->hparams;
    // Cleared before the remaining checks, so a refused or failed run does not show the previous
    // transcript. The argument checks above return before this and leave the old result in place.
    s.clear_result();
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    // Reset here because the stage helpers add to these counters.
    s.frontend_us = s.encode_us = s.decode_us = 0;
    // The decoder has no task tokens: it only transcribes.
    if (params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming run: translation is not supported");
        return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    }

    const std::vector<float> padded = right_pad_pcm(pcm, n_samples, h.frame_len);
    // Refused before any graph runs when some frame would have no position.
    if (transcribe_status st = check_positions(*model, 0, encoder_frames(h, int64_t(padded.size())));
        st != TRANSCRIBE_OK) {
        return st;
    }
    std::vector<float> frames;
    int32_t T = 0;
    if (transcribe_status st =
            encode_window_to_host(s, *model, padded.data(), static_cast<int>(padded.size()), true, frames, T);
        st != TRANSCRIBE_OK) {
        return st;
    }
    if (T <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::vector<float> adapted;
    if (transcribe_status st = apply_adapter_window(s, *model, frames.data(), T, 0, true, adapted);
        st != TRANSCRIBE_OK) {
        return st;
    }
    // Possible only now, as the cache's cross size is the frame count the encoder returned.
    if (transcribe_status st = ensure_kv_cache_for_T(s, *model, T); st != TRANSCRIBE_OK) return st;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;

    const int64_t start = steady_now_us();
    if (transcribe_status st = new_context(s, k_small_ctx_bytes, "decode", " (cross_kv)"); st != TRANSCRIBE_OK) {
        return st;
    }
    // The graph writes its results into the cache's own tensors, so there is no output to read
    // back.
    CrossKVBuild g = build_cross_kv_graph(s.compute_ctx, model->weights, h, s.kv, T);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = alloc_graph(s, g.graph, "decode", "cross_kv graph"); st != TRANSCRIBE_OK) return st;
    ggml_backend_tensor_set(g.input, adapted.data(), 0, ggml_nbytes(g.input));
    if (transcribe_status st = compute(s, g.graph, "moonshine_streaming decode: cross_kv compute failed");
        st != TRANSCRIBE_OK) {
        return st;
    }
    // decode_from_kv_cache refuses to start without this mark, so it must follow the successful
    // compute.
    s.kv.cross_ready = true;
    s.decode_us += steady_now_us() - start;

    if (transcribe_status st = decode_from_kv_cache(s, *model, T, true); st != TRANSCRIBE_OK) return st;
    return s.truncated != 0 ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

namespace {

// Per-step decoding on CPU-class back ends and whenever tensors are dumped.
bool serial_kind(BackendKind kind) {
    return kind == BackendKind::unknown || kind == BackendKind::cpu || kind == BackendKind::accel;
}

// Encoded and adapted from position 0, as the single run does.
transcribe_status prepare_item(MoonshineStreamingSession& s, const MoonshineStreamingModel& model, const float* pcm,
                               int n, BatchItem& item) {
    // The outcome goes into the item rather than the session's result, so one bad utterance does
    // not end the batch. The limit is checked on the padded length, since padding can add the last
    // encoder frame.
    const std::vector<float> padded = right_pad_pcm(pcm, n, model.hparams.frame_len);
    if (transcribe_status st = check_positions(model, 0, encoder_frames(model.hparams, int64_t(padded.size())));
        st != TRANSCRIBE_OK) {
        return st;
    }
    std::vector<float> frames;
    if (transcribe_status st = encode_window_to_host(s, model, padded.data(), static_cast<int>(padded.size()), false,
                                                     frames, item.T_enc);
        st != TRANSCRIBE_OK) {
        return st;
    }
    if (item.T_enc <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Stores the adapted frames, decoder width per frame, not the raw encoder output; decode_batch
    // packs them as they are.
    return apply_adapter_window(s, model, frames.data(), item.T_enc, 0, false, item.frames);
}

// Encodes items one after the other and then decodes them together. An abort seen between items
// gives up the whole batch without result sets, whereas a failing item is only marked unusable.
transcribe_status run_batched(MoonshineStreamingSession& s, const MoonshineStreamingModel& model,
                              const float* const* pcm, const int* n_samples, int n_items) {
    const MoonshineStreamingHParams& h = model.hparams;
    std::vector<BatchItem> items(static_cast<size_t>(n_items));
    const int64_t start = steady_now_us();
    int32_t T_max = 0;
    for (int i = 0; i < n_items; ++i) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        BatchItem& it = items[size_t(i)];
        // A skipped item keeps its default status, invalid argument, which later becomes its
        // result.
        if (pcm[i] == nullptr || n_samples[i] < 1) continue;
        it.status = prepare_item(s, model, pcm[i], n_samples[i], it);
        it.usable = it.status == TRANSCRIBE_OK;
        if (it.usable) T_max = std::max(T_max, it.T_enc);
    }
    // Wall time of the whole preparation, so the adapter is counted as encoding here, while a
    // single run counts it as decoding.
    const int64_t encode_us = steady_now_us() - start;

    BatchDecode plan;
    // The callbacks capture locals by reference, which holds because the plan is used only by the
    // decode_batch call below. They read s.kv when invoked, after decode_batch has prepared the
    // cache.
    plan.cross_graph = [&](ggml_context* ctx, int32_t T, int32_t n) {
        return build_cross_kv_graph_batched(ctx, model.weights, h, s.kv, T, n);
    };
    plan.step_graph = [&](ggml_context* ctx, int32_t window, int32_t T, int32_t n) {
        return build_step_graph_batched(ctx, model.weights, h, s.kv, window, T, n, s.flash_dec);
    };
    plan.init_cache = [&](MoonshineStreamingKvCache& kv, int32_t n_ctx, int32_t T, int32_t n, ggml_type type) {
        return kv_cache_init_batched(kv, model.plan.primary, n_ctx, T, h.dec_d_model, h.dec_n_layers, n, type);
    };
    plan.d_model = h.dec_d_model;
    // No audio-based budget: every sequence may run up to the cap.
    plan.n_ctx = plan.max_new_tokens = plan.position_cap = std::min(h.max_position_embeddings, 2048);
    // Becomes the largest power of two not above min(64, n_ctx): 64 for a capacity of 2048, 32 for
    // 50. Starting small keeps the first steps from attending over the full capacity.
    plan.first_window = 1;
    while (plan.first_window * 2 <= std::min(64, plan.n_ctx)) plan.first_window *= 2;
    plan.start_token = h.decoder_start_token_id;
    plan.eos_token = h.eos_token_id;
    // Clearing the result is left to decode_batch, which does so before each call.
    plan.store = [&](const std::vector<int32_t>& ids) { store_result(s, model, ids); };
    int64_t decode_us = 0;
    if (transcribe_status st = decode_batch(s, items, plan, encode_us, decode_us); st != TRANSCRIBE_OK) return st;
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
        const auto usable =
            std::count_if(items.begin(), items.end(), [](const BatchItem& it) { return it.usable; });
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms "
                "(serial x%d)  decode=%.1fms (batched)",
                n_items, T_max, plan.first_window, plan.n_ctx, double(encode_us) / 1000.0,
                static_cast<int>(usable),
                double(decode_us) / 1000.0);
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Chooses between item-by-item and joint decoding. Dumping forces the serial path because the
// dumps are made for single runs; the batched path encodes with dumping off.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n_items,
                            const transcribe_run_params* params) {
    if (session == nullptr || pcm == nullptr || n_samples == nullptr || n_items < 1) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const auto* model = dynamic_cast<const MoonshineStreamingModel*>(session->model);
    if (model == nullptr || model->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<MoonshineStreamingSession*>(session);
    debug::init();
    // The batched step graph needs the fused attention: without it the batch runs item by item.
    if (n_items == 1 || serial_kind(model->plan.primary_kind) || debug::enabled() || !s.flash_dec) {
        return run_items_one_by_one(s, pcm, n_samples, n_items, [&](const float* one, int n) {
            // run reads this flag for its return status, so a truncated item must not pass it on
            // to the next one.
            s.truncated = 0;
            return run(&s, one, n, params);
        });
    }
    // Refused before anything is encoded. On the serial path run makes the same check for each
    // item.
    if (params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    s.truncated = 0;
    return run_batched(s, *model, pcm, n_samples, n_items);
}

}  // namespace transcribe::moonshine_streaming
