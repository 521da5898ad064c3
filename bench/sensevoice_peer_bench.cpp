// The default model against ONNX Runtime on exactly the same weights: a
// full-size sensevoice model with seeded random weights, written as GGUF
// (F32, F16, Q8_0) and, by bench/sensevoice_onnx.py, as the same graph in
// ONNX with the same values (F32; F32 holding the F16 values; int8 weights
// with dynamic activation quantisation for Q8_0, the int8 values being the
// Q8_0 blocks' own). Both run the same feature rows, alternating run by run;
// each row prints the min / median of both (the engine: encode plus decode,
// features to per-frame best token; ONNX Runtime: one Run), their ratio, the
// frames whose best token agrees, and the load average around the row.
//
//   sensevoice_peer_bench [--types f32,f16,q8_0] [--threads 1,8] [--seconds 10,60]
//                         [--reps 5] [--profile 1] [--free N]
//
// A type with "-plain" ("q8_0-plain", "f32-plain") is that file with its
// weights left as stored (ggml's plain kernels), for a before-and-after in
// one run. At one
// thread each row also gives the CPU time of both sides (min, the engine's
// front end taken off), which a busy machine disturbs far less than the
// wall time. --free N makes the engine take N CPUs as free whatever the
// load (it computes on min(threads, N)): the quiet machine's thread counts
// on a loaded one.
//
// --profile 1 adds, per row, one profiled run of each side: the engine's
// TRANSCRIBE_PROFILE table and ONNX Runtime's own profile (enableProfiling)
// summed per op type, and its matrix products per output shape.
#include <onnxruntime_cxx_api.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/backend.h"
#include "core/weights.h"
#include "ggml.h"
#include "model_load.h"
#include "models/sensevoice/sanm.h"
#include "models/sensevoice/sensevoice.h"
#include "support/gguf_writer.h"
#include "support/sensevoice_fixture.h"
#include "timing.h"
#include "transcribe.h"

namespace {

using bench::now_s;
using bench::parse_list;
using bench::stats;
using bench::Stats;
using test_support::SenseVoiceShape;
using test_support::TensorSpec;

// Rows of the query table a default run reads: auto language, event,
// emotion, no text normalisation (the fixture's keys).
constexpr int64_t kQueryRows[4] = {0, 1, 2, 15};

bool is_matrix(const std::string& name) {
    for (const char* suffix : {".qkv.weight", ".out.weight", ".fc1.weight", ".fc2.weight"}) {
        if (name.ends_with(suffix)) return true;
    }
    return name == "ctc.head.weight";
}

// A matrix whose every row is int8 values times one F16-exact scale, with a
// +-127 in every block of 32: Q8_0 holds it exactly, one scale per block
// equal to the row's, so an int8 graph with per-channel scales holds the
// same values.
std::vector<float> int8_exact_matrix(int64_t cols, int64_t rows, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> q(-127, 127);
    std::uniform_real_distribution<float> spread(0.5f, 1.5f);
    std::vector<float> values(static_cast<size_t>(cols * rows));
    for (int64_t r = 0; r < rows; ++r) {
        const float scale = ggml_fp16_to_fp32(ggml_fp32_to_fp16(0.2f / 127.0f * spread(gen)));
        float* row = values.data() + r * cols;
        for (int64_t c = 0; c < cols; ++c) row[c] = float(q(gen)) * scale;
        for (int64_t b = 0; b < cols; b += 32) row[b + (gen() % std::min<int64_t>(32, cols - b))] =
            (gen() & 1 ? 127.0f : -127.0f) * scale;
    }
    return values;
}

// Writes the GGUF of `type` and the dump the ONNX writer reads (the values
// handed to the GGUF writer and each tensor's GGUF type).
bool write_models(const std::string& gguf, const std::string& dump, ggml_type type) {
    const SenseVoiceShape shape = test_support::full_sensevoice_shape(type);
    test_support::GgufWriter w;
    test_support::add_sensevoice_keys(w, shape);
    std::FILE* out = std::fopen(dump.c_str(), "wb");
    if (out == nullptr) return false;
    const std::vector<TensorSpec> specs = test_support::sensevoice_tensor_specs(shape);
    const uint32_t count = static_cast<uint32_t>(specs.size());
    std::fwrite("SVW1", 1, 4, out);
    std::fwrite(&count, sizeof count, 1, out);
    uint32_t index = 0;
    for (const TensorSpec& spec : specs) {
        const int64_t n = test_support::element_count(spec.ne);
        std::vector<float> values;
        if (is_matrix(spec.name)) {
            values = int8_exact_matrix(spec.ne[0], n / spec.ne[0], 1000 + index);
        } else {
            values = test_support::random_values(static_cast<size_t>(n), 42 + index, 0.2f);
            const bool is_scale = spec.name.find("norm") != std::string::npos && spec.name.ends_with(".weight");
            if (is_scale || spec.name == "frontend.cmvn.scale") {
                for (float& v : values) v += 1.0f;
            }
        }
        // Rows a quantised type cannot hold stay F16, as a quantiser leaves them.
        const ggml_type t = spec.ne[0] % ggml_blck_size(spec.type) == 0 ? spec.type : GGML_TYPE_F16;
        w.add_tensor(spec.name, t, spec.ne, values);
        const uint32_t name_len = static_cast<uint32_t>(spec.name.size()), gtype = t,
                       dims = static_cast<uint32_t>(spec.ne.size());
        std::fwrite(&name_len, sizeof name_len, 1, out);
        std::fwrite(spec.name.data(), 1, name_len, out);
        std::fwrite(&gtype, sizeof gtype, 1, out);
        std::fwrite(&dims, sizeof dims, 1, out);
        std::fwrite(spec.ne.data(), sizeof(int64_t), dims, out);
        std::fwrite(values.data(), sizeof(float), values.size(), out);
        ++index;
    }
    const bool dumped = std::fclose(out) == 0;
    return dumped && w.write(gguf);
}

// CPU time of the calling thread: at one thread both sides compute on it,
// so a busy machine that preempts the bench does not count.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

// Prints the engine's profile lines (TRANSCRIBE_PROFILE).
void print_profile_line(transcribe_log_level, const char* text, void*) {
    if (const char* p = std::strstr(text, " profile: ")) std::printf("%s\n", p + 10);
}

// ONNX Runtime's profile file summed per op type, largest first, then its
// matrix products per op and output shape (beside the engine's per-shape rows).
void print_ort_profile(const std::string& path) {
    std::ifstream in(path);
    const nlohmann::json events = nlohmann::json::parse(in, nullptr, false);
    using Sums = std::map<std::string, std::pair<double, int>>;
    Sums per_op, per_product;
    double total = 0, last_run = 0;  // only the last Run's nodes count
    if (events.is_array()) {
        for (const auto& e : events) {
            if (e.value("name", "") == "model_run") last_run = std::max(last_run, e.value("ts", 0.0));
        }
        for (const auto& e : events) {
            if (e.value("ts", 0.0) < last_run || e.value("cat", "") != "Node" || !e.value("name", "").ends_with("_kernel_time")) continue;
            const std::string op = e.contains("args") ? e["args"].value("op_name", "?") : "?";
            const double ms = e.value("dur", 0.0) / 1000.0;
            per_op[op].first += ms;
            per_op[op].second += 1;
            total += ms;
            if (op.find("MatMul") != std::string::npos || op.find("Gemm") != std::string::npos) {
                const nlohmann::json shape = e["args"].value("output_type_shape", nlohmann::json::array());
                auto& sum = per_product[op + " -> " + shape.dump()];
                sum.first += ms;
                sum.second += 1;
            }
        }
    }
    auto largest_first = [](const Sums& sums) {
        std::vector<std::pair<std::string, std::pair<double, int>>> rows(sums.begin(), sums.end());
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
        return rows;
    };
    std::printf("onnxruntime: %.2f ms over its nodes\n\n| op | count | ms | share |\n|---|---|---|---|\n", total);
    for (const auto& [op, v] : largest_first(per_op)) {
        std::printf("| %s | %d | %.3f | %.1f %% |\n", op.c_str(), v.second, v.first, 100.0 * v.first / total);
    }
    std::printf("\n| product -> output | count | ms | share |\n|---|---|---|---|\n");
    for (const auto& [op, v] : largest_first(per_product)) {
        std::printf("| %s | %d | %.3f | %.1f %% |\n", op.c_str(), v.second, v.first, 100.0 * v.first / total);
    }
    std::remove(path.c_str());
}

struct OrtRun {
    Ort::Session& session;
    std::vector<float>& features;
    std::vector<float>& pe;
    int64_t rows, width;
    std::vector<int64_t> best;
    double cpu_ms = 0;

    double run() {
        Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const int64_t fshape[2] = {rows, width}, pshape[2] = {rows + 4, width};
        Ort::Value inputs[2] = {
            Ort::Value::CreateTensor<float>(info, features.data(), features.size(), fshape, 2),
            Ort::Value::CreateTensor<float>(info, pe.data(), pe.size(), pshape, 2)};
        const char* in_names[] = {"features", "pe"};
        const char* out_names[] = {"best", "best_logp"};
        const double t0 = now_s(), c0 = thread_cpu_ms();
        std::vector<Ort::Value> out = session.Run(Ort::RunOptions{nullptr}, in_names, inputs, 2, out_names, 2);
        const double ms = (now_s() - t0) * 1000.0;
        cpu_ms = thread_cpu_ms() - c0;
        const int64_t* ids = out[0].GetTensorData<int64_t>();
        best.assign(ids, ids + out[0].GetTensorTypeAndShapeInfo().GetElementCount());
        return ms;
    }
};

Ort::SessionOptions ort_options(int threads) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(threads);
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    std::vector<int> thread_counts = {1, 8};
    std::vector<int> durations = {10, 60};
    std::vector<std::string> types = {"f32", "f16", "q8_0"};
    bool profile = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--threads") == 0) thread_counts = parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) durations = parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--profile") == 0) profile = std::atoi(argv[i + 1]) != 0;
        if (std::strcmp(argv[i], "--free") == 0) transcribe::set_free_cpus_override(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--types") == 0) {
            types.clear();
            std::stringstream ss(argv[i + 1]);
            for (std::string t; std::getline(ss, t, ',');) types.push_back(t);
        }
    }
    transcribe_log_set(nullptr, nullptr);  // the long-audio advisory is expected here
    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "peer");

    std::printf("| weights | ONNX | audio s | threads (used) | load | engine ms (min / med) | ORT ms (min / med) | "
                "engine / ORT (min / med) | CPU ms engine / ORT (min), ratio | best tokens agree | agree with engine f32 |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    // The engine's per-frame best tokens of the "f32" row by audio length:
    // the other types' rows are compared with them (the files hold the same values).
    std::map<int, std::vector<int32_t>> f32_best;
    for (const std::string& type_name : types) {
        // "<type>-plain": that file with its weights left as stored (no repack)
        const std::string plain_suffix = "-plain";
        const bool plain = type_name.size() > plain_suffix.size() &&
                           type_name.compare(type_name.size() - plain_suffix.size(), plain_suffix.size(), plain_suffix) == 0;
        const std::string base = plain ? type_name.substr(0, type_name.size() - plain_suffix.size()) : type_name;
        const ggml_type type = base == "f16" ? GGML_TYPE_F16 : base == "q8_0" ? GGML_TYPE_Q8_0 : GGML_TYPE_F32;
        const std::string stem = "/tmp/tiloma-peer-" + std::to_string(getpid()) + "-" + type_name;
        const std::string gguf = stem + ".gguf", dump = stem + ".bin", onnx_path = stem + ".onnx";
        const bool int8 = type == GGML_TYPE_Q8_0;
        // The writer's heap stays in a child.
        const pid_t writer = fork();
        if (writer == 0) _exit(write_models(gguf, dump, type) ? 0 : 1);
        int status = 1;
        if (writer < 0 || waitpid(writer, &status, 0) != writer || status != 0) {
            std::fprintf(stderr, "cannot write %s\n", gguf.c_str());
            return 1;
        }
        const std::string command = "/usr/bin/python3 " TILOMA_BENCH_DIR "/sensevoice_onnx.py " + dump + " " +
                                    onnx_path + " --heads 4 --queries 0,1,2,15" + (int8 ? " --int8" : "");
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "cannot write %s (python3-onnx installed? scripts/setup.sh)\n", onnx_path.c_str());
            return 1;
        }
        std::remove(dump.c_str());
        const bool repack = transcribe::load_common::set_weight_repack(!plain);
        transcribe_model* model = bench::load_cpu_model(gguf);
        transcribe::load_common::set_weight_repack(repack);
        if (model == nullptr) return 1;
        const auto* sv_model = static_cast<transcribe::sensevoice::SenseVoiceModel*>(model);
        const int d_input = sv_model->hparams.d_input;
        for (int seconds : durations) {
            const std::vector<float> pcm = bench::speech_like(seconds);
            std::vector<float> features, pe;
            const int rows = sv_model->fbank->compute(pcm.data(), pcm.size(), features);
            // The front end's CPU time, taken off the engine's (ONNX Runtime starts from the rows).
            double fbank_cpu = 1e30;
            for (int r = 0; r < 3; ++r) {
                std::vector<float> scratch;
                const double c0 = thread_cpu_ms();
                sv_model->fbank->compute(pcm.data(), pcm.size(), scratch);
                fbank_cpu = std::min(fbank_cpu, thread_cpu_ms() - c0);
            }
            transcribe::sanm::build_sinusoidal_pe(pe, d_input, rows + 4);
            for (int threads : thread_counts) {
                Ort::Session ort(env, onnx_path.c_str(), ort_options(threads));
                OrtRun peer{ort, features, pe, rows, d_input, {}};
                transcribe_session_params sp;
                transcribe_session_params_init(&sp);
                sp.n_threads = threads;
                transcribe_session* session = nullptr;
                if (transcribe_session_init(model, &sp, &session) != 0) return 1;
                auto* sv = static_cast<transcribe::sensevoice::SenseVoiceSession*>(session);
                const std::string load_before = load_average();
                transcribe_run(session, pcm.data(), int(pcm.size()), nullptr);  // warm-up both
                peer.run();
                std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
                for (int r = 0; r < reps; ++r) {
                    const double c0 = thread_cpu_ms();
                    if (transcribe_run(session, pcm.data(), int(pcm.size()), nullptr) != 0) return 1;
                    ours_cpu.push_back(thread_cpu_ms() - c0 - fbank_cpu);
                    transcribe_timings t;
                    transcribe_timings_init(&t);
                    transcribe_get_timings(session, &t);
                    ours.push_back(t.encode_ms + t.decode_ms);
                    theirs.push_back(peer.run());
                    theirs_cpu.push_back(peer.cpu_ms);
                }
                int agree = 0;
                const int frames = rows + 4;
                for (int f = 0; f < frames && f < int(peer.best.size()); ++f) {
                    agree += int64_t(sv->frame_best[size_t(2 * f)]) == peer.best[size_t(f)];
                }
                std::vector<int32_t> best(static_cast<size_t>(frames));
                for (int f = 0; f < frames; ++f) best[size_t(f)] = int32_t(sv->frame_best[size_t(2 * f)]);
                if (type_name == "f32") f32_best.emplace(seconds, best);
                char versus_f32[32] = "-";
                const auto reference = f32_best.find(seconds);
                if (type_name != "f32" && reference != f32_best.end()) {
                    int same = 0;
                    for (int f = 0; f < frames && f < int(reference->second.size()); ++f) {
                        same += best[size_t(f)] == reference->second[size_t(f)];
                    }
                    std::snprintf(versus_f32, sizeof versus_f32, "%d / %d", same, frames);
                }
                const Stats a = stats(ours), b = stats(theirs);
                char cpu[64] = "-";
                if (threads == 1 && sv->cpu.compute_threads() == 1) {
                    const double ca = stats(ours_cpu).min, cb = stats(theirs_cpu).min;
                    std::snprintf(cpu, sizeof cpu, "%.1f / %.1f, %.2f", ca, cb, ca / cb);
                }
                std::printf("| %s | %s | %d | %d (%d) | %s - %s | %.1f / %.1f | %.1f / %.1f | %.2f / %.2f | %s | %d / %d | %s |\n",
                            type_name.c_str(), int8 ? "int8" : type == GGML_TYPE_F16 ? "f32 (f16 values)" : "f32",
                            seconds, threads, sv->cpu.compute_threads(), load_before.c_str(), load_average().c_str(),
                            a.min, a.median, b.min, b.median, a.min / b.min, a.median / b.median, cpu, agree, frames,
                            versus_f32);
                std::fflush(stdout);
                if (profile) {
                    setenv("TRANSCRIBE_PROFILE", "1", 1);
                    transcribe_log_set(print_profile_line, nullptr);
                    std::printf("\nprofile: %s, %d s, %d threads\n", type_name.c_str(), seconds, threads);
                    transcribe_run(session, pcm.data(), int(pcm.size()), nullptr);
                    transcribe_log_set(nullptr, nullptr);
                    unsetenv("TRANSCRIBE_PROFILE");
                    Ort::SessionOptions options = ort_options(threads);
                    options.EnableProfiling((stem + "-profile").c_str());
                    Ort::Session profiled(env, onnx_path.c_str(), options);
                    OrtRun once{profiled, features, pe, rows, d_input, {}};
                    once.run();
                    once.run();
                    Ort::AllocatorWithDefaultOptions allocator;
                    std::printf("\n");
                    print_ort_profile(profiled.EndProfilingAllocated(allocator).get());
                    std::printf("\n");
                    std::fflush(stdout);
                }
                transcribe_session_free(session);
            }
        }
        transcribe_model_free(model);
        std::remove(gguf.c_str());
        std::remove(onnx_path.c_str());
    }
    return 0;
}
