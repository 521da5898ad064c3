// The voxtral_realtime stream. Audio sits on a padded time axis (32 tokens
// of silence in front); every pass recomputes the log-mel frames of a short
// window (four frames back from the first frame not yet fed), runs the two
// convolutions over the new frames with their carried state, the encoder
// over a ring of cached keys and values (compacted to one attention window
// when full), and the projector; then the decoder takes one step per new
// audio embedding after the silent prompt, over a decoder cache used as a
// ring within its sliding window. The text so far is republished after
// every pass; finalising pads the stream with trailing silence so the
// delayed text comes out.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/audio_llm/decode.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/family.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/voxtral_realtime/voxtral_realtime.h"

namespace transcribe::voxtral_realtime {

namespace {

// Pass interval used when the caller gives no extension or leaves interval_ms at -1.
constexpr int32_t k_default_interval_ms = 1000;

// Yields null for a null session, a model of another type or a model with no backends. Validate,
// begin, feed and finalize all turn that null into an invalid-argument status before they touch
// the session.
const Model* stream_model_of(const transcribe_session* session) {
    if (session == nullptr) return nullptr;
    const auto* model = dynamic_cast<const Model*>(session->model);
    if (model == nullptr || model->plan.backends.empty()) return nullptr;
    return model;
}

// What the caller asked for; -1 in either field means "use the default", which stream_begin fills
// in.
struct StreamChoice {
    int32_t delay = -1;
    int32_t interval_ms = -1;
};

// The checks shared by validate and begin.
transcribe_status check_stream(const transcribe_session* session, const transcribe_stream_params* params,
                               StreamChoice& choice) {
    if (stream_model_of(session) == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const void* ext = params != nullptr ? params->ext : nullptr;
    if (transcribe_status st = transcribe_ext_check(ext, k_stream_tag, sizeof(transcribe_voxtral_realtime_stream_ext));
        st != TRANSCRIBE_OK) {
        return st;
    }
    // Without an extension both fields stay at -1, so the call succeeds with the defaults.
    choice = {};
    if (ext == nullptr) return TRANSCRIBE_OK;
    const char* bytes = static_cast<const char*>(ext);
    // The extension arrives as an untyped pointer, so the fields are copied out by byte offset
    // instead of being read through a cast struct pointer.
    std::memcpy(&choice.delay, bytes + offsetof(transcribe_voxtral_realtime_stream_ext, delay_tokens), sizeof(int32_t));
    std::memcpy(&choice.interval_ms, bytes + offsetof(transcribe_voxtral_realtime_stream_ext, interval_ms),
                sizeof(int32_t));
    // A delay of -1, 1 to 15, or exactly 30 tokens passes; 0 and 16 to 29 are refused. An interval
    // of 0 is accepted and makes every feed that holds audio run a pass.
    const bool delay_ok = choice.delay == -1 || choice.delay == 30 || (choice.delay >= 1 && choice.delay <= 15);
    if (!delay_ok || choice.interval_ms < -1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return TRANSCRIBE_OK;
}

// Length of the real audio since the stream began, including samples already trimmed from the
// front of pcm. It excludes the silent padding.
int64_t received_samples(const Session& s) { return s.pcm_dropped + int64_t(s.pcm.size()); }

// Attention mask in half floats, filled with one value. The callers start from minus infinity,
// which removes a key from attention, and then write 0 where a query may look.
std::vector<ggml_fp16_t> f16_mask(size_t n, float fill) { return std::vector<ggml_fp16_t>(n, ggml_fp32_to_fp16(fill)); }

constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();

// The stream fields back to an empty stream.
void clear_stream(Session& s) {
    // pcm and pcm_dropped go back to zero together, since their sum is the stream length. The
    // convolution caches and the key/value buffers are not touched here; stream_begin prepares
    // those.
    s.pcm.clear();
    s.pcm_dropped = 0;
    s.samples_at_last_pass = 0;
    s.ring_fill = s.ring_base = s.enc_positions = 0;
    s.mel_consumed = 0;
    s.embed_base = 0;
    s.audio_embeds.clear();
    s.n_audio_tokens = 0;
    s.prefilled = false;
    s.dec_pos = s.last_token = 0;
    s.eos_seen = false;
    s.generated.clear();
    s.final_token_cap = -1;
    s.dbg_first_logits.clear();
    s.dbg_gen8_logits.clear();
}

}  // namespace

// ---- graph running and the encoder ring ----

bool stream_run_graph(Session& s, const Model& model, ggml_cgraph* graph, const std::function<void()>& upload,
                      int64_t* compute_us) {
    if (!s.ensure_sched(model.plan)) return false;
    ggml_backend_sched_reset(s.sched);
    // Input tensors get their memory from this allocation, so the upload callback may run only
    // after it succeeds. The reset before it drops the previous graph's allocation, so outputs
    // must be read before the next graph is run.
    if (!ggml_backend_sched_alloc_graph(s.sched, graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: stream graph allocation failed%s", k_oom);
        return false;
    }
    upload();
    s.cpu.configure(s.sched, s.n_threads);
    // The measured time covers the compute call alone; allocation and upload show up as overhead
    // in log_timing.
    const int64_t start = steady_now_us();
    const bool ok = ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
    if (compute_us != nullptr) *compute_us = steady_now_us() - start;
    return ok;
}

// Moves the newest keep rows of every layer to the front of the ring, for keys and values alike.
// With fill 1000 and keep 750, rows 250 to 999 land in rows 0 to 749. It changes only tensor data:
// the caller must adjust ring_fill and ring_base to match.
void compact_enc_ring(Session& s, const Model& model, int32_t keep, int32_t fill) {
    const HParams& h = model.hparams;
    if (keep <= 0 || fill < keep || s.enc_kv.k == nullptr) return;
    // One position's row, counted in 32-bit floats; this has to agree with the GGML_TYPE_F32 that
    // stream_begin passes when it creates the cache.
    const size_t row = size_t(h.enc_n_heads) * size_t(h.enc_head_dim) * sizeof(float);
    // Source and destination ranges can overlap, so each layer goes through host memory instead of
    // being copied in place.
    std::vector<char> host(size_t(keep) * row);
    for (ggml_tensor* t : {s.enc_kv.k, s.enc_kv.v}) {
        for (int32_t l = 0; l < h.enc_n_layers; ++l) {
            const size_t layer = size_t(l) * size_t(s.enc_kv.n_ctx) * row;
            ggml_backend_tensor_get(t, host.data(), layer + size_t(fill - keep) * row, host.size());
            ggml_backend_tensor_set(t, host.data(), layer, host.size());
        }
    }
}

// ---- one pass ----

namespace {

// The embedder and encoder over the new frames; appends the embeddings.
transcribe_status encode_new_frames(Session& s, const Model& model, int32_t first_frame, int32_t n_frames,
                                    int32_t n_new) {
    const HParams& h = model.hparams;
    const int32_t M = h.enc_num_mel_bins, D = h.enc_d_model, H = h.dec_hidden, W = h.enc_sliding_window;
    const int32_t ds = h.downsample_factor;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    const int64_t conv_start = steady_now_us();
    // The convolutions halve the time axis: two mel frames become one encoder position. n_new is a
    // multiple of 2 * downsample_factor, so this division is exact.
    const int32_t n_pos = n_new / 2;
    if (!s.new_compute_ctx(64 * k_mib)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: compute context allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const EmbedderChunkGraph e = build_embedder_chunk_graph(s.compute_ctx, model.weights, h, n_new);
    if (e.graph == nullptr || e.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Frame-major rows of the new frames.
    const int32_t first = s.mel_consumed - first_frame;
    // mel_out stores all frames of one mel bin together, while the graph wants all bins of one
    // frame together, hence the transpose. first skips the frames recomputed only as lead-in: 4 of
    // them once mel_consumed has reached 4, none on the first pass.
    std::vector<float> frames(size_t(M) * size_t(n_new));
    for (int32_t m = 0; m < M; ++m) {
        for (int32_t f = 0; f < n_new; ++f) {
            frames[size_t(f) * size_t(M) + size_t(m)] = s.mel_out[size_t(m) * size_t(n_frames) + size_t(first + f)];
        }
    }
    const bool ok = stream_run_graph(s, model, e.graph, [&] {
        ggml_backend_tensor_set(e.mel_in, frames.data(), 0, frames.size() * sizeof(float));
        ggml_backend_tensor_set(e.conv0_cache, s.conv0_cache.data(), 0, s.conv0_cache.size() * sizeof(float));
        ggml_backend_tensor_set(e.conv1_cache, s.conv1_cache.data(), 0, s.conv1_cache.size() * sizeof(float));
    }, nullptr);
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<float> rows(size_t(D) * size_t(n_pos));
    ggml_backend_tensor_get(e.out, rows.data(), 0, rows.size() * sizeof(float));
    // The last two input frames become the left context of the first convolution in the next call,
    // and conv1_next does the same for the second. Both are replaced, and mel_consumed advanced,
    // only after the graph has succeeded, so caches and frame counter stay in step.
    s.conv0_cache.assign(frames.end() - 2 * M, frames.end());
    ggml_backend_tensor_get(e.conv1_next, s.conv1_cache.data(), 0, s.conv1_cache.size() * sizeof(float));
    s.mel_consumed += n_new;
    s.t_conv_us += steady_now_us() - conv_start;

    const int64_t enc_start = steady_now_us();
    // Chunks of whole embeddings.
    const int32_t max_chunk = std::max(k_enc_chunk / ds * ds, ds);
    for (int32_t done = 0; done < n_pos;) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const int32_t chunk = std::min(n_pos - done, max_chunk);
        // Rows are written contiguously and never wrap, so a chunk that would run past the end
        // first forces a compaction. ring_base is the absolute position of row 0, and ring_base +
        // ring_fill == enc_positions holds before and after: what one loses the other gains.
        if (s.ring_fill + chunk > s.enc_kv.n_ctx) {
            const int32_t keep = std::min(W, s.ring_fill);
            compact_enc_ring(s, model, keep, s.ring_fill);
            s.ring_base += s.ring_fill - keep;
            s.ring_fill = keep;
        }
        // The oldest new query needs itself and the W - 1 positions before it, so reading starts
        // there. With W = 4, ring_fill = 10 and chunk = 2, rows 7 to 11 are read and read_len is
        // 5.
        const int32_t read_start = std::max(0, s.ring_fill - W + 1);
        const int32_t read_len = s.ring_fill + chunk - read_start;
        if (!s.new_compute_ctx(256 * k_mib)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: compute context allocation failed%s", k_oom);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        // The write offset and read range are fixed when the graph is built, so each chunk needs a
        // fresh context and graph.
        const EncoderChunkGraph g = build_encoder_chunk_graph(s.compute_ctx, model.weights, h, s.enc_kv, chunk,
                                                              s.ring_fill, read_start, read_len, s.enc_use_flash);
        if (g.graph == nullptr || g.embed_in == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
        std::vector<int32_t> positions(static_cast<size_t>(chunk));
        // Positions count from the start of the stream and keep growing across compactions; they
        // are not ring rows.
        for (int32_t i = 0; i < chunk; ++i) positions[size_t(i)] = s.enc_positions + i;
        std::vector<ggml_fp16_t> mask = f16_mask(size_t(chunk) * size_t(read_len), k_neg_inf);
        const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
        for (int32_t i = 0; i < chunk; ++i) {
            // Query and key are compared as absolute positions, which makes the result independent
            // of where the ring was last compacted. A query sees itself and up to W - 1 earlier
            // positions, never later ones: in the W = 4 case above, row 10 sees rows 7 to 10 and
            // row 11 sees rows 8 to 11.
            const int64_t query = int64_t(s.enc_positions) + i;
            for (int32_t j = 0; j < read_len; ++j) {
                const int64_t key = int64_t(s.ring_base) + read_start + j;
                if (key <= query && query - key < W) mask[size_t(i) * size_t(read_len) + size_t(j)] = open;
            }
        }
        int64_t compute_us = 0;
        const bool done_ok = stream_run_graph(s, model, g.graph, [&] {
            ggml_backend_tensor_set(g.embed_in, rows.data() + size_t(done) * size_t(D), 0,
                                    size_t(chunk) * size_t(D) * sizeof(float));
            ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        }, &compute_us);
        s.t_enc_compute_us += compute_us;
        if (!done_ok) return TRANSCRIBE_ERR_GGUF_LOAD;
        // The projected rows are appended to those the decoder has not yet used. The ring and
        // position counters move only after the chunk has computed, so a failed chunk is not
        // counted.
        const size_t old = s.audio_embeds.size();
        s.audio_embeds.resize(old + size_t(g.n_embed) * size_t(H));
        ggml_backend_tensor_get(g.proj_out, s.audio_embeds.data() + old, 0, size_t(g.n_embed) * size_t(H) * sizeof(float));
        s.ring_fill += chunk;
        s.enc_positions += chunk;
        s.n_audio_tokens += g.n_embed;
        done += chunk;
    }
    s.t_enc_us += steady_now_us() - enc_start;
    return TRANSCRIBE_OK;
}

// p is an absolute token position. Rows before embed_base have been discarded, so p must lie from
// embed_base up to, but not including, n_audio_tokens.
const float* embedding_row(const Session& s, const Model& model, int32_t p) {
    return s.audio_embeds.data() + size_t(p - s.embed_base) * size_t(model.hparams.dec_hidden);
}

// Fills the decoder cache with the silent prompt and takes the first generated token from its
// logits. The caller must have prompt_len embeddings ready, with embed_base still 0, because rows
// 0 to prompt_len - 1 are uploaded in one block.
transcribe_status run_prompt(Session& s, const Model& model, bool dump) {
    const HParams& h = model.hparams;
    const int32_t prompt_len = k_left_pad + s.delay_tokens + 1;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (s.kv.buf != nullptr) ggml_backend_buffer_clear(s.kv.buf, 0);
    s.kv.pos0 = s.kv.pos1 = 0;
    // One beginning token followed by stream pads. With 32 tokens of left padding and a delay of
    // 6, the prompt has 39 tokens: 1 beginning token and 38 pads.
    std::vector<int32_t> tokens(static_cast<size_t>(prompt_len), model.stream_pad_id);
    tokens[0] = model.bos_id;
    if (!s.new_compute_ctx(64 * k_mib)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: compute context allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const PrefillGraph g =
        build_prefill_graph(s.compute_ctx, model.weights, h, s.kv, s.ada_scale, prompt_len, s.dec_use_flash, false);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<int32_t> positions(static_cast<size_t>(prompt_len));
    for (int32_t i = 0; i < prompt_len; ++i) positions[size_t(i)] = i;
    std::vector<ggml_fp16_t> mask = f16_mask(size_t(prompt_len) * size_t(prompt_len), k_neg_inf);
    // Lower-triangular mask: each prompt position attends to itself and everything before it.
    for (int32_t r = 0; r < prompt_len; ++r) {
        for (int32_t c = 0; c <= r; ++c) mask[size_t(r) * size_t(prompt_len) + size_t(c)] = ggml_fp32_to_fp16(0.0f);
    }
    const bool ok = stream_run_graph(s, model, g.graph, [&] {
        ggml_backend_tensor_set(g.input_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio, embedding_row(s, model, 0), 0,
                                size_t(prompt_len) * size_t(h.dec_hidden) * sizeof(float));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }, nullptr);
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    s.kv.pos0 = s.kv.pos1 = prompt_len;
    std::vector<float> logits(static_cast<size_t>(h.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    if (dump) s.dbg_first_logits = logits;
    const int32_t first = audio_llm::argmax_first(logits.data(), h.dec_vocab_size);
    s.generated.push_back(first);
    s.last_token = first;
    // The first token came from position prompt_len - 1, so the next step feeds that token
    // together with the audio embedding at prompt_len.
    s.dec_pos = prompt_len;
    s.prefilled = true;
    return TRANSCRIBE_OK;
}

// Greedy decoding, one token per audio embedding, until the available audio, the context limit or
// the end token stops it. last_token and dec_pos live in the session, so the next pass resumes
// exactly where this one ended.
transcribe_status run_steps(Session& s, const Model& model, bool final, bool dump) {
    const HParams& h = model.hparams;
    const int32_t n_kv = s.kv.n_ctx;
    if (!s.new_compute_ctx(64 * k_mib)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: compute context allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The graph has a fixed shape over the whole cache, so it is built and allocated once and then
    // recomputed for each token. That is why the loop does not use stream_run_graph, which would
    // allocate anew at every step.
    const StepGraph g = build_step_graph(s.compute_ctx, model.weights, h, s.kv, s.ada_scale, n_kv, s.dec_use_flash);
    if (g.io.graph == nullptr || g.io.argmax == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!s.ensure_sched(model.plan)) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.io.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: stream step graph allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    s.cpu.configure(s.sched, s.n_threads);
    // A final pass also keeps to the token count derived from the padded stream's frames; other
    // passes may use every embedding produced so far.
    const int32_t limit =
        final && s.final_token_cap >= 0 ? std::min(s.final_token_cap, s.n_audio_tokens) : s.n_audio_tokens;
    const int32_t cap = std::min(h.dec_max_position_embeddings, limit);
    const int32_t window = h.dec_sliding_window;
    const int32_t prompt_len = k_left_pad + s.delay_tokens + 1;
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask;
    while (!s.eos_seen && s.dec_pos < cap) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const int32_t p = s.dec_pos;
        // Position p overwrites the slot of position p - n_kv. stream_begin makes the cache at
        // least one sliding window long, so the overwritten entry has already left the window.
        const int64_t slot = int64_t(p) % n_kv;
        mask = f16_mask(size_t(n_kv), k_neg_inf);
        // Opens the slots of the last window positions, including the current one. With n_kv = 8,
        // window = 4 and p = 10, positions 7 to 10 map to slots 7, 0, 1 and 2. Key order in the
        // cache does not matter, since the mask is rebuilt for every step.
        for (int32_t q = std::max(0, p - window + 1); q <= p; ++q) mask[size_t(q % n_kv)] = open;
        ggml_backend_tensor_set(g.io.token, &s.last_token, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.audio, embedding_row(s, model, p), 0, size_t(h.dec_hidden) * sizeof(float));
        ggml_backend_tensor_set(g.io.position, &p, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.io.kv_idx, &slot, 0, sizeof(int64_t));
        ggml_backend_tensor_set(g.io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (ggml_backend_sched_graph_compute(s.sched, g.io.graph) != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime stream: step compute failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // The prompt gives generated token 0 and the step at prompt_len gives token 1, so the step
        // at prompt_len + 7 gives token 8.
        if (dump && p == prompt_len + 7) {
            s.dbg_gen8_logits.resize(static_cast<size_t>(h.dec_vocab_size));
            ggml_backend_tensor_get(g.logits, s.dbg_gen8_logits.data(), 0, s.dbg_gen8_logits.size() * sizeof(float));
        }
        int32_t token = 0;
        ggml_backend_tensor_get(g.io.argmax, &token, 0, sizeof(int32_t));
        s.last_token = token;
        s.dec_pos = p + 1;
        // pos0 is capped at the cache size once the ring is full, and pos1 is the slot the next
        // step will write. After position 10 with 8 slots, they are 8 and 3.
        s.kv.pos0 = std::min(n_kv, s.dec_pos + 1);
        s.kv.pos1 = s.dec_pos % n_kv;
        // The end token is not added to the text. eos_seen stays set, so later passes skip the
        // decoder until the stream is cleared.
        if (token == model.eos_id) {
            s.eos_seen = true;
            break;
        }
        s.generated.push_back(token);
    }
    // cap is below limit only when the model's position limit is what stopped decoding; running
    // out of audio is not truncation. The flag keeps the warning from repeating on every later
    // pass.
    if (cap < limit && !s.eos_seen && s.dec_pos >= cap && s.truncated == 0) {
        s.truncated = 1;
        log_msg(TRANSCRIBE_LOG_WARN,
                "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may "
                "be incomplete.",
                cap);
    }
    return TRANSCRIBE_OK;
}

// Returns 0 for an empty total, so a stream that did no timed work can still be logged.
double pct(int64_t part, int64_t sum) { return sum > 0 ? 100.0 * double(part) / double(sum) : 0.0; }

void log_timing(const Session& s, const Model& model) {
    const int64_t sum = s.t_mel_us + s.t_conv_us + s.t_enc_us + s.t_dec_us;
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
            "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
            s.t_mel_us / 1000.0, pct(s.t_mel_us, sum), s.t_conv_us / 1000.0, pct(s.t_conv_us, sum),
            s.t_enc_us / 1000.0, pct(s.t_enc_us, sum), s.t_enc_compute_us / 1000.0,
            (s.t_enc_us - s.t_enc_compute_us) / 1000.0, s.t_dec_us / 1000.0, pct(s.t_dec_us, sum), sum / 1000.0);
    const int64_t width = model.hparams.dec_hidden < 2 ? 1 : model.hparams.dec_hidden;
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
            s.pcm.size(), double(s.pcm.size()) / double(rate_of(model)), s.audio_embeds.size() / size_t(width),
            s.n_audio_tokens);
}

void publish_stream_text(Session& s, const Model& model, const std::string& text) {
    audio_llm::publish_text(s, text, received_samples(s), rate_of(model));
}

}  // namespace

// Runs one pass over whatever audio is new. Every stage resumes from session counters, so a pass
// with too little audio for a stage leaves the rest for the next. changed stays false on each
// early return.
transcribe_status stream_process(Session& s, const Model& model, bool final, bool* changed) {
    if (changed != nullptr) *changed = false;
    const std::string text_before = s.text;
    const bool dump = debug::enabled();
    const HParams& h = model.hparams;
    if (!model.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // A final pass goes on even with no samples held, because the padding alone can still bring
    // out delayed tokens.
    if (!final && s.pcm.empty()) return TRANSCRIBE_OK;

    // The analysis window on the padded time axis.
    const int64_t hop = h.hop_length, win = h.win_length;
    const int64_t tok = int64_t(h.hop_length) * h.audio_length_per_tok;
    const int64_t pad = tok * k_left_pad;
    const int64_t received = received_samples(s);
    // first_frame trails mel_consumed by four frames, or is 0 at the start. With mel_consumed at
    // 300, frames are recomputed from 296 and fed from 300.
    const int32_t first_frame = std::max(s.mel_consumed, 4) - 4;
    const int64_t start = int64_t(first_frame) * hop;
    int64_t end = pad + received;
    // Rounds up to a whole token before adding the trailing silence. With 1280 samples per token
    // and 2000 samples received, end goes from 40960 + 2000 = 42960 to 43520, which is 34 tokens,
    // and then grows by the delay and extra pad.
    if (final) end = (end + tok - 1) / tok * tok + int64_t(s.delay_tokens + k_right_pad_extra) * tok;
    if (end <= start) return TRANSCRIBE_OK;
    // Zero-filled, so the left padding and trailing silence need no separate writes; only the
    // overlap with held samples is copied in.
    std::vector<float> buffer(size_t(end - start), 0.0f);
    const int64_t from = std::max(start, pad + s.pcm_dropped), to = std::min(end, pad + received);
    if (to > from) {
        std::memcpy(buffer.data() + (from - start), s.pcm.data() + (from - pad - s.pcm_dropped),
                    size_t(to - from) * sizeof(float));
    }
    // Samples before this window are no longer needed, as mel_consumed never moves back within a
    // stream. This must follow the copy, whose offsets depend on the old pcm_dropped. With a start
    // of 47360, a pad of 40960 and nothing dropped yet, 6400 samples go.
    if (start > pad + s.pcm_dropped) {
        const int64_t n = std::min<int64_t>(start - pad - s.pcm_dropped, int64_t(s.pcm.size()));
        s.pcm.erase(s.pcm.begin(), s.pcm.begin() + n);
        s.pcm_dropped += n;
    }

    const int64_t mel_start = steady_now_us();
    int32_t n_mels = 0, n_frames = 0;
    if (transcribe_status st = model.mel->compute(buffer.data(), buffer.size(), s.mel_out, n_mels, n_frames, s.n_threads);
        st != TRANSCRIBE_OK) {
        return st;
    }
    s.t_mel_us += steady_now_us() - mel_start;
    if (n_mels != h.enc_num_mel_bins) return TRANSCRIBE_ERR_GGUF_LOAD;

    int32_t avail = first_frame + n_frames;
    if (final) {
        // Two frames make a position and downsample_factor positions make a token: 400 frames with
        // a factor of 4 give (398 / 2 + 1) / 4 = 50 tokens.
        s.final_token_cap = ((avail - 2) / 2 + 1) / h.downsample_factor;
    } else {
        // Only frames whose whole window lies inside the received audio.
        const int64_t q = std::max<int64_t>((end - win) / hop, -1);
        avail = static_cast<int32_t>(std::min<int64_t>(avail, q + 1));
    }
    if (avail <= 4) return TRANSCRIBE_OK;
    const int32_t step = 2 * h.downsample_factor;
    // Takes only frames that make whole embeddings. With 27 frames waiting and a factor of 4, 24
    // are fed and 3 remain for the next pass, since mel_consumed advances by n_new alone.
    const int32_t n_new = (avail - s.mel_consumed) / step * step;
    if (n_new >= 1) {
        if (transcribe_status st = encode_new_frames(s, model, first_frame, n_frames, n_new); st != TRANSCRIBE_OK) {
            return st;
        }
    }

    // The decoder half.
    const int64_t dec_start = steady_now_us();
    const int32_t prompt_len = k_left_pad + s.delay_tokens + 1;
    // The prompt needs an embedding for each of its positions, so nothing is decoded until the
    // padding plus the first delay's worth of audio has been encoded.
    if (!s.prefilled && s.n_audio_tokens >= prompt_len) {
        if (transcribe_status st = run_prompt(s, model, dump); st != TRANSCRIBE_OK) return st;
    }
    if (s.prefilled && !s.eos_seen && s.dec_pos < s.n_audio_tokens) {
        if (transcribe_status st = run_steps(s, model, final, dump); st != TRANSCRIBE_OK) return st;
    }
    s.t_dec_us += steady_now_us() - dec_start;
    // Frees the embeddings the decoder has passed and moves embed_base along, so embedding_row
    // keeps finding the right row. While dumping they are all kept, because proj.out is written
    // with n_audio_tokens rows.
    if (!dump && s.dec_pos > s.embed_base) {
        const size_t drop = std::min(s.audio_embeds.size(), size_t(s.dec_pos - s.embed_base) * size_t(h.dec_hidden));
        s.audio_embeds.erase(s.audio_embeds.begin(), s.audio_embeds.begin() + static_cast<std::ptrdiff_t>(drop));
        s.embed_base = s.dec_pos;
    }
    if (final) {
        if (env::flag("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING")) log_timing(s, model);
        if (dump) {
            const int64_t proj_shape[2] = {s.n_audio_tokens, h.dec_hidden};
            if (!s.audio_embeds.empty()) {
                debug::dump_host_f32("proj.out", s.audio_embeds.data(), int64_t(s.audio_embeds.size()), proj_shape, 2,
                                     "proj");
            }
            const int64_t vocab_shape[1] = {h.dec_vocab_size};
            if (!s.dbg_first_logits.empty()) {
                debug::dump_host_f32("stream.logits_raw", s.dbg_first_logits.data(),
                                     int64_t(s.dbg_first_logits.size()), vocab_shape, 1, "stream");
            }
            if (!s.dbg_gen8_logits.empty()) {
                debug::dump_host_f32("stream.logits_raw.gen8", s.dbg_gen8_logits.data(),
                                     int64_t(s.dbg_gen8_logits.size()), vocab_shape, 1, "stream");
            }
        }
    }
    // The whole token list is decoded again and replaces the text, so the comparison below needs
    // the copy taken on entry.
    publish_stream_text(s, model, detok(model, s.generated));
    if (changed != nullptr) *changed = final || s.text != text_before;
    return TRANSCRIBE_OK;
}

// ---- entry points ----

bool accepts_ext_kind(const transcribe_model*, transcribe_ext_slot slot, uint32_t tag) {
    return slot == TRANSCRIBE_EXT_SLOT_STREAM && tag == k_stream_tag;
}

transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params*,
                                  const transcribe_stream_params* stream_params) {
    StreamChoice choice;
    return check_stream(session, stream_params, choice);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params*,
                               const transcribe_stream_params* stream_params) {
    StreamChoice choice;
    // A refused request returns before clear_stream, leaving the session's stream fields as they
    // were.
    if (transcribe_status st = check_stream(session, stream_params, choice); st != TRANSCRIBE_OK) return st;
    const Model& model = *stream_model_of(session);
    const HParams& h = model.hparams;
    auto& s = *static_cast<Session*>(session);
    clear_stream(s);
    s.delay_tokens = choice.delay >= 0 ? choice.delay : h.default_num_delay_tokens;
    s.interval_ms = choice.interval_ms == -1 ? k_default_interval_ms : choice.interval_ms;
    // Zero history for both convolutions: two mel frames for the first and one row of the model
    // width for the second. The sizes must match what encode_new_frames uploads and stores back.
    s.conv0_cache.assign(size_t(2) * size_t(h.enc_num_mel_bins), 0.0f);
    s.conv1_cache.assign(size_t(h.enc_d_model), 0.0f);
    s.t_mel_us = s.t_conv_us = s.t_enc_us = s.t_enc_compute_us = s.t_dec_us = 0;
    if (!causal_lm::kv_init(s.enc_kv, model.plan.primary, k_enc_ring, h.enc_n_heads, h.enc_head_dim, h.enc_n_layers,
                            GGML_TYPE_F32)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime stream_begin: encoder KV cache allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // A decoder cache that already holds a full sliding window is reused. It may contain rows from
    // earlier work, so it is cleared just below in either case.
    if (s.kv.n_ctx < h.dec_sliding_window &&
        !causal_lm::kv_init(s.kv, model.plan.primary, h.dec_sliding_window, h.dec_n_kv_heads, h.dec_head_dim,
                            h.dec_n_layers, audio_llm::kv_cache_type(s.precision))) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime stream_begin: decoder KV cache allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    if (s.kv.buf != nullptr) ggml_backend_buffer_clear(s.kv.buf, 0);
    s.kv.pos0 = s.kv.pos1 = 0;
    // The scales depend on the delay, so delay_tokens must be set first; both the prompt and the
    // step graph are built with them.
    if (transcribe_status st = compute_ada_scales(s, model, s.delay_tokens); st != TRANSCRIBE_OK) return st;
    debug::init();
    return TRANSCRIBE_OK;
}

// Stores the samples and runs a pass once enough new audio has gathered. A null or empty buffer
// adds nothing but still fills in the update.
transcribe_status stream_feed(transcribe_session* session, const float* pcm, int n_samples,
                              transcribe_stream_update* update) {
    const Model* model = stream_model_of(session);
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<Session*>(session);
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (pcm != nullptr && n_samples > 0) s.pcm.insert(s.pcm.end(), pcm, pcm + n_samples);
    const int64_t rate = rate_of(*model);
    s.received_us = received_samples(s) * 1000000 / rate;
    bool changed = false;
    // Counts samples added since the last pass. At 16000 samples per second and 1000 ms, a pass is
    // due after 16000 new samples.
    if (int64_t(s.pcm.size()) - s.samples_at_last_pass >= rate * s.interval_ms / 1000) {
        if (transcribe_status st = stream_process(s, *model, false, &changed); st != TRANSCRIBE_OK) return st;
        // Read after the pass because stream_process trims pcm. If 700 samples remain, the next
        // one-second pass at that rate comes when the buffer holds 16700.
        s.samples_at_last_pass = int64_t(s.pcm.size());
    }
    if (update != nullptr) {
        update->changed = changed ? 1 : 0;
        update->revision = s.revision;
        update->received_ms = s.received_us / 1000;
        update->committed_ms = s.committed_us / 1000;
    }
    return TRANSCRIBE_OK;
}

// Runs the last pass with trailing silence, whatever the interval, then reports all received audio
// as committed. The update is marked changed even if the text stayed the same.
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
    const Model* model = stream_model_of(session);
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<Session*>(session);
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    bool changed = false;
    if (transcribe_status st = stream_process(s, *model, true, &changed); st != TRANSCRIBE_OK) return st;
    if (update != nullptr) {
        const int64_t total_ms = received_samples(s) * 1000 / rate_of(*model);
        update->changed = 1;
        update->revision = s.revision;
        update->received_ms = total_ms;
        update->committed_ms = total_ms;
    }
    return TRANSCRIBE_OK;
}

void stream_reset(transcribe_session* session) {
    // The cast gives null for a null session or one of another type, so resetting those does
    // nothing.
    auto* s = dynamic_cast<Session*>(session);
    if (s == nullptr) return;
    clear_stream(*s);
    s->delay_tokens = -1;
    // Only the encoder cache is released; the decoder cache stays allocated, and a later
    // stream_begin can reuse it.
    s->enc_kv.free();
    s->conv0_cache.clear();
    s->conv1_cache.clear();
}

}  // namespace transcribe::voxtral_realtime
