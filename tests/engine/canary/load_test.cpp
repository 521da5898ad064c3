// The canary key contract, tensor checks, load, sessions and the small
// helpers: each key rule and message, the vocabulary and end-id rules, the
// encoder/decoder width refusal, the fused batch norm and the flash flags.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/weights.h"
#include "engine/canary/planted.h"
#include "ggml-backend.h"
#include "models/canary/canary.h"
#include "support/canary_fixture.h"
#include "support/log_capture.h"
#include "support/repack_placement.h"
#include "support/scoped_env.h"
#include "support/stand_in_devices.h"
#include "transcribe.h"

namespace {

using canary_test::ModelFree;
using canary_test::SessionFree;
using test_support::CanaryShape;
using test_support::GgufWriter;
using test_support::LogCapture;
using namespace transcribe::canary;

using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
using Keys = std::function<void(GgufWriter&)>;

// The outcome of one load, kept after its log capture has ended. The error texts are copied out so
// that a test can look at them later, and the model is released together with this record.
struct Loaded {
    transcribe_status status;
    ModelPtr model;
    std::vector<std::string> errors;

    // An unchecked downcast through the owned pointer. Callers must have seen TRANSCRIBE_OK first,
    // because without a model this would dereference null.
    const CanaryModel& canary() const { return *static_cast<const CanaryModel*>(model.get()); }
    // Compares whole messages, not parts of them, so a change of wording in the loader fails the
    // tests.
    bool logged(const std::string& text) const {
        for (const std::string& e : errors) {
            if (e == text) return true;
        }
        return false;
    }
};

// Writes a small model file and loads it through the public entry point. The order matters: the
// standard keys come first, then the case's edits, which can overwrite or remove them, then the
// tensors. These follow the shape, not the edited keys, so an edit can make the metadata
// contradict the tensors on purpose.
Loaded load(const CanaryShape& shape, const Keys& keys = {}, const test_support::TensorFill& fill = {}) {
    GgufWriter w;
    test_support::add_canary_keys(w, shape);
    if (keys) keys(w);
    test_support::add_canary_tensors(w, shape, 9, fill);
    const std::string path = test_support::temp_path("canary_load.gguf");
    EXPECT_TRUE(w.write(path));
    LogCapture log;
    transcribe_model* raw = nullptr;
    // Braced initialisers are evaluated left to right, so the load has filled raw before ModelPtr
    // takes it over. With the fields in another order, the pointer would be captured while still
    // null and the model would leak.
    Loaded out{transcribe_model_load_file(path.c_str(), nullptr, &raw), ModelPtr(raw), {}};
    for (const auto& [level, text] : log.lines()) {
        if (level == TRANSCRIBE_LOG_ERROR) out.errors.push_back(text);
    }
    return out;
}

TEST(CanaryLoad, ValidModelAndItsCapabilities) {
    const Loaded l = load(CanaryShape{});
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const CanaryModel& m = l.canary();
    EXPECT_EQ(m.variant, "canary");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_TRUE(m.caps.translate);
    EXPECT_FALSE(m.caps.lang_detect);
    EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    // Both bits of the mask must be set; comparing the masked value leaves the other feature bits
    // free.
    EXPECT_EQ(m.caps.features & 0x18u, 0x18u);
    EXPECT_EQ(m.caps.max_audio_ms, 400000);
    EXPECT_EQ(m.hparams.eos_id, 1);  // no tokenizer eos: endoftext_id
    // An id that the file does not give reads as -1; SpecialIds shows the same for the translate
    // id.
    EXPECT_EQ(m.hparams.nospeech_id, -1);
    EXPECT_EQ(m.hparams.translate_id, 7);
    EXPECT_EQ(m.hparams.fe_pad_mode, "reflect");
    EXPECT_EQ(m.weights.blocks.size(), 2u);
    // The default shape has equal encoder and decoder widths and no projection, so the weight
    // stays null. WidthsMayDifferWithTheProjection covers the opposite.
    EXPECT_EQ(m.weights.proj_w, nullptr);
    EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_PNC), 1);
}

TEST(CanaryLoad, SpecialIds) {
    struct Case {
        const char* name;
        Keys keys;
        transcribe_status status;
        const char* message;
    };
    // The lambdas below capture these names by reference, so both strings must outlive the table.
    const std::string sot = "stt.canary.special.startoftranscript_id";
    const std::string tr = "stt.canary.special.translate_id";
    // A required id must be present with the right type. An optional one may be absent, but a
    // wrong type is still refused: 7.0 as a float fails, while an unsigned 7 is accepted just like
    // a signed one.
    const Case cases[] = {
        {"required absent", [&](GgufWriter& w) { w.remove(sot); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary: required special-token KV missing: stt.canary.special.startoftranscript_id"},
        {"required mistyped", [&](GgufWriter& w) { w.set_string(sot, "2"); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary: special-token KV stt.canary.special.startoftranscript_id has wrong type"},
        {"optional mistyped", [&](GgufWriter& w) { w.set_f32(tr, 7.0f); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary: optional special-token KV stt.canary.special.translate_id has wrong type"},
        {"optional absent", [&](GgufWriter& w) { w.remove(tr); }, TRANSCRIBE_OK, nullptr},
        {"unsigned id", [&](GgufWriter& w) { w.set_u32(tr, 7); }, TRANSCRIBE_OK, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(CanaryShape{}, c.keys);
        EXPECT_EQ(l.status, c.status);
        // The status expectation above does not stop the test, so the model is touched only if the
        // load really succeeded. Two cases get there: the unsigned id must read 7 and the removed
        // one -1.
        if (c.message != nullptr) {
            EXPECT_TRUE(l.logged(c.message));
        } else if (l.status == TRANSCRIBE_OK) {
            EXPECT_EQ(l.canary().hparams.translate_id, std::string(c.name) == "unsigned id" ? 7 : -1);
        }
    }
}

TEST(CanaryLoad, LanguageCodes) {
    struct Case {
        const char* name;
        Keys keys;
        std::vector<std::string> codes;
        std::vector<int32_t> ids;
        // Null by default, which means the keys must be accepted and the two lists are compared
        // instead.
        const char* message = nullptr;
    };
    const Case cases[] = {
        {"both lists, de-duplicated",
         [](GgufWriter& w) {
             // The code "en" is in both lists but must appear once. The result keeps the order of
             // first appearance, en then de, with ids 4 and 5.
             w.set_strings("stt.canary.tokenizer.lang_codes", {"en"});
             w.set_strings("general.languages", {"en", "de"});
         },
         {"en", "de"},
         {4, 5}},
        {"code without id dropped",
         [](GgufWriter& w) { w.set_strings("stt.canary.tokenizer.lang_codes", {"fr", "de", "en"}); },
         {"de", "en"},
         {5, 4}},
        {"list not of strings", [](GgufWriter& w) { w.set_u32("stt.canary.tokenizer.lang_codes", 1); }, {}, {}},
        {"id mistyped", [](GgufWriter& w) { w.set_string("stt.canary.special.lang.de_id", "5"); }, {}, {},
         "canary: stt.canary.special.lang.de_id wrong type"},
        {"pairs mistyped", [](GgufWriter& w) { w.set_u32("stt.translation.pairs", 1); }, {}, {},
         "canary: stt.translation.pairs wrong type"},
    };
    // Read straight from the keys: a load meets the core's own check of
    // "stt.translation.pairs" first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GgufWriter w;
        test_support::add_canary_keys(w, CanaryShape{});
        c.keys(w);
        CanaryHParams h;
        LogCapture log;
        const transcribe_status status = read_canary_hparams(w.gguf(), h);
        if (c.message != nullptr) {
            EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD);
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
            // After a refusal the contents of h are not specified here, so the list comparisons
            // are skipped.
            continue;
        }
        ASSERT_EQ(status, TRANSCRIBE_OK);
        // The two lists run in parallel: the id at an index belongs to the code at the same index.
        // That is why de before en gives 5, 4, and why a code without an id has to vanish from
        // both. A list of the wrong type leaves both empty without an error, unlike a mistyped id.
        EXPECT_EQ(h.lang_codes, c.codes);
        EXPECT_EQ(h.lang_ids, c.ids);
    }
}

TEST(CanaryLoad, ValidationMessages) {
    struct Case {
        const char* name;
        // Changes the fixture itself, keys and tensors together, whereas the keys member edits the
        // metadata alone. Either may be empty.
        std::function<void(CanaryShape&)> shape;
        Keys keys;
        const char* message;
    };
    // These helpers return the edit as a closure that copies its arguments. For the key and the
    // text that copies just the pointer, which holds because they are string literals.
    auto u32 = [](const char* key, uint32_t v) { return [=](GgufWriter& w) { w.set_u32(key, v); }; };
    auto str = [](const char* key, const char* v) { return [=](GgufWriter& w) { w.set_string(key, v); }; };
    // A row breaks one rule and names the message that must win. The order of the loader's checks
    // shows here: zero heads must be reported as not positive before anything divides by them,
    // while 3 heads reach the divisibility rule, as 8 is no multiple of 3. The vocabulary row
    // claims 21 entries against a tokenizer of 20.
    const Case cases[] = {
        {"encoder heads", {}, u32("stt.canary.encoder.n_heads", 0), "canary: encoder hparams must be positive"},
        {"encoder divisible", {}, u32("stt.canary.encoder.n_heads", 3),
         "canary: encoder d_model (8) not divisible by n_heads (3)"},
        {"decoder vocab", {}, u32("stt.canary.decoder.vocab_size", 0), "canary: decoder hparams must be positive"},
        {"decoder positions", {}, u32("stt.canary.decoder.max_position", 0),
         "canary: decoder hparams must be positive"},
        {"decoder divisible", {}, u32("stt.canary.decoder.n_heads", 3),
         "canary: decoder d_model (8) not divisible by n_heads (3)"},
        {"widths without projection", [](CanaryShape& s) { s.dec_d_model = 12; }, {},
         "canary: encoder d_model (8) != decoder d_model (12) and stt.canary.decoder.encoder_decoder_proj is false"},
        {"activation", {}, str("stt.canary.decoder.activation", "gelu"),
         "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
        {"frontend type", {}, str("stt.frontend.type", "fbank"),
         "canary: unsupported frontend type \"fbank\" (only \"mel\")"},
        {"window", {}, str("stt.frontend.window", "hamming"),
         "canary: unsupported frontend window \"hamming\" (only \"hann\")"},
        {"normalize", {}, str("stt.frontend.normalize", "none"), "canary: unsupported frontend normalize \"none\""},
        {"n_fft", {}, u32("stt.frontend.n_fft", 500), "canary: frontend n_fft (500) must be a power of 2"},
        {"pad mode", {}, str("stt.frontend.pad_mode", "edge"), "canary: unsupported frontend pad_mode \"edge\""},
        {"prompt format", {}, str("stt.canary.tokenizer.prompt_format", "canary3"),
         "canary: unsupported prompt_format \"canary3\" (only \"canary\" and \"canary2\")"},
        {"dither is required", {}, [](GgufWriter& w) { w.remove("stt.frontend.dither"); },
         "canary: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"optional flag mistyped", {}, u32("stt.canary.decoder.pre_ln", 1),
         "canary: optional KV \"stt.canary.decoder.pre_ln\" has wrong type"},
        {"vocabulary", {}, u32("stt.canary.decoder.vocab_size", 21),
         "canary: tokenizer vocab (20) != stt.canary.decoder.vocab_size (21)"},
        {"no end id", {}, [](GgufWriter& w) { w.set_i32("stt.canary.special.endoftext_id", -1); },
         "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id \xE2\x80\x94 "
         "regenerate GGUF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanaryShape shape;
        // Calling an empty std::function throws, so rows without a shape change have to be
        // skipped.
        if (c.shape) c.shape(shape);
        const Loaded l = load(shape, c.keys);
        EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
        // On a mismatch the first logged error is printed, which usually tells which check fired
        // instead.
        EXPECT_TRUE(l.logged(c.message)) << (l.errors.empty() ? "" : l.errors.front());
    }
}

TEST(CanaryLoad, WidthsMayDifferWithTheProjection) {
    CanaryShape shape;
    // The same widths, 8 and 12, are refused in ValidationMessages; the projection is what makes
    // them acceptable.
    shape.dec_d_model = 12;
    shape.proj = true;
    const Loaded l = load(shape);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_NE(l.canary().weights.proj_w, nullptr);
}

TEST(CanaryLoad, EndIdPrefersTheTokenizers) {
    const Loaded l = load(CanaryShape{}, [](GgufWriter& w) {
        w.set_u32("tokenizer.ggml.eos_token_id", 18);
        // The fallback id is made unusable on purpose. The load can then succeed only through the
        // tokenizer's own id; ValidationMessages shows that -1 without such an id is refused.
        w.set_i32("stt.canary.special.endoftext_id", -1);
    });
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_EQ(l.canary().hparams.eos_id, 18);
}

TEST(CanaryLoad, TokenEmbedding) {
    const test_support::TensorFill none;
    struct Case {
        const char* name;
        // Adds the embedding in the form under test. Left empty, it leaves the tensor out of the
        // file.
        std::function<void(GgufWriter&)> retensor;
        const char* message;
    };
    // The fixture writes every tensor; these cases rewrite the embedding.
    auto write = [](std::vector<int64_t> ne, ggml_type type) {
        return [=](GgufWriter& w) {
            w.add_tensor("dec.embed.token.weight", type, ne, std::vector<float>(size_t(test_support::element_count(ne)), 0.1f));
        };
    };
    const Case cases[] = {
        {"absent", {}, "canary: missing tensor \"dec.embed.token.weight\""},
        {"shape", write({8, 19}, GGML_TYPE_F32), "canary: dec.embed.token.weight shape [8,19] expected [8,20]"},
        {"any type", write({8, 20}, GGML_TYPE_F16), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanaryShape shape;
        GgufWriter w;
        test_support::add_canary_keys(w, shape);
        // The file is assembled here and not through load(), which would write the embedding
        // itself. The loop writes the fixture's other tensors and leaves that name free for the
        // case.
        for (const auto& spec : test_support::canary_tensor_specs(shape)) {
            if (spec.name == "dec.embed.token.weight") continue;
            w.add_tensor_random(spec.name, spec.type, spec.ne, 5, 0.2f);
        }
        if (c.retensor) c.retensor(w);
        const std::string path = test_support::temp_path("canary_embed.gguf");
        ASSERT_TRUE(w.write(path));
        LogCapture log;
        transcribe_model* raw = nullptr;
        const transcribe_status status = transcribe_model_load_file(path.c_str(), nullptr, &raw);
        // Takes ownership before the status is looked at, so that whatever the call returned is
        // released on either branch.
        ModelPtr model(raw);
        if (c.message == nullptr) {
            EXPECT_EQ(status, TRANSCRIBE_OK);
        } else {
            EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD);
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
        }
    }
}

// Batch norm with fixed statistics is a linear map, so it folds into x * scale + shift. With
// weight 2, variance 4, mean 3 and bias 1, scale is about 2 / 2 = 1 and shift about 1 - 3 * 1 =
// -2. The test recomputes both from the four source tensors, which the model still holds after
// loading.
TEST(CanaryLoad, BatchNormFoldEqualsTheHostFormula) {
    const Loaded l = load(CanaryShape{});
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const CanaryModel& m = l.canary();
    for (const CanaryBlock& b : m.weights.blocks) {
        // Copies through the back end, because tensor memory need not be readable directly. The
        // byte count assumes F32 elements.
        auto get = [](const ggml_tensor* t) {
            std::vector<float> v(size_t(ggml_nelements(t)));
            ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
            return v;
        };
        const auto w = get(b.bn_w), bias = get(b.bn_b), mean = get(b.bn_mean), var = get(b.bn_var);
        const auto scale = get(b.bn_scale), shift = get(b.bn_shift);
        for (size_t i = 0; i < w.size(); ++i) {
            // The epsilon sits inside the root and has to equal the one used in the fold.
            const float s = w[i] / std::sqrt(var[i] + 1e-5f);
            EXPECT_FLOAT_EQ(scale[i], s);
            // The shift gets an absolute tolerance, since the subtraction can cancel most of its
            // digits and leave a large relative error.
            EXPECT_NEAR(shift[i], bias[i] - mean[i] * s, 1e-6f);
        }
    }
}

TEST(CanaryLoad, F16PointwiseKernelsArePromotedOnTheCpu) {
    CanaryShape shape;
    shape.conv_type = GGML_TYPE_F16;
    const Loaded l = load(shape);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    // Only the two pointwise kernels change type. The depthwise kernel must keep F16, so a
    // promotion applied to the whole convolution module would fail here.
    for (const CanaryBlock& b : l.canary().weights.blocks) {
        EXPECT_EQ(b.pw1_w->type, GGML_TYPE_F32);
        EXPECT_EQ(b.pw2_w->type, GGML_TYPE_F32);
        EXPECT_EQ(b.dw_w->type, GGML_TYPE_F16);
    }
}

// The decoder's matrix weights and its own head go to the CPU back end's
// repacked buffer type where it runs their products; the token embedding
// (rows looked up) stays plain.
TEST(CanaryLoad, DecoderProductWeightsGoWhereTheirProductsRun) {
    const Loaded l = load(CanaryShape{});
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const CanaryModel& m = l.canary();
    ggml_backend_buffer_type_t plain = ggml_backend_get_default_buffer_type(m.plan.primary);
    // Checked first, because the head joins the list below and its buffer is then dereferenced.
    ASSERT_NE(m.weights.head_w, nullptr);
    std::vector<ggml_tensor*> products = {m.weights.head_w};
    for (const CanaryDecBlock& b : m.weights.dec_blocks) {
        // The ten matrices of a decoder block: four for self-attention, four for cross-attention
        // and two for the feed-forward part. A new matrix weight in the block has to be added here
        // to be covered.
        for (ggml_tensor* w : {b.self_q_w, b.self_k_w, b.self_v_w, b.self_o_w, b.cross_q_w, b.cross_k_w, b.cross_v_w,
                               b.cross_o_w, b.ffn_up_w, b.ffn_down_w}) {
            products.push_back(w);
        }
    }
    for (ggml_tensor* w : products) {
        // The expected buffer type is worked out per tensor and not fixed, as it depends on what
        // the CPU back end offers on the machine running the test.
        EXPECT_EQ(ggml_backend_buffer_get_type(w->buffer), test_support::placed_buffer_type(m.plan.primary, w, false))
            << w->name;
    }
    EXPECT_EQ(ggml_backend_buffer_get_type(m.weights.embed_token->buffer), plain);
}

TEST(CanaryLoad, Helpers) {
    struct TEnc {
        int n, s, want;
    };
    // The rows fit repeated halving, rounded up, until the factor is reached. 1001 by 8 goes 501,
    // 251, 126. A factor of 3 takes two halvings, so 7 becomes 4 and then 2, where a plain
    // division rounded up would give 3. A factor of 0 gives 0 and not a division by zero.
    for (const TEnc& c : {TEnc{1000, 8, 125}, TEnc{1001, 8, 126}, TEnc{7, 3, 2}, TEnc{5, 1, 5}, TEnc{0, 8, 0},
                          TEnc{5, 0, 0}, TEnc{1, 8, 1}, TEnc{9, 4, 3}}) {
        EXPECT_EQ(canary_predict_t_enc(c.n, c.s), c.want) << c.n << " / " << c.s;
    }
    struct Audio {
        int max_len, factor, hop, rate;
        uint64_t want;
    };
    // The limit is positions times subsampling times hop, turned into milliseconds. 5000 * 8 * 160
    // = 6,400,000 samples at 16000 per second are 400 seconds, and 3 * 8 * 160 = 3840 samples are
    // 240 ms. No positions or a rate of 0 gives 0.
    for (const Audio& c : {Audio{5000, 8, 160, 16000, 400000}, Audio{0, 8, 160, 16000, 0},
                           Audio{5000, 8, 160, 0, 0}, Audio{3, 8, 160, 16000, 240}}) {
        CanaryHParams h;
        h.enc_pos_emb_max_len = c.max_len;
        h.enc_subsampling_factor = c.factor;
        h.fe_hop_length = c.hop;
        h.fe_sample_rate = c.rate;
        EXPECT_EQ(canary_max_audio_ms(h), c.want);
    }
    struct Ctx {
        int32_t max_position, session, want;
    };
    // A session may lower the model's limit but not raise it: 100 is taken, 4096 is cut to 1024.
    // Zero and negative requests mean the model's limit. A model that gives no limit counts as
    // 1024, so a request for 2000 is cut as well.
    for (const Ctx& c : {Ctx{1024, 4096, 1024}, Ctx{1024, 0, 1024}, Ctx{1024, 100, 100}, Ctx{1024, -3, 1024},
                         Ctx{0, 2000, 1024}, Ctx{1024, 1024, 1024}}) {
        CanaryHParams h;
        h.dec_max_position = c.max_position;
        EXPECT_EQ(canary_kv_n_ctx(h, c.session), c.want) << c.max_position << " " << c.session;
    }
    EXPECT_EQ(canary_kv_type(1), GGML_TYPE_F32);
    EXPECT_EQ(canary_kv_type(2), GGML_TYPE_F16);
    // A value that names neither type falls back to F16.
    EXPECT_EQ(canary_kv_type(0), GGML_TYPE_F16);
}

TEST(CanaryLoad, SessionsAndTheirFlashFlags) {
    struct Case {
        transcribe::BackendKind kind;
        const char* env;  // variable set while the session is made
        bool encoder, decoder;
    };
    // On the CPU both flags are on, while Metal leaves the encoder's off unless forced. The last
    // row shows that the other variable switches off both.
    const Case cases[] = {
        {transcribe::BackendKind::cpu, nullptr, true, true},
        {transcribe::BackendKind::metal, nullptr, false, true},
        {transcribe::BackendKind::metal, "TRANSCRIBE_FORCE_FLASH", true, true},
        {transcribe::BackendKind::vulkan, "TRANSCRIBE_NO_FLASH", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << transcribe::kind_name(c.kind) << " " << (c.env ? c.env : ""));
        Loaded l;
        if (c.kind == transcribe::BackendKind::cpu) {
            l = load(CanaryShape{});
        } else {
            test_support::ScopedStandInDevices devices(c.kind);
            l = load(CanaryShape{});
        }
        ASSERT_EQ(l.status, TRANSCRIBE_OK);
        std::unique_ptr<test_support::ScopedEnv> env;
        // Set after the load and held until the end of the iteration, so the variable is in force
        // while the session is created and does not leak into the next case.
        if (c.env != nullptr) env = std::make_unique<test_support::ScopedEnv>(c.env, "1");
        transcribe_session_params params;
        // Has to come before the assignment below, which would otherwise be overwritten by the
        // defaults.
        transcribe_session_params_init(&params);
        params.n_ctx = 77;
        transcribe_session* raw = nullptr;
        ASSERT_EQ(transcribe_session_init(l.model.get(), &params, &raw), TRANSCRIBE_OK);
        // Declared after the model's owner and therefore destroyed before it, so the session is
        // released while its model still exists.
        std::unique_ptr<transcribe_session, SessionFree> s(raw);
        const auto& cs = *static_cast<const CanarySession*>(raw);
        EXPECT_EQ(cs.flash_encoder, c.encoder);
        EXPECT_EQ(cs.flash_decoder, c.decoder);
        EXPECT_EQ(cs.n_ctx, 77);
    }
    const Loaded l = load(CanaryShape{});
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    transcribe_session_params old_record;
    transcribe_session_params_init(&old_record);
    // The stated size tells the library how much of the record the caller knows. n_ctx lies past
    // the first 16 bytes, so the 77 stored there must be ignored and the session must show 0.
    old_record.struct_size = 16;  // before n_ctx existed
    old_record.n_ctx = 77;
    transcribe_session* raw = nullptr;
    ASSERT_EQ(init_context(l.model.get(), &old_record, &raw), TRANSCRIBE_OK);
    std::unique_ptr<transcribe_session, SessionFree> s(raw);
    EXPECT_EQ(static_cast<const CanarySession*>(raw)->n_ctx, 0);
    // A null model must be refused with a status. The session made above stays owned by s, and raw
    // is not read again.
    EXPECT_EQ(init_context(nullptr, &old_record, &raw), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
