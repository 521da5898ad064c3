// Block-local self-attention with learned relative-position embeddings, as
// the conformer encoders of both granite speech families use it: frames are
// cut into blocks of `block` frames and each frame attends only to the frames
// of its own block, with a table row per in-block distance added to the
// scores. The two host routines prepare the attention's constant inputs once
// per run.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace transcribe::granite_conformer {

// One encoder layer's attention weights; the two biases may be null.
struct ShawAttnWeights {
    ggml_tensor* norm_w = nullptr;   // [hidden]
    ggml_tensor* norm_b = nullptr;   // [hidden]
    ggml_tensor* q_w = nullptr;      // [hidden, H * D]
    ggml_tensor* kv_w = nullptr;     // [hidden, 2 * H * D]: key rows, then value rows
    ggml_tensor* rel_emb = nullptr;  // [D, 2 * max_pos_emb + 1], row max_pos_emb + i - j
    ggml_tensor* out_w = nullptr;    // [H * D, hidden]
    ggml_tensor* out_b = nullptr;    // [hidden]
};

// Attention of x [hidden, T_enc, B] within blocks -> [hidden, T_enc, B],
// before the residual. zero_pad [hidden, n_blocks * block - T_enc] (F32
// zeros) is required when T_enc is not a multiple of the block; dists holds
// block^2 I32 table rows, mask n_blocks additive block x block slices. Null
// after an error log when frames need filling and no zero pad is given.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* dists,
                             ggml_tensor* mask, const ShawAttnWeights& w, int n_heads, int head_dim, int block,
                             int n_blocks, int T_enc, float eps);

}  // namespace transcribe::granite_conformer

namespace transcribe::granite {

// Entry i * block + j: max_pos_emb + i - j (query i, key j); empty for block 0.
std::vector<int32_t> precompute_attention_dists(int block, int max_pos_emb);

// block x block zeros; for 0 < last_len < block every row gets -inf in
// columns last_len .. block - 1 (no query attends to a padded key).
std::vector<float> precompute_last_block_mask(int block, int last_len);

}  // namespace transcribe::granite
