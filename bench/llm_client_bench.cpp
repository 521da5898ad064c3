// The language-model client's own cost per polishing call: sizing, the
// sorted request body, one loopback HTTP exchange with a fake server and
// reading the reply, for dictations of a few sizes.
#include <benchmark/benchmark.h>

#include <string>

#include <spdlog/spdlog.h>

#include "llm/config/catalogue.h"
#include "llm/providers/openai_compatible.h"
#include "support/http_server.h"

namespace {

using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

// The size is in characters, not bytes: each takes three bytes in UTF-8, so 200 give 600 bytes and
// 4000 give 12000.
std::string dictation(std::size_t chars) {
    std::string text;
    for (std::size_t i = 0; i < chars; ++i) text += "字";
    return text;
}

void BM_ProcessText(benchmark::State& state, const char* provider_id) {
    spdlog::set_level(spdlog::level::warn);  // the client's info lines would dominate
    const std::string text = dictation(static_cast<std::size_t>(state.range(0)));
    // The text goes into the JSON unescaped, which works because it holds no quotes, backslashes
    // or control characters. The reply is as long as the dictation, so both directions grow with
    // the size.
    const std::string reply_body = R"({"choices":[{"message":{"role":"assistant","content":")" + text +
                                   R"("},"finish_reason":"stop"}],"usage":{"total_tokens":99}})";
    // The handler captures reply_body by reference; it is declared before the server and so
    // outlives it.
    HttpServer server([&](const HttpRequest&) { return HttpResponse{.body = reply_body}; }, 1u << 30);
    llm::config::LlmProviderInstance instance;
    instance.base_url = server.url("/v1");
    instance.api_key = "sk-bench";
    static const llm::CloudCredentialsSlot no_cloud;
    // The lookup result is dereferenced directly, so provider_id must be an id the catalogue
    // knows.
    const llm::providers::openai_compatible::OpenAiCompatibleProvider provider(
        *llm::config::find_provider_meta(provider_id), instance, no_cloud);
    llm::config::LlmConfig config;
    config.enabled = true;
    config.system_prompt = "请润色下面的口述文本，只输出结果。";
    for (auto _ : state) {
        auto result = provider.process_text(text, config, {});
        // A call can fail in two ways: no result at all, or a result whose success flag is false.
        if (!result || !result->success) state.SkipWithError("call failed");
        benchmark::DoNotOptimize(result);
    }
    state.counters["chars"] = static_cast<double>(state.range(0));
}

// The quoted id reaches the function as provider_id, and each Arg becomes state.range(0), the
// number of characters.
BENCHMARK_CAPTURE(BM_ProcessText, openai, "openai")->Arg(200)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProcessText, ollama, "ollama")->Arg(200)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
