/*
 * Checks how GGUF files are opened and how their keys are read, by writing small files or
 * in-memory key sets and comparing the status, the output value and the exact log text. The first
 * tests cover the loader's header keys, the Readers fixture covers the typed key readers on one
 * shared file, and two tests cover the capability and language keys. The last fixture sends
 * damaged files through the public load function. Statuses are written as numbers: 0 is success, 1
 * a null argument, 3 a file that is absent and 4 a file whose content is refused. Log captures are
 * cleared or created before the call under test, since a leftover line could satisfy a later
 * check.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/limits.h"
#include "core/loader.h"
#include "core/model.h"
#include "gguf.h"
#include "support/fake_family.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace {

using test_support::GgufWriter;
using test_support::LogCapture;
using namespace transcribe;

// Uses EXPECT because the fatal ASSERT macros can't be used in a function that returns a value.
// After a failed write the path is still returned, and the test goes on to fail when it opens the
// file.
std::string write(GgufWriter& w, const std::string& name) {
    const std::string path = test_support::temp_path(name);
    EXPECT_TRUE(w.write(path));
    return path;
}

// The architecture key is required and must be a string. The variant may be absent, which reads as
// an empty string, but a variant of the wrong type is an error.
TEST(LoaderOpen, HeaderKeys) {
    struct Case {
        const char* name;
        std::function<void(GgufWriter&)> keys;
        transcribe_status expected;
        const char* variant;
        const char* message;
    };
    const Case cases[] = {
        {"no_arch", [](GgufWriter& w) { w.set_string("stt.variant", "x"); }, 4, "",
         "loader: required KV \"general.architecture\" missing or wrong type"},
        {"arch_not_string", [](GgufWriter& w) { w.set_u32("general.architecture", 1); }, 4, "",
         "loader: required KV \"general.architecture\" missing or wrong type"},
        {"variant_u32",
         [](GgufWriter& w) {
             w.set_string("general.architecture", "sensevoice");
             w.set_u32("stt.variant", 2);
         },
         4, "", "loader: optional KV \"stt.variant\" has wrong type"},
        {"no_variant", [](GgufWriter& w) { w.set_string("general.architecture", "sensevoice"); }, 0, "", ""},
        {"variant",
         [](GgufWriter& w) {
             w.set_string("general.architecture", "sensevoice");
             w.set_string("stt.variant", "small");
         },
         0, "small", ""},
    };
    for (const Case& c : cases) {
        GgufWriter w;
        c.keys(w);
        // A new loader for each row, so no architecture or variant is carried over from the row
        // before.
        Loader loader;
        LogCapture log;
        EXPECT_EQ(loader.open(write(w, std::string(c.name) + ".gguf").c_str()), c.expected) << c.name;
        // An empty message means that the log isn't checked for this row.
        if (*c.message != '\0') {
            EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.name;
        }
        if (c.expected == 0) {
            EXPECT_EQ(loader.architecture, "sensevoice");
            EXPECT_EQ(loader.variant, c.variant);
            EXPECT_NE(loader.gguf, nullptr);
        }
    }
    Loader loader;
    // A null path and an absent file give different statuses, and both differ from the 4 used for
    // bad content.
    EXPECT_EQ(loader.open(nullptr), 1);
    EXPECT_EQ(loader.open(test_support::temp_path("absent.gguf").c_str()), 3);
}

// The map must hold scalar string keys and nothing else: the integer and the array of strings are
// written to the file to show that they stay out.
TEST(LoaderOpen, CollectsEveryStringKey) {
    GgufWriter w;
    w.set_string("general.architecture", "parakeet");
    w.set_string("tokenizer.ggml.model", "bpe");
    w.set_u32("stt.parakeet.n_layers", 4);
    w.set_strings("general.languages", {"en"});
    Loader loader;
    ASSERT_EQ(loader.open(write(w, "strings.gguf").c_str()), 0);
    const std::map<std::string, std::string> expected = {
        {"general.architecture", "parakeet"},
        {"tokenizer.ggml.model", "bpe"},
    };
    // Compares the whole map, so an extra entry fails as well as a missing one.
    EXPECT_EQ(loader.strings, expected);
}

class Readers : public ::testing::Test {
protected:
    // Writes one key of each type the readers handle, so a test can get a wrong-type result by
    // asking one reader for another's key. The value of "u" is the largest 32-bit unsigned number,
    // which doesn't fit a signed int and so shows how each reader treats the top of the range.
    void SetUp() override {
        w.set_string("s", "text");
        w.set_u32("u", 4294967295u);
        w.set_i32("i", -7);
        w.set_f32("f", 0.25f);
        w.set_bool("b", true);
        w.set_strings("sa", {"a", "b"});
        w.set_strings("sa_empty", {});
        w.set_i32s("ia", {1, -2, 3});
        w.set_f32s("fa", {1.0f});
        ASSERT_EQ(loader.open(write(w, "readers.gguf").c_str()), 4);  // no architecture: still readable
        // The first field asks for no tensor allocation and the second for no tensor context, so
        // the keys alone are read.
        gguf_init_params params = {true, nullptr};
        ctx = gguf_init_from_file(test_support::temp_path("readers.gguf").c_str(), params);
        ASSERT_NE(ctx, nullptr);
        // Opening the file has just logged the missing architecture. Without this, the tests that
        // expect an empty log would fail.
        log.clear();
    }
    void TearDown() override { gguf_free(ctx); }
    GgufWriter w;
    Loader loader;
    // Null from the start because TearDown runs even when a fatal check in SetUp stops it before
    // the file is opened.
    gguf_context* ctx = nullptr;
    LogCapture log;
};

// The plain readers return one of three results and log nothing themselves. The outputs hold old
// values beforehand to show which results overwrite them.
TEST_F(Readers, PlainReaders) {
    std::string s = "keep";
    EXPECT_EQ(read_string_kv(ctx, "s", s), KV_OK);
    EXPECT_EQ(s, "text");
    s = "keep";
    EXPECT_EQ(read_string_kv(ctx, "u", s), KV_WRONG_TYPE);
    EXPECT_EQ(read_string_kv(ctx, "missing", s), KV_ABSENT);
    // Neither the wrong type nor the missing key has touched the output, so a caller can put a
    // default there before reading.
    EXPECT_EQ(s, "keep");

    uint32_t u = 0;
    EXPECT_EQ(read_uint32_kv(ctx, "u", u), KV_OK);
    EXPECT_EQ(u, 4294967295u);
    // A signed integer isn't accepted as an unsigned one, even though both are 32 bits wide.
    EXPECT_EQ(read_uint32_kv(ctx, "i", u), KV_WRONG_TYPE);

    float f = 0;
    EXPECT_EQ(read_float32_kv(ctx, "f", f), KV_OK);
    EXPECT_EQ(f, 0.25f);
    EXPECT_EQ(read_float32_kv(ctx, "u", f), KV_WRONG_TYPE);

    int32_t id = 0;
    EXPECT_EQ(read_token_id_kv(ctx, "u", id), KV_OK);
    // Token ids may be stored signed or unsigned. The unsigned 4294967295 comes back as -1, the
    // same bits read as a signed number.
    EXPECT_EQ(id, -1);
    EXPECT_EQ(read_token_id_kv(ctx, "i", id), KV_OK);
    EXPECT_EQ(id, -7);
    EXPECT_EQ(read_token_id_kv(ctx, "f", id), KV_WRONG_TYPE);
    EXPECT_EQ(read_token_id_kv(ctx, "missing", id), KV_ABSENT);

    std::vector<std::string> list = {"old"};
    EXPECT_EQ(read_string_array_kv(ctx, "ia", list), KV_WRONG_TYPE);
    EXPECT_EQ(read_string_array_kv(ctx, "s", list), KV_WRONG_TYPE);
    // An array of another element type and a scalar of the right type are both refused, and the
    // old list survives both.
    EXPECT_EQ(list, std::vector<std::string>{"old"});
    EXPECT_EQ(read_string_array_kv(ctx, "sa", list), KV_OK);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
    // An empty array counts as present: it returns OK and replaces the list, unlike a missing key.
    EXPECT_EQ(read_string_array_kv(ctx, "sa_empty", list), KV_OK);
    EXPECT_TRUE(list.empty());

    std::vector<int32_t> ints = {9};
    EXPECT_EQ(read_int32_array_kv(ctx, "fa", ints), KV_WRONG_TYPE);
    EXPECT_EQ(read_int32_array_kv(ctx, "ia", ints), KV_OK);
    EXPECT_EQ(ints, (std::vector<int32_t>{1, -2, 3}));
    EXPECT_EQ(read_int32_array_kv(ctx, "missing", ints), KV_ABSENT);
}

// The required readers turn absence and wrong type into status 4 and log one shared message that
// starts with the caller's family name.
TEST_F(Readers, RequiredReaders) {
    int32_t i = 0;
    float f = 0;
    std::string s;
    EXPECT_EQ(read_required_u32_kv(ctx, "u", "fam", i), 0);
    // The unsigned maximum passes and becomes -1, with no error. A caller that needs a range check
    // has to use the bounded reader.
    EXPECT_EQ(i, -1);
    EXPECT_EQ(read_required_f32_kv(ctx, "f", "fam", f), 0);
    EXPECT_EQ(read_required_string_kv(ctx, "s", "fam", s), 0);
    // Successful reads must not log.
    EXPECT_TRUE(log.empty());

    struct Case {
        // Holds the call instead of its result, so the loop can clear the log before the read
        // takes place.
        std::function<transcribe_status()> read;
        const char* message;
    };
    const Case cases[] = {
        {[&] { return read_required_u32_kv(ctx, "i", "fam", i); }, "fam: required KV \"i\" missing or wrong type"},
        {[&] { return read_required_u32_kv(ctx, "nope", "fam", i); },
         "fam: required KV \"nope\" missing or wrong type"},
        {[&] { return read_required_f32_kv(ctx, "u", "fam", f); }, "fam: required KV \"u\" missing or wrong type"},
        {[&] { return read_required_string_kv(ctx, "sa", "x", s); }, "x: required KV \"sa\" missing or wrong type"},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(c.read(), 4) << c.message;
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
    }
}

// The bounded reader adds an upper limit to the required one and never lets through a value above
// the signed 32-bit maximum.
TEST_F(Readers, BoundedReader) {
    struct Case {
        const char* key;
        uint32_t max;
        transcribe_status expected;
        int32_t value;
        const char* message;
    };
    // In the first row the caller's limit is 4294967295, which the value would meet, but the limit
    // is lowered to 2147483647 and the message reports the lowered number.
    const Case cases[] = {
        {"u", 4294967295u, 4, 0, "fam: KV \"u\" = 4294967295 exceeds the limit 2147483647"},  // never above INT32_MAX
        {"u", 2147483647u, 4, 0, "fam: KV \"u\" = 4294967295 exceeds the limit 2147483647"},
        {"i", 10, 4, 0, "fam: required KV \"i\" missing or wrong type"},
        {"nope", 10, 4, 0, "fam: required KV \"nope\" missing or wrong type"},
    };
    for (const Case& c : cases) {
        log.clear();
        // 5 is a marker: a refused read must leave it in place.
        int32_t out = 5;
        EXPECT_EQ(read_bounded_u32_kv(ctx, c.key, "fam", c.max, out), c.expected) << c.message;
        EXPECT_EQ(out, 5) << c.message;
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
    }
    // The reader works on the writer's own context here, without a file in between.
    GgufWriter small;
    small.set_u32("n", 64);
    int32_t out = 0;
    // The limit is inclusive: 64 passes with a limit of 64 and is refused with 63.
    EXPECT_EQ(read_bounded_u32_kv(small.gguf(), "n", "fam", 64, out), 0);
    EXPECT_EQ(out, 64);
    log.clear();
    EXPECT_EQ(read_bounded_u32_kv(small.gguf(), "n", "fam", 63, out), 4);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam: KV \"n\" = 64 exceeds the limit 63"));
}

// The length check looks at arrays alone. A scalar or a missing key passes even with a limit of 0,
// since type and presence are left to the readers.
TEST_F(Readers, ArrayLength) {
    struct Case {
        const char* key;
        size_t max;
        transcribe_status expected;
    };
    // "sa" holds 2 entries, so it passes at 2 and fails at 1; "ia" holds 3 and fails at 2. An
    // empty array passes a limit of 0.
    const Case cases[] = {{"sa", 2, 0}, {"sa", 1, 4}, {"ia", 2, 4}, {"sa_empty", 0, 0}, {"s", 0, 0}, {"nope", 0, 0}};
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(check_array_length_kv(ctx, c.key, "fam", c.max), c.expected) << c.key << " " << c.max;
        // Ties the log to the status: a pass is silent and a refusal leaves a message.
        EXPECT_EQ(log.empty(), c.expected == 0) << c.key;
    }
    EXPECT_EQ(check_array_length_kv(ctx, "ia", "fam", 2), 4);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam: KV \"ia\" holds 3 entries, above the limit 2"));
}

// An optional key may be absent, in which case the fallback is written to the output, but a key
// that is present with the wrong type is still an error.
TEST_F(Readers, OptionalReaders) {
    bool b = false;
    EXPECT_EQ(read_optional_bool_kv(ctx, "b", "fam", false, b), 0);
    EXPECT_TRUE(b);
    // b is true from the read before, so the false afterwards shows that the fallback is really
    // stored and the variable isn't just left alone.
    EXPECT_EQ(read_optional_bool_kv(ctx, "nope", "fam", false, b), 0);
    EXPECT_FALSE(b);
    std::string s;
    EXPECT_EQ(read_optional_string_kv(ctx, "nope", "fam", "dflt", s), 0);
    EXPECT_EQ(s, "dflt");
    int32_t i = 0;
    EXPECT_EQ(read_optional_int32_kv(ctx, "nope", "fam", 11, i), 0);
    EXPECT_EQ(i, 11);
    // The same fallback of 11 is passed, but the value in the file takes precedence.
    EXPECT_EQ(read_optional_int32_kv(ctx, "i", "fam", 11, i), 0);
    EXPECT_EQ(i, -7);
    EXPECT_TRUE(log.empty());

    struct Case {
        std::function<transcribe_status()> read;
        const char* message;
    };
    // As with the plain readers, signed and unsigned are kept apart: the unsigned "u" isn't
    // accepted as an optional signed integer.
    const Case cases[] = {
        {[&] { return read_optional_int32_kv(ctx, "u", "fam", 0, i); }, "fam: optional KV \"u\" has wrong type"},
        {[&] { return read_optional_bool_kv(ctx, "i", "fam", false, b); }, "fam: optional KV \"i\" has wrong type"},
        {[&] { return read_optional_string_kv(ctx, "b", "fam", "", s); }, "fam: optional KV \"b\" has wrong type"},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(c.read(), 4) << c.message;
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
    }
}

// Capability keys overwrite the flags that a family has already set, and a flag without a key
// keeps its value. The first key of a wrong type ends the reading.
TEST(CapabilityKeys, OverridesInOrderAndStopsAtWrongType) {
    {
        GgufWriter w;
        w.set_bool("stt.capability.lang_detect", true);
        w.set_bool("stt.capability.streaming", false);
        gguf_context* ctx = w.gguf();
        transcribe_capabilities caps;
        // Set to true first, so the false checked below can only come from the file.
        caps.streaming = true;
        EXPECT_EQ(read_capability_kv(ctx, caps), 0);
        EXPECT_FALSE(caps.translate);
        EXPECT_TRUE(caps.lang_detect);
        EXPECT_FALSE(caps.streaming);
    }
    {
        GgufWriter w;
        // Translate is read before the other two, so its wrong type must stop the reader while
        // lang_detect and streaming, both true in the file, are still unread.
        w.set_string("stt.capability.translate", "yes");
        w.set_bool("stt.capability.lang_detect", true);
        w.set_bool("stt.capability.streaming", true);
        transcribe_capabilities caps;
        LogCapture log;
        EXPECT_EQ(read_capability_kv(w.gguf(), caps), 4);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "loader: optional KV \"stt.capability.translate\" has wrong type"));
        EXPECT_FALSE(caps.lang_detect);
        EXPECT_FALSE(caps.streaming);
    }
    // A null context is reported as an invalid argument instead of being read.
    transcribe_capabilities caps;
    EXPECT_EQ(read_capability_kv(nullptr, caps), 1);
}

// Three optional lists are read in a fixed order: languages, translation targets, then pairs.
TEST(LanguageKeys, ListsAndWrongTypes) {
    {
        GgufWriter w;
        w.set_strings("general.languages", {});
        w.set_strings("stt.translation.target_languages", {"de"});
        w.set_strings("stt.translation.pairs", {"en>de"});
        transcribe_model model;
        // An old list is set beforehand to show that an empty list in the file clears it, where a
        // missing key would not be the same test.
        model.set_languages({"old"});
        EXPECT_EQ(read_languages_kv(w.gguf(), model), 0);
        EXPECT_TRUE(model.languages.empty());
        // The C view of the list follows the vector: a null pointer and a count of 0 when it is
        // empty.
        EXPECT_EQ(model.caps.languages, nullptr);
        EXPECT_EQ(model.caps.n_languages, 0);
        EXPECT_EQ(model.translate_targets, std::vector<std::string>{"de"});
        EXPECT_EQ(model.translation_pairs, std::vector<std::string>{"en>de"});
    }
    {
        GgufWriter w;
        w.set_strings("general.languages", {"en"});
        w.set_i32s("stt.translation.target_languages", {1});
        w.set_strings("stt.translation.pairs", {"en>de"});
        transcribe_model model;
        LogCapture log;
        EXPECT_EQ(read_languages_kv(w.gguf(), model), 4);
        EXPECT_TRUE(
            log.has(TRANSCRIBE_LOG_ERROR, "loader: optional KV \"stt.translation.target_languages\" has wrong type"));
        // There is no rollback. The languages read before the bad key stay in the model, while the
        // pairs after it are never reached, so a caller has to discard the model on failure.
        EXPECT_EQ(model.languages, std::vector<std::string>{"en"});
        EXPECT_TRUE(model.translation_pairs.empty());
    }
    {
        // A list longer than any real model's is refused before it is copied.
        GgufWriter w;
        // One entry over the limit: 65536 + 1 = 65537, the count in the expected message.
        w.set_strings("stt.translation.pairs", std::vector<std::string>(limits::max_list_entries + 1, "en>de"));
        transcribe_model model;
        LogCapture log;
        EXPECT_EQ(read_languages_kv(w.gguf(), model), 4);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                            "loader: KV \"stt.translation.pairs\" holds 65537 entries, above the limit 65536"));
        EXPECT_TRUE(model.translation_pairs.empty());
    }
    transcribe_model model;
    EXPECT_EQ(read_languages_kv(nullptr, model), 1);
}

// Truncated and corrupted files must give a status, never a crash.
class CorruptFiles : public ::testing::Test {
protected:
    test_support::FakeFamily family;
    LogCapture log;  // keeps ggml's complaints off the console

    // Builds a small file that loads, as the base for the damage done below. Its one tensor has 8
    // x 4 floats, 128 bytes, the size quoted in a later message. The file stays on disk as
    // valid.gguf, and the truncation test opens it again from there.
    std::vector<uint8_t> valid_file() {
        GgufWriter w;
        w.set_string("general.architecture", "test_fake");
        w.set_string("stt.variant", "v");
        w.set_strings("general.languages", {"en", "zh"});
        w.set_i32("stt.test.timestamps", 2);
        w.add_tensor_random("enc.weight", GGML_TYPE_F32, {8, 4}, 1);
        const std::string path = write(w, "valid.gguf");
        return test_support::read_bytes(path);
    }

    // Writes the bytes to a file and loads it through the public function. Besides returning the
    // status it checks on every call that a model is handed out exactly when the load succeeds, so
    // callers that ignore the result still test that rule.
    transcribe_status load_bytes(const std::vector<uint8_t>& bytes) {
        const std::string path = test_support::temp_path("corrupt.gguf");
        test_support::write_bytes(path, bytes);
        transcribe_model* model = nullptr;
        const transcribe_status status = transcribe_model_load_file(path.c_str(), nullptr, &model);
        if (status == 0) {
            EXPECT_NE(model, nullptr);
        } else {
            EXPECT_EQ(model, nullptr);
        }
        // Also called after a failed load, with a null pointer.
        transcribe_model_free(model);
        return status;
    }
};

// Tries each possible length short of a whole header, from the empty file upwards, and none may
// load.
TEST_F(CorruptFiles, EveryTruncationOfTheHeaderFails) {
    const std::vector<uint8_t> bytes = valid_file();
    // The undamaged file must load first; otherwise the failures below would say nothing about the
    // cuts.
    ASSERT_EQ(load_bytes(bytes), 0);
    // Tensor data is read later, by the family; the header ends at the data offset.
    gguf_init_params params = {true, nullptr};
    gguf_context* ctx = gguf_init_from_file(test_support::temp_path("valid.gguf").c_str(), params);
    ASSERT_NE(ctx, nullptr);
    // Where tensor data begins, and so where the header with its padding ends.
    const size_t header_end = gguf_get_data_offset(ctx);
    gguf_free(ctx);
    // Makes sure that there is data after the header, so that each cut below stays inside the
    // bytes.
    ASSERT_LT(header_end, bytes.size());
    for (size_t cut = 0; cut < header_end; ++cut) {
        const std::vector<uint8_t> head(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        EXPECT_NE(load_bytes(head), 0) << "cut at " << cut;
    }
}

TEST_F(CorruptFiles, TensorDataPastTheEndFails) {
    // The header is whole, so the GGUF reader accepts it; the tensor's bytes
    // are not all there, and its shape would size a buffer the file cannot fill.
    const std::vector<uint8_t> bytes = valid_file();
    // Drops the last float: the tensor claims 128 bytes and 124 are left.
    const std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 4);
    EXPECT_EQ(load_bytes(cut), 4);
    bool found = false;
    // Compares the start of the line, because the rest of the message isn't fixed by this test.
    // The severity of the line isn't checked either.
    for (const auto& line : log.lines()) {
        found = found || line.second.starts_with("loader: tensor \"enc.weight\" (128 bytes at data offset 0) runs "
                                                 "past the end of the file");
    }
    EXPECT_TRUE(found);
}

// Overwrites header fields with impossible values, which must fail, then damages single bytes,
// where the result is open.
TEST_F(CorruptFiles, AbsurdCountsAndTypesFail) {
    const std::vector<uint8_t> bytes = valid_file();
    // Header: magic(4) version(4) n_tensors(8) n_kv(8); then the first key's length (8).
    struct Patch {
        const char* what;
        size_t offset;
        uint64_t value;
        // Number of bytes to overwrite, 4 or 8 to match the field at that offset.
        size_t width;
    };
    const Patch patches[] = {
        {"version 0", 4, 0, 4},
        {"version 99", 4, 99, 4},
        {"huge tensor count", 8, 0x7fffffffffffffffull, 8},
        {"huge kv count", 16, 0x7fffffffffffffffull, 8},
        {"more kv than present", 16, 50, 8},
        {"huge key length", 24, 0xffffffffffffull, 8},
    };
    for (const Patch& p : patches) {
        std::vector<uint8_t> bad = bytes;
        // Writes the value with its lowest byte first, as GGUF stores it: version 99 becomes the
        // bytes 99, 0, 0, 0 at offsets 4 to 7.
        for (size_t i = 0; i < p.width; ++i) bad[p.offset + i] = static_cast<uint8_t>(p.value >> (8 * i));
        EXPECT_NE(load_bytes(bad), 0) << p.what;
    }
    // Flip each byte of the metadata in turn; anything may happen but a crash.
    const size_t meta_end = std::min<size_t>(bytes.size(), 400);
    // Starts behind the fixed header fields, whose values the patches above cover.
    for (size_t i = 24; i < meta_end; ++i) {
        std::vector<uint8_t> bad = bytes;
        bad[i] ^= 0xff;
        // The status is ignored because a flipped byte may leave a file that still loads, for
        // example inside a text value. The check on the model pointer in load_bytes still applies.
        load_bytes(bad);
    }
}

// The same kind of mistake at three depths of the load: the architecture, the keys common to all
// families, and a key read by the family itself. The prefix of the message, "loader" or "fake",
// tells which stage refused the file.
TEST_F(CorruptFiles, WrongTypesForRequiredKeys) {
    struct Case {
        const char* name;
        std::function<void(GgufWriter&)> keys;
        transcribe_status expected;
        const char* message;
    };
    const Case cases[] = {
        {"arch_int", [](GgufWriter& w) { w.set_i32("general.architecture", 3); }, 4,
         "loader: required KV \"general.architecture\" missing or wrong type"},
        {"arch_array", [](GgufWriter& w) { w.set_strings("general.architecture", {"test_fake"}); }, 4,
         "loader: required KV \"general.architecture\" missing or wrong type"},
        {"languages_int",
         [](GgufWriter& w) {
             w.set_string("general.architecture", "test_fake");
             w.set_i32s("general.languages", {1, 2});
         },
         4, "loader: optional KV \"general.languages\" has wrong type"},
        {"capability_string",
         [](GgufWriter& w) {
             w.set_string("general.architecture", "test_fake");
             w.set_string("stt.capability.streaming", "true");
         },
         4, "loader: optional KV \"stt.capability.streaming\" has wrong type"},
        {"family_key_u32",
         [](GgufWriter& w) {
             w.set_string("general.architecture", "test_fake");
             // The valid file stores this key as a signed integer. The value 2 is the same here,
             // so the type alone causes the refusal.
             w.set_u32("stt.test.timestamps", 2);
         },
         4, "fake: optional KV \"stt.test.timestamps\" has wrong type"},
    };
    for (const Case& c : cases) {
        GgufWriter w;
        c.keys(w);
        // The log belongs to the fixture and lasts for the whole test, so it is cleared for each
        // row.
        log.clear();
        transcribe_model* model = nullptr;
        EXPECT_EQ(transcribe_model_load_file(write(w, std::string(c.name) + ".gguf").c_str(), nullptr, &model),
                  c.expected)
            << c.name;
        // Even when the family has begun its part of the load, as in the last row, the caller must
        // get no model.
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.name;
    }
}

}  // namespace
