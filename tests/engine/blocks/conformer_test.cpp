// Conformer blocks against plain loop references on tiny random weights, and
// the equivalences between their forms (flash / explicit, direct / im2col,
// cached / uncached). Tolerances: 1e-4 relative for F32 graphs against the
// references, 5e-3 where F16 rounding (flash masks, F16 kernels) enters.
#include "core/blocks/conformer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/blocks/graph_harness.h"
#include "engine/blocks/reference.h"
#include "support/log_capture.h"

namespace {

using block_ref::Vec;
using block_test::expect_close;
using block_test::Graph;
using block_test::Param;
namespace cf = transcribe::conformer;

using block_test::kF16Tol;
using block_test::kTol;

// Width 16 over 2 heads gives a head width of 8. d has to stay a multiple of n_head, because
// make_block derives the head width by integer division, and kernel has to stay odd for symmetric
// padding to keep the frame count: 5 taps take 2 frames on each side.
struct Dims {
    int d = 16;
    int n_head = 2;
    int ff = 32;
    int kernel = 5;
};

// One set of weights seen from two sides: the graphs read the tensors (Param::t) through view(),
// and the loop references read the plain values (Param::v) directly or through bias(). A weight
// added here needs an entry in make_block and in view(), or the two sides stop describing the same
// block.
struct BlockWeights {
    Dims dims;
    Param ff1_norm_w, ff1_norm_b, ff1_w1, ff1_b1, ff1_w2, ff1_b2;
    Param att_norm_w, att_norm_b, q_w, q_b, k_w, k_b, v_w, v_b, o_w, o_b, pos_w, pos_bias_u, pos_bias_v;
    Param conv_norm_w, conv_norm_b, pw1_w, pw1_b, dw_w, dw_b, pw2_w, pw2_b, bn_scale, bn_shift, conv_ln_w, conv_ln_b;
    Param ff2_norm_w, ff2_norm_b, ff2_w1, ff2_b1, ff2_w2, ff2_b2, out_norm_w, out_norm_b;
    // Switches the optional biases off for both sides at once, since view() and bias() both
    // consult it. It may be changed after make_block, but before view() is called, because the
    // view copies the pointers.
    bool biases = true;

    // Builds the pointer set the block builders take. With biases off, each tensor passed through
    // b() becomes null, while pos_bias_u, pos_bias_v and bn_shift stay set: they are required
    // parts of the attention and of the batch norm, not optional biases. The view holds bare
    // tensor pointers, so it is usable only while the Graph that made them lives.
    cf::BlockView view() const {
        auto b = [&](const Param& p) { return biases ? p.t : nullptr; };
        cf::BlockView v;
        v.ff1_norm_w = ff1_norm_w.t, v.ff1_norm_b = b(ff1_norm_b), v.ff1_w1 = ff1_w1.t, v.ff1_b1 = b(ff1_b1);
        v.ff1_w2 = ff1_w2.t, v.ff1_b2 = b(ff1_b2), v.att_norm_w = att_norm_w.t, v.att_norm_b = b(att_norm_b);
        v.q_w = q_w.t, v.q_b = b(q_b), v.k_w = k_w.t, v.k_b = b(k_b), v.v_w = v_w.t, v.v_b = b(v_b);
        v.o_w = o_w.t, v.o_b = b(o_b), v.pos_w = pos_w.t, v.pos_bias_u = pos_bias_u.t, v.pos_bias_v = pos_bias_v.t;
        v.conv_norm_w = conv_norm_w.t, v.conv_norm_b = b(conv_norm_b), v.pw1_w = pw1_w.t, v.pw1_b = b(pw1_b);
        v.dw_w = dw_w.t, v.dw_b = b(dw_b), v.pw2_w = pw2_w.t, v.pw2_b = b(pw2_b);
        v.bn_scale = bn_scale.t, v.bn_shift = bn_shift.t, v.conv_ln_w = conv_ln_w.t, v.conv_ln_b = b(conv_ln_b);
        v.ff2_norm_w = ff2_norm_w.t, v.ff2_norm_b = b(ff2_norm_b), v.ff2_w1 = ff2_w1.t, v.ff2_b1 = b(ff2_b1);
        v.ff2_w2 = ff2_w2.t, v.ff2_b2 = b(ff2_b2), v.out_norm_w = out_norm_w.t, v.out_norm_b = b(out_norm_b);
        return v;
    }
    // The reference-side counterpart of the b() lambda in view(): null means that no bias is
    // added. The pointer refers into this object, so the BlockWeights must outlive its use.
    const Vec* bias(const Param& p) const { return biases ? &p.v : nullptr; }
};

// `mat` is the type of the projection and convolution weights.
BlockWeights make_block(Graph& g, uint32_t seed, Dims dims = {}, ggml_type mat = GGML_TYPE_F32) {
    const int d = dims.d, f = dims.ff, hd = d / dims.n_head;
    uint32_t s = seed;
    BlockWeights w;
    w.dims = dims;
    // The comma operator evaluates left to right, so the weight takes seed s and its bias s + 1.
    // Inside a single call's argument list that order would not be guaranteed.
    w.ff1_norm_w = g.near_one(d, s++), w.ff1_norm_b = g.random({d}, s++, 0.1f);
    // Only the matrices and convolution kernels take the type `mat`. Norms, biases and position
    // biases keep the harness default, so an F16 case changes the weights of the products alone.
    w.ff1_w1 = g.random({d, f}, s++, 0.3f, mat), w.ff1_b1 = g.random({f}, s++, 0.1f);
    w.ff1_w2 = g.random({f, d}, s++, 0.3f, mat), w.ff1_b2 = g.random({d}, s++, 0.1f);
    w.att_norm_w = g.near_one(d, s++), w.att_norm_b = g.random({d}, s++, 0.1f);
    w.q_w = g.random({d, d}, s++, 0.3f, mat), w.q_b = g.random({d}, s++, 0.1f);
    w.k_w = g.random({d, d}, s++, 0.3f, mat), w.k_b = g.random({d}, s++, 0.1f);
    w.v_w = g.random({d, d}, s++, 0.3f, mat), w.v_b = g.random({d}, s++, 0.1f);
    w.o_w = g.random({d, d}, s++, 0.3f, mat), w.o_b = g.random({d}, s++, 0.1f);
    w.pos_w = g.random({d, d}, s++, 0.3f, mat);
    // One bias vector of head width for each head, [8, 2] with the default dims, and not one
    // vector of the full width.
    w.pos_bias_u = g.random({hd, dims.n_head}, s++, 0.2f), w.pos_bias_v = g.random({hd, dims.n_head}, s++, 0.2f);
    w.conv_norm_w = g.near_one(d, s++), w.conv_norm_b = g.random({d}, s++, 0.1f);
    // The first pointwise convolution doubles the channels, 16 to 32, because the gated linear
    // unit after it uses one half as values and the other half as gates and so returns to 16.
    w.pw1_w = g.random({1, d, 2 * d}, s++, 0.3f, mat), w.pw1_b = g.random({2 * d}, s++, 0.1f);
    // The depthwise kernel has a single input channel per group: [5, 1, 16] is 16 independent
    // filters of 5 taps.
    w.dw_w = g.random({dims.kernel, 1, d}, s++, 0.4f, mat), w.dw_b = g.random({d}, s++, 0.1f);
    w.pw2_w = g.random({1, d, d}, s++, 0.3f, mat), w.pw2_b = g.random({d}, s++, 0.1f);
    // Both conv norm variants are always created, the scale and shift of the batch norm here and
    // the layer norm weights below. A test can then pick either through conv_norm without building
    // another block.
    w.bn_scale = g.near_one(d, s++), w.bn_shift = g.random({d}, s++, 0.1f);
    w.conv_ln_w = g.near_one(d, s++), w.conv_ln_b = g.random({d}, s++, 0.1f);
    w.ff2_norm_w = g.near_one(d, s++), w.ff2_norm_b = g.random({d}, s++, 0.1f);
    w.ff2_w1 = g.random({d, f}, s++, 0.3f, mat), w.ff2_b1 = g.random({f}, s++, 0.1f);
    w.ff2_w2 = g.random({f, d}, s++, 0.3f, mat), w.ff2_b2 = g.random({d}, s++, 0.1f);
    w.out_norm_w = g.near_one(d, s++), w.out_norm_b = g.random({d}, s++, 0.1f);
    return w;
}

// Sets only what follows from the dimensions and leaves the other settings at the defaults of
// BlockParams. A test that needs a mask, a cache, padding or a certain form sets it on the
// returned copy.
cf::BlockParams block_params(const Dims& dims) {
    cf::BlockParams p;
    p.d_model = dims.d;
    p.n_head = dims.n_head;
    p.conv_kernel = dims.kernel;
    return p;
}

using block_ref::ref_attention;
using block_ref::ref_block;
using block_ref::ref_conv_module;
using block_ref::ref_ff;
using block_ref::RefConv;
using block_ref::RefPositions;

// Sequence b of a flat [d, T, B] buffer.
Vec sequence(const Vec& x, int d, int frames, int b) {
    return block_ref::frames_of(x, d, b * frames, frames);
}

// ---- layer norm and feed-forward ----

TEST(ConformerBlocks, LayerNormAndMacaronMatchReference) {
    for (bool biases : {true, false}) {
        SCOPED_TRACE(biases ? "with biases" : "null biases");
        Graph g;
        BlockWeights w = make_block(g, 10);
        w.biases = biases;
        const cf::BlockView v = w.view();
        // Six frames in two sequences. Both operations treat each frame by itself, so the
        // references below can take the buffer as 12 frames in a row, without a batch loop.
        const Param x = g.random({16, 6, 2}, 3, 1.0f);
        ggml_tensor* ln = cf::layer_norm(g.ctx(), x.t, v.att_norm_w, v.att_norm_b);
        ggml_tensor* ff =
            cf::macaron_ff_residual(g.ctx(), x.t, v.ff1_norm_w, v.ff1_norm_b, v.ff1_w1, v.ff1_b1, v.ff1_w2, v.ff1_b2);
        // The feed-forward does not depend on this norm, so it has to be added to the graph by
        // hand. Without this line g.run(ff) would not compute it, and reading it afterwards would
        // give no result.
        ggml_build_forward_expand(g.graph(), ln);
        const Vec got_ff = g.run(ff);
        expect_close(Graph::read(ln), block_ref::layer_norm(x.v, w.att_norm_w.v, w.bias(w.att_norm_b), 16, 12, 1e-5),
                     kTol, "norm");
        // The last argument selects the first feed-forward's weights, matching the ff1 tensors
        // passed to the builder above.
        expect_close(got_ff, ref_ff(w, x.v, 12, false), kTol, "ff");
    }
}

// ---- convolution helpers ----

// Plain correlation of x [L, IC, N] with kernel [K, IC, OC].
Vec ref_conv1d(const Vec& kernel, const Vec& x, int k, int in_ch, int out_ch, int len, int n, int stride, int pad,
               int dil) {
    // The usual output length, with the division rounding down. For k = 3, len = 9, stride = 2,
    // pad = 1, dil = 1 it is (9 + 2 - 2 - 1) / 2 + 1 = 5.
    const int out_len = (len + 2 * pad - dil * (k - 1) - 1) / stride + 1;
    Vec y((size_t)out_len * out_ch * n, 0.0f);
    for (int b = 0; b < n; ++b)
        for (int o = 0; o < out_ch; ++o)
            for (int t = 0; t < out_len; ++t) {
                // The sum is kept in double and rounded once at the end, so the reference adds
                // hardly any error of its own to the comparison.
                double acc = 0;
                for (int i = 0; i < in_ch; ++i)
                    for (int j = 0; j < k; ++j) {
                        // Tap j of output t reads this input frame. Subtracting pad places the
                        // first output's first tap before the start of the signal: with pad = 1, t
                        // = 0 and j = 0 it is frame -1.
                        const int src = t * stride + j * dil - pad;
                        // Skipping frames outside the input is the same as padding with zeros.
                        if (src < 0 || src >= len) continue;
                        // The first dimension varies fastest in ggml, so kernel [K, IC, OC] is
                        // indexed as (o * IC + i) * K + j and x [L, IC, N] as (b * IC + i) * L +
                        // src.
                        acc += (double)kernel[((size_t)o * in_ch + i) * k + j] * x[((size_t)b * in_ch + i) * len + src];
                    }
                y[((size_t)b * out_ch + o) * out_len + t] = (float)acc;
            }
    return y;
}

TEST(ConformerConv, Conv1dMatchesReference) {
    struct Case {
        int k, in_ch, out_ch, len, n, stride, pad, dil;
        ggml_type type;
    };
    // Columns follow the fields of Case. The rows cover a plain pointwise kernel, a stride of 2, a
    // dilation of 2 with two sequences, and an F16 kernel. With k = 3, pad = 2 and dil = 2 the
    // length stays 9: (9 + 4 - 4 - 1) / 1 + 1.
    const Case cases[] = {
        {1, 4, 6, 7, 1, 1, 0, 1, GGML_TYPE_F32},
        {3, 3, 5, 9, 1, 2, 1, 1, GGML_TYPE_F32},
        {3, 3, 5, 9, 2, 1, 2, 2, GGML_TYPE_F32},
        {1, 4, 6, 7, 2, 1, 0, 1, GGML_TYPE_F16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "k=" << c.k << " n=" << c.n << " stride=" << c.stride);
        Graph g;
        const Param kernel = g.random({c.k, c.in_ch, c.out_ch}, 1, 0.5f, c.type);
        const Param x = g.random({c.len, c.in_ch, c.n}, 2, 1.0f);
        ggml_tensor* r = cf::conv_1d_f32(g.ctx(), kernel.t, x.t, c.stride, c.pad, c.dil);
        // The expected shape uses the length from the code under test, while ref_conv1d computes
        // its own. A wrong conv_out_len therefore shows up against the real tensor shape here.
        const int out_len = (int)cf::conv_out_len(c.len, c.k, c.stride, c.pad, c.dil);
        EXPECT_EQ(block_test::shape_of(r), (std::vector<int64_t>{out_len, c.out_ch, c.n, 1}));
        expect_close(g.run(r), ref_conv1d(kernel.v, x.v, c.k, c.in_ch, c.out_ch, c.len, c.n, c.stride, c.pad, c.dil),
                     c.type == GGML_TYPE_F16 ? kF16Tol : kTol);
    }
}

// Depthwise as a conv1d with one input channel per output channel.
Vec ref_dw1d(const Vec& kernel, const Vec& x, int k, int ch, int len, int n, int stride, int pad, int dil) {
    Vec y;
    for (int b = 0; b < n; ++b)
        for (int c = 0; c < ch; ++c) {
            // Filter c occupies k consecutive values, because the kernel's middle dimension is 1.
            const Vec kc(kernel.begin() + (size_t)c * k, kernel.begin() + (size_t)(c + 1) * k);
            const Vec xc(x.begin() + ((size_t)b * ch + c) * len, x.begin() + ((size_t)b * ch + c + 1) * len);
            const Vec r = ref_conv1d(kc, xc, k, 1, 1, len, 1, stride, pad, dil);
            y.insert(y.end(), r.begin(), r.end());
        }
    return y;
}

TEST(ConformerConv, DepthwiseImToColAndDirectAgreeWithReference) {
    struct Case {
        int k, ch, len, n, stride, pad, dil;
        ggml_type type;
    };
    // The rows with stride 2 and dilation 2 also exercise the rounding in the output length: (10 +
    // 2 - 4 - 1) / 2 + 1 = 4, where 7 / 2 rounds down to 3. Each combination appears with one
    // sequence and with several, so both forms of the operation are reached.
    const Case cases[] = {
        {5, 6, 11, 1, 1, 2, 1, GGML_TYPE_F32}, {5, 6, 11, 2, 1, 2, 1, GGML_TYPE_F32},
        {3, 4, 10, 1, 2, 1, 2, GGML_TYPE_F32}, {3, 4, 10, 3, 2, 1, 2, GGML_TYPE_F32},
        {5, 6, 11, 1, 1, 2, 1, GGML_TYPE_F16}, {5, 6, 11, 2, 1, 2, 1, GGML_TYPE_F16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "k=" << c.k << " n=" << c.n << " type=" << ggml_type_name(c.type));
        Graph g;
        const Param kernel = g.random({c.k, 1, c.ch}, 4, 0.5f, c.type);
        const Param x = g.random({c.len, c.ch, c.n}, 5, 1.0f);
        ggml_tensor* r = cf::conv_1d_dw_f32(g.ctx(), kernel.t, x.t, c.stride, c.pad, c.dil);
        const Vec want = ref_dw1d(kernel.v, x.v, c.k, c.ch, c.len, c.n, c.stride, c.pad, c.dil);
        expect_close(g.run(r), want, c.type == GGML_TYPE_F16 ? kF16Tol : kTol);
        // One sequence takes the im2col form, several the direct one.
        EXPECT_EQ(g.has_op(GGML_OP_IM2COL), c.n < 2);
        EXPECT_EQ(g.has_op(GGML_OP_CONV_2D_DW), c.n >= 2);
    }
}

TEST(ConformerConv, Depthwise2dImToColMatchesDirectAndReference) {
    const int kw = 3, kh = 3, ch = 4, w = 9, h = 7, n = 2;
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        Graph g;
        const Param kernel = g.random({kw, kh, 1, ch}, 6, 0.5f, type);
        const Param x = g.random({w, h, ch, n}, 7, 1.0f);
        // The arguments after the input are the strides, paddings and dilations, each as an x and
        // y pair: stride 2, padding 1, dilation 1.
        ggml_tensor* im = cf::conv_2d_dw_f32(g.ctx(), kernel.t, x.t, 2, 2, 1, 1, 1, 1);
        // The direct operation gets an F32 tensor made from the same kernel values, so in the F16
        // round both outputs can still be held against one reference.
        const Param kernel32 = g.tensor({kw, kh, 1, ch}, kernel.v);
        ggml_tensor* direct = ggml_conv_2d_dw_direct(g.ctx(), kernel32.t, x.t, 2, 2, 1, 1, 1, 1);
        // The two outputs do not depend on each other. Adding this one to the graph before the run
        // lets a single run compute both.
        ggml_build_forward_expand(g.graph(), direct);
        const Vec got = g.run(im);
        // Width (9 + 2 - 2 - 1) / 2 + 1 = 5 and height (7 + 2 - 2 - 1) / 2 + 1 = 4. The loop
        // bounds of the reference below repeat these two numbers and have to change with kernel,
        // stride or padding.
        EXPECT_EQ(block_test::shape_of(im), (std::vector<int64_t>{5, 4, ch, n}));
        // Filled by push_back, so the loop order is the memory layout: x fastest, then y, channel
        // and sequence.
        Vec want;
        for (int b = 0; b < n; ++b)
            for (int c = 0; c < ch; ++c)
                for (int oy = 0; oy < 4; ++oy)
                    for (int ox = 0; ox < 5; ++ox) {
                        double acc = 0;
                        for (int ky = 0; ky < kh; ++ky)
                            for (int kx = 0; kx < kw; ++kx) {
                                // Stride 2 moves the window and the -1 is the padding. Output
                                // column 0 starts at input column -1, and output column 4 covers 7
                                // to 9, of which 9 is outside the width of 9 and counts as zero.
                                const int sx = ox * 2 + kx - 1, sy = oy * 2 + ky - 1;
                                if (sx < 0 || sx >= w || sy < 0 || sy >= h) continue;
                                acc += (double)kernel.v[((size_t)c * kh + ky) * kw + kx] *
                                       x.v[(((size_t)b * ch + c) * h + sy) * w + sx];
                            }
                        want.push_back((float)acc);
                    }
        const float tol = type == GGML_TYPE_F16 ? kF16Tol : kTol;
        expect_close(got, want, tol, "im2col");
        expect_close(Graph::read(direct), want, tol, "direct");
    }
}

// ---- convolution choice ----

class ScopedEnv {
public:
    // A null value removes the variable, so a setting inherited from the shell cannot decide a
    // case that expects it to be absent. An empty string is different: the variable then exists
    // with no text.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Leaves the variable unset, whatever it was before the scope, so the next case starts without
    // it.
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char* name_;
};

TEST(ConformerConv, ConvChoiceFollowsEnvironment) {
    struct Case {
        const char* direct_pw;
        const char* no_direct_pw;
        const char* backend;
        bool want;
    };
    // With neither variable set, the backend decides: CPU and a null name choose the direct form,
    // Vulkan0 does not. A \"1\" in either variable overrides that. \"0\" and the empty string
    // count as not set, so {\"0\", \"1\"} on CPU gives false through the second variable alone.
    const Case pw_cases[] = {
        {nullptr, nullptr, "CPU", true}, {nullptr, nullptr, nullptr, true}, {nullptr, nullptr, "Vulkan0", false},
        {"1", nullptr, "Vulkan0", true}, {nullptr, "1", "CPU", false},      {nullptr, "0", "CPU", true},
        {nullptr, "", "CPU", true},      {"0", "1", "CPU", false},
    };
    for (const Case& c : pw_cases) {
        // Both guards live for one iteration, so the variables are set again for each row and
        // never carry over from the previous one.
        ScopedEnv on("TRANSCRIBE_CONV_DIRECT_PW", c.direct_pw);
        ScopedEnv off("TRANSCRIBE_CONV_NO_DIRECT_PW", c.no_direct_pw);
        EXPECT_EQ(cf::detect_direct_pw(c.backend), c.want)
            << (c.direct_pw ? c.direct_pw : "-") << " " << (c.no_direct_pw ? c.no_direct_pw : "-") << " "
            << (c.backend ? c.backend : "null");
    }
    struct DwCase {
        const char* on;
        const char* off;
        bool default_value;
        bool want;
    };
    // The default applies when neither variable is in force. When both are, the one that switches
    // the direct form on wins, as {\"1\", \"1\"} shows. Any text such as \"yes\" switches, but
    // \"0\" leaves the default in place.
    const DwCase dw_cases[] = {
        {nullptr, nullptr, true, true}, {nullptr, nullptr, false, false}, {"1", nullptr, false, true},
        {nullptr, "yes", true, false},  {"1", "1", false, true},          {"0", nullptr, false, false},
    };
    for (const DwCase& c : dw_cases) {
        ScopedEnv on("TRANSCRIBE_CONV_DIRECT_DW", c.on);
        ScopedEnv off("TRANSCRIBE_CONV_NO_DIRECT_DW", c.off);
        EXPECT_EQ(cf::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", c.default_value),
                  c.want);
    }
}

// ---- attention ----

TEST(ConformerAttention, RelShiftIsTransformerXlShift) {
    // The width is the full table of relative positions for 4 frames, 2 * 4 - 1 = 7.
    const int w = 7, t_q = 4, heads = 2;
    Graph g;
    const Param s = g.random({w, t_q, heads}, 8, 1.0f);
    const Vec got = g.run(cf::rel_shift(g.ctx(), s.t));
    for (int h = 0; h < heads; ++h)
        for (int i = 0; i < t_q; ++i)
            for (int j = 0; j + t_q - 1 - i < w; ++j) {
                // The shift only moves values and does no arithmetic, so exact equality is
                // required.
                EXPECT_EQ(got[((size_t)h * t_q + i) * w + j], s.v[((size_t)h * t_q + i) * w + j + t_q - 1 - i])
                    << h << " " << i << " " << j;
            }
}

// One row of the attention test. -1 for att_left or att_right means no limit on that side, and
// att_style 1 is the chunked style. The flags say which optional inputs are attached to the block
// parameters.
struct AttentionCase {
    const char* label;
    int frames;
    int batch;
    int att_left, att_right, att_style;
    bool att_mask, chunk_mask, pos_proj;
    ggml_type mat;
};

// Square attention against the reference, and flash against explicit.
TEST(ConformerAttention, SquareMatchesReferenceOnBothPaths) {
    const AttentionCase cases[] = {
        {"plain", 6, 1, -1, -1, 0, false, false, false, GGML_TYPE_F32},
        {"batch of two with a key mask", 5, 2, -1, -1, 0, true, false, false, GGML_TYPE_F32},
        {"band left 2 right 0", 5, 1, 2, 0, 0, false, false, false, GGML_TYPE_F32},
        {"band left 1 right 7 (wider than T)", 4, 2, 1, 7, 0, false, false, false, GGML_TYPE_F32},
        {"chunked", 6, 1, 2, 0, 1, false, true, false, GGML_TYPE_F32},
        {"chunk mask ignored without chunked style", 6, 1, -1, -1, 0, false, true, false, GGML_TYPE_F32},
        {"precomputed positional projection", 5, 1, -1, -1, 0, false, false, true, GGML_TYPE_F32},
        {"f16 weights", 6, 2, -1, -1, 0, true, false, false, GGML_TYPE_F16},
    };
    for (const AttentionCase& c : cases) {
        SCOPED_TRACE(c.label);
        Graph g;
        const BlockWeights w = make_block(g, 20, {}, c.mat);
        const int d = w.dims.d, t = c.frames, hd = d / w.dims.n_head;
        // The context limits form a band only outside the chunked style. In the chunked case left
        // 2 and right 0 are set too, but the full position table is still used and the chunk mask
        // does the limiting.
        const bool band = c.att_style != 1 && c.att_left >= 0 && c.att_right >= 0;
        // A band needs one table row for each offset in the window: left 2 and right 0 give 3
        // rows, and left 1 and right 7 give 9, more than the 7 of a full table for 4 frames. The
        // builder and the reference both depend on this length.
        const int n_pos = band ? c.att_left + c.att_right + 1 : 2 * t - 1;
        const Param x = g.random({d, t, c.batch}, 21, 1.0f);
        const Param positions = g.random({d, n_pos}, 22, 1.0f);
        cf::BlockParams p = block_params(w.dims);
        p.att_left = c.att_left, p.att_right = c.att_right, p.att_style = c.att_style;
        // Key mask: the last key of the last sequence is padding.
        Vec mask_v((size_t)t * t * c.batch, 0.0f);
        // The mask is added to the scores, so minus infinity gives the key a weight of zero. With
        // two sequences of 5 frames the entries set are 29, 34, 39, 44 and 49: key 4 for each
        // query of sequence 1.
        for (int i = 0; i < t; ++i) mask_v[(size_t)(c.batch - 1) * t * t + (size_t)i * t + (t - 1)] = -INFINITY;
        // The third dimension is 1, so one mask per sequence serves all heads.
        Param mask = g.tensor({t, t, 1, c.batch}, mask_v);
        if (c.att_mask) p.att_mask = mask.t;
        // Chunks of three frames attend within their chunk.
        Vec chunk_v((size_t)t * t);
        // With 6 frames the integer division gives chunks 0-2 and 3-5. Query 2 sees keys 0 to 2
        // but not its neighbour 3.
        for (int i = 0; i < t; ++i)
            for (int j = 0; j < t; ++j) chunk_v[(size_t)i * t + j] = i / 3 == j / 3 ? 0.0f : -INFINITY;
        Param chunk = g.tensor({t, t}, chunk_v);
        if (c.chunk_mask) p.chunk_mask = chunk.t;
        if (c.pos_proj) {
            // Does beforehand what the block otherwise does with its position table: project it,
            // split the width into heads and bring the heads behind the positions, [d, n_pos] to
            // [8, n_pos, 2]. ggml_cont is there because a permuted tensor is only a view with
            // reordered strides.
            ggml_tensor* proj = ggml_mul_mat(g.ctx(), w.pos_w.t, positions.t);
            proj =
                ggml_cont(g.ctx(), ggml_permute(g.ctx(), ggml_reshape_4d(g.ctx(), proj, hd, 2, n_pos, 1), 0, 2, 1, 3));
            p.pos_proj = proj;
        }

        // With a precomputed projection the table is passed as null, which shows that the builder
        // does not need it. Both variants are built on the same input and weights before anything
        // runs, so one run yields two comparable results.
        ggml_tensor* explicit_out = cf::rel_pos_mhsa(g.ctx(), x.t, c.pos_proj ? nullptr : positions.t, w.view(), p);
        p.use_flash = 1;
        ggml_tensor* flash_out = cf::rel_pos_mhsa(g.ctx(), x.t, c.pos_proj ? nullptr : positions.t, w.view(), p);
        ASSERT_NE(explicit_out, nullptr);
        ASSERT_NE(flash_out, nullptr);
        ggml_build_forward_expand(g.graph(), explicit_out);
        const Vec flash = g.run(flash_out);
        const Vec got = Graph::read(explicit_out);
        // Proves that the second output really took the flash operation. If the builder fell back
        // to the explicit form, the comparison of the two would pass without testing anything.
        EXPECT_TRUE(g.has_op(GGML_OP_FLASH_ATTN_EXT));

        Vec want;
        for (int b = 0; b < c.batch; ++b) {
            RefPositions rp;
            rp.table = &positions.v, rp.n_pos = n_pos;
            // The relative position of the table's first row, query index minus key index, from
            // which the rows count down. For 6 frames it is 5, so row 0 serves query 5 with key 0
            // and row 10 serves query 0 with key 5.
            rp.r_max = band ? c.att_left : t - 1;
            if (band) rp.att_left = c.att_left, rp.att_right = c.att_right;
            // The sequence index is captured by value and the buffers by reference, which is
            // enough because ref_attention uses the callback within this iteration.
            rp.mask = [&, b](int i, int j) {
                double m = c.att_mask ? mask_v[(size_t)b * t * t + (size_t)i * t + j] : 0.0;
                // Follows the rule under test: the chunk mask counts only in the chunked style.
                // The case that attaches one with style 0 would fail if the builder applied it.
                if (c.chunk_mask && c.att_style == 1) m += chunk_v[(size_t)i * t + j];
                return m;
            };
            const Vec xs = sequence(x.v, d, t, b);
            const Vec r = ref_attention(w, xs, t, xs, t, rp);
            want.insert(want.end(), r.begin(), r.end());
        }
        const float tol = c.mat == GGML_TYPE_F16 ? kF16Tol : kTol;
        expect_close(got, want, tol, "explicit");
        // Flash is compared with the explicit result instead of the reference, with the wider
        // tolerance because its mask is rounded to F16 even when the weights are F32.
        expect_close(flash, got, kF16Tol, "flash");
    }
}

TEST(ConformerAttention, BandGivesZeroWeightOutsideTheWindow) {
    // att_left 2, att_right 0, T = 5: changing a frame's value projection
    // changes only the outputs of queries that may see it.
    Graph g;
    const BlockWeights w = make_block(g, 30);
    const int d = 16, t = 5;
    // Three rows are the whole table here: 2 frames to the left, the frame itself and none to the
    // right.
    const Param positions = g.random({d, 3}, 31, 1.0f);
    cf::BlockParams p = block_params(w.dims);
    p.att_left = 2, p.att_right = 0;
    const Param x = g.random({d, t}, 32, 1.0f);
    ggml_tensor* base = cf::rel_pos_mhsa(g.ctx(), x.t, positions.t, w.view(), p);
    ASSERT_NE(base, nullptr);
    const Vec before = g.run(base);
    Vec changed = x.v;
    // Shifts all channels of frame 1, so its query, key and value all change.
    for (int c = 0; c < d; ++c) changed[(size_t)1 * d + c] += 1.0f;
    Graph g2;
    // The same seed reproduces the weights of the first graph, and the positions are copied by
    // value. The input frame is then the only difference between the two runs.
    const BlockWeights w2 = make_block(g2, 30);
    const Param positions2 = g2.tensor({d, 3}, positions.v);
    const Param x2 = g2.tensor({d, t}, changed);
    const Vec after = g2.run(cf::rel_pos_mhsa(g2.ctx(), x2.t, positions2.t, w2.view(), p));
    for (int i = 0; i < t; ++i) {
        bool same = true;
        // Bitwise comparison, with no tolerance. A key outside the window must have a weight of
        // exactly zero, because even a tiny one could alter the last bits of the output.
        for (int c = 0; c < d; ++c) same = same && before[(size_t)i * d + c] == after[(size_t)i * d + c];
        // Query i sees keys i-2 .. i; frame 1 is its own query at i = 1.
        EXPECT_EQ(same, !(i >= 1 && i <= 3)) << "query " << i;
    }
}

TEST(ConformerAttention, RectangularQueriesMatchReference) {
    Graph g;
    const BlockWeights w = make_block(g, 40);
    // Three queries against seven keys need one row for each possible offset: 3 + 7 - 1 = 9.
    const int d = 16, t_kv = 7, t_q = 3, n_pos = t_q + t_kv - 1;
    const Param kv = g.random({d, t_kv}, 41, 1.0f);
    const Param positions = g.random({d, n_pos}, 42, 1.0f);
    // The queries are the last three key frames.
    ggml_tensor* xq = ggml_view_2d(g.ctx(), kv.t, d, t_q, kv.t->nb[1], (t_kv - t_q) * kv.t->nb[1]);
    cf::BlockParams p = block_params(w.dims);
    p.use_flash = 1;  // rectangular attention always takes the explicit path
    ggml_tensor* out = cf::rel_pos_mhsa(g.ctx(), kv.t, positions.t, w.view(), p, ggml_cont(g.ctx(), xq));
    ASSERT_NE(out, nullptr);
    const Vec got = g.run(out);
    EXPECT_FALSE(g.has_op(GGML_OP_FLASH_ATTN_EXT));
    RefPositions rp;
    // q_offset tells the reference that query 0 stands at key frame 4. The offsets then run from
    // 6, the last query with key 0, down to -2, the first query with key 6, which is exactly the 9
    // rows of the table.
    rp.table = &positions.v, rp.n_pos = n_pos, rp.r_max = t_kv - 1, rp.q_offset = t_kv - t_q;
    expect_close(got, ref_attention(w, block_ref::frames_of(kv.v, d, t_kv - t_q, t_q), t_q, kv.v, t_kv, rp), kTol);
}

TEST(ConformerAttention, RectangularTableOneTooLongIsRefused) {
    Graph g;
    const BlockWeights w = make_block(g, 40);
    const int d = 16, t_kv = 7, t_q = 3;
    const Param kv = g.random({d, t_kv}, 41, 1.0f);
    const Param xq = g.random({d, t_q}, 43, 1.0f);
    // Ten rows where 3 + 7 - 1 = 9 are needed. A table that is too long would still hold enough
    // data to compute with, but its rows would be assigned to the wrong offsets, so it has to be
    // refused and not accepted silently.
    const Param positions = g.random({d, t_q + t_kv}, 42, 1.0f);
    // The capture has to be open while the builder runs, since the refusal is reported at build
    // time. No graph is computed in this test.
    testing::internal::CaptureStderr();
    ggml_tensor* out = cf::rel_pos_mhsa(g.ctx(), kv.t, positions.t, w.view(), block_params(w.dims), xq.t);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(err.find("conformer rel_pos_mhsa: rectangular pos_emb length 10 != T_q + T_kv - 1 = 9\n"),
              std::string::npos)
        << err;
}

// ---- convolution module ----

TEST(ConformerConvModule, FormsMatchReference) {
    struct Case {
        const char* label;
        uint8_t direct_pw, direct_dw;
        int conv_norm, pad_left, pad_right, batch;
        bool mask;
        ggml_type mat;
    };
    // Each explicit pair of paddings adds up to 4, the kernel length minus 1, so the 7 frames stay
    // 7. A left padding of -1 selects 2 + 2 whatever the right one says, which the row with -1 and
    // 0 checks. conv_norm 0 is the batch norm and 1 the layer norm.
    const Case cases[] = {
        {"direct, symmetric", 1, 1, 0, -1, -1, 2, false, GGML_TYPE_F32},
        {"im2col, symmetric", 0, 0, 0, -1, -1, 1, false, GGML_TYPE_F32},
        {"pw direct, dw im2col, layer norm", 1, 0, 1, -1, -1, 1, true, GGML_TYPE_F32},
        {"pw im2col, dw direct, two sequences", 0, 1, 1, -1, -1, 2, true, GGML_TYPE_F32},
        {"causal K-1 / 0 keeps the length", 1, 1, 0, 4, 0, 2, false, GGML_TYPE_F32},
        {"one / three", 0, 0, 0, 1, 3, 1, false, GGML_TYPE_F32},
        {"left pad -1 means symmetric", 1, 1, 0, -1, 0, 1, false, GGML_TYPE_F32},
        {"f16 weights", 1, 1, 0, -1, -1, 2, true, GGML_TYPE_F16},
        {"f16 weights im2col", 0, 0, 1, 4, 0, 1, false, GGML_TYPE_F16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Graph g;
        const BlockWeights w = make_block(g, 50, {}, c.mat);
        const int d = 16, t = 7;
        const Param x = g.random({d, t, c.batch}, 51, 1.0f);
        Vec mask_v((size_t)t * c.batch, 1.0f);
        // The last two frames of the last sequence are padding. With two sequences of 7 these are
        // entries 12 and 13, so sequence 0 stays unmasked and a mask applied to the wrong sequence
        // is noticed.
        mask_v[(size_t)t * c.batch - 1] = 0.0f;
        mask_v[(size_t)t * c.batch - 2] = 0.0f;
        // Time comes first and the channel dimension is 1, so one value per frame applies to all
        // channels.
        const Param mask = g.tensor({t, 1, c.batch}, mask_v);
        cf::BlockParams p = block_params(w.dims);
        p.direct_pw = c.direct_pw, p.direct_dw = c.direct_dw, p.conv_norm = c.conv_norm;
        p.conv_pad_left = c.pad_left, p.conv_pad_right = c.pad_right;
        if (c.mask) p.conv_mask = mask.t;
        ggml_tensor* out = cf::conv_module(g.ctx(), x.t, w.view(), p);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->ne[1], t);
        const Vec got = g.run(out);
        Vec want;
        for (int b = 0; b < c.batch; ++b) {
            // The reference gets only this sequence's part of the mask. rc stores a pointer to it,
            // so mb has to stay alive until ref_conv_module returns.
            const Vec mb(mask_v.begin() + (size_t)b * t, mask_v.begin() + (size_t)(b + 1) * t);
            RefConv rc;
            rc.pad_left = c.pad_left, rc.pad_right = c.pad_right, rc.conv_norm = c.conv_norm;
            if (c.mask) rc.mask = &mb;
            const Vec r = ref_conv_module(w, sequence(x.v, d, t, b), t, rc);
            want.insert(want.end(), r.begin(), r.end());
        }
        expect_close(got, want, c.mat == GGML_TYPE_F16 ? kF16Tol : kTol);
    }
}

TEST(ConformerConvModule, CacheSuppliesLeftContextAndRolls) {
    // Kernel 5, causal padding: a cache of four frames; with T = 2 new
    // frames the cache output keeps the last two cached plus the two new.
    for (int t : {2, 6}) {
        SCOPED_TRACE(t);
        Graph g;
        const BlockWeights w = make_block(g, 60);
        const int d = 16, k = 5, p_len = k - 1;
        const Param x = g.random({d, t}, 61, 1.0f);
        const Param cache = g.random({p_len, d}, 62, 1.0f);
        // The cache is written to a separate tensor, which leaves the input cache unchanged for
        // the comparison after the run.
        const Param cache_out = g.constant({p_len, d}, 0.0f);
        cf::BlockParams p = block_params(w.dims);
        p.direct_pw = 1, p.direct_dw = 1, p.conv_pad_left = k - 1, p.conv_pad_right = 0;
        // The module's output does not depend on the cache write. The builder gets the graph so
        // that it can add the write to it, and running the output then fills cache_out too.
        p.conv_cache = cache.t, p.conv_cache_out = cache_out.t, p.cache_graph = g.graph();
        ggml_tensor* out = cf::conv_module(g.ctx(), x.t, w.view(), p);
        ASSERT_NE(out, nullptr);
        const Vec got = g.run(out);
        RefConv rc;
        rc.pad_left = k - 1, rc.pad_right = 0, rc.cache = &cache.v, rc.cache_len = p_len;
        expect_close(got, ref_conv_module(w, x.v, t, rc), kTol, "output");

        // The GLU frames that entered the convolution, time-major.
        const Vec y = block_ref::linear(w.pw1_w.v, &w.pw1_b.v, x.v, d, 2 * d, t);
        const Vec rolled = Graph::read(cache_out.t);
        for (int c = 0; c < d; ++c)
            for (int i = 0; i < p_len; ++i) {
                // The new cache is the last 4 frames of old cache plus input. With t = 2, slots 0
                // and 1 take cached frames 2 and 3 and slots 2 and 3 take new frames 0 and 1. With
                // t = 6, src starts at 6 and the slots take new frames 2 to 5.
                const int src = i + t;  // index into cache ++ new frames
                // The two sources have different layouts: the cache keeps the 4 frames of a
                // channel together, while y keeps the 32 values of a frame together. A value is
                // multiplied by the sigmoid of its partner d places further on.
                const float want = src < p_len ? cache.v[(size_t)c * p_len + src]
                                               : y[(size_t)(src - p_len) * 2 * d + c] *
                                                     block_ref::sigmoid(y[(size_t)(src - p_len) * 2 * d + d + c]);
                EXPECT_NEAR(rolled[(size_t)c * p_len + i], want, 1e-5f) << c << " " << i;
            }
    }
}

// ---- whole block ----

struct TapLog {
    std::vector<std::string> tags;
    static void record(void* user, const char* tag, ggml_tensor*) { static_cast<TapLog*>(user)->tags.push_back(tag); }
};

TEST(ConformerBlock, MatchesReferenceAndFlashAgrees) {
    struct Case {
        const char* label;
        uint8_t direct;
        int conv_norm, batch;
        bool biases;
        ggml_type mat;
    };
    const Case cases[] = {
        {"direct forms, batch norm, two sequences", 1, 0, 2, true, GGML_TYPE_F32},
        {"im2col forms, layer norm, one sequence", 0, 1, 1, true, GGML_TYPE_F32},
        {"null biases", 1, 0, 1, false, GGML_TYPE_F32},
        {"f16 weights", 1, 0, 2, true, GGML_TYPE_F16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Graph g;
        BlockWeights w = make_block(g, 70, {}, c.mat);
        w.biases = c.biases;
        const int d = 16, t = 6;
        const Param x = g.random({d, t, c.batch}, 71, 1.0f);
        const Param positions = g.random({d, 2 * t - 1}, 72, 1.0f);
        cf::BlockParams p = block_params(w.dims);
        p.direct_pw = c.direct, p.direct_dw = c.direct, p.conv_norm = c.conv_norm;
        TapLog taps;
        // The observer keeps the address of taps, so taps has to outlive the build call.
        cf::BlockObserver observer{&TapLog::record, &taps};
        // Only this first build is observed. Passing the observer to the flash build as well would
        // list each stage twice in the tags checked below.
        ggml_tensor* explicit_out = cf::build_conformer_block(g.ctx(), x.t, positions.t, w.view(), p, &observer);
        p.use_flash = 1;
        ggml_tensor* flash_out = cf::build_conformer_block(g.ctx(), x.t, positions.t, w.view(), p);
        ASSERT_NE(explicit_out, nullptr);
        ASSERT_NE(flash_out, nullptr);
        // The tags are complete before anything has been computed, because the observer is called
        // while the graph is being built. The comparison fixes the order as well as the names.
        EXPECT_EQ(taps.tags, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
        ggml_build_forward_expand(g.graph(), explicit_out);
        const Vec flash = g.run(flash_out);
        const Vec got = Graph::read(explicit_out);
        Vec want;
        for (int b = 0; b < c.batch; ++b) {
            // Without limits, and with the default of no mask, the full table applies: 11 rows for
            // 6 frames, from offset 5 down to -5.
            RefPositions rp;
            rp.table = &positions.v, rp.n_pos = 2 * t - 1, rp.r_max = t - 1;
            RefConv rc;
            rc.conv_norm = c.conv_norm;
            const Vec r = ref_block(w, sequence(x.v, d, t, b), t, rp, rc);
            want.insert(want.end(), r.begin(), r.end());
        }
        expect_close(got, want, c.mat == GGML_TYPE_F16 ? kF16Tol : kTol, "explicit");
        expect_close(flash, got, kF16Tol, "flash");
    }
}

TEST(ConformerBlock, TwoLayersMatchReference) {
    Graph g;
    // The seeds differ, so a builder that took the weights of the wrong layer would give a
    // different result.
    const BlockWeights w0 = make_block(g, 80), w1 = make_block(g, 90);
    const int d = 16, t = 5;
    const Param x = g.random({d, t}, 81, 1.0f);
    const Param positions = g.random({d, 2 * t - 1}, 82, 1.0f);
    const cf::BlockParams p = block_params(w0.dims);
    ggml_tensor* h = cf::build_conformer_block(g.ctx(), x.t, positions.t, w0.view(), p);
    ASSERT_NE(h, nullptr);
    // The first block's output is the second one's input, and both share one position table.
    // Running out also computes h, which it depends on.
    ggml_tensor* out = cf::build_conformer_block(g.ctx(), h, positions.t, w1.view(), p);
    RefPositions rp;
    rp.table = &positions.v, rp.n_pos = 2 * t - 1, rp.r_max = t - 1;
    // Nested in the same order as the graph: layer 0 inside, layer 1 outside. Empty RefConv
    // settings stand for the defaults that block_params leaves in place.
    const Vec want = ref_block(w1, ref_block(w0, x.v, t, rp, {}), t, rp, {});
    expect_close(g.run(out), want, kTol);
}

// Causal streaming: the last chunk of a cached pass equals the same frames
// of one uncached pass over the whole sequence (causal key mask, causal
// depthwise padding), for the input cache and the key/value cache alike.
TEST(ConformerBlock, CachedChunkEqualsUncachedSequence) {
    // The history of 4 frames is both the whole past of the last chunk and the kernel length minus
    // 1. Nothing that the uncached pass can see is therefore lost in the caches, which the
    // equality depends on.
    const int d = 16, k = 5, hist = 4, t = 2, total = hist + t;
    Graph g;
    const BlockWeights w = make_block(g, 100);
    const Param x = g.random({d, total}, 101, 1.0f);
    const Param positions = g.random({d, 2 * total - 1}, 102, 1.0f);
    cf::BlockParams base = block_params(w.dims);
    base.direct_pw = 1, base.direct_dw = 1, base.conv_pad_left = k - 1, base.conv_pad_right = 0;

    // Uncached reference pass over all frames.
    cf::BlockParams full = base;
    Vec full_mask_v((size_t)total * total, 0.0f);
    // Row i is the query. Keys after it are blocked, so frame 4 sees 0 to 4, the same keys it has
    // in the cached pass.
    for (int i = 0; i < total; ++i)
        for (int j = i + 1; j < total; ++j) full_mask_v[(size_t)i * total + j] = -INFINITY;
    const Param full_mask = g.tensor({total, total}, full_mask_v);
    full.att_mask = full_mask.t;
    ggml_tensor* full_out = cf::build_conformer_block(g.ctx(), x.t, positions.t, w.view(), full);
    ASSERT_NE(full_out, nullptr);

    // First pass over the history fills the caches from zeroed ones.
    ggml_tensor* x_hist = ggml_cont(g.ctx(), ggml_view_2d(g.ctx(), x.t, d, hist, x.t->nb[1], 0));
    // The caches of the first pass are read from these zeros and written to the separate tensors
    // below. As 4 new frames enter caches of 4 frames, none of the zeros remain in what the second
    // pass receives.
    const Param zero_x = g.constant({d, hist}, 0.0f), zero_conv = g.constant({k - 1, d}, 0.0f);
    const Param x_cache = g.constant({d, hist}, 0.0f), conv_cache = g.constant({k - 1, d}, 0.0f);
    // The keys are 4 cached frames followed by the 4 of the history. The cached ones are only
    // zeros and are blocked, as are keys later than the query: query 0 sees key 4 alone and query
    // 3 sees keys 4 to 7.
    const Param first_mask = [&] {
        Vec m((size_t)hist * 2 * hist, 0.0f);
        for (int i = 0; i < hist; ++i)
            for (int j = 0; j < 2 * hist; ++j)
                if (j < hist || j > hist + i) m[(size_t)i * 2 * hist + j] = -INFINITY;
        return g.tensor({2 * hist, hist}, m);
    }();
    // Relative positions 7 .. -3; only 3 .. 0 reach unmasked keys, and those
    // rows are the full table's rows for the same positions.
    Vec first_pos_v = test_support::random_values((size_t)2 * d, 103, 1.0f);
    first_pos_v.insert(first_pos_v.end(), positions.v.begin(), positions.v.begin() + (size_t)(3 * hist - 3) * d);
    const Param first_pos = g.tensor({d, 3 * hist - 1}, first_pos_v);
    cf::BlockParams first = base;
    first.x_cache = zero_x.t, first.x_cache_out = x_cache.t;
    first.conv_cache = zero_conv.t, first.conv_cache_out = conv_cache.t;
    first.att_mask = first_mask.t, first.cache_graph = g.graph();
    ggml_tensor* first_out = cf::build_conformer_block(g.ctx(), x_hist, first_pos.t, w.view(), first);
    ASSERT_NE(first_out, nullptr);
    // The run below asks for full_out, which does not need this pass. Adding it to the graph makes
    // the same run fill x_cache and conv_cache.
    ggml_build_forward_expand(g.graph(), first_out);
    // This run has to come before the caches are read for the second graph. The expected result is
    // frames 4 and 5 of the uncached output.
    const Vec want = block_ref::frames_of(g.run(full_out), d, hist, t);

    // Second pass: the new frames against the cached history.
    Graph g2;
    // Seed 100 again, so the second graph works with the same weights.
    const BlockWeights w2 = make_block(g2, 100);
    const Param xc = g2.tensor({d, hist}, Graph::read(x_cache.t));
    const Param cc = g2.tensor({k - 1, d}, Graph::read(conv_cache.t));
    const Param xn = g2.tensor({d, t}, block_ref::frames_of(x.v, d, hist, t));
    Vec mask2_v((size_t)t * total, 0.0f);
    // Six keys, 4 cached and 2 new. Query 0 may not see key 5, the frame after it, and query 1
    // sees all keys.
    for (int i = 0; i < t; ++i)
        for (int j = hist + i + 1; j < total; ++j) mask2_v[(size_t)i * total + j] = -INFINITY;
    const Param mask2 = g2.tensor({total, t}, mask2_v);
    // The rows of relative positions total - 1 .. -(t - 1) of the full table.
    const Param pos2 =
        g2.tensor({d, t + total - 1}, Vec(positions.v.begin(), positions.v.begin() + (size_t)(t + total - 1) * d));
    const Param x_cache_out = g2.constant({d, hist}, 0.0f);
    cf::BlockParams second = base;
    second.x_cache = xc.t, second.x_cache_out = x_cache_out.t, second.conv_cache = cc.t;
    second.att_mask = mask2.t, second.cache_graph = g2.graph();
    ggml_tensor* out_input_cache = cf::build_conformer_block(g2.ctx(), xn.t, pos2.t, w2.view(), second);
    ASSERT_NE(out_input_cache, nullptr);

    // Key/value cache mode: the projections of the same cached frames.
    ggml_tensor* k_cache = ggml_add(g2.ctx(), ggml_mul_mat(g2.ctx(), w2.k_w.t, xc.t), w2.k_b.t);
    ggml_tensor* v_cache = ggml_add(g2.ctx(), ggml_mul_mat(g2.ctx(), w2.v_w.t, xc.t), w2.v_b.t);
    const Param k_out = g2.constant({d, hist}, 0.0f), v_out = g2.constant({d, hist}, 0.0f);
    // Filled with 7 and not 0, so that a write of any other values, even zeros, is noticed at the
    // end of the test.
    const Param untouched = g2.constant({d, hist}, 7.0f);
    // Copied from the input cache setup, so x_cache stays attached while the key and value caches
    // are added. Only where the past keys and values come from differs between the two blocks.
    cf::BlockParams kv = second;
    kv.k_cache = k_cache, kv.v_cache = v_cache, kv.k_cache_out = k_out.t, kv.v_cache_out = v_out.t;
    kv.x_cache_out = untouched.t;
    ggml_tensor* out_kv_cache = cf::build_conformer_block(g2.ctx(), xn.t, pos2.t, w2.view(), kv);
    ASSERT_NE(out_kv_cache, nullptr);
    // One run computes both blocks: this one is added by hand, the other is the tensor passed to
    // run.
    ggml_build_forward_expand(g2.graph(), out_kv_cache);
    const Vec got_input = g2.run(out_input_cache);
    expect_close(got_input, want, kTol, "input cache");
    expect_close(Graph::read(out_kv_cache), want, kTol, "key/value cache");

    // The rolled caches: last two cached frames, then the two new ones.
    const Vec x_rolled = Graph::read(x_cache_out.t);
    const Vec old_cache = Graph::read(xc.t);
    // With 2 new frames in a cache of 4, old frames 2 and 3 move to the front. They are copied and
    // not recomputed, hence a tolerance of 0.
    expect_close(block_ref::frames_of(x_rolled, d, 0, 2), block_ref::frames_of(old_cache, d, 2, 2), 0, "x cache kept");
    // Rebuilds what the cache should hold for the new frames: the output of the first
    // feed-forward, then the attention's layer norm. Both work frame by frame, so the two new
    // frames are enough as input.
    const Vec x1 = ref_ff(w, block_ref::frames_of(x.v, d, hist, t), t, false);
    expect_close(block_ref::frames_of(x_rolled, d, 2, 2),
                 block_ref::layer_norm(x1, w.att_norm_w.v, &w.att_norm_b.v, d, t, 1e-5), kTol, "x cache new");
    const Vec k_rolled = Graph::read(k_out.t), k_old = Graph::read(k_cache);
    expect_close(block_ref::frames_of(k_rolled, d, 0, 2), block_ref::frames_of(k_old, d, 2, 2), 0, "k cache kept");
    // The new keys must be the projection of the same normalised frames that the other mode stored
    // in its input cache, which ties the two cache modes to each other.
    expect_close(block_ref::frames_of(k_rolled, d, 2, 2),
                 block_ref::linear(w.k_w.v, &w.k_b.v, block_ref::frames_of(x_rolled, d, 2, 2), d, d, 2), kTol,
                 "k cache new");
    // In key/value mode the input cache output is still attached but must not be written.
    EXPECT_EQ(Graph::read(untouched.t), Vec((size_t)d * hist, 7.0f)) << "x_cache_out written in key/value mode";
}

// ---- precondition checks ----

TEST(ConformerChecks, WellFormedBlockPasses) {
    Graph g;
    BlockWeights w = make_block(g, 110);
    cf::BlockParams p = block_params(w.dims);
    EXPECT_EQ(cf::check_block(w.view(), p, "parakeet"), TRANSCRIBE_OK);
    p.conv_pad_left = 4, p.conv_pad_right = 0;
    EXPECT_EQ(cf::check_block(w.view(), p, "parakeet"), TRANSCRIBE_OK);
    // w.view() is called again below, so the changed flag takes effect. The causal padding from
    // above stays set.
    w.biases = false;
    p.conv_norm = 1;
    EXPECT_EQ(cf::check_block(w.view(), p, "parakeet"), TRANSCRIBE_OK);
}

TEST(ConformerChecks, MalformedBlockGivesStatusNotAbort) {
    struct Case {
        const char* label;
        // Changes one thing in an otherwise valid block. It gets the Graph because some cases have
        // to create a replacement tensor in the same context.
        std::function<void(Graph&, cf::BlockView&, cf::BlockParams&)> spoil;
        const char* message;
    };
    const Case cases[] = {
        {"heads do not divide width", [](Graph&, cf::BlockView&, cf::BlockParams& p) { p.n_head = 3; },
         "parakeet encoder: block d_model 16 is not a positive multiple of n_head 3"},
        {"missing position bias", [](Graph&, cf::BlockView& v, cf::BlockParams&) { v.pos_bias_u = nullptr; },
         "parakeet encoder: block pos_bias_u is missing"},
        {"query weight too narrow",
         [](Graph& g, cf::BlockView& v, cf::BlockParams&) {
             v.q_w = g.random({8, 16}, 1).t;
         },
         "parakeet encoder: block q_w has shape [8, 16], expected [16, 16]"},
        {"feed-forward widths disagree",
         [](Graph& g, cf::BlockView& v, cf::BlockParams&) {
             // The expected 32 comes from ff2_w1, which still has 32 outputs. The inner width is
             // not a setting, so the check has to compare the two matrices with each other.
             v.ff2_w2 = g.random({24, 16}, 1).t;
         },
         "parakeet encoder: block ff2_w2 has shape [24, 16], expected [32, 16]"},
        {"kernel length differs from the setting",
         [](Graph& g, cf::BlockView& v, cf::BlockParams&) {
             v.dw_w = g.random({3, 1, 16}, 1).t;
         },
         "parakeet encoder: conv dw_w has shape [3, 1, 16], expected [5, 1, 16]"},
        {"bf16 depthwise kernel",
         [](Graph& g, cf::BlockView& v, cf::BlockParams&) {
             // The shape is right and only the type is wrong, so the message has to be about the
             // type. The tensor is never filled, as this test only checks the block and does not
             // compute with it.
             v.dw_w = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_BF16, 5, 1, 16);
         },
         "parakeet encoder: conv dw_w has type bf16, expected f32 or f16"},
        {"batch norm missing", [](Graph&, cf::BlockView& v, cf::BlockParams&) { v.bn_shift = nullptr; },
         "parakeet encoder: conv bn_shift is missing"},
        {"layer norm missing",
         [](Graph&, cf::BlockView& v, cf::BlockParams& p) { p.conv_norm = 1, v.conv_ln_w = nullptr; },
         "parakeet encoder: conv conv_ln_w is missing"},
        {"padding changes the length",
         [](Graph&, cf::BlockView&, cf::BlockParams& p) { p.conv_pad_left = 2, p.conv_pad_right = 0; },
         "parakeet encoder: block conv padding 2 + 0 does not keep the length for kernel 5"},
        {"even kernel with symmetric padding",
         [](Graph& g, cf::BlockView& v, cf::BlockParams& p) {
             // The kernel is replaced to match the new setting, otherwise the shape check could
             // refuse it first. Symmetric padding for 4 taps is 1 + 1 = 2 frames, but 3 are needed
             // to keep the length.
             p.conv_kernel = 4, v.dw_w = g.random({4, 1, 16}, 1).t;
         },
         "parakeet encoder: block conv padding 1 + 1 does not keep the length for kernel 4"},
        {"pointwise weight of the wrong shape",
         [](Graph& g, cf::BlockView& v, cf::BlockParams&) {
             // 16 outputs would be enough for a plain convolution, but the gated linear unit needs
             // twice the width, 32.
             v.pw1_w = g.random({1, 16, 16}, 1).t;
         },
         "parakeet encoder: conv pw1_w has shape [1, 16, 16], expected [1, 16, 32]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Graph g;
        // A new block for each case, so one case's change cannot affect the next. The change is
        // made on the view and the parameters, not on the weights.
        const BlockWeights w = make_block(g, 110);
        cf::BlockView v = w.view();
        cf::BlockParams p = block_params(w.dims);
        c.spoil(g, v, p);
        // Opened after the block has been altered, so it records the messages of the check alone.
        test_support::LogCapture log;
        EXPECT_EQ(cf::check_block(v, p, "parakeet"), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << (log.empty() ? "" : log.lines()[0].second);
    }
}

TEST(ConformerChecks, BuildersRefuseInputsThatDoNotFit) {
    // Each would trip a ggml assertion if built.
    Graph g;
    const BlockWeights w = make_block(g, 120);
    const int d = 16;
    const Param x = g.random({d, 4}, 121, 1.0f);
    const Param positions = g.random({d, 7}, 122, 1.0f);
    const Param narrow = g.random({8, 4}, 123, 1.0f);
    // Three cached frames in two sequences, while x has only one sequence, so they cannot be
    // joined along time.
    const Param bad_cache = g.random({d, 3, 2}, 124, 1.0f);
    // Three rows, where 4 frames need 2 * 4 - 1 = 7.
    const Param short_table = g.random({d, 3}, 125, 1.0f);
    // Three keys for four queries, while the scores have four keys.
    const Param bad_mask = g.random({3, 4}, 126, 1.0f);
    // The valid base. Each refusal below starts from a copy or changes one input, so only one
    // thing is wrong at a time.
    const cf::BlockParams p = block_params(w.dims);
    test_support::LogCapture log;
    // The width is 8 where the block expects 16.
    EXPECT_EQ(cf::build_conformer_block(g.ctx(), narrow.t, positions.t, w.view(), p), nullptr);
    cf::BlockParams cached = p;
    cached.x_cache = bad_cache.t;
    EXPECT_EQ(cf::build_conformer_block(g.ctx(), x.t, positions.t, w.view(), cached), nullptr);
    EXPECT_EQ(cf::rel_pos_mhsa(g.ctx(), x.t, short_table.t, w.view(), p), nullptr);
    cf::BlockParams masked = p;
    masked.att_mask = bad_mask.t;
    EXPECT_EQ(cf::rel_pos_mhsa(g.ctx(), x.t, positions.t, w.view(), masked), nullptr);
    const Param one_frame = g.random({d, 1}, 127, 1.0f);
    cf::BlockParams explicit_pad = p;
    explicit_pad.conv_pad_left = 0, explicit_pad.conv_pad_right = 1;  // 2 frames for a 5-tap kernel
    EXPECT_EQ(cf::conv_module(g.ctx(), one_frame.t, w.view(), explicit_pad), nullptr);
    // Five refusals and five lines: each one reports its reason exactly once, with no second
    // message from an outer builder for an error that an inner one has already logged.
    EXPECT_EQ(log.lines().size(), 5u);
}

}  // namespace
