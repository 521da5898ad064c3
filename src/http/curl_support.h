#pragma once
// What every libcurl user of the back end shares: the once-only global
// set-up, owning handles and the parts of a response head that libcurl does
// not keep. Include only from source files (it pulls in <curl/curl.h>).

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// curl_global_init, exactly once per process; any thread. Gives its
// result (the same on every call).
CURLcode global_init();

struct EasyCloser {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCloser>;

struct HeaderListCloser {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListCloser>;

// Adds one "Name: value" line; false when out of memory (the list is kept).
bool append_header(HeaderList& list, const char* line);

// The standard reason phrase of a status code ("Not Found"), empty for
// codes without one; used when the status line carries none (HTTP/2).
std::string_view canonical_reason(long code);

// Follows the header lines of one transfer: the reason phrase of the latest
// status line, its Content-Type, and whether that response's head has
// ended. A redirect or an interim (1xx) response starts over at its own
// status line.
class HeadTracker {
public:
    void on_line(std::string_view line);

    bool complete() const { return complete_; }
    // As the server sent it; empty when the status line had none.
    const std::string& reason() const { return reason_; }
    // The canonical phrase of the code, else the one the server sent.
    std::string reason_for(long code) const;
    // The latest response's Content-Type value as sent (blanks around it
    // removed); none when it had none.
    const std::optional<std::string>& content_type() const { return content_type_; }

private:
    std::string reason_;
    std::optional<std::string> content_type_;
    bool complete_ = false;
};

}  // namespace http
