#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace test_support {

namespace {

constexpr int kPollMillis = 50;
constexpr int kRequestWaitMillis = 5000;

void send_all(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

HttpServer::HttpServer(Handler handler, std::size_t max_requests)
    : handler_(std::move(handler)), max_requests_(max_requests) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        throw std::runtime_error("bind/listen failed");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

std::string HttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpServer::serve() {
    std::size_t served = 0;
    while (!stop_ && served < max_requests_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, kPollMillis) <= 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        answer(connection);
        ::close(connection);
        ++served;
    }
}

void HttpServer::answer(int connection) {
    std::string head;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMillis);
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (stop_ || std::chrono::steady_clock::now() > deadline) return;
        pollfd waiting{connection, POLLIN, 0};
        if (::poll(&waiting, 1, kPollMillis) <= 0) continue;
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        head.append(buffer, static_cast<std::size_t>(got));
    }

    HttpRequest request;
    std::size_t line_start = 0;
    for (bool first = true;; first = false) {
        const std::size_t line_end = head.find("\r\n", line_start);
        if (line_end == line_start || line_end == std::string::npos) break;
        const std::string_view line(head.data() + line_start, line_end - line_start);
        if (first) {
            const std::size_t space = line.find(' ');
            const std::size_t second = line.find(' ', space + 1);
            request.method = std::string(line.substr(0, space));
            request.path = std::string(line.substr(space + 1, second - space - 1));
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            request.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        line_start = line_end + 2;
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }

    const HttpResponse response = handler_(request);
    std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) reply += name + ": " + value + "\r\n";
    if (response.content_length) reply += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    reply += "Connection: close\r\n\r\n";
    send_all(connection, reply);

    const std::size_t limit = std::min(response.send_limit, response.body.size());
    const std::size_t piece = response.piece == 0 ? std::max<std::size_t>(limit, 1) : response.piece;
    for (std::size_t sent = 0; sent < limit && !stop_;) {
        const std::size_t length = std::min(piece, limit - sent);
        send_all(connection, std::string_view(response.body).substr(sent, length));
        sent += length;
        if (response.after_piece) response.after_piece(sent);
    }
    ::shutdown(connection, SHUT_WR);
    // Let the client read everything before the close.
    for (int i = 0; i < 100; ++i) {
        pollfd waiting{connection, POLLIN, 0};
        if (::poll(&waiting, 1, kPollMillis) <= 0) continue;
        if (::recv(connection, buffer, sizeof buffer, 0) <= 0) break;
    }
}

}  // namespace test_support
