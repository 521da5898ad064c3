/*
 * Runs offline recognition and live streams on an engine session and copies the results into owned
 * records. Sessions of one model share its stream_lock, taken around each run, begin, feed,
 * finalize and reset, and its stream_active flag, which stays set between those calls while a
 * stream is live. A run or a second stream is refused with ModelBusy as long as the flag is set.
 * Each Stream remembers in holds_slot_ whether the flag is its to clear, so the slot is given back
 * once, by finalize, reset or destruction.
 */
#include "tonvera/session.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "handles.h"
#include "raw_params.h"
#include "tonvera/text.h"
#include "transcribe.h"

namespace tonvera::session {

namespace {
constexpr char k_busy_run[] = "a stream is active on this model; finish or drop it before run()";
constexpr char k_busy_stream[] = "a stream is already active on this model";

// InvalidArgument for buffers the engine's signed 32-bit count cannot hold.
Result<int> sample_count(std::span<const float> samples) {
    // 2147483647 samples, about 37 hours at 16 kHz, still pass; one more is refused instead of
    // wrapping in the cast below.
    if (samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return Error(error::Kind::InvalidArgument, "length " + std::to_string(samples.size()) + " exceeds i32::MAX");
    }
    return static_cast<int>(samples.size());
}

// Reads what the session currently holds, so it must run before the session is used again.
result::Transcript materialize_run(const transcribe_session* session) {
    result::Transcript out;
    const int n_segments = transcribe_n_segments(session);
    const int n_words = transcribe_n_words(session);
    const int n_tokens = transcribe_n_tokens(session);
    out.text = text::from_c_lossy(transcribe_full_text(session));
    std::string language = text::from_c_lossy(transcribe_detected_language(session));
    if (!language.empty()) out.language = std::move(language);
    const int32_t kind = transcribe_returned_timestamp_kind(session);
    // Kinds 0 to 4 pass; anything else, such as 5 or -1, is reported as 0.
    out.timestamp_kind = kind >= 0 && kind <= 4 ? kind : 0;

    for (int i = 0; i < n_segments; ++i) {
        transcribe_segment r;
        transcribe_segment_init(&r);
        (void)transcribe_get_segment(session, i, &r);
        // A row is added for every index, whatever the getter returned, so vector positions stay
        // equal to the engine's indices. The init call above gives the record its starting values.
        out.segments.push_back(
            {text::from_c_lossy(r.text), r.t0_ms, r.t1_ms, r.first_word, r.n_words, r.first_token, r.n_tokens});
    }
    for (int i = 0; i < n_words; ++i) {
        transcribe_word r;
        transcribe_word_init(&r);
        (void)transcribe_get_word(session, i, &r);
        out.words.push_back({text::from_c_lossy(r.text), r.t0_ms, r.t1_ms, r.segment_index, r.first_token, r.n_tokens});
    }
    for (int i = 0; i < n_tokens; ++i) {
        transcribe_token r;
        transcribe_token_init(&r);
        (void)transcribe_get_token(session, i, &r);
        out.tokens.push_back({text::from_c_lossy(r.text), r.id, r.p, r.t0_ms, r.t1_ms, r.segment_index, r.word_index});
    }
    transcribe_timings timings;
    transcribe_timings_init(&timings);
    (void)transcribe_get_timings(session, &timings);
    out.timings = {timings.load_ms, timings.frontend_ms, timings.encode_ms, timings.decode_ms};
    return out;
}

streaming::StreamUpdate copy_update(const transcribe_stream_update& r) {
    return {r.changed != 0,  r.is_final != 0, r.revision, r.received_ms, r.committed_ms, r.uncommitted_ms,
            r.committed_changed, r.tentative_changed};
}
}  // namespace

// Gives up only this share of the handle; a Stream still alive holds another and keeps the engine
// session open.
Session::~Session() = default;

Result<result::Transcript> Session::run(std::span<const float> samples, const RunOptions& options) {
    // Options and sample count are checked before the lock is taken, so bad input fails without
    // waiting for another session's run.
    Result<RunParamsRaw> params = build_run_params(options);
    if (!params) return std::move(params).take_error();
    Result<int> count = sample_count(samples);
    if (!count) return std::move(count).take_error();

    detail::ModelInner& model = *handle_->model;
    transcribe_status status;
    {
        std::lock_guard<std::mutex> lock(model.stream_lock);
        // Refuses for a stream of any session of the model, this one included.
        if (model.stream_active) return Error(error::Kind::ModelBusy, k_busy_run);
        status = transcribe_run(handle_->raw, samples.data(), count.value(), params->get());
    }
    // The lock is already released, so other sessions can work while the result is copied.
    if (status == TRANSCRIBE_OK) return materialize_run(handle_->raw);
    Error error = error::error_for_status(status, "run");
    // An aborted or truncated run still returns the text produced so far, attached to an error of
    // the same kind and message; other failures carry no transcript.
    if (status == TRANSCRIBE_ERR_ABORTED || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
        return Error::with_partial(error.kind(), error.message(), materialize_run(handle_->raw));
    }
    return error;
}

Result<Stream> Session::stream(const RunOptions& run_options, const StreamOptions& stream_options) {
    Result<RunParamsRaw> run_params = build_run_params(run_options);
    if (!run_params) return std::move(run_params).take_error();
    StreamParamsRaw stream_params = build_stream_params(stream_options);

    detail::ModelInner& model = *handle_->model;
    // Held from the check until the flag is set; otherwise two sessions could both find the slot
    // free and both begin.
    std::lock_guard<std::mutex> lock(model.stream_lock);
    if (model.stream_active) return Error(error::Kind::ModelBusy, k_busy_stream);
    const transcribe_status status = transcribe_stream_begin(handle_->raw, run_params->get(), stream_params.get());
    if (status != TRANSCRIBE_OK) return error::error_for_status(status, "stream begin");
    // Set only after a successful begin, so a failed one leaves the slot free. It matches the new
    // Stream's holds_slot_, which starts true.
    model.stream_active = true;
    return Stream(handle_);
}

// The source is left with a null handle and no slot, so its destructor does nothing; without this,
// returning a Stream from stream() would end it at once.
Stream::Stream(Stream&& other) noexcept
    : handle_(std::move(other.handle_)), holds_slot_(std::exchange(other.holds_slot_, false)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        // Ends the stream held so far; otherwise its slot would stay marked active with no Stream
        // left to free it.
        end();
        handle_ = std::move(other.handle_);
        holds_slot_ = std::exchange(other.holds_slot_, false);
    }
    return *this;
}

Stream::~Stream() { end(); }

// Dropping: reset the engine stream (once more after finalize, which leaves
// the session idle) and free the slot if still held.
void Stream::end() {
    // Null after a move: there is nothing to end.
    if (handle_ == nullptr) return;
    detail::ModelInner& model = *handle_->model;
    std::lock_guard<std::mutex> lock(model.stream_lock);
    transcribe_stream_reset(handle_->raw);
    // After finalize the slot may belong to someone else: if A finalizes, B begins on another
    // session and A is then dropped, the flag must stay set for B.
    if (holds_slot_) model.stream_active = false;
    holds_slot_ = false;
}

Result<streaming::StreamUpdate> Stream::feed(std::span<const float> samples) {
    Result<int> count = sample_count(samples);
    if (!count) return std::move(count).take_error();
    transcribe_stream_update update;
    transcribe_stream_update_init(&update);
    transcribe_status status;
    {
        // Locked per call, not for the stream's lifetime; between feeds it is stream_active that
        // keeps runs out.
        std::lock_guard<std::mutex> lock(handle_->model->stream_lock);
        status = transcribe_stream_feed(handle_->raw, samples.data(), count.value(), &update);
    }
    if (status != TRANSCRIBE_OK) return error::error_for_status(status, "stream feed");
    return copy_update(update);
}

streaming::StreamText Stream::text() const {
    transcribe_stream_text r;
    transcribe_stream_text_init(&r);
    (void)transcribe_stream_get_text(handle_->raw, &r);
    // Copied into strings, so the result does not change with later feeds.
    return {text::from_c_lossy(r.text), text::from_c_lossy(r.committed), text::from_c_lossy(r.tentative)};
}

Result<streaming::StreamUpdate> Stream::finalize() {
    transcribe_stream_update update;
    transcribe_stream_update_init(&update);
    transcribe_status status;
    {
        detail::ModelInner& model = *handle_->model;
        std::lock_guard<std::mutex> lock(model.stream_lock);
        status = transcribe_stream_finalize(handle_->raw, &update);
        // Cleared before the status is examined, so a failed finalize also frees the slot. handle_
        // is kept, which lets text() work afterwards and the destructor reset the engine stream.
        if (holds_slot_) model.stream_active = false;
    }
    holds_slot_ = false;
    if (status != TRANSCRIBE_OK) return error::error_for_status(status, "stream finalize");
    return copy_update(update);
}

// Keeps handle_, so the destructor resets the engine stream again later, but with holds_slot_
// false it leaves the flag alone.
void Stream::reset() {
    detail::ModelInner& model = *handle_->model;
    std::lock_guard<std::mutex> lock(model.stream_lock);
    transcribe_stream_reset(handle_->raw);
    if (holds_slot_) model.stream_active = false;
    holds_slot_ = false;
}

}  // namespace tonvera::session
