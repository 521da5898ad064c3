// A cohere model whose decoder is planted so that greedy decoding follows a
// schedule of positions (test_support::cohere_planted_fill); the encoder
// keeps seeded random weights and the zeroed cross attention makes the text
// independent of the audio.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "core/backend.h"
#include "support/cohere_fixture.h"
#include "support/engine_run.h"
#include "support/gguf_writer.h"
#include "support/stand_in_devices.h"
#include "transcribe.h"

namespace cohere_test {

using test_support::ModelPtr;
using test_support::session_of;
using test_support::SessionPtr;

struct Planted {
    test_support::CohereShape shape;
    std::map<int, int32_t> schedule;  // decoder position -> the token it predicts
    std::function<void(test_support::GgufWriter&)> extra_keys;

    // "the cats" after the ten-piece prompt, then the end id.
    void the_cats() {
        const int p = test_support::k_cohere_prompt;
        schedule = {{p - 1, test_support::k_cohere_the}, {p, test_support::k_cohere_cat}, {p + 1, test_support::k_cohere_s}};
    }

    std::string write(const std::string& name) const {
        test_support::GgufWriter w;
        test_support::add_cohere_keys(w, shape);
        if (extra_keys) extra_keys(w);
        test_support::add_cohere_tensors(w, shape, 3, test_support::cohere_planted_fill(shape, schedule));
        const std::string path = test_support::temp_path(name);
        return w.write(path) ? path : std::string();
    }

    // Loaded on the CPU, or on a stand-in device of `kind`.
    ModelPtr load(const std::string& name, transcribe::BackendKind kind = transcribe::BackendKind::cpu) const {
        const std::string path = write(name);
        transcribe_model* model = nullptr;
        if (kind == transcribe::BackendKind::cpu) {
            EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK) << name;
        } else {
            test_support::ScopedStandInDevices devices(kind);
            EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK) << name;
        }
        return ModelPtr(model);
    }
};

}  // namespace cohere_test
