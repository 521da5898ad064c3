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

#include "core/debug.h"
#include "core/env.h"
#include "core/log.h"

namespace transcribe::parakeet {

void fill_pos_emb(const ParakeetHParams& hparams, int32_t rows, int32_t d, std::vector<float>& out,
                  std::vector<float>& inv_freq) {
    const int32_t n_rows = std::max(rows, 0);
    const int32_t width = std::max(d, 0);
    out.assign((size_t)n_rows * (size_t)width, 0.0f);
    const int32_t half = width / 2;
    inv_freq.resize((size_t)half);
    const float u = -9.2103405f / (float)(width > 0 ? width : 1);  // -ln(10000) / d
    for (int32_t k = 0; k < half; ++k) inv_freq[(size_t)k] = std::exp((float)(2 * k) * u);

    const bool bounded = hparams.att_context_style != ATT_CHUNKED_LIMITED && hparams.att_context_left >= 0 &&
                         hparams.att_context_right >= 0;
    const int32_t first = bounded ? hparams.att_context_left : (n_rows - 1) / 2;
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

void fill_chunked_mask(const ParakeetHParams& hparams, int32_t T, std::vector<float>& out) {
    const int32_t n = std::max(T, 0);
    out.assign((size_t)n * (size_t)n, -std::numeric_limits<float>::infinity());
    const bool has_right = hparams.att_context_right >= 0;
    // A right context of -1 gives chunk 0: no key is visible (the file's choice).
    const int64_t chunk = (int64_t)hparams.att_context_right + 1;
    const int64_t left_chunks = has_right && chunk > 0 ? hparams.att_context_left / chunk : 0;
    for (int32_t i = 0; i < n; ++i) {
        const int64_t k = has_right && chunk > 0 ? i / chunk : 0;
        const int64_t start = std::max<int64_t>(0, k - left_chunks) * chunk;
        const int64_t end = std::min<int64_t>((k + 1) * chunk, n);
        float* row = out.data() + (size_t)i * (size_t)n;
        for (int64_t j = start; j < end; ++j) row[j] = 0.0f;
    }
}

namespace {

constexpr const char* k_block0_tags[5] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};

ggml_tensor* input(ggml_tensor* t, const char* name) {
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

bool names_metal(const char* backend_name) {
    return backend_name != nullptr &&
           (std::strstr(backend_name, "Metal") != nullptr || std::strstr(backend_name, "metal") != nullptr);
}

}  // namespace

void parakeet_block0_observer_cb(void* user, const char* tag, ggml_tensor* tensor) {
    if (user == nullptr || tag == nullptr || tensor == nullptr) return;
    auto* taps = static_cast<ggml_tensor**>(user);
    for (int i = 0; i < 5; ++i) {
        if (std::strcmp(tag, k_block0_tags[i]) != 0) continue;
        char name[GGML_MAX_NAME];
        std::snprintf(name, sizeof(name), "enc.block.0.%s", tag);
        ggml_set_name(tensor, name);
        taps[i] = debug::mark_tensor_for_dump(tensor);
        return;
    }
}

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
        if (!std::isdigit(static_cast<unsigned char>(*digits))) break;
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p) break;
        if (v >= 0 && v < n_layers) out.push_back(static_cast<int32_t>(v));
        p = end;
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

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

    conformer::ConvPolicy policy;
    policy.direct_pw = conformer::detect_direct_pw(backend_name) ? 1 : 0;
    policy.direct_dw =
        conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true) ? 1 : 0;
    policy.direct_dw_pre = conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW",
                                                          !names_metal(backend_name))
                               ? 1
                               : 0;
    policy.causal_pre = h.att_context_style == ATT_CHUNKED_LIMITED ? 1 : 0;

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
    const int64_t T = x->ne[1];

    if (!w.blocks.empty()) {
        const bool chunked = h.att_context_style == ATT_CHUNKED_LIMITED ||
                             (h.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC && mask_override != nullptr);
        const bool bounded = !chunked && h.att_context_left >= 0 && h.att_context_right >= 0;
        const int64_t P = bounded ? (int64_t)h.att_context_left + h.att_context_right + 1 : 2 * T - 1;
        r.pos_emb = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.d_model, P), "pos_emb.in");
        if (chunked) r.chunked_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, T, 1, 1), "attn.chunked_mask.in");
        if (mask_override != nullptr && mask_override->valid_frames >= 0 && mask_override->valid_frames < T) {
            r.conv_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, 1, 1), "conv.pad_mask.in");
        }
        if (batch_masks) {
            r.attn_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, 1, B), "attn.pad_mask.in");
            r.conv_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, B, 1), "conv.pad_mask.batch.in");
        }

        conformer::BlockParams params = block_params(h);
        params.flash_kv_type = flash_kv_type;
        bool encoder_flash = true;
        bool decoder_flash = true;
        flash::apply_env_overrides(encoder_flash, decoder_flash);
        params.use_flash = encoder_flash ? 1 : 0;
        params.direct_pw = policy.direct_pw;
        params.direct_dw = policy.direct_dw;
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
                r.block_outputs[0] = r.block0_taps[4];
            } else {
                r.block_outputs[(size_t)i] = x;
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
    r.final = x;
    ggml_set_name(r.final, "enc.final");
    debug::mark_tensor_for_dump(r.final);

    ggml_tensor* out = r.final;
    if (h.has_prompt) {
        ggml_set_output(r.final);
        r.prompt_one_hot = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, h.num_prompts, T, B, 1);
        if (r.prompt_one_hot == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: failed to allocate prompt.one_hot.in tensor");
            return r;
        }
        input(r.prompt_one_hot, "prompt.one_hot.in");
        ggml_tensor* one_hot = ggml_reshape_3d(ctx, r.prompt_one_hot, h.num_prompts, T, B);
        ggml_tensor* joined = ggml_concat(ctx, r.final, one_hot, 0);
        ggml_tensor* hidden = ggml_relu(ctx, linear(ctx, w.prompt_mlp0_w, w.prompt_mlp0_b, joined));
        r.prompted = linear(ctx, w.prompt_mlp2_w, w.prompt_mlp2_b, hidden);
        ggml_set_name(r.prompted, "enc.prompted");
        debug::mark_tensor_for_dump(r.prompted);
        out = r.prompted;
    }
    r.output = out;
    ggml_set_output(r.output);
    r.graph = ggml_new_graph_custom(ctx, k_encoder_graph_nodes, false);
    if (r.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(r.graph, r.output);
    if (h.has_prompt) ggml_build_forward_expand(r.graph, r.final);
    return r;
}

}  // namespace transcribe::parakeet
