// Small non-autoregressive granite speech model files for tests and
// benchmarks: every key and tensor of a valid file, seeded random weights,
// and the planted weights that fix a run's first hypothesis and its edit.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/planted_lm.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

struct GraniteNarShape {
    int enc_layers = 2;
    int enc_hidden = 8;
    int enc_heads = 2;
    int enc_head_dim = 4;
    int num_mels = 4;  // input_dim is twice this
    int ctc_classes = 5;
    int bpe_classes = -1;  // -1: one per vocabulary piece plus the blank
    int bpe_pool = 2;
    int bpe_blank = 0;
    bool write_bpe_blank = true;
    int ff_mult = 2;
    int conv_kernel = 3;
    int conv_expansion = 2;
    int max_pos_emb = 6;
    int context_size = 4;
    std::vector<int32_t> layer_indices = {-1};
    bool write_layer_indices = true;
    int prj_layers = 2;
    int prj_hidden = 8;
    int mlp_ratio = 2;
    int prj_heads = 2;
    int block_size = 4;
    int downsample_rate = 2;
    int dec_layers = 1;
    int dec_hidden = 8;
    int dec_intermediate = 12;
    int dec_heads = 2;
    int dec_kv_heads = 1;
    int dec_head_dim = 4;
    int dec_max_positions = 4096;
    float embedding_multiplier = 12.0f;
    float logits_scaling = 8.0f;
    float attention_multiplier = 0.35f;
    float residual_multiplier = 0.22f;
    int file_bos = 1;  // the file's own ids, which the tokenizer's replace
    int file_eos = 2;
    int n_fft = 64;
    int hop_length = 32;
    ggml_type matrix_type = GGML_TYPE_F32;
    // The vocabulary: "<|end_of_text|>" (eos and bos) then the characters
    // and merges of these words.
    std::vector<std::string> words = {"hello", "Ġworld"};
    int extra_pieces = 0;  // plain pieces "<n>" after the words' (a large vocabulary)

    PlantedVocab vocab() const;
    PlantedLmShape lm() const;  // the decoder
    int bpe() const { return bpe_classes >= 0 ? bpe_classes : vocab().size() + 1; }
    int n_captures() const { return static_cast<int>(layer_indices.size()); }
};

// Every key of a valid file of this shape.
void add_granite_nar_keys(GgufWriter& w, const GraniteNarShape& shape);
// Names, shapes and types of every tensor, in the order the loader binds them.
std::vector<TensorSpec> granite_nar_tensor_specs(const GraniteNarShape& shape);
// Every tensor: `fill` first, seeded random values where it returns nothing.
void add_granite_nar_tensors(GgufWriter& w, const GraniteNarShape& shape, uint32_t seed, const TensorFill& fill = {});
// A file of this shape with random weights (after `fill`); its path, empty on failure.
std::string write_granite_nar_model(const std::string& path, const GraniteNarShape& shape, uint32_t seed = 3,
                                    const TensorFill& fill = {});

// Planted weights over random ones: the mid CTC head says speech (or blank
// everywhere when `silent`), the BPE head says class `bpe_class` in every
// frame, and the text model maps each slot id to successor[id] (itself
// when absent). The shape's text model must be at least as wide as the
// vocabulary (planted_nar_shape gives one).
TensorFill planted_nar_fill(const GraniteNarShape& shape, int bpe_class, const std::map<int32_t, int32_t>& successor,
                            bool silent = false);
GraniteNarShape planted_nar_shape();

// A large-vocabulary model for the benchmark: the 16 x 1024 encoder of the
// autoregressive benchmark with its BPE head, a 2-layer block projector of
// 1024 over blocks of 15 frames downsampled by 5, and a 40 x 2048 text model
// (32 / 8 heads of 64, FFN 8192, vocabulary about 49 k); matrices in `type`.
GraniteNarShape full_granite_nar_shape(ggml_type type);

}  // namespace test_support
