#include "llm/cloud_credentials.h"

#include <cstdlib>
#include <string_view>

#include "llm/config/catalogue.h"
#include "utils/text.h"

namespace llm {

CloudCredentialsSlot CLOUD_CREDENTIALS;

CloudCredentialsSlot::~CloudCredentialsSlot() { delete supplier_.load(std::memory_order_acquire); }

bool CloudCredentialsSlot::set(CloudCredentialsSupplier supplier) {
    auto* stored = new CloudCredentialsSupplier(std::move(supplier));
    const CloudCredentialsSupplier* empty = nullptr;
    if (supplier_.compare_exchange_strong(empty, stored, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return true;
    }
    delete stored;
    return false;
}

std::optional<CloudCredentials> environment_cloud_credentials() {
    const char* variable = std::getenv("TILOMA_API_BASE");
    std::string_view base = ::utils::trim_whitespace(variable != nullptr ? variable : "");
    if (base.empty()) base = config::default_cloud_api_base();
    while (base.ends_with('/')) base.remove_suffix(1);
    return CloudCredentials{std::string(base) + "/v1/llm", std::nullopt};
}

}  // namespace llm
