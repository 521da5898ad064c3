/*
 * Each test writes a small GGUF model to a temporary path, loads it through the public C call and
 * inspects the resulting model from the inside. The load() helper does that work: it keeps the
 * float values that were generated for the tensors, so a test can apply the expected conversion
 * itself and compare the loaded weights bit for bit. It also captures the log, which lets the
 * failure tests check the exact error text. The loaded model is owned by the returned record, so
 * references taken from it are valid only while that record lives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "models/parakeet/parakeet.h"
#include "support/log_capture.h"
#include "support/parakeet_fixture.h"
#include "transcribe.h"

namespace {

using namespace transcribe::parakeet;
using test_support::GgufWriter;
using test_support::LogCapture;
using test_support::ParakeetShape;

// Lets unique_ptr hand the model back through the C interface rather than delete it. unique_ptr
// does not call its deleter for a null pointer, so a failed load needs no special case.
struct ModelFree {
    void operator()(transcribe_model* model) const { transcribe_model_free(model); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;

// Writes a model of `shape` (keys changed by `keys`, tensors from `fill`)
// and loads it; `values` receives every tensor's written values.
struct Loaded {
    transcribe_status status = TRANSCRIBE_OK;
    // Null after a failed load, so tests assert on the status before they reach for parakeet().
    ModelPtr model;
    std::string error;  // the first error line
    std::map<std::string, std::vector<float>> values;

    // An unchecked downcast: the caller must know that the load succeeded. It returns a mutable
    // reference from a const method because the record only points to the model.
    ParakeetModel& parakeet() const { return *static_cast<ParakeetModel*>(model.get()); }
};

Loaded load(const std::string& name, const ParakeetShape& shape, const std::function<void(GgufWriter&)>& keys = {}) {
    Loaded out;
    GgufWriter w;
    test_support::add_parakeet_keys(w, shape);
    // Runs after the fixture's own keys, so a test can replace or remove one of them. The tensors
    // still follow the shape, which is how a test makes keys and tensors disagree.
    if (keys) keys(w);
    // Every tensor gets the next seed, so the values are repeatable from run to run but depend on
    // the order in which the fixture asks for tensors.
    uint32_t seed = 1;
    test_support::add_parakeet_tensors(w, shape, 3, [&](const std::string& n, const std::vector<int64_t>& ne) {
        int64_t count = 1;
        for (int64_t d : ne) count *= d;
        std::vector<float> v = test_support::random_values(size_t(count), seed++, 0.5f);
        // A variance goes under a square root when the batch norm is folded, so it is kept at 0.5
        // or more: a random -0.2 becomes 0.7.
        if (n.ends_with("running_var")) {
            for (float& x : v) x = 0.5f + std::fabs(x);
        }
        // Kept as the plain floats handed to the fixture. For an F16 or Q8_0 tensor the test must
        // do the same conversion before it compares.
        out.values[n] = v;
        return v;
    });
    const std::string path = test_support::temp_path(name);
    EXPECT_TRUE(w.write(path));
    LogCapture log;
    transcribe_model* model = nullptr;
    out.status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    // Ownership is taken before any check, so a model is released even when a later expectation
    // fails.
    out.model.reset(model);
    for (const auto& [level, text] : log.lines()) {
        // Later error lines are dropped, so a test's expected message is the first one logged,
        // where the failure began.
        if (level == TRANSCRIBE_LOG_ERROR && out.error.empty()) out.error = text;
    }
    return out;
}

// Reads through the back end rather than the data pointer, so it does not matter which buffer
// holds the tensor. The byte count assumes four bytes per element, hence the F32 check.
std::vector<float> tensor_values(const ggml_tensor* t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    EXPECT_EQ(t->type, GGML_TYPE_F32);
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

TEST(ParakeetLoad, ValidModelAndItsCapabilities) {
    Loaded m = load("tdt.gguf", {});
    ASSERT_EQ(m.status, 0) << m.error;
    const ParakeetModel& p = m.parakeet();
    EXPECT_EQ(p.variant, "tdt-0.6b-v2");
    EXPECT_EQ(p.caps.sample_rate, 16000);
    EXPECT_EQ(p.caps.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_FALSE(p.caps.translate);
    EXPECT_FALSE(p.caps.lang_detect);
    EXPECT_FALSE(p.caps.streaming);
    EXPECT_EQ(p.caps.max_audio_ms, 0);
    EXPECT_EQ(p.caps.features, 0x08u);
    EXPECT_EQ(p.caps.n_languages, 0);
    EXPECT_EQ(p.backend_name, "CPU");
    EXPECT_EQ(p.backend, p.plan.primary);
    EXPECT_GT(p.load_us, 0);
    ASSERT_NE(p.tokenizer(), nullptr);
    EXPECT_EQ(p.tokenizer()->tokens.size(), 6u);
    ASSERT_NE(p.mel, nullptr);
    EXPECT_EQ(p.mel->config().pad_mode, "constant");
    EXPECT_EQ(p.mel->config().num_mels, 16);
    EXPECT_FLOAT_EQ(p.mel->config().pre_emphasis, 0.97f);
    EXPECT_NE(p.weights_buffer, nullptr);
    EXPECT_EQ(p.gguf_strings.at("general.architecture"), "parakeet");

    const HostDecoderWeights& hd = p.host_decoder;
    EXPECT_EQ(hd.head_kind, HEAD_TDT);
    EXPECT_TRUE(hd.predictor.ready);
    EXPECT_TRUE(hd.joint.ready);
    EXPECT_EQ(hd.blank_id, 6);
    EXPECT_EQ(hd.max_symbols, 10);
    EXPECT_EQ(hd.durations, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    // Six tokens, the blank and five durations make 6 + 1 + 5 = 12 outputs. The blank takes id 6,
    // directly after the last token.
    EXPECT_EQ(hd.joint.n_out, 12);
    EXPECT_TRUE(hd.predictor.layers[0].wx.empty());  // host copies freed once uploaded
    EXPECT_TRUE(hd.joint.enc_w.empty());
    // The host tables hold the file's values.
    EXPECT_EQ(hd.predictor.embed, m.values["pred.embed.weight"]);
    // The host copy of this matrix is gone by now, so the values are read back from the uploaded
    // tensor.
    EXPECT_EQ(tensor_values(hd.predictor.layers[0].wh_tensor), m.values["pred.lstm.0.Wh"]);

    Loaded named = load("named.gguf", {}, [](GgufWriter& w) {
        w.set_string("stt.variant", "rnnt-1.1b");
        w.set_strings("general.languages", {"en"});
        w.set_bool("stt.capability.lang_detect", true);
    });
    ASSERT_EQ(named.status, 0) << named.error;
    EXPECT_EQ(named.parakeet().variant, "rnnt-1.1b");
    EXPECT_EQ(named.parakeet().caps.n_languages, 1);
    EXPECT_TRUE(named.parakeet().caps.lang_detect);

    ParakeetShape ctc;
    ctc.head = "ctc";
    Loaded c = load("ctc.gguf", ctc);
    ASSERT_EQ(c.status, 0) << c.error;
    // The CTC head has no duration outputs: six tokens and the blank make 7 classes. It has no
    // predictor either, so that part stays unready and the symbol limit stays 0.
    EXPECT_EQ(c.parakeet().host_decoder.ctc_n_classes, 7);
    EXPECT_EQ(c.parakeet().host_decoder.blank_id, 6);
    EXPECT_EQ(c.parakeet().host_decoder.max_symbols, 0);
    EXPECT_FALSE(c.parakeet().host_decoder.predictor.ready);
    EXPECT_EQ(c.parakeet().host_decoder.ctc_w, c.values["head.ctc.weight"]);
}

// A "chunked_limited" model with both contexts set streams cache-aware, a
// "chunked_limited_with_rc" model buffered; the file's own flag is only ever
// raised, never cleared.
TEST(ParakeetLoad, StreamingCapability) {
    struct Case {
        const char* style;
        int32_t left, right;
        int flag;  // -1: key absent
        bool streaming;
    };
    // The row with left -1 and right 13 must still load: its window is valid because -1 > -(13 +
    // 1) = -14. It only fails to count as streaming, since the left context is not set.
    const Case cases[] = {
        {"regular", -1, -1, -1, false},
        {"regular", 70, 13, -1, false},
        {"regular", -1, -1, 1, true},
        {"chunked_limited", 70, 13, -1, true},
        {"chunked_limited", 70, 13, 0, true},
        {"chunked_limited", -1, 13, -1, false},
        {"chunked_limited_with_rc", 70, 13, 0, true},
    };
    for (const Case& c : cases) {
        ParakeetShape shape;
        shape.head = "rnnt";
        shape.style = c.style;
        Loaded m = load("streaming.gguf", shape, [&](GgufWriter& w) {
            // Both contexts and the chunk choices are written for every style, so the style and
            // the values decide the result, not the presence of the keys.
            w.set_i32("stt.parakeet.encoder.att_context_left", c.left);
            w.set_i32("stt.parakeet.encoder.att_context_right", c.right);
            w.set_i32s("stt.parakeet.encoder.att_chunk_left_choices", {70});
            w.set_i32s("stt.parakeet.encoder.att_chunk_chunk_choices", {1});
            w.set_i32s("stt.parakeet.encoder.att_chunk_right_choices", {0});
            if (c.flag >= 0) w.set_bool("stt.capability.streaming", c.flag == 1);
        });
        // Stops the whole test at the first failed load, because the next line dereferences the
        // model.
        ASSERT_EQ(m.status, 0) << c.style << ": " << m.error;
        EXPECT_EQ(m.parakeet().caps.streaming, c.streaming) << c.style << " " << c.left << " " << c.right;
    }
}

// Batch norm computes gamma * (x - mean) / sqrt(var + eps) + beta, which is scale * x + shift with
// scale = gamma / sqrt(var + eps) and shift = beta - mean * scale. With gamma 2, var 4, mean 3 and
// beta 1 the scale is about 1 and the shift about -2.
TEST(ParakeetLoad, BatchNormFoldEqualsTheHostFormula) {
    Loaded m = load("bn.gguf", {});
    ASSERT_EQ(m.status, 0) << m.error;
    const ParakeetModel& p = m.parakeet();
    ASSERT_NE(p.bn_ctx, nullptr);
    for (size_t b = 0; b < p.weights.blocks.size(); ++b) {
        // Must match the names the fixture writes, as the values are looked up by full tensor
        // name.
        const std::string prefix = "enc.blocks." + std::to_string(b) + ".conv.bn.";
        const std::vector<float>& gamma = m.values[prefix + "weight"];
        const std::vector<float>& beta = m.values[prefix + "bias"];
        const std::vector<float>& mean = m.values[prefix + "running_mean"];
        const std::vector<float>& var = m.values[prefix + "running_var"];
        const std::vector<float> scale = tensor_values(p.weights.blocks[b].bn_scale);
        const std::vector<float> shift = tensor_values(p.weights.blocks[b].bn_shift);
        for (size_t i = 0; i < gamma.size(); ++i) {
            const float s = gamma[i] / std::sqrt(var[i] + 1e-5f);
            EXPECT_EQ(scale[i], s) << b << " " << i;
            // The comparison is exact, so the rounding has to match too: fma rounds once, while a
            // separate multiply and add round twice and may differ in the last bit.
            EXPECT_EQ(shift[i], std::fma(-mean[i], s, beta[i])) << b << " " << i;
        }
        // The block view takes the fused pair as its batch norm.
        EXPECT_EQ(p.weights.blocks[b].view().bn_scale, p.weights.blocks[b].bn_scale);
    }

    ParakeetShape layer_norm;
    layer_norm.conv_norm = "layer_norm";
    Loaded ln = load("ln.gguf", layer_norm);
    ASSERT_EQ(ln.status, 0) << ln.error;
    // With a layer norm there are no running statistics to fold, so neither the context nor the
    // buffer for the fused pair is created. The norm's own weight sits in conv_bn_w.
    EXPECT_EQ(ln.parakeet().bn_ctx, nullptr);
    EXPECT_EQ(ln.parakeet().bn_buffer, nullptr);
    for (const ParakeetBlock& b : ln.parakeet().weights.blocks) {
        EXPECT_EQ(b.bn_scale, nullptr);
        EXPECT_EQ(b.conv_bn_mean, nullptr);
        EXPECT_NE(b.conv_bn_w, nullptr);
    }
}

// On the CPU plan F16 pointwise kernels become F32 copies of the same
// values; the depthwise kernel stays F16.
TEST(ParakeetLoad, F16PointwiseKernelsArePromotedOnTheCpu) {
    ParakeetShape shape;
    shape.conv_type = GGML_TYPE_F16;
    Loaded m = load("f16.gguf", shape);
    ASSERT_EQ(m.status, 0) << m.error;
    const ParakeetModel& p = m.parakeet();
    ASSERT_NE(p.pw_f32_ctx, nullptr);
    ASSERT_NE(p.pw_f32_buffer, nullptr);
    for (size_t b = 0; b < p.weights.blocks.size(); ++b) {
        const ParakeetBlock& block = p.weights.blocks[b];
        EXPECT_EQ(block.conv_dw_w->type, GGML_TYPE_F16);
        for (const auto& [tensor, suffix] : {std::pair{block.conv_pw1_w, "pointwise1"}, std::pair{block.conv_pw2_w, "pointwise2"}}) {
            std::vector<float> want = m.values["enc.blocks." + std::to_string(b) + ".conv." + suffix + ".weight"];
            // The file stores F16, so the written floats have already lost precision. Widening F16
            // to F32 is exact, so one round trip here gives precisely the promoted values.
            for (float& v : want) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
            EXPECT_EQ(tensor_values(tensor), want) << b << " " << suffix;
        }
    }
}

// A quantised joint output matrix reaches the joint's back end dequantised.
TEST(ParakeetLoad, QuantisedJointOutputIsDequantised) {
    ParakeetShape shape;
    // Q8_0 packs values in blocks of 32, so the row length of the quantised matrix, the joint
    // width, must be a multiple of 32.
    shape.d_model = 32;
    shape.n_heads = 4;
    shape.pred_hidden = 32;
    shape.joint_hidden = 32;
    shape.head_type = GGML_TYPE_Q8_0;
    Loaded m = load("q8.gguf", shape);
    ASSERT_EQ(m.status, 0) << m.error;
    const HostJoint& joint = m.parakeet().host_decoder.joint;
    ASSERT_TRUE(joint.ready);
    const std::vector<float>& written = m.values["joint.out.weight"];
    // Rows are 32 values long. The default head has 12 outputs, so 384 floats make 12 rows of one
    // block each.
    std::vector<uint8_t> packed(ggml_row_size(GGML_TYPE_Q8_0, 32) * (written.size() / 32));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, written.data(), packed.data(), 0, int64_t(written.size() / 32), 32, nullptr);
    std::vector<float> want(written.size());
    // The whole matrix can be unpacked in one call because every row is a whole number of blocks.
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(packed.data(), want.data(), int64_t(want.size()));
    EXPECT_EQ(tensor_values(joint.out_w_tensor), want);
    EXPECT_NE(want, written);  // the values did go through Q8_0
}

TEST(ParakeetLoad, FailuresReleaseEverything) {
    struct Case {
        const char* what;
        ParakeetShape shape;
        std::function<void(GgufWriter&)> keys;
        std::string message;
    };
    ParakeetShape even_kernel;
    // Padding of 1 + 1 with kernel 4 turns n frames into n + 2 - 4 + 1 = n - 1, so the residual
    // addition would not fit.
    even_kernel.conv_kernel = 4;
    // Each case trips a different check, and the message is compared in full, so rewording an
    // error in the loader means changing it here. In the block count case the key says 5 while the
    // shape still writes 2 blocks.
    const Case cases[] = {
        {"a key", {}, [](GgufWriter& w) { w.set_string("stt.frontend.window", "hamming"); },
         "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {"the tokenizer", {}, [](GgufWriter& w) { w.remove("tokenizer.ggml.tokens"); },
         "tokenizer: required KV \"tokenizer.ggml.tokens\" missing or wrong type"},
        {"a capability", {}, [](GgufWriter& w) { w.set_u32("stt.capability.streaming", 1); },
         "loader: optional KV \"stt.capability.streaming\" has wrong type"},
        {"the block count", {}, [](GgufWriter& w) { w.set_u32("stt.parakeet.encoder.n_layers", 5); },
         "parakeet: KV \"stt.parakeet.encoder.n_layers\" calls for 5 blocks \"enc.blocks.N.norm_ff1.weight\", the file "
         "holds 2"},
        // An even depthwise kernel cannot keep the length with symmetric padding.
        {"an even kernel", even_kernel, {},
         "parakeet encoder: block conv padding 1 + 1 does not keep the length for kernel 4"},
        {"the mend", {}, [](GgufWriter& w) { w.set_string("stt.parakeet.encoder.att_context_style", "chunked_limited"); },
         "parakeet: att_context_style=chunked_limited with att_context_left=-1, att_context_right=-1 leaves no key "
         "frame visible to any query (needs att_context_right >= 0 and att_context_left > -(att_context_right + 1))"},
    };
    for (const Case& c : cases) {
        Loaded m = load(std::string(c.what) + ".gguf", c.shape, c.keys);
        EXPECT_EQ(m.status, 4) << c.what;
        // A failed load leaves the caller nothing to free.
        EXPECT_EQ(m.model, nullptr) << c.what;
        EXPECT_EQ(m.error, c.message) << c.what;
    }
}

TEST(ParakeetLoad, SessionsStartWithTheStreamingDefaults) {
    Loaded m = load("session.gguf", {});
    ASSERT_EQ(m.status, 0) << m.error;
    transcribe_session_params params;
    // Fills in the defaults first; called after the assignments it would overwrite them.
    transcribe_session_params_init(&params);
    params.n_threads = 3;
    params.precision = 2;
    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe_session_init(m.model.get(), &params, &session), 0);
    const auto* s = static_cast<const ParakeetSession*>(session);
    EXPECT_EQ(s->model, m.model.get());
    EXPECT_EQ(s->n_threads, 3);
    EXPECT_EQ(s->precision, 2);
    // The session only borrows the model, so m has to outlive it.
    EXPECT_EQ(s->owns_model, 0);
    // Neither a length nor a token id can be -1, so it marks that nothing has been computed or
    // emitted yet.
    EXPECT_EQ(s->pos_proj_len, -1);
    EXPECT_EQ(s->last_token, -1);
    EXPECT_TRUE(s->first_chunk);
    EXPECT_FALSE(s->buffered);
    EXPECT_EQ(s->sched, nullptr);
    transcribe_session_free(session);

    // A model of another family is refused.
    transcribe_model other;
    transcribe_session* none = nullptr;
    // Calls the family's own entry directly with a plain model. It must refuse before any downcast
    // is used, and it leaves the output pointer null.
    EXPECT_EQ(init_context(&other, &params, &none), 1);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
