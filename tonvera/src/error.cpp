/*
 * Turns engine status codes into the binding's errors and renders them as text. check lets
 * TRANSCRIBE_OK through as an empty result and hands other statuses to error_for_status, which
 * picks the Kind and composes the message once. The prefix is not part of that message: display
 * looks it up by kind on each call.
 */
#include "tonvera/error.h"

#include <string>

#include "transcribe.h"

namespace tonvera::error {

namespace {
struct KindRow {
    Kind kind;
    // Ends with its own ": ", since display joins prefix and message without a separator.
    const char* prefix;
};

// Display prefixes, one row per variant.
constexpr KindRow k_prefixes[] = {
    {Kind::InvalidArgument, "invalid argument: "},
    {Kind::NotImplemented, "not implemented by this model: "},
    {Kind::FileNotFound, "model file not found: "},
    {Kind::LoadFailed, "model load failed: "},
    {Kind::OutOfMemory, "out of memory: "},
    {Kind::BackendError, "backend error: "},
    {Kind::Unsupported, "unsupported request: "},
    {Kind::AbiMismatch, "ABI struct-size mismatch: "},
    {Kind::InputTooLong, "input too long: "},
    {Kind::Aborted, "operation aborted: "},
    {Kind::Truncated, "output truncated before end-of-stream: "},
    {Kind::VersionMismatch, "native library version mismatch: "},
    {Kind::InteriorNul, "string contains an interior NUL byte: "},
    {Kind::ModelBusy, "model busy: "},
    {Kind::Other, ""},
};

// Engine status to variant; statuses outside the table are Other.
Kind kind_for_status(int32_t status) {
    // Several statuses share a Kind, so callers who need the exact one find its number in the
    // message.
    switch (status) {
        case TRANSCRIBE_ERR_INVALID_ARGUMENT:
        case TRANSCRIBE_ERR_SAMPLE_RATE_MISMATCH:
            return Kind::InvalidArgument;
        case TRANSCRIBE_ERR_NOT_IMPLEMENTED:
            return Kind::NotImplemented;
        case TRANSCRIBE_ERR_FILE_NOT_FOUND:
            return Kind::FileNotFound;
        case TRANSCRIBE_ERR_GGUF_LOAD:
        case TRANSCRIBE_ERR_UNSUPPORTED_ARCH:
        case TRANSCRIBE_ERR_UNSUPPORTED_VARIANT:
            return Kind::LoadFailed;
        case TRANSCRIBE_ERR_OUT_OF_MEMORY:
            return Kind::OutOfMemory;
        case TRANSCRIBE_ERR_BACKEND:
            return Kind::BackendError;
        case TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE:
        case TRANSCRIBE_ERR_UNSUPPORTED_TASK:
        case TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS:
        case TRANSCRIBE_ERR_PNC_UNSUPPORTED:
        case TRANSCRIBE_ERR_ITN_UNSUPPORTED:
            return Kind::Unsupported;
        case TRANSCRIBE_ERR_STRUCT_SIZE:
            return Kind::AbiMismatch;
        case TRANSCRIBE_ERR_INPUT_TOO_LONG:
            return Kind::InputTooLong;
        case TRANSCRIBE_ERR_ABORTED:
            return Kind::Aborted;
        case TRANSCRIBE_ERR_OUTPUT_TRUNCATED:
            return Kind::Truncated;
        default:
            return Kind::Other;
    }
}
}  // namespace

// The message stays empty and only the position is kept; for position 3 display gives "string
// contains an interior NUL byte: 3".
Error Error::interior_nul(size_t position) {
    Error error(Kind::InteriorNul, std::string());
    error.nul_position_ = position;
    return error;
}

Error Error::with_partial(Kind kind, std::string message, std::optional<result::Transcript> partial) {
    Error error(kind, std::move(message));
    error.partial_ = std::move(partial);
    return error;
}

std::string Error::display() const {
    std::string out;
    for (const KindRow& row : k_prefixes) {
        // A Kind without a row leaves the prefix empty, so a new variant needs a row in k_prefixes
        // too.
        if (row.kind == kind_) out = row.prefix;
    }
    if (kind_ == Kind::InteriorNul) return out + std::to_string(nul_position_);
    return out + message_;
}

Error error_for_status(int32_t status, std::string_view context) {
    const char* engine_text = transcribe_status_string(status);
    // When the engine has no text for a status, the number stands in: status 99 with context "run"
    // gives "run: status 99 (status 99)".
    const std::string status_text = engine_text != nullptr ? engine_text : "status " + std::to_string(status);
    std::string message;
    if (!context.empty()) message.append(context).append(": ");
    message += status_text + " (status " + std::to_string(status) + ")";
    return Error(kind_for_status(status), std::move(message));
}

Result<void> check(int32_t status, std::string_view context) {
    if (status == TRANSCRIBE_OK) return {};
    return error_for_status(status, context);
}

}  // namespace tonvera::error
