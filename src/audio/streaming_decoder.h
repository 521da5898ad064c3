#pragma once
// Decodes an audio file piece by piece into 16 kHz mono float samples.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/decoder.h"
#include "utils/result.h"

namespace audio::streaming_decoder {

// Linear interpolation to 16 kHz over a signal fed in blocks: n values give
// ⌊n × 16000 / rate⌋ outputs, output j at input position j × rate / 16000
// between its two neighbours, or the last value past it. The blocks'
// outputs joined equal one resampling of the blocks joined. rate > 0.
class LinearResampler {
public:
    explicit LinearResampler(std::uint32_t rate = 16000) : rate_(rate) {}

    std::uint32_t rate() const { return rate_; }

    // Appends to out every output whose right neighbour has arrived; the
    // rest waits for the next block or finish.
    void push(std::span<const float> samples, std::vector<float>& out);

    // The signal ended: appends the outputs left at its last value, then
    // starts a new signal at the given rate.
    void finish(std::vector<float>& out, std::uint32_t next_rate);
    void finish(std::vector<float>& out) { finish(out, rate_); }

private:
    std::uint32_t rate_;
    std::uint64_t consumed_ = 0;  // input values seen
    std::uint64_t produced_ = 0;  // output values given
    float last_ = 0.0f;           // input value consumed_ - 1
    std::vector<float> held_;     // the last inputs, from the next output's left neighbour
};

// One resampling of a whole signal.
std::vector<float> resample_linear_to_16k(std::span<const float> samples, std::uint32_t rate);

// Appends the mean of each frame's channels to mono; a trailing partial
// frame is dropped.
void mix_to_mono(std::span<const float> interleaved, std::uint16_t channels, std::vector<float>& mono);

class StreamingDecoder {
public:
    // Positioned at the start of the file's default audio track. Fails with
    // the texts of decoder::DecoderError.
    static utils::Result<StreamingDecoder> create(const std::string& path);

    StreamingDecoder(StreamingDecoder&&) noexcept;
    StreamingDecoder& operator=(StreamingDecoder&&) noexcept;
    ~StreamingDecoder();

    // The next piece: decodes whole packets until the piece holds at least
    // seconds × 16000 samples of 16 kHz mono, each frame mixed and resampled
    // at its own rate and channel count, continuous with the piece before.
    // None at the end of the file. Fails with "Invalid audio parameters"
    // when seconds is not a positive finite number, or "Failed to decode
    // audio: {}"; what was decoded before a failure comes with the next call.
    utils::Result<std::optional<std::vector<float>>> next_chunk(float seconds);

    // As the file's header gives them.
    std::uint32_t sample_rate() const { return info_.sample_rate; }
    std::uint16_t channels() const { return info_.channels; }
    double duration() const { return info_.duration; }  // 0 when unknown
    // 16 kHz samples delivered so far.
    std::uint64_t samples_output() const { return samples_output_; }

private:
    struct Codec;
    StreamingDecoder(decoder::AudioInfo info, std::unique_ptr<Codec> codec);

    decoder::AudioInfo info_;
    std::unique_ptr<Codec> codec_;
    std::vector<float> pending_;  // 16 kHz output not yet answered
    std::uint64_t samples_output_ = 0;
    bool finished_ = false;
};

}  // namespace audio::streaming_decoder
