// The voxtral_realtime family: a causal audio encoder (two causal 1-D
// convolutions, RMS-norm transformer layers with NEOX rotary positions and a
// sliding attention window), a projector that stacks `downsample_factor`
// encoder frames into one decoder-width audio embedding, and a decoder-only
// language model whose input at position p is the token embedding plus audio
// embedding p, with every layer's FFN norm scaled by a time conditioning on
// the chosen number of delay tokens. Decoding emits one token per audio
// embedding, offline (plain or draft-and-verify) or as a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/audio_llm/batch.h"
#include "core/audio_llm/decoder.h"
#include "core/audio_llm/graphs.h"
#include "core/audio_llm/keys.h"
#include "core/audio_llm/records.h"
#include "core/blocks/causal_lm.h"

struct gguf_context;

namespace transcribe::voxtral_realtime {

inline constexpr const char* k_default_variant = "voxtral-mini-4b-realtime-2602";
// Tokens of leading silence in front of the audio.
inline constexpr int32_t k_left_pad = 32;
// Tokens of trailing silence after the delay.
inline constexpr int32_t k_right_pad_extra = 11;
// Positions of the decoder cache made with every session; the offline run
// grows it in steps of doubling from here.
inline constexpr int32_t k_initial_kv = 2048;
// Longest draft of the speculative loop.
inline constexpr int32_t k_max_draft = 8;
// Encoder ring positions of a stream, and the largest encoder chunk.
inline constexpr int32_t k_enc_ring = 1536;
inline constexpr int32_t k_enc_chunk = 512;
inline constexpr uint32_t k_stream_tag = 0x54535256u;  // "VRST"
// Tail of the out-of-memory messages.
inline constexpr const char* k_oom = " \xE2\x80\x94 out of memory.";
inline constexpr size_t k_mib = size_t(1) << 20;

struct HParams : audio_llm::DecoderKeys, audio_llm::MelKeys {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_position_embeddings = 0;
    int32_t enc_sliding_window = 0;
    float enc_rope_theta = 0.0f;
    float enc_rms_norm_eps = 0.0f;
    std::string enc_hidden_act;

    int32_t downsample_factor = 0;
    int32_t proj_input_dim = 0;
    int32_t audio_length_per_tok = 0;
    std::string proj_hidden_act;

    int32_t dec_sliding_window = 0;

    int32_t default_num_delay_tokens = 0;
    float embed_theta = 0.0f;
    int32_t embed_dim = 0;
    int32_t ada_hidden = 0;

    int32_t streaming_pad_token_id = 32;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t filler_token_id = -1;  // no key sets it; the teacher-forced dump's filler
    int32_t n_tokenizer_pieces = 0;
};

struct EncBlock {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* down_w = nullptr;
    ggml_tensor* down_b = nullptr;
};

// A decoder layer with its time-conditioning projections.
struct DecBlock : audio_llm::DecoderLayer {
    ggml_tensor* ada_1 = nullptr;  // [H, ada_hidden]
    ggml_tensor* ada_2 = nullptr;  // [ada_hidden, H]
};

struct Weights {
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* enc_final_norm = nullptr;
    std::vector<EncBlock> enc_blocks;
    ggml_tensor* proj_1 = nullptr;
    ggml_tensor* proj_2 = nullptr;
    ggml_tensor* token_embd = nullptr;
    std::vector<DecBlock> dec_blocks;
    ggml_tensor* output_norm = nullptr;
    ggml_tensor* time_inv_freq = nullptr;
};

struct Model : audio_llm::ModelBase {
    HParams hparams;
    Weights weights;
    std::string backend_name;
    int32_t bos_id = -1;
    int32_t stream_pad_id = -1;
    int32_t eos_id = -1;
    int32_t left_pad = k_left_pad;
};

// n_ctx is not used by this family; kv is the decoder's cache.
struct Session : audio_llm::SessionBase {
    Session() { enc_use_flash = true; }
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::vector<float> mel_buf;
    std::vector<float> audio;  // offline audio embeddings, decoder width each
    ggml_context* ada_ctx = nullptr;
    ggml_backend_buffer_t ada_buf = nullptr;
    ggml_tensor* ada_scale = nullptr;  // "ada.scale_all" F32 [H, L]
    int32_t ada_delay = -1;            // the delay ada_scale holds; -1 none
    int32_t ada_computes = 0;          // times the scales were computed

    // ---- stream state ----
    std::vector<float> pcm;
    int64_t pcm_dropped = 0;
    int32_t delay_tokens = -1;
    int32_t interval_ms = 1000;
    int64_t samples_at_last_pass = 0;
    causal_lm::KvCache enc_kv;  // encoder ring
    int32_t ring_fill = 0;
    int32_t ring_base = 0;
    int32_t enc_positions = 0;
    std::vector<float> conv0_cache;
    std::vector<float> conv1_cache;
    int32_t mel_consumed = 0;
    int32_t embed_base = 0;
    std::vector<float> audio_embeds;
    int32_t n_audio_tokens = 0;
    bool prefilled = false;
    int32_t dec_pos = 0;
    int32_t last_token = 0;
    bool eos_seen = false;
    std::vector<int32_t> generated;
    int32_t final_token_cap = -1;
    std::vector<float> dbg_first_logits;
    std::vector<float> dbg_gen8_logits;
    int64_t t_mel_us = 0;
    int64_t t_conv_us = 0;
    int64_t t_enc_us = 0;
    int64_t t_enc_compute_us = 0;
    int64_t t_dec_us = 0;
    std::vector<float> mel_out;
};

// ---- model file (model.cpp) ----

// 1 null context, the reader's status at the first failing key, 4 at the
// first failing check (logged), else 0.
transcribe_status read_hparams(const gguf_context* gguf, HParams& hparams);
// 1 null context, 4 at the first missing or mistyped tensor (logged), else 0.
transcribe_status build_weights(ggml_context* ctx, const HParams& hparams, Weights& weights);
// 16 kHz, no timestamps, no translation, streaming; feature bit 0x8.
void apply_family_invariants(transcribe_model& model);
// The decoder's hyper-parameters as the chassis takes them.
audio_llm::DecoderShape decoder_shape(const HParams& hparams);

// ---- audio encoder and projector (graph.cpp) ----

// Encoder positions of n mel frames, and audio embeddings of T_enc positions.
int32_t enc_positions_of(int32_t n_mel_frames);
int32_t embeddings_of(int32_t T_enc, int32_t downsample);

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;     // "enc.mel.in" F32 [M, n]
    ggml_tensor* positions = nullptr;  // "enc.positions" I32 [T_enc]
    ggml_tensor* attn_mask = nullptr;  // "enc.attn_mask" F16 [T_enc, T_enc]
    ggml_tensor* proj_out = nullptr;   // "proj.out" F32 [H, n_embed]
    ggml_tensor* embedder_out = nullptr;
    ggml_tensor* enc_out = nullptr;
    std::vector<ggml_tensor*> blocks;
    ggml_cgraph* graph = nullptr;
    int32_t T_enc = 0;
    int32_t n_embed = 0;
};

// The whole utterance. Empty (logged) for n <= 4 or too few positions.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& weights, const HParams& hparams,
                                 int32_t n_mel_frames, bool flash);

// n_batch utterances zero-padded to n_mel_frames: "enc.mel.in.batched" F32
// [M, n, B], "enc.positions.batched" and "enc.attn_mask.batched" shared,
// "proj.out.batched" [H, n_embed, B]; flash attention.
EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& weights, const HParams& hparams,
                                         int32_t n_mel_frames, int32_t n_batch);
struct EmbedderChunkGraph {
    ggml_tensor* mel_in = nullptr;       // "enc.mel.chunk.in" F32 [M, n_new]
    ggml_tensor* conv0_cache = nullptr;  // "enc.conv0.cache" F32 [M, 2]
    ggml_tensor* conv1_cache = nullptr;  // "enc.conv1.cache" F32 [D, 1]
    ggml_tensor* conv1_next = nullptr;   // "enc.conv1.cache.next" F32 [D, 1]
    ggml_tensor* out = nullptr;          // "enc.embedder.chunk.out" F32 [D, n_new / 2]
    ggml_cgraph* graph = nullptr;
};

// The two convolutions over n_new (even, >= 2) new frames with carried state.
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& weights, const HParams& hparams,
                                              int32_t n_new_mel);

struct EncoderChunkGraph {
    ggml_tensor* embed_in = nullptr;   // "enc.chunk.embed_in" F32 [D, n_new]
    ggml_tensor* positions = nullptr;  // "enc.chunk.positions" I32 [n_new]
    ggml_tensor* mask = nullptr;       // "enc.chunk.mask" F16 [read_len, n_new]
    ggml_tensor* proj_out = nullptr;   // "enc.chunk.proj_out" F32 [H, n_new / ds]
    ggml_tensor* enc_out = nullptr;    // "enc.chunk.enc_out" F32 [D, n_new]
    ggml_cgraph* graph = nullptr;
    int32_t n_new = 0;
    int32_t read_len = 0;
    int32_t n_embed = 0;
};

// The encoder layers over n_new positions written at ring slots
// [write_slot, write_slot + n_new), attending slots [read_start,
// read_start + read_len), then the projector.
EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& weights, const HParams& hparams,
                                            const causal_lm::KvCache& ring, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool flash);

// ---- decoder and time conditioning (graph.cpp) ----

// cos(t f_i) for i < E/2, then sin(t f_i), in double precision.
std::vector<float> time_embedding(const std::vector<float>& inv_freq, int32_t delay);

// Makes the session's "ada.scale_all" for `delay` (kept while the delay
// stays the same). 0, 4 or 7 (logged).
transcribe_status compute_ada_scales(Session& session, const Model& model, int32_t delay);

// The decoder with each layer's FFN norm scaled by its column of `scales`
// (views made in ctx, the graph's context; the file's norms when null) and
// its head at F32 precision.
audio_llm::Decoder decoder_of(ggml_context* ctx, const Weights& weights, const HParams& hparams, ggml_tensor* scales);

using PrefillGraph = audio_llm::PrefillGraph;  // audio "dec.audio_in" F32 [H, T]
using StepGraph = audio_llm::StepGraph;        // audio "step.audio_in" F32 [H, 1]
using VerifyGraph = audio_llm::VerifyGraph;

// The prompt of T tokens with audio embedding p added at position p;
// logits "dec.logits_raw" [V] of the last one, or "dec.logits_all" [V, T].
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& weights, const HParams& hparams,
                                 const causal_lm::KvCache& cache, ggml_tensor* scales, int T, bool flash,
                                 bool all_logits);
StepGraph build_step_graph(ggml_context* ctx, const Weights& weights, const HParams& hparams,
                           const causal_lm::KvCache& cache, ggml_tensor* scales, int n_kv, bool flash);
VerifyGraph build_verify_graph(ggml_context* ctx, const Weights& weights, const HParams& hparams,
                               const causal_lm::KvCache& cache, ggml_tensor* scales, int T_verify, int n_kv,
                               bool flash);

// The padded prefill ("dec.batched.*") and the batched step graph
// ("step.batched.*", with one audio embedding per row) over the batched
// cache, each layer's FFN norm scaled by `scales`; flash attention.
audio_llm::BatchedPrefillIO build_prefill_graph_batched(ggml_context* ctx, const Weights& weights,
                                                        const HParams& hparams, const causal_lm::KvCache& cache,
                                                        ggml_tensor* scales, int T_prompt, int n_batch);
audio_llm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& weights,
                                                     const HParams& hparams, const causal_lm::KvCache& cache,
                                                     ggml_tensor* scales, int n_kv, int n_batch);
// ---- run (run.cpp) ----

// The PCM with 32 tokens of leading silence, rounded up to whole tokens and
// followed by delay + 11 tokens of silence, as a finished stream has it.
std::vector<float> padded_clip(const HParams& hparams, const float* pcm, int n, int32_t delay);
// The draft length of the run parameters: 1 without them or below 60
// bytes, 0 for 0, else clamped to 1..8.
int32_t draft_length(const transcribe_run_params* params);
// Decoder cache positions for n_audio positions and drafts of k: the
// smallest 2048 x 2^j >= n_audio + k, and always above n_audio.
int32_t kv_positions_for(int32_t n_audio, int32_t k);

// The model's sample rate, 1 below 2.
int64_t rate_of(const Model& model);
// Control tokens removed, decoded, whitespace trimmed.
std::string detok(const Model& model, const std::vector<int32_t>& ids);

transcribe_status forward_buffer(Session& session, const Model& model, const float* pcm, int n, int32_t delay,
                                 bool debug_dump, int32_t k, std::string& out_text);

// ---- registry slots ----

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n,
                            const transcribe_run_params* params);

// ---- stream (stream.cpp) ----

bool accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t tag);
transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params* run_params,
                                  const transcribe_stream_params* stream_params);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                               const transcribe_stream_params* stream_params);
transcribe_status stream_feed(transcribe_session* session, const float* pcm, int n_samples,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void stream_reset(transcribe_session* session);

// One processing pass over what the stream holds (the final one pads the
// stream with trailing silence); *changed tells whether the text moved
// (always on the final pass).
transcribe_status stream_process(Session& session, const Model& model, bool final, bool* changed);
// Allocates the graph on the session scheduler, lets `upload` fill the
// inputs and computes; the compute time into *compute_us when not null.
bool stream_run_graph(Session& session, const Model& model, ggml_cgraph* graph, const std::function<void()>& upload,
                      int64_t* compute_us);
// Moves ring slots [fill - keep, fill) to [0, keep) in every encoder layer.
void compact_enc_ring(Session& session, const Model& model, int32_t keep, int32_t fill);

}  // namespace transcribe::voxtral_realtime
