// A small sensevoice model whose weights are planted so that known tones
// decode to known tokens: a 400 Hz tone reads "a", a 2500 Hz tone "b".
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/frontends/kaldi_fbank.h"
#include "support/sensevoice_fixture.h"

namespace test_support {

inline constexpr int k_rate = 16000;
inline constexpr float k_pi = 3.14159265358979f;

// The length is cut to whole samples: 0.5 seconds gives 8000. The phase starts at zero on each
// call, so tones joined with concat do not continue one another's wave.
inline std::vector<float> tone(float hz, float seconds, float amplitude = 0.3f) {
    std::vector<float> pcm(static_cast<size_t>(seconds * k_rate));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = amplitude * std::sin(2.0f * k_pi * hz * float(i) / k_rate);
    return pcm;
}

inline std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An unknown piece marks the running test as failed but still returns 0, the blank, so the caller
// gets a valid index and carries on.
inline int token_index(const SenseVoiceShape& shape, const std::string& piece) {
    for (size_t i = 0; i < shape.tokens.size(); ++i) {
        if (shape.tokens[i] == piece) return static_cast<int>(i);
    }
    ADD_FAILURE() << "no piece " << piece;
    return 0;
}

// Normalises to zero mean and unit variance, dividing by the count and not by count - 1. The 1e-12
// keeps a constant input from dividing by zero; it comes out as zeros.
inline std::vector<float> layer_norm(std::vector<float> x) {
    double mean = 0, var = 0;
    for (float v : x) mean += v;
    mean /= double(x.size());
    for (float v : x) var += (v - mean) * (v - mean);
    var /= double(x.size());
    for (float& v : x) v = float((v - mean) / std::sqrt(var + 1e-12));
    return x;
}

// Scales v to length 1. It needs at least one nonzero entry, since the length is the divisor.
inline void normalise(std::vector<float>& v) {
    double n = 0;
    for (float x : v) n += double(x) * x;
    for (float& x : v) x = float(x / std::sqrt(n));
}

// Runs over the length of a, so b must be at least as long.
inline double dot(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0;
    for (size_t i = 0; i < a.size(); ++i) s += double(a[i]) * b[i];
    return s;
}

// Plants an encoder that reduces to: value projection of the normalised input
// (every other path zeroed), then one-hot CTC rows, so each frame emits the
// token whose detector direction it matches best, or blank.
class PlantedModel {
public:
    // Query rows mapped to the piece their frame emits.
    std::map<int, std::string> query_output = {
        {0, "<|en|>"},        {1, "<|EVT|>"}, {2, "<|EMO|>"}, {3, "<|zh|>"},       {4, "<|en|>"},
        {7, "<|yue|>"},       {11, "<|ko|>"}, {12, "<|ko|>"}, {13, "<|nospeech|>"}, {14, "<|withitn|>"},
        {15, "<|woitn|>"},
    };
    // The tones and the switches below are read when write runs, so a test sets them before that
    // call.
    float tone_a_hz = 400.0f;
    float tone_b_hz = 2500.0f;
    // Leaves the rows of the other tokens in the CTC head at zero and gives blank a bias of 5.
    bool all_blank = false;
    SenseVoiceShape shape;

    // With lfr_m left at 1 the encoder has 32 inputs. The 16 model channels must hold two tones,
    // the blank reference and one channel for each distinct query piece.
    PlantedModel() {
        shape.num_mels = 32;
        shape.d_model = 16;
        shape.n_heads = 2;
        shape.d_ff = 16;
        shape.n_blocks = 2;
        shape.tp_blocks = 1;
    }

    std::string write(const std::string& name) {
        // Must come first: fill, called while the tensors are added, reads the directions and
        // channels set up here.
        build_directions();
        GgufWriter w;
        test_support::add_sensevoice_keys(w, shape);
        test_support::add_sensevoice_tensors(w, shape, 7, [this](const std::string& n, const std::vector<int64_t>& ne) {
            return fill(n, ne);
        });
        const std::string path = test_support::temp_path(name);
        // A failed write is reported to the test, yet the path is still returned.
        EXPECT_TRUE(w.write(path));
        return path;
    }

private:
    int d_input() const { return shape.num_mels * shape.lfr_m; }

    // The mean normalised encoder input of a steady tone.
    std::vector<float> tone_direction(float hz) const {
        // These settings repeat the shape values that go into the file's frontend keys, so the
        // direction is measured on the features that the model is meant to compute.
        transcribe::KaldiFbankParams p;
        p.num_mels = shape.num_mels;
        p.frame_length = shape.win_length;
        p.frame_shift = shape.hop_length;
        p.feature_dim = d_input();
        transcribe::KaldiFbankFrontend frontend(p);
        std::vector<float> features;
        const std::vector<float> pcm = tone(hz, 0.5f);
        const int rows = frontend.compute(pcm.data(), pcm.size(), features);
        std::vector<float> mean(static_cast<size_t>(d_input()), 0.0f);
        for (int r = 0; r < rows; ++r) {
            std::vector<float> row(features.begin() + r * d_input(), features.begin() + (r + 1) * d_input());
            // Mirrors the first layer norm of the encoder, which fill plants with weight 1 and
            // bias 0, so the direction lives in the same space as the input of the value
            // projection.
            const std::vector<float> z = layer_norm(row);
            for (int i = 0; i < d_input(); ++i) mean[size_t(i)] += z[size_t(i)] / float(rows);
        }
        // At unit length, the dot product with a frame measures how well the frame matches,
        // whichever tone it is.
        normalise(mean);
        return mean;
    }

    void build_directions() {
        // Starting afresh lets write run again after the tones or the query map have changed.
        directions.clear();
        dim_of_piece.clear();
        directions.push_back(tone_direction(tone_a_hz));
        dim_of_piece["\xE2\x96\x81" "a"] = 0;
        directions.push_back(tone_direction(tone_b_hz));
        dim_of_piece["\xE2\x96\x81" "b"] = 1;
        // Query patterns: orthogonal to the tones, to constants and to each other.
        std::vector<std::vector<float>> basis = {std::vector<float>(size_t(d_input()), 1.0f), directions[0],
                                                 directions[1]};
        // The projection step below needs basis vectors of length 1. The two tone directions
        // already have it; the constant vector does not.
        normalise(basis[0]);
        // The fixed seed gives the same patterns on each run.
        std::mt19937 gen(11);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        // Channels 0 and 1 are the tones and 2 is the blank reference, so query pieces start at 3.
        int dim = 3;
        for (const auto& [row, piece] : query_output) {
            // Rows that emit the same piece share a channel: "<|en|>" stands at rows 0 and 4 but
            // gets one direction.
            if (dim_of_piece.count(piece)) continue;
            std::vector<float> v(static_cast<size_t>(d_input()));
            for (float& x : v) x = dist(gen);
            for (const auto& b : basis) {
                // p * b is the part of v that lies along b; taking it away keeps this pattern from
                // answering to b.
                const double p = dot(v, b);
                for (size_t i = 0; i < v.size(); ++i) v[i] -= float(p * b[i]);
            }
            normalise(v);
            basis.push_back(v);
            while (int(directions.size()) < dim) directions.emplace_back(size_t(d_input()), 0.0f);
            // The loop above has filled slot 2 with zeros by the first round, so v lands at index
            // dim and its channel number is also its place in directions.
            directions.push_back(v);
            dim_of_piece[piece] = dim++;
        }
        // The default map has nine distinct pieces, so dim ends at 12, within the 16 channels.
        // ASSERT_LE returns on failure, which is why this function must return void.
        ASSERT_LE(dim, shape.d_model);
    }

    // Returns a full-length vector for each tensor, zeros included; an empty one would bring in
    // random values and break the planted paths.
    std::vector<float> fill(const std::string& name, const std::vector<int64_t>& ne) {
        int64_t n = 1;
        for (int64_t d : ne) n *= d;
        std::vector<float> v(static_cast<size_t>(n), 0.0f);
        const int d = shape.d_model;
        const int din = d_input();
        if (name.find("norm") != std::string::npos && name.ends_with(".weight")) {
            std::fill(v.begin(), v.end(), 1.0f);
        } else if (name == "frontend.cmvn.scale") {
            std::fill(v.begin(), v.end(), 1.0f);
        } else if (name == "enc.embed.weight") {
            for (const auto& [row, piece] : query_output) {
                // Rows lie end to end, din values each: with 32 inputs, query row 4 starts at 128.
                // Several rows may copy one direction.
                const std::vector<float>& dir = directions[size_t(dim_of_piece.at(piece))];
                for (int i = 0; i < din; ++i) v[size_t(row * din + i)] = 10.0f * dir[size_t(i)];
            }
        } else if (name == "enc.encoders0.0.attn.qkv.weight") {
            for (size_t k = 0; k < directions.size(); ++k) {
                if (k == 2) continue;  // the blank reference comes from the bias
                // The value part of qkv follows 2 * d rows of query and key weights, which stay
                // zero. With d = 16, channel 3 is row 35 and starts at 35 * 32 = 1120.
                for (int i = 0; i < din; ++i) v[size_t((2 * d + int(k)) * din + i)] = directions[k][size_t(i)];
            }
        } else if (name == "enc.encoders0.0.attn.qkv.bias") {
            v[size_t(2 * d + 2)] = 2.5f;  // blank wins below this match
        } else if (name == "ctc.head.weight") {
            if (!all_blank) {
                for (const auto& [piece, dim] : dim_of_piece) {
                    const int t = token_index(shape, piece);
                    // Token t reads just its own channel: "b" is token 12 on channel 1, so entry
                    // 12 * 16 + 1 = 193 is set.
                    v[size_t(t * d + dim)] = 10.0f;
                }
            }
            // Blank reads channel 2, which the bias above feeds with the same amount in each
            // frame, whatever the input.
            v[size_t(0 * d + 2)] = 10.0f;
        } else if (name == "ctc.head.bias") {
            if (all_blank) v[0] = 5.0f;
        }
        // Everything else (other blocks, projections, FSMN kernels) stays zero.
        return v;
    }

    // The index is the model channel that detects the direction; dim_of_piece holds the same
    // numbers.
    std::vector<std::vector<float>> directions;
    std::map<std::string, int> dim_of_piece;
};

}  // namespace test_support
