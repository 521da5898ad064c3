/*
 * Fills the process-wide slot by an atomic swap that succeeds while the pointer is null; the slot
 * then owns the supplier until its destructor.
 */
#include "llm/cloud_credentials.h"

namespace llm {

CloudCredentialsSlot CLOUD_CREDENTIALS;

CloudCredentialsSlot::~CloudCredentialsSlot() { delete supplier_.load(std::memory_order_acquire); }

bool CloudCredentialsSlot::set(CloudCredentialsSupplier supplier) {
    auto* stored = new CloudCredentialsSupplier(std::move(supplier));
    const CloudCredentialsSupplier* empty = nullptr;
    if (supplier_.compare_exchange_strong(empty, stored, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return true;
    }
    // The losing copy was not published, so no reader can hold it.
    delete stored;
    return false;
}

}  // namespace llm
