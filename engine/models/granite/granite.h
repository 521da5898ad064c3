// The granite speech family: log-mel frames stacked in pairs, a conformer
// encoder with block-local relative attention and a mid-layer CTC bypass, a
// windowed Q-Former projector that turns each window of frames into a few
// audio tokens, and a decoder-only language model fed with them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/audio_llm/batch.h"
#include "core/audio_llm/decoder.h"
#include "core/audio_llm/graphs.h"
#include "core/audio_llm/records.h"
#include "core/blocks/causal_lm.h"
#include "core/frontends/mel.h"
#include "core/model.h"
#include "core/tokenizer/tokenizer.h"
#include "models/granite/block_attn.h"

struct gguf_context;

namespace transcribe::granite {

inline constexpr const char* k_default_variant = "granite-speech";
// Positions of the language model kept free for the prompt text and the output.
inline constexpr int64_t k_reserved_positions = 320;
// Graph sizes of the two audio stages.
inline constexpr int k_encoder_graph_nodes = 16384;
inline constexpr int k_projector_graph_nodes = 4096;

// The conformer encoder's sizes, shared with the non-autoregressive family.
struct EncoderKeys {
    int32_t enc_n_layers = 0;
    int32_t enc_hidden = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_input_dim = 0;
    int32_t enc_output_dim = 0;  // CTC classes (of the bypass; the character head's, class 0 blank)
    int32_t enc_feedforward_mult = 0;
    int32_t enc_conv_kernel_size = 0;
    int32_t enc_conv_expansion = 0;
    int32_t enc_max_pos_emb = 0;
    int32_t enc_context_size = 0;  // attention block, frames
};

struct GraniteHParams : EncoderKeys {
    std::string variant;  // "stt.variant"; selects the prompt wording

    // Layers (counted from 1) whose outputs are concatenated before the last.
    std::vector<int32_t> enc_cat_hidden_layers;

    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_intermediate = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_hidden_size = 0;
    int32_t prj_cross_attn_frequency = 0;  // kept; every layer cross-attends
    std::string prj_hidden_act;
    float prj_layer_norm_eps = 1e-12f;
    int32_t prj_max_pos_emb = 0;  // kept
    std::string prj_position_embedding_type;

    int32_t dec_n_layers = 0;
    int32_t dec_hidden_size = 0;
    int32_t dec_intermediate_size = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 1e-5f;
    float dec_rope_theta = 10000.0f;
    int32_t dec_max_position_embeddings = 0;
    bool dec_tie_word_embeddings = false;
    int32_t dec_vocab_size = 0;
    float dec_embedding_multiplier = 1.0f;
    float dec_logits_scaling = 1.0f;
    float dec_attention_multiplier = 1.0f;
    float dec_residual_multiplier = 1.0f;

    int32_t audio_token_id = 0;  // kept; audio positions are filled directly
    int32_t downsample_rate = 0;
    int32_t window_size = 0;  // encoder frames per projector window

    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t pad_id = -1;
    int32_t n_vocab = 0;  // tokenizer pieces

    std::string fe_type;
    int32_t fe_num_mels = 0;
    int32_t fe_sample_rate = 0;
    int32_t fe_n_fft = 0;
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    float fe_dither = 0.0f;  // kept
    float fe_pre_emphasis = 0.0f;
    float fe_f_min = 0.0f;
    float fe_f_max = 0.0f;
    std::string fe_pad_mode = "reflect";
    bool fe_center = true;  // kept
    std::string fe_mel_norm = "htk";
};

struct ChatTokens {
    int32_t audio = -1;          // "<|audio|>"
    int32_t end_of_text = -1;    // "<|end_of_text|>"
    int32_t pad = -1;            // "<|pad|>"
    int32_t start_of_role = -1;  // "<|start_of_role|>"
    int32_t end_of_role = -1;    // "<|end_of_role|>"
};

// E = encoder hidden, X = E * conv_expansion, F = E * feedforward_mult.
struct GraniteEncBlock {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* norm_ff1_b = nullptr;
    ggml_tensor* ff1_up_w = nullptr;  // [E, F]
    ggml_tensor* ff1_up_b = nullptr;
    ggml_tensor* ff1_down_w = nullptr;  // [F, E]
    ggml_tensor* ff1_down_b = nullptr;
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* attn_q_w = nullptr;   // [E, A]
    ggml_tensor* attn_kv_w = nullptr;  // [E, 2A]
    ggml_tensor* attn_out_w = nullptr;  // [A, E]
    ggml_tensor* attn_out_b = nullptr;
    ggml_tensor* attn_rel_pos_emb = nullptr;  // [head_dim, 2 max_pos_emb + 1]
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* norm_conv_b = nullptr;
    ggml_tensor* pw1_w = nullptr;  // [1, E, 2X]
    ggml_tensor* pw1_b = nullptr;
    ggml_tensor* dw_w = nullptr;  // [K, 1, X]
    ggml_tensor* bn_w = nullptr;
    ggml_tensor* bn_b = nullptr;
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
    ggml_tensor* pw2_w = nullptr;  // [1, X, E]
    ggml_tensor* pw2_b = nullptr;
    ggml_tensor* bn_scale = nullptr;  // [X], folded at load on the CPU back end
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* norm_ff2_b = nullptr;
    ggml_tensor* ff2_up_w = nullptr;
    ggml_tensor* ff2_up_b = nullptr;
    ggml_tensor* ff2_down_w = nullptr;
    ggml_tensor* ff2_down_b = nullptr;
    ggml_tensor* norm_post_w = nullptr;
    ggml_tensor* norm_post_b = nullptr;

    granite_conformer::ShawAttnWeights attention() const {
        return {norm_attn_w, norm_attn_b, attn_q_w, attn_kv_w, attn_rel_pos_emb, attn_out_w, attn_out_b};
    }
};

// Q = projector hidden, Z = projector encoder_hidden_size, N = intermediate.
struct GraniteProjBlock {
    ggml_tensor* sa_q_w = nullptr;  // [Q, Q]
    ggml_tensor* sa_q_b = nullptr;
    ggml_tensor* sa_k_w = nullptr;
    ggml_tensor* sa_k_b = nullptr;
    ggml_tensor* sa_v_w = nullptr;
    ggml_tensor* sa_v_b = nullptr;
    ggml_tensor* sa_out_w = nullptr;
    ggml_tensor* sa_out_b = nullptr;
    ggml_tensor* sa_norm_w = nullptr;
    ggml_tensor* sa_norm_b = nullptr;
    ggml_tensor* ca_q_w = nullptr;  // [Q, Q]
    ggml_tensor* ca_q_b = nullptr;
    ggml_tensor* ca_k_w = nullptr;  // [Z, Q]
    ggml_tensor* ca_k_b = nullptr;
    ggml_tensor* ca_v_w = nullptr;  // [Z, Q]
    ggml_tensor* ca_v_b = nullptr;
    ggml_tensor* ca_out_w = nullptr;
    ggml_tensor* ca_out_b = nullptr;
    ggml_tensor* ca_norm_w = nullptr;
    ggml_tensor* ca_norm_b = nullptr;
    ggml_tensor* ffn_up_w = nullptr;  // [Q, N]
    ggml_tensor* ffn_up_b = nullptr;
    ggml_tensor* ffn_down_w = nullptr;  // [N, Q]
    ggml_tensor* ffn_down_b = nullptr;
    ggml_tensor* ffn_norm_w = nullptr;
    ggml_tensor* ffn_norm_b = nullptr;
};

// The layer's norms, q, k, v, o, gate, up, down and the gate/up packed at
// load (null when not packed).
using GraniteDecBlock = audio_llm::DecoderLayer;

// The encoder's weights, shared with the non-autoregressive family.
struct EncoderWeights {
    ggml_tensor* input_linear_w = nullptr;  // [I, E]
    ggml_tensor* input_linear_b = nullptr;
    ggml_tensor* ctc_proj_w = nullptr;  // [E, O]
    ggml_tensor* ctc_proj_b = nullptr;
    ggml_tensor* ctc_bypass_w = nullptr;  // [O, E]
    ggml_tensor* ctc_bypass_b = nullptr;
    std::vector<GraniteEncBlock> enc_blocks;
};

struct GraniteWeights : EncoderWeights {
    ggml_tensor* proj_query = nullptr;  // [Q, 3, 1]
    ggml_tensor* proj_linear_w = nullptr;  // [Q, H]
    ggml_tensor* proj_linear_b = nullptr;
    ggml_tensor* qformer_final_norm_w = nullptr;
    ggml_tensor* qformer_final_norm_b = nullptr;
    std::vector<GraniteProjBlock> proj_blocks;
    ggml_tensor* token_embd = nullptr;  // [H, W]
    std::vector<GraniteDecBlock> dec_blocks;
    ggml_tensor* output_norm = nullptr;
    ggml_tensor* output = nullptr;  // null when tied to token_embd
};

struct GraniteModel : audio_llm::ModelBase {
    ~GraniteModel() override;
    GraniteHParams hparams;
    GraniteWeights weights;
    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    std::string chat_template;  // "tokenizer.chat_template", may be empty
    ChatTokens chat;
};

// The encoder's flash switch has no effect in this family; the caches are
// made by each run.
struct GraniteSession : audio_llm::SessionBase {
    std::vector<float> mel_input;       // stacked frames, frame-major
    std::vector<float> audio_features;  // projector output [H, n_audio]
    int32_t n_audio_tokens = 0;
};

// Sample rate 16000, word timestamps, translation, feature bit 0x8.
void apply_family_invariants(transcribe_model& model);
// Every "stt.granite." / "stt.frontend." key and the checks on them: 0, 1
// for a null file, 4 (logged) on the first failure.
transcribe_status read_granite_hparams(const gguf_context* gguf, GraniteHParams& h);
// Every weight tensor, checked by name, type and shape: 0, 1 for a null
// context, 4 (logged) at the first missing or mismatching one.
transcribe_status build_granite_weights(ggml_context* ctx, const GraniteHParams& h, GraniteWeights& w);
// Longest audio whose tokens fit the language model's positions; 0 when the
// keys give no bound.
int64_t granite_max_audio_ms(const GraniteHParams& h);
// Audio tokens per projector window (0 when the window cannot hold one).
int32_t granite_queries_per_window(const GraniteHParams& h);

// ---- the conformer layer, shared with the non-autoregressive family ----

// Sizes of one encoder layer.
struct EncoderLayerShape {
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t feedforward_mult = 0;
    int32_t conv_expansion = 0;
    int32_t conv_kernel_size = 0;
    int32_t max_pos_emb = 0;
};
EncoderLayerShape encoder_layer_shape(const EncoderKeys& h);

// Binds layer i's 32 file tensors ("enc.blocks.<i>."), messages led by
// `family`. `underscored` picks the names with underscores ("ff1_up",
// "attn_q", "conv_bn", ...) in place of the dotted ones ("ff1.up", ...).
transcribe_status bind_encoder_block(ggml_context* ctx, int i, const EncoderLayerShape& shape, bool underscored,
                                     const char* family, GraniteEncBlock& b);
// n_layers blocks (none below 1) into `blocks`, each as bind_encoder_block.
transcribe_status bind_encoder_blocks(ggml_context* ctx, int32_t n_layers, const EncoderLayerShape& shape,
                                      bool underscored, const char* family, std::vector<GraniteEncBlock>& blocks);

// The input linear, CTC projection and CTC bypass of an encoder of width E
// over I inputs into O classes; messages led by `family`.
transcribe_status bind_encoder_stem(ggml_context* ctx, int64_t I, int64_t E, int64_t O, const char* family,
                                    EncoderWeights& w);
// Every block's batch norm folded into one scale and shift per channel of
// `channels` on `backend`, into *ctx and *buffer; 7 when they cannot be made
// ("<family>: BatchNorm-fusion context allocation failed — out of memory.",
// or the buffer's).
transcribe_status fuse_encoder_batch_norm(EncoderWeights& w, int64_t channels, ggml_backend_t backend,
                                          const char* family, ggml_context** ctx, ggml_backend_buffer_t* buffer);

// The block-local attention's inputs and geometry of one utterance.
struct BlockInputs {
    ggml_tensor* zero_pad = nullptr;  // may be null when T is whole blocks
    ggml_tensor* dists = nullptr;
    ggml_tensor* mask = nullptr;
    int block = 0;
    int n_blocks = 0;
    int last_len = 0;  // frames of the last block
    int T = 0;
};

// The geometry of T frames in blocks and the attention's graph inputs
// "enc.attention_dists" I32 [block^2], "enc.last_block_mask" [block, block,
// n_blocks] and, when T is not whole blocks, "enc.zero_pad" [hidden, pad].
BlockInputs new_block_inputs(ggml_context* ctx, int64_t hidden, int block, int T);

// Longest audio, in ms, whose audio tokens fit `positions` less `reserved`:
// each window of `window` encoder frames (two mel frames of `hop` samples
// each) gives window / downsample tokens (3 when downsample <= 0); 0 when
// the values give no bound.
int64_t max_audio_ms_for(int32_t window, int32_t downsample, int32_t hop, int32_t sample_rate, int32_t positions,
                         int64_t reserved);

// The state after each sub-module, for dumps; members stay null when unused.
struct LayerTaps {
    ggml_tensor* post_ff1 = nullptr;
    ggml_tensor* post_attn = nullptr;
    ggml_tensor* post_conv = nullptr;
    ggml_tensor* post_ff2 = nullptr;
};

// One conformer layer on x [E, T]: half-step FFN, block-local attention,
// convolution module, half-step FFN, final LayerNorm. Null when the
// attention cannot be built (logged).
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const GraniteEncBlock& b, const EncoderLayerShape& shape,
                           const BlockInputs& in, LayerTaps* taps = nullptr);

// Multi-head attention without mask: queries [h d, Lq, B], keys and values
// [h d, Lk, B] -> [h d, Lq, B], scale 1/sqrt(d).
ggml_tensor* qformer_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int n_heads,
                          int head_dim);

// ---- audio graphs ----

// Pairs of log-mel frames as encoder input, frame-major: stacked frame t is
// mel frame 2t then 2t + 1. 1 for no samples or fewer than two frames, 4
// when the front end's layout does not fit (message led by `family`); the
// front end's own status.
transcribe_status compute_mel_encoder_input(const MelFrontend& mel, const float* pcm, int n_samples, int n_threads,
                                            std::vector<float>& out, int& n_frames, const char* family = "granite");

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;       // "enc.mel_in" [I, T]
    ggml_tensor* dists = nullptr;        // "enc.attention_dists" I32 [block^2]
    ggml_tensor* mask = nullptr;         // "enc.last_block_mask" [block, block, n_blocks]
    ggml_tensor* zero_pad = nullptr;     // "enc.zero_pad" [E, n_blocks * block - T], may be null
    ggml_tensor* out = nullptr;          // "enc.out" [E (1 + captures), T]
    ggml_cgraph* graph = nullptr;        // null on failure
    ggml_tensor* input_linear_out = nullptr;
    ggml_tensor* first_block_out = nullptr;
    ggml_tensor* mid_block_out = nullptr;  // layer floor(n_layers / 2), after the bypass
    ggml_tensor* last_block_out = nullptr;
    ggml_tensor* final_out = nullptr;
    int32_t n_blocks = 0;
    int32_t last_len = 0;
};

struct ProjectorGraph {
    ggml_tensor* enc_in = nullptr;   // "proj.enc_in" [Z, T]
    ggml_tensor* enc_pad = nullptr;  // "proj.enc_pad" [Z, appended], zeros; may be null
    ggml_tensor* out = nullptr;      // "proj.out" [H, n_audio]
    ggml_tensor* qformer_out = nullptr;  // "proj.qformer.out" [Q, nq, n_win]
    ggml_tensor* final_out = nullptr;
    ggml_cgraph* graph = nullptr;  // null on failure
    int32_t n_win = 0;
    int32_t n_audio = 0;
    int32_t n_appended = 0;
};

// The encoder over T stacked frames. Its inputs are the run's to fill: the
// table and mask from the two precompute routines (mask slices zero but the
// last), the zero pad with zeros.
EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h, int T);
// The projector over T encoder frames; "proj.enc_pad" is the run's to zero.
ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h, int T);

// ---- language-model graphs ----

// The decoder with the family's numbers: embeddings x embedding_multiplier,
// attention scale attention_multiplier, both residual branches x
// residual_multiplier, rotary over max_position_embeddings, logits divided
// by logits_scaling; `packed` takes the packed gate-up weight where a layer
// has one, else the separate gate and up weights.
audio_llm::DecoderShape decoder_shape(const GraniteHParams& h);
audio_llm::Decoder decoder_of(const GraniteWeights& w, const GraniteHParams& h, bool packed);

// "dec.input_ids", "dec.audio_features" [H, n_audio], "dec.positions",
// "dec.attn_mask"; logits "dec.logits_raw" of position T - 1;
// "dec.audio_injected" is taken before the embedding multiplier.
using PrefillGraph = audio_llm::PrefillGraph;
using StepGraph = audio_llm::StepGraph;

// The prefill's dump points (all at stage "decoder"), messages and shape.
audio_llm::PrefillNames prefill_names();
audio_llm::PrefillTexts prefill_texts();
audio_llm::PrefillShape prefill_shape(int T, int n_audio, int prefix_len, int suffix_len, bool flash);

// The prompt of T = prefix_len + n_audio + suffix_len positions with the
// audio features in place of the placeholders, written to cache rows
// 0 .. T-1 (separate gate and up weights); the logits of the last position.
PrefillGraph build_prefill_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h,
                                 const causal_lm::KvCache& cache, int T, int n_audio, int prefix_len, int suffix_len,
                                 bool flash);
// One token against max_n_kv cache rows (the mask hides rows not yet
// written); the greedy choice on the device.
StepGraph build_step_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h,
                           const causal_lm::KvCache& cache, int max_n_kv, bool flash);

// ---- batched decoder graphs; flash attention only ----

// T padded prompt positions for each of B sequences of the batched cache:
// (token rows x keep + audio) x embedding_multiplier, the layers with the
// family's numbers, each row's last position through the final norm and the
// head, divided by logits_scaling, and its argmax. No graph after "granite
// prefill(batched): invalid arg" for a false flash flag, a null context,
// sizes below 1, or a cache that is not allocated, not of B sequences or
// shorter than T.
audio_llm::BatchedPrefillIO build_prefill_graph_batched(ggml_context* ctx, const GraniteWeights& w,
                                                        const GraniteHParams& h, const causal_lm::KvCache& cache,
                                                        int T, int B, bool flash);
// One token per sequence against n_ctx cache positions (packed gate-up
// weights where the layer has them), the greedy choice per row on the
// device; refused as above with "granite step(batched): invalid arg".
audio_llm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const GraniteWeights& w,
                                                     const GraniteHParams& h, const causal_lm::KvCache& cache,
                                                     int n_ctx, int B, bool flash);

// ---- prompt, run and word timestamps ----

// Tokens generated per run at most.
inline constexpr int k_max_new_tokens = 256;

// The chat prompt around the audio: the instruction of the file's variant,
// or of the task (translation target, word timestamps) in the run
// parameters (may be null); the role form when the chat template and both
// role pieces have it, else the plain form. 0; 1 for a missing or unknown
// translation target; the tokenizer's status.
transcribe_status build_granite_affixes(const GraniteModel& model, const transcribe_run_params* params,
                                        std::vector<int32_t>& prefix, std::vector<int32_t>& suffix);

// The model's text with "[T:n]" tags (n: end of the word before, in
// centiseconds of a counter that restarts every 10 s) into words and at
// most one segment, appended; returns the words joined by blanks.
std::string parse_granite_word_timestamps(const std::string& text, int64_t audio_ms,
                                          std::vector<transcribe_session::WordEntry>& words,
                                          std::vector<transcribe_session::SegmentEntry>& segments);

transcribe_status run(transcribe_session* session, const float* pcm, int n_samples,
                      const transcribe_run_params* params);

// One stored result per utterance, in input order: batched when the decoder
// may use flash attention, there are several utterances and dumps are off,
// otherwise the single run one utterance after another. 0 (statuses in the
// results); 1 bad arguments or a prompt that cannot be built; 4 or 7 for a
// failing batched stage; 13 on abort.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int* n_samples, int n,
                            const transcribe_run_params* params);

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

}  // namespace transcribe::granite
