// Table-driven shape checks of block weights, run once at load so that a
// malformed model gives a status instead of a ggml assertion in a builder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml.h"
#include "transcribe.h"

namespace transcribe::blocks {

enum class TypeRule : uint8_t {
    any,           // whatever ggml_mul_mat takes
    float_kernel,  // F32 or F16 (im2col and the direct convolutions)
};

// One tensor: its field name, the expected dims (n_dims of them; further
// dims must be 1) and whether a null handle is an error.
struct ShapeRule {
    const char* name;
    const ggml_tensor* tensor;
    int n_dims;
    int64_t ne[4];
    bool required;
    TypeRule types = TypeRule::any;
};

// True when the tensor has exactly these dims, the rest being 1.
bool has_shape(const ggml_tensor* tensor, int n_dims, const int64_t* ne);

// Checks every rule in order; the first failure logs
// "<family> encoder: <block> <field> ..." at error level and returns 4.
transcribe_status check_shapes(const ShapeRule* rules, size_t n_rules, const char* family, const char* block);

// Logs "<family> encoder: <block> <text>" at error level and returns 4.
transcribe_status fail_check(const char* family, const char* block, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The same for another stage of the model: "<family> <stage>: <block> ...".
transcribe_status check_shapes_in(const ShapeRule* rules, size_t n_rules, const char* family, const char* stage,
                                  const char* block);
transcribe_status fail_check_in(const char* family, const char* stage, const char* block, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace transcribe::blocks
