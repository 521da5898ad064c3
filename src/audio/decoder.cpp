#include "audio/decoder.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "audio/ffmpeg_input.h"
#include "audio/limits.h"
#include "utils/text.h"

namespace audio::decoder {

std::string DecoderError::display() const {
    switch (kind) {
        case Kind::UnsupportedFormat: return "Unsupported audio format: " + reason;
        case Kind::OpenFailed: return "Failed to open audio file: " + reason;
        case Kind::DecodeFailed: return "Failed to decode audio: " + reason;
        case Kind::NoAudioTrack: return "No audio track found";
        case Kind::InvalidParameters: return "Invalid audio parameters";
    }
    return {};
}

namespace detail {

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    ffmpeg::opened().av_strerror(code, text, sizeof text);
    return text;
}

namespace {

// Demuxers that open other files or network addresses named inside the
// input (playlists, concatenation lists, manifests, image sequences, session
// descriptions, multi-file containers, scripts): an audio file given to the
// file commands is read by itself alone.
constexpr std::string_view kRefusedDemuxers[] = {
    "hls", "dash", "concat", "imf", "image2", "sdp", "rtp", "rtsp", "sap", "mlv", "vobsub", "avisynth", "vapoursynth",
};

// The only protocols an input, and anything a demuxer opens for it, may use.
constexpr const char* kProtocolWhitelist = "file,pipe";

bool is_refused(const AVInputFormat* format) {
    std::string_view names = format->name;
    while (!names.empty()) {
        const std::size_t comma = names.find(',');
        const std::string_view name = names.substr(0, comma);
        for (const std::string_view refused : kRefusedDemuxers) {
            if (name == refused) return true;
        }
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    }
    return false;
}

utils::Error refusal(const AVInputFormat* format) {
    return DecoderError{DecoderError::Kind::UnsupportedFormat,
                        std::string(format->name) + " (a list that refers to other files or addresses)"}
        .error();
}

// An options dictionary holding the protocol whitelist; freed when dropped.
class InputOptions {
public:
    InputOptions() { ffmpeg::opened().av_dict_set(&dictionary_, "protocol_whitelist", kProtocolWhitelist, 0); }
    ~InputOptions() { ffmpeg::opened().av_dict_free(&dictionary_); }
    InputOptions(const InputOptions&) = delete;
    InputOptions& operator=(const InputOptions&) = delete;
    AVDictionary** get() { return &dictionary_; }

private:
    AVDictionary* dictionary_ = nullptr;
};

int open_format(AVFormatContext** context, const std::string& url, const AVInputFormat* format) {
    InputOptions options;
    return ffmpeg::opened().avformat_open_input(context, url.c_str(), format, options.get());
}

// The demuxer FFmpeg's probe picks from the file's content.
int probe_format(const std::string& url, const AVInputFormat** format) {
    const ffmpeg::Library& ff = ffmpeg::opened();
    AVIOContext* io = nullptr;
    InputOptions options;
    if (int code = ff.avio_open2(&io, url.c_str(), AVIO_FLAG_READ, nullptr, options.get()); code < 0) return code;
    const int code = ff.av_probe_input_buffer2(io, format, url.c_str(), nullptr, 0, 0);
    ff.avio_closep(&io);
    return code;
}

}  // namespace

utils::Result<Input> open_input(const std::string& path) {
    using Kind = DecoderError::Kind;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        std::fclose(file);
    } else {
        return DecoderError{Kind::OpenFailed, std::strerror(errno)}.error();
    }
    auto loaded = ffmpeg::library();
    if (!loaded) return DecoderError{Kind::DecodeFailed, loaded.error()}.error();
    const ffmpeg::Library& ff = **loaded;
    // Named as a file, so a name with a colon is never taken for a protocol.
    const std::string url = "file:" + path;
    std::string extension = std::filesystem::path(path).extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    const AVInputFormat* hint = extension.empty() ? nullptr : ff.av_find_input_format(utils::to_lower(extension).c_str());
    if (hint != nullptr && is_refused(hint)) return refusal(hint);

    AVFormatContext* raw = nullptr;
    int code = hint == nullptr ? -1 : open_format(&raw, url, hint);
    if (hint == nullptr || code < 0) {
        // A wrong hint must not hide a readable file: probe the content alone,
        // and refuse what it finds before the demuxer reads anything.
        const AVInputFormat* probed = nullptr;
        if (code = probe_format(url, &probed); code < 0) return DecoderError{Kind::DecodeFailed, av_error_text(code)}.error();
        if (is_refused(probed)) return refusal(probed);
        if (code = open_format(&raw, url, probed); code < 0) {
            return DecoderError{Kind::DecodeFailed, av_error_text(code)}.error();
        }
    }
    Input input{FormatPtr(raw)};
    if (int code = ff.avformat_find_stream_info(input.format.get(), nullptr); code < 0) {
        return DecoderError{Kind::DecodeFailed, av_error_text(code)}.error();
    }
    input.stream_index = ff.av_find_best_stream(input.format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (input.stream_index < 0) return DecoderError{Kind::NoAudioTrack, {}}.error();
    return input;
}

utils::Result<CodecPtr> open_codec(const Input& input) {
    using Kind = DecoderError::Kind;
    const ffmpeg::Library& ff = ffmpeg::opened();
    const AVCodecParameters* parameters = input.format->streams[input.stream_index]->codecpar;
    const AVCodec* codec = ff.avcodec_find_decoder(parameters->codec_id);
    if (codec == nullptr) return DecoderError{Kind::UnsupportedFormat, ff.avcodec_get_name(parameters->codec_id)}.error();
    CodecPtr context(ff.avcodec_alloc_context3(codec));
    if (!context) return DecoderError{Kind::DecodeFailed, av_error_text(AVERROR(ENOMEM))}.error();
    if (int code = ff.avcodec_parameters_to_context(context.get(), parameters); code < 0) {
        return DecoderError{Kind::DecodeFailed, av_error_text(code)}.error();
    }
    if (int code = ff.avcodec_open2(context.get(), codec, nullptr); code < 0) {
        return DecoderError{Kind::DecodeFailed, av_error_text(code)}.error();
    }
    return context;
}

}  // namespace detail

utils::Result<AudioInfo> get_audio_info(const std::string& path) {
    utils::Result<detail::Input> input = detail::open_input(path);
    if (!input) return std::move(input).take_error();
    const AVStream* stream = input->format->streams[input->stream_index];
    AudioInfo info;
    // The stream facts find_stream_info filled in, by decoding the start of
    // the track when the container lacks them.
    const int rate = stream->codecpar->sample_rate;
    const int channels = stream->codecpar->ch_layout.nb_channels;
    if (rate <= 0 || channels <= 0 || channels > UINT16_MAX) {
        return DecoderError{DecoderError::Kind::InvalidParameters, {}}.error();
    }
    if (std::optional<std::string> unusual = unusual_format(static_cast<std::uint32_t>(rate),
                                                            static_cast<std::uint32_t>(channels))) {
        return DecoderError{DecoderError::Kind::UnsupportedFormat, *unusual}.error();
    }
    info.sample_rate = static_cast<std::uint32_t>(rate);
    info.channels = static_cast<std::uint16_t>(channels);
    // A length FFmpeg guessed from the bit rate (raw ADTS, MP3 without a
    // frame count) is no length of the header.
    const AVFormatContext* format = input->format.get();
    if (format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && stream->time_base.den != 0) {
            info.duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
        } else if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
            // Matroska states the length for the whole file, not per track.
            info.duration = static_cast<double>(format->duration) / AV_TIME_BASE;
        }
    }
    info.total_frames = static_cast<std::uint64_t>(info.duration * info.sample_rate);
    return info;
}

}  // namespace audio::decoder
