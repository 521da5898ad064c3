// Speed of the qwen3_asr family at the public 1.7B shape (encoder 24 blocks
// of 1024, 16 heads, ffn 4096, 128 mels, 480 stem channels, n_window 50;
// decoder 28 layers of 2048, 16 / 8 heads of 128, SwiGLU 6144, 151 936
// pieces) with seeded random weights: whole runs over 10 s of audio on the
// CPU (audio_llm_run.h). The random decoder never writes the end id, so
// every run decodes the full 256 tokens (status 18). The step is the run's
// own perf breakdown (step-loop time over its steps); its bound reads every
// decoder layer, the final norm and the tied embedding as head.
//
//   qwen3_asr_bench [--reps N] [--threads 1,8] [--seconds 10] [--type q8_0|f16]
#include "audio_llm_run.h"
#include "models/qwen3_asr/qwen3_asr.h"
#include "support/qwen3_asr_fixture.h"

int main(int argc, char** argv) {
    using namespace transcribe::qwen3_asr;
    bench::AudioLlmRun run;
    run.family = "qwen3_asr";
    run.write_model = [](const std::string& path, ggml_type type) {
        return test_support::write_full_qwen3_asr(path, type);
    };
    run.step_bytes = [](const transcribe_model* model) {
        const auto& m = *static_cast<const QwenAsrModel*>(model);
        size_t total = bench::tensor_bytes(m.weights.token_embd) + bench::tensor_bytes(m.weights.output_norm);
        for (const QwenAsrDecBlock& b : m.weights.dec_blocks) {
            for (const ggml_tensor* t :
                 {b.norm_attn, b.norm_ffn, b.q, b.k, b.v, b.o, b.q_norm, b.k_norm, b.gate_up, b.down}) {
                total += bench::tensor_bytes(t);
            }
        }
        return total;
    };
    run.step_line = "  step_loop ";
    run.step_value = "steps, ";
    return bench::run_audio_llm_bench(argc, argv, run);
}
