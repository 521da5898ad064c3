// Speed of the canary_qwen family at the 2.5B shape as far as it is known
// (encoder 32 FastConformer blocks of 1024, 8 heads, FFN 4096, kernel 9, 256
// pre-encode channels, 128 mels; decoder 28 layers of 2048, 16 / 8 heads of
// 128, SwiGLU 6144, 151 700 pieces) with seeded random weights: whole runs
// over 10 s of audio on the CPU. The random decoder rarely writes the end
// id, so a run decodes up to the 256-token budget (status 18). Reported per
// thread count: the real-time factor, the encoder's share of the run, the
// mean step compute (the run's own [profile_decode] line) beside its bound,
// the decoder weight bytes a step reads (layers, final norm, the tied
// embedding as head) over the read bandwidth measured with as many threads.
//
//   canary_qwen_bench [--reps N] [--threads 1,8] [--seconds 10] [--type q8_0|f16]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_load.h"
#include "models/canary_qwen/canary_qwen.h"
#include "support/canary_qwen_fixture.h"
#include "timing.h"
#include "transcribe.h"

namespace {

using namespace transcribe::canary_qwen;

// The last "per-step compute" profile line: the mean ms per step.
std::mutex g_mutex;
double g_step_ms = -1.0;

void capture(transcribe_log_level level, const char* text, void*) {
    if (level != TRANSCRIBE_LOG_DEBUG || text == nullptr) return;
    const char* prefix = "[profile_decode] per-step compute ms: mean=";
    if (std::strncmp(text, prefix, std::strlen(prefix)) != 0) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_step_ms = std::atof(text + std::strlen(prefix));
}

size_t bytes_of(const ggml_tensor* t) { return t != nullptr ? ggml_nbytes(t) : 0; }

// What one step reads of the decoder weights: every layer (the packed
// gate/up in place of the separate pair), the final norm and the head.
size_t decoder_step_bytes(const CanaryQwenModel& m) {
    size_t total = bytes_of(m.weights.token_embd) + bytes_of(m.weights.output_norm);
    for (const DecBlockSlots& b : m.weights.dec_blocks) {
        for (const ggml_tensor* t : {b.norm_attn, b.norm_ffn, b.q, b.k, b.v, b.o, b.q_norm, b.k_norm, b.gate_up, b.down}) {
            total += bytes_of(t);
        }
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 2;
    std::vector<int> threads = {1, 8};
    double seconds = 10.0;
    ggml_type type = GGML_TYPE_Q8_0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--threads") == 0) threads = bench::parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--type") == 0) type = std::strcmp(argv[i + 1], "f16") == 0 ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured
    setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
    transcribe_log_set(capture, nullptr);
    const std::string path = test_support::temp_path("canary_qwen_bench.gguf");
    if (!test_support::write_full_canary_qwen(path, type)) {
        std::fprintf(stderr, "canary_qwen_bench: writing the model failed\n");
        return 1;
    }
    transcribe_model* model = bench::load_cpu_model(path);
    std::remove(path.c_str());
    if (model == nullptr) return 1;
    const auto& m = *static_cast<const CanaryQwenModel*>(model);
    const std::vector<float> pcm = bench::speech_like(seconds);
    const size_t bytes = decoder_step_bytes(m);

    std::printf("canary_qwen %s, %.0f s audio, up to 256 tokens, %d runs each (the first of several warms up)\n",
                ggml_type_name(type), seconds, reps);
    std::printf("threads  RTF (min/med)  encoder ms (min/med)  share  step ms (min/med)  bound ms  (MB/step, GB/s)  ratio\n");
    for (int n : threads) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = n;
        transcribe_session* session = nullptr;
        if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
        std::vector<double> rtf, encode, share, step;
        for (int r = reps > 1 ? 0 : 1; r <= reps; ++r) {
            const double t0 = bench::now_s();
            const transcribe_status status = transcribe_run(session, pcm.data(), int(pcm.size()), nullptr);
            const double wall = bench::now_s() - t0;
            if (status != TRANSCRIBE_OK && status != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
                std::fprintf(stderr, "canary_qwen_bench: run failed (%d)\n", status);
                return 1;
            }
            if (r == 0) continue;
            rtf.push_back(wall / seconds);
            encode.push_back(double(session->encode_us) / 1000.0);
            share.push_back(double(session->encode_us) / 1e6 / wall);
            std::lock_guard<std::mutex> lock(g_mutex);
            step.push_back(g_step_ms);
        }
        transcribe_session_free(session);
        const double gbs = bench::read_bandwidth_gbs(n, size_t(2) << 30);
        const double bound_ms = double(bytes) / (gbs * 1e9) * 1000.0;
        const bench::Stats q = bench::stats(rtf), e = bench::stats(encode), sh = bench::stats(share),
                           s = bench::stats(step);
        std::printf("%7d  %5.3f / %-5.3f  %8.1f / %-8.1f  %4.0f%%  %7.2f / %-7.2f  %8.2f  (%6.1f, %5.1f)  %4.2fx\n", n,
                    q.min, q.median, e.min, e.median, sh.median * 100.0, s.min, s.median, bound_ms,
                    double(bytes) / 1e6, gbs, s.median / bound_ms);
    }
    transcribe_model_free(model);
    return 0;
}
