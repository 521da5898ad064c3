// Small medasr model files for tests and benchmarks: every key and tensor of
// a valid file, seeded random weights, and a planted model whose weights make
// known tones decode to known text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

struct MutantTarget;

struct MedAsrShape {
    int n_layers = 2;
    int hidden = 8;
    int n_heads = 2;
    int intermediate = 16;
    int conv_kernel = 3;
    int sub_kernel = 3;
    int sub_channels = 6;
    int num_mels = 8;
    int n_fft = 400;
    int win_length = 400;
    int hop_length = 160;
    int max_pos_emb = 3000;
    float conv_residual_w0 = 1.0f;
    float conv_residual_w1 = 1.0f;
    float ff_residual_w0 = 1.0f;
    float ff_residual_w1 = 0.5f;
    float rope_theta = 10000.0f;
    ggml_type linear_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    // Blank is 0; ids 1-3 are the control pieces the decoder never emits.
    std::vector<std::string> tokens = {"<blank>", "<s>", "</s>", "<unk>", "\xE2\x96\x81" "a", "\xE2\x96\x81" "b", "c"};
    int vocab() const { return static_cast<int>(tokens.size()); }
};

// Every key of a valid medasr file of this shape.
void add_medasr_keys(GgufWriter& w, const MedAsrShape& shape);
// Names, shapes and types of every tensor, in the order the loader binds them.
std::vector<TensorSpec> medasr_tensor_specs(const MedAsrShape& shape);
// Every tensor: `fill` first, seeded random values where it returns nothing
// (norm scales around 1, positive running variances, a Hann window and a
// rectangular filter bank stored mels fastest).
void add_medasr_tensors(GgufWriter& w, const MedAsrShape& shape, uint32_t seed, const TensorFill& fill = {});
// A file of this shape with random weights; its path (empty on failure).
std::string write_medasr_model(const std::string& path, const MedAsrShape& shape, uint32_t seed = 3);

// A model whose encoder passes the layer-normalised mel bands through (every
// block path but the norms is zero) and whose head reads band 0 as "a"
// (id 4), band 2 as "b" (id 5) and band 5 as the control id 2: a 400 Hz tone
// reads "a", a 2500 Hz tone "b", a 5500 Hz tone id 2, silence blank. Encoder
// frame t is mel frame 4t + 3.
struct PlantedMedAsr {
    MedAsrShape shape;
    std::string write(const std::string& name) const;
};

// The full-size shape the benchmark assumes (about 100 M parameters):
// hidden 512, 17 blocks, 8 heads, intermediate 2048, kernel 32, 128 mels,
// 512 classes; matrices in `type`.
MedAsrShape full_medasr_shape(ggml_type type);

// The valid model every medasr mutant starts from, and its target.
std::vector<uint8_t> medasr_mutation_base();
MutantTarget medasr_target();

}  // namespace test_support
