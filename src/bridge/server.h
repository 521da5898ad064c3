#pragma once
// The loopback bridge: an HTTP/1.1 server on 127.0.0.1 through which
// pages in a browser (and local tools) call commands and hear events.
//
//   GET  /ui/<path>        the pages (PageSource), without a token
//   POST /invoke/<command> the command's JSON result (200) or
//                          {"error": "<text>"} (400), through the dispatcher
//   POST /emit/<event>     {"payload": …, "target": "<label>"} → 200 null
//   GET  /events[?all=1]   server-sent events of the calling window (all:
//                          every emission)
//
// Every request needs Host 127.0.0.1:<port> or localhost:<port> (else
// 403); all but /ui/ need "Authorization: Bearer <token>" (else 401,
// nothing runs) and "X-Tiloma-Window: <label>" naming a window (missing:
// 400, unknown: 403). Bodies over max_body_bytes are refused (413) unread.
// A second Host header is 400.
//
// Each connection is served on a thread of its own. A request must arrive
// whole (head and body) within request_deadline of its first byte (else
// 408 and the connection ends); a connection waits idle_timeout for its
// next request. When every slot is taken, the connection that has waited
// longest on its peer (still to send its request or take its answer, for
// at least evict_after; idle after an answer, for evict_kept_alive_after)
// is closed to make room; connections running a command or streaming
// events are never closed so. Bodies held at once are bounded by
// max_bytes_in_flight (one more is answered 503 unread).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/event_hub.h"
#include "bridge/page_source.h"
#include "utils/result.h"

namespace dispatcher {
struct Context;
}

namespace bridge {

struct ServerOptions {
    std::uint16_t port = 0;  // 0: the system picks a free one
    std::string token = {};
    std::size_t max_body_bytes = 64u << 20;
    // Connections served at once; one more is answered 503 and closed
    // unless a waiting connection can make room.
    std::size_t max_connections = 64;
    std::size_t max_bytes_in_flight = 256u << 20;
    std::chrono::milliseconds request_deadline = std::chrono::seconds(15);
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds evict_after = std::chrono::seconds(1);
    // The same for a connection idle after an answer (kept alive).
    std::chrono::milliseconds evict_kept_alive_after = std::chrono::seconds(3);
    // Called with the bound port once the socket listens and before any
    // connection is served (bridge.json is written here, so that a client
    // that reads it can connect at once); its failure is start's.
    std::function<utils::Result<void>(std::uint16_t port)> before_accept = {};
};

class LoopbackServer {
public:
    // Commands go to the context's dispatcher and their windows are the
    // context's; page emissions and streams use events. All three outlive
    // the server.
    LoopbackServer(ServerOptions options, dispatcher::Context& context, EventHub& events, const PageSource& pages);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Binds and listens on 127.0.0.1:port, calls before_accept, then
    // accepts on a thread of its own. Fails with "Failed to …" texts naming the system's error.
    utils::Result<void> start();

    // The bound port; 0 before start.
    std::uint16_t port() const { return port_; }

    // Stops accepting, ends every connection and event stream (a call still
    // waiting for its answer gets 503) and waits for their threads. Safe to
    // call more than once.
    void stop();

private:
    struct Connection;
    class Peer;

    class BodyBudget;

    void accept_loop();
    void serve(Connection& connection);
    void reap_finished();  // connections_mutex_ held
    // Closes the connection that has waited longest for its request, when
    // one has for evict_after; false when none may be closed. connections_mutex_ held.
    bool evict_waiting();

    ServerOptions options_;
    dispatcher::Context& context_;
    EventHub& events_;
    const PageSource& pages_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // written once by stop to end the accept loop
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex connections_mutex_;
    std::list<Connection> connections_;
    std::atomic<std::size_t> bytes_in_flight_{0};
};

}  // namespace bridge
