// Speed of granite speech on a 2B-class model with seeded random weights
// (speed does not depend on the values). The audio table: frame stacking,
// the encoder graph and the Q-Former projector graph per utterance, their
// achieved GFLOP/s and peak resident memory. The run table: whole runs
// through transcribe_run with a 40 x 2048 decoder (the random decoder writes
// no end id, so each run decodes 256 tokens), the real-time factor, and the
// step graph's time beside its bound, the decoder weight bytes a step reads
// over the read bandwidth measured with as many threads.
//
//   granite_bench [--reps N] [--threads 1,8] [--seconds 10] [--types f16,q8_0]
//                 [--tables audio,run,nar] [--run-type q8_0|f16]
//
// "nar" is the non-autoregressive family's whole-run rows (on --types).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/backend.h"
#include "ggml-backend.h"
#include "model_load.h"
#include "models/granite/granite.h"
#include "models/granite_nar/granite_nar.h"
#include "support/granite_fixture.h"
#include "support/granite_nar_fixture.h"
#include "timing.h"
#include "transcribe.h"

namespace {

using bench::now_s;
using bench::parse_list;
using bench::peak_rss_mib;
using bench::speech_like;
using bench::stats;
using bench::Stats;
using transcribe::granite::GraniteModel;

// Matrix-multiply FLOPs of the encoder over T stacked frames.
double encoder_flops(const test_support::GraniteShape& s, double T) {
    // Each matrix product is counted as 2 * rows * in * out, one multiply and one add per weight.
    // The input width is twice num_mels because two mel frames are stacked into one.
    const double E = s.enc_hidden, F = E * s.ff_mult, X = E * s.conv_expansion, I = 2.0 * s.num_mels;
    const double block = s.context_size, D = s.enc_head_dim, H = s.enc_heads;
    // Two feed-forward modules per layer, each with one product up to F and one back to E, so 8 *
    // T * E * F in total.
    const double ff = 2 * (2.0 * T * E * F * 2);
    // Four E x E projections, then three products in which each frame meets only the frames of one
    // block. The cost therefore grows linearly with T, not with its square.
    const double attn = 2.0 * T * E * E * 4 + 3 * 2.0 * T * block * D * H;
    // The first pointwise product goes to 2 * X because a gate halves it again, and the second
    // returns from X to E. The depthwise kernel works on one channel at a time, so it has no
    // second channel factor.
    const double conv = 2.0 * T * E * 2 * X + 2.0 * T * X * E + 2.0 * T * X * s.conv_kernel;
    // Outside the layers there is the input projection, and the product between E and the CTC
    // classes, counted twice.
    return 2.0 * T * I * E + s.enc_layers * (ff + attn + conv) + 2 * 2.0 * T * E * s.ctc_classes;
}

// Counts the projector's matrix products over query rows, apart from the two that read encoder
// frames. Keep it in step with the projector graph, since the reported GFLOP/s is this count over
// the measured time.
double projector_flops(const test_support::GraniteShape& s, double T) {
    const double Q = s.prj_hidden, Z = s.encoder_hidden_size(), N = s.prj_intermediate, w = s.window_size;
    // A partly filled last window costs as much as a full one, hence the ceil. With a window of
    // 15, a downsample rate of 5 and T = 100 there are 7 windows of 3 queries, so 21 rows.
    const double n_win = std::ceil(T / w), nq = double(s.window_size / s.downsample_rate), rows = n_win * nq;
    // Six Q x Q products run on the query rows, two Z x Q products on all n_win * w encoder frames
    // including padding, and two feed-forward products on the query rows.
    const double layer = 2.0 * rows * Q * Q * 6 + 2.0 * n_win * w * Z * Q * 2 + 2.0 * rows * Q * N * 2;
    return s.prj_layers * layer + 2.0 * rows * Q * s.dec_hidden;
}

// Compute times of one graph, one entry per counted repetition. time_stage appends to it, so pass
// a fresh one for each measurement.
struct Stage {
    std::vector<double> ms;
};

// Builds, allocates, fills and computes one stage; its compute time in ms.
template <typename Build, typename Fill>
bool time_stage(const GraniteModel& m, int threads, int reps, Build build, Fill fill, Stage& out) {
    // The model is const but the scheduler wants a mutable array, so the handles are copied. The
    // back ends still belong to the model and are not freed here.
    std::vector<ggml_backend_t> backends = m.plan.backends;
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(backends.data(), nullptr, int(backends.size()), 16384, false, true);
    transcribe::configure_sched_n_threads(sched, threads);
    // With no_alloc set, the context holds only tensor descriptions and the graph. Tensor data
    // comes from the scheduler, so inputs cannot be written until the graph has been allocated.
    ggml_init_params params = {size_t(64) << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    auto graph = build(ctx);
    bool ok = graph.graph != nullptr && ggml_backend_sched_alloc_graph(sched, graph.graph);
    // The loop makes reps + 1 computes: with reps = 5 there are six, and five are recorded. A
    // failed allocation skips it entirely.
    for (int r = 0; ok && r <= reps; ++r) {
        // Inputs are written again before every compute, because the graph allocator may reuse
        // their memory for later results. The write stays outside the timed span.
        fill(graph);
        const double t0 = now_s();
        ok = ggml_backend_sched_graph_compute(sched, graph.graph) == GGML_STATUS_SUCCESS;
        if (r > 0) out.ms.push_back((now_s() - t0) * 1000.0);  // the first run warms up
    }
    // Reached on failure too, since an error only ends the loop, so the context and scheduler are
    // released on every path.
    ggml_free(ctx);
    ggml_backend_sched_free(sched);
    if (!ok) std::fprintf(stderr, "stage failed\n");
    return ok;
}

// Accepts null so that callers can pass a padding tensor the graph may not have. The tensor must
// be F32, because the byte count below is computed from floats.
void zero(ggml_tensor* t) {
    if (t == nullptr) return;
    const std::vector<float> v(size_t(ggml_nelements(t)), 0.0f);
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// Null counts as zero, so a weight that a model does not have can stay in the sums.
size_t bytes_of(const ggml_tensor* t) { return t != nullptr ? ggml_nbytes(t) : 0; }

// What one step reads of the decoder weights: every layer (the packed
// gate-up in place of the separate pair), the final norm and the head.
size_t decoder_step_bytes(const GraniteModel& m) {
    const auto& w = m.weights;
    // Without a separate output matrix the token embedding serves as the head and is read in full.
    // With one, the embedding is left out, since a step looks up just one row of it.
    size_t total = bytes_of(w.output_norm) + bytes_of(w.output != nullptr ? w.output : w.token_embd);
    for (const auto& b : w.dec_blocks) {
        for (const ggml_tensor* t : {b.norm_attn, b.norm_ffn, b.q, b.k, b.v, b.o, b.gate_up, b.down}) {
            total += bytes_of(t);
        }
    }
    return total;
}

// The run's own step graph on the session's cache, `steps` computes from
// position `first`; ms per step.
std::vector<double> time_steps(const GraniteModel& m, const transcribe::granite::GraniteSession& s, int threads,
                               int first, int steps) {
    std::vector<ggml_backend_t> backends = m.plan.backends;
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(backends.data(), nullptr, int(backends.size()), 16384, false, true);
    transcribe::configure_sched_n_threads(sched, threads);
    ggml_init_params params = {size_t(32) << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    // Built once for the full cache length, so the same graph serves every position and only its
    // four inputs change between computes.
    const auto g = transcribe::granite::build_step_graph(ctx, m.weights, m.hparams, s.kv, s.kv.n_ctx, true);
    std::vector<double> ms;
    // If the graph cannot be built or allocated, the returned vector is empty.
    if (g.io.graph != nullptr && ggml_backend_sched_alloc_graph(sched, g.io.graph)) {
        // The mask is added to the attention scores: minus infinity hides a cache cell and zero
        // shows it. All cells start hidden.
        std::vector<ggml_fp16_t> mask(size_t(s.kv.n_ctx), ggml_fp32_to_fp16(-INFINITY));
        // Makes up to steps + 1 computes and stops at the end of the cache. From first = 140 with
        // 32 steps it covers positions 140 to 172 and records 32 times.
        for (int i = 0; i <= steps && first + i < s.kv.n_ctx; ++i) {
            const int32_t token = 300 + i, position = first + i;
            // The same position again as 64 bits, because the cache index input takes 8 bytes
            // where the position input takes 4.
            const int64_t row = position;
            // Opens every cell up to and including the token's own. At position 140 that is 141
            // cells; the first pass opens the whole prompt, and later passes add one cell each.
            for (int k = 0; k <= position; ++k) mask[size_t(k)] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(g.io.token, &token, 0, sizeof(token));
            ggml_backend_tensor_set(g.io.position, &position, 0, sizeof(position));
            ggml_backend_tensor_set(g.io.kv_idx, &row, 0, sizeof(row));
            ggml_backend_tensor_set(g.io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            const double t0 = now_s();
            // A failed compute ends the series but keeps the times already recorded.
            if (ggml_backend_sched_graph_compute(sched, g.io.graph) != GGML_STATUS_SUCCESS) break;
            if (i > 0) ms.push_back((now_s() - t0) * 1000.0);  // the first warms up
        }
    }
    ggml_free(ctx);
    ggml_backend_sched_free(sched);
    return ms;
}

// Measures whole runs and then single decoder steps for each thread count, on one model loaded
// once. The return value is the process exit code, 1 on the first failure.
int run_table(int reps, const std::vector<int>& thread_counts, int seconds, const std::string& type_name) {
    // Every name other than f16 selects Q8_0.
    const ggml_type type = type_name == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
    const std::string path = "/tmp/tiloma-granite-run-bench-" + type_name + ".gguf";
    {
        const test_support::GraniteShape shape = test_support::full_granite_run_shape(type);
        if (test_support::write_granite_model(path, shape, 42).empty()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    transcribe_model* model = bench::load_cpu_model(path);
    // Deleted before the null check so that the file also goes when loading fails. The model is
    // used long after this, so nothing later may open the path again.
    std::remove(path.c_str());
    if (model == nullptr) return 1;
    // The cast is unchecked and relies on the file just written holding a granite model.
    const auto& m = *static_cast<const GraniteModel*>(model);
    const std::vector<float> pcm = speech_like(seconds);
    // The bytes are the same for all thread counts; only the measured bandwidth changes the bound
    // from row to row.
    const size_t bytes = decoder_step_bytes(m);
    std::printf("\ngranite run, %s, %d s audio, %d runs each after a warm-up\n"
                "| threads | RTF (min / med) | encoder ms (min / med) | steps | step ms (min / med) | "
                "bound ms (MB / step, GB/s) | step / bound |\n|---|---|---|---|---|---|---|\n",
                type_name.c_str(), seconds, reps);
    for (int threads : thread_counts) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        // The thread count is fixed when a session is created, so each row gets its own session.
        sp.n_threads = threads;
        transcribe_session* session = nullptr;
        if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
        std::vector<double> rtf, encode;
        int steps = 0;
        for (int r = 0; r <= reps; ++r) {
            const double t0 = now_s();
            const transcribe_status st = transcribe_run(session, pcm.data(), int(pcm.size()), nullptr);
            const double wall = now_s() - t0;
            // Truncation counts as a finished run here, since random weights normally decode up to
            // the token limit.
            if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
                std::fprintf(stderr, "granite_bench: run failed (%d)\n", st);
                return 1;
            }
            if (r == 0) continue;
            rtf.push_back(wall / seconds);
            // Read straight after the run it belongs to, and converted from microseconds to
            // milliseconds.
            encode.push_back(double(session->encode_us) / 1000.0);
        }
        // A view into the session, valid only until the session is freed below.
        const auto& gs = *static_cast<const transcribe::granite::GraniteSession*>(session);
        std::vector<int32_t> prefix, suffix;
        // The run does not report its prompt length, so the text around the audio is built again
        // and its size added to the number of audio tokens.
        transcribe::granite::build_granite_affixes(m, nullptr, prefix, suffix);
        const int T_prompt = int(prefix.size() + suffix.size()) + gs.n_audio_tokens;
        // The cache position minus the prompt leaves the cells that steps filled: a prompt of 140
        // and a final position of 395 mean 255 steps.
        steps = gs.kv.pos0 - T_prompt;  // step computes of the last run
        // Continues on the cache the last run left, overwriting cells from the end of the prompt.
        // It must therefore come after pos0 is read and before the session is freed.
        const std::vector<double> step_ms = time_steps(m, gs, threads, T_prompt, 32);
        transcribe_session_free(session);
        // The size_t cast matters: 2 shifted by 30 does not fit in a 32-bit int.
        const double gbs = bench::read_bandwidth_gbs(threads, size_t(2) << 30);
        // Least time needed just to read the weights: 2.2e9 bytes at 50 GB/s take 44 ms, and a
        // median step of 55 ms would then show a ratio of 1.25.
        const double bound_ms = double(bytes) / (gbs * 1e9) * 1000.0;
        const Stats q = stats(rtf), e = stats(encode), sm = stats(step_ms);
        std::printf("| %d | %.3f / %.3f | %.0f / %.0f | %d | %.2f / %.2f | %.2f (%.1f, %.1f) | %.2f |\n", threads,
                    q.min, q.median, e.min, e.median, steps, sm.min, sm.median, bound_ms, double(bytes) / 1e6, gbs,
                    sm.median / bound_ms);
        std::fflush(stdout);
    }
    transcribe_model_free(model);
    return 0;
}

}  // namespace

// ---- the non-autoregressive family ----
//
// The whole run through the C interface on the 2B-class shape: the encoder
// above with its BPE head, the block projector and one bidirectional pass of
// a 40 x 2048 text model over audio embeddings and slots (no step loop).
namespace nar {

// Loads one model per weight type and opens a new session for each pair of duration and thread
// count. Returns false at the first failure, after which no further rows are printed.
bool rows(int reps, const std::vector<int>& thread_counts, const std::vector<int>& durations,
          const std::vector<std::string>& types) {
    std::printf("\n| non-autoregressive weights | audio s | threads | mel ms | encoder ms | text pass ms | total ms "
                "(min / med) | RTF | audio tokens | peak RSS MiB |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string& type_name : types) {
        const ggml_type type = type_name == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
        const std::string path = "/tmp/tiloma-granite-nar-bench-" + type_name + ".gguf";
        if (test_support::write_granite_nar_model(path, test_support::full_granite_nar_shape(type), 42).empty()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return false;
        }
        transcribe_model* loaded = bench::load_cpu_model(path);
        std::remove(path.c_str());
        if (loaded == nullptr) return false;
        for (int seconds : durations) {
            const std::vector<float> pcm = speech_like(seconds);
            for (int threads : thread_counts) {
                bench::RunTimes t;
                int n_audio = 0;
                transcribe_session_params sp;
                transcribe_session_params_init(&sp);
                sp.n_threads = threads;
                transcribe_session* session = nullptr;
                if (transcribe_session_init(loaded, &sp, &session) != TRANSCRIBE_OK) return false;
                // Warm-up run, not recorded. Unlike the run table, this one accepts no status but
                // OK, so a truncated result ends the table.
                bool ok = transcribe_run(session, pcm.data(), int(pcm.size()), nullptr) == TRANSCRIBE_OK;
                for (int r = 0; ok && r < reps; ++r) {
                    const double t0 = now_s();
                    ok = transcribe_run(session, pcm.data(), int(pcm.size()), nullptr) == TRANSCRIBE_OK;
                    // Stored before ok is tested again, which does no harm to the table because a
                    // failed row is never printed.
                    t.total_s.push_back(now_s() - t0);
                    transcribe_timings timings;
                    transcribe_timings_init(&timings);
                    // Fetched inside the loop so that each repetition adds its own stage times.
                    transcribe_get_timings(session, &timings);
                    t.frontend_ms.push_back(timings.frontend_ms);
                    t.encode_ms.push_back(timings.encode_ms);
                    t.decode_ms.push_back(timings.decode_ms);
                }
                const auto& s = *static_cast<const transcribe::granite_nar::GraniteNarSession*>(session);
                // Copied out because the session is freed on the next line and the row is printed
                // after that.
                n_audio = s.n_audio;
                transcribe_session_free(session);
                if (!ok) {
                    std::fprintf(stderr, "granite_nar run failed on %d threads\n", threads);
                    return false;
                }
                std::vector<double> total_ms;
                for (double v : t.total_s) total_ms.push_back(v * 1000.0);
                const Stats total = stats(total_ms);
                // The stage columns are separate minima and may come from different repetitions,
                // so they need not add up to the total. The real-time factor uses the fastest run:
                // 500 ms for 10 s of audio gives 0.050.
                std::printf("| %s | %d | %d | %.1f | %.0f | %.0f | %.0f / %.0f | %.3f | %d | %.0f |\n",
                            type_name.c_str(), seconds, threads, stats(t.frontend_ms).min, stats(t.encode_ms).min,
                            stats(t.decode_ms).min, total.min, total.median, total.min / 1000.0 / seconds, n_audio,
                            peak_rss_mib());
                std::fflush(stdout);
            }
        }
        // Freed before the next type is loaded, so the loop holds one model at a time.
        transcribe_model_free(loaded);
    }
    return true;
}

}  // namespace nar

int main(int argc, char** argv) {
    int reps = 5;
    std::vector<int> thread_counts = {1, 8};
    std::vector<int> durations = {10};
    std::vector<std::string> types = {"f16", "q8_0"};
    std::vector<std::string> tables = {"audio", "run", "nar"};
    std::string run_type = "q8_0";
    // Arguments are read as pairs of flag and value. A last flag without a value is ignored, and
    // an unknown flag is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        // atoi gives 0 for text that is not a number, so the lower limit guarantees one recorded
        // repetition after the warm-up.
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--threads") == 0) thread_counts = parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) durations = parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--types") == 0 || std::strcmp(argv[i], "--tables") == 0) {
            // Both flags share one comma splitter. The list is cleared first, so the given names
            // replace the defaults instead of adding to them.
            std::vector<std::string>& list = std::strcmp(argv[i], "--types") == 0 ? types : tables;
            list.clear();
            std::stringstream ss(argv[i + 1]);
            std::string t;
            while (std::getline(ss, t, ',')) list.push_back(t);
        }
        if (std::strcmp(argv[i], "--run-type") == 0) run_type = argv[i + 1];
    }
    // Table names must match exactly; an unknown name selects nothing.
    const bool audio_table = std::find(tables.begin(), tables.end(), "audio") != tables.end();
    const bool run = std::find(tables.begin(), tables.end(), "run") != tables.end();
    const bool nar_table = std::find(tables.begin(), tables.end(), "nar") != tables.end();

    if (audio_table) {
        std::printf("| weights | audio s | threads | stacking ms | encoder ms (min / med) | projector ms (min / med) | "
                    "encoder GFLOP/s | projector GFLOP/s | audio tokens | peak RSS MiB |\n"
                    "|---|---|---|---|---|---|---|---|---|---|\n");
    }
    // When the table is not wanted, an empty list makes the loop do nothing. The range-for keeps
    // the temporary vector alive while it runs.
    for (const std::string& type_name : audio_table ? types : std::vector<std::string>{}) {
        const ggml_type type = type_name == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
        const test_support::GraniteShape shape = test_support::full_granite_shape(type);
        const std::string path = "/tmp/tiloma-granite-bench-" + type_name + ".gguf";
        if (test_support::write_granite_model(path, shape, 42).empty()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        transcribe_model* loaded = bench::load_cpu_model(path);
        if (loaded == nullptr) return 1;
        const auto& m = *static_cast<const GraniteModel*>(loaded);
        const int block = m.hparams.enc_context_size;
        // Depends only on the block size and the position limit, so one computation per model
        // serves all durations and thread counts.
        const std::vector<int32_t> dists =
            transcribe::granite::precompute_attention_dists(block, m.hparams.enc_max_pos_emb);
        for (int seconds : durations) {
            const std::vector<float> pcm = speech_like(seconds);
            for (int threads : thread_counts) {
                std::vector<float> stacked;
                int T = 0;
                // Stacking is timed once, without a warm-up. It also sets T, which both graph
                // builders and both FLOP counts need, so it has to come first.
                const double s0 = now_s();
                if (transcribe::granite::compute_mel_encoder_input(*m.mel, pcm.data(), int(pcm.size()), threads,
                                                                   stacked, T) != TRANSCRIBE_OK) {
                    return 1;
                }
                const double stacking_ms = (now_s() - s0) * 1000.0;
                Stage enc, proj;
                auto build_enc = [&](ggml_context* ctx) {
                    return transcribe::granite::build_encoder_graph(ctx, m.weights, m.hparams, T);
                };
                auto fill_enc = [&](const transcribe::granite::EncoderGraph& g) {
                    ggml_backend_tensor_set(g.mel_in, stacked.data(), 0, stacked.size() * sizeof(float));
                    ggml_backend_tensor_set(g.dists, dists.data(), 0, dists.size() * sizeof(int32_t));
                    // Zero means visible, so all blocks start fully open. Only the last block can
                    // be partly filled, and its values go over the tail of the buffer. With a
                    // block of 200 and 3 blocks the mask has 120000 floats.
                    std::vector<float> mask(size_t(block) * size_t(block) * size_t(g.n_blocks), 0.0f);
                    const std::vector<float> last = transcribe::granite::precompute_last_block_mask(block, g.last_len);
                    std::copy(last.begin(), last.end(), mask.end() - long(last.size()));
                    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(float));
                    zero(g.zero_pad);
                };
                auto build_proj = [&](ggml_context* ctx) {
                    return transcribe::granite::build_projector_graph(ctx, m.weights, m.hparams, T);
                };
                int n_audio = 0;
                auto fill_proj = [&](const transcribe::granite::ProjectorGraph& g) {
                    // Constant frames stand in for encoder output, so the projector is timed
                    // without needing anything from the encoder stage.
                    const std::vector<float> frames(size_t(ggml_nelements(g.enc_in)), 0.01f);
                    ggml_backend_tensor_set(g.enc_in, frames.data(), 0, frames.size() * sizeof(float));
                    zero(g.enc_pad);
                    // time_stage keeps the graph to itself, so this callback is where the token
                    // count is taken out for the printed row.
                    n_audio = g.n_audio;
                };
                // The projector is not started if the encoder stage fails.
                if (!time_stage(m, threads, reps, build_enc, fill_enc, enc) ||
                    !time_stage(m, threads, reps, build_proj, fill_proj, proj)) {
                    return 1;
                }
                const Stats e = stats(enc.ms), p = stats(proj.ms);
                // The engine may use another number of threads than requested; the cell then shows
                // both, for example 16 (8 used).
                const int used = transcribe::compute_n_threads(threads);
                std::string thread_cell = std::to_string(threads);
                if (used != threads) thread_cell += " (" + std::to_string(used) + " used)";
                // Throughput is based on the fastest repetition: 4e11 operations in 500 ms are
                // printed as 800 GFLOP/s.
                std::printf("| %s | %d | %s | %.1f | %.0f / %.0f | %.1f / %.1f | %.0f | %.0f | %d | %.0f |\n",
                            type_name.c_str(), seconds, thread_cell.c_str(), stacking_ms, e.min, e.median, p.min,
                            p.median, encoder_flops(shape, T) / (e.min / 1000.0) / 1e9,
                            projector_flops(shape, T) / (p.min / 1000.0) / 1e9, n_audio, peak_rss_mib());
                std::fflush(stdout);
            }
        }
        transcribe_model_free(loaded);
        std::remove(path.c_str());
    }
    // Failure here ends the program before the run table starts.
    if (nar_table && !nar::rows(reps, thread_counts, durations, types)) return 1;
    // The run table takes one duration, the first of the list, or 10 s if the list is empty.
    return run ? run_table(reps, thread_counts, durations.empty() ? 10 : durations[0], run_type) : 0;
}
