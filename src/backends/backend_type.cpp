#include "backends/backend_type.h"

namespace backends {

std::string_view to_string(BackendType type) {
    return json::Variants<BackendType>::names[static_cast<std::size_t>(type)];
}

}  // namespace backends
