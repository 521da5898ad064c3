/*
 * Builds qwen3_asr model files from a shape: add_qwen3_asr_keys writes the metadata and tokenizer,
 * qwen3_asr_tensor_specs lists the tensors, and add_qwen3_asr_tensors gives them values. Keys and
 * tensors both derive their sizes from the same Qwen3AsrShape, which keeps them consistent. The
 * small shape has a decoder that can be planted with a successor chain; the full one is written
 * with default values only.
 */
#include "support/qwen3_asr_fixture.h"

#include <string>

namespace test_support {

namespace {

// The position is the id in both shapes, as these pieces come first: "<|im_end|>" is 2,
// "<|audio_pad|>" is 5.
const std::vector<std::string> k_specials = {"<|endoftext|>", "<|im_start|>", "<|im_end|>",   "<|audio_start|>",
                                             "<|audio_end|>", "<|audio_pad|>", "<asr_text>"};
// The first piece is "Ċ", the byte-level form of a newline. With seven specials before it, it gets
// id 7 and "assistant" id 10.
const std::vector<std::string> k_plain = {"\xC4\x8A", "system", "user", "assistant"};

}  // namespace

Qwen3AsrShape small_qwen3_asr_shape() {
    Qwen3AsrShape s;
    // The literals are split after "\xC4\xA0" (the "Ġ") because a hex escape takes in every hex
    // digit that follows: the "E" of "English" would become part of it.
    s.vocab = planted_vocab(k_specials, k_plain,
                            {"language", "\xC4\xA0" "English", "\xC4\xA0" "German", "\xC4\xA0" "hi"}, "<|im_end|>");
    // Sized from the finished vocabulary, since the one-hot embedding needs n_embd and n_ff of at
    // least its size.
    s.lm = one_hot_lm(s.vocab.size());
    return s;
}

void add_qwen3_asr_keys(GgufWriter& w, const Qwen3AsrShape& s) {
    const std::string e = "stt.qwen3_asr.encoder.", d = "stt.qwen3_asr.decoder.";
    w.set_string("general.architecture", "qwen3_asr");
    w.set_u32(e + "n_layers", s.enc_layers);
    w.set_u32(e + "d_model", s.d_model);
    w.set_u32(e + "n_heads", s.enc_heads);
    w.set_u32(e + "ffn_dim", s.ffn_dim);
    w.set_u32(e + "num_mel_bins", s.mel_bins);
    w.set_u32(e + "downsample_hidden", s.channels);
    // The encoder's output has the decoder's embedding width, matching enc.proj2 in the tensor
    // list.
    w.set_u32(e + "output_dim", s.lm.n_embd);
    w.set_u32(e + "max_source_positions", 1500);
    w.set_u32(e + "n_window", s.n_window);
    w.set_u32(e + "n_window_infer", 8 * s.n_window);
    w.set_u32(e + "conv_chunksize", 500);
    w.set_string(e + "activation", "gelu");
    w.set_u32(d + "n_layers", s.lm.n_layer);
    w.set_u32(d + "hidden_size", s.lm.n_embd);
    w.set_u32(d + "intermediate_size", s.lm.n_ff);
    w.set_u32(d + "n_heads", s.lm.n_head);
    w.set_u32(d + "n_kv_heads", s.lm.n_head_kv);
    w.set_u32(d + "head_dim", s.lm.head_dim);
    w.set_string(d + "hidden_act", "silu");
    w.set_f32(d + "rms_norm_eps", s.rms_eps);
    w.set_f32(d + "rope_theta", s.rope_theta);
    // Sections summing to head_dim / 2, split 3 : 2.5 : 2.5 as the public files do.
    const int half = s.lm.head_dim / 2, hw = (half * 5 / 16);
    // The temporal section takes what the integer division leaves over, so the sum stays exact:
    // head_dim 128 gives 24 + 20 + 20 = 64, head_dim 16 gives 4 + 2 + 2 = 8.
    w.set_u32(d + "rope_mrope_section_t", half - 2 * hw);
    w.set_u32(d + "rope_mrope_section_h", hw);
    w.set_u32(d + "rope_mrope_section_w", hw);
    w.set_u32(d + "max_position_embeddings", s.max_positions);
    // Counts the pieces, while the embedding tensor is sized by lm.vocab; the two have to be
    // equal.
    w.set_u32(d + "vocab_size", s.vocab.size());
    w.set_u32("stt.qwen3_asr.audio_token_id", s.audio_id());
    w.set_u32("stt.qwen3_asr.audio_start_token_id", s.audio_start_id());
    w.set_u32("stt.qwen3_asr.audio_end_token_id", s.audio_end_id());
    w.set_string("stt.frontend.type", "mel");
    w.set_u32("stt.frontend.num_mels", s.mel_bins);
    w.set_u32("stt.frontend.sample_rate", 16000);
    // At 16 kHz this is a 25 ms window with a 10 ms hop, and f_max below is half the sample rate.
    w.set_u32("stt.frontend.n_fft", 400);
    w.set_u32("stt.frontend.win_length", 400);
    w.set_u32("stt.frontend.hop_length", 160);
    w.set_string("stt.frontend.window", "hann_periodic");
    w.set_string("stt.frontend.normalize", "global");
    w.set_f32("stt.frontend.dither", 0.0f);
    w.set_f32("stt.frontend.pre_emphasis", 0.0f);
    w.set_f32("stt.frontend.f_min", 0.0f);
    w.set_f32("stt.frontend.f_max", 8000.0f);
    w.set_string("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}");
    add_planted_tokenizer(w, s.vocab);
}

// The position in this list is also the index handed to lm_default_values, so inserting or moving
// an entry can change the default values of later tensors. Dimensions are in ggml order: a matrix
// is {inputs, outputs} and its bias has the output size.
std::vector<TensorSpec> qwen3_asr_tensor_specs(const Qwen3AsrShape& s) {
    const ggml_type m = s.matrix_type, c = s.conv_type, f = GGML_TYPE_F32;
    const int64_t C = s.channels, D = s.d_model, F = s.ffn_dim, O = s.lm.n_embd;
    // The mel bins left after three halvings that round up: 16 gives 8, 4, 2 and 128 gives 64, 32,
    // 16. enc.conv_out takes channels times this, so 4 * 2 = 8 inputs in the small shape and 480 *
    // 16 = 7680 in the full one.
    const int64_t F3 = ((((s.mel_bins + 1) / 2) + 1) / 2 + 1) / 2;
    std::vector<TensorSpec> out = {
        {"enc.conv.0.weight", {3, 3, 1, C}, c}, {"enc.conv.0.bias", {C}, f},
        {"enc.conv.1.weight", {3, 3, C, C}, c}, {"enc.conv.1.bias", {C}, f},
        {"enc.conv.2.weight", {3, 3, C, C}, c}, {"enc.conv.2.bias", {C}, f},
        {"enc.conv_out.weight", {C * F3, D}, m},
    };
    for (int i = 0; i < s.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char* n : {"norm_attn"}) {
            out.push_back({p + n + ".weight", {D}, f});
            out.push_back({p + n + ".bias", {D}, f});
        }
        for (const char* n : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
            out.push_back({p + n + ".weight", {D, D}, m});
            out.push_back({p + n + ".bias", {D}, f});
        }
        out.push_back({p + "norm_ffn.weight", {D}, f});
        out.push_back({p + "norm_ffn.bias", {D}, f});
        out.push_back({p + "ffn.fc1.weight", {D, F}, m});
        out.push_back({p + "ffn.fc1.bias", {F}, f});
        out.push_back({p + "ffn.fc2.weight", {F, D}, m});
        out.push_back({p + "ffn.fc2.bias", {D}, f});
    }
    out.push_back({"enc.ln_post.weight", {D}, f});
    out.push_back({"enc.ln_post.bias", {D}, f});
    out.push_back({"enc.proj1.weight", {D, D}, m});
    out.push_back({"enc.proj1.bias", {D}, f});
    out.push_back({"enc.proj2.weight", {D, O}, m});
    out.push_back({"enc.proj2.bias", {O}, f});
    // This name and dec.output_norm.weight below must match the defaults of LmTensorNames, by
    // which planted_lm_fill recognises them. There is no separate output head: the embedding is
    // tied.
    out.push_back({"dec.token_embd.weight", planted_lm_ne(LmTensor::token_embd, s.lm), m});
    add_lm_layer_specs(out, s.lm, {}, m, s.gate_type, s.up_type);
    out.push_back({"dec.output_norm.weight", {O}, f});
    return out;
}

void add_qwen3_asr_tensors(GgufWriter& w, const Qwen3AsrShape& shape, uint32_t seed, const TensorFill& fill) {
    add_listed_tensors(w, qwen3_asr_tensor_specs(shape), seed, fill, lm_default_values);
}

// Works only for a shape whose lm.vocab fits in n_embd and n_ff, which rules out the full shape
// with 151936 pieces against a width of 2048.
TensorFill qwen3_asr_planted_fill(const Qwen3AsrShape& shape, const std::map<int32_t, int32_t>& successor) {
    return planted_lm_fill(shape.lm, successor);
}

Qwen3AsrShape full_qwen3_asr_shape(ggml_type type) {
    Qwen3AsrShape s;
    s.enc_layers = 24;
    s.d_model = 1024;
    s.enc_heads = 16;
    s.ffn_dim = 4096;
    s.mel_bins = 128;
    s.channels = 480;
    s.n_window = 50;
    s.max_positions = 65536;
    // In field order: n_embd, n_head, n_head_kv, head_dim, n_ff, n_layer, vocab. pad_vocab below
    // reads the vocab set here.
    s.lm = {2048, 16, 8, 128, 6144, 28, 151936};
    s.vocab.tokens = k_specials;
    s.vocab.tokens.insert(s.vocab.tokens.end(), k_plain.begin(), k_plain.end());
    // All 11 listed pieces become control pieces, the plain ones too; the padding adds normal
    // pieces up to 151936. No merges are set.
    s.vocab.types.assign(s.vocab.tokens.size(), 3);
    pad_vocab(s.vocab, s.lm.vocab);
    s.vocab.eos_id = s.vocab.id("<|im_end|>");
    s.matrix_type = type;
    // Independent of `type`: a kernel row holds 3 values, which cannot fill a block of a quantised
    // type.
    s.conv_type = GGML_TYPE_F16;
    return s;
}

bool write_full_qwen3_asr(const std::string& path, ggml_type type, uint32_t seed) {
    return write_shape_file(path, full_qwen3_asr_shape(type), add_qwen3_asr_keys, add_qwen3_asr_tensors, seed);
}

}  // namespace test_support
