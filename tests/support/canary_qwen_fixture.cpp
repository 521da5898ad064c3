/*
 * Builds canary_qwen GGUF model files for tests, either tiny or at full size. A CanaryQwenShape is
 * filled first, and both the metadata keys and the tensor list are derived from it. The vocabulary
 * has to be complete before the keys are written, because the locator id and vocab_size are read
 * from it, while the token table is sized from the decoder shape, so the two sizes must agree.
 */
#include "support/canary_qwen_fixture.h"

#include <cmath>
#include <string>

namespace test_support {

namespace {

const std::vector<std::string> k_specials = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_locator|>"};
// Every character of the fixed prompt is a piece; the role words and the
// answer words are single pieces.
const std::vector<std::string> k_words = {"user", "assistant", "Transcribe", "\xC4\xA0" "the", "\xC4\xA0" "following",
                                          ":", "\xC4\xA0", "\xC4\x8A", "\xC4\xA0" "hello", "\xC4\xA0" "world"};

}  // namespace

CanaryQwenShape small_canary_qwen_shape(int extra_pieces) {
    CanaryQwenShape s;
    std::vector<std::string> plain;
    for (int i = 0; i < extra_pieces; ++i) plain.push_back("t" + std::to_string(i));
    s.vocab = planted_vocab(k_specials, plain, k_words, "<|im_end|>");
    s.lm = one_hot_lm(s.vocab.size());
    s.lm.head_dim = s.lm.n_embd / 4;
    return s;
}

void add_canary_qwen_keys(GgufWriter& w, const CanaryQwenShape& s) {
    const std::string e = "stt.canary_qwen.encoder.", d = "stt.canary_qwen.decoder.";
    w.set_string("general.architecture", "canary_qwen");
    w.set_u32(e + "n_layers", s.enc.layers);
    w.set_u32(e + "d_model", s.enc.d_model);
    w.set_u32(e + "n_heads", s.enc.n_heads);
    w.set_u32(e + "d_ff", s.enc.d_ff);
    w.set_u32(e + "conv_kernel", s.enc.conv_kernel);
    w.set_u32(e + "subsampling_factor", 8);
    w.set_u32(e + "subsampling_channels", s.enc.channels);
    w.set_u32(e + "pos_emb_max_len", 5000);
    w.set_u32("stt.canary_qwen.perception.output_dim", s.lm.n_embd);
    w.set_u32("stt.canary_qwen.perception.audio_locator_id", s.locator_id());
    w.set_u32(d + "n_layers", s.lm.n_layer);
    w.set_u32(d + "hidden_size", s.lm.n_embd);
    w.set_u32(d + "intermediate_size", s.lm.n_ff);
    w.set_u32(d + "n_heads", s.lm.n_head);
    w.set_u32(d + "n_kv_heads", s.lm.n_head_kv);
    w.set_u32(d + "head_dim", s.lm.head_dim);
    w.set_u32(d + "max_position_embeddings", s.max_positions);
    w.set_u32(d + "vocab_size", s.vocab.size());
    w.set_f32(d + "rms_norm_eps", s.rms_eps);
    w.set_f32(d + "rope_theta", s.rope_theta);
    // With tied embeddings the token table also serves as the output head, so
    // canary_qwen_tensor_specs names no head matrix.
    w.set_bool(d + "tie_word_embeddings", true);
    w.set_u32("stt.frontend.sample_rate", 16000);
    w.set_u32("stt.frontend.num_mels", 128);
    w.set_u32("stt.frontend.n_fft", 512);
    // At 16000 samples a second this window lasts 25 ms and the hop of 160 lasts 10 ms.
    w.set_u32("stt.frontend.win_length", 400);
    w.set_u32("stt.frontend.hop_length", 160);
    w.set_f32("stt.frontend.pre_emphasis", 0.97f);
    w.set_f32("stt.frontend.f_min", 0.0f);
    w.set_f32("stt.frontend.f_max", 8000.0f);
    w.set_string("stt.frontend.pad_mode", "constant");
    w.set_string("stt.frontend.normalize", "per_feature");
    add_planted_tokenizer(w, s.vocab);
}

std::vector<TensorSpec> canary_qwen_tensor_specs(const CanaryQwenShape& s) {
    std::vector<TensorSpec> out;
    add_fastconformer_encoder_specs(out, s.enc);
    const ggml_type m = s.matrix_type, f = GGML_TYPE_F32;
    const int64_t H = s.lm.n_embd;
    out.push_back({"enc.proj.weight", {s.enc.d_model, H}, m});
    out.push_back({"enc.proj.bias", {H}, f});
    // GGML_TYPE_COUNT is no storable type; it marks embd_type as unset, and the table then follows
    // matrix_type.
    out.push_back({"dec.token_embd.weight", planted_lm_ne(LmTensor::token_embd, s.lm),
                   s.embd_type == GGML_TYPE_COUNT ? m : s.embd_type});
    out.push_back({"dec.output_norm.weight", {H}, f});
    add_lm_layer_specs(out, s.lm, {}, m);
    return out;
}

std::vector<float> canary_qwen_default_values(const TensorSpec& spec, size_t index, uint32_t seed) {
    std::vector<float> values = lm_default_values(spec, index, seed);
    if (spec.name.ends_with("running_var")) {
        // Batch norm divides by the root of the variance, so it is kept at 1 or more: -0.3 becomes
        // 1.3.
        for (float& v : values) v = 1.0f + std::fabs(v);
    } else if (spec.name.ends_with("bn.weight") && spec.name.find("norm") == std::string::npos) {
        // Centres the scale on 1, so -0.3 becomes 0.7. Names that contain "norm" are excluded and
        // stay as lm_default_values made them.
        for (float& v : values) v += 1.0f;
    }
    return values;
}

void add_canary_qwen_tensors(GgufWriter& w, const CanaryQwenShape& shape, uint32_t seed, const TensorFill& fill) {
    // A tensor's seed depends on its place in the spec list, so inserting a spec changes the
    // random values of those after it.
    add_listed_tensors(w, canary_qwen_tensor_specs(shape), seed, fill, canary_qwen_default_values);
}

CanaryQwenShape full_canary_qwen_shape(ggml_type type) {
    CanaryQwenShape s;
    // In order: channels, width, heads, feed-forward size, kernel, blocks, then the tensor types.
    s.enc = {256, 1024, 8, 4096, 9, 32, type, GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_COUNT};
    s.max_positions = 4096;
    // In order: width, heads, key/value heads, head size, feed-forward size, layers, vocabulary.
    // 16 heads of 128 make up the width of 2048.
    s.lm = {2048, 16, 8, 128, 6144, 28, 151700};
    s.vocab = planted_vocab(k_specials, {}, k_words, "<|im_end|>");
    // The vocabulary has to reach lm.vocab, or the vocab_size key would differ from the token
    // table's row count.
    pad_vocab(s.vocab, s.lm.vocab);
    s.vocab.eos_id = s.vocab.id("<|im_end|>");
    s.matrix_type = type;
    return s;
}

bool write_full_canary_qwen(const std::string& path, ggml_type type, uint32_t seed) {
    return write_shape_file(path, full_canary_qwen_shape(type), add_canary_qwen_keys, add_canary_qwen_tensors, seed);
}

}  // namespace test_support
