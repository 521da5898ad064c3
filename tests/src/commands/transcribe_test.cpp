/*
 * Tests transcription of audio files, whole and in pieces, along with durations and the final
 * clean-up. Most tests use Harness, whose fake backend plays scripted results and records the
 * parameters and sample counts it receives, so they can check what is sent and how answers are
 * joined. PlantedServices runs the real engine behind a real model manager instead, with a clock
 * that the test moves. Input files are written to temporary paths by wav_file or made as sine
 * tones by the support library.
 */
#include "commands/transcribe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "services/install.h"
#include "support/ffmpeg_fixture.h"
#include "support/gguf_writer.h"
#include "support/poison.h"
#include "support/recording_sink.h"
#include "support/sensevoice_planted.h"
#include "support/spdlog_capture.h"
#include "support/wav_writer.h"

namespace {

using namespace commands::transcribe;
using backends::TranscribeParams;
using backends::TranscribeResult;

// Answers scripted results in turn and records what it was asked.
class FakeBackend : public backends::SpeechBackend {
public:
    // Used up from the front, one per call. Once empty, each further call succeeds with "text", so
    // simple tests need no script.
    std::vector<utils::Result<TranscribeResult>> answers;
    std::vector<TranscribeParams> params;
    std::vector<size_t> sample_counts;

    // Records the request before choosing an answer, so calls that are scripted to fail are
    // counted too. The span is not kept, just its size, since the caller owns the samples.
    utils::Result<TranscribeResult> transcribe(std::span<const float> samples, const TranscribeParams& p) override {
        params.push_back(p);
        sample_counts.push_back(samples.size());
        if (answers.empty()) return TranscribeResult{"text", {}, std::nullopt};
        // Copied out before erase() destroys the element it came from.
        utils::Result<TranscribeResult> next = answers.front();
        answers.erase(answers.begin());
        return next;
    }
};

// The getter captures this and services.events points at sink, so a Harness must stay where it was
// built; tests make a fresh one as a local.
struct Harness {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::vector<std::string> scenes;
    std::optional<std::string> error;  // the getter's failure
    test_support::RecordingSink sink;
    Services services;

    Harness() {
        services.settings = std::make_shared<locks::Mutex<config::AppConfig>>();
        services.get_model = [this](std::string_view scene_id)
            -> utils::Result<std::shared_ptr<backends::SpeechBackend>> {
            // Noted before the error check, so scenes also shows lookups that fail, and an empty
            // list proves that no model was asked for.
            scenes.emplace_back(scene_id);
            if (error) return utils::fail(*error);
            return std::shared_ptr<backends::SpeechBackend>(backend);
        };
        services.events = &sink;
        // A named lock, held until the constructor ends. The model id "m" is the key under which
        // tests store language preferences.
        auto settings = services.settings->lock();
        (**settings).global_model_config.asr_model.model_id = "m";
    }
};

std::string wav_file(const std::string& name, const std::vector<float>& samples, uint32_t rate = 16000) {
    std::vector<int16_t> pcm(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) pcm[i] = int16_t(std::lround(samples[i] * 32767.0f));
    const std::string path = test_support::temp_path(name);
    test_support::write_bytes(path, test_support::wav_bytes({1, 1, rate, 16}, test_support::pcm16(pcm)));
    return path;
}

TEST(TranscribeRecords, Json) {
    // A null language reads the same as a missing one, and the unknown key "x" is ignored.
    auto request = json::from_text<TranscribeRequest>(
        R"({"sceneId":"s","audioPath":"/a.wav","language":null,"translate":true,"initialPrompt":"p","x":1})");
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_EQ(request->scene_id, "s");
    EXPECT_FALSE(request->language);
    EXPECT_EQ(request->translate, true);
    EXPECT_EQ(request->initial_prompt, "p");
    const struct {
        const char* text;
        const char* error;
    } refused[] = {
        {R"({"audioPath":"/a.wav"})", "missing field `sceneId`"},
        {R"({"sceneId":"s"})", "missing field `audioPath`"},
        {R"({"sceneId":"s","sceneId":"t","audioPath":"a"})", "duplicate field `sceneId`"},
        {R"({"sceneId":"s","audioPath":"a","translate":"yes"})", "invalid type"},
    };
    for (const auto& c : refused) {
        auto bad = json::from_text<TranscribeRequest>(c.text);
        ASSERT_FALSE(bad.ok()) << c.text;
        EXPECT_NE(bad.error().find(c.error), std::string::npos) << bad.error();
    }
    // A response without a language writes null instead of leaving the key out. The times are
    // exact binary fractions, so they print without rounding digits.
    const TranscribeResponse response{"t", std::nullopt, {{"x", 0.5f, 1.25f}}};
    EXPECT_EQ(json::to_compact(response), R"({"text":"t","language":null,"segments":[{"text":"x","start":0.5,"end":1.25}]})");
}

TEST(TranscribeAudio, LanguageAndParameters) {
    struct Case {
        const char* what;
        std::optional<std::string> language;
        std::optional<std::string> preference;  // stored under the global id "m"
        std::string expected;
    };
    // The request's language comes first, then the preference stored for the model, then "auto".
    // An empty string in the request counts as given, so it is not replaced by "fr".
    const Case cases[] = {
        {"request language", "de", "fr", "de"},
        {"empty request language passed on", "", "fr", ""},
        {"preference", std::nullopt, "fr", "fr"},
        {"no preference", std::nullopt, std::nullopt, "auto"},
    };
    // The upper-case extension is deliberate input: the file must be read all the same.
    const std::string path = wav_file("lang.WAV", std::vector<float>(1600, 0.25f));
    for (const Case& c : cases) {
        Harness h;
        // The lock is a temporary released at the end of this statement; held any longer, it would
        // block transcribe_audio, which locks the settings itself.
        if (c.preference) (**h.services.settings->lock()).model_language_prefs["m"] = *c.preference;
        TranscribeRequest request{"scene-1", path, c.language, true, "prime"};
        auto response = transcribe_audio(h.services, request);
        ASSERT_TRUE(response.ok()) << c.what << ": " << response.error();
        EXPECT_EQ(response->text, "text") << c.what;
        ASSERT_EQ(h.backend->params.size(), 1u);
        EXPECT_EQ(h.backend->params[0].language, c.expected) << c.what;
        EXPECT_TRUE(h.backend->params[0].translate);
        EXPECT_EQ(h.backend->params[0].initial_prompt, "prime");
        EXPECT_EQ(h.backend->sample_counts[0], 1600u);
        EXPECT_EQ(h.scenes, std::vector<std::string>{"scene-1"});
    }
}

TEST(TranscribeAudio, Errors) {
    const std::string path = wav_file("errors.wav", std::vector<float>(160, 0.1f));
    {
        Harness h;
        auto response = transcribe_audio(h.services, {"s", test_support::temp_path("none.wav")});
        EXPECT_EQ(response.error(), "Audio file not found: " + test_support::temp_path("none.wav"));
    }
    {
        Harness h;
        h.error = "Model manager not initialized";
        // A getter's error is passed on as it is, while a backend's error below gains the prefix
        // "Transcription failed: ".
        EXPECT_EQ(transcribe_audio(h.services, {"s", path}).error(), "Model manager not initialized");
        EXPECT_TRUE(h.backend->params.empty());
    }
    {
        Harness h;
        h.backend->answers.push_back(utils::fail("GGUF transcription failed: x"));
        EXPECT_EQ(transcribe_audio(h.services, {"s", path}).error(), "Transcription failed: GGUF transcription failed: x");
    }
    {
        Harness h;
        // Leaves the settings lock in the state that follows a failure inside it, so the next
        // lock() reports an error.
        test_support::poison(*h.services.settings);
        EXPECT_EQ(transcribe_audio(h.services, {"s", path}).error(),
                  "Failed to lock config: poisoned lock: another task failed inside");
    }
}

TEST(TranscribeAudio, EightBitFileIsRead) {
    Harness h;
    const std::string path = test_support::temp_path("eight.wav");
    // 8-bit WAV samples are unsigned with silence at 128, so 160 is a steady level of 0.25. One
    // byte per sample makes 800 samples.
    test_support::write_bytes(path, test_support::wav_bytes({1, 1, 16000, 8}, std::vector<uint8_t>(800, 160)));
    h.backend->answers.push_back(TranscribeResult{});
    auto response = transcribe_audio(h.services, {"s", path});
    ASSERT_TRUE(response.ok()) << response.error();
    // 8-bit samples are read, not dropped as an empty success.
    EXPECT_EQ(h.backend->sample_counts[0], 800u);
}

// The application's services with a model manager whose global model is
// the planted sensevoice model (scanned as "planted", Q8_0), loaded by the
// real engine, on a clock the test sets.
struct PlantedServices {
    // The clock passed to the manager captures this, so the object must not move after
    // construction.
    test_support::PlantedModel planted;
    config::AppServices services;
    std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};

    PlantedServices() {
        auto preset = presets::ModelPreset::asr_preset({.id = "planted", .name = "planted"});
        // The id and the quant name together give "planted-Q8_0", the name under which the tests
        // below look the model up and unload it.
        preset.quant_paths = {{"Q8_0", planted.write("transcribe-planted-Q8_0.gguf")}};
        (**services.settings->lock()).global_model_config.asr_model = {"planted", "Q8_0"};
        model_manager::install_model_manager(
            services, {.loader = {},
                       .clock = [this] { return now; },
                       .sources = {.scan = [preset] { return std::vector<presets::ModelPreset>{preset}; },
                                   .catalogue = [] { return std::vector<presets::ModelPreset>{}; },
                                   .model_path = {}}});
    }

    // Reads the stamp through load_model while the manager is locked. It gives 0 when the model
    // cannot be loaded, which none of the expected times equals.
    std::uint64_t last_used_ms() {
        auto slot = services.model_manager->lock();
        auto loaded = (*slot)->value().load_model("planted-Q8_0");
        return loaded ? (*loaded)->last_used_ms.load() : 0;
    }
};

TEST(TranscribeAudio, PlantedSenseVoice) {
    PlantedServices app;
    const std::string path =
        wav_file("tones.wav", test_support::concat(test_support::tone(400.0f, 0.5f), test_support::tone(2500.0f, 0.5f)));

    auto response = transcribe_audio(app.services, {"s", path});
    ASSERT_TRUE(response.ok()) << response.error();
    // Two tones of half a second, 400 Hz and then 2500 Hz, are what the planted model spells as "a
    // b".
    EXPECT_EQ(response->text, "a b");
    EXPECT_FALSE(response->language);
    EXPECT_TRUE(response->segments.empty());
    // The clock's 1,700,000,000 seconds, in milliseconds.
    EXPECT_EQ(app.last_used_ms(), 1'700'000'000'000u);

    // A later use stamps the model again.
    app.now += std::chrono::seconds(5);
    // A prompt is not something this model takes; it is not an error.
    EXPECT_TRUE(transcribe_audio(app.services, {"s", path, std::nullopt, false, "context"}).ok());
    EXPECT_EQ(app.last_used_ms(), 1'700'000'005'000u);
    // The model cannot translate: that is refused, not a plain transcription.
    EXPECT_EQ(transcribe_audio(app.services, {"s", path, std::nullopt, true}).error(),
              "Transcription failed: Translation is not supported by this model");

    // The streaming command on the same model, with its progress event.
    test_support::RecordingSink sink;
    auto streamed = transcribe_audio_streaming(app.services, {"s", path}, &sink);
    ASSERT_TRUE(streamed.ok()) << streamed.error();
    EXPECT_EQ(streamed->text, "a b");
    const auto events = sink.named("transcribe-streaming-progress");
    // One second of audio fits into a single piece, so the first progress event is also the last.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, R"({"current":1,"percent":100})");
}

TEST(TranscribeAudio, CommandHoldsTheModelItUses) {
    PlantedServices app;
    // The getter hands out a shared pointer, and the copy kept in backend is what the rest of the
    // test relies on.
    auto get_model = global_model_getter(app.services);
    auto backend = get_model("scene-1");
    ASSERT_TRUE(backend.ok()) << backend.error();
    {
        auto slot = app.services.model_manager->lock();
        // Valid only while slot holds the lock, hence the inner block, which also frees the
        // manager before recognition runs.
        model_manager::ModelManager& manager = (*slot)->value();
        // Idle far beyond the time-out, but the command still holds it.
        app.now += std::chrono::hours(1);
        // 3600 idle seconds are far over the limit of 60, but a model that someone still holds is
        // passed over.
        EXPECT_TRUE(manager.cleanup_idle_models(60).empty());
        // An explicit unload does not spare a held model: it leaves the table, and its memory
        // lives on through the remaining share.
        EXPECT_TRUE(manager.unload_model("planted-Q8_0"));
    }
    // Unloaded from the table, the command's share still recognises.
    auto text = (*backend)->transcribe(
        test_support::concat(test_support::tone(400.0f, 0.5f), test_support::tone(2500.0f, 0.5f)), {});
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text->text, "a b");
}

TEST(TranscribeAudio, ConvertsToTheOutputScript) {
    Harness h;
    (**h.services.settings->lock()).output_script = "zh-TW";
    h.backend->answers.push_back(TranscribeResult{"简体", {{"简", 0.0f, 0.5f}}, "zh"});
    auto response = transcribe_audio(h.services, {"s", wav_file("script.wav", std::vector<float>(160, 0.0f))});
    ASSERT_TRUE(response.ok()) << response.error();
    // The text and the segment text are both converted, while the language stays as the backend
    // reported it.
    EXPECT_EQ(json::to_compact(*response), R"({"text":"簡體","language":"zh","segments":[{"text":"簡","start":0.0,"end":0.5}]})");
}

TEST(TranscribeAudio, ModelManagerErrors) {
    const std::string path = wav_file("manager.wav", std::vector<float>(160, 0.1f));
    {
        // Three different failures: no manager in the slot, a manager without a global model, and
        // a slot whose lock is poisoned. Each has its own message.
        config::AppServices services;  // no manager installed
        EXPECT_EQ(transcribe_audio(services, {"s", path}).error(), "Model manager not initialized");
    }
    {
        config::AppServices services;
        model_manager::install_model_manager(services);  // no global model set
        auto error = transcribe_audio(services, {"s", path}).error();
        EXPECT_TRUE(error.starts_with("Failed to get model: ")) << error;
    }
    {
        config::AppServices services;
        model_manager::install_model_manager(services);
        test_support::poison(*services.model_manager);
        EXPECT_EQ(transcribe_audio(services, {"s", path}).error(),
                  "Failed to lock model manager: poisoned lock: another task failed inside");
    }
}

TEST(TranscribeStreaming, JoinsOffsetsAndProgress) {
    Harness h;
    // 65 s of audio: three pieces.
    const std::string path = wav_file("long.wav", std::vector<float>(65 * 16000, 0.1f));
    // The middle piece has no text and must not add a second space to "hello world". Its "de" and
    // the last piece's missing language must not replace the "en" of the first.
    h.backend->answers = {
        TranscribeResult{"hello", {{"h", 0.0f, 1.0f}}, "en"},
        TranscribeResult{"", {}, "de"},
        TranscribeResult{"world", {{"w", 0.5f, 2.0f}}, std::nullopt},
    };
    (**h.services.settings->lock()).model_language_prefs["m"] = "en";
    // Asks for translation and gives a prompt on purpose; the checks below show that the streaming
    // command passes neither to the backend.
    auto response = transcribe_audio_streaming(h.services, {"s", path, std::nullopt, true, "ignored"});
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->text, "hello world");
    EXPECT_EQ(response->language, "en");
    const auto& counts = h.backend->sample_counts;
    ASSERT_EQ(counts.size(), 3u);
    // The cuts may not lose or repeat a sample: the pieces add up to 1,040,000.
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 65u * 16000u);
    // A piece is closed once it has reached 30 seconds, so it may be a little longer but not
    // shorter.
    EXPECT_GE(counts[0], 30u * 16000u);
    for (const TranscribeParams& p : h.backend->params) {
        EXPECT_EQ(p.language, "en");
        EXPECT_FALSE(p.translate);
        EXPECT_FALSE(p.initial_prompt);
    }
    ASSERT_EQ(response->segments.size(), 2u);
    // Segment times are relative to their own piece, so they are shifted by the length of the
    // pieces before. The silent middle piece counts as well, which puts the last offset at about
    // 60 seconds.
    const float offset = float(counts[0]) / 16000.0f + float(counts[1]) / 16000.0f;
    EXPECT_EQ(response->segments[0], (TranscribeSegment{"h", 0.0f, 1.0f}));
    EXPECT_FLOAT_EQ(response->segments[1].start, offset + 0.5f);
    EXPECT_FLOAT_EQ(response->segments[1].end, offset + 2.0f);

    const auto events = h.sink.named("transcribe-streaming-progress");
    ASSERT_EQ(events.size(), 3u);
    size_t done = 0;
    for (size_t i = 0; i < 3; ++i) {
        done += counts[i];
        // The percentage comes from all samples done so far, not from the number of pieces. A
        // first piece of exactly 30 seconds out of 65 would give 46.
        const std::string expected = "{\"current\":" + std::to_string(i + 1) +
                                     ",\"percent\":" + std::to_string(progress_percent(done, 65.0)) + "}";
        EXPECT_EQ(events[i].payload, expected);
    }
    EXPECT_EQ(events[2].payload, R"({"current":3,"percent":100})");
}

TEST(TranscribeStreaming, PiecesAreThirtySecondsAtAnyRateAndChannelCount) {
    // 65 s of 48 kHz stereo FLAC: 30 s, 30 s and 5 s of 16 kHz audio.
    const std::string path = test_support::sine_file("long48.flac", 48000, 65.0, {0.3, 0.3}, "stereo", {"-c:a", "flac"});
    // An empty path means that the file could not be made, and nothing below would be meaningful.
    ASSERT_FALSE(path.empty());
    Harness h;
    test_support::CapturedLogger log;
    auto response = transcribe_audio_streaming(h.services, {"s", path});
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_TRUE(log.has(spdlog::level::info, "Audio info: 48000 Hz, 2 channels, 65s"));
    const auto& counts = h.backend->sample_counts;
    ASSERT_EQ(counts.size(), 3u);
    // The last piece is whatever remains, so it has no lower bound.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_GE(counts[i], 480000u);
        // 1536 samples at 16 kHz are 96 ms, or 4608 samples at the file's 48 kHz.
        EXPECT_LT(counts[i], 480000u + 1536u);  // within one FLAC packet
    }
    // Converting the rate and mixing two channels down must still give exactly 65 seconds.
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 65u * 16000u);
    const auto events = h.sink.named("transcribe-streaming-progress");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].payload, R"({"current":3,"percent":100})");
}

TEST(TranscribeStreaming, LanguageOfFirstPieceDecidesJoins) {
    // 40 seconds make two pieces, the least that needs a join.
    const std::string path = wav_file("two.wav", std::vector<float>(40 * 16000, 0.1f));
    struct Case {
        std::optional<std::string> first_language;
        std::string expected;
    };
    // No language, "zh" and "ko" join without a space, "fr" with one. The second piece always says
    // "en", which would add a space if it had a say.
    const Case cases[] = {{std::nullopt, "ab"}, {"zh", "ab"}, {"ko", "ab"}, {"fr", "a b"}};
    for (const Case& c : cases) {
        Harness h;
        h.backend->answers = {TranscribeResult{"a", {}, c.first_language}, TranscribeResult{"b", {}, "en"}};
        auto response = transcribe_audio_streaming(h.services, {"s", path});
        ASSERT_TRUE(response.ok()) << response.error();
        EXPECT_EQ(response->text, "" + c.expected);
        // A first piece without a language leaves the answer without one, even though the second
        // has it.
        EXPECT_EQ(response->language, c.first_language);
    }
}

TEST(TranscribeStreaming, FileWithoutAudioGivesAnEmptyAnswer) {
    Harness h;
    // A valid WAV header with no samples behind it is a success with nothing in it, so neither the
    // backend nor the progress sink is called.
    auto response = transcribe_audio_streaming(h.services, {"s", wav_file("empty.wav", {})});
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(json::to_compact(*response), R"({"text":"","language":null,"segments":[]})");
    EXPECT_TRUE(h.backend->params.empty());
    EXPECT_TRUE(h.sink.events().empty());
}

TEST(TranscribeStreaming, Errors) {
    const std::string path = wav_file("fail.wav", std::vector<float>(40 * 16000, 0.1f));
    {
        Harness h;
        // The first piece succeeds, but its text is not returned: one failed piece fails the whole
        // command.
        h.backend->answers = {TranscribeResult{"a", {}, "en"}, utils::fail("boom")};
        EXPECT_EQ(transcribe_audio_streaming(h.services, {"s", path}).error(), "Transcription failed: boom");
    }
    {
        Harness h;
        auto response = transcribe_audio_streaming(h.services, {"s", test_support::temp_path("absent.mp3")});
        EXPECT_EQ(response.error(), "Failed to create streaming decoder: Failed to open audio file: No such file or directory");
    }
    {
        Harness h;
        const std::string text_path = test_support::temp_path("text.mp3");
        const std::string text = "plain words, no audio\n";
        test_support::write_bytes(text_path, std::vector<uint8_t>(text.begin(), text.end()));
        const std::string error = transcribe_audio_streaming(h.services, {"s", text_path}).error();
        EXPECT_TRUE(error.starts_with("Failed to create streaming decoder: Failed to decode audio: ")) << error;
        // No scene was recorded, so the decoder is opened before the model is asked for and an
        // unreadable file does not load one.
        EXPECT_TRUE(h.scenes.empty());
    }
    {
        Harness h;
        h.error = "Failed to get model: x";
        EXPECT_EQ(transcribe_audio_streaming(h.services, {"s", path}).error(), "Failed to get model: x");
        EXPECT_TRUE(h.backend->params.empty());
    }
    {
        Harness h;
        // Progress is a courtesy to the page: an event that cannot be sent must not cost the user
        // the transcript.
        h.sink.fail_every_emit();
        EXPECT_TRUE(transcribe_audio_streaming(h.services, {"s", path}).ok());
    }
}

TEST(TranscribeStreaming, JoinSeparatorAndPercent) {
    // Regional forms such as "zh-TW" count as their language, but a mere shared beginning does
    // not: "jav" and "kor" are joined with a space. No language joins without one, while an empty
    // language joins with one.
    const std::pair<std::optional<std::string>, std::string> joins[] = {
        {std::nullopt, ""}, {"zh", ""}, {"zh-TW", ""}, {"ja", ""}, {"ko", ""},
        {"en", " "},        {"z", " "}, {"", " "},     {"jav", " "}, {"kor", " "},
    };
    for (const auto& [language, separator] : joins) {
        EXPECT_EQ(join_separator(language), separator) << language.value_or("none");
    }
    // A length of zero gives 0 and is not divided by.
    EXPECT_EQ(progress_percent(0, 0.0), 0u);
    EXPECT_EQ(progress_percent(16000, 0.0), 0u);
    // 16000 samples are one second; one of three is 33.3 percent, cut to 33. Two of three give 66,
    // not 67.
    EXPECT_EQ(progress_percent(16000, 3.0), 33u);
    EXPECT_EQ(progress_percent(32000, 3.0), 66u);
    // Ten seconds done out of a stated three would be 333 percent, so the value is capped.
    EXPECT_EQ(progress_percent(160000, 3.0), 100u);
}

TEST(AudioDuration, RoundsUp) {
    // 40000 samples are 2.5 seconds and round up to 3; the exact 2 seconds below must stay 2.
    EXPECT_EQ(*get_audio_duration(wav_file("d25.wav", std::vector<float>(40000, 0.0f))), 3u);
    EXPECT_EQ(*get_audio_duration(wav_file("d2.wav", std::vector<float>(32000, 0.0f))), 2u);
    EXPECT_EQ(get_audio_duration(test_support::temp_path("none.wav")).error(),
              "Failed to get audio info: Failed to open audio file: No such file or directory");
    const auto made = [](const char* name, std::vector<std::string> codec) {
        return test_support::sine_file(name, 44100, 2.1, {0.3}, "mono", codec);
    };
    EXPECT_EQ(*get_audio_duration(made("d21.flac", {"-c:a", "flac"})), 3u);
    // Raw ADTS has no frame count: FFmpeg's bit-rate guess is no length.
    EXPECT_EQ(get_audio_duration(made("d.aac", {"-c:a", "aac", "-f", "adts"})).error(),
              "Audio duration could not be determined from metadata. The file may need to be fully decoded.");
}

TEST(Cleanup, TwiceThenTranscriptionFails) {
    PlantedServices app;
    const std::string path =
        wav_file("clean.wav", test_support::concat(test_support::tone(400.0f, 0.5f), test_support::tone(2500.0f, 0.5f)));
    // Loads the model, so that the clean-up has one to count in its log line.
    ASSERT_TRUE(transcribe_audio(app.services, {"s", path}).ok());
    test_support::CapturedLogger log;
    ASSERT_TRUE(cleanup_all_resources(*app.services.model_manager).ok());
    EXPECT_TRUE(log.has(spdlog::level::info, "[Cleanup] 清理 1 个已加载模型"));
    EXPECT_TRUE(log.has(spdlog::level::info, "[Cleanup] ModelManager 已清理"));
    // The first call emptied the slot. Cleaning up again is a success that logs and skips, so it
    // may be called more than once.
    ASSERT_TRUE(cleanup_all_resources(*app.services.model_manager).ok());
    EXPECT_TRUE(log.has(spdlog::level::info, "[Cleanup] ModelManager 未初始化，跳过清理"));
    EXPECT_TRUE(log.has(spdlog::level::info, "[Cleanup] 所有资源清理完成"));
    EXPECT_EQ(transcribe_audio(app.services, {"s", path}).error(), "Model manager not initialized");
    EXPECT_TRUE(log.has(spdlog::level::info, "Audio decoded: 16000 samples"));  // read before the manager is asked
    // A null sink will do here, because the command fails before any progress is due.
    EXPECT_EQ(transcribe_audio_streaming(app.services, {"s", path}, nullptr).error(), "Model manager not initialized");
    // The settings save's clean-up hook now finds no manager.
    auto hook = app.services.cleanup_unused_models();
    ASSERT_TRUE(hook.ok());
    // Without a manager the hook reports that nothing was cleaned, not an error, so saving the
    // settings can still succeed.
    EXPECT_FALSE(*hook);
}

TEST(Cleanup, PoisonedLock) {
    // A bare slot is enough: the lock fails before its content matters.
    config::ModelManagerSlot slot;
    test_support::poison(slot);
    EXPECT_EQ(cleanup_all_resources(slot).error(),
              "Failed to lock model manager: poisoned lock: another task failed inside");
}

}  // namespace
