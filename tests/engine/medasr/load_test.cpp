// Keys, tensors, batch-norm folding and the load of the medasr family.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "models/medasr/medasr.h"
#include "support/log_capture.h"
#include "support/medasr_fixture.h"
#include "support/mutant_runner.h"
#include "transcribe.h"

namespace {

using test_support::GgufWriter;
using test_support::LogCapture;
using test_support::MedAsrShape;
using test_support::TensorSpec;
using transcribe::medasr::MedAsrModel;

using KeyEdit = std::function<void(GgufWriter&)>;
using TensorEdit = std::function<void(std::vector<TensorSpec>&)>;
using ValueEdit = std::function<void(const std::string& name, std::vector<float>& values)>;

// A file of `shape` with `edit` applied to its keys and `tensor_edit` to its
// tensor list; `values` (when given) receives every tensor's values.
std::string write_model(const std::string& name, const MedAsrShape& shape, const KeyEdit& edit = {},
                        const TensorEdit& tensor_edit = {}, std::map<std::string, std::vector<float>>* values = nullptr,
                        uint32_t seed = 1, const ValueEdit& value_edit = {}) {
    GgufWriter w;
    test_support::add_medasr_keys(w, shape);
    // The default keys go in first, so that an edit can replace or remove one of them.
    if (edit) edit(w);
    std::vector<TensorSpec> specs = test_support::medasr_tensor_specs(shape);
    // The list is edited before any values are made, so a changed shape gets the matching number
    // of values and a dropped tensor uses up no seed.
    if (tensor_edit) tensor_edit(specs);
    for (const TensorSpec& spec : specs) {
        int64_t n = 1;
        for (int64_t d : spec.ne) n *= d;
        // Each tensor takes the next seed, so that two tensors swapped by the loader would show in
        // their values. Starting from seed 1, the third tensor in the list gets 3.
        std::vector<float> v = test_support::random_values(size_t(n), seed++, 0.5f);
        if (spec.name.ends_with("running_var")) {
            // A variance cannot be negative. The added 0.1 also keeps it far above the 1e-5 that
            // folding adds under the root.
            for (float& x : v) x = std::abs(x) + 0.1f;
        }
        // This edit runs after the variance fix, so a test can still set a value the fix rules
        // out, such as zero.
        if (value_edit) value_edit(spec.name, v);
        // The copy is taken after the edits, so the map holds exactly the floats handed to the
        // writer.
        if (values != nullptr) (*values)[spec.name] = v;
        w.add_tensor(spec.name, spec.type, spec.ne, v);
    }
    const std::string path = test_support::temp_path(name);
    EXPECT_TRUE(w.write(path));
    return path;
}

// On success the caller owns *model and has to release it with transcribe_model_free().
transcribe_status load(const std::string& path, transcribe_model** model) {
    return transcribe_model_load_file(path.c_str(), nullptr, model);
}

// Looks at error lines alone and accepts a match anywhere in the line, so an expected text may
// leave out the end of a message.
bool logged(const LogCapture& log, const std::string& text) {
    for (const auto& [level, line] : log.lines()) {
        if (level == TRANSCRIBE_LOG_ERROR && line.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(MedAsrLoad, CapabilitiesVariantAndNoStreaming) {
    transcribe_model* model = nullptr;
    // ASSERT stops the test here on failure, because the lines below read through the pointer.
    ASSERT_EQ(load(write_model("ok.gguf", {}), &model), 0);
    const auto* m = static_cast<const MedAsrModel*>(model);
    EXPECT_EQ(model->variant, "medasr");
    EXPECT_EQ(model->caps.sample_rate, 16000);
    EXPECT_EQ(model->caps.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_EQ(model->caps.max_audio_ms, 120000);  // 40 ms x 3000 rotary positions
    EXPECT_EQ(model->caps.n_languages, 0);
    EXPECT_FALSE(model->caps.streaming);
    EXPECT_FALSE(model->caps.lang_detect);
    EXPECT_FALSE(model->caps.translate);
    EXPECT_EQ(model->caps.features & 0x8u, 0x8u);
    EXPECT_EQ(m->hparams.hidden_act, "silu");
    // The default shape has two blocks. The key and tensor tables rely on this when they edit
    // block 1 or ask for a third block.
    EXPECT_EQ(m->weights.blocks.size(), 2u);
    ASSERT_NE(m->mel, nullptr);
    // The stored bank (mels fastest) is held one row of bins per mel.
    EXPECT_EQ(m->mel->mel_filters().size(), size_t(8 * 201));

    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe_session_init(model, nullptr, &session), 0);
    transcribe_stream_params stream;
    transcribe_stream_params_init(&stream);
    // The session itself is valid. Streaming alone is refused, in line with caps.streaming being
    // false above.
    EXPECT_EQ(transcribe_stream_begin(session, nullptr, &stream), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    // The session is released before the model it was made from.
    transcribe_session_free(session);
    transcribe_model_free(model);

    // The variant is taken from the file's key, and a name other than the default one loads just
    // as well.
    ASSERT_EQ(load(write_model("variant.gguf", {}, [](GgufWriter& w) { w.set_string("stt.variant", "medasr-v2"); }),
                   &model),
              0);
    EXPECT_EQ(model->variant, "medasr-v2");
    transcribe_model_free(model);
}

TEST(MedAsrLoad, FilterBankIsTransposedFromItsStoredLayout) {
    std::map<std::string, std::vector<float>> values;
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(write_model("bank.gguf", {}, {}, {}, &values), &model), 0);
    const auto* m = static_cast<const MedAsrModel*>(model);
    const std::vector<float>& stored = values.at("frontend.mel_filterbank");  // bin b of mel j at b * 8 + j
    const std::vector<float>& rows = m->mel->mel_filters();                   // mel j, bin b at j * 201 + b
    ASSERT_EQ(rows.size(), stored.size());
    for (int j : {0, 3, 7}) {
        // Mel 3, bin 100 is at 3 * 201 + 100 = 703 in the rows and at 100 * 8 + 3 = 803 in the
        // file. The corners 0, 0 and 7, 200 have the same index in both layouts, so the other
        // pairs are the ones that prove the transposition. Exact equality is right because the
        // values are moved without arithmetic.
        for (int b : {0, 100, 200}) EXPECT_EQ(rows[size_t(j * 201 + b)], stored[size_t(b * 8 + j)]) << j << " " << b;
    }
    transcribe_model_free(model);
}

// Key values the family refuses with status 4 and the message that names them.
TEST(MedAsrLoad, KeyTable) {
    // `what` names the case in a failure, `edit` changes the keys of an otherwise valid file, and
    // `message` is text that must appear in an error line.
    struct Case {
        const char* what;
        KeyEdit edit;
        const char* message;
    };
    // Only keys are edited; the tensors remain those of the default shape, with width 8 and two
    // blocks. Zero heads gives the same message as a remainder, so zero has to be caught before
    // the division. Eight heads divide a width of 8 evenly but leave 1 per head, which cannot form
    // pairs. The value 65 is the first one over the block limit.
    const Case cases[] = {
        {"stride 3", [](GgufWriter& w) { w.set_u32("stt.medasr.encoder.sub_stride", 3); },
         "medasr: unsupported subsampling shape (n_layers=2, stride=3) \xE2\x80\x94 only 2 stride-2 convs implemented"},
        {"three subsampling layers", [](GgufWriter& w) { w.set_u32("stt.medasr.encoder.sub_n_layers", 3); },
         "medasr: unsupported subsampling shape (n_layers=3, stride=2)"},
        {"rope type in capitals", [](GgufWriter& w) { w.set_string("stt.medasr.encoder.rope_type", "Default"); },
         "medasr: unsupported rope_type=Default (expected default)"},
        {"hidden 512, 6 heads",
         [](GgufWriter& w) {
             // 512 is 6 * 85 + 2, so the remainder is 2. The tensors still have width 8, so this
             // message has to come from the key check and not from a shape mismatch.
             w.set_u32("stt.medasr.encoder.hidden", 512);
             w.set_u32("stt.medasr.encoder.n_heads", 6);
         },
         "medasr: invariant hidden % n_heads != 0 (hidden=512, n_heads=6)"},
        {"no heads", [](GgufWriter& w) { w.set_u32("stt.medasr.encoder.n_heads", 0); },
         "medasr: invariant hidden % n_heads != 0 (hidden=8, n_heads=0)"},
        {"odd head width", [](GgufWriter& w) { w.set_u32("stt.medasr.encoder.n_heads", 8); },
         "medasr: head width hidden / n_heads (1) must be even for rotary positions"},
        {"mel bins differ from mels", [](GgufWriter& w) { w.set_u32("stt.medasr.encoder.num_mel_bins", 16); },
         "medasr: encoder.num_mel_bins (16) != frontend.num_mels (8)"},
        {"a kept key missing", [](GgufWriter& w) { w.remove("stt.medasr.encoder.batch_norm_momentum"); },
         "medasr: required KV \"stt.medasr.encoder.batch_norm_momentum\" missing or wrong type"},
        {"last front-end key missing", [](GgufWriter& w) { w.remove("stt.frontend.mel_upper_hz"); },
         "medasr: required KV \"stt.frontend.mel_upper_hz\" missing or wrong type"},
        {"blank id as a string", [](GgufWriter& w) { w.set_string("stt.medasr.ctc.blank_id", "0"); },
         "medasr: required KV \"stt.medasr.ctc.blank_id\" missing or wrong type"},
        {"too many blocks", [](GgufWriter& w) { w.set_u32("stt.medasr.encoder.n_layers", 65); },
         "medasr: KV \"stt.medasr.encoder.n_layers\" = 65 exceeds the limit 64"},
        {"window longer than the FFT", [](GgufWriter& w) { w.set_u32("stt.frontend.n_fft", 256); },
         "medasr: frontend sizes do not fit (sample_rate=16000 n_fft=256 win_length=400 hop_length=160)"},
        {"blocks the file does not hold", [](GgufWriter& w) { w.set_u32("stt.medasr.encoder.n_layers", 3); },
         "medasr: KV \"stt.medasr.encoder.n_layers\" calls for 3 blocks"},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps a message logged by an earlier case from satisfying a
        // later one.
        LogCapture log;
        transcribe_model* model = nullptr;
        EXPECT_EQ(load(write_model("keys.gguf", {}, c.edit), &model), TRANSCRIBE_ERR_GGUF_LOAD) << c.what;
        // A refused load must leave the pointer null, so there is nothing to free in this loop.
        EXPECT_EQ(model, nullptr) << c.what;
        EXPECT_TRUE(logged(log, c.message)) << c.what;
    }
}

TEST(MedAsrLoad, TensorTable) {
    // The table mixes refused and accepted files, so each case carries its own status. An accepted
    // case has an empty message, which is not looked up.
    struct Case {
        const char* what;
        TensorEdit edit;
        transcribe_status status;
        const char* message;
    };
    // Both helpers return an edit that holds its own copy of the name, since the edit runs after
    // the helper has returned. The name has to match a tensor exactly: an unmatched one leaves the
    // list as it was.
    auto drop = [](const std::string& name) {
        return [name](std::vector<TensorSpec>& specs) { std::erase_if(specs, [&](auto& s) { return s.name == name; }); };
    };
    // Changes the stored type alone; write_model() still hands the writer plain floats for this
    // tensor.
    auto retype = [](const std::string& name, ggml_type type) {
        return [name, type](std::vector<TensorSpec>& specs) {
            for (TensorSpec& s : specs) {
                if (s.name == name) s.type = type;
            }
        };
    };
    // The cases pin down which types go where. F16 is accepted for an attention matrix and a
    // convolution but not for a norm. BF16 is accepted for a feed-forward matrix but not for a
    // convolution.
    const Case cases[] = {
        {"no running variance", drop("enc.blocks.1.conv_bn.running_var"), TRANSCRIBE_ERR_GGUF_LOAD,
         "medasr: missing tensor \"enc.blocks.1.conv_bn.running_var\""},
        {"no CTC bias", drop("ctc.proj.bias"), TRANSCRIBE_ERR_GGUF_LOAD, "medasr: missing tensor \"ctc.proj.bias\""},
        {"BF16 convolution", retype("enc.blocks.0.conv_pointwise1.weight", GGML_TYPE_BF16),
         TRANSCRIBE_ERR_GGUF_LOAD, "medasr: tensor \"enc.blocks.0.conv_pointwise1.weight\" type mismatch"},
        {"F16 norm", retype("enc.out_norm.weight", GGML_TYPE_F16), TRANSCRIBE_ERR_GGUF_LOAD,
         "medasr: tensor \"enc.out_norm.weight\" type mismatch"},
        {"F16 matrices", retype("enc.blocks.0.attn_q.weight", GGML_TYPE_F16), TRANSCRIBE_OK, ""},
        {"BF16 matrices", retype("enc.blocks.1.ff2_up.weight", GGML_TYPE_BF16), TRANSCRIBE_OK, ""},
        {"F16 convolution", retype("enc.subsampling.conv_1.weight", GGML_TYPE_F16), TRANSCRIBE_OK, ""},
        {"second convolution of the wrong width",
         [](std::vector<TensorSpec>& specs) {
             for (TensorSpec& s : specs) {
                 // Dimension 2 is the output width of the kernel. The number of values follows
                 // from the edited dimensions, so the file stays consistent in itself and only
                 // disagrees with the keys.
                 if (s.name == "enc.subsampling.conv_1.weight") s.ne[2] = 8;
             }
         },
         TRANSCRIBE_ERR_GGUF_LOAD, "medasr: tensor \"enc.subsampling.conv_1.weight\" shape mismatch"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        transcribe_model* model = nullptr;
        EXPECT_EQ(load(write_model("tensors.gguf", {}, {}, c.edit), &model), c.status) << c.what;
        // The message is checked for refusals alone, because an accepted file has no error line to
        // look for.
        if (c.status != TRANSCRIBE_OK) {
            EXPECT_TRUE(logged(log, c.message)) << c.what;
        }
        transcribe_model_free(model);
    }
}

// No blocks passes the key and tensor checks and fails at folding with 1.
TEST(MedAsrLoad, NoBlocksFailsAtFolding) {
    MedAsrShape shape;
    // The shape drives both the keys and the tensor list, so the two agree on zero blocks and the
    // load gets past the count check.
    shape.n_layers = 0;
    LogCapture log;
    transcribe_model* model = nullptr;
    // The status differs from the one in the tables above: the file is well formed, and it is the
    // folding step that turns it down.
    EXPECT_EQ(load(write_model("no-blocks.gguf", shape), &model), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(logged(log, "medasr fuse_batch_norm: nothing to fold (n_layers=0, hidden=8)"));
}

// The folded scale and shift of every block from the stored values.
void expect_folded(const MedAsrModel& m, const std::map<std::string, std::vector<float>>& v) {
    // A size mismatch ends this helper but not the calling test, since ASSERT returns from the
    // current function only.
    ASSERT_EQ(m.weights.bn_scale.size(), m.weights.blocks.size());
    for (size_t i = 0; i < m.weights.blocks.size(); ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".conv_bn.";
        const std::vector<float>&gamma = v.at(p + "weight"), &beta = v.at(p + "bias");
        const std::vector<float>&mean = v.at(p + "running_mean"), &var = v.at(p + "running_var");
        for (size_t c = 0; c < gamma.size(); ++c) {
            // Batch norm computes gamma * (x - mean) / sqrt(var + eps) + beta, which is x * scale
            // + shift with shift = beta - mean * scale. With gamma 0.5, beta 0.1, mean 0.2 and var
            // 0.25, the scale is about 1 and the shift about -0.1.
            const double scale = gamma[c] / std::sqrt(double(var[c]) + 1e-5);
            // The tolerance grows with the scale because a zero variance makes it about 316 times
            // gamma, where neighbouring floats lie too far apart for a small fixed bound. The
            // added 1e-6 covers scales near zero.
            EXPECT_NEAR(m.weights.bn_scale[i][c], scale, 1e-5 * std::abs(scale) + 1e-6) << i << " " << c;
            EXPECT_NEAR(m.weights.bn_shift[i][c], beta[c] - mean[c] * scale, 1e-5) << i << " " << c;
        }
    }
}

TEST(MedAsrFold, EqualsAHostComputation) {
    std::map<std::string, std::vector<float>> values;
    // Block 1 has a zero running variance: its scale is gamma / sqrt(1e-5).
    const std::string path = write_model("fold.gguf", {}, {}, {}, &values, 1, [](const std::string& name, std::vector<float>& v) {
        // The other block keeps its random variances, so one load covers both the ordinary case
        // and the one where the epsilon alone keeps the divisor from being zero.
        if (name == "enc.blocks.1.conv_bn.running_var") std::fill(v.begin(), v.end(), 0.0f);
    });
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(path, &model), 0);
    const auto& m = *static_cast<const MedAsrModel*>(model);
    expect_folded(m, values);
    const std::vector<float>& gamma = values.at("enc.blocks.1.conv_bn.weight");
    for (size_t c = 0; c < gamma.size(); ++c) {
        // expect_folded() allows a margin that grows with the scale; this comparison holds the
        // zero-variance block to a few float steps.
        EXPECT_FLOAT_EQ(m.weights.bn_scale[1][c], gamma[c] / std::sqrt(1e-5f)) << c;
    }
    transcribe_model_free(model);
}

TEST(MedAsrFold, BadTables) {
    transcribe::medasr::MedAsrHParams h;
    h.n_layers = 2;
    h.hidden = 8;
    transcribe::medasr::MedAsrWeights w;
    // One entry against two layers makes the size check fail before any tensor is looked at. The
    // null arguments do not matter, as each call here is refused first.
    std::vector<transcribe::medasr::RawBnTensors> raw(1);
    LogCapture log;
    EXPECT_EQ(transcribe::medasr::fuse_batch_norm(nullptr, nullptr, h, w, raw), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(logged(log, "medasr fuse_batch_norm: raw BN catalog size 1 != n_layers 2"));
    // The size is now right, but the entries are default-made and hold no tensors, so the check
    // for missing ones answers at layer 0.
    raw.resize(2);
    EXPECT_EQ(transcribe::medasr::fuse_batch_norm(nullptr, nullptr, h, w, raw), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(logged(log, "medasr fuse_batch_norm: missing raw BN tensor at layer 0"));
    // The table still lacks its tensors, yet the status changes to invalid argument, so the check
    // for nothing to fold comes before the one for missing tensors.
    h.hidden = 0;
    EXPECT_EQ(transcribe::medasr::fuse_batch_norm(nullptr, nullptr, h, w, raw), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Each load folds from its own table: loads on two threads at once keep
// their own values.
TEST(MedAsrFold, ConcurrentLoadsKeepTheirOwnValues) {
    std::map<std::string, std::vector<float>> values[2];
    // The two files differ in block count, width and seed, so values that leaked from one load
    // into the other would show up as a wrong size or a wrong number.
    MedAsrShape shapes[2];
    shapes[1].n_layers = 3;
    shapes[1].hidden = 12;
    const std::string paths[2] = {write_model("fold-a.gguf", shapes[0], {}, {}, &values[0], 1),
                                  write_model("fold-b.gguf", shapes[1], {}, {}, &values[1], 500)};
    // The overlap of the two loads depends on thread timing, so the pair is run four times.
    for (int round = 0; round < 4; ++round) {
        transcribe_model* models[2] = {nullptr, nullptr};
        // Both start as failures, so a thread that never stored its result cannot pass for a
        // success.
        transcribe_status status[2] = {TRANSCRIBE_ERR_BACKEND, TRANSCRIBE_ERR_BACKEND};
        // Each thread writes only its own status and model slot, so no lock is needed. The joins
        // below make both results visible before they are read.
        std::thread a([&] { status[0] = load(paths[0], &models[0]); });
        std::thread b([&] { status[1] = load(paths[1], &models[1]); });
        a.join();
        b.join();
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(status[i], 0) << round << " " << i;
            // Each model is compared with the values written to its own file, after both loads
            // have ended.
            expect_folded(*static_cast<const MedAsrModel*>(models[i]), values[i]);
            transcribe_model_free(models[i]);
        }
    }
}

TEST(MedAsrLoad, SessionsNeedAMedAsrModel) {
    // A plain base object, not a MedAsrModel: init_context() has to turn it down instead of
    // treating it as one. The next call covers a null model.
    transcribe_model other;
    transcribe_session* session = nullptr;
    EXPECT_EQ(transcribe::medasr::init_context(&other, nullptr, &session), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe::medasr::init_context(nullptr, nullptr, &session), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    transcribe::medasr::MedAsrHParams h;
    // A null source is reported as an invalid argument, unlike a missing key, which gives
    // TRANSCRIBE_ERR_GGUF_LOAD.
    EXPECT_EQ(transcribe::medasr::read_medasr_hparams(nullptr, h), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace

namespace {

// Damaged copies of a valid model load or are refused with a message; none
// crashes, hangs, leaks or asks for more than 1 GiB at once.
TEST(MedAsrMutants, LoadOrRefuseCleanly) {
    const int count = 300;
    // The whole batch runs before anything is judged. An empty list means that each copy passed;
    // otherwise the description goes into the failure text, so one run reports all the failing
    // copies.
    const std::vector<test_support::MutantFailure> failures =
        test_support::run_mutants(test_support::medasr_target(), 1, count);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << count << " mutants failed:\n"
                                  << test_support::describe_failures(failures);
}

}  // namespace
