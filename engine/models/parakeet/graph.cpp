// The parakeet encoder graph and its host-computed inputs: the relative
// positional table and the chunked-attention mask.
#include "models/parakeet/graph.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "core/backend.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/log.h"

namespace transcribe::parakeet {

// Row i encodes position first - i, so the table runs downwards, one position per row: first = 2
// with 5 rows gives 2, 1, 0, -1, -2. Each row alternates sine and cosine over width / 2
// frequencies. inv_freq is the caller's scratch, resized and overwritten on every call. Negative
// rows or d count as zero and give an empty table.
void fill_relative_positions(int32_t first, int32_t rows, int32_t d, std::vector<float>& out, std::vector<float>& inv_freq) {
    const int32_t n_rows = std::max(rows, 0);
    const int32_t width = std::max(d, 0);
    // The zero fill matters for an odd width: the loops write 2 * (width / 2) columns, so the last
    // column stays 0.
    out.assign((size_t)n_rows * (size_t)width, 0.0f);
    const int32_t half = width / 2;
    inv_freq.resize((size_t)half);
    const float u = -9.2103405f / (float)(width > 0 ? width : 1);  // -ln(10000) / d
    // Frequencies fall geometrically from 1. For d = 4, u is about -2.3026, so k = 0 gives 1 and k
    // = 1 gives exp(-4.605), about 0.01.
    for (int32_t k = 0; k < half; ++k) inv_freq[(size_t)k] = std::exp((float)(2 * k) * u);
    for (int32_t i = 0; i < n_rows; ++i) {
        const float p = (float)(first - i);
        float* row = out.data() + (size_t)i * (size_t)width;
        for (int32_t k = 0; k < half; ++k) {
            const float a = p * inv_freq[(size_t)k];
            row[2 * k] = std::sin(a);
            row[2 * k + 1] = std::cos(a);
        }
    }
}

// Picks the position of row 0. For a bounded window the table starts at the left context, and left
// + right + 1 rows end at -right. Otherwise the rows are taken as 2T - 1 centred on zero: 9 rows
// start at 4 and end at -4.
void fill_pos_emb(const ParakeetHParams& hparams, int32_t rows, int32_t d, std::vector<float>& out,
                  std::vector<float>& inv_freq) {
    const bool bounded = hparams.att_context_style != ATT_CHUNKED_LIMITED && hparams.att_context_left >= 0 &&
                         hparams.att_context_right >= 0;
    const int32_t first = bounded ? hparams.att_context_left : (std::max(rows, 0) - 1) / 2;
    fill_relative_positions(first, rows, d, out, inv_freq);
}

// Covers every offset between T new queries and L + T keys, from L + T - 1 down to -(T - 1). With
// L = 4 and T = 2 that is 7 rows, 5 to -1. The row count must stay equal to P in
// build_encoder_graph_streaming, where it sizes the positional input.
void fill_stream_pos_emb(const ParakeetHParams& hparams, int32_t L, int32_t T, std::vector<float>& out,
                         std::vector<float>& inv_freq) {
    fill_relative_positions(L + T - 1, L + 2 * T - 1, hparams.d_model, out, inv_freq);
}

// Additive attention mask of T query rows by L + T key columns, 0 where a key is visible and minus
// infinity elsewhere. The keys are the L cached frames followed by the T new ones, so query q sits
// at key L + q. Chunks are counted from cache slot 0, so a chunk starts at the first new frame
// just when L is a multiple of the chunk size.
void fill_stream_chunk_mask(int32_t L, int32_t T, int32_t left, int32_t right, int32_t channel_len,
                            std::vector<float>& out) {
    const int64_t keys = (int64_t)std::max(L, 0) + std::max(T, 0);
    out.assign((size_t)keys * (size_t)std::max(T, 0), -std::numeric_limits<float>::infinity());
    const int64_t chunk = (int64_t)std::max(right, 0) + 1;
    // The left context is rounded down to whole chunks: left = 5 with right = 1 gives chunks of 2
    // and two chunks of history.
    const int64_t left_chunks = std::max(left, 0) / chunk;
    // Valid cache entries sit at the end of the cache, so the first L - channel_len slots hold no
    // audio yet and stay masked. The clamp keeps a length outside 0 to L from moving this bound
    // past the cache.
    const int64_t first_audio = (int64_t)L - std::clamp(channel_len, 0, std::max(L, 0));
    for (int32_t q = 0; q < T; ++q) {
        const int64_t c = ((int64_t)L + q) / chunk;
        // With L = 4, T = 2, left = 4, right = 1 and channel_len = 3, query 0 is in chunk 2. The
        // chunk window would begin at key 0, but first_audio = 1 raises it, so keys 1 to 5 are
        // visible.
        const int64_t start = std::max<int64_t>({0, (c - left_chunks) * chunk, first_audio});
        const int64_t end = std::min<int64_t>((c + 1) * chunk, keys);
        float* row = out.data() + (size_t)q * (size_t)keys;
        for (int64_t k = start; k < end; ++k) row[k] = 0.0f;
    }
}

// Whole-utterance form of the chunk mask, T x T with one row per query. A frame sees its own chunk
// to the end, including frames later than itself, plus the whole chunks that fit in the left
// context. A T of zero or less gives an empty mask.
void fill_chunked_mask(const ParakeetHParams& hparams, int32_t T, std::vector<float>& out) {
    const int32_t n = std::max(T, 0);
    out.assign((size_t)n * (size_t)n, -std::numeric_limits<float>::infinity());
    const bool has_right = hparams.att_context_right >= 0;
    // A right context of -1 gives chunk 0: no key is visible (the file's choice).
    const int64_t chunk = (int64_t)hparams.att_context_right + 1;
    const int64_t left_chunks = has_right && chunk > 0 ? hparams.att_context_left / chunk : 0;
    for (int32_t i = 0; i < n; ++i) {
        // With T = 6, left = 2 and right = 1 the chunk is 2 and left_chunks is 1. Frame 3 is in
        // chunk 1 and sees keys 0 to 3; frame 5 is in chunk 2 and sees keys 2 to 5.
        const int64_t k = has_right && chunk > 0 ? i / chunk : 0;
        const int64_t start = std::max<int64_t>(0, k - left_chunks) * chunk;
        const int64_t end = std::min<int64_t>((k + 1) * chunk, n);
        float* row = out.data() + (size_t)i * (size_t)n;
        for (int64_t j = start; j < end; ++j) row[j] = 0.0f;
    }
}

namespace {

// The order is a contract: an index here is the slot in block0_taps, slot 4 is read back as block
// 0's output, and the first four entries pair with k_short in the sub-block observer.
constexpr const char* k_block0_tags[5] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};

// Passes null through, so a failed tensor creation can be wrapped directly and tested afterwards.
// The input flag makes the graph allocator place the tensor up front, apart from the other inputs,
// so that it can be filled before the compute.
ggml_tensor* input(ggml_tensor* t, const char* name) {
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// w is [in, out] and x is [in, T, ...], giving [out, T, ...]. The bias is optional and is
// broadcast over the frames.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// The match is a substring test on two spellings, not a case-insensitive one; a null name counts
// as not Metal.
bool names_metal(const char* backend_name) {
    return backend_name != nullptr &&
           (std::strstr(backend_name, "Metal") != nullptr || std::strstr(backend_name, "metal") != nullptr);
}

conformer::ConvPolicy conv_policy(const ParakeetHParams& h, const char* backend_name) {
    conformer::ConvPolicy policy;
    policy.direct_pw = conformer::detect_direct_pw(backend_name) ? 1 : 0;
    policy.direct_dw =
        conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true) ? 1 : 0;
    // The pre-encoder's depthwise choice reads the same two variables as the block choice above.
    // It differs in the last argument, which is false on a Metal back end.
    policy.direct_dw_pre = conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW",
                                                          !names_metal(backend_name))
                               ? 1
                               : 0;
    // Just the plain chunked style gets a causal pre-encoder; the style with right context does
    // not.
    policy.causal_pre = h.att_context_style == ATT_CHUNKED_LIMITED ? 1 : 0;
    return policy;
}

// The model's block settings with the graph's attention and convolution choices.
conformer::BlockParams graph_block_params(const ParakeetHParams& h, const conformer::ConvPolicy& policy,
                                          int32_t flash_kv_type) {
    conformer::BlockParams params = block_params(h);
    params.flash_kv_type = flash_kv_type;
    // The override call takes both flags, but an encoder graph has a use for the first one alone.
    bool encoder_flash = true;
    bool decoder_flash = true;
    flash::apply_env_overrides(encoder_flash, decoder_flash);
    params.use_flash = encoder_flash ? 1 : 0;
    params.direct_pw = policy.direct_pw;
    params.direct_dw = policy.direct_dw;
    return params;
}

// "enc.final", then the prompt MLP when the model has one, the output and
// the graph (`graph` when given). False after an error line naming `who`.
bool finish_encoder(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& h, ggml_tensor* x,
                    int64_t batch, EncoderBuild& r, const char* who, ggml_cgraph* graph = nullptr) {
    const int64_t T = x->ne[1];
    r.final = x;
    ggml_set_name(r.final, "enc.final");
    debug::mark_tensor_for_dump(r.final);

    ggml_tensor* out = r.final;
    if (h.has_prompt) {
        // With a prompt the graph's result is the MLP output and "enc.final" becomes an
        // intermediate. Marking it as an output keeps the allocator from reusing its memory, so it
        // can still be read after the compute.
        ggml_set_output(r.final);
        // One prompt vector per frame and batch item. The reshape below drops the trailing
        // dimension so that the concatenation along dimension 0 widens each frame from its encoder
        // width to that width plus num_prompts.
        r.prompt_one_hot = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, h.num_prompts, T, batch, 1);
        if (r.prompt_one_hot == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to allocate prompt.one_hot.in tensor", who);
            return false;
        }
        input(r.prompt_one_hot, "prompt.one_hot.in");
        ggml_tensor* one_hot = ggml_reshape_3d(ctx, r.prompt_one_hot, h.num_prompts, T, batch);
        ggml_tensor* joined = ggml_concat(ctx, r.final, one_hot, 0);
        ggml_tensor* hidden = ggml_relu(ctx, linear(ctx, w.prompt_mlp0_w, w.prompt_mlp0_b, joined));
        r.prompted = linear(ctx, w.prompt_mlp2_w, w.prompt_mlp2_b, hidden);
        ggml_set_name(r.prompted, "enc.prompted");
        debug::mark_tensor_for_dump(r.prompted);
        out = r.prompted;
    }
    r.output = out;
    ggml_set_output(r.output);
    // The streaming builder passes the graph it has already given to its blocks for the cache
    // writes; a fresh graph here would lose them. r.graph is assigned at this point alone, so a
    // builder that returns early leaves it as constructed.
    r.graph = graph != nullptr ? graph : ggml_new_graph_custom(ctx, k_encoder_graph_nodes, false);
    if (r.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_new_graph_custom failed", who);
        return false;
    }
    ggml_build_forward_expand(r.graph, r.output);
    if (h.has_prompt) ggml_build_forward_expand(r.graph, r.final);
    return true;
}

}  // namespace

// user must point to an array of at least five tensor pointers, as block0_taps does. The tag's
// index in k_block0_tags selects the slot; unknown tags are ignored.
void parakeet_block0_observer_cb(void* user, const char* tag, ggml_tensor* tensor) {
    if (user == nullptr || tag == nullptr || tensor == nullptr) return;
    auto* taps = static_cast<ggml_tensor**>(user);
    for (int i = 0; i < 5; ++i) {
        if (std::strcmp(tag, k_block0_tags[i]) != 0) continue;
        char name[GGML_MAX_NAME];
        std::snprintf(name, sizeof(name), "enc.block.0.%s", tag);
        // ggml copies the name into the tensor, so the stack buffer may go out of scope.
        ggml_set_name(tensor, name);
        taps[i] = debug::mark_tensor_for_dump(tensor);
        return;
    }
}

// Counterpart of the block 0 observer for the other selected blocks. It appends to a list instead
// of filling fixed slots, uses the short names (block 3's "after_ff1" becomes "enc.block.3.ff1")
// and ignores the "out" tag, since the builder records block outputs itself.
void parakeet_subblock_observer_cb(void* user, const char* tag, ggml_tensor* tensor) {
    auto* sub = static_cast<SubblockTaps*>(user);
    if (sub == nullptr || sub->build == nullptr || tag == nullptr || tensor == nullptr) return;
    static constexpr const char* k_short[4] = {"ff1", "attn", "conv", "ff2"};
    for (int i = 0; i < 4; ++i) {
        if (std::strcmp(tag, k_block0_tags[i]) != 0) continue;
        char name[GGML_MAX_NAME];
        std::snprintf(name, sizeof(name), "enc.block.%d.%s", sub->block, k_short[i]);
        ggml_set_name(tensor, name);
        debug::mark_tensor_for_dump(tensor);
        sub->build->subblock_taps.emplace_back(name, tensor);
        return;
    }
}

// Reads block numbers separated by spaces, tabs or commas. Numbers outside 0 to n_layers - 1 are
// dropped, while the first thing that is not a number ends the parse and keeps what came before.
// "3, 1,1,x,2" with 4 layers gives {1, 3}.
std::vector<int32_t> parse_block_selection(const char* text, int32_t n_layers) {
    std::vector<int32_t> out;
    if (text == nullptr) return out;
    const char* p = text;
    while (*p != '\0') {
        if (*p == ' ' || *p == '\t' || *p == ',') {
            ++p;
            continue;
        }
        const char* digits = (*p == '-' || *p == '+') ? p + 1 : p;
        // strtol would skip other white space, such as a newline, on its own; testing for a digit
        // first makes such characters end the list. A signed number still parses, so "-1" is
        // dropped by the range test without stopping the scan.
        if (!std::isdigit(static_cast<unsigned char>(*digits))) break;
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p) break;
        // The test runs on the long value before narrowing. A number too large for long comes back
        // saturated and fails it too.
        if (v >= 0 && v < n_layers) out.push_back(static_cast<int32_t>(v));
        p = end;
    }
    // Sorted order is required, not cosmetic: build_encoder_graph looks blocks up with
    // binary_search.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Builds the offline graph in ctx: mel input, pre-encoder, conformer blocks, then finish_encoder.
// It computes nothing; the input tensors left in the result (mel, positions, masks, prompt) must
// be filled once the graph is allocated. Which of them exist depends on the attention style, the
// override and the batch, so each has to be checked before filling. A failure returns the partly
// filled result.
EncoderBuild build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& h,
                                 int32_t n_frames, int32_t flash_kv_type, const char* backend_name,
                                 const BufferedStreamMaskOverride* mask_override, int32_t batch, bool padding_masks) {
    EncoderBuild r;
    if (ctx == nullptr || n_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void*>(ctx), n_frames);
        return r;
    }
    if (h.subsampling_factor != 8) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                h.subsampling_factor);
        return r;
    }
    if (h.num_mels < 1 || h.num_mels % 8 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d",
                h.num_mels, 8);
        return r;
    }
    const int64_t B = batch > 1 ? batch : 1;
    r.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_frames, h.num_mels, 1, B);
    if (r.mel_in == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
        return r;
    }
    debug::mark_tensor_for_dump(input(r.mel_in, "mel.in"));

    const conformer::ConvPolicy policy = conv_policy(h, backend_name);

    // Padding masks need at least two items; a batch of one or less is built as a single item
    // without them.
    const bool batch_masks = B >= 2 && padding_masks;
    // Causal pre-encoders are masked too: their last frames read one frame
    // past an item's end, which in a padded batch is not zero.
    conformer::PreEncodeValidMasks* masks = batch_masks ? &r.valid_masks : nullptr;
    ggml_tensor* x = conformer::build_pre_encode(ctx, w.pre_encode, r.mel_in, policy, "enc.pre_encode", "parakeet", masks);
    if (x == nullptr) return r;  // logged by the pre-encoder
    r.pre_encode_out = debug::mark_tensor_for_dump(x);
    if (h.xscaling) {
        x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(h.d_model)));
        ggml_set_name(x, "enc.pre_encode.xscaled");
    }
    // The frame count after subsampling is read from the built tensor, and every later input is
    // sized from it rather than from n_frames.
    const int64_t T = x->ne[1];

    if (!w.blocks.empty()) {
        // The style with right context is treated as chunked just when the caller supplies a mask
        // override; without one it falls back to bounded or full attention according to its
        // context sizes.
        const bool chunked = h.att_context_style == ATT_CHUNKED_LIMITED ||
                             (h.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC && mask_override != nullptr);
        const bool bounded = !chunked && h.att_context_left >= 0 && h.att_context_right >= 0;
        // A bounded window needs one row per offset inside it: left = right = 128 gives 257 rows
        // whatever the length. Full and chunked attention need every offset, so T = 100 gives 199.
        const int64_t P = bounded ? (int64_t)h.att_context_left + h.att_context_right + 1 : 2 * T - 1;
        r.pos_emb = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.d_model, P), "pos_emb.in");
        // Dimension 0 is the key and dimension 1 the query, which matches the row layout written
        // by fill_chunked_mask.
        if (chunked) r.chunked_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, T, 1, 1), "attn.chunked_mask.in");
        if (mask_override != nullptr && mask_override->valid_frames >= 0 && mask_override->valid_frames < T) {
            r.conv_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, 1, 1), "conv.pad_mask.in");
        }
        if (batch_masks) {
            r.attn_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, 1, B), "attn.pad_mask.in");
            // The batch index sits in dimension 2 here but in dimension 3 of the attention mask,
            // so the two inputs differ in shape though both hold T x B values. With batch masks
            // on, this tensor is the one the blocks receive.
            r.conv_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, B, 1), "conv.pad_mask.batch.in");
        }

        conformer::BlockParams params = graph_block_params(h, policy, flash_kv_type);
        params.att_style = chunked ? 1 : 0;
        params.chunk_mask = r.chunked_mask;
        params.att_mask = r.attn_pad_mask;
        params.conv_mask = r.conv_pad_mask;

        const int32_t n_layers = static_cast<int32_t>(w.blocks.size());
        const std::vector<int32_t> selected = parse_block_selection(debug::dump_sub_blocks_spec(), n_layers);
        const bool all_blocks = debug::dump_all_blocks_requested();
        r.block_outputs.assign(w.blocks.size(), nullptr);
        for (int32_t i = 0; i < n_layers; ++i) {
            const conformer::BlockView view = w.blocks[(size_t)i].view();
            conformer::BlockObserver observer;
            // The observer holds a raw pointer to this local, which lives for one iteration. The
            // callback may therefore run during build_conformer_block but must not be kept for
            // later.
            SubblockTaps sub{&r, i};
            const conformer::BlockObserver* obs = nullptr;
            if (i == 0) {
                observer = {parakeet_block0_observer_cb, r.block0_taps};
                obs = &observer;
            } else if (std::binary_search(selected.begin(), selected.end(), i)) {
                observer = {parakeet_subblock_observer_cb, &sub};
                obs = &observer;
            }
            x = conformer::build_conformer_block(ctx, x, r.pos_emb, view, params, obs);
            if (x == nullptr) return r;
            if (i == 0) {
                // Block 0's output is taken from the observer's "out" slot, while later blocks use
                // the returned tensor directly.
                r.block_outputs[0] = r.block0_taps[4];
            } else {
                r.block_outputs[(size_t)i] = x;
                // 24 layers give middle block 12 and last block 23; with 2 layers block 1 is both.
                // A single-layer model reaches neither branch, so the middle and last fields keep
                // their initial values.
                if (i == n_layers / 2) {
                    r.mid_block_out = debug::mark_tensor_for_dump(x);
                    r.mid_block_index = i;
                }
                if (i == n_layers - 1) {
                    r.last_block_out = debug::mark_tensor_for_dump(x);
                    r.last_block_index = i;
                }
            }
            if (all_blocks) debug::mark_tensor_for_dump(x);
        }
    }
    finish_encoder(ctx, w, h, x, B, r, "parakeet encoder");
    return r;
}

// Builds the graph for one chunk of a stream. Each block reads its caches from io's input vectors,
// which must have one entry per block, and gets new output tensors that this function stores in
// io's output vectors. The output vectors are replaced on each call and belong to ctx, so they
// must not be used after ctx is freed.
EncoderBuild build_encoder_graph_streaming(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& h,
                                           int32_t n_mel_chunk_frames, int32_t drop, StreamingEncoderCacheIO& io,
                                           int32_t flash_kv_type, const char* backend_name) {
    EncoderBuild r;
    if (ctx == nullptr || n_mel_chunk_frames < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                static_cast<void*>(ctx), n_mel_chunk_frames);
        return r;
    }
    if (h.subsampling_factor != 8) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                h.subsampling_factor);
        return r;
    }
    if (h.att_context_style != ATT_CHUNKED_LIMITED) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return r;
    }
    const size_t n_blocks = w.blocks.size();
    const auto n_layers = static_cast<int32_t>(n_blocks);
    if (io.channel_in.size() != n_blocks || io.time_in.size() != n_blocks) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
                "time=%zu)",
                n_layers, io.channel_in.size(), io.time_in.size());
        return r;
    }
    const conformer::ConvPolicy policy = conv_policy(h, backend_name);

    r.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_chunk_frames, h.num_mels);
    if (r.mel_in == nullptr) return r;
    debug::mark_tensor_for_dump(input(r.mel_in, "stream.mel.in"));
    ggml_tensor* x = conformer::build_pre_encode(ctx, w.pre_encode, r.mel_in, policy, "stream.enc.pre_encode",
                                                 "parakeet stream", nullptr);
    if (x == nullptr) return r;  // logged by the pre-encoder
    r.pre_encode_out = x;
    if (h.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(h.d_model)));
    const int64_t t_pre = x->ne[1];
    if (drop > 0) {
        // At least one frame must remain. With 5 pre-encoded frames and drop = 2, the view starts
        // at row 2 and leaves T = 3.
        if (drop >= t_pre) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop,
                    static_cast<long long>(t_pre));
            return r;
        }
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], t_pre - drop, x->nb[1], static_cast<size_t>(drop) * x->nb[1]));
    }
    const int64_t T = x->ne[1];
    // The cache length comes from block 0 and is applied to every block, so all channel caches
    // must share it.
    const int64_t L = n_blocks > 0 && io.channel_in[0] != nullptr ? io.channel_in[0]->ne[1] : 0;
    // Caching keys and values replaces caching the layer inputs. It needs both vectors at full
    // size and is switched off while debugging is enabled.
    const bool kv_mode = !debug::enabled() && io.k_in.size() == n_blocks && io.v_in.size() == n_blocks;
    const int64_t P = L + 2 * T - 1;
    // Projected positions are reusable for exactly one P, since it fixes their row count. On a
    // match the positional input is not created at all, so there is nothing to fill; otherwise
    // each block projects r.pos_emb itself.
    const bool memo = io.pos_proj_len == P && io.pos_proj.size() == n_blocks;
    if (!memo) r.pos_emb = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.d_model, P), "stream.pos_emb.in");
    r.chunked_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, L + T, T, 1, 1), "stream.attn.chunked_mask.in");
    // The graph is made before the blocks because they receive it through cache_graph;
    // finish_encoder must then extend this same graph.
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, k_encoder_graph_nodes, false);
    if (r.chunked_mask == nullptr || graph == nullptr || (!memo && r.pos_emb == nullptr)) return r;

    conformer::BlockParams params = graph_block_params(h, policy, flash_kv_type);
    // The positional table here spans all offsets, so the window is left open and the chunk mask
    // alone limits what a frame sees.
    params.att_left = -1;
    params.att_right = -1;
    params.att_style = 1;
    params.chunk_mask = r.chunked_mask;
    params.cache_graph = graph;
    // Left frames the convolution carries between chunks. Without an explicit context it is the
    // kernel size less one, so a kernel of 9 keeps 8 frames.
    const int64_t k1 = h.conv_context_left >= 0 ? h.conv_context_left : h.conv_kernel - 1;
    io.channel_out.assign(n_blocks, nullptr);
    io.time_out.assign(n_blocks, nullptr);
    // Outside key/value mode these vectors are empty; in that mode the channel_out entries stay
    // null instead.
    io.k_out.assign(kv_mode ? n_blocks : 0, nullptr);
    io.v_out.assign(kv_mode ? n_blocks : 0, nullptr);
    auto cache_out = [&](int64_t ne0, int64_t ne1, const char* format, int32_t i) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
        if (t == nullptr) return t;
        ggml_format_name(t, format, i);
        // The output flag keeps the new cache contents from being overwritten by later nodes, so
        // they can be read after the compute.
        ggml_set_output(t);
        return t;
    };
    for (int32_t i = 0; i < n_layers; ++i) {
        // params is shared by all iterations, so each per-block pointer has to be set again here
        // or a block would use its predecessor's cache.
        const auto k = static_cast<size_t>(i);
        params.x_cache = io.channel_in[k];
        params.conv_cache = io.time_in[k];
        params.conv_cache_out = io.time_out[k] = cache_out(k1, h.d_model, "stream.cache_tm_out.%d", i);
        if (params.conv_cache_out == nullptr) return r;
        if (kv_mode) {
            params.k_cache = io.k_in[k];
            params.v_cache = io.v_in[k];
            params.k_cache_out = io.k_out[k] = cache_out(h.d_model, L, "stream.cache_k_out.%d", i);
            params.v_cache_out = io.v_out[k] = cache_out(h.d_model, L, "stream.cache_v_out.%d", i);
            if (params.k_cache_out == nullptr || params.v_cache_out == nullptr) return r;
        } else {
            params.x_cache_out = io.channel_out[k] = cache_out(h.d_model, L, "stream.cache_ch_out.%d", i);
            if (params.x_cache_out == nullptr) return r;
        }
        params.pos_proj = memo ? io.pos_proj[k] : nullptr;
        x = conformer::build_conformer_block(ctx, x, r.pos_emb, w.blocks[k].view(), params);
        if (x == nullptr) return r;
    }
    finish_encoder(ctx, w, h, x, 1, r, "parakeet streaming encoder", graph);
    return r;
}

// Projects the first P rows of s.pos_emb_host through every block's positional weight once and
// keeps the results on the primary back end, so later chunks of the same P can skip that work. The
// caller must have filled the host table for this P: the check covers its size, not its contents.
// Every call rebuilds the cache, even for an unchanged P.
transcribe_status ensure_pos_proj_cache(ParakeetSession& s, const ParakeetModel& model, int32_t P) {
    const ParakeetHParams& h = model.hparams;
    const size_t needed = static_cast<size_t>(std::max(P, 0)) * static_cast<size_t>(std::max(h.d_model, 0));
    if (P < 1 || s.pos_emb_host.size() < needed) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
                s.pos_emb_host.size(), P, h.d_model);
        return TRANSCRIBE_ERR_BACKEND;
    }
    if (s.pos_proj_ctx != nullptr) ggml_free(s.pos_proj_ctx);
    s.pos_proj_ctx = nullptr;
    safe_buffer_free(s.pos_proj_buffer);
    s.pos_proj_buffer = nullptr;
    const size_t n_blocks = model.weights.blocks.size();
    // The old tensors went with their context, so the pointers are cleared at once.
    s.pos_proj.assign(n_blocks, nullptr);
    // The length stays -1 until the compute has succeeded. Because P is at least 1, a cache left
    // half built by any early return below cannot match a requested length.
    s.pos_proj_len = -1;

    // This context holds tensor descriptions alone, one per block with room for two more; the data
    // goes into the back-end buffer allocated below.
    ggml_init_params memo_params = {(n_blocks + 2) * ggml_tensor_overhead(), nullptr, /*no_alloc=*/true};
    s.pos_proj_ctx = ggml_init(memo_params);
    if (s.pos_proj_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const int64_t hd = h.d_model / std::max(h.n_heads, 1);
    for (size_t i = 0; i < n_blocks; ++i) {
        s.pos_proj[i] = ggml_new_tensor_3d(s.pos_proj_ctx, GGML_TYPE_F32, hd, P, h.n_heads);
        if (s.pos_proj[i] == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        ggml_format_name(s.pos_proj[i], "stream.pos_proj.%zu", i);
    }
    s.pos_proj_buffer = ggml_backend_alloc_ctx_tensors(s.pos_proj_ctx, model.plan.primary);
    if (s.pos_proj_buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;

    ggml_init_params graph_params = {size_t{4194304}, nullptr, /*no_alloc=*/true};
    ggml_context* ctx = ggml_init(graph_params);
    if (ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // Frees the temporary graph context on every return path. The copy targets live in
    // s.pos_proj_ctx and its buffer, so they outlive it.
    struct Closer {
        ggml_context* ctx;
        ~Closer() { ggml_free(ctx); }
    } closer{ctx};
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, 512, false);
    ggml_tensor* positions = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.d_model, P), "pos_proj.pos_emb.in");
    if (graph == nullptr || positions == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    for (size_t i = 0; i < n_blocks; ++i) {
        ggml_tensor* p = ggml_mul_mat(ctx, model.weights.blocks[i].attn_pos_w, positions);
        // The projection is split into heads as [hd, n_heads, P], then permuted to [hd, P,
        // n_heads] to match the cache tensor. The permutation yields a non-contiguous view, which
        // ggml_cont lays out in order. A width of 1024 with 8 heads gives hd = 128.
        p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, p, hd, h.n_heads, P), 0, 2, 1, 3));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, p, s.pos_proj[i]));
    }
    if (!ensure_sched(s, model)) return TRANSCRIBE_ERR_BACKEND;
    // The scheduler is shared with the session's other graphs, so its previous allocation is
    // dropped before this one is made.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, graph)) return TRANSCRIBE_ERR_BACKEND;
    // The tensor has no memory until the scheduler has allocated the graph, so the upload has to
    // come after that step and before the compute.
    ggml_backend_tensor_set(positions, s.pos_emb_host.data(), 0, needed * sizeof(float));
    s.cpu.configure(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
    s.pos_proj_len = P;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
