/*
 * Writes a list of tensor specs to a GGUF writer, trying three sources of values in turn: fill,
 * defaults, then random numbers seeded by the tensor's place in the list. An empty vector from a
 * source means that the next one is asked.
 */
#include "support/spec_tensors.h"

namespace test_support {

void add_spec_tensors(GgufWriter& w, const std::vector<TensorSpec>& specs, uint32_t seed, const TensorFill& fill,
                      const TensorFill& defaults, const std::function<bool(const std::string&)>& norm_scale) {
    uint32_t index = 0;
    for (const TensorSpec& spec : specs) {
        std::vector<float> values = fill ? fill(spec.name, spec.ne) : std::vector<float>{};
        if (values.empty() && defaults) values = defaults(spec.name, spec.ne);
        if (values.empty()) {
            values = random_values(static_cast<size_t>(element_count(spec.ne)), seed + index, 0.3f);
            if (norm_scale && norm_scale(spec.name)) {
                for (float& v : values) v += 1.0f;
            }
        }
        const ggml_type type = spec.ne[0] % ggml_blck_size(spec.type) == 0 ? spec.type : GGML_TYPE_F16;
        w.add_tensor(spec.name, type, spec.ne, values);
        // Counts filled tensors as well, so supplying one does not change the random values of the
        // rest.
        ++index;
    }
}

}  // namespace test_support
