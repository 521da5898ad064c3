// Small moonshine model files for tests and benchmarks: every key and tensor
// of a valid file with seeded random weights, and a planted model whose
// decoder walks a fixed chain of tokens under the tied head.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

struct MoonshineShape {
    int d = 16;
    std::vector<int32_t> channels = {16, 24, 16};
    std::vector<int32_t> kernels = {7, 3, 3};
    std::vector<int32_t> strides = {4, 2, 2};
    int enc_layers = 2;
    int enc_heads = 2;
    int enc_ffn = 24;
    int dec_layers = 2;
    int dec_heads = 2;
    int dec_ffn = 20;
    int positions = 64;  // max_position_embeddings
    float partial_rotary_factor = 0.75f;
    ggml_type matrix_type = GGML_TYPE_F32;
    // <unk> 0, <s> 1 (decoder start), </s> 2 (eos), then words.
    std::vector<std::string> tokens = {"<unk>", "<s>", "</s>", "\xE2\x96\x81hello", "\xE2\x96\x81world",
                                       "\xE2\x96\x81" "again", "!", "\xE2\x96\x81" "a", "\xE2\x96\x81" "b"};
    int vocab() const { return static_cast<int>(tokens.size()); }
};

void add_moonshine_keys(GgufWriter& w, const MoonshineShape& shape);
// Names, shapes and types of every tensor, in binding order.
std::vector<TensorSpec> moonshine_tensor_specs(const MoonshineShape& shape);
// Every tensor: `fill` first, seeded random values where it returns nothing
// (norm scales near 1); `values` (when given) receives what was written.
void add_moonshine_tensors(GgufWriter& w, const MoonshineShape& shape, uint32_t seed, const TensorFill& fill = {},
                           std::map<std::string, std::vector<float>>* values = nullptr);
std::string write_moonshine_model(const std::string& path, const MoonshineShape& shape, uint32_t seed = 3);

// A model whose decoder ignores the audio (attention and feed-forward
// outputs zero) and, after token t, emits next[t]: the tied embedding row of
// t and the row of next[t] share model dimensions t and 8 + t. Needs d >= 16
// and ids below 8.
struct PlantedMoonshine {
    MoonshineShape shape;
    std::map<int32_t, int32_t> next;  // from decoder start (1)
    std::string write(const std::string& name) const;
};

// The benchmark's tiny shape: d 288, stem 288/576/288, kernels 127/7/3,
// strides 64/3/2, 6 + 6 layers, 8 heads, FFN 1152, 194 positions, 32 768 pieces.
MoonshineShape tiny_moonshine_shape(ggml_type type);

}  // namespace test_support
