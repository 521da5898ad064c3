/*
 * Runs the encoder on one utterance or on a batch and turns its output into tokens, text and a
 * detected language. Samples go through the model's filterbank, the resulting rows and a few query
 * indices are set as graph inputs, the graph is computed, and the best id per frame is read back
 * and collapsed by greedy CTC. The session keeps the scheduler, the last graph and the host
 * buffers between runs, so a run of the same shape skips the rebuild. Inputs must be set after the
 * graph is allocated and before it is computed. A batch with a bad item falls back to separate
 * single runs.
 */
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/backend.h"
#include "core/batching.h"
#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/sensevoice/sensevoice.h"

namespace transcribe::sensevoice {

namespace {

// 8 MiB for tensor and graph descriptions only. The context is opened with no_alloc, so tensor
// data is allocated by the scheduler and long audio does not need this raised.
constexpr size_t k_compute_ctx_bytes = 0x800000;
constexpr int k_graph_nodes = 8192;
// The same limit appears as caps.max_audio_ms in load_model and as the literal 30 in the warnings
// below, so change them together.
constexpr int32_t k_window_ms = 30000;
// Codes that may be reported as a detected language. "nospeech" can be requested but is not in
// this list, so it is not reported as one.
const char* const k_languages[] = {"zh", "en", "yue", "ja", "ko"};

// A steady clock does not jump when the system time is changed, so the differences taken from it
// cannot be negative.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool is_auto(const char* language) {
    return language == nullptr || *language == '\0' || std::strcmp(language, "auto") == 0;
}

void warn_long_audio(int64_t audio_ms, int item) {
    // Exactly 30000 ms passes silently. Longer audio is only warned about; the run goes on.
    if (audio_ms <= k_window_ms) return;
    const double seconds = static_cast<double>(audio_ms) / 1000.0;
    // A negative item marks a single run, where there is no utterance number to print.
    if (item < 0) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may "
                "degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. with VAD). "
                "See transcribe_capabilities.max_audio_ms.",
                seconds, 30, 30);
    } else {
        log_msg(TRANSCRIBE_LOG_WARN,
                "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was trained on; "
                "accuracy may degrade and memory use grows quadratically. Split long audio into <=%d s segments "
                "(e.g. with VAD). See transcribe_capabilities.max_audio_ms.",
                item, seconds, 30, 30);
    }
}

int64_t duration_ms(const SenseVoiceHParams& h, int n_samples) {
    // Widened before the multiplication, since a 32-bit product would overflow beyond about 2.1
    // million samples. The division truncates: at 16000 Hz, 480000 samples give 30000 ms, and so
    // do 480015.
    return h.sample_rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / h.sample_rate : 0;
}

// Whether the model and session can run at all.
bool runnable(const transcribe_session* session) {
    // The entry points call this before they dereference the session. The cast below assumes that
    // the session was created for a model of this family.
    if (session == nullptr || session->model == nullptr) return false;
    const auto* model = static_cast<const SenseVoiceModel*>(session->model);
    return !model->plan.backends.empty() && model->fbank != nullptr;
}

int32_t textnorm_row(const SenseVoiceHParams& h, const transcribe_run_params* params) {
    // Null params and any setting other than ON select the woitn row, so itn has to be requested
    // explicitly.
    return params != nullptr && params->itn == TRANSCRIBE_OPTION_ON ? h.withitn : h.woitn;
}

const char* requested_language(const transcribe_run_params* params) {
    return params != nullptr ? params->language : nullptr;
}

// Computes the graph, timed into `encode_us`.
ggml_status compute_graph(SenseVoiceSession& s, const SenseVoiceEncoderGraph& g, int64_t& encode_us) {
    // Done before the clock starts, so thread setup is not counted as encoding time.
    s.cpu.configure(s.sched, s.n_threads);
    const int64_t start = now_us();
    const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph);
    encode_us = now_us() - start;
    return status;
}

// Reads the per-frame best of all sequences, and the full log-probabilities
// when the graph has them.
void read_outputs(SenseVoiceSession& s, const SenseVoiceEncoderGraph& g) {
    // Sized from the graph's tensor, so the same code serves one sequence and a batch; for a batch
    // the sequences follow one another.
    s.frame_best.resize(static_cast<size_t>(ggml_nelements(g.frame_best)));
    ggml_backend_tensor_get(g.frame_best, s.frame_best.data(), 0, s.frame_best.size() * sizeof(float));
    // Without full output, s.log_probs keeps its earlier contents, so check the flag before
    // reading it.
    if (!g.full_log_probs) return;
    s.log_probs.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
}

// Builds the encoder over `T` rows of `B` sequences in a fresh compute context
// and allocates it on the session's scheduler; the previous run's graph, still
// allocated, serves again when its shape is the same (every input is set anew
// by each run).
transcribe_status prepare_graph(SenseVoiceSession& s, const SenseVoiceModel& model, int T, int B, bool masked,
                                SenseVoiceEncoderGraph& g) {
    SenseVoiceGraphKey key;
    // The debug state is part of the key because it changes what the graph outputs. Switching it
    // between runs of equal length must force a rebuild.
    key.T = T, key.B = B, key.masked = masked, key.full_log_probs = debug::enabled();
    // T > 0 tells a real key from the default one, which means that no graph is held. After a run
    // with 100 rows, another unmasked single run with 100 rows reuses the graph, while one with
    // 101 rows rebuilds it.
    if (s.built_key.T > 0 && s.built_key == key && s.graph.graph != nullptr) {
        g = s.graph;
        return TRANSCRIBE_OK;
    }
    // Forget the old graph before freeing the context its tensors live in. If a later step fails,
    // the empty key makes the next run rebuild and not pick up dangling pointers.
    s.built_key = SenseVoiceGraphKey();
    s.graph = SenseVoiceEncoderGraph();
    if (s.ctx_compute != nullptr) {
        ggml_free(s.ctx_compute);
        s.ctx_compute = nullptr;
    }
    ggml_init_params params = {k_compute_ctx_bytes, nullptr, /*no_alloc=*/true};
    s.ctx_compute = ggml_init(params);
    if (s.ctx_compute == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "sensevoice run: compute context allocation failed \xE2\x80\x94 out of memory. Split long audio into "
                "shorter segments (see transcribe_capabilities.max_audio_ms).");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    g = build_encoder_graph(s.ctx_compute, model.weights, model.hparams, T, B, masked);
    if (g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Created on first need and kept for later graphs. Passing null for the buffer types selects
    // each backend's default.
    if (s.sched == nullptr) {
        std::vector<ggml_backend_t> backends = s.cpu.backends(model.plan.backends);
        s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), k_graph_nodes,
                                         false, true);
        if (s.sched == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "sensevoice run: scheduler allocation failed \xE2\x80\x94 out of memory. Split long audio into "
                    "shorter segments (see transcribe_capabilities.max_audio_ms).");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    // Releases the previous graph's allocation, which has to happen before the scheduler can
    // allocate another.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "sensevoice run: encoder graph allocation failed \xE2\x80\x94 out of memory. Split long audio into "
                "shorter segments (see transcribe_capabilities.max_audio_ms).");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Recorded only once allocation has succeeded, so a stored key always describes a graph that
    // can be computed.
    s.graph = g;
    s.built_key = key;
    return TRANSCRIBE_OK;
}

// The language and text normalisation rows come from the one params struct, so all utterances of a
// batch share them. The calls copy the values, so the locals may go out of scope before the
// compute.
void set_query_inputs(const SenseVoiceEncoderGraph& g, const SenseVoiceHParams& h,
                      const transcribe_run_params* params) {
    const int32_t lid = resolve_lid_idx(h, requested_language(params));
    const int32_t event_emo[2] = {1, 2};
    const int32_t textnorm = textnorm_row(h, params);
    ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof(lid));
    ggml_backend_tensor_set(g.event_emo_idx, event_emo, 0, sizeof(event_emo));
    ggml_backend_tensor_set(g.textnorm_idx, &textnorm, 0, sizeof(textnorm));
}

void dump_taps(const SenseVoiceEncoderGraph& g) {
    if (!debug::enabled()) return;
    for (const SenseVoiceTap& t : g.taps) debug::dump_tensor(ggml_get_name(t.tensor), t.tensor, t.stage);
}

// Detected language from the first emitted id, when it is a language tag.
std::string detect_language(const Tokenizer& tokenizer, int32_t first) {
    // An ordinary word as the first token means that no language was detected, and the result is
    // an empty string.
    if (!tokenizer.is_control(first)) return {};
    std::string text = tokenizer.decode(&first, 1);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    // A tag needs at least five characters: two on each side and one between. The length test also
    // keeps the size() - 4 below from wrapping round. "<|zh|>" has six characters and yields "zh".
    if (text.size() < 5 || text.compare(0, 2, "<|") != 0 || text.compare(text.size() - 2, 2, "|>") != 0) return {};
    const std::string tag = text.substr(2, text.size() - 4);
    // Other control tokens can have the same "<|...|>" form, so the inner text counts only if it
    // is a known code.
    for (const char* code : k_languages) {
        if (tag == code) return tag;
    }
    return {};
}

}  // namespace

// Greedy CTC over the frames and the session's result; records decode_us.
void decode_and_populate(SenseVoiceSession& s, const SenseVoiceModel& model, const transcribe_run_params* params,
                         const float* frame_best, int n_frames, int n_vocab, const char* language, int n_samples) {
    const int64_t start = now_us();
    // The ids are kept in the session and still include control tokens; these are filtered later,
    // for the text only.
    greedy_ctc_best(frame_best, n_frames, n_vocab, s.ids);
    // If all frames are blank, no token, segment or text is added and has_result is not set here,
    // but the decode time is still recorded.
    if (!s.ids.empty()) {
        const Tokenizer& tokenizer = model.text_tokenizer;
        // Detection is used only when the caller left the language open; a named language is not
        // overwritten by what the model emitted.
        if (is_auto(language)) s.language = detect_language(tokenizer, s.ids.front());
        for (int32_t id : s.ids) {
            transcribe_session::TokenEntry token;
            token.id = id;
            token.text = tokenizer.decode(&id, 1);
            s.tokens.push_back(std::move(token));
        }
        std::vector<int32_t> text_ids;
        const bool keep_specials = params != nullptr && params->keep_specials != 0;
        // The token list above keeps control tokens in all cases, so segment.n_tokens can be
        // larger than the number of tokens visible in the text.
        for (int32_t id : s.ids) {
            if (keep_specials || !tokenizer.is_control(id)) text_ids.push_back(id);
        }
        // Decoded as one sequence and not joined from the single token texts, so the tokenizer
        // sees neighbouring ids together. The leading space is then dropped.
        std::string text = tokenizer.decode(text_ids.data(), static_cast<int32_t>(text_ids.size()));
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);

        transcribe_session::SegmentEntry segment;
        segment.text = text;
        // One segment spans the whole input, since no timestamps are produced. The end is rounded
        // to the nearest millisecond: 16008 samples at 16000 Hz are 1000.5 ms and give 1001.
        segment.t1_ms = std::llround(static_cast<double>(n_samples) * 1000.0 / model.hparams.sample_rate);
        segment.n_tokens = static_cast<int32_t>(s.tokens.size());
        s.segments.push_back(std::move(segment));
        s.text = std::move(text);
        s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
        s.has_result = 1;
    }
    s.decode_us = now_us() - start;
}

transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params) {
    // Arguments are checked before the casts below and before the old result is cleared, so a
    // rejected call leaves the session as it was.
    if (pcm == nullptr || n_samples <= 0 || !runnable(session)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<SenseVoiceSession*>(session);
    const auto& model = *static_cast<const SenseVoiceModel*>(session->model);
    const SenseVoiceHParams& h = model.hparams;
    // An abort is looked for here, after the frontend and after the compute; this code does not
    // test for it inside those steps.
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    // Cleared before any work, so a later failure cannot leave the previous transcript looking
    // like the new one.
    s.clear_result();
    s.frontend_us = s.encode_us = s.decode_us = 0;
    warn_long_audio(duration_ms(h, n_samples), -1);

    int64_t start = now_us();
    const int T = model.fbank->compute(pcm, static_cast<uint64_t>(n_samples), s.features);
    s.frontend_us = now_us() - start;
    // The frontend gives no rows when the audio is too short to fill a frame. That is reported as
    // a bad argument, because the input and not the model is the cause.
    if (T <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=%d \xE2\x86\x92 T_lfr=0)",
                n_samples);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }

    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    SenseVoiceEncoderGraph g;
    if (transcribe_status status = prepare_graph(s, model, T, 1, false, g); status != TRANSCRIBE_OK) return status;
    // The graph was built for exactly T rows, the count the frontend has just returned, so the
    // feature buffer and the input tensor agree in size.
    ggml_backend_tensor_set(g.input, s.features.data(), 0, s.features.size() * sizeof(float));
    set_query_inputs(g, h, params);
    // The encoder works on the query frames plus the audio rows, so the position table and the
    // decoded frame count both use T4 and not T.
    const int T4 = T + k_query_frames;
    sanm::build_sinusoidal_pe(s.pe, h.d_input, T4);
    // Looking the tensor up by name confirms that the graph really uses it. A tensor outside the
    // graph would not have been allocated and could not be written.
    if (g.pe_in == nullptr || ggml_graph_get_tensor(g.graph, "pe.in") == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice run: pe.in not found in graph");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(g.pe_in, s.pe.data(), 0, s.pe.size() * sizeof(float));
    debug::dump_tensor("frontend.in", g.input, "frontend.in");

    const ggml_status compute = compute_graph(s, g, s.encode_us);
    if (compute != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice run: graph compute failed (%d)", static_cast<int>(compute));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // An abort during the compute discards the output: the run returns before anything is decoded.
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    dump_taps(g);
    read_outputs(s, g);
    decode_and_populate(s, model, params, s.frame_best.data(), T4, h.n_vocab, requested_language(params), n_samples);
    return TRANSCRIBE_OK;
}

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n_items,
                            const transcribe_run_params* params) {
    if (pcm == nullptr || n_samples == nullptr || n_items <= 0 || !runnable(session)) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    auto& s = *static_cast<SenseVoiceSession*>(session);
    const auto& model = *static_cast<const SenseVoiceModel*>(session->model);
    const SenseVoiceHParams& h = model.hparams;
    debug::init();

    std::vector<std::vector<float>> features(static_cast<size_t>(n_items));
    std::vector<int32_t> rows(static_cast<size_t>(n_items), 0);
    int64_t start = now_us();
    // Each worker writes only the entries of its own index, and both vectors were sized
    // beforehand, so no lock is needed. A null, empty or too short item returns false and sends
    // the whole batch down the fallback path.
    const bool features_ok = parallel_for_all(n_items, default_n_threads(s.n_threads), [&](int i) {
        if (pcm[i] == nullptr || n_samples[i] <= 0) return false;
        rows[static_cast<size_t>(i)] =
            model.fbank->compute(pcm[i], static_cast<uint64_t>(n_samples[i]), features[static_cast<size_t>(i)]);
        return rows[static_cast<size_t>(i)] > 0;
    });
    const int64_t frontend_us = now_us() - start;

    // A single unusable item should not cost the others their result, so the packed graph is given
    // up and the features are computed again inside run.
    if (!features_ok) {
        // One run per utterance, each result stored with its own status.
        for (int i = 0; i < n_items; ++i) {
            if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
            if (pcm[i] != nullptr && n_samples[i] > 0) {
                const transcribe_status status = run(session, pcm[i], n_samples[i], params);
                // Captured straight after each run, because the next run clears the session's
                // result.
                s.results.push_back(s.capture_result(status));
            } else {
                transcribe_session::ResultSet empty;
                empty.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
                s.results.push_back(std::move(empty));
            }
        }
        // OK here means that each item has an entry in results, in input order. Whether an item
        // succeeded is told by its own status.
        return TRANSCRIBE_OK;
    }

    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    int T_max = 0;
    for (int32_t r : rows) T_max = std::max(T_max, static_cast<int>(r));
    bool masked = false;
    for (int i = 0; i < n_items; ++i) {
        // Masks are needed only when the lengths differ. Rows of 50 and 80 give T_max 80 and a
        // masked graph; two items of 80 use the plain one.
        masked = masked || rows[static_cast<size_t>(i)] < T_max;
        warn_long_audio(duration_ms(h, n_samples[i]), i);
    }

    SenseVoiceEncoderGraph g;
    if (transcribe_status status = prepare_graph(s, model, T_max, n_items, masked, g); status != TRANSCRIBE_OK) {
        return status;
    }
    // Rows of each utterance, zero-padded to T_max.
    std::vector<float> packed(static_cast<size_t>(n_items) * static_cast<size_t>(T_max) *
                                  static_cast<size_t>(h.d_input),
                              0.0f);
    for (int i = 0; i < n_items; ++i) {
        const std::vector<float>& f = features[static_cast<size_t>(i)];
        // Utterance i starts at i * T_max * d_input whatever its own length. With T_max 80 and
        // d_input 560, the second one starts at 44800, and a 50-row first one leaves 30 zero rows
        // before it. The cast makes the product wider than int on 64-bit platforms.
        std::copy(f.begin(), f.end(),
                  packed.begin() + static_cast<ptrdiff_t>(i) * T_max * h.d_input);
    }
    ggml_backend_tensor_set(g.input, packed.data(), 0, packed.size() * sizeof(float));
    set_query_inputs(g, h, params);
    const int T4 = T_max + k_query_frames;
    if (g.pe_in == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    sanm::build_sinusoidal_pe(s.pe, h.d_input, T4);
    ggml_backend_tensor_set(g.pe_in, s.pe.data(), 0, s.pe.size() * sizeof(float));
    // Present only in a masked graph. Zero padding alone is not enough, since attention and
    // convolution would still mix padded rows into the shorter utterances.
    if (g.attn_pad_mask != nullptr) {
        std::vector<int32_t> lengths(static_cast<size_t>(n_items));
        // The query frames count as valid for each utterance, so they are added to its length,
        // just as T4 adds them to T_max.
        for (int i = 0; i < n_items; ++i) lengths[static_cast<size_t>(i)] = rows[static_cast<size_t>(i)] + k_query_frames;
        fill_keypad_mask(g.attn_pad_mask, lengths, T4, n_items);
        fill_valid_frame_mask(g.conv_pad_mask, lengths, T4, n_items);
    }

    // Covers the whole batch, as does frontend_us; both are handed to decode_batch_slices and not
    // stored in the session here.
    int64_t encode_us = 0;
    const ggml_status compute = compute_graph(s, g, encode_us);
    if (compute != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice run_batch: graph compute failed (%d)", static_cast<int>(compute));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    dump_taps(g);
    read_outputs(s, g);
    // Slices are spaced by the padded length T4, not by the utterance's own frame count.
    const size_t stride = static_cast<size_t>(T4) * k_frame_best_width;
    const size_t log_prob_stride = static_cast<size_t>(T4) * static_cast<size_t>(h.n_vocab);
    return decode_batch_slices(s, n_items, s.frame_best.data(), stride, encode_us, frontend_us,
                               [&](int i, const float* slice) {
                                   // Decoding stops at the utterance's own frames, so whatever the
                                   // encoder produced for padding never reaches the text.
                                   const int frames = rows[static_cast<size_t>(i)] + k_query_frames;
                                   if (g.full_log_probs) {
                                       const int64_t shape[2] = {frames, h.n_vocab};
                                       // The utterance number in the name keeps the dumps of one
                                       // batch apart, and the shape leaves out the padded frames.
                                       const std::string name = "ctc.log_probs.b" + std::to_string(i);
                                       debug::dump_host_f32(name.c_str(),
                                                            s.log_probs.data() + log_prob_stride * static_cast<size_t>(i),
                                                            static_cast<int64_t>(frames) * h.n_vocab, shape, 2,
                                                            "ctc.log_probs");
                                   }
                                   decode_and_populate(s, model, params, slice, frames, h.n_vocab,
                                                       requested_language(params), n_samples[i]);
                                   return TRANSCRIBE_OK;
                               });
}

}  // namespace transcribe::sensevoice
