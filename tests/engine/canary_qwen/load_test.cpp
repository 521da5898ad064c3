// The canary_qwen file contract: keys and their two special readings, the
// checks, the tensor table, the tokenizer's pieces and prompt segments, the
// load-time transforms, the longest audio and sessions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/backend.h"
#include "engine/canary_qwen/fixture.h"
#include "support/scoped_env.h"
#include "support/stand_in_devices.h"

// A named namespace: batched builds put other families' tests beside this file.
namespace canary_qwen_load_test {

using transcribe::canary_qwen::CanaryQwenHParams;
using transcribe::canary_qwen::CanaryQwenModel;
using transcribe::canary_qwen::CanaryQwenSession;
using transcribe::canary_qwen::EncBlockSlots;
using transcribe::canary_qwen::build_prompt_ids;
using transcribe::canary_qwen::canary_qwen_max_audio_ms;
using transcribe::canary_qwen::init_context;
using canary_qwen_test::Loaded;
using canary_qwen_test::ModelFile;
using test_support::GgufWriter;

// Key prefix of the decoder's settings, shared by the cases below.
const std::string k_dec = "stt.canary_qwen.decoder.";

TEST(CanaryQwenLoad, AValidFileLoadsWithItsPromptSegments) {
    const Loaded l = ModelFile{}.load("cq_valid.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK) << l.error_text();
    const CanaryQwenModel& m = l.cq();
    EXPECT_EQ(m.variant, "canary-qwen-2.5b");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_TRUE((m.caps.features & 0x8u) != 0);
    EXPECT_EQ(m.caps.n_languages, 0);
    const test_support::CanaryQwenShape shape = test_support::small_canary_qwen_shape();
    // The expected segments are built with the model's own tokenizer, so the test pins the
    // template text and where the special tokens go, not how the BPE splits words.
    auto encode = [&m](const std::string& text) {
        std::vector<int32_t> ids;
        EXPECT_EQ(m.text_tokenizer.encode(text, ids), TRANSCRIBE_OK);
        return ids;
    };
    // The chat markers are put in by id, and the plain text between them is encoded in separate
    // pieces. Encoding the whole template as one string could split the text differently or break
    // up a marker.
    std::vector<int32_t> prefix = {shape.vocab.id("<|im_start|>")};
    for (int32_t id : encode("user\nTranscribe the following: ")) prefix.push_back(id);
    std::vector<int32_t> suffix = {shape.vocab.id("<|im_end|>")};
    for (int32_t id : encode("\n")) suffix.push_back(id);
    suffix.push_back(shape.vocab.id("<|im_start|>"));
    for (int32_t id : encode("assistant\n")) suffix.push_back(id);
    EXPECT_EQ(m.prompt_prefix, prefix);
    EXPECT_EQ(m.prompt_suffix, suffix);
    // The suffix ends in the newline piece, the one from which planted() starts its chain. If the
    // template ended otherwise, the planted answers of the other tests would never begin.
    EXPECT_EQ(suffix.back(), shape.vocab.id("\xC4\x8A"));
    EXPECT_EQ(m.chat.assistant_id, shape.vocab.id("assistant"));
    // Three audio frames take three locator ids between prefix and suffix. Those places are later
    // filled by the encoder's output, so their count has to equal the number of frames.
    const std::vector<int32_t> prompt = build_prompt_ids(m, 3);
    ASSERT_EQ(prompt.size(), prefix.size() + 3 + suffix.size());
    EXPECT_EQ(prompt[prefix.size() + 1], shape.locator_id());
}

// One change to an otherwise valid file. The edit runs after the regular keys are written and so
// replaces or removes them.
struct KeyCase {
    const char* name;
    std::function<void(GgufWriter&)> edit;
    transcribe_status status;
    std::string message;  // an error line; empty: none expected
};

TEST(CanaryQwenLoad, KeysAndChecks) {
    // The locator key may be stored signed or unsigned, so an i32 value of 3 loads, while a
    // decoder count such as n_layers is refused when stored signed. The messages are compared with
    // their numbers, so the cases also pin which check fires first.
    const KeyCase cases[] = {
        {"locator as i32", [](GgufWriter& w) { w.set_i32("stt.canary_qwen.perception.audio_locator_id", 3); },
         TRANSCRIBE_OK, ""},
        {"locator as string",
         [](GgufWriter& w) { w.set_string("stt.canary_qwen.perception.audio_locator_id", "3"); },
         TRANSCRIBE_ERR_GGUF_LOAD, "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        {"locator -1", [](GgufWriter& w) { w.set_i32("stt.canary_qwen.perception.audio_locator_id", -1); },
         TRANSCRIBE_ERR_GGUF_LOAD, "canary_qwen: audio_locator_id must be >= 0"},
        {"locator past the vocabulary",
         [](GgufWriter& w) { w.set_u32("stt.canary_qwen.perception.audio_locator_id", 100000); },
         TRANSCRIBE_ERR_GGUF_LOAD, "canary_qwen: audio_locator_id 100000 outside the vocabulary (" +
                                       std::to_string(test_support::small_canary_qwen_shape().vocab.size()) + ")"},
        {"output_dim other than hidden", [](GgufWriter& w) { w.set_u32("stt.canary_qwen.perception.output_dim", 7); },
         TRANSCRIBE_ERR_GGUF_LOAD,
         "canary_qwen: perception.output_dim(7) must equal dec.hidden(" +
             std::to_string(test_support::small_canary_qwen_shape().lm.n_embd) +
             ") for direct concat into LM embedding stream"},
        {"subsampling 4", [](GgufWriter& w) { w.set_u32("stt.canary_qwen.encoder.subsampling_factor", 4); },
         TRANSCRIBE_ERR_GGUF_LOAD, "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
        {"14 heads over 4 kv heads",
         [](GgufWriter& w) {
             // 14 over 4 leaves a remainder of 2. The case after this one uses 0 kv heads, which
             // must be caught before the remainder is taken, as a division by zero would end the
             // program.
             w.set_u32(k_dec + "n_heads", 14);
             w.set_u32(k_dec + "n_kv_heads", 4);
         },
         TRANSCRIBE_ERR_GGUF_LOAD, "canary_qwen: dec.n_heads (14) must be divisible by dec.n_kv_heads (4)"},
        {"0 kv heads", [](GgufWriter& w) { w.set_u32(k_dec + "n_kv_heads", 0); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (0)"},
        {"heads x head_dim", [](GgufWriter& w) { w.set_u32(k_dec + "head_dim", 3); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary_qwen: dec.n_heads(4) * dec.head_dim(3) != dec.hidden(" +
             std::to_string(test_support::small_canary_qwen_shape().lm.n_embd) + ")"},
        {"integer key stored signed", [](GgufWriter& w) { w.set_i32(k_dec + "n_layers", 2); },
         TRANSCRIBE_ERR_GGUF_LOAD,
         "canary_qwen: required KV \"stt.canary_qwen.decoder.n_layers\" missing or wrong type"},
        {"tie_word_embeddings false", [](GgufWriter& w) { w.set_bool(k_dec + "tie_word_embeddings", false); },
         TRANSCRIBE_OK, ""},
        {"tie_word_embeddings mistyped", [](GgufWriter& w) { w.set_u32(k_dec + "tie_word_embeddings", 1); },
         TRANSCRIBE_ERR_GGUF_LOAD,
         "canary_qwen: optional KV \"stt.canary_qwen.decoder.tie_word_embeddings\" has wrong type"},
        {"vocab_size other than the tokenizer's", [](GgufWriter& w) { w.set_u32(k_dec + "vocab_size", 5); },
         TRANSCRIBE_ERR_GGUF_LOAD,
         "canary_qwen: tokenizer vocab (" + std::to_string(test_support::small_canary_qwen_shape().vocab.size()) +
             ") != decoder vocab_size (5)"},
        {"assistant missing", [](GgufWriter& w) {
             // Renaming the piece in place keeps the vocabulary's size, so the vocab_size check
             // still passes and it is the lookup of the template's piece that fails.
             test_support::PlantedVocab v = test_support::small_canary_qwen_shape().vocab;
             v.tokens[static_cast<size_t>(v.id("assistant"))] = "assistent";
             w.set_strings("tokenizer.ggml.tokens", v.tokens);
         },
         TRANSCRIBE_ERR_GGUF_LOAD, "canary_qwen: chat-template piece \"assistant\" not in tokenizer"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFile file;
        // A fresh file for every case, so no edit carries over into the next one.
        file.keys = c.edit;
        const Loaded l = file.load("cq_keys.gguf");
        EXPECT_EQ(l.status, c.status);
        if (!c.message.empty()) {
            EXPECT_TRUE(l.logged(c.message));
        }
        if (c.status == TRANSCRIBE_OK) {
            EXPECT_TRUE(l.model != nullptr);
        }
    }
}

// A missing output_dim is the exception among the required keys: the error line is written, yet
// the load succeeds with the decoder's hidden size in its place. The count of 1 makes sure that
// the key is not read and reported twice.
TEST(CanaryQwenLoad, AnAbsentProjectionWidthIsLoggedOnceAndFallsBack) {
    ModelFile file;
    file.keys = [](GgufWriter& w) { w.remove("stt.canary_qwen.perception.output_dim"); };
    const Loaded l = file.load("cq_no_output_dim.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_EQ(l.count(TRANSCRIBE_LOG_ERROR,
                      "canary_qwen: required KV \"stt.canary_qwen.perception.output_dim\" missing or wrong type"),
              1);
    // The fallback has to be in place before the check that both widths are equal, or this file
    // would be refused.
    EXPECT_EQ(l.cq().hparams.perception_output_dim, l.cq().hparams.dec_hidden);
}

TEST(CanaryQwenLoad, TensorTypesAndTables) {
    // Each case changes the stored type of a tensor or leaves one out. The types allowed depend on
    // the tensor: BF16 is fine for linear_pos, while running_var has to be F32 because the load
    // computes with its values.
    struct Case {
        const char* name;
        std::map<std::string, ggml_type> types;
        std::vector<std::string> drop;
        transcribe_status status;
        std::string message;
        int kernel = 3;  // Q8_0 rows hold 32 values
    };
    const Case cases[] = {
        {"BF16 linear_pos", {{"enc.blocks.0.attn.linear_pos.weight", GGML_TYPE_BF16}}, {}, TRANSCRIBE_OK, ""},
        {"F16 running_var", {{"enc.blocks.1.conv.bn.running_var", GGML_TYPE_F16}}, {}, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary_qwen: tensor \"enc.blocks.1.conv.bn.running_var\" type mismatch: expected one of {f32}, got f16"},
        {"Q8_0 depthwise", {{"enc.blocks.0.conv.depthwise.weight", GGML_TYPE_Q8_0}}, {}, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary_qwen: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch: expected one of {f32,f16}, got "
         "q8_0",
         32},
        {"no proj bias", {}, {"enc.proj.bias"}, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary_qwen: missing tensor \"enc.proj.bias\""},
        {"F16 window", {{"frontend.window", GGML_TYPE_F16}}, {}, TRANSCRIBE_ERR_GGUF_LOAD,
         "canary_qwen: tensor \"frontend.window\" has type 1, expected F32 (0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFile file;
        file.types = c.types;
        file.drop = c.drop;
        // The kernel length is the depthwise weight's row length. Q8_0 packs 32 values to a block,
        // so with the usual 3 the file could not even be written in that type.
        file.shape.enc.conv_kernel = c.kernel;
        // The window is not among the shape's tensors, so a type entry alone would not create it.
        // Here the entry serves as a marker, and the tensor itself is added through the key edit.
        if (c.types.count("frontend.window") != 0) {
            file.keys = [](GgufWriter& w) {
                w.add_tensor("frontend.window", GGML_TYPE_F16, {400}, std::vector<float>(400, 0.5f));
            };
        }
        const Loaded l = file.load("cq_tensors.gguf");
        EXPECT_EQ(l.status, c.status);
        if (!c.message.empty()) {
            EXPECT_TRUE(l.logged(c.message)) << l.error_text();
        }
    }
    // The counterpart to the F16 case: the same 400 values stored as F32 are accepted, so it was
    // the type that caused the refusal, not the window's presence or length.
    ModelFile with_window;
    with_window.keys = [](GgufWriter& w) {
        w.add_tensor("frontend.window", GGML_TYPE_F32, {400}, std::vector<float>(400, 0.5f));
    };
    EXPECT_EQ(with_window.load("cq_window.gguf").status, TRANSCRIBE_OK);
}

TEST(CanaryQwenLoad, ADecodeOnlyTokenizerIsRefusedAtLoad) {
    ModelFile file;
    // Without merges the tokenizer can turn ids into text but not text into ids. The prompt
    // segments are encoded during the load, so the file has to fail there and not at the first
    // run.
    file.keys = [](GgufWriter& w) { w.remove("tokenizer.ggml.merges"); };
    const Loaded l = file.load("cq_decode_only.gguf");
    EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(l.logged("canary_qwen: tokenizer has no BPE encoder \xE2\x80\x94 cannot tokenize chat template at "
                         "load time"));
}

TEST(CanaryQwenLoad, BatchNormFoldsIntoScaleAndShift) {
    ModelFile file;
    // Plants the batch norm statistics of block 0 and returns an empty vector for the other names,
    // which gives them no values from here. The variance of 0 leaves the epsilon alone under the
    // root, so the result shows that it is applied.
    file.fill = [](const std::string& name, const std::vector<int64_t>& ne) -> std::vector<float> {
        const size_t n = static_cast<size_t>(test_support::element_count(ne));
        if (name == "enc.blocks.0.conv.bn.running_var") return std::vector<float>(n, 0.0f);
        if (name == "enc.blocks.0.conv.bn.weight") return std::vector<float>(n, 1.0f);
        if (name == "enc.blocks.0.conv.bn.running_mean") return std::vector<float>(n, 2.0f);
        if (name == "enc.blocks.0.conv.bn.bias") return std::vector<float>(n, 0.5f);
        return {};
    };
    const Loaded l = file.load("cq_bn.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const EncBlockSlots& b = l.cq().weights.enc_blocks[0];
    std::vector<float> scale(static_cast<size_t>(ggml_nelements(b.bn_scale)));
    std::vector<float> shift(scale.size());
    // The folded tensors live in a backend buffer, so they are read through the backend call and
    // not through their data pointer.
    ggml_backend_tensor_get(b.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_get(b.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
    // The scale is weight / sqrt(variance + epsilon), so 1 / sqrt(0 + 1e-5) = 316.2278. Without
    // the epsilon this would be a division by zero.
    EXPECT_NEAR(scale[0], 316.2278f, 1e-3f);
    // The shift is bias - mean * scale, here 0.5 - 2 * 316.2278 = -631.956. The bound is wider
    // than for the scale because F32 rounding grows with the size of the value.
    EXPECT_NEAR(shift[0], 0.5f - 2.0f * scale[0], 1e-2f);
}

TEST(CanaryQwenLoad, PromotionsMakeF32CopiesWhereTheyApply) {
    {
        // The control case: with F32 weights throughout there is nothing to copy, so neither extra
        // context may exist and no log line may speak of a promotion.
        const Loaded l = ModelFile{}.load("cq_f32.gguf");
        ASSERT_EQ(l.status, TRANSCRIBE_OK);
        EXPECT_EQ(l.cq().conv_f32_ctx, nullptr);
        EXPECT_EQ(l.cq().linear_f32_ctx, nullptr);
        for (const auto& [level, text] : l.lines) EXPECT_EQ(text.find("promoted"), std::string::npos) << text;
    }
    {
        ModelFile file;
        file.shape.enc.conv_type = GGML_TYPE_F16;
        const Loaded l = file.load("cq_f16_conv.gguf");
        ASSERT_EQ(l.status, TRANSCRIBE_OK);
        // Two encoder blocks with three kernels each, the two pointwise and the depthwise, make 6.
        EXPECT_EQ(l.count(TRANSCRIBE_LOG_INFO, "canary_qwen: promoted 6 F16 conv weights to F32"), 1);
        for (const EncBlockSlots& b : l.cq().weights.enc_blocks) {
            // The slots themselves must point at the F32 copies. A copy that no slot refers to
            // would pass the log check above and change nothing in the graph.
            for (const ggml_tensor* t : {b.pw1_w, b.dw_w, b.pw2_w}) EXPECT_EQ(t->type, GGML_TYPE_F32);
        }
    }
    {
        ModelFile file;
        // One linear_pos weight per block gives 24 promotions, and looking at block 23 shows that
        // the last one was reached too.
        file.shape.enc.layers = 24;
        file.shape.enc.pos_type = GGML_TYPE_BF16;
        const Loaded l = file.load("cq_bf16_pos.gguf");
        ASSERT_EQ(l.status, TRANSCRIBE_OK);
        EXPECT_EQ(l.count(TRANSCRIBE_LOG_INFO, "canary_qwen: promoted 24 BF16 linear weights to F32 for CPU backend"),
                  1);
        EXPECT_EQ(l.cq().weights.enc_blocks[23].linear_pos_w->type, GGML_TYPE_F32);
    }
    {
        // The embedding serves the lookup and the tied head from one F32 copy.
        ModelFile file = canary_qwen_test::planted({"\xC4\xA0" "hello", "<|im_end|>"});
        file.shape.embd_type = GGML_TYPE_BF16;
        const Loaded l = file.load("cq_bf16_embd.gguf");
        ASSERT_EQ(l.status, TRANSCRIBE_OK);
        EXPECT_EQ(l.cq().weights.token_embd->type, GGML_TYPE_F32);
        canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get());
        const std::vector<float> pcm = canary_qwen_test::tone(4000);
        ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), TRANSCRIBE_OK);
        // The type alone does not show that the copy holds the right values. The planted answer
        // depends on the lookup as well as on the head, so a wrong copy on either side would
        // change the text.
        EXPECT_STREQ(transcribe_full_text(s.get()), " hello");
    }
    {
        // On a GPU primary the kernels are promoted, the BF16 matrices are not.
        test_support::ScopedStandInDevices devices(transcribe::BackendKind::metal);
        ModelFile file;
        file.shape.enc.conv_type = GGML_TYPE_F16;
        file.shape.enc.pos_type = GGML_TYPE_BF16;
        const Loaded l = file.load("cq_metal.gguf");
        ASSERT_EQ(l.status, TRANSCRIBE_OK);
        // Makes sure that the load really chose the GPU plan; on a CPU plan the matrices would be
        // promoted and the checks below would test the wrong case.
        EXPECT_EQ(l.cq().plan.primary_kind, transcribe::BackendKind::metal);
        EXPECT_EQ(l.count(TRANSCRIBE_LOG_INFO, "canary_qwen: promoted 6 F16 conv weights to F32"), 1);
        EXPECT_EQ(l.cq().weights.enc_blocks[0].linear_pos_w->type, GGML_TYPE_BF16);
        EXPECT_EQ(l.cq().linear_f32_ctx, nullptr);
    }
}

TEST(CanaryQwenLoad, LongestAudio) {
    struct Case {
        int positions, subsampling, hop, rate;
        int64_t ms;
    };
    // Of the positions 288 are held back from the audio, and each one left is worth 8 * 160 /
    // 16000 s = 80 ms. So 288 gives 0, 289 gives 80, and 2048 gives 1760 * 80 = 140800. With 0
    // positions the result is 0 and not negative, and a rate or hop of 0 also gives 0, without a
    // division by zero.
    const Case cases[] = {{288, 8, 160, 16000, 0}, {289, 8, 160, 16000, 80}, {2048, 8, 160, 16000, 140800},
                          {0, 8, 160, 16000, 0},   {2048, 8, 160, 0, 0},    {2048, 8, 0, 16000, 0}};
    for (const Case& c : cases) {
        // The function needs nothing but these four fields, so the cases are filled in by hand
        // without a model file.
        CanaryQwenHParams h;
        h.dec_max_position_embeddings = c.positions;
        h.enc_subsampling_factor = c.subsampling;
        h.hop_length = c.hop;
        h.sample_rate = c.rate;
        EXPECT_EQ(canary_qwen_max_audio_ms(h), c.ms) << c.positions << " " << c.rate << " " << c.hop;
    }
}

TEST(CanaryQwenLoad, SessionsCacheTypeFlashAndForeignModels) {
    const Loaded l = ModelFile{}.load("cq_sessions.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    struct Case {
        int precision;
        ggml_type type;
    };
    // The cache is F16 by default and when asked for by 2, and F32 for 1. The requested context
    // length of 0 comes out as 2048 positions in all three cases.
    for (const Case c : {Case{0, GGML_TYPE_F16}, Case{1, GGML_TYPE_F32}, Case{2, GGML_TYPE_F16}}) {
        canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get(), 0, c.precision);
        const auto& cs = *static_cast<const CanaryQwenSession*>(s.get());
        EXPECT_EQ(cs.kv.k->type, c.type);
        EXPECT_EQ(cs.kv.n_ctx, 2048);
    }
    struct Flash {
        const char* variable;
        bool enc, dec;
    };
    // By default flash attention is off in the encoder and on in the decoder. Forcing it switches
    // both on, and the opposite variable switches both off.
    for (const Flash f : {Flash{nullptr, false, true}, Flash{"TRANSCRIBE_FORCE_FLASH", true, true},
                          Flash{"TRANSCRIBE_NO_FLASH", false, false}}) {
        test_support::ScopedEnv env(f.variable != nullptr ? f.variable : "TRANSCRIBE_UNUSED_FLAG", "1");
        // The session is created while the variable is set, since the flags are fixed at that
        // moment. One shared session would show the first case's flags throughout.
        canary_qwen_test::SessionPtr s = canary_qwen_test::session(l.model.get());
        const auto& cs = *static_cast<const CanaryQwenSession*>(s.get());
        EXPECT_EQ(cs.enc_use_flash, f.enc);
        EXPECT_EQ(cs.dec_use_flash, f.dec);
    }
    // A bare base object does not belong to this family. It must be refused before it is cast to
    // the family's model type, whose fields it does not have, and the output pointer must stay
    // null.
    transcribe_model other;
    transcribe_session* out = nullptr;
    EXPECT_EQ(init_context(&other, nullptr, &out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
}

}  // namespace canary_qwen_load_test
