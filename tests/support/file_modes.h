// File-mode helpers for permission tests: a process umask for one scope and
// the permission bits of a path; header only.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace test_support {

// Sets the process's file-creation mask for one scope and restores it after.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};

// The permission bits of what path names (links followed); -1 when nothing is there.
inline int permission_bits(const std::filesystem::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
}

}  // namespace test_support
