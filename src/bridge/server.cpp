#include "bridge/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "bridge/http_message.h"
#include "bridge/token.h"
#include "dispatcher/dispatcher.h"
#include "json/value.h"
#include "json/write.h"
#include "logging/logging.h"
#include "utils/thread.h"

namespace bridge {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "bridge";
constexpr auto kReadTimeout = 10s;      // silence allowed inside one request
constexpr auto kSendTimeout = 10s;      // a reader that takes nothing for this long is cut off
constexpr auto kStreamCheck = 1s;       // how often an idle event stream looks at its peer
constexpr auto kStreamHeartbeat = 15s;  // a comment line on an idle stream
constexpr auto kAnswerCheck = 100ms;    // how often a waiting call looks for shutdown
constexpr auto kLingerTime = 2s;        // reading an unread body away before closing
constexpr auto kStopGrace = 1s;         // for connections to finish their answers at stop

constexpr std::string_view kInvokePrefix = "/invoke/";
constexpr std::string_view kEmitPrefix = "/emit/";
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
    "Connection: close\r\n\r\n: connected\n\n";

// Reads errno, so it must run before any other call that could change it.
std::string system_error(std::string_view what) { return fmt::format("Failed to {}: {}", what, std::strerror(errno)); }

// Rounds up and never goes below zero. With 0.3 ms left poll waits 1 ms instead of spinning on 0,
// and a time already past gives 0, since a negative value would make poll wait for ever.
int milliseconds(Clock::duration duration) {
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(std::max(duration, Clock::duration::zero())).count());
}

}  // namespace

// One accepted socket and its thread. Entries live in a std::list, so the reference held by the
// thread stays good while others are added, erased or spliced away.
struct LoopbackServer::Connection {
    int fd = -1;  // -1 once closed; guarded by connections_mutex_
    std::thread thread;
    std::atomic<bool> finished{false};
    bool evicted = false;  // connections_mutex_; it no longer takes a slot

    // What it waits for, and since when: its peer alone (a request, or
    // taking an answer; kept alive: idle after an answer), or a command or
    // event stream (busy).
    enum class Wait { peer, kept_alive, busy };
    std::atomic<Wait> waiting{Wait::peer};
    std::atomic<Clock::rep> waiting_since{Clock::now().time_since_epoch().count()};

    // The time is stored before the state. evict_waiting reads them in the opposite order, so a
    // connection that has just left busy is never judged by the time of an earlier wait.
    void wait_on_peer(Wait kind = Wait::peer) {
        waiting_since = Clock::now().time_since_epoch().count();
        waiting = kind;
    }
    void busy() { waiting = Wait::busy; }
};

// A share of max_bytes_in_flight for one body, given back when it goes.
// A body always fits while no other is held.
class LoopbackServer::BodyBudget {
public:
    // Tries to reserve without a lock. With a limit of 100 and 60 held, 40 more bytes are granted
    // and 50 are refused; with nothing held even 500 would be granted, so the size of a single
    // body has to be checked separately.
    BodyBudget(std::atomic<std::size_t>& in_flight, std::size_t limit, std::size_t bytes) : in_flight_(in_flight) {
        std::size_t held = in_flight_.load();
        while (held == 0 || held + bytes <= limit) {
            // On failure the exchange reloads held with the current total, and the loop condition
            // judges the request afresh against it.
            if (in_flight_.compare_exchange_weak(held, held + bytes)) {
                bytes_ = bytes;
                granted_ = true;
                return;
            }
        }
    }
    // A refused share added nothing to the total, so it must not be subtracted.
    ~BodyBudget() {
        if (granted_) in_flight_ -= bytes_;
    }
    // A copy would give the same share back twice.
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    bool granted() const { return granted_; }

private:
    std::atomic<std::size_t>& in_flight_;
    std::size_t bytes_ = 0;
    bool granted_ = false;
};

// One connection's socket with the bytes read past the last request.
class LoopbackServer::Peer {
public:
    enum class Read { ok, closed, timeout, too_large, too_slow };

    Peer(int fd, const ServerOptions& options) : fd_(fd), options_(options) {}

    // The next request head without its ending empty line; waits at most
    // the idle time-out for it to begin. The request's deadline starts
    // with its first byte.
    Read read_head(std::string& head) {
        // Bytes left over from the previous read already belong to this request, so its time
        // starts now and not at the next arrival.
        if (!buffer_.empty()) begin_request();
        std::size_t searched = 0;
        for (;;) {
            if (const auto end = find_head_end(searched)) {
                // One read can bring the end of the head together with bytes beyond the limit, so
                // the size is checked here as well as below, where no end was found yet.
                if (end->first > http::kMaxHeadBytes) return Read::too_large;
                head = buffer_.substr(0, end->first);
                buffer_.erase(0, end->second);
                return Read::ok;
            }
            if (buffer_.size() > http::kMaxHeadBytes) return Read::too_large;
            // The longest ending, "\n\r\n", has three bytes and may be split between two reads.
            // Stepping back three finds it without searching the whole buffer again: after 100
            // bytes the search resumes at 97.
            searched = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
            const Read got = fill(buffer_.empty() ? options_.idle_timeout : kReadTimeout);
            if (got != Read::ok) return got;
            if (!deadline_) begin_request();
        }
    }

    // The body, read into one string of its length (no second copy).
    Read read_body(std::uint64_t length, std::string& body) {
        // The buffer may already hold the whole body and the start of the next request. For a
        // length of 5, "helloGET /" gives the body "hello" and leaves "GET /" for the next
        // read_head.
        if (buffer_.size() >= length) {
            if (buffer_.size() == length) {
                body = std::move(buffer_);
                buffer_.clear();
            } else {
                body.assign(buffer_, 0, length);
                buffer_.erase(0, length);
            }
            deadline_.reset();
            return Read::ok;
        }
        body = std::move(buffer_);
        buffer_.clear();
        std::size_t have = body.size();
        // Takes the full length in memory before the bytes arrive, so the caller must have checked
        // the length against its limits first.
        body.resize(length);
        while (have < length) {
            const Read ready = wait_readable(kReadTimeout);
            if (ready != Read::ok) return ready;
            // Asks for no more than the body still lacks; bytes of a following request stay in the
            // socket for read_head.
            const ssize_t got = ::recv(fd_, body.data() + have, length - have, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return Read::closed;
            have += static_cast<std::size_t>(got);
        }
        deadline_.reset();
        return Read::ok;
    }

    // Sends the whole answer within the request deadline; false when the
    // peer has gone or does not take it in time.
    bool send_answer(std::string_view bytes) { return send_all(bytes, Clock::now() + options_.request_deadline); }

    // For event streams: no deadline for the whole, but each piece must
    // leave within the send time-out.
    bool send_all(std::string_view bytes, std::optional<Clock::time_point> deadline = std::nullopt) {
        while (!bytes.empty()) {
            // Each pass waits at most kSendTimeout, or what is left until the deadline if that is
            // less. Progress renews the first limit but not the second.
            const auto limit = deadline ? std::min(*deadline, Clock::now() + kSendTimeout) : Clock::now() + kSendTimeout;
            pollfd entry{fd_, POLLOUT, 0};
            const int ready = ::poll(&entry, 1, milliseconds(limit - Clock::now()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
            // SIGPIPE, which would by default end the process. MSG_DONTWAIT is needed because poll
            // promises room for some bytes only, and a blocking send of a large answer could
            // outlast the limit.
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                // Not a failure: the room that poll reported is gone or a signal came in, so wait
                // again.
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return false;
            }
            // A send may take only part of the bytes; the rest goes out in the next pass.
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Ends our side and reads what the client still sends (at most a few
    // seconds), so that an answer sent before its body was read is not
    // lost to a reset.
    void finish_unread() {
        ::shutdown(fd_, SHUT_WR);
        // Fixed once for the whole loop, so a client that keeps sending cannot hold the thread
        // longer by doing so.
        const auto deadline = Clock::now() + kLingerTime;
        char chunk[16384];
        for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, milliseconds(deadline - now) + 1) <= 0) return;
            if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return;
        }
    }

    // Whether the other side has closed or reset the connection.
    bool peer_gone() const {
        // A time-out of 0 only looks and never waits. POLLRDHUP also reports a peer that has
        // closed just its sending side, which counts as gone here.
        pollfd entry{fd_, POLLRDHUP, 0};
        return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

private:
    void begin_request() { deadline_ = Clock::now() + options_.request_deadline; }

    // Where the head ends (before its empty line) and how many bytes it
    // takes with that line; an empty line is "\n" or "\r\n".
    std::optional<std::pair<std::size_t, std::size_t>> find_head_end(std::size_t from) const {
        // Returns the position of the line feed that ends the last header line, and the count of
        // bytes to drop. "GET / HTTP/1.1\r\n\r\n" gives 15 and 18: the head keeps its last "\r",
        // and all 18 bytes leave the buffer.
        for (std::size_t i = from; i + 1 < buffer_.size(); ++i) {
            if (buffer_[i] != '\n') continue;
            if (buffer_[i + 1] == '\n') return std::pair{i, i + 2};
            // When the buffer stops after "\n\r" nothing is decided yet; the caller reads on and
            // searches this spot again.
            if (buffer_[i + 1] == '\r' && i + 2 < buffer_.size() && buffer_[i + 2] == '\n') return std::pair{i, i + 3};
        }
        return std::nullopt;
    }

    // Waits for bytes at most timeout, and never past the request's deadline.
    Read wait_readable(std::chrono::milliseconds timeout) {
        pollfd entry{fd_, POLLIN, 0};
        for (;;) {
            const auto now = Clock::now();
            auto limit = now + timeout;
            // Remembers which limit is the nearer, since the results differ for the caller:
            // too_slow is answered with a 408, timeout just closes. With 10 s allowed and 3 s left
            // for the request, the wait is 3 s and ends as too_slow.
            const bool deadline_first = deadline_ && *deadline_ <= limit;
            if (deadline_first) limit = *deadline_;
            if (limit <= now) return Read::too_slow;
            const int ready = ::poll(&entry, 1, milliseconds(limit - now));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return deadline_first ? Read::too_slow : Read::timeout;
            if (ready < 0) return Read::closed;
            return Read::ok;
        }
    }

    // Appends what one recv brings, up to 16 KiB. A result of 0 means the peer has ended its side,
    // which is reported as closed like an error.
    Read fill(std::chrono::milliseconds timeout) {
        const Read ready = wait_readable(timeout);
        if (ready != Read::ok) return ready;
        char chunk[16384];
        for (;;) {
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return Read::closed;
            buffer_.append(chunk, static_cast<std::size_t>(got));
            return Read::ok;
        }
    }

    // Not owned: the connection's thread closes it after serve has returned.
    int fd_;
    const ServerOptions& options_;
    std::string buffer_;
    std::optional<Clock::time_point> deadline_;  // of the request being read
};

LoopbackServer::LoopbackServer(ServerOptions options, dispatcher::Context& context, EventHub& events,
                               const PageSource& pages)
    : options_(std::move(options)), context_(context), events_(events), pages_(pages) {}

LoopbackServer::~LoopbackServer() { stop(); }

utils::Result<void> LoopbackServer::start() {
    // A listener of 0 or more marks a started server.
    if (listener_ >= 0) return utils::fail("the loopback bridge is already started");
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return utils::fail(system_error("create the bridge socket"));
    // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(options_.port);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The message is built before the socket is closed, because close may overwrite errno.
        auto error = utils::fail(system_error(fmt::format("bind 127.0.0.1:{}", options_.port)));
        ::close(listener);
        return error;
    }
    // Reads the address back because port 0 lets the system choose one; port then holds the number
    // really bound.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);
    if (::listen(listener, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        auto error = utils::fail(system_error("listen on the bridge socket"));
        ::close(listener);
        return error;
    }
    // Connections made before this returns wait in the backlog.
    if (options_.before_accept) {
        // Runs while the socket already listens but nothing is accepted yet, so a client told of
        // the port here can connect at once. A failure undoes the socket and the pipe and is
        // handed to the caller.
        if (auto ready = options_.before_accept(port); !ready) {
            ::close(listener);
            for (int& fd : wake_) {
                ::close(fd);
                fd = -1;
            }
            return ready;
        }
    }
    // Stored only after every step has succeeded, so a failed start does not count as started.
    // They must be set before the thread begins, which reads listener_ at once and port_ when it
    // serves a request.
    listener_ = listener;
    port_ = port;
    acceptor_ = utils::spawn_thread("bridge-accept", [this] { accept_loop(); });
    logging::logger(kTarget)->info("[Bridge] listening on http://127.0.0.1:{}", port_);
    return {};
}

void LoopbackServer::stop() {
    // Only the first call does the work. A later one, such as the destructor's after an explicit
    // stop, returns at once.
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) {
        // The acceptor may be blocked in poll without a time-out; a byte in the pipe wakes it. It
        // is joined before the list is touched, so no connection can be added after that.
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
        acceptor_.join();
    }
    events_.close_all();
    // Reading ends at once; a call still waiting sends its 503 first. A
    // connection still busy after the grace time is cut off.
    std::list<Connection> ending;
    {
        std::lock_guard lock(connections_mutex_);
        for (auto& connection : connections_) {
            if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RD);
        }
        // Moved to a local list because each thread takes connections_mutex_ when it ends: joining
        // with the lock held would deadlock. Splicing moves no element, so the threads' references
        // stay good.
        ending.splice(ending.end(), connections_);
    }
    const auto deadline = Clock::now() + kStopGrace;
    const auto all_finished = [&] {
        return std::all_of(ending.begin(), ending.end(), [](const Connection& c) { return c.finished.load(); });
    };
    while (!all_finished() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    {
        std::lock_guard lock(connections_mutex_);
        // Entries whose thread has finished have fd -1 and are passed over, so no descriptor
        // number that has since been reused is shut down.
        for (auto& connection : ending) {
            if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
        }
    }
    for (auto& connection : ending) connection.thread.join();
    for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// Call with connections_mutex_ held. A thread sets finished under that lock and touches its entry
// no more, so once the flag is seen here the join is short and the erase leaves no reference in
// use.
void LoopbackServer::reap_finished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->finished.load()) {
            it->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

// Call with connections_mutex_ held. Among the connections that wait on their peer, picks the one
// that has waited longest, provided it is past its grace time; a busy one is never picked. False
// means no slot was gained.
bool LoopbackServer::evict_waiting() {
    const auto now = Clock::now();
    Connection* oldest = nullptr;
    Clock::time_point oldest_since = now;
    for (auto& connection : connections_) {
        const auto waiting = connection.waiting.load();
        if (connection.evicted || connection.fd < 0 || connection.finished || waiting == Connection::Wait::busy) continue;
        const Clock::time_point since{Clock::duration(connection.waiting_since.load())};
        // A connection idle after an answer has its own grace time, apart from one that is in the
        // middle of a request or an answer.
        const auto grace = waiting == Connection::Wait::kept_alive ? options_.evict_kept_alive_after : options_.evict_after;
        if (now - since >= grace && since < oldest_since) {
            oldest = &connection;
            oldest_since = since;
        }
    }
    if (oldest == nullptr) return false;
    ::shutdown(oldest->fd, SHUT_RDWR);
    // The shutdown only wakes the thread, which closes the socket itself. Until then the entry
    // stays in the list, and the mark keeps it from being counted or chosen again.
    oldest->evicted = true;
    logging::logger(kTarget)->info("[Bridge] every connection is taken: closed one that waited {} ms on its peer",
                                   std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest_since).count());
    return true;
}

void LoopbackServer::accept_loop() {
    const auto log = logging::logger(kTarget);
    for (;;) {
        pollfd entries[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // No time-out: only a connection, the wake pipe or a signal ends the wait.
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log->error("[Bridge] {}", system_error("wait for connections"));
            return;
        }
        if (entries[1].revents != 0 || stopping_) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Without free descriptors or memory the pending connection stays in the backlog and
            // poll would return at once, so the pause keeps the loop from spinning. Other errors
            // concern one connection and are passed over.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                log->warn("[Bridge] {}", system_error("accept a connection"));
                std::this_thread::sleep_for(100ms);
            }
            continue;
        }
        // Sends small answers and events at once instead of holding them back to be joined with
        // later data.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

        std::lock_guard lock(connections_mutex_);
        // Finished threads are joined when the next connection arrives, or by stop.
        reap_finished();
        const auto serving = static_cast<std::size_t>(
            std::count_if(connections_.begin(), connections_.end(), [](const Connection& c) { return !c.evicted; }));
        // An evicted connection no longer counts, so the list can for a moment hold more than
        // max_connections entries while its thread winds down.
        if (serving >= options_.max_connections && !evict_waiting()) {
            // One try, never waiting: the answer is small.
            const std::string refused = http::format_response(http::error_response(503, "too many connections"), true);
            [[maybe_unused]] const ssize_t sent = ::send(fd, refused.data(), refused.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        // The lock is held until the thread object and descriptor are stored, so neither stop nor
        // the thread's own ending sees a half-filled entry.
        Connection& connection = connections_.emplace_back();
        connection.fd = fd;
        connection.thread = utils::spawn_thread("bridge-conn", [this, &connection] {
            // An exception leaving a thread's function would end the whole program; here it costs
            // one connection.
            try {
                serve(connection);
            } catch (const std::exception& error) {
                logging::logger(kTarget)->error("[Bridge] a connection failed: {}", error.what());
            }
            // Closing and setting -1 happen under the lock, because the system may reuse the
            // number at once and stop or evict_waiting would otherwise shut down a stranger's
            // socket. finished comes last: after it the entry may be erased.
            std::lock_guard closing(connections_mutex_);
            ::close(connection.fd);
            connection.fd = -1;
            connection.finished = true;
        });
    }
}

// Runs one connection until the peer leaves, an answer has to close it, or the server stops. Each
// request ends in one of two ways: continue waits for the next head on the same socket, return
// lets the thread close it.
void LoopbackServer::serve(Connection& connection) {
    Peer peer(connection.fd, options_);
    const auto too_slow = [&] { peer.send_answer(http::format_response(http::error_response(408, "the request took too long"), true)); };
    for (bool first = true; !stopping_; first = false) {
        // A new connection waits since it was taken in, so the first taken is the first to go.
        if (!first) connection.wait_on_peer(Connection::Wait::kept_alive);
        std::string head_text;
        const Peer::Read read = peer.read_head(head_text);
        if (read == Peer::Read::too_large) {
            if (peer.send_answer(http::format_response(http::error_response(431, "the request head is too large"), true))) {
                peer.finish_unread();
            }
            return;
        }
        if (read == Peer::Read::too_slow) return too_slow();
        // Silence or a closed connection gets no answer.
        if (read != Peer::Read::ok) return;
        auto parsed = http::parse_request_head(head_text);
        if (!parsed) {
            if (peer.send_answer(http::format_response(http::error_response(400, parsed.error()), true))) {
                peer.finish_unread();
            }
            return;
        }
        const http::RequestHead& head = *parsed;
        const bool head_only = head.method == "HEAD";
        // A body left unread ends the connection after the answer.
        bool body_pending = head.content_length > 0 || head.chunked;
        const auto answer = [&](const http::Response& response) {
            const bool close = !head.keep_alive || body_pending || stopping_;
            // While the answer is going out the connection depends on its peer again, so one that
            // does not read its answer can be evicted.
            connection.wait_on_peer();
            const bool sent = peer.send_answer(http::format_response(response, close, head_only));
            if (sent && body_pending) peer.finish_unread();
            // True only when the connection can take another request; callers return on false.
            return sent && !close;
        };

        const std::string* host = head.header("host");
        // The name must be the loopback one with the real port. A browser that reached this socket
        // through another host name sends that name and gets the 403, before any page or command
        // is looked at.
        if (host == nullptr || (*host != fmt::format("127.0.0.1:{}", port_) && *host != fmt::format("localhost:{}", port_))) {
            if (!answer(http::error_response(403, "host not allowed"))) return;
            continue;
        }

        // Pages come before the token check, since a browser opening an address sends no
        // Authorization header of its own.
        if (head.path == "/ui" || head.path.starts_with("/ui/")) {
            if (head.method != "GET" && !head_only) {
                auto refused = http::error_response(405, "method not allowed");
                refused.headers.emplace_back("Allow", "GET, HEAD");
                if (!answer(refused)) return;
                continue;
            }
            // Drops the four characters of "/ui/": "/ui/assets/main.js" gives "assets/main.js".
            // The bare "/ui" has only three, so the cut is limited to its length and gives the
            // empty path, which the sources take as index.html.
            auto relative = http::percent_decode(std::string_view(head.path).substr(std::min<std::size_t>(head.path.size(), 4)));
            std::optional<PageFile> file;
            // A path that cannot be decoded is answered like one that does not exist.
            if (relative) file = pages_.find(*relative);
            if (!file) {
                if (!answer(http::error_response(404, "not found"))) return;
                continue;
            }
            http::Response page{200, std::move(file->content_type), std::move(file->body)};
            if (!file->content_security_policy.empty()) {
                page.headers.emplace_back("Content-Security-Policy", std::move(file->content_security_policy));
            }
            // Tells the browser to keep to the given content type and not guess one from the
            // bytes.
            page.headers.emplace_back("X-Content-Type-Options", "nosniff");
            if (!answer(page)) return;
            continue;
        }

        const std::string* authorization = head.header("authorization");
        constexpr std::string_view kBearer = "Bearer ";
        if (authorization == nullptr || !authorization->starts_with(kBearer) ||
            !same_token(std::string_view(*authorization).substr(kBearer.size()), options_.token)) {
            if (!answer(http::error_response(401, "missing or wrong token"))) return;
            continue;
        }
        const std::string* label = head.header("x-tiloma-window");
        if (label == nullptr || label->empty()) {
            if (!answer(http::error_response(400, "missing X-Tiloma-Window"))) return;
            continue;
        }
        // The pointer is kept because a command is handed the window it was called from.
        auto window = context_.windows.find(*label);
        if (!window) {
            if (!answer(http::error_response(403, fmt::format("unknown window {}", *label)))) return;
            continue;
        }

        if (head.path == "/events") {
            if (head.method != "GET") {
                if (!answer(http::error_response(405, "method not allowed"))) return;
                continue;
            }
            // Registered before the head goes out: the page hears every
            // emission made after its request is answered.
            connection.busy();
            auto subscription = events_.subscribe(*label, http::query_value(head.query, "all") == "1");
            bool open = peer.send_all(kStreamHead);
            auto last_write = Clock::now();
            while (open) {
                auto batch = subscription->next(kStreamCheck);
                // No batch at all ends the stream, whereas an empty one only means that nothing
                // came in this interval. Only then are the peer and the heartbeat looked at, so
                // after 15 quiet seconds a ping goes out.
                if (!batch) break;
                if (!batch->empty()) {
                    open = peer.send_all(*batch);
                    last_write = Clock::now();
                } else if (peer.peer_gone()) {
                    open = false;
                } else if (Clock::now() - last_write >= kStreamHeartbeat) {
                    // A line that starts with a colon is a comment in an event stream, which the
                    // page's event code never sees.
                    open = peer.send_all(": ping\n\n");
                    last_write = Clock::now();
                }
            }
            events_.unsubscribe(subscription);
            // The stream's head announced Connection: close and gave no length, so closing the
            // socket is what marks its end.
            return;
        }

        const bool invoke = head.path.starts_with(kInvokePrefix);
        const bool emit = head.path.starts_with(kEmitPrefix);
        // The name is still encoded here: "/invoke/a%20b" gives "a%20b". The slash check below
        // therefore sees only slashes written as such.
        const std::string_view encoded =
            std::string_view(head.path).substr(invoke ? kInvokePrefix.size() : emit ? kEmitPrefix.size() : 0);
        if ((!invoke && !emit) || encoded.empty() || encoded.find('/') != std::string_view::npos) {
            if (!answer(http::error_response(404, "not found"))) return;
            continue;
        }
        if (head.method != "POST") {
            auto refused = http::error_response(405, "method not allowed");
            refused.headers.emplace_back("Allow", "POST");
            if (!answer(refused)) return;
            continue;
        }
        if (head.chunked) {
            if (!answer(http::error_response(411, "send the body with a Content-Length"))) return;
            continue;
        }
        // Checked before the budget, which would let a body of whatever size through while no
        // other is held.
        if (head.content_length > options_.max_body_bytes) {
            const auto text = fmt::format("the body is larger than {} bytes", options_.max_body_bytes);
            if (!answer(http::error_response(413, text))) return;
            continue;
        }
        // Lives for one pass of the loop, so an early continue or return gives the share back too.
        // It is optional so that it can be dropped sooner, once a command is done.
        std::optional<BodyBudget> budget;
        budget.emplace(bytes_in_flight_, options_.max_bytes_in_flight, head.content_length);
        if (!budget->granted()) {
            if (!answer(http::error_response(503, "too many request bodies at once; try again"))) return;
            continue;
        }
        std::string body;
        if (const Peer::Read read_body = peer.read_body(head.content_length, body); read_body != Peer::Read::ok) {
            if (read_body == Peer::Read::too_slow) too_slow();
            return;
        }
        // From here on the connection can be kept, as the next byte belongs to a new request.
        body_pending = false;

        auto name = http::percent_decode(encoded);
        if (!name) {
            if (!answer(http::error_response(400, fmt::format("bad name in the path: {}", name.error())))) return;
            continue;
        }
        // An empty or blank body counts as a call without arguments; a Content-Length of 0 ends up
        // here too.
        if (body.find_first_not_of(" \t\r\n") == std::string::npos) body = "{}";
        // A command reads its own copy: the parsed value goes before it runs.
        std::optional<json::Value> value;
        {
            // For a command this parse only proves that the text is a JSON object, and the result
            // is gone at the end of the block. An emission keeps it, since its payload is taken
            // from it.
            auto parsed_body = json::parse(body);
            if (!parsed_body) {
                if (!answer(http::error_response(400, fmt::format("the body is not JSON: {}", parsed_body.error())))) return;
                continue;
            }
            if (!parsed_body->is_object()) {
                if (!answer(http::error_response(400, "the body must be a JSON object"))) return;
                continue;
            }
            if (emit) value = std::move(*parsed_body);
        }

        if (emit) {
            // These point into value, which outlives the emission, so nothing is copied. Should a
            // key occur twice among the members, the last one counts.
            const json::Value* payload = nullptr;
            const json::Value* target = nullptr;
            for (const auto& member : value->as_object()) {
                if (member.key == "payload") payload = &member.value;
                if (member.key == "target") target = &member.value;
            }
            const json::Value none;
            utils::Result<void> sent;
            // A target that is missing or null means every window; anything else that is not a
            // string is refused instead of being sent to all.
            if (target != nullptr && !target->is_null() && !target->is_string()) {
                sent = utils::fail("the target must be a window label");
            } else if (target != nullptr && target->is_string()) {
                sent = events_.emit_to(target->as_string(), *name, payload ? *payload : none);
            } else {
                sent = events_.emit(*name, payload ? *payload : none);
            }
            if (!answer(sent ? http::Response{200, "application/json", "null"} : http::error_response(400, sent.error()))) return;
            continue;
        }

        // Turns the callback into something this thread can wait on. It may be called once: a
        // second set_value would throw std::future_error.
        auto promise = std::make_shared<std::promise<dispatcher::Answer>>();
        auto future = promise->get_future();
        dispatcher::CommandCall call{std::move(*name), std::move(body), std::move(window),
                                     [promise](dispatcher::Answer given) { promise->set_value(std::move(given)); }};
        // Leaves the callback with the only reference. If the call is destroyed unanswered, the
        // promise goes with it and the future becomes ready with an error; a reference kept here
        // would leave this thread waiting until shutdown.
        promise.reset();
        connection.busy();
        dispatcher::handle_call(context_, std::move(call));
        // Wakes every 100 ms to look at stopping_, as stop has no other means of reaching a thread
        // that waits for a command.
        while (future.wait_for(kAnswerCheck) != std::future_status::ready && !stopping_) {
        }
        std::optional<dispatcher::Answer> result;
        // Asked again because the loop may have ended through stopping_ just as the answer
        // arrived; an answer that is there is still sent.
        if (future.wait_for(0s) == std::future_status::ready) {
            try {
                result.emplace(future.get());
            } catch (const std::future_error&) {
                // the call was dropped unanswered (the main loop has ended)
            }
        }
        // The command is over, so its share is freed before sending; a slow reader then keeps no
        // other body out.
        budget.reset();
        if (!result) {
            // stop has shut only the reading side so far, so this can still go out within the
            // grace time.
            answer(http::error_response(503, "the application is shutting down"));
            return;
        }
        // A command's own failure is a 400 with its error text, while 503 is left for calls that
        // got no answer.
        if (!answer(*result ? http::Response{200, "application/json", json::write_compact(**result)}
                            : http::error_response(400, result->error()))) {
            return;
        }
    }
}

}  // namespace bridge
