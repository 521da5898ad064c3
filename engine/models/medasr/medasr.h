// The medasr family: a conformer CTC encoder (dense, two unpadded stride-2
// convolutions, dense; blocks with weighted residuals, rotary attention and a
// batch-normalised convolution module) over the core log-mel front end, one
// ggml graph up to the CTC logits, decoded greedily on the host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/backend.h"
#include "core/frontends/mel.h"
#include "core/model.h"
#include "core/tokenizer/tokenizer.h"

struct gguf_context;

namespace transcribe::medasr {

inline constexpr const char* k_default_variant = "medasr";
// Conformer blocks whose nodes fit the encoder graph (8192), masked batches included.
inline constexpr int32_t k_max_encoder_blocks = 64;
// One encoder frame in token times, whatever the front-end keys say.
inline constexpr int64_t k_token_frame_ms = 40;
// Epsilon of the folded batch norm (not the layer-norm epsilon).
inline constexpr float k_batch_norm_eps = 1e-5f;

struct MedAsrHParams {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;  // kept
    int32_t head_dim = 0;    // kept; the graph uses hidden / n_heads
    int32_t intermediate = 0;
    std::string hidden_act;  // kept; the feed-forwards use SiLU
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 0.0f;
    float conv_residual_w1 = 0.0f;
    float ff_residual_w0 = 0.0f;
    float ff_residual_w1 = 0.0f;
    float layer_norm_eps = 1e-6f;
    int32_t max_pos_emb = 0;  // rotary range, encoder frames
    float batch_norm_momentum = 0.01f;  // kept
    float rope_theta = 10000.0f;
    std::string rope_type;
    int32_t num_mel_bins = 0;
    int32_t sub_kernel = 0;
    int32_t sub_stride = 0;
    int32_t sub_channels = 0;
    int32_t sub_n_layers = 0;
    int32_t vocab_size = 0;
    int32_t blank_id = 0;
    std::string frontend_type;  // kept
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;     // kept
    std::string normalize;  // kept
    std::string pad_mode;   // kept
    std::string mel_norm;   // kept
    float log_clamp_min = 1e-5f;
    float mel_lower_hz = 125.0f;
    float mel_upper_hz = 7500.0f;
};

// One block's tensors, in file order; no block tensor has a bias.
struct MedAsrBlock {
    ggml_tensor* norm_ff1 = nullptr;
    ggml_tensor* ff1_up = nullptr;    // [hidden, intermediate]
    ggml_tensor* ff1_down = nullptr;  // [intermediate, hidden]
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* attn_q = nullptr;  // [hidden, hidden]
    ggml_tensor* attn_k = nullptr;
    ggml_tensor* attn_v = nullptr;
    ggml_tensor* attn_o = nullptr;
    ggml_tensor* norm_conv = nullptr;
    ggml_tensor* conv_pointwise1 = nullptr;  // [1, hidden, 2 hidden]
    ggml_tensor* conv_depthwise = nullptr;   // [conv_kernel, 1, hidden]
    ggml_tensor* conv_pointwise2 = nullptr;  // [1, hidden, hidden]
    ggml_tensor* norm_ff2 = nullptr;
    ggml_tensor* ff2_up = nullptr;
    ggml_tensor* ff2_down = nullptr;
    ggml_tensor* norm_post = nullptr;
};

// The stored batch norm of one block's convolution module, read once at
// load and folded into a scale and a shift.
struct RawBnTensors {
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;
    ggml_tensor* running_mean = nullptr;
    ggml_tensor* running_var = nullptr;
};

struct MedAsrWeights {
    ggml_tensor* mel_filterbank = nullptr;  // [num_mels, n_fft/2 + 1]
    ggml_tensor* window = nullptr;          // [win_length]
    ggml_tensor* dense_0_w = nullptr;       // [num_mel_bins, hidden]
    ggml_tensor* dense_0_b = nullptr;
    ggml_tensor* conv_0_w = nullptr;  // [sub_kernel, hidden, hidden]
    ggml_tensor* conv_0_b = nullptr;
    ggml_tensor* conv_1_w = nullptr;  // [sub_kernel, hidden, sub_channels]
    ggml_tensor* conv_1_b = nullptr;
    ggml_tensor* dense_1_w = nullptr;  // [sub_channels, hidden]
    ggml_tensor* dense_1_b = nullptr;
    std::vector<MedAsrBlock> blocks;
    ggml_tensor* out_norm = nullptr;
    ggml_tensor* ctc_w = nullptr;  // [1, hidden, vocab_size]
    ggml_tensor* ctc_b = nullptr;
    // Folded batch norm, one vector of hidden floats per block.
    std::vector<std::vector<float>> bn_scale;
    std::vector<std::vector<float>> bn_shift;
};

struct MedAsrModel : transcribe_model {
    ~MedAsrModel() override;
    const Tokenizer* tokenizer() const override { return &text_tokenizer; }

    Tokenizer text_tokenizer;
    MedAsrHParams hparams;
    MedAsrWeights weights;
    ggml_context* ctx_w = nullptr;
    BackendPlan plan;
    ggml_backend_buffer_t buf_w = nullptr;
    std::unique_ptr<MelFrontend> mel;  // present once load has finished
};

struct MedAsrSession : transcribe_session {
    ~MedAsrSession() override;

    ggml_context* ctx_compute = nullptr;
    ggml_backend_sched_t sched = nullptr;  // made on first use
    SessionCpu cpu;                        // outlives sched: the destructor frees sched first
    ggml_tensor* last_output = nullptr;
    std::vector<float> mel;      // frame-major: num_mels floats per frame
    std::vector<float> enc_out;  // the output norm for the dump
    std::vector<float> logits;   // frame-major: vocab_size floats per encoder frame
};

// What build_encoder_graph made; pieces that could not be made are null.
struct EncoderBuild {
    ggml_tensor* mel_in = nullptr;     // "mel.in" [num_mels, n, 1, B]
    ggml_tensor* positions = nullptr;  // "enc.positions" I32 [T]
    std::vector<ggml_tensor*> bn_scale;  // per block [hidden]
    std::vector<ggml_tensor*> bn_shift;
    ggml_tensor* attn_pad_mask = nullptr;  // [T, 1, 1, B]
    ggml_tensor* conv_pad_mask = nullptr;  // [T, 1, B, 1]
    ggml_tensor* output = nullptr;         // the raw logits
    ggml_cgraph* graph = nullptr;
    ggml_tensor* subsampling_out = nullptr;  // [hidden, T, B]
    ggml_tensor* sub_dense_0 = nullptr;
    ggml_tensor* sub_conv_0 = nullptr;
    ggml_tensor* sub_conv_1 = nullptr;
    ggml_tensor* block0_post_ff1 = nullptr;
    ggml_tensor* block0_post_attn = nullptr;
    ggml_tensor* block0_post_conv = nullptr;
    ggml_tensor* block0_post_ff2 = nullptr;
    std::vector<ggml_tensor*> block_outputs;
    ggml_tensor* out_norm = nullptr;         // [hidden, T, B]
    ggml_tensor* ctc_logits_raw = nullptr;   // [vocab_size, T, B]
    ggml_tensor* ctc_logits = nullptr;       // [T, vocab_size, B]
};

// The encoder and its CTC head over n mel frames of `batch` sequences;
// `masks` asks for the padding masks (batch above 1). The frame count must
// leave at least one encoder frame (encoder_frames).
EncoderBuild build_encoder_graph(ggml_context* ctx, const MedAsrWeights& weights, const MedAsrHParams& hparams,
                                 int n_mel_frames, const char* backend_name, int batch, bool masks);

// Registry slots.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n_items,
                            const transcribe_run_params* params);

void apply_family_invariants(transcribe_model& model);

// Reads and checks the family's keys: 1 null handle, 4 on a missing,
// mistyped, out-of-range or unsupported key (logged), else 0.
transcribe_status read_medasr_hparams(const gguf_context* gguf, MedAsrHParams& hparams);

// Binds every tensor with its types and shape and fills `raw_bn` with one
// record per block: 1 null context, 4 at the first missing or mismatched tensor.
transcribe_status build_medasr_weights(ggml_context* ctx_w, const MedAsrHParams& hparams, MedAsrWeights& weights,
                                       std::vector<RawBnTensors>& raw_bn);

// Folds the loaded raw batch norms into weights.bn_scale / bn_shift
// (scale = gamma / sqrt(var + 1e-5), shift = beta - mean * scale) and empties
// `raw_bn`: 1 for no blocks or no width, 4 for a table that does not fit.
// The table belongs to one load, so loads on several threads stay apart.
transcribe_status fuse_batch_norm(const gguf_context* gguf, const ggml_context* ctx_w, const MedAsrHParams& hparams,
                                  MedAsrWeights& weights, std::vector<RawBnTensors>& raw_bn);

// Encoder frames of n mel frames: two unpadded convolutions, 0 when too short.
int encoder_frames(const MedAsrHParams& hparams, int n_mel_frames);
int64_t medasr_ms_per_encoder_frame(const MedAsrHParams& hparams);
int64_t medasr_max_audio_ms(const MedAsrHParams& hparams);

// Greedy CTC over T frame-major rows of n_classes logits: the lowest index
// wins ties, blank ends a repeat, ids 1-3 are never emitted.
void decode_ctc_greedy(const float* logits, int n_classes, int n_frames, int blank_id, std::vector<int32_t>& ids,
                       std::vector<int32_t>& frames);

}  // namespace transcribe::medasr
