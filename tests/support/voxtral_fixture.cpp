/*
 * Turns one VoxtralShape into the two halves of a voxtral model file: the metadata keys and the
 * list of tensors. Both halves take their sizes from the same shape, so a change to a shape must
 * reach the file through its fields, or keys and tensors stop agreeing. Within a shape the
 * vocabulary comes first, since token ids are looked up in it by text. The decoder's naming
 * choices are shared by the tensor list and the planted fill.
 */
#include "support/voxtral_fixture.h"

#include <string>

namespace test_support {

namespace {

const std::vector<std::string> k_voxtral_specials = {"<s>",     "</s>",          "[INST]",      "[/INST]",
                                                     "[AUDIO]", "[BEGIN_AUDIO]", "[TRANSCRIBE]"};
// Joined to the front of pieces such as "this" and "hello"; "lang", "fr" and "Hallo" go without
// it.
const std::string k_voxtral_space = "\xC4\xA0";

// The decoder's tensors: no q/k norms, an untied head planted as the embedding.
LmTensorNames voxtral_lm_names() {
    LmTensorNames n;
    n.qk_norm = false;
    n.embeddings.push_back("dec.output.weight");
    return n;
}

}  // namespace

VoxtralShape small_voxtral_shape() {
    VoxtralShape s;
    s.vocab = planted_vocab(k_voxtral_specials, {},
                            {"lang", ":", "fr", "Translate", k_voxtral_space + "this", k_voxtral_space + "to",
                             k_voxtral_space + "German", k_voxtral_space + "English", k_voxtral_space + "ja", ".",
                             k_voxtral_space + "hello", k_voxtral_space + "world", "Hallo", "\xC4\x8A"},
                            "</s>");
    // The lookup needs the vocabulary filled in above.
    s.bos_id = s.vocab.id("<s>");
    // Replaces the whole decoder shape, so the layer count has to be set after it.
    s.lm = one_hot_lm(s.vocab.size());
    s.lm.n_layer = 3;
    return s;
}

VoxtralShape long_chunk_voxtral_shape() {
    VoxtralShape s = small_voxtral_shape();
    s.enc_layers = 1;
    // 1500 positions make 2 * 1500 * 160 = 480000 samples, or 3000 hops of 160, which is the frame
    // limit set next; change the two together.
    s.positions = 1500;
    s.nb_max_frames = 3000;
    s.max_positions = 32768;
    return s;
}

void add_voxtral_keys(GgufWriter& w, const VoxtralShape& s) {
    const std::string e = "stt.voxtral.encoder.", p = "stt.voxtral.projector.", d = "stt.voxtral.decoder.";
    w.set_string("general.architecture", "voxtral");
    w.set_u32(e + "n_layers", s.enc_layers);
    w.set_u32(e + "d_model", s.d_model);
    w.set_u32(e + "n_heads", s.enc_heads);
    // Integer division: d_model has to be a multiple of enc_heads. The small shape gives 16 / 2 =
    // 8, the full one 1280 / 20 = 64.
    w.set_u32(e + "head_dim", s.d_model / s.enc_heads);
    w.set_u32(e + "ffn_dim", s.ffn_dim);
    w.set_u32(e + "num_mel_bins", s.mel_bins);
    w.set_u32(e + "max_source_positions", s.positions);
    w.set_string(e + "activation", "gelu");
    w.set_u32(p + "downsample_factor", s.downsample);
    // Equals the first dimension of proj.linear_1.weight: 16 * 4 = 64 in the small shape.
    w.set_u32(p + "input_dim", s.d_model * s.downsample);
    w.set_string(p + "hidden_act", "gelu");
    w.set_u32(d + "n_layers", s.lm.n_layer);
    w.set_u32(d + "hidden_size", s.lm.n_embd);
    w.set_u32(d + "intermediate_size", s.lm.n_ff);
    w.set_u32(d + "n_heads", s.lm.n_head);
    w.set_u32(d + "n_kv_heads", s.lm.n_head_kv);
    // Has its own key because it need not be hidden_size / n_heads: the full shape has 128, while
    // 3072 / 32 is 96.
    w.set_u32(d + "head_dim", s.lm.head_dim);
    w.set_string(d + "hidden_act", "silu");
    w.set_f32(d + "rms_norm_eps", s.rms_eps);
    w.set_f32(d + "rope_theta", s.rope_theta);
    w.set_u32(d + "max_position_embeddings", s.max_positions);
    // Counted from the pieces, while the embedding tensors are sized from s.lm, so s.lm.vocab must
    // equal this count.
    w.set_u32(d + "vocab_size", s.vocab.size());
    w.set_u32("stt.voxtral.audio_token_id", s.audio_id());
    w.set_string("stt.frontend.type", "mel");
    w.set_u32("stt.frontend.num_mels", s.mel_bins);
    w.set_u32("stt.frontend.sample_rate", 16000);
    w.set_u32("stt.frontend.n_fft", 400);
    w.set_u32("stt.frontend.win_length", 400);
    w.set_u32("stt.frontend.hop_length", 160);
    w.set_string("stt.frontend.window", "hann_periodic");
    w.set_string("stt.frontend.normalize", "global");
    w.set_f32("stt.frontend.dither", 0.0f);
    w.set_f32("stt.frontend.pre_emphasis", 0.0f);
    w.set_f32("stt.frontend.f_min", 0.0f);
    w.set_f32("stt.frontend.f_max", 8000.0f);
    // With the default 8 positions this is 2 * 8 * 160 = 2560.
    w.set_u32("stt.frontend.n_samples", s.chunk_samples());
    if (s.nb_max_frames > 0) w.set_u32("stt.frontend.nb_max_frames", s.nb_max_frames);
    add_planted_tokenizer(w, s.vocab);
    if (s.bos_id >= 0) w.set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(s.bos_id));
}

std::vector<TensorSpec> voxtral_tensor_specs(const VoxtralShape& s) {
    const ggml_type m = s.matrix_type, c = s.conv_type, f = GGML_TYPE_F32;
    const int64_t D = s.d_model, F = s.ffn_dim, M = s.mel_bins, P = s.positions, H = s.lm.n_embd;
    // Dimensions run innermost first, as ggml stores them: kernel width 3, input channels, output
    // channels. The first convolution goes from mel bins to d_model, the second keeps d_model.
    // Biases, norms and positions stay F32 whatever the matrix type.
    std::vector<TensorSpec> out = {
        {"enc.conv.0.weight", {3, M, D}, c}, {"enc.conv.0.bias", {D}, f},       {"enc.conv.1.weight", {3, D, D}, c},
        {"enc.conv.1.bias", {D}, f},         {"enc.pos_emb.weight", {D, P}, f}, {"enc.ln_post.weight", {D}, f},
        {"enc.ln_post.bias", {D}, f},
    };
    for (int i = 0; i < s.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        out.push_back({p + "norm_attn.weight", {D}, f});
        out.push_back({p + "norm_attn.bias", {D}, f});
        out.push_back({p + "attn.q.weight", {D, D}, m});
        out.push_back({p + "attn.q.bias", {D}, f});
        // The key projection has no bias, unlike q, v and out.
        out.push_back({p + "attn.k.weight", {D, D}, m});
        out.push_back({p + "attn.v.weight", {D, D}, m});
        out.push_back({p + "attn.v.bias", {D}, f});
        out.push_back({p + "attn.out.weight", {D, D}, m});
        out.push_back({p + "attn.out.bias", {D}, f});
        out.push_back({p + "norm_ffn.weight", {D}, f});
        out.push_back({p + "norm_ffn.bias", {D}, f});
        out.push_back({p + "ffn.fc1.weight", {D, F}, m});
        out.push_back({p + "ffn.fc1.bias", {F}, f});
        out.push_back({p + "ffn.fc2.weight", {F, D}, m});
        out.push_back({p + "ffn.fc2.bias", {D}, f});
    }
    out.push_back({"proj.linear_1.weight", {D * s.downsample, H}, m});
    out.push_back({"proj.linear_2.weight", {H, H}, m});
    out.push_back({"dec.token_embd.weight", planted_lm_ne(LmTensor::token_embd, s.lm), m});
    // A tensor of its own with the shape of the token embedding, as the head is untied.
    out.push_back({"dec.output.weight", planted_lm_ne(LmTensor::token_embd, s.lm), m});
    add_lm_layer_specs(out, s.lm, voxtral_lm_names(), m, s.gate_type, s.up_type);
    out.push_back({"dec.output_norm.weight", {H}, f});
    return out;
}

void add_voxtral_tensors(GgufWriter& w, const VoxtralShape& shape, uint32_t seed, const TensorFill& fill) {
    add_listed_tensors(w, voxtral_tensor_specs(shape), seed, fill, lm_default_values);
}

TensorFill voxtral_planted_fill(const VoxtralShape& shape, const std::map<int32_t, int32_t>& successor) {
    // Takes the same names as the tensor list; they count dec.output.weight among the embeddings,
    // so the head is planted along with them.
    return planted_lm_fill(shape.lm, successor, voxtral_lm_names());
}

VoxtralShape full_voxtral_shape(ggml_type type) {
    VoxtralShape s;
    s.enc_layers = 32;
    s.d_model = 1280;
    s.enc_heads = 20;
    s.ffn_dim = 5120;
    s.mel_bins = 128;
    s.positions = 1500;
    s.downsample = 4;
    s.nb_max_frames = 3000;
    s.max_positions = 131072;
    s.rope_theta = 100000000.0f;
    // Filled by position, so it relies on the member order of PlantedLmShape: width, heads,
    // key/value heads, head size, feed-forward size, layers, vocabulary.
    s.lm = {3072, 32, 8, 128, 8192, 30, 131072};
    s.vocab.tokens = k_voxtral_specials;
    s.vocab.types.assign(s.vocab.tokens.size(), 3);
    // Reads s.lm.vocab, so the decoder shape must be set by now; the special tokens, already in
    // the list, keep the lowest ids.
    pad_vocab(s.vocab, s.lm.vocab);
    s.vocab.eos_id = s.vocab.id("</s>");
    s.bos_id = s.vocab.id("<s>");
    s.matrix_type = type;
    s.conv_type = GGML_TYPE_F16;
    return s;
}

bool write_full_voxtral(const std::string& path, ggml_type type, uint32_t seed) {
    return write_shape_file(path, full_voxtral_shape(type), add_voxtral_keys, add_voxtral_tensors, seed);
}

}  // namespace test_support
