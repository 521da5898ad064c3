// A parakeet head whose weights are planted so that greedy decoding follows
// a table: in an encoder frame of class f with last token s, the joint emits
// token k (or the blank) with duration index di. Encoder frames are one-hot
// rows (class f sets element f), so tests hand the decoders exact inputs.
//
// The predictor's one LSTM layer remembers the last token: its embedding is
// 3 e_s, the input and output gates are open, the forget gate shut, so h is
// about 0.76 in element s and 0 elsewhere (all zeros before any token). Each
// rule is one ReLU unit of the joint that fires only for its (f, s) pair and
// lifts its token and duration; with no unit firing the blank wins.
//
// With `planted_encoder` the encoder is planted too, so whole runs over
// audio follow the table: the pre-encoder passes the normalised energy of
// mel bin 4 (a 770 Hz tone) to element 1 and of bin 12 (a 4100 Hz tone) to
// element 2, every block path is zeroed so the residual carries them, and
// each block's last layer norm scales the one lit element to about 1. A
// frame of neither tone is all zeros. The same holds for the causal
// pre-encoder of "chunked_limited" models.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/parakeet/parakeet.h"
#include "support/engine_run.h"
#include "support/engine_threads.h"
#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"
#include "transcribe.h"

namespace parakeet_test {

using test_support::ModelFree;
using test_support::ModelPtr;
using test_support::SessionFree;
using test_support::SessionPtr;

// A session of `model` on `n_threads` threads; null (and a failure) when it cannot be made.
inline SessionPtr open_session(transcribe_model* model, int n_threads = test_support::engine_threads()) {
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = n_threads;
    transcribe_session* out = nullptr;
    EXPECT_EQ(transcribe_session_init(model, &params, &out), 0);
    return SessionPtr(out);
}

struct Rule {
    int frame_class;
    int state;  // last token, -1 before any
    int token;  // -1: the blank
    int duration_index = 0;
};

class PlantedHead {
public:
    explicit PlantedHead(std::string head) {
        shape.head = std::move(head);
        shape.pred_hidden = 8;
        shape.joint_hidden = 16;
    }

    test_support::ParakeetShape shape;
    std::vector<Rule> rules;
    int default_duration_index = 1;  // taken when no rule fires
    uint32_t max_symbols = 0;        // 0: the key is not written
    bool planted_encoder = false;
    std::function<void(test_support::GgufWriter&)> extra_keys;  // written after the fixture's keys
    test_support::TensorFill encoder_fill;  // values of other tensors where it gives them, else random

    int blank() const { return shape.vocab() - 1; }

    // One-hot encoder rows, one per frame class given.
    std::vector<float> frames(const std::vector<int>& classes) const {
        std::vector<float> enc(classes.size() * static_cast<size_t>(shape.d_model), 0.0f);
        for (size_t t = 0; t < classes.size(); ++t) enc[t * size_t(shape.d_model) + size_t(classes[t])] = 1.0f;
        return enc;
    }

    // Writes the model and loads it through the C interface.
    transcribe::parakeet::ParakeetModel* load(const std::string& name) {
        EXPECT_LE(size_t(rules.size()), size_t(shape.joint_hidden));
        test_support::GgufWriter w;
        test_support::add_parakeet_keys(w, shape);
        if (max_symbols != 0) w.set_u32("stt.parakeet.tdt.max_symbols", max_symbols);
        if (extra_keys) extra_keys(w);
        test_support::add_parakeet_tensors(w, shape, 5, [this](const std::string& n, const std::vector<int64_t>& ne) {
            return fill(n, ne);
        });
        const std::string path = test_support::temp_path(name);
        EXPECT_TRUE(w.write(path));
        transcribe_model* model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), 0) << name;
        return static_cast<transcribe::parakeet::ParakeetModel*>(model);
    }

private:
    std::vector<float> fill(const std::string& name, const std::vector<int64_t>& ne) const {
        int64_t n = 1;
        for (int64_t dim : ne) n *= dim;
        std::vector<float> v(static_cast<size_t>(n), 0.0f);
        const int h = shape.pred_hidden;
        const int j = shape.joint_hidden;
        const int d = shape.d_model;
        const int vocab = shape.vocab();
        const int tokens = vocab - 1;
        if (name == "pred.embed.weight") {
            for (int s = 0; s < tokens && s < h; ++s) v[size_t(s * h + s)] = 3.0f;
        } else if (name == "pred.lstm.0.Wx") {
            for (int i = 0; i < h; ++i) v[size_t((2 * h + i) * h + i)] = 1.0f;  // cell input = x
        } else if (name == "pred.lstm.0.Wh") {
            // zero: the state does not feed back
        } else if (name == "pred.lstm.0.bias") {
            for (int i = 0; i < h; ++i) {
                v[size_t(i)] = 10.0f;           // input gate open
                v[size_t(h + i)] = -10.0f;      // forget gate shut
                v[size_t(3 * h + i)] = 10.0f;   // output gate open
            }
        } else if (name == "joint.enc.weight") {
            for (size_t r = 0; r < rules.size(); ++r) v[r * size_t(d) + size_t(rules[r].frame_class)] = 1.0f;
        } else if (name == "joint.pred.weight") {
            for (size_t r = 0; r < rules.size(); ++r) {
                if (rules[r].state >= 0) {
                    v[r * size_t(h) + size_t(rules[r].state)] = 2.0f;
                } else {
                    for (int s = 0; s < tokens && s < h; ++s) v[r * size_t(h) + size_t(s)] = -2.0f;
                }
            }
        } else if (name == "joint.pred.bias") {
            for (size_t r = 0; r < rules.size(); ++r) v[r] = rules[r].state >= 0 ? -1.7f : -0.5f;
            for (size_t r = rules.size(); r < size_t(j); ++r) v[r] = -5.0f;  // unused units stay off
        } else if (name == "joint.out.weight") {
            for (size_t r = 0; r < rules.size(); ++r) {
                const int target = rules[r].token >= 0 ? rules[r].token : blank();
                v[size_t(target) * size_t(j) + r] = 10.0f;
                if (shape.extra_outputs() > 0) v[size_t(vocab + rules[r].duration_index) * size_t(j) + r] = 10.0f;
            }
        } else if (name == "joint.out.bias") {
            v[size_t(blank())] = 1.0f;
            if (shape.extra_outputs() > 0) v[size_t(vocab + default_duration_index)] = 1.0f;
        } else if (name == "head.ctc.weight") {
            for (int k = 0; k < vocab && k < d; ++k) v[size_t(k * d + k)] = 10.0f;
        } else if (name == "head.ctc.bias") {
            // zero
        } else if (planted_encoder && name.starts_with("enc.")) {
            plant_encoder(name, v);
        } else {
            return encoder_fill ? encoder_fill(name, ne) : std::vector<float>{};  // empty: seeded random
        }
        return v;
    }

    // Centre taps pass mel bin 8 f + 4 of output column f (the last
    // depthwise stage reads one column to the right); channel 0 only. The
    // causal pre-encoder (2 padding frames in front) takes the last time
    // tap, and its column f reads bin 8 f - 4.
    void plant_encoder(const std::string& name, std::vector<float>& v) const {
        const int d = shape.d_model;
        const bool causal = shape.style == "chunked_limited";
        const int columns = causal ? ((shape.num_mels / 2 + 1) / 2 + 1) / 2 + 1 : ((shape.num_mels - 1) / 2) / 2 / 2 + 1;
        const int first_column = causal ? 1 : 0;
        if (name == "enc.pre_encode.conv.0.weight" || name == "enc.pre_encode.conv.2.weight") {
            v[causal ? 8 : 4] = 1.0f;  // centre tap; causal: the window's last tap on both axes
        } else if (name == "enc.pre_encode.conv.5.weight") {
            v[causal ? 7 : 5] = 1.0f;  // time 0, frequency +1; causal: last time tap, middle frequency tap
        } else if (name == "enc.pre_encode.conv.3.weight" || name == "enc.pre_encode.conv.6.weight") {
            v[0] = 1.0f;
        } else if (name == "enc.pre_encode.out.weight") {
            const size_t in = size_t(shape.channels) * size_t(columns);
            v[1 * in + size_t(first_column)] = 1.0f;      // bin 4 -> element 1
            v[2 * in + size_t(first_column) + 1] = 1.0f;  // bin 12 -> element 2
        } else if (name.ends_with("norm_out.weight")) {
            // A lone non-zero element normalises to sqrt(d - 1).
            std::fill(v.begin(), v.end(), 1.0f / std::sqrt(float(d - 1)));
        } else if (name.ends_with("linear2.weight") || name.ends_with("linear_out.weight") ||
                   name.ends_with("pointwise2.weight") || name.ends_with("norm_out.bias") ||
                   name.starts_with("enc.pre_encode.")) {
            // zero: the block paths add nothing; pre-encoder biases and unused taps
        } else {
            v = test_support::random_values(v.size(), uint32_t(name.size()), 0.1f);
            if (name.ends_with("running_var")) {
                for (float& x : v) x += 1.0f;
            }
        }
    }
};

}  // namespace parakeet_test
