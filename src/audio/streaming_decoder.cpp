/*
 * Decodes an audio file piece by piece into 16 kHz mono floats. next_chunk repeats Codec::step
 * until pending_ holds enough samples; a step reads one packet, sends it to the decoder and drains
 * the frames that come back. append_frame converts a frame to interleaved float, mixes it to one
 * channel and passes it to LinearResampler, which appends to that same buffer. The resampler keeps
 * its position between frames, so frame borders do not disturb the output. Two flags order the
 * end: flushed stops the reading, ended stops the stepping.
 */
#include "audio/streaming_decoder.h"

#include <algorithm>
#include <cmath>

#include "audio/ffmpeg_input.h"
#include "audio/limits.h"

namespace audio::streaming_decoder {

namespace {

using decoder::DecoderError;
using decoder::detail::av_error_text;

constexpr std::uint32_t kTargetRate = 16000;
// Longer requests are cut to this many samples, beyond any file.
constexpr double kMaxPiece = 1e15;
// Room made ahead for a piece, in samples (one minute; a longer one grows).
constexpr std::size_t kReservedPiece = 60 * 16000;

// FFmpeg's free functions take the address of a pointer and set it to null; here that is the
// deleter's own copy.
struct PacketFree {
    void operator()(AVPacket* packet) const { ffmpeg::opened().av_packet_free(&packet); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { ffmpeg::opened().av_frame_free(&frame); }
};
struct SwrFree {
    void operator()(SwrContext* context) const { ffmpeg::opened().swr_free(&context); }
};

utils::Error decode_failed(int code) { return DecoderError{DecoderError::Kind::DecodeFailed, av_error_text(code)}.error(); }
utils::Error invalid_parameters() { return DecoderError{DecoderError::Kind::InvalidParameters, {}}.error(); }

}  // namespace

// Appends the 16 kHz output that can be computed so far. Positions are worked out anew from the
// integer counts consumed_ and produced_, so no rounding error builds up and the result does not
// depend on how the input was split into calls.
void LinearResampler::push(std::span<const float> samples, std::vector<float>& out) {
    if (samples.empty()) return;
    const std::uint64_t end = consumed_ + samples.size();
    // At the target rate values pass through unchanged; produced_ keeps step with consumed_, so
    // finish has no tail to add.
    if (rate_ == kTargetRate) {
        out.insert(out.end(), samples.begin(), samples.end());
        produced_ = end;
    } else {
        const std::uint64_t first = consumed_ - held_.size();  // input index of held_[0]
        // Reads by index in the whole input: older values come from held_, newer ones from
        // samples. The index must lie between first and end - 1.
        const auto value = [&](std::uint64_t k) { return k < consumed_ ? held_[k - first] : samples[k - consumed_]; };
        // Stops at either of two limits. At 48000 Hz an output reads two values, yet it waits
        // until three have arrived, which keeps the total at the input's length divided by the
        // rate ratio, rounded down.
        while (true) {
            // Output produced_ sits at position / 16000 input values.
            const std::uint64_t position = produced_ * rate_;
            const std::uint64_t left = position / kTargetRate;
            // Waits for its right neighbour, and stays within the input's length.
            if (left + 1 >= end || position + rate_ > end * kTargetRate) break;
            // At 44100 Hz, output 1 has position 44100, so left is 2 and the weight is 12100 /
            // 16000 = 0.75625: about a quarter of value 2 and three quarters of value 3.
            const float weight = static_cast<float>(position % kTargetRate) / static_cast<float>(kTargetRate);
            out.push_back((1.0f - weight) * value(left) + weight * value(left + 1));
            ++produced_;
        }
        // Keep the values the next output starts from.
        const std::uint64_t next_left = std::min(produced_ * rate_ / kTargetRate, end);
        // The next output starts within or just past the new samples, so nothing older is needed.
        // When next_left equals end, held_ becomes empty.
        if (next_left >= consumed_) {
            held_.assign(samples.begin() + static_cast<std::ptrdiff_t>(next_left - consumed_), samples.end());
        } else {
            // The next output still needs older values: drop those before next_left, then append
            // the new samples, so that held_ again ends at the last value consumed.
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(next_left - first));
            held_.insert(held_.end(), samples.begin(), samples.end());
        }
    }
    // Kept apart from held_, which can be empty or unused when finish needs the last value.
    last_ = samples.back();
    consumed_ = end;
}

// Completes the output of the current rate and prepares for input at next_rate.
void LinearResampler::finish(std::vector<float>& out, std::uint32_t next_rate) {
    // What is left sits at or past the last value.
    while ((produced_ + 1) * rate_ <= consumed_ * kTargetRate) {
        // With two values at 8000 Hz, push gives two outputs and then lacks a right neighbour.
        // This loop repeats the last value twice, for four outputs in all, twice the input's
        // count.
        out.push_back(last_);
        ++produced_;
    }
    // The counts are relative to one rate, so they restart from zero together with it; the tail
    // above has to be written first.
    rate_ = next_rate;
    consumed_ = 0;
    produced_ = 0;
    last_ = 0.0f;
    held_.clear();
}

// Appends one averaged value per frame to mono and leaves what is there. With zero channels
// nothing is added, and an incomplete last frame is dropped: 7 values at 2 channels give 3. The
// input must not lie in mono itself, since the resize can move its storage.
void mix_to_mono(std::span<const float> interleaved, std::uint16_t channels, std::vector<float>& mono) {
    if (channels == 0) return;
    const std::size_t frames = interleaved.size() / channels;
    const std::size_t at = mono.size();
    mono.resize(at + frames);
    float* destination = mono.data() + at;
    if (channels == 1) {
        std::copy(interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(frames), destination);
    } else if (channels == 2) {
        for (std::size_t i = 0; i < frames; ++i) destination[i] = (interleaved[2 * i] + interleaved[2 * i + 1]) * 0.5f;
    } else {
        for (std::size_t i = 0; i < frames; ++i) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
            destination[i] = sum / static_cast<float>(channels);
        }
    }
}

// Everything one open file needs between calls. The packet and frame are allocated once and
// reused; their allocation can fail, which create checks before handing the object out.
struct StreamingDecoder::Codec {
    decoder::detail::Input input;
    decoder::detail::CodecPtr context;
    std::unique_ptr<AVPacket, PacketFree> packet{ffmpeg::opened().av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameFree> frame{ffmpeg::opened().av_frame_alloc()};
    // Converts a frame's sample format to interleaved float, rate and
    // layout unchanged; remade when a frame's format, rate or layout differs
    // from the one it was made for.
    std::unique_ptr<SwrContext, SwrFree> to_float;
    int converter_format = -1;
    int converter_rate = 0;
    // Can own memory for a custom channel order, so it is released in the destructor and the
    // struct is not copyable.
    AVChannelLayout converter_layout{};
    std::vector<float> interleaved;  // one frame's values, reused
    std::vector<float> mono;         // one frame mixed, reused
    LinearResampler resampler;
    bool flushed = false;  // the end of the data was sent to the decoder
    bool ended = false;    // the decoder gave its last frame

    Codec() = default;
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
    ~Codec() { ffmpeg::opened().av_channel_layout_uninit(&converter_layout); }

    // Ensures that to_float fits the frame. After a failure to_float is null, so the next call
    // builds a new converter instead of matching the old settings.
    utils::Result<void> match_converter(const AVFrame* f) {
        if (to_float && f->format == converter_format && f->sample_rate == converter_rate &&
            ffmpeg::opened().av_channel_layout_compare(&f->ch_layout, &converter_layout) == 0) {
            return {};
        }
        to_float.reset();
        ffmpeg::opened().av_channel_layout_uninit(&converter_layout);
        SwrContext* raw = nullptr;
        int code = ffmpeg::opened().av_channel_layout_copy(&converter_layout, &f->ch_layout);
        if (code >= 0) {
            // The same layout and rate stand on both sides, so only the sample format changes;
            // mixing and resampling stay with the code above.
            code = ffmpeg::opened().swr_alloc_set_opts2(&raw, &converter_layout, AV_SAMPLE_FMT_FLT, f->sample_rate, &converter_layout,
                                       static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
        }
        if (code >= 0) code = ffmpeg::opened().swr_init(raw);
        if (code < 0) {
            // raw can hold a context that was allocated but not initialised; to_float does not own
            // it yet.
            ffmpeg::opened().swr_free(&raw);
            ffmpeg::opened().av_channel_layout_uninit(&converter_layout);
            return decode_failed(code);
        }
        to_float.reset(raw);
        converter_format = f->format;
        converter_rate = f->sample_rate;
        return {};
    }

    // Mixes the frame at its own channel count and resamples it at its own
    // rate onto the end of out.
    utils::Result<void> append_frame(std::vector<float>& out) {
        const AVFrame* f = frame.get();
        const int channel_count = f->ch_layout.nb_channels;
        // The upper bound makes the later narrowing to 16 bits keep its value.
        if (f->sample_rate <= 0 || channel_count <= 0 || channel_count > UINT16_MAX) return invalid_parameters();
        // A frame's own format can differ from the header's.
        if (std::optional<std::string> unusual = unusual_format(static_cast<std::uint32_t>(f->sample_rate),
                                                                static_cast<std::uint32_t>(channel_count))) {
            return DecoderError{DecoderError::Kind::UnsupportedFormat, *unusual}.error();
        }
        if (utils::Result<void> matched = match_converter(f); !matched) return matched;
        const auto channels = static_cast<std::uint16_t>(channel_count);
        interleaved.resize(static_cast<std::size_t>(f->nb_samples) * channels);
        // Interleaved float has a single plane, so one destination pointer is enough for any
        // channel count.
        auto* destination = reinterpret_cast<uint8_t*>(interleaved.data());
        // Reads extended_data because planar audio can have more channels than the frame's fixed
        // data array has places.
        const int converted = ffmpeg::opened().swr_convert(to_float.get(), &destination, f->nb_samples,
                                          const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        if (converted < 0) return decode_failed(converted);
        // Uses the count actually converted, since interleaved was sized from the frame's own
        // sample count.
        std::span<const float> values(interleaved.data(), static_cast<std::size_t>(converted) * channels);
        if (channels > 1) {
            mono.clear();
            mix_to_mono(values, channels, mono);
            // The span now points into mono, which is not touched again before push has read it.
            values = mono;
        }
        const auto rate = static_cast<std::uint32_t>(f->sample_rate);
        // The tail of the old rate has to go out before samples of the new rate, or the output
        // would lose its order.
        if (rate != resampler.rate()) resampler.finish(out, rate);
        resampler.push(values, out);
        return {};
    }

    // Takes every frame the decoder has ready; at the decoder's end also
    // the resampler's tail.
    utils::Result<void> drain(std::vector<float>& out) {
        while (true) {
            const int code = ffmpeg::opened().avcodec_receive_frame(context.get(), frame.get());
            // The decoder wants more input; this is the normal way out between packets.
            if (code == AVERROR(EAGAIN)) return {};
            if (code == AVERROR_EOF) {
                ended = true;
                resampler.finish(out);
                return {};
            }
            if (code < 0) return decode_failed(code);
            utils::Result<void> appended = append_frame(out);
            // Released before the result is looked at, so a failed append does not keep the
            // frame's buffers.
            ffmpeg::opened().av_frame_unref(frame.get());
            if (!appended) return appended;
        }
    }

    // Feeds the decoder one packet of the track (or the end of the data)
    // and takes the frames it gives.
    utils::Result<void> step(std::vector<float>& out) {
        // Once the end was sent there is nothing to read, and a step only drains.
        if (!flushed) {
            const int code = ffmpeg::opened().av_read_frame(input.format.get(), packet.get());
            if (code == AVERROR_EOF) {
                flushed = true;
                // A null packet tells the decoder to give out the frames it holds back.
                // AVERROR_EOF means it was told before, which does no harm.
                if (int sent = ffmpeg::opened().avcodec_send_packet(context.get(), nullptr); sent < 0 && sent != AVERROR_EOF) {
                    return decode_failed(sent);
                }
            } else if (code < 0) {
                return decode_failed(code);
            } else if (packet->stream_index == input.stream_index) {
                int sent = ffmpeg::opened().avcodec_send_packet(context.get(), packet.get());
                // The decoder did not take the packet, so it is still ours and can be sent again
                // once drain has emptied the output side.
                if (sent == AVERROR(EAGAIN)) {
                    // Frames still waiting: take them, then the packet goes in.
                    if (utils::Result<void> drained = drain(out); !drained) {
                        ffmpeg::opened().av_packet_unref(packet.get());
                        return drained;
                    }
                    sent = ffmpeg::opened().avcodec_send_packet(context.get(), packet.get());
                }
                ffmpeg::opened().av_packet_unref(packet.get());
                if (sent < 0) return decode_failed(sent);
            } else {
                // Packets of other streams, such as cover art, are discarded; the step then yields
                // at most frames already waiting.
                ffmpeg::opened().av_packet_unref(packet.get());
            }
        }
        return drain(out);
    }
};

StreamingDecoder::StreamingDecoder(decoder::AudioInfo info, std::unique_ptr<Codec> codec)
    : info_(info), codec_(std::move(codec)) {}
// Defaulted here because Codec is complete only in this file, and unique_ptr needs the full type
// to destroy it.
StreamingDecoder::StreamingDecoder(StreamingDecoder&&) noexcept = default;
StreamingDecoder& StreamingDecoder::operator=(StreamingDecoder&&) noexcept = default;
StreamingDecoder::~StreamingDecoder() = default;

// Reads the file's information first and passes its errors on, then opens the input and the
// decoder that the instance keeps.
utils::Result<StreamingDecoder> StreamingDecoder::create(const std::string& path) {
    utils::Result<decoder::AudioInfo> info = decoder::get_audio_info(path);
    if (!info) return std::move(info).take_error();
    utils::Result<decoder::detail::Input> input = decoder::detail::open_input(path);
    if (!input) return std::move(input).take_error();
    utils::Result<decoder::detail::CodecPtr> context = decoder::detail::open_codec(*input);
    if (!context) return std::move(context).take_error();
    auto codec = std::make_unique<Codec>();
    codec->input = std::move(input).value();
    codec->context = std::move(context).value();
    // The allocations ran as member initialisers of Codec and leave null on failure.
    if (!codec->packet || !codec->frame) return decode_failed(AVERROR(ENOMEM));
    return StreamingDecoder(*info, std::move(codec));
}

// Returns a piece of at least the requested length, shorter only at the end, and none afterwards.
// Everything decoded is handed over: at 16 kHz with one 1024-sample frame per packet, 0.5 seconds
// asks for 8000 samples and gets 8192.
utils::Result<std::optional<std::vector<float>>> StreamingDecoder::next_chunk(float seconds) {
    if (!std::isfinite(seconds) || !(seconds > 0.0f)) return invalid_parameters();
    if (finished_) return std::optional<std::vector<float>>();
    // A request of 0.00001 seconds gives 0.16, rounds down to 0 and is raised to 1. The upper cut
    // comes before the cast, because converting a double too large for size_t is undefined.
    const double wanted_samples = std::floor(static_cast<double>(seconds) * kTargetRate);
    // At least one sample, so a piece is never empty before the end.
    const std::size_t wanted =
        wanted_samples < 1.0 ? 1 : static_cast<std::size_t>(std::min(wanted_samples, kMaxPiece));
    Codec& c = *codec_;
    pending_.reserve(std::min(wanted, kReservedPiece));
    while (pending_.size() < wanted && !c.ended) {
        // When a step fails, samples decoded before it stay in pending_.
        if (utils::Result<void> stepped = c.step(pending_); !stepped) return std::move(stepped).take_error();
    }
    // Set even when this call still returns a last piece; the call after it then answers none
    // without touching the decoder.
    if (c.ended) finished_ = true;
    if (pending_.empty()) return std::optional<std::vector<float>>();
    std::vector<float> piece = std::move(pending_);
    // A moved-from vector has no guaranteed content, so it is set to empty for the next call.
    pending_ = {};
    samples_output_ += piece.size();
    return std::optional<std::vector<float>>(std::move(piece));
}

}  // namespace audio::streaming_decoder
