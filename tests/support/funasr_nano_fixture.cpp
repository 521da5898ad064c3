#include "support/funasr_nano_fixture.h"

#include <string>

#include "core/tokenizer/unicode.h"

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

std::vector<std::string> byte_pieces(const std::vector<const char*>& texts) {
    std::vector<std::string> out;
    for (const char* text : texts) {
        for (const char* c = text; *c != '\0'; ++c) out.push_back(transcribe::unicode::byte_to_unicode(uint8_t(*c)));
    }
    return out;
}

std::vector<std::string> all_byte_pieces() {
    std::vector<std::string> out;
    for (int b = 0; b < 256; ++b) out.push_back(transcribe::unicode::byte_to_unicode(uint8_t(b)));
    return out;
}

int round_up(int n, int m) { return (n + m - 1) / m * m; }

const std::pair<const char*, LmTensor> k_layer_roles[] = {
    {"norm_attn.weight", LmTensor::attn_norm}, {"norm_ffn.weight", LmTensor::ffn_norm},
    {"attn.q.weight", LmTensor::q},            {"attn.k.weight", LmTensor::k},
    {"attn.v.weight", LmTensor::v},            {"attn.o.weight", LmTensor::o},
    {"attn.q_norm.weight", LmTensor::q_norm},  {"attn.k_norm.weight", LmTensor::k_norm},
    {"ffn.gate.weight", LmTensor::gate},       {"ffn.up.weight", LmTensor::up},
    {"ffn.down.weight", LmTensor::down},
};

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
    s.lm.vocab = s.vocab.size();
    s.lm.n_embd = round_up(s.lm.vocab, 16);
    s.lm.n_ff = s.lm.n_embd;
    s.lm.n_head = 4;
    s.lm.n_head_kv = 2;
    s.lm.head_dim = 16;
    s.lm.n_layer = 2;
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
    for (int i = 0; i < s.n_blocks - 1; ++i) add_enc_block(out, "enc.encoders." + std::to_string(i), D, s);
    out.push_back({"enc.after_norm.weight", {D}, f});
    out.push_back({"enc.after_norm.bias", {D}, f});
    for (int i = 0; i < s.tp_blocks; ++i) add_enc_block(out, "enc.tp_encoders." + std::to_string(i), D, s);
    out.push_back({"enc.tp_norm.weight", {D}, f});
    out.push_back({"enc.tp_norm.bias", {D}, f});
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
    const ggml_type up = s.up_type == GGML_TYPE_COUNT ? m : s.up_type;
    const ggml_type gate = s.gate_type == GGML_TYPE_COUNT ? m : s.gate_type;
    for (int i = 0; i < s.lm.n_layer; ++i) {
        const std::string p = "dec.layers." + std::to_string(i) + ".";
        for (const auto& [name, role] : k_layer_roles) {
            const std::vector<int64_t> ne = planted_lm_ne(role, s.lm);
            const ggml_type type = ne.size() == 1 ? f : role == LmTensor::up ? up : role == LmTensor::gate ? gate : m;
            out.push_back({p + name, ne, type});
        }
    }
    out.push_back({"dec.output_norm.weight", {L}, f});
    return out;
}

std::vector<float> funasr_nano_default_values(const TensorSpec& spec, size_t index, uint32_t seed) {
    std::vector<float> values = random_values(static_cast<size_t>(element_count(spec.ne)), seed + uint32_t(index), 0.3f);
    if (spec.name.find("norm") != std::string::npos && spec.name.ends_with(".weight")) {
        for (float& v : values) v += 1.0f;
    }
    return values;
}

TensorFill funasr_nano_planted_fill(const FunAsrNanoShape& shape, const std::map<int32_t, int32_t>& successor) {
    const PlantedLmShape lm = shape.lm;
    return [lm, successor](const std::string& name, const std::vector<int64_t>&) {
        if (name == "dec.token_embd.weight") return planted_lm_values(LmTensor::token_embd, 0, lm, successor);
        if (name == "dec.output_norm.weight") return planted_lm_values(LmTensor::output_norm, 0, lm, successor);
        const std::string prefix = "dec.layers.";
        if (name.rfind(prefix, 0) != 0) return std::vector<float>{};
        const size_t dot = name.find('.', prefix.size());
        const int layer = std::stoi(name.substr(prefix.size(), dot - prefix.size()));
        const std::string rest = name.substr(dot + 1);
        for (const auto& [suffix, role] : k_layer_roles) {
            if (rest == suffix) return planted_lm_values(role, layer, lm, successor);
        }
        return std::vector<float>{};
    };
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
    s.lm = {1024, 16, 8, 128, 3072, 28, 151936};
    s.vocab.tokens = k_specials;
    s.vocab.tokens.insert(s.vocab.tokens.end(), k_chat.begin(), k_chat.end());
    s.vocab.types.assign(k_specials.size(), 3);
    s.vocab.types.resize(s.vocab.tokens.size(), 1);
    for (const std::string& piece : all_byte_pieces()) {
        if (s.vocab.id(piece) >= 0) continue;
        s.vocab.tokens.push_back(piece);
        s.vocab.types.push_back(1);
    }
    // One merge: the prompt is encoded, and encoding needs the merge list.
    s.vocab.tokens.push_back("\xC4\xA0" "a");
    s.vocab.types.push_back(1);
    s.vocab.merges = {"\xC4\xA0 a"};
    while (s.vocab.size() < s.lm.vocab) {
        s.vocab.tokens.push_back("t" + std::to_string(s.vocab.size()));
        s.vocab.types.push_back(1);
    }
    s.vocab.eos_id = s.vocab.id("<|im_end|>");
    s.matrix_type = type;
    s.fsmn_type = GGML_TYPE_F16;
    return s;
}

bool write_full_funasr_nano(const std::string& path, ggml_type type, uint32_t seed) {
    const FunAsrNanoShape shape = full_funasr_nano_shape(type);
    GgufWriter w;
    add_funasr_nano_keys(w, shape);
    const std::vector<TensorSpec> specs = funasr_nano_tensor_specs(shape);
    for (size_t i = 0; i < specs.size(); ++i) {
        // Rows that are not whole quantisation blocks (the 560 features) stay F16.
        const ggml_type t = specs[i].ne[0] % ggml_blck_size(specs[i].type) == 0 ? specs[i].type : GGML_TYPE_F16;
        w.add_tensor(specs[i].name, t, specs[i].ne, funasr_nano_default_values(specs[i], i, seed));
    }
    return w.write(path);
}

}  // namespace test_support
