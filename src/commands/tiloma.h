#pragma once
// The review and pick pages' own commands: their log lines, the clips of a
// re-spoken span, learning a correction and its candidates.

#include <cstdint>
#include <string>
#include <vector>

#include "candidates/candidates.h"
#include "events/event_sink.h"
#include "json/value.h"
#include "services/app_services.h"
#include "utils/result.h"

namespace commands::tiloma {

// Main thread. Appends the page's event, stamped, to the correction-event
// log; fails with the folder's or the file's error text.
utils::Result<void> tiloma_log(const json::Value& event);

// Main thread. Stores the clip in the private re-speak folder and gives
// its path (bad UTF-8 bytes as U+FFFD); fails with the file system's text.
utils::Result<std::string> tiloma_save_wav(const std::vector<std::uint8_t>& data);

// Main thread. Learns wrong → right with the frontmost application as its
// source; true when the term is approved afterwards, false when it is
// pending or the pair was ignored.
utils::Result<bool> tiloma_learn(config::AppServices& services, events::EventSink& events, const std::string& wrong,
                                 const std::string& right);

// Async. Up to 6 replacements for the selection from the global language
// model, the user's terms first, none equal to the selection. Fails with
// build_llm_config_from_global's error, kCandidatesTimedOut after 20 s,
// the client's error, or the failed answer's error (kCandidatesFailed when
// it has none).
utils::Result<std::vector<std::string>> tiloma_candidates(const config::AppServices& services,
                                                          const CandidateRequest& request);

}  // namespace commands::tiloma
