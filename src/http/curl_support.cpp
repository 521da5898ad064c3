#include "http/curl_support.h"

#include <dlfcn.h>

#include <type_traits>

#include "logging/logging.h"
#include "utils/text.h"

namespace http {

namespace {

// The soname libcurl has kept since 7.16.
constexpr const char* kLibcurl = "libcurl.so.4";

// Stand-ins while the library cannot be opened.
CURLcode missing_option(CURL*, CURLoption, ...) { return CURLE_FAILED_INIT; }
CURLcode missing_info(CURL*, CURLINFO, ...) { return CURLE_FAILED_INIT; }

// Initialised by position, so the entries must keep the order of the fields in Curl.
const Curl kMissing{
    [](long) { return CURLE_FAILED_INIT; },
    [] { return static_cast<CURL*>(nullptr); },
    missing_option,
    [](CURL*) { return CURLE_FAILED_INIT; },
    missing_info,
    [](CURL*) {},
    [](CURLcode) { return "libcurl cannot be loaded"; },
    [](curl_slist*, const char*) { return static_cast<curl_slist*>(nullptr); },
    [](curl_slist*) {},
};

// The opened library's functions, else the stand-ins (the reason logged).
Curl open_libcurl() {
    // RTLD_NOW resolves the library's undefined functions at once, so a broken installation fails
    // here and not in the middle of a transfer; RTLD_LOCAL keeps its symbols out of the lookups of
    // libraries loaded later.
    void* handle = ::dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        logging::logger("tiloma")->error("[HTTP] {} cannot be loaded: {}", kLibcurl, ::dlerror());
        return kMissing;
    }
    Curl found{};
    bool complete = true;
    const auto bind = [&](auto& function, const char* name) {
        // The target type comes from the field being filled, so each signature is the one the curl
        // header declares.
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
        complete = complete && function != nullptr;
    };
    bind(found.global_init, "curl_global_init");
    bind(found.easy_init, "curl_easy_init");
    bind(found.easy_setopt, "curl_easy_setopt");
    bind(found.easy_perform, "curl_easy_perform");
    bind(found.easy_getinfo, "curl_easy_getinfo");
    bind(found.easy_cleanup, "curl_easy_cleanup");
    bind(found.easy_strerror, "curl_easy_strerror");
    bind(found.slist_append, "curl_slist_append");
    bind(found.slist_free_all, "curl_slist_free_all");
    if (!complete) {
        logging::logger("tiloma")->error("[HTTP] {} lacks a function the program calls", kLibcurl);
        return kMissing;
    }
    // The library stays open, since these pointers lead into it.
    return found;
}

}  // namespace

const Curl& libcurl() {
    // A local static is initialised once even when several threads arrive together; the others
    // wait for the first.
    static const Curl opened = open_libcurl();
    return opened;
}

CURLcode global_init() {
    static const CURLcode result = libcurl().global_init(CURL_GLOBAL_DEFAULT);
    return result;
}

bool append_header(HeaderList& list, const char* line) {
    curl_slist* grown = libcurl().slist_append(list.get(), line);
    if (grown == nullptr) return false;
    (void)list.release();
    // For a list that already has entries, grown is the same head as before. Without the release
    // above, reset would free the very list it is meant to keep.
    list.reset(grown);
    return true;
}

std::string_view canonical_reason(long code) {
    struct Reason {
        long code;
        std::string_view text;
    };
    static constexpr Reason reasons[] = {
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
        {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
        {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"}, {429, "Too Many Requests"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    };
    for (const Reason& reason : reasons) {
        if (reason.code == code) return reason.text;
    }
    // Codes outside the table, such as 418, end here, and reason_for then falls back on the
    // server's phrase.
    return {};
}

// Expects one whole line with its line end, since the end of the head is recognised by comparing
// with a bare "\r\n" or "\n".
void HeadTracker::on_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 404 Not Found": a new response.
        complete_ = false;
        reason_.clear();
        content_type_.reset();
        // In "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, so the reason starts at 13. A
        // line without a second blank leaves reason_ empty.
        const std::size_t code_at = line.find(' ');
        const std::size_t reason_at = code_at == std::string_view::npos ? code_at : line.find(' ', code_at + 1);
        if (reason_at != std::string_view::npos) {
            std::string_view reason = line.substr(reason_at + 1);
            while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
            reason_ = std::string(reason);
        }
    } else if (line == "\r\n" || line == "\n") {
        complete_ = true;
    } else if (const std::size_t colon = line.find(':');
               colon != std::string_view::npos && utils::equal_ignoring_ascii_case(line.substr(0, colon), "content-type")) {
        std::string_view value = line.substr(colon + 1);
        const std::size_t first = value.find_first_not_of(" \t");
        // substr would throw for npos, so a value with nothing but blanks is turned into an empty
        // view first.
        value = first == std::string_view::npos ? std::string_view() : value.substr(first);
        // When only blanks and line ends remain, npos + 1 wraps to 0 and the value becomes empty;
        // content_type_ is then present but empty.
        value = value.substr(0, value.find_last_not_of(" \t\r\n") + 1);
        content_type_ = std::string(value);
    }
}

std::string HeadTracker::reason_for(long code) const {
    const std::string_view canonical = canonical_reason(code);
    return canonical.empty() ? reason_ : std::string(canonical);
}

}  // namespace http
