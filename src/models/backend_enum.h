#pragma once
// A loaded recognition back end as the model manager stores it.
//
// Namespace model_manager: part of the model manager.

#include <memory>
#include <variant>

#include "backends/speech_backend.h"
#include "backends/tonvera_backend.h"

namespace model_manager {

class BackendEnum {
public:
    // The one alternative: the speech engine back end, shared with any
    // recognition in progress.
    struct Tonvera {
        std::shared_ptr<backends::tonvera::TonveraBackend> backend;
    };
    using Variant = std::variant<Tonvera>;

    explicit BackendEnum(Variant value) : value(std::move(value)) {}

    // Forwards to the back end's with_stream, logging around it.
    bool with_stream(const backends::StreamJob& job) const;

    Variant value;
};

}  // namespace model_manager
