// Writing a fixture's tensor list with seeded random values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

// Every tensor of `specs` in order, its values from `fill`, else from
// `defaults`, else seeded uniform values in [-0.3, 0.3] (shifted by 1 where
// `norm_scale` says the tensor is a norm scale). A type whose blocks do not
// divide the rows is written as F16.
void add_spec_tensors(GgufWriter& w, const std::vector<TensorSpec>& specs, uint32_t seed, const TensorFill& fill,
                      const TensorFill& defaults, const std::function<bool(const std::string&)>& norm_scale);

}  // namespace test_support
