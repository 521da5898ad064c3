// The funasr_nano run: the Kaldi front end, the encoder and adaptor passes,
// the ChatML prompt with its audio positions, the prefill with the adaptor
// rows spliced in, greedy steps on the device and the transcript.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/audio_llm/batch.h"
#include "core/audio_llm/context.h"
#include "core/audio_llm/decode.h"
#include "core/batching.h"
#include "core/debug.h"
#include "core/family.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/funasr_nano/funasr_nano.h"

namespace transcribe::funasr_nano {

namespace {

// encode_with_chat_specials searches for these two markers and uses their lengths to step over
// them. The spelling must match the markers embedded in k_system_prefix and k_assistant_suffix, or
// those would be tokenized as ordinary text.
constexpr const char* k_im_start = "<|im_start|>";
constexpr const char* k_im_end = "<|im_end|>";
// Ends inside an open user turn. The instruction and the audio positions follow it, and
// k_assistant_suffix closes the turn and opens the answer.
constexpr const char* k_system_prefix =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
constexpr const char* k_assistant_suffix = "<|im_end|>\n<|im_start|>assistant\n";
// "语音转写成" + language, or "语音转写" without one.
constexpr const char* k_head_with_language = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xE6\x88\x90";
constexpr const char* k_head = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99";
// "，不进行文本规整": do not normalise the text.
constexpr const char* k_no_itn =
    "\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87\xE6\x9C\xAC\xE8\xA7\x84\xE6\x95\xB4";
constexpr const char* k_colon = "\xEF\xBC\x9A";  // full-width colon

constexpr const char* k_oom = " \xE2\x80\x94 out of memory.";
constexpr const char* k_oom_hint = " Lower transcribe_session_params.n_ctx or shorten the audio.";
constexpr size_t k_mib = size_t(1) << 20;

constexpr const char* k_no_context = "funasr_nano run: compute context allocation failed \xE2\x80\x94 out of memory.";

// Replaces the session's compute context by one of `bytes` (descriptions only).
bool new_compute_ctx(FunAsrNanoSession& s, size_t bytes) {
    // Tensors described in the previous context are gone after this call, so anything still needed
    // from an earlier graph has to be copied to host memory first.
    if (s.new_compute_ctx(bytes)) return true;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", k_no_context);
    return false;
}

using audio_llm::dump_taps;

// Resets the scheduler and allocates `graph`; false when it does not fit.
bool allocate(FunAsrNanoSession& s, ggml_cgraph* graph) {
    // The scheduler holds one graph's allocation at a time. The reset releases the previous one,
    // after which the tensors of that graph must not be read or written.
    ggml_backend_sched_reset(s.sched);
    return ggml_backend_sched_alloc_graph(s.sched, graph);
}

// `what` names the graph in the log. Every ggml failure maps to the same status, so the logged
// ggml code is what tells one failure from another.
transcribe_status compute(FunAsrNanoSession& s, ggml_cgraph* graph, const char* what) {
    s.cpu.configure(s.sched, s.n_threads);
    const ggml_status status = ggml_backend_sched_graph_compute(s.sched, graph);
    if (status == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano run: %s graph compute failed (%d)", what, static_cast<int>(status));
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

// Encoder and adaptor over T feature rows into s.adaptor_out; the encoder
// compute time into s.encode_us, the adaptor's into *adaptor_us when given.
transcribe_status encode(FunAsrNanoSession& s, const FunAsrNanoModel& model, const std::vector<float>& features, int T,
                         int64_t* adaptor_us = nullptr) {
    // Runs two graphs one after the other, each with its own context and allocation, and hands the
    // encoder output over through s.enc_out on the host. It overwrites s.pe, s.enc_out,
    // s.adaptor_out and s.encode_us, so a caller that encodes several utterances must copy what it
    // wants to keep between calls.
    const FunAsrNanoHParams& h = model.hparams;
    if (!new_compute_ctx(s, 32 * k_mib)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const EncoderGraph enc = build_encoder_graph(s.compute_ctx, model.weights, h, T);
    if (enc.graph == nullptr || enc.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The single run has no other place that creates the scheduler, so this must precede the first
    // allocate, which resets s.sched.
    if (!s.ensure_sched(model.plan)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano run: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!allocate(s, enc.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano run: encoder graph allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Inputs can be filled only after allocation, because the tensors have no memory before it.
    // The copy reads T rows of enc_d_input floats, so `features` must hold at least that many.
    ggml_backend_tensor_set(enc.features, features.data(), 0, size_t(h.enc_d_input) * size_t(T) * sizeof(float));
    // The table depends on T and is therefore built for the length of this utterance.
    sanm::build_sinusoidal_pe(s.pe, h.enc_d_input, T);
    ggml_backend_tensor_set(enc.pe, s.pe.data(), 0, s.pe.size() * sizeof(float));
    // The clock covers the graph compute alone, without the uploads before it or the read-back
    // after it.
    const int64_t start = steady_now_us();
    if (transcribe_status st = compute(s, enc.graph, "encoder"); st != TRANSCRIBE_OK) return st;
    s.encode_us = steady_now_us() - start;
    dump_taps(enc.taps);
    // Read back now: the adaptor's new context and the scheduler reset below invalidate
    // enc.output.
    s.enc_out.resize(size_t(h.enc_d_model) * size_t(T));
    ggml_backend_tensor_get(enc.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));

    if (!new_compute_ctx(s, 8 * k_mib)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const AdaptorGraph ad = build_adaptor_graph(s.compute_ctx, model.weights, h, T);
    if (ad.graph == nullptr || ad.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!allocate(s, ad.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano run: adaptor graph allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(ad.input, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    const int64_t adaptor_start = steady_now_us();
    if (transcribe_status st = compute(s, ad.graph, "adaptor"); st != TRANSCRIBE_OK) return st;
    // The single run passes no pointer, so its encode_us holds encoder time only, while the batch
    // adds both parts.
    if (adaptor_us != nullptr) *adaptor_us = steady_now_us() - adaptor_start;
    dump_taps(ad.taps);
    // All T rows are kept here. How many of them the prompt really uses is settled later by
    // compute_fake_token_len.
    s.adaptor_out.resize(size_t(h.adaptor_llm_dim) * size_t(T));
    ggml_backend_tensor_get(ad.output, s.adaptor_out.data(), 0, s.adaptor_out.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Prefill and greedy steps; the generated ids (at least one) into `ids`.
transcribe_status decode(FunAsrNanoSession& s, const FunAsrNanoModel& model, const std::vector<int32_t>& prompt,
                         int32_t audio_offset, int32_t n_audio, int32_t span, std::vector<int32_t>& ids) {
    // Fills one GreedyDecode description and leaves the loop to audio_llm::greedy_decode. `prompt`
    // must already contain the n_audio placeholders at audio_offset, and s.adaptor_out must still
    // hold the rows of this utterance.
    const FunAsrNanoHParams& h = model.hparams;
    const int P = static_cast<int>(prompt.size());
    audio_llm::GreedyDecode d;
    d.prompt = &prompt;
    // Like d.prompt, this is a borrowed pointer: neither buffer may be resized or refilled before
    // greedy_decode returns.
    d.audio = s.adaptor_out.data();
    // The prompt is described as text, audio, text. With P = 60, audio_offset = 20 and n_audio =
    // 30, the part after the audio is 60 - 20 - 30 = 10 tokens.
    d.shape = prefill_shape(P, n_audio, audio_offset, P - audio_offset - n_audio, s.dec_use_flash, !debug::enabled());
    d.names = prefill_names();
    d.texts = prefill_texts();
    d.prefill_bytes = 16 * k_mib;
    d.prefill_context = k_no_context;
    d.prefill_alloc =
        "funasr_nano run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
        "transcribe_session_params.n_ctx or shorten the audio.";
    d.prefill_compute = "funasr_nano run: prefill graph compute failed (%d)";
    // run caps the cache it requests at the context limit, so span can be larger than the cache.
    // The smaller value keeps the steps inside the cells that exist.
    d.n_kv = std::min(span, s.kv.n_ctx);
    d.step_bytes = 8 * k_mib;
    d.step_context = k_no_context;
    d.step_alloc =
        "funasr_nano step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
        "transcribe_session_params.n_ctx or shorten the audio.";
    d.max_tokens = k_max_new_tokens;
    d.eos_id = h.eos_token_id;
    // Dumping: the eighth step's logits, unless it ended the run.
    const int32_t eos = h.eos_token_id;
    // Position P belongs to the first step, so P + 7 is the eighth: for a 100-token prompt that is
    // position 107. P and eos are captured by value, so the callback does not depend on these
    // locals.
    d.after_step = [P, eos](int position, int32_t next, const audio_llm::StepGraph& step) {
        if (position == P + 7 && next != eos) {
            debug::dump_tensor("dec.logits_raw.gen8", step.logits, "decoder.logits.gen8");
        }
    };
    audio_llm::DecodeTimes times;
    // Cleared first, then assigned whatever the status, so a failed decode never leaves the step
    // timings of an earlier run behind.
    s.steps = {};
    const transcribe_status st = audio_llm::greedy_decode(s, decoder_of(model.weights, h), d, ids, &times, "funasr_nano");
    s.steps = times.steps;
    return st;
}

}  // namespace

// Rounds T / 8 up in low-frame-rate mode: T = 8 gives 7 / 8 + 1 = 1 and T = 9 gives 8 / 8 + 1 = 2.
// T must be at least 1, since 0 would also give 1; both callers drop empty features beforehand.
// For such T the result never exceeds T, so that many adaptor rows exist.
int32_t compute_fake_token_len(int32_t T, bool use_low_frame_rate) {
    return use_low_frame_rate ? (T - 1) / 8 + 1 : T;
}

// Walks the text from left to right, tokenizing the stretches between markers and inserting the
// chat ids for the markers themselves. The assistant suffix becomes im_end_id, the tokens of a
// newline, im_start_id, then the tokens of "assistant" and a newline. Ids are appended, not
// replaced, and those added before a failure stay in the vector.
transcribe_status encode_with_chat_specials(const Tokenizer& tok, const ChatTokens& chat, const std::string& text,
                                            std::vector<int32_t>& ids) {
    std::vector<int32_t> piece;
    auto encode_plain = [&](size_t from, size_t to) -> transcribe_status {
        // Text that begins with a marker, or has two side by side, yields an empty stretch, which
        // is skipped without calling the tokenizer.
        if (to <= from) return TRANSCRIBE_OK;
        if (transcribe_status s = tok.encode(text.substr(from, to - from), piece); s != TRANSCRIBE_OK) return s;
        ids.insert(ids.end(), piece.begin(), piece.end());
        return TRANSCRIBE_OK;
    };
    const size_t start_len = std::strlen(k_im_start), end_len = std::strlen(k_im_end);
    size_t cursor = 0;
    while (cursor < text.size()) {
        const size_t start = text.find(k_im_start, cursor), end = text.find(k_im_end, cursor);
        if (start == std::string::npos && end == std::string::npos) return encode_plain(cursor, text.size());
        // npos is the largest size_t, so the comparison also holds when one marker is absent: a
        // missing start never compares as smaller than a found end.
        const bool is_start = start < end;
        const size_t at = is_start ? start : end;
        if (transcribe_status s = encode_plain(cursor, at); s != TRANSCRIBE_OK) return s;
        ids.push_back(is_start ? chat.im_start_id : chat.im_end_id);
        // Each pass moves the cursor past a whole marker, which guarantees that the loop ends.
        cursor = at + (is_start ? start_len : end_len);
    }
    return TRANSCRIBE_OK;
}

// Lays out system prefix, instruction, colon, n_audio placeholders and assistant suffix, in that
// order. The two text parts are encoded separately, so no token can span the audio. `ids` is
// replaced, and audio_offset may be null.
transcribe_status build_funasr_nano_prompt(const Tokenizer& tok, const ChatTokens& chat, const char* language,
                                           bool itn, int32_t n_audio, std::vector<int32_t>& ids,
                                           int32_t* audio_offset) {
    ids.clear();
    if (audio_offset != nullptr) *audio_offset = 0;
    std::string text = k_system_prefix;
    // A null and an empty language mean the same: the instruction then names no language.
    if (language != nullptr && language[0] != '\0') {
        text += k_head_with_language;
        text += language;
    } else {
        text += k_head;
    }
    if (!itn) text += k_no_itn;
    text += k_colon;
    if (transcribe_status s = encode_with_chat_specials(tok, chat, text, ids); s != TRANSCRIBE_OK) return s;
    // Taken before the placeholders go in, so it is the index of the first audio position.
    if (audio_offset != nullptr) *audio_offset = static_cast<int32_t>(ids.size());
    // The zeros only reserve positions that the prefill fills with adaptor rows. Their count must
    // equal the number of rows handed to the decoder. A negative n_audio adds none.
    ids.insert(ids.end(), static_cast<size_t>(std::max(n_audio, 0)), 0);
    return encode_with_chat_specials(tok, chat, k_assistant_suffix, ids);
}

// The stages pass their data through the session: s.features feeds encode, and encode leaves
// s.adaptor_out for decode. The first failing stage returns its status, and text is published only
// at the end.
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params) {
    if (!audio_llm::run_args_ok(session, pcm, n_samples)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<FunAsrNanoSession*>(session);
    const auto& model = *static_cast<const FunAsrNanoModel*>(session->model);
    if (model.plan.backends.empty() || !model.fbank) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const FunAsrNanoHParams& h = model.hparams;
    // The model only transcribes: a translation would come back as a transcript.
    if (transcribe_status st = audio_llm::start_run(s, params, arch.name); st != TRANSCRIBE_OK) return st;
    debug::init();
    s.clear_result();

    const int64_t fe_start = steady_now_us();
    const int T = model.fbank->compute(pcm, static_cast<uint64_t>(n_samples), s.features);
    s.frontend_us = steady_now_us() - fe_start;
    // Must stop here: with T = 0, compute_fake_token_len could still report one audio token
    // without a row behind it.
    if (T == 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const int64_t shape[2] = {T, h.enc_d_input};
    debug::dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), static_cast<int64_t>(s.features.size()),
                         shape, 2, "frontend.lfr.cmvn");
    if (transcribe_status st = encode(s, model, s.features, T); st != TRANSCRIBE_OK) return st;

    const int32_t n_audio = compute_fake_token_len(T, h.adaptor_use_low_frame_rate);
    const char* language = params != nullptr ? params->language : nullptr;
    // Only the value 2 turns this on. Null params or another value put the "do not normalise"
    // clause into the prompt.
    const bool itn = params != nullptr && params->itn == 2;
    std::vector<int32_t> prompt;
    int32_t audio_offset = 0;
    if (transcribe_status st =
            build_funasr_nano_prompt(model.text_tokenizer, model.chat, language, itn, n_audio, prompt, &audio_offset);
        st != TRANSCRIBE_OK) {
        return st;
    }
    const int P = static_cast<int>(prompt.size());
    const int32_t limit = audio_llm::context_limit(s.n_ctx, h.dec_max_position_embeddings);
    // Reserves the full generation budget up front, however short the transcript turns out. A
    // prompt is accepted up to and including P = limit - k_max_new_tokens. The sum is 64-bit so
    // that it cannot overflow before the check.
    const int64_t need = int64_t(P) + k_max_new_tokens;
    if (need > limit) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "funasr_nano run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                "within the %d-token context (need %lld). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
                "or split it into segments.",
                n_audio, P - n_audio, limit, static_cast<long long>(need));
        return TRANSCRIBE_ERR_INPUT_TOO_LONG;
    }
    // The narrowing cast is harmless because need has just been checked against the 32-bit limit.
    const int32_t span = audio_llm::kv_span(static_cast<int32_t>(need));
    if (transcribe_status st = audio_llm::ensure_run_kv(
            s.kv, model.plan.primary, decoder_shape(h), std::min(span, limit), audio_llm::kv_cache_type(s.precision),
            "funasr_nano run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
            "\xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.");
        st != TRANSCRIBE_OK) {
        return st;
    }

    // This interval runs until the text has been detokenized, so decode_us covers more than the
    // graph steps.
    const int64_t dec_start = steady_now_us();
    std::vector<int32_t> ids;
    if (transcribe_status st = decode(s, model, prompt, audio_offset, n_audio, span, ids); st != TRANSCRIBE_OK) {
        return st;
    }
    audio_llm::finish_ids(s, ids, h.eos_token_id,
                          "funasr_nano run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation "
                          "budget before end-of-stream; the transcript may be incomplete.");
    const std::string text = model.text_tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
    s.decode_us = steady_now_us() - dec_start;
    return audio_llm::publish_text(s, text, n_samples, h.sample_rate);
}

namespace {

// Keeps one utterance's data alive from the front end to the shared decode. The default status is
// what an item skipped before its prompt is built keeps, for instance one with null or empty
// audio.
struct Utterance {
    int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    bool valid = false;  // encoded, and its prompt fits the context
    std::vector<float> features;
    int T = 0;
    int32_t n_audio = 0;
    // A copy of its own, because the next encode overwrites s.adaptor_out.
    std::vector<float> audio;  // the first n_audio adaptor rows
    std::vector<int32_t> prompt;
    int32_t audio_offset = 0;
};

// Computes features in parallel, encodes the utterances one by one, then decodes all valid ones
// together. Trouble with a single utterance excludes only that item; an abort, a cache failure or
// a decode failure ends the whole call. The caller must have created the scheduler and checked the
// arguments.
transcribe_status run_batched(FunAsrNanoSession& s, const FunAsrNanoModel& model, const float* const* pcm,
                              const int* n_samples, int n, const transcribe_run_params* params) {
    const FunAsrNanoHParams& h = model.hparams;
    s.truncated = 0;
    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t fe_start = steady_now_us();
    // Each worker writes only its own slot of `u`, so no lock is needed. The fbank object is
    // shared between the workers. Null or empty audio leaves T at 0.
    parallel_for_all(n, audio_llm::batch_threads(s.n_threads), [&](int i) {
        Utterance& item = u[size_t(i)];
        if (pcm[i] != nullptr && n_samples[i] > 0) {
            item.T = model.fbank->compute(pcm[i], static_cast<uint64_t>(n_samples[i]), item.features);
        }
        return true;
    });
    const int64_t frontend_us = steady_now_us() - fe_start;

    const char* language = params != nullptr ? params->language : nullptr;
    const bool itn = params != nullptr && params->itn == 2;
    const int32_t limit = audio_llm::context_limit(s.n_ctx, h.dec_max_position_embeddings);
    int64_t encode_us = 0;
    // A_max starts at 1 so that the audio dimension of the batched prefill graph is never zero.
    int P_max = 0, A_max = 1, n_valid = 0;
    // Sequential because encode works on the session's single compute context, scheduler and
    // output buffers.
    for (int i = 0; i < n; ++i) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        Utterance& item = u[size_t(i)];
        if (item.T < 1) continue;
        int64_t adaptor_us = 0;
        // Goes on with the next utterance, so one failed encode does not cost the others their
        // results.
        if (encode(s, model, item.features, item.T, &adaptor_us) != TRANSCRIBE_OK) continue;
        encode_us += s.encode_us + adaptor_us;
        item.n_audio = compute_fake_token_len(item.T, h.adaptor_use_low_frame_rate);
        // Only the rows that have a position in the prompt are kept. In low-frame-rate mode T = 17
        // gives 16 / 8 + 1 = 3, so 3 of the 17 rows are copied.
        item.audio.assign(s.adaptor_out.begin(), s.adaptor_out.begin() + size_t(item.n_audio) * size_t(h.adaptor_llm_dim));
        if (transcribe_status st = build_funasr_nano_prompt(model.text_tokenizer, model.chat, language, itn,
                                                            item.n_audio, item.prompt, &item.audio_offset);
            st != TRANSCRIBE_OK) {
            item.status = st;
            continue;
        }
        const int P = static_cast<int>(item.prompt.size());
        const int64_t need = int64_t(P) + k_max_new_tokens;
        if (need > limit) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "funasr_nano run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no "
                    "room for output within the %d-token context (need %lld). Shorten the audio (see "
                    "transcribe_capabilities.max_audio_ms) or split it.",
                    i, item.n_audio, P - item.n_audio, limit, static_cast<long long>(need));
            item.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
            continue;
        }
        // Reached only after every check, so items that are too long or failed cannot enlarge
        // P_max and A_max, which size the graphs for all rows.
        item.valid = true;
        P_max = std::max(P_max, P);
        A_max = std::max(A_max, static_cast<int>(item.n_audio));
        ++n_valid;
    }
    std::vector<int32_t> status;
    std::vector<uint8_t> decoded;
    audio_llm::batch_marks(u, status, decoded);
    // With nothing to decode, no cache or graph is made. The call still succeeds, and the per-item
    // statuses carry the reasons.
    if (n_valid == 0) {
        audio_llm::store_batch_results(s, n, n_samples, h.sample_rate, status, decoded, {}, {}, h.eos_token_id, {}, {});
        return TRANSCRIBE_OK;
    }

    // The longest prompt decides for the whole batch. Each valid item passed need <= limit, so
    // P_max plus the budget fits the limit as well.
    const int32_t n_kv = audio_llm::kv_target(P_max + k_max_new_tokens, limit);
    if (transcribe_status st = audio_llm::ensure_run_batch_kv(s, model.plan.primary, decoder_shape(h), n, n_kv,
                                                              audio_llm::kv_cache_type(s.precision), "funasr_nano");
        st != TRANSCRIBE_OK) {
        return st;
    }

    audio_llm::BatchedDecode decode{{}, P_max, n_kv, h.eos_token_id, k_max_new_tokens};
    // One row per input, valid or not, so row i always belongs to utterance i. Skipped items keep
    // a default row.
    decode.rows.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        const Utterance& item = u[size_t(i)];
        if (!item.valid) continue;
        // The rows borrow pointers into `u`, which therefore must not change until decode_batch
        // has returned.
        decode.rows[size_t(i)] = {item.prompt.data(), static_cast<int>(item.prompt.size()), item.audio.data(),
                                  item.audio_offset, item.n_audio};
    }
    // Graph, allocation and compute failures of both phases are 4.
    audio_llm::BatchGraphs graphs;
    graphs.prefill_failures = {"funasr_nano run_batch: compute context allocation failed", TRANSCRIBE_ERR_GGUF_LOAD,
                               "funasr_nano run_batch: prefill graph allocation failed \xE2\x80\x94 out of memory.",
                               TRANSCRIBE_ERR_GGUF_LOAD};
    graphs.step_failures = {"funasr_nano run_batch: compute context allocation failed", TRANSCRIBE_ERR_GGUF_LOAD,
                            "funasr_nano run_batch: step graph allocation failed \xE2\x80\x94 out of memory.",
                            TRANSCRIBE_ERR_GGUF_LOAD};
    // Both builders capture locals by reference and may be called only while this function is
    // running. Prefill is sized by P_max and A_max, the step by the n_kv cells that the cache was
    // requested with.
    graphs.prefill = [&](ggml_context* ctx) {
        return build_prefill_graph_batched(ctx, model.weights, h, s.kv_batched, P_max, A_max, n, s.dec_use_flash);
    };
    graphs.step = [&](ggml_context* ctx) {
        return build_step_graph_batched(ctx, model.weights, h, s.kv_batched, n_kv, n, s.dec_use_flash).io;
    };
    const int64_t decode_start = steady_now_us();
    audio_llm::BatchedDecodeResult out;
    if (transcribe_status st = audio_llm::decode_batch(s, decode, graphs, out, "funasr_nano"); st != TRANSCRIBE_OK) {
        return st;
    }
    // The front-end time is wall time for the parallel section, whereas encode_us is a sum over
    // the utterances that encoded successfully.
    const audio_llm::BatchTimes times{frontend_us, encode_us, steady_now_us() - decode_start, n_valid};
    audio_llm::store_batch_results(s, n, n_samples, h.sample_rate, status, decoded, out.ids, out.truncated,
                                   h.eos_token_id, times, audio_llm::decoded_text(model.text_tokenizer));
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n,
                            const transcribe_run_params* params) {
    if (!audio_llm::batch_args_ok(session, pcm, n_samples, n)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<FunAsrNanoSession*>(session);
    const auto& model = *static_cast<const FunAsrNanoModel*>(session->model);
    if (model.plan.backends.empty() || !model.fbank) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Falls back to calling run for each item. This comes before the translation check below,
    // because run does its own.
    if (audio_llm::batch_is_serial(s, n)) return audio_llm::run_each(session, pcm, n_samples, n, params, run);
    // The model only transcribes (the single run refuses it per utterance).
    if (transcribe_status st = audio_llm::refuse_translation(params, arch.name, "run_batch"); st != TRANSCRIBE_OK) {
        return st;
    }
    // Created here although encode would do it too: a failure inside the batch loop would merely
    // skip utterances, while here it fails the call with a clear status.
    if (!s.ensure_sched(model.plan)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano run_batch: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return run_batched(s, model, pcm, n_samples, n, params);
}

}  // namespace transcribe::funasr_nano
