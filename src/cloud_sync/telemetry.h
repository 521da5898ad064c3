#pragma once
// The telemetry upload of the cloud loop: the new complete lines of the
// correction-event log, cut to the members that may leave the machine,
// posted in chunks; tiloma-telemetry.cursor keeps the byte offset handled.
//
// Blocks its thread for the requests; the cloud loop's thread only.

#include <cstdint>
#include <string_view>

#include "utils/result.h"

namespace commands::tiloma_cloud {

inline constexpr std::string_view kCursorFile = "tiloma-telemetry.cursor";
inline constexpr std::string_view kTelemetryPath = "/v1/telemetry/corrections";
inline constexpr std::string_view kInstallHeader = "X-Tiloma-Install";
inline constexpr std::uint64_t kTelemetryWindow = 4 * 1024 * 1024;  // bytes read per step
inline constexpr std::size_t kTelemetryChunk = 200;                  // events per request

// The cursor file's offset: trimmed, an optional "+" and decimal digits
// within 64 bits; 0 for anything else, a missing file or no data folder.
std::uint64_t read_cursor();

// Replaces the cursor file with the offset's digits; failures are ignored.
void write_cursor(std::uint64_t offset);

// One telemetry step: the number of events uploaded (0 when nothing was
// sent), or the error text. The cursor moves past the window's complete
// lines once every chunk was accepted, or at once when telemetry is off or
// no line is left to send. A line longer than the window is passed over
// (logged with its size) once its newline has arrived.
utils::Result<std::uint64_t> upload_telemetry();

}  // namespace commands::tiloma_cloud
