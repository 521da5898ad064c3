// Loading moonshine_streaming test models and sessions through the C
// interface, a test signal, and the planted model of the fixture.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/moonshine_streaming/reference.h"
#include "support/engine_threads.h"
#include "support/gguf_writer.h"
#include "support/moonshine_streaming_fixture.h"
#include "transcribe.h"

namespace ms_test {

// Gives tests owning handles for models and sessions, and small models to run. Failures inside the
// helpers are EXPECTs, since functions that return a value cannot use ASSERT, so a caller may
// receive an empty handle and must check it before use. planted and random_model both write a GGUF
// file and read it back through load, so the real loader is exercised. The session borrows the raw
// model pointer, so the model handle has to outlive it.
struct ModelFree {
    void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
struct SessionFree {
    void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

// A null model stays harmless on destruction, because unique_ptr skips its deleter for null.
inline ModelPtr load(const std::string& path) {
    transcribe_model* m = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &m), 0) << path;
    return ModelPtr(m);
}

inline SessionPtr session_of(transcribe_model* model) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = test_support::engine_threads();
    transcribe_session* s = nullptr;
    EXPECT_EQ(transcribe_session_init(model, &sp, &s), 0);
    return SessionPtr(s);
}

// Each sample depends only on its index, so signal(100) equals the first 100 samples of
// signal(200). The amplitudes 0.5 and 0.2 keep the sum within ±0.7.
inline std::vector<float> signal(size_t n) {
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) pcm[i] = 0.5f * std::sin(0.03f * float(i)) + 0.2f * std::sin(0.71f * float(i));
    return pcm;
}

// Members are destroyed in reverse order, so session goes before the model it was made from. Keep
// session declared after model.
struct Planted {
    test_support::MoonshineStreamingShape shape;
    ModelPtr model;
    SessionPtr session;
};

// The planted model: after token t the decoder emits next[t], whatever the audio.
inline Planted planted(std::map<int32_t, int32_t> next, int frame_len = 80, int positions = 128,
                       std::vector<int32_t> windows = {16, 4, 2, 1}) {
    test_support::PlantedMoonshineStreaming p;
    p.shape.frame_len = frame_len;
    p.shape.positions = positions;
    p.shape.windows = std::move(windows);
    p.next = std::move(next);
    Planted r;
    r.shape = p.shape;
    r.model = load(p.write("planted.gguf"));
    r.session = session_of(r.model.get());
    return r;
}

// A model with the fixture's seeded random weights, and those weights.
struct Random {
    ModelPtr model;
    ms_ref::Values values;
};

// The values are captured while the tensors are written, so a reference computation can use the
// same numbers the engine loads.
inline Random random_model(const test_support::MoonshineStreamingShape& shape, const std::string& name) {
    test_support::GgufWriter w;
    test_support::add_moonshine_streaming_keys(w, shape);
    Random r;
    test_support::add_moonshine_streaming_tensors(w, shape, 21, {}, &r.values);
    const std::string path = test_support::temp_path(name);
    EXPECT_TRUE(w.write(path));
    r.model = load(path);
    return r;
}

// The floats of a tensor dump <dir>/<name>.f32.
inline ms_ref::Vec read_dump(const std::string& dir, const std::string& name) {
    // Opening at the end makes tellg the file size in bytes: 40 bytes give 10 floats, and a
    // trailing partial float is dropped.
    std::ifstream in(dir + "/" + name + ".f32", std::ios::binary | std::ios::ate);
    EXPECT_TRUE(in.good()) << name;
    // On a missing file tellg returns -1, which would turn into a huge element count, so return
    // before the size is taken.
    if (!in.good()) return {};
    ms_ref::Vec values(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    return values;
}

}  // namespace ms_test
