#pragma once
// Decodes an audio file piece by piece into 16 kHz mono float samples.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/decoder.h"
#include "utils/result.h"

namespace audio::streaming_decoder {

class StreamingDecoder {
public:
    // Positioned at the start of the file's default audio track. Fails with
    // the texts of decoder::DecoderError.
    static utils::Result<StreamingDecoder> create(const std::string& path);

    StreamingDecoder(StreamingDecoder&&) noexcept;
    StreamingDecoder& operator=(StreamingDecoder&&) noexcept;
    ~StreamingDecoder();

    // The next piece: decodes whole packets until at least seconds × 16000
    // source values are gathered, mixes to mono and brings the rate to
    // 16 kHz by linear interpolation. None at the end of the file; fails
    // with "Failed to decode audio: {}".
    utils::Result<std::optional<std::vector<float>>> next_chunk(float seconds);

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
    std::uint64_t samples_output_ = 0;
    bool finished_ = false;
};

// Interleaved values to mono: the mean of each frame's channels; a
// trailing partial frame is dropped.
std::vector<float> mix_to_mono(const std::vector<float>& interleaved, std::uint16_t channels);

// Linear interpolation between neighbouring values to 16 kHz; the output
// count is input count × 16000 / rate, whole.
std::vector<float> resample_linear_to_16k(const std::vector<float>& samples, std::uint32_t rate);

}  // namespace audio::streaming_decoder
