// The funasr_nano family: a SAN-M encoder over low-frame-rate Kaldi
// filter-bank features, an adaptor (two linears and transformer blocks) to
// the language model's width, and a Qwen3-style decoder-only language model
// whose ChatML prompt carries the adaptor rows in place of N audio ids,
// decoded greedily until the end id.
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
#include "core/audio_llm/prompt.h"
#include "core/audio_llm/records.h"
#include "core/blocks/attn_encoder.h"
#include "core/blocks/causal_lm.h"
#include "core/frontends/kaldi_fbank.h"
#include "core/model.h"
#include "core/tokenizer/tokenizer.h"
#include "models/sensevoice/sanm.h"

struct gguf_context;

namespace transcribe::funasr_nano {

// Sizes no real model reaches, on top of core/limits.h: the encoder graph of
// 8192 nodes holds this many SAN-M blocks (n_blocks + tp_blocks), the
// adaptor graph of 2048 nodes this many blocks, the step graph these layers.
inline constexpr int32_t k_max_encoder_blocks = 112;
inline constexpr int32_t k_max_adaptor_blocks = 64;
inline constexpr int32_t k_max_decoder_layers = 160;
inline constexpr int32_t k_max_positions = 1 << 20;
// Generated ids per run, the prefill's included.
inline constexpr int32_t k_max_new_tokens = 256;
// KV cache made with every session.
inline constexpr int32_t k_initial_kv = 2048;

// One field per key, in key order (see model.cpp), then three values copied
// from the tokenizer.
struct FunAsrNanoHParams {
    int32_t enc_n_blocks = 0;
    int32_t enc_tp_blocks = 0;
    int32_t enc_d_model = 0;
    int32_t enc_d_input = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_kernel_size = 0;
    int32_t enc_sanm_shift = 0;
    std::string enc_attention_type;
    bool enc_normalize_before = true;

    int32_t adaptor_n_blocks = 0;
    int32_t adaptor_encoder_dim = 0;
    int32_t adaptor_llm_dim = 0;
    int32_t adaptor_pre_ffn_dim = 0;
    int32_t adaptor_block_ffn_dim = 0;
    int32_t adaptor_n_heads = 0;
    int32_t adaptor_d_head = 0;
    float adaptor_layer_norm_eps = 0.0f;
    std::string adaptor_activation;
    int32_t adaptor_downsample_rate = 0;
    bool adaptor_use_low_frame_rate = true;

    int32_t dec_n_layers = 0;
    int32_t dec_hidden_size = 0;
    int32_t dec_intermediate_size = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t dec_vocab_size = 0;
    int32_t dec_max_position_embeddings = 0;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    bool dec_tie_word_embeddings = true;
    std::string dec_activation;

    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string fbank_style;
    float dither = 0.0f;
    bool upscale_samples = true;
    bool snip_edges = true;
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
    bool apply_cmvn = false;

    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;  // the decoder's stop id
    int32_t n_tokenizer_pieces = 0;
};

// The thirteen tensors of one SAN-M block, in the block functions' order.
using EncBlock = sanm::SanmBlockView;

// An adaptor block: LayerNorm attention and FFN blocks with every bias.
using AdaptorBlock = attn_encoder::LayerView;

// No decoder tensor has a bias.
using DecBlock = audio_llm::DecoderLayer;

// Non-owning handles into the model's weight context.
struct FunAsrNanoWeights {
    EncBlock encoders0;
    std::vector<EncBlock> encoders;
    ggml_tensor* after_norm_w = nullptr;
    ggml_tensor* after_norm_b = nullptr;
    std::vector<EncBlock> tp_encoders;
    ggml_tensor* tp_norm_w = nullptr;
    ggml_tensor* tp_norm_b = nullptr;
    ggml_tensor* linear1_w = nullptr;
    ggml_tensor* linear1_b = nullptr;
    ggml_tensor* linear2_w = nullptr;
    ggml_tensor* linear2_b = nullptr;
    std::vector<AdaptorBlock> adaptor_blocks;
    ggml_tensor* token_embd = nullptr;  // also the output head
    std::vector<DecBlock> dec_blocks;
    ggml_tensor* output_norm = nullptr;
};

// Ids of the chat pieces; the prompt uses the first two, the others must exist.
using ChatTokens = audio_llm::ChatMlTokens;

struct FunAsrNanoModel : audio_llm::ModelBase {
    FunAsrNanoHParams hparams;
    FunAsrNanoWeights weights;
    std::unique_ptr<KaldiFbankFrontend> fbank;
    ChatTokens chat;
};

// enc_use_flash is not read: the encoder always uses fused attention.
struct FunAsrNanoSession : audio_llm::SessionBase {
    std::vector<float> features;     // T rows of enc_d_input
    std::vector<float> pe;           // T rows of enc_d_input
    std::vector<float> enc_out;      // T rows of enc_d_model
    std::vector<float> adaptor_out;  // T rows of adaptor_llm_dim
    audio_llm::StepTimes steps;      // of the last run's step loop
};

// ---- model file (model.cpp) ----

// 1 null context, a key reader's status, or 4 at the first failing check (logged); else 0.
transcribe_status read_funasr_nano_hparams(const gguf_context* gguf, FunAsrNanoHParams& hparams);
// 1 null context, 4 at the first missing or mismatched tensor (logged), else 0.
transcribe_status build_funasr_nano_weights(ggml_context* ctx, const FunAsrNanoHParams& hparams,
                                            FunAsrNanoWeights& weights);
// The thirteen tensors `prefix` + suffix of one SAN-M block of input width
// d_in; 0, or 4 at the first missing or mismatched tensor.
transcribe_status load_enc_block(ggml_context* ctx, const std::string& prefix, int64_t d_in, int64_t d_model,
                                 int64_t d_ff, int64_t kernel_size, EncBlock& block);
// 16 kHz, no timestamps, no translation; feature bits 0x8 and ITN.
void apply_family_invariants(transcribe_model& model);
// (max positions - 304) x (8 with the low frame rate, else 1) x hop x lfr_n
// x 1000 / sample_rate ms; 0 when not computable.
int64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams& hparams);
// The decoder's hyper-parameters and its description over the weights
// (the head tied to the embedding).
audio_llm::DecoderShape decoder_shape(const FunAsrNanoHParams& hparams);
audio_llm::Decoder decoder_of(const FunAsrNanoWeights& weights, const FunAsrNanoHParams& hparams);
// The SAN-M settings every encoder block runs with.
sanm::SanmBlockParams enc_block_params(const FunAsrNanoHParams& hparams);

// ---- graphs (graph.cpp) ----

// A named intermediate tensor dumped after a compute (one tensor may carry
// several names).
using Tap = audio_llm::Tap;

struct EncoderGraph {
    ggml_tensor* features = nullptr;  // "frontend.fbank.lfr.cmvn.out" F32 [d_input, T]
    ggml_tensor* pe = nullptr;        // "pe.in" F32 [d_input, T]
    ggml_tensor* output = nullptr;    // "enc.tp_norm.out" F32 [d_model, T]
    std::vector<Tap> taps;            // dump points in graph order
    ggml_cgraph* graph = nullptr;
};

// The SAN-M encoder over T feature rows; an empty record after a logged
// message for a null context or T < 1; a null graph when it cannot be made.
EncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& weights,
                                 const FunAsrNanoHParams& hparams, int T);

struct AdaptorGraph {
    ggml_tensor* input = nullptr;   // "adaptor.enc_in" F32 [encoder_dim, T]
    ggml_tensor* output = nullptr;  // "adaptor.out" F32 [llm_dim, T]
    std::vector<Tap> taps;
    ggml_cgraph* graph = nullptr;
};

// The adaptor over T encoder rows (no downsampling).
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& weights,
                                 const FunAsrNanoHParams& hparams, int T);
// One adaptor transformer block on x [llm_dim, T].
ggml_tensor* adaptor_block(ggml_context* ctx, ggml_tensor* x, const AdaptorBlock& block,
                           const FunAsrNanoHParams& hparams);

// "dec.input_ids", "dec.audio_in" F32 [hidden, T_audio] (null when T_audio
// is 0), "dec.positions", "dec.attn_mask"; logits "dec.logits_raw.prefill".
using PrefillGraph = audio_llm::PrefillGraph;

// The prefill's dump stages, messages and shape.
audio_llm::PrefillNames prefill_names();
audio_llm::PrefillTexts prefill_texts();
audio_llm::PrefillShape prefill_shape(int T_prompt, int T_audio, int prefix_len, int suffix_len, bool use_flash,
                                      bool last_only);

// The prompt of T_prompt ids whose T_audio positions after prefix_len take
// the audio rows, written to cache positions 0 .. T_prompt - 1; logits of
// the last position. last_only computes the last layer's FFN and the head
// for that position alone. A null graph after a logged message on a bad argument.
PrefillGraph build_prefill_graph(ggml_context* ctx, const FunAsrNanoWeights& weights,
                                 const FunAsrNanoHParams& hparams, const causal_lm::KvCache& cache, int T_prompt,
                                 int T_audio, int prefix_len, int suffix_len, bool use_flash, bool last_only);

// "step.input_id", "step.position", "step.kv_idx", "step.mask", "step.argmax"; "step.logits".
using StepGraph = audio_llm::StepGraph;

// One token attending cache positions 0 .. n_kv - 1 (the shared step graph).
StepGraph build_step_graph(ggml_context* ctx, const FunAsrNanoWeights& weights, const FunAsrNanoHParams& hparams,
                           const causal_lm::KvCache& cache, int n_kv, bool use_flash);

// The padded prefill of B prompts of at most T_prompt_max ids with at most
// T_audio_max audio rows each, over a batched cache of B sequences; the
// argmax of each row's last position. Flash attention only; an empty record
// after "funasr_nano prefill(batched): invalid arg".
audio_llm::BatchedPrefillIO build_prefill_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& weights,
                                                        const FunAsrNanoHParams& hparams,
                                                        const causal_lm::KvCache& cache, int T_prompt_max,
                                                        int T_audio_max, int n_batch, bool use_flash);
// One token for each of B rows attending n_kv cache positions; flash only.
audio_llm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& weights,
                                                     const FunAsrNanoHParams& hparams,
                                                     const causal_lm::KvCache& cache, int n_kv, int n_batch,
                                                     bool use_flash);

// ---- prompt and run (run.cpp) ----

// Audio positions of T feature rows: ceil(T / 8) (1 for T = 0) with the low
// frame rate, else T.
int32_t compute_fake_token_len(int32_t T, bool use_low_frame_rate);
// Appends the ids of `text`, "<|im_start|>" and "<|im_end|>" as their single
// ids and the rest through the tokenizer; 0 or the tokenizer's status.
transcribe_status encode_with_chat_specials(const Tokenizer& tokenizer, const ChatTokens& chat,
                                            const std::string& text, std::vector<int32_t>& ids);
// The ChatML prompt with N zero ids at *audio_offset; `language` may be null.
transcribe_status build_funasr_nano_prompt(const Tokenizer& tokenizer, const ChatTokens& chat, const char* language,
                                           bool itn, int32_t n_audio, std::vector<int32_t>& ids,
                                           int32_t* audio_offset);

// ---- registry slots ----

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params);
// One result per utterance, in input order (batched when the decoder may use
// flash attention, there are several and dumps are off; else one by one).
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n,
                            const transcribe_run_params* params);

}  // namespace transcribe::funasr_nano
