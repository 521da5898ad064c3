/*
 * Turns one shape struct into a model file whose keys and tensors take their sizes from the same
 * fields, so a changed field moves both together. Writing goes in three steps: the keys, then the
 * tensors, then the file itself. Tensor values come from the caller's fill, then from the defaults
 * here, then from the seed. The planted shape and the planted fill belong together: the first
 * makes the text model as wide as its vocabulary, the second fixes what the CTC heads and the text
 * model answer.
 */
#include "support/granite_nar_fixture.h"

#include <cmath>

#include "support/granite_fixture.h"
#include "support/spec_tensors.h"

namespace test_support {

namespace {

// The batch norm scale is named apart because "conv_bn.weight" does not contain "norm". The final
// test keeps biases out: "out_norm.weight" matches, "out_norm.bias" does not.
bool is_granite_nar_norm_scale(const std::string& name) {
    return (name.find("norm") != std::string::npos || name.ends_with("conv_bn.weight")) && name.ends_with(".weight");
}

}  // namespace

// Built anew on each call from `words` and `extra_pieces` alone, so changing the model's widths
// does not alter it. The fillers go last and leave the ids of the words' pieces where they were.
PlantedVocab GraniteNarShape::vocab() const {
    PlantedVocab v = planted_vocab({"<|end_of_text|>"}, {}, words, "<|end_of_text|>");
    for (int i = 0; i < extra_pieces; ++i) {
        // Tokens and types are parallel lists, so each filler adds one entry to both. With
        // extra_pieces = 2 the vocabulary ends in "<0>", "<1>".
        v.tokens.push_back("<" + std::to_string(i) + ">");
        v.types.push_back(1);
    }
    return v;
}

// The size passed on includes the filler pieces, so the decoder matches the vocab_size key and the
// embedding rows.
PlantedLmShape GraniteNarShape::lm() const {
    return {dec_hidden, dec_heads, dec_kv_heads, dec_head_dim, dec_intermediate, dec_layers, vocab().size()};
}

void add_granite_nar_keys(GgufWriter& w, const GraniteNarShape& s) {
    w.set_string("general.architecture", "granite_speech_nar");
    const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", d = "stt.granite_nar.text.";
    const PlantedVocab vocab = s.vocab();
    // One table lets a single loop write these as u32, so the fields used here must not be
    // negative. Some values are derived: with the default shape input_dim is 2 * 4 = 8 and
    // self_cond_layer is 2 / 2 = 1.
    std::vector<std::pair<std::string, int>> ints = {
        {e + "n_layers", s.enc_layers},
        {e + "hidden", s.enc_hidden},
        {e + "n_heads", s.enc_heads},
        {e + "head_dim", s.enc_head_dim},
        {e + "input_dim", 2 * s.num_mels},
        {e + "output_dim", s.ctc_classes},
        {e + "bpe_output_dim", s.bpe()},
        {e + "bpe_pool_window", s.bpe_pool},
        {e + "self_cond_layer", s.enc_layers / 2},
        {e + "feedforward_mult", s.ff_mult},
        {e + "conv_kernel_size", s.conv_kernel},
        {e + "conv_expansion", s.conv_expansion},
        {e + "max_pos_emb", s.max_pos_emb},
        {e + "context_size", s.context_size},
        {p + "n_layers", s.prj_layers},
        {p + "hidden", s.prj_hidden},
        {p + "mlp_ratio", s.mlp_ratio},
        {p + "n_heads", s.prj_heads},
        {p + "encoder_dim", s.enc_hidden},
        {p + "num_encoder_layers", s.n_captures()},
        {p + "block_size", s.block_size},
        {p + "downsample_rate", s.downsample_rate},
        {p + "llm_dim", s.dec_hidden},
        {d + "n_layers", s.dec_layers},
        {d + "hidden", s.dec_hidden},
        {d + "intermediate", s.dec_intermediate},
        {d + "n_heads", s.dec_heads},
        {d + "n_kv_heads", s.dec_kv_heads},
        {d + "head_dim", s.dec_head_dim},
        {d + "max_position_embeddings", s.dec_max_positions},
        {d + "vocab_size", vocab.size()},
        {d + "bos_id", s.file_bos},
        {d + "eos_id", s.file_eos},
        {d + "pad_id", 0},
        {"stt.frontend.sample_rate", 16000},
        {"stt.frontend.num_mels", s.num_mels},
        {"stt.frontend.n_fft", s.n_fft},
        {"stt.frontend.win_length", s.n_fft},
        {"stt.frontend.hop_length", s.hop_length},
    };
    // Kept out of the table because a shape may ask for a file that lacks this key.
    if (s.write_bpe_blank) ints.push_back({e + "bpe_blank_id", s.bpe_blank});
    for (const auto& [key, value] : ints) w.set_u32(key, static_cast<uint32_t>(value));
    // Leaving the list out changes nothing else: num_encoder_layers and the projector's input
    // width still follow the size of layer_indices.
    if (s.write_layer_indices) w.set_i32s(e + "layer_indices", s.layer_indices);
    w.set_f32(p + "layernorm_eps", 1e-6f);
    w.set_bool(p + "attn_bias", true);
    w.set_bool(p + "mlp_bias", true);
    w.set_bool("stt.granite_nar.scale_projected_embeddings", true);
    w.set_string(d + "hidden_act", "silu");
    w.set_f32(d + "rms_norm_eps", 1e-5f);
    w.set_f32(d + "rope_theta", 10000.0f);
    // Goes with the tensor list, which has the embedding matrix and adds no separate output matrix
    // after it.
    w.set_bool(d + "tie_word_embeddings", true);
    w.set_f32(d + "embedding_multiplier", s.embedding_multiplier);
    w.set_f32(d + "logits_scaling", s.logits_scaling);
    w.set_f32(d + "attention_multiplier", s.attention_multiplier);
    w.set_f32(d + "residual_multiplier", s.residual_multiplier);
    w.set_string("stt.frontend.type", "mel");
    w.set_string("stt.frontend.window", "hann_periodic");
    w.set_string("stt.frontend.normalize", "per_utterance");
    w.set_string("stt.frontend.pad_mode", "reflect");
    w.set_string("stt.frontend.mel_norm", "htk");
    w.set_strings("stt.granite_nar.ctc_chars", {"_", "a", "b", "c", "d"});

    add_planted_tokenizer(w, vocab);
    // One piece both starts and ends a text, so bos takes eos_id. The text.bos_id and text.eos_id
    // keys above carry file_bos and file_eos instead.
    w.set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(vocab.eos_id));
}

std::vector<TensorSpec> granite_nar_tensor_specs(const GraniteNarShape& s) {
    const ggml_type M = s.matrix_type, V = GGML_TYPE_F32;
    const int64_t E = s.enc_hidden, B = s.bpe();
    // `n` is the number of captured encoder layers. Their outputs enter the projector side by
    // side, so its first matrix takes E * n values: 1024 * 4 = 4096 for the full shape.
    const int64_t Q = s.prj_hidden, R = Q * s.mlp_ratio, n = s.n_captures();
    // `nq` is the number of queries for a block: 4 / 2 = 2 by default, 15 / 5 = 3 for the full
    // shape. The division drops a remainder, so block_size should be a multiple of
    // downsample_rate.
    const int64_t S = s.block_size, nq = S / s.downsample_rate, Y = s.dec_hidden;
    const int64_t W = s.vocab().size();
    // Filled by position, so the values must keep the field order of GraniteEncoderSpecs. The
    // closing `true` selects names such as "ff1_up.weight".
    const GraniteEncoderSpecs enc = {2 * s.num_mels, E, s.ctc_classes, E * s.ff_mult,
                                     int64_t(s.enc_heads) * s.enc_head_dim, s.enc_head_dim, s.max_pos_emb,
                                     s.conv_kernel, E * s.conv_expansion, s.enc_layers, M, V, true};
    std::vector<TensorSpec> specs;
    add_granite_encoder_stem_specs(specs, enc);
    // The BPE head sits between the stem and the blocks because the list follows the loader's
    // binding order. bpe_classes = 0 drops both tensors; -1 gives one class more than the
    // vocabulary has pieces.
    if (B > 0) {
        specs.push_back({"enc.ctc_bpe.weight", {E, B}, M});
        specs.push_back({"enc.ctc_bpe.bias", {B}, V});
    }
    add_granite_encoder_block_specs(specs, enc);
    auto add = [&](const std::string& p, std::initializer_list<TensorSpec> rows) {
        for (const TensorSpec& r : rows) specs.push_back({p + r.name, r.ne, r.type});
    };
    add("prj.", {{"layer_projector.weight", {E * n, Q}, M},
                 {"layer_projector.bias", {Q}, V},
                 {"out_norm.weight", {Q}, V},
                 {"out_norm.bias", {Q}, V},
                 {"out_linear.weight", {Q, Y}, M},
                 {"out_linear.bias", {Y}, V},
                 {"query", {Q, nq, 1}, V},
                 {"window_positions", {Q, S, 1}, V}});
    // One norm for each captured layer, as wide as the encoder, since it works on a layer's output
    // before the projector narrows it.
    for (int64_t i = 0; i < n; ++i) {
        add("prj.layer_norms." + std::to_string(i) + ".", {{"weight", {E}, V}, {"bias", {E}, V}});
    }
    for (int i = 0; i < s.prj_layers; ++i) {
        add("prj.blocks." + std::to_string(i) + ".",
            {{"norm_attn.weight", {Q}, V},        {"norm_attn.bias", {Q}, V},
             {"cross_attn_q.weight", {Q, Q}, M},  {"cross_attn_k.weight", {Q, Q}, M},
             {"cross_attn_v.weight", {Q, Q}, M},  {"cross_attn_o.weight", {Q, Q}, M},
             {"cross_attn_q.bias", {Q}, V},       {"cross_attn_k.bias", {Q}, V},
             {"cross_attn_v.bias", {Q}, V},       {"cross_attn_o.bias", {Q}, V},
             {"norm_ffn.weight", {Q}, V},         {"norm_ffn.bias", {Q}, V},
             {"ffn_fc1.weight", {Q, R}, M},       {"ffn_fc1.bias", {R}, V},
             {"ffn_fc2.weight", {R, Q}, M},       {"ffn_fc2.bias", {Q}, V}});
    }
    specs.push_back({"dec.token_embd.weight", {Y, W}, M});
    LmTensorNames lm;
    // Must be set before the layer specs are added, or they would include query and key norms.
    lm.qk_norm = false;
    add_lm_layer_specs(specs, s.lm(), lm, M);
    specs.push_back({"dec.output_norm.weight", {Y}, V});
    return specs;
}

void add_granite_nar_tensors(GgufWriter& w, const GraniteNarShape& s, uint32_t seed, const TensorFill& fill) {
    // Variances must be positive because batch norm divides by their square root. Taking the
    // magnitude and adding 0.5 turns -0.2 into 0.7. An empty result means "no default", and the
    // fixed seed 99 keeps the variances the same whatever `seed` is.
    const TensorFill defaults = [](const std::string& name, const std::vector<int64_t>& ne) {
        if (!name.ends_with("running_var")) return std::vector<float>{};
        std::vector<float> v = random_values(static_cast<size_t>(element_count(ne)), 99, 0.3f);
        for (float& x : v) x = std::abs(x) + 0.5f;
        return v;
    };
    add_spec_tensors(w, granite_nar_tensor_specs(s), seed, fill, defaults, is_granite_nar_norm_scale);
}

std::string write_granite_nar_model(const std::string& path, const GraniteNarShape& shape, uint32_t seed,
                                    const TensorFill& fill) {
    GgufWriter w;
    add_granite_nar_keys(w, shape);
    add_granite_nar_tensors(w, shape, seed, fill);
    return w.write(path) ? path : std::string();
}

GraniteNarShape planted_nar_shape() {
    GraniteNarShape s;
    // Taken before the widths are set, which is fine as the vocabulary does not depend on them.
    // Planting needs a hidden width of at least one value per piece.
    const int width = s.vocab().size();
    s.dec_hidden = width;
    s.dec_intermediate = width;
    s.dec_heads = 2;
    s.dec_kv_heads = 1;
    // Given outright, because the hidden width now follows the vocabulary and need not divide
    // evenly by the heads.
    s.dec_head_dim = 4;
    s.embedding_multiplier = 2.0f;
    s.residual_multiplier = 1.5f;
    s.logits_scaling = 1.0f;
    return s;
}

TensorFill planted_nar_fill(const GraniteNarShape& s, int bpe_class, const std::map<int32_t, int32_t>& successor,
                            bool silent) {
    // Made once and then captured by value, as are the other arguments, so the returned fill stays
    // usable after this call's references are gone.
    const TensorFill lm = planted_lm_fill(s.lm(), successor);
    return [=](const std::string& name, const std::vector<int64_t>& ne) {
        const size_t count = static_cast<size_t>(element_count(ne));
        // With zero weights a head's output is its bias alone, the same in every frame whatever
        // the audio or the random encoder produces.
        if (name == "enc.ctc_proj.weight" || name == "enc.ctc_bpe.weight") return std::vector<float>(count, 0.0f);
        if (name == "enc.ctc_proj.bias") {
            // Blank (class 0) far below the rest, or far above for silence.
            std::vector<float> v(count, 0.0f);
            // The other classes stay at 0, so the softmax share of the blank is below e^-30, or
            // almost 1 when silent.
            v[0] = silent ? 60.0f : -30.0f;
            return v;
        }
        if (name == "enc.ctc_bpe.bias") {
            std::vector<float> v(count, 0.0f);
            // A score of 5 against 0 makes this class the largest. A negative or too large
            // bpe_class leaves all scores equal.
            if (bpe_class >= 0 && size_t(bpe_class) < count) v[size_t(bpe_class)] = 5.0f;
            return v;
        }
        return lm(name, ne);
    };
}

GraniteNarShape full_granite_nar_shape(ggml_type type) {
    GraniteNarShape s;
    s.enc_layers = 16;
    s.enc_hidden = 1024;
    s.enc_heads = 8;
    s.enc_head_dim = 128;
    // Gives an input_dim of 160, twice the mel count.
    s.num_mels = 80;
    s.ctc_classes = 348;
    s.ff_mult = 4;
    s.conv_kernel = 15;
    s.conv_expansion = 2;
    s.max_pos_emb = 512;
    s.context_size = 200;
    s.layer_indices = {4, 8, 12, -1};
    s.prj_layers = 2;
    s.prj_hidden = 1024;
    s.mlp_ratio = 2;
    s.prj_heads = 16;
    s.block_size = 15;
    s.downsample_rate = 5;
    s.dec_layers = 40;
    s.dec_hidden = 2048;
    s.dec_intermediate = 8192;
    s.dec_heads = 32;
    s.dec_kv_heads = 8;
    s.dec_head_dim = 64;
    s.n_fft = 512;
    s.hop_length = 160;
    s.bpe_pool = 4;
    // Without words, the vocabulary's size is set by extra_pieces, which stands for the large
    // vocabulary.
    s.words.clear();
    s.extra_pieces = 49152;
    s.matrix_type = type;
    return s;
}

}  // namespace test_support
