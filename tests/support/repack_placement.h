#pragma once

#include "core/weights.h"
#include "ggml-backend.h"

namespace test_support {

// A weight [k, n] of `type` as a description without data (what the buffer
// types are asked about).
inline ggml_tensor weight_description(ggml_type type, int64_t k, int64_t n) {
    ggml_tensor t{};
    t.type = type;
    t.ne[0] = k, t.ne[1] = n, t.ne[2] = t.ne[3] = 1;
    t.nb[0] = ggml_type_size(type);
    t.nb[1] = ggml_row_size(type, k);
    t.nb[2] = t.nb[3] = t.nb[1] * n;
    return t;
}

// The buffer type a loader's place_weights gives the weight `w` on `backend`:
// the CPU back end's repacked type where it runs w's product (for a tied
// embedding, `tied`, where it also looks w's rows up), the back end's own
// one otherwise or with repacking off (`repack`).
inline ggml_backend_buffer_type_t placed_buffer_type(ggml_backend_t backend, const ggml_tensor* w, bool tied,
                                                     bool repack = true) {
    ggml_backend_buffer_type_t plain = ggml_backend_get_default_buffer_type(backend);
    ggml_backend_buffer_type_t repacked = transcribe::load_common::cpu_repack_buffer_type(backend);
    if (!repack || repacked == nullptr) return plain;
    ggml_tensor probe = *w;
    probe.buffer = nullptr;
    probe.data = nullptr;
    const bool runs = transcribe::load_common::buffer_type_runs_product(repacked, backend, &probe) &&
                      (!tied || transcribe::load_common::buffer_type_looks_up_rows(repacked, backend, &probe));
    return runs ? repacked : plain;
}

}  // namespace test_support
