// Decoder helpers shared by the audio-LLM families whose language model is a
// stack of causal-LM layers: the packing and checking of those layers at
// load, and the one-token step graph that returns the argmax on the device.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/audio_llm.h"
#include "core/blocks/causal_lm.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::audio_llm {

// Packs each entry's gate and up weights into `handles` and then checks
// every layer's view (view_of(i) for i below the entry count, taken after
// the packing filled the entries' outputs). 0, or 4 with the handles freed.
transcribe_status pack_decoder_layers(ggml_backend_t backend, int32_t n_embd, int32_t n_ff,
                                      const std::vector<causal_lm::GateUpEntry>& entries,
                                      const std::function<causal_lm::BlockView(size_t)>& view_of,
                                      const causal_lm::BlockParams& params, causal_lm::PackedGateUpHandles& handles,
                                      const char* family);

// The decoder a step runs through.
struct DecoderView {
    ggml_tensor* token_embd = nullptr;   // [n_embd, vocab]
    ggml_tensor* head = nullptr;         // [n_embd, vocab]
    ggml_tensor* output_norm = nullptr;  // [n_embd]
    std::vector<causal_lm::BlockView> layers;
    causal_lm::BlockParams params;
    int32_t vocab = 0;
};

struct StepGraph {
    StepIO io;                      // "step.input_id", "step.position", "step.kv_idx", "step.mask", "step.argmax"
    ggml_tensor* logits = nullptr;  // "step.logits" F32 [vocab]
};

// One token at the cache row "step.kv_idx", attending rows 0 .. n_kv - 1:
// embedding, every layer, RMS norm, head, argmax. A graph of 8192 nodes.
// No graph after "<family> step: invalid arg (max_n_kv=%d)", "<family>
// step: kv_cache not initialized", "<family> step: max_n_kv=%d exceeds
// kv_cache.n_ctx=%d" or "<family> step: ggml_new_graph_custom failed".
StepGraph build_step_graph(ggml_context* ctx, const DecoderView& decoder, const causal_lm::KvCache& cache, int n_kv,
                           bool use_flash, const char* family);

}  // namespace transcribe::audio_llm
