/*
 * Loads a speech model from a GGUF file and opens sessions on it. load hands load_model to the
 * shared family loader; load_model reads and checks the hyperparameters, checks the tokenizer
 * against them, builds the mel front end, places and binds the weights, and folds the batch norm
 * last. That order is needed: tensor shapes are computed from hyperparameters that must already
 * have passed check_hparams, and the folding works on bound weights and on the chosen back ends. A
 * step that fails ends the load with its status. The run-time entry point, run, later relies on
 * the relations between sizes that are enforced here.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "core/audio_llm/keys.h"
#include "core/checks.h"
#include "core/env.h"
#include "core/family.h"
#include "core/limits.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "models/granite_nar/granite_nar.h"

namespace transcribe::granite_nar {

// The entry points the engine reaches this family through: load, init_context and run; the other
// slots stay null. The name in this table differs from k_family, which is the label given to the
// readers and checks for their messages.
const Arch arch = {"granite_speech_nar", load,    init_context, run,     nullptr, nullptr,
                   nullptr,              nullptr, nullptr,      nullptr, nullptr, nullptr};

namespace {

constexpr const char* k_family = "granite_nar";
// Ceilings for numbers read from the file, cast once to the unsigned type that the key rows hold.
// They bound single values only; relations between values are left to check_hparams.
constexpr uint32_t k_width = uint32_t(limits::max_model_width);
constexpr uint32_t k_heads = uint32_t(limits::max_heads);
constexpr uint32_t k_fft = uint32_t(limits::max_fft_length);
// Table rows of the relative positions and text-model positions.
constexpr uint32_t k_positions = 1u << 20;
// Layer counts: well above any real model, low enough that nothing sized
// from them overflows.
constexpr uint32_t k_layers = 4096;

// Used for norm weights and biases. The tensor rows hold a pointer to such a list, not a copy, so
// the lists live at namespace scope and outlast each bind call.
const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};
// The learned query and window positions.
const std::vector<ggml_type> k_t3 = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};

using H = GraniteNarHParams;
using Row = U32Row<H>;

// A row holds the key, the member to fill and the bound passed along with it. To read another
// integer key, add a row at the call site; the group stops the load if its reader reports a
// failure.
transcribe_status read_u32s(const gguf_context* gguf, const std::vector<Row>& rows, H& h) {
    return read_u32_rows(gguf, rows.data(), rows.size(), k_family, h);
}

// Works through the rows in order and stops at the first failure. Fields of earlier rows are
// already written by then, so h is only partly filled after an error and must not be used.
transcribe_status read_f32s(const gguf_context* gguf, const std::vector<std::pair<const char*, float H::*>>& rows,
                            H& h) {
    for (const auto& [key, field] : rows) {
        if (transcribe_status s = read_required_f32_kv(gguf, key, k_family, h.*field); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

// These flags are optional, with true as the fallback, so a file written without the key loads
// with the flag on. Only a reader failure stops the load.
transcribe_status read_bools(const gguf_context* gguf, const std::vector<std::pair<const char*, bool H::*>>& rows,
                             H& h) {
    for (const auto& [key, field] : rows) {
        if (transcribe_status s = read_optional_bool_kv(gguf, key, k_family, true, h.*field); s != TRANSCRIBE_OK) {
            return s;
        }
    }
    return TRANSCRIBE_OK;
}

// Like read_f32s, but for text values: each key is required, and the first failure returns with
// the earlier fields already set.
transcribe_status read_strings(const gguf_context* gguf,
                               const std::vector<std::pair<const char*, std::string H::*>>& rows, H& h) {
    for (const auto& [key, field] : rows) {
        if (transcribe_status s = read_required_string_kv(gguf, key, k_family, h.*field); s != TRANSCRIBE_OK) {
            return s;
        }
    }
    return TRANSCRIBE_OK;
}

transcribe_status read_layer_indices(const gguf_context* gguf, H& h) {
    const char* key = "stt.granite_nar.encoder.layer_indices";
    // The length is checked before the entries are read, so an oversized list is refused before
    // anything is copied out of it.
    if (transcribe_status s = check_array_length_kv(gguf, key, k_family, limits::max_list_entries);
        s != TRANSCRIBE_OK) {
        return s;
    }
    std::vector<int32_t> entries;
    switch (read_int32_array_kv(gguf, key, entries)) {
        case KV_ABSENT:
            // An absent list means one entry, -1, which captured_layer turns into the last encoder
            // layer: with 16 layers, 16 - 1 = 15. check_hparams then accepts the file only if
            // num_encoder_layers is 1.
            h.enc_layer_indices = {-1};
            return TRANSCRIBE_OK;
        case KV_WRONG_TYPE:
            return refuse_load("%s: encoder.layer_indices wrong type", k_family);
        default:
            h.enc_layer_indices = std::move(entries);
            return TRANSCRIBE_OK;
    }
}

transcribe_status read_ctc_chars(const gguf_context* gguf, H& h) {
    const char* key = "stt.granite_nar.ctc_chars";
    if (transcribe_status s = check_array_length_kv(gguf, key, k_family, limits::max_vocab); s != TRANSCRIBE_OK) {
        return s;
    }
    // Cleared first because an absent key is no error here: only a wrong type is refused, and a
    // file without the key must end up with an empty list, not with entries left from an earlier
    // read.
    h.ctc_chars.clear();
    if (read_string_array_kv(gguf, key, h.ctc_chars) == KV_WRONG_TYPE) {
        return refuse_load("%s: ctc_chars wrong type", k_family);
    }
    return TRANSCRIBE_OK;
}

// The file's own checks, then the shapes the graphs divide by or index with:
// each would otherwise stop the process inside the tensor library.
transcribe_status check_hparams(const H& h) {
    // The list says which encoder layers are captured and the count sizes the layer projector's
    // input, so the two must agree. A negative count is raised to 0 before the cast, since it
    // would otherwise become a huge size_t. A count of 0 with an empty list passes here and is
    // refused by the positive-size check below.
    if (size_t(std::max(h.prj_num_encoder_layers, 0)) != h.enc_layer_indices.size()) {
        return refuse_load("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", k_family,
                           h.prj_num_encoder_layers, h.enc_layer_indices.size());
    }
    // Projector output rows enter the text model as embeddings beside the token rows, so both need
    // the same width.
    if (h.dec_hidden != h.prj_llm_dim) {
        return refuse_load("%s: dec_hidden (%d) != prj_llm_dim (%d)", k_family, h.dec_hidden, h.prj_llm_dim);
    }
    // Sizes for which zero makes no sense. enc_bpe_output_dim is left out on purpose of the list's
    // rule: zero is accepted there and means that no BPE head is bound. prj_downsample_rate is
    // tested on its own further down, together with the block size it divides.
    const int32_t sizes[] = {h.enc_n_layers,      h.enc_hidden,           h.enc_n_heads,        h.enc_head_dim,
                             h.enc_input_dim,     h.enc_output_dim,       h.enc_feedforward_mult,
                             h.enc_conv_kernel_size, h.enc_conv_expansion, h.enc_max_pos_emb,   h.enc_context_size,
                             h.prj_n_layers,      h.prj_hidden,           h.prj_mlp_ratio,      h.prj_n_heads,
                             h.prj_encoder_dim,   h.prj_num_encoder_layers, h.prj_block_size,   h.prj_llm_dim,
                             h.dec_n_layers,      h.dec_hidden,           h.dec_intermediate,   h.dec_n_heads,
                             h.dec_n_kv_heads,    h.dec_head_dim,         h.dec_vocab_size,
                             h.dec_max_position_embeddings};
    // Has to come before the remainders below, because a prj_n_heads of 0 would make the first of
    // them a division by zero.
    if (std::any_of(std::begin(sizes), std::end(sizes), [](int32_t v) { return v <= 0; })) {
        return refuse_load("%s: layer counts, widths, head counts and block sizes must be positive", k_family);
    }
    // The encoder attends within blocks of context_size frames, and encode builds its distance
    // table from these two numbers. Equal values pass.
    if (h.enc_context_size > h.enc_max_pos_emb) {
        return refuse_load("%s: context_size (%d) > max_pos_emb (%d)", k_family, h.enc_context_size,
                           h.enc_max_pos_emb);
    }
    // The projector's width is split evenly among its heads: 1024 over 16 gives 64 each, while
    // 1000 over 16 leaves 8 over and is refused.
    if (h.prj_hidden % h.prj_n_heads != 0) {
        return refuse_load("%s: projector hidden (%d) not divisible by n_heads (%d)", k_family, h.prj_hidden,
                           h.prj_n_heads);
    }
    // The test for less than 1 stands first so that the remainder is not taken by zero. The
    // quotient is the number of learned queries per block in build_granite_nar_weights: a block of
    // 15 at rate 5 gives 3, and rate 4 is refused.
    if (h.prj_downsample_rate < 1 || h.prj_block_size % h.prj_downsample_rate != 0) {
        return refuse_load("%s: projector downsample_rate (%d) must be at least 1 and divide block_size (%d)",
                           k_family, h.prj_downsample_rate, h.prj_block_size);
    }
    // captured_layer does no range check, so its result is checked here before a graph looks for
    // that layer. With 16 layers, entries from -16 to 16 pass; 17 maps to 16 and -17 maps to -1,
    // and both are refused.
    for (int32_t entry : h.enc_layer_indices) {
        const int32_t layer = captured_layer(entry, h.enc_n_layers);
        if (layer < 0 || layer >= h.enc_n_layers) {
            return refuse_load("%s: encoder.layer_indices entry %d names no layer of %d", k_family, entry,
                               h.enc_n_layers);
        }
    }
    // The features captured in the encoder are the projector's input, and the projector's
    // per-layer norms are bound at encoder_dim, so the widths have to match.
    if (h.prj_encoder_dim != h.enc_hidden) {
        return refuse_load("%s: projector encoder_dim (%d) != encoder hidden (%d)", k_family, h.prj_encoder_dim,
                           h.enc_hidden);
    }
    // The text model's own shape rules live in shared code. This family passes its key name for
    // the norm epsilon and its own wording for head counts that do not divide.
    if (transcribe_status s = audio_llm::check_decoder(
            decoder_shape(h), k_family, "stt.granite_nar.text.rms_norm_eps",
            {.indivisible = "%s: text n_heads (%d) not divisible by n_kv_heads (%d)"});
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Two mel frames are stacked into one encoder input row, so 80 mels need an input_dim of 160.
    // The product is formed in 64 bits and cannot overflow. As input_dim is already known to be
    // positive, this also refuses a num_mels of zero or less.
    if (int64_t(h.enc_input_dim) != 2 * int64_t(h.fe_num_mels)) {
        return refuse_load("%s: encoder input_dim (%d) != 2 * frontend num_mels (%d)", k_family, h.enc_input_dim,
                           h.fe_num_mels);
    }
    // An odd kernel has a middle element, so equal padding on both sides keeps the number of
    // frames: 15 takes 7 on the left and 7 on the right. An even one cannot be centred this way.
    if (h.enc_conv_kernel_size % 2 == 0) {
        return refuse_load("%s: encoder conv_kernel_size (%d) must be odd", k_family, h.enc_conv_kernel_size);
    }
    // Hypothesis ids go straight into the text model's embedding rows.
    const int64_t ids = int64_t(h.enc_bpe_output_dim) - (h.enc_bpe_blank_id == 0 ? 1 : 0);
    // compute_bpe_ctc_initial_hypothesis lowers each id by one when the blank is class 0. A head
    // of 1001 classes then gives ids 0 to 999 and fits a vocabulary of 1000. With the blank
    // elsewhere nothing is shifted, and the same head is refused.
    if (ids > h.dec_vocab_size) {
        return refuse_load("%s: encoder bpe_output_dim (%d) gives ids beyond the text vocabulary (%d)", k_family,
                           h.enc_bpe_output_dim, h.dec_vocab_size);
    }
    return checks::all(k_family,
                       {
                           checks::hop("stt.frontend.hop_length", h.fe_hop_length, "stt.frontend.win_length",
                                       h.fe_win_length),
                           checks::epsilon("stt.granite_nar.projector.layernorm_eps", h.prj_layernorm_eps),
                       });
}

using weights::TensorRow;

transcribe_status bind(ggml_context* ctx, const std::vector<TensorRow>& rows) {
    return weights::bind_tensors(ctx, rows, k_family);
}

// Joins a tensor name around a block number: "prj.blocks.", 3 and "." give "prj.blocks.3.".
std::string indexed(const char* prefix, size_t i, const char* suffix) {
    return std::string(prefix) + std::to_string(i) + suffix;
}

// Binds one projector block. A row gives the pointer to fill, the tensor name, the accepted types
// and the shape. Shapes are in ggml order, input width first: ffn_fc1 is {Q, R} and maps Q values
// to R, so its bias has R entries, and ffn_fc2 maps them back to Q.
transcribe_status bind_proj_block(ggml_context* ctx, size_t i, const H& h, GraniteNarProjBlock& b) {
    const std::vector<ggml_type>& M = weights::matrix_types();
    // The feed-forward width, for example 1024 * 2 = 2048. Q is already 64 bits wide, so the
    // product is not formed in 32 bits.
    const int64_t Q = h.prj_hidden, R = Q * h.prj_mlp_ratio;
    const std::string p = indexed("prj.blocks.", i, ".");
    return bind(ctx, {
                         {&b.norm_attn_w, p + "norm_attn.weight", &k_f32, {Q}},
                         {&b.norm_attn_b, p + "norm_attn.bias", &k_f32, {Q}},
                         {&b.q_w, p + "cross_attn_q.weight", &M, {Q, Q}},
                         {&b.k_w, p + "cross_attn_k.weight", &M, {Q, Q}},
                         {&b.v_w, p + "cross_attn_v.weight", &M, {Q, Q}},
                         {&b.o_w, p + "cross_attn_o.weight", &M, {Q, Q}},
                         {&b.q_b, p + "cross_attn_q.bias", &k_f32, {Q}},
                         {&b.k_b, p + "cross_attn_k.bias", &k_f32, {Q}},
                         {&b.v_b, p + "cross_attn_v.bias", &k_f32, {Q}},
                         {&b.o_b, p + "cross_attn_o.bias", &k_f32, {Q}},
                         {&b.norm_ffn_w, p + "norm_ffn.weight", &k_f32, {Q}},
                         {&b.norm_ffn_b, p + "norm_ffn.bias", &k_f32, {Q}},
                         {&b.fc1_w, p + "ffn_fc1.weight", &M, {Q, R}},
                         {&b.fc1_b, p + "ffn_fc1.bias", &k_f32, {R}},
                         {&b.fc2_w, p + "ffn_fc2.weight", &M, {R, Q}},
                         {&b.fc2_b, p + "ffn_fc2.bias", &k_f32, {Q}},
                     });
}

// The mel front end: the keys' sizes, no pre-emphasis, 0 Hz to half the
// sample rate, with the file's filter bank and window when it has them.
transcribe_status build_mel_frontend(const Loader& loader, const H& h, std::unique_ptr<MelFrontend>& out) {
    MelConfig c;
    c.sample_rate = h.fe_sample_rate;
    c.num_mels = h.fe_num_mels;
    c.n_fft = h.fe_n_fft;
    c.win_length = h.fe_win_length;
    c.hop_length = h.fe_hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    // Half the sample rate is the highest frequency the samples can carry: 8000 Hz at 16000 Hz.
    c.f_max = float(h.fe_sample_rate) * 0.5f;
    c.pad_mode = h.fe_pad_mode;
    c.window = h.fe_window;
    c.normalize = h.fe_normalize;
    return audio_llm::install_mel(loader, c, k_family, out);
}

// Batch norm folded into one scale and shift per channel on the CPU back end.
transcribe_status fuse_batch_norm(GraniteNarModel& model) {
    // The convolution module works on hidden * expansion channels, for example 1024 * 2 = 2048,
    // widened to 64 bits before multiplying. The last entry of the plan is taken as the CPU back
    // end, so the plan must not be empty. The context and buffer made here are stored in the
    // model, whose destructor releases them.
    return granite::fuse_encoder_batch_norm(model.weights,
                                            int64_t(model.hparams.enc_hidden) * model.hparams.enc_conv_expansion,
                                            model.plan.backends.back(), k_family, &model.bn_ctx, &model.bn_buffer);
}

transcribe_status load_model(Loader& loader, const transcribe_model_load_params* params, GraniteNarModel& model) {
    // A file that names no variant gets the family's default one.
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    // The family's values go in first and the file's keys after them, so a key can replace what
    // was set here; that is why translate is cleared again further down.
    apply_family_invariants(model);
    if (transcribe_status s = read_family_keys(loader, model); s != TRANSCRIBE_OK) return s;
    // Whatever the file says, this family neither translates nor times words.
    model.caps.translate = false;
    GraniteNarHParams& h = model.hparams;
    // This call ends with check_hparams, so the steps after it can divide by, multiply and index
    // with these sizes.
    if (transcribe_status s = read_granite_nar_hparams(loader.gguf, h); s != TRANSCRIBE_OK) return s;

    // The tokenizer's ids replace those just read from the text.bos_id and text.eos_id keys. run
    // fills the insertion slots with eos_id and drops the same id when reading the result, so both
    // uses follow the tokenizer. pad_id keeps the value of its key.
    h.bos_id = model.text_tokenizer.bos_id;
    h.eos_id = model.text_tokenizer.eos_id;
    // The argmax over dec_vocab_size columns yields ids that the tokenizer must decode, so the two
    // sizes are compared before any weights are placed. An end token is needed too, since without
    // it the slots would have no fill value.
    if (transcribe_status s = audio_llm::check_vocabulary(
            decoder_shape(h), model.text_tokenizer, k_family,
            {"%s: tokenizer vocab (%d) != dec_vocab_size (%d)", "%s: tokenizer has no eos_token_id", true});
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Derived from the checked sizes after the file's keys were read, so the computed limit is the
    // one that stands.
    model.caps.max_audio_ms = granite_nar_max_audio_ms(h);
    if (transcribe_status s = build_mel_frontend(loader, h, model.mel); s != TRANSCRIBE_OK) return s;

    // The callback binds the tensors of the context it is given. It captures h and model by
    // reference, so model must stay where it is while the weights are placed.
    if (transcribe_status s =
            audio_llm::place_model_weights(loader, params, k_family, model, [&](ggml_context* ctx) {
                return build_granite_nar_weights(ctx, h, model.weights);
            });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Comes last because it needs the encoder weights bound by the step above and the back ends
    // held in model.plan.
    return fuse_batch_norm(model);
}

}  // namespace

GraniteNarModel::~GraniteNarModel() {
    // A load that stops before the batch norm is folded leaves no context to free, so the
    // destructor has to cope with a model that is only partly built.
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    safe_buffer_free(bn_buffer);
}

// The checks on the hyperparameters, the vocabulary check, the layer binding and decoder_of all
// take their shape from here, so a change in the mapping reaches all of them together.
audio_llm::DecoderShape decoder_shape(const GraniteNarHParams& h) { return audio_llm::decoder_shape_of(h); }

audio_llm::Decoder decoder_of(const GraniteNarWeights& w, const GraniteNarHParams& h) {
    // token_embd is passed twice because the same table serves as input embedding and as output
    // matrix; build_granite_nar_weights binds no separate output matrix for the text model.
    return audio_llm::describe_decoder(decoder_shape(h), w.token_embd, w.output_norm, w.token_embd, w.dec_blocks,
                                       false);
}

void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = false;
    // Or-ed in rather than assigned, so feature bits that are already set survive.
    model.caps.features |= 0x8u;
}

// Turns a list entry into a layer number counted from 0. Positive entries count from 1, negative
// ones from the end, and 0 gives the first layer: with 16 layers, 4 gives 3, -1 gives 15, and both
// 0 and 1 give 0. The result can lie outside the model, which check_hparams tests for.
int32_t captured_layer(int32_t entry, int32_t n_layers) {
    if (entry > 0) return entry - 1;
    if (entry < 0) return n_layers + entry;  // n_layers >= 0, so no overflow
    return 0;
}

// Reads the keys in groups and returns at the first failure, so the order of the groups decides
// which problem is reported when a file has several. h is complete only when the result is
// TRANSCRIBE_OK.
transcribe_status read_granite_nar_hparams(const gguf_context* gguf, GraniteNarHParams& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (transcribe_status s = read_u32s(gguf,
                                        {
                                            {"stt.granite_nar.encoder.n_layers", &H::enc_n_layers, k_layers},
                                            {"stt.granite_nar.encoder.hidden", &H::enc_hidden, k_width},
                                            {"stt.granite_nar.encoder.n_heads", &H::enc_n_heads, k_heads},
                                            {"stt.granite_nar.encoder.head_dim", &H::enc_head_dim, k_width},
                                            {"stt.granite_nar.encoder.input_dim", &H::enc_input_dim, k_width},
                                            {"stt.granite_nar.encoder.output_dim", &H::enc_output_dim, k_width},
                                            {"stt.granite_nar.encoder.bpe_output_dim", &H::enc_bpe_output_dim,
                                             uint32_t(limits::max_vocab)},
                                            {"stt.granite_nar.encoder.bpe_pool_window", &H::enc_bpe_pool_window,
                                             k_positions},
                                        },
                                        h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // An absent or mistyped blank id is logged and taken as 0.
    if (read_bounded_u32_kv(gguf, "stt.granite_nar.encoder.bpe_blank_id", k_family, uint32_t(limits::max_vocab),
                            h.enc_bpe_blank_id) != TRANSCRIBE_OK) {
        // The fallback decides more than which class is skipped: with the blank at 0, the ids of
        // the hypothesis are also shifted down by one.
        h.enc_bpe_blank_id = 0;
    }
    if (transcribe_status s =
            read_u32s(gguf,
                      {
                          {"stt.granite_nar.encoder.self_cond_layer", &H::enc_self_cond_layer, 0},
                          {"stt.granite_nar.encoder.feedforward_mult", &H::enc_feedforward_mult, k_width},
                          {"stt.granite_nar.encoder.conv_kernel_size", &H::enc_conv_kernel_size,
                           uint32_t(limits::max_kernel_size)},
                          {"stt.granite_nar.encoder.conv_expansion", &H::enc_conv_expansion, k_width},
                          {"stt.granite_nar.encoder.max_pos_emb", &H::enc_max_pos_emb, k_positions},
                          {"stt.granite_nar.encoder.context_size", &H::enc_context_size, k_positions},
                      },
                      h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The length of this list can be compared only after num_encoder_layers is read in the next
    // group, so that test waits for check_hparams.
    if (transcribe_status s = read_layer_indices(gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s =
            read_u32s(gguf,
                      {
                          {"stt.granite_nar.projector.n_layers", &H::prj_n_layers, k_layers},
                          {"stt.granite_nar.projector.hidden", &H::prj_hidden, k_width},
                          {"stt.granite_nar.projector.mlp_ratio", &H::prj_mlp_ratio, k_width},
                          {"stt.granite_nar.projector.n_heads", &H::prj_n_heads, k_heads},
                          {"stt.granite_nar.projector.encoder_dim", &H::prj_encoder_dim, k_width},
                          {"stt.granite_nar.projector.num_encoder_layers", &H::prj_num_encoder_layers, k_layers},
                          {"stt.granite_nar.projector.block_size", &H::prj_block_size, k_positions},
                          {"stt.granite_nar.projector.downsample_rate", &H::prj_downsample_rate, k_positions},
                          {"stt.granite_nar.projector.llm_dim", &H::prj_llm_dim, k_width},
                      },
                      h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_f32s(gguf, {{"stt.granite_nar.projector.layernorm_eps", &H::prj_layernorm_eps}}, h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_bools(gguf,
                                         {{"stt.granite_nar.projector.attn_bias", &H::prj_attn_bias},
                                          {"stt.granite_nar.projector.mlp_bias", &H::prj_mlp_bias},
                                          {"stt.granite_nar.scale_projected_embeddings",
                                           &H::scale_projected_embeddings}},
                                         h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // head_dim is a key of its own here and is not derived from hidden and n_heads.
    if (transcribe_status s = read_u32s(gguf,
                                        {
                                            {"stt.granite_nar.text.n_layers", &H::dec_n_layers, k_layers},
                                            {"stt.granite_nar.text.hidden", &H::dec_hidden, k_width},
                                            {"stt.granite_nar.text.intermediate", &H::dec_intermediate, k_width},
                                            {"stt.granite_nar.text.n_heads", &H::dec_n_heads, k_heads},
                                            {"stt.granite_nar.text.n_kv_heads", &H::dec_n_kv_heads, k_heads},
                                            {"stt.granite_nar.text.head_dim", &H::dec_head_dim, k_width},
                                        },
                                        h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_strings(gguf, {{"stt.granite_nar.text.hidden_act", &H::dec_hidden_act}}, h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_f32s(gguf,
                                        {{"stt.granite_nar.text.rms_norm_eps", &H::dec_rms_norm_eps},
                                         {"stt.granite_nar.text.rope_theta", &H::dec_rope_theta}},
                                        h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_u32s(gguf,
                                        {{"stt.granite_nar.text.max_position_embeddings",
                                          &H::dec_max_position_embeddings, k_positions}},
                                        h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s =
            read_bools(gguf, {{"stt.granite_nar.text.tie_word_embeddings", &H::dec_tie_word_embeddings}}, h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_u32s(
            gguf, {{"stt.granite_nar.text.vocab_size", &H::dec_vocab_size, uint32_t(limits::max_vocab)}}, h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // run multiplies the audio features by the inverse of embedding_multiplier when it is above
    // zero, so this value affects the audio path as well as the token rows.
    if (transcribe_status s = read_f32s(gguf,
                                        {{"stt.granite_nar.text.embedding_multiplier", &H::dec_embedding_multiplier},
                                         {"stt.granite_nar.text.logits_scaling", &H::dec_logits_scaling},
                                         {"stt.granite_nar.text.attention_multiplier", &H::dec_attention_multiplier},
                                         {"stt.granite_nar.text.residual_multiplier", &H::dec_residual_multiplier}},
                                        h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // These keys are required even though load_model later replaces bos_id and eos_id with the
    // tokenizer's values.
    if (transcribe_status s = read_u32s(gguf,
                                        {
                                            {"stt.granite_nar.text.bos_id", &H::bos_id, 0},
                                            {"stt.granite_nar.text.eos_id", &H::eos_id, 0},
                                            {"stt.granite_nar.text.pad_id", &H::pad_id, 0},
                                        },
                                        h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_strings(gguf, {{"stt.frontend.type", &H::fe_type}}, h); s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_u32s(gguf,
                                        {
                                            {"stt.frontend.sample_rate", &H::fe_sample_rate,
                                             uint32_t(limits::max_sample_rate)},
                                            {"stt.frontend.num_mels", &H::fe_num_mels, uint32_t(limits::max_num_mels)},
                                            {"stt.frontend.n_fft", &H::fe_n_fft, k_fft},
                                            {"stt.frontend.win_length", &H::fe_win_length, k_fft},
                                            {"stt.frontend.hop_length", &H::fe_hop_length, k_fft},
                                        },
                                        h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_strings(
            gguf, {{"stt.frontend.window", &H::fe_window}, {"stt.frontend.normalize", &H::fe_normalize}}, h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Files without this key get reflect padding, and those without mel_norm below get htk.
    if (transcribe_status s = read_optional_string_kv(gguf, "stt.frontend.pad_mode", k_family, "reflect", h.fe_pad_mode);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_optional_string_kv(gguf, "stt.frontend.mel_norm", k_family, "htk", h.fe_mel_norm);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_ctc_chars(gguf, h); s != TRANSCRIBE_OK) return s;
    // Runs after the last key, because its tests compare encoder, projector, text model and front
    // end values with each other.
    return check_hparams(h);
}

// Fills w with pointers to tensors of ctx, so ctx has to outlive the use of w. Names and shapes
// come from h, which should have passed check_hparams. On failure w is partly bound.
transcribe_status build_granite_nar_weights(ggml_context* ctx, const GraniteNarHParams& h, GraniteNarWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const std::vector<ggml_type>& M = weights::matrix_types();
    const int64_t E = h.enc_hidden, O = h.enc_output_dim, B = h.enc_bpe_output_dim;
    if (transcribe_status s = granite::bind_encoder_stem(ctx, h.enc_input_dim, E, O, k_family, w);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Reset before the test so that a model with a bpe_output_dim of 0 has null pointers for this
    // head. run then skips the first hypothesis and publishes empty text.
    w.ctc_bpe_w = w.ctc_bpe_b = nullptr;
    if (B > 0) {
        if (transcribe_status s = bind(ctx, {
                                                {&w.ctc_bpe_w, "enc.ctc_bpe.weight", &M, {E, B}},
                                                {&w.ctc_bpe_b, "enc.ctc_bpe.bias", &k_f32, {B}},
                                            });
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    // Counts come from keys; the file must hold that many blocks before
    // anything is sized from them.
    if (transcribe_status s = weights::check_block_counts(
            ctx,
            {{"stt.granite_nar.encoder.n_layers", h.enc_n_layers, "enc.blocks.", ".norm_ff1.weight"},
             {"stt.granite_nar.projector.n_layers", h.prj_n_layers, "prj.blocks.", ".norm_attn.weight"},
             {"stt.granite_nar.text.n_layers", h.dec_n_layers, "dec.blocks.", ".norm_attn.weight"}},
            k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s =
            granite::bind_encoder_blocks(ctx, h.enc_n_layers, granite::encoder_layer_shape(h), true, k_family,
                                         w.enc_blocks);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The n captured layers are joined along their width, so the layer projector takes G * n
    // inputs: 4 layers of 1024 give 4096. Both factors are 64-bit here.
    const int64_t Q = h.prj_hidden, G = h.prj_encoder_dim, n = h.prj_num_encoder_layers, Y = h.prj_llm_dim;
    // Learned queries per block: 15 frames at rate 5 give 3. check_hparams already demands a rate
    // of at least 1; the test here avoids a division by zero if the function is called with other
    // values.
    const int64_t S = h.prj_block_size, nq = h.prj_downsample_rate > 0 ? S / h.prj_downsample_rate : 0;
    if (transcribe_status s = bind(ctx, {
                                            {&w.layer_projector_w, "prj.layer_projector.weight", &M, {G * n, Q}},
                                            {&w.layer_projector_b, "prj.layer_projector.bias", &k_f32, {Q}},
                                            {&w.out_norm_w, "prj.out_norm.weight", &k_f32, {Q}},
                                            {&w.out_norm_b, "prj.out_norm.bias", &k_f32, {Q}},
                                            {&w.out_linear_w, "prj.out_linear.weight", &M, {Q, Y}},
                                            {&w.out_linear_b, "prj.out_linear.bias", &k_f32, {Y}},
                                            {&w.query, "prj.query", &k_t3, {Q, nq, 1}},
                                            {&w.window_positions, "prj.window_positions", &k_t3, {Q, S, 1}},
                                        });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Sized in full before the loop, because bind receives the addresses of single elements and a
    // vector that grew would move them. The nulls also remove pointers from an earlier call.
    w.layer_norm_w.assign(size_t(std::max<int64_t>(n, 0)), nullptr);
    w.layer_norm_b.assign(w.layer_norm_w.size(), nullptr);
    for (size_t i = 0; i < w.layer_norm_w.size(); ++i) {
        if (transcribe_status s = bind(ctx, {
                                                {&w.layer_norm_w[i], indexed("prj.layer_norms.", i, ".weight"), &k_f32, {G}},
                                                {&w.layer_norm_b[i], indexed("prj.layer_norms.", i, ".bias"), &k_f32, {G}},
                                            });
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    // Resized and emptied before binding for the same reason as the layer norms: bind_proj_block
    // writes through addresses inside each element.
    w.proj_blocks.assign(size_t(std::max(h.prj_n_layers, 0)), {});
    for (size_t i = 0; i < w.proj_blocks.size(); ++i) {
        if (transcribe_status s = bind_proj_block(ctx, i, h, w.proj_blocks[i]); s != TRANSCRIBE_OK) return s;
    }
    // In ggml order the first dimension is the row length, so this is one row of dec_hidden values
    // for each token id.
    if (transcribe_status s = bind(ctx, {{&w.token_embd, "dec.token_embd.weight", &M, {h.dec_hidden, h.dec_vocab_size}}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = audio_llm::bind_decoder_layers(ctx, decoder_shape(h), {}, w.dec_blocks, k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    return bind(ctx, {{&w.output_norm, "dec.output_norm.weight", &k_f32, {h.dec_hidden}}});
}

// Gives the limit published as caps.max_audio_ms. It rests on a fixed number of reserved
// positions, while the slots a run really needs depend on the transcript, so run still compares
// the real counts with the context.
int64_t granite_nar_max_audio_ms(const GraniteNarHParams& h) {
    return granite::max_audio_ms_for(h.prj_block_size, h.prj_downsample_rate, h.fe_hop_length, h.fe_sample_rate,
                                     h.dec_max_position_embeddings, k_reserved_positions);
}

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_family_model<GraniteNarModel>(arch, loader, params, out, load_model);
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    transcribe_session* made = nullptr;
    if (transcribe_status s = init_family_session<GraniteNarSession>(arch, model, params, &made); s != TRANSCRIBE_OK) {
        return s;
    }
    auto* session = static_cast<GraniteNarSession*>(made);
    // struct_size tells how much of the structure the caller filled. n_ctx is read only when at
    // least the first 20 bytes are covered; a shorter structure, or none, gives 0.
    session->n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
    // Comes after the session is made, so that the environment can change the flags it started
    // with.
    flash::apply_env_overrides(session->enc_use_flash, session->dec_use_flash);
    *out = session;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite_nar
