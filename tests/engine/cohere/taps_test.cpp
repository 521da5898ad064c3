// The dumped taps of a tiny random cohere model against the plain loop
// references: the encoder blocks with the Q bias unfused, "enc.final" and
// "enc_dec_proj.out", every decoder layer and the scores of the tied head;
// and the head's raw logits when the log-softmax is off.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/debug.h"
#include "engine/blocks/attn_decoder_reference.h"
#include "engine/blocks/graph_harness.h"
#include "engine/blocks/reference.h"
#include "engine/cohere/planted.h"
#include "engine/parakeet/reference_weights.h"
#include "models/cohere/cohere.h"
#include "support/scoped_env.h"
#include "support/sensevoice_planted.h"

// Named, so that a batched build with other families' tests sees no clash.
namespace cohere_taps_test {

using block_ref::Vec;
using cohere_test::ModelPtr;
using cohere_test::session_of;
using cohere_test::SessionPtr;
using parakeet_test::read;
using parakeet_test::read_dump;
using test_support::CohereShape;
using transcribe::cohere::CohereModel;

// The first convolution runs through ggml's F16 im2col, so F16 rounding of
// the features enters every tap.
constexpr float k_tol = 1e-3f;

// A fresh dump folder and a run of `session` with dumping on.
struct DumpedRun {
    // The folder must outlive the constructor, because has() and read() go back to it for every
    // tap.
    std::string dir;
    // Stored rather than asserted here, since the tests differ in the results they accept: one
    // also allows a truncated output.
    transcribe_status status = TRANSCRIBE_OK;

    // The whole run happens in the constructor, so once the object exists the taps are on disk,
    // and they can be read until the destructor removes the folder.
    DumpedRun(const std::string& name, transcribe_session* session, const std::vector<float>& pcm)
        : dir(test_support::temp_path(name)) {
        // Files left under the same name by an earlier run would make has() report taps that this
        // run never wrote.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
        // The dump setting is remembered once it has been read, so it is reset after the variable
        // is set and before the run; otherwise an earlier test's answer would still hold. The
        // second reset keeps later tests from dumping into this folder.
        transcribe::debug::reset_state();
        status = transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
        transcribe::debug::reset_state();
    }
    ~DumpedRun() { std::filesystem::remove_all(dir); }
    // Looks for the payload alone; the .json description is not checked.
    bool has(const std::string& name) const { return std::filesystem::exists(dir + "/" + name + ".f32"); }
    Vec read(const std::string& name) const { return read_dump(dir, name); }
};

// Writes a GGUF file from the shape and the values that `fill` supplies, then loads it through the
// public call. The checks are EXPECT because ASSERT cannot be used in a function that returns a
// value; callers therefore test the returned pointer for null before they use it.
ModelPtr load(const CohereShape& shape, const test_support::TensorFill& fill, const std::string& name) {
    test_support::GgufWriter w;
    test_support::add_cohere_keys(w, shape);
    test_support::add_cohere_tensors(w, shape, 21, fill);
    const std::string path = test_support::temp_path(name);
    EXPECT_TRUE(w.write(path));
    transcribe_model* raw = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_OK);
    return ModelPtr(raw);
}

// Builds the loop reference from the weights as the model holds them after loading, not from the
// values written to the file, so both sides compute with the same numbers.
attn_ref::Decoder reference_decoder(const CohereModel& m) {
    const auto& h = m.hparams;
    const auto& w = m.weights;
    attn_ref::Decoder d;
    d.d = h.dec_d_model, d.heads = h.dec_n_heads, d.ff = h.dec_d_ff;
    // ggml puts the innermost size first: ne[0] is the embedding width and ne[1] the number of
    // tokens.
    d.vocab = static_cast<int>(w.embed_token->ne[1]);
    d.relu = h.dec_activation == "relu";
    d.tok = read(w.embed_token).v, d.pos = read(w.embed_pos_enc).v;
    d.enw = read(w.embed_norm_w).v, d.enb = read(w.embed_norm_b).v;
    d.onw = read(w.dec_norm_w).v, d.onb = read(w.dec_norm_b).v;
    d.hb = read(w.head_b).v;  // no hw: tied
    for (const auto& b : w.dec_blocks) {
        // Filled by position: norm 1, self-attention q, k, v, o, norm 2, cross-attention q, k, v,
        // o, norm 3, then the feed-forward up and down, with each weight followed by its bias. The
        // entries share one type, so a swapped pair would still compile and show up only as a
        // mismatch.
        d.layers.push_back({read(b.norm1_w).v,   read(b.norm1_b).v,  read(b.self_q_w).v,  read(b.self_q_b).v,
                            read(b.self_k_w).v,  read(b.self_k_b).v, read(b.self_v_w).v,  read(b.self_v_b).v,
                            read(b.self_o_w).v,  read(b.self_o_b).v, read(b.norm2_w).v,   read(b.norm2_b).v,
                            read(b.cross_q_w).v, read(b.cross_q_b).v, read(b.cross_k_w).v, read(b.cross_k_b).v,
                            read(b.cross_v_w).v, read(b.cross_v_b).v, read(b.cross_o_w).v, read(b.cross_o_b).v,
                            read(b.norm3_w).v,   read(b.norm3_b).v,  read(b.ffn_up_w).v,  read(b.ffn_up_b).v,
                            read(b.ffn_down_w).v, read(b.ffn_down_b).v});
    }
    return d;
}

TEST(CohereTaps, EncoderAndDecoderMatchTheReferences) {
    CohereShape shape;
    shape.enc_layers = 4;  // block 1 is the middle tap, block 3 the last
    shape.dec_layers = 2;
    // The width has to split evenly among the heads: 12 over 3 leaves 4 values per head.
    shape.hidden = 12;
    shape.dec_heads = 3;
    shape.inner = 20;
    shape.activation = "silu";
    // Every tensor its own seeded values; the Q and positional biases kept
    // to rebuild the unfused blocks.
    std::map<std::string, std::vector<float>> kept;
    const test_support::TensorFill fill = [&kept](const std::string& name, const std::vector<int64_t>& ne) {
        std::vector<float> v = parakeet_test::lively_weights(name, ne);
        // rfind with position 0 is a prefix test. Encoder tensors keep the lively_weights values;
        // the others get random values seeded by a hash of their name, so two tensors of equal
        // size do not simply share their contents.
        if (name.rfind("enc.", 0) != 0) {
            v = test_support::random_values(v.size(), uint32_t(std::hash<std::string>{}(name)), 0.4f);
            if (name.find("norm") != std::string::npos && name.ends_with(".weight")) {
                for (float& x : v) x += 1.0f;
            }
        }
        // This comes after the general choice and overrides it for encoder tensors as well. The
        // map keeps exactly what goes into the file, for the reference blocks to use later.
        if (name.ends_with("linear_q.bias") || name.find("pos_bias") != std::string::npos) {
            v = test_support::random_values(v.size(), uint32_t(std::hash<std::string>{}(name)), 0.5f);
            kept[name] = v;
        }
        return v;
    };
    ModelPtr model = load(shape, fill, "cohere_taps.gguf");
    ASSERT_NE(model, nullptr);
    SessionPtr session = session_of(model.get(), 0, 1);  // F32 caches: no F16 rounding in the decoder
    const std::vector<float> pcm =
        test_support::concat(test_support::tone(500.0f, 0.3f), test_support::tone(2500.0f, 0.25f));
    const DumpedRun dump("cohere-taps", session.get(), pcm);
    // Random weights give no promise that decoding ends by itself, so running into the length
    // limit is accepted; the taps are what counts here.
    EXPECT_TRUE(dump.status == TRANSCRIBE_OK || dump.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << dump.status;

    const auto& m = *static_cast<const CohereModel*>(model.get());
    const auto& h = m.hparams;
    const int d = h.enc_d_model;
    const Vec mel = dump.read("enc.mel.in");
    ASSERT_FALSE(mel.empty());
    // The mel dump is flat with 128 bins a frame, so 1280 values would make 10 frames. Starting
    // from the dumped features leaves the front end out of the comparison.
    const int frames = static_cast<int>(mel.size()) / 128;
    const Vec* no_masks[3] = {nullptr, nullptr, nullptr};
    const Vec pre = block_ref::ref_pre_encode(parakeet_test::RefPre(m.weights.pre_encode), mel, frames, 128,
                                              h.enc_subsampling_channels, d, false, no_masks);
    // T is the frame count after subsampling, and everything below is sized by it.
    const int T = static_cast<int>(pre.size()) / d;
    block_test::expect_close(dump.read("enc.pre_encode.out"), pre, k_tol, "pre_encode");

    Vec table, inv_freq;
    // The position table comes from the engine's own fill_pos_emb, not from a plain loop.
    transcribe::canary::fill_pos_emb(T, d, table, inv_freq);
    block_ref::RefPositions pos;
    pos.table = &table;
    // Relative distances run from T - 1 down to -(T - 1): T = 4 gives 7 positions with a largest
    // distance of 3.
    pos.n_pos = 2 * T - 1;
    pos.r_max = T - 1;
    const block_ref::RefConv conv;
    Vec x = pre;
    for (size_t b = 0; b < m.weights.blocks.size(); ++b) {
        parakeet_test::RefBlock rb(m.weights.blocks[b].view(), d, h.enc_n_heads, h.enc_d_ff, h.enc_conv_kernel, true);
        const std::string p = "enc.blocks." + std::to_string(b) + ".attn.";
        // The block view supplies the other weights, while these three biases are replaced by the
        // values written to the file. kept.at() throws on an unknown name, so a renamed tensor
        // stops the test instead of being compared with wrong values.
        rb.q_b.v = kept.at(p + "linear_q.bias");
        rb.pos_bias_u.v = kept.at(p + "pos_bias_u");
        rb.pos_bias_v.v = kept.at(p + "pos_bias_v");
        x = block_ref::ref_block(rb, x, T, pos, conv);
        const std::string tap = "enc.block." + std::to_string(b) + ".out";
        // The skip has to follow ref_block: block 3 takes block 2's output as its input even
        // though that output has no tap to compare.
        if (b == 2) {
            EXPECT_FALSE(dump.has(tap));  // neither the first, the middle nor the last
            continue;
        }
        block_test::expect_close(dump.read(tap), x, k_tol, tap.c_str());
    }
    // x still holds the last block's output, so "enc.final" must equal it with no further step in
    // between.
    block_test::expect_close(dump.read("enc.final"), x, k_tol, "final");
    EXPECT_FALSE(dump.has("enc.native"));
    const Vec proj_w = read(m.weights.proj_w).v, proj_b = read(m.weights.proj_b).v;
    const Vec enc = block_ref::linear(proj_w, &proj_b, x, d, h.dec_d_model, T);
    block_test::expect_close(dump.read("enc_dec_proj.out"), enc, k_tol, "enc_dec_proj");

    // The prompt pass against the decoder reference over the dumped encoder output.
    std::vector<int32_t> prompt;
    ASSERT_EQ(transcribe::cohere::make_cohere_prompt(m, nullptr, false, prompt), TRANSCRIBE_OK);
    // The decoder reference is fed the dumped projection rather than `enc`, so small encoder
    // differences do not add to the decoder's own.
    const attn_ref::Out ref = attn_ref::decode(reference_decoder(m), std::vector<int>(prompt.begin(), prompt.end()),
                                               dump.read("enc_dec_proj.out"), T);
    for (size_t l = 0; l < ref.layer_out.size(); ++l) {
        const std::string tap = "dec.block." + std::to_string(l) + ".out";
        block_test::expect_close(dump.read(tap), ref.layer_out[l], k_tol, tap.c_str());
    }
    block_test::expect_close(dump.read("dec.out_before_head"), ref.before_head, k_tol, "before head");
    block_test::expect_close(dump.read("dec.logits_raw"), ref.logits_raw, k_tol, "raw logits");
    block_test::expect_close(dump.read("dec.logits"), ref.scores, k_tol, "scores");
    // The embedding taps are checked for presence only; their effect is covered by the layer
    // outputs above.
    for (const char* name : {"dec.token_emb", "dec.pos_emb", "dec.embed_norm"}) EXPECT_TRUE(dump.has(name)) << name;
    EXPECT_FALSE(dump.has("dec.layer.0.self_attn.out"));
}

// With the log-softmax off the dumped scores are the raw logits, and the
// host's argmax over them picks the same tokens.
TEST(CohereTaps, RawLogitsWhenTheLogSoftmaxIsOff) {
    for (bool log_softmax : {true, false}) {
        SCOPED_TRACE(log_softmax ? "log-softmax" : "raw");
        cohere_test::Planted p;
        // Set before load(), which builds the model from this shape.
        p.shape.log_softmax = log_softmax;
        p.the_cats();
        ModelPtr model = p.load("cohere_head.gguf");
        ASSERT_NE(model, nullptr);
        SessionPtr s = session_of(model.get());
        const DumpedRun dump("cohere-head", s.get(), test_support::tone(600.0f, 0.5f));
        EXPECT_EQ(dump.status, TRANSCRIBE_OK);
        EXPECT_STREQ(transcribe_full_text(s.get()), "the cats");
        const Vec raw = dump.read("dec.logits_raw"), scores = dump.read("dec.logits");
        ASSERT_EQ(raw.size(), scores.size());
        // Two empty dumps would compare equal, so the test needs at least one value before it
        // compares.
        ASSERT_FALSE(raw.empty());
        if (!log_softmax) {
            // Compared exactly, without a tolerance: with the log-softmax off the scores must be
            // the very same numbers.
            EXPECT_EQ(scores, raw);
        } else {
            EXPECT_NE(scores, raw);
            // A log-probability cannot exceed zero, which raw logits are free to do.
            for (float v : scores) EXPECT_LE(v, 0.0f);
        }
    }
}

}  // namespace cohere_taps_test
