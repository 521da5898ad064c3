/*
 * Checks how a model file's abilities are worked out from its GGUF header or, when the header
 * cannot be read, from its file name. Head builds small headers by hand and probe_bytes writes
 * them under a chosen name and runs the probe. Keys in the header take precedence over the
 * defaults of a recognised architecture, except for streaming. The remaining tests cover those
 * defaults, the log lines and the display names.
 */
#include "backends/gguf_capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gguf_head.h"
#include "support/gguf_writer.h"
#include "support/spdlog_capture.h"

namespace {

using namespace backends::gguf_capabilities;
using gguf_test::Head;
using Languages = std::vector<std::string>;

// The name is part of the input, as the probe falls back to it when the header is unusable.
GgufCapabilities probe_bytes(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = test_support::temp_path(name);
    test_support::write_bytes(path, bytes);
    return probe_gguf_capabilities(path);
}

// An empty optional means unknown and false means a known no, and the tests tell the two apart.
// The three flags share a type, so swapping them would still compile: the order is streaming,
// translation, language detection.
GgufCapabilities caps(std::optional<std::string> arch, std::optional<Languages> languages, std::optional<bool> streaming,
                      std::optional<bool> translation, std::optional<bool> lang_detect) {
    return {std::move(arch), std::move(languages), streaming, translation, lang_detect};
}

TEST(Probe, RecognisedArchitectureUsesKeysThenFamilyDefaults) {
    // The number given to Head is the count of pairs the header announces. It has to equal the
    // pairs appended, or the header counts as cut short and the file name decides.
    Head h(2);
    h.string_pair("general.architecture", "Parakeet").bool_pair("stt.capability.streaming", true);
    // Streaming comes out false although the key says true. The languages and the other two flags
    // have no key here and take the parakeet defaults.
    EXPECT_EQ(probe_bytes("x.gguf", h.bytes), caps("parakeet", Languages{"en"}, false, false, false));

    Head keyed(4);
    keyed.string_pair("general.architecture", "WHISPER").strings_pair("general.languages", {"ja"});
    keyed.bool_pair("stt.capability.translate", false).bool_pair("stt.capability.lang_detect", false);
    // The keys win over whisper's defaults, which are zh and en with both flags true.
    EXPECT_EQ(probe_bytes("y.gguf", keyed.bytes), caps("whisper", Languages{"ja"}, false, false, false));
}

TEST(Probe, UnrecognisedArchitectureKeepsItsTextAndOnlyItsKeys) {
    Head h(2);
    h.string_pair("general.architecture", "My_Arch").bool_pair("stt.capability.lang_detect", true);
    const GgufCapabilities found = probe_bytes("parakeet.gguf", h.bytes);
    // The text keeps its capitals, and flags without a key stay unknown instead of taking
    // defaults. The file name says parakeet but is not consulted, because the header was readable.
    EXPECT_EQ(found, caps("My_Arch", std::nullopt, false, std::nullopt, true));
    EXPECT_EQ(found.display_name(), "My_Arch");
}

TEST(Probe, NoArchitectureKeyMeansNoGuessFromTheFileName) {
    Head h(1);
    h.string_pair("general.name", "small");
    const GgufCapabilities found = probe_bytes("whisper-small.gguf", h.bytes);
    EXPECT_EQ(found, caps(std::nullopt, std::nullopt, false, std::nullopt, std::nullopt));
    EXPECT_EQ(found.display_name(), "Unknown");

    Head not_text(1);
    // An architecture stored as a number counts as absent, and the whisper in the file name still
    // does not help.
    not_text.key("general.architecture", 4).u32(1);
    EXPECT_EQ(probe_bytes("whisper-base.gguf", not_text.bytes),
              caps(std::nullopt, std::nullopt, false, std::nullopt, std::nullopt));
}

TEST(Probe, FlagValueTypes) {
    // sensevoice's default translation flag is false, so a true comes from the key.
    struct Case {
        std::function<void(Head&)> value;
        bool translation;
    };
    // Each row writes a type tag and then the value. A nonzero u8 or 32-bit value counts as true,
    // even 7. The 16-bit, 64-bit and text values are ignored, which leaves the default of false.
    const Case cases[] = {
        {[](Head& h) { h.u32(0).u8(1); }, true},
        {[](Head& h) { h.u32(5).u32(7); }, true},
        {[](Head& h) { h.u32(2).u16(1); }, false},
        {[](Head& h) { h.u32(10).u64(1); }, false},
        {[](Head& h) { h.u32(8).text("true"); }, false},
    };
    for (const Case& c : cases) {
        Head h(2);
        // text writes the bare key name here. The row's function must follow at once with the type
        // and value, or the header would be malformed.
        h.string_pair("general.architecture", "sensevoice").text("stt.capability.translate");
        c.value(h);
        EXPECT_EQ(probe_bytes("m.gguf", h.bytes).supports_translation, c.translation);
    }
}

TEST(Probe, LanguageLists) {
    Head mixed(2);
    mixed.string_pair("general.architecture", "gigaam");
    // An array holding one number instead of strings. It is ignored as a language list, so
    // gigaam's default ru applies.
    mixed.key("general.languages", 9).u32(4).u64(1).u32(3);
    EXPECT_EQ(probe_bytes("m.gguf", mixed.bytes).languages, Languages{"ru"});

    test_support::CapturedLogger log("");
    Head empty(2);
    empty.string_pair("general.architecture", "canary").strings_pair("general.languages", {});
    const std::string path = test_support::temp_path("empty-langs.gguf");
    test_support::write_bytes(path, empty.bytes);
    // A list that is present but empty is kept as empty and is not replaced by canary's default
    // en.
    EXPECT_EQ(probe_gguf_capabilities(path).languages, Languages{});
    EXPECT_TRUE(log.has(spdlog::level::debug, "[GGUF] 从 header 检测到架构: Canary (语言: 预设(多语言)), " + path));
}

TEST(Probe, HeaderLogLines) {
    test_support::CapturedLogger log("");
    Head h(3);
    h.string_pair("general.architecture", "SenseVoice").string_pair("stt.variant", "small");
    h.key("stt.capability.streaming", 4).u32(1);
    const std::string path = test_support::temp_path("sv.gguf");
    test_support::write_bytes(path, h.bytes);
    // The result is dropped because this test is about the log. The first line shows the raw keys,
    // so the architecture keeps its capitals and streaming reads true, although the probe reports
    // streaming as false.
    probe_gguf_capabilities(path);
    EXPECT_TRUE(log.has(spdlog::level::debug,
                        "[GGUF Header] sv.gguf -> architecture=\"SenseVoice\", name=absent, variant=\"small\", "
                        "languages=absent, streaming=true, translate=absent, lang_detect=absent"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "[GGUF] 从 header 检测到架构: SenseVoice (语言: 预设(5种)), " + path));

    // A header announcing no pairs is still valid, so this takes the header route and logs the
    // languages as unknown. A failed header would log a file name guess instead.
    Head unknown(0);
    const std::string bare = test_support::temp_path("bare.gguf");
    test_support::write_bytes(bare, unknown.bytes);
    probe_gguf_capabilities(bare);
    EXPECT_TRUE(log.has(spdlog::level::debug, "[GGUF] 从 header 检测到架构: Unknown (语言: 未知), " + bare));
}

TEST(Probe, FailedHeadsFallBackToTheFileName) {
    const std::vector<uint8_t> legacy = {'l', 'm', 'g', 'g', 0, 0, 0, 0};
    // Announces one pair and then ends, so parsing fails after a proper start.
    const std::vector<uint8_t> shorter = Head(1).bytes;
    const GgufCapabilities none;
    const GgufCapabilities qwen3 = caps("qwen3_asr", Languages{"zh", "en", "ja", "ko"}, false, false, true);
    // The file name route differs from the header route: parakeet gets streaming and language
    // detection as true here, while a readable header gives false for both.
    const GgufCapabilities parakeet = caps("parakeet", Languages{"en"}, true, false, true);
    const GgufCapabilities voxtral = caps("voxtral", Languages{"en", "zh"}, true, false, true);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        GgufCapabilities expected;
    };
    // Names are matched without regard to case. Most families match anywhere in the name, but
    // ggml- must stand at the start, so my-ggml-tiny.bin is unknown. With two families in one name
    // parakeet wins over nemotron. The last literal is split because the E after \xAA would
    // otherwise be read as another hex digit.
    const Case cases[] = {
        {"ggml-base.bin", legacy, GgufCapabilities::whisper()},
        {"base.bin", legacy, none},
        {"Qwen3-ASR-1.7B-Q8_0.gguf", shorter, qwen3},
        {"my_qwen3_asr.gguf", {}, qwen3},
        {"qwen3-audio-x.gguf", {}, qwen3},
        {"nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf", shorter, GgufCapabilities::nemotron()},
        {"parakeet-nemotron.gguf", {}, parakeet},
        {"Voxtral-Mini.gguf", {}, voxtral},
        {"SenseVoiceSmall.gguf", {}, GgufCapabilities::sensevoice()},
        {"canary-1b.gguf", {}, GgufCapabilities::canary()},
        {"moonshine-tiny.gguf", {}, GgufCapabilities::moonshine()},
        {"gigaam-v2.gguf", {}, GgufCapabilities::gigaam()},
        {"cohere-transcribe.gguf", {}, GgufCapabilities::cohere()},
        {"whisper-large.gguf", {'G', 'G', 'U', 'F', 1, 0, 0, 0}, GgufCapabilities::whisper()},
        {"GGML-tiny.bin", {}, GgufCapabilities::whisper()},
        {"ggml-", {}, GgufCapabilities::whisper()},
        {"my-ggml-tiny.bin", {}, none},
        {"PARA\xE2\x84\xAA" "EET.gguf", {}, parakeet},  // KELVIN SIGN lower-cases to k
    };
    for (const Case& c : cases) EXPECT_EQ(probe_bytes(c.name, c.bytes), c.expected) << c.name;
    EXPECT_EQ(probe_bytes("base.bin", legacy).display_name(), "Unknown");
    // A file that does not exist takes the same route as an unreadable header.
    EXPECT_EQ(probe_gguf_capabilities(test_support::temp_path("canary-missing.gguf")), GgufCapabilities::canary());
}

TEST(Probe, FallbackLogLines) {
    test_support::CapturedLogger log("");
    const std::string empty = test_support::temp_path("Base.bin");
    test_support::write_bytes(empty, {});
    probe_gguf_capabilities(empty);
    // An empty file fails on its length. The four-byte file below fails on its first bytes
    // instead, although it is also shorter than a header, so that check comes first.
    EXPECT_TRUE(log.has(spdlog::level::warn,
                        "[GGUF] 无法解析 header: malformed GGUF: file shorter than its header (\"" + empty + "\")"));
    // The warning shows the lower-cased name that was matched, while the other two lines keep the
    // path as given.
    EXPECT_TRUE(log.has(spdlog::level::warn, "[GGUF] 无法识别的模型文件名: base.bin"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "[GGUF] 从文件名推断架构: Unknown (语言: 预设), " + empty));

    const std::string legacy = test_support::temp_path("ggml-small.bin");
    test_support::write_bytes(legacy, {'l', 'm', 'g', 'g'});
    probe_gguf_capabilities(legacy);
    EXPECT_TRUE(log.has(spdlog::level::warn, "[GGUF] 无法解析 header: not a GGUF file (\"" + legacy + "\")"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "[GGUF] 从文件名推断架构: Whisper (语言: 预设), " + legacy));
}

TEST(Probe, RealWriterFile) {
    test_support::GgufWriter w;
    w.set_string("general.architecture", "qwen3_asr");
    w.set_u32("stt.capability.translate", 1);
    // Adds a tensor so that the probe also meets a file with more in it than header pairs.
    w.add_tensor_random("t", GGML_TYPE_F32, {8}, 1);
    const std::string path = test_support::temp_path("qwen.gguf");
    ASSERT_TRUE(w.write(path));
    // Translation comes from the key, as the family default is false. The languages and language
    // detection are the qwen3_asr defaults.
    EXPECT_EQ(probe_gguf_capabilities(path), caps("qwen3_asr", Languages{"zh", "en", "ja", "ko"}, false, true, true));
}

TEST(Defaults, PerArchitecture) {
    struct Case {
        const char* architecture;
        std::optional<Languages> languages;
        std::optional<bool> streaming, translation, lang_detect;
    };
    const Languages en{"en"};
    // Empty values mean that the family has no default, which is not the same as false. The
    // granite rows are recognised architectures without defaults. Whisper with a capital finds
    // nothing, so a caller has to lower-case the name first, as the probe does for recognised
    // ones.
    const Case cases[] = {
        {"whisper", Languages{"zh", "en"}, false, true, true},
        {"voxtral", Languages{"en", "zh"}, true, false, true},
        {"voxtral_realtime", Languages{"en", "zh"}, true, false, true},
        {"parakeet", en, true, false, false},
        {"nemotron", en, true, false, true},
        {"qwen3_asr", Languages{"zh", "en", "ja", "ko"}, false, false, true},
        {"cohere", en, false, false, false},
        {"cohere_asr", en, false, false, false},
        {"canary", en, true, true, true},
        {"canary_qwen", en, true, true, true},
        {"moonshine", en, false, false, false},
        {"moonshine_streaming", en, false, false, false},
        {"sensevoice", Languages{"zh", "en", "yue", "ja", "ko"}, false, false, true},
        {"gigaam", Languages{"ru"}, true, false, false},
        {"granite", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"granite_speech_nar", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"funasr_nano", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"medasr", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"Whisper", std::nullopt, std::nullopt, std::nullopt, std::nullopt},  // compared exactly
        {"unknown", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_default_languages(c.architecture), c.languages) << c.architecture;
        EXPECT_EQ(get_default_streaming(c.architecture), c.streaming) << c.architecture;
        EXPECT_EQ(get_default_translation(c.architecture), c.translation) << c.architecture;
        EXPECT_EQ(get_default_lang_detect(c.architecture), c.lang_detect) << c.architecture;
    }
}

TEST(Probe, EveryRecognisedArchitectureIsLowerCased) {
    const char* const names[] = {
        "whisper",    "voxtral",     "voxtral_realtime",    "parakeet",   "nemotron",       "qwen3_asr",  "cohere",
        "cohere_asr", "canary",      "canary_qwen",         "moonshine",  "moonshine_streaming", "sensevoice",
        "gigaam",     "granite",     "granite_speech",      "granite_nar", "granite_speech_nar", "funasr_nano", "medasr",
    };
    for (const char* name : names) {
        std::string upper = name;
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        Head h(1);
        h.string_pair("general.architecture", upper);
        const GgufCapabilities found = probe_bytes("m.gguf", h.bytes);
        EXPECT_EQ(found.architecture, name);
        // Without keys the header route must agree with the default functions, including where
        // these return nothing.
        EXPECT_EQ(found.languages, get_default_languages(name)) << name;
        EXPECT_EQ(found.supports_translation, get_default_translation(name)) << name;
        EXPECT_EQ(found.supports_lang_detect, get_default_lang_detect(name)) << name;
        // Streaming is the exception: false even for voxtral, whose default is true.
        EXPECT_EQ(found.supports_streaming, false) << name;
    }
}

TEST(DisplayName, ByArchitecture) {
    struct Case {
        std::optional<std::string> architecture;
        const char* name;
    };
    // Names outside the display table are returned unchanged, so voxtral_realtime does not become
    // Voxtral. A missing architecture gives Unknown.
    const Case cases[] = {
        {std::nullopt, "Unknown"},       {"canary", "Canary"},     {"gigaam", "GigaAM"},
        {"cohere", "Cohere"},            {"whisper", "Whisper"},   {"voxtral", "Voxtral"},
        {"parakeet", "Parakeet"},        {"nemotron", "Nemotron"}, {"qwen3_asr", "Qwen3-ASR"},
        {"moonshine", "Moonshine"},      {"sensevoice", "SenseVoice"}, {"cohere_asr", "cohere_asr"},
        {"voxtral_realtime", "voxtral_realtime"}, {"granite_speech", "granite_speech"}, {"", ""},
    };
    for (const Case& c : cases) {
        GgufCapabilities found;
        found.architecture = c.architecture;
        EXPECT_EQ(found.display_name(), c.name);
    }
}

}  // namespace
