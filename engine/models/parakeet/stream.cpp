// Cache-aware streaming of "chunked_limited" parakeet models: the audio is
// cut into chunks of mel frames, each chunk runs once through the encoder
// over per-layer caches of earlier chunks, and the RNN-T decoder carries its
// state from chunk to chunk. Every decoded token is final once emitted.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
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

constexpr uint32_t k_tag_pkst = TRANSCRIBE_TAG('P', 'K', 'S', 'T');
constexpr uint32_t k_tag_pkbs = TRANSCRIBE_TAG('P', 'K', 'B', 'S');
constexpr size_t k_chunk_ctx_bytes = 16777216;

const ParakeetModel* model_of(const transcribe_session* session) {
    return session != nullptr ? static_cast<const ParakeetModel*>(session->model) : nullptr;
}

// The session's model when it has back ends and its front end, else null.
const ParakeetModel* feedable_model(const transcribe_session* session) {
    const ParakeetModel* model = model_of(session);
    if (model == nullptr || model->plan.backends.empty() || model->mel == nullptr) return nullptr;
    return model;
}

// 1 without model or back end, 2 for a style that does not stream here.
transcribe_status check_stream_model(const ParakeetModel* model) {
    if (model == nullptr || model->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Buffered streaming of "chunked_limited_with_rc" models is not built yet.
    if (model->hparams.att_context_style != ATT_CHUNKED_LIMITED) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    return TRANSCRIBE_OK;
}

bool aborted(ParakeetSession& s) {
    if (s.abort_callback == nullptr || s.abort_callback(s.abort_user_data) == 0) return false;
    s.aborted = 1;
    return true;
}

int32_t cache_frames(const ParakeetHParams& h) { return h.att_context_left; }
int64_t conv_cache_frames(const ParakeetHParams& h) {
    return h.conv_context_left >= 0 ? h.conv_context_left : h.conv_kernel - 1;
}

transcribe_status init_caches(ParakeetSession& s, const ParakeetModel& model) {
    const ParakeetHParams& h = model.hparams;
    if (s.caches_ready) {
        ggml_backend_buffer_clear(s.cache_buffer, 0);
        return TRANSCRIBE_OK;
    }
    const auto n_layer = static_cast<int32_t>(model.weights.blocks.size());
    const int32_t d = h.d_model;
    const int32_t t_cache = cache_frames(h);
    const auto k1 = static_cast<int32_t>(conv_cache_frames(h));
    if (n_layer < 1 || d < 1 || t_cache < 1 || k1 < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", n_layer,
                d, t_cache, k1);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    ggml_init_params params = {(4 * static_cast<size_t>(n_layer) + 8) * ggml_tensor_overhead(), nullptr, true};
    s.cache_ctx = ggml_init(params);
    if (s.cache_ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream init_caches: ggml_init failed");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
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
        list.push_back(t);
        return t != nullptr;
    };
    for (int32_t i = 0; i < n_layer; ++i) {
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
    const int64_t dropped_frames = s.samples_dropped / h.hop_length;
    for (int32_t j = 0; j < frames; ++j) {
        const int64_t column = first + j - dropped_frames;
        if (first + j < 0 || column < 0 || column >= n_frames) continue;
        for (int32_t m = 0; m < h.num_mels; ++m) {
            chunk[static_cast<size_t>(m) * static_cast<size_t>(frames) + static_cast<size_t>(j)] =
                s.features[static_cast<size_t>(m) * static_cast<size_t>(n_frames) + static_cast<size_t>(column)];
        }
    }
}

void write_update(const ParakeetSession& s, transcribe_stream_update* update, bool changed) {
    if (update == nullptr) return;
    update->changed = changed ? 1 : 0;
    update->revision = s.revision;
    update->received_ms = s.received_us / 1000;
    update->committed_ms = s.committed_us / 1000;
    update->uncommitted_ms = (s.received_us - s.committed_us) / 1000;
}

// Dump layers: the distinct values n_layers / 2 and n_layers - 1, ascending.
std::vector<int32_t> dump_layers(int32_t n_layers) {
    std::vector<int32_t> layers;
    if (n_layers < 1) return layers;
    layers.push_back(n_layers / 2);
    if (n_layers - 1 != n_layers / 2) layers.push_back(n_layers - 1);
    return layers;
}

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
    const bool kv_mode = !io.k_out.empty();
    for (size_t i = 0; i < s.cache_last_time.size(); ++i) {
        const std::pair<ggml_tensor*, ggml_tensor*> pairs[] = {
            {i < io.time_out.size() ? io.time_out[i] : nullptr, s.cache_last_time[i]},
            {kv_mode ? io.k_out[i] : (i < io.channel_out.size() ? io.channel_out[i] : nullptr),
             kv_mode ? s.cache_last_k[i] : s.cache_last_channel[i]},
            {kv_mode ? io.v_out[i] : nullptr, kv_mode ? s.cache_last_v[i] : nullptr},
        };
        for (const auto& [from, to] : pairs) {
            if (to == nullptr) continue;
            if (from == nullptr || from->buffer == nullptr) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "parakeet stream: cache_out unallocated at layer %zu (att_context_right=%d) \xE2\x80\x94 "
                        "builder bug",
                        i, s.stream_right);
                return TRANSCRIBE_ERR_BACKEND;
            }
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
    const int32_t cached = (s.first_chunk ? s.first_chunk_frames : s.chunk_frames) - shift;
    const int32_t drop = s.first_chunk ? s.first_drop : s.drop;
    const int32_t fresh = new_frames < 0 ? shift : new_frames;
    std::vector<float> chunk;
    gather_chunk(s, model.hparams, n_frames, s.mel_frames_consumed - cached, cached + fresh, chunk);
    s.first_chunk = false;
    const int64_t start = steady_now_us();
    const transcribe_status st = emit_streaming_chunk(s, model, chunk.data(), cached + fresh, drop, fresh);
    s.encode_us += steady_now_us() - start;
    return st;
}

}  // namespace

bool accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t tag) {
    if (model == nullptr || slot != TRANSCRIBE_EXT_SLOT_STREAM) return false;
    const int32_t style = static_cast<const ParakeetModel*>(model)->hparams.att_context_style;
    return (style == ATT_CHUNKED_LIMITED_WITH_RC && tag == k_tag_pkbs) ||
           (style == ATT_CHUNKED_LIMITED && tag == k_tag_pkst);
}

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

transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params* /*run_params*/,
                                  const transcribe_stream_params* stream_params) {
    const ParakeetModel* model = model_of(session);
    if (transcribe_status st = check_stream_model(model); st != TRANSCRIBE_OK) return st;
    int32_t left = 0;
    int32_t right = 0;
    return resolve_cache_aware_stream_geom(*model, stream_params, left, right);
}

void reset_streaming_decoder_state(ParakeetSession& s, const ParakeetModel& model) {
    s.decoder_state.reset(model.hparams.pred_n_layers, model.hparams.pred_hidden);
    s.last_token = -1;
    s.frames_decoded = 0;
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                               const transcribe_stream_params* stream_params) {
    const ParakeetModel* model = model_of(session);
    if (transcribe_status st = check_stream_model(model); st != TRANSCRIBE_OK) return st;
    auto& s = *static_cast<ParakeetSession*>(session);
    debug::init();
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
    s.channel_len = 0;
    s.mel_frames_consumed = 0;
    s.samples_dropped = 0;
    reset_streaming_decoder_state(s, *model);

    const ParakeetHParams& h = model->hparams;
    const int32_t ss = h.subsampling_factor;
    s.stream_left = left;
    s.stream_right = right;
    s.first_shift = (h.sampling_frames_first >= 1 ? h.sampling_frames_first : ss) + ss * right;
    s.first_chunk_frames = s.first_shift;
    s.shift = ss + ss * right;
    const int32_t g = h.pre_encode_cache_size >= 1 ? h.pre_encode_cache_size : ss + 1;
    s.chunk_frames = s.shift + g;
    s.first_drop = 0;
    s.drop = h.drop_extra_pre_encoded >= 1 ? h.drop_extra_pre_encoded : (g - 1) / std::max(ss, 1) + 1;
    s.first_chunk = true;
    s.chunk_index = 0;
    return TRANSCRIBE_OK;
}

transcribe_status emit_streaming_chunk(ParakeetSession& s, const ParakeetModel& model, const float* chunk_mel,
                                       int32_t T_in, int32_t drop, int32_t shift) {
    const ParakeetHParams& h = model.hparams;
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
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: alloc_graph failed");
        return TRANSCRIBE_ERR_BACKEND;
    }

    const int32_t t_cache = cache_frames(h);
    const auto T = static_cast<int32_t>(g.chunked_mask->ne[0]) - t_cache;
    ggml_backend_tensor_set(g.mel_in, chunk_mel, 0, ggml_nbytes(g.mel_in));
    if (g.pos_emb != nullptr) {
        fill_stream_pos_emb(h, t_cache, T, s.pos_emb_host, s.inv_freq);
        ggml_backend_tensor_set(g.pos_emb, s.pos_emb_host.data(), 0, ggml_nbytes(g.pos_emb));
    }
    std::vector<float> mask;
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
        debug::dump_host_f32(name, s.enc_out_host.data(), static_cast<int64_t>(s.enc_out_host.size()),
                             T == 1 ? shape + 1 : shape, T == 1 ? 1 : 2, "streaming.enc_out");
    }

    if (transcribe_status st = roll_caches(s, io); st != TRANSCRIBE_OK) return st;
    if (debug::enabled()) dump_caches(s, "out", "streaming.cache_out");
    s.channel_len = std::min(s.channel_len + T, t_cache);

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
    ++s.chunk_index;

    const transcribe_status st =
        decode_rnnt_greedy_streaming(model.host_decoder, s.enc_out_host.data(), T, width, s.decoder_state,
                                     s.last_token, s.frames_decoded, s.n_threads, s.tdt_tokens);
    if (st != TRANSCRIBE_OK) return st;
    s.frames_decoded += T;
    s.mel_frames_consumed += shift;
    return TRANSCRIBE_OK;
}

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
    s.text = model.text_tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
    normalize_transcript_whitespace(s.text);
    s.has_result = 1;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
}

transcribe_status stream_feed(transcribe_session* session, const float* pcm, int n_samples,
                              transcribe_stream_update* update) {
    auto& s = *static_cast<ParakeetSession*>(session);
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    s.pcm_buffer.insert(s.pcm_buffer.end(), pcm, pcm + n_samples);
    s.received_us += static_cast<int64_t>(n_samples) * 1000000 / 16000;
    const ParakeetModel* model = feedable_model(session);
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const ParakeetHParams& h = model->hparams;
    const size_t n_entry = s.tdt_tokens.size();
    // Buffered mode is not built yet; stream_begin refuses to start it.
    if (s.buffered) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;

    int32_t n_frames = 0;
    const transcribe_status fe = compute_features(s, *model, n_frames);
    if (fe == TRANSCRIBE_ERR_INVALID_ARGUMENT) {
        write_update(s, update, false);
        return TRANSCRIBE_OK;
    }
    if (fe != TRANSCRIBE_OK) return fe;

    const int64_t hop = h.hop_length;
    const int64_t dropped_frames = s.samples_dropped / hop;
    for (;;) {
        if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
        const int32_t shift = s.first_chunk ? s.first_shift : s.shift;
        const int64_t available = dropped_frames + n_frames - s.mel_frames_consumed;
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
    const int64_t first_needed = hop * (s.mel_frames_consumed - (s.chunk_frames - s.shift)) - h.n_fft / 2;
    if (first_needed > s.samples_dropped) {
        const int64_t k = hop * ((first_needed - s.samples_dropped) / hop);
        if (k >= 1 && static_cast<int64_t>(s.pcm_buffer.size()) >= k) {
            s.pcm_buffer.erase(s.pcm_buffer.begin(), s.pcm_buffer.begin() + k);
            s.samples_dropped += k;
        }
    }
    s.committed_us = s.mel_frames_consumed * 1000000 * hop / h.sample_rate;
    write_update(s, update, added);
    return TRANSCRIBE_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
    auto& s = *static_cast<ParakeetSession*>(session);
    const ParakeetModel* model = feedable_model(session);
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const ParakeetHParams& h = model->hparams;
    const size_t n_entry = s.tdt_tokens.size();
    if (s.buffered) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;

    if (!s.pcm_buffer.empty()) {
        int32_t n_frames = 0;
        const transcribe_status fe = compute_features(s, *model, n_frames);
        if (fe != TRANSCRIBE_OK && fe != TRANSCRIBE_ERR_INVALID_ARGUMENT) return fe;
        if (fe == TRANSCRIBE_OK) {
            const int64_t remaining = s.samples_dropped / h.hop_length + n_frames - s.mel_frames_consumed;
            if (remaining > 0) {
                const transcribe_status st = emit_next_chunk(s, *model, n_frames, static_cast<int32_t>(remaining));
                if (st != TRANSCRIBE_OK) return st;
            }
        }
    }
    if (s.tdt_tokens.size() > n_entry || s.has_result == 0) rebuild_streaming_result_text(s, *model);
    s.committed_us = s.received_us;
    s.stable_words = static_cast<int32_t>(s.words.size());
    s.stable_tokens = static_cast<int32_t>(s.tokens.size());
    s.stable_segments = static_cast<int32_t>(s.segments.size());
    ++s.revision;
    if (update != nullptr) {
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
    static_cast<ParakeetSession*>(session)->pcm_buffer.clear();
}

}  // namespace transcribe::parakeet
