/*
 * Turns a GGUF file into a ready speech model with an encoder, a projector and a language-model
 * decoder. Keys are read into GraniteHParams through tables of member pointers, then checked as a
 * set, and the checked numbers give the exact shape that each tensor must have when it is bound to
 * its slot in GraniteWeights. load_model runs the steps in order: capabilities, tokenizer,
 * hyperparameters, vocabulary, mel front end, then weight placement with binding and batch-norm
 * folding as callbacks. The first step that fails ends the load with its status. The encoder
 * binders take the family name as a parameter, so they are not tied to this model's messages.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "core/audio_llm/keys.h"
#include "core/audio_llm/prompt.h"
#include "core/checks.h"
#include "core/env.h"
#include "core/family.h"
#include "core/limits.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/granite/granite.h"

namespace transcribe::granite {

// Filled by position, so the order here must follow the members of Arch. The null entries are
// hooks this family leaves empty.
const Arch arch = {"granite_speech", load,    init_context, run,     run_batch, nullptr,
                   nullptr,          nullptr, nullptr,      nullptr, nullptr,   nullptr};

namespace {

constexpr const char* k_family = "granite";
// A value that sizes nothing: only kept non-negative.
constexpr uint32_t k_any = INT32_MAX;
// Upper bounds applied while a key is read, so an absurd width or head count is refused before it
// reaches the shape arithmetic.
constexpr uint32_t k_width = uint32_t(limits::max_model_width);
constexpr uint32_t k_heads = uint32_t(limits::max_heads);
// Table rows of the relative positions and language-model positions.
constexpr uint32_t k_positions = 1u << 20;

// Element types a tensor may have in the file. Norms, biases and batch-norm statistics must be
// F32, convolution kernels may also be F16, and the large matrices use weights::matrix_types()
// instead.
const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};
const std::vector<ggml_type> k_conv = {GGML_TYPE_F32, GGML_TYPE_F16};

using H = GraniteHParams;

// One key of a table: exactly one of the members is set.
struct Key {
    // read_keys tests u32, then f32, and takes text as the fallback, so an entry with no member
    // set would go through a null member pointer. Build entries with the three helpers below,
    // which set exactly one.
    const char* key;
    int32_t H::*u32 = nullptr;
    uint32_t max = k_any;
    float H::*f32 = nullptr;
    std::string H::*text = nullptr;
};

// The helpers fill Key by position. f32 and text therefore repeat the defaults of the members
// before theirs, and reordering Key's members means changing all three.
Key u32(const char* key, int32_t H::*field, uint32_t max = k_any) { return {key, field, max}; }
Key f32(const char* key, float H::*field) { return {key, nullptr, k_any, field}; }
Key text(const char* key, std::string H::*field) { return {key, nullptr, k_any, nullptr, field}; }

// Reads in table order and stops at the first failure, so the order of a table decides which bad
// key is reported. Fields read before the failure stay written, which leaves h partly filled.
transcribe_status read_keys(const gguf_context* gguf, const std::vector<Key>& keys, H& h) {
    for (const Key& k : keys) {
        transcribe_status s = TRANSCRIBE_OK;
        if (k.u32 != nullptr) {
            // h.*k.u32 is the field of this h that the entry points to, so one loop can serve
            // tables covering different fields.
            s = read_bounded_u32_kv(gguf, k.key, k_family, k.max, h.*k.u32);
        } else if (k.f32 != nullptr) {
            s = read_required_f32_kv(gguf, k.key, k_family, h.*k.f32);
        } else {
            s = read_required_string_kv(gguf, k.key, k_family, h.*k.text);
        }
        if (s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

transcribe_status read_cat_hidden_layers(const gguf_context* gguf, H& h) {
    const char* key = "stt.granite.encoder.cat_hidden_layers";
    // The length is checked before the values are read, so an oversized list is refused before it
    // is copied into the vector.
    if (transcribe_status s = check_array_length_kv(gguf, key, k_family, limits::max_list_entries);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Cleared first so that entries from an earlier use of h cannot remain. An empty list is
    // valid: the projector then takes the plain encoder width.
    h.enc_cat_hidden_layers.clear();
    // A wrong type is the one result refused at this point. The range of the entries is tested
    // later in check_hparams, once n_layers is known to be positive.
    if (read_int32_array_kv(gguf, key, h.enc_cat_hidden_layers) == KV_WRONG_TYPE) {
        return refuse_load("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
    }
    return TRANSCRIBE_OK;
}

// The checks after all keys are read, in order; the first failure is refused.
transcribe_status check_hparams(const H& h) {
    // Reading lets zero through, so positivity is tested here, ahead of the checks and shapes that
    // build on these values.
    const int32_t enc[] = {h.enc_n_layers,         h.enc_hidden,           h.enc_n_heads,
                           h.enc_head_dim,         h.enc_input_dim,        h.enc_output_dim,
                           h.enc_feedforward_mult, h.enc_conv_kernel_size, h.enc_conv_expansion,
                           h.enc_max_pos_emb,      h.enc_context_size};
    if (std::any_of(std::begin(enc), std::end(enc), [](int32_t v) { return v <= 0; })) {
        return refuse_load("granite: encoder hparams must be positive");
    }
    // The product is taken in 64 bits so that two large 32-bit factors cannot wrap around to a
    // matching value. For example, 8 heads of 128 need a hidden width of 1024.
    if (int64_t(h.enc_n_heads) * h.enc_head_dim != h.enc_hidden) {
        return refuse_load("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", h.enc_n_heads,
                           h.enc_head_dim, h.enc_hidden);
    }
    // The relative-position table is bound with 2 * max_pos_emb + 1 rows, one for each distance
    // from -max_pos_emb to +max_pos_emb, so the context must not exceed the distance the table was
    // sized for.
    if (h.enc_context_size > h.enc_max_pos_emb) {
        return refuse_load("granite: context_size (%d) > max_pos_emb (%d)", h.enc_context_size, h.enc_max_pos_emb);
    }
    // The projector input is one hidden width plus one more for each listed layer. With hidden
    // 1024 and one entry it must be 2048, and with an empty list 1024. This width later sizes the
    // cross-attention key and value matrices.
    const int n_cat = static_cast<int>(h.enc_cat_hidden_layers.size());
    const int64_t concat_width = int64_t(h.enc_hidden) * (1 + n_cat);
    if (h.prj_encoder_hidden_size != concat_width) {
        return refuse_load("granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = "
                           "%d * (1 + %d) = %lld",
                           h.prj_encoder_hidden_size, h.enc_hidden, n_cat, static_cast<long long>(concat_width));
    }
    // Entries count layers from 1, so 0 selects nothing and n_layers is the last.
    for (int32_t entry : h.enc_cat_hidden_layers) {
        if (entry < 1 || entry > h.enc_n_layers) {
            return refuse_load("granite: cat_hidden_layers entry %d out of range [1, %d]", entry, h.enc_n_layers);
        }
    }
    // Has to come before the remainder below, since zero heads would be a division by zero.
    if (h.prj_n_layers <= 0 || h.prj_hidden <= 0 || h.prj_intermediate <= 0 || h.prj_n_heads <= 0 ||
        concat_width <= 0) {
        return refuse_load("granite: projector hparams must be positive");
    }
    if (h.prj_hidden % h.prj_n_heads != 0) {
        return refuse_load("granite: projector hidden (%d) not divisible by n_heads (%d)", h.prj_hidden,
                           h.prj_n_heads);
    }
    if (h.prj_hidden_act != "gelu") {
        return refuse_load("granite: unsupported projector hidden_act \"%s\" (only gelu)", h.prj_hidden_act.c_str());
    }
    if (h.prj_position_embedding_type != "absolute") {
        return refuse_load("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                           h.prj_position_embedding_type.c_str());
    }
    if (transcribe_status s = audio_llm::check_decoder(
            decoder_shape(h), k_family, "stt.granite.decoder.rms_norm_eps",
            {.indivisible = "%s: dec n_heads (%d) not divisible by n_kv_heads (%d)"});
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The output width of the heads must equal the hidden width. As for the encoder, the product
    // is formed in 64 bits.
    if (int64_t(h.dec_n_heads) * h.dec_head_dim != h.dec_hidden_size) {
        return refuse_load("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", h.dec_n_heads, h.dec_head_dim,
                           h.dec_hidden_size);
    }
    // Two names for the same activation function, so both are accepted.
    if (h.dec_hidden_act != "silu" && h.dec_hidden_act != "swish") {
        return refuse_load("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)", h.dec_hidden_act.c_str());
    }
    // Written as !(x > 0) rather than x <= 0 so that NaN is refused too: every ordered comparison
    // with NaN is false.
    if (!(h.dec_embedding_multiplier > 0) || !(h.dec_logits_scaling > 0) || !(h.dec_attention_multiplier > 0) ||
        !(h.dec_residual_multiplier > 0)) {
        return refuse_load("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                           double(h.dec_embedding_multiplier), double(h.dec_logits_scaling),
                           double(h.dec_attention_multiplier), double(h.dec_residual_multiplier));
    }
    if (h.fe_type != "mel") return refuse_load("granite: unsupported frontend type \"%s\"", h.fe_type.c_str());
    if (h.fe_normalize != "per_utterance") {
        return refuse_load("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                           h.fe_normalize.c_str());
    }
    if (h.fe_mel_norm != "htk") {
        return refuse_load("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", h.fe_mel_norm.c_str());
    }
    // Shapes the graphs need, each of which would otherwise stop the process
    // in the tensor library: the query repeat, the stacked input width and a
    // convolution that keeps the frame count.
    const int32_t nq = granite_queries_per_window(h);
    // The projector has three query rows, which are repeated to fill a window, so the count must
    // be a multiple of 3. A window of 15 with a rate of 5 gives 3 and passes; 20 with 5 gives 4
    // and is refused. The division rounds down, so 17 with 5 also gives 3. A window shorter than
    // the rate gives 0 and is refused.
    if (h.downsample_rate <= 0 || nq <= 0 || nq % 3 != 0) {
        return refuse_load("granite: window_size / downsample_rate (%d / %d) must give a positive multiple of 3 "
                           "audio tokens per window",
                           h.window_size, h.downsample_rate);
    }
    // Each encoder input holds two mel frames side by side, so 80 mel bands need an input width of
    // 160. max_audio_ms_for counts on the same factor of two.
    if (int64_t(h.enc_input_dim) != 2 * int64_t(h.fe_num_mels)) {
        return refuse_load("granite: encoder input_dim (%d) != 2 * frontend num_mels (%d)", h.enc_input_dim,
                           h.fe_num_mels);
    }
    // With padding of kernel / 2 on both sides, an odd kernel keeps the length: 15 over T frames
    // gives T + 14 - 14 = T. An even kernel of 16 would give T + 16 - 15 = T + 1.
    if (h.enc_conv_kernel_size % 2 == 0) {
        return refuse_load("granite: encoder conv_kernel_size (%d) must be odd", h.enc_conv_kernel_size);
    }
    // The numeric front-end values are tested through shared rules. The projector's epsilon joins
    // the same list so that one call covers them all.
    std::vector<checks::Rule> rules = checks::mel_frontend(h.fe_hop_length, h.fe_win_length, h.fe_dither,
                                                           h.fe_pre_emphasis, h.fe_f_min, h.fe_f_max);
    rules.push_back(checks::epsilon("stt.granite.projector.layer_norm_eps", h.prj_layer_norm_eps));
    return checks::all(k_family, rules);
}

using weights::TensorRow;

transcribe_status bind(ggml_context* ctx, const std::vector<TensorRow>& rows) {
    return weights::bind_tensors(ctx, rows, k_family);
}

// "ff1.up.weight" -> "ff1_up.weight" when underscored: a name with a module
// part before its own part takes an underscore between the two.
std::string encoder_tensor_name(const std::string& dotted, bool underscored) {
    // The table in bind_encoder_block is written in the dotted form, which is why that form passes
    // through unchanged.
    if (!underscored) return dotted;
    const size_t first = dotted.find('.');
    // A name with fewer than two dots has no module part and stays as it is, such as
    // "norm_ff1.weight". With two dots the first one is replaced: "conv.bn.running_mean" becomes
    // "conv_bn.running_mean".
    if (first == std::string::npos || dotted.find('.', first + 1) == std::string::npos) return dotted;
    std::string name = dotted;
    name[first] = '_';
    return name;
}

}  // namespace

transcribe_status bind_encoder_stem(ggml_context* ctx, int64_t I, int64_t E, int64_t O, const char* family,
                                    EncoderWeights& w) {
    const std::vector<ggml_type>& M = weights::matrix_types();
    return weights::bind_tensors(ctx,
                                 {
                                     {&w.input_linear_w, "enc.input_linear.weight", &M, {I, E}},
                                     {&w.input_linear_b, "enc.input_linear.bias", &k_f32, {E}},
                                     {&w.ctc_proj_w, "enc.ctc_proj.weight", &M, {E, O}},
                                     {&w.ctc_proj_b, "enc.ctc_proj.bias", &k_f32, {O}},
                                     {&w.ctc_bypass_w, "enc.ctc_bypass.weight", &M, {O, E}},
                                     {&w.ctc_bypass_b, "enc.ctc_bypass.bias", &k_f32, {E}},
                                 },
                                 family);
}

// The batch-norm tensors must already be bound in every block. The slots carry pointers into
// w.enc_blocks for the resulting scale and shift, so that vector must not be resized while the
// folding runs. The caller owns *ctx and *buffer afterwards, even on failure; for this model
// ~GraniteModel frees them.
transcribe_status fuse_encoder_batch_norm(EncoderWeights& w, int64_t channels, ggml_backend_t backend,
                                          const char* family, ggml_context** ctx, ggml_backend_buffer_t* buffer) {
    std::vector<load_common::BatchNormSlot> slots;
    for (GraniteEncBlock& b : w.enc_blocks) {
        slots.push_back({b.bn_w, b.bn_b, b.bn_mean, b.bn_var, &b.bn_scale, &b.bn_shift});
    }
    if (load_common::fold_batch_norm(slots, channels, backend, family, ctx, buffer) == TRANSCRIBE_OK) {
        return TRANSCRIBE_OK;
    }
    // Any failure is reported as lack of memory. *ctx tells the two stages apart, null meaning
    // that the context itself was not created, so the caller should pass it in as null.
    log_msg(TRANSCRIBE_LOG_ERROR,
            *ctx == nullptr ? "%s: BatchNorm-fusion context allocation failed \xE2\x80\x94 out of memory."
                            : "%s: BatchNorm-fusion buffer allocation failed \xE2\x80\x94 out of memory.",
            family);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// n_layers should be compared with the blocks really in the file before this call, as
// build_granite_weights does, because the count comes from a key.
transcribe_status bind_encoder_blocks(ggml_context* ctx, int32_t n_layers, const EncoderLayerShape& shape,
                                      bool underscored, const char* family, std::vector<GraniteEncBlock>& blocks) {
    return weights::bind_blocks(blocks, n_layers, [&](int i, GraniteEncBlock& b) {
        return bind_encoder_block(ctx, i, shape, underscored, family, b);
    });
}

// Binds one encoder layer. Every row is required with exactly this shape, so a change to the
// layer's structure has to be made in this table and in GraniteEncBlock together.
transcribe_status bind_encoder_block(ggml_context* ctx, int i, const EncoderLayerShape& shape, bool underscored,
                                     const char* family, GraniteEncBlock& b) {
    const std::vector<ggml_type>& M = weights::matrix_types();
    // Derived widths. With hidden 1024, a feed-forward multiplier of 4, 8 heads of 128 and an
    // expansion of 2, F is 4096, A is 1024 and X is 2048.
    const int64_t E = shape.hidden, F = E * shape.feedforward_mult, A = int64_t(shape.n_heads) * shape.head_dim;
    const int64_t X = E * shape.conv_expansion, P = shape.max_pos_emb, K = shape.conv_kernel_size;
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    // Some shapes hold two things at once. attn.kv keeps keys and values in one matrix, hence 2 *
    // A. pointwise1 yields 2 * X channels while the depthwise kernel covers X, so the channel
    // count is halved between them. The query, key-value and depthwise weights have no bias row.
    const struct {
        ggml_tensor** slot;
        const char* name;
        const std::vector<ggml_type>* types;
        std::vector<int64_t> ne;
    } rows[] = {
        {&b.norm_ff1_w, "norm_ff1.weight", &k_f32, {E}},
        {&b.norm_ff1_b, "norm_ff1.bias", &k_f32, {E}},
        {&b.ff1_up_w, "ff1.up.weight", &M, {E, F}},
        {&b.ff1_up_b, "ff1.up.bias", &k_f32, {F}},
        {&b.ff1_down_w, "ff1.down.weight", &M, {F, E}},
        {&b.ff1_down_b, "ff1.down.bias", &k_f32, {E}},
        {&b.norm_attn_w, "norm_attn.weight", &k_f32, {E}},
        {&b.norm_attn_b, "norm_attn.bias", &k_f32, {E}},
        {&b.attn_q_w, "attn.q.weight", &M, {E, A}},
        {&b.attn_kv_w, "attn.kv.weight", &M, {E, 2 * A}},
        {&b.attn_out_w, "attn.out.weight", &M, {A, E}},
        {&b.attn_out_b, "attn.out.bias", &k_f32, {E}},
        {&b.attn_rel_pos_emb, "attn.rel_pos_emb.weight", &M, {shape.head_dim, 2 * P + 1}},
        {&b.norm_conv_w, "norm_conv.weight", &k_f32, {E}},
        {&b.norm_conv_b, "norm_conv.bias", &k_f32, {E}},
        {&b.pw1_w, "conv.pointwise1.weight", &k_conv, {1, E, 2 * X}},
        {&b.pw1_b, "conv.pointwise1.bias", &k_f32, {2 * X}},
        {&b.dw_w, "conv.depthwise.weight", &k_conv, {K, 1, X}},
        {&b.bn_w, "conv.bn.weight", &k_f32, {X}},
        {&b.bn_b, "conv.bn.bias", &k_f32, {X}},
        {&b.bn_mean, "conv.bn.running_mean", &k_f32, {X}},
        {&b.bn_var, "conv.bn.running_var", &k_f32, {X}},
        {&b.pw2_w, "conv.pointwise2.weight", &k_conv, {1, X, E}},
        {&b.pw2_b, "conv.pointwise2.bias", &k_f32, {E}},
        {&b.norm_ff2_w, "norm_ff2.weight", &k_f32, {E}},
        {&b.norm_ff2_b, "norm_ff2.bias", &k_f32, {E}},
        {&b.ff2_up_w, "ff2.up.weight", &M, {E, F}},
        {&b.ff2_up_b, "ff2.up.bias", &k_f32, {F}},
        {&b.ff2_down_w, "ff2.down.weight", &M, {F, E}},
        {&b.ff2_down_b, "ff2.down.bias", &k_f32, {E}},
        {&b.norm_post_w, "norm_post.weight", &k_f32, {E}},
        {&b.norm_post_b, "norm_post.bias", &k_f32, {E}},
    };
    std::vector<TensorRow> table;
    // The prefix is added after the name is converted. Converting the full name would replace the
    // first dot of "enc.blocks." instead of the one after the module part.
    for (const auto& r : rows) table.push_back({r.slot, p + encoder_tensor_name(r.name, underscored), r.types, r.ne});
    return weights::bind_tensors(ctx, table, family);
}

namespace {

// Self-attention stays at the projector width Q. In cross-attention the queries have width Q,
// while keys and values are computed from encoder states of width Z, hence {Z, Q}. Every block
// must carry the cross-attention tensors.
transcribe_status bind_proj_block(ggml_context* ctx, int i, const H& h, GraniteProjBlock& b) {
    const std::vector<ggml_type>& M = weights::matrix_types();
    const int64_t Q = h.prj_hidden, Z = h.prj_encoder_hidden_size, N = h.prj_intermediate;
    const std::string p = "proj.qformer.blocks." + std::to_string(i) + ".";
    return bind(ctx, {
                         {&b.sa_q_w, p + "self_attn.q.weight", &M, {Q, Q}},
                         {&b.sa_q_b, p + "self_attn.q.bias", &k_f32, {Q}},
                         {&b.sa_k_w, p + "self_attn.k.weight", &M, {Q, Q}},
                         {&b.sa_k_b, p + "self_attn.k.bias", &k_f32, {Q}},
                         {&b.sa_v_w, p + "self_attn.v.weight", &M, {Q, Q}},
                         {&b.sa_v_b, p + "self_attn.v.bias", &k_f32, {Q}},
                         {&b.sa_out_w, p + "self_attn.out.weight", &M, {Q, Q}},
                         {&b.sa_out_b, p + "self_attn.out.bias", &k_f32, {Q}},
                         {&b.sa_norm_w, p + "norm_self_attn.weight", &k_f32, {Q}},
                         {&b.sa_norm_b, p + "norm_self_attn.bias", &k_f32, {Q}},
                         {&b.ca_q_w, p + "cross_attn.q.weight", &M, {Q, Q}},
                         {&b.ca_q_b, p + "cross_attn.q.bias", &k_f32, {Q}},
                         {&b.ca_k_w, p + "cross_attn.k.weight", &M, {Z, Q}},
                         {&b.ca_k_b, p + "cross_attn.k.bias", &k_f32, {Q}},
                         {&b.ca_v_w, p + "cross_attn.v.weight", &M, {Z, Q}},
                         {&b.ca_v_b, p + "cross_attn.v.bias", &k_f32, {Q}},
                         {&b.ca_out_w, p + "cross_attn.out.weight", &M, {Q, Q}},
                         {&b.ca_out_b, p + "cross_attn.out.bias", &k_f32, {Q}},
                         {&b.ca_norm_w, p + "norm_cross_attn.weight", &k_f32, {Q}},
                         {&b.ca_norm_b, p + "norm_cross_attn.bias", &k_f32, {Q}},
                         {&b.ffn_up_w, p + "ffn.up.weight", &M, {Q, N}},
                         {&b.ffn_up_b, p + "ffn.up.bias", &k_f32, {N}},
                         {&b.ffn_down_w, p + "ffn.down.weight", &M, {N, Q}},
                         {&b.ffn_down_b, p + "ffn.down.bias", &k_f32, {Q}},
                         {&b.ffn_norm_w, p + "norm_ffn.weight", &k_f32, {Q}},
                         {&b.ffn_norm_b, p + "norm_ffn.bias", &k_f32, {Q}},
                     });
}

transcribe_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& chat) {
    // These three pieces are required, and a tokenizer without one of them ends the load. The pad
    // piece found here later becomes the model's pad id.
    if (transcribe_status s = audio_llm::find_pieces(
            tok, {{"<|audio|>", &chat.audio}, {"<|end_of_text|>", &chat.end_of_text}, {"<|pad|>", &chat.pad}},
            k_family, "%s: tokenizer missing required piece \"%s\"");
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The role markers are looked up without a check, so a tokenizer that lacks them does not stop
    // the load. Code using these two ids has to allow for a failed lookup.
    chat.start_of_role = tok.find("<|start_of_role|>");
    chat.end_of_role = tok.find("<|end_of_role|>");
    return TRANSCRIBE_OK;
}

// The mel front end from the "stt.frontend." keys and the optional stored
// filter bank and window.
transcribe_status build_mel_frontend(const Loader& loader, const H& h, std::unique_ptr<MelFrontend>& out) {
    // The front-end type and mel_norm are not passed on, because check_hparams has already limited
    // each of them to a single accepted value.
    MelConfig c;
    c.sample_rate = h.fe_sample_rate;
    c.num_mels = h.fe_num_mels;
    c.n_fft = h.fe_n_fft;
    c.win_length = h.fe_win_length;
    c.hop_length = h.fe_hop_length;
    c.pre_emphasis = h.fe_pre_emphasis;
    c.f_min = h.fe_f_min;
    c.f_max = h.fe_f_max;
    c.pad_mode = h.fe_pad_mode;
    c.window = h.fe_window;
    c.normalize = h.fe_normalize;
    return audio_llm::install_mel(loader, c, k_family, out);
}

// Batch norm folded into one scale and shift per channel on the CPU back end.
transcribe_status fuse_batch_norm(GraniteModel& model) {
    // The channel count must equal X in bind_encoder_block, the length of the batch-norm tensors.
    // model.plan has to be filled by now: back() on an empty list of back ends is undefined.
    return fuse_encoder_batch_norm(model.weights, int64_t(model.hparams.enc_hidden) * model.hparams.enc_conv_expansion,
                                   model.plan.backends.back(), k_family, &model.bn_ctx, &model.bn_buffer);
}

transcribe_status load_model(Loader& loader, const transcribe_model_load_params* params, GraniteModel& model) {
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    // Family defaults go in first so that the keys read afterwards can change them.
    apply_family_invariants(model);
    model.caps.n_languages = 0;
    model.caps.languages = nullptr;
    if (transcribe_status s = read_capability_kv(loader.gguf, model.caps); s != TRANSCRIBE_OK) return s;
    // Word timestamps are opt-in. The family default claims them, and a file whose key is absent
    // or false has that claim withdrawn just below.
    bool word_timestamps = false;
    if (transcribe_status s = read_optional_bool_kv(loader.gguf, "stt.capability.word_timestamps", k_family, false,
                                                    word_timestamps);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (!word_timestamps) model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    if (transcribe_status s = read_languages_kv(loader.gguf, model); s != TRANSCRIBE_OK) return s;
    // The tokenizer must be loaded before the chat pieces are looked up and before its ids and
    // size are copied into the hyperparameters.
    if (transcribe_status s = model.text_tokenizer.load(loader.gguf); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_optional_string_kv(loader.gguf, "tokenizer.chat_template", k_family, "",
                                                      model.chat_template);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = resolve_chat_tokens(model.text_tokenizer, model.chat); s != TRANSCRIBE_OK) return s;
    GraniteHParams& h = model.hparams;
    if (transcribe_status s = read_granite_hparams(loader.gguf, h); s != TRANSCRIBE_OK) return s;
    // Needs the checked hyperparameters, since it is computed from the window, the hop, the sample
    // rate and the decoder's positions.
    model.caps.max_audio_ms = granite_max_audio_ms(h);

    // These four fields come from the tokenizer, not from the model keys, so they are set after
    // read_granite_hparams. n_vocab is the number of pieces in the tokenizer, while dec_vocab_size
    // is the key that sizes the embedding. check_vocabulary gets the decoder shape and the
    // tokenizer together.
    h.bos_id = model.text_tokenizer.bos_id;
    h.eos_id = model.text_tokenizer.eos_id;
    h.pad_id = model.chat.pad;
    h.n_vocab = static_cast<int32_t>(model.text_tokenizer.tokens.size());
    if (transcribe_status s = audio_llm::check_vocabulary(decoder_shape(h), model.text_tokenizer, k_family,
                                                          {.no_eos = "%s: tokenizer has no eos_token_id"});
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = build_mel_frontend(loader, h, model.mel); s != TRANSCRIBE_OK) return s;

    // The embedding and output slots are passed by address because nothing is bound until the
    // first callback runs. The output slot may still be null after that, when the embeddings are
    // tied. The second callback folds batch norm and needs the bound tensors.
    return audio_llm::place_decoder_model(
        loader, params, k_family, model, decoder_shape(h), model.weights.dec_blocks,
        {&model.weights.token_embd, &model.weights.output},
        [&](ggml_context* ctx) { return build_granite_weights(ctx, h, model.weights); },
        [&] { return fuse_batch_norm(model); });
}

}  // namespace

// Frees what fuse_batch_norm created. The scale and shift tensors of the encoder blocks belong to
// this memory and must not be used afterwards. bn_ctx is null if the load ended before the
// folding.
GraniteModel::~GraniteModel() {
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    safe_buffer_free(bn_buffer);
}

void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    model.caps.translate = true;
    // Sets one bit and keeps any others already present, unlike the plain assignments above it.
    model.caps.features |= 0x8u;
}

// Reads everything first and then checks it in one place, because many rules compare values from
// different tables. The tokenizer-derived fields are left for load_model to set.
transcribe_status read_granite_hparams(const gguf_context* gguf, GraniteHParams& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (transcribe_status s = read_optional_string_kv(gguf, "stt.variant", k_family, "", h.variant);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The layer count has no tight limit here because build_granite_weights compares it with the
    // blocks present in the file. The two position keys share the limit for table rows.
    const std::vector<Key> encoder = {
        u32("stt.granite.encoder.n_layers", &H::enc_n_layers),
        u32("stt.granite.encoder.hidden", &H::enc_hidden, k_width),
        u32("stt.granite.encoder.n_heads", &H::enc_n_heads, k_heads),
        u32("stt.granite.encoder.head_dim", &H::enc_head_dim, k_width),
        u32("stt.granite.encoder.input_dim", &H::enc_input_dim, k_width),
        u32("stt.granite.encoder.output_dim", &H::enc_output_dim, k_width),
        u32("stt.granite.encoder.feedforward_mult", &H::enc_feedforward_mult, k_width),
        u32("stt.granite.encoder.conv_kernel_size", &H::enc_conv_kernel_size, uint32_t(limits::max_kernel_size)),
        u32("stt.granite.encoder.conv_expansion", &H::enc_conv_expansion, k_width),
        u32("stt.granite.encoder.max_pos_emb", &H::enc_max_pos_emb, k_positions),
        u32("stt.granite.encoder.context_size", &H::enc_context_size, k_positions),
    };
    if (transcribe_status s = read_keys(gguf, encoder, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_cat_hidden_layers(gguf, h); s != TRANSCRIBE_OK) return s;
    // Also holds the first decoder keys. encoder_hidden_size needs no width limit of its own,
    // since check_hparams requires it to equal a value computed from the encoder width.
    const std::vector<Key> projector = {
        u32("stt.granite.projector.n_layers", &H::prj_n_layers),
        u32("stt.granite.projector.hidden", &H::prj_hidden, k_width),
        u32("stt.granite.projector.intermediate", &H::prj_intermediate, k_width),
        u32("stt.granite.projector.n_heads", &H::prj_n_heads, k_heads),
        u32("stt.granite.projector.encoder_hidden_size", &H::prj_encoder_hidden_size),
        u32("stt.granite.projector.cross_attn_frequency", &H::prj_cross_attn_frequency),
        text("stt.granite.projector.hidden_act", &H::prj_hidden_act),
        f32("stt.granite.projector.layer_norm_eps", &H::prj_layer_norm_eps),
        u32("stt.granite.projector.max_pos_emb", &H::prj_max_pos_emb),
        text("stt.granite.projector.position_embedding_type", &H::prj_position_embedding_type),
        u32("stt.granite.decoder.n_layers", &H::dec_n_layers),
        u32("stt.granite.decoder.hidden_size", &H::dec_hidden_size, k_width),
        u32("stt.granite.decoder.intermediate_size", &H::dec_intermediate_size, k_width),
        u32("stt.granite.decoder.n_heads", &H::dec_n_heads, k_heads),
        u32("stt.granite.decoder.n_kv_heads", &H::dec_n_kv_heads, k_heads),
        u32("stt.granite.decoder.head_dim", &H::dec_head_dim, k_width),
        text("stt.granite.decoder.hidden_act", &H::dec_hidden_act),
        f32("stt.granite.decoder.rms_norm_eps", &H::dec_rms_norm_eps),
        f32("stt.granite.decoder.rope_theta", &H::dec_rope_theta),
        u32("stt.granite.decoder.max_position_embeddings", &H::dec_max_position_embeddings, k_positions),
    };
    if (transcribe_status s = read_keys(gguf, projector, h); s != TRANSCRIBE_OK) return s;
    // When absent, the embeddings count as not tied, and the file must then contain a separate
    // output matrix.
    if (transcribe_status s = read_optional_bool_kv(gguf, "stt.granite.decoder.tie_word_embeddings", k_family, false,
                                                    h.dec_tie_word_embeddings);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Every key in this table is required, including the four multipliers, for which no default of
    // 1 is assumed.
    const std::vector<Key> rest = {
        u32("stt.granite.decoder.vocab_size", &H::dec_vocab_size, uint32_t(limits::max_vocab)),
        f32("stt.granite.decoder.embedding_multiplier", &H::dec_embedding_multiplier),
        f32("stt.granite.decoder.logits_scaling", &H::dec_logits_scaling),
        f32("stt.granite.decoder.attention_multiplier", &H::dec_attention_multiplier),
        f32("stt.granite.decoder.residual_multiplier", &H::dec_residual_multiplier),
        u32("stt.granite.audio_token_id", &H::audio_token_id),
        u32("stt.granite.downsample_rate", &H::downsample_rate, k_positions),
        u32("stt.granite.window_size", &H::window_size, k_positions),
        text("stt.frontend.type", &H::fe_type),
        u32("stt.frontend.num_mels", &H::fe_num_mels, uint32_t(limits::max_num_mels)),
        u32("stt.frontend.sample_rate", &H::fe_sample_rate, uint32_t(limits::max_sample_rate)),
        u32("stt.frontend.n_fft", &H::fe_n_fft, uint32_t(limits::max_fft_length)),
        u32("stt.frontend.win_length", &H::fe_win_length, uint32_t(limits::max_fft_length)),
        u32("stt.frontend.hop_length", &H::fe_hop_length, uint32_t(limits::max_fft_length)),
        text("stt.frontend.window", &H::fe_window),
        text("stt.frontend.normalize", &H::fe_normalize),
        f32("stt.frontend.dither", &H::fe_dither),
        f32("stt.frontend.pre_emphasis", &H::fe_pre_emphasis),
        f32("stt.frontend.f_min", &H::fe_f_min),
        f32("stt.frontend.f_max", &H::fe_f_max),
    };
    if (transcribe_status s = read_keys(gguf, rest, h); s != TRANSCRIBE_OK) return s;
    // The last three keys are optional. Their defaults are filled in before check_hparams runs, so
    // a file without mel_norm is treated as "htk" and accepted.
    if (transcribe_status s = read_optional_string_kv(gguf, "stt.frontend.pad_mode", k_family, "reflect", h.fe_pad_mode);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_optional_string_kv(gguf, "stt.frontend.mel_norm", k_family, "htk", h.fe_mel_norm);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_optional_bool_kv(gguf, "stt.frontend.center", k_family, true, h.fe_center);
        s != TRANSCRIBE_OK) {
        return s;
    }
    return check_hparams(h);
}

// Fills w with pointers to tensors that ctx already holds; no data is read here. The order is
// stem, block counts, encoder, projector, decoder, and the first tensor that does not fit ends it,
// leaving w partly bound.
transcribe_status build_granite_weights(ggml_context* ctx, const GraniteHParams& h, GraniteWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const std::vector<ggml_type>& M = weights::matrix_types();
    const int64_t E = h.enc_hidden, O = h.enc_output_dim, Q = h.prj_hidden, Hd = h.dec_hidden_size;
    if (transcribe_status s = bind_encoder_stem(ctx, h.enc_input_dim, E, O, k_family, w); s != TRANSCRIBE_OK) return s;
    // Counts come from keys; the file must hold that many blocks before
    // anything is sized from them.
    if (transcribe_status s = weights::check_block_counts(
            ctx,
            {{"stt.granite.encoder.n_layers", h.enc_n_layers, "enc.blocks.", ".norm_ff1.weight"},
             {"stt.granite.projector.n_layers", h.prj_n_layers, "proj.qformer.blocks.", ".self_attn.q.weight"},
             {"stt.granite.decoder.n_layers", h.dec_n_layers, "dec.blocks.", ".norm_attn.weight"}},
            k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s =
            bind_encoder_blocks(ctx, h.enc_n_layers, encoder_layer_shape(h), false, k_family, w.enc_blocks);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // proj.query holds three rows of width Q, the reason check_hparams wants a multiple of 3
    // tokens per window. proj.linear then maps the projector width to the decoder width.
    if (transcribe_status s = bind(ctx, {
                                            {&w.proj_query, "proj.query", &M, {Q, 3, 1}},
                                            {&w.proj_linear_w, "proj.linear.weight", &M, {Q, Hd}},
                                            {&w.proj_linear_b, "proj.linear.bias", &k_f32, {Hd}},
                                            {&w.qformer_final_norm_w, "proj.qformer.final_norm.weight", &k_f32, {Q}},
                                            {&w.qformer_final_norm_b, "proj.qformer.final_norm.bias", &k_f32, {Q}},
                                        });
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = weights::bind_blocks(
            w.proj_blocks, h.prj_n_layers, [&](int i, GraniteProjBlock& b) { return bind_proj_block(ctx, i, h, b); });
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = bind(ctx, {{&w.token_embd, "dec.token_embd.weight", &M, {Hd, h.dec_vocab_size}}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    audio_llm::LayerNames layers;
    layers.gate_up_mismatch = "granite: ffn gate/up dtype mismatch at dec layer %d";
    if (transcribe_status s = audio_llm::bind_decoder_layers(ctx, decoder_shape(h), layers, w.dec_blocks, k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = bind(ctx, {{&w.output_norm, "dec.output_norm.weight", &k_f32, {Hd}}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Set explicitly so that tied embeddings leave a definite null. In that case token_embd, which
    // has the same shape, serves as the output matrix as well.
    w.output = nullptr;
    if (h.dec_tie_word_embeddings) return TRANSCRIBE_OK;
    return bind(ctx, {{&w.output, "dec.output.weight", &M, {Hd, h.dec_vocab_size}}});
}

int32_t granite_queries_per_window(const GraniteHParams& h) {
    // Rounds down, and gives 0 for a rate of zero or less instead of dividing by it. check_hparams
    // relies on that 0 to refuse the file.
    return h.downsample_rate > 0 ? h.window_size / h.downsample_rate : 0;
}

// Longest audio whose tokens fit the decoder's positions. Take window 15, downsample 5, hop 160,
// rate 16000, positions 4096 and 96 reserved: q is 3, 4000 / 3 gives 1333 whole windows, and 15 *
// 160 * 1333 * 2000 / 16000 is 399900 ms, or 300 ms per window.
int64_t max_audio_ms_for(int32_t window, int32_t downsample, int32_t hop, int32_t sample_rate, int32_t positions,
                         int64_t reserved) {
    if (window <= 0) return 0;
    // Tokens per window when no downsample rate is given: one for each of the three query rows.
    uint64_t q = 3;
    if (downsample > 0) {
        // Without this return q would become 0 and the division below would fail.
        if (window < downsample) return 0;
        q = uint64_t(window / downsample);
    }
    // positions must exceed reserved before the subtraction, because a negative difference would
    // turn into a huge unsigned number of windows.
    if (hop <= 0 || sample_rate <= 0 || positions <= reserved) return 0;
    const uint64_t windows = uint64_t(positions - reserved) / q;
    // 2000 is 1000 ms per second times the two mel frames in one encoder frame. Dividing last
    // keeps the rounding to a single step at the end.
    return static_cast<int64_t>(uint64_t(window) * uint64_t(hop) * windows * 2000u / uint64_t(sample_rate));
}

// Part of the decoder's positions is set aside through k_reserved_positions, so the limit counts
// just what is left for audio tokens.
int64_t granite_max_audio_ms(const GraniteHParams& h) {
    return max_audio_ms_for(h.window_size, h.downsample_rate, h.fe_hop_length, h.fe_sample_rate,
                            h.dec_max_position_embeddings, k_reserved_positions);
}

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    // load_model is passed in as the step that fills the GraniteModel, so the work specific to
    // this family stays in that function.
    return load_family_model<GraniteModel>(arch, loader, params, out, load_model);
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return audio_llm::init_session<GraniteSession, GraniteModel>(arch, model, params, false, 0, out);
}

}  // namespace transcribe::granite
