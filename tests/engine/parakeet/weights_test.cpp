/*
 * Checks how the tensors of a model file are bound to weight handles, using descriptors that have
 * a name, type and shape but no data. A helper turns a model shape into hyper-parameters and a
 * ggml context, with hooks to alter keys or tensors on the way, then runs the binding while
 * capturing the log. The tests first bind intact models and look at which handles are set or null.
 * They then damage one thing at a time and compare the status and the exact text of the first
 * error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ggml.h"
#include "models/parakeet/parakeet.h"
#include "support/log_capture.h"
#include "support/parakeet_fixture.h"

namespace {

using namespace transcribe::parakeet;
using test_support::GgufWriter;
using test_support::LogCapture;
using test_support::ParakeetShape;
using test_support::TensorSpec;

// Tensor descriptors (no data) of `shape`, each passed through `edit` first
// (which may drop it by clearing its name), plus hyper-parameters read from
// the shape's keys.
class Descriptors {
public:
    explicit Descriptors(const ParakeetShape& shape, const std::function<void(TensorSpec&)>& edit = {},
                         const std::function<void(GgufWriter&)>& keys = {}) {
        GgufWriter w;
        test_support::add_parakeet_keys(w, shape);
        // Runs after the defaults, so it can override them, but it reaches the hyper-parameters
        // only: the specs still follow shape. Setting n_layers to 3 here leaves tensors for 2
        // blocks, which is how the count mismatches are made.
        if (keys) keys(w);
        EXPECT_EQ(read_parakeet_hparams(w.gguf(), hparams), 0);
        std::vector<TensorSpec> specs = test_support::parakeet_tensor_specs(shape);
        // The last field is no_alloc: the context needs room for tensor headers only, with a
        // margin of eight.
        ggml_init_params params{(specs.size() + 8) * ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(params);
        for (TensorSpec& spec : specs) {
            if (edit) edit(spec);
            if (spec.name.empty()) continue;
            ggml_tensor* t = ggml_new_tensor(ctx, spec.type, int(spec.ne.size()), spec.ne.data());
            ggml_set_name(t, spec.name.c_str());
        }
    }
    ~Descriptors() { ggml_free(ctx); }
    // The context has one owner; a copy would free it twice.
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;

    // The status of binding and the first error line.
    std::pair<transcribe_status, std::string> bind() {
        // Must exist before the call to catch its lines. Other log levels are skipped, and without
        // an error the text is empty, which is what the valid cases expect.
        LogCapture log;
        const transcribe_status status = build_parakeet_weights(ctx, hparams, weights);
        for (const auto& [level, text] : log.lines()) {
            if (level == TRANSCRIBE_LOG_ERROR) return {status, text};
        }
        return {status, ""};
    }

    ggml_context* ctx = nullptr;
    ParakeetHParams hparams;
    // Holds pointers to tensors inside ctx, so the handles are valid only as long as this object
    // lives.
    ParakeetWeights weights;
};

// Binds three models: the default shape with predictor and joint, one with biases and layer norm,
// and a CTC one. A handle the model has no use for must be null, and its absence is not an error.
TEST(ParakeetWeights, BindsEveryHandleOfTheTables) {
    ParakeetShape shape;
    Descriptors tdt(shape);
    ASSERT_EQ(tdt.bind().first, 0);
    const ParakeetWeights& w = tdt.weights;
    ASSERT_EQ(w.blocks.size(), 2u);
    EXPECT_STREQ(ggml_get_name(w.pre_encode.linear_w), "enc.pre_encode.out.weight");
    EXPECT_STREQ(ggml_get_name(w.blocks[1].conv_dw_w), "enc.blocks.1.conv.depthwise.weight");
    EXPECT_STREQ(ggml_get_name(w.blocks[0].conv_bn_var), "enc.blocks.0.conv.bn.running_var");
    EXPECT_EQ(w.blocks[0].attn_q_b, nullptr);  // no biases without use_bias
    EXPECT_EQ(w.blocks[0].bn_scale, nullptr);  // made by the fold, not bound
    ASSERT_EQ(w.predictor.layers.size(), 1u);
    EXPECT_STREQ(ggml_get_name(w.predictor.layers[0].wh), "pred.lstm.0.Wh");
    EXPECT_STREQ(ggml_get_name(w.joint_out_b), "joint.out.bias");
    EXPECT_EQ(w.ctc_w, nullptr);
    EXPECT_EQ(w.prompt_mlp0_w, nullptr);

    // Changing shape doesn't affect tdt, which built its descriptors and hyper-parameters in the
    // constructor and keeps no reference to it.
    shape.use_bias = true;
    shape.conv_norm = "layer_norm";
    Descriptors biased(shape);
    ASSERT_EQ(biased.bind().first, 0);
    const ParakeetBlock& b = biased.weights.blocks[1];
    for (ggml_tensor* bias : {b.ff1_linear1_b, b.ff1_linear2_b, b.attn_q_b, b.attn_k_b, b.attn_v_b, b.attn_out_b,
                              b.conv_pw1_b, b.conv_dw_b, b.conv_pw2_b, b.ff2_linear1_b, b.ff2_linear2_b}) {
        EXPECT_NE(bias, nullptr);
    }
    EXPECT_EQ(b.conv_bn_mean, nullptr);  // layer norm: no running statistics
    EXPECT_EQ(b.conv_bn_var, nullptr);
    // The block view hands the "conv.bn" pair over as the layer norm.
    EXPECT_EQ(b.view().conv_ln_w, b.conv_bn_w);
    EXPECT_EQ(b.view().bn_scale, nullptr);

    ParakeetShape ctc;
    ctc.head = "ctc";
    Descriptors ctc_model(ctc);
    ASSERT_EQ(ctc_model.bind().first, 0);
    // The class count is read off the head's weight; the refusal cases below show the bias being
    // checked against the same 7.
    EXPECT_EQ(ctc_model.hparams.ctc_num_classes, 7);
    EXPECT_EQ(ctc_model.weights.predictor.embed, nullptr);
    EXPECT_EQ(ctc_model.weights.joint_enc_w, nullptr);

    ParakeetHParams h;
    EXPECT_EQ(build_parakeet_weights(nullptr, h, tdt.weights), 1);
}

TEST(ParakeetWeights, RefusesMissingMistypedAndMisshapenTensors) {
    struct Case {
        const char* what;
        ParakeetShape shape;
        std::function<void(TensorSpec&)> edit;
        std::function<void(GgufWriter&)> keys;
        std::string message;
    };
    // Makes a hook that changes the one tensor of that name. It captures by value because it
    // outlives this call. A misspelt name would alter nothing, and the case would then fail on its
    // status.
    auto edit = [](const char* name, std::function<void(TensorSpec&)> change) {
        return [=](TensorSpec& spec) {
            if (spec.name == name) change(spec);
        };
    };
    ParakeetShape ctc;
    ctc.head = "ctc";
    ParakeetShape batch_norm;
    // Norm weights must be f32 while convolution kernels may also be f16, so quantised kernels are
    // refused. Block counts are compared as a whole: asking for 3 blocks reports the key and both
    // counts, not a missing tensor of the third block.
    const Case cases[] = {
        {"missing depthwise", {}, edit("enc.blocks.1.conv.depthwise.weight", [](TensorSpec& s) { s.name.clear(); }), {},
         "parakeet: missing tensor \"enc.blocks.1.conv.depthwise.weight\""},
        {"missing running mean", batch_norm,
         edit("enc.blocks.0.conv.bn.running_mean", [](TensorSpec& s) { s.name.clear(); }), {},
         "parakeet: missing tensor \"enc.blocks.0.conv.bn.running_mean\""},
        {"f16 norm", {}, edit("enc.blocks.0.norm_ff1.weight", [](TensorSpec& s) { s.type = GGML_TYPE_F16; }), {},
         "parakeet: tensor \"enc.blocks.0.norm_ff1.weight\" type mismatch: expected one of {f32}, got f16"},
        {"quantised kernel", {}, edit("enc.pre_encode.conv.3.weight", [](TensorSpec& s) { s.type = GGML_TYPE_Q8_0; }),
         {}, "parakeet: tensor \"enc.pre_encode.conv.3.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
        {"joint out rows", {}, edit("joint.out.weight", [](TensorSpec& s) { s.ne = {8, 11}; }), {},
         "parakeet: tensor \"joint.out.weight\" shape mismatch: expected ne[1]=12, got 11"},
        {"pos bias rank", {}, edit("enc.blocks.1.attn.pos_bias_u", [](TensorSpec& s) { s.ne = {4, 2, 2}; }), {},
         "parakeet: tensor \"enc.blocks.1.attn.pos_bias_u\" has unexpected non-1 ne[2]=2 (rank too high)"},
        {"ctc head of one class", ctc, edit("head.ctc.weight", [](TensorSpec& s) { s.ne = {1, 8, 1}; }), {},
         "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
        {"no ctc head", ctc, edit("head.ctc.weight", [](TensorSpec& s) { s.name.clear(); }), {},
         "parakeet: missing tensor \"head.ctc.weight\""},
        {"ctc bias", ctc, edit("head.ctc.bias", [](TensorSpec& s) { s.ne = {6}; }), {},
         "parakeet: tensor \"head.ctc.bias\" shape mismatch: expected ne[0]=7, got 6"},
        {"more blocks than the file holds", {}, {},
         [](GgufWriter& w) { w.set_u32("stt.parakeet.encoder.n_layers", 3); },
         "parakeet: KV \"stt.parakeet.encoder.n_layers\" calls for 3 blocks \"enc.blocks.N.norm_ff1.weight\", the "
         "file holds 2"},
        {"more predictor layers than the file holds", {}, {},
         [](GgufWriter& w) { w.set_u32("stt.parakeet.predictor.n_layers", 2); },
         "parakeet: KV \"stt.parakeet.predictor.n_layers\" calls for 2 blocks \"pred.lstm.N.Wx\", the file holds 1"},
        {"prompt without its MLP", {}, {},
         [](GgufWriter& w) {
             // The prompt keys are complete, so reading the hyper-parameters succeeds and the
             // refusal comes from binding, where the MLP tensors are absent.
             w.set_u32("stt.parakeet.prompt.num_prompts", 2);
             w.set_u32("stt.parakeet.prompt.hidden", 16);
             w.set_string("stt.parakeet.prompt.field", "lang");
             w.set_string("stt.parakeet.prompt.activation", "relu");
             w.set_strings("stt.parakeet.prompt.dictionary.locales", {"en-US"});
             w.set_i32s("stt.parakeet.prompt.dictionary.indices", {0});
         },
         "parakeet: missing tensor \"prompt.mlp.0.weight\""},
    };
    for (const Case& c : cases) {
        Descriptors d(c.shape, c.edit, c.keys);
        const auto [status, message] = d.bind();
        EXPECT_EQ(status, 4) << c.what;
        EXPECT_EQ(message, c.message) << c.what;
    }
}

// 128 mel bins and 176 channels: 16 bins are left after three symmetric
// stride-2 convolutions and 17 after three causal ones.
TEST(ParakeetWeights, PreEncodeOutputWidthFollowsTheStyle) {
    // The projection's input width is channels times remaining bins: 176 * 16 = 2816 or 176 * 17 =
    // 2992. Of the two chunked styles only chunked_limited takes the causal count. Each refused
    // case uses the width of the other kind, so swapping the two would fail both ways.
    struct Case {
        const char* style;
        int64_t width;
        transcribe_status status;
        std::string message;
    };
    const Case cases[] = {
        {"regular", 2816, TRANSCRIBE_OK, ""},
        {"chunked_limited_with_rc", 2816, TRANSCRIBE_OK, ""},
        {"chunked_limited", 2992, TRANSCRIBE_OK, ""},
        {"regular", 2992, TRANSCRIBE_ERR_GGUF_LOAD,
         "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=2816, got 2992"},
        {"chunked_limited", 2816, TRANSCRIBE_ERR_GGUF_LOAD,
         "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=2992, got 2816"},
    };
    for (const Case& c : cases) {
        ParakeetShape shape;
        shape.head = "rnnt";
        shape.num_mels = 128;
        shape.channels = 176;
        Descriptors d(
            shape,
            [&](TensorSpec& spec) {
                // Only this width is forced; the other tensors follow shape. The hooks may capture
                // c by reference since they run inside the constructor.
                if (spec.name == "enc.pre_encode.out.weight") spec.ne[0] = c.width;
            },
            [&](GgufWriter& w) {
                w.set_string("stt.parakeet.encoder.att_context_style", c.style);
                // The context and choice keys are the same for each style, so the cases differ
                // only in style and width.
                w.set_i32("stt.parakeet.encoder.att_context_left", 70);
                w.set_i32("stt.parakeet.encoder.att_context_right", 13);
                w.set_i32s("stt.parakeet.encoder.att_chunk_left_choices", {70});
                w.set_i32s("stt.parakeet.encoder.att_chunk_chunk_choices", {1});
                w.set_i32s("stt.parakeet.encoder.att_chunk_right_choices", {0});
            });
        const auto [status, message] = d.bind();
        EXPECT_EQ(status, c.status) << c.style << " " << c.width;
        EXPECT_EQ(message, c.message) << c.style << " " << c.width;
    }
}

}  // namespace
