// The voxtral key contract, its checks, the weight tensors, the prompt control
// tokens, the audio limit, load with the packed gate/up weights, and sessions.
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/audio_llm/context.h"
#include "core/audio_llm/decoder.h"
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
#include "models/voxtral/voxtral.h"

namespace transcribe::voxtral {

// Turns a model file into a usable voxtral model and opens sessions on it, exposed to the engine
// through this table of entry points. Loading goes from cheap to costly: metadata keys are read
// and cross-checked, then the tokenizer is matched against them, then the mel frontend is
// installed, and the weights are placed last. Each step returns a status and the first failure
// ends the load. The hparams filled early on are the shared state that later steps size tensors,
// limits and graphs from, so they must be complete and checked before any tensor is bound. The
// initialiser is positional, so entries must keep their slots.
const Arch arch = {"voxtral", load,    init_context, run,     run_batch, nullptr,
                   nullptr,   nullptr, nullptr,      nullptr, nullptr, nullptr};

namespace {

constexpr const char* k_family = "voxtral";

// ---- keys ----

using U32Key = U32Row<VoxtralHParams>;

// Binds the family name to the shared row reader. Each row pairs a key with the member that
// receives it and a limit value.
transcribe_status read_u32_keys(const gguf_context* gguf, const U32Key* keys, size_t n, VoxtralHParams& h) {
    return read_u32_rows(gguf, keys, n, k_family, h);
}

// Reads encoder keys, then projector keys, and returns at the first failure, so h can be left
// partly filled.
transcribe_status read_encoder_keys(const gguf_context* gguf, VoxtralHParams& h) {
    const U32Key enc[] = {
        {"stt.voxtral.encoder.n_layers", &VoxtralHParams::enc_n_layers, k_max_encoder_layers},
        {"stt.voxtral.encoder.d_model", &VoxtralHParams::enc_d_model, limits::max_model_width},
        {"stt.voxtral.encoder.n_heads", &VoxtralHParams::enc_n_heads, limits::max_heads},
        {"stt.voxtral.encoder.head_dim", &VoxtralHParams::enc_head_dim, limits::max_model_width},
        {"stt.voxtral.encoder.ffn_dim", &VoxtralHParams::enc_ffn_dim, limits::max_model_width},
        {"stt.voxtral.encoder.num_mel_bins", &VoxtralHParams::enc_num_mel_bins, limits::max_num_mels},
        {"stt.voxtral.encoder.max_source_positions", &VoxtralHParams::enc_max_source_positions, k_max_positions},
    };
    if (transcribe_status s = read_u32_keys(gguf, enc, std::size(enc), h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s =
            audio_llm::read_string_keys(gguf, k_family, {{"stt.voxtral.encoder.activation", &h.enc_activation}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The projector input stacks several encoder frames, so its limit is a multiple of the model
    // width limit rather than the limit itself.
    const U32Key proj[] = {
        {"stt.voxtral.projector.downsample_factor", &VoxtralHParams::proj_downsample_factor, k_max_positions},
        {"stt.voxtral.projector.input_dim", &VoxtralHParams::proj_input_dim, 4 * limits::max_model_width},
    };
    if (transcribe_status s = read_u32_keys(gguf, proj, std::size(proj), h); s != TRANSCRIBE_OK) return s;
    return audio_llm::read_string_keys(gguf, k_family, {{"stt.voxtral.projector.hidden_act", &h.proj_hidden_act}});
}

// Delegates to the shared decoder readers, which fill the dec_ fields of h under the voxtral
// prefix.
transcribe_status read_decoder_keys(const gguf_context* gguf, VoxtralHParams& h) {
    const std::string prefix = "stt.voxtral.decoder.";
    if (transcribe_status s = audio_llm::read_decoder_sizes(gguf, k_family, prefix, k_max_decoder_layers, h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = audio_llm::read_decoder_act_norms(gguf, k_family, prefix, h); s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = audio_llm::read_decoder_head_keys(gguf, k_family, prefix, k_max_positions, false, h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The upper bound of this id depends on the vocabulary, so load_model checks it once the
    // tokenizer is available.
    const U32Key ids[] = {{"stt.voxtral.audio_token_id", &VoxtralHParams::audio_token_id, 0}};
    return read_u32_keys(gguf, ids, 1, h);
}

// Cross-checks values that were read one at a time. The order matters: positive sizes are
// established first, because the later tests divide by n_heads and by the downsample factor. The
// graph builders rely on these relations and do not repeat most of them.
transcribe_status check_hparams(const VoxtralHParams& h) {
    if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_ffn_dim < 1 || h.enc_num_mel_bins < 1 ||
        h.enc_max_source_positions < 1) {
        return refuse_load("voxtral: encoder hparams must be positive");
    }
    if (h.enc_d_model % h.enc_n_heads != 0) {
        return refuse_load("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
    }
    // The head width is stored redundantly and must agree with the division: 1280 / 20 heads
    // requires 64.
    if (h.enc_head_dim != h.enc_d_model / h.enc_n_heads) {
        return refuse_load("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", h.enc_head_dim,
                           h.enc_d_model / h.enc_n_heads);
    }
    if (h.proj_downsample_factor < 1 || h.proj_input_dim < 1) {
        return refuse_load("voxtral: projector hparams must be positive");
    }
    // Computed in 64 bits because the product of two 32-bit keys may not fit in 32. For 1280 and
    // factor 4 the projector input must be 5120, which is the column width build_projector
    // reshapes to.
    const int64_t stacked = int64_t(h.enc_d_model) * h.proj_downsample_factor;
    if (h.proj_input_dim != stacked) {
        return refuse_load("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)", h.proj_input_dim,
                           static_cast<long long>(stacked));
    }
    // A remainder would leave frames that fill no projector column: 1500 positions work with 4,
    // giving 375 tokens, while 7 would leave 2 frames over and break the reshape.
    if (h.enc_max_source_positions % h.proj_downsample_factor != 0) {
        return refuse_load("voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                           h.enc_max_source_positions, h.proj_downsample_factor);
    }
    if (transcribe_status s = audio_llm::check_decoder(decoder_shape(h), k_family, "stt.voxtral.decoder.rms_norm_eps");
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Both spellings name the same function, so either is accepted.
    if (h.dec_hidden_act != "silu" && h.dec_hidden_act != "swish") {
        return refuse_load("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                           h.dec_hidden_act.c_str());
    }
    // The encoder graphs hard-code the erf form of GELU, so another activation has to be refused
    // here rather than computed wrongly. The projector test below exists for the same reason.
    if (h.enc_activation != "gelu") {
        return refuse_load("voxtral: unsupported encoder activation \"%s\" (only gelu)", h.enc_activation.c_str());
    }
    if (h.proj_hidden_act != "gelu") {
        return refuse_load("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", h.proj_hidden_act.c_str());
    }
    if (h.frontend_type != "mel") {
        return refuse_load("voxtral: unsupported frontend type \"%s\"", h.frontend_type.c_str());
    }
    // A chunk is padded to n_samples (else chunk_length seconds) before the encoder sees it.
    std::vector<checks::Rule> rules =
        checks::mel_frontend(h.hop_length, h.win_length, h.dither, h.pre_emphasis, h.f_min, h.f_max);
    // Window rules are appended to the mel rules so that a single call at the end judges the whole
    // frontend.
    for (const checks::Rule& r : checks::frontend_window(h.n_samples, h.nb_max_frames)) rules.push_back(r);
    // The key is optional: zero or less adds no rule, and chunk_geometry then uses n_samples, or
    // 30 seconds if that is unset as well. The limit is the sample limit divided by the input
    // rate, which makes it seconds.
    if (h.chunk_length > 0) {
        rules.push_back(checks::count("stt.frontend.chunk_length", h.chunk_length,
                                      checks::k_max_window_samples / checks::k_input_rate));
    }
    return checks::all(k_family, rules);
}

}  // namespace

// Fills h from the metadata and validates it. The checks run after all the readers because they
// compare values across encoder, projector, decoder and frontend. After an error h may hold a mix
// of read and default values and should be discarded.
transcribe_status read_voxtral_hparams(const gguf_context* gguf, VoxtralHParams& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (transcribe_status s = read_encoder_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_decoder_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = audio_llm::read_mel_keys(gguf, k_family, h); s != TRANSCRIBE_OK) return s;
    return check_hparams(h);
}

// ---- tensors ----

namespace {

// Tensor rows hold pointers to these type lists, so they live at namespace scope rather than as
// temporaries inside a binding call. Norms, biases and position embeddings use this one.
const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};
// Convolution kernels may also be half precision, but are not given the wider list that matrices
// get.
const std::vector<ggml_type> k_conv = {GGML_TYPE_F32, GGML_TYPE_F16};

transcribe_status bind(ggml_context* ctx, const std::vector<weights::TensorRow>& rows) {
    return weights::bind_tensors(ctx, rows, k_family);
}

// "<prefix><i>.<suffix>" in a 128-byte buffer.
std::string layer_name(const char* prefix, int i, const char* suffix) {
    // snprintf cuts a longer name instead of overrunning the buffer. The prefix carries its own
    // trailing dot: "enc.blocks.", 3 and "attn.q.weight" give "enc.blocks.3.attn.q.weight".
    char name[128];
    std::snprintf(name, sizeof(name), "%s%d.%s", prefix, i, suffix);
    return name;
}

// Binds one encoder block. Shapes are in ggml order, input width first, so fc1 {D, F} maps model
// width to feed-forward width and fc2 {F, D} maps it back. The key projection has a weight but no
// bias, unlike query, value and output.
transcribe_status bind_encoder_block(ggml_context* ctx, const VoxtralHParams& h, int i, VoxtralEncBlock& b) {
    const std::vector<ggml_type>& mat = weights::matrix_types();
    const int64_t D = h.enc_d_model, F = h.enc_ffn_dim;
    auto n = [i](const char* suffix) { return layer_name("enc.blocks.", i, suffix); };
    return bind(ctx, {
                         {&b.norm_attn_w, n("norm_attn.weight"), &k_f32, {D}},
                         {&b.norm_attn_b, n("norm_attn.bias"), &k_f32, {D}},
                         {&b.q_w, n("attn.q.weight"), &mat, {D, D}},
                         {&b.q_b, n("attn.q.bias"), &k_f32, {D}},
                         {&b.k_w, n("attn.k.weight"), &mat, {D, D}},
                         {&b.v_w, n("attn.v.weight"), &mat, {D, D}},
                         {&b.v_b, n("attn.v.bias"), &k_f32, {D}},
                         {&b.out_w, n("attn.out.weight"), &mat, {D, D}},
                         {&b.out_b, n("attn.out.bias"), &k_f32, {D}},
                         {&b.norm_ffn_w, n("norm_ffn.weight"), &k_f32, {D}},
                         {&b.norm_ffn_b, n("norm_ffn.bias"), &k_f32, {D}},
                         {&b.fc1_w, n("ffn.fc1.weight"), &mat, {D, F}},
                         {&b.fc1_b, n("ffn.fc1.bias"), &k_f32, {F}},
                         {&b.fc2_w, n("ffn.fc2.weight"), &mat, {F, D}},
                         {&b.fc2_b, n("ffn.fc2.bias"), &k_f32, {D}},
                     });
}

}  // namespace

// Points the fields of w at tensors in ctx by name, type and shape; the tensors belong to ctx, so
// w is usable no longer than ctx is. Needs hparams that passed check_hparams, since the expected
// shapes are computed from them. An error part way leaves the earlier fields set.
transcribe_status build_voxtral_weights(ggml_context* ctx, const VoxtralHParams& h, VoxtralWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const std::vector<ggml_type>& mat = weights::matrix_types();
    // P ties the position table to the encoder length: the stem adds pos_emb {D, P} to its output,
    // which works because the graph builders insist on P frames.
    const int64_t D = h.enc_d_model, M = h.enc_num_mel_bins, P = h.enc_max_source_positions;
    if (transcribe_status s = bind(ctx,
                                   {
                                       {&w.conv0_w, "enc.conv.0.weight", &k_conv, {3, M, D}},
                                       {&w.conv0_b, "enc.conv.0.bias", &k_f32, {D}},
                                       {&w.conv1_w, "enc.conv.1.weight", &k_conv, {3, D, D}},
                                       {&w.conv1_b, "enc.conv.1.bias", &k_f32, {D}},
                                       {&w.pos_emb, "enc.pos_emb.weight", &k_f32, {D, P}},
                                       {&w.ln_post_w, "enc.ln_post.weight", &k_f32, {D}},
                                       {&w.ln_post_b, "enc.ln_post.bias", &k_f32, {D}},
                                   });
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = weights::bind_blocks(
            w.enc_blocks, h.enc_n_layers, [&](int i, VoxtralEncBlock& b) { return bind_encoder_block(ctx, h, i, b); });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The first projector layer takes stacked frames of width In to the decoder width H, so audio
    // tokens can stand beside token embeddings {H, V} in the prompt. The output head is a tensor
    // of its own and must be present in the file.
    const int64_t In = h.proj_input_dim, H = h.dec_hidden, V = h.dec_vocab_size;
    if (transcribe_status s = bind(ctx,
                                   {
                                       {&w.proj1_w, "proj.linear_1.weight", &mat, {In, H}},
                                       {&w.proj2_w, "proj.linear_2.weight", &mat, {H, H}},
                                       {&w.token_embd, "dec.token_embd.weight", &mat, {H, V}},
                                       {&w.output, "dec.output.weight", &mat, {H, V}},
                                   });
        s != TRANSCRIBE_OK) {
        return s;
    }
    audio_llm::LayerNames layers;
    // The gate and up matrices of a layer are packed together at load, which needs one common
    // type. The format takes the layer index and then the two types.
    layers.gate_up_mismatch = "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)";
    if (transcribe_status s = audio_llm::bind_decoder_layers(ctx, decoder_shape(h), layers, w.dec_blocks, k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    return bind(ctx, {{&w.output_norm, "dec.output_norm.weight", &k_f32, {H}}});
}

// Sets the capabilities that do not depend on the file. The audio limit is absent because it needs
// the hparams, and load_model fills it in later.
void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = true;
    model.caps.lang_detect = false;
    model.caps.streaming = false;
    // Adds bits and keeps those already set, so this must stay an OR rather than an assignment.
    model.caps.features |= 0x9u;
}

// Looks up the control tokens by their text, so their ids may differ between vocabularies. A
// missing one fails the load instead of surfacing later as a malformed prompt.
transcribe_status resolve_specials(const Tokenizer& tok, const VoxtralHParams&, PromptSpecials& out) {
    const std::pair<const char*, int32_t*> pieces[] = {
        {"[INST]", &out.inst_id},
        {"[BEGIN_AUDIO]", &out.begin_audio_id},
        {"[/INST]", &out.inst_end_id},
        {"[TRANSCRIBE]", &out.transcribe_id},
    };
    for (auto [piece, field] : pieces) {
        *field = tok.find(piece);
        // The id is stored before the test, so after a failure out holds a negative id and must
        // not be used.
        if (*field < 0) return refuse_load("voxtral: control token \"%s\" not in tokenizer", piece);
    }
    // Begin and end ids come from the tokenizer's own fields, not from a text lookup, and a
    // negative value counts as absent.
    out.bos_id = tok.bos_id;
    out.eos_id = tok.eos_id;
    if (out.bos_id < 0 || out.eos_id < 0) return refuse_load("voxtral: tokenizer missing bos/eos id");
    return TRANSCRIBE_OK;
}

// Longest audio whose tokens fit the decoder context once room for prompt and generated text is
// set aside. With 3000 frames, hop 160 and 16000 Hz a chunk lasts 30000 ms and costs 1500 / 4 =
// 375 positions, so 3750 free positions give 300000 ms. Returns 0 when the limit cannot be
// computed.
int64_t voxtral_max_audio_ms(const VoxtralHParams& h) {
    const int64_t reserve = k_prompt_reserve + k_generation_reserve;
    // These tests protect the unsigned arithmetic below: a factor above the position count would
    // make tokens_per_chunk zero, and a context no larger than the reserve would wrap to a huge
    // value when cast.
    if (h.enc_max_source_positions < 1 || h.proj_downsample_factor < 1 ||
        h.proj_downsample_factor > h.enc_max_source_positions || h.nb_max_frames < 1 || h.hop_length < 1 ||
        h.sample_rate < 1 || h.dec_max_position_embeddings <= reserve) {
        return 0;
    }
    const uint64_t chunk_ms = uint64_t(h.nb_max_frames) * uint64_t(h.hop_length) * 1000u / uint64_t(h.sample_rate);
    const uint64_t tokens_per_chunk = uint64_t(h.enc_max_source_positions) / uint64_t(h.proj_downsample_factor);
    // Multiplies before dividing so that integer truncation happens once, on the final result.
    return static_cast<int64_t>(chunk_ms * uint64_t(h.dec_max_position_embeddings - reserve) / tokens_per_chunk);
}

// Checks, tensor binding and graph building all derive the decoder's dimensions through this one
// function, which keeps them in agreement.
audio_llm::DecoderShape decoder_shape(const VoxtralHParams& h) { return audio_llm::decoder_shape_of(h); }

// Joins the shape with the bound tensors for the graph builders, so build_voxtral_weights must
// have succeeded first.
audio_llm::Decoder decoder_of(const VoxtralWeights& w, const VoxtralHParams& h) {
    return audio_llm::describe_decoder(decoder_shape(h), w.token_embd, w.output_norm, w.output, w.dec_blocks);
}

// ---- load ----

namespace {

// The loading sequence proper. Reading the family keys has to come before anything that uses the
// tokenizer, and the hparams before the audio limit, the shape and the tensors. Weights are placed
// last, so a file with bad metadata is refused before that work.
transcribe_status load_model(Loader& loader, const transcribe_model_load_params* params, VoxtralModel& model) {
    model.variant = loader.variant.empty() ? "voxtral-mini-3b-2507" : loader.variant;
    apply_family_invariants(model);
    if (transcribe_status s = read_family_keys(loader, model); s != TRANSCRIBE_OK) return s;
    VoxtralHParams& h = model.hparams;
    if (transcribe_status s = read_voxtral_hparams(loader.gguf, h); s != TRANSCRIBE_OK) return s;
    model.caps.max_audio_ms = voxtral_max_audio_ms(h);
    const Tokenizer& tok = model.text_tokenizer;
    // These two fields come from the tokenizer rather than from voxtral keys, and are set before
    // decoder_shape reads h.
    h.eos_token_id = tok.eos_id;
    h.n_tokenizer_pieces = static_cast<int32_t>(tok.tokens.size());
    const audio_llm::DecoderShape shape = decoder_shape(h);
    if (transcribe_status s = audio_llm::check_vocabulary(shape, tok, k_family); s != TRANSCRIBE_OK) return s;
    // An audio token id outside the vocabulary could never match a valid prompt position, so it is
    // refused here, after the vocabulary itself has been checked.
    if (transcribe_status s =
            audio_llm::check_token_ids(shape, {{"stt.voxtral.audio_token_id", h.audio_token_id}}, k_family,
                                       "%s: audio token id %d outside the vocabulary (%d)");
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = resolve_specials(tok, h, model.specials); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = audio_llm::install_mel(loader, audio_llm::mel_config_of(h), k_family, model.mel);
        s != TRANSCRIBE_OK) {
        return s;
    }
    return audio_llm::place_decoder_model(
        loader, params, k_family, model, shape, model.weights.dec_blocks,
        {&model.weights.token_embd, &model.weights.output},
        [&](ggml_context* ctx) { return build_voxtral_weights(ctx, h, model.weights); });
}

}  // namespace

// The shared helper handles the model object and calls load_model with it as a VoxtralModel, so
// family-specific steps belong there and not here.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_family_model<VoxtralModel>(arch, loader, params, out, load_model);
}

// The template arguments tie voxtral sessions to voxtral models, and k_initial_kv supplies the
// starting size of the key-value cache.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return audio_llm::init_session<VoxtralSession, VoxtralModel>(arch, model, params, true, k_initial_kv, out);
}

}  // namespace transcribe::voxtral
