/*
 * Talks HTTP over a loopback socket, with all received bytes passing through one buffer per
 * connection. A request is sent as one text, then read_response cuts the head and body off the
 * front of the buffer and leaves what follows for the next read. For an event stream it stops
 * after the head, and EventStreamReader::next takes event blocks from that same buffer. Failures
 * come back as values (status 0, false or nullopt), and a timeout becomes a deadline shared by all
 * the waits of one call.
 */
#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast matters because std::tolower is undefined for negative char values, which bytes
    // above 127 can be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Never negative, since poll takes a negative timeout as "wait forever". Past the deadline it
// gives 0, and poll then still reports bytes that have already come.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

// read_response stored the names in lower case, so only the wanted name is converted. The first
// match wins, and the pointer is valid only as long as this response's headers are unchanged.
const std::string* LoopbackResponse::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (key == wanted) return &value;
    }
    return nullptr;
}

LoopbackConnection::LoopbackConnection(int port, int receive_buffer) : port_(port), receive_buffer_(receive_buffer) {
    open();
}

void LoopbackConnection::open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // TCP settles its window scale in the handshake, so a size set after connect could not fully
    // take effect.
    if (receive_buffer_ > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
    // Turns off Nagle's algorithm, so a small request leaves at once instead of waiting for
    // earlier data to be acknowledged.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        // -1 is the mark for "no connection" that connected(), receive(), closed_by_peer() and the
        // destructor test.
        fd_ = -1;
    }
}

LoopbackConnection::~LoopbackConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool LoopbackConnection::closed_by_peer() const {
    if (fd_ < 0) return true;
    char byte = 0;
    // Peeks without waiting, so the check neither blocks nor takes a byte from the next read. A
    // result of 0 is the peer's close; unread data counts as still open, even if a close follows
    // it.
    const ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void LoopbackConnection::reconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Leftover bytes of the old connection would otherwise be parsed as the start of the next
    // response.
    buffer_.clear();
    open();
}

bool LoopbackConnection::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the process. One call may take only part of the bytes, hence the loop.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool LoopbackConnection::receive(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    // Close and error give false just as a timeout does; wait_closed polls for itself because it
    // must tell them apart.
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

LoopbackResponse LoopbackConnection::request(std::string_view method, std::string_view path, const Headers& headers,
                                             std::string_view body, std::chrono::milliseconds timeout) {
    std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [name, value] : headers) {
        if (lower(name) == "host") has_host = true;
        text += name + ": " + value + "\r\n";
    }
    if (!has_host) text += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    // An empty POST still says "Content-Length: 0", so the server knows that no body follows.
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    if (!send_raw(text)) return {};
    // The answer to HEAD may state a Content-Length yet has no body; waiting for one would use up
    // the timeout.
    return read_response(timeout, method == "HEAD");
}

LoopbackResponse LoopbackConnection::read_response(std::chrono::milliseconds timeout, bool head_only) {
    const auto deadline = Clock::now() + timeout;
    std::size_t end;
    // The head may come in several pieces. On a timeout the part received stays in the buffer.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!receive(left_until(deadline))) return {};
    }
    LoopbackResponse response;
    // A view into buffer_, so all parsing and copying must be done before the erase below.
    std::string_view head(buffer_.data(), end);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    // In "HTTP/1.1 200" the code is characters 9 to 11, so 12 characters are the least needed; a
    // shorter line leaves status 0.
    if (status_line.size() >= 12) response.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    std::optional<std::size_t> length;
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        const std::size_t next = rest.find("\r\n");
        const std::string_view line = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = lower(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "content-length") length = static_cast<std::size_t>(std::strtoull(std::string(value).c_str(), nullptr, 10));
        response.headers.emplace_back(std::move(name), std::string(value));
    }
    buffer_.erase(0, end + 4);
    const std::string* type = response.header("content-type");
    if (type != nullptr && type->starts_with("text/event-stream")) return response;  // the stream stays in the buffer
    if (head_only) return response;
    if (length) {
        // Part or all of the body may have come with the head. Bytes past the length stay buffered
        // for the next response; a body cut short gives status 0.
        while (buffer_.size() < *length) {
            if (!receive(left_until(deadline))) return {};
        }
        response.body = buffer_.substr(0, *length);
        buffer_.erase(0, *length);
    } else {
        // Without a length the body runs until receive fails, so at the deadline whatever has come
        // is returned as the body.
        while (receive(left_until(deadline))) {
        }
        response.body = std::move(buffer_);
        // A moved-from string has an unspecified value; clearing makes it surely empty for the
        // next read.
        buffer_.clear();
    }
    return response;
}

bool LoopbackConnection::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left_until(deadline).count())) <= 0) return false;
        char chunk[65536];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        // A reset counts as closed, like an orderly end.
        if (got <= 0) return true;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

BridgeClient::BridgeClient(int port_number, std::string token_text, std::string window_label)
    : port(port_number), token(std::move(token_text)), window(std::move(window_label)), connection(port_number) {}

Headers BridgeClient::headers() const { return {{"Authorization", "Bearer " + token}, {"X-Tiloma-Window", window}}; }

LoopbackResponse BridgeClient::invoke(std::string_view command, std::string_view body) {
    return post("/invoke/" + url_encode(command), body);
}

LoopbackResponse BridgeClient::emit(std::string_view event, std::string_view body) {
    return post("/emit/" + url_encode(event), body);
}

// Reconnecting drops unread bytes, so it happens only when none are pending.
LoopbackResponse BridgeClient::post(const std::string& path, std::string_view body) {
    // As a browser does: a kept connection the server closed while idle is opened again.
    if (connection.pending().empty() && connection.closed_by_peer()) connection.reconnect();
    return connection.request("POST", path, headers(), body);
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. For ':' (0x3A) the
// high half 3 and low half 10 pick '3' and 'A', giving "%3A".
std::string url_encode(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(c);
        } else {
            out += '%';
            out += kDigits[byte >> 4];
            out += kDigits[byte & 15];
        }
    }
    return out;
}

EventStreamReader::EventStreamReader(int port, const Headers& headers, std::string_view path, int receive_buffer)
    : connection_(port, receive_buffer) {
    std::string text = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    text += "\r\n";
    // If sending fails, head_ keeps status 0. Events that arrive together with the head wait in
    // the buffer for next().
    if (connection_.send_raw(text)) head_ = connection_.read_response();
}

std::optional<StreamEvent> EventStreamReader::next(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // A reference, so bytes appended by receive() show up in the search below.
    std::string& buffer = connection_.pending();
    for (;;) {
        std::size_t end;
        // A blank line ends a block; "event: a\ndata: {}\n\n" gives name "a" and data "{}". An
        // unfinished block stays buffered for a later call, and complete ones are used up before
        // waiting again.
        while ((end = buffer.find("\n\n")) != std::string::npos) {
            const std::string block = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            StreamEvent event;
            bool has_data = false;
            std::string_view rest = block;
            while (!rest.empty()) {
                const std::size_t next = rest.find('\n');
                const std::string_view line = rest.substr(0, next);
                rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
                if (line.starts_with("event: ")) event.name = std::string(line.substr(7));
                if (line.starts_with("data: ")) {
                    event.data = std::string(line.substr(6));
                    has_data = true;
                }
            }
            if (has_data) return event;  // comment blocks (": connected") carry no data
        }
        if (!connection_.receive(left_until(deadline))) return std::nullopt;
    }
}

bool EventStreamReader::wait_ended(std::chrono::milliseconds timeout) {
    connection_.pending().clear();
    return connection_.wait_closed(timeout);
}

}  // namespace test_support
