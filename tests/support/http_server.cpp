/*
 * Runs a small HTTP or HTTPS server on the loopback interface for tests. One thread accepts
 * connections and gives each its own worker, which reads a single request, records it, calls the
 * handler and sends the reply in the way the response asks, including cut short, in pieces or not
 * at all. The accept loop and the request reads watch `stop_`, which the destructor sets before it
 * joins the threads. The recorded requests are shared between threads under `mutex_`.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace test_support {

namespace {

// Waits are cut into slices of this length so that a loop notices `stop_` soon.
constexpr int kPollMillis = 50;
// Bounds the whole request, head and body together: a head that takes 3 s leaves 2 s for the body.
constexpr int kRequestWaitMillis = 5000;

// Needed for header values: "Expect: 100-continue" leaves a leading space after the colon, and
// same_name would then fail on the length.
std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

// Header names ignore case. The sizes are compared first so that std::equal cannot run past `b`,
// and the casts matter because tolower is undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// One accepted socket, read and written in the clear or through TLS.
class Connection {
public:
    // Takes over `ssl`, which the destructor frees, but not `fd`, which the worker in serve()
    // closes afterwards.
    Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~Connection() {
        if (ssl_ != nullptr) SSL_free(ssl_);
    }

    // Bytes read into buffer; 0 when nothing came within wait_ms; -1 once
    // the peer has closed or failed.
    long read_some(char* buffer, std::size_t size, int wait_ms) {
        // TLS may already hold decrypted bytes from an earlier record. Polling the socket then
        // could wait for data that has already arrived.
        if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
            pollfd waiting{fd_, POLLIN, 0};
            const int ready = ::poll(&waiting, 1, wait_ms);
            if (ready == 0) return 0;
            if (ready < 0) return -1;
        }
        const long got = ssl_ != nullptr ? SSL_read(ssl_, buffer, static_cast<int>(size))
                                         : ::recv(fd_, buffer, size, 0);
        // A closed peer reads as 0, which here would mean "nothing yet", so it is turned into -1.
        return got > 0 ? got : -1;
    }

    void write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a send to
            // a closed peer return an error in place of raising SIGPIPE.
            const long sent = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                              : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            // Gives up without telling the caller, since a client that hangs up early is an
            // ordinary case in tests.
            if (sent <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // Closes the sending side only: the TLS close notice goes first, while the socket can still
    // send. Reading stays possible for the drain at the end of answer().
    void finish_writing() {
        if (ssl_ != nullptr) SSL_shutdown(ssl_);
        ::shutdown(fd_, SHUT_WR);
    }

private:
    int fd_;
    SSL* ssl_;
};

}  // namespace

// A server context with a self-signed certificate for 127.0.0.1.
struct HttpServer::Tls {
    Tls() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* certificate = X509_new();
        ctx = SSL_CTX_new(TLS_server_method());
        if (key == nullptr || certificate == nullptr || ctx == nullptr) {
            throw std::runtime_error("OpenSSL set-up failed");
        }
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        // Valid from now for 86400 s, one day.
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        // Issuer and subject are the same name, which makes it self-signed. Both must be set
        // before signing, as the signature covers them.
        X509_set_issuer_name(certificate, name);
        const bool ready = X509_sign(certificate, key, EVP_sha256()) > 0 &&
                           SSL_CTX_use_certificate(ctx, certificate) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
        // The context keeps its own references to the certificate and key, so these can go whether
        // or not the set-up worked.
        X509_free(certificate);
        EVP_PKEY_free(key);
        if (!ready) throw std::runtime_error("self-signed certificate failed");
    }
    ~Tls() { SSL_CTX_free(ctx); }

    SSL_CTX* ctx = nullptr;
};

// Gives the first match when a name is repeated and null when it is absent. The pointer leads into
// `headers` and lasts only as long as they are unchanged.
const std::string* HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return &value;
    }
    return nullptr;
}

HttpServer::HttpServer(Handler handler, std::size_t max_requests, Transport transport)
    : handler_(std::move(handler)), max_requests_(max_requests) {
    if (transport == Transport::tls) tls_ = std::make_unique<Tls>();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reads back into `address`.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        throw std::runtime_error("bind/listen failed");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the socket already listens, so a client can connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    stop_ = true;
    // The accept thread is joined first because it alone changes `connections_`; after that the
    // list can be walked without a lock. The listener closes last, when nothing polls it.
    thread_.join();
    for (Worker& connection : connections_) connection.thread.join();
    ::close(listener_);
}

std::string HttpServer::url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> HttpServer::requests() const {
    // Returns a copy made under the lock, as workers may be adding requests meanwhile.
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpServer::serve() {
    std::size_t served = 0;
    // `served` counts accepted connections, even those that never send a full request.
    while (!stop_ && served < max_requests_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, kPollMillis) <= 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // Joins workers that have finished, so threads do not pile up. `done` is the last thing a
        // worker sets, so this join hardly waits.
        connections_.remove_if([](Worker& worker) {
            if (!worker.done) return false;
            worker.thread.join();
            return true;
        });
        // The entry must exist before its thread, which keeps a reference to it. List elements
        // stay in place when others are added or removed.
        Worker& worker = connections_.emplace_back();
        worker.thread = std::thread([this, connection, &worker] {
            answer(connection);
            ::close(connection);
            worker.done = true;
        });
        ++served;
    }
}

void HttpServer::answer(int socket) {
    SSL* ssl = nullptr;
    if (tls_) {
        // Limits blocking reads during the handshake, which does not go through read_some, to 5000
        // / 1000 = 5 s.
        timeval wait{kRequestWaitMillis / 1000, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ssl = SSL_new(tls_->ctx);
        if (ssl == nullptr) return;
        SSL_set_fd(ssl, socket);
        // A client that refuses the certificate ends here with no request recorded. No Connection
        // owns `ssl` yet, so it is freed by hand.
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            return;
        }
    }
    Connection connection(socket, ssl);

    std::string received;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMillis);
    // True once new bytes were appended; false when the peer has gone, the deadline has passed or
    // the server is stopping.
    const auto read_more = [&] {
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            const long got = connection.read_some(buffer, sizeof buffer, kPollMillis);
            if (got < 0) return false;
            if (got > 0) {
                received.append(buffer, static_cast<std::size_t>(got));
                return true;
            }
        }
        return false;
    };
    while (received.find("\r\n\r\n") == std::string::npos) {
        if (!read_more()) return;
    }
    // Steps over the blank line. Bytes beyond it already belong to the body.
    const std::size_t head_end = received.find("\r\n\r\n") + 4;

    HttpRequest request;
    std::size_t line_start = 0;
    for (bool first = true;; first = false) {
        const std::size_t line_end = received.find("\r\n", line_start);
        if (line_end == line_start || line_end == std::string::npos) break;
        const std::string_view line(received.data() + line_start, line_end - line_start);
        if (first) {
            const std::size_t space = line.find(' ');
            const std::size_t second = line.find(' ', space + 1);
            request.method = std::string(line.substr(0, space));
            // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path has 6 - 3 - 1 = 2
            // characters.
            request.path = std::string(line.substr(space + 1, second - space - 1));
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            request.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        line_start = line_end + 2;
    }
    // Such a client holds its body back until it is told to go on, so this must come before the
    // body is awaited.
    if (const std::string* expect = request.header("Expect"); expect && same_name(*expect, "100-continue")) {
        connection.write_all("HTTP/1.1 100 Continue\r\n\r\n");
    }
    const std::string* declared = request.header("Content-Length");
    // No declared length counts as an empty body.
    const std::size_t body_length = declared ? std::stoul(*declared) : 0;
    while (received.size() < head_end + body_length) {
        if (!read_more()) return;
    }
    request.body = received.substr(head_end, body_length);
    {
        // Recorded before the handler runs, and the lock is released first, so a handler may call
        // requests() itself. Handlers for different connections can run at the same time.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }

    const HttpResponse response = handler_(request);
    // Keeps the connection open and silent until the client leaves or the server stops, dropping
    // what arrives. `stalled_` counts the connections in this state.
    const auto hold = [&] {
        ++stalled_;
        while (!stop_ && connection.read_some(buffer, sizeof buffer, kPollMillis) >= 0) {
        }
        --stalled_;
    };
    if (response.stall) return hold();

    std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) reply += name + ": " + value + "\r\n";
    // Without a length, the client knows the end of the body only by the close.
    if (response.content_length) reply += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    reply += "Connection: close\r\n\r\n";
    connection.write_all(reply);

    // The declared length above stays that of the full body, so sending 40 of 100 bytes looks like
    // a broken transfer.
    const std::size_t limit = std::min(response.send_limit, response.body.size());
    // A piece of 0 sends everything at once. With a limit of 10 and a piece of 4, the parts are 4,
    // 4 and 2 bytes.
    const std::size_t piece = response.piece == 0 ? std::max<std::size_t>(limit, 1) : response.piece;
    for (std::size_t sent = 0; sent < limit && !stop_;) {
        const std::size_t length = std::min(piece, limit - sent);
        connection.write_all(std::string_view(response.body).substr(sent, length));
        sent += length;
        // Gets the total so far (4, 8, 10 in that case) on this connection's thread, so a callback
        // that blocks delays the next piece.
        if (response.after_piece) response.after_piece(sent);
    }
    if (response.hold_after_body) return hold();
    connection.finish_writing();
    // Let the client read everything before the close.
    for (int i = 0; i < 100; ++i) {
        // Ends when the client closes; for a silent client the 100 rounds of 50 ms add up to 5 s.
        if (connection.read_some(buffer, sizeof buffer, kPollMillis) < 0) break;
    }
}

std::string closed_url(std::string_view path) {
    // The server is destroyed on return, after the address is built, so the result names a port
    // that was just in use and no longer listens.
    HttpServer gone([](const HttpRequest&) { return HttpResponse{}; });
    return gone.url(path);
}

}  // namespace test_support
