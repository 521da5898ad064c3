/*
 * Tests a model loader by changing one value of a GGUF file at a time. GgufImage parses a base
 * file, lists the possible edits in a fixed order and rebuilds the file with one of them applied.
 * value_walk_target turns that list into a mutate function whose seed is an index into it;
 * walk_values picks which edits to run, and walk_edits runs them and sorts the failures. The text
 * from ValueEdit::describe is the identity of an edit: expected faults, sampling groups and
 * reports all match on it, so a change of wording there changes what is expected.
 */
#include "support/value_walker.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "gguf.h"
#include "support/engine_mutants.h"
#include "support/gguf_writer.h"

namespace test_support {

namespace {

// Copies the bytes, so NaN and infinity pass through ValueEdit's integer field unchanged; bits_f32
// is the way back.
uint32_t f32_bits(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float bits_f32(uint64_t bits) {
    // A ValueEdit keeps its value in 64 bits whatever the kind; a float uses the low 32.
    const uint32_t low = static_cast<uint32_t>(bits);
    float value = 0.0f;
    std::memcpy(&value, &low, sizeof value);
    return value;
}

std::string hex(uint64_t value) {
    // Enough for "0x", 16 digits and the terminator, 19 characters in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string float_text(uint64_t bits) {
    const float value = bits_f32(bits);
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[32];
    // Nine significant digits tell any two different finite floats apart, so two such edits of one
    // key cannot share a description.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

// Zero, one and the edges of both readings of 32 bits: 0x7fffffff is the largest signed value,
// 0x80000000 the first beyond it, and 0xffffffff reads as -1 when signed.
const uint32_t k_u32_values[] = {0u, 1u, 0xffffffffu, 0x7fffffffu, 0x80000000u};
const int32_t k_i32_values[] = {0, 1, -1, INT32_MAX, INT32_MIN};
// Shorter than the scalar list because it is tried at up to two positions of each array.
const int32_t k_i32_element_values[] = {-1, INT32_MAX, INT32_MIN};
const float k_f32_values[] = {0.0f,
                              1.0f,
                              -1.0f,
                              std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              FLT_TRUE_MIN,
                              FLT_MAX,
                              -FLT_MAX};
const float k_f32_element_values[] = {std::numeric_limits<float>::quiet_NaN(),
                                      std::numeric_limits<float>::infinity(),
                                      -std::numeric_limits<float>::infinity()};

// Tensors of these types are not converted to or from float: values_of reads them as zeros and
// store_values writes zeros.
bool is_integer_type(ggml_type type) {
    return type == GGML_TYPE_I8 || type == GGML_TYPE_I16 || type == GGML_TYPE_I32 || type == GGML_TYPE_I64;
}

// Bytes of one element of a numeric array.
size_t element_width(gguf_type type) {
    switch (type) {
        case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
        case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
        case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
        // Covers the 32-bit types. String arrays have no fixed width and are handled before this
        // is asked.
        default: return 4;
    }
}

// Copies key `i` of `src` into `dst` unchanged.
void copy_kv(gguf_context* dst, const gguf_context* src, int64_t i) {
    const char* key = gguf_get_key(src, i);
    switch (gguf_get_kv_type(src, i)) {
        case GGUF_TYPE_UINT8: gguf_set_val_u8(dst, key, gguf_get_val_u8(src, i)); break;
        case GGUF_TYPE_INT8: gguf_set_val_i8(dst, key, gguf_get_val_i8(src, i)); break;
        case GGUF_TYPE_UINT16: gguf_set_val_u16(dst, key, gguf_get_val_u16(src, i)); break;
        case GGUF_TYPE_INT16: gguf_set_val_i16(dst, key, gguf_get_val_i16(src, i)); break;
        case GGUF_TYPE_UINT32: gguf_set_val_u32(dst, key, gguf_get_val_u32(src, i)); break;
        case GGUF_TYPE_INT32: gguf_set_val_i32(dst, key, gguf_get_val_i32(src, i)); break;
        case GGUF_TYPE_FLOAT32: gguf_set_val_f32(dst, key, gguf_get_val_f32(src, i)); break;
        case GGUF_TYPE_UINT64: gguf_set_val_u64(dst, key, gguf_get_val_u64(src, i)); break;
        case GGUF_TYPE_INT64: gguf_set_val_i64(dst, key, gguf_get_val_i64(src, i)); break;
        case GGUF_TYPE_FLOAT64: gguf_set_val_f64(dst, key, gguf_get_val_f64(src, i)); break;
        case GGUF_TYPE_BOOL: gguf_set_val_bool(dst, key, gguf_get_val_bool(src, i)); break;
        case GGUF_TYPE_STRING: gguf_set_val_str(dst, key, gguf_get_val_str(src, i)); break;
        case GGUF_TYPE_ARRAY: {
            const gguf_type element = gguf_get_arr_type(src, i);
            const size_t n = gguf_get_arr_n(src, i);
            if (element == GGUF_TYPE_STRING) {
                // Holds pointers into src, which must stay alive until the call below is done.
                std::vector<const char*> texts(n);
                for (size_t j = 0; j < n; ++j) texts[j] = gguf_get_arr_str(src, i, j);
                gguf_set_arr_str(dst, key, texts.data(), n);
            } else {
                gguf_set_arr_data(dst, key, element, gguf_get_arr_data(src, i), n);
            }
            break;
        }
        default: break;
    }
}

// Writes the edited form of array key `i`.
void edit_array(gguf_context* dst, const gguf_context* src, int64_t i, const ValueEdit& edit) {
    const char* key = gguf_get_key(src, i);
    const gguf_type element = gguf_get_arr_type(src, i);
    size_t n = gguf_get_arr_n(src, i);
    // Shrinking n is the whole edit for these two kinds; the code below then copies the first n
    // elements. An array that is already empty stays empty.
    if (edit.kind == ValueEdit::array_empty) n = 0;
    if (edit.kind == ValueEdit::array_shorter && n > 0) --n;
    if (element == GGUF_TYPE_STRING) {
        // String arrays can be emptied or shortened; the edits of a single element do not apply to
        // them.
        std::vector<const char*> texts(n);
        for (size_t j = 0; j < n; ++j) texts[j] = gguf_get_arr_str(src, i, j);
        gguf_set_arr_str(dst, key, texts.data(), n);
        return;
    }
    const size_t width = element_width(element);
    // At least one byte is reserved, so data() is a real pointer even for an empty array.
    std::vector<uint8_t> data(std::max<size_t>(1, n * width));
    if (n > 0) std::memcpy(data.data(), gguf_get_arr_data(src, i), n * width);
    // The write below is 4 bytes wide, so the elements must be too: index 3 lands at byte 12.
    // edits() makes this kind for INT32 arrays alone, and its float twin for FLOAT32 arrays. An
    // index past the end changes nothing.
    if (edit.kind == ValueEdit::array_i32_at && edit.index < n) {
        const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(edit.bits));
        std::memcpy(data.data() + edit.index * width, &value, sizeof value);
    }
    if (edit.kind == ValueEdit::array_f32_at && edit.index < n) {
        const float value = bits_f32(edit.bits);
        std::memcpy(data.data() + edit.index * width, &value, sizeof value);
    }
    gguf_set_arr_data(dst, key, element, data.data(), n);
}

// A scalar edit's value under `key`.
void set_scalar(gguf_context* dst, const char* key, const ValueEdit& edit) {
    // The type written is that of the edit, not of the key in the base, which is how an edit turns
    // a u32 key into a float one.
    switch (edit.kind) {
        case ValueEdit::kv_u32: gguf_set_val_u32(dst, key, static_cast<uint32_t>(edit.bits)); break;
        // The low 32 bits are taken as they stand, so 0xffffffff comes back as -1.
        case ValueEdit::kv_i32: gguf_set_val_i32(dst, key, static_cast<int32_t>(static_cast<uint32_t>(edit.bits))); break;
        case ValueEdit::kv_f32: gguf_set_val_f32(dst, key, bits_f32(edit.bits)); break;
        case ValueEdit::kv_bool: gguf_set_val_bool(dst, key, edit.bits != 0); break;
        case ValueEdit::kv_string: gguf_set_val_str(dst, key, edit.text.c_str()); break;
        default: break;
    }
}

void write_kv_edit(gguf_context* dst, const gguf_context* src, int64_t i, const ValueEdit& edit) {
    if (edit.kind == ValueEdit::kv_drop) return;
    // Relies on the order of the enum: kinds up to kv_string set a scalar, and what is left after
    // kv_drop edits an array. A new kind has to be placed on the right side of kv_string.
    if (edit.kind <= ValueEdit::kv_string) {
        set_scalar(dst, gguf_get_key(src, i), edit);
    } else {
        edit_array(dst, src, i, edit);
    }
}

// The tensor's values as floats (zeros for types without a conversion).
std::vector<float> values_of(const ggml_tensor* t) {
    const int64_t n = ggml_nelements(t);
    // Starts as zeros, which is what an integer tensor or a type without to_float returns.
    std::vector<float> values(static_cast<size_t>(n), 0.0f);
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(values.data(), t->data, values.size() * sizeof(float));
        return values;
    }
    const ggml_type_traits* traits = ggml_get_type_traits(t->type);
    if (traits->to_float != nullptr && !is_integer_type(t->type)) {
        traits->to_float(t->data, values.data(), n);
    }
    return values;
}

// Stores `values` (repeated as needed) in `t` converted to its type.
void store_values(ggml_tensor* t, const std::vector<float>& values) {
    const int64_t n = ggml_nelements(t);
    if (is_integer_type(t->type) || values.empty()) {
        std::memset(t->data, 0, ggml_nbytes(t));
        return;
    }
    std::vector<float> filled(static_cast<size_t>(n));
    // Repeats the source when the tensor has grown and cuts it when it has shrunk: three values a,
    // b, c put into five places give a, b, c, a, b. The values run on without regard to the old
    // row length.
    for (size_t i = 0; i < filled.size(); ++i) filled[i] = values[i % values.size()];
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(t->data, filled.data(), filled.size() * sizeof(float));
        return;
    }
    const int64_t per_row = t->ne[0];
    // Converts n / per_row whole rows. A row must be a whole number of the type's blocks, which
    // edits() keeps to when it changes a type or the first dimension.
    ggml_quantize_chunk(t->type, filled.data(), t->data, 0, n / per_row, per_row, nullptr);
}

// A context holding one tensor of the given type and shape, with its data.
struct OwnedTensor {
    // The context owns the tensor and its data, and the destructor frees it, so an OwnedTensor has
    // to stay a single owner and must not be copied.
    ggml_context* ctx = nullptr;
    ggml_tensor* tensor = nullptr;
    ~OwnedTensor() {
        if (ctx != nullptr) ggml_free(ctx);
    }
};

bool make_tensor(OwnedTensor& out, const char* name, ggml_type type, const int64_t ne[4], int n_dims) {
    size_t bytes = ggml_row_size(type, ne[0]);
    // Needs all four entries of ne set, with 1 in the unused ones. The first dimension is counted
    // by ggml_row_size, since a quantised row is not a plain multiple of an element size.
    for (int d = 1; d < 4; ++d) bytes *= static_cast<size_t>(ne[d]);
    // The last field is no_alloc: with false the data lives inside the context, so the size must
    // cover it together with the tensor header; 1024 bytes are slack.
    ggml_init_params params = {bytes + ggml_tensor_overhead() + 1024, nullptr, false};
    out.ctx = ggml_init(params);
    if (out.ctx == nullptr) return false;
    out.tensor = ggml_new_tensor(out.ctx, type, n_dims, ne);
    ggml_set_name(out.tensor, name);
    return true;
}

// Trailing dimensions of size 1 do not count: {8, 1, 1, 1} has rank 1, while {3, 1, 8, 1} has rank
// 3.
int rank_of(const ggml_tensor* t) { return ggml_n_dims(t); }

}  // namespace

// walked_edits takes the text up to the second space as the subject, here "kv" or "tensor" and the
// target. For an element edit the "[index]" is part of that word.
std::string ValueEdit::describe() const {
    switch (kind) {
        case kv_u32: return "kv " + target + " = u32 " + hex(bits);
        case kv_i32: return "kv " + target + " = i32 " + std::to_string(static_cast<int32_t>(static_cast<uint32_t>(bits)));
        case kv_f32: return "kv " + target + " = f32 " + float_text(bits);
        case kv_bool: return "kv " + target + " = bool " + (bits != 0 ? "true" : "false");
        case kv_string: return "kv " + target + " = string \"" + text + "\"";
        case kv_drop: return "kv " + target + " dropped";
        case array_empty: return "kv " + target + " emptied";
        case array_shorter: return "kv " + target + " without its last element";
        case array_i32_at:
            return "kv " + target + "[" + std::to_string(index) + "] = i32 " +
                   std::to_string(static_cast<int32_t>(static_cast<uint32_t>(bits)));
        case array_f32_at: return "kv " + target + "[" + std::to_string(index) + "] = f32 " + float_text(bits);
        case tensor_drop: return "tensor " + target + " dropped";
        case tensor_type: return "tensor " + target + " type " + ggml_type_name(type);
        case tensor_ne: return "tensor " + target + " ne[" + std::to_string(index) + "] = " + std::to_string(bits);
        case tensor_rank: return "tensor " + target + " one more dimension";
    }
    return "?";
}

std::shared_ptr<const GgufImage> GgufImage::parse(const std::vector<uint8_t>& bytes) {
    // The reader takes a path, so the bytes go through a temporary file. The process id in its
    // name keeps test processes that run side by side from overwriting each other's.
    const std::string path = temp_path("walk-base-" + std::to_string(getpid()) + ".gguf");
    write_bytes(path, bytes);
    std::shared_ptr<GgufImage> image(new GgufImage());
    // With no_alloc false and a context to fill, the loader also reads the tensor data into data_,
    // which apply needs to write the tensors out again.
    gguf_init_params params = {false, &image->data_};
    image->gguf_ = gguf_init_from_file(path.c_str(), params);
    std::remove(path.c_str());
    // The bytes were not readable as GGUF; callers must test for null.
    if (image->gguf_ == nullptr) return nullptr;
    return image;
}

// The metadata and the tensor data are separate contexts, each freed on its own; after a failed
// parse either may be null.
GgufImage::~GgufImage() {
    if (gguf_ != nullptr) gguf_free(gguf_);
    if (data_ != nullptr) ggml_free(data_);
}

namespace {

// A tensor's name with each run of digits made "#": "enc.layers.3.attn.q"
// and "enc.layers.0.attn.q" are one role.
std::string role_of(const std::string& name) {
    std::string role;
    for (size_t i = 0; i < name.size(); ++i) {
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // may hold. A run of digits adds one '#', so layer 7 and layer 12 fall into the same role.
        if (std::isdigit(static_cast<unsigned char>(name[i])) == 0) {
            role += name[i];
        } else if (role.empty() || role.back() != '#') {
            role += '#';
        }
    }
    return role;
}

}  // namespace

// The list depends on the parsed file alone. walk_values and value_walk_target each build their
// own from the same bytes and exchange bare indices, so the order must be the same on each call.
std::vector<ValueEdit> GgufImage::edits() const {
    std::vector<ValueEdit> out;
    auto add = [&](ValueEdit::Kind kind, const std::string& target, uint64_t bits = 0, uint64_t index = 0) {
        ValueEdit e;
        e.kind = kind;
        e.target = target;
        e.bits = bits;
        e.index = index;
        out.push_back(std::move(e));
        // Points into the vector, so it is good just until the next add; the tensor_type case uses
        // it at once to set the type.
        return &out.back();
    };
    const int64_t n_kv = gguf_get_n_kv(gguf_);
    for (int64_t i = 0; i < n_kv; ++i) {
        const std::string key = gguf_get_key(gguf_, i);
        if (key == "general.alignment") continue;  // the tensor library's own, checked by its reader
        switch (gguf_get_kv_type(gguf_, i)) {
            case GGUF_TYPE_UINT32: {
                const uint32_t own = gguf_get_val_u32(gguf_, i);
                for (uint32_t v : k_u32_values) add(ValueEdit::kv_u32, key, v);
                // Keeps the number but changes the type: a key holding 512 as u32 becomes 512.0 as
                // f32, which tests the type check apart from the range check.
                add(ValueEdit::kv_f32, key, f32_bits(static_cast<float>(own)));
                break;
            }
            case GGUF_TYPE_INT32: {
                const int32_t own = gguf_get_val_i32(gguf_, i);
                for (int32_t v : k_i32_values) add(ValueEdit::kv_i32, key, static_cast<uint32_t>(v));
                add(ValueEdit::kv_f32, key, f32_bits(static_cast<float>(own)));
                break;
            }
            case GGUF_TYPE_FLOAT32: {
                for (float v : k_f32_values) add(ValueEdit::kv_f32, key, f32_bits(v));
                // A value of the wrong type; the bool, string, array and remaining cases below do
                // the same.
                add(ValueEdit::kv_u32, key, 1);
                break;
            }
            case GGUF_TYPE_BOOL:
                // Flips the stored value, since writing the same one back would test nothing.
                add(ValueEdit::kv_bool, key, gguf_get_val_bool(gguf_, i) ? 0 : 1);
                add(ValueEdit::kv_u32, key, 1);
                break;
            case GGUF_TYPE_STRING:
                add(ValueEdit::kv_string, key);
                add(ValueEdit::kv_u32, key, 1);
                break;
            case GGUF_TYPE_ARRAY: {
                const gguf_type element = gguf_get_arr_type(gguf_, i);
                const size_t n = gguf_get_arr_n(gguf_, i);
                add(ValueEdit::array_empty, key);
                // With a single element this would equal array_empty, which is already in the
                // list.
                if (n >= 2) add(ValueEdit::array_shorter, key);
                std::vector<uint64_t> positions;
                if (n > 0) positions.push_back(0);
                // The first and the last element stand for the whole array; an array of one gives
                // one position and an empty one gives none.
                if (n > 1) positions.push_back(n - 1);
                for (uint64_t at : positions) {
                    if (element == GGUF_TYPE_INT32) {
                        for (int32_t v : k_i32_element_values) add(ValueEdit::array_i32_at, key, static_cast<uint32_t>(v), at);
                    } else if (element == GGUF_TYPE_FLOAT32) {
                        for (float v : k_f32_element_values) add(ValueEdit::array_f32_at, key, f32_bits(v), at);
                    }
                }
                add(ValueEdit::kv_u32, key, 1);
                break;
            }
            default: add(ValueEdit::kv_u32, key, 1); break;
        }
        // Runs for each key that reaches the switch, whatever its type.
        add(ValueEdit::kv_drop, key);
    }

    // One tensor per role: the layers of a stack share their checks, so
    // only the first tensor of each name pattern (digits aside) is edited.
    std::set<std::string> roles;
    const int64_t n_tensors = gguf_get_n_tensors(gguf_);
    for (int64_t i = 0; i < n_tensors; ++i) {
        const std::string name = gguf_get_tensor_name(gguf_, i);
        const ggml_tensor* t = ggml_get_tensor(data_, name.c_str());
        // insert reports false for a role already seen, so later layers are skipped. A tensor that
        // is not in the data context is passed over before it can claim its role.
        if (t == nullptr || !roles.insert(role_of(name)).second) continue;
        add(ValueEdit::tensor_drop, name);
        // An integer type no matrix product takes, the other float width,
        // and a quantised type where the rows allow it.
        std::vector<ggml_type> types = {GGML_TYPE_I32, t->type == GGML_TYPE_F32 ? GGML_TYPE_F16 : GGML_TYPE_F32};
        // Q8_0 blocks hold 32 values: rows of 512 qualify, rows of 80 leave 16 over and do not.
        if (t->type != GGML_TYPE_Q8_0 && t->ne[0] % ggml_blck_size(GGML_TYPE_Q8_0) == 0) {
            types.push_back(GGML_TYPE_Q8_0);
        }
        for (ggml_type type : types) {
            // An I32 tensor would otherwise be given its own type and come out unchanged.
            if (type == t->type) continue;
            add(ValueEdit::tensor_type, name)->type = type;
        }
        const int64_t block = ggml_blck_size(t->type);
        const int rank = rank_of(t);
        for (int d = 0; d < rank; ++d) {
            // A quantised row holds whole blocks, so the first dimension moves by a block: a Q8_0
            // row of 64 is tried at 96 and at 32. The other dimensions grow by 1 or drop to 1.
            const int64_t step = d == 0 ? block : 1;
            add(ValueEdit::tensor_ne, name, static_cast<uint64_t>(t->ne[d] + step), static_cast<uint64_t>(d));
            // A dimension already at the smallest size has nothing to shrink to.
            if (t->ne[d] > step) add(ValueEdit::tensor_ne, name, static_cast<uint64_t>(step), static_cast<uint64_t>(d));
        }
        // ggml tensors have at most four dimensions.
        if (rank < 4) add(ValueEdit::tensor_rank, name);
    }
    return out;
}

// Rebuilds the file from empty: the keys in their old order, then the tensors, with the edited one
// replaced or left out. An empty result means that the file could not be built or written.
std::vector<uint8_t> GgufImage::apply(const ValueEdit& edit) const {
    gguf_context* dst = gguf_init_empty();
    const int64_t n_kv = gguf_get_n_kv(gguf_);
    for (int64_t i = 0; i < n_kv; ++i) {
        const char* key = gguf_get_key(gguf_, i);
        // Relies on tensor_drop being the first of the tensor kinds. The kind is tested as well as
        // the name because a key and a tensor could share one.
        const bool is_kv_edit = edit.kind < ValueEdit::tensor_drop;
        if (is_kv_edit && edit.target == key) {
            write_kv_edit(dst, gguf_, i, edit);
        } else {
            copy_kv(dst, gguf_, i);
        }
    }
    // Adds a scalar key that the base does not have. edits() names existing keys, so this serves
    // edits put together elsewhere.
    if (edit.kind <= ValueEdit::kv_string && gguf_find_key(gguf_, edit.target.c_str()) < 0) {
        set_scalar(dst, edit.target.c_str(), edit);
    }
    std::vector<OwnedTensor> made;
    // Room for the one tensor an edit can replace. With it the vector does not reallocate, which
    // would copy an OwnedTensor and free its context while still in use.
    made.reserve(1);
    const int64_t n_tensors = gguf_get_n_tensors(gguf_);
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char* name = gguf_get_tensor_name(gguf_, i);
        ggml_tensor* t = ggml_get_tensor(data_, name);
        if (t == nullptr) continue;
        if (edit.target != name || edit.kind < ValueEdit::tensor_drop) {
            gguf_add_tensor(dst, t);
            continue;
        }
        if (edit.kind == ValueEdit::tensor_drop) continue;
        int64_t ne[4] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
        int n_dims = rank_of(t);
        ggml_type type = t->type;
        if (edit.kind == ValueEdit::tensor_type) type = edit.type;
        if (edit.kind == ValueEdit::tensor_ne) ne[edit.index] = static_cast<int64_t>(edit.bits);
        // The new dimension has size 2 because a size of 1 would not raise the rank: {16, 8}
        // becomes {16, 8, 2}, its values repeated to fill it. The tensor must have fewer than four
        // dimensions, as edits() makes sure.
        if (edit.kind == ValueEdit::tensor_rank) ne[n_dims++] = 2;
        made.emplace_back();
        if (!make_tensor(made.back(), name, type, ne, n_dims)) {
            gguf_free(dst);
            return {};
        }
        store_values(made.back().tensor, values_of(t));
        gguf_add_tensor(dst, made.back().tensor);
    }
    const std::string path = temp_path("walk-edit-" + std::to_string(getpid()) + ".gguf");
    // The false asks for the tensor data as well as the metadata. The data is read here from the
    // image and from made, so both must still be alive.
    const bool written = gguf_write_to_file(dst, path.c_str(), false);
    gguf_free(dst);
    if (!written) return {};
    std::vector<uint8_t> bytes = read_bytes(path);
    std::remove(path.c_str());
    return bytes;
}

// Copies the family and replaces just its mutate function, so the base and the check stay those of
// the family.
MutantTarget value_walk_target(const MutantTarget& family) {
    MutantTarget target = family;
    const std::shared_ptr<const GgufImage> image = GgufImage::parse(family.base);
    // Shared with the lambda below, which outlives this call. A base that does not parse gives an
    // empty list, and each seed then returns the base.
    const auto edits = std::make_shared<const std::vector<ValueEdit>>(image ? image->edits() : std::vector<ValueEdit>{});
    target.mutate = [image, edits](const std::vector<uint8_t>& base, uint64_t seed, std::string& mutation) {
        // A seed past the end means "no edit"; walk_values uses this for seeds beyond its sample.
        if (image == nullptr || seed >= edits->size()) {
            mutation = "the unedited file";
            return base;
        }
        const ValueEdit& edit = (*edits)[seed];
        mutation = edit.describe();
        // Works from the parsed image and not from the bytes passed in, which are expected to be
        // the same file.
        return image->apply(edit);
    };
    return target;
}

WalkReport walk_values(const MutantTarget& family, const ExpectedFaults& expected, const MutantRunOptions& options) {
    WalkReport report;
    const std::shared_ptr<const GgufImage> image = GgufImage::parse(family.base);
    // Reported as an unexpected failure; an empty report would look like a walk that passed.
    if (image == nullptr) {
        MutantFailure f;
        f.reason = "the base of " + family.name + " is not a GGUF file";
        report.unexpected.push_back(f);
        return report;
    }
    const std::vector<ValueEdit> edits = image->edits();
    const std::vector<size_t> chosen = walked_edits(edits, expected);
    MutantTarget target = value_walk_target(family);
    // When all edits are chosen, seed and index are the same and no mapping is needed.
    if (chosen.size() == edits.size()) return walk_edits(target, edits.size(), expected, options);
    // Seeds count through the sample: with chosen edits 0, 7 and 14, seed 2 runs edit 14. The old
    // function is copied into the capture because target.mutate is being replaced by its own
    // wrapper.
    target.mutate = [all = target.mutate, chosen](const std::vector<uint8_t>& base, uint64_t seed,
                                                 std::string& mutation) {
        return all(base, seed < chosen.size() ? chosen[seed] : std::numeric_limits<uint64_t>::max(), mutation);
    };
    return walk_edits(target, chosen.size(), expected, options);
}

std::vector<size_t> walked_edits(const std::vector<ValueEdit>& edits, const ExpectedFaults& expected) {
    const char* all = std::getenv("TILOMA_WALK_ALL");
    // Just the exact value "1" turns sampling off.
    const bool every = all != nullptr && std::strcmp(all, "1") == 0;
    // The edits of one key or tensor are consecutive: each such group walks
    // every k_walk_sample-th of its values, starting at its own offset, and
    // at least one.
    std::vector<size_t> group_of(edits.size());
    std::vector<size_t> sizes;
    std::string subject;
    for (size_t i = 0; i < edits.size(); ++i) {
        const std::string text = edits[i].describe();
        // Cuts at the second space: "kv a.b = u32 0x1" gives "kv a.b". An element edit gives "kv
        // a.b[0]", so each edited position of an array forms a group of its own, apart from the
        // edits of the whole key.
        std::string name = text.substr(0, text.find(' ', text.find(' ') + 1));
        if (sizes.empty() || name != subject) {
            subject = std::move(name);
            sizes.push_back(0);
        }
        group_of[i] = sizes.size() - 1;
        ++sizes.back();
    }
    std::vector<size_t> chosen;
    size_t within = 0;
    for (size_t i = 0; i < edits.size(); ++i) {
        // Positions are counted from the start of each group.
        if (i > 0 && group_of[i] != group_of[i - 1]) within = 0;
        const size_t g = group_of[i];
        // Capped by the group's size so that g % step falls inside the group and picks at least
        // one edit. Group 4 with 3 edits, and a k_walk_sample above 3, has step 3 and takes
        // position 4 % 3 = 1. The offset varies with g, so the groups do not all try the same
        // value.
        const size_t step = std::min(k_walk_sample, sizes[g]);
        // Expected faults are walked whatever the sample says; a skipped one would not fail and
        // walk_edits would list it as mended.
        if (every || expected.count(edits[i].describe()) != 0 || within % step == g % step) chosen.push_back(i);
        ++within;
    }
    return chosen;
}

WalkReport walk_edits(const MutantTarget& target, size_t n_edits, const ExpectedFaults& expected,
                      const MutantRunOptions& options) {
    WalkReport report;
    report.edits = n_edits;
    // An edit's run may do k_walk_work_factor times the graph work of the
    // base's run (measured here, in this process) and no more.
    const std::string base = target.check(target.base);
    if (!base.empty()) {
        MutantFailure f;
        f.mutation = "none (the base)";
        f.reason = base;
        report.unexpected.push_back(f);
        return report;
    }
    // Must follow the check of the base directly, since it reads the work of the last run. The
    // floor keeps a base with very little work from setting a bound too tight for its edits.
    set_mutant_graph_work_bound(std::max(k_walk_work_factor * last_mutant_graph_work(), k_walk_work_floor));
    std::set<std::string> failed;
    // Seeds begin at 0 because the mutate function uses them as indices into the edits.
    std::vector<MutantFailure> failures = run_mutants(target, 0, static_cast<int>(report.edits), options);
    // The bound is process-wide state, so it is put back to 0 before anything else runs.
    set_mutant_graph_work_bound(0);
    for (MutantFailure& f : failures) {
        // Noted before f is moved into the report.
        failed.insert(f.mutation);
        (expected.count(f.mutation) != 0 ? report.expected : report.unexpected).push_back(std::move(f));
    }
    // What is left are expected faults that did not occur: the edit now passes, or no edit has
    // that description any more. Either way the entry should leave the expected list.
    for (const std::string& e : expected) {
        if (failed.count(e) == 0) report.mended.push_back(e);
    }
    return report;
}

}  // namespace test_support
