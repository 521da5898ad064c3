// The moonshine_streaming family: raw 16 kHz PCM through a frame embedder
// (per-frame CMVN, asinh compression, linear, two causal stride-2
// convolutions), a sliding-window transformer encoder, an adapter adding
// learned absolute positions, and the shared cross-attention decoder with
// partial rotary positions and a packed SwiGLU feed-forward, decoded greedily.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/backend.h"
#include "core/blocks/attn_decoder.h"
#include "core/model.h"
#include "core/tokenizer/tokenizer.h"

struct gguf_context;

namespace transcribe::moonshine_streaming {

inline constexpr const char* k_default_variant = "moonshine-streaming";
// Layers whose nodes fit the encoder and decoder graphs (8192 nodes).
inline constexpr int32_t k_max_layers = 64;
// Learned positions / self-attention positions a real model stays far below.
inline constexpr int32_t k_max_positions = 1 << 16;
// Samples per raw frame.
inline constexpr int32_t k_max_frame_len = 1 << 14;

struct MoonshineStreamingHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;  // kept; keys and values use enc_n_heads
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    float frame_ms = 0.0f;  // kept
    int32_t frame_len = 0;  // samples per raw frame
    std::vector<int32_t> sliding_windows;  // (left, right) per encoder layer
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;  // kept
    int32_t dec_head_dim = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_position_embeddings = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = false;
    int32_t bos_token_id = -1;  // kept
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;  // kept
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.8f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::string fe_type;
    int32_t fe_sample_rate = 0;
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    bool adapter_has_proj = false;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
    bool cap_streaming = true;
};

struct MoonshineStreamingEncBlock {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* attn_q = nullptr;  // [E, Hq]
    ggml_tensor* attn_k = nullptr;
    ggml_tensor* attn_v = nullptr;
    ggml_tensor* attn_out = nullptr;  // [Hq, E]
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* fc1_w = nullptr;  // [E, F]
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;  // [F, E]
    ggml_tensor* fc2_b = nullptr;
};

struct MoonshineStreamingDecBlock {
    ggml_tensor* norm_self = nullptr;
    ggml_tensor* self_q = nullptr;  // [D, D]
    ggml_tensor* self_k = nullptr;
    ggml_tensor* self_v = nullptr;
    ggml_tensor* self_out = nullptr;
    ggml_tensor* norm_cross = nullptr;
    ggml_tensor* cross_q = nullptr;
    ggml_tensor* cross_k = nullptr;
    ggml_tensor* cross_v = nullptr;
    ggml_tensor* cross_out = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* fc1_w = nullptr;  // [D, 2G]: linear half, then gate
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;  // [G, D]
    ggml_tensor* fc2_b = nullptr;
};

struct MoonshineStreamingWeights {
    ggml_tensor* comp_log_k = nullptr;    // [1]
    ggml_tensor* embed_linear = nullptr;  // [L, E]
    ggml_tensor* conv1_w = nullptr;       // [5, E, 2E]
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;  // [5, 2E, E]
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* enc_final_norm = nullptr;
    std::vector<MoonshineStreamingEncBlock> enc_blocks;
    ggml_tensor* adapter_pos_emb = nullptr;  // [E, P]
    ggml_tensor* adapter_proj = nullptr;     // [E, D], null unless adapter_has_proj
    ggml_tensor* token_embd = nullptr;       // [D, V]
    ggml_tensor* dec_final_norm = nullptr;
    ggml_tensor* lm_head = nullptr;  // [D, V]
    std::vector<MoonshineStreamingDecBlock> dec_blocks;
    // The shared decoder's view of dec_blocks (filled with them).
    std::vector<attn_decoder::LayerView> dec_views;
};

struct MoonshineStreamingModel : transcribe_model {
    ~MoonshineStreamingModel() override;
    const Tokenizer* tokenizer() const override { return &text_tokenizer; }

    Tokenizer text_tokenizer;
    MoonshineStreamingHParams hparams;
    MoonshineStreamingWeights weights;
    ggml_context* ctx_w = nullptr;
    BackendPlan plan;
    ggml_backend_buffer_t buf_w = nullptr;
};

// The decoder cache in the shared block's layout (self row p of layer l at
// (l * n_ctx + p) * D, cross frame t at (l * n_cross + t) * D); its t_enc is
// n_cross and its n_batch n_seq.
struct MoonshineStreamingKvCache : attn_decoder::KvCache {
    int32_t n_used = 0;  // equals n_past after every decoder step
    int32_t n_cross() const { return t_enc; }
    void free();
};

// False after an error log ("moonshine_streaming kv_cache: ...").
bool kv_cache_init(MoonshineStreamingKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                   int32_t d_model, int32_t n_layers, ggml_type type);

// What the sessions of both moonshine families keep to run their graphs.
struct GraphSession : transcribe_session {
    ~GraphSession() override;

    ggml_context* compute_ctx = nullptr;   // replaced by every graph build
    ggml_backend_sched_t sched = nullptr;  // made on first use
    SessionCpu cpu;                        // outlives sched: the destructor frees sched first
    MoonshineStreamingKvCache kv;
    bool flash_enc = true;
    bool flash_dec = true;
    const char* family = "moonshine_streaming";  // begins the messages of the helpers below
};

struct MoonshineStreamingSession : GraphSession {
    // Stream state. Sample and frame indices are absolute since stream_begin.
    std::vector<float> pcm;  // retained samples; the front no window needs is dropped
    int64_t pcm_start = 0;   // index of pcm[0]
    // Cross-attention keys / values of every committed frame, one list per
    // decoder layer, dec_d_model floats per frame.
    std::vector<std::vector<float>> cross_k_host;
    std::vector<std::vector<float>> cross_v_host;
    int32_t n_committed = 0;  // frames 0 .. n_committed - 1 are final
    int32_t n_decoded = 0;    // n_committed at the last partial decode
    // Token ids of the latest partial hypotheses, oldest first (the base's
    // `history` holds texts for the core's own agreement, unused here).
    std::deque<std::vector<int32_t>> history;
    int32_t left_reach = 0;   // earlier frames that still influence a frame
    int32_t right_reach = 0;  // later frames a frame depends on
    int32_t margin_frames = 4;
    int32_t frame_samples = 0;  // 4 x frame_len
    int32_t interval_frames = 1;
    bool position_capped = false;  // commitment stopped at the last learned position
};

// ---- graphs ----

struct EncoderBuild {
    ggml_tensor* audio_in = nullptr;      // "enc.audio.in" F32 [n_samples]
    std::vector<ggml_tensor*> masks;      // "enc.swa_mask.%d" F32 [T, T], one per layer
    ggml_tensor* output = nullptr;        // "enc.final" [E, T]
    ggml_tensor* cmvn = nullptr;          // [L, N]
    ggml_tensor* comp = nullptr;          // [L, N]
    ggml_tensor* linear = nullptr;        // [E, N]
    ggml_tensor* conv1 = nullptr;         // [N1, 2E] time-major
    ggml_tensor* conv2 = nullptr;         // [T, E] time-major
    std::vector<ggml_tensor*> block_out;  // per layer; null where not dumped
    ggml_cgraph* graph = nullptr;
    int32_t T_enc = 0;
};

struct AdapterBuild {
    ggml_tensor* encoder_in = nullptr;  // "adapter.encoder_in" F32 [E, T]
    ggml_tensor* pos_ids = nullptr;     // "adapter.pos_ids" I32 [T]
    ggml_tensor* output = nullptr;      // "adapter.out" [D, T]
    ggml_tensor* pos_emb = nullptr;     // "adapter.pos_emb" [E, T]
    ggml_cgraph* graph = nullptr;
};

struct CrossKVBuild {
    ggml_tensor* input = nullptr;  // "dec.encoder_in_adapted" F32 [D, T]
    ggml_cgraph* graph = nullptr;
};

struct CrossKVProjectionBuild {
    ggml_tensor* input = nullptr;  // "dec.encoder_in_adapted.proj" F32 [D, n]
    std::vector<ggml_tensor*> k;   // "xkv.proj.k.%d" [D, n], layer order
    std::vector<ggml_tensor*> v;
    ggml_cgraph* graph = nullptr;
};

struct CrossKVCommitBuild {
    std::vector<ggml_tensor*> k_in;  // "xkv.commit.k_in.%d" F32 [D, T]
    std::vector<ggml_tensor*> v_in;
    ggml_cgraph* graph = nullptr;
};

struct EncoderLayerParams {
    int32_t n_heads = 0;
    int32_t hd = 0;  // head width
    int32_t head_pad_multiple = 0;
    ggml_tensor* mask = nullptr;  // F16 [T, T] or null
    ggml_tensor* pos = nullptr;   // I32 [T]: rotary positions on q and k, or null (none)
    int32_t n_rot = 0;
    float rope_theta = 10000.0f;
    int32_t rope_n_ctx = 0;
    bool flash = true;
};

// One pre-LN encoder layer of either moonshine family on x [E, T]: self
// attention (q, k, v without bias, scale 1 / sqrt(hd)), then the exact-GELU
// feed-forward, each added to its input.
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const MoonshineStreamingEncBlock& block,
                           const EncoderLayerParams& params);

// Row i (query frame), column j (key frame) of T x T floats, row-major: 0
// when i - left < j < i + right, else -inf. T <= 0 writes nothing.
void build_sliding_window_mask(int32_t T, int32_t left, int32_t right, float* out);

// Encoder frames of n raw samples (a multiple of frame_len): two causal
// stride-2 convolutions over n / frame_len frames; 0 when there is no frame.
int32_t encoder_frames(const MoonshineStreamingHParams& hparams, int64_t n_samples);

// Rotated dimensions of each decoder head: partial_rotary_factor x
// dec_head_dim, floored, then rounded down to even.
int32_t rotary_dims(const MoonshineStreamingHParams& hparams);

// Layers whose output is dumped: all of n <= 8, else the first, the last
// and the ones at rint((n - 1) x 0.25, 0.5, 0.75).
bool dump_block_index(int32_t i, int32_t n);

EncoderBuild build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& weights,
                                 const MoonshineStreamingHParams& hparams, int32_t n_samples, bool flash);
AdapterBuild build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& weights,
                                 const MoonshineStreamingHParams& hparams, int32_t T_enc);
CrossKVBuild build_cross_kv_graph(ggml_context* ctx, const MoonshineStreamingWeights& weights,
                                  const MoonshineStreamingHParams& hparams, const MoonshineStreamingKvCache& cache,
                                  int32_t T_enc);
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context* ctx, const MoonshineStreamingWeights& weights,
                                                       const MoonshineStreamingHParams& hparams, int32_t n_frames);
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHParams& hparams,
                                               const MoonshineStreamingKvCache& cache, int32_t T_enc);
// The shared decoder over the cache; in argmax mode it ends in "dec.argmax"
// of the last token, otherwise in the log-softmax scores "dec.logits".
attn_decoder::DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const MoonshineStreamingWeights& weights,
                                                  const MoonshineStreamingHParams& hparams,
                                                  const MoonshineStreamingKvCache& cache, int32_t n_tokens,
                                                  int32_t n_past, int32_t T_enc, bool argmax, bool flash);

// Batched cache only: the adapted frames "dec.encoder_out" [D, T_max, n_seq]
// (zero padded) into every sequence's cross rows.
attn_decoder::DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& weights,
                                                        const MoonshineStreamingHParams& hparams,
                                                        const MoonshineStreamingKvCache& cache, int32_t T_max,
                                                        int32_t n_seq);
// One token per sequence over a self window of `window` rows; flash attention only.
attn_decoder::BatchStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& weights,
                                                      const MoonshineStreamingHParams& hparams,
                                                      const MoonshineStreamingKvCache& cache, int32_t window,
                                                      int32_t T_max, int32_t n_seq, bool flash);

// ---- load and run ----

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n_items,
                            const transcribe_run_params* params);
// n_seq sequences in one cache (n_seq <= 1: kv_cache_init); the buffer cleared.
bool kv_cache_init_batched(MoonshineStreamingKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                           int32_t d_model, int32_t n_layers, int32_t n_seq, ggml_type type);

// ---- stream ----

bool accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t tag);
transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params* run_params,
                                  const transcribe_stream_params* stream_params);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                               const transcribe_stream_params* stream_params);
transcribe_status stream_feed(transcribe_session* session, const float* pcm, int n_samples,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void stream_reset(transcribe_session* session);

// Tokens every hypothesis of the agreement window starts with, after `ids`
// joined the history (window 1: all of ids, history untouched).
int32_t stable_token_prefix_from_history(MoonshineStreamingSession& session, const std::vector<int32_t>& ids);
// The session's stable token count after hypothesis `ids`: it never shrinks.
int32_t update_stable_tokens(MoonshineStreamingSession& session, const std::vector<int32_t>& ids);
// Partial decodes every this many committed frames: interval_ms of audio
// rounded up, at least 1.
int32_t interval_frames_for(const MoonshineStreamingHParams& hparams, int32_t interval_ms);

void apply_family_invariants(transcribe_model& model);
// Audio whose encoder frames all have a learned position:
// min(P x 250, P x 4 x frame_len / 16) ms; 0 without positions.
int64_t max_audio_ms(const MoonshineStreamingHParams& hparams);

// Key readers of both moonshine families; `who` begins the messages. An
// absent optional key gives the default; a mistyped one "<who>: KV <key> has
// wrong type" (4).
transcribe_status read_optional_u32_kv(const gguf_context* gguf, const char* key, const char* who,
                                       int32_t default_value, uint32_t max, int32_t& out);
transcribe_status read_optional_f32_kv(const gguf_context* gguf, const char* key, const char* who, float default_value,
                                       float& out);
// A required array of u32 or i32 elements, at most max_len of them.
transcribe_status read_required_u32_array_kv(const gguf_context* gguf, const char* key, const char* who,
                                             size_t max_len, std::vector<int32_t>& out);

// 1 null context, 4 on a missing, mistyped or invalid key (logged), else 0.
transcribe_status read_moonshine_streaming_hparams(const gguf_context* gguf, MoonshineStreamingHParams& hparams);
// Binds decoder block i ("dec.blocks.<i>.*", width D, feed-forward G) of
// either moonshine family; 4 at the first missing or mismatched tensor.
transcribe_status bind_dec_block(ggml_context* ctx, int i, int64_t D, int64_t G, const char* family,
                                 MoonshineStreamingDecBlock& block);
// The shared decoder's view of a block.
attn_decoder::LayerView layer_view(const MoonshineStreamingDecBlock& block);

// 1 null context, 4 at the first missing or mismatched tensor, else 0.
transcribe_status build_moonshine_streaming_weights(ggml_context* ctx_w, const MoonshineStreamingHParams& hparams,
                                                    MoonshineStreamingWeights& weights);

// Graph steps of both moonshine families; "<family>" is the session's.
// A scheduler over `backends` unless the session has one; 4 after "<who>: ggml_backend_sched_new failed".
transcribe_status ensure_sched(GraphSession& session, const std::vector<ggml_backend_t>& backends, const char* who);
// 7 after "<family> <stage>: compute context allocation failed<what> — out of memory.".
transcribe_status new_context(GraphSession& session, size_t bytes, const char* stage, const char* what = "");
// 7 after "<family> <stage>: <what> allocation failed — out of memory." (the scheduler reset first).
transcribe_status alloc_graph(GraphSession& session, ggml_cgraph* graph, const char* stage, const char* what);
// 4 after logging `failure`.
transcribe_status compute(GraphSession& session, ggml_cgraph* graph, const char* failure);
bool ensure_compute_ctx(GraphSession& session, size_t bytes);
// Runs a built one-token decoder graph: token t at position p, then the
// next token (argmax output, else the first maximum of the last scores);
// `full` dumps the first step's taps, else `dump_name` (when dumping) the
// scores. Failures "<family> <stage>: step graph allocation failed — out of
// memory." (7) and "<family> <stage>: decoder compute failed (n_past=<p>)" (4).
transcribe_status run_decoder_step(GraphSession& session, const attn_decoder::DecoderGraph& graph, const char* stage,
                                   int32_t p, int32_t t, bool full, const char* dump_name, bool dumping,
                                   int32_t& next);
// One utterance of a batched run: the frames its cross keys and values come
// from (d_model floats each) once it is usable, else the status it stores.
struct BatchItem {
    std::vector<float> frames;
    int32_t T_enc = 0;
    bool usable = false;
    transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
};

// How a family's batched decode is set up: its graphs over the session's
// cache and the sizes of the greedy loop.
struct BatchDecode {
    std::function<attn_decoder::DecoderGraph(ggml_context*, int32_t T_max, int32_t n)> cross_graph;
    std::function<attn_decoder::BatchStepGraph(ggml_context*, int32_t window, int32_t T_max, int32_t n)> step_graph;
    // Makes the batched cache (n_ctx positions, T_max cross rows, n sequences); false after a log.
    std::function<bool(MoonshineStreamingKvCache&, int32_t n_ctx, int32_t T_max, int32_t n, ggml_type)> init_cache;
    int32_t d_model = 0;
    int32_t n_ctx = 0;           // cache positions, the loop's capacity
    int32_t first_window = 0;    // self rows of the first step graph; doubles up to n_ctx
    int32_t max_new_tokens = 0;  // the first step's token counted
    int32_t start_token = 0;
    int32_t eos_token = 0;
    int32_t position_cap = 0;  // named by the truncation warning
    // The result of an item from its generated ids (the result is cleared before).
    std::function<void(const std::vector<int32_t>&)> store;
};

// Decodes every usable item together: the batched cache (reused when its
// sizes match), all cross keys and values in one graph behind per-item
// masks, the core's greedy step loop. One result set per item in order
// (18 when it stopped without the end token, with the truncated flag and
// one warning); encoder and decoder times shared evenly. decode_us gets the
// decoder time. 0 when every item got its result set, else the failure.
transcribe_status decode_batch(GraphSession& session, const std::vector<BatchItem>& items, const BatchDecode& plan,
                               int64_t encode_us, int64_t& decode_us);

// Dumps "enc.block.<l>.out" / "encoder.block<l>.out" of every tensor given (nulls skipped).
void dump_encoder_blocks(const std::vector<ggml_tensor*>& blocks);
std::vector<float> right_pad_pcm(const float* pcm, int n, int frame_len);
// Frame-major output: enc_d_model floats per encoder frame.
transcribe_status encode_window_to_host(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                        const float* pcm, int n, bool dump, std::vector<float>& frames,
                                        int32_t& T_enc);
// n frames at absolute positions first_pos ..; 17 when one has no learned position.
transcribe_status apply_adapter_window(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                       const float* frames, int n, int first_pos, bool dump,
                                       std::vector<float>& adapted);
// Appends n x D floats per layer to k[l] and v[l].
transcribe_status project_cross_kv_window(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                          const float* adapted, int n, std::vector<std::vector<float>>& k,
                                          std::vector<std::vector<float>>& v);
transcribe_status ensure_kv_cache_for_T(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                        int32_t T);
// Greedy tokens under floor(T x 4 x frame_len x 13 / 32000) + 24 (at most
// max_position_embeddings) into the session's result.
int32_t token_budget(const MoonshineStreamingHParams& hparams, int32_t T);
transcribe_status decode_from_kv_cache(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                       int32_t T, bool dump);

}  // namespace transcribe::moonshine_streaming
