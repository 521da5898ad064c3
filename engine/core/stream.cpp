// Streaming entry points of the C interface.
#include <cstring>
#include <exception>

#include "core/arch.h"
#include "core/guard.h"
#include "core/log.h"
#include "core/model.h"
#include "core/profile.h"
#include "core/stream_policy.h"
#include "core/validate.h"
#include "transcribe.h"

using namespace transcribe;

namespace {

// 14 for a too-small update; otherwise clears the fields inside its size.
transcribe_status clear_update(transcribe_stream_update* update) {
    // A caller may pass no update at all; that counts as success and nothing is written.
    if (update == nullptr) return TRANSCRIBE_OK;
    if (update->struct_size < 40) return TRANSCRIBE_ERR_STRUCT_SIZE;
    // The clear stops at the smaller of the caller's size and ours, so neither an older, shorter
    // record nor a newer, longer one is written past what both sides know. With struct_size 40,
    // bytes 8 to 39 are zeroed. The first 8 bytes are kept because struct_size is read again when
    // the update is published.
    const size_t n = update->struct_size < sizeof(*update) ? update->struct_size : sizeof(*update);
    std::memset(reinterpret_cast<char*>(update) + 8, 0, n - 8);
    return TRANSCRIBE_OK;
}

const Arch* arch_of(const transcribe_session* session) {
    return session->model != nullptr ? session->model->arch : nullptr;
}

// Runs its checks before it resets the session, so a refused begin does not clear the earlier
// result or move the stream state here.
transcribe_status begin_stream(transcribe_session* session, const transcribe_run_params* run_caller,
                               const transcribe_stream_params* stream_caller) {
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if ((run_caller != nullptr && run_caller->struct_size < 56) ||
        (stream_caller != nullptr && stream_caller->struct_size < 16)) {
        return TRANSCRIBE_ERR_STRUCT_SIZE;
    }
    transcribe_run_params run = read_record(run_caller, transcribe_run_params_init);
    // A record shorter than 60 bytes does not supply draft_tokens, so the field is set to -1
    // whatever was read.
    if (run.struct_size < 60) run.draft_tokens = -1;
    transcribe_stream_params stream = read_record(stream_caller, transcribe_stream_params_init);
    // The same rule by size: a 16-byte record supplies neither field, a 20-byte one supplies
    // text_policy but not agree_window.
    if (stream.struct_size < 20) stream.text_policy = 0;
    if (stream.struct_size < 24) stream.agree_window = 0;
    // The unsigned casts fold the negative check into the upper bound: -1 becomes 4294967295 and
    // is refused. What passes is a policy of 0 to 2 and a window of 0 to 32.
    if (static_cast<uint32_t>(stream.text_policy) > 2 || static_cast<uint32_t>(stream.agree_window) > 32) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // A running stream must be finalized or reset first. Idle, finalized and failed sessions may
    // all begin a new one.
    if (session->stream_state == STREAM_STREAMING) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

    transcribe_model* model = session->model;
    const Arch* arch = arch_of(session);
    // All three hooks are required up front, so a stream cannot start on a family that could not
    // be fed or finalized later.
    if (model == nullptr || arch == nullptr || !model->caps.streaming || arch->stream_begin == nullptr ||
        arch->stream_feed == nullptr || arch->stream_finalize == nullptr) {
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
    if (transcribe_status status = validate_run_params(*model, run); status != TRANSCRIBE_OK) return status;
    if (run.task == TRANSCRIBE_TASK_TRANSLATE) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    if (stream.ext != nullptr) {
        const auto* ext = static_cast<const transcribe_ext_header*>(stream.ext);
        // The header's size is checked before its tag is used, and the family must then accept
        // that tag for the stream slot. A family without the accept hook refuses every extension.
        if (ext->struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
        if (arch->accepts_ext_kind == nullptr || !arch->accepts_ext_kind(model, TRANSCRIBE_EXT_SLOT_STREAM, ext->tag)) {
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
    }
    warn_unsupported_options(*model, run);
    if (arch->stream_validate != nullptr) {
        // The family's own check comes last, on parameters that already passed the general ones,
        // and its status is returned unchanged.
        if (transcribe_status status = arch->stream_validate(session, &run, &stream); status != TRANSCRIBE_OK) {
            return status;
        }
    }

    // From here on the old result is gone, even if the family then fails to begin.
    session->clear_result();
    session->aborted = 0;
    session->truncated = 0;
    session->frontend_us = session->encode_us = session->decode_us = 0;
    session->stream_state = STREAM_STREAMING;
    // Feed and finalize do not receive the stream parameters, so the policy and window are kept in
    // the session for them.
    session->text_policy = stream.text_policy;
    session->agree_window = stream.agree_window;
    session->stream_language = run.language != nullptr ? run.language : "";
    session->stream_target_language = run.target_language != nullptr ? run.target_language : "";

    // The family gets a private copy pointing at the session's own strings.
    transcribe_run_params family_run = run;
    // The session stores "" both for a null and for an empty language. Testing the caller's
    // pointer again keeps null as null for the family.
    family_run.language = run.language != nullptr ? session->stream_language.c_str() : nullptr;
    family_run.target_language = run.target_language != nullptr ? session->stream_target_language.c_str() : nullptr;
    family_run.ext = nullptr;

    transcribe_status status = TRANSCRIBE_OK;
    try {
        status = arch->stream_begin(session, &family_run, &stream);
    } catch (...) {
        // A half-built family stream must not accept feeds.
        session->stream_state = STREAM_FAILED;
        throw;
    }
    if (status != TRANSCRIBE_OK) {
        // Feed and finalize both demand STREAM_STREAMING, so a failed stream accepts nothing more
        // until it is begun again or reset.
        session->stream_state = STREAM_FAILED;
        return status;
    }
    return TRANSCRIBE_OK;
}

transcribe_status feed_stream(transcribe_session* session, const float* pcm, int n_samples,
                              transcribe_stream_update* update) {
    // The update is cleared before the arguments are checked, so a call refused below still leaves
    // zeroed fields rather than those of the previous feed.
    if (transcribe_status status = clear_update(update); status != TRANSCRIBE_OK) return status;
    if (session == nullptr || pcm == nullptr || n_samples < 1 || session->stream_state != STREAM_STREAMING) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const Arch* arch = arch_of(session);
    if (arch == nullptr || arch->stream_feed == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;

    // Snapshots taken before the family runs, since its hook works on the session directly. The
    // text is a full copy because a reference would follow the change and hide it from the
    // comparison.
    const int32_t revision_before = session->revision;
    const std::string text_before = session->text;
    const uint8_t has_result_before = session->has_result;
    if (transcribe_status status = arch->stream_feed(session, pcm, n_samples, update); status != TRANSCRIBE_OK) {
        session->stream_state = STREAM_FAILED;
        return status;
    }
    // The policy reads the text the feed just produced, and its flags feed the publish step, so
    // these calls must stay in this order.
    const PolicyFlags flags = apply_stream_text_policy(*session, false);
    const bool no_stable = session->text_policy == TRANSCRIBE_TEXT_POLICY_NO_STABLE;
    // Without a stable part, the counts and the committed time set by the family are zeroed so
    // that they do not contradict the empty committed text.
    if (no_stable) session->stable_segments = session->stable_words = session->stable_tokens = 0;
    publish_observable_delta(*session, update, revision_before, text_before, has_result_before, flags);
    if (no_stable && update != nullptr) update->committed_ms = 0;
    return TRANSCRIBE_OK;
}

transcribe_status finalize_stream(transcribe_session* session, transcribe_stream_update* update) {
    if (transcribe_status status = clear_update(update); status != TRANSCRIBE_OK) return status;
    // Finalizing works once per stream: success moves the state to STREAM_FINALIZED, and a second
    // call is refused here.
    if (session == nullptr || session->stream_state != STREAM_STREAMING) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const Arch* arch = arch_of(session);
    if (arch == nullptr || arch->stream_finalize == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;

    const int32_t revision_before = session->revision;
    const std::string text_before = session->text;
    const uint8_t has_result_before = session->has_result;
    transcribe_status status = TRANSCRIBE_OK;
    try {
        status = arch->stream_finalize(session, update);
        profile::finish_run(arch->name);  // the feeds' computes and the last one
    } catch (...) {
        // The final mark is set on each way out once the family's finalize has been called: here
        // for an exception, below for both success and an error status.
        if (update != nullptr) update->is_final = 1;
        throw;
    }
    if (update != nullptr) update->is_final = 1;
    if (status != TRANSCRIBE_OK) {
        session->stream_state = STREAM_FAILED;
        return status;
    }
    // The final pass treats the whole text as settled, so no tentative tail remains after it.
    const PolicyFlags flags = apply_stream_text_policy(*session, true);
    publish_observable_delta(*session, update, revision_before, text_before, has_result_before, flags);
    session->stream_state = STREAM_FINALIZED;
    return TRANSCRIBE_OK;
}

}  // namespace

extern "C" {

transcribe_status transcribe_stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                                          const transcribe_stream_params* stream_params) {
    return guarded("transcribe_stream_begin", [&] { return begin_stream(session, run_params, stream_params); });
}

transcribe_status transcribe_stream_feed(transcribe_session* session, const float* pcm, int n_samples,
                                         transcribe_stream_update* update) {
    return guarded("transcribe_stream_feed", [&] { return feed_stream(session, pcm, n_samples, update); });
}

transcribe_status transcribe_stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
    return guarded("transcribe_stream_finalize", [&] { return finalize_stream(session, update); });
}

void transcribe_stream_reset(transcribe_session* session) {
    if (session == nullptr) return;
    const Arch* arch = arch_of(session);
    // The family's hook runs first, while the session's result is still in place. A family without
    // the hook just gets the general clearing below.
    if (arch != nullptr && arch->stream_reset != nullptr) {
        try {
            arch->stream_reset(session);
        } catch (const std::exception& e) {
            // There is no status to return, so a failure in the hook is logged instead of being
            // thrown through the C interface.
            log_msg(TRANSCRIBE_LOG_WARN, "%s: caught backend exception during teardown: %s", "transcribe_stream_reset",
                    e.what());
            return;
        } catch (...) {
            log_msg(TRANSCRIBE_LOG_WARN, "%s: caught unknown backend exception during teardown",
                    "transcribe_stream_reset");
            return;
        }
    }
    session->clear_result();
    session->stream_state = STREAM_IDLE;
    session->aborted = 0;
}

transcribe_status transcribe_stream_get_text(const transcribe_session* session, transcribe_stream_text* text) {
    if (text == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Unlike the update record, this one must be full size, because all its fields are written.
    if (text->struct_size < sizeof(transcribe_stream_text)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    static const char k_empty[] = "";
    if (session == nullptr || !session->has_result) {
        // Before the first result the pointers refer to a static empty string, so the caller gets
        // readable, zero-length text instead of null.
        text->text = text->committed = text->tentative = k_empty;
        text->text_len = text->committed_len = text->tentative_len = 0;
        text->stable_bytes = 0;
        return TRANSCRIBE_OK;
    }
    // The pointers borrow the session's strings. They hold only until the session changes its
    // text, for example by a later feed, reset or begin.
    text->text = session->text.c_str();
    text->text_len = session->text.size();
    text->committed = session->committed.c_str();
    text->committed_len = session->committed.size();
    text->tentative = session->tentative.c_str();
    text->tentative_len = session->tentative.size();
    // A family may shorten its text after part of it was counted as stable, so the count is capped
    // at the current length: 12 stable bytes over a 9-byte text are reported as 9.
    text->stable_bytes = std::min<uint64_t>(session->text.size(), session->stable_bytes);
    return TRANSCRIBE_OK;
}

}  // extern "C"
