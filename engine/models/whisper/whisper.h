// The whisper family: hyper-parameters and weights of a GGUF whisper file,
// the model and session records, the decoder caches, the encoder output
// buffer, the graph builders and the encoder runner.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/backend.h"
#include "core/blocks/attn_decoder.h"
#include "core/frontends/mel.h"
#include "core/model.h"
#include "core/tokenizer/tokenizer.h"

struct gguf_context;

namespace transcribe::whisper {

// Token ids hold -1 when not set.
struct WhisperHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;  // encoder positions after the stride-2 convolution
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_target_positions = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    bool scale_embedding = false;
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;  // timestamp ids begin at this id + 1
    int32_t sot_token_id = -1;
    int32_t transcribe_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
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
    float fe_f_max = 8000.0f;
    std::string fe_pad_mode = "reflect";
    bool fe_center = true;
    std::string fe_mel_norm = "slaney";
    int32_t fe_chunk_length = 0;    // seconds, informative
    int32_t fe_n_samples = 0;       // 0: 480000 at run time
    int32_t fe_nb_max_frames = 0;   // 0: 3000 at run time
    bool cap_lang_detect = false;   // as stored; the model's caps decide
    bool cap_translate = false;
    bool cap_timestamps = false;
};

// The run extension's tag.
constexpr uint32_t k_run_tag = TRANSCRIBE_TAG('W', 'H', 'R', 'N');

// Layers a file may ask for; far above any released model.
constexpr int32_t k_max_layers = 256;
// Learned positions a file may ask for (encoder and decoder tables).
constexpr int32_t k_max_positions = 1 << 16;
// The end-of-text id when the tokenizer names none.
constexpr int32_t k_default_eot_id = 50257;
// Cross-cache rows are padded to a multiple of this.
constexpr int32_t k_cross_pad = 256;

struct WhisperEncBlock {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

struct WhisperDecBlock {
    ggml_tensor* norm_self_w = nullptr;
    ggml_tensor* norm_self_b = nullptr;
    ggml_tensor* self_q_w = nullptr;
    ggml_tensor* self_q_b = nullptr;
    ggml_tensor* self_k_w = nullptr;
    ggml_tensor* self_v_w = nullptr;
    ggml_tensor* self_v_b = nullptr;
    ggml_tensor* self_out_w = nullptr;
    ggml_tensor* self_out_b = nullptr;
    ggml_tensor* norm_cross_w = nullptr;
    ggml_tensor* norm_cross_b = nullptr;
    ggml_tensor* cross_q_w = nullptr;
    ggml_tensor* cross_q_b = nullptr;
    ggml_tensor* cross_k_w = nullptr;
    ggml_tensor* cross_v_w = nullptr;
    ggml_tensor* cross_v_b = nullptr;
    ggml_tensor* cross_out_w = nullptr;
    ggml_tensor* cross_out_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

// Handles into the model's weight context; not owned.
struct WhisperWeights {
    ggml_tensor* mel_filterbank = nullptr;  // [n_fft / 2 + 1, M]
    ggml_tensor* window = nullptr;          // [n_fft]
    ggml_tensor* conv0_w = nullptr;         // [3, M, d]
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;  // [3, d, d]
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* enc_pos_emb = nullptr;  // [d, S]
    ggml_tensor* enc_final_norm_w = nullptr;
    ggml_tensor* enc_final_norm_b = nullptr;
    std::vector<WhisperEncBlock> enc_blocks;
    ggml_tensor* token_embd = nullptr;  // [d, V], also the output head
    ggml_tensor* dec_pos_emb = nullptr;  // [d, T]
    ggml_tensor* dec_final_norm_w = nullptr;
    ggml_tensor* dec_final_norm_b = nullptr;
    std::vector<WhisperDecBlock> dec_blocks;
};

struct WhisperModel : transcribe_model {
    ~WhisperModel() override;
    const Tokenizer* tokenizer() const override { return &text_tokenizer; }

    Tokenizer text_tokenizer;
    WhisperHParams hparams;
    WhisperWeights weights;
    ggml_context* weights_ctx = nullptr;
    BackendPlan plan;
    ggml_backend_buffer_t weights_buffer = nullptr;
    std::vector<std::string> language_codes;   // file order, empty codes dropped
    std::vector<int32_t> language_token_ids;   // "<|code|>" per code; language-detecting models only
    std::optional<MelFrontend> mel;
    // The decoder's layer views and view over `weights` (built at load).
    std::vector<attn_decoder::LayerView> dec_layer_views;
    attn_decoder::DecoderView dec_view;
};

// Self rows per layer: n_ctx; cross rows per layer: n_audio_ctx_padded
// (the block's t_enc). Rows at or beyond n_audio_ctx are hidden by a mask.
struct WhisperKvCache : attn_decoder::KvCache {
    int32_t n_used = 0;
    int32_t n_audio_ctx = 0;
    int32_t n_audio_ctx_padded = 0;

    // Releases buffer and context; empties the record (n_batch 1).
    void free();
};

// The encoder's output [d_model, n_frames] F32 in its own buffer, so it
// outlives the graph's compute buffers.
struct WhisperEncOut {
    ggml_tensor* tensor = nullptr;  // "enc_out"
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t d_model = 0;
    int32_t n_frames = 0;

    WhisperEncOut() = default;
    ~WhisperEncOut() { free(); }
    WhisperEncOut(const WhisperEncOut&) = delete;
    WhisperEncOut& operator=(const WhisperEncOut&) = delete;
    void free();
};

// Stage counters of the performance report, each a sum of microseconds and
// a count.
enum PerfStage : int {
    PERF_ENC_BUILD,
    PERF_ENC_ALLOC,
    PERF_ENC_COMPUTE,
    PERF_ENC_TGET,
    PERF_CROSS_BUILD,
    PERF_CROSS_ALLOC,
    PERF_CROSS_COMPUTE,
    PERF_PROMPT_BUILD,
    PERF_PROMPT_ALLOC,
    PERF_PROMPT_COMPUTE,
    PERF_PROMPT_TGET,
    PERF_PROMPT_HOST,
    PERF_STEP_BUILD,
    PERF_STEP_ALLOC,
    PERF_STEP_COMPUTE,
    PERF_STEP_TGET,
    PERF_STEP_HOST,
    PERF_PROMPT_SUPPRESS,
    PERF_PROMPT_TS,
    PERF_PROMPT_SAMPLE,
    PERF_PROMPT_LOGPROB,
    PERF_STEP_SUPPRESS,
    PERF_STEP_TS,
    PERF_STEP_SAMPLE,
    PERF_STEP_LOGPROB,
    PERF_STAGES,
};

struct PerfCounter {
    int64_t us = 0;
    int32_t count = 0;
    void add(int64_t elapsed_us) {
        us += elapsed_us;
        ++count;
    }
};

struct WhisperSession : transcribe_session {
    ~WhisperSession() override;

    ggml_context* compute_ctx = nullptr;
    uint64_t compute_ctx_size = 0;
    ggml_backend_sched_t sched = nullptr;
    SessionCpu cpu;  // outlives sched: the destructor frees sched first
    WhisperEncOut enc_out;
    std::vector<float> enc_out_host;
    int32_t last_t_enc = 0;
    std::vector<float> mel_frames;  // frame-major, num_mel_bins per frame
    WhisperKvCache kv;
    bool flash_encoder = true;
    bool flash_decoder = true;
    std::vector<transcribe_whisper_chunk_trace> chunk_traces;
    std::array<PerfCounter, PERF_STAGES> perf{};
    int32_t n_windows = 0;
    std::vector<double> sampler_scratch;
};

// ---- model file ----

// Reads every key in table order, then checks them: 1 null context, 4 with
// one error line on a missing, mistyped or unsupported value.
transcribe_status read_whisper_hparams(const gguf_context* gguf, WhisperHParams& hparams);

// Absent: the target stays, 0. Present as UINT32: stored, 0. Else 4 with
// "whisper: KV <key> has wrong type".
transcribe_status read_optional_u32_kv(const gguf_context* gguf, const char* key, int32_t& target);
// Absent: unchanged, 0. An INT32 array: replaces the list, 0. Else 4.
transcribe_status read_optional_i32_array_kv(const gguf_context* gguf, const char* key,
                                             std::vector<int32_t>& target);
// Absent: the default, 0. A FLOAT32: stored, 0. Else 4.
transcribe_status read_optional_f32_kv(const gguf_context* gguf, const char* key, float default_value,
                                       float& target);

// Builds the log-mel front end from the settings and the file's filter bank
// and window (moved in; either may be empty). 0, or 4 on an unsupported
// normalisation, nothing installed.
transcribe_status install_mel_from_buffers(const WhisperHParams& hparams, std::vector<float> filterbank,
                                           std::vector<float> window, std::optional<MelFrontend>& mel);

// 0.5 * (1 - cos(2 pi i / n)) for i < n.
std::vector<float> hann_periodic(int n);

// Binds every tensor by name, type and shape: 1 null context, 4 at the first
// missing or mismatched tensor (logged).
transcribe_status build_whisper_weights(ggml_context* ctx, const WhisperHParams& hparams, WhisperWeights& weights);

// Sample rate 16000, language detection and translation on, segment
// timestamps, feature bits 0xF.
void apply_family_invariants(transcribe_model& model);

// The KV element type of a session precision: F32 for F32, F16 for F16;
// auto: F32 only when the first decoder block's self query weight is F32.
ggml_type kv_type_for(const WhisperModel& model, int32_t precision);

// ---- caches ----

// Self tensors n_layers * d_model * n_ctx elements, cross tensors
// n_layers * d_model * (n_audio_ctx rounded up to 256), cleared; F32 or F16
// only. The caller frees any previous cache. False after an error line.
bool kv_cache_init(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_audio_ctx,
                   int32_t d_model, int32_t n_layers, ggml_type type);
// n_batch sequences without the cross padding ("..._b" tensors); n_batch
// <= 1 is kv_cache_init. Frees the old cache itself.
bool kv_cache_init_batched(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_audio_ctx,
                           int32_t d_model, int32_t n_layers, int32_t n_batch, ggml_type type);
// Re-creates "enc_out" F32 [d_model, n_frames] on the back end. False after
// an error line.
bool enc_out_init(WhisperEncOut& out, ggml_backend_t backend, int32_t d_model, int32_t n_frames);

// ---- graphs ----

// Bytes of the compute context each graph wants.
constexpr uint64_t k_ctx_encoder = 8u << 20;
constexpr uint64_t k_ctx_prompt = 16u << 20;
constexpr uint64_t k_ctx_step_kv = 4u << 20;

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;  // "enc.mel.in" F32 [M, n], frame-major
    ggml_tensor* output = nullptr;  // "enc.final" [d, T_enc]
    ggml_tensor* conv1_out = nullptr;
    ggml_tensor* conv2_out = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed_out = nullptr;
    ggml_tensor* first_block = nullptr;
    ggml_tensor* last_block = nullptr;
    ggml_tensor* final_norm = nullptr;
    std::vector<ggml_tensor*> blocks;  // "enc.block.%d.out"
    ggml_cgraph* graph = nullptr;
};

// Resets and keeps the session's compute context when it holds `bytes`,
// else replaces it with one of exactly `bytes` (no data). False on failure.
bool ensure_compute_ctx(WhisperSession& session, uint64_t bytes);

// The decoder's parameters for this model: GELU (erf), tied head, cross
// rows padded behind a mask, every block output tapped.
attn_decoder::DecoderParams decoder_params(const WhisperHParams& hparams, int32_t kv_pad, bool log_softmax);

// Encoder over n mel frames (n even, n / 2 <= max_source_positions). An
// empty record after an error line.
EncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& weights, const WhisperHParams& hparams,
                                 int n_mel_frames, bool flash);
// Writes every decoder layer's cross keys and values of the encoder output
// (viewed [d, T_enc]) into the cache.
attn_decoder::DecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperModel& model,
                                                const WhisperKvCache& cache, ggml_tensor* encoder_out, int T_enc);
// Uncached decoder over L tokens at positions 0 .. L - 1; cross keys and
// values projected inside the graph from "dec.encoder_out".
attn_decoder::DecoderGraph build_decoder_prefill_graph(ggml_context* ctx, const WhisperModel& model, int seq_len,
                                                       int T_enc, bool flash);
// Cached decoder: n tokens after n_past; the attended self rows rounded up to
// kv_pad (when >= 2). Raw logits when raw_logits, else log-softmax scores.
attn_decoder::DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const WhisperModel& model,
                                                  const WhisperKvCache& cache, int n_tokens, int n_past, int T_enc,
                                                  int kv_pad, bool flash, bool raw_logits);
// One token over a fixed window of max_n_kv self rows; built once per attempt.
attn_decoder::StepGraph build_step_graph(ggml_context* ctx, const WhisperModel& model, const WhisperKvCache& cache,
                                         int max_n_kv, int T_enc, bool flash);

// Runs the encoder on one window of frame-major log-mel (n_mels values per
// frame) into the session's "enc_out": 0, or 4 after one error line.
transcribe_status run_whisper_encoder_on_window(WhisperSession& session, const WhisperModel& model,
                                                const float* mel, int n_mels, int n_frames, bool first_window,
                                                int& t_enc_out);

// ---- token choice and decode tests ----

// The last id of the text vocabulary (the bound holds for every vocabulary).
constexpr int32_t k_last_text_id = 50256;
// Tokens one attempt generates after the first.
constexpr int k_max_steps = 256;

// Timestamp constraints on one row of V logits, in place; nothing when
// timestamps are off. seq: the attempt's generated ids so far.
// max_initial_ts: latest first timestamp index, -1 for none.
void apply_whisper_timestamp_rules(float* logits, const std::vector<int32_t>& seq, bool want_timestamps,
                                   int32_t no_timestamps_id, int32_t ts_begin, int32_t V, int32_t eot,
                                   int32_t max_initial_ts);
// The first maximum and its log-probability (-inf without a finite logit).
int32_t sample_argmax_and_logprob(const float* logits, int32_t n, float& logprob);
// A draw at the temperature (the first maximum at <= 0); `scratch` may be null.
int32_t sample_from_logits(const float* logits, int32_t n, float temperature, std::mt19937& rng,
                           std::vector<double>* scratch);
// The first i whose running sum of weights exceeds r; when rounding leaves
// none, the last i of positive weight (-1 without one).
int32_t draw_index(const double* weights, int32_t n, double r);
// Log-probability of id under the logits scaled by the temperature (> 0) or 1.
float logprob_of_token_hf(const float* logits, int32_t n, int32_t id, float temperature);
// Uncompressed / zlib-compressed length of the ids written as little-endian
// byte groups of floor(log2(V) / 8) + 1 bytes; 0 for an empty list.
float compute_compression_ratio_hf(const std::vector<int32_t>& tokens, int32_t V);
// Fallback temperatures: the first, then increments while at most 1.0001.
std::vector<float> whisper_temperatures(float first, float increment);
// floor(seconds / 0.02); -1 (no limit) for negative, infinite or NaN values.
int32_t initial_timestamp_limit(float seconds);
// A text token: at most k_last_text_id (as unsigned) and no timestamp.
bool is_text_token(int32_t id, int32_t ts_begin, int32_t V);

struct WhisperSegmentResult {
    std::vector<transcribe_session::SegmentEntry> segments;
    std::vector<std::vector<int32_t>> segment_tokens;  // runs that may condition later windows
    int32_t seek_advance = 0;                          // mel frames
};

// Timed segments of one window's accepted tokens (end id excluded).
WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t>& tokens, const Tokenizer& tokenizer,
                                              int64_t offset_ms, int32_t window_frames, bool want_timestamps,
                                              int32_t ts_begin, int32_t V);

// The debug-level report of the session's counters (TRANSCRIBE_PERF_DEBUG).
void print_whisper_perf(const WhisperSession& session);

// ---- runs ----

// One buffer of 16 kHz PCM, in 30 s windows with temperature fallback.
transcribe_status whisper_run(transcribe_session* session, const float* pcm, int n_samples,
                              const transcribe_run_params* params);
// Each item through whisper_run; one stored result per item. 13 on abort.
transcribe_status whisper_run_batch_serial(transcribe_session* session, const float* const* pcm,
                                           const int* n_samples, int n_items, const transcribe_run_params* params);
// Items of at most 30 s decoded together on GPU back ends, else serially.
transcribe_status whisper_run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples,
                                    int n_items, const transcribe_run_params* params);
// The batched step graph's attended length once position p is reached:
// doubled until above p, at most n_ctx.
int32_t grow_attended_length(int32_t current, int32_t p, int32_t n_ctx);

// ---- registry slots ----

bool whisper_accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t tag);
transcribe_status whisper_run_validate(const transcribe_session* session, const transcribe_run_params* params);

// Loads a legacy whisper weight file (first four bytes "lmgg").
transcribe_status load_from_bin(const char* path, const transcribe_model_load_params* params,
                                transcribe_model** out_model);

}  // namespace transcribe::whisper
