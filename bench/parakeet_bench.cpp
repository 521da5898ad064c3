// Speed of the parakeet family.
//
// Default: the host decoders on a head of the 0.6b models' size (encoder
// width 1024, two LSTM layers of 640, joint 640, 1024 tokens plus the blank,
// five TDT durations) with seeded random weights: wall time of one whole
// decode of 10 s of encoder output (125 frames), graphs built and freed
// included. Counter "per_frame" is that time per encoder frame; "tokens"
// (per frame) says how much predictor work the random logits asked for.
//
// --run: whole runs of a full-size model with seeded random weights (speed
// does not depend on the values): front end, encoder and decode times, the
// decode per encoder frame, real-time factor, peak resident memory, and the
// encoder's achieved GFLOP/s beside ggml's own matrix multiply on the
// feed-forward shape.
//
//   parakeet_bench --run [--reps N] [--threads 1,8] [--seconds 10,60] [--types q8_0,f16] [--heads tdt,ctc]
//
// --stream: the same full-size shape as a cache-aware RNN-T model (context
// 70 / 13, causal pre-encoder and convolutions) streaming 10 s of audio fed
// in 0.1 s pieces: compute per 1.12 s chunk (encoder graph and decode) and
// the stream's real-time factor, with key/value caches and with input caches.
//
//   parakeet_bench --stream [--reps N] [--threads 1,8] [--types f16]
//
// --buffered: the same shape as a buffered ("chunked_limited_with_rc") RNN-T
// model with menus L {0, 70}, C {1, 13}, R {0, 13}, streaming a few seconds
// at the menu maxima (70, 13, 13) and at (70, 1, 0): windows, encoder time
// per second of decoded audio and the stream's real-time factor.
//
//   parakeet_bench --buffered [--reps N] [--threads 1,8] [--seconds 4]
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "models/parakeet/parakeet.h"
#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"
#include "ggml_ffn.h"
#include "model_load.h"
#include "timing.h"
#include "transcribe.h"

namespace {

using namespace transcribe::parakeet;

constexpr int k_frames = 125;
// Added to the blank's bias so that the random logits emit 0.3 to 0.6
// tokens per frame (speech gives about that many); without it nearly every
// step emits.
constexpr float k_blank_lift = 3.5f;

// The encoder is not timed here: one narrow block.
test_support::ParakeetShape head_shape(const char* head) {
    test_support::ParakeetShape s = test_support::full_parakeet_shape(head, GGML_TYPE_F16);
    s.num_mels = 16;
    s.d_ff = 256;
    s.n_layers = 1;
    s.channels = 4;
    s.head_type = GGML_TYPE_F32;
    return s;
}

struct ModelFree {
    void operator()(transcribe_model* model) const { transcribe_model_free(model); }
};

// One loaded model per head kind, kept for the whole run.
const ParakeetModel& model_of(int head) {
    static std::unique_ptr<transcribe_model, ModelFree> models[3];
    if (!models[head]) {
        const char* names[] = {"tdt", "rnnt", "ctc"};
        const test_support::ParakeetShape shape = head_shape(names[head]);
        test_support::GgufWriter w;
        test_support::add_parakeet_keys(w, shape);
        const int blank = shape.vocab() - 1;
        test_support::add_parakeet_tensors(w, shape, 11, [&](const std::string& name, const std::vector<int64_t>& ne) {
            if (name != "joint.out.bias" && name != "head.ctc.bias") return std::vector<float>{};
            std::vector<float> v = test_support::random_values(size_t(ne[0]), 7, 0.1f);
            v[size_t(blank)] += k_blank_lift;
            return v;
        });
        const std::string path = test_support::temp_path(std::string("parakeet_bench_") + names[head] + ".gguf");
        transcribe_model* model = nullptr;
        if (!w.write(path) || transcribe_model_load_file(path.c_str(), nullptr, &model) != 0) {
            std::fprintf(stderr, "parakeet_bench: the %s model did not load\n", names[head]);
            std::exit(1);
        }
        std::remove(path.c_str());
        models[head].reset(model);
    }
    return *static_cast<const ParakeetModel*>(models[head].get());
}

// range(0): head (0 TDT, 1 RNN-T, 2 CTC); range(1): thread count.
void BM_Decode(benchmark::State& state) {
    const int head = int(state.range(0));
    const int threads = int(state.range(1));
    const ParakeetModel& model = model_of(head);
    const int d = model.hparams.d_model;
    const std::vector<float> enc = test_support::random_values(size_t(k_frames) * size_t(d), 21, 1.0f);
    size_t tokens = 0;
    for (auto _ : state) {
        std::vector<TdtToken> out;
        transcribe_status status = TRANSCRIBE_OK;
        switch (head) {
            case 0: status = decode_tdt_greedy(model.host_decoder, enc.data(), k_frames, d, threads, out); break;
            case 1: status = decode_rnnt_greedy(model.host_decoder, enc.data(), k_frames, d, threads, out); break;
            default: status = decode_ctc_greedy(model.host_decoder, enc.data(), k_frames, d, threads, out); break;
        }
        if (status != TRANSCRIBE_OK) {
            state.SkipWithError("decode failed");
            return;
        }
        tokens = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["per_frame"] =
        benchmark::Counter(k_frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["tokens"] = double(tokens) / k_frames;
}
BENCHMARK(BM_Decode)
    ->ArgNames({"head", "threads"})
    ->ArgsProduct({{0, 1, 2}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void quiet(transcribe_log_level, const char*, void*) {}

// ---- whole runs of a full-size model ----

std::vector<std::string> split(const char* text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(item);
    return out;
}

// Matrix-multiply FLOPs of one encoder pass over n mel frames (T encoder frames).
double encoder_flops(const test_support::ParakeetShape& s, int mel_frames, int T) {
    const double d = s.d_model, ff = s.d_ff, c = s.channels, t = T, k = s.conv_kernel;
    // Pre-encoder: conv0 (1 -> C, 3x3), two depthwise 3x3 + pointwise C x C, the linear.
    const double f1 = s.num_mels / 2.0, f2 = f1 / 2.0, f3 = f2 / 2.0;
    const double t1 = mel_frames / 2.0, t2 = t1 / 2.0;
    double pre = 2.0 * 9 * c * t1 * f1 + (2.0 * 9 * c + 2.0 * c * c) * (t2 * f2 + t * f3) + 2.0 * t * c * f3 * d;
    // Block: two FFNs, q/k/v/out and positional projections, content and
    // positional scores and the values, the convolution module.
    const double block = 2 * (2.0 * t * 2 * d * ff) + 2.0 * t * 4 * d * d + 2.0 * (2 * t - 1) * d * d +
                         2.0 * t * t * d + 2.0 * t * (2 * t - 1) * d + 2.0 * t * t * d + 2.0 * t * d * 3 * d +
                         2.0 * t * d * k;
    return pre + s.n_layers * block;
}

double weight_mib(const ParakeetModel& m) {
    return double(ggml_backend_buffer_get_size(m.weights_buffer)) / (1024.0 * 1024.0);
}

int run_table(int argc, char** argv) {
    int reps = 5;
    std::vector<int> thread_counts = {1, 8};
    std::vector<int> durations = {10, 60};
    std::vector<std::string> types = {"q8_0", "f16"};
    std::vector<std::string> heads = {"tdt", "ctc"};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--threads") == 0) thread_counts = bench::parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) durations = bench::parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--types") == 0) types = split(argv[i + 1]);
        if (std::strcmp(argv[i], "--heads") == 0) heads = split(argv[i + 1]);
    }
    std::printf("| head | weights | audio s | threads | frontend ms | encode ms (min/med) | decode ms | decode per frame "
                "ms | RTF | encoder GFLOP/s | ggml FFN matmul GFLOP/s | encoder / matmul | peak RSS MiB |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string& head : heads) {
        for (const std::string& type_name : types) {
            const ggml_type type = type_name == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
            const test_support::ParakeetShape shape = test_support::full_parakeet_shape(head, type);
            const std::string path = "/tmp/tiloma-parakeet-bench-" + head + "-" + type_name + ".gguf";
            // Written by a child process, so that the writer's heap never
            // counts in this process's resident memory.
            const pid_t writer = fork();
            if (writer == 0) _exit(test_support::write_full_parakeet(path, head, type) ? 0 : 1);
            int writer_status = 1;
            if (writer < 0 || waitpid(writer, &writer_status, 0) != writer || writer_status != 0) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
            bench::reset_peak_rss();
            transcribe_model* model = bench::load_cpu_model(path);
            if (model == nullptr) return 1;
            std::remove(path.c_str());
            const auto& m = *static_cast<const ParakeetModel*>(model);
            const double load_peak = bench::vm_hwm_mib();
            std::fprintf(stderr, "%s %s: weights %.1f MiB, peak %.1f MiB through the load\n", head.c_str(),
                         type_name.c_str(), weight_mib(m), load_peak);
            for (int seconds : durations) {
                const std::vector<float> pcm = bench::speech_like(seconds);
                for (int threads : thread_counts) {
                    bench::reset_peak_rss();
                    transcribe_session_params sp;
                    transcribe_session_params_init(&sp);
                    sp.n_threads = threads;
                    transcribe_session* session = nullptr;
                    if (transcribe_session_init(model, &sp, &session) != 0) return 1;
                    std::vector<double> frontend, encode, decode, total;
                    if (transcribe_run(session, pcm.data(), int(pcm.size()), nullptr) != 0) return 1;  // warm-up
                    for (int r = 0; r < reps; ++r) {
                        const double t0 = bench::now_s();
                        if (transcribe_run(session, pcm.data(), int(pcm.size()), nullptr) != 0) return 1;
                        total.push_back(bench::now_s() - t0);
                        transcribe_timings t;
                        transcribe_timings_init(&t);
                        transcribe_get_timings(session, &t);
                        frontend.push_back(t.frontend_ms);
                        encode.push_back(t.encode_ms);
                        decode.push_back(t.decode_ms);
                    }
                    const auto& s = *static_cast<const ParakeetSession*>(session);
                    const int T = int(s.enc_out_host.size() / size_t(shape.d_model));
                    const int mel_frames = int(s.features.size() / size_t(shape.num_mels));
                    const double peak_rss = std::max(load_peak, bench::vm_hwm_mib());
                    transcribe_session_free(session);
                    const bench::Stats enc = bench::stats(encode);
                    const double achieved = encoder_flops(shape, mel_frames, T) / (enc.min / 1000.0) / 1e9;
                    const double peak = bench::ggml_ffn_gflops(type, shape.d_model, shape.d_ff, T, threads, reps);
                    const double dec = bench::stats(decode).min;
                    std::printf("| %s | %s | %d | %d | %.1f | %.1f / %.1f | %.1f | %.3f | %.4f | %.0f | %.0f | %.2f | "
                                "%.0f |\n",
                                head.c_str(), type_name.c_str(), seconds, threads, bench::stats(frontend).min,
                                enc.min, enc.median, dec, dec / std::max(T, 1), bench::stats(total).min / seconds,
                                achieved, peak, achieved / peak, peak_rss);
                    std::fflush(stdout);
                }
            }
            transcribe_model_free(model);
        }
    }
    return 0;
}


// ---- cache-aware streaming of a full-size model ----

// A full-size RNN-T model of `style` with seeded random weights and the
// blank lifted; `keys` adds the style's keys.
bool write_streaming_parakeet(const std::string& path, ggml_type type, const char* style,
                              const std::function<void(test_support::GgufWriter&, const test_support::ParakeetShape&)>& keys) {
    test_support::ParakeetShape shape = test_support::full_parakeet_shape("rnnt", type);
    shape.style = style;
    test_support::GgufWriter w;
    test_support::add_parakeet_keys(w, shape);
    keys(w, shape);
    const int blank = shape.vocab() - 1;
    test_support::add_parakeet_tensors(w, shape, 42, [&](const std::string& name, const std::vector<int64_t>& ne) {
        if (name != "joint.out.bias") return std::vector<float>{};
        std::vector<float> v = test_support::random_values(size_t(ne[0]), 7, 0.1f);
        v[size_t(blank)] += k_blank_lift;
        return v;
    });
    return w.write(path);
}

// Writes the file in a child process (its host copies of the weights leave
// with it), loads it on the CPU and removes it; null on failure.
transcribe_model* write_and_load(const std::string& path, const std::function<bool()>& write) {
    const pid_t writer = fork();
    if (writer == 0) _exit(write() ? 0 : 1);
    int writer_status = 1;
    if (writer < 0 || waitpid(writer, &writer_status, 0) != writer || writer_status != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return nullptr;
    }
    transcribe_model* model = bench::load_cpu_model(path);
    std::remove(path.c_str());
    return model;
}

int run_stream_table(int argc, char** argv) {
    int reps = 5;
    std::vector<int> thread_counts = {1, 8};
    std::vector<std::string> types = {"f16"};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--threads") == 0) thread_counts = bench::parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--types") == 0) types = split(argv[i + 1]);
    }
    constexpr int k_seconds = 10;
    constexpr size_t k_piece = 1600;
    const std::vector<float> pcm = bench::speech_like(k_seconds);
    std::printf("| weights | threads | caches | chunks | chunk ms (min/med) | RTF (min/med) |\n|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (const std::string& type_name : types) {
        const ggml_type type = type_name == "q8_0" ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
        const std::string path = "/tmp/tiloma-parakeet-stream-bench-" + type_name + ".gguf";
        transcribe_model* model = write_and_load(path, [&] {
            return write_streaming_parakeet(path, type, "chunked_limited", [](test_support::GgufWriter& w,
                                                                               const test_support::ParakeetShape& shape) {
                w.set_i32("stt.parakeet.encoder.att_context_left", 70);
                w.set_i32("stt.parakeet.encoder.att_context_right", 13);
                w.set_i32("stt.parakeet.encoder.conv_context_left", shape.conv_kernel - 1);
                w.set_i32("stt.parakeet.encoder.conv_context_right", 0);
            });
        });
        if (model == nullptr) return 1;
        for (int threads : thread_counts) {
            for (bool kv : {true, false}) {
                transcribe_session_params sp;
                transcribe_session_params_init(&sp);
                sp.n_threads = threads;
                transcribe_session* session = nullptr;
                if (transcribe_session_init(model, &sp, &session) != 0) return 1;
                auto& s = *static_cast<ParakeetSession*>(session);
                std::vector<double> per_chunk, rtf;
                int chunks = 0;
                for (int r = 0; r <= reps; ++r) {  // the first stream warms up
                    if (transcribe_stream_begin(session, nullptr, nullptr) != 0) return 1;
                    // Without key/value lists each chunk recomputes the cached keys and values.
                    if (!kv) s.cache_last_k.clear(), s.cache_last_v.clear();
                    const int64_t encode_before = s.encode_us;
                    const double t0 = bench::now_s();
                    for (size_t at = 0; at < pcm.size(); at += k_piece) {
                        const int n = int(std::min(k_piece, pcm.size() - at));
                        if (transcribe_stream_feed(session, pcm.data() + at, n, nullptr) != 0) return 1;
                    }
                    // Chunks of the feeds only: finalize's last one is shorter.
                    chunks = s.chunk_index;
                    const int64_t feed_encode_us = s.encode_us - encode_before;
                    if (transcribe_stream_finalize(session, nullptr) != 0) return 1;
                    const double wall = bench::now_s() - t0;
                    if (r == 0) continue;
                    per_chunk.push_back(double(feed_encode_us) / 1000.0 / std::max(chunks, 1));
                    rtf.push_back(wall / k_seconds);
                }
                transcribe_session_free(session);
                const bench::Stats chunk = bench::stats(per_chunk);
                const bench::Stats real_time = bench::stats(rtf);
                std::printf("| %s | %d | %s | %d | %.1f / %.1f | %.4f / %.4f |\n", type_name.c_str(), threads,
                            kv ? "key/value" : "input", chunks, chunk.min, chunk.median, real_time.min,
                            real_time.median);
                std::fflush(stdout);
            }
        }
        transcribe_model_free(model);
    }
    return 0;
}


// ---- buffered streaming of a full-size model ----

int run_buffered_table(int argc, char** argv) {
    int reps = 5;
    int seconds = 4;
    std::vector<int> thread_counts = {1, 8};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--threads") == 0) thread_counts = bench::parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    }
    constexpr size_t k_piece = 1600;
    const std::vector<float> pcm = bench::speech_like(seconds);
    const std::string path = "/tmp/tiloma-parakeet-buffered-bench.gguf";
    transcribe_model* model = write_and_load(path, [&] {
        return write_streaming_parakeet(path, GGML_TYPE_F16, "chunked_limited_with_rc",
                                        [](test_support::GgufWriter& w, const test_support::ParakeetShape&) {
                                            w.set_i32s("stt.parakeet.encoder.att_chunk_left_choices", {0, 70});
                                            w.set_i32s("stt.parakeet.encoder.att_chunk_chunk_choices", {1, 13});
                                            w.set_i32s("stt.parakeet.encoder.att_chunk_right_choices", {0, 13});
                                        });
    });
    if (model == nullptr) return 1;
    struct Geometry {
        const char* name;
        int32_t left_ms, chunk_ms, right_ms;
    };
    const Geometry geometries[] = {{"(70, 13, 13) maxima", -1, -1, -1}, {"(70, 1, 0)", 5600, 80, 0}};
    std::printf("| (L, C, R) | threads | windows | encoder s per decoded s (min/med) | RTF (min/med) |\n"
                "|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (const Geometry& g : geometries) {
        transcribe_parakeet_buffered_stream_ext ext;
        transcribe_parakeet_buffered_stream_ext_init(&ext);
        ext.left_ms = g.left_ms;
        ext.chunk_ms = g.chunk_ms;
        ext.right_ms = g.right_ms;
        transcribe_stream_params stream_params;
        transcribe_stream_params_init(&stream_params);
        stream_params.ext = &ext;
        for (int threads : thread_counts) {
            transcribe_session_params sp;
            transcribe_session_params_init(&sp);
            sp.n_threads = threads;
            transcribe_session* session = nullptr;
            if (transcribe_session_init(model, &sp, &session) != 0) return 1;
            auto& s = *static_cast<ParakeetSession*>(session);
            std::vector<double> encode_per_second, rtf;
            int windows = 0;
            for (int r = 0; r <= reps; ++r) {  // the first stream warms up
                if (transcribe_stream_begin(session, nullptr, &stream_params) != 0) return 1;
                const double t0 = bench::now_s();
                for (size_t at = 0; at < pcm.size(); at += k_piece) {
                    const int n = int(std::min(k_piece, pcm.size() - at));
                    if (transcribe_stream_feed(session, pcm.data() + at, n, nullptr) != 0) return 1;
                }
                if (transcribe_stream_finalize(session, nullptr) != 0) return 1;
                const double wall = bench::now_s() - t0;
                windows = s.buf_chunk_index;
                const double decoded_s = double(s.frames_decoded) * 0.08;
                const double encode_s = double(s.encode_us) / 1e6;  // zeroed by the next begin
                transcribe_stream_reset(session);
                if (r == 0) continue;
                encode_per_second.push_back(encode_s / std::max(decoded_s, 1e-9));
                rtf.push_back(wall / seconds);
            }
            transcribe_session_free(session);
            const bench::Stats enc = bench::stats(encode_per_second);
            const bench::Stats real_time = bench::stats(rtf);
            std::printf("| %s | %d | %d | %.3f / %.3f | %.3f / %.3f |\n", g.name, threads, windows, enc.min,
                        enc.median, real_time.min, real_time.median);
            std::fflush(stdout);
        }
    }
    transcribe_model_free(model);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    transcribe_log_set(quiet, nullptr);  // the decoders' per-call debug lines
    if (argc > 1 && std::strcmp(argv[1], "--run") == 0) return run_table(argc - 1, argv + 1);
    if (argc > 1 && std::strcmp(argv[1], "--stream") == 0) return run_stream_table(argc - 1, argv + 1);
    if (argc > 1 && std::strcmp(argv[1], "--buffered") == 0) return run_buffered_table(argc - 1, argv + 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
