// Keys, tensors and the load of the gigaam family.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "models/gigaam/gigaam.h"
#include "support/gigaam_fixture.h"
#include "support/log_capture.h"
#include "support/mutant_runner.h"
#include "transcribe.h"

namespace {

using test_support::GgufWriter;
using test_support::GigaamShape;
using test_support::LogCapture;

using KeyEdit = std::function<void(GgufWriter&)>;

// A file of `shape` with `edit` applied to its keys and `tensor_edit` to
// its tensor list (may drop or change entries).
std::string write_model(const std::string& name, const GigaamShape& shape, const KeyEdit& edit = {},
                        const std::function<void(std::vector<test_support::TensorSpec>&)>& tensor_edit = {}) {
    // The tensor list comes from the shape, not from the edited keys. A key edit can therefore
    // make a file whose keys and tensors disagree, which several cases need.
    GgufWriter w;
    test_support::add_gigaam_keys(w, shape);
    // An edit left out is an empty std::function, and calling one would throw.
    if (edit) edit(w);
    std::vector<test_support::TensorSpec> specs = test_support::gigaam_tensor_specs(shape);
    if (tensor_edit) tensor_edit(specs);
    uint32_t seed = 1;
    // Seeds follow the position in the list, so dropping an entry also changes the values of those
    // after it. Tests should not compare values across such files.
    for (const auto& spec : specs) w.add_tensor_random(spec.name, spec.type, spec.ne, seed++);
    const std::string path = test_support::temp_path(name);
    EXPECT_TRUE(w.write(path));
    return path;
}

transcribe_status load(const std::string& path, transcribe_model** model) {
    return transcribe_model_load_file(path.c_str(), nullptr, model);
}

// Counts error lines only, so a refusal that is logged at a milder level does not satisfy a test.
// The text may stand anywhere in the line.
bool logged_containing(const LogCapture& log, const std::string& text) {
    for (const auto& [level, line] : log.lines()) {
        if (level == TRANSCRIBE_LOG_ERROR && line.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(GigaamLoad, ModelsOfBothHeadsAndTheirCapabilities) {
    // Both heads go through the same checks; only the host copies below depend on the head.
    for (bool ctc : {false, true}) {
        LogCapture log;
        GigaamShape shape;
        shape.ctc = ctc;
        transcribe_model* model = nullptr;
        // A fatal check, as the lines below dereference the model.
        ASSERT_EQ(load(write_model("ok.gguf", shape), &model), 0) << ctc;
        const auto* g = static_cast<const transcribe::gigaam::GigaamModel*>(model);
        EXPECT_EQ(model->variant, "gigaam-v3-e2e-rnnt");
        EXPECT_EQ(model->caps.sample_rate, 16000);
        EXPECT_EQ(model->caps.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
        // In milliseconds: 25 seconds, or 400000 samples at the 16000 Hz above.
        EXPECT_EQ(model->caps.max_audio_ms, 25000);
        EXPECT_EQ(model->caps.n_languages, 0);
        EXPECT_FALSE(model->caps.translate);
        // Masks out one bit, so other features may be set without failing the test.
        EXPECT_EQ(model->caps.features & 0x8u, 0x8u);
        EXPECT_EQ(model->backend_name, "CPU");
        EXPECT_EQ(g->hparams.is_ctc, ctc);
        EXPECT_FALSE(g->hparams.center);
        // The head's host copies are row-major out x in.
        if (ctc) {
            EXPECT_EQ(g->host.ctc_w.size(), size_t(shape.d_model * shape.classes()));
        } else {
            // Must stop the test on failure, because the next line indexes the first layer.
            ASSERT_EQ(g->host.lstm.size(), 1u);
            // An LSTM has four gate blocks, each with pred_hidden rows over pred_hidden inputs,
            // hence 4 * h * h values.
            EXPECT_EQ(g->host.lstm[0].wx.size(), size_t(4 * shape.pred_hidden * shape.pred_hidden));
            EXPECT_EQ(g->host.joint_out_w.size(), size_t(shape.joint_hidden * shape.classes()));
        }
        EXPECT_EQ(g->mel.window.size(), size_t(shape.win_length));
        // A real signal needs only the bins from zero to half the sample rate: an FFT of 400 gives
        // 201.
        EXPECT_EQ(g->mel.n_bins, shape.n_fft / 2 + 1);
        transcribe_model_free(model);
    }
}

TEST(GigaamLoad, VariantFromTheFileAndNoStreaming) {
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(write_model("variant.gguf", {}, [](GgufWriter& w) { w.set_string("stt.variant", "gigaam-v2-ctc"); }),
                   &model),
              0);
    // The variant is the text of the key as written in the file.
    EXPECT_EQ(model->variant, "gigaam-v2-ctc");
    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe_session_init(model, nullptr, &session), 0);
    transcribe_stream_params stream;
    transcribe_stream_params_init(&stream);
    // The refusal comes from opening the stream; the session itself is created normally, as the
    // check above requires.
    EXPECT_EQ(transcribe_stream_begin(session, nullptr, &stream), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    // The session goes before the model it was created from.
    transcribe_session_free(session);
    transcribe_model_free(model);
}

// Key values the family refuses (status 4) with the message that names them;
// an empty message means the file loads.
TEST(GigaamLoad, KeyTable) {
    // The head is part of the case because some keys are required or compared for one head only,
    // such as the width of the ctc head.
    struct Case {
        const char* what;
        bool ctc;
        KeyEdit edit;
        const char* message;
    };
    // Several cases sit on either side of a neighbouring check. 1000 blocks fail the limit before
    // any tensor is sought, while 3 blocks pass it and fail because the file does not hold them.
    // Zero heads must be caught before the remainder is taken, since a division by zero is
    // undefined.
    const Case cases[] = {
        {"head kind in capitals", false, [](GgufWriter& w) { w.set_string("stt.gigaam.head_kind", "CTC"); },
         "gigaam: unsupported stt.gigaam.head_kind=CTC"},
        {"no dither", false, [](GgufWriter& w) { w.remove("stt.frontend.dither"); },
         "gigaam: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"no log clamp", true, [](GgufWriter& w) { w.remove("stt.frontend.log_clamp_max"); },
         "gigaam: required KV \"stt.frontend.log_clamp_max\" missing or wrong type"},
        {"no centring key", false, [](GgufWriter& w) { w.remove("stt.frontend.center"); }, ""},
        {"centring on", false, [](GgufWriter& w) { w.set_bool("stt.frontend.center", true); }, ""},
        {"no heads", false, [](GgufWriter& w) { w.set_u32("stt.gigaam.encoder.n_heads", 0); },
         "gigaam: invariant d_model % n_heads != 0 (d_model=8, n_heads=0)"},
        {"heads do not divide", false, [](GgufWriter& w) { w.set_u32("stt.gigaam.encoder.n_heads", 3); },
         "gigaam: invariant d_model % n_heads != 0 (d_model=8, n_heads=3)"},
        {"relative positions", false,
         [](GgufWriter& w) { w.set_string("stt.gigaam.encoder.self_attention_model", "rel_pos"); },
         "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
        {"batch norm", false,
         [](GgufWriter& w) { w.set_string("stt.gigaam.encoder.conv_norm_type", "batch_norm"); },
         "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
        {"prediction vocabulary", false,
         [](GgufWriter& w) {
             // Both keys are set so that the pair differs by exactly one, and so that the numbers
             // in the message do not depend on the fixture's own sizes.
             w.set_u32("stt.gigaam.predictor.vocab", 1025);
             w.set_u32("stt.gigaam.joint.num_classes", 1024);
         },
         "gigaam: pred_vocab (1025) != joint_n_classes (1024)"},
        {"ctc head width", true, [](GgufWriter& w) { w.set_u32("stt.gigaam.head.feat_in", 16); },
         "gigaam: ctc head.feat_in (16) != encoder.d_model (8)"},
        {"window beyond the FFT", false, [](GgufWriter& w) { w.set_u32("stt.frontend.win_length", 512); },
         "gigaam: frontend win_length (512) must lie in [1, n_fft (400)]"},
        {"no FFT", false, [](GgufWriter& w) { w.set_u32("stt.frontend.n_fft", 0); },
         "gigaam: frontend n_fft (0) must be at least 1"},
        {"features and mels differ", false, [](GgufWriter& w) { w.set_u32("stt.gigaam.encoder.feat_in", 9); },
         "gigaam: encoder.feat_in (9) != frontend.num_mels (8)"},
        {"two predictor layers", false, [](GgufWriter& w) { w.set_u32("stt.gigaam.predictor.n_layers", 2); },
         "gigaam: predictor.n_layers (2) unsupported"},
        {"tanh joint", false, [](GgufWriter& w) { w.set_string("stt.gigaam.joint.activation", "tanh"); },
         "gigaam: unsupported joint.activation=tanh (expected relu)"},
        {"odd head width", false,
         [](GgufWriter& w) {
             // 6 divides by 2, so this passes the divisibility check and reaches the next one: the
             // head width of 3 is odd and cannot be split into rotary pairs.
             w.set_u32("stt.gigaam.encoder.d_model", 6);
             w.set_u32("stt.gigaam.encoder.n_heads", 2);
         },
         "gigaam: head width d_model / n_heads (3) must be even"},
        {"even depthwise kernel", false, [](GgufWriter& w) { w.set_u32("stt.gigaam.encoder.conv_kernel", 4); },
         "gigaam: conv_kernel (4) and subs_kernel_size (3) must be odd"},
        {"too many blocks", false, [](GgufWriter& w) { w.set_u32("stt.gigaam.encoder.n_layers", 1000); },
         "gigaam: KV \"stt.gigaam.encoder.n_layers\" = 1000 exceeds the limit"},
        {"blocks the file lacks", false, [](GgufWriter& w) { w.set_u32("stt.gigaam.encoder.n_layers", 3); },
         "gigaam: KV \"stt.gigaam.encoder.n_layers\" calls for 3 blocks"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case; with a shared one, a message from an earlier case could
        // satisfy a later one.
        LogCapture log;
        GigaamShape shape;
        shape.ctc = c.ctc;
        transcribe_model* model = nullptr;
        const transcribe_status status = load(write_model("keys.gguf", shape, c.edit), &model);
        if (std::string(c.message).empty()) {
            EXPECT_EQ(status, 0) << c.what;
        } else {
            // The status alone would not tell which check fired, so the message is compared as
            // well.
            EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.what;
            EXPECT_EQ(model, nullptr) << c.what;
            EXPECT_TRUE(logged_containing(log, c.message)) << c.what;
        }
        // Runs for every case, since the ones with an empty message do load a model. It also ends
        // the use of keys.gguf before the next round writes that file again.
        transcribe_model_free(model);
    }
}

// Each tensor is checked for presence, type and shape with find_tensor's messages.
TEST(GigaamLoad, TensorTable) {
    using Specs = std::vector<test_support::TensorSpec>;
    struct Case {
        const char* what;
        bool ctc;
        std::function<void(Specs&)> edit;
        const char* message;
    };
    // Builds an edit for the tensor of one name. The inner lambda copies name and f, because it
    // runs long after this call has returned. A misspelt name would change nothing, the file would
    // load, and the case would fail on its status, so such a slip cannot pass unnoticed.
    auto change = [](const char* name, std::function<void(test_support::TensorSpec&)> f) {
        return [name, f](Specs& specs) {
            for (auto& s : specs) {
                if (s.name == name) f(s);
            }
        };
    };
    auto drop = [](const char* name) {
        // The outer lambda copies the name because it outlives drop; the inner one may capture by
        // reference, as erase_if finishes before the edit returns.
        return [name](Specs& specs) { std::erase_if(specs, [&](const auto& s) { return s.name == name; }); };
    };
    // Q8_0 packs 32 values per block, so the quantised kernel also needs a row length of 32 for
    // the file to be written. Type and shape are then both wrong, and the expected message shows
    // that the type is reported first. The filter bank of 257 bins belongs to an FFT of 512 (512 /
    // 2 + 1), where the file's 400 calls for 201.
    const Case cases[] = {
        {"window missing", false, drop("frontend.window"), "gigaam: missing tensor \"frontend.window\""},
        {"block tensor missing", false, drop("enc.blocks.0.attn.linear_v.bias"),
         "gigaam: missing tensor \"enc.blocks.0.attn.linear_v.bias\""},
        {"LSTM bias missing", false, drop("pred.lstm.0.bias"), "gigaam: missing tensor \"pred.lstm.0.bias\""},
        {"ctc head missing", true, drop("head.ctc.weight"), "gigaam: missing tensor \"head.ctc.weight\""},
        {"quantised depthwise kernel", false,
         change("enc.blocks.0.conv.depthwise.weight", [](auto& s) { s.type = GGML_TYPE_Q8_0; s.ne = {32, 1, 8}; }),
         "gigaam: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch"},
        {"F16 norm", false, change("enc.blocks.0.norm_out.weight", [](auto& s) { s.type = GGML_TYPE_F16; }),
         "gigaam: tensor \"enc.blocks.0.norm_out.weight\" type mismatch"},
        {"filter bank of another FFT", false,
         change("frontend.mel_filterbank", [](auto& s) { s.ne = {257, 8}; }),
         "gigaam: tensor \"frontend.mel_filterbank\" shape mismatch: expected ne[0]=201, got 257"},
        {"joint output of more classes", false, change("joint.out.weight", [](auto& s) { s.ne = {8, 6}; }),
         "gigaam: tensor \"joint.out.weight\" shape mismatch: expected ne[1]=5, got 6"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        GigaamShape shape;
        shape.ctc = c.ctc;
        transcribe_model* model = nullptr;
        EXPECT_EQ(load(write_model("tensors.gguf", shape, {}, c.edit), &model), TRANSCRIBE_ERR_GGUF_LOAD) << c.what;
        // A refused load hands out no model, which is why the loop has nothing to free.
        EXPECT_EQ(model, nullptr) << c.what;
        EXPECT_TRUE(logged_containing(log, c.message)) << c.what;
    }
}

// F16 and quantised linear weights load, and their host copies are floats.
TEST(GigaamLoad, QuantisedHeadIsReadBackAsFloats) {
    GigaamShape shape;
    // Q8_0 rows must be a multiple of 32 long, so the widths of the linear layers are all raised
    // to 32. Two heads then give a head width of 16, which is even as the loader demands.
    shape.d_model = 32;
    shape.n_heads = 2;
    shape.d_ff = 32;
    shape.joint_hidden = 32;
    shape.pred_hidden = 32;
    shape.linear_type = GGML_TYPE_Q8_0;
    shape.conv_type = GGML_TYPE_F16;
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(test_support::write_gigaam_model("q8.gguf", shape), &model), 0);
    const auto* g = static_cast<const transcribe::gigaam::GigaamModel*>(model);
    // Shows that the tensor itself is still quantised, so the floats checked below must come from
    // a conversion.
    EXPECT_EQ(g->weights.joint_enc_w->type, GGML_TYPE_Q8_0);
    const std::vector<float> reference = test_support::random_values(size_t(32 * 32), 0, 0.3f);
    ASSERT_EQ(g->host.joint_enc_w.size(), size_t(32 * 32));
    // Checks the size of the largest weight and not each value, as quantising rounds them. The
    // lower bound rules out a copy left at zero, and the upper one leaves a little room for
    // rounding above 0.3.
    float largest = 0.0f;
    for (float v : g->host.joint_enc_w) largest = std::max(largest, std::abs(v));
    EXPECT_GT(largest, 0.1f);
    EXPECT_LE(largest, 0.31f);
    transcribe_model_free(model);
}

TEST(GigaamLoad, SessionsNeedAGigaamModel) {
    // A bare base object that no family has loaded. The family's entry point is called directly,
    // so it has to recognise a foreign model by itself before treating it as its own type.
    transcribe_model other;
    transcribe_session* session = nullptr;
    EXPECT_EQ(transcribe::gigaam::init_context(&other, nullptr, &session), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe::gigaam::init_context(nullptr, nullptr, &session), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace

namespace {

// Damaged copies of a valid model load or are refused with a message; none
// crashes, hangs, leaks or asks for more than 1 GiB at once.
TEST(GigaamMutants, LoadOrRefuseCleanly) {
    const int count = 400;
    // The list holds only the copies that broke the rule above, so an empty list is a pass. All
    // failures are collected before the check, and one run reports them together.
    const std::vector<test_support::MutantFailure> failures =
        test_support::run_mutants(test_support::gigaam_target(), 1, count);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << count << " mutants failed:\n"
                                  << test_support::describe_failures(failures);
}

}  // namespace
