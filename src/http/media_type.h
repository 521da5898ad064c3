#pragma once
// The parts of a Content-Type value that the clients read.

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The charset parameter of a Content-Type value ("text/html; charset=gbk"
// gives "gbk"; a quoted value is unquoted). None when the value holds a
// byte outside visible ASCII and tab, does not read as a media type
// (type "/" subtype, then "; name=value" parameters), or has no charset.
std::optional<std::string> charset_parameter(std::string_view content_type);

}  // namespace http
