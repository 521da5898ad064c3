/*
 * Reads the display scale out of X resource text, taking it line by line as name, colon and value.
 */
#include "platform/xft_scale.h"

#include <charconv>
#include <string>

namespace platform {
namespace {

constexpr double kBaseDpi = 96.0;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<double> xft_scale(std::string_view resources) {
    std::optional<double> scale;
    while (!resources.empty()) {
        const std::size_t end = resources.find('\n');
        // Without a newline end is npos and substr takes all that is left.
        const std::string_view line = resources.substr(0, end);
        // The npos case is separate because npos + 1 wraps to 0, which would hand back the same
        // text and loop forever.
        resources = end == std::string_view::npos ? std::string_view() : resources.substr(end + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "Xft.dpi") continue;
        const std::string_view value = trim(line.substr(colon + 1));
        double dpi = 0;
        // from_chars skips no leading blanks, hence the trim, and the test on rest refuses
        // "144dpi".
        const auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), dpi);
        // The last entry wins, as in the resource database.
        if (error == std::errc() && rest == value.data() + value.size() && dpi > 0) {
            scale = dpi / kBaseDpi;
        } else {
            // An unreadable later entry also cancels an earlier good one.
            scale.reset();
        }
    }
    return scale;
}

}  // namespace platform
