// Speed of the whisper graphs on a full-size whisper-large-v3-turbo-shaped
// model with seeded random weights (speed does not depend on the values),
// CPU back end: the encoder over one 30 s window (3000 mel frames) with its
// achieved GFLOP/s, and the one-token step graph of the decoder over a
// 448-row self window and 1536 padded cross rows, against the decoder-plus-
// head weight bytes divided by the read bandwidth measured in the same run.
//
// Then whole runs (transcribe_run, timestamps and fallback off) of 10 s and
// 60 s of audio: real-time factor, the encoder's and the decoder's shares of
// the run, and the host cost per decoded token (scores to choice).
//
//   whisper_bench [--reps N] [--encode-reps N] [--threads 1,8] [--types q8_0,f16]
//                 [--steps 32] [--graphs 0|1] [--runs 10,60] [--run-reps N]
//                 [--profile 1]   (--encode-reps 0: one encoder pass, timed;
//                                  --profile 1: where the last rep's steps go)
//   whisper_bench --load q8_0 [--reps N] [--shape turbo|base]
//                               load time and peak resident memory of the
//                               model as GGUF and as a legacy .bin, each in a
//                               fresh process after one untimed load (warm
//                               page cache); "base" is a whisper-base shape

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/backend.h"
#include "core/profile.h"
#include "ggml-backend.h"
#include "model_load.h"
#include "models/whisper/whisper.h"
#include "support/whisper_bin_writer.h"
#include "support/whisper_fixture.h"
#include "timing.h"
#include "transcribe.h"

namespace {

namespace wh = transcribe::whisper;
using bench::now_s;
using bench::parse_list;
using bench::stats;
using bench::Stats;

// 3000 frames become 1500 encoder positions (encoder_flops halves them). kPrompt sizes the
// prompt's id, position and mask arrays and is also the first cache row the step loops write, so
// the ids and positions listed in time_session must match it.
constexpr int kFrames = 3000;
constexpr int kPrompt = 4;

// Matrix-multiply FLOPs of one encoder pass over n mel frames.
double encoder_flops(const test_support::WhisperShape& s, int n) {
    const double d = s.d_model, f = s.enc_ffn, M = s.num_mels, T = n / 2;
    // A multiply and its add count as two operations. The stem is two width-3 convolutions: the
    // first maps M mel bins to d channels at n positions, the second maps d to d at half as many.
    const double stem = 2.0 * 3 * M * d * n + 2.0 * 3 * d * d * T;
    // Per block: four d x d projections (8Td²), the attention scores plus the weighted sum of
    // values (4T²d), and the two feed-forward matrices (4Tdf). With T = 2, d = 4, f = 16 that is
    // 256 + 64 + 512 = 832.
    const double block = 8.0 * T * d * d + 4.0 * T * T * d + 4.0 * T * d * f;
    return stem + s.enc_layers * block;
}

// Weight bytes one step reads: the matrices of every decoder block but the
// cross keys and values (read once per window), plus the tied head.
size_t step_weight_bytes(const wh::WhisperModel& m) {
    // The embedding matrix counts in full because the tied head multiplies by all of it.
    // ggml_nbytes gives the stored size, so a quantized type lowers the total and, with it, the
    // time bound worked out in main.
    size_t bytes = ggml_nbytes(m.weights.token_embd);
    for (const wh::WhisperDecBlock& b : m.weights.dec_blocks) {
        for (const ggml_tensor* t : {b.self_q_w, b.self_k_w, b.self_v_w, b.self_out_w, b.cross_q_w, b.cross_out_w,
                                     b.fc1_w, b.fc2_w}) {
            bytes += ggml_nbytes(t);
        }
    }
    return bytes;
}

// Hands ok back unchanged, so calls chain as `ok = ok && check(...)`: after a failure the later
// steps are skipped and the message names the step that failed first.
bool check(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "whisper_bench: %s failed\n", what);
    return ok;
}

// The scheduler call returns once the graph has finished, so a clock read after it covers the
// whole computation.
bool compute(wh::WhisperSession& s, ggml_cgraph* graph) {
    return ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
}

// The reset releases what the scheduler allocated for the previous graph, so that graph must not
// be computed or have its inputs set afterwards. Inputs of the new graph can be written only after
// this succeeds, since its tensors have no memory before. A null graph counts as failure.
bool alloc(wh::WhisperSession& s, ggml_cgraph* graph) {
    ggml_backend_sched_reset(s.sched);
    return graph != nullptr && ggml_backend_sched_alloc_graph(s.sched, graph);
}

struct Row {
    // step_ms times the one graph reused for every token, cpu_step_ms the graph rebuilt for each
    // token. Main divides both by the same bandwidth bound.
    Stats encode_ms, step_ms, cpu_step_ms;
};

// The largest op rows of a profile, on stderr.
void print_profile(const char* what, const transcribe::profile::GraphProfile& profile) {
    // At least 1, so an empty profile does not divide by zero below.
    const int64_t total = std::max<int64_t>(profile.total_us(), 1);
    std::fprintf(stderr, "profile of the %s (node by node, %lld us):\n", what, static_cast<long long>(total));
    const std::vector<transcribe::profile::OpRow> rows = profile.rows();
    for (size_t i = 0; i < rows.size() && i < 14; ++i) {
        std::fprintf(stderr, "  %5.1f %%  %6d x  %-10s %s\n", 100.0 * double(rows[i].total_us) / double(total),
                     rows[i].count, rows[i].op.c_str(), rows[i].shape.c_str());
    }
}

struct SessionPlan {
    // reps counts timed repetitions; an untimed one comes first, so 5 means 6 passes. encode_reps
    // works the same way except that 0 means one pass, and that one is timed.
    int reps = 5, encode_reps = 5, steps = 32;
    bool profile = false;
};

// Encoder windows (the first untimed unless it is the only one), then per
// rep a prompt and `steps` tokens through the step graph, then as many
// through a graph built per token (the CPU back end's way).
bool time_session(const wh::WhisperModel& model, int threads, const SessionPlan& plan, Row& row) {
    const int reps = plan.reps, steps = plan.steps;
    const wh::WhisperHParams& h = model.hparams;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    // The C interface takes a mutable model pointer, hence the cast. A result of 0 is success, and
    // from then on the session has to be freed on every way out.
    if (!check(transcribe_session_init(const_cast<wh::WhisperModel*>(&model), &sp, &session) == 0, "session")) {
        return false;
    }
    auto& s = *static_cast<wh::WhisperSession*>(session);
    const std::vector<float> mel = test_support::random_values(size_t(kFrames) * h.num_mel_bins, 7, 1.0f);
    std::vector<double> encode_ms, step_ms;
    int t_enc = 0;
    bool ok = true;
    // Runs encode_reps + 1 passes. With 5, pass 0 is left out and five samples remain; with 0, the
    // single pass is the sample, so encode_ms is not empty after a success. The encoder also sets
    // t_enc, which the cache and the decoder graphs need.
    for (int rep = 0; ok && rep <= plan.encode_reps; ++rep) {
        const double start = now_s();
        ok = check(wh::run_whisper_encoder_on_window(s, model, mel.data(), h.num_mel_bins, kFrames, rep == 0, t_enc) ==
                       TRANSCRIBE_OK,
                   "encoder");
        if (rep > 0 || plan.encode_reps == 0) encode_ms.push_back((now_s() - start) * 1000.0);
    }
    std::vector<double> cpu_step_ms;
    transcribe::profile::GraphProfile step_profile, cpu_profile;
    const int n_ctx = h.max_target_positions;
    // Has to follow the encoder, as t_enc sizes the cross part of the cache. The self part gets
    // n_ctx rows, the decoder's full context.
    ok = ok && check(wh::kv_cache_init(s.kv, model.plan.primary, n_ctx, t_enc, h.dec_d_model, h.dec_n_layers,
                                       wh::kv_type_for(model, s.precision)),
                     "kv cache");
    // One entry per cross row of the cache, which may be padded beyond the encoder's output. A
    // score lowered by 1e9 gets no weight after the softmax: with 1500 encoder rows in a cache of
    // 1536, rows 1500 to 1535 are shut out.
    std::vector<float> cross_mask(size_t(s.kv.t_enc), 0.0f);
    for (size_t j = size_t(t_enc); j < cross_mask.size(); ++j) cross_mask[j] = -1e9f;
    // Repetition 0 warms up and is not recorded. Each repetition refills the cache from row 0, so
    // every one times the same positions.
    for (int rep = 0; ok && rep <= reps; ++rep) {
        // Cross keys and values of the window, then the prompt.
        ok = check(wh::ensure_compute_ctx(s, wh::k_ctx_encoder), "context");
        auto cross = wh::build_cross_kv_graph(s.compute_ctx, model, s.kv, s.enc_out.tensor, t_enc);
        // Fills the cross keys and values in s.kv. The prompt and step graphs read them from
        // there, so this has to be computed before either of them.
        ok = ok && check(alloc(s, cross.graph) && compute(s, cross.graph), "cross kv");
        ok = ok && check(wh::ensure_compute_ctx(s, wh::k_ctx_prompt), "context");
        auto prompt = wh::build_decoder_graph_kv(s.compute_ctx, model, s.kv, kPrompt, 0, t_enc, 1, true, true);
        ok = ok && check(alloc(s, prompt.graph), "prompt");
        // Leaves the loop instead of returning, so the session is still freed below. It must come
        // before the uploads, which need an allocated graph.
        if (!ok) break;
        // The usual Whisper prompt order: start, language, task, no timestamps. A negative
        // transcribe id is replaced by 0 to keep the embedding lookup in range.
        const int32_t ids[kPrompt] = {h.decoder_start_token_id, h.decoder_start_token_id + 1,
                                      h.transcribe_token_id >= 0 ? h.transcribe_token_id : 0, h.no_timestamps_token_id};
        const int32_t pos[kPrompt] = {0, 1, 2, 3};
        std::vector<float> causal(size_t(kPrompt) * kPrompt);
        for (int i = 0; i < kPrompt; ++i) {
            // Row i may look at columns 0 to i: row 1 is 0, 0, -1e9, -1e9.
            for (int j = 0; j < kPrompt; ++j) causal[size_t(i) * kPrompt + j] = j <= i ? 0.0f : -1e9f;
        }
        std::vector<float> prompt_cross(cross_mask.size() * kPrompt);
        // Each of the four prompt tokens is a query with its own mask row, so the same cross mask
        // is repeated four times.
        for (int i = 0; i < kPrompt; ++i) std::copy(cross_mask.begin(), cross_mask.end(), prompt_cross.begin() + i * cross_mask.size());
        ggml_backend_tensor_set(prompt.token_ids, ids, 0, sizeof(ids));
        ggml_backend_tensor_set(prompt.pos_ids, pos, 0, sizeof(pos));
        ggml_backend_tensor_set(prompt.causal_mask, causal.data(), 0, causal.size() * sizeof(float));
        if (prompt.cross_mask != nullptr) {
            ggml_backend_tensor_set(prompt.cross_mask, prompt_cross.data(), 0, prompt_cross.size() * sizeof(float));
        }
        // Leaves cache rows 0 to 3 filled. The prompt's scores are not read; both step loops start
        // from a fixed token instead.
        ok = check(compute(s, prompt.graph), "prompt compute");

        // One step graph for the attempt, every token through it.
        ok = ok && check(wh::ensure_compute_ctx(s, wh::k_ctx_encoder), "context");
        // Built and allocated once over all n_ctx cache rows. The shapes stay the same from token
        // to token, so the loop just rewrites inputs and computes again; another alloc() inside it
        // would release this graph.
        auto step = wh::build_step_graph(s.compute_ctx, model, s.kv, n_ctx, t_enc, true);
        ok = ok && check(alloc(s, step.graph), "step");
        if (!ok) break;
        // The same for every token, so it is uploaded once, outside the timed loop.
        if (step.cross_mask != nullptr) {
            ggml_backend_tensor_set(step.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(float));
        }
        // Starts with every row shut; the loop opens rows as they are filled. This mask is half
        // precision, unlike the float masks of the other graphs, and the byte count of its upload
        // follows from that.
        std::vector<ggml_fp16_t> mask(size_t(n_ctx), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
        std::vector<float> logits(size_t(h.vocab_size));
        int32_t token = h.no_timestamps_token_id;
        // Attached for the last repetition alone. The samples of that repetition are still
        // recorded, so with --profile 1 they are taken while the profiler is attached.
        if (plan.profile && rep == reps) step_profile.attach(s.sched);
        // The second bound stops at the end of the cache: with 448 rows and 4 prompt tokens, at
        // most 444 steps run whatever --steps asks for.
        for (int i = 0; ok && i < steps && kPrompt + i < n_ctx; ++i) {
            // p is both the token's position and the cache row it writes. The first step has p = 4
            // and opens rows 0 to 4, its own row included.
            const int32_t p = kPrompt + i;
            const int64_t row_index = p;
            for (int j = 0; j <= p; ++j) mask[size_t(j)] = ggml_fp32_to_fp16(0.0f);
            const double start = now_s();
            ggml_backend_tensor_set(step.token_id, &token, 0, sizeof(token));
            ggml_backend_tensor_set(step.pos_id, &p, 0, sizeof(p));
            ggml_backend_tensor_set(step.kv_idx, &row_index, 0, sizeof(row_index));
            ggml_backend_tensor_set(step.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            ok = check(compute(s, step.graph), "step compute");
            // Reading the scores back is part of the timed step. Opening the mask rows before it
            // and the argmax after it are not.
            ggml_backend_tensor_get(step.logits, logits.data(), 0, logits.size() * sizeof(float));
            if (rep > 0) step_ms.push_back((now_s() - start) * 1000.0);
            // The greedy choice becomes the next input; on a tie the lowest id wins.
            token = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        }
        if (plan.profile && rep == reps) step_profile.detach();

        // The same tokens again, a one-token graph built and allocated per
        // token over exactly the p + 1 cached rows.
        if (plan.profile && rep == reps) cpu_profile.attach(s.sched);
        std::vector<float> row_mask;
        // Starting again from the same token and row, this loop overwrites the cache rows the step
        // graph wrote, and feeds back its own argmax.
        token = h.no_timestamps_token_id;
        for (int i = 0; ok && i < steps && kPrompt + i < n_ctx; ++i) {
            const int32_t p = kPrompt + i;
            // The clock starts before the graph is built, so building, allocation, upload,
            // computation and readback all count. The reused step graph above has its build and
            // allocation outside the clock.
            const double start = now_s();
            ok = check(wh::ensure_compute_ctx(s, wh::k_ctx_step_kv), "context");
            const auto g = wh::build_decoder_graph_kv(s.compute_ctx, model, s.kv, 1, p, t_enc, 1, true, true);
            ok = ok && check(alloc(s, g.graph), "per-token graph");
            if (!ok) break;
            ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof(token));
            // An input the builder left null is not part of this graph and is skipped.
            if (g.pos_ids != nullptr) ggml_backend_tensor_set(g.pos_ids, &p, 0, sizeof(p));
            if (g.causal_mask != nullptr) {
                // The mask takes its width from the tensor. If that is exactly p + 1, the loop
                // below has nothing to shut; in a wider one, the rows after p are masked.
                row_mask.assign(size_t(g.causal_mask->ne[0]), 0.0f);
                for (size_t j = size_t(p) + 1; j < row_mask.size(); ++j) row_mask[j] = -1e9f;
                ggml_backend_tensor_set(g.causal_mask, row_mask.data(), 0, ggml_nbytes(g.causal_mask));
            }
            if (g.cross_mask != nullptr) {
                ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, ggml_nbytes(g.cross_mask));
            }
            ok = check(compute(s, g.graph), "per-token compute");
            ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
            if (rep > 0) cpu_step_ms.push_back((now_s() - start) * 1000.0);
            token = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        }
        if (plan.profile && rep == reps) cpu_profile.detach();
    }
    // Reached after success and failure alike, since the loops above break rather than return.
    transcribe_session_free(session);
    if (!ok) return false;
    if (plan.profile) {
        print_profile("step graph", step_profile);
        print_profile("per-token graphs", cpu_profile);
    }
    row.encode_ms = stats(encode_ms);
    row.step_ms = stats(step_ms);
    row.cpu_step_ms = stats(cpu_step_ms);
    return true;
}

struct RunRow {
    Stats rtf;
    // Shares are fractions of the summed wall time. tokens is the mean per run, windows the count
    // from the last run.
    double encoder_share = 0, decoder_share = 0, host_us_per_token = 0;
    int tokens = 0, windows = 0;
};

// `reps` runs of `seconds` of a tone through the C interface.
bool time_whisper_runs(transcribe_model* model, int threads, int seconds, int reps, RunRow& row) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    if (!check(transcribe_session_init(model, &sp, &session) == 0, "session")) return false;
    auto& s = *static_cast<wh::WhisperSession*>(session);
    // 16000 samples per second, so 10 s is 160000 samples. The tone below advances 0.07 radians
    // per sample, about 178 Hz.
    std::vector<float> pcm(size_t(seconds) * 16000);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.1f * std::sin(0.07f * float(i));
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    ext.seed = 1;
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    params.language = "en";
    // Stores a pointer to the local ext, which therefore has to stay alive for all the runs below.
    params.ext = &ext;
    std::vector<double> rtf;
    double enc = 0, dec = 0, wall = 0, host = 0;
    int tokens = 0;
    bool ok = true;
    // There is no warm-up here: the first run counts, along with anything the session sets up on
    // first use.
    for (int rep = 0; ok && rep < reps; ++rep) {
        const double start = now_s();
        ok = check(transcribe_run(session, pcm.data(), int(pcm.size()), &params) == TRANSCRIBE_OK, "run");
        const double elapsed = now_s() - start;
        rtf.push_back(elapsed / seconds);
        wall += elapsed;
        double enc_us = 0;
        // These counters are added after every run, so the sum treats them as covering the latest
        // run alone.
        for (int st : {wh::PERF_ENC_BUILD, wh::PERF_ENC_ALLOC, wh::PERF_ENC_COMPUTE, wh::PERF_ENC_TGET}) {
            enc_us += double(s.perf[size_t(st)].us);
        }
        enc += enc_us / 1e6;
        // The decoder's part is what remains after the encoder and the front end, host work
        // included. A 2.0 s run with 0.8 s of encoder and 0.1 s of front end leaves 1.1 s: shares
        // of 40 % and 55 %. The front end belongs to neither, so the two need not add up to 100 %.
        dec += elapsed - enc_us / 1e6 - double(s.frontend_us) / 1e6;
        host += double(s.perf[wh::PERF_PROMPT_HOST].us + s.perf[wh::PERF_STEP_HOST].us);
        tokens += s.perf[wh::PERF_PROMPT_HOST].count + s.perf[wh::PERF_STEP_HOST].count;
        row.windows = s.n_windows;
    }
    transcribe_session_free(session);
    if (!ok) return false;
    row.rtf = stats(rtf);
    // Total over total, so longer runs weigh more than in a mean of ratios.
    row.encoder_share = enc / wall;
    row.decoder_share = dec / wall;
    row.tokens = tokens / std::max(reps, 1);
    // A run may decode no tokens; the cost is then reported as 0 instead of dividing by zero.
    row.host_us_per_token = tokens > 0 ? host / tokens : 0.0;
    return true;
}

// Child side of --load: one load, then "ms kib" on stdout.
int load_one(const char* path) {
    const double start = now_s();
    transcribe_model* model = bench::load_cpu_model(path);
    if (model == nullptr) return 1;
    const double ms = (now_s() - start) * 1000.0;
    // ru_maxrss is the highest resident size over the life of the process, in KiB on Linux. It
    // never goes down, which is why each load needs a process of its own.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.0f %ld\n", ms, usage.ru_maxrss);
    transcribe_model_free(model);
    return 0;
}

// Runs this program with --load-one in a fresh process.
bool measure_load(const std::string& path, double& ms, long& kib) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    // The child points its stdout at the pipe and starts this same executable through
    // /proc/self/exe, which is Linux only. The argument list gives argc == 3, the form main()
    // tests for first.
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        execl("/proc/self/exe", "whisper_bench", "--load-one", path.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the stdio flush, so table text still buffered
        // from the parent is not printed a second time.
        _exit(127);
    }
    // The parent must drop its write end first: otherwise read() would never see end of file if
    // the child exits without printing.
    close(fds[1]);
    char buffer[128] = {};
    // One read is enough for the child's single short line. The byte held back keeps the zeroed
    // buffer terminated for sscanf.
    const ssize_t n = read(fds[0], buffer, sizeof(buffer) - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A load counts only if the child printed something, exited with 0 and the line holds both
    // numbers.
    return n > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::sscanf(buffer, "%lf %ld", &ms, &kib) == 2;
}

int load_table(const std::string& type_name, int reps, const std::string& shape_name) {
    const ggml_type type = type_name == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
    const bool base = shape_name == "base";
    test_support::WhisperShape shape = base ? test_support::base_whisper_shape(type) : test_support::full_whisper_shape(type);
    // The process id in the name keeps runs going on at the same time from overwriting each
    // other's files.
    const std::string gguf = "/tmp/tiloma-whisper-load-" + std::to_string(getpid()) + "-" + type_name + ".gguf";
    const std::string bin = "/tmp/tiloma-whisper-load-" + std::to_string(getpid()) + "-" + type_name + ".bin";
    if (test_support::write_whisper_model(gguf, shape, 42).empty()) return 1;
    size_t largest = 0;
    {
        // The parts hold all the weights in memory, and the inner block frees them before any
        // child is started. That matters for the result: on Linux the peak a forked child begins
        // with survives exec, so a large parent would show up in the measured memory.
        const test_support::WhisperBinParts parts = test_support::whisper_bin_parts(shape, 42);
        for (const auto& t : parts.tensors) largest = std::max(largest, t.data.size());
        test_support::write_bytes(bin, test_support::whisper_bin_bytes(parts));
    }
    std::printf("| shape | weights | file | load ms (min / med) | peak RSS MB | largest tensor MB |\n"
                "|---|---|---|---|---|---|\n");
    for (const auto& [label, path] : {std::pair<const char*, std::string>{"GGUF", gguf}, {"legacy .bin", bin}}) {
        std::vector<double> times;
        long peak = 0;
        for (int rep = 0; rep <= reps; ++rep) {
            double ms = 0;
            long kib = 0;
            if (!measure_load(path, ms, kib)) {
                std::fprintf(stderr, "load of %s failed\n", path.c_str());
                return 1;
            }
            if (rep == 0) continue;  // warms the page cache
            times.push_back(ms);
            // Time is reported as minimum and median, memory as the largest peak among the timed
            // loads.
            peak = std::max(peak, kib);
        }
        const Stats st = stats(times);
        std::printf("| %s | %s | %s | %.1f / %.1f | %.0f | %.1f |\n", base ? "base" : "turbo", type_name.c_str(), label,
                    st.min, st.median, double(peak) / 1024.0, double(largest) / 1e6);
    }
    std::remove(gguf.c_str());
    std::remove(bin.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The child mode used by measure_load. It is tested before anything else so that the child's
    // stdout carries just the result line.
    if (argc == 3 && std::strcmp(argv[1], "--load-one") == 0) return load_one(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "--load") == 0) {
        int reps = 3;
        std::string shape = "turbo";
        // Options come in name and value pairs after the type in argv[2]; a last name without a
        // value is ignored.
        for (int i = 3; i + 1 < argc; i += 2) {
            if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
            if (std::strcmp(argv[i], "--shape") == 0) shape = argv[i + 1];
        }
        return load_table(argv[2], reps, shape);
    }
    SessionPlan plan;
    // -1 means not given. It is resolved after parsing, so encode_reps follows --reps in whatever
    // order the options come, while an explicit 0 keeps its own meaning.
    int encode_reps = -1, run_reps = 1;
    bool graphs = true;
    std::vector<int> run_seconds = {10, 60};
    std::vector<int> thread_counts = {1, 8};
    std::vector<std::string> types = {"q8_0", "f16"};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) plan.reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--encode-reps") == 0) encode_reps = std::max(0, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--steps") == 0) plan.steps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--profile") == 0) plan.profile = std::atoi(argv[i + 1]) != 0;
        if (std::strcmp(argv[i], "--threads") == 0) thread_counts = parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--graphs") == 0) graphs = std::atoi(argv[i + 1]) != 0;
        if (std::strcmp(argv[i], "--runs") == 0) run_seconds = parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--run-reps") == 0) run_reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--types") == 0) {
            // A given list replaces the default types instead of adding to them.
            types.clear();
            std::stringstream ss(argv[i + 1]);
            std::string t;
            while (std::getline(ss, t, ',')) types.push_back(t);
        }
    }
    plan.encode_reps = encode_reps < 0 ? plan.reps : encode_reps;
    if (graphs) {
        std::printf("| weights | threads | encode 30 s ms (min / med) | encoder GFLOP/s | step weight MB | read GB/s | "
                    "bound ms | step ms (min / med) | step / bound (min / med) | per-token graph ms (min / med) | "
                    "per-token / bound (min / med) |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    }
    // Held back until the end so that the rows of whole runs do not break up the graph table on
    // stdout.
    std::vector<std::string> run_lines;
    for (const std::string& type_name : types) {
        const ggml_type type = type_name == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
        const test_support::WhisperShape shape = test_support::full_whisper_shape(type);
        const std::string path = "/tmp/tiloma-whisper-bench-" + std::to_string(getpid()) + "-" + type_name + ".gguf";
        if (test_support::write_whisper_model(path, shape, 42).empty()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        transcribe_model* model = bench::load_cpu_model(path);
        if (model == nullptr) return 1;
        const auto& m = *static_cast<const wh::WhisperModel*>(model);
        // Depends on the stored type and not on the thread count, so it is worked out once per
        // model.
        const size_t weight_bytes = step_weight_bytes(m);
        for (int threads : thread_counts) {
            for (int seconds : run_seconds) {
                RunRow run;
                if (!time_whisper_runs(model, threads, seconds, run_reps, run)) return 1;
                char line[256];
                std::snprintf(line, sizeof(line), "| %s | %d | %d | %d | %d | %.3f / %.3f | %.0f %% | %.0f %% | %.1f |",
                              type_name.c_str(), threads, seconds, run.windows, run.tokens, run.rtf.min,
                              run.rtf.median, run.encoder_share * 100, run.decoder_share * 100,
                              run.host_us_per_token);
                run_lines.push_back(line);
                std::fprintf(stderr, "%s\n", line);  // as it comes: whole runs are slow
            }
            if (!graphs) continue;
            Row row;
            if (!time_session(m, threads, plan, row)) return 1;
            // The thread count really used can differ from the one asked for. The bandwidth is
            // measured with the real count so that the bound matches the steps, and the table cell
            // shows both when they differ.
            const int used = transcribe::compute_n_threads(threads);
            // The cast matters: 2 << 30 does not fit a 32-bit int. As size_t it is 2 GiB.
            const double bandwidth = bench::read_bandwidth_gbs(used, size_t(2) << 30);
            // The least time in which the step's weights can be read from memory: 500 MB at 50
            // GB/s is 10 ms. A 12 ms step then prints a ratio of 1.20, and values near 1 mean that
            // memory bandwidth sets the pace.
            const double bound_ms = double(weight_bytes) / (bandwidth * 1e9) * 1000.0;
            std::string thread_cell = std::to_string(threads);
            if (used != threads) thread_cell += " (" + std::to_string(used) + " used)";
            std::printf("| %s | %s | %.0f / %.0f | %.0f | %.0f | %.1f | %.2f | %.2f / %.2f | %.2f / %.2f | %.2f / %.2f | "
                        "%.2f / %.2f |\n",
                        type_name.c_str(), thread_cell.c_str(), row.encode_ms.min, row.encode_ms.median,
                        encoder_flops(shape, kFrames) / (row.encode_ms.min / 1000.0) / 1e9, weight_bytes / 1e6,
                        bandwidth, bound_ms, row.step_ms.min, row.step_ms.median, row.step_ms.min / bound_ms,
                        row.step_ms.median / bound_ms, row.cpu_step_ms.min, row.cpu_step_ms.median,
                        row.cpu_step_ms.min / bound_ms, row.cpu_step_ms.median / bound_ms);
            // Shows each row as soon as it is measured, even when stdout is a file or a pipe and
            // therefore buffered.
            std::fflush(stdout);
        }
        transcribe_model_free(model);
        std::remove(path.c_str());
    }
    if (!run_lines.empty()) {
        std::printf("\n| weights | threads | audio s | windows | tokens | RTF (min / med) | encoder | decoder | host us / "
                    "token |\n|---|---|---|---|---|---|---|---|---|\n");
        for (const std::string& line : run_lines) std::printf("%s\n", line.c_str());
    }
    return 0;
}
