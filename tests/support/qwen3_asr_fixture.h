// Small qwen3_asr model files for tests and benchmarks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/planted_lm.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

struct Qwen3AsrShape {
    int enc_layers = 2;
    int d_model = 16;
    int enc_heads = 2;
    int ffn_dim = 32;
    int mel_bins = 16;
    int channels = 4;  // downsample_hidden
    int n_window = 8;  // chunks of 16 mel frames, 2 tokens each
    int max_positions = 4096;
    float rms_eps = 1e-6f;
    float rope_theta = 1000000.0f;
    PlantedLmShape lm;  // the decoder; lm.vocab = vocab.size()
    PlantedVocab vocab;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    ggml_type gate_type = GGML_TYPE_COUNT;  // COUNT: as matrix_type
    ggml_type up_type = GGML_TYPE_COUNT;

    int32_t audio_id() const { return vocab.id("<|audio_pad|>"); }
    int32_t audio_start_id() const { return vocab.id("<|audio_start|>"); }
    int32_t audio_end_id() const { return vocab.id("<|audio_end|>"); }
};

// The test vocabulary: the chat pieces, "<asr_text>", the audio pieces,
// "<|im_end|>" as the end id, and the words "language", "ĠEnglish",
// "ĠGerman", "Ġhi" as single pieces; a decoder sized to hold it.
Qwen3AsrShape small_qwen3_asr_shape();

// Every key of a valid file.
void add_qwen3_asr_keys(GgufWriter& w, const Qwen3AsrShape& shape);
// The names, shapes and types of every tensor, in lookup order.
std::vector<TensorSpec> qwen3_asr_tensor_specs(const Qwen3AsrShape& shape);
// Values from `fill`, else lm_default_values.
void add_qwen3_asr_tensors(GgufWriter& w, const Qwen3AsrShape& shape, uint32_t seed, const TensorFill& fill = {});
// The decoder planted with the successor chain (planted_lm.h); the encoder
// keeps its default values.
TensorFill qwen3_asr_planted_fill(const Qwen3AsrShape& shape, const std::map<int32_t, int32_t>& successor);

// The public 1.7B shape: encoder 24 blocks of 1024 (16 heads, ffn 4096, 128
// mels, 480 channels, n_window 50), decoder 28 layers of 2048 (16 / 8 heads
// of 128, SwiGLU 6144), 151 936 pieces; matrices in `type`.
Qwen3AsrShape full_qwen3_asr_shape(ggml_type type);
bool write_full_qwen3_asr(const std::string& path, ggml_type type, uint32_t seed = 42);

}  // namespace test_support
