#pragma once
// Device audio to 16 kHz in the voice detector's 512-sample blocks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "audio/vad.h"
#include "utils/result.h"

namespace audio::capture {

inline constexpr std::uint32_t kTargetRate = 16000;
inline constexpr std::size_t kBlockSamples = vad::kFrameSamples;

// Converts a device's mono samples to 16 kHz in input chunks of 32 ms
// (⌊rate × 0.032⌋ device samples), each chunk converted whole as soon as it
// is complete, and hands the output on in 512-sample blocks at the true rate
// ratio: a 48 kHz device gives exactly one block per chunk, other rates fill
// blocks from an output accumulator (no padding, no drift). The converter is
// primed with zeros so that its start-up delay is not held back. A 16 kHz
// device's samples are only cut into blocks.
class FrameResampler {
public:
    // Called once per finished block; the view is valid during the call.
    using BlockSink = std::function<void(std::span<const float> block)>;

    // Fails with "Failed to create FFT resampler: …".
    static utils::Result<FrameResampler> create(std::uint32_t device_rate);

    FrameResampler(FrameResampler&&) noexcept;
    FrameResampler& operator=(FrameResampler&&) noexcept;
    ~FrameResampler();

    std::uint32_t device_rate() const { return rate_; }
    // Device samples per converted chunk.
    std::size_t input_chunk() const { return chunk_; }
    // Device samples waiting for their chunk to fill.
    std::size_t waiting() const { return input_.size(); }

    // Appends samples and hands on every block they complete, in order.
    // Fails with "Resampling failed: …".
    utils::Result<void> push(std::span<const float> samples, const BlockSink& on_block);

    // End of a recording: pads what waits (and what the converter still
    // holds of the device's audio) with zeros and hands it all on in whole
    // blocks, the last one zero-padded. Nothing waits afterwards; later
    // pushes go on from there.
    utils::Result<void> flush(const BlockSink& on_block);

private:
    struct Converter;

    FrameResampler(std::uint32_t rate, std::size_t chunk, std::unique_ptr<Converter> converter);

    utils::Result<void> convert_chunk(std::span<const float> chunk, const BlockSink& on_block);
    void emit_blocks(const BlockSink& on_block);

    std::uint32_t rate_;
    std::size_t chunk_;
    std::unique_ptr<Converter> converter_;  // none at 16 kHz
    std::vector<float> input_;              // device samples short of a chunk
    std::vector<float> output_;             // 16 kHz samples short of a block
};

}  // namespace audio::capture
