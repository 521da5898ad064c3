#pragma once
// A blocking language-model call under a time-out.

#include <chrono>
#include <functional>
#include <optional>

#include "http/request.h"
#include "llm/provider.h"
#include "utils/result.h"

namespace polish {

using LlmOutcome = ::utils::Result<llm::provider::LlmResponse>;

// Runs call on a thread of its own and waits at most timeout for it. On
// expiry the cancel flag handed to the call is raised and the thread is
// left to finish alone (whatever it holds goes with it); none comes back.
std::optional<LlmOutcome> call_with_timeout(std::function<LlmOutcome(const http::CancelFlag&)> call,
                                            std::chrono::milliseconds timeout);

}  // namespace polish
