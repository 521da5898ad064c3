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

// Each Param pairs a graph tensor with the values read back from it, so one record serves both
// sides of a comparison: view() hands the tensors to the builder, and the reference reads `v`
// through the same member names. Members left at their default give null tensors in the view.
struct PreWeights {
    Param conv0_w, conv0_b, conv2_w, conv2_b, conv3_w, conv3_b, conv5_w, conv5_b, conv6_w, conv6_b, linear_w, linear_b;
    // The list is positional, so its order has to follow the member order of PreEncodeView; a swap
    // of two tensors would still compile.
    cf::PreEncodeView view() const {
        return {conv0_w.t, conv0_b.t, conv2_w.t, conv2_b.t, conv3_w.t,  conv3_b.t,
                conv5_w.t, conv5_b.t, conv6_w.t, conv6_b.t, linear_w.t, linear_b.t};
    }
};

// `flat` is F3 * C, the width the linear layer reads (0: no linear layer).
PreWeights make_pre(Graph& g, int channels, int flat, int d, ggml_type kernel = GGML_TYPE_F32) {
    // The seeds 1 to 12 differ so that no two weights share a random stream and a mixed-up tensor
    // shows in the output. `kernel` sets the type of the convolution weights alone; biases and the
    // linear layer stay F32.
    const int c = channels;
    PreWeights w;
    // Shapes are in ggml order: kernel width, kernel height, inputs per output, outputs. The mel
    // input has one channel, so this full convolution has the same shape as the depthwise ones
    // below.
    w.conv0_w = g.random({3, 3, 1, c}, 1, 0.5f, kernel), w.conv0_b = g.random({c}, 2, 0.1f);
    w.conv2_w = g.random({3, 3, 1, c}, 3, 0.5f, kernel), w.conv2_b = g.random({c}, 4, 0.1f);
    // The pointwise kernel mixes channels, hence c inputs for each of c outputs.
    w.conv3_w = g.random({1, 1, c, c}, 5, 0.5f, kernel), w.conv3_b = g.random({c}, 6, 0.1f);
    w.conv5_w = g.random({3, 3, 1, c}, 7, 0.5f, kernel), w.conv5_b = g.random({c}, 8, 0.1f);
    w.conv6_w = g.random({1, 1, c, c}, 9, 0.5f, kernel), w.conv6_b = g.random({c}, 10, 0.1f);
    if (flat > 0) w.linear_w = g.random({flat, d}, 11, 0.3f), w.linear_b = g.random({d}, 12, 0.1f);
    return w;
}

using block_ref::ref_pre_encode;

// Checks shapes alone: the graph is built but not computed, so a zero mel input is enough.
TEST(PreEncode, OutputSizes) {
    struct Case {
        int n_mels, frames;
        bool causal;
        int t3, f3;
    };
    // Each stage maps a length L to (L - 1) / 2 + 1, or to L / 2 + 1 when causal. 80 mels go 40,
    // 20, 10, or 41, 21, 11 causal; 100 frames go 50, 25, 13, or 51, 26, 14. The short inputs
    // probe the lower end: 1 stays 1, and causal 2 stays 2.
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
        // The load-time check must accept the same weights the builder accepts, so the two size
        // computations are held together here.
        EXPECT_EQ(cf::check_pre_encode(w.view(), c.n_mels, d, c.causal, "parakeet"), TRANSCRIBE_OK);
    }
}

// Computes a padded batch and compares it with the reference run one sequence at a time. The
// direct depthwise switch has no counterpart in the reference, so both settings must give the same
// numbers.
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
        // Three strided stages give f3: 16 mels go 8, 4, 2, or 9, 5, 3 causal. With 3 channels the
        // linear layer then reads 6 or 9 values per frame.
        auto len = [&](int l) { return causal ? l / 2 + 1 : (l - 1) / 2 + 1; };
        const int f3 = len(len(len(n_mels)));
        Graph g;
        const PreWeights w = make_pre(g, channels, f3 * channels, d, c.kernel);
        const Param mel = g.random({frames, n_mels, 1, batch}, 20, 1.0f);
        cf::ConvPolicy policy;
        policy.direct_dw_pre = c.direct_dw_pre, policy.causal_pre = c.causal_pre;
        cf::PreEncodeValidMasks masks;
        // Passing `masks` makes the builder create one mask per stage and return the tensors. They
        // have to be filled before run(), which computes the graph at once.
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
            // Time is axis 1 and the sequence is axis 3. The copy below places sequence b at b *
            // t_s, which relies on one value per frame.
            const int t_s = (int)m->ne[1];
            ASSERT_EQ(m->ne[3], batch);
            for (int b = 0; b < batch; ++b) {
                Vec v((size_t)t_s, 1.0f);
                // Zeroing one frame at each stage makes the second sequence differ from the first
                // in its masks, so a mask applied to the wrong sequence or stage changes the
                // result.
                if (b == 1) v[(size_t)t_s - 1] = 0.0f;
                std::memcpy((float*)m->data + (size_t)b * t_s, v.data(), v.size() * sizeof(float));
                mask_values[b].push_back(v);
            }
        }
        const Vec got = g.run(out);
        Vec want;
        for (int b = 0; b < batch; ++b) {
            // Pointers into mask_values are taken after the last push_back, since growing the
            // vectors would invalidate them.
            const Vec* m[3] = {&mask_values[b][0], &mask_values[b][1], &mask_values[b][2]};
            const Vec one(mel.v.begin() + (size_t)b * frames * n_mels,
                          mel.v.begin() + (size_t)(b + 1) * frames * n_mels);
            const Vec r = ref_pre_encode(w, one, frames, n_mels, channels, d, causal, m);
            // Sequences are appended in batch order because run() returns values with the batch as
            // the outermost axis.
            want.insert(want.end(), r.begin(), r.end());
        }
        // The reference uses F16 kernels after rounding, yet the graph may still round inside its
        // half-precision convolution, so those cases get the wider tolerance.
        expect_close(got, want, c.kernel == GGML_TYPE_F16 ? kF16Tol : kTol);
    }
}

TEST(PreEncode, StagesNamedUnderPrefix) {
    Graph g;
    const PreWeights w = make_pre(g, 2, 2 * 2, 4);
    const Param mel = g.constant({9, 16, 1, 1}, 0.0f);
    ASSERT_NE(cf::build_pre_encode(g.ctx(), w.view(), mel.t, {}, "enc.pre"), nullptr);
    // Lookup goes through the context, which knows tensors as soon as they are built, so nothing
    // has to be computed.
    for (const char* stage : {"mel_t", "conv0", "relu0", "conv2", "conv3", "relu3", "conv5", "conv6", "relu6",
                              "permuted", "flat_pre", "flat", "linear", "out"}) {
        EXPECT_NE(ggml_get_tensor(g.ctx(), (std::string("enc.pre.") + stage).c_str()), nullptr) << stage;
    }
    // A null prefix must leave stages unnamed: neither the bare stage name nor one with a leading
    // dot may appear. The second context holds just this build.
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
        // The capture has to exist before the build call, whose error message it records.
        test_support::LogCapture log;
        EXPECT_EQ(cf::build_pre_encode(g.ctx(), w.view(), mel.t, {}, nullptr, c.family), nullptr);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
    }
}

TEST(PreEncode, LoadCheckRefusesMalformedKernels) {
    struct Case {
        const char* label;
        // A lambda without captures converts to this pointer. It gets the graph so that a
        // replacement tensor lives in the same context as the rest.
        void (*spoil)(Graph&, cf::PreEncodeView&);
        const char* message;
    };
    // Each case breaks one tensor of an otherwise valid set with 2 channels, 16 mels and width 4.
    // The linear layer should read 2 * 2 = 4 values, so the width case supplies 5.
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
        // Spoiling changes this copy of the view; the weights in `w` keep their tensors.
        cf::PreEncodeView v = w.view();
        c.spoil(g, v);
        test_support::LogCapture log;
        EXPECT_EQ(cf::check_pre_encode(v, 16, 4, false, "parakeet"), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << (log.empty() ? "" : log.lines()[0].second);
    }
}

}  // namespace
