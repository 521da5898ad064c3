// Seeded damage to a byte buffer, for feeding broken files to loaders: bit
// flips, random bytes, "interesting" integers, truncation, and rewrites of
// known integer fields. The same seed and input give the same mutation, and
// describe() names it so a failure can be replayed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace test_support {

// An integer stored in a file: what it is, where, and how wide (little-endian).
struct IntField {
    enum Kind : uint8_t {
        header,        // counts and versions of the container
        kv_value,      // a scalar integer (or bool) metadata value
        kv_type,       // the type tag of a metadata value or of array elements
        length,        // a string length or an array element count
        tensor_info,   // a tensor's rank, dimension, type or data offset
    };
    std::string name;
    size_t offset = 0;
    int width = 4;  // 1, 2, 4 or 8 bytes
    Kind kind = kv_value;
};

class Mutator {
public:
    explicit Mutator(uint64_t seed) : seed_(seed), rng_(seed) {}

    uint64_t seed() const { return seed_; }

    // Confines the positioned kinds (flips, random bytes, interesting
    // integers, truncation) to [begin, end) of the buffer.
    void set_region(size_t begin, size_t end) {
        region_begin_ = begin;
        region_end_ = end;
    }

    // What was done so far, one "; "-separated step per mutation.
    const std::string& describe() const { return description_; }

    // One mutation whose kind the seed picks; `fields` adds field rewrites.
    void mutate(std::vector<uint8_t>& bytes, const std::vector<IntField>& fields = {}) {
        const int kind = static_cast<int>(below(fields.empty() ? 8 : 11));
        if (kind < 3) {
            flip_bits(bytes, 1 + static_cast<int>(below(4)));
        } else if (kind < 4) {
            random_bytes(bytes, 1 + static_cast<int>(below(16)));
        } else if (kind < 6) {
            interesting_int(bytes);
        } else if (kind < 7) {
            truncate(bytes);
        } else if (kind < 8) {
            flip_bits(bytes, 1 + static_cast<int>(below(4)));
            interesting_int(bytes);
        } else {
            rewrite_random_field(bytes, fields);
        }
    }

    // `count` single-bit flips at random positions.
    void flip_bits(std::vector<uint8_t>& bytes, int count) {
        if (bytes.empty()) return;
        std::string step = "flip bits";
        for (int i = 0; i < count; ++i) {
            const size_t at = position(bytes.size(), 1);
            const int bit = static_cast<int>(below(8));
            bytes[at] ^= static_cast<uint8_t>(1u << bit);
            step += " " + std::to_string(at) + "." + std::to_string(bit);
        }
        add(step);
    }

    // A run of `count` random bytes over the buffer at a random offset.
    void random_bytes(std::vector<uint8_t>& bytes, int count) {
        if (bytes.empty()) return;
        const size_t at = position(bytes.size(), 1);
        const size_t end = std::min(bytes.size(), at + static_cast<size_t>(count));
        for (size_t i = at; i < end; ++i) bytes[i] = static_cast<uint8_t>(rng_());
        add("random bytes [" + std::to_string(at) + ", " + std::to_string(end) + ")");
    }

    // One of interesting_values() written as a 4- or 8-byte integer at a random offset.
    void interesting_int(std::vector<uint8_t>& bytes) {
        const int width = below(2) == 0 ? 4 : 8;
        if (bytes.size() < static_cast<size_t>(width)) return;
        const size_t at = position(bytes.size(), static_cast<size_t>(width));
        const std::vector<uint64_t> values = interesting_values(width);
        const uint64_t value = values[below(values.size())];
        store(bytes, at, width, value);
        add("u" + std::to_string(width * 8) + " " + hex(value) + " at " + std::to_string(at));
    }

    // Cuts the buffer at a random length below its size.
    void truncate(std::vector<uint8_t>& bytes) {
        if (bytes.empty()) return;
        const size_t size = bytes.size();
        bytes.resize(position(size, 1));
        add("truncate to " + std::to_string(bytes.size()) + " of " + std::to_string(size) + " bytes");
    }

    // Stores `value` (cut to the field's width) in the field.
    void rewrite_field(std::vector<uint8_t>& bytes, const IntField& field, uint64_t value) {
        if (field.offset + static_cast<size_t>(field.width) > bytes.size()) return;
        store(bytes, field.offset, field.width, value);
        add(field.name + " (" + std::to_string(field.width * 8) + "-bit at " + std::to_string(field.offset) +
            ") = " + hex(truncated(value, field.width)));
    }

    // A random field gets a random candidate of field_values().
    void rewrite_random_field(std::vector<uint8_t>& bytes, const std::vector<IntField>& fields) {
        if (fields.empty()) return;
        const IntField& field = fields[below(fields.size())];
        const std::vector<uint64_t> values = field_values(bytes, field);
        rewrite_field(bytes, field, values[below(values.size())]);
    }

    // The `index`-th (field, value) pair of a sweep over every field and every
    // candidate value: consecutive indices walk the fields first, so a run of
    // fields.size() x field_values().size() indices tries each pair once.
    void rewrite_field_by_index(std::vector<uint8_t>& bytes, const std::vector<IntField>& fields, uint64_t index) {
        if (fields.empty()) return;
        const IntField& field = fields[index % fields.size()];
        const std::vector<uint64_t> values = field_values(bytes, field);
        rewrite_field(bytes, field, values[(index / fields.size()) % values.size()]);
    }

    // Boundary values of a width: 0, 1, the signed extremes, all ones, and
    // (for 8 bytes) the 32-bit edges and large powers of two.
    static std::vector<uint64_t> interesting_values(int width) {
        if (width == 8) {
            return {0, 1, 0x7fffffffull, 0x80000000ull, 0xffffffffull, 0x100000000ull, 1ull << 40,
                    0x7fffffffffffffffull, 0x8000000000000000ull, ~0ull};
        }
        if (width == 4) return {0, 1, 0x7fffffffull, 0x80000000ull, 0xffffffffull, 0x10000ull, 0x40000000ull};
        if (width == 2) return {0, 1, 0x7fffull, 0x8000ull, 0xffffull};
        return {0, 1, 2, 0x7full, 0x80ull, 0xffull};
    }

    // Candidates for a field: the boundary values plus its own value off by
    // one, doubled and times a thousand.
    static std::vector<uint64_t> field_values(const std::vector<uint8_t>& bytes, const IntField& field) {
        std::vector<uint64_t> values = interesting_values(field.width);
        if (field.offset + static_cast<size_t>(field.width) <= bytes.size()) {
            const uint64_t own = load(bytes, field.offset, field.width);
            values.insert(values.end(), {own + 1, own - 1, own * 2, own * 1000});
        }
        return values;
    }

    static uint64_t load(const std::vector<uint8_t>& bytes, size_t at, int width) {
        uint64_t value = 0;
        for (int i = 0; i < width; ++i) value |= uint64_t(bytes[at + static_cast<size_t>(i)]) << (8 * i);
        return value;
    }

private:
    uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

    // A start for `width` bytes inside the region (the whole buffer when the
    // region holds no such span); size >= width.
    size_t position(size_t size, size_t width) {
        const size_t end = std::min(region_end_, size);
        if (region_begin_ + width <= end) return region_begin_ + below(end - width - region_begin_ + 1);
        return below(size - width + 1);
    }

    static uint64_t truncated(uint64_t value, int width) {
        return width >= 8 ? value : value & ((uint64_t(1) << (8 * width)) - 1);
    }

    static void store(std::vector<uint8_t>& bytes, size_t at, int width, uint64_t value) {
        for (int i = 0; i < width; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }

    static std::string hex(uint64_t value) {
        char text[24];
        std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
        return text;
    }

    void add(const std::string& step) {
        if (!description_.empty()) description_ += "; ";
        description_ += step;
    }

    uint64_t seed_;
    std::mt19937_64 rng_;
    size_t region_begin_ = 0;
    size_t region_end_ = SIZE_MAX;
    std::string description_;
};

// The integer fields of a GGUF file (version 2 or 3, little-endian): the
// header's version and counts, every metadata value's type tag and length,
// every scalar integer or bool value, and each tensor's rank, dimensions,
// type and offset. Parsing stops quietly where the bytes stop making sense;
// the fields found up to there are returned. `header_end`, when given, gets
// the offset just past the last byte parsed (the end of the tensor table for
// a whole file).
inline std::vector<IntField> gguf_int_fields(const std::vector<uint8_t>& bytes, size_t* header_end = nullptr) {
    std::vector<IntField> fields;
    size_t at = 0;
    struct End {
        size_t* out;
        const size_t& at;
        ~End() {
            if (out != nullptr) *out = at;
        }
    } end{header_end, at};
    auto fits = [&](size_t n) { return n <= bytes.size() && at <= bytes.size() - n; };
    auto field = [&](const std::string& name, int width, IntField::Kind kind) {
        if (!fits(static_cast<size_t>(width))) return false;
        fields.push_back({name, at, width, kind});
        at += static_cast<size_t>(width);
        return true;
    };
    auto value_of = [&](const IntField& f) { return Mutator::load(bytes, f.offset, f.width); };
    // A length-prefixed string; false when it runs past the end.
    auto string = [&](const std::string& name, std::string* out) {
        if (!field(name + " length", 8, IntField::length)) return false;
        const uint64_t n = value_of(fields.back());
        if (n > bytes.size() || !fits(static_cast<size_t>(n))) return false;
        if (out != nullptr) out->assign(reinterpret_cast<const char*>(bytes.data() + at), static_cast<size_t>(n));
        at += static_cast<size_t>(n);
        return true;
    };
    auto scalar_width = [](uint64_t type) -> int {
        switch (type) {
            case 0: case 1: case 7: return 1;      // u8, i8, bool
            case 2: case 3: return 2;              // u16, i16
            case 4: case 5: case 6: return 4;      // u32, i32, f32
            case 10: case 11: case 12: return 8;   // u64, i64, f64
            default: return 0;                     // string, array, unknown
        }
    };
    auto is_integer = [](uint64_t type) { return type != 6 && type != 12; };

    if (!fits(4) || std::memcmp(bytes.data(), "GGUF", 4) != 0) return fields;
    at = 4;
    if (!field("version", 4, IntField::header) || !field("tensor count", 8, IntField::header) ||
        !field("kv count", 8, IntField::header)) {
        return fields;
    }
    const uint64_t n_tensors = value_of(fields[1]);
    const uint64_t n_kv = value_of(fields[2]);

    for (uint64_t i = 0; i < n_kv; ++i) {
        std::string key;
        if (!string("kv key " + std::to_string(i), &key)) return fields;
        if (!field("kv " + key + " type", 4, IntField::kv_type)) return fields;
        const uint64_t type = value_of(fields.back());
        if (type == 8) {
            if (!string("kv " + key, nullptr)) return fields;
        } else if (type == 9) {
            if (!field("kv " + key + " element type", 4, IntField::kv_type)) return fields;
            const uint64_t element = value_of(fields.back());
            if (!field("kv " + key + " count", 8, IntField::length)) return fields;
            const uint64_t n = value_of(fields.back());
            if (n > bytes.size()) return fields;
            for (uint64_t j = 0; j < n; ++j) {
                if (element == 8) {
                    if (!string("kv " + key + "[" + std::to_string(j) + "]", nullptr)) return fields;
                    continue;
                }
                const int width = scalar_width(element);
                if (width == 0 || !fits(static_cast<size_t>(width))) return fields;
                at += static_cast<size_t>(width);  // array elements are data, not fields
            }
        } else {
            const int width = scalar_width(type);
            if (width == 0) return fields;
            if (is_integer(type)) {
                if (!field("kv " + key, width, IntField::kv_value)) return fields;
            } else {
                if (!fits(static_cast<size_t>(width))) return fields;
                at += static_cast<size_t>(width);
            }
        }
    }

    for (uint64_t i = 0; i < n_tensors; ++i) {
        std::string name;
        if (!string("tensor " + std::to_string(i) + " name", &name)) return fields;
        const std::string prefix = "tensor " + name;
        if (!field(prefix + " n_dims", 4, IntField::tensor_info)) return fields;
        const uint64_t n_dims = value_of(fields.back());
        if (n_dims > 4) return fields;
        for (uint64_t d = 0; d < n_dims; ++d) {
            if (!field(prefix + " ne[" + std::to_string(d) + "]", 8, IntField::tensor_info)) return fields;
        }
        if (!field(prefix + " type", 4, IntField::tensor_info)) return fields;
        if (!field(prefix + " offset", 8, IntField::tensor_info)) return fields;
    }
    return fields;
}

// The fields of one kind.
inline std::vector<IntField> fields_of_kind(const std::vector<IntField>& fields, IntField::Kind kind) {
    std::vector<IntField> out;
    for (const IntField& f : fields) {
        if (f.kind == kind) out.push_back(f);
    }
    return out;
}

}  // namespace test_support
