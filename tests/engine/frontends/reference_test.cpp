// Both front ends against references computed by make_fixtures.py with
// torchaudio/torch/numpy in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/frontends/kaldi_fbank.h"
#include "core/frontends/mel.h"
#include "engine/frontends/test_signals.h"

namespace {

using frontend_test::make_signal;

struct Reference {
    int n_frames = 0;
    int n_feats = 0;
    std::vector<int> frame_index;  // the stored frames, increasing
    std::vector<float> frames;     // n_feats values per stored frame
};

// Every step-th frame plus the first and last three, as make_fixtures.py stores.
std::vector<int> stored_frames(int n_frames, int step) {
    std::vector<int> frames;
    for (int t = 0; t < n_frames; ++t) {
        if (t % step == 0 || t <= 2 || t >= n_frames - 3) frames.push_back(t);
    }
    return frames;
}

std::map<std::string, Reference> load_references() {
    const std::vector<uint8_t> bytes = test_support::read_bytes(frontend_test::fixture_path("reference.bin"));
    std::map<std::string, Reference> cases;
    size_t at = 0;
    auto take = [&](void* dst, size_t n) {
        if (at + n > bytes.size()) throw std::runtime_error("reference.bin truncated");
        std::memcpy(dst, bytes.data() + at, n);
        at += n;
    };
    char magic[4];
    uint32_t version = 0, count = 0;
    take(magic, 4);
    take(&version, 4);
    take(&count, 4);
    if (std::memcmp(magic, "TFRX", 4) != 0 || version != 1) throw std::runtime_error("reference.bin: bad header");
    for (uint32_t c = 0; c < count; ++c) {
        uint16_t name_length = 0;
        take(&name_length, 2);
        std::string name(name_length, '\0');
        take(name.data(), name_length);
        Reference ref;
        take(&ref.n_frames, 4);
        take(&ref.n_feats, 4);
        int step = 0;
        take(&step, 4);
        if (step < 1) throw std::runtime_error("reference.bin: bad frame step");
        ref.frame_index = stored_frames(ref.n_frames, step);
        ref.frames.resize(ref.frame_index.size() * ref.n_feats);
        take(ref.frames.data(), ref.frames.size() * sizeof(float));
        cases.emplace(name, std::move(ref));
    }
    return cases;
}

const std::map<std::string, Reference>& references() {
    static const std::map<std::string, Reference> cases = load_references();
    return cases;
}

// Largest |ours - reference| over the stored frames; `value(t, f)` reads ours.
template <typename Value>
double max_difference(const Reference& ref, const Value& value) {
    double worst = 0.0;
    for (size_t row = 0; row < ref.frame_index.size(); ++row) {
        const int t = ref.frame_index[row];
        for (int f = 0; f < ref.n_feats; ++f) {
            const double diff = std::fabs(value(t, f) - ref.frames[row * ref.n_feats + f]);
            worst = std::isnan(diff) ? INFINITY : std::max(worst, diff);
        }
    }
    return worst;
}

transcribe::KaldiFbankParams kaldi_params(int lfr_m, int lfr_n, bool cmvn) {
    transcribe::KaldiFbankParams p;
    p.num_mels = 80;
    p.frame_length = 400;
    p.frame_shift = 160;
    p.lfr_m = lfr_m;
    p.lfr_n = lfr_n;
    p.feature_dim = 80 * lfr_m;
    p.apply_cmvn = cmvn;
    if (cmvn) {
        // Same formula as make_fixtures.py's cmvn_vectors.
        for (int k = 0; k < p.feature_dim; ++k) {
            p.cmvn_shift.push_back(static_cast<float>(-(k % 11) * 0.5 - 8.0));
            p.cmvn_scale.push_back(static_cast<float>(1.0 / (1.0 + (k % 7) * 0.25)));
        }
    }
    return p;
}

// Log filter-bank features (natural log of int16-scaled energies, about -16 to 25).
struct KaldiCase {
    const char* reference;
    const char* signal;
    int lfr_m, lfr_n;
    bool cmvn;
    double tolerance;
};
const KaldiCase kaldi_cases[] = {
    {"kaldi/speech", "speech", 1, 1, false, 5e-4},
    {"kaldi/sine", "sine", 1, 1, false, 5e-4},
    {"kaldi/chirp", "chirp", 1, 1, false, 5e-4},
    {"kaldi/silence", "silence", 1, 1, false, 0.0},
    {"kaldi_lfr/speech", "speech", 7, 6, true, 5e-4},
    // torchaudio's own fbank draws its triangles linearly in mel rather than
    // in Hz; the two banks differ by about 0.014 in log energy.
    {"kaldi_torchaudio/speech", "speech", 1, 1, false, 0.03},
    {"kaldi_torchaudio/sine", "sine", 1, 1, false, 0.03},
    {"kaldi_torchaudio/chirp", "chirp", 1, 1, false, 0.03},
    {"kaldi_torchaudio/silence", "silence", 1, 1, false, 0.0},
};

TEST(FrontendReference, KaldiFbankMatchesReference) {
    for (const KaldiCase& c : kaldi_cases) {
        SCOPED_TRACE(c.reference);
        const Reference& ref = references().at(c.reference);
        const transcribe::KaldiFbankFrontend frontend(kaldi_params(c.lfr_m, c.lfr_n, c.cmvn));
        const std::vector<float> pcm = make_signal(c.signal);
        std::vector<float> out;
        const int rows = frontend.compute(pcm.data(), pcm.size(), out);
        ASSERT_EQ(rows, ref.n_frames);
        ASSERT_EQ(frontend.params().feature_dim, ref.n_feats);
        const double diff =
            max_difference(ref, [&](int t, int f) { return out[static_cast<size_t>(t) * ref.n_feats + f]; });
        EXPECT_LE(diff, c.tolerance);
    }
}

// The same overrides as MEL_CONFIGS in make_fixtures.py.
transcribe::MelConfig mel_config(const std::string& name) {
    transcribe::MelConfig c;
    if (name == "parakeet") {
        c.pad_mode = "constant";
    } else if (name == "whisper") {
        c.num_mels = 80;
        c.n_fft = 400;
        c.pre_emphasis = 0.0f;
        c.window = "hann_periodic";
        c.normalize = "per_utterance";
    } else if (name == "mixed_feature") {
        c.num_mels = 80;
        c.n_fft = 400;
    } else if (name == "none_clamp") {
        c.pre_emphasis = 0.0f;
        c.pad_mode = "none";
        c.normalize = "none";
        c.log_clamp_min = 1e-5f;
    } else if (name == "global") {
        c.win_length = 512;
        c.window = "hann_periodic";
        c.normalize = "global";
    } else if (name == "pow2_none") {
        c.pad_mode = "constant";
        c.normalize = "none";
    } else if (name == "mixed_unpadded") {
        c.num_mels = 64;
        c.n_fft = 400;
        c.win_length = 320;
        c.pad_mode = "none";
        c.normalize = "per_utterance";
    }
    return c;
}

// Tolerances are absolute on the returned values: standardised values
// (unit spread) for per_feature, (log10 + 4) / 4 for per_utterance and
// global, natural logs for none. The power-of-two path rounds power and mel
// energies to f32; the other path runs its FFT in f32, so quiet bins carry
// the FFT's rounding relative to the frame's loudest bin.
struct MelCase {
    const char* config;
    const char* signal;
    double tolerance;
};
const MelCase mel_cases[] = {
    // power-of-two sizes: double FFT
    {"parakeet", "speech", 1e-5},
    {"parakeet", "chirp", 1e-5},
    {"pow2_none", "speech", 1e-5},
    {"none_clamp", "speech", 1e-5},
    {"none_clamp", "sine", 1e-5},
    {"global", "speech", 1e-5},
    {"global", "chirp", 1e-5},
    // n_fft 400: single-precision mixed-radix FFT
    {"whisper", "speech", 2e-4},
    {"whisper", "sine", 2e-4},
    {"whisper", "silence", 0.0},
    {"mixed_feature", "speech", 2e-4},
    {"mixed_feature", "chirp", 2e-4},
    {"mixed_unpadded", "speech", 2e-4},
};

TEST(FrontendReference, MelMatchesReference) {
    for (const MelCase& c : mel_cases) {
        const std::string name = std::string("mel_") + c.config + "/" + c.signal;
        SCOPED_TRACE(name);
        const Reference& ref = references().at(name);
        const transcribe::MelFrontend frontend(mel_config(c.config));
        const std::vector<float> pcm = make_signal(c.signal);
        std::vector<float> out;
        int32_t n_mels = 0, n_frames = 0;
        ASSERT_EQ(frontend.compute(pcm.data(), pcm.size(), out, n_mels, n_frames, 4), TRANSCRIBE_OK);
        ASSERT_EQ(n_frames, ref.n_frames);
        ASSERT_EQ(n_mels, ref.n_feats);
        const double diff =
            max_difference(ref, [&](int t, int m) { return out[static_cast<size_t>(m) * n_frames + t]; });
        EXPECT_LE(diff, c.tolerance);
    }
}

}  // namespace
