/*
 * Checks the conversion of device audio at various rates into 16 kHz blocks of fixed size. push
 * gathers samples until an input chunk of 32 ms is full, converts it and hands each completed
 * block to a sink, while flush forces out what is still held. The tests count blocks and waiting
 * samples to catch drift or padding, and use sines to judge pitch, level and energy after
 * conversion. The Blocks helper copies what the sink receives so that it can be examined
 * afterwards.
 */
#include "audio/frame_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

namespace {

using audio::capture::FrameResampler;
using audio::capture::kBlockSamples;

constexpr double kPi = 3.14159265358979323846;

// The phase is computed from the index each time and not added up, so long signals do not drift in
// frequency.
std::vector<float> sine(double hz, std::uint32_t rate, std::size_t count, double amplitude = 0.5) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = float(amplitude * std::sin(2 * kPi * hz * double(i) / rate));
    return out;
}

// Collects the blocks a resampler hands on.
struct Blocks {
    std::vector<std::vector<float>> blocks;

    // The returned sink points back to this object, so the object must stay in place while the
    // sink is in use. Each block is copied, so the stored data does not depend on the span's
    // memory.
    FrameResampler::BlockSink sink() {
        return [this](std::span<const float> block) { blocks.emplace_back(block.begin(), block.end()); };
    }
    std::vector<float> joined() const {
        std::vector<float> out;
        for (const auto& block : blocks) out.insert(out.end(), block.begin(), block.end());
        return out;
    }
};

// For rates that are expected to work. It returns a value, so it can only use the non-fatal
// EXPECT.
FrameResampler make(std::uint32_t rate) {
    auto resampler = FrameResampler::create(rate);
    EXPECT_TRUE(resampler.ok()) << resampler.error();
    return std::move(*resampler);
}

// Pushes samples in callbacks of `callback` samples.
void push_all(FrameResampler& resampler, const std::vector<float>& samples, std::size_t callback, Blocks& out) {
    for (std::size_t at = 0; at < samples.size(); at += callback) {
        // The last callback is shorter when the length is not a multiple of the callback size.
        const std::size_t n = std::min(callback, samples.size() - at);
        auto pushed = resampler.push(std::span(samples).subspan(at, n), out.sink());
        // A fatal failure leaves only this helper, and the calling test carries on.
        ASSERT_TRUE(pushed.ok()) << pushed.error();
    }
}

TEST(FrameResampler, InputChunksAreThirtyTwoMilliseconds) {
    struct Case {
        std::uint32_t rate;
        std::size_t chunk;
    };
    // The chunk is rate × 32 / 1000 rounded down: 44100 gives 1411.2, so 1411, and 22050 gives
    // 705.6, so 705.
    const Case cases[] = {{48000, 1536}, {44100, 1411}, {16000, 512}, {8000, 256}, {96000, 3072}, {22050, 705}};
    for (const Case& c : cases) EXPECT_EQ(make(c.rate).input_chunk(), c.chunk) << c.rate;
}

TEST(FrameResampler, At48kHzEveryChunkIsOneBlock) {
    FrameResampler resampler = make(48000);
    Blocks out;
    const auto samples = sine(440, 48000, 1000);
    ASSERT_TRUE(resampler.push(samples, out.sink()).ok());
    // 1000 samples do not fill a chunk of 1536. The second push brings 2000, which makes one chunk
    // and leaves 2000 - 1536 = 464 waiting.
    EXPECT_EQ(out.blocks.size(), 0u);
    ASSERT_TRUE(resampler.push(samples, out.sink()).ok());
    ASSERT_EQ(out.blocks.size(), 1u);
    EXPECT_EQ(out.blocks[0].size(), kBlockSamples);
    EXPECT_EQ(resampler.waiting(), 464u);

    // Ten seconds of 10-ms callbacks: one block as each chunk completes.
    FrameResampler steady = make(48000);
    Blocks counted;
    const auto ten_seconds = sine(440, 48000, 480000);
    for (std::size_t at = 0; at < ten_seconds.size(); at += 480) {
        ASSERT_TRUE(steady.push(std::span(ten_seconds).subspan(at, 480), counted.sink()).ok());
        // Tested after each callback, so a block that comes late or early fails at once: 1440
        // samples give none and 1920 give one.
        ASSERT_EQ(counted.blocks.size(), (at + 480) / 1536) << "after " << at + 480 << " samples";
    }
}

TEST(FrameResampler, BlocksFollowTheTrueRatio) {
    // Blocks handed on = whole blocks of the converted whole chunks, however
    // long it runs: no padding, no drift.
    struct Case {
        std::uint32_t rate;
        std::size_t callback;
        double seconds;
    };
    const Case cases[] = {{44100, 441, 10}, {44100, 1024, 60}, {22050, 256, 20}, {8000, 80, 20},
                          {96000, 960, 10}, {32000, 333, 20}, {11025, 512, 30}};
    for (const Case& c : cases) {
        FrameResampler resampler = make(c.rate);
        Blocks out;
        const auto samples = sine(300, c.rate, std::size_t(c.seconds * c.rate));
        push_all(resampler, samples, c.callback, out);
        const std::uint64_t chunks = samples.size() / resampler.input_chunk();
        // At 44100 Hz for 10 s there are 312 chunks, or 440232 samples, which convert to 159721
        // and so to 311 whole blocks. A chunk of 1411 becomes slightly less than 512 samples, so
        // blocks and chunks are not one to one. Padding each chunk to a full block would give 312
        // and fail.
        const std::uint64_t converted = chunks * resampler.input_chunk() * 16000 / c.rate;
        EXPECT_EQ(out.blocks.size(), converted / kBlockSamples) << c.rate << " Hz, " << c.seconds << " s";
        EXPECT_EQ(resampler.waiting(), samples.size() - chunks * resampler.input_chunk());
    }

    FrameResampler cd = make(44100);
    Blocks ten;
    push_all(cd, sine(300, 44100, 441000), 441, ten);
    // A cross-check that does not use the chunk size: 10 s are 160000 samples at 16 kHz, or 312.5
    // blocks.
    EXPECT_NEAR(double(ten.blocks.size()), 312.0, 1.0);
}

// Frequency from the zero crossings of the steady part.
double frequency(const std::vector<float>& x, std::size_t from) {
    std::size_t crossings = 0;
    std::size_t first = 0;
    std::size_t last = 0;
    for (std::size_t i = from + 1; i < x.size(); ++i) {
        // Counts crossings in both directions, so there are two per cycle.
        if ((x[i - 1] < 0) != (x[i] < 0)) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    // Measures from the first crossing to the last, so partial cycles at the edges add no error.
    // Three crossings 8 samples apart span 16 samples, one cycle in 1 ms, which gives 1000 Hz. At
    // least two crossings are needed.
    return (double(crossings - 1) / 2.0) / (double(last - first) / 16000.0);
}

TEST(FrameResampler, ASineKeepsItsFrequencyAndLevel) {
    for (std::uint32_t rate : {48000u, 44100u, 8000u, 96000u}) {
        FrameResampler resampler = make(rate);
        Blocks out;
        push_all(resampler, sine(1000, rate, rate * 2), rate / 100, out);
        const auto y = out.joined();
        ASSERT_GT(y.size(), 16000u) << rate;
        const std::size_t steady = 4000;  // past the priming
        EXPECT_NEAR(frequency(y, steady), 1000.0, 0.5) << rate;
        double energy = 0;
        for (std::size_t i = steady; i < y.size(); ++i) energy += double(y[i]) * y[i];
        // The input amplitude is 0.5, so its RMS is about 0.354. A wrong gain in the conversion
        // would show here even when the frequency is right.
        EXPECT_NEAR(std::sqrt(energy / double(y.size() - steady)), 0.5 / std::sqrt(2.0), 0.01) << rate;
    }
}

TEST(FrameResampler, A16kHzDeviceIsOnlyCutIntoBlocks) {
    FrameResampler resampler = make(16000);
    Blocks out;
    std::vector<float> samples(1600);
    // Each sample holds its own index, so a lost, repeated or moved sample can be seen directly.
    std::iota(samples.begin(), samples.end(), 0.0f);
    push_all(resampler, samples, 160, out);
    // 1600 samples are three blocks of 512 and 64 left over.
    ASSERT_EQ(out.blocks.size(), 3u);
    EXPECT_EQ(resampler.waiting(), 64u);
    const auto joined = out.joined();
    // Exact equality shows that no filter touches the samples when the device already runs at 16
    // kHz.
    EXPECT_EQ(joined, std::vector<float>(samples.begin(), samples.begin() + 1536));

    // An empty callback makes no block.
    ASSERT_TRUE(resampler.push({}, out.sink()).ok());
    EXPECT_EQ(out.blocks.size(), 3u);

    // The 64 waiting samples come out at the front of a full-size block, and the rest of it is
    // filled with zeros from index 64 on.
    ASSERT_TRUE(resampler.flush(out.sink()).ok());
    ASSERT_EQ(out.blocks.size(), 4u);
    EXPECT_EQ(out.blocks[3][0], 1536.0f);
    EXPECT_EQ(out.blocks[3][63], 1599.0f);
    EXPECT_EQ(out.blocks[3][64], 0.0f);
    EXPECT_EQ(resampler.waiting(), 0u);
    ASSERT_TRUE(resampler.flush(out.sink()).ok());
    EXPECT_EQ(out.blocks.size(), 4u);  // nothing left to flush
}

TEST(FrameResampler, FlushHandsOnEveryHeldSample) {
    for (std::uint32_t rate : {48000u, 44100u}) {
        FrameResampler resampler = make(rate);
        Blocks out;
        // 300 ms of tone and 5 ms more that do not fill a chunk.
        const auto tone = sine(500, rate, rate * 305 / 1000);
        push_all(resampler, tone, rate / 100, out);
        // At 48 kHz the tone has 14640 samples: nine chunks take 13824 and 816 wait. Without a
        // remainder the flush would not be tested.
        ASSERT_GT(resampler.waiting(), 0u);
        ASSERT_TRUE(resampler.flush(out.sink()).ok());
        EXPECT_EQ(resampler.waiting(), 0u);

        // The tone's energy at 16 kHz: what was held came out too.
        double in_energy = 0;
        for (float v : tone) in_energy += double(v) * v;
        double out_energy = 0;
        for (float v : out.joined()) out_energy += double(v) * v;
        // A sum of squares grows with the number of samples, so the input energy is scaled by
        // 16000 / rate, one third at 48 kHz. Dropping the held samples would pull the ratio below
        // 1.
        EXPECT_NEAR(out_energy / (in_energy * 16000.0 / rate), 1.0, 0.02) << rate;

        // Later pushes go on in step: at 48 kHz, one block per chunk again.
        const std::size_t before = out.blocks.size();
        push_all(resampler, sine(500, rate, resampler.input_chunk() * 4), resampler.input_chunk(), out);
        // Only at 48 kHz does a chunk convert to exactly 512 samples. At 44.1 kHz it gives about
        // 511.9, so the number of blocks from four chunks is not fixed.
        if (rate == 48000) {
            EXPECT_EQ(out.blocks.size(), before + 4);
        }
    }
}

TEST(FrameResampler, RefusesARateWithoutAChunk) {
    // Both rates give a chunk of zero samples, since 31 × 32 / 1000 rounds down to 0, and a chunk
    // that is always full could never consume input. Creation has to fail.
    for (std::uint32_t rate : {0u, 31u}) {
        auto resampler = FrameResampler::create(rate);
        ASSERT_FALSE(resampler.ok());
        EXPECT_EQ(resampler.error().rfind("Failed to create FFT resampler: ", 0), 0u) << resampler.error();
    }
}

}  // namespace
