// The open model file during one load, and the GGUF key readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transcribe.h"

struct gguf_context;
struct transcribe_capabilities;
struct transcribe_model;

namespace transcribe {

// GGUF value type numbers used by the readers.
enum GgufType : int {
    GGUF_UINT32 = 4,
    GGUF_INT32 = 5,
    GGUF_FLOAT32 = 6,
    GGUF_BOOL = 7,
    GGUF_STRING = 8,
    GGUF_ARRAY = 9,
};

class Loader {
public:
    Loader() = default;
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
    ~Loader();

    // Opens the file's GGUF header (no tensor data): 1 null path, 3 missing
    // file, 4 (logged) not GGUF, a tensor whose data runs past the end of
    // the file, or bad "general.architecture" / "stt.variant".
    transcribe_status open(const char* path);
    void close();

    std::string path;
    std::string architecture;
    std::string variant;                        // empty when absent
    std::map<std::string, std::string> strings;  // every string-valued key
    gguf_context* gguf = nullptr;
};

// Result of the plain readers.
enum KvResult : int {
    KV_ABSENT = 0,
    KV_OK = 1,
    KV_WRONG_TYPE = 2,
};

// Plain readers: touch the output only on KV_OK.
KvResult read_string_kv(const gguf_context* gguf, const char* key, std::string& out);
KvResult read_uint32_kv(const gguf_context* gguf, const char* key, uint32_t& out);
KvResult read_float32_kv(const gguf_context* gguf, const char* key, float& out);
KvResult read_token_id_kv(const gguf_context* gguf, const char* key, int32_t& out);  // INT32, or UINT32 as signed
KvResult read_string_array_kv(const gguf_context* gguf, const char* key, std::vector<std::string>& out);
KvResult read_int32_array_kv(const gguf_context* gguf, const char* key, std::vector<int32_t>& out);

// Logs the message at error level and returns 4: a load refusing a key
// value or a shape it cannot run.
transcribe_status refuse_load(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Status readers: 4 with a logged message (prefixed by `who`) on failure.
transcribe_status read_required_u32_kv(const gguf_context* gguf, const char* key, const char* who, int32_t& out);
// A required UINT32 key that sizes memory or a loop: as read_required_u32_kv,
// and 4 with "%s: KV \"%s\" = %u exceeds the limit %u" above `max` (taken
// as INT32_MAX when larger, so the value always fits `out`).
transcribe_status read_bounded_u32_kv(const gguf_context* gguf, const char* key, const char* who, uint32_t max,
                                      int32_t& out);
// 4 with "%s: KV \"%s\" holds %zu entries, above the limit %zu" when the key
// is an array longer than `max`; 0 otherwise (absent and non-array keys too).
transcribe_status check_array_length_kv(const gguf_context* gguf, const char* key, const char* who, size_t max);
// One row of a family's table of required UINT32 keys: the key, the field
// of the family's hyperparameter record it fills, and the bound of
// read_bounded_u32_kv (0: read as it is, the value sizes nothing).
template <typename H>
struct U32Row {
    const char* key;
    int32_t H::*field;
    uint32_t max;
};

// Reads n rows in order; the first failure's status (logged with `who`).
template <typename H>
transcribe_status read_u32_rows(const gguf_context* gguf, const U32Row<H>* rows, size_t n, const char* who, H& h) {
    for (size_t i = 0; i < n; ++i) {
        const U32Row<H>& r = rows[i];
        const transcribe_status s = r.max == 0 ? read_required_u32_kv(gguf, r.key, who, h.*r.field)
                                               : read_bounded_u32_kv(gguf, r.key, who, r.max, h.*r.field);
        if (s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}
transcribe_status read_required_f32_kv(const gguf_context* gguf, const char* key, const char* who, float& out);
transcribe_status read_required_string_kv(const gguf_context* gguf, const char* key, const char* who,
                                          std::string& out);
transcribe_status read_optional_bool_kv(const gguf_context* gguf, const char* key, const char* who,
                                        bool default_value, bool& out);
transcribe_status read_optional_string_kv(const gguf_context* gguf, const char* key, const char* who,
                                          const std::string& default_value, std::string& out);
transcribe_status read_optional_int32_kv(const gguf_context* gguf, const char* key, const char* who,
                                         int32_t default_value, int32_t& out);

// "stt.capability.*" overrides of the family's capabilities; 4 (logged) at
// the first key that is not a bool.
transcribe_status read_capability_kv(const gguf_context* gguf, transcribe_capabilities& caps);
// Language, translation-target and translation-pair lists; 4 (logged) at the
// first that is not a string array or is longer than limits::max_list_entries.
transcribe_status read_languages_kv(const gguf_context* gguf, transcribe_model& model);

}  // namespace transcribe
