// The canary_qwen key contract and its checks, the weight tensors, the chat
// pieces and fixed prompt segments, the audio limit, the load-time weight
// transforms, load and sessions.
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/audio_llm/context.h"
#include "core/audio_llm/decoder.h"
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
#include "models/canary_qwen/canary_qwen.h"

namespace transcribe::canary_qwen {

// Loads a canary_qwen model from a GGUF file and opens sessions on it. load hands load_model to
// the shared loader. That reads and checks the hyperparameters, then the tokenizer ids and fixed
// prompt segments, then the mel front end, and last places the weights. Placement calls back
// twice: once to bind tensors by name and shape, and once to run the load-time transforms and the
// encoder check on the tensors they leave. The order matters, because later checks divide by, or
// index with, values that earlier ones have bounded. The model owns the tensors the transforms
// create and frees them in its destructor.
const Arch arch = {"canary_qwen", load,    init_context, run,     run_batch, nullptr,
                   nullptr,       nullptr, nullptr,      nullptr, nullptr,   nullptr};

namespace {

constexpr const char* k_family = "canary_qwen";
// Used only when the loader reports an empty variant.
constexpr const char* k_default_variant = "canary-qwen-2.5b";

// ---- keys ----

using U32Key = U32Row<CanaryQwenHParams>;

// Ties the shared row reader to this family's name, so that refusals from it carry the canary_qwen
// prefix.
transcribe_status read_u32_keys(const gguf_context* gguf, const U32Key* keys, size_t n, CanaryQwenHParams& h) {
    return read_u32_rows(gguf, keys, n, k_family, h);
}

transcribe_status read_encoder_keys(const gguf_context* gguf, CanaryQwenHParams& h) {
    // The full key names are built at run time, and the rows below keep only c_str() pointers into
    // them. The names array must therefore stay alive until read_u32_keys has returned.
    const std::string e = "stt.canary_qwen.encoder.";
    const std::string names[] = {e + "n_layers",           e + "d_model",           e + "n_heads",
                                 e + "d_ff",               e + "conv_kernel",       e + "subsampling_factor",
                                 e + "subsampling_channels", e + "pos_emb_max_len"};
    // The third column is the limit handed to the row reader. The subsampling factor gets 0 here
    // because its accepted value is settled in check_hparams, which takes 8 and nothing else.
    const U32Key keys[] = {
        {names[0].c_str(), &CanaryQwenHParams::enc_n_layers, k_max_encoder_layers},
        {names[1].c_str(), &CanaryQwenHParams::enc_d_model, limits::max_model_width},
        {names[2].c_str(), &CanaryQwenHParams::enc_n_heads, limits::max_heads},
        {names[3].c_str(), &CanaryQwenHParams::enc_d_ff, limits::max_model_width},
        {names[4].c_str(), &CanaryQwenHParams::enc_conv_kernel, limits::max_kernel_size},
        {names[5].c_str(), &CanaryQwenHParams::enc_subsampling_factor, 0},
        {names[6].c_str(), &CanaryQwenHParams::enc_subsampling_channels, limits::max_model_width},
        {names[7].c_str(), &CanaryQwenHParams::enc_pos_emb_max_len, 0},
    };
    return read_u32_keys(gguf, keys, std::size(keys), h);
}

// The projection width may be absent: its failure is logged, not fatal.
void read_perception_width(const gguf_context* gguf, CanaryQwenHParams& h) {
    if (read_required_u32_kv(gguf, "stt.canary_qwen.perception.output_dim", k_family, h.perception_output_dim) !=
        TRANSCRIBE_OK) {
        // Zero marks a width that could not be read. It cannot be resolved yet, since the
        // decoder's hidden size is read later; read_canary_qwen_hparams replaces it once that size
        // is known.
        h.perception_output_dim = 0;
    }
}

transcribe_status read_locator(const gguf_context* gguf, CanaryQwenHParams& h) {
    // Unlike the projection width, the locator has no fallback: missing and malformed both end the
    // load. Whether the id lies inside the vocabulary is tested later, in load_model, when the
    // vocabulary size is known.
    if (read_token_id_kv(gguf, "stt.canary_qwen.perception.audio_locator_id", h.audio_locator_id) != KV_OK) {
        return refuse_load("%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", k_family);
    }
    return TRANSCRIBE_OK;
}

transcribe_status read_decoder_keys(const gguf_context* gguf, CanaryQwenHParams& h) {
    // The sizes that audio_llm decoders share come from a common reader under this family's key
    // prefix; the rows after it add the two sizes read here. Both write into the same h.
    if (transcribe_status s =
            audio_llm::read_decoder_sizes(gguf, k_family, "stt.canary_qwen.decoder.", k_max_decoder_layers, h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Key keys[] = {
        {"stt.canary_qwen.decoder.max_position_embeddings", &CanaryQwenHParams::dec_max_position_embeddings,
         k_max_positions},
        {"stt.canary_qwen.decoder.vocab_size", &CanaryQwenHParams::dec_vocab_size,
         static_cast<uint32_t>(limits::max_vocab)},
    };
    if (transcribe_status s = read_u32_keys(gguf, keys, std::size(keys), h); s != TRANSCRIBE_OK) return s;
    // Each pair joins a key to the address of the field it fills, so one loop reads both floats.
    // Both are required, and the first failure ends the load.
    for (auto [key, field] : {std::pair{"stt.canary_qwen.decoder.rms_norm_eps", &h.dec_rms_norm_eps},
                              std::pair{"stt.canary_qwen.decoder.rope_theta", &h.dec_rope_theta}}) {
        if (transcribe_status s = read_required_f32_kv(gguf, key, k_family, *field); s != TRANSCRIBE_OK) return s;
    }
    // A file without this key counts as having tied embeddings.
    return read_optional_bool_kv(gguf, "stt.canary_qwen.decoder.tie_word_embeddings", k_family, true,
                                 h.dec_tie_word_embeddings);
}

transcribe_status read_frontend_keys(const gguf_context* gguf, CanaryQwenHParams& h) {
    // These five sizes go unchanged into the MelConfig that install_mel builds, so the features
    // follow the file and not built-in defaults.
    const U32Key sizes[] = {
        {"stt.frontend.sample_rate", &CanaryQwenHParams::sample_rate, limits::max_sample_rate},
        {"stt.frontend.num_mels", &CanaryQwenHParams::num_mels, limits::max_num_mels},
        {"stt.frontend.n_fft", &CanaryQwenHParams::n_fft, limits::max_fft_length},
        {"stt.frontend.win_length", &CanaryQwenHParams::win_length, limits::max_fft_length},
        {"stt.frontend.hop_length", &CanaryQwenHParams::hop_length, limits::max_fft_length},
    };
    if (transcribe_status s = read_u32_keys(gguf, sizes, std::size(sizes), h); s != TRANSCRIBE_OK) return s;
    for (auto [key, field] : {std::pair{"stt.frontend.pre_emphasis", &h.pre_emphasis},
                              std::pair{"stt.frontend.f_min", &h.f_min}, std::pair{"stt.frontend.f_max", &h.f_max}}) {
        if (transcribe_status s = read_required_f32_kv(gguf, key, k_family, *field); s != TRANSCRIBE_OK) return s;
    }
    // The two strings are only required to be present here; their text is passed on to the mel
    // front end by install_mel.
    for (auto [key, field] : {std::pair{"stt.frontend.pad_mode", &h.pad_mode},
                              std::pair{"stt.frontend.normalize", &h.normalize}}) {
        if (transcribe_status s = read_required_string_kv(gguf, key, k_family, *field); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

// Tests the relations between fields that no single key limit can express. It runs after all keys
// are read and after the projection width has its fallback, and the first broken relation is the
// one reported.
transcribe_status check_hparams(const CanaryQwenHParams& h) {
    // A kv head count of 0 fails before any remainder is taken.
    if (h.dec_n_kv_heads == 0 || h.dec_n_heads % h.dec_n_kv_heads != 0) {
        return refuse_load("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", k_family, h.dec_n_heads,
                           h.dec_n_kv_heads);
    }
    // The product is taken in 64 bits so that a large head count and head size cannot wrap around
    // to a matching value. For example, 16 heads of 128 need a hidden size of exactly 2048.
    if (int64_t(h.dec_n_heads) * h.dec_head_dim != h.dec_hidden) {
        return refuse_load("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", k_family, h.dec_n_heads,
                           h.dec_head_dim, h.dec_hidden);
    }
    // Projected frames take the place of token embeddings in the prefill, so both must have the
    // same width. A file without the width key passes, because the width was set to dec_hidden
    // before this check.
    if (h.perception_output_dim != h.dec_hidden) {
        return refuse_load("%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM "
                           "embedding stream",
                           k_family, h.perception_output_dim, h.dec_hidden);
    }
    if (h.audio_locator_id < 0) return refuse_load("%s: audio_locator_id must be >= 0", k_family);
    // bind_pre_encode depends on this pair: 128 mel bins reduced by 8 leave 16 per channel, with
    // no remainder lost in its integer division.
    if (h.enc_subsampling_factor != 8 || h.num_mels != 128) {
        return refuse_load("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", k_family,
                           h.enc_subsampling_factor, h.num_mels);
    }
    // What the graphs divide by or size from.
    if (h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_d_ff < 1 || h.enc_conv_kernel < 1 ||
        h.enc_subsampling_channels < 1 || h.dec_n_heads < 1 || h.dec_head_dim < 1 || h.dec_intermediate < 1) {
        return refuse_load("%s: encoder and decoder sizes must be positive", k_family);
    }
    // Must come after the positive-size test above, since a head count of 0 would make this
    // remainder a division by zero.
    if (h.enc_d_model % h.enc_n_heads != 0) {
        return refuse_load("%s: encoder d_model (%d) not divisible by n_heads (%d)", k_family, h.enc_d_model,
                           h.enc_n_heads);
    }
    // The file has no dither key: the front end never dithers.
    return checks::all(k_family,
                       checks::mel_frontend(h.hop_length, h.win_length, 0.0f, h.pre_emphasis, h.f_min, h.f_max));
}

}  // namespace

// Fills h in stages and stops at the first failure, so h is complete only when this returns
// TRANSCRIBE_OK. The tokenizer fields of h are not set here; load_model adds them afterwards.
transcribe_status read_canary_qwen_hparams(const gguf_context* gguf, CanaryQwenHParams& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (transcribe_status s = read_encoder_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    read_perception_width(gguf, h);
    if (transcribe_status s = read_locator(gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_decoder_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    // Has to sit between the decoder keys, which supply dec_hidden, and check_hparams, which
    // demands that the two widths agree.
    if (h.perception_output_dim == 0) h.perception_output_dim = h.dec_hidden;
    if (transcribe_status s = read_frontend_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = check_hparams(h); s != TRANSCRIBE_OK) return s;
    // The decoder rules shared with other audio_llm families are applied last, on the shape
    // derived from the checked fields. The key name is passed along so that a bad epsilon can be
    // reported by name.
    return audio_llm::check_decoder(decoder_shape(h), k_family, "stt.canary_qwen.decoder.rms_norm_eps");
}

// ---- tensors ----

namespace {

// Biases and the output norm are accepted as F32 only, which is why the promotion steps further
// down never list them.
const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};
// Convolution kernels may also be stored as F16. The F16 kernels inside the encoder blocks are
// candidates for promote_conv_pw_to_f32_on_cpu; those of the pre-encoder are not in its list.
const std::vector<ggml_type> k_conv = {GGML_TYPE_F32, GGML_TYPE_F16};

transcribe_status bind(ggml_context* ctx, const std::vector<weights::TensorRow>& rows) {
    return weights::bind_tensors(ctx, rows, k_family);
}

// Binds the convolutional subsampling stack and its closing linear layer. Shapes are in ggml
// order, innermost dimension first, so {3, 3, 1, C} is C filters of 3 by 3 over one input channel
// each, and {1, 1, C, C} mixes channels at a single position.
transcribe_status bind_pre_encode(ggml_context* ctx, const CanaryQwenHParams& h, conformer::PreEncodeView& p) {
    const int64_t C = h.enc_subsampling_channels, d = h.enc_d_model;
    // The linear layer sees all channels and remaining mel bins of one time step as a single row.
    // With C = 256, 128 mel bins and a factor of 8, flat is 256 * 16 = 4096.
    const int64_t flat = C * (h.num_mels / h.enc_subsampling_factor);
    return bind(ctx, {
                         {&p.conv0_w, "enc.pre_encode.conv.0.weight", &k_conv, {3, 3, 1, C}},
                         {&p.conv0_b, "enc.pre_encode.conv.0.bias", &k_f32, {C}},
                         {&p.conv2_w, "enc.pre_encode.conv.2.weight", &k_conv, {3, 3, 1, C}},
                         {&p.conv2_b, "enc.pre_encode.conv.2.bias", &k_f32, {C}},
                         {&p.conv3_w, "enc.pre_encode.conv.3.weight", &k_conv, {1, 1, C, C}},
                         {&p.conv3_b, "enc.pre_encode.conv.3.bias", &k_f32, {C}},
                         {&p.conv5_w, "enc.pre_encode.conv.5.weight", &k_conv, {3, 3, 1, C}},
                         {&p.conv5_b, "enc.pre_encode.conv.5.bias", &k_f32, {C}},
                         {&p.conv6_w, "enc.pre_encode.conv.6.weight", &k_conv, {1, 1, C, C}},
                         {&p.conv6_b, "enc.pre_encode.conv.6.bias", &k_f32, {C}},
                         {&p.linear_w, "enc.pre_encode.out.weight", &weights::matrix_types(), {flat, d}},
                         {&p.linear_b, "enc.pre_encode.out.bias", &k_f32, {d}},
                     });
}

}  // namespace

// Points every slot of w at a tensor in ctx, from the pre-encoder through the encoder blocks and
// the projection to the decoder layers. Expected shapes come from h, so h must already have passed
// its checks; a failure partway leaves w partly bound.
transcribe_status build_canary_qwen_weights(ggml_context* ctx, const CanaryQwenHParams& h, CanaryQwenWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (transcribe_status s = bind_pre_encode(ctx, h, w.pre_encode); s != TRANSCRIBE_OK) return s;
    const conformer::EncBlockShape shape{h.enc_d_model, h.enc_n_heads, h.enc_d_ff, h.enc_conv_kernel};
    // bind_blocks drives the loop over enc_n_layers and calls back with each index and its slots,
    // so one lambda covers all layers with the same shape.
    if (transcribe_status s = weights::bind_blocks(
            w.enc_blocks, h.enc_n_layers,
            [&](int i, conformer::EncBlockSlots& b) { return conformer::bind_enc_block(ctx, i, shape, b, k_family); });
        s != TRANSCRIBE_OK) {
        return s;
    }
    const std::vector<ggml_type>& mat = weights::matrix_types();
    const int64_t d = h.enc_d_model, P = h.perception_output_dim, H = h.dec_hidden, V = h.dec_vocab_size;
    // The projection maps encoder width d to P, which check_hparams has made equal to H. The
    // embedding table holds one row of H values per token, V rows in all. No separate output
    // matrix is bound: decoder_of uses this table at both ends.
    if (transcribe_status s = bind(ctx, {
                                            {&w.proj_w, "enc.proj.weight", &mat, {d, P}},
                                            {&w.proj_b, "enc.proj.bias", &k_f32, {P}},
                                            {&w.token_embd, "dec.token_embd.weight", &mat, {H, V}},
                                            {&w.output_norm, "dec.output_norm.weight", &k_f32, {H}},
                                        });
        s != TRANSCRIBE_OK) {
        return s;
    }
    audio_llm::LayerNames layers;
    // Asks for the query and key norm tensors in each decoder layer as well.
    layers.qk_norm = true;
    return audio_llm::bind_decoder_layers(ctx, decoder_shape(h), layers, w.dec_blocks, k_family);
}

// Sets the capabilities that belong to the family and not to a single file. load_model calls it
// before reading the file's own keys, so those can still change what is set here. The feature bit
// is ORed in to keep bits that are already set.
void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.caps.features |= 0x8u;
}

// Gives the longest audio, in milliseconds, whose frames still fit the decoder's positions once
// the prompt text and the full output budget are set aside. The result is 0 when nothing is left
// over or when a value used below is not positive.
int64_t canary_qwen_max_audio_ms(const CanaryQwenHParams& h) {
    const int32_t reserve = k_prompt_allowance + k_max_new_tokens;
    if (h.dec_max_position_embeddings < 1 || h.enc_subsampling_factor < 1 || h.hop_length < 1 ||
        h.dec_max_position_embeddings <= reserve || h.sample_rate < 1) {
        return 0;
    }
    // The guard above has ensured a positive difference, so the move to unsigned cannot wrap.
    const uint64_t frames = uint64_t(h.dec_max_position_embeddings - reserve);
    // Multiplying everything before the one division loses less than a millisecond. For 1000
    // frames, a factor of 8, a hop of 160 and 16000 Hz: 1000 * 8 * 160 * 1000 / 16000 = 80000 ms,
    // or 80 ms per frame.
    return static_cast<int64_t>(frames * uint64_t(h.enc_subsampling_factor) * uint64_t(h.hop_length) * 1000u /
                                uint64_t(h.sample_rate));
}

// Looks up the ids of the chat markers and role names by their exact pieces. It must succeed
// before build_static_prompt_segments, which places the marker ids directly.
transcribe_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& chat) {
    return audio_llm::find_pieces(tok,
                                  {{"<|im_start|>", &chat.im_start_id},
                                   {"<|im_end|>", &chat.im_end_id},
                                   {"user", &chat.user_id},
                                   {"assistant", &chat.assistant_id}},
                                  k_family);
}

// Encodes the parts of the chat prompt that are the same for every utterance, so a run only has to
// put the audio span between them. The prefix is im_start and the user turn with its instruction;
// the suffix is im_end, a newline, im_start and the assistant header.
transcribe_status build_static_prompt_segments(CanaryQwenModel& model) {
    const Tokenizer& tok = model.text_tokenizer;
    if (!tok.has_encoder()) {
        return refuse_load(
            "canary_qwen: tokenizer has no BPE encoder \xE2\x80\x94 cannot tokenize chat template at load time");
    }
    std::vector<int32_t> ids;
    // The markers are placed by id instead of being written into the encoded text, so the result
    // does not depend on how the encoder treats marker strings.
    model.prompt_prefix.assign(1, model.chat.im_start_id);
    if (transcribe_status s = tok.encode("user\nTranscribe the following: ", ids); s != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen: prefix BPE encode failed");
        return s;
    }
    // ids is reused for all three encodes and copied out after each one, so the code counts on
    // encode replacing its contents.
    model.prompt_prefix.insert(model.prompt_prefix.end(), ids.begin(), ids.end());
    model.prompt_suffix.assign(1, model.chat.im_end_id);
    if (transcribe_status s = tok.encode("\n", ids); s != TRANSCRIBE_OK) return s;
    model.prompt_suffix.insert(model.prompt_suffix.end(), ids.begin(), ids.end());
    model.prompt_suffix.push_back(model.chat.im_start_id);
    if (transcribe_status s = tok.encode("assistant\n", ids); s != TRANSCRIBE_OK) return s;
    model.prompt_suffix.insert(model.prompt_suffix.end(), ids.begin(), ids.end());
    return TRANSCRIBE_OK;
}

// ---- load-time transforms ----

transcribe_status fuse_batch_norm(CanaryQwenModel& model) {
    // Both conditions matter: without blocks there is nothing to fold, and back() on an empty
    // backend list would be undefined.
    if (model.weights.enc_blocks.empty() || model.plan.backends.empty()) return TRANSCRIBE_OK;
    std::vector<load_common::BatchNormSlot> slots;
    for (EncBlockSlots& b : model.weights.enc_blocks) {
        // The four source tensors go in as they are, while bn_scale and bn_shift go in by address
        // because the fold fills them. The addresses point into enc_blocks, so that vector must
        // not be resized before fold_batch_norm returns.
        slots.push_back({b.bn_w, b.bn_b, b.bn_mean, b.bn_var, &b.bn_scale, &b.bn_shift});
    }
    return load_common::fold_batch_norm(slots, model.hparams.enc_d_model, model.plan.backends.back(), k_family,
                                        &model.bn_ctx, &model.bn_buffer);
}

// Collects the two pointwise and the depthwise kernels of each encoder block for promotion. Each
// slot holds the address of the field as well as its tensor, which lets the shared code repoint
// the field at the new F32 copy.
transcribe_status promote_conv_pw_to_f32_on_cpu(CanaryQwenModel& model) {
    std::vector<load_common::ConvPwF32Slot> slots;
    for (EncBlockSlots& b : model.weights.enc_blocks) {
        for (ggml_tensor** field : {&b.pw1_w, &b.dw_w, &b.pw2_w}) slots.push_back({field, *field});
    }
    load_common::F32Promotion how;
    how.source = GGML_TYPE_F16;
    // With cpu_only off, this promotion is not restricted to CPU backends, unlike the linear one
    // below.
    how.cpu_only = false;
    how.alloc_failed = "conv F16->F32 promotion buffer alloc failed";
    how.no_trait = "no f16 to_float trait \xE2\x80\x94 skipping conv promotion";
    how.promoted = "F16 conv weights to F32";
    return load_common::promote_to_f32(model.plan, slots, how, k_family, &model.conv_f32_ctx,
                                       &model.conv_f32_buffer);
}

// Does for BF16 matrices what the step above does for F16 kernels: the pre-encoder's linear layer,
// nine matrices per encoder block, the projection, the embedding table and seven matrices per
// decoder block. The new tensors have a context and buffer of their own, apart from those of the
// convolutions.
transcribe_status promote_linears_bf16_to_f32_on_cpu(CanaryQwenModel& model) {
    CanaryQwenWeights& w = model.weights;
    std::vector<load_common::ConvPwF32Slot> slots;
    auto add = [&slots](ggml_tensor** field) { slots.push_back({field, *field}); };
    add(&w.pre_encode.linear_w);
    for (EncBlockSlots& b : w.enc_blocks) {
        for (ggml_tensor** field : {&b.ff1_linear1_w, &b.ff1_linear2_w, &b.linear_q_w, &b.linear_k_w, &b.linear_v_w,
                                    &b.linear_out_w, &b.linear_pos_w, &b.ff2_linear1_w, &b.ff2_linear2_w}) {
            add(field);
        }
    }
    add(&w.proj_w);
    // The table is also the output matrix, so this one slot covers both uses: decoder_of reads the
    // field each time it is called and picks up whatever tensor is there.
    add(&w.token_embd);
    for (DecBlockSlots& b : w.dec_blocks) {
        for (ggml_tensor** field : {&b.q, &b.k, &b.v, &b.o, &b.gate, &b.up, &b.down}) add(field);
    }
    load_common::F32Promotion how;
    how.source = GGML_TYPE_BF16;
    how.cpu_only = true;
    // The literal is split on purpose. A hex escape takes in every hex digit that follows, so
    // without the break the F of F32 would be read as part of \x92.
    how.alloc_failed = "BF16\xE2\x86\x92" "F32 linear promotion buffer alloc failed";
    how.no_trait = "no bf16 to_float trait \xE2\x80\x94 skipping linear promotion";
    how.promoted = "BF16 linear weights to F32 for CPU backend";
    return load_common::promote_to_f32(model.plan, slots, how, k_family, &model.linear_f32_ctx,
                                       &model.linear_f32_buffer);
}

audio_llm::DecoderShape decoder_shape(const CanaryQwenHParams& h) { return audio_llm::decoder_shape_of(h); }

// Bundles the weights into the form the shared decoder code takes. token_embd is passed twice, as
// the input table and again as the output matrix. The result should be made after loading ends,
// because the transforms can replace the tensors.
audio_llm::Decoder decoder_of(const CanaryQwenWeights& w, const CanaryQwenHParams& h) {
    return audio_llm::describe_decoder(decoder_shape(h), w.token_embd, w.output_norm, w.token_embd, w.dec_blocks);
}

// ---- load ----

namespace {

// Copies the checked front-end fields into a MelConfig and builds the mel front end into
// model.mel. Both run and run_batch refuse a model that has none.
transcribe_status install_mel(const Loader& loader, CanaryQwenModel& model) {
    const CanaryQwenHParams& h = model.hparams;
    MelConfig mel;
    mel.sample_rate = h.sample_rate;
    mel.num_mels = h.num_mels;
    mel.n_fft = h.n_fft;
    mel.win_length = h.win_length;
    mel.hop_length = h.hop_length;
    mel.pre_emphasis = h.pre_emphasis;
    mel.f_min = h.f_min;
    mel.f_max = h.f_max;
    mel.pad_mode = h.pad_mode;
    mel.normalize = h.normalize;
    // The window and the two log settings that follow are fixed for the family; no key is read for
    // them.
    mel.window = "hann_symmetric";
    mel.global_log_mel_max = 1.5f;
    mel.log_clamp_min = 0.0f;
    return audio_llm::install_mel(loader, mel, k_family, model.mel);
}

// What the graph builders assume of the weights, checked once so that a
// malformed file is refused instead of tripping a ggml assertion.
transcribe_status check_encoder(const CanaryQwenModel& model) {
    const CanaryQwenHParams& h = model.hparams;
    if (transcribe_status s =
            conformer::check_pre_encode(model.weights.pre_encode, h.num_mels, h.enc_d_model, false, k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    conformer::BlockParams params;
    params.d_model = h.enc_d_model;
    params.n_head = h.enc_n_heads;
    params.conv_kernel = h.enc_conv_kernel;
    // Each block is tested after the transforms have run, so the check sees the promoted and
    // folded tensors that the graphs will use.
    for (const EncBlockSlots& block : model.weights.enc_blocks) {
        if (transcribe_status s = conformer::check_block(block.view(), params, k_family); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

// The order is a chain of needs: the family keys bring the tokenizer, the hyperparameters bring
// the vocabulary size, the id checks use both, the prompt uses the resolved ids, and the weights
// come last because they cost the most. Any failure returns at once.
transcribe_status load_model(Loader& loader, const transcribe_model_load_params* params, CanaryQwenModel& model) {
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    model.backend_name.clear();
    apply_family_invariants(model);
    if (transcribe_status s = read_family_keys(loader, model); s != TRANSCRIBE_OK) return s;
    // The prompt only transcribes, whatever the file's capability keys say.
    model.caps.translate = false;
    CanaryQwenHParams& h = model.hparams;
    if (transcribe_status s = read_canary_qwen_hparams(loader.gguf, h); s != TRANSCRIBE_OK) return s;
    // Derived only after the hyperparameters pass, so the advertised limit rests on checked
    // values.
    model.caps.max_audio_ms = canary_qwen_max_audio_ms(h);
    const Tokenizer& tok = model.text_tokenizer;
    // These three fields come from the tokenizer and not from canary_qwen keys, so they are copied
    // in here. eos_id is the one that ends decoding in run and run_batch.
    h.n_tokenizer_pieces = static_cast<int32_t>(tok.tokens.size());
    h.bos_id = tok.bos_id;
    h.eos_id = tok.eos_id;
    const audio_llm::DecoderShape shape = decoder_shape(h);
    if (transcribe_status s = audio_llm::check_vocabulary(shape, tok, k_family); s != TRANSCRIBE_OK) return s;
    // The locator id fills the whole audio span of each prompt, so an id beyond the embedding
    // table is refused here, before any prompt is built.
    if (transcribe_status s = audio_llm::check_token_ids(
            shape, {{"stt.canary_qwen.perception.audio_locator_id", h.audio_locator_id}}, k_family,
            "%s: audio_locator_id %d outside the vocabulary (%d)");
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = resolve_chat_tokens(tok, model.chat); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = build_static_prompt_segments(model); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = install_mel(loader, model); s != TRANSCRIBE_OK) return s;

    // The first callback binds tensors and the second runs the transforms. Both capture h and
    // model by reference, and both are needed only while this call lasts.
    return audio_llm::place_decoder_model(
        loader, params, k_family, model, shape, model.weights.dec_blocks, {&model.weights.token_embd, nullptr},
        [&](ggml_context* ctx) { return build_canary_qwen_weights(ctx, h, model.weights); },
        [&] {
            // The three steps share one signature, so they run from a list, and the first failure
            // stops the load. check_encoder follows them all and so judges the final tensors.
            for (auto transform :
                 {fuse_batch_norm, promote_conv_pw_to_f32_on_cpu, promote_linears_bf16_to_f32_on_cpu}) {
                if (transcribe_status s = transform(model); s != TRANSCRIBE_OK) return s;
            }
            return check_encoder(model);
        });
}

}  // namespace

// Frees the three side allocations made by the transforms. Each buffer goes before the context
// whose tensors it backs, and a context that was never made is skipped.
CanaryQwenModel::~CanaryQwenModel() {
    for (auto [buffer, ctx] : {std::pair{bn_buffer, bn_ctx}, std::pair{conv_f32_buffer, conv_f32_ctx},
                               std::pair{linear_f32_buffer, linear_f32_ctx}}) {
        safe_buffer_free(buffer);
        if (ctx != nullptr) ggml_free(ctx);
    }
}

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_family_model<CanaryQwenModel>(arch, loader, params, out, load_model);
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    // k_initial_kv is only the starting cache size. run calls ensure_run_kv with the size that
    // each utterance needs.
    return audio_llm::init_session<CanaryQwenSession, CanaryQwenModel>(arch, model, params, false, k_initial_kv, out);
}

}  // namespace transcribe::canary_qwen
