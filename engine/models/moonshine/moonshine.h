// The moonshine family: an offline recogniser for short utterances. Raw
// 16 kHz PCM through a three-convolution stem with one-group GroupNorm, a
// rotary-position transformer encoder, and the cross-attention decoder of
// the streaming sibling (partial rotary positions, packed SwiGLU) whose head
// is the token embedding, decoded greedily.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/backend.h"
#include "core/blocks/attn_decoder.h"
#include "core/model.h"
#include "core/tokenizer/tokenizer.h"
#include "models/moonshine_streaming/moonshine_streaming.h"

struct gguf_context;

namespace transcribe::moonshine {

inline constexpr const char* k_default_variant = "moonshine";
inline constexpr int32_t k_max_layers = 64;
inline constexpr int32_t k_max_positions = 1 << 16;

struct MoonshineHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;  // kept
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;  // kept
    int32_t dec_ffn_dim = 0;
    int32_t max_position_embeddings = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    int32_t bos_token_id = -1;  // kept
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;  // kept
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.9f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::vector<int32_t> conv_channels;
    std::vector<int32_t> conv_kernel_sizes;
    std::vector<int32_t> conv_strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string fe_type;
    int32_t fe_sample_rate = 0;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
};

// The encoder and decoder blocks are the streaming sibling's.
using MoonshineEncBlock = moonshine_streaming::MoonshineStreamingEncBlock;
using MoonshineDecBlock = moonshine_streaming::MoonshineStreamingDecBlock;

struct MoonshineWeights {
    ggml_tensor* conv0_w = nullptr;  // [k0, 1, c0], no bias
    ggml_tensor* conv1_w = nullptr;  // [k1, c0, c1]
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;  // [k2, c1, c2]
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv_norm_w = nullptr;  // GroupNorm scale and shift [d]
    ggml_tensor* conv_norm_b = nullptr;
    ggml_tensor* enc_final_norm = nullptr;
    std::vector<MoonshineEncBlock> enc_blocks;
    ggml_tensor* token_embd = nullptr;  // [d, V], also the head
    ggml_tensor* dec_final_norm = nullptr;
    std::vector<MoonshineDecBlock> dec_blocks;
    std::vector<attn_decoder::LayerView> dec_views;  // filled with dec_blocks
};

struct MoonshineModel : transcribe_model {
    ~MoonshineModel() override;
    const Tokenizer* tokenizer() const override { return &text_tokenizer; }

    Tokenizer text_tokenizer;
    MoonshineHParams hparams;
    MoonshineWeights weights;
    ggml_context* ctx_w = nullptr;
    BackendPlan plan;
    ggml_backend_buffer_t buf_w = nullptr;
};

// The sibling's cache record; its messages say "moonshine kv_cache".
using MoonshineKvCache = moonshine_streaming::MoonshineStreamingKvCache;

bool kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                   int32_t n_layers, ggml_type type);
// n_seq sequences in one cache (n_seq <= 1: kv_cache_init); the buffer cleared.
bool kv_cache_init_batched(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                           int32_t d_model, int32_t n_layers, int32_t n_seq, ggml_type type);

// The graph state (compute context, scheduler, CPU back end, cache, flash
// flags) is the sibling's; messages begin with "moonshine".
struct MoonshineSession : moonshine_streaming::GraphSession {
    MoonshineSession() { family = "moonshine"; }

    std::vector<float> enc_out;  // last encoder output, d floats per frame
};

// ---- graphs ----

struct EncoderBuild {
    ggml_tensor* audio_in = nullptr;  // "enc.audio.in" F32 [n_samples]
    ggml_tensor* pos_ids = nullptr;   // "enc.pos_ids" I32 [T_enc]
    ggml_tensor* output = nullptr;    // "enc.final" [d, T_enc]
    ggml_tensor* conv1 = nullptr;     // "enc.conv1.out"
    ggml_tensor* groupnorm = nullptr;
    ggml_tensor* conv2 = nullptr;
    ggml_tensor* conv3 = nullptr;
    std::vector<ggml_tensor*> block_out;
    ggml_cgraph* graph = nullptr;
    int32_t T_enc = 0;
};

// The stem's lengths: T1, T2 and T_enc; all 0 when the input is too short
// (or a list has fewer than 3 entries).
struct StemLengths {
    int64_t T1 = 0, T2 = 0, T_enc = 0;
};
StemLengths stem_lengths(const MoonshineHParams& hparams, int64_t n_samples);

// Rotated dimensions of a head of width hd: partial_rotary_factor x hd,
// floored, then rounded down to even.
int32_t rotary_dims(const MoonshineHParams& hparams, int32_t hd);
// The smallest power of two at least 64 and at least n.
int32_t pow2_window(int32_t n);

EncoderBuild build_encoder_graph(ggml_context* ctx, const MoonshineWeights& weights, const MoonshineHParams& hparams,
                                 int32_t n_samples, bool flash);
attn_decoder::DecoderGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& weights,
                                                const MoonshineHParams& hparams, const MoonshineKvCache& cache,
                                                int32_t T_enc);
attn_decoder::DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const MoonshineWeights& weights,
                                                  const MoonshineHParams& hparams, const MoonshineKvCache& cache,
                                                  int32_t n_tokens, int32_t n_past, int32_t T_enc, bool argmax,
                                                  bool flash);
attn_decoder::StepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& weights,
                                         const MoonshineHParams& hparams, const MoonshineKvCache& cache,
                                         int32_t max_n_kv, int32_t T_enc, bool flash);
attn_decoder::DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& weights,
                                                        const MoonshineHParams& hparams,
                                                        const MoonshineKvCache& cache, int32_t T_max, int32_t n_seq);
attn_decoder::BatchStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& weights,
                                                      const MoonshineHParams& hparams, const MoonshineKvCache& cache,
                                                      int32_t window, int32_t T_max, int32_t n_seq, bool flash);

// ---- load and run ----

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n_items,
                            const transcribe_run_params* params);

void apply_family_invariants(transcribe_model& model);
// 1 null context, 4 on a missing, mistyped or invalid key (logged), else 0.
transcribe_status read_moonshine_hparams(const gguf_context* gguf, MoonshineHParams& hparams);
// 1 null context, 4 at the first missing or mismatched tensor, else 0.
transcribe_status build_moonshine_weights(ggml_context* ctx_w, const MoonshineHParams& hparams,
                                          MoonshineWeights& weights);
using moonshine_streaming::ensure_compute_ctx;

}  // namespace transcribe::moonshine
