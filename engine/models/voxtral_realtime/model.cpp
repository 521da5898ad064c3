// The voxtral_realtime key contract and its checks, the weight tensors, the
// token ids, the front end, load with the packed gate/up weights, and
// sessions with their decoder cache.
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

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
#include "models/voxtral_realtime/voxtral_realtime.h"

namespace transcribe::voxtral_realtime {

// The entries are positional, so their order has to follow the fields of Arch. The name is also
// what the run code hands to start_run and refuse_translation, and load and init_context pass this
// same object on to the shared helpers.
const Arch arch = {"voxtral_realtime", load,         init_context,    run,          run_batch,        stream_validate,
                   stream_begin,       stream_feed,  stream_finalize, stream_reset, accepts_ext_kind, nullptr};

namespace {

constexpr const char* k_family = "voxtral_realtime";
// Upper limit for both the encoder and the decoder layer count. The counts size the block vectors,
// so the limit applies while the keys are read, before build_weights uses them.
constexpr int32_t k_max_layers = 256;
// 16,777,216 positions, used as the limit of both sliding windows and handed to the shared reader
// of the decoder head keys.
constexpr int32_t k_max_positions = 1 << 24;

using U32Key = U32Row<HParams>;

transcribe_status read_u32s(const gguf_context* gguf, const U32Key* keys, size_t n, HParams& h) {
    return read_u32_rows(gguf, keys, n, k_family, h);
}

transcribe_status read_f32(const gguf_context* gguf, const char* key, float& out) {
    return read_required_f32_kv(gguf, key, k_family, out);
}

transcribe_status read_str(const gguf_context* gguf, const char* key, std::string& out) {
    return read_required_string_kv(gguf, key, k_family, out);
}

// Reads the encoder section in a fixed order and returns at the first failure, so h may be partly
// filled on an error. Only single values are limited here; relations between them wait for
// check_hparams.
transcribe_status read_encoder_keys(const gguf_context* gguf, HParams& h) {
    const std::string e = "stt.voxtral_realtime.encoder.";
    // These strings need their own storage because the rows below keep bare c_str() pointers into
    // them until read_u32s returns. The rows refer to them by index, so a name inserted here
    // shifts every later row.
    const std::string names[] = {e + "n_layers",     e + "d_model",      e + "n_heads",
                                 e + "n_kv_heads",   e + "head_dim",     e + "ffn_dim",
                                 e + "num_mel_bins", e + "max_position_embeddings", e + "sliding_window"};
    const U32Key keys[] = {
        {names[0].c_str(), &HParams::enc_n_layers, k_max_layers},
        {names[1].c_str(), &HParams::enc_d_model, limits::max_model_width},
        {names[2].c_str(), &HParams::enc_n_heads, limits::max_heads},
        {names[3].c_str(), &HParams::enc_n_kv_heads, limits::max_heads},
        {names[4].c_str(), &HParams::enc_head_dim, limits::max_model_width},
        {names[5].c_str(), &HParams::enc_ffn_dim, 4 * limits::max_model_width},
        {names[6].c_str(), &HParams::enc_num_mel_bins, limits::max_num_mels},
        {names[7].c_str(), &HParams::enc_max_position_embeddings, 0},
        {names[8].c_str(), &HParams::enc_sliding_window, k_max_positions},
    };
    if (transcribe_status s = read_u32s(gguf, keys, std::size(keys), h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_f32(gguf, "stt.voxtral_realtime.encoder.rope_theta", h.enc_rope_theta);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_f32(gguf, "stt.voxtral_realtime.encoder.rms_norm_eps", h.enc_rms_norm_eps);
        s != TRANSCRIBE_OK) {
        return s;
    }
    return read_str(gguf, "stt.voxtral_realtime.encoder.hidden_act", h.enc_hidden_act);
}

// The integers are read in two groups with the activation string between them. As each failure
// returns at once, this order decides which bad key is reported when several are bad.
transcribe_status read_projector_keys(const gguf_context* gguf, HParams& h) {
    const U32Key first[] = {
        {"stt.voxtral_realtime.projector.downsample_factor", &HParams::downsample_factor, 1024},
        {"stt.voxtral_realtime.projector.input_dim", &HParams::proj_input_dim, 1u << 22},
    };
    if (transcribe_status s = read_u32s(gguf, first, std::size(first), h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_str(gguf, "stt.voxtral_realtime.projector.hidden_act", h.proj_hidden_act);
        s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Key per_tok[] = {
        {"stt.voxtral_realtime.projector.audio_length_per_tok", &HParams::audio_length_per_tok, 1 << 16}};
    return read_u32s(gguf, per_tok, 1, h);
}

// Sizes, activation, norms and head keys go through the readers shared by the audio_llm families,
// all given the same prefix. Only the sliding window is read by this family's own row.
transcribe_status read_decoder_keys(const gguf_context* gguf, HParams& h) {
    const std::string prefix = "stt.voxtral_realtime.decoder.";
    if (transcribe_status s = audio_llm::read_decoder_sizes(gguf, k_family, prefix, k_max_layers, h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = audio_llm::read_decoder_act_norms(gguf, k_family, prefix, h); s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Key window[] = {
        {"stt.voxtral_realtime.decoder.sliding_window", &HParams::dec_sliding_window, k_max_positions}};
    if (transcribe_status s = read_u32s(gguf, window, 1, h); s != TRANSCRIBE_OK) return s;
    return audio_llm::read_decoder_head_keys(gguf, k_family, prefix, k_max_positions, true, h);
}

transcribe_status read_time_keys(const gguf_context* gguf, HParams& h) {
    const U32Key delay[] = {
        {"stt.voxtral_realtime.time.default_num_delay_tokens", &HParams::default_num_delay_tokens, 1 << 16}};
    if (transcribe_status s = read_u32s(gguf, delay, 1, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_f32(gguf, "stt.voxtral_realtime.time.embed_theta", h.embed_theta);
        s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Key dims[] = {
        {"stt.voxtral_realtime.time.embed_dim", &HParams::embed_dim, limits::max_model_width},
        {"stt.voxtral_realtime.time.ada_hidden", &HParams::ada_hidden, limits::max_model_width},
    };
    if (transcribe_status s = read_u32s(gguf, dims, std::size(dims), h); s != TRANSCRIBE_OK) return s;
    uint32_t pad = 0;
    // This key is optional: when absent the id is 32, while a wrong type fails the load. A value
    // above INT32_MAX becomes -1 instead of being cast, so 4294967295 ends as -1 and load_model
    // refuses it in its range check.
    switch (read_uint32_kv(gguf, "stt.voxtral_realtime.streaming_pad_token_id", pad)) {
        case KV_OK: h.streaming_pad_token_id = pad > INT32_MAX ? -1 : static_cast<int32_t>(pad); break;
        case KV_ABSENT: h.streaming_pad_token_id = 32; break;
        case KV_WRONG_TYPE: return refuse_load("voxtral_realtime: streaming_pad_token_id wrong type");
    }
    return TRANSCRIBE_OK;
}

// The front end's keys; global_log_mel_max and f_max (8 kHz) may be absent.
transcribe_status read_frontend_keys(const gguf_context* gguf, HParams& h) {
    return audio_llm::read_mel_keys(gguf, k_family, h,
                                    {.log_mel_max = true, .f_max_absent = 8000.0f, .windows = false});
}

bool is_silu(const std::string& act) { return act == "silu" || act == "swish"; }

// Runs once all sections are read, because several rules compare values from different sections,
// such as the projector width with the encoder width. The first broken rule is the one reported.
transcribe_status check_hparams(const HParams& h) {
    if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_head_dim < 1 || h.enc_ffn_dim < 1 ||
        h.enc_num_mel_bins < 1 || h.enc_sliding_window < 1) {
        return refuse_load("voxtral_realtime: encoder hparams must be positive");
    }
    // bind_encoder_block binds the k and v matrices with the same n_heads * head_dim output width
    // as q, so a file with fewer key/value heads would not fit those shapes.
    if (h.enc_n_kv_heads != h.enc_n_heads) {
        return refuse_load("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
    }
    // Widened to 64 bits before multiplying, so that large values from a file cannot overflow. For
    // example, an encoder width of 1280 with a downsample factor of 4 requires an input_dim of
    // 5120.
    const int64_t product = int64_t(h.enc_d_model) * h.downsample_factor;
    if (h.proj_input_dim != product) {
        return refuse_load("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)",
                           h.proj_input_dim, static_cast<long long>(product));
    }
    if (transcribe_status s =
            audio_llm::check_decoder(decoder_shape(h), k_family, "stt.voxtral_realtime.decoder.rms_norm_eps");
        s != TRANSCRIBE_OK) {
        return s;
    }
    // build_weights binds dec.token_embd.weight as the one matrix of vocabulary size and has no
    // row for a separate output head, so an untied model could not be represented.
    if (!h.dec_tie_word_embeddings) return refuse_load("voxtral_realtime: decoder expects tied lm_head");
    if (!is_silu(h.dec_hidden_act)) {
        return refuse_load("voxtral_realtime: unsupported decoder hidden_act \"%s\"", h.dec_hidden_act.c_str());
    }
    if (!is_silu(h.enc_hidden_act)) {
        return refuse_load("voxtral_realtime: unsupported encoder hidden_act \"%s\"", h.enc_hidden_act.c_str());
    }
    if (h.proj_hidden_act != "gelu") {
        return refuse_load("voxtral_realtime: unsupported projector hidden_act \"%s\"", h.proj_hidden_act.c_str());
    }
    // ada.linear_1 is bound with dec_hidden inputs in every decoder layer, so the time embedding
    // has to have that width.
    if (h.embed_dim != h.dec_hidden) {
        return refuse_load("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", h.embed_dim, h.dec_hidden);
    }
    if (h.frontend_type != "mel") {
        return refuse_load("voxtral_realtime: unsupported frontend type \"%s\"", h.frontend_type.c_str());
    }
    // Both divide the audio into embeddings.
    if (h.downsample_factor < 1 || h.audio_length_per_tok < 1) {
        return refuse_load("voxtral_realtime: projector downsample_factor and audio_length_per_tok must be positive");
    }
    // The front-end rules come from the shared list and the encoder's epsilon is appended to it.
    // The decoder's epsilon is covered by check_decoder above, which is given its key name for
    // that purpose.
    std::vector<checks::Rule> rules =
        checks::mel_frontend(h.hop_length, h.win_length, h.dither, h.pre_emphasis, h.f_min, h.f_max);
    rules.push_back(checks::epsilon("stt.voxtral_realtime.encoder.rms_norm_eps", h.enc_rms_norm_eps));
    return checks::all(k_family, rules);
}

}  // namespace

// Fills h from all sections and then checks it as a whole. On any error h is left partly filled or
// unchecked, so callers must not use it. A null gguf is an invalid argument, not a load failure.
transcribe_status read_hparams(const gguf_context* gguf, HParams& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The braced list only deduces a type if all readers share one signature, so a new section
    // reader has to take the same arguments and return the same status.
    for (auto reader : {read_encoder_keys, read_projector_keys, read_decoder_keys, read_time_keys,
                        read_frontend_keys}) {
        if (transcribe_status s = reader(gguf, h); s != TRANSCRIBE_OK) return s;
    }
    return check_hparams(h);
}

// ---- tensors ----

namespace {

// Allowed element types. Norms, biases and the frequency table must be F32, while the convolution
// kernels may also be F16. The tensor rows store pointers to these lists, hence objects at
// namespace scope.
const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};
const std::vector<ggml_type> k_conv = {GGML_TYPE_F32, GGML_TYPE_F16};

transcribe_status bind(ggml_context* ctx, const std::vector<weights::TensorRow>& rows) {
    return weights::bind_tensors(ctx, rows, k_family);
}

// Builds names such as "enc.blocks.3.attn.q.weight" from ("enc", 3, "attn.q.weight"). snprintf
// cuts a name longer than 127 characters instead of overflowing the buffer; the name would then
// simply not match the file.
std::string layer_name(const char* stack, int i, const char* suffix) {
    char name[128];
    std::snprintf(name, sizeof(name), "%s.blocks.%d.%s", stack, i, suffix);
    return name;
}

// Binds one encoder layer and checks each tensor's type and shape. Shapes are in ggml order, input
// width first, so {D, Q} maps D values to Q. Q is heads times head size and need not equal D: 32
// heads of 64 give 2048 beside a D of 1280. The k projection has no bias row.
transcribe_status bind_encoder_block(ggml_context* ctx, const HParams& h, int i, EncBlock& b) {
    const std::vector<ggml_type>& mat = weights::matrix_types();
    const int64_t D = h.enc_d_model, Q = int64_t(h.enc_n_heads) * h.enc_head_dim, F = h.enc_ffn_dim;
    auto n = [i](const char* suffix) { return layer_name("enc", i, suffix); };
    if (transcribe_status s = bind(ctx, {
                                            {&b.norm_attn, n("norm_attn.weight"), &k_f32, {D}},
                                            {&b.q_w, n("attn.q.weight"), &mat, {D, Q}},
                                            {&b.q_b, n("attn.q.bias"), &k_f32, {Q}},
                                            {&b.k_w, n("attn.k.weight"), &mat, {D, Q}},
                                            {&b.v_w, n("attn.v.weight"), &mat, {D, Q}},
                                            {&b.v_b, n("attn.v.bias"), &k_f32, {Q}},
                                            {&b.out_w, n("attn.out.weight"), &mat, {Q, D}},
                                            {&b.out_b, n("attn.out.bias"), &k_f32, {D}},
                                            {&b.norm_ffn, n("norm_ffn.weight"), &k_f32, {D}},
                                            {&b.gate, n("ffn.gate.weight"), &mat, {D, F}},
                                            {&b.up, n("ffn.up.weight"), &mat, {D, F}},
                                            {&b.down_w, n("ffn.down.weight"), &mat, {F, D}},
                                            {&b.down_b, n("ffn.down.bias"), &k_f32, {D}},
                                        });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The gate and up matrices are packed together at load, which needs one common element type.
    // The check comes after bind, since the pointers are filled only when that succeeds.
    if (b.gate->type != b.up->type) return refuse_load("voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", i);
    return TRANSCRIBE_OK;
}

}  // namespace

// Binds every tensor of the model to its field in w, returning at the first one that fails. It
// relies on h having passed check_hparams, as the shapes below are computed from it without
// further checks.
transcribe_status build_weights(ggml_context* ctx, const HParams& h, Weights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const std::vector<ggml_type>& mat = weights::matrix_types();
    const int64_t D = h.enc_d_model, M = h.enc_num_mel_bins, H = h.dec_hidden;
    if (transcribe_status s = bind(ctx, {
                                            {&w.conv0_w, "enc.conv.0.weight", &k_conv, {3, M, D}},
                                            {&w.conv0_b, "enc.conv.0.bias", &k_f32, {D}},
                                            {&w.conv1_w, "enc.conv.1.weight", &k_conv, {3, D, D}},
                                            {&w.conv1_b, "enc.conv.1.bias", &k_f32, {D}},
                                            {&w.enc_final_norm, "enc.final_norm.weight", &k_f32, {D}},
                                        });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Compares the layer count from the key with the enc.blocks names in the file, before
    // bind_blocks sizes the vector by that key.
    if (transcribe_status s = weights::check_block_count(ctx, "stt.voxtral_realtime.encoder.n_layers",
                                                         h.enc_n_layers, "enc.blocks.", ".norm_attn.weight", k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = weights::bind_blocks(w.enc_blocks, h.enc_n_layers,
                                                   [&](int i, EncBlock& b) { return bind_encoder_block(ctx, h, i, b); });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The input of the first projection spans downsample_factor encoder widths, as check_hparams
    // has made sure. Its output has the decoder's width, so an audio embedding has the same width
    // as a token embedding.
    if (transcribe_status s = bind(ctx, {
                                            {&w.proj_1, "proj.linear_1.weight", &mat, {h.proj_input_dim, H}},
                                            {&w.proj_2, "proj.linear_2.weight", &mat, {H, H}},
                                            {&w.token_embd, "dec.token_embd.weight", &mat, {H, h.dec_vocab_size}},
                                        });
        s != TRANSCRIBE_OK) {
        return s;
    }
    audio_llm::LayerNames names;
    names.count_key = "stt.voxtral_realtime.decoder.n_layers";
    // Used as a format string with the layer index, so it must keep exactly one %d.
    names.gate_up_mismatch = "voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d";
    const int64_t A = h.ada_hidden;
    // The shared code binds the usual decoder tensors; the callback adds the rows that only this
    // family has. They form a bottleneck per layer, from H down to A and back up to H.
    if (transcribe_status s = audio_llm::bind_decoder_layers(
            ctx, decoder_shape(h), names, w.dec_blocks, k_family,
            [&](int i, DecBlock& b) -> std::vector<weights::TensorRow> {
                return {{&b.ada_1, layer_name("dec", i, "ada.linear_1.weight"), &mat, {H, A}},
                        {&b.ada_2, layer_name("dec", i, "ada.linear_2.weight"), &mat, {A, H}}};
            });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The table holds one frequency for every two channels of the time embedding, so an embed_dim
    // of 3072 needs 1536 entries.
    return bind(ctx, {
                         {&w.output_norm, "dec.output_norm.weight", &k_f32, {H}},
                         {&w.time_inv_freq, "dec.time_embed.inv_freq", &k_f32, {h.embed_dim / 2}},
                     });
}

// Sets what holds for the family whatever the file says. load_model calls it before
// read_family_keys, so values the file may change have to be set again afterwards. The feature bit
// is ORed in, which keeps bits that are already set.
void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.caps.streaming = true;
    model.caps.features |= 0x8u;
}

audio_llm::DecoderShape decoder_shape(const HParams& h) { return audio_llm::decoder_shape_of(h); }

// ---- load ----

namespace {

// Fills the model in dependency order: family keys, hparams, token ids, front end and finally the
// weights. Everything cheap is checked before any weight is placed, so a bad file fails early.
transcribe_status load_model(Loader& loader, const transcribe_model_load_params* params, Model& model) {
    model.variant = loader.variant.empty() ? k_default_variant : loader.variant;
    apply_family_invariants(model);
    if (transcribe_status s = read_family_keys(loader, model); s != TRANSCRIBE_OK) return s;
    // The run only transcribes: no file may announce translation.
    model.caps.translate = false;
    HParams& h = model.hparams;
    if (transcribe_status s = read_hparams(loader.gguf, h); s != TRANSCRIBE_OK) return s;
    // Replaces whatever the earlier steps left. The limit at run time is the comparison of the
    // number of audio embeddings with dec_max_position_embeddings.
    model.caps.max_audio_ms = 0;
    const Tokenizer& tok = model.text_tokenizer;
    // The piece count and the two ids come from the tokenizer and not from the hparam keys. They
    // must be in h before decoder_shape(h) is taken for the vocabulary check.
    h.n_tokenizer_pieces = static_cast<int32_t>(tok.tokens.size());
    h.bos_token_id = tok.bos_id;
    h.eos_token_id = tok.eos_id;
    if (transcribe_status s = audio_llm::check_vocabulary(decoder_shape(h), tok, k_family, {.no_eos = {}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    model.bos_id = tok.bos_id;
    model.eos_id = tok.eos_id;
    model.stream_pad_id = h.streaming_pad_token_id;
    model.left_pad = k_left_pad;
    // Both ids are needed: bos is the first id of every prompt, and the decode loops compare each
    // token with eos to know when to stop.
    if (model.bos_id < 0 || model.eos_id < 0) return refuse_load("voxtral_realtime: tokenizer missing bos/eos id");
    // Every prompt id indexes the embedding.
    if (model.stream_pad_id < 0 || model.stream_pad_id >= h.dec_vocab_size) {
        return refuse_load("voxtral_realtime: invalid streaming_pad token id");
    }
    if (transcribe_status s = audio_llm::install_mel(loader, audio_llm::mel_config_of(h), k_family, model.mel);
        s != TRANSCRIBE_OK) {
        return s;
    }

    // The callbacks refer to h and model.weights, which live inside model and so outlast the call.
    // The first binds the tensors once a context exists; the second records the backend name, and
    // a plan without a primary backend leaves the name as it was.
    return audio_llm::place_decoder_model(
        loader, params, k_family, model, decoder_shape(h), model.weights.dec_blocks,
        {&model.weights.token_embd, nullptr},
        [&](ggml_context* ctx) { return build_weights(ctx, h, model.weights); },
        [&] {
            if (model.plan.primary != nullptr) model.backend_name = ggml_backend_name(model.plan.primary);
            return TRANSCRIBE_OK;
        });
}

}  // namespace

// The buffer goes before the ggml context, as the context holds the tensors that point into the
// buffer.
Session::~Session() {
    enc_kv.free();
    safe_buffer_free(ada_buf);
    if (ada_ctx != nullptr) ggml_free(ada_ctx);
}

// The shared template takes load_model as the step that fills a Model of this family.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_family_model<Model>(arch, loader, params, out, load_model);
}

// The session starts with a decoder cache of k_initial_kv positions. forward_buffer replaces it
// with a larger one when a clip needs more, so this size is a starting point and no limit on the
// audio.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return audio_llm::init_session<Session, Model>(
        arch, model, params, true, k_initial_kv, out,
        "voxtral_realtime init_context: KV cache allocation failed \xE2\x80\x94 out of memory.");
}

}  // namespace transcribe::voxtral_realtime
