// The canary_qwen run: the front end, the encoder pass, the chat prompt with
// its audio span, the prefill with the frames spliced in, greedy steps on
// the device within the 256-token budget, the transcript and the
// [profile_decode] lines.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/audio_llm/batch.h"
#include "core/audio_llm/context.h"
#include "core/audio_llm/decode.h"
#include "core/batching.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/family.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/canary_qwen/canary_qwen.h"

namespace transcribe::canary_qwen {

// Turns PCM audio into text, one utterance at a time or as a batch. Samples become log-mel
// features, the encoder turns those into projected frames, and the frames stand in for the locator
// ids that build_prompt_ids puts between the fixed prompt segments. Greedy decoding then extends
// the prompt until the end id or the token budget. Encoder passes share the session's compute
// context and scheduler, so they run one after another even in a batch, and each copies its frames
// to host memory before the next graph is built. Only the mel stage and the decoding are batched.
std::vector<int32_t> build_prompt_ids(const CanaryQwenModel& model, int32_t T_audio) {
    std::vector<int32_t> ids = model.prompt_prefix;
    // The clamp keeps a negative count from turning into a huge size_t. With a prefix of 7 ids,
    // 125 frames and a suffix of 5, the prompt has 137 ids and the audio span covers positions 7
    // to 131.
    ids.insert(ids.end(), static_cast<size_t>(std::max(T_audio, 0)), model.hparams.audio_locator_id);
    ids.insert(ids.end(), model.prompt_suffix.begin(), model.prompt_suffix.end());
    return ids;
}

namespace {

constexpr const char* k_oom = " \xE2\x80\x94 out of memory.";
constexpr const char* k_lower = " Lower transcribe_session_params.n_ctx or shorten the audio.";
constexpr size_t k_mib = size_t(1) << 20;

// Lets callers pass optional graph outputs without testing each one first.
void dump_if(const char* name, const ggml_tensor* t, const char* stage) {
    if (t != nullptr) debug::dump_tensor(name, t, stage);
}

// The encoder pass over `mel` (n_frames per mel row): the projected frames
// into `audio`, their count into T_audio, the compute time into *compute_us.
transcribe_status encode(CanaryQwenSession& s, const CanaryQwenModel& model, const std::vector<float>& mel,
                         int32_t n_frames, std::vector<float>& audio, int32_t& T_audio, int64_t* compute_us) {
    const CanaryQwenHParams& h = model.hparams;
    // The graph's tensors are described in this context, so it must be renewed before each build.
    // An earlier graph from the same session must not be used after this point.
    if (!s.new_compute_ctx(32 * k_mib)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen run: ggml_init failed (encoder)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The graph is built for exactly n_frames, so each utterance length gets its own graph and its
    // own allocation.
    const EncoderGraph g = build_encoder_graph(s.compute_ctx, model.weights, h, n_frames, conformer::kFlashKvAuto,
                                               s.enc_use_flash, model.backend_name.c_str());
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!s.ensure_sched(model.plan)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen run: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Drops the scheduler's assignments from the previous graph; allocating the new one on top of
    // them is not valid.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen run: encoder graph allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Inputs can be written only after allocation, because before it the tensors have no storage.
    // The byte count comes from the tensor, so mel must hold at least that much: 128 bins by 1000
    // frames is 128000 floats, or 512000 bytes.
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    const int64_t mel_shape[2] = {h.num_mels, n_frames};
    debug::dump_host_f32("enc.mel.in", mel.data(), static_cast<int64_t>(ggml_nelements(g.mel_in)), mel_shape, 2,
                         "frontend.mel.norm");
    if (g.pos_emb != nullptr) {
        // The table has one row per relative offset from -(T-1) to T-1, which is 2T - 1 rows.
        // Inverting that gives the encoder length: 249 rows mean (249 + 1) / 2 = 125 frames.
        const int32_t T_enc = static_cast<int32_t>((g.pos_emb->ne[1] + 1) / 2);
        // The table is made in host memory owned by the session and then uploaded. A graph without
        // this input skips the whole step.
        build_relpos_emb_host(s.pos_emb, s.pos_freq, h.enc_d_model, T_enc);
        ggml_backend_tensor_set(g.pos_emb, s.pos_emb.data(), 0, ggml_nbytes(g.pos_emb));
        const int64_t pos_shape[2] = {2 * T_enc - 1, h.enc_d_model};
        debug::dump_host_f32("enc.pos_emb", s.pos_emb.data(), static_cast<int64_t>(s.pos_emb.size()), pos_shape, 2,
                             "encoder.pos_emb");
    }
    s.cpu.configure(s.sched, s.n_threads);
    // The clock covers the graph computation alone, not the build, the allocation or the uploads.
    // On failure *compute_us is left untouched, so callers should set it beforehand.
    const int64_t start = steady_now_us();
    if (const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph); status != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen run: encoder compute failed (%d)", static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    *compute_us = steady_now_us() - start;
    // Dumps have to follow the compute, when the tensors hold values. The middle and last block
    // are dumped under the name stored in the tensor, as their index depends on the layer count.
    if (debug::enabled()) {
        dump_if("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
        dump_if("enc.block.0.out", g.block0_out, "encoder.block0");
        if (g.mid_block_out != nullptr) debug::dump_tensor(ggml_get_name(g.mid_block_out), g.mid_block_out, "encoder.block_mid");
        if (g.last_block_out != nullptr) {
            debug::dump_tensor(ggml_get_name(g.last_block_out), g.last_block_out, "encoder.block_last");
        }
        dump_if("enc.final", g.enc_final, "encoder.final");
        dump_if("perception.proj.out", g.output, "perception.proj.out");
    }
    // The output is width by frames, so the second dimension is the frame count that sizes the
    // audio span in the prompt.
    T_audio = static_cast<int32_t>(g.output->ne[1]);
    // Copies the frames out of the backend, since the decoder graphs reuse the session's
    // scheduler. At a width of 2048, 125 frames take 256000 floats.
    audio.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, audio.data(), 0, ggml_nbytes(g.output));
    return TRANSCRIBE_OK;
}

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// The end of the too-long lines: the limit, the need and the advice.
std::string too_long_tail(int32_t limit, int32_t need) {
    char text[256];
    // snprintf cuts off instead of overrunning, and the sentence with two full-length integers
    // stays well within 256 bytes.
    std::snprintf(text, sizeof(text),
                  " leave no room for output within the %d-token context (need %d). Shorten the audio (see "
                  "transcribe_capabilities.max_audio_ms) or split it into segments.",
                  limit, need);
    return text;
}

// Logs how many nodes of each operation the step graph holds. The casts are there because the ggml
// accessors take a non-const graph; nothing is modified.
void log_step_graph_ops(const ggml_cgraph* graph) {
    const int n = ggml_graph_n_nodes(const_cast<ggml_cgraph*>(graph));
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
    std::vector<int> counts(GGML_OP_COUNT, 0);
    for (int i = 0; i < n; ++i) counts[size_t(ggml_graph_node(const_cast<ggml_cgraph*>(graph), i)->op)] += 1;
    int lines = 0;
    // Goes through operations in enum order, not by frequency, and stops after 12 printed lines.
    // The listed counts can therefore add up to less than n_nodes.
    for (int op = 0; op < GGML_OP_COUNT && op <= 96 && lines < 12; ++op) {
        if (counts[size_t(op)] == 0) continue;
        log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)),
                counts[size_t(op)]);
        ++lines;
    }
}

// Writes the timing summary for one run: the prefill, the totals over all steps, then the spread
// per step. It reads times that decode has collected and changes none of them.
void log_decode_profile(const audio_llm::DecodeTimes& d, int T_prompt, int max_n_kv, bool flash) {
    const audio_llm::StepTimes& t = d.steps;
    const int steps = static_cast<int>(t.step_compute_us.size());
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", T_prompt, max_n_kv,
            steps, flash ? 1 : 0);
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", ms(d.prefill_compute_us));
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
            ms(t.tensor_set_us), ms(t.compute_us), ms(t.tensor_get_us));
    // A run that ended on the prefill's own id has no steps. Returning here avoids a division by
    // zero and front() on an empty vector.
    if (steps < 1) return;
    // Sorts a copy, so the recorded step times keep their order.
    std::vector<int64_t> sorted = t.step_compute_us;
    std::sort(sorted.begin(), sorted.end());
    auto pct = [&sorted](double q) {
        // Picks an existing sample by rounding the rank down, with no interpolation. With 10
        // steps, p50 is index floor(4.5) = 4, while p90 (8.1) and p99 (8.91) both land on index 8;
        // only max shows the slowest step.
        const size_t i = static_cast<size_t>(std::floor(q * double(sorted.size() - 1)));
        return ms(sorted[std::min(i, sorted.size() - 1)]);
    };
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
            ms(t.compute_us) / steps, pct(0.5), pct(0.9), pct(0.99), ms(sorted.front()), ms(sorted.back()));
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", ms(t.tensor_set_us) / steps);
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", ms(t.tensor_get_us) / steps);
}

// Prefill and greedy steps after the prefill's first id until the end id,
// the budget or the step window; the step graph is made even when the first
// id ends the run.
transcribe_status decode(CanaryQwenSession& s, const CanaryQwenModel& model, const std::vector<int32_t>& prompt,
                         int32_t T_audio, int32_t need, bool perf, audio_llm::DecodeTimes& times,
                         std::vector<int32_t>& ids) {
    const CanaryQwenHParams& h = model.hparams;
    const int32_t T = static_cast<int32_t>(prompt.size());
    const int32_t prefix_len = static_cast<int32_t>(model.prompt_prefix.size());
    audio_llm::GreedyDecode d;
    // The decode description borrows the prompt and the session's audio by pointer. Both must stay
    // unchanged until greedy_decode returns.
    d.prompt = &prompt;
    d.audio = s.audio.data();
    // The prompt is described as prefix, audio and suffix, and the suffix length is what remains.
    // For 137 ids with a prefix of 7 and 125 frames it is 137 - 7 - 125 = 5. The frames land in
    // the right place only if build_prompt_ids used the same T_audio.
    d.shape = prefill_shape(T, T_audio, prefix_len, T - prefix_len - T_audio, s.dec_use_flash, !debug::enabled());
    d.names = prefill_names();
    d.texts = prefill_texts();
    d.prefill_bytes = 32 * k_mib;
    d.prefill_context = "canary_qwen run: prefill compute context allocation failed \xE2\x80\x94 out of memory.";
    d.prefill_alloc =
        "canary_qwen run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
        "transcribe_session_params.n_ctx or shorten the audio.";
    d.prefill_compute = "canary_qwen run: prefill compute failed (%d)";
    // The step window may not reach past the cache, hence the minimum. run repeats this expression
    // for its profile line, so the two must change together.
    d.n_kv = std::min(audio_llm::kv_span(need), s.kv.n_ctx);
    d.step_bytes = 16 * k_mib;
    d.step_context = "canary_qwen step: compute context allocation failed \xE2\x80\x94 out of memory.";
    d.step_alloc =
        "canary_qwen step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
        "transcribe_session_params.n_ctx or shorten the audio.";
    // The same constant is added to the prompt length to form need, so the room reserved before
    // decoding covers the whole budget.
    d.max_tokens = k_max_new_tokens;
    d.eos_id = h.eos_id;
    d.step_before_stop = true;
    d.step_compute = "canary_qwen run: step compute failed (%d)";
    // The hook is set only when profiling is wanted; otherwise no time goes into counting graph
    // nodes.
    if (perf) d.step_built = [](const audio_llm::StepGraph& step) { log_step_graph_ops(step.io.graph); };
    d.after_step = [T](int position, int32_t, const audio_llm::StepGraph& step) {
        // Dumps the logits of a single fixed step. For a 137-id prompt that is position 144, and a
        // run that ends earlier dumps nothing.
        if (position == T + 7) debug::dump_tensor("dec.logits_raw.gen8", step.logits, "decoder.logits.gen8");
    };
    return audio_llm::greedy_decode(s, decoder_of(model.weights, h), d, ids, &times, "canary_qwen");
}

}  // namespace

// Runs one utterance from samples to published text and stops at the first failing stage.
// run_batch also uses it for each utterance when it takes the serial path, so it must stay
// complete on its own.
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params) {
    if (!audio_llm::run_args_ok(session, pcm, n_samples)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The downcasts rely on run_args_ok having passed, and on the session having been made by this
    // family's init_context.
    auto& s = *static_cast<CanaryQwenSession*>(session);
    const auto& model = *static_cast<const CanaryQwenModel*>(session->model);
    if (model.plan.backends.empty() || !model.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const CanaryQwenHParams& h = model.hparams;
    // The model only transcribes: a translation would come back as a transcript.
    if (transcribe_status st = audio_llm::start_run(s, params, arch.name); st != TRANSCRIBE_OK) return st;
    debug::init();
    // Clears the old result before any stage that can fail, so a failed run does not leave the
    // previous transcript in the session.
    s.clear_result();

    const int64_t mel_start = steady_now_us();
    int32_t n_mels = 0, n_frames = 0;
    if (transcribe_status st =
            model.mel->compute(pcm, static_cast<uint64_t>(n_samples), s.mel, n_mels, n_frames, s.n_threads);
        st != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)",
                transcribe_status_string(st));
        return st;
    }
    // Set only when the front end succeeds; the time of a failed pass is not recorded.
    s.frontend_us = steady_now_us() - mel_start;
    int32_t T_audio = 0;
    if (transcribe_status st = encode(s, model, s.mel, n_frames, s.audio, T_audio, &s.encode_us);
        st != TRANSCRIBE_OK) {
        return st;
    }

    // The prompt can be built only now, because the number of audio ids is the frame count the
    // encoder returned.
    const std::vector<int32_t> prompt = build_prompt_ids(model, T_audio);
    const int32_t T = static_cast<int32_t>(prompt.size());
    const int32_t limit = audio_llm::context_limit(s.n_ctx, h.dec_max_position_embeddings);
    // Room for the full output budget is claimed up front, so decoding cannot run out of context
    // midway. With 137 prompt ids and a budget of 256, need is 393.
    const int32_t need = T + k_max_new_tokens;
    // A limit exactly equal to need is accepted. The test comes after the encoder pass because the
    // prompt length is not known earlier.
    if (limit < need) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen run: input too long \xE2\x80\x94 %d audio + %d prompt tokens%s",
                T_audio, T - T_audio, too_long_tail(limit, need).c_str());
        return TRANSCRIBE_ERR_INPUT_TOO_LONG;
    }
    const int32_t kv_n = audio_llm::kv_target(need, limit);
    // The cache must be ready before decode, which takes its step window from s.kv.n_ctx. The
    // message is a format string, so the order of its four numbers has to match what ensure_run_kv
    // supplies.
    if (transcribe_status st = audio_llm::ensure_run_kv(
            s.kv, model.plan.primary, decoder_shape(h), kv_n, audio_llm::kv_cache_type(s.precision),
            "canary_qwen run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
            "\xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.");
        st != TRANSCRIBE_OK) {
        return st;
    }
    // The decode time starts after the cache is in place. It covers prefill, steps and turning the
    // ids into text, and also the profile lines when those are on.
    const int64_t decode_start = steady_now_us();
    const bool perf = env::flag("TRANSCRIBE_PERF_DEBUG");
    audio_llm::DecodeTimes times;
    std::vector<int32_t> ids;
    if (transcribe_status st = decode(s, model, prompt, T_audio, need, perf, times, ids); st != TRANSCRIBE_OK) {
        return st;
    }
    // Must come before the ids are turned into text. It gets the end id along with the message for
    // output that reached the budget without one.
    audio_llm::finish_ids(s, ids, h.eos_id,
                          "canary_qwen run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation "
                          "budget before end-of-stream; the transcript may be incomplete.");
    if (perf) log_decode_profile(times, T, std::min(audio_llm::kv_span(need), s.kv.n_ctx), s.dec_use_flash);
    const std::string text = model.text_tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
    s.decode_us = steady_now_us() - decode_start;
    return audio_llm::publish_text(s, text, n_samples, h.sample_rate);
}

// ---- batched run ----

namespace {

// Holds what one batch entry gathers on its way from features to prompt. The decode rows later
// point into audio and prompt, so the vector of these must neither be resized nor destroyed until
// decoding is over.
struct Utterance {
    std::vector<float> mel;
    int32_t n_frames = 0;
    std::vector<float> audio;  // projected frames
    int32_t T_audio = 0;
    std::vector<int32_t> prompt;
    int32_t status = TRANSCRIBE_OK;
    // Set only once the encoder has succeeded and the prompt fits the context; only these entries
    // get a row to decode.
    bool valid = false;
};

// Each utterance's log-mel features, one thread each; empty input and a
// failed front end keep their status.
void batch_mel(const CanaryQwenModel& model, int n_threads, const float* const* pcm, const int* n_samples,
               std::vector<Utterance>& u) {
    // Kept apart from item.status so that the loop at the end reports front-end failures and not
    // empty input. Each worker writes only its own element, so no lock is needed.
    std::vector<transcribe_status> failed(u.size(), TRANSCRIBE_OK);
    parallel_for_all(static_cast<int>(u.size()), audio_llm::batch_threads(n_threads), [&](int i) {
        Utterance& item = u[size_t(i)];
        if (pcm[i] == nullptr || n_samples[i] < 1) {
            item.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
            // Bad input is recorded in the entry's status and not in the return value, which is
            // the same for every entry.
            return true;
        }
        int32_t n_mels = 0;
        failed[size_t(i)] =
            model.mel->compute(pcm[i], static_cast<uint64_t>(n_samples[i]), item.mel, n_mels, item.n_frames, 1);
        item.status = failed[size_t(i)];
        return true;
    });
    // Logging waits until the parallel part is over, so the lines come out in utterance order.
    for (size_t i = 0; i < u.size(); ++i) {
        if (failed[i] == TRANSCRIBE_OK) continue;
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen run_batch: utterance %zu: MelFrontend::compute failed (%s)", i,
                transcribe_status_string(failed[i]));
    }
}

// Computes features in parallel, encodes one utterance at a time, then decodes all usable ones
// together. A problem with one utterance goes into its own status and the rest carry on; an abort
// or a failure of a shared resource ends the whole batch.
transcribe_status run_batched(CanaryQwenSession& s, const CanaryQwenModel& model, const float* const* pcm,
                              const int* n_samples, int n) {
    const CanaryQwenHParams& h = model.hparams;
    s.truncated = 0;
    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t mel_start = steady_now_us();
    batch_mel(model, s.n_threads, pcm, n_samples, u);
    const int64_t mel_us = steady_now_us() - mel_start;

    const int32_t limit = audio_llm::context_limit(s.n_ctx, h.dec_max_position_embeddings);
    int64_t encode_us = 0;
    int32_t T = 0, max_audio = 0, n_decoded = 0;
    for (int i = 0; i < n; ++i) {
        Utterance& item = u[size_t(i)];
        // Checked once before each encoder pass. An abort seen here returns before any results are
        // stored.
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        if (item.status != TRANSCRIBE_OK) continue;
        // Starts at 0 because encode writes it only on success, so a failed pass adds nothing to
        // the total.
        int64_t compute_us = 0;
        // A failing encoder pass has logged why; the utterance keeps its status.
        item.status = encode(s, model, item.mel, item.n_frames, item.audio, item.T_audio, &compute_us);
        encode_us += compute_us;
        if (item.status != TRANSCRIBE_OK) continue;
        item.prompt = build_prompt_ids(model, item.T_audio);
        const int32_t length = static_cast<int32_t>(item.prompt.size());
        const int32_t need = length + k_max_new_tokens;
        if (limit < need) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "canary_qwen run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens%s", i,
                    item.T_audio, length - item.T_audio, too_long_tail(limit, need).c_str());
            item.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
            continue;
        }
        item.valid = true;
        // Only usable utterances count towards the shared sizes, so one that is too long does not
        // enlarge the graphs for the others. Prompts of 137 and 212 ids give T = 212.
        T = std::max(T, length);
        max_audio = std::max(max_audio, item.T_audio);
        ++n_decoded;
    }
    std::vector<int32_t> status;
    std::vector<uint8_t> decoded;
    // Taken after the loop, when each status is final. Both ways out below store from these marks.
    audio_llm::batch_marks(u, status, decoded);
    // With nothing to decode, the statuses are still stored and the call itself succeeds. No cache
    // or graph is made for an empty batch.
    if (n_decoded == 0) {
        audio_llm::store_batch_results(s, n, n_samples, h.sample_rate, status, decoded, {}, {}, h.eos_id, {}, {});
        return TRANSCRIBE_OK;
    }

    // One cache length serves all rows, so it is derived from the longest prompt plus the budget:
    // 212 + 256 = 468 in the example above. That sum is within limit, because each usable prompt
    // passed the same test.
    const int32_t n_ctx = audio_llm::kv_target(T + k_max_new_tokens, limit);
    // The cache gets n rows, including those of failed utterances, so that a row index is always
    // the utterance index.
    if (transcribe_status st = audio_llm::ensure_run_batch_kv(s, model.plan.primary, decoder_shape(h), n, n_ctx,
                                                              audio_llm::kv_cache_type(s.precision), "canary_qwen");
        st != TRANSCRIBE_OK) {
        return st;
    }

    audio_llm::BatchedDecode decode{{}, T, n_ctx, h.eos_id, k_max_new_tokens};
    // Every utterance has a row, and those that failed keep an empty default one. This keeps ids
    // and truncation marks lined up with the status list.
    decode.rows.resize(size_t(n));
    const int prefix_len = static_cast<int>(model.prompt_prefix.size());
    for (int i = 0; i < n; ++i) {
        const Utterance& item = u[size_t(i)];
        if (!item.valid) continue;
        // The row borrows the prompt and the frames from u. prefix_len is the position where the
        // audio span begins, the same for all rows because they share one prefix.
        decode.rows[size_t(i)] = {item.prompt.data(), static_cast<int>(item.prompt.size()), item.audio.data(),
                                  prefix_len, item.T_audio};
    }
    // A graph that cannot be built or allocated is 4.
    audio_llm::BatchGraphs graphs;
    graphs.prefill_failures = {"canary_qwen run_batch: compute context allocation failed", TRANSCRIBE_ERR_GGUF_LOAD,
                               "canary_qwen run_batch: batched graph allocation failed", TRANSCRIBE_ERR_GGUF_LOAD};
    graphs.step_failures = graphs.prefill_failures;
    // The graphs are made on demand through these callbacks, which capture locals by reference and
    // so are valid only inside this function. The prefill is sized by the longest prompt and the
    // longest audio.
    graphs.prefill = [&](ggml_context* ctx) {
        return build_prefill_graph_batched(ctx, model.weights, h, s.kv_batched, T, max_audio, n, s.dec_use_flash);
    };
    // The step graph is sized by the cache length n_ctx and not by the prompt length; only its io
    // part is handed on.
    graphs.step = [&](ggml_context* ctx) {
        return build_step_graph_batched(ctx, model.weights, h, s.kv_batched, n_ctx, n, s.dec_use_flash).io;
    };
    audio_llm::BatchedDecodeResult out;
    // A failure here affects all rows at once, so it is returned for the call and no per-utterance
    // results are stored.
    if (transcribe_status st = audio_llm::decode_batch(s, decode, graphs, out, "canary_qwen"); st != TRANSCRIBE_OK) {
        return st;
    }
    // The mel figure is the wall time of the parallel stage, while the encode figure is a sum over
    // the serial passes. n_decoded counts only the utterances that reached decoding.
    const audio_llm::BatchTimes times{mel_us, encode_us, out.loop.time_us, n_decoded};
    audio_llm::store_batch_results(s, n, n_samples, h.sample_rate, status, decoded, out.ids, out.truncated, h.eos_id,
                                   times, audio_llm::decoded_text(model.text_tokenizer));
    return TRANSCRIBE_OK;
}

}  // namespace

// Checks the arguments and the model, then picks the serial or the batched path. Each utterance's
// outcome is kept in the session, so TRANSCRIBE_OK from the batched path does not mean that every
// utterance succeeded.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n,
                            const transcribe_run_params* params) {
    if (!audio_llm::batch_args_ok(session, pcm, n_samples, n)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<CanaryQwenSession*>(session);
    const auto& model = *static_cast<const CanaryQwenModel*>(session->model);
    if (model.plan.backends.empty() || !model.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Refused before the path is chosen, so a translation request fails once for the whole batch
    // and not once per utterance.
    if (transcribe_status st = audio_llm::refuse_translation(params, arch.name, "run_batch"); st != TRANSCRIBE_OK) {
        return st;
    }
    // The serial path hands each utterance to run, with its own prompt, cache check and decode,
    // and skips the shared setup below.
    if (audio_llm::batch_is_serial(s, n)) return audio_llm::run_each(session, pcm, n_samples, n, params, run);
    // The scheduler is made ready once here, so a failure ends the call before any features are
    // computed.
    if (!s.ensure_sched(model.plan)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen run: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return run_batched(s, model, pcm, n_samples, n);
}

}  // namespace transcribe::canary_qwen
