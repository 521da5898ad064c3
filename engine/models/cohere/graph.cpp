// The cohere decoder taps written after the prompt pass. The graphs
// themselves are canary's encoder graph and the shared attention decoder's,
// shaped by the cohere twin: its convolution policy, the middle tap one
// block earlier, "enc.final" before the projection and "enc_dec_proj.out"
// after it, every decoder layer's output tapped and the tied head.
#include <cstdio>
#include <iterator>

#include "core/debug.h"
#include "models/cohere/cohere.h"

namespace transcribe::cohere {

void dump_decoder(const attn_decoder::DecoderGraph& g, int32_t n_layers) {
    const canary::TapName before[] = {
        {"dec.token_emb", "decoder.embedding"},
        {"dec.pos_emb", "decoder.position_embedding"},
        {"dec.embed_norm", "decoder.embed_norm"},
    };
    ggml_tensor* const before_tensors[] = {g.token_emb, g.pos_emb, g.embed_norm};
    for (size_t i = 0; i < std::size(before); ++i) {
        if (before_tensors[i] != nullptr) debug::dump_tensor(before[i].name, before_tensors[i], before[i].label);
    }
    char name[64], stage[64];
    for (int32_t l = 0; l < n_layers && l < attn_decoder::kMaxTaps; ++l) {
        if (g.block_taps[size_t(l)] == nullptr) continue;
        std::snprintf(name, sizeof(name), "dec.block.%d.out", l);
        std::snprintf(stage, sizeof(stage), "decoder.block%d.out", l);
        debug::dump_tensor(name, g.block_taps[size_t(l)], stage);
    }
    const canary::TapName after[] = {
        {"dec.out_before_head", "decoder.out_before_head"},
        {"dec.logits_raw", "decoder.logits_raw"},
        {"dec.logits", "decoder.logits"},
    };
    ggml_tensor* const after_tensors[] = {g.out_before_head, g.logits_raw, g.logits};
    for (size_t i = 0; i < std::size(after); ++i) {
        if (after_tensors[i] != nullptr) debug::dump_tensor(after[i].name, after_tensors[i], after[i].label);
    }
}

}  // namespace transcribe::cohere
