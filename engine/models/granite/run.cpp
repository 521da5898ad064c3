// The granite speech run: stacked mel frames through the encoder and the
// projector, the chat prompt around the audio tokens, one prefill, greedy
// steps on the device, and the transcript with optional word timestamps
// parsed from the model's inline time tags.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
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
#include "models/granite/granite.h"

namespace transcribe::granite {

namespace {

constexpr const char* k_variant_41 = "granite-speech-4.1-2b";
constexpr const char* k_variant_41_plus = "granite-speech-4.1-2b-plus";

// Pairs a model variant with its transcription instruction. instruction_of compares the full
// variant string, so a variant that is not listed exactly gets k_default_instruction.
struct VariantRow {
    const char* variant;
    const char* instruction;
};

// The blank that opens the second instruction is part of the prompt: the suffix is tokenized
// straight from this text, so trimming it would change the ids the model sees.
constexpr VariantRow k_variant_instructions[] = {
    {k_variant_41, "transcribe the speech with proper punctuation and capitalization."},
    {k_variant_41_plus, " can you transcribe the speech into a written format?"},
};
constexpr const char* k_default_instruction = "can you transcribe the speech into a written format?";
constexpr const char* k_timestamp_instruction =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";
// System texts go only into the role-marked prompt of build_granite_affixes; the plain
// USER/ASSISTANT form carries none.
constexpr const char* k_system_text =
    "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
constexpr const char* k_system_text_plus =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You are "
    "a helpful AI assistant";

// Spellings that select one target language. They must be written in lowercase, because
// target_name lowers the caller's text and not the table. A row may fill all five slots, as the
// Mandarin one does, and then has no null at its end.
struct TargetRow {
    const char* values[5];  // null-terminated when shorter
    const char* name;
};

// The names in the second column end up inside the translate instruction, so changing one changes
// the prompt.
constexpr TargetRow k_targets[] = {
    {{"de", "ger", "deu", "german"}, "German"},
    {{"fr", "fra", "fre", "french"}, "French"},
    {{"es", "spa", "spanish"}, "Spanish"},
    {{"pt", "por", "portuguese"}, "Portuguese"},
    {{"ja", "jpn", "japanese"}, "Japanese"},
    {{"it", "ita", "italian"}, "Italian"},
    {{"zh", "zh-cn", "cmn", "mandarin", "chinese"}, "Mandarin"},
    {{"en", "eng", "english"}, "English"},
};

// Maps a language code or English name to the name used in the prompt, ignoring ASCII case: "DE",
// "ger" and "German" all give "German". Returns null for a language outside the table. `target`
// must not be null; the result points at static text and needs no freeing.
const char* target_name(const char* target) {
    std::string lower(target);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const TargetRow& row : k_targets) {
        for (const char* value : row.values) {
            // Unused slots of a short row are null and must be skipped before the comparison with
            // std::string.
            if (value != nullptr && lower == value) return row.name;
        }
    }
    return nullptr;
}

// The instruction of the run: translation, word timestamps, or the variant's own.
transcribe_status instruction_of(const GraniteHParams& h, const transcribe_run_params* params, std::string& out) {
    // The variant's own instruction is settled first, so null params or a plain transcription
    // return with `out` already complete.
    out = k_default_instruction;
    for (const VariantRow& row : k_variant_instructions) {
        if (h.variant == row.variant) out = row.instruction;
    }
    if (params == nullptr) return TRANSCRIBE_OK;
    // Translation is tested before timestamps, so a translate run that also asks for word times
    // gets the translate instruction and no request for time tags. Target "fr" gives "can you
    // translate the speech into French?".
    if (params->task == TRANSCRIBE_TASK_TRANSLATE) {
        if (params->target_language == nullptr || params->target_language[0] == '\0') {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite: translate task requires --target-language");
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        const char* name = target_name(params->target_language);
        if (name == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite: target_language '%s' is not advertised", params->target_language);
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        out = std::string("can you translate the speech into ") + name + "?";
    } else if (params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
        out = k_timestamp_instruction;
    }
    return TRANSCRIBE_OK;
}

// Appends the encoding of `text`.
transcribe_status append_text(const Tokenizer& tok, const std::string& text, std::vector<int32_t>& ids) {
    // Encoding goes into a separate vector, so a failed encode leaves `ids` as it was.
    std::vector<int32_t> piece;
    if (transcribe_status s = tok.encode(text, piece); s != TRANSCRIBE_OK) return s;
    ids.insert(ids.end(), piece.begin(), piece.end());
    return TRANSCRIBE_OK;
}

// A token id or a text, in prompt order.
struct PromptPart {
    // Used only when `text` is null; the -1 that accompanies a text in the part lists is ignored.
    int32_t id = -1;
    const char* text = nullptr;
};

// Appends the parts in list order and stops at the first text that fails to encode. Ids of earlier
// parts stay in `ids` then, so a caller must not use the list after an error.
transcribe_status append_parts(const Tokenizer& tok, std::initializer_list<PromptPart> parts,
                               std::vector<int32_t>& ids) {
    for (const PromptPart& part : parts) {
        if (part.text == nullptr) {
            ids.push_back(part.id);
        } else if (transcribe_status s = append_text(tok, part.text, ids); s != TRANSCRIBE_OK) {
            return s;
        }
    }
    return TRANSCRIBE_OK;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Strips blanks at both ends. Text made up of blanks alone runs `first` up to `last` and gives an
// empty string, which add_word relies on to drop empty words.
std::string trimmed(const std::string& text) {
    size_t first = 0, last = text.size();
    while (first < last && is_blank(text[first])) ++first;
    while (last > first && is_blank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// The tag "[T:n]" (blanks allowed around n) at text[j]: its value and the
// index after its ']', or false.
bool read_tag(const std::string& text, size_t j, int64_t& value, size_t& after) {
    // `value` and `after` are written only on success, so a malformed tag leaves the caller's
    // variables alone. "[T:45]" at j = 0 gives value 45 and after 6; "[T: 45 ]" gives the same
    // value and after 8. "[T:]" and an unclosed "[T:45" give false.
    const size_t n = text.size();
    // The length test comes first so that the three character reads stay inside the text.
    if (j + 2 >= n || text[j] != '[' || text[j + 1] != 'T' || text[j + 2] != ':') return false;
    size_t k = j + 3;
    while (k < n && is_blank(text[k])) ++k;
    if (k >= n || text[k] < '0' || text[k] > '9') return false;
    // Saturation keeps the arithmetic inside int64: the cap is about 9.2e16, so the next v * 10
    // plus a digit stays near 9.2e17, below the limit of about 9.2e18. The later conversion to
    // milliseconds multiplies by 10 and has the same headroom. The loop still consumes every
    // digit, so an overlong number does not break the tag.
    int64_t v = 0;
    while (k < n && text[k] >= '0' && text[k] <= '9') {
        // Digits past the range of any real time keep the value saturated.
        v = std::min<int64_t>(v * 10 + (text[k] - '0'), std::numeric_limits<int64_t>::max() / 100);
        ++k;
    }
    if (k >= n) return false;
    while (k < n && is_blank(text[k])) ++k;
    if (k >= n || text[k] != ']') return false;
    value = v;
    after = k + 1;
    return true;
}

constexpr const char* k_oom = " \xE2\x80\x94 out of memory.";
constexpr const char* k_run = "granite run";
constexpr size_t k_mib = size_t(1) << 20;
// Node capacity asked of the backend scheduler. run_batch and encode pass the same value.
constexpr int k_sched_graph_nodes = 32768;

// Frees the session's compute context and makes one of `mib` MiB of
// tensor metadata; 4 when that fails.
transcribe_status reset_ctx_g(GraniteSession& s, size_t mib) {
    return s.new_compute_ctx(mib * k_mib) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

void free_ctx(GraniteSession& s) { s.free_compute_ctx(); }

// Assigns backends and memory to `graph`. The reset drops the scheduler's allocation for the graph
// before it, so any output of that graph must have been copied to host memory by now. Inputs can
// be set only after this succeeds, since tensors have no backing buffer earlier.
bool alloc_graph(GraniteSession& s, ggml_cgraph* graph) {
    ggml_backend_sched_reset(s.sched);
    return ggml_backend_sched_alloc_graph(s.sched, graph);
}

// Fills a float tensor with zeros. Freshly allocated graph memory holds arbitrary values, so
// padding inputs must be written explicitly. A null tensor means the graph has no such padding and
// is skipped.
void set_zeros(ggml_tensor* t) {
    if (t == nullptr) return;
    const std::vector<float> zeros(size_t(ggml_nelements(t)), 0.0f);
    ggml_backend_tensor_set(t, zeros.data(), 0, zeros.size() * sizeof(float));
}

void dump(ggml_tensor* t, const char* stage) {
    if (t != nullptr) debug::dump_tensor(ggml_get_name(t), t, stage);
}

// Encoder output [Z, T] of T stacked frames into `enc_out`; messages led by
// `who` ("granite run", or the batch's "granite encode_one").
transcribe_status encode(GraniteSession& s, const GraniteModel& model, const std::vector<float>& frames, int T,
                         std::vector<float>& enc_out, const char* who) {
    // Steps follow ggml's order: build the graph in a new context, allocate it, upload the inputs,
    // compute, then copy the output to the host. The context is left alive at the end; project
    // replaces it through reset_ctx_g. project also uses the scheduler and thread setup made here,
    // so it has to run after this.
    const GraniteHParams& h = model.hparams;
    if (reset_ctx_g(s, 32) != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: compute context allocation failed%s", who, k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const EncoderGraph g = build_encoder_graph(s.compute_ctx, model.weights, h, T);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!s.ensure_sched(model.plan, k_sched_graph_nodes)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_sched_new failed", who);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!alloc_graph(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: encoder graph allocation failed%s", who, k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.mel_in, frames.data(), 0, frames.size() * sizeof(float));
    const int block = h.enc_context_size;
    // The distance table depends on the block size and the position limit alone, not on the audio,
    // yet it is uploaded on each run because the graph and its input tensor are new.
    const std::vector<int32_t> dists = precompute_attention_dists(block, h.enc_max_pos_emb);
    ggml_backend_tensor_set(g.dists, dists.data(), 0, dists.size() * sizeof(int32_t));
    // One block-by-block plane per encoder block, all zero to begin with. Only a partly filled
    // last block needs other values; when the frames fill it exactly, the zeros stay. With a block
    // of 200 and 3 blocks the buffer holds 120000 floats.
    std::vector<float> mask(size_t(block) * size_t(block) * size_t(g.n_blocks), 0.0f);
    if (g.last_len > 0 && g.last_len < block) {
        const std::vector<float> last = precompute_last_block_mask(block, g.last_len);
        // The precomputed mask is copied over the tail of the buffer, which is where the last
        // block's plane lies; its position is counted back from the end by its own size.
        std::copy(last.begin(), last.end(), mask.end() - static_cast<ptrdiff_t>(last.size()));
    }
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(float));
    set_zeros(g.zero_pad);
    s.cpu.configure(s.sched, s.n_threads);
    // Timing starts after graph building and uploads, so encode_us covers the compute alone.
    const int64_t start = steady_now_us();
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph); st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: encoder graph compute failed (%d)", who, static_cast<int>(st));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s.encode_us = steady_now_us() - start;
    if (debug::enabled()) {
        for (ggml_tensor* t : {g.input_linear_out, g.first_block_out, g.mid_block_out, g.last_block_out, g.out}) {
            dump(t, "encoder");
        }
    }
    // The output is copied out here because the projector's context and allocation replace the
    // ones that hold it.
    enc_out.resize(size_t(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, enc_out.data(), 0, enc_out.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Projector over the encoder frames: s.audio_features and s.n_audio_tokens.
transcribe_status project(GraniteSession& s, const GraniteModel& model, int T, const std::vector<float>& enc_out,
                          const char* who) {
    if (reset_ctx_g(s, 16) != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: projector compute context allocation failed%s", who, k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // T is the frame count of the encoder output, the same value that was given to encode; enc_out
    // must hold the output for that many frames.
    const ProjectorGraph g = build_projector_graph(s.compute_ctx, model.weights, model.hparams, T);
    if (g.graph == nullptr || g.out == nullptr) {
        free_ctx(s);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!alloc_graph(s, g.graph)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: projector graph allocation failed%s", who, k_oom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.enc_in, enc_out.data(), 0, enc_out.size() * sizeof(float));
    set_zeros(g.enc_pad);
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph); st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: projector graph compute failed (%d)", who, static_cast<int>(st));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (debug::enabled()) {
        dump(g.qformer_out, "projector");
        dump(g.out, "projector");
    }
    // Both results live in the session and are overwritten by the next call. decode reads them
    // directly, while the batched run copies them per utterance.
    s.n_audio_tokens = g.n_audio;
    s.audio_features.resize(size_t(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, s.audio_features.data(), 0, s.audio_features.size() * sizeof(float));
    free_ctx(s);
    return TRANSCRIBE_OK;
}

// The prompt through the decoder (separate gate and up weights) and greedy
// steps after its choice (packed ones); ids ends without the eos id and
// holds at most max_new tokens. truncated: the budget ran out first. The
// prefill's compute time is the decode timing.
transcribe_status decode(GraniteSession& s, const GraniteModel& model, const std::vector<int32_t>& prefix,
                         const std::vector<int32_t>& suffix, int max_new, std::vector<int32_t>& ids,
                         bool& truncated) {
    const GraniteHParams& h = model.hparams;
    const int n_audio = s.n_audio_tokens;
    // The audio tokens sit between prefix and suffix. With 10 prefix ids, 30 audio tokens and 12
    // suffix ids, T is 52 and positions 10 to 39 belong to the audio.
    const int T = static_cast<int>(prefix.size() + suffix.size()) + n_audio;
    std::vector<int32_t> prompt(prefix);
    // Zeros hold the audio positions so that the prompt length matches T; the audio features are
    // handed over separately in d.audio.
    prompt.resize(prompt.size() + size_t(n_audio), 0);
    prompt.insert(prompt.end(), suffix.begin(), suffix.end());
    audio_llm::GreedyDecode d;
    // `d` borrows pointers to `prompt`, to `stepper` and to the session's audio features. All of
    // them must stay alive and unresized until greedy_decode returns.
    d.prompt = &prompt;
    d.audio = s.audio_features.data();
    d.shape = prefill_shape(T, n_audio, static_cast<int>(prefix.size()), static_cast<int>(suffix.size()),
                            s.dec_use_flash);
    d.names = prefill_names();
    d.texts = prefill_texts();
    d.prefill_bytes = 64 * k_mib;
    d.prefill_context = "granite run: decoder compute context allocation failed \xE2\x80\x94 out of memory.";
    d.prefill_alloc = "granite run: decoder prefill graph allocation failed \xE2\x80\x94 out of memory.";
    d.prefill_compute = "granite run: decoder prefill compute failed (%d)";
    d.n_kv = s.kv.n_ctx;
    const audio_llm::Decoder stepper = decoder_of(model.weights, h, true);
    d.step_decoder = &stepper;
    d.step_bytes = 32 * k_mib;
    d.step_context = "granite run: step compute context allocation failed \xE2\x80\x94 out of memory.";
    d.step_alloc = "granite run: decode step graph allocation failed \xE2\x80\x94 out of memory.";
    // One step past the budget shows whether the output ended there.
    d.max_tokens = max_new + 1;
    d.eos_id = h.eos_id;
    d.step_compute = "granite run: step compute failed (%d)";
    audio_llm::DecodeTimes times;
    const transcribe_status st =
        audio_llm::greedy_decode(s, decoder_of(model.weights, h, false), d, ids, &times, "granite");
    // With no token produced, the session keeps its former decode timing.
    if (!ids.empty()) s.decode_us = times.prefill_compute_us;
    free_ctx(s);
    // The status is checked before ids.back(), which needs at least one id; a successful decode is
    // relied on to have left one.
    if (st != TRANSCRIBE_OK) return st;
    truncated = false;
    // With max_new = 200 the loop may yield 201 ids. If the 201st is the eos id, it is removed and
    // 200 tokens remain, complete. If it is an ordinary token, the output is marked truncated and
    // cut back to 200.
    if (ids.back() == h.eos_id) {
        ids.pop_back();
    } else {
        truncated = true;
        if (static_cast<int>(ids.size()) > max_new) ids.resize(size_t(max_new));
    }
    return TRANSCRIBE_OK;
}

int64_t audio_ms_of(const GraniteHParams& h, int n_samples) {
    return h.fe_sample_rate > 0 ? int64_t(n_samples) * 1000 / h.fe_sample_rate : 0;
}

// The transcript of the decoded text: with word timestamps asked and a word
// found in it, the clean text of its tags with their words and segment
// (kind word); otherwise the text as it stands (kind none), the whole-audio
// segment left to the caller.
int32_t transcript_of(const std::string& decoded, int64_t audio_ms, const transcribe_run_params* params,
                      std::string& text, std::vector<transcribe_session::WordEntry>& words,
                      std::vector<transcribe_session::SegmentEntry>& segments) {
    text = decoded;
    if (params == nullptr || params->timestamps != TRANSCRIBE_TIMESTAMPS_WORD) return TRANSCRIBE_TIMESTAMPS_NONE;
    // `words` is appended to, so success is judged by growth and not by the vector being
    // non-empty. When nothing was added, `text` still holds the decoded string unchanged.
    const size_t before = words.size();
    std::string clean = parse_granite_word_timestamps(decoded, audio_ms, words, segments);
    if (words.size() == before) return TRANSCRIBE_TIMESTAMPS_NONE;
    text = std::move(clean);
    return TRANSCRIBE_TIMESTAMPS_WORD;
}

}  // namespace

transcribe_status build_granite_affixes(const GraniteModel& model, const transcribe_run_params* params,
                                        std::vector<int32_t>& prefix, std::vector<int32_t>& suffix) {
    // Fills the ids that go before the audio tokens (`prefix`) and after them (`suffix`); the
    // instruction belongs to the suffix. Both are cleared first, so callers may reuse vectors, but
    // on an error their content may be partial. The result depends on the model and the params,
    // not on the audio, which lets a batch build it once.
    prefix.clear();
    suffix.clear();
    std::string instruction;
    if (transcribe_status s = instruction_of(model.hparams, params, instruction); s != TRANSCRIBE_OK) return s;
    const Tokenizer& tok = model.text_tokenizer;
    const ChatTokens& c = model.chat;
    // The role-marked form needs the marker in the chat template and valid ids for both role
    // tokens. If either is lacking, the prompt falls back to plain "USER: " and "ASSISTANT:" text.
    const bool roles = model.chat_template.find("<|start_of_role|>") != std::string::npos && c.start_of_role >= 0 &&
                       c.end_of_role >= 0;
    if (!roles) {
        if (transcribe_status s = append_text(tok, "USER: ", prefix); s != TRANSCRIBE_OK) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite: tokenize(prefix) failed");
            return s;
        }
        if (transcribe_status s = append_text(tok, instruction + "\n ASSISTANT:", suffix); s != TRANSCRIBE_OK) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite: tokenize(suffix) failed");
            return s;
        }
        return TRANSCRIBE_OK;
    }
    // The system text follows the same variant string that selects the instruction.
    const char* system = model.hparams.variant == k_variant_41_plus ? k_system_text_plus : k_system_text;
    const int32_t sor = c.start_of_role, eor = c.end_of_role, eot = c.end_of_text;
    // Special tokens are given as ids and the rest as text, so the markers do not depend on how
    // the tokenizer would split their spelling. The prefix stops right after the user role header,
    // which places the audio at the start of the user turn.
    if (transcribe_status s = append_parts(tok,
                                           {{sor}, {-1, "system"}, {eor}, {-1, system}, {eot}, {-1, "\n"}, {sor},
                                            {-1, "user"}, {eor}},
                                           prefix);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Closes the user turn and opens the assistant's, so the first generated token is transcript.
    // The c_str() pointer stays valid because `instruction` outlives the call.
    return append_parts(tok, {{-1, instruction.c_str()}, {eot}, {-1, "\n"}, {sor}, {-1, "assistant"}, {eor}}, suffix);
}

std::string parse_granite_word_timestamps(const std::string& text, int64_t audio_ms,
                                          std::vector<transcribe_session::WordEntry>& words,
                                          std::vector<transcribe_session::SegmentEntry>& segments) {
    // Each tag closes the text gathered since the tag before it. "hello [T:45] world [T:82]" gives
    // hello from 0 to 450 ms, world from 450 to 820 ms, and returns "hello world". Words are split
    // at tags only, so several words before one tag become a single entry. Earlier entries of
    // `words` are left alone, and first_word marks where the new ones start.
    const size_t first_word = words.size();
    std::string buffer;
    // prev_raw is the last tag's number as written, before wrap correction; -1 means no tag yet,
    // so the first tag cannot count as a wrap. prev_end is the corrected time in milliseconds.
    int64_t prev_end = 0, prev_raw = -1, wraps = 0;
    // Turns the gathered text into a word that starts at the previous tag's time. The buffer is
    // cleared even when the word is dropped, or its text would leak into the next one.
    auto add_word = [&](int64_t end) {
        const std::string word = trimmed(buffer);
        buffer.clear();
        // Blank text and a lone "_" produce no entry. The caller still moves prev_end to the tag's
        // time, so the span they cover becomes a gap: "a [T:10] _ [T:50] b [T:70]" gives a at 0 to
        // 100 ms and b at 500 to 700 ms.
        if (word.empty() || word == "_") return;
        transcribe_session::WordEntry entry;
        entry.text = word;
        entry.t0_ms = prev_end;
        entry.t1_ms = end;
        words.push_back(entry);
    };
    for (size_t j = 0; j < text.size();) {
        int64_t n = 0;
        size_t after = 0;
        if (text[j] == '[' && read_tag(text, j, n, after)) {
            // Tag numbers are taken to restart after 1000 centiseconds, so a number lower than the
            // one before it adds another 1000. Tags 990 and then 5 give 9900 ms and (5 + 1000) *
            // 10 = 10050 ms. Equal numbers do not count as a wrap.
            if (prev_raw >= 0 && n < prev_raw) ++wraps;
            const int64_t end = (n + 1000 * wraps) * 10;
            // The word must be added before prev_end moves on, since prev_end is its start time.
            add_word(end);
            prev_end = end;
            prev_raw = n;
            j = after;
            continue;
        }
        // Anything that is not a well-formed tag, a stray '[' included, is kept as transcript
        // text.
        buffer += text[j];
        ++j;
    }
    // Text after the last tag has no end time of its own and runs to the end of the audio. The max
    // keeps its end from falling before its start when the last tag lies beyond the audio length.
    add_word(std::max(prev_end, audio_ms));

    // The returned text is rebuilt from the words, so tags and "_" marks are gone and the entries
    // are joined by single blanks.
    std::string clean;
    for (size_t i = first_word; i < words.size(); ++i) {
        if (!clean.empty()) clean += ' ';
        clean += words[i].text;
    }
    // One segment spans all the new words, from the first one's start to the last one's end. No
    // words means no segment, and the caller supplies its own.
    if (words.size() > first_word) {
        transcribe_session::SegmentEntry segment;
        segment.text = clean;
        segment.t0_ms = words[first_word].t0_ms;
        segment.t1_ms = words.back().t1_ms;
        segment.n_words = static_cast<int32_t>(words.size() - first_word);
        segments.push_back(segment);
    }
    return clean;
}

transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params) {
    // The null checks must come before the casts and before any use of the model. Empty audio is
    // refused here, so the later stages can count on at least one sample.
    if (session == nullptr || session->model == nullptr || pcm == nullptr || n_samples <= 0) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    debug::init();
    auto& s = *static_cast<GraniteSession*>(session);
    const auto& model = *static_cast<const GraniteModel*>(session->model);
    const GraniteHParams& h = model.hparams;
    if (!model.mel) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite run: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (model.plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

    const int64_t mel_start = steady_now_us();
    int T = 0;
    // Writes the stacked frames to the session and their count to T; encode and project both need
    // this same T.
    if (transcribe_status st = compute_mel_encoder_input(*model.mel, pcm, n_samples, s.n_threads, s.mel_input, T);
        st != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite run: mel/stack failed (%s)", transcribe_status_string(st));
        return st;
    }
    s.frontend_us = steady_now_us() - mel_start;
    const int64_t mel_shape[2] = {T, h.enc_input_dim};
    debug::dump_host_f32("enc.mel.in", s.mel_input.data(), static_cast<int64_t>(s.mel_input.size()), mel_shape, 2,
                         "encoder");

    std::vector<float> enc_out;
    // The order is fixed: the projector consumes enc_out, and the prompt length below needs the
    // audio token count that project stores in the session.
    if (transcribe_status st = encode(s, model, s.mel_input, T, enc_out, k_run); st != TRANSCRIBE_OK) return st;
    if (transcribe_status st = project(s, model, T, enc_out, k_run); st != TRANSCRIBE_OK) return st;

    std::vector<int32_t> prefix, suffix;
    if (transcribe_status st = build_granite_affixes(model, params, prefix, suffix); st != TRANSCRIBE_OK) return st;
    const int n_affix = static_cast<int>(prefix.size() + suffix.size());
    const int T_prompt = n_affix + s.n_audio_tokens;
    // The usable context, derived from the session's requested n_ctx and the model's position
    // limit.
    const int32_t limit = audio_llm::context_limit(s.n_ctx, h.dec_max_position_embeddings);
    // Room for the full output allowance is demanded up front, so an input that would leave less
    // is rejected rather than decoded with a smaller budget. The sum is made in int64 so that a
    // very long prompt cannot overflow it.
    if (int64_t(limit) < int64_t(T_prompt) + k_max_new_tokens) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "granite run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output within "
                "the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
                "it into segments.",
                s.n_audio_tokens, n_affix, limit, T_prompt + k_max_new_tokens);
        return TRANSCRIBE_ERR_INPUT_TOO_LONG;
    }
    // Rounds the needed length up to a multiple of 256, so that prompts of similar length ask for
    // the same cache size. With k_max_new_tokens at 256, a prompt of 300 gives (300 + 511) / 256 *
    // 256 = 768, which covers the 556 positions needed.
    const int32_t kv_ctx = (T_prompt + 2 * k_max_new_tokens - 1) / 256 * 256;
    if (transcribe_status st = audio_llm::ensure_run_kv(
            s.kv, model.plan.primary, decoder_shape(h), kv_ctx, audio_llm::kv_cache_type(s.precision),
            "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
            "\xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.");
        st != TRANSCRIBE_OK) {
        return st;
    }
    if (s.kv.n_ctx < T_prompt) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", T_prompt, s.kv.n_ctx);
        return TRANSCRIBE_ERR_INPUT_TOO_LONG;
    }
    // The rounding may carry the cache size past the context limit, so both bounds apply. With a
    // prompt of 300, a cache of 768 and a limit of 600, the budget is min(468, 300) = 300; the
    // output allowance then caps max_new.
    const int budget = std::min(s.kv.n_ctx - T_prompt, limit - T_prompt);
    const int max_new = std::min(budget, k_max_new_tokens);

    std::vector<int32_t> ids;
    bool truncated = false;
    if (transcribe_status st = decode(s, model, prefix, suffix, max_new, ids, truncated); st != TRANSCRIBE_OK) {
        return st;
    }
    // Rewritten on each run that gets this far, so a flag from an earlier run does not persist.
    s.truncated = truncated ? 1 : 0;
    if (truncated) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "granite run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget before "
                "end-of-stream; the transcript may be incomplete.",
                static_cast<int>(ids.size()));
    }

    const std::string decoded = model.text_tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
    const int64_t audio_ms = audio_ms_of(h, n_samples);
    // A truncated run still stores its text and segments; the status at the end tells the caller
    // that they may be incomplete.
    s.has_result = 1;
    s.timestamp_kind = transcript_of(decoded, audio_ms, params, s.text, s.words, s.segments);
    // When words were parsed, the parser has already added their segment. Otherwise this one
    // covers the whole audio and carries the full text.
    if (s.words.empty()) {
        transcribe_session::SegmentEntry segment;
        segment.text = s.text;
        segment.t1_ms = audio_ms;
        s.segments.push_back(segment);
    }
    return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

// ---- batched run ----

namespace {

constexpr const char* k_encode_one = "granite encode_one";

// State of one utterance on its way through run_batched. Its index in the vector is also its row
// in the batched decode and its place in the results, so entries must not be removed or reordered
// when one fails.
struct Utterance {
    // The starting value doubles as the result for an utterance with null or empty audio, which
    // the mel stage skips.
    int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    bool valid = false;          // encoded, and its prompt fits the context
    std::vector<float> frames;   // stacked mel frames, dropped once encoded
    int T = 0;
    std::vector<float> audio;    // projector output [H, n_audio]
    int32_t n_audio = 0;
    std::vector<int32_t> prompt;  // prefix, n_audio placeholders, suffix
};

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

transcribe_status run_batched(GraniteSession& s, const GraniteModel& model, const float* const* pcm,
                              const int* n_samples, int n, const transcribe_run_params* params) {
    const GraniteHParams& h = model.hparams;
    std::vector<int32_t> prefix, suffix;
    // One prefix and suffix serve the whole batch because all utterances share the params. An
    // error here fails the batch before any audio is processed.
    if (build_granite_affixes(model, params, prefix, suffix) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int n_affix = static_cast<int>(prefix.size() + suffix.size());
    const int32_t limit = audio_llm::context_limit(s.n_ctx, h.dec_max_position_embeddings);
    s.truncated = 0;

    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t mel_start = steady_now_us();
    // Mel work is spread across utterances, so each one gets a single thread. Every task writes to
    // its own slot, which is why no lock is needed. Failures are kept in the status, and the loop
    // below reports them in index order.
    parallel_for_all(n, audio_llm::batch_threads(s.n_threads), [&](int i) {
        Utterance& item = u[size_t(i)];
        if (pcm[i] != nullptr && n_samples[i] > 0) {
            item.status = compute_mel_encoder_input(*model.mel, pcm[i], n_samples[i], 1, item.frames, item.T);
        }
        return true;
    });
    const int64_t mel_us = steady_now_us() - mel_start;
    for (int i = 0; i < n; ++i) {
        const Utterance& item = u[size_t(i)];
        // Null or empty audio is passed over without a log line; its status alone reports it.
        if (pcm[i] == nullptr || n_samples[i] <= 0 || item.status == TRANSCRIBE_OK) continue;
        log_msg(TRANSCRIBE_LOG_ERROR, "granite run_batch: utterance %d mel/stack failed (%s)", i,
                transcribe_status_string(static_cast<transcribe_status>(item.status)));
    }

    int64_t encode_us = 0, enc_proj_us = 0;
    int T_max = 0, n_audio_max = 0, n_encoded = 0, n_decoded = 0;
    for (int i = 0; i < n; ++i) {
        // Encoding is serial, and an abort is noticed between utterances. It ends the batch at
        // once, before any result is stored.
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        Utterance& item = u[size_t(i)];
        if (item.status != TRANSCRIBE_OK) continue;
        const int64_t start = steady_now_us();
        std::vector<float> enc_out;
        item.status = encode(s, model, item.frames, item.T, enc_out, k_encode_one);
        // encode_us is added only after success, because a failed encode leaves the session's
        // value from an earlier one.
        if (item.status == TRANSCRIBE_OK) {
            encode_us += s.encode_us;
            item.status = project(s, model, item.T, enc_out, k_encode_one);
        }
        enc_proj_us += steady_now_us() - start;
        ++n_encoded;
        // Swapping with an empty vector releases the memory, which clear() would not do. It keeps
        // the frames of a large batch from piling up beside the projector outputs.
        std::vector<float>().swap(item.frames);
        if (item.status != TRANSCRIBE_OK) continue;  // the failing stage has logged
        item.n_audio = s.n_audio_tokens;
        // A copy is needed: the next utterance's project call overwrites the session's features.
        item.audio = s.audio_features;
        const int T_prompt = n_affix + item.n_audio;
        // Same rule as in the single run, but an utterance that is too long fails alone and the
        // others go on.
        if (int64_t(limit) < int64_t(T_prompt) + k_max_new_tokens) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "granite run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no "
                    "room for output within the %d-token context (need %d). Shorten the audio (see "
                    "transcribe_capabilities.max_audio_ms) or split it.",
                    i, item.n_audio, n_affix, limit, T_prompt + k_max_new_tokens);
            item.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
            continue;
        }
        item.prompt = prefix;
        item.prompt.resize(prefix.size() + size_t(item.n_audio), 0);
        item.prompt.insert(item.prompt.end(), suffix.begin(), suffix.end());
        item.valid = true;
        // The maxima cover only utterances that will be decoded, so a rejected long one does not
        // enlarge the cache or the padding.
        T_max = std::max(T_max, T_prompt);
        n_audio_max = std::max(n_audio_max, static_cast<int>(item.n_audio));
        ++n_decoded;
    }
    std::vector<int32_t> status(static_cast<size_t>(n));
    std::vector<uint8_t> decoded(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        status[size_t(i)] = u[size_t(i)].status;
        decoded[size_t(i)] = u[size_t(i)].valid ? 1 : 0;
    }
    // With nothing to decode, the per-utterance statuses are still stored and the call returns OK;
    // a caller has to look at each result to see the failures.
    if (n_decoded == 0) {
        audio_llm::store_batch_results(s, n, n_samples, h.fe_sample_rate, status, decoded, {}, {}, h.eos_id, {}, {});
        return TRANSCRIBE_OK;
    }

    // One cache length serves every row, so it is sized for the longest prompt plus the output
    // allowance, with the context limit passed along.
    const int32_t n_ctx = audio_llm::kv_target(T_max + k_max_new_tokens, limit);
    if (transcribe_status st = audio_llm::ensure_run_batch_kv(
            s, model.plan.primary, decoder_shape(h), n, n_ctx, audio_llm::kv_cache_type(s.precision), "granite",
            "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) \xE2\x80\x94 out of memory.");
        st != TRANSCRIBE_OK) {
        return st;
    }

    // The prefill's token and up to 256 steps: one token past the budget
    // shows, as in the single run, whether the output ended there.
    audio_llm::BatchedDecode decode{{}, T_max, n_ctx, h.eos_id, k_max_new_tokens + 1};
    // There is a row for each utterance, the failed ones included, which keeps row and utterance
    // indices equal. A failed one leaves its row at the default value.
    decode.rows.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        const Utterance& item = u[size_t(i)];
        if (!item.valid) continue;
        // Rows borrow pointers into `u`, so its vectors must not change until decode_batch has
        // returned.
        decode.rows[size_t(i)] = {item.prompt.data(), static_cast<int>(item.prompt.size()), item.audio.data(),
                                  static_cast<int>(prefix.size()), item.n_audio};
    }
    audio_llm::BatchGraphs graphs;
    graphs.prefill_bytes = 64 * k_mib;
    graphs.prefill_failures = {
        "granite run_batch: prefill compute context allocation failed \xE2\x80\x94 out of memory.",
        TRANSCRIBE_ERR_OUT_OF_MEMORY,
        "granite run_batch: batched prefill graph allocation failed \xE2\x80\x94 out of memory.",
        TRANSCRIBE_ERR_OUT_OF_MEMORY};
    // Both builders capture by reference and read the session's batched cache when called, so they
    // must not outlive this function.
    graphs.prefill = [&](ggml_context* ctx) {
        return build_prefill_graph_batched(ctx, model.weights, h, s.kv_batched, T_max, n, s.dec_use_flash);
    };
    graphs.step_bytes = 32 * k_mib;
    graphs.step_failures = {"granite run_batch: step compute context allocation failed \xE2\x80\x94 out of memory.",
                            TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "granite run_batch: batched step graph allocation failed \xE2\x80\x94 out of memory.",
                            TRANSCRIBE_ERR_OUT_OF_MEMORY};
    graphs.step = [&](ggml_context* ctx) {
        return build_step_graph_batched(ctx, model.weights, h, s.kv_batched, n_ctx, n, s.dec_use_flash).io;
    };
    audio_llm::BatchedDecodeResult out;
    const transcribe_status st = audio_llm::decode_batch(s, decode, graphs, out, "granite");
    free_ctx(s);
    if (st != TRANSCRIBE_OK) return st;

    if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
        const int steps = out.loop.steps;
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
                "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
                n, n_ctx, steps, T_max, n_audio_max, ms(mel_us), ms(enc_proj_us), n_encoded, ms(out.prefill_us),
                ms(out.loop.time_us), steps > 0 ? ms(out.loop.time_us) / steps : 0.0);
    }
    for (int i = 0; i < n; ++i) {
        // out.truncated marks rows that ended without the eos id. The extra step may have left
        // them one token over the allowance, and that token is cut so the stored text matches the
        // single run's limit.
        if (out.truncated[size_t(i)] == 0) continue;
        std::vector<int32_t>& ids = out.ids[size_t(i)];
        if (ids.size() > size_t(k_max_new_tokens)) ids.resize(size_t(k_max_new_tokens));
        log_msg(TRANSCRIBE_LOG_WARN,
                "granite run_batch: utterance %d output truncated at %d tokens \xE2\x80\x94 decode reached the "
                "generation budget before end-of-stream; the transcript may be incomplete.",
                i, static_cast<int>(out.ids[size_t(i)].size()));
    }
    // Decode time here is prefill plus the step loop, whereas the single run reports its prefill
    // alone; the two figures are not comparable.
    const audio_llm::BatchTimes times{mel_us, encode_us, out.prefill_us + out.loop.time_us, n};
    const Tokenizer& tok = model.text_tokenizer;
    // The callback gives each decoded row its text, words and segments through transcript_of, as
    // the single run does. It uses that utterance's own sample count, which sets the end time of
    // any text after the last tag.
    audio_llm::store_batch_results(
        s, n, n_samples, h.fe_sample_rate, status, decoded, out.ids, out.truncated, h.eos_id, times,
        [&](int i, const std::vector<int32_t>& ids, transcribe_session::ResultSet& r) {
            const std::string text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
            r.timestamp_kind =
                transcript_of(text, audio_ms_of(h, n_samples[i]), params, r.text, r.words, r.segments);
        });
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n,
                            const transcribe_run_params* params) {
    // The arguments are checked before the casts, and the model's backends and mel front end
    // before either path, since run_batched dereferences model.mel without a test of its own.
    if (!audio_llm::batch_args_ok(session, pcm, n_samples, n)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<GraniteSession*>(session);
    const auto& model = *static_cast<const GraniteModel*>(session->model);
    if (model.plan.backends.empty() || !model.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // When batching does not apply, each utterance goes through run, with its separate prefill and
    // step loop.
    if (audio_llm::batch_is_serial(s, n)) return audio_llm::run_each(session, pcm, n_samples, n, params, run);
    // The scheduler is set up before the batch starts, so a failure here ends the call before any
    // mel work is done.
    if (!s.ensure_sched(model.plan, k_sched_graph_nodes)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite run_batch: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return run_batched(s, model, pcm, n_samples, n, params);
}

}  // namespace transcribe::granite
