// The qwen3_asr key contract, its checks in order, the tensor table, the
// chat pieces, the audio limit, the front-end tensors and sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/weights.h"
#include "engine/qwen3_asr/fixture.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "support/repack_placement.h"
#include "support/scoped_env.h"

namespace {

using namespace transcribe::qwen3_asr;
using qwen3_test::Loaded;
using qwen3_test::ModelFile;
using test_support::GgufWriter;
using test_support::LogCapture;

// Both prefixes are namespace-scope constants, so the capture-free lambdas in the tables below can
// append a short name to reach a full key: k_enc + "n_window" is "stt.qwen3_asr.encoder.n_window".
const std::string k_enc = "stt.qwen3_asr.encoder.", k_dec = "stt.qwen3_asr.decoder.";

TEST(Qwen3AsrLoad, ValidModelAndItsCapabilities) {
    ModelFile file;
    file.keys = [](GgufWriter& w) { w.set_bool("stt.capability.translate", true); };
    const Loaded l = file.load();
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const QwenAsrModel& m = l.qwen();
    EXPECT_EQ(m.variant, "qwen3-asr");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_FALSE(m.caps.translate);  // the file's capability key does not make it translate
    EXPECT_FALSE(m.caps.lang_detect);
    EXPECT_FALSE(m.caps.streaming);
    EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    // The mask keeps bit 0x8 alone, so other feature bits may change without failing this line.
    EXPECT_EQ(m.caps.features & 0x8u, 0x8u);
    // The first 304 of the 4096 positions leave no room for audio, and each later one is worth 160
    // * 8000 / 16000 = 80 ms, so the limit is 3792 * 80 = 303360 ms. The int64_t cast matters: the
    // product before the division is about 4.85e9, beyond 32 bits.
    EXPECT_EQ(m.caps.max_audio_ms, int64_t(160) * (4096 - 304) * 8000 / 16000);
    const test_support::Qwen3AsrShape& s = file.shape;
    EXPECT_EQ(m.chat.im_start_id, s.vocab.id("<|im_start|>"));
    EXPECT_EQ(m.chat.im_end_id, s.vocab.id("<|im_end|>"));
    EXPECT_EQ(m.chat.newline_id, s.vocab.id("\xC4\x8A"));
    EXPECT_EQ(m.chat.assistant_id, s.vocab.id("assistant"));
    // The end id and the chat piece must agree: this is the same vocabulary entry that im_end_id
    // was checked against above.
    EXPECT_EQ(m.hparams.eos_token_id, s.vocab.id("<|im_end|>"));
    EXPECT_EQ(m.hparams.n_tokenizer_pieces, s.vocab.size());
    EXPECT_EQ(m.hparams.pad_mode, "reflect");
    EXPECT_EQ(m.hparams.mel_norm, "slaney");
    EXPECT_TRUE(m.hparams.center);
    EXPECT_EQ(m.hparams.chunk_length, 0);
    EXPECT_FALSE(m.chat_template.empty());
    ASSERT_NE(m.mel, nullptr);
    // There are 16 bands of 201 values, the same dimensions as the {201, 16} filter-bank tensor a
    // later test stores in the file.
    EXPECT_EQ(m.mel->mel_filters().size(), size_t(16) * 201);  // built without a stored bank
    // The count is asserted fatally because a loop over an empty vector would check nothing and
    // still pass.
    ASSERT_EQ(m.weights.dec_blocks.size(), 2u);
    for (const QwenAsrDecBlock& b : m.weights.dec_blocks) {
        ASSERT_NE(b.gate_up, nullptr);
        EXPECT_EQ(b.gate_up->ne[0], s.lm.n_embd);
        // gate_up is one tensor with the gate and up matrices stacked along ne[1], so it keeps the
        // input width n_embd and has twice n_ff rows. A single tensor has a single type, which is
        // why the next line compares it with the gate's own type.
        EXPECT_EQ(b.gate_up->ne[1], 2 * s.lm.n_ff);
        EXPECT_EQ(b.gate_up->type, b.gate->type);
    }

    // The core refuses translation before the run.
    qwen3_test::SessionPtr session = qwen3_test::session(l.model.get());
    // The helper supplies usable parameters and only the task is changed, so the refusal below can
    // be put down to the task and not to the audio or another field.
    transcribe_run_params p = qwen3_test::run_params();
    p.task = TRANSCRIBE_TASK_TRANSLATE;
    const std::vector<float> pcm = qwen3_test::tone(8000);
    EXPECT_EQ(transcribe_run(session.get(), pcm.data(), 8000, &p), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    // So does the family's run when it is reached directly.
    EXPECT_EQ(transcribe::qwen3_asr::run(session.get(), pcm.data(), 8000, &p), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
}

// Keys read one at a time: each row's file fails with the row's message.
TEST(Qwen3AsrLoad, KeyRowsAndTheirMessages) {
    // A required key gives the same message whether it is absent or of another type, while an
    // optional key is refused only for its type. The later rows have well-typed values that the
    // decoder graph or another part of the file contradicts, such as 20 front-end bands against
    // the encoder's 16, or a vocab_size of 46 against 47 tokenizer pieces. The messages are
    // compared as text, so rewording one in the loader means changing its row here.
    test_support::expect_keys_refused<ModelFile>({
        {"missing u32", [](GgufWriter& w) { w.remove(k_enc + "n_window"); },
         "qwen3_asr: required KV \"stt.qwen3_asr.encoder.n_window\" missing or wrong type"},
        {"u32 as float", [](GgufWriter& w) { w.set_f32(k_dec + "n_layers", 2.0f); },
         "qwen3_asr: required KV \"stt.qwen3_asr.decoder.n_layers\" missing or wrong type"},
        {"missing f32", [](GgufWriter& w) { w.remove(k_dec + "rope_theta"); },
         "qwen3_asr: required KV \"stt.qwen3_asr.decoder.rope_theta\" missing or wrong type"},
        {"missing string", [](GgufWriter& w) { w.remove("stt.frontend.normalize"); },
         "qwen3_asr: required KV \"stt.frontend.normalize\" missing or wrong type"},
        {"read-only key still required", [](GgufWriter& w) { w.remove(k_enc + "conv_chunksize"); },
         "qwen3_asr: required KV \"stt.qwen3_asr.encoder.conv_chunksize\" missing or wrong type"},
        {"optional bool of another type", [](GgufWriter& w) { w.set_u32(k_dec + "tie_word_embeddings", 1); },
         "qwen3_asr: optional KV \"stt.qwen3_asr.decoder.tie_word_embeddings\" has wrong type"},
        {"optional string of another type", [](GgufWriter& w) { w.set_u32("stt.frontend.pad_mode", 1); },
         "qwen3_asr: optional KV \"stt.frontend.pad_mode\" has wrong type"},
        {"optional integer of another type", [](GgufWriter& w) { w.set_string("stt.frontend.n_samples", "x"); },
         "qwen3_asr: \"stt.frontend.n_samples\" has wrong type"},
        {"interleaved false", [](GgufWriter& w) { w.set_bool(k_dec + "rope_mrope_interleaved", false); },
         "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
         "MRoPE layout"},
        {"untied head", [](GgufWriter& w) { w.set_bool(k_dec + "tie_word_embeddings", false); },
         "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)"},
        {"front end bands differ from the encoder's", [](GgufWriter& w) { w.set_u32("stt.frontend.num_mels", 20); },
         "qwen3_asr: stt.frontend.num_mels (20) != encoder num_mel_bins (16)"},
        {"vocabulary one short", [](GgufWriter& w) { w.set_u32(k_dec + "vocab_size", 46); },
         "qwen3_asr: tokenizer vocab (47) != decoder vocab_size (46)"},
    }, "qwen3_asr.gguf");
}

// The counterpart of the optional-key rows above: leaving these keys out is accepted, whereas a
// wrong type or an explicit false is not.
TEST(Qwen3AsrLoad, AbsentDefaultedKeysLoad) {
    ModelFile file;
    file.keys = [](GgufWriter& w) {
        w.remove(k_dec + "rope_mrope_interleaved");
        w.remove(k_dec + "tie_word_embeddings");
        w.remove("tokenizer.chat_template");
        // This key is set and not removed, to show that the optional value is carried into the
        // hyperparameters when it is present.
        w.set_u32("stt.frontend.nb_max_frames", 3000);
    };
    const Loaded l = file.load();
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    // Absence has to mean true for both flags, since the loader refuses an explicit false. A
    // default of false would turn away files that leave the keys out.
    EXPECT_TRUE(l.qwen().hparams.dec_rope_mrope_interleaved);
    EXPECT_TRUE(l.qwen().hparams.dec_tie_word_embeddings);
    EXPECT_EQ(l.qwen().hparams.nb_max_frames, 3000);
    // A missing chat template is no error and leaves an empty string.
    EXPECT_TRUE(l.qwen().chat_template.empty());
}

// The eleven checks, each met by the first failure, on the keys alone.
TEST(Qwen3AsrLoad, ChecksInOrder) {
    // The edit is a std::function because each row holds a different lambda, and a plain vector
    // needs one common type for them.
    struct Row {
        const char* what;
        std::function<void(GgufWriter&)> edit;
        std::string message;  // empty: passes
    };
    // The rows follow the order in which the checks run. Most edits break one rule and leave the
    // others intact: 3 encoder heads are positive but do not divide a width of 16, and 3 key/value
    // heads are positive but do not divide 4 heads. When a check is added or moved in the reader,
    // put its row in the same place here.
    const std::vector<Row> rows = {
        {"encoder width zero", [](GgufWriter& w) { w.set_u32(k_enc + "ffn_dim", 0); },
         "qwen3_asr: encoder hparams must be positive"},
        {"encoder heads do not divide", [](GgufWriter& w) { w.set_u32(k_enc + "n_heads", 3); },
         "qwen3_asr: encoder d_model (16) not divisible by n_heads (3)"},
        {"decoder size zero", [](GgufWriter& w) { w.set_u32(k_dec + "n_kv_heads", 0); },
         "qwen3_asr: decoder hparams must be positive"},
        {"kv heads do not divide", [](GgufWriter& w) { w.set_u32(k_dec + "n_kv_heads", 3); },
         "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
        {"gelu decoder", [](GgufWriter& w) { w.set_string(k_dec + "hidden_act", "gelu"); },
         "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"swish decoder", [](GgufWriter& w) { w.set_string(k_dec + "hidden_act", "swish"); }, ""},
        {"relu encoder", [](GgufWriter& w) { w.set_string(k_enc + "activation", "relu"); },
         "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
        {"fbank front end", [](GgufWriter& w) { w.set_string("stt.frontend.type", "fbank"); },
         "qwen3_asr: unsupported frontend type \"fbank\""},
        {"head 128 with 24 20 20",
         [](GgufWriter& w) {
             // The three sections must add up to half the head size: 24 + 20 + 20 = 64 = 128 / 2.
             // All four keys change together, because a new head size with the old sections would
             // break the sum.
             w.set_u32(k_dec + "head_dim", 128);
             w.set_u32(k_dec + "rope_mrope_section_t", 24);
             w.set_u32(k_dec + "rope_mrope_section_h", 20);
             w.set_u32(k_dec + "rope_mrope_section_w", 20);
         },
         ""},
        {"head 128 with 24 20 21",
         [](GgufWriter& w) {
             w.set_u32(k_dec + "head_dim", 128);
             w.set_u32(k_dec + "rope_mrope_section_t", 24);
             w.set_u32(k_dec + "rope_mrope_section_h", 20);
             // One more than in the passing row gives 65 against 64, so the check is shown to want
             // equality and not just a close fit.
             w.set_u32(k_dec + "rope_mrope_section_w", 21);
         },
         "qwen3_asr: mrope_section t+h+w (65) != head_dim/2 (64); single-modality RoPE reduction no longer valid"},
        {"audio width differs", [](GgufWriter& w) { w.set_u32(k_enc + "output_dim", 32); },
         "qwen3_asr: enc_output_dim (32) != dec_hidden (48); audio injection requires matching dims"},
        // Two faults: the earlier check speaks.
        {"two faults",
         [](GgufWriter& w) {
             // An encoder output of 32 would also fail against the decoder width of 48, but that
             // comparison runs after the activation check, so only the activation message is
             // expected.
             w.set_string(k_enc + "activation", "relu");
             w.set_u32(k_enc + "output_dim", 32);
         },
         "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets a new writer with the full set of small-model keys, so one row's edit
        // cannot leak into the next.
        GgufWriter w;
        test_support::add_qwen3_asr_keys(w, test_support::small_qwen3_asr_shape());
        row.edit(w);
        QwenAsrHParams h;
        // The capture starts after the keys are written and just before the read, so what it holds
        // comes from the reader.
        LogCapture log;
        // The reader is called on the in-memory key set, with no tensors and no file, which keeps
        // tensor checks from hiding a key failure.
        const transcribe_status status = read_qwen3_asr_hparams(w.gguf(), h);
        if (row.message.empty()) {
            EXPECT_EQ(status, TRANSCRIBE_OK);
            // An accepted set must also be read silently: a stray message on the swish row or the
            // 24 20 20 row fails here even though the status is OK.
            EXPECT_TRUE(log.empty());
        } else {
            EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD);
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, row.message)) << row.message;
        }
    }
    QwenAsrHParams h;
    // A null key set is the caller's mistake and gets its own status, distinct from the load error
    // used for bad contents.
    EXPECT_EQ(read_qwen3_asr_hparams(nullptr, h), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(Qwen3AsrLoad, ChatPiecesResolveInOrder) {
    // Without "<|im_end|>" and "assistant" the earlier piece is named.
    ModelFile file;
    // The loop variable has to be a reference, since a copy would leave the vocabulary as it was.
    // Renaming the pieces instead of erasing them keeps the piece count, so the comparison with
    // vocab_size still holds and the load gets as far as the chat pieces.
    for (std::string& t : file.shape.vocab.tokens) {
        if (t == "<|im_end|>" || t == "assistant") t += "_gone";
    }
    // The end id is moved to a piece that keeps its spelling, so the failure under test comes from
    // the chat-piece lookup and not from the end id.
    file.shape.vocab.eos_id = file.shape.vocab.id("<|endoftext|>");
    const Loaded l = file.load();
    EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(l.logged("qwen3_asr: chat-template piece \"<|im_end|>\" not in tokenizer"));
    // Exactly one error shows that the lookup stops at the first missing piece. If it went on,
    // "assistant" would be reported as well.
    EXPECT_EQ(l.errors.size(), 1u);
}

TEST(Qwen3AsrLoad, EndIdIsRequired) {
    ModelFile file;
    // With -1 in the shape, the load reports that the tokenizer has no end id at all, instead of
    // treating -1 as an id.
    file.shape.vocab.eos_id = -1;
    const Loaded l = file.load();
    EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(l.logged("qwen3_asr: GGUF tokenizer has no eos_token_id"));
}

// Tensors that are absent, or that have the wrong type or shape, must fail the load with a message
// naming the tensor. To replace a tensor, a row drops the fixture's own and adds another under the
// same name; an empty add leaves it missing.
TEST(Qwen3AsrLoad, TensorRows) {
    const auto& s0 = test_support::small_qwen3_asr_shape();
    // For the small shape H is 48 and V is 47. The embedding rows use H + 1 = 49 and V - 1 = 46,
    // and those numbers are written out in the expected messages, so changing the small shape
    // means changing the messages too.
    const int64_t H = s0.lm.n_embd, V = s0.vocab.size();
    struct Row {
        const char* what;
        std::vector<std::string> drop;
        std::function<void(GgufWriter&)> add;
        std::string message;
    };
    // The 8 expected for conv_out is channels times the bands left after the stem: three halvings
    // take 16 bands to 8, 4 and 2, and 4 channels of 2 bands make 8. The replacement's 12 would
    // fit 3 remaining bands. The window row drops nothing, because that tensor is optional and is
    // checked only when a file carries it.
    const std::vector<Row> rows = {
        {"missing block tensor", {"enc.blocks.1.attn.v.bias"}, {},
         "qwen3_asr: missing tensor \"enc.blocks.1.attn.v.bias\""},
        {"norm in F16",
         {"dec.output_norm.weight"},
         [H](GgufWriter& w) { w.add_tensor_random("dec.output_norm.weight", GGML_TYPE_F16, {H}, 1); },
         "qwen3_asr: tensor \"dec.output_norm.weight\" type mismatch: expected one of {f32}, got f16"},
        {"conv_out for other bands",
         {"enc.conv_out.weight"},
         [](GgufWriter& w) { w.add_tensor_random("enc.conv_out.weight", GGML_TYPE_F32, {12, 16}, 1); },
         "qwen3_asr: tensor \"enc.conv_out.weight\" shape mismatch: expected ne[0]=8, got 12"},
        {"embedding width",
         {"dec.token_embd.weight"},
         [H, V](GgufWriter& w) { w.add_tensor_random("dec.token_embd.weight", GGML_TYPE_F32, {H + 1, V}, 1); },
         "qwen3_asr: dec.token_embd.weight ne[0]=49, expected 48"},
        {"embedding rows",
         {"dec.token_embd.weight"},
         [H, V](GgufWriter& w) { w.add_tensor_random("dec.token_embd.weight", GGML_TYPE_F32, {H, V - 1}, 1); },
         "qwen3_asr: dec.token_embd.weight ne[1]=46, expected 47"},
        {"no embedding", {"dec.token_embd.weight"}, {}, "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
        {"window of win_length - 1",
         {},
         [](GgufWriter& w) { w.add_tensor("frontend.window", GGML_TYPE_F32, {399}, test_support::hann_window(399)); },
         "qwen3_asr: tensor \"frontend.window\" has 399 elements, expected 400"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ModelFile file;
        file.drop = row.drop;
        // The hook that edits keys receives the whole writer, so it can add tensors as well.
        file.keys = row.add;
        const Loaded l = file.load();
        EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
        // The first error is printed only when there is one, since calling front() on an empty
        // vector is undefined.
        EXPECT_TRUE(l.logged(row.message)) << (l.errors.empty() ? "no error" : l.errors.front());
    }
}

TEST(Qwen3AsrLoad, StoredFrontEndTablesAreUsed) {
    ModelFile file;
    file.keys = [](GgufWriter& w) {
        w.add_tensor("frontend.window", GGML_TYPE_F32, {400}, test_support::hann_window(400));
        // Values that repeat every seven entries form no real filter shape, so they can be
        // recognised later as the stored ones and not computed ones.
        w.add_tensor_fill("frontend.mel_filterbank", GGML_TYPE_F32, {201, 16}, [](int64_t i) { return i % 7 * 0.01f; });
    };
    const Loaded l = file.load();
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    // Entry 8 of the fill is 8 % 7 = 1, times 0.01, so reading 0.01 at index 8 shows that the
    // stored bank is used in its stored order.
    EXPECT_FLOAT_EQ(l.qwen().mel->mel_filters()[8], 0.01f);
}

TEST(Qwen3AsrLoad, GateAndUpMustShareTheirType) {
    ModelFile file;
    // The width is raised to 256 because ggml's K-quant types pack rows in blocks of 256 values,
    // so the small model's 48 could not be stored as Q4_K.
    file.shape.lm.n_embd = 256;
    file.shape.lm.n_ff = 256;
    file.shape.gate_type = GGML_TYPE_Q8_0;
    file.shape.up_type = GGML_TYPE_Q4_K;
    const Loaded l = file.load();
    EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
    // The numbers in the message are ggml type ids, gate first: 8 is Q8_0 and 12 is Q4_K. The two
    // must match because both matrices are packed into one tensor.
    EXPECT_TRUE(l.logged("qwen3_asr: ffn gate/up dtype mismatch at layer 0 (8 vs 12)"));

    // Only the up type changes between the two loads, so the mismatch alone explains the first
    // failure.
    file.shape.up_type = GGML_TYPE_Q8_0;
    const Loaded q8 = file.load();
    ASSERT_EQ(q8.status, TRANSCRIBE_OK);
    // The packed tensor keeps the quantised type instead of being expanded to float, and the
    // second block is checked to show that packing reaches past the first.
    EXPECT_EQ(q8.qwen().weights.dec_blocks[1].gate_up->type, GGML_TYPE_Q8_0);
}

// The packed gate/up weights sit in the CPU back end's repacked buffer type
// where it runs their products, in the plain one with repacking off, and so
// do the attention and down weights and the head tied to the token
// embedding (where its rows are looked up there too); the separate gate and
// up stay readable either way.
TEST(Qwen3AsrLoad, DecoderProductWeightsGoWhereTheirProductsRun) {
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        // The switch must be set before the load, because buffers are chosen while loading. The
        // call returns the previous setting, which is kept so it can be put back.
        const bool saved = transcribe::load_common::set_weight_repack(enabled);
        ModelFile file;
        const Loaded l = file.load();
        // The setting is restored right after the load and before the fatal assertion: a failed
        // ASSERT returns from the test, and a later restore would then be skipped, leaving the
        // changed setting to other tests.
        transcribe::load_common::set_weight_repack(saved);
        ASSERT_EQ(l.status, TRANSCRIBE_OK);
        const QwenAsrModel& m = l.qwen();
        ggml_backend_buffer_type_t repack = transcribe::load_common::cpu_repack_buffer_type(m.plan.primary);
        for (const QwenAsrDecBlock& b : m.weights.dec_blocks) {
            // The expected type comes from a helper that is given the back end, the tensor and the
            // switch, so the test does not name one buffer type and can hold on machines whose CPU
            // back ends differ.
            EXPECT_EQ(ggml_backend_buffer_get_type(b.gate_up->buffer),
                      test_support::placed_buffer_type(m.plan.primary, b.gate_up, false, enabled));
            EXPECT_TRUE(ggml_backend_buffer_is_host(b.gate->buffer));
            // The separate gate must stay out of the repacked buffer even with repacking on,
            // because that layout no longer holds the plain rows that reading the tensor relies
            // on.
            EXPECT_NE(ggml_backend_buffer_get_type(b.gate->buffer), repack);
            // the attention and down weights too, where their products run
            for (ggml_tensor* w : {b.q, b.k, b.v, b.o, b.down}) {
                EXPECT_EQ(ggml_backend_buffer_get_type(w->buffer),
                          test_support::placed_buffer_type(m.plan.primary, w, false, enabled))
                    << w->name;
            }
        }
        // The embedding passes true where the other weights pass false: it is multiplied as the
        // output head and also has its rows looked up, so its buffer has to suit both uses.
        EXPECT_EQ(ggml_backend_buffer_get_type(m.weights.token_embd->buffer),
                  test_support::placed_buffer_type(m.plan.primary, m.weights.token_embd, true, enabled));
    }
}

TEST(Qwen3AsrLoad, MaxAudioRows) {
    struct Row {
        int32_t positions, hop, rate;
        int64_t ms;
    };
    // At 160 samples per hop and 16000 Hz, each position past 304 adds 80 ms: 304 gives 0, 305
    // gives 80, and 65536 gives 65232 * 80 = 5218560. A hop or a rate of zero gives 0, so a bad
    // rate never becomes a division by zero.
    for (const Row& r : {Row{304, 160, 16000, 0}, Row{305, 160, 16000, 80}, Row{65536, 160, 16000, 5218560},
                         Row{1000, 0, 16000, 0}, Row{1000, 160, 0, 0}}) {
        QwenAsrHParams h;
        h.dec_max_position_embeddings = r.positions;
        h.hop_length = r.hop;
        h.sample_rate = r.rate;
        EXPECT_EQ(max_audio_ms(h), r.ms) << r.positions;
    }
}

// The session honours only the fields that the caller's struct_size covers. With size 16 the
// requested n_ctx is ignored and stays 0, while with size 24 it is read as 700. Precision 1
// selects an F32 cache, and 0 and 2 give F16.
TEST(Qwen3AsrLoad, SessionsSizeTheirCache) {
    const Loaded l = ModelFile{}.load();
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    struct Row {
        uint64_t struct_size;
        int32_t precision;
        int32_t n_ctx;
        ggml_type kv;
    };
    for (const Row& r : {Row{16, 0, 0, GGML_TYPE_F16}, Row{24, 1, 700, GGML_TYPE_F32}, Row{24, 2, 700, GGML_TYPE_F16}}) {
        transcribe_session_params p{};
        p.struct_size = r.struct_size;
        p.precision = r.precision;
        // The value is 700 in every row, even the one expecting 0, so that row proves the field
        // was skipped and not merely left at zero.
        p.n_ctx = 700;
        transcribe_session* raw = nullptr;
        ASSERT_EQ(transcribe::qwen3_asr::init_context(l.model.get(), &p, &raw), TRANSCRIBE_OK);
        // The raw pointer gets its owner before any expectation runs, so the session is released
        // however the checks turn out.
        qwen3_test::SessionPtr s(raw);
        const auto& q = *static_cast<const QwenAsrSession*>(raw);
        EXPECT_EQ(q.n_ctx, r.n_ctx);
        // The cache holds 2048 positions whether or not 700 was requested: the caller's n_ctx is
        // recorded on the session but does not size the cache here.
        EXPECT_EQ(q.kv.n_ctx, 2048);
        EXPECT_EQ(q.kv.k->type, r.kv);
        EXPECT_FALSE(q.enc_use_flash);
        EXPECT_TRUE(q.dec_use_flash);
    }
    {
        // The variable is set before the session is created, because the flag is decided then and
        // stored on the session. The scope ends the override before the next case.
        test_support::ScopedEnv force("TRANSCRIBE_FORCE_FLASH", "1");
        qwen3_test::SessionPtr s = qwen3_test::session(l.model.get());
        EXPECT_TRUE(static_cast<const QwenAsrSession*>(s.get())->enc_use_flash);
    }
    {
        test_support::ScopedEnv off("TRANSCRIBE_NO_FLASH", "1");
        qwen3_test::SessionPtr s = qwen3_test::session(l.model.get());
        // Each variable is checked on the flag whose default it reverses: the encoder starts
        // without flash attention and the decoder with it.
        EXPECT_FALSE(static_cast<const QwenAsrSession*>(s.get())->dec_use_flash);
    }
    // A model of another family is refused.
    transcribe_model other;
    transcribe_session* raw = nullptr;
    EXPECT_EQ(transcribe::qwen3_asr::init_context(&other, nullptr, &raw), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
