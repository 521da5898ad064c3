// The voxtral run: the chunked encoding stage, the transcription and
// translation prompts, the context limit and budget, the prefill with the
// audio spliced in, greedy steps on the device and the result.
#include <algorithm>
#include <cctype>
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
#include "models/voxtral/voxtral.h"

namespace transcribe::voxtral {

namespace {

// One row of the lookup used for the translation instruction: the code a caller passes, and the
// English word that goes into the sentence sent to the model.
struct LanguageRow {
    const char* code;
    const char* name;
};

constexpr LanguageRow k_languages[] = {
    {"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
    {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"},
};

// Message tail passed through a %s. The three escaped bytes are the UTF-8 form of an em dash, so
// the source itself stays ASCII.
constexpr const char* k_oom = " \xE2\x80\x94 out of memory.";
constexpr const char* k_lower_ctx = " Lower transcribe_session_params.n_ctx or shorten the audio.";
constexpr size_t k_mib = size_t(1) << 20;

// The prompt's head: BOS, "[INST]", "[BEGIN_AUDIO]" and the placeholders.
void prompt_head(const VoxtralModel& m, int32_t n_audio, std::vector<int32_t>& ids) {
    const PromptSpecials& sp = m.specials;
    // assign drops whatever ids held before. The three ids written here have to match
    // k_prefix_len, because prompt_split and the batched rows take the audio span to begin at
    // index 3.
    ids.assign({sp.bos_id, sp.inst_id, sp.begin_audio_id});
    // One placeholder per audio embedding, so the decoder can replace them one for one. A negative
    // count gives no placeholders instead of wrapping to a huge size_t.
    ids.insert(ids.end(), static_cast<size_t>(std::max(n_audio, 0)), m.hparams.audio_token_id);
}

// Derives the lengths on either side of the audio span from the finished prompt, so it must run
// after the last id is pushed. With 10 placeholders and no language hint the prompt has 3 + 10 + 2
// = 15 ids, which gives prefix 3 and suffix 2. n_audio must be the same non-negative count that
// prompt_head was given.
void prompt_split(const std::vector<int32_t>& ids, int32_t n_audio, int32_t& prefix_len, int32_t& suffix_len) {
    prefix_len = k_prefix_len;
    suffix_len = static_cast<int32_t>(ids.size()) - n_audio - k_prefix_len;
}

// Narrows a [first, last) window from both ends and copies what is left; text made only of
// whitespace gives an empty string. The casts to unsigned char matter because std::isspace is
// undefined for negative values, which bytes of multi-byte UTF-8 characters can be where char is
// signed.
std::string trimmed(const std::string& text) {
    size_t first = 0, last = text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(text[first])) != 0) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1])) != 0) --last;
    return text.substr(first, last - first);
}

}  // namespace

std::string lang_name_for(const char* code) {
    if (code == nullptr || code[0] == '\0') return "English";
    for (const LanguageRow& row : k_languages) {
        // The match is exact and case-sensitive: "fr" gives "French", while "FR" or "fr-CA" match
        // no row and go into the instruction unchanged.
        if (std::strcmp(row.code, code) == 0) return row.name;
    }
    return code;
}

// Lays the ids down strictly in prompt order. If the hint cannot be encoded, ids is left holding a
// partial prompt and the two lengths are not written, so callers must look at the status before
// using any of them.
transcribe_status build_transcription_prompt(const VoxtralModel& m, const char* language, int32_t n_audio,
                                             std::vector<int32_t>& ids, int32_t& prefix_len, int32_t& suffix_len) {
    ids.clear();
    prompt_head(m, n_audio, ids);
    ids.push_back(m.specials.inst_end_id);
    // Without a language the hint is left out altogether, and [/INST] is followed directly by
    // [TRANSCRIBE]. With "fr" the text "lang:fr" is tokenized between the two, and the suffix
    // grows by however many ids that takes.
    if (language != nullptr && language[0] != '\0') {
        const std::string hint = std::string("lang:") + language;
        std::vector<int32_t> hint_ids;
        if (transcribe_status s = m.text_tokenizer.encode(hint, hint_ids); s != TRANSCRIBE_OK) {
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral: failed to encode \"%s\"", hint.c_str());
            return s;
        }
        ids.insert(ids.end(), hint_ids.begin(), hint_ids.end());
    }
    ids.push_back(m.specials.transcribe_id);
    prompt_split(ids, n_audio, prefix_len, suffix_len);
    return TRANSCRIBE_OK;
}

// The instruction is encoded before the head is written, so a tokenizer failure leaves ids empty
// and the lengths untouched. Unlike the language hint, the text stands inside the instruction,
// before [/INST]; the suffix is therefore the text's ids plus one.
transcribe_status build_instruct_prompt(const VoxtralModel& m, const std::string& instruction, int32_t n_audio,
                                        std::vector<int32_t>& ids, int32_t& prefix_len, int32_t& suffix_len) {
    ids.clear();
    std::vector<int32_t> text_ids;
    if (transcribe_status s = m.text_tokenizer.encode(instruction, text_ids); s != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral: failed to encode instruction text");
        return s;
    }
    prompt_head(m, n_audio, ids);
    ids.insert(ids.end(), text_ids.begin(), text_ids.end());
    ids.push_back(m.specials.inst_end_id);
    prompt_split(ids, n_audio, prefix_len, suffix_len);
    return TRANSCRIBE_OK;
}

// Sizes a run from its prompt. With 3000 audio tokens, a prompt of 3005 and a limit of 6000,
// max_new is min(3000, 2995) = 2995, the span covering 6000 positions is 8192, and kv_target is
// cut back to 6000. Under a larger limit, such as 131072, max_new is 3000 and kv_target stays
// 8192.
DecodePlan plan_decode(int32_t session_n_ctx, int32_t max_positions, int32_t T_prompt, int32_t n_audio) {
    DecodePlan p;
    p.ctx_limit = audio_llm::context_limit(session_n_ctx, max_positions);
    // This goes negative when the prompt alone exceeds the limit, which is why the span below
    // clamps it at 0. Both callers refuse prompts that leave fewer than k_generation_reserve
    // positions, so a plan that is decoded with has a budget of at least 448.
    p.max_new = std::min(std::max(k_generation_reserve, n_audio), p.ctx_limit - T_prompt);
    p.span = audio_llm::kv_span(T_prompt + std::max(p.max_new, 0));
    p.kv_target = std::min(p.span, p.ctx_limit);
    return p;
}

// Pads the PCM, computes one mel spectrogram over all of it, then runs the encoder chunk by chunk
// and gathers the embeddings in s.audio_emb. n_audio is set only once the mel has passed its
// checks. After a failure inside the loop the remaining chunks of audio_emb are still zeros, so
// the buffer is usable only when the status is OK.
transcribe_status encode_audio(VoxtralSession& s, const VoxtralModel& model, const float* pcm, int n_samples,
                               int32_t& n_audio) {
    const VoxtralHParams& h = model.hparams;
    const ChunkGeometry geo = chunk_geometry(h, n_samples);
    if (geo.n_chunks < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: the file gives no chunk length");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The encoder graph has a fixed frame count, so the tail of the last chunk is filled with
    // silence. If a chunk were 100 samples, 250 samples would take 3 chunks: 300 floats, the last
    // 50 of them zero. The copy below relies on the geometry covering all n_samples.
    std::vector<float> padded(static_cast<size_t>(geo.n_chunks) * static_cast<size_t>(geo.chunk_samples), 0.0f);
    std::copy(pcm, pcm + n_samples, padded.begin());

    const int64_t mel_start = steady_now_us();
    int32_t n_mels = 0, n_frames = 0;
    if (transcribe_status st = model.mel->compute(padded.data(), padded.size(), s.mel, n_mels, n_frames, s.n_threads);
        st != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
        return st;
    }
    s.frontend_us = steady_now_us() - mel_start;
    // The weights fix the encoder's band count, and staging and the input tensor are filled on
    // that basis, so a front end that yields another count cannot be used.
    if (n_mels != h.enc_num_mel_bins) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: mel bins %d != %d", n_mels, h.enc_num_mel_bins);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The product is taken in 64 bits so that it cannot overflow. Surplus frames are accepted and
    // ignored; too few would make the copy loop below read beyond each band's row.
    if (int64_t(n_frames) < int64_t(geo.n_chunks) * geo.chunk_frames) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: mel frames %d < %d*%d", n_frames, geo.n_chunks, geo.chunk_frames);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t mel_shape[2] = {n_mels, n_frames};
    debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), mel_shape, 2,
                         "frontend.mel.norm");

    n_audio = geo.n_audio;
    const size_t per_chunk = size_t(geo.tokens_per_chunk) * size_t(h.dec_hidden);
    // The buffer gets its full size before the loop, since each chunk writes straight to its own
    // offset, i * per_chunk.
    s.audio_emb.assign(per_chunk * size_t(geo.n_chunks), 0.0f);
    if (!s.ensure_sched(model.plan)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t encode_start = steady_now_us();
    // One chunk's worth of input, allocated once and fully overwritten on every pass.
    std::vector<float> staging(size_t(n_mels) * size_t(std::max(geo.chunk_frames, 0)));
    for (int32_t i = 0; i < geo.n_chunks; ++i) {
        // Checked before each chunk, so a long file can be given up between chunks without
        // starting the next one.
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        if (!s.new_compute_ctx(32 * k_mib)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: ggml_init (encoder) failed%s", k_oom);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        const EncoderGraph g = build_encoder_graph(s.compute_ctx, model.weights, h, geo.chunk_frames, s.enc_use_flash);
        if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
        // The scheduler still holds the allocation of the previous chunk's graph; it has to be
        // reset before another graph can be allocated on it.
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: encoder graph allocation failed%s", k_oom);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        // The mel is stored band by band over the whole file, while the encoder wants the bands of
        // one frame next to each other, so each chunk is cut out and transposed. With 128 bands,
        // 6000 frames and 3000 per chunk, chunk 1, frame 2, band 3 is read from 3 * 6000 + 3000 +
        // 2 = 21002 and written to 2 * 128 + 3 = 259.
        const size_t first = size_t(i) * size_t(geo.chunk_frames);
        for (int32_t t = 0; t < geo.chunk_frames; ++t) {
            for (int32_t m = 0; m < n_mels; ++m) {
                staging[size_t(t) * size_t(n_mels) + size_t(m)] =
                    s.mel[size_t(m) * size_t(n_frames) + first + size_t(t)];
            }
        }
        // The input can be filled only after allocation, because the tensor has no backing memory
        // before that.
        ggml_backend_tensor_set(g.input, staging.data(), 0, staging.size() * sizeof(float));
        s.cpu.configure(s.sched, s.n_threads);
        if (const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph);
            status != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: encoder compute failed (%d)", static_cast<int>(status));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // Intermediate tensors are dumped for the first chunk alone, so later chunks do not write
        // under the same names.
        if (i == 0 && debug::enabled()) {
            for (ggml_tensor* block : g.blocks) debug::dump_tensor(ggml_get_name(block), block, "enc.block");
            debug::dump_tensor("enc.out", g.enc_out, "enc");
            debug::dump_tensor("proj.out", g.proj_out, "proj");
        }
        // The result is copied to host memory within the same pass, because the next one resets
        // the scheduler and reuses its buffers.
        ggml_backend_tensor_get(g.output, s.audio_emb.data() + size_t(i) * per_chunk, 0, per_chunk * sizeof(float));
    }
    // Covers graph building, allocation, upload and readback for all chunks as well as the
    // compute; it is set only when every chunk succeeded.
    s.encode_us = steady_now_us() - encode_start;
    return TRANSCRIBE_OK;
}

namespace {

// Prefill and greedy steps: the generated ids, the prefill's first included.
transcribe_status decode(VoxtralSession& s, const VoxtralModel& model, const std::vector<int32_t>& prompt,
                         int32_t n_audio, int32_t prefix_len, int32_t suffix_len, const DecodePlan& plan,
                         std::vector<int32_t>& generated) {
    const VoxtralHParams& h = model.hparams;
    const int T_prompt = static_cast<int>(prompt.size());
    audio_llm::GreedyDecode d;
    // The prompt and the audio are handed over as pointers, so neither the caller's vector nor
    // s.audio_emb may be resized until greedy_decode has returned.
    d.prompt = &prompt;
    d.audio = s.audio_emb.data();
    // The last argument is last_only: prefill logits are restricted to the final position, which
    // is all greedy decoding needs, unless debugging is on and the dumps want every position.
    d.shape = prefill_shape(T_prompt, n_audio, prefix_len, suffix_len, s.dec_use_flash, !debug::enabled());
    d.names = prefill_names();
    d.texts = prefill_texts();
    d.prefill_bytes = 64 * k_mib;
    d.prefill_context = "voxtral run: ggml_init (prefill) failed \xE2\x80\x94 out of memory.";
    d.prefill_alloc =
        "voxtral run: prefill graph allocation failed \xE2\x80\x94 out of memory. Lower "
        "transcribe_session_params.n_ctx or shorten the audio.";
    d.prefill_compute = "voxtral run: prefill compute failed (%d)";
    // The cache can be larger than this run needs, or smaller than the span when the context limit
    // cut it. A span of 1024 over a 4096-position cache gives 1024, which keeps the steps small; a
    // span of 8192 over a cache of 6000 gives 6000, which keeps them inside it.
    d.n_kv = std::min(plan.span, s.kv.n_ctx);
    d.step_bytes = 16 * k_mib;
    d.step_context = "voxtral run: ggml_init (step) failed \xE2\x80\x94 out of memory.";
    d.step_alloc =
        "voxtral run: step graph allocation failed \xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx "
        "or shorten the audio.";
    d.max_tokens = plan.max_new;
    d.eos_id = h.eos_token_id;
    d.abort_each_step = true;
    // T_prompt is captured by value, so the callback holds no reference to this frame. It dumps at
    // one fixed step only: position 387 for a prompt of 380 ids.
    d.after_step = [T_prompt](int position, int32_t, const audio_llm::StepGraph& step) {
        if (position == T_prompt + 7) debug::dump_tensor("dec.logits_raw.gen8", step.logits, "dec.step");
    };
    audio_llm::DecodeTimes times;
    // Cleared first so that the previous run's step times cannot linger. The new ones are stored
    // whatever the status, so a failed decode still reports what it measured.
    s.steps = {};
    const transcribe_status status =
        audio_llm::greedy_decode(s, decoder_of(model.weights, h), d, generated, &times, "voxtral");
    s.steps = times.steps;
    return status;
}

}  // namespace

// Runs one utterance: check arguments, encode the audio, build the prompt around the resulting
// token count, plan, make room in the cache, decode, publish. Each stage needs the output of the
// one before it, and the first failure returns its status without publishing any text.
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params) {
    if (!audio_llm::run_args_ok(session, pcm, n_samples)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<VoxtralSession*>(session);
    const auto& model = *static_cast<const VoxtralModel*>(session->model);
    if (model.plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const VoxtralHParams& h = model.hparams;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    const bool translate = params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE;
    const std::string instruction =
        translate ? "Translate this to " + lang_name_for(params->target_language) + "." : std::string();
    // encode_audio dereferences the front end without checking it, so a model without one has to
    // be turned away here.
    if (!model.mel) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    int32_t n_audio = 0;
    if (transcribe_status st = encode_audio(s, model, pcm, n_samples, n_audio); st != TRANSCRIBE_OK) return st;

    std::vector<int32_t> prompt;
    int32_t prefix_len = 0, suffix_len = 0;
    const transcribe_status built =
        translate ? build_instruct_prompt(model, instruction, n_audio, prompt, prefix_len, suffix_len)
                  : build_transcription_prompt(model, params != nullptr ? params->language : nullptr, n_audio, prompt,
                                               prefix_len, suffix_len);
    if (built != TRANSCRIBE_OK) return built;
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    const DecodePlan plan = plan_decode(s.n_ctx, h.dec_max_position_embeddings, T_prompt, n_audio);
    // With a limit of 4096 a prompt of 3648 ids passes (3648 + 448 = 4096) and one of 3649 is
    // refused. The check comes after encoding because n_audio, and with it the prompt length, is
    // taken from encode_audio. The sum is made in 64 bits to rule out overflow.
    if (int64_t(T_prompt) + k_generation_reserve > plan.ctx_limit) {
        log_msg(
            TRANSCRIBE_LOG_ERROR,
            "voxtral run: input too long \xE2\x80\x94 %d audio tokens + %d prompt exceed the %d-token context (need "
            "%d incl. generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
            "it into segments.",
            n_audio, T_prompt - n_audio, plan.ctx_limit, T_prompt + k_generation_reserve);
        return TRANSCRIBE_ERR_INPUT_TOO_LONG;
    }
    // This must come before decode, which reads s.kv.n_ctx to choose its window and builds its
    // graphs over this cache.
    if (transcribe_status st = audio_llm::ensure_run_kv(
            s.kv, model.plan.primary, decoder_shape(h), plan.kv_target, audio_llm::kv_cache_type(s.precision),
            "voxtral run: KV cache allocation failed (grow to n_ctx=%d) \xE2\x80\x94 out of memory. Lower "
            "transcribe_session_params.n_ctx or shorten the audio.");
        st != TRANSCRIBE_OK) {
        return st;
    }

    const int64_t decode_start = steady_now_us();
    std::vector<int32_t> generated;
    if (transcribe_status st = decode(s, model, prompt, n_audio, prefix_len, suffix_len, plan, generated);
        st != TRANSCRIBE_OK) {
        return st;
    }
    s.decode_us = steady_now_us() - decode_start;
    audio_llm::finish_ids(s, generated, h.eos_token_id,
                          "voxtral run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation "
                          "budget before end-of-stream; the transcript may be incomplete.");
    // The model's text may begin or end with whitespace pieces, which are removed before the
    // result is published.
    const std::string text =
        trimmed(model.text_tokenizer.decode(generated.data(), static_cast<int32_t>(generated.size())));
    return audio_llm::publish_text(s, text, n_samples, h.sample_rate);
}

// ---- batched run ----

namespace {

// State of one batch entry; its place in the vector is the caller's index throughout. active is
// raised by batch_mel and dropped again by run_batched when the prompt cannot be built or does not
// fit. Later stages skip inactive entries instead of removing them, so the indices never shift.
struct Utterance {
    bool active = false;
    bool too_long = false;
    int32_t n_chunks = 0;
    int32_t n_frames = 0;
    std::vector<float> mel;
    std::vector<float> audio_emb;  // tokens_per_chunk × n_chunks × dec_hidden
    // The decoder's rows point into this vector and into audio_emb, so both must stay unchanged
    // until the batch has been decoded.
    std::vector<int32_t> prompt;
    int32_t n_audio = 0;
};

// Every utterance padded to whole chunks and through the front end, one
// thread each; an utterance whose bands and frames fit its chunks is active.
void batch_mel(const VoxtralModel& model, int n_threads, const float* const* pcm, const int* n_samples,
               std::vector<Utterance>& u) {
    const VoxtralHParams& h = model.hparams;
    // Each worker touches only its own element of u, so no locking is needed. The callback returns
    // true even for an entry it rejects: one bad input must not fail the batch, and the rejection
    // shows only in active staying false.
    parallel_for_all(static_cast<int>(u.size()), audio_llm::batch_threads(n_threads), [&](int i) {
        Utterance& item = u[size_t(i)];
        if (pcm[i] == nullptr || n_samples[i] < 1) return true;
        const ChunkGeometry geo = chunk_geometry(h, n_samples[i]);
        if (geo.n_chunks < 1) return true;
        std::vector<float> padded(size_t(geo.n_chunks) * size_t(geo.chunk_samples), 0.0f);
        std::copy(pcm[i], pcm[i] + n_samples[i], padded.begin());
        int32_t n_mels = 0;
        // The front end gets a single thread here because the parallelism is already spent across
        // utterances.
        if (model.mel->compute(padded.data(), padded.size(), item.mel, n_mels, item.n_frames, 1) != TRANSCRIBE_OK) {
            return true;
        }
        // The same two conditions encode_audio checks, but a mismatch merely leaves this entry
        // inactive. n_chunks and n_audio are filled in only for entries that pass.
        if (n_mels == h.enc_num_mel_bins && int64_t(item.n_frames) >= int64_t(geo.n_chunks) * geo.chunk_frames) {
            item.n_chunks = geo.n_chunks;
            item.n_audio = geo.n_audio;
            item.active = true;
        }
        return true;
    });
}

// The chunk-axis encoder over every (utterance, chunk) pair; each pair's
// embeddings land at that chunk's place in its utterance's buffer.
transcribe_status batch_encode(VoxtralSession& s, const VoxtralModel& model, const ChunkGeometry& geo,
                               std::vector<Utterance>& u) {
    const VoxtralHParams& h = model.hparams;
    // Flattens all chunks into one list whose order is the order along the graph's chunk axis. If
    // entries 0 and 2 are active with 2 chunks and 1 chunk and entry 1 is inactive, the list is
    // (0,0), (0,1), (2,0).
    std::vector<std::pair<size_t, int32_t>> pairs;
    for (size_t i = 0; i < u.size(); ++i) {
        for (int32_t c = 0; u[i].active && c < u[i].n_chunks; ++c) pairs.emplace_back(i, c);
    }
    if (!s.ensure_sched(model.plan)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!s.new_compute_ctx(64 * k_mib)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: ggml_init (encoder) failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // At least 1, since the caller gets here only with an active utterance, and an active
    // utterance has at least one chunk.
    const int n_pairs = static_cast<int>(pairs.size());
    const EncoderGraph g =
        build_encoder_graph_batched(s.compute_ctx, model.weights, h, geo.chunk_frames, n_pairs, s.enc_use_flash);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: encoder graph allocation failed%s", k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const size_t mels = size_t(h.enc_num_mel_bins), frames = size_t(geo.chunk_frames);
    // Holds the input of every chunk in the batch at once, so host memory grows with the total
    // audio length, not with the longest utterance.
    std::vector<float> input(mels * frames * pairs.size());
    for (size_t p = 0; p < pairs.size(); ++p) {
        const Utterance& item = u[pairs[p].first];
        const size_t first = size_t(pairs[p].second) * frames;
        float* chunk = input.data() + p * mels * frames;
        for (size_t t = 0; t < frames; ++t) {
            // The same transposition as in encode_audio. The row stride is the item's own
            // n_frames, since utterances of different lengths have mels of different widths.
            for (size_t m = 0; m < mels; ++m) chunk[t * mels + m] = item.mel[m * size_t(item.n_frames) + first + t];
        }
    }
    ggml_backend_tensor_set(g.input, input.data(), 0, input.size() * sizeof(float));
    s.cpu.configure(s.sched, s.n_threads);
    if (const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph); status != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: encoder compute failed (%d)", static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const size_t per_chunk = size_t(geo.tokens_per_chunk) * size_t(h.dec_hidden);
    for (Utterance& item : u) {
        if (item.active) item.audio_emb.assign(per_chunk * size_t(item.n_chunks), 0.0f);
    }
    for (size_t p = 0; p < pairs.size(); ++p) {
        Utterance& item = u[pairs[p].first];
        // The source offset counts pairs over the whole batch, the destination offset counts
        // chunks within the utterance. For the pairs (0,0), (0,1), (2,0), the third is read from
        // slot 2 and written at the start of utterance 2's buffer.
        ggml_backend_tensor_get(g.output, item.audio_emb.data() + size_t(pairs[p].second) * per_chunk,
                                p * per_chunk * sizeof(float), per_chunk * sizeof(float));
    }
    return TRANSCRIBE_OK;
}

// Encodes and decodes all utterances together. Trouble with one input ends up in its own status
// entry and the call still returns OK; a failure of a shared stage, such as the encoder, the cache
// or the decode, fails the whole call.
transcribe_status run_batched(VoxtralSession& s, const VoxtralModel& model, const float* const* pcm,
                              const int* n_samples, int n, const transcribe_run_params* params) {
    const VoxtralHParams& h = model.hparams;
    const bool translate = params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE;
    const std::string instruction =
        translate ? "Translate this to " + lang_name_for(params->target_language) + "." : std::string();
    const ChunkGeometry geo = chunk_geometry(h, 1);
    s.truncated = 0;

    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t mel_start = steady_now_us();
    batch_mel(model, s.n_threads, pcm, n_samples, u);
    const int64_t frontend_us = steady_now_us() - mel_start;
    const bool any_pair = std::any_of(u.begin(), u.end(), [](const Utterance& item) { return item.active; });
    // Every entry starts as an invalid argument, so inputs that drop out need no further handling;
    // only the too-long case overwrites it. Entries that do get decoded are not updated here
    // either, so the decoded flags have to be passed along with these values.
    std::vector<int32_t> status(static_cast<size_t>(n), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    if (!any_pair) {
        audio_llm::store_batch_results(s, n, n_samples, h.sample_rate, status, {}, {}, {}, h.eos_token_id, {}, {});
        return TRANSCRIBE_OK;
    }
    const int64_t encode_start = steady_now_us();
    if (transcribe_status st = batch_encode(s, model, geo, u); st != TRANSCRIBE_OK) return st;
    const int64_t encode_us = steady_now_us() - encode_start;

    const int32_t ctx_limit = audio_llm::context_limit(s.n_ctx, h.dec_max_position_embeddings);
    // Longest prompt and longest audio among the entries still active. All prompts share the same
    // language or instruction and so the same suffix length, which means both maxima come from the
    // same utterance.
    int32_t T = 0, A = 0, n_active = 0;
    for (int i = 0; i < n; ++i) {
        Utterance& item = u[size_t(i)];
        if (!item.active) continue;
        int32_t prefix_len = 0, suffix_len = 0;
        const transcribe_status built =
            translate ? build_instruct_prompt(model, instruction, item.n_audio, item.prompt, prefix_len, suffix_len)
                      : build_transcription_prompt(model, params != nullptr ? params->language : nullptr,
                                                   item.n_audio, item.prompt, prefix_len, suffix_len);
        const int32_t T_prompt = static_cast<int32_t>(item.prompt.size());
        if (built != TRANSCRIBE_OK) {
            // The status entry keeps its initial invalid-argument value; the other utterances go
            // on.
            item.active = false;
        } else if (int64_t(T_prompt) + k_generation_reserve > ctx_limit) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "voxtral run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens + %d prompt exceed "
                    "the %d-token context (need %d incl. generation reserve). Shorten the audio (see "
                    "transcribe_capabilities.max_audio_ms) or split it into segments.",
                    i, item.n_audio, T_prompt - item.n_audio, ctx_limit, T_prompt + k_generation_reserve);
            item.active = false;
            item.too_long = true;
            status[size_t(i)] = TRANSCRIBE_ERR_INPUT_TOO_LONG;
        } else {
            T = std::max(T, T_prompt);
            A = std::max(A, item.n_audio);
            ++n_active;
        }
    }
    std::vector<uint8_t> decoded(static_cast<size_t>(n));
    // Taken after the loop above, so that entries dropped for their prompt are not marked as
    // decoded.
    for (int i = 0; i < n; ++i) decoded[size_t(i)] = u[size_t(i)].active ? 1 : 0;
    if (n_active == 0) {
        audio_llm::store_batch_results(s, n, n_samples, h.sample_rate, status, decoded, {}, {}, h.eos_token_id, {},
                                       {});
        return TRANSCRIBE_OK;
    }
    // The budget follows the longest audio, for every utterance.
    const DecodePlan plan = plan_decode(s.n_ctx, h.dec_max_position_embeddings, T, A);
    const int32_t n_kv = plan.kv_target;
    // The cache is made for all n rows, inactive ones included, because a row's number is the
    // caller's index.
    if (transcribe_status st = audio_llm::ensure_run_batch_kv(
            s, model.plan.primary, decoder_shape(h), n, n_kv, audio_llm::kv_cache_type(s.precision), "voxtral",
            "voxtral run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory. Lower "
            "transcribe_session_params.n_ctx or shorten the audio.");
        st != TRANSCRIBE_OK) {
        return st;
    }

    audio_llm::BatchedDecode decode{{}, T, n_kv, h.eos_token_id, plan.max_new};
    // Rows of inactive entries stay default-constructed, with no prompt or audio attached.
    decode.rows.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const Utterance& item = u[size_t(i)];
        if (!item.active) continue;
        decode.rows[size_t(i)] = {item.prompt.data(), static_cast<int>(item.prompt.size()), item.audio_emb.data(),
                                  k_prefix_len, item.n_audio};
    }
    audio_llm::BatchGraphs graphs;
    graphs.prefill_bytes = 64 * k_mib;
    graphs.prefill_failures.context = "voxtral run_batch: ggml_init (prefill) failed \xE2\x80\x94 out of memory.";
    graphs.prefill_failures.alloc = "voxtral run_batch: prefill graph allocation failed \xE2\x80\x94 out of memory.";
    // Both builders capture by reference and are meant for use inside decode_batch below, while T,
    // A, n_kv and the model are still in scope. They read s.kv_batched, so the cache has to be in
    // place first.
    graphs.prefill = [&](ggml_context* ctx) {
        return build_prefill_graph_batched(ctx, model.weights, h, s.kv_batched, T, A, n, s.dec_use_flash);
    };
    graphs.step_bytes = 32 * k_mib;
    graphs.step_failures.context = "voxtral run_batch: ggml_init (step) failed \xE2\x80\x94 out of memory.";
    graphs.step_failures.alloc = "voxtral run_batch: step graph allocation failed \xE2\x80\x94 out of memory.";
    graphs.step = [&](ggml_context* ctx) {
        return build_step_graph_batched(ctx, model.weights, h, s.kv_batched, n_kv, n, s.dec_use_flash).io;
    };
    const int64_t decode_start = steady_now_us();
    audio_llm::BatchedDecodeResult out;
    if (transcribe_status st = audio_llm::decode_batch(s, decode, graphs, out, "voxtral"); st != TRANSCRIBE_OK) {
        return st;
    }
    // The times are totals for the whole batch, handed on with the number of utterances that were
    // really decoded.
    const audio_llm::BatchTimes times{frontend_us, encode_us, steady_now_us() - decode_start, n_active};
    const Tokenizer& tok = model.text_tokenizer;
    audio_llm::store_batch_results(s, n, n_samples, h.sample_rate, status, decoded, out.ids, out.truncated,
                                   h.eos_token_id, times,
                                   [&](int, const std::vector<int32_t>& ids, transcribe_session::ResultSet& r) {
                                       // Each row's ids become text the same way as in run, so a
                                       // batched transcript is trimmed like a single one.
                                       r.text = trimmed(tok.decode(ids.data(), static_cast<int32_t>(ids.size())));
                                   });
    return TRANSCRIBE_OK;
}

}  // namespace

// Picks between the two ways of handling several inputs once the arguments are known to be good.
// The front end is checked here because batch_mel dereferences it without looking.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n,
                            const transcribe_run_params* params) {
    if (!audio_llm::batch_args_ok(session, pcm, n_samples, n)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<VoxtralSession*>(session);
    const auto& model = *static_cast<const VoxtralModel*>(session->model);
    if (model.plan.backends.empty() || !model.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The chunk-axis encoder exists only with flash attention, so a session without it takes the
    // one-at-a-time path, which calls run for the utterances.
    if (audio_llm::batch_is_serial(s, n) || !s.enc_use_flash) {
        return audio_llm::run_each(session, pcm, n_samples, n, params, run);
    }
    return run_batched(s, model, pcm, n_samples, n, params);
}

}  // namespace transcribe::voxtral
