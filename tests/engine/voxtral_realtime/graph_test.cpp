// The voxtral_realtime graph builders on a tiny random model: their
// argument checks, the chunk graphs against the whole-utterance encoder,
// the time embedding and the scales against a plain loop, and the prefill,
// step and verify graphs against one another.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/blocks/causal_lm.h"
#include "engine/blocks/graph_harness.h"
#include "engine/blocks/reference.h"
#include "engine/voxtral_realtime/fixture.h"
#include "ggml-backend.h"

namespace {

using block_ref::Vec;
using block_test::expect_close;
using namespace transcribe::voxtral_realtime;
namespace causal_lm = transcribe::causal_lm;
using test_support::LogCapture;

// Masks are written as half floats, which can hold minus infinity, so a closed cell stays fully
// closed after the conversion.
ggml_fp16_t f16(float v) { return ggml_fp32_to_fp16(v); }
const float k_inf = std::numeric_limits<float>::infinity();

// A loaded random model with one session, and a way to run one graph.
struct Bench {
    // Declared before the session, so it is destroyed after it: the session is made from this
    // model and must go first.
    vxr_test::Loaded loaded;
    vxr_test::SessionPtr session;

    // Uses `EXPECT` because a fatal gtest assertion cannot stand in a constructor. After a failed
    // load the session stays null, and `s()` may not be called.
    explicit Bench(const vxr_test::ModelFile& file, const std::string& name) : loaded(file.load(name)) {
        EXPECT_EQ(loaded.status, TRANSCRIBE_OK);
        if (loaded.model) session = vxr_test::session(loaded.model.get());
    }
    const Model& model() const { return loaded.vx(); }
    Session& s() const { return vxr_test::vx_session(session.get()); }
    // Makes a new graph context in the session; `mib << 20` turns MiB into bytes, so the default
    // is 67108864. The tests copy the values they need out of one graph before they ask for the
    // context of the next.
    ggml_context* ctx(size_t mib = 64) const {
        EXPECT_TRUE(s().new_compute_ctx(mib << 20));
        return s().compute_ctx;
    }
    // Allocates the graph, lets `set` fill the inputs, computes.
    void run(ggml_cgraph* graph, const std::function<void()>& set) const {
        // A builder that refused its arguments hands over a null graph. The assertion ends only
        // `run`, not the calling test.
        ASSERT_NE(graph, nullptr);
        ASSERT_TRUE(s().ensure_sched(model().plan));
        // The order matters from here on: the reset drops the allocation of the previous graph,
        // the allocation gives the input tensors their memory, and only then can `set` write into
        // them. Values written earlier would have no buffer to go to.
        ggml_backend_sched_reset(s().sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(s().sched, graph));
        set();
        s().cpu.configure(s().sched, 1);
        ASSERT_EQ(ggml_backend_sched_graph_compute(s().sched, graph), GGML_STATUS_SUCCESS);
    }
};

// The byte count comes from the vector and not from the tensor, so the caller must pass exactly as
// many values as the input holds. The same goes for `set_i32`.
void set_f32(ggml_tensor* t, const Vec& v) { ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float)); }
void set_i32(ggml_tensor* t, const std::vector<int32_t>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
}
// Builds an attention mask with one row per query and one column per key. An open cell is 0 and a
// closed one minus infinity; added to the attention scores, the latter gives a weight of zero
// after the softmax. Cell (r, c) lies at `r * cols + c`, so with 16 columns the cell (1, 3) is
// number 19.
void set_mask(ggml_tensor* t, int cols, int rows, const std::function<bool(int row, int col)>& open) {
    std::vector<ggml_fp16_t> m(size_t(cols) * size_t(rows));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) m[size_t(r) * cols + c] = f16(open(r, c) ? 0.0f : -k_inf);
    ggml_backend_tensor_set(t, m.data(), 0, m.size() * sizeof(ggml_fp16_t));
}
Vec get(const ggml_tensor* t) { return block_test::backend_values(t); }
// Consecutive positions: `range(5, 3)` gives 5, 6, 7.
std::vector<int32_t> range(int from, int n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[size_t(i)] = from + i;
    return v;
}
// Columns [first, first + n) of a [d, T] matrix.
Vec cols(const Vec& x, int d, int first, int n) { return block_ref::frames_of(x, d, first, n); }

TEST(VoxtralRealtimeGraphs, BuildersRefuseWhatDoesNotFit) {
    const Bench b(vxr_test::ModelFile{}, "vxr_rows.gguf");
    const Model& m = b.model();
    struct Case {
        const char* name;
        // The lambdas return the graph pointer, which the function type turns into a bool: a
        // refused build is a null graph and so false.
        std::function<bool()> built;
        std::string message;
    };
    causal_lm::KvCache ring;
    // A ring of 16 slots with 2 heads of width 12 and 2 layers. The slot count is the `n_ctx=16`
    // of the messages below.
    ASSERT_TRUE(causal_lm::kv_init(ring, m.plan.primary, 16, 2, 12, 2, GGML_TYPE_F32));
    // Each case breaks one bound. In the ring overflow, 8 new frames from slot 12 would end at 20
    // in a ring of 16. The chunk of 6 frames fails because the projector joins four encoder frames
    // into one embedding, and 6 is no multiple of 4.
    const std::vector<Case> cases = {
        {"four frames", [&] { return build_encoder_graph(b.ctx(), m.weights, m.hparams, 4, true).graph; },
         "voxtral_realtime encoder: invalid n_mel_frames=4"},
        {"five frames", [&] { return build_encoder_graph(b.ctx(), m.weights, m.hparams, 5, true).graph; },
         "voxtral_realtime encoder: T_enc=2 too small"},
        {"odd chunk", [&] { return build_embedder_chunk_graph(b.ctx(), m.weights, m.hparams, 7).graph; },
         "voxtral_realtime embedder chunk: invalid n_new_mel=7"},
        {"empty chunk", [&] { return build_embedder_chunk_graph(b.ctx(), m.weights, m.hparams, 0).graph; },
         "voxtral_realtime embedder chunk: invalid n_new_mel=0"},
        {"ring overflow",
         [&] { return build_encoder_chunk_graph(b.ctx(), m.weights, m.hparams, ring, 8, 12, 4, 16, true).graph; },
         "voxtral_realtime enc-chunk: invalid arg (n_new=8 write_slot=12 read_start=4 read_len=16 n_ctx=16)"},
        {"not a whole embedding",
         [&] { return build_encoder_chunk_graph(b.ctx(), m.weights, m.hparams, ring, 6, 0, 0, 6, true).graph; },
         "voxtral_realtime enc-chunk: invalid arg (n_new=6 write_slot=0 read_start=0 read_len=6 n_ctx=16)"},
        {"prefill past the cache",
         [&] {
             // One position more than the 2048 slots that a default session's cache has.
             return build_prefill_graph(b.ctx(), m.weights, m.hparams, b.s().kv, nullptr, 2049, true, false).graph;
         },
         "voxtral_realtime prefill: invalid arg (T=2049)"},
        {"step past the cache",
         [&] { return build_step_graph(b.ctx(), m.weights, m.hparams, b.s().kv, nullptr, 4096, true).io.graph; },
         "voxtral_realtime step: invalid arg (max_n_kv=4096)"},
        {"verify of nothing",
         [&] { return build_verify_graph(b.ctx(), m.weights, m.hparams, b.s().kv, nullptr, 0, 8, true).graph; },
         "voxtral_realtime verify: invalid arg (T_verify=0 max_n_kv=8)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture per case, so that a message from an earlier case cannot satisfy this one.
        LogCapture log;
        EXPECT_FALSE(c.built());
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
    }
    // The smallest inputs that fit are built.
    EXPECT_TRUE(build_encoder_graph(b.ctx(), m.weights, m.hparams, 8, true).graph);
    // Two mel frames make one encoder frame, so 2 is the least chunk that leaves no half step
    // over.
    EXPECT_TRUE(build_embedder_chunk_graph(b.ctx(), m.weights, m.hparams, 2).graph);
    // Four new frames make one embedding, and writing them at slot 12 ends at 16, exactly the end
    // of the ring. Reading 16 slots from 0 covers the whole ring, so both bounds are met without a
    // slot to spare.
    EXPECT_TRUE(build_encoder_chunk_graph(b.ctx(), m.weights, m.hparams, ring, 4, 12, 0, 16, true).graph);
}

// The outputs of one whole-utterance run, copied to host memory so that they outlive the graph.
struct Whole {
    Vec embedder, enc, proj;
    int T_enc = 0, n_embed = 0;
};

// Runs the whole clip in one graph and gives the reference the chunked run must match. Marking the
// inner tensors as outputs has to happen before `run` allocates the graph, or their memory could
// be reused by later nodes.
Whole whole_encoder(const Bench& b, const Vec& mel_frames, int n, bool flash) {
    const Model& m = b.model();
    const EncoderGraph g = build_encoder_graph(b.ctx(), m.weights, m.hparams, n, flash);
    const int W = m.hparams.enc_sliding_window;
    // Kept past the compute without dumps too.
    ggml_set_output(g.embedder_out);
    ggml_set_output(g.enc_out);
    b.run(g.graph, [&] {
        set_f32(g.mel_in, mel_frames);
        set_i32(g.positions, range(0, g.T_enc));
        // Causal and limited to a window: frame i sees itself and the W - 1 frames before it. With
        // a W of 4, frame 10 sees 7 to 10.
        set_mask(g.attn_mask, g.T_enc, g.T_enc, [W](int i, int j) { return j <= i && i - j < W; });
    });
    return {get(g.embedder_out), get(g.enc_out), get(g.proj_out), g.T_enc, g.n_embed};
}

TEST(VoxtralRealtimeGraphs, ChunkGraphsOverEvenPiecesGiveTheWholeEncoder) {
    const Bench b(vxr_test::ModelFile{}, "vxr_chunks.gguf");
    const Model& m = b.model();
    const HParams& h = m.hparams;
    const int M = h.enc_num_mel_bins, D = h.enc_d_model, H = h.dec_hidden, W = h.enc_sliding_window;
    const int n = 64;  // frame-major rows of M values
    const Vec mel = test_support::random_values(size_t(M) * n, 11, 1.0f);
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash);
        b.s().enc_use_flash = flash;
        const Whole whole = whole_encoder(b, mel, n, flash);
        // The 64 mel frames are halved to 32 encoder frames, and groups of four of these give 8
        // embeddings.
        ASSERT_EQ(whole.T_enc, 32);
        ASSERT_EQ(whole.n_embed, 8);

        causal_lm::KvCache ring;
        // Room for all 32 encoder frames of the clip, so the ring never wraps and a frame's slot
        // equals its position.
        ASSERT_TRUE(causal_lm::kv_init(ring, m.plan.primary, 32, h.enc_n_heads, h.enc_head_dim, h.enc_n_layers,
                                       GGML_TYPE_F32));
        // The state carried between chunks starts as zeros, which stands for the zero padding to
        // the left of a causal convolution at the start of the clip. The first convolution looks
        // back two mel frames, the second one frame of width D.
        Vec conv0(size_t(M) * 2, 0.0f), conv1(size_t(D), 0.0f), embedder, proj, enc;
        int fill = 0;
        // Four rounds of 16 mel frames, each giving 8 encoder frames.
        for (int first = 0; first < n; first += 16) {
            const EmbedderChunkGraph e = build_embedder_chunk_graph(b.ctx(), m.weights, h, 16);
            const Vec chunk = cols(mel, M, first, 16);
            b.run(e.graph, [&] {
                set_f32(e.mel_in, chunk);
                set_f32(e.conv0_cache, conv0);
                set_f32(e.conv1_cache, conv1);
            });
            const Vec rows = get(e.out);
            embedder.insert(embedder.end(), rows.begin(), rows.end());
            // Frames 14 and 15, the last two of this chunk, are what the first convolution needs
            // to its left in the next.
            conv0 = cols(chunk, M, 14, 2);
            // The second convolution's left context exists only inside the graph, so the graph
            // returns it. It is read before the encoder chunk graph is built.
            conv1 = get(e.conv1_next);

            // Reads from the oldest frame the first new query may still see up to the last new
            // frame. With a W of 10 and 16 frames already stored, that is from 7 and 17 slots
            // long. On the first chunk the `max` keeps the start at 0.
            const int read_start = std::max(0, fill - W + 1), read_len = fill + 8 - read_start;
            const EncoderChunkGraph c =
                build_encoder_chunk_graph(b.ctx(), m.weights, h, ring, 8, fill, read_start, read_len, flash);
            ggml_set_output(c.enc_out);
            b.run(c.graph, [&] {
                set_f32(c.embed_in, rows);
                // Positions go on from the frames already stored; starting at 0 in each chunk
                // would part the result from the whole run.
                set_i32(c.positions, range(fill, 8));
                set_mask(c.mask, read_len, 8, [&](int i, int j) {
                    // Turns window columns and chunk rows back into positions in the clip, so the
                    // rule is the same as in the whole run. The lower bound is still needed: the
                    // read window suits the first new query, and later ones must lose the oldest
                    // keys. With a W of 10 and a fill of 16, the last query is 23 and sees only 14
                    // to 23, so key 7 in column 0 is closed.
                    const int key = read_start + j, query = fill + i;
                    return key <= query && query - key < W;
                });
            });
            const Vec p = get(c.proj_out), x = get(c.enc_out);
            proj.insert(proj.end(), p.begin(), p.end());
            enc.insert(enc.end(), x.begin(), x.end());
            // Moves on only after the chunk is computed, since the slots, positions and mask above
            // are all taken from the old value.
            fill += 8;
        }
        // The embedder gets the tighter bound, as it is only the convolutions; the rounding of the
        // attention layers adds up in the other two.
        expect_close(embedder, whole.embedder, 1e-4f, "embedder");
        expect_close(enc, whole.enc, 2e-3f, "encoder");
        expect_close(proj, whole.proj, 2e-3f, "projector");
        EXPECT_EQ(proj.size(), size_t(H) * 8);
    }
}

TEST(VoxtralRealtimeGraphs, TimeEmbeddingAndScales) {
    const Vec freqs = {1.0f, 0.5f, 0.25f};
    // The first half holds the cosines and the second half the sines, so at time 0 it is ones and
    // then zeros.
    EXPECT_EQ(time_embedding(freqs, 0), (Vec{1, 1, 1, 0, 0, 0}));
    const Vec at3 = time_embedding(freqs, 3);
    // Index 1 is the cosine of 3 * 0.5 = 1.5. Index 5 is the third sine, that of 3 * 0.25 = 0.75.
    EXPECT_FLOAT_EQ(at3[1], float(std::cos(1.5)));
    EXPECT_FLOAT_EQ(at3[5], float(std::sin(0.75)));

    const Bench b(vxr_test::ModelFile{}, "vxr_scales.gguf");
    const Model& m = b.model();
    const HParams& h = m.hparams;
    const int H = h.dec_hidden, A = h.ada_hidden;
    Session& s = b.s();
    // Ends with delay 0, which the reuse checks after the loop rely on.
    for (int32_t delay : {6, 0}) {
        SCOPED_TRACE(delay);
        ASSERT_EQ(compute_ada_scales(s, m, delay), TRANSCRIBE_OK);
        const Vec freq = get(m.weights.time_inv_freq);
        const Vec t = time_embedding(freq, delay);
        const Vec got = get(s.ada_scale);
        ASSERT_EQ(got.size(), size_t(H) * h.dec_n_layers);
        for (int l = 0; l < h.dec_n_layers; ++l) {
            const DecBlock& blk = m.weights.dec_blocks[size_t(l)];
            Vec hidden = block_ref::linear(get(blk.ada_1), nullptr, t, H, A, 1);
            // The exact GELU through the error function; the tanh approximation could miss the
            // tight tolerance below.
            for (float& v : hidden) v = 0.5f * v * (1.0f + std::erf(v / std::sqrt(2.0f)));
            const Vec out = block_ref::linear(get(blk.ada_2), nullptr, hidden, A, H, 1);
            const Vec norm = get(blk.norm_ffn);
            Vec want(static_cast<size_t>(H));
            // The scale is folded into the weight of the norm before the feed-forward part. An
            // output of 0 leaves that weight as it is, because of the added 1.
            for (int i = 0; i < H; ++i) want[size_t(i)] = (1.0f + out[size_t(i)]) * norm[size_t(i)];
            // All layers share one tensor with a column of H values each, so column l must belong
            // to layer l.
            expect_close(cols(got, H, l, 1), want, 1e-5f, "layer " + std::to_string(l));
        }
    }
    // Computed once per delay: the same delay again reuses the tensor.
    EXPECT_EQ(s.ada_computes, 2);
    ASSERT_EQ(compute_ada_scales(s, m, 0), TRANSCRIBE_OK);
    EXPECT_EQ(s.ada_computes, 2);
    // Delay 6 was computed once before, but the session keeps only the latest scales, so going
    // back to it costs a third computation.
    ASSERT_EQ(compute_ada_scales(s, m, 6), TRANSCRIBE_OK);
    EXPECT_EQ(s.ada_computes, 3);
    EXPECT_STREQ(ggml_get_name(s.ada_scale), "ada.scale_all");
}

TEST(VoxtralRealtimeGraphs, PrefillStepAndVerifyAgreeForOnePrefix) {
    const Bench b(vxr_test::ModelFile{}, "vxr_decoder.gguf");
    const Model& m = b.model();
    const HParams& h = m.hparams;
    Session& s = b.s();
    // The scales come first because each decoder graph below takes `s.ada_scale` as an input.
    ASSERT_EQ(compute_ada_scales(s, m, 6), TRANSCRIBE_OK);
    // Eight positions in all, of which five form the prefix. The remaining three are decoded step
    // by step and then verified together.
    const int H = h.dec_hidden, V = h.dec_vocab_size, T = 8, P = 5;
    const std::vector<int32_t> ids = {1, 32, 32, 40, 7, 3, 45, 12};
    const Vec audio = test_support::random_values(size_t(H) * T, 5, 1.0f);
    const auto causal = [](int r, int c) { return c <= r; };

    // All positions at once.
    const PrefillGraph all = build_prefill_graph(b.ctx(), m.weights, h, s.kv, s.ada_scale, T, true, true);
    b.run(all.graph, [&] {
        set_i32(all.input_ids, ids);
        set_f32(all.audio, audio);
        set_i32(all.positions, range(0, T));
        set_mask(all.attn_mask, T, T, causal);
    });
    const Vec want = get(all.logits);
    ASSERT_EQ(want.size(), size_t(V) * T);

    // Fills cache slots 0 to 4 again before each of the two continuations, so both start from the
    // same prefix. This prefill returns logits for its last position only, which are compared with
    // column P - 1 of the full run.
    const auto prefix = [&] {
        const PrefillGraph g = build_prefill_graph(b.ctx(), m.weights, h, s.kv, s.ada_scale, P, true, false);
        b.run(g.graph, [&] {
            set_i32(g.input_ids, std::vector<int32_t>(ids.begin(), ids.begin() + P));
            set_f32(g.audio, cols(audio, H, 0, P));
            set_i32(g.positions, range(0, P));
            set_mask(g.attn_mask, P, P, causal);
        });
        expect_close(get(g.logits), cols(want, V, P - 1, 1), 1e-3f, "last-row prefill");
    };

    // One step per later position, with a window wider than the prefix.
    prefix();
    const int n_kv = 16;
    for (int p = P; p < T; ++p) {
        const StepGraph g = build_step_graph(b.ctx(), m.weights, h, s.kv, s.ada_scale, n_kv, true);
        // The slot index is a 64-bit integer, and the write below takes its size from this
        // variable.
        const int64_t slot = p;
        b.run(g.io.graph, [&] {
            set_i32(g.io.token, {ids[size_t(p)]});
            set_f32(g.audio, cols(audio, H, p, 1));
            set_i32(g.io.position, {p});
            ggml_backend_tensor_set(g.io.kv_idx, &slot, 0, sizeof(slot));
            // Step 5 opens columns 0 to 5, its own slot included, and closes 6 to 15. The closed
            // slots may hold anything, so the result must not depend on the width of the window.
            set_mask(g.io.mask, n_kv, 1, [p](int, int c) { return c <= p; });
        });
        const Vec row = cols(want, V, p, 1);
        expect_close(get(g.logits), row, 1e-3f, "step " + std::to_string(p));
        int32_t arg = 0;
        ggml_backend_tensor_get(g.io.argmax, &arg, 0, sizeof(arg));
        // The token chosen inside the graph must be the one the full prefill favours at the same
        // position, not only have close logits.
        EXPECT_EQ(arg, int32_t(std::max_element(row.begin(), row.end()) - row.begin()));
    }

    // The same positions verified at once.
    prefix();
    const int Tv = T - P;
    const VerifyGraph g = build_verify_graph(b.ctx(), m.weights, h, s.kv, s.ada_scale, Tv, n_kv, true);
    b.run(g.graph, [&] {
        set_i32(g.input_ids, std::vector<int32_t>(ids.begin() + P, ids.end()));
        set_f32(g.audio, cols(audio, H, P, Tv));
        set_i32(g.positions, range(P, Tv));
        std::vector<int64_t> slots = {P, P + 1, P + 2};
        ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
        // Row r stands for position 5 + r: row 0 opens columns 0 to 5 and row 2 columns 0 to 7. No
        // verified position may see the tokens after it, or its logits would differ from those of
        // a single step.
        set_mask(g.mask, n_kv, Tv, [P](int r, int c) { return c <= P + r; });
    });
    // The three rows must equal columns 5 to 7 of the full prefill.
    expect_close(get(g.logits), cols(want, V, P, Tv), 1e-3f, "verify");
}

}  // namespace
