// The gigaam family: a rotary conformer encoder over the family's own
// log-mel front end, with a CTC head or an RNN-T head (one LSTM layer and a
// ReLU joint), decoded greedily on the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/backend.h"
#include "core/blocks/conformer.h"
#include "core/model.h"
#include "core/tokenizer/tokenizer.h"

struct gguf_context;

namespace transcribe::gigaam {

inline constexpr const char* k_default_variant = "gigaam-v3-e2e-rnnt";
// Conformer blocks whose nodes and leaves fit the encoder graph and its
// scheduler (8192 each), masked batches included.
inline constexpr int32_t k_max_encoder_blocks = 48;
// Symbols the RNN-T decoder may emit at one encoder frame.
inline constexpr int k_max_symbols_per_frame = 10;
// One encoder frame, whatever the hop and subsampling keys say.
inline constexpr int64_t k_frame_ms = 40;

struct GigaamHParams {
    bool is_ctc = false;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;  // kept; the graph always subsamples by 4
    int32_t subs_kernel_size = 0;
    int32_t pos_emb_max_len = 0;  // kept
    int32_t feat_in = 0;
    std::string self_attention_model;
    std::string conv_norm_type;

    // RNN-T head.
    int32_t pred_hidden = 0;
    int32_t pred_n_layers = 0;
    int32_t pred_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_num_classes = 0;  // blank is the last class
    std::string joint_activation;

    // CTC head.
    int32_t head_feat_in = 0;
    int32_t head_num_classes = 0;  // blank is the last class

    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    bool center = false;
    std::string mel_norm;
    float log_clamp_min = 1e-9f;  // kept; the front end clamps to fixed bounds
    float log_clamp_max = 1e9f;
};

// The 34 tensors of one conformer block, in file order.
struct GigaamBlock {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* norm_ff1_b = nullptr;
    ggml_tensor* ff1_linear1_w = nullptr;
    ggml_tensor* ff1_linear1_b = nullptr;
    ggml_tensor* ff1_linear2_w = nullptr;
    ggml_tensor* ff1_linear2_b = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* norm_conv_b = nullptr;
    ggml_tensor* conv_pw1_w = nullptr;
    ggml_tensor* conv_pw1_b = nullptr;
    ggml_tensor* conv_dw_w = nullptr;
    ggml_tensor* conv_dw_b = nullptr;
    ggml_tensor* conv_ln_w = nullptr;
    ggml_tensor* conv_ln_b = nullptr;
    ggml_tensor* conv_pw2_w = nullptr;
    ggml_tensor* conv_pw2_b = nullptr;
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* norm_ff2_b = nullptr;
    ggml_tensor* ff2_linear1_w = nullptr;
    ggml_tensor* ff2_linear1_b = nullptr;
    ggml_tensor* ff2_linear2_w = nullptr;
    ggml_tensor* ff2_linear2_b = nullptr;
    ggml_tensor* norm_out_w = nullptr;
    ggml_tensor* norm_out_b = nullptr;

    // The convolution module's entries of the shared block view.
    conformer::BlockView conv_view() const;
};

struct GigaamPredictor {
    struct LstmLayer {
        ggml_tensor* wx = nullptr;    // [H, 4H], gates i, f, z, o
        ggml_tensor* wh = nullptr;    // [H, 4H]
        ggml_tensor* bias = nullptr;  // [4H], combined
    };
};

struct GigaamWeights {
    ggml_tensor* mel_filterbank = nullptr;  // [n_fft/2 + 1, num_mels]
    ggml_tensor* window = nullptr;          // [win_length]
    ggml_tensor* conv0_w = nullptr;         // [K, feat_in, d_model]
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv2_w = nullptr;  // [K, d_model, d_model]
    ggml_tensor* conv2_b = nullptr;
    std::vector<GigaamBlock> blocks;
    ggml_tensor* ctc_w = nullptr;  // [1, d_model, classes]
    ggml_tensor* ctc_b = nullptr;
    ggml_tensor* pred_embed = nullptr;  // [H, pred_vocab]
    std::vector<GigaamPredictor::LstmLayer> lstm;
    ggml_tensor* joint_enc_w = nullptr;  // [d_model, J]
    ggml_tensor* joint_enc_b = nullptr;
    ggml_tensor* joint_pred_w = nullptr;  // [H, J]
    ggml_tensor* joint_pred_b = nullptr;
    ggml_tensor* joint_out_w = nullptr;  // [J, classes]
    ggml_tensor* joint_out_b = nullptr;
};

// Host copies of the head. A weight stored as {in, out} is a row-major
// out x in matrix: row r holds the in values of output r.
struct HostDecoderWeights {
    struct Lstm {
        std::vector<float> wx;
        std::vector<float> wh;
        std::vector<float> bias;
    };
    std::vector<float> pred_embed;  // pred_vocab x H
    std::vector<Lstm> lstm;
    std::vector<float> joint_enc_w;  // J x d_model
    std::vector<float> joint_enc_b;
    std::vector<float> joint_pred_w;  // J x H
    std::vector<float> joint_pred_b;
    std::vector<float> joint_out_w;  // classes x J
    std::vector<float> joint_out_b;
    std::vector<float> ctc_w;  // classes x d_model
    std::vector<float> ctc_b;
};

// Log-mel features from the model's own window and filter bank: frames
// without padding, a power spectrum by `mixed_radix_fft`, ln of the band
// energies clamped to [1e-9, 1e9]. Read-only after init; compute may run on
// several threads at once.
class GigaamMelFrontend {
public:
    void init(const GigaamHParams& hparams, const GigaamWeights& weights);
    // Mel-major features (band j, frame i at j * n_frames + i) into `out`:
    // 0, or 1 for a null pointer or fewer samples than win_length.
    transcribe_status compute(const float* pcm, int n_samples, std::vector<float>& out, int& n_frames) const;

    int32_t n_bins = 0;
    int32_t n_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::vector<float> window;      // win_length values
    std::vector<float> filterbank;  // n_mels rows of n_bins weights
};

// Forward DFT of the n real values of `x` as n interleaved re/im pairs at the
// start of `out`, for n a power of two times an odd number. Both buffers are
// scratch too: `x` holds 2n floats, `out` 8n.
void mixed_radix_fft(float* x, int n, float* out);

struct GigaamModel : transcribe_model {
    ~GigaamModel() override;
    const Tokenizer* tokenizer() const override { return &text_tokenizer; }

    Tokenizer text_tokenizer;
    GigaamHParams hparams;
    BackendPlan plan;
    ggml_context* ctx_w = nullptr;
    ggml_backend_buffer_t buf_w = nullptr;
    GigaamWeights weights;
    HostDecoderWeights host;
    GigaamMelFrontend mel;
};

struct GigaamSession : transcribe_session {
    ~GigaamSession() override;

    ggml_context* ctx_compute = nullptr;
    ggml_backend_sched_t sched = nullptr;
    SessionCpu cpu;  // outlives sched: the destructor frees sched first
    ggml_tensor* last_enc_out = nullptr;
    std::vector<float> mel;      // mel-major
    std::vector<float> encoded;  // frame-major rows of d_model
};

struct GigaamEncoderGraph {
    ggml_tensor* mel_in = nullptr;   // [n, num_mels, B]
    ggml_tensor* enc_out = nullptr;  // [T, d_model, B]
    ggml_tensor* attn_pad_mask = nullptr;  // [T, 1, 1, B]
    ggml_tensor* conv_pad_mask = nullptr;  // [T, 1, B]
    ggml_tensor* mask_s1 = nullptr;        // [(n - 1) / 2 + 1, 1, B]
    ggml_tensor* mask_s2 = nullptr;        // [(n - 1) / 4 + 1, 1, B]
    ggml_tensor* subsample_out = nullptr;  // [d_model, T, B]
    ggml_tensor* positions = nullptr;      // I32 [T], 0 .. T - 1
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* mid_out = nullptr;
    ggml_tensor* last_out = nullptr;
    int mid_index = -1;
    int last_index = -1;
    ggml_tensor* encoded = nullptr;  // "rnnt.encoded" [d_model, T, B]
    std::vector<ggml_tensor*> block_outputs;
    ggml_tensor* block0_after_attn = nullptr;
    ggml_tensor* block0_after_conv = nullptr;
    ggml_cgraph* graph = nullptr;
};

// The encoder over n mel frames of `batch` sequences; `masks` adds the
// padded-batch inputs (batch above 1). Flash attention only off the CPU and
// without an attention mask. Pieces that cannot be made are left null (logged).
GigaamEncoderGraph build_encoder_graph(ggml_context* ctx, const GigaamWeights& weights, const GigaamHParams& hparams,
                                       int n_mel_frames, ggml_type type, const char* backend_name, int batch,
                                       bool masks);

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
// mistyped, out-of-range or inconsistent key (logged), else 0.
transcribe_status read_gigaam_hparams(const gguf_context* gguf, GigaamHParams& hparams);

// Binds every tensor with its types and shape: 1 null context, 4 on a block
// count the file does not hold or the first missing or mismatched tensor.
transcribe_status build_gigaam_weights(ggml_context* ctx_w, const GigaamHParams& hparams, GigaamWeights& weights);

// Host copies of the head of the loaded weights; always 0.
transcribe_status build_host_decoder_weights(const GigaamWeights& weights, const GigaamHParams& hparams,
                                             HostDecoderWeights& host);

// One float per element of a back-end tensor; empty for a null tensor or a
// type without a float conversion (logged).
void readback_f32(const ggml_tensor* tensor, std::vector<float>& out);

// Greedy decoding of T frame-major encoder rows into the session's current
// result (item -1) or batch item `item`'s dumps.
transcribe_status decode_and_populate(GigaamSession& session, const GigaamModel& model, const float* rows, int T,
                                      int d_model, int item);

// RNN-T with the LSTM predictor and ReLU joint; at most `max_symbols` ids per
// frame (0: no cap). 0, or 13 when the session's abort callback, polled once
// per frame, asks to stop. `n_threads` drives the encoder projection.
transcribe_status decode_rnnt_greedy(const HostDecoderWeights& host, const GigaamHParams& hparams, const float* rows,
                                     int T, int max_symbols, std::vector<int32_t>& ids, std::vector<int32_t>& frames,
                                     int n_threads = 0, transcribe_session* session = nullptr);

// CTC, blank last: 1 for no rows or a head of the wrong size (logged), else 0.
transcribe_status decode_ctc_greedy(const HostDecoderWeights& host, const GigaamHParams& hparams, const float* rows,
                                    int T, std::vector<int32_t>& ids, std::vector<int32_t>& frames,
                                    int n_threads = 0);

}  // namespace transcribe::gigaam
