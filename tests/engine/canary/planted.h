// A canary model whose decoder is planted so that greedy decoding follows a
// schedule of positions (test_support::canary_planted_fill). The encoder
// keeps seeded random weights; the zeroed cross attention makes the text
// independent of the audio.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "models/canary/canary.h"
#include "support/canary_fixture.h"
#include "support/engine_run.h"
#include "support/gguf_writer.h"
#include "transcribe.h"

namespace canary_test {

using test_support::ModelFree;
using test_support::SessionFree;

// Vocabulary ids of the fixture's words.
constexpr int32_t k_the = 16, k_cat = 17, k_s = 18, k_dog = 19, k_eos = 1;
// A control piece, "<|nodiarize|>".
constexpr int32_t k_control = 14;

struct Planted {
    test_support::CanaryShape shape;
    std::map<int, int32_t> schedule;  // decoder position -> the token it predicts
    std::function<void(test_support::GgufWriter&)> extra_keys;

    // "the cats" after a prompt of `prompt_len` tokens, then the end id.
    void the_cats(int prompt_len) {
        schedule = {{prompt_len - 1, k_the}, {prompt_len, k_cat}, {prompt_len + 1, k_s}};
    }

    // Writes the file; empty on failure.
    std::string write(const std::string& name) const {
        test_support::GgufWriter w;
        test_support::add_canary_keys(w, shape);
        if (extra_keys) extra_keys(w);
        test_support::add_canary_tensors(w, shape, 3, test_support::canary_planted_fill(shape, schedule));
        const std::string path = test_support::temp_path(name);
        return w.write(path) ? path : std::string();
    }

    transcribe_model* load(const std::string& name) const {
        const std::string path = write(name);
        transcribe_model* model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), 0) << name;
        return model;
    }
};

}  // namespace canary_test
