/*
 * Checks reading a file's header with get_audio_info and pulling its audio as 16 kHz mono pieces
 * with StreamingDecoder. Small WAV files written sample by sample give exact expected values,
 * while sine files encoded through FFmpeg are judged by length, pitch and level, since lossy
 * codecs change the samples. Most streaming tests go through drain, which calls next_chunk until
 * it gives no piece. The channel mixer and the linear resampler are also tested alone on plain
 * vectors, the resampler against a direct formula over the whole signal. Both entry points must
 * refuse a bad file with the same message.
 */
#include "audio/decoder.h"
#include "audio/streaming_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "support/ffmpeg_fixture.h"
#include "support/gguf_writer.h"
#include "support/http_server.h"
#include "support/wav_writer.h"

namespace {

using audio::decoder::get_audio_info;
using audio::streaming_decoder::StreamingDecoder;
using test_support::WavSpec;

// Stores the values as 16-bit PCM behind a header made from spec. For more than one channel the
// values must already be interleaved, since nothing here reorders them.
std::string write_wav(const std::string& name, const WavSpec& spec, const std::vector<int16_t>& values) {
    const std::string path = test_support::temp_path(name);
    test_support::write_bytes(path, test_support::wav_bytes(spec, test_support::pcm16(values)));
    return path;
}

// Wraps at 20000 so that each value fits in int16_t: index 19999 gives 19999 and index 20000 gives
// 0 again. Neighbours differ, so a lost or shifted sample shows up.
std::vector<int16_t> ramp(size_t n) {
    std::vector<int16_t> values(n);
    for (size_t i = 0; i < n; ++i) values[i] = int16_t(i % 20000);
    return values;
}

// The values field counts single samples across channels, so frames are values divided by
// channels: 96000 values in stereo are 48000 frames, which last 1.0 s at 48 kHz.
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
        // Fatal, because the next lines read through info, which holds a value only on success.
        ASSERT_TRUE(info.ok()) << c.name << ": " << info.error();
        EXPECT_DOUBLE_EQ(info->duration, c.duration) << c.name;
        EXPECT_EQ(info->total_frames, c.frames) << c.name;
        EXPECT_EQ(info->sample_rate, c.spec.rate) << c.name;
        EXPECT_EQ(info->channels, c.spec.channels) << c.name;
    }
}

// A missing file fails at opening and an undecodable one fails later, and the two messages begin
// differently so that callers can tell them apart.
TEST(AudioInfo, Errors) {
    EXPECT_EQ(get_audio_info(test_support::temp_path("missing.ogg")).error(),
              "Failed to open audio file: No such file or directory");
    const std::string junk = test_support::temp_path("junk.mp3");
    // Sixteen zero bytes match no audio format, so the .mp3 name alone must not be enough.
    test_support::write_bytes(junk, std::vector<uint8_t>(16, 0));
    auto result = get_audio_info(junk);
    ASSERT_FALSE(result.ok());
    // rfind with position 0 tests for a prefix. The rest of the message is left open because it
    // depends on the cause reported.
    EXPECT_EQ(result.error().rfind("Failed to decode audio: ", 0), 0u) << result.error();
}

// Lists that name other files or addresses are refused before FFmpeg opens
// anything they name.
TEST(AudioInfo, ListsThatReferToOtherFilesOrAddressesAreRefused) {
    const std::string wav = write_wav("target.wav", {1, 1, 16000, 16}, ramp(16000));
    const std::vector<uint8_t> wav_bytes = test_support::wav_bytes({1, 1, 16000, 16}, test_support::pcm16(ramp(16000)));
    // Shows that the target decodes when it is opened directly, so the failures below come from
    // the list and not from the file it names.
    ASSERT_TRUE(get_audio_info(wav).ok());
    // Serves a valid WAV, so following the remote list would work and leave a recorded request.
    // The handler holds wav_bytes by reference, which is why the bytes are declared before the
    // server and outlive it.
    test_support::HttpServer server([&](const test_support::HttpRequest&) {
        return test_support::HttpResponse{.body = std::string(wav_bytes.begin(), wav_bytes.end())};
    });
    const std::string concat = "ffconcat version 1.0\nfile 'target.wav'\n";
    // Builds an HLS playlist with one segment. The end marker makes it a finished list and not a
    // live one.
    const auto playlist = [](const std::string& segment) {
        return "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\n" + segment + "\n#EXT-X-ENDLIST\n";
    };
    struct Case {
        const char* name;
        std::string text;
        // The format name that the error message must contain.
        const char* demuxer;
    };
    // The first three rows share one text under different extensions and expect the same answer,
    // so the decision must not rest on the file name.
    const Case cases[] = {
        {"list.ffconcat", concat, "concat"},  // found by its content
        {"list.concat", concat, "concat"},    // named by its extension
        {"list.wav", concat, "concat"},       // a wrong extension hides nothing
        {"remote.m3u8", playlist(server.url("/segment.wav")), "hls"},
        {"local.m3u8", playlist("target.wav"), "hls"},
        {"described.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 5004 RTP/AVP 0\n", "sdp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = test_support::temp_path(c.name);
        test_support::write_bytes(path, std::vector<uint8_t>(c.text.begin(), c.text.end()));
        auto info = get_audio_info(path);
        ASSERT_FALSE(info.ok());
        EXPECT_EQ(info.error(), std::string("Unsupported audio format: ") + c.demuxer +
                                    " (a list that refers to other files or addresses)");
        // The streaming path must apply the same refusal as the header path, with identical text.
        auto decoder = StreamingDecoder::create(path);
        ASSERT_FALSE(decoder.ok());
        EXPECT_EQ(decoder.error(), info.error());
    }
    // Checked after the loop, so it covers both entry points for all the lists: refusing only
    // after a fetch would still fail here.
    EXPECT_TRUE(server.requests().empty());
}

// Joins the pieces until the stream ends and appends the length of each to sizes, which is not
// cleared first. It returns a value, so it cannot use the fatal ASSERT macros, which need a void
// function.
std::vector<float> drain(StreamingDecoder& decoder, float seconds, std::vector<size_t>& sizes) {
    std::vector<float> all;
    while (true) {
        auto piece = decoder.next_chunk(seconds);
        EXPECT_TRUE(piece.ok()) << piece.error();
        // Two layers are tested in order: a failed result, then a successful result that holds no
        // piece, which marks the end. Stopping on failure also keeps a decoder that fails on each
        // call from looping here forever.
        if (!piece.ok() || !*piece) break;
        sizes.push_back((*piece)->size());
        all.insert(all.end(), (*piece)->begin(), (*piece)->end());
    }
    return all;
}

// The file is already 16 kHz mono, so neither mixing nor rate conversion alters it and each output
// must be the stored value divided by 32768.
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
    // A step of 997 samples spreads the checks over the whole file without testing all 50000
    // values.
    for (size_t i = 0; i < values.size(); i += 997) EXPECT_FLOAT_EQ(all[i], float(values[i]) / 32768.0f) << i;
    // Only the last piece may be shorter than the second asked for. Writing i + 1 < size() avoids
    // the unsigned wrap that size() - 1 would have on an empty list.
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
    // Dividing by 32768 turns 16384 into 0.5 and 8192 into 0.25.
    for (int i = 0; i < 48000; ++i) {
        values.push_back(16384);
        values.push_back(8192);
    }
    auto decoder = StreamingDecoder::create(write_wav("stream48s.wav", {1, 2, 48000, 16}, values));
    ASSERT_TRUE(decoder.ok()) << decoder.error();
    std::vector<size_t> sizes;
    const std::vector<float> all = drain(*decoder, 30.0f, sizes);
    // Thirty seconds are asked for and one exists, so the end of the file closes a single short
    // piece.
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(all.size(), 16000u);
    // The mean of the channels is (0.5 + 0.25) / 2 = 0.375. Interpolating between equal values
    // leaves it unchanged, so the first and last outputs must match too.
    for (float v : all) ASSERT_FLOAT_EQ(v, 0.375f);
}

// A valid header with no samples is not an error: creation succeeds and the very first call
// reports the end, not a piece of length zero.
TEST(StreamingDecoder, EmptyData) {
    auto decoder = StreamingDecoder::create(write_wav("stream-empty.wav", {1, 1, 16000, 16}, {}));
    ASSERT_TRUE(decoder.ok()) << decoder.error();
    auto piece = decoder->next_chunk(30.0f);
    ASSERT_TRUE(piece.ok()) << piece.error();
    EXPECT_FALSE(*piece);
}

TEST(StreamingDecoder, PieceLengthMustBePositiveAndFinite) {
    const std::string path = write_wav("seconds.wav", {1, 1, 16000, 16}, ramp(20000));
    // NaN needs its own row because it compares false with everything, so a test such as seconds
    // <= 0 would let it through.
    const float bad[] = {0.0f, -1.0f, std::nanf(""), INFINITY, -INFINITY};
    for (float seconds : bad) {
        // A new decoder for each value, so that one refused call cannot hide the effect of
        // another.
        auto decoder = StreamingDecoder::create(path);
        ASSERT_TRUE(decoder.ok()) << decoder.error();
        EXPECT_EQ(decoder->next_chunk(seconds).error(), "Invalid audio parameters") << seconds;
        // Nothing was read: the file is still all there.
        std::vector<size_t> sizes;
        EXPECT_EQ(drain(*decoder, 1.0f, sizes).size(), 20000u) << seconds;
    }
    // A length far beyond any file takes the whole file in one piece.
    auto decoder = StreamingDecoder::create(path);
    ASSERT_TRUE(decoder.ok()) << decoder.error();
    std::vector<size_t> sizes;
    // 1e30 s at 16 kHz is 1.6e34 samples, far above what size_t holds, and converting such a float
    // to an integer is undefined in C++. The length has to be limited before it becomes a count.
    EXPECT_EQ(drain(*decoder, 1e30f, sizes).size(), 20000u);
    EXPECT_EQ(sizes.size(), 1u);
}

TEST(StreamingDecoder, MixToMonoAveragesEveryChannel) {
    using audio::streaming_decoder::mix_to_mono;
    struct Case {
        std::vector<float> interleaved;
        uint16_t channels;
        std::vector<float> mono;
    };
    // Row one gives (1 + 3) / 2 = 2 and (5 + 7) / 2 = 6, and the 9 is dropped because its frame is
    // incomplete. Six channels give 6 / 6 = 1 and 12 / 6 = 2, so silent channels count in the
    // mean. Zero channels append nothing and must not cause a division by zero.
    const Case cases[] = {
        {{1, 3, 5, 7, 9}, 2, {2, 6}},
        {{3, 6, 9, 0, 0, 3}, 3, {6, 1}},
        {{6, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0}, 6, {1, 2}},
        {{1, 2}, 1, {1, 2}},
        {{1, 2}, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<float> mono = {42};  // appends after what is there
        mix_to_mono(c.interleaved, c.channels, mono);
        std::vector<float> expected = {42};
        expected.insert(expected.end(), c.mono.begin(), c.mono.end());
        EXPECT_EQ(mono, expected) << c.channels;
    }
}

// The resampling formula applied to a whole signal at once, written out
// plainly: output j at position p = j × rate / 16000.
std::vector<float> reference_resample(const std::vector<float>& in, uint32_t rate) {
    // Rounds down: 5 samples at 48 kHz give 80000 / 48000 = 1 output. This also keeps i inside the
    // input below, since j × rate stays under in.size() × 16000 for each j < n_out.
    const size_t n_out = size_t(uint64_t(in.size()) * 16000 / rate);
    std::vector<float> out;
    for (size_t j = 0; j < n_out; ++j) {
        // Whole position and remainder come from integer arithmetic, so no rounding error builds
        // up along the signal. At 44100 Hz output 1 has i = 2 and remainder 12100, which is a
        // fraction of 0.75625.
        const uint64_t i = uint64_t(j) * rate / 16000;
        const float frac = float(uint64_t(j) * rate % 16000) / 16000.0f;
        // The last input has no right neighbour, so its value is held.
        out.push_back(i + 1 < in.size() ? (1.0f - frac) * in[i] + frac * in[i + 1] : in[i]);
    }
    return out;
}

TEST(LinearResampler, SmallCases) {
    using audio::streaming_decoder::LinearResampler;
    struct Case {
        uint32_t rate;
        std::vector<float> in;
        std::vector<float> out;
    };
    // At 8000 Hz the six outputs sit at positions 0, 0.5, 1, 1.5, 2 and 2.5. The last lies beyond
    // the final input at 2 and repeats its 4. Six samples at 48 kHz give positions 0 and 3, hence
    // 0 and 9.
    const Case cases[] = {
        {8000, {0, 2, 4}, {0, 1, 2, 3, 4, 4}},  // halfway values, the last held
        {32000, {0, 1, 2, 3}, {0, 2}},
        {48000, {0, 3, 6, 9, 12}, {0}},  // ⌊5 / 3⌋ outputs
        {48000, {0, 3, 6, 9, 12, 15}, {0, 9}},
        {24000, std::vector<float>(30, 1.0f), std::vector<float>(20, 1.0f)},
        {16000, {5, 6}, {5, 6}},
        {44100, {}, {}},
    };
    for (const Case& c : cases) {
        LinearResampler resampler(c.rate);
        std::vector<float> out;
        resampler.push(c.in, out);
        // An output past the last input can be settled only once the signal is known to be over,
        // so without finish the 8000 Hz row could not be complete.
        resampler.finish(out);
        EXPECT_EQ(out, c.out) << c.rate;
    }
}

// How the input is cut into blocks must not change one output. A block of 1 is the hardest case:
// both neighbours of an interpolated value never arrive in the same push, so the resampler has to
// carry samples and position across calls.
TEST(LinearResampler, BlocksJoinedEqualTheWholeSignal) {
    using audio::streaming_decoder::LinearResampler;
    const std::vector<float> signal = test_support::random_values(20011, 7, 1.0f);
    const uint32_t rates[] = {8000, 11025, 22050, 32000, 44100, 48000, 96000, 16000};
    const size_t block_sizes[] = {1, 2, 3, 7, 1152, 4095};
    for (uint32_t rate : rates) {
        const std::vector<float> whole = reference_resample(signal, rate);
        for (size_t block : block_sizes) {
            LinearResampler resampler(rate);
            std::vector<float> out;
            for (size_t at = 0; at < signal.size(); at += block) {
                // 20011 is not a multiple of any block size here except 1, so the other sizes end
                // with a short block.
                const size_t n = std::min(block, signal.size() - at);
                resampler.push(std::span<const float>(signal.data() + at, n), out);
            }
            resampler.finish(out);
            ASSERT_EQ(out.size(), whole.size()) << rate << " / " << block;
            // The comparison is exact, not approximate. Rewriting the interpolation in another
            // algebraic form, even an equivalent one, can round differently and fail here.
            for (size_t j = 0; j < out.size(); ++j) ASSERT_EQ(out[j], whole[j]) << rate << " / " << block << " @" << j;
        }
    }
}

// The first signal ends as 0, 1, 2, 2 at 8000 Hz, and the next starts at position 0 at 32000 Hz
// and gives 8 and 10. No value is interpolated between the 2 and the 8, so nothing of the old
// signal leaks into the new one.
TEST(LinearResampler, FinishStartsANewSignalAtTheNewRate) {
    using audio::streaming_decoder::LinearResampler;
    LinearResampler resampler(8000);
    std::vector<float> out;
    resampler.push(std::vector<float>{0, 2}, out);
    resampler.finish(out, 32000);
    EXPECT_EQ(resampler.rate(), 32000u);
    resampler.push(std::vector<float>{8, 9, 10, 11}, out);
    resampler.finish(out);
    EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 2, 8, 10}));
}

// Upward zero crossings per second of 16 kHz samples in [begin, end).
double crossing_hz(const std::vector<float>& samples, size_t begin, size_t end) {
    // Counting only upward crossings gives one per cycle, and a sample of exactly zero is not
    // counted twice. The result moves in steps of 16000 / (end - begin): 0.5 Hz for a window of
    // 32000 samples. The range must not be empty.
    size_t crossings = 0;
    for (size_t i = begin + 1; i < end; ++i) crossings += samples[i - 1] < 0.0f && samples[i] >= 0.0f;
    return double(crossings) * 16000.0 / double(end - begin);
}

// A sine of amplitude A has an RMS of A / √2, so 0.3 gives about 0.212. The sum is kept in double
// so that long ranges lose little precision. The range must not be empty.
double rms(const std::vector<float>& samples, size_t begin, size_t end) {
    double sum = 0.0;
    for (size_t i = begin; i < end; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(end - begin));
}

// One encoded sine file together with what its header and its decoded signal are expected to show.
struct CompressedCase {
    const char* name;
    std::vector<std::string> codec;  // ffmpeg output options
    uint32_t rate;
    const char* layout;
    std::vector<double> amplitudes;  // per channel; their mean is the mono amplitude
    bool length_in_header;           // false: duration 0
    // Bounds how far a piece may run past the length asked for. A FLAC frame of 4608 samples at 48
    // kHz becomes 4608 / 3 = 1536, and 1024 Vorbis samples at 44.1 kHz become 371.5, rounded up to
    // 372.
    size_t packet;                   // the most 16 kHz samples one packet gives (FLAC 4608
                                     // frames, Vorbis 1024, MP3 1152, AAC 1024, two IMA blocks)
};

// Longer than 30 s and shorter than 60 s, so reading in 30 s pieces must give two pieces, the
// second cut short by the end.
constexpr double kSeconds = 35.0;

// Built once, on first use. One test below picks rows by index, so inserting or moving a row
// changes which formats it covers.
const std::vector<CompressedCase>& compressed_cases() {
    static const std::vector<CompressedCase> cases = {
        {"stereo48.flac", {"-c:a", "flac"}, 48000, "stereo", {0.5, 0.1}, true, 1536},
        {"stereo44.ogg", {"-c:a", "libvorbis"}, 44100, "stereo", {0.5, 0.1}, true, 372},
        {"stereo48.mp3", {"-c:a", "libmp3lame"}, 48000, "stereo", {0.5, 0.1}, true, 384},
        {"stereo48.m4a", {"-c:a", "aac"}, 48000, "stereo", {0.5, 0.1}, true, 342},
        {"stereo48.aac", {"-c:a", "aac", "-f", "adts"}, 48000, "stereo", {0.5, 0.1}, false, 342},
        {"ima22.wav", {"-c:a", "adpcm_ima_wav"}, 22050, "stereo", {0.5, 0.1}, true, 2963},
        {"surround48.flac", {"-c:a", "flac"}, 48000, "5.1", {0.6, 0, 0, 0, 0, 0}, true, 1536},
        {"mono32.mka", {"-c:a", "libvorbis"}, 32000, "mono", {0.3}, true, 512},
    };
    return cases;
}

// Callers check that the path is not empty before they decode the file.
std::string make_compressed(const CompressedCase& c) {
    return test_support::sine_file(c.name, c.rate, kSeconds, c.amplitudes, c.layout, c.codec);
}

TEST(CompressedFormats, HeaderFirstPieceAndSignal) {
    for (const CompressedCase& c : compressed_cases()) {
        const std::string path = make_compressed(c);
        ASSERT_FALSE(path.empty());
        auto info = get_audio_info(path);
        ASSERT_TRUE(info.ok()) << c.name << ": " << info.error();
        EXPECT_EQ(info->sample_rate, c.rate) << c.name;
        EXPECT_EQ(info->channels, c.amplitudes.size()) << c.name;
        if (c.length_in_header) {
            EXPECT_NEAR(info->duration, kSeconds, 0.05) << c.name;
            // The frame count is tied to the reported duration, rounded down, and not to a count
            // of decoded samples.
            EXPECT_EQ(info->total_frames, uint64_t(info->duration * c.rate)) << c.name;
        } else {
            // Raw ADTS has no header that states a length, so both figures are zero, yet the
            // decoder below must still deliver all 35 s.
            EXPECT_EQ(info->duration, 0.0) << c.name;
            EXPECT_EQ(info->total_frames, 0u) << c.name;
        }

        auto decoder = StreamingDecoder::create(path);
        ASSERT_TRUE(decoder.ok()) << c.name << ": " << decoder.error();
        std::vector<size_t> sizes;
        const std::vector<float> all = drain(*decoder, 30.0f, sizes);
        ASSERT_EQ(sizes.size(), 2u) << c.name;
        EXPECT_GE(sizes[0], 480000u) << c.name;
        // The first piece closes once it has 30 × 16000 = 480000 samples, and the overshoot must
        // stay below one packet.
        EXPECT_LT(sizes[0], 480000u + c.packet) << c.name;
        EXPECT_NEAR(double(all.size()), kSeconds * 16000, 0.05 * 16000) << c.name;
        EXPECT_EQ(decoder->samples_output(), all.size()) << c.name;

        // A 1 kHz sine of the channels' mean amplitude, away from the ends.
        double mean = 0.0;
        // Stereo rows give (0.5 + 0.1) / 2 = 0.3. The surround row gives 0.6 / 6 = 0.1, because
        // its five silent channels are averaged in.
        for (double amplitude : c.amplitudes) mean += amplitude / double(c.amplitudes.size());
        // Leaves out one second at each end, where encoder delay and padding could disturb the
        // count.
        EXPECT_NEAR(crossing_hz(all, 16000, all.size() - 16000), 1000.0, 2.0) << c.name;
        EXPECT_NEAR(rms(all, 16000, all.size() - 16000), mean / std::sqrt(2.0), 0.08 * mean) << c.name;  // lossy codecs lose a little
    }
}

TEST(CompressedFormats, OneSecondPiecesJoinedEqualThirtySecondPieces) {
    // Picks Vorbis at 44.1 kHz, MP3 at 48 kHz and IMA ADPCM at 22.05 kHz from the table above.
    for (size_t index : {size_t(1), size_t(2), size_t(5)}) {
        const CompressedCase& c = compressed_cases()[index];
        const std::string path = make_compressed(c);
        ASSERT_FALSE(path.empty());
        auto small = StreamingDecoder::create(path);
        auto large = StreamingDecoder::create(path);
        ASSERT_TRUE(small.ok() && large.ok()) << c.name;
        std::vector<size_t> small_sizes, large_sizes;
        const std::vector<float> joined = drain(*small, 1.0f, small_sizes);
        const std::vector<float> whole = drain(*large, 30.0f, large_sizes);
        // Makes sure the first decoder really cut the file into many pieces. Otherwise the
        // comparison below would prove nothing about the joins.
        EXPECT_GT(small_sizes.size(), 30u) << c.name;
        ASSERT_EQ(joined.size(), whole.size()) << c.name;
        for (size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(joined[i], whole[i], 1e-6f) << c.name << " @" << i;
    }
}

TEST(CompressedFormats, RateAndChannelsChangeMidFile) {
    // Two MP3s joined byte for byte: 44.1 kHz stereo, then 22.05 kHz mono.
    // The second has no ID3 tag or Xing frame: in mid-file those are data
    // the MP3 decoder refuses.
    const std::string first = test_support::sine_file("first.mp3", 44100, 3.0, {0.4, 0.2}, "stereo", {"-c:a", "libmp3lame"});
    const std::string second = test_support::sine_file("second.mp3", 22050, 3.0, {0.3}, "mono",
                                                       {"-c:a", "libmp3lame", "-id3v2_version", "0", "-write_xing", "0"});
    ASSERT_FALSE(first.empty() || second.empty());
    const std::string path = test_support::join_files("joined.mp3", {first, second});
    auto info = get_audio_info(path);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->sample_rate, 44100u);  // the header is the first file's
    EXPECT_EQ(info->channels, 2u);

    auto decoder = StreamingDecoder::create(path);
    ASSERT_TRUE(decoder.ok()) << decoder.error();
    std::vector<size_t> sizes;
    const std::vector<float> all = drain(*decoder, 1.0f, sizes);
    // Each part at its own rate: 3 s each, whatever the header says.
    EXPECT_NEAR(double(all.size()), 6.0 * 16000, 0.1 * 16000);
    ASSERT_GT(all.size(), 5u * 16000u);
    // Samples 8000 to 40000 are 0.5 s to 2.5 s, well inside the first part. Samples 56000 to 88000
    // are 3.5 s to 5.5 s, well inside the second.
    EXPECT_NEAR(crossing_hz(all, 8000, 40000), 1000.0, 2.0);
    // Treating the second part as 44.1 kHz would halve its length and raise the tone to 2000 Hz,
    // so this line shows that the rate change was followed.
    EXPECT_NEAR(crossing_hz(all, 56000, 88000), 1000.0, 2.0);
    // Both parts expect the same level: the stereo one averages (0.4 + 0.2) / 2 = 0.3 and the mono
    // one is 0.3 already.
    EXPECT_NEAR(rms(all, 8000, 40000), 0.3 / std::sqrt(2.0), 0.08 * 0.3);
    EXPECT_NEAR(rms(all, 56000, 88000), 0.3 / std::sqrt(2.0), 0.08 * 0.3);

    // 30 s pieces of the same file match the 1 s pieces.
    auto again = StreamingDecoder::create(path);
    ASSERT_TRUE(again.ok()) << again.error();
    std::vector<size_t> one;
    const std::vector<float> whole = drain(*again, 30.0f, one);
    // All 6 s fit in one piece, so the change of format falls inside it and must not split it.
    EXPECT_EQ(one.size(), 1u);
    ASSERT_EQ(whole.size(), all.size());
    for (size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(whole[i], all[i], 1e-6f) << i;
}

TEST(CompressedFormats, DecodeErrorMidFileKeepsWhatWasDecoded) {
    // The second MP3's ID3 tag in mid-file is data the decoder refuses.
    const auto part = [](const char* name) {
        // No option turns the ID3 tag off here, unlike in the previous test.
        return test_support::sine_file(name, 44100, 3.0, {0.3}, "mono", {"-c:a", "libmp3lame"});
    };
    const std::string first = part("tagged1.mp3"), second = part("tagged2.mp3");
    ASSERT_FALSE(first.empty() || second.empty());
    auto decoder = StreamingDecoder::create(test_support::join_files("tagged.mp3", {first, second}));
    ASSERT_TRUE(decoder.ok()) << decoder.error();
    std::vector<float> all;
    size_t failures = 0;
    // A failed call does not end the stream, so the loop keeps asking. The limit of 100 calls ends
    // the test even if the decoder never reports the end.
    for (int call = 0; call < 100; ++call) {
        auto piece = decoder->next_chunk(30.0f);
        if (!piece.ok()) {
            EXPECT_EQ(piece.error(), "Failed to decode audio: Invalid data found when processing input");
            ++failures;
            continue;
        }
        if (!*piece) break;
        all.insert(all.end(), (*piece)->begin(), (*piece)->end());
    }
    EXPECT_GE(failures, 1u);
    // Both parts arrive: the first was decoded before the failure.
    EXPECT_NEAR(double(all.size()), 6.0 * 16000, 0.1 * 16000);
    // The counter must match the samples actually handed over, with nothing added or lost by the
    // failed calls.
    EXPECT_EQ(decoder->samples_output(), all.size());
}

// The extension promises MP3 but the content is plain text, so both entry points must fail, and
// with the same message.
TEST(CompressedFormats, TextFileNamedMp3) {
    const std::string path = test_support::temp_path("notes.mp3");
    const std::string text = "These are meeting notes, not audio.\nSecond line of plain text.\n";
    test_support::write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    auto info = get_audio_info(path);
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(info.error().starts_with("Failed to decode audio: ")) << info.error();
    auto decoder = StreamingDecoder::create(path);
    ASSERT_FALSE(decoder.ok());
    EXPECT_EQ(decoder.error(), info.error());
}

}  // namespace
