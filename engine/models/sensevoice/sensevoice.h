// The sensevoice family: a SAN-M encoder with a CTC head over Kaldi
// filter-bank features with four learned query rows in front.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/backend.h"
#include "core/frontends/kaldi_fbank.h"
#include "core/model.h"
#include "core/tokenizer/tokenizer.h"
#include "models/sensevoice/sanm.h"

struct gguf_context;

namespace transcribe::sensevoice {

struct SenseVoiceHParams {
    int32_t n_blocks = 0;
    int32_t tp_blocks = 0;
    int32_t d_model = 0;
    int32_t d_input = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t kernel_size = 0;
    int32_t sanm_shift = 0;
    std::string attention_type;
    bool normalize_before = true;
    int32_t n_vocab = 0;  // the tokenizer's vocabulary size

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

    // Rows of the query table "enc.embed.weight", not vocabulary ids.
    int32_t lang_auto = 0;
    int32_t lang_zh = 0;
    int32_t lang_en = 0;
    int32_t lang_yue = 0;
    int32_t lang_ja = 0;
    int32_t lang_ko = 0;
    int32_t lang_nospeech = 0;
    int32_t withitn = 0;
    int32_t woitn = 0;
};

// Rows of the query table.
constexpr int32_t k_query_rows = 16;
// Query frames in front of the feature rows: language, event, emotion, text norm.
constexpr int32_t k_query_frames = 4;
// Values per frame of the greedy statistics: the arg-max id and its log-probability.
constexpr int32_t k_frame_best_width = 2;
// Blocks (n_blocks + tp_blocks) whose nodes and leaves fit the encoder graph
// and its scheduler (8192 each), masked batches included.
constexpr int32_t k_max_encoder_blocks = 112;

// The thirteen tensors of one SAN-M block, in the block view's order.
struct SenseVoiceBlock {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* qkv_w = nullptr;
    ggml_tensor* qkv_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* fsmn_w = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;

    sanm::SanmBlockView view() const;
};

struct SenseVoiceWeights {
    ggml_tensor* cmvn_shift = nullptr;
    ggml_tensor* cmvn_scale = nullptr;
    ggml_tensor* embed = nullptr;
    SenseVoiceBlock encoders0;
    std::vector<SenseVoiceBlock> encoders;
    ggml_tensor* after_norm_w = nullptr;
    ggml_tensor* after_norm_b = nullptr;
    std::vector<SenseVoiceBlock> tp_encoders;
    ggml_tensor* tp_norm_w = nullptr;
    ggml_tensor* tp_norm_b = nullptr;
    ggml_tensor* ctc_head_w = nullptr;
    ggml_tensor* ctc_head_b = nullptr;
};

struct SenseVoiceModel : transcribe_model {
    ~SenseVoiceModel() override;
    const Tokenizer* tokenizer() const override { return &text_tokenizer; }

    Tokenizer text_tokenizer;
    SenseVoiceHParams hparams;
    SenseVoiceWeights weights;
    ggml_context* ctx_w = nullptr;
    BackendPlan plan;
    ggml_backend_buffer_t buf_w = nullptr;
    std::unique_ptr<KaldiFbankFrontend> fbank;
};

// A named intermediate tensor dumped after a compute.
struct SenseVoiceTap {
    ggml_tensor* tensor = nullptr;
    const char* stage = nullptr;
};

struct SenseVoiceEncoderGraph {
    ggml_tensor* input = nullptr;          // [d_input, T, B]
    ggml_tensor* lid_idx = nullptr;        // I32 [1]
    ggml_tensor* event_emo_idx = nullptr;  // I32 [2]
    ggml_tensor* textnorm_idx = nullptr;   // I32 [1]
    ggml_tensor* pe_in = nullptr;          // [d_input, T + 4]
    ggml_tensor* attn_pad_mask = nullptr;  // padded batches only
    ggml_tensor* conv_pad_mask = nullptr;
    ggml_tensor* output = nullptr;         // log-probabilities [n_vocab, T + 4, B], in the graph when full_log_probs
    ggml_tensor* frame_best = nullptr;     // [k_frame_best_width, T + 4, B]: arg-max id, its log-probability
    bool full_log_probs = false;           // dumps are on: the log-probabilities are computed too
    std::vector<SenseVoiceTap> taps;
    ggml_cgraph* graph = nullptr;
};

// Shape of a built encoder graph: a session's graph, still allocated on its
// scheduler, serves the next run of the same shape.
struct SenseVoiceGraphKey {
    int T = 0;
    int B = 0;
    bool masked = false;
    bool full_log_probs = false;
    bool operator==(const SenseVoiceGraphKey& o) const {
        return T == o.T && B == o.B && masked == o.masked && full_log_probs == o.full_log_probs;
    }
};

struct SenseVoiceSession : transcribe_session {
    ~SenseVoiceSession() override;

    ggml_context* ctx_compute = nullptr;
    ggml_backend_sched_t sched = nullptr;
    SessionCpu cpu;  // outlives sched: the destructor frees sched first
    std::vector<float> features;
    std::vector<float> pe;
    std::vector<float> log_probs;   // full log-probabilities, read only for the dumps
    std::vector<float> frame_best;  // [arg-max id, its log-probability] per frame
    std::vector<int32_t> ids;
    SenseVoiceEncoderGraph graph;  // the graph in ctx_compute, allocated on sched
    SenseVoiceGraphKey built_key;  // its shape (T 0: none to reuse)
};

// Looks up every weight tensor with its types and shape: 1 null context, 4
// on a block count the file's tensors do not hold or on the first missing or
// mismatched tensor.
transcribe_status build_sensevoice_weights(ggml_context* ctx_w, const SenseVoiceHParams& hparams,
                                           SenseVoiceWeights& weights);
transcribe_status load_block(ggml_context* ctx_w, const std::string& prefix, int64_t d_in, int64_t d_model,
                             int64_t d_ff, int64_t kernel_size, SenseVoiceBlock& block);

// The encoder over T feature rows of B sequences; `masked` adds the padded-batch
// masks (B >= 2). An empty record (no graph) on failure, logged.
SenseVoiceEncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& weights,
                                           const SenseVoiceHParams& hparams, int T, int B, bool masked);

// Per frame of F32 logits [n_vocab, T, B] (rows contiguous), plus the bias
// [n_vocab] when not null: the arg-max id (the lowest on ties, as a float)
// and its log-probability, [2, T, B].
ggml_tensor* ctc_frame_best(ggml_context* ctx, ggml_tensor* logits, ggml_tensor* bias = nullptr);

// Registry slots.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n_items,
                            const transcribe_run_params* params);

// Reads and checks the family's keys: 1 null handle, 4 on a missing,
// mistyped, out-of-range or inconsistent key (logged), else 0.
transcribe_status read_sensevoice_hparams(const gguf_context* gguf, SenseVoiceHParams& hparams);

// The query row of a requested language; unknown languages use auto.
int32_t resolve_lid_idx(const SenseVoiceHParams& hparams, const char* language);

// Index of the largest of n values, the lowest winning a tie; 0 when n < 1.
int32_t row_argmax(const float* row, int32_t n);

// Greedy CTC over frame-major log-probabilities, blank 0: repeats collapse,
// a blank separates equal ids, the lowest id wins a tie.
void greedy_ctc(const float* log_probs, int n_frames, int n_vocab, std::vector<int32_t>& ids);
// The same over the graph's per-frame best ([id, log-probability] per frame).
void greedy_ctc_best(const float* frame_best, int n_frames, int n_vocab, std::vector<int32_t>& ids);

}  // namespace transcribe::sensevoice
