/*
 * Compares weight tensors with a table of expected dims and types, and turns the first mismatch
 * into one logged error and a load status. check_shapes is check_shapes_in with the stage fixed to
 * "encoder". Both variadic reporters end in vfail, which formats the text and logs it. Tensors are
 * only read, by their dims and type, never by their data.
 */
#include "core/blocks/shape_check.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/log.h"

namespace transcribe::blocks {
namespace {

std::string shape_text(const int64_t* ne, int n_dims) {
    std::string text = "[";
    for (int i = 0; i < n_dims; ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(ne[i]);
    }
    return text + "]";
}

// ggml_n_dims leaves out trailing dims of 1, so a tensor of {512, 1, 1, 1} prints as [512] even
// where the expected shape is written with its ones.
std::string tensor_shape_text(const ggml_tensor* tensor) {
    int n_dims = ggml_n_dims(tensor);
    return shape_text(tensor->ne, n_dims);
}

// Returns the error status itself so that callers can log and leave in one return statement. Text
// beyond 511 characters is cut off.
transcribe_status vfail(const char* family, const char* stage, const char* block, const char* format,
                        va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: %s %s", family, stage, block, text);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace

// Runs over all ggml dims, not just n_dims, so a {512, 2} tensor fails a one-dim rule of 512. `ne`
// must hold at least n_dims entries.
bool has_shape(const ggml_tensor* tensor, int n_dims, const int64_t* ne) {
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        const int64_t want = i < n_dims ? ne[i] : 1;
        if (tensor->ne[i] != want) return false;
    }
    return true;
}

transcribe_status fail_check(const char* family, const char* block, const char* format, ...) {
    va_list args;
    // Variable arguments cannot be passed on to another "..." function, hence the va_list taken by
    // vfail; va_end has to run before returning.
    va_start(args, format);
    const transcribe_status status = vfail(family, "encoder", block, format, args);
    va_end(args);
    return status;
}

transcribe_status fail_check_in(const char* family, const char* stage, const char* block, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const transcribe_status status = vfail(family, stage, block, format, args);
    va_end(args);
    return status;
}

transcribe_status check_shapes(const ShapeRule* rules, size_t n_rules, const char* family, const char* block) {
    return check_shapes_in(rules, n_rules, family, "encoder", block);
}

transcribe_status check_shapes_in(const ShapeRule* rules, size_t n_rules, const char* family, const char* stage,
                                  const char* block) {
    for (size_t i = 0; i < n_rules; ++i) {
        const ShapeRule& rule = rules[i];
        // An absent optional tensor ends its rule here, before anything reads through the null
        // handle; its expected dims are not examined either.
        if (rule.tensor == nullptr) {
            if (rule.required) return fail_check_in(family, stage, block, "%s is missing", rule.name);
            continue;
        }
        // Expected dims below 1 get their own message, which points at the expectation rather than
        // at the tensor.
        for (int d = 0; d < rule.n_dims; ++d) {
            if (rule.ne[d] < 1) {
                return fail_check_in(family, stage, block, "%s: expected shape %s is not positive", rule.name,
                                  shape_text(rule.ne, rule.n_dims).c_str());
            }
        }
        if (!has_shape(rule.tensor, rule.n_dims, rule.ne)) {
            return fail_check_in(family, stage, block, "%s has shape %s, expected %s", rule.name,
                              tensor_shape_text(rule.tensor).c_str(), shape_text(rule.ne, rule.n_dims).c_str());
        }
        // Checked last, so a tensor wrong in both shape and type is reported for its shape.
        if (rule.types == TypeRule::float_kernel && rule.tensor->type != GGML_TYPE_F32 &&
            rule.tensor->type != GGML_TYPE_F16) {
            return fail_check_in(family, stage, block, "%s has type %s, expected f32 or f16", rule.name,
                              ggml_type_name(rule.tensor->type));
        }
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::blocks
