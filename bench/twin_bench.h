#pragma once
// The timing driver of the canary code's families (canary, cohere) on an
// assumed full shape with seeded random weights: whole runs over 10 s of
// audio on the CPU. Reported per thread count: encoder time, the per-token
// decoder step beside its bound (the bytes a step reads, weights, head and
// cache rows, over the read bandwidth measured with as many threads), the
// real-time factor and the peak resident memory of loading and running. The
// random decoder never emits the end id, so the session's context stops it:
// a run with room for `k_tokens` steps after the prompt's token (about what
// 10 s of speech gives) and a prompt-only run (n_ctx = prompt + 1: the
// cross-K/V pass and the prompt pass, no step); the step is the difference
// of their decode times over `k_tokens`.
//
//   <name>_bench [--reps N] [--threads 1,8] [--seconds 10] [--type q8_0|f16]
//
// With TRANSCRIBE_PROFILE=1 each run's per-op profile goes to stderr.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_load.h"
#include "models/canary/canary.h"
#include "support/gguf_writer.h"
#include "timing.h"
#include "transcribe.h"

namespace bench {

inline constexpr int k_twin_tokens = 40;

inline size_t bytes_of(const ggml_tensor* t) { return t != nullptr ? ggml_nbytes(t) : 0; }

// What one decoder step reads: every layer's self-attention, cross query
// and output, feed-forward and norms, the final norm and the head (the
// token embedding when tied), plus the self and cross cache rows of a step
// at position `n_past`.
inline size_t twin_step_bytes(const transcribe::canary::CanaryModel& m, int T_enc, int n_past) {
    const auto& v = m.dec_view;
    size_t total = bytes_of(v.head_w != nullptr ? v.head_w : v.token_embd) + bytes_of(v.head_b) + bytes_of(v.out_norm_w);
    for (const transcribe::canary::CanaryDecBlock& b : m.weights.dec_blocks) {
        for (const ggml_tensor* t : {b.self_q_w, b.self_k_w, b.self_v_w, b.self_o_w, b.cross_q_w, b.cross_o_w,
                                     b.ffn_up_w, b.ffn_down_w}) {
            total += bytes_of(t);
        }
    }
    const size_t row = size_t(m.hparams.dec_d_model) * 2;  // F16 cache rows
    total += size_t(m.hparams.dec_n_layers) * 2 * row * size_t(T_enc + n_past);
    return total;
}

// `write(path, type)` writes the model; `prompt` is its prompt length.
inline int run_twin_bench(int argc, char** argv, const char* name, bool (*write)(const std::string&, ggml_type, uint32_t),
                          int prompt) {
    int reps = 5;
    std::vector<int> threads = {1, 8};
    double seconds = 10.0;
    ggml_type type = GGML_TYPE_Q8_0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--threads") == 0) threads = parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--type") == 0) type = std::strcmp(argv[i + 1], "f16") == 0 ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
    }
    transcribe_log_set(profile_only_log, nullptr);
    const std::string path = test_support::temp_path(std::string(name) + "_bench.gguf");
    if (!write(path, type, 42)) {
        std::fprintf(stderr, "%s_bench: writing the model failed\n", name);
        return 1;
    }
    malloc_trim(0);    // the writer's freed buffers go back to the system
    reset_peak_rss();  // so the peak counts only the load and the runs
    transcribe_model* model = load_cpu_model(path);
    std::remove(path.c_str());
    if (model == nullptr) return 1;
    const auto& m = *static_cast<const transcribe::canary::CanaryModel*>(model);
    size_t weight_bytes = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(m.weights_ctx); t != nullptr; t = ggml_get_next_tensor(m.weights_ctx, t)) {
        weight_bytes += ggml_nbytes(t);
    }
    const std::vector<float> pcm = speech_like(seconds);

    std::printf("%s %s, weights %.1f MB, %.0f s audio, %d steps, %d runs each\n", name, ggml_type_name(type),
                double(weight_bytes) / 1e6, seconds, k_twin_tokens, reps);
    std::printf("threads  encoder ms (min/med)  step ms (min/med)  bound ms  (MB/step, GB/s)  RTF (min/med)  peak RSS MiB\n");
    auto session_of = [&](int n_threads, int n_ctx) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = n_threads;
        sp.n_ctx = n_ctx;
        transcribe_session* session = nullptr;
        return transcribe_session_init(model, &sp, &session) == TRANSCRIBE_OK ? session : nullptr;
    };
    using transcribe::canary::CanarySession;
    for (int n : threads) {
        // One session per context, so each keeps its cache between runs.
        transcribe_session* full = session_of(n, prompt + 1 + k_twin_tokens);
        transcribe_session* prompt_only = session_of(n, prompt + 1);
        if (full == nullptr || prompt_only == nullptr) return 1;
        std::vector<double> encode, step, rtf;
        int T_enc = 0;
        for (int r = 0; r <= reps; ++r) {  // run 0 warms up
            const double t0 = now_s();
            transcribe_status status = transcribe_run(full, pcm.data(), int(pcm.size()), nullptr);
            const double wall = now_s() - t0;
            // Positions filled: the prompt, then one per step.
            const int steps = static_cast<const CanarySession*>(full)->kv.n_past - prompt;
            if (status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
                status = transcribe_run(prompt_only, pcm.data(), int(pcm.size()), nullptr);
            }
            if (status != TRANSCRIBE_ERR_OUTPUT_TRUNCATED || steps != k_twin_tokens ||
                static_cast<const CanarySession*>(prompt_only)->kv.n_past != prompt) {
                std::fprintf(stderr, "%s_bench: run failed or ended early (%d, %d steps)\n", name, status, steps);
                return 1;
            }
            if (r == 0) continue;
            T_enc = static_cast<const CanarySession*>(full)->kv.t_enc;
            encode.push_back(double(full->encode_us) / 1000.0);
            step.push_back(double(full->decode_us - prompt_only->decode_us) / 1000.0 / double(k_twin_tokens));
            rtf.push_back(wall / seconds);
        }
        transcribe_session_free(full);
        transcribe_session_free(prompt_only);
        const double gbs = read_bandwidth_gbs(n, size_t(2) << 30);
        const size_t bytes = twin_step_bytes(m, T_enc, prompt + 1 + k_twin_tokens / 2);
        const double bound_ms = double(bytes) / (gbs * 1e9) * 1000.0;
        const Stats e = stats(encode), s = stats(step), q = stats(rtf);
        std::printf("%7d  %9.1f / %-9.1f  %7.2f / %-7.2f  %8.2f  (%6.1f, %5.1f)  %5.3f / %.3f  %8.0f\n", n, e.min,
                    e.median, s.min, s.median, bound_ms, double(bytes) / 1e6, gbs, q.min, q.median, vm_hwm_mib());
    }
    transcribe_model_free(model);
    return 0;
}

}  // namespace bench
