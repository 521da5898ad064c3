/*
 * Writes complete small SenseVoice models to temporary GGUF files and takes them through loading,
 * session creation and runs, with some direct calls into the family's batch, graph and context
 * functions. write_model turns a shape, an optional key edit and an optional left-out tensor into
 * a file, and load passes its path to the library. The failing loads must return status 4, leave
 * the model pointer null and log a given line. Tests that get a session free it before its model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "gguf.h"
#include "models/sensevoice/sensevoice.h"
#include "support/engine_threads.h"
#include "support/log_capture.h"
#include "support/sensevoice_fixture.h"
#include "transcribe.h"

namespace {

using test_support::GgufWriter;
using test_support::LogCapture;
using test_support::SenseVoiceShape;

// The keys callback runs after the defaults are written, so it can override or remove them. It
// does not touch the tensors, which still follow the shape, and that is how a test makes a file
// whose keys and tensors disagree. An empty skip_tensor writes the full tensor set.
std::string write_model(const std::string& name, const SenseVoiceShape& shape,
                        const std::function<void(GgufWriter&)>& keys = {}, const std::string& skip_tensor = "") {
    GgufWriter w;
    test_support::add_sensevoice_keys(w, shape);
    if (keys) keys(w);
    if (skip_tensor.empty()) {
        test_support::add_sensevoice_tensors(w, shape, 3);
    } else {
        for (const auto& spec : test_support::sensevoice_tensor_specs(shape)) {
            if (spec.name == skip_tensor) continue;
            w.add_tensor_random(spec.name, spec.type, spec.ne, 5);
        }
    }
    const std::string path = test_support::temp_path(name);
    // A gtest ASSERT returns without a value, so it cannot be used in a function that returns a
    // string. A failed write is recorded here and the path is returned all the same.
    EXPECT_TRUE(w.write(path));
    return path;
}

transcribe_status load(const std::string& path, transcribe_model** model) {
    return transcribe_model_load_file(path.c_str(), nullptr, model);
}

TEST(SenseVoiceLoad, ValidModelAndItsCapabilities) {
    LogCapture log;
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(write_model("ok.gguf", {}), &model), 0);
    EXPECT_EQ(model->variant, "sensevoice-small");
    EXPECT_EQ(model->caps.sample_rate, 16000);
    EXPECT_EQ(model->caps.timestamps, 0);
    EXPECT_FALSE(model->caps.translate);
    EXPECT_FALSE(model->caps.streaming);
    EXPECT_EQ(model->caps.max_audio_ms, 30000);
    // 0x28 has just bits 3 and 5 set. Comparing the whole mask catches an extra or lost feature
    // that the single ITN query below would not notice.
    EXPECT_EQ(model->caps.features, 0x28u);
    EXPECT_EQ(transcribe_model_supports(model, TRANSCRIBE_FEATURE_ITN), 1);
    EXPECT_EQ(model->backend_name, "CPU");
    EXPECT_EQ(model->gguf_strings.at("general.architecture"), "sensevoice");
    ASSERT_NE(model->tokenizer(), nullptr);
    transcribe_model_free(model);
}

TEST(SenseVoiceLoad, Failures) {
    struct Case {
        const char* what;
        SenseVoiceShape shape;
        std::function<void(GgufWriter&)> keys;
        std::string skip_tensor;
        std::string message;
    };
    // The file itself has to be well formed so that the refusal comes from the type check. Only
    // the head matrix becomes Q2_K, and d_model is its row length, which is why that value is
    // raised.
    SenseVoiceShape q2k;
    q2k.d_model = 256;  // a quantised row needs 256 values
    q2k.head_type = GGML_TYPE_Q2_K;
    // The cases fail at different stages of a load: key parsing, the tensor lookup and type check,
    // and the tokenizer. All of them come back as the same status 4, so the message is what tells
    // the stages apart.
    const Case cases[] = {
        {"missing head bias", {}, {}, "ctc.head.bias", "sensevoice: missing tensor \"ctc.head.bias\""},
        {"missing block tensor", {}, {}, "enc.encoders.0.ffn.fc2.weight",
         "sensevoice: missing tensor \"enc.encoders.0.ffn.fc2.weight\""},
        {"q2_k matrices", q2k, {}, "",
         "sensevoice: tensor \"ctc.head.weight\" type mismatch: expected one of {f32,f16,bf16,"
         "q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}, got q2_K"},
        {"window", {}, [](GgufWriter& w) { w.set_string("stt.frontend.window", "hann"); }, "",
         "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
        {"no dither", {}, [](GgufWriter& w) { w.remove("stt.frontend.dither"); }, "",
         "sensevoice: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"no tokens", {}, [](GgufWriter& w) { w.remove("tokenizer.ggml.tokens"); }, "",
         "tokenizer: required KV \"tokenizer.ggml.tokens\" missing or wrong type"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        transcribe_model* model = nullptr;
        EXPECT_EQ(load(write_model(std::string(c.what) + ".gguf", c.shape, c.keys, c.skip_tensor), &model), 4)
            << c.what;
        // A failed load leaves nothing for the caller to free.
        EXPECT_EQ(model, nullptr);
        if (!c.message.empty()) {
            // Other lines may be logged around the error, so all of them are searched for an exact
            // match. On a mismatch the whole log is printed.
            bool found = false;
            for (const auto& line : log.lines()) found = found || line.second == c.message;
            std::string all;
            for (const auto& line : log.lines()) all += line.second + "\n";
            EXPECT_TRUE(found) << c.what << ":\n" << all;
        }
    }
}

// Block counts come from keys; a count the file's tensors do not hold is
// refused before any vector is sized from it.
TEST(SenseVoiceLoad, BlockCountsBeyondTheTensors) {
    struct Case {
        const char* key;
        uint32_t value;
        const char* message;
    };
    // Both counts stay within the key limits, 100 + 1 and 2 + 3 against a total of 112, so parsing
    // accepts them and the comparison with the tensors has to catch them. An n_blocks of 100 calls
    // for 99 numbered blocks because the first encoder block is not part of the enc.encoders list.
    // For the same reason the default of 2 leaves one such block in the file.
    const Case cases[] = {
        {"stt.sensevoice.encoder.n_blocks", 100,
         "sensevoice: KV \"stt.sensevoice.encoder.n_blocks\" calls for 99 blocks "
         "\"enc.encoders.N.norm_attn.weight\", the file holds 1"},
        {"stt.sensevoice.encoder.tp_blocks", 3,
         "sensevoice: KV \"stt.sensevoice.encoder.tp_blocks\" calls for 3 blocks "
         "\"enc.tp_encoders.N.norm_attn.weight\", the file holds 1"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        transcribe_model* model = nullptr;
        // The shape stays at its defaults, so the file keeps its small tensor set while the key
        // claims more.
        const std::string path = write_model(std::string(c.key) + ".gguf", {}, [&](GgufWriter& w) {
            w.set_u32(c.key, c.value);
        });
        EXPECT_EQ(load(path, &model), 4) << c.key;
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.key << "\n"
                                                              << (log.empty() ? "" : log.lines().back().second);
    }
}

// The most blocks a file may ask for still fit the encoder graph and its
// scheduler, padded batches included (a graph overflow aborts the process).
TEST(SenseVoiceLoad, MostBlocksFitTheGraph) {
    SenseVoiceShape shape;
    shape.n_blocks = transcribe::sensevoice::k_max_encoder_blocks / 2;
    // Taking the remainder instead of a second half keeps the sum exactly at the limit for an odd
    // limit too.
    shape.tp_blocks = transcribe::sensevoice::k_max_encoder_blocks - shape.n_blocks;
    LogCapture log;
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(write_model("most_blocks.gguf", shape), &model), 0)
        << (log.empty() ? "" : log.lines().back().second);
    transcribe_session* session = nullptr;
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = test_support::engine_threads();
    ASSERT_EQ(transcribe_session_init(model, &params, &session), 0);
    // At 16 kHz these are 250 ms and 150 ms. The unequal lengths make the batch pad its second
    // item, while the single run afterwards goes without padding, so both forms of the graph are
    // built at full size.
    std::vector<float> a(4000, 0.0f), b(2400, 0.0f);
    for (size_t i = 0; i < a.size(); ++i) a[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    for (size_t i = 0; i < b.size(); ++i) b[i] = 0.1f * std::sin(0.09f * static_cast<float>(i));
    const float* pcm[2] = {a.data(), b.data()};
    const int n_samples[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    EXPECT_EQ(transcribe::sensevoice::run_batch(session, pcm, n_samples, 2, nullptr), 0);
    EXPECT_EQ(transcribe_run(session, a.data(), n_samples[0], nullptr), 0);
    transcribe_session_free(session);
    transcribe_model_free(model);
}

TEST(SenseVoiceLoad, QuantisedHeadAndNoTpBlocks) {
    LogCapture log;
    SenseVoiceShape shape;
    shape.matrix_type = GGML_TYPE_Q8_0;
    shape.head_type = GGML_TYPE_Q8_0;
    shape.d_model = 32;  // quantised rows need multiples of 32
    shape.num_mels = 32;
    shape.d_ff = 32;
    // tp_blocks may be 0, whereas n_blocks of 1 is already refused.
    shape.tp_blocks = 0;
    shape.fsmn_type = GGML_TYPE_F16;
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(write_model("q8.gguf", shape, [](GgufWriter& w) { w.set_string("stt.variant", "tiny"); }), &model),
              0)
        << (log.empty() ? "" : log.lines().back().second);
    EXPECT_EQ(model->variant, "tiny");
    transcribe_session* session = nullptr;
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = test_support::engine_threads();
    ASSERT_EQ(transcribe_session_init(model, &params, &session), 0);
    std::vector<float> pcm(8000);
    // A repeatable noise-like signal: i * 37 modulo 101 runs through 0 to 100, which maps to
    // values from -0.1 to about 0.098. For i = 1 it gives 0.2 * 37 / 101 - 0.1, about -0.027.
    // Random weights give no known text, so only the status is checked.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.2f * float((i * 37) % 101) / 101.0f - 0.1f;
    EXPECT_EQ(transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr), 0);
    transcribe_session_free(session);
    transcribe_model_free(model);
}

TEST(SenseVoiceGraph, FramesAndTaps) {
    SenseVoiceShape shape;
    shape.n_blocks = 3;  // two residual blocks: the first and the middle tap only
    shape.tp_blocks = 3;
    transcribe_model* model = nullptr;
    LogCapture log;
    ASSERT_EQ(load(write_model("taps.gguf", shape), &model), 0);
    auto* sv = static_cast<transcribe::sensevoice::SenseVoiceModel*>(model);
    // The last field is no_alloc: the context's 8 MiB hold tensor and graph records but no tensor
    // data, which is enough to inspect shapes and names without computing anything.
    ggml_init_params params = {0x800000, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    const auto g = transcribe::sensevoice::build_encoder_graph(ctx, sv->weights, sv->hparams, 7, 1, false);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.output->ne[0], static_cast<int64_t>(shape.tokens.size()));
    // The 7 feature frames are preceded by 4 query rows, which yield the language, event, emotion
    // and text normalisation tags, so the output has 7 + 4 = 11 rows.
    EXPECT_EQ(g.output->ne[1], 11);
    std::vector<std::string> names;
    for (const auto& tap : g.taps) names.emplace_back(ggml_get_name(tap.tensor));
    auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    EXPECT_TRUE(has("enc.encoders.0.out"));
    EXPECT_TRUE(has("enc.encoders.1.out"));
    // With n_blocks at 3 the numbered list holds only blocks 0 and 1, so index 2 must not turn up.
    EXPECT_FALSE(has("enc.encoders.2.out"));
    EXPECT_TRUE(has("enc.tp_encoders.0.out"));
    EXPECT_TRUE(has("enc.tp_encoders.1.out"));  // middle of three
    EXPECT_TRUE(has("enc.tp_encoders.2.out"));  // last of three
    EXPECT_TRUE(has("ctc.log_probs"));
    EXPECT_TRUE(has("frontend.fbank.lfr.cmvn.out"));

    // Zero frames are reported through a null graph, not an abort. The call shares the context
    // with the graph above, so one ggml_free releases both.
    const auto bad = transcribe::sensevoice::build_encoder_graph(ctx, sv->weights, sv->hparams, 0, 1, false);
    EXPECT_EQ(bad.graph, nullptr);
    ggml_free(ctx);
    transcribe_model_free(model);
}

TEST(SenseVoiceSession, OtherFamiliesModelIsRefused) {
    // This object was not made by the sensevoice loader, and the static_cast to SenseVoiceModel
    // used in the test above would be undefined on it. init_context has to turn it down with
    // status 1 and leave the session pointer null.
    transcribe_model other;
    transcribe_session* session = nullptr;
    EXPECT_EQ(transcribe::sensevoice::init_context(&other, nullptr, &session), 1);
    EXPECT_EQ(session, nullptr);
}

}  // namespace
