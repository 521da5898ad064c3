// Every tensor dump holds what its name says: the value the graph computed
// for that tensor, caught right after its node ran (before any later node
// could reuse its memory), for each family's planted fixture run with
// dumping on. Input tensors are caught as their first consumers read them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/model.h"
#include "core/profile.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "support/engine_handles.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/walk_targets.h"
#include "transcribe.h"

namespace {

struct TapCheck {
    std::map<const ggml_tensor*, std::vector<float>> computed;
    int checked = 0;
    std::vector<std::string> wrong;

    static std::vector<float> read(const ggml_tensor* t) {
        std::vector<float> v(ggml_nbytes(t) / sizeof(float));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    }
    static bool readable(const ggml_tensor* t) {
        return t != nullptr && t->type == GGML_TYPE_F32 && t->buffer != nullptr && t->data != nullptr &&
               ggml_nbytes(t) > 0;
    }
    static bool node(const ggml_tensor* t, bool ask, void* user) {
        if (ask) return true;
        auto* self = static_cast<TapCheck*>(user);
        if (readable(t)) self->computed[t] = read(t);
        for (const ggml_tensor* src : t->src) {
            if (src != nullptr && src->op == GGML_OP_NONE && (src->flags & GGML_TENSOR_FLAG_INPUT) != 0 &&
                readable(src)) {
                self->computed[src] = read(src);
            }
        }
        return true;
    }
    static void dump(const char* name, const ggml_tensor* t, const float* values, int64_t count, void* user) {
        auto* self = static_cast<TapCheck*>(user);
        const auto it = self->computed.find(t);
        if (it == self->computed.end()) return;  // not computed by a watched scheduler
        ++self->checked;
        const std::vector<float>& expected = it->second;
        if (expected.size() != static_cast<size_t>(count) ||
            std::memcmp(expected.data(), values, expected.size() * sizeof(float)) != 0) {
            size_t first = 0;
            while (first < expected.size() && first < static_cast<size_t>(count) &&
                   std::memcmp(&expected[first], &values[first], sizeof(float)) == 0) {
                ++first;
            }
            self->wrong.push_back(std::string(name) + " (tensor \"" + t->name + "\") differs from its computed value at element " +
                                  std::to_string(first));
        }
    }
};

std::vector<float> speech(int n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        pcm[static_cast<size_t>(i)] = 0.3f * std::sin(0.05f * static_cast<float>(i)) +
                                      0.1f * std::sin(0.31f * static_cast<float>(i));
    }
    return pcm;
}

std::string errors(const test_support::LogCapture& log) {
    std::string out;
    for (const auto& [level, text] : log.lines()) {
        if (level == TRANSCRIBE_LOG_ERROR) out += text + "\n";
    }
    return out;
}

void check_taps(const std::string& family) {
    const std::string dir = test_support::temp_dir() + "/dumps-" + family;
    std::filesystem::create_directories(dir);
    test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
    transcribe::debug::reset_state();
    ASSERT_TRUE(transcribe::debug::init());
    TapCheck taps;
    transcribe::debug::set_dump_observer(&TapCheck::dump, &taps);
    transcribe::profile::set_node_observer(&TapCheck::node, &taps);

    const std::string path = test_support::temp_path("taps-" + family + ".gguf");
    test_support::write_bytes(path, test_support::walk_family(family).target().base);
    test_support::LogCapture log;
    transcribe_model* raw = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_OK) << family << ": " << errors(log);
    const test_support::ModelPtr model(raw);
    if (model != nullptr) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 2;
        transcribe_session* session = nullptr;
        EXPECT_EQ(transcribe_session_init(model.get(), &sp, &session), TRANSCRIBE_OK) << family;
        const test_support::SessionPtr owned(session);
        if (session != nullptr) {
            const std::vector<float> pcm = speech(4000);
            const transcribe_status run = transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
            EXPECT_TRUE(run == TRANSCRIBE_OK || run == TRANSCRIBE_ERR_OUTPUT_TRUNCATED)
                << family << ": " << run << " " << errors(log);
            if (model->caps.streaming) {
                ASSERT_EQ(transcribe_stream_begin(session, nullptr, nullptr), TRANSCRIBE_OK) << family;
                transcribe_stream_update update;
                transcribe_stream_update_init(&update);
                EXPECT_EQ(transcribe_stream_feed(session, pcm.data(), static_cast<int>(pcm.size()), &update),
                          TRANSCRIBE_OK)
                    << family;
                EXPECT_EQ(transcribe_stream_finalize(session, &update), TRANSCRIBE_OK) << family;
            }
        }
    }
    transcribe::profile::set_node_observer(nullptr, nullptr);
    transcribe::debug::set_dump_observer(nullptr, nullptr);
    transcribe::debug::reset_state();
    EXPECT_GT(taps.checked, 0) << family << ": no dump of a computed tensor was seen";
    std::string wrong;
    for (const std::string& w : taps.wrong) wrong += "  " + w + "\n";
    EXPECT_TRUE(taps.wrong.empty()) << family << ": " << taps.wrong.size() << " of " << taps.checked
                                    << " dumps hold another value:\n"
                                    << wrong;
}

// The "shape" array of a dump's JSON description.
std::vector<int64_t> json_shape(const std::string& json) {
    std::vector<int64_t> shape;
    const size_t at = json.find("\"shape\": [");
    if (at == std::string::npos) return shape;
    const char* p = json.c_str() + at + 10;
    while (*p != '\0' && *p != ']') {
        char* end = nullptr;
        shape.push_back(std::strtoll(p, &end, 10));
        if (end == p) break;
        p = end;
        while (*p == ',' || *p == ' ') ++p;
    }
    return shape;
}

// The mel spectrogram of the audio-LLM front ends is dumped as it is held:
// bands by frames, the bands outermost.
TEST(DumpShapes, MelInputIsBandsByFrames) {
    for (const std::string family : {"qwen3_asr", "voxtral_realtime", "canary_qwen"}) {
        SCOPED_TRACE(family);
        const std::vector<uint8_t> base = test_support::walk_family(family).target().base;
        const std::string path = test_support::temp_path("shape-" + family + ".gguf");
        test_support::write_bytes(path, base);
        gguf_init_params params = {true, nullptr};
        gguf_context* g = gguf_init_from_file(path.c_str(), params);
        ASSERT_NE(g, nullptr);
        const int64_t key = gguf_find_key(g, "stt.frontend.num_mels");
        ASSERT_GE(key, 0);
        const int64_t bands = gguf_get_val_u32(g, key);
        gguf_free(g);

        const std::string dir = test_support::temp_dir() + "/mel-dumps-" + family;
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        test_support::ScopedEnv env("TRANSCRIBE_DUMP_DIR", dir.c_str());
        transcribe::debug::reset_state();
        ASSERT_TRUE(transcribe::debug::init());
        {
            test_support::LogCapture log;
            transcribe_model* raw = nullptr;
            ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_OK) << errors(log);
            const test_support::ModelPtr model(raw);
            transcribe_session_params sp;
            transcribe_session_params_init(&sp);
            sp.n_threads = 2;
            transcribe_session* session = nullptr;
            ASSERT_EQ(transcribe_session_init(model.get(), &sp, &session), TRANSCRIBE_OK);
            const test_support::SessionPtr owned(session);
            const std::vector<float> pcm = speech(4000);
            transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
        }
        transcribe::debug::reset_state();
        std::string json_path;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name.size() >= 15 && name.compare(name.size() - 15, 15, "enc.mel.in.json") == 0) json_path = entry.path();
        }
        ASSERT_FALSE(json_path.empty()) << "no enc.mel.in dump";
        std::ifstream in(json_path);
        const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::vector<int64_t> shape = json_shape(json);
        ASSERT_EQ(shape.size(), 2u) << json;
        EXPECT_EQ(shape[0], bands) << json;
        EXPECT_GT(shape[1], 1) << json;
    }
}

class DumpTaps : public ::testing::TestWithParam<std::string> {};

TEST_P(DumpTaps, HoldTheValueTheirNameSays) { check_taps(GetParam()); }

std::vector<std::string> family_names() {
    std::vector<std::string> names;
    for (const test_support::WalkFamily& f : test_support::walk_families()) names.push_back(f.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Families, DumpTaps, ::testing::ValuesIn(family_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
