// The funasr_nano key contract, its checks, the weight tensors, the chat
// pieces, the audio limit, load with the packed gate/up weights and the
// filter-bank front end, and sessions.
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/audio_llm/context.h"
#include "core/checks.h"
#include "core/env.h"
#include "core/family.h"
#include "core/limits.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/funasr_nano/funasr_nano.h"

namespace transcribe::funasr_nano {

// The entries are positional, so their order must follow the fields of Arch. A null entry leaves
// that hook unset, and load and init_context both pass this same record on to the shared code.
const Arch arch = {"funasr_nano", load,    init_context, run,     run_batch, nullptr,
                   nullptr,       nullptr, nullptr,      nullptr, nullptr, nullptr};

namespace {

// Goes into the key readers, the tensor binding and the shared decoder checks, so that their
// messages name the family.
constexpr const char* k_family = "funasr_nano";
using H = FunAsrNanoHParams;

// ---- keys ----

// A required UINT32 (bounded when `max` is above 0), a required FLOAT32, a
// required STRING, or an optional BOOL with its default.
struct U32 {
    // Pointers to members let one table fill a plain struct: the row names the field, and read_key
    // applies it to the hparams object it is given.
    int32_t H::*field;
    // A zero means that the row sets no limit, not that the limit is zero, so a key can't be
    // restricted to the value 0 this way.
    uint32_t max;
};
struct F32 {
    float H::*field;
};
struct Text {
    std::string H::*field;
};
struct Flag {
    bool H::*field;
    // Used when the file lacks the key. apply_cmvn falls back to false, which check_hparams
    // accepts, so a file without that key still loads.
    bool fallback;
};
// One file key together with its reader and its target field. The variant alternative picks the
// reader, so adding a key of an existing kind takes one row and no new code.
struct KeyRow {
    const char* key;
    std::variant<U32, F32, Text, Flag> kind;
};

// Common upper bound for layer widths. The decoder's intermediate size is allowed four times as
// much, since a feed-forward layer is usually several times wider than the model.
constexpr uint32_t k_width = limits::max_model_width;

// In the order the file contract lists them; reading stops at the first failure.
const KeyRow k_keys[] = {
    {"stt.funasr_nano.encoder.n_blocks", U32{&H::enc_n_blocks, k_max_encoder_blocks}},
    {"stt.funasr_nano.encoder.tp_blocks", U32{&H::enc_tp_blocks, k_max_encoder_blocks}},
    {"stt.funasr_nano.encoder.d_model", U32{&H::enc_d_model, k_width}},
    {"stt.funasr_nano.encoder.d_input", U32{&H::enc_d_input, k_width}},
    {"stt.funasr_nano.encoder.n_heads", U32{&H::enc_n_heads, limits::max_heads}},
    {"stt.funasr_nano.encoder.d_ff", U32{&H::enc_d_ff, k_width}},
    {"stt.funasr_nano.encoder.kernel_size", U32{&H::enc_kernel_size, limits::max_kernel_size}},
    {"stt.funasr_nano.encoder.sanm_shift", U32{&H::enc_sanm_shift, 0}},
    {"stt.funasr_nano.encoder.attention_type", Text{&H::enc_attention_type}},
    {"stt.funasr_nano.encoder.normalize_before", Flag{&H::enc_normalize_before, true}},
    {"stt.funasr_nano.adaptor.n_blocks", U32{&H::adaptor_n_blocks, k_max_adaptor_blocks}},
    {"stt.funasr_nano.adaptor.encoder_dim", U32{&H::adaptor_encoder_dim, k_width}},
    {"stt.funasr_nano.adaptor.llm_dim", U32{&H::adaptor_llm_dim, k_width}},
    {"stt.funasr_nano.adaptor.pre_ffn_dim", U32{&H::adaptor_pre_ffn_dim, k_width}},
    {"stt.funasr_nano.adaptor.block_ffn_dim", U32{&H::adaptor_block_ffn_dim, k_width}},
    {"stt.funasr_nano.adaptor.n_heads", U32{&H::adaptor_n_heads, limits::max_heads}},
    {"stt.funasr_nano.adaptor.d_head", U32{&H::adaptor_d_head, k_width}},
    {"stt.funasr_nano.adaptor.layer_norm_eps", F32{&H::adaptor_layer_norm_eps}},
    {"stt.funasr_nano.adaptor.activation", Text{&H::adaptor_activation}},
    {"stt.funasr_nano.adaptor.downsample_rate", U32{&H::adaptor_downsample_rate, 0}},
    {"stt.funasr_nano.adaptor.use_low_frame_rate", Flag{&H::adaptor_use_low_frame_rate, true}},
    {"stt.funasr_nano.decoder.n_layers", U32{&H::dec_n_layers, k_max_decoder_layers}},
    {"stt.funasr_nano.decoder.hidden_size", U32{&H::dec_hidden_size, k_width}},
    {"stt.funasr_nano.decoder.intermediate_size", U32{&H::dec_intermediate_size, 4 * k_width}},
    {"stt.funasr_nano.decoder.n_heads", U32{&H::dec_n_heads, limits::max_heads}},
    {"stt.funasr_nano.decoder.n_kv_heads", U32{&H::dec_n_kv_heads, limits::max_heads}},
    {"stt.funasr_nano.decoder.head_dim", U32{&H::dec_head_dim, k_width}},
    {"stt.funasr_nano.decoder.vocab_size", U32{&H::dec_vocab_size, static_cast<uint32_t>(limits::max_vocab)}},
    {"stt.funasr_nano.decoder.max_position_embeddings", U32{&H::dec_max_position_embeddings, k_max_positions}},
    {"stt.funasr_nano.decoder.rms_norm_eps", F32{&H::dec_rms_norm_eps}},
    {"stt.funasr_nano.decoder.rope_theta", F32{&H::dec_rope_theta}},
    {"stt.funasr_nano.decoder.tie_word_embeddings", Flag{&H::dec_tie_word_embeddings, true}},
    {"stt.funasr_nano.decoder.activation", Text{&H::dec_activation}},
    {"stt.frontend.type", Text{&H::frontend_type}},
    {"stt.frontend.num_mels", U32{&H::num_mels, limits::max_num_mels}},
    {"stt.frontend.sample_rate", U32{&H::sample_rate, limits::max_sample_rate}},
    {"stt.frontend.n_fft", U32{&H::n_fft, 0}},
    {"stt.frontend.win_length", U32{&H::win_length, limits::max_fft_length}},
    {"stt.frontend.hop_length", U32{&H::hop_length, limits::max_fft_length}},
    {"stt.frontend.window", Text{&H::window}},
    {"stt.frontend.normalize", Text{&H::normalize}},
    {"stt.frontend.fbank_style", Text{&H::fbank_style}},
    {"stt.frontend.dither", F32{&H::dither}},
    {"stt.frontend.upscale_samples", Flag{&H::upscale_samples, true}},
    {"stt.frontend.snip_edges", Flag{&H::snip_edges, true}},
    {"stt.frontend.lfr_m", U32{&H::lfr_m, limits::max_lfr}},
    {"stt.frontend.lfr_n", U32{&H::lfr_n, limits::max_lfr}},
    {"stt.frontend.apply_cmvn", Flag{&H::apply_cmvn, false}},
};

// Picks the reader at compile time from the variant's alternative. Flag is handled by the final
// else, so a new kind needs its own branch before it.
transcribe_status read_key(const gguf_context* gguf, const KeyRow& row, H& h) {
    return std::visit(
        [&](const auto& k) -> transcribe_status {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, U32>) {
                // The expression h.*k.field first takes the member pointer k.field and then
                // applies it to h, so the reader writes straight into the hparams.
                return k.max == 0 ? read_required_u32_kv(gguf, row.key, k_family, h.*k.field)
                                  : read_bounded_u32_kv(gguf, row.key, k_family, k.max, h.*k.field);
            } else if constexpr (std::is_same_v<K, F32>) {
                return read_required_f32_kv(gguf, row.key, k_family, h.*k.field);
            } else if constexpr (std::is_same_v<K, Text>) {
                return read_required_string_kv(gguf, row.key, k_family, h.*k.field);
            } else {
                return read_optional_bool_kv(gguf, row.key, k_family, k.fallback, h.*k.field);
            }
        },
        row.kind);
}

// The value is a reference into the hparams, not a copy, so a rule must not outlive the object
// being checked. The format must hold one %s for the rejected value.
struct TextRule {
    const std::string& value;
    const char* expected;
    const char* format;
};

// Refuses what the graphs can't build. The key table bounds single values; the rules here mostly
// relate fields to each other or to operations fixed in the graph code. The first broken rule ends
// the check, so the order decides which message is shown for a file with several problems.
transcribe_status check_hparams(const H& h) {
    // At least two encoder blocks are needed because the first is the projection block and the
    // others form the residual stack, which then holds at least one. Zero TP blocks are allowed:
    // block_stack then returns its input unchanged. An odd kernel has a centre frame, for example
    // 5 frames on either side for a kernel of 11.
    if (h.enc_n_blocks < 2 || h.enc_tp_blocks < 0 || h.enc_d_model < 1 || h.enc_d_input < 1 || h.enc_n_heads < 1 ||
        h.enc_d_ff < 1 || h.enc_kernel_size < 1 || h.enc_kernel_size % 2 == 0) {
        return refuse_load("funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
                           "n_heads=%d d_ff=%d kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
                           h.enc_n_blocks, h.enc_tp_blocks, h.enc_d_model, h.enc_d_input, h.enc_n_heads, h.enc_d_ff,
                           h.enc_kernel_size);
    }
    // Each head gets an equal share of the model width, for example 512 / 4 = 128.
    if (h.enc_d_model % h.enc_n_heads != 0) {
        return refuse_load("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model,
                           h.enc_n_heads);
    }
    // One stacked frame joins lfr_m mel vectors, so 80 mels and 7 frames need an input width of
    // 560. The first factor is widened before multiplying, which keeps the product out of 32-bit
    // overflow.
    const int64_t product = int64_t(h.num_mels) * h.lfr_m;
    if (h.enc_d_input != product) {
        return refuse_load("funasr_nano: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld",
                           h.enc_d_input, h.num_mels, h.lfr_m, static_cast<long long>(product));
    }
    if (h.enc_attention_type != "sanm") {
        return refuse_load("funasr_nano: unsupported encoder attention type \"%s\"", h.enc_attention_type.c_str());
    }
    // adaptor_block splits the width into heads by a reshape and divides by sqrt(d_head), so both
    // counts must be positive and their product exact, as in 8 * 128 = 1024. The product is
    // computed in 64 bits.
    if (h.adaptor_n_heads < 1 || h.adaptor_d_head < 1 ||
        int64_t(h.adaptor_llm_dim) != int64_t(h.adaptor_n_heads) * h.adaptor_d_head) {
        return refuse_load("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", h.adaptor_llm_dim,
                           h.adaptor_n_heads, h.adaptor_d_head);
    }
    // The relu is written directly into the adaptor graph, so another activation would need a code
    // change there first.
    if (h.adaptor_activation != "relu") {
        return refuse_load("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                           h.adaptor_activation.c_str());
    }
    // The decoder's own rules live in the shared code. Only the text for heads that don't divide
    // evenly is set here, and its conversions take the family name and the two counts.
    if (transcribe_status s = audio_llm::check_decoder(
            decoder_shape(h), k_family, "stt.funasr_nano.decoder.rms_norm_eps",
            {.indivisible = "%s: dec n_heads (%d) not divisible by n_kv_heads (%d)"});
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Both names stand for the same function, x * sigmoid(x).
    if (h.dec_activation != "silu" && h.dec_activation != "swish") {
        return refuse_load("funasr_nano: unsupported decoder activation \"%s\"", h.dec_activation.c_str());
    }
    // decoder_of passes the token embedding as the output head too, and no separate head tensor is
    // bound.
    if (!h.dec_tie_word_embeddings) {
        return refuse_load("funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses "
                           "dec.token_embd.weight as the lm_head)");
    }
    // The audio rows are put among the token embeddings of the prompt, so both must have the same
    // width.
    if (h.adaptor_llm_dim != h.dec_hidden_size) {
        return refuse_load("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", h.adaptor_llm_dim,
                           h.dec_hidden_size);
    }
    const TextRule rules[] = {
        {h.frontend_type, "kaldi_fbank_lfr", "funasr_nano: unsupported frontend type \"%s\""},
        {h.window, "hamming", "funasr_nano: unsupported frontend window \"%s\""},
        {h.normalize, "none",
         "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped at "
         "convert)"},
        {h.fbank_style, "kaldi_htk", "funasr_nano: unsupported fbank_style \"%s\""},
    };
    for (const TextRule& rule : rules) {
        // A std::string is compared with a C string here, so the text is compared and not the
        // pointers. Case matters: "Hamming" would be refused.
        if (rule.value != rule.expected) return refuse_load(rule.format, rule.value.c_str());
    }
    // The encoder output enters the adaptor as it is, so the widths must agree.
    if (h.adaptor_encoder_dim != h.enc_d_model) {
        return refuse_load("funasr_nano: adaptor.encoder_dim (%d) != encoder.d_model (%d)", h.adaptor_encoder_dim,
                           h.enc_d_model);
    }
    // The file carries no CMVN statistics to apply.
    if (h.apply_cmvn) {
        return refuse_load("funasr_nano: stt.frontend.apply_cmvn=true is not supported (the model file holds no CMVN "
                           "statistics)");
    }
    // The key table gives hop and window only an upper bound and the two floats none at all, so
    // their ranges are checked here.
    return checks::all(k_family, {
                                     checks::hop("stt.frontend.hop_length", h.hop_length, "stt.frontend.win_length",
                                                 h.win_length),
                                     checks::non_negative("stt.frontend.dither", h.dither),
                                     checks::epsilon("stt.funasr_nano.adaptor.layer_norm_eps",
                                                     h.adaptor_layer_norm_eps),
                                 });
}

}  // namespace

// Reads all the keys before any cross-check, since the rules compare fields from different rows.
// On failure h may already be partly filled and should be thrown away.
transcribe_status read_funasr_nano_hparams(const gguf_context* gguf, FunAsrNanoHParams& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    for (const KeyRow& row : k_keys) {
        if (transcribe_status s = read_key(gguf, row, h); s != TRANSCRIBE_OK) return s;
    }
    return check_hparams(h);
}

// ---- tensors ----

namespace {

// The tensor rows hold pointers to these type lists, so the lists need to outlive each bind call;
// at namespace scope they do. Norm weights and biases are accepted only as F32.
const std::vector<ggml_type> k_vector = {GGML_TYPE_F32};
// The FSMN kernels are accepted as F32 or F16 only, so a quantized file has to leave them
// unquantized.
const std::vector<ggml_type> k_fsmn = {GGML_TYPE_F32, GGML_TYPE_F16};

transcribe_status bind(ggml_context* ctx, const std::vector<weights::TensorRow>& rows) {
    return weights::bind_tensors(ctx, rows, k_family);
}

// Adds no separator, so the prefix must end with its dot: "adaptor.blocks." and 3 give
// "adaptor.blocks.3". The suffixes in the tensor rows bring their own leading dot.
std::string indexed(const char* prefix, int i) { return prefix + std::to_string(i); }

// Binds one adaptor block. All four attention matrices are L by L, which works because the heads
// together span exactly the decoder width.
transcribe_status bind_adaptor_block(ggml_context* ctx, const H& h, int i, AdaptorBlock& b) {
    const std::vector<ggml_type>& mat = weights::matrix_types();
    const int64_t L = h.adaptor_llm_dim, B = h.adaptor_block_ffn_dim;
    const std::string p = indexed("adaptor.blocks.", i);
    // Each row gives the destination, the name in the file, the accepted types and the shape.
    // Shapes are in ggml order, input width first, so fc1 is {L, B} and fc2 goes back with {B, L}.
    // Each bias has the length of its matrix's output.
    return bind(ctx, {
                         {&b.norm_attn_w, p + ".norm_attn.weight", &k_vector, {L}},
                         {&b.norm_attn_b, p + ".norm_attn.bias", &k_vector, {L}},
                         {&b.q_w, p + ".attn.q.weight", &mat, {L, L}},
                         {&b.q_b, p + ".attn.q.bias", &k_vector, {L}},
                         {&b.k_w, p + ".attn.k.weight", &mat, {L, L}},
                         {&b.k_b, p + ".attn.k.bias", &k_vector, {L}},
                         {&b.v_w, p + ".attn.v.weight", &mat, {L, L}},
                         {&b.v_b, p + ".attn.v.bias", &k_vector, {L}},
                         {&b.out_w, p + ".attn.out.weight", &mat, {L, L}},
                         {&b.out_b, p + ".attn.out.bias", &k_vector, {L}},
                         {&b.norm_ffn_w, p + ".norm_ffn.weight", &k_vector, {L}},
                         {&b.norm_ffn_b, p + ".norm_ffn.bias", &k_vector, {L}},
                         {&b.fc1_w, p + ".ffn.fc1.weight", &mat, {L, B}},
                         {&b.fc1_b, p + ".ffn.fc1.bias", &k_vector, {B}},
                         {&b.fc2_w, p + ".ffn.fc2.weight", &mat, {B, L}},
                         {&b.fc2_b, p + ".ffn.fc2.bias", &k_vector, {L}},
                     });
}

}  // namespace

// Binds one SAN-M block for input width w and model width dm. Only the attention norm and the qkv
// matrix see w; everything after the attention works at dm. The projection block passes w =
// d_input, the others w = dm.
transcribe_status load_enc_block(ggml_context* ctx, const std::string& p, int64_t w, int64_t dm, int64_t dff,
                                 int64_t k, EncBlock& b) {
    const std::vector<ggml_type>& mat = weights::matrix_types();
    // Query, key and value share one matrix, so its output is 3 * dm wide: 560 in and dm 512 give
    // {560, 1536}. The FSMN kernel {k, 1, dm} is depthwise, one filter of length k for each
    // channel, and has no bias.
    return bind(ctx, {
                         {&b.norm_attn_w, p + ".norm_attn.weight", &k_vector, {w}},
                         {&b.norm_attn_b, p + ".norm_attn.bias", &k_vector, {w}},
                         {&b.qkv_w, p + ".attn.qkv.weight", &mat, {w, 3 * dm}},
                         {&b.qkv_b, p + ".attn.qkv.bias", &k_vector, {3 * dm}},
                         {&b.out_w, p + ".attn.out.weight", &mat, {dm, dm}},
                         {&b.out_b, p + ".attn.out.bias", &k_vector, {dm}},
                         {&b.fsmn_w, p + ".attn.fsmn.weight", &k_fsmn, {k, 1, dm}},
                         {&b.norm_ffn_w, p + ".norm_ffn.weight", &k_vector, {dm}},
                         {&b.norm_ffn_b, p + ".norm_ffn.bias", &k_vector, {dm}},
                         {&b.fc1_w, p + ".ffn.fc1.weight", &mat, {dm, dff}},
                         {&b.fc1_b, p + ".ffn.fc1.bias", &k_vector, {dff}},
                         {&b.fc2_w, p + ".ffn.fc2.weight", &mat, {dff, dm}},
                         {&b.fc2_b, p + ".ffn.fc2.bias", &k_vector, {dm}},
                     });
}

// Points the weight struct at the tensors in ctx and stops at the first one that fails, leaving w
// partly set. The hparams must already have passed check_hparams, because block counts and shapes
// are used here without further tests.
transcribe_status build_funasr_nano_weights(ggml_context* ctx, const FunAsrNanoHParams& h, FunAsrNanoWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const std::vector<ggml_type>& mat = weights::matrix_types();
    const int64_t dm = h.enc_d_model, dff = h.enc_d_ff, k = h.enc_kernel_size;
    if (transcribe_status s = load_enc_block(ctx, "enc.encoders0.0", h.enc_d_input, dm, dff, k, w.encoders0);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The block count includes encoders0, so 50 blocks give 49 entries, named enc.encoders.0 to
    // enc.encoders.48. A count below 1 would turn into a huge size in the cast; the minimum of 2
    // in check_hparams rules that out.
    w.encoders.assign(static_cast<size_t>(h.enc_n_blocks - 1), {});
    for (int i = 0; i < h.enc_n_blocks - 1; ++i) {
        if (transcribe_status s =
                load_enc_block(ctx, indexed("enc.encoders.", i), dm, dm, dff, k, w.encoders[static_cast<size_t>(i)]);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    if (transcribe_status s = bind(ctx, {{&w.after_norm_w, "enc.after_norm.weight", &k_vector, {dm}},
                                         {&w.after_norm_b, "enc.after_norm.bias", &k_vector, {dm}}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Unlike the main stack, this count has no block set apart, so 20 gives enc.tp_encoders.0 to
    // 19. With 0 the vector stays empty and the loop is skipped.
    w.tp_encoders.assign(static_cast<size_t>(h.enc_tp_blocks), {});
    for (int i = 0; i < h.enc_tp_blocks; ++i) {
        if (transcribe_status s = load_enc_block(ctx, indexed("enc.tp_encoders.", i), dm, dm, dff, k,
                                                 w.tp_encoders[static_cast<size_t>(i)]);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    // check_hparams has made E equal to the encoder width and L equal to the decoder width. P is
    // the free width between the two linears.
    const int64_t E = h.adaptor_encoder_dim, P = h.adaptor_pre_ffn_dim, L = h.adaptor_llm_dim;
    if (transcribe_status s = bind(ctx, {
                                            {&w.tp_norm_w, "enc.tp_norm.weight", &k_vector, {dm}},
                                            {&w.tp_norm_b, "enc.tp_norm.bias", &k_vector, {dm}},
                                            {&w.linear1_w, "adaptor.linear1.weight", &mat, {E, P}},
                                            {&w.linear1_b, "adaptor.linear1.bias", &k_vector, {P}},
                                            {&w.linear2_w, "adaptor.linear2.weight", &mat, {P, L}},
                                            {&w.linear2_b, "adaptor.linear2.bias", &k_vector, {L}},
                                        });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The callback gives the index and the block to fill, and its status is passed up, so a
    // failing block ends the binding as in the loops above.
    if (transcribe_status s = weights::bind_blocks(
            w.adaptor_blocks, h.adaptor_n_blocks,
            [&](int i, AdaptorBlock& b) { return bind_adaptor_block(ctx, h, i, b); });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The same shape function serves the checks, the binding and the graphs, so the tensor shapes
    // accepted here are the ones the graphs count on.
    const audio_llm::DecoderShape shape = decoder_shape(h);
    if (transcribe_status s =
            audio_llm::bind_token_embedding(ctx, shape, "dec.token_embd.weight", w.token_embd, k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The prefix ends with a dot because the layer index follows it. In the mismatch text, %d
    // takes the index of the layer whose gate and up matrices have different types.
    audio_llm::LayerNames layers;
    layers.prefix = "dec.layers.";
    layers.qk_norm = true;
    layers.gate_up_mismatch = "funasr_nano: ffn gate/up dtype mismatch at layer %d";
    if (transcribe_status s = audio_llm::bind_decoder_layers(ctx, shape, layers, w.dec_blocks, k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // This norm has a weight and no bias, unlike the encoder and adaptor norms, because an RMS
    // norm only scales.
    return bind(ctx, {{&w.output_norm, "dec.output_norm.weight", &k_vector, {h.dec_hidden_size}}});
}

// Sets the capabilities that belong to the family and not to a single file. The feature bits are
// added with OR, so bits that are already set are kept.
void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.caps.features |= 0x08u | TRANSCRIBE_FEATURE_ITN;
}

// Converts the decoder positions left after a reserve of 304 into milliseconds of audio. With 2304
// positions, the low frame rate, hop 160, lfr_n 6 and 16000 Hz, it gives 2000 * 8 * 160 * 6 * 1000
// / 16000 = 960000 ms, or 16 minutes.
int64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams& h) {
    // From 305 up, at least one position is left, so the subtraction can't go negative before the
    // unsigned cast. The other tests keep the divisor and the factors positive; the function
    // returns 0 when no limit can be computed.
    if (h.dec_max_position_embeddings < 305 || h.hop_length < 1 || h.sample_rate < 1 || h.lfr_n < 1) return 0;
    const uint64_t frames_per_position = h.adaptor_use_low_frame_rate ? 8u : 1u;
    // Multiplying before dividing avoids rounding at each step. The product in the example above
    // is 15360000000, too large for 32 bits, hence the 64-bit factors.
    return static_cast<int64_t>(uint64_t(h.dec_max_position_embeddings - 304) * frames_per_position *
                                uint64_t(h.hop_length) * uint64_t(h.lfr_n) * 1000u / uint64_t(h.sample_rate));
}

audio_llm::DecoderShape decoder_shape(const FunAsrNanoHParams& h) { return audio_llm::decoder_shape_of(h); }

// The token embedding is passed twice, once to look up tokens and once as the output head. This is
// why check_hparams refuses untied embeddings.
audio_llm::Decoder decoder_of(const FunAsrNanoWeights& w, const FunAsrNanoHParams& h) {
    return audio_llm::describe_decoder(decoder_shape(h), w.token_embd, w.output_norm, w.token_embd, w.dec_blocks);
}

// One set of parameters serves the projection, main and TP blocks. Flash attention is always on
// for the encoder, while the decoder graphs take it as an argument.
sanm::SanmBlockParams enc_block_params(const FunAsrNanoHParams& h) {
    sanm::SanmBlockParams p;
    p.n_head = h.enc_n_heads;
    p.n_feat = h.enc_d_model;
    p.kernel_size = h.enc_kernel_size;
    p.use_flash = true;
    return p;
}

// ---- load ----

namespace {

// Builds the filter-bank front end from the checked hparams. feature_dim is taken from the encoder
// input width, which check_hparams has tied to num_mels * lfr_m, so its frames fit the encoder's
// feature tensor.
void install_fbank(FunAsrNanoModel& model) {
    const FunAsrNanoHParams& h = model.hparams;
    KaldiFbankParams p;
    p.num_mels = h.num_mels;
    p.sample_rate = h.sample_rate;
    p.frame_length = h.win_length;
    p.frame_shift = h.hop_length;
    p.lfr_m = h.lfr_m;
    p.lfr_n = h.lfr_n;
    p.feature_dim = h.enc_d_input;
    p.upscale_samples = h.upscale_samples;
    // Always false at this point, because check_hparams refuses a file that sets it.
    p.apply_cmvn = h.apply_cmvn;
    model.fbank = std::make_unique<KaldiFbankFrontend>(std::move(p));
}

// Fills the model in stages and returns at the first failure. Each stage relies on earlier ones:
// the limits and the decoder shape need the hparams, and the weights need the shape.
transcribe_status load_model(Loader& loader, const transcribe_model_load_params* params, FunAsrNanoModel& model) {
    // The file's variant name is kept when it has one; the fixed name is only the fallback for an
    // empty one.
    model.variant = loader.variant.empty() ? "fun-asr-nano-2512" : loader.variant;
    model.backend_name.clear();
    // Comes before the family keys are read, so these values act as a starting point that the file
    // may change. Only translate is forced again afterwards.
    apply_family_invariants(model);
    if (transcribe_status s = read_family_keys(loader, model); s != TRANSCRIBE_OK) return s;
    // The run only transcribes, whatever the file's capability keys say.
    model.caps.translate = false;
    const Tokenizer& tok = model.text_tokenizer;
    if (transcribe_status s = audio_llm::resolve_chatml(tok, model.chat, k_family); s != TRANSCRIBE_OK) return s;
    FunAsrNanoHParams& h = model.hparams;
    if (transcribe_status s = read_funasr_nano_hparams(loader.gguf, h); s != TRANSCRIBE_OK) return s;
    // Has to follow the hparams read, since the limit depends on the position count, the hop, the
    // frame stacking and the sample rate.
    model.caps.max_audio_ms = funasr_nano_max_audio_ms(h);
    // These three come from the tokenizer and have no row in the key table. They are set after the
    // hparams are read and before the vocabulary is checked.
    h.bos_token_id = tok.bos_id;
    h.eos_token_id = tok.eos_id;
    h.n_tokenizer_pieces = static_cast<int32_t>(tok.tokens.size());
    const audio_llm::DecoderShape shape = decoder_shape(h);
    // Compares the decoder shape with the tokenizer before any weights are placed, so a mismatched
    // file fails early and cheaply.
    if (transcribe_status s = audio_llm::check_vocabulary(shape, tok, k_family); s != TRANSCRIBE_OK) return s;

    if (transcribe_status s = audio_llm::place_decoder_model(
            loader, params, k_family, model, shape, model.weights.dec_blocks, {&model.weights.token_embd, nullptr},
            [&](ggml_context* ctx) { return build_funasr_nano_weights(ctx, h, model.weights); });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Done last, so a load that fails while placing weights never creates the front end.
    install_fbank(model);
    return TRANSCRIBE_OK;
}

}  // namespace

// The shared template takes load_model as the step that is specific to this family, so errors
// returned there decide the result of the load.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_family_model<FunAsrNanoModel>(arch, loader, params, out, load_model);
}

// Uses the same arch record as load, so a session and its model belong to the same family.
// k_initial_kv is passed as the starting size of the cache.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return audio_llm::init_session<FunAsrNanoSession, FunAsrNanoModel>(arch, model, params, true, k_initial_kv, out);
}

}  // namespace transcribe::funasr_nano
