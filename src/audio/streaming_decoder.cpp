#include "audio/streaming_decoder.h"

#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "audio/ffmpeg_input.h"

namespace audio::streaming_decoder {

namespace {

using decoder::DecoderError;
using decoder::detail::av_error_text;

constexpr std::uint32_t kTargetRate = 16000;

struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct SwrFree {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

utils::Error decode_failed(int code) { return DecoderError{DecoderError::Kind::DecodeFailed, av_error_text(code)}.error(); }

}  // namespace

struct StreamingDecoder::Codec {
    decoder::detail::Input input;
    decoder::detail::CodecPtr context;
    std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameFree> frame{av_frame_alloc()};
    // Converts the decoder's sample format to interleaved float, rate and
    // layout unchanged; made for the first frame's format.
    std::unique_ptr<SwrContext, SwrFree> to_float;
    bool flushed = false;  // the end of the data was sent to the decoder

    // Appends the frame's values, interleaved, to out.
    utils::Result<void> append_frame(std::vector<float>& out) {
        const AVFrame* f = frame.get();
        if (!to_float) {
            SwrContext* raw = nullptr;
            AVChannelLayout layout{};
            int code = av_channel_layout_copy(&layout, &f->ch_layout);
            if (code >= 0) {
                code = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, f->sample_rate, &layout,
                                           static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
            }
            av_channel_layout_uninit(&layout);
            if (code >= 0) code = swr_init(raw);
            if (code < 0) {
                swr_free(&raw);
                return decode_failed(code);
            }
            to_float.reset(raw);
        }
        const int channels = f->ch_layout.nb_channels;
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(f->nb_samples) * static_cast<std::size_t>(channels));
        auto* destination = reinterpret_cast<uint8_t*>(out.data() + at);
        const int converted = swr_convert(to_float.get(), &destination, f->nb_samples,
                                          const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        if (converted < 0) return decode_failed(converted);
        out.resize(at + static_cast<std::size_t>(converted) * static_cast<std::size_t>(channels));
        return {};
    }

    // Takes every frame the decoder has ready. True at the decoder's end.
    utils::Result<bool> drain(std::vector<float>& out) {
        while (true) {
            const int code = avcodec_receive_frame(context.get(), frame.get());
            if (code == AVERROR(EAGAIN)) return false;
            if (code == AVERROR_EOF) return true;
            if (code < 0) return decode_failed(code);
            utils::Result<void> appended = append_frame(out);
            av_frame_unref(frame.get());
            if (!appended) return std::move(appended).take_error();
        }
    }
};

StreamingDecoder::StreamingDecoder(decoder::AudioInfo info, std::unique_ptr<Codec> codec)
    : info_(info), codec_(std::move(codec)) {}
StreamingDecoder::StreamingDecoder(StreamingDecoder&&) noexcept = default;
StreamingDecoder& StreamingDecoder::operator=(StreamingDecoder&&) noexcept = default;
StreamingDecoder::~StreamingDecoder() = default;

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
    if (!codec->packet || !codec->frame) return decode_failed(AVERROR(ENOMEM));
    return StreamingDecoder(*info, std::move(codec));
}

utils::Result<std::optional<std::vector<float>>> StreamingDecoder::next_chunk(float seconds) {
    if (finished_) return std::optional<std::vector<float>>();
    const auto wanted = static_cast<std::size_t>(seconds * static_cast<float>(kTargetRate));
    std::vector<float> gathered;
    Codec& c = *codec_;
    bool at_end = false;
    while (gathered.size() < wanted || gathered.empty()) {
        if (!c.flushed) {
            const int code = av_read_frame(c.input.format.get(), c.packet.get());
            if (code == AVERROR_EOF) {
                c.flushed = true;
                if (int sent = avcodec_send_packet(c.context.get(), nullptr); sent < 0 && sent != AVERROR_EOF) {
                    return decode_failed(sent);
                }
            } else if (code < 0) {
                return decode_failed(code);
            } else {
                const bool ours = c.packet->stream_index == c.input.stream_index;
                const int sent = ours ? avcodec_send_packet(c.context.get(), c.packet.get()) : 0;
                av_packet_unref(c.packet.get());
                if (sent < 0 && sent != AVERROR(EAGAIN)) return decode_failed(sent);
            }
        }
        utils::Result<bool> drained = c.drain(gathered);
        if (!drained) return std::move(drained).take_error();
        if (*drained) {
            at_end = true;
            break;
        }
    }
    if (at_end) finished_ = true;
    if (gathered.empty()) return std::optional<std::vector<float>>();

    std::vector<float> mono = mix_to_mono(gathered, info_.channels);
    std::vector<float> out = resample_linear_to_16k(mono, info_.sample_rate);
    samples_output_ += out.size();
    return std::optional<std::vector<float>>(std::move(out));
}

std::vector<float> mix_to_mono(const std::vector<float>& interleaved, std::uint16_t channels) {
    if (channels <= 1) return interleaved;
    const std::size_t frames = interleaved.size() / channels;
    std::vector<float> mono(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
        mono[i] = channels == 2 ? sum * 0.5f : sum / static_cast<float>(channels);
    }
    return mono;
}

std::vector<float> resample_linear_to_16k(const std::vector<float>& samples, std::uint32_t rate) {
    if (rate == kTargetRate || rate == 0 || samples.empty()) return samples;
    const std::size_t n_out = static_cast<std::size_t>(std::uint64_t(samples.size()) * kTargetRate / rate);
    const double step = static_cast<double>(rate) / kTargetRate;
    std::vector<float> out(n_out);
    for (std::size_t j = 0; j < n_out; ++j) {
        const double position = static_cast<double>(j) * step;
        const auto left = static_cast<std::size_t>(position);
        const std::size_t right = std::min(left + 1, samples.size() - 1);
        const auto weight = static_cast<float>(position - static_cast<double>(left));
        out[j] = samples[left] + (samples[right] - samples[left]) * weight;
    }
    return out;
}

}  // namespace audio::streaming_decoder
