/*
 * Builds small whisper GGUF models for tests from one WhisperShape, either in memory or as a file.
 * The token ids, the piece list, the tensor sizes and most of the keys derive from that shape, so
 * a change to one of its fields reaches all of them together. A writer takes the keys first and
 * then the tensors, whose values come from a caller's fill, a planted decoder, fixed frontend
 * tables or a seeded generator. The same steps give the byte image that mutation tests damage, and
 * exercise_graphs then drives the encoder and the decoder graph builders of a damaged model that
 * still loads.
 */
#include "support/whisper_fixture.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "core/tokenizer/unicode.h"
#include "models/whisper/whisper.h"
#include "support/engine_mutants.h"
#include "support/engine_threads.h"
#include "support/spec_tensors.h"

namespace test_support {

namespace {

// The released vocabularies' language codes, in id order.
const char* const k_v1_languages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su",
};

// The GPT-2 byte map gives each byte a printable character: '1' stays "1", while byte 32 becomes
// U+0120. No piece therefore holds a raw space, which leaves the space free as the separator in
// the merge lines.
std::string byte_piece(int b) { return transcribe::unicode::byte_to_unicode(static_cast<uint8_t>(b)); }

// Matches names such as "enc.final_norm.weight" and "dec.blocks.0.norm_ffn.weight" but not the
// biases beside them. Both the random fill and the planted decoder rely on it to tell scales,
// which belong near 1, from other tensors, so a new norm tensor needs "norm" in its name.
bool is_norm_scale(const std::string& name) {
    return name.find("norm") != std::string::npos && name.ends_with(".weight");
}

// Band m sums its share of the bins, stored bins fastest (bin f of mel m at m * F + f).
std::vector<float> band_bank(int n_bins, int n_mels) {
    std::vector<float> v(static_cast<size_t>(n_bins) * size_t(n_mels), 0.0f);
    // The division rounds down, so the top bins may belong to no band: 201 bins and 8 mels give a
    // width of 25, and bin 200 stays zero. With 80 mels the width is 2 and bins from 160 up are
    // unused. The minimum of 1 keeps the bands from all being empty when there are more mels than
    // bins.
    const int width = std::max(1, n_bins / n_mels);
    for (int m = 0; m < n_mels; ++m) {
        // The upper bound is clipped to n_bins, so a band that starts past the last bin gets no
        // weights instead of writing into the next band's row.
        for (int f = m * width; f < std::min(n_bins, (m + 1) * width); ++f) v[size_t(m) * n_bins + f] = 0.05f;
    }
    return v;
}

}  // namespace

std::vector<std::string> WhisperShape::languages() const {
    if (layout == WhisperLayout::compact) return compact_languages;
    std::vector<std::string> codes(std::begin(k_v1_languages), std::end(k_v1_languages));
    // "yue" goes last so that the other 99 languages keep their ids. Everything after the
    // languages moves up by one: translate() is 50358 in v1 and 50359 in v3.
    if (layout == WhisperLayout::v3) codes.push_back("yue");
    return codes;
}

// Timestamps are the last ids, so their end is the vocabulary size. Compact with three languages:
// 258 text pieces, eot 258, sot 259, languages 260 to 262, translate 263, timestamps from 269, and
// 269 + 64 = 333 in total.
int WhisperShape::vocab() const { return timestamp_begin() + n_timestamps(); }

// A piece's index is its token id, so the order of the pushes must follow the id methods of
// WhisperShape exactly. Adding or moving a special here without changing those methods would make
// the keys name the wrong tokens.
std::vector<std::string> whisper_pieces(const WhisperShape& s) {
    std::vector<std::string> pieces;
    pieces.reserve(static_cast<size_t>(s.vocab()));
    for (int b = 0; b < 256; ++b) pieces.push_back(byte_piece(b));
    // Two merged pieces so that prompts encode: "12" and "123".
    pieces.push_back(byte_piece('1') + byte_piece('2'));
    pieces.push_back(byte_piece('1') + byte_piece('2') + byte_piece('3'));
    // The compact layout has exactly 258 text pieces, so this loop adds nothing there. The v1 and
    // v3 layouts get the fillers "w258" to "w50256", which bring the end-of-text piece to id
    // 50257.
    for (int id = 258; id < s.text_pieces(); ++id) pieces.push_back("w" + std::to_string(id));
    pieces.push_back("<|endoftext|>");
    pieces.push_back("<|startoftranscript|>");
    for (const std::string& code : s.languages()) pieces.push_back("<|" + code + "|>");
    pieces.push_back("<|translate|>");
    pieces.push_back("<|transcribe|>");
    pieces.push_back("<|startoflm|>");
    pieces.push_back("<|startofprev|>");
    // The two names share one slot, so no_speech() holds for every layout although the text
    // differs in v3.
    pieces.push_back(s.layout == WhisperLayout::v3 ? "<|nospeech|>" : "<|nocaptions|>");
    pieces.push_back("<|notimestamps|>");
    char stamp[32];
    for (int t = 0; t < s.n_timestamps(); ++t) {
        // Stamps step by 0.02 s. The 1501 of the full layouts run from "<|0.00|>" to "<|30.00|>",
        // and the 64 of the compact one end at "<|1.26|>".
        std::snprintf(stamp, sizeof(stamp), "<|%.2f|>", t * 0.02);
        pieces.push_back(stamp);
    }
    return pieces;
}

// Sizes and ids come from the shape, while the sample rate, chunk length, sample count and frame
// limit are constants. A shape with fewer source positions therefore still declares 3000 frames.
// The window length is written as n_fft because the window tensor has n_fft values.
void add_whisper_keys(GgufWriter& w, const WhisperShape& s) {
    w.set_string("general.architecture", "whisper");
    const std::pair<const char*, int> ints[] = {
        {"stt.whisper.encoder.n_layers", s.enc_layers},
        {"stt.whisper.encoder.d_model", s.d_model},
        {"stt.whisper.encoder.n_heads", s.enc_heads},
        {"stt.whisper.encoder.ffn_dim", s.enc_ffn},
        {"stt.whisper.encoder.num_mel_bins", s.num_mels},
        {"stt.whisper.encoder.max_source_positions", s.max_source_positions},
        {"stt.whisper.decoder.n_layers", s.dec_layers},
        {"stt.whisper.decoder.d_model", s.d_model},
        {"stt.whisper.decoder.n_heads", s.dec_heads},
        {"stt.whisper.decoder.ffn_dim", s.dec_ffn},
        {"stt.whisper.decoder.max_target_positions", s.max_target_positions},
        {"stt.whisper.decoder.vocab_size", s.vocab()},
        {"stt.whisper.decoder_start_token_id", s.sot()},
        {"stt.whisper.no_timestamps_token_id", s.no_timestamps()},
        {"stt.whisper.sot_token_id", s.sot()},
        {"stt.whisper.transcribe_token_id", s.transcribe()},
        {"stt.whisper.translate_token_id", s.translate()},
        {"stt.whisper.prev_sot_token_id", s.prev_sot()},
        {"stt.frontend.num_mels", s.num_mels},
        {"stt.frontend.sample_rate", 16000},
        {"stt.frontend.n_fft", s.n_fft},
        {"stt.frontend.win_length", s.n_fft},
        {"stt.frontend.hop_length", s.hop_length},
        {"stt.frontend.chunk_length", 30},
        {"stt.frontend.n_samples", 480000},
        {"stt.frontend.nb_max_frames", 3000},
    };
    for (const auto& [key, value] : ints) w.set_u32(key, static_cast<uint32_t>(value));
    w.set_string("stt.whisper.encoder.activation", "gelu");
    w.set_string("stt.whisper.decoder.activation", "gelu");
    w.set_i32s("stt.whisper.suppress_tokens", {1, 2, s.no_speech()});
    w.set_i32s("stt.whisper.begin_suppress_tokens", {220, s.eot()});
    w.set_string("stt.frontend.type", "mel");
    w.set_string("stt.frontend.window", "hann");
    w.set_string("stt.frontend.normalize", "whisper_logmel");
    w.set_bool("stt.capability.lang_detect", s.lang_detect);
    // One flag drives both capabilities, so a shape without language detection also declares no
    // translation.
    w.set_bool("stt.capability.translate", s.lang_detect);
    w.set_bool("stt.capability.timestamps", true);
    if (s.write_languages) w.set_strings("general.languages", s.languages());

    const std::vector<std::string> pieces = whisper_pieces(s);
    w.set_string("tokenizer.ggml.model", "gpt2");
    w.set_string("tokenizer.ggml.pre", "gpt2");
    w.set_strings("tokenizer.ggml.tokens", pieces);
    std::vector<int32_t> types(pieces.size(), 1);
    // Type 1 marks normal pieces and 3 control pieces. Since the specials sit together at the end,
    // everything from eot() on is control, timestamps included.
    for (size_t id = static_cast<size_t>(s.eot()); id < types.size(); ++id) types[id] = 3;
    w.set_i32s("tokenizer.ggml.token_type", types);
    // Merges are listed by rank, and the second needs the result of the first: "1 2" makes "12",
    // then "12 3" makes "123". Both results must exist as pieces, which are ids 256 and 257.
    w.set_strings("tokenizer.ggml.merges", {byte_piece('1') + " " + byte_piece('2'),
                                            byte_piece('1') + byte_piece('2') + " " + byte_piece('3')});
    w.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(s.eot()));
    w.set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(s.sot()));
}

// Dimensions are in ggml order, fastest first, so a matrix is {input width, output width}: fc1 is
// {d, ffn} and fc2 is {ffn, d}. The attention key projections have no bias, as in whisper itself.
// Only matrices, the token embedding and the convolution kernels take the shape's types; the rest
// stays F32.
std::vector<TensorSpec> whisper_tensor_specs(const WhisperShape& s) {
    const int64_t d = s.d_model, fe = s.enc_ffn, fd = s.dec_ffn, M = s.num_mels;
    const ggml_type mat = s.matrix_type, f32 = GGML_TYPE_F32;
    std::vector<TensorSpec> specs = {
        {"frontend.mel_filterbank", {s.n_fft / 2 + 1, M}, f32},
        {"frontend.window", {s.n_fft}, f32},
        {"enc.conv.0.weight", {3, M, d}, s.conv_type},
        {"enc.conv.0.bias", {d}, f32},
        {"enc.conv.1.weight", {3, d, d}, s.conv_type},
        {"enc.conv.1.bias", {d}, f32},
        {"enc.pos_emb.weight", {d, s.max_source_positions}, f32},
        {"enc.final_norm.weight", {d}, f32},
        {"enc.final_norm.bias", {d}, f32},
    };
    for (int i = 0; i < s.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        const TensorSpec rows[] = {
            {p + "norm_attn.weight", {d}, f32},    {p + "norm_attn.bias", {d}, f32},
            {p + "attn.q.weight", {d, d}, mat},    {p + "attn.q.bias", {d}, f32},
            {p + "attn.k.weight", {d, d}, mat},    {p + "attn.v.weight", {d, d}, mat},
            {p + "attn.v.bias", {d}, f32},         {p + "attn.out.weight", {d, d}, mat},
            {p + "attn.out.bias", {d}, f32},       {p + "norm_ffn.weight", {d}, f32},
            {p + "norm_ffn.bias", {d}, f32},       {p + "ffn.fc1.weight", {d, fe}, mat},
            {p + "ffn.fc1.bias", {fe}, f32},       {p + "ffn.fc2.weight", {fe, d}, mat},
            {p + "ffn.fc2.bias", {d}, f32},
        };
        specs.insert(specs.end(), std::begin(rows), std::end(rows));
    }
    // One row per token id, so the row count must equal the length of the piece list. Both come
    // from vocab().
    specs.push_back({"dec.token_embd.weight", {d, s.vocab()}, s.embed_type});
    specs.push_back({"dec.pos_emb.weight", {d, s.max_target_positions}, f32});
    specs.push_back({"dec.final_norm.weight", {d}, f32});
    specs.push_back({"dec.final_norm.bias", {d}, f32});
    for (int i = 0; i < s.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        const TensorSpec rows[] = {
            {p + "norm_self.weight", {d}, f32},          {p + "norm_self.bias", {d}, f32},
            {p + "self_attn.q.weight", {d, d}, mat},     {p + "self_attn.q.bias", {d}, f32},
            {p + "self_attn.k.weight", {d, d}, mat},     {p + "self_attn.v.weight", {d, d}, mat},
            {p + "self_attn.v.bias", {d}, f32},          {p + "self_attn.out.weight", {d, d}, mat},
            {p + "self_attn.out.bias", {d}, f32},        {p + "norm_cross.weight", {d}, f32},
            {p + "norm_cross.bias", {d}, f32},           {p + "cross_attn.q.weight", {d, d}, mat},
            {p + "cross_attn.q.bias", {d}, f32},         {p + "cross_attn.k.weight", {d, d}, mat},
            {p + "cross_attn.v.weight", {d, d}, mat},    {p + "cross_attn.v.bias", {d}, f32},
            {p + "cross_attn.out.weight", {d, d}, mat},  {p + "cross_attn.out.bias", {d}, f32},
            {p + "norm_ffn.weight", {d}, f32},           {p + "norm_ffn.bias", {d}, f32},
            {p + "ffn.fc1.weight", {d, fd}, mat},        {p + "ffn.fc1.bias", {fd}, f32},
            {p + "ffn.fc2.weight", {fd, d}, mat},        {p + "ffn.fc2.bias", {d}, f32},
        };
        specs.insert(specs.end(), std::begin(rows), std::end(rows));
    }
    return specs;
}

namespace {

// Planted decoder: every block path zero, norms identity; planted ids get a
// one-hot embedding direction and position p's row points hard at planted[p].
TensorFill planted_fill(const WhisperShape& s, const TensorFill& outer) {
    std::map<int32_t, int> direction;
    for (int32_t id : s.planted) {
        if (direction.count(id) == 0 && static_cast<int>(direction.size()) < s.d_model) {
            direction.emplace(id, static_cast<int>(direction.size()));
        }
    }
    // The captures are copies because the returned function outlives this call and its arguments.
    return [s, direction, outer](const std::string& name, const std::vector<int64_t>& ne) {
        // A caller's fill wins over the planting. An empty result means "not handled", which is
        // how encoder tensors get back to the default values.
        std::vector<float> v = outer ? outer(name, ne) : std::vector<float>{};
        if (!v.empty() || !name.starts_with("dec.")) return v;
        // Zero output projections make each attention and feed-forward block add nothing, so the
        // token and position rows alone reach the final norm.
        v.assign(static_cast<size_t>(element_count(ne)), 0.0f);
        const size_t d = static_cast<size_t>(s.d_model);
        if (name == "dec.final_norm.weight") {
            std::fill(v.begin(), v.end(), s.planted_gain);
        } else if (is_norm_scale(name)) {
            std::fill(v.begin(), v.end(), 1.0f);
        } else if (name == "dec.token_embd.weight") {
            // The id picks the row, so a planted id must be from 0 up to vocab() - 1. Ids that are
            // not planted keep a zero row and score 0.
            for (const auto& [id, k] : direction) v[size_t(id) * d + size_t(k)] = 1.0f;
        } else if (name == "dec.pos_emb.weight") {
            for (size_t p = 0; p < s.planted.size() && p < size_t(s.max_target_positions); ++p) {
                const auto it = direction.find(s.planted[p]);
                // The 10 outweighs the 1 that the input token's own row adds, so the position
                // decides the output. For width 16, a lone 10 has mean 0.625 and deviation about
                // 2.42; the final norm turns it into (10 - 0.625) / 2.42, about 3.9, times
                // planted_gain.
                if (it != direction.end()) v[p * d + size_t(it->second)] = 10.0f;
            }
        }
        return v;
    };
}

}  // namespace

// With a non-empty planted list the caller's fill is wrapped, not replaced, so tests can still
// override single decoder tensors. The frontend tables are exact because random values would make
// no usable window or filterbank; their lengths match the first two specs.
void add_whisper_tensors(GgufWriter& w, const WhisperShape& s, uint32_t seed, const TensorFill& fill) {
    const TensorFill frontend = [&s](const std::string& name, const std::vector<int64_t>&) {
        if (name == "frontend.window") return hann_window(s.n_fft);
        if (name == "frontend.mel_filterbank") return band_bank(s.n_fft / 2 + 1, s.num_mels);
        return std::vector<float>{};
    };
    add_spec_tensors(w, whisper_tensor_specs(s), seed, s.planted.empty() ? fill : planted_fill(s, fill), frontend,
                     is_norm_scale);
}

std::string write_whisper_model(const std::string& path, const WhisperShape& shape, uint32_t seed) {
    GgufWriter w;
    add_whisper_keys(w, shape);
    add_whisper_tensors(w, shape, seed);
    return w.write(path) ? path : std::string();
}

// Heads are 64 wide (1280 / 20). The widths 1280 and 5120 are multiples of 256, so rows also fit
// quantized types with blocks of 32 or 256 values.
WhisperShape full_whisper_shape(ggml_type type) {
    WhisperShape s;
    s.d_model = 1280;
    s.enc_heads = 20;
    s.dec_heads = 20;
    s.enc_layers = 32;
    s.dec_layers = 4;
    s.enc_ffn = 5120;
    s.dec_ffn = 5120;
    s.num_mels = 128;
    s.max_source_positions = 1500;
    s.max_target_positions = 448;
    s.layout = WhisperLayout::v3;
    s.matrix_type = type;
    s.embed_type = type;
    // A kernel row has 3 values, which cannot fill a quantization block, so each type other than
    // F32 gets F16 kernels.
    s.conv_type = type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    return s;
}

WhisperShape base_whisper_shape(ggml_type type) {
    // Starting from the full shape carries over the three tensor types and the 1500 and 448
    // positions; only what differs is set below.
    WhisperShape s = full_whisper_shape(type);
    s.d_model = 512;
    s.enc_heads = s.dec_heads = 8;
    s.enc_layers = s.dec_layers = 6;
    s.enc_ffn = s.dec_ffn = 2048;
    s.num_mels = 80;
    s.layout = WhisperLayout::v1;
    return s;
}

// Few positions keep the image small, which matters as each mutant starts from a copy of it. The
// fixed seed makes the bytes repeatable, so a failing mutant can be produced again.
std::vector<uint8_t> whisper_mutation_base() {
    WhisperShape shape;
    shape.max_source_positions = 64;
    shape.max_target_positions = 32;
    GgufWriter w;
    add_whisper_keys(w, shape);
    // Optional keys, so that their readers get damaged input too.
    w.set_string("stt.variant", "whisper-tiny");
    w.set_f32("stt.frontend.dither", 0.0f);
    w.set_f32("stt.frontend.f_max", 8000.0f);
    w.set_string("stt.frontend.mel_norm", "slaney");
    add_whisper_tensors(w, shape, 9);
    return w.bytes();
}

namespace {

// A model that loaded: one encoder window on a session, then every decoder
// graph built over a fresh cache. Builders refuse what does not fit with a
// message; none may trip a tensor-library assertion.
std::string exercise_graphs(transcribe_model* loaded, const MutantVerdict& verdict) {
    namespace wh = transcribe::whisper;
    // The cast is unchecked: the target must only hand over models that the whisper loader made.
    auto* model = static_cast<wh::WhisperModel*>(loaded);
    const wh::WhisperHParams& h = model->hparams;
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = engine_threads();
    transcribe_session* session = nullptr;
    const transcribe_status init = transcribe_session_init(loaded, &params, &session);
    // An empty string means the mutant passed. A refused session that the verdict accepts also
    // ends here, with nothing to run.
    if (std::string v = verdict("session init", init); !v.empty() || init != TRANSCRIBE_OK) return v;
    auto& s = *static_cast<wh::WhisperSession*>(session);
    // The encoder's second convolution halves the frames, so 2 x positions frames fill the
    // positions exactly. The cap of 20 keeps the run short: 64 positions give 40 frames. A damaged
    // count below 20 is followed, so the window still fits.
    const int frames = 2 * std::min(h.max_source_positions, 20);
    const std::vector<float> mel = random_values(size_t(frames) * size_t(h.num_mel_bins), 1, 1.0f);
    int t_enc = 0;
    const transcribe_status enc =
        wh::run_whisper_encoder_on_window(s, *model, mel.data(), h.num_mel_bins, frames, true, t_enc);
    std::string result = verdict("encoder", enc);
    // The encoder must have succeeded first: the cache is sized by the t_enc it reports, and the
    // cross graph reads its output tensor. Problems are stored in result instead of returned, so
    // that the session is freed below.
    if (result.empty() && enc == TRANSCRIBE_OK) {
        if (!wh::kv_cache_init(s.kv, model->plan.primary, h.max_target_positions, t_enc, h.dec_d_model,
                               h.dec_n_layers, wh::kv_type_for(*model, s.precision))) {
            result = "kv_cache_init failed for a loaded model";
        } else if (!wh::ensure_compute_ctx(s, wh::k_ctx_prompt)) {
            result = "compute context";
        } else {
            const int n = std::min(2, h.max_target_positions);
            // The graphs are built but not computed. They share one context, which is emptied
            // between builds so that each starts with all of its memory; ggml_reset returns
            // nothing, hence the comma and true to keep the chain going. The first refused graph
            // stops the rest.
            const bool built =
                wh::build_cross_kv_graph(s.compute_ctx, *model, s.kv, s.enc_out.tensor, t_enc).graph != nullptr &&
                (ggml_reset(s.compute_ctx), true) &&
                wh::build_decoder_prefill_graph(s.compute_ctx, *model, 1, t_enc, true).graph != nullptr &&
                (ggml_reset(s.compute_ctx), true) &&
                wh::build_decoder_graph_kv(s.compute_ctx, *model, s.kv, n, 0, t_enc, 32, true, false).graph != nullptr &&
                (ggml_reset(s.compute_ctx), true) &&
                wh::build_step_graph(s.compute_ctx, *model, s.kv, h.max_target_positions, t_enc, false).graph != nullptr;
            if (!built) result = "a decoder graph of a loaded model was refused";
        }
    }
    transcribe_session_free(session);
    return result;
}

}  // namespace

// Joins the valid image with the check to run on mutants that load.
MutantTarget whisper_target() {
    return gguf_model_target("whisper model", whisper_mutation_base(), exercise_graphs);
}

}  // namespace test_support
