// The qwen3_asr key contract, its checks, the weight tensors, the chat
// pieces, the audio limit, load with the packed gate/up weights, and sessions.
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/audio_llm/context.h"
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
#include "models/qwen3_asr/qwen3_asr.h"

namespace transcribe::qwen3_asr {

// Turns a model file into a ready qwen3_asr model and registers the family's entry points in one
// table. Loading reads the keys into QwenAsrHParams, refuses values the graphs cannot honour, and
// then binds each tensor by name, type and shape. The later steps trust the earlier ones: tensor
// shapes are computed from checked hparams, and token ids are checked against the loaded
// tokenizer. decoder_shape and decoder_of give the shared audio_llm code its view of the decoder,
// for loading as well as for the graphs. Failures travel back as a transcribe_status, and the
// first one ends the load.
const Arch arch = {"qwen3_asr", load,    init_context, run,     run_batch, nullptr,
                   nullptr,     nullptr, nullptr,      nullptr, nullptr, nullptr};

namespace {

constexpr const char* k_family = "qwen3_asr";

// ---- keys ----

using U32Key = U32Row<QwenAsrHParams>;

// Each row pairs a key with the member it fills and a limit, so adding a key means adding a row
// and no new reading code.
transcribe_status read_u32_keys(const gguf_context* gguf, const U32Key* keys, size_t n, QwenAsrHParams& h) {
    return read_u32_rows(gguf, keys, n, k_family, h);
}

transcribe_status read_strings(const gguf_context* gguf, std::initializer_list<std::pair<const char*, std::string*>> keys) {
    return audio_llm::read_string_keys(gguf, k_family, keys);
}

// Fills only the encoder fields. Relations between fields are left to check_hparams, which runs
// once the decoder and front-end keys are there too.
transcribe_status read_encoder_keys(const gguf_context* gguf, QwenAsrHParams& h) {
    // enc_n_window sets the size of the graph's input, since a chunk is twice that many frames.
    const U32Key keys[] = {
        {"stt.qwen3_asr.encoder.n_layers", &QwenAsrHParams::enc_n_layers, k_max_encoder_layers},
        {"stt.qwen3_asr.encoder.d_model", &QwenAsrHParams::enc_d_model, limits::max_model_width},
        {"stt.qwen3_asr.encoder.n_heads", &QwenAsrHParams::enc_n_heads, limits::max_heads},
        {"stt.qwen3_asr.encoder.ffn_dim", &QwenAsrHParams::enc_ffn_dim, limits::max_model_width},
        {"stt.qwen3_asr.encoder.num_mel_bins", &QwenAsrHParams::enc_num_mel_bins, limits::max_num_mels},
        {"stt.qwen3_asr.encoder.downsample_hidden", &QwenAsrHParams::enc_downsample_hidden, limits::max_model_width},
        {"stt.qwen3_asr.encoder.output_dim", &QwenAsrHParams::enc_output_dim, limits::max_model_width},
        {"stt.qwen3_asr.encoder.max_source_positions", &QwenAsrHParams::enc_max_source_positions, 0},
        {"stt.qwen3_asr.encoder.n_window", &QwenAsrHParams::enc_n_window, limits::max_fft_length},
        {"stt.qwen3_asr.encoder.n_window_infer", &QwenAsrHParams::enc_n_window_infer, 0},
        {"stt.qwen3_asr.encoder.conv_chunksize", &QwenAsrHParams::enc_conv_chunksize, 0},
    };
    if (transcribe_status s = read_u32_keys(gguf, keys, std::size(keys), h); s != TRANSCRIBE_OK) return s;
    return read_strings(gguf, {{"stt.qwen3_asr.encoder.activation", &h.enc_activation}});
}

// Sizes, activation, norms and head keys follow names shared between families, so the audio_llm
// readers take only the prefix. The rope sections and audio token ids are specific to this family
// and are listed by full key.
transcribe_status read_decoder_keys(const gguf_context* gguf, QwenAsrHParams& h) {
    const std::string prefix = "stt.qwen3_asr.decoder.";
    if (transcribe_status s = audio_llm::read_decoder_sizes(gguf, k_family, prefix, k_max_decoder_layers, h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = audio_llm::read_decoder_act_norms(gguf, k_family, prefix, h); s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Key sections[] = {
        {"stt.qwen3_asr.decoder.rope_mrope_section_t", &QwenAsrHParams::dec_rope_mrope_section_t, 0},
        {"stt.qwen3_asr.decoder.rope_mrope_section_h", &QwenAsrHParams::dec_rope_mrope_section_h, 0},
        {"stt.qwen3_asr.decoder.rope_mrope_section_w", &QwenAsrHParams::dec_rope_mrope_section_w, 0},
    };
    if (transcribe_status s = read_u32_keys(gguf, sections, std::size(sections), h); s != TRANSCRIBE_OK) return s;
    // The key is optional with a default of true, so a file without it passes the later check;
    // only an explicit false is refused.
    if (transcribe_status s = read_optional_bool_kv(gguf, "stt.qwen3_asr.decoder.rope_mrope_interleaved", k_family,
                                                    true, h.dec_rope_mrope_interleaved);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = audio_llm::read_decoder_head_keys(gguf, k_family, prefix, k_max_positions, true, h);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The ids are read as plain numbers here; load_model tests them against the vocabulary once
    // the tokenizer size is known.
    const U32Key ids[] = {
        {"stt.qwen3_asr.audio_token_id", &QwenAsrHParams::audio_token_id, 0},
        {"stt.qwen3_asr.audio_start_token_id", &QwenAsrHParams::audio_start_token_id, 0},
        {"stt.qwen3_asr.audio_end_token_id", &QwenAsrHParams::audio_end_token_id, 0},
    };
    return read_u32_keys(gguf, ids, std::size(ids), h);
}

// Refuses any configuration the fixed graphs would compute wrongly, with a message naming the
// offending value where one helps. It needs every key group read beforehand, as several tests
// compare encoder, decoder and front-end fields.
transcribe_status check_hparams(const QwenAsrHParams& h) {
    // Must stay ahead of the divisibility test, which would otherwise divide by a zero head count.
    if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_ffn_dim < 1 ||
        h.enc_num_mel_bins < 1 || h.enc_downsample_hidden < 1 || h.enc_output_dim < 1) {
        return refuse_load("qwen3_asr: encoder hparams must be positive");
    }
    // Each head gets d_model / n_heads channels; a width of 1024 with 16 heads gives 64, while
    // 1000 would leave a remainder.
    if (h.enc_d_model % h.enc_n_heads != 0) {
        return refuse_load("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model,
                           h.enc_n_heads);
    }
    if (transcribe_status s =
            audio_llm::check_decoder(decoder_shape(h), k_family, "stt.qwen3_asr.decoder.rms_norm_eps");
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Both names are accepted because silu and swish are the same function.
    if (h.dec_hidden_act != "silu" && h.dec_hidden_act != "swish") {
        return refuse_load("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                           h.dec_hidden_act.c_str());
    }
    if (h.enc_activation != "gelu") {
        return refuse_load("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", h.enc_activation.c_str());
    }
    if (h.frontend_type != "mel") {
        return refuse_load("qwen3_asr: unsupported frontend type \"%s\"", h.frontend_type.c_str());
    }
    // decoder_of passes the token embedding as the output matrix too, and no separate head tensor
    // is bound, so an untied model would produce wrong logits.
    if (!h.dec_tie_word_embeddings) {
        return refuse_load("qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph "
                           "assumes tied lm_head)");
    }
    // Summed in 64 bits so that three large file values cannot wrap around to the expected total.
    // A head_dim of 128 needs 64, for example 24 + 20 + 20. When the sections cover all rotary
    // pairs and the three position ids are equal, as in audio and text without images, the scheme
    // reduces to ordinary RoPE.
    const int64_t sections = int64_t(h.dec_rope_mrope_section_t) + h.dec_rope_mrope_section_h +
                             h.dec_rope_mrope_section_w;
    if (sections != h.dec_head_dim / 2) {
        return refuse_load("qwen3_asr: mrope_section t+h+w (%lld) != head_dim/2 (%d); single-modality RoPE "
                           "reduction no longer valid",
                           static_cast<long long>(sections), h.dec_head_dim / 2);
    }
    if (!h.dec_rope_mrope_interleaved) {
        return refuse_load("qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes "
                           "the interleaved MRoPE layout");
    }
    // Encoder output rows are placed directly among the token embeddings with no projection in
    // between.
    if (h.enc_output_dim != h.dec_hidden) {
        return refuse_load("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                           h.enc_output_dim, h.dec_hidden);
    }
    // The packed chunks carry the front end's bands into the encoder's input.
    if (h.n_mels != h.enc_num_mel_bins) {
        return refuse_load("qwen3_asr: stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", h.n_mels,
                           h.enc_num_mel_bins);
    }
    return checks::all(k_family,
                       checks::mel_frontend(h.hop_length, h.win_length, h.dither, h.pre_emphasis, h.f_min, h.f_max));
}

}  // namespace

// Public entry for reading and checking the hparams. On an error h may be partly filled, so it
// must not be used unless the status is TRANSCRIBE_OK.
transcribe_status read_qwen3_asr_hparams(const gguf_context* gguf, QwenAsrHParams& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The three readers fill separate groups of fields, and check_hparams has to come last because
    // it compares across them.
    if (transcribe_status s = read_encoder_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_decoder_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = audio_llm::read_mel_keys(gguf, k_family, h); s != TRANSCRIBE_OK) return s;
    return check_hparams(h);
}

// ---- tensors ----

namespace {

// Types allowed for biases and norm weights, which enter the graphs through element-wise adds and
// multiplies.
const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};
// Convolution kernels may also be half precision; quantised types are refused for them, unlike the
// matrices, whose list comes from weights::matrix_types.
const std::vector<ggml_type> k_conv = {GGML_TYPE_F32, GGML_TYPE_F16};

transcribe_status bind(ggml_context* ctx, const std::vector<weights::TensorRow>& rows) {
    return weights::bind_tensors(ctx, rows, k_family);
}

// The format must hold exactly one %d. Names longer than 127 characters would be cut short and
// then fail to match a tensor.
std::string block_name(const char* format, int i) {
    char name[128];
    std::snprintf(name, sizeof(name), format, i);
    return name;
}

// Every row gives the destination pointer, the tensor name, the accepted types and the shape in
// ggml order, input width first. So fc1 is {d, f} and widens, and fc2 is {f, d} and narrows back.
transcribe_status bind_encoder_block(ggml_context* ctx, const QwenAsrHParams& h, int i, QwenAsrEncBlock& b) {
    const std::vector<ggml_type>& mat = weights::matrix_types();
    const int64_t d = h.enc_d_model, f = h.enc_ffn_dim;
    // The suffix is joined on before formatting and so becomes part of the printf format; it must
    // not contain a percent sign. Block 3 with "attn.q.weight" gives "enc.blocks.3.attn.q.weight".
    auto n = [i](const char* suffix) { return block_name((std::string("enc.blocks.%d.") + suffix).c_str(), i); };
    return bind(ctx, {
                         {&b.norm_attn_w, n("norm_attn.weight"), &k_f32, {d}},
                         {&b.norm_attn_b, n("norm_attn.bias"), &k_f32, {d}},
                         {&b.q_w, n("attn.q.weight"), &mat, {d, d}},
                         {&b.q_b, n("attn.q.bias"), &k_f32, {d}},
                         {&b.k_w, n("attn.k.weight"), &mat, {d, d}},
                         {&b.k_b, n("attn.k.bias"), &k_f32, {d}},
                         {&b.v_w, n("attn.v.weight"), &mat, {d, d}},
                         {&b.v_b, n("attn.v.bias"), &k_f32, {d}},
                         {&b.out_w, n("attn.out.weight"), &mat, {d, d}},
                         {&b.out_b, n("attn.out.bias"), &k_f32, {d}},
                         {&b.norm_ffn_w, n("norm_ffn.weight"), &k_f32, {d}},
                         {&b.norm_ffn_b, n("norm_ffn.bias"), &k_f32, {d}},
                         {&b.fc1_w, n("ffn.fc1.weight"), &mat, {d, f}},
                         {&b.fc1_b, n("ffn.fc1.bias"), &k_f32, {f}},
                         {&b.fc2_w, n("ffn.fc2.weight"), &mat, {f, d}},
                         {&b.fc2_b, n("ffn.fc2.bias"), &k_f32, {d}},
                     });
}

}  // namespace

// Binds each tensor of the model into w, encoder first and then decoder, and stops at the first
// group that fails. Since w may then hold only some of its pointers, it is usable only after
// TRANSCRIBE_OK.
transcribe_status build_qwen3_asr_weights(ggml_context* ctx, const QwenAsrHParams& h, QwenAsrWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const std::vector<ggml_type>& mat = weights::matrix_types();
    const int64_t C = h.enc_downsample_hidden, D = h.enc_d_model, O = h.enc_output_dim;
    // Bands left after the three stride-2 convolutions, by the same rounding as the time axis: 128
    // gives 64, 32, 16. build_stem flattens channels and bands to C * F3, so conv_out must have
    // that input width; with 128 bands it is 16 * C.
    const int64_t F3 = ((((h.enc_num_mel_bins + 1) / 2) + 1) / 2 + 1) / 2;
    if (transcribe_status s = bind(ctx, {
                                            {&w.conv0_w, "enc.conv.0.weight", &k_conv, {3, 3, 1, C}},
                                            {&w.conv0_b, "enc.conv.0.bias", &k_f32, {C}},
                                            {&w.conv1_w, "enc.conv.1.weight", &k_conv, {3, 3, C, C}},
                                            {&w.conv1_b, "enc.conv.1.bias", &k_f32, {C}},
                                            {&w.conv2_w, "enc.conv.2.weight", &k_conv, {3, 3, C, C}},
                                            {&w.conv2_b, "enc.conv.2.bias", &k_f32, {C}},
                                            {&w.conv_out_w, "enc.conv_out.weight", &mat, {C * F3, D}},
                                        });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Compares the key with the blocks present in the file, found by this prefix and suffix.
    // Binding alone would look up only blocks below the key's count and not notice extra ones.
    if (transcribe_status s = weights::check_block_count(ctx, "stt.qwen3_asr.encoder.n_layers", h.enc_n_layers,
                                                         "enc.blocks.", ".norm_attn.weight", k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The lambda is called with a block index and the matching entry of enc_blocks, so the
    // vector's size is what the encoder graphs later use as their depth.
    if (transcribe_status s = weights::bind_blocks(
            w.enc_blocks, h.enc_n_layers, [&](int i, QwenAsrEncBlock& b) { return bind_encoder_block(ctx, h, i, b); });
        s != TRANSCRIBE_OK) {
        return s;
    }
    // proj1 keeps the encoder width and proj2 maps it to O, the width check_hparams requires to
    // equal the decoder's.
    if (transcribe_status s = bind(ctx, {
                                            {&w.ln_post_w, "enc.ln_post.weight", &k_f32, {D}},
                                            {&w.ln_post_b, "enc.ln_post.bias", &k_f32, {D}},
                                            {&w.proj1_w, "enc.proj1.weight", &mat, {D, D}},
                                            {&w.proj1_b, "enc.proj1.bias", &k_f32, {D}},
                                            {&w.proj2_w, "enc.proj2.weight", &mat, {D, O}},
                                            {&w.proj2_b, "enc.proj2.bias", &k_f32, {O}},
                                        });
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s =
            audio_llm::bind_token_embedding(ctx, decoder_shape(h), "dec.token_embd.weight", w.token_embd, k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    audio_llm::LayerNames layers;
    layers.count_key = "stt.qwen3_asr.decoder.n_layers";
    // Tells the shared binder that this decoder normalises queries and keys, so those norm weights
    // belong to every layer.
    layers.qk_norm = true;
    // The gate and up matrices of a layer are packed together at load, which needs a common dtype;
    // the text reports the layer index and the two types.
    layers.gate_up_mismatch = "qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)";
    if (transcribe_status s = audio_llm::bind_decoder_layers(ctx, decoder_shape(h), layers, w.dec_blocks, k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // The final norm is as wide as the decoder. No output matrix follows it, because the token
    // embedding serves as one.
    return bind(ctx, {{&w.output_norm, "dec.output_norm.weight", &k_f32, {h.dec_hidden}}});
}

// Sets capabilities that hold for the family. It runs before the file's keys are read, so those
// can still change them, and load_model resets translate afterwards for that reason.
void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = false;
    // Adds its bit to the features without clearing those already set.
    model.caps.features |= 0x8u;
}

// Derives the longest audio from the decoder's position limit after setting 304 positions aside.
// With a hop of 160 at 16000 Hz each remaining position is worth 80 ms, so 65536 positions allow
// 65232 * 80 = 5218560 ms.
int64_t max_audio_ms(const QwenAsrHParams& h) {
    // 305 is the smallest limit that leaves one position for audio; below it the unsigned
    // conversion of the difference would wrap to a huge number. The test on sample_rate prevents a
    // division by zero.
    if (h.dec_max_position_embeddings < 305 || h.hop_length < 1 || h.sample_rate < 1) return 0;
    // Multiplies before dividing, in 64 bits, so that precision is lost only in the final
    // division.
    return static_cast<int64_t>(uint64_t(h.hop_length) * uint64_t(h.dec_max_position_embeddings - 304) * 8000u /
                                uint64_t(h.sample_rate));
}

// The checks, the tensor binding and the graphs all get the decoder's sizes through this one
// conversion, so they cannot disagree.
audio_llm::DecoderShape decoder_shape(const QwenAsrHParams& h) { return audio_llm::decoder_shape_of(h); }

// token_embd is passed twice, as the input embedding and as the output matrix, which is the tying
// that check_hparams insists on. The weights must be bound before this is called.
audio_llm::Decoder decoder_of(const QwenAsrWeights& w, const QwenAsrHParams& h) {
    return audio_llm::describe_decoder(decoder_shape(h), w.token_embd, w.output_norm, w.token_embd, w.dec_blocks);
}

// ---- load ----

namespace {

// Runs the family's part of a load in dependency order: tokenizer and capabilities, chat pieces,
// hparams, checks against the vocabulary, mel front end, and the tensors last. Bad metadata is
// therefore refused before any weights are placed.
transcribe_status load_model(Loader& loader, const transcribe_model_load_params* params, QwenAsrModel& model) {
    model.variant = loader.variant.empty() ? "qwen3-asr" : loader.variant;
    apply_family_invariants(model);
    // Fills the tokenizer among other things, so it has to come before resolve_chatml and the
    // vocabulary checks.
    if (transcribe_status s = read_family_keys(loader, model); s != TRANSCRIBE_OK) return s;
    // The run only transcribes, whatever the file's capability keys say.
    model.caps.translate = false;
    // The template is optional information: a key that cannot be read leaves it empty and the load
    // goes on, unlike the other reads here.
    if (read_optional_string_kv(loader.gguf, "tokenizer.chat_template", k_family, "", model.chat_template) !=
        TRANSCRIBE_OK) {
        model.chat_template.clear();
    }
    const Tokenizer& tok = model.text_tokenizer;
    // Looks up the chat markers in the tokenizer, so a vocabulary without them fails at load and
    // not during a run.
    if (transcribe_status s = audio_llm::resolve_chatml(tok, model.chat, k_family); s != TRANSCRIBE_OK) return s;
    QwenAsrHParams& h = model.hparams;
    if (transcribe_status s = read_qwen3_asr_hparams(loader.gguf, h); s != TRANSCRIBE_OK) return s;
    // Must follow the hparam read, since it depends on the hop, the sample rate and the position
    // limit.
    model.caps.max_audio_ms = max_audio_ms(h);
    // These two values come from the tokenizer and not from the family's keys. They are set before
    // the shape is derived, so that it is taken from complete hparams.
    h.eos_token_id = tok.eos_id;
    h.n_tokenizer_pieces = static_cast<int32_t>(tok.tokens.size());
    const audio_llm::DecoderShape shape = decoder_shape(h);
    if (transcribe_status s = audio_llm::check_vocabulary(shape, tok, k_family); s != TRANSCRIBE_OK) return s;
    // Each id is listed with its key. An id past the end of the vocabulary would index outside the
    // embedding table; the format takes the family, the id and the vocabulary size.
    if (transcribe_status s = audio_llm::check_token_ids(
            shape,
            {{"stt.qwen3_asr.audio_token_id", h.audio_token_id},
             {"stt.qwen3_asr.audio_start_token_id", h.audio_start_token_id},
             {"stt.qwen3_asr.audio_end_token_id", h.audio_end_token_id}},
            k_family,
            "%s: audio token id %d outside the vocabulary (%d)");
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Built from hparams whose mel settings check_hparams has already passed, including a band
    // count equal to the encoder's.
    if (transcribe_status s = audio_llm::install_mel(loader, audio_llm::mel_config_of(h), k_family, model.mel);
        s != TRANSCRIBE_OK) {
        return s;
    }
    // Binding is passed as a callback because the tensor context comes from the shared placement
    // code. The lambda refers to h and model, which both outlive this call.
    return audio_llm::place_decoder_model(
        loader, params, k_family, model, shape, model.weights.dec_blocks, {&model.weights.token_embd, nullptr},
        [&](ggml_context* ctx) { return build_qwen3_asr_weights(ctx, h, model.weights); });
}

}  // namespace

// The shared template deals with the model object and out, and calls load_model for the family's
// steps.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_family_model<QwenAsrModel>(arch, loader, params, out, load_model);
}

// Sessions use the shared audio_llm setup with this family's session and model types; k_initial_kv
// is passed as the starting size of the key/value cache.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return audio_llm::init_session<QwenAsrSession, QwenAsrModel>(arch, model, params, false, k_initial_kv, out);
}

}  // namespace transcribe::qwen3_asr
