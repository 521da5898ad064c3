// The offline run on planted models, the host rows (masks, frame counts,
// budget, padding), the graphs against a plain loop reference through the
// dumps, and the decoder's equivalences (one graph = step by step, flash =
// plain, padded heads = unpadded).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/debug.h"
#include "engine/blocks/graph_harness.h"
#include "engine/moonshine_streaming/harness.h"
#include "engine/moonshine_streaming/reference.h"
#include "ggml-backend.h"
#include "models/moonshine_streaming/moonshine_streaming.h"
#include "support/log_capture.h"
#include "support/moonshine_streaming_fixture.h"
#include "support/scoped_env.h"
#include "transcribe.h"

namespace {

namespace ms = transcribe::moonshine_streaming;
using block_test::expect_close;
using ms_ref::Vec;
using test_support::MoonshineStreamingShape;

constexpr float kInf = std::numeric_limits<float>::infinity();

using ms_test::load;
using ms_test::Random;
using ms_test::random_model;
using ms_test::read_dump;
using ms_test::ModelPtr;
using ms_test::planted;
using ms_test::Planted;
using ms_test::session_of;
using ms_test::SessionPtr;
using ms_test::signal;

// ---- offline run ----

TEST(MoonshineStreamingRun, PlantedChainGivesKnownText) {
    // <s> -> hello -> world -> again -> ! -> </s>
    Planted p = planted({{1, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 2}});
    // One second at 16 kHz. The planted table decides the next token from the last one, so the
    // expected text does not depend on the signal.
    const std::vector<float> pcm = signal(16000);
    ASSERT_EQ(transcribe_run(p.session.get(), pcm.data(), int(pcm.size()), nullptr), 0);
    const auto& s = *p.session;
    EXPECT_EQ(s.text, "hello world again!");
    // The start token and the closing end token are not part of the result, which leaves four of
    // the six ids in the chain.
    ASSERT_EQ(s.tokens.size(), 4u);
    const int32_t ids[] = {3, 4, 5, 6};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s.tokens[i].id, ids[i]);
    // A token keeps its leading space, while the session and segment texts drop it at the front.
    EXPECT_EQ(s.tokens[0].text, " hello");
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].text, "hello world again!");
    EXPECT_EQ(s.segments[0].n_tokens, 4);
    // Without timestamps the segment end stays 0 and does not take the audio length.
    EXPECT_EQ(s.segments[0].t1_ms, 0);
    EXPECT_EQ(s.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_TRUE(s.has_result);

    // A second run of the same length reuses the cache and gives the same text.
    const auto* ms_session = static_cast<const ms::MoonshineStreamingSession*>(p.session.get());
    // The handle is noted before the second run, so the comparison after it would catch a cache
    // that was freed and allocated again.
    const ggml_backend_buffer_t cache = ms_session->kv.buf;
    ASSERT_EQ(transcribe_run(p.session.get(), pcm.data(), int(pcm.size()), nullptr), 0);
    EXPECT_EQ(ms_session->kv.buf, cache);
    EXPECT_EQ(s.text, "hello world again!");
    // Five rows are filled: the start token and the four words fed back. The end token is
    // predicted but never fed, so it takes no row.
    EXPECT_EQ(ms_session->kv.n_past, 5);
    EXPECT_EQ(ms_session->kv.n_used, 5);
}

// Id 2 follows the start token directly. The run still returns 0, and an empty result shows as
// has_result being false, not as an error status.
TEST(MoonshineStreamingRun, EndOfSequenceAtOnceIsAnEmptyResult) {
    Planted p = planted({{1, 2}});
    const std::vector<float> pcm = signal(4000);
    ASSERT_EQ(transcribe_run(p.session.get(), pcm.data(), int(pcm.size()), nullptr), 0);
    EXPECT_EQ(p.session->text, "");
    EXPECT_TRUE(p.session->tokens.empty());
    EXPECT_TRUE(p.session->segments.empty());
    EXPECT_FALSE(p.session->has_result);
}

TEST(MoonshineStreamingRun, ChainLongerThanTheBudgetIsTruncatedAndKept) {
    // A cycle that never ends: a b a b ...
    Planted p = planted({{1, 7}, {7, 8}, {8, 7}});
    // 32000 samples are 400 raw frames of 80, and the two halvings leave 100 encoder frames.
    const std::vector<float> pcm = signal(32000);  // 2 s: 100 encoder frames -> 37 tokens
    test_support::LogCapture log;
    // The status reports the cut, yet tokens, text and segment are filled as for a complete run,
    // and callers may use them.
    ASSERT_EQ(transcribe_run(p.session.get(), pcm.data(), int(pcm.size()), nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(p.session->tokens.size(), 37u);
    EXPECT_EQ(p.session->text.substr(0, 5), "a b a");
    EXPECT_EQ(p.session->segments.size(), 1u);
    bool warned = false;
    for (const auto& [level, line] : log.lines()) {
        // All three conditions must hold for one and the same line; parts spread over several
        // messages do not count.
        warned |= level == TRANSCRIBE_LOG_WARN &&
                  line.find("output truncated at 37 tokens") != std::string::npos &&
                  line.find("generation budget (37)") != std::string::npos;
    }
    EXPECT_TRUE(warned);
}

// Audio beyond the learned positions is refused before any graph, with 17.
TEST(MoonshineStreamingRun, AudioBeyondThePositionsIsRefused) {
    Planted p = planted({{1, 3}, {3, 2}}, 80, 32);  // 32 frames of 20 ms: 640 ms
    EXPECT_EQ(p.model->caps.max_audio_ms, 640);
    // 640 ms at 16 samples per millisecond fills the 32 positions exactly. One more sample pads to
    // 129 raw frames, which become 65 and then 33 encoder frames, one too many.
    const std::vector<float> fits = signal(640 * 16), longer = signal(640 * 16 + 1);
    EXPECT_EQ(transcribe_run(p.session.get(), fits.data(), int(fits.size()), nullptr), 0);
    EXPECT_EQ(p.session->text, "hello");
    test_support::LogCapture log;
    EXPECT_EQ(transcribe_run(p.session.get(), longer.data(), int(longer.size()), nullptr),
              TRANSCRIBE_ERR_INPUT_TOO_LONG);
    // The run before this left a result, so the refused run must have cleared it rather than
    // leaving old text to be read as new.
    EXPECT_FALSE(p.session->has_result);
    // A zero encode time shows that the refusal came before the encoder did any work.
    EXPECT_EQ(p.session->encode_us, 0);
}

TEST(MoonshineStreamingRun, AbortStopsBeforeTheNextGraph) {
    Planted p = planted({{1, 3}, {3, 4}, {4, 2}});
    int calls = 0;
    // A lambda without captures converts to the plain function pointer the session holds, so the
    // counter travels through the user pointer. The first two polls let the run go on and the
    // third stops it.
    p.session->abort_callback = [](void* user) { return ++*static_cast<int*>(user) >= 3 ? 1 : 0; };
    p.session->abort_user_data = &calls;
    const std::vector<float> pcm = signal(8000);
    EXPECT_EQ(transcribe_run(p.session.get(), pcm.data(), int(pcm.size()), nullptr), TRANSCRIBE_ERR_ABORTED);
    // A lower bound only, since the number of polls after the first refusal is not promised.
    EXPECT_GE(calls, 3);
}

// ---- host rows ----

TEST(MoonshineStreamingRows, SlidingWindowMasks) {
    std::vector<float> m(9);
    // Rows are the attending frame and columns the frame attended to. With left 2 and right 1, row
    // 1 allows columns 0 and 1.
    ms::build_sliding_window_mask(3, 2, 1, m.data());
    const std::vector<float> want = {0, -kInf, -kInf, 0, 0, -kInf, -kInf, 0, 0};
    EXPECT_EQ(m, want);

    const int T = 30;
    std::vector<float> big(size_t(T) * T);
    ms::build_sliding_window_mask(T, 16, 4, big.data());
    // Row 20 with left 16 and right 4 reaches from 20 - 15 = 5 to 20 + 3 = 23, because both sizes
    // include frame 20 itself. A row away from the edges shows both limits.
    for (int j = 0; j < T; ++j) EXPECT_EQ(big[size_t(20) * T + j] == 0.0f, j >= 5 && j <= 23) << j;
}

TEST(MoonshineStreamingRows, FramesBudgetRotaryAndDumpLayers) {
    ms::MoonshineStreamingHParams h;
    h.frame_len = 80;
    h.max_position_embeddings = 448;
    struct Frames {
        int64_t samples;
        int32_t T;
    };
    // 12 raw frames go to 6 and then 3, while 13 go to 7 and then 4, as each halving rounds up. 79
    // samples are no whole frame and count as nothing.
    for (const Frames& c : {Frames{12 * 80, 3}, Frames{13 * 80, 4}, Frames{79, 0}, Frames{80, 1}}) {
        EXPECT_EQ(ms::encoder_frames(h, c.samples), c.T) << c.samples;
    }
    const std::vector<float> pcm(1000, 1.0f);
    // 1000 samples are 12.5 frames, so 40 zeros bring them to 13 frames or 1040 samples.
    const std::vector<float> padded = ms::right_pad_pcm(pcm.data(), 1000, 80);
    ASSERT_EQ(padded.size(), 1040u);
    EXPECT_EQ(padded[999], 1.0f);
    EXPECT_EQ(padded[1000], 0.0f);
    EXPECT_EQ(ms::encoder_frames(h, 1040), 4);
    // A length that is already a multiple of the frame gains no extra frame.
    EXPECT_EQ(ms::right_pad_pcm(pcm.data(), 960, 80).size(), 960u);
    // A frame length of 0 leaves the samples as they are and must not end in a division by zero.
    EXPECT_EQ(ms::right_pad_pcm(pcm.data(), 1000, 0).size(), 1000u);

    EXPECT_EQ(ms::token_budget(h, 100), 37);
    h.max_position_embeddings = 30;
    EXPECT_EQ(ms::token_budget(h, 100), 30);  // the position cap

    h.dec_head_dim = 64;
    h.partial_rotary_factor = 0.8f;
    // 64 * 0.8 is 51.2, cut to an even 50 because rotation works on pairs. The 5-wide head below
    // likewise gives 4.
    EXPECT_EQ(ms::rotary_dims(h), 50);
    h.dec_head_dim = 5;
    h.partial_rotary_factor = 1.0f;
    EXPECT_EQ(ms::rotary_dims(h), 4);

    std::vector<int> picked;
    for (int i = 0; i < 10; ++i)
        if (ms::dump_block_index(i, 10)) picked.push_back(i);
    // Ten layers are thinned to five spread over the depth, first and last included. With eight
    // layers, every one is dumped.
    EXPECT_EQ(picked, (std::vector<int>{0, 2, 4, 7, 9}));
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(ms::dump_block_index(i, 8));
}

// ---- graphs against the reference ----

ms_ref::Dims dims_of(const ms::MoonshineStreamingHParams& h) {
    // The values follow the field order of Dims. The rotated width comes from the code under test,
    // so the reference would share a mistake in it; the fixed values in
    // FramesBudgetRotaryAndDumpLayers guard that.
    return {h.frame_len,   h.enc_d_model, h.enc_n_heads, h.enc_head_dim, h.enc_ffn_dim,
            h.dec_d_model, h.dec_n_heads, h.dec_ffn_dim, h.vocab_size,   ms::rotary_dims(h),
            h.cmvn_eps,    h.rope_theta,  std::vector<int>(h.sliding_windows.begin(), h.sliding_windows.end())};
}

constexpr float k_tol = 2e-3f;  // flash attention rounds through F16

TEST(MoonshineStreamingGraphs, DumpsMatchTheReference) {
    MoonshineStreamingShape shape;
    shape.enc_layers = 3;
    // Two entries for each of the three encoder layers, a different pair each time, so a mix-up
    // between layers or between left and right shows in the block outputs.
    shape.windows = {16, 4, 2, 1, 3, 2};
    // Set together with a decoder width of its own below, so that the adapter has a projection to
    // compare.
    shape.adapter_proj = true;
    shape.dec_d = 12;
    shape.dec_ffn = 10;
    Random r = random_model(shape, "taps.gguf");
    SessionPtr session = session_of(r.model.get());
    const std::string dir = test_support::temp_path("ms-taps");
    // Dumps left by an earlier run must go, or a tap that is no longer written would still be
    // found and could pass.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::vector<float> pcm = signal(8 * 30 + 3);  // padded to 31 raw frames
    {
        // The variable lasts only for this block. The debug state is reset once inside it and once
        // after it, so that dumping starts for this run and does not carry over into later tests.
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
        transcribe::debug::reset_state();
        const transcribe_status s = transcribe_run(session.get(), pcm.data(), int(pcm.size()), nullptr);
        // Random weights may never pick the end token, so running into the budget is as good an
        // outcome as a normal end.
        EXPECT_TRUE(s == 0 || s == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << s;
    }
    transcribe::debug::reset_state();

    const auto& m = *static_cast<const ms::MoonshineStreamingModel*>(r.model.get());
    const ms_ref::Dims d = dims_of(m.hparams);
    std::vector<float> padded = pcm;
    // The reference takes whole frames only: 243 samples become 248, or 31 raw frames, which
    // shrink to 16 and then 8.
    padded.resize(8 * 31, 0.0f);
    const ms_ref::Encoder enc = ms_ref::encode(r.values, d, padded);
    ASSERT_EQ(enc.T, 8);
    // Tolerance 0, because padding must copy the samples and not compute anything.
    expect_close(read_dump(dir, "enc.audio.in"), padded, 0, "audio");
    expect_close(read_dump(dir, "enc.embedder.cmvn.out"), enc.cmvn, k_tol, "cmvn");
    expect_close(read_dump(dir, "enc.embedder.comp.out"), enc.comp, k_tol, "comp");
    expect_close(read_dump(dir, "enc.embedder.linear.out"), enc.linear, k_tol, "linear");
    // The convolution dumps are time-major, unlike the other taps, and must be transposed before
    // an element-wise comparison.
    expect_close(ms_ref::from_time_major(read_dump(dir, "enc.embedder.conv1.out"), 2 * d.E, enc.N1), enc.conv1, k_tol,
                 "conv1");
    expect_close(ms_ref::from_time_major(read_dump(dir, "enc.embedder.conv2.out"), d.E, enc.T), enc.conv2, k_tol,
                 "conv2");
    for (int l = 0; l < 3; ++l) {
        expect_close(read_dump(dir, "enc.block." + std::to_string(l) + ".out"), enc.blocks[size_t(l)], k_tol,
                     "block " + std::to_string(l));
    }
    expect_close(read_dump(dir, "enc.final"), enc.final, k_tol, "final");

    Vec adapted = ms_ref::adapt(r.values, d, enc.final, 0);
    // The projection follows the addition of positions; swapping the two would add E-wide
    // positions to D-wide frames.
    adapted = block_ref::linear(r.values.at("adapter.proj.weight"), nullptr, adapted, d.E, d.D, enc.T);
    expect_close(read_dump(dir, "adapter.out"), adapted, k_tol, "adapter");

    // The decoder taps are compared for the start token alone at position 0, so the reference
    // decodes the single id 1.
    const ms_ref::Decoder dec = ms_ref::decode(r.values, d, {1}, adapted, enc.T);
    for (int l = 0; l < 2; ++l) {
        expect_close(read_dump(dir, "dec.block." + std::to_string(l) + ".out"), dec.blocks[size_t(l)], k_tol,
                     "dec block " + std::to_string(l));
    }
    expect_close(read_dump(dir, "dec.out_before_head"), dec.out_before_head, k_tol, "before head");
    expect_close(read_dump(dir, "dec.logits"), dec.logits, k_tol, "logits");
}

// Decoder graphs over a session's cache, after a run filled its cross rows.
struct DecoderBench {
    // The model is declared before the session, so it is destroyed after it; the session was made
    // from a raw pointer to that model. s and m are borrowed views of the two.
    Random r;
    SessionPtr session;
    ms::MoonshineStreamingSession* s = nullptr;
    const ms::MoonshineStreamingModel* m = nullptr;
    int T = 0;
    Vec adapted;

    DecoderBench(const MoonshineStreamingShape& shape, const std::string& name) : r(random_model(shape, name)) {
        session = session_of(r.model.get());
        s = static_cast<ms::MoonshineStreamingSession*>(session.get());
        m = static_cast<const ms::MoonshineStreamingModel*>(r.model.get());
        // 192 samples are exactly 24 frames of 8, so the reference below can take the same pcm
        // without padding.
        const std::vector<float> pcm = signal(8 * 24);
        const transcribe_status st = transcribe_run(session.get(), pcm.data(), int(pcm.size()), nullptr);
        // A constructor cannot use ASSERT, which returns a value-less result from the enclosing
        // function, so a failure is recorded and construction goes on.
        EXPECT_TRUE(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
        T = s->kv.n_cross();
        const ms_ref::Dims d = dims_of(m->hparams);
        // No adapter projection is applied here, so this only suits shapes whose encoder and
        // decoder widths agree.
        adapted = ms_ref::adapt(r.values, d, ms_ref::encode(r.values, d, pcm).final, 0);
    }

    // Log-softmax scores [V, n] of ids at positions n_past ..
    Vec scores(const std::vector<int32_t>& ids, int n_past, bool flash) {
        const int n = int(ids.size());
        EXPECT_TRUE(ms::ensure_compute_ctx(*s, 4u << 20));
        transcribe::attn_decoder::DecoderGraph g =
            ms::build_decoder_graph_kv(s->compute_ctx, m->weights, m->hparams, s->kv, n, n_past, T, false, flash);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        // The scheduler must let go of the previous graph before it allocates this one, since
        // scores is called several times on one session.
        ggml_backend_sched_reset(s->sched);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(s->sched, g.graph));
        std::vector<int32_t> pos(static_cast<size_t>(n), 0);
        // Positions continue after the cached tokens, so a step at n_past = 3 feeds position 3,
        // not 0.
        for (int i = 0; i < n; ++i) pos[size_t(i)] = n_past + i;
        ggml_backend_tensor_set(g.token_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
        // A single token may see every cached row and itself, so only two or more need a mask.
        // With n_past = 2 and n = 2, row 0 blocks only column 3 and row 1 blocks nothing.
        if (n >= 2) {
            std::vector<float> mask(size_t(n_past + n) * n);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n_past + n; ++j) mask[size_t(i) * (n_past + n) + j] = j <= n_past + i ? 0 : -kInf;
            ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
        EXPECT_EQ(ggml_backend_sched_graph_compute(s->sched, g.graph), GGML_STATUS_SUCCESS);
        Vec out(size_t(ggml_nelements(g.logits)));
        ggml_backend_tensor_get(g.logits, out.data(), 0, out.size() * sizeof(float));
        return out;
    }
};

TEST(MoonshineStreamingGraphs, OneGraphEqualsStepByStepAndFlashEqualsPlain) {
    MoonshineStreamingShape shape;
    shape.partial_rotary_factor = 0.8f;  // 8-wide heads: 6 rotated dimensions
    DecoderBench b(shape, "steps.gguf");
    const std::vector<int32_t> ids = {1, 4, 7, 3, 5};
    const int V = b.m->hparams.vocab_size, n = int(ids.size());
    // The reference always takes the whole sequence from position 0, so it checks the single
    // graph, and the steps are then checked against that graph.
    const ms_ref::Decoder ref = ms_ref::decode(b.r.values, dims_of(b.m->hparams), {1, 4, 7, 3, 5}, b.adapted, b.T);
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "plain");
        const Vec all = b.scores(ids, 0, flash);
        expect_close(all, ref.logits, k_tol, "one graph");
        Vec steps;
        // The steps must run in ascending order: step p reads the self-attention rows 0 to p - 1
        // that the steps before it wrote to the cache.
        for (int p = 0; p < n; ++p) {
            const Vec one = b.scores({ids[size_t(p)]}, p, flash);
            steps.insert(steps.end(), one.begin(), one.end());
        }
        expect_close(steps, all, k_tol, "step by step");
        ASSERT_EQ(steps.size(), size_t(V * n));
    }
}

TEST(MoonshineStreamingGraphs, PaddedHeadsGiveTheSameScores) {
    struct Case {
        // The padding setting, and whether it should change an 8-wide head: 8 is already a
        // multiple of 8, 3 leads to 9 and 16 leads to 16.
        int pad;
        bool pads;
    };
    // Filled by the first case, the one without padding, which must therefore stay first in the
    // list.
    Vec unpadded;
    for (const Case& c : {Case{0, false}, Case{8, false}, Case{3, true}, Case{16, true}}) {
        SCOPED_TRACE(c.pad);
        MoonshineStreamingShape shape;
        shape.pad_head_dim = c.pad;
        DecoderBench b(shape, "pad.gguf");
        ASSERT_TRUE(ms::ensure_compute_ctx(*b.s, 16u << 20));
        const ms::EncoderBuild e = ms::build_encoder_graph(b.s->compute_ctx, b.m->weights, b.m->hparams, 8 * 24, true);
        ASSERT_NE(e.graph, nullptr);
        bool has_pad = false;
        // Only PAD nodes with an input 8 wide, the head width, count; padding of another width
        // does not mark a case as padded.
        for (int i = 0; i < ggml_graph_n_nodes(e.graph); ++i) has_pad |= ggml_graph_node(e.graph, i)->op == GGML_OP_PAD &&
                                                                          ggml_graph_node(e.graph, i)->src[0]->ne[0] == 8;
        EXPECT_EQ(has_pad, c.pads);
        // The widest padding also switches to flash attention, so its scores are held against
        // plain unpadded ones.
        const Vec scores = b.scores({1, 4, 7}, 0, c.pad == 16);
        if (unpadded.empty()) {
            unpadded = scores;
        } else {
            expect_close(scores, unpadded, k_tol, "padded");
        }
    }
}

TEST(MoonshineStreamingGraphs, DecoderPastTheCacheIsRefused) {
    DecoderBench b({}, "cap.gguf");
    test_support::LogCapture log;
    ASSERT_TRUE(ms::ensure_compute_ctx(*b.s, 4u << 20));
    const int n_ctx = b.s->kv.n_ctx;
    // One row is free but two tokens are asked for: n_ctx - 1 + 2 = n_ctx + 1. The builder must
    // answer with a null graph instead of writing past the cache.
    const auto g = ms::build_decoder_graph_kv(b.s->compute_ctx, b.m->weights, b.m->hparams, b.s->kv, 2, n_ctx - 1,
                                              b.T, true, true);
    EXPECT_EQ(g.graph, nullptr);
    bool said = false;
    for (const auto& [level, line] : log.lines()) {
        said |= line.find("moonshine_streaming decoder_kv: n_kv=" + std::to_string(n_ctx + 1) + " exceeds n_ctx=" +
                          std::to_string(n_ctx)) != std::string::npos;
    }
    EXPECT_TRUE(said);
}

}  // namespace
