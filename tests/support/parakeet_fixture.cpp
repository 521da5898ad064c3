/*
 * Builds parakeet GGUF files with made-up weights from one ParakeetShape, from a few tiny blocks
 * up to the full-size model. The metadata keys and the tensor list are derived separately from
 * that shape, so a change to one usually needs the matching change in the other, or the keys
 * describe dimensions the tensors don't have. The order of the tensor list also matters, because a
 * tensor's position selects its random seed. write_full_parakeet shows the whole path: shape,
 * keys, tensors, then the write to disk.
 */
#include "support/parakeet_fixture.h"

namespace test_support {

// Expects the same shape that is later given to add_parakeet_tensors. The storage types
// (matrix_type, conv_type, head_type) get no key here; they reach the file only through the tensor
// specs.
void add_parakeet_keys(GgufWriter& w, const ParakeetShape& s) {
    w.set_string("general.architecture", "parakeet");
    // The subsampling factor is fixed at 8 because parakeet_tensor_specs halves the mel axis three
    // times (2 * 2 * 2); changing it means changing the pre_encode tensors too.
    const std::pair<const char*, int> encoder[] = {
        {"n_layers", s.n_layers},         {"d_model", s.d_model},
        {"n_heads", s.n_heads},           {"d_ff", s.d_ff},
        {"conv_kernel", s.conv_kernel},   {"subsampling_factor", 8},
        {"subsampling_channels", s.channels}, {"pos_emb_max_len", 5000},
    };
    for (const auto& [key, value] : encoder) {
        // The fields are signed ints, so a negative one would wrap: -1 would be stored as
        // 4294967295.
        w.set_u32(std::string("stt.parakeet.encoder.") + key, static_cast<uint32_t>(value));
    }
    w.set_bool("stt.parakeet.encoder.use_bias", s.use_bias);
    w.set_bool("stt.parakeet.encoder.xscaling", false);
    w.set_string("stt.parakeet.encoder.att_context_style", s.style);
    w.set_string("stt.parakeet.encoder.conv_norm_type", s.conv_norm);
    w.set_string("stt.parakeet.head_kind", s.head);
    // A CTC head has neither predictor nor joint, and parakeet_tensor_specs leaves out their
    // tensors under the same condition. The predictor's vocabulary counts the blank, so the six
    // default tokens give 7.
    if (s.head != "ctc") {
        w.set_u32("stt.parakeet.predictor.hidden", static_cast<uint32_t>(s.pred_hidden));
        w.set_u32("stt.parakeet.predictor.n_layers", static_cast<uint32_t>(s.pred_layers));
        w.set_u32("stt.parakeet.predictor.vocab", static_cast<uint32_t>(s.vocab()));
        w.set_u32("stt.parakeet.joint.hidden", static_cast<uint32_t>(s.joint_hidden));
        w.set_u32("stt.parakeet.joint.num_extra_outputs", static_cast<uint32_t>(s.extra_outputs()));
        w.set_string("stt.parakeet.joint.activation", "relu");
    }
    // The number of durations is also the num_extra_outputs written above, since extra_outputs()
    // counts this list for a "tdt" head and is 0 for the others.
    if (s.head == "tdt") w.set_i32s("stt.parakeet.tdt.durations", s.durations);
    w.set_string("stt.frontend.type", "mel");
    w.set_u32("stt.frontend.num_mels", static_cast<uint32_t>(s.num_mels));
    // At 16000 Hz the window of 400 samples lasts 25 ms and the hop of 160 lasts 10 ms; the window
    // fits in the 512-point FFT, and f_max below is half the sample rate. Of the frontend's
    // numbers only num_mels follows the shape.
    w.set_u32("stt.frontend.sample_rate", 16000);
    w.set_u32("stt.frontend.n_fft", 512);
    w.set_u32("stt.frontend.win_length", 400);
    w.set_u32("stt.frontend.hop_length", 160);
    w.set_string("stt.frontend.window", "hann");
    w.set_string("stt.frontend.normalize", "per_feature");
    // Zero dither adds no noise to the samples, so features don't vary between runs.
    w.set_f32("stt.frontend.dither", 0.0f);
    w.set_f32("stt.frontend.pre_emphasis", 0.97f);
    w.set_f32("stt.frontend.f_min", 0.0f);
    w.set_f32("stt.frontend.f_max", 8000.0f);
    // Locale "l0" maps to index 0, "l1" to 1 and so on, so indices stay below num_prompts, the
    // number of extra inputs that the prompt MLP's first matrix has.
    if (s.num_prompts > 0) {
        std::vector<std::string> locales;
        std::vector<int32_t> indices;
        for (int i = 0; i < s.num_prompts; ++i) {
            locales.push_back("l" + std::to_string(i));
            indices.push_back(i);
        }
        w.set_u32("stt.parakeet.prompt.num_prompts", static_cast<uint32_t>(s.num_prompts));
        w.set_u32("stt.parakeet.prompt.hidden", static_cast<uint32_t>(s.prompt_hidden));
        w.set_string("stt.parakeet.prompt.field", "target_lang");
        w.set_string("stt.parakeet.prompt.activation", "relu");
        w.set_strings("stt.parakeet.prompt.dictionary.locales", locales);
        w.set_i32s("stt.parakeet.prompt.dictionary.indices", indices);
    }
    w.set_string("tokenizer.ggml.model", "unigram");
    // The blank is not listed: the tokenizer holds tokens.size() entries while the heads have one
    // class more. The token_type array runs parallel to it, so both vectors need the same length.
    w.set_strings("tokenizer.ggml.tokens", s.tokens);
    w.set_i32s("tokenizer.ggml.token_type", s.token_types);
}

// Dimensions are in ggml order, the fastest-varying first, so a matrix {d, f} takes d inputs and
// gives f outputs. Vectors stay F32 whatever types the shape asks for. A spec inserted in the
// middle shifts the seeds of all later tensors in add_parakeet_tensors.
std::vector<TensorSpec> parakeet_tensor_specs(const ParakeetShape& s) {
    const int64_t c = s.channels;
    const int64_t d = s.d_model;
    const int64_t f = s.d_ff;
    // Mel bins left after three strided convolutions, which depend on the padding style. With 16
    // mels the chunked style gives 9, 5, then 3, while the regular one gives 15 / 2 = 7, 3, 1,
    // plus 1 = 2. The projection pre_encode.out takes c times this many inputs, so a wrong count
    // here gives it the wrong width.
    const int64_t mels = s.style == "chunked_limited"
                             ? ((s.num_mels / 2 + 1) / 2 + 1) / 2 + 1
                             : ((s.num_mels - 1) / 2) / 2 / 2 + 1;
    const ggml_type f32 = GGML_TYPE_F32;
    // Kernels with a 1 in third place see a single input channel: conv.0 reads the one-channel
    // spectrogram, conv.2 and conv.5 are depthwise, and the 1 x 1 kernels conv.3 and conv.6 mix
    // the channels. Numbers 1 and 4 carry no weights.
    std::vector<TensorSpec> specs = {
        {"enc.pre_encode.conv.0.weight", {3, 3, 1, c}, f32}, {"enc.pre_encode.conv.0.bias", {c}, f32},
        {"enc.pre_encode.conv.2.weight", {3, 3, 1, c}, f32}, {"enc.pre_encode.conv.2.bias", {c}, f32},
        {"enc.pre_encode.conv.3.weight", {1, 1, c, c}, f32}, {"enc.pre_encode.conv.3.bias", {c}, f32},
        {"enc.pre_encode.conv.5.weight", {3, 3, 1, c}, f32}, {"enc.pre_encode.conv.5.bias", {c}, f32},
        {"enc.pre_encode.conv.6.weight", {1, 1, c, c}, f32}, {"enc.pre_encode.conv.6.bias", {c}, f32},
        {"enc.pre_encode.out.weight", {c * mels, d}, s.matrix_type}, {"enc.pre_encode.out.bias", {d}, f32},
    };
    for (int i = 0; i < s.n_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        // The position biases hold one row per head, so d_model must be divisible by n_heads: 8 /
        // 2 gives rows of 4. pointwise1 puts out 2 * d channels but the depthwise kernel has d, as
        // a gated linear unit between them halves the width.
        const TensorSpec rows[] = {
            {p + "norm_ff1.weight", {d}, f32},
            {p + "norm_ff1.bias", {d}, f32},
            {p + "ff1.linear1.weight", {d, f}, s.matrix_type},
            {p + "ff1.linear2.weight", {f, d}, s.matrix_type},
            {p + "norm_attn.weight", {d}, f32},
            {p + "norm_attn.bias", {d}, f32},
            {p + "attn.linear_q.weight", {d, d}, s.matrix_type},
            {p + "attn.linear_k.weight", {d, d}, s.matrix_type},
            {p + "attn.linear_v.weight", {d, d}, s.matrix_type},
            {p + "attn.linear_out.weight", {d, d}, s.matrix_type},
            {p + "attn.linear_pos.weight", {d, d}, s.matrix_type},
            {p + "attn.pos_bias_u", {d / s.n_heads, s.n_heads}, f32},
            {p + "attn.pos_bias_v", {d / s.n_heads, s.n_heads}, f32},
            {p + "norm_conv.weight", {d}, f32},
            {p + "norm_conv.bias", {d}, f32},
            {p + "conv.pointwise1.weight", {1, d, 2 * d}, s.conv_type},
            {p + "conv.depthwise.weight", {s.conv_kernel, 1, d}, s.conv_type},
            {p + "conv.pointwise2.weight", {1, d, d}, s.conv_type},
            {p + "conv.bn.weight", {d}, f32},
            {p + "conv.bn.bias", {d}, f32},
        };
        specs.insert(specs.end(), std::begin(rows), std::end(rows));
        // Running statistics exist only for batch norm; other norm types keep the weight and bias
        // under the same conv.bn names.
        if (s.conv_norm == "batch_norm") {
            specs.push_back({p + "conv.bn.running_mean", {d}, f32});
            specs.push_back({p + "conv.bn.running_var", {d}, f32});
        }
        // Kept apart from the first rows so that the optional running statistics land between
        // them, in lookup order.
        const TensorSpec tail[] = {
            {p + "norm_ff2.weight", {d}, f32},          {p + "norm_ff2.bias", {d}, f32},
            {p + "ff2.linear1.weight", {d, f}, s.matrix_type}, {p + "ff2.linear2.weight", {f, d}, s.matrix_type},
            {p + "norm_out.weight", {d}, f32},          {p + "norm_out.bias", {d}, f32},
        };
        specs.insert(specs.end(), std::begin(tail), std::end(tail));
        // A bias is as long as its matrix's output, hence f for linear1 and 2 * d for pointwise1.
        // linear_pos has none even with use_bias.
        if (s.use_bias) {
            const TensorSpec biases[] = {
                {p + "ff1.linear1.bias", {f}, f32},     {p + "ff1.linear2.bias", {d}, f32},
                {p + "attn.linear_q.bias", {d}, f32},   {p + "attn.linear_k.bias", {d}, f32},
                {p + "attn.linear_v.bias", {d}, f32},   {p + "attn.linear_out.bias", {d}, f32},
                {p + "conv.pointwise1.bias", {2 * d}, f32}, {p + "conv.depthwise.bias", {d}, f32},
                {p + "conv.pointwise2.bias", {d}, f32}, {p + "ff2.linear1.bias", {f}, f32},
                {p + "ff2.linear2.bias", {d}, f32},
            };
            specs.insert(specs.end(), std::begin(biases), std::end(biases));
        }
    }
    const int64_t ph = s.prompt_hidden;
    // Built for every shape but appended only when num_prompts > 0. The first layer takes the
    // encoder width plus one input per prompt, 8 + 2 = 10 for two prompts at the default width,
    // and the second returns to d.
    const std::vector<TensorSpec> prompt = {
        {"prompt.mlp.0.weight", {d + s.num_prompts, ph}, s.matrix_type},
        {"prompt.mlp.0.bias", {ph}, f32},
        {"prompt.mlp.2.weight", {ph, d}, s.matrix_type},
        {"prompt.mlp.2.bias", {d}, f32},
    };
    if (s.head == "ctc") {
        // The CTC head is a convolution of kernel width 1 over d channels, with one output per
        // class including the blank.
        specs.push_back({"head.ctc.weight", {1, d, s.vocab()}, s.head_type});
        specs.push_back({"head.ctc.bias", {s.vocab()}, f32});
        if (s.num_prompts > 0) specs.insert(specs.end(), prompt.begin(), prompt.end());
        return specs;
    }
    const int64_t h = s.pred_hidden;
    const int64_t j = s.joint_hidden;
    // The joint scores the classes and, for TDT, the durations in one output vector: 7 + 5 = 12
    // with the default shape, 7 for an RNN-T head.
    const int64_t n_out = s.vocab() + s.extra_outputs();
    specs.push_back({"pred.embed.weight", {h, s.vocab()}, s.head_type});
    for (int i = 0; i < s.pred_layers; ++i) {
        const std::string p = "pred.lstm." + std::to_string(i) + ".";
        // Four blocks of h outputs, one for each of the LSTM's three gates and its cell candidate.
        // Input and state are both h wide, so layers stack without a projection: h = 4 gives
        // matrices of {4, 16}.
        specs.push_back({p + "Wx", {h, 4 * h}, s.head_type});
        specs.push_back({p + "Wh", {h, 4 * h}, s.head_type});
        specs.push_back({p + "bias", {4 * h}, f32});
    }
    // Encoder and predictor outputs are both projected to width j, so that they can be combined
    // before joint.out.
    const TensorSpec joint[] = {
        {"joint.enc.weight", {d, j}, s.head_type},      {"joint.enc.bias", {j}, f32},
        {"joint.pred.weight", {h, j}, s.head_type},     {"joint.pred.bias", {j}, f32},
        {"joint.out.weight", {j, n_out}, s.head_type},  {"joint.out.bias", {n_out}, f32},
    };
    specs.insert(specs.end(), std::begin(joint), std::end(joint));
    if (s.num_prompts > 0) specs.insert(specs.end(), prompt.begin(), prompt.end());
    return specs;
}

// The order of the specs is the order in the file. A `fill` that is null, or returns nothing for a
// name, leaves that tensor to the random values.
void add_parakeet_tensors(GgufWriter& w, const ParakeetShape& shape, uint32_t seed, const TensorFill& fill) {
    uint32_t n = 0;
    for (const TensorSpec& spec : parakeet_tensor_specs(shape)) {
        std::vector<float> values = fill ? fill(spec.name, spec.ne) : std::vector<float>{};
        if (values.empty()) {
            int64_t count = 1;
            for (int64_t dim : spec.ne) count *= dim;
            // The seed moves on for filled tensors too, so planting one tensor leaves the random
            // values of the others unchanged.
            values = random_values(static_cast<size_t>(count), seed + n, 0.1f);
            // Random values of this small scale may lie near or below zero, which a variance must
            // not, so they are shifted by one. Values from `fill` are taken as given.
            if (spec.name.ends_with("running_var")) {
                for (float& v : values) v = 1.0f + v;
            }
        }
        w.add_tensor(spec.name, spec.type, spec.ne, values);
        ++n;
    }
}

// Fields not set here keep their defaults: regular style, batch norm, no biases, five durations
// and no prompts.
ParakeetShape full_parakeet_shape(const std::string& head, ggml_type type) {
    ParakeetShape s;
    s.head = head;
    s.num_mels = 128;
    s.d_model = 1024;
    s.n_heads = 8;
    s.d_ff = 4096;
    s.n_layers = 24;
    s.conv_kernel = 9;
    s.channels = 256;
    s.pred_hidden = 640;
    s.pred_layers = 2;
    s.joint_hidden = 640;
    s.matrix_type = type;
    s.conv_type = GGML_TYPE_F16;
    s.head_type = GGML_TYPE_F16;
    s.tokens.assign(1, "<unk>");
    s.token_types.assign(1, 2);
    // Stops at 1024 pieces including "<unk>", so vocab() is 1025 and a TDT joint has 1030 outputs.
    // Both vectors grow together.
    while (s.tokens.size() < 1024) {
        // The size before the push is the new piece's id, so the piece with id 7 ends in "t7" and
        // no two are equal. The "t" can follow the escape directly because it is no hex digit.
        s.tokens.push_back("\xE2\x96\x81t" + std::to_string(s.tokens.size()));
        s.token_types.push_back(1);
    }
    return s;
}

// Returns the writer's result, so the caller must check it before opening `path`.
bool write_full_parakeet(const std::string& path, const std::string& head, ggml_type type, uint32_t seed) {
    const ParakeetShape shape = full_parakeet_shape(head, type);
    GgufWriter w;
    add_parakeet_keys(w, shape);
    add_parakeet_tensors(w, shape, seed);
    return w.write(path);
}

}  // namespace test_support
