// Owning handles of the C interface's models and sessions for tests.
#pragma once

#include <memory>

#include "transcribe.h"

namespace test_support {

struct ModelFree {
    void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
struct SessionFree {
    void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

}  // namespace test_support
