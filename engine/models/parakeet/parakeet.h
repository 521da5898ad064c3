// The parakeet family: FastConformer encoders (8x convolutional pre-encoder,
// conformer blocks with relative-position attention, an optional language
// prompt) ending in a TDT, RNN-T or CTC head decoded on the host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/arch.h"
#include "core/backend.h"
#include "core/blocks/conformer.h"
#include "core/frontends/mel.h"
#include "core/model.h"
#include "core/tokenizer/tokenizer.h"
#include "models/parakeet/decode.h"

struct gguf_context;

namespace transcribe::parakeet {

enum HeadKind : int32_t { HEAD_TDT = 0, HEAD_RNNT = 1, HEAD_CTC = 2 };
enum AttContextStyle : int32_t {
    ATT_REGULAR = 0,
    ATT_CHUNKED_LIMITED = 1,          // chunked attention, causal pre-encoder
    ATT_CHUNKED_LIMITED_WITH_RC = 2,  // offline as regular; chunked by buffered streaming
};
enum ConvNormType : int32_t { CONV_BATCH_NORM = 0, CONV_LAYER_NORM = 1 };

// Sizes no real model reaches, on top of core/limits.h.
// Conformer blocks: the encoder graph of 8192 nodes must hold them all.
inline constexpr int32_t k_max_layers = 96;
inline constexpr int32_t k_max_predictor_layers = 32;
inline constexpr int32_t k_max_durations = 256;
// Attention contexts, chunk menus and streaming chunk sizes, in frames.
inline constexpr int32_t k_max_context = 1 << 14;

// Filled by read_parakeet_hparams in this order; integer fields hold 0,
// strings and lists are empty until read, except the defaults below.
struct ParakeetHParams {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;
    bool xscaling = false;
    int32_t att_context_left = -1;  // a negative side makes the window unlimited
    int32_t att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;  // (left, right); [0] is the model's own
    std::vector<int32_t> att_chunk_left_choices;
    std::vector<int32_t> att_chunk_chunk_choices;
    std::vector<int32_t> att_chunk_right_choices;
    int32_t att_context_style = ATT_REGULAR;
    int32_t conv_context_left = -1;
    int32_t conv_context_right = -1;
    int32_t conv_norm_type = CONV_BATCH_NORM;
    int32_t pre_encode_cache_size = 0;
    int32_t drop_extra_pre_encoded = 0;
    int32_t sampling_frames_first = 0;
    int32_t head_kind = HEAD_TDT;
    int32_t pred_hidden = 0;
    int32_t pred_n_layers = 0;
    int32_t pred_vocab = 0;  // embedding rows: vocabulary plus blank
    int32_t joint_hidden = 0;
    int32_t joint_num_extra_outputs = 0;
    std::string joint_activation;
    std::vector<int32_t> tdt_durations;
    int32_t max_symbols = 10;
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
    int32_t ctc_num_classes = 0;  // set by build_parakeet_weights
    bool has_prompt = false;
    int32_t num_prompts = 0;
    int32_t prompt_hidden = 0;
    std::string prompt_field;
    std::string prompt_activation;
    std::vector<std::string> prompt_locales;
    std::vector<int32_t> prompt_indices;
    int32_t prompt_auto_id = -1;
};

// The 41 tensor handles of one conformer block. Biases are bound only with
// use_bias, the running statistics and the fused pair only for batch norm.
struct ParakeetBlock {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* norm_ff1_b = nullptr;
    ggml_tensor* ff1_linear1_w = nullptr;
    ggml_tensor* ff1_linear1_b = nullptr;
    ggml_tensor* ff1_linear2_w = nullptr;
    ggml_tensor* ff1_linear2_b = nullptr;
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* attn_q_w = nullptr;
    ggml_tensor* attn_q_b = nullptr;
    ggml_tensor* attn_k_w = nullptr;
    ggml_tensor* attn_k_b = nullptr;
    ggml_tensor* attn_v_w = nullptr;
    ggml_tensor* attn_v_b = nullptr;
    ggml_tensor* attn_out_w = nullptr;
    ggml_tensor* attn_out_b = nullptr;
    ggml_tensor* attn_pos_w = nullptr;
    ggml_tensor* pos_bias_u = nullptr;
    ggml_tensor* pos_bias_v = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* norm_conv_b = nullptr;
    ggml_tensor* conv_pw1_w = nullptr;
    ggml_tensor* conv_pw1_b = nullptr;
    ggml_tensor* conv_dw_w = nullptr;
    ggml_tensor* conv_dw_b = nullptr;
    ggml_tensor* conv_pw2_w = nullptr;
    ggml_tensor* conv_pw2_b = nullptr;
    ggml_tensor* conv_bn_w = nullptr;  // batch-norm gamma, or the layer-norm weight
    ggml_tensor* conv_bn_b = nullptr;
    ggml_tensor* conv_bn_mean = nullptr;
    ggml_tensor* conv_bn_var = nullptr;
    ggml_tensor* bn_scale = nullptr;  // made by fuse_batch_norm
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* norm_ff2_b = nullptr;
    ggml_tensor* ff2_linear1_w = nullptr;
    ggml_tensor* ff2_linear1_b = nullptr;
    ggml_tensor* ff2_linear2_w = nullptr;
    ggml_tensor* ff2_linear2_b = nullptr;
    ggml_tensor* norm_out_w = nullptr;
    ggml_tensor* norm_out_b = nullptr;

    // The block builder's view: the fused pair as the batch norm, the
    // "conv.bn" pair as the layer norm; running statistics not handed over.
    conformer::BlockView view() const;
};

struct ParakeetLstmWeights {
    ggml_tensor* wx = nullptr;
    ggml_tensor* wh = nullptr;
    ggml_tensor* bias = nullptr;
};

struct ParakeetPredictorWeights {
    ggml_tensor* embed = nullptr;
    std::vector<ParakeetLstmWeights> layers;
};

struct ParakeetWeights {
    conformer::PreEncodeView pre_encode;
    std::vector<ParakeetBlock> blocks;
    ParakeetPredictorWeights predictor;  // TDT and RNN-T
    ggml_tensor* joint_enc_w = nullptr;
    ggml_tensor* joint_enc_b = nullptr;
    ggml_tensor* joint_pred_w = nullptr;
    ggml_tensor* joint_pred_b = nullptr;
    ggml_tensor* joint_out_w = nullptr;
    ggml_tensor* joint_out_b = nullptr;
    ggml_tensor* ctc_w = nullptr;  // CTC
    ggml_tensor* ctc_b = nullptr;
    ggml_tensor* prompt_mlp0_w = nullptr;  // has_prompt
    ggml_tensor* prompt_mlp0_b = nullptr;
    ggml_tensor* prompt_mlp2_w = nullptr;
    ggml_tensor* prompt_mlp2_b = nullptr;
};

struct ParakeetModel : transcribe_model {
    ParakeetModel() = default;
    ~ParakeetModel() override;
    ParakeetModel(const ParakeetModel&) = delete;
    ParakeetModel& operator=(const ParakeetModel&) = delete;
    const Tokenizer* tokenizer() const override { return &text_tokenizer; }

    Tokenizer text_tokenizer;
    ParakeetHParams hparams;
    ParakeetWeights weights;
    ggml_context* weights_ctx = nullptr;  // descriptors of the file's tensors
    BackendPlan plan;
    ggml_backend_buffer_t weights_buffer = nullptr;
    ggml_context* bn_ctx = nullptr;  // the fused batch-norm pairs
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context* pw_f32_ctx = nullptr;  // pointwise weights promoted to F32
    ggml_backend_buffer_t pw_f32_buffer = nullptr;
    std::unique_ptr<MelFrontend> mel;
    HostDecoderWeights host_decoder;
};

struct ParakeetSession : transcribe_session {
    ParakeetSession() = default;
    ~ParakeetSession() override;
    ParakeetSession(const ParakeetSession&) = delete;
    ParakeetSession& operator=(const ParakeetSession&) = delete;

    // Offline run.
    ggml_context* compute_ctx = nullptr;  // the current graph's descriptors
    ggml_backend_sched_t sched = nullptr;  // made on first use, kept
    SessionCpu cpu;  // outlives sched: the destructor frees sched first
    ggml_tensor* enc_out_tensor = nullptr;
    std::vector<float> features;
    std::vector<float> pos_emb_host;
    std::vector<float> inv_freq;
    std::vector<float> enc_out_host;  // T_enc x d
    std::vector<TdtToken> tdt_tokens;

    // Streaming, both modes.
    std::vector<float> pcm_buffer;
    transcribe_run_params stream_run_params{};
    LstmState decoder_state;
    int32_t last_token = -1;
    int64_t frames_decoded = 0;
    bool buffered = false;

    // Cache-aware streaming: per-layer caches on the primary back end and the
    // memo of positional projections.
    ggml_context* cache_ctx = nullptr;
    ggml_backend_buffer_t cache_buffer = nullptr;
    std::vector<ggml_tensor*> cache_last_channel;  // [d_model, T_cache]
    std::vector<ggml_tensor*> cache_last_time;     // [K1, d_model]
    std::vector<ggml_tensor*> cache_last_k;        // [d_model, T_cache]
    std::vector<ggml_tensor*> cache_last_v;
    bool caches_ready = false;
    ggml_context* pos_proj_ctx = nullptr;
    ggml_backend_buffer_t pos_proj_buffer = nullptr;
    std::vector<ggml_tensor*> pos_proj;  // [head_dim, P, n_heads]
    int32_t pos_proj_len = -1;
    int32_t channel_len = 0;
    int64_t mel_frames_consumed = 0;
    int64_t samples_dropped = 0;
    int64_t samples_received = 0;  // fed since the stream began; received_us follows it
    int32_t stream_left = 0;
    int32_t stream_right = 0;
    int32_t first_shift = 0;
    int32_t shift = 0;
    int32_t first_chunk_frames = 0;
    int32_t chunk_frames = 0;
    int32_t first_drop = 0;
    int32_t drop = 0;
    bool first_chunk = true;
    int32_t chunk_index = 0;

    // Buffered streaming: window geometry in encoder frames and samples.
    int32_t buf_left_frames = 0;
    int32_t buf_chunk_frames = 0;
    int32_t buf_right_frames = 0;
    int32_t buf_left_samples = 0;
    int32_t buf_chunk_samples = 0;
    int32_t buf_right_samples = 0;
    int64_t buf_consumed = 0;
    int64_t buf_left_have = 0;
    int64_t buf_chunk_have = 0;
    int64_t buf_carry = 0;
    bool buf_started = false;
    int32_t buf_chunk_index = 0;
};

// Reads and checks the family's keys in their order: 1 null context, 4 at
// the first missing, mistyped, out-of-range or inconsistent key (logged).
transcribe_status read_parakeet_hparams(const gguf_context* gguf, ParakeetHParams& hparams);

// Binds every tensor by name, type and shape and stores the CTC class count
// in `hparams`: 1 null context, 4 at the first failed lookup (logged).
transcribe_status build_parakeet_weights(ggml_context* ctx, ParakeetHParams& hparams, ParakeetWeights& weights);

// The settings every block of the model shares (width, heads, kernel,
// attention window, convolution padding and norm); graph inputs stay unset.
conformer::BlockParams block_params(const ParakeetHParams& hparams);

// Capabilities every parakeet model has: 16 kHz, token timestamps, no translation.
void apply_family_invariants(transcribe_model& model);

// Batch norm folded into bn_scale / bn_shift per block (nothing without
// blocks): 0, or 8 when the context or buffer cannot be made.
transcribe_status fuse_batch_norm(ParakeetModel& model);
// F16 pointwise-convolution weights replaced by F32 copies on a CPU plan.
transcribe_status promote_conv_pw_to_f32_on_cpu(ParakeetModel& model);

// Host-computed encoder inputs. The positional table has `rows` rows of
// width `d`, row i for relative position first - i (first: the left context
// for a bounded non-chunked window, else (rows - 1) / 2); `inv_freq` keeps
// the d / 2 inverse frequencies.
void fill_pos_emb(const ParakeetHParams& hparams, int32_t rows, int32_t d, std::vector<float>& out,
                  std::vector<float>& inv_freq);
// T x T chunked-attention mask, row i for query frame i: 0 where the key is
// in the query's chunk or the left chunks before it, -inf elsewhere.
void fill_chunked_mask(const ParakeetHParams& hparams, int32_t T, std::vector<float>& out);

// Prompt index for a language (null or empty: the auto id, else the first
// entry), or -1 for a model without prompt or an unknown language.
int32_t resolve_prompt_id(const ParakeetHParams& hparams, const char* language);
// num_prompts x frames x batch one-hot rows, item-major; item b takes ids[b]
// (ids[0] past the list). False for an empty list or an id out of range.
bool fill_prompt_one_hot(std::vector<float>& out, int32_t num_prompts, int32_t frames, int32_t batch,
                         const std::vector<int32_t>& ids);
// Control tokens and locale tags such as "<en-US>".
bool is_strippable_special(const Tokenizer& tokenizer, int32_t id);
// Space runs collapse to one; leading and trailing spaces go.
void normalize_transcript_whitespace(std::string& text);

// The session's decoded tokens that survive special-token stripping as
// result tokens (segment 0, no word) with times on encoder frames; returns
// their ids.
std::vector<int32_t> append_result_tokens(ParakeetSession& s, const ParakeetModel& model, bool keep_specials);

// Turns an encoder output of T_enc rows of d floats into the session's
// result with the decoder of the model's head. `item` >= 0 and `dump_name`
// only name the dumps. 0, or the decoder's status.
transcribe_status decode_and_populate(ParakeetSession& s, const ParakeetModel& model,
                                      const transcribe_run_params* params, const float* enc, int T_enc, int d,
                                      int item, const char* dump_name);
// One whole buffer through features, encoder and decoder; the result must
// be cleared. 13 aborted, 1 no front end, the front end's status, 10 unknown
// prompt language, 4 graph failures, or the decoder's status.
transcribe_status run_one_shot_inner(ParakeetSession& s, const ParakeetModel& model, const float* pcm, int n_samples,
                                     const transcribe_run_params* params);

// The session's scheduler over the model's back ends, made on first use;
// false when it cannot be made.
bool ensure_sched(ParakeetSession& s, const ParakeetModel& model);
// The attention key/value type of a session precision: F16 for 2, F32 for
// 1, else conformer::kFlashKvAuto.
int32_t flash_kv_type_for(int32_t precision);
// Fills a graph's prompt input [num_prompts, frames, batch] for `language`:
// 0, 10 for a language outside the dictionary, 4 for an id out of range;
// both logged after `prefix`.
transcribe_status upload_prompt_one_hot(const ParakeetHParams& hparams, ggml_tensor* prompt_one_hot,
                                        const char* language, int32_t batch, const char* prefix);

// Streaming (stream.cpp). Extensions: "PKST" on a
// "chunked_limited" model, "PKBS" on a "chunked_limited_with_rc" one.
bool accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t tag);
// The stream's attention context (left, right) from the "PKST" record of
// `stream_params` or the model's own: 0, the extension check's status, or 1
// for a right context outside the menu or a menu pair with a negative left.
transcribe_status resolve_cache_aware_stream_geom(const ParakeetModel& model,
                                                  const transcribe_stream_params* stream_params, int32_t& left,
                                                  int32_t& right);
transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params* run_params,
                                  const transcribe_stream_params* stream_params);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                               const transcribe_stream_params* stream_params);
transcribe_status stream_feed(transcribe_session* session, const float* pcm, int n_samples,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void stream_reset(transcribe_session* session);
// RNN-T predictor state of a new stream: zeros, no last token, no frames.
void reset_streaming_decoder_state(ParakeetSession& s, const ParakeetModel& model);
// Encodes and decodes one chunk of `T_in` mel frames (num_mels rows of
// T_in floats) whose first `drop` pre-encoded frames are cut, then rolls the
// caches; `shift` new mel frames count as consumed when the decode succeeds.
transcribe_status emit_streaming_chunk(ParakeetSession& s, const ParakeetModel& model, const float* chunk_mel,
                                       int32_t T_in, int32_t drop, int32_t shift);
// The session's result (tokens and text, no words or segments) from its
// streamed tokens.
void rebuild_streaming_result_text(ParakeetSession& s, const ParakeetModel& model);

// Buffered streaming of "chunked_limited_with_rc" models (stream.cpp).
// (L, C, R) in encoder frames from the "PKBS" record of `stream_params`
// (times in ms, -1 each for the menu's largest value) or the menu maxima:
// 0, the extension check's status, or 1 for a time that is not a whole
// number of frames, a triple outside the menu, or C < 1 (logged but the last).
transcribe_status resolve_buffered_stream_geom(const ParakeetModel& model, const transcribe_stream_params* stream_params,
                                               int32_t& left, int32_t& chunk, int32_t& right);
// Encodes one window over the stream's samples, `n` of them new (for the
// last window, every sample left and the right context carried), and
// decodes its chunk, or everything after the left context when `final`.
// 13 aborted, 1 no front end or no samples per frame, the front end's
// status, 10 unknown prompt language, 4 graph failures, or the decoder's
// (2 for a head other than RNN-T); a failed decode leaves `buf_consumed`,
// `buf_chunk_index` and `frames_decoded` as they were.
transcribe_status emit_buffered_chunk(ParakeetSession& s, const ParakeetModel& model, int64_t n, bool final);
// T x T mask of a window, row i for query frame i: 0 where key k lies in
// [start - L, start + C - 1 + R] of i's chunk start = C (i / C) and both
// i and k are below `valid`, -inf elsewhere. Returns `out`.
float* compute_chunked_limited_with_rc_mask(float* out, int32_t T, int32_t L, int32_t C, int32_t R, int32_t valid);

// Registry slots.
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params);
// Items in one padded graph; when any item has no features, one run per
// item. Each item's result is appended to the session's `results`.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n_items,
                            const transcribe_run_params* params);
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

}  // namespace transcribe::parakeet
