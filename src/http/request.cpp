#include "http/request.h"

#include <algorithm>
#include <climits>
#include <string_view>

#include <fmt/format.h>

#include "http/curl_support.h"

namespace http {

namespace {

// State shared with libcurl's callbacks during one transfer.
struct Exchange {
    const Request& request;
    HeadTracker head;
    std::string body;
    bool cancelled = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<Exchange*>(self)->head.on_line(std::string_view(data, size * count));
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<Exchange*>(self)->body.append(data, size * count);
    return size * count;
}

int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& exchange = *static_cast<Exchange*>(self);
    const CancelFlag& cancel = exchange.request.cancel;
    if (cancel && cancel->load(std::memory_order_acquire)) {
        exchange.cancelled = true;
        return 1;
    }
    return 0;
}

long milliseconds(std::chrono::milliseconds duration) {
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(duration.count(), 1, LONG_MAX));
}

// A value that would end the header line or the request: CR, LF or NUL.
bool breaks_header(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

}  // namespace

std::string Response::status_text() const {
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

utils::Result<Response> send(const Request& request) {
    HeaderList headers;
    for (const Header& header : request.headers) {
        if (header.name.empty() || breaks_header(header.name) || header.name.find(':') != std::string::npos ||
            breaks_header(header.value)) {
            return utils::fail(fmt::format("invalid header value for {}", header.name));
        }
        // libcurl drops a header written "Name:"; "Name;" sends it empty.
        const std::string line =
            header.value.empty() ? header.name + ";" : fmt::format("{}: {}", header.name, header.value);
        if (!append_header(headers, line.c_str())) return utils::fail("out of memory");
    }
    // No "Expect: 100-continue" wait before a larger body.
    if (request.body && !append_header(headers, "Expect:")) return utils::fail("out of memory");

    global_init();
    EasyHandle handle(curl_easy_init());
    if (!handle) return utils::fail("libcurl could not make a handle");
    CURL* curl = handle.get();
    Exchange exchange{request, {}, {}, false};
    char error_text[CURL_ERROR_SIZE] = {};

    bool configured =
        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    if (request.method == "POST") {
        const std::string& body = request.body ? *request.body : std::string();
        configured = configured && curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK &&
                     curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
                         CURLE_OK &&
                     curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str()) == CURLE_OK;
    } else if (request.method == "GET") {
        configured = configured && curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else {
        return utils::fail(fmt::format("unsupported method {}", request.method));
    }
    if (request.timeout) {
        configured = configured &&
                     curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, milliseconds(*request.timeout)) == CURLE_OK;
    }
    if (request.connect_timeout) {
        configured = configured && curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                                                    milliseconds(*request.connect_timeout)) == CURLE_OK;
    }
    if (!configured) return utils::fail("libcurl refused an option");

    const CURLcode code = curl_easy_perform(curl);
    const auto description = [&]() -> std::string {
        if (exchange.cancelled) return "request cancelled";
        return error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
    };
    if (code != CURLE_OK && !exchange.head.complete()) return utils::fail(description());

    Response response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    response.reason = exchange.head.reason_for(response.status);
    response.body = std::move(exchange.body);
    if (code != CURLE_OK) response.body_error = description();
    return response;
}

}  // namespace http
