// The non-autoregressive granite graphs against a plain C++ reference: one
// run with dumping on, and every dump point recomputed from the model's
// weights and the dumped encoder input.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/debug.h"
#include "engine/granite/encoder_reference.h"
#include "models/granite_nar/granite_nar.h"
#include "support/engine_run.h"
#include "support/granite_nar_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace granite_nar_graph_test {

using namespace granite_reference;
using test_support::GraniteNarShape;
using transcribe::granite_nar::GraniteNarModel;

// Cuts a flat buffer into rows of width values. The width must not be zero, and values beyond the
// last full row are dropped.
Matrix rows_of(const std::vector<float>& v, size_t width) {
    Matrix m(v.size() / width);
    for (size_t t = 0; t < m.size(); ++t) m[t].assign(v.begin() + long(t * width), v.begin() + long((t + 1) * width));
    return m;
}

// In ggml ne[0] is the length of the contiguous dimension, so each row here is one entry, such as
// one token's embedding.
Matrix rows_of(const ggml_tensor* t) { return rows_of(host(t), size_t(t->ne[0])); }

std::vector<float> read_dump(const std::string& dir, const std::string& name) {
    std::ifstream in(dir + "/" + name + ".f32", std::ios::binary | std::ios::ate);
    // A missing dump gives an empty vector and no message here. The size check in expect_close
    // then fails and names the dump.
    if (!in) return {};
    std::vector<float> v(size_t(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
    return v;
}

// Gives expect_close its measure of how large the reference values are. The row must not be empty,
// since its size is the divisor.
double rms(const std::vector<double>& row) {
    double s = 0;
    for (double v : row) s += v * v;
    return std::sqrt(s / double(row.size()));
}

// Scales each row by its root mean square without subtracting a mean. The epsilon sits inside the
// root, which keeps an all-zero row finite, and w holds one gain per column.
Matrix rms_norm(const Matrix& x, const Values& w, double eps) {
    Matrix y = x;
    for (auto& row : y) {
        double s = 0;
        for (double v : row) s += v * v;
        const double scale = 1.0 / std::sqrt(s / double(row.size()) + eps);
        for (size_t i = 0; i < row.size(); ++i) row[i] *= scale * w[i];
    }
    return y;
}

// The tanh approximation of GELU, not the exact form with the error function. The two differ by
// more than rounding, so the reference has to use the same one as the graph.
double gelu_tanh(double v) { return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v))); }

// NEOX rotation of every head of width d at position t.
void rope(std::vector<double>& row, size_t heads, size_t d, double t, double theta) {
    for (size_t h = 0; h < heads; ++h) {
        double* x = row.data() + h * d;
        for (size_t i = 0; i < d / 2; ++i) {
            // Pair i turns by t * theta^(-2i/d). With d = 4 and theta = 10000 the rates are 1 and
            // 0.01, and at position 0 nothing turns.
            const double angle = t * std::pow(theta, -2.0 * double(i) / double(d));
            // A value is paired with the one half a head further on, not with its neighbour. Both
            // are read before either is written, because the second result needs the old first
            // value.
            const double a = x[i], b = x[i + d / 2];
            x[i] = a * std::cos(angle) - b * std::sin(angle);
            x[i + d / 2] = a * std::sin(angle) + b * std::cos(angle);
        }
    }
}

using Dumps = std::map<std::string, Matrix>;

// Recomputes the encoder from the mel frames and stores each stage under the name of its dump, so
// the test can simply walk the map and compare.
Dumps encoder_reference(const GraniteNarModel& m, const Matrix& mel) {
    const auto& w = m.weights;
    const auto& h = m.hparams;
    Dumps d;
    Matrix x = linear(mel, host(w.input_linear_w), host(w.input_linear_b));
    d["enc.input_linear.out"] = x;
    // The integer half decides where the CTC bypass sits: two layers and three layers both give
    // mid = 1, so it follows layer 0.
    const int n = int(w.enc_blocks.size()), mid = n / 2;
    std::vector<Matrix> captures(h.enc_layer_indices.size());
    for (int i = 0; i < n; ++i) {
        const LayerSteps steps = encoder_layer(x, w.enc_blocks[size_t(i)], size_t(h.enc_n_heads),
                                               size_t(h.enc_context_size), size_t(h.enc_max_pos_emb));
        // The steps inside a layer are checked for the first layer only. For later layers the
        // output is enough.
        if (i == 0) {
            d["enc.block.0.post_ff1"] = steps.post_ff1;
            d["enc.block.0.post_attn"] = steps.post_attn;
            d["enc.block.0.post_conv"] = steps.post_conv;
            d["enc.block.0.post_ff2"] = steps.post_ff2;
        }
        x = steps.out;
        // After layer mid - 1 the CTC head looks at x. Its probabilities are projected back to the
        // model width and added to x, so later layers see the prediction.
        if (i + 1 == mid) {
            Matrix p = linear(x, host(w.ctc_proj_w), host(w.ctc_proj_b));
            // The dump holds the raw logits, so p has to be stored before the softmax changes it
            // in place.
            d["enc.ctc_logits"] = p;
            for (auto& row : p) softmax(row);
            x = add(x, linear(p, host(w.ctc_bypass_w), host(w.ctc_bypass_b)));
        }
        // Captures are taken after the bypass, so a capture of layer mid - 1 includes it. The loop
        // does not stop at the first match, because one layer may fill several slots.
        for (size_t k = 0; k < captures.size(); ++k) {
            if (transcribe::granite_nar::captured_layer(h.enc_layer_indices[k], n) == i) captures[k] = x;
        }
        // The same holds for these outputs: that of layer mid - 1 is stored with the bypass
        // already added.
        if (i == 0 || i == mid - 1 || i == mid || i == n - 1) d["enc.block." + std::to_string(i) + ".out"] = x;
    }
    Matrix cat(x.size());
    // The parts are joined in the order of enc_layer_indices, not in layer order. Three indices
    // give rows three times as wide, even if two of them name the same layer.
    for (const Matrix& part : captures) {
        for (size_t t = 0; t < x.size(); ++t) cat[t].insert(cat[t].end(), part[t].begin(), part[t].end());
    }
    d["enc.cat_out"] = cat;
    return d;
}

// Recomputes the projector, which turns each block of S frames into nq = S / ds output rows by
// letting nq queries attend to the block.
Dumps projector_reference(const GraniteNarModel& m, const Matrix& features) {
    const auto& w = m.weights;
    const auto& h = m.hparams;
    const size_t G = size_t(h.prj_encoder_dim), S = size_t(h.prj_block_size), ds = size_t(h.prj_downsample_rate);
    const size_t nq = S / ds, Q = size_t(h.prj_hidden), heads = size_t(h.prj_n_heads);
    const double eps = h.prj_layernorm_eps;
    Matrix normed(features.size());
    // Each capture occupies G columns and is normalised on its own with its own weights. One norm
    // over the joined row would mix the statistics of different layers.
    for (size_t i = 0; i < w.layer_norm_w.size(); ++i) {
        Matrix part(features.size());
        for (size_t t = 0; t < features.size(); ++t) {
            part[t].assign(features[t].begin() + long(i * G), features[t].begin() + long((i + 1) * G));
        }
        part = layer_norm(part, host(w.layer_norm_w[i]), host(w.layer_norm_b[i]), eps);
        for (size_t t = 0; t < features.size(); ++t) normed[t].insert(normed[t].end(), part[t].begin(), part[t].end());
    }
    Matrix frames = map(linear(normed, host(w.layer_projector_w), host(w.layer_projector_b)), gelu_tanh);
    // The frame count is rounded up to whole blocks: 9 frames with S = 4 give 3 blocks, so 3 zero
    // rows are added. This comes after the projection, because a projected zero row would carry
    // the bias.
    const size_t n_blocks = (frames.size() + S - 1) / S;
    frames.resize(n_blocks * S, std::vector<double>(Q, 0.0));
    const Values positions = host(w.window_positions), query = host(w.query);
    Matrix qformer_out;
    for (size_t bk = 0; bk < n_blocks; ++bk) {
        const Matrix f = rows(frames, bk * S, (bk + 1) * S);
        Matrix keys = f;
        // Positions go into a copy that feeds the keys and values. The frames averaged below stay
        // without them.
        for (size_t s = 0; s < S; ++s) {
            for (size_t c = 0; c < Q; ++c) keys[s][c] += positions[s * Q + c];
        }
        // The state starts as the mean of each group of ds frames, and the learned query starts as
        // the offset that is still to be added to it.
        Matrix state(nq, std::vector<double>(Q, 0.0)), offset(nq, std::vector<double>(Q));
        for (size_t r = 0; r < nq; ++r) {
            for (size_t k = 0; k < ds; ++k) {
                for (size_t c = 0; c < Q; ++c) state[r][c] += f[r * ds + k][c] / double(ds);
            }
            for (size_t c = 0; c < Q; ++c) offset[r][c] = query[r * Q + c];
        }
        // The offset carries a pending residual: first the query, later the feed-forward output of
        // the previous layer. Each layer begins by adding it, which gives the input of both its
        // norm and its residual.
        for (const auto& b : w.proj_blocks) {
            const Matrix y = add(state, offset);
            const Matrix fn = layer_norm(y, host(b.norm_attn_w), host(b.norm_attn_b), eps);
            // The nq queries come from the state, while the keys and values come from the S frames
            // of the same block, so blocks do not see each other.
            const Matrix a = no_rel_attention(linear(fn, host(b.q_w), host(b.q_b)), linear(keys, host(b.k_w), host(b.k_b)),
                                              linear(keys, host(b.v_w), host(b.v_b)), heads);
            state = add(y, linear(a, host(b.o_w), host(b.o_b)));
            const Matrix g = layer_norm(state, host(b.norm_ffn_w), host(b.norm_ffn_b), eps);
            offset = linear(map(linear(g, host(b.fc1_w), host(b.fc1_b)), silu), host(b.fc2_w), host(b.fc2_b));
        }
        // The last layer leaves its feed-forward output in the offset, so one more addition is
        // needed or that output would be lost.
        const Matrix y = add(state, offset);
        qformer_out.insert(qformer_out.end(), y.begin(), y.end());
    }
    // Rows that come from padded frames are still included here. The caller cuts them off with the
    // session's audio count.
    return {{"proj.qformer.out", qformer_out},
            {"proj.out", linear(layer_norm(qformer_out, host(w.out_norm_w), host(w.out_norm_b), eps),
                                host(w.out_linear_w), host(w.out_linear_b))}};
}

// The text model over embeddings [N][Hd] whose last n_text rows are slots.
Matrix text_reference(const GraniteNarModel& m, const Matrix& flat, size_t n_text) {
    const auto& w = m.weights;
    const auto& h = m.hparams;
    const size_t N = flat.size(), H = size_t(h.dec_n_heads), G = size_t(h.dec_n_kv_heads), d = size_t(h.dec_head_dim);
    const double eps = h.dec_rms_norm_eps, r = h.dec_residual_multiplier;
    // The multiplier applies to every row, audio and slots alike, which is why the caller divides
    // the audio rows by it beforehand.
    Matrix x = map(flat, [&](double v) { return v * h.dec_embedding_multiplier; });
    for (const auto& b : w.dec_blocks) {
        const Matrix a = rms_norm(x, host(b.norm_attn), eps);
        Matrix q = linear(a, host(b.q), {}), k = linear(a, host(b.k), {});
        const Matrix v = linear(a, host(b.v), {});
        // Positions count through audio and slots as one sequence. Queries and keys are rotated,
        // values are not.
        for (size_t t = 0; t < N; ++t) {
            rope(q[t], H, d, double(t), h.dec_rope_theta);
            rope(k[t], G, d, double(t), h.dec_rope_theta);
        }
        Matrix out(N, std::vector<double>(H * d, 0.0));
        for (size_t i = 0; i < N; ++i) {
            for (size_t hh = 0; hh < H; ++hh) {
                // H / G query heads share one key/value head. With H = 4 and G = 2, heads 0 and 1
                // use head 0, and heads 2 and 3 use head 1.
                const size_t g = hh / (H / G);
                std::vector<double> s(N);
                // The sum runs over all N positions without a causal mask, so a slot also sees the
                // slots after it. All slots are predicted in one pass.
                for (size_t j = 0; j < N; ++j) {
                    double dot = 0;
                    for (size_t c = 0; c < d; ++c) dot += q[i][hh * d + c] * k[j][g * d + c];
                    // The model's own multiplier scales the scores, in place of the usual division
                    // by the square root of the head width.
                    s[j] = dot * h.dec_attention_multiplier;
                }
                softmax(s);
                for (size_t j = 0; j < N; ++j) {
                    for (size_t c = 0; c < d; ++c) out[i][hh * d + c] += s[j] * v[j][g * d + c];
                }
            }
        }
        // Each branch is scaled by the residual multiplier before it is added, here and after the
        // feed-forward part below.
        x = add(x, linear(out, host(b.o), {}), r);
        const Matrix f = rms_norm(x, host(b.norm_ffn), eps);
        const Matrix gate = map(linear(f, host(b.gate), {}), silu), up = linear(f, host(b.up), {});
        Matrix prod = gate;
        for (size_t t = 0; t < N; ++t) {
            for (size_t c = 0; c < prod[t].size(); ++c) prod[t][c] *= up[t][c];
        }
        x = add(x, linear(prod, host(b.down), {}), r);
    }
    // Only the slots need logits. The norm works row by row, so cutting the audio rows after it
    // gives the same result as cutting them before.
    const Matrix last = rows(rms_norm(x, host(w.output_norm), eps), N - n_text, N);
    // The token embedding table serves as the output head, giving one score per vocabulary entry.
    Matrix logits = linear(last, host(w.token_embd), {});
    return map(logits, [&](double v) { return v / h.dec_logits_scaling; });
}

void expect_close(const std::vector<float>& got, const Matrix& want, double tolerance, const std::string& what) {
    // The row width is taken from want[0], so an empty reference has to stop here.
    ASSERT_FALSE(want.empty()) << what;
    ASSERT_EQ(got.size(), want.size() * want[0].size()) << what;
    double error = 0, scale = 0;
    for (size_t t = 0; t < want.size(); ++t) {
        scale = std::max(scale, rms(want[t]));
        for (size_t c = 0; c < want[t].size(); ++c) {
            error = std::max(error, std::abs(got[t * want[t].size() + c] - want[t][c]));
        }
    }
    // The largest error is held against the largest row RMS, with a floor of 1. A tolerance of
    // 2e-3 allows 0.01 when that RMS is 5, but stays 2e-3 when it is 0.3.
    EXPECT_LT(error, tolerance * std::max(1.0, scale)) << what;
}

// Random weights, with CTC heads that say speech and token "h" everywhere,
// so that the run reaches the projector and the text model.
test_support::TensorFill speech_heads(const GraniteNarShape& shape) {
    const int h = shape.vocab().id("h");
    // The id is captured by value because the returned function outlives this call. For any other
    // tensor name the result stays empty and the random weights remain.
    return [h](const std::string& name, const std::vector<int64_t>& ne) {
        const size_t count = size_t(test_support::element_count(ne));
        std::vector<float> v;
        if (name == "enc.ctc_bpe.weight") v.assign(count, 0.0f);
        if (name == "enc.ctc_bpe.bias") {
            v.assign(count, 0.0f);
            // Class 0 is the blank, so token h sits at class h + 1. With the head's weights at
            // zero this bias alone decides every frame.
            v[size_t(h + 1)] = 5.0f;
        }
        if (name == "enc.ctc_proj.bias") {
            v = test_support::random_values(count, 8, 0.5f);
            // The strongly negative bias pushes class 0 below the others, which keeps the frames
            // from counting as silence.
            v[0] = -8.0f;
        }
        return v;
    };
}

TEST(GraniteNarGraphs, DumpsMatchThePlainReference) {
    struct Case {
        const char* what;
        int layers;
        std::vector<int32_t> indices;
    };
    // The cases place the captures differently: one takes a single late layer, the other checks
    // the capture order and the repeated use of a layer.
    const Case cases[] = {
        {"the last layer", 2, {-1}},
        {"captures after the bypass, one layer twice", 3, {1, 0, -1}},
    };
    for (const Case& c : cases) {
        GraniteNarShape shape;
        shape.enc_layers = c.layers;
        shape.layer_indices = c.indices;
        const std::string path = test_support::write_granite_nar_model(test_support::temp_path("graph.gguf"), shape,
                                                                       7, speech_heads(shape));
        transcribe_model* raw = nullptr;
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_OK) << c.what;
        const test_support::ModelPtr model(raw);
        const test_support::SessionPtr session = test_support::session_of(model.get());
        // The layer count, 2 or 3, is part of the name, so each case reads its own dumps.
        const std::string dir = test_support::temp_path(std::string("dumps-") + std::to_string(c.layers));
        std::filesystem::create_directories(dir);
        std::vector<float> pcm = test_support::random_values(8000, 3, 0.4f);
        {
            test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
            // The reset follows the setting of the variable, and a second one follows the end of
            // the scope, so that dumping covers this run alone.
            transcribe::debug::reset_state();
            ASSERT_EQ(test_support::run_once(session.get(), pcm).status, TRANSCRIBE_OK) << c.what;
        }
        transcribe::debug::reset_state();
        const auto& m = *static_cast<const GraniteNarModel*>(model.get());
        const auto& s = *static_cast<const transcribe::granite_nar::GraniteNarSession*>(session.get());
        // Without audio tokens the projector and text dumps would not show that those graphs ran.
        ASSERT_GT(s.n_audio, 0) << c.what;

        // An encoder frame is twice num_mels wide. Starting from the dumped input leaves the audio
        // front end out of the comparison.
        const Matrix mel = rows_of(read_dump(dir, "enc.mel.in"), size_t(2 * shape.num_mels));
        ASSERT_EQ(int(mel.size()), s.n_frames) << c.what;
        const Dumps encoder = encoder_reference(m, mel);
        for (const auto& [name, want] : encoder) {
            expect_close(read_dump(dir, name), want, 2e-4, std::string(c.what) + " " + name);
        }
        // The projector reference continues from the encoder reference, not from the dump, so
        // differences add up along the way. The tolerance is ten times wider than the encoder's
        // for that reason.
        const Dumps projector = projector_reference(m, encoder.at("enc.cat_out"));
        for (const auto& [name, want] : projector) {
            expect_close(read_dump(dir, name), want, 2e-3, std::string(c.what) + " " + name);
        }
        // The text model's input: the audio embeddings, unscaled on the host,
        // then the slot embeddings.
        Matrix flat = rows(projector.at("proj.out"), 0, size_t(s.n_audio));
        flat = map(flat, [&](double v) { return v / m.hparams.dec_embedding_multiplier; });
        const Matrix slots_emb = rows_of(m.weights.token_embd);
        const int32_t eos = m.hparams.eos_id, h = shape.vocab().id("h");
        // The planted head says "h" on every frame, which collapses to one token. Its slots are
        // eos, h, eos, filled up with eos to the minimum of eight.
        for (int32_t id : {eos, h, eos, eos, eos, eos, eos, eos}) flat.push_back(slots_emb[size_t(id)]);
        expect_close(read_dump(dir, "dec.flat_embeds"), flat, 2e-3, std::string(c.what) + " dec.flat_embeds");
        // The 8 is the number of slot rows at the end of flat, the only ones with logits.
        expect_close(read_dump(dir, "dec.text_logits"), text_reference(m, flat, 8), 2e-3,
                     std::string(c.what) + " dec.text_logits");
    }
}

TEST(GraniteNarGraphs, BuilderRefusals) {
    GraniteNarShape shape;
    const std::string path = test_support::write_granite_nar_model(test_support::temp_path("graph.gguf"), shape);
    transcribe_model* raw = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_OK);
    const test_support::ModelPtr model(raw);
    const auto& m = *static_cast<const GraniteNarModel*>(model.get());
    // The last field turns off data allocation, so the context holds just tensor and graph
    // descriptions. Building can be tested without computing.
    ggml_init_params params = {size_t(32) << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    test_support::LogCapture log;
    // An entry past the layers leaves its capture missing.
    auto h = m.hparams;
    // The builder takes the hyperparameters apart from the weights, so a changed copy is enough to
    // provoke each refusal while the loaded model stays as it is.
    h.enc_layer_indices = {5};
    EXPECT_EQ(transcribe::granite_nar::build_encoder_graph(ctx, m.weights, h, 9).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: missing capture for layer index 5"));
    // The copy is restored first, so that the next refusal can come only from the head count.
    h = m.hparams;
    h.prj_n_heads = 3;
    EXPECT_EQ(transcribe::granite_nar::build_projector_graph(ctx, m.weights, h, 9).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "granite_nar projector: prj_hidden (8) % n_heads (3) != 0"));
    EXPECT_EQ(transcribe::granite_nar::build_forward_graph(ctx, m.weights, m.hparams, 0, 8).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: invalid (n_audio=0, n_text=8)"));
    // Whole blocks need no padding input.
    const auto whole = transcribe::granite_nar::build_projector_graph(ctx, m.weights, m.hparams, 8);
    ASSERT_NE(whole.graph, nullptr);
    EXPECT_EQ(whole.t_pad_zero, nullptr);
    // Two frames become one audio token, so 8 frames give 4.
    EXPECT_EQ(whole.n_audio, 4);
    const auto padded = transcribe::granite_nar::build_projector_graph(ctx, m.weights, m.hparams, 9);
    ASSERT_NE(padded.t_pad_zero, nullptr);
    // The ninth frame opens a new block of four, and 3 zero frames complete it.
    EXPECT_EQ(padded.n_appended, 3);
    // The graphs built above live in this context, so it is freed only after the last check on
    // them.
    ggml_free(ctx);
}

}  // namespace granite_nar_graph_test
