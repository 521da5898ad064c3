// Keys, checks, tensors and the load of the non-autoregressive granite family.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "models/granite/granite.h"
#include "models/granite_nar/granite_nar.h"
#include "support/family_model_file.h"
#include "support/granite_nar_fixture.h"
#include "support/log_capture.h"
#include "transcribe.h"

namespace granite_nar_load_test {

using test_support::GgufWriter;
using test_support::GraniteNarShape;
using test_support::LogCapture;
using test_support::TensorSpec;
using transcribe::granite_nar::GraniteNarHParams;
using transcribe::granite_nar::GraniteNarModel;

using KeyEdit = std::function<void(GgufWriter&)>;
using TensorEdit = std::function<void(std::vector<TensorSpec>&)>;

// Every call uses the same file name and the same seed, so two models differ by their shape and
// edits alone. Both edits default to empty functions, which leave the keys and tensors of the
// shape as they are.
std::string write_model(const GraniteNarShape& shape, const KeyEdit& edit = {}, const TensorEdit& tensor_edit = {}) {
    test_support::FamilyModelFile<GraniteNarShape> file;
    file.writers = {test_support::add_granite_nar_keys, test_support::granite_nar_tensor_specs,
                    test_support::random_load_values, nullptr};
    file.shape = shape;
    file.keys = edit;
    file.specs_edit = tensor_edit;
    file.seed = 1;
    return file.write("nar.gguf");
}

// A loaded model, freed with the holder.
struct Loaded {
    // Starts as null, so a load that fails before setting it leaves a null pointer for the tests
    // to check.
    transcribe_model* model = nullptr;
    transcribe_status status = TRANSCRIBE_OK;
    explicit Loaded(const std::string& path) { status = transcribe_model_load_file(path.c_str(), nullptr, &model); }
    // Runs after refused loads too, where model is null, so the free function has to accept a null
    // pointer.
    ~Loaded() { transcribe_model_free(model); }
    // Dereferences model without a check and casts it down without asking its family. Call it
    // after the status or the pointer has been checked, and with files that write_model made.
    const GraniteNarModel& get() const { return *static_cast<const GraniteNarModel*>(model); }
};

bool logged(const LogCapture& log, const std::string& text) { return test_support::logged_part(log, text); }

// The default shape is loaded with one extra key, then the capabilities, the derived ids and the
// presence of optional tensors are read from the model object itself.
TEST(GraniteNarLoad, CapabilitiesIdsAndWeights) {
    LogCapture log;
    // The file claims translation and gives its own bos / eos ids.
    const Loaded loaded(write_model({}, [](GgufWriter& w) { w.set_bool("stt.capability.translate", true); }));
    // A fatal check, because get() below would dereference a null model after a failed load.
    ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
    const GraniteNarModel& m = loaded.get();
    EXPECT_EQ(m.variant, "granite-speech-nar");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    // The translate key in the file is true, yet the loaded model reports false: this family's own
    // answer wins over the capability key.
    EXPECT_FALSE(m.caps.translate);
    // Masking first means that other feature bits may change without breaking this check.
    EXPECT_EQ(m.caps.features & 0x8u, 0x8u);
    // A second default shape, equal to the one the file was written from, so its vocabulary gives
    // the expected ids.
    const GraniteNarShape shape;
    EXPECT_EQ(m.hparams.eos_id, shape.vocab().eos_id);
    // The begin id is expected to be the tokenizer's end id as well; the two are deliberately
    // compared with the same value.
    EXPECT_EQ(m.hparams.bos_id, shape.vocab().eos_id);
    // Keeps the two id checks meaningful. If the id in the file equalled the tokenizer's, they
    // would pass whichever of the two the loader took.
    EXPECT_NE(m.hparams.eos_id, shape.file_eos);
    // 4 frames x 32 samples x ((4096 - 256) / 2 queries) blocks x 2 mel frames, in ms at 16 kHz.
    EXPECT_EQ(m.caps.max_audio_ms, 4 * 32 * 1920 * 2000 / 16000);
    // The list keeps the negative entry as given; it is not rewritten to a layer number.
    EXPECT_EQ(m.hparams.enc_layer_indices, std::vector<int32_t>{-1});
    // Fatal, since the next line indexes block 1.
    ASSERT_EQ(m.weights.enc_blocks.size(), 2u);
    EXPECT_NE(m.weights.enc_blocks[1].bn_scale, nullptr);
    EXPECT_NE(m.weights.ctc_bpe_w, nullptr);
    // One norm for each captured layer, and the list above has one entry.
    EXPECT_EQ(m.weights.layer_norm_w.size(), 1u);
    ASSERT_NE(m.mel, nullptr);
    EXPECT_EQ(m.hparams.ctc_chars.size(), 5u);
}

// Each row changes one thing in an otherwise loadable file and names the status and the log text
// that must follow. Rows that load are also compared on the capture list, the blank id and the BPE
// head.
TEST(GraniteNarLoad, KeyTable) {
    GraniteNarShape two_captures;
    two_captures.layer_indices = {0, 1};
    GraniteNarShape no_indices;
    no_indices.write_layer_indices = false;
    GraniteNarShape no_blank;
    no_blank.write_bpe_blank = false;
    // The key is left out, so 3 can't reach the model through it. The row expects 0, which shows
    // that the fallback is used and not the value in the shape.
    no_blank.bpe_blank = 3;
    GraniteNarShape no_bpe;
    // Without classes the fixture writes no BPE tensors either, and the load must accept that
    // instead of reporting a missing tensor.
    no_bpe.bpe_classes = 0;
    // The edits below capture these prefixes by reference and run later, inside write_model, so
    // the strings have to outlive the table.
    const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", t = "stt.granite_nar.text.";
    struct Case {
        const char* what;
        GraniteNarShape shape;
        KeyEdit edit;
        transcribe_status status;
        std::string message;  // logged at error level; may be empty
        // Compared for rows that load; the refused rows leave it empty because they have no model
        // to read.
        std::vector<int32_t> indices = {};
        // -1 means that the row doesn't check the blank id.
        int blank = -1;
    };
    // Numbers in the messages come from the edit on one side and the default shape on the other:
    // setting llm_dim to 9 gives "dec_hidden (8) != prj_llm_dim (9)". A change to the fixture's
    // sizes therefore changes these texts. With 2 encoder layers the capture entries 0, 1 and -1
    // load, while 3 and -3 are refused. The row without bpe_blank_id is unusual: it logs an error
    // line and still loads.
    const std::vector<Case> cases = {
        {"layer_indices absent", no_indices, {}, TRANSCRIBE_OK, "", {-1}},
        {"[0, 1] both capture layer 0", two_captures, {}, TRANSCRIBE_OK, "", {0, 1}},
        {"bpe_blank_id absent", no_blank, {}, TRANSCRIBE_OK,
         "granite_nar: required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type", {-1}, 0},
        {"no BPE head, no BPE tensors", no_bpe, {}, TRANSCRIBE_OK, "", {-1}},
        {"layer_indices of strings", {}, [&](GgufWriter& w) { w.set_strings(e + "layer_indices", {"a"}); },
         TRANSCRIBE_ERR_GGUF_LOAD, "granite_nar: encoder.layer_indices wrong type"},
        {"ctc_chars of ints", {}, [](GgufWriter& w) { w.set_i32s("stt.granite_nar.ctc_chars", {1}); },
         TRANSCRIBE_ERR_GGUF_LOAD, "granite_nar: ctc_chars wrong type"},
        {"a required key", {}, [&](GgufWriter& w) { w.remove(t + "bos_id"); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "granite_nar: required KV \"stt.granite_nar.text.bos_id\" missing or wrong type"},
        {"capture count", {}, [&](GgufWriter& w) { w.set_u32(p + "num_encoder_layers", 2); },
         TRANSCRIBE_ERR_GGUF_LOAD, "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (1)"},
        {"text width", {}, [&](GgufWriter& w) { w.set_u32(p + "llm_dim", 9); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "granite_nar: dec_hidden (8) != prj_llm_dim (9)"},
        {"tokenizer size", {}, [&](GgufWriter& w) { w.set_u32(t + "vocab_size", 30); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "granite_nar: tokenizer vocab (18) != dec_vocab_size (30)"},
        {"no eos", {}, [](GgufWriter& w) { w.remove("tokenizer.ggml.eos_token_id"); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "granite_nar: tokenizer has no eos_token_id"},
        // The checks this family adds to its file's own.
        {"zero heads", {}, [&](GgufWriter& w) { w.set_u32(e + "n_heads", 0); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "granite_nar: layer counts, widths, head counts and block sizes must be positive"},
        {"zero block", {}, [&](GgufWriter& w) { w.set_u32(p + "block_size", 0); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "granite_nar: layer counts, widths, head counts and block sizes must be positive"},
        {"context past the table", {}, [&](GgufWriter& w) { w.set_u32(e + "context_size", 7); },
         TRANSCRIBE_ERR_GGUF_LOAD, "granite_nar: context_size (7) > max_pos_emb (6)"},
        {"projector heads", {}, [&](GgufWriter& w) { w.set_u32(p + "n_heads", 3); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "granite_nar: projector hidden (8) not divisible by n_heads (3)"},
        {"downsample 0", {}, [&](GgufWriter& w) { w.set_u32(p + "downsample_rate", 0); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "granite_nar: projector downsample_rate (0) must be at least 1 and divide block_size (4)"},
        {"downsample not dividing", {}, [&](GgufWriter& w) { w.set_u32(p + "downsample_rate", 3); },
         TRANSCRIBE_ERR_GGUF_LOAD, "granite_nar: projector downsample_rate (3) must be at least 1 and divide block_size (4)"},
        {"entry past the layers", {}, [&](GgufWriter& w) { w.set_i32s(e + "layer_indices", {3}); },
         TRANSCRIBE_ERR_GGUF_LOAD, "granite_nar: encoder.layer_indices entry 3 names no layer of 2"},
        {"entry before the first layer", {}, [&](GgufWriter& w) { w.set_i32s(e + "layer_indices", {-3}); },
         TRANSCRIBE_ERR_GGUF_LOAD, "granite_nar: encoder.layer_indices entry -3 names no layer of 2"},
        {"capture width", {}, [&](GgufWriter& w) { w.set_u32(p + "encoder_dim", 4); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "granite_nar: projector encoder_dim (4) != encoder hidden (8)"},
        {"text heads", {}, [&](GgufWriter& w) { w.set_u32(t + "n_kv_heads", 3); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "granite_nar: text n_heads (2) not divisible by n_kv_heads (3)"},
        {"input width", {}, [&](GgufWriter& w) { w.set_u32(e + "input_dim", 6); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "granite_nar: encoder input_dim (6) != 2 * frontend num_mels (4)"},
        {"even kernel", {}, [&](GgufWriter& w) { w.set_u32(e + "conv_kernel_size", 4); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "granite_nar: encoder conv_kernel_size (4) must be odd"},
        {"BPE ids past the vocabulary", {}, [&](GgufWriter& w) { w.set_u32(e + "bpe_output_dim", 20); },
         TRANSCRIBE_ERR_GGUF_LOAD, "granite_nar: encoder bpe_output_dim (20) gives ids beyond the text vocabulary (18)"},
    };
    // The rows on tokenizer size and BPE ids have 18 written into their messages. Checking it
    // first makes a changed vocabulary fail here, with a clear cause, and not as a text mismatch
    // further down.
    ASSERT_EQ(GraniteNarShape{}.vocab().size(), 18);
    for (const Case& c : cases) {
        // Created before the load so that it sees the load's messages, and anew for each row so
        // that a line from an earlier row can't satisfy this one.
        LogCapture log;
        const Loaded loaded(write_model(c.shape, c.edit));
        EXPECT_EQ(loaded.status, c.status) << c.what;
        if (!c.message.empty()) {
            EXPECT_TRUE(logged(log, c.message)) << c.what << ": " << c.message;
        }
        // A refused load must leave the caller's pointer null, and there is nothing further to
        // inspect.
        if (c.status != TRANSCRIBE_OK) {
            EXPECT_EQ(loaded.model, nullptr) << c.what;
            continue;
        }
        // Reached when a row should load but didn't. The status check above has already recorded
        // the failure, so the row is skipped to avoid a null dereference and the others still run.
        if (loaded.model == nullptr) continue;
        EXPECT_EQ(loaded.get().hparams.enc_layer_indices, c.indices) << c.what;
        if (c.blank >= 0) {
            EXPECT_EQ(loaded.get().hparams.enc_bpe_blank_id, c.blank) << c.what;
        }
        // Checks both directions: the BPE weight is present when the shape has classes and null
        // when it has none.
        EXPECT_EQ(loaded.get().weights.ctc_bpe_w != nullptr, c.shape.bpe() > 0) << c.what;
    }
}

// Here the keys stay at their defaults and the tensor list is edited, so a refusal comes from the
// tensor lookup and not from the key checks.
TEST(GraniteNarLoad, TensorTable) {
    struct Case {
        const char* what;
        TensorEdit edit;
        std::string message;  // empty: the load succeeds
    };
    // The name is captured by value because the returned edit runs after this call has ended. A
    // name that matches nothing removes nothing: a row that expects an error would then fail, but
    // a row with an empty message would still pass, so take care with the spelling there.
    auto drop = [](const std::string& name) {
        return [name](std::vector<TensorSpec>& specs) {
            std::erase_if(specs, [&](const TensorSpec& s) { return s.name == name; });
        };
    };
    // Shape and type stay the same, so the lookup by name is the one thing that can fail.
    auto rename = [](const std::string& from, const std::string& to) {
        return [from, to](std::vector<TensorSpec>& specs) {
            for (TensorSpec& s : specs) {
                if (s.name == from) s.name = to;
            }
        };
    };
    const Case cases[] = {
        {"dotted layer names", rename("enc.blocks.0.ff1_up.weight", "enc.blocks.0.ff1.up.weight"),
         "granite_nar: missing tensor \"enc.blocks.0.ff1_up.weight\""},
        {"batch-norm variance", drop("enc.blocks.1.conv_bn.running_var"),
         "granite_nar: missing tensor \"enc.blocks.1.conv_bn.running_var\""},
        {"BPE head", drop("enc.ctc_bpe.bias"), "granite_nar: missing tensor \"enc.ctc_bpe.bias\""},
        {"a captured layer's norm", drop("prj.layer_norms.0.bias"),
         "granite_nar: missing tensor \"prj.layer_norms.0.bias\""},
        {"query shape",
         [](std::vector<TensorSpec>& specs) {
             for (TensorSpec& s : specs) {
                 // The tensor is still found by name; what differs is its second dimension, 3
                 // where the default model has 2 queries per block.
                 if (s.name == "prj.query") s.ne = {8, 3, 1};
             }
         },
         "granite_nar: tensor \"prj.query\" shape mismatch"},
        {"window positions in F16",
         [](std::vector<TensorSpec>& specs) {
             for (TensorSpec& s : specs) {
                 // Changes the storage type but not the shape. The empty message below means that
                 // the load must accept it.
                 if (s.name == "prj.window_positions") s.type = GGML_TYPE_F16;
             }
         },
         ""},
        {"a text layer", drop("dec.blocks.0.ffn.up.weight"), "granite_nar: missing tensor \"dec.blocks.0.ffn.up.weight\""},
        {"no output head needed", drop("dec.output.weight"), ""},
    };
    for (const Case& c : cases) {
        LogCapture log;
        const Loaded loaded(write_model({}, {}, c.edit));
        // The empty message doubles as the expectation of success, so a row can't expect a failure
        // without also naming its text.
        EXPECT_EQ(loaded.status, c.message.empty() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD) << c.what;
        if (!c.message.empty()) {
            EXPECT_TRUE(logged(log, c.message)) << c.what << ": " << c.message;
        }
    }
}

// Calls the length formula directly on hand-made parameters. That reaches values such as a zero
// block or a zero downsample rate, which the loader refuses in the key table above.
TEST(GraniteNarLoad, MaxAudio) {
    struct Case {
        int block, downsample, hop, rate, positions;
        // 64 bits, because the product before the division passes the 32-bit range: 15 x 160 x
        // 1280 x 2000 is 6144000000.
        int64_t ms;
    };
    // First row: 15 / 5 gives 3 queries per block, (4096 - 256) / 3 gives 1280 blocks, and 15 x
    // 160 x 1280 x 2 samples at 16 kHz are 384000 ms. A downsample rate of 0 falls back to 3
    // queries and gives the same result. With block 4 and rate 5 the integer division yields 0
    // queries, and the answer is 0 instead of a division by zero.
    const Case cases[] = {
        {15, 5, 160, 16000, 4096, int64_t(15) * 160 * ((4096 - 256) / 3) * 2000 / 16000},
        {15, 0, 160, 16000, 4096, int64_t(15) * 160 * ((4096 - 256) / 3) * 2000 / 16000},  // 3 queries
        {4, 5, 160, 16000, 4096, 0},                                                        // block < downsample
        {15, 5, 160, 16000, 256, 0},                                                        // no room past the slots
        {15, 5, 0, 16000, 4096, 0},
        {0, 5, 160, 16000, 4096, 0},
    };
    for (const Case& c : cases) {
        GraniteNarHParams h;
        h.prj_block_size = c.block;
        h.prj_downsample_rate = c.downsample;
        h.fe_hop_length = c.hop;
        h.fe_sample_rate = c.rate;
        h.dec_max_position_embeddings = c.positions;
        EXPECT_EQ(transcribe::granite_nar::granite_nar_max_audio_ms(h), c.ms) << c.block << "/" << c.downsample;
    }
}

// First a session made through the public interface must carry the caller's settings, then the
// family's own entry point must turn down a model of another family.
TEST(GraniteNarLoad, Sessions) {
    const Loaded loaded(write_model({}));
    ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
    transcribe_session_params params{};
    params.struct_size = sizeof(params);
    params.n_threads = 2;
    params.n_ctx = 77;
    transcribe_session* session = nullptr;
    // Fatal, because the cast below needs a session that exists.
    ASSERT_EQ(transcribe_session_init(loaded.model, &params, &session), TRANSCRIBE_OK);
    const auto& s = *static_cast<const transcribe::granite_nar::GraniteNarSession*>(session);
    EXPECT_EQ(s.n_ctx, 77);
    EXPECT_EQ(s.n_threads, 2);
    // The session goes first; its model is freed later, when loaded leaves scope.
    transcribe_session_free(session);

    // A bare model object on the stack with another family's arch, enough to test the refusal
    // without loading a second file.
    transcribe_model other;
    other.arch = &transcribe::granite::arch;
    // Cleared because the pointer still holds the freed session. Without this the null check at
    // the end would fail even if init_context wrote nothing.
    session = nullptr;
    // Called directly and not through transcribe_session_init, so the refusal has to come from
    // this family's code.
    EXPECT_EQ(transcribe::granite_nar::init_context(&other, &params, &session), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(session, nullptr);
}

}  // namespace granite_nar_load_test
