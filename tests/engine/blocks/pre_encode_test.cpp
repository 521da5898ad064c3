// The 8x pre-encode against a plain convolution reference; its sizes, stage
// names, valid-frame masks and width checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/blocks/conformer.h"
#include "engine/blocks/graph_harness.h"
#include "engine/blocks/reference.h"
#include "support/log_capture.h"

namespace {

using block_ref::Vec;
using block_test::expect_close;
using block_test::Graph;
using block_test::kF16Tol;
using block_test::kTol;
using block_test::Param;
namespace cf = transcribe::conformer;

struct PreWeights {
    Param conv0_w, conv0_b, conv2_w, conv2_b, conv3_w, conv3_b, conv5_w, conv5_b, conv6_w, conv6_b, linear_w, linear_b;
    cf::PreEncodeView view() const {
        return {conv0_w.t, conv0_b.t, conv2_w.t, conv2_b.t, conv3_w.t,  conv3_b.t,
                conv5_w.t, conv5_b.t, conv6_w.t, conv6_b.t, linear_w.t, linear_b.t};
    }
};

// `flat` is F3 * C, the width the linear layer reads (0: no linear layer).
PreWeights make_pre(Graph& g, int channels, int flat, int d, ggml_type kernel = GGML_TYPE_F32) {
    const int c = channels;
    PreWeights w;
    w.conv0_w = g.random({3, 3, 1, c}, 1, 0.5f, kernel), w.conv0_b = g.random({c}, 2, 0.1f);
    w.conv2_w = g.random({3, 3, 1, c}, 3, 0.5f, kernel), w.conv2_b = g.random({c}, 4, 0.1f);
    w.conv3_w = g.random({1, 1, c, c}, 5, 0.5f, kernel), w.conv3_b = g.random({c}, 6, 0.1f);
    w.conv5_w = g.random({3, 3, 1, c}, 7, 0.5f, kernel), w.conv5_b = g.random({c}, 8, 0.1f);
    w.conv6_w = g.random({1, 1, c, c}, 9, 0.5f, kernel), w.conv6_b = g.random({c}, 10, 0.1f);
    if (flat > 0) w.linear_w = g.random({flat, d}, 11, 0.3f), w.linear_b = g.random({d}, 12, 0.1f);
    return w;
}

// [C][T][F] feature maps.
struct Maps {
    int c = 0, t = 0, f = 0;
    Vec v;
    float at(int ci, int ti, int fi) const { return v[((size_t)ci * t + ti) * f + fi]; }
};

// Stride-s correlation; `before` zeros ahead of each axis, output length
// (L + before + after - K) / s + 1. depthwise: one input map per output.
Maps ref_conv(const Maps& in, const Vec& w, const Vec& b, int out_c, int k, int s, int before, int after,
              bool depthwise) {
    Maps out;
    out.c = out_c;
    out.t = (in.t + before + after - k) / s + 1;
    out.f = (in.f + before + after - k) / s + 1;
    out.v.assign((size_t)out.c * out.t * out.f, 0.0f);
    const int in_per_out = depthwise ? 1 : in.c;
    for (int o = 0; o < out.c; ++o)
        for (int ty = 0; ty < out.t; ++ty)
            for (int fx = 0; fx < out.f; ++fx) {
                double acc = b[o];
                for (int ii = 0; ii < in_per_out; ++ii) {
                    const int i = depthwise ? o : ii;
                    for (int kh = 0; kh < k; ++kh)
                        for (int kw = 0; kw < k; ++kw) {
                            const int st = ty * s + kh - before, sf = fx * s + kw - before;
                            if (st < 0 || st >= in.t || sf < 0 || sf >= in.f) continue;
                            acc += (double)w[(((size_t)o * in_per_out + ii) * k + kh) * k + kw] * in.at(i, st, sf);
                        }
                }
                out.v[((size_t)o * out.t + ty) * out.f + fx] = (float)acc;
            }
    return out;
}

void relu_masked(Maps& m, const Vec* mask) {
    for (int c = 0; c < m.c; ++c)
        for (int t = 0; t < m.t; ++t)
            for (int f = 0; f < m.f; ++f) {
                float& v = m.v[((size_t)c * m.t + t) * m.f + f];
                v = std::max(v, 0.0f) * (mask != nullptr ? (*mask)[t] : 1.0f);
            }
}

// One sequence: mel (t, f) at f * T + t -> [d, T3].
Vec ref_pre_encode(const PreWeights& w, const Vec& mel, int frames, int n_mels, int channels, int d, bool causal,
                   const Vec* masks[3]) {
    Maps x{1, frames, n_mels, Vec((size_t)frames * n_mels)};
    for (int t = 0; t < frames; ++t)
        for (int f = 0; f < n_mels; ++f) x.v[(size_t)t * n_mels + f] = mel[(size_t)f * frames + t];
    const int before = causal ? 2 : 1, after = 1;
    x = ref_conv(x, w.conv0_w.v, w.conv0_b.v, channels, 3, 2, before, after, false);
    relu_masked(x, masks[0]);
    x = ref_conv(x, w.conv2_w.v, w.conv2_b.v, channels, 3, 2, before, after, true);
    x = ref_conv(x, w.conv3_w.v, w.conv3_b.v, channels, 1, 1, 0, 0, false);
    relu_masked(x, masks[1]);
    x = ref_conv(x, w.conv5_w.v, w.conv5_b.v, channels, 3, 2, before, after, true);
    x = ref_conv(x, w.conv6_w.v, w.conv6_b.v, channels, 1, 1, 0, 0, false);
    relu_masked(x, masks[2]);
    Vec flat((size_t)x.t * x.c * x.f);
    for (int t = 0; t < x.t; ++t)
        for (int c = 0; c < x.c; ++c)
            for (int f = 0; f < x.f; ++f) flat[((size_t)t * x.c + c) * x.f + f] = x.at(c, t, f);
    return block_ref::linear(w.linear_w.v, &w.linear_b.v, flat, x.c * x.f, d, x.t);
}

TEST(PreEncode, OutputSizes) {
    struct Case {
        int n_mels, frames;
        bool causal;
        int t3, f3;
    };
    const Case cases[] = {
        {80, 100, false, 13, 10}, {80, 100, true, 14, 11}, {128, 1, false, 1, 16},
        {64, 7, false, 1, 8},     {80, 2, true, 2, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_mels << " x " << c.frames << (c.causal ? " causal" : ""));
        Graph g;
        const int channels = 2, d = 8;
        const PreWeights w = make_pre(g, channels, c.f3 * channels, d);
        const Param mel = g.constant({c.frames, c.n_mels, 1, 1}, 0.0f);
        cf::ConvPolicy policy;
        policy.causal_pre = c.causal;
        ggml_tensor* out = cf::build_pre_encode(g.ctx(), w.view(), mel.t, policy);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(block_test::shape_of(out), (std::vector<int64_t>{d, c.t3, 1, 1}));
        EXPECT_EQ(cf::check_pre_encode(w.view(), c.n_mels, d, c.causal, "parakeet"), TRANSCRIBE_OK);
    }
}

TEST(PreEncode, MatchesReferenceWithMasks) {
    struct Case {
        uint8_t direct_dw_pre, causal_pre;
        ggml_type kernel;
    };
    const Case cases[] = {
        {0, 0, GGML_TYPE_F32}, {1, 0, GGML_TYPE_F32}, {0, 1, GGML_TYPE_F32},
        {1, 1, GGML_TYPE_F32}, {0, 0, GGML_TYPE_F16}, {1, 1, GGML_TYPE_F16},
    };
    const int n_mels = 16, frames = 13, channels = 3, d = 8, batch = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "direct " << int(c.direct_dw_pre) << " causal " << int(c.causal_pre) << " "
                                        << ggml_type_name(c.kernel));
        const bool causal = c.causal_pre != 0;
        auto len = [&](int l) { return causal ? l / 2 + 1 : (l - 1) / 2 + 1; };
        const int f3 = len(len(len(n_mels)));
        Graph g;
        const PreWeights w = make_pre(g, channels, f3 * channels, d, c.kernel);
        const Param mel = g.random({frames, n_mels, 1, batch}, 20, 1.0f);
        cf::ConvPolicy policy;
        policy.direct_dw_pre = c.direct_dw_pre, policy.causal_pre = c.causal_pre;
        cf::PreEncodeValidMasks masks;
        ggml_tensor* out = cf::build_pre_encode(g.ctx(), w.view(), mel.t, policy, nullptr, nullptr, &masks);
        ASSERT_NE(out, nullptr);
        ASSERT_NE(masks.s1, nullptr);
        ASSERT_NE(masks.s2, nullptr);
        ASSERT_NE(masks.s3, nullptr);
        EXPECT_STREQ(ggml_get_name(masks.s1), "pre_encode.valid_mask.s1");
        EXPECT_STREQ(ggml_get_name(masks.s3), "pre_encode.valid_mask.s3");
        EXPECT_TRUE(masks.s2->flags & GGML_TENSOR_FLAG_INPUT);
        // The second sequence is shorter: its last frames are padding.
        std::vector<Vec> mask_values[2];
        ggml_tensor* mask_tensors[3] = {masks.s1, masks.s2, masks.s3};
        for (int s = 0; s < 3; ++s) {
            ggml_tensor* m = mask_tensors[s];
            const int t_s = (int)m->ne[1];
            ASSERT_EQ(m->ne[3], batch);
            for (int b = 0; b < batch; ++b) {
                Vec v((size_t)t_s, 1.0f);
                if (b == 1) v[(size_t)t_s - 1] = 0.0f;
                std::memcpy((float*)m->data + (size_t)b * t_s, v.data(), v.size() * sizeof(float));
                mask_values[b].push_back(v);
            }
        }
        const Vec got = g.run(out);
        Vec want;
        for (int b = 0; b < batch; ++b) {
            const Vec* m[3] = {&mask_values[b][0], &mask_values[b][1], &mask_values[b][2]};
            const Vec one(mel.v.begin() + (size_t)b * frames * n_mels,
                          mel.v.begin() + (size_t)(b + 1) * frames * n_mels);
            const Vec r = ref_pre_encode(w, one, frames, n_mels, channels, d, causal, m);
            want.insert(want.end(), r.begin(), r.end());
        }
        expect_close(got, want, c.kernel == GGML_TYPE_F16 ? kF16Tol : kTol);
    }
}

TEST(PreEncode, StagesNamedUnderPrefix) {
    Graph g;
    const PreWeights w = make_pre(g, 2, 2 * 2, 4);
    const Param mel = g.constant({9, 16, 1, 1}, 0.0f);
    ASSERT_NE(cf::build_pre_encode(g.ctx(), w.view(), mel.t, {}, "enc.pre"), nullptr);
    for (const char* stage : {"mel_t", "conv0", "relu0", "conv2", "conv3", "relu3", "conv5", "conv6", "relu6",
                              "permuted", "flat_pre", "flat", "linear", "out"}) {
        EXPECT_NE(ggml_get_tensor(g.ctx(), (std::string("enc.pre.") + stage).c_str()), nullptr) << stage;
    }
    Graph bare;
    const PreWeights w2 = make_pre(bare, 2, 2 * 2, 4);
    const Param mel2 = bare.constant({9, 16, 1, 1}, 0.0f);
    ASSERT_NE(cf::build_pre_encode(bare.ctx(), w2.view(), mel2.t, {}), nullptr);
    EXPECT_EQ(ggml_get_tensor(bare.ctx(), ".conv0"), nullptr);
    EXPECT_EQ(ggml_get_tensor(bare.ctx(), "conv0"), nullptr);
}

TEST(PreEncode, WidthMismatchIsRefusedWithMessage) {
    struct Case {
        const char* family;
        const char* message;
    };
    const Case cases[] = {
        {"parakeet", "parakeet encoder: pre_encode_in mismatch: F'*C=4 but out_w expects 5"},
        {nullptr, "conformer encoder: pre_encode_in mismatch: F'*C=4 but out_w expects 5"},
    };
    for (const Case& c : cases) {
        Graph g;
        const PreWeights w = make_pre(g, 2, 5, 4);  // F3 * C is 2 * 2
        const Param mel = g.constant({9, 16, 1, 1}, 0.0f);
        test_support::LogCapture log;
        EXPECT_EQ(cf::build_pre_encode(g.ctx(), w.view(), mel.t, {}, nullptr, c.family), nullptr);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
    }
}

TEST(PreEncode, LoadCheckRefusesMalformedKernels) {
    struct Case {
        const char* label;
        void (*spoil)(Graph&, cf::PreEncodeView&);
        const char* message;
    };
    const Case cases[] = {
        {"pointwise kernel not square",
         [](Graph& g, cf::PreEncodeView& v) {
             v.conv3_w = g.random({1, 1, 2, 3}, 1).t;
         },
         "parakeet encoder: pre_encode conv3_w has shape [1, 1, 2, 3], expected [1, 1, 2, 2]"},
        {"first convolution with two input channels",
         [](Graph& g, cf::PreEncodeView& v) {
             v.conv0_w = g.random({3, 3, 2, 2}, 1).t;
         },
         "parakeet encoder: pre_encode conv0_w has shape [3, 3, 2, 2], expected [3, 3, 1, 2]"},
        {"linear width",
         [](Graph& g, cf::PreEncodeView& v) {
             v.linear_w = g.random({5, 4}, 1).t;
         },
         "parakeet encoder: pre_encode linear_w has shape [5, 4], expected [4, 4]"},
        {"missing depthwise", [](Graph&, cf::PreEncodeView& v) { v.conv5_w = nullptr; },
         "parakeet encoder: pre_encode conv5_w is missing"},
        {"bf16 kernel",
         [](Graph& g, cf::PreEncodeView& v) { v.conv2_w = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_BF16, 3, 3, 1, 2); },
         "parakeet encoder: pre_encode conv2_w has type bf16, expected f32 or f16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Graph g;
        const PreWeights w = make_pre(g, 2, 2 * 2, 4);
        cf::PreEncodeView v = w.view();
        c.spoil(g, v);
        test_support::LogCapture log;
        EXPECT_EQ(cf::check_pre_encode(v, 16, 4, false, "parakeet"), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << (log.empty() ? "" : log.lines()[0].second);
    }
}

}  // namespace
