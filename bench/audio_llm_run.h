// The whole-run driver of the audio-LLM benchmarks: it writes a random-weight
// model of the family, runs the audio on the CPU per thread count and prints
// the real-time factor, the encoder's share, the per-token step (read from
// the run's own debug lines) and its bound, the decoder weight bytes a step
// reads over the read bandwidth measured with as many threads.
//
//   <bench> [--reps N] [--threads 1,8] [--seconds 10] [--type q8_0|f16] [--repack on|off]
//
// With TRANSCRIBE_PROFILE=1 each run's per-node table goes to stderr.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/model.h"
#include "core/weights.h"
#include "ggml.h"
#include "model_load.h"
#include "support/gguf_writer.h"
#include "timing.h"
#include "transcribe.h"

namespace bench {

struct AudioLlmRun {
    const char* family = "";
    const char* tokens = "256 tokens";  // what a run decodes, for the heading
    std::function<bool(const std::string& path, ggml_type type)> write_model;
    std::function<size_t(const transcribe_model* model)> step_bytes;
    // The step: a debug line holding `step_line`, the ms right after `step_value` further on.
    const char* step_line = "";
    const char* step_value = "";
};

namespace audio_llm_detail {

inline std::mutex g_mutex;
inline double g_step_ms = -1.0;
inline const AudioLlmRun* g_run = nullptr;

inline void capture(transcribe_log_level level, const char* text, void*) {
    // The engine's per-node table of each run (TRANSCRIBE_PROFILE=1).
    if (level == TRANSCRIBE_LOG_INFO && text != nullptr && std::strstr(text, " profile: ") != nullptr) {
        std::fprintf(stderr, "%s\n", text);
    }
    if (level != TRANSCRIBE_LOG_DEBUG || text == nullptr || g_run == nullptr) return;
    const char* at = std::strstr(text, g_run->step_line);
    if (at == nullptr) return;
    const char* value = std::strstr(at, g_run->step_value);
    if (value == nullptr) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_step_ms = std::atof(value + std::strlen(g_run->step_value));
}

}  // namespace audio_llm_detail

inline size_t tensor_bytes(const ggml_tensor* t) { return t != nullptr ? ggml_nbytes(t) : 0; }

inline int run_audio_llm_bench(int argc, char** argv, const AudioLlmRun& run) {
    namespace d = audio_llm_detail;
    int reps = 2;
    std::vector<int> threads = {1, 8};
    double seconds = 10.0;
    ggml_type type = GGML_TYPE_Q8_0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--threads") == 0) threads = parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--type") == 0) type = std::strcmp(argv[i + 1], "f16") == 0 ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
        // off: no weight goes to the CPU back end's repacked buffer type
        if (std::strcmp(argv[i], "--repack") == 0) {
            transcribe::load_common::set_weight_repack(std::strcmp(argv[i + 1], "off") != 0);
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured
    setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
    d::g_run = &run;
    transcribe_log_set(d::capture, nullptr);
    const std::string path = test_support::temp_path(std::string(run.family) + "_bench.gguf");
    if (!run.write_model(path, type)) {
        std::fprintf(stderr, "%s_bench: writing the model failed\n", run.family);
        return 1;
    }
    transcribe_model* model = load_cpu_model(path);
    std::remove(path.c_str());
    if (model == nullptr) return 1;
    const std::vector<float> pcm = speech_like(seconds);
    const size_t bytes = run.step_bytes(model);

    std::printf("%s %s, %.0f s audio, %s, %d runs each (the first of several warms up)\n", run.family,
                ggml_type_name(type), seconds, run.tokens, reps);
    std::printf("threads  RTF (min/med)  encoder ms (min/med)  share  step ms (min/med)  bound ms  (MB/step, GB/s)  ratio\n");
    for (int n : threads) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = n;
        transcribe_session* session = nullptr;
        if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
        std::vector<double> rtf, encode, share, step;
        for (int r = reps > 1 ? 0 : 1; r <= reps; ++r) {
            const double t0 = now_s();
            const transcribe_status status = transcribe_run(session, pcm.data(), int(pcm.size()), nullptr);
            const double wall = now_s() - t0;
            if (status != TRANSCRIBE_OK && status != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
                std::fprintf(stderr, "%s_bench: run failed (%d)\n", run.family, status);
                return 1;
            }
            if (r == 0) continue;
            rtf.push_back(wall / seconds);
            encode.push_back(double(session->encode_us) / 1000.0);
            share.push_back(double(session->encode_us) / 1e6 / wall);
            std::lock_guard<std::mutex> lock(d::g_mutex);
            step.push_back(d::g_step_ms);
        }
        transcribe_session_free(session);
        const double gbs = read_bandwidth_gbs(n, size_t(2) << 30);
        const double bound_ms = double(bytes) / (gbs * 1e9) * 1000.0;
        const Stats q = stats(rtf), e = stats(encode), sh = stats(share), s = stats(step);
        std::printf("%7d  %5.3f / %-5.3f  %8.1f / %-8.1f  %4.0f%%  %7.2f / %-7.2f  %8.2f  (%6.1f, %5.1f)  %4.2fx\n", n,
                    q.min, q.median, e.min, e.median, sh.median * 100.0, s.min, s.median, bound_ms,
                    double(bytes) / 1e6, gbs, s.median / bound_ms);
    }
    transcribe_model_free(model);
    return 0;
}

}  // namespace bench
