// Speed of the canary_qwen family at the 2.5B shape as far as it is known
// (encoder 32 FastConformer blocks of 1024, 8 heads, FFN 4096, kernel 9, 256
// pre-encode channels, 128 mels; decoder 28 layers of 2048, 16 / 8 heads of
// 128, SwiGLU 6144, 151 700 pieces) with seeded random weights: whole runs
// over 10 s of audio on the CPU (audio_llm_run.h). The random decoder almost
// never writes the end id, so a run decodes the 256-token budget (status
// 18). The step is the mean step compute of the run's [profile_decode] line;
// its bound reads every decoder layer, the final norm and the tied embedding
// as head.
//
//   canary_qwen_bench [--reps N] [--threads 1,8] [--seconds 10] [--type q8_0|f16]
#include "audio_llm_run.h"
#include "models/canary_qwen/canary_qwen.h"
#include "support/canary_qwen_fixture.h"

int main(int argc, char** argv) {
    using namespace transcribe::canary_qwen;
    bench::AudioLlmRun run;
    run.family = "canary_qwen";
    run.tokens = "up to 256 tokens";
    run.write_model = [](const std::string& path, ggml_type type) {
        return test_support::write_full_canary_qwen(path, type);
    };
    run.step_bytes = [](const transcribe_model* model) {
        const auto& m = *static_cast<const CanaryQwenModel*>(model);
        size_t total = bench::tensor_bytes(m.weights.token_embd) + bench::tensor_bytes(m.weights.output_norm);
        for (const DecBlockSlots& b : m.weights.dec_blocks) {
            for (const ggml_tensor* t :
                 {b.norm_attn, b.norm_ffn, b.q, b.k, b.v, b.o, b.q_norm, b.k_norm, b.gate_up, b.down}) {
                total += bench::tensor_bytes(t);
            }
        }
        return total;
    };
    run.step_line = "[profile_decode] per-step compute ms: ";
    run.step_value = "mean=";
    return bench::run_audio_llm_bench(argc, argv, run);
}
