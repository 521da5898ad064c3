// Sessions, offline runs and live streams.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tonvera/error.h"
#include "tonvera/family.h"
#include "tonvera/result.h"
#include "tonvera/streaming.h"
#include "tonvera/types.h"

namespace tonvera::detail {
struct SessionHandle;
}
namespace tonvera::model {
class Model;
}

namespace tonvera::session {

// One recognition request.
struct RunOptions {
    std::optional<std::string> language;  // absent: automatic
    std::optional<std::string> target_language;
    std::optional<family::RunExtension> extension;
    uint8_t task = 0;        // 0 transcribe, 1 translate
    uint8_t timestamps = 1;  // engine granularity; 1 is the engine default
    uint8_t pnc = 0;         // 0 model default, 1 off, 2 on
    types::Itn itn = types::Itn::Default;
    bool keep_specials = false;
    int32_t draft_tokens = -1;  // -1: engine default
};

struct StreamOptions {
    std::optional<family::StreamExtension> extension;
    uint32_t agree_window = 0;
    uint8_t text_policy = 0;
};

class Stream;

// One engine session with its own share of the model. Not safe for two
// callers at once; the owner serialises.
class Session {
public:
    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;
    ~Session();

    // 16 kHz mono samples.
    Result<result::Transcript> run(std::span<const float> samples, const RunOptions& options);
    // Takes the model's stream slot; ModelBusy when another stream holds it.
    Result<Stream> stream(const RunOptions& run_options, const StreamOptions& stream_options);

private:
    friend class model::Model;
    explicit Session(std::shared_ptr<detail::SessionHandle> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<detail::SessionHandle> handle_;
};

// A live stream of a session. It keeps the engine session alive; the owner
// keeps the Session itself unchanged while the stream lives. Dropping the
// stream ends it and frees the model's stream slot.
class Stream {
public:
    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&& other) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    Result<streaming::StreamUpdate> feed(std::span<const float> samples);
    // The current texts; takes no lock.
    streaming::StreamText text() const;
    // Flushes the stream and frees the slot, whatever the status; text()
    // still works afterwards.
    Result<streaming::StreamUpdate> finalize();
    // Abandons the stream and frees the slot.
    void reset();

    bool holds_slot() const { return holds_slot_; }

private:
    friend class Session;
    explicit Stream(std::shared_ptr<detail::SessionHandle> handle) : handle_(std::move(handle)) {}
    void end();

    std::shared_ptr<detail::SessionHandle> handle_;
    bool holds_slot_ = true;
};

}  // namespace tonvera::session
