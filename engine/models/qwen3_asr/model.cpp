// The qwen3_asr key contract, its checks, the weight tensors, the chat
// pieces, the audio limit, load with the packed gate/up weights, and sessions.
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/audio_llm_session.h"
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

const Arch arch = {"qwen3_asr", load,    init_context, run,     run_batch, nullptr,
                   nullptr,     nullptr, nullptr,      nullptr, nullptr, nullptr};

namespace {

constexpr const char* k_family = "qwen3_asr";

// ---- keys ----

using U32Key = U32Row<QwenAsrHParams>;

transcribe_status read_u32_keys(const gguf_context* gguf, const U32Key* keys, size_t n, QwenAsrHParams& h) {
    return read_u32_rows(gguf, keys, n, k_family, h);
}

transcribe_status read_strings(const gguf_context* gguf, std::initializer_list<std::pair<const char*, std::string*>> keys) {
    for (auto [key, field] : keys) {
        if (transcribe_status s = read_required_string_kv(gguf, key, k_family, *field); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

transcribe_status read_floats(const gguf_context* gguf, std::initializer_list<std::pair<const char*, float*>> keys) {
    for (auto [key, field] : keys) {
        if (transcribe_status s = read_required_f32_kv(gguf, key, k_family, *field); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

transcribe_status read_encoder_keys(const gguf_context* gguf, QwenAsrHParams& h) {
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

transcribe_status read_decoder_keys(const gguf_context* gguf, QwenAsrHParams& h) {
    const U32Key sizes[] = {
        {"stt.qwen3_asr.decoder.n_layers", &QwenAsrHParams::dec_n_layers, k_max_decoder_layers},
        {"stt.qwen3_asr.decoder.hidden_size", &QwenAsrHParams::dec_hidden, limits::max_model_width},
        {"stt.qwen3_asr.decoder.intermediate_size", &QwenAsrHParams::dec_intermediate, 4 * limits::max_model_width},
        {"stt.qwen3_asr.decoder.n_heads", &QwenAsrHParams::dec_n_heads, limits::max_heads},
        {"stt.qwen3_asr.decoder.n_kv_heads", &QwenAsrHParams::dec_n_kv_heads, limits::max_heads},
        {"stt.qwen3_asr.decoder.head_dim", &QwenAsrHParams::dec_head_dim, limits::max_model_width},
    };
    if (transcribe_status s = read_u32_keys(gguf, sizes, std::size(sizes), h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_strings(gguf, {{"stt.qwen3_asr.decoder.hidden_act", &h.dec_hidden_act}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_floats(gguf, {{"stt.qwen3_asr.decoder.rms_norm_eps", &h.dec_rms_norm_eps},
                                                 {"stt.qwen3_asr.decoder.rope_theta", &h.dec_rope_theta}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Key sections[] = {
        {"stt.qwen3_asr.decoder.rope_mrope_section_t", &QwenAsrHParams::dec_rope_mrope_section_t, 0},
        {"stt.qwen3_asr.decoder.rope_mrope_section_h", &QwenAsrHParams::dec_rope_mrope_section_h, 0},
        {"stt.qwen3_asr.decoder.rope_mrope_section_w", &QwenAsrHParams::dec_rope_mrope_section_w, 0},
    };
    if (transcribe_status s = read_u32_keys(gguf, sections, std::size(sections), h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_optional_bool_kv(gguf, "stt.qwen3_asr.decoder.rope_mrope_interleaved", k_family,
                                                    true, h.dec_rope_mrope_interleaved);
        s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Key positions[] = {{"stt.qwen3_asr.decoder.max_position_embeddings",
                                 &QwenAsrHParams::dec_max_position_embeddings, k_max_positions}};
    if (transcribe_status s = read_u32_keys(gguf, positions, 1, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_optional_bool_kv(gguf, "stt.qwen3_asr.decoder.tie_word_embeddings", k_family, true,
                                                    h.dec_tie_word_embeddings);
        s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Key ids[] = {
        {"stt.qwen3_asr.decoder.vocab_size", &QwenAsrHParams::dec_vocab_size, static_cast<uint32_t>(limits::max_vocab)},
        {"stt.qwen3_asr.audio_token_id", &QwenAsrHParams::audio_token_id, 0},
        {"stt.qwen3_asr.audio_start_token_id", &QwenAsrHParams::audio_start_token_id, 0},
        {"stt.qwen3_asr.audio_end_token_id", &QwenAsrHParams::audio_end_token_id, 0},
    };
    return read_u32_keys(gguf, ids, std::size(ids), h);
}

transcribe_status read_optional_u32(const gguf_context* gguf, const char* key, int32_t& out) {
    uint32_t value = 0;
    switch (read_uint32_kv(gguf, key, value)) {
        case KV_OK: out = static_cast<int32_t>(value > INT32_MAX ? INT32_MAX : value); return TRANSCRIBE_OK;
        case KV_ABSENT: out = 0; return TRANSCRIBE_OK;
        case KV_WRONG_TYPE: break;
    }
    return refuse_load("qwen3_asr: \"%s\" has wrong type", key);
}

transcribe_status read_frontend_keys(const gguf_context* gguf, QwenAsrHParams& h) {
    if (transcribe_status s = read_strings(gguf, {{"stt.frontend.type", &h.frontend_type}}); s != TRANSCRIBE_OK) {
        return s;
    }
    const U32Key sizes[] = {
        {"stt.frontend.num_mels", &QwenAsrHParams::n_mels, limits::max_num_mels},
        {"stt.frontend.sample_rate", &QwenAsrHParams::sample_rate, limits::max_sample_rate},
        {"stt.frontend.n_fft", &QwenAsrHParams::n_fft, limits::max_fft_length},
        {"stt.frontend.win_length", &QwenAsrHParams::win_length, limits::max_fft_length},
        {"stt.frontend.hop_length", &QwenAsrHParams::hop_length, limits::max_fft_length},
    };
    if (transcribe_status s = read_u32_keys(gguf, sizes, std::size(sizes), h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s =
            read_strings(gguf, {{"stt.frontend.window", &h.window}, {"stt.frontend.normalize", &h.normalize}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_floats(gguf, {{"stt.frontend.dither", &h.dither},
                                                 {"stt.frontend.pre_emphasis", &h.pre_emphasis},
                                                 {"stt.frontend.f_min", &h.f_min},
                                                 {"stt.frontend.f_max", &h.f_max}});
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_optional_string_kv(gguf, "stt.frontend.pad_mode", k_family, "reflect", h.pad_mode);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_optional_string_kv(gguf, "stt.frontend.mel_norm", k_family, "slaney", h.mel_norm);
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (transcribe_status s = read_optional_bool_kv(gguf, "stt.frontend.center", k_family, true, h.center);
        s != TRANSCRIBE_OK) {
        return s;
    }
    for (auto [key, field] : {std::pair{"stt.frontend.chunk_length", &h.chunk_length},
                              std::pair{"stt.frontend.n_samples", &h.n_samples},
                              std::pair{"stt.frontend.nb_max_frames", &h.nb_max_frames}}) {
        if (transcribe_status s = read_optional_u32(gguf, key, *field); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

transcribe_status check_hparams(const QwenAsrHParams& h) {
    if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_ffn_dim < 1 ||
        h.enc_num_mel_bins < 1 || h.enc_downsample_hidden < 1 || h.enc_output_dim < 1) {
        return refuse_load("qwen3_asr: encoder hparams must be positive");
    }
    if (h.enc_d_model % h.enc_n_heads != 0) {
        return refuse_load("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model,
                           h.enc_n_heads);
    }
    if (h.dec_n_layers < 1 || h.dec_hidden < 1 || h.dec_n_heads < 1 || h.dec_n_kv_heads < 1 || h.dec_head_dim < 1 ||
        h.dec_intermediate < 1) {
        return refuse_load("qwen3_asr: decoder hparams must be positive");
    }
    if (h.dec_n_heads % h.dec_n_kv_heads != 0) {
        return refuse_load("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", h.dec_n_heads,
                           h.dec_n_kv_heads);
    }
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
    if (!h.dec_tie_word_embeddings) {
        return refuse_load("qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph "
                           "assumes tied lm_head)");
    }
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
    if (h.enc_output_dim != h.dec_hidden) {
        return refuse_load("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                           h.enc_output_dim, h.dec_hidden);
    }
    // The packed chunks carry the front end's bands into the encoder's input.
    if (h.n_mels != h.enc_num_mel_bins) {
        return refuse_load("qwen3_asr: stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", h.n_mels,
                           h.enc_num_mel_bins);
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_qwen3_asr_hparams(const gguf_context* gguf, QwenAsrHParams& h) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (transcribe_status s = read_encoder_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_decoder_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    if (transcribe_status s = read_frontend_keys(gguf, h); s != TRANSCRIBE_OK) return s;
    return check_hparams(h);
}

// ---- tensors ----

namespace {

const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};
const std::vector<ggml_type> k_conv = {GGML_TYPE_F32, GGML_TYPE_F16};

transcribe_status bind(ggml_context* ctx, const std::vector<weights::TensorRow>& rows) {
    return weights::bind_tensors(ctx, rows, k_family);
}

std::string block_name(const char* format, int i) {
    char name[128];
    std::snprintf(name, sizeof(name), format, i);
    return name;
}

transcribe_status bind_encoder_block(ggml_context* ctx, const QwenAsrHParams& h, int i, QwenAsrEncBlock& b) {
    const std::vector<ggml_type>& mat = weights::matrix_types();
    const int64_t d = h.enc_d_model, f = h.enc_ffn_dim;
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

transcribe_status bind_decoder_block(ggml_context* ctx, const QwenAsrHParams& h, int i, QwenAsrDecBlock& b) {
    const std::vector<ggml_type>& mat = weights::matrix_types();
    const int64_t H = h.dec_hidden, I = h.dec_intermediate, hd = h.dec_head_dim;
    const int64_t q_dim = int64_t(h.dec_n_heads) * hd, kv_dim = int64_t(h.dec_n_kv_heads) * hd;
    auto n = [i](const char* suffix) { return block_name((std::string("dec.blocks.%d.") + suffix).c_str(), i); };
    if (transcribe_status s = bind(ctx, {
                                            {&b.norm_attn, n("norm_attn.weight"), &k_f32, {H}},
                                            {&b.norm_ffn, n("norm_ffn.weight"), &k_f32, {H}},
                                            {&b.q, n("attn.q.weight"), &mat, {H, q_dim}},
                                            {&b.k, n("attn.k.weight"), &mat, {H, kv_dim}},
                                            {&b.v, n("attn.v.weight"), &mat, {H, kv_dim}},
                                            {&b.o, n("attn.o.weight"), &mat, {q_dim, H}},
                                            {&b.q_norm, n("attn.q_norm.weight"), &k_f32, {hd}},
                                            {&b.k_norm, n("attn.k_norm.weight"), &k_f32, {hd}},
                                            {&b.gate, n("ffn.gate.weight"), &mat, {H, I}},
                                            {&b.up, n("ffn.up.weight"), &mat, {H, I}},
                                            {&b.down, n("ffn.down.weight"), &mat, {I, H}},
                                        });
        s != TRANSCRIBE_OK) {
        return s;
    }
    if (b.gate->type != b.up->type) {
        return refuse_load("qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
                           static_cast<int>(b.gate->type), static_cast<int>(b.up->type));
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status build_qwen3_asr_weights(ggml_context* ctx, const QwenAsrHParams& h, QwenAsrWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const std::vector<ggml_type>& mat = weights::matrix_types();
    const int64_t C = h.enc_downsample_hidden, D = h.enc_d_model, O = h.enc_output_dim;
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
    if (transcribe_status s = weights::check_block_count(ctx, "stt.qwen3_asr.encoder.n_layers", h.enc_n_layers,
                                                         "enc.blocks.", ".norm_attn.weight", k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    w.enc_blocks.assign(static_cast<size_t>(h.enc_n_layers), {});
    for (int i = 0; i < h.enc_n_layers; ++i) {
        if (transcribe_status s = bind_encoder_block(ctx, h, i, w.enc_blocks[static_cast<size_t>(i)]);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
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
    // Feeds get_rows and the tied head; any type.
    w.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (w.token_embd == nullptr) return refuse_load("qwen3_asr: missing tensor \"dec.token_embd.weight\"");
    if (w.token_embd->ne[0] != h.dec_hidden) {
        return refuse_load("qwen3_asr: dec.token_embd.weight ne[0]=%lld, expected %lld",
                           static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(h.dec_hidden));
    }
    if (w.token_embd->ne[1] != h.dec_vocab_size) {
        return refuse_load("qwen3_asr: dec.token_embd.weight ne[1]=%lld, expected %lld",
                           static_cast<long long>(w.token_embd->ne[1]), static_cast<long long>(h.dec_vocab_size));
    }
    if (transcribe_status s = weights::check_block_count(ctx, "stt.qwen3_asr.decoder.n_layers", h.dec_n_layers,
                                                         "dec.blocks.", ".norm_attn.weight", k_family);
        s != TRANSCRIBE_OK) {
        return s;
    }
    w.dec_blocks.assign(static_cast<size_t>(h.dec_n_layers), {});
    for (int i = 0; i < h.dec_n_layers; ++i) {
        if (transcribe_status s = bind_decoder_block(ctx, h, i, w.dec_blocks[static_cast<size_t>(i)]);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    return bind(ctx, {{&w.output_norm, "dec.output_norm.weight", &k_f32, {h.dec_hidden}}});
}

void apply_family_invariants(transcribe_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.caps.features |= 0x8u;
}

int64_t max_audio_ms(const QwenAsrHParams& h) {
    if (h.dec_max_position_embeddings < 305 || h.hop_length < 1 || h.sample_rate < 1) return 0;
    return static_cast<int64_t>(uint64_t(h.hop_length) * uint64_t(h.dec_max_position_embeddings - 304) * 8000u /
                                uint64_t(h.sample_rate));
}

causal_lm::BlockView dec_block_view(const QwenAsrDecBlock& b) {
    return {b.norm_attn, b.norm_ffn, b.q, b.k, b.v, b.o, b.q_norm, b.k_norm, b.gate_up, b.down, nullptr};
}

causal_lm::BlockParams dec_block_params(const QwenAsrHParams& h) {
    return {h.dec_n_heads, h.dec_n_kv_heads, h.dec_head_dim, h.dec_max_position_embeddings, h.dec_rms_norm_eps,
            h.dec_rope_theta};
}

// ---- load ----

namespace {

transcribe_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& chat) {
    const std::pair<const char*, int32_t*> pieces[] = {
        {"<|im_start|>", &chat.im_start_id}, {"<|im_end|>", &chat.im_end_id}, {"\xC4\x8A", &chat.newline_id},
        {"system", &chat.system_id},         {"user", &chat.user_id},         {"assistant", &chat.assistant_id},
    };
    for (auto [piece, field] : pieces) {
        *field = tok.find(piece);
        if (*field < 0) return refuse_load("qwen3_asr: chat-template piece \"%s\" not in tokenizer", piece);
    }
    return TRANSCRIBE_OK;
}

transcribe_status install_mel(const Loader& loader, QwenAsrModel& model) {
    const QwenAsrHParams& h = model.hparams;
    MelConfig mel;
    mel.sample_rate = h.sample_rate;
    mel.num_mels = h.n_mels;
    mel.n_fft = h.n_fft;
    mel.win_length = h.win_length;
    mel.hop_length = h.hop_length;
    mel.pre_emphasis = h.pre_emphasis;
    mel.f_min = h.f_min;
    mel.f_max = h.f_max;
    mel.pad_mode = h.pad_mode;
    mel.window = h.window;
    mel.normalize = h.normalize;
    if (transcribe_status s = load_common::read_mel_tables(loader.gguf, loader.path.c_str(), k_family, mel);
        s != TRANSCRIBE_OK) {
        return s;
    }
    model.mel = std::make_unique<MelFrontend>(mel);
    return TRANSCRIBE_OK;
}

transcribe_status pack_weights(QwenAsrModel& model) {
    std::vector<causal_lm::GateUpEntry> entries;
    for (QwenAsrDecBlock& b : model.weights.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    if (!causal_lm::pack_gate_up(model.plan.primary, model.hparams.dec_hidden, model.hparams.dec_intermediate, entries,
                                 model.gate_up, k_family)) {
        model.gate_up.free();
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const causal_lm::BlockParams params = dec_block_params(model.hparams);
    for (size_t i = 0; i < model.weights.dec_blocks.size(); ++i) {
        if (transcribe_status s = causal_lm::check_block(dec_block_view(model.weights.dec_blocks[i]), params,
                                                         model.hparams.dec_hidden, model.hparams.dec_intermediate,
                                                         static_cast<int>(i), k_family);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    return TRANSCRIBE_OK;
}

transcribe_status load_model(Loader& loader, const transcribe_model_load_params* params, QwenAsrModel& model) {
    model.variant = loader.variant.empty() ? "qwen3-asr" : loader.variant;
    apply_family_invariants(model);
    if (transcribe_status s = read_family_keys(loader, model); s != TRANSCRIBE_OK) return s;
    // The run only transcribes, whatever the file's capability keys say.
    model.caps.translate = false;
    if (read_optional_string_kv(loader.gguf, "tokenizer.chat_template", k_family, "", model.chat_template) !=
        TRANSCRIBE_OK) {
        model.chat_template.clear();
    }
    const Tokenizer& tok = model.text_tokenizer;
    if (transcribe_status s = resolve_chat_tokens(tok, model.chat); s != TRANSCRIBE_OK) return s;
    QwenAsrHParams& h = model.hparams;
    if (transcribe_status s = read_qwen3_asr_hparams(loader.gguf, h); s != TRANSCRIBE_OK) return s;
    model.caps.max_audio_ms = max_audio_ms(h);
    h.eos_token_id = tok.eos_id;
    h.n_tokenizer_pieces = static_cast<int32_t>(tok.tokens.size());
    if (h.dec_vocab_size != h.n_tokenizer_pieces) {
        return refuse_load("qwen3_asr: tokenizer vocab (%d) != decoder vocab_size (%d)", h.n_tokenizer_pieces,
                           h.dec_vocab_size);
    }
    if (h.eos_token_id < 0) return refuse_load("qwen3_asr: GGUF tokenizer has no eos_token_id");
    // Every prompt id indexes the embedding.
    for (int32_t id : {h.audio_token_id, h.audio_start_token_id, h.audio_end_token_id}) {
        if (id >= h.dec_vocab_size) {
            return refuse_load("qwen3_asr: audio token id %d outside the vocabulary (%d)", id, h.dec_vocab_size);
        }
    }
    if (transcribe_status s = install_mel(loader, model); s != TRANSCRIBE_OK) return s;

    gguf_context* gguf = nullptr;
    if (transcribe_status s = load_common::open_weight_context(loader.path.c_str(), k_family, &model.weights_ctx, &gguf);
        s != TRANSCRIBE_OK) {
        return s;
    }
    {
        load_common::GgufOwner owner(gguf);
        if (transcribe_status s = build_qwen3_asr_weights(model.weights_ctx, h, model.weights); s != TRANSCRIBE_OK) {
            return s;
        }
        if (transcribe_status s = load_common::place_weights(params, loader.path.c_str(), gguf, model.weights_ctx,
                                                             k_family, model, model.plan, &model.weights_buffer);
            s != TRANSCRIBE_OK) {
            return s;
        }
    }
    return pack_weights(model);
}

}  // namespace

ggml_type kv_cache_type(int32_t precision) { return precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

QwenAsrModel::~QwenAsrModel() {
    if (weights_ctx != nullptr) ggml_free(weights_ctx);
    safe_buffer_free(weights_buffer);
    gate_up.free();
    for (auto it = plan.backends.rbegin(); it != plan.backends.rend(); ++it) safe_backend_free(*it);
    plan.backends.clear();
}

QwenAsrSession::~QwenAsrSession() {
    kv.free();
    kv_batched.free();
    safe_sched_free(sched);  // before cpu, a member freed after this body
    if (compute_ctx != nullptr) ggml_free(compute_ctx);
}

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_family_model<QwenAsrModel>(arch, loader, params, out, load_model);
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return audio_llm::init_session<QwenAsrSession, QwenAsrModel>(arch, model, params, false, k_initial_kv,
                                                                 kv_cache_type, out);
}

}  // namespace transcribe::qwen3_asr
