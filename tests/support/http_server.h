// A small HTTP/1.1 server on 127.0.0.1 for client tests: every connection
// on a thread of its own, one request per connection (its body read by
// Content-Length), answers from a handler. Plain or TLS with a fresh
// self-signed certificate. Stops when destroyed or after max_requests
// connections.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

struct HttpRequest {
    std::string method;
    std::string path;  // the request target as sent (absolute through a proxy)
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent, names as sent
    std::string body;

    // The first header of that name (any letter case), or null.
    const std::string* header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    bool content_length = true;         // false: the body ends when the connection closes
    std::size_t send_limit = std::string::npos;  // close after this many body bytes (a cut-short body)
    std::size_t piece = 0;              // send the body in pieces of this many bytes (0: at once)
    std::function<void(std::size_t sent)> after_piece{};  // called after each piece is sent
    bool stall = false;            // send nothing; hold the connection until the client leaves
    bool hold_after_body = false;  // after the body (up to send_limit), hold instead of closing
};

enum class Transport { plain, tls };

class HttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    explicit HttpServer(Handler handler, std::size_t max_requests = 64, Transport transport = Transport::plain);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (https for TLS) followed by path (which starts with "/").
    std::string url(std::string_view path) const;
    // In the order their bodies arrived.
    std::vector<HttpRequest> requests() const;
    // Connections that are waiting in a stall now.
    int stalled() const { return stalled_.load(); }

private:
    struct Tls;

    void serve();
    void answer(int connection);

    Handler handler_;
    std::size_t max_requests_;
    std::unique_ptr<Tls> tls_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> stalled_{0};
    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Worker> connections_;  // touched by the serving thread only
    std::thread thread_;
};

// The address of a server that has just stopped (path appended): a
// connection there is refused.
std::string closed_url(std::string_view path);

}  // namespace test_support
