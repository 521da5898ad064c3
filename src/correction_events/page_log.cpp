/*
 * Turns an event from a page into one line of JSON and appends it to the correction-event log.
 * append_page_log finds the file and creates its folder, page_log_line stamps and sorts the event,
 * and append_line receives the compact text.
 */
#include "correction_events/page_log.h"

#include <system_error>

#include "cloud_settings/settings.h"
#include "correction_events/events.h"
#include "correction_events/log_file.h"
#include "json/write.h"
#include "logging/logging.h"

namespace commands::tiloma {

json::Value page_log_line(const json::Value& event, std::uint64_t ts) {
    json::Object line;
    // Pushed before the event's members, so the event's own stamp wins: with ts 5 and {"ts": 9}
    // the line holds 9.
    line.push_back({"ts", json::Value::unsigned_integer(ts), {}});
    if (event.is_object()) {
        for (const auto& member : event.as_object()) line.push_back({member.key, member.value, {}});
    }
    // Sorting keeps the last of a repeated key.
    return json::sort_keys(json::Value(std::move(line)));
}

utils::Result<void> append_page_log(const json::Value& event) {
    auto path = commands::tiloma_settings::data_file(commands::tiloma_events::kEventsFile);
    if (!path) return std::move(path).take_error();
    std::error_code error;
    std::filesystem::create_directories(path->parent_path(), error);
    if (error) return utils::fail(error.message());
    const std::string text = json::write_compact(page_log_line(event, commands::tiloma_events::wall_ms()));
    auto written = commands::tiloma_events::append_line(*path, text);
    // A failed append is logged and still returned; the earlier failures are returned without a
    // log line.
    if (!written) logging::logger("commands::tiloma")->warn("[tiloma] log write failed: {}", written.error());
    return written;
}

}  // namespace commands::tiloma
