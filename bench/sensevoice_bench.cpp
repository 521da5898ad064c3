// Speed of the sensevoice family on a full-size model with seeded random
// weights (speed does not depend on the values): front end, encoder and
// decode times, real-time factor, peak resident memory, and the encoder's
// achieved GFLOP/s beside ggml's own matrix multiply on the same shapes.
//
//   sensevoice_bench [--reps N] [--threads 1,2,4,8] [--seconds 10,60] [--types q8_0,f16]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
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
#include "transcribe.h"

namespace {

std::vector<int> parse_list(const char* text) {
    std::vector<int> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(std::atoi(item.c_str()));
    return out;
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Stats {
    double min = 0, median = 0;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
}

// Matrix-multiply FLOPs of one encoder pass over n frames (the query frames included).
double encoder_flops(const test_support::SenseVoiceShape& s, int frames) {
    const double d = s.d_model, d_in = s.num_mels * s.lfr_m, ff = s.d_ff, vocab = double(s.tokens.size());
    const double n = frames;
    auto block = [&](double in) { return 2.0 * n * (in * 3 * d + d * d + 2 * d * ff) + 4.0 * n * n * d; };
    const int blocks = s.n_blocks + s.tp_blocks;
    return block(d_in) + (blocks - 1) * block(d) + 2.0 * n * d * vocab;
}

// GFLOP/s of ggml's matrix multiply for a [k, m] weight of `type` times [k, n].
double ggml_matmul_gflops(ggml_type type, int k, int m, int n, int threads, int reps) {
    const size_t bytes = ggml_row_size(type, k) * m + sizeof(float) * size_t(k) * n + sizeof(float) * size_t(m) * n;
    // Room for the tensors, the graph and the work buffer the compute takes from the context.
    ggml_init_params params = {2 * bytes + 16 * ggml_tensor_overhead() + ggml_graph_overhead() + (64 << 20), nullptr,
                               false};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, type, k, m);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
    std::vector<float> values = test_support::random_values(size_t(k) * m, 1, 0.05f);
    if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(w->data), int64_t(k) * m);
    } else if (type == GGML_TYPE_F32) {
        std::memcpy(w->data, values.data(), values.size() * sizeof(float));
    } else {
        ggml_quantize_chunk(type, values.data(), w->data, 0, m, k, nullptr);
    }
    std::vector<float> xs = test_support::random_values(size_t(k) * n, 2, 1.0f);
    std::memcpy(x->data, xs.data(), xs.size() * sizeof(float));
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    ggml_graph_compute_with_ctx(ctx, graph, threads);  // warm-up
    std::vector<double> times;
    for (int r = 0; r < reps; ++r) {
        const double t0 = now_s();
        ggml_graph_compute_with_ctx(ctx, graph, threads);
        times.push_back(now_s() - t0);
    }
    ggml_free(ctx);
    return 2.0 * k * m * n / stats(times).min / 1e9;
}

std::vector<float> speech_like(double seconds) {
    std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
    uint32_t state = 12345;
    for (size_t i = 0; i < pcm.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = float(state >> 8) / float(1u << 24) - 0.5f;
        pcm[i] = 0.2f * std::sin(2.0f * 3.14159265f * 220.0f * float(i) / 16000.0f) + 0.05f * noise;
    }
    return pcm;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    std::vector<int> thread_counts = {1, 2, 4, 8};
    std::vector<int> durations = {10, 60};
    std::vector<std::string> types = {"q8_0", "f16"};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--threads") == 0) thread_counts = parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) durations = parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--types") == 0) {
            types.clear();
            std::stringstream ss(argv[i + 1]);
            std::string t;
            while (std::getline(ss, t, ',')) types.push_back(t);
        }
    }
    transcribe_log_set(nullptr, nullptr);  // the long-audio advisory is expected here

    std::printf("| weights | audio s | threads | frontend ms | encode ms (min/med) | decode ms | RTF | encoder GFLOP/s | "
                "ggml matmul GFLOP/s | peak RSS MiB |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string& type_name : types) {
        const ggml_type type = type_name == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
        const test_support::SenseVoiceShape shape = test_support::full_sensevoice_shape(type);
        const std::string path = "/tmp/tiloma-sensevoice-bench-" + type_name + ".gguf";
        if (!test_support::write_full_sensevoice(path, type)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        transcribe_model* model = nullptr;
        transcribe_model_load_params load;
        transcribe_model_load_params_init(&load);
        load.backend = TRANSCRIBE_BACKEND_CPU;
        if (transcribe_model_load_file(path.c_str(), &load, &model) != 0) {
            std::fprintf(stderr, "load failed for %s\n", path.c_str());
            return 1;
        }
        for (int seconds : durations) {
            const std::vector<float> pcm = speech_like(seconds);
            for (int threads : thread_counts) {
                transcribe_session_params sp;
                transcribe_session_params_init(&sp);
                sp.n_threads = threads;
                transcribe_session* session = nullptr;
                if (transcribe_session_init(model, &sp, &session) != 0) return 1;
                std::vector<double> frontend, encode, decode, total;
                transcribe_run(session, pcm.data(), int(pcm.size()), nullptr);  // warm-up: scheduler, buffers
                for (int r = 0; r < reps; ++r) {
                    const double t0 = now_s();
                    if (transcribe_run(session, pcm.data(), int(pcm.size()), nullptr) != 0) return 1;
                    total.push_back(now_s() - t0);
                    transcribe_timings t;
                    transcribe_timings_init(&t);
                    transcribe_get_timings(session, &t);
                    frontend.push_back(t.frontend_ms);
                    encode.push_back(t.encode_ms);
                    decode.push_back(t.decode_ms);
                }
                transcribe_session_free(session);
                std::vector<float> features;
                const int rows = static_cast<transcribe::sensevoice::SenseVoiceModel*>(model)->fbank->compute(
                    pcm.data(), pcm.size(), features);
                const Stats enc = stats(encode);
                const double flops = encoder_flops(shape, rows + 4);
                const double peak = ggml_matmul_gflops(type, shape.d_model, shape.d_ff, rows + 4, threads, reps);
                std::printf("| %s | %d | %d | %.1f | %.1f / %.1f | %.2f | %.4f | %.0f | %.0f | %.0f |\n",
                            type_name.c_str(), seconds, threads, stats(frontend).min, enc.min, enc.median,
                            stats(decode).min, stats(total).min / seconds, flops / (enc.min / 1000.0) / 1e9, peak,
                            peak_rss_mib());
                std::fflush(stdout);
            }
        }
        transcribe_model_free(model);
        std::remove(path.c_str());
    }
    return 0;
}
