// Writes small GGUF model files for tests through ggml's own GGUF writer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ggml.h"

struct gguf_context;

namespace test_support {

class GgufWriter {
public:
    GgufWriter();
    ~GgufWriter();
    GgufWriter(const GgufWriter&) = delete;
    GgufWriter& operator=(const GgufWriter&) = delete;

    GgufWriter& set_string(const std::string& key, const std::string& value);
    GgufWriter& set_u32(const std::string& key, uint32_t value);
    GgufWriter& set_i32(const std::string& key, int32_t value);
    GgufWriter& set_f32(const std::string& key, float value);
    GgufWriter& set_bool(const std::string& key, bool value);
    GgufWriter& set_strings(const std::string& key, const std::vector<std::string>& values);
    GgufWriter& set_i32s(const std::string& key, const std::vector<int32_t>& values);
    GgufWriter& set_f32s(const std::string& key, const std::vector<float>& values);
    GgufWriter& remove(const std::string& key);

    // A tensor of shape `ne` (ggml order, ne0 innermost) from F32 values in
    // row-major ggml order, converted to `type` (F32, F16 or a quantised type).
    GgufWriter& add_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                           const std::vector<float>& values);
    // Values from fill(flat index).
    GgufWriter& add_tensor_fill(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                const std::function<float(int64_t)>& fill);
    // Seeded uniform values in [-scale, scale].
    GgufWriter& add_tensor_random(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                  uint32_t seed, float scale = 0.1f);

    // Writes the file; false on failure.
    bool write(const std::string& path) const;
    // The bytes of the file write() makes; empty on failure.
    std::vector<uint8_t> bytes() const;

    gguf_context* gguf() const { return gguf_; }

private:
    gguf_context* gguf_;
    std::vector<ggml_context*> tensor_contexts_;
};

// Elements of a tensor of shape `ne`.
int64_t element_count(const std::vector<int64_t>& ne);
// A periodic Hann window of n values, as model files store it.
std::vector<float> hann_window(int n);

// Seeded uniform values in [-scale, scale] (the generator add_tensor_random uses).
std::vector<float> random_values(size_t n, uint32_t seed, float scale = 0.1f);

// A fresh empty folder for the running test, removed at process exit.
std::string temp_dir();
// temp_dir() joined with name.
std::string temp_path(const std::string& name);

// Writes raw bytes to a file (for corrupt-file fixtures).
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_bytes(const std::string& path);

}  // namespace test_support
