// Keys, tensors, front end, load, sessions, caches and extension hooks of
// the whisper family.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/weights.h"
#include "ggml-backend.h"
#include "models/whisper/whisper.h"
#include "support/engine_threads.h"
#include "support/log_capture.h"
#include "support/repack_placement.h"
#include "support/scoped_env.h"
#include "support/whisper_fixture.h"
#include "transcribe.h"

namespace {

using test_support::GgufWriter;
using test_support::LogCapture;
using test_support::TensorSpec;
using test_support::WhisperLayout;
using test_support::WhisperShape;
using transcribe::whisper::WhisperKvCache;
using transcribe::whisper::WhisperModel;

using KeyEdit = std::function<void(GgufWriter&)>;
using TensorEdit = std::function<void(std::vector<TensorSpec>&)>;

// Writes a model file for the shape and returns its path. The edit runs after the fixture has set
// its own keys, so it can overwrite or remove one, but it does not touch the shape: asking for 3
// encoder layers in the keys still writes the tensors of the shape's own count. That is how a key
// and the tensors are made to disagree.
std::string write_model(const std::string& name, const WhisperShape& shape, const KeyEdit& edit = {},
                        const TensorEdit& tensor_edit = {}) {
    GgufWriter w;
    test_support::add_whisper_keys(w, shape);
    if (edit) edit(w);
    if (!tensor_edit) {
        test_support::add_whisper_tensors(w, shape, 3);
    } else {
        std::vector<TensorSpec> specs = test_support::whisper_tensor_specs(shape);
        tensor_edit(specs);
        uint32_t seed = 1;
        for (const TensorSpec& spec : specs) {
            // The element count comes from the edited dimensions. A window resized to {200} gets
            // 200 values and its record agrees with itself, so the refusal comes from the loader's
            // comparison with the expected size and not from a short file.
            w.add_tensor(spec.name, spec.type, spec.ne,
                         test_support::random_values(size_t(test_support::element_count(spec.ne)), seed++, 0.3f));
        }
    }
    const std::string path = test_support::temp_path(name);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_TRUE(w.write(path));
    return path;
}

transcribe_status load(const std::string& path, transcribe_model** model) {
    return transcribe_model_load_file(path.c_str(), nullptr, model);
}

// An unchecked downcast: the model must have been loaded by the whisper family. The result refers
// into the model, so it ends with transcribe_model_free and has to be taken again after another
// load.
const WhisperModel& as_whisper(const transcribe_model* model) { return *static_cast<const WhisperModel*>(model); }

// A refusal: status 4, the exact error line, no model.
void expect_refused(const std::string& path, const std::string& message, const std::string& what) {
    LogCapture log;
    transcribe_model* model = nullptr;
    EXPECT_EQ(load(path, &model), TRANSCRIBE_ERR_GGUF_LOAD) << what;
    EXPECT_EQ(model, nullptr) << what;
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, message)) << what << ": no line \"" << message << "\"";
    // The expected case passes null here. If a load wrongly succeeds, this frees the model so that
    // the failing row does not also leak it.
    transcribe_model_free(model);
}

// Starts from the same default shape in each row, damages one or two of its keys and requires the
// exact error line. The numbers in the messages come from that shape: width 16, 8 mel bins, n_fft
// 400, one encoder block.
TEST(WhisperHParams, KeyTableRefusals) {
    struct Case {
        const char* what;
        KeyEdit edit;
        const char* message;
    };
    // Both division rows leave a remainder: 384 = 54 * 7 + 6 and 16 = 5 * 3 + 1. A required key
    // gives the same line whether it is missing or has the wrong type, while sot_token_id, which
    // may be absent, has a separate line for the wrong type.
    const Case cases[] = {
        {"no encoder layers", [](GgufWriter& w) { w.set_u32("stt.whisper.encoder.n_layers", 0); },
         "whisper: encoder hparams must be positive"},
        {"384 with 7 heads", [](GgufWriter& w) {
             // This row also makes the encoder width differ from the decoder's 16, yet the
             // division message is the one required, so that check has to speak before a
             // comparison of the widths ends the load.
             w.set_u32("stt.whisper.encoder.d_model", 384);
             w.set_u32("stt.whisper.encoder.n_heads", 7);
         },
         "whisper: encoder d_model (384) not divisible by n_heads (7)"},
        {"empty vocabulary", [](GgufWriter& w) { w.set_u32("stt.whisper.decoder.vocab_size", 0); },
         "whisper: decoder hparams must be positive"},
        {"decoder 3 heads", [](GgufWriter& w) { w.set_u32("stt.whisper.decoder.n_heads", 3); },
         "whisper: decoder d_model (16) not divisible by n_heads (3)"},
        {"widths differ", [](GgufWriter& w) { w.set_u32("stt.whisper.encoder.d_model", 32); },
         "whisper: encoder d_model (32) != decoder d_model (16); cross-attention would mismatch"},
        {"relu decoder", [](GgufWriter& w) { w.set_string("stt.whisper.decoder.activation", "relu"); },
         "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
        {"untied head", [](GgufWriter& w) { w.set_bool("stt.whisper.decoder.tie_word_embeddings", false); },
         "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in "
         "the catalog)"},
        {"scaled embedding", [](GgufWriter& w) { w.set_bool("stt.whisper.decoder.scale_embedding", true); },
         "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
         "sqrt(d_model) embed scale)"},
        {"start id unset", [](GgufWriter& w) { w.set_u32("stt.whisper.decoder_start_token_id", 0xFFFFFFFFu); },
         "whisper: decoder_start_token_id / no_timestamps_token_id must be set"},
        {"no hop", [](GgufWriter& w) { w.set_u32("stt.frontend.hop_length", 0); },
         "whisper: frontend dimensions must be positive"},
        {"short window", [](GgufWriter& w) { w.set_u32("stt.frontend.win_length", 200); },
         "whisper: frontend win_length (200) != n_fft (400); only full-length window is supported"},
        {"mels differ", [](GgufWriter& w) { w.set_u32("stt.frontend.num_mels", 16); },
         "whisper: frontend num_mels (16) != encoder num_mel_bins (8)"},
        {"fbank front end", [](GgufWriter& w) { w.set_string("stt.frontend.type", "fbank"); },
         "whisper: unsupported frontend type \"fbank\" (only \"mel\")"},
        {"hamming window", [](GgufWriter& w) { w.set_string("stt.frontend.window", "hamming"); },
         "whisper: unsupported frontend window \"hamming\" (only \"hann\"/\"hann_periodic\" is supported)"},
        {"per-feature norm", [](GgufWriter& w) { w.set_string("stt.frontend.normalize", "per_feature"); },
         "whisper: unsupported frontend normalize \"per_feature\" (only \"whisper_logmel\" is supported)"},
        {"htk mels", [](GgufWriter& w) { w.set_string("stt.frontend.mel_norm", "htk"); },
         "whisper: unsupported frontend mel_norm \"htk\" (only \"slaney\" is supported)"},
        {"constant padding", [](GgufWriter& w) { w.set_string("stt.frontend.pad_mode", "constant"); },
         "whisper: unsupported frontend pad_mode \"constant\" (only \"reflect\" is supported)"},
        {"not centred", [](GgufWriter& w) { w.set_bool("stt.frontend.center", false); },
         "whisper: non-centered STFT is not supported"},
        {"dither 0.5", [](GgufWriter& w) { w.set_f32("stt.frontend.dither", 0.5f); },
         "whisper: stt.frontend.dither=0.5 is not supported (frontend is deterministic; expected 0.0)"},
        {"suppress list of strings", [](GgufWriter& w) { w.set_strings("stt.whisper.suppress_tokens", {"1", "2"}); },
         "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
        {"sot id as text", [](GgufWriter& w) { w.set_string("stt.whisper.sot_token_id", "258"); },
         "whisper: KV stt.whisper.sot_token_id has wrong type"},
        {"dither as integer", [](GgufWriter& w) { w.set_u32("stt.frontend.dither", 0); },
         "whisper: KV stt.frontend.dither has wrong type"},
        {"vocabulary size missing", [](GgufWriter& w) { w.remove("stt.whisper.decoder.vocab_size"); },
         "whisper: required KV \"stt.whisper.decoder.vocab_size\" missing or wrong type"},
        {"activation as integer", [](GgufWriter& w) { w.set_u32("stt.whisper.encoder.activation", 1); },
         "whisper: required KV \"stt.whisper.encoder.activation\" missing or wrong type"},
        {"absurd layer count", [](GgufWriter& w) { w.set_u32("stt.whisper.decoder.n_layers", 100000); },
         "whisper: KV \"stt.whisper.decoder.n_layers\" = 100000 exceeds the limit 256"},
        {"more blocks than the file holds", [](GgufWriter& w) { w.set_u32("stt.whisper.encoder.n_layers", 3); },
         "whisper: KV \"stt.whisper.encoder.n_layers\" calls for 3 blocks \"enc.blocks.N.norm_attn.weight\", the "
         "file holds 1"},
    };
    // The rows share one file name. That works because each file is written, loaded and refused
    // before the next row overwrites it.
    for (const Case& c : cases) expect_refused(write_model("keys.gguf", {}, c.edit), c.message, c.what);
}

// Takes out optional keys and changes one stored value, to tell the loader's fallbacks from what
// it reads. A missing sot id falls back to the start id; a missing previous-sot id has no such
// source and becomes -1; a missing begin-suppress list becomes empty.
TEST(WhisperHParams, DefaultsAndStoredValues) {
    const WhisperShape shape;
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(write_model("defaults.gguf", shape,
                               [](GgufWriter& w) {
                                   w.remove("stt.whisper.sot_token_id");
                                   w.remove("stt.whisper.prev_sot_token_id");
                                   w.remove("stt.whisper.begin_suppress_tokens");
                                   w.set_f32("stt.frontend.f_max", 7600.0f);
                               }),
                   &model),
              TRANSCRIBE_OK);
    const auto& h = as_whisper(model).hparams;
    EXPECT_EQ(h.sot_token_id, shape.sot());  // copied from the start id
    EXPECT_EQ(h.decoder_start_token_id, shape.sot());
    EXPECT_EQ(h.no_timestamps_token_id, shape.no_timestamps());
    // -1 marks an absent id. The "start id unset" row of the key table stores 0xFFFFFFFF, the same
    // 32 bits, and is refused, because that id is required while this one is not.
    EXPECT_EQ(h.prev_sot_token_id, -1);
    EXPECT_EQ(h.transcribe_token_id, shape.transcribe());
    EXPECT_EQ(h.suppress_tokens, (std::vector<int32_t>{1, 2, shape.no_speech()}));
    EXPECT_TRUE(h.begin_suppress_tokens.empty());
    EXPECT_EQ(h.fe_f_max, 7600.0f);
    EXPECT_EQ(h.fe_f_min, 0.0f);
    EXPECT_EQ(h.fe_pad_mode, "reflect");
    EXPECT_EQ(h.fe_mel_norm, "slaney");
    // 30 seconds at 16000 samples per second: 30 * 16000 = 480000.
    EXPECT_EQ(h.fe_n_samples, 480000);
    EXPECT_TRUE(h.cap_timestamps);
    transcribe_model_free(model);
}

TEST(WhisperWeights, TensorTypesAndShapes) {
    struct Case {
        const char* what;
        WhisperShape shape;
        TensorEdit edit;
        transcribe_status status;
        const char* message;  // a substring of the error line, or null
    };
    WhisperShape wide;  // Q8_0 rows need 32 values
    // The default width of 16 is half a Q8_0 block, so a row could not be stored; 32 makes a row
    // exactly one block.
    wide.d_model = 32;
    wide.embed_type = GGML_TYPE_Q8_0;
    // This helper and the two below return a closure that write_model calls later, so the inner
    // lambda captures by value; a reference to the parameter would dangle. The name must match
    // exactly: a misspelt one changes nothing, the file loads, and a row that expects a refusal
    // fails.
    auto retype = [](const char* name, ggml_type type) {
        return [=](std::vector<TensorSpec>& specs) {
            for (TensorSpec& s : specs) {
                if (s.name == name) s.type = type;
            }
        };
    };
    auto drop = [](const char* name) {
        return [=](std::vector<TensorSpec>& specs) {
            std::erase_if(specs, [&](const TensorSpec& s) { return s.name == name; });
        };
    };
    // Replaces the dimensions alone. The number of values follows from them in write_model, so the
    // file stays consistent: 1499 position rows are really there where 1500 are expected.
    auto resize = [](const char* name, std::vector<int64_t> ne) {
        return [=](std::vector<TensorSpec>& specs) {
            for (TensorSpec& s : specs) {
                if (s.name == name) s.ne = ne;
            }
        };
    };
    // A row with an empty edit goes through the fixture's own tensor writer in write_model, the
    // others through the edited list. F16 passes for the convolution weights but not for a norm or
    // the window, so the accepted types depend on a tensor's role.
    const Case cases[] = {
        {"Q8_0 embedding", wide, {}, TRANSCRIBE_OK, nullptr},
        // A Q8_0 convolution row cannot hold 3 taps; BF16 stands for every
        // matrix type the convolutions refuse.
        {"BF16 convolution", {}, retype("enc.conv.0.weight", GGML_TYPE_BF16), TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper: tensor \"enc.conv.0.weight\" type mismatch"},
        {"F16 convolutions", {}, [](std::vector<TensorSpec>& specs) {
             for (TensorSpec& s : specs) {
                 if (s.name.starts_with("enc.conv.") && s.name.ends_with(".weight")) s.type = GGML_TYPE_F16;
             }
         }, TRANSCRIBE_OK, nullptr},
        {"F16 norm", {}, retype("dec.final_norm.weight", GGML_TYPE_F16), TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper: tensor \"dec.final_norm.weight\" type mismatch"},
        {"no window", {}, drop("frontend.window"), TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper: missing tensor \"frontend.window\""},
        {"no filter bank", {}, drop("frontend.mel_filterbank"), TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper: missing tensor \"frontend.mel_filterbank\""},
        {"window of F16", {}, retype("frontend.window", GGML_TYPE_F16), TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper: tensor \"frontend.window\" has type 1, expected F32 (0)"},
        {"short window", {}, resize("frontend.window", {200}), TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper: tensor \"frontend.window\" has 200 elements, expected 400"},
        {"no key bias expected", {}, [](std::vector<TensorSpec>& specs) {
             // A bias the model does not expect, 16 long like the width. The load must still
             // succeed: a tensor beyond the expected ones is no reason to refuse.
             specs.push_back({"enc.blocks.0.attn.k.bias", {16}, GGML_TYPE_F32});
         }, TRANSCRIBE_OK, nullptr},
        {"missing decoder block tensor", {}, drop("dec.blocks.1.cross_attn.v.bias"), TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper: missing tensor \"dec.blocks.1.cross_attn.v.bias\""},
        {"positions of the wrong length", {}, resize("enc.pos_emb.weight", {16, 1499}), TRANSCRIBE_ERR_GGUF_LOAD,
         "whisper: tensor \"enc.pos_emb.weight\" shape mismatch"},
    };
    for (const Case& c : cases) {
        // A new capture per row, so that a line from an earlier row cannot satisfy this one.
        LogCapture log;
        transcribe_model* model = nullptr;
        EXPECT_EQ(load(write_model("tensors.gguf", c.shape, {}, c.edit), &model), c.status) << c.what;
        if (c.message != nullptr) {
            bool found = false;
            for (const auto& [level, line] : log.lines()) {
                // Assignment binds weakest, so the whole && expression is or-ed into found.
                // Several errors may be logged, and one that contains the message is enough.
                found |= level == TRANSCRIBE_LOG_ERROR && line.find(c.message) != std::string::npos;
            }
            EXPECT_TRUE(found) << c.what << ": no line with \"" << c.message << "\"";
        }
        transcribe_model_free(model);
    }
}

// The periodic window divides by n, not by n - 1: w[i] = 0.5 - 0.5 * cos(2 * pi * i / n). For n =
// 4 that gives 0, 0.5, 1, 0.5, whereas the symmetric form would give 0, 0.75, 0.75, 0.
TEST(WhisperFrontEnd, PeriodicHann) {
    const std::vector<float> w = transcribe::whisper::hann_periodic(4);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_NEAR(w[0], 0.0f, 1e-7f);
    EXPECT_NEAR(w[1], 0.5f, 1e-7f);
    EXPECT_NEAR(w[2], 1.0f, 1e-7f);
    EXPECT_NEAR(w[3], 0.5f, 1e-7f);
    EXPECT_TRUE(transcribe::whisper::hann_periodic(0).empty());
}

TEST(WhisperFrontEnd, FileWindowAndBankAreUsed) {
    // "hann" passes, and the stored window values (not a computed one) are used.
    std::vector<float> window(400);
    // A sawtooth from 0 to 0.6 that no Hann window resembles. Index 3 decides: 0.3 is stored,
    // where a computed 400-point Hann value would be about 0.0006. Indices 0 and 399 (399 = 57 *
    // 7) store 0.
    for (size_t i = 0; i < window.size(); ++i) window[i] = float(i % 7) * 0.1f;
    GgufWriter w;
    const WhisperShape shape;
    test_support::add_whisper_keys(w, shape);
    test_support::add_whisper_tensors(w, shape, 3, [&](const std::string& name, const std::vector<int64_t>&) {
        return name == "frontend.window" ? window : std::vector<float>{};
    });
    const std::string path = test_support::temp_path("window.gguf");
    ASSERT_TRUE(w.write(path));
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(path, &model), TRANSCRIBE_OK);
    const WhisperModel& m = as_whisper(model);
    ASSERT_TRUE(m.mel.has_value());
    ASSERT_EQ(m.mel->window().size(), 400u);
    for (size_t i : {0u, 3u, 399u}) EXPECT_FLOAT_EQ(float(m.mel->window()[i]), window[i]) << i;
    // 8 mel bins by 201 frequency bins; a real transform of 400 points has 400 / 2 + 1 = 201.
    EXPECT_EQ(m.mel->mel_filters().size(), size_t(8 * 201));
    EXPECT_EQ(m.mel->config().normalize, "per_utterance");
    EXPECT_EQ(m.mel->config().pre_emphasis, 0.0f);

    LogCapture log;
    std::optional<transcribe::MelFrontend> mel;
    // A copy, so that the bad value below does not reach the loaded model. The installer is called
    // directly because the key check refuses an unsupported normalize value during a load, with a
    // different wording ("unsupported frontend normalize"), and the installer's own check would
    // not be the one to answer.
    transcribe::whisper::WhisperHParams h = m.hparams;
    h.fe_normalize = "global";
    EXPECT_EQ(transcribe::whisper::install_mel_from_buffers(h, {}, {}, mel), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_FALSE(mel.has_value());
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper: unsupported fe_normalize='global'"));
    transcribe_model_free(model);
}

TEST(WhisperLoad, VariantCapabilitiesAndTokenizer) {
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(write_model("plain.gguf", {}, [](GgufWriter& w) { w.set_string("tokenizer.ggml.pre", "qwen2"); }),
                   &model),
              TRANSCRIBE_OK);
    const WhisperModel& m = as_whisper(model);
    EXPECT_EQ(model->variant, "whisper");
    EXPECT_EQ(model->caps.sample_rate, 16000);
    EXPECT_TRUE(model->caps.lang_detect);
    EXPECT_TRUE(model->caps.translate);
    EXPECT_FALSE(model->caps.streaming);
    EXPECT_EQ(model->caps.timestamps, TRANSCRIBE_TIMESTAMPS_SEGMENT);
    // Requires the four lowest feature bits to be set; higher bits are left open.
    EXPECT_EQ(model->caps.features & 0xFu, 0xFu);
    EXPECT_EQ(model->caps.max_audio_ms, 0);
    EXPECT_FALSE(model->backend_name.empty());
    EXPECT_GT(model->load_us, 0);
    // Digits stay together as GPT-2 splits them ("123" is one piece), where
    // the file's "qwen2" would split them one by one.
    std::vector<int32_t> ids;
    ASSERT_EQ(m.text_tokenizer.encode("123", ids), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{257}));
    transcribe_model_free(model);

    // The reference m ended with the free above. From here on the checks go through model, which
    // the next load sets again.
    ASSERT_EQ(load(write_model("named.gguf", {}, [](GgufWriter& w) { w.set_string("stt.variant", "whisper-tiny"); }),
                   &model),
              TRANSCRIBE_OK);
    EXPECT_EQ(model->variant, "whisper-tiny");
    transcribe_model_free(model);

    // A file that says it does not detect languages.
    ASSERT_EQ(load(write_model("english.gguf", {}, [](GgufWriter& w) {
                       w.set_bool("stt.capability.lang_detect", false);
                       w.set_bool("stt.capability.translate", false);
                   }),
                   &model),
              TRANSCRIBE_OK);
    EXPECT_FALSE(model->caps.lang_detect);
    EXPECT_FALSE(model->caps.translate);
    transcribe_model_free(model);
}

// The decoder's matrix weights go to the CPU back end's repacked buffer
// type where it runs their products, to the plain one with repacking off;
// the tied embedding too where that type also looks its rows up; the
// encoder stays plain.
TEST(WhisperLoad, DecoderProductWeightsGoWhereTheirProductsRun) {
    const std::string path = write_model("repack.gguf", {});
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        // The switch is global state and returns its former value. It has to be set before the
        // load, which places the weights, and put back before the fatal check on the status: that
        // check leaves the test on failure and would carry the setting into later tests.
        const bool saved = transcribe::load_common::set_weight_repack(enabled);
        transcribe_model* model = nullptr;
        const transcribe_status status = load(path, &model);
        transcribe::load_common::set_weight_repack(saved);
        ASSERT_EQ(status, TRANSCRIBE_OK);
        const WhisperModel& m = as_whisper(model);
        ggml_backend_buffer_type_t plain = ggml_backend_get_default_buffer_type(m.plan.primary);
        // Fatal, so that an empty list cannot let the loop below pass without checking anything.
        ASSERT_EQ(m.dec_layer_views.size(), 2u);
        for (const auto& layer : m.dec_layer_views) {
            for (ggml_tensor* w : {layer.self_q_w, layer.self_k_w, layer.self_v_w, layer.self_o_w, layer.cross_q_w,
                                   layer.cross_k_w, layer.cross_v_w, layer.cross_o_w, layer.ffn_up_w,
                                   layer.ffn_down_w}) {
                // The helper works out the expected type from the same back end and tensor,
                // because whether a repacked type is available depends on the CPU the test runs
                // on. The false says that the tensor serves products alone.
                EXPECT_EQ(ggml_backend_buffer_get_type(w->buffer),
                          test_support::placed_buffer_type(m.plan.primary, w, false, enabled))
                    << w->name;
            }
        }
        // True here: the tied embedding is read by row for input tokens and multiplied as the
        // output head, so the repacked type has to support both uses.
        EXPECT_EQ(ggml_backend_buffer_get_type(m.weights.token_embd->buffer),
                  test_support::placed_buffer_type(m.plan.primary, m.weights.token_embd, true, enabled));
        EXPECT_EQ(ggml_backend_buffer_get_type(m.weights.enc_blocks[0].q_w->buffer), plain);
        transcribe_model_free(model);
    }
}

// Codes come from the file's list and their ids from the tokenizer's "<|code|>" pieces. In the row
// with an empty code, "de" keeps id 262 although it moves up to second place, so ids follow the
// piece and not the place in the list. Without detection a code needs no piece: it is kept and the
// id list stays empty.
TEST(WhisperLoad, LanguageTables) {
    struct Case {
        const char* what;
        WhisperLayout layout;
        bool lang_detect;
        std::vector<std::string> languages;  // empty: the layout's own
        transcribe_status status;
        std::vector<std::string> codes;
        std::vector<int32_t> ids;
    };
    const Case cases[] = {
        {"compact", WhisperLayout::compact, true, {}, TRANSCRIBE_OK, {"en", "zh", "de"}, {260, 261, 262}},
        {"empty codes dropped", WhisperLayout::compact, true, {"en", "", "de"}, TRANSCRIBE_OK, {"en", "de"},
         {260, 262}},
        {"a code without its piece", WhisperLayout::compact, true, {"en", "xx"}, TRANSCRIBE_ERR_GGUF_LOAD, {}, {}},
        {"the same without detection", WhisperLayout::compact, false, {"en", "xx"}, TRANSCRIBE_OK, {"en", "xx"}, {}},
    };
    for (const Case& c : cases) {
        WhisperShape shape;
        shape.layout = c.layout;
        shape.lang_detect = c.lang_detect;
        LogCapture log;
        transcribe_model* model = nullptr;
        const std::string path = write_model("languages.gguf", shape, [&](GgufWriter& w) {
            if (!c.languages.empty()) w.set_strings("general.languages", c.languages);
        });
        ASSERT_EQ(load(path, &model), c.status) << c.what;
        if (c.status != TRANSCRIBE_OK) {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"))
                << c.what;
            // A refused load gives no model, so there is nothing to free on this path.
            continue;
        }
        EXPECT_EQ(as_whisper(model).language_codes, c.codes) << c.what;
        EXPECT_EQ(as_whisper(model).language_token_ids, c.ids) << c.what;
        transcribe_model_free(model);
    }
}

// The released id layouts: the first and last language pieces and the
// no-timestamps id sit where the released vocabularies have them.
TEST(WhisperLoad, ReleasedIdLayouts) {
    struct Case {
        WhisperLayout layout;
        int vocab;
        size_t languages;
        int32_t last_language;
        int32_t no_timestamps;
    };
    // v3 has one language more than v1, and what follows the languages moves up by one: 50259 + 99
    // - 1 = 50357 against 50259 + 100 - 1 = 50358. The no-timestamps id and the vocabulary size
    // shift by the same one.
    const Case cases[] = {
        {WhisperLayout::v1, 51865, 99, 50357, 50363},
        {WhisperLayout::v3, 51866, 100, 50358, 50364},
    };
    for (const Case& c : cases) {
        WhisperShape shape;
        shape.layout = c.layout;
        ASSERT_EQ(shape.vocab(), c.vocab);
        transcribe_model* model = nullptr;
        ASSERT_EQ(load(test_support::write_whisper_model(test_support::temp_path("layout.gguf"), shape), &model),
                  TRANSCRIBE_OK);
        const WhisperModel& m = as_whisper(model);
        ASSERT_EQ(m.language_token_ids.size(), c.languages);
        EXPECT_EQ(m.language_token_ids.front(), 50259);
        EXPECT_EQ(m.language_token_ids.back(), c.last_language);
        EXPECT_EQ(m.hparams.no_timestamps_token_id, c.no_timestamps);
        EXPECT_EQ(m.text_tokenizer.find("<|notimestamps|>"), c.no_timestamps);
        EXPECT_EQ(m.text_tokenizer.find("<|endoftext|>"), 50257);
        EXPECT_EQ(m.hparams.vocab_size, c.vocab);
        transcribe_model_free(model);
    }
}

TEST(WhisperSession, CreationFlagsAndForeignModels) {
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(write_model("session.gguf", {}), &model), TRANSCRIBE_OK);
    struct Case {
        const char* no_flash;
        const char* force_flash;
        bool flash;
    };
    // Forcing wins when both variables are "1", and "0" does not switch flash attention off. Null
    // stands for a variable that is not set.
    const Case cases[] = {{nullptr, nullptr, true}, {"1", nullptr, false}, {"1", "1", true}, {"0", nullptr, true}};
    for (const Case& c : cases) {
        test_support::ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", c.no_flash);
        test_support::ScopedEnv force_flash("TRANSCRIBE_FORCE_FLASH", c.force_flash);
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        params.n_threads = 3;
        params.precision = TRANSCRIBE_PRECISION_F16;
        transcribe_session* session = nullptr;
        ASSERT_EQ(transcribe_session_init(model, &params, &session), TRANSCRIBE_OK);
        const auto* s = static_cast<const transcribe::whisper::WhisperSession*>(session);
        EXPECT_EQ(s->flash_encoder, c.flash);
        EXPECT_EQ(s->flash_decoder, c.flash);
        EXPECT_EQ(s->n_threads, 3);
        EXPECT_EQ(s->precision, TRANSCRIBE_PRECISION_F16);
        // A new session holds no tensors and no scheduler yet: the cache, encoder output and
        // scheduler pointers are null, and the batch size starts at 1, not 0.
        EXPECT_EQ(s->kv.n_batch, 1);
        EXPECT_EQ(s->kv.self_k, nullptr);
        EXPECT_EQ(s->enc_out.tensor, nullptr);
        EXPECT_EQ(s->sched, nullptr);
        transcribe_session_free(session);
    }
    // A model of another family is refused.
    transcribe_model foreign;
    foreign.arch = transcribe::find_arch("sensevoice");
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    transcribe_session* session = nullptr;
    // The whisper entry is called directly, so that it is the whisper code that has to notice the
    // foreign family.
    EXPECT_EQ(transcribe::whisper::arch.init_context(&foreign, &params, &session), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(session, nullptr);
    // No stream entries: a stream begin is not offered.
    ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
    transcribe_stream_params stream;
    transcribe_stream_params_init(&stream);
    EXPECT_EQ(transcribe_stream_begin(session, nullptr, &stream), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    // The session goes first, since it was created from the model and may still refer to it.
    transcribe_session_free(session);
    transcribe_model_free(model);
}

// A requested precision decides the cache type; automatic follows the type of the model's
// matrices. The F16 model asked for F32 and the F32 model asked for F16 show the request winning
// in both directions.
TEST(WhisperSession, KvTypeRule) {
    struct Case {
        ggml_type q_type;
        int32_t precision;
        ggml_type expected;
    };
    const Case cases[] = {
        {GGML_TYPE_F16, TRANSCRIBE_PRECISION_F32, GGML_TYPE_F32},  // precision 1 keeps F32 for an F16 model
        {GGML_TYPE_F16, TRANSCRIBE_PRECISION_AUTO, GGML_TYPE_F16},
        {GGML_TYPE_F32, TRANSCRIBE_PRECISION_AUTO, GGML_TYPE_F32},
        {GGML_TYPE_F32, TRANSCRIBE_PRECISION_F16, GGML_TYPE_F16},
    };
    for (const Case& c : cases) {
        WhisperShape shape;
        shape.matrix_type = c.q_type;
        transcribe_model* model = nullptr;
        ASSERT_EQ(load(write_model("kvtype.gguf", shape), &model), TRANSCRIBE_OK);
        EXPECT_EQ(transcribe::whisper::kv_type_for(as_whisper(model), c.precision), c.expected)
            << ggml_type_name(c.q_type) << " precision " << c.precision;
        transcribe_model_free(model);
    }
    WhisperModel empty;  // no decoder block
    EXPECT_EQ(transcribe::whisper::kv_type_for(empty, TRANSCRIBE_PRECISION_AUTO), GGML_TYPE_F16);
}

TEST(WhisperCaches, CrossRowsPaddedSingleExactBatched) {
    ggml_backend_t cpu = test_support::cpu_backend();
    ASSERT_NE(cpu, nullptr);
    struct Case {
        int32_t t_enc;
        int32_t n_batch;
        int32_t rows;  // cross rows per layer and sequence
        const char* cross_name;
    };
    // A single sequence has its cross rows rounded up to a multiple of 256: 1500 becomes 6 * 256 =
    // 1536, 1 becomes 256, 257 becomes 512, and 256 stays. A batch keeps the exact 1500 and names
    // its tensor with "_b".
    const Case cases[] = {
        {1500, 1, 1536, "kv_cross_k"}, {1, 1, 256, "kv_cross_k"}, {256, 1, 256, "kv_cross_k"},
        {257, 1, 512, "kv_cross_k"},   {1500, 3, 1500, "kv_cross_k_b"},
    };
    for (const Case& c : cases) {
        WhisperKvCache cache;
        ASSERT_TRUE(transcribe::whisper::kv_cache_init_batched(cache, cpu, 64, c.t_enc, 16, 2, c.n_batch,
                                                               GGML_TYPE_F16));
        EXPECT_EQ(cache.n_audio_ctx, c.t_enc);
        EXPECT_EQ(cache.n_audio_ctx_padded, c.rows);
        // t_enc carries the padded row count, not the encoder's real length; that stays in
        // n_audio_ctx. Code that needs the true number of frames must read the latter.
        EXPECT_EQ(cache.t_enc, c.rows);
        EXPECT_EQ(cache.n_batch, c.n_batch);
        // Layers * width * rows * sequences: 2 * 16 * 1536 = 49152 for the first case and 2 * 16 *
        // 1500 * 3 = 144000 for the batch.
        EXPECT_EQ(ggml_nelements(cache.cross_k), int64_t(2) * 16 * c.rows * c.n_batch);
        EXPECT_EQ(ggml_nelements(cache.self_v), int64_t(2) * 16 * 64 * c.n_batch);
        EXPECT_STREQ(ggml_get_name(cache.cross_k), c.cross_name);
        EXPECT_EQ(cache.n_past, 0);
        EXPECT_EQ(cache.n_used, 0);
        EXPECT_FALSE(cache.cross_ready);
        // Cleared to zero.
        std::vector<uint16_t> bits(size_t(ggml_nelements(cache.self_k)), 1);
        // The buffer starts as ones, so a read that does nothing cannot pass for zeros. The 16-bit
        // elements match F16, where +0.0 has all bits clear.
        ggml_backend_tensor_get(cache.self_k, bits.data(), 0, ggml_nbytes(cache.self_k));
        EXPECT_EQ(std::count(bits.begin(), bits.end(), 0), std::ssize(bits));
        cache.free();
        EXPECT_EQ(cache.self_k, nullptr);
        // Back to 1, not 0, the same value a new session starts with.
        EXPECT_EQ(cache.n_batch, 1);
        EXPECT_EQ(cache.n_audio_ctx_padded, 0);
    }
    struct TypeCase {
        int32_t n_batch;
        const char* message;
    };
    // The 8 in the messages is the enum value of GGML_TYPE_Q8_0, which is passed below. A single
    // sequence and a batch word the refusal differently, hence one row for each.
    const TypeCase types[] = {
        {1, "whisper kv_cache: unsupported kv_type=8 (only F16/F32)"},
        {2, "whisper kv_cache(batched): unsupported kv_type=8"},
    };
    for (const TypeCase& c : types) {
        LogCapture log;
        WhisperKvCache cache;
        EXPECT_FALSE(transcribe::whisper::kv_cache_init_batched(cache, cpu, 64, 100, 16, 2, c.n_batch, GGML_TYPE_Q8_0));
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
        EXPECT_EQ(cache.self_k, nullptr);
    }
    WhisperKvCache f32;
    ASSERT_TRUE(transcribe::whisper::kv_cache_init(f32, cpu, 8, 10, 16, 1, GGML_TYPE_F32));
    EXPECT_EQ(f32.self_k->type, GGML_TYPE_F32);
    f32.free();

    transcribe::whisper::WhisperEncOut out;
    ASSERT_TRUE(transcribe::whisper::enc_out_init(out, cpu, 16, 1500));
    EXPECT_STREQ(ggml_get_name(out.tensor), "enc_out");
    EXPECT_EQ(out.tensor->ne[0], 16);
    EXPECT_EQ(out.tensor->ne[1], 1500);
    EXPECT_EQ(out.n_frames, 1500);
    // A second init on an object that already holds a tensor: it has to replace the old one, and
    // the single free below covers what is left.
    ASSERT_TRUE(transcribe::whisper::enc_out_init(out, cpu, 16, 1499));
    EXPECT_EQ(out.n_frames, 1499);
    out.free();
    // Last, because the buffers released above were allocated from this back end.
    ggml_backend_free(cpu);
}

TEST(WhisperHooks, RunExtensionOnly) {
    const uint32_t whrn = TRANSCRIBE_TAG('W', 'H', 'R', 'N');
    struct Case {
        transcribe_ext_slot slot;
        uint32_t tag;
        bool accepted;
    };
    // Slot and tag must both match: the whisper tag is refused in the stream slot, and so are
    // another tag and 0 in the run slot.
    const Case cases[] = {
        {TRANSCRIBE_EXT_SLOT_RUN, whrn, true},
        {TRANSCRIBE_EXT_SLOT_STREAM, whrn, false},
        {TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_TAG('M', 'S', 'S', 'T'), false},
        {TRANSCRIBE_EXT_SLOT_RUN, 0, false},
    };
    for (const Case& c : cases) {
        // The model is null, so the answer has to depend on slot and tag alone.
        EXPECT_EQ(transcribe::whisper::whisper_accepts_ext_kind(nullptr, c.slot, c.tag), c.accepted)
            << c.slot << " " << c.tag;
    }
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    EXPECT_EQ(transcribe::whisper::whisper_run_validate(nullptr, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe::whisper::whisper_run_validate(nullptr, &params), TRANSCRIBE_OK);
    // params holds a pointer, so the edits to ext further down are seen by the later calls without
    // setting it again.
    params.ext = &ext;
    EXPECT_EQ(transcribe::whisper::whisper_run_validate(nullptr, &params), TRANSCRIBE_OK);
    ext.struct_size = 72;
    EXPECT_EQ(transcribe::whisper::whisper_run_validate(nullptr, &params), TRANSCRIBE_ERR_STRUCT_SIZE);
    // 80 passes the size check again, so that the refusal now comes from the tag; with 72 still in
    // place the size error would hide it.
    ext.struct_size = 80;
    ext.tag = TRANSCRIBE_TAG('P', 'K', 'S', 'T');
    EXPECT_EQ(transcribe::whisper::whisper_run_validate(nullptr, &params), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
