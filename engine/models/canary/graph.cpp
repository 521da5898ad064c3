// The canary encoder graph and its relative positional table. The decoder
// graphs are the shared attention decoder's (core/blocks/attn_decoder.h).
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/blocks/conformer.h"
#include "core/blocks/conformer_weights.h"
#include "core/debug.h"
#include "core/log.h"
#include "models/canary/canary.h"

namespace transcribe::canary {

// T counts encoder frames after the pre-encode, not mel frames. T = 3 gives 5 rows, for positions
// 2, 1, 0, -1 and -2, matching the 2 * T - 1 rows of "pos_emb.in" below.
void fill_pos_emb(int32_t T, int32_t d_model, std::vector<float>& out, std::vector<float>& inv_freq) {
    conformer::fill_rel_pos_table(T, d_model, out, inv_freq);
}

namespace {

// The input flag gives the tensor memory before any node runs, so the host can fill it once the
// graph is allocated.
ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Renames the tensor in place, so a second tap on the same tensor replaces the first name.
ggml_tensor* tap(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    return debug::mark_tensor_for_dump(t);
}

}  // namespace

namespace {

// Direct depthwise convolutions by default: everywhere, or for a twin that
// asks so only on the back ends named Vulkan or CUDA.
bool direct_dw_default(const Twin& twin, const char* backend_name) {
    if (!twin.dw_direct_on_gpu_names) return true;
    // A null name matches neither back end. The search is a case-sensitive substring match:
    // "CUDA0" passes, "cuda" does not.
    const std::string name = backend_name != nullptr ? backend_name : "";
    return name.find("Vulkan") != std::string::npos || name.find("CUDA") != std::string::npos;
}

}  // namespace

CanaryEncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& h,
                                       int n_mel_frames, int32_t kv_type, bool flash, const char* backend_name,
                                       const Twin& twin) {
    CanaryEncoderGraph r;
    const char* family = twin.family;
    conformer::ConvPolicy policy;
    policy.direct_pw = conformer::detect_direct_pw(backend_name) ? 1 : 0;
    policy.direct_dw = conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW",
                                                      direct_dw_default(twin, backend_name))
                           ? 1
                           : 0;
    // For other twins the pre-encode keeps ConvPolicy's own default.
    if (twin.dw_direct_on_gpu_names) policy.direct_dw_pre = policy.direct_dw;
    // Callers must test r.graph, not the tensors: the later early returns leave mel_in and perhaps
    // some taps set, but graph null.
    if (ctx == nullptr || n_mel_frames < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", family,
                static_cast<void*>(ctx), n_mel_frames);
        return r;
    }
    if (h.enc_subsampling_factor != 8 || h.fe_num_mels != 128) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)", family,
                h.enc_subsampling_factor, h.fe_num_mels);
        return r;
    }
    // Time is the fastest dimension: frame f of band m sits at m * n_mel_frames + f in the host
    // data.
    r.mel_in = debug::mark_tensor_for_dump(
        input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, h.fe_num_mels), "mel.in"));
    ggml_tensor* mel4 = ggml_reshape_4d(ctx, r.mel_in, n_mel_frames, h.fe_num_mels, 1, 1);
    ggml_tensor* x = conformer::build_pre_encode(ctx, w.pre_encode, mel4, policy, "enc.pre_encode", family);
    if (x == nullptr) return r;
    r.pre_encode_out = tap(x, "enc.pre_encode.out");
    // Read from the built tensor, so the positional table always fits the frames the pre-encode
    // really yields.
    const int64_t T = x->ne[1];

    const int32_t n_layers = static_cast<int32_t>(w.blocks.size());
    if (n_layers > 0) {
        r.pos_emb = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.enc_d_model, 2 * T - 1), "pos_emb.in");
        conformer::BlockParams params;
        params.d_model = h.enc_d_model;
        params.n_head = h.enc_n_heads;
        params.conv_kernel = h.enc_conv_kernel;
        params.flash_kv_type = kv_type;
        params.use_flash = flash ? 1 : 0;
        params.direct_pw = policy.direct_pw;
        params.direct_dw = policy.direct_dw;
        // With 24 blocks and offset 0 the middle tap is block 12. If the result is 0 or out of
        // range, no middle tap is set and its index stays -1.
        const int32_t mid = n_layers / 2 + twin.mid_tap_offset;
        for (int32_t i = 0; i < n_layers; ++i) {
            x = conformer::build_conformer_block(ctx, x, r.pos_emb, w.blocks[size_t(i)].view(), params);
            if (x == nullptr) return r;
            char name[GGML_MAX_NAME];
            if (i == 0) {
                r.block0_out = tap(x, "enc.block.0.out");
                // Block 0 keeps its own tap only, so a one-block encoder leaves the middle and
                // last taps null.
                continue;
            }
            if (i == mid) {
                std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
                r.mid_block_out = tap(x, name);
                r.mid_block_index = i;
            }
            // With two blocks and offset 0, block 1 is both middle and last: both fields then
            // point at one tensor under the same name.
            if (i == n_layers - 1) {
                std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
                r.last_block_out = tap(x, name);
                r.last_block_index = i;
            }
        }
        // A tensor carries one name: the last block's output is copied
        // under its own, so both taps can be read.
        r.native_out = tap(ggml_cont(ctx, x), twin.native.name);
        // Going on from the copy puts it on the path to the output; otherwise the graph would not
        // compute it.
        x = r.native_out;
    }
    if (h.dec_encoder_decoder_proj) {
        x = ggml_add(ctx, ggml_mul_mat(ctx, w.proj_w, x), w.proj_b);
    } else {
        // The width stays enc_d_model here. The copy lets the output take its name without
        // renaming the tensor tapped before it.
        x = ggml_cont(ctx, x);
    }
    r.output = tap(x, twin.output.name);
    // Keeps the allocator from reusing this memory, so the result can be read after the compute.
    ggml_set_output(r.output);
    r.graph = ggml_new_graph_custom(ctx, k_encoder_graph_nodes, false);
    if (r.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s encoder: ggml_new_graph_custom failed", family);
        return r;
    }
    // Adds only what the output depends on; every tap above lies on that path.
    ggml_build_forward_expand(r.graph, r.output);
    return r;
}

}  // namespace transcribe::canary
