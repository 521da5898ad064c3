/*
 * Builds GGUF files in memory, writes them to disk, and gives tests a scratch folder to put them
 * in. The setters and add_tensor fill one gguf_context; the fill and random variants only compute
 * values and end in add_tensor, which converts them to the tensor type. The gguf_context holds
 * pointers to tensor data, not the data, so the ggml contexts that own it stay in tensor_contexts_
 * until the writer is destroyed. write() saves the current state, and bytes() goes through a
 * temporary file.
 */
#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "gguf.h"

namespace test_support {

GgufWriter::GgufWriter() : gguf_(gguf_init_empty()) {}

GgufWriter::~GgufWriter() {
    gguf_free(gguf_);
    for (ggml_context* ctx : tensor_contexts_) ggml_free(ctx);
}

GgufWriter& GgufWriter::set_string(const std::string& key, const std::string& value) {
    // Setting a key that exists replaces its value, so a caller can add a full set of keys and
    // then override one. The value is passed as a C string and ends at its first NUL byte.
    gguf_set_val_str(gguf_, key.c_str(), value.c_str());
    return *this;
}
GgufWriter& GgufWriter::set_u32(const std::string& key, uint32_t value) {
    gguf_set_val_u32(gguf_, key.c_str(), value);
    return *this;
}
GgufWriter& GgufWriter::set_i32(const std::string& key, int32_t value) {
    gguf_set_val_i32(gguf_, key.c_str(), value);
    return *this;
}
GgufWriter& GgufWriter::set_f32(const std::string& key, float value) {
    gguf_set_val_f32(gguf_, key.c_str(), value);
    return *this;
}
GgufWriter& GgufWriter::set_bool(const std::string& key, bool value) {
    gguf_set_val_bool(gguf_, key.c_str(), value);
    return *this;
}
GgufWriter& GgufWriter::set_strings(const std::string& key, const std::vector<std::string>& values) {
    std::vector<const char*> ptrs;
    // The pointers borrow from values, which outlives the call; gguf makes its own copies.
    for (const std::string& v : values) ptrs.push_back(v.c_str());
    gguf_set_arr_str(gguf_, key.c_str(), ptrs.data(), ptrs.size());
    return *this;
}
GgufWriter& GgufWriter::set_i32s(const std::string& key, const std::vector<int32_t>& values) {
    // The data goes in as an untyped pointer, so the type tag has to match the vector's element
    // type.
    gguf_set_arr_data(gguf_, key.c_str(), GGUF_TYPE_INT32, values.data(), values.size());
    return *this;
}
GgufWriter& GgufWriter::set_f32s(const std::string& key, const std::vector<float>& values) {
    gguf_set_arr_data(gguf_, key.c_str(), GGUF_TYPE_FLOAT32, values.data(), values.size());
    return *this;
}
GgufWriter& GgufWriter::remove(const std::string& key) {
    // Removing an absent key does nothing.
    gguf_remove_key(gguf_, key.c_str());
    return *this;
}

GgufWriter& GgufWriter::add_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                   const std::vector<float>& values) {
    if (ne.empty() || ne.size() > 4) throw std::invalid_argument("tensor rank must be 1..4");
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    // Both checks come before any allocation, so a throw leaves the writer as it was.
    if (static_cast<int64_t>(values.size()) != n) throw std::invalid_argument("value count does not match shape");

    const size_t row_size = ggml_row_size(type, ne[0]);
    // Dimensions above ne0 are flattened into rows. Shape {64, 2, 3} in Q8_0 is 6 rows of 2
    // blocks, 68 bytes a row, 408 bytes in total. ne0 has to be a whole number of blocks of the
    // type.
    const size_t bytes = row_size * static_cast<size_t>(n / ne[0]);
    ggml_init_params params = {ggml_tensor_overhead() + bytes + 64, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    // The writer keeps the context because gguf reads the tensor data only when the file is
    // written.
    tensor_contexts_.push_back(ctx);
    ggml_tensor* t = nullptr;
    switch (ne.size()) {
        case 1: t = ggml_new_tensor_1d(ctx, type, ne[0]); break;
        case 2: t = ggml_new_tensor_2d(ctx, type, ne[0], ne[1]); break;
        case 3: t = ggml_new_tensor_3d(ctx, type, ne[0], ne[1], ne[2]); break;
        default: t = ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]); break;
    }
    // gguf takes the name from the tensor, so it must be set before gguf_add_tensor. ggml cuts
    // names longer than GGML_MAX_NAME - 1 characters.
    ggml_set_name(t, name.c_str());
    if (type == GGML_TYPE_F32) {
        std::copy(values.begin(), values.end(), static_cast<float*>(t->data));
    } else if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data), n);
    } else {
        // Quantises from row 0 through the last row in one call. No importance matrix is passed,
        // so types that require one cannot be used here.
        ggml_quantize_chunk(type, values.data(), t->data, 0, n / ne[0], ne[0], nullptr);
    }
    gguf_add_tensor(gguf_, t);
    return *this;
}

GgufWriter& GgufWriter::add_tensor_fill(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                        const std::function<float(int64_t)>& fill) {
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    std::vector<float> values(static_cast<size_t>(n));
    // The index runs along ne0 first: in shape {3, 2}, index 4 is column 1 of row 1.
    for (int64_t i = 0; i < n; ++i) values[static_cast<size_t>(i)] = fill(i);
    return add_tensor(name, type, ne, values);
}

GgufWriter& GgufWriter::add_tensor_random(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                          uint32_t seed, float scale) {
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    return add_tensor(name, type, ne, random_values(static_cast<size_t>(n), seed, scale));
}

// The false asks for the tensor data as well as the metadata.
bool GgufWriter::write(const std::string& path) const { return gguf_write_to_file(gguf_, path.c_str(), false); }

std::vector<uint8_t> GgufWriter::bytes() const {
    const std::string path = temp_path("gguf-writer-bytes.gguf");
    if (!write(path)) return {};
    std::vector<uint8_t> out = read_bytes(path);
    std::remove(path.c_str());
    return out;
}

int64_t element_count(const std::vector<int64_t>& ne) {
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    return n;
}

std::vector<float> hann_window(int n) {
    std::vector<float> v(static_cast<size_t>(n));
    // Dividing by n rather than n - 1 makes the window periodic: n = 4 gives 0, 0.5, 1, 0.5, with
    // no closing zero.
    for (int i = 0; i < n; ++i) v[size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
    return v;
}

std::vector<float> random_values(size_t n, uint32_t seed, float scale) {
    // The generator is local, so a tensor's values depend on its own seed and not on what was
    // generated before.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> values(n);
    for (float& v : values) v = dist(gen);
    return values;
}

namespace {
// Never destroyed: the exit handler that removes the folder runs after the
// static destructors of everything made before it.
const std::filesystem::path& root_dir() {
    static const std::filesystem::path* root = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "tiloma-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so templ holds the real folder name
        // afterwards.
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        auto* made = new std::filesystem::path(templ);
        std::atexit([] {
            std::error_code ec;
            // The error_code overload reports a failed removal without throwing, since an
            // exception leaving an exit handler would terminate the process.
            std::filesystem::remove_all(*root, ec);
        });
        return made;
    }();
    return *root;
}
}  // namespace

std::string temp_dir() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there is no test info, and the folder is "global".
    std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "global";
    for (char& c : name) {
        // Parameterised tests have slashes in their names, which would otherwise create nested
        // folders: "P/Suite.Name/0" becomes "P_Suite.Name_0".
        if (c == '/') c = '_';
    }
    std::filesystem::path dir = root_dir() / name;
    std::filesystem::create_directories(dir);
    return dir.string();
}

std::string temp_path(const std::string& name) { return (std::filesystem::path(temp_dir()) / name).string(); }

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, just as an empty file does.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace test_support
