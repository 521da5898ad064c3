// Streaming of moonshine_streaming models. An encoder frame is committed once
// all the look-ahead of the sliding-window encoder has arrived: it is encoded
// inside a window with its full left context, adapted at its absolute
// position, and its cross keys and values are kept on the host. Every
// interval the decoder runs from the start token over all committed frames;
// the token prefix the last hypotheses agree on is reported as stable.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/family.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/moonshine_streaming/moonshine_streaming.h"

namespace transcribe::moonshine_streaming {

namespace {

constexpr uint32_t k_tag_msst = TRANSCRIBE_TAG('M', 'S', 'S', 'T');
constexpr int32_t k_default_interval_ms = 240;
// Extra frames encoded ahead of the left context. Their output rows are dropped in
// flush_stable_frames, and the trimming in stream_feed keeps their audio too.
constexpr int32_t k_margin_frames = 4;
constexpr size_t k_commit_ctx_bytes = size_t(8) << 20;
constexpr int64_t k_sample_rate = 16000;

// Returns null for a missing session, a model of another family, or a model without backends. The
// stream functions rely on a non-null result before they static_cast the session.
const MoonshineStreamingModel* model_of(const transcribe_session* session) {
    if (session == nullptr) return nullptr;
    const auto* model = dynamic_cast<const MoonshineStreamingModel*>(session->model);
    if (model == nullptr || model->plan.backends.empty()) return nullptr;
    return model;
}

// The checks shared by validate and begin; `interval_ms` gets the requested interval.
transcribe_status check_stream(const transcribe_session* session, const transcribe_stream_params* params,
                               int32_t& interval_ms) {
    if (model_of(session) == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const void* ext = params != nullptr ? params->ext : nullptr;
    if (transcribe_status st = transcribe_ext_check(ext, k_tag_msst, sizeof(transcribe_moonshine_streaming_stream_ext));
        st != TRANSCRIBE_OK) {
        return st;
    }
    // -1 asks for the default interval and is also what a missing extension gives. Any lower value
    // is refused, while 0 passes and later becomes one frame in interval_frames_for.
    interval_ms = -1;
    if (ext != nullptr) {
        // The extension arrives as an untyped pointer, so the field is copied out by its offset
        // instead of being read through a cast pointer.
        std::memcpy(&interval_ms,
                    static_cast<const char*>(ext) + offsetof(transcribe_moonshine_streaming_stream_ext,
                                                             partial_interval_ms),
                    sizeof(interval_ms));
        if (interval_ms <= -2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (interval_ms == -1) interval_ms = k_default_interval_ms;
    return TRANSCRIBE_OK;
}

// How many earlier (left) or later (right) frames reach a frame through every layer.
int32_t reach(const MoonshineStreamingHParams& h, size_t side) {
    // sliding_windows alternates left and right sizes layer by layer; side 0 picks the left ones,
    // side 1 the right ones. A size counts the frame itself, so it adds size - 1, and the layers
    // add up: {16, 4, 16, 4} gives 30 to the left and 6 to the right. Sizes below 1 add nothing.
    int32_t total = 0;
    for (size_t i = side; i < h.sliding_windows.size(); i += 2) total += std::max(h.sliding_windows[i], 1) - 1;
    return total;
}

int64_t frames_us(const MoonshineStreamingSession& s, int64_t frames) {
    // Multiplies in 64 bits before dividing, so no precision is lost early: 50 frames of 320
    // samples give 1000000 us.
    return int64_t(s.frame_samples) * 1000000 * frames / k_sample_rate;
}

// The three times of an update record; `uncommitted_ms` is audio not yet committed.
void write_times(const MoonshineStreamingSession& s, transcribe_stream_update* update) {
    if (update == nullptr) return;
    update->revision = s.revision;
    update->received_ms = s.received_us / 1000;
    update->committed_ms = s.committed_us / 1000;
    // The difference is taken in microseconds and then rounded down, so the two parts may sum to 1
    // ms less than received_ms: 2000 us received and 500 us committed give 2, 0 and 1.
    update->uncommitted_ms = (s.received_us - s.committed_us) / 1000;
}

// Frames beyond the learned position table are never committed: the first
// time a commit would reach it the stream stops there, once warned.
int32_t cap_to_positions(MoonshineStreamingSession& s, const MoonshineStreamingModel& model, int32_t to) {
    const int32_t P = model.hparams.max_position_embeddings;
    // Positions run from 0 to P - 1, so an end of exactly P still fits. Negative ends, which
    // stream_feed produces while little audio is there, pass through unchanged.
    if (to <= P) return to;
    if (!s.position_capped) {
        // Besides silencing further warnings, this flag makes stream_feed stop storing samples.
        s.position_capped = true;
        s.truncated = 1;
        log_msg(TRANSCRIBE_LOG_WARN,
                "moonshine_streaming stream: committed audio reached the model's %d learned positions (%lld ms); "
                "later audio is not transcribed. See transcribe_capabilities.max_audio_ms.",
                P, static_cast<long long>(frames_us(s, P) / 1000));
    }
    return P;
}

std::vector<int32_t> token_ids_from_rows(const std::vector<transcribe_session::TokenEntry>& tokens) {
    std::vector<int32_t> ids;
    ids.reserve(tokens.size());
    for (const auto& token : tokens) ids.push_back(token.id);
    return ids;
}

// Commits absolute frames from .. to - 1, encoded with frames start .. avail - 1 as context.
transcribe_status flush_stable_frames(MoonshineStreamingSession& s, const MoonshineStreamingModel& model,
                                      int32_t start, int32_t avail, int32_t from, int32_t to) {
    const MoonshineStreamingHParams& h = model.hparams;
    // Required order: 0 <= start <= from < to <= avail. An empty range is an error, so callers
    // test n_committed against the end first.
    if (from >= to || start < 0 || from < start || avail < to) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Near the start of the stream fewer frames precede the context, so the margin shrinks: start
    // 2 gives a margin of 2, start 0 none.
    const int32_t margin = std::min(s.margin_frames, start);
    const int64_t slice_start = int64_t(s.frame_samples) * (start - margin);
    // Positions are absolute sample counts, and pcm holds samples from pcm_start on. A slice that
    // begins earlier needs audio that stream_feed has already erased.
    if (slice_start < s.pcm_start) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                static_cast<long long>(slice_start), static_cast<long long>(s.pcm_start));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t slice_end = int64_t(s.frame_samples) * avail;
    const int64_t n = slice_end - slice_start;
    if (slice_end > s.pcm_start + int64_t(s.pcm.size()) || n <= 0 || n % h.frame_len != 0) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    std::vector<float> frames;
    int32_t T = 0;
    if (transcribe_status st = encode_window_to_host(s, model, s.pcm.data() + (slice_start - s.pcm_start),
                                                     static_cast<int>(n), false, frames, T);
        st != TRANSCRIBE_OK) {
        return st;
    }
    // One row is expected for each frame of the slice, margin included: start 10, margin 4 and
    // avail 30 give 24. Any other count would make the row offset below point at the wrong frames.
    const int32_t expected = avail - start + margin;
    if (T != expected) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", T,
                expected);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int32_t n_new = to - from;
    // Skips the margin and left-context rows: with start 10, margin 4 and from 20 the first new
    // row is 14. Rows from `to` on are ignored as well, since those frames still lack look-ahead
    // and are encoded again by a later call.
    const float* rows = frames.data() + size_t(from - start + margin) * size_t(h.enc_d_model);
    std::vector<float> adapted;
    if (transcribe_status st = apply_adapter_window(s, model, rows, n_new, from, false, adapted);
        st != TRANSCRIBE_OK) {
        return st;
    }
    if (adapted.size() != size_t(n_new) * size_t(h.dec_d_model)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = project_cross_kv_window(s, model, adapted.data(), n_new, s.cross_k_host, s.cross_v_host);
        st != TRANSCRIBE_OK) {
        return st;
    }
    // Advanced last, so a failed step leaves the frames uncommitted. decode_partial demands that
    // the host lists hold exactly n_committed rows per layer, so both have to grow together.
    s.n_committed = to;
    return TRANSCRIBE_OK;
}

// Greedy decoding from the start token over every committed frame into the result.
transcribe_status decode_partial(MoonshineStreamingSession& s, const MoonshineStreamingModel& model, bool dumping) {
    const MoonshineStreamingHParams& h = model.hparams;
    const int32_t T = s.n_committed;
    if (T <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The old result is dropped before anything can fail, so an error or abort ahead of decoding
    // leaves an empty result with has_result 0. Callers that need the old text must copy it first.
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = 0;
    if (transcribe_status st = ensure_kv_cache_for_T(s, model, T); st != TRANSCRIBE_OK) return st;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;

    const size_t layers = size_t(h.dec_n_layers);
    // The upload below reads `expected` floats from each list, so a shorter list would be read
    // past its end. Sizes are checked for all layers before any graph work.
    if (s.cross_k_host.size() != layers || s.cross_v_host.size() != layers) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const size_t expected = size_t(T) * size_t(h.dec_d_model);
    for (size_t l = 0; l < layers; ++l) {
        if (s.cross_k_host[l].size() != expected || s.cross_v_host[l].size() != expected) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                    static_cast<int>(l), s.cross_k_host[l].size(), s.cross_v_host[l].size(), expected);
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
    }

    const int64_t start = steady_now_us();
    if (transcribe_status st = ensure_sched(s, model.plan.backends, s.family); st != TRANSCRIBE_OK) return st;
    if (transcribe_status st = new_context(s, k_commit_ctx_bytes, "cross_kv_commit"); st != TRANSCRIBE_OK) return st;
    CrossKVCommitBuild g = build_cross_kv_commit_graph(s.compute_ctx, h, s.kv, T);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = alloc_graph(s, g.graph, "cross_kv_commit", "graph"); st != TRANSCRIBE_OK) return st;
    // The inputs have memory only after alloc_graph, so they are filled between allocation and
    // compute. Each run uploads all T frames, not just those added since the last decode.
    for (size_t l = 0; l < layers; ++l) {
        ggml_backend_tensor_set(g.k_in[l], s.cross_k_host[l].data(), 0, expected * sizeof(float));
        ggml_backend_tensor_set(g.v_in[l], s.cross_v_host[l].data(), 0, expected * sizeof(float));
    }
    if (transcribe_status st = compute(s, g.graph, "moonshine_streaming cross_kv_commit: compute failed");
        st != TRANSCRIBE_OK) {
        return st;
    }
    // Set only once the compute has succeeded, so a failed upload is not marked as ready.
    s.kv.cross_ready = true;
    s.decode_us += steady_now_us() - start;

    if (transcribe_status st = decode_from_kv_cache(s, model, T, dumping); st != TRANSCRIBE_OK) return st;
    // Recorded only on success; after a failure the frames still count as undecoded, and
    // stream_finalize decodes them again.
    s.n_decoded = T;
    return TRANSCRIBE_OK;
}

}  // namespace

int32_t interval_frames_for(const MoonshineStreamingHParams& h, int32_t interval_ms) {
    // Rounds up to whole encoder frames of 4 * frame_len samples. With frame_len 80, 240 ms gives
    // 3840000 / 320000 = 12 frames and 250 ms gives 13. Zero and negative intervals end up as 1
    // frame.
    const int64_t divisor = h.frame_len < 1 ? 1000 : int64_t(4) * h.frame_len * 1000;
    const int64_t frames = (int64_t(std::max(interval_ms, 0)) * k_sample_rate + divisor - 1) / divisor;
    return static_cast<int32_t>(std::clamp<int64_t>(frames, 1, INT32_MAX));
}

int32_t stable_token_prefix_from_history(MoonshineStreamingSession& s, const std::vector<int32_t>& ids) {
    // An agree_window of 0 means the default of 3 hypotheses. With a window of 1 there is nothing
    // to compare, so the whole hypothesis counts as stable and no history is kept.
    const size_t window = s.agree_window == 0 ? 3 : static_cast<size_t>(s.agree_window);
    if (window == 1) return static_cast<int32_t>(ids.size());
    s.history.push_back(ids);
    while (s.history.size() > window) s.history.pop_front();
    // Until the window is full nothing is reported as agreed.
    if (s.history.size() < window) return 0;
    // Comparing each hypothesis with the oldest is enough, as the shortest match is the prefix
    // common to all: {5, 7, 9}, {5, 7, 8, 2} and {5, 7} give 2.
    const std::vector<int32_t>& oldest = s.history.front();
    size_t agreed = oldest.size();
    for (size_t i = 1; i < s.history.size(); ++i) {
        const std::vector<int32_t>& other = s.history[i];
        const size_t n = std::min(oldest.size(), other.size());
        size_t k = 0;
        while (k < n && oldest[k] == other[k]) ++k;
        agreed = std::min(agreed, k);
    }
    return static_cast<int32_t>(agreed);
}

int32_t update_stable_tokens(MoonshineStreamingSession& s, const std::vector<int32_t>& ids) {
    // The maximum keeps the reported count from falling when a later hypothesis agrees on fewer
    // tokens.
    s.stable_tokens = std::max(s.stable_tokens, stable_token_prefix_from_history(s, ids));
    return s.stable_tokens;
}

bool accepts_ext_kind(const transcribe_model* /*model*/, transcribe_ext_slot slot, uint32_t tag) {
    return slot == TRANSCRIBE_EXT_SLOT_STREAM && tag == k_tag_msst;
}

transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params* /*run_params*/,
                                  const transcribe_stream_params* stream_params) {
    // The interval is needed only to call the shared check and is discarded; the session is left
    // unchanged.
    int32_t interval_ms = 0;
    return check_stream(session, stream_params, interval_ms);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* /*run_params*/,
                               const transcribe_stream_params* stream_params) {
    int32_t interval_ms = 0;
    if (transcribe_status st = check_stream(session, stream_params, interval_ms); st != TRANSCRIBE_OK) return st;
    auto& s = *static_cast<MoonshineStreamingSession*>(session);
    const MoonshineStreamingHParams& h = model_of(session)->hparams;
    debug::init();
    s.pcm.clear();
    s.pcm_start = 0;
    // One empty list per decoder layer; decode_partial rejects any other number of lists.
    s.cross_k_host.assign(size_t(h.dec_n_layers), {});
    s.cross_v_host.assign(size_t(h.dec_n_layers), {});
    s.n_committed = s.n_decoded = 0;
    s.history.clear();
    s.position_capped = false;
    s.left_reach = reach(h, 0);
    s.right_reach = reach(h, 1);
    s.margin_frames = k_margin_frames;
    // An encoder frame spans four frame_len blocks, the same factor that interval_frames_for uses.
    // The two must stay in step.
    s.frame_samples = 4 * h.frame_len;
    s.interval_frames = interval_frames_for(h, interval_ms);
    s.kv.n_past = s.kv.n_used = 0;
    s.kv.cross_ready = false;
    s.frontend_us = s.encode_us = s.decode_us = 0;
    return TRANSCRIBE_OK;
}

transcribe_status stream_feed(transcribe_session* session, const float* pcm, int n_samples,
                              transcribe_stream_update* update) {
    const MoonshineStreamingModel* model = model_of(session);
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<MoonshineStreamingSession*>(session);
    // Tested before the samples are stored, so an aborted call leaves the buffer and the received
    // time as they were.
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    // Once capped nothing more is committed, so later audio is only counted.
    if (!s.position_capped) s.pcm.insert(s.pcm.end(), pcm, pcm + n_samples);
    s.received_us += int64_t(n_samples) * 1000000 / k_sample_rate;

    bool changed = false;
    // Counts whole frames since the start of the stream, trimmed ones included. The samples of an
    // unfinished frame stay in pcm for the next call.
    const auto avail = static_cast<int32_t>((s.pcm_start + int64_t(s.pcm.size())) / s.frame_samples);
    // The last right_reach frames wait for their look-ahead: 30 available frames with a reach of 6
    // allow commits up to 24.
    const int32_t stable_end = cap_to_positions(s, *model, avail - s.right_reach);
    if (s.n_committed < stable_end) {
        if (transcribe_status st = flush_stable_frames(s, *model, std::max(s.n_committed - s.left_reach, 0), avail,
                                                       s.n_committed, stable_end);
            st != TRANSCRIBE_OK) {
            return st;
        }
        s.committed_us = frames_us(s, s.n_committed);
        // Keeps just what the next flush will read. With 24 frames committed, a left reach of 10
        // and a margin of 4, audio is kept from frame 10, which is where the next slice starts.
        const int64_t keep_from =
            int64_t(std::max(s.n_committed - s.left_reach - s.margin_frames, 0)) * s.frame_samples;
        if (keep_from > s.pcm_start && keep_from - s.pcm_start < int64_t(s.pcm.size())) {
            s.pcm.erase(s.pcm.begin(), s.pcm.begin() + (keep_from - s.pcm_start));
            // Moves by the number of samples erased, so absolute positions still map to the right
            // place in pcm.
            s.pcm_start = keep_from;
        }
        // Each decode covers the stream from its beginning, so it waits until interval_frames new
        // frames have been committed.
        if (s.n_committed - s.n_decoded >= s.interval_frames) {
            // Copied because decode_partial clears s.text. The revision advances only when the
            // text differs, even if the stable prefix has grown.
            const std::string text_before = s.text;
            if (transcribe_status st = decode_partial(s, *model, false); st != TRANSCRIBE_OK) return st;
            update_stable_tokens(s, token_ids_from_rows(s.tokens));
            if (s.text != text_before) {
                ++s.revision;
                changed = true;
            }
        }
    }
    if (update != nullptr) {
        update->changed = changed ? 1 : 0;
        write_times(s, update);
    }
    return TRANSCRIBE_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
    const MoonshineStreamingModel* model = model_of(session);
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<MoonshineStreamingSession*>(session);
    const int32_t frame_len = model->hparams.frame_len;
    if (!s.pcm.empty() || s.pcm_start != 0) {
        const int64_t end = s.pcm_start + int64_t(s.pcm.size());
        // Zero padding up to a multiple of frame_len can complete the last encoder frame: with
        // frame_len 80, 1270 samples become 1280, which makes 4 frames instead of 3.
        if (end % frame_len != 0) s.pcm.resize(s.pcm.size() + size_t(frame_len - end % frame_len), 0.0f);
        // The samples after the last whole encoder frame are not transcribed.
        const auto total = static_cast<int32_t>((s.pcm_start + int64_t(s.pcm.size())) / s.frame_samples);
        // No right reach is subtracted here: no more audio will come, so the last frames are
        // encoded with whatever look-ahead exists.
        const int32_t to = cap_to_positions(s, *model, total);
        transcribe_status st = TRANSCRIBE_OK;
        if (s.n_committed < to) {
            st = flush_stable_frames(s, *model, std::max(s.n_committed - s.left_reach, 0), total, s.n_committed, to);
        }
        if (st == TRANSCRIBE_OK && s.n_committed > 0) {
            // Skipped when the last partial decode already covered all committed frames and left a
            // result.
            if (s.n_decoded < s.n_committed || !s.has_result) st = decode_partial(s, *model, true);
            if (st == TRANSCRIBE_OK) {
                // All received audio now counts as committed, including a tail too short for a
                // frame, so uncommitted_ms becomes 0.
                s.committed_us = s.received_us;
                s.stable_words = static_cast<int32_t>(s.words.size());
                // The final result is stable as a whole, so the count is assigned directly and may
                // be lower than the one reached while streaming.
                s.stable_tokens = static_cast<int32_t>(s.tokens.size());
                s.stable_segments = static_cast<int32_t>(s.segments.size());
                s.history.clear();
                ++s.revision;
                if (update != nullptr) {
                    update->changed = s.has_result;
                    write_times(s, update);
                }
                return TRANSCRIBE_OK;
            }
        }
        if (st != TRANSCRIBE_OK) {
            // On failure the update is still filled in, with the revision and committed time
            // unchanged.
            if (update != nullptr) {
                update->changed = s.has_result;
                write_times(s, update);
            }
            return st;
        }
    }
    // Reached when no audio arrived or no frame could be committed. The stream still ends
    // successfully with a new revision, but reports no change.
    s.committed_us = s.received_us;
    ++s.revision;
    if (update != nullptr) {
        update->changed = 0;
        write_times(s, update);
    }
    return TRANSCRIBE_OK;
}

void stream_reset(transcribe_session* session) {
    if (session == nullptr) return;
    // Casts the session itself and not its model, so a session of another family is left alone.
    auto* s = dynamic_cast<MoonshineStreamingSession*>(session);
    if (s == nullptr) return;
    s->pcm.clear();
    s->pcm_start = 0;
    // Empties the lists but keeps one per layer, the count that decode_partial checks.
    for (auto& list : s->cross_k_host) list.clear();
    for (auto& list : s->cross_v_host) list.clear();
    s->n_committed = s->n_decoded = 0;
    s->history.clear();
    s->position_capped = false;
}

}  // namespace transcribe::moonshine_streaming
