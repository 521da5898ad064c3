#include "http/request.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "http/curl_support.h"

namespace http {

namespace {

// State shared with libcurl's callbacks during one transfer.
struct Exchange {
    const Request& request;
    BodyReader& reader;
    CURL* curl = nullptr;
    HeadTracker head;
    bool head_given = false;
    bool stopped = false;
    bool cancelled = false;
};

// Hands the reader the head once; false when it stops the transfer.
bool give_head(Exchange& exchange) {
    if (exchange.head_given) return true;
    exchange.head_given = true;
    Head head;
    libcurl().easy_getinfo(exchange.curl, CURLINFO_RESPONSE_CODE, &head.status);
    head.reason = exchange.head.reason_for(head.status);
    head.content_type = exchange.head.content_type();
    curl_off_t length = -1;
    libcurl().easy_getinfo(exchange.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) head.content_length = static_cast<std::uint64_t>(length);
    if (!exchange.reader.on_head(head)) exchange.stopped = true;
    return !exchange.stopped;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<Exchange*>(self)->head.on_line(std::string_view(data, size * count));
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& exchange = *static_cast<Exchange*>(self);
    // Returning less than given ends the transfer with a write error.
    if (!give_head(exchange)) return 0;
    if (!exchange.reader.on_piece(std::string_view(data, size * count))) {
        exchange.stopped = true;
        return 0;
    }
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

std::string status_text_of(long status, const std::string& reason) {
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Keeps the whole body for send(), up to the request's limit.
class WholeBody : public BodyReader {
public:
    explicit WholeBody(std::optional<std::size_t> limit) : limit_(limit) {}

    bool on_head(const Head&) override { return true; }
    bool on_piece(std::string_view piece) override {
        if (limit_ && piece.size() > *limit_ - body.size()) {
            body.append(piece.substr(0, *limit_ - body.size()));
            over_limit = true;
            return false;
        }
        body.append(piece);
        return true;
    }

    std::string body;
    bool over_limit = false;

private:
    std::optional<std::size_t> limit_;
};

}  // namespace

std::string Response::status_text() const { return status_text_of(status, reason); }

std::string Head::status_text() const { return status_text_of(status, reason); }

utils::Result<Streamed> stream(const Request& request, BodyReader& reader) {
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
    EasyHandle handle(libcurl().easy_init());
    if (!handle) return utils::fail("libcurl could not make a handle");
    CURL* curl = handle.get();
    Exchange exchange{request, reader, curl, {}, false, false, false};
    char error_text[CURL_ERROR_SIZE] = {};

    bool configured =
        libcurl().easy_setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
        libcurl().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        libcurl().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        libcurl().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        libcurl().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        libcurl().easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
        libcurl().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
        libcurl().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK &&
        libcurl().easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange) == CURLE_OK &&
        libcurl().easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
        libcurl().easy_setopt(curl, CURLOPT_HEADERDATA, &exchange) == CURLE_OK &&
        libcurl().easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
        libcurl().easy_setopt(curl, CURLOPT_WRITEDATA, &exchange) == CURLE_OK &&
        libcurl().easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    if (request.follow_redirects) {
        configured = configured && libcurl().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
                     libcurl().easy_setopt(curl, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
                     libcurl().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    } else {
        configured = configured && libcurl().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    }
    if (request.method == "POST") {
        const std::string& body = request.body ? *request.body : std::string();
        configured = configured && libcurl().easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK &&
                     libcurl().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
                         CURLE_OK &&
                     libcurl().easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str()) == CURLE_OK;
    } else if (request.method == "GET") {
        configured = configured && libcurl().easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else {
        return utils::fail(fmt::format("unsupported method {}", request.method));
    }
    if (request.timeout) {
        configured = configured &&
                     libcurl().easy_setopt(curl, CURLOPT_TIMEOUT_MS, milliseconds(*request.timeout)) == CURLE_OK;
    }
    if (request.connect_timeout) {
        configured = configured && libcurl().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                                                    milliseconds(*request.connect_timeout)) == CURLE_OK;
    }
    if (!configured) return utils::fail("libcurl refused an option");

    const CURLcode code = libcurl().easy_perform(curl);
    const auto description = [&]() -> std::string {
        if (exchange.cancelled) return "request cancelled";
        return error_text[0] != '\0' ? std::string(error_text) : std::string(libcurl().easy_strerror(code));
    };
    if (code != CURLE_OK && !exchange.head_given) {
        long status = 0;
        libcurl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // Only a redirect's head came: the response that counts never did.
        const bool redirect_only = request.follow_redirects && status >= 300 && status <= 399;
        if (!exchange.head.complete() || redirect_only) return utils::fail(description());
    }

    give_head(exchange);
    Streamed streamed;
    libcurl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &streamed.head.status);
    streamed.head.reason = exchange.head.reason_for(streamed.head.status);
    streamed.head.content_type = exchange.head.content_type();
    curl_off_t length = -1;
    libcurl().easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) streamed.head.content_length = static_cast<std::uint64_t>(length);
    streamed.stopped = exchange.stopped;
    if (code != CURLE_OK && !exchange.stopped) streamed.body_error = description();
    return streamed;
}

utils::Result<Response> send(const Request& request) {
    WholeBody body(request.max_body_bytes);
    auto streamed = stream(request, body);
    if (!streamed) return std::move(streamed).take_error();
    Response response;
    response.status = streamed->head.status;
    response.reason = std::move(streamed->head.reason);
    response.content_type = std::move(streamed->head.content_type);
    response.body = std::move(body.body);
    response.body_error = std::move(streamed->body_error);
    if (body.over_limit) {
        response.body_error = fmt::format("response body is larger than {} bytes", *request.max_body_bytes);
    }
    return response;
}

}  // namespace http
