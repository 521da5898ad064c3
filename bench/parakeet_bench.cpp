// Parakeet host decoders on a head of the 0.6b models' size (encoder width
// 1024, two LSTM layers of 640, joint 640, 1024 tokens plus the blank, five
// TDT durations) with seeded random weights: wall time of one whole decode
// of 10 s of encoder output (125 frames), graphs built and freed included.
// Counter "per_frame" is that time per encoder frame; "tokens" (per frame)
// says how much predictor work the random logits asked for.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "models/parakeet/parakeet.h"
#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"
#include "transcribe.h"

namespace {

using namespace transcribe::parakeet;

constexpr int k_frames = 125;
// Added to the blank's bias so that the random logits emit 0.3 to 0.6
// tokens per frame (speech gives about that many); without it nearly every
// step emits.
constexpr float k_blank_lift = 3.5f;

test_support::ParakeetShape head_shape(const char* head) {
    test_support::ParakeetShape s;
    s.head = head;
    // The encoder is not timed here: one narrow block in F16.
    s.num_mels = 16;
    s.d_model = 1024;
    s.n_heads = 8;
    s.d_ff = 256;
    s.n_layers = 1;
    s.channels = 4;
    s.matrix_type = GGML_TYPE_F16;
    s.conv_type = GGML_TYPE_F16;
    s.pred_hidden = 640;
    s.pred_layers = 2;
    s.joint_hidden = 640;
    s.tokens.assign(1, "<unk>");
    s.token_types.assign(1, 2);
    while (s.tokens.size() < 1024) {
        s.tokens.push_back("\xE2\x96\x81t" + std::to_string(s.tokens.size()));
        s.token_types.push_back(1);
    }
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

}  // namespace

int main(int argc, char** argv) {
    transcribe_log_set(quiet, nullptr);  // the decoders' per-call debug lines
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
