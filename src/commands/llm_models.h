#pragma once
// The provider model-list and connection commands. Each builds its client
// for the call and drops it at the end; only refresh_provider_models keeps
// anything (the provider's entry of the model cache in the data folder).
// They block their task until the provider answers or its time-outs end.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/app_services.h"
#include "utils/result.h"

namespace commands::llm {

// The shell's per-application data folder, asked at each call.
using DataDirResolver = std::function<utils::Result<std::filesystem::path>()>;

using ModelNames = std::vector<std::string>;

// The answer of the two connection checks.
struct LlmHealthResponse {
    bool available = false;
    std::string provider;  // the row's label; empty when the global choice could not be built
    ModelNames models;     // filled only when available and the listing succeeded
    std::optional<std::string> error;

    bool operator==(const LlmHealthResponse&) const = default;
};

// Lists the provider's models with its saved instance (else the row's base
// address, no key) and stores them in the cache. Fails with
// "未找到 Provider: {id}" for an id that is no catalogue id, the listing's
// error (the cache then keeps its list), "获取数据目录失败: …" or the
// cache's save error.
utils::Result<ModelNames> refresh_provider_models(::config::AppServices& services, const DataDirResolver& data_dir,
                                                  const std::string& provider_id);

// The cached list of any id, [] when none is cached. Fails only with
// "获取数据目录失败: …".
utils::Result<ModelNames> get_cached_provider_models(const DataDirResolver& data_dir, const std::string& provider_id);

// Lists with an instance made of the arguments; the cache is untouched.
utils::Result<ModelNames> fetch_provider_models(const std::string& provider_id, const std::string& base_url,
                                                const std::optional<std::string>& api_key);

// The health check with an instance made of the arguments, then the list
// when available. Not available: error "连接失败". Fails with
// "未找到 Provider: {id}" or the check's "连接失败: …".
utils::Result<LlmHealthResponse> check_provider_connection(const std::string& provider_id,
                                                           const std::string& base_url,
                                                           const std::optional<std::string>& api_key);

// The global choice's model list.
utils::Result<ModelNames> llm_list_models(const ::config::AppServices& services);

// The global choice's health check and list; every failure is answered in
// "error", never as a failure.
LlmHealthResponse llm_health_check(const ::config::AppServices& services);

}  // namespace commands::llm

template <>
struct json::Record<commands::llm::LlmHealthResponse> {
    using T = commands::llm::LlmHealthResponse;
    static constexpr std::string_view expecting = "struct LlmHealthResponse";
    static constexpr auto fields = std::tuple{
        json::field("available", &T::available),
        json::field("provider", &T::provider),
        json::field("models", &T::models),
        json::field("error", &T::error),
    };
};
