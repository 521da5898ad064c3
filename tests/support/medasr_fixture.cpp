/*
 * Builds GGUF models of the medasr architecture from a MedAsrShape. Metadata keys and tensors are
 * written separately, and both must get the same shape, or the sizes in the keys will not match
 * the tensors. Tensor values come from a caller's fill function where it returns some, otherwise
 * from defaults. On top of this stand a model with random weights, one with planted weights whose
 * output can be foretold, and an in-memory model used as the base for mutations.
 */
#include "support/medasr_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "support/engine_mutants.h"

namespace test_support {

namespace {

// Band m sums an equal share of the bins; stored mels fastest (bin b of mel m at b * n_mels + m).
std::vector<float> medasr_mel_bank(int n_bins, int n_mels) {
    std::vector<float> v(static_cast<size_t>(n_bins) * size_t(n_mels), 0.0f);
    // Whole division leaves the last bins unused: 257 bins over 128 mels give width 2, and bin 256
    // belongs to no band. With fewer bins than mels the width is held at 1 and the later bands
    // stay zero.
    const int width = std::max(1, n_bins / n_mels);
    for (int m = 0; m < n_mels; ++m) {
        for (int b = m * width; b < std::min(n_bins, (m + 1) * width); ++b) v[size_t(b) * n_mels + m] = 1.0f;
    }
    return v;
}

// Picks the weights that multiply normalized values, such as "norm_ff1.weight" and
// "enc.out_norm.weight". "conv_bn.weight" does not contain "norm", so it is named separately;
// biases and running statistics do not match.
bool medasr_is_norm_scale(const std::string& name) {
    return (name.find("norm") != std::string::npos || name.ends_with("conv_bn.weight")) && name.ends_with(".weight");
}

}  // namespace

void add_medasr_keys(GgufWriter& w, const MedAsrShape& s) {
    w.set_string("general.architecture", "medasr");
    const std::string e = "stt.medasr.encoder.";
    // The key/value head count equals the head count, in line with the square d by d attention
    // tensors. The max() keeps a shape with zero heads from dividing by zero.
    const std::pair<const char*, int> ints[] = {
        {"n_layers", s.n_layers},         {"hidden", s.hidden},
        {"n_heads", s.n_heads},           {"n_kv_heads", s.n_heads},
        {"head_dim", s.hidden / std::max(s.n_heads, 1)},
        {"intermediate", s.intermediate}, {"conv_kernel", s.conv_kernel},
        {"max_pos_emb", s.max_pos_emb},   {"num_mel_bins", s.num_mels},
        {"sub_kernel", s.sub_kernel},     {"sub_stride", 2},
        {"sub_channels", s.sub_channels}, {"sub_n_layers", 2},
    };
    for (const auto& [key, value] : ints) w.set_u32(e + key, uint32_t(value));
    const std::pair<const char*, float> floats[] = {
        {"conv_residual_w0", s.conv_residual_w0}, {"conv_residual_w1", s.conv_residual_w1},
        {"ff_residual_w0", s.ff_residual_w0},     {"ff_residual_w1", s.ff_residual_w1},
        {"layer_norm_eps", 1e-5f},                {"batch_norm_momentum", 0.01f},
        {"rope_theta", s.rope_theta},
    };
    for (const auto& [key, value] : floats) w.set_f32(e + key, value);
    w.set_string(e + "hidden_act", "silu");
    w.set_string(e + "rope_type", "default");
    w.set_u32("stt.medasr.ctc.vocab_size", uint32_t(s.vocab()));
    w.set_u32("stt.medasr.ctc.blank_id", 0);
    w.set_string("stt.frontend.type", "mel");
    w.set_u32("stt.frontend.sample_rate", 16000);
    w.set_u32("stt.frontend.num_mels", uint32_t(s.num_mels));
    w.set_u32("stt.frontend.n_fft", uint32_t(s.n_fft));
    w.set_u32("stt.frontend.win_length", uint32_t(s.win_length));
    w.set_u32("stt.frontend.hop_length", uint32_t(s.hop_length));
    w.set_string("stt.frontend.window", "hann");
    w.set_string("stt.frontend.normalize", "none");
    w.set_string("stt.frontend.pad_mode", "none");
    w.set_string("stt.frontend.mel_norm", "none");
    w.set_f32("stt.frontend.log_clamp_min", 1e-5f);
    w.set_f32("stt.frontend.mel_lower_hz", 125.0f);
    w.set_f32("stt.frontend.mel_upper_hz", 7500.0f);
    w.set_string("tokenizer.ggml.model", "unigram");
    w.set_strings("tokenizer.ggml.tokens", s.tokens);
    std::vector<int32_t> types(s.tokens.size(), 1);
    // With the list of full_medasr_shape, "<blank>", "<s>" and "</s>" get 3, "<unk>" gets 2 and
    // the rest keep 1. The bounds allow lists shorter than four.
    for (size_t i = 0; i < std::min<size_t>(4, types.size()); ++i) types[i] = 3;
    if (types.size() > 3) types[3] = 2;
    w.set_i32s("tokenizer.ggml.token_type", types);
}

// Dimensions are listed fastest first, as ggml stores them: {in, out} for a linear weight,
// {kernel, in, out} for a convolution. Names and sizes here must agree with what add_medasr_keys
// writes.
std::vector<TensorSpec> medasr_tensor_specs(const MedAsrShape& s) {
    const int64_t d = s.hidden, f = s.intermediate, k = s.sub_kernel;
    const ggml_type lin = s.linear_type, conv = s.conv_type, f32 = GGML_TYPE_F32;
    std::vector<TensorSpec> specs = {
        {"frontend.mel_filterbank", {s.num_mels, s.n_fft / 2 + 1}, f32},
        {"frontend.window", {s.win_length}, f32},
        {"enc.subsampling.dense_0.weight", {s.num_mels, d}, lin},
        {"enc.subsampling.dense_0.bias", {d}, f32},
        {"enc.subsampling.conv_0.weight", {k, d, d}, conv},
        {"enc.subsampling.conv_0.bias", {d}, f32},
        {"enc.subsampling.conv_1.weight", {k, d, s.sub_channels}, conv},
        {"enc.subsampling.conv_1.bias", {s.sub_channels}, f32},
        {"enc.subsampling.dense_1.weight", {s.sub_channels, d}, lin},
        {"enc.subsampling.dense_1.bias", {d}, f32},
    };
    for (int i = 0; i < s.n_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        // The first pointwise convolution puts out 2 * d channels while the next two take d, so
        // the channels are halved in between. The depthwise one has a single input per channel.
        const TensorSpec rows[] = {
            {p + "norm_ff1.weight", {d}, f32},
            {p + "ff1_up.weight", {d, f}, lin},
            {p + "ff1_down.weight", {f, d}, lin},
            {p + "norm_attn.weight", {d}, f32},
            {p + "attn_q.weight", {d, d}, lin},
            {p + "attn_k.weight", {d, d}, lin},
            {p + "attn_v.weight", {d, d}, lin},
            {p + "attn_o.weight", {d, d}, lin},
            {p + "norm_conv.weight", {d}, f32},
            {p + "conv_pointwise1.weight", {1, d, 2 * d}, conv},
            {p + "conv_depthwise.weight", {s.conv_kernel, 1, d}, conv},
            {p + "conv_pointwise2.weight", {1, d, d}, conv},
            {p + "conv_bn.weight", {d}, f32},
            {p + "conv_bn.bias", {d}, f32},
            {p + "conv_bn.running_mean", {d}, f32},
            {p + "conv_bn.running_var", {d}, f32},
            {p + "norm_ff2.weight", {d}, f32},
            {p + "ff2_up.weight", {d, f}, lin},
            {p + "ff2_down.weight", {f, d}, lin},
            {p + "norm_post.weight", {d}, f32},
        };
        specs.insert(specs.end(), std::begin(rows), std::end(rows));
    }
    specs.push_back({"enc.out_norm.weight", {d}, f32});
    // A convolution with kernel 1, which acts as a linear map from d channels to the classes at
    // each frame.
    specs.push_back({"ctc.proj.weight", {1, d, s.vocab()}, conv});
    specs.push_back({"ctc.proj.bias", {s.vocab()}, f32});
    return specs;
}

void add_medasr_tensors(GgufWriter& w, const MedAsrShape& s, uint32_t seed, const TensorFill& fill) {
    uint32_t index = 0;
    for (const TensorSpec& spec : medasr_tensor_specs(s)) {
        // An empty result from fill means "use the default", so a caller can replace single
        // tensors and leave the others alone.
        std::vector<float> values = fill ? fill(spec.name, spec.ne) : std::vector<float>{};
        if (values.empty()) {
            if (spec.name == "frontend.window") {
                values = hann_window(s.win_length);
            } else if (spec.name == "frontend.mel_filterbank") {
                values = medasr_mel_bank(s.n_fft / 2 + 1, s.num_mels);
            } else {
                // Each tensor gets its own seed. The index also advances past filled tensors, so
                // replacing one does not change the random values of the others.
                values = random_values(static_cast<size_t>(element_count(spec.ne)), seed + index, 0.3f);
                if (medasr_is_norm_scale(spec.name)) {
                    // Centres the scales on 1 instead of 0, so that normalized signals are not
                    // mostly wiped out.
                    for (float& v : values) v += 1.0f;
                } else if (spec.name.ends_with("running_var")) {
                    // A variance must not be negative, and batch norm divides by its root. This
                    // keeps it at 0.5 or more: -0.2 becomes 0.7.
                    for (float& v : values) v = std::abs(v) + 0.5f;
                }
            }
        }
        // Block-quantized types need a row length that is a multiple of the block size. With
        // blocks of 32, a row of 64 keeps its type while a row of 48 falls back to F16.
        const ggml_type type = spec.ne[0] % ggml_blck_size(spec.type) == 0 ? spec.type : GGML_TYPE_F16;
        w.add_tensor(spec.name, type, spec.ne, values);
        ++index;
    }
}

std::string write_medasr_model(const std::string& path, const MedAsrShape& shape, uint32_t seed) {
    GgufWriter w;
    add_medasr_keys(w, shape);
    add_medasr_tensors(w, shape, seed);
    // An empty string tells the caller that writing failed.
    return w.write(path) ? path : std::string();
}

// Plants weights that carry each mel band unmixed through the subsampling to the channel of the
// same number, where the output layer turns chosen channels into classes. The shape needs at least
// six mels, hidden channels, subsampling channels and classes, since band 5 and class 5 are used.
std::string PlantedMedAsr::write(const std::string& name) const {
    const MedAsrShape& s = shape;
    const int d = s.hidden;
    // Class -> the mel band it reads.
    const std::pair<int, int> reads[] = {{4, 0}, {5, 2}, {2, 5}};
    auto identity = [](const std::vector<int64_t>& ne, int64_t tap) {
        // [K, in, out] (or [in, out] with K 1): channel c to channel c at `tap`.
        const bool conv = ne.size() == 3;
        const int64_t K = conv ? ne[0] : 1, in = conv ? ne[1] : ne[0], out = conv ? ne[2] : ne[1];
        std::vector<float> v(static_cast<size_t>(K * in * out), 0.0f);
        // Offset of [tap, c, c] with the kernel dimension fastest. For K = 5, in = 8, tap = 2 and
        // c = 1 it is 2 + 5 * (1 + 8) = 47. Where in and out differ, the surplus channels stay
        // zero or are dropped.
        for (int64_t c = 0; c < std::min(in, out); ++c) v[size_t(tap + K * (c + in * c))] = 1.0f;
        return v;
    };
    auto fill = [&](const std::string& n, const std::vector<int64_t>& ne) {
        // Empty, so add_medasr_tensors supplies the Hann window and the band-summing filterbank.
        if (n == "frontend.window" || n == "frontend.mel_filterbank") return std::vector<float>{};
        // What no branch below sets stays zero, including the attention, feed-forward and
        // convolution weights of the blocks, so those paths add nothing to the signal.
        std::vector<float> v(static_cast<size_t>(element_count(ne)), 0.0f);
        if (medasr_is_norm_scale(n) || n.ends_with("running_var")) {
            std::fill(v.begin(), v.end(), 1.0f);
        } else if (n == "enc.subsampling.dense_0.weight" || n == "enc.subsampling.dense_1.weight") {
            v = identity(ne, 0);
        } else if (n == "enc.subsampling.conv_0.weight" || n == "enc.subsampling.conv_1.weight") {
            // The middle tap (2 for a kernel of 5) passes a single frame through without mixing in
            // its neighbours.
            v = identity(ne, ne[0] / 2);
        } else if (n == "enc.subsampling.dense_0.bias") {
            std::fill(v.begin(), v.end(), 25.0f);  // log energies from -11.5 up, all positive before ReLU
        } else if (n == "ctc.proj.weight") {
            // Each class has a row of d weights, so with d = 8 class 5 reading band 2 sets v[42].
            for (const auto& [cls, band] : reads) v[size_t(cls * d + band)] = 10.0f;
        } else if (n == "ctc.proj.bias") {
            // Class 0, the blank, scores a constant 1, so a planted class wins over it only when
            // its channel is above 0.1.
            v[0] = 1.0f;
        }
        return v;
    };
    GgufWriter w;
    add_medasr_keys(w, s);
    add_medasr_tensors(w, s, 7, fill);
    const std::string path = temp_path(name);
    return w.write(path) ? path : std::string();
}

MedAsrShape full_medasr_shape(ggml_type type) {
    MedAsrShape s;
    s.n_layers = 17;
    s.hidden = 512;
    s.n_heads = 8;
    s.intermediate = 2048;
    s.conv_kernel = 32;
    s.sub_kernel = 3;
    s.sub_channels = 512;
    s.num_mels = 128;
    s.n_fft = 512;
    s.max_pos_emb = 5000;
    s.linear_type = type;
    // Convolution weights have the kernel length, often just 1, as their row length, which does
    // not suit block quantization; they use F16 unless the whole model is F32.
    s.conv_type = type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    s.tokens = {"<blank>", "<s>", "</s>", "<unk>"};
    // Fills the list up to 512 distinct tokens, each numbered with its own id.
    for (int i = 4; i < 512; ++i) s.tokens.push_back("\xE2\x96\x81t" + std::to_string(i));
    return s;
}

std::vector<uint8_t> medasr_mutation_base() {
    MedAsrShape shape;
    GgufWriter w;
    add_medasr_keys(w, shape);
    // Optional keys, so that their readers get damaged input too.
    w.set_string("stt.variant", "medasr");
    w.set_bool("stt.capability.lang_detect", false);
    // One score per token keeps the two lists equally long.
    w.set_f32s("tokenizer.ggml.scores", std::vector<float>(shape.tokens.size(), -1.0f));
    // A head that mostly says blank, as a trained one does between words.
    add_medasr_tensors(w, shape, 3, [&](const std::string& name, const std::vector<int64_t>& ne) {
        std::vector<float> v;
        if (name == "ctc.proj.bias") {
            v.assign(size_t(ne[0]), 0.0f);
            // Class 0 gets a head start of 5 over the others; every other tensor returns empty
            // here and takes its default values.
            v.front() = 5.0f;
        }
        return v;
    });
    return w.bytes();
}

MutantTarget medasr_target() { return gguf_model_target("medasr model", medasr_mutation_base()); }

}  // namespace test_support
