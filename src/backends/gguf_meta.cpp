/*
 * Parses the front of a GGUF file into the few metadata values the probe wants. read_head loads a
 * prefix of the file with read_start and hands it to parse_head, which walks the pairs in file
 * order with one Cursor, keeping wanted values through read_value and stepping over the others
 * with skip_value. The helpers return an empty Failure on success, and bytes are checked with need
 * before the cursor passes them. Truncated drives the retries: it carries the size that was
 * needed, from which read_head chooses the next prefix.
 */
#include "backends/gguf_meta.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#include "tonvera/text.h"

namespace backends::gguf_meta {

namespace {
// The type codes also index k_value_sizes and the alternatives of GgufValue::Variant, and they are
// the case labels in read_value, so these places must change together.
constexpr uint32_t k_type_string = 8;
constexpr uint32_t k_type_array = 9;
constexpr uint32_t k_max_type = 12;
// Counts and lengths come from the file itself; these caps bound the work and memory they can ask
// for.
constexpr uint64_t k_max_pairs = 1'000'000;
constexpr uint64_t k_max_string = 64ull << 20;
constexpr uint64_t k_max_array = 16'777'216;
// Applies to arrays that are kept. A skipped array may have up to k_max_array elements, since
// nothing is stored for it.
constexpr uint64_t k_max_stored_array = 4096;
constexpr uint64_t k_max_reserved = 1024;
constexpr size_t k_first_read = 64 << 10;
constexpr size_t k_max_read = 16 << 20;

// Byte size of a fixed-size value type; 0 for string and array.
constexpr uint8_t k_value_sizes[k_max_type + 1] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};

using Failure = std::optional<GgufError>;

Failure malformed(const char* message) { return Malformed{message}; }

// Checks that `n` more bytes are there.
Failure need(const Cursor& c, uint64_t n) {
    // Compares by subtraction because position + n could wrap around and then pass the check
    // below.
    if (n > std::numeric_limits<size_t>::max() - c.position) return malformed("length overflow");
    const uint64_t end = c.position + n;
    // Reports the end position, not the shortfall: at position 10 of 12 bytes, asking for 8 gives
    // Truncated{18}.
    if (end > c.bytes.size()) return Truncated{end};
    return std::nullopt;
}

// On failure neither the cursor nor out changes. memcpy also copes with unaligned offsets, which
// arise because strings of any length come before the numbers.
template <typename T>
Failure read_le(Cursor& c, T& out) {
    if (Failure f = need(c, sizeof(T))) return f;
    std::memcpy(&out, c.bytes.data() + c.position, sizeof(T));  // the file and the host are little-endian
    c.position += sizeof(T);
    return std::nullopt;
}

// Leaves the cursor on the first content byte, with the whole content known to be present; the
// caller must then advance by length.
Failure read_string_length(Cursor& c, uint64_t& length) {
    if (Failure f = read_le(c, length)) return f;
    // Tested before need, so that an absurd length is a final Malformed. As Truncated it would
    // make read_head fetch a larger prefix.
    if (length > k_max_string) return malformed("string length too large");
    return need(c, length);
}

Failure read_string(Cursor& c, std::string& out) {
    uint64_t length = 0;
    if (Failure f = read_string_length(c, length)) return f;
    const auto* start = reinterpret_cast<const char*>(c.bytes.data() + c.position);
    out = tonvera::text::from_utf8_lossy(std::string_view(start, length));
    // Advances by the length in the file, since the lossy conversion can change the size of the
    // text.
    c.position += length;
    return std::nullopt;
}

// Must consume exactly the bytes read_value would for the same type; otherwise the next key would
// be read from the wrong offset.
Failure skip_value(Cursor& c, uint32_t type) {
    if (type > k_max_type) return malformed("unknown value type");
    if (type == k_type_string) {
        uint64_t length = 0;
        if (Failure f = read_string_length(c, length)) return f;
        c.position += length;
        return std::nullopt;
    }
    if (type == k_type_array) {
        uint32_t element_type = 0;
        uint64_t count = 0;
        if (Failure f = read_le(c, element_type)) return f;
        if (Failure f = read_le(c, count)) return f;
        if (element_type == k_type_array) return malformed("nested arrays are not allowed");
        if (count > k_max_array) return malformed("array length too large");
        // Must precede the table lookup below, which would run past the end of k_value_sizes for a
        // larger type.
        if (element_type > k_max_type) return malformed("unknown array element type");
        // Strings differ in length, so the end of the array is found only by stepping over each
        // one.
        if (element_type == k_type_string) {
            for (uint64_t i = 0; i < count; ++i) {
                if (Failure f = skip_value(c, k_type_string)) return f;
            }
            return std::nullopt;
        }
        // Cannot overflow: 16,777,216 elements of 8 bytes make 134,217,728. An array of 1000
        // elements of type 4 skips 4000 bytes.
        const uint64_t bytes = count * k_value_sizes[element_type];
        if (Failure f = need(c, bytes)) return f;
        c.position += bytes;
        return std::nullopt;
    }
    if (Failure f = need(c, k_value_sizes[type])) return f;
    c.position += k_value_sizes[type];
    return std::nullopt;
}

// T selects the variant alternative, so read_value must pair each type code with the T at that
// index.
template <typename T>
std::variant<GgufValue, GgufError> read_scalar(Cursor& c) {
    T value{};
    if (Failure f = read_le(c, value)) return *f;
    return GgufValue{value};
}

std::variant<GgufValue, GgufError> read_array(Cursor& c) {
    GgufArray array;
    uint64_t count = 0;
    if (Failure f = read_le(c, array.element_type)) return *f;
    if (array.element_type == k_type_array) return Malformed{"nested arrays are not allowed"};
    if (Failure f = read_le(c, count)) return *f;
    if (count > k_max_array) return Malformed{"array length too large"};
    // An error here ends the whole parse, not just this key, and the probe then falls back to the
    // file name.
    if (count > k_max_stored_array) return Malformed{"stored array length too large"};
    // Reserves no more than 1024 slots before any element has been read; a longer array grows as
    // its elements turn up.
    array.values.reserve(std::min(count, k_max_reserved));
    for (uint64_t i = 0; i < count; ++i) {
        std::variant<GgufValue, GgufError> element = read_value(c, array.element_type);
        if (auto* error = std::get_if<GgufError>(&element)) return *error;
        array.values.push_back(std::get<GgufValue>(std::move(element)));
    }
    return GgufValue{std::move(array)};
}

bool is_wanted(const std::string& key) {
    return std::any_of(std::begin(WANTED_KEYS), std::end(WANTED_KEYS), [&](const char* k) { return key == k; });
}

struct FileRead {
    std::vector<uint8_t> bytes;  // the bytes read, at most the buffer size
    bool reached_end = false;    // the file ended before the buffer was full
};

// Starts at the beginning of the file on every call. An open or read error gives nullopt, while an
// empty file succeeds with no bytes.
std::optional<FileRead> read_start(const std::filesystem::path& path, size_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    FileRead out;
    out.bytes.assign(size, 0);
    size_t filled = 0;
    bool failed = false;
    while (filled < size) {
        const ssize_t n = ::read(fd, out.bytes.data() + filled, size - filled);
        // A signal can interrupt read before any data arrives; the same range is then asked for
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) break;
        // read may deliver less than requested, so the loop goes on until the buffer is full or
        // the file ends.
        filled += static_cast<size_t>(n);
    }
    ::close(fd);
    if (failed) return std::nullopt;
    // A file exactly as long as the buffer counts as not ended: 65,536 bytes in a 64 KiB buffer
    // give false, and only a larger read finds the end.
    out.reached_end = filled < size;
    out.bytes.resize(filled);
    return out;
}
}  // namespace

// The length of this array is also the stop condition in parse_head, so the entries must be
// distinct; with a repeated one the map could never reach that size.
const char* const WANTED_KEYS[7] = {
    "general.architecture",     "general.name",             "general.languages",          "stt.variant",
    "stt.capability.streaming", "stt.capability.translate", "stt.capability.lang_detect",
};

// An empty array gives an empty list, not an absent one, whatever its element type.
std::optional<std::vector<std::string>> GgufValue::as_string_array() const {
    const auto* array = std::get_if<GgufArray>(&value);
    if (array == nullptr) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(array->values.size());
    for (const GgufValue& element : array->values) {
        const std::string* text = element.as_string();
        if (text == nullptr) return std::nullopt;
        out.push_back(*text);
    }
    return out;
}

// The pointer refers into the map, so it must not outlive this object.
const GgufValue* GgufMetadata::find(const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

std::optional<bool> GgufMetadata::get_bool(const std::string& key) const {
    const GgufValue* found = find(key);
    if (found == nullptr) return std::nullopt;
    return std::visit(
        [](const auto& v) -> std::optional<bool> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return v;
            } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t> ||
                                 std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t>) {
                // A uint32 of 2 reads as true, whereas a uint64 of 1 falls to the last branch and
                // is absent.
                return v != 0;
            } else {
                return std::nullopt;
            }
        },
        found->value);
}

std::optional<std::vector<std::string>> GgufMetadata::get_string_array(const std::string& key) const {
    const GgufValue* found = find(key);
    return found == nullptr ? std::nullopt : found->as_string_array();
}

// std::visit needs an overload for every alternative, so a new error type does not compile until
// it has a text here.
std::string display(const GgufError& error) {
    struct Text {
        std::string operator()(const NotGguf&) const { return "not a GGUF file"; }
        std::string operator()(const UnsupportedVersion& e) const {
            return "unsupported GGUF version " + std::to_string(e.version);
        }
        std::string operator()(const Truncated& e) const {
            return "buffer truncated, need at least " + std::to_string(e.needed) + " bytes";
        }
        std::string operator()(const Malformed& e) const { return std::string("malformed GGUF: ") + e.message; }
    };
    return std::visit(Text{}, error);
}

std::variant<GgufValue, GgufError> read_value(Cursor& cursor, uint32_t type) {
    switch (type) {
        case 0: return read_scalar<uint8_t>(cursor);
        case 1: return read_scalar<int8_t>(cursor);
        case 2: return read_scalar<uint16_t>(cursor);
        case 3: return read_scalar<int16_t>(cursor);
        case 4: return read_scalar<uint32_t>(cursor);
        case 5: return read_scalar<int32_t>(cursor);
        case 6: return read_scalar<float>(cursor);
        case 7: {
            // Read as a byte because a bool must not hold a bit pattern other than its own two
            // values; a stored 2 becomes true.
            uint8_t flag = 0;
            if (Failure f = read_le(cursor, flag)) return *f;
            return GgufValue{flag != 0};
        }
        case 8: {
            std::string text;
            if (Failure f = read_string(cursor, text)) return *f;
            return GgufValue{std::move(text)};
        }
        case 9: return read_array(cursor);
        case 10: return read_scalar<uint64_t>(cursor);
        case 11: return read_scalar<int64_t>(cursor);
        case 12: return read_scalar<double>(cursor);
        default: return Malformed{"unknown value type"};
    }
}

std::variant<GgufMetadata, GgufError> parse_head(std::span<const uint8_t> bytes) {
    Cursor c{bytes, 0};
    // A buffer under four bytes gives Truncated, not NotGguf, and keeps memcmp within bounds.
    if (Failure f = need(c, 4)) return *f;
    if (std::memcmp(bytes.data(), "GGUF", 4) != 0) return NotGguf{};
    c.position = 4;
    uint32_t version = 0;
    if (Failure f = read_le(c, version)) return *f;
    if (version != 2 && version != 3) return UnsupportedVersion{version};
    // Read only to get past it to the pair count. The fixed part takes 4 + 4 + 8 + 8 = 24 bytes.
    uint64_t n_tensors = 0;
    uint64_t n_pairs = 0;
    if (Failure f = read_le(c, n_tensors)) return *f;
    if (Failure f = read_le(c, n_pairs)) return *f;
    if (n_pairs > k_max_pairs) return Malformed{"absurd metadata kv count"};

    GgufMetadata metadata;
    // Once all seven keys are held, later pairs are neither read nor checked. If one is missing
    // from the file, every pair has to be walked, large skipped arrays included.
    for (uint64_t i = 0; i < n_pairs && metadata.values.size() < std::size(WANTED_KEYS); ++i) {
        std::string key;
        uint32_t type = 0;
        if (Failure f = read_string(c, key)) return *f;
        if (Failure f = read_le(c, type)) return *f;
        if (!is_wanted(key)) {
            // Running out of bytes here also discards the values collected so far; the next
            // attempt parses from the start.
            if (Failure f = skip_value(c, type)) return *f;
            continue;
        }
        std::variant<GgufValue, GgufError> value = read_value(c, type);
        if (auto* error = std::get_if<GgufError>(&value)) return *error;
        // A repeated key takes the later value and leaves the map size unchanged, so it does not
        // bring the early stop closer.
        metadata.values.insert_or_assign(std::move(key), std::get<GgufValue>(std::move(value)));
    }
    return metadata;
}

std::variant<GgufMetadata, GgufError> read_head(const std::filesystem::path& path) {
    size_t size = k_first_read;
    while (true) {
        std::optional<FileRead> read = read_start(path, size);
        if (!read) return Malformed{"cannot read file"};
        std::variant<GgufMetadata, GgufError> head = parse_head(read->bytes);
        // get_if accepts a null pointer, so a parsed head also gives null here and is returned
        // below, as are the errors that more bytes cannot cure.
        const auto* truncated = std::get_if<Truncated>(std::get_if<GgufError>(&head));
        if (truncated == nullptr) return head;
        // The whole file was already in the buffer, so a larger one cannot help and the error
        // becomes final.
        if (read->reached_end) return Malformed{"file shorter than its header"};
        // At least doubles the size, or jumps straight to what was needed: from 65,536 bytes, a
        // need of 70,000 gives 131,072 and a need of 200,000 gives 200,000.
        const uint64_t wanted = std::max<uint64_t>(2 * static_cast<uint64_t>(size), truncated->needed);
        const size_t next = static_cast<size_t>(std::min<uint64_t>(wanted, k_max_read));
        // Holds once size has reached the 16 MiB cap; returning the Truncated error as it is ends
        // the loop.
        if (next <= size) return head;
        size = next;
    }
}

}  // namespace backends::gguf_meta
