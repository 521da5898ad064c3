// Model files of the fake family for the binding tests.
#pragma once

#include <string>

#include "support/gguf_writer.h"

namespace tonvera_test {

// A GGUF file of the fake family, loaded through the engine's real loader.
inline std::string fake_model_file(const std::string& name) {
    test_support::GgufWriter w;
    w.set_string("general.architecture", "test_fake");
    w.set_string("general.name", "tiny");
    const std::string path = test_support::temp_path(name);
    w.write(path);
    return path;
}

}  // namespace tonvera_test
