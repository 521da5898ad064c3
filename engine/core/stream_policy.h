// The stable-text policy applied after every stream feed and finalize.
#pragma once

#include <cstddef>
#include <string>

#include "transcribe.h"

struct transcribe_session;

namespace transcribe {

// Cuts byte position k of text back to a UTF-8 character boundary; positions
// at or past the end are left as they are.
size_t cut_to_boundary(const std::string& text, size_t k);

// Stable-prefix method of a family: 1 and 2 count the family's stable
// tokens/words/segments, 0 lets recent hypotheses agree.
int stable_prefix_method(const char* arch_name);

struct PolicyFlags {
    bool committed_changed = false;
    bool tentative_changed = false;
};

// Grows the committed text and recomputes the tentative tail.
PolicyFlags apply_stream_text_policy(transcribe_session& session, bool final_pass);

// Publishes what an observer can see into `update` (may be null) and moves
// the session's revision when anything visible changed.
void publish_observable_delta(transcribe_session& session, transcribe_stream_update* update,
                              int32_t revision_before, const std::string& text_before, uint8_t has_result_before,
                              PolicyFlags flags);

}  // namespace transcribe
