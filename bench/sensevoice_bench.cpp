// Speed of the sensevoice family on a full-size model with seeded random
// weights (speed does not depend on the values): front end, encoder and
// decode times, real-time factor, peak resident memory against the weight
// buffer, and the encoder's achieved GFLOP/s beside ggml's own matrix
// products on its feed-forward shape, computed by the session's own CPU back
// end and thread pool right after its runs.
//
//   sensevoice_bench [--reps N] [--threads 8,1] [--seconds 10] [--types q8_0] [--profile 1]
//
// The defaults are the rows the encoder is judged by: Q8_0, 10 s, 8 and 1
// threads, 5 repetitions. --profile 1 prints, per row, the per-op profile
// of one extra run (TRANSCRIBE_PROFILE).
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
#include "ggml_ffn.h"
#include "model_load.h"
#include "timing.h"
#include "transcribe.h"

namespace {

using bench::ggml_ffn_gflops_on;
using bench::now_s;
using bench::parse_list;
using bench::reset_peak_rss;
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

// Bytes of the model's weight buffer.
double weight_mib(transcribe_model* model) {
    auto* sv = static_cast<transcribe::sensevoice::SenseVoiceModel*>(model);
    return static_cast<double>(ggml_backend_buffer_get_size(sv->buf_w)) / (1024.0 * 1024.0);
}

// Prints the engine's profile lines (TRANSCRIBE_PROFILE) to stdout.
void print_profile_line(transcribe_log_level, const char* text, void*) {
    if (std::strstr(text, " profile: ") != nullptr) std::printf("%s\n", std::strstr(text, " profile: ") + 10);
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    std::vector<int> thread_counts = {8, 1};
    std::vector<int> durations = {10};
    std::vector<std::string> types = {"q8_0"};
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

    std::printf("| weights | audio s | threads | frontend ms | encode ms (min / med) | decode ms | RTF (min / med) | "
                "encoder GFLOP/s | ggml FFN matmul GFLOP/s | encoder / matmul | peak RSS MiB | weight MiB | "
                "RSS / weights | CPU ms per run |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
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
        const double before_load = bench::vm_hwm_mib();
        transcribe_model* model = bench::load_cpu_model(path);
        if (model == nullptr) return 1;
        const double load_peak = bench::vm_hwm_mib();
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
                const double peak_rss = std::max(load_peak, bench::vm_hwm_mib());
                auto* sv = static_cast<transcribe::sensevoice::SenseVoiceSession*>(session);
                std::fprintf(stderr, "%s %d s %d threads: compute buffer %.1f MiB\n", type_name.c_str(), seconds,
                             threads,
                             ggml_backend_sched_get_buffer_size(sv->sched, ggml_backend_sched_get_backend(sv->sched, 0)) /
                                 (1024.0 * 1024.0));
                std::vector<float> features;
                const int rows = static_cast<transcribe::sensevoice::SenseVoiceModel*>(model)->fbank->compute(
                    pcm.data(), pcm.size(), features);
                // The products on the session's back end: its pool, its thread count.
                const double peak =
                    ggml_ffn_gflops_on(sv->cpu.backend(), type, shape.d_model, shape.d_ff, rows + 4, reps);
                transcribe_session_free(session);
                const Stats enc = stats(encode), rtf = stats(total);
                const double flops = encoder_flops(shape, rows + 4);
                const double achieved = flops / (enc.min / 1000.0) / 1e9;
                std::printf("| %s | %d | %d | %.1f | %.1f / %.1f | %.2f | %.4f / %.4f | %.0f | %.0f | %.2f | %.0f | %.1f | "
                            "%.2f | %.0f |\n",
                            type_name.c_str(), seconds, threads, stats(frontend).min, enc.min, enc.median,
                            stats(decode).min, rtf.min / seconds, rtf.median / seconds, achieved, peak,
                            peak > 0.0 ? achieved / peak : 0.0, peak_rss, weight_mib(model),
                            peak_rss / weight_mib(model), stats(cpu).min * 1000.0);
                std::fflush(stdout);
            }
        }
        transcribe_model_free(model);
        std::remove(path.c_str());
    }
    return 0;
}
