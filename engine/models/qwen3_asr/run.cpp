// The qwen3_asr run: the language hint, the ChatML prompt with its audio
// span, the encoder pass, the prefill with the audio spliced in, greedy
// steps on the device, the transcript parse and the perf lines.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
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
#include "models/qwen3_asr/qwen3_asr.h"

namespace transcribe::qwen3_asr {

namespace {

// One supported language. The code is what callers pass in and read back; the name is the text put
// into the prompt and looked for in the model's output, so a changed name alters both the hint
// tokens and the parsing of results.
struct LanguageRow {
    const char* code;
    const char* name;
};

// Searched by code in encode_language_prefix and by name in language_code_of. Both comparisons are
// exact and case-sensitive, so "EN" or "english" finds nothing. Codes and names should each stay
// unique: the search by name stops at its first match, the search by code keeps its last.
constexpr LanguageRow k_languages[] = {
    {"zh", "Chinese"},  {"en", "English"},    {"yue", "Cantonese"}, {"ar", "Arabic"},   {"de", "German"},
    {"fr", "French"},   {"es", "Spanish"},    {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},   {"ru", "Russian"},    {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},  {"hi", "Hindi"},      {"ms", "Malay"},      {"nl", "Dutch"},    {"sv", "Swedish"},
    {"da", "Danish"},   {"fi", "Finnish"},    {"pl", "Polish"},     {"cs", "Czech"},    {"fil", "Filipino"},
    {"fa", "Persian"},  {"el", "Greek"},      {"ro", "Romanian"},   {"hu", "Hungarian"}, {"mk", "Macedonian"},
};

// Used in two ways that must agree: as a vocabulary entry whose id ends the hint, and as plain
// text that parse_transcript searches for in the decoded output.
constexpr const char* k_marker = "<asr_text>";
// The trailing space belongs to the text. It separates the word from the name when the hint is
// built, and parse_transcript skips all nine characters to land on the first letter of the name.
constexpr const char* k_language_word = "language ";

}  // namespace

// The returned pointer refers to a string literal in the table, so it stays valid for the life of
// the program and must not be freed.
const char* language_code_of(const std::string& name) {
    for (const LanguageRow& row : k_languages) {
        if (name == row.name) return row.code;
    }
    return nullptr;
}

// Builds the tokens that follow the assistant header: for "en", the encoding of "language English"
// and then the marker id. The model so continues right after the marker, with the transcript
// itself. The output is emptied first and again when encoding fails, so no failing path leaves a
// partial hint behind.
transcribe_status encode_language_prefix(const Tokenizer& tok, const char* code, std::vector<int32_t>& out) {
    out.clear();
    if (code == nullptr || code[0] == '\0') return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const LanguageRow* row = nullptr;
    for (const LanguageRow& r : k_languages) {
        if (std::strcmp(r.code, code) == 0) row = &r;
    }
    if (row == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    // A tokenizer can be loaded for decoding alone, without merges. Transcription without a hint
    // still works with it, so the missing encoder is reported here, when a hint is actually asked
    // for.
    if (!tok.has_encoder()) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The marker is looked up as one vocabulary id and appended after the encoded text, not passed
    // through encode with it, so it can't be split into ordinary text pieces.
    const int32_t marker = tok.find(k_marker);
    if (marker < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (transcribe_status s = tok.encode(std::string(k_language_word) + row->name, out); s != TRANSCRIBE_OK) {
        out.clear();
        return s;
    }
    out.push_back(marker);
    return TRANSCRIBE_OK;
}

// Lays out an empty system turn, a user turn that holds the audio span, and the opening of the
// assistant turn. With T_enc = 100 and no hint the prompt has 9 + 100 + 6 = 115 tokens, and the
// audio occupies positions 9 to 108. Both output vectors are cleared first, so callers can reuse
// them between utterances.
void build_prompt_tokens(const QwenAsrHParams& h, const ChatTokens& c, int32_t T_enc,
                         const std::vector<int32_t>* hint, std::vector<int32_t>& prompt,
                         std::vector<int64_t>& audio_positions) {
    prompt.clear();
    audio_positions.clear();
    // These nine ids are the prefix that k_prefix_len counts. The prefill puts the first audio row
    // at that position, so adding or removing an id here means changing the constant too.
    prompt = {c.im_start_id, c.system_id, c.newline_id, c.im_end_id, c.newline_id,
              c.im_start_id, c.user_id,   c.newline_id, h.audio_start_token_id};
    // One placeholder per encoder row. The prefill replaces the embeddings of these positions with
    // the audio embeddings, so their number has to equal the T_enc given to the prefill graph.
    for (int32_t i = 0; i < T_enc; ++i) {
        audio_positions.push_back(static_cast<int64_t>(prompt.size()));
        prompt.push_back(h.audio_token_id);
    }
    // Six ids close the user turn and open the assistant's. The perf call in run repeats this
    // count as a literal 6 to recompute the prompt length.
    for (int32_t id : {h.audio_end_token_id, c.im_end_id, c.newline_id, c.im_start_id, c.assistant_id, c.newline_id}) {
        prompt.push_back(id);
    }
    if (hint != nullptr) prompt.insert(prompt.end(), hint->begin(), hint->end());
}

// Splits decoded output into language and text. Without a hint, "language English<asr_text>Hello"
// has its marker at offset 16; the name is the 7 characters from offset 9, giving language "en"
// and text "Hello". A name missing from the table leaves the language empty but still yields the
// text after the marker.
Transcript parse_transcript(const std::string& decoded, bool had_hint) {
    Transcript out;
    const size_t marker = decoded.find(k_marker);
    // With a hint the marker is already part of the prompt, so output without one is the normal
    // case there. Without a hint it means the model skipped the header, and the whole output is
    // kept as text rather than dropped.
    if (marker == std::string::npos) {
        out.text = decoded;
        return out;
    }
    if (!had_hint) {
        const size_t word = decoded.find(k_language_word);
        // The word has to start before the marker, otherwise a transcript that merely contains
        // "language " would be read as a header. As the word has no '<', a match that starts
        // before the marker also ends by it, so marker - first below can't wrap around.
        if (word != std::string::npos && word < marker) {
            const size_t first = word + std::strlen(k_language_word);
            std::string name = decoded.substr(first, marker - first);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
            if (const char* code = language_code_of(name); code != nullptr) out.language = code;
        }
    }
    // Only the first marker splits the output; a later one would stay in the text. Nothing is
    // trimmed here.
    out.text = decoded.substr(marker + std::strlen(k_marker));
    return out;
}

namespace {

// The three escaped bytes are an em dash in UTF-8. The space after \x94 also ends the escape: a
// hex escape takes in every hex digit that follows, so a letter from a to f placed directly after
// it would become part of the number.
constexpr const char* k_oom = " \xE2\x80\x94 out of memory.";
constexpr size_t k_mib = size_t(1) << 20;

// Times of one run in microseconds. encode fills the encoder fields and run the mel time, while
// the decoder's times arrive in the nested decode member, which is the one log_perf reads for
// prefill and steps.
struct Perf {
    int64_t mel_us = 0;
    int64_t enc_build_us = 0;
    int64_t enc_compute_us = 0;
    int64_t enc_d2h_us = 0;
    int64_t prefill_build_us = 0;
    int64_t prefill_compute_us = 0;
    int64_t prefill_logits_us = 0;
    audio_llm::DecodeTimes decode;
};

// Converts an attention mask for the flash path, whose mask input is F16. Zero and minus infinity
// both exist in half precision, so the mask keeps its exact meaning.
std::vector<ggml_fp16_t> to_f16(const std::vector<float>& v) {
    std::vector<ggml_fp16_t> half(v.size());
    ggml_fp32_to_fp16_row(v.data(), half.data(), static_cast<int64_t>(v.size()));
    return half;
}

// The encoder pass: the audio embeddings of the packed chunks into s.enc_out.
transcribe_status encode(QwenAsrSession& s, const QwenAsrModel& model, const EncoderTiming& timing, Perf& perf) {
    const QwenAsrHParams& h = model.hparams;
    const int64_t start = steady_now_us();
    if (!s.new_compute_ctx(16 * k_mib)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: ggml_init for compute_ctx failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The graph's tensors belong to s.compute_ctx, so every use of g, the read-back included, has
    // to come before that context is renewed for the next graph.
    const EncoderGraph g = build_encoder_graph(s.compute_ctx, model.weights, h, timing, s.enc_use_flash);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!s.ensure_sched(model.plan)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The order matters from here: the scheduler drops its previous allocation, then places this
    // graph, and only then do the input tensors have memory that the uploads below can write to.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: encoder graph allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    std::vector<float> packed;
    pack_mel_chunks(s.mel.data(), h.enc_num_mel_bins, timing.n_mel_frames, timing, packed);
    ggml_backend_tensor_set(g.mel_in, packed.data(), 0, packed.size() * sizeof(float));
    // The table covers the tokens of a single chunk, not of the utterance, so its length is
    // per_chunk_aftercnn and stays the same however long the audio is.
    const std::vector<float> pe = build_sinusoid_pe(h.enc_d_model, timing.per_chunk_aftercnn, 10000.0f);
    ggml_backend_tensor_set(g.pos_emb, pe.data(), 0, pe.size() * sizeof(float));
    const std::vector<float> mask = build_cu_seqlens_mask(timing, h);
    // The element type has to match the one the graph gave the mask input, which follows the same
    // flag passed to build_encoder_graph. Uploading floats into an F16 tensor would write twice
    // its size.
    if (s.enc_use_flash) {
        const std::vector<ggml_fp16_t> half = to_f16(mask);
        ggml_backend_tensor_set(g.attn_mask, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    s.cpu.configure(s.sched, s.n_threads);
    const int64_t compute_start = steady_now_us();
    perf.enc_build_us = compute_start - start;
    const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (status != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: encoder graph compute failed (%d)", static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    perf.enc_compute_us = steady_now_us() - compute_start;
    // The session reports the graph's compute time alone as its encode time; building, uploads and
    // read-back appear only in the perf lines.
    s.encode_us = perf.enc_compute_us;
    if (debug::enabled()) {
        debug::dump_tensor("enc.subsample.out", g.subsample, "enc.subsample");
        debug::dump_tensor("enc.pos_add.out", g.pos_add, "enc.pos_add");
        debug::dump_tensor("enc.block.0.out", g.first_block, "enc.block.0");
        if (g.last_block != nullptr) debug::dump_tensor(ggml_get_name(g.last_block), g.last_block, "enc.block.last");
        debug::dump_tensor("enc.ln_post.out", g.ln_post, "enc.ln_post");
        debug::dump_tensor("enc.proj.out", g.output, "enc.proj");
    }
    const int64_t d2h = steady_now_us();
    // Rows of enc_output_dim floats, one per valid token. The buffer belongs to the session and is
    // overwritten by the next single run; run_decoder passes a pointer into it to the prefill.
    s.enc_out.resize(size_t(h.enc_output_dim) * size_t(timing.T_enc));
    ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    perf.enc_d2h_us = steady_now_us() - d2h;
    return TRANSCRIBE_OK;
}

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

void log_perf(const Perf& p, int T_prompt, int T_enc, int output_dim, int vocab, int generated) {
    // The first generated token comes from the prefill, so 10 tokens mean 9 steps. With one token
    // or none there is no step, and the per-step factor is 0 instead of a division by zero.
    const int steps = generated - 1;
    const double per = steps > 0 ? 1.0 / steps : 0.0;
    const audio_llm::DecodeTimes& d = p.decode;
    const double sum = ms(p.mel_us + p.enc_build_us + p.enc_compute_us + p.enc_d2h_us + d.prefill_build_us +
                          d.prefill_compute_us + d.prefill_logits_us + d.step_loop_us);
    // The arguments must follow the format string in order and type. The ctx_reset and sched_alloc
    // rows are given constant zeros, and the time of the step graph appears under graph_build. The
    // indented rows are a breakdown of step_loop, so the sum adds step_loop without them.
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "qwen3_asr perf breakdown:\n"
            "  mel              %8.2f ms\n"
            "  enc_build        %8.2f ms  (graph + sched + uploads)\n"
            "  enc_compute      %8.2f ms\n"
            "  enc_d2h          %8.2f ms  (%d floats)\n"
            "  prefill_build    %8.2f ms  (kv_init + prompt + graph + sched + uploads)\n"
            "  prefill_compute  %8.2f ms  (T_prompt=%d)\n"
            "  prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n"
            "  step_loop        %8.2f ms  (%d steps, %.2f ms/step)\n"
            "    ctx_reset    %8.2f ms  (%.3f ms/step)\n"
            "    graph_build  %8.2f ms  (%.3f ms/step)\n"
            "    sched_alloc  %8.2f ms  (%.3f ms/step)\n"
            "    tensor_set   %8.2f ms  (%.3f ms/step)\n"
            "    compute      %8.2f ms  (%.3f ms/step)\n"
            "    tensor_get   %8.2f ms  (%.3f ms/step)\n"
            "  ---\n"
            "  sum              %8.2f ms",
            ms(p.mel_us), ms(p.enc_build_us), ms(p.enc_compute_us), ms(p.enc_d2h_us), output_dim * T_enc,
            ms(d.prefill_build_us), ms(d.prefill_compute_us), T_prompt, ms(d.prefill_logits_us), vocab,
            ms(d.step_loop_us), std::max(steps, 0), ms(d.step_loop_us) * per, 0.0, 0.0, ms(d.step_graph_us),
            ms(d.step_graph_us) * per, 0.0, 0.0, ms(d.steps.tensor_set_us), ms(d.steps.tensor_set_us) * per,
            ms(d.steps.compute_us), ms(d.steps.compute_us) * per, ms(d.steps.tensor_get_us),
            ms(d.steps.tensor_get_us) * per, sum);
}

// Decodes one utterance from s.enc_out: it builds the prompt, checks that prompt and output fit
// the context, makes sure the cache is large enough and hands the rest to greedy_decode. The hint
// is used only when had_hint is set.
transcribe_status run_decoder(QwenAsrSession& s, const QwenAsrModel& model, const std::vector<int32_t>& hint,
                              bool had_hint, int T_enc, Perf& perf, std::vector<int32_t>& generated) {
    const QwenAsrHParams& h = model.hparams;
    const int64_t start = steady_now_us();
    std::vector<int32_t> prompt;
    std::vector<int64_t> audio_positions;
    build_prompt_tokens(h, model.chat, T_enc, had_hint ? &hint : nullptr, prompt, audio_positions);
    const int T_prompt = static_cast<int>(prompt.size());

    const int32_t ctx_limit = audio_llm::context_limit(s.n_ctx, h.dec_max_position_embeddings);
    // The full output budget is reserved up front, so decoding can't run out of context midway. A
    // 115-token prompt needs 115 + 256 = 371 positions. The sum is 64-bit so that a huge prompt
    // can't overflow it.
    const int64_t need = int64_t(T_prompt) + k_max_new_tokens;
    if (need > ctx_limit) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "qwen3_asr run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output within "
                "the %d-token context (need %lld). Shorten the audio (see transcribe_capabilities.max_audio_ms) or "
                "split it into segments.",
                T_enc, T_prompt - T_enc, ctx_limit, static_cast<long long>(need));
        return TRANSCRIBE_ERR_INPUT_TOO_LONG;
    }
    const int32_t span = audio_llm::kv_span(static_cast<int32_t>(need));
    const audio_llm::DecoderShape shape = decoder_shape(h);
    // The request is capped at ctx_limit because the span derived from the need may be larger than
    // the context allows. The check above has already shown that the need itself fits under that
    // cap.
    if (transcribe_status st = audio_llm::ensure_run_kv(
            s.kv, model.plan.primary, shape, std::min(span, ctx_limit), audio_llm::kv_cache_type(s.precision),
            "qwen3_asr run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
            "\xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.");
        st != TRANSCRIBE_OK) {
        return st;
    }
    const int64_t prompt_us = steady_now_us() - start;

    audio_llm::GreedyDecode d;
    // The description only points at the prompt and at the session's audio rows. Both must stay
    // alive and unchanged until greedy_decode returns, which holds because prompt is local to this
    // function and enc_out isn't touched here.
    d.prompt = &prompt;
    d.audio = s.enc_out.data();
    // The suffix is whatever follows the audio: six tokens plus the hint. The last argument asks
    // for logits of the last position only; with debugging on it is false, so the dumps get every
    // position.
    d.shape = prefill_shape(h, T_prompt, T_enc, k_prefix_len, T_prompt - k_prefix_len - T_enc, s.dec_use_flash,
                            !debug::enabled());
    d.names = prefill_names();
    d.texts = prefill_texts();
    d.prefill_alloc =
        "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
        "transcribe_session_params.n_ctx or shorten the audio.";
    d.prefill_compute = "qwen3_asr run: prefill graph compute failed (%d)";
    // Capped by the size the cache really has, so the step graph never addresses a position beyond
    // it.
    d.n_kv = std::min(span, s.kv.n_ctx);
    d.step_bytes = 8 * k_mib;
    d.step_context = "qwen3_asr step: compute context allocation failed \xE2\x80\x94 out of memory.";
    d.step_alloc =
        "qwen3_asr step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
        "transcribe_session_params.n_ctx or shorten the audio.";
    d.max_tokens = k_max_new_tokens;
    d.eos_id = h.eos_token_id;
    const transcribe_status status =
        audio_llm::greedy_decode(s, decoder_of(model.weights, h), d, generated, &perf.decode, "qwen3_asr");
    // Adds the time spent above on the prompt and the cache, since the perf line for prefill_build
    // includes both.
    perf.decode.prefill_build_us += prompt_us;
    return status;
}

}  // namespace

// Transcribes one utterance: mel features, encoder, decoder, then the parse, each stage returning
// its own error at once. The session must be one made by this family, as the casts below aren't
// checked at run time.
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params) {
    if (!audio_llm::run_args_ok(session, pcm, n_samples)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<QwenAsrSession*>(session);
    const auto& model = *static_cast<const QwenAsrModel*>(session->model);
    if (model.plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const QwenAsrHParams& h = model.hparams;
    // The model only transcribes: a translation would come back as a transcript.
    if (transcribe_status st = audio_llm::start_run(s, params, arch.name); st != TRANSCRIBE_OK) return st;
    std::vector<int32_t> hint;
    // An empty language string counts as no hint, like a null one. encode_language_prefix would
    // refuse it as an invalid argument, so it is called only for a non-empty code. The hint is
    // encoded before any audio work, so an unknown language fails early.
    const bool had_hint = params != nullptr && params->language != nullptr && params->language[0] != '\0';
    if (had_hint) {
        if (transcribe_status st = encode_language_prefix(model.text_tokenizer, params->language, hint);
            st != TRANSCRIBE_OK) {
            return st;
        }
    }
    debug::init();

    Perf perf;
    if (!model.mel) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const int64_t mel_start = steady_now_us();
    int32_t n_mels = 0, n_frames = 0;
    if (transcribe_status st =
            model.mel->compute(pcm, static_cast<uint64_t>(n_samples), s.mel, n_mels, n_frames, s.n_threads);
        st != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
        return st;
    }
    perf.mel_us = steady_now_us() - mel_start;
    s.frontend_us = perf.mel_us;
    const int64_t mel_shape[2] = {n_mels, n_frames};
    debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), mel_shape, 2,
                         "frontend.mel.norm");
    const EncoderTiming timing = compute_encoder_timing(n_frames, h);
    // Guards the encoder against audio too short to give a chunk, and against a front end whose
    // band count differs from the one the packing and the graph's input are sized for.
    if (timing.n_chunks < 1 || n_mels != h.enc_num_mel_bins) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (transcribe_status st = encode(s, model, timing, perf); st != TRANSCRIBE_OK) return st;

    const int64_t decode_start = steady_now_us();
    std::vector<int32_t> generated;
    if (transcribe_status st = run_decoder(s, model, hint, had_hint, timing.T_enc, perf, generated);
        st != TRANSCRIBE_OK) {
        return st;
    }
    // Counted before the list goes to finish_ids, so the perf lines show what the decoder
    // produced, whatever finish_ids does to the list.
    const int n_generated = static_cast<int>(generated.size());
    audio_llm::finish_ids(s, generated, h.eos_token_id,
                          "qwen3_asr run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation "
                          "budget before end-of-stream; the transcript may be incomplete.");
    const Transcript parsed = parse_transcript(
        model.text_tokenizer.decode(generated.data(), static_cast<int32_t>(generated.size())), had_hint);
    s.decode_us = steady_now_us() - decode_start;
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
        // The prompt length is computed again here because run_decoder keeps the prompt to itself:
        // prefix, audio rows, six suffix tokens and the hint. It has to follow any change in
        // build_prompt_tokens.
        log_perf(perf, static_cast<int>(k_prefix_len + timing.T_enc + 6 + static_cast<int>(hint.size())),
                 timing.T_enc, h.enc_output_dim, h.dec_vocab_size, n_generated);
    }

    // Empty when the caller gave a hint, because parse_transcript looks for a language only
    // without one.
    s.language = parsed.language;
    return audio_llm::publish_text(s, parsed.text, n_samples, h.sample_rate);
}

// ---- batched run ----

namespace {

// One utterance of a batch.
struct Utterance {
    // The default covers null or empty audio, failed features and audio too short for a chunk. The
    // only other value assigned in this code is the one for a prompt that doesn't fit the context.
    int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    bool valid = false;  // has audio features (then embeddings)
    std::vector<float> mel;
    EncoderTiming timing;
    std::vector<float> enc_out;  // enc_output_dim × T_enc
    std::vector<int32_t> prompt;
};

// The mel features of every utterance, one front-end thread each.
void batch_mel(const QwenAsrModel& model, int n_threads, const float* const* pcm, const int* n_samples,
               std::vector<Utterance>& u) {
    const QwenAsrHParams& h = model.hparams;
    // Each worker writes only its own element of u, so no lock is needed, but compute is called on
    // the shared front end from several threads at once and has to allow that. It gets one thread
    // per call since the parallelism is already across utterances. The callback returns true even
    // for a bad utterance, whose failure shows only as valid staying false.
    parallel_for_all(static_cast<int>(u.size()), audio_llm::batch_threads(n_threads), [&](int i) {
        Utterance& item = u[size_t(i)];
        if (pcm[i] == nullptr || n_samples[i] < 1) return true;
        int32_t n_mels = 0, n_frames = 0;
        if (model.mel->compute(pcm[i], static_cast<uint64_t>(n_samples[i]), item.mel, n_mels, n_frames, 1) !=
                TRANSCRIBE_OK ||
            n_mels != h.enc_num_mel_bins) {
            return true;
        }
        item.timing = compute_encoder_timing(n_frames, h);
        item.valid = item.timing.n_chunks >= 1;
        return true;
    });
}

// The batched encoder over every utterance's chunks; each valid utterance
// keeps its first T_enc rows.
transcribe_status batch_encode(QwenAsrSession& s, const QwenAsrModel& model, std::vector<Utterance>& u) {
    const QwenAsrHParams& h = model.hparams;
    const int n = static_cast<int>(u.size());
    int n_chunks_max = 0;
    for (const Utterance& item : u) {
        if (item.valid) n_chunks_max = std::max(n_chunks_max, item.timing.n_chunks);
    }
    // No utterance has features, so there is nothing to encode. This isn't an error of the batch:
    // run_batched goes on to store a status for each utterance.
    if (n_chunks_max < 1) return TRANSCRIBE_OK;
    if (!s.new_compute_ctx(16 * k_mib)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run_batch: ggml_init for compute_ctx failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The graph has a slot for all n utterances, invalid ones included, so index i means the same
    // utterance in the mel input, the mask and the output.
    const EncoderGraph g =
        build_encoder_graph_batched(s.compute_ctx, model.weights, h, n_chunks_max, n, s.enc_use_flash);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!s.ensure_sched(model.plan)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run_batch: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run_batch: encoder graph allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int32_t per_chunk = g.pos_emb->ne[1];
    const int64_t L = int64_t(n_chunks_max) * per_chunk;
    // The stride of one chunk in the batched input. Copying packed chunks into it works only while
    // timing.chunk_frames equals 2 × enc_n_window, the frame count of that input.
    const size_t chunk_values = size_t(2 * h.enc_n_window) * size_t(h.enc_num_mel_bins);
    std::vector<float> mel_in(chunk_values * size_t(n_chunks_max) * size_t(n), 0.0f);
    // Starts fully closed, and the loop below opens what is valid. Say 13 tokens per chunk, 4
    // chunks at most and T_enc = 30: L is 52, and each of the utterance's 52 rows opens keys 0 to
    // 29 and leaves 30 to 51 at minus infinity.
    std::vector<float> mask(size_t(L) * size_t(L) * size_t(n), -std::numeric_limits<float>::infinity());
    std::vector<float> packed;
    for (int i = 0; i < n; ++i) {
        const Utterance& item = u[size_t(i)];
        if (item.valid) {
            pack_mel_chunks(item.mel.data(), h.enc_num_mel_bins, item.timing.n_mel_frames, item.timing, packed);
            // Shorter utterances fill only the front of their slot; the remaining chunks keep the
            // zeros from the initialisation.
            const size_t at = size_t(i) * size_t(n_chunks_max) * chunk_values;
            std::copy(packed.begin(), packed.end(), mel_in.begin() + ptrdiff_t(at));
        }
        // Keys past the utterance's valid tokens are hidden from every query.
        const int64_t open = std::max(1, item.valid ? item.timing.T_enc : 0);
        float* m = mask.data() + size_t(i) * size_t(L) * size_t(L);
        for (int64_t q = 0; q < L; ++q) std::fill_n(m + q * L, open, 0.0f);
    }
    ggml_backend_tensor_set(g.mel_in, mel_in.data(), 0, mel_in.size() * sizeof(float));
    const std::vector<float> pe = build_sinusoid_pe(h.enc_d_model, per_chunk, 10000.0f);
    ggml_backend_tensor_set(g.pos_emb, pe.data(), 0, pe.size() * sizeof(float));
    if (s.enc_use_flash) {
        const std::vector<ggml_fp16_t> half = to_f16(mask);
        ggml_backend_tensor_set(g.attn_mask, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    s.cpu.configure(s.sched, s.n_threads);
    if (const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph); status != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run_batch: encoder graph compute failed (%d)",
                static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const size_t row = size_t(h.enc_output_dim) * sizeof(float);
    for (int i = 0; i < n; ++i) {
        Utterance& item = u[size_t(i)];
        if (!item.valid) continue;
        item.enc_out.resize(size_t(h.enc_output_dim) * size_t(item.timing.T_enc));
        // Slots in the output are L rows apart, not T_enc. Padding sits only at the end of a slot,
        // so the valid embeddings are its first T_enc rows and one contiguous read fetches them.
        ggml_backend_tensor_get(g.output, item.enc_out.data(), size_t(i) * size_t(L) * row,
                                size_t(item.timing.T_enc) * row);
    }
    return TRANSCRIBE_OK;
}

// Runs every phase once for the whole batch. Errors that concern all utterances are returned;
// those of a single one go into its status, and the others carry on.
transcribe_status run_batched(QwenAsrSession& s, const QwenAsrModel& model, const float* const* pcm,
                              const int* n_samples, int n, const transcribe_run_params* params) {
    const QwenAsrHParams& h = model.hparams;
    if (transcribe_status st = audio_llm::refuse_translation(params, arch.name, "run_batch"); st != TRANSCRIBE_OK) {
        return st;
    }
    std::vector<int32_t> hint;
    const bool had_hint = params != nullptr && params->language != nullptr && params->language[0] != '\0';
    if (had_hint) {
        if (transcribe_status st = encode_language_prefix(model.text_tokenizer, params->language, hint);
            st != TRANSCRIBE_OK) {
            return st;
        }
    }
    s.truncated = 0;
    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t enc_start = steady_now_us();
    batch_mel(model, s.n_threads, pcm, n_samples, u);
    const int64_t mel_us = steady_now_us() - enc_start;
    const int64_t enc_compute_start = steady_now_us();
    if (transcribe_status st = batch_encode(s, model, u); st != TRANSCRIBE_OK) return st;
    // Covers the whole of batch_encode with graph building, uploads and read-back, unlike the
    // single run, where the encoder's compute time is measured alone.
    const int64_t enc_compute_us = steady_now_us() - enc_compute_start;
    const int64_t enc_pass_us = steady_now_us() - enc_start;

    const int32_t ctx_limit = audio_llm::context_limit(s.n_ctx, h.dec_max_position_embeddings);
    std::vector<int64_t> audio_positions;
    int T_max = 0, T_enc_max = 0, n_decoded = 0;
    for (int i = 0; i < n; ++i) {
        Utterance& item = u[size_t(i)];
        if (!item.valid) continue;
        const int T_enc = item.timing.T_enc;
        build_prompt_tokens(h, model.chat, T_enc, had_hint ? &hint : nullptr, item.prompt, audio_positions);
        const int T_prompt = static_cast<int>(item.prompt.size());
        // The same budget rule as in the single run, but a prompt that is too long only drops its
        // own utterance. The maxima below are updated after this check, so a dropped one doesn't
        // widen the padded prefill for the rest.
        if (int64_t(T_prompt) + k_max_new_tokens > ctx_limit) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "qwen3_asr run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens exceed "
                    "the %d-token context. See transcribe_capabilities.max_audio_ms.",
                    i, T_enc, T_prompt - T_enc, ctx_limit);
            item.valid = false;
            item.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
            continue;
        }
        T_max = std::max(T_max, T_prompt);
        T_enc_max = std::max(T_enc_max, T_enc);
        ++n_decoded;
    }
    std::vector<int32_t> status;
    std::vector<uint8_t> decoded;
    // Has to come after the loop above, which can still mark an utterance invalid and change its
    // status.
    audio_llm::batch_marks(u, status, decoded);
    if (n_decoded == 0) {
        audio_llm::store_batch_results(s, n, n_samples, h.sample_rate, status, decoded, {}, {}, h.eos_token_id, {}, {});
        return TRANSCRIBE_OK;
    }

    // All rows share one cache length, set by the longest accepted prompt. Every accepted prompt
    // passed the context check with its output budget, so this sum fits the limit as well.
    const int32_t n_kv = audio_llm::kv_target(T_max + k_max_new_tokens, ctx_limit);
    if (transcribe_status st = audio_llm::ensure_run_batch_kv(s, model.plan.primary, decoder_shape(h), n, n_kv,
                                                              audio_llm::kv_cache_type(s.precision), "qwen3_asr");
        st != TRANSCRIBE_OK) {
        return st;
    }

    audio_llm::BatchedDecode decode{{}, T_max, n_kv, h.eos_token_id, k_max_new_tokens};
    decode.rows.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        const Utterance& item = u[size_t(i)];
        if (!item.valid) continue;
        // Rows point into the prompts and embeddings held by u, so u must not be changed or
        // resized before decode_batch returns. Rows of invalid utterances keep their default
        // values, which keeps row and utterance indices equal.
        decode.rows[size_t(i)] = {item.prompt.data(), static_cast<int>(item.prompt.size()), item.enc_out.data(),
                                  k_prefix_len, item.timing.T_enc};
    }
    // The shared phases' graph failures are 4, as the encoder's.
    audio_llm::BatchGraphs graphs;
    graphs.prefill_failures = {"qwen3_asr run_batch: ggml_init for compute_ctx failed", TRANSCRIBE_ERR_GGUF_LOAD,
                               "qwen3_asr run_batch: prefill graph allocation failed \xE2\x80\x94 out of memory.",
                               TRANSCRIBE_ERR_GGUF_LOAD};
    graphs.step_failures = {"qwen3_asr run_batch: ggml_init for compute_ctx failed", TRANSCRIBE_ERR_GGUF_LOAD,
                            "qwen3_asr run_batch: step graph allocation failed \xE2\x80\x94 out of memory.",
                            TRANSCRIBE_ERR_GGUF_LOAD};
    // Both builders capture by reference and read the sizes and s.kv_batched when they are called,
    // so they are usable only while this function's locals live and after the cache has been set
    // up.
    graphs.prefill = [&](ggml_context* ctx) {
        return build_prefill_graph_batched(ctx, model.weights, h, s.kv_batched, T_max, T_enc_max, n, s.dec_use_flash);
    };
    graphs.step = [&](ggml_context* ctx) {
        return build_step_graph_batched(ctx, model.weights, h, s.kv_batched, n_kv, n, s.dec_use_flash).io;
    };
    audio_llm::BatchedDecodeResult out;
    if (transcribe_status st = audio_llm::decode_batch(s, decode, graphs, out, "qwen3_asr"); st != TRANSCRIBE_OK) {
        return st;
    }

    const audio_llm::BatchTimes times{mel_us, enc_compute_us, out.loop.time_us, n_decoded};
    const Tokenizer& tok = model.text_tokenizer;
    audio_llm::store_batch_results(
        s, n, n_samples, h.sample_rate, status, decoded, out.ids, out.truncated, h.eos_token_id, times,
        [&](int, const std::vector<int32_t>& ids, transcribe_session::ResultSet& r) {
            const Transcript parsed =
                parse_transcript(tok.decode(ids.data(), static_cast<int32_t>(ids.size())), had_hint);
            r.text = parsed.text;
            r.language = parsed.language;
        });
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
        const int steps = out.loop.steps;
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n"
                "  enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n"
                "  prefill_pass=%.1fms (1 batched graph: build/sched/compute/readback)\n"
                "  step_loop=%.1fms (%.2fms/step)",
                n, n_decoded, n_kv, steps, n_decoded, ms(enc_pass_us), ms(mel_us), ms(enc_compute_us),
                ms(out.prefill_us), ms(out.loop.time_us), steps > 0 ? ms(out.loop.time_us) / steps : 0.0);
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n,
                            const transcribe_run_params* params) {
    if (!audio_llm::batch_args_ok(session, pcm, n_samples, n)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<QwenAsrSession*>(session);
    const auto& model = *static_cast<const QwenAsrModel*>(session->model);
    // The front end is checked here because batch_mel uses it without a test of its own, from its
    // worker threads.
    if (model.plan.backends.empty() || !model.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // A serial batch goes through run for each utterance, so it gets the single run's checks,
    // graphs and cache instead of the batched ones.
    if (audio_llm::batch_is_serial(s, n)) return audio_llm::run_each(session, pcm, n_samples, n, params, run);
    return run_batched(s, model, pcm, n_samples, n, params);
}

}  // namespace transcribe::qwen3_asr
