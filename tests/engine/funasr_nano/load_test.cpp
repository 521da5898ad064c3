// The funasr_nano key contract, its checks in order, the tensor table, the
// chat pieces, the audio limit and sessions.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/funasr_nano/fixture.h"
#include "models/qwen3_asr/qwen3_asr.h"

namespace {

using namespace transcribe::funasr_nano;
using nano_test::Loaded;
using nano_test::ModelFile;
using test_support::GgufWriter;

// Being at namespace scope, these prefixes can be used in the tables' lambdas without a capture.
const std::string k_enc = "stt.funasr_nano.encoder.", k_ad = "stt.funasr_nano.adaptor.",
                  k_dec = "stt.funasr_nano.decoder.";

TEST(FunAsrNanoLoad, ValidModelAndItsCapabilities) {
    ModelFile file;
    file.keys = [](GgufWriter& w) { w.set_bool("stt.capability.translate", true); };
    const Loaded l = file.load();
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const FunAsrNanoModel& m = l.nano();
    const test_support::FunAsrNanoShape& s = file.shape;
    EXPECT_EQ(m.variant, "fun-asr-nano-2512");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_FALSE(m.caps.translate);  // the file's capability key does not make it translate
    EXPECT_FALSE(m.caps.lang_detect);
    EXPECT_FALSE(m.caps.streaming);
    EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    // Comparing with the full mask demands both bits; a plain non-zero test would pass with one of
    // them.
    EXPECT_EQ(m.caps.features & (0x8u | TRANSCRIBE_FEATURE_ITN), 0x8u | TRANSCRIBE_FEATURE_ITN);
    // (4096 - 304) positions of 8 rows, each row 2 hops of 160 samples, are 9707520 samples or
    // 606720 ms. The 64-bit start matters: the product before the division is about 9.7 billion
    // and would overflow an int.
    EXPECT_EQ(m.caps.max_audio_ms, int64_t(4096 - 304) * 8 * 160 * 2 * 1000 / 16000);
    EXPECT_EQ(m.chat.im_start_id, s.vocab.id("<|im_start|>"));
    EXPECT_EQ(m.chat.im_end_id, s.vocab.id("<|im_end|>"));
    // The newline is looked up by its byte-level spelling, not as a raw line feed.
    EXPECT_EQ(m.chat.newline_id, s.vocab.id("\xC4\x8A"));
    EXPECT_EQ(m.chat.system_id, s.vocab.id("system"));
    EXPECT_EQ(m.chat.user_id, s.vocab.id("user"));
    EXPECT_EQ(m.chat.assistant_id, s.vocab.id("assistant"));
    EXPECT_EQ(m.hparams.eos_token_id, s.vocab.id("<|im_end|>"));
    EXPECT_EQ(m.hparams.n_tokenizer_pieces, s.vocab.size());
    EXPECT_TRUE(m.hparams.dec_tie_word_embeddings);  // absent key: default
    EXPECT_TRUE(m.hparams.upscale_samples);
    EXPECT_FALSE(m.hparams.apply_cmvn);
    ASSERT_NE(m.fbank, nullptr);
    // The feature width is the mel count times the stacked frames, here 8 x 2 = 16, and must equal
    // the encoder's input width.
    EXPECT_EQ(m.fbank->params().feature_dim, s.d_input());
    EXPECT_EQ(m.fbank->params().lfr_n, s.lfr_n);
    EXPECT_FALSE(m.fbank->params().apply_cmvn);
    // n_blocks also counts the projection block encoders0, which is held apart. The default 3
    // blocks therefore leave 2 in this vector.
    EXPECT_EQ(m.weights.encoders.size(), size_t(s.n_blocks - 1));
    EXPECT_EQ(m.weights.tp_encoders.size(), size_t(s.tp_blocks));
    ASSERT_EQ(m.weights.dec_blocks.size(), 2u);
    for (const DecBlock& b : m.weights.dec_blocks) {
        // The feed-forward gate and up matrices sit in one joined tensor, which is why it has
        // twice n_ff rows.
        ASSERT_NE(b.gate_up, nullptr);
        EXPECT_EQ(b.gate_up->ne[0], s.lm.n_embd);
        EXPECT_EQ(b.gate_up->ne[1], 2 * s.lm.n_ff);
    }

    // The core refuses translation before the run; so does the family's run.
    nano_test::SessionPtr session = nano_test::session(l.model.get());
    transcribe_run_params p = nano_test::run_params();
    p.task = TRANSCRIBE_TASK_TRANSLATE;
    const std::vector<float> pcm = nano_test::tone(8000);
    EXPECT_EQ(transcribe_run(session.get(), pcm.data(), 8000, &p), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    EXPECT_EQ(run(session.get(), pcm.data(), 8000, &p), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
}

// A row is a label, an edit to the keys of an otherwise valid model, and the message expected for
// it.
void expect_refused(const std::vector<test_support::RefusedKeys>& rows) {
    test_support::expect_keys_refused<ModelFile>(rows, "funasr_nano_refused.gguf");
}

TEST(FunAsrNanoLoad, KeyReadersAndTheirMessages) {
    // A required key gives the same message whether it is absent or mistyped. An optional key may
    // be absent, as the defaults in the first test show, but not mistyped. Numbers are not
    // converted: a layer count stored as float 2.0 is refused, and so is a bool stored as u32 1.
    expect_refused({
        {"missing u32", [](GgufWriter& w) { w.remove(k_enc + "sanm_shift"); },
         "funasr_nano: required KV \"stt.funasr_nano.encoder.sanm_shift\" missing or wrong type"},
        {"u32 as float", [](GgufWriter& w) { w.set_f32(k_dec + "n_layers", 2.0f); },
         "funasr_nano: required KV \"stt.funasr_nano.decoder.n_layers\" missing or wrong type"},
        {"missing float", [](GgufWriter& w) { w.remove("stt.frontend.dither"); },
         "funasr_nano: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"missing string", [](GgufWriter& w) { w.remove(k_ad + "activation"); },
         "funasr_nano: required KV \"stt.funasr_nano.adaptor.activation\" missing or wrong type"},
        {"optional bool as u32", [](GgufWriter& w) { w.set_u32(k_ad + "use_low_frame_rate", 1); },
         "funasr_nano: optional KV \"stt.funasr_nano.adaptor.use_low_frame_rate\" has wrong type"},
        {"optional bool as string", [](GgufWriter& w) { w.set_string("stt.frontend.apply_cmvn", "no"); },
         "funasr_nano: optional KV \"stt.frontend.apply_cmvn\" has wrong type"},
    });
}

TEST(FunAsrNanoLoad, ChecksInOrderWithTheirMessages) {
    // The two %d are the values the rows change; the other numbers are those of the small fixture
    // shape and must follow it if it changes. The three escaped bytes are a dash in UTF-8.
    const std::string invalid = "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=2 d_model=16 d_input=16 "
                                "n_heads=2 d_ff=24 kernel=%d \xE2\x80\x94 kernel must be positive and odd)";
    // Fills in the pattern: encoder_invalid(3, 10) ends its list with kernel=10. One message
    // covers a bad block count and a bad kernel, so the values shown are what tells the two rows
    // apart.
    auto encoder_invalid = [&](int n_blocks, int kernel) {
        char text[512];
        // snprintf cuts the text at the buffer size instead of writing past it; the message is far
        // shorter than 512 bytes.
        std::snprintf(text, sizeof(text), invalid.c_str(), n_blocks, kernel);
        return std::string(text);
    };
    // H is computed at run time, so the row that uses it has to capture it. That row doubles
    // llm_dim to 2H and sets d_head to H / 2: with 4 heads the product is again 2H, so the
    // adaptor's head check passes and the later comparison with the decoder's hidden size is the
    // one that fails.
    const int H = test_support::small_funasr_nano_shape().lm.n_embd;
    const std::string h = std::to_string(H), h2 = std::to_string(2 * H);
    // The first failing check decides the message, so a row must leave the earlier checks
    // satisfied. Examples: 3 heads do not divide a width of 16, and an lfr_m of 3 gives 8 x 3 = 24
    // features where the encoder expects 16. A new check placed before an existing one can change
    // which message a row meets.
    expect_refused({
        {"one block", [](GgufWriter& w) { w.set_u32(k_enc + "n_blocks", 1); }, encoder_invalid(1, 5)},
        {"even kernel", [](GgufWriter& w) { w.set_u32(k_enc + "kernel_size", 10); }, encoder_invalid(3, 10)},
        {"heads", [](GgufWriter& w) { w.set_u32(k_enc + "n_heads", 3); },
         "funasr_nano: encoder d_model (16) not divisible by n_heads (3)"},
        {"d_input", [](GgufWriter& w) { w.set_u32("stt.frontend.lfr_m", 3); },
         "funasr_nano: encoder d_input (16) must equal num_mels (8) \xC3\x97 lfr_m (3) = 24"},
        {"attention", [](GgufWriter& w) { w.set_string(k_enc + "attention_type", "mha"); },
         "funasr_nano: unsupported encoder attention type \"mha\""},
        {"adaptor heads", [](GgufWriter& w) { w.set_u32(k_ad + "d_head", 8); },
         "funasr_nano: adaptor llm_dim (" + h + ") != n_heads (4) * d_head (8)"},
        {"adaptor activation", [](GgufWriter& w) { w.set_string(k_ad + "activation", "gelu"); },
         "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
        {"decoder zero", [](GgufWriter& w) { w.set_u32(k_dec + "head_dim", 0); },
         "funasr_nano: decoder hparams must be positive"},
        {"kv heads", [](GgufWriter& w) { w.set_u32(k_dec + "n_kv_heads", 3); },
         "funasr_nano: dec n_heads (4) not divisible by n_kv_heads (3)"},
        {"gelu decoder", [](GgufWriter& w) { w.set_string(k_dec + "activation", "gelu"); },
         "funasr_nano: unsupported decoder activation \"gelu\""},
        {"untied", [](GgufWriter& w) { w.set_bool(k_dec + "tie_word_embeddings", false); },
         "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as "
         "the lm_head)"},
        {"llm_dim", [H](GgufWriter& w) { w.set_u32(k_ad + "llm_dim", 2 * H), w.set_u32(k_ad + "d_head", H / 2); },
         "funasr_nano: adaptor.llm_dim (" + h2 + ") != decoder.hidden_size (" + h + ")"},
        {"frontend", [](GgufWriter& w) { w.set_string("stt.frontend.type", "mel"); },
         "funasr_nano: unsupported frontend type \"mel\""},
        {"window", [](GgufWriter& w) { w.set_string("stt.frontend.window", "hann"); },
         "funasr_nano: unsupported frontend window \"hann\""},
        {"cmvn", [](GgufWriter& w) { w.set_string("stt.frontend.normalize", "cmvn"); },
         "funasr_nano: unsupported frontend normalize \"cmvn\" (only \"none\" is implemented; CMVN was dropped at "
         "convert)"},
        {"fbank", [](GgufWriter& w) { w.set_string("stt.frontend.fbank_style", "librosa"); },
         "funasr_nano: unsupported fbank_style \"librosa\""},
        // The encoder output feeds the adaptor as it is.
        {"encoder_dim", [](GgufWriter& w) { w.set_u32(k_ad + "encoder_dim", 32); },
         "funasr_nano: adaptor.encoder_dim (32) != encoder.d_model (16)"},
        // No CMVN statistics are loaded.
        {"apply_cmvn", [](GgufWriter& w) { w.set_bool("stt.frontend.apply_cmvn", true); },
         "funasr_nano: stt.frontend.apply_cmvn=true is not supported (the model file holds no CMVN statistics)"},
        {"vocab", [](GgufWriter& w) { w.set_u32(k_dec + "vocab_size", 1000); },
         "funasr_nano: tokenizer vocab (" + std::to_string(test_support::small_funasr_nano_shape().vocab.size()) +
             ") != decoder vocab_size (1000)"},
        {"no eos", [](GgufWriter& w) { w.remove("tokenizer.ggml.eos_token_id"); },
         "funasr_nano: GGUF tokenizer has no eos_token_id"},
    });
}

TEST(FunAsrNanoLoad, AcceptedShapesAndValues) {
    // The edit takes the whole ModelFile, so a case can change the shape as well as the keys,
    // which the refusal rows above cannot.
    struct Case {
        const char* what;
        std::function<void(ModelFile&)> edit;
    };
    // The cases that set keys nest two lambdas: the outer one runs now and stores the inner one,
    // which runs when the file is written. Two blocks is the smallest encoder, since one is
    // refused above; zero TP and adaptor blocks must load as empty vectors.
    const Case cases[] = {
        {"swish", [](ModelFile& f) { f.keys = [](GgufWriter& w) { w.set_string(k_dec + "activation", "swish"); }; }},
        {"two blocks, no TP and no adaptor blocks",
         [](ModelFile& f) { f.shape.n_blocks = 2, f.shape.tp_blocks = 0, f.shape.adaptor_blocks = 0; }},
        {"F16 FSMN", [](ModelFile& f) { f.shape.fsmn_type = GGML_TYPE_F16; }},
        {"F16 matrices", [](ModelFile& f) { f.shape.matrix_type = GGML_TYPE_F16; }},
        {"named variant", [](ModelFile& f) { f.keys = [](GgufWriter& w) { w.set_string("stt.variant", "nano-x"); }; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelFile file;
        // Has to come before load, which writes the file from the shape and edits as they stand at
        // that moment.
        c.edit(file);
        const Loaded l = file.load("funasr_nano_accepted.gguf");
        // The first logged error is printed on failure. The empty test is needed because front()
        // on an empty vector is undefined.
        ASSERT_EQ(l.status, TRANSCRIBE_OK) << (l.errors.empty() ? "" : l.errors.front());
        EXPECT_EQ(l.nano().weights.encoders.size(), size_t(file.shape.n_blocks - 1));
        EXPECT_EQ(l.nano().weights.tp_encoders.size(), size_t(file.shape.tp_blocks));
        EXPECT_EQ(l.nano().weights.adaptor_blocks.size(), size_t(file.shape.adaptor_blocks));
    }
}

TEST(FunAsrNanoLoad, TensorTableAndTheTokenEmbedding) {
    struct Case {
        const char* what;
        std::function<void(ModelFile&)> edit;
        std::string message;
    };
    const int64_t H = test_support::small_funasr_nano_shape().lm.n_embd;
    const int64_t V = test_support::small_funasr_nano_shape().vocab.size();
    // Builds an edit that drops the shape's own embedding and writes one of another size under the
    // same name. The sizes are captured by value because the returned lambda outlives this call.
    auto embedding = [](int64_t ne0, int64_t ne1) {
        return [ne0, ne1](ModelFile& f) {
            f.drop = {"dec.token_embd.weight"};
            f.keys = [ne0, ne1](GgufWriter& w) {
                w.add_tensor_random("dec.token_embd.weight", GGML_TYPE_F32, {ne0, ne1}, 3);
            };
        };
    };
    // The two embedding rows are wrong in one dimension at a time, H + 16 wide or V + 1 long, so
    // the message must name exactly that dimension and both its sizes.
    const Case cases[] = {
        {"F16 bias", [](ModelFile& f) { f.shape.bias_type = GGML_TYPE_F16; },
         "funasr_nano: tensor \"enc.encoders0.0.norm_attn.bias\" type mismatch: expected one of {f32}, got f16"},
        {"missing TP norm", [](ModelFile& f) { f.drop = {"enc.tp_norm.bias"}; },
         "funasr_nano: missing tensor \"enc.tp_norm.bias\""},
        {"missing adaptor block tensor", [](ModelFile& f) { f.drop = {"adaptor.blocks.0.attn.v.bias"}; },
         "funasr_nano: missing tensor \"adaptor.blocks.0.attn.v.bias\""},
        {"gate Q8_0, up Q4_K",
         [](ModelFile& f) {
             f.shape.lm.n_embd = f.shape.lm.n_ff = 256;  // rows of whole K-quant blocks
             // The gate and up matrices are joined into one tensor on loading, and a tensor has a
             // single type, so two different types cannot be combined.
             f.shape.gate_type = GGML_TYPE_Q8_0;
             f.shape.up_type = GGML_TYPE_Q4_K;
         },
         "funasr_nano: ffn gate/up dtype mismatch at layer 0"},
        {"no embedding", [](ModelFile& f) { f.drop = {"dec.token_embd.weight"}; },
         "funasr_nano: missing tensor \"dec.token_embd.weight\""},
        {"embedding width", embedding(H + 16, V),
         "funasr_nano: dec.token_embd.weight ne[0]=" + std::to_string(H + 16) + ", expected " + std::to_string(H)},
        {"embedding rows", embedding(H, V + 1),
         "funasr_nano: dec.token_embd.weight ne[1]=" + std::to_string(V + 1) + ", expected " + std::to_string(V)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelFile file;
        c.edit(file);
        const Loaded l = file.load("funasr_nano_tensors.gguf");
        EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
        // The status is the same for all these rows, so the message is what proves which check
        // refused the file.
        EXPECT_TRUE(l.logged(c.message)) << (l.errors.empty() ? "(no error)" : l.errors.front());
    }
}

TEST(FunAsrNanoLoad, EveryChatPieceMustExist) {
    ModelFile file;
    // The id is read before the piece is overwritten, as the lookup by text would no longer find
    // it.
    const int32_t newline = file.shape.vocab.id("\xC4\x8A");
    // Doubling the piece in place keeps the vocabulary size unchanged. The size check against the
    // decoder still passes, and the load gets as far as looking up the chat pieces.
    file.shape.vocab.tokens[size_t(newline)] = "\xC4\x8A\xC4\x8A";
    const Loaded l = file.load("funasr_nano_no_newline.gguf");
    EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(l.logged("funasr_nano: chat-template piece \"\xC4\x8A\" not in tokenizer"));
}

TEST(FunAsrNanoLoad, LongestAudio) {
    struct Case {
        int32_t positions;
        bool low_frame_rate;
        int32_t lfr_n;
        int64_t expected_ms;
    };
    // 305 positions leave 1 beyond the 304 held back: 8 rows x 6 x 160 = 7680 samples, or 480 ms.
    // 40960 leave 40656, giving 480 ms each with the low frame rate and 60 ms without. At or below
    // 304 positions, or with an lfr_n of 0, the answer is 0 and not a negative length.
    const Case cases[] = {
        {304, true, 6, 0},          {305, true, 6, 480},  {40960, true, 6, 19514880},
        {40960, false, 6, 2439360}, {40960, true, 0, 0},  {0, true, 6, 0},
    };
    for (const Case& c : cases) {
        // The limit is a function of these few hyperparameters, so it is tested without a model
        // file.
        FunAsrNanoHParams h;
        h.dec_max_position_embeddings = c.positions;
        h.adaptor_use_low_frame_rate = c.low_frame_rate;
        h.lfr_n = c.lfr_n;
        h.hop_length = 160;
        h.sample_rate = 16000;
        EXPECT_EQ(funasr_nano_max_audio_ms(h), c.expected_ms) << c.positions << " " << c.low_frame_rate;
    }
}

TEST(FunAsrNanoLoad, SessionsAndTheirCaches) {
    const Loaded l = ModelFile{}.load("funasr_nano_sessions.gguf");
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    struct Case {
        int32_t precision;
        ggml_type cache;
    };
    // AUTO must choose the same F16 cache as asking for it by name.
    for (const Case c : {Case{TRANSCRIBE_PRECISION_AUTO, GGML_TYPE_F16}, Case{TRANSCRIBE_PRECISION_F32, GGML_TYPE_F32},
                         Case{TRANSCRIBE_PRECISION_F16, GGML_TYPE_F16}}) {
        nano_test::SessionPtr s = nano_test::session(l.model.get(), 1000, c.precision);
        const auto& nano = *static_cast<const FunAsrNanoSession*>(s.get());
        ASSERT_NE(nano.kv.k, nullptr);
        EXPECT_EQ(nano.kv.k->type, c.cache);
        // The cache holds more positions than the 1000 asked for, while the session's own limit
        // stays at 1000. Code that bounds the input must not take the cache size for the session
        // limit.
        EXPECT_EQ(nano.kv.n_ctx, 2048);
        EXPECT_EQ(nano.n_ctx, 1000);
        EXPECT_TRUE(nano.dec_use_flash);
    }
    // A model of another family is refused without a session.
    transcribe_model other;
    // The object is a plain transcribe_model, so the family has to be told from arch before the
    // model is cast to the funasr_nano type.
    other.arch = &transcribe::qwen3_asr::arch;
    // Starts null so that the last check shows a refused call leaves the caller nothing to free.
    transcribe_session* made = nullptr;
    EXPECT_EQ(init_context(&other, nullptr, &made), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(made, nullptr);
}

}  // namespace
