// The qwen3_asr family: a windowed audio encoder (three stride-2 2-D
// convolutions per chunk of mel frames, pre-LN transformer blocks over the
// utterance, a two-layer projection) whose output replaces the audio
// placeholders of a ChatML prompt to a Qwen3 decoder-only language model,
// decoded greedily until the end id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/audio_llm/batch.h"
#include "core/audio_llm/decoder.h"
#include "core/audio_llm/graphs.h"
#include "core/audio_llm/keys.h"
#include "core/audio_llm/prompt.h"
#include "core/audio_llm/records.h"
#include "core/blocks/attn_encoder.h"
#include "core/blocks/causal_lm.h"
#include "core/tokenizer/tokenizer.h"

struct gguf_context;

namespace transcribe::qwen3_asr {

// Sizes no real model reaches, on top of core/limits.h: the encoder graph of
// 8192 nodes holds this many blocks, the step graph this many layers.
inline constexpr int32_t k_max_encoder_layers = 128;
inline constexpr int32_t k_max_decoder_layers = 160;
inline constexpr int32_t k_max_positions = 1 << 20;
// Generated tokens per run, the prefill's included.
inline constexpr int32_t k_max_new_tokens = 256;
// Prompt tokens before the audio span.
inline constexpr int32_t k_prefix_len = 9;
// KV cache made with every session.
inline constexpr int32_t k_initial_kv = 2048;

struct QwenAsrHParams : audio_llm::DecoderKeys, audio_llm::MelKeys {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_downsample_hidden = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_max_source_positions = 0;
    int32_t enc_n_window = 0;
    int32_t enc_n_window_infer = 0;
    int32_t enc_conv_chunksize = 0;
    std::string enc_activation;

    int32_t dec_rope_mrope_section_t = 0;
    int32_t dec_rope_mrope_section_h = 0;
    int32_t dec_rope_mrope_section_w = 0;
    bool dec_rope_mrope_interleaved = true;

    int32_t audio_token_id = -1;
    int32_t audio_start_token_id = -1;
    int32_t audio_end_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t n_tokenizer_pieces = 0;
};

// Sixteen handles: norm_attn weight and bias, q, k, v and out weights and
// biases, norm_ffn weight and bias, fc1 and fc2 weights and biases.
using QwenAsrEncBlock = attn_encoder::LayerView;

using QwenAsrDecBlock = audio_llm::DecoderLayer;

struct QwenAsrWeights {
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv_out_w = nullptr;
    std::vector<QwenAsrEncBlock> enc_blocks;
    ggml_tensor* ln_post_w = nullptr;
    ggml_tensor* ln_post_b = nullptr;
    ggml_tensor* proj1_w = nullptr;
    ggml_tensor* proj1_b = nullptr;
    ggml_tensor* proj2_w = nullptr;
    ggml_tensor* proj2_b = nullptr;
    ggml_tensor* token_embd = nullptr;
    std::vector<QwenAsrDecBlock> dec_blocks;
    ggml_tensor* output_norm = nullptr;
};

using ChatTokens = audio_llm::ChatMlTokens;

struct QwenAsrModel : audio_llm::ModelBase {
    QwenAsrHParams hparams;
    QwenAsrWeights weights;
    std::string chat_template;
    ChatTokens chat;
};

struct QwenAsrSession : audio_llm::SessionBase {
    std::vector<float> mel;
    std::vector<float> enc_out;
};

// ---- model file (model.cpp) ----

// 1 null context, 4 at the first failing key or check (logged), else 0.
transcribe_status read_qwen3_asr_hparams(const gguf_context* gguf, QwenAsrHParams& hparams);
// 1 null context, 4 at the first failing tensor (logged), else 0.
transcribe_status build_qwen3_asr_weights(ggml_context* ctx, const QwenAsrHParams& hparams, QwenAsrWeights& weights);
// 16 kHz, no timestamps, no translation; feature bit 0x8.
void apply_family_invariants(transcribe_model& model);
// hop × (max positions − 304) × 8000 / sample_rate ms; 0 when not computable.
int64_t max_audio_ms(const QwenAsrHParams& hparams);

// ---- encoder (graph.cpp) ----

struct EncoderTiming {
    int32_t n_mel_frames = 0;
    int32_t chunk_frames = 0;
    int32_t n_chunks = 0;
    int32_t last_chunk_frames = 0;
    int32_t per_chunk_aftercnn = 0;
    int32_t last_chunk_aftercnn = 0;
    int32_t padded_tokens = 0;
    int32_t T_enc = 0;
};

EncoderTiming compute_encoder_timing(int32_t n_mel_frames, const QwenAsrHParams& hparams);
// Mel rows (n_mels rows of n_frames) cut into zero-padded chunks: chunk i,
// band r, frame f at i × chunk_frames × n_mels + r × chunk_frames + f.
void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_frames, const EncoderTiming& timing,
                     std::vector<float>& out);
// Position p, channel i < channels/2: sin(p × exp(−ln(max_timescale) / (half − 1) × i)),
// channel half + i: the cosine. Zeros for odd or non-positive channels.
std::vector<float> build_sinusoid_pe(int32_t channels, int32_t length, float max_timescale);
// Every valid token sees every other: T_enc × T_enc zeros.
std::vector<float> build_cu_seqlens_mask(const EncoderTiming& timing, const QwenAsrHParams& hparams);

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;     // "enc.mel_in" F32 [chunk_frames, mels, 1, n_chunks]
    ggml_tensor* pos_emb = nullptr;    // "enc.pos_emb.in" F32 [d, per_chunk_aftercnn]
    ggml_tensor* attn_mask = nullptr;  // "enc.attn_mask.in" [T_enc, T_enc], F16 with flash
    ggml_tensor* output = nullptr;     // "enc.proj.out" F32 [output_dim, T_enc]
    ggml_tensor* subsample = nullptr;
    ggml_tensor* pos_add = nullptr;
    ggml_tensor* first_block = nullptr;
    ggml_tensor* last_block = nullptr;  // null with one block
    ggml_tensor* ln_post = nullptr;
    ggml_cgraph* graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& weights, const QwenAsrHParams& hparams,
                                 const EncoderTiming& timing, bool use_flash);
ggml_tensor* build_enc_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const QwenAsrEncBlock& block,
                             int32_t d_model, int32_t n_heads, bool use_flash);

// Every utterance's chunks as items u × n_chunks_max ... of "enc.mel_in"
// [2 × n_window, mels, 1, n × n_chunks_max]; "enc.attn_mask.in" [L, L, 1, n]
// (L = n_chunks_max × per_chunk_aftercnn, F16 with flash) hides each
// utterance's padded keys; output "enc.proj.out" [output_dim, L, n].
EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const QwenAsrWeights& weights,
                                         const QwenAsrHParams& hparams, int n_chunks_max, int n_batch, bool use_flash);

// ---- decoder graphs (graph.cpp) ----

// The decoder's hyper-parameters and its description over the weights
// (the head tied to the embedding).
audio_llm::DecoderShape decoder_shape(const QwenAsrHParams& hparams);
audio_llm::Decoder decoder_of(const QwenAsrWeights& weights, const QwenAsrHParams& hparams);

// "dec.input_ids", "dec.enc_out" [output_dim, T_enc], "dec.positions",
// "dec.attn_mask"; logits "dec.logits_raw".
using PrefillGraph = audio_llm::PrefillGraph;

// The prefill's dump stages, messages and shape (the audio of T_enc rows
// after prefix_len prompt positions).
audio_llm::PrefillNames prefill_names();
audio_llm::PrefillTexts prefill_texts();
audio_llm::PrefillShape prefill_shape(const QwenAsrHParams& hparams, int T_prompt, int T_enc, int prefix_len,
                                      int suffix_len, bool use_flash, bool last_only);
PrefillGraph build_prefill_graph(ggml_context* ctx, const QwenAsrWeights& weights, const QwenAsrHParams& hparams,
                                 const causal_lm::KvCache& cache, int T_prompt, int T_enc, int prefix_len,
                                 int suffix_len, bool use_flash, bool last_only, int kv_seq = 0, int kv_n_seq = 1);

using StepGraph = audio_llm::StepGraph;

StepGraph build_step_graph(ggml_context* ctx, const QwenAsrWeights& weights, const QwenAsrHParams& hparams,
                           const causal_lm::KvCache& cache, int n_kv, bool use_flash);

// The padded prefill of n_batch prompts ("prefill.*" inputs) and the
// batched step graph ("step.*"), over the batched cache; flash only.
audio_llm::BatchedPrefillIO build_prefill_graph_batched(ggml_context* ctx, const QwenAsrWeights& weights,
                                                        const QwenAsrHParams& hparams, const causal_lm::KvCache& cache,
                                                        int T_prompt_max, int T_enc_max, int n_batch, bool use_flash);
audio_llm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const QwenAsrWeights& weights,
                                                     const QwenAsrHParams& hparams, const causal_lm::KvCache& cache,
                                                     int n_kv, int n_batch, bool use_flash);

// ---- prompt and transcript (run.cpp) ----

// The language hint "language <Name>" and "<asr_text>": 1 empty code, 10 a
// code outside the table, 4 a tokenizer that cannot render it.
transcribe_status encode_language_prefix(const Tokenizer& tokenizer, const char* code, std::vector<int32_t>& out);
void build_prompt_tokens(const QwenAsrHParams& hparams, const ChatTokens& chat, int32_t T_enc,
                         const std::vector<int32_t>* hint, std::vector<int32_t>& prompt,
                         std::vector<int64_t>& audio_positions);
struct Transcript {
    std::string text;
    std::string language;  // a code of the table, or empty
};
Transcript parse_transcript(const std::string& decoded, bool had_hint);
// The code of a language name of the table, or null.
const char* language_code_of(const std::string& name);

// ---- registry slots ----

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n,
                            const transcribe_run_params* params);

}  // namespace transcribe::qwen3_asr
