/*
 * Turns PCM audio into text and per-token times. Mel features go through an encoder graph on the
 * ggml scheduler, the encoded rows are copied to host memory, and a greedy CTC or RNN-T decoder
 * runs over them on the CPU. A single clip and a padded batch take separate paths through features
 * and encoding, then meet in decode_and_populate, which fills the session's result. The session
 * owns the compute context, the mel and encoded buffers and the last_enc_out pointer, so each new
 * graph replaces what the previous run left there. Graph inputs can be written only after
 * prepare_graph has allocated them, and outputs are read only after the compute succeeds.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "core/backend.h"
#include "core/batching.h"
#include "core/debug.h"
#include "core/encoder_run.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "models/gigaam/gigaam.h"

namespace transcribe::gigaam {

namespace {

constexpr size_t k_compute_ctx_bytes = 0x400000;
constexpr int k_graph_nodes = 8192;
// The warning text in warn_long_audio spells out 25 s as its own literal, so a change here needs
// the same change there.
constexpr int64_t k_window_ms = 25000;

// Only logs; the caller goes on with the full clip. At 16000 Hz, 400000 samples give exactly 25000
// ms and stay silent, while 400016 samples give 25001 ms and warn.
void warn_long_audio(const GigaamHParams& h, int n_samples) {
    if (h.sample_rate <= 0) return;
    // Widened before the multiplication because a 32-bit product would overflow beyond 2147483
    // samples, a little over two minutes at 16 kHz.
    const int64_t duration_ms = static_cast<int64_t>(n_samples) * 1000 / h.sample_rate;
    if (duration_ms <= k_window_ms) return;
    log_msg(TRANSCRIBE_LOG_WARN,
            "gigaam run: audio is %.1f s, beyond the ~%d s window this model was trained on; transcription may be "
            "degraded. Split long audio into <=%d s segments. See transcribe_capabilities.max_audio_ms.",
            static_cast<double>(duration_ms) / 1000.0, 25, 25);
}

// y = x . w^T for `rows` rows of `in` floats and a row-major out x in weight,
// row-major rows x out, on the tensor library's CPU kernels over the host
// vectors themselves. False when the graph cannot be made.
bool host_product(const float* w, int64_t out_dim, int64_t in_dim, const float* x, int64_t rows, int n_threads,
                  std::vector<float>& y) {
    // With no_alloc the context holds just tensor headers and the graph, so the size covers
    // metadata alone. The float data stays in the caller's vectors.
    ggml_init_params params = {ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, /*no_alloc=*/true};
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) return false;
    // Sized before its pointer is handed to the result tensor; resizing y between here and the end
    // of the compute would leave that tensor pointing at freed memory.
    y.assign(static_cast<size_t>(rows) * static_cast<size_t>(out_dim), 0.0f);
    // ggml lists the fastest-moving dimension first, so a row-major out x in matrix is declared as
    // [in, out]. ggml_mul_mat then takes dot products along the shared in dimension.
    ggml_tensor* weight = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in_dim, out_dim);
    ggml_tensor* input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in_dim, rows);
    ggml_tensor* result = ggml_mul_mat(ctx, weight, input);  // [out, rows]
    // The const_casts are needed because tensor data pointers are mutable; the multiplication
    // reads these two operands and writes only to result.
    weight->data = const_cast<float*>(w);
    input->data = const_cast<float*>(x);
    result->data = y.data();
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, result);
    ggml_cplan plan = ggml_graph_plan(graph, compute_n_threads(n_threads), nullptr);
    // The plan reports how much scratch memory the kernels need, and the caller must supply it.
    // The vector has to outlive ggml_graph_compute.
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    const bool ok = ggml_graph_compute(graph, &plan) == GGML_STATUS_SUCCESS;
    // Releases the headers and the graph; the product itself remains in y.
    ggml_free(ctx);
    return ok;
}

float dot(const float* a, const float* b, int64_t n) {
    // Eight partial sums, so the compiler can keep them in one vector.
    float partial[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 8; ++l) partial[l] += a[i + l] * b[i + l];
    }
    float sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                ((partial[4] + partial[5]) + (partial[6] + partial[7]));
    // Picks up the elements left when n is not a multiple of eight. For n = 19 the block loop
    // covers indices 0 to 15 and this one adds 16, 17 and 18.
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

// y = b + W . x for a row-major rows x n weight.
void matvec(const std::vector<float>& w, const std::vector<float>& b, const float* x, int64_t rows, int64_t n,
            float* y) {
    // Each y[r] is written while later rows still have to read x, so y must not overlap x.
    for (int64_t r = 0; r < rows; ++r) y[r] = b[static_cast<size_t>(r)] + dot(w.data() + r * n, x, n);
}

// The comparison is strict, so a tie goes to the lowest index: {1, 3, 3} gives 1. The element at
// index 0 is the starting candidate, so callers need n of at least 1 for a meaningful result.
int32_t argmax(const float* v, int n) {
    int32_t best = 0;
    for (int32_t k = 1; k < n; ++k) {
        if (v[k] > v[best]) best = k;
    }
    return best;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Compares the host weight sizes with the hyperparameters before the decoder does raw pointer
// arithmetic on them. The factor 4 stands for the three gates and the cell candidate, stacked in
// one matrix. Both LSTM matrices are 4H x H, which lets an embedding row of H floats serve
// directly as the LSTM input. The embedding table may be larger than C x H, while the other sizes
// must match exactly.
bool rnnt_head_fits(const HostDecoderWeights& w, const GigaamHParams& h) {
    const size_t H = static_cast<size_t>(h.pred_hidden), J = static_cast<size_t>(h.joint_hidden);
    const size_t C = static_cast<size_t>(h.joint_num_classes), D = static_cast<size_t>(h.d_model);
    return !w.lstm.empty() && w.lstm[0].wx.size() == 4 * H * H && w.lstm[0].wh.size() == 4 * H * H &&
           w.lstm[0].bias.size() == 4 * H && w.pred_embed.size() >= C * H && w.joint_enc_w.size() == J * D &&
           w.joint_enc_b.size() == J && w.joint_pred_w.size() == J * H && w.joint_pred_b.size() == J &&
           w.joint_out_w.size() == C * J && w.joint_out_b.size() == C;
}

// Frees the last run's compute context, makes a new one and builds the
// encoder for `n_frames` mel frames of `batch` sequences on the scheduler.
transcribe_status prepare_graph(GigaamSession& s, const GigaamModel& model, int n_frames, int batch, bool masks,
                                GigaamEncoderGraph& g) {
    // Cleared before the context is renewed, because it points at a tensor of the previous graph.
    // If any later step fails, the session holds no pointer into freed memory.
    s.last_enc_out = nullptr;
    if (transcribe_status st = renew_compute_context(s.ctx_compute, k_compute_ctx_bytes, "gigaam");
        st != TRANSCRIBE_OK) {
        return st;
    }
    g = build_encoder_graph(s.ctx_compute, model.weights, model.hparams, n_frames, GGML_TYPE_F32,
                            model.backend_name.c_str(), batch, masks);
    // A failed build shows up as null fields in g, so they are checked before the graph goes to
    // the scheduler.
    if (g.mel_in == nullptr || g.enc_out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    return alloc_on_scheduler(s.sched, s.cpu, model.plan, k_graph_nodes, g.graph, "gigaam");
}

// Fills the position input with 0, 1, 2 and so on up to its length, and does nothing when the
// graph has no such input. Call it after prepare_graph, since the tensor needs a backend buffer to
// be written to.
void set_positions(const GigaamEncoderGraph& g) {
    if (g.positions == nullptr) return;
    std::vector<int32_t> positions(static_cast<size_t>(g.positions->ne[0]));
    for (size_t t = 0; t < positions.size(); ++t) positions[t] = static_cast<int32_t>(t);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
}

// Call after a successful compute, when the tensors hold values. The block taps are optional and
// skipped when null; the middle and last ones are named by block index, so an index of 8 gives
// enc.block.8.out.
void dump_taps(const GigaamEncoderGraph& g) {
    if (!debug::enabled()) return;
    debug::dump_tensor("enc.subsample.out", g.subsample_out, "encoder.subsample");
    if (g.block0_after_attn != nullptr) {
        debug::dump_tensor("enc.block.0.after_attn", g.block0_after_attn, "encoder.block.0");
    }
    if (g.block0_after_conv != nullptr) {
        debug::dump_tensor("enc.block.0.after_conv", g.block0_after_conv, "encoder.block.0");
    }
    if (g.block0_out != nullptr) debug::dump_tensor("enc.block.0.out", g.block0_out, "encoder.block.0");
    char name[64];
    if (g.mid_index >= 0 && g.mid_out != nullptr) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", g.mid_index);
        debug::dump_tensor(name, g.mid_out, "encoder.block.mid");
    }
    if (g.last_index >= 0 && g.last_out != nullptr) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", g.last_index);
        debug::dump_tensor(name, g.last_out, "encoder.block.last");
    }
    debug::dump_tensor("enc.out", g.enc_out, "encoder.out");
}

// Must pass before the session and its model are downcast and used, since both entry points
// dereference them without further checks.
bool runnable(const transcribe_session* session) {
    return session != nullptr && session->model != nullptr &&
           !static_cast<const GigaamModel*>(session->model)->plan.backends.empty();
}

transcribe_status compute_graph(GigaamSession& s, const GigaamEncoderGraph& g, const char* failure) {
    return compute_on_scheduler(s.sched, s.cpu, s.n_threads, g.graph, "gigaam", failure);
}

}  // namespace

// Greedy transducer search: on each encoder frame it keeps emitting the best class until blank
// wins or the cap is reached, then moves to the next frame. ids and frames grow in step, so
// frames[i] is the encoder frame that produced ids[i]. No rows is a valid empty result here,
// unlike in decode_ctc_greedy. On an abort the two vectors hold what was emitted so far.
transcribe_status decode_rnnt_greedy(const HostDecoderWeights& w, const GigaamHParams& h, const float* rows, int T,
                                     int max_symbols, std::vector<int32_t>& ids, std::vector<int32_t>& frames,
                                     int n_threads, transcribe_session* session) {
    ids.clear();
    frames.clear();
    if (rows == nullptr || T < 1) return TRANSCRIBE_OK;
    if (!rnnt_head_fits(w, h)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam decoder (rnnt): host head does not match the hyperparameters");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const int64_t C = h.joint_num_classes, H = h.pred_hidden, J = h.joint_hidden, D = h.d_model;
    // Blank is the last class, so real tokens are 0 to C - 2.
    const int32_t blank = static_cast<int32_t>(C - 1);
    std::vector<float> enc;  // T x J
    // The encoder half of the joint does not depend on emitted tokens, so it is computed once for
    // all frames instead of inside the search loop. host_product has no bias term; the loop below
    // adds it.
    if (!host_product(w.joint_enc_w.data(), J, D, rows, T, n_threads, enc)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam decoder (rnnt): encoder projection failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    for (int t = 0; t < T; ++t) {
        float* row = enc.data() + static_cast<size_t>(t) * J;
        for (int64_t j = 0; j < J; ++j) row[j] += w.joint_enc_b[static_cast<size_t>(j)];
    }

    const HostDecoderWeights::Lstm& lstm = w.lstm[0];
    // h_state and c_state are the state after the last emitted token; h_next and c_next are the
    // candidate that takes effect if another token is emitted.
    std::vector<float> h_state(static_cast<size_t>(H), 0.0f), c_state(static_cast<size_t>(H), 0.0f);
    std::vector<float> h_next(static_cast<size_t>(H)), c_next(static_cast<size_t>(H));
    // Before the first token there is no embedding row to feed, so the predictor starts from a
    // zero vector.
    std::vector<float> input(static_cast<size_t>(H), 0.0f);
    std::vector<float> gates(static_cast<size_t>(4 * H)), recurrent(static_cast<size_t>(4 * H));
    std::vector<float> pred(static_cast<size_t>(J)), hidden(static_cast<size_t>(J)), logits(static_cast<size_t>(C));

    // Candidates h', c' and the joint's prediction half p from the input and the state.
    auto evaluate = [&]() {
        matvec(lstm.wx, lstm.bias, input.data(), 4 * H, H, gates.data());
        // The bias already came in through matvec, so the recurrent part is added with plain dot
        // products and the bias counts once.
        for (int64_t r = 0; r < 4 * H; ++r) gates[static_cast<size_t>(r)] += dot(lstm.wh.data() + r * H, h_state.data(), H);
        for (int64_t k = 0; k < H; ++k) {
            // The 4H values are four blocks of H in the order input gate, forget gate, cell
            // candidate, output gate, and the stored weights must follow it. With H = 320, the
            // forget gate of unit 5 sits at index 325.
            const float i = sigmoid(gates[static_cast<size_t>(k)]);
            const float f = sigmoid(gates[static_cast<size_t>(H + k)]);
            const float z = std::tanh(gates[static_cast<size_t>(2 * H + k)]);
            const float o = sigmoid(gates[static_cast<size_t>(3 * H + k)]);
            c_next[static_cast<size_t>(k)] = f * c_state[static_cast<size_t>(k)] + i * z;
            h_next[static_cast<size_t>(k)] = o * std::tanh(c_next[static_cast<size_t>(k)]);
        }
        matvec(w.joint_pred_w, w.joint_pred_b, h_next.data(), J, H, pred.data());
    };

    // The predictor's output changes only when a token is emitted, so after a blank the next frame
    // reuses pred and runs just the joint. It starts true so that pred is filled before its first
    // use.
    bool stale = true;
    for (int t = 0; t < T; ++t) {
        // Polled once per frame, so a cancelled session stops within the current frame's symbols.
        if (session != nullptr && session->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        const float* e = enc.data() + static_cast<size_t>(t) * J;
        for (int emitted = 0;;) {
            if (stale) {
                evaluate();
                stale = false;
            }
            for (int64_t j = 0; j < J; ++j) {
                // The joint adds its encoder and prediction halves and applies a ReLU.
                hidden[static_cast<size_t>(j)] = std::max(pred[static_cast<size_t>(j)] + e[j], 0.0f);
            }
            matvec(w.joint_out_w, w.joint_out_b, hidden.data(), C, J, logits.data());
            // Raw logits are enough, because a softmax would not change which class is largest.
            const int32_t k = argmax(logits.data(), static_cast<int>(C));
            if (k == blank) break;
            ids.push_back(k);
            frames.push_back(t);
            // Commits the candidate state by exchanging buffers. The old values left in h_next and
            // c_next do no harm, since evaluate overwrites both in full before they are read
            // again.
            h_state.swap(h_next);
            c_state.swap(c_next);
            // Row k of the embedding table becomes the next predictor input. k is below C - 1
            // here, so the row lies inside the size checked by rnnt_head_fits.
            std::copy_n(w.pred_embed.begin() + static_cast<ptrdiff_t>(k) * H, H, input.begin());
            stale = true;
            ++emitted;
            // Keeps one frame from emitting without end. With max_symbols = 3 the third token ends
            // the frame, and the next frame begins by re-evaluating the predictor; zero or less
            // means no cap.
            if (max_symbols > 0 && emitted >= max_symbols) break;
        }
    }
    return TRANSCRIBE_OK;
}

// Scores all frames with one linear layer, turns the scores into log probabilities, then takes the
// best class per frame and collapses repeats. frames[i] is the first frame of the run that
// produced ids[i].
transcribe_status decode_ctc_greedy(const HostDecoderWeights& w, const GigaamHParams& h, const float* rows, int T,
                                    std::vector<int32_t>& ids, std::vector<int32_t>& frames, int n_threads) {
    ids.clear();
    frames.clear();
    const int D = h.d_model, C = h.head_num_classes;
    if (rows == nullptr || T < 1 || D < 1 || C < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (w.ctc_w.size() != static_cast<size_t>(D) * static_cast<size_t>(C) || w.ctc_b.size() != static_cast<size_t>(C)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
                w.ctc_w.size(), D * C, w.ctc_b.size(), C);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    std::vector<float> logits;  // T x C
    if (!host_product(w.ctc_w.data(), C, D, rows, T, n_threads, logits)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam decoder (ctc): head product failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    for (int t = 0; t < T; ++t) {
        float* row = logits.data() + static_cast<size_t>(t) * C;
        for (int k = 0; k < C; ++k) row[k] += w.ctc_b[static_cast<size_t>(k)];
    }
    const int64_t shape[2] = {T, C};
    if (debug::enabled()) {
        debug::dump_host_f32("ctc.logits.raw", logits.data(), int64_t(T) * C, shape, 2, "decoder.ctc.logits_raw");
    }
    for (int t = 0; t < T; ++t) {
        float* row = logits.data() + static_cast<size_t>(t) * C;
        // Log-softmax with the row maximum taken out first, so each exponent is at most 0 and exp
        // cannot overflow. For the row {1000, 1000}, m is 1000, sum is 2, norm is about 1000.693
        // and both entries become about -0.693.
        const float m = *std::max_element(row, row + C);
        double sum = 0.0;
        for (int k = 0; k < C; ++k) sum += std::exp(static_cast<double>(row[k] - m));
        const float norm = m + static_cast<float>(std::log(sum));
        for (int k = 0; k < C; ++k) row[k] -= norm;
    }
    if (debug::enabled()) {
        debug::dump_host_f32("ctc.log_probs", logits.data(), int64_t(T) * C, shape, 2, "decoder.ctc.log_probs");
    }
    const int32_t blank = C - 1;
    // -1 matches no class, so the first frame can emit.
    int32_t prev = -1;
    for (int t = 0; t < T; ++t) {
        const int32_t k = argmax(logits.data() + static_cast<size_t>(t) * C, C);
        if (k != prev && k != blank) {
            ids.push_back(k);
            frames.push_back(t);
        }
        // Updated on blanks too, which lets a blank separate two equal tokens. Best classes 5, 5,
        // blank, 5, 7 give ids 5, 5, 7 at frames 0, 3, 4.
        prev = k;
    }
    return TRANSCRIBE_OK;
}

// Decodes the T x d_model rows of one clip and writes text, tokens and timing into the session. A
// failed decode returns before text and tokens are replaced. item is the clip's index in a batch,
// or negative for a single run, and affects only the name of the debug dump.
transcribe_status decode_and_populate(GigaamSession& s, const GigaamModel& model, const float* rows, int T,
                                      int d_model, int item) {
    const int64_t start = ggml_time_us();
    const GigaamHParams& h = model.hparams;
    if (rows == nullptr || T < 1 || d_model != h.d_model) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (debug::enabled()) {
        const int64_t shape[2] = {T, d_model};
        const std::string name = item < 0 ? std::string("dec.enc_out") : "dec.enc_out.b" + std::to_string(item);
        debug::dump_host_f32(name.c_str(), rows, int64_t(T) * d_model, shape, 2, "decoder.enc_out");
    }
    std::vector<int32_t> ids, frames;
    const transcribe_status status =
        h.is_ctc ? decode_ctc_greedy(model.host, h, rows, T, ids, frames, s.n_threads)
                 : decode_rnnt_greedy(model.host, h, rows, T, k_max_symbols_per_frame, ids, frames, s.n_threads, &s);
    if (status != TRANSCRIBE_OK) return status;
    // Taken before detokenising, so the figure covers the greedy search and any debug dump but not
    // the building of text and tokens.
    s.decode_us = ggml_time_us() - start;

    const Tokenizer& tokenizer = model.text_tokenizer;
    std::string text = tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
    // Drops a single leading space from the joined text; the individual token texts are left as
    // the tokenizer gives them.
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    s.text = std::move(text);
    s.has_result = 1;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
    s.tokens.clear();
    s.tokens.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        transcribe_session::TokenEntry token;
        token.id = ids[i];
        token.text = tokenizer.token(ids[i]);
        // Each token spans the one encoder frame it was emitted on: frame 25 gives 25 * k_frame_ms
        // to 26 * k_frame_ms. RNN-T can emit several tokens on one frame, and those share the same
        // span.
        token.t0_ms = k_frame_ms * frames[i];
        token.t1_ms = token.t0_ms + k_frame_ms;
        token.segment_index = 0;
        // Tokens are not grouped into words, and all of them belong to segment 0.
        token.word_index = -1;
        s.tokens.push_back(std::move(token));
    }
    return TRANSCRIBE_OK;
}

// Transcribes one clip from start to finish, polling for an abort before the features, before the
// graph is built and after the encoder has run. The run parameters are not used.
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* /*params*/) {
    if (pcm == nullptr || n_samples < 1 || !runnable(session)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto& s = *static_cast<GigaamSession*>(session);
    const auto& model = *static_cast<const GigaamModel*>(session->model);
    const GigaamHParams& h = model.hparams;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    warn_long_audio(h, n_samples);

    int64_t start = ggml_time_us();
    int n_frames = 0;
    if (transcribe_status status = model.mel.compute(pcm, n_samples, s.mel, n_frames); status != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam run: %d samples are fewer than one analysis window (%d)", n_samples,
                h.win_length);
        return status;
    }
    s.frontend_us = ggml_time_us() - start;
    if (debug::enabled()) {
        const int64_t shape[2] = {h.num_mels, n_frames};
        debug::dump_host_f32("frontend.mel.out", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                             "frontend.mel");
    }
    if (n_frames < 1) return TRANSCRIBE_ERR_GGUF_LOAD;

    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    GigaamEncoderGraph g;
    if (transcribe_status status = prepare_graph(s, model, n_frames, 1, false, g); status != TRANSCRIBE_OK) {
        return status;
    }
    // Has to follow prepare_graph, since mel_in has no memory before allocation. The byte count
    // comes from s.mel, which must match the n_frames the graph was built for.
    ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
    debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    set_positions(g);

    start = ggml_time_us();
    if (transcribe_status status = compute_graph(s, g, "gigaam: graph_compute failed"); status != TRANSCRIBE_OK) {
        return status;
    }
    s.encode_us = ggml_time_us() - start;
    dump_taps(g);
    // Points into the session's compute context, so it stays valid until the next prepare_graph
    // call.
    s.last_enc_out = g.enc_out;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;

    if (g.encoded == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: rnnt.encoded missing");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // encoded has d_model as its first dimension and frames as its second, so the copied floats
    // are already the row-major T x d_model block the decoders expect. T counts encoder frames,
    // not mel frames.
    const int T = static_cast<int>(g.encoded->ne[1]);
    s.encoded.resize(static_cast<size_t>(h.d_model) * static_cast<size_t>(T));
    ggml_backend_tensor_get(g.encoded, s.encoded.data(), 0, s.encoded.size() * sizeof(float));
    if (!h.is_ctc && debug::enabled()) {
        const int64_t shape[2] = {T, h.d_model};
        debug::dump_host_f32("rnnt.encoded", s.encoded.data(), static_cast<int64_t>(s.encoded.size()), shape, 2,
                             "decoder.rnnt.encoded");
    }
    return decode_and_populate(s, model, s.encoded.data(), T, h.d_model, -1);
}

// Encodes several clips in one graph, padded to the longest, then decodes each clip from its own
// slice. Unlike run, it computes all mel features first and in parallel.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n_items,
                            const transcribe_run_params* params) {
    if (session == nullptr || pcm == nullptr || n_samples == nullptr || n_items < 1 || !runnable(session)) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    auto& s = *static_cast<GigaamSession*>(session);
    const auto& model = *static_cast<const GigaamModel*>(session->model);
    const GigaamHParams& h = model.hparams;
    debug::init();

    const size_t n = static_cast<size_t>(n_items);
    std::vector<std::vector<float>> features(n);
    std::vector<int32_t> mel_frames(n, 0);
    int64_t start = ggml_time_us();
    // Workers need no lock because each writes only the features and mel_frames entries of its own
    // item. A missing clip, a mel failure or zero frames makes the callback return false.
    const bool features_ok = parallel_for_all(n_items, default_n_threads(s.n_threads), [&](int i) {
        const size_t item = static_cast<size_t>(i);
        int frames = 0;
        if (pcm[i] == nullptr || n_samples[i] < 1) return false;
        if (model.mel.compute(pcm[i], n_samples[i], features[item], frames) != TRANSCRIBE_OK) return false;
        mel_frames[item] = frames;
        return frames > 0;
    });
    const int64_t frontend_us = ggml_time_us() - start;

    // One unusable clip rules out the shared graph, so every clip goes through run, which applies
    // its own checks to each.
    if (!features_ok) {
        return run_items_one_by_one(s, pcm, n_samples, n_items,
                                    [&](const float* p, int count) { return run(session, p, count, params); });
    }

    int n_max = 0;
    for (size_t i = 0; i < n; ++i) {
        warn_long_audio(h, n_samples[i]);
        n_max = std::max(n_max, static_cast<int>(mel_frames[i]));
    }
    // Masks are needed only when some clip is shorter than the longest; with equal lengths there
    // is no padding to hide.
    const bool masks = std::any_of(mel_frames.begin(), mel_frames.end(), [&](int32_t f) { return f != n_max; });

    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    GigaamEncoderGraph g;
    if (transcribe_status status = prepare_graph(s, model, n_max, n_items, masks, g); status != TRANSCRIBE_OK) {
        return status;
    }
    std::vector<float> packed;
    pack_pad_channel_major(packed, features, mel_frames, h.num_mels, n_max);
    ggml_backend_tensor_set(g.mel_in, packed.data(), 0, packed.size() * sizeof(float));
    set_positions(g);

    const int T = static_cast<int>(g.subsample_out->ne[1]);
    // Number of encoder frames to decode per clip; without padding that is all T of them.
    std::vector<int32_t> valid(n, T);
    if (masks) {
        auto lengths = [&](int shift, int64_t cap) {
            std::vector<int32_t> out(n);
            for (size_t i = 0; i < n; ++i) {
                // Rounds frames / shift up, then caps it at the tensor's length. A clip of 101 mel
                // frames gives 51 for shift 2 and 26 for shift 4; one of 100 gives 50 and 25.
                // Frame counts are at least 1 here, because an empty clip has already led to the
                // fallback.
                out[i] = static_cast<int32_t>(std::min<int64_t>((mel_frames[i] - 1) / shift + 1, cap));
            }
            return out;
        };
        const std::vector<int32_t> s1 = lengths(2, g.mask_s1->ne[0]);
        const std::vector<int32_t> s2 = lengths(4, g.mask_s2->ne[0]);
        fill_valid_frame_mask(g.mask_s1, s1, static_cast<int>(g.mask_s1->ne[0]), n_items);
        fill_valid_frame_mask(g.mask_s2, s2, static_cast<int>(g.mask_s2->ne[0]), n_items);
        // These lengths feed the attention and convolution masks and also limit decoding further
        // down, so padding frames produce no tokens.
        valid = lengths(4, T);
        fill_keypad_mask(g.attn_pad_mask, valid, T, n_items);
        fill_valid_frame_mask(g.conv_pad_mask, valid, T, n_items);
    }

    start = ggml_time_us();
    if (transcribe_status status = compute_graph(s, g, "gigaam run_batch: graph_compute failed");
        status != TRANSCRIBE_OK) {
        return status;
    }
    const int64_t encode_us = ggml_time_us() - start;
    dump_taps(g);
    s.last_enc_out = g.enc_out;
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (g.encoded == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: rnnt.encoded missing");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Every clip occupies T rows in the buffer, padding included, so clip i starts at i * stride
    // however short it is.
    const size_t stride = static_cast<size_t>(h.d_model) * static_cast<size_t>(T);
    s.encoded.resize(stride * n);
    ggml_backend_tensor_get(g.encoded, s.encoded.data(), 0, s.encoded.size() * sizeof(float));
    return decode_batch_slices(s, n_items, s.encoded.data(), stride, encode_us, frontend_us,
                               [&](int i, const float* rows) {
                                   // Passes the clip's own valid length instead of T, which leaves
                                   // the padded rows at the end of its slice unread.
                                   return decode_and_populate(s, model, rows, valid[static_cast<size_t>(i)],
                                                              h.d_model, i);
                               });
}

}  // namespace transcribe::gigaam
