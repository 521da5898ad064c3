#pragma once
// Where the client finds the cloud service's language-model address and the
// signed-in session's token: a process-wide slot that the start-up step
// fills once with the cloud account's supplier, read at every construction
// of a cloud provider.

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace llm {

struct CloudCredentials {
    std::string base_url;              // the cloud API base followed by "/v1/llm"
    std::optional<std::string> token;  // none while signed out; never logged
};

using CloudCredentialsSupplier = std::function<std::optional<CloudCredentials>()>;

// Set at most once, never cleared. Any thread; reads see a set supplier
// whole (acquire ordering), without a lock.
class CloudCredentialsSlot {
public:
    CloudCredentialsSlot() = default;
    ~CloudCredentialsSlot();
    CloudCredentialsSlot(const CloudCredentialsSlot&) = delete;
    CloudCredentialsSlot& operator=(const CloudCredentialsSlot&) = delete;

    // Stores the supplier; false (and nothing changes) when one is stored already.
    bool set(CloudCredentialsSupplier supplier);

    // The stored supplier, or null while the slot is empty.
    const CloudCredentialsSupplier* get() const { return supplier_.load(std::memory_order_acquire); }

private:
    std::atomic<const CloudCredentialsSupplier*> supplier_{nullptr};
};

extern CloudCredentialsSlot CLOUD_CREDENTIALS;

}  // namespace llm
