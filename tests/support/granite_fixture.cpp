/*
 * Builds granite_speech model files from a GraniteShape: add_granite_keys writes the
 * hyperparameters and tokenizer, and add_granite_tensors writes the tensors listed by
 * granite_tensor_specs for encoder, projector and decoder. Both derive their sizes from the shape,
 * so they must be given the same one. A shape whose planted vocabulary is empty uses the pieces of
 * granite_pieces. Otherwise the planted vocabulary sets the tokenizer and the decoder's vocabulary
 * size, and granite_planted_fill supplies weights that follow a successor map.
 */
#include "support/granite_fixture.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "core/tokenizer/unicode.h"
#include "support/spec_tensors.h"

namespace test_support {

namespace {

// The order fixes the ids: these follow the 256 byte pieces, so "<|audio|>" is 256 and
// "<|end_of_text|>" is 257. add_granite_keys writes both numbers as literals, so a new piece
// belongs at the end.
const char* const k_chat_pieces[] = {"<|audio|>", "<|end_of_text|>", "<|pad|>", "<|start_of_role|>",
                                     "<|end_of_role|>"};

// The batch norm scale is named separately because "conv.bn" does not contain "norm". Its
// running_mean and running_var end differently and are not matched.
bool is_granite_norm_scale(const std::string& name) {
    return (name.find("norm") != std::string::npos || name.ends_with("conv.bn.weight")) && name.ends_with(".weight");
}

}  // namespace

std::vector<std::string> granite_pieces() {
    std::vector<std::string> pieces;
    // The id of a byte piece is the byte's value, which lets add_granite_keys look up pieces['a']
    // directly.
    for (int b = 0; b < 256; ++b) pieces.push_back(transcribe::unicode::byte_to_unicode(static_cast<uint8_t>(b)));
    pieces.insert(pieces.end(), std::begin(k_chat_pieces), std::end(k_chat_pieces));
    return pieces;
}

int GraniteShape::vocab() const {
    // The default vocabulary has 256 + 5 = 261 pieces. Keys, embedding rows and decoder shape all
    // take their size from here.
    return planted.tokens.empty() ? static_cast<int>(granite_pieces().size()) : planted.size();
}

PlantedLmShape GraniteShape::lm() const {
    // The initialiser is positional and must follow the field order of PlantedLmShape. dec_hidden
    // has to be a multiple of dec_heads, as the head width is an integer division: 2048 / 16 =
    // 128.
    return {dec_hidden, dec_heads, dec_kv_heads, dec_hidden / dec_heads, dec_intermediate, dec_layers, vocab()};
}

void add_granite_keys(GgufWriter& w, const GraniteShape& s) {
    w.set_string("general.architecture", "granite_speech");
    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
    // Several values are derived, not stored in the shape, and reappear in granite_tensor_specs:
    // the input width 2 * num_mels is the first size given to the encoder specs, and
    // encoder_hidden_size() is the input width of the cross-attention k and v weights.
    const std::pair<std::string, int> ints[] = {
        {e + "n_layers", s.enc_layers},
        {e + "hidden", s.enc_hidden},
        {e + "n_heads", s.enc_heads},
        {e + "head_dim", s.enc_head_dim},
        {e + "input_dim", 2 * s.num_mels},
        {e + "output_dim", s.ctc_classes},
        {e + "feedforward_mult", s.ff_mult},
        {e + "conv_kernel_size", s.conv_kernel},
        {e + "conv_expansion", s.conv_expansion},
        {e + "max_pos_emb", s.max_pos_emb},
        {e + "context_size", s.context_size},
        {p + "n_layers", s.prj_layers},
        {p + "hidden", s.prj_hidden},
        {p + "intermediate", s.prj_intermediate},
        {p + "n_heads", s.prj_heads},
        {p + "encoder_hidden_size", s.encoder_hidden_size()},
        {p + "cross_attn_frequency", 1},
        {p + "max_pos_emb", 2048},
        {d + "n_layers", s.dec_layers},
        {d + "hidden_size", s.dec_hidden},
        {d + "intermediate_size", s.dec_intermediate},
        {d + "n_heads", s.dec_heads},
        {d + "n_kv_heads", s.dec_kv_heads},
        {d + "head_dim", s.dec_hidden / s.dec_heads},
        {d + "max_position_embeddings", s.dec_max_positions},
        {d + "vocab_size", s.vocab()},
        {"stt.granite.audio_token_id", 256},
        {"stt.granite.downsample_rate", s.downsample_rate},
        {"stt.granite.window_size", s.window_size},
        {"stt.frontend.num_mels", s.num_mels},
        {"stt.frontend.sample_rate", 16000},
        {"stt.frontend.n_fft", s.n_fft},
        {"stt.frontend.win_length", s.n_fft},
        {"stt.frontend.hop_length", s.hop_length},
    };
    for (const auto& [key, value] : ints) w.set_u32(key, static_cast<uint32_t>(value));
    // Left out when empty, so the key is absent rather than an empty array. The variant and the
    // chat template below are handled the same way.
    if (!s.cat_hidden_layers.empty()) w.set_i32s(e + "cat_hidden_layers", s.cat_hidden_layers);
    w.set_string(p + "hidden_act", "gelu");
    w.set_f32(p + "layer_norm_eps", 1e-12f);
    w.set_string(p + "position_embedding_type", "absolute");
    w.set_string(d + "hidden_act", "silu");
    w.set_f32(d + "rms_norm_eps", 1e-5f);
    w.set_f32(d + "rope_theta", 10000.0f);
    w.set_bool(d + "tie_word_embeddings", s.tie_word_embeddings);
    w.set_f32(d + "embedding_multiplier", s.embedding_multiplier);
    w.set_f32(d + "logits_scaling", s.logits_scaling);
    w.set_f32(d + "attention_multiplier", s.attention_multiplier);
    w.set_f32(d + "residual_multiplier", s.residual_multiplier);
    w.set_string("stt.frontend.type", "mel");
    w.set_string("stt.frontend.window", "hann_periodic");
    w.set_string("stt.frontend.normalize", "per_utterance");
    w.set_f32("stt.frontend.dither", 0.0f);
    w.set_f32("stt.frontend.pre_emphasis", 0.0f);
    w.set_f32("stt.frontend.f_min", 0.0f);
    w.set_f32("stt.frontend.f_max", 8000.0f);
    w.set_string("stt.frontend.pad_mode", "reflect");
    w.set_string("stt.frontend.mel_norm", "htk");
    w.set_bool("stt.frontend.center", true);
    w.set_bool("stt.capability.word_timestamps", s.word_timestamps);

    if (!s.variant.empty()) w.set_string("stt.variant", s.variant);
    if (!s.chat_template.empty()) w.set_string("tokenizer.chat_template", s.chat_template);
    if (!s.planted.tokens.empty()) {
        add_planted_tokenizer(w, s.planted);
        w.set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(s.planted.eos_id));
        // Leaves before the default tokenizer keys, which would otherwise replace the planted
        // ones.
        return;
    }
    const std::vector<std::string> pieces = granite_pieces();
    w.set_string("tokenizer.ggml.model", "gpt2");
    w.set_string("tokenizer.ggml.pre", "gpt2");
    w.set_strings("tokenizer.ggml.tokens", pieces);
    std::vector<int32_t> types(pieces.size(), 1);
    // Ids from 256 up are the chat pieces; they get a type different from the byte pieces.
    for (size_t id = 256; id < types.size(); ++id) types[id] = 3;
    w.set_i32s("tokenizer.ggml.token_type", types);
    // A merge is written as its two halves with a space between them.
    w.set_strings("tokenizer.ggml.merges", {pieces['a'] + " " + pieces['b']});
    w.set_u32("tokenizer.ggml.eos_token_id", 257);
    w.set_u32("tokenizer.ggml.bos_token_id", 257);
}

// ctc_proj and ctc_bypass have mirrored shapes: the first maps the encoder width to the classes,
// the second maps the classes back to the encoder width.
void add_granite_encoder_stem_specs(std::vector<TensorSpec>& specs, const GraniteEncoderSpecs& e) {
    const ggml_type M = e.matrix, V = GGML_TYPE_F32;
    specs.insert(specs.end(), {
                                  {"enc.input_linear.weight", {e.I, e.E}, M}, {"enc.input_linear.bias", {e.E}, V},
                                  {"enc.ctc_proj.weight", {e.E, e.O}, M},     {"enc.ctc_proj.bias", {e.O}, V},
                                  {"enc.ctc_bypass.weight", {e.O, e.E}, M},   {"enc.ctc_bypass.bias", {e.E}, V},
                              });
}

void add_granite_encoder_block_specs(std::vector<TensorSpec>& specs, const GraniteEncoderSpecs& e) {
    const ggml_type M = e.matrix, C = e.conv, V = GGML_TYPE_F32;
    const int64_t E = e.E, F = e.F, A = e.A, P = e.P, K = e.K, X = e.X;
    // A module's name ("ff1.up", "conv.bn") is joined by '_' in the underscored files.
    auto named = [&](std::string name) {
        // Two dots mean module, part and field: "ff1.up.weight" becomes "ff1_up.weight", while
        // "norm_ff1.weight" has one dot and stays. The count works because the "enc.blocks.N."
        // prefix, with dots of its own, is added only afterwards.
        if (e.underscored && std::count(name.begin(), name.end(), '.') == 2) name[name.find('.')] = '_';
        return name;
    };
    for (int i = 0; i < e.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        // Keys and values share one matrix, hence attn.kv is twice as wide as attn.q, and neither
        // has a bias. The relative position table has a row for each offset from -P to P, so P =
        // 512 gives 1025 rows. pointwise1 makes 2 * X channels for a depthwise step of X, as a
        // halving gate needs. The batch norm statistics are stored as tensors beside its scale and
        // bias.
        for (const TensorSpec& r : std::initializer_list<TensorSpec>{
                 {"norm_ff1.weight", {E}, V},          {"norm_ff1.bias", {E}, V},
                 {"ff1.up.weight", {E, F}, M},         {"ff1.up.bias", {F}, V},
                 {"ff1.down.weight", {F, E}, M},       {"ff1.down.bias", {E}, V},
                 {"norm_attn.weight", {E}, V},         {"norm_attn.bias", {E}, V},
                 {"attn.q.weight", {E, A}, M},         {"attn.kv.weight", {E, 2 * A}, M},
                 {"attn.out.weight", {A, E}, M},       {"attn.out.bias", {E}, V},
                 {"attn.rel_pos_emb.weight", {e.head_dim, 2 * P + 1}, M},
                 {"norm_conv.weight", {E}, V},         {"norm_conv.bias", {E}, V},
                 {"conv.pointwise1.weight", {1, E, 2 * X}, C}, {"conv.pointwise1.bias", {2 * X}, V},
                 {"conv.depthwise.weight", {K, 1, X}, C},
                 {"conv.bn.weight", {X}, V},           {"conv.bn.bias", {X}, V},
                 {"conv.bn.running_mean", {X}, V},     {"conv.bn.running_var", {X}, V},
                 {"conv.pointwise2.weight", {1, X, E}, C}, {"conv.pointwise2.bias", {E}, V},
                 {"norm_ff2.weight", {E}, V},          {"norm_ff2.bias", {E}, V},
                 {"ff2.up.weight", {E, F}, M},         {"ff2.up.bias", {F}, V},
                 {"ff2.down.weight", {F, E}, M},       {"ff2.down.bias", {E}, V},
                 {"norm_post.weight", {E}, V},         {"norm_post.bias", {E}, V}}) {
            specs.push_back({p + named(r.name), r.ne, r.type});
        }
    }
}

std::vector<TensorSpec> granite_tensor_specs(const GraniteShape& s) {
    const ggml_type M = s.matrix_type, V = GGML_TYPE_F32;
    const int64_t E = s.enc_hidden;
    const int64_t Q = s.prj_hidden, Z = s.encoder_hidden_size(), N = s.prj_intermediate;
    const int64_t H = s.dec_hidden, W = s.vocab();
    // Positional again, so the order must match GraniteEncoderSpecs. The closing false keeps the
    // dotted tensor names.
    const GraniteEncoderSpecs enc = {2 * s.num_mels, E, s.ctc_classes, E * s.ff_mult,
                                     int64_t(s.enc_heads) * s.enc_head_dim, s.enc_head_dim, s.max_pos_emb,
                                     s.conv_kernel, E * s.conv_expansion, s.enc_layers, M, s.conv_type, false};
    std::vector<TensorSpec> specs;
    add_granite_encoder_stem_specs(specs, enc);
    add_granite_encoder_block_specs(specs, enc);
    // Puts the prefix before each row's name, so the tables below can use short names.
    auto add = [&](const std::string& p, std::initializer_list<TensorSpec> rows) {
        for (const TensorSpec& r : rows) specs.push_back({p + r.name, r.ne, r.type});
    };
    // The query count of 3 is a literal and does not follow the shape. It agrees with
    // full_granite_shape, where window_size / downsample_rate is 15 / 5 = 3.
    add("proj.", {{"query", {Q, 3, 1}, M},
                  {"linear.weight", {Q, H}, M},
                  {"linear.bias", {H}, V},
                  {"qformer.final_norm.weight", {Q}, V},
                  {"qformer.final_norm.bias", {Q}, V}});
    for (int i = 0; i < s.prj_layers; ++i) {
        // Self-attention works at width Q throughout. In cross-attention only k and v take width
        // Z, since they read the encoder output while q reads the queries.
        add("proj.qformer.blocks." + std::to_string(i) + ".",
            {{"self_attn.q.weight", {Q, Q}, M},   {"self_attn.q.bias", {Q}, V},
             {"self_attn.k.weight", {Q, Q}, M},   {"self_attn.k.bias", {Q}, V},
             {"self_attn.v.weight", {Q, Q}, M},   {"self_attn.v.bias", {Q}, V},
             {"self_attn.out.weight", {Q, Q}, M}, {"self_attn.out.bias", {Q}, V},
             {"norm_self_attn.weight", {Q}, V},   {"norm_self_attn.bias", {Q}, V},
             {"cross_attn.q.weight", {Q, Q}, M},  {"cross_attn.q.bias", {Q}, V},
             {"cross_attn.k.weight", {Z, Q}, M},  {"cross_attn.k.bias", {Q}, V},
             {"cross_attn.v.weight", {Z, Q}, M},  {"cross_attn.v.bias", {Q}, V},
             {"cross_attn.out.weight", {Q, Q}, M}, {"cross_attn.out.bias", {Q}, V},
             {"norm_cross_attn.weight", {Q}, V},  {"norm_cross_attn.bias", {Q}, V},
             {"ffn.up.weight", {Q, N}, M},        {"ffn.up.bias", {N}, V},
             {"ffn.down.weight", {N, Q}, M},      {"ffn.down.bias", {Q}, V},
             {"norm_ffn.weight", {Q}, V},         {"norm_ffn.bias", {Q}, V}});
    }
    specs.push_back({"dec.token_embd.weight", {H, W}, M});
    LmTensorNames lm;
    // This decoder has no norms on its queries and keys, so the shared layer specs must leave
    // those tensors out.
    lm.qk_norm = false;
    add_lm_layer_specs(specs, s.lm(), lm, M);
    specs.push_back({"dec.output_norm.weight", {H}, V});
    // With tied embeddings the token embedding also serves as the output matrix, so no second one
    // is listed. The tie_word_embeddings key carries the same flag.
    if (!s.tie_word_embeddings) specs.push_back({"dec.output.weight", {H, W}, M});
    return specs;
}

void add_granite_tensors(GgufWriter& w, const GraniteShape& s, uint32_t seed, const TensorFill& fill) {
    // Batch norm divides by the square root of the running variance, so it must be positive, which
    // plain random values around zero are not. The absolute value plus 0.5 keeps it between 0.5
    // and 0.8. The seed 99 is fixed, so these values do not change with the seed argument. Other
    // names get an empty vector.
    const TensorFill defaults = [](const std::string& name, const std::vector<int64_t>& ne) {
        if (!name.ends_with("running_var")) return std::vector<float>{};
        std::vector<float> v = random_values(static_cast<size_t>(element_count(ne)), 99, 0.3f);
        for (float& x : v) x = std::abs(x) + 0.5f;
        return v;
    };
    add_spec_tensors(w, granite_tensor_specs(s), seed, fill, defaults, is_granite_norm_scale);
}

// Uses path as given, unlike write_gigaam_model, which puts its file in the test's folder. It
// passes no fill, so a planted model has to call add_granite_keys and add_granite_tensors itself.
std::string write_granite_model(const std::string& path, const GraniteShape& shape, uint32_t seed) {
    GgufWriter w;
    add_granite_keys(w, shape);
    add_granite_tensors(w, shape, seed);
    return w.write(path) ? path : std::string();
}

PlantedVocab granite_planted_vocab(const std::vector<std::string>& words) {
    const std::vector<std::string> pieces = granite_pieces();
    // Splits the list at 256, where granite_pieces switches from byte pieces to chat pieces.
    const std::vector<std::string> bytes(pieces.begin(), pieces.begin() + 256);
    return planted_vocab(std::vector<std::string>(pieces.begin() + 256, pieces.end()), bytes, words,
                         "<|end_of_text|>");
}

// Returns a one-layer decoder sized for the vocabulary; the encoder and projector keep the
// defaults of GraniteShape.
GraniteShape planted_granite_shape(const PlantedVocab& vocab) {
    GraniteShape s;
    s.planted = vocab;
    s.dec_layers = 1;
    s.dec_heads = 4;
    s.dec_kv_heads = 2;
    // Each token needs a dimension of its own, rounded up to a multiple of 8: 263 pieces give 264.
    // With 4 heads that is 66 per head, and the rounding keeps this width even, as rotary
    // embeddings rotate pairs of values.
    s.dec_hidden = (vocab.size() + 7) / 8 * 8;  // one-hot embeddings
    s.dec_intermediate = s.dec_hidden;
    // The output has to read the same one-hot rows that the embedding wrote.
    s.tie_word_embeddings = true;
    // The layer adds residual x 4 on the successor to embedding x 1 on the token.
    s.embedding_multiplier = 0.5f;
    // The successor ends up at 1.5 x 4 = 6 against 0.5 x 1 = 0.5 for the current token, so it wins
    // by a wide margin. Changing either multiplier changes this balance.
    s.residual_multiplier = 1.5f;
    s.logits_scaling = 2.0f;
    s.attention_multiplier = 0.3f;
    return s;
}

TensorFill granite_planted_fill(const GraniteShape& s, const std::map<int32_t, int32_t>& successor) {
    // The fill is built for the sizes of s, so it belongs with keys and tensors made from the same
    // shape and vocabulary.
    return planted_lm_fill(s.lm(), successor);
}

// Gives the encoder and projector their large sizes but keeps the decoder to a single layer with a
// narrow feed-forward of 256. full_granite_run_shape replaces these decoder values.
GraniteShape full_granite_shape(ggml_type type) {
    GraniteShape s;
    s.enc_layers = 16;
    s.enc_hidden = 1024;
    // 8 heads of 128 make up the hidden size of 1024.
    s.enc_heads = 8;
    s.enc_head_dim = 128;
    s.num_mels = 80;
    s.ctc_classes = 348;
    s.ff_mult = 4;
    s.conv_kernel = 15;
    s.conv_expansion = 2;
    s.max_pos_emb = 512;
    s.context_size = 200;
    s.prj_layers = 2;
    s.prj_hidden = 1024;
    s.prj_intermediate = 4096;
    s.prj_heads = 16;
    s.window_size = 15;
    s.downsample_rate = 5;
    s.dec_layers = 1;
    s.dec_hidden = 2048;
    s.dec_intermediate = 256;
    s.dec_heads = 16;
    s.dec_kv_heads = 4;
    s.n_fft = 512;
    s.hop_length = 160;
    s.matrix_type = type;
    // Convolutions stay F32 whatever type is asked for: pointwise kernels have rows of one value,
    // which cannot form a quantised block.
    s.conv_type = GGML_TYPE_F32;
    return s;
}

// Starts from full_granite_shape and widens the decoder to 40 layers with 32 heads of 64 and a
// feed-forward of 8192.
GraniteShape full_granite_run_shape(ggml_type type) {
    GraniteShape s = full_granite_shape(type);
    s.dec_layers = 40;
    s.dec_hidden = 2048;
    s.dec_heads = 32;
    s.dec_kv_heads = 8;
    s.dec_intermediate = 8192;
    // Tying avoids a second matrix of 2048 x 49160, about 100 million values.
    s.tie_word_embeddings = true;
    s.planted = granite_planted_vocab({"ab"});  // one merge: the tokenizer needs merges to encode
    // Pads the vocabulary to 49160 pieces, which also sets the number of embedding rows through
    // vocab(). The index makes each filler name distinct, and tokens and types grow together
    // because the tokenizer needs one type per token.
    for (int i = 0; s.planted.size() < 49160; ++i) {
        s.planted.tokens.push_back("<|filler_" + std::to_string(i) + "|>");
        s.planted.types.push_back(1);
    }
    return s;
}

}  // namespace test_support
