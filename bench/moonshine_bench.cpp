// Speed of the moonshine family on its tiny shape (d 288, stem 288/576/288,
// kernels 127/7/3, strides 64/3/2, 6 + 6 layers, 8 heads, FFN 1152, 194
// positions, 32 768 pieces) with seeded random weights, CPU back end. Per
// row: whole runs over 5 s of audio (encoder and decoder stage times,
// real-time factor), and the decoder step time (decoder time over the steps
// taken) against the bound: the decoder weight bytes a step reads (every
// block matrix but the cross keys and values, the norms and biases, the
// tied head) over the read bandwidth measured with as many threads. Random
// weights rarely emit the end id, so a run mostly stops at the position cap
// (status 18).
//
//   moonshine_bench [--reps N] [--threads 1,8] [--types q8_0,f16] [--seconds 5]
//
// With TRANSCRIBE_PROFILE=1 each run's per-op profile goes to stderr.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/weights.h"
#include "ggml.h"
#include "model_load.h"
#include "moonshine_decoder.h"
#include "models/moonshine/moonshine.h"
#include "support/moonshine_fixture.h"
#include "timing.h"
#include "transcribe.h"

namespace {

namespace mo = transcribe::moonshine;

struct Row {
    bench::Stats encode_ms, decode_ms, rtf, step_ms;
    int steps = 0;
};

bool time_session(transcribe_model* model, const std::vector<float>& pcm, double seconds, int threads, int reps,
                  Row& row) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) {
        std::fprintf(stderr, "moonshine_bench: session failed\n");
        return false;
    }
    const auto& s = *static_cast<const mo::MoonshineSession*>(session);
    std::vector<double> encode, decode, rtf, step;
    bool ok = true;
    for (int r = 0; ok && r <= reps; ++r) {  // run 0 warms up
        const double t0 = bench::now_s();
        const transcribe_status st = transcribe_run(session, pcm.data(), int(pcm.size()), nullptr);
        const double wall = bench::now_s() - t0;
        if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
            std::fprintf(stderr, "moonshine_bench: run failed (%d)\n", st);
            ok = false;
        }
        if (!ok || r == 0) continue;
        row.steps = s.kv.n_past;
        encode.push_back(double(s.encode_us) / 1000.0);
        decode.push_back(double(s.decode_us) / 1000.0);
        rtf.push_back(wall / seconds);
        step.push_back(double(s.decode_us) / 1000.0 / double(std::max(row.steps, 1)));
    }
    if (ok) {
        row.encode_ms = bench::stats(encode);
        row.decode_ms = bench::stats(decode);
        row.rtf = bench::stats(rtf);
        row.step_ms = bench::stats(step);
    }
    transcribe_session_free(session);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    double seconds = 5.0;
    std::vector<int> thread_counts = {1, 8};
    std::vector<std::string> types = {"q8_0", "f16"};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--threads") == 0) thread_counts = bench::parse_list(argv[i + 1]);
        // off: no weight goes to the CPU back end's repacked buffer type
        if (std::strcmp(argv[i], "--repack") == 0) {
            transcribe::load_common::set_weight_repack(std::strcmp(argv[i + 1], "off") != 0);
        }
        if (std::strcmp(argv[i], "--types") == 0) {
            types.clear();
            std::stringstream ss(argv[i + 1]);
            std::string t;
            while (std::getline(ss, t, ',')) types.push_back(t);
        }
    }
    transcribe_log_set(bench::profile_only_log, nullptr);
    const std::vector<float> pcm = bench::speech_like(seconds);
    std::printf("moonshine, %.0f s audio, %d timed runs each\n", seconds, reps);
    std::printf("| weights | threads | encode ms (min / med) | decode ms (min / med) | steps | RTF (min / med) | "
                "step weight MB | read GB/s | bound ms | step ms (min / med) | step / bound |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string& type_name : types) {
        const ggml_type type = type_name == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
        const std::string path = test_support::temp_path("moonshine_bench-" + type_name + ".gguf");
        if (test_support::write_moonshine_model(path, test_support::tiny_moonshine_shape(type)).empty()) {
            std::fprintf(stderr, "moonshine_bench: cannot write %s\n", path.c_str());
            return 1;
        }
        transcribe_model* model = bench::load_cpu_model(path);
        std::remove(path.c_str());
        if (model == nullptr) return 1;
        const auto& m = *static_cast<const mo::MoonshineModel*>(model);
        // The tied head reads the whole token embedding.
        const size_t weight_bytes =
            bench::decoder_step_bytes(m.weights.dec_blocks, m.weights.dec_final_norm, m.weights.token_embd);
        for (int threads : thread_counts) {
            Row row;
            if (!time_session(model, pcm, seconds, threads, reps, row)) return 1;
            const int used = transcribe::compute_n_threads(threads);
            const double gbs = bench::read_bandwidth_gbs(used, size_t(2) << 30);
            const double bound_ms = double(weight_bytes) / (gbs * 1e9) * 1000.0;
            std::string thread_cell = std::to_string(threads);
            if (used != threads) thread_cell += " (" + std::to_string(used) + " used)";
            std::printf("| %s | %s | %.0f / %.0f | %.0f / %.0f | %d | %.3f / %.3f | %.1f | %.1f | %.2f | %.2f / %.2f | "
                        "%.2f |\n",
                        type_name.c_str(), thread_cell.c_str(), row.encode_ms.min, row.encode_ms.median,
                        row.decode_ms.min, row.decode_ms.median, row.steps, row.rtf.min, row.rtf.median,
                        double(weight_bytes) / 1e6, gbs, bound_ms, row.step_ms.min, row.step_ms.median,
                        row.step_ms.median / bound_ms);
            std::fflush(stdout);
        }
        transcribe_model_free(model);
    }
    return 0;
}
