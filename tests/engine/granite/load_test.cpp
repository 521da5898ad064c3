// Keys, checks, tensors, batch-norm folding and the load of the granite speech family.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "models/granite/granite.h"
#include "support/family_model_file.h"
#include "support/granite_fixture.h"
#include "support/log_capture.h"
#include "transcribe.h"

namespace granite_load_test {

using test_support::GgufWriter;
using test_support::GraniteShape;
using test_support::LogCapture;
using test_support::TensorSpec;
using transcribe::granite::GraniteHParams;
using transcribe::granite::GraniteModel;

using KeyEdit = std::function<void(GgufWriter&)>;
using TensorEdit = std::function<void(std::vector<TensorSpec>&)>;

// Each test gets its file through here: the default shape plus at most two edits, one on the
// metadata keys and one on the tensor list. Both edits default to empty, so a plain call gives a
// model that loads.
std::string write_model(const std::string& name, const GraniteShape& shape, const KeyEdit& edit = {},
                        const TensorEdit& tensor_edit = {}) {
    test_support::FamilyModelFile<GraniteShape> file;
    file.writers = {test_support::add_granite_keys, test_support::granite_tensor_specs,
                    test_support::random_load_values, nullptr};
    file.shape = shape;
    file.keys = edit;
    file.specs_edit = tensor_edit;
    // A fixed seed keeps the tensor values the same from run to run, so a failed numeric check can
    // be repeated.
    file.seed = 1;
    return file.write(name);
}

// Loads the file; the model is freed unless `out` takes it.
transcribe_status load(const std::string& path, transcribe_model** out = nullptr) {
    // The free below also runs after a refused load, which the fault tests rely on, so the pointer
    // must start as null and not as garbage.
    transcribe_model* model = nullptr;
    const transcribe_status s = transcribe_model_load_file(path.c_str(), nullptr, &model);
    // With `out` the caller takes ownership and has to call transcribe_model_free itself.
    if (out != nullptr) {
        *out = model;
    } else {
        transcribe_model_free(model);
    }
    return s;
}

bool logged(const LogCapture& log, const std::string& text) { return test_support::logged_part(log, text); }

// Copies a whole tensor out of its backend buffer, which need not be host memory. The byte count
// assumes four bytes per element, so this works for F32 tensors and would ask for the wrong size
// with F16 or a quantized type.
std::vector<float> host(const ggml_tensor* t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

TEST(GraniteLoad, CapabilitiesTokensAndWeights) {
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(write_model("ok.gguf", {}), &model), TRANSCRIBE_OK);
    // The cast holds because the file was written with the granite keys and the load has just
    // succeeded.
    const auto& m = *static_cast<const GraniteModel*>(model);
    EXPECT_EQ(model->variant, "granite-speech");
    EXPECT_EQ(model->caps.sample_rate, 16000);
    EXPECT_EQ(model->caps.timestamps, TRANSCRIBE_TIMESTAMPS_WORD);
    EXPECT_TRUE(model->caps.translate);
    EXPECT_EQ(model->caps.features & 0x8u, 0x8u);
    EXPECT_EQ(model->caps.n_languages, 0);
    // 6 frames x 32 samples x ((4096 - 320) / 3) windows x 2000 / 16000.
    EXPECT_EQ(model->caps.max_audio_ms, 6 * 32 * (3776 / 3) * 2000 / 16000);
    // The special pieces take the last ids of the 261-entry vocabulary, 256 to 260.
    // TokenizerAndTensorFaults renames pieces by these same ids, so a change of the fixture's
    // order has to be made in both tests.
    EXPECT_EQ(m.chat.audio, 256);
    EXPECT_EQ(m.chat.end_of_text, 257);
    EXPECT_EQ(m.chat.pad, 258);
    EXPECT_EQ(m.chat.start_of_role, 259);
    EXPECT_EQ(m.chat.end_of_role, 260);
    // The ids in the hparams have to agree with those looked up by piece text: 257 is also
    // chat.end_of_text and 258 is also chat.pad.
    EXPECT_EQ(m.hparams.eos_id, 257);
    EXPECT_EQ(m.hparams.pad_id, 258);
    EXPECT_EQ(m.hparams.n_vocab, 261);
    EXPECT_EQ(m.weights.enc_blocks.size(), 2u);
    EXPECT_EQ(m.weights.proj_blocks.size(), 2u);
    // Fatal, unlike the two size checks above, because dec_blocks[0] is indexed a few lines down.
    ASSERT_EQ(m.weights.dec_blocks.size(), 1u);
    ASSERT_NE(m.weights.output, nullptr);
    ASSERT_NE(m.weights.dec_blocks[0].gate_up, nullptr);
    // The feed-forward gate and up weights are held as one tensor, so its second dimension covers
    // the rows of both. That is why the load refuses a gate and an up of different types.
    EXPECT_EQ(m.weights.dec_blocks[0].gate_up->ne[1], 24);
    ASSERT_NE(m.mel, nullptr);
    // The folded batch norm, channel by channel.
    for (const auto& b : m.weights.enc_blocks) {
        ASSERT_NE(b.bn_scale, nullptr);
        EXPECT_EQ(b.bn_scale->ne[0], 16);
        // The four source tensors stay readable after the fold, which lets the test work out scale
        // and shift again from the same loaded values.
        const std::vector<float> g = host(b.bn_w), beta = host(b.bn_b), mu = host(b.bn_mean), var = host(b.bn_var);
        const std::vector<float> scale = host(b.bn_scale), shift = host(b.bn_shift);
        for (size_t c = 0; c < g.size(); ++c) {
            // At inference batch norm is g * (x - mu) / sqrt(var + eps) + beta, which is linear in
            // x and so folds into x * scale + shift. With g = 2, var = 4, mu = 3 and beta = 1,
            // scale is about 1 and shift about 1 - 3 * 1 = -2. The epsilon belongs inside the root
            // and has to match the one used by the load.
            EXPECT_NEAR(scale[c], g[c] / std::sqrt(var[c] + 1e-5f), 1e-5f);
            // Uses the scale read back from the model, so this line checks the shift by itself and
            // does not repeat an error already reported for the scale.
            EXPECT_NEAR(shift[c], beta[c] - mu[c] * scale[c], 1e-5f);
        }
    }
    transcribe_model_free(model);
}

// A missing word-timestamp key gives the same result as an explicit false, while a missing pad
// mode or mel norm does not stop the load. Each row is a file that must load, with the two
// capabilities the edit could change.
TEST(GraniteLoad, OptionalKeys) {
    struct Case {
        const char* what;
        KeyEdit edit;
        int timestamps;
        const char* variant;
    };
    const Case cases[] = {
        {"no word-timestamp key", [](GgufWriter& w) { w.remove("stt.capability.word_timestamps"); },
         TRANSCRIBE_TIMESTAMPS_NONE, "granite-speech"},
        {"word timestamps false", [](GgufWriter& w) { w.set_bool("stt.capability.word_timestamps", false); },
         TRANSCRIBE_TIMESTAMPS_NONE, "granite-speech"},
        {"a variant of its own", [](GgufWriter& w) { w.set_string("stt.variant", "granite-3.3-2b"); },
         TRANSCRIBE_TIMESTAMPS_WORD, "granite-3.3-2b"},
        {"swish decoder, no pad mode or mel norm",
         [](GgufWriter& w) {
             // The decoder activation has two accepted spellings, swish and silu; any other one is
             // refused, as the gelu row of the next test shows.
             w.set_string("stt.granite.decoder.hidden_act", "swish");
             w.remove("stt.frontend.pad_mode");
             w.remove("stt.frontend.mel_norm");
         },
         TRANSCRIBE_TIMESTAMPS_WORD, "granite-speech"},
    };
    for (const Case& c : cases) {
        transcribe_model* model = nullptr;
        // All rows reuse one file name. That works because a row's file is written and loaded
        // before the next row begins.
        ASSERT_EQ(load(write_model("optional.gguf", {}, c.edit), &model), TRANSCRIBE_OK) << c.what;
        EXPECT_EQ(model->caps.timestamps, c.timestamps) << c.what;
        EXPECT_EQ(model->variant, c.variant) << c.what;
        transcribe_model_free(model);
    }
}

// Each row breaks one rule of an otherwise valid file, and the numbers in the expected text come
// from the default shape. With head_dim 3, for example, the encoder has 2 heads * 3 = 6 channels
// against a hidden size of 8. Changing the defaults of the shape therefore changes these texts
// too.
TEST(GraniteLoad, ChecksRefuseWithTheirTexts) {
    struct Case {
        KeyEdit edit;
        std::string message;
    };
    // These helpers return closures that outlive the call, so they capture by value. The captured
    // char pointers stay valid because the rows pass string literals.
    auto u32 = [](const char* key, uint32_t value) { return [=](GgufWriter& w) { w.set_u32(key, value); }; };
    auto text = [](const char* key, const char* value) { return [=](GgufWriter& w) { w.set_string(key, value); }; };
    // Sets the layer list and the projector width together. One entry needs a width of 8 * (1 + 1)
    // = 16, so the rows pass 16 to satisfy the width rule and let the range check be the one that
    // refuses.
    auto cat = [](std::vector<int32_t> entries, uint32_t width) {
        return [=](GgufWriter& w) {
            w.set_i32s("stt.granite.encoder.cat_hidden_layers", entries);
            w.set_u32("stt.granite.projector.encoder_hidden_size", width);
        };
    };
    // Zero values have rows of their own because later rules divide by some of these numbers. In
    // the window rows 4 / 2 gives 2 tokens, not a multiple of 3, and 6 / 0 must end in a message,
    // not a division by zero.
    const Case cases[] = {
        {u32("stt.granite.encoder.conv_expansion", 0), "granite: encoder hparams must be positive"},
        {u32("stt.granite.encoder.head_dim", 3), "granite: encoder n_heads * head_dim (2 * 3) != hidden (8)"},
        {u32("stt.granite.encoder.context_size", 7), "granite: context_size (7) > max_pos_emb (6)"},
        {u32("stt.granite.projector.encoder_hidden_size", 9),
         "granite: prj.encoder_hidden_size (9) does not match hidden*(1+|cat_hidden_layers|) = 8 * (1 + 0) = 8"},
        {cat({3}, 16), "granite: cat_hidden_layers entry 3 out of range [1, 2]"},
        {cat({-1}, 16), "granite: cat_hidden_layers entry -1 out of range [1, 2]"},
        {cat({0}, 16), "granite: cat_hidden_layers entry 0 out of range [1, 2]"},
        {u32("stt.granite.projector.n_heads", 0), "granite: projector hparams must be positive"},
        {u32("stt.granite.projector.n_heads", 3), "granite: projector hidden (8) not divisible by n_heads (3)"},
        {text("stt.granite.projector.hidden_act", "relu"),
         "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
        {text("stt.granite.projector.position_embedding_type", "rotary"),
         "granite: unsupported projector position_embedding_type \"rotary\" (only absolute)"},
        {u32("stt.granite.decoder.n_kv_heads", 0), "granite: decoder hparams must be positive"},
        {u32("stt.granite.decoder.n_kv_heads", 3), "granite: dec n_heads (2) not divisible by n_kv_heads (3)"},
        {u32("stt.granite.decoder.head_dim", 3), "granite: dec n_heads * head_dim (2 * 3) != hidden (8)"},
        {text("stt.granite.decoder.hidden_act", "gelu"),
         "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {[](GgufWriter& w) { w.set_f32("stt.granite.decoder.logits_scaling", 0.0f); },
         "granite: decoder multipliers must be > 0 (emb=12, logits=0, attn=0.0078125, residual=0.22)"},
        {text("stt.frontend.type", "fbank"), "granite: unsupported frontend type \"fbank\""},
        {text("stt.frontend.normalize", "per_feature"),
         "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {text("stt.frontend.mel_norm", "slaney"), "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        // Shapes the graphs cannot run.
        {u32("stt.granite.window_size", 4),
         "granite: window_size / downsample_rate (4 / 2) must give a positive multiple of 3 audio tokens per window"},
        {u32("stt.granite.downsample_rate", 0),
         "granite: window_size / downsample_rate (6 / 0) must give a positive multiple of 3 audio tokens per window"},
        {u32("stt.granite.encoder.input_dim", 6), "granite: encoder input_dim (6) != 2 * frontend num_mels (4)"},
        {u32("stt.granite.encoder.conv_kernel_size", 4), "granite: encoder conv_kernel_size (4) must be odd"},
        {[](GgufWriter& w) { w.set_f32("stt.granite.encoder.cat_hidden_layers", 1.0f); },
         "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        // After the keys: the tokenizer against the decoder.
        {u32("stt.granite.decoder.vocab_size", 260), "granite: tokenizer vocab (261) != decoder vocab_size (260)"},
    };
    for (const Case& c : cases) {
        // A new capture for each row, so that a message logged for an earlier row is not taken for
        // this one.
        LogCapture log;
        // The status alone would not tell which rule refused the file, since all rows share one
        // error code; the logged text does.
        EXPECT_EQ(load(write_model("check.gguf", {}, c.edit)), TRANSCRIBE_ERR_GGUF_LOAD) << c.message;
        EXPECT_TRUE(logged(log, c.message)) << c.message;
    }
}

// The entries are block numbers from 1, so with two encoder blocks 2 is the last valid one and 0
// is refused in the test above. The list is set in the shape and not by a key edit, because the
// projector width has to follow it: 16 for one entry, 24 for two.
TEST(GraniteLoad, CatHiddenLayersCountFromOne) {
    for (const std::vector<int32_t>& entries : {std::vector<int32_t>{2}, std::vector<int32_t>{1, 2}}) {
        GraniteShape shape;
        shape.cat_hidden_layers = entries;
        EXPECT_EQ(load(write_model("cat.gguf", shape)), TRANSCRIBE_OK) << entries.size();
    }
}

TEST(GraniteLoad, TokenizerAndTensorFaults) {
    struct Case {
        const char* what;
        KeyEdit edit;
        TensorEdit tensors;
        std::string message;
    };
    // Replaces one piece and keeps the length of the list. Removing it would shift the later ids
    // and change the vocabulary size, and the file could then be refused for that mismatch instead
    // of the missing piece.
    auto rename_piece = [](size_t id) {
        return [=](GgufWriter& w) {
            std::vector<std::string> pieces = test_support::granite_pieces();
            pieces[id] = "<|unused_" + std::to_string(id) + "|>";
            w.set_strings("tokenizer.ggml.tokens", pieces);
        };
    };
    const Case cases[] = {
        {"no audio piece", rename_piece(256), {}, "granite: tokenizer missing required piece \"<|audio|>\""},
        {"no end-of-text piece", rename_piece(257), {}, "granite: tokenizer missing required piece \"<|end_of_text|>\""},
        {"no pad piece", rename_piece(258), {}, "granite: tokenizer missing required piece \"<|pad|>\""},
        {"no eos id", [](GgufWriter& w) { w.remove("tokenizer.ggml.eos_token_id"); }, {},
         "granite: tokenizer has no eos_token_id"},
        {"gate and up of two types", {},
         [](std::vector<TensorSpec>& specs) {
             // Retyping up alone makes it differ from gate, which is what the load has to notice
             // before it joins the two.
             for (TensorSpec& s : specs) {
                 if (s.name == "dec.blocks.0.ffn.up.weight") s.type = GGML_TYPE_F16;
             }
         },
         "granite: ffn gate/up dtype mismatch at dec layer 0"},
        {"a missing encoder tensor", {},
         [](std::vector<TensorSpec>& specs) {
             // Drops the tensor from the list before the file is written, so the file is well
             // formed and simply lacks it. The expected text is just the tensor's name, which
             // leaves the rest of the wording free.
             std::erase_if(specs, [](const TensorSpec& s) { return s.name == "enc.blocks.1.conv.bn.running_var"; });
         },
         "enc.blocks.1.conv.bn.running_var"},
        {"a window of the wrong size", {},
         [](std::vector<TensorSpec>& specs) { specs.push_back({"frontend.window", {63}, GGML_TYPE_F32}); },
         "frontend.window"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(load(write_model("fault.gguf", {}, c.edit, c.tensors)), TRANSCRIBE_ERR_GGUF_LOAD) << c.what;
        EXPECT_TRUE(logged(log, c.message)) << c.what;
    }
}

// The extra tensor works as a trap: the load can succeed with a 3 x 3 head in the file just
// because a tied model does not ask for it.
TEST(GraniteLoad, TiedHeadNeverLooksUpTheOutputTensor) {
    GraniteShape shape;
    shape.tie_word_embeddings = true;
    // A head of the wrong shape would fail the lookup.
    const std::string path = write_model("tied.gguf", shape, {}, [](std::vector<TensorSpec>& specs) {
        specs.push_back({"dec.output.weight", {3, 3}, GGML_TYPE_F32});
    });
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(path, &model), TRANSCRIBE_OK);
    // Null tells a tied model from an untied one; the untied default shape has a non-null output
    // in CapabilitiesTokensAndWeights.
    EXPECT_EQ(static_cast<const GraniteModel*>(model)->weights.output, nullptr);
    transcribe_model_free(model);
}

// Calls the formula directly on hparams, without a file, so it can be given values the load
// refuses, such as a downsample rate of 0.
TEST(GraniteLoad, MaxAudioMs) {
    struct Case {
        const char* what;
        int window, downsample, hop, rate, positions;
        int64_t ms;
    };
    // The limit counts whole windows: 320 positions are set aside and the rest is divided by 3
    // tokens per window, rounding down. So 321 positions leave 1 / 3 = 0 windows, and 323 leave
    // exactly one, 15 * 160 * 2000 / 16000 = 300 ms. With 4096 positions there are 1258 windows
    // and 377400 ms; the product before the last division is 6038400000, beyond 32 bits, hence the
    // int64_t.
    const Case cases[] = {
        {"2B-class shape", 15, 5, 160, 16000, 4096, int64_t(15) * 160 * (3776 / 3) * 2000 / 16000},
        {"no downsample: 3 per window", 15, 0, 160, 16000, 4096, int64_t(15) * 160 * (3776 / 3) * 2000 / 16000},
        {"window below downsample", 4, 5, 160, 16000, 4096, 0},
        {"no window", 0, 5, 160, 16000, 4096, 0},
        {"no hop", 15, 5, 0, 16000, 4096, 0},
        {"no sample rate", 15, 5, 160, 0, 4096, 0},
        {"320 positions", 15, 5, 160, 16000, 320, 0},
        {"321 positions", 15, 5, 160, 16000, 321, 0},
        {"323 positions", 15, 5, 160, 16000, 323, 15 * 160 * 2000 / 16000},
    };
    for (const Case& c : cases) {
        // Fresh hparams for each row, so nothing carries over from the row before.
        GraniteHParams h;
        h.window_size = c.window;
        h.downsample_rate = c.downsample;
        h.fe_hop_length = c.hop;
        h.fe_sample_rate = c.rate;
        h.dec_max_position_embeddings = c.positions;
        EXPECT_EQ(transcribe::granite::granite_max_audio_ms(h), c.ms) << c.what;
    }
}

TEST(GraniteLoad, SessionFlagsAndForeignModels) {
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(write_model("session.gguf", {}), &model), TRANSCRIBE_OK);
    transcribe_session_params params{};
    // The caller states the size of the struct it was built with; the value-initialization above
    // leaves this field at zero.
    params.struct_size = sizeof(params);
    params.n_threads = 3;
    params.n_ctx = 777;
    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe::granite::init_context(model, &params, &session), TRANSCRIBE_OK);
    const auto* s = static_cast<const transcribe::granite::GraniteSession*>(session);
    EXPECT_EQ(s->n_threads, 3);
    EXPECT_EQ(s->n_ctx, 777);
    // The two flags have different defaults: flash attention is off for the encoder and on for the
    // decoder.
    EXPECT_FALSE(s->enc_use_flash);
    EXPECT_TRUE(s->dec_use_flash);
    // init_context was called directly and handed the session over, so the test deletes it, before
    // its model is freed.
    delete session;

    // A bare base-class model that did not come from the granite load. init_context has to refuse
    // it with a status, since treating it as a GraniteModel would read fields that are not there.
    transcribe_model other;
    EXPECT_EQ(transcribe::granite::init_context(&other, &params, &session), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    transcribe_model_free(model);
}

}  // namespace granite_load_test
