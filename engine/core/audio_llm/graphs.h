// The single-sequence decoder graphs of the audio-LLM families: the prefill
// of a prompt whose placeholders are replaced by audio embeddings (or with
// one audio embedding added at every position), the one-token step with the
// argmax on the device, and the verification of several tokens at once.
// Each family gives its own messages, tensor names and dump stages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/audio_llm/decoder.h"
#include "core/audio_llm/texts.h"
#include "core/blocks/causal_lm.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::audio_llm {

inline constexpr int k_prefill_nodes = 16384;
inline constexpr int k_step_nodes = 8192;

// The prefill input: the first prefix_len columns of the token embeddings
// emb [d, T_prompt], then audio [d, T_audio], then the last suffix_len
// columns of emb. The placeholders' embeddings in between are dropped.
// Null when the lengths do not add up to T_prompt or the widths differ.
ggml_tensor* splice_audio(ggml_context* ctx, ggml_tensor* emb, ggml_tensor* audio, int prefix_len, int suffix_len);

// A tensor a run hands to the dump facility after the compute.
struct Tap {
    std::string name;
    const char* stage = nullptr;
    ggml_tensor* tensor = nullptr;
};

// Dumps every tap while dumping is on.
void dump_taps(const std::vector<Tap>& taps);

// Where the prompt's audio goes.
enum class AudioEntry {
    splice,  // replaces the n_audio placeholders after the first prefix_len positions
    add,     // one embedding added to every position's token embedding
};

struct PrefillShape {
    int T_prompt = 0;
    int n_audio = 0;  // splice: 0 allowed only with allow_no_audio (no audio input then)
    int prefix_len = 0;
    int suffix_len = 0;
    int64_t audio_width = 0;  // rows of the audio input (splice), the decoder width when 0
    AudioEntry entry = AudioEntry::splice;
    bool allow_no_audio = false;
    bool flash = true;
    bool last_only = false;   // the last layer keeps only the last row after its attention
    bool all_logits = false;  // logits of every row instead of the last one
    int kv_seq = 0;           // the cache block: sequence kv_seq of kv_n_seq
    int kv_n_seq = 1;
};

// The shape of a prompt whose n_audio placeholders after prefix_len
// positions take the audio rows.
PrefillShape splice_shape(int T_prompt, int n_audio, int prefix_len, int suffix_len, bool flash, bool last_only);

// A family's prefill names: the audio input, the logits, and the stages of
// the tensors it keeps for dumps (a null stage keeps none).
struct PrefillNames {
    enum class Block { first, mid, last };  // layer 0, n_layers / 2, n_layers - 1
    struct BlockTap {
        Block block;
        const char* stage;
    };
    const char* audio_input = "dec.enc_out";
    const char* logits = "dec.logits_raw";
    const char* logits_stage = nullptr;  // dumped with the taps when set
    const char* token_emb_stage = nullptr;
    const char* audio_injected = "dec.audio_injected";
    const char* audio_injected_stage = nullptr;
    std::vector<BlockTap> blocks;  // each named "dec.block.<i>.out"
    bool distinct_blocks = false;  // a layer already kept is not kept again
    const char* out_before_head_stage = nullptr;
};

// A family's prefill messages, each led by its own words.
struct PrefillTexts {
    Text<Arg::i, Arg::i> invalid;                // (T_prompt, n_audio)
    Text<Arg::i, Arg::i, Arg::i, Arg::i> split;  // (prefix_len, n_audio, suffix_len, T_prompt)
    Text<Arg::i> no_cache;                       // (T_prompt)
    Text<Arg::i, Arg::i> too_long;               // (T_prompt, the cache's n_ctx)
    Text<> no_graph;
    Text<Arg::ll, Arg::ll> audio_width;  // (audio width, decoder width): the splice does not fit
};

struct PrefillGraph {
    ggml_tensor* input_ids = nullptr;  // I32 [T_prompt]
    ggml_tensor* audio = nullptr;      // F32 [audio width, n_audio] (splice) or [hidden, T_prompt] (add)
    ggml_tensor* positions = nullptr;  // I32 [T_prompt]
    ggml_tensor* attn_mask = nullptr;  // F16 [T_prompt, T_prompt]
    ggml_tensor* logits = nullptr;     // F32 [vocab], or [vocab, T_prompt] with all_logits
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* audio_injected = nullptr;
    ggml_tensor* first_block = nullptr;
    ggml_tensor* mid_block = nullptr;
    ggml_tensor* last_block = nullptr;
    ggml_tensor* out_before_head = nullptr;
    std::vector<Tap> taps;  // the kept tensors with their stages, in graph order, the logits last
    ggml_cgraph* graph = nullptr;
};

// The prompt through every layer of `decoder`, writing cache positions
// 0 .. T_prompt - 1: token embeddings with the audio entered, × the
// embedding scale, the layers, the RMS norm × output_norm and the head (×
// the logits scale) of the last row (every row with all_logits). The graph
// expands the logits, then the kept tensors. No graph after one of the
// texts' messages (or a layer's own).
PrefillGraph build_prefill(ggml_context* ctx, const Decoder& decoder, const causal_lm::KvCache& cache,
                           const PrefillShape& shape, const PrefillNames& names, const PrefillTexts& texts);

// A family's step or verify messages; an empty one is the standard
// "<family> step: ..." text.
struct StepTexts {
    Text<Arg::i> invalid;           // (n_kv)
    Text<Arg::i> no_cache;          // (n_kv)
    Text<Arg::i, Arg::i> too_long;  // (n_kv, the cache's n_ctx)
    Text<> no_graph;
};

// The one-token step graph's tensors.
struct StepIO {
    ggml_tensor* token = nullptr;     // I32 [1], input
    ggml_tensor* position = nullptr;  // I32 [1], input
    ggml_tensor* kv_idx = nullptr;    // I64 [1], input: the cache row written
    ggml_tensor* mask = nullptr;      // F16 [n_kv, 1], input
    ggml_tensor* argmax = nullptr;    // I32 [1], output
    ggml_cgraph* graph = nullptr;
};

struct StepGraph {
    StepIO io;                      // "step.input_id", "step.position", "step.kv_idx", "step.mask", "step.argmax"
    ggml_tensor* audio = nullptr;   // F32 [hidden, 1], with an audio input name
    ggml_tensor* logits = nullptr;  // "step.logits" F32 [vocab]
};

// One token at the cache row "step.kv_idx", attending rows 0 .. n_kv - 1:
// embedding (+ the audio input "audio_input" when named), × the embedding
// scale, every layer, RMS norm, head (× the logits scale), argmax. A graph
// of k_step_nodes nodes. No graph after a message ("<family> step: invalid
// arg (max_n_kv=%d)", "... kv_cache not initialized", "... max_n_kv=%d
// exceeds kv_cache.n_ctx=%d", "... ggml_new_graph_custom failed" unless the
// texts say otherwise).
StepGraph build_step(ggml_context* ctx, const Decoder& decoder, const causal_lm::KvCache& cache, int n_kv, bool flash,
                     const char* family, const StepTexts& texts = {}, const char* audio_input = nullptr);

// A family's verify messages.
struct VerifyTexts {
    Text<Arg::i, Arg::i> invalid;  // (T, n_kv)
    Text<> no_graph;
};

struct VerifyGraph {
    ggml_tensor* input_ids = nullptr;  // "verify.input_ids" I32 [T]
    ggml_tensor* audio = nullptr;      // "verify.audio" F32 [hidden, T]
    ggml_tensor* positions = nullptr;  // "verify.positions" I32 [T]
    ggml_tensor* kv_idx = nullptr;     // "verify.kv_idx" I64 [T]
    ggml_tensor* mask = nullptr;       // "verify.mask" F16 [n_kv, T]
    ggml_tensor* logits = nullptr;     // "verify.logits" [vocab, T]
    ggml_tensor* argmax = nullptr;     // "verify.argmax" I32 [T]
    ggml_cgraph* graph = nullptr;
};

// T tokens written at the rows "verify.kv_idx", each attending the cache
// rows its mask row opens, with one audio embedding added to each: the
// argmax of every row. No graph after one of the texts' messages.
VerifyGraph build_verify(ggml_context* ctx, const Decoder& decoder, const causal_lm::KvCache& cache, int T, int n_kv,
                         bool flash, const VerifyTexts& texts);

}  // namespace transcribe::audio_llm
