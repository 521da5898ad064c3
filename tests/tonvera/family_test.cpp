/*
 * Checks the raw parameter records that the C++ options turn into before they reach the engine:
 * run parameters, the whisper extension and the stream extensions. Options left unset must keep
 * engine defaults, and set ones must land in the right field. The pointers inside a record belong
 * to the owner that build_run_params or build_stream_params returns, so the tests keep that owner
 * alive while they read.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "raw_params.h"

namespace {

using namespace tonvera;

// Reads four characters, so the argument needs at least that many.
uint32_t tag(const char* four) { return TRANSCRIBE_TAG(four[0], four[1], four[2], four[3]); }

TEST(BackendRequest, EngineValues) {
    struct Case {
        types::Backend backend;
        int32_t engine;
    };
    // The two enums are numbered differently, so a plain cast would not do: CpuAccel is 4 and
    // Metal 2.
    const Case cases[] = {{types::Backend::Auto, 0},     {types::Backend::Cpu, 1},    {types::Backend::CpuAccel, 4},
                          {types::Backend::Metal, 2},    {types::Backend::Vulkan, 3}, {types::Backend::Cuda, 5}};
    for (const Case& c : cases) EXPECT_EQ(model::engine_backend(c.backend), c.engine);
}

TEST(RunParams, DefaultsAndCopiedFields) {
    auto raw = session::build_run_params({});
    ASSERT_TRUE(raw.ok());
    const transcribe_run_params* p = raw->get();
    // The size pins the binary layout; a field added to the engine's struct shows up here first.
    EXPECT_EQ(p->struct_size, 64u);
    EXPECT_EQ(p->timestamps, 1);
    EXPECT_EQ(p->draft_tokens, -1);
    // Unset texts arrive as null, not as empty strings.
    EXPECT_EQ(p->language, nullptr);
    EXPECT_EQ(p->target_language, nullptr);
    EXPECT_EQ(p->ext, nullptr);

    session::RunOptions options;
    options.language = "zh";
    options.target_language = "en";
    options.task = 1;
    options.itn = types::Itn::On;
    auto set = session::build_run_params(options);
    ASSERT_TRUE(set.ok());
    const transcribe_run_params* q = set->get();
    EXPECT_STREQ(q->language, "zh");
    EXPECT_STREQ(q->target_language, "en");
    EXPECT_EQ(q->task, 1);
    EXPECT_EQ(q->itn, 2);
}

TEST(RunParams, NulInTheInitialPromptIsRefused) {
    session::RunOptions options;
    family::Whisper whisper;
    // The explicit length 4 keeps the NUL in the string; from the literal alone it would end at
    // "abc". The NUL is at index 3, which the error reports.
    whisper.initial_prompt = std::string("abc\0", 4);
    options.extension = whisper;
    auto raw = session::build_run_params(options);
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.error().kind(), error::Kind::InteriorNul);
    EXPECT_EQ(raw.error().nul_position(), 3u);
}

TEST(WhisperExtension, AbsentFieldsKeepTheEngineDefaults) {
    auto raw = family::materialize(family::RunExtension{family::Whisper{}});
    ASSERT_TRUE(raw.ok());
    const auto* r = static_cast<const transcribe_whisper_run_ext*>(raw->get());
    transcribe_whisper_run_ext defaults;
    transcribe_whisper_run_ext_init(&defaults);
    // Comparing whole records, not single fields, also catches a field that the test does not know
    // by name.
    EXPECT_EQ(std::memcmp(r, &defaults, sizeof(defaults)), 0);
    EXPECT_EQ(r->tag, tag("WHRN"));
}

TEST(WhisperExtension, PresentFieldsOverwrite) {
    family::Whisper whisper;
    whisper.initial_prompt = "names: Ada";
    whisper.condition_on_prev_tokens = true;
    whisper.temperature = 0.3f;
    whisper.temperature_increment = 0.1f;
    whisper.compression_ratio_threshold = 2.0f;
    whisper.logprob_threshold = -2.0f;
    whisper.no_speech_threshold = 0.5f;
    whisper.max_prompt_tokens = 100;
    whisper.seed = 42;
    whisper.max_initial_timestamp = 0.5f;
    session::RunOptions options;
    options.extension = whisper;
    auto params = session::build_run_params(options);
    ASSERT_TRUE(params.ok());
    // Moving the owner keeps the texts it points to.
    session::RunParamsRaw moved = std::move(params).value();
    // Ten characters usually fit inside the string object itself, where a plain move would change
    // their address. Reading through the moved owner shows that the pointers still lead to the
    // text.
    const auto* r = static_cast<const transcribe_whisper_run_ext*>(moved.get()->ext);
    EXPECT_STREQ(r->initial_prompt, "names: Ada");
    // The options set no prompt tokens, so these three fields keep their defaults even though the
    // other fields are overwritten.
    EXPECT_EQ(r->prompt_tokens, nullptr);
    EXPECT_EQ(r->n_prompt_tokens, 0u);
    EXPECT_EQ(r->prompt_condition, 0);
    EXPECT_EQ(r->condition_on_prev_tokens, 1);
    EXPECT_FLOAT_EQ(r->temperature, 0.3f);
    EXPECT_FLOAT_EQ(r->temperature_increment, 0.1f);
    EXPECT_FLOAT_EQ(r->compression_ratio_threshold, 2.0f);
    EXPECT_FLOAT_EQ(r->logprob_threshold, -2.0f);
    EXPECT_FLOAT_EQ(r->no_speech_threshold, 0.5f);
    EXPECT_EQ(r->max_prompt_tokens, 100);
    EXPECT_EQ(r->seed, 42u);
    EXPECT_FLOAT_EQ(r->max_initial_timestamp, 0.5f);
}

// The header and option fields of a stream extension record, as the engine reads them.
struct StreamRecord {
    uint64_t struct_size;
    uint32_t tag;
    int32_t options[4];
};

// Works for each extension because the records begin alike: size at byte 0, tag at 8, options from
// 16.
StreamRecord read_record(const family::StreamExtension& extension) {
    session::StreamOptions options;
    options.extension = extension;
    // The owner must live until the copies below are done, as ext points into it.
    session::StreamParamsRaw raw = session::build_stream_params(options);
    const auto* bytes = static_cast<const uint8_t*>(raw.get()->ext);
    StreamRecord out{};
    std::memcpy(&out.struct_size, bytes, 8);
    std::memcpy(&out.tag, bytes + 8, 4);
    // Copied by parts because options sit at byte 16 in the engine's record but at 12 in
    // StreamRecord. A size of 24 gives 8 bytes, or two values; 32 gives 16 bytes, which just fills
    // the four slots.
    std::memcpy(out.options, bytes + 16, out.struct_size - 16);
    return out;
}

TEST(StreamExtension, RecordsWithDefaultsAndOverrides) {
    struct Case {
        family::StreamExtension extension;
        uint64_t size;
        const char* tag;
        int32_t options[4];
    };
    family::ParakeetBuffered buffered;
    buffered.chunk_ms = 1000;
    family::VoxtralRealtime voxtral;
    voxtral.interval_ms = 240;
    // -1 stands for an option left unset. Setting one option must leave its neighbours alone:
    // chunk_ms = 1000 changes only the second slot of the buffered record.
    const Case cases[] = {
        {family::Parakeet{}, 24, "PKST", {-1, 0}},
        {family::Parakeet{2}, 24, "PKST", {2, 0}},
        {family::ParakeetBuffered{}, 32, "PKBS", {-1, -1, -1, 0}},
        {buffered, 32, "PKBS", {-1, 1000, -1, 0}},
        {family::MoonshineStreaming{}, 24, "MSST", {-1, 0}},
        {family::MoonshineStreaming{300}, 24, "MSST", {300, 0}},
        {family::VoxtralRealtime{}, 24, "VRST", {-1, -1}},
        {voxtral, 24, "VRST", {-1, 240}},
    };
    for (const Case& c : cases) {
        const StreamRecord r = read_record(c.extension);
        EXPECT_EQ(r.struct_size, c.size) << c.tag;
        EXPECT_EQ(r.tag, tag(c.tag));
        // Compares just the slots the record has: (24 - 16) / 4 = 2, or 4 for size 32.
        for (size_t i = 0; i < (c.size - 16) / 4; ++i) EXPECT_EQ(r.options[i], c.options[i]) << c.tag << i;
    }
}

TEST(StreamParams, PolicyAndWindowCopied) {
    session::StreamOptions options;
    options.text_policy = 1;
    options.agree_window = 5;
    session::StreamParamsRaw raw = session::build_stream_params(options);
    const transcribe_stream_params* p = raw.get();
    EXPECT_EQ(p->struct_size, 24u);
    EXPECT_EQ(p->text_policy, 1);
    EXPECT_EQ(p->agree_window, 5);
    // Without an extension the pointer stays null, so the engine sees no record at all.
    EXPECT_EQ(p->ext, nullptr);
}

}  // namespace
