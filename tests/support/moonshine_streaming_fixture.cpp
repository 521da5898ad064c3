/*
 * Builds moonshine_streaming GGUF files and holds the helpers the plain moonshine fixture also
 * uses: tokenizer keys, vocabulary growth and the writer that turns a spec list into tensors. A
 * shape drives both the keys and the specs; the specs are then filled by a hook or, where it
 * returns nothing, by seeded random values. The random, planted and mutation models all take this
 * path, the first two ending in a file and the last in bytes. Equal shapes and seeds are meant to
 * give equal tensors, so seeds are fixed or passed in.
 */
#include "support/moonshine_streaming_fixture.h"

#include <algorithm>
#include <iterator>

#include "support/engine_mutants.h"

namespace test_support {

namespace {

// The suffix keeps norm biases out: enc.conv.norm.bias contains "norm" too, but has to stay an
// offset around 0 rather than a scale around 1.
bool is_norm_scale(const std::string& name) {
    return name.find("norm") != std::string::npos && name.ends_with(".weight");
}

}  // namespace

void add_test_tokenizer(GgufWriter& w, const std::vector<std::string>& tokens) {
    w.set_string("tokenizer.ggml.model", "unigram");
    w.set_strings("tokenizer.ggml.tokens", tokens);
    std::vector<int32_t> types(tokens.size(), 1);
    // Types go by position: id 0 gets 2, ids 1 and 2 get 3, the rest 1. A token list must
    // therefore lead with its unknown, start and end pieces; the min covers lists shorter than
    // three.
    for (size_t i = 0; i < std::min<size_t>(3, types.size()); ++i) types[i] = i == 0 ? 2 : 3;
    w.set_i32s("tokenizer.ggml.token_type", types);
}

// Existing pieces keep their ids, and each new one carries its own id in its text, so the added
// pieces differ from one another: id 9 becomes "t9" after the word marker. An n below the current
// size cuts the list instead.
void grow_vocabulary(std::vector<std::string>& tokens, size_t n) {
    const size_t first = tokens.size();
    tokens.resize(n);
    for (size_t i = first; i < n; ++i) tokens[i] = "\xE2\x96\x81t" + std::to_string(i);
}

void add_moonshine_streaming_keys(GgufWriter& w, const MoonshineStreamingShape& s) {
    w.set_string("general.architecture", "moonshine_streaming");
    const std::string p = "stt.moonshine_streaming.";
    // Key-value heads equal the attention heads, so no heads share keys. The encoder's head size
    // is free, while the decoder's is derived from dec_d; the max avoids a division by zero for a
    // shape with 0 heads, which is still written as 0.
    const std::pair<const char*, int> ints[] = {
        {"encoder.n_layers", s.enc_layers},   {"encoder.d_model", s.enc_d},
        {"encoder.n_heads", s.enc_heads},     {"encoder.n_kv_heads", s.enc_heads},
        {"encoder.head_dim", s.enc_head_dim}, {"encoder.ffn_dim", s.enc_ffn},
        {"encoder.frame_len", s.frame_len},   {"decoder.n_layers", s.dec_layers},
        {"decoder.d_model", s.dec_d},         {"decoder.n_heads", s.dec_heads},
        {"decoder.n_kv_heads", s.dec_heads},  {"decoder.head_dim", s.dec_d / std::max(s.dec_heads, 1)},
        {"decoder.ffn_dim", s.dec_ffn},       {"decoder.vocab_size", s.vocab()},
        {"decoder.max_position_embeddings", s.positions},
        {"bos_token_id", 1},                  {"eos_token_id", 2},
        {"pad_token_id", 0},                  {"decoder_start_token_id", 1},
        {"encoder_hidden_size", s.enc_d},
    };
    for (const auto& [key, value] : ints) w.set_u32(p + key, uint32_t(value));
    w.set_string(p + "encoder.activation", "gelu");
    w.set_string(p + "decoder.activation", "silu");
    // The frame length in milliseconds at 16 kHz: 80 samples give 5.
    w.set_f32(p + "encoder.frame_ms", 1000.0f * float(s.frame_len) / 16000.0f);
    w.set_i32s(p + "encoder.sliding_windows", s.windows);
    w.set_f32(p + "partial_rotary_factor", s.partial_rotary_factor);
    w.set_f32(p + "rope_theta", 10000.0f);
    // Both keys are left out unless the shape asks for them. adapter_has_proj follows the same
    // flag that adds adapter.proj.weight to the specs, so key and tensor appear together.
    if (s.pad_head_dim > 0) w.set_u32(p + "pad_head_dim_to_multiple_of", uint32_t(s.pad_head_dim));
    if (s.adapter_proj) w.set_bool(p + "adapter_has_proj", true);
    w.set_string("stt.frontend.type", "raw");
    w.set_u32("stt.frontend.sample_rate", 16000);
    add_test_tokenizer(w, s.tokens);
}

std::vector<TensorSpec> moonshine_streaming_tensor_specs(const MoonshineStreamingShape& s) {
    // Hq is the joint width of the encoder heads and may differ from E: q, k and v map E to Hq,
    // and attn.out maps back.
    const int64_t E = s.enc_d, F = s.enc_ffn, Hq = int64_t(s.enc_heads) * s.enc_head_dim, L = s.frame_len;
    const int64_t D = s.dec_d, G = s.dec_ffn, V = s.vocab(), P = s.positions;
    const ggml_type m = s.matrix_type, f32 = GGML_TYPE_F32;
    std::vector<TensorSpec> specs = {
        {"enc.embedder.comp.log_k", {1}, f32},
        {"enc.embedder.linear.weight", {L, E}, m},
        {"enc.embedder.conv1.weight", {5, E, 2 * E}, f32},
        {"enc.embedder.conv1.bias", {2 * E}, f32},
        {"enc.embedder.conv2.weight", {5, 2 * E, E}, f32},
        {"enc.embedder.conv2.bias", {E}, f32},
        {"enc.final_norm.weight", {E}, f32},
    };
    for (int i = 0; i < s.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        const TensorSpec rows[] = {
            {p + "norm_attn.weight", {E}, f32},    {p + "attn.q.weight", {E, Hq}, m},
            {p + "attn.k.weight", {E, Hq}, m},     {p + "attn.v.weight", {E, Hq}, m},
            {p + "attn.out.weight", {Hq, E}, m},   {p + "norm_ffn.weight", {E}, f32},
            {p + "ffn.fc1.weight", {E, F}, m},     {p + "ffn.fc1.bias", {F}, f32},
            {p + "ffn.fc2.weight", {F, E}, m},     {p + "ffn.fc2.bias", {E}, f32},
        };
        specs.insert(specs.end(), std::begin(rows), std::end(rows));
    }
    specs.push_back({"adapter.pos_emb.weight", {E, P}, m});
    // The cross-attention matrices take D inputs, so without this projection enc_d has to equal
    // dec_d.
    if (s.adapter_proj) specs.push_back({"adapter.proj.weight", {E, D}, m});
    specs.push_back({"dec.token_embd.weight", {D, V}, m});
    specs.push_back({"dec.final_norm.weight", {D}, f32});
    // The head is a tensor of its own here, not the embedding reused, which lets the planted model
    // write its token transitions straight into it.
    specs.push_back({"dec.lm_head.weight", {D, V}, m});
    for (int i = 0; i < s.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        const TensorSpec rows[] = {
            {p + "norm_self.weight", {D}, f32},
            {p + "self_attn.q.weight", {D, D}, m},
            {p + "self_attn.k.weight", {D, D}, m},
            {p + "self_attn.v.weight", {D, D}, m},
            {p + "self_attn.out.weight", {D, D}, m},
            {p + "norm_cross.weight", {D}, f32},
            {p + "cross_attn.q.weight", {D, D}, m},
            {p + "cross_attn.k.weight", {D, D}, m},
            {p + "cross_attn.v.weight", {D, D}, m},
            {p + "cross_attn.out.weight", {D, D}, m},
            {p + "norm_ffn.weight", {D}, f32},
            {p + "ffn.fc1.weight", {D, 2 * G}, m},
            {p + "ffn.fc1.bias", {2 * G}, f32},
            {p + "ffn.fc2.weight", {G, D}, m},
            {p + "ffn.fc2.bias", {D}, f32},
        };
        specs.insert(specs.end(), std::begin(rows), std::end(rows));
    }
    return specs;
}

// A hook's vector must hold as many values as the spec has elements; nothing here checks it.
// values receives the floats handed to the writer, so data read back from a quantised tensor can
// differ from them.
void add_spec_tensors(GgufWriter& w, const std::vector<TensorSpec>& specs, uint32_t seed, const TensorFill& fill,
                      std::map<std::string, std::vector<float>>* values) {
    uint32_t index = 0;
    for (const TensorSpec& spec : specs) {
        std::vector<float> v = fill ? fill(spec.name, spec.ne) : std::vector<float>{};
        if (v.empty()) {
            v = random_values(static_cast<size_t>(element_count(spec.ne)), seed + index, 0.4f);
            if (is_norm_scale(spec.name)) {
                // Halves the spread and centres it on 1: a draw of 0.4 becomes 1.2, one of -0.4
                // becomes 0.8.
                for (float& x : v) x = 1.0f + 0.5f * x;
            }
        }
        // A quantised row must be a whole number of blocks. A tensor whose row does not divide
        // falls back to F32, so small shapes still write: 8 values do not fill a block of 32.
        const ggml_type type = spec.ne[0] % ggml_blck_size(spec.type) == 0 ? spec.type : GGML_TYPE_F32;
        w.add_tensor(spec.name, type, spec.ne, v);
        if (values != nullptr) (*values)[spec.name] = v;
        // Counts filled tensors as well, so planting one tensor leaves the random values of the
        // others unchanged.
        ++index;
    }
}

void add_moonshine_streaming_tensors(GgufWriter& w, const MoonshineStreamingShape& s, uint32_t seed,
                                     const TensorFill& fill, std::map<std::string, std::vector<float>>* values) {
    add_spec_tensors(w, moonshine_streaming_tensor_specs(s), seed, fill, values);
}

std::string write_moonshine_streaming_model(const std::string& path, const MoonshineStreamingShape& shape,
                                            uint32_t seed) {
    GgufWriter w;
    add_moonshine_streaming_keys(w, shape);
    add_moonshine_streaming_tensors(w, shape, seed);
    return w.write(path) ? path : std::string();
}

std::string PlantedMoonshineStreaming::write(const std::string& name) const {
    const int64_t D = shape.dec_d;
    auto fill = [&](const std::string& n, const std::vector<int64_t>& ne) {
        std::vector<float> v;
        // With both attention outputs and fc2's weight and bias at zero, the decoder blocks add
        // nothing and the token embedding reaches the final norm unchanged. The encoder's attn.out
        // lacks these prefixes and stays random.
        const bool zero = n.ends_with("self_attn.out.weight") || n.ends_with("cross_attn.out.weight") ||
                          (n.starts_with("dec.blocks.") && n.find(".ffn.fc2.") != std::string::npos);
        if (zero) {
            v.assign(static_cast<size_t>(element_count(ne)), 0.0f);
        } else if (n == "dec.final_norm.weight") {
            v.assign(size_t(D), 1.0f);
        } else if (n == "dec.token_embd.weight") {
            v.assign(static_cast<size_t>(element_count(ne)), 0.0f);
            // One-hot rows: token t lights dimension t alone. Ids from D up get a zero row, so a
            // chain in next can only pass through ids below D.
            for (int64_t t = 0; t < ne[1] && t < D; ++t) v[size_t(t * D + t)] = 1.0f;
        } else if (n == "dec.lm_head.weight") {
            v.assign(static_cast<size_t>(element_count(ne)), 0.0f);
            // Row to, column from: with D 16, the step 1 to 3 sets element 3 * 16 + 1 = 49. An id
            // in from at or above D would land in a later row.
            for (const auto& [from, to] : next) v[size_t(to) * size_t(D) + size_t(from)] = 10.0f;
        }
        return v;
    };
    GgufWriter w;
    add_moonshine_streaming_keys(w, shape);
    add_moonshine_streaming_tensors(w, shape, 5, fill);
    const std::string path = temp_path(name);
    return w.write(path) ? path : std::string();
}

MoonshineStreamingShape tiny_moonshine_streaming_shape(ggml_type type) {
    MoonshineStreamingShape s;
    s.frame_len = 80;
    s.enc_layers = 6;
    s.enc_d = 320;
    s.enc_heads = 8;
    s.enc_head_dim = 40;
    s.enc_ffn = 1280;
    // The defaults are dropped first, so the list ends with exactly two entries per layer, 12 in
    // all.
    s.windows.clear();
    for (int i = 0; i < s.enc_layers; ++i) {
        s.windows.push_back(16);
        s.windows.push_back(4);
    }
    s.dec_layers = 6;
    s.dec_d = 320;
    s.dec_heads = 8;
    s.dec_ffn = 1280;
    s.positions = 4096;
    s.partial_rotary_factor = 0.8f;
    s.matrix_type = type;
    grow_vocabulary(s.tokens, 32768);
    return s;
}

// Small widths keep the file short, with 2 heads of 4 filling the encoder width of 8 and both
// sides equally wide. The seed is fixed, so a given positions value yields the same tensor data on
// repeated calls.
std::vector<uint8_t> moonshine_streaming_mutation_base(int positions) {
    MoonshineStreamingShape shape;
    shape.enc_d = 8;
    shape.enc_heads = 2;
    shape.enc_head_dim = 4;
    shape.enc_ffn = 8;
    shape.dec_d = 8;
    shape.dec_ffn = 8;
    shape.positions = positions;
    GgufWriter w;
    add_moonshine_streaming_keys(w, shape);
    w.set_string("stt.variant", "moonshine-streaming");
    w.set_bool("stt.capability.lang_detect", false);
    add_moonshine_streaming_tensors(w, shape, 3);
    return w.bytes();
}

MutantTarget moonshine_streaming_target() {
    return gguf_model_target("moonshine_streaming model", moonshine_streaming_mutation_base());
}

}  // namespace test_support
