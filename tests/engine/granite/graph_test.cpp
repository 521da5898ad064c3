// The granite speech frame stacking, encoder and projector graphs against a
// plain C++ reference on tiny random models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "engine/granite/encoder_reference.h"
#include "ggml-backend.h"
#include "models/granite/granite.h"
#include "support/engine_threads.h"
#include "support/granite_fixture.h"
#include "transcribe.h"

namespace granite_graph_test {

using namespace granite_reference;
using test_support::GraniteShape;
using transcribe::granite::GraniteModel;
using transcribe::granite::GraniteProjBlock;

// Writes a tiny granite file of the given shape, loads it through the public API and holds the
// handle until destruction, so references from `get` are valid no longer than this object.
class Model {
public:
    explicit Model(const GraniteShape& shape) {
        const std::string path = test_support::write_granite_model(test_support::temp_path("graph.gguf"), shape, 11);
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // load is recorded as a test failure and construction goes on.
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model_), TRANSCRIBE_OK);
    }
    ~Model() { transcribe_model_free(model_); }
    // The downcast is unchecked; it holds because the constructor loads a file written by the
    // granite fixture.
    const GraniteModel& get() const { return *static_cast<const GraniteModel*>(model_); }

private:
    transcribe_model* model_ = nullptr;
};

// ---- reference ----

struct EncoderTaps {
    std::map<std::string, Matrix> taps;
    Matrix out;
};

// Runs the encoder layer by layer in double precision and records the same named taps that the
// graph exposes, so `run_encoder` and this function can be compared key by key.
EncoderTaps encoder_reference(const GraniteModel& m, const Matrix& mel) {
    const auto& w = m.weights;
    const auto& h = m.hparams;
    EncoderTaps r;
    Matrix x = linear(mel, host(w.input_linear_w), host(w.input_linear_b));
    r.taps["enc.input_linear.out"] = x;
    std::vector<int32_t> cat = h.enc_cat_hidden_layers;
    std::sort(cat.begin(), cat.end());
    std::vector<Matrix> captured;
    const int n = int(w.enc_blocks.size());
    for (int i = 0; i < n; ++i) {
        x = encoder_layer(x, w.enc_blocks[size_t(i)], size_t(h.enc_n_heads), size_t(h.enc_context_size),
                          size_t(h.enc_max_pos_emb))
                .out;
        // Entries count layers from one: entry 1 takes the output of i = 0. Parts are pushed in
        // layer order, so {3, 1} gives layer 1 and then layer 3. The copy is made before the
        // bypass below changes x.
        for (int32_t entry : cat) {
            if (entry == i + 1) captured.push_back(x);
        }
        // The bypass follows layer n / 2, counted from one: with two or three layers that is i =
        // 0. With one layer n / 2 is 0, which i + 1 cannot equal, so there is no bypass.
        if (i + 1 == n / 2) {
            Matrix p = linear(x, host(w.ctc_proj_w), host(w.ctc_proj_b));
            for (auto& row : p) softmax(row);
            // The softmax output is projected back and added to x, so the later layers see the
            // sum.
            x = add(x, linear(p, host(w.ctc_bypass_w), host(w.ctc_bypass_b)));
        }
        // Taken after the bypass, unlike the captures: with two layers the tap of block 0 contains
        // the bypass term. Indices may coincide (n = 2 gives 0, 1, 1), and the map then keeps one
        // entry.
        if (i == 0 || i == n / 2 || i == n - 1) r.taps["enc.block." + std::to_string(i) + ".out"] = x;
    }
    // The final output goes last even if it was captured too. For three layers and {3, 1} the
    // parts are layer 1, layer 3 and layer 3 again, so a row of the result is three hidden sizes
    // wide.
    captured.push_back(x);
    r.out.assign(x.size(), {});
    for (const Matrix& part : captured) {
        // Joins the parts along the feature axis: the frame count stays the same and the rows get
        // longer.
        for (size_t t = 0; t < x.size(); ++t) r.out[t].insert(r.out[t].end(), part[t].begin(), part[t].end());
    }
    r.taps["enc.out"] = r.out;
    return r;
}

// Cuts the frames into windows and lets a fixed set of queries attend to each window through the
// projector blocks. `frames` is taken by value because it is padded here; it must hold at least
// one row, as the pad width is read from the first.
std::map<std::string, Matrix> projector_reference(const GraniteModel& m, Matrix frames) {
    const auto& w = m.weights;
    const auto& h = m.hparams;
    const size_t window = size_t(h.window_size), nq = size_t(h.window_size / h.downsample_rate);
    const size_t Q = size_t(h.prj_hidden), heads = size_t(h.prj_n_heads);
    const double eps = h.prj_layer_norm_eps;
    // Rounds up, so a partial window counts: 10 frames with a window of 6 give 2 windows, and the
    // resize below appends 2 zero rows to reach 12.
    const size_t n_win = (frames.size() + window - 1) / window;
    frames.resize(n_win * window, std::vector<double>(frames[0].size(), 0.0));
    const Values query = host(w.proj_query);
    // The model stores three query rows, flat with Q values per row. A window that needs more
    // repeats them further down.
    Matrix queries(3, std::vector<double>(Q));
    for (size_t r = 0; r < 3; ++r) {
        for (size_t c = 0; c < Q; ++c) queries[r][c] = query[c + Q * r];
    }
    // The queries are normalised once, ahead of the window loop, and every window starts from the
    // same rows.
    queries = layer_norm(queries, host(w.qformer_final_norm_w), host(w.qformer_final_norm_b), eps);
    Matrix qformer_out;
    for (size_t win = 0; win < n_win; ++win) {
        // Windows are independent: y is rebuilt from the queries for each one, and attention
        // reaches just the frames of this slice.
        const Matrix f = rows(frames, win * window, (win + 1) * window);
        Matrix y;
        // With a window of 12 and a downsample rate of 2, nq is 6 and the rows used are 0, 1, 2,
        // 0, 1, 2.
        for (size_t r = 0; r < nq; ++r) y.push_back(queries[r % 3]);
        // Each sublayer adds its residual first and normalises the sum afterwards. Changing that
        // order would give other values than the graph.
        for (const GraniteProjBlock& b : w.proj_blocks) {
            Matrix a = no_rel_attention(linear(y, host(b.sa_q_w), host(b.sa_q_b)), linear(y, host(b.sa_k_w), host(b.sa_k_b)),
                                        linear(y, host(b.sa_v_w), host(b.sa_v_b)), heads);
            y = layer_norm(add(linear(a, host(b.sa_out_w), host(b.sa_out_b)), y), host(b.sa_norm_w), host(b.sa_norm_b), eps);
            // Cross attention: the queries come from y, while keys and values come from the
            // window's encoder frames, zero padding included. No mask hides the padding.
            a = no_rel_attention(linear(y, host(b.ca_q_w), host(b.ca_q_b)), linear(f, host(b.ca_k_w), host(b.ca_k_b)),
                                 linear(f, host(b.ca_v_w), host(b.ca_v_b)), heads);
            y = layer_norm(add(linear(a, host(b.ca_out_w), host(b.ca_out_b)), y), host(b.ca_norm_w), host(b.ca_norm_b), eps);
            const Matrix up = map(linear(y, host(b.ffn_up_w), host(b.ffn_up_b)), gelu_erf);
            y = layer_norm(add(linear(up, host(b.ffn_down_w), host(b.ffn_down_b)), y), host(b.ffn_norm_w),
                           host(b.ffn_norm_b), eps);
        }
        // Appends nq rows per window in window order, so 10 frames with window 6 and rate 2 yield
        // 6 rows.
        qformer_out.insert(qformer_out.end(), y.begin(), y.end());
    }
    return {{"proj.qformer.out", qformer_out},
            {"proj.out", linear(qformer_out, host(w.proj_linear_w), host(w.proj_linear_b))}};
}

// ---- the graphs ----

std::vector<float> flatten(const Matrix& x) {
    // Lays the rows end to end with the feature index running fastest, which is ggml's order for a
    // tensor whose ne[0] is the width and ne[1] the frame count.
    std::vector<float> v;
    for (const auto& row : x) v.insert(v.end(), row.begin(), row.end());
    return v;
}

// Allocates and computes `graph` on the model's back ends after `fill` set
// the inputs; returns each tensor's values.
template <typename Fill>
std::map<std::string, std::vector<float>> compute(const GraniteModel& m, ggml_cgraph* graph,
                                                  const std::vector<ggml_tensor*>& wanted, Fill fill) {
    std::map<std::string, std::vector<float>> values;
    // Has to come before allocation: the allocator may reuse the memory of an intermediate tensor
    // once its last reader has run, and the output flag keeps the tap's values until they are
    // read.
    for (ggml_tensor* t : wanted) ggml_set_output(t);
    std::vector<ggml_backend_t> backends = m.plan.backends;
    ggml_backend_sched_t sched =
        test_support::new_sched(backends.data(), int(backends.size()), 16384);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
    // The contexts are created without data, so input tensors have no memory until the scheduler
    // has allocated the graph. Filling them earlier would write nowhere.
    fill();
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
    // Copies the values out while the scheduler still owns the buffers. Keying by name folds taps
    // that are one and the same tensor into a single entry, as the reference's map does for equal
    // block indices.
    for (ggml_tensor* t : wanted) values[ggml_get_name(t)] = host(t);
    ggml_backend_sched_free(sched);
    return values;
}

// The byte count comes from the vector, so `v` must hold as many floats as the tensor has
// elements.
void set(ggml_tensor* t, const std::vector<float>& v) { ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float)); }

// `padded` receives the zero pad's frame count.
std::map<std::string, std::vector<float>> run_encoder(const GraniteModel& m, const Matrix& mel,
                                                      int64_t* padded = nullptr) {
    // The last field turns on no_alloc: the context holds tensor and graph descriptions, and the
    // data is placed by the scheduler in `compute`.
    ggml_init_params params = {size_t(32) << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    const int T = int(mel.size()), block = m.hparams.enc_context_size;
    const auto g = transcribe::granite::build_encoder_graph(ctx, m.weights, m.hparams, T);
    EXPECT_NE(g.graph, nullptr);
    std::map<std::string, std::vector<float>> values;
    // A refused build leaves `values` empty, so the failure also shows up at the caller's lookup
    // or size check.
    if (g.graph != nullptr) {
        std::vector<ggml_tensor*> wanted = {g.input_linear_out, g.first_block_out, g.mid_block_out, g.last_block_out,
                                            g.out};
        values = compute(m, g.graph, wanted, [&] {
            set(g.mel_in, flatten(mel));
            const std::vector<int32_t> dists =
                transcribe::granite::precompute_attention_dists(block, m.hparams.enc_max_pos_emb);
            ggml_backend_tensor_set(g.dists, dists.data(), 0, dists.size() * sizeof(int32_t));
            // Starts with every block fully open and then overwrites the tail, since padding can
            // occur in the last block alone. For 5 frames and blocks of 4 this is 2 x 16 floats,
            // of which the last 16 come from the library's mask.
            std::vector<float> mask(size_t(block) * size_t(block) * size_t(g.n_blocks), 0.0f);
            const std::vector<float> last = transcribe::granite::precompute_last_block_mask(block, g.last_len);
            std::copy(last.begin(), last.end(), mask.end() - long(last.size()));
            set(g.mask, mask);
            // The pad tensor is absent when the frames fill their blocks. When present it must be
            // written explicitly, because scheduler memory does not start out as zeros.
            if (g.zero_pad != nullptr) set(g.zero_pad, std::vector<float>(size_t(ggml_nelements(g.zero_pad)), 0.0f));
        });
    }
    // Read before ggml_free, which releases the tensor descriptions that `g` points to.
    if (padded != nullptr) *padded = g.zero_pad != nullptr ? g.zero_pad->ne[1] : 0;
    ggml_free(ctx);
    return values;
}

// Same course as `run_encoder`: build without data, allocate, fill, compute, copy out by name. The
// pad input exists when the last window is partial and is then set to zeros.
std::map<std::string, std::vector<float>> run_projector(const GraniteModel& m, const Matrix& frames) {
    ggml_init_params params = {size_t(16) << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    const auto g = transcribe::granite::build_projector_graph(ctx, m.weights, m.hparams, int(frames.size()));
    EXPECT_NE(g.graph, nullptr);
    std::map<std::string, std::vector<float>> values;
    if (g.graph != nullptr) {
        values = compute(m, g.graph, {g.qformer_out, g.out}, [&] {
            set(g.enc_in, flatten(frames));
            if (g.enc_pad != nullptr) set(g.enc_pad, std::vector<float>(size_t(ggml_nelements(g.enc_pad)), 0.0f));
        });
    }
    ggml_free(ctx);
    return values;
}

// Cuts one run of seeded random values into n rows, so the same seed and sizes reproduce the same
// matrix.
Matrix random_rows(size_t n, size_t width, uint32_t seed) {
    const std::vector<float> v = test_support::random_values(n * width, seed, 2.0f);
    Matrix x(n);
    for (size_t t = 0; t < n; ++t) x[t].assign(v.begin() + long(t * width), v.begin() + long((t + 1) * width));
    return x;
}

// Compares flat graph output with reference rows by the largest absolute difference. The size
// check comes first because it keeps the indexing in range; `want` must have at least one row. A
// failed ASSERT leaves this helper, not the calling test.
void expect_near(const std::vector<float>& got, const Matrix& want, double tolerance, const std::string& what) {
    ASSERT_EQ(got.size(), want.size() * want[0].size()) << what;
    double error = 0;
    for (size_t t = 0; t < want.size(); ++t) {
        for (size_t c = 0; c < want[t].size(); ++c) {
            error = std::max(error, std::abs(got[t * want[t].size() + c] - want[t][c]));
        }
    }
    EXPECT_LT(error, tolerance) << what;
}

TEST(GraniteEncoderGraph, TapsMatchThePlainReference) {
    struct Case {
        const char* what;
        int layers;
        std::vector<int32_t> cat;
        int T;
    };
    // With the fixture's blocks of 4, 10 frames leave 2 in the third block, 8 fill two blocks, 9
    // leave one in the third, and 3 make a single partial block.
    const Case cases[] = {
        {"padded last block, no captures", 2, {}, 10},
        {"one layer: no bypass", 1, {}, 8},
        {"a capture at the bypass layer is taken before it", 2, {1}, 9},
        {"captures around the bypass, T below one block", 3, {3, 1}, 3},
    };
    for (const Case& c : cases) {
        GraniteShape shape;
        shape.enc_layers = c.layers;
        shape.cat_hidden_layers = c.cat;
        Model model(shape);
        const GraniteModel& m = model.get();
        // An encoder input row is two mel frames side by side, hence twice the mel count.
        const Matrix mel = random_rows(size_t(c.T), size_t(2 * shape.num_mels), 5);
        const EncoderTaps want = encoder_reference(m, mel);
        const auto got = run_encoder(m, mel);
        // Equal counts plus the lookup of each reference name below prove that the two sets of
        // taps are identical, with none extra in the graph.
        ASSERT_EQ(want.taps.size(), got.size()) << c.what;
        for (const auto& [name, rows] : want.taps) {
            ASSERT_TRUE(got.count(name)) << c.what << " " << name;
            expect_near(got.at(name), rows, 2e-4, std::string(c.what) + " " + name);
        }
    }
}

TEST(GraniteEncoderGraph, WithoutCapturesTheOutputIsTheLastLayer) {
    Model model({});
    int64_t padded = 0;
    const auto got = run_encoder(model.get(), random_rows(5, 8, 2), &padded);
    // Exact float equality is intended: with nothing captured the output has to be the last
    // layer's values unchanged.
    EXPECT_EQ(got.at("enc.out"), got.at("enc.block.1.out"));
    // Five rows come back, not eight, so the three pad frames have been cut off again.
    EXPECT_EQ(got.at("enc.out").size(), 5u * 8u);
    EXPECT_EQ(padded, 3);  // two blocks of 4, the last holding one frame
}

TEST(GraniteProjectorGraph, MatchesThePlainReference) {
    struct Case {
        const char* what;
        int window, downsample, T;
    };
    // 10 frames need 2 zero rows, 12 need none, and 13 with a window of 12 leave one real frame
    // and 11 zeros in the second window. The last case also has 6 queries, so the three stored
    // rows repeat.
    const Case cases[] = {
        {"frames appended to the last window", 6, 2, 10},
        {"whole windows", 6, 2, 12},
        {"six queries per window", 12, 2, 13},
    };
    for (const Case& c : cases) {
        GraniteShape shape;
        shape.window_size = c.window;
        shape.downsample_rate = c.downsample;
        Model model(shape);
        const Matrix frames = random_rows(size_t(c.T), size_t(shape.encoder_hidden_size()), 3);
        const auto want = projector_reference(model.get(), frames);
        const auto got = run_projector(model.get(), frames);
        for (const auto& [name, rows] : want) {
            ASSERT_TRUE(got.count(name)) << c.what << " " << name;
            expect_near(got.at(name), rows, 2e-4, std::string(c.what) + " " + name);
        }
    }
}

// Checks the builder's bookkeeping alone; nothing is allocated or computed. 15 / 5 gives 3 output
// rows per window, so 31 frames make 3 windows, 45 - 31 = 14 appended frames and 9 audio rows.
TEST(GraniteProjectorGraph, WindowCountsAndPadding) {
    GraniteShape shape;
    shape.window_size = 15;
    shape.downsample_rate = 5;
    Model model(shape);
    struct Case {
        int T, n_win, appended;
    };
    for (const Case c : {Case{1, 1, 14}, Case{15, 1, 0}, Case{30, 2, 0}, Case{31, 3, 14}, Case{44, 3, 1}}) {
        ggml_init_params params = {size_t(16) << 20, nullptr, true};
        ggml_context* ctx = ggml_init(params);
        const auto g = transcribe::granite::build_projector_graph(ctx, model.get().weights, model.get().hparams, c.T);
        ASSERT_NE(g.graph, nullptr) << c.T;
        EXPECT_EQ(g.n_win, c.n_win) << c.T;
        EXPECT_EQ(g.n_audio, 3 * c.n_win) << c.T;
        EXPECT_EQ(g.n_appended, c.appended) << c.T;
        // The pad input must exist exactly when frames are appended, since callers such as
        // `run_projector` test it for null to decide whether to fill it.
        EXPECT_EQ(g.enc_pad != nullptr, c.appended > 0) << c.T;
        EXPECT_EQ(g.out->ne[0], shape.dec_hidden);
        EXPECT_EQ(g.out->ne[1], g.n_audio);
        EXPECT_STREQ(ggml_get_name(g.out), "proj.out");
        EXPECT_STREQ(ggml_get_name(g.qformer_out), "proj.qformer.out");
        ggml_free(ctx);
    }
}

TEST(GraniteStacking, PairsOfMelFrames) {
    Model model({});
    const transcribe::MelFrontend& mel = *model.get().mel;
    const std::vector<float> pcm = test_support::random_values(4000, 9, 0.5f);
    // Sample counts whose frame counts are odd, even, and one or two frames.
    std::map<int, int> by_frames;
    // Finds by trial which sample counts give which frame counts, so the test does not depend on
    // the front end's framing formula. emplace keeps the first n for a frame count, and lengths
    // the front end refuses are skipped.
    for (int n = 40; n <= 400; ++n) {
        std::vector<float> bins;
        int32_t mels = 0, frames = 0;
        if (mel.compute(pcm.data(), uint64_t(n), bins, mels, frames, 1) == TRANSCRIBE_OK) by_frames.emplace(frames, n);
    }
    for (const auto& [frames, n] : by_frames) {
        std::vector<float> bins, stacked;
        int32_t mels = 0, f = 0;
        ASSERT_EQ(mel.compute(pcm.data(), uint64_t(n), bins, mels, f, 1), TRANSCRIBE_OK);
        int T = -1;
        const transcribe_status s = transcribe::granite::compute_mel_encoder_input(mel, pcm.data(), n, 1, stacked, T);
        // Up to three frames make at most one pair, and the function must refuse them.
        if (frames <= 3) {
            EXPECT_EQ(s, TRANSCRIBE_ERR_INVALID_ARGUMENT) << frames;
            continue;
        }
        ASSERT_EQ(s, TRANSCRIBE_OK) << frames;
        // An odd last frame is dropped: 7 frames give 3 pairs.
        ASSERT_EQ(T, frames / 2) << frames;
        ASSERT_EQ(stacked.size(), size_t(T) * 2 * size_t(mels));
        for (int t = 0; t < T; ++t) {
            for (int b = 0; b < mels; ++b) {
                // `bins` is stored mel by mel, with bin b of frame f at b * frames + f, while
                // `stacked` holds one pair after another, the first frame's mels ahead of the
                // second's. Pair t = 2 therefore reads frames 4 and 5. Equality is exact because
                // stacking just moves values.
                EXPECT_EQ(stacked[size_t(t * 2 * mels + b)], bins[size_t(b * frames + 2 * t)]);
                EXPECT_EQ(stacked[size_t(t * 2 * mels + mels + b)], bins[size_t(b * frames + 2 * t + 1)]);
            }
        }
    }
    // These two checks keep the loop above from passing without having met a refused length and an
    // odd length that is accepted.
    EXPECT_TRUE(by_frames.count(1) || by_frames.count(2));
    EXPECT_TRUE(by_frames.count(7));
    std::vector<float> out;
    int T = 0;
    // A null signal and a zero sample count must both be refused with a status.
    EXPECT_EQ(transcribe::granite::compute_mel_encoder_input(mel, nullptr, 100, 1, out, T), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe::granite::compute_mel_encoder_input(mel, pcm.data(), 0, 1, out, T), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace granite_graph_test
