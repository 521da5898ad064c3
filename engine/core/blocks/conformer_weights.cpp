/*
 * Connects one encoder block's named file tensors to the graph builder and computes the relative
 * position table. bind_enc_block hands bind_tensors the address of each slot it is to fill, and
 * view() later copies the slots into the BlockView that the builder reads. Between the two,
 * bn_scale and bn_shift have to be set from the four bound batch-norm vectors, because binding
 * does not list them and the view carries only that fused pair. fill_rel_pos_table depends on
 * neither and works on plain host vectors.
 */
#include "core/blocks/conformer_weights.h"

#include <cmath>
#include <string>

#include "core/weights.h"

namespace transcribe::conformer {

// Copies pointers, not tensor data, so the view is a snapshot: a slot that is null or replaced
// later is not followed. Take it after binding and after the batch norm has been fused.
BlockView EncBlockSlots::view() const {
    BlockView v;
    v.ff1_norm_w = norm_ff1_w;
    v.ff1_norm_b = norm_ff1_b;
    v.ff1_w1 = ff1_linear1_w;
    v.ff1_b1 = ff1_linear1_b;
    v.ff1_w2 = ff1_linear2_w;
    v.ff1_b2 = ff1_linear2_b;
    v.att_norm_w = norm_attn_w;
    v.att_norm_b = norm_attn_b;
    v.q_w = linear_q_w;
    v.q_b = linear_q_b;
    v.k_w = linear_k_w;
    v.k_b = linear_k_b;
    v.v_w = linear_v_w;
    v.v_b = linear_v_b;
    v.o_w = linear_out_w;
    v.o_b = linear_out_b;
    v.pos_w = linear_pos_w;
    v.pos_bias_u = pos_bias_u;
    v.pos_bias_v = pos_bias_v;
    v.conv_norm_w = norm_conv_w;
    v.conv_norm_b = norm_conv_b;
    v.pw1_w = pw1_w;
    v.pw1_b = pw1_b;
    v.dw_w = dw_w;
    v.dw_b = dw_b;
    v.pw2_w = pw2_w;
    v.pw2_b = pw2_b;
    // These two stay null until the load step makes them. Their sources bn_w, bn_b, bn_mean and
    // bn_var are left out of the view.
    v.bn_scale = bn_scale;
    v.bn_shift = bn_shift;
    v.ff2_norm_w = norm_ff2_w;
    v.ff2_norm_b = norm_ff2_b;
    v.ff2_w1 = ff2_linear1_w;
    v.ff2_b1 = ff2_linear1_b;
    v.ff2_w2 = ff2_linear2_w;
    v.ff2_b2 = ff2_linear2_b;
    v.out_norm_w = norm_out_w;
    v.out_norm_b = norm_out_b;
    return v;
}

// Builds one row per file tensor: slot address, full name, accepted types and expected dims. For
// index 3 the first name is "enc.blocks.3.norm_ff1.weight". A new weight needs a slot, a row here
// and, if the builder reads it, a line in view().
transcribe_status bind_enc_block(ggml_context* ctx, int index, const EncBlockShape& shape, EncBlockSlots& b,
                                 const char* family) {
    // The rows hold the addresses of these lists, so the lists must live at least until
    // bind_tensors returns; static also builds them only once.
    static const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    static const std::vector<ggml_type> conv = {GGML_TYPE_F32, GGML_TYPE_F16};
    const std::vector<ggml_type>& mat = weights::matrix_types();
    const std::string p = "enc.blocks." + std::to_string(index) + ".";
    // A head count below 1 is taken as 1 so that the division is defined. With d = 512 and h = 8,
    // hd is 64 and each positional bias is {64, 8}. The division truncates, so hd * h equals d
    // only when d is a multiple of h.
    const int64_t d = shape.d_model, f = shape.d_ff, h = shape.n_heads > 0 ? shape.n_heads : 1, hd = d / h;
    // Dims are in ggml order, the fastest-varying first, so a {d, f} matrix maps d inputs to f
    // outputs and its bias has f entries. pointwise1 gives 2 * d channels, which a Conformer's
    // gated linear unit halves again, while the depthwise kernel has one input channel for each of
    // its d outputs.
    return weights::bind_tensors(ctx,
                                 {
                                     {&b.norm_ff1_w, p + "norm_ff1.weight", &f32, {d}},
                                     {&b.norm_ff1_b, p + "norm_ff1.bias", &f32, {d}},
                                     {&b.ff1_linear1_w, p + "ff1.linear1.weight", &mat, {d, f}},
                                     {&b.ff1_linear1_b, p + "ff1.linear1.bias", &f32, {f}},
                                     {&b.ff1_linear2_w, p + "ff1.linear2.weight", &mat, {f, d}},
                                     {&b.ff1_linear2_b, p + "ff1.linear2.bias", &f32, {d}},
                                     {&b.norm_attn_w, p + "norm_attn.weight", &f32, {d}},
                                     {&b.norm_attn_b, p + "norm_attn.bias", &f32, {d}},
                                     {&b.linear_q_w, p + "attn.linear_q.weight", &mat, {d, d}},
                                     {&b.linear_q_b, p + "attn.linear_q.bias", &f32, {d}},
                                     {&b.linear_k_w, p + "attn.linear_k.weight", &mat, {d, d}},
                                     {&b.linear_k_b, p + "attn.linear_k.bias", &f32, {d}},
                                     {&b.linear_v_w, p + "attn.linear_v.weight", &mat, {d, d}},
                                     {&b.linear_v_b, p + "attn.linear_v.bias", &f32, {d}},
                                     {&b.linear_out_w, p + "attn.linear_out.weight", &mat, {d, d}},
                                     {&b.linear_out_b, p + "attn.linear_out.bias", &f32, {d}},
                                     {&b.linear_pos_w, p + "attn.linear_pos.weight", &mat, {d, d}},
                                     {&b.pos_bias_u, p + "attn.pos_bias_u", &f32, {hd, h}},
                                     {&b.pos_bias_v, p + "attn.pos_bias_v", &f32, {hd, h}},
                                     {&b.norm_conv_w, p + "norm_conv.weight", &f32, {d}},
                                     {&b.norm_conv_b, p + "norm_conv.bias", &f32, {d}},
                                     {&b.pw1_w, p + "conv.pointwise1.weight", &conv, {1, d, 2 * d}},
                                     {&b.pw1_b, p + "conv.pointwise1.bias", &f32, {2 * d}},
                                     {&b.dw_w, p + "conv.depthwise.weight", &conv, {shape.conv_kernel, 1, d}},
                                     {&b.dw_b, p + "conv.depthwise.bias", &f32, {d}},
                                     {&b.pw2_w, p + "conv.pointwise2.weight", &conv, {1, d, d}},
                                     {&b.pw2_b, p + "conv.pointwise2.bias", &f32, {d}},
                                     {&b.bn_w, p + "conv.bn.weight", &f32, {d}},
                                     {&b.bn_b, p + "conv.bn.bias", &f32, {d}},
                                     {&b.bn_mean, p + "conv.bn.running_mean", &f32, {d}},
                                     {&b.bn_var, p + "conv.bn.running_var", &f32, {d}},
                                     {&b.norm_ff2_w, p + "norm_ff2.weight", &f32, {d}},
                                     {&b.norm_ff2_b, p + "norm_ff2.bias", &f32, {d}},
                                     {&b.ff2_linear1_w, p + "ff2.linear1.weight", &mat, {d, f}},
                                     {&b.ff2_linear1_b, p + "ff2.linear1.bias", &f32, {f}},
                                     {&b.ff2_linear2_w, p + "ff2.linear2.weight", &mat, {f, d}},
                                     {&b.ff2_linear2_b, p + "ff2.linear2.bias", &f32, {d}},
                                     {&b.norm_out_w, p + "norm_out.weight", &f32, {d}},
                                     {&b.norm_out_b, p + "norm_out.bias", &f32, {d}},
                                 },
                                 family);
}

// Both vectors are resized and their old contents dropped. For T = 3 the five rows stand for
// positions 2, 1, 0, -1, -2, so the middle row T - 1 is position 0 and holds sin 0 = 0 and cos 0 =
// 1 in each pair.
void fill_rel_pos_table(int32_t T, int32_t d, std::vector<float>& out, std::vector<float>& freq) {
    const int32_t rows = T > 0 ? 2 * T - 1 : 0;
    const int32_t width = d > 0 ? d : 0;
    // Zero filling matters for an odd d: with d = 5 only two pairs are written, columns 0 to 3,
    // and column 4 keeps its 0.
    out.assign(size_t(rows) * size_t(width), 0.0f);
    freq.assign(size_t(width / 2), 0.0f);
    // Leaves before the division by width. With d = 1 the table is one column of zeros and freq is
    // empty.
    if (width < 2) return;
    const float k = -9.2103405f / float(width);  // -ln(10000) / d
    // The frequencies do not depend on the row, so they are computed once. For d = 4 they are
    // exp(0) = 1 and exp(-4.605) = 0.01.
    for (int32_t i = 0; i < width / 2; ++i) freq[size_t(i)] = std::exp(float(2 * i) * k);
    for (int32_t r = 0; r < rows; ++r) {
        const float p = float(T - 1 - r);
        // Widened before multiplying, so the row offset is not limited to 32 bits.
        float* row = out.data() + size_t(r) * size_t(width);
        for (int32_t i = 0; i < width / 2; ++i) {
            row[2 * i] = std::sin(p * freq[size_t(i)]);
            row[2 * i + 1] = std::cos(p * freq[size_t(i)]);
        }
    }
}

}  // namespace transcribe::conformer
