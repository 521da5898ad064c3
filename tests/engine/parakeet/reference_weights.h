// A parakeet model's encoder weights read back as floats, in the records
// the plain loop references of engine/blocks/reference.h take, and the
// values of a tensor dump.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/blocks/reference.h"
#include "ggml-backend.h"
#include "models/parakeet/parakeet.h"
#include "support/gguf_writer.h"

namespace parakeet_test {

using block_ref::Vec;
using transcribe::parakeet::ParakeetBlock;
using transcribe::parakeet::ParakeetHParams;

// F32 values of a model tensor; empty for null.
struct Values {
    Vec v;
};
// A null tensor gives an empty record, which is how an optional weight that the model does not
// have is passed on. Only F32 fits, since the copy takes four bytes per element.
inline Values read(const ggml_tensor* t) {
    Values out;
    if (t == nullptr) return out;
    EXPECT_EQ(t->type, GGML_TYPE_F32) << ggml_get_name(t);
    out.v.resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.v.data(), 0, out.v.size() * sizeof(float));
    return out;
}

// Holds copies of the weights, not pointers to tensors, so a reference computation can go on using
// them without touching the model's buffers.
struct RefBlock {
    struct {
        int d, n_head, ff, kernel;
    } dims{};
    bool biases = false;
    Values ff1_norm_w, ff1_norm_b, ff1_w1, ff1_b1, ff1_w2, ff1_b2;
    Values att_norm_w, att_norm_b, q_w, q_b, k_w, k_b, v_w, v_b, o_w, o_b, pos_w, pos_bias_u, pos_bias_v;
    Values conv_norm_w, conv_norm_b, pw1_w, pw1_b, dw_w, dw_b, pw2_w, pw2_b, bn_scale, bn_shift, conv_ln_w, conv_ln_b;
    Values ff2_norm_w, ff2_norm_b, ff2_w1, ff2_b1, ff2_w2, ff2_b2, out_norm_w, out_norm_b;
    // Turns an empty record into the null pointer that stands for no bias. The result points into
    // the record passed in, so it is valid only as long as that record.
    const Vec* bias(const Values& p) const { return p.v.empty() ? nullptr : &p.v; }

    // Goes through the block's view, so the reference reads the same tensors as the graph builder,
    // including the fused batch norm pair.
    RefBlock(const ParakeetBlock& block, const ParakeetHParams& h)
        : RefBlock(block.view(), h.d_model, h.n_heads, h.d_ff, h.conv_kernel, h.use_bias) {}

    // Any family's block by its builder view.
    RefBlock(const transcribe::conformer::BlockView& w, int d, int n_head, int ff, int kernel, bool use_bias) {
        dims = {d, n_head, ff, kernel};
        biases = use_bias;
        // The view is read once and not kept. Entries that are null in it, such as biases of a
        // model without them, come out empty.
        ff1_norm_w = read(w.ff1_norm_w), ff1_norm_b = read(w.ff1_norm_b), ff1_w1 = read(w.ff1_w1);
        ff1_b1 = read(w.ff1_b1), ff1_w2 = read(w.ff1_w2), ff1_b2 = read(w.ff1_b2);
        att_norm_w = read(w.att_norm_w), att_norm_b = read(w.att_norm_b), q_w = read(w.q_w), q_b = read(w.q_b);
        k_w = read(w.k_w), k_b = read(w.k_b), v_w = read(w.v_w), v_b = read(w.v_b), o_w = read(w.o_w);
        o_b = read(w.o_b), pos_w = read(w.pos_w), pos_bias_u = read(w.pos_bias_u), pos_bias_v = read(w.pos_bias_v);
        conv_norm_w = read(w.conv_norm_w), conv_norm_b = read(w.conv_norm_b), pw1_w = read(w.pw1_w);
        pw1_b = read(w.pw1_b), dw_w = read(w.dw_w), dw_b = read(w.dw_b), pw2_w = read(w.pw2_w);
        pw2_b = read(w.pw2_b), bn_scale = read(w.bn_scale), bn_shift = read(w.bn_shift);
        conv_ln_w = read(w.conv_ln_w), conv_ln_b = read(w.conv_ln_b);
        ff2_norm_w = read(w.ff2_norm_w), ff2_norm_b = read(w.ff2_norm_b), ff2_w1 = read(w.ff2_w1);
        ff2_b1 = read(w.ff2_b1), ff2_w2 = read(w.ff2_w2), ff2_b2 = read(w.ff2_b2);
        out_norm_w = read(w.out_norm_w), out_norm_b = read(w.out_norm_b);
    }
};

// The same kind of copy for the pre-encoder's convolutions and its final linear layer.
struct RefPre {
    Values conv0_w, conv0_b, conv2_w, conv2_b, conv3_w, conv3_b, conv5_w, conv5_b, conv6_w, conv6_b, linear_w,
        linear_b;
    explicit RefPre(const transcribe::conformer::PreEncodeView& w)
        : conv0_w(read(w.conv0_w)), conv0_b(read(w.conv0_b)), conv2_w(read(w.conv2_w)), conv2_b(read(w.conv2_b)),
          conv3_w(read(w.conv3_w)), conv3_b(read(w.conv3_b)), conv5_w(read(w.conv5_w)), conv5_b(read(w.conv5_b)),
          conv6_w(read(w.conv6_w)), conv6_b(read(w.conv6_b)), linear_w(read(w.linear_w)),
          linear_b(read(w.linear_b)) {}
};

// The floats of <dir>/<name>.f32; empty (and a failure) when it is missing.
inline Vec read_dump(const std::string& dir, const std::string& name) {
    // Opened at its end, so that tellg() gives the size in bytes.
    std::ifstream in(dir + "/" + name + ".f32", std::ios::binary | std::ios::ate);
    EXPECT_TRUE(in.good()) << name;
    // Must come before the size is taken: tellg() returns -1 on a failed stream, which would
    // become a huge length.
    if (!in.good()) return {};
    // The division drops an incomplete last float: 1026 bytes give 256 values.
    Vec values(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    return values;
}

// Seeded weights with norm scales near one and larger values elsewhere, so
// that every stage of the encoder moves its output.
inline std::vector<float> lively_weights(const std::string& name, const std::vector<int64_t>& ne) {
    int64_t n = 1;
    for (int64_t dim : ne) n *= dim;
    // The seed comes from the name's length and the element count, so values do not depend on the
    // order of the calls. A 20-letter name with 256 elements gets seed 20 * 7 + 256 = 396.
    std::vector<float> v = test_support::random_values(size_t(n), uint32_t(name.size() * 7 + n), 0.3f);
    if (name.find(".norm_") != std::string::npos && name.ends_with(".weight")) {
        // Halves the spread around one: 0.2 becomes 1.1.
        for (float& x : v) x = 1.0f + 0.5f * x;
    }
    if (name.ends_with("running_var")) {
        // Moves the variance to around one, since its square root is taken later: -0.2 becomes
        // 0.8.
        for (float& x : v) x = 1.0f + x;
    }
    return v;
}

}  // namespace parakeet_test
