/*
 * Builds gigaam model files from a GigaamShape: keys first, then the tensors listed by
 * gigaam_tensor_specs, both into one GgufWriter. The shape drives keys and specs alike, so the two
 * agree on sizes as long as they are given the same one. Tensor values come from a caller's fill,
 * with defaults where it returns nothing. PlantedGigaam uses such a fill to set weights by hand so
 * that the decoded text is known, and gigaam_mutation_base uses one to bias the joint towards
 * blank.
 */
#include "support/gigaam_fixture.h"

#include <cmath>

namespace test_support {

namespace {

// Band j sums an equal share of the bins.
std::vector<float> rectangular_bank(int n_bins, int n_mels) {
    std::vector<float> v(static_cast<size_t>(n_bins) * size_t(n_mels), 0.0f);
    // Integer division can leave the top bins in no band. With 201 bins and 8 bands the width is
    // 25, band 7 covers bins 175 to 199, and bin 200 is unused. At 40 Hz a bin, 400 Hz is bin 10
    // in band 0, and 2500 Hz falls between bins 62 and 63 in band 2.
    const int width = std::max(1, n_bins / n_mels);
    for (int j = 0; j < n_mels; ++j) {
        for (int k = j * width; k < std::min(n_bins, (j + 1) * width); ++k) v[size_t(j) * n_bins + k] = 1.0f;
    }
    return v;
}

// Picks out the scale vectors of the layer norms; conv.ln is matched separately because its name
// lacks "norm". Biases are excluded by the ".weight" ending and stay centred on zero.
bool is_norm_scale(const std::string& name) {
    return (name.find("norm") != std::string::npos || name.find(".ln.") != std::string::npos) &&
           name.ends_with(".weight");
}

}  // namespace

void add_gigaam_keys(GgufWriter& w, const GigaamShape& s) {
    w.set_string("general.architecture", "gigaam");
    w.set_string("stt.gigaam.head_kind", s.ctc ? "ctc" : "rnnt");
    const std::pair<const char*, int> encoder[] = {
        {"n_layers", s.n_layers},       {"d_model", s.d_model},
        {"n_heads", s.n_heads},         {"d_ff", s.d_ff},
        {"conv_kernel", s.conv_kernel}, {"subsampling_factor", 4},
        {"subs_kernel_size", s.subs_kernel}, {"pos_emb_max_len", 5000},
        {"feat_in", s.num_mels},
    };
    for (const auto& [key, value] : encoder) w.set_u32(std::string("stt.gigaam.encoder.") + key, uint32_t(value));
    w.set_string("stt.gigaam.encoder.self_attention_model", "rotary");
    w.set_string("stt.gigaam.encoder.conv_norm_type", "layer_norm");
    // A file has the keys of one head only, matching the head tensors that gigaam_tensor_specs
    // lists. The class count includes the blank in both cases.
    if (s.ctc) {
        w.set_u32("stt.gigaam.head.feat_in", uint32_t(s.d_model));
        w.set_u32("stt.gigaam.head.num_classes", uint32_t(s.classes()));
    } else {
        w.set_u32("stt.gigaam.predictor.hidden", uint32_t(s.pred_hidden));
        w.set_u32("stt.gigaam.predictor.n_layers", 1);
        w.set_u32("stt.gigaam.predictor.vocab", uint32_t(s.classes()));
        w.set_u32("stt.gigaam.joint.hidden", uint32_t(s.joint_hidden));
        w.set_u32("stt.gigaam.joint.num_classes", uint32_t(s.classes()));
        w.set_string("stt.gigaam.joint.activation", "relu");
    }
    w.set_string("stt.frontend.type", "mel");
    w.set_u32("stt.frontend.num_mels", uint32_t(s.num_mels));
    w.set_u32("stt.frontend.sample_rate", 16000);
    w.set_u32("stt.frontend.n_fft", uint32_t(s.n_fft));
    w.set_u32("stt.frontend.win_length", uint32_t(s.win_length));
    w.set_u32("stt.frontend.hop_length", uint32_t(s.hop_length));
    w.set_string("stt.frontend.window", "hann");
    w.set_string("stt.frontend.normalize", "none");
    w.set_f32("stt.frontend.dither", 0.0f);
    w.set_f32("stt.frontend.pre_emphasis", 0.0f);
    w.set_f32("stt.frontend.f_min", 0.0f);
    w.set_f32("stt.frontend.f_max", 8000.0f);
    w.set_bool("stt.frontend.center", false);
    w.set_string("stt.frontend.mel_norm", "slaney");
    w.set_f32("stt.frontend.log_clamp_min", 1e-9f);
    w.set_f32("stt.frontend.log_clamp_max", 1e9f);
    w.set_string("tokenizer.ggml.model", "unigram");
    w.set_strings("tokenizer.ggml.tokens", s.tokens);
    std::vector<int32_t> types(s.tokens.size(), 1);
    // The first and last pieces get types of their own, "<unk>" and "<blank>" in the default list.
    // The token list must not be empty, because front() and back() need an element.
    types.front() = 2;
    types.back() = 3;
    w.set_i32s("tokenizer.ggml.token_type", types);
}

std::vector<TensorSpec> gigaam_tensor_specs(const GigaamShape& s) {
    // Shapes are in ggml order, input width first, so a linear weight {d, f} maps d values to f.
    const int64_t d = s.d_model, f = s.d_ff, C = s.classes();
    const ggml_type lin = s.linear_type, conv = s.conv_type, f32 = GGML_TYPE_F32;
    std::vector<TensorSpec> specs = {
        {"frontend.mel_filterbank", {s.n_fft / 2 + 1, s.num_mels}, f32},
        {"frontend.window", {s.win_length}, f32},
        {"enc.pre_encode.conv.0.weight", {s.subs_kernel, s.num_mels, d}, conv},
        {"enc.pre_encode.conv.0.bias", {d}, f32},
        {"enc.pre_encode.conv.2.weight", {s.subs_kernel, d, d}, conv},
        {"enc.pre_encode.conv.2.bias", {d}, f32},
    };
    for (int i = 0; i < s.n_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        // pointwise1 produces 2 * d channels while the depthwise convolution after it has d, which
        // leaves room for a gate that halves them. The depthwise weight has 1 in its middle
        // dimension because each channel is filtered alone.
        const TensorSpec rows[] = {
            {p + "norm_ff1.weight", {d}, f32},         {p + "norm_ff1.bias", {d}, f32},
            {p + "ff1.linear1.weight", {d, f}, lin},   {p + "ff1.linear1.bias", {f}, f32},
            {p + "ff1.linear2.weight", {f, d}, lin},   {p + "ff1.linear2.bias", {d}, f32},
            {p + "norm_conv.weight", {d}, f32},        {p + "norm_conv.bias", {d}, f32},
            {p + "conv.pointwise1.weight", {1, d, 2 * d}, conv},
            {p + "conv.pointwise1.bias", {2 * d}, f32},
            {p + "conv.depthwise.weight", {s.conv_kernel, 1, d}, conv},
            {p + "conv.depthwise.bias", {d}, f32},
            {p + "conv.ln.weight", {d}, f32},          {p + "conv.ln.bias", {d}, f32},
            {p + "conv.pointwise2.weight", {1, d, d}, conv},
            {p + "conv.pointwise2.bias", {d}, f32},
            {p + "norm_attn.weight", {d}, f32},        {p + "norm_attn.bias", {d}, f32},
            {p + "attn.linear_q.weight", {d, d}, lin}, {p + "attn.linear_q.bias", {d}, f32},
            {p + "attn.linear_k.weight", {d, d}, lin}, {p + "attn.linear_k.bias", {d}, f32},
            {p + "attn.linear_v.weight", {d, d}, lin}, {p + "attn.linear_v.bias", {d}, f32},
            {p + "attn.linear_out.weight", {d, d}, lin}, {p + "attn.linear_out.bias", {d}, f32},
            {p + "norm_ff2.weight", {d}, f32},         {p + "norm_ff2.bias", {d}, f32},
            {p + "ff2.linear1.weight", {d, f}, lin},   {p + "ff2.linear1.bias", {f}, f32},
            {p + "ff2.linear2.weight", {f, d}, lin},   {p + "ff2.linear2.bias", {d}, f32},
            {p + "norm_out.weight", {d}, f32},         {p + "norm_out.bias", {d}, f32},
        };
        specs.insert(specs.end(), std::begin(rows), std::end(rows));
    }
    if (s.ctc) {
        specs.push_back({"head.ctc.weight", {1, d, C}, conv});
        specs.push_back({"head.ctc.bias", {C}, f32});
        // A CTC file ends here, without predictor or joint tensors.
        return specs;
    }
    const int64_t H = s.pred_hidden, J = s.joint_hidden;
    // The LSTM matrices stack four blocks of H rows in one tensor, and the bias has the same 4 * H
    // layout. PlantedGigaam::write addresses the blocks by offsets 0, H, 2 * H and 3 * H.
    const TensorSpec head[] = {
        {"pred.embed.weight", {H, C}, lin},
        {"pred.lstm.0.Wx", {H, 4 * H}, lin},
        {"pred.lstm.0.Wh", {H, 4 * H}, lin},
        {"pred.lstm.0.bias", {4 * H}, f32},
        {"joint.enc.weight", {d, J}, lin},
        {"joint.enc.bias", {J}, f32},
        {"joint.pred.weight", {H, J}, lin},
        {"joint.pred.bias", {J}, f32},
        {"joint.out.weight", {J, C}, lin},
        {"joint.out.bias", {C}, f32},
    };
    specs.insert(specs.end(), std::begin(head), std::end(head));
    return specs;
}

void add_gigaam_tensors(GgufWriter& w, const GigaamShape& s, uint32_t seed, const TensorFill& fill) {
    uint32_t index = 0;
    for (const TensorSpec& spec : gigaam_tensor_specs(s)) {
        // A non-empty result must have exactly element_count(spec.ne) values, or add_tensor
        // throws.
        std::vector<float> values = fill ? fill(spec.name, spec.ne) : std::vector<float>{};
        if (values.empty()) {
            if (spec.name == "frontend.window") {
                values = hann_window(s.win_length);
            } else if (spec.name == "frontend.mel_filterbank") {
                values = rectangular_bank(s.n_fft / 2 + 1, s.num_mels);
            } else {
                values = random_values(static_cast<size_t>(element_count(spec.ne)), seed + index, 0.3f);
                if (is_norm_scale(spec.name)) {
                    // Moves the scales from around 0 to between 0.7 and 1.3, so that a norm does
                    // not wipe out or flip its input.
                    for (float& v : values) v += 1.0f;
                }
            }
        }
        // A quantised type needs rows of whole blocks. With Q8_0 and its blocks of 32, a pointwise
        // kernel has ne0 = 1 and becomes F16, and so does a linear weight with d_model = 8. F32
        // has a block size of 1 and stays as it is.
        const ggml_type type = spec.ne[0] % ggml_blck_size(spec.type) == 0 ? spec.type : GGML_TYPE_F16;
        w.add_tensor(spec.name, type, spec.ne, values);
        // Counts filled tensors too, so a tensor's seed depends on its position alone, and
        // planting one tensor leaves the random values of the others unchanged.
        ++index;
    }
}

std::string write_gigaam_model(const std::string& name, const GigaamShape& shape, uint32_t seed) {
    GgufWriter w;
    add_gigaam_keys(w, shape);
    add_gigaam_tensors(w, shape, seed);
    const std::string path = temp_path(name);
    // An empty string tells the caller that the write failed.
    return w.write(path) ? path : std::string();
}

// Starts each tensor at zero and sets only the weights that carry the signal. Band 0 must reach
// class 1 and band 2 class 2, so the encoder width and joint_hidden have to be at least 3, and
// pred_hidden at least 3 to keep the two tokens in separate cells.
std::string PlantedGigaam::write(const std::string& name) const {
    const GigaamShape& s = shape;
    const int d = s.d_model, H = s.pred_hidden, J = s.joint_hidden, C = s.classes();
    const int blank = C - 1;
    // Tokens 1 ("a") and 2 ("b") read bands 0 and 2.
    const int band_of[] = {-1, 0, 2, -1, -1};
    auto fill = [&](const std::string& n, const std::vector<int64_t>& ne) {
        // An empty result leaves the window and the filter bank to the defaults of
        // add_gigaam_tensors.
        if (n == "frontend.window" || n == "frontend.mel_filterbank") return std::vector<float>{};
        std::vector<float> v(static_cast<size_t>(element_count(ne)), 0.0f);
        if (is_norm_scale(n)) {
            std::fill(v.begin(), v.end(), 1.0f);
        } else if (n == "enc.pre_encode.conv.0.weight" || n == "enc.pre_encode.conv.2.weight") {
            // Centre tap, channel c to channel c: [K, C_in, C_out].
            const int64_t K = ne[0], in = ne[1];
            // The flat index is tap + K * (input + in * output). With K = 3, in = 8 and c = 2 it
            // is 1 + 3 * (2 + 16) = 55.
            for (int c = 0; c < std::min<int>(int(in), d); ++c) v[size_t(K / 2 + K * (c + in * c))] = 1.0f;
        } else if (n == "enc.pre_encode.conv.0.bias") {
            std::fill(v.begin(), v.end(), 25.0f);  // log energies from -20.7 up, all positive before ReLU
        } else if (n == "head.ctc.weight" || n == "joint.out.weight") {
            const int width = n == "head.ctc.weight" ? d : J;
            // Row k of the output matrix scores class k, so token 2 with width 8 reads entry 2 * 8
            // + 2 = 18.
            for (int k = 1; k <= 2; ++k) v[size_t(k * width + band_of[k])] = 10.0f;
        } else if (n == "head.ctc.bias" || n == "joint.out.bias") {
            // Blank scores 1 with no input, so a token wins only when its band exceeds 0.1 after
            // the weight of 10.
            v[size_t(blank)] = 1.0f;
            // The bias of 100 is out of reach of the others: a layer-normalised vector of 8 values
            // has no entry above the square root of 7, about 2.6, which gives a token about 26.
            if (always_class > 0) v[size_t(always_class)] = 100.0f;
        } else if (n == "pred.embed.weight") {
            // One-hot embeddings, wrapping when there are more classes than predictor cells. The
            // joint.pred.weight branch uses the same k % H to find a token's cell.
            for (int k = 0; k < C; ++k) v[size_t(k * H + k % H)] = 1.0f;
        } else if (n == "pred.lstm.0.Wx") {
            for (int k = 0; k < H; ++k) v[size_t((2 * H + k) * H + k)] = 3.0f;  // candidate follows the input
        } else if (n == "pred.lstm.0.bias") {
            for (int k = 0; k < H; ++k) {
                v[size_t(k)] = 10.0f;           // input gate open
                v[size_t(H + k)] = 10.0f;       // forget gate open: the cell remembers
                v[size_t(3 * H + k)] = 10.0f;   // output gate open
            }
        } else if (n == "joint.enc.weight") {
            // Identity, so joint unit j sees encoder channel j.
            for (int j = 0; j < std::min(d, J); ++j) v[size_t(j * d + j)] = 1.0f;
        } else if (n == "joint.pred.weight") {
            // The band of every token emitted so far is shut.
            for (int k = 1; k <= 2; ++k) v[size_t(band_of[k] * H + k % H)] = -20.0f;
        }
        return v;
    };
    GgufWriter w;
    add_gigaam_keys(w, s);
    // The seed has no effect on this file: the two tensors the fill leaves open have fixed
    // defaults.
    add_gigaam_tensors(w, s, 7, fill);
    const std::string path = temp_path(name);
    return w.write(path) ? path : std::string();
}

}  // namespace test_support

#include <cstdio>

#include "support/engine_mutants.h"

namespace test_support {

std::vector<uint8_t> gigaam_mutation_base() {
    GigaamShape shape;
    shape.n_layers = 2;
    GgufWriter w;
    add_gigaam_keys(w, shape);
    // Optional keys, so that their readers get damaged input too.
    w.set_string("stt.variant", "gigaam-v3-e2e-rnnt");
    w.set_bool("stt.capability.lang_detect", false);
    // One score per token, so the array has the same length as the token list.
    w.set_f32s("tokenizer.ggml.scores", std::vector<float>(shape.tokens.size(), -1.0f));
    // A joint that mostly says blank, as a trained one does between words, so
    // that a mutant that multiplies the frames does not multiply the text.
    add_gigaam_tensors(w, shape, 3, [&](const std::string& name, const std::vector<int64_t>& ne) {
        std::vector<float> v;
        if (name == "joint.out.bias") {
            v.assign(size_t(ne[0]), 0.0f);
            // The last entry belongs to the blank class. Other tensors get an empty vector and so
            // keep their seeded defaults.
            v.back() = 5.0f;
        }
        return v;
    });
    return w.bytes();
}

MutantTarget gigaam_target() { return gguf_model_target("gigaam model", gigaam_mutation_base()); }

}  // namespace test_support
