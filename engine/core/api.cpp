// Entry points of the C interface: models, sessions, one-shot runs, results.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/arch.h"
#include "core/guard.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/model.h"
#include "core/profile.h"
#include "core/validate.h"
#include "models/whisper/whisper.h"
#include "transcribe.h"

using namespace transcribe;

namespace {

constexpr uint32_t k_legacy_whisper_magic = 0x67676d6c;  // "lmgg" read little-endian

// The error_code overload reports trouble without throwing. A status error other than "not found",
// such as a directory that may not be searched, counts as present here and is left for fopen to
// report.
bool path_missing(const char* path) {
    std::error_code ec;
    return std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found;
}

// 3 missing, 4 unreadable or short, else 0 with the first four bytes.
transcribe_status read_magic(const char* path, uint32_t& magic) {
    // Asked before fopen, whose null result alone would not tell a missing file from an unreadable
    // one.
    if (path_missing(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    unsigned char bytes[4];
    const size_t n = std::fread(bytes, 1, sizeof(bytes), file);
    std::fclose(file);
    // A file of 0 to 3 bytes ends here, and magic keeps the caller's value.
    if (n < sizeof(bytes)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: short read on file magic for %s", path);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Assembled by shifts so that the host's byte order does not matter: the bytes 6c 6d 67 67
    // give 0x67676d6c on any machine.
    magic = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    return TRANSCRIBE_OK;
}

// The first four bytes pick the route: the legacy magic goes straight to whisper::load_from_bin,
// anything else is opened by Loader and handed to the family whose name matches its architecture
// string. On failure *out_model may still be set, and transcribe_model_load_file cleans that up.
transcribe_status load_model(const char* path, const transcribe_model_load_params* caller,
                             transcribe_model** out_model) {
    if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The size is checked on the caller's own record before read_record is given it. A null caller
    // is allowed and skips the check.
    if (caller != nullptr && caller->struct_size < 16) return TRANSCRIBE_ERR_STRUCT_SIZE;
    const transcribe_model_load_params params = read_record(caller, transcribe_model_load_params_init);
    // The unsigned cast turns negative values into huge ones, so one comparison rejects both -1
    // and 6 while 0 to 5 pass.
    if (static_cast<uint32_t>(params.backend) >= 6) {
        log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: invalid backend request %d", params.backend);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    uint32_t magic = 0;
    if (transcribe_status status = read_magic(path, magic); status != TRANSCRIBE_OK) return status;
    if (magic == k_legacy_whisper_magic) return whisper::load_from_bin(path, &params, out_model);

    Loader loader;
    if (transcribe_status status = loader.open(path); status != TRANSCRIBE_OK) return status;
    const Arch* arch = find_arch(loader.architecture.c_str());
    if (arch == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: unknown architecture \"%s\" in %s",
                loader.architecture.c_str(), path);
        return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
    }
    // A known family without a load operation gets a status of its own, so callers can tell it
    // from an unknown architecture.
    if (arch->load == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: the %s family cannot load models yet", arch->name);
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
    if (transcribe_status status = arch->load(loader, &params, out_model); status != TRANSCRIBE_OK) return status;
    // The loader is a local, so its strings have to be taken before it is destroyed on return. The
    // null test covers a family that reports success without handing out a model.
    if (*out_model != nullptr) (*out_model)->gguf_strings = loader.strings;
    return TRANSCRIBE_OK;
}

// The model pointer is read while the session still exists, and the session goes first so that its
// model outlives its destructor. A model the session does not own is left alone, since deleting
// null does nothing.
void destroy_session(transcribe_session* session) {
    transcribe_model* model = session->owns_model ? session->model : nullptr;
    delete session;
    delete model;
}

// Common body of the segment, word and token getters: `list` selects the session's vector and
// `fill` copies one entry. An index without an entry is no error: asking for index 5 of 3 segments
// returns OK with every field zero and a null text.
template <typename Record, typename Entry, typename Fill>
transcribe_status get_entry(const transcribe_session* session, int index, Record* record,
                            const std::vector<Entry> transcribe_session::*list, Fill fill) {
    if (record == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const uint64_t size = record->struct_size;
    // A larger size than ours is accepted, but only the first sizeof(Record) bytes are written.
    if (size < sizeof(Record)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    Record full;
    // Clears the padding as well as the fields, because the whole object is copied to the caller
    // byte by byte.
    std::memset(&full, 0, sizeof(full));
    if (session != nullptr && session->has_result && index >= 0) {
        const std::vector<Entry>& entries = session->*list;
        if (static_cast<size_t>(index) < entries.size()) fill(entries[static_cast<size_t>(index)], full);
    }
    // Puts the caller's size back, which the memcpy would otherwise overwrite with zero.
    full.struct_size = size;
    std::memcpy(record, &full, sizeof(Record));
    return TRANSCRIBE_OK;
}

int result_count(const transcribe_session* session, size_t n) {
    return session != nullptr && session->has_result ? static_cast<int>(n) : 0;
}

}  // namespace

extern "C" {

// Apart from a null out_model, which cannot be written, each failure leaves *out_model null: it is
// cleared before anything else can fail, and a model left by a failed load is deleted below.
transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
                                             transcribe_model** out_model) {
    init_timer_once();
    if (out_model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out_model = nullptr;
    const transcribe_status status =
        guarded("transcribe_model_load_file", [&] { return load_model(path, params, out_model); });
    // Stands outside guarded so that it handles a failing status however the call came to return
    // it.
    if (status != TRANSCRIBE_OK && *out_model != nullptr) {
        delete *out_model;
        *out_model = nullptr;
    }
    return status;
}

// Null is accepted. Sessions keep a plain pointer to their model, so free them first, and do not
// pass a model that a session owns, because destroy_session deletes it.
void transcribe_model_free(transcribe_model* model) { delete model; }

// `feature` is a mask whose bits must all be present: with features 0b0110, asking for 0b0010
// gives 1 and 0b0011 gives 0. A mask of 0 gives 1 for any model that is not null.
int transcribe_model_supports(const transcribe_model* model, uint32_t feature) {
    return model != nullptr && (model->caps.features & feature) == feature ? 1 : 0;
}

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* caller,
                                          transcribe_session** out_session) {
    if (out_session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out_session = nullptr;
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (caller != nullptr && caller->struct_size < 16) return TRANSCRIBE_ERR_STRUCT_SIZE;
    transcribe_session_params params = read_record(caller, transcribe_session_params_init);
    // A record of 16 to 19 bytes ends before n_ctx is complete, so the field is set to 0, which
    // context_limit reads as no session limit.
    if (params.struct_size < 20) params.n_ctx = 0;
    // The unsigned cast rejects negative precisions together with those above 2.
    if (params.n_threads < 0 || static_cast<uint32_t>(params.precision) > 2 || params.n_ctx < 0) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (model->arch == nullptr || model->arch->init_context == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    const transcribe_status status = guarded(
        "transcribe_session_init", [&] { return model->arch->init_context(model, &params, out_session); });
    if (status != TRANSCRIBE_OK && *out_session != nullptr) {
        // Goes through destroy_session rather than a bare delete, so that a model owned by the
        // half-built session is released with it.
        destroy_session(*out_session);
        *out_session = nullptr;
    }
    return status;
}

void transcribe_session_free(transcribe_session* session) {
    if (session != nullptr) destroy_session(session);
}

// All checks come before any reset of the single-run result, so a rejected call leaves the
// previous text and entries readable. Once the checks pass, the old result is gone even if the run
// then fails.
transcribe_status transcribe_run(transcribe_session* session, const float* pcm, int n_samples,
                                 const transcribe_run_params* caller) {
    // Batch results follow a different rule: they are dropped as soon as the three basic arguments
    // hold, even when a later check rejects the call.
    if (session != nullptr && pcm != nullptr && n_samples > 0) session->results.clear();
    return guarded("transcribe_run", [&]() -> transcribe_status {
        if (session == nullptr || pcm == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        if (caller != nullptr && caller->struct_size < 56) return TRANSCRIBE_ERR_STRUCT_SIZE;
        transcribe_run_params params = read_record(caller, transcribe_run_params_init);
        // Records of 56 to 59 bytes do not fully hold draft_tokens, so it gets -1 instead of
        // whatever was read.
        if (params.struct_size < 60) params.draft_tokens = -1;
        if (session->stream_state == STREAM_STREAMING) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

        transcribe_model* model = session->model;
        const Arch* arch = model != nullptr ? model->arch : nullptr;
        if (params.ext != nullptr && arch != nullptr) {
            const auto* ext = static_cast<const transcribe_ext_header*>(params.ext);
            // An extension begins with a header of size and tag. The size is verified before the
            // tag is read, and a family without accepts_ext_kind accepts no extension at all.
            if (ext->struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
            if (arch->accepts_ext_kind == nullptr || !arch->accepts_ext_kind(model, TRANSCRIBE_EXT_SLOT_RUN, ext->tag)) {
                return TRANSCRIBE_ERR_INVALID_ARGUMENT;
            }
        }
        if (model != nullptr) {
            warn_unsupported_options(*model, params);
            if (transcribe_status status = validate_run_params(*model, params); status != TRANSCRIBE_OK) return status;
            if (params.task == TRANSCRIBE_TASK_TRANSLATE && !model->caps.translate) {
                return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
            }
            // The family's own check runs last, on parameters that have already passed the general
            // validation.
            if (arch != nullptr && arch->run_validate != nullptr) {
                if (transcribe_status status = arch->run_validate(session, &params); status != TRANSCRIBE_OK) {
                    return status;
                }
            }
        }

        session->clear_result();
        session->aborted = 0;
        session->truncated = 0;
        session->stream_state = STREAM_IDLE;
        session->frontend_us = session->encode_us = session->decode_us = 0;

        // Tested after the reset, so a session whose family cannot run ends with an empty result
        // as well as the error.
        if (arch == nullptr || arch->run == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
        const transcribe_status status = arch->run(session, pcm, n_samples, &params);
        transcribe::profile::finish_run(arch->name);
        return status;
    });
}

// The returned pointer is never null and belongs to the session. It goes stale once a later run
// changes the text or the session is freed, so copy the string to keep it.
const char* transcribe_full_text(const transcribe_session* session) {
    return session != nullptr && session->has_result ? session->text.c_str() : "";
}

const char* transcribe_detected_language(const transcribe_session* session) {
    return session != nullptr && session->has_result ? session->language.c_str() : "";
}

transcribe_timestamp_kind transcribe_returned_timestamp_kind(const transcribe_session* session) {
    return session != nullptr && session->has_result ? session->timestamp_kind : 0;
}

int transcribe_n_segments(const transcribe_session* session) {
    // The size is evaluated before result_count can test the session, hence the null check here
    // too.
    return result_count(session, session != nullptr ? session->segments.size() : 0);
}
int transcribe_n_words(const transcribe_session* session) {
    return result_count(session, session != nullptr ? session->words.size() : 0);
}
int transcribe_n_tokens(const transcribe_session* session) {
    return result_count(session, session != nullptr ? session->tokens.size() : 0);
}

transcribe_status transcribe_get_segment(const transcribe_session* session, int index, transcribe_segment* segment) {
    return get_entry(session, index, segment, &transcribe_session::segments,
                     [](const transcribe_session::SegmentEntry& e, transcribe_segment& r) {
                         r.t0_ms = e.t0_ms;
                         r.t1_ms = e.t1_ms;
                         r.first_word = e.first_word;
                         r.n_words = e.n_words;
                         r.first_token = e.first_token;
                         r.n_tokens = e.n_tokens;
                         // Points into the session's entry and is not a copy, so it lives only as
                         // long as that entry.
                         r.text = e.text.c_str();
                     });
}

transcribe_status transcribe_get_word(const transcribe_session* session, int index, transcribe_word* word) {
    return get_entry(session, index, word, &transcribe_session::words,
                     [](const transcribe_session::WordEntry& e, transcribe_word& r) {
                         r.t0_ms = e.t0_ms;
                         r.t1_ms = e.t1_ms;
                         r.segment_index = e.segment_index;
                         r.first_token = e.first_token;
                         r.n_tokens = e.n_tokens;
                         r.text = e.text.c_str();
                     });
}

transcribe_status transcribe_get_token(const transcribe_session* session, int index, transcribe_token* token) {
    return get_entry(session, index, token, &transcribe_session::tokens,
                     [](const transcribe_session::TokenEntry& e, transcribe_token& r) {
                         r.id = e.id;
                         r.p = e.p;
                         r.t0_ms = e.t0_ms;
                         r.t1_ms = e.t1_ms;
                         r.segment_index = e.segment_index;
                         r.word_index = e.word_index;
                         r.text = e.text.c_str();
                     });
}

// Needs no finished result, unlike the entry getters: after a failed run it reports whatever
// stages were timed. The fields are written in place, so struct_size stays as the caller set it.
transcribe_status transcribe_get_timings(const transcribe_session* session, transcribe_timings* timings) {
    if (session == nullptr || timings == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (timings->struct_size < sizeof(transcribe_timings)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    // Microseconds become fractional milliseconds, 1500 giving 1.5. Load time is kept on the
    // model, so sessions sharing one model report the same value.
    timings->load_ms = session->model != nullptr ? static_cast<float>(session->model->load_us) / 1000.0f : 0.0f;
    timings->frontend_ms = static_cast<float>(session->frontend_us) / 1000.0f;
    timings->encode_ms = static_cast<float>(session->encode_us) / 1000.0f;
    timings->decode_ms = static_cast<float>(session->decode_us) / 1000.0f;
    return TRANSCRIBE_OK;
}

}  // extern "C"
