/*
 * Builds synthetic canary model files from a CanaryShape, as GGUF metadata keys plus a list of
 * tensor specs that is then filled with numbers. Keys and tensors are produced by separate calls
 * that share nothing but the shape, so both must get the same one or the header will disagree with
 * the data. Filling walks the spec list in order, asks the optional fill for each tensor's values
 * and falls back to seeded random ones. The encoder, decoder layer and front-end helpers take
 * their own parameters instead of a CanaryShape, so other model families can use them.
 */
#include "support/canary_fixture.h"

#include <algorithm>

namespace test_support {

void add_mel_frontend_keys(GgufWriter& w, const std::vector<std::string>& tokens,
                           const std::vector<int32_t>& token_types) {
    w.set_string("stt.frontend.type", "mel");
    w.set_u32("stt.frontend.num_mels", 128);
    // At 16000 samples a second the window of 400 is 25 ms and the hop of 160 is 10 ms; f_max
    // below is half the rate, the highest frequency the samples can carry.
    w.set_u32("stt.frontend.sample_rate", 16000);
    w.set_u32("stt.frontend.n_fft", 512);
    w.set_u32("stt.frontend.win_length", 400);
    w.set_u32("stt.frontend.hop_length", 160);
    w.set_string("stt.frontend.window", "hann");
    w.set_string("stt.frontend.normalize", "per_feature");
    w.set_f32("stt.frontend.dither", 0.0f);
    w.set_f32("stt.frontend.pre_emphasis", 0.97f);
    w.set_f32("stt.frontend.f_min", 0.0f);
    w.set_f32("stt.frontend.f_max", 8000.0f);
    w.set_string("tokenizer.ggml.model", "unigram");
    w.set_strings("tokenizer.ggml.tokens", tokens);
    w.set_i32s("tokenizer.ggml.token_type", token_types);
}

void add_canary_keys(GgufWriter& w, const CanaryShape& s) {
    w.set_string("general.architecture", "canary");
    const std::pair<const char*, int> encoder[] = {
        {"n_layers", s.enc_layers},       {"d_model", s.d_model},
        {"n_heads", s.n_heads},           {"d_ff", s.d_ff},
        {"conv_kernel", s.conv_kernel},   {"subsampling_factor", 8},
        {"subsampling_channels", s.channels}, {"pos_emb_max_len", s.pos_emb_max_len},
    };
    for (const auto& [key, value] : encoder) w.set_u32(std::string("stt.canary.encoder.") + key, uint32_t(value));
    w.set_bool("stt.canary.encoder.use_bias", true);
    // vocab_size is the length of the token list, so pieces must be padded before the keys are
    // written.
    const std::pair<const char*, int> decoder[] = {
        {"n_layers", s.dec_layers}, {"d_model", s.dec_d_model},        {"n_heads", s.dec_heads},
        {"d_ff", s.dec_ff},         {"max_position", s.max_position}, {"vocab_size", s.vocab()},
    };
    for (const auto& [key, value] : decoder) w.set_u32(std::string("stt.canary.decoder.") + key, uint32_t(value));
    w.set_string("stt.canary.decoder.activation", s.activation);
    w.set_bool("stt.canary.decoder.encoder_decoder_proj", s.proj);
    w.set_string("stt.canary.tokenizer.prompt_format", s.prompt_format);
    w.set_bool("stt.canary.tokenizer.single_sp", s.single_sp);
    for (const auto& [name, id] : s.specials) w.set_i32("stt.canary.special." + name, id);
    w.set_strings("stt.canary.tokenizer.lang_codes", s.lang_codes);
    for (const auto& [code, id] : s.lang_ids) w.set_i32("stt.canary.special.lang." + code + "_id", id);
    add_mel_frontend_keys(w, s.tokens, s.token_types);
}

void add_decoder_layer_specs(std::vector<TensorSpec>& specs, const DecoderSpecNames& names, int layers, int64_t d,
                             int64_t ff, ggml_type mat) {
    const ggml_type f32 = GGML_TYPE_F32;
    for (int i = 0; i < layers; ++i) {
        const std::string p = names.layer + std::to_string(i) + ".";
        for (const char* norm : names.norms) {
            specs.push_back({p + norm + ".weight", {d}, f32});
            specs.push_back({p + norm + ".bias", {d}, f32});
        }
        // Each layer yields 26 tensors: 6 for the norms, 16 for the two attentions (four
        // projections, weight and bias) and 4 for the feed-forward. Cross attention is d by d as
        // well, so the encoder output must already have the decoder's width.
        for (const char* attn : {"self_attn", "cross_attn"}) {
            for (const char* proj : {"q", "k", "v", names.out}) {
                specs.push_back({p + attn + "." + proj + ".weight", {d, d}, mat});
                specs.push_back({p + attn + "." + proj + ".bias", {d}, f32});
            }
        }
        // ggml puts the input width first: {d, ff} widens and {ff, d} narrows back, and each bias
        // has the length of its output.
        specs.push_back({p + names.up + ".weight", {d, ff}, mat});
        specs.push_back({p + names.up + ".bias", {ff}, f32});
        specs.push_back({p + names.down + ".weight", {ff, d}, mat});
        specs.push_back({p + names.down + ".bias", {d}, f32});
    }
}

void add_fastconformer_encoder_specs(std::vector<TensorSpec>& specs, const FastConformerSpecShape& s) {
    const int64_t c = s.channels, d = s.d_model, f = s.d_ff;
    const ggml_type f32 = GGML_TYPE_F32, mat = s.matrix_type, conv = s.conv_type;
    // Kernels 0, 2 and 5 are 3 by 3 with one input channel per filter; 3 and 6 are 1 by 1 and mix
    // channels. Three halvings, the subsampling factor of 8, take 128 mels to 16, hence c * 16
    // inputs for the output matrix: 32 with 2 channels, 4096 with 256. Another mel count would
    // need another factor here.
    const TensorSpec pre[] = {
        {"enc.pre_encode.conv.0.weight", {3, 3, 1, c}, s.pre_conv_type}, {"enc.pre_encode.conv.0.bias", {c}, f32},
        {"enc.pre_encode.conv.2.weight", {3, 3, 1, c}, s.pre_conv_type}, {"enc.pre_encode.conv.2.bias", {c}, f32},
        {"enc.pre_encode.conv.3.weight", {1, 1, c, c}, s.pre_conv_type}, {"enc.pre_encode.conv.3.bias", {c}, f32},
        {"enc.pre_encode.conv.5.weight", {3, 3, 1, c}, s.pre_conv_type}, {"enc.pre_encode.conv.5.bias", {c}, f32},
        {"enc.pre_encode.conv.6.weight", {1, 1, c, c}, s.pre_conv_type}, {"enc.pre_encode.conv.6.bias", {c}, f32},
        {"enc.pre_encode.out.weight", {c * 16, d}, mat},     {"enc.pre_encode.out.bias", {d}, f32},
    };
    specs.insert(specs.end(), std::begin(pre), std::end(pre));
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        // d must be a multiple of n_heads, since d / n_heads drops a remainder: width 8 with 2
        // heads gives position biases of 4 by 2. The first pointwise convolution puts out 2 * d
        // channels, which a gate halves again before the depthwise one of d.
        const TensorSpec rows[] = {
            {p + "norm_ff1.weight", {d}, f32},         {p + "norm_ff1.bias", {d}, f32},
            {p + "ff1.linear1.weight", {d, f}, mat},   {p + "ff1.linear1.bias", {f}, f32},
            {p + "ff1.linear2.weight", {f, d}, mat},   {p + "ff1.linear2.bias", {d}, f32},
            {p + "norm_attn.weight", {d}, f32},        {p + "norm_attn.bias", {d}, f32},
            {p + "attn.linear_q.weight", {d, d}, mat}, {p + "attn.linear_q.bias", {d}, f32},
            {p + "attn.linear_k.weight", {d, d}, mat}, {p + "attn.linear_k.bias", {d}, f32},
            {p + "attn.linear_v.weight", {d, d}, mat}, {p + "attn.linear_v.bias", {d}, f32},
            {p + "attn.linear_out.weight", {d, d}, mat}, {p + "attn.linear_out.bias", {d}, f32},
            {p + "attn.linear_pos.weight", {d, d}, s.pos_type == GGML_TYPE_COUNT ? mat : s.pos_type},
            {p + "attn.pos_bias_u", {d / s.n_heads, s.n_heads}, f32},
            {p + "attn.pos_bias_v", {d / s.n_heads, s.n_heads}, f32},
            {p + "norm_conv.weight", {d}, f32},        {p + "norm_conv.bias", {d}, f32},
            {p + "conv.pointwise1.weight", {1, d, 2 * d}, conv}, {p + "conv.pointwise1.bias", {2 * d}, f32},
            {p + "conv.depthwise.weight", {s.conv_kernel, 1, d}, conv}, {p + "conv.depthwise.bias", {d}, f32},
            {p + "conv.pointwise2.weight", {1, d, d}, conv}, {p + "conv.pointwise2.bias", {d}, f32},
            {p + "conv.bn.weight", {d}, f32},          {p + "conv.bn.bias", {d}, f32},
            {p + "conv.bn.running_mean", {d}, f32},    {p + "conv.bn.running_var", {d}, f32},
            {p + "norm_ff2.weight", {d}, f32},         {p + "norm_ff2.bias", {d}, f32},
            {p + "ff2.linear1.weight", {d, f}, mat},   {p + "ff2.linear1.bias", {f}, f32},
            {p + "ff2.linear2.weight", {f, d}, mat},   {p + "ff2.linear2.bias", {d}, f32},
            {p + "norm_out.weight", {d}, f32},         {p + "norm_out.bias", {d}, f32},
        };
        specs.insert(specs.end(), std::begin(rows), std::end(rows));
    }
}

std::vector<TensorSpec> canary_tensor_specs(const CanaryShape& s) {
    const int64_t d = s.d_model, dd = s.dec_d_model, df = s.dec_ff, v = s.vocab();
    const ggml_type f32 = GGML_TYPE_F32, mat = s.matrix_type;
    std::vector<TensorSpec> specs;
    // The initialiser is positional, so its order must follow the fields of
    // FastConformerSpecShape; two swapped sizes would still compile. The pre-encode kernels stay
    // F32 even when conv_type is F16.
    add_fastconformer_encoder_specs(specs, {s.channels, s.d_model, s.n_heads, s.d_ff, s.conv_kernel, s.enc_layers,
                                            mat, s.conv_type, GGML_TYPE_F32, GGML_TYPE_COUNT});
    // Without the projection nothing maps d to dd, so the two widths have to be equal, as they are
    // in the default and the full shape.
    if (s.proj) {
        specs.push_back({"enc.proj.weight", {d, dd}, mat});
        specs.push_back({"enc.proj.bias", {dd}, f32});
    }
    specs.push_back({"dec.embed.token.weight", {dd, v}, mat});
    specs.push_back({"dec.embed.pos_enc", {dd, s.max_position}, f32});
    specs.push_back({"dec.embed.norm.weight", {dd}, f32});
    specs.push_back({"dec.embed.norm.bias", {dd}, f32});
    add_decoder_layer_specs(specs, {"dec.layer.", {"norm1", "norm2", "norm3"}, "o", "ffn.up", "ffn.down"},
                            s.dec_layers, dd, df, mat);
    specs.push_back({"dec.norm.weight", {dd}, f32});
    specs.push_back({"dec.norm.bias", {dd}, f32});
    specs.push_back({"dec.head.weight", {dd, v}, mat});
    specs.push_back({"dec.head.bias", {v}, f32});
    return specs;
}

void add_canary_tensors(GgufWriter& w, const CanaryShape& shape, uint32_t seed, const TensorFill& fill) {
    // Counts every tensor, also those the fill supplies, so a tensor's random values depend on its
    // place in the list and not on which others were filled. The default shape has 124 tensors and
    // uses seed to seed + 123.
    uint32_t n = 0;
    for (const TensorSpec& spec : canary_tensor_specs(shape)) {
        // An empty vector from the fill means "no opinion"; a tensor meant to be zero must come
        // back as a full-length vector of zeros.
        std::vector<float> values = fill ? fill(spec.name, spec.ne) : std::vector<float>{};
        if (values.empty()) {
            values = random_values(static_cast<size_t>(element_count(spec.ne)), seed + n, 0.3f);
            // Only the weights of norms are shifted to around one; their biases keep the plain
            // draw. The batch norm's "bn.weight" does not contain "norm" and keeps it too.
            const bool norm_scale = spec.name.find("norm") != std::string::npos && spec.name.ends_with(".weight");
            // Batch normalisation divides by the square root of the running variance, so a draw
            // around zero could give NaN.
            if (norm_scale || spec.name.ends_with("running_var")) {
                for (float& v : values) v = 1.0f + v;
            }
        }
        w.add_tensor(spec.name, spec.type, spec.ne, values);
        ++n;
    }
}

TensorFill canary_planted_fill(const CanaryShape& shape, std::map<int, int32_t> schedule) {
    const int64_t d = shape.dec_d_model;
    // Ids 16 to 19 give channels 1 to 4. A schedule may hold only these and 14, the ids with a
    // planted head row; a smaller id would give a negative channel and write outside its row.
    auto channel_of = [](int32_t token) { return token == 14 ? 5 : token - 15; };
    // Captures by value, so the returned fill stays valid after the shape and the schedule are
    // gone.
    return [=](const std::string& name, const std::vector<int64_t>& ne) {
        if (name.rfind("dec.", 0) != 0) return std::vector<float>{};
        // Starts all zero, which is what the decoder tensors not named below keep.
        std::vector<float> v(size_t(element_count(ne)), 0.0f);
        if (name == "dec.embed.norm.weight" || name == "dec.norm.weight") {
            std::fill(v.begin(), v.end(), 1.0f);
        } else if (name == "dec.embed.pos_enc") {
            // Rows are d long: with d = 8, position 3 and token 17 set element 3 * 8 + 2 = 26.
            // Positions must lie below max_position, and d must be at least 6 for channel 5 to
            // fit.
            for (const auto& [position, token] : schedule) v[size_t(position * d + channel_of(token))] = 1.0f;
        } else if (name == "dec.head.weight") {
            // The weight of 10 lets a lit channel outweigh the bias of 1 on the end id.
            for (int32_t token : {16, 17, 18, 19, 14}) v[size_t(token * d + channel_of(token))] = 10.0f;
        } else if (name == "dec.head.bias") {
            v[1] = 1.0f;
        }
        return v;
    };
}

CanaryShape full_canary_shape(ggml_type type) {
    CanaryShape s;
    s.enc_layers = 32;
    s.d_model = 1024;
    s.n_heads = 8;
    s.d_ff = 4096;
    s.conv_kernel = 9;
    s.channels = 256;
    s.dec_layers = 4;
    s.dec_d_model = 1024;
    s.dec_heads = 16;
    s.dec_ff = 4096;
    s.max_position = 1024;
    s.matrix_type = type;
    s.conv_type = GGML_TYPE_F16;
    // The 20 default pieces keep their ids, so the special and language ids stay valid; padding
    // adds ids 20 to 16383.
    pad_pieces(s.tokens, s.token_types, 16384);
    return s;
}

// Both lists grow together, so they must start at equal length. A list already at or above count
// is left as it is, never shortened.
void pad_pieces(std::vector<std::string>& tokens, std::vector<int32_t>& token_types, size_t count) {
    while (tokens.size() < count) {
        // The number is the size before the push, so it equals the piece's own id and keeps the
        // padded pieces distinct.
        tokens.push_back("\xE2\x96\x81t" + std::to_string(tokens.size()));
        token_types.push_back(1);
    }
}

bool write_full_canary(const std::string& path, ggml_type type, uint32_t seed) {
    // One shape serves both calls, so vocab_size matches the embedding and head rows.
    const CanaryShape shape = full_canary_shape(type);
    GgufWriter w;
    add_canary_keys(w, shape);
    add_canary_tensors(w, shape, seed);
    return w.write(path);
}

}  // namespace test_support
