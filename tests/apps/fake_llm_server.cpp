// An OpenAI-compatible chat service for end-to-end runs, on 127.0.0.1:
//   fake_llm_server REPLY MODE_FILE REQUEST_FILE
// answers every chat completion with REPLY, or with status 500 while
// MODE_FILE holds "fail" (read at each request). Prints "port N" once it listens; each request's method, path and body go
// to REQUEST_FILE as one line of "METHOD PATH BODY". Ends on SIGTERM or
// SIGINT.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: %s REPLY MODE_FILE REQUEST_FILE\n", argv[0]);
        return 2;
    }
    const std::string reply = args[0];
    const std::string mode_file = args[1];
    // Blocked before the server's threads start, so they inherit the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::ofstream requests(args.back(), std::ios::app);
    std::mutex lock;
    test_support::HttpServer server(
        [&](const test_support::HttpRequest& request) {
            {
                std::lock_guard<std::mutex> hold(lock);
                std::string body = request.body;
                for (char& c : body) {
                    if (c == '\n' || c == '\r') c = ' ';
                }
                requests << request.method << ' ' << request.path << ' ' << body << std::endl;
            }
            std::string mode;
            std::ifstream(mode_file) >> mode;
            if (mode == "fail") {
                return test_support::HttpResponse{.status = 500,
                                                  .reason = "Internal Server Error",
                                                  .headers = {{"Content-Type", "application/json"}},
                                                  .body = R"({"error":{"message":"the fake service fails"}})"};
            }
            if (request.method != "POST" || !request.path.ends_with("/chat/completions")) {
                return test_support::HttpResponse{.status = 404, .reason = "Not Found"};
            }
            const nlohmann::json answer = {
                {"id", "fake-1"},
                {"object", "chat.completion"},
                {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", reply}}}, {"finish_reason", "stop"}}}},
                {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}},
            };
            return test_support::HttpResponse{.headers = {{"Content-Type", "application/json"}}, .body = answer.dump()};
        },
        1000);
    std::printf("port %d\n", server.port());
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    return 0;
}
