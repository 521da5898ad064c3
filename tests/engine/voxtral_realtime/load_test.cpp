// The voxtral_realtime key contract and its checks, the tensor table, the
// token ids, the front-end tensors, capabilities and sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/voxtral_realtime/fixture.h"

namespace {

using namespace transcribe::voxtral_realtime;
using test_support::GgufWriter;
using vxr_test::Loaded;
using vxr_test::ModelFile;

// Prefixes of the encoder and decoder keys. As globals they can be used in the lambdas below
// without being captured.
const std::string k_enc = "stt.voxtral_realtime.encoder.", k_dec = "stt.voxtral_realtime.decoder.";

TEST(VoxtralRealtimeLoad, ValidModelItsIdsAndCapabilities) {
    // Checks what a complete file turns into: ids, capabilities, packed tensors, cache types, and
    // the refusal of translation at both levels.
    ModelFile file;
    // No file makes this family translate.
    file.keys = [](GgufWriter& w) { w.set_bool("stt.capability.translate", true); };
    const Loaded l = file.load();
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const Model& m = l.vx();
    EXPECT_EQ(m.variant, "voxtral-mini-4b-realtime-2602");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    // The file claims the capability through the edit above, and the loader must not take it over.
    EXPECT_FALSE(m.caps.translate);
    EXPECT_TRUE(m.caps.streaming);
    EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(m.caps.features & 0x8u, 0x8u);
    EXPECT_EQ(m.caps.max_audio_ms, 0);
    EXPECT_EQ(m.bos_id, file.shape.bos_id());
    EXPECT_EQ(m.eos_id, file.shape.eos_id());
    EXPECT_EQ(m.stream_pad_id, file.shape.pad_id());
    EXPECT_EQ(m.left_pad, 32);
    EXPECT_EQ(m.hparams.filler_token_id, -1);
    EXPECT_EQ(m.hparams.pad_mode, "reflect");
    EXPECT_EQ(m.hparams.mel_norm, "slaney");
    ASSERT_NE(m.mel, nullptr);
    EXPECT_EQ(m.mel->mel_filters().size(), size_t(16) * 201);  // built: the file stores no bank
    ASSERT_EQ(m.weights.dec_blocks.size(), 2u);
    for (const DecBlock& b : m.weights.dec_blocks) {
        ASSERT_NE(b.gate_up, nullptr);
        // Gate and up of the feed-forward part are packed into one tensor, so its second dimension
        // is twice `n_ff`. The size is what shows that both halves are there.
        EXPECT_EQ(b.gate_up->ne[1], 2 * file.shape.lm.n_ff);
    }

    vxr_test::SessionPtr s = vxr_test::session(l.model.get());
    // The default session holds 2048 positions in half floats. A precision of 1 passed to the
    // session gives full floats instead.
    EXPECT_EQ(vxr_test::vx_session(s.get()).kv.n_ctx, 2048);
    EXPECT_EQ(vxr_test::vx_session(s.get()).kv.k->type, GGML_TYPE_F16);
    vxr_test::SessionPtr f32 = vxr_test::session(l.model.get(), 1);
    EXPECT_EQ(vxr_test::vx_session(f32.get()).kv.k->type, GGML_TYPE_F32);
    // The core refuses translation, and so does the run itself.
    transcribe_run_params p = vxr_test::run_params();
    p.task = TRANSCRIBE_TASK_TRANSLATE;
    const std::vector<float> pcm = vxr_test::tone(4000);
    // The public entry answers here and never needs to reach the family's code.
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), int(pcm.size()), &p), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    // Calls the family's own `run` past the public checks, so the refusal must come from the
    // family itself.
    EXPECT_EQ(run(s.get(), pcm.data(), int(pcm.size()), &p), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
}

// One edit to an otherwise valid file and the outcome it must have. The edit runs after the
// shape's own keys are written, so it can replace or remove them.
struct KeyCase {
    const char* name;
    std::function<void(GgufWriter&)> edit;
    transcribe_status status;
    std::string message;  // the error line, empty when the load succeeds
};

TEST(VoxtralRealtimeLoad, KeyChecks) {
    const test_support::VoxtralRealtimeShape shape = test_support::small_voxtral_realtime_shape();
    // Taken from the shape, so the token bounds and the expected messages follow the vocabulary
    // when it changes.
    const int vocab = shape.vocab.size();
    // Most cases break a single rule, and the ones that load mark where a rule ends. A missing tie
    // key counts as tied, and only an explicit false is refused. A pad id equal to the vocabulary
    // size is refused because the last valid id is one less. In the projector case 60 is set
    // against the 64 that encoder width times downsampling gives.
    const std::vector<KeyCase> cases = {
        {"encoder kv heads", [](GgufWriter& w) { w.set_u32(k_enc + "n_kv_heads", 1); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
        {"encoder width zero", [](GgufWriter& w) { w.set_u32(k_enc + "d_model", 0); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "voxtral_realtime: encoder hparams must be positive"},
        {"projector width", [](GgufWriter& w) { w.set_u32("stt.voxtral_realtime.projector.input_dim", 60); },
         TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: projector input_dim (60) != enc_d_model*downsample (64)"},
        {"decoder heads", [](GgufWriter& w) { w.set_u32(k_dec + "n_heads", 3); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "voxtral_realtime: n_heads (3) not divisible by n_kv_heads (2)"},
        {"tie absent", [](GgufWriter& w) { w.remove(k_dec + "tie_word_embeddings"); }, TRANSCRIBE_OK, ""},
        {"tie true", [](GgufWriter& w) { w.set_bool(k_dec + "tie_word_embeddings", true); }, TRANSCRIBE_OK, ""},
        {"tie false", [](GgufWriter& w) { w.set_bool(k_dec + "tie_word_embeddings", false); },
         TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: decoder expects tied lm_head"},
        {"decoder act", [](GgufWriter& w) { w.set_string(k_dec + "hidden_act", "gelu"); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "voxtral_realtime: unsupported decoder hidden_act \"gelu\""},
        {"encoder swish", [](GgufWriter& w) { w.set_string(k_enc + "hidden_act", "swish"); }, TRANSCRIBE_OK, ""},
        {"encoder act", [](GgufWriter& w) { w.set_string(k_enc + "hidden_act", "relu"); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "voxtral_realtime: unsupported encoder hidden_act \"relu\""},
        {"projector act",
         [](GgufWriter& w) { w.set_string("stt.voxtral_realtime.projector.hidden_act", "silu"); },
         TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: unsupported projector hidden_act \"silu\""},
        {"time width", [](GgufWriter& w) { w.set_u32("stt.voxtral_realtime.time.embed_dim", 32); },
         TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: time_embed_dim (32) != dec_hidden (64)"},
        {"front end", [](GgufWriter& w) { w.set_string("stt.frontend.type", "fbank"); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "voxtral_realtime: unsupported frontend type \"fbank\""},
        {"pad as string",
         [](GgufWriter& w) { w.set_string("stt.voxtral_realtime.streaming_pad_token_id", "32"); },
         TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: streaming_pad_token_id wrong type"},
        {"pad past vocab",
         [vocab](GgufWriter& w) { w.set_u32("stt.voxtral_realtime.streaming_pad_token_id", uint32_t(vocab)); },
         TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: invalid streaming_pad token id"},
        {"vocab off by one", [vocab](GgufWriter& w) { w.set_u32(k_dec + "vocab_size", uint32_t(vocab + 1)); },
         TRANSCRIBE_ERR_GGUF_LOAD,
         "voxtral_realtime: tokenizer vocab (" + std::to_string(vocab) + ") != decoder vocab_size (" +
             std::to_string(vocab + 1) + ")"},
        {"no bos", [](GgufWriter& w) { w.remove("tokenizer.ggml.bos_token_id"); }, TRANSCRIBE_ERR_GGUF_LOAD,
         "voxtral_realtime: tokenizer missing bos/eos id"},
        {"no per-token length",
         [](GgufWriter& w) { w.set_u32("stt.voxtral_realtime.projector.audio_length_per_tok", 0); },
         TRANSCRIBE_ERR_GGUF_LOAD,
         "voxtral_realtime: projector downsample_factor and audio_length_per_tok must be positive"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new file each time, so that edits do not add up from case to case.
        ModelFile file;
        file.keys = c.edit;
        const Loaded l = file.load();
        EXPECT_EQ(l.status, c.status);
        // An empty message marks a case that loads; for it the status alone is checked. On a
        // failure the first captured error is printed, if there is one, to show which check
        // answered instead.
        if (!c.message.empty()) {
            EXPECT_TRUE(l.logged(c.message)) << (l.errors.empty() ? "" : l.errors.front());
        }
    }
}

TEST(VoxtralRealtimeLoad, PadIdDefaultsTo32AndFollowsTheKey) {
    // The key's value differs from the default of 32, so a loader that ignored the key would fail
    // the second case.
    const std::pair<bool, int32_t> cases[] = {{false, 32}, {true, 33}};
    for (const auto& [present, expected] : cases) {
        ModelFile file;
        file.keys = [present](GgufWriter& w) {
            if (present) {
                w.set_u32("stt.voxtral_realtime.streaming_pad_token_id", 33);
            } else {
                // The key has to be removed, because the shape writes it for an ordinary file.
                w.remove("stt.voxtral_realtime.streaming_pad_token_id");
            }
        };
        const Loaded l = file.load();
        ASSERT_EQ(l.status, TRANSCRIBE_OK);
        EXPECT_EQ(l.vx().stream_pad_id, expected);
    }
}

TEST(VoxtralRealtimeLoad, TensorChecks) {
    {
        // Gate and up of one decoder layer with different types.
        ModelFile file;
        // The two tensors are packed into one, and one tensor has one type, so different types
        // cannot be joined. The check names the first layer where they differ, here 0.
        file.shape.dec_gate_type = GGML_TYPE_Q8_0;
        file.shape.dec_up_type = GGML_TYPE_F16;
        const Loaded l = file.load();
        EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(l.logged("voxtral_realtime: dec ffn gate/up dtype mismatch at layer 0"));
    }
    {
        // Both quantised alike loads and packs.
        ModelFile file;
        file.shape.dec_gate_type = GGML_TYPE_Q8_0;
        file.shape.dec_up_type = GGML_TYPE_Q8_0;
        const Loaded l = file.load();
        ASSERT_EQ(l.status, TRANSCRIBE_OK);
        // The packed tensor keeps the type of its parts and is not converted to floats.
        EXPECT_EQ(l.vx().weights.dec_blocks[0].gate_up->type, GGML_TYPE_Q8_0);
    }
    // A sample from the encoder, the time embedding, the decoder and the projector. Where there
    // are blocks the second one is used, so a lookup that covered only the first block would be
    // noticed.
    for (const char* missing : {"enc.blocks.1.attn.v.bias", "dec.time_embed.inv_freq", "dec.blocks.1.ada.linear_2.weight",
                                "proj.linear_1.weight"}) {
        SCOPED_TRACE(missing);
        ModelFile file;
        file.drop = {missing};
        const Loaded l = file.load();
        EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
        // Fatal, because `back()` on an empty vector is undefined.
        ASSERT_FALSE(l.errors.empty());
        // The last error line must name the tensor, so that a user can tell what the file lacks.
        EXPECT_NE(l.errors.back().find(missing), std::string::npos) << l.errors.back();
    }
    {
        // The convolutions take F32 or F16 only.
        ModelFile file;
        // This type is as wide as F16, so the size of the data could not tell the two apart; the
        // type itself has to be checked.
        file.shape.conv_type = GGML_TYPE_BF16;
        const Loaded l = file.load();
        EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
        ASSERT_FALSE(l.errors.empty());
        EXPECT_NE(l.errors.back().find("enc.conv.0.weight"), std::string::npos) << l.errors.back();
    }
}

TEST(VoxtralRealtimeLoad, FrontEndTablesAreOptional) {
    // Absent tables load (above); a stored window of the right size is
    // taken, one of another size is refused.
    struct Case {
        int64_t n;
        transcribe_status status;
    };
    // A window of 400 values is the right size, and 399 misses it by one.
    for (const Case c : {Case{400, TRANSCRIBE_OK}, Case{399, TRANSCRIBE_ERR_GGUF_LOAD}}) {
        SCOPED_TRACE(c.n);
        const test_support::VoxtralRealtimeShape s = test_support::small_voxtral_realtime_shape();
        // Writes the file with the bare writer instead of `ModelFile`, since a tensor is added
        // that the shape does not list. Keys, tensors and the extra window must all be in place
        // before `write`.
        test_support::GgufWriter w;
        test_support::add_voxtral_realtime_keys(w, s);
        test_support::add_voxtral_realtime_tensors(w, s, 7);
        w.add_tensor("frontend.window", GGML_TYPE_F32, {c.n}, std::vector<float>(size_t(c.n), 0.5f));
        const std::string path = test_support::temp_path("vxr_window.gguf");
        ASSERT_TRUE(w.write(path));
        // Starts as null, so a refused load that leaves it alone gives the owner below nothing to
        // free.
        transcribe_model* raw = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), c.status);
        // Takes ownership before the next assertion, which could otherwise leave the loop with the
        // model still loaded.
        vxr_test::ModelPtr owned(raw);
        if (c.status == TRANSCRIBE_OK) {
            ASSERT_NE(raw, nullptr);
            // The front end's configuration holds the stored window, 400 values long, which shows
            // that the file's table was taken.
            EXPECT_EQ(static_cast<const Model*>(raw)->mel->config().window_values.size(), 400u);
        }
    }
}

}  // namespace
