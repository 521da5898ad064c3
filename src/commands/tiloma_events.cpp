/*
 * Turns one correction step into an emitted event, and answers a metrics request from the event
 * log. The selection's timer is kept outside this code: mark_select starts it and take_fix_ms
 * reads and ends it, so a fixing kind has an age only after a select. The metrics path hands the
 * log read to a worker and blocks on a future until the read is finished or dropped.
 */
#include "commands/tiloma_events.h"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "correction_events/events.h"

namespace commands::tiloma_events {

namespace {

bool has_member(const json::Value& object, std::string_view key) {
    const auto& members = object.as_object();
    return std::any_of(members.begin(), members.end(), [&](const json::Member& m) { return m.key == key; });
}

}  // namespace

utils::Result<void> tiloma_event(const std::string& kind, std::optional<json::Value> given) {
    if (!is_kind(kind)) return utils::fail(fmt::format("unknown kind {}", kind));
    json::Value fields = given && !given->is_null() ? std::move(*given) : json::Value(json::Object{});
    if (kind == "select") {
        mark_select();
    } else if (kind == "dismiss") {
        (void)take_fix_ms();
    } else if (kind == "delete" || kind == "respeak" || kind == "describe" || kind == "candidate_pick") {
        // Taken even when the caller brings its own fixMs, because the call also closes the
        // selection.
        const auto fix = take_fix_ms();
        // A caller's fixMs wins: with fields {"fixMs": 5} and a measured 1200, the event keeps 5.
        // Fields that are not an object are emitted unchanged.
        if (fix && fields.is_object() && !has_member(fields, "fixMs")) {
            fields.as_object().push_back({"fixMs", json::Value::unsigned_integer(*fix), {}});
        }
        touch_session();
    }
    emit(kind, fields);
    return {};
}

utils::Result<MetricsReport> tiloma_metrics(const SpawnBlocking& spawn) {
    using Lines = utils::Result<std::vector<json::Value>>;
    // std::function needs a copyable task and a promise can only be moved, so the task holds it
    // through a shared_ptr.
    auto read = std::make_shared<std::promise<Lines>>();
    auto done = read->get_future();
    try {
        spawn([read] {
            try {
                read->set_value(read_event_lines());
            } catch (const std::exception& error) {
                read->set_value(utils::fail(fmt::format("the log reader failed: {}", error.what())));
            }
        });
    } catch (const std::exception& error) {
        return utils::fail(fmt::format("the log reader cannot start: {}", error.what()));
    }
    read.reset();  // a task dropped unrun breaks the promise
    // Stays as the answer when get() throws future_error for a broken promise.
    Lines lines = utils::fail("the log reader was cancelled");
    try {
        lines = done.get();
    } catch (const std::future_error&) {
    }
    if (!lines) return std::move(lines).take_error();
    return metrics_report(*lines, wall_ms());
}

}  // namespace commands::tiloma_events
