/*
 * Builds model files of the funasr_nano architecture for tests, in a small shape and a full-size
 * one. A FunAsrNanoShape drives everything: the key writer and the tensor list both read their
 * sizes from it, so they agree as long as they get the same shape. Tensor values come from a seed,
 * from a caller's fill, or from a fill that plants a chosen successor for tokens in the decoder.
 */
#include "support/funasr_nano_fixture.h"

#include <string>

#include "core/tokenizer/unicode.h"
#include "support/spec_tensors.h"

namespace test_support {

namespace {

const std::vector<std::string> k_specials = {"<|endoftext|>", "<|im_start|>", "<|im_end|>"};
const std::vector<std::string> k_chat = {"\xC4\x8A", "system", "user", "assistant"};

// The prompts' texts (without the markers): their bytes must be pieces.
const char* const k_prompt_texts[] = {
    "system\nYou are a helpful assistant.\nuser\nassistant\n",
    "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xE6\x88\x90",  // with a language
    "\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87\xE6\x9C\xAC\xE8\xA7\x84\xE6\x95\xB4\xEF\xBC\x9A",
    "zhenjayue",
};

// Gives one piece per byte, not per character, and keeps repeats: "zhenjayue" yields nine pieces,
// the one for e twice. The cast matters where char is signed, since bytes above 127 would be
// negative.
std::vector<std::string> byte_pieces(const std::vector<const char*>& texts) {
    std::vector<std::string> out;
    for (const char* text : texts) {
        for (const char* c = text; *c != '\0'; ++c) out.push_back(transcribe::unicode::byte_to_unicode(uint8_t(*c)));
    }
    return out;
}

std::vector<std::string> all_byte_pieces() {
    std::vector<std::string> out;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) out.push_back(transcribe::unicode::byte_to_unicode(uint8_t(b)));
    return out;
}

// Shared by the tensor list and the planted fill, so that both use the same decoder tensor names.
LmTensorNames lm_names() {
    LmTensorNames n;
    n.layers = "dec.layers.";
    return n;
}

// w is the width coming in and d the width going out. Only the first norm and the input side of
// qkv use w; the rest of the block works at d. One qkv matrix holds query, key and value, hence 3
// * d. Norm weights stay F32 whatever the matrix type is.
void add_enc_block(std::vector<TensorSpec>& out, const std::string& p, int64_t w, const FunAsrNanoShape& s) {
    const ggml_type m = s.matrix_type, f = GGML_TYPE_F32, b = s.bias_type;
    const int64_t d = s.d_model, ff = s.d_ff;
    out.push_back({p + ".norm_attn.weight", {w}, f});
    out.push_back({p + ".norm_attn.bias", {w}, b});
    out.push_back({p + ".attn.qkv.weight", {w, 3 * d}, m});
    out.push_back({p + ".attn.qkv.bias", {3 * d}, b});
    out.push_back({p + ".attn.out.weight", {d, d}, m});
    out.push_back({p + ".attn.out.bias", {d}, b});
    out.push_back({p + ".attn.fsmn.weight", {s.kernel_size, 1, d}, s.fsmn_type});
    out.push_back({p + ".norm_ffn.weight", {d}, f});
    out.push_back({p + ".norm_ffn.bias", {d}, b});
    out.push_back({p + ".ffn.fc1.weight", {d, ff}, m});
    out.push_back({p + ".ffn.fc1.bias", {ff}, b});
    out.push_back({p + ".ffn.fc2.weight", {ff, d}, m});
    out.push_back({p + ".ffn.fc2.bias", {d}, b});
}

}  // namespace

FunAsrNanoShape small_funasr_nano_shape() {
    FunAsrNanoShape s;
    std::vector<std::string> plain = k_chat;
    for (const std::string& piece : byte_pieces({std::begin(k_prompt_texts), std::end(k_prompt_texts)})) {
        plain.push_back(piece);
    }
    s.vocab = planted_vocab(k_specials, plain, {"\xC4\xA0" "hello", "\xC4\xA0" "world"}, "<|im_end|>");
    // The decoder is sized by the number of tokens, so the vocabulary has to be complete first.
    s.lm = one_hot_lm(s.vocab.size());
    return s;
}

void add_funasr_nano_keys(GgufWriter& w, const FunAsrNanoShape& s) {
    const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.";
    w.set_string("general.architecture", "funasr_nano");
    w.set_u32(e + "n_blocks", s.n_blocks);
    w.set_u32(e + "tp_blocks", s.tp_blocks);
    w.set_u32(e + "d_model", s.d_model);
    w.set_u32(e + "d_input", s.d_input());
    w.set_u32(e + "n_heads", s.enc_heads);
    w.set_u32(e + "d_ff", s.d_ff);
    w.set_u32(e + "kernel_size", s.kernel_size);
    w.set_u32(e + "sanm_shift", 0);
    w.set_string(e + "attention_type", "sanm");
    w.set_bool(e + "normalize_before", true);
    w.set_u32(a + "n_blocks", s.adaptor_blocks);
    w.set_u32(a + "encoder_dim", s.d_model);
    w.set_u32(a + "llm_dim", s.lm.n_embd);
    w.set_u32(a + "pre_ffn_dim", s.pre_ffn_dim);
    w.set_u32(a + "block_ffn_dim", s.block_ffn_dim);
    w.set_u32(a + "n_heads", s.adaptor_heads);
    w.set_u32(a + "d_head", s.d_head());
    w.set_f32(a + "layer_norm_eps", 1e-5f);
    w.set_string(a + "activation", "relu");
    w.set_u32(a + "downsample_rate", 1);
    w.set_bool(a + "use_low_frame_rate", s.low_frame_rate);
    w.set_u32(d + "n_layers", s.lm.n_layer);
    w.set_u32(d + "hidden_size", s.lm.n_embd);
    w.set_u32(d + "intermediate_size", s.lm.n_ff);
    w.set_u32(d + "n_heads", s.lm.n_head);
    w.set_u32(d + "n_kv_heads", s.lm.n_head_kv);
    w.set_u32(d + "head_dim", s.lm.head_dim);
    // Taken from the token list, while the embedding tensor is sized from s.lm; a shape must keep
    // the two counts equal.
    w.set_u32(d + "vocab_size", s.vocab.size());
    w.set_u32(d + "max_position_embeddings", s.max_positions);
    w.set_f32(d + "rms_norm_eps", s.rms_eps);
    w.set_f32(d + "rope_theta", s.rope_theta);
    w.set_string(d + "activation", "silu");
    w.set_string("stt.frontend.type", "kaldi_fbank_lfr");
    w.set_u32("stt.frontend.num_mels", s.num_mels);
    w.set_u32("stt.frontend.sample_rate", 16000);
    w.set_u32("stt.frontend.n_fft", 512);
    w.set_u32("stt.frontend.win_length", s.win_length);
    w.set_u32("stt.frontend.hop_length", s.hop_length);
    w.set_string("stt.frontend.window", "hamming");
    w.set_string("stt.frontend.normalize", "none");
    w.set_string("stt.frontend.fbank_style", "kaldi_htk");
    w.set_f32("stt.frontend.dither", 0.0f);
    w.set_u32("stt.frontend.lfr_m", s.lfr_m);
    w.set_u32("stt.frontend.lfr_n", s.lfr_n);
    add_planted_tokenizer(w, s.vocab);
}

std::vector<TensorSpec> funasr_nano_tensor_specs(const FunAsrNanoShape& s) {
    const ggml_type m = s.matrix_type, f = GGML_TYPE_F32;
    const int64_t D = s.d_model, P = s.pre_ffn_dim, L = s.lm.n_embd, B = s.block_ffn_dim;
    std::vector<TensorSpec> out;
    add_enc_block(out, "enc.encoders0.0", s.d_input(), s);
    // n_blocks includes encoders0.0, the one block that takes the d_input() width, so 50 blocks
    // means that one plus encoders.0 to encoders.48.
    for (int i = 0; i < s.n_blocks - 1; ++i) add_enc_block(out, "enc.encoders." + std::to_string(i), D, s);
    out.push_back({"enc.after_norm.weight", {D}, f});
    out.push_back({"enc.after_norm.bias", {D}, f});
    for (int i = 0; i < s.tp_blocks; ++i) add_enc_block(out, "enc.tp_encoders." + std::to_string(i), D, s);
    out.push_back({"enc.tp_norm.weight", {D}, f});
    out.push_back({"enc.tp_norm.bias", {D}, f});
    // Two steps lead from the encoder's width to the decoder's: 512 to 2048 to 1024 in the full
    // shape. The adaptor blocks below then work at the decoder's width.
    out.push_back({"adaptor.linear1.weight", {D, P}, m});
    out.push_back({"adaptor.linear1.bias", {P}, f});
    out.push_back({"adaptor.linear2.weight", {P, L}, m});
    out.push_back({"adaptor.linear2.bias", {L}, f});
    for (int i = 0; i < s.adaptor_blocks; ++i) {
        const std::string p = "adaptor.blocks." + std::to_string(i) + ".";
        out.push_back({p + "norm_attn.weight", {L}, f});
        out.push_back({p + "norm_attn.bias", {L}, f});
        for (const char* n : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
            out.push_back({p + n + ".weight", {L, L}, m});
            out.push_back({p + n + ".bias", {L}, f});
        }
        out.push_back({p + "norm_ffn.weight", {L}, f});
        out.push_back({p + "norm_ffn.bias", {L}, f});
        out.push_back({p + "ffn.fc1.weight", {L, B}, m});
        out.push_back({p + "ffn.fc1.bias", {B}, f});
        out.push_back({p + "ffn.fc2.weight", {B, L}, m});
        out.push_back({p + "ffn.fc2.bias", {L}, f});
    }
    out.push_back({"dec.token_embd.weight", planted_lm_ne(LmTensor::token_embd, s.lm), m});
    add_lm_layer_specs(out, s.lm, lm_names(), m, s.gate_type, s.up_type);
    out.push_back({"dec.output_norm.weight", {L}, f});
    return out;
}

void add_funasr_nano_tensors(GgufWriter& w, const FunAsrNanoShape& shape, uint32_t seed, const TensorFill& fill) {
    add_listed_tensors(w, funasr_nano_tensor_specs(shape), seed, fill, lm_default_values);
}

TensorFill funasr_nano_planted_fill(const FunAsrNanoShape& shape, const std::map<int32_t, int32_t>& successor) {
    return planted_lm_fill(shape.lm, successor, lm_names());
}

FunAsrNanoShape full_funasr_nano_shape(ggml_type type) {
    FunAsrNanoShape s;
    s.num_mels = 80;
    s.lfr_m = 7;
    s.lfr_n = 6;
    s.d_model = 512;
    s.enc_heads = 4;
    s.d_ff = 2048;
    s.n_blocks = 50;
    s.tp_blocks = 20;
    s.kernel_size = 11;
    s.pre_ffn_dim = 2048;
    s.adaptor_blocks = 2;
    s.block_ffn_dim = 2048;
    s.adaptor_heads = 8;
    s.max_positions = 40960;
    // The values are positional and must follow the member order of the struct.
    s.lm = {1024, 16, 8, 128, 3072, 28, 151936};
    s.vocab.tokens = k_specials;
    s.vocab.tokens.insert(s.vocab.tokens.end(), k_chat.begin(), k_chat.end());
    s.vocab.types.assign(k_specials.size(), 3);
    // resize() fills only the added places, so three specials and four chat pieces get the types
    // 3, 3, 3, 1, 1, 1, 1. Tokens and types must stay the same length.
    s.vocab.types.resize(s.vocab.tokens.size(), 1);
    for (const std::string& piece : all_byte_pieces()) {
        // A piece that is already listed is skipped, so no token text gets two ids.
        if (s.vocab.id(piece) >= 0) continue;
        s.vocab.tokens.push_back(piece);
        s.vocab.types.push_back(1);
    }
    // One merge: the prompt is encoded, and encoding needs the merge list.
    s.vocab.tokens.push_back("\xC4\xA0" "a");
    s.vocab.types.push_back(1);
    // The merge names its two halves with a space between them, and their joined form is the token
    // added just above. That literal is split because a hex escape would otherwise swallow the a
    // as another digit.
    s.vocab.merges = {"\xC4\xA0 a"};
    pad_vocab(s.vocab, s.lm.vocab);
    s.vocab.eos_id = s.vocab.id("<|im_end|>");
    s.matrix_type = type;
    s.fsmn_type = GGML_TYPE_F16;
    return s;
}

// One shape feeds both keys and tensors. The 560 features are 80 mels times 7 stacked frames; with
// quantisation blocks of 32 values, such a row would be 17.5 blocks.
bool write_full_funasr_nano(const std::string& path, ggml_type type, uint32_t seed) {
    const FunAsrNanoShape shape = full_funasr_nano_shape(type);
    GgufWriter w;
    add_funasr_nano_keys(w, shape);
    // Rows that are not whole quantisation blocks (the 560 features) stay F16.
    add_spec_tensors(w, funasr_nano_tensor_specs(shape), seed, {}, {}, is_norm_weight);
    return w.write(path);
}

}  // namespace test_support
