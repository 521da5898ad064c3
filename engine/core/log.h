// The engine's process-wide log route.
#pragma once

#include "transcribe.h"

namespace transcribe {

// printf-style; the text is cut at 1023 bytes. Safe from any thread.
void log_msg(transcribe_log_level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sends an already formatted text along the route.
void log_dispatch(transcribe_log_level level, const char* text);

// Maps a ggml log level to the engine's ({0, 4, 1, 2, 3, 5}; above 5 is 1).
transcribe_log_level map_ggml_log_level(int ggml_level);

}  // namespace transcribe
