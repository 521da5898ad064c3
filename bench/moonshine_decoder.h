#pragma once
// The decoder weight bytes one step of either moonshine family reads.

#include <cstddef>
#include <vector>

#include "ggml.h"
#include "models/moonshine_streaming/moonshine_streaming.h"

namespace bench {

inline size_t bytes_of(const ggml_tensor* t) { return t != nullptr ? ggml_nbytes(t) : 0; }

// Every block matrix but the cross keys and values (projected once per
// run), the norms and biases, the final norm and the head.
inline size_t decoder_step_bytes(const std::vector<transcribe::moonshine_streaming::MoonshineStreamingDecBlock>& blocks,
                                 const ggml_tensor* final_norm, const ggml_tensor* head) {
    size_t bytes = bytes_of(head) + bytes_of(final_norm);
    for (const auto& b : blocks) {
        for (const ggml_tensor* t : {b.norm_self, b.self_q, b.self_k, b.self_v, b.self_out, b.norm_cross, b.cross_q,
                                     b.cross_out, b.norm_ffn, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b}) {
            bytes += bytes_of(t);
        }
    }
    return bytes;
}

}  // namespace bench
