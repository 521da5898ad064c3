// Small funasr_nano model files for tests and benchmarks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/planted_lm.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

struct FunAsrNanoShape {
    int num_mels = 8;
    int lfr_m = 2;  // d_input = num_mels x lfr_m
    int lfr_n = 2;
    int win_length = 400;
    int hop_length = 160;
    int d_model = 16;
    int enc_heads = 2;
    int d_ff = 24;
    int n_blocks = 3;  // encoders0 plus two residual blocks
    int tp_blocks = 2;
    int kernel_size = 5;
    int pre_ffn_dim = 24;
    int adaptor_blocks = 1;
    int block_ffn_dim = 32;
    int adaptor_heads = 4;  // llm_dim = lm.n_embd = adaptor_heads x d_head
    bool low_frame_rate = true;
    int max_positions = 4096;
    float rms_eps = 1e-6f;
    float rope_theta = 1000000.0f;
    PlantedLmShape lm;  // the decoder; lm.vocab = vocab.size()
    PlantedVocab vocab;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type fsmn_type = GGML_TYPE_F32;
    ggml_type bias_type = GGML_TYPE_F32;    // every bias of the encoder blocks
    ggml_type gate_type = GGML_TYPE_COUNT;  // COUNT: as matrix_type
    ggml_type up_type = GGML_TYPE_COUNT;

    int d_input() const { return num_mels * lfr_m; }
    int d_head() const { return lm.n_embd / adaptor_heads; }
};

// The test vocabulary: "<|endoftext|>" (id 0), the chat pieces with
// "<|im_end|>" as the end id, every byte the prompts need as its own piece,
// and the words "Ġhello", "Ġworld" as single pieces; a decoder sized to hold it.
FunAsrNanoShape small_funasr_nano_shape();

// Every key of a valid file.
void add_funasr_nano_keys(GgufWriter& w, const FunAsrNanoShape& shape);
// The names, shapes and types of every tensor, in lookup order.
std::vector<TensorSpec> funasr_nano_tensor_specs(const FunAsrNanoShape& shape);
// Values from `fill`, else lm_default_values.
void add_funasr_nano_tensors(GgufWriter& w, const FunAsrNanoShape& shape, uint32_t seed, const TensorFill& fill = {});
// The decoder planted with the successor chain (planted_lm.h); encoder and
// adaptor keep their default values.
TensorFill funasr_nano_planted_fill(const FunAsrNanoShape& shape, const std::map<int32_t, int32_t>& successor);

// The public nano shape as far as known: 80 mels x LFR 7 into a 512-wide
// encoder (4 heads, FFN 2048, kernel 11, 50 + 20 blocks), an adaptor to 1024,
// a decoder of 28 layers of 1024 (16 / 8 heads of 128, SwiGLU 3072, 151 936
// pieces, 40 960 positions); matrices in `type` (F16 where a row is not
// whole blocks of it).
FunAsrNanoShape full_funasr_nano_shape(ggml_type type);
bool write_full_funasr_nano(const std::string& path, ggml_type type, uint32_t seed = 42);

}  // namespace test_support
