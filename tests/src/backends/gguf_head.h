// Writes GGUF heads byte by byte, including damaged ones the real writer
// cannot make.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace gguf_test {

class Head {
public:
    // Magic "GGUF", the version, no tensors and `n_pairs` metadata pairs.
    explicit Head(uint64_t n_pairs, uint32_t version = 3, const char* magic = "GGUF") {
        bytes.insert(bytes.end(), magic, magic + 4);
        u32(version).u64(0).u64(n_pairs);
    }

    Head& u8(uint8_t v) { return raw(&v, 1); }
    Head& u16(uint16_t v) { return raw(&v, 2); }
    Head& u32(uint32_t v) { return raw(&v, 4); }
    Head& u64(uint64_t v) { return raw(&v, 8); }
    Head& text(const std::string& s) { return u64(s.size()).raw(s.data(), s.size()); }
    // A key and the value's type code; the value follows.
    Head& key(const std::string& name, uint32_t type) { return text(name).u32(type); }
    Head& string_pair(const std::string& name, const std::string& value) { return key(name, 8).text(value); }
    Head& bool_pair(const std::string& name, bool value) { return key(name, 7).u8(value ? 1 : 0); }
    Head& strings_pair(const std::string& name, const std::vector<std::string>& values) {
        key(name, 9).u32(8).u64(values.size());
        for (const std::string& v : values) text(v);
        return *this;
    }
    Head& raw(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + n);
        return *this;
    }

    std::vector<uint8_t> bytes;
};

}  // namespace gguf_test
