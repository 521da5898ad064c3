/*
 * Writes float data to disk as a pair of files, the raw values and a JSON description, once init
 * has found a dump directory. dump_tensor and dump_host_f32 check their input, join the innermost
 * prefix and the name into a file stem, and hand over to write_dump, which writes the values first
 * and the description second. They share one process-wide DumpState that init fills, the prefix
 * calls edit and reset_state replaces, with no lock around it. A refused or failed dump prints a
 * line to stderr and returns no status, so the caller carries on either way.
 */
#include "core/debug.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/env.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::debug {

namespace {

// A default-constructed value is the state before init. `initialised` is kept apart from `on` so
// that an init that found no directory also counts as done.
struct DumpState {
    bool initialised = false;
    bool on = false;
    std::string directory;
    std::vector<std::string> prefixes;
};

// The static is made on the first call, so the state exists however early in the program's start
// it is asked for.
DumpState& state() {
    static DumpState dump_state;
    return dump_state;
}

// The attribute has the compiler check the arguments against the format. It stands on a
// declaration of its own because GCC does not accept it after the parameter list of a definition.
void refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
void refuse(const char* format, ...) {
    // vsnprintf cuts a longer message to 1023 characters and still terminates it.
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    std::fprintf(stderr, "transcribe-debug: %s\n", message);
}

// Handing a null pointer to %s is undefined, and some refusals are printed before the name has
// been checked.
const char* printable(const char* name) { return name != nullptr ? name : "(null)"; }

// Control characters and path separators could leave the dump folder or mangle a file name.
bool has_unsafe_char(const std::string& text) {
    // Read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative, compare
    // below 32 and be refused as control characters.
    for (unsigned char c : text) {
        if (c < 32 || c == '/' || c == '\\') return true;
    }
    return false;
}

// The null test must come first, because has_unsafe_char converts the pointer to a std::string.
bool is_unsafe_name(const char* name) { return name == nullptr || *name == '\0' || has_unsafe_char(name); }

std::string innermost_prefix() { return state().prefixes.empty() ? std::string() : state().prefixes.back(); }

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 32) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string json_number(double value) {
    // JSON has no NaN or infinity, so both are written as null. Nine significant digits are enough
    // to restore a float exactly.
    if (!std::isfinite(value)) return "null";
    char text[64];
    std::snprintf(text, sizeof(text), "%.9g", value);
    return text;
}

std::string describe(const std::string& name, const char* stage, const std::vector<int64_t>& shape,
                     const float* data, size_t count) {
    // Starting from the opposite infinities lets the first ordinary value replace both. A NaN
    // compares false with everything and would pass unnoticed, hence the separate any_nan, which
    // turns min, max and mean all into null.
    float min_value = std::numeric_limits<float>::infinity();
    float max_value = -std::numeric_limits<float>::infinity();
    double sum = 0.0;
    bool any_nan = false;
    for (size_t i = 0; i < count; ++i) {
        const float value = data[i];
        if (std::isnan(value)) any_nan = true;
        if (value < min_value) min_value = value;
        if (value > max_value) max_value = value;
        sum += value;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Callers pass at least one value, so this does not divide by zero.
    const double mean = any_nan ? nan : sum / static_cast<double>(count);

    std::string json = "{\n";
    json += "  \"name\": " + json_string(name) + ",\n";
    if (stage != nullptr && *stage != '\0') json += "  \"stage\": " + json_string(stage) + ",\n";
    json += "  \"shape\": [";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) json += ", ";
        json += std::to_string(shape[i]);
    }
    json += "],\n";
    json += "  \"dtype\": \"f32\",\n";
    json += "  \"layout\": \"row-major\",\n";
    json += "  \"min\": " + json_number(any_nan ? nan : min_value) + ",\n";
    json += "  \"max\": " + json_number(any_nan ? nan : max_value) + ",\n";
    json += "  \"mean\": " + json_number(mean) + ",\n";
    json += "  \"source\": { \"kind\": \"transcribe\" }\n";
    json += "}\n";
    return json;
}

// Writes bytes to a new or truncated file; false after the refusal line.
bool write_file(const char* who, const char* name, const std::string& path, const void* bytes, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        refuse("%s(\"%s\"): cannot open %s for write", who, name, path.c_str());
        return false;
    }
    const bool written = std::fwrite(bytes, 1, size, file) == size;
    // fclose flushes buffered bytes and can fail where fwrite succeeded, as on a full disk. It
    // also runs after a short write, so the handle is released in both cases.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        refuse("%s(\"%s\"): write failed for %s", who, name, path.c_str());
        return false;
    }
    return true;
}

void write_dump(const char* who, const char* name, const std::string& stem, const std::string& json_name,
                const char* stage, const std::vector<int64_t>& shape, const float* data, size_t count) {
    const std::string base = state().directory + "/" + stem;
    // A description is written only after its values were written in full.
    if (!write_file(who, name, base + ".f32", data, count * sizeof(float))) return;
    const std::string json = describe(json_name, stage, shape, data, count);
    write_file(who, name, base + ".json", json.data(), json.size());
}

// The file stem prefix + name, or empty (after the refusal line) when unsafe.
std::string safe_stem(const char* who, const char* name) {
    // The bare name is checked before the prefix is added, so a null name is not appended and an
    // empty one cannot hide behind a prefix. The joined stem is checked again because
    // push_name_prefix accepts any text. A stem that passes is not empty, which lets callers take
    // an empty result as a refusal.
    if (is_unsafe_name(name)) {
        refuse("%s: rejecting unsafe name \"%s\"", who, printable(name));
        return {};
    }
    std::string stem = innermost_prefix() + name;
    if (has_unsafe_char(stem)) {
        refuse("%s: rejecting unsafe name \"%s\"", who, stem.c_str());
        return {};
    }
    return stem;
}

}  // namespace

bool init() {
    DumpState& s = state();
    if (s.initialised) return s.on;
    s.initialised = true;
    const char* directory = env::str("TRANSCRIBE_DUMP_DIR");
    if (directory != nullptr) {
        // Copied, because the environment's own string may change or go away later.
        s.directory = directory;
        s.on = true;
        std::fprintf(stderr, "transcribe-debug: dumping tensors to %s\n", directory);
    }
    return s.on;
}

// Does not run init itself: before the first init, dumps are silently skipped.
bool enabled() { return state().initialised && state().on; }

bool dump_all_blocks_requested() { return false; }

const char* dump_sub_blocks_spec() { return nullptr; }

void push_name_prefix(const char* prefix) {
    // A null prefix adds nothing to the stack, so a pop meant to match it would remove the
    // enclosing prefix.
    if (!enabled() || prefix == nullptr) return;
    state().prefixes.emplace_back(prefix);
}

void pop_name_prefix() {
    if (!enabled() || state().prefixes.empty()) return;
    state().prefixes.pop_back();
}

namespace {
// Kept outside DumpState, so reset_state leaves the observer installed.
DumpObserver g_dump_observer = nullptr;
void* g_dump_observer_user = nullptr;
}  // namespace

void set_dump_observer(DumpObserver observer, void* user) {
    g_dump_observer = observer;
    g_dump_observer_user = user;
}

ggml_tensor* mark_tensor_for_dump(ggml_tensor* tensor) {
    // Must run before the graph is allocated: the output flag is what keeps the allocator from
    // reusing the tensor's memory for a later result. The argument is returned either way, so the
    // call can wrap an expression.
    if (enabled() && tensor != nullptr) ggml_set_output(tensor);
    return tensor;
}

void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage) {
    if (!enabled()) return;
    static const char* const who = "dump_tensor";
    if (tensor == nullptr) {
        refuse("dump_tensor(\"%s\"): null tensor", printable(name));
        return;
    }
    const std::string stem = safe_stem(who, name);
    if (stem.empty()) return;
    if (tensor->type != GGML_TYPE_F32) {
        refuse("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(tensor->type));
        return;
    }
    const size_t n_bytes = ggml_nbytes(tensor);
    if (n_bytes == 0) {
        refuse("dump_tensor(\"%s\"): tensor has 0 bytes", name);
        return;
    }
    if (n_bytes % sizeof(float) != 0) {
        refuse("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, n_bytes);
        return;
    }
    if (tensor->buffer == nullptr && tensor->data == nullptr) {
        refuse("dump_tensor(\"%s\"): tensor has no data", name);
        return;
    }
    const size_t count = n_bytes / sizeof(float);
    // A failed allocation becomes a refusal line here instead of an exception that would end the
    // run being examined.
    std::unique_ptr<float[]> values(new (std::nothrow) float[count]);
    if (!values) {
        refuse("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, n_bytes);
        return;
    }
    // A tensor in a buffer may live in device memory and is fetched through its back end; one
    // without a buffer has its data in host memory.
    if (tensor->buffer != nullptr) {
        ggml_backend_tensor_get(tensor, values.get(), 0, n_bytes);
    } else {
        std::memcpy(values.get(), tensor->data, n_bytes);
    }
    // Highest dimension that is not 1 down to ne[0].
    int top = GGML_MAX_DIMS - 1;
    while (top > 0 && tensor->ne[top] == 1) --top;
    // ggml keeps the fastest-varying dimension in ne[0], so reversing the order gives a row-major
    // shape. With ne = {80, 300, 1, 1}, top stops at 1 and the shape is [300, 80]; a single value
    // gives [1].
    std::vector<int64_t> shape;
    for (int i = top; i >= 0; --i) shape.push_back(tensor->ne[i]);
    // The observer is told before the files are written, so it also hears of a dump whose write
    // then fails. It gets the name without the prefix, and the values are freed when this function
    // returns.
    if (g_dump_observer != nullptr) {
        g_dump_observer(name, tensor, values.get(), static_cast<int64_t>(count), g_dump_observer_user);
    }
    // The description carries the bare name here, while dump_host_f32 puts the prefixed stem into
    // it.
    write_dump(who, name, stem, name, stage, shape, values.get(), count);
}

void dump_host_f32(const char* name, const float* data, int64_t n_elem, const int64_t* shape, int rank,
                   const char* stage) {
    if (!enabled()) return;
    static const char* const who = "dump_host_f32";
    if (data == nullptr || n_elem < 1) {
        refuse("dump_host_f32(\"%s\"): null data or zero elements", printable(name));
        return;
    }
    const std::string stem = safe_stem(who, name);
    if (stem.empty()) return;
    if (shape == nullptr || rank < 1) {
        refuse("dump_host_f32(\"%s\"): missing shape", name);
        return;
    }
    long long product = 1;
    for (int i = 0; i < rank; ++i) {
        // Checked per dimension, so that two negative sizes such as -2 and -3 cannot pass as 6
        // elements.
        if (shape[i] <= 0) {
            refuse("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i, static_cast<long long>(shape[i]));
            return;
        }
        // On overflow the builtin stores a wrapped product that might match n_elem by chance: 2^40
        // times 2^40 wraps to 0. The largest value takes its place, and later dimensions keep it
        // there.
        if (__builtin_mul_overflow(product, static_cast<long long>(shape[i]), &product)) {
            product = std::numeric_limits<long long>::max();
        }
    }
    if (product != n_elem) {
        refuse("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, product,
               static_cast<long long>(n_elem));
        return;
    }
    write_dump(who, name, stem, stem, stage, std::vector<int64_t>(shape, shape + rank), data,
               static_cast<size_t>(n_elem));
}

void reset_state() { state() = DumpState{}; }

}  // namespace transcribe::debug
