// Stateless ggml graph builders of conformer-style encoders: layer norm, the
// macaron feed-forward, convolution helpers, relative-position attention, the
// convolution module, the whole block with optional streaming caches, and the
// 8x pre-encode subsampling.
//
// Shapes are ggml order [ne0, ne1, ne2, ne3]. Encoder activations are
// [d_model, T, B]; the convolution helpers work time-major, [T, C, B]. Every
// builder only adds nodes to the caller's context and owns nothing.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "transcribe.h"

namespace transcribe::conformer {

// `flash_kv_type` value: F16 unless `k_w` is F32, in which case no cast.
constexpr int32_t kFlashKvAuto = 42;

// Weights of one block (d = d_model, H = heads, hd = d / H, f = feed-forward
// width, K = depthwise kernel). Biases and norm shifts may be null.
struct BlockView {
    ggml_tensor* ff1_norm_w = nullptr;  // [d]
    ggml_tensor* ff1_norm_b = nullptr;
    ggml_tensor* ff1_w1 = nullptr;  // [d, f]
    ggml_tensor* ff1_b1 = nullptr;  // [f]
    ggml_tensor* ff1_w2 = nullptr;  // [f, d]
    ggml_tensor* ff1_b2 = nullptr;  // [d]
    ggml_tensor* att_norm_w = nullptr;
    ggml_tensor* att_norm_b = nullptr;
    ggml_tensor* q_w = nullptr;  // [d, d]
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* o_w = nullptr;
    ggml_tensor* o_b = nullptr;
    ggml_tensor* pos_w = nullptr;       // [d, d], no bias
    ggml_tensor* pos_bias_u = nullptr;  // [hd, H], required
    ggml_tensor* pos_bias_v = nullptr;  // [hd, H], required
    ggml_tensor* conv_norm_w = nullptr;
    ggml_tensor* conv_norm_b = nullptr;
    ggml_tensor* pw1_w = nullptr;  // [1, d, 2d]
    ggml_tensor* pw1_b = nullptr;  // [2d]
    ggml_tensor* dw_w = nullptr;   // [K, 1, d]
    ggml_tensor* dw_b = nullptr;
    ggml_tensor* pw2_w = nullptr;  // [1, d, d]
    ggml_tensor* pw2_b = nullptr;
    ggml_tensor* bn_scale = nullptr;  // [d], required unless conv_norm is 1
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* conv_ln_w = nullptr;  // [d], used when conv_norm is 1
    ggml_tensor* conv_ln_b = nullptr;
    ggml_tensor* ff2_norm_w = nullptr;
    ggml_tensor* ff2_norm_b = nullptr;
    ggml_tensor* ff2_w1 = nullptr;
    ggml_tensor* ff2_b1 = nullptr;
    ggml_tensor* ff2_w2 = nullptr;
    ggml_tensor* ff2_b2 = nullptr;
    ggml_tensor* out_norm_w = nullptr;
    ggml_tensor* out_norm_b = nullptr;
};

// Per-block settings. Negative `att_left` / `att_right` mean unlimited;
// negative conv paddings mean symmetric (K - 1) / 2.
struct BlockParams {
    int32_t d_model = 0;
    int32_t n_head = 0;
    int32_t conv_kernel = 0;
    int32_t flash_kv_type = kFlashKvAuto;  // a ggml_type, or kFlashKvAuto
    uint8_t use_flash = 0;                 // fused attention when the attention is square
    uint8_t direct_pw = 0;                 // pointwise convolutions as plain matrix products
    uint8_t direct_dw = 0;                 // depthwise convolution through ggml_conv_2d_dw_direct
    int32_t att_left = -1;
    int32_t att_right = -1;
    int32_t att_style = 0;              // 1: chunked, `chunk_mask` added, no band
    ggml_tensor* chunk_mask = nullptr;  // additive [T_kv, T_q, ...]
    ggml_tensor* att_mask = nullptr;    // additive, always added when present
    int32_t conv_pad_left = -1;
    int32_t conv_pad_right = -1;
    ggml_tensor* conv_mask = nullptr;  // multiplicative [T, 1, B]
    int32_t conv_norm = 0;             // 1: layer norm; else the fused batch-norm
    ggml_tensor* x_cache = nullptr;    // [d, L] normalised frames of earlier chunks
    ggml_tensor* x_cache_out = nullptr;
    ggml_tensor* conv_cache = nullptr;  // [P, d] depthwise left context
    ggml_tensor* conv_cache_out = nullptr;
    ggml_tensor* k_cache = nullptr;  // [d, L] projected keys
    ggml_tensor* v_cache = nullptr;  // [d, L] projected values
    ggml_tensor* k_cache_out = nullptr;
    ggml_tensor* v_cache_out = nullptr;
    ggml_tensor* pos_proj = nullptr;     // [hd, n_pos, H, 1] contiguous, replaces pos_w . positions
    ggml_cgraph* cache_graph = nullptr;  // receives every cache-update copy
};

// Convolution forms, chosen once per graph by the family.
struct ConvPolicy {
    uint8_t direct_pw = 0;
    uint8_t direct_dw = 0;
    uint8_t direct_dw_pre = 0;  // depthwise convolutions of the pre-encode
    uint8_t causal_pre = 0;     // causal padding in the pre-encode
};

// Pre-encode weights; biases may be null.
struct PreEncodeView {
    ggml_tensor* conv0_w = nullptr;  // [KW, KH, 1, C]
    ggml_tensor* conv0_b = nullptr;  // [C]
    ggml_tensor* conv2_w = nullptr;  // depthwise [KW, KH, 1, C]
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv3_w = nullptr;  // pointwise [1, 1, C, C]
    ggml_tensor* conv3_b = nullptr;
    ggml_tensor* conv5_w = nullptr;  // depthwise
    ggml_tensor* conv5_b = nullptr;
    ggml_tensor* conv6_w = nullptr;  // pointwise
    ggml_tensor* conv6_b = nullptr;
    ggml_tensor* linear_w = nullptr;  // [F'.C, d]
    ggml_tensor* linear_b = nullptr;  // [d]
};

// The valid-frame mask inputs build_pre_encode creates ([1, T_i, 1, B] F32);
// the caller fills them after allocation (1 valid, 0 padded).
struct PreEncodeValidMasks {
    ggml_tensor* s1 = nullptr;
    ggml_tensor* s2 = nullptr;
    ggml_tensor* s3 = nullptr;
};

// Called at each tap of build_conformer_block with its tag.
struct BlockObserver {
    void (*fn)(void* user, const char* tag, ggml_tensor* tensor) = nullptr;
    void* user = nullptr;
};

// The tensor, named when it is not null.
ggml_tensor* named(ggml_tensor* tensor, const char* name);

// ggml_norm over ne0 (epsilon 1e-5), times w, plus b when not null.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

// x + 0.5 * (w2 . SiLU(w1 . LayerNorm(x) + b1) + b2); null biases are skipped.
ggml_tensor* macaron_ff_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                 ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2);

// x [T, C, B] * scale + shift, per channel.
ggml_tensor* fused_batch_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);

// kernel [K, IC, OC], x [L, IC, N] -> [L', OC, N] through im2col.
ggml_tensor* conv_1d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding, int dilation);

// Depthwise: kernel [K, 1, C], x [L, C, N] -> [L', C, N]; im2col for one
// sequence, the direct operation otherwise.
ggml_tensor* conv_1d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                            int dilation);

// Depthwise 2-D through im2col: kernel [KW, KH, 1, C], x [W, H, C, N] -> [W', H', C, N].
ggml_tensor* conv_2d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride0, int stride1,
                            int padding0, int padding1, int dilation0, int dilation1);

// True when on_variable is set; else default_value unless off_variable is set.
bool resolve_conv_direct(const char* on_variable, const char* off_variable, bool default_value);

// Pointwise convolutions as plain products: on unless switched off or the
// backend's name contains "Vulkan" (null counts as not).
bool detect_direct_pw(const char* backend_name);

// Transformer-XL shift of positional scores [W, T_q, H, B].
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* scores);

// Relative-position multi-head self-attention -> [d, T_q, B]. Key/value cache
// mode when k_full and v_full are given; queries from x_q when given and
// distinct from x. Null when a rectangular table's length is not
// T_q + T_kv - 1 (message on standard error) or when other shapes do not fit
// (error log).
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const BlockView& view,
                          const BlockParams& params, ggml_tensor* x_q = nullptr, ggml_tensor* k_full = nullptr,
                          ggml_tensor* v_full = nullptr);

// Plain softmax attention of heads-major q [hd, T_q, H, B] over k, v
// [hd, T_kv, H, B], scale 1/sqrt(hd) -> [hd * H, T_q, B]. Fused when `flash`
// (pad_mask ignored); otherwise the additive pad_mask ([T_kv, 1, 1, B], may
// be null) is added to the scores before the softmax.
ggml_tensor* attend_heads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* pad_mask,
                          bool flash);

// Convolution module of a normalised x [d, T, B] -> [d, T', B]; null when the
// inputs or caches do not fit.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params);

// One block: x [d, T, B], positions [d, n_pos] (unused when pos_proj is given)
// -> [d, T, B]; null when the attention or the convolution cannot be built.
ggml_tensor* build_conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const BlockView& view,
                                   const BlockParams& params, const BlockObserver* observer = nullptr);

// 8x subsampling: mel [T, n_mels, 1, B] -> [d, T', B]. Stage names are
// "<prefix>.<stage>" when a prefix is given; masks are created when `masks`
// is given. Null on a flattened-width mismatch with linear_w.
ggml_tensor* build_pre_encode(ggml_context* ctx, const PreEncodeView& view, ggml_tensor* mel, const ConvPolicy& policy,
                              const char* name_prefix = nullptr, const char* family = nullptr,
                              PreEncodeValidMasks* masks = nullptr);

// Output length of one convolution axis (ggml's rule).
int64_t conv_out_len(int64_t length, int64_t kernel, int stride, int padding, int dilation);

// Load-time checks, so that a malformed model gives status 4 with an error
// log ("<family> encoder: ...") instead of a ggml assertion while building.
// Settings and the weights of a whole block.
transcribe_status check_block(const BlockView& view, const BlockParams& params, const char* family);
// Only what conv_module reads (families that use the module alone).
transcribe_status check_conv_module(const BlockView& view, const BlockParams& params, const char* family);
// Pre-encode kernels for n_mels input bins and model width d_model, with
// the padding that `causal` selects.
transcribe_status check_pre_encode(const PreEncodeView& view, int64_t n_mels, int64_t d_model, bool causal,
                                   const char* family);

}  // namespace transcribe::conformer
