#include "audio/decoder.h"
#include "audio/streaming_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/wav_writer.h"

namespace {

using audio::decoder::get_audio_info;
using audio::streaming_decoder::StreamingDecoder;
using test_support::WavSpec;

std::string write_wav(const std::string& name, const WavSpec& spec, const std::vector<int16_t>& values) {
    const std::string path = test_support::temp_path(name);
    test_support::write_bytes(path, test_support::wav_bytes(spec, test_support::pcm16(values)));
    return path;
}

std::vector<int16_t> ramp(size_t n) {
    std::vector<int16_t> values(n);
    for (size_t i = 0; i < n; ++i) values[i] = int16_t(i % 20000);
    return values;
}

TEST(AudioInfo, FromWavFiles) {
    struct Case {
        const char* name;
        WavSpec spec;
        size_t values;
        double duration;
        uint64_t frames;
    };
    const Case cases[] = {
        {"info16.wav", {1, 1, 16000, 16}, 40000, 2.5, 40000},
        {"info48s.wav", {1, 2, 48000, 16}, 96000, 1.0, 48000},
        {"info8k.wav", {1, 1, 8000, 16}, 4000, 0.5, 4000},
    };
    for (const Case& c : cases) {
        auto info = get_audio_info(write_wav(c.name, c.spec, ramp(c.values)));
        ASSERT_TRUE(info.ok()) << c.name << ": " << info.error();
        EXPECT_DOUBLE_EQ(info->duration, c.duration) << c.name;
        EXPECT_EQ(info->total_frames, c.frames) << c.name;
        EXPECT_EQ(info->sample_rate, c.spec.rate) << c.name;
        EXPECT_EQ(info->channels, c.spec.channels) << c.name;
    }
}

TEST(AudioInfo, Errors) {
    EXPECT_EQ(get_audio_info(test_support::temp_path("missing.ogg")).error(),
              "Failed to open audio file: No such file or directory");
    const std::string junk = test_support::temp_path("junk.mp3");
    test_support::write_bytes(junk, std::vector<uint8_t>(16, 0));
    auto result = get_audio_info(junk);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("Failed to decode audio: ", 0), 0u) << result.error();
}

std::vector<float> drain(StreamingDecoder& decoder, float seconds, std::vector<size_t>& sizes) {
    std::vector<float> all;
    while (true) {
        auto piece = decoder.next_chunk(seconds);
        EXPECT_TRUE(piece.ok()) << piece.error();
        if (!piece.ok() || !*piece) break;
        sizes.push_back((*piece)->size());
        all.insert(all.end(), (*piece)->begin(), (*piece)->end());
    }
    return all;
}

TEST(StreamingDecoder, MonoPiecesCoverTheFile) {
    const std::vector<int16_t> values = ramp(50000);
    auto decoder = StreamingDecoder::create(write_wav("stream16.wav", {1, 1, 16000, 16}, values));
    ASSERT_TRUE(decoder.ok()) << decoder.error();
    EXPECT_EQ(decoder->sample_rate(), 16000u);
    EXPECT_EQ(decoder->channels(), 1u);
    EXPECT_DOUBLE_EQ(decoder->duration(), 50000.0 / 16000.0);
    std::vector<size_t> sizes;
    const std::vector<float> all = drain(*decoder, 1.0f, sizes);
    ASSERT_EQ(all.size(), values.size());
    for (size_t i = 0; i < values.size(); i += 997) EXPECT_FLOAT_EQ(all[i], float(values[i]) / 32768.0f) << i;
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GE(sizes[i], 16000u);
    EXPECT_EQ(decoder->samples_output(), values.size());
    // After the end every call gives none.
    auto after = decoder->next_chunk(1.0f);
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(*after);
}

TEST(StreamingDecoder, StereoIsMixedAndRateConverted) {
    // 48 kHz stereo: left 0.5, right 0.25 everywhere, one second.
    std::vector<int16_t> values;
    for (int i = 0; i < 48000; ++i) {
        values.push_back(16384);
        values.push_back(8192);
    }
    auto decoder = StreamingDecoder::create(write_wav("stream48s.wav", {1, 2, 48000, 16}, values));
    ASSERT_TRUE(decoder.ok()) << decoder.error();
    std::vector<size_t> sizes;
    const std::vector<float> all = drain(*decoder, 30.0f, sizes);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(all.size(), 16000u);
    for (float v : all) ASSERT_FLOAT_EQ(v, 0.375f);
}

TEST(StreamingDecoder, EmptyData) {
    auto decoder = StreamingDecoder::create(write_wav("stream-empty.wav", {1, 1, 16000, 16}, {}));
    ASSERT_TRUE(decoder.ok()) << decoder.error();
    auto piece = decoder->next_chunk(30.0f);
    ASSERT_TRUE(piece.ok()) << piece.error();
    EXPECT_FALSE(*piece);
}

TEST(StreamingDecoder, MixAndResample) {
    using audio::streaming_decoder::mix_to_mono;
    using audio::streaming_decoder::resample_linear_to_16k;
    EXPECT_EQ(mix_to_mono({1, 3, 5, 7, 9}, 2), (std::vector<float>{2, 6}));
    EXPECT_EQ(mix_to_mono({3, 6, 9, 0, 0, 3}, 3), (std::vector<float>{6, 1}));
    EXPECT_EQ(mix_to_mono({1, 2}, 1), (std::vector<float>{1, 2}));
    // 8 kHz to 16 kHz: halfway values between neighbours.
    EXPECT_EQ(resample_linear_to_16k({0, 2, 4}, 8000), (std::vector<float>{0, 1, 2, 3, 4, 4}));
    // 32 kHz: every second value; 24 kHz: two thirds as many.
    EXPECT_EQ(resample_linear_to_16k({0, 1, 2, 3}, 32000), (std::vector<float>{0, 2}));
    EXPECT_EQ(resample_linear_to_16k(std::vector<float>(30, 1.0f), 24000).size(), 20u);
    EXPECT_EQ(resample_linear_to_16k({5}, 16000), (std::vector<float>{5}));
}

}  // namespace
