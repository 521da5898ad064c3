/*
 * Builds moonshine GGUF files from a shape: the metadata keys go into a writer first, then the
 * tensors, and the writer saves the result under a path. A spec list fixes tensor names, sizes and
 * types, and add_spec_tensors from the streaming fixture turns it into data, taking values from a
 * fill hook or a seeded generator. The random model and the planted one share this route and
 * differ in the hook and the seed. The shape is not checked here; keys and tensors agree because
 * both read the same fields.
 */
#include "support/moonshine_fixture.h"

#include <algorithm>
#include <iterator>

#include "support/moonshine_streaming_fixture.h"

namespace test_support {

// d is written for encoder and decoder alike, and vocab_size is the length of the token list, so
// those two cannot disagree. The special ids are fixed, so a custom token list must keep <unk>,
// <s> and </s> at 0, 1 and 2.
void add_moonshine_keys(GgufWriter& w, const MoonshineShape& s) {
    w.set_string("general.architecture", "moonshine");
    const std::string p = "stt.moonshine.";
    const std::pair<const char*, int> ints[] = {
        {"encoder.n_layers", s.enc_layers}, {"encoder.d_model", s.d},
        {"encoder.n_heads", s.enc_heads},   {"encoder.ffn_dim", s.enc_ffn},
        {"decoder.n_layers", s.dec_layers}, {"decoder.d_model", s.d},
        {"decoder.n_heads", s.dec_heads},   {"decoder.ffn_dim", s.dec_ffn},
        {"decoder.vocab_size", s.vocab()},  {"decoder.max_position_embeddings", s.positions},
        {"bos_token_id", 1},                {"eos_token_id", 2},
        {"pad_token_id", 0},                {"decoder_start_token_id", 1},
    };
    for (const auto& [key, value] : ints) w.set_u32(p + key, uint32_t(value));
    w.set_string(p + "encoder.activation", "gelu");
    w.set_string(p + "decoder.activation", "silu");
    w.set_f32(p + "partial_rotary_factor", s.partial_rotary_factor);
    w.set_i32s(p + "conv_stem.channels", s.channels);
    w.set_i32s(p + "conv_stem.kernel_sizes", s.kernels);
    w.set_i32s(p + "conv_stem.strides", s.strides);
    w.set_string("stt.frontend.type", "raw");
    w.set_u32("stt.frontend.sample_rate", 16000);
    add_test_tokenizer(w, s.tokens);
}

// Sizes are in ggml order, fastest dimension first, so a matrix is {inputs, outputs}. channels and
// kernels need at least three entries, and channels[2] has to equal d for the stem's output to fit
// the d-wide norm.
std::vector<TensorSpec> moonshine_tensor_specs(const MoonshineShape& s) {
    const int64_t d = s.d, F = s.enc_ffn, G = s.dec_ffn, V = s.vocab();
    const int64_t c0 = s.channels[0], c1 = s.channels[1], c2 = s.channels[2];
    const ggml_type m = s.matrix_type, f32 = GGML_TYPE_F32;
    std::vector<TensorSpec> specs = {
        {"enc.conv.0.weight", {s.kernels[0], 1, c0}, f32},
        {"enc.conv.1.weight", {s.kernels[1], c0, c1}, f32},
        {"enc.conv.1.bias", {c1}, f32},
        {"enc.conv.2.weight", {s.kernels[2], c1, c2}, f32},
        {"enc.conv.2.bias", {c2}, f32},
        {"enc.conv.norm.weight", {d}, f32},
        {"enc.conv.norm.bias", {d}, f32},
        {"enc.final_norm.weight", {d}, f32},
    };
    for (int i = 0; i < s.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        const TensorSpec rows[] = {
            {p + "norm_attn.weight", {d}, f32}, {p + "attn.q.weight", {d, d}, m}, {p + "attn.k.weight", {d, d}, m},
            {p + "attn.v.weight", {d, d}, m},   {p + "attn.out.weight", {d, d}, m}, {p + "norm_ffn.weight", {d}, f32},
            {p + "ffn.fc1.weight", {d, F}, m},  {p + "ffn.fc1.bias", {F}, f32},   {p + "ffn.fc2.weight", {F, d}, m},
            {p + "ffn.fc2.bias", {d}, f32},
        };
        specs.insert(specs.end(), std::begin(rows), std::end(rows));
    }
    // No separate output head is listed: the embedding also scores the output, so a planted model
    // has to steer the hidden state towards an embedding row.
    specs.push_back({"dec.token_embd.weight", {d, V}, m});
    specs.push_back({"dec.final_norm.weight", {d}, f32});
    for (int i = 0; i < s.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        // fc1 has twice the width fc2 reads because half of its outputs gate the other half: with
        // dec_ffn 20 it yields 40 values and fc2 takes 20.
        const TensorSpec rows[] = {
            {p + "norm_self.weight", {d}, f32},         {p + "self_attn.q.weight", {d, d}, m},
            {p + "self_attn.k.weight", {d, d}, m},      {p + "self_attn.v.weight", {d, d}, m},
            {p + "self_attn.out.weight", {d, d}, m},    {p + "norm_cross.weight", {d}, f32},
            {p + "cross_attn.q.weight", {d, d}, m},     {p + "cross_attn.k.weight", {d, d}, m},
            {p + "cross_attn.v.weight", {d, d}, m},     {p + "cross_attn.out.weight", {d, d}, m},
            {p + "norm_ffn.weight", {d}, f32},          {p + "ffn.fc1.weight", {d, 2 * G}, m},
            {p + "ffn.fc1.bias", {2 * G}, f32},         {p + "ffn.fc2.weight", {G, d}, m},
            {p + "ffn.fc2.bias", {d}, f32},
        };
        specs.insert(specs.end(), std::begin(rows), std::end(rows));
    }
    return specs;
}

void add_moonshine_tensors(GgufWriter& w, const MoonshineShape& s, uint32_t seed, const TensorFill& fill,
                           std::map<std::string, std::vector<float>>* values) {
    add_spec_tensors(w, moonshine_tensor_specs(s), seed, fill, values);
}

std::string write_moonshine_model(const std::string& path, const MoonshineShape& shape, uint32_t seed) {
    GgufWriter w;
    add_moonshine_keys(w, shape);
    add_moonshine_tensors(w, shape, seed);
    return w.write(path) ? path : std::string();
}

std::string PlantedMoonshine::write(const std::string& name) const {
    const int64_t d = shape.d, G = shape.dec_ffn;
    // Token v is e_v + e_(8+v). The first layer's feed-forward, its gate held
    // open by a large bias, adds a strong e_(8+next[t]) for input token t;
    // the tied head then scores next[t] highest.
    auto fill = [&](const std::string& n, const std::vector<int64_t>& ne) {
        // An empty result leaves the tensor to the random generator. That suits the encoder and
        // the decoder's q, k and v, since the zeroed attention outputs keep them from affecting
        // the tokens.
        std::vector<float> v;
        const bool decoder = n.starts_with("dec.");
        const size_t count = static_cast<size_t>(element_count(ne));
        // The suffix matches self- and cross-attention in all decoder blocks. This has to run
        // before the block 0 branches below, which write single elements into the vector sized
        // here.
        if (decoder && (n.ends_with("attn.out.weight") || n.find(".ffn.fc2.") != std::string::npos ||
                        n.find(".ffn.fc1.") != std::string::npos)) {
            v.assign(count, 0.0f);
        }
        if (decoder && n.find("norm") != std::string::npos) v.assign(count, 1.0f);
        if (n == "dec.token_embd.weight") {
            v.assign(count, 0.0f);
            // Row t starts at t * d: with d 16, token 3 sets elements 51 and 59. Ids from 8 up
            // keep a zero row and so score 0.
            for (int64_t t = 0; t < ne[1] && t < 8; ++t) {
                v[size_t(t * d + t)] = 1.0f;
                v[size_t(t * d + 8 + t)] = 1.0f;
            }
        }
        if (n == "dec.blocks.0.ffn.fc1.weight") {
            for (int64_t j = 0; j < 8 && j < G; ++j) v[size_t(j * d + j)] = 1.0f;  // a_j = h_j
        }
        if (n == "dec.blocks.0.ffn.fc1.bias") {
            for (int64_t g = G; g < 2 * G; ++g) v[size_t(g)] = 10.0f;  // SiLU(10): the gate stays open
        }
        if (n == "dec.blocks.0.ffn.fc2.weight") {
            // Row 8 + to, column from: with dec_ffn 20, the step 1 to 3 sets element 11 * 20 + 1 =
            // 221. With the gate near 10, the weight 2 adds about 20 times h_from.
            for (const auto& [from, to] : next) v[size_t((8 + to) * G + from)] = 2.0f;
        }
        return v;
    };
    GgufWriter w;
    add_moonshine_keys(w, shape);
    add_moonshine_tensors(w, shape, 5, fill);
    const std::string path = temp_path(name);
    return w.write(path) ? path : std::string();
}

// The strides multiply to 384 samples, 24 ms at 16 kHz. Rows of 288 and 1152 values divide into
// blocks of 32 but not of 256, so add_spec_tensors stores F32 for a type with 256-value blocks.
MoonshineShape tiny_moonshine_shape(ggml_type type) {
    MoonshineShape s;
    s.d = 288;
    s.channels = {288, 576, 288};
    s.kernels = {127, 7, 3};
    s.strides = {64, 3, 2};
    s.enc_layers = s.dec_layers = 6;
    s.enc_heads = s.dec_heads = 8;
    s.enc_ffn = s.dec_ffn = 1152;
    s.positions = 194;
    s.partial_rotary_factor = 0.9f;
    s.matrix_type = type;
    grow_vocabulary(s.tokens, 32768);
    return s;
}

}  // namespace test_support
