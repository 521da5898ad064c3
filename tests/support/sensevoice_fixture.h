// Small sensevoice model files for tests and benchmarks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/gguf_writer.h"

namespace test_support {

struct SenseVoiceShape {
    int num_mels = 16;
    int lfr_m = 1;
    int lfr_n = 1;
    int d_model = 8;
    int n_heads = 2;
    int d_ff = 16;
    int n_blocks = 2;   // encoders0 plus n_blocks - 1 residual blocks
    int tp_blocks = 1;
    int kernel_size = 3;
    int win_length = 400;
    int hop_length = 160;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type fsmn_type = GGML_TYPE_F32;
    ggml_type head_type = GGML_TYPE_F32;  // "ctc.head.weight"
    // Vocabulary: pieces and their token types (3 = control). Index 0 is blank.
    std::vector<std::string> tokens = {"<blank>", "<|en|>", "<|zh|>", "<|ja|>", "<|ko|>", "<|yue|>",
                                       "<|nospeech|>", "<|EMO|>", "<|EVT|>", "<|woitn|>", "<|withitn|>",
                                       "\xE2\x96\x81" "a", "\xE2\x96\x81" "b", "c"};
    std::vector<int32_t> token_types = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 1, 1, 1};
};

// Values for one tensor given its name and shape; return an empty vector for
// the default (seeded random).
using TensorFill = std::function<std::vector<float>(const std::string& name, const std::vector<int64_t>& ne)>;

// Every key of a valid sensevoice file.
void add_sensevoice_keys(GgufWriter& w, const SenseVoiceShape& shape);
// Every tensor of a valid sensevoice file.
void add_sensevoice_tensors(GgufWriter& w, const SenseVoiceShape& shape, uint32_t seed,
                            const TensorFill& fill = {});

// The names, shapes and types of every tensor, in file order.
struct TensorSpec {
    std::string name;
    std::vector<int64_t> ne;
    ggml_type type;
};
std::vector<TensorSpec> sensevoice_tensor_specs(const SenseVoiceShape& shape);

// The public small model's shape, for benchmarks: 560 inputs (80 mels x LFR
// 7), d_model 512, 4 heads, d_ff 2048, 30 + 20 SAN-M blocks, kernel 11,
// 25 000 tokens; matrices and the head in `type`.
SenseVoiceShape full_sensevoice_shape(ggml_type type);

// Writes a model of that shape with seeded random weights (speed does not
// depend on the values). False when the file cannot be written.
bool write_full_sensevoice(const std::string& path, ggml_type type, uint32_t seed = 42);

}  // namespace test_support
