// The value walk over every family's planted fixture: each metadata key and
// tensor description edited once per value of a fixed list, loaded and run
// through the C interface in child processes. Any status will do; a crash,
// a sanitizer report, a leak, an allocation above the runner's limit, a
// refusal without an error line or work past the bound of check points
// fails the edit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gguf.h"
#include "support/engine_mutants.h"
#include "support/gguf_writer.h"
#include "support/scoped_env.h"
#include "support/value_walker.h"
#include "support/walk_targets.h"

namespace {

using test_support::ExpectedFaults;
using test_support::GgufImage;
using test_support::ValueEdit;

// Edits known to still fail, per family: none now. A change that lets an
// edit through records it here; an edit that passes while listed fails the
// walk, so the lists only shrink.
const std::map<std::string, ExpectedFaults>& expected_faults() {
    // Function-local, so it is built once and each call returns the same map. walk() depends on
    // that: it compares an iterator from one call with end() from another, which is only defined
    // within a single map.
    static const std::map<std::string, ExpectedFaults> faults;
    return faults;
}

// The family string is used twice, as the key into expected_faults() and as the name walk_family()
// builds its target from, so a list entry must spell it the same way. The checks here are EXPECT_,
// so a failing family still prints its counts at the end.
void walk(const std::string& family) {
    const auto found = expected_faults().find(family);
    const ExpectedFaults none;
    const ExpectedFaults& expected = found == expected_faults().end() ? none : found->second;
    const test_support::WalkReport report =
        test_support::walk_values(test_support::walk_family(family).target(), expected);
    // With no edits both lists in the report would be empty and the checks below would pass, so a
    // walk that did nothing has to fail here.
    EXPECT_GT(report.edits, 0u) << family;
    EXPECT_TRUE(report.unexpected.empty()) << family << ": " << report.unexpected.size() << " of " << report.edits
                                           << " edits failed:\n"
                                           << test_support::describe_failures(report.unexpected);
    std::string mended;
    for (const std::string& e : report.mended) mended += "  " + e + "\n";
    EXPECT_TRUE(report.mended.empty()) << family << ": listed as known faults, passed now (take them off):\n" << mended;
    std::printf("%s: %zu edits walked, %zu known faults still failing\n", family.c_str(), report.edits,
                report.expected.size());
}

// --- the walker itself ---

std::vector<uint8_t> small_file() {
    test_support::GgufWriter w;
    w.set_string("general.architecture", "sensevoice");
    w.set_u32("stt.a", 7);
    w.set_f32("stt.b", 0.5f);
    w.set_i32s("stt.c", {1, 2, 3});
    // A row of 32 values is exactly one q8_0 block, so this tensor can be described as q8_0 as
    // well as f16 or i32. The 32 x 2 shape needs the 64 values given.
    w.add_tensor("t.weight", GGML_TYPE_F32, {32, 2}, std::vector<float>(64, 0.25f));
    // These two names differ only in the layer number; the list test needs such a pair to see that
    // one layer stands for the stack.
    w.add_tensor("l.0.w", GGML_TYPE_F32, {4}, std::vector<float>(4, 1.0f));
    w.add_tensor("l.1.w", GGML_TYPE_F32, {4}, std::vector<float>(4, 1.0f));
    return w.bytes();
}

// gguf_init_from_file takes a path, so the bytes go through a temporary file that the next call
// overwrites. The first parameter, no_alloc = false, makes gguf read the tensor data into *data,
// which the checks need for t->data. The caller frees both contexts: gguf_free for the result and
// ggml_free for *data.
gguf_context* open_bytes(const std::vector<uint8_t>& bytes, ggml_context** data) {
    const std::string path = test_support::temp_path("walk-edit-check.gguf");
    test_support::write_bytes(path, bytes);
    gguf_init_params params = {false, data};
    return gguf_init_from_file(path.c_str(), params);
}

TEST(ValueEdits, TheListIsFixedAndCoversEveryKeyAndTensor) {
    const auto image = GgufImage::parse(small_file());
    ASSERT_NE(image, nullptr);
    const std::vector<ValueEdit> edits = image->edits();
    std::vector<std::string> texts;
    for (const ValueEdit& e : edits) texts.push_back(e.describe());
    // Parsed anew from newly written bytes: known faults are matched by description, so the same
    // file must give the same texts in the same order.
    const auto again = GgufImage::parse(small_file())->edits();
    ASSERT_EQ(again.size(), edits.size());
    for (size_t i = 0; i < edits.size(); ++i) EXPECT_EQ(again[i].describe(), texts[i]);
    // A sample of the list, not all of it. f32 7 for stt.a keeps the number and changes the type;
    // 0x80000000 is the first u32 that does not fit an int32; 1.40129846e-45 is the smallest
    // positive float; ne[0] = 33 is one above the 32 written, and ne[1] = 1 one below the 2.
    const char* expected[] = {
        "kv general.architecture = string \"\"", "kv general.architecture dropped",
        "kv stt.a = u32 0xffffffff", "kv stt.a = u32 0x80000000", "kv stt.a = f32 7", "kv stt.a dropped",
        "kv stt.b = f32 nan", "kv stt.b = f32 -inf", "kv stt.b = f32 1.40129846e-45", "kv stt.b = u32 0x1",
        "kv stt.c emptied", "kv stt.c without its last element", "kv stt.c[2] = i32 -2147483648",
        "tensor t.weight dropped", "tensor t.weight type i32", "tensor t.weight type f16", "tensor t.weight type q8_0",
        "tensor t.weight ne[0] = 33", "tensor t.weight ne[1] = 1", "tensor t.weight one more dimension",
    };
    for (const char* e : expected) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), e), texts.end()) << e;
    }
    // The layers of a stack share a role: only the first one is edited.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "tensor l.0.w dropped"), texts.end());
    for (const std::string& t : texts) EXPECT_EQ(t.find("l.1.w"), std::string::npos) << t;
}

// The test runs walk a rotating sample: every key and tensor keeps at least
// one of its values, a listed fault is always walked, and
// TILOMA_WALK_ALL=1 walks everything.
TEST(ValueEdits, TheTestRunsWalkEveryKeyAndEveryListedFault) {
    const auto image = GgufImage::parse(small_file());
    ASSERT_NE(image, nullptr);
    const std::vector<ValueEdit> edits = image->edits();
    const ExpectedFaults listed = {"kv stt.b = f32 -inf", "tensor t.weight type i32"};
    // Cuts a description at its second space: "kv stt.b = f32 -inf" becomes "kv stt.b" and "tensor
    // t.weight type i32" becomes "tensor t.weight". An array element keeps its index, so "kv
    // stt.c[2]" is a subject apart from "kv stt.c" and must be sampled too.
    const auto subject = [&](size_t i) {
        const std::string t = edits[i].describe();
        return t.substr(0, t.find(' ', t.find(' ') + 1));
    };
    std::vector<size_t> chosen;
    {
        // Overrides whatever the surrounding run has set, since a full walk would choose all edits
        // and break the size check below. The block ends this override before the second one
        // further down.
        test_support::ScopedEnv env("TILOMA_WALK_ALL", nullptr);
        chosen = test_support::walked_edits(edits, listed);
    }
    EXPECT_LT(chosen.size(), edits.size());
    EXPECT_TRUE(std::is_sorted(chosen.begin(), chosen.end()));
    std::set<std::string> subjects;
    std::set<std::string> walked;
    for (size_t i = 0; i < edits.size(); ++i) subjects.insert(subject(i));
    for (size_t i : chosen) {
        ASSERT_LT(i, edits.size());
        walked.insert(subject(i));
    }
    EXPECT_EQ(walked, subjects);
    for (const std::string& fault : listed) {
        EXPECT_TRUE(std::any_of(chosen.begin(), chosen.end(), [&](size_t i) { return edits[i].describe() == fault; }))
            << fault;
    }
    test_support::ScopedEnv env("TILOMA_WALK_ALL", "1");
    EXPECT_EQ(test_support::walked_edits(edits, listed).size(), edits.size());
}

// Each kind of edit does to the file what its description says, and
// nothing else.
TEST(ValueEdits, AnEditChangesWhatItNames) {
    const auto image = GgufImage::parse(small_file());
    ASSERT_NE(image, nullptr);
    struct Case {
        const char* edit;
        std::function<void(gguf_context*, ggml_context*)> check;
    };
    const Case cases[] = {
        {"kv stt.a = u32 0xffffffff",
         [](gguf_context* g, ggml_context*) { EXPECT_EQ(gguf_get_val_u32(g, gguf_find_key(g, "stt.a")), 0xffffffffu); }},
        {"kv stt.a = f32 7",
         [](gguf_context* g, ggml_context*) { EXPECT_EQ(gguf_get_val_f32(g, gguf_find_key(g, "stt.a")), 7.0f); }},
        {"kv stt.b = f32 nan",
         [](gguf_context* g, ggml_context*) { EXPECT_TRUE(std::isnan(gguf_get_val_f32(g, gguf_find_key(g, "stt.b")))); }},
        {"kv stt.b dropped", [](gguf_context* g, ggml_context*) { EXPECT_LT(gguf_find_key(g, "stt.b"), 0); }},
        {"kv stt.c[0] = i32 2147483647",
         [](gguf_context* g, ggml_context*) {
             // The count of 3 and the unchanged second element show that the edit replaced element
             // 0 and left its neighbour and the length alone.
             const int64_t id = gguf_find_key(g, "stt.c");
             ASSERT_EQ(gguf_get_arr_n(g, id), 3u);
             EXPECT_EQ(static_cast<const int32_t*>(gguf_get_arr_data(g, id))[0], INT32_MAX);
             EXPECT_EQ(static_cast<const int32_t*>(gguf_get_arr_data(g, id))[1], 2);
         }},
        {"kv stt.c without its last element",
         [](gguf_context* g, ggml_context*) { EXPECT_EQ(gguf_get_arr_n(g, gguf_find_key(g, "stt.c")), 2u); }},
        {"tensor t.weight type f16",
         [](gguf_context*, ggml_context* d) {
             const ggml_tensor* t = ggml_get_tensor(d, "t.weight");
             ASSERT_NE(t, nullptr);
             EXPECT_EQ(t->type, GGML_TYPE_F16);
             // Reads the data as half floats: had the edit changed the type and left the 32-bit
             // values in place, this would not be 0.25. The value is exact in f16, so plain
             // equality holds.
             EXPECT_EQ(ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(t->data)[5]), 0.25f);
         }},
        {"tensor t.weight ne[0] = 33",
         [](gguf_context*, ggml_context* d) {
             const ggml_tensor* t = ggml_get_tensor(d, "t.weight");
             ASSERT_NE(t, nullptr);
             EXPECT_EQ(t->ne[0], 33);
             EXPECT_EQ(t->ne[1], 2);
             // 33 x 2 makes 66 values, two more than the file had, and 65 is the index of the last
             // one; the edit has to lengthen the data along with the shape.
             EXPECT_EQ(static_cast<const float*>(t->data)[65], 0.25f);
         }},
        {"tensor t.weight one more dimension",
         [](gguf_context*, ggml_context* d) { EXPECT_EQ(ggml_get_tensor(d, "t.weight")->ne[2], 2); }},
        {"tensor t.weight dropped",
         [](gguf_context* g, ggml_context*) { EXPECT_LT(gguf_find_tensor(g, "t.weight"), 0); }},
    };
    const std::vector<ValueEdit> edits = image->edits();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edit);
        // Points into edits, which therefore must not change while the case runs; null after the
        // loop means that no edit carries this text.
        const ValueEdit* edit = nullptr;
        for (const ValueEdit& e : edits) {
            if (e.describe() == c.edit) edit = &e;
        }
        ASSERT_NE(edit, nullptr);
        ggml_context* data = nullptr;
        gguf_context* g = open_bytes(image->apply(*edit), &data);
        ASSERT_NE(g, nullptr);
        // A failed ASSERT_ inside a check returns from its lambda alone, so the key check and the
        // two frees below still run.
        c.check(g, data);
        // The architecture key is never touched by another key's edit.
        EXPECT_STREQ(gguf_get_val_str(g, gguf_find_key(g, "general.architecture")), "sensevoice");
        gguf_free(g);
        ggml_free(data);
    }
}

// --- the walk, per family ---

TEST(ValueWalkTransducers, Parakeet) { walk("parakeet"); }
TEST(ValueWalkTransducers, SenseVoice) { walk("sensevoice"); }
TEST(ValueWalkTransducers, Gigaam) { walk("gigaam"); }
TEST(ValueWalkTransducers, MedAsr) { walk("medasr"); }

TEST(ValueWalkEncoderDecoders, Whisper) { walk("whisper"); }
TEST(ValueWalkEncoderDecoders, WhisperLegacyFile) {
    const test_support::BinWalk bin = test_support::whisper_bin_walk();
    // The legacy file does not use walk(): its target and edit list come ready made, and the empty
    // third argument means that no failure is accepted as known.
    const test_support::WalkReport report = test_support::walk_edits(bin.target, bin.edits, {});
    EXPECT_TRUE(report.unexpected.empty()) << report.unexpected.size() << " of " << report.edits << " edits failed:\n"
                                           << test_support::describe_failures(report.unexpected);
    std::printf("whisper legacy file: %zu edits walked\n", report.edits);
}
TEST(ValueWalkEncoderDecoders, Canary) { walk("canary"); }
TEST(ValueWalkEncoderDecoders, Cohere) { walk("cohere"); }
TEST(ValueWalkEncoderDecoders, Moonshine) { walk("moonshine"); }
TEST(ValueWalkEncoderDecoders, MoonshineStreaming) { walk("moonshine_streaming"); }

TEST(ValueWalkAudioLlm, Qwen3Asr) { walk("qwen3_asr"); }
TEST(ValueWalkAudioLlm, Voxtral) { walk("voxtral"); }
TEST(ValueWalkAudioLlm, VoxtralRealtime) { walk("voxtral_realtime"); }
TEST(ValueWalkAudioLlm, CanaryQwen) { walk("canary_qwen"); }
TEST(ValueWalkAudioLlm, FunAsrNano) { walk("funasr_nano"); }
TEST(ValueWalkAudioLlm, Granite) { walk("granite"); }
TEST(ValueWalkAudioLlm, GraniteNar) { walk("granite_nar"); }

}  // namespace
