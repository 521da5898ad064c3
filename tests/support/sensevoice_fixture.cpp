/*
 * Builds sensevoice GGUF model files from a SenseVoiceShape. The metadata keys and the tensor list
 * are both derived from the shape, so a caller passes the same shape to both steps or the two
 * disagree. The spec list fixes the name, dimensions, type and order of the tensors; the writing
 * step walks it and takes values from the caller's fill or from seeded random numbers. The
 * full-size helper chains shape, keys, tensors and the final write.
 */
#include "support/sensevoice_fixture.h"

namespace test_support {

void add_sensevoice_keys(GgufWriter& w, const SenseVoiceShape& s) {
    w.set_string("general.architecture", "sensevoice");
    w.set_u32("stt.sensevoice.encoder.n_blocks", static_cast<uint32_t>(s.n_blocks));
    w.set_u32("stt.sensevoice.encoder.tp_blocks", static_cast<uint32_t>(s.tp_blocks));
    w.set_u32("stt.sensevoice.encoder.d_model", static_cast<uint32_t>(s.d_model));
    // The encoder's input width is mel bins times stacked frames: 16 * 1 = 16 for the default
    // shape, 80 * 7 = 560 for the full one. sensevoice_tensor_specs computes the same product, so
    // the two must change together.
    w.set_u32("stt.sensevoice.encoder.d_input", static_cast<uint32_t>(s.num_mels * s.lfr_m));
    w.set_u32("stt.sensevoice.encoder.n_heads", static_cast<uint32_t>(s.n_heads));
    w.set_u32("stt.sensevoice.encoder.d_ff", static_cast<uint32_t>(s.d_ff));
    w.set_u32("stt.sensevoice.encoder.kernel_size", static_cast<uint32_t>(s.kernel_size));
    w.set_u32("stt.sensevoice.encoder.sanm_shift", 0);
    w.set_string("stt.sensevoice.encoder.attention_type", "sanm");
    w.set_bool("stt.sensevoice.encoder.normalize_before", true);
    w.set_string("stt.frontend.type", "kaldi_fbank_lfr");
    w.set_u32("stt.frontend.num_mels", static_cast<uint32_t>(s.num_mels));
    w.set_u32("stt.frontend.sample_rate", 16000);
    w.set_u32("stt.frontend.n_fft", 512);
    w.set_u32("stt.frontend.win_length", static_cast<uint32_t>(s.win_length));
    w.set_u32("stt.frontend.hop_length", static_cast<uint32_t>(s.hop_length));
    w.set_string("stt.frontend.window", "hamming");
    w.set_string("stt.frontend.normalize", "per_feature");
    w.set_string("stt.frontend.fbank_style", "kaldi_htk");
    w.set_f32("stt.frontend.dither", 0.0f);
    w.set_bool("stt.frontend.upscale_samples", true);
    w.set_bool("stt.frontend.snip_edges", true);
    w.set_u32("stt.frontend.lfr_m", static_cast<uint32_t>(s.lfr_m));
    w.set_u32("stt.frontend.lfr_n", static_cast<uint32_t>(s.lfr_n));
    // Rows of the query table.
    const std::pair<const char*, uint32_t> rows[] = {
        {"lang_auto", 0}, {"lang_zh", 3}, {"lang_en", 4}, {"lang_yue", 7}, {"lang_ja", 11},
        {"lang_ko", 12},  {"lang_nospeech", 13}, {"withitn", 14}, {"woitn", 15},
    };
    // Gives keys such as stt.sensevoice.special.lang_zh = 3. The largest row, 15, is the last of
    // the 16 that enc.embed.weight is given.
    for (const auto& row : rows) w.set_u32(std::string("stt.sensevoice.special.") + row.first, row.second);
    w.set_string("tokenizer.ggml.model", "unigram");
    w.set_strings("tokenizer.ggml.tokens", s.tokens);
    // Runs parallel to the tokens: type i belongs to piece i, so a shape that changes one list
    // must change the other.
    w.set_i32s("tokenizer.ggml.token_type", s.token_types);
}

// The order matters beyond the file layout: add_sensevoice_tensors seeds each tensor by its place
// here, so a spec inserted in the middle changes the random values of those after it.
std::vector<TensorSpec> sensevoice_tensor_specs(const SenseVoiceShape& s) {
    const int64_t d_input = s.num_mels * s.lfr_m;
    const int64_t d = s.d_model;
    const int64_t vocab = static_cast<int64_t>(s.tokens.size());
    std::vector<TensorSpec> specs = {
        {"frontend.cmvn.shift", {d_input}, GGML_TYPE_F32},
        {"frontend.cmvn.scale", {d_input}, GGML_TYPE_F32},
        {"enc.embed.weight", {d_input, 16}, GGML_TYPE_F32},
    };
    // Appends one encoder block named under p that takes d_in inputs and gives d outputs. ne[0] is
    // the row length, so the qkv matrix has d_in values per row and 3 * d rows: 16 by 24 for the
    // first block of the default shape.
    auto block = [&](const std::string& p, int64_t d_in) {
        const TensorSpec rows[] = {
            {p + ".norm_attn.weight", {d_in}, GGML_TYPE_F32},
            {p + ".norm_attn.bias", {d_in}, GGML_TYPE_F32},
            {p + ".attn.qkv.weight", {d_in, 3 * d}, s.matrix_type},
            {p + ".attn.qkv.bias", {3 * d}, GGML_TYPE_F32},
            {p + ".attn.out.weight", {d, d}, s.matrix_type},
            {p + ".attn.out.bias", {d}, GGML_TYPE_F32},
            {p + ".attn.fsmn.weight", {s.kernel_size, 1, d}, s.fsmn_type},
            {p + ".norm_ffn.weight", {d}, GGML_TYPE_F32},
            {p + ".norm_ffn.bias", {d}, GGML_TYPE_F32},
            {p + ".ffn.fc1.weight", {d, s.d_ff}, s.matrix_type},
            {p + ".ffn.fc1.bias", {s.d_ff}, GGML_TYPE_F32},
            {p + ".ffn.fc2.weight", {s.d_ff, d}, s.matrix_type},
            {p + ".ffn.fc2.bias", {d}, GGML_TYPE_F32},
        };
        specs.insert(specs.end(), std::begin(rows), std::end(rows));
    };
    block("enc.encoders0.0", d_input);
    // n_blocks counts the encoders0 block above, hence one less here: the default 2 gives just
    // enc.encoders.0, and 30 gives 0 to 28.
    for (int i = 0; i < s.n_blocks - 1; ++i) block("enc.encoders." + std::to_string(i), d);
    specs.push_back({"enc.after_norm.weight", {d}, GGML_TYPE_F32});
    specs.push_back({"enc.after_norm.bias", {d}, GGML_TYPE_F32});
    for (int i = 0; i < s.tp_blocks; ++i) block("enc.tp_encoders." + std::to_string(i), d);
    specs.push_back({"enc.tp_norm.weight", {d}, GGML_TYPE_F32});
    specs.push_back({"enc.tp_norm.bias", {d}, GGML_TYPE_F32});
    specs.push_back({"ctc.head.weight", {d, vocab}, s.head_type});
    specs.push_back({"ctc.head.bias", {vocab}, GGML_TYPE_F32});
    return specs;
}

void add_sensevoice_tensors(GgufWriter& w, const SenseVoiceShape& s, uint32_t seed, const TensorFill& fill) {
    uint32_t index = 0;
    for (const TensorSpec& spec : sensevoice_tensor_specs(s)) {
        // An unset fill and a fill that returns nothing both lead to the random values below.
        std::vector<float> values = fill ? fill(spec.name, spec.ne) : std::vector<float>{};
        if (values.empty()) {
            int64_t n = 1;
            for (int64_t d : spec.ne) n *= d;
            // Layer norm weights are scales, so they and the cmvn scale are moved from around 0 to
            // around 1 below; values near 0 would wipe out the signal. Values from fill are taken
            // as they are.
            const bool is_scale = spec.name.find("norm") != std::string::npos && spec.name.ends_with(".weight");
            values = random_values(static_cast<size_t>(n), seed + index, 0.2f);
            if (is_scale || spec.name == "frontend.cmvn.scale") {
                for (float& v : values) v += 1.0f;
            }
        }
        // Rows that a quantised type cannot hold stay F16, as a quantiser leaves them.
        const ggml_type type = spec.ne[0] % ggml_blck_size(spec.type) == 0 ? spec.type : GGML_TYPE_F16;
        // With Q8_0, whose blocks hold 32 values, a row of 16 leaves 16 % 32 = 16 and is written
        // as F16, while a row of 512 leaves 0 and stays Q8_0.
        w.add_tensor(spec.name, type, spec.ne, values);
        // Counts tensors that fill supplied too, so filling one leaves the random values of the
        // others unchanged.
        ++index;
    }
}

SenseVoiceShape full_sensevoice_shape(ggml_type type) {
    SenseVoiceShape s;
    s.num_mels = 80;
    s.lfr_m = 7;
    s.lfr_n = 6;
    s.d_model = 512;
    s.n_heads = 4;
    s.d_ff = 2048;
    s.n_blocks = 30;
    s.tp_blocks = 20;
    s.kernel_size = 11;
    s.matrix_type = type;
    s.head_type = type;
    s.fsmn_type = GGML_TYPE_F32;
    // A new shape already holds the small default vocabulary; both lists are emptied so that they
    // stay the same length and <blank> lands on index 0.
    s.tokens.clear();
    s.token_types.clear();
    const char* specials[] = {"<blank>", "<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>"};
    for (const char* p : specials) {
        s.tokens.emplace_back(p);
        s.token_types.push_back(3);
    }
    // Each piece carries its own index, which keeps the pieces distinct: after the seven specials
    // they run from t7 to t24999.
    while (s.tokens.size() < 25000) {
        s.tokens.push_back("\xE2\x96\x81t" + std::to_string(s.tokens.size()));
        s.token_types.push_back(1);
    }
    return s;
}

bool write_full_sensevoice(const std::string& path, ggml_type type, uint32_t seed) {
    const SenseVoiceShape shape = full_sensevoice_shape(type);
    GgufWriter w;
    add_sensevoice_keys(w, shape);
    add_sensevoice_tensors(w, shape, seed);
    return w.write(path);
}

}  // namespace test_support
