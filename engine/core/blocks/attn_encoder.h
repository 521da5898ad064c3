// The pre-LN transformer encoder layer shared by the audio encoders of the
// attention encoder-decoder and audio-LLM families:
// x = x + Out(Attn(LN_attn(x))); x = x + fc2(act(fc1(LN_ffn(x)))).
//
// Shapes are ggml order. x is [d, T] (or [d, T, B]: B sequences, with
// masks [T_kv, T_q, 1, B]); H heads of width hd = d / H. Layer
// norms use epsilon 1e-5; every bias may be null. The builder assumes the
// weights' shapes were checked at load and only adds nodes to the caller's
// context.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe::attn_encoder {

struct LayerView {
    ggml_tensor* norm_attn_w = nullptr;  // [d]
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* q_w = nullptr;  // [d, d]
    ggml_tensor* q_b = nullptr;  // [d]
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;  // [d]
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;  // [d, f]
    ggml_tensor* fc1_b = nullptr;  // [f]
    ggml_tensor* fc2_w = nullptr;  // [f, d]
    ggml_tensor* fc2_b = nullptr;  // [d]
};

enum class Activation : uint8_t {
    gelu_erf,
    gelu,  // tanh approximation
    silu,
};

struct LayerParams {
    int32_t n_heads = 0;
    bool flash = true;  // ggml_flash_attn_ext, else explicit scores and softmax
    Activation activation = Activation::gelu_erf;
};

// Attention of q [d, T_q] over k, v [d, T_kv] (projected already), H heads,
// scale 1/sqrt(hd); `mask` F16 [T_kv, T_q] or null -> [d, T_q].
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                       ggml_tensor* mask, bool flash);

// One layer over x [d, T]; `mask` as for attention.
ggml_tensor* build_layer(ggml_context* ctx, ggml_tensor* x, const LayerView& view, const LayerParams& params,
                         ggml_tensor* mask = nullptr);

}  // namespace transcribe::attn_encoder
