/*
 * Builds cohere_asr GGUF model files for tests, from a CohereShape that supplies both the metadata
 * keys and the tensor list. The encoder's tensors are taken from the canary fixture's list, and
 * the projection, decoder and head bias are added here. A planted fill can replace the decoder's
 * random weights, so that the token predicted at each position is known in advance whatever the
 * encoder yields.
 */
#include "support/cohere_fixture.h"

#include <algorithm>

#include "support/canary_fixture.h"
#include "support/spec_tensors.h"

namespace test_support {

void add_cohere_keys(GgufWriter& w, const CohereShape& s) {
    w.set_string("general.architecture", "cohere_asr");
    const std::pair<const char*, int> encoder[] = {
        {"n_layers", s.enc_layers},       {"d_model", s.d_model},
        {"n_heads", s.n_heads},           {"d_ff", s.d_ff},
        {"conv_kernel", s.conv_kernel},   {"subsampling_factor", 8},
        {"subsampling_channels", s.channels}, {"pos_emb_max_len", s.pos_emb_max_len},
    };
    for (const auto& [key, value] : encoder) w.set_u32(std::string("stt.cohere.encoder.") + key, uint32_t(value));
    const std::pair<const char*, int> decoder[] = {
        {"n_layers", s.dec_layers}, {"hidden_size", s.hidden},        {"n_heads", s.dec_heads},
        {"inner_size", s.inner},    {"max_seq_len", s.max_seq_len},
    };
    for (const auto& [key, value] : decoder) w.set_u32(std::string("stt.cohere.decoder.") + key, uint32_t(value));
    w.set_string("stt.cohere.decoder.activation", s.activation);
    w.set_u32("stt.cohere.decoder_start_token_id", 2);
    w.set_bool("stt.cohere.head.log_softmax", s.log_softmax);
    add_mel_frontend_keys(w, s.tokens, s.token_types);
    // A negative eos_id leaves the key out, which gives a file without an end id; cast to unsigned
    // it would become a huge id.
    if (s.eos_id >= 0) w.set_u32("tokenizer.ggml.eos_token_id", uint32_t(s.eos_id));
}

std::vector<TensorSpec> cohere_tensor_specs(const CohereShape& s) {
    // The encoder is canary's.
    CanaryShape enc;
    enc.enc_layers = s.enc_layers;
    enc.d_model = s.d_model;
    enc.n_heads = s.n_heads;
    enc.d_ff = s.d_ff;
    enc.conv_kernel = s.conv_kernel;
    enc.channels = s.channels;
    enc.matrix_type = s.matrix_type;
    enc.conv_type = s.conv_type;
    std::vector<TensorSpec> specs;
    for (TensorSpec& spec : canary_tensor_specs(enc)) {
        // Searching from position 0 only makes this a prefix test, so canary's decoder tensors are
        // dropped and cohere's own follow below.
        if (spec.name.rfind("enc.", 0) != 0) continue;
        if (!s.q_bias && spec.name.ends_with("attn.linear_q.bias")) continue;
        specs.push_back(std::move(spec));
    }
    const int64_t d = s.d_model, h = s.hidden, f = s.inner, v = s.vocab();
    const ggml_type f32 = GGML_TYPE_F32, mat = s.matrix_type;
    // Encoder and decoder widths may differ, and this matrix maps one to the other: 1280 to 1024
    // in the full shape. ggml lists the input width first.
    specs.push_back({"enc_dec_proj.weight", {d, h}, mat});
    specs.push_back({"enc_dec_proj.bias", {h}, f32});
    specs.push_back({"dec.embed.token.weight", {h, v}, mat});
    specs.push_back({"dec.embed.pos_enc", {h, s.max_seq_len}, f32});
    specs.push_back({"dec.embed.norm.weight", {h}, f32});
    specs.push_back({"dec.embed.norm.bias", {h}, f32});
    add_decoder_layer_specs(specs, {"dec.blocks.", {"norm_self", "norm_cross", "norm_ff"}, "out", "ff.dense_in",
                                     "ff.dense_out"},
                            s.dec_layers, h, f, mat);
    specs.push_back({"dec.final_norm.weight", {h}, f32});
    specs.push_back({"dec.final_norm.bias", {h}, f32});
    // The head has a bias but no matrix in this list; the planted fill relies on the token table
    // scoring the output.
    specs.push_back({"head.bias", {v}, f32});
    return specs;
}

void add_cohere_tensors(GgufWriter& w, const CohereShape& shape, uint32_t seed, const TensorFill& fill) {
    add_cohere_tensors(w, cohere_tensor_specs(shape), seed, fill);
}

// Taking the list itself lets a caller change specs before they are written.
void add_cohere_tensors(GgufWriter& w, const std::vector<TensorSpec>& specs, uint32_t seed, const TensorFill& fill) {
    add_spec_tensors(w, specs, seed, fill, {}, [](const std::string& name) {
        return (name.find("norm") != std::string::npos && name.ends_with(".weight")) || name.ends_with("running_var");
    });
}

// Plants a decoder that ignores audio. Attention and feed-forward weights are zero, so the layers
// add nothing and the embedding reaches the final norm. If position 9 is scheduled for
// k_cohere_the, its row holds 100 in channel 1; an input token adds only 10 in its own channel, so
// channel 1 wins and the matching token row scores highest.
TensorFill cohere_planted_fill(const CohereShape& shape, std::map<int, int32_t> schedule) {
    const int64_t d = shape.hidden;
    // Gives each planted token its own channel. Any other token shares channel 6 with the end id,
    // so scheduling one predicts the end. The hidden width must be at least 7, or writes would
    // spill into the next row.
    auto channel_of = [](int32_t token) {
        switch (token) {
            case k_cohere_the: return 1;
            case k_cohere_cat: return 2;
            case k_cohere_s: return 3;
            case k_cohere_dog: return 4;
            case k_cohere_nodiarize: return 5;
            default: return 6;  // the end id
        }
    };
    const int positions = shape.max_seq_len;
    // Captures by value, since the fill outlives this call and its schedule.
    return [=](const std::string& name, const std::vector<int64_t>& ne) {
        // Encoder and projection tensors, "enc_dec_proj" among them, get an empty vector: nothing
        // is planted for them.
        if (name.rfind("dec.", 0) != 0 && name != "head.bias") return std::vector<float>{};
        std::vector<float> v(size_t(element_count(ne)), 0.0f);
        if (name == "dec.embed.norm.weight" || name == "dec.final_norm.weight") {
            std::fill(v.begin(), v.end(), 1.0f);
        } else if (name == "dec.embed.pos_enc") {
            for (int p = 0; p < positions; ++p) {
                const auto it = schedule.find(p);
                // Positions missing from the schedule predict the end id, so decoding stops after
                // the scheduled words.
                v[size_t(p * d + channel_of(it != schedule.end() ? it->second : k_cohere_eos))] = 100.0f;
            }
        } else if (name == "dec.embed.token.weight") {
            for (int32_t token : {k_cohere_the, k_cohere_cat, k_cohere_s, k_cohere_dog, k_cohere_nodiarize, k_cohere_eos}) {
                v[size_t(token * d + channel_of(token))] = 10.0f;
            }
        }
        return v;
    };
}

CohereShape full_cohere_shape(ggml_type type) {
    CohereShape s;
    s.enc_layers = 48;
    s.d_model = 1280;
    s.n_heads = 8;
    s.d_ff = 5120;
    s.conv_kernel = 9;
    s.channels = 256;
    s.dec_layers = 8;
    s.hidden = 1024;
    s.dec_heads = 8;
    s.inner = 4096;
    s.max_seq_len = 1024;
    s.matrix_type = type;
    s.conv_type = GGML_TYPE_F16;
    // Padding precedes any use of the shape, because the vocabulary size sets the token table's
    // rows and the head bias's length.
    pad_pieces(s.tokens, s.token_types, 16384);
    return s;
}

bool write_full_cohere(const std::string& path, ggml_type type, uint32_t seed) {
    const CohereShape shape = full_cohere_shape(type);
    GgufWriter w;
    add_cohere_keys(w, shape);
    add_cohere_tensors(w, shape, seed);
    return w.write(path);
}

}  // namespace test_support
