// A provider's model list: one list_models exchange with a fake server on
// 127.0.0.1 (parsing a list of N models), and one refresh's cache step
// (load, update and save of llm_provider_models.json holding 15 providers
// of N models each).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "llm/config/catalogue.h"
#include "llm/provider_models_cache.h"
#include "llm/providers/openai_compatible.h"
#include "support/http_server.h"

namespace {

using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

// Distinct names such as "vendor/model-0:latest". They hold no quote or backslash, so
// BM_ListModels can paste them into JSON unescaped.
std::vector<std::string> model_names(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back("vendor/model-" + std::to_string(i) + ":latest");
    return names;
}

void BM_ListModels(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    std::string body = R"({"object":"list","data":[)";
    for (const std::string& name : model_names(static_cast<std::size_t>(state.range(0)))) {
        // The body ends in '[' only before the first entry and in '}' after each one, so commas
        // fall between entries only.
        if (body.back() != '[') body += ',';
        body += R"({"id":")" + name + R"(","object":"model","created":1700000000,"owned_by":"bench"})";
    }
    body += "]}";
    // The handler captures body by reference, so body is complete before the server starts and,
    // being declared earlier, is destroyed after it.
    HttpServer server([&](const HttpRequest&) { return HttpResponse{.body = body}; }, 1u << 30);
    llm::config::LlmProviderInstance instance;
    instance.base_url = server.url("/v1");
    instance.api_key = "sk-bench";
    static const llm::CloudCredentialsSlot no_cloud;
    const llm::providers::openai_compatible::OpenAiCompatibleProvider provider(
        *llm::config::find_provider_meta("openai"), instance, no_cloud);
    for (auto _ : state) {
        auto models = provider.list_models({});
        // A failed or incomplete listing marks the run as an error, so that its time is not taken
        // for a result.
        if (!models || models->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(models);
    }
}

// Starts from an empty directory and fills the cache outside the timed loop, so that only
// store_models is measured.
void BM_StoreModels(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tiloma_provider_models_bench";
    std::filesystem::remove_all(dir);
    const std::vector<std::string> names = model_names(static_cast<std::size_t>(state.range(0)));
    llm::provider_models_cache::ProviderModelsCache cache;
    // Each known provider gets the same N names, which brings the file to its full size before the
    // first timed store.
    for (const auto& meta : llm::config::get_provider_meta_list()) cache.update(meta.id, names);
    if (!cache.save(dir)) state.SkipWithError("save failed");
    for (auto _ : state) {
        // Stores the same names under the same provider each time, so the contents do not grow
        // between iterations.
        auto stored = llm::provider_models_cache::store_models(dir, "openai", names);
        if (!stored) state.SkipWithError("store failed");
    }
    // Also reached after an error, since SkipWithError does not return from the function.
    std::filesystem::remove_all(dir);
}

// The argument is N, the number of models per list.
BENCHMARK(BM_ListModels)->Arg(20)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreModels)->Arg(20)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
