#pragma once
// Loading a model file on the CPU back end for a benchmark.

#include <cstdio>
#include <string>

#include "transcribe.h"

namespace bench {

// The model at path on the CPU, or null after a line on stderr.
inline transcribe_model* load_cpu_model(const std::string& path) {
    transcribe_model* model = nullptr;
    transcribe_model_load_params load;
    transcribe_model_load_params_init(&load);
    load.backend = TRANSCRIBE_BACKEND_CPU;
    if (transcribe_model_load_file(path.c_str(), &load, &model) != 0) {
        std::fprintf(stderr, "load failed for %s\n", path.c_str());
        return nullptr;
    }
    return model;
}

}  // namespace bench
