/*
 * Builds synthetic voxtral_realtime GGUF content from one VoxtralRealtimeShape. The metadata keys,
 * the tensor list and the planted fill all read that shape, so a size changed there moves in all
 * of them together. Keys and tensors are added to a GgufWriter by separate calls; the tensor call
 * hands the listed specs, the caller's fill and the default value function to add_listed_tensors.
 * The planted fill turns the decoder into a fixed token chain that ignores the audio, while the
 * small and the full shape differ in size, not in layout.
 */
#include "support/voxtral_realtime_fixture.h"

#include <cmath>
#include <string>

namespace test_support {

namespace {

// Three named pieces come first and the loop adds "<ctrl3>" to "<ctrl31>", so "[STREAMING_PAD]"
// lands on index 32 and "[STREAMING_WORD]" on 33. A new piece added before the loop takes the
// place of a filler and leaves those two indices unchanged.
std::vector<std::string> specials() {
    std::vector<std::string> out = {"<unk>", "<s>", "</s>"};
    while (out.size() < 32) out.push_back("<ctrl" + std::to_string(out.size()) + ">");
    out.push_back("[STREAMING_PAD]");
    out.push_back("[STREAMING_WORD]");
    return out;
}

// Both the tensor list and the planted fill take their naming from here. They have to agree, or
// the fill would be asked for decoder tensors it plans differently.
LmTensorNames lm_names() {
    LmTensorNames n;
    n.qk_norm = false;
    return n;
}

// The language model's layer i, then its time conditioning.
void add_lm_layer(std::vector<TensorSpec>& out, const VoxtralRealtimeShape& s, int i) {
    const ggml_type m = s.matrix_type;
    const std::vector<TensorSpec> layer = lm_layer_specs(s.lm, lm_names(), i, m, s.dec_gate_type, s.dec_up_type);
    out.insert(out.end(), layer.begin(), layer.end());
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    // The conditioning squeezes the embedding to ada_hidden and widens it again, with no biases:
    // 3072 to 32 to 3072 in the full shape.
    out.push_back({p + "ada.linear_1.weight", {s.lm.n_embd, s.ada_hidden}, m});
    out.push_back({p + "ada.linear_2.weight", {s.ada_hidden, s.lm.n_embd}, m});
}

}  // namespace

VoxtralRealtimeShape small_voxtral_realtime_shape() {
    VoxtralRealtimeShape s;
    // Each literal is split after the blank's two bytes because a hex escape takes every hex digit
    // that follows: the "a" of "again" would otherwise become part of \xA0.
    s.vocab = planted_vocab(specials(), {}, {"\xC4\xA0" "hello", "\xC4\xA0" "world", "\xC4\xA0" "again"}, "</s>");
    // Sized from the finished vocabulary, so this has to come after the line that plants it.
    s.lm = one_hot_lm(s.vocab.size());
    return s;
}

void add_voxtral_realtime_keys(GgufWriter& w, const VoxtralRealtimeShape& s) {
    const std::string e = "stt.voxtral_realtime.encoder.", p = "stt.voxtral_realtime.projector.",
                      d = "stt.voxtral_realtime.decoder.", t = "stt.voxtral_realtime.time.";
    w.set_string("general.architecture", "voxtral_realtime");
    w.set_u32(e + "n_layers", s.enc_layers);
    w.set_u32(e + "d_model", s.d_model);
    w.set_u32(e + "n_heads", s.enc_heads);
    w.set_u32(e + "n_kv_heads", s.enc_heads);
    w.set_u32(e + "head_dim", s.enc_head_dim);
    w.set_u32(e + "ffn_dim", s.ffn_dim);
    w.set_u32(e + "num_mel_bins", s.mel_bins);
    w.set_u32(e + "max_position_embeddings", s.enc_max_positions);
    w.set_u32(e + "sliding_window", s.enc_window);
    w.set_f32(e + "rope_theta", 10000.0f);
    w.set_f32(e + "rms_norm_eps", 1e-5f);
    w.set_string(e + "hidden_act", "silu");
    w.set_u32(p + "downsample_factor", s.downsample);
    // The projector joins `downsample` encoder frames into one input, 16 x 4 = 64 in the small
    // shape. This must equal the first dimension of proj.linear_1.weight in the tensor list.
    w.set_u32(p + "input_dim", s.d_model * s.downsample);
    w.set_string(p + "hidden_act", "gelu");
    w.set_u32(p + "audio_length_per_tok", s.audio_length_per_tok);
    w.set_u32(d + "n_layers", s.lm.n_layer);
    w.set_u32(d + "hidden_size", s.lm.n_embd);
    w.set_u32(d + "intermediate_size", s.lm.n_ff);
    w.set_u32(d + "n_heads", s.lm.n_head);
    w.set_u32(d + "n_kv_heads", s.lm.n_head_kv);
    w.set_u32(d + "head_dim", s.lm.head_dim);
    w.set_string(d + "hidden_act", "silu");
    w.set_f32(d + "rms_norm_eps", 1e-5f);
    w.set_f32(d + "rope_theta", 1000000.0f);
    w.set_u32(d + "sliding_window", s.dec_window);
    w.set_u32(d + "max_position_embeddings", s.dec_max_positions);
    w.set_u32(d + "vocab_size", s.vocab.size());
    w.set_u32(t + "default_num_delay_tokens", s.default_delay);
    w.set_f32(t + "embed_theta", 10000.0f);
    // The time embedding is as wide as the decoder, which is why dec.time_embed.inv_freq is listed
    // with half of n_embd.
    w.set_u32(t + "embed_dim", s.lm.n_embd);
    w.set_u32(t + "ada_hidden", s.ada_hidden);
    w.set_u32("stt.voxtral_realtime.streaming_pad_token_id", s.pad_id());
    w.set_string("stt.frontend.type", "mel");
    w.set_u32("stt.frontend.num_mels", s.mel_bins);
    w.set_u32("stt.frontend.sample_rate", 16000);
    w.set_u32("stt.frontend.n_fft", 400);
    w.set_u32("stt.frontend.win_length", 400);
    w.set_u32("stt.frontend.hop_length", s.hop);
    w.set_string("stt.frontend.window", "hann_periodic");
    w.set_string("stt.frontend.normalize", "global");
    w.set_f32("stt.frontend.global_log_mel_max", 1.5f);
    w.set_f32("stt.frontend.dither", 0.0f);
    w.set_f32("stt.frontend.pre_emphasis", 0.0f);
    w.set_f32("stt.frontend.f_min", 0.0f);
    w.set_f32("stt.frontend.f_max", 8000.0f);
    add_planted_tokenizer(w, s.vocab);
    // A negative id means the vocabulary has no "<s>". The key is then left out, since the cast
    // would turn -1 into 4294967295.
    if (s.bos_id() >= 0) w.set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(s.bos_id()));
}

std::vector<TensorSpec> voxtral_realtime_tensor_specs(const VoxtralRealtimeShape& s) {
    const ggml_type m = s.matrix_type, c = s.conv_type, f = GGML_TYPE_F32;
    // Q is the joined width of the attention heads and need not equal D: the small shape gives 2 x
    // 12 = 24 against 16, so code that mixes up the two widths meets a shape mismatch.
    const int64_t D = s.d_model, M = s.mel_bins, Q = int64_t(s.enc_heads) * s.enc_head_dim, F = s.ffn_dim;
    const int64_t H = s.lm.n_embd;
    // Dimensions are in ggml order, fastest first: a {D, Q} matrix takes D inputs to Q outputs,
    // and a convolution kernel is width, input channels, output channels.
    std::vector<TensorSpec> out = {
        {"enc.conv.0.weight", {3, M, D}, c}, {"enc.conv.0.bias", {D}, f},
        {"enc.conv.1.weight", {3, D, D}, c}, {"enc.conv.1.bias", {D}, f},
        {"enc.final_norm.weight", {D}, f},
    };
    for (int i = 0; i < s.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        out.push_back({p + "norm_attn.weight", {D}, f});
        out.push_back({p + "attn.q.weight", {D, Q}, m});
        out.push_back({p + "attn.q.bias", {Q}, f});
        // The key projection has no bias, unlike query, value and output.
        out.push_back({p + "attn.k.weight", {D, Q}, m});
        out.push_back({p + "attn.v.weight", {D, Q}, m});
        out.push_back({p + "attn.v.bias", {Q}, f});
        out.push_back({p + "attn.out.weight", {Q, D}, m});
        out.push_back({p + "attn.out.bias", {D}, f});
        out.push_back({p + "norm_ffn.weight", {D}, f});
        out.push_back({p + "ffn.gate.weight", {D, F}, m});
        out.push_back({p + "ffn.up.weight", {D, F}, m});
        out.push_back({p + "ffn.down.weight", {F, D}, m});
        out.push_back({p + "ffn.down.bias", {D}, f});
    }
    out.push_back({"proj.linear_1.weight", {D * s.downsample, H}, m});
    out.push_back({"proj.linear_2.weight", {H, H}, m});
    // The embedding's shape comes from the planted LM helper, so it matches what the planted fill
    // produces for it. No separate output matrix is listed; after the layers come the norm and the
    // time frequencies.
    out.push_back({"dec.token_embd.weight", planted_lm_ne(LmTensor::token_embd, s.lm), m});
    for (int i = 0; i < s.lm.n_layer; ++i) add_lm_layer(out, s, i);
    out.push_back({"dec.output_norm.weight", {H}, f});
    out.push_back({"dec.time_embed.inv_freq", {H / 2}, f});
    return out;
}

std::vector<float> voxtral_realtime_default_values(const TensorSpec& spec, size_t index, uint32_t seed) {
    const size_t n = static_cast<size_t>(element_count(spec.ne));
    if (spec.name == "dec.time_embed.inv_freq") {
        std::vector<float> values(n);
        // Here n is half the embedding width E, so i / n equals 2i / E. With E = 8 there are four
        // values: 1, 0.1, 0.01 and 0.001.
        for (size_t i = 0; i < n; ++i) values[i] = float(std::pow(10000.0, -double(i) / double(n)));
        return values;
    }
    return lm_default_values(spec, index, seed);
}

void add_voxtral_realtime_tensors(GgufWriter& w, const VoxtralRealtimeShape& shape, uint32_t seed,
                                  const TensorFill& fill) {
    add_listed_tensors(w, voxtral_realtime_tensor_specs(shape), seed, fill, voxtral_realtime_default_values);
}

TensorFill voxtral_realtime_planted_fill(const VoxtralRealtimeShape& shape,
                                         const std::map<int32_t, int32_t>& successor) {
    // Built once and captured by value below, so the returned fill does not refer to `shape` or
    // `successor` and may outlive both.
    const TensorFill lm = planted_lm_fill(shape.lm, successor, lm_names());
    // The projection's second linear and the time conditioning are zero.
    return [lm](const std::string& name, const std::vector<int64_t>& ne) {
        const bool ada = name.starts_with("dec.blocks.") && name.find(".ada.") != std::string::npos;
        // Zeroing the second linear is enough to silence the audio path: the projector has no
        // bias, so its output is zero whatever proj.linear_1 holds. Both ada matrices of a layer
        // match `ada`, for example "dec.blocks.0.ada.linear_1.weight".
        if (name == "proj.linear_2.weight" || ada) {
            return std::vector<float>(size_t(element_count(ne)), 0.0f);
        }
        return lm(name, ne);
    };
}

VoxtralRealtimeShape full_voxtral_realtime_shape(ggml_type type) {
    // Fields not assigned below keep the struct's defaults, among them downsample 4, hop 160 and 8
    // hops per token, so one token still covers 1280 samples.
    VoxtralRealtimeShape s;
    s.enc_layers = 32;
    s.d_model = 1280;
    s.enc_heads = 32;
    s.enc_head_dim = 64;
    s.ffn_dim = 5120;
    s.mel_bins = 128;
    s.enc_window = 750;
    s.enc_max_positions = 65536;
    s.dec_window = 8192;
    s.dec_max_positions = 131072;
    s.ada_hidden = 32;
    // Filled by position: embedding width, heads, key/value heads, head size, feed-forward width,
    // layers, vocabulary size. Reordering the struct's fields would silently change the model.
    s.lm = {3072, 32, 8, 128, 9216, 26, 131072};
    s.vocab.tokens = specials();
    s.vocab.types.assign(s.vocab.tokens.size(), 3);
    // Reads lm.vocab, so the decoder shape must be set first. The types are sized to the tokens
    // before padding, to keep the two lists the same length.
    pad_vocab(s.vocab, s.lm.vocab);
    s.vocab.eos_id = s.vocab.id("</s>");
    s.matrix_type = type;
    // Convolutions stay F16 whatever `type` is; it applies to the matrices.
    s.conv_type = GGML_TYPE_F16;
    return s;
}

bool write_full_voxtral_realtime(const std::string& path, ggml_type type, uint32_t seed) {
    return write_shape_file(path, full_voxtral_realtime_shape(type), add_voxtral_realtime_keys, add_voxtral_realtime_tensors, seed);
}

}  // namespace test_support
