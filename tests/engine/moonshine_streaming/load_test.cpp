// Keys, tensors, capabilities and session of the moonshine_streaming family.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "models/moonshine_streaming/moonshine_streaming.h"
#include "support/engine_threads.h"
#include "support/log_capture.h"
#include "support/moonshine_streaming_fixture.h"
#include "support/mutant_runner.h"
#include "transcribe.h"

namespace {

using test_support::GgufWriter;
using test_support::LogCapture;
using test_support::MoonshineStreamingShape;
using test_support::TensorSpec;
using transcribe::moonshine_streaming::MoonshineStreamingModel;
using transcribe::moonshine_streaming::MoonshineStreamingSession;

using KeyEdit = std::function<void(GgufWriter&)>;
using TensorEdit = std::function<void(std::vector<TensorSpec>&)>;
// Builds small GGUF models, mostly with one property changed, loads them through the C interface
// and checks the status, the error lines and the state the loader bound. write_model produces the
// file and load returns the status, so a test can expect either success or refusal. Tests that
// look inside a model or session downcast the C pointer, which holds because the files written
// here belong to this family. Handles are raw: a session is freed before its model.
const std::string k_p = "stt.moonshine_streaming.";

// The edits run at two points. The key edit comes after the complete default keys, so it can
// replace or remove one of them. The tensor edit changes the list of specs before data is
// generated, so a changed shape gets a matching amount of data. The keys and the specs both come
// from shape, but an edit to one does not update the other, which is how the tests make them
// disagree.
std::string write_model(const std::string& name, const MoonshineStreamingShape& shape, const KeyEdit& edit = {},
                        const TensorEdit& tensor_edit = {}) {
    GgufWriter w;
    test_support::add_moonshine_streaming_keys(w, shape);
    // Calling an empty std::function throws, so the default {} has to be tested for first.
    if (edit) edit(w);
    std::vector<TensorSpec> specs = test_support::moonshine_streaming_tensor_specs(shape);
    if (tensor_edit) tensor_edit(specs);
    // Each tensor gets its own seed, counted up in list order. Dropping a tensor therefore shifts
    // the data of those after it, which does not matter to tests that check no numeric output.
    uint32_t seed = 1;
    for (const TensorSpec& spec : specs) {
        w.add_tensor(spec.name, spec.type, spec.ne,
                     test_support::random_values(size_t(test_support::element_count(spec.ne)), seed++, 0.3f));
    }
    const std::string path = test_support::temp_path(name);
    EXPECT_TRUE(w.write(path));
    return path;
}

// Returns the status instead of asserting it, because many cases here expect a refusal. Callers
// start with a null pointer so they can tell whether a model was handed back.
transcribe_status load(const std::string& path, transcribe_model** model) {
    return transcribe_model_load_file(path.c_str(), nullptr, model);
}

// Matches a fragment of an error line, for cases where only the tensor name or the key phrase is
// fixed. Lines of other levels do not count.
bool logged(const LogCapture& log, const std::string& text) {
    for (const auto& [level, line] : log.lines()) {
        if (level == TRANSCRIBE_LOG_ERROR && line.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(MoonshineStreamingLoad, CapabilitiesVariantAndDefaults) {
    transcribe_model* model = nullptr;
    // The file claims translation; the family has no translation task.
    const std::string path = write_model("ok.gguf", {}, [](GgufWriter& w) {
        w.set_bool("stt.capability.translate", true);
        // With both keys gone, the kv head counts checked below can only come from the fallback to
        // the plain head counts.
        w.remove(k_p + "encoder.n_kv_heads");
        w.remove(k_p + "decoder.n_kv_heads");
    });
    ASSERT_EQ(load(path, &model), 0);
    const auto* m = static_cast<const MoonshineStreamingModel*>(model);
    EXPECT_EQ(model->variant, "moonshine-streaming");
    EXPECT_EQ(model->caps.sample_rate, 16000);
    EXPECT_TRUE(model->caps.streaming);
    EXPECT_FALSE(model->caps.translate);
    EXPECT_FALSE(model->caps.lang_detect);
    EXPECT_EQ(model->caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(model->caps.features & 0x8u, 0x8u);
    EXPECT_EQ(m->hparams.enc_n_kv_heads, m->hparams.enc_n_heads);
    EXPECT_EQ(m->hparams.dec_n_kv_heads, m->hparams.dec_n_heads);
    EXPECT_EQ(m->hparams.cmvn_eps, 1e-6f);
    EXPECT_EQ(m->weights.enc_blocks.size(), 2u);
    EXPECT_EQ(m->weights.dec_blocks.size(), 2u);
    EXPECT_EQ(m->weights.adapter_proj, nullptr);

    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe_session_init(model, nullptr, &session), 0);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    // The refusal has to come from the run itself: the file's translate flag was dropped at load,
    // and session creation knows nothing of the task.
    rp.task = TRANSCRIBE_TASK_TRANSLATE;
    const std::vector<float> pcm(1600, 0.1f);
    EXPECT_EQ(transcribe_run(session, pcm.data(), int(pcm.size()), &rp), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    transcribe_session_free(session);
    transcribe_model_free(model);
}

// Every encoder frame of the stated audio has a learned position.
TEST(MoonshineStreamingLoad, MaxAudioCoversOnlyPositionedFrames) {
    struct Case {
        int positions, frame_len;
        int64_t ms;
    };
    // The limit is the smaller of positions times frame duration and positions times 250 ms. An
    // encoder frame spans four raw frames: 80 samples at 16 kHz are 5 ms, so 20 ms per frame and
    // 448 x 20 = 8960. With 8 samples it is 2 ms, and 64 x 2 = 128. With 16000 samples the
    // positions would cover 16000 ms, so 4 x 250 = 1000 wins.
    const Case cases[] = {
        {448, 80, 8960},   // 20 ms frames, not 448 x 250
        {64, 8, 128},
        {4, 16000, 1000},  // 4 s frames: P x 250 is the smaller
    };
    for (const Case& c : cases) {
        MoonshineStreamingShape s;
        s.positions = c.positions;
        s.frame_len = c.frame_len;
        transcribe_model* model = nullptr;
        ASSERT_EQ(load(write_model("max.gguf", s), &model), 0) << c.positions;
        EXPECT_EQ(model->caps.max_audio_ms, c.ms) << c.positions << " " << c.frame_len;
        transcribe_model_free(model);
    }
}

// Each case breaks one key of a model that otherwise loads, so the expected line names the check
// that refused it. The messages are compared as whole lines, so rewording one in the loader needs
// the same change here.
TEST(MoonshineStreamingLoad, KeyTable) {
    struct Case {
        const char* what;
        KeyEdit edit;
        const char* message;  // the whole line
    };
    // Several values sit just past a limit. Two encoder layers need four windows, so three are
    // refused. Encoder heads may take up less than the model width but not more: 2 x 9 = 18
    // exceeds 16. The decoder needs equality, so 2 x 4 = 8 fails as well. Token ids run from 0 to
    // 8 for a vocabulary of 9, which makes 9 the first bad one.
    const Case cases[] = {
        {"windows 2 x layers - 1", [](GgufWriter& w) { w.set_i32s(k_p + "encoder.sliding_windows", {16, 4, 2}); },
         "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
        {"windows missing", [](GgufWriter& w) { w.remove(k_p + "encoder.sliding_windows"); },
         "moonshine_streaming: missing required KV stt.moonshine_streaming.encoder.sliding_windows"},
        {"windows not an array", [](GgufWriter& w) { w.set_u32(k_p + "encoder.sliding_windows", 4); },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows is not an array"},
        {"windows of floats", [](GgufWriter& w) { w.set_f32s(k_p + "encoder.sliding_windows", {1, 2, 3, 4}); },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows array element type is not "
         "u32/i32 (got 6)"},
        {"tied embeddings", [](GgufWriter& w) { w.set_bool(k_p + "decoder.tie_word_embeddings", true); },
         "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
         "proj_out.weight)"},
        {"attention bias", [](GgufWriter& w) { w.set_bool(k_p + "attention_bias", true); },
         "moonshine_streaming: attention_bias=true is not supported"},
        {"rotary factor 0", [](GgufWriter& w) { w.set_f32(k_p + "partial_rotary_factor", 0.0f); },
         "moonshine_streaming: invalid partial_rotary_factor=0 (expected (0, 1])"},
        {"rotary factor 1.5", [](GgufWriter& w) { w.set_f32(k_p + "partial_rotary_factor", 1.5f); },
         "moonshine_streaming: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"kv heads of wrong type", [](GgufWriter& w) { w.set_f32(k_p + "encoder.n_kv_heads", 2.0f); },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.n_kv_heads has wrong type"},
        {"rope theta of wrong type", [](GgufWriter& w) { w.set_u32(k_p + "rope_theta", 2); },
         "moonshine_streaming: KV stt.moonshine_streaming.rope_theta has wrong type"},
        {"mel front end", [](GgufWriter& w) { w.set_string("stt.frontend.type", "mel"); },
         "moonshine_streaming: unsupported frontend type \"mel\" (only \"raw\")"},
        {"8 kHz", [](GgufWriter& w) { w.set_u32("stt.frontend.sample_rate", 8000); },
         "moonshine_streaming: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"relu encoder", [](GgufWriter& w) { w.set_string(k_p + "encoder.activation", "relu"); },
         "moonshine_streaming: only \"gelu\" encoder activation supported (got \"relu\")"},
        {"gelu decoder", [](GgufWriter& w) { w.set_string(k_p + "decoder.activation", "gelu"); },
         "moonshine_streaming: only \"silu\" decoder activation supported (got \"gelu\")"},
        {"no encoder feed-forward", [](GgufWriter& w) { w.set_u32(k_p + "encoder.ffn_dim", 0); },
         "moonshine_streaming: encoder hparams must be positive"},
        {"narrow encoder", [](GgufWriter& w) { w.set_u32(k_p + "encoder.head_dim", 9); },
         "moonshine_streaming: encoder d_model (16) < n_heads (2) * head_dim (9)"},
        {"decoder width", [](GgufWriter& w) { w.set_u32(k_p + "decoder.head_dim", 4); },
         "moonshine_streaming: decoder d_model (16) != n_heads (2) * head_dim (4)"},
        {"frame of no samples", [](GgufWriter& w) { w.set_u32(k_p + "encoder.frame_len", 0); },
         "moonshine_streaming: invalid encoder frame_len=0"},
        {"hidden size", [](GgufWriter& w) { w.set_u32(k_p + "encoder_hidden_size", 32); },
         "moonshine_streaming: encoder_hidden_size (32) disagrees with encoder.d_model (16)"},
        {"start token missing", [](GgufWriter& w) { w.remove(k_p + "decoder_start_token_id"); },
         "moonshine_streaming: required KV \"stt.moonshine_streaming.decoder_start_token_id\" missing or wrong "
         "type"},
        {"start token outside the table", [](GgufWriter& w) { w.set_u32(k_p + "decoder_start_token_id", 9); },
         "moonshine_streaming: decoder_start_token_id (9) and eos_token_id (2) must be below vocab_size (9)"},
        {"no positions", [](GgufWriter& w) { w.set_u32(k_p + "decoder.max_position_embeddings", 0); },
         "moonshine_streaming: decoder hparams must be positive"},
        {"huge layer count", [](GgufWriter& w) { w.set_u32(k_p + "encoder.n_layers", 100000); },
         "moonshine_streaming: KV \"stt.moonshine_streaming.encoder.n_layers\" = 100000 exceeds the limit 64"},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so a line logged by an earlier case cannot satisfy this one.
        LogCapture log;
        transcribe_model* model = nullptr;
        EXPECT_EQ(load(write_model("keys.gguf", {}, c.edit), &model), TRANSCRIBE_ERR_GGUF_LOAD) << c.what;
        // A refused load must leave the caller's pointer null, so there is nothing to free on this
        // path.
        EXPECT_EQ(model, nullptr) << c.what;
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.what << ": no line \"" << c.message << "\"";
    }
}

// Covers files whose keys pass but whose tensors are missing, misshapen or surplus. A surplus
// projection is ignored, while a tensor that the keys call for must be present with the expected
// shape.
TEST(MoonshineStreamingLoad, TensorTable) {
    struct Case {
        const char* what;
        MoonshineStreamingShape shape;
        KeyEdit edit;
        TensorEdit tensors;
        const char* message;  // null: loads
        // Read only when the load is expected to succeed; it tells whether the projection tensor
        // was bound to the model.
        bool proj_bound = false;
    };
    MoonshineStreamingShape with_proj;
    // The flag makes the fixture add the projection tensor, and a decoder width of 12 against the
    // encoder's 16 makes the projection necessary.
    with_proj.adapter_proj = true;
    with_proj.dec_d = 12;
    // Returns an edit that removes one tensor by name. The returned lambda copies the pointer,
    // which stays valid because the names passed are string literals.
    auto drop = [](const char* name) {
        return [name](std::vector<TensorSpec>& specs) {
            std::erase_if(specs, [&](const TensorSpec& s) { return s.name == name; });
        };
    };
    const Case cases[] = {
        {"projection with its flag", with_proj, {}, {}, nullptr, true},
        {"flag without projection", with_proj, {}, drop("adapter.proj.weight"), "adapter.proj.weight"},
        {"projection without flag is ignored", {}, {},
         [](std::vector<TensorSpec>& specs) { specs.push_back({"adapter.proj.weight", {16, 16}, GGML_TYPE_F32}); },
         nullptr, false},
        {"missing block tensor", {}, {}, drop("dec.blocks.1.ffn.fc1.bias"), "dec.blocks.1.ffn.fc1.bias"},
        {"unpacked swiglu", {}, {},
         [](std::vector<TensorSpec>& specs) {
             // Only the shape in the spec changes. The data is generated from it afterwards, so
             // the file stays consistent and the refusal comes from the loader's comparison with
             // the expected shape.
             for (TensorSpec& s : specs)
                 if (s.name == "dec.blocks.0.ffn.fc1.weight") s.ne = {16, 20};
         },
         "dec.blocks.0.ffn.fc1.weight"},
        {"fewer encoder blocks than layers", {},
         [](GgufWriter& w) {
             // Three layers need six windows. Without the longer array the window length check
             // would refuse the file first, and the count of blocks would never be reached. The
             // tensors still follow the default shape with two encoder blocks.
             w.set_u32(k_p + "encoder.n_layers", 3);
             w.set_i32s(k_p + "encoder.sliding_windows", {16, 4, 2, 1, 2, 1});
         },
         {}, "blocks"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        transcribe_model* model = nullptr;
        const transcribe_status s = load(write_model("tensors.gguf", c.shape, c.edit, c.tensors), &model);
        if (c.message == nullptr) {
            // Stops the test on failure, since the cast model is dereferenced just below.
            ASSERT_EQ(s, 0) << c.what;
            const auto* m = static_cast<const MoonshineStreamingModel*>(model);
            EXPECT_EQ(m->weights.adapter_proj != nullptr, c.proj_bound) << c.what;
        } else {
            EXPECT_EQ(s, TRANSCRIBE_ERR_GGUF_LOAD) << c.what;
            EXPECT_TRUE(logged(log, c.message)) << c.what;
        }
        transcribe_model_free(model);
    }
}

// E != D without a projection loads and is refused at the adapter graph, never an abort.
TEST(MoonshineStreamingLoad, WidthMismatchFailsAtTheAdapter) {
    MoonshineStreamingShape shape;
    // Sets a decoder width of 12 against an encoder width of 16 and leaves the projection flag
    // off.
    shape.dec_d = 12;
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(write_model("wide.gguf", shape), &model), 0);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = test_support::engine_threads();
    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe_session_init(model, &sp, &session), 0);
    // Starts after load and session creation, so the line matched below must have been logged by
    // the run.
    LogCapture log;
    // 320 samples are 40 raw frames of 8, or 10 encoder frames after the two stride-2
    // convolutions, so the encoder has output to pass to the adapter.
    const std::vector<float> pcm(320, 0.2f);
    // The run reports the load error code although loading itself succeeded, because the mismatch
    // is detected only here.
    EXPECT_EQ(transcribe_run(session, pcm.data(), int(pcm.size()), nullptr), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(logged(log, "moonshine_streaming adapter: enc_h (16) != dec_h (12) but adapter_has_proj=false"));
    transcribe_session_free(session);
    transcribe_model_free(model);
}

// The cache element type follows the session precision.
TEST(MoonshineStreamingLoad, CacheTypeFollowsPrecision) {
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(write_model("cache.gguf", {}), &model), 0);
    const std::vector<float> pcm(640, 0.1f);
    // Precisions 0 and 1 both expect a 32-bit float cache, and only 2 expects the 16-bit one. All
    // three sessions share one model, which shows that the type belongs to the session and not to
    // the model.
    for (const auto& [precision, type] : {std::pair{0, GGML_TYPE_F32}, {1, GGML_TYPE_F32}, {2, GGML_TYPE_F16}}) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.precision = precision;
        sp.n_threads = test_support::engine_threads();
        transcribe_session* session = nullptr;
        ASSERT_EQ(transcribe_session_init(model, &sp, &session), 0);
        const transcribe_status s = transcribe_run(session, pcm.data(), int(pcm.size()), nullptr);
        // Random weights give no assurance that the end token is ever emitted, so decoding may
        // stop at its length limit. Both results leave a filled cache to inspect.
        EXPECT_TRUE(s == 0 || s == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << s;
        const auto* ms = static_cast<const MoonshineStreamingSession*>(session);
        // The cache is inspected after the run and before the session is freed. A null tensor ends
        // the test here instead of being dereferenced on the next line.
        ASSERT_NE(ms->kv.self_k, nullptr);
        EXPECT_EQ(ms->kv.self_k->type, type) << precision;
        EXPECT_EQ(ms->kv.n_cross(), 20);  // 80 raw frames of 8 samples, two stride-2 convolutions
        transcribe_session_free(session);
    }
    transcribe_model_free(model);
}

// The runner collects its failures in a list instead of stopping at the first one, so a single
// message describes them all. The description is built only when the list is not empty, as gtest
// evaluates the streamed part on failure alone.
TEST(MoonshineStreamingLoad, MutantsLoadOrFailCleanly) {
    const std::vector<test_support::MutantFailure> failures =
        test_support::run_mutants(test_support::moonshine_streaming_target(), 1, 200);
    EXPECT_TRUE(failures.empty()) << test_support::describe_failures(failures);
}

}  // namespace
