/*
 * Checks that WAV input becomes 16 kHz mono float samples, or an exact error message. Most tests
 * build a file in memory with wav_bytes and pass it to decode_wav_bytes, while the path tests go
 * through decode_audio_to_samples, which also looks at the file name. The last test has sox write
 * the files, so the reader is compared with an independent encoder as well as with the helper's
 * own headers.
 */
#include "audio/wav_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/wav_writer.h"

namespace {

using commands::transcribe::decode_audio_to_samples;
using commands::transcribe::decode_wav_bytes;
using test_support::WavSpec;

std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = test_support::temp_path(name);
    test_support::write_bytes(path, bytes);
    return path;
}

TEST(WavReader, PathAndFormatChecks) {
    const std::vector<uint8_t> ok = test_support::wav_bytes({}, test_support::pcm16({1000, -1000}));
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string error;  // empty: success
    };
    std::vector<uint8_t> not_wave = ok;
    // Byte 8 starts the WAVE tag, so the RIFF tag stays intact and the second half of the header
    // check has to catch this.
    not_wave[8] = 'X';
    // The extension is compared without regard to case and reported in lower case: clip.OGG gives
    // 'ogg'. An extension that is not valid UTF-8 is reported like a missing one. The 43-byte file
    // is one byte below the 44 bytes of a plain WAV header.
    const Case cases[] = {
        {"upper.WAV", ok, ""},
        {"clip.mp3", ok, "Audio format 'mp3' not supported in this context. Use streaming transcription or convert to WAV."},
        {"clip.OGG", ok, "Audio format 'ogg' not supported in this context. Use streaming transcription or convert to WAV."},
        {"noext", ok, "Unknown audio format: "},
        {"clip.flac", ok, "Unknown audio format: flac"},
        {"clip.\xff\xfe", ok, "Unknown audio format: "},
        {"small.wav", std::vector<uint8_t>(43, 0), "Invalid WAV file: too small"},
        {"notwave.wav", not_wave, "Invalid WAV file: missing RIFF/WAVE header"},
    };
    for (const Case& c : cases) {
        auto result = decode_audio_to_samples(write_file(c.name, c.bytes));
        // The error text doubles as the success flag, so a row cannot express a failure with an
        // empty message.
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
            EXPECT_EQ(result->size(), 2u);
        } else {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
    }
    // The path is made but nothing is written there. The extension is a supported one, so the
    // message comes from the missing file and not from the format check.
    const std::string missing = test_support::temp_path("absent.wav");
    auto result = decode_audio_to_samples(missing);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Audio file not found: " + missing);
}

TEST(WavReader, Encodings) {
    // One frame value of 0.5 full scale in each encoding.
    struct Case {
        const char* what;
        WavSpec spec;
        std::vector<uint8_t> data;
        float expected;
    };
    // The data bytes are little-endian. Half scale is 16384 / 32768 in 16 bits, (192 - 128) / 128
    // in unsigned 8 bits, 0x400000 / 0x800000 in 24 bits and 0x40000000 / 0x80000000 in 32 bits.
    // The 0xFFFE rows name the real encoding in the fifth spec value, 1 for integer and 3 for
    // float. The lowest 16-bit value maps to exactly -1.0.
    const Case cases[] = {
        {"16-bit", {1, 1, 16000, 16}, test_support::pcm16({16384, 16384}), 0.5f},
        {"8-bit unsigned", {1, 1, 16000, 8}, {192, 192}, 0.5f},
        {"24-bit", {1, 1, 16000, 24}, {0x00, 0x00, 0x40, 0x00, 0x00, 0x40}, 0.5f},
        {"32-bit integer", {1, 1, 16000, 32}, {0, 0, 0, 0x40, 0, 0, 0, 0x40}, 0.5f},
        {"32-bit float", {3, 1, 16000, 32}, test_support::float32({0.5f, 0.5f}), 0.5f},
        {"extensible 16-bit", {0xFFFE, 1, 16000, 16, 1}, test_support::pcm16({16384, 16384}), 0.5f},
        {"extensible float", {0xFFFE, 1, 16000, 32, 3}, test_support::float32({0.5f, 0.5f}), 0.5f},
        {"negative 16-bit", {1, 1, 16000, 16}, test_support::pcm16({-32768, -32768}), -1.0f},
    };
    for (const Case& c : cases) {
        auto result = decode_wav_bytes(test_support::wav_bytes(c.spec, c.data));
        ASSERT_TRUE(result.ok()) << c.what << ": " << result.error();
        // Two samples go in so that a wrong sample width shows up in the count too: 24-bit data
        // read as 16-bit would give three.
        ASSERT_EQ(result->size(), 2u) << c.what;
        EXPECT_FLOAT_EQ((*result)[0], c.expected) << c.what;
    }
}

TEST(WavReader, RefusedEncodings) {
    struct Case {
        const char* what;
        WavSpec spec;
        std::string error;
    };
    // The rate rows sit one step outside the accepted range on both sides, 999 and 768001. The
    // 0xFFFFFFFF row also pins that the rate is printed unsigned, as 4294967295 and not as -1.
    // Zero channels and a zero rate have messages of their own, apart from the range errors.
    const Case cases[] = {
        {"a-law", {6, 1, 16000, 8}, "Unsupported WAV encoding: format 6 with 8 bits per sample"},
        {"float 16", {3, 1, 16000, 16}, "Unsupported WAV encoding: format 3 with 16 bits per sample"},
        {"12-bit", {1, 1, 16000, 12}, "Unsupported WAV encoding: format 1 with 12 bits per sample"},
        {"zero channels", {1, 0, 16000, 16}, "Invalid WAV file: zero channels"},
        {"zero rate", {1, 1, 0, 16}, "Invalid WAV file: zero sample rate"},
        {"1 Hz", {1, 1, 1, 16}, "Unsupported WAV file: sample rate 1 Hz (supported: 1000 to 768000)"},
        {"999 Hz", {1, 1, 999, 16}, "Unsupported WAV file: sample rate 999 Hz (supported: 1000 to 768000)"},
        {"768001 Hz", {1, 1, 768001, 16}, "Unsupported WAV file: sample rate 768001 Hz (supported: 1000 to 768000)"},
        {"4 GHz", {1, 1, 0xFFFFFFFF, 16}, "Unsupported WAV file: sample rate 4294967295 Hz (supported: 1000 to 768000)"},
        {"65 channels", {1, 65, 16000, 16}, "Unsupported WAV file: 65 channels (at most 64)"},
        {"65535 channels", {1, 65535, 16000, 16}, "Unsupported WAV file: 65535 channels (at most 64)"},
    };
    for (const Case& c : cases) {
        // The same four samples follow each header, so a refusal comes from the format fields and
        // not from a lack of data.
        auto result = decode_wav_bytes(test_support::wav_bytes(c.spec, test_support::pcm16({1, 2, 3, 4})));
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
    }
}

TEST(WavReader, TheEdgesOfTheAcceptedRatesAndChannels) {
    // 1 kHz is the slowest rate read: each sample sixteen times, the output bounded by the data.
    auto slow = decode_wav_bytes(test_support::wav_bytes({1, 1, 1000, 16}, test_support::pcm16({100, 200})));
    ASSERT_TRUE(slow.ok()) << slow.error();
    // 16000 / 1000 is 16, so two input samples become 32.
    EXPECT_EQ(slow->size(), 32u);
    auto fast = decode_wav_bytes(test_support::wav_bytes({1, 1, 768000, 16}, test_support::pcm16(std::vector<int16_t>(96, 7))));
    ASSERT_TRUE(fast.ok()) << fast.error();
    // 768000 / 16000 is 48, so 96 input samples leave two.
    EXPECT_EQ(fast->size(), 2u);
    auto wide = decode_wav_bytes(test_support::wav_bytes({1, 64, 16000, 16}, test_support::pcm16(std::vector<int16_t>(128, 8192))));
    ASSERT_TRUE(wide.ok()) << wide.error();
    // 128 samples over 64 channels make two frames. Each averages to 8192 / 32768 = 0.25, so the
    // sum over the channels has to be divided by 64.
    ASSERT_EQ(wide->size(), 2u);
    EXPECT_FLOAT_EQ((*wide)[1], 0.25f);
    // Called directly, the resampler gets a rate that decode_wav_bytes would have refused. It has
    // to return nothing for zero, as no ratio exists.
    EXPECT_TRUE(commands::transcribe::resample_to_16k({1.0f, 2.0f}, 0).empty());
}

TEST(WavReader, ChannelsAndRates) {
    // Stereo: the mean of each pair.
    auto stereo = decode_wav_bytes(test_support::wav_bytes({1, 2, 16000, 16}, test_support::pcm16({16384, 0, -8192, -8192})));
    ASSERT_TRUE(stereo.ok());
    ASSERT_EQ(stereo->size(), 2u);
    // (16384 + 0) / 2 = 8192, which is 0.25 of full scale. The second pair is -8192 twice and
    // stays at -0.25.
    EXPECT_FLOAT_EQ((*stereo)[0], 0.25f);
    EXPECT_FLOAT_EQ((*stereo)[1], -0.25f);

    // Four channels are averaged too, not read as one.
    auto quad = decode_wav_bytes(test_support::wav_bytes({1, 4, 16000, 16}, test_support::pcm16({8192, 8192, 8192, 8192})));
    ASSERT_TRUE(quad.ok());
    ASSERT_EQ(quad->size(), 1u);
    EXPECT_FLOAT_EQ((*quad)[0], 0.25f);

    // 48 kHz: output j is input 3j.
    std::vector<int16_t> ramp(48000);
    // The modulus keeps the ramp within int16_t, whose largest value is 32767.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = int16_t(i % 30000);
    auto down = decode_wav_bytes(test_support::wav_bytes({1, 1, 48000, 16}, test_support::pcm16(ramp)));
    ASSERT_TRUE(down.ok());
    ASSERT_EQ(down->size(), 16000u);
    // Output 7 is input 21, and the ramp holds its own index there. Averaging neighbours would
    // also give 21 on a straight ramp, so this pins the position and not the filter.
    EXPECT_FLOAT_EQ((*down)[7], float(21) / 32768.0f);

    // 8 kHz: every sample twice.
    auto up = decode_wav_bytes(test_support::wav_bytes({1, 1, 8000, 16}, test_support::pcm16({100, 200, 300})));
    ASSERT_TRUE(up.ok());
    const std::vector<float> expected = {100 / 32768.0f, 100 / 32768.0f, 200 / 32768.0f,
                                         200 / 32768.0f, 300 / 32768.0f, 300 / 32768.0f};
    // Exact comparison works because dividing a 16-bit value by 32768, a power of two, loses
    // nothing in a float.
    EXPECT_EQ(*up, expected);
}

TEST(WavReader, ChunkLayout) {
    // No fmt chunk: 16 kHz mono 16-bit.
    auto bare = decode_wav_bytes(test_support::wav_bytes({}, test_support::pcm16({16384, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), {}, false));
    // Without a fmt chunk the file is 12 bytes of RIFF header, 8 of data header and 24 of samples.
    // That makes 44, just enough to pass the minimum size check, so fewer samples would fail for
    // another reason.
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_EQ(bare->size(), 12u);
    EXPECT_FLOAT_EQ((*bare)[0], 0.5f);

    // Odd-sized chunks before the data are skipped with their pad byte.
    auto odd = decode_wav_bytes(test_support::wav_bytes({}, test_support::pcm16({16384}), {{"LIST", {1, 2, 3}}, {"junk", {9}}}));
    ASSERT_TRUE(odd.ok()) << odd.error();
    ASSERT_EQ(odd->size(), 1u);
    EXPECT_FLOAT_EQ((*odd)[0], 0.5f);

    // A data size beyond the file is read to the end; a half sample is dropped.
    std::vector<uint8_t> bytes = test_support::wav_bytes({}, test_support::pcm16({100, 200, 300}));
    bytes.pop_back();
    // Five of the six data bytes are left, and the chunk's 8-byte header lies before them. This
    // finds its tag, and the size field starts four bytes further on.
    const size_t data_at = bytes.size() - 5 - 8;
    // The two low bytes of the little-endian size become 65535, far beyond the five bytes present.
    // Those hold two whole samples and one spare byte, hence the count of 2.
    bytes[data_at + 4] = 0xFF;
    bytes[data_at + 5] = 0xFF;
    auto cut = decode_wav_bytes(bytes);
    ASSERT_TRUE(cut.ok()) << cut.error();
    EXPECT_EQ(cut->size(), 2u);

    // No data chunk.
    std::vector<uint8_t> no_data = test_support::wav_bytes({}, {});
    // With no samples the file ends in the data chunk's tag and size, so the last eight bytes
    // begin with the tag to spoil.
    std::memcpy(no_data.data() + no_data.size() - 8, "dat_", 4);
    // Keeps the file at 44 bytes or more, so the search for the chunk fails and not the size
    // check.
    no_data.resize(std::max<size_t>(no_data.size(), 44), 0);
    auto missing = decode_wav_bytes(no_data);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Could not find audio data in WAV file");

    // A format chunk cut short.
    std::vector<uint8_t> short_fmt = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                      16, 0, 0, 0, 1, 0, 1, 0};
    short_fmt.resize(44, 0);
    std::memcpy(short_fmt.data() + 36, "data", 4);
    short_fmt.resize(30);
    short_fmt.resize(44, 0);
    auto truncated = decode_wav_bytes(short_fmt);
    EXPECT_FALSE(truncated.ok());
}

}  // namespace

namespace {

// Files written by sox from a known float source, read back by the WAV
// reader. sox is run with dither off so the only error is quantisation.
std::vector<float> source_signal(size_t frames, int channels) {
    std::vector<float> v(frames * size_t(channels));
    for (size_t i = 0; i < frames; ++i) {
        // Samples are interleaved. Channel c runs at c + 1 times the base frequency, so the
        // channels differ and reading just one of them would not match the mean. The 0.5 amplitude
        // stays clear of clipping.
        for (int c = 0; c < channels; ++c) v[i * size_t(channels) + size_t(c)] = 0.5f * std::sin(0.01f * float(i) * float(c + 1));
    }
    return v;
}

std::vector<uint8_t> read_file(const std::string& path) {
    // A file that cannot be opened yields an empty vector, not an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WavReader, SoxFiles) {
    // A missing sox fails the test instead of skipping it.
    ASSERT_EQ(std::system("command -v sox >/dev/null"), 0) << "sox is needed (scripts/setup.sh installs it)";
    struct Case {
        const char* name;
        const char* encoding;  // sox output options
        int channels;
        uint32_t rate;
        float tolerance;
    };
    // The integer tolerances up to 24 bits are one quantisation step of the format. For 32-bit
    // data the float's own rounding is the limit, and the four-channel row allows more because its
    // mean adds up several rounded values.
    const Case cases[] = {
        {"sox-s16.wav", "-e signed-integer -b 16", 1, 16000, 1.0f / 32768},
        {"sox-f32.wav", "-e floating-point -b 32", 1, 16000, 1e-7f},
        {"sox-s32.wav", "-e signed-integer -b 32", 1, 16000, 1e-7f},
        {"sox-u8.wav", "-e unsigned-integer -b 8", 1, 16000, 1.0f / 128},
        {"sox-s24.wav", "-e signed-integer -b 24", 1, 16000, 1.0f / 8388608},
        {"sox-stereo.wav", "-e signed-integer -b 16", 2, 16000, 1.0f / 32768},
        {"sox-48k.wav", "-e signed-integer -b 16", 1, 48000, 1.0f / 32768},
        {"sox-quad-f32.wav", "-e floating-point -b 32", 4, 16000, 1e-6f},
    };
    for (const Case& c : cases) {
        const size_t frames = 4800;
        const std::vector<float> source = source_signal(frames, c.channels);
        const std::string raw = test_support::temp_path(std::string(c.name) + ".f32");
        test_support::write_bytes(raw, test_support::float32(source));
        const std::string wav = test_support::temp_path(c.name);
        // Raw input has no header, so the encoding, width, rate and channel count must be spelled
        // out before the input path. Options after it describe the output.
        const std::string command = "sox -D -t raw -e floating-point -b 32 -r " + std::to_string(c.rate) + " -c " +
                                    std::to_string(c.channels) + " " + raw + " " + c.encoding + " " + wav;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;

        // Expected: the mean of each frame, then every (rate / 16000)-th frame.
        std::vector<float> mono(frames);
        for (size_t i = 0; i < frames; ++i) {
            float sum = 0;
            for (int ch = 0; ch < c.channels; ++ch) sum += source[i * size_t(c.channels) + size_t(ch)];
            mono[i] = sum / float(c.channels);
        }
        // Works for rates that are whole multiples of 16000: at 48000 the step is 3, and 4800
        // frames give 1600 samples.
        const size_t step = c.rate / 16000;
        auto samples = decode_audio_to_samples(wav);
        ASSERT_TRUE(samples.ok()) << c.name << ": " << samples.error();
        ASSERT_EQ(samples->size(), frames / step) << c.name;
        for (size_t j = 0; j < samples->size(); ++j) {
            ASSERT_NEAR((*samples)[j], mono[j * step], c.tolerance) << c.name << " sample " << j;
        }

        // The same file cut in the middle of a sample: read up to the last whole frame.
        std::vector<uint8_t> bytes = read_file(wav);
        // Integer division absorbs a header somewhat longer than 44 bytes, as long as the excess
        // is below 4800. For 16-bit mono, 9600 data bytes over 4800 frames give 2.
        const size_t frame_bytes = bytes.size() > 0 ? (bytes.size() - 44) / frames : 0;
        // Drops 100 frames and one more byte, which leaves 4699 whole frames and a broken one. The
        // size in the header still states the full length.
        bytes.resize(bytes.size() - frame_bytes * 100 - 1);
        auto cut = decode_wav_bytes(bytes);
        ASSERT_TRUE(cut.ok()) << c.name << ": " << cut.error();
        // The bounds allow 4699 or 4700 frames at 16 kHz. At 48 kHz both divide down to 1566.
        EXPECT_LE(cut->size(), (frames - 100) / step) << c.name;
        EXPECT_GE(cut->size(), (frames - 101) / step) << c.name;
    }
}

}  // namespace
