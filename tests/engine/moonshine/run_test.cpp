// The moonshine family: its keys and tensors, the stem lengths, the planted
// run, the graphs against a plain loop reference through the dumps, the
// session's flash rule, and on a GPU-kind plan (CPU back ends standing in)
// the step-graph path and the batched runs of both moonshine families.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/debug.h"
#include "engine/blocks/graph_harness.h"
#include "engine/moonshine/reference.h"
#include "engine/moonshine_streaming/harness.h"
#include "models/moonshine/moonshine.h"
#include "support/log_capture.h"
#include "support/moonshine_fixture.h"
#include "support/repack_placement.h"
#include "support/scoped_env.h"
#include "support/stand_in_devices.h"
#include "transcribe.h"

namespace {

namespace mo = transcribe::moonshine;
using block_test::expect_close;
using transcribe::BackendKind;
using ms_test::ModelPtr;
using ms_test::SessionPtr;
using ms_test::signal;
using test_support::MoonshineShape;

// <s> hello world again ! </s>
const std::map<int32_t, int32_t> k_chain = {{1, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 2}};

// Loads a file; the status of the load, the model when it loaded.
struct Loaded {
    transcribe_status status = TRANSCRIBE_OK;
    // Owns the loaded model; a test has to check it for null before use, since a refused file is
    // reported through status and not by a failure here.
    ModelPtr model;
};

Loaded load_file(const std::string& path) {
    transcribe_model* m = nullptr;
    Loaded r;
    r.status = transcribe_model_load_file(path.c_str(), nullptr, &m);
    r.model.reset(m);
    return r;
}

// A valid file with `edit` applied to its keys.
std::string write_with(const MoonshineShape& shape, const std::function<void(test_support::GgufWriter&)>& edit,
                       const std::string& name = "moonshine.gguf") {
    // The edit runs between the keys and the tensors, so it can override or remove a standard key
    // while the tensors still follow the unedited shape. A refused file therefore differs from a
    // valid one in its keys alone.
    test_support::GgufWriter w;
    test_support::add_moonshine_keys(w, shape);
    if (edit) edit(w);
    test_support::add_moonshine_tensors(w, shape, 7);
    const std::string path = test_support::temp_path(name);
    EXPECT_TRUE(w.write(path));
    return path;
}

// Builds a model whose answer is fixed by `next`, a map from the current token to the one that
// follows it. With k_chain, start token 1 leads to 3, 4, 5, 6 and then the end token 2.
ModelPtr planted(std::map<int32_t, int32_t> next, int positions = 64, BackendKind kind = BackendKind::cpu) {
    test_support::PlantedMoonshine p;
    p.shape.positions = positions;
    p.next = std::move(next);
    const std::string path = p.write("planted_moonshine.gguf");
    if (kind == BackendKind::cpu) return ms_test::load(path);
    test_support::ScopedStandInDevices devices(kind);
    return ms_test::load(path);
}

// Seeded random weights; with `endless` the end token's embedding row is
// zero, so its score stays 0 and (among random scores) it is never chosen.
ModelPtr random_model(const MoonshineShape& shape, BackendKind kind, std::map<std::string, std::vector<float>>* values,
                      const std::string& name = "random_moonshine.gguf", bool endless = false) {
    test_support::GgufWriter w;
    test_support::add_moonshine_keys(w, shape);
    // An empty vector leaves a tensor to the seeded fill, so with `endless` off, or for any name
    // but the token embedding, the override does nothing.
    const test_support::TensorFill fill = [&](const std::string& n, const std::vector<int64_t>& ne) {
        std::vector<float> v;
        if (!endless || n != "dec.token_embd.weight") return v;
        v = test_support::random_values(size_t(test_support::element_count(ne)), 99, 0.4f);
        // Row 2 is the end token's. It covers elements 2 * ne[0] up to 3 * ne[0], so a width of
        // 288 clears elements 576 to 863.
        std::fill_n(v.begin() + 2 * ne[0], ne[0], 0.0f);
        return v;
    };
    // `values` receives the weights that were written, for tests that recompute the graph outside
    // the engine; it may be null where nobody needs them.
    test_support::add_moonshine_tensors(w, shape, 11, fill, values);
    const std::string path = test_support::temp_path(name);
    EXPECT_TRUE(w.write(path));
    if (kind == BackendKind::cpu) return ms_test::load(path);
    test_support::ScopedStandInDevices devices(kind);
    return ms_test::load(path);
}

// Looks for a part of a line at exactly the given level, for messages whose remaining text carries
// counts or timings that a test does not fix.
bool logged(const test_support::LogCapture& log, transcribe_log_level level, const std::string& part) {
    for (const auto& [l, line] : log.lines()) {
        if (l == level && line.find(part) != std::string::npos) return true;
    }
    return false;
}

// ---- keys and tensors ----

TEST(MoonshineLoad, KeyTable) {
    // The stem feeds the encoder directly, so its last channel count has to equal the width d.
    // This shape satisfies that at 288, and the cases below break it through the keys.
    MoonshineShape wide;
    wide.d = 288;
    wide.channels = {288, 576, 288};
    struct Case {
        const char* label;
        MoonshineShape shape;
        std::function<void(test_support::GgufWriter&)> edit;
        const char* message;  // null: loads
    };
    // The lambdas in the table capture this prefix by reference and run later in the loop, so it
    // must be declared before the table and outlive it.
    const std::string p = "stt.moonshine.";
    // Removing the tie key must load, as the default is tied; an explicit false is refused. Seven
    // heads fail because 288 = 7 * 41 + 1. A stride is a divisor in the length formula (frames -
    // k) / s + 1, so a zero has to be caught at load, before a length is computed.
    const Case cases[] = {
        {"tie default", {}, [&](test_support::GgufWriter& w) { w.remove(p + "decoder.tie_word_embeddings"); }, nullptr},
        {"tie false", {}, [&](test_support::GgufWriter& w) { w.set_bool(p + "decoder.tie_word_embeddings", false); },
         "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)"},
        {"channels 288 576 288", wide, {}, nullptr},
        {"channels 288 576 576", wide,
         [&](test_support::GgufWriter& w) { w.set_i32s(p + "conv_stem.channels", {288, 576, 576}); },
         "moonshine: conv stem channels [288, 576, 576] disagree with enc_d_model=288"},
        {"two strides", {}, [&](test_support::GgufWriter& w) { w.set_i32s(p + "conv_stem.strides", {4, 2}); },
         "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=3, strides=2)"},
        {"seven heads", wide, [&](test_support::GgufWriter& w) { w.set_u32(p + "encoder.n_heads", 7); },
         "moonshine: enc d_model (288) not divisible by n_heads (7)"},
        {"zero stride", {}, [&](test_support::GgufWriter& w) { w.set_i32s(p + "conv_stem.strides", {4, 0, 2}); },
         "moonshine: conv stem kernel sizes [7, 3, 3] and strides [4, 0, 2] must be positive"},
        {"zero kernel", {}, [&](test_support::GgufWriter& w) { w.set_i32s(p + "conv_stem.kernel_sizes", {0, 3, 3}); },
         "moonshine: conv stem kernel sizes [0, 3, 3] and strides [4, 2, 2] must be positive"},
        {"two groups", {}, [&](test_support::GgufWriter& w) { w.set_u32(p + "conv_stem.groupnorm_num_groups", 2); },
         "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A capture per case keeps the message of an earlier case from satisfying a later one.
        test_support::LogCapture log;
        const Loaded r = load_file(write_with(c.shape, c.edit));
        if (c.message == nullptr) {
            EXPECT_EQ(r.status, TRANSCRIBE_OK);
            ASSERT_NE(r.model, nullptr);
            // Checked for both loading cases: the one without the key proves the default, the
            // other reads the key as the fixture wrote it.
            EXPECT_TRUE(static_cast<const mo::MoonshineModel*>(r.model.get())->hparams.tie_word_embeddings);
        } else {
            // The refusals share one status, so the logged message is what shows that the intended
            // check fired and not an earlier one.
            EXPECT_EQ(r.status, TRANSCRIBE_ERR_GGUF_LOAD);
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
        }
    }
}

TEST(MoonshineLoad, TensorTableAndCapabilities) {
    const MoonshineShape shape;
    const std::vector<test_support::TensorSpec> specs = test_support::moonshine_tensor_specs(shape);
    // The first convolution has no bias and the output head is the token embedding itself, so
    // neither name may appear among the required tensors.
    for (const auto& spec : specs) {
        EXPECT_NE(spec.name, "enc.conv.0.bias");
        EXPECT_NE(spec.name, "dec.lm_head.weight");
    }
    // Each tensor of the first blocks and outside them is required.
    for (const auto& missing : specs) {
        // The sweep writes and loads a whole file per missing tensor, so its cost grows with the
        // square of the tensor count; block 1 is left out of it.
        if (missing.name.find(".blocks.1.") != std::string::npos) continue;
        SCOPED_TRACE(missing.name);
        test_support::GgufWriter w;
        test_support::add_moonshine_keys(w, shape);
        for (const auto& spec : specs) {
            // The keys are complete and just one tensor is absent, so the refusal can be put down
            // to that tensor. The weights' values play no part, hence the one seed for them all.
            if (spec.name != missing.name) w.add_tensor_random(spec.name, spec.type, spec.ne, 1);
        }
        const std::string path = test_support::temp_path("missing.gguf");
        ASSERT_TRUE(w.write(path));
        test_support::LogCapture log;
        EXPECT_EQ(load_file(path).status, TRANSCRIBE_ERR_GGUF_LOAD);
    }

    // Translation and streaming are never announced, whatever the file says.
    const Loaded r = load_file(write_with(shape, [](test_support::GgufWriter& w) {
        w.set_bool("stt.capability.translate", true);
        w.set_bool("stt.capability.streaming", true);
    }));
    ASSERT_EQ(r.status, TRANSCRIBE_OK);
    EXPECT_FALSE(r.model->caps.translate);
    EXPECT_FALSE(r.model->caps.streaming);
    // This is 16000 milliseconds of audio; the equal number on the next line is a rate in samples
    // per second, and the two are unrelated.
    EXPECT_EQ(r.model->caps.max_audio_ms, 64 * 250);
    EXPECT_EQ(r.model->caps.sample_rate, 16000);
    // The capability flag and the function table have to agree: with no stream_begin there is no
    // entry point that a caller could reach by ignoring the flag.
    EXPECT_EQ(transcribe::find_arch("moonshine")->stream_begin, nullptr);
}

// The decoder's matrix weights go to the CPU back end's repacked buffer type
// where it runs their products, the tied embedding where it also looks its
// rows up there; the encoder stays plain.
TEST(MoonshineLoad, DecoderProductWeightsGoWhereTheirProductsRun) {
    const Loaded r = load_file(write_with(MoonshineShape{}, {}));
    ASSERT_EQ(r.status, TRANSCRIBE_OK);
    const auto& m = *static_cast<const mo::MoonshineModel*>(r.model.get());
    // Without this check an empty list would let the loop below pass without comparing anything.
    ASSERT_FALSE(m.weights.dec_views.empty());
    for (const auto& layer : m.weights.dec_views) {
        for (ggml_tensor* w : transcribe::attn_decoder::product_weights(layer)) {
            // The expected type is worked out from the model's own primary back end, so the test
            // holds on machines with and without a repacked type. The last argument says whether
            // the tensor's rows are also looked up: false here, true for the embedding.
            EXPECT_EQ(ggml_backend_buffer_get_type(w->buffer), test_support::placed_buffer_type(m.plan.primary, w, false))
                << w->name;
        }
    }
    EXPECT_EQ(ggml_backend_buffer_get_type(m.weights.token_embd->buffer),
              test_support::placed_buffer_type(m.plan.primary, m.weights.token_embd, true));
}

// ---- rows ----

TEST(MoonshineRows, StemLengthsWindowsAndGraphRefusals) {
    mo::MoonshineHParams h;
    h.conv_kernel_sizes = {127, 7, 3};
    h.conv_strides = {64, 3, 2};
    // Each stage is (n - k) / s + 1 with the division rounded down: (16000 - 127) / 64 + 1 = 249,
    // then (249 - 7) / 3 + 1 = 81, then (81 - 3) / 2 + 1 = 40.
    const mo::StemLengths L = mo::stem_lengths(h, 16000);
    EXPECT_EQ(L.T1, 249);
    EXPECT_EQ(L.T2, 81);
    EXPECT_EQ(L.T_enc, 40);
    // 100 samples do not fill the first kernel of 127, so the result must be 0 frames and not a
    // negative count.
    EXPECT_EQ(mo::stem_lengths(h, 100).T_enc, 0);
    // The window is the next power of two that holds the argument; an exact power such as 64 stays
    // as it is and is not doubled.
    EXPECT_EQ(mo::pow2_window(194), 256);
    EXPECT_EQ(mo::pow2_window(40), 64);
    EXPECT_EQ(mo::pow2_window(64), 64);

    // The benchmark's tiny stem and positions on small widths: the lengths
    // and the cache sizes follow from those alone.
    MoonshineShape stem;
    stem.kernels = {127, 7, 3};
    stem.strides = {64, 3, 2};
    stem.positions = 194;
    ModelPtr model = random_model(stem, BackendKind::cpu, nullptr, "tiny_stem.gguf");
    ASSERT_NE(model, nullptr);
    const auto& m = *static_cast<const mo::MoonshineModel*>(model.get());
    SessionPtr session = ms_test::session_of(model.get());
    auto& s = *static_cast<mo::MoonshineSession*>(session.get());
    test_support::LogCapture log;
    // The graph builders put their tensors into this context, so it has to be ready before each
    // direct call to one of them; the size asked for is 8 MiB.
    ASSERT_TRUE(mo::ensure_compute_ctx(s, 8u << 20));
    // A null graph is the refusal, and the caller must test for it before computing. The length is
    // the same 100 samples that gave 0 frames above.
    EXPECT_EQ(mo::build_encoder_graph(s.compute_ctx, m.weights, m.hparams, 100, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine encoder: input too short (n_samples=100 produces T_enc<=0)"));
    const std::vector<float> pcm = signal(16000);
    const transcribe_status st = transcribe_run(session.get(), pcm.data(), int(pcm.size()), nullptr);
    // Random weights may or may not reach the end token before the cap, so both outcomes count;
    // the checks below concern sizes, which do not depend on the answer.
    EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
    // The cross-attention cache holds one entry per encoder frame, the 40 computed above, while
    // the self-attention cache is sized by the 194 positions.
    EXPECT_EQ(s.kv.n_cross(), 40);
    EXPECT_EQ(s.kv.n_ctx, 194);
    // The power of two above 194 is 256, more than the cache holds, so the smaller of the two has
    // to be the limit.
    EXPECT_EQ(std::min(mo::pow2_window(m.hparams.max_position_embeddings), s.kv.n_ctx), 194);  // max_n_kv
    // A full run lies between this and the first call, so the context is made ready again before
    // another graph is built by hand.
    ASSERT_TRUE(mo::ensure_compute_ctx(s, 8u << 20));
    // 195 is one more than the cache's 194 entries, the smallest window that must be refused; the
    // 40 matches the cross length, so it cannot be the cause.
    EXPECT_EQ(mo::build_step_graph(s.compute_ctx, m.weights, m.hparams, s.kv, 195, 40, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine step: max_n_kv=195 exceeds kv_cache.n_ctx=194"));
}

TEST(MoonshineSession, FlashRuleOnMetal) {
    ModelPtr metal = planted(k_chain, 64, BackendKind::metal);
    ASSERT_NE(metal, nullptr);
    {
        SessionPtr s = ms_test::session_of(metal.get());
        const auto& ms = *static_cast<const mo::MoonshineSession*>(s.get());
        // By default on Metal the fused attention is on for the encoder and off for the decoder;
        // the forced session below changes the decoder alone.
        EXPECT_TRUE(ms.flash_enc);
        EXPECT_FALSE(ms.flash_dec);
    }
    {
        // The variable must be set before the session is made, since the choice is fixed per
        // session: the same model gives false above and true here.
        test_support::ScopedEnv env("TRANSCRIBE_FORCE_FLASH", "1");
        SessionPtr s = ms_test::session_of(metal.get());
        const auto& ms = *static_cast<const mo::MoonshineSession*>(s.get());
        EXPECT_TRUE(ms.flash_enc);
        EXPECT_TRUE(ms.flash_dec);
    }
    ModelPtr cpu = planted(k_chain);
    SessionPtr s = ms_test::session_of(cpu.get());
    EXPECT_TRUE(static_cast<const mo::MoonshineSession*>(s.get())->flash_dec);
}

// ---- run ----

TEST(MoonshineRun, PlantedChains) {
    struct Case {
        std::map<int32_t, int32_t> next;
        transcribe_status status;
        std::string text;
        bool warned;
    };
    // The second chain goes from the start token straight to the end token: a successful run with
    // nothing to report. The third cycles between 3 and 4, so the position cap is what stops it.
    const Case cases[] = {
        {k_chain, TRANSCRIBE_OK, "hello world again!", false},
        {{{1, 2}}, TRANSCRIBE_OK, "", false},
        {{{1, 3}, {3, 4}, {4, 3}}, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "hello world hello", true},  // never ends
    };
    // The CPU plan and the GPU-kind plan decode along different paths, and the same table has to
    // hold for both.
    for (BackendKind kind : {BackendKind::cpu, BackendKind::vulkan}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << transcribe::kind_name(kind) << " " << c.text);
            // 40 positions keep the endless case short and set the number that its warning and
            // n_past must show.
            ModelPtr model = planted(c.next, 40, kind);
            ASSERT_NE(model, nullptr);
            SessionPtr session = ms_test::session_of(model.get());
            test_support::LogCapture log;
            const std::vector<float> pcm = signal(4000);
            EXPECT_EQ(transcribe_run(session.get(), pcm.data(), int(pcm.size()), nullptr), c.status);
            const auto& s = *static_cast<const mo::MoonshineSession*>(session.get());
            // A prefix is compared because the endless answer goes on to the cap. For the chains
            // that end, the segment check below asks for the exact text; for the empty one this
            // line is trivially true, and has_result and the segment count carry the test.
            EXPECT_EQ(s.text.substr(0, c.text.size()), c.text);
            EXPECT_EQ(s.has_result, c.text.empty() ? 0 : 1);
            EXPECT_EQ(s.segments.size(), c.text.empty() ? 0u : 1u);
            // This family reports text and one segment but no tokens, even after a truncated run.
            EXPECT_TRUE(s.tokens.empty());
            if (c.warned) {
                EXPECT_EQ(s.kv.n_past, 40);  // P tokens, the first step counted
                EXPECT_TRUE(logged(log, TRANSCRIBE_LOG_WARN, "moonshine run: output truncated at 40 tokens"));
            } else {
                EXPECT_FALSE(logged(log, TRANSCRIBE_LOG_WARN, "truncated"));
                if (!c.text.empty()) {
                    EXPECT_EQ(s.segments[0].text, c.text);
                }
            }
        }
    }
}

TEST(MoonshineRun, TranslationIsRefused) {
    ModelPtr model = planted(k_chain);
    SessionPtr session = ms_test::session_of(model.get());
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.task = TRANSCRIBE_TASK_TRANSLATE;
    const std::vector<float> pcm = signal(4000);
    test_support::LogCapture log;
    // The same request goes through the C interface and then straight to the family's run, so the
    // family has to refuse it by itself and not rely on its caller.
    EXPECT_EQ(transcribe_run(session.get(), pcm.data(), int(pcm.size()), &rp), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    EXPECT_EQ(mo::run(session.get(), pcm.data(), int(pcm.size()), &rp), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
}

// ---- graphs against the reference ----

TEST(MoonshineGraphs, DumpsMatchTheReference) {
    MoonshineShape shape;
    std::map<std::string, std::vector<float>> values;
    ModelPtr model = random_model(shape, BackendKind::cpu, &values);
    ASSERT_NE(model, nullptr);
    SessionPtr session = ms_test::session_of(model.get());
    const std::string dir = test_support::temp_path("moonshine-taps");
    // Dumps left by an earlier execution would be read as if this run had written them, so the
    // directory starts empty.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // With kernels 7, 3, 3 and strides 4, 2, 2 the 700 samples become 174, then 86, then 42
    // frames.
    const std::vector<float> pcm = signal(700);
    {
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
        // The reset comes after the variable is set, so that the dump directory takes effect for
        // this run, and is repeated once the variable is gone, so that later tests do not go on
        // dumping.
        transcribe::debug::reset_state();
        const transcribe_status st = transcribe_run(session.get(), pcm.data(), int(pcm.size()), nullptr);
        EXPECT_TRUE(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
    }
    transcribe::debug::reset_state();

    const auto& h = static_cast<const mo::MoonshineModel*>(model.get())->hparams;
    const int d = shape.d;
    // The reference gets the weights that were written to the file and the same audio. The rotary
    // size and theta come from the model's parameters, so both sides rotate the same dimensions.
    const moonshine_ref::Encoder enc = moonshine_ref::encode(
        values, {shape.channels, shape.kernels, shape.strides}, d, shape.enc_heads, shape.enc_ffn,
        mo::rotary_dims(h, d / shape.enc_heads), h.rope_theta, pcm);
    ASSERT_GT(enc.T, 2);
    // The reference sums its convolutions in double and the engine uses other kernels, so results
    // agree within a tolerance. The audio is passed through untouched and is compared with
    // tolerance 0.
    constexpr float tol = 2e-3f;
    using ms_ref::from_time_major;
    expect_close(ms_test::read_dump(dir, "enc.audio.in"), pcm, 0, "audio");
    // The stem's dumps keep the samples of one channel together, while the reference keeps the
    // channels of one frame together, so they are reordered first. The block dumps further down
    // are already frame-major and are compared as they are.
    expect_close(from_time_major(ms_test::read_dump(dir, "enc.conv1.out"), shape.channels[0], enc.T1), enc.conv1, tol,
                 "conv1");
    expect_close(from_time_major(ms_test::read_dump(dir, "enc.groupnorm.out"), shape.channels[0], enc.T1),
                 enc.groupnorm, tol, "groupnorm");
    expect_close(from_time_major(ms_test::read_dump(dir, "enc.conv2.out"), shape.channels[1], enc.T2), enc.conv2, tol,
                 "conv2");
    expect_close(from_time_major(ms_test::read_dump(dir, "enc.conv3.out"), d, enc.T), enc.conv3, tol, "conv3");
    for (int l = 0; l < shape.enc_layers; ++l) {
        expect_close(ms_test::read_dump(dir, "enc.block." + std::to_string(l) + ".out"), enc.blocks[size_t(l)], tol,
                     "block " + std::to_string(l));
    }
    expect_close(ms_test::read_dump(dir, "enc.final"), enc.final, tol, "final");

    // The streaming sibling's decoder reference with the head tied.
    values["dec.lm_head.weight"] = values.at("dec.token_embd.weight");
    const int dec_hd = d / shape.dec_heads;
    const ms_ref::Dims dims{0,  d, 0, 0, 0, d, shape.dec_heads, shape.dec_ffn, shape.vocab(),
                            mo::rotary_dims(h, dec_hd), 0, h.rope_theta, {}};
    // The one input token is the start token 1, so the dumps compared here belong to the first
    // decoding step. The input is the reference's own encoder output and not the dump, which keeps
    // the expected values free of the engine's results.
    const ms_ref::Decoder dec = ms_ref::decode(values, dims, {1}, enc.final, enc.T);
    for (int l = 0; l < shape.dec_layers; ++l) {
        expect_close(ms_test::read_dump(dir, "dec.block." + std::to_string(l) + ".out"), dec.blocks[size_t(l)], tol,
                     "dec block " + std::to_string(l));
    }
    expect_close(ms_test::read_dump(dir, "dec.out_before_head"), dec.out_before_head, tol, "before head");
    expect_close(ms_test::read_dump(dir, "dec.logits"), dec.logits, tol, "logits");
}

// ---- GPU-kind plan: the step graph and the batched runs ----

std::vector<std::vector<float>> batch_audio() { return {signal(3000), signal(5200), signal(4100)}; }

// Runs the Arch's run_batch over the items (null pointers allowed).
transcribe_status run_batch(transcribe_session* s, const std::vector<const float*>& pcm, const std::vector<int>& n) {
    // Going through the model's function table lets one helper serve both families, and passes
    // null pointers and zero counts on to the family's own checks.
    return s->model->arch->run_batch(s, pcm.data(), n.data(), int(pcm.size()), nullptr);
}

// An answer that never ends ("hello world hello …"): the planted chain wins
// every step by a clear margin, so paths that round differently cannot part.
const std::map<int32_t, int32_t> k_endless = {{1, 3}, {3, 4}, {4, 3}};

TEST(MoonshineGpuPlan, StepGraphGivesThePerStepTokens) {
    ModelPtr cpu = planted(k_endless, 40, BackendKind::cpu);
    ModelPtr gpu = planted(k_endless, 40, BackendKind::vulkan);
    ASSERT_NE(gpu, nullptr);
    ASSERT_EQ(static_cast<const mo::MoonshineModel*>(gpu.get())->plan.primary_kind, BackendKind::vulkan);
    for (const std::vector<float>& pcm : batch_audio()) {
        // New sessions for each clip mean that no cache or text from the previous length can carry
        // over.
        SessionPtr a = ms_test::session_of(cpu.get()), b = ms_test::session_of(gpu.get());
        const transcribe_status sa = transcribe_run(a.get(), pcm.data(), int(pcm.size()), nullptr);
        const transcribe_status sb = transcribe_run(b.get(), pcm.data(), int(pcm.size()), nullptr);
        EXPECT_EQ(sa, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(sb, sa);
        // The 17 characters are the first three words, 5 + 1 + 5 + 1 + 5; this pins the start of
        // the answer, and the next line compares the whole of it.
        EXPECT_EQ(a->text.substr(0, 17), "hello world hello");
        EXPECT_EQ(a->text, b->text);
        EXPECT_EQ(static_cast<const mo::MoonshineSession*>(b.get())->kv.n_past, 40);
    }
}

// Pairs a loader with a name that is more than a label: the batch test branches on it where the
// families' results and log lines differ.
struct Family {
    const char* name;
    std::function<ModelPtr(BackendKind)> load;
};

// Both moonshine families with the endless planted answer, 40 positions:
// nothing ends early, so the batch decodes up to the cap (the window grows
// past 32).
std::vector<Family> families() {
    return {
        {"moonshine", [](BackendKind kind) { return planted(k_endless, 40, kind); }},
        {"moonshine_streaming",
         [](BackendKind kind) {
             test_support::PlantedMoonshineStreaming p;
             p.shape.frame_len = 80;
             p.shape.positions = 40;
             // The chain and the 40 positions match the other family's, so one set of expectations
             // can cover both.
             p.next = k_endless;
             const std::string path = p.write("batch_streaming.gguf");
             if (kind == BackendKind::cpu) return ms_test::load(path);
             test_support::ScopedStandInDevices devices(kind);
             return ms_test::load(path);
         }},
    };
}

TEST(MoonshineGpuPlan, BatchedResultsEqualSerialRuns) {
    const std::vector<std::vector<float>> audio = batch_audio();
    for (const Family& f : families()) {
        SCOPED_TRACE(f.name);
        ModelPtr model = f.load(BackendKind::vulkan);
        ASSERT_NE(model, nullptr);
        // The serial runs give the expected texts. The batch gets a session of its own, so it
        // cannot pass by showing what a serial run left behind.
        SessionPtr serial = ms_test::session_of(model.get());
        std::vector<std::string> texts;
        std::vector<transcribe_status> statuses;
        for (const auto& pcm : audio) {
            statuses.push_back(transcribe_run(serial.get(), pcm.data(), int(pcm.size()), nullptr));
            texts.push_back(serial->text);
        }
        SessionPtr session = ms_test::session_of(model.get());
        test_support::LogCapture log;
        // Two items are invalid in different ways: the second has no data but a count of 10, the
        // last has data but a count of 0. Placed among valid ones, they show whether results stay
        // at their items' indices.
        std::vector<const float*> pcm = {audio[0].data(), nullptr, audio[1].data(), audio[2].data(), audio[0].data()};
        std::vector<int> n = {int(audio[0].size()), 10, int(audio[1].size()), int(audio[2].size()), 0};
        {
            // The window lines looked for at the end are debug output, so the variable has to be
            // set while the batch runs.
            test_support::ScopedEnv env("TRANSCRIBE_PERF_DEBUG", "1");
            ASSERT_EQ(run_batch(session.get(), pcm, n), TRANSCRIBE_OK);
        }
        ASSERT_EQ(session->results.size(), 5u);
        // Maps a batch position to its clip in `audio`, with -1 for an invalid item: position 2
        // holds clip 1 and position 3 holds clip 2.
        const int expected[] = {0, -1, 1, 2, -1};
        for (size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            const auto& r = session->results[i];
            // A bad item fails alone: the batch as a whole returned OK, and the result keeps its
            // slot with its own status.
            if (expected[i] < 0) {
                EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
                EXPECT_FALSE(r.has_result);
                continue;
            }
            // The batched decode has no audio budget: up to the 40 positions.
            EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
            // A serial run may stop before the 40 positions, and the batch then goes further.
            // Whole texts are compared when the serial moonshine run was cut too; otherwise the
            // serial text has to be the start of the batch's.
            const bool same_cap = statuses[size_t(expected[i])] == TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
            if (same_cap && std::string(f.name) == "moonshine") {
                EXPECT_EQ(r.text, texts[size_t(expected[i])]);
            } else {
                EXPECT_EQ(r.text.substr(0, texts[size_t(expected[i])].size()), texts[size_t(expected[i])]);
            }
            ASSERT_EQ(r.segments.size(), 1u);
            // The streaming family keeps its tokens: all 40 positions, past the first window of 32.
            if (std::string(f.name) == "moonshine_streaming") {
                EXPECT_EQ(r.tokens.size(), 40u);
            }
        }
        // The 5 counts the two invalid items as well, but they are not among the 3 truncated ones.
        EXPECT_TRUE(logged(log, TRANSCRIBE_LOG_WARN, "moonshine run_batch: 3 of 5 utterances truncated"));
        // The two families size the window differently: the streaming one starts at 32 and has to
        // grow to reach 40, the other takes 64 at once, which is 40 rounded up to a power of two.
        if (std::string(f.name) == "moonshine_streaming") {
            EXPECT_TRUE(logged(log, TRANSCRIBE_LOG_DEBUG, "kv_window=32 (cap 40)"));
        } else {
            EXPECT_TRUE(logged(log, TRANSCRIBE_LOG_DEBUG, "max_n_kv=64"));
        }
    }
}

TEST(MoonshineGpuPlan, SerialPathForOneItemAndCpuPlans) {
    const std::vector<std::vector<float>> audio = batch_audio();
    for (const Family& f : families()) {
        for (BackendKind kind : {BackendKind::cpu, BackendKind::vulkan}) {
            SCOPED_TRACE(testing::Message() << f.name << " " << transcribe::kind_name(kind));
            ModelPtr model = f.load(kind);
            ASSERT_NE(model, nullptr);
            SessionPtr single = ms_test::session_of(model.get());
            const transcribe_status st = transcribe_run(single.get(), audio[1].data(), int(audio[1].size()), nullptr);
            SessionPtr session = ms_test::session_of(model.get());
            // Each condition is tried alone: two items on a CPU plan, which a batch graph could
            // otherwise take, and one item on the GPU-kind plan.
            const size_t items = kind == BackendKind::cpu ? 2 : 1;
            // Repeating one clip lets a single reference run stand for each result.
            std::vector<const float*> pcm(items, audio[1].data());
            std::vector<int> n(items, int(audio[1].size()));
            test_support::LogCapture log;
            test_support::ScopedEnv env("TRANSCRIBE_PERF_DEBUG", "1");
            ASSERT_EQ(run_batch(session.get(), pcm, n), TRANSCRIBE_OK);
            ASSERT_EQ(session->results.size(), items);
            for (const auto& r : session->results) {
                EXPECT_EQ(r.status, st);
                EXPECT_EQ(r.text, single->text);
            }
            // The line is written by the batched path, and debug output is switched on above, so
            // its absence shows that the items ran one by one. Equal texts alone could not tell
            // the two paths apart.
            EXPECT_FALSE(logged(log, TRANSCRIBE_LOG_DEBUG, "run_batch: n="));
        }
    }
}

// On Metal the decoder's fused attention is off by default, and the batched
// step graph needs it: the batch runs item by item instead of failing.
TEST(MoonshineGpuPlan, MetalBatchWithoutFlashRunsItemByItem) {
    MoonshineShape shape;
    shape.positions = 40;
    // The last argument keeps the end token from being chosen, so the answers are long enough for
    // a comparison of texts to mean something.
    ModelPtr model = random_model(shape, BackendKind::metal, nullptr, "metal.gguf", true);
    ASSERT_NE(model, nullptr);
    const std::vector<std::vector<float>> audio = batch_audio();
    SessionPtr single = ms_test::session_of(model.get());
    SessionPtr session = ms_test::session_of(model.get());
    // The fallback depends on this flag being off; with it on, the test would exercise the batched
    // graph instead.
    ASSERT_FALSE(static_cast<const mo::MoonshineSession*>(session.get())->flash_dec);
    test_support::LogCapture log;
    test_support::ScopedEnv env("TRANSCRIBE_PERF_DEBUG", "1");
    const std::vector<int> n = {int(audio[0].size()), int(audio[1].size())};
    ASSERT_EQ(run_batch(session.get(), {audio[0].data(), audio[1].data()}, n), TRANSCRIBE_OK);
    ASSERT_EQ(session->results.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // The session's text belongs to its latest run, so each clip is run and compared before
        // the next one replaces it.
        EXPECT_EQ(transcribe_run(single.get(), audio[i].data(), int(audio[i].size()), nullptr),
                  session->results[i].status);
        EXPECT_EQ(session->results[i].text, single->text);
    }
    EXPECT_FALSE(logged(log, TRANSCRIBE_LOG_DEBUG, "run_batch: n="));
    // The batched path must not be tried and then abandoned: neither its debug line nor the step
    // graph's refusal may appear.
    EXPECT_FALSE(logged(log, TRANSCRIBE_LOG_ERROR, "requires flash path"));
}

}  // namespace
