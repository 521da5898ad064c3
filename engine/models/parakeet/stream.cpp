// Streaming of parakeet models. Cache-aware ("chunked_limited"): the audio
// is cut into chunks of mel frames, each chunk runs once through the encoder
// over per-layer caches of earlier chunks. Buffered ("chunked_limited_with_rc"):
// overlapping windows of left context, chunk and right context are encoded
// from scratch under a chunked mask and only the chunk's frames decoded. In
// both the RNN-T decoder carries its state on, and every decoded token is
// final once emitted.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/debug.h"
#include "core/family.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/parakeet/graph.h"
#include "models/parakeet/parakeet.h"

namespace transcribe::parakeet {

namespace {

// Each tag names one extension struct of the stream parameters: this one the cache-aware struct,
// the next the buffered one. accepts_ext_kind pairs a tag with one context style, and the two
// geometry resolvers pass it to transcribe_ext_check before they read a field.
constexpr uint32_t k_tag_pkst = TRANSCRIBE_TAG('P', 'K', 'S', 'T');
constexpr uint32_t k_tag_pkbs = TRANSCRIBE_TAG('P', 'K', 'B', 'S');
// Size of the ggml context that holds one chunk's graph. It is created with no_alloc, so these 16
// MiB take tensor and graph descriptions only; the tensor data gets its memory from the scheduler.
constexpr size_t k_chunk_ctx_bytes = 16777216;

// The cast is unchecked, so the session must belong to this model family. Null comes back for a
// null session and for one without a model, which lets callers test both with one comparison.
const ParakeetModel* model_of(const transcribe_session* session) {
    return session != nullptr ? static_cast<const ParakeetModel*>(session->model) : nullptr;
}

// The session's model when it has back ends and its front end, else null.
const ParakeetModel* feedable_model(const transcribe_session* session) {
    const ParakeetModel* model = model_of(session);
    if (model == nullptr || model->plan.backends.empty() || model->mel == nullptr) return nullptr;
    return model;
}

// 1 without model or back end, 2 for a style that does not stream.
transcribe_status check_stream_model(const ParakeetModel* model) {
    if (model == nullptr || model->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int32_t style = model->hparams.att_context_style;
    if (style != ATT_CHUNKED_LIMITED && style != ATT_CHUNKED_LIMITED_WITH_RC) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    return TRANSCRIBE_OK;
}

// Answers false for every other style, including those that cannot stream at all, so
// stream_validate and stream_begin call check_stream_model first.
bool is_buffered(const ParakeetModel& model) { return model.hparams.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC; }

// The cache length follows the model's own att_context_left, not the left context picked for a
// stream. Caches allocated once therefore fit every later stream of the session; the picked value
// only reaches the attention mask.
int32_t cache_frames(const ParakeetHParams& h) { return h.att_context_left; }
int64_t conv_cache_frames(const ParakeetHParams& h) {
    // A convolution that sees only the past needs kernel - 1 earlier frames: a kernel of 9 gives
    // 8. An explicit conv_context_left, zero included, takes precedence.
    return h.conv_context_left >= 0 ? h.conv_context_left : h.conv_kernel - 1;
}

// Allocates four tensors per layer on the primary back end the first time and only zeroes them for
// later streams. caches_ready is set last, and the failure paths after the context exists go
// through drop_context, so a failed call leaves nothing half built and the next one starts over.
transcribe_status init_caches(ParakeetSession& s, const ParakeetModel& model) {
    const ParakeetHParams& h = model.hparams;
    if (s.caches_ready) {
        // Clearing the whole buffer gives the new stream an empty past while the tensors, which
        // later graphs take as inputs, stay where they are.
        ggml_backend_buffer_clear(s.cache_buffer, 0);
        return TRANSCRIBE_OK;
    }
    const auto n_layer = static_cast<int32_t>(model.weights.blocks.size());
    const int32_t d = h.d_model;
    const int32_t t_cache = cache_frames(h);
    const auto k1 = static_cast<int32_t>(conv_cache_frames(h));
    // Zero sizes are refused along with negative ones: a kernel of 1 without an explicit context
    // gives k1 = 0, and a model with att_context_left below 1 has no bounded past to cache.
    if (n_layer < 1 || d < 1 || t_cache < 1 || k1 < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", n_layer,
                d, t_cache, k1);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // With no_alloc the context needs room for tensor headers only: four per layer and eight
    // spare, so 104 for 24 layers. The data is allocated in one back end buffer further down.
    ggml_init_params params = {(4 * static_cast<size_t>(n_layer) + 8) * ggml_tensor_overhead(), nullptr, true};
    s.cache_ctx = ggml_init(params);
    if (s.cache_ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream init_caches: ggml_init failed");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The lists point into the context, so they must be emptied together with it. Entries left
    // behind would dangle, and a second attempt would append after them and break the match
    // between index and layer.
    auto drop_context = [&s] {
        ggml_free(s.cache_ctx);
        s.cache_ctx = nullptr;
        s.cache_last_channel.clear();
        s.cache_last_time.clear();
        s.cache_last_k.clear();
        s.cache_last_v.clear();
    };
    auto make = [&](std::vector<ggml_tensor*>& list, int64_t ne0, int64_t ne1, const char* format, int32_t i) {
        ggml_tensor* t = ggml_new_tensor_2d(s.cache_ctx, GGML_TYPE_F32, ne0, ne1);
        if (t != nullptr) ggml_format_name(t, format, i);
        // A null tensor is pushed too; the false result makes the loop call drop_context, which
        // clears the list again.
        list.push_back(t);
        return t != nullptr;
    };
    for (int32_t i = 0; i < n_layer; ++i) {
        // The convolution cache has time as its innermost dimension (k1 by d_model), while the
        // other three have the features innermost (d_model by t_cache).
        if (!make(s.cache_last_channel, d, t_cache, "stream.cache.last_channel.%d", i) ||
            !make(s.cache_last_time, k1, d, "stream.cache.last_time.%d", i) ||
            !make(s.cache_last_k, d, t_cache, "stream.cache.last_k.%d", i) ||
            !make(s.cache_last_v, d, t_cache, "stream.cache.last_v.%d", i)) {
            drop_context();
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    s.cache_buffer = ggml_backend_alloc_ctx_tensors(s.cache_ctx, model.plan.primary);
    if (s.cache_buffer == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream init_caches: backend buffer alloc failed");
        drop_context();
        return TRANSCRIBE_ERR_BACKEND;
    }
    // The allocation does not promise zeroed memory, and the first chunk reads these caches before
    // anything has been written to them.
    ggml_backend_buffer_clear(s.cache_buffer, 0);
    s.caches_ready = true;
    return TRANSCRIBE_OK;
}

// Mel frames the front end's centred window can still change past a position.
int32_t window_margin(const ParakeetHParams& h) { return (h.n_fft / 2 + h.hop_length - 1) / h.hop_length; }

// Features over the whole buffer: 0, 1 when the front end refuses the input
// (too short), or its other status. Adds the time to frontend_us.
transcribe_status compute_features(ParakeetSession& s, const ParakeetModel& model, int32_t& n_frames) {
    int32_t n_mels = 0;
    n_frames = 0;
    const int64_t start = steady_now_us();
    // Each call recomputes the features of all the audio still in pcm_buffer and overwrites
    // s.features. Column 0 therefore belongs to the first sample still held, not to the start of
    // the stream; gather_chunk makes up for the difference.
    const transcribe_status fe =
        model.mel->compute(s.pcm_buffer.data(), s.pcm_buffer.size(), s.features, n_mels, n_frames, 0);
    s.frontend_us += steady_now_us() - start;
    return fe;
}

// num_mels rows of `frames` columns: column j is absolute mel frame
// `first` + j, zero where that frame is before the audio or not computed.
void gather_chunk(const ParakeetSession& s, const ParakeetHParams& h, int32_t n_frames, int64_t first, int32_t frames,
                  std::vector<float>& chunk) {
    chunk.assign(static_cast<size_t>(h.num_mels) * static_cast<size_t>(frames), 0.0f);
    // Exact, because stream_feed removes samples in whole hops only.
    const int64_t dropped_frames = s.samples_dropped / h.hop_length;
    for (int32_t j = 0; j < frames; ++j) {
        // Turns an absolute frame into a column of the current features. With 14 frames dropped,
        // absolute frame 16 is column 2. Columns outside the features keep the zeros from the
        // assign above.
        const int64_t column = first + j - dropped_frames;
        if (first + j < 0 || column < 0 || column >= n_frames) continue;
        for (int32_t m = 0; m < h.num_mels; ++m) {
            // Both arrays keep one mel band after another, but with different row lengths:
            // n_frames in the source and `frames` in the chunk.
            chunk[static_cast<size_t>(m) * static_cast<size_t>(frames) + static_cast<size_t>(j)] =
                s.features[static_cast<size_t>(m) * static_cast<size_t>(n_frames) + static_cast<size_t>(column)];
        }
    }
}

// A null update is allowed and means that the caller wants no report. revision is only copied
// here, so callers must raise it beforehand.
void write_update(const ParakeetSession& s, transcribe_stream_update* update, bool changed) {
    if (update == nullptr) return;
    update->changed = changed ? 1 : 0;
    update->revision = s.revision;
    update->received_ms = s.received_us / 1000;
    update->committed_ms = s.committed_us / 1000;
    // Taken from the microsecond difference, so it can be one less than received_ms -
    // committed_ms: 1500 and 600 microseconds give 1 and 0 ms, but 900 / 1000 is 0.
    update->uncommitted_ms = (s.received_us - s.committed_us) / 1000;
}

// Dump layers: the distinct values n_layers / 2 and n_layers - 1, ascending.
std::vector<int32_t> dump_layers(int32_t n_layers) {
    std::vector<int32_t> layers;
    if (n_layers < 1) return layers;
    layers.push_back(n_layers / 2);
    // 24 layers give 12 and 23. With one or two layers both formulas name the same layer (0 or 1),
    // which must appear once only.
    if (n_layers - 1 != n_layers / 2) layers.push_back(n_layers - 1);
    return layers;
}

// The names carry chunk_index, so the "in" and the "out" dump of a chunk must both happen before
// emit_streaming_chunk raises it.
void dump_caches(const ParakeetSession& s, const char* direction, const char* stage) {
    char name[96];
    for (int32_t layer : dump_layers(static_cast<int32_t>(s.cache_last_channel.size()))) {
        std::snprintf(name, sizeof(name), "stream.chunk.%d.cache_lc_%s_%d", s.chunk_index, direction, layer);
        debug::dump_tensor(name, s.cache_last_channel[static_cast<size_t>(layer)], stage);
        std::snprintf(name, sizeof(name), "stream.chunk.%d.cache_lt_%s_%d", s.chunk_index, direction, layer);
        debug::dump_tensor(name, s.cache_last_time[static_cast<size_t>(layer)], stage);
    }
}

// The new caches of the chunk's graph into the session's, on the back end.
transcribe_status roll_caches(ParakeetSession& s, const StreamingEncoderCacheIO& io) {
    // A graph that returns keys and values has them rolled in place of last_channel, which then
    // keeps its old content. The convolution cache is rolled in both cases.
    const bool kv_mode = !io.k_out.empty();
    for (size_t i = 0; i < s.cache_last_time.size(); ++i) {
        const std::pair<ggml_tensor*, ggml_tensor*> pairs[] = {
            {i < io.time_out.size() ? io.time_out[i] : nullptr, s.cache_last_time[i]},
            {kv_mode ? io.k_out[i] : (i < io.channel_out.size() ? io.channel_out[i] : nullptr),
             kv_mode ? s.cache_last_k[i] : s.cache_last_channel[i]},
            {kv_mode ? io.v_out[i] : nullptr, kv_mode ? s.cache_last_v[i] : nullptr},
        };
        for (const auto& [from, to] : pairs) {
            // Outside the key/value case the third pair has no target, and that is no error. A
            // missing source for an existing target is one.
            if (to == nullptr) continue;
            if (from == nullptr || from->buffer == nullptr) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "parakeet stream: cache_out unallocated at layer %zu (att_context_right=%d) \xE2\x80\x94 "
                        "builder bug",
                        i, s.stream_right);
                return TRANSCRIBE_ERR_BACKEND;
            }
            // The source tensors live in memory that the scheduler hands out per graph. The copy
            // has to come after the graph has run and before the next chunk resets the scheduler.
            ggml_backend_tensor_copy(from, to);
        }
    }
    return TRANSCRIBE_OK;
}

// The next chunk from the features: the pre-encode cache frames in front of
// `new_frames` new ones (-1: a regular chunk's shift). Adds its time to encode_us.
transcribe_status emit_next_chunk(ParakeetSession& s, const ParakeetModel& model, int32_t n_frames,
                                  int32_t new_frames) {
    const int32_t shift = s.first_chunk ? s.first_shift : s.shift;
    // Frames repeated from before mel_frames_consumed. They are 0 for the first chunk, where both
    // sizes are equal; with a shift of 16 and chunk_frames of 25 later chunks repeat 9.
    const int32_t cached = (s.first_chunk ? s.first_chunk_frames : s.chunk_frames) - shift;
    const int32_t drop = s.first_chunk ? s.first_drop : s.drop;
    // stream_finalize passes the number of frames that are left, which may be smaller or larger
    // than a regular shift.
    const int32_t fresh = new_frames < 0 ? shift : new_frames;
    std::vector<float> chunk;
    gather_chunk(s, model.hparams, n_frames, s.mel_frames_consumed - cached, cached + fresh, chunk);
    // Cleared only now, since shift, cached and drop above all depend on it.
    s.first_chunk = false;
    const int64_t start = steady_now_us();
    const transcribe_status st = emit_streaming_chunk(s, model, chunk.data(), cached + fresh, drop, fresh);
    // The span includes the RNN-T decoding, because emit_streaming_chunk also decodes what it
    // encodes; the cache-aware path adds nothing to decode_us.
    s.encode_us += steady_now_us() - start;
    return st;
}

}  // namespace

// ---- buffered streaming ----

namespace {

// Samples per encoder frame.
int64_t frame_samples(const ParakeetHParams& h) { return static_cast<int64_t>(h.subsampling_factor) * h.hop_length; }

// The menu's largest value; 0 for an empty menu or only negative values.
int32_t largest_choice(const std::vector<int32_t>& menu) {
    int32_t best = 0;
    for (int32_t v : menu) best = std::max(best, v);
    return best;
}

// An empty menu contains nothing, not even the 0 that largest_choice returns for it, so a model
// without menus is turned down by resolve_buffered_stream_geom.
bool in_menu(const std::vector<int32_t>& menu, int32_t v) { return std::find(menu.begin(), menu.end(), v) != menu.end(); }

// "L=a,b, C=c, R=d," for the message of a triple outside the menu.
std::string menu_text(const ParakeetHParams& h) {
    const std::pair<const char*, const std::vector<int32_t>*> lists[] = {
        {"L=", &h.att_chunk_left_choices}, {" C=", &h.att_chunk_chunk_choices}, {" R=", &h.att_chunk_right_choices}};
    std::string out;
    for (const auto& [name, menu] : lists) {
        out += name;
        for (int32_t v : *menu) out += std::to_string(v) + ",";
    }
    return out;
}

// Resolves and checks the geometry before it touches any of the window state, then starts the
// counters, the token list and the decoder from zero.
transcribe_status begin_buffered(ParakeetSession& s, const ParakeetModel& model, const transcribe_run_params* run_params,
                                 const transcribe_stream_params* stream_params) {
    int32_t left = 0, chunk = 0, right = 0;
    if (transcribe_status st = resolve_buffered_stream_geom(model, stream_params, left, chunk, right);
        st != TRANSCRIBE_OK) {
        return st;
    }
    const int64_t u = frame_samples(model.hparams);
    // The sum is checked in 64 bits so that the three sample counts below, and the whole window,
    // fit in 32. At 1280 samples per frame up to 1677721 frames pass.
    if ((static_cast<int64_t>(left) + chunk + right) * u > std::numeric_limits<int32_t>::max()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet buffered: window of (%d, %d, %d) frames of %lld samples is too long",
                left, chunk, right, static_cast<long long>(u));
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // The geometry is kept twice: in frames for the attention mask and in samples for cutting the
    // audio.
    s.buf_left_frames = left;
    s.buf_chunk_frames = chunk;
    s.buf_right_frames = right;
    s.buf_left_samples = static_cast<int32_t>(left * u);
    s.buf_chunk_samples = static_cast<int32_t>(chunk * u);
    s.buf_right_samples = static_cast<int32_t>(right * u);
    s.buf_chunk_index = 0;
    // buf_consumed counts the samples that windows have taken from pcm_buffer. buf_left_have and
    // buf_chunk_have are the left context and the decoded part of the last window, and buf_carry
    // is its right context, taken but not decoded yet. All are in samples.
    s.buf_consumed = 0;
    s.buf_left_have = 0;
    s.buf_chunk_have = 0;
    s.buf_carry = 0;
    s.buf_started = false;
    s.buffered = true;
    s.stream_run_params = transcribe_run_params{};
    // Kept by value in the session because later calls read it again: language for each window's
    // prompt and keep_specials whenever the text is rebuilt.
    if (run_params != nullptr) s.stream_run_params = *run_params;
    s.pcm_buffer.clear();
    s.tdt_tokens.clear();
    reset_streaming_decoder_state(s, model);
    return TRANSCRIBE_OK;
}

// Every window whose samples have all arrived, then the text and the update.
transcribe_status feed_buffered(ParakeetSession& s, const ParakeetModel& model, size_t n_entry,
                                transcribe_stream_update* update) {
    for (;;) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        // Only the first window has to wait for its right context; later ones find it already
        // carried over. With a chunk of 10 and a right context of 5 frames of 1280 samples, the
        // first window needs 19200 samples and each further one 12800.
        const int64_t need = s.buf_chunk_samples + (s.buf_started ? 0 : s.buf_right_samples);
        // pcm_buffer is not trimmed in buffered mode, so buf_consumed is a plain index into it.
        // Samples short of a full window wait for the next feed or for stream_finalize.
        if (s.buf_consumed + need > static_cast<int64_t>(s.pcm_buffer.size())) break;
        if (transcribe_status st = emit_buffered_chunk(s, model, need, false); st != TRANSCRIBE_OK) return st;
    }
    const bool added = s.tdt_tokens.size() > n_entry;
    if (added) {
        rebuild_streaming_result_text(s, model);
        // Emitted tokens do not change any more, so all of them count as stable at once. Words and
        // segments are declared stable by stream_finalize only.
        s.stable_tokens = static_cast<int32_t>(s.tokens.size());
        s.stable_words = 0;
        s.stable_segments = 0;
        ++s.revision;
        // Multiplied before dividing to keep the precision: 12800 samples at 16000 Hz give 800000
        // microseconds. The lower bound of 1 avoids a division by zero.
        s.committed_us = s.buf_consumed * 1000000 / std::max(model.hparams.sample_rate, 1);
    }
    write_update(s, update, added);
    return TRANSCRIBE_OK;
}

// The last window: the samples past the last window, and the right context
// that window carried, which no window has decoded yet.
transcribe_status finish_buffered_windows(ParakeetSession& s, const ParakeetModel& model) {
    const int64_t remaining = static_cast<int64_t>(s.pcm_buffer.size()) - s.buf_consumed;
    // With no new samples a window is still needed if the last one left right context behind. If
    // nothing was fed, or the right context is 0 and the audio ended on a chunk boundary, there is
    // nothing to decode. A repeated call also ends here, because the final window leaves a carry
    // of 0.
    if (remaining <= 0 && !(s.buf_started && s.buf_carry > 0)) return TRANSCRIBE_OK;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    return emit_buffered_chunk(s, model, std::max<int64_t>(remaining, 0), true);
}

// Pops the dump name prefix on every way out of a window.
struct DumpPrefix {
    explicit DumpPrefix(int32_t index) {
        char prefix[32];
        std::snprintf(prefix, sizeof(prefix), "stream.chunk.%d.", index);
        debug::push_name_prefix(prefix);
    }
    ~DumpPrefix() { debug::pop_name_prefix(); }
    // A copy would pop the prefix a second time when it is destroyed.
    DumpPrefix(const DumpPrefix&) = delete;
    DumpPrefix& operator=(const DumpPrefix&) = delete;
};

// The window's inputs besides the features: prompt, positions, the
// convolution's valid frames and the chunked mask.
transcribe_status upload_window_inputs(ParakeetSession& s, const ParakeetModel& model, const EncoderBuild& g,
                                       const BufferedStreamMaskOverride& window) {
    const ParakeetHParams& h = model.hparams;
    // The tensors handled here are optional: a null one means that this graph has no such input.
    // Each one present must be written for every window before the graph runs.
    if (g.prompt_one_hot != nullptr) {
        if (transcribe_status st =
                upload_prompt_one_hot(h, g.prompt_one_hot, s.stream_run_params.language, 1, "parakeet buffered");
            st != TRANSCRIBE_OK) {
            return st;
        }
    }
    if (g.pos_emb != nullptr) {
        const auto rows = static_cast<int32_t>(g.pos_emb->ne[1]);
        // The table has an odd number of rows around its middle: 19 rows give 9 as the first
        // argument. pos_emb_host and inv_freq are buffers of the session, reused from window to
        // window.
        fill_relative_positions((rows - 1) / 2, rows, h.d_model, s.pos_emb_host, s.inv_freq);
        ggml_backend_tensor_set(g.pos_emb, s.pos_emb_host.data(), 0, ggml_nbytes(g.pos_emb));
    }
    if (g.conv_pad_mask != nullptr) {
        const auto T = static_cast<int32_t>(g.conv_pad_mask->ne[0]);
        std::vector<float> valid(static_cast<size_t>(T), 0.0f);
        // Ones for the valid frames, zeros for the rest. The clamp keeps the fill inside the
        // tensor if the graph has fewer frames than the window's samples suggest.
        std::fill_n(valid.begin(), std::clamp(window.valid_frames, 0, T), 1.0f);
        ggml_backend_tensor_set(g.conv_pad_mask, valid.data(), 0, ggml_nbytes(g.conv_pad_mask));
        debug::dump_tensor("enc.conv.pad_mask", g.conv_pad_mask, "encoder.conv.pad_mask");
    }
    if (g.chunked_mask != nullptr) {
        const auto T = static_cast<int32_t>(g.chunked_mask->ne[0]);
        std::vector<float> mask(static_cast<size_t>(T) * static_cast<size_t>(T));
        compute_chunked_limited_with_rc_mask(mask.data(), T, window.left, window.chunk, window.right,
                                             window.valid_frames);
        ggml_backend_tensor_set(g.chunked_mask, mask.data(), 0, ggml_nbytes(g.chunked_mask));
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Starts from the largest entry of each menu, replaces those that the extension sets, and checks
// every value against its own menu. The three are looked up independently, so any mix of listed
// values passes. The outputs are written on success only.
transcribe_status resolve_buffered_stream_geom(const ParakeetModel& model, const transcribe_stream_params* stream_params,
                                               int32_t& left, int32_t& chunk, int32_t& right) {
    const ParakeetHParams& h = model.hparams;
    int32_t frames[3] = {largest_choice(h.att_chunk_left_choices), largest_choice(h.att_chunk_chunk_choices),
                         largest_choice(h.att_chunk_right_choices)};
    const void* ext = stream_params != nullptr ? stream_params->ext : nullptr;
    if (transcribe_status st =
            transcribe_ext_check(ext, k_tag_pkbs, sizeof(transcribe_parakeet_buffered_stream_ext));
        st != TRANSCRIBE_OK) {
        return st;
    }
    if (ext != nullptr) {
        const size_t offsets[3] = {offsetof(transcribe_parakeet_buffered_stream_ext, left_ms),
                                   offsetof(transcribe_parakeet_buffered_stream_ext, chunk_ms),
                                   offsetof(transcribe_parakeet_buffered_stream_ext, right_ms)};
        int32_t ms[3] = {};
        // Read by offset through memcpy, since the extension arrives as an untyped pointer; this
        // makes no demand on its alignment.
        for (int i = 0; i < 3; ++i) std::memcpy(&ms[i], static_cast<const char*>(ext) + offsets[i], sizeof(ms[i]));
        // 1280 samples at 16000 Hz are 80 ms. The line below raises a result of 0 to 1, which
        // keeps the remainder and the division that follow defined.
        int64_t frame_ms = frame_samples(h) * 1000 / std::max(h.sample_rate, 1);
        if (frame_ms < 2) frame_ms = 1;
        for (int32_t v : ms) {
            // With 80 ms frames, 800 is accepted and becomes 10 frames, while 100 is refused
            // because it leaves a remainder of 20. One bad field rejects the whole request.
            if (v != -1 && (v < 0 || v % frame_ms != 0)) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to "
                        "select the model default; otherwise the value must be 0 or a positive exact multiple of the "
                        "%d ms encoder frame.",
                        ms[0], ms[1], ms[2], static_cast<int>(frame_ms));
                return TRANSCRIBE_ERR_INVALID_ARGUMENT;
            }
        }
        for (int i = 0; i < 3; ++i) {
            if (ms[i] != -1) frames[i] = static_cast<int32_t>(ms[i] / frame_ms);
        }
    }
    // The defaults go through this check too, not just requested values.
    if (!in_menu(h.att_chunk_left_choices, frames[0]) || !in_menu(h.att_chunk_chunk_choices, frames[1]) ||
        !in_menu(h.att_chunk_right_choices, frames[2])) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s",
                frames[0], frames[1], frames[2], menu_text(h).c_str());
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // A chunk of 0 is refused even if the menu lists it: once started, feed_buffered would need 0
    // samples per window and its loop would not end.
    if (frames[1] < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    left = frames[0];
    chunk = frames[1];
    right = frames[2];
    return TRANSCRIBE_OK;
}

// Writes a T by T matrix to be added to attention scores, row i for the frame that looks and
// column k for the frame looked at: 0 lets it through and minus infinity blocks it. `out` must
// have room for T * T floats.
float* compute_chunked_limited_with_rc_mask(float* out, int32_t T, int32_t L, int32_t C, int32_t R, int32_t valid) {
    const int64_t n = std::max(T, 0);
    const int64_t chunk = std::max(C, 1);
    std::fill_n(out, n * n, -std::numeric_limits<float>::infinity());
    for (int64_t i = 0; i < std::min<int64_t>(n, valid); ++i) {
        // All frames of a chunk share one range. With T = 10, L = 4, C = 2, R = 1 and 9 valid
        // frames, frame 5 lies in the chunk starting at 4 and sees frames 0 to 6. Frame 8 sees 4
        // to 8, cut off by the valid count. Row 9 stays blocked throughout.
        const int64_t start = chunk * (i / chunk);
        const int64_t first = std::max<int64_t>(0, start - L);
        const int64_t last = std::min({start + chunk - 1 + R, n - 1, static_cast<int64_t>(valid) - 1});
        for (int64_t k = first; k <= last; ++k) out[i * n + k] = 0.0f;
    }
    return out;
}

// Encodes one window from scratch and decodes the part no earlier window has decoded. The caller
// guarantees that the n samples from buf_consumed on are in pcm_buffer. `final` marks the last
// window, in which the right context is decoded as well.
transcribe_status emit_buffered_chunk(ParakeetSession& s, const ParakeetModel& model, int64_t n, bool final) {
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (model.mel == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet buffered: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const ParakeetHParams& h = model.hparams;
    const int64_t u = frame_samples(h);
    if (u < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

    // Left context, decoded region and right context of this window.
    const int64_t fresh = s.buf_carry + n;
    // Must be read before buf_chunk_have is overwritten: the region decoded last time joins the
    // left context. Counted in frames with L = 4, C = 2, R = 1, windows take 3, 2, 2 and 2 new
    // frames, the left context grows 0, 2, 4 and is then held at 4, and the fourth window starts
    // at frame 2.
    const int64_t left = s.buf_left_have + s.buf_chunk_have;
    s.buf_chunk_have = final ? fresh : s.buf_chunk_samples;
    // In regular windows this comes out as exactly the right context: chunk plus right are taken
    // first, and after that the carry plus one chunk.
    s.buf_carry = final ? 0 : fresh - s.buf_chunk_samples;
    const int64_t window_max =
        static_cast<int64_t>(s.buf_left_samples) + s.buf_chunk_samples + s.buf_right_samples;
    // Only the oldest left context is cut, and only as far as the full window size demands. A
    // short last window can therefore keep more left context than buf_left_samples: in the example
    // above, 6 frames before a single carried one.
    const int64_t excess = std::max<int64_t>(0, left + fresh - window_max);
    s.buf_left_have = left - excess;
    const int64_t W = fresh + s.buf_left_have;
    // Index in pcm_buffer of the window's first sample, counted back from the end of the new
    // samples.
    const int64_t first = s.buf_consumed + n - W;

    const DumpPrefix prefix(s.buf_chunk_index);
    std::vector<float> window(static_cast<size_t>(std::max<int64_t>(W, 0)), 0.0f);
    const auto buffered = static_cast<int64_t>(s.pcm_buffer.size());
    // Copies only the positions that exist in pcm_buffer; anything before its start or past its
    // end stays zero.
    for (int64_t i = std::max<int64_t>(0, -first); i < W && first + i < buffered; ++i) {
        window[static_cast<size_t>(i)] = s.pcm_buffer[static_cast<size_t>(first + i)];
    }
    if (debug::enabled()) {
        const int64_t shape[1] = {W};
        debug::dump_host_f32("audio_in", window.data(), W, shape, 1, "buffered_streaming.audio_in");
    }

    int32_t n_mels = 0;
    int32_t n_frames = 0;
    int64_t start = steady_now_us();
    // Here the features cover this window alone, so column 0 is its first frame and no offset for
    // earlier audio is needed.
    const transcribe_status fe = model.mel->compute(window.data(), window.size(), s.features, n_mels, n_frames, 0);
    s.frontend_us += steady_now_us() - start;
    if (fe != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)",
                transcribe_status_string(fe));
        return fe;
    }

    const BufferedStreamMaskOverride mask{s.buf_left_frames, s.buf_chunk_frames, s.buf_right_frames,
                                          static_cast<int32_t>(W / u)};
    EncoderBuild g;
    if (transcribe_status st = prepare_encoder_graph(s, model, n_frames, 1, false, &mask, g, "parakeet buffered");
        st != TRANSCRIBE_OK) {
        return st;
    }
    // The smaller of the two sizes is used, so the upload neither reads past the features nor
    // writes past the tensor.
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0,
                            std::min(s.features.size() * sizeof(float), ggml_nbytes(g.mel_in)));
    if (transcribe_status st = upload_window_inputs(s, model, g, mask); st != TRANSCRIBE_OK) return st;

    s.cpu.configure(s.sched, s.n_threads);
    start = steady_now_us();
    const ggml_status compute = ggml_backend_sched_graph_compute(s.sched, g.graph);
    s.encode_us += steady_now_us() - start;
    if (compute != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(compute));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s.enc_out_tensor = g.output;
    debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    dump_encoder_intermediates(g);

    const auto width = static_cast<int32_t>(g.output->ne[0]);
    const auto T_out = static_cast<int32_t>(g.output->ne[1]);
    if (T_out < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet buffered: encoder produced %d frames", T_out);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s.enc_out_host.resize(static_cast<size_t>(T_out) * static_cast<size_t>(width));
    ggml_backend_tensor_get(g.output, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));

    // The frames in front are left context that earlier windows have decoded; decoding them again
    // would repeat their tokens. 5120 samples at 1280 per frame skip 4 frames.
    const auto skip = static_cast<int32_t>(s.buf_left_have / u);
    if (skip < T_out) {
        // A regular window stops after its chunk, because the right context returns with more
        // future in the next window. With 7 output frames, 4 skipped and a chunk of 2, frames 4
        // and 5 are decoded and frame 6 waits. The last window decodes up to the end.
        const int32_t count =
            final ? T_out - skip : static_cast<int32_t>(std::min<int64_t>(T_out - skip, s.buf_chunk_have / u));
        if (count >= 1) {
            const float* region = s.enc_out_host.data() + static_cast<size_t>(skip) * static_cast<size_t>(width);
            if (debug::enabled()) {
                const int64_t shape[2] = {T_out - skip, width};
                debug::dump_host_f32("enc_out", region, shape[0] * width, shape, 2, "buffered_streaming.enc_out");
            }
            start = steady_now_us();
            // decoder_state and last_token link this region to the one before it. frames_decoded
            // is passed before it is raised, so it is the number of frames that precede the region
            // in the stream.
            const transcribe_status st =
                decode_rnnt_greedy_streaming(model.host_decoder, region, count, width, s.decoder_state, s.last_token,
                                             s.frames_decoded, s.n_threads, s.tdt_tokens);
            if (st != TRANSCRIBE_OK) return st;
            s.decode_us += steady_now_us() - start;
            s.frames_decoded += count;
        }
    }
    // Reached only when encoding and decoding have succeeded. A window that had no frame to decode
    // still counts as consumed. With buf_started set, feed_buffered asks for one chunk per window
    // from now on.
    s.buf_consumed += n;
    ++s.buf_chunk_index;
    s.buf_started = true;
    return TRANSCRIBE_OK;
}

// Each streaming style accepts its own tag only, and only in the stream slot, in line with what
// the resolver of that style checks.
bool accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t tag) {
    if (model == nullptr || slot != TRANSCRIBE_EXT_SLOT_STREAM) return false;
    const int32_t style = static_cast<const ParakeetModel*>(model)->hparams.att_context_style;
    return (style == ATT_CHUNKED_LIMITED_WITH_RC && tag == k_tag_pkbs) ||
           (style == ATT_CHUNKED_LIMITED && tag == k_tag_pkst);
}

// Without an extension, or with -1 in it, the model's default pair is used; otherwise the
// requested right context selects a pair from the menu. The default pair is not checked here:
// init_caches, which stream_begin calls next, refuses an att_context_left below 1.
transcribe_status resolve_cache_aware_stream_geom(const ParakeetModel& model,
                                                  const transcribe_stream_params* stream_params, int32_t& left,
                                                  int32_t& right) {
    const ParakeetHParams& h = model.hparams;
    const void* ext = stream_params != nullptr ? stream_params->ext : nullptr;
    if (transcribe_status st = transcribe_ext_check(ext, k_tag_pkst, sizeof(transcribe_parakeet_stream_ext));
        st != TRANSCRIBE_OK) {
        return st;
    }
    int32_t requested = -1;
    if (ext != nullptr) {
        std::memcpy(&requested, static_cast<const char*>(ext) + offsetof(transcribe_parakeet_stream_ext, att_context_right),
                    sizeof(requested));
    }
    if (requested < -1) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry "
                "from the model's training menu",
                requested);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (requested < 0) {
        left = h.att_context_left;
        right = h.att_context_right;
        return TRANSCRIBE_OK;
    }
    for (const auto& [menu_left, menu_right] : h.att_context_size_choices) {
        // The first pair with the requested right context wins. For a menu of (70, 6) and (56, 6)
        // a request for 6 gives a left context of 70.
        if (menu_right != requested) continue;
        // A negative left context would give the mask a negative chunk count.
        if (menu_left < 0) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "parakeet: att_context_right=%d selects the menu pair (%d, %d) whose left context is "
                    "negative; cache-aware streaming needs a bounded left context",
                    requested, menu_left, menu_right);
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        left = menu_left;
        right = requested;
        return TRANSCRIBE_OK;
    }
    std::string available;
    for (const auto& pair : h.att_context_size_choices) available += std::to_string(pair.second) + " ";
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet: requested att_context_right=%d not in model's training menu; available: %s",
            requested, available.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

// Runs the same checks and resolvers as stream_begin but discards the geometry, so the session
// stays unchanged.
transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params* /*run_params*/,
                                  const transcribe_stream_params* stream_params) {
    const ParakeetModel* model = model_of(session);
    if (transcribe_status st = check_stream_model(model); st != TRANSCRIBE_OK) return st;
    if (is_buffered(*model)) {
        int32_t left = 0, chunk = 0, right = 0;
        return resolve_buffered_stream_geom(*model, stream_params, left, chunk, right);
    }
    int32_t left = 0;
    int32_t right = 0;
    return resolve_cache_aware_stream_geom(*model, stream_params, left, right);
}

// Used by both modes at the start of a stream, and by neither between chunks: the decoder must
// carry its state across them. last_token is -1 until a token has been emitted.
void reset_streaming_decoder_state(ParakeetSession& s, const ParakeetModel& model) {
    s.decoder_state.reset(model.hparams.pred_n_layers, model.hparams.pred_hidden);
    s.last_token = -1;
    s.frames_decoded = 0;
}

// Checks the model, then hands over to begin_buffered or sets up the caches and chunk sizes of the
// cache-aware mode. It must succeed before stream_feed, which relies on the mode, geometry and
// counters set here.
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                               const transcribe_stream_params* stream_params) {
    const ParakeetModel* model = model_of(session);
    if (transcribe_status st = check_stream_model(model); st != TRANSCRIBE_OK) return st;
    auto& s = *static_cast<ParakeetSession*>(session);
    debug::init();
    s.samples_received = 0;
    if (is_buffered(*model)) return begin_buffered(s, *model, run_params, stream_params);
    // stream_feed and stream_finalize choose their path by this flag.
    s.buffered = false;
    int32_t left = 0;
    int32_t right = 0;
    if (transcribe_status st = resolve_cache_aware_stream_geom(*model, stream_params, left, right);
        st != TRANSCRIBE_OK) {
        return st;
    }
    s.stream_run_params = transcribe_run_params{};
    if (run_params != nullptr) s.stream_run_params = *run_params;
    s.pcm_buffer.clear();
    s.tdt_tokens.clear();
    if (transcribe_status st = init_caches(s, *model); st != TRANSCRIBE_OK) return st;
    // Goes with the caches just zeroed: it counts how many of their frames hold real past, and the
    // mask of every chunk is built from it.
    s.channel_len = 0;
    s.mel_frames_consumed = 0;
    s.samples_dropped = 0;
    reset_streaming_decoder_state(s, *model);

    const ParakeetHParams& h = model->hparams;
    const int32_t ss = h.subsampling_factor;
    s.stream_left = left;
    s.stream_right = right;
    // With a subsampling factor of 8, right = 1, sampling_frames_first = 1 and a pre-encode cache
    // of 9, the first chunk has 9 mel frames, all new. Later ones have a shift of 16 and 25 frames
    // in all.
    s.first_shift = (h.sampling_frames_first >= 1 ? h.sampling_frames_first : ss) + ss * right;
    s.first_chunk_frames = s.first_shift;
    s.shift = ss + ss * right;
    const int32_t g = h.pre_encode_cache_size >= 1 ? h.pre_encode_cache_size : ss + 1;
    s.chunk_frames = s.shift + g;
    s.first_drop = 0;
    // Encoder frames that come from the repeated mel frames and have to be discarded. Without a
    // value from the model, 9 repeated frames at a factor of 8 give (9 - 1) / 8 + 1 = 2. The first
    // chunk repeats nothing and so drops nothing.
    s.drop = h.drop_extra_pre_encoded >= 1 ? h.drop_extra_pre_encoded : (g - 1) / std::max(ss, 1) + 1;
    s.first_chunk = true;
    s.chunk_index = 0;
    return TRANSCRIBE_OK;
}

// One chunk from mel frames to tokens: build the graph over the caches, allocate it, upload the
// inputs, run it, store the new caches, decode. T_in includes the repeated frames, while `shift`
// counts the new ones only and is what mel_frames_consumed advances by.
transcribe_status emit_streaming_chunk(ParakeetSession& s, const ParakeetModel& model, const float* chunk_mel,
                                       int32_t T_in, int32_t drop, int32_t shift) {
    const ParakeetHParams& h = model.hparams;
    // The context of the previous graph is freed when the next chunk starts, not when its own
    // chunk ends. enc_out_tensor is cleared below because it may point into that context.
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    ggml_init_params params = {k_chunk_ctx_bytes, nullptr, /*no_alloc=*/true};
    s.compute_ctx = ggml_init(params);
    s.enc_out_tensor = nullptr;
    if (s.compute_ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: ggml_init compute_ctx failed");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    char name[96];
    if (debug::enabled()) {
        std::snprintf(name, sizeof(name), "stream.chunk.%d.mel_in", s.chunk_index);
        const int64_t shape[2] = {h.num_mels, T_in};
        debug::dump_host_f32(name, chunk_mel, static_cast<int64_t>(h.num_mels) * T_in, shape, 2, "streaming.mel_in");
        dump_caches(s, "in", "streaming.cache_in");
    }

    StreamingEncoderCacheIO io;
    // These are lists of tensor pointers, so the graph reads the session's caches in place. The
    // builder puts the tensors for the updated caches into the same struct, where roll_caches
    // picks them up.
    io.channel_in = s.cache_last_channel;
    io.time_in = s.cache_last_time;
    io.k_in = s.cache_last_k;
    io.v_in = s.cache_last_v;
    io.pos_proj = s.pos_proj;
    io.pos_proj_len = s.pos_proj_len;
    const char* backend_name = model.plan.primary != nullptr ? ggml_backend_name(model.plan.primary) : nullptr;
    const EncoderBuild g = build_encoder_graph_streaming(s.compute_ctx, model.weights, h, T_in, drop, io,
                                                         flash_kv_type_for(s.precision), backend_name);
    if (g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;

    if (!ensure_sched(s, model)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: sched_new failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    // The order matters: the reset releases the previous graph's allocation, the new graph is
    // allocated, and only then do its input tensors have memory to be written to.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: alloc_graph failed");
        return TRANSCRIBE_ERR_BACKEND;
    }

    const int32_t t_cache = cache_frames(h);
    // The mask is as wide as cache and new frames together, so the number of new encoder frames is
    // read off the graph: a width of 72 with a cache of 70 leaves 2.
    const auto T = static_cast<int32_t>(g.chunked_mask->ne[0]) - t_cache;
    ggml_backend_tensor_set(g.mel_in, chunk_mel, 0, ggml_nbytes(g.mel_in));
    if (g.pos_emb != nullptr) {
        fill_stream_pos_emb(h, t_cache, T, s.pos_emb_host, s.inv_freq);
        ggml_backend_tensor_set(g.pos_emb, s.pos_emb_host.data(), 0, ggml_nbytes(g.pos_emb));
    }
    std::vector<float> mask;
    // Built anew for each chunk, since channel_len grows while the caches fill up. It must still
    // have the value from before this chunk here.
    fill_stream_chunk_mask(t_cache, T, s.stream_left, s.stream_right, s.channel_len, mask);
    ggml_backend_tensor_set(g.chunked_mask, mask.data(), 0, ggml_nbytes(g.chunked_mask));
    if (g.prompt_one_hot != nullptr) {
        if (transcribe_status st =
                upload_prompt_one_hot(h, g.prompt_one_hot, s.stream_run_params.language, 1, "parakeet stream");
            st != TRANSCRIBE_OK) {
            return st;
        }
    }

    s.cpu.configure(s.sched, s.n_threads);
    const ggml_status compute = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (compute != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: graph_compute failed (%d)", static_cast<int>(compute));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const auto width = static_cast<int32_t>(g.output->ne[0]);
    s.enc_out_host.resize(static_cast<size_t>(T) * static_cast<size_t>(width));
    ggml_backend_tensor_get(g.output, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
    if (debug::enabled()) {
        std::snprintf(name, sizeof(name), "stream.chunk.%d.enc_out", s.chunk_index);
        const int64_t shape[2] = {T, width};
        // A single frame is dumped as a vector of `width` values: shape + 1 skips the frame count.
        debug::dump_host_f32(name, s.enc_out_host.data(), static_cast<int64_t>(s.enc_out_host.size()),
                             T == 1 ? shape + 1 : shape, T == 1 ? 1 : 2, "streaming.enc_out");
    }

    if (transcribe_status st = roll_caches(s, io); st != TRANSCRIBE_OK) return st;
    if (debug::enabled()) dump_caches(s, "out", "streaming.cache_out");
    // The past grows by each chunk's frames until the cache is full: with T = 2 and a cache of 70
    // it goes 2, 4 and so on, and stays at 70.
    s.channel_len = std::min(s.channel_len + T, t_cache);

    // Refilled only when the number of positions differs from what the cache was made for, as can
    // happen between the first chunk and later ones. This chunk's graph has already run, so the
    // result serves the next one, and a failure is logged without ending the stream.
    if (g.pos_emb != nullptr && static_cast<int32_t>(g.pos_emb->ne[1]) != s.pos_proj_len) {
        const transcribe_status st = ensure_pos_proj_cache(s, model, static_cast<int32_t>(g.pos_emb->ne[1]));
        if (st != TRANSCRIBE_OK) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "parakeet stream: pos_proj cache fill failed (%s) \xE2\x80\x94 continuing without memoization",
                    transcribe_status_string(st));
        }
    }
    if (debug::enabled()) {
        std::snprintf(name, sizeof(name), "stream.chunk.%d.channel_len", s.chunk_index);
        const float value = static_cast<float>(s.channel_len);
        const int64_t shape[1] = {1};
        debug::dump_host_f32(name, &value, 1, shape, 1, "streaming.channel_len");
    }
    // Raised after the last dump of the chunk, so that all its names share one index.
    ++s.chunk_index;

    const transcribe_status st =
        decode_rnnt_greedy_streaming(model.host_decoder, s.enc_out_host.data(), T, width, s.decoder_state,
                                     s.last_token, s.frames_decoded, s.n_threads, s.tdt_tokens);
    if (st != TRANSCRIBE_OK) return st;
    // Both counters move only after the decoder has succeeded, which ties the reported position to
    // audio whose tokens are in tdt_tokens.
    s.frames_decoded += T;
    s.mel_frames_consumed += shift;
    return TRANSCRIBE_OK;
}

// Builds the result anew from all tokens of the stream, not just the latest ones, so it can be
// called any number of times. Without tokens it leaves an empty result with has_result at 0.
void rebuild_streaming_result_text(ParakeetSession& s, const ParakeetModel& model) {
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    if (s.tdt_tokens.empty()) {
        s.has_result = 0;
        s.timestamp_kind = 0;
        return;
    }
    const std::vector<int32_t> ids = append_result_tokens(s, model, s.stream_run_params.keep_specials != 0);
    // The ids of the whole stream are decoded in one call, so that word pieces from different
    // feeds are joined as in a single transcript.
    s.text = model.text_tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
    normalize_transcript_whitespace(s.text);
    s.has_result = 1;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
}

// Appends the samples, then encodes as many chunks or windows as they complete. A call may yield
// no chunk or several. An abort seen at the top returns before the samples are stored.
transcribe_status stream_feed(transcribe_session* session, const float* pcm, int n_samples,
                              transcribe_stream_update* update) {
    auto& s = *static_cast<ParakeetSession*>(session);
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    s.pcm_buffer.insert(s.pcm_buffer.end(), pcm, pcm + n_samples);
    // From the running count: rounding each feed on its own loses part of a
    // microsecond per call, and committed_us could pass received_us.
    s.samples_received += n_samples;
    // One sample lasts 62.5 microseconds: three feeds of one sample give 187 here, where three
    // rounded steps of 62 would give 186.
    s.received_us = s.samples_received * 1000000 / 16000;
    const ParakeetModel* model = feedable_model(session);
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const ParakeetHParams& h = model->hparams;
    // Compared with the size afterwards to find out whether this call has added tokens.
    const size_t n_entry = s.tdt_tokens.size();
    if (s.buffered) return feed_buffered(s, *model, n_entry, update);

    int32_t n_frames = 0;
    const transcribe_status fe = compute_features(s, *model, n_frames);
    // Too little audio is no failure in a stream: the samples stay in pcm_buffer and are tried
    // again together with the next feed.
    if (fe == TRANSCRIBE_ERR_INVALID_ARGUMENT) {
        write_update(s, update, false);
        return TRANSCRIBE_OK;
    }
    if (fe != TRANSCRIBE_OK) return fe;

    const int64_t hop = h.hop_length;
    // Stays valid throughout the loop, because the buffer is trimmed only after it.
    const int64_t dropped_frames = s.samples_dropped / hop;
    for (;;) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const int32_t shift = s.first_chunk ? s.first_shift : s.shift;
        const int64_t available = dropped_frames + n_frames - s.mel_frames_consumed;
        // The newest frames wait, since their window still reaches past the audio received. With
        // n_fft 512 and a hop of 160 the margin is (256 + 159) / 160 = 2, so a shift of 16 needs
        // 18 frames.
        if (available < shift + window_margin(h)) break;
        if (transcribe_status st = emit_next_chunk(s, *model, n_frames, -1); st != TRANSCRIBE_OK) return st;
    }

    const bool added = s.tdt_tokens.size() > n_entry;
    if (added) {
        rebuild_streaming_result_text(s, *model);
        s.stable_tokens = static_cast<int32_t>(s.tokens.size());
        s.stable_words = 0;
        s.stable_segments = 0;
        ++s.revision;
    }
    // First sample the next chunk depends on: the start of its repeated frames, less half a
    // window. With 25 frames consumed, 9 repeated, a hop of 160 and n_fft 512 this is 160 * 16 -
    // 256 = 2304. Early in the stream it is negative and nothing is removed.
    const int64_t first_needed = hop * (s.mel_frames_consumed - (s.chunk_frames - s.shift)) - h.n_fft / 2;
    if (first_needed > s.samples_dropped) {
        // Rounded down to whole hops, here 2240 samples or 14 frames. Any other amount would move
        // the frame grid, and the recomputed features would no longer line up with the absolute
        // frame numbers.
        const int64_t k = hop * ((first_needed - s.samples_dropped) / hop);
        if (k >= 1 && static_cast<int64_t>(s.pcm_buffer.size()) >= k) {
            s.pcm_buffer.erase(s.pcm_buffer.begin(), s.pcm_buffer.begin() + k);
            s.samples_dropped += k;
        }
    }
    // Follows the mel frames consumed, whether or not they produced tokens: 25 frames with a hop
    // of 160 at 16000 Hz are 250000 microseconds.
    s.committed_us = s.mel_frames_consumed * 1000000 * hop / h.sample_rate;
    write_update(s, update, added);
    return TRANSCRIBE_OK;
}

// Encodes what stream_feed held back, as one last chunk or window, and then declares all received
// audio committed and the whole result stable.
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
    auto& s = *static_cast<ParakeetSession*>(session);
    const ParakeetModel* model = feedable_model(session);
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const ParakeetHParams& h = model->hparams;
    const size_t n_entry = s.tdt_tokens.size();
    if (s.buffered) {
        if (transcribe_status st = finish_buffered_windows(s, *model); st != TRANSCRIBE_OK) return st;
    } else if (!s.pcm_buffer.empty()) {
        int32_t n_frames = 0;
        const transcribe_status fe = compute_features(s, *model, n_frames);
        if (fe != TRANSCRIBE_OK && fe != TRANSCRIBE_ERR_INVALID_ARGUMENT) return fe;
        if (fe == TRANSCRIBE_OK) {
            // No margin is kept this time: no more audio will arrive to change the last frames, so
            // all of them go into a single chunk.
            const int64_t remaining = s.samples_dropped / h.hop_length + n_frames - s.mel_frames_consumed;
            if (remaining > 0) {
                const transcribe_status st = emit_next_chunk(s, *model, n_frames, static_cast<int32_t>(remaining));
                if (st != TRANSCRIBE_OK) return st;
            }
        }
    }
    // With no result so far the rebuild also runs without new tokens, so that the text and lists
    // of the session are emptied.
    if (s.tdt_tokens.size() > n_entry || s.has_result == 0) rebuild_streaming_result_text(s, *model);
    s.committed_us = s.received_us;
    s.stable_words = static_cast<int32_t>(s.words.size());
    s.stable_tokens = static_cast<int32_t>(s.tokens.size());
    s.stable_segments = static_cast<int32_t>(s.segments.size());
    // Raised even if the text is unchanged, because the stable counts and the committed time may
    // have moved.
    ++s.revision;
    if (update != nullptr) {
        // Reports whether there is a result at all, unlike stream_feed, which reports whether the
        // call added tokens.
        update->changed = s.has_result;
        update->revision = s.revision;
        update->received_ms = s.received_us / 1000;
        update->committed_ms = s.received_us / 1000;
        update->uncommitted_ms = 0;
    }
    return TRANSCRIBE_OK;
}

void stream_reset(transcribe_session* session) {
    if (session == nullptr) return;
    // Drops only the audio still held. The result stays readable, and the caches, decoder state
    // and counters are set again by the next stream_begin.
    static_cast<ParakeetSession*>(session)->pcm_buffer.clear();
}

}  // namespace transcribe::parakeet
