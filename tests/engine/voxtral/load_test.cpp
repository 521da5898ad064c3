// The voxtral key contract, its checks in order, the tensor table, the
// prompt pieces, the audio limit, the front-end tensors and sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/voxtral/fixture.h"
#include "ggml-backend.h"
#include "support/scoped_env.h"

// Named, not anonymous: a batched build joins this file with others.
namespace voxtral_load_test {

using namespace transcribe::voxtral;
using test_support::GgufWriter;
using voxtral_test::Loaded;
using voxtral_test::ModelFile;

const std::string k_enc = "stt.voxtral.encoder.", k_proj = "stt.voxtral.projector.", k_dec = "stt.voxtral.decoder.";

TEST(VoxtralLoad, ValidModelAndItsCapabilities) {
    ModelFile file;
    const Loaded l = file.load();
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const VoxtralModel& m = l.vox();
    EXPECT_EQ(m.variant, "voxtral-mini-3b-2507");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_TRUE(m.caps.translate);
    EXPECT_FALSE(m.caps.lang_detect);
    EXPECT_FALSE(m.caps.streaming);
    EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(m.caps.features & 0x9u, 0x9u);
    // 160 ms chunks of two embeddings: 160 x (4096 - 464) / 2.
    EXPECT_EQ(m.caps.max_audio_ms, 290560);
    const test_support::VoxtralShape& s = file.shape;
    EXPECT_EQ(m.specials.bos_id, s.vocab.id("<s>"));
    EXPECT_EQ(m.specials.eos_id, s.vocab.id("</s>"));
    EXPECT_EQ(m.specials.inst_id, s.vocab.id("[INST]"));
    EXPECT_EQ(m.specials.begin_audio_id, s.vocab.id("[BEGIN_AUDIO]"));
    EXPECT_EQ(m.specials.inst_end_id, s.vocab.id("[/INST]"));
    EXPECT_EQ(m.specials.transcribe_id, s.vocab.id("[TRANSCRIBE]"));
    // The end id is stored twice, in specials and in hparams, and the two must agree.
    EXPECT_EQ(m.hparams.eos_token_id, s.vocab.id("</s>"));
    EXPECT_EQ(m.hparams.n_tokenizer_pieces, s.vocab.size());
    EXPECT_EQ(m.hparams.pad_mode, "reflect");
    EXPECT_EQ(m.hparams.mel_norm, "slaney");
    EXPECT_TRUE(m.hparams.center);
    EXPECT_FALSE(m.hparams.dec_tie_word_embeddings);
    ASSERT_NE(m.mel, nullptr);
    EXPECT_EQ(m.mel->config().global_log_mel_max, 1.5f);
    EXPECT_EQ(m.mel->mel_filters().size(), size_t(16) * 201);  // built without a stored bank
    // dec_tie_word_embeddings is false, so the output head must be a tensor of its own and not the
    // embedding table.
    EXPECT_NE(m.weights.output, m.weights.token_embd);
    ASSERT_EQ(m.weights.dec_blocks.size(), 3u);
    for (const VoxtralDecBlock& b : m.weights.dec_blocks) {
        // Gate and up projections are held in one tensor: rows of n_embd values, n_ff rows for
        // each of the two.
        ASSERT_NE(b.gate_up, nullptr);
        EXPECT_EQ(b.gate_up->ne[0], s.lm.n_embd);
        EXPECT_EQ(b.gate_up->ne[1], 2 * s.lm.n_ff);
    }
}

// Each row holds a label, an edit applied to the written keys and the error line that the refused
// load has to log.
void expect_refused(const std::vector<test_support::RefusedKeys>& rows) {
    test_support::expect_keys_refused<ModelFile>(rows, "voxtral.gguf");
}

TEST(VoxtralLoad, KeyRowsAndTheirMessages) {
    // The lambdas below capture the size by value and the messages are built from it, so the rows
    // follow the fixture's vocabulary when it changes.
    const int k_vocab = test_support::small_voxtral_shape().vocab.size();
    // A required key gives the same message whether it is absent or has another type; an optional
    // one is refused for its type. In the last row the id equals the vocabulary size, which is one
    // past the highest valid id.
    expect_refused({
        {"missing u32", [](GgufWriter& w) { w.remove(k_enc + "head_dim"); },
         "voxtral: required KV \"stt.voxtral.encoder.head_dim\" missing or wrong type"},
        {"u32 as float", [](GgufWriter& w) { w.set_f32(k_dec + "n_layers", 2.0f); },
         "voxtral: required KV \"stt.voxtral.decoder.n_layers\" missing or wrong type"},
        {"missing f32", [](GgufWriter& w) { w.remove(k_dec + "rope_theta"); },
         "voxtral: required KV \"stt.voxtral.decoder.rope_theta\" missing or wrong type"},
        {"missing string", [](GgufWriter& w) { w.remove(k_proj + "hidden_act"); },
         "voxtral: required KV \"stt.voxtral.projector.hidden_act\" missing or wrong type"},
        {"dither is required though unused", [](GgufWriter& w) { w.remove("stt.frontend.dither"); },
         "voxtral: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"no audio token id", [](GgufWriter& w) { w.remove("stt.voxtral.audio_token_id"); },
         "voxtral: required KV \"stt.voxtral.audio_token_id\" missing or wrong type"},
        {"optional bool of another type", [](GgufWriter& w) { w.set_u32(k_dec + "tie_word_embeddings", 1); },
         "voxtral: optional KV \"stt.voxtral.decoder.tie_word_embeddings\" has wrong type"},
        {"optional string of another type", [](GgufWriter& w) { w.set_u32("stt.frontend.mel_norm", 1); },
         "voxtral: optional KV \"stt.frontend.mel_norm\" has wrong type"},
        {"optional integer of another type", [](GgufWriter& w) { w.set_string("stt.frontend.nb_max_frames", "x"); },
         "voxtral: \"stt.frontend.nb_max_frames\" has wrong type"},
        {"vocabulary one short", [k_vocab](GgufWriter& w) { w.set_u32(k_dec + "vocab_size", k_vocab - 1); },
         "voxtral: tokenizer vocab (" + std::to_string(k_vocab) + ") != decoder vocab_size (" +
             std::to_string(k_vocab - 1) + ")"},
        {"audio id outside the vocabulary",
         [k_vocab](GgufWriter& w) { w.set_u32("stt.voxtral.audio_token_id", k_vocab); },
         "voxtral: audio token id " + std::to_string(k_vocab) + " outside the vocabulary (" + std::to_string(k_vocab) +
             ")"},
    });
}

// The checks after the keys, in their order; a row's edit leaves every
// earlier check passing.
TEST(VoxtralLoad, ChecksInOrder) {
    // Sets a larger encoder whose sizes can agree with each other, so that a row breaks one
    // relation at a time: 1280 / 20 gives a head_dim of 64, and 1280 x 4 an input_dim of 5120. The
    // tensors keep the small shape, which does not matter because the key checks refuse the file
    // before that.
    auto wide = [](GgufWriter& w, int head_dim, int downsample, int input_dim) {
        w.set_u32(k_enc + "d_model", 1280);
        w.set_u32(k_enc + "n_heads", 20);
        w.set_u32(k_enc + "head_dim", head_dim);
        w.set_u32(k_enc + "max_source_positions", 1500);
        w.set_u32(k_proj + "downsample_factor", downsample);
        w.set_u32(k_proj + "input_dim", input_dim);
    };
    // For downsample 7 the row also sets input_dim to 1280 x 7 = 8960, which gets it past the
    // product check; 1500 = 7 x 214 + 2 then leaves a remainder. The zeros for downsample_factor
    // and n_kv_heads have to be caught before they serve as divisors.
    expect_refused({
        {"encoder size zero", [](GgufWriter& w) { w.set_u32(k_enc + "max_source_positions", 0); },
         "voxtral: encoder hparams must be positive"},
        {"heads do not divide", [](GgufWriter& w) { w.set_u32(k_enc + "n_heads", 3); },
         "voxtral: encoder d_model (16) not divisible by n_heads (3)"},
        {"head_dim 80", [&](GgufWriter& w) { wide(w, 80, 4, 5120); },
         "voxtral: encoder head_dim (80) != d_model/n_heads (64)"},
        {"downsample zero", [](GgufWriter& w) { w.set_u32(k_proj + "downsample_factor", 0); },
         "voxtral: projector hparams must be positive"},
        {"input_dim 5121", [&](GgufWriter& w) { wide(w, 64, 4, 5121); },
         "voxtral: projector input_dim (5121) != enc_d_model*downsample (5120)"},
        {"downsample 7", [&](GgufWriter& w) { wide(w, 64, 7, 8960); },
         "voxtral: max_source_positions (1500) not divisible by downsample (7)"},
        {"no kv heads", [](GgufWriter& w) { w.set_u32(k_dec + "n_kv_heads", 0); },
         "voxtral: decoder hparams must be positive"},
        {"kv heads do not divide", [](GgufWriter& w) { w.set_u32(k_dec + "n_kv_heads", 3); },
         "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder gelu", [](GgufWriter& w) { w.set_string(k_dec + "hidden_act", "gelu"); },
         "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"encoder relu", [](GgufWriter& w) { w.set_string(k_enc + "activation", "relu"); },
         "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
        {"projector silu", [](GgufWriter& w) { w.set_string(k_proj + "hidden_act", "silu"); },
         "voxtral: unsupported projector hidden_act \"silu\" (only gelu)"},
        {"fbank front end", [](GgufWriter& w) { w.set_string("stt.frontend.type", "fbank"); },
         "voxtral: unsupported frontend type \"fbank\""},
    });
    // Two faults: the earlier check names its own.
    expect_refused({{"heads and activation",
                     [](GgufWriter& w) {
                         w.set_u32(k_enc + "n_heads", 3);
                         w.set_string(k_enc + "activation", "relu");
                     },
                     "voxtral: encoder d_model (16) not divisible by n_heads (3)"}});
}

TEST(VoxtralLoad, SpecialPiecesAndEndIds) {
    struct Case {
        const char* what;
        std::function<void(test_support::VoxtralShape&)> edit;
        std::string message;
    };
    auto rename = [](test_support::VoxtralShape& s, const std::string& piece) {
        // Renames the piece in place: the lookup by name fails, while the vocabulary keeps its
        // size and still matches the decoder's vocab_size.
        s.vocab.tokens[static_cast<size_t>(s.vocab.id(piece))] = piece + "x";
    };
    const std::vector<Case> cases = {
        {"[/INST] and [TRANSCRIBE] missing",
         [&](test_support::VoxtralShape& s) {
             // [TRANSCRIBE] is renamed first, yet the message must name [/INST]: the order comes
             // from the loader's lookups and not from these edits.
             rename(s, "[TRANSCRIBE]");
             rename(s, "[/INST]");
         },
         "voxtral: control token \"[/INST]\" not in tokenizer"},
        {"no bos", [](test_support::VoxtralShape& s) { s.bos_id = -1; }, "voxtral: tokenizer missing bos/eos id"},
        {"no eos", [](test_support::VoxtralShape& s) { s.vocab.eos_id = -1; },
         "voxtral: GGUF tokenizer has no eos_token_id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new file for each case, because the edit changes the shape and must not reach the next
        // case.
        ModelFile file;
        c.edit(file.shape);
        const Loaded l = file.load();
        EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(l.logged(c.message)) << (l.errors.empty() ? "no error" : l.errors.front());
    }
}

TEST(VoxtralLoad, TensorRows) {
    struct Case {
        const char* what;
        std::function<void(ModelFile&)> edit;
        std::string message;
    };
    // The first row sets the tie flag and drops the tensor, so the flag alone does not make the
    // head optional. The row with 12 positions gets past the divisibility check with the key, and
    // then fails against the 8 positions stored in the tensor.
    const std::vector<Case> cases = {
        {"tied head still needs dec.output.weight",
         [](ModelFile& f) {
             f.keys = [](GgufWriter& w) { w.set_bool(k_dec + "tie_word_embeddings", true); };
             f.drop = {"dec.output.weight"};
         },
         "voxtral: missing tensor \"dec.output.weight\""},
        {"key bias is not read, the k weight is", [](ModelFile& f) { f.drop = {"enc.blocks.1.attn.k.weight"}; },
         "voxtral: missing tensor \"enc.blocks.1.attn.k.weight\""},
        {"positions of another length",
         [](ModelFile& f) { f.keys = [](GgufWriter& w) { w.set_u32(k_enc + "max_source_positions", 12); }; },
         "voxtral: tensor \"enc.pos_emb.weight\" shape mismatch: expected ne[1]=12, got 8"},
        {"convolution in BF16", [](ModelFile& f) { f.shape.conv_type = GGML_TYPE_BF16; },
         "voxtral: tensor \"enc.conv.0.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelFile file;
        c.edit(file);
        const Loaded l = file.load();
        EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(l.logged(c.message)) << (l.errors.empty() ? "no error" : l.errors.front());
    }
}

TEST(VoxtralLoad, GateAndUpMustShareTheirType) {
    ModelFile file;
    file.shape.lm.n_embd = 256;  // a row of whole Q4_K blocks
    file.shape.lm.n_ff = 256;
    // Gate and up are joined in one gate_up tensor, and one tensor has one type, so a file that
    // quantizes them differently has to be refused.
    file.shape.gate_type = GGML_TYPE_Q8_0;
    file.shape.up_type = GGML_TYPE_Q4_K;
    const Loaded l = file.load();
    EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
    // 8 and 12 are the ggml_type values of Q8_0 and Q4_K, gate first.
    EXPECT_TRUE(l.logged("voxtral: ffn gate/up dtype mismatch at layer 0 (8 vs 12)"))
        << (l.errors.empty() ? "no error" : l.errors.front());
}

TEST(VoxtralLoad, LongestAudio) {
    // A chunk of 3000 frames x 160 samples at 16000 Hz lasts 30 s and gives 1500 / 4 = 375
    // embeddings, so one embedding stands for 80 ms.
    VoxtralHParams h;
    h.enc_max_source_positions = 1500;
    h.proj_downsample_factor = 4;
    h.nb_max_frames = 3000;
    h.hop_length = 160;
    h.sample_rate = 16000;
    struct Case {
        int32_t positions;
        int64_t ms;
    };
    // 464 positions are held back, so 464 leaves nothing for audio and 465 leaves one embedding of
    // 80 ms. For 32768 it is (32768 - 464) x 80 = 2584320 ms.
    for (const Case c : {Case{464, 0}, Case{465, 80}, Case{32768, 2584320}}) {
        h.dec_max_position_embeddings = c.positions;
        EXPECT_EQ(voxtral_max_audio_ms(h), c.ms) << c.positions;
    }
    VoxtralHParams no_frames = h;
    no_frames.nb_max_frames = 0;
    EXPECT_EQ(voxtral_max_audio_ms(no_frames), 0);
    VoxtralHParams wide = h;
    // One more than the 1500 positions: the integer division gives 0 embeddings per chunk, and the
    // function has to return 0 and not divide by that.
    wide.proj_downsample_factor = 1501;
    EXPECT_EQ(voxtral_max_audio_ms(wide), 0);

    // A file without nb_max_frames loads and reports no limit.
    ModelFile file;
    file.shape.nb_max_frames = 0;
    const Loaded l = file.load();
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_EQ(l.vox().caps.max_audio_ms, 0);
}

TEST(VoxtralLoad, FrontEndTablesAndTranslationSwitch) {
    {
        ModelFile file;
        file.keys = [](GgufWriter& w) {
            w.add_tensor("frontend.window", GGML_TYPE_F32, {400}, std::vector<float>(400, 1.0f));
            w.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {201, 16}, std::vector<float>(201 * 16, 0.5f));
        };
        const Loaded l = file.load();
        ASSERT_EQ(l.status, TRANSCRIBE_OK);
        // A bank computed by the loader would not start with 0.5, so this value shows that the
        // stored one is used.
        EXPECT_EQ(l.vox().mel->mel_filters()[0], 0.5f);
    }
    {
        ModelFile file;
        file.keys = [](GgufWriter& w) {
            // 200 bins in place of 201: a stored bank of the wrong shape makes the load fail and
            // is not replaced by a computed one.
            w.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {200, 16}, std::vector<float>(200 * 16, 0.5f));
        };
        EXPECT_EQ(file.load().status, TRANSCRIBE_ERR_GGUF_LOAD);
    }
    // A file may switch translation off; the core then refuses task 1.
    ModelFile file;
    file.keys = [](GgufWriter& w) { w.set_bool("stt.capability.translate", false); };
    const Loaded l = file.load();
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_FALSE(l.vox().caps.translate);
    voxtral_test::SessionPtr s = voxtral_test::session(l.model.get());
    // The load succeeds with the switch off; the refusal comes at the run, with a status of its
    // own.
    const transcribe_run_params p = voxtral_test::run_params(TRANSCRIBE_TASK_TRANSLATE);
    const std::vector<float> pcm = voxtral_test::tone(1000);
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 1000, &p), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
}

TEST(VoxtralLoad, Sessions) {
    const Loaded l = ModelFile{}.load();
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    struct Case {
        uint64_t struct_size;
        int32_t precision;
        int32_t n_ctx;
        ggml_type cache;
    };
    // Precision 1 gives an F32 cache, 0 and 2 give F16. The last row passes a struct_size of 16,
    // which ends before n_ctx: the session must report 0 although the struct holds 1000.
    for (const Case c :
         {Case{sizeof(transcribe_session_params), 1, 1000, GGML_TYPE_F32},
          Case{sizeof(transcribe_session_params), 0, 1000, GGML_TYPE_F16},
          Case{sizeof(transcribe_session_params), 2, 1000, GGML_TYPE_F16}, Case{16, 0, 0, GGML_TYPE_F16}}) {
        SCOPED_TRACE(c.struct_size);
        transcribe_session_params p{};
        p.struct_size = c.struct_size;
        p.precision = c.precision;
        // Fixed at 1000 in all rows; c.n_ctx is the value expected back, not an input.
        p.n_ctx = 1000;
        transcribe_session* raw = nullptr;
        ASSERT_EQ(transcribe_session_init(l.model.get(), &p, &raw), TRANSCRIBE_OK);
        // Takes ownership of raw, so the session is freed at the end of each pass and before the
        // model in l.
        voxtral_test::SessionPtr s(raw);
        const VoxtralSession& vs = voxtral_test::vox_session(raw);
        EXPECT_EQ(vs.n_ctx, c.n_ctx);
        // The cache starts at k_initial_kv positions whatever n_ctx asks for.
        EXPECT_EQ(vs.kv.n_ctx, k_initial_kv);
        ASSERT_NE(vs.kv.k, nullptr);
        EXPECT_EQ(vs.kv.k->type, c.cache);
        EXPECT_TRUE(vs.enc_use_flash);
        EXPECT_TRUE(vs.dec_use_flash);
    }
    {
        // Has to be in place before the session is created, because the flags checked here belong
        // to the session.
        test_support::ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
        voxtral_test::SessionPtr s = voxtral_test::session(l.model.get());
        EXPECT_FALSE(voxtral_test::vox_session(s.get()).enc_use_flash);
        EXPECT_FALSE(voxtral_test::vox_session(s.get()).dec_use_flash);
    }
    transcribe_session* none = nullptr;
    // Called directly and not through transcribe_session_init, so that the family's own argument
    // check is what answers.
    EXPECT_EQ(init_context(nullptr, nullptr, &none), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace voxtral_load_test
