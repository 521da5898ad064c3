#pragma once
// The pages' own lines in the correction-event log (review and pick pages:
// what the user opened, fixed, gave up or committed). They carry no kind of
// their own, so the event readers pass them over.

#include <cstdint>
#include <string>

#include "json/value.h"
#include "utils/result.h"

namespace commands::tiloma {

// {"ts": ts} with every member of an object event over it (a later key
// replacing an earlier one, "ts" too), keys in byte order; only the time
// stamp for any other event.
json::Value page_log_line(const json::Value& event, std::uint64_t ts);

// Appends the line for event, stamped now, creating the data folder when it
// is missing. Fails with the folder lookup's or the system's text.
utils::Result<void> append_page_log(const json::Value& event);

}  // namespace commands::tiloma
