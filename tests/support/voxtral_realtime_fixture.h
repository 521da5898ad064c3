// Small voxtral_realtime model files for tests and benchmarks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/planted_lm.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

struct VoxtralRealtimeShape {
    int enc_layers = 2;
    int d_model = 16;
    int enc_heads = 2;
    int enc_head_dim = 12;  // heads x head_dim differs from d_model
    int ffn_dim = 32;
    int mel_bins = 16;
    int enc_window = 8;
    int enc_max_positions = 4096;
    int downsample = 4;
    int audio_length_per_tok = 8;  // mel hops per audio embedding
    int dec_window = 4096;
    int dec_max_positions = 1 << 14;
    int default_delay = 6;
    int ada_hidden = 8;
    int hop = 160;
    PlantedLmShape lm;  // the decoder; lm.vocab = vocab.size()
    PlantedVocab vocab;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    ggml_type dec_gate_type = GGML_TYPE_COUNT;  // COUNT: as matrix_type
    ggml_type dec_up_type = GGML_TYPE_COUNT;

    int32_t id(const std::string& piece) const { return vocab.id(piece); }
    int32_t pad_id() const { return vocab.id("[STREAMING_PAD]"); }
    int32_t bos_id() const { return vocab.id("<s>"); }
    int32_t eos_id() const { return vocab.id("</s>"); }
    int samples_per_token() const { return hop * audio_length_per_tok; }
};

// Control pieces "<unk>", "<s>", "</s>", fillers, "[STREAMING_PAD]" at id 32
// and "[STREAMING_WORD]"; the words "Ġhello", "Ġworld", "Ġagain" as single
// pieces; a decoder sized to hold them.
VoxtralRealtimeShape small_voxtral_realtime_shape();

// Every key of a valid file, the tokenizer's included.
void add_voxtral_realtime_keys(GgufWriter& w, const VoxtralRealtimeShape& shape);
// The names, shapes and types of every tensor, in lookup order.
std::vector<TensorSpec> voxtral_realtime_tensor_specs(const VoxtralRealtimeShape& shape);
// Seeded random values in [-0.3, 0.3] (norm weights 1 + that; the time
// frequencies 1 / 10000^(2i/E)), seed + the tensor's index.
std::vector<float> voxtral_realtime_default_values(const TensorSpec& spec, size_t index, uint32_t seed);
void add_voxtral_realtime_tensors(GgufWriter& w, const VoxtralRealtimeShape& shape, uint32_t seed,
                                  const TensorFill& fill = {});
// The decoder planted with the successor chain (planted_lm.h), the audio
// embeddings and the time conditioning zeroed so the chain holds whatever
// the audio; the encoder keeps its default values.
TensorFill voxtral_realtime_planted_fill(const VoxtralRealtimeShape& shape,
                                         const std::map<int32_t, int32_t>& successor);

// A 4B-class shape: encoder 32 x 1280 (32 heads of 64, ffn 5120, 128 mels),
// decoder 26 x 3072 (32 / 8 heads of 128, SwiGLU 9216), 131 072 pieces;
// matrices in `type`.
VoxtralRealtimeShape full_voxtral_realtime_shape(ggml_type type);
bool write_full_voxtral_realtime(const std::string& path, ggml_type type, uint32_t seed = 42);

}  // namespace test_support
