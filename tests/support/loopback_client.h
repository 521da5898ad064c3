// A plain-socket HTTP/1.1 client of the loopback bridge for tests and
// benchmarks: requests on one kept-alive connection, and a reader of a
// server-sent event stream.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct LoopbackResponse {
    int status = 0;  // 0: no answer came (closed or timed out)
    Headers headers;  // names lower-cased
    std::string body;

    const std::string* header(std::string_view name) const;
};

// One connection to 127.0.0.1:port.
class LoopbackConnection {
public:
    // receive_buffer: a socket receive buffer size to ask for (0: the
    // system's), set before connecting.
    explicit LoopbackConnection(int port, int receive_buffer = 0);
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send_raw(std::string_view bytes);

    // Sends a request (Host 127.0.0.1:port unless headers give one, and a
    // Content-Length for a body) and reads its response.
    LoopbackResponse request(std::string_view method, std::string_view path, const Headers& headers = {},
                             std::string_view body = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // One response: the head, then Content-Length bytes (to the close when
    // there is none; nothing for the answer to a HEAD request).
    LoopbackResponse read_response(std::chrono::milliseconds timeout = std::chrono::seconds(30), bool head_only = false);

    // Reads until the server closes the connection; false at the timeout.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Bytes received and not yet taken by a read.
    std::string& pending() { return buffer_; }

    // Waits for more bytes; false on close or timeout.
    bool receive(std::chrono::milliseconds timeout);

    // Whether the server has closed it (or it never connected).
    bool closed_by_peer() const;
    // Closes it and connects again, dropping unread bytes.
    void reconnect();

private:
    void open();

    int port_;
    int receive_buffer_;
    int fd_ = -1;
    std::string buffer_;
};

// A token holder's requests as a window's page makes them, on one kept
// connection (opened again when the server has closed it while idle).
struct BridgeClient {
    BridgeClient(int port, std::string token, std::string window = "main");

    Headers headers() const;  // Authorization and X-Tiloma-Window
    LoopbackResponse invoke(std::string_view command, std::string_view body = "{}");
    LoopbackResponse emit(std::string_view event, std::string_view body);

    int port;
    std::string token;
    std::string window;
    LoopbackConnection connection;

private:
    LoopbackResponse post(const std::string& path, std::string_view body);
};

// "plugin:keyhook|start_listen" → "plugin%3Akeyhook%7Cstart_listen".
std::string url_encode(std::string_view text);

struct StreamEvent {
    std::string name;
    std::string data;
    bool operator==(const StreamEvent&) const = default;
};

// GET path with headers; the response head is read at construction.
class EventStreamReader {
public:
    EventStreamReader(int port, const Headers& headers, std::string_view path = "/events", int receive_buffer = 0);

    int status() const { return head_.status; }
    const LoopbackResponse& head() const { return head_; }

    // The next event; none when the stream ends or nothing comes in time.
    std::optional<StreamEvent> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Reads (and drops) events until the stream ends; false at the timeout.
    bool wait_ended(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    LoopbackConnection& connection() { return connection_; }

private:
    LoopbackConnection connection_;
    LoopbackResponse head_;
};

}  // namespace test_support
