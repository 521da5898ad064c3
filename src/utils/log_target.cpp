#include "utils/log_target.h"

#include <string>

#include <spdlog/spdlog.h>

namespace utils {

std::shared_ptr<spdlog::logger> log_target(std::string_view target) {
    const std::string name(target);
    if (auto logger = spdlog::get(name)) return logger;
    try {
        auto logger = spdlog::default_logger()->clone(name);
        spdlog::register_logger(logger);
        return logger;
    } catch (...) {
        // Registered by another thread meanwhile, or not made at all.
        if (auto logger = spdlog::get(name)) return logger;
        return spdlog::default_logger();
    }
}

}  // namespace utils
