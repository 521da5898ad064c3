/*
 * Turns a GGUF file into a ready SenseVoice model and supplies the greedy CTC decoding that the
 * run code calls. Loading runs in a fixed order: read and check the hyperparameters, take the
 * vocabulary size from the tokenizer, open the weight context, bind named tensors to the weight
 * structs, place their data, then build the audio frontend from the stored normalisation vectors.
 * Later steps size buffers and loops from the checked values, so a bad file has to be refused
 * early. Failures travel up as a status, with a log line for the checks made here. The model owns
 * its weight context, buffer and backends, and the session owns its scheduler and compute context.
 */
#include <cstring>

#include "core/checks.h"
#include "core/family.h"
#include "core/limits.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/sensevoice/sensevoice.h"

namespace transcribe::sensevoice {

// The entries are matched by position, and the null ones are hooks this family does not provide.
// Its address goes to the shared load and session helpers at the end of the file.
const Arch arch = {"sensevoice", load,    init_context, run,     run_batch, nullptr,
                   nullptr,      nullptr, nullptr,      nullptr, nullptr,   nullptr};

namespace {
constexpr const char* k_family = "sensevoice";

// Callers format the message before they call, so a message buffer is filled even when the check
// passes. It is logged only on failure.
transcribe_status check(bool ok, const char* message) {
    if (ok) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

// The order of the checks matters: later ones divide by, multiply or index with values that
// earlier ones have already bounded. The first failure is logged and returned, and the rest are
// not tried.
transcribe_status check_hparams(const SenseVoiceHParams& h) {
    char message[512];
    std::snprintf(message, sizeof(message),
                  "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
                  "d_ff=%d kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
                  h.n_blocks, h.tp_blocks, h.d_model, h.d_input, h.n_heads, h.d_ff, h.kernel_size);
    // n_blocks must be at least 2 because the first block is stored apart from the others, and
    // build_sensevoice_weights sizes the remaining stack as n_blocks - 1. tp_blocks may be 0,
    // which leaves the second stack empty.
    if (transcribe_status s = check(h.n_blocks >= 2 && h.tp_blocks >= 0 && h.d_model >= 1 && h.d_input >= 1 &&
                                        h.n_heads >= 1 && h.d_ff >= 1 && h.kernel_size >= 1 && h.kernel_size % 2 == 1,
                                    message);
        s != TRANSCRIBE_OK) {
        return s;
    }
    std::snprintf(message, sizeof(message),
                  "sensevoice: n_blocks (%d) + tp_blocks (%d) exceed the %d blocks the encoder graph holds", h.n_blocks,
                  h.tp_blocks, k_max_encoder_blocks);
    // The sum is widened to 64 bits so that two large counts cannot wrap round and slip under the
    // limit. Each count is also bounded when it is read, but two values inside their own limits
    // can still exceed the limit together.
    if (transcribe_status s = check(int64_t(h.n_blocks) + h.tp_blocks <= k_max_encoder_blocks, message);
        s != TRANSCRIBE_OK) {
        return s;
    }
    std::snprintf(message, sizeof(message), "sensevoice: encoder d_model (%d) not divisible by n_heads (%d)",
                  h.d_model, h.n_heads);
    // The modulo relies on n_heads >= 1 from the first check. A width of 512 with 4 heads passes
    // at 128 per head, while 512 with 6 heads leaves 2 over and is refused.
    if (transcribe_status s = check(h.d_model % h.n_heads == 0, message); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = check(h.num_mels >= 1 && h.sample_rate >= 1 && h.n_fft >= 1 && h.win_length >= 1 &&
                                        h.hop_length >= 1 && h.lfr_m >= 1 && h.lfr_n >= 1,
                                    "sensevoice: frontend dimensions must be positive");
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = checks::all(k_family, {checks::hop("stt.frontend.hop_length", h.hop_length,
                                                                 "stt.frontend.win_length", h.win_length)});
        s != TRANSCRIBE_OK) {
        return s;
    }
    // One encoder input row is lfr_m stacked mel frames, so 80 mels with lfr_m 7 need d_input 560.
    // Any other value would make the frontend's rows and the encoder's input disagree in width.
    const int64_t product = int64_t(h.num_mels) * h.lfr_m;
    std::snprintf(message, sizeof(message),
                  "sensevoice: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld", h.d_input,
                  h.num_mels, h.lfr_m, static_cast<long long>(product));
    if (transcribe_status s = check(h.d_input == product, message); s != TRANSCRIBE_OK) return s;

    // value is a reference into h, which is fine because the table does not outlive this call.
    // format must hold exactly one %s, since it is used as the format string below.
    struct TextRule {
        const std::string& value;
        const char* expected;
        const char* format;
    };
    const TextRule rules[] = {
        {h.attention_type, "sanm", "sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)"},
        {h.frontend_type, "kaldi_fbank_lfr",
         "sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)"},
        {h.window, "hamming", "sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)"},
        {h.normalize, "per_feature",
         "sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)"},
        {h.fbank_style, "kaldi_htk", "sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)"},
    };
    // Only one variant of each text setting is implemented, so a mismatch is a load error and not
    // a fallback. The comparison is exact, including case.
    for (const TextRule& rule : rules) {
        if (rule.value == rule.expected) continue;
        // snprintf cuts a very long value from the file to fit the buffer, so the message may be
        // shortened but cannot overrun.
        std::snprintf(message, sizeof(message), rule.format, rule.value.c_str());
        return check(false, message);
    }

    // The special rows index a 16-row table; refuse a file that points outside it.
    const int32_t rows[] = {h.lang_auto, h.lang_ja,       h.lang_zh, h.lang_en, h.lang_yue,
                            h.lang_ko,   h.lang_nospeech, h.withitn, h.woitn};
    // These keys are read without a limit, so this loop is what bounds them. The same k_query_rows
    // gives the embedding table its shape in build_sensevoice_weights, which keeps a passing index
    // inside the table.
    for (int32_t row : rows) {
        if (row >= 0 && row < k_query_rows) continue;
        std::snprintf(message, sizeof(message), "sensevoice: special row index %d outside the query table [0, %d)",
                      row, k_query_rows);
        return check(false, message);
    }
    return TRANSCRIBE_OK;
}
}  // namespace

// Fills h key by key and stops at the first failure, so h may be partly written when an error
// comes back. n_vocab is not read here; load_model sets it afterwards from the tokenizer.
transcribe_status read_sensevoice_hparams(const gguf_context* gguf, SenseVoiceHParams& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Keys that size memory or a loop carry their limit; the others (checked
    // below, or sizing nothing) are read as they are.
    constexpr uint32_t k_unbounded = 0;
    // Pairs a key with the member it fills, so that one loop can read many keys. A max of 0 means
    // that no limit is applied while reading.
    struct U32Key {
        const char* key;
        int32_t SenseVoiceHParams::*field;
        uint32_t max;
    };
    // Chooses the bounded or the plain reader from the entry's max. Give a new key a real limit if
    // it will size an allocation or a loop, unless check_hparams bounds it.
    auto read = [&](const U32Key& k) {
        return k.max == k_unbounded ? read_required_u32_kv(gguf, k.key, k_family, h.*k.field)
                                    : read_bounded_u32_kv(gguf, k.key, k_family, k.max, h.*k.field);
    };
    const U32Key encoder_keys[] = {
        {"stt.sensevoice.encoder.n_blocks", &SenseVoiceHParams::n_blocks, k_max_encoder_blocks},
        {"stt.sensevoice.encoder.tp_blocks", &SenseVoiceHParams::tp_blocks, k_max_encoder_blocks},
        {"stt.sensevoice.encoder.d_model", &SenseVoiceHParams::d_model, limits::max_model_width},
        {"stt.sensevoice.encoder.d_input", &SenseVoiceHParams::d_input, limits::max_model_width},
        {"stt.sensevoice.encoder.n_heads", &SenseVoiceHParams::n_heads, limits::max_heads},
        {"stt.sensevoice.encoder.d_ff", &SenseVoiceHParams::d_ff, limits::max_model_width},
        {"stt.sensevoice.encoder.kernel_size", &SenseVoiceHParams::kernel_size, limits::max_kernel_size},
        {"stt.sensevoice.encoder.sanm_shift", &SenseVoiceHParams::sanm_shift, k_unbounded},
    };
    for (const U32Key& k : encoder_keys) {
        if (transcribe_status s = read(k); s != TRANSCRIBE_OK) return s;
    }
    if (transcribe_status s = read_required_string_kv(gguf, "stt.sensevoice.encoder.attention_type", k_family,
                                                      h.attention_type);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_optional_bool_kv(gguf, "stt.sensevoice.encoder.normalize_before", k_family, true,
                                                    h.normalize_before);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_required_string_kv(gguf, "stt.frontend.type", k_family, h.frontend_type);
        s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Key frontend_keys[] = {
        {"stt.frontend.num_mels", &SenseVoiceHParams::num_mels, limits::max_num_mels},
        {"stt.frontend.sample_rate", &SenseVoiceHParams::sample_rate, limits::max_sample_rate},
        {"stt.frontend.n_fft", &SenseVoiceHParams::n_fft, limits::max_fft_length},
        {"stt.frontend.win_length", &SenseVoiceHParams::win_length, limits::max_fft_length},
        {"stt.frontend.hop_length", &SenseVoiceHParams::hop_length, limits::max_fft_length},
    };
    for (const U32Key& k : frontend_keys) {
        if (transcribe_status s = read(k); s != TRANSCRIBE_OK) return s;
    }
    struct StringKey {
        const char* key;
        std::string SenseVoiceHParams::*field;
    };
    const StringKey frontend_texts[] = {
        {"stt.frontend.window", &SenseVoiceHParams::window},
        {"stt.frontend.normalize", &SenseVoiceHParams::normalize},
        {"stt.frontend.fbank_style", &SenseVoiceHParams::fbank_style},
    };
    for (const StringKey& k : frontend_texts) {
        if (transcribe_status s = read_required_string_kv(gguf, k.key, k_family, h.*k.field); s != TRANSCRIBE_OK) {
            return s;
        }
    }
    if (transcribe_status s = read_required_f32_kv(gguf, "stt.frontend.dither", k_family, h.dither);
        s != TRANSCRIBE_OK) {
        return s;
    }
    struct BoolKey {
        const char* key;
        bool SenseVoiceHParams::*field;
    };
    const BoolKey frontend_flags[] = {
        {"stt.frontend.upscale_samples", &SenseVoiceHParams::upscale_samples},
        {"stt.frontend.snip_edges", &SenseVoiceHParams::snip_edges},
    };
    for (const BoolKey& k : frontend_flags) {
        if (transcribe_status s = read_optional_bool_kv(gguf, k.key, k_family, true, h.*k.field); s != TRANSCRIBE_OK) {
            return s;
        }
    }
    const U32Key tail_keys[] = {
        {"stt.frontend.lfr_m", &SenseVoiceHParams::lfr_m, limits::max_lfr},
        {"stt.frontend.lfr_n", &SenseVoiceHParams::lfr_n, limits::max_lfr},
        {"stt.sensevoice.special.lang_auto", &SenseVoiceHParams::lang_auto, k_unbounded},
        {"stt.sensevoice.special.lang_zh", &SenseVoiceHParams::lang_zh, k_unbounded},
        {"stt.sensevoice.special.lang_en", &SenseVoiceHParams::lang_en, k_unbounded},
        {"stt.sensevoice.special.lang_yue", &SenseVoiceHParams::lang_yue, k_unbounded},
        {"stt.sensevoice.special.lang_ja", &SenseVoiceHParams::lang_ja, k_unbounded},
        {"stt.sensevoice.special.lang_ko", &SenseVoiceHParams::lang_ko, k_unbounded},
        {"stt.sensevoice.special.lang_nospeech", &SenseVoiceHParams::lang_nospeech, k_unbounded},
        {"stt.sensevoice.special.withitn", &SenseVoiceHParams::withitn, k_unbounded},
        {"stt.sensevoice.special.woitn", &SenseVoiceHParams::woitn, k_unbounded},
    };
    for (const U32Key& k : tail_keys) {
        if (transcribe_status s = read(k); s != TRANSCRIBE_OK) return s;
    }
    // The cross-field checks need all the values, so they come after the last key has been read.
    return check_hparams(h);
}

// Maps a language code to its row in the query embedding table. Null, "auto" and codes missing
// from the table all give the lang_auto row, so an unknown code is not reported as an error. The
// match is case-sensitive: "en" finds lang_en, "EN" falls back.
int32_t resolve_lid_idx(const SenseVoiceHParams& h, const char* language) {
    if (language == nullptr) return h.lang_auto;
    struct Row {
        const char* code;
        int32_t SenseVoiceHParams::*field;
    };
    // The table holds member pointers and not row numbers, so it can be static and still serve
    // models whose files number the rows differently.
    static const Row rows[] = {
        {"zh", &SenseVoiceHParams::lang_zh},   {"en", &SenseVoiceHParams::lang_en},
        {"yue", &SenseVoiceHParams::lang_yue}, {"ja", &SenseVoiceHParams::lang_ja},
        {"ko", &SenseVoiceHParams::lang_ko},   {"nospeech", &SenseVoiceHParams::lang_nospeech},
    };
    for (const Row& row : rows) {
        if (std::strcmp(language, row.code) == 0) return h.*row.field;
    }
    return h.lang_auto;
}

// The largest value over 16 lanes, then the first index holding it: no
// chain through a running best, so both passes vectorise. A NaN never wins
// (a NaN first value gives 0, as a plain scan would).
SANM_ROW_KERNEL int32_t row_argmax(const float* row, int32_t n) {
    // An empty row gives 0, which collapse treats as the blank.
    if (n < 1) return 0;
    constexpr int32_t k_lanes = 16;
    float lanes[k_lanes];
    // Seeding the lanes with the first value, not with zero, keeps rows of purely negative
    // log-probabilities correct. If that value is NaN, each later comparison is false and the NaN
    // stays in place.
    for (int32_t k = 0; k < k_lanes; ++k) lanes[k] = row[0];
    // v is declared outside the loop because the tail scan carries on from it. With n = 40 the
    // lanes cover indices 0 to 31 and the tail covers 32 to 39; with n below 16 the tail does all
    // the work.
    int32_t v = 0;
    for (; v + k_lanes <= n; v += k_lanes)
        for (int32_t k = 0; k < k_lanes; ++k) lanes[k] = row[v + k] > lanes[k] ? row[v + k] : lanes[k];
    float top = row[0];
    for (int32_t k = 0; k < k_lanes; ++k) top = lanes[k] > top ? lanes[k] : top;
    for (; v < n; ++v) top = row[v] > top ? row[v] : top;
    // Equal maxima go to the lowest index, since the search runs from the start. For {1, 3, 3} the
    // answer is 1.
    for (v = 0; v < n; ++v) {
        if (row[v] == top) return v;
    }
    // Reached only when top is NaN, because otherwise top is a value taken from the row and the
    // search finds it.
    return 0;
}

namespace {
// Collapses per-frame arg-max ids: repeats merge, blanks (0) separate.
template <typename BestOf>
void collapse(int n_frames, int n_vocab, std::vector<int32_t>& ids, BestOf best_of) {
    // best_of(t) supplies the arg-max id of frame t, so the same merging serves full
    // log-probabilities and ids already reduced by the graph. Frame ids 5 5 0 5 7 7 come out as 5
    // 5 7. ids is cleared first, so nothing from an earlier call remains.
    ids.clear();
    ids.reserve(static_cast<size_t>(n_frames > 0 ? n_frames : 0));
    // With fewer than two entries there is at most the blank, so no frame could emit anything.
    if (n_vocab < 2) return;
    // -1 matches no vocabulary index, so the first frame is not mistaken for a repeat.
    int32_t prev = -1;
    for (int t = 0; t < n_frames; ++t) {
        const int32_t best = best_of(static_cast<size_t>(t));
        if (best == prev) continue;
        if (best != 0) ids.push_back(best);
        // prev is updated for blanks too. That is what lets 5 0 5 emit two tokens while 5 5 emits
        // one.
        prev = best;
    }
}
}  // namespace

// Expects n_frames contiguous rows of n_vocab values. The row offset is computed in size_t,
// because frames times vocabulary can exceed the range of int on long input.
void greedy_ctc(const float* log_probs, int n_frames, int n_vocab, std::vector<int32_t>& ids) {
    collapse(n_frames, n_vocab, ids,
             [&](size_t t) { return row_argmax(log_probs + t * static_cast<size_t>(n_vocab), n_vocab); });
}

// Reads the first float of each k_frame_best_width group as the id. A float holds integers exactly
// up to 2^24, so the cast back loses nothing for ids below that. n_vocab serves only the
// small-vocabulary guard in collapse.
void greedy_ctc_best(const float* frame_best, int n_frames, int n_vocab, std::vector<int32_t>& ids) {
    collapse(n_frames, n_vocab, ids,
             [&](size_t t) { return static_cast<int32_t>(frame_best[t * k_frame_best_width]); });
}

}  // namespace transcribe::sensevoice

namespace transcribe::sensevoice {

namespace {
// Types accepted for tensors that are used as matrices in products, including the quantised ones.
// Norms, biases and the frontend vectors take the narrower lists below.
const std::vector<ggml_type> k_matrix_types = {
    GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
    GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
};
// Also used for the normalisation vectors, which load_model copies straight into float arrays; a
// wider list there would break that copy.
const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};
const std::vector<ggml_type> k_f32_f16 = {GGML_TYPE_F32, GGML_TYPE_F16};

// Sets properties that do not depend on the file's hyperparameters. The feature bits are added
// with |=, so bits that are already set survive.
void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.features |= 0x08u | TRANSCRIBE_FEATURE_ITN;
}

// Looks a tensor up with its accepted types and its shape, in ggml order with the fastest-varying
// dimension first. Callers treat a null result as a load failure.
ggml_tensor* find(ggml_context* ctx, const std::string& name, const std::vector<ggml_type>& types,
                  const std::vector<int64_t>& ne) {
    return weights::find_tensor(ctx, name.c_str(), types, ne, k_family);
}

// The weights the graphs use only in matrix products (repacked for the CPU
// where ggml has a faster layout for their type).
std::vector<ggml_tensor*> product_weights(const SenseVoiceWeights& w) {
    // Reads pointers out of w, so it gives a useful list only after build_sensevoice_weights has
    // succeeded. Norms, biases and the fsmn kernels are left out.
    std::vector<ggml_tensor*> out = {w.ctc_head_w};
    auto add = [&](const SenseVoiceBlock& b) { out.insert(out.end(), {b.qkv_w, b.out_w, b.fc1_w, b.fc2_w}); };
    add(w.encoders0);
    for (const SenseVoiceBlock& b : w.encoders) add(b);
    for (const SenseVoiceBlock& b : w.tp_encoders) add(b);
    return out;
}

// The block's input width is not part of these settings, because the first block differs from the
// rest; check_block receives it separately.
sanm::SanmBlockParams block_params(const SenseVoiceHParams& h) {
    sanm::SanmBlockParams p;
    p.n_head = h.n_heads;
    p.n_feat = h.d_model;
    p.kernel_size = h.kernel_size;
    p.use_flash = true;
    return p;
}

// Passed as a callback to load_family_model. On failure it simply returns: what the model already
// holds is released by its destructor.
transcribe_status load_model(Loader& loader, const transcribe_model_load_params* params, SenseVoiceModel& model) {
    model.variant = loader.variant.empty() ? "sensevoice-small" : loader.variant;
    apply_family_invariants(model);
    if (transcribe_status s = read_family_keys(loader, model); s != TRANSCRIBE_OK) return s;
    SenseVoiceHParams& h = model.hparams;
    if (transcribe_status s = read_sensevoice_hparams(loader.gguf, h); s != TRANSCRIBE_OK) return s;
    // Must come before the weights are bound, since n_vocab fixes the shape of the CTC head. A
    // head that does not match the tokenizer's token count therefore fails to load.
    h.n_vocab = static_cast<int32_t>(model.text_tokenizer.tokens.size());
    model.caps.max_audio_ms = 30000;

    gguf_context* gguf = nullptr;
    if (transcribe_status s = load_common::open_weight_context(loader.path.c_str(), k_family, &model.ctx_w, &gguf);
        s != TRANSCRIBE_OK) {
        return s;
    }
    const load_common::GgufOwner closer{gguf};

    // Binds and checks tensor descriptions only. The values become readable after place_weights
    // below, which is why the normalisation vectors are fetched after both calls.
    if (transcribe_status s = build_sensevoice_weights(model.ctx_w, h, model.weights); s != TRANSCRIBE_OK) return s;

    // product_weights walks the pointers bound just above, so these two steps cannot change
    // places.
    if (transcribe_status s = load_common::place_weights(params, loader.path.c_str(), gguf, model.ctx_w, k_family,
                                                         model, model.plan, &model.buf_w,
                                                         product_weights(model.weights));
        s != TRANSCRIBE_OK) {
        return s;
    }

    KaldiFbankParams fbank;
    fbank.num_mels = h.num_mels;
    fbank.sample_rate = h.sample_rate;
    fbank.frame_length = h.win_length;
    fbank.frame_shift = h.hop_length;
    fbank.lfr_m = h.lfr_m;
    fbank.lfr_n = h.lfr_n;
    fbank.feature_dim = h.d_input;
    fbank.upscale_samples = h.upscale_samples;
    fbank.apply_cmvn = true;
    // The shape check has already required exactly d_input floats in both tensors, so the byte
    // counts below match what is stored. The copies leave the frontend independent of the backend
    // buffers.
    fbank.cmvn_shift.resize(static_cast<size_t>(h.d_input));
    fbank.cmvn_scale.resize(static_cast<size_t>(h.d_input));
    ggml_backend_tensor_get(model.weights.cmvn_shift, fbank.cmvn_shift.data(), 0,
                            fbank.cmvn_shift.size() * sizeof(float));
    ggml_backend_tensor_get(model.weights.cmvn_scale, fbank.cmvn_scale.data(), 0,
                            fbank.cmvn_scale.size() * sizeof(float));
    // Built last; the run code refuses a model whose fbank is still null.
    model.fbank = std::make_unique<KaldiFbankFrontend>(std::move(fbank));
    return TRANSCRIBE_OK;
}
}  // namespace

// The values are matched by position and all are tensor pointers, so swapping two of them would
// still compile. Keep the order in step with SanmBlockView. The view borrows the tensors and owns
// nothing.
sanm::SanmBlockView SenseVoiceBlock::view() const {
    return {norm_attn_w, norm_attn_b, qkv_w, qkv_b, out_w, out_b, fsmn_w,
            norm_ffn_w, norm_ffn_b, fc1_w, fc1_b, fc2_w, fc2_b};
}

// The backends go last because the weight buffer was allocated through them. A load that failed
// early can leave ctx_w null, hence the test.
SenseVoiceModel::~SenseVoiceModel() {
    if (ctx_w != nullptr) ggml_free(ctx_w);
    safe_buffer_free(buf_w);
    free_backends(plan);
}

// The scheduler goes first, as it may still refer to a graph whose tensors live in ctx_compute.
// Both are null in a session that never ran.
SenseVoiceSession::~SenseVoiceSession() {
    safe_sched_free(sched);
    if (ctx_compute != nullptr) ggml_free(ctx_compute);
}

// Binds one block under the name prefix p. d_in differs from d only where a block changes the
// width: with d_in 560 and d 512, the qkv matrix is {560, 1536}, where 1536 is query, key and
// value side by side, and the first norm covers 560 values while the second covers 512.
transcribe_status load_block(ggml_context* ctx, const std::string& p, int64_t d_in, int64_t d, int64_t d_ff,
                             int64_t kernel_size, SenseVoiceBlock& b) {
    // types points at one of the shared lists, so the rows do not copy them.
    struct Row {
        const char* suffix;
        ggml_tensor* SenseVoiceBlock::*field;
        const std::vector<ggml_type>* types;
        std::vector<int64_t> ne;
    };
    const Row rows[] = {
        {".norm_attn.weight", &SenseVoiceBlock::norm_attn_w, &k_f32, {d_in}},
        {".norm_attn.bias", &SenseVoiceBlock::norm_attn_b, &k_f32, {d_in}},
        {".attn.qkv.weight", &SenseVoiceBlock::qkv_w, &k_matrix_types, {d_in, 3 * d}},
        {".attn.qkv.bias", &SenseVoiceBlock::qkv_b, &k_f32, {3 * d}},
        {".attn.out.weight", &SenseVoiceBlock::out_w, &k_matrix_types, {d, d}},
        {".attn.out.bias", &SenseVoiceBlock::out_b, &k_f32, {d}},
        {".attn.fsmn.weight", &SenseVoiceBlock::fsmn_w, &k_f32_f16, {kernel_size, 1, d}},
        {".norm_ffn.weight", &SenseVoiceBlock::norm_ffn_w, &k_f32, {d}},
        {".norm_ffn.bias", &SenseVoiceBlock::norm_ffn_b, &k_f32, {d}},
        {".ffn.fc1.weight", &SenseVoiceBlock::fc1_w, &k_matrix_types, {d, d_ff}},
        {".ffn.fc1.bias", &SenseVoiceBlock::fc1_b, &k_f32, {d_ff}},
        {".ffn.fc2.weight", &SenseVoiceBlock::fc2_w, &k_matrix_types, {d_ff, d}},
        {".ffn.fc2.bias", &SenseVoiceBlock::fc2_b, &k_f32, {d}},
    };
    for (const Row& row : rows) {
        b.*row.field = find(ctx, p + row.suffix, *row.types, row.ne);
        // Stops at the first tensor that does not fit, leaving b partly filled. The caller must
        // drop the whole load.
        if (b.*row.field == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

transcribe_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHParams& h, SenseVoiceWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The head's shape comes from n_vocab, so a zero here means that the caller skipped the step
    // that sets it.
    if (h.n_vocab <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                h.n_vocab);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t d_input = h.d_input;
    const int64_t d = h.d_model;
    // Stores the result even when it is null and reports success as a bool, so calls can be
    // chained with || and stop at the first failure.
    auto need = [&](ggml_tensor*& field, const char* name, const std::vector<ggml_type>& types,
                    const std::vector<int64_t>& ne) {
        field = find(ctx, name, types, ne);
        return field != nullptr;
    };
    if (!need(w.cmvn_shift, "frontend.cmvn.shift", k_f32, {d_input}) ||
        !need(w.cmvn_scale, "frontend.cmvn.scale", k_f32, {d_input}) ||
        !need(w.embed, "enc.embed.weight", k_f32, {d_input, k_query_rows})) {
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const sanm::SanmBlockParams params = block_params(h);
    // Checks names, types and shapes first, then lets check_block examine the complete set against
    // the shared block settings.
    auto block = [&](const std::string& prefix, int64_t d_in, SenseVoiceBlock& b) {
        if (transcribe_status s = load_block(ctx, prefix, d_in, d, h.d_ff, h.kernel_size, b); s != TRANSCRIBE_OK) {
            return s;
        }
        return sanm::check_block(b.view(), params, d_in, k_family);
    };
    // The counts come from keys; the file must hold that many blocks before
    // anything is sized from them.
    const struct {
        const char* key;
        int32_t count;
        const char* prefix;
    } stacks[] = {
        {"stt.sensevoice.encoder.n_blocks", h.n_blocks - 1, "enc.encoders."},
        {"stt.sensevoice.encoder.tp_blocks", h.tp_blocks, "enc.tp_encoders."},
    };
    for (const auto& stack : stacks) {
        if (transcribe_status s = weights::check_block_count(ctx, stack.key, stack.count, stack.prefix,
                                                             ".norm_attn.weight", k_family);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    if (transcribe_status s = block("enc.encoders0.0", d_input, w.encoders0); s != TRANSCRIBE_OK) return s;
    // Depends on n_blocks >= 1; a negative count would turn into a huge size_t. check_hparams
    // guarantees at least 2. Sizing the vector once also keeps the references handed to block
    // valid.
    w.encoders.assign(static_cast<size_t>(h.n_blocks - 1), {});
    char name[64];
    for (int i = 0; i < h.n_blocks - 1; ++i) {
        std::snprintf(name, sizeof(name), "enc.encoders.%d", i);
        if (transcribe_status s = block(name, d, w.encoders[static_cast<size_t>(i)]); s != TRANSCRIBE_OK) return s;
    }
    // The norm between the two stacks is required even when tp_blocks is 0, and so is the one
    // after the second stack.
    if (!need(w.after_norm_w, "enc.after_norm.weight", k_f32, {d}) ||
        !need(w.after_norm_b, "enc.after_norm.bias", k_f32, {d})) {
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    w.tp_encoders.assign(static_cast<size_t>(h.tp_blocks), {});
    for (int i = 0; i < h.tp_blocks; ++i) {
        std::snprintf(name, sizeof(name), "enc.tp_encoders.%d", i);
        if (transcribe_status s = block(name, d, w.tp_encoders[static_cast<size_t>(i)]); s != TRANSCRIBE_OK) return s;
    }
    if (!need(w.tp_norm_w, "enc.tp_norm.weight", k_f32, {d}) || !need(w.tp_norm_b, "enc.tp_norm.bias", k_f32, {d}) ||
        !need(w.ctc_head_w, "ctc.head.weight", k_matrix_types, {d, h.n_vocab}) ||
        !need(w.ctc_head_b, "ctc.head.bias", k_f32, {h.n_vocab})) {
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

// The shared helper creates the model and calls load_model to fill it.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_family_model<SenseVoiceModel>(arch, loader, params, out, load_model);
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return init_family_session<SenseVoiceSession>(arch, model, params, out);
}

}  // namespace transcribe::sensevoice
