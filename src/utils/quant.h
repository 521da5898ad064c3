#pragma once
// Quantisation names of model files and ids ("sensevoice-small-Q8_0.gguf")
// and the base model id they belong to. Pure functions; they never fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

namespace quant {

// True when the lower-cased name is one of the fifteen known names.
bool is_valid_quant(std::string_view name);

// Precision rank of the lower-cased name (f32 100 … q2_k 30); 0 for any
// other text.
std::uint8_t quant_priority(std::string_view name);

// The quantisation that ends a model id or file name (after dropping one
// ".gguf", ".bin" or ".onnx"), upper-cased; tried at every "-" or "_" from
// the right.
std::optional<std::string> extract_quant_suffix(std::string_view name);

// The quantisation of a model file named base-QUANT.gguf or base-QUANT.bin
// (only the last "-" splits), upper-cased; absent for any other name.
std::optional<std::string> extract_quant_from_filename(std::string_view filename);

}  // namespace quant

// The lower-cased model id or file name without its extension and without
// its quantisation suffix.
std::string get_base_model_id(std::string_view name);

}  // namespace utils
