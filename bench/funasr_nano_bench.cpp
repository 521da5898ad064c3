// Speed of the funasr_nano family at the public nano shape as far as known
// (80 mels x LFR 7 into a 512-wide SAN-M encoder, 4 heads, FFN 2048, kernel
// 11, 50 + 20 blocks; an adaptor to 1024; a decoder of 28 layers of 1024,
// 16 / 8 heads of 128, SwiGLU 3072, 151 936 pieces, 40 960 positions) with
// seeded random weights: whole runs over 10 s of audio on the CPU. The
// random decoder never writes the end id, so every run decodes the full 256
// tokens (status 18). Reported per thread count: the real-time factor, the
// encoder's share of the run, and the run's own one-token step (its step
// loop over its steps, kept in the session) beside its bound, the decoder
// weight bytes a step reads (layers, final norm, the tied embedding as head)
// over the read bandwidth measured with as many threads.
//
//   funasr_nano_bench [--reps N] [--threads 1,8] [--seconds 10] [--type q8_0|f16] [--repack on|off]
//
// With TRANSCRIBE_PROFILE=1 each run's per-node table goes to stderr.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/weights.h"
#include "ggml.h"
#include "model_load.h"
#include "models/funasr_nano/funasr_nano.h"
#include "support/funasr_nano_fixture.h"
#include "timing.h"
#include "transcribe.h"

namespace {

using namespace transcribe::funasr_nano;

// Errors only (every run ends truncated, by design), and the engine's
// per-node table of each run (TRANSCRIBE_PROFILE=1).
void quiet(transcribe_log_level level, const char* text, void*) {
    if (text == nullptr) return;
    if (level == TRANSCRIBE_LOG_ERROR || (level == TRANSCRIBE_LOG_INFO && std::strstr(text, " profile: ") != nullptr)) {
        std::fprintf(stderr, "%s\n", text);
    }
}

size_t bytes_of(const ggml_tensor* t) { return t != nullptr ? ggml_nbytes(t) : 0; }

// What one step reads of the decoder weights: every layer (the packed
// gate/up in place of the separate pair), the final norm and the head.
size_t decoder_step_bytes(const FunAsrNanoModel& m) {
    size_t total = bytes_of(m.weights.token_embd) + bytes_of(m.weights.output_norm);
    for (const DecBlock& b : m.weights.dec_blocks) {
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
        // off: no weight goes to the CPU back end's repacked buffer type
        if (std::strcmp(argv[i], "--repack") == 0) {
            transcribe::load_common::set_weight_repack(std::strcmp(argv[i + 1], "off") != 0);
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured
    transcribe_log_set(quiet, nullptr);
    const std::string path = test_support::temp_path("funasr_nano_bench.gguf");
    if (!test_support::write_full_funasr_nano(path, type)) {
        std::fprintf(stderr, "funasr_nano_bench: writing the model failed\n");
        return 1;
    }
    transcribe_model* model = bench::load_cpu_model(path);
    std::remove(path.c_str());
    if (model == nullptr) return 1;
    const auto& m = *static_cast<const FunAsrNanoModel*>(model);
    const std::vector<float> pcm = bench::speech_like(seconds);
    const size_t bytes = decoder_step_bytes(m);

    std::printf("funasr_nano %s, %.0f s audio, 256 tokens, %d runs each (the first of several warms up)\n",
                ggml_type_name(type), seconds, reps);
    std::printf(
        "threads  RTF (min/med)  encoder ms (min/med)  share  step ms (min/med)  bound ms  (MB/step, GB/s)  ratio\n");
    for (int n : threads) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = n;
        transcribe_session* session = nullptr;
        if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
        const auto& fs = *static_cast<const FunAsrNanoSession*>(session);
        std::vector<double> rtf, encode, share, step;
        for (int r = reps > 1 ? 0 : 1; r <= reps; ++r) {
            const double t0 = bench::now_s();
            const transcribe_status status = transcribe_run(session, pcm.data(), int(pcm.size()), nullptr);
            const double wall = bench::now_s() - t0;
            if (status != TRANSCRIBE_OK && status != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
                std::fprintf(stderr, "funasr_nano_bench: run failed (%d)\n", status);
                return 1;
            }
            if (r == 0) continue;
            rtf.push_back(wall / seconds);
            encode.push_back(double(session->encode_us) / 1000.0);
            share.push_back(double(session->encode_us) / 1e6 / wall);
            const int steps = fs.steps.steps > 0 ? fs.steps.steps : 1;
            step.push_back(double(fs.steps.tensor_set_us + fs.steps.compute_us + fs.steps.tensor_get_us) / 1000.0 /
                           steps);
        }
        transcribe_session_free(session);
        const double gbs = bench::read_bandwidth_gbs(n, size_t(2) << 30);
        const double bound_ms = double(bytes) / (gbs * 1e9) * 1000.0;
        const bench::Stats q = bench::stats(rtf), e = bench::stats(encode), sh = bench::stats(share),
                           st = bench::stats(step);
        std::printf("%7d  %5.3f / %-5.3f  %8.1f / %-8.1f  %4.0f%%  %7.2f / %-7.2f  %8.2f  (%6.1f, %5.1f)  %4.2fx\n", n,
                    q.min, q.median, e.min, e.median, sh.median * 100.0, st.min, st.median, bound_ms,
                    double(bytes) / 1e6, gbs, st.median / bound_ms);
    }
    transcribe_model_free(model);
    return 0;
}
