// Small parakeet model files for tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

struct ParakeetShape {
    std::string head = "tdt";  // "tdt", "rnnt" or "ctc"
    std::string style = "regular";
    std::string conv_norm = "batch_norm";
    int num_mels = 16;
    int d_model = 8;
    int n_heads = 2;
    int d_ff = 16;
    int n_layers = 2;
    int conv_kernel = 3;
    int channels = 4;  // subsampling_channels
    bool use_bias = false;
    int pred_hidden = 4;
    int pred_layers = 1;
    int joint_hidden = 8;
    std::vector<int32_t> durations = {0, 1, 2, 3, 4};  // TDT only
    int num_prompts = 0;  // > 0: a prompt dictionary "l0", "l1", ... and its MLP
    int prompt_hidden = 8;
    ggml_type matrix_type = GGML_TYPE_F32;  // "linear" weights of the encoder
    ggml_type conv_type = GGML_TYPE_F32;    // the blocks' pointwise and depthwise kernels
    ggml_type head_type = GGML_TYPE_F32;    // predictor, joint and CTC weights
    // Vocabulary without the blank, which is id tokens.size(); 3 = control.
    std::vector<std::string> tokens = {"<unk>", "\xE2\x96\x81" "a", "\xE2\x96\x81" "b", "c", "<en-US>", "d"};
    std::vector<int32_t> token_types = {2, 1, 1, 1, 1, 1};

    int vocab() const { return static_cast<int>(tokens.size()) + 1; }  // with the blank
    int extra_outputs() const { return head == "tdt" ? static_cast<int>(durations.size()) : 0; }
};

// Every key of a valid parakeet file.
void add_parakeet_keys(GgufWriter& w, const ParakeetShape& shape);
// The names, shapes and types of every tensor, in lookup order.
std::vector<TensorSpec> parakeet_tensor_specs(const ParakeetShape& shape);
// Every tensor, from `fill` where it gives values, else seeded random
// (running variances positive).
void add_parakeet_tensors(GgufWriter& w, const ParakeetShape& shape, uint32_t seed, const TensorFill& fill = {});

// The 0.6b models' shape (24 blocks of width 1024, 8 heads, feed-forward 4096,
// kernel 9, 256 subsampling channels, 128 mels, 1024 pieces plus the blank,
// predictor 2 x 640, joint 640, five durations) with the encoder's matrices
// in `type` and the convolution kernels and head in F16.
ParakeetShape full_parakeet_shape(const std::string& head, ggml_type type);
// That model with seeded random weights, written to `path`.
bool write_full_parakeet(const std::string& path, const std::string& head, ggml_type type, uint32_t seed = 42);

}  // namespace test_support
