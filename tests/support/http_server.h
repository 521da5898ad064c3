// A small HTTP/1.1 server on 127.0.0.1 for download tests: one connection
// at a time, one request per connection, answers from a handler. Stops when
// destroyed or after max_requests requests.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

struct HttpRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent, names as sent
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
};

class HttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    explicit HttpServer(Handler handler, std::size_t max_requests = 64);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path (which starts with "/").
    std::string url(std::string_view path) const;
    std::vector<HttpRequest> requests() const;

private:
    void serve();
    void answer(int connection);

    Handler handler_;
    std::size_t max_requests_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;
    std::thread thread_;
};

}  // namespace test_support
