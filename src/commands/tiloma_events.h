#pragma once
// The correction-event commands of the pages: one event of a correction
// step, and the correction metrics of the main window.

#include <functional>
#include <optional>
#include <string>

#include "correction_events/metrics.h"
#include "json/value.h"
#include "utils/result.h"

namespace commands::tiloma_events {

// Main thread. "select" opens a selection; "dismiss" closes it; the four
// fixing kinds close it, add its age as fixMs unless fields has one, and
// touch the session; then the event is emitted. Fails with "unknown kind
// {kind}" and does nothing else for another kind. Absent or null fields is
// an empty object.
utils::Result<void> tiloma_event(const std::string& kind, std::optional<json::Value> fields);

// Starts a task on a blocking worker.
using SpawnBlocking = std::function<void(std::function<void()> task)>;

// Reads the log on a blocking worker, waits for it and computes the three
// windows at the wall clock's now. Fails only when the worker does not
// finish its read (it failed or never ran).
utils::Result<MetricsReport> tiloma_metrics(const SpawnBlocking& spawn);

}  // namespace commands::tiloma_events
