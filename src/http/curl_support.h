#pragma once
// What every libcurl user of the back end shares: the once-only global
// set-up, owning handles and the parts of a response head that libcurl does
// not keep. Include only from source files (it pulls in <curl/curl.h>).
// libcurl is opened by global_init, not at program start: with the
// libraries it brings it is a tenth of what the loader would map and bind
// before `main`.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The libcurl functions the back end calls. Without the library (its
// global_init failed) easy_init and slist_append give null, easy_perform,
// easy_setopt and easy_getinfo CURLE_FAILED_INIT, easy_strerror a text
// that says so, and the clean-ups do nothing.
struct Curl {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

// Opens libcurl and runs curl_global_init, exactly once per process; any
// thread. Gives its result (the same on every call): CURLE_FAILED_INIT
// when the library cannot be opened.
CURLcode global_init();

// The functions; opens libcurl when global_init has not yet run.
const Curl& libcurl();

struct EasyCloser {
    void operator()(CURL* handle) const { libcurl().easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCloser>;

struct HeaderListCloser {
    void operator()(curl_slist* list) const { libcurl().slist_free_all(list); }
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
