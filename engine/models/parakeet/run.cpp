// The parakeet run: features, the encoder graph, the host decoder of the
// model's head and the result; the batch path; prompt selection and the
// text rules of result building.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/batching.h"
#include "core/debug.h"
#include "core/family.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/parakeet/graph.h"
#include "models/parakeet/parakeet.h"

namespace transcribe::parakeet {

// Yields -1 both for a model without a prompt and for a language the dictionary lacks.
// upload_prompt_one_hot turns any negative id into an unsupported-language error.
int32_t resolve_prompt_id(const ParakeetHParams& hparams, const char* language) {
    if (!hparams.has_prompt) return -1;
    if (language == nullptr || language[0] == '\0') {
        // No language given: a non-negative auto id wins, then the first dictionary entry, and an
        // empty dictionary gives -1.
        if (hparams.prompt_auto_id >= 0) return hparams.prompt_auto_id;
        return hparams.prompt_indices.empty() ? -1 : hparams.prompt_indices[0];
    }
    // Locales and indices are parallel lists, so the shorter one bounds the scan. The match is
    // exact and case-sensitive, and the first of duplicate locales wins.
    const size_t n = std::min(hparams.prompt_locales.size(), hparams.prompt_indices.size());
    for (size_t i = 0; i < n; ++i) {
        if (hparams.prompt_locales[i] == language) return hparams.prompt_indices[i];
    }
    return -1;
}

// Layout is item, then frame, then prompt slot, with the slot varying fastest. With 4 prompts, 2
// frames, 2 items and id 2, the ones land at floats 2 and 6 for the first item and 10 and 14 for
// the second. On false, `out` may be partly filled and must not be uploaded.
bool fill_prompt_one_hot(std::vector<float>& out, int32_t num_prompts, int32_t frames, int32_t batch,
                         const std::vector<int32_t>& ids) {
    // Negative sizes are clamped before the cast; converted directly, -1 would become a huge
    // size_t and the allocation below would blow up.
    const size_t np = (size_t)std::max(num_prompts, 0);
    const size_t nf = (size_t)std::max(frames, 0);
    const size_t nb = (size_t)std::max(batch, 0);
    out.assign(np * nf * nb, 0.0f);
    if (nb == 0) return true;
    if (ids.empty()) return false;
    for (size_t b = 0; b < nb; ++b) {
        // Items past the end of `ids` reuse the first id, which lets a caller pass one id for a
        // whole batch. For example, {3, 5} with a batch of 4 gives 3, 5, 3, 3.
        const int32_t id = b < ids.size() ? ids[b] : ids[0];
        if (id < 0 || id >= num_prompts) return false;
        float* item = out.data() + b * nf * np;
        for (size_t t = 0; t < nf; ++t) item[t * np + (size_t)id] = 1.0f;
    }
    return true;
}

namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool letter(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }

// "<" + 2..3 lowercase letters + "-" + 2..4 letters + ">".
bool is_locale_tag(const std::string& s) {
    // Seven is the shortest possible tag, as in "<en-US>". Testing the size first also keeps
    // front() and back() off an empty string.
    if (s.size() < 7 || s.front() != '<' || s.back() != '>') return false;
    size_t i = 1;
    while (i < s.size() && lower(s[i])) ++i;
    // The scan began at 1, so i - 1 counts the letters. For "<en-US>" it stops at 3 and the count
    // is 2.
    const size_t lang = i - 1;
    if (lang < 2 || lang > 3 || i >= s.size() || s[i] != '-') return false;
    // Steps over the hyphen. In "<en-US>" the region runs from 4 to 6, giving length 2 with the
    // closing bracket exactly at the last index. A numeric region such as "<es-419>" has length 0
    // and is rejected.
    const size_t region_start = ++i;
    while (i < s.size() && letter(s[i])) ++i;
    const size_t region = i - region_start;
    return region >= 2 && region <= 4 && i == s.size() - 1;
}

}  // namespace

// Two independent tests: the vocabulary's control flag, and the spelling of the piece, which
// catches locale tags that are not flagged as control tokens.
bool is_strippable_special(const Tokenizer& tokenizer, int32_t id) {
    if (tokenizer.is_control(id)) return true;
    return is_locale_tag(tokenizer.token(id));
}

// Only the space character is collapsed; tabs and newlines pass through. Treating an empty output
// like a preceding space drops leading spaces, so "  a  b " becomes "a b".
void normalize_transcript_whitespace(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
    }
    // Runs were already reduced to one space, so at most one can remain at the end and a single
    // pop is enough.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    text.swap(out);
}

namespace {

// 4 MiB for tensor and graph descriptors only: the context is opened with no_alloc, so tensor data
// lives in backend buffers. The pool has a fixed size, so a much larger graph needs a larger value
// here.
constexpr size_t k_compute_ctx_bytes = 0x400000;

// Must pass before run or run_batch casts the session and model to their parakeet types. The
// static_cast does no runtime check, so the session has to belong to this family.
bool runnable(const transcribe_session* session) {
    if (session == nullptr || session->model == nullptr) return false;
    return !static_cast<const ParakeetModel*>(session->model)->plan.backends.empty();
}

const char* language_of(const transcribe_run_params* params) {
    return params != nullptr ? params->language : nullptr;
}

// The prompt, positional and chunked-mask inputs shared by every item.
transcribe_status upload_shared_inputs(ParakeetSession& s, const ParakeetModel& model, const EncoderBuild& g,
                                       const transcribe_run_params* params, int32_t batch, const char* prefix) {
    const ParakeetHParams& h = model.hparams;
    // An input the graph does not use is left null and skipped. Every upload here writes into
    // tensor storage, so prepare_encoder_graph must have allocated the graph first.
    if (g.prompt_one_hot != nullptr) {
        if (transcribe_status st = upload_prompt_one_hot(h, g.prompt_one_hot, language_of(params), batch, prefix);
            st != TRANSCRIBE_OK) {
            return st;
        }
    }
    if (g.pos_emb != nullptr) {
        // The position count is read from the tensor rather than recomputed, so the host buffer
        // follows the graph that was just built. The buffer and the frequencies live in the
        // session.
        fill_pos_emb(h, static_cast<int32_t>(g.pos_emb->ne[1]), h.d_model, s.pos_emb_host, s.inv_freq);
        ggml_backend_tensor_set(g.pos_emb, s.pos_emb_host.data(), 0, s.pos_emb_host.size() * sizeof(float));
        debug::dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
    }
    if (g.chunked_mask != nullptr) {
        std::vector<float> mask;
        fill_chunked_mask(h, static_cast<int32_t>(g.chunked_mask->ne[0]), mask);
        // The set call copies the data before returning, so the local mask may go out of scope
        // right after it.
        ggml_backend_tensor_set(g.chunked_mask, mask.data(), 0, mask.size() * sizeof(float));
        debug::dump_tensor("enc.attn.chunked_mask", g.chunked_mask, "encoder.attn.chunked_mask");
    }
    return TRANSCRIBE_OK;
}

ggml_status compute_graph(ParakeetSession& s, const EncoderBuild& g, int64_t& encode_us) {
    // Thread settings are applied before each compute because the scheduler outlives a single run
    // while the session's thread count may differ between runs.
    s.cpu.configure(s.sched, s.n_threads);
    const int64_t start = steady_now_us();
    const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph);
    // Elapsed time is written whether or not the compute succeeded; callers have to look at the
    // returned status.
    encode_us = steady_now_us() - start;
    return status;
}

// Tests for the UTF-8 bytes of U+2581, the mark SentencePiece puts at the start of a word. The
// casts matter: where plain char is signed, 0xE2 would read as a negative number and never compare
// equal.
bool starts_word(const std::string& piece) {
    return piece.size() >= 3 && static_cast<unsigned char>(piece[0]) == 0xE2 &&
           static_cast<unsigned char>(piece[1]) == 0x96 && static_cast<unsigned char>(piece[2]) == 0x81;
}

std::string decode_ids(const Tokenizer& tokenizer, const std::vector<int32_t>& ids) {
    return tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
}

// Keeps the parts of the result the requested timestamp kind asks for.
void apply_timestamp_kind(transcribe_session& s, int32_t kind) {
    // Needs a segment to be present already, so decode_and_populate calls this only after pushing
    // one. Kinds not handled below keep tokens, words and times as they are.
    transcribe_session::SegmentEntry& seg = s.segments.front();
    if (kind == TRANSCRIBE_TIMESTAMPS_WORD) {
        s.tokens.clear();
        // The token list is now empty, so the ranges pointing into it are zeroed too; otherwise a
        // reader following them would index past the end.
        for (auto& word : s.words) word.first_token = word.n_tokens = 0;
        seg.first_token = seg.n_tokens = 0;
    } else if (kind == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
        s.tokens.clear();
        s.words.clear();
        seg.first_word = seg.n_words = seg.first_token = seg.n_tokens = 0;
    } else if (kind == TRANSCRIBE_TIMESTAMPS_NONE) {
        s.tokens.clear();
        s.words.clear();
        // Times are zeroed as well, but the segment and its text stay.
        seg.t0_ms = seg.t1_ms = 0;
        seg.first_word = seg.n_words = seg.first_token = seg.n_tokens = 0;
    }
}

}  // namespace

// Replaces the session's compute context and graph on every call while reusing its scheduler. On
// success the inputs are allocated but not filled: the caller uploads them and then computes.
// Tensors from an earlier EncoderBuild are invalid afterwards. A null prefix silences the log
// messages without changing the returned status.
transcribe_status prepare_encoder_graph(ParakeetSession& s, const ParakeetModel& model, int32_t n_frames,
                                        int32_t batch, bool padding_masks,
                                        const BufferedStreamMaskOverride* mask_override, EncoderBuild& g,
                                        const char* prefix) {
    // Freeing the context destroys the tensor descriptors of the previous graph, so
    // enc_out_tensor, which points at one of them, is cleared along with it.
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.compute_ctx = nullptr;
    s.enc_out_tensor = nullptr;
    ggml_init_params params = {k_compute_ctx_bytes, nullptr, /*no_alloc=*/true};
    s.compute_ctx = ggml_init(params);
    if (s.compute_ctx == nullptr) {
        if (prefix != nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_init for compute_ctx failed", prefix);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const char* backend_name = model.plan.primary != nullptr ? ggml_backend_name(model.plan.primary) : nullptr;
    g = build_encoder_graph(s.compute_ctx, model.weights, model.hparams, n_frames, flash_kv_type_for(s.precision), backend_name,
                            mask_override, batch, padding_masks);
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_sched(s, model)) {
        if (prefix != nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_sched_new failed", prefix);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The reused scheduler still holds the assignments and allocation of the previous graph; they
    // must be dropped before a new graph can be allocated.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        if (prefix != nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_sched_alloc_graph failed", prefix);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

// Call only after a successful compute, when the tapped tensors hold their values. Taps the graph
// did not create are null and skipped.
void dump_encoder_intermediates(const EncoderBuild& g) {
    if (!debug::enabled()) return;
    static constexpr const char* k_block0[5][2] = {
        {"enc.block.0.ff1", "encoder.block0.ff1"},   {"enc.block.0.attn", "encoder.block0.attn"},
        {"enc.block.0.conv", "encoder.block0.conv"}, {"enc.block.0.ff2", "encoder.block0.ff2"},
        {"enc.block.0.out", "encoder.block0.out"},
    };
    if (g.pre_encode_out != nullptr) debug::dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    for (int i = 0; i < 5; ++i) {
        if (g.block0_taps[i] != nullptr) debug::dump_tensor(k_block0[i][0], g.block0_taps[i], k_block0[i][1]);
    }
    char name[64];
    if (g.mid_block_out != nullptr) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", g.mid_block_index);
        debug::dump_tensor(name, g.mid_block_out, "encoder.block.mid.out");
    }
    if (g.last_block_out != nullptr) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", g.last_block_index);
        debug::dump_tensor(name, g.last_block_out, "encoder.block.last.out");
    }
    if (debug::dump_all_blocks_requested()) {
        for (size_t i = 0; i < g.block_outputs.size(); ++i) {
            if (g.block_outputs[i] == nullptr) continue;
            std::snprintf(name, sizeof(name), "enc.block.%zu.out", i);
            debug::dump_tensor(name, g.block_outputs[i], "encoder.block.bisect");
        }
    }
    for (const auto& [tap, tensor] : g.subblock_taps) debug::dump_tensor(tap.c_str(), tensor, "encoder.block.subblock");
    if (g.final != nullptr) debug::dump_tensor("enc.final", g.final, "encoder.final");
    if (g.prompted != nullptr) debug::dump_tensor("enc.prompted", g.prompted, "encoder.prompted");
}

// The scheduler is created on first use and kept in the session. Later calls return before looking
// at the model, so the backend list of the first call stays in force.
bool ensure_sched(ParakeetSession& s, const ParakeetModel& model) {
    if (s.sched != nullptr) return true;
    std::vector<ggml_backend_t> backends = s.cpu.backends(model.plan.backends);
    // The scheduler copies the backend handles, so the local vector need not outlive the call. The
    // node limit must cover the largest encoder graph built.
    s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                     static_cast<size_t>(k_encoder_graph_nodes), false, true);
    return s.sched != nullptr;
}

// 2 forces half precision and 1 forces full; any other value passes the automatic setting on to
// build_encoder_graph.
int32_t flash_kv_type_for(int32_t precision) {
    if (precision == 2) return GGML_TYPE_F16;
    if (precision == 1) return GGML_TYPE_F32;
    return conformer::kFlashKvAuto;
}

// Resolves a single id and spreads it over every frame and item, so a batch shares one language.
// The prefix goes straight into the log format and must not be null, unlike in
// prepare_encoder_graph.
transcribe_status upload_prompt_one_hot(const ParakeetHParams& h, ggml_tensor* prompt_one_hot, const char* language,
                                        int32_t batch, const char* prefix) {
    const int32_t id = resolve_prompt_id(h, language);
    if (id < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: language %s%s%s not in prompt dictionary", prefix,
                language != nullptr ? "\"" : "", language != nullptr ? language : "<null>",
                language != nullptr ? "\"" : "");
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    const auto num_prompts = static_cast<int32_t>(prompt_one_hot->ne[0]);
    std::vector<float> one_hot;
    // The width comes from the tensor, not from the dictionary, so a dictionary id the graph has
    // no slot for is reported here instead of being written out of bounds.
    if (!fill_prompt_one_hot(one_hot, num_prompts, static_cast<int32_t>(prompt_one_hot->ne[1]), batch, {id})) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: prompt_id %d out of range [0, %d)", prefix, id, num_prompts);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(prompt_one_hot, one_hot.data(), 0, one_hot.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Appends to s.tokens and returns the ids it kept in the same order, so filtered tokens are
// missing from both. Frame positions become milliseconds through one factor: at 16000 Hz, hop 160
// and subsampling 8 a frame is 80 ms, so a token at frame 5 lasting 2 frames spans 400 to 560. A
// sample rate of zero puts every time at 0.
std::vector<int32_t> append_result_tokens(ParakeetSession& s, const ParakeetModel& model, bool keep_specials) {
    const ParakeetHParams& h = model.hparams;
    const Tokenizer& tokenizer = model.text_tokenizer;
    const double ms_per_frame =
        h.sample_rate > 0 ? (h.subsampling_factor * 1000.0 * h.hop_length) / h.sample_rate : 0.0;
    std::vector<int32_t> ids;
    for (const TdtToken& t : s.tdt_tokens) {
        if (!keep_specials && is_strippable_special(tokenizer, t.id)) continue;
        transcribe_session::TokenEntry token;
        token.id = t.id;
        token.text = tokenizer.decode(&t.id, 1);
        token.p = t.confidence;
        token.t0_ms = std::llround(ms_per_frame * t.frame);
        token.t1_ms = std::llround(ms_per_frame * (static_cast<double>(t.frame) + t.duration));
        s.tokens.push_back(std::move(token));
        ids.push_back(t.id);
    }
    return ids;
}

transcribe_status decode_and_populate(ParakeetSession& s, const ParakeetModel& model,
                                      const transcribe_run_params* params, const float* enc, int T_enc, int d,
                                      int item, const char* dump_name) {
    // `enc` holds T_enc rows of d floats. Token and word indices below count from 0 in the
    // session's lists, so those lists must be empty on entry. `item` only affects the dump name: 3
    // adds ".b3", a negative value adds nothing.
    const ParakeetHParams& h = model.hparams;
    if (debug::enabled()) {
        std::string name = dump_name != nullptr ? dump_name : "dec.enc_out";
        if (item >= 0) name += ".b" + std::to_string(item);
        const int64_t shape[2] = {T_enc, d};
        debug::dump_host_f32(name.c_str(), enc, static_cast<int64_t>(T_enc) * d, shape, 2,
                             dump_name != nullptr ? "decoder.enc_out_prompted" : "decoder.enc_out");
    }
    s.tdt_tokens.clear();
    const int64_t start = steady_now_us();
    transcribe_status status = TRANSCRIBE_OK;
    // Every head kind other than TDT and RNNT takes the CTC path. All three fill s.tdt_tokens, so
    // the code after this does not depend on the head.
    if (h.head_kind == HEAD_TDT) {
        status = decode_tdt_greedy(model.host_decoder, enc, T_enc, d, s.n_threads, s.tdt_tokens, &s);
    } else if (h.head_kind == HEAD_RNNT) {
        status = decode_rnnt_greedy(model.host_decoder, enc, T_enc, d, s.n_threads, s.tdt_tokens, &s);
    } else {
        status = decode_ctc_greedy(model.host_decoder, enc, T_enc, d, s.n_threads, s.tdt_tokens);
    }
    s.decode_us = steady_now_us() - start;
    if (status != TRANSCRIBE_OK) return status;

    const Tokenizer& tokenizer = model.text_tokenizer;
    const std::vector<int32_t> ids = append_result_tokens(s, model, params != nullptr && params->keep_specials != 0);
    // Nothing decoded, or everything stripped, counts as success and leaves before words, segments
    // or has_result are touched. The steps below rely on at least one token.
    if (s.tokens.empty()) return TRANSCRIBE_OK;

    std::vector<int32_t> word_ids;
    // Finishes the last word: its text is decoded from the collected ids without the leading
    // space, and its end time is that of its last token. The word must own at least one token, or
    // the index would fall before its first.
    auto close_word = [&] {
        transcribe_session::WordEntry& word = s.words.back();
        word.text = decode_ids(tokenizer, word_ids);
        if (!word.text.empty() && word.text[0] == ' ') word.text.erase(0, 1);
        word.t1_ms = s.tokens[static_cast<size_t>(word.first_token + word.n_tokens - 1)].t1_ms;
        word_ids.clear();
    };
    for (size_t i = 0; i < s.tokens.size(); ++i) {
        transcribe_session::TokenEntry& token = s.tokens[i];
        // The first token opens a word even without a word-start mark, so words.back() is always
        // valid below. Three pieces where the first and third carry the mark give two words, with
        // first_token 0 and 2 and n_tokens 2 and 1.
        if (i == 0 || starts_word(tokenizer.token(token.id))) {
            if (i > 0) close_word();
            transcribe_session::WordEntry word;
            word.t0_ms = token.t0_ms;
            word.first_token = static_cast<int32_t>(i);
            s.words.push_back(std::move(word));
        }
        token.word_index = static_cast<int32_t>(s.words.size() - 1);
        ++s.words.back().n_tokens;
        word_ids.push_back(token.id);
    }
    // A word is closed by the start of the next one, so the last word needs its own call.
    close_word();

    // The transcript is decoded from all kept ids in one go rather than joined from the words;
    // then the whitespace is tidied.
    std::string text = decode_ids(tokenizer, ids);
    normalize_transcript_whitespace(text);
    transcribe_session::SegmentEntry segment;
    segment.text = text;
    segment.t0_ms = s.tokens.front().t0_ms;
    segment.t1_ms = s.tokens.back().t1_ms;
    segment.n_words = static_cast<int32_t>(s.words.size());
    segment.n_tokens = static_cast<int32_t>(s.tokens.size());
    s.segments.push_back(std::move(segment));
    s.text = std::move(text);

    // Words and tokens are built in full first and cut down afterwards, because segment times and
    // word ranges are derived from the tokens. The default kind resolves to the model's own, and
    // the resolved value is what gets stored.
    int32_t kind = params != nullptr ? params->timestamps : TRANSCRIBE_TIMESTAMPS_DEFAULT;
    if (kind == TRANSCRIBE_TIMESTAMPS_DEFAULT) kind = model.caps.timestamps;
    apply_timestamp_kind(s, kind);
    s.timestamp_kind = kind;
    s.has_result = 1;
    return TRANSCRIBE_OK;
}

transcribe_status run_one_shot_inner(ParakeetSession& s, const ParakeetModel& model, const float* pcm, int n_samples,
                                     const transcribe_run_params* params) {
    // The caller clears old results; this function does not. Abort requests are polled here, after
    // the features and after the encoder, so cancelling takes effect between stages.
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    if (model.mel == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const ParakeetHParams& h = model.hparams;
    int32_t n_mels = 0;
    int32_t n_frames = 0;
    int64_t start = steady_now_us();
    const transcribe_status fe =
        model.mel->compute(pcm, static_cast<uint64_t>(n_samples), s.features, n_mels, n_frames, 0);
    s.frontend_us = steady_now_us() - start;
    if (fe != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: MelFrontend::compute failed (%s)", transcribe_status_string(fe));
        return fe;
    }

    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    EncoderBuild g;
    if (transcribe_status st = prepare_encoder_graph(s, model, n_frames, 1, false, nullptr, g, "parakeet run");
        st != TRANSCRIBE_OK) {
        return st;
    }
    // Copies no more than the smaller of the feature buffer and the tensor, so neither is overrun
    // if their sizes differ.
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0,
                            std::min(s.features.size() * sizeof(float), ggml_nbytes(g.mel_in)));
    debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    if (transcribe_status st = upload_shared_inputs(s, model, g, params, 1, "parakeet run"); st != TRANSCRIBE_OK) {
        return st;
    }
    const ggml_status compute = compute_graph(s, g, s.encode_us);
    // Resets the decode time so that a failed encode does not leave the previous run's figure in
    // place.
    s.decode_us = 0;
    if (compute != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: ggml_backend_sched_graph_compute failed (%d)",
                static_cast<int>(compute));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    dump_encoder_intermediates(g);
    // This pointer lives in compute_ctx and stays valid only until the next prepare_encoder_graph
    // call.
    s.enc_out_tensor = g.output;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;

    // Dimension 0 varies fastest in ggml, so the copied buffer is T_enc consecutive rows of d
    // values, the layout decode_and_populate expects.
    const auto d = static_cast<int>(g.output->ne[0]);
    const auto T_enc = static_cast<int>(g.output->ne[1]);
    if (d < 1 || T_enc < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]", d, T_enc);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s.enc_out_host.resize(static_cast<size_t>(T_enc) * static_cast<size_t>(d));
    ggml_backend_tensor_get(g.output, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
    // With a prompt, g.output is the prompted result, so the plain encoder output is read
    // separately from g.final and dumped under the usual name. The read uses the output's size, so
    // both tensors must have the same shape.
    if (h.has_prompt && debug::enabled() && g.final != nullptr) {
        std::vector<float> plain(s.enc_out_host.size());
        ggml_backend_tensor_get(g.final, plain.data(), 0, plain.size() * sizeof(float));
        const int64_t shape[2] = {T_enc, d};
        debug::dump_host_f32("dec.enc_out", plain.data(), static_cast<int64_t>(plain.size()), shape, 2,
                             "decoder.enc_out");
    }
    return decode_and_populate(s, model, params, s.enc_out_host.data(), T_enc, d, -1,
                               h.has_prompt ? "dec.enc_out_prompted" : nullptr);
}

transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params) {
    // Arguments are checked before the session is cast or cleared, so a rejected call leaves an
    // earlier result intact.
    if (pcm == nullptr || n_samples <= 0 || !runnable(session)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<ParakeetSession*>(session);
    s.clear_result();
    return run_one_shot_inner(s, *static_cast<const ParakeetModel*>(session->model), pcm, n_samples, params);
}

namespace {

// Frames of an item of n mel frames after `stages` stride-2 stages of the
// pre-encoder: ((n - 1) >> stages) + 1, or n / 2 + 1 per stage when causal
// (its padding sits on the left and adds a frame).
int32_t subsampled_frames(int32_t n, int stages, bool causal) {
    // For n = 100 the three stages give 50, 25, 13, or 51, 26, 14 when causal. Masks and valid
    // lengths both come from here, so the rounding must match the pre-encoder's convolutions.
    for (int i = 0; i < stages; ++i) n = causal ? n / 2 + 1 : (n - 1) / 2 + 1;
    return n;
}

// The batch in one graph: every item's features are in `features`.
transcribe_status run_batch_encode(ParakeetSession& s, const ParakeetModel& model,
                                   const std::vector<std::vector<float>>& features,
                                   const std::vector<int32_t>& frames, const transcribe_run_params* params,
                                   int64_t frontend_us) {
    const ParakeetHParams& h = model.hparams;
    const auto n_items = static_cast<int32_t>(features.size());
    // Both lists must be non-empty, which run_batch ensures by rejecting n_items <= 0. When all
    // items have equal length nothing is padded, and the graph is built without padding masks.
    const int32_t longest = *std::max_element(frames.begin(), frames.end());
    const bool masks = *std::min_element(frames.begin(), frames.end()) != longest;

    std::vector<float> packed;
    pack_pad_channel_major(packed, features, frames, h.num_mels, longest);
    EncoderBuild g;
    // The null prefix keeps a failed preparation out of the log; the status still reaches the
    // caller.
    if (transcribe_status st = prepare_encoder_graph(s, model, longest, n_items, masks, nullptr, g, nullptr);
        st != TRANSCRIBE_OK) {
        return st;
    }
    ggml_backend_tensor_set(g.mel_in, packed.data(), 0, packed.size() * sizeof(float));
    if (transcribe_status st = upload_shared_inputs(s, model, g, params, n_items, "parakeet run_batch");
        st != TRANSCRIBE_OK) {
        return st;
    }
    const bool causal = h.att_context_style == ATT_CHUNKED_LIMITED;
    ggml_tensor* stage_masks[3] = {g.valid_masks.s1, g.valid_masks.s2, g.valid_masks.s3};
    for (int stage = 0; stage < 3; ++stage) {
        ggml_tensor* mask = stage_masks[stage];
        if (mask == nullptr) continue;
        const auto width = static_cast<int32_t>(mask->ne[1]);
        std::vector<int32_t> lengths(frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            // Stage index 0 means one halving already done, hence stage + 1. Clamping to the
            // mask's width keeps a length from exceeding the rows being filled.
            lengths[i] = std::min(width, subsampled_frames(frames[i], stage + 1, causal));
        }
        fill_valid_frame_mask(mask, lengths, width, n_items);
    }
    const auto T_enc = static_cast<int32_t>(g.output->ne[1]);
    const auto d = static_cast<int32_t>(g.output->ne[0]);
    // Real encoder frames per item, with the full width as default when no padding exists. The
    // decoder later gets this count, so it never reads the frames that come from padding.
    std::vector<int32_t> valid(frames.size(), T_enc);
    if (masks) {
        for (size_t i = 0; i < frames.size(); ++i) valid[i] = std::min(T_enc, subsampled_frames(frames[i], 3, causal));
        fill_keypad_mask(g.attn_pad_mask, valid, T_enc, n_items);
        fill_valid_frame_mask(g.conv_pad_mask, valid, T_enc, n_items);
    }

    // This is the time for the whole batch, so it goes into a local and on to decode_batch_slices
    // together with the frontend time, not straight into the session.
    int64_t encode_us = 0;
    const ggml_status compute = compute_graph(s, g, encode_us);
    if (compute != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(compute));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    dump_encoder_intermediates(g);
    s.enc_out_tensor = g.output;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    s.enc_out_host.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
    // Slices are spaced by the padded length T_enc, even for shorter items; valid[i] only limits
    // how many rows of a slice are decoded.
    const size_t stride = static_cast<size_t>(T_enc) * static_cast<size_t>(d);
    const char* dump_name = h.has_prompt ? "dec.enc_out_prompted" : nullptr;
    return decode_batch_slices(s, n_items, s.enc_out_host.data(), stride, encode_us, frontend_us,
                               [&](int i, const float* slice) {
                                   return decode_and_populate(s, model, params, slice, valid[static_cast<size_t>(i)],
                                                              d, i, dump_name);
                               });
}

}  // namespace

// Tries one shared graph for the whole batch and falls back to separate runs if the features of
// any item cannot be computed.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n_items,
                            const transcribe_run_params* params) {
    if (pcm == nullptr || n_samples == nullptr || n_items <= 0 || !runnable(session)) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    auto& s = *static_cast<ParakeetSession*>(session);
    const auto& model = *static_cast<const ParakeetModel*>(session->model);
    if (model.mel == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

    const auto n = static_cast<size_t>(n_items);
    // Both vectors get their full size before the parallel loop, so each worker writes only to its
    // own slot and no lock is needed.
    std::vector<std::vector<float>> features(n);
    std::vector<int32_t> frames(n, 0);
    const int64_t start = steady_now_us();
    // A null pointer, a non-positive length, a frontend error or zero frames in one item makes the
    // whole result false, since the shared graph needs every item.
    const bool features_ok = parallel_for_all(n_items, s.n_threads, [&](int i) {
        const auto k = static_cast<size_t>(i);
        if (pcm[i] == nullptr || n_samples[i] <= 0) return false;
        int32_t mels = 0;
        const transcribe_status st =
            model.mel->compute(pcm[i], static_cast<uint64_t>(n_samples[i]), features[k], mels, frames[k], 0);
        return st == TRANSCRIBE_OK && frames[k] > 0;
    });
    const int64_t frontend_us = steady_now_us() - start;
    // Once all features are ready, the batch path's status is final: a failure there is returned
    // for the batch and not retried item by item.
    if (features_ok) return run_batch_encode(s, model, features, frames, params, frontend_us);

    // One run per item, each result stored with its own status.
    for (int i = 0; i < n_items; ++i) {
        // Stopping here leaves the results already stored for earlier items in place.
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        if (pcm[i] != nullptr && n_samples[i] > 0) {
            s.clear_result();
            const transcribe_status status = run_one_shot_inner(s, model, pcm[i], n_samples[i], params);
            // A failed item is recorded with its status and the loop goes on, so one bad recording
            // does not cost the others their results.
            s.results.push_back(s.capture_result(status));
        } else {
            // An unusable item still gets an entry, so results stay in the same order as the
            // inputs.
            transcribe_session::ResultSet empty;
            empty.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
            s.results.push_back(std::move(empty));
        }
    }
    // OK means every item was handled, not that each one succeeded; the outcome of an item is in
    // its own status.
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
