/*
 * Loads the model from a GGUF file or a legacy .bin file into the same WhisperModel, and manages
 * the caches the graphs write to. Both routes end in the same state: hparams, tokenizer, language
 * table, mel front end, weights bound by name, and a decoder view over those weights. The .bin
 * route gets there by filling in fixed values and renaming tensors to the engine's names. Order
 * matters, since tensor shapes come from hparams, the token checks need the vocabulary size and
 * the tokenizer, and the language table needs the capability flags. Loading stops at the first
 * step that fails and returns its status.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "core/bin_loader/bin_loader.h"
#include "core/backend.h"
#include "core/checks.h"
#include "core/family.h"
#include "core/limits.h"
#include "core/loader.h"
#include "core/env.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/whisper/whisper.h"

namespace transcribe::whisper {

namespace {

constexpr const char* k_family = "whisper";

// Declared ahead because arch below takes their addresses, while their definitions further down
// refer to arch.
transcribe_status whisper_load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status whisper_init_context(transcribe_model* model, const transcribe_session_params* params,
                                       transcribe_session** out);

}  // namespace

// The family's entry points, handed to the shared load and session helpers and stored in a model
// loaded from a .bin. The initializer is positional, so an entry must keep its place; a null marks
// a hook this family does not fill.
const Arch arch = {"whisper", whisper_load, whisper_init_context, whisper_run, whisper_run_batch, nullptr, nullptr,
                   nullptr,   nullptr,      nullptr,              whisper_accepts_ext_kind, whisper_run_validate};

// ---- keys ----

transcribe_status read_optional_u32_kv(const gguf_context* gguf, const char* key, int32_t& target) {
    // An absent key leaves target as it was, so the default in WhisperHParams stands. A key of
    // another type refuses the load instead of being treated as absent.
    uint32_t value = 0;
    switch (read_uint32_kv(gguf, key, value)) {
        case KV_ABSENT:
            return TRANSCRIBE_OK;
        case KV_OK:
            // Token ids above INT32_MAX cannot name a row; they stay "not set".
            target = value <= static_cast<uint32_t>(INT32_MAX) ? static_cast<int32_t>(value) : -1;
            return TRANSCRIBE_OK;
        default:
            return refuse_load("%s: KV %s has wrong type", k_family, key);
    }
}

// The stored length is tested against max_vocab before the array is read, so a bogus count in the
// file cannot size the vector. An absent key is no error here either and ends in the same return
// as a good read.
transcribe_status read_optional_i32_array_kv(const gguf_context* gguf, const char* key,
                                             std::vector<int32_t>& target) {
    if (transcribe_status s = check_array_length_kv(gguf, key, k_family, limits::max_vocab); s != TRANSCRIBE_OK) {
        return s;
    }
    switch (read_int32_array_kv(gguf, key, target)) {
        case KV_ABSENT:
        case KV_OK:
            return TRANSCRIBE_OK;
        default:
            return refuse_load("%s: KV %s has wrong type (expected int32 array)", k_family, key);
    }
}

// Unlike the integer reader, this one writes default_value when the key is absent, so the key
// table and not the struct decides the fallback.
transcribe_status read_optional_f32_kv(const gguf_context* gguf, const char* key, float default_value,
                                       float& target) {
    switch (read_float32_kv(gguf, key, target)) {
        case KV_ABSENT:
            target = default_value;
            return TRANSCRIBE_OK;
        case KV_OK:
            return TRANSCRIBE_OK;
        default:
            return refuse_load("%s: KV %s has wrong type", k_family, key);
    }
}

namespace {

// One row of the key table, read in order.
struct KeyRow {
    // Selects the reader in read_row and, with it, the one member pointer that has to be set. The
    // pointers for other kinds stay null and are not dereferenced.
    enum Kind : uint8_t { required_int, bounded_int, required_string, bool_key, optional_int, int_array, f32_key,
                          string_key };
    const char* key;
    Kind kind;
    // A pointer to member lets a row say where its value goes without having a WhisperHParams at
    // hand; read_row applies it to the instance being filled.
    int32_t WhisperHParams::*int_field = nullptr;
    // Upper limit of a bounded_int row; the other kinds do not look at it.
    uint32_t max = 0;
    std::string WhisperHParams::*string_field = nullptr;
    bool WhisperHParams::*bool_field = nullptr;
    std::vector<int32_t> WhisperHParams::*list_field = nullptr;
    float WhisperHParams::*float_field = nullptr;
    bool bool_default = false;
    float float_default = 0.0f;
    const char* string_default = nullptr;
};

// The builders from here to real() set a kind together with the field pointer that this kind
// reads, so a table row cannot pair the two wrongly.
KeyRow bounded(const char* key, int32_t WhisperHParams::*field, uint32_t max) {
    return {key, KeyRow::bounded_int, field, max};
}
KeyRow required_int(const char* key, int32_t WhisperHParams::*field) {
    return {key, KeyRow::required_int, field};
}
KeyRow optional_int(const char* key, int32_t WhisperHParams::*field) {
    return {key, KeyRow::optional_int, field};
}
KeyRow required_text(const char* key, std::string WhisperHParams::*field) {
    KeyRow row{key, KeyRow::required_string};
    row.string_field = field;
    return row;
}
// fallback becomes the default handed to the optional string reader, whereas a required_text row
// has none to offer.
KeyRow text(const char* key, std::string WhisperHParams::*field, const char* fallback) {
    KeyRow row{key, KeyRow::string_key};
    row.string_field = field;
    row.string_default = fallback;
    return row;
}
KeyRow flag(const char* key, bool WhisperHParams::*field, bool fallback) {
    KeyRow row{key, KeyRow::bool_key};
    row.bool_field = field;
    row.bool_default = fallback;
    return row;
}
KeyRow list(const char* key, std::vector<int32_t> WhisperHParams::*field) {
    KeyRow row{key, KeyRow::int_array};
    row.list_field = field;
    return row;
}
KeyRow real(const char* key, float WhisperHParams::*field, float fallback) {
    KeyRow row{key, KeyRow::f32_key};
    row.float_field = field;
    row.float_default = fallback;
    return row;
}

// Reads one key into the member of h that the row points at: for the vocab_size row,
// h.*row.int_field is h.vocab_size. string_key shares the default branch, so a new kind without
// its own case would be read as an optional string through string_field.
transcribe_status read_row(const gguf_context* gguf, const KeyRow& row, WhisperHParams& h) {
    switch (row.kind) {
        case KeyRow::required_int:
            return read_required_u32_kv(gguf, row.key, k_family, h.*row.int_field);
        case KeyRow::bounded_int:
            return read_bounded_u32_kv(gguf, row.key, k_family, row.max, h.*row.int_field);
        case KeyRow::required_string:
            return read_required_string_kv(gguf, row.key, k_family, h.*row.string_field);
        case KeyRow::bool_key:
            return read_optional_bool_kv(gguf, row.key, k_family, row.bool_default, h.*row.bool_field);
        case KeyRow::optional_int:
            return read_optional_u32_kv(gguf, row.key, h.*row.int_field);
        case KeyRow::int_array:
            return read_optional_i32_array_kv(gguf, row.key, h.*row.list_field);
        case KeyRow::f32_key:
            return read_optional_f32_kv(gguf, row.key, row.float_default, h.*row.float_field);
        case KeyRow::string_key:
        default:
            return read_optional_string_kv(gguf, row.key, k_family, row.string_default, h.*row.string_field);
    }
}

// The checks after reading, in order; the first failure is the load's.
transcribe_status check_hparams(const WhisperHParams& h) {
    // Zero and negative values have to go first: the modulo tests further down divide by the head
    // counts.
    if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_ffn_dim < 1 || h.num_mel_bins < 1 ||
        h.max_source_positions < 1) {
        return refuse_load("whisper: encoder hparams must be positive");
    }
    // Attention splits the width evenly between heads: 512 over 8 heads gives 64 each, while 512
    // over 7 leaves a remainder and is refused.
    if (h.enc_d_model % h.enc_n_heads != 0) {
        return refuse_load("whisper: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model,
                           h.enc_n_heads);
    }
    if (h.dec_n_layers < 1 || h.dec_d_model < 1 || h.dec_n_heads < 1 || h.dec_ffn_dim < 1 ||
        h.max_target_positions < 1 || h.vocab_size < 1) {
        return refuse_load("whisper: decoder hparams must be positive");
    }
    if (h.dec_d_model % h.dec_n_heads != 0) {
        return refuse_load("whisper: decoder d_model (%d) not divisible by n_heads (%d)", h.dec_d_model,
                           h.dec_n_heads);
    }
    // build_whisper_weights leans on this as well: it shapes the decoder tensors with the
    // encoder's width.
    if (h.enc_d_model != h.dec_d_model) {
        return refuse_load("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                           h.enc_d_model, h.dec_d_model);
    }
    // The encoder and decoder parameter sets both name gelu_erf outright, so a file with another
    // activation would run and give wrong numbers without an error.
    if (h.enc_activation != "gelu" || h.dec_activation != "gelu") {
        return refuse_load("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                           h.enc_activation.c_str(), h.dec_activation.c_str());
    }
    if (!h.tie_word_embeddings) {
        return refuse_load(
            "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in "
            "the catalog)");
    }
    if (h.scale_embedding) {
        return refuse_load(
            "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
            "sqrt(d_model) embed scale)");
    }
    if (h.decoder_start_token_id < 0 || h.no_timestamps_token_id < 0) {
        return refuse_load("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    }
    if (h.fe_num_mels < 1 || h.fe_sample_rate < 1 || h.fe_n_fft < 1 || h.fe_win_length < 1 || h.fe_hop_length < 1) {
        return refuse_load("whisper: frontend dimensions must be positive");
    }
    // The window tensor is looked up with n_fft entries, which leaves no form in which a shorter
    // window could be stored.
    if (h.fe_win_length != h.fe_n_fft) {
        return refuse_load("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                           h.fe_win_length, h.fe_n_fft);
    }
    // The two keys describe one dimension: the front end puts out fe_num_mels bands, and the first
    // convolution takes num_mel_bins channels.
    if (h.fe_num_mels != h.num_mel_bins) {
        return refuse_load("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", h.fe_num_mels,
                           h.num_mel_bins);
    }
    // From here on, other settings are refused rather than ignored; otherwise the encoder would be
    // fed mel frames computed differently from what the file asks for.
    if (h.fe_type != "mel") return refuse_load("whisper: unsupported frontend type \"%s\" (only \"mel\")", h.fe_type.c_str());
    if (h.fe_window != "hann" && h.fe_window != "hann_periodic") {
        return refuse_load("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                           h.fe_window.c_str());
    }
    if (h.fe_normalize != "whisper_logmel") {
        return refuse_load("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                           h.fe_normalize.c_str());
    }
    if (h.fe_mel_norm != "slaney") {
        return refuse_load("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                           h.fe_mel_norm.c_str());
    }
    if (h.fe_pad_mode != "reflect") {
        return refuse_load("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                           h.fe_pad_mode.c_str());
    }
    if (!h.fe_center) return refuse_load("whisper: non-centered STFT is not supported");
    if (h.fe_dither != 0.0f) {
        return refuse_load("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                           static_cast<double>(h.fe_dither));
    }
    // A window is padded to n_samples and cut into nb_max_frames mel frames
    // before anything checks them against the encoder; ten minutes of audio
    // bounds what they allocate (real models: 30 s, 3000 frames).
    std::vector<checks::Rule> rules = checks::mel_frontend(h.fe_hop_length, h.fe_win_length, h.fe_dither,
                                                           h.fe_pre_emphasis, h.fe_f_min, h.fe_f_max);
    // Appended behind the front-end rules, so one call goes through both sets with the window
    // rules last.
    for (const checks::Rule& r : checks::frontend_window(h.fe_n_samples, h.fe_nb_max_frames)) rules.push_back(r);
    return checks::all(k_family, rules);
}

}  // namespace

transcribe_status read_whisper_hparams(const gguf_context* gguf, WhisperHParams& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    using H = WhisperHParams;
    const uint32_t width = limits::max_model_width;
    // The upper bounds cap the sizes taken from the file before tensor shapes and buffers are
    // derived from them. Consistency between keys is left to check_hparams, which runs after the
    // whole table, so the order of rows decides nothing but which bad key is reported.
    const KeyRow rows[] = {
        bounded("stt.whisper.encoder.n_layers", &H::enc_n_layers, k_max_layers),
        bounded("stt.whisper.encoder.d_model", &H::enc_d_model, width),
        bounded("stt.whisper.encoder.n_heads", &H::enc_n_heads, limits::max_heads),
        bounded("stt.whisper.encoder.ffn_dim", &H::enc_ffn_dim, width),
        bounded("stt.whisper.encoder.num_mel_bins", &H::num_mel_bins, limits::max_num_mels),
        bounded("stt.whisper.encoder.max_source_positions", &H::max_source_positions, k_max_positions),
        required_text("stt.whisper.encoder.activation", &H::enc_activation),
        bounded("stt.whisper.decoder.n_layers", &H::dec_n_layers, k_max_layers),
        bounded("stt.whisper.decoder.d_model", &H::dec_d_model, width),
        bounded("stt.whisper.decoder.n_heads", &H::dec_n_heads, limits::max_heads),
        bounded("stt.whisper.decoder.ffn_dim", &H::dec_ffn_dim, width),
        bounded("stt.whisper.decoder.max_target_positions", &H::max_target_positions, k_max_positions),
        bounded("stt.whisper.decoder.vocab_size", &H::vocab_size, static_cast<uint32_t>(limits::max_vocab)),
        required_text("stt.whisper.decoder.activation", &H::dec_activation),
        flag("stt.whisper.decoder.tie_word_embeddings", &H::tie_word_embeddings, true),
        flag("stt.whisper.decoder.scale_embedding", &H::scale_embedding, false),
        required_int("stt.whisper.decoder_start_token_id", &H::decoder_start_token_id),
        required_int("stt.whisper.no_timestamps_token_id", &H::no_timestamps_token_id),
        optional_int("stt.whisper.sot_token_id", &H::sot_token_id),
        optional_int("stt.whisper.transcribe_token_id", &H::transcribe_token_id),
        optional_int("stt.whisper.translate_token_id", &H::translate_token_id),
        optional_int("stt.whisper.prev_sot_token_id", &H::prev_sot_token_id),
        list("stt.whisper.suppress_tokens", &H::suppress_tokens),
        list("stt.whisper.begin_suppress_tokens", &H::begin_suppress_tokens),
        required_text("stt.frontend.type", &H::fe_type),
        bounded("stt.frontend.num_mels", &H::fe_num_mels, limits::max_num_mels),
        bounded("stt.frontend.sample_rate", &H::fe_sample_rate, limits::max_sample_rate),
        bounded("stt.frontend.n_fft", &H::fe_n_fft, limits::max_fft_length),
        bounded("stt.frontend.win_length", &H::fe_win_length, limits::max_fft_length),
        bounded("stt.frontend.hop_length", &H::fe_hop_length, limits::max_fft_length),
        required_text("stt.frontend.window", &H::fe_window),
        required_text("stt.frontend.normalize", &H::fe_normalize),
        real("stt.frontend.dither", &H::fe_dither, 0.0f),
        real("stt.frontend.pre_emphasis", &H::fe_pre_emphasis, 0.0f),
        real("stt.frontend.f_min", &H::fe_f_min, 0.0f),
        real("stt.frontend.f_max", &H::fe_f_max, 8000.0f),
        text("stt.frontend.pad_mode", &H::fe_pad_mode, "reflect"),
        flag("stt.frontend.center", &H::fe_center, true),
        text("stt.frontend.mel_norm", &H::fe_mel_norm, "slaney"),
        optional_int("stt.frontend.chunk_length", &H::fe_chunk_length),
        optional_int("stt.frontend.n_samples", &H::fe_n_samples),
        optional_int("stt.frontend.nb_max_frames", &H::fe_nb_max_frames),
        flag("stt.capability.lang_detect", &H::cap_lang_detect, false),
        flag("stt.capability.translate", &H::cap_translate, false),
        flag("stt.capability.timestamps", &H::cap_timestamps, false),
    };
    // Returns at the first bad row, so h may be partly filled when this function fails.
    for (const KeyRow& row : rows) {
        if (transcribe_status s = read_row(gguf, row, h); s != TRANSCRIBE_OK) return s;
    }
    // Without a start-of-transcript id of its own the file's decoder start token is used. An id
    // above INT32_MAX was turned into -1 by read_optional_u32_kv and is replaced here too. If the
    // start token is missing as well, check_hparams refuses the file.
    if (h.sot_token_id < 0) h.sot_token_id = h.decoder_start_token_id;
    return check_hparams(h);
}

// ---- front end ----

std::vector<float> hann_periodic(int n) {
    // Periodic form: the divisor is n and not n - 1, so the window is one full cosine period
    // without a second zero at the end. For n = 4 the values are 0, 0.5, 1, 0.5. Zero or a
    // negative n gives an empty vector.
    std::vector<float> w(static_cast<size_t>(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i) {
        w[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / n)));
    }
    return w;
}

// Constructs the mel front end from h and two ready-made arrays. The GGUF route reads both from
// the file; the .bin route takes the file's filters and computes the window. They are passed by
// value, so a caller moves in what it no longer needs and copies what it must keep.
transcribe_status install_mel_from_buffers(const WhisperHParams& h, std::vector<float> filterbank,
                                           std::vector<float> window, std::optional<MelFrontend>& mel) {
    if (h.fe_normalize != "whisper_logmel" && h.fe_normalize != "per_utterance") {
        return refuse_load("whisper: unsupported fe_normalize='%s'", h.fe_normalize.c_str());
    }
    MelConfig config;
    config.sample_rate = h.fe_sample_rate;
    config.num_mels = h.fe_num_mels;
    config.n_fft = h.fe_n_fft;
    config.win_length = h.fe_win_length;
    config.hop_length = h.fe_hop_length;
    config.pre_emphasis = h.fe_pre_emphasis;
    config.f_min = h.fe_f_min;
    config.f_max = h.fe_f_max;
    config.pad_mode = h.fe_pad_mode;
    config.window = h.fe_window;
    config.normalize = "per_utterance";
    config.mel_filterbank = std::move(filterbank);
    config.window_values = std::move(window);
    mel.reset();
    mel.emplace(config);
    return TRANSCRIBE_OK;
}

// ---- tensors ----

namespace {

// Type lists for the tensor tables. Linear layers and the token embedding may have the shared
// matrix types, convolution kernels F32 or F16, and norms, biases, position tables and the
// front-end arrays F32 alone.
const std::vector<ggml_type>& k_matrix_types = weights::matrix_types();
const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};
const std::vector<ggml_type> k_f32_f16 = {GGML_TYPE_F32, GGML_TYPE_F16};

// What a tensor must look like to be bound: its name, the types allowed for it, and its shape in
// ggml order, fastest dimension first. A linear layer from d inputs to fe outputs is therefore {d,
// fe}.
struct TensorRow {
    const char* name;  // a %d format for block tensors
    const std::vector<ggml_type>* types;
    std::vector<int64_t> ne;
};

// Looks up n tensors and stores the one of rows[i] in the member fields[i] points at. The two
// arrays must therefore run in the same order: two swapped entries of equal type and shape would
// bind the wrong tensors without an error. The name is a printf format: with index 3,
// enc.blocks.%d.attn.q.bias becomes enc.blocks.3.attn.q.bias, and names without %d ignore the
// index.
template <typename Record>
transcribe_status bind_rows(ggml_context* ctx, const TensorRow* rows, ggml_tensor* Record::*const* fields, size_t n,
                            int index, Record& record) {
    char name[96];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(name, sizeof(name), rows[i].name, index);
        record.*fields[i] = weights::find_tensor(ctx, name, *rows[i].types, rows[i].ne, k_family);
        // Leaves the remaining members as they were; the caller gives up on the whole load.
        if (record.*fields[i] == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Binds the tensors of ctx to w and holds their types and shapes against h. It needs headers
// alone, so both routes call it before a backend buffer exists and a file of the wrong shape is
// refused early. The pointers it stores are owned by ctx.
transcribe_status build_whisper_weights(ggml_context* ctx, const WhisperHParams& h, WhisperWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t d = h.enc_d_model, fe = h.enc_ffn_dim, fd = h.dec_ffn_dim, M = h.num_mel_bins;
    const int64_t S = h.max_source_positions, T = h.max_target_positions, V = h.vocab_size;
    // Frequency bins of a real FFT: 400 samples give 201.
    const int64_t F = h.fe_n_fft / 2 + 1;

    // Kernels are {3, in, out}: the first convolution goes from M mel bands to d channels and the
    // second from d to d. The position table has one row of d values for each of the S positions.
    const TensorRow model_rows[] = {
        {"frontend.mel_filterbank", &k_f32, {F, M}}, {"frontend.window", &k_f32, {h.fe_n_fft}},
        {"enc.conv.0.weight", &k_f32_f16, {3, M, d}}, {"enc.conv.0.bias", &k_f32, {d}},
        {"enc.conv.1.weight", &k_f32_f16, {3, d, d}}, {"enc.conv.1.bias", &k_f32, {d}},
        {"enc.pos_emb.weight", &k_f32, {d, S}},       {"enc.final_norm.weight", &k_f32, {d}},
        {"enc.final_norm.bias", &k_f32, {d}},
    };
    static ggml_tensor* WhisperWeights::*const model_fields[] = {
        &WhisperWeights::mel_filterbank, &WhisperWeights::window,      &WhisperWeights::conv0_w,
        &WhisperWeights::conv0_b,        &WhisperWeights::conv1_w,     &WhisperWeights::conv1_b,
        &WhisperWeights::enc_pos_emb,    &WhisperWeights::enc_final_norm_w, &WhisperWeights::enc_final_norm_b,
    };
    if (transcribe_status s = bind_rows(ctx, model_rows, model_fields, std::size(model_rows), 0, w); s != TRANSCRIBE_OK) {
        return s;
    }

    // The counts come from keys: the file must hold the blocks before
    // anything is sized from them.
    if (transcribe_status s = weights::check_block_count(ctx, "stt.whisper.encoder.n_layers", h.enc_n_layers,
                                                         "enc.blocks.", ".norm_attn.weight", k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Biases are as long as the output of their layer, hence {fe} for fc1, which widens, and {d}
    // for fc2, which goes back. The key projection has a weight and no bias.
    const TensorRow enc_rows[] = {
        {"enc.blocks.%d.norm_attn.weight", &k_f32, {d}},       {"enc.blocks.%d.norm_attn.bias", &k_f32, {d}},
        {"enc.blocks.%d.attn.q.weight", &k_matrix_types, {d, d}}, {"enc.blocks.%d.attn.q.bias", &k_f32, {d}},
        {"enc.blocks.%d.attn.k.weight", &k_matrix_types, {d, d}}, {"enc.blocks.%d.attn.v.weight", &k_matrix_types, {d, d}},
        {"enc.blocks.%d.attn.v.bias", &k_f32, {d}},            {"enc.blocks.%d.attn.out.weight", &k_matrix_types, {d, d}},
        {"enc.blocks.%d.attn.out.bias", &k_f32, {d}},          {"enc.blocks.%d.norm_ffn.weight", &k_f32, {d}},
        {"enc.blocks.%d.norm_ffn.bias", &k_f32, {d}},          {"enc.blocks.%d.ffn.fc1.weight", &k_matrix_types, {d, fe}},
        {"enc.blocks.%d.ffn.fc1.bias", &k_f32, {fe}},          {"enc.blocks.%d.ffn.fc2.weight", &k_matrix_types, {fe, d}},
        {"enc.blocks.%d.ffn.fc2.bias", &k_f32, {d}},
    };
    using E = WhisperEncBlock;
    static ggml_tensor* E::*const enc_fields[] = {
        &E::norm_attn_w, &E::norm_attn_b, &E::q_w,        &E::q_b,        &E::k_w,   &E::v_w,   &E::v_b, &E::out_w,
        &E::out_b,       &E::norm_ffn_w,  &E::norm_ffn_b, &E::fc1_w,      &E::fc1_b, &E::fc2_w, &E::fc2_b,
    };
    // bind_rows takes its count from the rows, so a field missing from this list would be read
    // past the end. The number has to match the rows above.
    static_assert(std::size(enc_fields) == 15);
    w.enc_blocks.assign(static_cast<size_t>(h.enc_n_layers), {});
    for (int i = 0; i < h.enc_n_layers; ++i) {
        if (transcribe_status s = bind_rows(ctx, enc_rows, enc_fields, std::size(enc_rows), i,
                                            w.enc_blocks[static_cast<size_t>(i)]);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }

    // token_embd holds one row of d values for each of the V tokens. It serves the input lookup
    // and, being tied, the output head as well, so there is no row for a separate head.
    const TensorRow dec_model_rows[] = {
        {"dec.token_embd.weight", &k_matrix_types, {d, V}}, {"dec.pos_emb.weight", &k_f32, {d, T}},
        {"dec.final_norm.weight", &k_f32, {d}},            {"dec.final_norm.bias", &k_f32, {d}},
    };
    static ggml_tensor* WhisperWeights::*const dec_model_fields[] = {
        &WhisperWeights::token_embd, &WhisperWeights::dec_pos_emb, &WhisperWeights::dec_final_norm_w,
        &WhisperWeights::dec_final_norm_b,
    };
    if (transcribe_status s = bind_rows(ctx, dec_model_rows, dec_model_fields, std::size(dec_model_rows), 0, w);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Same test as for the encoder, with the self-attention norm as the tensor that stands for a
    // decoder block.
    if (transcribe_status s = weights::check_block_count(ctx, "stt.whisper.decoder.n_layers", h.dec_n_layers,
                                                         "dec.blocks.", ".norm_self.weight", k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Self-attention and cross-attention have the same set of shapes, which means a mix-up between
    // the two in the field list would pass the shape check.
    const TensorRow dec_rows[] = {
        {"dec.blocks.%d.norm_self.weight", &k_f32, {d}},
        {"dec.blocks.%d.norm_self.bias", &k_f32, {d}},
        {"dec.blocks.%d.self_attn.q.weight", &k_matrix_types, {d, d}},
        {"dec.blocks.%d.self_attn.q.bias", &k_f32, {d}},
        {"dec.blocks.%d.self_attn.k.weight", &k_matrix_types, {d, d}},
        {"dec.blocks.%d.self_attn.v.weight", &k_matrix_types, {d, d}},
        {"dec.blocks.%d.self_attn.v.bias", &k_f32, {d}},
        {"dec.blocks.%d.self_attn.out.weight", &k_matrix_types, {d, d}},
        {"dec.blocks.%d.self_attn.out.bias", &k_f32, {d}},
        {"dec.blocks.%d.norm_cross.weight", &k_f32, {d}},
        {"dec.blocks.%d.norm_cross.bias", &k_f32, {d}},
        {"dec.blocks.%d.cross_attn.q.weight", &k_matrix_types, {d, d}},
        {"dec.blocks.%d.cross_attn.q.bias", &k_f32, {d}},
        {"dec.blocks.%d.cross_attn.k.weight", &k_matrix_types, {d, d}},
        {"dec.blocks.%d.cross_attn.v.weight", &k_matrix_types, {d, d}},
        {"dec.blocks.%d.cross_attn.v.bias", &k_f32, {d}},
        {"dec.blocks.%d.cross_attn.out.weight", &k_matrix_types, {d, d}},
        {"dec.blocks.%d.cross_attn.out.bias", &k_f32, {d}},
        {"dec.blocks.%d.norm_ffn.weight", &k_f32, {d}},
        {"dec.blocks.%d.norm_ffn.bias", &k_f32, {d}},
        {"dec.blocks.%d.ffn.fc1.weight", &k_matrix_types, {d, fd}},
        {"dec.blocks.%d.ffn.fc1.bias", &k_f32, {fd}},
        {"dec.blocks.%d.ffn.fc2.weight", &k_matrix_types, {fd, d}},
        {"dec.blocks.%d.ffn.fc2.bias", &k_f32, {d}},
    };
    using D = WhisperDecBlock;
    static ggml_tensor* D::*const dec_fields[] = {
        &D::norm_self_w,  &D::norm_self_b,  &D::self_q_w,    &D::self_q_b,    &D::self_k_w,    &D::self_v_w,
        &D::self_v_b,     &D::self_out_w,   &D::self_out_b,  &D::norm_cross_w, &D::norm_cross_b, &D::cross_q_w,
        &D::cross_q_b,    &D::cross_k_w,    &D::cross_v_w,   &D::cross_v_b,   &D::cross_out_w, &D::cross_out_b,
        &D::norm_ffn_w,   &D::norm_ffn_b,   &D::fc1_w,       &D::fc1_b,       &D::fc2_w,       &D::fc2_b,
    };
    // Guards the decoder's field list in the same way as the encoder's.
    static_assert(std::size(dec_fields) == 24);
    w.dec_blocks.assign(static_cast<size_t>(h.dec_n_layers), {});
    for (int i = 0; i < h.dec_n_layers; ++i) {
        if (transcribe_status s = bind_rows(ctx, dec_rows, dec_fields, std::size(dec_rows), i,
                                            w.dec_blocks[static_cast<size_t>(i)]);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    return TRANSCRIBE_OK;
}

// Family defaults, written before more specific sources: the GGUF route then reads the file's
// capability keys over them, and the .bin route switches language detection and translation off
// for an English-only model. Called later, it would undo both. The feature bits are or-ed in, so
// bits set earlier survive.
void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.lang_detect = true;
    model.caps.translate = true;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    model.caps.features |= 0xFu;
}

// An explicit request for F32 or F16 wins. Otherwise the cache follows the weights: F32 if the
// first decoder block's self-attention query weight is F32, and F16 if that weight is quantized,
// F16 or not bound.
ggml_type kv_type_for(const WhisperModel& model, int32_t precision) {
    if (precision == TRANSCRIBE_PRECISION_F32) return GGML_TYPE_F32;
    if (precision == TRANSCRIBE_PRECISION_F16) return GGML_TYPE_F16;
    const auto& blocks = model.weights.dec_blocks;
    const bool f32 = !blocks.empty() && blocks[0].self_q_w != nullptr && blocks[0].self_q_w->type == GGML_TYPE_F32;
    return f32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

// ---- model, session, caches ----

WhisperModel::~WhisperModel() {
    // The buffer is released before the backends it was allocated from; the other way round, its
    // release would call into a backend that is already gone.
    if (weights_ctx != nullptr) ggml_free(weights_ctx);
    safe_buffer_free(weights_buffer);
    free_backends(plan);
}

WhisperSession::~WhisperSession() {
    // The body runs before the members are destroyed, so session.cpu, which supplied backends to
    // the scheduler, is still there when the scheduler is freed.
    kv.free();
    enc_out.free();
    safe_sched_free(sched);
    sched = nullptr;
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
}

// Adds this family's lengths to the shared release, so that a freed cache does not report frames
// it no longer holds.
void WhisperKvCache::free() {
    attn_decoder::KvCache::free();
    n_used = 0;
    n_audio_ctx = 0;
    n_audio_ctx_padded = 0;
}

// Clears the fields along with the memory: with tensor back at null, the next encoder run
// allocates a new buffer instead of writing to the old one. enc_out_init relies on it both before
// allocating and after a failure.
void WhisperEncOut::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    tensor = nullptr;
    d_model = n_frames = 0;
}

namespace {
const attn_decoder::CacheLabel k_cache_label{k_family, true};
}  // namespace

// Cache for a single sequence. The cross-attention length is rounded up to a multiple of
// k_cross_pad: were the pad 256, 1500 frames would take 1536 slots. Both lengths are kept, as
// n_audio_ctx counts real frames and n_audio_ctx_padded describes the storage, whose tail holds no
// audio.
bool kv_cache_init(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_audio_ctx, int32_t d_model,
                   int32_t n_layers, ggml_type type) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", static_cast<int>(type));
        return false;
    }
    // The upper limit keeps the sum in the rounding below from overflowing int32.
    if (n_audio_ctx < 1 || n_audio_ctx > INT32_MAX - k_cross_pad) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper kv_cache: invalid n_audio_ctx=%d", n_audio_ctx);
        return false;
    }
    const int32_t padded = (n_audio_ctx + k_cross_pad - 1) / k_cross_pad * k_cross_pad;
    if (!attn_decoder::kv_cache_init(cache, backend, n_ctx, padded, d_model, n_layers, type, k_cache_label)) {
        return false;
    }
    cache.n_audio_ctx = n_audio_ctx;
    cache.n_audio_ctx_padded = padded;
    // Fresh storage holds neither decoded tokens nor encoder output, so the counters and the cross
    // flag go back together; a flag left true would let a decoder attend to uninitialized keys and
    // values.
    cache.n_past = cache.n_used = 0;
    cache.cross_ready = false;
    return true;
}

// A batch of one or less goes to the single-sequence cache, rounding included. For larger batches
// the old cache is freed first, so a refused type leaves it empty, and n_audio_ctx is taken as
// given: both length fields get the same value.
bool kv_cache_init_batched(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_audio_ctx,
                           int32_t d_model, int32_t n_layers, int32_t n_batch, ggml_type type) {
    if (n_batch <= 1) return kv_cache_init(cache, backend, n_ctx, n_audio_ctx, d_model, n_layers, type);
    cache.free();
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper kv_cache(batched): unsupported kv_type=%d", static_cast<int>(type));
        return false;
    }
    if (!attn_decoder::kv_cache_init_batched(cache, backend, n_ctx, n_audio_ctx, d_model, n_layers, n_batch, type,
                                             k_cache_label)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper kv_cache(batched): buffer alloc failed");
        return false;
    }
    ggml_set_name(cache.self_k, "kv_self_k_b");
    ggml_set_name(cache.self_v, "kv_self_v_b");
    ggml_set_name(cache.cross_k, "kv_cross_k_b");
    ggml_set_name(cache.cross_v, "kv_cross_v_b");
    cache.n_audio_ctx = cache.n_audio_ctx_padded = n_audio_ctx;
    cache.n_past = cache.n_used = 0;
    return true;
}

// Allocates the [d_model, n_frames] tensor that receives the encoder's output. Its context has
// room for one tensor header and a little slack, with the data in a backend buffer of its own. The
// old tensor is freed first, so after a failure out is empty and does not hold the previous
// result. A null backend is handled as a failed allocation.
bool enc_out_init(WhisperEncOut& out, ggml_backend_t backend, int32_t d_model, int32_t n_frames) {
    out.free();
    ggml_init_params params{ggml_tensor_overhead() + 256, nullptr, true};
    out.ctx = ggml_init(params);
    if (out.ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper enc_out: ggml_init failed");
        return false;
    }
    out.tensor = ggml_new_tensor_2d(out.ctx, GGML_TYPE_F32, d_model, n_frames);
    ggml_set_name(out.tensor, "enc_out");
    out.buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(out.ctx, backend) : nullptr;
    if (out.buffer == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper enc_out: buffer alloc failed");
        out.free();
        return false;
    }
    // These two are what the encoder run compares to decide whether the tensor can be reused, so
    // they are set once the buffer exists.
    out.d_model = d_model;
    out.n_frames = n_frames;
    return true;
}

// Accepts one combination, the run slot with this family's tag, whatever the model.
bool whisper_accepts_ext_kind(const transcribe_model* /*model*/, transcribe_ext_slot slot, uint32_t tag) {
    return slot == TRANSCRIBE_EXT_SLOT_RUN && tag == k_run_tag;
}

// Null params are handled like params without an extension: in both cases a null ext reaches the
// check.
transcribe_status whisper_run_validate(const transcribe_session* /*session*/, const transcribe_run_params* params) {
    return transcribe_ext_check(params != nullptr ? params->ext : nullptr, k_run_tag,
                                sizeof(transcribe_whisper_run_ext));
}

namespace {

// The decoder block's view over the bound weights.
void build_decoder_view(WhisperModel& model) {
    // dec_view.layers points into model.dec_layer_views, so after a change to that vector this has
    // to run again. The view holds tensor pointers and no data, which lets fill_model build it
    // before the weights are placed.
    const WhisperWeights& w = model.weights;
    model.dec_layer_views.clear();
    for (const WhisperDecBlock& b : w.dec_blocks) {
        attn_decoder::LayerView L;
        // norm1, norm2 and norm3 stand for the self-attention, cross-attention and feed-forward
        // norms, in that order. Neither attention has a key bias to copy.
        L.norm1_w = b.norm_self_w;
        L.norm1_b = b.norm_self_b;
        L.self_q_w = b.self_q_w;
        L.self_q_b = b.self_q_b;
        L.self_k_w = b.self_k_w;
        L.self_v_w = b.self_v_w;
        L.self_v_b = b.self_v_b;
        L.self_o_w = b.self_out_w;
        L.self_o_b = b.self_out_b;
        L.norm2_w = b.norm_cross_w;
        L.norm2_b = b.norm_cross_b;
        L.cross_q_w = b.cross_q_w;
        L.cross_q_b = b.cross_q_b;
        L.cross_k_w = b.cross_k_w;
        L.cross_v_w = b.cross_v_w;
        L.cross_v_b = b.cross_v_b;
        L.cross_o_w = b.cross_out_w;
        L.cross_o_b = b.cross_out_b;
        L.norm3_w = b.norm_ffn_w;
        L.norm3_b = b.norm_ffn_b;
        L.ffn_up_w = b.fc1_w;
        L.ffn_up_b = b.fc1_b;
        L.ffn_down_w = b.fc2_w;
        L.ffn_down_b = b.fc2_b;
        model.dec_layer_views.push_back(L);
    }
    attn_decoder::DecoderView& v = model.dec_view;
    v.token_embd = w.token_embd;
    v.pos_embd = w.dec_pos_emb;
    v.layers = model.dec_layer_views.data();
    v.n_layers = static_cast<int32_t>(model.dec_layer_views.size());
    v.out_norm_w = w.dec_final_norm_w;
    v.out_norm_b = w.dec_final_norm_b;
}

// Language codes and, for a language-detecting model, their "<|code|>" ids.
// Every token id the decoder is fed or scores must name a row of the
// vocabulary_size-row tables.
transcribe_status check_token_ids(const WhisperModel& model) {
    const WhisperHParams& h = model.hparams;
    const int64_t V = h.vocab_size;
    // A tokenizer without an end-of-text id falls back to the family default. The fallback is
    // checked like the others, since a small vocabulary may not reach that far.
    const int32_t eot = model.text_tokenizer.eos_id >= 0 ? model.text_tokenizer.eos_id : k_default_eot_id;
    return checks::all(k_family, {
                                     checks::token("stt.whisper.decoder_start_token_id", h.decoder_start_token_id, V),
                                     checks::token("stt.whisper.no_timestamps_token_id", h.no_timestamps_token_id, V),
                                     checks::optional_token("stt.whisper.sot_token_id", h.sot_token_id, V),
                                     checks::optional_token("stt.whisper.transcribe_token_id", h.transcribe_token_id, V),
                                     checks::optional_token("stt.whisper.translate_token_id", h.translate_token_id, V),
                                     checks::optional_token("stt.whisper.prev_sot_token_id", h.prev_sot_token_id, V),
                                     checks::token("tokenizer.ggml.eos_token_id", eot, V),
                                 });
}

// Collects the non-empty codes in order and, with language detection on, the token id of each at
// the same index: "de" is looked up as "<|de|>". With detection off the id list stays empty, so
// the two lists run in parallel in the first case alone. A code without a token, or an id beyond
// the vocabulary, refuses the load, because that id is used to pick a row of the model's scores.
transcribe_status build_language_table(WhisperModel& model) {
    model.language_codes.clear();
    model.language_token_ids.clear();
    for (const std::string& code : model.languages) {
        if (code.empty()) continue;
        model.language_codes.push_back(code);
        if (!model.caps.lang_detect) continue;
        const std::string piece = "<|" + code + "|>";
        const int32_t id = model.text_tokenizer.find(piece);
        if (id < 0) {
            return refuse_load("whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(),
                               piece.c_str());
        }
        if (id >= model.hparams.vocab_size) {
            return refuse_load("whisper: language token \"%s\" = %d is not a token id of the %d-piece vocabulary",
                               piece.c_str(), id, model.hparams.vocab_size);
        }
        model.language_token_ids.push_back(id);
    }
    return TRANSCRIBE_OK;
}

// The GGUF route. loader.gguf serves the keys and the two front-end arrays; the same path is then
// opened a second time to get the tensor headers into weights_ctx.
transcribe_status fill_model(Loader& loader, const transcribe_model_load_params* params, WhisperModel& model) {
    model.variant = loader.variant.empty() ? "whisper" : loader.variant;
    model.backend_name.clear();
    WhisperHParams& h = model.hparams;
    if (transcribe_status s = read_whisper_hparams(loader.gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = model.text_tokenizer.load(loader.gguf); s != TRANSCRIBE_OK) return s;
    // Prompt text is always split the GPT-2 way, whatever the file names.
    model.text_tokenizer.pre = "gpt2";
    if (transcribe_status s = check_token_ids(model); s != TRANSCRIBE_OK) return s;

    // An absent front-end tensor is refused by the weight table below.
    std::vector<float> filterbank, window;
    // One row of bins per mel band: 80 bands by 201 bins are 16080 floats, the count the reader is
    // told to expect.
    const size_t n_bins = static_cast<size_t>(h.fe_n_fft / 2 + 1);
    const struct {
        const char* name;
        size_t count;
        std::vector<float>* out;
    } frontend[] = {
        {"frontend.mel_filterbank", static_cast<size_t>(h.fe_num_mels) * n_bins, &filterbank},
        {"frontend.window", static_cast<size_t>(h.fe_n_fft), &window},
    };
    // The arrays are read into host vectors because the mel front end takes them as such. The
    // tensors of the same names are bound once more with the model's weights.
    for (const auto& t : frontend) {
        const load_common::F32ReadResult r =
            load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), t.name, t.count, k_family, *t.out);
        if (r != load_common::F32_READ_OK && r != load_common::F32_READ_ABSENT) return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (transcribe_status s = install_mel_from_buffers(h, std::move(filterbank), std::move(window), model.mel);
        s != TRANSCRIBE_OK) {
        return s;
    }

    gguf_context* gguf = nullptr;
    if (transcribe_status s = load_common::open_weight_context(loader.path.c_str(), k_family, &model.weights_ctx, &gguf);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Releases the second GGUF context on each return from here on. place_weights still uses it,
    // so it has to live past that call.
    const load_common::GgufOwner closer{gguf};
    if (transcribe_status s = build_whisper_weights(model.weights_ctx, h, model.weights); s != TRANSCRIBE_OK) return s;
    build_decoder_view(model);
    // The decoder's matrix weights go to the repacked buffer where the CPU has
    // a faster layout, the tied embedding too (the head is its largest
    // product; the CPU looks its rows up in that layout).
    const std::vector<ggml_tensor*> products = attn_decoder::product_weights(model.dec_layer_views);
    // Comes after the binding and the view: products is gathered from the layer views, and
    // token_embd is known once the weight table has been bound.
    if (transcribe_status s =
            load_common::place_weights(params, loader.path.c_str(), gguf, model.weights_ctx, k_family, model,
                                       model.plan, &model.weights_buffer, products, {model.weights.token_embd});
        s != TRANSCRIBE_OK) {
        return s;
    }

    // Defaults first, then the file's capability and language keys, then the table, which depends
    // on model.languages and caps.lang_detect and so has to be last.
    apply_family_invariants(model);
    model.caps.n_languages = 0;
    model.caps.languages = nullptr;
    if (transcribe_status s = read_capability_kv(loader.gguf, model.caps); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_languages_kv(loader.gguf, model); s != TRANSCRIBE_OK) return s;
    return build_language_table(model);
}

transcribe_status whisper_load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_family_model<WhisperModel>(arch, loader, params, out, fill_model);
}

transcribe_status whisper_init_context(transcribe_model* model, const transcribe_session_params* params,
                                       transcribe_session** out) {
    if (transcribe_status s = init_family_session<WhisperSession>(arch, model, params, out); s != TRANSCRIBE_OK) {
        return s;
    }
    // The helper was asked for a WhisperSession, which is what makes this cast valid.
    auto* session = static_cast<WhisperSession*>(*out);
    // Flash attention starts out on for both halves; the environment can change either setting
    // before the first graph is built.
    session->flash_encoder = session->flash_decoder = true;
    flash::apply_env_overrides(session->flash_encoder, session->flash_decoder);
    return TRANSCRIBE_OK;
}

}  // namespace

// ---- legacy weight files ----

namespace {

// Prefix of refusals raised while a .bin is converted, to tell them from the "whisper" messages of
// the checks both routes share.
constexpr const char* k_bin_owner = "whisper-bin";

// Maps a tensor that occurs once per model from its .bin name to the name build_whisper_weights
// looks up.
struct StaticRename {
    const char* legacy;
    const char* engine;
    uint8_t flatten;  // 1-D of the product of the stored extents
};

// Like StaticRename for tensors that occur once per layer. The flatten flag is missing, since
// block tensors keep their stored shape.
struct LayeredRename {
    const char* legacy;  // one %d: the layer
    const char* engine;
};

// Flattening applies to the two convolution biases: the weight table wants them one-dimensional,
// so a stored [1, 512] has to become [512] to be accepted.
const StaticRename k_static_renames[] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight", 0},
    {"encoder.conv1.weight", "enc.conv.0.weight", 0},
    {"encoder.conv1.bias", "enc.conv.0.bias", 1},
    {"encoder.conv2.weight", "enc.conv.1.weight", 0},
    {"encoder.conv2.bias", "enc.conv.1.bias", 1},
    {"encoder.ln_post.weight", "enc.final_norm.weight", 0},
    {"encoder.ln_post.bias", "enc.final_norm.bias", 0},
    {"decoder.positional_embedding", "dec.pos_emb.weight", 0},
    {"decoder.token_embedding.weight", "dec.token_embd.weight", 0},
    {"decoder.ln.weight", "dec.final_norm.weight", 0},
    {"decoder.ln.bias", "dec.final_norm.bias", 0},
};

// One row for each of the 15 tensors bound per encoder block. mlp.0 and mlp.2 are the two linear
// layers; the activation between them has no weights, hence the gap in the numbers.
const LayeredRename k_encoder_renames[] = {
    {"encoder.blocks.%d.attn_ln.weight", "enc.blocks.%d.norm_attn.weight"},
    {"encoder.blocks.%d.attn_ln.bias", "enc.blocks.%d.norm_attn.bias"},
    {"encoder.blocks.%d.attn.query.weight", "enc.blocks.%d.attn.q.weight"},
    {"encoder.blocks.%d.attn.query.bias", "enc.blocks.%d.attn.q.bias"},
    {"encoder.blocks.%d.attn.key.weight", "enc.blocks.%d.attn.k.weight"},
    {"encoder.blocks.%d.attn.value.weight", "enc.blocks.%d.attn.v.weight"},
    {"encoder.blocks.%d.attn.value.bias", "enc.blocks.%d.attn.v.bias"},
    {"encoder.blocks.%d.attn.out.weight", "enc.blocks.%d.attn.out.weight"},
    {"encoder.blocks.%d.attn.out.bias", "enc.blocks.%d.attn.out.bias"},
    {"encoder.blocks.%d.mlp_ln.weight", "enc.blocks.%d.norm_ffn.weight"},
    {"encoder.blocks.%d.mlp_ln.bias", "enc.blocks.%d.norm_ffn.bias"},
    {"encoder.blocks.%d.mlp.0.weight", "enc.blocks.%d.ffn.fc1.weight"},
    {"encoder.blocks.%d.mlp.0.bias", "enc.blocks.%d.ffn.fc1.bias"},
    {"encoder.blocks.%d.mlp.2.weight", "enc.blocks.%d.ffn.fc2.weight"},
    {"encoder.blocks.%d.mlp.2.bias", "enc.blocks.%d.ffn.fc2.bias"},
};

// The .bin calls the decoder's self-attention plain attn, and its norm attn_ln, as in the encoder;
// the engine names set it apart from cross_attn. A tensor that no table covers makes
// check_consumed refuse the file, so a new one needs a row here and in the weight table.
const LayeredRename k_decoder_renames[] = {
    {"decoder.blocks.%d.attn_ln.weight", "dec.blocks.%d.norm_self.weight"},
    {"decoder.blocks.%d.attn_ln.bias", "dec.blocks.%d.norm_self.bias"},
    {"decoder.blocks.%d.attn.query.weight", "dec.blocks.%d.self_attn.q.weight"},
    {"decoder.blocks.%d.attn.query.bias", "dec.blocks.%d.self_attn.q.bias"},
    {"decoder.blocks.%d.attn.key.weight", "dec.blocks.%d.self_attn.k.weight"},
    {"decoder.blocks.%d.attn.value.weight", "dec.blocks.%d.self_attn.v.weight"},
    {"decoder.blocks.%d.attn.value.bias", "dec.blocks.%d.self_attn.v.bias"},
    {"decoder.blocks.%d.attn.out.weight", "dec.blocks.%d.self_attn.out.weight"},
    {"decoder.blocks.%d.attn.out.bias", "dec.blocks.%d.self_attn.out.bias"},
    {"decoder.blocks.%d.cross_attn_ln.weight", "dec.blocks.%d.norm_cross.weight"},
    {"decoder.blocks.%d.cross_attn_ln.bias", "dec.blocks.%d.norm_cross.bias"},
    {"decoder.blocks.%d.cross_attn.query.weight", "dec.blocks.%d.cross_attn.q.weight"},
    {"decoder.blocks.%d.cross_attn.query.bias", "dec.blocks.%d.cross_attn.q.bias"},
    {"decoder.blocks.%d.cross_attn.key.weight", "dec.blocks.%d.cross_attn.k.weight"},
    {"decoder.blocks.%d.cross_attn.value.weight", "dec.blocks.%d.cross_attn.v.weight"},
    {"decoder.blocks.%d.cross_attn.value.bias", "dec.blocks.%d.cross_attn.v.bias"},
    {"decoder.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.weight"},
    {"decoder.blocks.%d.cross_attn.out.bias", "dec.blocks.%d.cross_attn.out.bias"},
    {"decoder.blocks.%d.mlp_ln.weight", "dec.blocks.%d.norm_ffn.weight"},
    {"decoder.blocks.%d.mlp_ln.bias", "dec.blocks.%d.norm_ffn.bias"},
    {"decoder.blocks.%d.mlp.0.weight", "dec.blocks.%d.ffn.fc1.weight"},
    {"decoder.blocks.%d.mlp.0.bias", "dec.blocks.%d.ffn.fc1.bias"},
    {"decoder.blocks.%d.mlp.2.weight", "dec.blocks.%d.ffn.fc2.weight"},
    {"decoder.blocks.%d.mlp.2.bias", "dec.blocks.%d.ffn.fc2.bias"},
};

// The order is that of the token ids: the code at index i gets id E + 2 + i in bin_tokenizer, so
// the list must not be sorted or extended in the middle. It has 100 entries, with "yue" used when
// a file counts 100 languages.
const char* const k_whisper_lang_codes[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

// Starting value of h.suppress_tokens for .bin models. bin_hparams overwrites the tail for
// multilingual files, so another entry belongs before the last five.
const int32_t k_whisper_suppress_tokens[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,
    918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,
    4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
    15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650,
    32302, 32470, 36865, 42863, 47425, 49870, 50254, 50258, 50358, 50359, 50360, 50361, 50362,
};
// The last five entries name translate .. no-speech of the 99-language layout.
constexpr size_t k_suppress_specials = 5;

// Derives the variant name from the model's shape: 24 audio layers are whisper-medium. At 32
// layers the decoder depth and the mel bands decide: 4 text layers are turbo, otherwise 128 bands
// are large-v3 and other counts plain large. A layer count outside the list gives "whisper".
// Models that are not multilingual get ".en", as in whisper-tiny.en.
std::string bin_variant(const bin_loader::WhisperBinModel& bin) {
    const bin_loader::WhisperBinHParams& h = bin.hparams;
    std::string name;
    switch (h.n_audio_layer) {
        case 4: name = "whisper-tiny"; break;
        case 6: name = "whisper-base"; break;
        case 12: name = "whisper-small"; break;
        case 24: name = "whisper-medium"; break;
        case 32:
            name = h.n_text_layer == 4 ? "whisper-large-v3-turbo"
                                       : (h.n_mels == 128 ? "whisper-large-v3" : "whisper-large");
            break;
        default: name = "whisper"; break;
    }
    return bin.multilingual ? name : name + ".en";
}

// The fixed values of the legacy format; ids from the vocabulary size.
void bin_hparams(const bin_loader::WhisperBinModel& bin, WhisperHParams& h) {
    const bin_loader::WhisperBinHParams& b = bin.hparams;
    // Starts from the struct's defaults, so nothing of an earlier fill survives.
    h = WhisperHParams{};
    h.enc_n_layers = b.n_audio_layer;
    h.enc_d_model = b.n_audio_state;
    h.enc_n_heads = b.n_audio_head;
    // The feed-forward width is derived, not read: four times the model width, so 512 gives 2048.
    // A file that differs fails the shape check of the fc1 and fc2 tensors.
    h.enc_ffn_dim = 4 * b.n_audio_state;
    h.num_mel_bins = b.n_mels;
    h.max_source_positions = b.n_audio_ctx;
    h.enc_activation = "gelu";
    h.dec_n_layers = b.n_text_layer;
    h.dec_d_model = b.n_text_state;
    h.dec_n_heads = b.n_text_head;
    h.dec_ffn_dim = 4 * b.n_text_state;
    h.max_target_positions = b.n_text_ctx;
    h.vocab_size = b.n_vocab;
    h.dec_activation = "gelu";
    h.tie_word_embeddings = true;
    h.scale_embedding = false;
    // In multilingual vocabularies the special tokens are counted from the end, because they sit
    // right before the timestamps. With 51865 entries, translate is 50358, transcribe 50359,
    // start-of-previous-text 50361 and no-timestamps 50363; with 51866, one language more, each
    // moves up by one. Smaller vocabularies use fixed ids and have end-of-text one lower, at
    // 50256.
    const bool english = b.n_vocab < 51865;
    const int32_t E = english ? 50256 : 50257, S = E + 1;
    const int32_t translate = english ? 50357 : b.n_vocab - 1507;
    const int32_t transcribe = english ? 50358 : b.n_vocab - 1506;
    h.decoder_start_token_id = h.sot_token_id = S;
    h.no_timestamps_token_id = english ? 50362 : b.n_vocab - 1502;
    // -1 stands for "not set", which check_token_ids lets through for the task tokens.
    h.transcribe_token_id = bin.multilingual ? transcribe : -1;
    h.translate_token_id = bin.multilingual ? translate : -1;
    h.prev_sot_token_id = english ? 50360 : b.n_vocab - 1504;
    h.suppress_tokens.assign(std::begin(k_whisper_suppress_tokens), std::end(k_whisper_suppress_tokens));
    if (bin.multilingual) {
        // Translate .. no-speech follow the language tokens: with 100
        // languages the fixed list would hit "yue" and miss no-speech.
        const size_t at = h.suppress_tokens.size() - k_suppress_specials;
        // With 51866 entries translate is 50359, so the tail becomes 50359 to 50363, and 50358,
        // the id of "yue", is no longer suppressed. With 51865 entries the loop writes back the
        // values already there.
        for (size_t i = 0; i < k_suppress_specials; ++i) h.suppress_tokens[at + i] = translate + int32_t(i);
    }
    // E is the end-of-text token; holding it back at the start keeps a window from ending before
    // its first token.
    h.begin_suppress_tokens = {220, E};
    // The front end has fixed settings. A hop of 160 samples at 16000 Hz is 10 ms, so the 30 s
    // window of 480000 samples makes 3000 frames, which the encoder's stride-2 convolution turns
    // into 1500 positions.
    h.fe_type = "mel";
    h.fe_num_mels = b.n_mels;
    h.fe_sample_rate = 16000;
    h.fe_n_fft = 400;
    h.fe_win_length = 400;
    h.fe_hop_length = 160;
    h.fe_window = "hann_periodic";
    h.fe_normalize = "whisper_logmel";
    h.fe_dither = 0.0f;
    h.fe_pre_emphasis = 0.0f;
    h.fe_f_min = 0.0f;
    h.fe_f_max = 8000.0f;
    h.fe_pad_mode = "reflect";
    h.fe_center = true;
    h.fe_mel_norm = "slaney";
    h.fe_chunk_length = 30;
    h.fe_n_samples = 480000;
    h.fe_nb_max_frames = 3000;
    h.cap_lang_detect = h.cap_translate = bin.multilingual;
    h.cap_timestamps = true;
}

// Repeats the id arithmetic of bin_hparams, and the two must stay in step: for 51865 entries ts is
// 50364, and ts - 1 = 50363 is the no-timestamps id set there. The special pieces are added by
// hand on top of the file's vocabulary, so that a text such as "<|de|>" can be looked up later by
// build_language_table.
transcribe_status bin_tokenizer(const bin_loader::WhisperBinModel& bin, Tokenizer& tok) {
    const int32_t n_vocab = bin.hparams.n_vocab;
    const bool english = n_vocab < 51865;
    const int32_t E = english ? 50256 : 50257;
    const int32_t ts = english ? 50363 : n_vocab - 1501;
    if (transcribe_status s = tok.load_decode_only_raw_bytes(bin.vocab, {-1, E, E, -1}); s != TRANSCRIBE_OK) return s;
    // Prompt text is split the GPT-2 way, as on the GGUF path.
    tok.pre = "gpt2";
    tok.add_special_piece("<|endoftext|>", E);
    tok.add_special_piece("<|startoftranscript|>", E + 1);
    tok.add_special_piece("<|startofprev|>", ts - 3);
    tok.add_special_piece("<|nospeech|>", ts - 2);
    tok.add_special_piece("<|notimestamps|>", ts - 1);
    if (bin.multilingual) {
        tok.add_special_piece("<|translate|>", n_vocab - 1507);
        tok.add_special_piece("<|transcribe|>", n_vocab - 1506);
        // The cap is the length of the code table, which the loop indexes. With 99 languages the
        // ids run from 50259 to 50357, ending right below translate at 50358.
        const int32_t n = std::min<int32_t>(bin.num_languages, 100);
        for (int32_t i = 0; i < n; ++i) {
            tok.add_special_piece(std::string("<|") + k_whisper_lang_codes[i] + "|>", E + 2 + i);
        }
    }
    char stamp[16];
    // 1501 stamps from 0.00 to 30.00 s in steps of 0.02, hence the <= in the loop. The last one
    // takes the last id of the vocabulary: 50364 + 1500 = 51864 for 51865 entries.
    for (int32_t i = 0; i <= 1500; ++i) {
        std::snprintf(stamp, sizeof(stamp), "<|%.2f|>", i * 0.02);
        tok.add_special_piece(stamp, ts + i);
    }
    return TRANSCRIBE_OK;
}

// Turns the tensor directory of a .bin into ggml tensors with engine names, and notes for each
// where its data lies in the file. Call index() first, then the resolve methods for the renames,
// then check_consumed(); slots() is complete after the last resolve. It keeps a reference to bin
// and a bare pointer to ctx, so both must outlive it.
class BinTensors {
public:
    BinTensors(const bin_loader::WhisperBinModel& bin, ggml_context* ctx) : bin_(bin), ctx_(ctx) {}

    // Every entry by name; a repeated name is refused.
    transcribe_status index() {
        // The map and consumed_ use the position in bin_.tensors as their common key. With a
        // repeated name, one of the two entries could not be reached by a lookup, and which data
        // the model got would depend on file order.
        for (size_t i = 0; i < bin_.tensors.size(); ++i) {
            if (!by_name_.emplace(bin_.tensors[i].name, i).second) {
                return refuse_load("%s: duplicate tensor \"%s\" in .bin", k_bin_owner, bin_.tensors[i].name.c_str());
            }
        }
        consumed_.assign(bin_.tensors.size(), false);
        return TRANSCRIBE_OK;
    }

    // Creates the tensor header with the type and shape the file states and records offset and
    // size; no data moves here, since there is no buffer yet. Whether the shape fits the model is
    // decided later, when build_whisper_weights looks the tensor up by its engine name. A missing
    // tensor refuses the file, as the tables list nothing optional.
    transcribe_status resolve(const char* legacy, const char* engine, bool flatten) {
        const auto it = by_name_.find(legacy);
        if (it == by_name_.end()) {
            return refuse_load("%s: missing tensor \"%s\" (canonical \"%s\") \xE2\x80\x94 .bin is incomplete or not a "
                               "whisper model",
                               k_bin_owner, legacy, engine);
        }
        const bin_loader::BinTensorEntry& e = bin_.tensors[it->second];
        const auto type = static_cast<ggml_type>(e.type);
        ggml_tensor* t = nullptr;
        if (flatten) {
            // The product runs over all four extents, so [1, 512, 1, 1] becomes [512]; this counts
            // on unused extents being 1.
            t = ggml_new_tensor_1d(ctx_, type, e.ne[0] * e.ne[1] * e.ne[2] * e.ne[3]);
        } else {
            t = ggml_new_tensor(ctx_, type, e.n_dims, e.ne.data());
        }
        if (t == nullptr) return refuse_load("%s: ggml_new_tensor failed for \"%s\"", k_bin_owner, engine);
        ggml_set_name(t, engine);
        slots_.push_back({t, e.offset, e.nbytes});
        consumed_[it->second] = true;
        return TRANSCRIBE_OK;
    }

    // Puts the layer into both names: for layer 2, encoder.blocks.2.mlp.0.bias becomes
    // enc.blocks.2.ffn.fc1.bias.
    transcribe_status resolve_layered(const LayeredRename& r, int layer) {
        char legacy[160], engine[160];
        std::snprintf(legacy, sizeof(legacy), r.legacy, layer);
        std::snprintf(engine, sizeof(engine), r.engine, layer);
        return resolve(legacy, engine, false);
    }

    // Logs each entry no rename took, then refuses the file.
    transcribe_status check_consumed() const {
        // Must run after the last rename, or tensors still waiting for theirs would count as
        // unknown. The loop does not stop at the first leftover, so one failed load shows the full
        // list in the log.
        bool all = true;
        for (size_t i = 0; i < consumed_.size(); ++i) {
            if (consumed_[i]) continue;
            all = false;
            log_msg(TRANSCRIBE_LOG_INFO, "%s: unconsumed .bin tensor \"%s\" \xE2\x80\x94 this loader does not yet support it",
                    k_bin_owner, bin_.tensors[i].name.c_str());
        }
        return all ? TRANSCRIBE_OK
                   : refuse_load("%s: the .bin holds tensors this loader does not know", k_bin_owner);
    }

    const std::vector<bin_loader::BinStreamSlot>& slots() const { return slots_; }

private:
    const bin_loader::WhisperBinModel& bin_;
    ggml_context* ctx_;
    std::unordered_map<std::string, size_t> by_name_;
    // Runs parallel to bin_.tensors; set by resolve, read by check_consumed.
    std::vector<bool> consumed_;
    // In the order of the resolve calls. The tensors named in it belong to ctx_, not to this
    // object.
    std::vector<bin_loader::BinStreamSlot> slots_;
};

// The counterpart of fill_model for .bin files. Headers are created and checked first, then the
// buffer is allocated, and the data is streamed in last, so a file with missing, unknown or
// misshapen tensors is refused before memory for the weights is taken.
transcribe_status fill_from_bin(const bin_loader::WhisperBinModel& bin, const transcribe_model_load_params* params,
                                WhisperModel& model) {
    const bin_loader::WhisperBinHParams& b = bin.hparams;
    model.variant = bin_variant(bin);
    WhisperHParams& h = model.hparams;
    bin_hparams(bin, h);
    if (transcribe_status s = bin_tokenizer(bin, model.text_tokenizer); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = check_token_ids(model); s != TRANSCRIBE_OK) return s;

    apply_family_invariants(model);
    std::vector<std::string> codes;
    if (bin.multilingual) {
        // Same count and same table as in bin_tokenizer, so build_language_table finds a
        // "<|code|>" piece for each code listed here.
        const int32_t n = std::min<int32_t>(bin.num_languages, 100);
        for (int32_t i = 0; i < n; ++i) codes.emplace_back(k_whisper_lang_codes[i]);
    } else {
        // Has to happen before build_language_table: with detection off it records "en" without
        // looking for a "<|en|>" token, which bin_tokenizer does not add for these models.
        model.caps.lang_detect = false;
        model.caps.translate = false;
        codes = {"en"};
    }
    model.set_languages(std::move(codes));
    if (transcribe_status s = build_language_table(model); s != TRANSCRIBE_OK) return s;

    // Number of tensor headers to make room for: 24 per decoder layer and 15 per encoder layer, as
    // in the rename tables, and a fixed part that covers the 11 single tensors and the 2 front-end
    // ones with room to spare. Six layers on each side give 144 + 90 + 111 = 345. A new row in a
    // layered table must raise its factor here.
    const size_t n_tensors = static_cast<size_t>(24 * b.n_text_layer + 15 * b.n_audio_layer + 111);
    ggml_init_params ip{ggml_tensor_overhead() * n_tensors, nullptr, true};
    model.weights_ctx = ggml_init(ip);
    if (model.weights_ctx == nullptr) return refuse_load("%s: ggml_init for the weights failed", k_bin_owner);
    BinTensors tensors(bin, model.weights_ctx);
    if (transcribe_status s = tensors.index(); s != TRANSCRIBE_OK) return s;
    // These two do not come from the file's tensor directory, yet build_whisper_weights looks them
    // up by name. They are created here and filled once the buffer exists.
    ggml_tensor* bank =
        ggml_new_tensor_2d(model.weights_ctx, GGML_TYPE_F32, h.fe_n_fft / 2 + 1, h.fe_num_mels);
    ggml_tensor* window = ggml_new_tensor_1d(model.weights_ctx, GGML_TYPE_F32, h.fe_n_fft);
    if (bank == nullptr || window == nullptr) return refuse_load("%s: front-end tensors failed", k_bin_owner);
    ggml_set_name(bank, "frontend.mel_filterbank");
    ggml_set_name(window, "frontend.window");
    for (const StaticRename& r : k_static_renames) {
        if (transcribe_status s = tensors.resolve(r.legacy, r.engine, r.flatten != 0); s != TRANSCRIBE_OK) return s;
    }
    for (int layer = 0; layer < b.n_audio_layer; ++layer) {
        for (const LayeredRename& r : k_encoder_renames) {
            if (transcribe_status s = tensors.resolve_layered(r, layer); s != TRANSCRIBE_OK) return s;
        }
    }
    for (int layer = 0; layer < b.n_text_layer; ++layer) {
        for (const LayeredRename& r : k_decoder_renames) {
            if (transcribe_status s = tensors.resolve_layered(r, layer); s != TRANSCRIBE_OK) return s;
        }
    }
    if (transcribe_status s = tensors.check_consumed(); s != TRANSCRIBE_OK) return s;
    // Finds the tensors just created by their engine names, so the right-hand column of the rename
    // tables must match its names exactly. This is also where their shapes are held against the
    // hparams.
    if (transcribe_status s = build_whisper_weights(model.weights_ctx, h, model.weights); s != TRANSCRIBE_OK) return s;

    const transcribe_backend_request request = params->backend;
    if (transcribe_status s = load_common::init_backends(request, params->gpu_device, k_family, model.plan);
        s != TRANSCRIBE_OK) {
        return s;
    }
    model.backend = model.plan.primary;
    model.backend_name = ggml_backend_name(model.plan.primary);
    // One buffer on the primary backend takes the tensors of weights_ctx that exist at this
    // moment, so the filterbank and window had to be created before it.
    model.weights_buffer = ggml_backend_alloc_ctx_tensors(model.weights_ctx, model.plan.primary);
    if (model.weights_buffer == nullptr) {
        return refuse_load("%s: ggml_backend_alloc_ctx_tensors failed", k_bin_owner);
    }
    // The scheduler looks at this mark to run an operation on the backend where its weights lie.
    ggml_backend_buffer_set_usage(model.weights_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Reads the data from the file straight into the tensors at the recorded offsets, which
    // requires the buffer to be in place.
    if (transcribe_status s = bin_loader::stream_tensor_data_from_bin(bin.path, tensors.slots(), k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    const size_t bank_bytes = bin.mel_filters.size() * sizeof(float);
    // The filter count comes from the file, the tensor size from the fixed FFT length: 201 bins by
    // 80 bands at 4 bytes are 64320. A longer array would overrun the tensor in the upload, and a
    // shorter one would leave part of it unset.
    if (bank_bytes != ggml_nbytes(bank)) {
        return refuse_load("%s: mel filterbank size mismatch (have %zu bytes, expected %zu)", k_bin_owner, bank_bytes,
                           ggml_nbytes(bank));
    }
    ggml_backend_tensor_set(bank, bin.mel_filters.data(), 0, bank_bytes);
    std::vector<float> hann = hann_periodic(h.fe_n_fft);
    const size_t hann_bytes = hann.size() * sizeof(float);
    if (hann_bytes != ggml_nbytes(window)) {
        return refuse_load("%s: hann window size mismatch (have %zu bytes, expected %zu)", k_bin_owner, hann_bytes,
                           ggml_nbytes(window));
    }
    ggml_backend_tensor_set(window, hann.data(), 0, hann_bytes);
    build_decoder_view(model);
    // hann is given away here, which is fine because its upload is done; the filters belong to the
    // const bin and are copied.
    return install_mel_from_buffers(h, bin.mel_filters, std::move(hann), model.mel);
}

}  // namespace

// Loads a legacy .bin file. Once the arguments pass, *out_model is null until the load has
// succeeded. The model stays in a unique_ptr until then, so an early return runs its destructor
// and frees whatever was built; after the release it belongs to the caller.
transcribe_status load_from_bin(const char* path, const transcribe_model_load_params* params,
                                transcribe_model** out_model) {
    if (path == nullptr || params == nullptr || out_model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out_model = nullptr;
    const int64_t start = steady_now_us();
    bin_loader::WhisperBinModel bin;
    if (transcribe_status s = bin_loader::parse_whisper_bin(path, bin); s != TRANSCRIBE_OK) return s;
    auto model = std::make_unique<WhisperModel>();
    // Set by hand, since this route does not go through load_family_model.
    model->arch = &arch;
    if (transcribe_status s = fill_from_bin(bin, params, *model); s != TRANSCRIBE_OK) return s;
    model->load_us = steady_now_us() - start;
    *out_model = model.release();
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
