// The canary_qwen family: a FastConformer audio encoder (8x pre-encode,
// conformer blocks with relative positions) and a linear perception
// projection whose frames replace the audio placeholders of a fixed chat
// prompt to a Qwen-style decoder-only language model, decoded greedily
// until the end id.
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
#include "core/audio_llm/records.h"
#include "core/blocks/causal_lm.h"
#include "core/blocks/conformer.h"
#include "core/blocks/conformer_weights.h"
#include "core/frontends/mel.h"
#include "core/model.h"
#include "core/tokenizer/tokenizer.h"

struct gguf_context;

namespace transcribe::canary_qwen {

// Sizes no real model reaches, on top of core/limits.h.
inline constexpr int32_t k_max_encoder_layers = 128;
inline constexpr int32_t k_max_decoder_layers = 160;
inline constexpr int32_t k_max_positions = 1 << 20;
// Generated tokens per run, the prefill's included.
inline constexpr int32_t k_max_new_tokens = 256;
// Prompt positions around the audio that the longest audio leaves free.
inline constexpr int32_t k_prompt_allowance = 32;
// KV cache made with every session.
inline constexpr int32_t k_initial_kv = 2048;

struct CanaryQwenHParams : audio_llm::DecoderKeys {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_subsampling_factor = 0;
    int32_t enc_subsampling_channels = 0;
    int32_t enc_pos_emb_max_len = 0;
    int32_t perception_output_dim = 0;
    int32_t audio_locator_id = 0;

    // Copied from the tokenizer at load.
    int32_t n_tokenizer_pieces = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;

    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
    std::string normalize;
};

// The 41 slots of one encoder block, the fused batch-norm pair included.
using EncBlockSlots = conformer::EncBlockSlots;

// The 12 slots of one decoder layer; no biases.
using DecBlockSlots = audio_llm::DecoderLayer;

struct CanaryQwenWeights {
    conformer::PreEncodeView pre_encode;  // conv 0, 2, 3, 5, 6 and out, weight and bias each
    std::vector<EncBlockSlots> enc_blocks;
    ggml_tensor* proj_w = nullptr;
    ggml_tensor* proj_b = nullptr;
    ggml_tensor* token_embd = nullptr;  // also the output head
    std::vector<DecBlockSlots> dec_blocks;
    ggml_tensor* output_norm = nullptr;
};

struct ChatTokens {
    int32_t im_start_id = -1;
    int32_t im_end_id = -1;
    int32_t user_id = -1;
    int32_t assistant_id = -1;
};

struct CanaryQwenModel : audio_llm::ModelBase {
    ~CanaryQwenModel() override;
    CanaryQwenHParams hparams;
    CanaryQwenWeights weights;
    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context* conv_f32_ctx = nullptr;
    ggml_backend_buffer_t conv_f32_buffer = nullptr;
    ggml_context* linear_f32_ctx = nullptr;
    ggml_backend_buffer_t linear_f32_buffer = nullptr;
    std::vector<int32_t> prompt_prefix;  // "<|im_start|>" "user\nTranscribe the following: "
    std::vector<int32_t> prompt_suffix;  // "<|im_end|>" "\n" "<|im_start|>" "assistant\n"
    ChatTokens chat;
};

struct CanaryQwenSession : audio_llm::SessionBase {
    std::vector<float> mel;
    std::vector<float> pos_emb;
    std::vector<float> pos_freq;
    std::vector<float> audio;  // projected frames, dec_hidden values each
};

// ---- model file (model.cpp) ----

// 1 null context, 4 at the first failing key or check (logged), else 0.
transcribe_status read_canary_qwen_hparams(const gguf_context* gguf, CanaryQwenHParams& hparams);
// 1 null context, 4 at the first missing or mistyped tensor (logged), else 0.
transcribe_status build_canary_qwen_weights(ggml_context* ctx, const CanaryQwenHParams& hparams,
                                            CanaryQwenWeights& weights);
// 16 kHz, no timestamps, no translation; feature bit 0x8.
void apply_family_invariants(transcribe_model& model);
// (max positions - 288) x subsampling x hop x 1000 / sample_rate ms; 0
// when not computable or no positions are left.
int64_t canary_qwen_max_audio_ms(const CanaryQwenHParams& hparams);
// The four chat pieces by exact text: 0, or 4 naming the first missing.
transcribe_status resolve_chat_tokens(const Tokenizer& tokenizer, ChatTokens& chat);
// The prompt's fixed prefix and suffix ids: 0, 4 (no BPE encoder), or the
// encode status.
transcribe_status build_static_prompt_segments(CanaryQwenModel& model);

// ---- load-time transforms (model.cpp), run in this order; 0 or 8 ----

// Each block's batch norm folded into F32 scale and shift on the CPU.
transcribe_status fuse_batch_norm(CanaryQwenModel& model);
// F16 convolution-module kernels replaced by F32 copies, on every back end.
transcribe_status promote_conv_pw_to_f32_on_cpu(CanaryQwenModel& model);
// BF16 matrices replaced by F32 copies on a CPU primary.
transcribe_status promote_linears_bf16_to_f32_on_cpu(CanaryQwenModel& model);

// ---- encoder (graph.cpp) ----

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;   // "mel.in" F32 [n_mel_frames, 128]
    ggml_tensor* pos_emb = nullptr;  // "pos_emb.in" F32 [d, 2 T_enc - 1]; null without blocks
    ggml_tensor* output = nullptr;   // "perception.proj.out" F32 [P, T_enc]
    ggml_tensor* pre_encode_out = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* mid_block_out = nullptr;   // block n_layers / 2 when >= 1
    ggml_tensor* last_block_out = nullptr;  // block n_layers - 1 when >= 1
    ggml_tensor* enc_final = nullptr;       // "enc.final" [T_enc, d]
    ggml_cgraph* graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& weights,
                                 const CanaryQwenHParams& hparams, int32_t n_mel_frames, int32_t kv_type,
                                 bool use_flash, const char* backend_name);

// The relative-position table of T_enc frames of width d (see
// conformer::fill_rel_pos_table).
void build_relpos_emb_host(std::vector<float>& table, std::vector<float>& freq, int32_t d, int32_t T_enc);

// ---- decoder graphs (graph.cpp) ----

// "dec.input_ids", "dec.audio_in" F32 [H, T_audio] (T_audio >= 1 only),
// "dec.positions", "dec.attn_mask"; logits "dec.logits_raw.gen0".
using PrefillGraph = audio_llm::PrefillGraph;

// The prefill's dump stages, messages and shape.
audio_llm::PrefillNames prefill_names();
audio_llm::PrefillTexts prefill_texts();
audio_llm::PrefillShape prefill_shape(int32_t T_prompt, int32_t T_audio, int32_t prefix_len, int32_t suffix_len,
                                      bool use_flash, bool last_only);

PrefillGraph build_prefill_graph(ggml_context* ctx, const CanaryQwenWeights& weights,
                                 const CanaryQwenHParams& hparams, const causal_lm::KvCache& cache, int32_t T_prompt,
                                 int32_t T_audio, int32_t prefix_len, int32_t suffix_len, bool use_flash,
                                 bool last_only);

// "step.input_id", "step.position", "step.kv_idx", "step.mask" [max_n_kv, 1],
// "step.argmax"; "step.logits".
using StepGraph = audio_llm::StepGraph;

StepGraph build_step_graph(ggml_context* ctx, const CanaryQwenWeights& weights, const CanaryQwenHParams& hparams,
                           const causal_lm::KvCache& cache, int32_t max_n_kv, bool use_flash);

// The decoder's hyper-parameters and its description over the weights
// (the head tied to the embedding).
audio_llm::DecoderShape decoder_shape(const CanaryQwenHParams& hparams);
audio_llm::Decoder decoder_of(const CanaryQwenWeights& weights, const CanaryQwenHParams& hparams);

// ---- batched decoder graphs (graph.cpp); flash attention only ----

// T prompt positions for each of B rows of the batched cache; no graph after
// "canary_qwen prefill(batched): invalid arg" for a false flash flag, a null
// context, a size below 1, or a cache not made for B rows of T positions.
audio_llm::BatchedPrefillIO build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenWeights& weights,
                                                        const CanaryQwenHParams& hparams,
                                                        const causal_lm::KvCache& cache, int32_t T,
                                                        int32_t max_audio, int32_t B, bool use_flash);
// One token per row against n_ctx cache positions; no graph after
// "canary_qwen step(batched): invalid arg" on the same terms.
audio_llm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CanaryQwenWeights& weights,
                                                     const CanaryQwenHParams& hparams,
                                                     const causal_lm::KvCache& cache, int32_t n_ctx, int32_t B,
                                                     bool use_flash);

// ---- run (run.cpp) ----

// Prefix, T_audio locator ids, suffix.
std::vector<int32_t> build_prompt_ids(const CanaryQwenModel& model, int32_t T_audio);

// ---- registry slots ----

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params);
// Several utterances, one result each in input order (see run.cpp).
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n,
                            const transcribe_run_params* params);

}  // namespace transcribe::canary_qwen
