#pragma once
// Re-spoken clips: the short WAV recordings the review and pick pages make
// of the user's voice, kept in a private folder only as long as the
// recognition of the clip needs them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "utils/result.h"

namespace respeak {

inline constexpr std::chrono::hours kClipLifetime{1};

// $XDG_RUNTIME_DIR/tiloma/respeak when XDG_RUNTIME_DIR is absolute, else
// respeak in the User Data temporary folder; not created here.
utils::Result<std::filesystem::path> clip_dir();

// Clips in one folder. Any thread.
class ClipFolder {
public:
    // wall_ms: milliseconds since the epoch, for the names.
    explicit ClipFolder(std::function<utils::Result<std::filesystem::path>()> folder,
                        std::function<std::uint64_t()> wall_ms);

    // Makes the folder (0700, ours, no link) when missing, removes clips
    // older than kClipLifetime, and writes bytes to a new owner-only file
    // "tiloma-respeak-<ms>-<n>.wav" (never an existing name, never through
    // a link). Gives the file's path; a failed write leaves no file.
    utils::Result<std::filesystem::path> save(std::span<const std::uint8_t> bytes);

private:
    std::function<utils::Result<std::filesystem::path>()> folder_;
    std::function<std::uint64_t()> wall_ms_;
    std::atomic<std::uint64_t> counter_{0};
};

// The folder of the process: clip_dir() named by the wall clock.
ClipFolder& process_clips();

}  // namespace respeak
