// The weights of a FastConformer encoder block as the model files store
// them, their checked binding by name, and the host table of relative
// positions the blocks attend with.
#pragma once

#include <cstdint>
#include <vector>

#include "core/blocks/conformer.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::conformer {

// The 41 tensor slots of one block, in file order; bn_scale / bn_shift are
// made at load from the four batch-norm vectors.
struct EncBlockSlots {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* norm_ff1_b = nullptr;
    ggml_tensor* ff1_linear1_w = nullptr;
    ggml_tensor* ff1_linear1_b = nullptr;
    ggml_tensor* ff1_linear2_w = nullptr;
    ggml_tensor* ff1_linear2_b = nullptr;
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* linear_q_w = nullptr;
    ggml_tensor* linear_q_b = nullptr;
    ggml_tensor* linear_k_w = nullptr;
    ggml_tensor* linear_k_b = nullptr;
    ggml_tensor* linear_v_w = nullptr;
    ggml_tensor* linear_v_b = nullptr;
    ggml_tensor* linear_out_w = nullptr;
    ggml_tensor* linear_out_b = nullptr;
    ggml_tensor* linear_pos_w = nullptr;
    ggml_tensor* pos_bias_u = nullptr;
    ggml_tensor* pos_bias_v = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* norm_conv_b = nullptr;
    ggml_tensor* pw1_w = nullptr;
    ggml_tensor* pw1_b = nullptr;
    ggml_tensor* dw_w = nullptr;
    ggml_tensor* dw_b = nullptr;
    ggml_tensor* pw2_w = nullptr;
    ggml_tensor* pw2_b = nullptr;
    ggml_tensor* bn_w = nullptr;
    ggml_tensor* bn_b = nullptr;
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
    ggml_tensor* bn_scale = nullptr;
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* norm_ff2_b = nullptr;
    ggml_tensor* ff2_linear1_w = nullptr;
    ggml_tensor* ff2_linear1_b = nullptr;
    ggml_tensor* ff2_linear2_w = nullptr;
    ggml_tensor* ff2_linear2_b = nullptr;
    ggml_tensor* norm_out_w = nullptr;
    ggml_tensor* norm_out_b = nullptr;

    // The block builder's view: the fused pair as the batch norm, no
    // convolution layer norm.
    BlockView view() const;
};

struct EncBlockShape {
    int64_t d_model = 0;
    int64_t n_heads = 0;  // at least 1
    int64_t d_ff = 0;
    int64_t conv_kernel = 0;
};

// Binds the file tensors of block `index` ("enc.blocks.<index>.") in slot
// order: vectors F32, matrices of weights::matrix_types(), convolution
// kernels F32 or F16. 4 at the first missing or mistyped tensor (logged
// with `family`), else 0.
transcribe_status bind_enc_block(ggml_context* ctx, int index, const EncBlockShape& shape, EncBlockSlots& slots,
                                 const char* family);

// The relative positional table of T frames: 2T - 1 rows of d values, row r
// for position T - 1 - r, (sin, cos) pairs at frequency exp(-2k ln(10000) / d);
// `freq` keeps the d / 2 frequencies. All zero when d < 2.
void fill_rel_pos_table(int32_t T, int32_t d, std::vector<float>& out, std::vector<float>& freq);

}  // namespace transcribe::conformer
