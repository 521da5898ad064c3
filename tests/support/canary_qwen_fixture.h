// Small canary_qwen model files for tests and benchmarks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/canary_fixture.h"
#include "support/gguf_writer.h"
#include "support/planted_lm.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

struct CanaryQwenShape {
    FastConformerSpecShape enc;  // 2 blocks of width 8, 2 heads, kernel 3, 2 channels
    int max_positions = 4096;
    float rms_eps = 1e-6f;
    float rope_theta = 1000000.0f;
    PlantedLmShape lm;  // the decoder; lm.vocab = vocab.size(), heads x head_dim = n_embd
    PlantedVocab vocab;
    ggml_type matrix_type = GGML_TYPE_F32;  // decoder matrices and the projection
    ggml_type embd_type = GGML_TYPE_COUNT;  // COUNT: as matrix_type

    int32_t locator_id() const { return vocab.id("<|audio_locator|>"); }
};

// The test vocabulary: "<|endoftext|>", "<|im_start|>", "<|im_end|>" (the end
// id), "<|audio_locator|>", and the words "user", "assistant", "Ġhello",
// "Ġworld" as single pieces, and `extra_pieces` plain pieces "t<n>"; a
// decoder sized to hold it.
CanaryQwenShape small_canary_qwen_shape(int extra_pieces = 0);

// Every key of a valid file.
void add_canary_qwen_keys(GgufWriter& w, const CanaryQwenShape& shape);
// The names, shapes and types of every tensor, in lookup order.
std::vector<TensorSpec> canary_qwen_tensor_specs(const CanaryQwenShape& shape);
// The values a tensor gets without a fill: seeded random in [-0.3, 0.3],
// norm weights 1 + that, running variances 1 + |that|; seed + its index.
std::vector<float> canary_qwen_default_values(const TensorSpec& spec, size_t index, uint32_t seed);
void add_canary_qwen_tensors(GgufWriter& w, const CanaryQwenShape& shape, uint32_t seed, const TensorFill& fill = {});

// The 2.5B shape as far as it is known: encoder 32 blocks of 1024 (8 heads,
// FFN 4096, kernel 9, 256 channels, 128 mels), decoder 28 layers of 2048
// (16 / 8 heads of 128, SwiGLU 6144), 151 700 pieces; matrices in `type`,
// convolution kernels F16.
CanaryQwenShape full_canary_qwen_shape(ggml_type type);
bool write_full_canary_qwen(const std::string& path, ggml_type type, uint32_t seed = 42);

}  // namespace test_support
