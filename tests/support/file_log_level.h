// Puts the process-wide file log level back as it was when the guard was
// made; header only.
#pragma once

#include "logging/log_settings.h"

namespace test_support {

class FileLogLevelGuard {
public:
    FileLogLevelGuard() : saved_(log_settings::FILE_LOG_LEVEL.load()) {}
    ~FileLogLevelGuard() { log_settings::FILE_LOG_LEVEL.store(saved_); }
    FileLogLevelGuard(const FileLogLevelGuard&) = delete;
    FileLogLevelGuard& operator=(const FileLogLevelGuard&) = delete;

private:
    log_settings::LogLevel saved_;
};

}  // namespace test_support
