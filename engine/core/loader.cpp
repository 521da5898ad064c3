/*
 * Opens a GGUF model file, checks its layout and reads typed metadata from it. Loader owns the
 * parsed handle: opening releases any earlier handle, tests that the path exists, parses the
 * header, checks tensor ranges, then reads the architecture, the variant and the string pairs. The
 * free functions work on a handle in two layers. The lower one returns a KvResult, logs nothing
 * and writes its output only on KV_OK; the upper one turns that result into a logged status, a
 * default value or a setter call on the model. Bounds on sizes and list lengths are applied in the
 * upper layer.
 */
#include "core/loader.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <filesystem>

#include "core/limits.h"
#include "core/log.h"
#include "core/model.h"
#include "gguf.h"

namespace transcribe {

namespace {
// Maps a null handle or key to -1, the value gguf_find_key gives for a missing key, so the readers
// report both as KV_ABSENT and the optional ones fall back to their default.
int64_t key_of(const gguf_context* gguf, const char* key) {
    if (gguf == nullptr || key == nullptr) return -1;
    return gguf_find_key(gguf, key);
}

// Only a definite "does not exist" counts; other stat errors are left to the open.
bool path_exists(const char* path) {
    // The error_code overload reports failure through the returned type instead of throwing.
    std::error_code ec;
    return std::filesystem::status(path, ec).type() != std::filesystem::file_type::not_found;
}

// Every tensor's bytes must lie inside the file: its shape sizes the weight
// buffers before any data is read.
bool tensor_data_in_file(const gguf_context* gguf, const char* path) {
    std::error_code ec;
    const uintmax_t file_size = std::filesystem::file_size(path, ec);
    // Without a size there is nothing to compare the tensors with, so the file is refused.
    if (ec) {
        log_msg(TRANSCRIBE_LOG_ERROR, "loader: cannot read the size of %s", path);
        return false;
    }
    const size_t data_offset = gguf_get_data_offset(gguf);
    const int64_t n_tensors = gguf_get_n_tensors(gguf);
    // A file without tensors skips the loop and passes.
    for (int64_t i = 0; i < n_tensors; ++i) {
        const size_t offset = gguf_get_tensor_offset(gguf, i);
        const size_t size = gguf_get_tensor_size(gguf, i);
        size_t begin = 0;
        size_t end = 0;
        // Tensor offsets count from the start of the data section, so two additions are needed,
        // and each is checked because a wrapped sum would look small and pass. With data offset
        // 1000, offset 64 and size 400, begin is 1064 and end 1464: a file of 1464 bytes passes,
        // one of 1463 is refused.
        if (!limits::add_size(data_offset, offset, begin) || !limits::add_size(begin, size, end) || end > file_size) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "loader: tensor \"%s\" (%zu bytes at data offset %zu) runs past the end of the file (%ju bytes)",
                    gguf_get_tensor_name(gguf, i), size, offset, file_size);
            return false;
        }
    }
    return true;
}
}  // namespace

Loader::~Loader() { close(); }

// Resetting the pointer makes repeated calls harmless, such as an explicit close followed by the
// destructor.
void Loader::close() {
    if (gguf != nullptr) {
        gguf_free(gguf);
        gguf = nullptr;
    }
}

// A failure after parsing leaves the handle set; the next open, close or the destructor frees it.
// Only TRANSCRIBE_OK means that the handle and the fields filled here all belong to this file.
transcribe_status Loader::open(const char* file_path) {
    if (file_path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    close();
    path = file_path;
    // Tested before parsing so that a missing file gets its own status; the parser's null return
    // would turn it into TRANSCRIBE_ERR_GGUF_LOAD.
    if (!path_exists(file_path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;

    // With no context to fill, only the metadata and tensor descriptions are parsed, which is all
    // the range check needs.
    gguf_init_params params = {/*no_alloc=*/true, /*ctx=*/nullptr};
    gguf = gguf_init_from_file(file_path, params);
    if (gguf == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "loader: %s is not a valid GGUF file", file_path);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!tensor_data_in_file(gguf, file_path)) return TRANSCRIBE_ERR_GGUF_LOAD;

    if (read_required_string_kv(gguf, "general.architecture", "loader", architecture) != TRANSCRIBE_OK) {
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Cleared first because a value of the wrong type leaves the output unwritten, and the variant
    // of an earlier file would remain.
    variant.clear();
    if (read_optional_string_kv(gguf, "stt.variant", "loader", "", variant) != TRANSCRIBE_OK) {
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }

    // Since emplace keeps an existing entry, leftovers from an earlier file would win over this
    // file's values if they were not cleared.
    strings.clear();
    const int64_t n_kv = gguf_get_n_kv(gguf);
    for (int64_t i = 0; i < n_kv; ++i) {
        if (gguf_get_kv_type(gguf, i) != GGUF_TYPE_STRING) continue;
        const char* value = gguf_get_val_str(gguf, i);
        if (value == nullptr) continue;
        strings.emplace(gguf_get_key(gguf, i), value);  // first value wins
    }
    return TRANSCRIBE_OK;
}

KvResult read_string_kv(const gguf_context* gguf, const char* key, std::string& out) {
    const int64_t id = key_of(gguf, key);
    if (id < 0) return KV_ABSENT;
    // The type test has to come first: gguf's typed getters assert that the stored type matches.
    // The other readers keep the same order.
    if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_STRING) return KV_WRONG_TYPE;
    const char* value = gguf_get_val_str(gguf, id);
    if (value == nullptr) return KV_WRONG_TYPE;
    out = value;
    return KV_OK;
}

KvResult read_uint32_kv(const gguf_context* gguf, const char* key, uint32_t& out) {
    const int64_t id = key_of(gguf, key);
    if (id < 0) return KV_ABSENT;
    if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_UINT32) return KV_WRONG_TYPE;
    out = gguf_get_val_u32(gguf, id);
    return KV_OK;
}

KvResult read_float32_kv(const gguf_context* gguf, const char* key, float& out) {
    const int64_t id = key_of(gguf, key);
    if (id < 0) return KV_ABSENT;
    if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_FLOAT32) return KV_WRONG_TYPE;
    out = gguf_get_val_f32(gguf, id);
    return KV_OK;
}

// Accepts either 32-bit integer type, unlike read_optional_int32_kv, which takes INT32 alone.
KvResult read_token_id_kv(const gguf_context* gguf, const char* key, int32_t& out) {
    const int64_t id = key_of(gguf, key);
    if (id < 0) return KV_ABSENT;
    switch (gguf_get_kv_type(gguf, id)) {
        case GGUF_TYPE_INT32: out = gguf_get_val_i32(gguf, id); return KV_OK;
        case GGUF_TYPE_UINT32: out = static_cast<int32_t>(gguf_get_val_u32(gguf, id)); return KV_OK;
        default: return KV_WRONG_TYPE;
    }
}

KvResult read_string_array_kv(const gguf_context* gguf, const char* key, std::vector<std::string>& out) {
    const int64_t id = key_of(gguf, key);
    if (id < 0) return KV_ABSENT;
    // The element type may be asked only of an array, so the order of the two tests matters.
    if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, id) != GGUF_TYPE_STRING) {
        return KV_WRONG_TYPE;
    }
    const size_t n = gguf_get_arr_n(gguf, id);
    // Filled aside and moved at the end, so a null entry halfway through leaves the caller's list
    // as it was.
    std::vector<std::string> list;
    list.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char* s = gguf_get_arr_str(gguf, id, i);
        if (s == nullptr) return KV_WRONG_TYPE;
        list.emplace_back(s);
    }
    out = std::move(list);
    return KV_OK;
}

KvResult read_int32_array_kv(const gguf_context* gguf, const char* key, std::vector<int32_t>& out) {
    const int64_t id = key_of(gguf, key);
    if (id < 0) return KV_ABSENT;
    if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, id) != GGUF_TYPE_INT32) {
        return KV_WRONG_TYPE;
    }
    const size_t n = gguf_get_arr_n(gguf, id);
    const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(gguf, id));
    // A null pointer is accepted for an empty array; the assign below then just empties the
    // output.
    if (data == nullptr && n != 0) return KV_WRONG_TYPE;
    out.assign(data, data + n);
    return KV_OK;
}

namespace {
// Gives absent and wrongly typed keys the same status, so callers of the required readers cannot
// tell them apart except through the log.
transcribe_status required_failed(const char* who, const char* key) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", who, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status optional_wrong_type(const char* who, const char* key) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", who, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}
}  // namespace

// Returns the load error itself, so a caller can log and leave in one return statement. Text
// beyond 511 characters is cut off.
transcribe_status refuse_load(const char* format, ...) {
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // Passed as an argument, not as the format, so percent signs in the finished text are not
    // interpreted again.
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status read_required_u32_kv(const gguf_context* gguf, const char* key, const char* who, int32_t& out) {
    uint32_t value = 0;
    if (read_uint32_kv(gguf, key, value) != KV_OK) return required_failed(who, key);
    out = static_cast<int32_t>(value);
    return TRANSCRIBE_OK;
}

// The limit itself is accepted and zero passes, so a caller that needs a positive value must test
// for it. On failure the output is untouched.
transcribe_status read_bounded_u32_kv(const gguf_context* gguf, const char* key, const char* who, uint32_t max,
                                      int32_t& out) {
    uint32_t value = 0;
    if (read_uint32_kv(gguf, key, value) != KV_OK) return required_failed(who, key);
    // Capping at INT32_MAX keeps the cast below from going negative: a max of 4000000000 becomes a
    // limit of 2147483647.
    const uint32_t limit = std::min(max, static_cast<uint32_t>(INT32_MAX));
    if (value > limit) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV \"%s\" = %" PRIu32 " exceeds the limit %" PRIu32, who, key, value, limit);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    out = static_cast<int32_t>(value);
    return TRANSCRIBE_OK;
}

// Meant to run before an array is read, since read_string_array_kv reserves room for the stored
// count. Absent keys and non-arrays pass here and are left to the reader to judge.
transcribe_status check_array_length_kv(const gguf_context* gguf, const char* key, const char* who, size_t max) {
    const int64_t id = key_of(gguf, key);
    if (id < 0 || gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY) return TRANSCRIBE_OK;
    const size_t n = gguf_get_arr_n(gguf, id);
    if (n <= max) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV \"%s\" holds %zu entries, above the limit %zu", who, key, n, max);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status read_required_f32_kv(const gguf_context* gguf, const char* key, const char* who, float& out) {
    if (read_float32_kv(gguf, key, out) != KV_OK) return required_failed(who, key);
    return TRANSCRIBE_OK;
}

transcribe_status read_required_string_kv(const gguf_context* gguf, const char* key, const char* who,
                                          std::string& out) {
    if (read_string_kv(gguf, key, out) != KV_OK) return required_failed(who, key);
    return TRANSCRIBE_OK;
}

transcribe_status read_optional_bool_kv(const gguf_context* gguf, const char* key, const char* who,
                                        bool default_value, bool& out) {
    const int64_t id = key_of(gguf, key);
    if (id < 0) {
        out = default_value;
        return TRANSCRIBE_OK;
    }
    if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_BOOL) return optional_wrong_type(who, key);
    out = gguf_get_val_bool(gguf, id);
    return TRANSCRIBE_OK;
}

// The default applies only to an absent key; a key that is present with another type is an error
// and leaves the output as it was.
transcribe_status read_optional_string_kv(const gguf_context* gguf, const char* key, const char* who,
                                          const std::string& default_value, std::string& out) {
    switch (read_string_kv(gguf, key, out)) {
        case KV_OK: return TRANSCRIBE_OK;
        case KV_ABSENT: out = default_value; return TRANSCRIBE_OK;
        default: return optional_wrong_type(who, key);
    }
}

transcribe_status read_optional_int32_kv(const gguf_context* gguf, const char* key, const char* who,
                                         int32_t default_value, int32_t& out) {
    const int64_t id = key_of(gguf, key);
    if (id < 0) {
        out = default_value;
        return TRANSCRIBE_OK;
    }
    if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_INT32) return optional_wrong_type(who, key);
    out = gguf_get_val_i32(gguf, id);
    return TRANSCRIBE_OK;
}

// An absent key leaves its flag alone, so values the caller set beforehand stand. Rows are applied
// in order: if the second has the wrong type, the first has already been written when the error
// returns.
transcribe_status read_capability_kv(const gguf_context* gguf, transcribe_capabilities& caps) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    struct Row {
        const char* key;
        bool transcribe_capabilities::*field;
    };
    static const Row rows[] = {
        {"stt.capability.translate", &transcribe_capabilities::translate},
        {"stt.capability.lang_detect", &transcribe_capabilities::lang_detect},
        {"stt.capability.streaming", &transcribe_capabilities::streaming},
    };
    for (const Row& row : rows) {
        const int64_t id = gguf_find_key(gguf, row.key);
        if (id < 0) continue;
        if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_BOOL) return optional_wrong_type("loader", row.key);
        caps.*row.field = gguf_get_val_bool(gguf, id);
    }
    return TRANSCRIBE_OK;
}

// A setter runs only for a key that is present, even if its list is empty. As with the
// capabilities, lists from earlier rows stay set in the model when a later row fails.
transcribe_status read_languages_kv(const gguf_context* gguf, transcribe_model& model) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    struct Row {
        const char* key;
        void (transcribe_model::*set)(std::vector<std::string>);
    };
    static const Row rows[] = {
        {"general.languages", &transcribe_model::set_languages},
        {"stt.translation.target_languages", &transcribe_model::set_translate_target_languages},
        {"stt.translation.pairs", &transcribe_model::set_translation_pairs},
    };
    for (const Row& row : rows) {
        // Checked ahead of the read: 65536 entries pass, 65537 fail the load before any string is
        // copied.
        if (transcribe_status s = check_array_length_kv(gguf, row.key, "loader", limits::max_list_entries);
            s != TRANSCRIBE_OK) {
            return s;
        }
        std::vector<std::string> list;
        switch (read_string_array_kv(gguf, row.key, list)) {
            case KV_OK: (model.*row.set)(std::move(list)); break;
            case KV_WRONG_TYPE: return optional_wrong_type("loader", row.key);
            default: break;
        }
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
