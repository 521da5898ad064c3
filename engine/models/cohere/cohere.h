// The cohere family: a twin of canary (models/canary) that runs on canary's
// load, graphs, decode paths and batch path through its Twin record. What is
// its own: the keys and their checks, an encoder-to-decoder projection that
// is always there, a head tied to the token embedding with "head.bias", the
// Q bias folded into the positional biases at load, the encoder's
// convolution policy and taps, a fixed ten-piece prompt, its messages and
// its truncation and step-failure rules. It never translates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/canary/canary.h"

namespace transcribe::cohere {

using CohereHParams = canary::CanaryHParams;
using CohereWeights = canary::CanaryWeights;
using CohereBlock = canary::CanaryBlock;
using CohereDecBlock = canary::CanaryDecBlock;
using CohereModel = canary::CanaryModel;
using CohereSession = canary::CanarySession;
using CohereKvCache = canary::CanaryKvCache;

extern const canary::Twin cohere_twin;

// Reads the cohere keys in their order and runs the thirteen checks: 1 null
// context, 4 at the first failure (logged).
transcribe_status read_cohere_hparams(const gguf_context* gguf, CohereHParams& hparams);
// The canary encoder tensors, "enc_dec_proj", the decoder and "head.bias":
// 1 null context, 4 at the first failed lookup (logged).
transcribe_status build_cohere_weights(ggml_context* ctx, const CohereHParams& hparams, CohereWeights& weights);

// 16 kHz, no translation, no timestamps, no punctuation control.
void apply_family_invariants(transcribe_model& model);
// Adds every encoder block's linear_q.bias to its pos_bias_u and pos_bias_v
// and clears the bias slot: the attention reads q only as q + u and q + v.
// Blocks without the three tensors are left alone; never fails.
void fuse_encoder_q_bias(CohereModel& model);

// The KV caches are the shared decoder's, their messages labelled by
// cohere_twin.cache_label ("cohere kv_cache: ... (only F16/F32)").
inline uint64_t cohere_max_audio_ms(const CohereHParams& hparams) { return canary::canary_max_audio_ms(hparams); }
inline int cohere_predict_t_enc(int n, int s) { return canary::canary_predict_t_enc(n, s); }

// The ten prompt pieces for a run language (null or empty: "en").
std::vector<std::string> prompt_pieces(const char* language);
// The prompt ids of those pieces: 1 when one is not in the vocabulary
// (logged when `log`).
transcribe_status make_cohere_prompt(const CohereModel& model, const transcribe_run_params* params, bool log,
                                     std::vector<int32_t>& prompt);
// The prompt pass's dumps (graph.cpp): embeddings, every tapped layer, the
// head's input and both logits.
void dump_decoder(const attn_decoder::DecoderGraph& graph, int32_t n_layers);
void warn_truncated(const char* family, int generated, int n_ctx);

// Registry slots.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
// Task 1 (translate) is refused with 11; everything else runs the canary
// code with the cohere twin.
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n_items,
                            const transcribe_run_params* params);

}  // namespace transcribe::cohere
