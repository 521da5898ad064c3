/*
 * Joins a model's base id and optional quantisation into its file-level id.
 */
#include "config/scene.h"

namespace config {

std::string ModelRef::file_level_id() const {
    if (!quantization) return model_id;
    return model_id + "-" + *quantization;
}

}  // namespace config
