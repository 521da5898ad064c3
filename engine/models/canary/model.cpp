// The canary key contract, weight tensors, load, sessions and the small
// helpers that size the audio limit and the key/value caches.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/checks.h"
#include "core/family.h"
#include "core/limits.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/canary/canary.h"

namespace transcribe::canary {

// The slots are filled by position, so a function put in the wrong place may still compile and be
// called for another job. Canary supplies load, session creation, single run and batch run, and
// leaves the rest null. The load and init_context entries only pass canary_twin on to load_twin
// and init_twin_session, where the work is done.
const Arch arch = {"canary", load,    init_context, run,     run_batch, nullptr,
                   nullptr,  nullptr, nullptr,      nullptr, nullptr,   nullptr};

namespace {
constexpr const char* k_family = "canary";
}  // namespace

// ---- keys ----

transcribe_status read_u32_keys(const gguf_context* gguf, const U32Key* keys, size_t n, const char* family,
                                CanaryHParams& h) {
    // Every table of U32Key rows goes through this one reader, which gets the row's upper bound
    // along with its key and target field.
    return read_u32_rows(gguf, keys, n, family, h);
}

// Booleans are optional here: each row brings the default to use when its key is absent. The loop
// stops at the first failing row, so on error h may hold values from the rows before it.
transcribe_status read_bool_keys(const gguf_context* gguf, const BoolKey* keys, size_t n, const char* family,
                                 CanaryHParams& h) {
    for (size_t i = 0; i < n; ++i) {
        if (transcribe_status s = read_optional_bool_kv(gguf, keys[i].key, family, keys[i].default_value,
                                                        h.*keys[i].field);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    return TRANSCRIBE_OK;
}

// Prefix and family are parameters so that the same encoder layout can be read under another set
// of key names. The prefix must end in a dot, because the field name is appended directly:
// "stt.canary.encoder." plus "n_heads" gives "stt.canary.encoder.n_heads". The caller also picks
// the value use_bias takes when the file has no such key.
transcribe_status read_encoder_keys(const gguf_context* gguf, const char* prefix, const char* family,
                                    bool use_bias_default, CanaryHParams& h) {
    struct Row {
        const char* name;
        int32_t CanaryHParams::*field;
        uint32_t max;
    };
    const Row rows[] = {
        {"n_layers", &CanaryHParams::enc_n_layers, k_max_encoder_layers},
        {"d_model", &CanaryHParams::enc_d_model, limits::max_model_width},
        {"n_heads", &CanaryHParams::enc_n_heads, limits::max_heads},
        {"d_ff", &CanaryHParams::enc_d_ff, limits::max_model_width},
        {"conv_kernel", &CanaryHParams::enc_conv_kernel, limits::max_kernel_size},
        {"subsampling_factor", &CanaryHParams::enc_subsampling_factor, 0},
        {"subsampling_channels", &CanaryHParams::enc_subsampling_channels, limits::max_model_width},
        {"pos_emb_max_len", &CanaryHParams::enc_pos_emb_max_len, 0},
    };
    for (const Row& row : rows) {
        // U32Key keeps only the c_str() pointer, so this string has to outlive the read. That is
        // why the rows are read one at a time inside the loop instead of being collected into a
        // U32Key array first.
        const std::string key = std::string(prefix) + row.name;
        const U32Key k = {key.c_str(), row.field, row.max};
        if (transcribe_status s = read_u32_keys(gguf, &k, 1, family, h); s != TRANSCRIBE_OK) return s;
    }
    const std::string key = std::string(prefix) + "use_bias";
    const BoolKey use_bias = {key.c_str(), &CanaryHParams::enc_use_bias, use_bias_default};
    return read_bool_keys(gguf, &use_bias, 1, family, h);
}

namespace {

// Reads the encoder, decoder and tokenizer settings in turn, leaving at the first error. Only
// single keys are read here; rules that relate two values, such as width against head count, are
// left to check_hparams once everything is in h.
transcribe_status read_model_keys(const gguf_context* gguf, CanaryHParams& h) {
    if (transcribe_status s = read_encoder_keys(gguf, "stt.canary.encoder.", k_family, false, h); s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Key decoder[] = {
        {"stt.canary.decoder.n_layers", &CanaryHParams::dec_n_layers, k_max_decoder_layers},
        {"stt.canary.decoder.d_model", &CanaryHParams::dec_d_model, limits::max_model_width},
        {"stt.canary.decoder.n_heads", &CanaryHParams::dec_n_heads, limits::max_heads},
        {"stt.canary.decoder.d_ff", &CanaryHParams::dec_d_ff, limits::max_model_width},
        {"stt.canary.decoder.max_position", &CanaryHParams::dec_max_position, k_max_positions},
        {"stt.canary.decoder.vocab_size", &CanaryHParams::dec_vocab_size, static_cast<uint32_t>(limits::max_vocab)},
    };
    if (transcribe_status s = read_u32_keys(gguf, decoder, std::size(decoder), k_family, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s =
            read_required_string_kv(gguf, "stt.canary.decoder.activation", k_family, h.dec_activation);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // A file without these keys is taken as pre-norm, with no learned positional encodings flag
    // and no encoder-to-decoder projection. The last default matters later: with the projection
    // off, check_hparams demands equal encoder and decoder widths and bind_encoder does not look
    // for projection tensors.
    const BoolKey decoder_flags[] = {
        {"stt.canary.decoder.pre_ln", &CanaryHParams::dec_pre_ln, true},
        {"stt.canary.decoder.learn_positional_encodings", &CanaryHParams::dec_learn_positional_encodings, false},
        {"stt.canary.decoder.encoder_decoder_proj", &CanaryHParams::dec_encoder_decoder_proj, false},
    };
    if (transcribe_status s = read_bool_keys(gguf, decoder_flags, std::size(decoder_flags), k_family, h); s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s =
            read_required_string_kv(gguf, "stt.canary.tokenizer.prompt_format", k_family, h.prompt_format);
        s != TRANSCRIBE_OK) {
        return s;
    }
    const BoolKey single_sp[] = {{"stt.canary.tokenizer.single_sp", &CanaryHParams::single_sp, false}};
    return read_bool_keys(gguf, single_sp, 1, k_family, h);
}

// One row ties a key suffix to the field that receives the id and says whether a file may leave
// the key out.
struct SpecialKey {
    const char* name;
    int32_t CanaryHParams::*field;
    bool required;
};

// The required rows make the load fail when absent. An optional row that is absent leaves -1 in
// its field, so code that uses one of those ids has to test for a negative value first.
constexpr SpecialKey k_special_keys[] = {
    {"startoftranscript_id", &CanaryHParams::startoftranscript_id, true},
    {"endoftext_id", &CanaryHParams::endoftext_id, true},
    {"pad_id", &CanaryHParams::pad_id, true},
    {"startofcontext_id", &CanaryHParams::startofcontext_id, false},
    {"nospeech_id", &CanaryHParams::nospeech_id, false},
    {"pnc_id", &CanaryHParams::pnc_id, false},
    {"nopnc_id", &CanaryHParams::nopnc_id, false},
    {"itn_id", &CanaryHParams::itn_id, false},
    {"noitn_id", &CanaryHParams::noitn_id, false},
    {"timestamp_id", &CanaryHParams::timestamp_id, false},
    {"notimestamp_id", &CanaryHParams::notimestamp_id, false},
    {"diarize_id", &CanaryHParams::diarize_id, false},
    {"nodiarize_id", &CanaryHParams::nodiarize_id, false},
    {"spkchange_id", &CanaryHParams::spkchange_id, false},
    {"audioseparator_id", &CanaryHParams::audioseparator_id, false},
    {"transcribe_id", &CanaryHParams::transcribe_id, false},
    {"translate_id", &CanaryHParams::translate_id, false},
};

transcribe_status read_special_keys(const gguf_context* gguf, CanaryHParams& h) {
    for (const SpecialKey& k : k_special_keys) {
        const std::string key = std::string("stt.canary.special.") + k.name;
        int32_t& field = h.*k.field;
        // Set before the read so that an absent optional key ends up as -1 even when h already
        // held an id from earlier use.
        field = -1;
        switch (read_token_id_kv(gguf, key.c_str(), field)) {
            case KV_OK: break;
            case KV_ABSENT:
                if (k.required) return refuse_load("%s: required special-token KV missing: %s", k_family, key.c_str());
                break;
            // A wrong type is refused for optional keys too: only absence is tolerated, since a
            // key that is present but unreadable means the file does not follow the key contract.
            case KV_WRONG_TYPE:
                return refuse_load(k.required ? "%s: special-token KV %s has wrong type"
                                              : "%s: optional special-token KV %s has wrong type",
                                   k_family, key.c_str());
        }
    }
    return TRANSCRIBE_OK;
}

// Builds the language table in two passes: first gather candidate codes from two lists, then keep
// those that have a token id of their own. With lists {en, de} and {de, fr} the candidates are en,
// de, fr; if only en and de have id keys, fr is dropped without an error.
transcribe_status read_language_keys(const gguf_context* gguf, CanaryHParams& h) {
    std::vector<std::string> candidates;
    for (const char* key : {"stt.canary.tokenizer.lang_codes", "general.languages"}) {
        // The length is checked before the array is read, so an oversized list is refused before
        // its strings are copied into memory.
        if (transcribe_status s = check_array_length_kv(gguf, key, k_family, limits::max_list_entries);
            s != TRANSCRIBE_OK) {
            return s;
        }
        std::vector<std::string> codes;
        // A list that is absent or cannot be read as strings is skipped here, unlike the
        // translation pairs below, where a wrong type fails the load.
        if (read_string_array_kv(gguf, key, codes) != KV_OK) continue;
        for (std::string& code : codes) {
            // A linear search keeps the first occurrence and therefore the order of the lists,
            // with the tokenizer's own codes ahead of the general ones. The cost is quadratic, but
            // the length check above bounds it.
            bool seen = false;
            for (const std::string& c : candidates) seen = seen || c == code;
            if (!seen) candidates.push_back(std::move(code));
        }
    }
    // Both vectors are cleared together and later grown together, because they are parallel:
    // lang_ids[i] is the token id of lang_codes[i]. Any change that adds to one must add to the
    // other.
    h.lang_codes.clear();
    h.lang_ids.clear();
    for (const std::string& code : candidates) {
        // The code is placed inside the key name, so "en" is looked up as
        // "stt.canary.special.lang.en_id".
        const std::string key = "stt.canary.special.lang." + code + "_id";
        int32_t id = -1;
        switch (read_token_id_kv(gguf, key.c_str(), id)) {
            case KV_OK:
                h.lang_codes.push_back(code);
                h.lang_ids.push_back(id);
                break;
            case KV_ABSENT: break;
            case KV_WRONG_TYPE: return refuse_load("%s: %s wrong type", k_family, key.c_str());
        }
    }
    const char* pairs_key = "stt.translation.pairs";
    if (transcribe_status s = check_array_length_kv(gguf, pairs_key, k_family, limits::max_list_entries);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Cleared first so that a file without the key yields an empty list; absence is not an error
    // here, only a wrong type is.
    h.translation_pairs.clear();
    if (read_string_array_kv(gguf, pairs_key, h.translation_pairs) == KV_WRONG_TYPE) {
        return refuse_load("%s: stt.translation.pairs wrong type", k_family);
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Reads every front-end value as required except pad_mode, which falls back to "reflect". Nothing
// is judged here beyond type and upper bound: the accepted strings are tested in check_hparams and
// the numeric relations in check_frontend_values.
transcribe_status read_frontend_keys(const gguf_context* gguf, const char* family, CanaryHParams& h) {
    if (transcribe_status s = read_required_string_kv(gguf, "stt.frontend.type", family, h.fe_type);
        s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Key sizes[] = {
        {"stt.frontend.num_mels", &CanaryHParams::fe_num_mels, limits::max_num_mels},
        {"stt.frontend.sample_rate", &CanaryHParams::fe_sample_rate, limits::max_sample_rate},
        {"stt.frontend.n_fft", &CanaryHParams::fe_n_fft, limits::max_fft_length},
        {"stt.frontend.win_length", &CanaryHParams::fe_win_length, limits::max_fft_length},
        {"stt.frontend.hop_length", &CanaryHParams::fe_hop_length, limits::max_fft_length},
    };
    if (transcribe_status s = read_u32_keys(gguf, sizes, std::size(sizes), family, h); s != TRANSCRIBE_OK) return s;
    // The pairs hold a key and a pointer to member, so h.*field writes straight into the matching
    // string. All pairs in one list need the same member type, which is why the strings and the
    // floats below have separate loops.
    for (auto [key, field] : {std::pair{"stt.frontend.window", &CanaryHParams::fe_window},
                              std::pair{"stt.frontend.normalize", &CanaryHParams::fe_normalize}}) {
        if (transcribe_status s = read_required_string_kv(gguf, key, family, h.*field); s != TRANSCRIBE_OK) return s;
    }
    for (auto [key, field] : {std::pair{"stt.frontend.dither", &CanaryHParams::fe_dither},
                              std::pair{"stt.frontend.pre_emphasis", &CanaryHParams::fe_pre_emphasis},
                              std::pair{"stt.frontend.f_min", &CanaryHParams::fe_f_min},
                              std::pair{"stt.frontend.f_max", &CanaryHParams::fe_f_max}}) {
        if (transcribe_status s = read_required_f32_kv(gguf, key, family, h.*field); s != TRANSCRIBE_OK) return s;
    }
    return read_optional_string_kv(gguf, "stt.frontend.pad_mode", family, "reflect", h.fe_pad_mode);
}

// Must pass before the encoder tensors are bound: bind_encoder divides by the subsampling factor
// and sizes its block vector from the layer count. The position table length is not tested here,
// and canary_max_audio_ms deals with a value below 1 itself.
transcribe_status check_encoder_hparams(const CanaryHParams& h, const char* family) {
    if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_d_ff < 1 || h.enc_conv_kernel < 1 ||
        h.enc_subsampling_factor < 1 || h.enc_subsampling_channels < 1) {
        return refuse_load("%s: encoder hparams must be positive", family);
    }
    // The head count is known to be at least 1 by now, so the remainder is defined. A width of
    // 1024 with 8 heads gives 128 per head; with 7 heads it leaves 2 and is refused.
    if (h.enc_d_model % h.enc_n_heads != 0) {
        return refuse_load("%s: encoder d_model (%d) not divisible by n_heads (%d)", family, h.enc_d_model,
                           h.enc_n_heads);
    }
    return TRANSCRIBE_OK;
}

// Accepts three names for two functions: make_decoder_views maps "relu" to relu and everything
// else to silu, so "swish" ends up as silu. A name added here without a change there would
// silently run as silu.
transcribe_status check_activation(const CanaryHParams& h, const char* family) {
    if (h.dec_activation != "relu" && h.dec_activation != "silu" && h.dec_activation != "swish") {
        return refuse_load("%s: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)", family,
                           h.dec_activation.c_str());
    }
    return TRANSCRIBE_OK;
}

transcribe_status check_frontend_values(const CanaryHParams& h, const char* family) {
    // The rule relating window length to FFT length is put at the head of the list, and the
    // general mel rules are appended, so that one call to checks::all judges them together.
    std::vector<checks::Rule> rules = {
        checks::window("stt.frontend.win_length", h.fe_win_length, "stt.frontend.n_fft", h.fe_n_fft)};
    for (const checks::Rule& r : checks::mel_frontend(h.fe_hop_length, h.fe_win_length, h.fe_dither,
                                                      h.fe_pre_emphasis, h.fe_f_min, h.fe_f_max)) {
        rules.push_back(r);
    }
    return checks::all(family, rules);
}

namespace {

// Holds the rules that involve more than one key or a fixed set of strings. It runs after all keys
// are read, and its order matters in places: counts are proven positive before they are used as
// divisors.
transcribe_status check_hparams(const CanaryHParams& h) {
    if (transcribe_status s = check_encoder_hparams(h, k_family); s != TRANSCRIBE_OK) return s;
    if (h.dec_n_layers < 1 || h.dec_d_model < 1 || h.dec_n_heads < 1 || h.dec_d_ff < 1 || h.dec_max_position < 1 ||
        h.dec_vocab_size < 1) {
        return refuse_load("canary: decoder hparams must be positive");
    }
    if (h.dec_d_model % h.dec_n_heads != 0) {
        return refuse_load("canary: decoder d_model (%d) not divisible by n_heads (%d)", h.dec_d_model, h.dec_n_heads);
    }
    // Without the projection the cross attention reads the encoder output as it is.
    if (!h.dec_encoder_decoder_proj && h.enc_d_model != h.dec_d_model) {
        return refuse_load("canary: encoder d_model (%d) != decoder d_model (%d) and "
                           "stt.canary.decoder.encoder_decoder_proj is false",
                           h.enc_d_model, h.dec_d_model);
    }
    if (transcribe_status s = check_activation(h, k_family); s != TRANSCRIBE_OK) return s;
    if (h.fe_type != "mel") return refuse_load("canary: unsupported frontend type \"%s\" (only \"mel\")", h.fe_type.c_str());
    if (h.fe_window != "hann") {
        return refuse_load("canary: unsupported frontend window \"%s\" (only \"hann\")", h.fe_window.c_str());
    }
    if (h.fe_normalize != "per_feature") {
        return refuse_load("canary: unsupported frontend normalize \"%s\"", h.fe_normalize.c_str());
    }
    // A power of two has a single bit set, so clearing its lowest set bit leaves zero: 512 & 511
    // is 0, while 400 & 399 is 384 and is refused.
    if ((h.fe_n_fft & (h.fe_n_fft - 1)) != 0) {
        return refuse_load("canary: frontend n_fft (%d) must be a power of 2", h.fe_n_fft);
    }
    if (h.fe_pad_mode != "reflect" && h.fe_pad_mode != "constant") {
        return refuse_load("canary: unsupported frontend pad_mode \"%s\"", h.fe_pad_mode.c_str());
    }
    if (h.prompt_format != "canary" && h.prompt_format != "canary2") {
        return refuse_load("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                           h.prompt_format.c_str());
    }
    return check_frontend_values(h, k_family);
}

}  // namespace

// The order is read everything, then check: check_hparams compares values from the model and
// front-end groups, so it has to come last. On failure h is left partly filled and should not be
// used.
transcribe_status read_canary_hparams(const gguf_context* gguf, CanaryHParams& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (transcribe_status s = read_model_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_special_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_language_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_frontend_keys(gguf, k_family, h); s != TRANSCRIBE_OK) return s;
    return check_hparams(h);
}

// ---- tensors ----

namespace {

// These lists say which storage types a tensor may have. Norms and biases must be F32, convolution
// kernels may also be F16, and matrices may in addition be BF16 or quantised. Binding keeps a
// pointer to the list, so the lists live at namespace scope.
const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};
const std::vector<ggml_type> k_conv = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> k_mat = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                      GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                      GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// One expected tensor: its full name, the weight field to fill, the storage types allowed and the
// shape in ggml order, where ne[0] is the length of a row.
struct Binding {
    std::string name;
    ggml_tensor** slot;
    const std::vector<ggml_type>* types;
    std::vector<int64_t> ne;
};

// Looks up the rows in order and stops at the first one that is missing or does not match. Slots
// before the failure stay filled and the failing one is null, so a caller must give up on the
// whole weight struct after an error.
transcribe_status bind(ggml_context* ctx, const std::vector<Binding>& rows, const char* family) {
    for (const Binding& row : rows) {
        *row.slot = weights::find_tensor(ctx, row.name.c_str(), *row.types, row.ne, family);
        if (*row.slot == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

// The braces fill the block dimensions by position: width, heads, feed-forward width, kernel.
// Since all are integers, swapping two would compile and show up only as shape errors.
transcribe_status bind_encoder_block(ggml_context* ctx, const CanaryHParams& h, int i, const char* family,
                                     CanaryBlock& b) {
    return conformer::bind_enc_block(ctx, i, {h.enc_d_model, h.enc_n_heads, h.enc_d_ff, h.enc_conv_kernel}, b, family);
}

transcribe_status bind_decoder_layer(ggml_context* ctx, const CanaryHParams& h, int i, const Twin& twin,
                                     CanaryDecBlock& b) {
    const WeightNames& n = *twin.names;
    // The layer prefix comes from the twin's name table. For canary and layer 0 it is
    // "dec.layer.0.", so the output projection of self attention becomes
    // "dec.layer.0.self_attn.o.weight".
    const std::string p = n.dec_layer + std::to_string(i) + ".";
    const int64_t d = h.dec_d_model, f = h.dec_d_ff;
    std::vector<Binding> rows;
    // The order here has to follow n.norms, as the loop pairs name k with row k. All the norms
    // have the same shape, so a mix-up would load without an error and give wrong results.
    ggml_tensor** norms[3][2] = {{&b.norm1_w, &b.norm1_b}, {&b.norm2_w, &b.norm2_b}, {&b.norm3_w, &b.norm3_b}};
    for (int k = 0; k < 3; ++k) {
        rows.push_back({p + n.norms[k] + ".weight", norms[k][0], &k_f32, {d}});
        rows.push_back({p + n.norms[k] + ".bias", norms[k][1], &k_f32, {d}});
    }
    struct Projection {
        std::string name;
        ggml_tensor** w;
        ggml_tensor** b;
    };
    const Projection projections[] = {
        {"self_attn.q", &b.self_q_w, &b.self_q_b},
        {"self_attn.k", &b.self_k_w, &b.self_k_b},
        {"self_attn.v", &b.self_v_w, &b.self_v_b},
        {std::string("self_attn.") + n.attn_out, &b.self_o_w, &b.self_o_b},
        {"cross_attn.q", &b.cross_q_w, &b.cross_q_b},
        {"cross_attn.k", &b.cross_k_w, &b.cross_k_b},
        {"cross_attn.v", &b.cross_v_w, &b.cross_v_b},
        {std::string("cross_attn.") + n.attn_out, &b.cross_o_w, &b.cross_o_b},
    };
    // Every attention projection is square in the decoder width, cross attention included. This
    // works because its keys and values come from encoder output that already has that width,
    // either through the projection or because check_hparams required equal widths.
    for (const Projection& pr : projections) rows.push_back({p + pr.name + ".weight", pr.w, &k_mat, {d, d}});
    for (const Projection& pr : projections) rows.push_back({p + pr.name + ".bias", pr.b, &k_f32, {d}});
    // The shapes are given as input width first, so the up matrix is {d, f} and its bias has f
    // entries, while the down matrix is {f, d} with a bias of d. With d = 1024 and f = 4096 that
    // is {1024, 4096} and then {4096, 1024}.
    rows.push_back({p + n.ffn_up + ".weight", &b.ffn_up_w, &k_mat, {d, f}});
    rows.push_back({p + n.ffn_up + ".bias", &b.ffn_up_b, &k_f32, {f}});
    rows.push_back({p + n.ffn_down + ".weight", &b.ffn_down_w, &k_mat, {f, d}});
    rows.push_back({p + n.ffn_down + ".bias", &b.ffn_down_b, &k_f32, {d}});
    return bind(ctx, rows, twin.family);
}

}  // namespace

// Uses the same list as the matrix bindings, so a type added to k_mat is accepted in both places.
bool is_matrix_type(ggml_type type) { return std::find(k_mat.begin(), k_mat.end(), type) != k_mat.end(); }

// Binds the convolutional front of the encoder, then its blocks, then the optional projection to
// the decoder width. It expects hparams that passed check_encoder_hparams, and a context with the
// tensor descriptions of the file.
transcribe_status bind_encoder(ggml_context* ctx, const CanaryHParams& h, const Twin& twin, CanaryWeights& w) {
    const char* family = twin.family;
    const int64_t c = h.enc_subsampling_channels, de = h.enc_d_model, dd = h.dec_d_model;
    conformer::PreEncodeView& pe = w.pre_encode;
    // The linear layer after the convolutions takes all channels of all remaining mel bins as one
    // row. With 256 channels, 128 mels and a factor of 8 that is 256 * (128 / 8) = 4096 inputs.
    // The division is an integer one, so a mel count that is not a multiple of the factor is
    // rounded down.
    if (transcribe_status s =
            bind(ctx,
                 {
                     {"enc.pre_encode.conv.0.weight", &pe.conv0_w, &k_conv, {3, 3, 1, c}},
                     {"enc.pre_encode.conv.2.weight", &pe.conv2_w, &k_conv, {3, 3, 1, c}},
                     {"enc.pre_encode.conv.5.weight", &pe.conv5_w, &k_conv, {3, 3, 1, c}},
                     {"enc.pre_encode.conv.3.weight", &pe.conv3_w, &k_conv, {1, 1, c, c}},
                     {"enc.pre_encode.conv.6.weight", &pe.conv6_w, &k_conv, {1, 1, c, c}},
                     {"enc.pre_encode.conv.0.bias", &pe.conv0_b, &k_f32, {c}},
                     {"enc.pre_encode.conv.2.bias", &pe.conv2_b, &k_f32, {c}},
                     {"enc.pre_encode.conv.3.bias", &pe.conv3_b, &k_f32, {c}},
                     {"enc.pre_encode.conv.5.bias", &pe.conv5_b, &k_f32, {c}},
                     {"enc.pre_encode.conv.6.bias", &pe.conv6_b, &k_f32, {c}},
                     {"enc.pre_encode.out.weight",
                      &pe.linear_w,
                      &k_mat,
                      {c * (h.fe_num_mels / h.enc_subsampling_factor), de}},
                     {"enc.pre_encode.out.bias", &pe.linear_b, &k_f32, {de}},
                 },
                 family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Counts come from keys; the file must hold that many blocks before
    // anything is sized from them.
    if (transcribe_status s = weights::check_block_count(ctx, twin.names->enc_layers_key, h.enc_n_layers,
                                                         "enc.blocks.", ".norm_ff1.weight", family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The vector gets its final size once, before any block is bound. Later steps such as
    // fuse_batch_norm and promote_conv_pw_to_f32_on_cpu take addresses of fields inside these
    // blocks, which a resize would invalidate.
    w.blocks.assign(static_cast<size_t>(h.enc_n_layers), {});
    for (int i = 0; i < h.enc_n_layers; ++i) {
        if (transcribe_status s = bind_encoder_block(ctx, h, i, family, w.blocks[static_cast<size_t>(i)]);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    // Without the projection its two fields are left untouched, and the encoder output goes to the
    // decoder at its own width.
    if (!h.dec_encoder_decoder_proj) return TRANSCRIBE_OK;
    const std::string proj = twin.names->proj;
    return bind(ctx, {{proj + ".weight", &w.proj_w, &k_mat, {de, dd}}, {proj + ".bias", &w.proj_b, &k_f32, {dd}}},
                family);
}

// Binds the embedding extras, the layers, the final norm and the head. The vocabulary size v is
// passed apart from h and only shapes the head; the token embedding is not bound here but by the
// caller.
transcribe_status bind_decoder(ggml_context* ctx, const CanaryHParams& h, const Twin& twin, int64_t v,
                               CanaryWeights& w) {
    const WeightNames& n = *twin.names;
    const int64_t dd = h.dec_d_model;
    if (transcribe_status s = bind(ctx,
                                   {{"dec.embed.pos_enc", &w.embed_pos_enc, &k_f32, {dd, h.dec_max_position}},
                                    {"dec.embed.norm.weight", &w.embed_norm_w, &k_f32, {dd}},
                                    {"dec.embed.norm.bias", &w.embed_norm_b, &k_f32, {dd}}},
                                   twin.family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The block count is checked by looking for one tensor that each layer must have, its first
    // norm. For canary the names searched are "dec.layer.N.norm1.weight".
    const std::string first_norm = std::string(".") + n.norms[0] + ".weight";
    if (transcribe_status s = weights::check_block_count(ctx, n.dec_layers_key, h.dec_n_layers, n.dec_layer,
                                                         first_norm.c_str(), twin.family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    w.dec_blocks.assign(static_cast<size_t>(h.dec_n_layers), {});
    for (int i = 0; i < h.dec_n_layers; ++i) {
        if (transcribe_status s = bind_decoder_layer(ctx, h, i, twin, w.dec_blocks[static_cast<size_t>(i)]);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    const std::string norm = n.final_norm;
    std::vector<Binding> rows = {{norm + ".weight", &w.dec_norm_w, &k_f32, {dd}},
                                 {norm + ".bias", &w.dec_norm_b, &k_f32, {dd}}};
    // A null head name means the head shares the token embedding, so head_w is not bound and
    // load_model treats the embedding as a tied head. The bias has no such case and must be in the
    // file either way.
    if (n.head_w != nullptr) rows.push_back({n.head_w, &w.head_w, &k_mat, {dd, v}});
    rows.push_back({n.head_b, &w.head_b, &k_f32, {v}});
    return bind(ctx, rows, twin.family);
}

// Fills all of w from the file's tensor descriptions, encoder first. The token embedding is
// handled by hand between the two bind calls because its accepted types differ from those of
// k_mat.
transcribe_status build_canary_weights(ggml_context* ctx, const CanaryHParams& h, CanaryWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t dd = h.dec_d_model, v = h.dec_vocab_size;
    if (transcribe_status s = bind_encoder(ctx, h, canary_twin, w); s != TRANSCRIBE_OK) return s;
    // The token embedding only feeds get_rows, which takes any weight type.
    w.embed_token = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (w.embed_token == nullptr) return refuse_load("canary: missing tensor \"dec.embed.token.weight\"");
    if (transcribe_status s = checks::weight_types("canary", {w.embed_token}); s != TRANSCRIBE_OK) return s;
    // The embedding must be a plain two-dimensional table with one row of dd values per token.
    // ggml stores unused dimensions as 1, hence the tests on ne[2] and ne[3].
    if (w.embed_token->ne[0] != dd || w.embed_token->ne[1] != v || w.embed_token->ne[2] != 1 ||
        w.embed_token->ne[3] != 1) {
        return refuse_load("canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                           static_cast<long long>(w.embed_token->ne[0]), static_cast<long long>(w.embed_token->ne[1]),
                           static_cast<long long>(dd), static_cast<long long>(v));
    }
    return bind_decoder(ctx, h, canary_twin, v, w);
}


// The view is filled by position with pointers of a single type, so the compiler cannot notice two
// that are swapped. Any change to the fields of LayerView needs the same change in this list.
attn_decoder::LayerView CanaryDecBlock::view() const {
    return {norm1_w,  norm1_b,  self_q_w,  self_q_b,  self_k_w,  self_k_b,  self_v_w, self_v_b, self_o_w,
            self_o_b, norm2_w,  norm2_b,   cross_q_w, cross_q_b, cross_k_w, cross_k_b, cross_v_w, cross_v_b,
            cross_o_w, cross_o_b, norm3_w, norm3_b,   ffn_up_w,  ffn_up_b,  ffn_down_w, ffn_down_b};
}

// ---- helpers ----

uint64_t canary_max_audio_ms(const CanaryHParams& h) {
    // Returning 0 covers settings from which no limit can be worked out and also keeps the
    // division below from dividing by zero.
    if (h.enc_pos_emb_max_len < 1 || h.enc_subsampling_factor < 1 || h.fe_hop_length < 1 || h.fe_sample_rate < 1) {
        return 0;
    }
    // One encoder position spans factor * hop samples. With 5000 positions, factor 8, hop 160 and
    // 16000 Hz the result is 5000 * 8 * 160 * 1000 / 16000 = 400000 ms. The product before the
    // division is 6.4 billion, past 32 bits, so each factor is widened first; dividing last keeps
    // the fraction until the end.
    return uint64_t(h.enc_pos_emb_max_len) * uint64_t(h.enc_subsampling_factor) * uint64_t(h.fe_hop_length) * 1000u /
           uint64_t(h.fe_sample_rate);
}

// Predicts how many encoder frames come out of n input frames at subsampling factor s. Empty input
// or an invalid factor gives 0. Powers of two round up and other factors round down, so the two
// branches are not interchangeable.
int canary_predict_t_enc(int n, int s) {
    if (n < 1 || s < 1) return 0;
    if (s == 1) return n;
    if ((s & (s - 1)) == 0) {
        int k = 0;
        while ((1 << k) < s) ++k;
        // With s = 8 the loop stops at k = 3. For n = 800 this gives (799 >> 3) + 1 = 100, and for
        // n = 801 it gives (800 >> 3) + 1 = 101, the same as rounding up at each of three
        // halvings. Subtracting 1 first avoids an extra frame on exact multiples.
        return ((n - 1) >> k) + 1;
    }
    return n / s;
}

// A session may only shrink the cache, not grow it past the positions the model has. With 1024
// positions, a request of 448 gives 448, while 0 or 4096 gives 1024. The fixed fallback is for
// hparams without a valid position count, which check_hparams would have refused.
int32_t canary_kv_n_ctx(const CanaryHParams& h, int32_t session_n_ctx) {
    const int32_t limit = h.dec_max_position >= 1 ? h.dec_max_position : 1024;
    return session_n_ctx > 0 && session_n_ctx < limit ? session_n_ctx : limit;
}

// Only a precision of exactly 1 selects F32; any other value, including unknown ones, gets F16 at
// half the memory.
ggml_type canary_kv_type(int32_t precision) { return precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

// Forwards to the shared cache code with canary's label, so this wrapper is tied to canary_twin
// whatever model the caller has.
bool kv_cache_init(CanaryKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                   int32_t n_layers, ggml_type type) {
    return attn_decoder::kv_cache_init(cache, backend, n_ctx, T_enc, d_model, n_layers, type, canary_twin.cache_label);
}

bool kv_cache_init_batched(CanaryKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc,
                           int32_t d_model, int32_t n_layers, int32_t n_batch, ggml_type type) {
    return attn_decoder::kv_cache_init_batched(cache, backend, n_ctx, T_enc, d_model, n_layers, n_batch, type,
                                               canary_twin.cache_label);
}

// Called by load_model before any key is read, so what the family keys say comes after these
// values. The feature bits are added with OR, which keeps those already set.
void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = true;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.features |= 0x18u;
}

// Hands each block's batch-norm weight, bias, mean and variance to the shared folding code, along
// with the addresses where the resulting scale and shift go. It needs the weights already placed
// and a plan with at least one backend, since back() on an empty list is undefined. The new
// tensors live in bn_ctx and bn_buffer, which the model frees.
transcribe_status fuse_batch_norm(CanaryModel& model) {
    std::vector<load_common::BatchNormSlot> slots;
    for (CanaryBlock& b : model.weights.blocks) {
        slots.push_back({b.bn_w, b.bn_b, b.bn_mean, b.bn_var, &b.bn_scale, &b.bn_shift});
    }
    return load_common::fold_batch_norm(slots, model.hparams.enc_d_model, model.plan.backends.back(),
                                        model.twin->family, &model.bn_ctx, &model.bn_buffer);
}

// Collects the pointwise convolution weights stored as F16. Each slot carries the address of the
// field as well as the tensor, so the helper can point the block at an F32 copy. Null and non-F16
// weights are left out. Copies belong to pw_f32_ctx and pw_f32_buffer, which the model's
// destructor releases.
transcribe_status promote_conv_pw_to_f32_on_cpu(CanaryModel& model) {
    std::vector<load_common::ConvPwF32Slot> slots;
    for (CanaryBlock& b : model.weights.blocks) {
        for (ggml_tensor** field : {&b.pw1_w, &b.pw2_w}) {
            if (*field != nullptr && (*field)->type == GGML_TYPE_F16) slots.push_back({field, *field});
        }
    }
    return load_common::promote_conv_pw_f16_to_f32_on_cpu(model.plan, slots, model.twin->family, &model.pw_f32_ctx,
                                                           &model.pw_f32_buffer);
}

// ---- load ----

namespace {

// Copies the front-end settings into the mel configuration and adds the tables read from the file.
// Window and normalisation names are not passed on: for canary, check_hparams lets through just
// "hann" and "per_feature". It reads from the loader's own key context, so it can run before the
// weights are opened.
transcribe_status install_mel(const Loader& loader, CanaryModel& model) {
    const CanaryHParams& h = model.hparams;
    const char* family = model.twin->family;
    MelConfig mel;
    mel.sample_rate = h.fe_sample_rate;
    mel.num_mels = h.fe_num_mels;
    mel.n_fft = h.fe_n_fft;
    mel.win_length = h.fe_win_length;
    mel.hop_length = h.fe_hop_length;
    mel.pre_emphasis = h.fe_pre_emphasis;
    mel.f_min = h.fe_f_min;
    mel.f_max = h.fe_f_max;
    mel.pad_mode = h.fe_pad_mode;
    if (transcribe_status s = load_common::read_mel_tables(loader.gguf, loader.path.c_str(), family, mel);
        s != TRANSCRIBE_OK) {
        return s;
    }
    model.mel = std::make_unique<MelFrontend>(mel);
    return TRANSCRIBE_OK;
}

// What the graph builders assume of the weights, checked once so that a
// malformed file is refused instead of tripping a ggml assertion.
transcribe_status check_encoder(const CanaryModel& model) {
    const CanaryHParams& h = model.hparams;
    const char* family = model.twin->family;
    if (transcribe_status s = conformer::check_pre_encode(model.weights.pre_encode, h.fe_num_mels, h.enc_d_model,
                                                          false, family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    conformer::BlockParams params;
    params.d_model = h.enc_d_model;
    params.n_head = h.enc_n_heads;
    params.conv_kernel = h.enc_conv_kernel;
    // Runs after batch-norm folding and F32 promotion, so the views show the tensors the graphs
    // will really use, not the ones first bound.
    for (const CanaryBlock& block : model.weights.blocks) {
        if (transcribe_status s = conformer::check_block(block.view(), params, family); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

// Gathers plain pointers to the decoder weights for the graph builders. The pointers are copied,
// so a weight field changed afterwards would not be seen; load_model therefore calls this last.
void make_decoder_views(CanaryModel& model) {
    const CanaryWeights& w = model.weights;
    model.dec_views.clear();
    for (const CanaryDecBlock& b : w.dec_blocks) model.dec_views.push_back(b.view());
    // dec_view stores the address of the dec_views array, so the array has to be complete before
    // this point and must not grow or be reassigned later without rebuilding dec_view.
    model.dec_view = {w.embed_token,           w.embed_pos_enc,
                      w.embed_norm_w,          w.embed_norm_b,
                      model.dec_views.data(),  static_cast<int32_t>(model.dec_views.size()),
                      w.dec_norm_w,            w.dec_norm_b,
                      w.head_w,                w.head_b};
    model.dec_params.family = model.twin->family;
    model.dec_params.n_heads = model.hparams.dec_n_heads;
    model.dec_params.activation =
        model.hparams.dec_activation == "relu" ? attn_decoder::Activation::relu : attn_decoder::Activation::silu;
    model.dec_params.log_softmax = model.hparams.head_log_softmax;
    model.dec_params.taps = model.twin->taps;
}

// Needs both the family keys, which supply the tokenizer, and the hparams, so load_model calls it
// after both are read.
transcribe_status finish_canary_keys(CanaryModel& model) {
    CanaryHParams& h = model.hparams;
    model.caps.max_audio_ms = static_cast<int64_t>(canary_max_audio_ms(h));
    const Tokenizer& tok = model.text_tokenizer;
    // A mismatch would let the decoder produce ids with no text or leave tokens that cannot be
    // reached. A file with an empty token list skips the test.
    if (!tok.tokens.empty() && tok.tokens.size() != static_cast<size_t>(h.dec_vocab_size)) {
        return refuse_load("canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)",
                           static_cast<int>(tok.tokens.size()), h.dec_vocab_size);
    }
    h.bos_id = tok.bos_id;
    // The tokenizer's own end token wins; the special-token key is the fallback. With eos_id -1 in
    // the tokenizer and endoftext_id 3, the result is 3. Decoding needs an end token, so a
    // negative result fails the load.
    h.eos_id = tok.eos_id >= 0 ? tok.eos_id : h.endoftext_id;
    if (h.eos_id < 0) {
        return refuse_load("canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id "
                           "\xE2\x80\x94 regenerate GGUF");
    }
    return TRANSCRIBE_OK;
}

// Runs the load in a fixed order: keys, mel front end, weight binding, placement in memory, then
// the steps that derive new tensors. The twin's function pointers supply what differs between
// families. On error it simply returns, since whatever was created is already stored in the model,
// whose destructor frees it.
transcribe_status load_model(const Twin& twin, Loader& loader, const transcribe_model_load_params* params,
                             CanaryModel& model) {
    // Set first because install_mel, fuse_batch_norm and other helpers take the family name from
    // model.twin. Only the address is kept, so the twin must outlive the model.
    model.twin = &twin;
    model.variant = loader.variant.empty() ? twin.default_variant : loader.variant;
    model.backend_name.clear();
    twin.apply_invariants(model);
    model.set_languages({});
    if (transcribe_status s = read_family_keys(loader, model); s != TRANSCRIBE_OK) return s;
    CanaryHParams& h = model.hparams;
    if (transcribe_status s = twin.read_hparams(loader.gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = twin.finish_keys(model); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = install_mel(loader, model); s != TRANSCRIBE_OK) return s;

    gguf_context* gguf = nullptr;
    if (transcribe_status s =
            load_common::open_weight_context(loader.path.c_str(), twin.family, &model.weights_ctx, &gguf);
        s != TRANSCRIBE_OK) {
        return s;
    }
    {
        // The owner covers the early returns in this block as well as its normal end. The block
        // ends after place_weights, the last step that uses this gguf handle.
        load_common::GgufOwner owner(gguf);
        // Names, types and shapes are checked before place_weights runs, so a file that does not
        // fit the hparams is refused before memory for its weights is set up. Binding also has to
        // come first because the lists below are built from the bound fields.
        if (transcribe_status s = twin.build_weights(model.weights_ctx, h, model.weights); s != TRANSCRIBE_OK) {
            return s;
        }
        // The decoder's matrix weights go to the repacked buffer where the CPU
        // has a faster layout, a tied head too where the CPU looks its rows
        // up in that layout.
        std::vector<ggml_tensor*> products, tied;
        for (const CanaryDecBlock& b : model.weights.dec_blocks) {
            const std::vector<ggml_tensor*> weights = attn_decoder::product_weights(b.view());
            products.insert(products.end(), weights.begin(), weights.end());
        }
        if (model.weights.head_w != nullptr) {
            products.push_back(model.weights.head_w);
        } else {
            tied.push_back(model.weights.embed_token);
        }
        if (transcribe_status s = load_common::place_weights(params, loader.path.c_str(), gguf, model.weights_ctx,
                                                             twin.family, model, model.plan, &model.weights_buffer,
                                                             products, tied);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    // Folding works from the stored batch-norm values, so it has to follow placement. The optional
    // hook comes right after it, for a twin that must act on the folded result; canary has none.
    if (transcribe_status s = fuse_batch_norm(model); s != TRANSCRIBE_OK) return s;
    if (twin.after_batch_norm != nullptr) twin.after_batch_norm(model);
    if (transcribe_status s = promote_conv_pw_to_f32_on_cpu(model); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = check_encoder(model); s != TRANSCRIBE_OK) return s;
    make_decoder_views(model);
    return TRANSCRIBE_OK;
}

}  // namespace

// Contexts and buffers go before the backends, because a buffer must be released while the backend
// that made it still exists. Backends are then freed in the reverse of their order in the plan.
// Members that were not reached in a failed load are still null or empty, so a half-loaded model
// can be destroyed too.
CanaryModel::~CanaryModel() {
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    safe_buffer_free(bn_buffer);
    if (pw_f32_ctx != nullptr) ggml_free(pw_f32_ctx);
    safe_buffer_free(pw_f32_buffer);
    if (weights_ctx != nullptr) ggml_free(weights_ctx);
    safe_buffer_free(weights_buffer);
    for (auto it = plan.backends.rbegin(); it != plan.backends.rend(); ++it) safe_backend_free(*it);
    plan.backends.clear();
}

CanarySession::~CanarySession() {
    kv.free();
    safe_sched_free(sched);  // before cpu, a member freed after this body
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
}

// The shared loader makes the CanaryModel and calls back into load_model with it. Capturing twin
// by reference is enough for the callback, but load_model also stores its address, so callers
// should pass a twin with static lifetime such as canary_twin.
transcribe_status load_twin(const Twin& twin, Loader& loader, const transcribe_model_load_params* params,
                            transcribe_model** out) {
    return load_family_model<CanaryModel>(*twin.arch, loader, params, out,
                                          [&twin](Loader& l, const transcribe_model_load_params* p, CanaryModel& m) {
                                              return load_model(twin, l, p, m);
                                          });
}

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_twin(canary_twin, loader, params, out);
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return init_twin_session(canary_twin, model, params, out);
}

// Creates the session through the shared code, then sets the fields that belong to this family.
// The result is kept in a local until the end, so this function writes to out only on success.
transcribe_status init_twin_session(const Twin& twin, transcribe_model* model, const transcribe_session_params* params,
                                    transcribe_session** out) {
    transcribe_session* made = nullptr;
    if (transcribe_status s = init_family_session<CanarySession>(*twin.arch, model, params, &made);
        s != TRANSCRIBE_OK) {
        return s;
    }
    auto* session = static_cast<CanarySession*>(made);
    // n_ctx is read only when the caller's struct_size says the struct is large enough. With null
    // params or a smaller struct the value is 0, which canary_kv_n_ctx turns into the model's own
    // limit.
    session->n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
    const auto* canary = static_cast<const CanaryModel*>(model);
    // Flash attention starts switched off for the encoder on Metal and on for other backends,
    // while the decoder starts with it on. The environment overrides are applied after these
    // defaults, so they have the last word.
    session->flash_encoder = canary->plan.primary_kind != BackendKind::metal;
    session->flash_decoder = true;
    flash::apply_env_overrides(session->flash_encoder, session->flash_decoder);
    *out = session;
    return TRANSCRIBE_OK;
}

namespace {

// Tensor and key names that may differ between twins. Some are whole names and others are parts
// joined in bind_decoder_layer: dec_layer ends in a dot because the layer number follows directly,
// while attn_out and the norms get their dots added there.
const WeightNames k_names = {
    .enc_layers_key = "stt.canary.encoder.n_layers",
    .dec_layers_key = "stt.canary.decoder.n_layers",
    .proj = "enc.proj",
    .dec_layer = "dec.layer.",
    .norms = {"norm1", "norm2", "norm3"},
    .attn_out = "o",
    .ffn_up = "ffn.up",
    .ffn_down = "ffn.down",
    .final_norm = "dec.norm",
    .head_w = "dec.head.weight",
    .head_b = "dec.head.bias",
};

// Messages for the run code, one for each stage that can fail. Several single-run and batch texts
// are the same on purpose of the table's shape: each has its own field, so changing one does not
// change the other.
const RunTexts k_texts = {
    .no_frontend = "model has no MelFrontend",
    .encoder_ctx = "compute context allocation failed",
    .encoder_compute = "encoder compute failed",
    .kv_sizes = true,
    .cross_ctx = "cross-KV compute context allocation failed",
    .cross_alloc = "cross-KV graph allocation failed",
    .prompt_ctx = "decoder-prompt compute context allocation failed",
    .prompt_alloc = "decoder-prompt graph allocation failed",
    .step_ctx = "step compute context allocation failed",
    .batch_encode_ctx = "compute context allocation failed",
    .batch_cross_ctx = "cross-KV compute context allocation failed",
    .batch_cross_alloc = "cross-KV graph allocation failed",
};

}  // namespace

// Ties canary's tables and functions together for the shared twin code. During a load the pointers
// are called in the order apply_invariants, read_hparams, finish_keys, build_weights, and each may
// rely on what the earlier ones stored. A null after_batch_norm is allowed, as load_model tests
// it; the other four are called without a test and must be set.
const Twin canary_twin = {
    .arch = &arch,
    .family = k_family,
    .default_variant = "canary",
    .cache_label = {k_family, false},
    .names = &k_names,
    .read_hparams = read_canary_hparams,
    .apply_invariants = apply_family_invariants,
    .finish_keys = finish_canary_keys,
    .build_weights = build_canary_weights,
    .after_batch_norm = nullptr,
    .dw_direct_on_gpu_names = false,
    .mid_tap_offset = 0,
    .indexed_block_labels = true,
    .native = {"enc.native", "encoder.native_out"},
    .output = {"enc.final", "encoder.final"},
    .taps = attn_decoder::Taps::sub_layers,
    .dump_decoder = dump_sub_layer_taps,
    .make_prompt = make_canary_prompt,
    .drop_control_tokens = true,
    .truncate_at_limit = false,
    .step_failure_fails = false,
    .warn_truncated = warn_canary_truncated,
    .texts = &k_texts,
};

}  // namespace transcribe::canary
