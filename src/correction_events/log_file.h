#pragma once
// Appending whole lines to the shared log file: the correction events and
// the pages' own lines go to the same file from several threads.

#include <filesystem>
#include <string>

#include "utils/result.h"

namespace commands::tiloma_events {

// Opens path for appending (created with mode 0666 less the umask) and
// writes line in one write call, so lines appended at the same time never
// mix. Fails with the system's text; a short write fails too.
utils::Result<void> append_line(const std::filesystem::path& path, std::string line);

}  // namespace commands::tiloma_events
