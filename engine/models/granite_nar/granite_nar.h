// The non-autoregressive granite speech family: the granite conformer
// encoder with a character CTC head mid-way and a BPE CTC head at the end,
// a block projector that turns each block of encoder frames into a few
// audio embeddings, and one bidirectional pass of a granite language model
// that edits the BPE CTC hypothesis, interleaved with free slots, into the
// transcript.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/audio_llm/decoder.h"
#include "core/audio_llm/records.h"
#include "core/frontends/mel.h"
#include "core/model.h"
#include "core/tokenizer/tokenizer.h"
#include "models/granite/granite.h"

struct gguf_context;

namespace transcribe::granite_nar {

inline constexpr const char* k_default_variant = "granite-speech-nar";
// Positions of the text model kept free for the text slots.
inline constexpr int64_t k_reserved_positions = 256;
inline constexpr int k_encoder_graph_nodes = 16384;
inline constexpr int k_projector_graph_nodes = 4096;
inline constexpr int k_forward_graph_nodes = 16384;

struct GraniteNarHParams : granite::EncoderKeys {
    int32_t enc_bpe_output_dim = 0;  // BPE CTC classes; 0: no BPE head
    int32_t enc_bpe_pool_window = 0;  // frames pooled per hypothesis group
    int32_t enc_bpe_blank_id = 0;
    int32_t enc_self_cond_layer = 0;  // kept; the mid head follows layer n_layers / 2
    // Captured layers: k > 0 is layer k - 1, k < 0 counts from the end, 0 is layer 0.
    std::vector<int32_t> enc_layer_indices = {-1};

    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_mlp_ratio = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_dim = 0;
    int32_t prj_num_encoder_layers = 0;
    int32_t prj_block_size = 0;       // encoder frames per projector block
    int32_t prj_downsample_rate = 0;  // frames per audio embedding
    int32_t prj_llm_dim = 0;
    float prj_layernorm_eps = 1e-5f;
    bool prj_attn_bias = true;  // kept; every bias is required
    bool prj_mlp_bias = true;   // kept
    bool scale_projected_embeddings = true;  // kept

    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;  // kept; the FFN is SiLU
    float dec_rms_norm_eps = 1e-5f;
    float dec_rope_theta = 10000.0f;
    int32_t dec_max_position_embeddings = 0;
    bool dec_tie_word_embeddings = true;  // kept; the head is always the embedding
    int32_t dec_vocab_size = 0;
    float dec_embedding_multiplier = 1.0f;
    float dec_logits_scaling = 1.0f;
    float dec_attention_multiplier = 1.0f;
    float dec_residual_multiplier = 1.0f;
    int32_t bos_id = -1;  // the tokenizer's, over the file's
    int32_t eos_id = -1;  // the tokenizer's, over the file's
    int32_t pad_id = -1;  // kept

    std::string fe_type;  // kept
    int32_t fe_sample_rate = 0;
    int32_t fe_num_mels = 0;
    int32_t fe_n_fft = 0;
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    std::string fe_pad_mode = "reflect";
    std::string fe_mel_norm = "htk";  // kept

    std::vector<std::string> ctc_chars;  // kept
};

// The same 34 references as the autoregressive family's layer.
using GraniteNarEncBlock = granite::GraniteEncBlock;

// Q = projector hidden, R = Q * mlp_ratio.
struct GraniteNarProjBlock {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* q_w = nullptr;  // [Q, Q]
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* o_w = nullptr;
    ggml_tensor* o_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;  // [Q, R]
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;  // [R, Q]
    ggml_tensor* fc2_b = nullptr;
};

// The layer's norms, q, k, v, o, gate, up and down (never packed).
using GraniteNarDecBlock = audio_llm::DecoderLayer;

struct GraniteNarWeights : granite::EncoderWeights {
    ggml_tensor* ctc_bpe_w = nullptr;  // [E, B]; null without BPE head
    ggml_tensor* ctc_bpe_b = nullptr;
    std::vector<ggml_tensor*> layer_norm_w;  // [G] per captured layer
    std::vector<ggml_tensor*> layer_norm_b;
    ggml_tensor* layer_projector_w = nullptr;  // [G n, Q]
    ggml_tensor* layer_projector_b = nullptr;
    ggml_tensor* out_norm_w = nullptr;
    ggml_tensor* out_norm_b = nullptr;
    ggml_tensor* out_linear_w = nullptr;  // [Q, Y]
    ggml_tensor* out_linear_b = nullptr;
    ggml_tensor* query = nullptr;             // [Q, nq, 1]
    ggml_tensor* window_positions = nullptr;  // [Q, S, 1]
    std::vector<GraniteNarProjBlock> proj_blocks;
    ggml_tensor* token_embd = nullptr;  // [Hd, W], also the head
    std::vector<GraniteNarDecBlock> dec_blocks;
    ggml_tensor* output_norm = nullptr;
};

struct GraniteNarModel : audio_llm::ModelBase {
    ~GraniteNarModel() override;
    GraniteNarHParams hparams;
    GraniteNarWeights weights;
    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
};

// Both flash switches are off and have no effect in this family; no cache.
struct GraniteNarSession : audio_llm::SessionBase {
    GraniteNarSession() { dec_use_flash = false; }
    std::vector<float> mel_input;       // stacked frames, frame-major
    std::vector<float> enc_features;    // concatenated captures [E n, T]
    std::vector<float> ctc_logits;      // character CTC [O, T]
    std::vector<float> bpe_logits;      // BPE CTC [B, T]
    std::vector<float> audio_features;  // projector output [Y, n_audio]
    int32_t n_frames = 0;               // stacked frames T
    int32_t n_audio = 0;
};

// Sample rate 16000, no timestamps, no translation, feature bit 0x8.
void apply_family_invariants(transcribe_model& model);
// The text decoder's hyper-parameters (granite's numbers) and its
// description over the weights (separate gate and up, the head tied).
audio_llm::DecoderShape decoder_shape(const GraniteNarHParams& h);
audio_llm::Decoder decoder_of(const GraniteNarWeights& w, const GraniteNarHParams& h);
// Every "stt.granite_nar." / "stt.frontend." key and the checks on them: 0,
// 1 for a null file, 4 (logged) on the first failure.
transcribe_status read_granite_nar_hparams(const gguf_context* gguf, GraniteNarHParams& h);
// Every weight tensor, checked by name, type and shape: 0, 1 for a null
// context, 4 (logged) at the first missing or mismatching one.
transcribe_status build_granite_nar_weights(ggml_context* ctx, const GraniteNarHParams& h, GraniteNarWeights& w);
// Longest audio whose audio embeddings leave the text slots room in the
// text model's positions; 0 when the keys give no bound.
int64_t granite_nar_max_audio_ms(const GraniteNarHParams& h);
// Sizes of one encoder layer, for the layer shared with the autoregressive family.
// The layer an entry of enc_layer_indices captures (0-based); outside
// 0 .. n_layers - 1 when the entry names no layer.
int32_t captured_layer(int32_t entry, int32_t n_layers);

// ---- host routines shared with the autoregressive family ----

using granite::precompute_attention_dists;
using granite::precompute_last_block_mask;

// Pairs of log-mel frames as encoder input (as the autoregressive family).
transcribe_status compute_mel_encoder_input(const MelFrontend& mel, const float* pcm, int n_samples, int n_threads,
                                            std::vector<float>& out, int& n_frames);

// ---- graphs ----

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;    // "enc.mel_in" [I, T]
    ggml_tensor* dists = nullptr;     // "enc.attention_dists" I32 [block^2]
    ggml_tensor* mask = nullptr;      // "enc.last_block_mask" [block, block, n_blocks]
    ggml_tensor* zero_pad = nullptr;  // "enc.zero_pad" [E, n_blocks * block - T], may be null
    ggml_tensor* cat_out = nullptr;     // "enc.cat_out" [E n, T]
    ggml_tensor* ctc_logits = nullptr;  // "enc.ctc_logits" [O, T]; null when no layer has the head
    ggml_tensor* bpe_logits = nullptr;  // "enc.ctc_bpe_logits" [B, T]; null without BPE head
    ggml_tensor* blank_probs = nullptr;  // "enc.mid_blank_probs" [T]; null when no layer has the head
    ggml_cgraph* graph = nullptr;        // null on failure
    std::vector<ggml_tensor*> dumps;     // sub-module and layer taps, in dump order
    int32_t n_blocks = 0;
    int32_t last_len = 0;
};

struct ProjectorGraph {
    ggml_tensor* enc_in = nullptr;       // "proj.enc_in" [G n, T]
    ggml_tensor* t_pad_zero = nullptr;   // "proj.t_pad_zero" [Q, appended], zeros; may be null
    ggml_tensor* out = nullptr;          // "proj.out" [Y, n_b nq]
    ggml_tensor* qformer_out = nullptr;  // "proj.qformer.out" [Q, nq, n_b]
    ggml_cgraph* graph = nullptr;        // null on failure
    int32_t n_blocks = 0;
    int32_t n_audio = 0;
    int32_t n_appended = 0;
};

struct ForwardGraph {
    ggml_tensor* audio_in = nullptr;     // "dec.audio_in" [Hd, n_audio]
    ggml_tensor* text_ids = nullptr;     // "dec.text_ids" I32 [n_text]
    ggml_tensor* positions = nullptr;    // "dec.positions" I32 [n_audio + n_text]
    ggml_tensor* flat_embeds = nullptr;  // "dec.flat_embeds" [Hd, n_audio + n_text]
    ggml_tensor* logits = nullptr;       // "dec.text_logits" [W, n_text]
    ggml_cgraph* graph = nullptr;        // null on failure
    int32_t n_audio = 0;
    int32_t n_text = 0;
    int32_t n_total = 0;
};

// The encoder over T stacked frames; inputs as the autoregressive family's.
EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& h, int T);
// The projector over T encoder frames; "proj.t_pad_zero" is the run's to zero.
ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& h,
                                     int T);
// One bidirectional pass over n_audio embeddings and n_text slot ids.
ForwardGraph build_forward_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& h,
                                 int n_audio, int n_text);

// ---- host decoding ----

// Greedy CTC over groups of `pool` frames of BPE logits [T][B] (frame-major),
// each group's logits averaged with the frames' importance as weights; a
// group of no importance is blank. With blank 0 the ids are class - 1.
void compute_bpe_ctc_initial_hypothesis(const std::vector<float>& importance, const std::vector<float>& bpe_logits,
                                        int B, int T, int pool, int blank_id, std::vector<int32_t>& out);
// max(2n + 1, 8) copies of `fill` with hypothesis token k at slot 2k + 1.
void add_insertion_slots(const std::vector<int32_t>& hypothesis, int32_t fill, std::vector<int32_t>& out);
// Each slot's argmax over W logits, eos dropped, repeats collapsed (a
// token repeated across an eos slot is kept twice).
void argmax_collapse_drop_eos(const float* logits, int W, int n_slots, int32_t eos_id, std::vector<int32_t>& out);

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int n_samples, const transcribe_run_params* params);

}  // namespace transcribe::granite_nar
