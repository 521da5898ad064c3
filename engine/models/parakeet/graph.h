// The parakeet encoder graph: one ggml graph over a whole utterance or a
// padded batch, built into a descriptor-only context the caller owns.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "models/parakeet/parakeet.h"

namespace transcribe::parakeet {

inline constexpr size_t k_encoder_graph_nodes = 8192;

// Window of a buffered streaming chunk; the graph reads only `valid_frames`.
struct BufferedStreamMaskOverride {
    int32_t left = 0;
    int32_t chunk = 0;
    int32_t right = 0;
    int32_t valid_frames = -1;  // encoder frames of the window that hold audio
};

// Tensors of one encoder graph; null members were not built.
struct EncoderBuild {
    ggml_tensor* mel_in = nullptr;          // "mel.in" [n_frames, num_mels, 1, B]
    ggml_tensor* pos_emb = nullptr;         // "pos_emb.in" [d_model, P]
    ggml_tensor* chunked_mask = nullptr;    // "attn.chunked_mask.in" [T, T, 1, 1]
    ggml_tensor* conv_pad_mask = nullptr;   // [T, 1, 1, 1] override, or [T, 1, B, 1] batch
    ggml_tensor* attn_pad_mask = nullptr;   // "attn.pad_mask.in" [T, 1, 1, B]
    ggml_tensor* prompt_one_hot = nullptr;  // "prompt.one_hot.in" [num_prompts, T, B, 1]
    conformer::PreEncodeValidMasks valid_masks;
    ggml_tensor* output = nullptr;  // [d_model, T, B]: prompted, else final
    ggml_tensor* pre_encode_out = nullptr;
    ggml_tensor* block0_taps[5] = {};  // after_ff1, after_attn, after_conv, after_ff2, out
    ggml_tensor* mid_block_out = nullptr;
    int32_t mid_block_index = -1;
    ggml_tensor* last_block_out = nullptr;
    int32_t last_block_index = -1;
    ggml_tensor* final = nullptr;  // "enc.final"
    std::vector<ggml_tensor*> block_outputs;
    ggml_tensor* prompted = nullptr;  // "enc.prompted"
    std::vector<std::pair<std::string, ggml_tensor*>> subblock_taps;
    ggml_cgraph* graph = nullptr;
};

// Logs and returns the record as far as built (no graph) on failure.
// `flash_kv_type` is a ggml type or conformer::kFlashKvAuto.
EncoderBuild build_encoder_graph(ggml_context* ctx, const ParakeetWeights& weights, const ParakeetHParams& hparams,
                                 int32_t n_frames, int32_t flash_kv_type, const char* backend_name,
                                 const BufferedStreamMaskOverride* mask_override, int32_t batch, bool padding_masks);

// A fresh compute context for the session, the encoder graph in it, the
// session's scheduler and the graph's allocation: 0, or 4 (logged after
// `prefix` unless it is null).
transcribe_status prepare_encoder_graph(ParakeetSession& s, const ParakeetModel& model, int32_t n_frames,
                                        int32_t batch, bool padding_masks,
                                        const BufferedStreamMaskOverride* mask_override, EncoderBuild& g,
                                        const char* prefix);
// The encoder's intermediate tensors to the dump facility, when it is on.
void dump_encoder_intermediates(const EncoderBuild& g);

// One chunk of cache-aware streaming: the session's per-layer caches in,
// the builder's new caches out (one entry per block each). Owns only its
// lists; the tensors belong to the session and the chunk's context.
struct StreamingEncoderCacheIO {
    std::vector<ggml_tensor*> channel_in;  // [d_model, L] attention inputs
    std::vector<ggml_tensor*> time_in;     // [K1, d_model] convolution left context
    std::vector<ggml_tensor*> channel_out;  // input-cache mode
    std::vector<ggml_tensor*> time_out;
    std::vector<ggml_tensor*> k_in;  // [d_model, L] key and value projections
    std::vector<ggml_tensor*> v_in;
    std::vector<ggml_tensor*> k_out;  // key/value mode
    std::vector<ggml_tensor*> v_out;
    std::vector<ggml_tensor*> pos_proj;  // memo [head_dim, P, n_heads] per block
    int32_t pos_proj_len = -1;           // the memo's P, -1 none
};

// The graph of one chunk of `n_mel_chunk_frames` mel frames: the causal
// pre-encoder, the first `drop` frames cut, the blocks over their caches.
// Key/value caches are used when dumping is off and `io` holds them. Logs
// and returns the record without graph on failure.
EncoderBuild build_encoder_graph_streaming(ggml_context* ctx, const ParakeetWeights& weights,
                                           const ParakeetHParams& hparams, int32_t n_mel_chunk_frames, int32_t drop,
                                           StreamingEncoderCacheIO& io, int32_t flash_kv_type,
                                           const char* backend_name);

// Sinusoidal table of `rows` rows of width `d`, row i for relative position
// first - i; `inv_freq` keeps the d / 2 inverse frequencies.
void fill_relative_positions(int32_t first, int32_t rows, int32_t d, std::vector<float>& out,
                             std::vector<float>& inv_freq);

// The chunk's positional table: L + 2T - 1 rows of width d_model, row i for
// relative position L + T - 1 - i.
void fill_stream_pos_emb(const ParakeetHParams& hparams, int32_t L, int32_t T, std::vector<float>& out,
                         std::vector<float>& inv_freq);
// The chunk's mask, T rows of L + T keys (cached frames first): 0 where the
// key is in the query's chunk of `right` + 1 frames or the left / chunk
// chunks before it and holds audio (the last `channel_len` cached frames or
// the chunk's own), -inf elsewhere.
void fill_stream_chunk_mask(int32_t L, int32_t T, int32_t left, int32_t right, int32_t channel_len,
                            std::vector<float>& out);

// Makes the session's memo of per-block positional projections for P
// relative positions from its `pos_emb_host`: 0, 8 when the table is short
// (old memo kept) or the graph fails, 7 when a context, tensor or buffer
// cannot be made; after those the memo is gone (`pos_proj_len` -1).
transcribe_status ensure_pos_proj_cache(ParakeetSession& session, const ParakeetModel& model, int32_t P);

// BlockObserver callbacks: `user` is the EncoderBuild's block0_taps, or a
// SubblockTaps of the block being built.
void parakeet_block0_observer_cb(void* user, const char* tag, ggml_tensor* tensor);
struct SubblockTaps {
    EncoderBuild* build = nullptr;
    int32_t block = 0;
};
void parakeet_subblock_observer_cb(void* user, const char* tag, ggml_tensor* tensor);

// Block indices from a selection text ("1, 3 5"): sorted, unique, within
// [0, n_layers); parsing stops at the first other character.
std::vector<int32_t> parse_block_selection(const char* text, int32_t n_layers);

}  // namespace transcribe::parakeet
