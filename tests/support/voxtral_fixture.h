// Small voxtral model files for tests and benchmarks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/planted_lm.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

struct VoxtralShape {
    int enc_layers = 2;
    int d_model = 16;
    int enc_heads = 2;
    int ffn_dim = 32;
    int mel_bins = 16;
    int positions = 8;   // encoder positions of a chunk of twice as many mel frames
    int downsample = 4;  // encoder frames per audio embedding
    int nb_max_frames = 16;  // 0 leaves the key out
    int max_positions = 4096;
    float rms_eps = 1e-5f;
    float rope_theta = 1000000.0f;
    PlantedLmShape lm;  // the decoder; lm.vocab = vocab.size()
    PlantedVocab vocab;
    int32_t bos_id = -1;  // -1 leaves the key out
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    ggml_type gate_type = GGML_TYPE_COUNT;  // COUNT: as matrix_type
    ggml_type up_type = GGML_TYPE_COUNT;

    // Samples per chunk (hop 160).
    int chunk_samples() const { return 2 * positions * 160; }
    int tokens_per_chunk() const { return positions / downsample; }
    int32_t audio_id() const { return vocab.id("[AUDIO]"); }
};

// The test vocabulary: "<s>", "</s>" (the end id) and the prompt pieces,
// then the words of the answers and of the prompt texts as single pieces;
// a decoder sized to hold it.
VoxtralShape small_voxtral_shape();
// Chunks of 30 s (3000 frames, 1500 positions) giving 375 embeddings each.
VoxtralShape long_chunk_voxtral_shape();

// Every key of a valid file.
void add_voxtral_keys(GgufWriter& w, const VoxtralShape& shape);
// The names, shapes and types of every tensor, in binding order.
std::vector<TensorSpec> voxtral_tensor_specs(const VoxtralShape& shape);
// Values from `fill`, else lm_default_values.
void add_voxtral_tensors(GgufWriter& w, const VoxtralShape& shape, uint32_t seed, const TensorFill& fill = {});
// The decoder planted with the successor chain (planted_lm.h), its head
// equal to the one-hot embeddings; the encoder keeps its default values.
TensorFill voxtral_planted_fill(const VoxtralShape& shape, const std::map<int32_t, int32_t>& successor);

// The public mini shape: encoder 32 blocks of 1280 (20 heads, FFN 5120, 128
// mels, 1500 positions, downsample 4), decoder 30 layers of 3072 (32 / 8
// heads of 128, SwiGLU 8192), 131 072 pieces; matrices in `type`.
VoxtralShape full_voxtral_shape(ggml_type type);
bool write_full_voxtral(const std::string& path, ggml_type type, uint32_t seed = 42);

}  // namespace test_support
