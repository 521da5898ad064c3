// Stateless graph builders of the SAN-M encoder: self-attention with an FSMN
// memory branch on its value path, layer norm, the feed-forward network, the
// two block kinds, and the host-side sinusoidal position table.
//
// Activations are [features, T, B] F32 (ggml order, ne0 innermost). The
// builders only add nodes to the caller's context and own nothing. The
// element-wise work between the products (biases, the memory, residuals,
// layer norms, ReLU) runs in custom ops of one pass per row each.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "transcribe.h"

// Builds a function for AVX-512, for AVX2 with FMA and for the baseline;
// the dynamic loader picks the one the CPU runs.
#if defined(__x86_64__) && defined(__GNUC__)
#define SANM_ROW_KERNEL __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define SANM_ROW_KERNEL
#endif

namespace transcribe::sanm {

// Weights of one block (d_in = the block's input width).
struct SanmBlockView {
    ggml_tensor* norm_attn_w = nullptr;  // [d_in] F32
    ggml_tensor* norm_attn_b = nullptr;  // [d_in] F32, may be null
    ggml_tensor* qkv_w = nullptr;        // [d_in, 3 n_feat]
    ggml_tensor* qkv_b = nullptr;        // [3 n_feat]
    ggml_tensor* out_w = nullptr;        // [n_feat, n_feat]
    ggml_tensor* out_b = nullptr;        // [n_feat]
    ggml_tensor* fsmn_w = nullptr;       // [kernel_size, 1, n_feat] F32 or F16
    ggml_tensor* norm_ffn_w = nullptr;   // [n_feat]
    ggml_tensor* norm_ffn_b = nullptr;   // [n_feat], may be null
    ggml_tensor* fc1_w = nullptr;        // [n_feat, d_ff]
    ggml_tensor* fc1_b = nullptr;        // [d_ff]
    ggml_tensor* fc2_w = nullptr;        // [d_ff, n_feat]
    ggml_tensor* fc2_b = nullptr;        // [n_feat]
};

// Settings shared by all blocks of one encoder graph.
struct SanmBlockParams {
    int32_t n_head = 0;
    int32_t n_feat = 0;
    int32_t kernel_size = 0;           // odd
    ggml_tensor* attn_mask = nullptr;  // additive key mask [T, 1, 1, B]
    ggml_tensor* fsmn_mask = nullptr;  // multiplicative frame mask [1, T, B]
    bool use_flash = false;            // fused attention when attn_mask is null
};

// Layer norm over ne0 (epsilon 1e-12), times w, plus b when not null: one
// op per row (rows of x contiguous).
ggml_tensor* sv_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

// FSMN memory of the value path v [n_feat, T, B]: a symmetric depthwise
// correlation over time of the masked v, plus the unmasked v.
ggml_tensor* fsmn_branch(ggml_context* ctx, ggml_tensor* v, ggml_tensor* w, int kernel_size, ggml_tensor* mask);

// Self-attention of a normalised x [d_in, T, B] -> [n_feat, T, B].
ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                            const SanmBlockParams& params);

// relu(fc1) then fc2: [n_feat, T, B] -> [n_feat, T, B].
ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view);

// A block's output and, when asked, its layer norm by the next weights.
struct SanmBlockOut {
    ggml_tensor* out = nullptr;       // [n_feat, T, B]
    ggml_tensor* out_norm = nullptr;  // sv_layer_norm(out, next_norm_w, next_norm_b), or null
};

// One pre-norm block, with the attention residual when `residual` (input
// width n_feat). x_norm, when not null, is sv_layer_norm(x, norm_attn_w,
// norm_attn_b) already built (a previous block's out_norm); next_norm_w
// (next_norm_b may be null) asks for out_norm, computed in the same pass as
// the block's last sum.
SanmBlockOut sanm_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* x_norm, const SanmBlockView& view,
                        const SanmBlockParams& params, bool residual, ggml_tensor* next_norm_w,
                        ggml_tensor* next_norm_b);

// Pre-norm block whose input width equals n_feat.
ggml_tensor* sanm_block_residual(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                 const SanmBlockParams& params);

// Pre-norm block without the attention residual (input width may differ).
ggml_tensor* sanm_block_projection(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                   const SanmBlockParams& params);

// Fills out with an n x d table, row r for position r + 1: sin in columns
// 0 .. d/2 - 1, cos in d/2 .. 2(d/2) - 1; all zeros when d < 4.
void build_sinusoidal_pe(std::vector<float>& out, int d, int n);

// Load-time check of the settings (heads dividing n_feat, odd positive
// kernel) and of every weight shape for input width d_in; logs
// "<family> encoder: ..." and returns 4 at the first failure.
transcribe_status check_block(const SanmBlockView& view, const SanmBlockParams& params, int64_t d_in,
                              const char* family);

}  // namespace transcribe::sanm
