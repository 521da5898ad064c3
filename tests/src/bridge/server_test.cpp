// The loopback bridge over real HTTP on 127.0.0.1, in front of the real
// dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_context/content_policy.h"
#include "bridge/event_hub.h"
#include "bridge/page_source.h"
#include "bridge/server.h"
#include "json/value.h"
#include "json/write.h"
#include "support/gguf_writer.h"
#include "support/loopback_client.h"
#include "support/scoped_env.h"
#include "src/dispatcher/harness.h"

namespace {

using namespace std::chrono_literals;
using test_support::BridgeClient;
using test_support::EventStreamReader;
using test_support::Headers;
using test_support::LoopbackConnection;
using test_support::LoopbackResponse;
using test_support::StreamEvent;

// Every server in these tests is given this token, and client() and stream_headers() send the same
// one, so a 401 can only come from headers a test spelled out itself.
constexpr const char* kToken = "7f3a9c0e5b2d4f6a8c1e3b5d7f9a0c2e4b6d8f1a3c5e7b9d0f2a4c6e8b1d3f5a";

// Puts a running server in front of a dispatcher harness with two known windows, main and
// float-panel, and a plugin named probe that records its calls. Members are destroyed in reverse
// order, so server_ stays last: it goes first, while the harness, hub and pages handed to it still
// exist.
class BridgeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness_.windows.add("main");
        harness_.windows.add("float-panel");
        // Any command except hold is counted and answered at once, so probe_calls_ tells a test
        // whether a request got as far as running. The command hold is not counted.
        harness_.plugins.add("probe", [this](std::string_view command, dispatcher::CommandCall& call) {
            if (command == "hold") {
                // The responder is stored before the signal is given, so a test that has waited on
                // held_signal_ may use held_. A promise can be set only once, so a second hold in
                // the same test would throw.
                held_ = std::move(call.respond);
                held_signal_.set_value();
                return true;
            }
            probe_calls_++;
            // Written before the answer is sent, so a test that has received the answer can read
            // it.
            probe_window_ = call.window ? call.window->label() : "";
            call.respond(json::Value("probed " + std::string(command)));
            return true;
        });
        server_ = start_server({});
    }

    // Tests call this for a second server with limits of their own. It shares the harness, hub and
    // pages with server_, so probe_calls_ counts calls made through either. A failed start is
    // reported but does not end the test, and the server is returned all the same.
    std::unique_ptr<bridge::LoopbackServer> start_server(bridge::ServerOptions options) {
        options.token = kToken;
        auto server = std::make_unique<bridge::LoopbackServer>(std::move(options), harness_.context, hub_, pages_);
        auto started = server->start();
        EXPECT_TRUE(started) << started.error();
        return server;
    }

    int port() const { return server_->port(); }
    // Each call builds a new client, so two calls of client() share no connection. A test that
    // needs one connection for several steps must keep the object.
    BridgeClient client(std::string window = "main") { return BridgeClient(port(), kToken, std::move(window)); }
    Headers stream_headers(std::string window = "main") const {
        return {{"Authorization", std::string("Bearer ") + kToken}, {"X-Tiloma-Window", std::move(window)}};
    }

    // A call of a sync command: its answer comes once the main loop runs it.
    LoopbackResponse invoke_on_main_loop(const std::string& command, const std::string& body, int* ran = nullptr) {
        // The client blocks until it is answered, so it runs on its own thread while this one
        // plays the main loop. Calling invoke() here directly would leave nobody to run the queued
        // command.
        auto answer = std::async(std::launch::async, [&] { return client().invoke(command, body); });
        int tasks = 0;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The 1 ms wait also paces the loop. After 30 seconds the loop stops running tasks, and
        // get() below then blocks until the client itself returns.
        while (answer.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
            tasks += static_cast<int>(harness_.main_loop.run_pending());
        }
        if (ran != nullptr) *ran = tasks;
        return answer.get();
    }

    // The order of these members matters: env_home_ takes its text from home_, and both variables
    // must be set before harness_ is built, so that it sees the temporary home and not that of
    // whoever runs the tests.
    std::string home_ = test_support::temp_dir();
    test_support::ScopedEnv env_home_{"HOME", home_.c_str()};
    test_support::ScopedEnv env_config_{"XDG_CONFIG_HOME", nullptr};
    test_support::DispatchHarness harness_;
    // The stalled-reader test depends on these limits being small: a subscriber that takes nothing
    // must overrun them well within the 1000 events sent there.
    bridge::EventHub hub_{bridge::QueueLimits{16, 1u << 20}};
    bridge::PlaceholderPageSource pages_;
    std::atomic<int> probe_calls_{0};
    std::string probe_window_;
    dispatcher::Responder held_;  // the answer of a "hold" call, never given
    std::promise<void> held_signal_;
    std::unique_ptr<bridge::LoopbackServer> server_;
};

TEST_F(BridgeServerTest, WithoutTheRightTokenNothingRuns) {
    struct Case {
        const char* name;
        Headers headers;
    };
    const std::string bearer = std::string("Bearer ") + kToken;
    // The third case begins with the whole right token and adds one character, which a comparison
    // of the prefix alone would accept. The fourth carries the right token under another scheme.
    const Case cases[] = {
        {"no token", {{"X-Tiloma-Window", "main"}}},
        {"wrong token", {{"Authorization", "Bearer 0000"}, {"X-Tiloma-Window", "main"}}},
        {"token with a tail", {{"Authorization", bearer + "0"}, {"X-Tiloma-Window", "main"}}},
        {"another scheme", {{"Authorization", std::string("Basic ") + kToken}, {"X-Tiloma-Window", "main"}}},
    };
    for (const auto& c : cases) {
        // The four header sets are tried on three routes, twelve requests in all. The escapes %3A
        // and %7C are the colon and the bar of plugin:probe|run, a command that would be counted
        // if it ran.
        for (const char* path : {"/invoke/plugin%3Aprobe%7Crun", "/emit/app-ready", "/events"}) {
            // A refused body is left unread and its connection closed.
            LoopbackConnection connection(port());
            const bool post = std::string_view(path) != "/events";
            auto response = connection.request(post ? "POST" : "GET", path, c.headers, post ? "{}" : "");
            EXPECT_EQ(response.status, 401) << c.name << " " << path;
            EXPECT_EQ(response.body, R"({"error":"missing or wrong token"})") << c.name;
        }
    }
    EXPECT_EQ(probe_calls_, 0);
    // A refused /events request must not leave a subscription behind in the hub.
    EXPECT_EQ(hub_.subscriber_count(), 0u);
}

TEST_F(BridgeServerTest, TheCallingWindowMustBeKnown) {
    struct Case {
        std::optional<std::string> window;
        int status;
        const char* error;
    };
    // An absent header and an empty one are the same error, 400. The label settings is well
    // formed, but SetUp adds no such window, so it gets 403.
    const Case cases[] = {
        {std::nullopt, 400, R"({"error":"missing X-Tiloma-Window"})"},
        {"", 400, R"({"error":"missing X-Tiloma-Window"})"},
        {"settings", 403, R"({"error":"unknown window settings"})"},
    };
    for (const auto& c : cases) {
        Headers headers{{"Authorization", std::string("Bearer ") + kToken}};
        if (c.window) headers.emplace_back("X-Tiloma-Window", *c.window);
        auto response = LoopbackConnection(port()).request("POST", "/invoke/plugin%3Aprobe%7Crun", headers, "{}");
        EXPECT_EQ(response.status, c.status) << c.window.value_or("(none)");
        EXPECT_EQ(response.body, c.error);
    }
    EXPECT_EQ(probe_calls_, 0);
}

TEST_F(BridgeServerTest, AnswersResultsAndErrorTexts) {
    // The label in the header is what the command sees as its calling window. The plugin answers
    // with a string, so the body is JSON text, quotes included.
    auto probed = client("float-panel").invoke("plugin:probe|run");
    EXPECT_EQ(probed.status, 200);
    EXPECT_EQ(probed.body, "\"probed run\"");
    EXPECT_EQ(*probed.header("content-type"), "application/json");
    EXPECT_EQ(probe_window_, "float-panel");

    struct Case {
        const char* command;
        const char* body;
        int status;
        const char* answer;
    };
    // Command names are case-sensitive, so Config_exists is unknown. Errors raised by a command
    // and unknown commands both arrive as 400 with the text under the key error.
    const Case cases[] = {
        {"config_exists", "{}", 200, "false"},
        {"config_exists", "", 200, "false"},  // an empty body is an empty argument object
        {"load_history_paged", R"({"page": 1})", 400,
         R"({"error":"invalid args `pageSize` for command `load_history_paged`: command load_history_paged missing required key pageSize"})"},
        {"Config_exists", "{}", 400, R"({"error":"Command Config_exists not found"})"},
        {"plugin:nobody|run", "{}", 400, R"({"error":"Command plugin:nobody|run not found"})"},
    };
    for (const auto& c : cases) {
        // These commands may be answered only from the main loop, so the table goes through the
        // helper that runs it.
        auto response = invoke_on_main_loop(c.command, c.body);
        EXPECT_EQ(response.status, c.status) << c.command;
        EXPECT_EQ(response.body, c.answer) << c.command;
    }
}

TEST_F(BridgeServerTest, ASyncCommandRunsOnTheMainLoop) {
    int ran = 0;
    // The count of tasks is the point here: exactly one ran on the main loop, so the command was
    // queued there once.
    auto response = invoke_on_main_loop("get_model_storage_path", "{}", &ran);
    EXPECT_EQ(response.status, 200);
    // The expected path lies under .config in the temporary home, since XDG_CONFIG_HOME is given
    // as null. It goes through the JSON writer so that quotes and escapes match the body.
    EXPECT_EQ(response.body, json::write_compact(json::Value(home_ + "/.config/tiloma/User Data/models")));
    EXPECT_EQ(ran, 1);
}

TEST_F(BridgeServerTest, BodiesThatAreNotArgumentObjects) {
    struct Case {
        const char* body;
        const char* error;
    };
    // The first two do not parse at all. The last two are valid JSON but no object, and null does
    // not pass for an empty argument object, although an empty body does.
    const Case cases[] = {
        {"{\"a\": ", "the body is not JSON: "},
        {"not json", "the body is not JSON: "},
        {"[1]", "the body must be a JSON object"},
        {"null", "the body must be a JSON object"},
    };
    for (const auto& c : cases) {
        for (const char* path : {"/invoke/plugin%3Aprobe%7Crun", "/emit/app-ready"}) {
            auto sender = client();
            auto response = sender.connection.request("POST", path, sender.headers(), c.body);
            EXPECT_EQ(response.status, 400) << c.body;
            // Only a part of the text is compared, because a parse error goes on with details of
            // its own.
            EXPECT_NE(response.body.find(c.error), std::string::npos) << response.body;
        }
    }
    auto parse_error = client().invoke("plugin:probe|run", "{\"a\": ");
    EXPECT_NE(parse_error.body.find("at line 1 column"), std::string::npos) << parse_error.body;
    EXPECT_EQ(probe_calls_, 0);
}

TEST_F(BridgeServerTest, OversizedAndChunkedBodiesAreRefusedUnread) {
    LoopbackConnection declared(port());
    // The declared length is 67108864 + 1, one byte over the limit, and no body follows. An answer
    // can therefore come only from the header: a server that first waited for the body would not
    // reply here.
    ASSERT_TRUE(declared.send_raw("POST /invoke/plugin%3Aprobe%7Crun HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(port()) + "\r\nAuthorization: Bearer " + kToken +
                                  "\r\nX-Tiloma-Window: main\r\nContent-Length: 67108865\r\n\r\n"));
    auto response = declared.read_response();
    EXPECT_EQ(response.status, 413);
    EXPECT_EQ(response.body, R"({"error":"the body is larger than 67108864 bytes"})");
    // The connection has to close: with the body unread, its bytes could not be told from a next
    // request.
    EXPECT_EQ(*response.header("connection"), "close");

    // A body that is sent whole still gets its answer, not a reset.
    auto small = start_server({.max_body_bytes = 1024});
    BridgeClient sender(small->port(), kToken);
    auto sent = sender.invoke("plugin:probe|run", "{\"text\": \"" + std::string(1 << 20, 'x') + "\"}");
    EXPECT_EQ(sent.status, 413);

    LoopbackConnection chunked(port());
    // The chunks are well formed and hold {}, a body /emit/ would accept, so the 411 is about the
    // encoding and not the content.
    ASSERT_TRUE(chunked.send_raw("POST /emit/app-ready HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                                 "\r\nAuthorization: Bearer " + kToken +
                                 "\r\nX-Tiloma-Window: main\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"));
    EXPECT_EQ(chunked.read_response().status, 411);
    EXPECT_EQ(probe_calls_, 0);
}

TEST_F(BridgeServerTest, OnlyLoopbackHostNamesAreServed) {
    struct Case {
        std::optional<std::string> host;
        int status;
    };
    const std::string port_text = std::to_string(port());
    const Case cases[] = {
        {"127.0.0.1:" + port_text, 200}, {"localhost:" + port_text, 200}, {"evil.example:" + port_text, 403},
        {"127.0.0.1", 403},              {"localhost:1", 403},            {std::nullopt, 403},
    };
    for (const auto& c : cases) {
        LoopbackConnection connection(port());
        // Written out by hand so that the last case truly sends no Host line.
        std::string request = "GET /ui/index.html HTTP/1.1\r\n";
        if (c.host) request += "Host: " + *c.host + "\r\n";
        ASSERT_TRUE(connection.send_raw(request + "\r\n"));
        EXPECT_EQ(connection.read_response().status, c.status) << c.host.value_or("(none)");

        Headers headers = client().headers();
        headers.emplace_back("Host", c.host.value_or("127.0.0.1"));
        auto invoked = LoopbackConnection(port()).request("POST", "/invoke/plugin%3Aprobe%7Crun", headers, "{}");
        EXPECT_EQ(invoked.status, c.status) << c.host.value_or("(none)");
    }
    // Two of the six hosts are accepted, and each of them makes one call. The page requests run no
    // command.
    EXPECT_EQ(probe_calls_, 2);
}

TEST_F(BridgeServerTest, PagesAreServedWithoutAToken) {
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    // The path ..%2fsecret decodes to ../secret, and %zz does not decode. Both are answered like a
    // page that does not exist, with 404 and not 400. A query after the page name does not affect
    // which page is found.
    const Case cases[] = {
        {"GET", "/ui/index.html", 200},    {"GET", "/ui/", 200},
        {"GET", "/ui", 200},               {"GET", "/ui/float.html?window=float-panel", 200},
        {"HEAD", "/ui/pick.html", 200},    {"GET", "/ui/nope.html", 404},
        {"GET", "/ui/..%2fsecret", 404},   {"GET", "/ui/%zz", 404},
        {"POST", "/ui/index.html", 405},
    };
    for (const auto& c : cases) {
        auto response = LoopbackConnection(port()).request(c.method, c.path);
        ASSERT_EQ(response.status, c.status) << c.method << " " << c.path;
        if (c.status != 200) continue;
        EXPECT_EQ(*response.header("content-type"), "text/html; charset=utf-8");
        // The placeholder pages share one text, so index.html gives the expected body for the
        // others too. A HEAD request announces the length of that text but carries none of it.
        const std::string page = bridge::PlaceholderPageSource().find("index.html")->body;
        EXPECT_EQ(*response.header("content-length"), std::to_string(page.size()));
        EXPECT_EQ(response.body, std::string_view(c.method) == "HEAD" ? "" : page);
    }
}

TEST_F(BridgeServerTest, EventsReachTheirWindowsInEmitOrder) {
    // The third stream belongs to main as well, but all=1 makes it hear events meant for any
    // window.
    EventStreamReader main(port(), stream_headers("main"));
    EventStreamReader panel(port(), stream_headers("float-panel"));
    EventStreamReader all(port(), stream_headers("main"), "/events?all=1");
    for (auto* reader : {&main, &panel, &all}) {
        ASSERT_EQ(reader->status(), 200);
        EXPECT_EQ(*reader->head().header("content-type"), "text/event-stream");
    }

    // Each stream is registered once its head has come.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(hub_.emit("every", json::Value::integer(i)));
        ASSERT_TRUE(hub_.emit_to("float-panel", "panel", json::Value::integer(i)));
        ASSERT_TRUE(hub_.emit_to("main", "main", json::Value::integer(i)));
        ASSERT_TRUE(hub_.emit_to("pick", "pick", json::Value::integer(i)));
    }
    ASSERT_TRUE(hub_.emit("bare", json::Value()));

    // Reading one event at a time checks order and absence together: an event meant for another
    // window would appear in place of the next expected one. The streams main and panel hear 3 x 2
    // + 1 = 7 events, all hears 3 x 4 + 1 = 13.
    const auto expect_events = [](EventStreamReader& reader, const std::vector<const char*>& names) {
        for (int i = 0; i < 3; ++i) {
            for (const char* name : names) EXPECT_EQ(reader.next(), (StreamEvent{name, std::to_string(i)}));
        }
        EXPECT_EQ(reader.next(), (StreamEvent{"bare", "null"}));
    };
    expect_events(main, {"every", "main"});
    expect_events(panel, {"every", "panel"});
    expect_events(all, {"every", "panel", "main", "pick"});
}

TEST_F(BridgeServerTest, PagesEmitToEveryWindowOrToOne) {
    EventStreamReader main(port(), stream_headers("main"));
    EventStreamReader panel(port(), stream_headers("float-panel"));

    // Without a payload the event carries null, and without a target it goes to every window.
    auto ready = client().emit("app-ready", "{}");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, "null");
    auto error = client().emit("llm-error", R"({"payload": {"error": "x"}, "target": "float-panel"})");
    EXPECT_EQ(error.status, 200);
    // A target of null means the same as no target.
    EXPECT_TRUE(client().emit("seen", R"({"payload": 1, "target": null})").status == 200);

    EXPECT_EQ(main.next(), (StreamEvent{"app-ready", "null"}));
    // The event seen comes directly after app-ready on this stream, which proves that llm-error
    // went to float-panel alone.
    EXPECT_EQ(main.next(), (StreamEvent{"seen", "1"}));
    EXPECT_EQ(panel.next(), (StreamEvent{"app-ready", "null"}));
    EXPECT_EQ(panel.next(), (StreamEvent{"llm-error", R"({"error":"x"})"}));
    EXPECT_EQ(panel.next(), (StreamEvent{"seen", "1"}));

    struct Case {
        const char* event;
        const char* body;
        const char* error;
    };
    // An event stream is made of lines, so a line break inside a name would end the field and let
    // the rest be read as another one.
    const Case cases[] = {
        {"x", R"({"target": 5})", R"({"error":"the target must be a window label"})"},
        {"a\nevent: forged", "{}", R"({"error":"an event name cannot hold a line break"})"},
    };
    for (const auto& c : cases) {
        auto refused = client().emit(c.event, c.body);
        EXPECT_EQ(refused.status, 400) << c.event;
        EXPECT_EQ(refused.body, c.error);
    }
    // A marker event: had one of the refused emits reached the hub, it would be read here ahead of
    // last.
    ASSERT_TRUE(hub_.emit("last", json::Value()));
    EXPECT_EQ(main.next(), (StreamEvent{"last", "null"}));
}

TEST_F(BridgeServerTest, AStalledReaderNeverHoldsUpEmits) {
    // Never read: its socket buffers fill, then its queue, and it is dropped.
    EventStreamReader stalled(port(), stream_headers("main"), "/events", 4096);
    EventStreamReader reader(port(), stream_headers("main"));
    ASSERT_EQ(stalled.status(), 200);
    ASSERT_EQ(reader.status(), 200);

    const json::Value payload(std::string(16 * 1024, 'p'));
    // Compared with the data as received, so it is the payload in its JSON form: 16384 letters and
    // two quotes.
    const std::string data = json::write_compact(payload);
    constexpr int kEvents = 1000;  // 16 MiB: more than the stalled socket's buffers and queue hold
    // The healthy reader takes each event before the next is emitted, so its own queue stays short
    // and only the stalled one falls behind. An emit that waited for the stalled stream would stop
    // this loop.
    for (int i = 0; i < kEvents; ++i) {
        ASSERT_TRUE(hub_.emit("tick", payload));
        auto heard = reader.next();
        ASSERT_TRUE(heard) << "event " << i;
        ASSERT_EQ(heard->data, data);
    }
    // Only the healthy reader is left: the stalled one was dropped during the loop, before it read
    // any event.
    EXPECT_EQ(hub_.subscriber_count(), 1u);

    // Once it reads, it gets what was sent and queued, then the end.
    int got = 0;
    while (stalled.next(5s)) ++got;
    EXPECT_GT(got, 0);
    EXPECT_LT(got, kEvents);
}

TEST_F(BridgeServerTest, StoppingEndsStreamsAndWaitingCalls) {
    EventStreamReader stream(port(), stream_headers("main"));
    ASSERT_EQ(stream.status(), 200);
    // The call must still be unanswered when the server stops. Waiting for held_signal_ makes sure
    // it has reached the plugin, since otherwise stop() could come before the request.
    auto waiting = std::async(std::launch::async, [&] { return client().invoke("plugin:probe|hold"); });
    held_signal_.get_future().wait();
    server_->stop();
    auto answer = waiting.get();
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, R"({"error":"the application is shutting down"})");
    EXPECT_TRUE(stream.wait_ended());
    // The port number can still be asked for after stop(), but nothing accepts connections on it.
    EXPECT_FALSE(LoopbackConnection(port()).connected());
    held_(json::Value());  // an answer after the end goes nowhere
}

TEST_F(BridgeServerTest, TheBridgeFileIsWrittenOnceClientsCanConnect) {
    bool reachable = false;
    // The callback runs inside start() and only connects. The system completes connections to a
    // listening socket before anyone accepts them, so this succeeds while the server is not
    // serving yet.
    auto ready = start_server({.before_accept = [&](std::uint16_t port) -> utils::Result<void> {
        reachable = LoopbackConnection(port).connected();
        return {};
    }});
    EXPECT_TRUE(reachable);
    EXPECT_EQ(LoopbackConnection(ready->port()).request("GET", "/ui/").status, 200);

    // Its failure is start's, and nothing is left listening.
    std::uint16_t refused_port = 0;
    // Built by hand because start_server() expects the start to succeed.
    bridge::LoopbackServer refused(
        {.token = kToken,
         .before_accept = [&](std::uint16_t port) -> utils::Result<void> {
             refused_port = port;
             return utils::fail("Failed to write bridge.json: read-only");
         }},
        harness_.context, hub_, pages_);
    auto started = refused.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Failed to write bridge.json: read-only");
    // Shows that the callback ran and was given a real port. Without this the check below could
    // pass on port 0 and prove nothing.
    ASSERT_NE(refused_port, 0);
    EXPECT_FALSE(LoopbackConnection(refused_port).connected());
}

TEST_F(BridgeServerTest, BadHeadsAndTooManyConnections) {
    struct Case {
        std::string head;
        int status;
    };
    // The second head is complete and well formed, but its one header value is 71680 bytes long,
    // so it is refused for its size with 431 and not as malformed.
    const Case cases[] = {
        {"NOT HTTP\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'x') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        LoopbackConnection connection(port());
        ASSERT_TRUE(connection.send_raw(c.head));
        EXPECT_EQ(connection.read_response().status, c.status);
        EXPECT_TRUE(connection.wait_closed());
    }

    // The eviction times keep their defaults here, so the two open connections hold their slots.
    // The next test that fills every slot sets those times to zero to get the opposite result.
    auto small = start_server({.max_connections = 2});
    LoopbackConnection first(small->port());
    LoopbackConnection second(small->port());
    for (auto* connection : {&first, &second}) EXPECT_EQ(connection->request("GET", "/ui/").status, 200);
    LoopbackConnection third(small->port());
    // Nothing was sent on this connection: the 503 answers the connection itself, not a request.
    EXPECT_EQ(third.read_response().status, 503);
    EXPECT_EQ(first.request("GET", "/ui/").status, 200);  // kept alive
}

// A request trickled in a byte at a time ends at its deadline, head or
// body; a connection that sends nothing ends at the idle time-out.
TEST_F(BridgeServerTest, ARequestMustArriveWholeWithinItsDeadline) {
    // The idle time-out is longer than the deadline, and the bytes below come at most about 100 ms
    // apart, so a slow request can only be ended by the deadline.
    auto strict = start_server({.request_deadline = 1s, .idle_timeout = 2s});
    const std::string host = "Host: 127.0.0.1:" + std::to_string(strict->port()) + "\r\n";
    // A complete head with one byte of a body declared as 100. The deadline of one second falls
    // after roughly ten more bytes, long before the body could be complete.
    const std::string post = "POST /invoke/plugin%3Aprobe%7Crun HTTP/1.1\r\n" + host + "Authorization: Bearer " +
                             kToken + "\r\nX-Tiloma-Window: main\r\nContent-Length: 100\r\n\r\n{";
    for (const std::string& start : {"GET /ui/index.html HTTP/1.1\r\n" + host + "X-Slow: ", post}) {
        LoopbackConnection slow(strict->port());
        ASSERT_TRUE(slow.send_raw(start));
        bool answered = false;
        for (int i = 0; i < 100 && !answered; ++i) {
            slow.send_raw(" ");
            // Waits up to 100 ms for an answer and so also sets the pace. A hundred rounds allow
            // about ten seconds for a deadline of one.
            answered = slow.receive(100ms);
        }
        ASSERT_TRUE(answered) << start;
        const auto response = slow.read_response(5s);
        EXPECT_EQ(response.status, 408);
        EXPECT_EQ(response.body, R"({"error":"the request took too long"})");
        EXPECT_TRUE(slow.wait_closed(5s));
    }
    LoopbackConnection silent(strict->port());
    EXPECT_TRUE(silent.wait_closed(30s));
    // A kept-alive connection waits the same before its next request.
    LoopbackConnection kept(strict->port());
    EXPECT_EQ(kept.request("GET", "/ui/").status, 200);
    EXPECT_TRUE(kept.wait_closed(30s));
    EXPECT_EQ(probe_calls_, 0);
}

// Every slot taken: the connection that has waited longest on its peer
// makes room; one running a command never does.
TEST_F(BridgeServerTest, WhenEveryConnectionIsTakenTheLongestWaitingMakesRoom) {
    // With both times at zero a waiting connection may be closed as soon as its slot is needed, so
    // the test does not have to wait for it to age.
    auto small = start_server({.max_connections = 2, .evict_after = 0ms, .evict_kept_alive_after = 0ms});
    const std::string host = "Host: 127.0.0.1:" + std::to_string(small->port()) + "\r\n";
    BridgeClient holding(small->port(), kToken);
    auto waiting = std::async(std::launch::async, [&] { return holding.invoke("plugin:probe|hold"); });
    // From here on the first of the two slots belongs to a command that is running.
    held_signal_.get_future().wait();
    LoopbackConnection stalled(small->port());
    // The blank line that ends a head is left out, so this connection takes the second slot and
    // keeps waiting for its peer.
    ASSERT_TRUE(stalled.send_raw("GET /ui/index.html HTTP/1.1\r\n" + host));
    // Gives the server time to take up the stalled connection before the next one arrives.
    std::this_thread::sleep_for(50ms);

    LoopbackConnection newer(small->port());
    EXPECT_EQ(newer.request("GET", "/ui/").status, 200);
    EXPECT_TRUE(stalled.wait_closed(5s));
    // newer now waits for its next request and makes room in turn; the
    // call that runs keeps its slot and gets its answer.
    BridgeClient third(small->port(), kToken);
    EXPECT_EQ(third.invoke("plugin:probe|run").status, 200);
    EXPECT_TRUE(newer.wait_closed(5s));
    // The answer is given only after two evictions, which shows that the running call was passed
    // over both times.
    held_(json::Value("done"));
    const auto answer = waiting.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "\"done\"");
}

// Bodies held at once are bounded: one more waits for room (503, unread).
TEST_F(BridgeServerTest, BodiesInFlightAreBounded) {
    auto bounded = start_server({.max_bytes_in_flight = 1000});
    BridgeClient holding(bounded->port(), kToken);
    // 612 bytes: 600 letters and 12 around them. One such body fits into the limit of 1000, two
    // make 1224 and do not.
    const std::string large = "{\"text\": \"" + std::string(600, 'x') + "\"}";
    auto waiting = std::async(std::launch::async, [&] { return holding.invoke("plugin:probe|hold", large); });
    held_signal_.get_future().wait();

    auto refused = BridgeClient(bounded->port(), kToken).invoke("plugin:probe|run", large);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, R"({"error":"too many request bodies at once; try again"})");
    // The small body is 17 bytes, and 612 + 17 = 629 still fits, so the limit is on the sum and
    // not on the number of calls.
    EXPECT_EQ(BridgeClient(bounded->port(), kToken).invoke("plugin:probe|run", R"({"text": "small"})").status, 200);

    // Answering the held call gives its bytes back, so the very body that was refused above is now
    // accepted.
    held_(json::Value());
    EXPECT_EQ(waiting.get().status, 200);
    EXPECT_EQ(BridgeClient(bounded->port(), kToken).invoke("plugin:probe|run", large).status, 200);
}

}  // namespace

namespace {

// The program's own pages: the embedded table behind /ui/, each page with
// its content policy.
TEST_F(BridgeServerTest, ThePageTableIsServedWithItsContentPolicy) {
    const auto& table = app_context::embedded_pages();
    const bridge::TablePageSource pages(table);
    // A second server beside that of the fixture, because the pages are fixed when a server is
    // built. Port 0 lets the system choose a free one, and port() tells which.
    bridge::LoopbackServer server({.port = 0, .token = kToken}, harness_.context, hub_, pages);
    ASSERT_TRUE(server.start());
    const std::string index = *table.decode("/index.html");
    // Paths that name no entry get the index page with status 200, where the placeholder pages of
    // the other tests answer 404.
    for (const char* path : {"/ui/", "/ui/index.html", "/ui/nope", "/ui/assets/"}) {
        auto response = LoopbackConnection(server.port()).request("GET", path);
        ASSERT_EQ(response.status, 200) << path;
        EXPECT_EQ(response.body, index) << path;
        ASSERT_NE(response.header("content-security-policy"), nullptr) << path;
        // The expected policy is computed from the same table entry, so the test still holds when
        // the pages change.
        EXPECT_EQ(*response.header("content-security-policy"), app_context::content_security_policy(*table.find("/index.html")));
    }
    // Scripts are served under their own path and type, and only pages carry a policy.
    for (const auto& entry : table.entries()) {
        if (!entry.path.ends_with(".js")) continue;
        auto response = LoopbackConnection(server.port()).request("GET", "/ui" + std::string(entry.path));
        ASSERT_EQ(response.status, 200);
        EXPECT_EQ(*response.header("content-type"), "text/javascript; charset=utf-8");
        EXPECT_EQ(response.body, *table.decode(entry.path));
        EXPECT_EQ(response.header("content-security-policy"), nullptr);
    }
    server.stop();
}

}  // namespace
