#include "correction_events/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace commands::tiloma_events {

utils::Result<void> append_line(const std::filesystem::path& path, std::string line) {
    line.push_back('\n');
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return utils::fail(std::strerror(errno));
    ssize_t written = 0;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    const int write_error = errno;
    ::close(fd);
    if (written < 0) return utils::fail(std::strerror(write_error));
    if (static_cast<std::size_t>(written) != line.size()) {
        return utils::fail(fmt::format("short write: {} of {} bytes", written, line.size()));
    }
    return {};
}

}  // namespace commands::tiloma_events
