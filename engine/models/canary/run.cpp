// The canary run: features, the encoder, the language and task prompt, the
// cross-attention cache, greedy decoding on the device (a per-token graph on
// CPU-like back ends, one fixed-window step graph elsewhere) and the result;
// and the batch path.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/batching.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/family.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/canary/canary.h"

namespace transcribe::canary {

// Looks a code up in two parallel lists, lang_codes and lang_ids, reading only as far as the
// shorter one so that unequal lengths cannot index past either. The match is exact, so "EN" does
// not find "en". A null or unknown code gives -1, which callers test as "no such language".
int32_t find_language_id(const CanaryHParams& h, const char* code) {
    if (code == nullptr) return -1;
    const size_t n = std::min(h.lang_codes.size(), h.lang_ids.size());
    for (size_t i = 0; i < n; ++i) {
        if (h.lang_codes[i] == code) return h.lang_ids[i];
    }
    return -1;
}

// An empty pair list means the model sets no restriction, and that is tested first, so even null
// codes pass then. Otherwise both codes must be non-empty and joined as "src>tgt", for example
// "de>en", must equal a listed entry; the direction matters.
bool translation_pair_allowed(const CanaryHParams& h, const char* src, const char* tgt) {
    if (h.translation_pairs.empty()) return true;
    if (src == nullptr || tgt == nullptr || src[0] == '\0' || tgt[0] == '\0') return false;
    const std::string pair = std::string(src) + ">" + tgt;
    return std::find(h.translation_pairs.begin(), h.translation_pairs.end(), pair) != h.translation_pairs.end();
}

namespace {

// Every id must index the embedding: get_rows past its end would read
// outside the weights.
std::vector<int32_t> checked(const CanaryHParams& h, std::vector<int32_t> prompt) {
    for (int32_t id : prompt) {
        if (id < 0 || id >= h.dec_vocab_size) return {};
    }
    return prompt;
}

}  // namespace

// Builds the five-token prompt: start, source, task, target, punctuation. Different source and
// target ids select translation even when the task name says otherwise, and a model without a
// translate id falls back to the transcribe id. An empty vector is the failure signal; a negative
// src or tgt is caught by checked().
std::vector<int32_t> build_prompt_canary(const CanaryHParams& h, int32_t src, int32_t tgt, const char* task,
                                         bool pnc) {
    const bool translate = (task != nullptr && std::strcmp(task, "translate") == 0) || src != tgt;
    const int32_t task_id = translate && h.translate_id >= 0 ? h.translate_id : h.transcribe_id;
    const int32_t punct = pnc ? h.pnc_id : h.nopnc_id;
    if (h.startoftranscript_id < 0 || task_id < 0 || punct < 0) return {};
    return checked(h, {h.startoftranscript_id, src, task_id, tgt, punct});
}

// Takes no task: in this format translation shows only as src differing from tgt. The prompt has
// nine ids, or ten when single_sp puts one more in front. Each id that the vocabulary or the
// hyperparameters lack yields an empty vector, which make_canary_prompt turns into an error.
std::vector<int32_t> build_prompt_canary2(const CanaryModel& model, const CanaryHParams& h, int32_t src,
                                          int32_t tgt, bool pnc) {
    const Tokenizer& tok = model.text_tokenizer;
    if (h.startofcontext_id < 0 || h.startoftranscript_id < 0) return {};
    const int32_t emotion = tok.find("<|emo:undefined|>");
    if (emotion < 0) return {};
    std::vector<int32_t> prompt;
    if (h.single_sp) {
        const int32_t space = tok.find("\xE2\x96\x81");
        if (space < 0) return {};
        prompt.push_back(space);
    }
    const int32_t punct = pnc ? h.pnc_id : h.nopnc_id;
    // These four are tested here to return early; src, tgt and the upper bound of all ids are left
    // to checked() at the end.
    for (int32_t id : {punct, h.noitn_id, h.notimestamp_id, h.nodiarize_id}) {
        if (id < 0) return {};
    }
    for (int32_t id : {h.startofcontext_id, h.startoftranscript_id, emotion, src, tgt, punct, h.noitn_id,
                       h.notimestamp_id, h.nodiarize_id}) {
        prompt.push_back(id);
    }
    return checked(h, std::move(prompt));
}

namespace {

constexpr const char* k_oom = " \xE2\x80\x94 out of memory.";
constexpr size_t k_mib = size_t(1) << 20;

// Dereferences without a null check, so the public entry points must have passed runnable() first.
const CanaryModel& model_of(const CanarySession& s) { return *static_cast<const CanaryModel*>(s.model); }

// The precondition for both entry points: a session with a model whose plan names at least one
// backend, since ensure_sched() builds the scheduler from that list.
bool runnable(const transcribe_session* session) {
    return session != nullptr && session->model != nullptr &&
           !static_cast<const CanaryModel*>(session->model)->plan.backends.empty();
}

// Chooses the decode loop in run_inner and rules out batching in run_batch_twin. An unknown kind
// counts as CPU, which sends it to the graph-per-token loop.
bool cpu_like(BackendKind kind) {
    return kind == BackendKind::unknown || kind == BackendKind::cpu || kind == BackendKind::accel;
}

// Frees the current graph's context and makes a fresh one of `bytes`.
bool new_compute_ctx(CanarySession& s, size_t bytes) {
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    // The tensor lived in the context just freed, so the pointer is dropped with it. The same goes
    // for the members of each graph struct built earlier: none may be used after this call.
    s.enc_out_tensor = nullptr;
    // With no_alloc the context holds only tensor and graph headers, so `bytes` bounds the graph's
    // size and not its data; the scheduler provides the data memory in alloc().
    ggml_init_params params = {bytes, nullptr, /*no_alloc=*/true};
    s.compute_ctx = ggml_init(params);
    return s.compute_ctx != nullptr;
}

// Made once per session and then kept. The encoder is the first stage to need it, so the later
// stages use s.sched without testing it; a new stage placed before the encoder would have to call
// this itself.
bool ensure_sched(CanarySession& s) {
    if (s.sched != nullptr) return true;
    std::vector<ggml_backend_t> backends = s.cpu.backends(model_of(s).plan.backends);
    s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                     static_cast<size_t>(k_encoder_graph_nodes), false, true);
    return s.sched != nullptr;
}

// The reset drops the assignments of the previous graph, whose tensors lose their memory. Whatever
// a later stage needs must by then be on the host or in the key/value cache, and inputs can be set
// only after this call.
bool alloc(CanarySession& s, ggml_cgraph* graph) {
    ggml_backend_sched_reset(s.sched);
    return ggml_backend_sched_alloc_graph(s.sched, graph);
}

// The thread count is passed on before each compute, so a changed s.n_threads applies from the
// next graph on.
ggml_status compute(CanarySession& s, ggml_cgraph* graph) {
    s.cpu.configure(s.sched, s.n_threads);
    return ggml_backend_sched_graph_compute(s.sched, graph);
}

// Used for the encoder's attention only: 1 forces F32, 2 forces F16, and other values leave the
// choice to the encoder. The decoder cache takes its type from canary_kv_type instead.
int32_t kv_type_for(int32_t precision) {
    if (precision == 1) return GGML_TYPE_F32;
    if (precision == 2) return GGML_TYPE_F16;
    return conformer::kFlashKvAuto;
}

// Index of the first maximum of n values.
int32_t argmax(const float* row, int64_t n) {
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i) {
        if (row[i] > row[best]) best = i;
    }
    return static_cast<int32_t>(best);
}

// `index` counts elements, not bytes. The value is meaningful only once the graph that produces
// the tensor has been computed.
int32_t read_i32(const ggml_tensor* t, size_t index = 0) {
    int32_t v = 0;
    ggml_backend_tensor_get(t, &v, index * sizeof(int32_t), sizeof(int32_t));
    return v;
}

void set_i32(ggml_tensor* t, int32_t v) { ggml_backend_tensor_set(t, &v, 0, sizeof(v)); }

// The attention masks are uploaded in half precision. Minus infinity survives the conversion, so
// blocked positions stay blocked.
std::vector<ggml_fp16_t> to_f16(const std::vector<float>& v) {
    std::vector<ggml_fp16_t> half(v.size());
    ggml_fp32_to_fp16_row(v.data(), half.data(), static_cast<int64_t>(v.size()));
    return half;
}

// Who logs the encoder's messages: "<family> run" with the run's context
// text, or "<family> encode_one_to_host" with the batch path's.
struct EncodeCaller {
    const char* stage;
    const char* ctx_text;
};

// The encoder over `features` (128 rows of n_frames) into `out` [Dd, T_enc].
transcribe_status encode_one_to_host(CanarySession& s, const CanaryModel& model, const std::vector<float>& features,
                                     int n_frames, std::vector<float>& out, int& T_enc, int64_t& encode_us,
                                     EncodeCaller who) {
    const int64_t start = steady_now_us();
    const CanaryHParams& h = model.hparams;
    const Twin& twin = *model.twin;
    const char* family = twin.family;
    if (!new_compute_ctx(s, 8 * k_mib)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: %s%s", family, who.stage, who.ctx_text, k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The graph is shaped for this n_frames, which is why it is built anew for each utterance.
    const CanaryEncoderGraph g = build_encoder_graph(s.compute_ctx, model.weights, h, n_frames,
                                                     kv_type_for(s.precision), s.flash_encoder,
                                                     model.backend_name.c_str(), twin);
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_sched(s)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: ggml_backend_sched_new failed", family);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!alloc(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: encoder graph allocation failed%s", family, who.stage, k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The byte count comes from the tensor, not from the vector, so `features` must hold at least
    // as many floats as mel_in has elements.
    ggml_backend_tensor_set(g.mel_in, features.data(), 0, ggml_nbytes(g.mel_in));
    debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    if (g.pos_emb != nullptr) {
        // The table is sized from its row count by (rows + 1) / 2: a tensor of 199 rows gives 100.
        // The host buffer and the frequencies are kept on the session between calls.
        fill_pos_emb(static_cast<int32_t>((g.pos_emb->ne[1] + 1) / 2), h.enc_d_model, s.pos_emb_host, s.inv_freq);
        ggml_backend_tensor_set(g.pos_emb, s.pos_emb_host.data(), 0, s.pos_emb_host.size() * sizeof(float));
        debug::dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
    }
    if (const ggml_status status = compute(s, g.graph); status != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: %s (%d)", family, twin.texts->encoder_compute, static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Added, not assigned: the batch path sums the time over its items, while run_inner sets it to
    // 0 beforehand. The span ends here, so debug dumps and the copy to the host are not counted.
    encode_us += steady_now_us() - start;
    if (debug::enabled()) {
        char name[64], stage[64];
        debug::dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
        if (g.block0_out != nullptr) debug::dump_tensor("enc.block.0.out", g.block0_out, "encoder.block0.out");
        struct Tap {
            ggml_tensor* tensor;
            int32_t index;
            const char* label;  // when the labels carry no index
        };
        // The middle and last block outputs may be missing from the graph and are then skipped.
        // The dump name carries the block index in both cases; only the stage label depends on the
        // twin.
        for (const Tap& t : {Tap{g.mid_block_out, g.mid_block_index, "encoder.block_mid.out"},
                             Tap{g.last_block_out, g.last_block_index, "encoder.block_last.out"}}) {
            if (t.tensor == nullptr) continue;
            std::snprintf(name, sizeof(name), "enc.block.%d.out", t.index);
            std::snprintf(stage, sizeof(stage), "encoder.block%d.out", t.index);
            debug::dump_tensor(name, t.tensor, twin.indexed_block_labels ? stage : t.label);
        }
        if (g.native_out != nullptr) debug::dump_tensor(twin.native.name, g.native_out, twin.native.label);
        debug::dump_tensor(twin.output.name, g.output, twin.output.label);
    }
    // Valid only until the next new_compute_ctx(), which clears it; later stages read the host
    // copy below.
    s.enc_out_tensor = g.output;
    // An empty output is refused here because T_enc sizes the cross-attention cache and the copies
    // that follow.
    if (g.output->ne[0] < 1 || g.output->ne[1] < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: encoder output has degenerate shape [%d, %d]", family,
                static_cast<int>(g.output->ne[0]), static_cast<int>(g.output->ne[1]));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    T_enc = static_cast<int>(g.output->ne[1]);
    // The copy lies frame after frame with ne[0] values each, so frame t starts at t * ne[0]. The
    // batch path relies on this when it pads utterances at their end.
    out.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Source and target language codes, the task name and their ids.
struct Languages {
    const char* src = "en";
    const char* tgt = "en";
    const char* task = "asr";
    int32_t src_id = -1;
    int32_t tgt_id = -1;
};

// 0, or 10 (logged when `log` is set).
transcribe_status resolve_languages(const CanaryHParams& h, const transcribe_run_params* params, bool log,
                                    Languages& out) {
    if (params != nullptr) {
        if (params->language != nullptr && params->language[0] != '\0') out.src = params->language;
        // The target follows the source, and only the translate task reads target_language. With
        // language "de" and a target "en", transcription still resolves to de and de; translation
        // resolves to de and en. Null params keep the defaults, en to en.
        out.tgt = out.src;
        if (params->task == TRANSCRIBE_TASK_TRANSLATE) {
            if (params->target_language != nullptr && params->target_language[0] != '\0') {
                out.tgt = params->target_language;
            }
            out.task = "translate";
        }
    }
    // The ids are resolved before the pair is checked, so an unknown code is reported as a missing
    // language and not as a pair that is not advertised.
    out.src_id = find_language_id(h, out.src);
    if (out.src_id < 0) {
        if (log) {
            log_msg(TRANSCRIBE_LOG_ERROR, "canary run: source language '%s' has no token id (model supports %zu langs)",
                    out.src, h.lang_codes.size());
        }
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    out.tgt_id = find_language_id(h, out.tgt);
    if (out.tgt_id < 0) {
        if (log) {
            log_msg(TRANSCRIBE_LOG_ERROR, "canary run: target language '%s' has no token id (model supports %zu langs)",
                    out.tgt, h.lang_codes.size());
        }
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    // The check also applies to a translate task without a target: source "de" then asks for the
    // pair "de>de", which a non-empty list must contain.
    if (std::strcmp(out.task, "translate") == 0 && !translation_pair_allowed(h, out.src, out.tgt)) {
        if (log) log_msg(TRANSCRIBE_LOG_ERROR, "canary run: translation pair '%s>%s' is not advertised", out.src, out.tgt);
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    return TRANSCRIBE_OK;
}

std::vector<int32_t> build_prompt(const CanaryModel& model, const Languages& lang,
                                  const transcribe_run_params* params) {
    const CanaryHParams& h = model.hparams;
    // Punctuation is on unless params->pnc is exactly 1; null params leave it on.
    const bool pnc = params == nullptr || params->pnc != 1;
    if (h.prompt_format == "canary2") return build_prompt_canary2(model, h, lang.src_id, lang.tgt_id, pnc);
    return build_prompt_canary(h, lang.src_id, lang.tgt_id, lang.task, pnc);
}

}  // namespace

// Resolves the languages first, then builds the ids. A language error leaves `prompt` untouched,
// and an empty prompt from either builder becomes an invalid-argument status. With `log` false the
// same codes are returned silently.
transcribe_status make_canary_prompt(const CanaryModel& model, const transcribe_run_params* params, bool log,
                                     std::vector<int32_t>& prompt) {
    const CanaryHParams& h = model.hparams;
    Languages lang;
    if (transcribe_status st = resolve_languages(h, params, log, lang); st != TRANSCRIBE_OK) return st;
    prompt = build_prompt(model, lang, params);
    if (!prompt.empty()) return TRANSCRIBE_OK;
    if (log) log_msg(TRANSCRIBE_LOG_ERROR, "canary run: failed to build prompt for format='%s'", h.prompt_format.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

// Only logs; setting the truncated flag is left to the caller. `generated` does not count the end
// token, as the decode loops never store it.
void warn_canary_truncated(const char* family, int generated, int n_ctx) {
    log_msg(TRANSCRIBE_LOG_WARN,
            "%s run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget / decoder "
            "context (%d) before end-of-stream; the transcript may be incomplete.",
            family, generated, n_ctx);
}

void dump_sub_layer_taps(const attn_decoder::DecoderGraph& g, int32_t n_layers) {
    char name[64], stage[64];
    // First, middle and last layer: 24 layers give 0, 12 and 23. Small models repeat a layer, so
    // two layers give 0, 1 and 1.
    for (int32_t l : {0, n_layers / 2, n_layers - 1}) {
        // The tap arrays have a fixed length, so a layer at or beyond kMaxTaps is left out instead
        // of being read past the end. A layer count of 0 makes the last index -1, which is skipped
        // too.
        if (l < 0 || l >= attn_decoder::kMaxTaps) continue;
        const std::pair<const char*, ggml_tensor*> taps[] = {
            {"self_attn", g.self_attn_taps[size_t(l)]},
            {"cross_attn", g.cross_attn_taps[size_t(l)]},
            {"ffn", g.ffn_taps[size_t(l)]},
        };
        for (const auto& [kind, tensor] : taps) {
            if (tensor == nullptr) continue;
            std::snprintf(name, sizeof(name), "dec.layer.%d.%s.out", l, kind);
            std::snprintf(stage, sizeof(stage), "decoder.layer%d.%s", l, kind);
            debug::dump_tensor(name, tensor, stage);
        }
    }
}

namespace {

// The text of the generated tokens as the session's result; an empty list
// leaves the cleared result.
void populate_text(transcribe_session& s, const CanaryModel& model, const transcribe_run_params* params,
                   const std::vector<int32_t>& generated) {
    if (generated.empty()) return;
    const Tokenizer& tok = model.text_tokenizer;
    // Control tokens are removed only when the twin asks for it and the caller has not set
    // keep_specials; a twin without that flag keeps them whatever the params say.
    const bool keep_specials = !model.twin->drop_control_tokens || (params != nullptr && params->keep_specials != 0);
    std::vector<int32_t> ids;
    for (int32_t id : generated) {
        if (keep_specials || !tok.is_control(id)) ids.push_back(id);
    }
    std::string text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    // At most one leading space is removed; further spaces are part of the text.
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    transcribe_session::SegmentEntry segment;
    segment.text = text;
    // The whole text becomes a single segment. The segment takes its own copy of the text first,
    // because `text` is moved into the session right after.
    s.segments.push_back(std::move(segment));
    s.text = std::move(text);
    s.timestamp_kind = 0;
    s.has_result = 1;
}

// State of one greedy decode after the prompt pass.
struct Decode {
    // The end token is never added, so an empty list means that the prompt pass itself predicted
    // the end.
    std::vector<int32_t> generated;
    int32_t last = -1;  // the last token read
    // The most tokens to generate, counting the one the prompt pass already produced.
    int32_t budget = 0;
};

// One-token decoder graphs rebuilt per step over the growing self cache,
// memory reserved once for the last position. 13 on abort, else 0.
// The context or the window is full: a twin that truncates at once sets the
// flag and warns now; canary only says where it stopped.
enum class Limit { cache, window };

// Setting s.truncated here also keeps run_inner from warning a second time, since it warns only
// while the flag is 0. Without truncate_at_limit the flag stays as it is, and run_inner sets it on
// seeing that the last token is not the end token.
void limit_reached(CanarySession& s, const Twin& twin, const Decode& d, Limit limit, int32_t n_kv, int32_t n_past) {
    if (twin.truncate_at_limit) {
        s.truncated = 1;
        twin.warn_truncated(twin.family, static_cast<int>(d.generated.size()), s.kv.n_ctx);
    } else if (limit == Limit::cache) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s run: KV cache full at n_past=%d", twin.family, n_past);
    } else {
        log_msg(TRANSCRIBE_LOG_WARN, "%s run: hit max_n_kv=%d at n_past=%d", twin.family, n_kv, n_past);
    }
}

// Feeds d.last back in, one token per graph, and expects the prompt in cache rows 0 to P - 1 and
// the cross cache filled. Besides an abort each exit returns OK; the caller tells a finished
// transcript from a cut one by whether d.last is the end token.
transcribe_status decode_cpu(CanarySession& s, const CanaryModel& model, int32_t P, Decode& d) {
    const CanaryHParams& h = model.hparams;
    const int32_t n_ctx = s.kv.n_ctx;
    if (new_compute_ctx(s, 4 * k_mib)) {
        // One token at position n_ctx - 1 sees the longest self cache a step can have, so memory
        // reserved for it covers the shorter steps and need not grow during the loop. If this
        // graph cannot be built the reservation is skipped and decoding goes on.
        const attn_decoder::DecoderGraph worst = attn_decoder::build_decoder_graph_kv(
            s.compute_ctx, model.dec_view, model.dec_params, s.kv, 1, n_ctx - 1, s.kv.t_enc, true, s.flash_decoder);
        if (worst.graph != nullptr) ggml_backend_sched_reserve(s.sched, worst.graph);
    }
    // j is the number of the token this step produces; the prompt pass made number 1. With P = 5,
    // step j = 2 feeds token 1 at position 5, and step j = 3 feeds token 2 at position 6.
    for (int32_t j = 2;; ++j) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const int32_t n_past = P + j - 2;
        if (n_past >= n_ctx) {
            limit_reached(s, *model.twin, d, Limit::cache, 0, n_past);
            return TRANSCRIBE_OK;
        }
        // A step that cannot be built, allocated or computed ends the loop with OK. d.last is
        // still an ordinary token then, so run_inner keeps the text so far and marks it truncated.
        if (!new_compute_ctx(s, 4 * k_mib)) return TRANSCRIBE_OK;
        const attn_decoder::DecoderGraph g = attn_decoder::build_decoder_graph_kv(
            s.compute_ctx, model.dec_view, model.dec_params, s.kv, 1, n_past, s.kv.t_enc, true, s.flash_decoder);
        if (g.graph == nullptr || g.argmax == nullptr || !alloc(s, g.graph)) return TRANSCRIBE_OK;
        set_i32(g.token_ids, d.last);
        set_i32(g.pos_ids, n_past);
        if (compute(s, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
        // Advanced only after a successful compute, so n_past counts the rows that were really
        // written.
        s.kv.n_past = n_past + 1;
        d.last = read_i32(g.argmax);
        // Tested before the push, which keeps the end token out of the text, and before the
        // budget, so a transcript that ends on its last allowed token counts as complete.
        if (d.last == h.eos_id) return TRANSCRIBE_OK;
        d.generated.push_back(d.last);
        if (j >= d.budget) return TRANSCRIBE_OK;
    }
}

// One step graph of a fixed window, built and allocated once; per token
// only its four small inputs change. 13 on abort, 7 / 4 for a setup
// failure (logged), else 0.
transcribe_status decode_window(CanarySession& s, const CanaryModel& model, int32_t P, Decode& d) {
    const CanaryHParams& h = model.hparams;
    const Twin& twin = *model.twin;
    // Doubles from 1024 until the prompt and the budget fit, then is capped at the cache length.
    // With P = 10, a budget of 1500 and n_ctx = 1800 it goes to 2048 and is cut to 1800. A smaller
    // window means less attention work per step.
    int32_t n_kv = 1024;
    while (n_kv < P + d.budget && n_kv < s.kv.n_ctx) n_kv *= 2;
    n_kv = std::min(n_kv, s.kv.n_ctx);
    if (!new_compute_ctx(s, 8 * k_mib)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: %s%s", twin.family, twin.texts->step_ctx, k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const attn_decoder::StepGraph g = attn_decoder::build_step_graph(s.compute_ctx, model.dec_view, model.dec_params,
                                                                     s.kv, n_kv, s.kv.t_enc, s.flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: build_step_graph failed", twin.family);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!alloc(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: step graph allocation failed%s", twin.family, k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The graph attends over the whole window at each step, so cache rows not yet written must be
    // masked. The prompt's rows are opened here, and the loop opens one more per token.
    std::vector<float> mask(size_t(n_kv), -std::numeric_limits<float>::infinity());
    std::fill_n(mask.begin(), std::min(P, n_kv), 0.0f);
    const int32_t end = std::max(n_kv, P);
    // i is the cache row and position of the token fed in, j the number of the token produced, as
    // in decode_cpu. Both advance together, starting at i = P and j = 2.
    for (int32_t i = P, j = 2;; ++i, ++j) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        if (i >= end) {
            limit_reached(s, twin, d, Limit::window, n_kv, i);
            return TRANSCRIBE_OK;
        }
        set_i32(g.token_id, d.last);
        set_i32(g.pos_id, i);
        // Copied to a 64-bit variable because sizeof(row) bytes are uploaded as the index of the
        // cache row to write.
        const int64_t row = i;
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
        // Opens the token's own row before the upload, so that it can attend to itself; rows
        // opened in earlier steps stay open.
        mask[size_t(i)] = 0.0f;
        const std::vector<ggml_fp16_t> half = to_f16(mask);
        ggml_backend_tensor_set(g.mask, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
        if (const ggml_status st = compute(s, g.graph); st != GGML_STATUS_SUCCESS) {
            // The twin decides whether a failed step is an error or merely ends the decode. In the
            // second case run_inner marks the kept text as truncated.
            if (!twin.step_failure_fails) return TRANSCRIBE_OK;
            log_msg(TRANSCRIBE_LOG_ERROR, "%s run: step compute failed (%d, n_past=%d)", twin.family,
                    static_cast<int>(st), i);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        s.kv.n_past = i + 1;
        d.last = read_i32(g.argmax);
        if (d.last == h.eos_id) return TRANSCRIBE_OK;
        d.generated.push_back(d.last);
        if (j >= d.budget) return TRANSCRIBE_OK;
    }
}

// Message and status of a session context below the prompt: the prompt
// pass would write past the self cache.
transcribe_status refuse_short_context(const char* family, int32_t n_ctx, int32_t P) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "%s run: session n_ctx (%d) is below the prompt length (%d); raise transcribe_session_params.n_ctx",
            family, n_ctx, P);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
}

// Runs the stages in a fixed order: features, encoder, prompt, cache, cross keys and values,
// prompt pass, token loop. Each graph replaces the one before it, so data passes between stages
// only through host vectors and s.kv. An abort request is honoured between the early stages and
// before each token.
transcribe_status run_inner(CanarySession& s, const float* pcm, int n_samples, const transcribe_run_params* params) {
    const CanaryModel& model = model_of(s);
    const CanaryHParams& h = model.hparams;
    const Twin& twin = *model.twin;
    const RunTexts& texts = *twin.texts;
    const char* family = twin.family;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    if (model.mel == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: %s", family, texts.no_frontend);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    int64_t start = steady_now_us();
    int32_t n_bins = 0, n_frames = 0;
    if (transcribe_status st = model.mel->compute(pcm, uint64_t(n_samples), s.features, n_bins, n_frames, 0);
        st != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: MelFrontend::compute failed (%s)", family, transcribe_status_string(st));
        return st;
    }
    s.frontend_us = steady_now_us() - start;

    // Checked from the frame count alone, before any encoder graph is built, so overlong audio
    // costs only the feature pass. A limit of 0 or less turns the check off.
    const int predicted = canary_predict_t_enc(n_frames, h.enc_subsampling_factor);
    if (h.enc_pos_emb_max_len > 0 && predicted > h.enc_pos_emb_max_len) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s run: input too long \xE2\x80\x94 %d encoder frames exceed the %d the model supports (~%.0f s "
                "max). See transcribe_capabilities.max_audio_ms.",
                family, predicted, h.enc_pos_emb_max_len, static_cast<double>(canary_max_audio_ms(h)) / 1000.0);
        return TRANSCRIBE_ERR_INPUT_TOO_LONG;
    }
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    int T_enc = 0;
    s.encode_us = 0;
    if (transcribe_status st =
            encode_one_to_host(s, model, s.features, n_frames, s.enc_out_host, T_enc, s.encode_us, {"run", texts.encoder_ctx});
        st != TRANSCRIBE_OK) {
        return st;
    }
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;

    std::vector<int32_t> prompt;
    if (transcribe_status st = twin.make_prompt(model, params, true, prompt); st != TRANSCRIBE_OK) return st;
    const int32_t P = static_cast<int32_t>(prompt.size());
    const int32_t n_ctx = canary_kv_n_ctx(h, s.n_ctx);
    // Equality is allowed: with n_ctx equal to P the prompt fills the cache, and the only token is
    // the one the prompt pass predicts.
    if (n_ctx < P) return refuse_short_context(family, n_ctx, P);

    // The cache is reused only if its batch size, encoder length and context all match, because
    // its tensors were shaped by them. Resetting n_past lets the new prompt overwrite the old
    // rows, and cross_ready stays false until the keys and values of this audio are computed.
    if (s.kv.ctx != nullptr && s.kv.n_batch == 1 && s.kv.t_enc == T_enc && s.kv.n_ctx == n_ctx) {
        s.kv.n_past = 0;
        s.kv.cross_ready = false;
    } else if (!attn_decoder::kv_cache_init(s.kv, model.plan.primary, n_ctx, T_enc, h.dec_d_model, h.dec_n_layers,
                                            canary_kv_type(s.precision), twin.cache_label)) {
        char sizes[128] = "";
        if (texts.kv_sizes) {
            std::snprintf(sizes, sizeof(sizes), " (n_ctx=%d, T_enc=%d, %d d_model x %d layers)", n_ctx, T_enc,
                          h.dec_d_model, h.dec_n_layers);
        }
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s run: KV cache allocation failed%s%s Lower transcribe_session_params.n_ctx or shorten the audio.",
                family, sizes, k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const int64_t decode_start = steady_now_us();

    // Cross keys and values, once per utterance.
    if (!new_compute_ctx(s, 4 * k_mib)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: %s%s", family, texts.cross_ctx, k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const attn_decoder::DecoderGraph cross =
        attn_decoder::build_cross_kv_graph(s.compute_ctx, model.dec_view, model.dec_params, s.kv, T_enc);
    if (cross.graph == nullptr || cross.encoder_out == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: build_cross_kv_graph failed", family);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!alloc(s, cross.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: %s%s", family, texts.cross_alloc, k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The encoder output is uploaded again from the host, as the encoder's own tensors went away
    // with its context.
    ggml_backend_tensor_set(cross.encoder_out, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
    if (const ggml_status st = compute(s, cross.graph); st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: cross_kv compute failed (%d)", family, static_cast<int>(st));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The results now sit in s.kv, outside the compute context, so the prompt pass and each step
    // can read them after this graph is replaced.
    s.kv.cross_ready = true;

    // The prompt in one pass.
    if (!new_compute_ctx(s, 4 * k_mib)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: %s%s", family, texts.prompt_ctx, k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const bool dumping = debug::enabled();
    // Writes P rows starting at position 0. When dumping, the flag is turned off and the token is
    // picked on the host from the logits further down; otherwise the graph's own argmax is read.
    const attn_decoder::DecoderGraph g = attn_decoder::build_decoder_graph_kv(
        s.compute_ctx, model.dec_view, model.dec_params, s.kv, P, 0, T_enc, !dumping, s.flash_decoder);
    if (g.token_ids == nullptr || g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: build_decoder_graph_kv (prompt) failed", family);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!alloc(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: %s%s", family, texts.prompt_alloc, k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    std::vector<int32_t> positions(static_cast<size_t>(P));
    for (int32_t i = 0; i < P; ++i) positions[size_t(i)] = i;
    ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    // Filled only when the graph has an F32 mask input. Row q holds the query and column k the
    // key, and later keys are blocked: for P = 3, row 0 is 0, -1e9, -1e9 and row 2 is all zeros.
    if (g.causal_mask != nullptr && g.causal_mask->type == GGML_TYPE_F32) {
        std::vector<float> mask(size_t(P) * size_t(P), 0.0f);
        for (int32_t q = 0; q < P; ++q) {
            for (int32_t k = q + 1; k < P; ++k) mask[size_t(q) * size_t(P) + size_t(k)] = -1e9f;
        }
        ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    if (const ggml_status st = compute(s, g.graph); st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: decoder prompt compute failed (%d)", family, static_cast<int>(st));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (dumping) twin.dump_decoder(g, h.dec_n_layers);

    s.kv.n_past = P;
    // The previous result is dropped only now, just before new output can exist; populate_text
    // relies on starting from a cleared result.
    s.clear_result();
    Decode d;
    // Bounded by the free cache rows as well as by the fixed maximum: n_ctx = 100 and P = 10 allow
    // at most 90 tokens.
    d.budget = std::min(n_ctx - P, k_max_new_tokens);
    if (dumping || g.argmax == nullptr) {
        const int64_t V = g.logits->ne[0];
        std::vector<float> row(static_cast<size_t>(V));
        // The logits hold a row of V values per prompt position, and only the last one predicts
        // the next token. With P = 5 and V = 1000 the read starts at byte 4 * 1000 * 4 = 16000.
        ggml_backend_tensor_get(g.logits, row.data(), size_t(P - 1) * size_t(V) * sizeof(float),
                                row.size() * sizeof(float));
        d.last = argmax(row.data(), V);
    } else {
        d.last = read_i32(g.argmax);
    }
    if (d.last != h.eos_id) d.generated.push_back(d.last);

    transcribe_status status = TRANSCRIBE_OK;
    // The prompt pass has already produced one token, so with a single free row the budget of 1 is
    // used up and no loop is needed. The truncation check below then applies.
    if (n_ctx - P >= 2 && d.last != h.eos_id) {
        status = cpu_like(model.plan.primary_kind) ? decode_cpu(s, model, P, d) : decode_window(s, model, P, d);
    }
    // Catches each way of stopping without the end token, whether by budget, full context or a
    // step that ended the loop early. The test for 0 avoids a second warning when limit_reached
    // has already given one.
    if (status == TRANSCRIBE_OK && d.last != h.eos_id && s.truncated == 0) {
        s.truncated = 1;
        twin.warn_truncated(family, static_cast<int>(d.generated.size()), n_ctx);
    }
    s.decode_us = steady_now_us() - decode_start;
    // Stored before the status is returned, so an abort or a failed step during decoding still
    // leaves the partial text in the session. Truncation likewise returns its own code together
    // with a result.
    populate_text(s, model, params, d.generated);
    if (status != TRANSCRIBE_OK) return status;
    return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace

// Checks everything run_inner takes for granted: non-null audio, at least one sample, and a
// runnable session. The twin is read from the model, so one function serves them all.
transcribe_status run_twin(transcribe_session* session, const float* pcm, int n_samples,
                           const transcribe_run_params* params) {
    if (pcm == nullptr || n_samples < 1 || !runnable(session)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return run_inner(*static_cast<CanarySession*>(session), pcm, n_samples, params);
}

transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params) {
    return run_twin(session, pcm, n_samples, params);
}

// ---- batch ----

namespace {

struct Item {
    std::vector<float> features;
    int32_t n_frames = 0;
    std::vector<float> enc;
    int T_enc = 0;
    bool usable = false;
    // Starts as invalid argument, so an item with null or empty audio keeps the right status
    // although the feature pass returns early for it.
    transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
};

// Smallest doubling of 1024 that reaches at_least: 1100 gives 2048. It stops at 2^30, since one
// more doubling would overflow int32_t.
int32_t pow2_from_1024(int32_t at_least) {
    int32_t n = 1024;
    while (n < at_least && n < (1 << 30)) n *= 2;
    return n;
}

// Features are computed in parallel, the encoder runs item by item, and decoding runs for all
// items at once. On OK there is one entry in s.results per item, in input order, with failures
// recorded in the item's own status. The other return codes stand for the whole batch.
transcribe_status run_batched(CanarySession& s, const float* const* pcm, const int* n_samples, int n_items,
                              const transcribe_run_params* params) {
    const CanaryModel& model = model_of(s);
    const CanaryHParams& h = model.hparams;
    const Twin& twin = *model.twin;
    const RunTexts& texts = *twin.texts;
    const char* family = twin.family;
    std::vector<int32_t> prompt;
    // One prompt serves all items, so they share languages and task, and P is the same for each
    // row of the batch.
    if (transcribe_status st = twin.make_prompt(model, params, false, prompt); st != TRANSCRIBE_OK) return st;
    const int32_t P = static_cast<int32_t>(prompt.size());

    std::vector<Item> items(static_cast<size_t>(n_items));
    int64_t start = steady_now_us();
    const int workers = s.n_threads > 0 ? s.n_threads : default_n_threads(8);
    // Each call touches only its own Item, so no lock is needed. A failure is stored in the item,
    // and the callback still returns true.
    parallel_for_all(n_items, workers, [&](int i) {
        Item& it = items[size_t(i)];
        if (pcm[i] == nullptr || n_samples[i] < 1) return true;
        int32_t bins = 0;
        it.status = model.mel->compute(pcm[i], uint64_t(n_samples[i]), it.features, bins, it.n_frames, 1);
        it.usable = it.status == TRANSCRIBE_OK && it.n_frames >= 1;
        // Success without a single frame leaves nothing to encode, so it is turned into an error
        // status for that item.
        if (it.status == TRANSCRIBE_OK && !it.usable) it.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
        return true;
    });
    const int64_t frontend_us = steady_now_us() - start;

    int64_t encode_us = 0;
    int T_enc_max = 0;
    for (int i = 0; i < n_items; ++i) {
        Item& it = items[size_t(i)];
        if (!it.usable) continue;
        // The encoder runs serially because all items share the session's one compute context and
        // scheduler. An abort here ends the batch before a result is stored.
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const int predicted = canary_predict_t_enc(it.n_frames, h.enc_subsampling_factor);
        if (h.enc_pos_emb_max_len > 0 && predicted > h.enc_pos_emb_max_len) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "%s run_batch: utterance %d too long \xE2\x80\x94 %d encoder frames exceed the %d the model "
                    "supports (~%.0f s max). See transcribe_capabilities.max_audio_ms.",
                    family, i, predicted, h.enc_pos_emb_max_len, static_cast<double>(canary_max_audio_ms(h)) / 1000.0);
            // Too long an utterance drops out alone with its own status; the others go on.
            it.usable = false;
            it.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
            continue;
        }
        it.status = encode_one_to_host(s, model, it.features, it.n_frames, it.enc, it.T_enc, encode_us,
                                       {"encode_one_to_host", texts.batch_encode_ctx});
        it.usable = it.status == TRANSCRIBE_OK;
        // Only encoded items count towards the common length, so a failed one does not widen the
        // padding.
        if (it.usable) T_enc_max = std::max(T_enc_max, it.T_enc);
    }
    const int usable = static_cast<int>(std::count_if(items.begin(), items.end(), [](const Item& it) { return it.usable; }));
    // Keeps the results aligned with the inputs: a failed item still gets an entry, with a cleared
    // result and its status.
    auto store_empty = [&](const Item& it) {
        s.clear_result();
        s.results.push_back(s.capture_result(it.status));
    };
    // Besides saving the decoder work, this guards the divisions by `usable` further down.
    if (usable == 0) {
        for (const Item& it : items) store_empty(it);
        return TRANSCRIBE_OK;
    }

    const int32_t n_ctx = canary_kv_n_ctx(h, s.n_ctx);
    // The cache length is rounded up to a power of two but never exceeds the session's context. If
    // P plus the token limit were 1100, it would be 2048, or 1500 under a context of 1500.
    const int32_t kv_cap = std::min(pow2_from_1024(P + k_max_new_tokens), n_ctx);
    if (kv_cap < P) return refuse_short_context(family, kv_cap, P);
    const int32_t Dd = h.dec_d_model;
    if (s.kv.ctx != nullptr && s.kv.n_batch == n_items && s.kv.t_enc == T_enc_max && s.kv.n_ctx == kv_cap) {
        // The stored rows are zeroed as well as the counters, so nothing from the previous batch
        // remains in a reused cache.
        ggml_backend_buffer_clear(s.kv.buf, 0);
        s.kv.n_past = 0;
        s.kv.cross_ready = false;
    } else if (!attn_decoder::kv_cache_init_batched(s.kv, model.plan.primary, kv_cap, T_enc_max, Dd, h.dec_n_layers,
                                                    n_items, canary_kv_type(s.precision), twin.cache_label)) {
        char sizes[128] = "";
        if (texts.kv_sizes) {
            std::snprintf(sizes, sizeof(sizes), " (n_ctx=%d, T_enc=%d, %d d_model x %d layers x %d batch)", kv_cap,
                          T_enc_max, Dd, h.dec_n_layers, n_items);
        }
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run_batch: batched KV cache allocation failed%s%s", family, sizes, k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const int64_t decode_start = steady_now_us();

    if (!new_compute_ctx(s, 8 * k_mib)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run_batch: %s%s", family, texts.batch_cross_ctx, k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const attn_decoder::DecoderGraph cross = attn_decoder::build_cross_kv_graph_batched(
        s.compute_ctx, model.dec_view, model.dec_params, s.kv, T_enc_max, n_items);
    if (cross.graph == nullptr || cross.encoder_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!alloc(s, cross.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run_batch: %s%s", family, texts.batch_cross_alloc, k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Every utterance gets a block of T_enc_max frames, padded with zeros at its end. The mask
    // starts fully closed, so padding is never attended to unless opened below: with T_enc_max = 5
    // and T_enc = 3 its row is 0, 0, 0, -inf, -inf.
    std::vector<float> packed(size_t(Dd) * size_t(T_enc_max) * size_t(n_items), 0.0f);
    std::vector<float> cross_mask(size_t(T_enc_max) * size_t(n_items), -std::numeric_limits<float>::infinity());
    for (int i = 0; i < n_items; ++i) {
        const Item& it = items[size_t(i)];
        if (it.usable) std::copy(it.enc.begin(), it.enc.end(), packed.begin() + size_t(i) * size_t(Dd) * T_enc_max);
        // An unusable item still gets one open position. With all positions at minus infinity the
        // softmax would divide zero by zero and yield NaN for its row.
        std::fill_n(cross_mask.begin() + size_t(i) * size_t(T_enc_max), it.usable ? it.T_enc : 1, 0.0f);
    }
    ggml_backend_tensor_set(cross.encoder_out, packed.data(), 0, packed.size() * sizeof(float));
    if (compute(s, cross.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    s.kv.cross_ready = true;

    const std::vector<ggml_fp16_t> cross_mask_f16 = to_f16(cross_mask);

    // Builds and allocates the step graph for a given window and hands its input and output
    // tensors to the loop through `io`. They belong to s.compute_ctx, so they are valid only until
    // the next call. The cross mask is uploaded here because a fresh allocation loses its
    // contents.
    const EncDecStepFn step = [&](int window, EncDecStepIO& io) {
        if (!new_compute_ctx(s, 16 * k_mib)) return false;
        const attn_decoder::BatchStepGraph g = attn_decoder::build_step_graph_batched(
            s.compute_ctx, model.dec_view, model.dec_params, s.kv, window, T_enc_max, n_items, s.flash_decoder);
        if (g.graph == nullptr) return false;
        // Written once for every step: kept out of the allocator's reuse.
        ggml_set_output(g.cross_mask);
        if (!alloc(s, g.graph)) return false;
        ggml_backend_tensor_set(g.cross_mask, cross_mask_f16.data(), 0, ggml_nbytes(g.cross_mask));
        io = {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};

        return true;
    };
    // Starts small to keep early steps cheap and is halved until it fits the cache: a kv_cap of 50
    // gives 32.
    int32_t window = 64;
    while (window > kv_cap) window /= 2;
    // Failed items keep their slot, so that slot and item index stay equal in the cache, the masks
    // and `tokens`; the flag tells the loop which slots carry speech to decode.
    std::vector<uint8_t> active(static_cast<size_t>(n_items));
    for (int i = 0; i < n_items; ++i) active[size_t(i)] = items[size_t(i)].usable ? 1 : 0;
    std::vector<std::vector<int32_t>> tokens;
    std::vector<uint8_t> running;
    int steps = 0;
    // The budget of a single run: a short context ends every item where `run` would.
    const int32_t budget = std::min(k_max_new_tokens, kv_cap - P);
    // Set once here because the step loop is given the scheduler itself and does not go through
    // compute().
    s.cpu.configure(s.sched, s.n_threads);
    if (transcribe_status st = run_batched_encdec_step_loop(s, s.sched, step, prompt.data(), P, window, budget,
                                                            kv_cap, h.eos_id, n_items, active, tokens, steps,
                                                            running);
        st != TRANSCRIBE_OK) {
        return st;
    }
    const int64_t decode_us = steady_now_us() - decode_start;

    for (int i = 0; i < n_items; ++i) {
        const Item& it = items[size_t(i)];
        if (!it.usable) {
            store_empty(it);
            continue;
        }
        s.clear_result();
        populate_text(s, model, params, tokens[size_t(i)]);
        // A slot still marked as running when the loop returns did not reach its end token, so its
        // text is kept and reported as truncated.
        const bool truncated = running[size_t(i)] != 0;
        if (truncated) s.truncated = 1;
        transcribe_session::ResultSet r =
            s.capture_result(truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK);
        // The stages are timed for the whole batch and shared out evenly over the usable items:
        // 900 us for three items is 300 us each, whatever their lengths.
        r.frontend_us = frontend_us / usable;
        r.encode_us = encode_us / usable;
        r.decode_us = decode_us / usable;
        s.results.push_back(std::move(r));
    }
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "%s run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
                "(serial x%d)  decode=%.1fms (batched)",
                family, n_items, T_enc_max, kv_cap, P, double(frontend_us) / 1000.0, double(encode_us) / 1000.0, usable,
                double(decode_us) / 1000.0);
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n_items,
                            const transcribe_run_params* params) {
    return run_batch_twin(session, pcm, n_samples, n_items, params);
}

// Validates the arrays as a whole; null or empty single items are handled per item later. The
// frontend is tested here because the batched path calls model.mel from its workers without a
// check of its own.
transcribe_status run_batch_twin(transcribe_session* session, const float* const* pcm, const int* n_samples,
                                 int n_items, const transcribe_run_params* params) {
    if (pcm == nullptr || n_samples == nullptr || n_items < 1 || !runnable(session)) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    auto& s = *static_cast<CanarySession*>(session);
    const CanaryModel& model = model_of(s);
    if (model.mel == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    debug::init();
    // Batching needs more than one item, a device that is not CPU-like and the flash decoder.
    // Debug dumping also forces single runs, since the decoder dumps are made only in run_inner.
    const bool batched = n_items > 1 && !cpu_like(model.plan.primary_kind) && s.flash_decoder && !debug::enabled();
    if (!batched) {
        return run_items_one_by_one(s, pcm, n_samples, n_items, [&](const float* one, int n) {
            // run_inner tests this flag before warning and when choosing its status, so a value
            // left by the previous item must not carry over.
            s.truncated = 0;
            return run_inner(s, one, n, params);
        });
    }
    return run_batched(s, pcm, n_samples, n_items, params);
}

}  // namespace transcribe::canary
