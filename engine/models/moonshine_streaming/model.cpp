/*
 * Loads a moonshine_streaming model from a GGUF file and sets up its sessions and decoder caches.
 * Loading runs in a fixed order: a key table fills the hyperparameters, the validation step checks
 * them together, and the checked sizes then give the shapes against which the tensors are bound by
 * name, before the weights are placed in backend buffers. The tensor shapes and the audio limit
 * are computed from those numbers without further checks, so validation has to come first. The
 * model owns the ggml context, the weight buffer and the backends, and its blocks and decoder
 * views hold plain pointers into that context.
 */
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <string>

#include "core/checks.h"
#include "core/env.h"
#include "core/family.h"
#include "core/limits.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/moonshine_streaming/moonshine_streaming.h"

namespace transcribe::moonshine_streaming {

// The entries are positional, so they must follow the member order of Arch. The loader and the
// session setup below both pass this same object on, which ties models and sessions to one family
// table.
const Arch arch = {"moonshine_streaming", load,        init_context, run,          run_batch,
                   stream_validate,       stream_begin, stream_feed,  stream_finalize, stream_reset,
                   accepts_ext_kind,      nullptr};

namespace {

constexpr const char* k_family = "moonshine_streaming";
constexpr const char* k_prefix = "stt.moonshine_streaming.";
// A value that sizes nothing: only kept within int32.
constexpr uint32_t k_any = INT32_MAX;
constexpr uint32_t k_max_head_pad = 1024;

// The lists of accepted tensor types are named by address in the binding rows, so they live at
// namespace scope rather than inside the binding functions. Matrix weights may be quantized.
const std::vector<ggml_type> k_matrix = {
    GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
    GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
};
// Convolution kernels are accepted as floats only, unlike the matrix weights.
const std::vector<ggml_type> k_conv = {GGML_TYPE_F32, GGML_TYPE_F16};
// Used for norms, biases and the embedder's single-value log_k, none of which may be quantized.
const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};

using H = MoonshineStreamingHParams;

transcribe_status wrong_type(const char* who, const char* key) {
    return refuse_load("%s: KV %s has wrong type", who, key);
}

}  // namespace

// An absent key is not an error: out gets the default, which is not compared with max. A key that
// is present must be exactly UINT32 and at most max, otherwise the load is refused and out keeps
// its old value. Callers pass a max no larger than INT32_MAX, as k_any is, because the value is
// cast to int32_t at the end.
transcribe_status read_optional_u32_kv(const gguf_context* gguf, const char* key, const char* who,
                                       int32_t default_value, uint32_t max, int32_t& out) {
    const int64_t id = gguf_find_key(gguf, key);
    if (id < 0) {
        out = default_value;
        return TRANSCRIBE_OK;
    }
    if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_UINT32) return wrong_type(who, key);
    const uint32_t value = gguf_get_val_u32(gguf, id);
    if (value > max) {
        return refuse_load("%s: KV \"%s\" = %" PRIu32 " exceeds the limit %" PRIu32, who, key, value, max);
    }
    out = static_cast<int32_t>(value);
    return TRANSCRIBE_OK;
}

// Follows the same absent-key rule as the u32 reader but has no range check, so a zero, a negative
// number or a NaN from the file gets through here. Ranges for these floats are the business of
// validate.
transcribe_status read_optional_f32_kv(const gguf_context* gguf, const char* key, const char* who, float default_value,
                                       float& out) {
    const int64_t id = gguf_find_key(gguf, key);
    if (id < 0) {
        out = default_value;
        return TRANSCRIBE_OK;
    }
    if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_FLOAT32) return wrong_type(who, key);
    out = gguf_get_val_f32(gguf, id);
    return TRANSCRIBE_OK;
}

// Takes u32 or i32 elements and copies their bits unchanged, so an i32 of -1 stays -1 and a u32
// past INT32_MAX would come out negative. An empty array is accepted and gives an empty vector;
// whether that length makes sense is for the caller to decide.
transcribe_status read_required_u32_array_kv(const gguf_context* gguf, const char* key, const char* who,
                                             size_t max_len, std::vector<int32_t>& out) {
    const int64_t id = gguf_find_key(gguf, key);
    if (id < 0) return refuse_load("%s: missing required KV %s", who, key);
    if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY) return refuse_load("%s: KV %s is not an array", who, key);
    const gguf_type type = gguf_get_arr_type(gguf, id);
    if (type != GGUF_TYPE_UINT32 && type != GGUF_TYPE_INT32) {
        return refuse_load("%s: KV %s array element type is not u32/i32 (got %d)", who, key, static_cast<int>(type));
    }
    // The length comes from the file, so it is held to max_len before it sizes the vector.
    if (transcribe_status s = check_array_length_kv(gguf, key, who, max_len); s != TRANSCRIBE_OK) return s;
    const size_t n = gguf_get_arr_n(gguf, id);
    out.assign(n, 0);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(out.data(), gguf_get_arr_data(gguf, id), n * sizeof(int32_t));
    return TRANSCRIBE_OK;
}

namespace {

// One key of the table, read in table order.
enum class Kind { u32, opt_u32, f32, opt_f32, text, opt_bool, windows };
// Describes how one key is read and which hyperparameter receives it. Only the member pointers
// that belong to the row's kind are set; read_row follows them without a null test, so a row whose
// kind and pointers disagree would crash. The builder functions below exist to keep the two in
// step, and they fill the members by position, so a new member in the middle shifts their
// arguments.
struct KeyRow {
    Kind kind;
    const char* key;  // below k_prefix unless it begins with "stt."
    int32_t H::*i32 = nullptr;
    uint32_t max = k_any;
    int32_t H::*i32_default = nullptr;  // opt_u32: the field holding the default (null: i32_fixed)
    int32_t i32_fixed = 0;
    float H::*f32 = nullptr;
    float f32_default = 0.0f;
    std::string H::*text = nullptr;
    bool H::*flag = nullptr;
    bool flag_default = false;
};

KeyRow u32(const char* key, int32_t H::*field, uint32_t max) { return {Kind::u32, key, field, max}; }
// With default_from set, the default is whatever that field holds when this row is read, so the
// row that fills it must stand earlier in the table. With a null default_from the fixed number is
// used.
KeyRow opt_u32(const char* key, int32_t H::*field, uint32_t max, int32_t H::*default_from, int32_t fixed = 0) {
    return {Kind::opt_u32, key, field, max, default_from, fixed};
}
KeyRow f32(const char* key, float H::*field) { return {Kind::f32, key, nullptr, k_any, nullptr, 0, field}; }
KeyRow opt_f32(const char* key, float H::*field, float default_value) {
    return {Kind::opt_f32, key, nullptr, k_any, nullptr, 0, field, default_value};
}
KeyRow text(const char* key, std::string H::*field) {
    return {Kind::text, key, nullptr, k_any, nullptr, 0, nullptr, 0.0f, field};
}
KeyRow opt_bool(const char* key, bool H::*field, bool default_value) {
    return {Kind::opt_bool, key, nullptr, k_any, nullptr, 0, nullptr, 0.0f, nullptr, field, default_value};
}

// Order matters here. encoder.n_kv_heads falls back to encoder.n_heads, its decoder counterpart to
// decoder.n_heads, and encoder_hidden_size to encoder.d_model, so those source rows must stay
// above the rows that borrow from them. The order also decides which key is reported when several
// are bad, since reading stops at the first failure. The limits given here are upper bounds; lower
// bounds and relations between keys are checked afterwards.
const KeyRow k_keys[] = {
    u32("encoder.n_layers", &H::enc_n_layers, uint32_t(k_max_layers)),
    u32("encoder.d_model", &H::enc_d_model, uint32_t(limits::max_model_width)),
    u32("encoder.n_heads", &H::enc_n_heads, uint32_t(limits::max_heads)),
    opt_u32("encoder.n_kv_heads", &H::enc_n_kv_heads, k_any, &H::enc_n_heads),
    u32("encoder.head_dim", &H::enc_head_dim, uint32_t(limits::max_model_width)),
    u32("encoder.ffn_dim", &H::enc_ffn_dim, uint32_t(limits::max_model_width)),
    text("encoder.activation", &H::enc_activation),
    f32("encoder.frame_ms", &H::frame_ms),
    u32("encoder.frame_len", &H::frame_len, uint32_t(k_max_frame_len)),
    {Kind::windows, "encoder.sliding_windows"},
    u32("decoder.n_layers", &H::dec_n_layers, uint32_t(k_max_layers)),
    u32("decoder.d_model", &H::dec_d_model, uint32_t(limits::max_model_width)),
    u32("decoder.n_heads", &H::dec_n_heads, uint32_t(limits::max_heads)),
    opt_u32("decoder.n_kv_heads", &H::dec_n_kv_heads, k_any, &H::dec_n_heads),
    u32("decoder.head_dim", &H::dec_head_dim, uint32_t(limits::max_model_width)),
    u32("decoder.ffn_dim", &H::dec_ffn_dim, uint32_t(limits::max_model_width)),
    text("decoder.activation", &H::dec_activation),
    u32("decoder.vocab_size", &H::vocab_size, uint32_t(limits::max_vocab)),
    u32("decoder.max_position_embeddings", &H::max_position_embeddings, uint32_t(k_max_positions)),
    opt_bool("decoder.tie_word_embeddings", &H::tie_word_embeddings, false),
    u32("bos_token_id", &H::bos_token_id, k_any),
    u32("eos_token_id", &H::eos_token_id, k_any),
    u32("pad_token_id", &H::pad_token_id, k_any),
    u32("decoder_start_token_id", &H::decoder_start_token_id, k_any),
    opt_f32("partial_rotary_factor", &H::partial_rotary_factor, 0.8f),
    opt_f32("rope_theta", &H::rope_theta, 10000.0f),
    opt_bool("attention_bias", &H::attention_bias, false),
    opt_u32("pad_head_dim_to_multiple_of", &H::pad_head_dim_to_multiple_of, k_max_head_pad, nullptr, 0),
    opt_f32("cmvn_eps", &H::cmvn_eps, 1e-6f),
    opt_u32("encoder_hidden_size", &H::encoder_hidden_size, k_any, &H::enc_d_model),
    opt_bool("adapter_has_proj", &H::adapter_has_proj, false),
    text("stt.frontend.type", &H::fe_type),
    u32("stt.frontend.sample_rate", &H::fe_sample_rate, uint32_t(limits::max_sample_rate)),
    opt_bool("stt.capability.lang_detect", &H::cap_lang_detect, false),
    opt_bool("stt.capability.translate", &H::cap_translate, false),
    opt_bool("stt.capability.timestamps", &H::cap_timestamps, false),
    opt_bool("stt.capability.streaming", &H::cap_streaming, true),
};

// Builds the full key name first: "encoder.n_layers" becomes
// "stt.moonshine_streaming.encoder.n_layers", while "stt.frontend.type" already begins with "stt."
// and is used as it stands.
transcribe_status read_row(const gguf_context* gguf, const KeyRow& row, H& h) {
    const std::string key = std::strncmp(row.key, "stt.", 4) == 0 ? row.key : std::string(k_prefix) + row.key;
    // The pointer borrows from the local string, which has to live until the reader has returned.
    const char* k = key.c_str();
    switch (row.kind) {
        case Kind::u32: return read_bounded_u32_kv(gguf, k, k_family, row.max, h.*row.i32);
        case Kind::opt_u32:
            // A default taken from another field is looked up in h at this moment, not when the
            // table was built.
            return read_optional_u32_kv(gguf, k, k_family,
                                        row.i32_default != nullptr ? h.*row.i32_default : row.i32_fixed, row.max,
                                        h.*row.i32);
        case Kind::f32: return read_required_f32_kv(gguf, k, k_family, h.*row.f32);
        case Kind::opt_f32: return read_optional_f32_kv(gguf, k, k_family, row.f32_default, h.*row.f32);
        case Kind::text: return read_required_string_kv(gguf, k, k_family, h.*row.text);
        case Kind::opt_bool: return read_optional_bool_kv(gguf, k, k_family, row.flag_default, h.*row.flag);
        case Kind::windows:
            // The cap is two entries for the largest permitted layer count. The exact length, two
            // per actual layer, can be checked only once all keys are in, and validate does that.
            return read_required_u32_array_kv(gguf, k, k_family, 2 * static_cast<size_t>(k_max_layers),
                                              h.sliding_windows);
    }
    // Reached only by a kind that has no case above; a newly added kind without one would refuse
    // to load instead of passing unread.
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

// The checks after reading, first failure wins.
transcribe_status validate(const H& h) {
    // The table bounds these values from above only, so zero is still possible here. It has to be
    // ruled out before they serve as tensor dimensions and layer counts.
    if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_head_dim < 1 || h.enc_ffn_dim < 1) {
        return refuse_load("moonshine_streaming: encoder hparams must be positive");
    }
    // The encoder may be wider than its heads together, because its attention projects from
    // d_model to n_heads * head_dim and back. With 8 heads of 40 the product is 320, so a d_model
    // of 320 or 384 passes and 256 is refused. The product is taken in 64 bits so that it cannot
    // overflow.
    if (int64_t(h.enc_d_model) < int64_t(h.enc_n_heads) * h.enc_head_dim) {
        return refuse_load("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", h.enc_d_model,
                           h.enc_n_heads, h.enc_head_dim);
    }
    if (h.dec_n_layers < 1 || h.dec_d_model < 1 || h.dec_n_heads < 1 || h.dec_head_dim < 1 || h.dec_ffn_dim < 1 ||
        h.max_position_embeddings < 1 || h.vocab_size < 1) {
        return refuse_load("moonshine_streaming: decoder hparams must be positive");
    }
    // The decoder needs exact equality, since bind_dec_block expects square attention matrices of
    // d_model by d_model. With 8 heads of 40, only a d_model of 320 passes.
    if (int64_t(h.dec_d_model) != int64_t(h.dec_n_heads) * h.dec_head_dim) {
        return refuse_load("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", h.dec_d_model,
                           h.dec_n_heads, h.dec_head_dim);
    }
    if (h.enc_activation != "gelu") {
        return refuse_load("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                           h.enc_activation.c_str());
    }
    if (h.dec_activation != "silu") {
        return refuse_load("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                           h.dec_activation.c_str());
    }
    // The output head is bound as a tensor of its own, dec.lm_head.weight, and nothing here
    // substitutes the token embedding for it.
    if (h.tie_word_embeddings) {
        return refuse_load("moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries "
                           "a separate proj_out.weight)");
    }
    // The block binders have no slots for attention biases, so accepting such a file would
    // silently drop part of its weights.
    if (h.attention_bias) return refuse_load("moonshine_streaming: attention_bias=true is not supported");
    // Written as a negated range so that NaN is refused too: both comparisons are false for NaN,
    // and the negation makes the test true.
    if (!(h.partial_rotary_factor > 0.0f && h.partial_rotary_factor <= 1.0f)) {
        return refuse_load("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                           static_cast<double>(h.partial_rotary_factor));
    }
    // Rope takes a positive, even count of rotated dimensions in every head.
    if (rotary_dims(h) < 2) {
        return refuse_load("moonshine_streaming: KV \"stt.moonshine_streaming.partial_rotary_factor\" = %g rotates "
                           "%d of %d head dimensions (need at least 2)",
                           static_cast<double>(h.partial_rotary_factor), rotary_dims(h), h.dec_head_dim);
    }
    // The full key names are rebuilt so that a refusal points at the key as it appears in the
    // file. Both strings must outlive the check calls, which receive pointers into them.
    const std::string theta = std::string(k_prefix) + "rope_theta", cmvn = std::string(k_prefix) + "cmvn_eps";
    if (transcribe_status s = checks::all(k_family, {
                                                        checks::positive(theta.c_str(), h.rope_theta),
                                                        checks::epsilon(cmvn.c_str(), h.cmvn_eps),
                                                    });
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (h.fe_type != "raw") {
        return refuse_load("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")", h.fe_type.c_str());
    }
    // max_audio_ms divides by 16 samples per millisecond, which holds at this rate alone, and
    // apply_family_invariants announces the same fixed rate.
    if (h.fe_sample_rate != 16000) {
        return refuse_load("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", h.fe_sample_rate);
    }
    if (h.frame_len < 1) return refuse_load("moonshine_streaming: invalid encoder frame_len=%d", h.frame_len);
    // Four raw frames make one encoder frame, the encoder's hop: at least 1 ms of audio.
    const std::string frame = std::string(k_prefix) + "encoder.frame_len";
    // The shared minimum hop is divided by four because frame_len counts the samples of one raw
    // frame. A frame_len of 80, for instance, gives a hop of 320 samples, or 20 ms at 16 kHz.
    if (transcribe_status s = checks::all(k_family, {checks::range(frame.c_str(), int64_t(h.frame_len),
                                                                   checks::k_min_hop / 4, int64_t(k_max_frame_len))});
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The list holds two entries per encoder layer, so 6 layers need exactly 12. A shorter list
    // would leave some layers without their entries.
    if (h.sliding_windows.size() != 2 * static_cast<size_t>(h.enc_n_layers)) {
        return refuse_load("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                           h.sliding_windows.size(), h.enc_n_layers);
    }
    // A window wider than the position table only adds to the stream's
    // look-back sums, which must not overflow.
    for (size_t i = 0; i < h.sliding_windows.size(); ++i) {
        // The index goes into the name so that the refusal tells which entry is out of range.
        const std::string key = std::string(k_prefix) + "encoder.sliding_windows[" + std::to_string(i) + "]";
        if (transcribe_status s = checks::all(k_family, {checks::range(key.c_str(), int64_t(h.sliding_windows[i]),
                                                                       -int64_t(k_max_positions),
                                                                       int64_t(k_max_positions))});
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    // When the key is absent it was already set to encoder.d_model while reading, so this can fail
    // only for a file that states a different width.
    if (h.encoder_hidden_size != h.enc_d_model) {
        return refuse_load("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                           h.encoder_hidden_size, h.enc_d_model);
    }
    if (h.bos_token_id < 0 || h.eos_token_id < 0 || h.pad_token_id < 0 || h.decoder_start_token_id < 0) {
        return refuse_load("moonshine_streaming: special token IDs must be set");
    }
    // The start token is an embedding row; an id past the table would read outside it.
    if (h.decoder_start_token_id >= h.vocab_size || h.eos_token_id >= h.vocab_size) {
        return refuse_load("moonshine_streaming: decoder_start_token_id (%d) and eos_token_id (%d) must be below "
                           "vocab_size (%d)",
                           h.decoder_start_token_id, h.eos_token_id, h.vocab_size);
    }
    return TRANSCRIBE_OK;
}

using weights::TensorRow;

// A row gives the slot to fill, the tensor's name, the accepted types and the expected shape.
// Shapes are in ggml order, innermost dimension first, so a matrix reads as {input width, output
// width}.
transcribe_status bind(ggml_context* ctx, const std::vector<TensorRow>& rows) {
    return weights::bind_tensors(ctx, rows, k_family);
}

// Hq is the width of all heads together and may be smaller than E. With E = 320 and 8 heads of 32,
// the query, key and value matrices are {320, 256} and the output matrix {256, 320} leads back to
// the model width.
transcribe_status bind_enc_block(ggml_context* ctx, int i, const H& h, MoonshineStreamingEncBlock& b) {
    const int64_t E = h.enc_d_model, F = h.enc_ffn_dim, Hq = int64_t(h.enc_n_heads) * h.enc_head_dim;
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    return bind(ctx, {
                         {&b.norm_attn, p + "norm_attn.weight", &k_f32, {E}},
                         {&b.attn_q, p + "attn.q.weight", &k_matrix, {E, Hq}},
                         {&b.attn_k, p + "attn.k.weight", &k_matrix, {E, Hq}},
                         {&b.attn_v, p + "attn.v.weight", &k_matrix, {E, Hq}},
                         {&b.attn_out, p + "attn.out.weight", &k_matrix, {Hq, E}},
                         {&b.norm_ffn, p + "norm_ffn.weight", &k_f32, {E}},
                         {&b.fc1_w, p + "ffn.fc1.weight", &k_matrix, {E, F}},
                         {&b.fc1_b, p + "ffn.fc1.bias", &k_f32, {F}},
                         {&b.fc2_w, p + "ffn.fc2.weight", &k_matrix, {F, E}},
                         {&b.fc2_b, p + "ffn.fc2.bias", &k_f32, {E}},
                     });
}

// Fills the model step by step and returns at the first failure. What has been stored in the model
// by then, such as the weight context, is left for the model's destructor to release.
transcribe_status load_model(Loader& loader, const transcribe_model_load_params* params,
                             MoonshineStreamingModel& model) {
    // A file that names no variant gets the family's default one.
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    apply_family_invariants(model);
    if (transcribe_status s = read_family_keys(loader, model); s != TRANSCRIBE_OK) return s;
    // The run has no translation task, whatever the file claims.
    model.caps.translate = false;
    if (transcribe_status s = read_moonshine_streaming_hparams(loader.gguf, model.hparams); s != TRANSCRIBE_OK) {
        return s;
    }
    // Computed from the position count and the frame length, so it has to wait until the
    // hyperparameters are read and validated.
    model.caps.max_audio_ms = max_audio_ms(model.hparams);

    // This handle is separate from loader.gguf, which served for reading the keys. The context
    // opened along with it goes straight into the model and supplies the tensors bound below.
    gguf_context* gguf = nullptr;
    if (transcribe_status s = load_common::open_weight_context(loader.path.c_str(), k_family, &model.ctx_w, &gguf);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Takes charge of the handle before the next step that can fail. It stays in scope to the end
    // of the function because place_weights still needs the handle.
    const load_common::GgufOwner closer{gguf};
    if (transcribe_status s = build_moonshine_streaming_weights(model.ctx_w, model.hparams, model.weights);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The decoder's matrix weights and its head go to the repacked buffer
    // where the CPU has a faster layout.
    std::vector<ggml_tensor*> products = attn_decoder::product_weights(model.weights.dec_views);
    products.push_back(model.weights.lm_head);
    return load_common::place_weights(params, loader.path.c_str(), gguf, model.ctx_w, k_family, model, model.plan,
                                      &model.buf_w, products);
}

}  // namespace

// Takes plain widths and a family label instead of the hyperparameter struct, so it depends on
// nothing else from this family's configuration. The feed-forward pair is gated: fc1 produces 2 *
// G values and fc2 takes G, so the output of fc1 has to be folded to half its width in between.
// With G = 1280, fc1 yields 2560 values and fc2 reads 1280.
transcribe_status bind_dec_block(ggml_context* ctx, int i, int64_t D, int64_t G, const char* family,
                                 MoonshineStreamingDecBlock& b) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    return weights::bind_tensors(ctx, {
                         {&b.norm_self, p + "norm_self.weight", &k_f32, {D}},
                         {&b.self_q, p + "self_attn.q.weight", &k_matrix, {D, D}},
                         {&b.self_k, p + "self_attn.k.weight", &k_matrix, {D, D}},
                         {&b.self_v, p + "self_attn.v.weight", &k_matrix, {D, D}},
                         {&b.self_out, p + "self_attn.out.weight", &k_matrix, {D, D}},
                         {&b.norm_cross, p + "norm_cross.weight", &k_f32, {D}},
                         {&b.cross_q, p + "cross_attn.q.weight", &k_matrix, {D, D}},
                         {&b.cross_k, p + "cross_attn.k.weight", &k_matrix, {D, D}},
                         {&b.cross_v, p + "cross_attn.v.weight", &k_matrix, {D, D}},
                         {&b.cross_out, p + "cross_attn.out.weight", &k_matrix, {D, D}},
                         {&b.norm_ffn, p + "norm_ffn.weight", &k_f32, {D}},
                         {&b.fc1_w, p + "ffn.fc1.weight", &k_matrix, {D, 2 * G}},
                         {&b.fc1_b, p + "ffn.fc1.bias", &k_f32, {2 * G}},
                         {&b.fc2_w, p + "ffn.fc2.weight", &k_matrix, {G, D}},
                         {&b.fc2_b, p + "ffn.fc2.bias", &k_f32, {D}},
                     }, family);
}

// Maps the block's names onto the shared decoder's numbered ones: norm1 precedes self-attention,
// norm2 cross-attention and norm3 the feed-forward part. Tensor pointers are copied, not tensors,
// so the block must be bound first, and binding it again later would leave the view stale. Fields
// not set here keep the defaults of LayerView.
attn_decoder::LayerView layer_view(const MoonshineStreamingDecBlock& b) {
    attn_decoder::LayerView v;
    v.norm1_w = b.norm_self;
    v.self_q_w = b.self_q;
    v.self_k_w = b.self_k;
    v.self_v_w = b.self_v;
    v.self_o_w = b.self_out;
    v.norm2_w = b.norm_cross;
    v.cross_q_w = b.cross_q;
    v.cross_k_w = b.cross_k;
    v.cross_v_w = b.cross_v;
    v.cross_o_w = b.cross_out;
    v.norm3_w = b.norm_ffn;
    v.ffn_up_w = b.fc1_w;
    v.ffn_up_b = b.fc1_b;
    v.ffn_down_w = b.fc2_w;
    v.ffn_down_b = b.fc2_b;
    return v;
}

// The backends go last because the weight buffer was allocated through them and must be released
// while they still exist. The context can go first, as releasing the buffer does not need the
// tensor descriptions. A load that failed early may have left the context null.
MoonshineStreamingModel::~MoonshineStreamingModel() {
    if (ctx_w != nullptr) ggml_free(ctx_w);
    safe_buffer_free(buf_w);
    free_backends(plan);
}

// The cache and the scheduler hold backend memory and are released before the context with the
// graph's descriptions. That context is null if no graph was ever built.
GraphSession::~GraphSession() {
    kv.free();
    safe_sched_free(sched);
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
}

// Also resets the fill count, so that a released cache does not still claim to hold tokens.
void MoonshineStreamingKvCache::free() {
    attn_decoder::KvCache::free();
    n_used = 0;
}

// The count is cleared before allocation, so it is zero even when the shared initialiser fails and
// returns false.
bool kv_cache_init(MoonshineStreamingKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                   int32_t d_model, int32_t n_layers, ggml_type type) {
    cache.n_used = 0;
    return attn_decoder::kv_cache_init(cache, backend, n_ctx, n_cross, d_model, n_layers, type,
                                       attn_decoder::CacheLabel{k_family, true});
}

bool kv_cache_init_batched(MoonshineStreamingKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                           int32_t d_model, int32_t n_layers, int32_t n_seq, ggml_type type) {
    cache.n_used = 0;
    // One sequence, or none, takes the unbatched route, so a batch of one gets the same cache
    // layout as a single run.
    if (n_seq <= 1) return kv_cache_init(cache, backend, n_ctx, n_cross, d_model, n_layers, type);
    return attn_decoder::kv_cache_init_batched(cache, backend, n_ctx, n_cross, d_model, n_layers, n_seq, type,
                                               attn_decoder::CacheLabel{k_family, true});
}

// Sets the capabilities that hold for the whole family. load_model calls it before reading the
// file's keys and then clears translate once more, because those keys could have changed it.
void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.lang_detect = false;
    model.caps.streaming = true;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    // Adds this one bit and leaves feature bits set elsewhere in place.
    model.caps.features |= 0x08u;
}

// Returns the longest audio, in milliseconds, that the learned position table can cover, or 0 when
// there are no positions.
int64_t max_audio_ms(const H& h) {
    if (h.max_position_embeddings < 1) return 0;
    const int64_t p = h.max_position_embeddings;
    // One learned position per encoder frame of 4 x frame_len samples.
    return std::min(p * 250, p * 4 * int64_t(h.frame_len) / 16);
}

// Validation runs after the last row because many checks compare keys with one another. On failure
// h may be partly filled and must not be used.
transcribe_status read_moonshine_streaming_hparams(const gguf_context* gguf, H& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    for (const KeyRow& row : k_keys) {
        if (transcribe_status s = read_row(gguf, row, h); s != TRANSCRIBE_OK) return s;
    }
    return validate(h);
}

// Expects hyperparameters that have passed validate, since they become shapes and list sizes
// without another look. On failure w may be partly bound.
transcribe_status build_moonshine_streaming_weights(ggml_context* ctx, const H& h, MoonshineStreamingWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t E = h.enc_d_model, L = h.frame_len, D = h.dec_d_model, V = h.vocab_size,
                  P = h.max_position_embeddings;
    // The embedder maps one raw frame of L samples to width E, then two convolutions with kernel 5
    // widen it to 2 * E and bring it back to E. Convolution shapes read {kernel, input channels,
    // output channels}.
    if (transcribe_status s = bind(ctx, {
                                            {&w.comp_log_k, "enc.embedder.comp.log_k", &k_f32, {1}},
                                            {&w.embed_linear, "enc.embedder.linear.weight", &k_matrix, {L, E}},
                                            {&w.conv1_w, "enc.embedder.conv1.weight", &k_conv, {5, E, 2 * E}},
                                            {&w.conv1_b, "enc.embedder.conv1.bias", &k_f32, {2 * E}},
                                            {&w.conv2_w, "enc.embedder.conv2.weight", &k_conv, {5, 2 * E, E}},
                                            {&w.conv2_b, "enc.embedder.conv2.bias", &k_f32, {E}},
                                            {&w.enc_final_norm, "enc.final_norm.weight", &k_f32, {E}},
                                        });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Checked before the list is sized by n_layers, so that a disagreement between the key and the
    // blocks in the file is caught at the count itself.
    if (transcribe_status s = weights::check_block_count(ctx, "stt.moonshine_streaming.encoder.n_layers",
                                                         h.enc_n_layers, "enc.blocks.", ".norm_attn.weight", k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Sized in one go because binding takes the addresses of the slots; growing the list meanwhile
    // would move them.
    w.enc_blocks.assign(static_cast<size_t>(h.enc_n_layers), {});
    for (int i = 0; i < h.enc_n_layers; ++i) {
        if (transcribe_status s = bind_enc_block(ctx, i, h, w.enc_blocks[size_t(i)]); s != TRANSCRIBE_OK) return s;
    }
    // One column of width E for each of the P positions, which is why P limits the length of the
    // audio.
    if (transcribe_status s = bind(ctx, {{&w.adapter_pos_emb, "adapter.pos_emb.weight", &k_matrix, {E, P}}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Cleared first so that a null pointer reliably means the model has no projection. When
    // present, it leads from encoder width E to decoder width D.
    w.adapter_proj = nullptr;
    if (h.adapter_has_proj) {
        if (transcribe_status s = bind(ctx, {{&w.adapter_proj, "adapter.proj.weight", &k_matrix, {E, D}}});
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    if (transcribe_status s = bind(ctx, {
                                            {&w.token_embd, "dec.token_embd.weight", &k_matrix, {D, V}},
                                            {&w.dec_final_norm, "dec.final_norm.weight", &k_f32, {D}},
                                            {&w.lm_head, "dec.lm_head.weight", &k_matrix, {D, V}},
                                        });
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = weights::check_block_count(ctx, "stt.moonshine_streaming.decoder.n_layers",
                                                         h.dec_n_layers, "dec.blocks.", ".norm_self.weight", k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    w.dec_blocks.assign(static_cast<size_t>(h.dec_n_layers), {});
    // The views run parallel to dec_blocks, index for index. They are appended one at a time, so
    // leftovers from an earlier build have to go first.
    w.dec_views.clear();
    for (int i = 0; i < h.dec_n_layers; ++i) {
        MoonshineStreamingDecBlock& b = w.dec_blocks[size_t(i)];
        if (transcribe_status s = bind_dec_block(ctx, i, h.dec_d_model, h.dec_ffn_dim, k_family, b);
            s != TRANSCRIBE_OK) {
            return s;
        }
        // Taken after the block is bound, because the view copies the pointers as they are now.
        w.dec_views.push_back(layer_view(b));
    }
    return TRANSCRIBE_OK;
}

// The shared loader drives the process and gets load_model as the family's own part.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_family_model<MoonshineStreamingModel>(arch, loader, params, out, load_model);
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    // On failure *out is not touched here any further; the cast below relies on the shared setup
    // having created this family's session type.
    transcribe_status s = init_family_session<MoonshineStreamingSession>(arch, model, params, out);
    if (s != TRANSCRIBE_OK) return s;
    auto* session = static_cast<MoonshineStreamingSession*>(*out);
    // Both flash switches start on, and the environment may then change them. In the reverse order
    // the defaults would overwrite the user's setting.
    session->flash_enc = session->flash_dec = true;
    flash::apply_env_overrides(session->flash_enc, session->flash_dec);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine_streaming
