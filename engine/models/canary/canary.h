// The canary family: a FastConformer encoder (8x convolutional pre-encode,
// conformer blocks), an optional projection to the decoder width and a
// pre-LN transformer decoder with cross attention, decoded greedily on the
// device from a language and task prompt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/backend.h"
#include "core/blocks/attn_decoder.h"
#include "core/blocks/conformer.h"
#include "core/blocks/conformer_weights.h"
#include "core/frontends/mel.h"
#include "core/loader.h"
#include "core/model.h"
#include "core/tokenizer/tokenizer.h"

struct gguf_context;

namespace transcribe::canary {

// Sizes no real model reaches, on top of core/limits.h. The encoder graph
// of 16384 nodes holds this many blocks; the decoder graphs of 8192 nodes
// this many layers.
inline constexpr int32_t k_max_encoder_layers = 128;
inline constexpr int32_t k_max_decoder_layers = 128;
inline constexpr int32_t k_max_positions = 1 << 16;
// Generated tokens per run.
inline constexpr int32_t k_max_new_tokens = 512;

// Filled by read_canary_hparams in key order; derived fields last.
struct CanaryHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_subsampling_factor = 0;
    int32_t enc_subsampling_channels = 0;
    int32_t enc_pos_emb_max_len = 0;  // most encoder frames a run accepts, 0 no limit
    bool enc_use_bias = false;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_d_ff = 0;
    int32_t dec_max_position = 0;
    int32_t dec_vocab_size = 0;
    std::string dec_activation;
    bool dec_pre_ln = true;
    bool dec_learn_positional_encodings = false;
    bool dec_encoder_decoder_proj = false;
    std::string prompt_format;  // "canary" or "canary2"
    bool single_sp = false;

    int32_t startoftranscript_id = -1;
    int32_t endoftext_id = -1;
    int32_t pad_id = -1;
    int32_t startofcontext_id = -1;
    int32_t nospeech_id = -1;
    int32_t pnc_id = -1;
    int32_t nopnc_id = -1;
    int32_t itn_id = -1;
    int32_t noitn_id = -1;
    int32_t timestamp_id = -1;
    int32_t notimestamp_id = -1;
    int32_t diarize_id = -1;
    int32_t nodiarize_id = -1;
    int32_t spkchange_id = -1;
    int32_t audioseparator_id = -1;
    int32_t transcribe_id = -1;
    int32_t translate_id = -1;

    std::string fe_type;
    int32_t fe_num_mels = 0;
    int32_t fe_sample_rate = 0;
    int32_t fe_n_fft = 0;
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    float fe_dither = 0.0f;
    float fe_pre_emphasis = 0.0f;
    float fe_f_min = 0.0f;
    float fe_f_max = 0.0f;
    std::string fe_pad_mode = "reflect";

    // Keys of the cohere twin only (canary: no such keys, these defaults).
    int32_t dec_start_token_id = -1;  // read, not used by decoding
    bool head_log_softmax = true;     // scores of the non-argmax decoder graph
    bool head_tied_weights = false;   // read, no effect

    int32_t bos_id = -1;  // the tokenizer's, not used by decoding
    int32_t eos_id = -1;  // the end id decoding stops at
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_ids;  // parallel to lang_codes
    std::vector<std::string> translation_pairs;  // "src>tgt"
};

// The 41 tensor slots of one conformer block.
using CanaryBlock = conformer::EncBlockSlots;

// The 26 tensor slots of one decoder layer.
struct CanaryDecBlock {
    ggml_tensor* norm1_w = nullptr;
    ggml_tensor* norm1_b = nullptr;
    ggml_tensor* self_q_w = nullptr;
    ggml_tensor* self_q_b = nullptr;
    ggml_tensor* self_k_w = nullptr;
    ggml_tensor* self_k_b = nullptr;
    ggml_tensor* self_v_w = nullptr;
    ggml_tensor* self_v_b = nullptr;
    ggml_tensor* self_o_w = nullptr;
    ggml_tensor* self_o_b = nullptr;
    ggml_tensor* norm2_w = nullptr;
    ggml_tensor* norm2_b = nullptr;
    ggml_tensor* cross_q_w = nullptr;
    ggml_tensor* cross_q_b = nullptr;
    ggml_tensor* cross_k_w = nullptr;
    ggml_tensor* cross_k_b = nullptr;
    ggml_tensor* cross_v_w = nullptr;
    ggml_tensor* cross_v_b = nullptr;
    ggml_tensor* cross_o_w = nullptr;
    ggml_tensor* cross_o_b = nullptr;
    ggml_tensor* norm3_w = nullptr;
    ggml_tensor* norm3_b = nullptr;
    ggml_tensor* ffn_up_w = nullptr;
    ggml_tensor* ffn_up_b = nullptr;
    ggml_tensor* ffn_down_w = nullptr;
    ggml_tensor* ffn_down_b = nullptr;

    attn_decoder::LayerView view() const;
};

struct CanaryWeights {
    conformer::PreEncodeView pre_encode;  // conv 0, 2, 3, 5, 6 and out, weight and bias each
    std::vector<CanaryBlock> blocks;
    ggml_tensor* proj_w = nullptr;  // encoder_decoder_proj only
    ggml_tensor* proj_b = nullptr;
    ggml_tensor* embed_token = nullptr;
    ggml_tensor* embed_pos_enc = nullptr;
    ggml_tensor* embed_norm_w = nullptr;
    ggml_tensor* embed_norm_b = nullptr;
    std::vector<CanaryDecBlock> dec_blocks;
    ggml_tensor* dec_norm_w = nullptr;
    ggml_tensor* dec_norm_b = nullptr;
    ggml_tensor* head_w = nullptr;  // null: tied to embed_token
    ggml_tensor* head_b = nullptr;
};

using CanaryKvCache = attn_decoder::KvCache;

struct CanaryModel;
struct Twin;

struct CanaryModel : transcribe_model {
    CanaryModel() = default;
    ~CanaryModel() override;
    CanaryModel(const CanaryModel&) = delete;
    CanaryModel& operator=(const CanaryModel&) = delete;
    const Tokenizer* tokenizer() const override { return &text_tokenizer; }

    const Twin* twin = nullptr;  // the family this model is of
    Tokenizer text_tokenizer;
    CanaryHParams hparams;
    CanaryWeights weights;
    ggml_context* weights_ctx = nullptr;  // descriptors of the file's tensors
    BackendPlan plan;
    ggml_backend_buffer_t weights_buffer = nullptr;
    ggml_context* bn_ctx = nullptr;  // the fused batch-norm pairs, on the plan's last back end
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context* pw_f32_ctx = nullptr;  // pointwise weights promoted to F32
    ggml_backend_buffer_t pw_f32_buffer = nullptr;
    std::unique_ptr<MelFrontend> mel;
    // The decoder block's views of `weights`, made at load.
    std::vector<attn_decoder::LayerView> dec_views;
    attn_decoder::DecoderView dec_view;
    attn_decoder::DecoderParams dec_params;
};

struct CanarySession : transcribe_session {
    CanarySession() = default;
    ~CanarySession() override;
    CanarySession(const CanarySession&) = delete;
    CanarySession& operator=(const CanarySession&) = delete;

    int32_t n_ctx = 0;  // requested self-cache positions, 0 the model's
    ggml_context* compute_ctx = nullptr;  // the current graph's descriptors
    ggml_backend_sched_t sched = nullptr;  // made on first use, kept
    SessionCpu cpu;  // outlives sched: the destructor frees sched first
    ggml_tensor* enc_out_tensor = nullptr;
    CanaryKvCache kv;
    std::vector<float> features;
    std::vector<float> pos_emb_host;
    std::vector<float> inv_freq;
    std::vector<float> enc_out_host;  // Dd x T_enc
    bool flash_encoder = true;
    bool flash_decoder = true;
};

struct CanaryEncoderGraph {
    ggml_tensor* mel_in = nullptr;   // "mel.in" F32 [n_mel_frames, 128]
    ggml_tensor* pos_emb = nullptr;  // "pos_emb.in" F32 [De, 2T - 1], null without blocks
    ggml_tensor* output = nullptr;   // the twin's output name, F32 [Dd, T]
    ggml_tensor* pre_encode_out = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* mid_block_out = nullptr;
    ggml_tensor* last_block_out = nullptr;
    ggml_tensor* native_out = nullptr;  // the last block's output under the twin's native name
    int32_t mid_block_index = -1;
    int32_t last_block_index = -1;
    ggml_cgraph* graph = nullptr;
};

inline constexpr int k_encoder_graph_nodes = 16384;

// ---- twins ----
// A family that shares this code (cohere) differs from canary only in what
// a Twin record holds: its names, load steps, encoder taps, prompt, message
// texts and decode rules. Every model points at its family's record.

// A tensor tap's file name and dump label.
struct TapName {
    const char* name;
    const char* label;
};

// The run's message texts that differ between twins; each follows
// "<family> run: " (or "<family> run_batch: ").
struct RunTexts {
    const char* no_frontend;        // "model has no MelFrontend"
    const char* encoder_ctx;        // the encoder's compute context
    const char* encoder_compute;    // followed by " (%d)"
    bool kv_sizes;                  // the cache messages carry the sizes
    const char* cross_ctx;
    const char* cross_alloc;
    const char* prompt_ctx;
    const char* prompt_alloc;
    const char* step_ctx;
    const char* batch_encode_ctx;   // after "<family> encode_one_to_host: "
    const char* batch_cross_ctx;
    const char* batch_cross_alloc;
};

// Decoder weight names. head_w null: the head is tied to the token
// embedding.
struct WeightNames {
    const char* enc_layers_key;  // the key that counts encoder blocks
    const char* dec_layers_key;
    const char* proj;           // "<proj>.weight" / ".bias"
    const char* dec_layer;      // layer prefix, the index follows
    const char* norms[3];       // before self attention, cross attention, feed-forward
    const char* attn_out;       // the output projection's name in both attentions
    const char* ffn_up;
    const char* ffn_down;
    const char* final_norm;
    const char* head_w;
    const char* head_b;
};

struct Twin {
    const Arch* arch;
    const char* family;  // message prefix and tensor-lookup family
    const char* default_variant;
    attn_decoder::CacheLabel cache_label;
    const WeightNames* names;
    // Load, in this order around the shared steps.
    transcribe_status (*read_hparams)(const gguf_context* gguf, CanaryHParams& hparams);
    void (*apply_invariants)(transcribe_model& model);
    // After the key reads: the audio limit, the vocabulary and the end id.
    transcribe_status (*finish_keys)(CanaryModel& model);
    transcribe_status (*build_weights)(ggml_context* ctx, const CanaryHParams& hparams, CanaryWeights& weights);
    // After the batch-norm folding; null for none. Never fails the load.
    void (*after_batch_norm)(CanaryModel& model);
    // Encoder graph.
    bool dw_direct_on_gpu_names;  // direct depthwise convolutions (pre-encode too) only on Vulkan / CUDA
    int32_t mid_tap_offset;       // the middle tap is block n_layers / 2 + this
    bool indexed_block_labels;    // "encoder.block%d.out", else "encoder.block_mid.out" / "_last"
    TapName native;               // the last block's output
    TapName output;               // the encoder output (after the projection)
    // Decoder.
    attn_decoder::Taps taps;
    void (*dump_decoder)(const attn_decoder::DecoderGraph& graph, int32_t n_layers);
    // Run: the prompt (0, 1, or 10 for a language), logged when `log`.
    transcribe_status (*make_prompt)(const CanaryModel& model, const transcribe_run_params* params, bool log,
                                     std::vector<int32_t>& prompt);
    bool drop_control_tokens;  // control pieces left out of the text unless keep_specials
    bool truncate_at_limit;    // reaching the context or window end truncates at once
    bool step_failure_fails;   // a failed window step returns 4, else decoding stops quietly
    void (*warn_truncated)(const char* family, int generated, int n_ctx);
    const RunTexts* texts;
};

extern const Twin canary_twin;

// The encoder graph (graph.cpp) of a twin's model. `kv_type` a ggml type or
// conformer::kFlashKvAuto. An empty record (no graph) after an error log.
CanaryEncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryWeights& weights, const CanaryHParams& hparams,
                                       int n_mel_frames, int32_t kv_type, bool flash, const char* backend_name,
                                       const Twin& twin = canary_twin);

// One u32 key into an hparams field; max 0 reads the value as it is (it
// sizes nothing), else the value must not exceed it.
using U32Key = U32Row<CanaryHParams>;

struct BoolKey {
    const char* key;
    bool CanaryHParams::*field;
    bool default_value;
};

// Shared steps a twin's own key and tensor readers use. `prefix` is the
// family's key prefix ("stt.canary.encoder.").
transcribe_status read_u32_keys(const gguf_context* gguf, const U32Key* keys, size_t n, const char* family,
                                CanaryHParams& hparams);
transcribe_status read_bool_keys(const gguf_context* gguf, const BoolKey* keys, size_t n, const char* family,
                                 CanaryHParams& hparams);
transcribe_status read_encoder_keys(const gguf_context* gguf, const char* prefix, const char* family,
                                    bool use_bias_default, CanaryHParams& hparams);
transcribe_status read_frontend_keys(const gguf_context* gguf, const char* family, CanaryHParams& hparams);
// Checks 1 and 2 of the encoder keys and the activation check.
transcribe_status check_encoder_hparams(const CanaryHParams& hparams, const char* family);
transcribe_status check_activation(const CanaryHParams& hparams, const char* family);
// The front end's geometry and values (hop, window, dither, pre-emphasis,
// band): 4 with the shared checks' message, prefixed with `family`.
transcribe_status check_frontend_values(const CanaryHParams& hparams, const char* family);
// The pre-encode, the encoder blocks, the projection (when
// dec_encoder_decoder_proj) and the decoder after the token embedding,
// which the caller binds first into weights.embed_token.
transcribe_status bind_encoder(ggml_context* ctx, const CanaryHParams& hparams, const Twin& twin, CanaryWeights& weights);
transcribe_status bind_decoder(ggml_context* ctx, const CanaryHParams& hparams, const Twin& twin, int64_t vocab,
                               CanaryWeights& weights);

// The types a weight matrix may have (F32, F16, BF16 and the quantised ones).
bool is_matrix_type(ggml_type type);

// The twin's load, session and run, shared by every twin's Arch slots.
transcribe_status load_twin(const Twin& twin, Loader& loader, const transcribe_model_load_params* params,
                            transcribe_model** out);
transcribe_status init_twin_session(const Twin& twin, transcribe_model* model, const transcribe_session_params* params,
                                    transcribe_session** out);
transcribe_status run_twin(transcribe_session* session, const float* pcm, int n_samples,
                           const transcribe_run_params* params);
transcribe_status run_batch_twin(transcribe_session* session, const float* const* pcm, const int* n_samples,
                                 int n_items, const transcribe_run_params* params);

// The canary twin's parts that live in run.cpp.
transcribe_status make_canary_prompt(const CanaryModel& model, const transcribe_run_params* params, bool log,
                                     std::vector<int32_t>& prompt);
void dump_sub_layer_taps(const attn_decoder::DecoderGraph& graph, int32_t n_layers);
void warn_canary_truncated(const char* family, int generated, int n_ctx);

// Reads and checks the family's keys in their order: 1 null context, 4 at
// the first missing, mistyped or inconsistent key (logged).
transcribe_status read_canary_hparams(const gguf_context* gguf, CanaryHParams& hparams);
// Binds every tensor by name, type and shape: 1 null context, 4 at the
// first failed lookup (logged).
transcribe_status build_canary_weights(ggml_context* ctx, const CanaryHParams& hparams, CanaryWeights& weights);

// Capabilities every canary model has: 16 kHz, translation, no timestamps,
// punctuation control.
void apply_family_invariants(transcribe_model& model);
// Batch norm folded into bn_scale / bn_shift per block: 0, or 8.
transcribe_status fuse_batch_norm(CanaryModel& model);
// F16 pointwise-convolution weights replaced by F32 copies on a CPU plan.
transcribe_status promote_conv_pw_to_f32_on_cpu(CanaryModel& model);

// Longest audio in milliseconds (0: no limit or not computable).
uint64_t canary_max_audio_ms(const CanaryHParams& hparams);
// Encoder frames of n mel frames after subsampling by s (0 for n or s < 1).
int canary_predict_t_enc(int n, int s);
// Self-cache positions of a session: its request when positive and below
// the model's limit (max_position, 1024 when not positive), else the limit.
int32_t canary_kv_n_ctx(const CanaryHParams& hparams, int32_t session_n_ctx);
// Cache element type of a session precision: F32 for 1, else F16.
ggml_type canary_kv_type(int32_t precision);

// The single-sequence and batched caches of the shared decoder block, with
// the family's messages.
bool kv_cache_init(CanaryKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                   int32_t n_layers, ggml_type type);
bool kv_cache_init_batched(CanaryKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc,
                           int32_t d_model, int32_t n_layers, int32_t n_batch, ggml_type type);

// The relative positional table of T encoder frames: 2T - 1 rows of De
// values, row r for position T - 1 - r, (sin, cos) pairs; inv_freq keeps the
// De / 2 inverse frequencies.
void fill_pos_emb(int32_t T, int32_t d_model, std::vector<float>& out, std::vector<float>& inv_freq);

// Language and prompt helpers (run.cpp).
int32_t find_language_id(const CanaryHParams& hparams, const char* code);
bool translation_pair_allowed(const CanaryHParams& hparams, const char* src, const char* tgt);
std::vector<int32_t> build_prompt_canary(const CanaryHParams& hparams, int32_t src, int32_t tgt, const char* task,
                                         bool pnc);
std::vector<int32_t> build_prompt_canary2(const CanaryModel& model, const CanaryHParams& hparams, int32_t src,
                                          int32_t tgt, bool pnc);

// Registry slots.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n_items,
                            const transcribe_run_params* params);

}  // namespace transcribe::canary
