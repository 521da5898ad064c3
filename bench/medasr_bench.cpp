// Speed of the medasr family on a full-size model with seeded random weights
// (speed does not depend on the values; the head's blank bias makes the
// decoder emit little, as between words): front end, encoder and decode
// times, real-time factor, the encoder's achieved GFLOP/s and peak resident
// memory.
//
//   medasr_bench [--reps N] [--threads 1,8] [--seconds 10,60] [--types q8_0,f16]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/backend.h"
#include "model_load.h"
#include "support/medasr_fixture.h"
#include "timing.h"
#include "transcribe.h"

namespace {

using bench::parse_list;
using bench::peak_rss_mib;
using bench::speech_like;
using bench::stats;
using bench::Stats;

// Matrix-multiply and convolution FLOPs of one encoder pass over n mel frames.
double encoder_flops(const test_support::MedAsrShape& s, int n_mel) {
    // All sizes become double here, so the products below are computed in floating point and can't
    // overflow an int.
    const double d = s.hidden, f = s.intermediate, k = s.sub_kernel, kc = s.conv_kernel, c = s.sub_channels;
    // Two unpadded convolutions of stride 2 shorten the signal, each from n to (n - kernel) / 2 +
    // 1 frames in integer division. With a kernel of 5, 998 mel frames leave 497 and then 247.
    const double l1 = (n_mel - s.sub_kernel) / 2 + 1, T = (int(l1) - s.sub_kernel) / 2 + 1;
    // A multiply-add counts as two FLOPs, hence the factor 2 per matrix. The input projection runs
    // on all mel frames, the later terms on the shortened lengths.
    const double sub = 2.0 * n_mel * s.num_mels * d + 2.0 * l1 * k * d * d + 2.0 * T * k * d * c + 2.0 * T * c * d;
    // In order: two feed-forward modules of two matrices each, four attention projections,
    // attention scores and their weighted sum, pointwise convolutions, depthwise convolution. Only
    // the attention term grows with the square of T, so long audio shifts the work towards it.
    const double block = 8.0 * T * d * f + 8.0 * T * d * d + 4.0 * T * T * d + 6.0 * T * d * d + 2.0 * T * d * kc;
    return sub + s.n_layers * block + 2.0 * T * d * s.vocab();
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    std::vector<int> thread_counts = {1, 8};
    std::vector<int> durations = {10, 60};
    std::vector<std::string> types = {"q8_0", "f16"};
    // Arguments are read as flag and value pairs: an unknown flag is skipped with its value, and a
    // last flag without a value is ignored.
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

    std::printf("| weights | audio s | threads | frontend ms | encode ms (min / med) | decode ms (min / med) | tokens | "
                "RTF (min / med) | encoder GFLOP/s | peak RSS MiB |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string& type_name : types) {
        const ggml_type type = type_name == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
        const test_support::MedAsrShape shape = test_support::full_medasr_shape(type);
        const std::string path = "/tmp/tiloma-medasr-bench-" + type_name + ".gguf";
        {
            test_support::GgufWriter w;
            test_support::add_medasr_keys(w, shape);
            test_support::add_medasr_tensors(w, shape, 42, [&](const std::string& name, const std::vector<int64_t>& ne) {
                std::vector<float> v;
                // Only this bias gets fixed values: 30 for entry 0 and zero for the rest, which
                // lifts the blank's score far above the others. Other tensors return an empty
                // vector.
                if (name == "ctc.proj.bias") {
                    v.assign(size_t(ne[0]), 0.0f);
                    v.front() = 30.0f;
                }
                return v;
            });
            if (!w.write(path)) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
        }
        // One model serves every duration and thread count of this weight type; time_runs opens
        // and frees a session of its own for each row.
        transcribe_model* model = bench::load_cpu_model(path);
        if (model == nullptr) return 1;
        for (int seconds : durations) {
            const std::vector<float> pcm = speech_like(seconds);
            // Only windows that fit whole are counted: 160000 samples with a window of 400 and a
            // hop of 160 give 998 frames. The FLOP count depends on this matching the front end.
            const int n_mel = (int(pcm.size()) - shape.win_length) / shape.hop_length + 1;
            for (int threads : thread_counts) {
                bench::RunTimes times;
                if (!bench::time_runs(model, pcm, threads, reps, times)) return 1;
                // Each series is reduced on its own, so the smallest encode and total times may
                // come from different runs.
                const Stats enc = stats(times.encode_ms), dec = stats(times.decode_ms), all = stats(times.total_s);
                // The engine computes on no more threads than the CPUs it may run on.
                const int used = transcribe::compute_n_threads(threads);
                std::string thread_cell = std::to_string(threads);
                if (used != threads) thread_cell += " (" + std::to_string(used) + " used)";
                // RTF is wall time over audio length, so 0.5 s for 10 s of audio prints 0.050.
                // GFLOP/s uses the fastest encode: 20 GFLOP in 400 ms is 50.
                std::printf("| %s | %d | %s | %.1f | %.0f / %.0f | %.2f / %.2f | %d | %.3f / %.3f | %.0f | %.0f |\n",
                            type_name.c_str(), seconds, thread_cell.c_str(), stats(times.frontend_ms).median, enc.min,
                            enc.median, dec.min, dec.median, times.tokens, all.min / seconds,
                            all.median / seconds, encoder_flops(shape, n_mel) / (enc.min / 1000.0) / 1e9,
                            peak_rss_mib());
                std::fflush(stdout);
            }
        }
        transcribe_model_free(model);
        std::remove(path.c_str());
    }
    return 0;
}
