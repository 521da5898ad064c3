// Small gigaam model files for tests and benchmarks: every key and tensor of
// a valid file, seeded random weights, and a planted model whose weights make
// known tones decode to known text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

struct GigaamShape {
    bool ctc = false;
    int n_layers = 1;
    int d_model = 8;
    int n_heads = 2;
    int d_ff = 16;
    int conv_kernel = 3;
    int subs_kernel = 3;
    int num_mels = 8;
    int n_fft = 400;
    int win_length = 400;
    int hop_length = 160;
    int pred_hidden = 5;
    int joint_hidden = 8;
    ggml_type linear_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    // The blank is the last class; the tokenizer holds one piece per class.
    std::vector<std::string> tokens = {"<unk>", "\xE2\x96\x81" "a", "\xE2\x96\x81" "b", "c", "<blank>"};
    int classes() const { return static_cast<int>(tokens.size()); }
};

// Every key of a valid gigaam file of this shape.
void add_gigaam_keys(GgufWriter& w, const GigaamShape& shape);
// Names, shapes and types of every tensor, in the order the loader binds them.
std::vector<TensorSpec> gigaam_tensor_specs(const GigaamShape& shape);
// Every tensor: `fill` first, seeded random values where it returns nothing
// (norm scales around 1, a Hann window, a rectangular filter bank).
void add_gigaam_tensors(GgufWriter& w, const GigaamShape& shape, uint32_t seed, const TensorFill& fill = {});
// A file of this shape with random weights; its path.
std::string write_gigaam_model(const std::string& name, const GigaamShape& shape, uint32_t seed = 3);

// A model whose encoder passes the layer-normalised mel bands through (every
// block path but the last norm is zero) and whose head reads band 0 as "a"
// and band 2 as "b": a 400 Hz tone reads "a", a 2500 Hz tone "b", silence
// is blank. The RNN-T predictor suppresses every token it has emitted;
// `always_class` > 0 makes the joint prefer that class whatever it sees.
struct PlantedGigaam {
    GigaamShape shape;
    int always_class = -1;
    std::string write(const std::string& name) const;
};

}  // namespace test_support

namespace test_support {

struct MutantTarget;

// The valid RNN-T model every gigaam mutant starts from, and the target that
// loads and runs its mutants.
std::vector<uint8_t> gigaam_mutation_base();
MutantTarget gigaam_target();

}  // namespace test_support
