/*
 * Lists the models of LLM providers and checks whether a provider answers, either from the saved
 * configuration or from an address and key given as arguments. Each path ends in a client built
 * from a catalogue row and an instance, except the cached listing, which reads the data folder
 * without a request. A refresh is the one path that writes the cache the cached listing later
 * reads. The two checks differ in how they fail: one returns an error result, the other puts the
 * text in its response.
 */
#include "commands/llm_models.h"

#include <spdlog/spdlog.h>

#include "llm/config/catalogue.h"
#include "llm/provider_models_cache.h"
#include "llm/service.h"
#include "llm/utils.h"
#include "polish/flow.h"
#include "polish/prompt.h"

namespace commands::llm {
namespace {

namespace cfg = ::llm::config;

// Turns a missing catalogue row into an error naming the id, so an unknown provider stops the
// callers before a client is built.
utils::Result<cfg::ProviderMeta> provider_row(const std::string& provider_id) {
    auto meta = cfg::find_provider_meta(provider_id);
    if (!meta) return utils::fail("未找到 Provider: " + provider_id);
    return std::move(*meta);
}

// A client of the row and instance; listing and the check read nothing of
// the default configuration.
::llm::LlmService service_for(cfg::ProviderMeta meta, cfg::LlmProviderInstance instance) {
    return ::llm::LlmService::from_provider_instance(cfg::LlmConfig{}, std::move(meta), std::move(instance));
}

// Builds an instance for this call alone from values the caller supplies, so a provider can be
// tried before it is saved. The stored settings are neither read nor changed, and an absent key
// stays absent.
cfg::LlmProviderInstance instance_from_arguments(const std::string& provider_id, const std::string& base_url,
                                                 const std::optional<std::string>& api_key) {
    cfg::LlmProviderInstance instance;
    instance.meta_id = provider_id;
    instance.enabled = true;
    instance.base_url = base_url;
    instance.api_key = api_key;
    instance.keep_alive = "5m";
    return instance;
}

// Adds a prefix to the resolver's error, so the caller sees that the folder lookup failed and not
// the listing.
utils::Result<std::filesystem::path> data_folder(const DataDirResolver& data_dir) {
    auto folder = data_dir();
    if (!folder) return utils::fail("获取数据目录失败: " + folder.error());
    return folder;
}

}  // namespace

utils::Result<ModelNames> refresh_provider_models(::config::AppServices& services, const DataDirResolver& data_dir,
                                                  const std::string& provider_id) {
    spdlog::info("[LLM] Refreshing models for provider: {}", provider_id);
    // Empty at first because the client is built inside the locked block but used after it; past
    // the block it holds a value, since each failure in there returns.
    std::optional<::llm::LlmService> service;
    {
        auto settings = services.settings->lock("config");
        if (!settings) return std::move(settings).take_error();
        auto meta = provider_row(provider_id);
        if (!meta) return std::move(meta).take_error();
        // Points into the locked settings, so the instance is copied before the lock goes. A
        // provider with no saved instance gets the default one for its row, which has to be made
        // before `meta` is moved away below.
        const cfg::LlmProviderInstance* stored = (*settings)->llm_providers.find(provider_id);
        cfg::LlmProviderInstance instance = stored ? *stored : default_instance(provider_id, *meta);
        service = service_for(std::move(*meta), std::move(instance));
    }
    // The settings lock is already released, so a slow provider does not hold up other users of
    // the configuration.
    auto models = service->list_models();
    if (!models) return std::move(models).take_error();
    spdlog::info("[LLM] Found {} models from API for provider {}", models->size(), provider_id);

    auto folder = data_folder(data_dir);
    if (!folder) return std::move(folder).take_error();
    // A failed store fails the whole refresh, even though the names have been fetched: success
    // means that the cache was written too.
    if (auto stored = ::llm::provider_models_cache::store_models(*folder, provider_id, *models); !stored) {
        return std::move(stored).take_error();
    }
    spdlog::info("[LLM] Cached {} models for provider {}", models->size(), provider_id);
    return models;
}

utils::Result<ModelNames> get_cached_provider_models(const DataDirResolver& data_dir, const std::string& provider_id) {
    spdlog::info("[LLM] Getting cached models for provider: {}", provider_id);
    auto folder = data_folder(data_dir);
    if (!folder) return std::move(folder).take_error();
    // A provider without a cache entry gives an empty list, not an error, so the caller cannot
    // tell "nothing cached" from "cached with no models". Nothing is requested from the provider
    // here.
    ModelNames models =
        ::llm::provider_models_cache::ProviderModelsCache::load(*folder).get_models(provider_id).value_or(ModelNames{});
    spdlog::info("[LLM] Found {} cached models for provider {}", models.size(), provider_id);
    return models;
}

utils::Result<ModelNames> fetch_provider_models(const std::string& provider_id, const std::string& base_url,
                                                const std::optional<std::string>& api_key) {
    spdlog::info("[LLM] Fetching models for provider: {}", provider_id);
    spdlog::info("[LLM] Base URL: {}", base_url);
    auto meta = provider_row(provider_id);
    if (!meta) return std::move(meta).take_error();
    // Uses the address and key from the arguments and leaves the cache as it is, unlike
    // refresh_provider_models.
    auto models = service_for(std::move(*meta), instance_from_arguments(provider_id, base_url, api_key)).list_models();
    if (!models) return std::move(models).take_error();
    spdlog::info("[LLM] Found {} models for provider {}", models->size(), provider_id);
    return models;
}

utils::Result<LlmHealthResponse> check_provider_connection(const std::string& provider_id,
                                                           const std::string& base_url,
                                                           const std::optional<std::string>& api_key) {
    spdlog::info("[LLM] Checking connection for provider: {}", provider_id);
    auto meta = provider_row(provider_id);
    if (!meta) return std::move(meta).take_error();
    LlmHealthResponse response;
    // The label is copied before `meta` is moved into the client.
    response.provider = meta->label;
    const ::llm::LlmService service =
        service_for(std::move(*meta), instance_from_arguments(provider_id, base_url, api_key));
    auto available = service.health_check();
    // Two kinds of failure are kept apart: a check that returns an error fails the command, while
    // a check that answers "not available" gives a successful result with `available` false and an
    // error text inside.
    if (!available) return std::move(available).take_error();
    response.available = *available;
    if (response.available) {
        // A listing error leaves the list empty.
        if (auto models = service.list_models()) response.models = std::move(*models);
    } else {
        response.error = "连接失败";
    }
    return response;
}

utils::Result<ModelNames> llm_list_models(const ::config::AppServices& services) {
    spdlog::info("[LLM] Listing models");
    auto built = build_llm_config_from_global(services);
    if (!built) return std::move(built).take_error();
    // References into `built`, which must stay in scope while they are used; the client is given
    // the global configuration as built, with no overrides.
    auto& [config, meta, instance] = *built;
    spdlog::debug("[LLM] Config - provider: {}, base_url: {}, model: {}", meta.label, config.provider.base_url,
                  config.provider.model);
    auto models = ::llm::LlmService::from_provider_instance(config, meta, instance).list_models();
    if (!models) return std::move(models).take_error();
    spdlog::info("[LLM] Found {} models: {}", models->size(), ::llm::utils::debug_list(*models));
    return models;
}

// Has no error result: whatever goes wrong, the caller receives a response whose fields tell how
// far the check got.
LlmHealthResponse llm_health_check(const ::config::AppServices& services) {
    spdlog::info("[LLM] Running health check");
    LlmHealthResponse response;
    auto built = build_llm_config_from_global(services);
    if (!built) {
        spdlog::info("[LLM] Failed to build config: {}", built.error());
        // No configuration could be built, so the provider name is still unset and the response
        // carries the error alone.
        response.error = built.error();
        return response;
    }
    auto& [config, meta, instance] = *built;
    response.provider = meta.label;
    spdlog::debug("[LLM] Health check - provider: {}, base_url: {}, model: {}", meta.label, config.provider.base_url,
                  config.provider.model);
    spdlog::debug("[LLM] Full config: enabled={}, temperature={}", config.enabled, config.temperature);
    const ::llm::LlmService service = ::llm::LlmService::from_provider_instance(config, meta, instance);
    auto available = service.health_check();
    if (!available) {
        spdlog::info("[LLM] Health check failed: {}", available.error());
        // The provider's name is already filled in at this point, so the response says which one
        // failed along with the reason.
        response.error = available.error();
        return response;
    }
    response.available = *available;
    spdlog::info("[LLM] Health check result: available={}", response.available);
    if (response.available) {
        // The listing is an extra after a passed check. If it fails, the response still says
        // available, with no models and no error text; the reason goes to the log.
        auto models = service.list_models();
        if (models) {
            spdlog::info("[LLM] Found {} models", models->size());
            response.models = std::move(*models);
        } else {
            spdlog::info("[LLM] Failed to list models: {}", models.error());
        }
    }
    return response;
}

}  // namespace commands::llm
