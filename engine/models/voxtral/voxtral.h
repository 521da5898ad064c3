// The voxtral family: a whisper-style audio encoder run over fixed chunks of
// mel frames, a projector that stacks consecutive encoder frames into one
// decoder-width embedding, and a decoder-only language model that reads an
// instruction prompt whose audio placeholders are replaced by those
// embeddings; decoded greedily until the end id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/audio_llm/batch.h"
#include "core/audio_llm/decode.h"
#include "core/audio_llm/decoder.h"
#include "core/audio_llm/graphs.h"
#include "core/audio_llm/keys.h"
#include "core/audio_llm/records.h"
#include "core/backend.h"
#include "core/blocks/attn_encoder.h"
#include "core/blocks/causal_lm.h"
#include "core/frontends/mel.h"
#include "core/model.h"
#include "core/tokenizer/tokenizer.h"

struct gguf_context;

namespace transcribe::voxtral {

// Sizes no real model reaches, on top of core/limits.h.
inline constexpr int32_t k_max_encoder_layers = 128;
inline constexpr int32_t k_max_decoder_layers = 160;
inline constexpr int32_t k_max_positions = 1 << 20;
// Positions kept free for the prompt around the audio and for the answer.
inline constexpr int32_t k_prompt_reserve = 16;
inline constexpr int32_t k_generation_reserve = 448;
// Prompt ids before the audio span: BOS, "[INST]", "[BEGIN_AUDIO]".
inline constexpr int32_t k_prefix_len = 3;
// Key/value positions made with every session.
inline constexpr int32_t k_initial_kv = 4096;

struct VoxtralHParams : audio_llm::DecoderKeys, audio_llm::MelKeys {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;

    int32_t proj_downsample_factor = 0;
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;

    int32_t audio_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t n_tokenizer_pieces = 0;
};

// The encoder attention has no key bias: k_b stays null.
using VoxtralEncBlock = attn_encoder::LayerView;

using VoxtralDecBlock = audio_llm::DecoderLayer;

struct VoxtralWeights {
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* ln_post_w = nullptr;
    ggml_tensor* ln_post_b = nullptr;
    std::vector<VoxtralEncBlock> enc_blocks;
    ggml_tensor* proj1_w = nullptr;
    ggml_tensor* proj2_w = nullptr;
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* output = nullptr;  // the head, also when the file says it is tied
    std::vector<VoxtralDecBlock> dec_blocks;
    ggml_tensor* output_norm = nullptr;
};

struct PromptSpecials {
    int32_t bos_id = -1;
    int32_t inst_id = -1;         // "[INST]"
    int32_t begin_audio_id = -1;  // "[BEGIN_AUDIO]"
    int32_t inst_end_id = -1;     // "[/INST]"
    int32_t transcribe_id = -1;   // "[TRANSCRIBE]"
    int32_t eos_id = -1;
};

struct VoxtralModel : audio_llm::ModelBase {
    VoxtralHParams hparams;
    VoxtralWeights weights;
    PromptSpecials specials;
};

struct VoxtralSession : audio_llm::SessionBase {
    VoxtralSession() { enc_use_flash = true; }
    std::vector<float> mel;
    std::vector<float> audio_emb;  // n_audio x dec_hidden, chunk after chunk
    audio_llm::StepTimes steps;    // of the last run's step loop
};

// ---- model file (model.cpp) ----

// 1 null context, 4 at the first failing key or check (logged), else 0.
transcribe_status read_voxtral_hparams(const gguf_context* gguf, VoxtralHParams& hparams);
// 1 null context, 4 at the first failing tensor (logged), else 0.
transcribe_status build_voxtral_weights(ggml_context* ctx, const VoxtralHParams& hparams, VoxtralWeights& weights);
// 16 kHz, no timestamps, translation; feature bits 0x9.
void apply_family_invariants(transcribe_model& model);
// The four control pieces, then the tokenizer's bos and eos ids; 4 (logged)
// at the first that is missing.
transcribe_status resolve_specials(const Tokenizer& tokenizer, const VoxtralHParams& hparams, PromptSpecials& out);
// The longest audio whose embeddings leave the prompt and generation
// reserves free; 0 when the file gives no way to compute it.
int64_t voxtral_max_audio_ms(const VoxtralHParams& hparams);
// The decoder's hyper-parameters and its description over the weights
// (dec.output.weight as head).
audio_llm::DecoderShape decoder_shape(const VoxtralHParams& hparams);
audio_llm::Decoder decoder_of(const VoxtralWeights& weights, const VoxtralHParams& hparams);

// ---- audio encoder and projector (graph.cpp) ----

struct ChunkGeometry {
    int64_t chunk_samples = 0;
    int32_t chunk_frames = 0;
    int32_t tokens_per_chunk = 0;
    int32_t n_chunks = 0;
    int32_t n_audio = 0;  // tokens_per_chunk x n_chunks
};

// The chunking of n input samples (at least one chunk).
ChunkGeometry chunk_geometry(const VoxtralHParams& hparams, int64_t n_samples);

struct EncoderGraph {
    ggml_tensor* input = nullptr;     // "enc.mel.in" F32 [mels, n_mel_frames]
    ggml_tensor* output = nullptr;    // the projected embeddings [dec_hidden, tokens_per_chunk]
    ggml_tensor* enc_out = nullptr;   // "enc.out" [enc_d_model, T_enc]
    ggml_tensor* proj_out = nullptr;  // "proj.out", the output
    std::vector<ggml_tensor*> blocks;  // "enc.block.<i>.out"
    ggml_cgraph* graph = nullptr;     // null when building failed
};

// One chunk of n_mel_frames (2 x max_source_positions) frames.
EncoderGraph build_encoder_graph(ggml_context* ctx, const VoxtralWeights& weights, const VoxtralHParams& hparams,
                                 int n_mel_frames, bool use_flash);
// The chunk-axis encoder over n_chunks chunks at once: input
// "enc.mel.in.batched" F32 [mels, chunk_frames, n_chunks], output
// "proj.out.batched" [dec_hidden, tokens_per_chunk, n_chunks]; flash only.
EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const VoxtralWeights& weights,
                                         const VoxtralHParams& hparams, int chunk_frames, int n_chunks,
                                         bool use_flash);
// The stem of mel [n_mel_frames, mels] (time innermost): two convolutions
// with GELU, the second of stride 2, and the positions -> [enc_d_model, T_enc].
ggml_tensor* build_encoder_stem(ggml_context* ctx, const VoxtralWeights& weights, ggml_tensor* mel_tm);
// The projector over encoder frames x [enc_d_model, T] (contiguous, T a
// multiple of the downsample factor): each column of the view
// [input_dim, T / downsample] through linear_1, GELU, linear_2.
ggml_tensor* build_projector(ggml_context* ctx, const VoxtralWeights& weights, const VoxtralHParams& hparams,
                             ggml_tensor* x);

// ---- prompt and decoder graphs (graph.cpp, run.cpp) ----

// The language name of the translation instruction; null or empty is
// English, a code outside the table stands as it is.
std::string lang_name_for(const char* code);

// BOS [INST] [BEGIN_AUDIO] audio x n_audio [/INST] ("lang:" code) [TRANSCRIBE].
transcribe_status build_transcription_prompt(const VoxtralModel& model, const char* language, int32_t n_audio,
                                             std::vector<int32_t>& ids, int32_t& prefix_len, int32_t& suffix_len);
// BOS [INST] [BEGIN_AUDIO] audio x n_audio instruction [/INST].
transcribe_status build_instruct_prompt(const VoxtralModel& model, const std::string& instruction, int32_t n_audio,
                                        std::vector<int32_t>& ids, int32_t& prefix_len, int32_t& suffix_len);

// "dec.input_ids", "dec.enc_out" [dec_hidden, n_audio], "dec.positions",
// "dec.attn_mask"; logits "dec.logits_raw".
using PrefillGraph = audio_llm::PrefillGraph;

// The prefill's dump stages, messages and shape.
audio_llm::PrefillNames prefill_names();
audio_llm::PrefillTexts prefill_texts();
audio_llm::PrefillShape prefill_shape(int T_prompt, int n_audio, int prefix_len, int suffix_len, bool use_flash,
                                      bool last_only);

PrefillGraph build_prefill_graph(ggml_context* ctx, const VoxtralWeights& weights, const VoxtralHParams& hparams,
                                 const causal_lm::KvCache& cache, int T_prompt, int n_audio, int prefix_len,
                                 int suffix_len, bool use_flash, bool last_only);

using StepGraph = audio_llm::StepGraph;
StepGraph build_step_graph(ggml_context* ctx, const VoxtralWeights& weights, const VoxtralHParams& hparams,
                           const causal_lm::KvCache& cache, int n_kv, bool use_flash);

// The padded prefill of n_batch prompts of at most T ids and the batched
// step graph, over the batched cache; flash only.
audio_llm::BatchedPrefillIO build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& weights,
                                                        const VoxtralHParams& hparams, const causal_lm::KvCache& cache,
                                                        int T, int max_n_audio, int n_batch, bool use_flash);
audio_llm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& weights,
                                                     const VoxtralHParams& hparams, const causal_lm::KvCache& cache,
                                                     int n_kv, int n_batch, bool use_flash);
// The context, budget and cache size of a run with a prompt of T_prompt ids
// holding n_audio embeddings.
struct DecodePlan {
    int32_t ctx_limit = 0;
    int32_t max_new = 0;  // min(max(448, n_audio), ctx_limit - T_prompt)
    int32_t span = 0;     // the power of two from 1024 covering T_prompt + max_new
    int32_t kv_target = 0;  // min(span, ctx_limit)
};
DecodePlan plan_decode(int32_t session_n_ctx, int32_t max_positions, int32_t T_prompt, int32_t n_audio);

// The run's encoding stage: the session's audio embeddings of the PCM
// (n_audio of them), with the front-end and encode times.
transcribe_status encode_audio(VoxtralSession& session, const VoxtralModel& model, const float* pcm, int n_samples,
                               int32_t& n_audio);

// ---- registry slots ----

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n,
                            const transcribe_run_params* params);

}  // namespace transcribe::voxtral
