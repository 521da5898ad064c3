// Speed of the sensevoice family on a full-size model with seeded random
// weights (speed does not depend on the values): front end, encoder and
// decode times, real-time factor, peak resident memory, and the encoder's
// achieved GFLOP/s beside ggml's own matrix multiply on the same shapes.
//
//   sensevoice_bench [--reps N] [--threads 1,2,4,8] [--seconds 10,60] [--types q8_0,f16] [--profile 1]
//
// --profile 1 prints, per row, the per-op profile of one extra run
// (TRANSCRIBE_PROFILE) instead of nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "models/sensevoice/sensevoice.h"
#include "support/gguf_writer.h"
#include "support/sensevoice_fixture.h"
#include "timing.h"
#include "transcribe.h"

namespace {

using bench::now_s;
using bench::parse_list;
using bench::speech_like;
using bench::stats;
using bench::Stats;

// CPU time of the whole process (all threads), in seconds: on a loaded
// machine a one-thread run's CPU time stays near what it costs when quiet.
double cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Matrix-multiply FLOPs of one encoder pass over n frames (the query frames included).
double encoder_flops(const test_support::SenseVoiceShape& s, int frames) {
    const double d = s.d_model, d_in = s.num_mels * s.lfr_m, ff = s.d_ff, vocab = double(s.tokens.size());
    const double n = frames;
    auto block = [&](double in) { return 2.0 * n * (in * 3 * d + d * d + 2 * d * ff) + 4.0 * n * n * d; };
    const int blocks = s.n_blocks + s.tp_blocks;
    return block(d_in) + (blocks - 1) * block(d) + 2.0 * n * d * vocab;
}

void fill_weight(ggml_tensor* w, uint32_t seed) {
    const int64_t k = w->ne[0], m = w->ne[1];
    std::vector<float> values = test_support::random_values(size_t(k) * size_t(m), seed, 0.05f);
    if (w->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(w->data), k * m);
    } else if (w->type == GGML_TYPE_F32) {
        std::memcpy(w->data, values.data(), values.size() * sizeof(float));
    } else {
        ggml_quantize_chunk(w->type, values.data(), w->data, 0, m, k, nullptr);
    }
}

// GFLOP/s of ggml's matrix products on the encoder's feed-forward shapes (fc1
// [d_model x d_ff] then fc2 [d_ff x d_model], `type` weights, over n frames),
// computed as the encoder computes them: one persistent pool of `threads`,
// best of `reps`.
double ggml_ffn_gflops(ggml_type type, int d_model, int d_ff, int n, int threads, int reps) {
    const size_t bytes = 2 * ggml_row_size(type, d_model) * size_t(d_ff) +
                         sizeof(float) * size_t(n) * size_t(2 * d_model + d_ff);
    ggml_init_params params = {bytes + 16 * ggml_tensor_overhead() + ggml_graph_overhead() + (1 << 20), nullptr,
                               false};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* fc1 = ggml_new_tensor_2d(ctx, type, d_model, d_ff);
    ggml_tensor* fc2 = ggml_new_tensor_2d(ctx, type, d_ff, d_model);
    fill_weight(fc1, 1);
    fill_weight(fc2, 3);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_model, n);
    std::vector<float> xs = test_support::random_values(size_t(d_model) * size_t(n), 2, 1.0f);
    std::memcpy(x->data, xs.data(), xs.size() * sizeof(float));
    ggml_tensor* h = ggml_mul_mat(ctx, fc1, x);
    ggml_tensor* y = ggml_mul_mat(ctx, fc2, h);
    if (type == GGML_TYPE_F16) {
        ggml_mul_mat_set_prec(h, GGML_PREC_F32);
        ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    }
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    ggml_threadpool_params pool_params = ggml_threadpool_params_default(threads);
    ggml_threadpool* pool = ggml_threadpool_new(&pool_params);
    ggml_cplan plan = ggml_graph_plan(graph, threads, pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    ggml_graph_compute(graph, &plan);  // warm-up
    std::vector<double> times;
    for (int r = 0; r < std::max(reps, 10); ++r) {
        const double t0 = now_s();
        ggml_graph_compute(graph, &plan);
        times.push_back(now_s() - t0);
    }
    ggml_threadpool_free(pool);
    ggml_free(ctx);
    return 2.0 * 2.0 * double(d_model) * d_ff * n / stats(times).min / 1e9;
}

// Bytes of the model's weight buffer.
double weight_mib(transcribe_model* model) {
    auto* sv = static_cast<transcribe::sensevoice::SenseVoiceModel*>(model);
    return static_cast<double>(ggml_backend_buffer_get_size(sv->buf_w)) / (1024.0 * 1024.0);
}

// Starts a new peak-RSS window (Linux: "5" to clear_refs resets VmHWM).
void reset_peak_rss() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// VmHWM in MiB: the peak since the last reset.
double peak_rss_mib() {
    double kib = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atof(line + 6);
        }
        std::fclose(f);
    }
    return kib / 1024.0;
}

// Prints the engine's profile lines (TRANSCRIBE_PROFILE) to stdout.
void print_profile_line(transcribe_log_level, const char* text, void*) {
    if (std::strstr(text, " profile: ") != nullptr) std::printf("%s\n", std::strstr(text, " profile: ") + 10);
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    std::vector<int> thread_counts = {1, 2, 4, 8};
    std::vector<int> durations = {10, 60};
    std::vector<std::string> types = {"q8_0", "f16"};
    bool profile = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--threads") == 0) thread_counts = parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) durations = parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--profile") == 0) profile = std::atoi(argv[i + 1]) != 0;
        if (std::strcmp(argv[i], "--types") == 0) {
            types.clear();
            std::stringstream ss(argv[i + 1]);
            std::string t;
            while (std::getline(ss, t, ',')) types.push_back(t);
        }
    }
    transcribe_log_set(nullptr, nullptr);  // the long-audio advisory is expected here

    std::printf("| weights | audio s | threads | frontend ms | encode ms (min/med) | decode ms | RTF | encoder GFLOP/s | "
                "ggml FFN matmul GFLOP/s | encoder / matmul | peak RSS MiB | / weights | CPU ms per run |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string& type_name : types) {
        const ggml_type type = type_name == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
        const test_support::SenseVoiceShape shape = test_support::full_sensevoice_shape(type);
        const std::string path = "/tmp/tiloma-sensevoice-bench-" + type_name + ".gguf";
        // Written by a child process: the writer's heap never counts in this
        // process's resident memory.
        const pid_t writer = fork();
        if (writer == 0) {
            _exit(test_support::write_full_sensevoice(path, type) ? 0 : 1);
        }
        int writer_status = 1;
        if (writer < 0 || waitpid(writer, &writer_status, 0) != writer || writer_status != 0) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        reset_peak_rss();  // from here on: the load, not the file writing
        const double before_load = peak_rss_mib();
        transcribe_model* model = nullptr;
        transcribe_model_load_params load;
        transcribe_model_load_params_init(&load);
        load.backend = TRANSCRIBE_BACKEND_CPU;
        if (transcribe_model_load_file(path.c_str(), &load, &model) != 0) {
            std::fprintf(stderr, "load failed for %s\n", path.c_str());
            return 1;
        }
        const double load_peak = peak_rss_mib();
        std::fprintf(stderr, "%s: weights %.1f MiB; resident %.1f MiB before the load, peak %.1f MiB through it\n",
                     type_name.c_str(), weight_mib(model), before_load, load_peak);
        for (int seconds : durations) {
            const std::vector<float> pcm = speech_like(seconds);
            for (int threads : thread_counts) {
                reset_peak_rss();  // each row's runs on the loaded model
                transcribe_session_params sp;
                transcribe_session_params_init(&sp);
                sp.n_threads = threads;
                transcribe_session* session = nullptr;
                if (transcribe_session_init(model, &sp, &session) != 0) return 1;
                std::vector<double> frontend, encode, decode, total, cpu;
                transcribe_run(session, pcm.data(), int(pcm.size()), nullptr);  // warm-up: scheduler, buffers
                for (int r = 0; r < reps; ++r) {
                    const double t0 = now_s(), c0 = cpu_s();
                    if (transcribe_run(session, pcm.data(), int(pcm.size()), nullptr) != 0) return 1;
                    total.push_back(now_s() - t0);
                    cpu.push_back(cpu_s() - c0);
                    transcribe_timings t;
                    transcribe_timings_init(&t);
                    transcribe_get_timings(session, &t);
                    frontend.push_back(t.frontend_ms);
                    encode.push_back(t.encode_ms);
                    decode.push_back(t.decode_ms);
                }
                if (profile) {
                    setenv("TRANSCRIBE_PROFILE", "1", 1);
                    transcribe_log_set(print_profile_line, nullptr);
                    std::printf("\nprofile: %s, %d s, %d threads\n", type_name.c_str(), seconds, threads);
                    transcribe_run(session, pcm.data(), int(pcm.size()), nullptr);
                    std::printf("\n");
                    transcribe_log_set(nullptr, nullptr);
                    unsetenv("TRANSCRIBE_PROFILE");
                }
                const double peak_rss = std::max(load_peak, peak_rss_mib());
                {
                    auto* sv = static_cast<transcribe::sensevoice::SenseVoiceSession*>(session);
                    ggml_backend_t first = ggml_backend_sched_get_backend(sv->sched, 0);
                    std::fprintf(stderr, "%s %d s %d threads: compute buffer %.1f MiB\n", type_name.c_str(), seconds,
                                 threads, ggml_backend_sched_get_buffer_size(sv->sched, first) / (1024.0 * 1024.0));
                }
                transcribe_session_free(session);
                std::vector<float> features;
                const int rows = static_cast<transcribe::sensevoice::SenseVoiceModel*>(model)->fbank->compute(
                    pcm.data(), pcm.size(), features);
                const Stats enc = stats(encode);
                const double flops = encoder_flops(shape, rows + 4);
                const double peak = ggml_ffn_gflops(type, shape.d_model, shape.d_ff, rows + 4, threads, reps);
                const double achieved = flops / (enc.min / 1000.0) / 1e9;
                std::printf("| %s | %d | %d | %.1f | %.1f / %.1f | %.2f | %.4f | %.0f | %.0f | %.2f | %.0f | %.2f | %.0f |\n",
                            type_name.c_str(), seconds, threads, stats(frontend).min, enc.min, enc.median,
                            stats(decode).min, stats(total).min / seconds, achieved, peak, achieved / peak,
                            peak_rss, peak_rss / weight_mib(model), stats(cpu).min * 1000.0);
                std::fflush(stdout);
            }
        }
        transcribe_model_free(model);
        std::remove(path.c_str());
    }
    return 0;
}
