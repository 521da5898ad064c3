// Small whisper model files for tests and benchmarks: every key and tensor
// of a valid file from a shape record, the token-id layouts of the released
// vocabularies, seeded random weights, and decoders planted through their
// positional rows to emit chosen tokens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

struct MutantTarget;

// Id layouts: `v1` the 51 865-piece multilingual vocabulary (99 languages),
// `v3` the 51 866-piece one (100 languages, "yue" added). `compact` keeps
// the same order of specials after 258 text pieces (the bytes, "12", "123"),
// the languages of `WhisperShape::languages` and 64 timestamps, for fast graphs.
enum class WhisperLayout : uint8_t { compact, v1, v3 };

struct WhisperShape {
    int d_model = 16;
    int enc_heads = 2;
    int dec_heads = 2;
    int enc_layers = 1;
    int dec_layers = 2;
    int enc_ffn = 32;
    int dec_ffn = 32;
    int num_mels = 8;
    int n_fft = 400;
    int hop_length = 160;
    int max_source_positions = 1500;
    int max_target_positions = 64;
    WhisperLayout layout = WhisperLayout::compact;
    // Language codes of the compact layout; v1 and v3 use their own lists.
    std::vector<std::string> compact_languages = {"en", "zh", "de"};
    bool lang_detect = true;       // "stt.capability.lang_detect"
    bool write_languages = true;   // "general.languages" = the layout's codes
    ggml_type matrix_type = GGML_TYPE_F32;  // attention and feed-forward weights
    ggml_type embed_type = GGML_TYPE_F32;   // "dec.token_embd.weight"
    ggml_type conv_type = GGML_TYPE_F32;
    // Non-empty: the decoder is planted to emit planted[p] at position p
    // (every block path zero, at most d_model distinct ids); positions past
    // the list emit nothing in particular.
    std::vector<int32_t> planted;
    // Scale of the planted decoder's final norm: about 3.9 x gain between the
    // planted id's score and the rest (10 makes its probability about 1).
    float planted_gain = 1.0f;

    std::vector<std::string> languages() const;
    int vocab() const;
    int eot() const { return text_pieces(); }
    int sot() const { return eot() + 1; }
    int language_id(int index) const { return sot() + 1 + index; }
    int translate() const { return sot() + 1 + static_cast<int>(languages().size()); }
    int transcribe() const { return translate() + 1; }
    int start_of_lm() const { return translate() + 2; }
    int prev_sot() const { return translate() + 3; }
    int no_speech() const { return translate() + 4; }
    int no_timestamps() const { return translate() + 5; }
    int timestamp_begin() const { return no_timestamps() + 1; }
    int text_pieces() const { return layout == WhisperLayout::compact ? 258 : 50257; }
    int n_timestamps() const { return layout == WhisperLayout::compact ? 64 : 1501; }
};

// The pieces of the layout in id order (byte pieces in the GPT-2 byte map,
// filler text pieces, the bracketed specials).
std::vector<std::string> whisper_pieces(const WhisperShape& shape);
// Every key of a valid whisper file of this shape, tokenizer included.
void add_whisper_keys(GgufWriter& w, const WhisperShape& shape);
// Names, shapes and types of every tensor, in binding order.
std::vector<TensorSpec> whisper_tensor_specs(const WhisperShape& shape);
// Every tensor: `fill` first, else seeded random values (norm scales around
// 1, a periodic Hann window, a slaney-like triangular bank).
void add_whisper_tensors(GgufWriter& w, const WhisperShape& shape, uint32_t seed, const TensorFill& fill = {});
// A file of this shape; its path (empty on failure).
std::string write_whisper_model(const std::string& path, const WhisperShape& shape, uint32_t seed = 5);

// whisper-large-v3-turbo's shape: encoder 32 x 1280, 20 heads, FFN 5120,
// 128 mels, 1500 positions; decoder 4 layers, 448 positions; v3 layout;
// matrices and the embedding in `type`.
WhisperShape full_whisper_shape(ggml_type type);
// whisper-base: 6 + 6 layers of width 512, 8 heads, FFN 2048, 80 mels, the
// v1 vocabulary; matrices and embedding of `type`.
WhisperShape base_whisper_shape(ggml_type type);

// The valid model every whisper mutant starts from, and its target.
std::vector<uint8_t> whisper_mutation_base();
MutantTarget whisper_target();

}  // namespace test_support
